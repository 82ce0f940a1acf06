#!/bin/sh
# A short fuzzing run of the device, unit, family and address handlers,
# the device-name prefix request and the routing socket's options: the
# system tests' interface requests (tests/system/ifmsg_requests.py, both
# forms) behind a 0 byte, type-17 requests behind 1, option runs behind 2.
#   rtsif_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer" _fuzzer)
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$(dirname "$0")/../system/ifmsg_requests.py" "$corpus" <<'PY'
import runpy, struct, sys
for name, data in runpy.run_path(sys.argv[1])["requests"]():
    open("%s/%s" % (sys.argv[2], name), "wb").write(b"\0" + data)


def prefix_req(op, name):
    body = name + b"\0" * (-len(name) % 4)
    b = bytearray(24)
    struct.pack_into("<IBBBBIIIHBB", b, 0, 0, 99, 17, op, 0, 24 + len(body), 1, 0, 24, 0,
                     len(name))
    return bytes(b) + body


def opt(name, get, value):
    return bytes([name, get, len(value)]) + value


seeds = {
    "prefix_get": b"\1" + prefix_req(4, b"qvt\0"),
    "prefix_first": b"\1" + prefix_req(5, b""),
    "prefix_short": b"\1" + prefix_req(4, b"qvtx\0")[:20],
    "opts_listen": b"\2" + opt(1, 1, struct.pack("<Q", 0xff)) + opt(7, 1, struct.pack("<I", 0x9)),
    "opts_all": b"\2" + b"".join(opt(n, 1, struct.pack("<Q", n * 0x1111)) for n in range(1, 18)),
}
for name, data in seeds.items():
    open("%s/%s" % (sys.argv[2], name), "wb").write(data)
PY
# The inputs of mended faults.
kept=$(dirname "$0")/seeds/$(basename "$fuzzer")
[ -d "$kept" ] && cp "$kept"/* "$corpus"/
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=2048 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$(basename "$fuzzer") failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
