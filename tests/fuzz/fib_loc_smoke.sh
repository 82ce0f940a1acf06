#!/bin/sh
# A short fuzzing run of FIB-localization steps from fixed seeds: slots
# deferred then given addresses, the FIB-local limit, commits on and off.
#   fib_loc_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/fib_loc
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def addrs(slot, a):
    a = (a + [0, 0])[:2]
    return bytes([0]) + struct.pack("<HBBHH", slot, len([x for x in a if x]), 0, *a)
def commit(opts, remote, local):
    return bytes([1, opts | (local >> 24) << 2]) + struct.pack("<I", remote) + \
        struct.pack("<I", local & 0xffffff)[:3]
def ready(op, slot):
    return bytes([op, slot]) + bytes(7)
deferred = ready(2, 5) + ready(3, 6) + addrs(5, [0x21]) + addrs(6, [0x30, 0x31])
limit = b"".join(addrs(s, [2 * s, 2 * s + 1]) + ready(3, s) for s in range(9))
flips = commit(1, 0, 0x6) + commit(2, 0x4, 0) + commit(0, 0, 0) + ready(4, 1)
open(d + "/deferred", "wb").write(deferred + flips)
open(d + "/limit", "wb").write(limit + flips)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "fib_loc_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
