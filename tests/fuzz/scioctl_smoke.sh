#!/bin/sh
# A short fuzzing run of the syscons control ioctls from fixed seeds.
#   scioctl_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/scioctl
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# mouse show, move, double click; history 7000 on one terminal, 601 on another
printf '\013\000\001\000\000\000\013\000\003\000\000\000\050\000\000\000\040\000\000\000\013\000\011\000\000\000\001\000\000\000\002\000\000\000' >"$corpus/seed-mouse"
printf '\011\001\130\033\000\000\011\002\131\002\000\000\010\000\000\000\000\000\001\000\000\000\120\000\000\000\005\000\000\000\001\000\000\020' >"$corpus/seed-history"
# A screen switch to INT_MIN: its index was computed in signed arithmetic.
printf '\307\370\377\000\000\000\000\176\035\344\053\357\327\377\344\003\000\000\000\200\310\310\013\127\327\377\013\127\327\377\000\011' >"$corpus/seed-show-min"
# The inputs of mended faults, named one by one (a fuzzer under user-mode
# QEMU cannot list a directory).
kept=$(dirname "$0")/seeds/scioctl_fuzzer
[ -d "$kept" ] && cp "$kept"/* "$corpus"/
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "scioctl_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
