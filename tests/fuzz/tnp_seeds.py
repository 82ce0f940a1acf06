#!/usr/bin/env python3
"""Seeds of the TNP input fuzzer, built with struct from the wire layout:
a mode byte, then frames, each a 2-byte length and an Ethernet frame of
type 0x8850 (or, in hello mode, a bare TNP packet). Echo requests, the
three fragments of one packet, hellos of both record forms.

  tnp_seeds.py DIR
"""

import os
import struct
import sys

OWN = bytes.fromhex("525400123456")
PEER = bytes.fromhex("525400123457")
BCAST = b"\xff" * 6


def tnp(ver, proto, dst, src, payload, frag=0, seq=1):
    if ver & 3 >= 2:
        hdr = struct.pack("!BBHHHII", ver << 4 | proto, frag, len(payload), seq, 0, dst, src)
    else:
        hdr = struct.pack("!BBHHBB", ver << 4 | proto, frag, len(payload), seq, dst, src)
    return hdr + payload


def hello(ver, recs, hold=3000):
    body = struct.pack("!HH", 1000, hold)
    for mtu, hc, addr in recs:
        if ver & 3 >= 2:
            body += struct.pack("!HBBI", mtu, 0, hc, addr)
        else:
            body += struct.pack("!HBB", mtu, addr, hc)
    return body


def ether(body, dst=OWN, src=PEER):
    return dst + src + b"\x88\x50" + body


def run(mode, *frames):
    out = bytes([mode])
    for f in frames:
        out += struct.pack("!H", len(f)) + f
    return out


ECHO = struct.pack("!HHI", 0, 1, 0x61626364)
SEEDS = {
    "echo": run(0, ether(tnp(3, 2, 4, 5, ECHO))),
    "echo_v1_bcast": run(0, ether(tnp(1, 2, 255, 5, ECHO), BCAST)),
    "fragments": run(0, ether(tnp(3, 2, 4, 5, ECHO, 0x80, 9)),
                     ether(tnp(3, 2, 4, 5, b"xyz", 0x81, 9)),
                     ether(tnp(3, 2, 4, 5, b"w", 0x02, 9))),
    "fragments_out_of_order": run(0, ether(tnp(3, 2, 4, 5, ECHO, 0x80, 9)),
                                  ether(tnp(3, 2, 4, 5, b"w", 0x02, 9))),
    "hello_v3": run(0, ether(tnp(3, 1, 0xFFFFFFFF, 6, hello(3, [(1500, 1, 6), (1500, 1, 1)])),
                             BCAST)),
    "hello_v1": run(0, ether(tnp(1, 1, 255, 6, hello(1, [(1500, 1, 6), (1500, 1, 255)])), BCAST)),
    "hello_direct": run(3, tnp(3, 1, 0xFFFFFFFF, 7, hello(3, [(1500, 0, 7), (1500, 1, 5)]))),
}


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
