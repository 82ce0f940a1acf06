#!/bin/sh
# A short fuzzing run of the next-hop and name-table handlers from the
# system tests' requests (tests/system/rnhmsg_requests.py and
# ntblmsg_requests.py).
#   rtnhntbl_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rtnhntbl
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$(dirname "$0")/../system" "$corpus" <<'PY'
import runpy, sys
for script in ("rnhmsg_requests.py", "ntblmsg_requests.py"):
    for name, data in runpy.run_path(sys.argv[1] + "/" + script)["requests"]():
        open("%s/%s-%s" % (sys.argv[2], script[:4], name), "wb").write(data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rtnhntbl_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
