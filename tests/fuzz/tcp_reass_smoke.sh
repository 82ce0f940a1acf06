#!/bin/sh
# A short fuzzing run of the reassembly queue from a few seeds: in order,
# a gap filled last, overlapping segments on both sides, more segments
# than the per-connection limit, a FIN behind a gap.
#   tcp_reass_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/tcp_reass
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, sys
d = sys.argv[1]
seeds = {
    "inorder": bytes([0, 0, 99, 0, 0, 51, 0x80, 0, 9]),
    "gap": bytes([0, 200, 49, 0, 100, 99, 0, 0, 99, 0xff, 0xff, 0]),
    "overlap": bytes([0, 50, 99, 0, 20, 49, 0, 120, 199, 0, 40, 255, 0, 0, 21]),
    "limit": b"".join(bytes([0, 10 + 3 * i, 1]) for i in range(60)) + bytes([0, 0, 9]),
    "fin": bytes([0x80, 100, 9, 0, 0, 99]),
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
	echo "tcp_reass_fuzzer failed; its input is $corpus-*"
	exit 1
fi
grep -q "INITED" "$log" || { tail -n 20 "$log"; echo "no seeds loaded"; exit 1; }
tail -n 2 "$log"
