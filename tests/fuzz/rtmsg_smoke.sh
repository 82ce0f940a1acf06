#!/bin/sh
# A short fuzzing run of the route, route-table and binding handlers from
# the system tests' requests (tests/system/rtmsg_requests.py): envelopes
# behind a 0 byte, binding messages behind a 1 byte.
#   rtmsg_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer" _fuzzer)
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$(dirname "$0")/../system/rtmsg_requests.py" "$corpus" <<'PY'
import runpy, sys
for name, data in runpy.run_path(sys.argv[1])["requests"]():
    sel = b"\1" if name.startswith("bind") else b"\0"
    open("%s/%s" % (sys.argv[2], name), "wb").write(sel + data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$(basename "$fuzzer") failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
