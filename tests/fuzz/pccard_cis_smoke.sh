#!/bin/sh
# A short fuzzing run of the PC Card CIS walk from the model's card images.
#   pccard_cis_smoke.sh FUZZER RUNS ENCODER [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 encoder=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/pccard_cis
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" "$encoder" <<'PY'
import importlib.util, os, sys
d, enc = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("pccard_cis", enc)
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
for name, (attr, common, raw) in m.IMAGES.items():
    a = bytearray(b"\xff" * 0x2000)
    for i, b in enumerate(attr[:0x1000]):
        a[2 * i] = b
    data = bytes(a) + bytes(common)
    open(os.path.join(d, name), "wb").write(data)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=12288 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "pccard_cis_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
