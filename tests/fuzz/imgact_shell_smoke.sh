#!/bin/sh
# A short fuzzing run of the "#!" argument rewrite from fixed seeds.
#   imgact_shell_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/imgact_shell
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# The first byte: old argument count (low two bits), room left (the rest).
printf '\001#!/bin/sh' >"$corpus/plain"
printf '\003#!  /usr/bin/awk   -f   \nBEGIN{}\n' >"$corpus/awk"
printf '\000#!/bin/sh -e -x\n' >"$corpus/empty-list"
printf '\011#!/bin/sh\n' >"$corpus/tight"
printf '\002#!   \n' >"$corpus/none"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4200 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "imgact_shell_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
