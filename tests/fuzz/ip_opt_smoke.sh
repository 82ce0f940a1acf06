#!/bin/sh
# A short fuzzing run of received IPv4 options from a few seeds: record
# route, the three timestamp kinds, loose and strict source routes through
# this host, router alert, and two options of one kind.
#   ip_opt_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ip_opt
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, sys
d = sys.argv[1]
here, far = [10, 0, 0, 7], [198, 51, 100, 7]
seeds = {
    "rr": [0x00, 7, 11, 4] + [0] * 8,
    "ts0": [0x00, 68, 12, 5, 0] + [0] * 8,
    "ts1": [0x00, 68, 12, 5, 1] + [0] * 8,
    "ts3": [0x40, 68, 20, 5, 3] + here + [0] * 4 + far + [0] * 4,
    "ts-over": [0x00, 68, 8, 9, 0xf0] + [0] * 4,
    "lsrr-here": [0x2c, 131, 11, 4] + here + far,
    "ssrr-here": [0x2c, 137, 7, 4] + far,
    "lsrr-transit": [0x00, 131, 7, 4] + here,
    "ra": [0x10, 148, 4, 0, 0],
    "two-rr": [0x00, 7, 3, 4, 7, 3, 4],
    "refuse-all": [0x02, 7, 7, 4, 0, 0, 0, 0],
}
for name, b in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(b))
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=64 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ip_opt_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
