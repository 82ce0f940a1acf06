#!/bin/sh
# A short fuzzing run of radix tree operation sequences from fixed seeds:
# nested prefixes added and deleted again, instances, searches and walks.
#   radix_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/radix
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys
d = sys.argv[1]
def step(op, rec, length, inst, k0, k1):
    return bytes([op << 6 | rec, inst * 25 + length, k0, k1])
nest = b"".join(step(0, i, l, 0, 0x12, 0x34) for i, l in enumerate((8, 16, 0, 24, 12)))
inst = b"".join(step(0, i, 16, i % 4, 0xab, 0xcd) for i in range(4))
search = b"".join(step(2, 0, l, 0, 0x12, 0x35) for l in (0, 8, 16, 24))
walk = b"".join(step(3, i, 0, 1, 0, 0) for i in range(5))
dele = b"".join(step(0, i, 0, 0, 0, 0) for i in range(5))
open(d + "/nest", "wb").write(nest + search + walk + dele)
open(d + "/inst", "wb").write(inst + nest + walk + step(1, 9, 4, 0, 0x10, 0) + dele)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "radix_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
