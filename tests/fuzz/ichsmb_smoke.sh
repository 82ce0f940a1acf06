#!/bin/sh
# A short fuzzing run of the ICH SMBus status handler from fixed seeds: a
# byte read that completes, a device error, a block read whose device
# claims more bytes than asked, a block write.
#   ichsmb_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ichsmb
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# command selector, write flag, count, then every register read in turn
printf '\002\000\001\102\132' >"$corpus/seed-byte"
printf '\003\000\001\004' >"$corpus/seed-deverr"
printf '\005\000\003\200\310\001\200\002\200\003\200\004\002' >"$corpus/seed-block-read"
printf '\005\001\004\200\200\200\200\002' >"$corpus/seed-block-write"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ichsmb_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
