#!/bin/sh
# A short fuzzing run of sample descriptor blocks and service records from
# fixed seeds: two sampling targets by index, a service of two members.
#   rnh_sample_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rnh_sample
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def desc(nh, typ=2, ifl=0):
    return struct.pack("<HBBIII", 140, typ, 0, ifl, nh, 0) + bytes(112) + bytes(12)
def seed(name, sel, rep, blk):
    open(d + "/" + name, "wb").write(bytes([sel, rep]) + struct.pack("<H", len(blk)) + blk)
seed("sample", 0, 0, desc(3) + desc(1))
seed("sample_gw", 0x10, 0, desc(0, ifl=6) + desc(5) + desc(0, typ=2, ifl=2))
svc = struct.pack("<I", 7) + struct.pack("<16I", *([1, 2] + [0] * 14)) + bytes(64)
svc += struct.pack("<IBBBB", 0, 2, 3, 1, 0) + b"svc".ljust(65, b"\0") + bytes(3)
svc += bytes(16) + bytes(1 + 64 + 64 + 3)
seed("service", 1, 0, svc)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rnh_sample_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
