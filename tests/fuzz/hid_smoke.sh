#!/bin/sh
# A short fuzzing run of the HID parser from QEMU's keyboard and tablet
# descriptors and the decoder table's edge cases (tests/host/hid_ref.py).
#   hid_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/hid
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" "$(dirname "$0")/../host" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
import hid_ref
for name, data in hid_ref.DESCRIPTORS:
    open("%s/%s" % (sys.argv[1], name), "wb").write(bytes([0x07]) + data)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "hid_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
