#!/bin/sh
# A short fuzzing run of the routing-engine model detection from a few
# boards' firmware (re_detect_seeds.py).
#   re_detect_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
top=$(dirname "$fuzzer")/corpus
rm -rf "$top/re_detect" "$top"/re_detect-*
"$python" "$(dirname "$0")/re_detect_seeds.py" "$top/re_detect"
log=$top/re_detect.log
seeds=$(ls "$top/re_detect" | sed "s|^|$top/re_detect/|" | tr '\n' ',' | sed 's/,$//')
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=8192 -artifact_prefix="$top/re_detect-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "re_detect_fuzzer failed; its input is $top/re_detect-*"
	exit 1
fi
grep -q 'INITED' "$log" || { echo "re_detect_fuzzer loaded no seeds"; exit 1; }
tail -n 1 "$log"
