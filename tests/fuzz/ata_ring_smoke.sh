#!/bin/sh
# A short fuzzing run of ATA controller answers from fixed seeds: AHCI,
# Silicon Image and Marvell reads that end well, with an error, with a
# port change, and with a device claiming more bytes than asked; task-file
# PIO, DMA and packet requests through their interrupts, a packet device
# offering more or fewer bytes than the buffer holds.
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
READ, WRITE, ATAPI, DMA = 0x2, 0x4, 0x8, 0x10
def seed(chip, flags, command, bytecount, work, regs, unit=0, chunk=0):
    head = struct.pack("<BBHB", chip, unit, flags, command)
    head += struct.pack("<I", bytecount)[:3] + struct.pack("<H", len(work))
    return head + work + bytes([chunk]) + b"".join(struct.pack("<I", r) for r in regs)
def pio_block(words):
    # status, alternate status (interrupt), wait: not busy, then DRQ; data
    return [0x58, 0x58, 0x58, 0x58] + [0x11223344] * words
def packet(status, length, reason, data_words=0):
    return [status, status, length & 0xff, length >> 8, reason] + [0x5555] * data_words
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
    "mv-taskfile": seed(1, 0, 0xec, 512, b"", [2, 0] + pio_block(128)),
    # task file: two 512-byte PIO blocks; an error; DMA; packet phases
    "tf-pio-read": seed(3, READ, 0x20, 1024, b"", pio_block(128) * 2),
    "tf-pio-words": seed(3, READ, 0x20, 1024, b"", pio_block(256) * 2, chunk=0x41),
    "tf-pio-write": seed(3, WRITE, 0x30, 1024, b"", [0x58] * 4 + [0x58] * 2 + [0x50] * 2),
    "tf-error": seed(3, READ, 0x20, 512, b"", [0x50, 0x51, 0x04]),
    "tf-dma": seed(3, READ | DMA, 0xc8, 4096, b"", [0x50, 0x50]),
    "atapi-overrun": seed(3, ATAPI | READ, 0xa0, 100, b"", packet(0x58, 200, 2, 75) + packet(0x50, 0, 3)),
    "atapi-odd-write": seed(3, ATAPI | WRITE, 0xa0, 7, b"", packet(0x58, 9, 0, 5) + packet(0x50, 0, 3)),
    "atapi-odd-phases": seed(3, ATAPI | READ, 0xa0, 20, b"", packet(0x58, 5, 2, 2) + packet(0x58, 15, 2, 7) + packet(0x50, 0, 3)),
    "atapi-wrong-way": seed(3, ATAPI | READ, 0xa0, 64, b"", packet(0x58, 64, 0)),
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
