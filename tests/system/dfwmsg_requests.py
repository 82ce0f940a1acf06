#!/usr/bin/env python3
"""Filter requests (message type 14, TLV envelope) as a filter daemon
writes them, with program images from the test tree's compiler
(tests/dfw_enc.py): a whole program, one in two chunks, a refused one,
get and delete requests.

Writes one file of records: u16 name length, name, u32 length, bytes.
Usage: dfwmsg_requests.py OUT
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import dfw_enc as E  # noqa: E402

TLV_MAGIC, DFW_TYPE, DFW_VERSION = 0x5011, 14, 100


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def el(num, value):
    return struct.pack("<II", num, len(value)) + pad4(value)


def dfw(op, seq, index, total=0, offset=0, data=b"", whole=0):
    h = (el(2, struct.pack("<B", DFW_VERSION)) + el(3, struct.pack("<B", DFW_TYPE)) +
         el(4, struct.pack("<B", op)) + el(7, struct.pack("<I", seq)))
    out = el(1, h) + el(2, struct.pack("<B", 2)) + el(4, struct.pack("<I", total))
    out += el(5, struct.pack("<I", offset)) + el(6, struct.pack("<I", index))
    out += el(7, struct.pack("<B", whole))
    if data:
        out += el(8, data)
    return struct.pack("<III", TLV_MAGIC, len(out), DFW_TYPE) + out


def program(name, ident):
    p = E.Program(name=name, ident=ident)
    p.counters = ["a", "b", "c"]
    for k in range(3):
        p.term([(1, 16, 0, 0, [6, 17, 1][k], 0)], E.Entry(0, flags=1, counter=k))
    p.default = E.Entry(1)
    return p.image()[0]


def wire_program(ident=b"wire", udp9="udp9"):
    """fxp0's input filter of the wire case (dfw_sys_wire.py), chip-0 key:
    protocol at 16, the destination port at 19. ICMP accepted, UDP to 9
    discarded (and alerted), TCP to 7 rejected with a reset, UDP to 5
    rejected with unreachable code 13; each counted and logged; UDP to 11
    policed by the shared policer "pol11" (counted, not logged); the rest
    accepted. The replacement renames the counter of port 9."""
    p = E.Program(name="wirein", ident=ident, flags=1)
    p.counters = ["icmp", "pol11", "tcp7", "udp5", udp9]  # in name order
    # No refill: the first packet starts the policer, the 3000-byte burst
    # lets two more of 1200 bytes through.
    p.policers = [("pol11", 0, 3000, 0x08, 0)]
    log = 1 | 2  # count and log
    p.term([(1, 16, 0, 0, 1, 0)], E.Entry(0, flags=log, counter=0))
    p.term([(1, 16, 0, 0, 17, 0), (6, 19, 0, 0, 9, 0)], E.Entry(1, flags=log | 8, counter=4))
    p.term([(1, 16, 0, 0, 6, 0), (6, 19, 0, 0, 7, 0)], E.Entry(3, 255, flags=log, counter=2))
    p.term([(1, 16, 0, 0, 17, 0), (6, 19, 0, 0, 5, 0)], E.Entry(3, 13, flags=log, counter=3))
    p.term([(1, 16, 0, 0, 17, 0), (6, 19, 0, 0, 11, 0)],
           E.Entry(0, flags=0x10 | 1, policer=0, counter=1))
    p.default = E.Entry(0)
    return p.image()[0]


def wire_second():
    """A second filter naming the shared policer: ICMP and UDP to 11 counted,
    UDP to 11 policed, the rest accepted."""
    p = E.Program(name="wireb", ident=b"wireb", flags=1)
    p.counters = ["icmp", "pol11"]
    p.policers = [("pol11", 0, 3000, 0x08, 0)]
    p.term([(1, 16, 0, 0, 1, 0)], E.Entry(0, flags=1, counter=0))
    p.term([(1, 16, 0, 0, 17, 0), (6, 19, 0, 0, 11, 0)],
           E.Entry(0, flags=0x10 | 1, policer=0, counter=1))
    p.default = E.Entry(0)
    return p.image()[0]


def requests():
    one = program("sysdfw", b"one")
    two = program("sysdfw2", b"two")
    half = len(two) // 2
    bad = bytearray(one)
    bad[0:4] = b"\x01\x02\x03\x04"
    # The validator still sees a program whose code length reads 0, and
    # a section length past what was sent is refused before it.
    no_code = bytearray(one)
    no_code[328:332] = b"\0\0\0\0"
    pol_past = bytearray(one)
    pol_past[308:312] = struct.pack("<I", len(one) + 1)
    skew = 400 if half != 400 else 404
    return [
        ("add", dfw(1, 41, 300, len(one), 0, one)),
        ("part1", dfw(1, 42, 301, len(two), 0, two[:half])),
        ("part2", dfw(1, 43, 301, len(two), half, two[half:])),
        ("bad", dfw(1, 44, 302, len(bad), 0, bytes(bad))),
        ("get", dfw(4, 45, 300, whole=1)),
        ("get_header", dfw(4, 46, 301)),
        ("get_missing", dfw(4, 47, 999)),
        ("delete300", dfw(3, 48, 300)),
        ("delete301", dfw(3, 49, 301)),
        ("image", one),
        ("chunk_skewed", dfw(1, 53, 301, len(two), skew, two[skew:])),
        ("total_343", dfw(1, 54, 303, 343, 0, one[:343])),
        ("code_len_0", dfw(1, 55, 304, len(one), 0, bytes(no_code))),
        ("pol_past_end", dfw(1, 56, 305, len(one), 0, bytes(pol_past))),
        ("get_short_header", dfw(4, 57, 300, data=one[:100])),
        ("replace", dfw(2, 58, 300, len(two), 0, two)),
        ("wire_add", dfw(1, 51, 310, len(wire_program()), 0, wire_program())),
        ("wire_delete", dfw(3, 52, 310)),
        ("wire_replace", dfw(2, 59, 310, len(wire_program(b"wire2", "udp9x")), 0,
                             wire_program(b"wire2", "udp9x"))),
        ("wireb_add", dfw(1, 60, 311, len(wire_second()), 0, wire_second())),
        ("wireb_delete", dfw(3, 61, 311)),
    ]


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
