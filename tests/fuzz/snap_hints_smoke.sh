#!/bin/sh
# A short fuzzing run of the snapshot hints-list check from a few seeds:
# a good list, one out of order, one whose count overruns the file.
#   snap_hints_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/snap_hints
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
seeds = {
    "good": struct.pack("<5q", 5, 2, 5, 9, 300),
    "unordered": struct.pack("<4q", 4, 9, 5, 2),
    "overrun": struct.pack("<2q", 1000, 3),
}
for name, data in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "snap_hints_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
