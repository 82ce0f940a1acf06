#!/usr/bin/env python3
"""Expected bytes of the flow aggregator's messages (types 73-78, their
delete forms) and of the services-card messages (types 53 and 54, the
type-53 delete), laid out with Python's struct from the layout tables:
the 24-byte header (0, version, type, op, flags 0, total length,
sequence, word at 16, fixed-part length, two zero bytes), the body at its
offsets, names as their characters, a NUL and zeros up to a multiple of 4.
Little-endian (i386).

--out writes a C++ unit for the host test; --header writes the IPsec
notices as a header for the kernel test."""

import argparse
import struct


def header(b, version, mtype, op, total, seq, fixed, word16=0):
    struct.pack_into("<IBBBBIIIHBB", b, 0, 0, version, mtype, op, 0, total, seq, word16,
                     fixed, 0, 0)


def cut(s, room):
    return s.encode()[: room - 1]


def padded(s, room):
    raw = cut(s, room) + b"\0"
    return raw + b"\0" * ((4 - len(raw) % 4) % 4)


def hist(op, seq, present, hid, word, name, bkts):
    if not present:
        b = bytearray(44)
        header(b, 101, 73, op, 44, seq, 44)
        struct.pack_into("<I", b, 32, hid)
        return bytes(b)
    body = padded(name, 256) + bkts
    b = bytearray(44) + body
    header(b, 101, 73, op, len(b), seq, 44)
    struct.pack_into("<IIBB", b, 32, hid, word, (len(cut(name, 256)) + 1) & 0xff, len(bkts))
    return bytes(b)


def inst(op, seq, index, s1, s2, b1, b2, lst, names, extra, params):
    body = padded(names[0], 256) + padded(names[1], 256) + padded(names[2], 64)
    b = bytearray(848) + body
    header(b, 101, 74, op, len(b), seq, 848)
    struct.pack_into("<IIHHBB", b, 32, index, 0, s1, s2, b1, b2)
    b[48:60] = extra
    b[60:828] = params
    struct.pack_into("<I", b, 828, len(lst))
    for i, v in enumerate(lst):
        b[832 + i] = v
    struct.pack_into("<III", b, 836, len(cut(names[0], 256)) + 1,
                     len(cut(names[1], 256)) + 1, len(cut(names[2], 64)) + 1)
    return bytes(b)


def flt(op, seq, fid, name):
    b = bytearray(44) + padded(name, 256)
    header(b, 101, 75, op, len(b), seq, 44)
    struct.pack_into("<III", b, 32, fid, len(cut(name, 256)) + 1, 0)
    return bytes(b)


