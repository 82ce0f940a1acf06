#!/usr/bin/env python3
"""Seeds of the flow collector request fuzzer: a handler byte, a cut byte,
then a valid request (parameter sets, the commit marker, fspec tables, the
interface maps and statistics on the collector device cp-1/0/0)."""
import struct
import sys


def hdr(ver, typ, op, length, off):
    return struct.pack("<IBBBBIIIHBB", 0, ver, typ, op, 0, length, 1, 0, off, 0, 0)


def seeds():
    out = {}
    for op in (1, 2, 4, 3):
        p = bytearray(1984)
        p[:24] = hdr(101, 58, op, 1984, 1984)
        struct.pack_into("<I", p, 32, 1)
        p[44:50] = b"coll-a"
        out["params%d" % op] = b"\0\x10" + bytes(p)
        mk = bytearray(p)
        struct.pack_into("<I", mk, 32, 2)
        struct.pack_into("<I", mk, 1980, 1)
        out["marker%d" % op] = b"\0\x7f" + bytes(mk)
        for n in (0, 1, 5):
            body = struct.pack("<II", 2, 524 * n) + bytes((i * 3) & 0xff for i in range(524 * n))
            msg = hdr(100, 60, op, 32 + len(body), 40) + b"\0" * 8 + body
            out["fspec%d_%d" % (op, n)] = b"\1" + bytes([n * 20]) + msg
        for n in (0, 2):
            body = struct.pack("<II", n, 128 * n) + (b"cp-1/0/0.%d" % n).ljust(60, b"\0")
            body += b"second".ljust(60, b"\0") + struct.pack("<I", 7) + bytes(128 * n)
            msg = hdr(100, 59, op, 32 + len(body), 164) + b"\0" * 8 + body
            out["icp%d_%d" % (op, n)] = b"\2" + bytes([n * 10]) + msg
        body = struct.pack("<I", 9) + b"cp-1/0/0".ljust(60, b"\0") + b"ge-0/0/0.5".ljust(60, b"\0")
        body += b"fs".ljust(256, b"\0")
        out["ifs%d" % op] = b"\3\1" + hdr(100, 61, op, 412, 412) + b"\0" * 8 + body
    for op in (4, 5):
        for ix, name in ((1, b""), (0, b"cp-1/0/0"), (0, b"")):
            cs = bytearray(624)
            cs[:24] = hdr(100, 66, op, 624, 624)
            struct.pack_into("<I", cs, 544, ix)
            cs[560:560 + len(name)] = name
            out["stats%d_%d_%d" % (op, ix, len(name))] = b"\4\x10" + bytes(cs)
            fs = bytearray(288)
            fs[:24] = hdr(100, 67, op, 288, 288)
            struct.pack_into("<I", fs, 100, ix)
            fs[224:224 + len(name)] = name
            out["fstats%d_%d_%d" % (op, ix, len(name))] = b"\5\2" + bytes(fs)
    return out


def main():
    for name, data in seeds().items():
        with open("%s/%s" % (sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
