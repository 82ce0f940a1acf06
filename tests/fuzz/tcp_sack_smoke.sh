#!/bin/sh
# A short fuzzing run of the SACK scoreboard from a few seeds: one block,
# a block splitting a hole, four blocks with an advancing acknowledgement,
# reversed and out-of-range blocks.
#   tcp_sack_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/tcp_sack
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, sys
d = sys.argv[1]
seeds = {
    "one": bytes([0x20, 10, 2]),
    "split": bytes([0x20, 20, 1, 0x20, 10, 2]),
    "four": bytes([0x82, 5, 1, 9, 2, 30, 3, 50, 4, 0x21, 3, 1]),
    "odd": bytes([0x40, 60, 15, 7, 0x83, 0x47, 2, 0x20, 0, 1]),
}
for name, data in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=256 -artifact_prefix="$corpus-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "tcp_sack_fuzzer failed; its input is $corpus-*"
	exit 1
fi
grep -q "INITED" "$log" || { tail -n 20 "$log"; echo "no seeds loaded"; exit 1; }
tail -n 2 "$log"
