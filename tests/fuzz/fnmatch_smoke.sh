#!/bin/sh
# A short fuzzing run of the devfs rule pattern matcher from seeds: the
# patterns rules use, sets, ranges, escapes and unclosed sets.
#   fnmatch_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/fnmatch
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf 'md*\000md0' >"$corpus/seed-star"
printf 'tty[a-d]?\000ttyb1' >"$corpus/seed-set"
printf '[!0-9]*\000ad0' >"$corpus/seed-negate"
printf 'a\\*b\000a*b' >"$corpus/seed-escape"
printf '[]x\000]' >"$corpus/seed-bracket"
printf '*/*/*\000a/b/c' >"$corpus/seed-path"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=256 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "fnmatch_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
