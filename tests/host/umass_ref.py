#!/usr/bin/env python3
"""A second transcription of the mass-storage driver's tables for
tests/host/umass_test.cc, typed apart from the kernel's: the device table,
the matching answers it gives for chosen devices (first hit wins, release
-1 matches any), and Bulk-Only command wrappers packed with struct."""

import argparse
import struct

ANY = -1
# vendor, product, release, protocol, quirks
TABLE = [
    (0x0a17, ANY, ANY, 0x0204, 0x0002), (0x04cb, 0x0100, ANY, 0x0204, 0x0002),
    (0x05e3, 0x0702, ANY, 0x0101, 0x008c), (0x05e3, 0x0701, ANY, 0x0201, 0x008c),
    (0x05e3, 0x0700, ANY, 0x0101, 0x008c), (0x05e3, 0x0760, ANY, 0x0101, 0x0200),
    (0x04a4, 0x001e, ANY, 0x0204, 0x0400), (0x03f0, 0x0207, ANY, 0x0204, 0x0005),
    (0x149a, 0x2107, ANY, 0x0101, 0x0200), (0x05ab, 0x081a, ANY, 0x0202, 0x0025),
    (0x04bb, 0x0204, ANY, 0x0101, 0x0000), (0x04bb, 0x0206, ANY, 0x0101, 0x0000),
    (0x059b, 0x0001, ANY, 0x0101, 0x0001), (0x0789, 0x0033, ANY, 0x0100, 0x0000),
    (0x0789, 0x00b3, ANY, 0x0101, 0x0000), (0x0411, 0x001c, ANY, 0x0101, 0x008c),
    (0x07af, 0x0006, ANY, 0x0102, 0x0005), (0x22b8, 0x4810, ANY, 0x0101, 0x0908),
    (0x08ec, 0x0010, ANY, 0x0101, 0x0182), (0x08ec, 0x0011, ANY, 0x0201, 0x0000),
    (0x0aec, 0x3260, ANY, 0x0101, 0x0008), (0x07b4, 0x0102, ANY, 0x0101, 0x0200),
    (0x07c4, 0xa400, ANY, 0x0201, 0x0500), (0x04da, 0x0d0a, ANY, 0x0101, 0x0000),
    (0x04da, 0x0d0e, ANY, 0x0101, 0x0000), (0x093b, 0x0011, ANY, 0x0101, 0x0001),
    (0x0d7d, 0x1300, ANY, 0x0101, 0x0080), (0x0d7d, 0x1400, ANY, 0x0101, 0x0080),
    (0x0d7d, 0x1420, ANY, 0x0101, 0x0080), (0x0781, 0x7104, ANY, 0x0101, 0x0080),
    (0x0781, 0x7112, ANY, 0x0101, 0x0080), (0x0781, 0x7113, ANY, 0x0101, 0x0080),
    (0x0781, 0x5408, ANY, 0x0101, 0x4000), (0x0781, 0x5530, ANY, 0x0101, 0x4000),
    (0x04ce, 0x0002, ANY, 0x0201, 0x0400), (0x04e6, 0x0001, ANY, 0x0204, 0x0015),
    (0x066f, 0x8008, ANY, 0x0101, 0x0010), (0x07cc, 0x0330, ANY, 0x0101, 0x0080),
    (0x054c, 0x0010, 0x0500, 0x0802, 0x1000), (0x054c, 0x0010, 0x0600, 0x0802, 0x1000),
    (0x054c, 0x0010, ANY, 0x0802, 0x0000), (0x054c, 0x002e, ANY, 0x0802, 0x0000),
    (0x054c, 0x0032, ANY, 0x0802, 0x0000), (0x0a16, 0x9988, ANY, 0x0201, 0x0080),
    (0x090a, 0x1100, ANY, 0x0402, 0x0000), (0x126f, 0x1325, ANY, 0x0101, 0x0000),
    (0x1058, 0x0400, ANY, 0x0101, 0x008c), (0x094f, 0x0101, ANY, 0x0204, 0x0008),
]
assert len(TABLE) == 48

# Interface class answers: (subclass, protocol) -> protocol word or None.
SUBCLASS = {1: 0x0800, 2: 0x0200, 4: 0x0400, 5: 0x0200, 6: 0x0100}
IPROTO = {0: 0x0004, 1: 0x0002, 2: 0x0001, 0x50: 0x0001}


