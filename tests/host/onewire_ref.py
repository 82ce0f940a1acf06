#!/usr/bin/env python3
"""Reference CRCs of the 1-wire memories, typed apart from the kernel's,
for tests/host/onewire_crc_test.cc: the 1-wire CRC-8 (x^8 + x^5 + x^4 + 1,
least significant bit first, start 0) over random buffers and over the
published ROM example, and the DS2502 page CRC (CRC-16 polynomial 0x8005,
most significant bit first, start 0, bytes 29 down to 0) over random
pages. The buffers come from a fixed seed."""

import argparse
import random


def crc8(data):
    c = 0
    for b in data:
        for _ in range(8):
            mix = (c ^ b) & 1
            c >>= 1
            if mix:
                c ^= 0x8C
            b >>= 1
    return c


def page_crc(page):
    c = 0
    for b in reversed(page[:30]):
        for k in range(8):
            bit = (b >> (7 - k)) & 1
            top = (c >> 15) & 1
            c = ((c << 1) | bit) & 0xFFFF
            if top:
                c ^= 0x8005
    return c


def c_bytes(data):
    return "{" + ", ".join("0x%02x" % b for b in data) + "}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    rng = random.Random(0x1A2B)
    rows8 = []
    for _ in range(64):
        n = rng.randint(1, 40)
        data = bytes(rng.randrange(256) for _ in range(n))
        rows8.append((data, crc8(data)))
    # The application note's ROM: family 0x02, serial 0x000001B81C, CRC 0xA2.
    rom = bytes([0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00])
    assert crc8(rom) == 0xA2 and crc8(rom + b"\xa2") == 0
    rows16 = []
    for _ in range(32):
        page = bytes(rng.randrange(256) for _ in range(30))
        rows16.append((page, page_crc(page)))
    with open(args.out, "w") as f:
        f.write("// Written by tests/host/onewire_ref.py.\n")
        f.write('#include "onewire_ref.h"\n\n')
        f.write("const onewire_crc8_row onewire_crc8_rows[] = {\n")
        for data, c in rows8:
            f.write("    {%d, %s, 0x%02x},\n" % (len(data), c_bytes(data), c))
        f.write("};\nconst int onewire_crc8_count = %d;\n\n" % len(rows8))
        f.write("const onewire_page_row onewire_page_rows[] = {\n")
        for page, c in rows16:
            f.write("    {%s, 0x%04x},\n" % (c_bytes(page), c))
        f.write("};\nconst int onewire_page_count = %d;\n\n" % len(rows16))
        f.write("const uint8_t onewire_rom_example[8] = %s;\n" % c_bytes(rom + bytes([crc8(rom)])))


if __name__ == "__main__":
    main()
