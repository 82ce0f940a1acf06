#!/usr/bin/env python3
"""Seeds of the class-of-service request fuzzer: a handler byte, then a
valid request of that kind (adds, gets and deletes)."""
import struct
import sys


def hdr(ver, typ, op, length, off, seq=1):
    return struct.pack("<IBBBBIIIHBB", 0, ver, typ, op, 0, length, seq, 0, off, 0, 0)


def seeds():
    out = {}
    for op in (1, 4, 3):
        ents = b"".join(struct.pack("<HBB", 100 + i, i, 0) for i in range(2))
        out["fabric%d" % op] = b"\1" + hdr(98, 32, op, 44, 36) + b"\0" * 8 + \
            struct.pack("<HH", 2, 8) + ents
        cls = struct.pack("<IHHHHHH", 0, 3, 1, 0, 1, 2, 8) + ents
        out["class%d" % op] = b"\2" + hdr(98, 34, op, 56, 48) + b"\0" * 8 + cls
        pol = bytearray(152 + 56)
        pol[:24] = hdr(99, 35, op, 152 + 56, 152)
        struct.pack_into("<iiiIII", pol, 32, 1, 0, -1, 0xffffffff, 0xffffffff, 2)
        struct.pack_into("<III", pol, 132, 1, 0, 56)
        out["fabricpolicy%d" % op] = b"\3" + bytes(pol)
        red = struct.pack("<HHHHHH", 9, 3, 6, 0, 0, 0) + bytes([1, 2, 3, 4, 5, 6, 0, 0])
        out["red%d" % op] = b"\4" + hdr(98, 36, op, 52, 44) + b"\0" * 8 + red
        rw = struct.pack("<IHHHHHHHH", 0, 4, 1, 0, 0, 1, 1, 10, 0) + b"\7" * 10 + b"\0" * 2
        out["rewrt%d" % op] = b"\5" + hdr(99, 37, op, 64, 52) + b"\0" * 8 + rw
        out["policer%d" % op] = b"\6" + hdr(98, 38, op, 44, 44) + b"\0" * 8 + \
            struct.pack("<III", 1, 1000, 10)
        glob = struct.pack("<IBBBBHH", 20, 1, 0, 0, 0, 2, 0) + b"\5" * 16
        out["global%d" % op] = b"\x08" + hdr(98, 55, op, 60, 40) + b"\0" * 8 + glob
        fm = struct.pack("<IIIII", 0, 5, 1, 1, 20) + b"\3" * 20
        out["fragmap%d" % op] = b"\x09" + hdr(98, 71, op, 72, 52) + b"\0" * 8 + fm
    out["info"] = b"\0" + hdr(98, 31, 3, 28, 28) + struct.pack("<I", 0)
    # Queue statistics as decoded messages: the host form of the common
    # header (32 bytes), then the fields (type 33: 48 bytes, type 95: 68).
    def dhdr(typ, op, seq):
        return struct.pack("<IBBBBIIIHBxII", 0, 99, typ, op, 0, 0, seq, 0, 0, 0, 0, 0)
    for op in (1, 4, 5):
        for sel in ((0, 0, 0), (1, 2, 3), (12, 0, 0), (0, 0, 4)):
            out["fq%d-%d%d%d" % ((op,) + sel)] = b"\xf0" + dhdr(33, op, 9) + \
                struct.pack("<BBBxHHII", *sel, 5, 6, 0, 0)
        out["voq%d" % op] = b"\xf1" + dhdr(95, op, 9) + struct.pack(
            "<BxxxIHH8sII6sxx", 1, 2, 3, 4, bytes(8), 0, 0, bytes(6))
    return out


if __name__ == "__main__":
    for name, data in seeds().items():
        with open("%s/%s" % (sys.argv[1], name), "wb") as f:
            f.write(data)
