#!/bin/sh
# A short fuzzing run of the routing-socket filter programs from fixed
# seeds: each base structure with a few byte patterns.
#   rtsock_filter_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rtsock_filter
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
for base in 0 1 2 3 4 5 6; do
	for k in 1 2 3; do
		{ printf "\\$(printf %03o $base)\\000\\$(printf %03o $((k * 5)))"; seq $k 3 900 | tr -d '\n'; } >"$corpus/seed-$base-$k"
	done
done
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rtsock_filter_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
