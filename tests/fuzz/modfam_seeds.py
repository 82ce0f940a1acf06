#!/usr/bin/env python3
"""Seed inputs of the module-family fuzzer: a selector byte, then a valid
request of each handler (association with its elements, PKCS request,
statistics for units 7 and 12, monitoring and state, opaque type 10 on
device 0, services redundancy, sampling kinds)."""

import os
import struct
import sys


def hdr(version, mtype, op, total, fixed, subtype=0):
    return struct.pack("<IBBBBIIIHBB", 0, version, mtype, op, 0, total, 1, 0, fixed, 0, subtype)


def sadb():
    name = b"sa-one\0\0"
    key = struct.pack("<HH", 1, 64) + bytes(8)
    addr = bytes([8, 2, 0, 0, 10, 0, 0, 1])
    body = bytearray(68)
    struct.pack_into("<BHHH", body, 73 - 24, 7, len(key), 0, 0)
    struct.pack_into("<B", body, 80 - 24, len(addr))
    tail = name + key + addr
    return hdr(99, 41, 1, 92 + len(tail), 92) + bytes(body) + tail


def pkcs():
    body = bytearray(44)
    struct.pack_into("<H", body, 40 - 24, 5)
    return hdr(99, 42, 1, 76, 68) + bytes(body) + b"abcde\0\0\0"


def stats(indexes):
    lst = b"".join(struct.pack("<I", i) for i in indexes)
    return hdr(99, 50, 4, 32 + len(lst), 32) + struct.pack("<HHHH", len(indexes), len(lst), 0,
                                                            0) + lst


def monitor():
    return hdr(101, 43, 1, 280, 280) + bytes(256)


def mon_state():
    return hdr(99, 44, 1, 44, 44) + struct.pack("<II", 0, 1) + bytes(12)


def opaque(t, flags, payload):
    m = hdr(98, 79, 1, 32 + len(payload), 32, subtype=t) + struct.pack("<II", flags, len(payload))
    return m + payload


def sample(kind, op):
    return hdr(99, 40, op, 216, 216)[:24] + bytes(8 + 18) + struct.pack("<H", kind) + bytes(164)


SEEDS = [
    (0, sadb()), (1, pkcs()), (2, stats([7])), (2, stats([7, 12])), (3, monitor()),
    (4, mon_state()), (5, opaque(10, 0, b"\0\0zz")), (5, opaque(11, 0x11, b"\0\0")),
    (6, hdr(99, 80, 4, 24, 24)), (7, sample(2, 1)), (7, sample(3, 5)),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, (sel, m) in enumerate(SEEDS):
        with open(os.path.join(out, "seed%02d" % i), "wb") as f:
            f.write(bytes([sel]) + m)


if __name__ == "__main__":
    main()
