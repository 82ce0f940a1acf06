#!/usr/bin/env python3
"""Seeds of the blob request fuzzer: a path byte, then either the fields
of a type-72 request as the fuzzer reads them or a type-86 message."""
import struct
import sys


def blob(op, major_sel, flags, key, data_units=1, deps=(), npeers=0, present=0):
    head = bytes([op, major_sel, 1]) + struct.pack("<I", flags)
    head += bytes([3, len(key), data_units, len(deps), npeers, 0, 0, 5, 6, 1, present])
    body = key + bytes(range(23 * data_units))
    for flags_, typ, msel, minor, data in deps:
        body += bytes([flags_, typ, msel, minor, 0, 0, 0, 0, len(data)]) + data
    body += bytes(3 * npeers)
    return b"\0" + head + body


def stats(op, key, payload):
    total = 64 + len(key) + len(payload)
    m = bytearray(64)
    struct.pack_into("<IBBBBIIIH", m, 0, 0, 105, 86, op, 0, total, 1, 0, 64)
    struct.pack_into("<HHHH", m, 24, 2, 1, len(key), 64)
    struct.pack_into("<HH", m, 42, len(payload), 64 + len(key))
    struct.pack_into("<I", m, 48, 2)
    return b"\1" + bytes(m) + key + payload


def seeds():
    return {
        "add": blob(1, 2, 0x2, b"ab"),
        "add_id": blob(8, 3, 0x3, b"k"),
        "add_dep": blob(1, 2, 0x6, b"cd", deps=[(0x22, 39, 2, 1, b"ab")]),
        "add_proxy": blob(1, 2, 0x6, b"ef", deps=[(0x20, 6, 2, 0, b"\1\0\0\0")]),
        "get": blob(4, 2, 0x2, b"ab"),
        "walk": blob(5, 2, 0x180, b""),
        "change": blob(9, 2, 0x206, b"cd", deps=[]),
        "delete": blob(3, 2, 0x802, b"ab"),
        "peers": blob(1, 2, 0x2, b"pp", npeers=3, present=5),
        "replica": b"\2" + blob(1, 2, 0x3, b"r")[1:],
        "stats_store": stats(1, b"ab", b"COUNTERS"),
        "stats_read": stats(4, b"ab", b""),
    }


def main():
    for name, data in seeds().items():
        with open("%s/%s" % (sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
