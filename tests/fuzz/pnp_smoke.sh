#!/bin/sh
# A short fuzzing run of ISA PnP from a few cards' resource data.
#   pnp_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/pnp
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def small(n, b): return bytes([n << 3 | len(b)]) + bytes(b)
def large(n, b): return bytes([0x80 | n]) + struct.pack("<H", len(b)) + bytes(b)
logdev = lambda i: small(0x2, struct.pack("<I", i) + b"\x01")
irq = small(0x4, struct.pack("<H", 1 << 5))
dma = small(0x5, b"\x02\x00")
io = small(0x8, b"\x01\x20\x02\x80\x02\x10\x10")
mem = large(0x1, b"\x00\x00\x0c\x00\x0e\x00\x40\x00\x40")
ident = large(0x2, b"Sound card")
end = small(0xf, b"\x00")
cards = {
    "one": logdev(0x0100d041) + irq + io + end,
    "deps": ident + logdev(0x0200d041) + small(0x6, b"\x00") + io + irq +
            small(0x6, b"\x01") + io + dma + small(0x7, b"") + mem + end,
    "two": logdev(0x0300d041) + small(0x3, struct.pack("<I", 0x11223344)) + io +
           logdev(0x0400d041) + irq + dma + end,
}
for name, res in cards.items():
    for mode in (0, 1):
        open(os.path.join(d, "%s-%d" % (name, mode)), "wb").write(bytes([mode]) + res)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "pnp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
