#!/usr/bin/env python3
"""Seeds of the RDP and UDP-over-TNP input fuzzer, built with struct from
the wire layout: runs of (mode byte, 2-byte length, payload). Mode bit 0
picks UDP, bit 1 the short TNP form, bits 2-5 the timers, bit 6 a send.
The fuzzer's initial sequences are 1000 for the connection from port 300
and 2000 for the first connection a SYN spawns on listener port 100.

  tnp_sock_seeds.py DIR
"""

import os
import struct
import sys

SYN, ACK, EACK, RST, NUL, KA = 0x80, 0x40, 0x20, 0x10, 0x08, 0x04


def rdp(flags, sport, dport, seq, ack, data=b"", mx=16, mss=1500, opts=3):
    syn = flags & SYN
    h = struct.pack("!BBHHHIIHH", flags | 2, 12 if syn else 10, sport, dport, len(data), seq,
                    ack, 0, mx if syn else 0)
    if syn:
        h += struct.pack("!HH", mss, opts)
    return h + data


def udp(sport, dport, data):
    return struct.pack("!HHHH", sport, dport, len(data), 0) + data


def run(*items):
    return b"".join(struct.pack("!BH", mode, len(p)) + p for mode, p in items)


SEEDS = {
    "dial": run((0, rdp(SYN | ACK, 400, 300, 7000, 1000)),
                (64, rdp(ACK, 400, 300, 7001, 1001, b"hello")),
                (4, rdp(ACK, 400, 300, 7002, 1001)),
                (0, rdp(RST, 400, 300, 7002, 0))),
    "listen": run((0, rdp(SYN, 200, 100, 5000, 0)),
                  (0, rdp(ACK, 200, 100, 5001, 2000)),
                  (0, rdp(ACK, 200, 100, 5001, 2000, b"one")),
                  (0, rdp(ACK, 200, 100, 5003, 2000, b"three")),
                  (0, rdp(NUL, 200, 100, 5002, 2000)),
                  (0, rdp(ACK | KA, 200, 100, 5003, 2000))),
    "refused": run((0, rdp(RST | ACK, 400, 300, 0, 1000)), (4, b""), (4, b"")),
    "short": run((2, rdp(SYN, 200, 100, 1, 0)[:20]), (2, rdp(ACK, 9, 9, 1, 1)[:12])),
    "keepalive": run((0, rdp(SYN | ACK, 400, 300, 7000, 1000)), (16, b""), (48, b""), (8, b"")),
    "udp": run((1, udp(3000, 2000, b"datagram")), (3, udp(3000, 2000, b"short form")),
               (1, udp(3001, 2000, b"x")), (1, b"\0\1")),
}


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
