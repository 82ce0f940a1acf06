#!/bin/sh
# A short fuzzing run of the filter validator and interpreter from the host
# rows and a few random rule sets (dfw_seeds.py), named one by one so that
# they load even where the corpus directory cannot be listed.
#   dfw_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
base=$(dirname "$fuzzer")/corpus
seeds_dir=$base/dfw_seeds
corpus=$base/dfw
rm -rf "$seeds_dir" "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/dfw_seeds.py" "$seeds_dir"
mkdir -p "$corpus"
seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|" | tr '\n' , | sed 's/,$//')
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "dfw_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
