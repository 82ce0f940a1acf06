#!/bin/sh
# A short fuzzing run of the GEOM control requests from fixed seeds.
#   gctl_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/gctl
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# count, wrap marker, then per parameter: kind, name length, name at,
# flags, value length, value at.
printf '\003\000\000\200\005\000\005\004\005\200\002\000\005\002\010\000' >"$corpus/plain"
printf '\002\377\001' >"$corpus/wrap"
printf '\004\000\000\240\100\000\045\377\000\300\077\003\041\200\000' >"$corpus/odd"
# Reproducers of faults met before.
cp "$(dirname "$0")"/seeds/gctl_fuzzer/* "$corpus"/
log=$corpus.log
# Named one by one: under user-mode QEMU the fuzzer cannot list the
# directory.
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "gctl_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
