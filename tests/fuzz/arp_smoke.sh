#!/bin/sh
# A short fuzzing run of ARP input from a few ARP frames (arp_seeds.py),
# named one by one so that they load even where the corpus directory
# cannot be listed.
#   arp_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
base=$(dirname "$fuzzer")/corpus
seeds_dir=$base/arp_seeds
corpus=$base/arp
rm -rf "$seeds_dir" "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/arp_seeds.py" "$seeds_dir"
mkdir -p "$corpus"
seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|" | tr '\n' , | sed 's/,$//')
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=200 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "arp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
