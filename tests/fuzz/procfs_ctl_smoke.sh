#!/bin/sh
# A short fuzzing run of the procfs ctl text from seeds: every command, a
# signal name with trailing white space, and near misses.
#   procfs_ctl_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/procfs_ctl
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
for t in attach detach step run wait; do printf '%s\n' "$t" >"$corpus/seed-$t"; done
printf 'kill \t\r\n' >"$corpus/seed-kill"
printf 'iot\000' >"$corpus/seed-iot"
printf 'usr2x' >"$corpus/seed-miss"
printf ' term' >"$corpus/seed-lead"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=64 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "procfs_ctl_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
