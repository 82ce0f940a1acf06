#!/bin/sh
# A short fuzzing run of the USB core from fixed seeds: a device with one
# bulk interface and strings, the same at high speed behind a 2.0 bus, and
# a hub with a device behind it.
#   usb_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/usb
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def string(s):
    b = s.encode("utf-16-le")
    return bytes([2 + len(b), 3]) + b
def device(speed=1):
    dd = bytes([18, 1, 0x10, 1, 0, 0, 0, 8, 0x34, 0x12, 1, 0, 0, 1, 1, 2, 3, 1])
    cfg = bytes([9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xff, 0, 0, 0,
                 7, 5, 0x81, 2, 64, 0, 0])
    strs = [bytes([4, 3, 9, 4]), string("Acme"), string("Widget"), string("42")]
    out = dd + bytes([speed, 0]) + struct.pack("<H", len(cfg)) + cfg
    for s in strs:
        out += bytes([len(s)]) + s
    return out + bytes([1])
def hubdesc(n):
    return bytes([9, 0x29, n, 0, 0, 5, 0, 0, 0xff])
open(d + "/device", "wb").write(bytes([0x00]) + device() + bytes([0]))
open(d + "/highspeed", "wb").write(bytes([0x10]) + device(2) + bytes([0]))
hub = bytes([0x08, 3, 0]) + bytes([9]) + hubdesc(4) + device() + bytes([0]) + bytes(4)
open(d + "/hub", "wb").write(hub)
PY
# Inputs that found faults, kept.
cp "$(dirname "$0")"/seeds/usb_fuzzer/* "$corpus"/
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "usb_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
