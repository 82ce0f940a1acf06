#!/bin/sh
# A short fuzzing run of the newer switch chips' node commands over a
# stand-in vendor kit, from fixed seeds: a port status on the 56680, a
# counter snapshot, LED program and data loads, a start-up on product 49
# with a link-down event through the registered callback.
#   besw_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/besw
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# product, chassis, device (row of the table), then steps: kind byte
# (0-2 ioctl: command index, record; 3 answer; 4 unset a hook; 5 link event
# or start-up)
printf '\003\000\012\000\003\001\000\000\000\011\000\000\000' >"$corpus/seed-status"
printf '\000\000\012\000\023\001\000\000\000\007\000\000\000' >"$corpus/seed-counters"
printf '\002\000\012\000\030\003\000\000\000\003\000\000\000\021\042\063' >"$corpus/seed-led"
printf '\003\000\001\005\001\005\000\003\000\005\000\003\001' >"$corpus/seed-link"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -max_len=4200 -len_control=0 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "besw_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
