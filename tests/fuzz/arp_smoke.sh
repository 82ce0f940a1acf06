#!/bin/sh
# A short fuzzing run of ARP input from a few ARP frames (arp_seeds.py).
#   arp_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/arp
rm -rf "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/arp_seeds.py" "$corpus"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -max_len=200 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "arp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
