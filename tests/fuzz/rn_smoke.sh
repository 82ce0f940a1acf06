#!/bin/sh
# A short fuzzing run of the route lookup structure from fixed seeds: each
# cache choice followed by a fixed byte pattern.
#   rn_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rn
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
for sel in 0 1; do
	for k in 1 2 3; do
		{ printf "\\$(printf %03o $sel)"; seq $k 7 3000 | tr -d '\n'; } >"$corpus/seed-$sel-$k"
	done
done
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rn_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
