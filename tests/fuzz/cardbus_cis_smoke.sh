#!/bin/sh
# A short fuzzing run of the CardBus CIS walk from a few seed cards.
#   cardbus_cis_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/cardbus_cis
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
link = bytes([0x13, 3]) + b"CIS"
end = bytes([0xff, 0])
def card(ptr, cis_cfg=b"", at=0x40, sizes=bytes(7), block=b""):
    cfg = bytearray(256)
    cfg[at:at + len(cis_cfg)] = cis_cfg
    cfg[0x28:0x2c] = struct.pack("<I", ptr)
    return bytes(cfg) + sizes + block
bar = bytes([0x07, 6, 0x21, 0]) + struct.pack("<I", 0x1000)
funce = bytes([0x21, 1, 6, 0x22, 8, 4, 6, 1, 2, 3, 4, 5, 6])
seeds = {
    "conf": card(0x40, link + bar + funce + end),
    "bar": card(0x10 | 2, sizes=bytes([0, 8, 0, 0, 0, 0, 0]),
                block=bytes(0x10) + link + bar + end),
    "rom": card(0x10000000 | 0x40 | 7, sizes=bytes([0, 0, 0, 0, 0, 0, 9]),
                block=(b"\x55\xaa" + bytes(0x16) + b"\x1c\x00" + bytes(0x12)
                       + b"\x00\x00" + bytes(3) + b"\x00").ljust(512, b"\0")
                + (b"\x55\xaa" + bytes(0x3e)).ljust(0x40, b"\0") + link + end),
    "noend": card(0x40, link + bytes([0x40, 4, 1, 2, 3, 4]) * 30),
    "longlink": card(0x40, link + bytes([0x11, 4, 0, 0, 0, 0]) + end),
}
for name, data in seeds.items():
    open(os.path.join(d, name), "wb").write(data)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=5000 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "cardbus_cis_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
