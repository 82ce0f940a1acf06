#!/usr/bin/env python3
"""Expected decoded messages of interface cards (type 68) and kernel
sessions (type 91), laid out here with Python's struct from the message
tables: the 32-byte decoded header (marker 0, version, type, operation,
flags 0, length, sequence, 0, u16 length, 0, 0, the attachment array
pointer - compared as 0 - and the attachment count), then the body at its
offsets. Card attachments: other options (one byte), and for a kind-4 card
with options the 14-byte options record. Session attachment: one element
per service session, newest first, its presence bits twice. The session
cases give request elements; which attributes a service keeps follows the
named/set rules modelled here. Writes a C++ unit; little-endian (i386)."""

import argparse
import struct


def hdr(version, mtype, op, seq, length, natt):
    return struct.pack("<IBBBBIIIHBBII", 0, version, mtype, op, 0, length, seq, 0, length, 0, 0,
                       0, natt)


def pic_case(name, op, seq, slot, pic, i2c, vals, flags, kind, other, msp=None):
    natt = 2 if (kind == 4 and msp is not None) else 1
    body = struct.pack("<HHHHHH", (slot << 2) | pic, i2c, *vals, flags)
    body += struct.pack("<QIQBBBBI", 0, 0, 0, 0, kind, 1, 0, 0)
    msg = hdr(99, 68, op, seq, 72, natt) + body
    assert len(msg) == 72
    atts = [(0x1000005, struct.pack("<B", other))]
    if natt == 2:
        atts.append((0x1000003, struct.pack("<BBHHHHBBBx", *msp)))
        assert len(atts[1][1]) == 14
    args = [op, seq, slot, pic, i2c, *vals, flags, kind, other, msp is not None]
    args += list(msp) if msp is not None else [0] * 9
    return ("pic", name, args, [], msg, atts)


def keep(elems):
    """Services after the request elements, newest first: (id, a1, a2, b, present)."""
    svc = {}
    order = []
    for sid, a1, a2, b, named, setm in elems:
        if (named & setm) == 0:
            # No value for any group named: a delete, of nothing when absent.
            if sid in svc:
                del svc[sid]
                order.remove(sid)
            continue
        cur = svc.get(sid, [0, 0, 0, 0])
        if setm & 1:
            cur[0], cur[1], cur[3] = a1, a2, cur[3] | 1
        elif named & 1:
            cur[3] &= ~1
        if setm & 2:
            cur[2], cur[3] = b, cur[3] | 2
        elif named & 2:
            cur[3] &= ~2
        if sid not in svc:
            order.insert(0, sid)
        svc[sid] = cur
    return [(sid, *svc[sid]) for sid in order]


def ksdb_case(name, op, seq, csid, ifl, elems):
    kept = keep(elems)
    natt = 1 if kept else 0
    msg = hdr(98, 91, op, seq, 52, natt) + struct.pack("<QQI", 0, csid, ifl)
    assert len(msg) == 52
    atts = []
    if kept:
        atts.append((226, b"".join(struct.pack("<QIIHHII", sid, a1, a2, b, 0, p, p)
                                   for sid, a1, a2, b, p in kept)))
    flat = [v for e in elems for v in e]
    return ("ksdb", name, [op, seq, csid, ifl, len(elems)], flat, msg, atts)


def cases():
    return [
        pic_case("plain", 4, 7, 2, 3, 0x1234, (1, 2, 3), 0x2, 1, 0x5a),
        pic_case("msp_card", 5, 0xfffffffe, 15, 0, 0xffff, (0xffff, 0, 0x8001), 0xffff, 4, 0xff,
                 (1, 2, 0x1001, 0x2002, 0x3003, 0xffff, 7, 8, 9)),
        pic_case("kind4_no_options", 1, 0, 0, 1, 9, (0, 0, 0), 0, 4, 0),
        pic_case("msp_on_other_kind", 2, 3, 1, 2, 3, (4, 5, 6), 1, 3, 1,
                 (1, 1, 1, 1, 1, 1, 1, 1, 1)),
        ksdb_case("no_services", 4, 11, 0x1122334455667788, 70, []),
        ksdb_case("three_services", 8, 12, 5, 71,
                  [(100, 1, 2, 3, 3, 3), (200, 4, 5, 6, 1, 1), (1 << 63, 7, 8, 0xffff, 2, 2)]),
        ksdb_case("named_unset", 8, 13, 6, 72,
                  [(300, 1, 2, 3, 3, 3), (300, 0, 0, 9, 3, 2), (400, 5, 5, 5, 0, 0)]),
        ksdb_case("removed_by_zero_masks", 9, 14, 7, 73,
                  [(500, 1, 1, 1, 3, 3), (600, 2, 2, 2, 3, 3), (500, 0, 0, 0, 3, 0)]),
    ]


def cbytes(b):
    return "{" + ", ".join(str(x) for x in b) + "}" if b else "{0}"


def u64s(vals):
    return "{" + (", ".join(f"{v & ((1 << 64) - 1)}ull" for v in vals) or "0") + "}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['#include "picksdb_msg_ref.h"', "", "namespace {"]
    cs = cases()
    for i, (_, _, args, flat, msg, atts) in enumerate(cs):
        lines.append(f"const uint64_t args{i}[] = {u64s(args)};")
        lines.append(f"const uint64_t elems{i}[] = {u64s(flat)};")
        lines.append(f"const uint8_t msg{i}[] = {cbytes(msg)};")
        for j, (_, b) in enumerate(atts):
            lines.append(f"const uint8_t att{i}_{j}[] = {cbytes(b)};")
        al = ", ".join(f"{{{code}u, att{i}_{j}, {len(b)}u}}" for j, (code, b) in enumerate(atts))
        lines.append(f"const RefAtt atts{i}[] = {{{al or '{0, nullptr, 0}'}}};")
    lines += ["} // namespace", "", "const PicKsdbCase picksdb_cases[] = {"]
    for i, (kind, name, args, flat, msg, atts) in enumerate(cs):
        lines.append(f'    {{"{name}", {int(kind == "ksdb")}, args{i}, {len(args)}u, elems{i}, '
                     f"{len(flat)}u, msg{i}, {len(msg)}u, atts{i}, {len(atts)}u}},")
    lines += ["};", f"const unsigned picksdb_ncases = {len(cs)};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
