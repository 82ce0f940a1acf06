#!/bin/sh
# A short fuzzing run of the $PIR table search, parse and routing from the
# tables the host tests use (tests/host/pir_tables.py).
#   pir_smoke.sh PIR_FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
top=$(dirname "$fuzzer")/corpus
rm -rf "$top/pir" "$top"/pir-*
python3 "$(dirname "$0")/../host/pir_tables.py" --seeds "$top/pir"
log=$top/pir.log
seeds=$(ls "$top/pir" | sed "s|^|$top/pir/|" | tr '\n' ',' | sed 's/,$//')
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$top/pir-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "pir_fuzzer failed; its input is $top/pir-*"
	exit 1
fi
grep -q 'INITED' "$log" || { echo "pir_fuzzer loaded no seeds"; exit 1; }
tail -n 1 "$log"
