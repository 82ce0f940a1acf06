#!/bin/sh
# A short fuzzing run of the index tables from fixed seeds: each table
# selector byte followed by a fixed byte pattern, and the inputs kept in
# seeds/itable_fuzzer (reproducers of mended faults), named one by one so
# that they run even where the corpus directory cannot be listed.
#   itable_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/itable
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
for sel in 0 1 2 3; do
	for k in 1 2 3; do
		{ printf "\\$(printf %03o $sel)"; seq $k 7 4000 | tr -d '\n'; } >"$corpus/seed-$sel-$k"
	done
done
kept=$(dirname "$0")/seeds/itable_fuzzer
cp "$kept"/* "$corpus"/
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "itable_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
