#!/bin/sh
# A short fuzzing run of the keyboard maps and scancode machine from fixed
# seeds: plain typing, shifted and composed keys, prefixes and the Pause
# sequence, with and without a loaded keymap.
#   kbd_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/kbd
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# control byte, op count, then scancodes
printf '\010\000\036\236\052\036\236\252\070\115\315\114\314\270' >"$corpus/seed-type"
printf '\031\000\341\035\105\341\235\305\340\035\340\235\340\052\340\110' >"$corpus/seed-prefix"
printf '\003\000\073\273\035\056\256\235' >"$corpus/seed-level"
{ printf '\110'; head -c 2562 /dev/urandom; printf '\000\036\236\071\271'; } >"$corpus/seed-keymap"
{ printf '\310'; head -c 4140 /dev/urandom; printf '\000\051\251\022\222'; } >"$corpus/seed-accents"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=5000 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "kbd_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
