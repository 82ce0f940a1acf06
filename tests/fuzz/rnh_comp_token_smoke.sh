#!/bin/sh
# A short fuzzing run of a replica's token lists from fixed seeds: three
# pairs in two-word entries, the same over an old list in three-word
# entries, a count past its element.
#   rnh_comp_token_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rnh_comp_token
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
pairs = struct.pack("<I6I", 3, 10, 20, 11, 21, 12, 22)
open(d + "/two", "wb").write(bytes([0]) + pairs)
open(d + "/three_old", "wb").write(bytes([3]) + pairs)
open(d + "/long_count", "wb").write(bytes([0]) + struct.pack("<I2I", 9, 1, 2))
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rnh_comp_token_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
