#!/bin/sh
# A short fuzzing run of TCP input from a few seeds: the acknowledgement of
# our outstanding data, in-order and out-of-order data with SACK blocks and
# duplicate acknowledgements, urgent data, a FIN, exact and inexact
# resets, a SYN inside the window, an old timestamp, a bad checksum, and
# the SYN-ACK that completes the SYN_SENT connection; SYNs, a repeated
# SYN, final ACKs, a reset and a bad ACK to the listener; a repeated FIN,
# an ACK, a split segment and a reopening SYN to the TIME_WAIT record;
# ICMP errors (too big, unreachable, refused, without a quoted segment)
# to each connection; socket options of each kind, the keepalive values,
# the per-table MSS record's two forms and the 92-byte digest key;
# packets the firewall refused, answered with resets.
#   tcp_input_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/tcp_input
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
FIN, SYN, RST, PSH, ACK, URG = 1, 2, 4, 8, 16, 32
def ts(val, ecr):
    return bytes([1, 1, 8, 10]) + struct.pack("!II", val, ecr)
def seg(seq, ack, flags, data=b"", opts=b"", urp=0, win=65535):
    while len(opts) % 4:
        opts += b"\0"
    return struct.pack("!HHIIBBHHH", 0, 0, seq, ack, (20 + len(opts)) // 4 << 4, flags,
                       win, 0, urp) + opts + data
def lseg(sport, seq, ack, flags, data=b"", opts=b""):
    return struct.pack("!H", sport) + seg(seq, ack, flags, data, opts)[2:]
def rec(p, ctl=0, split=20):
    return struct.pack("!BBH", ctl, split, len(p)) + p
def summed(pkt):
    # The TCP checksum of a whole IPv4 packet filled in.
    h = (pkt[0] & 15) * 4
    t = bytearray(pkt[h:])
    t[16:18] = b"\0\0"
    data = pkt[12:20] + struct.pack("!BBH", 0, 6, len(t)) + bytes(t)
    if len(data) % 2:
        data += b"\0"
    v = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while v >> 16:
        v = (v & 0xffff) + (v >> 16)
    t[16:18] = struct.pack("!H", ~v & 0xffff)
    return pkt[:h] + bytes(t)
T = ts(200, 1)
def sack(*blocks):
    b = b"".join(struct.pack("!II", l, r) for l, r in blocks)
    return bytes([1, 1, 5, 2 + len(b)]) + b
