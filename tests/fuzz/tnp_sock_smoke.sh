#!/bin/sh
# A short fuzzing run of RDP and UDP-over-TNP input from a few segment runs (tnp_sock_seeds.py),
# named one by one so that they load even where the corpus directory
# cannot be listed.
#   tnp_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
base=$(dirname "$fuzzer")/corpus
seeds_dir=$base/tnp_sock_seeds
corpus=$base/tnp_sock
rm -rf "$seeds_dir" "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/tnp_sock_seeds.py" "$seeds_dir"
mkdir -p "$corpus"
seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|" | tr '\n' , | sed 's/,$//')
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4000 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "tnp_sock_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
