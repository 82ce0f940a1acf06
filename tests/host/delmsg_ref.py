#!/usr/bin/env python3
"""Expected IDR envelopes of the route, route-table, next-hop and
multicast-group delete messages (and the plain 80-byte record of a
composite next hop's delete), laid out here with Python's struct from the message field
tables (the route message's 228-byte record, the route-table message's
184-byte record, the next-hop message's 448-byte record, with the
next-hop information and class-of-service records they nest) and the
image rules (fields in order at natural alignment, 64-bit
values at 4, byte strings and sequences as a 32-bit length or count
followed by their data, unions as a 12-byte header and the member, the
whole padded to 4). It writes a C++ unit holding each case's inputs and
expected bytes; the host test builds the same deletes with the kernel's
builders and encodes them with the generated codec. Host byte order
(little-endian i386)."""

import argparse
import struct


class Image:
    def __init__(self):
        self.b = bytearray()

    def align(self, a):
        while len(self.b) % a:
            self.b.append(0)

    def u8(self, v):
        self.b += struct.pack("<B", v)

    def u16(self, v):
        self.align(2)
        self.b += struct.pack("<H", v)

    def u32(self, v):
        self.align(4)
        self.b += struct.pack("<I", v)

    def u64(self, v):
        self.align(4)
        self.b += struct.pack("<Q", v)

    def string(self, data):
        self.u32(len(data))
        self.b += data

    def empty_seq(self):
        self.u32(0)

    def zeros(self, n, align=4):
        self.align(align)
        self.b += b"\0" * n

    def union(self, disc, body=b""):
        self.align(4)
        self.b += struct.pack("<III", 0, len(body), disc) + body

    def done(self):
        self.align(4)
        return bytes(self.b)


def header(img, version, typ, msglen, hdrlen, attachments=()):
    # reserved, version, type, op 3, flags 0, length, sequence 0, sender 0,
    # header length, spare, then the attachments: a count and each one's
    # union image (code, value).
    img.u32(0)
    img.u8(version)
    img.u8(typ)
    img.u8(3)
    img.u8(0)
    img.u32(msglen)
    img.u32(0)
    img.u32(0)
    img.u16(hdrlen)
    img.u8(0)
    img.u32(len(attachments))
    for code, value in attachments:
        img.union(code, value)


def envelope(typ, body):
    return struct.pack("<III", 0x5022, len(body), typ) + body


# (name, table id, family, route type, next-hop type, logical router,
#  next-hop index, route word A, route flags, prefix length, prefix bytes,
#  cookie, word after the cookie)
ROUTE_CASES = [
    ("v4_24", 7, 2, 1, 2, 0, 1001, 0x1234, 0x00000801, 24, b"\xc0\xa8\x01", 0x7000, 0),
    ("default", 0, 2, 1, 0, 3, 17, 0, 0x1, 0, b"", 0, 0),
    ("len33", 300, 28, 5, 8, 255, 0x10203, 0xdeadbeef, 0x80000000, 33,
     b"\x20\x01\x0d\xb8\x80", 0x11223344, 0x55667788),
]


def route_delete(table, af, rtype, nhtype, lrid, nhidx, word_a, flags, plen, prefix,
                 cookie, word):
    words = (plen + 31) // 32
    img = Image()
    header(img, 104, 2, 228 + 4 * words, 228)
    img.u64(0)               # 32 reserved
    img.u16(table)           # 40
    img.u8(af)
    img.u8(rtype)
    img.u8(nhtype)
    img.u8(0)                # 45 next-hop flags
    img.u8(lrid)
    img.u8(0)                # 47 route-data kind: no data kept
    img.u8(0)
    img.u8(0)                # 49 attachments flag
    img.u16(0)               # 50 acknowledgement index
    img.u8(0)
    img.u32(word_a)          # 56 qualifier
    img.u32(nhidx)           # 60
    img.u32(0)               # 64 interface-list next hop
    img.u32(0)               # 68 token
    img.u32(word_a)          # 72 outgoing interface index
    img.u32(flags)           # 76
    img.u32(0)               # 80 route word
    img.u16(0)               # 84 next-hop value
    img.align(4)             # 88: the prefix record
    img.u16(plen)
    img.string(prefix + b"\0" * (4 * words - len(prefix)))
    # 100 next-hop info: arm 0, the generic byte holder, with no bytes.
    img.union(0, struct.pack("<I", 0))
    img.u32(0)               # 120 its length
    img.u16(0)               # 124, 126 route values
    img.u16(0)
    img.empty_seq()          # 128 gateway
    img.string(b"")          # 136 clone source
    img.string(b"")          # 144 route data
    # 152 class-of-service info, none: version, two 16-bit values and no
    # rewrites.
    img.align(4)
    img.u8(0)
    img.u16(0)
    img.u16(0)
    img.empty_seq()
    img.empty_seq()          # 168 interface list
    img.string(b"")          # 176 label, request form
    img.empty_seq()          # 184 label, reply form
    img.u32(0)               # 192 route word C
    img.u16(0)               # 196 target table value
    img.u32(0)               # 200 second token
    img.u32(0)               # 204 next-hop word
    img.u16(0)               # 208 route-data tag
    img.u64(cookie | word << 32)   # 212 add stamp
    img.string(b"")          # 220 next-hop opaque data
    return envelope(2, img.done())


