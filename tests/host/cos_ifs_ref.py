#!/usr/bin/env python3
"""Expected bytes of the class-of-service replication deletes and record
summaries, laid out with Python's struct from the layout tables: the
24-byte header (0, version, type, operation 3, flags 0, total length,
sequence 0, 0, fixed length, 0, 0), the key fields at their offsets, the
rest zero; the summaries in host order, while the object exists and after
its delete. Writes a C++ unit the host test reads: each case's inputs,
the delete, the live and the gone summary. Little-endian (i386).

Every case names one interface device: index 515 on FPC slot 7, PIC 2."""

import argparse
import struct

IFD, SLOT, PIC = 515, 7, 2
KINDS = ["fabric", "red", "policy", "rewrt_table", "class_table", "fragmap_table",
         "rewrt_iflmap", "class_iflmap", "fragmap_iflmap", "policer", "shaper", "global"]


def delete(mtype, version, total, fixed, fields):
    """fields: (offset, struct format, value) triples."""
    b = bytearray(total)
    struct.pack_into("<IBBBBIIIHBB", b, 0, 0, version, mtype, 3, 0, total, 0, 0, fixed, 0, 0)
    for off, fmt, v in fields:
        struct.pack_into("<" + fmt, b, off, v)
    return bytes(b)


class Case:
    def __init__(self, name, kind, args, dele, live, gone):
        self.name, self.kind, self.args = name, kind, list(args) + [0] * (16 - len(args))
        self.dele, self.live, self.gone = dele, live, gone


