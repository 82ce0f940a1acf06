#!/bin/sh
# A short fuzzing run of the PCI capability walk and vendor scanner.
#   pci_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/pci
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import os, sys
d = sys.argv[1]
# Capability lists: PM then MSI; one pointing back on itself.
cfg = bytearray(257)
cfg[1 + 0] = 0  # header type 0
cfg[1 + 0x34] = 0x40
cfg[1 + 0x40:1 + 0x44] = bytes([1, 0x50, 0x03, 0x06])
cfg[1 + 0x50:1 + 0x54] = bytes([5, 0x40, 0x86, 0x00])
open(os.path.join(d, "caps-loop"), "wb").write(bytes(cfg))
cfg[1 + 0x51] = 0
open(os.path.join(d, "caps"), "wb").write(bytes(cfg))
open(os.path.join(d, "vendors"), "wb").write(
    b"\x01" + b"8086\tIntel Corporation\n\t1229\t82557\n1234\tQEMU\n\t11e8\tedu")
open(os.path.join(d, "vendors-long"), "wb").write(
    b"\x01" + b"8086\t" + b"x" * 200 + b"\n\t1229\t" + b"y" * 200)
PY
# Inputs that found faults, kept.
cp "$(dirname "$0")"/seeds/pci_fuzzer/* "$corpus"/
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "pci_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
