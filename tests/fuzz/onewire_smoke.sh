#!/bin/sh
# A short fuzzing run of the 1-wire bridge readers from fixed seeds: a
# DS2432 ROM read over I2C with a bridge that answers at once, and a
# DS2502 read.
#   onewire_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/onewire
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf '\005\002\002\002\002\002\002\002\002' >"$corpus/seed-ds2432"
printf '\000\002\002\002\002\002\002\002\002' >"$corpus/seed-ds2502"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	exit 1
fi
