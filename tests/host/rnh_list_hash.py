#!/usr/bin/env python3
"""Expected member hashes of unilist next hops, from the polynomial
definition (bit-serial division over GF(2), no tables): prints the C++
rows that tests/host/rnh_list_test.cc holds."""

P1, P2 = 0x138C8, 0x122AF   # x^16 plus the low 16 bits


def mod_x16(b, poly):
    """b(x) * x^16 mod poly(x), b a byte."""
    v = b << 16
    for bit in range(23, 15, -1):
        if v & (1 << bit):
            v ^= poly << (bit - 16)
    return v & 0xFFFF


def table_hash(prefix, seed):
    if seed == 0:
        x = 0
        for c in prefix:
            x ^= ((c << 4) | (c >> 4)) & 0xFF
        return x * 257
    s = bytes(prefix) + bytes([seed >> 8, seed & 0xFF])
    r1 = r2 = 0
    for c in reversed(s):
        r1 = (((r1 << 8) | c) & 0xFFFF) ^ mod_x16(r1 >> 8, P1)
        r2 = (((r2 << 8) | c) & 0xFFFF) ^ mod_x16(r2 >> 8, P2)
    k = r2 & 15
    return ((r1 << k) | (r1 >> (16 - k))) & 0xFFFF if k else r1


CASES = [([10, 1], 0), ([10, 1], 1), ([192, 0, 2], 0x1234), ([0xFF, 0, 0, 1], 0xBEEF),
         ([], 7), ([172, 16, 5, 9], 0xFFFF), ([1], 0x8000)]

if __name__ == "__main__":
    print("T1[2..4]", [hex(mod_x16(b, P1)) for b in (2, 3, 0x80)],
          "T2", [hex(mod_x16(b, P2)) for b in (2, 3, 0x80)])
    for p, s in CASES:
        print("\t{{%s}, %d, 0x%04x, 0x%04x}," % (", ".join(str(c) for c in p), len(p), s,
                                                  table_hash(p, s)))
