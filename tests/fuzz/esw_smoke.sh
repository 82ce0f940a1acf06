#!/bin/sh
# A short fuzzing run of the switch driver's ioctl records and chip replies
# from fixed seeds: a statistics read, a memory write and read with a
# silent S-channel between them, an interrupt with an address-table message
# and an S-channel error word, a lookup answered with a learned entry, two
# filters added in system-domain mode (odd length), one deleted, a dump.
#   esw_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/esw
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# product, then steps: odd byte = ioctl (command index, write flag, record),
# even byte = chip behaviour (kind, values)
printf '\001\001\000\001\000\000\000\000\003\000\000\000' >"$corpus/seed-stats"
printf '\001\001\030\001\000\000\000\007\006\000\000\000\000\002\000\001\001\001\027\001\000\000\000\007\006\000\000\000' >"$corpus/seed-mem"
printf '\002\000\004\000\000\000\074\000\021\042\063\104\125\001\000\000\200\001\000\000\000\001\000\000\000\022\000\002\000' >"$corpus/seed-intr"
printf '\001\000\007\000\002\000\000\000\000\001\062\000\005\000\000\000\012\000\000\000\000\000\000\000\001\000\007\000\000\000\000\000\000\011\144\000\006\000\000\000\013\000\000\000\000\000\000\000\001\000\007\001\012\000\007\005\000\007\004' >"$corpus/seed-filters"
printf '\003\000\005\000\021\042\063\104\125\001\000\000\200\003\000\000\000\001\031\000\000\021\042\063\104\125' >"$corpus/seed-lookup"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "esw_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