seeds = {
    "ack_data_fin": rec(seg(5001, 1301, ACK, opts=T)) +
                    rec(seg(5001, 1301, ACK | PSH, b"x" * 100, T)) +
                    rec(seg(5101, 1301, ACK | FIN, opts=T), 0x80),
    "reorder_sack": rec(seg(5501, 1001, ACK, b"o" * 200, T), 0, 3) +
                    rec(seg(5001, 1001, ACK, b"i" * 500, T)) +
                    rec(seg(5701, 1101, ACK, opts=T + sack((1201, 1301)))) +
                    rec(seg(5701, 1101, ACK, opts=T + sack((1201, 1301)))) +
                    rec(seg(5701, 1101, ACK, opts=T + sack((1151, 1301)))),
    "urgent": rec(seg(5001, 1001, ACK | URG, b"u" * 50, T, urp=40)),
    "resets": rec(seg(5100, 1001, RST)) + rec(seg(5001, 1001, RST)),
    "syn_window": rec(seg(5001, 0, SYN, opts=T)) + rec(seg(5001, 1001, ACK, opts=ts(50, 1))),
    "bad_sum": rec(seg(5001, 1001, ACK, b"b" * 10, T), 2),
    "synack": rec(seg(20000, 9001, SYN | ACK,
                      opts=struct.pack("!BBH", 2, 4, 1460) + bytes([1, 3, 3, 7, 4, 2]) + T),
                  1) +
              rec(seg(20001, 9001, ACK | PSH, b"s" * 30, T), 1),
    "listener": rec(lseg(6000, 300, 0, SYN, opts=struct.pack("!BBH", 2, 4, 1000) +
                         bytes([1, 3, 3, 7, 4, 2]) + T), 0x40) +
                rec(lseg(6000, 300, 0, SYN, opts=struct.pack("!BBH", 2, 4, 1000)), 0x40) +
                rec(lseg(6000, 301, 0xffffffff, ACK, opts=T), 0x40) +
                rec(lseg(6000, 301, 0xffffffff, ACK | PSH, b"hello", T), 0x40) +
                rec(lseg(6001, 700, 0, SYN), 0x40) + rec(lseg(6001, 701, 0, RST), 0x40) +
                rec(lseg(6002, 900, 0, SYN), 0x40) + rec(lseg(6002, 901, 5, SYN | ACK), 0x40) +
                rec(lseg(6003, 1100, 0, SYN), 0x40 | 0x20 | 0x1c) +
                rec(lseg(6003, 1101, 0xffffffff, ACK), 0x40),
    "timewait": rec(seg(7200, 3101, FIN | ACK, opts=ts(500, 1)), 0x41) +
                rec(seg(7201, 3101, ACK, opts=ts(501, 1)), 0x41) +
                rec(seg(7201, 3101, ACK | PSH, b"w" * 40, ts(502, 1)), 0x41 | 0x80, 3) +
                rec(seg(7201, 3101, RST), 0x41) +
                rec(seg(9000, 0, SYN, opts=ts(600, 0)), 0x41),
    "icmp": b"".join(rec(struct.pack("!BBHB", 0, cmd, mtu, which) +
                         struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, 0, 0, 64, 6, 0,
                                     bytes(4), bytes(4)) +
                         struct.pack("!HHI", 0, 0, seq), 0x43)
                     for cmd, mtu, which, seq in [(5, 1200, 0, 1001), (5, 0, 0, 1001),
                                                  (7, 0, 1, 9000), (11, 0, 2, 0),
                                                  (10, 0, 3, 3100), (0x86, 0, 0, 0),
                                                  (11, 0, 0, 77)]),
    # Socket options: (socket, direction, option index, length, value).
    "sockopt": b"".join(rec(struct.pack("!BBBBB", 1, sock, d, name, n) + v, 0x43)
                        for sock, d, name, n, v in [
                            (0, 1, 0, 4, struct.pack("=i", 5)), (0, 0, 0, 4, b""),
                            (0, 1, 1, 4, struct.pack("=i", 536)),
                            (0, 1, 2, 4, struct.pack("=i", 0)), (0, 0, 4, 236, b""),
                            (0, 1, 5, 4, struct.pack("=i", 0)),
                            (0, 1, 7, 4, struct.pack("=i", 257)),
                            (0, 1, 8, 12, bytes(8) + struct.pack("=H", 1) + bytes(2)),
                            (0, 1, 8, 20, bytes(8) + struct.pack("=H", 2) + bytes([8]) +
                             bytes(9)),
                            (0, 1, 10, 4, struct.pack("=i", 30000)),
                            (0, 1, 11, 4, struct.pack("=i", 0x7fffffff)),
                            (0, 1, 12, 4, struct.pack("=i", 3)),
                            (1, 1, 13, 4, struct.pack("=i", 1)),
                            (0, 1, 13, 4, struct.pack("=i", 0)),
                            (0, 1, 14, 92, struct.pack("=4s4sHH", bytes(4), bytes(4), 0, 16) +
                             b"k" * 80),
                            (3, 0, 9, 4, b""), (2, 0, 9, 4, b""), (0, 7, 0, 4, b""),
                            (0, 1, 15, 4, b"")]),
    # Packets the firewall refused: a SYN with data, an ACK, one with IP
    # options split over small mbufs, a bad checksum.
    "refused": b"".join(rec(struct.pack("!BB", 2, split) + summed(pkt), 0x43)
                        for split, pkt in [
                            (60, bytes([0x45, 0, 0, 50]) + bytes(4) + bytes([64, 6, 0, 0]) +
                             bytes([192, 0, 2, 1, 192, 0, 2, 2]) + seg(100, 0, SYN, b"0123456789")),
                            (60, bytes([0x45, 0, 0, 40]) + bytes(4) + bytes([64, 6, 0, 0]) +
                             bytes([192, 0, 2, 1, 192, 0, 2, 2]) + seg(100, 77, ACK)),
                            (7, bytes([0x46, 0, 0, 44]) + bytes(4) + bytes([64, 6, 0, 0]) +
                             bytes([192, 0, 2, 1, 192, 0, 2, 2]) + bytes([1, 1, 1, 0]) +
                             seg(100, 77, ACK)),
                            (60, bytes([0x45, 0, 0, 40]) + bytes(4) + bytes([64, 6, 0, 0]) +
                             bytes([192, 0, 2, 1, 224, 0, 0, 1]) + seg(1, 2, ACK))]),
}
for name, data in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=6000 -artifact_prefix="$corpus-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "tcp_input_fuzzer failed; its input is $corpus-*"
	exit 1
fi
grep -q "INITED" "$log" || { tail -n 20 "$log"; echo "no seeds loaded"; exit 1; }
tail -n 2 "$log"
