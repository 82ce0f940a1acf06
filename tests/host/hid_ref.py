#!/usr/bin/env python3
"""An independent decoder of the HID report-descriptor item format, written
from the item layout (short items: tag, type and size code in the first
byte; long items behind 0xfe) and the field rules the parser follows:
variable fields split one item per element, usage lists of at most 100
(ranges filled to 99), push/pop of the global state (pop keeps the bit
position, pushes past 16 ignored), report size and count unsigned, fields
ending past bit 65535 skipped.

It writes a C++ header of cases: each descriptor's bytes, the items the
decoder finds for several kind sets, and the report sizes. The descriptors
include QEMU's usb-kbd and usb-tablet as a run of the hid-uhci kernel
configuration read them."""

import argparse

MAX_BITS = 65535
MAX_PUSH = 16
MAX_USAGE = 100

QEMU_KBD = bytes.fromhex(
    "05 01 09 06 a1 01 75 01 95 08 05 07 19 e0 29 e7 15 00 25 01 81 02 95 01 75 08"
    " 81 01 95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00"
    " 25 ff 05 07 19 00 29 ff 81 00 c0")
QEMU_TABLET = bytes.fromhex(
    "05 01 09 02 a1 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02"
    " 95 01 75 05 81 01 05 01 09 30 09 31 15 00 26 ff 7f 35 00 46 ff 7f 75 10 95 02"
    " 81 02 05 01 09 38 15 81 25 7f 35 00 45 00 75 08 95 01 81 06 c0 c0")


def s32(v):
    v &= 0xffffffff
    return v - (1 << 32) if v & 0x80000000 else v


