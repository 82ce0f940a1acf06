#!/usr/bin/env python3
"""Seeds for the partition-table fuzzer: a control byte (class in bits 0-1,
sector size 512 << bits 2-3, bit 4: the provider claims type 165, bit 5: the GPT header CRC is fixed up), the
type the provider claims for the extended class, then the image."""

import os
import struct
import sys
import zlib


def dos(flag, typ, start, size):
    return struct.pack("<BBBBBBBBII", flag, 0, 1, 0, typ, 0xfe, 0xff, 0xff, start, size)


def sector0(entries):
    s = bytearray(512)
    for i, e in enumerate(entries):
        s[446 + 16 * i:446 + 16 * i + 16] = e
    s[510:512] = b"\x55\xaa"
    return s


def label(parts):
    b = bytearray(276)
    struct.pack_into("<I", b, 0, 0x82564557)
    struct.pack_into("<I", b, 40, 512)
    struct.pack_into("<I", b, 132, 0x82564557)
    struct.pack_into("<H", b, 138, len(parts))
    for i, (off, size) in enumerate(parts):
        struct.pack_into("<IIIBBH", b, 148 + 16 * i, size, off, 0, 7, 8, 0)
    x = 0
    for i in range(0, 148 + 16 * len(parts), 2):
        x ^= struct.unpack_from("<H", b, i)[0]
    struct.pack_into("<H", b, 136, x)
    return bytes(b)


def gpt(count=128, entsz=128):
    img = bytearray(512 * 40)
    img[0:512] = sector0([dos(0, 0xEE, 1, 0xffffffff)])
    own = bytes.fromhex("b47c6e51cf6ed6118ff800022d09712b")
    for i, (first, last) in enumerate([(34, 39), (20, 25)]):
        e = 1024 + 128 * i
        img[e:e + 16] = own
        struct.pack_into("<QQ", img, e + 32, first, last)
    h = bytearray(92)
    h[0:8] = b"EFI PART"
    struct.pack_into("<IIIIQQQQ", h, 8, 0x10000, 92, 0, 0, 1, 39, 34, 39)
    struct.pack_into("<QII", h, 72, 2, count, entsz)
    struct.pack_into("<I", h, 16, zlib.crc32(bytes(h)) & 0xffffffff)
    img[512:512 + 92] = h
    return img


def ext():
    img = bytearray(512 * 64)
    for i in range(3):
        rec = 16 * i
        nxt = dos(0, 5, 16 * (i + 1), 16) if i < 2 else dos(0, 5, 0, 16)
        img[rec * 512:rec * 512 + 512] = sector0([dos(0, 0x83, 8, 16), nxt])
    return img


def main():
    out = sys.argv[1]
    seeds = {
        "mbr": bytes([0, 0]) + sector0([dos(0x80, 0xa5, 63, 1000), dos(0, 5, 2000, 100)]),
        "ext": bytes([1, 5]) + ext(),
        "bsd": bytes([2 | 0x10, 0]) + bytes(512) + label([(0, 100), (100, 50), (0, 200)]),
        "bsd64": bytes([2, 0]) + bytes(64) + label([(16, 16), (0, 0), (0, 64)]) + bytes(172),
        "gpt": bytes([3, 0]) + gpt(),
        "gptcrc": bytes([3 | 0x20, 0]) + gpt(),
        # Tables that once overran the entry copy or wrapped its size.
        "gpt_short_entries": bytes([3, 0]) + gpt(128, 64),
        "gpt_wrap": bytes([3, 0]) + gpt(0x02000001, 128),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
