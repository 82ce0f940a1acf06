#!/bin/sh
# A short fuzzing run of flood-information record blocks from fixed seeds:
# one record naming an existing next hop, two records of one position and
# a third of another, a short last record without its padding.
#   rnh_flood_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rnh_flood
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def rec(nh, pos, typ=2, ifl=0, lst=0, length=164, gw=0):
    b = struct.pack("<HBBIIIIHH", length, typ, 0, ifl, nh, 0, lst, pos, 0)
    b += bytes(76 + 36) + struct.pack("<HHHH", 0, 0, 0, 0)
    b += struct.pack("<IIIII", 0, 0, gw, 1 if gw else 0, 0)
    return b
def seed(name, ftype, flags, recs, total=None):
    blk = b"".join(recs)
    t = len(blk) if total is None else total
    open(d + "/" + name, "wb").write(bytes([ftype, flags]) + struct.pack("<H", t) + blk)
seed("one", 0, 0, [rec(1, 0)])
seed("list", 0, 0, [rec(1, 0, lst=7), rec(8, 0, lst=7, typ=2), rec(5, 1)])
seed("gw", 1, 2, [rec(0, 0, typ=11, ifl=6, gw=1), rec(0, 1, typ=2, ifl=2)])
seed("short", 0, 0, [rec(1, 0), rec(2, 1, length=166) + bytes(2)], total=164 + 166)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=12000 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rnh_flood_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
