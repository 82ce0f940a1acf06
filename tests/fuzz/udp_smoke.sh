#!/bin/sh
# A short fuzzing run of UDP input from a few seeds: datagrams to the
# shared port 53 (to the bound address and to another), to the connected
# socket from its peer and from a stranger, to port 9 above and below its
# minimum TTL, one with a zero checksum, one trimmed to its UDP length,
# one longer than its packet, a broadcast to a closed port and port 0;
# ICMP errors to the connected socket, to every socket of an address and
# to none.
#   udp_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/udp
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
def a(s):
    return bytes(int(x) for x in s.split("."))
def udp(src, dst, sport, dport, body, ulen=None, zero=False):
    n = 8 + len(body) if ulen is None else ulen
    h = struct.pack("!HHHH", sport, dport, n, 0) + body
    s = 0 if zero else ck(a(src) + a(dst) + struct.pack("!BBH", 0, 17, n) + h[:n])
    return struct.pack("!HHHH", sport, dport, n, s or 0xffff) + body
def ip(src, dst, payload, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, ttl, 17, 0,
                    a(src), a(dst))
    return h[:10] + struct.pack("!H", ck(h)) + h[12:] + payload
def rec(p, ctl=0, split=16):
    return struct.pack("!BBH", ctl, split, len(p)) + p
G, H, X = "192.0.2.2", "192.0.2.1", "198.51.100.7"
seeds = {
    "shared": rec(ip(H, G, udp(H, G, 1000, 53, b"q" * 30))) +
              rec(ip(H, "192.0.2.3", udp(H, "192.0.2.3", 1000, 53, b"r" * 30)), 0x80),
    "connected": rec(ip(H, G, udp(H, G, 5000, 7000, b"c" * 100))) +
                 rec(ip(X, G, udp(X, G, 5000, 7000, b"s" * 10))),
    "ttl": rec(ip(H, G, udp(H, G, 1, 9, b"t" * 5), ttl=70)) +
           rec(ip(H, G, udp(H, G, 1, 9, b"u" * 5), ttl=10)),
    "zero": rec(ip(H, G, udp(H, G, 1, 53, b"z" * 7, zero=True))),
    "trim": rec(ip(H, G, udp(H, G, 1, 53, b"m" * 112, ulen=100))),
    "long": rec(ip(H, G, udp(H, G, 1, 53, b"l" * 112, ulen=140, zero=True))),
    "bcast": rec(ip(H, "192.0.2.255", udp(H, "192.0.2.255", 1, 4444, b"b")), 1) +
             rec(ip(H, G, udp(H, G, 1, 0, b"p"))),
    # ICMP errors quoting the connected socket's datagram (refused, too
    # big), one quoting nothing, host dead, and a quote of no socket.
    "icmp": b"".join(rec(struct.pack("!BB", cmd, flags) + a(to) +
                         ip(qs, qd, udp(qs, qd, sp, dp, b""))[:28], 0x40)
                     for cmd, flags, to, qs, qd, sp, dp in [
                         (11, 0, H, G, H, 7000, 5000), (5, 0, H, G, H, 7000, 5000),
                         (7, 1, H, G, H, 0, 0), (6, 0, H, G, H, 7000, 5000),
                         (11, 0, X, G, X, 7000, 5000), (0, 0, "0.0.0.0", G, H, 1, 2)]),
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
	echo "udp_fuzzer failed; its input is $corpus-*"
	exit 1
fi
grep -q "INITED" "$log" || { tail -n 20 "$log"; echo "no seeds loaded"; exit 1; }
tail -n 2 "$log"
