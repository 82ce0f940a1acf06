#!/bin/sh
# A short fuzzing run of user CCBs on the pass-through and transport
# nodes from fixed seeds: INQUIRY, READ(10) inline and by pointer, a read
# past the end, refused flags, a transport-only code on a pass node, a
# device match, the get-pass-through request, peripheral-list misses and
# transport requests.
#   cam_pass_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/cam_pass
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def ccb(func, flags=0, path=0, target=0, lun=0, body=b""):
    c = bytearray(608)
    struct.pack_into("<I", c, 0, 1)
    struct.pack_into("<I", c, 44, func)
    struct.pack_into("<III", c, 56, path, target, lun)
    struct.pack_into("<I", c, 68, flags)
    struct.pack_into("<I", c, 88, 5000)
    c[96:96 + len(body)] = body
    return bytes(c)
def scsi(cdb, length, flags=0x40):
    c = bytearray(ccb(0x901, flags))
    struct.pack_into("<I", c, 108, length)
    c[144] = 32
    c[145] = len(cdb)
    c[156:156 + len(cdb)] = cdb
    c[500:500 + len(cdb)] = cdb
    return bytes(c)
W = 0xffffffff
seeds = {
    "inquiry": (0, 0, 1, scsi(bytes([0x12, 0, 0, 0, 36, 0]), 36)),
    "read": (2, 0, 1, scsi(bytes([0x28, 0, 0, 0, 0, 4, 0, 0, 8, 0]), 4096)),
    "cdbptr": (0, 0, 3, scsi(bytes([0x28, 0, 0, 0, 0, 4, 0, 0, 8, 0]), 4096, 0x41)),
    "past": (0, 0, 1, scsi(bytes([0x28, 0, 0, 0, 0, 64, 0, 0, 1, 0]), 512)),
    "nodata": (0, 0, 0, scsi(bytes([0x12, 0, 0, 0, 36, 0]), 0, 0xc0)),
    "phys": (0, 0, 1, scsi(bytes([0x12, 0, 0, 0, 36, 0]), 36, 0x200040)),
    "recover": (0, 0, 1, scsi(bytes([0x00] * 6), 0, 0x100c0)),
    "xptonly": (0, 0, 0, ccb(0x708, 0, 0, W, W)),
    "getdev": (0, 0, 0, ccb(0x002)),
    "match": (1, 0, 3, ccb(0x409, 0, W, W, W, struct.pack("<IIII", 0, 0, 0, 0) + b"\0" * 8 + struct.pack("<I", 276 * 4))),
    "passthru": (1, 2, 0, ccb(0, 0, 0, 0, 0, b"da".ljust(16, b"\0"))),
    "pathinq": (1, 0, 0, ccb(0x004, 0, 0, W, W)),
    "scan": (1, 0, 0, ccb(0x708, 0, 0, W, W)),
    "lunscan": (1, 0, 0, ccb(0x714, 0, 0, 1, 0)),
    "reset": (1, 0, 0, ccb(0x411, 0, 0, W, W)),
}
# A failing command retried as often as a huge count asked: the ioctl ran
# for minutes (the smoke run's slow unit, kept).
manyretries = bytearray(scsi(bytes([0x00] * 6), 0, 0x100c0))
struct.pack_into("<I", manyretries, 36, 0x0a200000)
seeds["manyretries"] = (0, 0, 1, bytes(manyretries))
# Peripheral-list misses on a pass node: an index past the list, a stale
# generation. Not queued, status left 0: the waiter slept for ever.
for k, (index, gen) in {"listmiss": (40, 0), "listchanged": (1, 0xdead)}.items():
    c = bytearray(ccb(0x003))
    struct.pack_into("<II", c, 116, gen, index)
    seeds[k] = (0, 0, 1, bytes(c))
for k, (node, cmd, how, c) in seeds.items():
    open("%s/seed-%s" % (d, k), "wb").write(bytes([node, cmd, how]) + c)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "cam_pass_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