class Decoder:
    GLOBAL_FIELDS = ("page", "lmin", "lmax", "pmin", "pmax", "uexp", "unit", "size",
                     "rid", "count")

    def __init__(self, data, kinds):
        self.data, self.i, self.kinds = data, 0, kinds
        self.glob = dict((k, 0) for k in self.GLOBAL_FIELDS)
        self.stack = []
        self.pos = 0
        self.level = 0
        self.local = {}
        self.usages = []
        self.minset = False
        self.out = []

    def items(self):
        while True:
            raw = self.next_raw()
            if raw is None:
                return self.out
            if raw == "skip":
                continue
            tag, typ, size, uval = raw
            sval = uval
            if size == 1 and uval & 0x80:
                sval = uval - 0x100
            elif size == 2 and uval & 0x8000:
                sval = uval - 0x10000
            elif size == 4:
                sval = s32(uval)
            if typ == 0:
                self.main(tag, uval, sval)
            elif typ == 1:
                self.global_item(tag, uval, sval)
            elif typ == 2:
                self.local_item(tag, size, uval, sval)

    def next_raw(self):
        d, i = self.data, self.i
        if i >= len(d):
            return None
        b = d[i]
        i += 1
        if b == 0xfe:
            if len(d) - i < 3:
                return None
            size = d[i] | d[i + 1] << 8
            tag, typ = d[i + 2], 0xff
            i += 3
        else:
            tag, typ, size = b >> 4, (b >> 2) & 3, [0, 1, 2, 4][b & 3]
        if size > len(d) - i:
            return None
        self.i = i + size
        if size not in (0, 1, 2, 4):
            return "skip"
        return tag, typ, size, int.from_bytes(d[i:i + size], "little")

    def global_item(self, tag, uval, sval):
        g = self.glob
        if tag == 0:
            g["page"] = s32(uval << 16)
        elif 1 <= tag <= 6:
            g[self.GLOBAL_FIELDS[tag]] = sval
        elif tag == 7:
            g["size"] = uval
        elif tag == 8:
            g["rid"] = sval
        elif tag == 9:
            g["count"] = uval
        elif tag == 10:
            if len(self.stack) < MAX_PUSH:
                self.stack.append((dict(g), self.level, self.coll, dict(self.local)))
        elif tag == 11:
            if self.stack:
                g2, self.level, self.coll, self.local = self.stack.pop()
                self.glob = g2

    def local_item(self, tag, size, uval, sval):
        if tag in (0, 1, 2):
            if size == 1:
                u = self.glob["page"] | (uval & 0xff)
            elif size == 2:
                u = self.glob["page"] | (uval & 0xffff)
            else:
                u = s32(uval)
            u = s32(u)
            if tag == 0:
                self.local["usage"] = u
                if len(self.usages) < MAX_USAGE:
                    self.usages.append(u)
            elif tag == 1:
                self.local["umin"] = u
                self.minset = True
            else:
                self.local["umax"] = u
        elif tag in self.LOCAL_FIELDS:
            self.local[self.LOCAL_FIELDS[tag]] = sval

    # Local items other than usages, by tag.
    LOCAL_FIELDS = {3: "dindex", 4: "dmin", 5: "dmax", 7: "sindex", 8: "smin", 9: "smax",
                    10: "delim"}
    LOCAL_OUT = ("umin", "umax", "dindex", "dmin", "dmax", "sindex", "smin", "smax", "delim")

    def emit(self, kind, flags, usage, size, count, pos, coll=None):
        g = self.glob
        self.out.append(dict(kind=kind, flags=flags, usage=usage, page=g["page"],
                             rid=g["rid"], coll=self.coll if coll is None else coll,
                             level=self.level, size=size, count=count, pos=pos,
                             lmin=g["lmin"], lmax=g["lmax"], pmin=g["pmin"], pmax=g["pmax"],
                             uexp=g["uexp"], unit=g["unit"],
                             **dict((k, self.local.get(k, 0)) for k in self.LOCAL_OUT)))

    coll = 0

    def main(self, tag, uval, sval):
        if tag in (8, 9, 11):
            kind = {8: 0, 9: 1, 11: 2}[tag]
            if not self.kinds & (1 << kind):
                return
            self.field(kind, uval)
        elif tag == 10:
            self.level += 1
            self.coll = sval
            self.emit(3, 0, self.local.get("usage", 0), self.glob["size"] & 0xffffffff,
                      self.glob["count"], self.pos)
            self.local, self.usages = {}, []
        elif tag == 12:
            self.level -= 1
            self.emit(4, 0, self.local.get("usage", 0), self.glob["size"], self.glob["count"],
                      self.pos)
            self.local, self.usages = {}, []

    def field(self, kind, flags):
        size, count = self.glob["size"], self.glob["count"]
        variable = bool(flags & 2)
        if count > MAX_BITS or self.pos + size * max(count, 1) > MAX_BITS or (size == 0 and variable):
            self.local, self.minset = {}, False
            if variable:
                self.usages = []
            return
        if not variable:
            self.emit(kind, flags, self.local.get("usage", 0), size, count, self.pos)
            self.pos += size * count
            self.local, self.minset = {}, False
            return
        if self.minset:
            u = self.local.get("umin", 0) & 0xffffffff
            while u <= (self.local.get("umax", 0) & 0xffffffff) and len(self.usages) < MAX_USAGE - 1:
                self.usages.append(s32(u))
                u += 1
            self.minset = False
        for n in range(count):
            usage = self.usages[min(n, len(self.usages) - 1)] if self.usages else 0
            self.emit(kind, flags, usage, size, 1, self.pos)
            self.pos += size
        self.usages, self.local = [], {}


def report_size(data, kind):
    rid, lo, hi = 0, None, 0
    for it in Decoder(data, 1 << kind).items():
        if it["kind"] != kind:
            continue
        if it["rid"] != 0 and rid == 0:
            rid = it["rid"]
        if it["rid"] != rid:
            continue
        if lo is None:
            lo = it["pos"]
        hi = it["pos"] + it["size"] * it["count"]
    bits = 0 if lo is None else hi - lo
    if rid:
        bits += 8
    return (bits + 7) // 8, rid & 0xff


def hx(*parts):
    return bytes(b for p in parts for b in (p if isinstance(p, (bytes, list)) else [p]))


