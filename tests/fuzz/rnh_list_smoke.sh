#!/bin/sh
# A short fuzzing run of the list next-hop requests and interface lists
# from fixed seeds: two unilist members, an indexed request of three
# classes, a packet of interface indexes.
#   rnh_list_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rnh_list
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def uni(idx, weight=0):
    b = struct.pack("<HBBIII", 156, 0, 0, 0, idx, 0) + bytes(112)
    return b + struct.pack("<HHHBB", weight, 0, 0, 0, 0) + bytes(20)
def idx(cls, nh):
    b = struct.pack("<HBBIIIIIH", 176, 0, 0, 0, nh, 0, 0, cls, 0) + bytes(2) + bytes(112)
    return b + bytes(176 - len(b))
open(d + "/uni", "wb").write(bytes([0, 0]) + uni(1) + uni(2, 5))
open(d + "/idx", "wb").write(bytes([1, 0, 4]) + idx(0, 1) + idx(1, 3) + idx(0x7fff, 5))
open(d + "/ifl", "wb").write(bytes([2, 1, 9, 5, 0, 1]) + struct.pack("<5I", 7, 3, 9, 3000, 11))
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=12000 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rnh_list_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
