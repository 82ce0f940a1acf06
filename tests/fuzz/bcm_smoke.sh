#!/bin/sh
# A short fuzzing run of the BCM5700 interrupt path from fixed seeds: each
# mode byte with good return descriptors, an error flag, slots and lengths
# past their bounds, and send consumers behind and ahead of the producer.
#   bcm_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/bcm
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
b16() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))"; }
# flags, pad, return producer, send consumer
status() { printf '\001\000'; b16 "$1"; b16 "$2"; }
# a return descriptor: address, length, slot, flags, type, sums, vlan, error, pad, packet
rxd() { printf '\000\000\000\000\000\020\000\000'; b16 "$1"; b16 "$2"; b16 4; b16 0
	b16 0; b16 0; b16 0; b16 "$3"; printf '\000\000\000\000\000\000\000\000'; }
for mode in 0 1 2 3 4 8; do
	{ printf "\\$(printf %03o $mode)\\005\\003"
	  status 4 3; rxd 64 0 0; rxd 1518 1 0; rxd 100 2 1; rxd 64 700 0
	  status 6 9; rxd 1600 3 0; rxd 10 4 0
	  status 2 600; } >"$corpus/seed-$mode"
done
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=8192 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "bcm_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
