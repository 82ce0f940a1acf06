#!/bin/sh
# A short fuzzing run of the partition classes' tasting from fixed seeds:
# an extended chain, a disklabel inside a slice of type 165 and a GPT
# behind its protective MBR, written by tests/fuzz/geom_table_seeds.py.
#   geom_table_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/geom_table
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 "$(dirname "$0")/geom_table_seeds.py" "$corpus"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=65536 -artifact_prefix="$corpus-" \
	$(for f in "$corpus"/*; do printf ' -seed_inputs=%s' "$f"; done | sed 's/^ //;s/ -seed_inputs=/,/g') \
	>"$log" 2>&1; then
	tail -n 40 "$log"
	echo "geom_table_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
