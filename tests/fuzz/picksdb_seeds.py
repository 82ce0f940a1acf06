#!/usr/bin/env python3
"""Seed inputs of the card and session request fuzzer: a selector byte
(even: card, odd: session), the decoded message's fixed part as the host
lays it (i386), then attachments (code, count with bit 7 meaning a service
list, 28-byte elements)."""

import os
import struct
import sys


def hdr(version, mtype, op, length):
    return struct.pack("<IBBBBIIIHBBII", 0, version, mtype, op, 0, length, 1, 0, length, 0, 0,
                       0, 0)


def pic(op, idx, sel=0, present=0):
    body = struct.pack("<HHHHHHQIQBBBBI", idx, 5, 0, 0, 0, 1, 0, 0, 0, 0, 4, present, 0, sel)
    return b"\0" + hdr(99, 68, op, 72) + body


def ksdb(op, csid, ifl, services=()):
    m = b"\1" + hdr(98, 91, op, 52) + struct.pack("<QQI", 0, csid, ifl)
    if services:
        m += struct.pack("<IB", 226, 0x80 | len(services))
        for sid, named, setm in services:
            m += struct.pack("<QIIHHII", sid, 1, 2, 3, 0, named, setm)
    return m


def main():
    out = sys.argv[1]
    seeds = [
        pic(4, (2 << 2) | 3), pic(5, (2 << 2) | 3), pic(2, (3 << 2) | 0, 1, 1),
        pic(3, (3 << 2) | 1), pic(1, 0), pic(6, 0),
        ksdb(8, 10, 70, [(1, 3, 3), (2, 1, 1)]), ksdb(9, 10, 70, [(1, 0, 0)]),
        ksdb(5, 0, 0), ksdb(4, 10, 0), ksdb(3, 0, 70), ksdb(1, 0, 1),
    ]
    for i, s in enumerate(seeds):
        with open(os.path.join(out, f"seed{i:02d}"), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
