#!/usr/bin/env python3
"""Expected bytes of the flow collector's parameter-set, commit-marker,
fspec-table, interface-map, card-event and statistics messages (types
58-67), laid out with
Python's struct from
the layout tables: the header (0, version, type, op, flags 0, total
length, sequence, 0, fixed-part length), the body at its offsets, texts of
at most their size less one character, zero-filled. Writes a C++ unit the
host test reads. Little-endian (i386)."""

import argparse
import struct


def header(b, version, mtype, op, total, seq, fixed):
    struct.pack_into("<IBBBBIIIH", b, 0, 0, version, mtype, op, 0, total, seq, 0, fixed)


def text(s, size):
    raw = s.encode()[: size - 1]
    return raw + b"\0" * (size - len(raw))


def params(op, seq, index, words, texts):
    b = bytearray(1984)
    header(b, 101, 58, op, 1984, seq, 1984)
    struct.pack_into("<I", b, 32, index)
    if op != 3:
        struct.pack_into("<II", b, 36, words[0], words[1])
        for i, off in enumerate((44, 300, 556, 812, 1068, 1324)):
            b[off:off + 256] = text(texts[i], 256)
    b[1640:1896] = text(texts[6], 256)
    struct.pack_into("<II", b, 1896, words[2], words[3])
    b[1904:1968] = text(texts[7], 64)
    struct.pack_into("<III", b, 1968, words[4], words[5], words[6])
    return bytes(b)


def marker(op):
    b = bytearray(1984)
    header(b, 101, 58, op, 1984, 0, 1984)
    struct.pack_into("<I", b, 1980, 1)
    return bytes(b)


def fspec(op, seq, index, stored):
    n = len(stored) // 524
    total = 40 + 524 * n
    b = bytearray(total)
    header(b, 100, 60, op, total, seq, 40)
    struct.pack_into("<I", b, 32, index)
    if op != 3:
        struct.pack_into("<I", b, 36, 524 * n)
        b[40:total] = stored[:524 * n]
    return bytes(b)


def cases():
    words = [0x11111111, 0x22222222, 5, 6, 8, 9, 0xfffffffe]
    texts = ["collector-a", "x" * 255, "", "second", "t3a", "t3b", "template", "n" * 63]
    ents = bytes((i * 7 + 3) & 0xff for i in range(2 * 524))
    odd = bytes((i * 5 + 1) & 0xff for i in range(600))
    return [
        ("params_add", "params", 1, 0, 1, words, texts, b"", params(1, 0, 1, words, texts)),
        ("params_read", "params", 4, 0x01020304, 2, words, texts, b"",
         params(4, 0x01020304, 2, words, texts)),
        ("params_delete", "params", 3, 0, 0, words, texts, b"", params(3, 0, 0, words, texts)),
        ("marker_add", "marker", 1, 0, 2, [0] * 7, [""] * 8, b"", marker(1)),
        ("marker_delete", "marker", 3, 0, 2, [0] * 7, [""] * 8, b"", marker(3)),
        ("fspec_two", "fspec", 1, 0, 2, [0] * 7, [""] * 8, ents, fspec(1, 0, 2, ents)),
        ("fspec_delete", "fspec", 3, 0, 1, [0] * 7, [""] * 8, ents, fspec(3, 0, 1, ents)),
        ("fspec_odd", "fspec", 4, 77, 0, [0] * 7, [""] * 8, odd, fspec(4, 77, 0, odd)),
        ("fspec_empty", "fspec", 4, 78, 0, [0] * 7, [""] * 8, b"", fspec(4, 78, 0, b"")),
        # Replication deletes: the saved index and nothing else.
        ("repl_params_delete", "del_params", 3, 0, 2, [0] * 7, [""] * 8, b"",
         params(3, 0, 2, [0] * 7, [""] * 8)),
        ("repl_marker_delete", "del_marker", 3, 0, 0, [0] * 7, [""] * 8, b"", marker(3)),
        ("repl_fspec_delete", "del_fspec", 3, 0, 1, [0] * 7, [""] * 8, b"",
         fspec(3, 0, 1, b"")),
    ]