def cases():
    out = []
    out.append(Case("fabric", "fabric", [3], delete(32, 98, 36, 36, []),
                    struct.pack("<H", 3), struct.pack("<H", 0)))
    out.append(Case("red", "red", [0x1234, 5], delete(36, 98, 44, 44, [(32, "H", 0x1234)]),
                    struct.pack("<HH", 0x1234, 5), struct.pack("<HH", 0x1234, 0)))
    # policy: iflidx, ifdidx, vcidx, policy_id, adap_shaper_id, isfabric, policy_aux, srvc,
    # srvc_inst, entries
    pol = dict(ifl=77, ifd=0x1122, vc=300, pid=42, adap=0xfffffffe, fab=1, aux=0xbeef, srvc=6,
               inst=9, n=1)
    live = struct.pack("<IIIB3xIIIIQQQQQQBB2xIQIII", pol["ifd"], pol["ifl"], pol["vc"], SLOT,
                       pol["pid"], pol["adap"], pol["fab"], pol["srvc"], 1, 2, 3, 4, 5, 6, 7, 8,
                       10, 11, pol["inst"], pol["n"], 0)
    gone = struct.pack("<IIIB3xIII", pol["ifd"], pol["ifl"], pol["vc"], SLOT, pol["pid"],
                       pol["adap"], pol["fab"]) + bytes(108 - 28)
    out.append(Case("policy", "policy",
                    [pol["ifl"], pol["ifd"], pol["vc"], pol["pid"], pol["adap"], pol["fab"],
                     pol["aux"], pol["srvc"], pol["inst"]],
                    delete(35, 99, 152, 152,
                           [(32, "I", pol["pid"]), (36, "I", pol["adap"]), (40, "I", pol["ifd"]),
                            (44, "I", pol["ifl"]), (48, "I", pol["vc"]), (52, "I", pol["fab"]),
                            (128, "H", pol["aux"])]),
                    live, gone))
    out.append(Case("rewrt_table", "rewrt_table", [0x0a0b, 13, 2],
                    delete(37, 99, 52, 52, [(36, "H", 0x0a0b), (38, "H", 13)]),
                    struct.pack("<HHH", 0x0a0b, 13, 2), struct.pack("<HHH", 0x0a0b, 13, 0)))
    out.append(Case("class_table", "class_table", [0x0c0d, 4, 3],
                    delete(34, 98, 48, 48, [(36, "H", 0x0c0d), (38, "H", 4)]),
                    struct.pack("<HHH", 0x0c0d, 4, 3), struct.pack("<HHH", 0x0c0d, 4, 0)))
    out.append(Case("fragmap_table", "fragmap_table", [0x1ff, 2],
                    delete(71, 98, 52, 52, [(36, "I", 0x1ff)]),
                    struct.pack("<HH", 0x1ff, 2), struct.pack("<HH", 0x1ff, 0)))
    out.append(Case("rewrt_iflmap", "rewrt_iflmap", [77, 0x0a0b, 12, 2],
                    delete(37, 99, 52, 52, [(32, "I", 77), (36, "H", 0x0a0b), (38, "H", 12),
                                            (40, "H", 2)]),
                    struct.pack("<IHHHHB3x", 77, 0x0a0b, 12, 2, IFD, SLOT),
                    struct.pack("<IHHHHB3x", 77, 0x0a0b, 12, 2, IFD, SLOT)))
    out.append(Case("class_iflmap", "class_iflmap", [77, 0x0c0d, 3],
                    delete(34, 98, 48, 48, [(32, "I", 77), (36, "H", 0x0c0d), (38, "H", 3)]),
                    struct.pack("<IHHHBx", 77, 0x0c0d, 3, IFD, SLOT),
                    struct.pack("<IHHHBx", 77, 0x0c0d, 3, IFD, SLOT)))
    # Slot 5 holds a value: one 4-byte entry after the 48-byte fixed part.
    out.append(Case("class_iflmap_slot5", "class_iflmap", [77, 0x2345, 5],
                    delete(34, 98, 52, 48, [(32, "I", 77), (36, "H", 0), (38, "H", 5),
                                            (44, "H", 1), (46, "H", 4), (48, "H", 0x2345)]),
                    struct.pack("<IHHHBx", 77, 0x2345, 5, IFD, SLOT),
                    struct.pack("<IHHHBx", 77, 0x2345, 5, IFD, SLOT)))
    out.append(Case("fragmap_iflmap", "fragmap_iflmap", [77, 0x1ff],
                    delete(71, 98, 52, 52, [(32, "I", 77), (36, "I", 0x1ff)]),
                    struct.pack("<IHHB3x", 77, 0x1ff, IFD, SLOT),
                    struct.pack("<IHHB3x", 77, 0x1ff, IFD, SLOT)))
    # The PIC number shows only after the delete.
    out.append(Case("policer", "policer", [77, 1000000, 15000],
                    delete(38, 98, 44, 44, [(32, "I", 77), (36, "I", 1000000), (40, "I", 15000)]),
                    struct.pack("<IIIHBB", 77, 1000000, 15000, IFD, SLOT, 0),
                    struct.pack("<IIIHBB", 77, 1000000, 15000, IFD, SLOT, PIC)))
    out.append(Case("shaper", "shaper", [77, 0xffffffff, 1],
                    delete(39, 98, 44, 44, [(32, "I", 77), (36, "I", 0xffffffff), (40, "I", 1)]),
                    struct.pack("<IIIHBB", 77, 0xffffffff, 1, IFD, SLOT, 0),
                    struct.pack("<IIIHBB", 77, 0xffffffff, 1, IFD, SLOT, PIC)))
    out.append(Case("global", "global", [2, 1, 2, 3], b"",
                    struct.pack("<IHBB", 2, 1, 2, 3), struct.pack("<IHBB", 0, 0, 0, 0)))
    for c in out:
        if c.dele:
            assert len(c.dele) == struct.unpack_from("<I", c.dele, 8)[0]
    return out


def cbytes(b):
    return "{" + ", ".join(str(x) for x in b) + "}" if b else "{0}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['#include "cos_ifs_ref.h"', "", "namespace {"]
    cs = cases()
    for i, c in enumerate(cs):
        lines.append(f"const uint8_t del{i}[] = {cbytes(c.dele)};")
        lines.append(f"const uint8_t live{i}[] = {cbytes(c.live)};")
        lines.append(f"const uint8_t gone{i}[] = {cbytes(c.gone)};")
    lines += ["} // namespace", "",
              f"const CosIfsDevice cos_ifs_device = {{{IFD}, {SLOT}, {PIC}}};",
              "const CosIfsCase cos_ifs_cases[] = {"]
    for i, c in enumerate(cs):
        args = ", ".join(f"{v}ull" for v in c.args)
        lines.append(f'    {{"{c.name}", {KINDS.index(c.kind)}, {{{args}}}, del{i}, '
                     f"{len(c.dele)}u, live{i}, {len(c.live)}u, gone{i}, {len(c.gone)}u}},")
    lines += ["};", f"const unsigned cos_ifs_ncases = {len(cs)};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