DESCRIPTORS = [
    ("qemu_kbd", QEMU_KBD),
    ("qemu_tablet", QEMU_TABLET),
    # Size 8, count 3, usages X and Y: X, Y, Y at 0, 8, 16.
    ("three_elements_two_usages", hx(0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08,
                                     0x95, 0x03, 0x81, 0x02)),
    # Usages 1..300 on a variable field of count 300: 1..99, then 99 again.
    ("usage_range_300", hx(0x05, 0x09, 0x19, 0x01, 0x2a, 0x2c, 0x01, 0x75, 0x01,
                           0x96, 0x2c, 0x01, 0x81, 0x02)),
    # Report id 2 and 16 bits of input: 3 bytes.
    ("report_id_2", hx(0x85, 0x02, 0x75, 0x08, 0x95, 0x02, 0x81, 0x00)),
    # Two report ids: the size is the first one's.
    ("two_report_ids", hx(0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x02,
                          0x95, 0x04, 0x81, 0x02, 0x85, 0x01, 0x95, 0x01, 0x81, 0x00)),
    # A pop with nothing pushed changes nothing.
    ("pop_without_push", hx(0x05, 0x01, 0x75, 0x08, 0xb4, 0x95, 0x01, 0x09, 0x30,
                            0x81, 0x02)),
    # Push, a larger size, pop: the size is back, the position kept.
    ("push_pop_keeps_position", hx(0x05, 0x01, 0x75, 0x08, 0x95, 0x01, 0xa4, 0x75, 0x10,
                                   0x09, 0x30, 0x81, 0x02, 0xb4, 0x09, 0x31, 0x81, 0x02)),
    # Size 0xff and count 0x80 are 255 and 128, not negative.
    ("size_count_unsigned", hx(0x75, 0xff, 0x95, 0x80, 0x81, 0x00, 0x75, 0x01, 0x95, 0x01,
                               0x81, 0x00)),
    # A field of 65536 x 65536 bits is skipped; the next one starts at 0.
    ("field_past_65535_skipped", hx(0x77, 0x00, 0x00, 0x01, 0x00, 0x97, 0x00, 0x00, 0x01,
                                    0x00, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x09, 0x30,
                                    0x81, 0x02)),
    # A 4-byte count of 2^32 - 1 elements of size 0 is skipped too.
    ("huge_count_skipped", hx(0x75, 0x00, 0x97, 0xff, 0xff, 0xff, 0xff, 0x81, 0x02,
                              0x75, 0x04, 0x95, 0x02, 0x81, 0x02)),
    # Variable fields of empty items are skipped, however large their count.
    ("empty_items_skipped", hx([0x75, 0x00, 0x96, 0xff, 0xff, 0x81, 0x02] * 3, 0x75, 0x08,
                               0x95, 0x01, 0x09, 0x30, 0x81, 0x02)),
    # An array field of count 0 whose one element would end past bit 65535
    # is skipped (its item's value would be read outside any report); the
    # same field at position 0 is kept.
    ("empty_field_past_65535_skipped", hx(0x75, 0x01, 0x96, 0xf0, 0xff, 0x81, 0x00, 0x75, 0x20,
                                          0x95, 0x00, 0x81, 0x00, 0x75, 0x0f, 0x81, 0x00)),
    # The last field that fits ends exactly at bit 65535.
    ("field_ending_at_65535", hx(0x75, 0x01, 0x96, 0xff, 0xff, 0x81, 0x00, 0x75, 0x01,
                                 0x95, 0x01, 0x81, 0x00)),
    # Forty pushes: sixteen kept, as many pops unwind them.
    ("deep_push", hx([0xa4] * 40, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00, [0xb4] * 40,
                     0x81, 0x00)),
    # A long item (type 0xff) is passed over; one with 3 data bytes is a bad length.
    ("long_items", hx(0xfe, 0x02, 0x00, 0x10, 0xaa, 0xbb, 0xfe, 0x03, 0x00, 0x10, 1, 2, 3, 0x75, 0x08,
                      0x95, 0x01, 0x81, 0x00)),
    # An item whose data run past the end ends the parse.
    ("truncated_item", hx(0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0x27, 0x01, 0x02)),
    # A 4-byte usage names page and usage; 2-byte ones use the page.
    ("four_byte_usage", hx(0x05, 0x0c, 0x0b, 0xe9, 0x00, 0x0c, 0x00, 0x0a, 0x23, 0x02,
                           0x75, 0x10, 0x95, 0x02, 0x81, 0x02)),
    # A variable field of count 0 gives nothing and leaves the count 0.
    ("variable_count_zero", hx(0x75, 0x08, 0x95, 0x00, 0x09, 0x30, 0x81, 0x02, 0x81, 0x00)),
    # Input, output and feature fields, constants among them, in collections.
    ("mixed_kinds", hx(0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95,
                       0x01, 0x81, 0x01, 0x09, 0x30, 0x81, 0x02, 0x09, 0x31, 0x91, 0x02,
                       0x09, 0x32, 0x75, 0x04, 0x95, 0x03, 0xb1, 0x02, 0xc0)),
    # Physical bounds, unit, designators, strings and a delimiter ride on each
    # item of a field; the locals are gone for the next one.
    ("physical_and_locals", hx(0x35, 0x81, 0x46, 0x00, 0x10, 0x55, 0x0e, 0x65, 0x11, 0x39, 0x02,
                               0x49, 0x01, 0x59, 0x05, 0x79, 0x03, 0x89, 0x01, 0x99, 0x04,
                               0xa9, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x08,
                               0x95, 0x02, 0x81, 0x02, 0x09, 0x30, 0x81, 0x00, 0xa1, 0x02,
                               0x39, 0x07, 0xc0)),
    # Unknown tags of each type and negative logical bounds.
    ("unknown_tags", hx(0x15, 0x81, 0x26, 0x00, 0x80, 0xf4, 0x6a, 0x01, 0x00, 0xd0,
                        0x75, 0x08, 0x95, 0x01, 0x81, 0x02)),
]
KINDSETS = [1, 2, 4, 0, 7]


