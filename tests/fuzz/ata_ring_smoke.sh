#!/bin/sh
# A short fuzzing run of the memory-ring SATA answers from fixed seeds:
# AHCI, Silicon Image and Marvell reads that end well, with an error,
# with a port change, and with a device claiming more bytes than asked.
#   ata_ring_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ata_ring
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
READ, WRITE, DMA = 0x2, 0x4, 0x10
def seed(chip, flags, command, bytecount, work, regs, unit=0):
    head = struct.pack("<BBHB", chip, unit, flags, command)
    head += struct.pack("<I", bytecount)[:3] + struct.pack("<H", len(work))
    return head + work + b"".join(struct.pack("<I", r) for r in regs)
def ahci_cl(done):
    return struct.pack("<HHI", 5, 1, done)
def prb(count, status, error=0):
    b = bytearray(16)
    struct.pack_into("<I", b, 4, count)
    b[10], b[11] = status, error
    return bytes(b)
def mv_ring(status):
    return bytes([0, 0, 0, status, 0, 0, 0, 0])
seeds = {
    # status: IS, PxIS, PxCI, PxSSTS, PxSERR; end: PxTFD
    "ahci-read": seed(0, READ | DMA, 0xc8, 4096, ahci_cl(4096), [1, 1, 0, 0x123, 0, 0x50]),
    "ahci-error": seed(0, READ | DMA, 0xc8, 4096, ahci_cl(512), [1, 1, 0, 0x123, 0, 0x0451]),
    "ahci-connect": seed(0, 0, 0xec, 512, ahci_cl(512), [1, 0x40, 1, 0x113, 0, 0x50]),
    "ahci-unplug": seed(0, 0, 0xec, 512, ahci_cl(0), [1, 0x400000, 0, 0, 0, 0x50]),
    "ahci-over": seed(0, READ | DMA, 0xc8, 4096, ahci_cl(0x20000), [1, 1, 0, 0x123, 0, 0x50]),
    # status: global, port interrupt status; end: command error
    "sii-read": seed(2, READ | DMA, 0xc8, 4096, prb(4096, 0x50), [1, 1, 0]),
    "sii-write": seed(2, WRITE | DMA, 0xca, 4096, prb(0, 0x50), [1, 1, 0]),
    "sii-error": seed(2, READ | DMA, 0xc8, 4096, prb(0, 0x51, 0x04), [1, 1, 0x20]),
    "sii-over": seed(2, READ | DMA, 0xc8, 4096, prb(0xffffffff, 0x50), [1, 1, 0]),
    # status: main cause, error cause, SError; end: host cause, in, out
    "mv-read": seed(1, READ | DMA, 0xc8, 4096, mv_ring(0x50), [2, 0, 0, 1, 8, 0]),
    "mv-error": seed(1, READ | DMA, 0xc8, 4096, mv_ring(0x51), [3, 0x18, 0, 1, 8, 0]),
    "mv-wrapped": seed(1, READ | DMA, 0xc8, 4096, bytes(0xf8) + mv_ring(0x50), [2, 0, 0, 1, 0, 0xf8]),
}
for k, v in seeds.items():
    open("%s/seed-%s" % (d, k), "wb").write(v)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1200 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ata_ring_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
