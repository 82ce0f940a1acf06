#!/usr/bin/env python3
"""Malformed routing-socket requests for the routing-engine test, made
from a well-formed route add (encoded by rtmsg_requests.py from the wire
rules) and from the legacy header, each broken in one way.

Writes one file of records: u16 name length, name, u32 length, bytes.
Usage: rtengine_requests.py OUT
"""
import struct
import sys

import rtmsg_requests as rq

IDR_MAGIC = 0x5022


def route_add():
    r = {"plen": 16, "addr": bytes([10, 88, 0, 0]), "nh_type": rq.DISCARD, "op": 1, "seq": 901}
    return rq.idr_route(r)


def with_body_len(m, delta):
    magic, blen, disc = struct.unpack_from("<III", m)
    return struct.pack("<III", magic, blen + delta, disc) + m[12:]


def legacy(version, mtype, op, msglen, length):
    m = struct.pack("<IBBBBIIIHBB", 0, version, mtype, op, 0, msglen, 902, 0, 24, 0, 0)
    return (m + b"\0" * 24)[:length]


def requests():
    good = route_add()
    magic, blen, disc = struct.unpack_from("<III", good)
    assert magic == IDR_MAGIC and disc == 2 and blen == len(good) - 12
    rows = [
        ("good_add", good),
        ("body_len_plus_one", with_body_len(good, 1)),
        ("body_len_minus_one", with_body_len(good, -1)),
        ("bad_magic", struct.pack("<I", 0x5023) + good[4:]),
        ("truncated_envelope", good[:8]),
        ("truncated_body", good[:40]),
        ("envelope_type_98", good[:8] + struct.pack("<I", 98) + good[12:]),
        ("legacy_type_98", legacy(98, 98, 1, 48, 48)),
        ("legacy_len_one_off", legacy(98, 26, 1, 49, 48)),
    ]
    return rows


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