def match(vendor, product, release, cls, sub, proto):
    """(priority, protocol, quirks), priority None for no match."""
    quirks = 0
    if vendor == 0x0781 and product == 0x5150:
        quirks = 0x2000
    elif vendor == 0x057b and product == 0x0000:
        p = 0x0404 if release >= 0x0128 else 0x0402
        q = 0x0001 if release <= 0x0128 else 0
        return (-20, p, q | 0x0002 | 0x0040)
    for v, p, r, pw, qw in TABLE:
        if v in (vendor, ANY) and p in (product, ANY):
            if r == ANY:
                return (-20, pw, qw)
            if r == release:
                return (-10, pw, qw)
    if cls != 8 or sub not in SUBCLASS or proto not in IPROTO:
        return (None, 0, quirks)
    return (-40, SUBCLASS[sub] | IPROTO[proto], quirks)


# Devices asked about: every table row as itself (release 0x0100), the
# release rows of one Sony product, the special vendors, and class answers.
PROBES = [(v if v != ANY else 0x0a17, p if p != ANY else 0x7777, r if r != ANY else 0x0100,
           0xff, 0, 0) for v, p, r, _, _ in TABLE]
PROBES += [(0x054c, 0x0010, 0x0500, 8, 6, 0x50), (0x054c, 0x0010, 0x0600, 8, 6, 0x50),
           (0x054c, 0x0010, 0x0700, 8, 6, 0x50),
           (0x057b, 0x0000, 0x0127, 8, 4, 0), (0x057b, 0x0000, 0x0128, 8, 4, 0),
           (0x057b, 0x0000, 0x0129, 8, 4, 0),
           (0x0781, 0x5150, 0x0100, 8, 6, 0x50), (0x0781, 0x5150, 0x0100, 0xff, 6, 0x50)]
for sub in (0, 1, 2, 3, 4, 5, 6, 7):
    for proto in (0, 1, 2, 3, 0x50, 0x62):
        PROBES.append((0x1d6b, 0x0104, 0x0100, 8, sub, proto))
PROBES += [(0x1d6b, 0x0104, 0x0100, 3, 6, 0x50), (0x1d6b, 0x0104, 0x0100, 0xff, 6, 0x50)]


def cbw(tag, length, flags, lun, cdb):
    """A Bulk-Only command wrapper as the wire carries it."""
    return struct.pack("<IIIBBB16s", 0x43425355, tag, length, flags, lun, len(cdb),
                       bytes(cdb))


CBWS = [
    ("inquiry_tag1", cbw(1, 36, 0x80, 0, [0x12, 0, 0, 0, 36, 0])),
    ("read10_tag2", cbw(2, 4096, 0x80, 0, [0x28, 0, 0, 0, 0, 3, 0, 0, 8, 0])),
    ("write10_tag2", cbw(2, 1024, 0x00, 0, [0x2a, 0, 0, 0, 0, 9, 0, 0, 2, 0])),
]


def cbytes(b):
    return "{" + ", ".join("0x%02x" % x for x in b) + "}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    out = ["// Written by umass_ref.py.", "#include \"umass_ref.h\"", ""]
    out.append("const struct umass_ref_row umass_ref_table[] = {")
    for v, p, r, pw, qw in TABLE:
        out.append("\t{%d, %d, %d, 0x%04x, 0x%04x}," % (v, p, r, pw, qw))
    out.append("};")
    out.append("const int umass_ref_table_len = %d;" % len(TABLE))
    out.append("const struct umass_ref_probe umass_ref_probes[] = {")
    for v, p, r, c, s, pr in PROBES:
        prio, pw, qw = match(v, p, r, c, s, pr)
        out.append("\t{0x%04x, 0x%04x, 0x%04x, 0x%02x, 0x%02x, 0x%02x, %d, %d, 0x%04x, 0x%04x},"
                   % (v, p, r, c, s, pr, prio is not None, prio or 0, pw, qw))
    out.append("};")
    out.append("const int umass_ref_probes_len = %d;" % len(PROBES))
    out.append("const struct umass_ref_cbw umass_ref_cbws[] = {")
    for name, b in CBWS:
        assert len(b) == 31
        out.append("\t{\"%s\", %s}," % (name, cbytes(b)))
    out.append("};")
    out.append("const int umass_ref_cbws_len = %d;" % len(CBWS))
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
