#!/usr/bin/env python3
"""Expected bytes of the flow collector's parameter-set, commit-marker and
fspec-table messages (types 58 and 60), laid out with Python's struct from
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
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
