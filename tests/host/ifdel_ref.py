#!/usr/bin/env python3
"""Expected IDR envelopes of interface device, unit, family and address
delete messages (type 5, version 106, 148 bytes; type 6, version 107, 184 bytes; type 7, version 102, 252 bytes;
type 8, version 101), laid out with Python's struct from the address message's
field table: the header, the 64-bit opaque word, the unit, device index,
logical-interface index, two 16-bit halves, generation, family, the
device name with its NUL, then the destination, local, broadcast and
local-entry prefixes (length in bits and (length + 31) / 32 words of
address, zero-filled), two empty byte strings and a closing byte. The
delete carries only what the record kept: identity and three prefixes.
A device's delete names its index and name; its one media record is
zero but for the slot, 255 (none); no addresses. A unit's delete names its unit, device (twice), index and device name,
with the 8-byte data block (channel, stack offset, type, encapsulation)
zero and no link address or engine addresses. A family's delete names its unit, device (twice: the device index and
the physical device index), family and device name; its counters, flags
and filters are zero, the filter record (mask and 26 slots, then an
empty byte string) present but unused. The image rules are those of delmsg_ref.py. Host byte order (i386)."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from delmsg_ref import Image, c_bytes, c_str, envelope, header  # noqa: E402

# (name, device name, unit, device index, logical index, family,
#  (dest plen, bytes), (local plen, bytes), (bcast plen, bytes))
CASES = [
    ("v4_24", b"qvt0", 0, 9, 70, 2, (0, b""), (24, b"\xc0\x00\x02"), (24, b"\xc0\x00\x02")),
    ("v4_p2p", b"qvt12", 3, 300, 0x10203, 2, (32, b"\x0a\x00\x00\x01"), (32, b"\x0a\x00\x00\x02"),
     (0, b"")),
    ("v6_64", b"qvtlong0", 7, 2, 5, 28, (0, b""),
     (64, b"\x20\x01\x0d\xb8\x00\x00\x00\x01"), (0, b"")),
    ("v6_65", b"q", 0xffff, 1, 1, 28, (65, b"\x20\x01\x0d\xb8\x00\x00\x00\x01\x80"), (0, b""),
     (128, bytes(range(16)))),
    ("none", b"qvt3", 1, 4, 8, 2, (0, b""), (0, b""), (0, b"")),
]


def prefix(img, plen, addr):
    words = (plen + 31) // 32
    img.align(4)
    img.u16(plen)
    img.string(addr + b"\0" * (4 * words - len(addr)))


def ifa_delete(name, unit, dev, ifl, af, dst, local, bcast):
    img = Image()
    header(img, 101, 8, 144, 144)
    img.u64(0)              # opaque
    img.u32(unit)
    img.u16(dev)
    img.u32(ifl)            # logical-interface index record
    img.u16(0)              # low half
    img.u32(0)              # generation
    img.u8(af)
    img.u16(0)              # high half
    img.u8(0)
    img.string(name + b"\0")
    for plen, addr in (dst, local, bcast, (0, b"")):
        prefix(img, plen, addr)
    img.string(b"")         # request data
    img.string(b"")         # spare data
    img.u8(0)
    return envelope(8, img.done())


# The media record's fields in order (element 38 the nested 7-byte class
# record, 4-aligned).
MEDIA = ["u64", "u32"] + ["u8"] * 7 + ["u16", "u8", "u64", "u8", "u8", "u8", "u16", "u16",
                                       "u16", "u16", "u32", "u32", "u8", "u16", "u16", "u16",
                                       "u8", "u32", "u8", "u16"] + ["u8"] * 6 + \
    ["u16", "u16", "cos"] + ["u8"] * 6 + ["u64", "u8", "u16", "u8", "u64", "u8"]
MEDIA_SLOT = 12             # element 13


def media(img, slot):
    img.align(4)
    for i, t in enumerate(MEDIA):
        if t == "cos":
            img.align(4)
            img.u16(0)
            img.u16(0)
            img.u16(0)
            img.u8(0)
        else:
            getattr(img, t)(slot if i == MEDIA_SLOT else 0)
    img.align(4)


# (name, device name, device index)
IFD_CASES = [
    ("qvt0", b"qvt0", 9),
    ("wide", b"qvtlong12", 0xfffe),
    ("name59", b"d" * 59, 1),
]


def ifd_delete(name, dev):
    img = Image()
    header(img, 106, 5, 148, 148)
    img.u64(0)              # opaque
    img.u16(dev)
    img.u16(0)              # device flags
    img.u32(0)              # flags
    img.u16(0)
    for _ in range(4):      # change and flap times
        img.u32(0)
    img.u32(0)              # generation
    img.u8(0)               # depth
    img.u16(0)              # parent
    img.u16(0)              # aggregate
    img.u32(0)
    img.u32(0)              # snmp index record
    img.u8(0)               # info count
    img.string(name + b"\0")
    img.empty_seq()         # link address
    img.empty_seq()         # hardware address
    img.empty_seq()         # second link address
    img.u32(1)              # media: one record
    media(img, 255)
    img.u16(0)              # flaps
    img.u32(0)
    img.u32(0)
    img.u32(0)
    return envelope(5, img.done())


# (name, device name, unit, device index, logical index)
IFL_CASES = [
    ("unit0", b"qvt0", 0, 9, 70),
    ("unit32767", b"qvtlong0", 32767, 300, 0x10203),
    ("name59", b"q" * 59, 1, 1, 1),
]


def ifl_delete(name, unit, dev, ifl):
    img = Image()
    header(img, 107, 6, 184, 184)
    img.u64(0)              # opaque
    img.u32(unit)
    img.u16(dev)
    img.u32(ifl)            # index record
    img.u32(0)              # flags
    img.u16(0)
    img.u32(0)              # second index record
    img.u32(0)              # mtu
    img.u32(0)              # change time
    img.u32(0)
    img.u32(0)              # flap time
    img.u32(0)
    img.u32(0)              # generation
    img.u32(0)
    img.string(name + b"\0")
    img.empty_seq()         # link address
    img.string(b"\0" * 8)   # data block
    img.u8(0)               # info count
    img.u16(0)              # flaps
    img.u64(0)
    img.string(b"")
    img.u8(0)               # engine address count
    img.u8(0)               # logical router
    img.u8(0)
    img.u32(0)
    img.u32(0)              # underlying unit's index record
    img.u16(0)
    img.u64(0)              # session
    img.u32(0)              # snmp index
    img.u32(0)
    img.u16(0)
    img.u16(dev)            # physical device index
    img.empty_seq()         # engine addresses
    img.u8(0)
    return envelope(6, img.done())


# (name, device name, unit, device index, logical index, family)
IFF_CASES = [
    ("inet", b"qvt0", 0, 9, 70, 2),
    ("inet6", b"qvtlong0", 0x7fff, 300, 0x10203, 28),
    ("mpls", b"q", 1, 1, 1, 50),
]


def iff_delete(name, unit, dev, ifl, af):
    img = Image()
    header(img, 102, 7, 252, 252)
    img.u64(0)              # opaque
    img.u32(unit)
    img.u16(dev)
    img.u32(ifl)            # logical-interface index record
    img.u64(0)              # flags
    img.u8(0)               # scope
    img.u32(0)              # generation
    img.u32(0)
    img.u32(0)
    img.u32(0)
    img.u16(0)
    img.u16(0)              # table
    img.u8(af)
    img.string(name + b"\0")
    img.u32(0)              # filter mask
    for _ in range(26):
        img.u32(0)
    img.string(b"")         # filter data
    img.empty_seq()         # address
    img.u8(0)               # filter length
    img.u64(0)              # info length
    img.u8(0)               # info count
    img.u32(0)
    img.u64(0)
    img.u16(dev)            # physical device index
    img.u16(0)
    return envelope(7, img.done())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    out = ap.parse_args().out
    lines = ['// Written by ifdel_ref.py; do not edit.', '#include "ifdel_ref.h"', ""]
    for c in CASES:
        lines.append("static const uint8_t ifa_%s[] = {%s};" % (c[0], c_bytes(ifa_delete(*c[1:]))))
    for c in IFD_CASES:
        lines.append("static const uint8_t ifd_%s[] = {%s};" % (c[0], c_bytes(ifd_delete(*c[1:]))))
    lines.append("const IfdDelCase ifd_del_cases[] = {")
    for (n, name, dev) in IFD_CASES:
        lines.append('    {"%s", %s, %d, ifd_%s, sizeof(ifd_%s)},' % (n, c_str(name), dev, n, n))
    lines.append("};")
    lines.append("const size_t ifd_del_ncases = %d;" % len(IFD_CASES))
    for c in IFL_CASES:
        lines.append("static const uint8_t ifl_%s[] = {%s};" % (c[0], c_bytes(ifl_delete(*c[1:]))))
    lines.append("const IflDelCase ifl_del_cases[] = {")
    for (n, name, unit, dev, ifl) in IFL_CASES:
        lines.append('    {"%s", %s, %du, %d, %du, ifl_%s, sizeof(ifl_%s)},'
                     % (n, c_str(name), unit, dev, ifl, n, n))
    lines.append("};")
    lines.append("const size_t ifl_del_ncases = %d;" % len(IFL_CASES))
    for c in IFF_CASES:
        lines.append("static const uint8_t iff_%s[] = {%s};" % (c[0], c_bytes(iff_delete(*c[1:]))))
    lines.append("const IffDelCase iff_del_cases[] = {")
    for (n, name, unit, dev, ifl, af) in IFF_CASES:
        lines.append('    {"%s", %s, %du, %d, %du, %d, iff_%s, sizeof(iff_%s)},'
                     % (n, c_str(name), unit, dev, ifl, af, n, n))
    lines.append("};")
    lines.append("const size_t iff_del_ncases = %d;" % len(IFF_CASES))
    lines.append("const IfaDelCase ifa_del_cases[] = {")
    for (n, name, unit, dev, ifl, af, d, l, b) in CASES:
        pf = ", ".join("{%d, {%s}}" % (p, c_bytes(a) or "0") for p, a in (d, l, b))
        lines.append('    {"%s", %s, %du, %d, %du, %d, {%s}, ifa_%s, sizeof(ifa_%s)},'
                     % (n, c_str(name), unit, dev, ifl, af, pf, n, n))
    lines.append("};")
    lines.append("const size_t ifa_del_ncases = %d;" % len(CASES))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
