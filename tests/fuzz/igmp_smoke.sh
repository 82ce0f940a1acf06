#!/bin/sh
# A short fuzzing run of IGMP input from a few seeds: a version-2 report,
# general and version-1 queries, a leave, a long message, a PIM version-1
# register and a header with options.
#   igmp_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/igmp
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def pkt(t, code, group, extra=b"", opts=b"", dst=bytes([224, 0, 0, 1]), sum_len=None):
    msg = bytes([t, code, 0, 0]) + bytes(group) + extra
    s = csum(msg[:sum_len] if sum_len else msg)
    msg = msg[:2] + struct.pack("!H", s) + msg[4:]
    hl = 20 + len(opts)
    ip = bytes([0x40 | hl // 4, 0xc0]) + struct.pack("!H", hl + len(msg)) + bytes(4) + \
        bytes([1, 2, 0, 0, 192, 0, 2, 1]) + dst + opts
    return bytes([3]) + ip + msg
seeds = {
    "v2-report": pkt(0x16, 0, [239, 1, 2, 3]),
    "general": pkt(0x11, 100, [0, 0, 0, 0]),
    "v1-query": pkt(0x11, 0, [0, 0, 0, 0]),
    "group-query": pkt(0x11, 10, [239, 1, 2, 3], dst=bytes([239, 1, 2, 3])),
    "leave": pkt(0x17, 0, [239, 1, 2, 3], dst=bytes([224, 0, 0, 2])),
    "long": pkt(0x16, 0, [239, 1, 2, 3], extra=bytes(range(40))),
    "pim-v1": pkt(0x14, 1, [0, 0, 0, 0], extra=bytes(range(7, 60)), sum_len=8),
    "router-alert": pkt(0x16, 0, [239, 1, 2, 3], opts=bytes([148, 4, 0, 0])),
}
for name, b in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(b)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=500 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "igmp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
