#!/bin/sh
# A short fuzzing run of fsck's volume reader from fixed seeds.
#   ufs_scan_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ufs_scan
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# The input is xored into newfs's volume: nothing changes it, a flipped
# low bit in each superblock byte sizes nothing that fits, a changed
# group header and root directory.
: >"$corpus/keep"
head -c 1376 /dev/zero | tr '\000' '\001' >"$corpus/ones"
{ head -c 1376 /dev/zero; printf '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\100'; } >"$corpus/cg"
# Inputs that found faults, kept.
cp "$(dirname "$0")"/seeds/ufs_scan_fuzzer/* "$corpus"/
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=3424 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ufs_scan_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
