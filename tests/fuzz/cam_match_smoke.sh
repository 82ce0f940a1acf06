#!/bin/sh
# A short fuzzing run of the CAM transport's outside inputs from fixed
# seeds: device-match requests (every pattern kind, a tight buffer, a
# forged position) and probe answers (a disk, a long inquiry, an
# oversized serial-number page, READ CAPACITY answers "da" must refuse).
#   cam_match_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/cam_match
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def pat(kind, body):
    return struct.pack("<I", kind) + body.ljust(52, b"\0")
bus = pat(2, struct.pack("<I16sIII", 0, b"softsim", 0, 0, 0x2))
dev = pat(1, struct.pack("<III", 0, 0, 0) + b"\0" * 36 + struct.pack("<I", 0xf))
per = pat(0, struct.pack("<16sIIIII", b"xpt", 0, 0, 0, 0, 0x8))
def match(pats, declared, buflen, pos=b""):
    return bytes([0, len(pats), declared]) + b"".join(pats) + struct.pack("<I", buflen) + (pos or b"\0")
seeds = {
    "all": match([], 0, 4000),
    "bus": match([bus], 1, 276 * 3),
    "dev": match([dev], 1, 276),
    "per": match([per], 1, 275),
    "over": match([dev], 5, 1000),
    "pos": match([dev], 1, 276, b"\1" + struct.pack("<IIIII", 0x107, 1, 1, 1, 0) + b"\x80\x81\0\0\0"),
}
def inquiry(addl):
    b = bytearray(256)
    b[2], b[3], b[4], b[7] = 3, 2, addl, 0x02
    b[8:36] = b"ACME    RAW DISK        1.0 "
    return bytes(b[: min(255, addl + 5)])
def probe(inq, serial, mode):
    out = bytes([1])
    for x in (inq, serial, mode):
        out += bytes([len(x)]) + x
    return out
def capacity(blocks, block_len):
    return struct.pack("<IIIxxxx", blocks & 0xffffffff, blocks >> 32, block_len)
disk_pages = (inquiry(31), bytes([0, 0x80, 0, 4]) + b"SN01", bytes([11, 0, 0, 0, 10, 10, 0, 1]))
seeds["disk"] = probe(*disk_pages) + capacity(1000, 512)
# READ CAPACITY answers: above 32 bits (the 16-byte command), a block
# length that is no power of two, a media size past a 64-bit offset.
seeds["rc16"] = probe(*disk_pages) + capacity(1 << 33, 4096)
seeds["oddlen"] = probe(*disk_pages) + capacity(1000, 520)
seeds["toobig"] = probe(*disk_pages) + capacity(1 << 33, 1 << 31)
seeds["long"] = probe(inquiry(250), bytes([0, 0x80, 0, 255]) + b"X" * 20, b"")
seeds["junk"] = probe(bytes([0x7f, 0, 0, 0, 0xff]), b"\xff" * 8, b"\xff" * 20)
for k, v in seeds.items():
    open("%s/seed-%s" % (d, k), "wb").write(v)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "cam_match_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