# (name, table id, family, byte after the family, 16-bit attribute,
#  32-bit attribute, logical router, table name, logical-router name)
TABLE_CASES = [
    ("lr0", 5, 2, 0, 0x0102, 0xa0b0c0d0, 0, b"inet.5", b""),
    ("lr9", 4000, 28, 3, 0, 7, 9, b"red.inet6.0", b"red"),
    ("name127", 1, 2, 0, 0, 0, 0, b"t" * 127, b""),
]


def name_block(name):
    return name[:127] + b"\0"


def table_delete(tid, af, byte9, attr16, attr32, lrid, name, lrname):
    msglen = 184 + 4 * ((len(name) + 4) // 4)
    if lrid != 0:
        msglen += 4 * ((len(lrname) + 4) // 4)
    img = Image()
    header(img, 98, 1, msglen, 184)
    img.u64(0)               # 32 reserved
    img.u16(tid)             # 40
    img.u8(af)
    img.u8(byte9)
    img.u16(attr16)          # 44
    img.u16(0)               # 46 message flags
    img.u32(attr32)          # 48
    img.u16(0)               # 52
    img.u32(0)               # 56
    img.u32(0)               # 60 permanent next hop
    img.u8(0)                # 64
    img.u8(0)                # 65 default-route next-hop type
    img.u8(lrid)             # 66
    for _ in range(4):       # 68..80
        img.u32(0)
    img.empty_seq()          # 84 table key words
    img.u32(0)               # 92 local interface
    img.u16(0)               # 96
    img.u32(0)               # 100 link value
    img.u8(0)                # 104
    img.zeros(40)            # 108 statistics
    img.string(name_block(name))                       # 148
    img.string(name_block(lrname) if lrid != 0 else b"")   # 156
    img.u8(0)                # 164 request byte
    img.empty_seq()          # 168 table entries
    img.u8(0)                # 176 entries mark
    img.u32(0)               # 180 second next hop
    return envelope(1, img.done())


# (name, type, byte 1, family, byte 3, index, generation, words at 16 and
#  20, subtype, flags, word 32, word 44, indirect target kind, ifl index)
NH_CASES = [
    ("unicast", 2, 0, 2, 0x11, 1001, 7, 0x10, 0x20, 0, 0x4, 0x2000000, 0x44, 0, 700),
    ("indirect", 5, 9, 28, 0, 0x123456, 0, 0, 0xffffffff, 3, 0x40, 0, 0xabcdef01, 24, 0),
]


def nh_delete(typ, byte1, af, byte3, index, gen, w16, w20, subtype, flags, w32, w44,
              target, ifl):
    img = Image()
    # The generation travels as attachment 0x200000c.
    header(img, 109, 10, 448, 448, [(0x200000C, struct.pack("<I", gen))])
    img.u64(0)               # spare
    img.u32(index)
    img.u32(ifl)
    img.u32(0)               # word 5
    for v in (af, typ, flags, 0, 0, 0, target, 0, 0, byte3, subtype, 1):
        img.u8(v)            # family .. attachments flag
    img.empty_seq()          # gateways (no address kept)
    img.empty_seq()          # interface addresses
    img.string(b"")          # family data
    img.union(0, struct.pack("<I", 0))   # next-hop information: arm 0, no bytes
    img.u32(0)               # its length
    img.u16(0)               # table id, two zero bytes after
    img.u16(0)
    img.empty_seq()          # label operations, request form
    img.empty_seq()          # label operation
    img.string(b"")          # sample data
    img.u32(0)               # word 26
    img.u32(w32)             # extra flag word
    img.u32(0)               # target index
    img.u32(w16)             # index 29
    for _ in range(64):      # members
        img.u32(0)
    img.u32(0)               # member count
    img.u32(w20)             # index 32
    img.u32(0)               # index 33
    img.u32(w44)             # word 34
    img.u8(0)                # byte 35, one zero byte after
    img.u16(0)               # acknowledgement index
    img.u32(0)               # word 37
    img.u32(0)               # spare
    img.string(b"")          # byte record
    return envelope(10, img.done())


# (name, family, table id, next-hop index, prefix length, prefix bytes as
#  the snapshot keeps them)
MGR_CASES = [
    ("group32", 2, 7, 1234, 32, b"\xe0\x00\x00\x01"),
    ("default", 2, 0, 17, 0, b""),
    ("len33", 28, 300, 0x10203, 33, b"\xff\x02\x00\x00\xff"),
]


def mgr_block(plen, prefix):
    # Whole words; the bits past the prefix length are cleared.
    words = (plen + 31) // 32
    b = bytearray(prefix[:(plen + 7) // 8])
    if plen % 8:
        b[-1] &= (0xff << (8 - plen % 8)) & 0xff
    return bytes(b) + b"\0" * (4 * words - len(b))


def mgr_delete(af, table, nhidx, plen, prefix):
    block = mgr_block(plen, prefix)
    img = Image()
    header(img, 99, 13, 52 + len(block), 52)
    img.u8(0)                # 32 unused
    img.u8(af)               # 33
    img.u16(table)           # 34
    img.u32(nhidx)           # 36
    img.u16(plen)            # 40
    img.string(block)        # 44
    return envelope(13, img.done())


# (name, flags byte, word 32, index, family, word 40, subtype, byte 3)
COMP_CASES = [
    ("mcast", 0xe4, 0x2000001, 0x01020304, 28, 0xdeadbeef, 9, 0x5a),
    ("plain", 0x04, 0, 77, 2, 0, 0, 0),
]


def comp_delete(flags, w32, index, af, w40, subtype, byte3):
    # The composite form stays a plain record: the 32-byte header, then the
    # values at their offsets, all else zero.
    b = bytearray(80)
    struct.pack_into("<IBBBBIIIHB", b, 0, 0, 99, 83, 3, 0, 80, 0, 0, 80, 0)
    struct.pack_into("<B", b, 40, flags)
    struct.pack_into("<I", b, 44, w32)
    struct.pack_into("<I", b, 52, index)
    struct.pack_into("<B", b, 56, af)
    struct.pack_into("<I", b, 68, w40)
    struct.pack_into("<B", b, 72, subtype)
    struct.pack_into("<B", b, 76, byte3)
    return bytes(b)


def c_bytes(b):
    return ", ".join("0x%02x" % x for x in b)


def c_str(b):
    return '"' + "".join(chr(x) if 32 <= x < 127 and chr(x) not in '"\\' else "\\x%02x" % x
                         for x in b) + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    out = ap.parse_args().out
    lines = ['// Written by delmsg_ref.py; do not edit.', '#include "delmsg_ref.h"', ""]
    for c in ROUTE_CASES:
        lines.append("static const uint8_t route_%s[] = {%s};" % (c[0], c_bytes(route_delete(*c[1:]))))
    for c in TABLE_CASES:
        lines.append("static const uint8_t table_%s[] = {%s};" % (c[0], c_bytes(table_delete(*c[1:]))))
    for c in NH_CASES:
        lines.append("static const uint8_t nh_%s[] = {%s};" % (c[0], c_bytes(nh_delete(*c[1:]))))
    lines.append("const DelRouteCase del_route_cases[] = {")
    for (n, tid, af, rt, nht, lr, nh, wa, fl, plen, pfx, ck, wd) in ROUTE_CASES:
        lines.append('    {"%s", %d, %d, %d, %d, %d, %du, 0x%xu, 0x%xu, %d, {%s}, 0x%xu, 0x%xu, '
                     "route_%s, sizeof(route_%s)}," % (n, tid, af, rt, nht, lr, nh, wa, fl, plen,
                                                       c_bytes(pfx) or "0", ck, wd, n, n))
    lines.append("};")
    lines.append("const size_t del_route_ncases = %d;" % len(ROUTE_CASES))
    lines.append("const DelTableCase del_table_cases[] = {")
    for (n, tid, af, b9, a16, a32, lr, name, lrname) in TABLE_CASES:
        lines.append('    {"%s", %d, %d, %d, 0x%xu, 0x%xu, %d, %s, %s, table_%s, sizeof(table_%s)},'
                     % (n, tid, af, b9, a16, a32, lr, c_str(name), c_str(lrname), n, n))
    lines.append("};")
    lines.append("const size_t del_table_ncases = %d;" % len(TABLE_CASES))
    lines.append("const DelNhCase del_nh_cases[] = {")
    for c in NH_CASES:
        lines.append('    {"%s", %s, nh_%s, sizeof(nh_%s)},'
                     % (c[0], ", ".join("0x%xu" % v for v in c[1:]), c[0], c[0]))
    lines.append("};")
    lines.append("const size_t del_nh_ncases = %d;" % len(NH_CASES))
    for c in MGR_CASES:
        lines.append("static const uint8_t mgr_%s[] = {%s};" % (c[0], c_bytes(mgr_delete(*c[1:]))))
    lines.append("const DelMgrCase del_mgr_cases[] = {")
    for (n, af, tid, nh, plen, pfx) in MGR_CASES:
        lines.append('    {"%s", %d, %d, 0x%xu, %d, {%s}, mgr_%s, sizeof(mgr_%s)},'
                     % (n, af, tid, nh, plen, c_bytes(pfx) or "0", n, n))
    lines.append("};")
    lines.append("const size_t del_mgr_ncases = %d;" % len(MGR_CASES))
    for c in COMP_CASES:
        lines.append("static const uint8_t comp_%s[] = {%s};" % (c[0], c_bytes(comp_delete(*c[1:]))))
    lines.append("const DelCompCase del_comp_cases[] = {")
    for c in COMP_CASES:
        lines.append('    {"%s", %s, comp_%s, sizeof(comp_%s)},'
                     % (c[0], ", ".join("0x%xu" % v for v in c[1:]), c[0], c[0]))
    lines.append("};")
    lines.append("const size_t del_comp_ncases = %d;" % len(COMP_CASES))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
