#!/bin/sh
# A short fuzzing run of the IP-level socket options and raw IP delivery
# from a few seeds: options records set and read back, multicast joins
# and interface choices, the PIM filter with hello and other PIM packets,
# a broadcast-marked packet, receive-all and the header flag.
#   ip_sockopt_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ip_sockopt
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def step(kind, name, val):
    return bytes([kind, name, len(val)]) + val
# kind % 3: 0 set, 1 get, 2 deliver; kind // 3 % 3 the socket (PIM, 0, ICMP)
def set_(sock, name, val): return step(sock * 3, name, val)
def get(sock, name, n): return step(sock * 3 + 1, name, bytes(n))
def pkt(sock, proto, payload, dst=(192, 0, 2, 2), opts=b"", bcast=0):
    hl = 20 + len(opts)
    ip = bytes([0x40 | hl // 4, 0]) + struct.pack("!H", hl + len(payload)) + bytes(4) + \
        bytes([64, proto, 0, 0, 192, 0, 2, 1]) + bytes(dst) + opts
    return step(sock * 3 + 2, bcast, ip + payload)
i32 = lambda v: struct.pack("<i", v)
seeds = {
    "options": set_(0, 1, bytes([7, 7, 4]) + bytes(4) + bytes([1])) + get(0, 1, 40),
    "retopts": set_(1, 8, struct.pack("<HH", 4, 0) + bytes([1, 1, 1, 0])) + get(1, 8, 48),
    "ttl-tos": set_(2, 4, i32(0)) + set_(2, 4, i32(9)) + set_(2, 3, i32(0xb8)) + get(2, 4, 4),
    "mcast": set_(1, 9, bytes([192, 0, 2, 2])) + set_(1, 10, bytes([0])) + set_(1, 11, bytes([1])) +
             get(1, 9, 4) + get(1, 10, 1),
    "join": set_(1, 12, bytes([239, 1, 2, 3, 192, 0, 2, 2])) + set_(1, 13, bytes([239, 1, 2, 3, 0, 0, 0, 0])) +
            set_(1, 101, bytes([239, 1, 2, 3]) + i32(5)) + set_(1, 103, bytes([192, 0, 2, 2]) + i32(5)) +
            get(1, 103, 8),
    "pim-filter": set_(0, 125, i32(1)) + pkt(0, 103, bytes([0x20, 0, 0, 0]) + bytes(8)) +
                  pkt(0, 103, bytes([0x21, 0, 0, 0]) + bytes(8)) + set_(0, 125, i32(2)) +
                  pkt(0, 103, bytes([0x20, 0, 0, 0])) + get(0, 125, 4),
    "recv-all": set_(1, 105, i32(1)) + set_(1, 105, i32(0)) + set_(1, 2, i32(1)) + get(1, 2, 4) +
                pkt(1, 89, bytes(12)),
    "controls": set_(1, 7, i32(1)) + set_(1, 20, i32(1)) + set_(1, 5, i32(1)) + set_(1, 115, i32(1)) +
                pkt(1, 50, bytes(8), opts=bytes([1, 1, 1, 0])),
    "bcast-icmp": pkt(2, 1, bytes([8, 0, 0, 0]) + bytes(4), dst=(255, 255, 255, 255), bcast=1),
    "tables": set_(1, 109, i32(7)) + set_(1, 107, i32(3)) + set_(1, 110, i32(1)) + get(1, 109, 4) +
              get(1, 107, 2) + set_(1, 19, i32(2)) + get(1, 19, 4),
}
for name, b in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(b)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=600 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ip_sockopt_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