def icpmap(op, seq, mo_name, name2, word, stored):
    n = 0 if op == 3 else len(stored) // 128
    total = 164 + 128 * n
    b = bytearray(total)
    header(b, 100, 59, op, total, seq, 164)
    struct.pack_into("<II", b, 32, n, 128 * n)
    b[40:100] = text(mo_name, 60)
    b[100:160] = text(name2, 60)
    struct.pack_into("<I", b, 160, word)
    b[164:total] = stored[:128 * n]
    return bytes(b)


def ifsmap(op, seq, word, cp, iif, fspec_name):
    b = bytearray(412)
    header(b, 100, 61, op, 412, seq, 412)
    struct.pack_into("<I", b, 32, 0 if op == 3 else word)
    b[36:96] = text(cp, 60)
    b[96:156] = text(iif, 60)
    b[156:412] = text(fspec_name, 256)
    return bytes(b)


def stats(mtype, op, seq, block):
    total, end = (624, 560) if mtype == 66 else (288, 224)
    b = bytearray(total)
    header(b, 100, mtype, op, total, seq, total)
    b[32:end] = block
    return bytes(b)


# The driver's event records in their natural C layout (i386), handed to
# the writers as bytes.
def du_rec(w, flag, t):
    return struct.pack("<IIIB256s3x", w[0], w[1], w[2], flag, t.encode())


def ff_rec(w, t1, t2, t3, t4):
    return struct.pack("<IIII256s116s256s256s", *w, t1.encode(), t2.encode(), t3.encode(),
                       t4.encode())


def ol_rec(w, flag):
    return struct.pack("<IIIIIB3x", *w, flag)


def du_msg(op, w, flag, t):
    b = bytearray(304)
    header(b, 100, 62, op, 304, 0, 304)
    struct.pack_into("<III", b, 32, w[0], w[2], w[1])
    b[44:300] = text(t, 256)
    b[300] = flag
    return bytes(b)


def ff_msg(op, w, t1, t2, t3, t4):
    b = bytearray(932)
    header(b, 100, 63, op, 932, 0, 932)
    struct.pack_into("<IIII", b, 32, w[0], w[3], w[2], w[1])
    b[48:164] = text(t2, 116)
    b[164:420] = text(t4, 256)
    b[420:676] = text(t1, 256)
    b[676:932] = text(t3, 256)
    return bytes(b)


def ol_msg(mtype, op, w, flag):
    b = bytearray(56)
    header(b, 100, mtype, op, 56, 0, 56)
    first, second = (w[1], w[0]) if mtype == 64 else (w[0], w[1])
    struct.pack_into("<IIIIII", b, 32, first, second, w[2], w[3], w[4], flag)
    return bytes(b)


