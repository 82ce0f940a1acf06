#!/bin/sh
# A short fuzzing run of ICMP input and IPv4 reassembly from a few seeds:
# an echo request, its 3,000-byte form cut into three fragments arriving
# in reverse order with a duplicate, fragments 17 runs apart, a queue left
# to time out, a timestamp request, a redirect and an error quoting UDP.
#   ip_icmp_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ip_icmp
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def ck(b):
    if len(b) % 2:
        b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff
def icmp(t, c, word, body):
    h = struct.pack("!BBH4s", t, c, 0, word) + body
    return struct.pack("!BBH4s", t, c, ck(h), word) + body
def ip(payload, off=0, proto=1, ident=0x1234):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, off, 64, proto, 0,
                    bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2]))
    return h[:10] + struct.pack("!H", ck(h)) + h[12:] + payload
def rec(p, ctl=0, split=64):
    return struct.pack("!BBH", ctl, split, len(p)) + p
echo = icmp(8, 0, b"\x00\x01\x00\x01", bytes(range(56)))
big = icmp(8, 0, b"\x00\x02\x00\x01", bytes(i & 0xff for i in range(2992)))
frags = [ip(big[o:o + n], (0x2000 if o + n < len(big) else 0) | o // 8)
         for o, n in ((0, 1480), (1480, 1480), (2960, 40))]
apart = b"".join(rec(ip(bytes(8), 0x2000 | (33 - 2 * i), 17)) for i in range(17))
udp = struct.pack("!HHHH", 5000, 53, 8, 0)
quoted = ip(udp, 0, 17)[:28]
seeds = {
    "echo": rec(ip(echo)),
    "frags": rec(frags[2], 0x80) + rec(frags[1]) + rec(frags[1], 0, 7) + rec(frags[0], 0x80),
    "apart": apart,
    "timeout": rec(frags[0]) + rec(b"", 1 | (61 << 1)) + rec(frags[1]),
    "tstamp": rec(ip(icmp(13, 0, b"\x00\x03\x00\x01", bytes(12)))),
    "redirect": rec(ip(icmp(5, 1, bytes([192, 0, 2, 9]), quoted))),
    "unreach": rec(ip(icmp(3, 3, bytes(4), quoted))),
}
for name, data in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=8000 -artifact_prefix="$corpus-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ip_icmp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
grep -q "INITED" "$log" || { tail -n 20 "$log"; echo "no seeds loaded"; exit 1; }
tail -n 2 "$log"
