#!/usr/bin/env python3
"""ISA Plug and Play reference values, transcribed on their own from the
Plug and Play ISA Specification: the 32-byte initiation key as published
(checked against the key's LFSR run bit by bit), the serial identifier's
checksum computed bit by bit over the 64 identifier bits, and the EISA
text of compressed ids read as a big-endian 16-bit word of letters.

    pnp_ref.py --out pnp_ref.h
"""
import argparse
import struct

KEY = [0x6A, 0xB5, 0xDA, 0xED, 0xF6, 0xFB, 0x7D, 0xBE,
       0xDF, 0x6F, 0x37, 0x1B, 0x0D, 0x86, 0xC3, 0x61,
       0xB0, 0x58, 0x2C, 0x16, 0x8B, 0x45, 0xA2, 0xD1,
       0xE8, 0x74, 0x3A, 0x9D, 0xCE, 0xE7, 0x73, 0x39]


def key_lfsr():
    """The key's 8-bit LFSR: shift right, new bit 7 = bit0 xor bit1."""
    bits = [(0x6A >> i) & 1 for i in range(8)]   # bit i of the register
    out = []
    for _ in range(32):
        out.append(sum(b << i for i, b in enumerate(bits)))
        new = bits[0] ^ bits[1]
        bits = bits[1:] + [new]
    return out


assert key_lfsr() == KEY


def checksum(ident8):
    """The checksum LFSR over the 64 bits, each byte low bit first."""
    reg = [(0x6A >> i) & 1 for i in range(8)]
    for byte in ident8:
        for i in range(8):
            bit = (byte >> i) & 1
            new = reg[0] ^ reg[1] ^ bit
            reg = reg[1:] + [new]
    return sum(b << i for i, b in enumerate(reg))


def eisa(ident):
    """Text of a compressed id whose memory bytes are little-endian."""
    b = struct.pack("<I", ident)
    word = (b[0] << 8) | b[1]
    letters = "".join(chr(0x40 + ((word >> s) & 0x1F)) for s in (10, 5, 0))
    return letters + "%02x%02x" % (b[2], b[3])


IDS = [(0x0100561e, 0x00000001), (0x26008c0e, 0x12345678),
       (0x8c4ac18c, 0xffffffff), (0x0000d041, 0x00000000),
       (0x31b4d10e, 0x0badf00d), (0x12345678, 0x9abcdef0),
       (0xa55aa55a, 0x5aa55aa5), (0x77889900, 0x00112233),
       (0x42008c0e, 0x00000042)]

EISA = [0x00004d3e, 0x0100561e, 0x26008c0e, 0x21008c0e, 0x0000d041,
        0x030cd041, 0xffffffff]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    assert eisa(0x00004d3e) == "ORM0000"
    out = ["// Written by tests/host/pnp_ref.py; do not edit.\n#pragma once\n",
           "#include <cstdint>\n\nnamespace pnp_ref {\n",
           "const uint8_t key[32] = {%s};\n" % ", ".join("0x%02x" % k for k in KEY),
           "struct ident { uint32_t vendor, serial; uint8_t checksum; };\n",
           "const ident idents[] = {\n"]
    for v, s in IDS:
        out.append("    {0x%08x, 0x%08x, 0x%02x},\n"
                   % (v, s, checksum(struct.pack("<II", v, s))))
    out.append("};\nstruct text { uint32_t id; const char *eisa; };\n"
               "const text texts[] = {\n")
    for i in EISA:
        out.append("    {0x%08x, \"%s\"},\n" % (i, eisa(i)))
    out.append("};\n} // namespace pnp_ref\n")
    with open(a.out, "w") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
