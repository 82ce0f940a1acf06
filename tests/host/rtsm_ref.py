#!/usr/bin/env python3
"""Expected bytes of the route statistics reply (type 4), of the
interface-mismatch message (type 19: 40-byte header, the address's whole
bytes, the last partial byte masked, zero-padded to words) and of the
next-hop statistics reply body (type 21, host form, no attachment), laid
out with Python's struct from the layout tables: for type 4 the 48-byte
header, the prefix in whole words with the last word zero-padded, then the
36-byte records; for type 21 the 212-byte body. Writes a C++ unit the host
test reads. Little-endian (i386)."""

import argparse
import struct


def rtsm(op, private, af, rttype, key_a, key_b, plen, prefix, qual, selector, value, recs):
    words = (plen + 31) // 32
    total = 48 + 4 * (words + 9 * len(recs))
    b = bytearray(total)
    # 0, version, type, op, flags; length; sequence 0; sender 0;
    # header length; 0 at 22; selector at 23
    struct.pack_into("<IBBBBIIIHBB", b, 0, 0, 101, 4, op, 1 if private else 0, total, 0, 0,
                     48, 0, selector)
    struct.pack_into("<HHBBHHHIBBHHH", b, 24, 0, 0, af, rttype, key_a, key_b, plen, qual,
                     36 * len(recs), 0, 0, 0, value)
    nbytes = (plen + 7) // 8
    p = bytearray(prefix[:nbytes])
    if plen % 8:
        p[-1] &= (0xff << (8 - plen % 8)) & 0xff
    b[48:48 + len(p)] = p
    off = 48 + 4 * words
    for r in recs:
        by, pk, w, valid, kind, word = r
        struct.pack_into("<QQIIIIBBH", b, off, by, pk, *w, valid, kind, word)
        off += 36
    return bytes(b)


def rnhsm(seq, hflags, index, c1, c2, mode, af, nhtype, flags):
    b = bytearray(212)
    struct.pack_into("<IBBBBIIIHB", b, 0, 0, 101, 21, 4, hflags, 212, seq, 0, 212, 0)
    struct.pack_into("<II", b, 32, index, 0)
    struct.pack_into("<QQ", b, 40, c1, c2)
    struct.pack_into("<HBBBB", b, 56, 0, mode, af, nhtype, flags)
    return bytes(b)


def ifmm(af, ifl, plen, addr):
    words = (plen + 31) // 32
    total = 40 + 4 * words
    b = bytearray(total)
    # 0, version 99, type 19, op 1, flags 0; length; sequence 0; sender 1;
    # header length 40; then family at 24, unit at 32, prefix length at 38
    struct.pack_into("<IBBBBIIIHBB", b, 0, 0, 99, 19, 1, 0, total, 0, 1, 40, 0, 0)
    struct.pack_into("<BBBBIIHH", b, 24, af, 0, 0, 0, 0, ifl, 0, plen)
    nbytes = (plen + 7) // 8
    p = bytearray(addr[:nbytes])
    if plen % 8:
        p[-1] &= (0xff << (8 - plen % 8)) & 0xff
    b[40:40 + len(p)] = p
    return bytes(b)


REC = (0x1122334455667788, 0x0102030405060708, (1, 2, 3, 4), 1, 3, 0x7777)


def cases():
    return [
        # name, kind (0 route, 1 next hop), args, expected
        ("default route", 0, (4, False, 2, 1, 0, 0, 0, b"", 0, 1, 0, [REC])),
        ("/24 private", 0, (5, True, 2, 5, 9, 10, 24, b"\x0a\x01\x02\xff", 77, 3, 0, [REC])),
        ("/32 host", 0, (4, False, 2, 1, 0, 0, 32, b"\xc0\x00\x02\x01", 0, 2, 0, [REC])),
        ("/33 two words", 0, (4, False, 28, 1, 1, 2, 33,
                              b"\x20\x01\x0d\xb8\xff\x00\x00\x00", 5, 1, 0, [REC])),
        ("/20 odd bits", 0, (4, False, 2, 1, 0, 0, 20, b"\x0a\x0b\xcf\xff", 0, 1, 0x1234,
                             [REC])),
        ("two records", 0, (4, False, 2, 1, 0, 0, 8, b"\x0a", 0, 1, 0, [REC, REC])),
        ("regular", 1, (7, 0, 1048577, 0xfffffffff, 12, 1, 2, 2, 0x10)),
        ("private", 1, (8, 1, 5, 0, 0, 0, 2, 2, 0)),
        ("chassis-local", 1, (9, 4, 33, 1 << 40, 3, 3, 28, 3, 1)),
        ("mismatch /25", 2, (2, 77, 25, b"\xc0\x00\x02\xff")),
        ("mismatch /32", 2, (2, 5, 32, b"\x0a\x01\x02\x03")),
        ("mismatch /128", 2, (28, 9, 128, bytes(range(1, 17)))),
        ("mismatch /0", 2, (2, 1, 0, b"")),
    ]


def cbytes(bs):
    return "{" + ", ".join(str(x) for x in bs) + "}" if bs else "{0}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['#include "rtsm_ref.h"', "", "namespace {"]
    cs = cases()
    exp = []
    for i, (name, kind, args, ) in enumerate(cs):
        e = rtsm(*args) if kind == 0 else rnhsm(*args) if kind == 1 else ifmm(*args)
        exp.append(e)
        lines.append(f"const uint8_t exp{i}[] = {cbytes(e)};")
        if kind == 2:
            words = (args[2] + 31) // 32
            pfx = (args[3] + b"\0" * 4 * words)[:4 * words]
            lines.append(f"const uint8_t pfx{i}[] = {cbytes(pfx)};")
        if kind == 0:
            words = (args[6] + 31) // 32
            pfx = (args[7] + b"\0" * 4 * words)[:4 * words]
            lines.append(f"const uint8_t pfx{i}[] = {cbytes(pfx)};")
    lines += ["} // namespace", "", "const RtsmCase rtsm_cases[] = {"]
    for i, (name, kind, args) in enumerate(cs):
        if kind == 0:
            op, private, af, rttype, ka, kb, plen, prefix, qual, sel, value, recs = args
            lines.append(f'    {{.name = "{name}", .kind = 0, .op = {op}, .priv = {int(private)}, '
                         f".af = {af}, .type = {rttype}, .key_a = {ka}, .key_b = {kb}, "
                         f".plen = {plen}, .prefix = pfx{i}, .qual = {qual}u, .sel = {sel}, "
                         f".value = {value}, .nrecs = {len(recs)}u, "
                         f".bytes = exp{i}, .len = {len(exp[i])}u}},")
        elif kind == 2:
            af, ifl, plen, addr = args
            lines.append(f'    {{.name = "{name}", .kind = 2, .af = {af}, .plen = {plen}, '
                         f".prefix = pfx{i}, .index = {ifl}u, .bytes = exp{i}, .len = {len(exp[i])}u}},")
        else:
            seq, hflags, index, c1, c2, mode, af, nhtype, flags = args
            lines.append(f'    {{.name = "{name}", .kind = 1, .seq = {seq}u, .hflags = {hflags}, '
                         f".af = {af}, .type = {nhtype}, .nhflags = {flags}, .mode = {mode}, "
                         f".index = {index}u, .c1 = {c1}ull, .c2 = {c2}ull, "
                         f".bytes = exp{i}, .len = {len(exp[i])}u}},")
    lines += ["};", f"const unsigned rtsm_ncases = {len(cs)};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