def map_cases():
    ents = bytes((i * 11 + 2) & 0xff for i in range(2 * 128))
    long_name = "f" * 255
    # (name, type, op, seq, word, name1, name2, name3, entries, bytes)
    cs_block = bytes((i * 7 + 1) & 0xff for i in range(528))
    cs_block = cs_block[:512] + struct.pack("<I", 0x00010005) + cs_block[516:]
    fs_block = bytes((i * 13 + 4) & 0xff for i in range(192))
    # Every byte of every word differs, so a writer that drops one shows.
    w = (0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff01, 0xf0e1d2c3)
    t256 = "d" * 256   # no NUL within its room: cut to 255
    return [
        ("dst_unavail", 62, 1, 0, 0, "", "", "", du_rec(w, 0xfe, t256),
         du_msg(1, w, 0xfe, t256)),
        ("file_fail", 63, 2, 0, 0, "", "", "", ff_rec(w[:4], "one", "t" * 116, "three", t256),
         ff_msg(2, w[:4], "one", "t" * 116, "three", t256)),
        # Every text filling its room: each is cut one short of it.
        ("file_fail_full", 63, 2, 0, 0, "", "", "",
         ff_rec(w[:4], "a" * 256, "b" * 116, "c" * 256, "e" * 256),
         ff_msg(2, w[:4], "a" * 256, "b" * 116, "c" * 256, "e" * 256)),
        ("ovload", 64, 1, 0, 0, "", "", "", ol_rec(w, 0x81), ol_msg(64, 1, w, 0x81)),
        ("mem_ovload", 65, 1, 0, 0, "", "", "", ol_rec(w, 0x81), ol_msg(65, 1, w, 0x81)),
        ("stats", 66, 4, 0x51, 0, "", "", "", cs_block, stats(66, 4, 0x51, cs_block)),
        ("file_stats", 67, 4, 0, 0, "", "", "", fs_block, stats(67, 4, 0, fs_block)),
        ("icp_add", 59, 1, 0, 0xabcd, "cp-1/0/0.0", "second", "", ents,
         icpmap(1, 0, "cp-1/0/0.0", "second", 0xabcd, ents)),
        ("icp_read", 59, 4, 0x4242, 7, "cp-1/0/0.0", "n" * 59, "", ents[:128],
         icpmap(4, 0x4242, "cp-1/0/0.0", "n" * 59, 7, ents[:128])),
        ("icp_delete", 59, 3, 0, 7, "cp-1/0/0.0", "second", "", ents,
         icpmap(3, 0, "cp-1/0/0.0", "second", 7, b"")),
        ("ifs_add", 61, 1, 0, 0x99, "cp-1/0/0", "ge-0/0/0.5", long_name, b"",
         ifsmap(1, 0, 0x99, "cp-1/0/0", "ge-0/0/0.5", long_name)),
        ("ifs_delete", 61, 3, 0, 0x99, "cp-1/0/0", "ge-0/0/0.5", "fs", b"",
         ifsmap(3, 0, 0x99, "cp-1/0/0", "ge-0/0/0.5", "fs")),
        # Replication deletes from the saved identity (type + 100): a
        # collector map's names only its unit, the rest zero.
        ("repl_icp_delete", 159, 3, 0, 0, "cp-1/0/0.0", "", "", b"",
         icpmap(3, 0, "cp-1/0/0.0", "", 0, b"")),
        ("repl_ifs_delete", 161, 3, 0, 0, "cp-1/0/0", "ge-0/0/0.5", long_name, b"",
         ifsmap(3, 0, 0, "cp-1/0/0", "ge-0/0/0.5", long_name)),
    ]


def cbytes(b):
    return "{" + ", ".join(str(x) for x in b) + "}" if b else "{0}"


def cstr(s):
    return '"' + s + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    kinds = {"params": 2, "marker": 1, "fspec": 0, "del_params": 10, "del_marker": 11,
             "del_fspec": 12}
    lines = ['#include "cp_msg_ref.h"', "", "namespace {"]
    cs = cases()
    for i, c in enumerate(cs):
        lines.append(f"const uint8_t ents{i}[] = {cbytes(c[7])};")
        lines.append(f"const uint8_t exp{i}[] = {cbytes(c[8])};")
    lines += ["} // namespace", "", "const CpMsgCase cp_msg_cases[] = {"]
    for i, c in enumerate(cs):
        name, kind, op, seq, index, words, texts = c[:7]
        w = ", ".join(f"{x}u" for x in words)
        t = ", ".join(cstr(x) for x in texts)
        lines.append(f'    {{"{name}", {kinds[kind]}, {op}, {seq}u, {index}u, {{{w}}}, {{{t}}}, '
                     f"ents{i}, {len(c[7])}u, exp{i}, {len(c[8])}u}},")
    lines += ["};", f"const unsigned cp_msg_ncases = {len(cs)};", ""]
    ms = map_cases()
    lines += ["namespace {"]
    for i, c in enumerate(ms):
        lines.append(f"const uint8_t ments{i}[] = {cbytes(c[8])};")
        lines.append(f"const uint8_t mexp{i}[] = {cbytes(c[9])};")
    lines += ["} // namespace", "", "const CpMapCase cp_map_cases[] = {"]
    for i, c in enumerate(ms):
        name, mtype, op, seq, word, n1, n2, n3 = c[:8]
        lines.append(f'    {{"{name}", {mtype}, {op}, {seq}u, {word}u, {{{cstr(n1)}, {cstr(n2)}, '
                     f"{cstr(n3)}}}, ments{i}, {len(c[8])}u, mexp{i}, {len(c[9])}u}},")
    lines += ["};", f"const unsigned cp_map_ncases = {len(ms)};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
