#!/bin/sh
# A short fuzzing run of a family's request handlers from valid requests
# of each kind, written by the family's seed script (NAME_seeds.py for
# NAME_fuzzer: cosmsg, collector, gencfg_req, dfwmsg).
#   cosmsg_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
name=$(basename "$fuzzer" _fuzzer)
corpus=$(dirname "$fuzzer")/corpus/$name
case $name in collector | dfwmsg) max_len=8194 ;; *) max_len=2049 ;; esac
# Blobs and aggregator records live on across inputs, so nearly every
# input ends with more allocations than frees and libFuzzer ran a full
# leak scan of the kernel library's heap after it (40 of the 42 s of the
# blob fuzzer's run). Leaks are still found: LeakSanitizer checks the
# whole heap when the run ends, and a leak fails it.
leaks=1
case $name in gencfg_req | aggrmsg) leaks=0 ;; esac
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" "$(dirname "$0")/${name}_seeds.py" "$corpus"
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -detect_leaks=$leaks -max_len=$max_len -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$(basename "$fuzzer") failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
