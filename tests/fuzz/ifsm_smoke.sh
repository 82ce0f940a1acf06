#!/bin/sh
# A short fuzzing run of the interface destination, circuit, path, alarm
# and statistics handlers from valid requests: envelopes (types 18, 27,
# 46, TLV) behind a 0 byte, device statistics (15) behind 1, unit
# statistics (16) behind 2, family statistics (70) behind 3, alarms (20)
# behind 4, MAC statistics (52) behind 5, the MAC database (51) behind 6,
# alarm TLVs behind 7.
#   ifsm_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer" _fuzzer)
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import struct, sys


def el(num, value):
    return struct.pack("<II", num, len(value)) + value + b"\0" * (-len(value) % 4)


def hdr(version, mtype, op, seq):
    return el(2, bytes([version])) + el(3, bytes([mtype])) + el(4, bytes([op])) + \
        el(7, struct.pack("<I", seq))


def env(mtype, version, op, fields):
    body = el(1, hdr(version, mtype, op, 1)) + b"".join(el(n, v) for n, v in fields)
    return struct.pack("<III", 0x5011, len(body), mtype) + body


def prefix(plen, addr):
    return el(1, struct.pack("<H", plen)) + el(2, bytes(addr))


def legacy(version, mtype, op, hdrlen, fields, name=b""):
    b = bytearray(hdrlen)
    struct.pack_into("<IBBBBIIIH", b, 0, 0, version, mtype, op, 0, 0, 2, 0, hdrlen)
    for off, fmt, v in fields:
        struct.pack_into("<" + fmt, b, off, v)
    b += name + b"\0" * (-len(name) % 4)
    struct.pack_into("<I", b, 8, len(b))
    return bytes(b)


Q = b"qvt0\0"
seeds = {
    "dst_get": b"\0" + env(18, 99, 4, [(3, struct.pack("<H", 0)), (7, b"\2"), (9, Q),
                                        (10, prefix(24, [10, 1, 2, 0]))]),
    "dst_first": b"\0" + env(18, 99, 5, [(7, b"\2"), (9, Q), (10, prefix(0, []))]),
    "dst_set": b"\0" + env(18, 99, 2, [(6, b"\1"), (7, b"\2"), (9, Q),
                                        (10, prefix(32, [10, 1, 2, 3]))]),
    "vc_get": b"\0" + env(27, 113, 4, [(3, struct.pack("<I", 0)), (13, struct.pack("<I", 5)),
                                        (22, Q)]),
    "vp_get": b"\0" + env(46, 100, 4, [(6, struct.pack("<H", 3)), (18, Q)]),
    "ifdsm_get": b"\1" + legacy(99, 15, 4, 52, [(28, "B", 1), (31, "B", 5)], Q),
    "ifdsm_clear": b"\1" + legacy(99, 15, 6, 52, [(26, "H", 1)]),
    "ifdsm_next": b"\1" + legacy(99, 15, 5, 52, [(48, "H", 3), (46, "H", 1)]),
    "iflsm_get": b"\2" + legacy(100, 16, 4, 72, [(38, "B", 1), (41, "B", 5)], Q),
    "iflsm_clear": b"\2" + legacy(100, 16, 6, 72, [(38, "B", 0), (41, "B", 5)], Q),
    "iffsm_get": b"\3" + legacy(100, 70, 4, 48, [(32, "I", 1), (38, "B", 2), (41, "B", 50)]),
    "ifdalm_get": b"\4" + legacy(101, 20, 4, 48, [(36, "H", 5)], Q),
    "ifdalm_next": b"\4" + legacy(101, 20, 5, 48, [(24, "H", 0)]),
    "macsm_get": b"\5" + legacy(101, 52, 4, 352, [(28, "I", 1), (37, "B", 1)]),
    "macsm_clear": b"\5" + legacy(101, 52, 6, 352, [(38, "B", 5), (36, "B", 1)], Q),
    "macdb_get": b"\6" + legacy(101, 51, 4, 64, [(32, "H", 1), (28, "B", 1)]),
    "macdb_unit": b"\6" + legacy(101, 51, 5, 64, [(30, "H", 0x2000), (36, "I", 1)]),
    "macdb_clear": b"\6" + legacy(101, 51, 6, 64, [(29, "B", 5), (52, "H", 1)], Q),
    "tlvs": b"\7" + struct.pack("<HHI", 53, 8, 7) + struct.pack("<HHHH", 11, 8 + 208, 1, 0) +
            bytes(208),
}
for name, data in seeds.items():
    open("%s/%s" % (sys.argv[1], name), "wb").write(data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$(basename "$fuzzer") failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
