#!/bin/sh
# A short fuzzing run of the unnumbered configuration reader from fixed
# seeds: a donor with a /24 and an option, a length the bytes do not cover,
# several records of each kind.
#   unnum_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/unnum
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def r183(donor, plen, addr, null=1):
    return bytes([0, null]) + struct.pack("<IH", donor, plen) + bytes([len(addr)]) + bytes(addr)
def r195(v):
    return bytes([1, 1]) + struct.pack("<I", v)
seeds = {
    "donor": bytes([2]) + r183(70, 24, [10, 1, 2]) + r195(1) + bytes([120]),
    "short": bytes([1]) + r183(70, 25, [10, 1, 2]),
    "many": bytes([4]) + r183(1, 32, [1, 2, 3, 4]) + r195(7) + r183(2, 8, [9]) + r195(0x102)
            + bytes([84]),
    "v6": bytes([1]) + r183(9, 128, list(range(16))),
}
for n, v in seeds.items():
    open(d + "/" + n, "wb").write(v)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=256 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "unnum_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
