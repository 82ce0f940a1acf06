#!/bin/sh
# A short fuzzing run of a replication-library target from a few seeds.
#   ifstate_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
name=$(basename "$fuzzer")
corpus=$(dirname "$fuzzer")/corpus/$name
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# A type-47 header (version 99, length 68, header length 68), a short one,
# and identity-shaped bytes.
printf '\000\000\000\000\143\057\001\000\104\000\000\000\000\000\000\000\000\000\000\000\104\000\000\061' >"$corpus/seed-hdr"
printf '\000\000\000\000\001\057' >"$corpus/seed-short"
printf '\001\000\007\002\004ge-0\003\000\000\000\050blobkeyblobkeyblobkey' >"$corpus/seed-ident"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$name failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