def flft(op, seq, present, entries):
    if not present:
        b = bytearray(36)
        header(b, 101, 76, op, 36, seq, 36)
        return bytes(b)
    b = bytearray(36) + entries
    header(b, 101, 76, op, len(b), seq, 36)
    struct.pack_into("<I", b, 32, len(entries) // 16)
    return bytes(b)


def cfg(op, seq, pic, w1, w2, name):
    b = bytearray(48) + padded(name, 256)
    header(b, 101, 77, op, len(b), seq, 48)
    struct.pack_into("<IIII", b, 32, pic, w1, w2, len(cut(name, 256)) + 1)
    return bytes(b)


def stats(op, seq, block):
    def txt(at, room):
        raw = block[at:at + room - 1].split(b"\0")[0]
        return raw
    name, ifname = txt(484, 256), txt(740, 60)
    parts = b""
    lens = []
    for t in (name, ifname):
        if t:
            raw = t + b"\0"
            parts += raw + b"\0" * ((4 - len(raw) % 4) % 4)
            lens.append(len(raw))
        else:
            lens.append(0)
    b = bytearray(44) + parts + block
    header(b, 99, 78, op, len(b), seq, 44)
    struct.pack_into("<IIIII", b, 24, 0, 0, lens[0], lens[1], 800)
    return bytes(b)


# Deletes: the name unpadded, ending right after its NUL. The histogram,
# instance and filter deletes carry the key in the header word at 16 and
# (as this kernel writes them) in their key field at 32 as well.
def aggr_delete(sub, key, name):
    raw = cut(name, 256) + b"\0"
    if sub == 0:
        b = bytearray(44) + raw
        header(b, 101, 73, 3, len(b), 0, 44, key)
        struct.pack_into("<I", b, 32, key)
        b[40] = len(raw) & 0xff     # one byte: a 255-character name wraps
    elif sub == 1:
        b = bytearray(848) + raw
        header(b, 101, 74, 3, len(b), 0, 848, key)
        struct.pack_into("<I", b, 32, key)
        struct.pack_into("<I", b, 836, len(raw))
    elif sub == 2:
        b = bytearray(44) + raw
        header(b, 101, 75, 3, len(b), 0, 44, key)
        struct.pack_into("<I", b, 32, key)
        struct.pack_into("<I", b, 36, len(raw))
    elif sub == 3:
        b = bytearray(36)
        header(b, 101, 76, 3, 36, 0, 36)
    else:
        b = bytearray(48) + raw
        header(b, 101, 77, 3, len(b), 0, 48)
        struct.pack_into("<II", b, 32, key, 0)
        struct.pack_into("<I", b, 44, len(raw))
    return bytes(b)


def asp(op, seq, data_len, attr, k1, k2, tag):
    b = bytearray(44)
    header(b, 102, 53, op, 44, seq, 44)
    struct.pack_into("<I", b, 24, data_len)
    struct.pack_into("<HHHH", b, 36, attr, k1, k2, tag)
    return bytes(b)


def asp_delete(attr, k1, k2, n):
    return asp(3, 0, n, attr, k1, k2, 0)


def ipsec(event, seq, data):
    total = 28 + (len(data) + 3) // 4 * 4
    b = bytearray(total)
    header(b, 99, 54, event, total, seq, 28)
    struct.pack_into("<I", b, 24, len(data))
    b[28:28 + len(data)] = data
    return bytes(b)


def pattern(n, salt):
    return bytes((i * 7 + salt) & 0xff for i in range(n))


# (name, kind, op, seq, words[8], names[3], data, expected)
def cases():
    z = [0] * 8
    out = []
    bk = pattern(16, 3)
    out += [
        ("absent histogram: its index only", 73, 4, 9, [0, 1] + [0] * 6, ["", "", ""], b"",
         hist(4, 9, False, 1, 0, "", b"")),
        ("histogram, 3-character name, two buckets", 73, 1, 0, [1, 0, 0xabcd, 2] + [0] * 4,
         ["h01", "", ""], bk, hist(1, 0, True, 0, 0xabcd, "h01", bk)),
        ("histogram, 255-character name", 73, 5, 77, [1, 1, 5, 0] + [0] * 4,
         ["n" * 255, "", ""], b"", hist(5, 77, True, 1, 5, "n" * 255, b"")),
    ]
    ex, pa = pattern(12, 1), pattern(768, 2)
    out += [
        ("instance with three names and two list values", 74, 1, 0,
         [7, 0x1234, 0xfedc, 0x11, 0x22, 2, 0x33, 0x44], ["inst-a", "fspec-b", "f" * 63],
         ex + pa, inst(1, 0, 7, 0x1234, 0xfedc, 0x11, 0x22, [0x33, 0x44],
                       ["inst-a", "fspec-b", "f" * 63], ex, pa)),
        ("instance, long names, no list", 74, 8, 5, [1, 0, 0, 0, 0, 0, 0, 0],
         ["i" * 255, "s" * 4, "x"], ex + pa,
         inst(8, 5, 1, 0, 0, 0, 0, [], ["i" * 255, "s" * 4, "x"], ex, pa)),
        ("filter", 75, 4, 3, [2] + [0] * 7, ["flt-1", "", ""], b"", flt(4, 3, 2, "flt-1")),
        ("absent fast filter", 76, 4, 1, z, ["", "", ""], b"", flft(4, 1, False, b"")),
        ("fast filter, three entries", 76, 2, 0, [1, 3] + [0] * 6, ["", "", ""],
         pattern(48, 9), flft(2, 0, True, pattern(48, 9))),
        ("fast filter, 32 entries", 76, 1, 0, [1, 32] + [0] * 6, ["", "", ""],
         pattern(512, 4), flft(1, 0, True, pattern(512, 4))),
        ("configuration", 77, 4, 8, [5, 0x10, 0x20] + [0] * 5, ["pic-5", "", ""], b"",
         cfg(4, 8, 5, 0x10, 0x20, "pic-5")),
    ]
    blk = bytearray(pattern(800, 6))
    blk[484:484 + 256] = b"inst-a" + b"\0" * 250
    blk[740:800] = b"ms-1/0/0" + b"\0" * 52
    noname = bytearray(pattern(800, 8))
    noname[484] = 0
    noname[740] = 0
    longname = bytearray(pattern(800, 1))
    longname[484:740] = b"L" * 256
    longname[740:800] = b"I" * 60
    out += [
        ("statistics reply with both names", 78, 4, 0x41, z, ["", "", ""], bytes(blk),
         stats(4, 0x41, bytes(blk))),
        ("statistics reply without names", 78, 5, 2, z, ["", "", ""], bytes(noname),
         stats(5, 2, bytes(noname))),
        ("statistics reply with unterminated names", 78, 4, 3, z, ["", "", ""],
         bytes(longname), stats(4, 3, bytes(longname))),
    ]
    out += [
        ("histogram delete, 4 characters", 100, 3, 0, [1] + [0] * 7, ["hist", "", ""], b"",
         aggr_delete(0, 1, "hist")),
        ("histogram delete, 255 characters", 100, 3, 0, [0] * 8, ["h" * 255, "", ""], b"",
         aggr_delete(0, 0, "h" * 255)),
        ("instance delete", 101, 3, 0, [9] + [0] * 7, ["inst-a", "", ""], b"",
         aggr_delete(1, 9, "inst-a")),
        ("filter delete", 102, 3, 0, [4] + [0] * 7, ["flt", "", ""], b"",
         aggr_delete(2, 4, "flt")),
        ("fast filter delete", 103, 3, 0, z, ["", "", ""], b"", aggr_delete(3, 0, "")),
        ("configuration delete", 104, 3, 0, [5] + [0] * 7, ["pic-5", "", ""], b"",
         aggr_delete(4, 5, "pic-5")),
        ("services-card node", 53, 4, 0x99, [102400, 0x0102, 7, 0xfffe, 0x5a5a, 0, 0, 0],
         ["", "", ""], b"", asp(4, 0x99, 102400, 0x0102, 7, 0xfffe, 0x5a5a)),
        ("services-card delete with data", 153, 3, 0, [0x0102, 7, 0xfffe, 1000, 0, 0, 0, 0],
         ["", "", ""], b"", asp_delete(0x0102, 7, 0xfffe, 1000)),
        ("services-card delete without data", 153, 3, 0, [0, 1, 2, 0, 0, 0, 0, 0],
         ["", "", ""], b"", asp_delete(0, 1, 2, 0)),
    ]
    for n in (0, 1, 4, 5, 7):
        d = pattern(n, 0x40)
        out.append((f"IPsec notice of {n} bytes", 54, 1, 0, z, ["", "", ""], d,
                    ipsec(1, 0, d)))
    return out


def cbytes(b):
    return "{" + ", ".join(str(x) for x in b) + "}" if b else "{0}"


def cstr(s):
    return '"' + s + '"'


def write_unit(path):
    lines = ['#include "aggr_msg_ref.h"', "", "namespace {"]
    cs = cases()
    for i, c in enumerate(cs):
        lines.append(f"const uint8_t data{i}[] = {cbytes(c[6])};")
        lines.append(f"const uint8_t exp{i}[] = {cbytes(c[7])};")
    lines += ["} // namespace", "", "const AggrMsgCase aggr_msg_cases[] = {"]
    for i, c in enumerate(cs):
        name, kind, op, seq, words, names = c[:6]
        w = ", ".join(f"{x}u" for x in words)
        n = ", ".join(cstr(x) for x in names)
        lines.append(f'    {{"{name}", {kind}, {op}, {seq}u, {{{w}}}, {{{n}}}, data{i}, '
                     f"{len(c[6])}u, exp{i}, {len(c[7])}u}},")
    lines += ["};", f"const unsigned aggr_msg_ncases = {len(cs)};", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


# The kernel test's IPsec notices: lengths 0, 1, 4 and 5.
def write_header(path):
    lines = ["#pragma once", "// IPsec notices from tests/host/aggr_msg_ref.py.", "",
             "#include \"sys/types.h\"", "", "struct ipsec_ref {", "\tuint32_t len;",
             "\tuint8_t data[8];", "\tuint32_t msglen;", "\tuint8_t msg[40];", "};", "",
             "static const struct ipsec_ref ipsec_refs[] = {"]
    for n in (0, 1, 4, 5):
        d = pattern(n, 0x40)
        m = ipsec(1, 0, d)
        lines.append(f"    {{{n}u, {cbytes(d)}, {len(m)}u, {cbytes(m)}}},")
    lines += ["};", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--header")
    a = ap.parse_args()
    if a.out:
        write_unit(a.out)
    if a.header:
        write_header(a.header)


if __name__ == "__main__":
    main()
