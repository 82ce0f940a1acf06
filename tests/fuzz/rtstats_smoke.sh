#!/bin/sh
# A short fuzzing run of the statistics and group handlers from valid
# requests: an envelope (types 13 and 21, TLV) behind a 0 byte, a route
# statistics request (type 4) behind a 1 byte, a counters request (type
# 26) behind a 2 byte, a route-class request (type 29) behind a 3 byte.
#   rtstats_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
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


def env(mtype, body):
    return struct.pack("<III", 0x5011, len(body), mtype) + body


def rnhs(op, index, mode, af, nhtype):
    body = el(1, hdr(101, 21, op, 3)) + el(2, el(1, struct.pack("<I", index)))
    body += el(7, bytes([mode])) + el(8, bytes([af])) + el(9, bytes([nhtype]))
    return env(21, body)


def mgr(op, af, plen, prefix):
    body = el(1, hdr(99, 13, op, 4)) + el(3, bytes([af])) + el(4, struct.pack("<H", 0))
    body += el(6, struct.pack("<H", plen)) + el(7, prefix)
    return env(13, body)


def rtsm(op, version, hdrlen, plen, prefix, sel=1, stflags=0, engine=0):
    words = (plen + 31) // 32
    total = max(48, hdrlen + 4 * words)
    b = bytearray(total)
    struct.pack_into("<IBBBBIIIHBB", b, 0, 0, version, 4, op, 0, total, 1, 0, hdrlen, 0, sel)
    struct.pack_into("<HHBBHHHIBBHH", b, 24, 0, 0, 2, 1, 0, 0, plen, 0, 0, 0, engine, stflags)
    b[hdrlen:hdrlen + len(prefix)] = prefix
    return bytes(b)


def rtss(op, cls, mtype, pid=0, version=99, hdrlen=32):
    b = bytearray(32)
    struct.pack_into("<IBBBBIIIHBBHBBI", b, 0, 0, version, 26, op, 0, 32, 2, 0, hdrlen, cls,
                     mtype, 0, 0, 0, pid)
    return bytes(b)


def rtcs(op, kind, dev, name=b"", unit=0, index=0, version=100):
    d, n = dev + b"\0" if dev else b"", name + b"\0" if name else b""
    pad = lambda x: x + b"\0" * (-len(x) % 4)
    total = 48 + len(pad(d)) + len(pad(n))
    b = bytearray(48)
    struct.pack_into("<IBBBBIIIHBBIHHIBBBBHHHH", b, 0, 0, version, 29, op, 0, total, 5, 0, 48,
                     0, 0, unit, 0, 0, index, 2, len(d), len(n), kind, 0, 0, 0, 0)
    return bytes(b) + pad(d) + pad(n)


seeds = {
    "rnhs_index": b"\0" + rnhs(4, 1, 1, 2, 2),
    "rnhs_op6": b"\0" + rnhs(6, 1, 0x41, 2, 24),
    "mgr_get": b"\0" + mgr(4, 2, 32, bytes([239, 1, 2, 3])),
    "mgr_getnext": b"\0" + mgr(5, 2, 0, b""),
    "rtsm_get": b"\1" + rtsm(4, 101, 48, 24, bytes([10, 7, 1, 0])),
    "rtsm_next": b"\1" + rtsm(5, 101, 48, 16, bytes([10, 7, 0, 0])),
    "rtsm_old": b"\1" + rtsm(4, 100, 24, 0, b""),
    "rtss_create": b"\2" + rtss(1, 0, 0),
    "rtss_get": b"\2" + rtss(4, 0, 26),
    "rtss_clear": b"\2" + rtss(6, 0, 0),
    "rtss_pid": b"\2" + rtss(4, 1, 4, pid=7),
    "rtcs_dev": b"\3" + rtcs(4, 1, b"fxp0"),
    "rtcs_named": b"\3" + rtcs(6, 2, b"fxp0", b"gold", unit=1),
    "rtcs_index": b"\3" + rtcs(4, 3, b"", index=128),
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
