#!/bin/sh
# A short fuzzing run of the mount-option lists from fixed seeds: well-formed
# option vectors in kernel and user space, and a few broken ones.
#   vfsopt_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/vfsopt
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# count, space, then (length low, length high, bytes) per vector.
printf '\004\000\003\000ro\000\000\000\007\000fspath\000\003\000/m\000\002\000\000' >"$corpus/kernel"
printf '\004\001\005\000noro\000\000\000\003\000ro\000\000\000\002\000\000' >"$corpus/user"
printf '\003\000\002\000ro\003\000ab\000' >"$corpus/odd"
printf '\006\000\006\000async\000\000\000\010\000noasync\000\000\000\004\000\000\000\003\000rw\000\000\000' >"$corpus/merge"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "vfsopt_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
