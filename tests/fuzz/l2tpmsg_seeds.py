#!/usr/bin/env python3
"""Seed inputs of the L2TP request fuzzer: 80-byte type-56 messages of
each subtype and operation (IPv4 family), with small blob lengths; the
fuzzer points the blob address at a buffer of that length."""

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


def main():
    out = sys.argv[1]
    seeds = [msg(4, 1, 1, cfg=8), msg(3, 1, 1, 2, cfg=3), msg(4, 4, 1, cfg=16),
             msg(3, 5, 1, 0, cfg=16), msg(3, 3, 1, 2), msg(4, 2, 1, cfg=4), msg(4, 3, 1),
             msg(4, 1, 2, af=10), msg(1, 1, 1, 2)]
    for i, s in enumerate(seeds):
        with open(os.path.join(out, f"seed{i:02d}"), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
