#!/usr/bin/env python3
"""Seed inputs of the L2TP request fuzzer: 80-byte type-56 messages of
each subtype and operation (IPv4 family), with small blob lengths; the
fuzzer points the blob address at a buffer of that length."""

import base64
import os
import struct
import sys


def msg(sub, op, pic, grp=0, cfg=0, af=2):
    hdr = struct.pack("<IBBBBIIIHBB", 0, 105, 56, op, 0, 80, 1, 0, 80, 0, sub)
    body = b"\0" * 8 + struct.pack("<BBHBBHHHII", af, 0, pic, 0, 0, grp, 0, 0, cfg, 0)
    body += b"\0" * 16 + struct.pack("<IHHBBH", 0, 0, 0, 0, 0, 0)
    m = hdr + body
    assert len(m) == 80
    return m


def lac(op, cut=112):
    """A LAC session on unit 7 with both addresses after the header."""
    m = bytearray(msg(5, op, 0, cfg=4))
    struct.pack_into("<HH", m, 40, 0x1234, 0x5678)
    struct.pack_into("<IHH", m, 68, 7, 1, 2)
    m += bytes([16, 2, 6, 0xa5, 192, 0, 2, 1]) + bytes(8)
    m += bytes([16, 2, 6, 0xa6, 198, 51, 100, 7]) + bytes(8)
    struct.pack_into("<I", m, 8, cut)
    return bytes(m[:cut])


def tun(op, sub=1, tun_id=0x1234, sess=0, ifl=0, name=b"sp-1/0/0\0"):
    """A tunnel (or session, LNS) of group 2 under entry 1 with both
    addresses and, on a tunnel add, the services device's name."""
    m = bytearray(msg(sub, op, 1, 2, cfg=4))
    struct.pack_into("<HH", m, 40, tun_id, sess)
    struct.pack_into("<IHHBxH", m, 68, ifl, 3, 4, 1, 9)
    if sub == 1 and op == 1:
        m[36] = 1
    m += bytes([16, 2, 6, 0xa5, 192, 0, 2, 1]) + bytes(8)
    m += bytes([16, 2, 6, 0xa6, 198, 51, 100, 7]) + bytes(8)
    if sub == 1 and op == 1:
        m += name
    struct.pack_into("<I", m, 8, len(m))
    return bytes(m)


def main():
    out = sys.argv[1]
    seeds = [msg(4, 1, 1, cfg=8), msg(3, 1, 1, 2, cfg=3), msg(4, 4, 1, cfg=16),
             msg(3, 5, 1, 0, cfg=16), msg(3, 3, 1, 2), msg(4, 2, 1, cfg=4), msg(4, 3, 1),
             msg(4, 1, 2, af=10), msg(1, 1, 1, 2), lac(1), lac(3), lac(1, cut=96),
             tun(1), tun(4), tun(5), tun(2), tun(3), tun(1, tun_id=7), tun(1, 2, sess=5, ifl=7),
             tun(4, 2, sess=5), tun(3, 2, sess=5, ifl=7), tun(1, 6, sess=5, ifl=7),
             tun(3, 6, sess=5, ifl=7)]
    # Found by long runs: an older delete cut inside its blob address.
    seeds.append(base64.b64decode("hgAAaTgAA3AAAAAAAQAAAAEAAN0hAAAB//9/YQAgQAACPQHGM2QAAAACAAATAAAAAwA6"))
    for i, s in enumerate(seeds):
        with open(os.path.join(out, f"seed{i:02d}"), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
