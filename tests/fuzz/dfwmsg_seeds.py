#!/usr/bin/env python3
"""Seeds of the filter request fuzzer: counter and log requests of each
operation, and chunk sequences over images of the host tests' encoder
(whole, in halves, restarted, out of order, then read and deleted).

  dfwmsg_seeds.py DIR
"""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "host"))
import dfw_ref  # noqa: E402


def hdr(typ, op, length, fixed, seq=1):
    return struct.pack("<IBBBBIIIHBB", 0, 101, typ, op, 0, length, seq, 0, fixed, 0, 0)


def chunk_seq(recs, pool):
    out = bytes([len(recs)])
    for op, index, total, off, ln in recs:
        out += struct.pack("<BBHHH", op, index, total, off, ln)
    return b"\2" + out + pool


def seeds():
    out = {}
    for op in (4, 5, 6):
        c = bytearray(hdr(22, op, 52, 48)) + bytearray(24)
        c[23] = 1
        struct.pack_into("<H", c, 30, 1)
        c += b"a\0\0\0"
        out["counters%d" % op] = b"\0" + bytes(c)
        lg = bytearray(hdr(23, op, 52, 52)) + bytearray(28)
        lg[23] = 1
        out["log%d" % op] = b"\1" + bytes(lg)
    imgs = [(n, img) for n, img, ok, _ in dfw_ref.check_cases() if ok and 344 <= len(img) < 60000]
    for n, img in imgs[:6]:
        t, h = len(img), len(img) // 2
        out["whole_" + n] = chunk_seq([(1, 1, t, 0, t), (4, 0x81, 0, 0, 0), (3, 1, 0, 0, 0)], img)
        out["halves_" + n] = chunk_seq([(1, 2, t, 0, h), (1, 2, t, h, t - h), (5, 0, 0, 0, 0),
                                        (2, 2, t, 0, t), (3, 2, 0, 0, 0)], img)
        out["skew_" + n] = chunk_seq([(1, 3, t, 0, h), (1, 3, t, h + 4, 4), (1, 3, t, h, t - h)],
                                     img)
    return out


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)
