#!/bin/sh
# A short fuzzing run of the IDENTIFY cleaning and mode choice from fixed
# seeds: a disk with UDMA5 and swapped strings, a CD drive, an empty
# answer.
#   ata_param_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ata_param
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def ident(config, model, w53, w63, w64, w88, sata=0):
    w = [0] * 256
    w[0] = config
    w[53], w[63], w[64], w[88], w[76] = w53, w63, w64, w88, sata
    b = bytearray(struct.pack("<256H", *w))
    m = model.ljust(40).encode()
    sw = bytes(x for i in range(0, 40, 2) for x in (m[i + 1], m[i]))
    b[54:94] = sw
    b[46:54] = b"1._0  __"
    b[20:40] = b"  SN_0001   _ ".ljust(20, b"\0")
    return b
seeds = {
    "disk": bytes([0x4f, 0x45, 7]) + ident(0x0040, "QEMU  HARDDISK", 6, 7, 3, 0x3f),
    "cd": bytes([0x4f, 0x00, 7]) + ident(0x85c0, "QEMU DVD-ROM", 6, 7, 3, 0x07),
    "nec": bytes([0x22, 0x00, 1]) + ident(0x85c0, "NEC CD", 2, 1, 0, 0),
    "empty": bytes([0x0f, 0x0f, 0]) + bytes(512),
}
for k, v in seeds.items():
    open("%s/seed-%s" % (d, k), "wb").write(v)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=600 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ata_param_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
