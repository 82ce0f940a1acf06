#!/usr/bin/env python3
"""Expected bytes of the small module-owned families' messages, laid out
here with Python's struct from their message tables: the PKCS reply notice
(type 45), security-association statistics replies (50), the association
message and its delete (41), the monitoring delete (43) and state lengths
(44), asynchronous opaque reports and reply lists (79), and the decoded
records of the commit-proposal delete (49), kernel sync (69), system
configuration (48) and sampling delete (40). The decoded records are
compared from byte 0 to 24 and from 32 on (their attachment list lies
between). Writes a C++ unit; little-endian (i386)."""

import argparse
import struct


def pad4(n):
    return (n + 3) & ~3


def fixed_hdr(version, mtype, op, total, seq, fixed, flags=0, b22=0, subtype=0):
    return struct.pack("<IBBBBIIIHBB", 0, version, mtype, op, flags, total, seq, 0, fixed, b22,
                       subtype)


def idl_hdr(version, mtype, op, total, seq, hdrlen):
    # rts_hdr: the fixed header's first 24 bytes, then the attachment list.
    return struct.pack("<IBBBBIIIHBx", 0, version, mtype, op, 0, total, seq, 0, hdrlen, 0) + bytes(8)


def put(b, off, fmt, *v):
    p = struct.pack(fmt, *v)
    b[off:off + len(p)] = p


def padded(data):
    return data + bytes(pad4(len(data)) - len(data))


def pkcs_reply():
    b = bytearray(fixed_hdr(99, 45, 1, 68, 0, 68) + bytes(44))
    put(b, 28, "<I", 0xab)
    return bytes(b)


def sadbs_reply(seq, indexes, list_len, counters):
    lst = padded(b"".join(struct.pack("<I", i) for i in indexes)[:list_len].ljust(list_len, b"\0"))
    ctr = b"".join(struct.pack("<Q", c) for c in counters)
    total = 32 + len(lst) + pad4(len(ctr))
    return fixed_hdr(99, 50, 4, total, seq, 32) + struct.pack("<HHHH", len(indexes), list_len,
                                                               len(ctr), 0) + lst + ctr


def sadb_msg():
    name = b"tunnel-a\0"
    key1 = struct.pack("<HH", 1, 128) + bytes(range(16))
    blob = struct.pack("<I", 3) + b"xyz"
    addr1 = bytes([16, 2, 0, 0, 192, 0, 2, 1]) + bytes(8)
    str1 = b"x\0"
    parts = [name, key1, blob, b"", addr1, b"", str1, b""]
    total = 92 + sum(pad4(len(p)) for p in parts)
    b = bytearray(fixed_hdr(99, 41, 1, total, 5, 92, flags=1) + bytes(68))
    put(b, 32, "<H", 0x0203)
    put(b, 36, "<III", 0x36363636, 0x40404040, 0x44444444)
    put(b, 48, "<BBB", 0x48, 0x49, 0x50)
    put(b, 52, "<HHH", 4, 0x54, 2)
    put(b, 60, ">I", 0x01020304)   # network order asked for
    put(b, 64, ">I", 0x64646401)
    put(b, 68, "<I", 0x68686868)
    put(b, 72, "<BB", 0x72, len(name))
    put(b, 74, "<HHH", len(key1), len(blob), 0)
    put(b, 80, "<BBBB", len(addr1), 0, len(str1), 0)
    return bytes(b) + b"".join(padded(p) for p in parts)


def sadb_delete(name, idx, direction, spi):
    n = len(name) + 1
    b = bytearray(fixed_hdr(99, 41, 3, 92 + pad4(n), 0, 92) + bytes(68))
    put(b, 32, "<H", idx)
    put(b, 56, "<H", direction)
    put(b, 60, "<I", spi)
    put(b, 73, "<B", n)
    return bytes(b) + padded(name + b"\0")