def cstr(b):
    return ", ".join("0x%02x" % x for x in b) or "0"


def header(out):
    w = out.write
    w("// Written by tests/host/hid_ref.py; do not edit. Needs uint8_t and friends.\n#pragma once\n\n")
    w("struct hid_ref_item {\n\tint kind;\n\tuint32_t flags;\n\tint32_t usage, page, rid, "
      "coll;\n\tint level, size, count, pos;\n\tint32_t lmin, lmax, pmin, pmax, uexp, unit;\n"
      "\tint32_t umin, umax, dindex, dmin, dmax, sindex, smin, smax, delim;\n};\n")
    w("struct hid_ref_parse {\n\tint kindset;\n\tint nitems;\n\tconst struct hid_ref_item "
      "*items;\n};\n")
    w("struct hid_ref_desc {\n\tconst char *name;\n\tconst uint8_t *bytes;\n\tint len;\n\t"
      "struct hid_ref_parse parses[%d];\n\tint size[3];\n\tint id[3];\n};\n\n" % len(KINDSETS))
    for name, data in DESCRIPTORS:
        w("static const uint8_t hid_ref_bytes_%s[] = {%s};\n" % (name, cstr(data)))
        for ks in KINDSETS:
            items = Decoder(data, ks).items()
            w("static const struct hid_ref_item hid_ref_items_%s_%d[] = {\n" % (name, ks))
            for it in items:
                w("\t{%s},\n" % ", ".join(str(it[k]) for k in (
                    "kind", "flags", "usage", "page", "rid", "coll", "level", "size", "count",
                    "pos", "lmin", "lmax", "pmin", "pmax", "uexp", "unit") + Decoder.LOCAL_OUT))
            if not items:
                w("\t{%s},\n" % ", ".join(["0"] * (16 + len(Decoder.LOCAL_OUT))))
            w("};\n")
    w("\nstatic const struct hid_ref_desc hid_ref_descs[] = {\n")
    for name, data in DESCRIPTORS:
        parses = ", ".join("{%d, %d, hid_ref_items_%s_%d}" % (
            ks, len(Decoder(data, ks).items()), name, ks) for ks in KINDSETS)
        sizes = [report_size(data, k) for k in range(3)]
        w("\t{\"%s\", hid_ref_bytes_%s, %d, {%s}, {%s}, {%s}},\n" % (
            name, name, len(data), parses, ", ".join(str(s) for s, _ in sizes),
            ", ".join(str(i) for _, i in sizes)))
    w("};\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.out, "w") as f:
        header(f)


if __name__ == "__main__":
    main()
