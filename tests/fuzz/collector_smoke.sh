#!/bin/sh
# A short fuzzing run of the flow collector request handlers from valid
# requests of each kind (collector_seeds.py).
#   collector_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer" _fuzzer)
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" "$(dirname "$0")/collector_seeds.py" "$corpus"
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -max_len=8194 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$(basename "$fuzzer") failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