def mon_delete(name, unit, bits, bitmap, name2):
    n1 = len(name) + 1 if name else 0
    n2 = len(name2) + 1 if name2 else 0
    bm = (bits + 31) // 32 * 4
    total = 280 + pad4(n1) + bm + pad4(n2)
    b = bytearray(fixed_hdr(101, 43, 3, total, 0, 280, b22=0x27) + bytes(256))
    put(b, 32, "<IHHHHHH", unit, 0x312, 0x314, 0x318, 0x316, 0x320, 0x322)
    put(b, 49, "<BBB", 0x24, 0x25, 0x26)
    put(b, 52, "<II", 0xa0a0a0a0, 0xa1a1a1a1)
    put(b, 76, "<I", 0x328)
    put(b, 88, "<H", n1)
    put(b, 276, "<HH", bits, n2)
    out = bytes(b)
    if n1:
        out += padded(name + b"\0")
    out += bitmap[:bm]
    if n2:
        out += padded(name2 + b"\0")
    return out


def mon_state():
    b = bytearray(b"\xee" * 44)
    put(b, 8, "<I", 44)
    put(b, 39, "<BBBBB", 24, 40, 48, 48, 24)
    return bytes(b)


def opaque_report():
    return fixed_hdr(98, 79, 1, 40, 0, 32, subtype=10) + struct.pack("<II", 0, 5) + padded(b"hello")


def opaque_reply_list():
    # Added in the order (1, "abc"), (2, "defgh"), (1, "ij"): the newest first.
    replies = [(1, b"ij"), (2, b"defgh"), (1, b"abc")]
    data = b"".join(padded(d) for _, d in replies)
    aom_len = 12 + sum(len(d) for _, d in replies)
    total = 44 + len(data)
    b = bytearray(fixed_hdr(98, 79, 4, total, 77, 32, subtype=3) + struct.pack("<II", 0, aom_len)
                  + bytes(12))
    b[43] = 2
    return bytes(b) + data


def commit_delete():
    b = bytearray(idl_hdr(99, 49, 3, 2336, 0, 2336) + bytes(2336 - 32))
    put(b, 40, "<II", 0x11, 0x22)
    put(b, 2316, "<B", 0x08)
    put(b, 2324, "<I", 0x33)
    return bytes(b)


def ksync():
    b = bytearray(idl_hdr(100, 69, 2, 104, 0, 0) + bytes(104 - 32))
    put(b, 32, "<H", 0x8005)
    put(b, 36, "<IQ", 0x1234, 0x0102030405060708)
    return bytes(b)


def sysconf():
    return idl_hdr(99, 48, 1, 100, 7, 0) + bytes(100 - 32)


def sample_delete():
    return idl_hdr(99, 40, 3, 216, 0, 216) + bytes(216 - 32)


CASES = [
    ("pkcs_reply", pkcs_reply()),
    ("sadbs_one_padded", sadbs_reply(9, [7], 6, [0x1122334455667788])),
    ("sadbs_two", sadbs_reply(10, [7, 12], 8, [5, 0])),
    ("sadb_msg", sadb_msg()),
    ("sadb_delete", sadb_delete(b"tunnel-a", 3, 1, 0x01020304)),
    ("sadb_delete_four", sadb_delete(b"abcd", 4, 2, 9)),
    ("mon_delete", mon_delete(b"ge-0/0/1", 5, 20, bytes(range(1, 17)), b"")),
    ("mon_delete_names", mon_delete(b"xe-1/2/3", 6, 100, bytes(range(1, 17)), b"sec")),
    ("mon_state", mon_state()),
    ("opaque_report", opaque_report()),
    ("opaque_reply_list", opaque_reply_list()),
    ("commit_delete", commit_delete()),
    ("ksync", ksync()),
    ("sysconf", sysconf()),
    ("sample_delete", sample_delete()),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    out = ["// Generated by modfam_msg_ref.py.", '#include "modfam_msg_ref.h"', ""]
    for name, b in CASES:
        out.append("static const uint8_t %s_bytes[] = {%s};" % (name, ", ".join(str(x) for x in b)))
    out.append("const ModfamRefCase modfam_ref_cases[] = {")
    for name, b in CASES:
        out.append('    {"%s", %s_bytes, %d},' % (name, name, len(b)))
    out.append("};")
    out.append("const unsigned modfam_ref_ncases = %d;" % len(CASES))
    with open(ap.parse_args().out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
