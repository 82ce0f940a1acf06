#!/bin/sh
# A short fuzzing run of slow-protocol, OAM, PTP and autoconfiguration
# input from a few frames (slowproto_seeds.py),
# named one by one so that they load even where the corpus directory
# cannot be listed.
#   slowproto_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
base=$(dirname "$fuzzer")/corpus
seeds_dir=$base/slowproto_seeds
corpus=$base/slowproto
rm -rf "$seeds_dir" "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/slowproto_seeds.py" "$seeds_dir"
mkdir -p "$corpus"
seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|" | tr '\n' , | sed 's/,$//')
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1600 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "slowproto_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
