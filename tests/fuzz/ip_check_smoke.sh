#!/bin/sh
# A short fuzzing run of the IPv4 receive checks from the receive path's
# test packets, each behind a few split choices.
#   ip_check_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ip_check
rm -rf "$corpus" "$corpus"-*
"$python" "$(dirname "$0")/../kernel/ip_packets.py" --seeds "$corpus"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=600 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ip_check_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
