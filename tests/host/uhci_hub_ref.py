#!/usr/bin/env python3
"""A second transcription of the UHCI root hub's control requests, typed
apart from the kernel's, for tests/host/uhci_hub_test.cc: for each request
(with the port registers it meets) the answer expected: refused or not, the
reply bytes, and the value written to the port register (if any)."""

import argparse
import struct

VENDOR_ID = 0x8086
VENDOR = "Intel"
DEVD = bytes([0x12, 0x01, 0x00, 0x01, 0x09, 0x00, 0x00, 0x40]) + struct.pack("<H", VENDOR_ID) + \
    bytes([0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01])
CONFD = bytes([9, 2, 25, 0, 1, 1, 0, 0x40, 0])
IFCD = bytes([9, 4, 0, 0, 1, 9, 0, 0, 0])
ENDPD = bytes([7, 5, 0x81, 3, 8, 0, 0xff])
HUBD = bytes([9, 0x29, 2, 0x0a, 0, 0x32, 0, 0, 0])
KEEP = 0x1244


def string(text, length):
    if length == 0:
        return b""
    out = bytes([2 * len(text) + 2])
    if length == 1:
        return out
    out += bytes([3])
    room = length - 2
    for c in text:
        if room < 2:
            break
        out += struct.pack("<H", ord(c))
        room -= 2
    return out


def port_status(x, isreset):
    st = 0x0100
    ch = 0
    if x & 0x0001: st |= 0x0001
    if x & 0x0002: ch |= 0x0001
    if x & 0x0004: st |= 0x0002
    if x & 0x0008: ch |= 0x0002
    if x & 0x0400: st |= 0x0008
    if x & 0x0800: ch |= 0x0008
    if x & 0x1000: st |= 0x0004
    if x & 0x0100: st |= 0x0200
    if isreset: ch |= 0x0010
    return struct.pack("<HH", st, ch)


def answer(rt, req, value, index, length, ports, isreset):
    """(ok, reply, write) where write is (port, value) or None."""
    key = rt << 8 | req
    if key in (0x0001, 0x0101, 0x0201, 0x0007, 0x010b, 0x020c, 0x2001, 0x2003):
        return True, b"", None
    if key == 0x0005:
        return value < 128, b"", None
    if key == 0x0009:
        return value in (0, 1), b"", None
    if key == 0x8000:
        return True, bytes([1, 0]) if length >= 2 else b"", None
    if key in (0x8100, 0x8200):
        return True, bytes([0, 0]) if length >= 2 else b"", None
    if key == 0x8006:
        t, i = value >> 8, value & 0xff
        if t == 1 and i == 0:
            return True, DEVD[:length], None
        if t == 2 and i == 0:
            return True, (CONFD + IFCD + ENDPD)[:length], None
        if t == 3:
            if length == 0:
                return True, b"", None
            if i == 1:
                return True, string(VENDOR, length), None
            if i == 2:
                return True, string("UHCI root hub", length), None
            return True, b"\0", None
        return False, b"", None
    if key == 0x8008:
        return True, bytes([1]) if length >= 1 else b"", None  # configured to 1 first
    if key == 0x810a:
        return True, bytes([0]) if length >= 1 else b"", None
    if key == 0xa000:
        return length == 4, bytes(4) if length == 4 else b"", None
    if key == 0xa006:
        if value & 0xff:
            return False, b"", None
        return True, HUBD[:length], None
    if key in (0xa300, 0xa302, 0x2301, 0x2303):
        if index not in (1, 2):
            return False, b"", None
        x = ports[index - 1]
        m = x & KEEP
        if key == 0xa300:
            if length != 4:
                return False, b"", None
            return True, port_status(x, isreset), None
        if key == 0xa302:
            return True, bytes([(x & 0x30) >> 4]) if length else b"", None
        if key == 0x2301:
            w = {1: x & 0x1240, 2: x & 0x0244, 4: x & 0x1044, 16: m | 0x0002,
                 17: m | 0x0008, 19: m | 0x0800}.get(value)
            if w is not None:
                return True, b"", (index, w)
            return value == 20, b"", None
        if key == 0x2303:
            w = {1: m | 0x0004, 2: m | 0x1000}.get(value)
            if w is not None:
                return True, b"", (index, w)
            return value == 8, b"", None
    return False, b"", None


def cases():
    regs = [(0x0080, 0x0080), (0x0195, 0x0093), (0x1f8f, 0x0a8b), (0x0c81, 0x1285)]
    plain = [(0x00, 1, v, 0, 0) for v in (0, 1, 5, 127, 128, 300)] + \
        [(0x00, 9, v, 0, 0) for v in (0, 1, 2)] + \
        [(rt, rq, 0, 0, 0) for rt, rq in ((0x00, 1), (0x01, 1), (0x02, 1), (0x00, 7),
                                          (0x01, 11), (0x02, 12), (0x20, 1), (0x20, 3),
                                          (0x00, 3), (0x40, 1))]
    for length in (0, 1, 2, 8):
        plain += [(0x80, 0, 0, 0, length), (0x81, 0, 0, 0, length), (0x82, 0, 0, 0, length),
                  (0x80, 8, 0, 0, length), (0x81, 10, 0, 0, length)]
    for length in (0, 1, 2, 8, 9, 10, 18, 20, 24, 25, 255):
        for value in (0x0100, 0x0101, 0x0200, 0x0201, 0x0300, 0x0301, 0x0302, 0x0303, 0x0400):
            plain.append((0x80, 6, value, 0, length))
        plain.append((0xa0, 6, 0x2900, 0, length))
        plain.append((0xa0, 6, 0x0000, 0, length))
    plain += [(0xa0, 6, 0x2901, 0, 9), (0xa0, 0, 0, 0, 4), (0xa0, 0, 0, 0, 3)]
    out = []
    for p in plain:
        out.append(p + (regs[0], 0))
    for ports in regs:
        for isreset in (0, 1):
            for index in (0, 1, 2, 3):
                for length in (0, 1, 3, 4):
                    out.append((0xa3, 0, 0, index, length, ports, isreset))
                    out.append((0xa3, 2, 0, index, length, ports, isreset))
                for f in (0, 1, 2, 3, 4, 8, 16, 17, 18, 19, 20, 21):
                    if f == 4:
                        out.append((0x23, 1, f, index, 0, ports, isreset))
                    else:
                        out.append((0x23, 1, f, index, 0, ports, isreset))
                        out.append((0x23, 3, f, index, 0, ports, isreset))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['// Written by uhci_hub_ref.py.', '#include "uhci_hub_ref.h"', '',
             "const struct uhci_hub_ref uhci_hub_refs[] = {"]
    for rt, rq, value, index, length, ports, isreset in cases():
        ok, reply, write = answer(rt, rq, value, index, length, ports, isreset)
        w_port, w_val = write if write else (0, 0)
        lines.append("\t{0x%02x, %d, 0x%04x, %d, %d, {0x%04x, 0x%04x}, %d, %d, %d, {%s}, %d, 0x%04x}," % (
            rt, rq, value, index, length, ports[0], ports[1], isreset, int(ok), len(reply),
            ", ".join("0x%02x" % b for b in reply) or "0", w_port, w_val))
    lines.append("};")
    lines.append("const int uhci_hub_refs_count = %d;" % len(cases()))
    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
