#!/usr/bin/env python3
"""Seeds of the flow aggregator and services-card request fuzzer: a
handler byte (0 histogram, 1 instance, 2 filter, 3 fast filter,
4 configuration, 5 statistics, 6 services card), a cut byte, then a valid
request."""
import base64
import struct
import sys


def hdr(ver, typ, op, length, off):
    return struct.pack("<IBBBBIIIHBB", 0, ver, typ, op, 0, length, 1, 0, off, 0, 0)


def name(s):
    raw = s + b"\0"
    return raw + b"\0" * ((4 - len(raw) % 4) % 4)


def msg(ver, typ, op, fixed, body, tail):
    total = fixed + len(tail)
    b = bytearray(fixed)
    b[:24] = hdr(ver, typ, op, total, fixed)
    b[32:32 + len(body)] = body
    return bytes(b) + tail


def seeds():
    out = {}
    for op in (1, 2, 4, 5, 3, 8, 9):
        n = name(b"hist0")
        out["hist%d" % op] = b"\0\1" + msg(101, 73, op, 44,
                                            struct.pack("<IIBB", 0, 7, 6, 16), n + bytes(16))
        names = name(b"inst-a") + name(b"fspec") + name(b"flt")
        body = struct.pack("<IIHHBB", 0 if op in (1, 8) else 1, 0, 1, 2, 3, 4) + b"\0\0"
        body += bytes(range(12)) + bytes(768) + struct.pack("<I", 2) + b"\5\6\0\0"
        body += struct.pack("<III", 7, 6, 4)
        out["inst%d" % op] = b"\1\x20" + msg(101, 74, op, 848, body, names)
        out["flt%d" % op] = b"\2\1" + msg(101, 75, op, 44, struct.pack(
            "<III", 0 if op in (1, 8) else 1, 4, 4), name(b"flt") + b"data")
        out["flft%d" % op] = b"\3\1" + msg(101, 76, op, 36, struct.pack("<I", 3),
                                           bytes(range(48)))
        out["cfg%d" % op] = b"\4\2" + msg(101, 77, op, 48, struct.pack("<IIII", 5, 1, 2, 6),
                                          name(b"pic-5"))
        out["asp%d" % op] = b"\6\1" + hdr(102, 53, op, 44, 44) + struct.pack(
            "<IIIHHHH", 100, 0, 0, 1, 0, 1, 2)
    for op in (4, 5):
        out["stats%d" % op] = b"\5\1" + hdr(99, 78, op, 52, 44) + struct.pack(
            "<IIIII", 1, 1, 7, 0, 0) + name(b"inst-a")
    # Found by long runs: an older services-card message cut inside its
    # blob address.
    out["crash-asp-short"] = base64.b64decode("BgEAAAAAAAABAAAAAAADAAAsAAAAAB8AZAIBAAAAAAEB")
    return out


def main():
    d = sys.argv[1]
    for k, v in seeds().items():
        with open(f"{d}/{k}", "wb") as f:
            f.write(v)


if __name__ == "__main__":
    main()
