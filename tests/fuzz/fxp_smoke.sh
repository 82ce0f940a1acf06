#!/bin/sh
# A short fuzzing run of the Intel 8255x receive loop from fixed seeds: each
# mode byte with a ring of complete, short, long and CRC-marked frames.
#   fxp_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/fxp
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
rec() { # status actual-size length, then that many frame bytes
	printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8)))"
	printf "\\$(printf %03o $(($2 & 255)))\\$(printf %03o $(($2 >> 8)))"
	printf "\\$(printf %03o $(($3 & 255)))\\$(printf %03o $(($3 >> 8)))"
	printf '\000\021\042\063\104\125\000\021\042\063\104\125\255\336'
	head -c $(($3 > 14 ? $3 - 14 : 0)) /dev/zero | tr '\0' 'x'
}
for mode in 0 1 2 3 4 8 16 17; do
	{ printf "\\$(printf %03o $mode)\\003"
	  rec 0xa000 60 60; rec 0xa000 13 13; rec 0xa800 64 64; rec 0xa000 1514 1514
	  rec 0x8000 0x7fff 100; rec 0x0000 60 60; } >"$corpus/seed-$mode"
done
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=8192 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "fxp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
