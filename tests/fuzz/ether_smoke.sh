#!/bin/sh
# A short fuzzing run of Ethernet input from the test frames, each behind
# every device mode, named one by one so that they run even where the
# corpus directory cannot be listed.
#   ether_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ether
rm -rf "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/ether_seeds.py" "$corpus"
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ether_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
