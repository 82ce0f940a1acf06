#!/usr/bin/env python3
"""Expected bytes of the interface alarm and statistics messages (legacy
form, little-endian i386): device alarms (type 20), device statistics
(15), unit statistics (16), family statistics (70), MAC statistics (52)
and the MAC database (51, the two entry arrays from blocks 0 and 1), laid out with
Python's struct from the layout tables: the 24-byte common header, the
type's fixed part, the device name (at most 60 characters, NUL, padded to
4; 64 bytes when it fills 60), then the blocks present in table order,
each zero-padded to 4. Block k of a case holds ((k + 1) * 37 + j) & 0xff
at byte j. Writes a C++ unit the host test reads."""

import argparse
import struct

A, C, E = 124, 96, 24
POL = 248
FAM_A = 68
MEDIA = 24


def pad4(n):
    return (n + 3) & ~3


def block(k, n):
    return bytes(((k + 1) * 37 + j) & 0xff for j in range(n))


def name_area(name):
    n = min(len(name), 60)
    area = 64 if n >= 60 else 4 * ((n + 4) // 4)
    return name[:n].encode() + b"\0" * (area - n), n + 1


def hdr(version, mtype, op, flags, total, seq, hdrlen):
    return struct.pack("<IBBBBIIIHBB", 0, version, mtype, op, flags, total, seq, 0, hdrlen, 0, 0)


def scope_flags(scope):
    return {0: 0, 1: 0x01, 2: 0x04}[scope]


def padded(b):
    return b + b"\0" * (pad4(len(b)) - len(b))


def ifdsm(c):
    lens = [A, A, C, C, E, E, c["v1"], c["v1"], c["v2"], c["v2"]]
    present = [lens[k] if c["mask"] >> k & 1 else 0 for k in range(10)]
    name, nl = name_area(c["dev"])
    body = b"".join(padded(block(k, present[k])) for k in range(10) if present[k])
    total = 52 + len(name) + len(body)
    fixed = struct.pack("<HHBBBB6B4HHHH", 0, c["index"], c["kind"], 0x58, 0x59, nl,
                        *present[:6], *present[6:], 0, 0, 0)
    assert len(fixed) == 28
    return hdr(99, 15, c["op"], scope_flags(c["scope"]), total, c["seq"], 52) + fixed + name + body


def iflsm(c):
    lens = [A, A, c["v1"], c["v1"], POL, POL, c["v2"], c["v2"]]
    present = [lens[k] if c["mask"] >> k & 1 else 0 for k in range(8)]
    name, nl = name_area(c["dev"])
    body = b"".join(padded(block(k, present[k])) for k in range(8) if present[k])
    total = 72 + len(name) + len(body)
    fixed = struct.pack("<HHIIHBBBBBB6HHHIQ", 0, 0, c["unit"], c["ifl"], c["index"], c["kind"],
                        0x58, 0, nl, present[0], present[1], *present[2:], 0, 0, 0, 0)
    assert len(fixed) == 48
    return hdr(100, 16, c["op"], scope_flags(c["scope"]), total, c["seq"], 72) + fixed + name + body


def iffsm(c):
    has = c["mask"] & 1
    blen = c["v1"] if c["mask"] & 2 else 0
    body = (block(0, FAM_A) + padded(block(1, blen))) if has else b""
    total = 48 + len(body)
    fixed = struct.pack("<HHIIHBBBBHHH", 0, 0, c["unit"], c["ifl"], c["index"], c["kind"], 0,
                        FAM_A if has else 0, 50, 0, 0, blen if has else 0)
    assert len(fixed) == 24
    return hdr(100, 70, c["op"], scope_flags(c["scope"]), total, c["seq"], 48) + fixed + body


def ifdalm(c):
    name, nl = name_area(c["dev"])
    total = 48 + len(name) + 124
    fixed = struct.pack("<HHIIHHHHHH", c["index"], c["kind"], c["w1"], c["w2"], nl, 124,
                        0x1234, 0x5678, 0, 0)
    assert len(fixed) == 24
    # The device's media record is this kernel's 24-byte descriptor, copied
    # into the 124-byte area and zero-filled.
    return hdr(101, 20, c["op"], scope_flags(c["scope"]), total, c["seq"], 48) + fixed + name + \
        block(0, MEDIA) + b"\0" * (124 - MEDIA)


def macsm(c):
    name, nl = name_area(c["dev"])
    total = 352 + len(name)
    fixed = struct.pack("<HHIIBBBBI304sHH", 0, c["index"], 0, 0, 0, c["kind"], nl, 0, 0,
                        block(0, 304), 0, 0)
    assert len(fixed) == 328
    return hdr(101, 52, c["op"], 0, total, c["seq"], 352) + fixed + name


def macdb(c):
    name, nl = name_area(c["dev"])
    n = min(c["v1"], 12)
    total = 64 + len(name) + 96 * n
    fixed = struct.pack("<HHBBHHHIHHHHHHHBB8s", 0, 0, c["kind"], nl, c["w1"], c["index"], 0, 0,
                        n, 48 * n, 48 * n, 0, 0, 0, 0, 0, 0, bytes(8))
    assert len(fixed) == 40
    return hdr(101, 51, c["op"], 0, total, c["seq"], 64) + fixed + name + block(0, 48 * n) + \
        block(1, 48 * n)


LONG = "ge-" + "x" * 57     # 60 characters: a 64-byte name area


def case(**kw):
    d = dict(op=4, seq=0, scope=0, index=3, unit=0, ifl=0, kind=1, mask=0, v1=0, v2=0, w1=0,
             w2=0, dev="fxp0")
    d.update(kw)
    return d


def cases():
    return [
        ("device, kernel counters", 15, case(mask=0x3f, seq=7, scope=1)),
        ("device, block A only", 15, case(mask=0x1, op=5, dev="ge-0/0/0", kind=0)),
        ("device, variable blocks", 15, case(mask=0x3c1, v1=10, v2=6, dev=LONG, scope=2,
                                              index=700)),
        # 52 + 4 + 248 + 192 + 48 + 2 * 500 + 2 * 252 bytes: one buffer.
        ("device, 2048 bytes", 15, case(mask=0x3ff, v1=500, v2=252, dev="a")),
        # Four bytes more: a chain.
        ("device, 2056 bytes", 15, case(mask=0x3ff, v1=500, v2=254, dev="a")),
        ("unit, kernel counters", 16, case(mask=0x1, unit=0, ifl=77, seq=9)),
        ("unit, every block", 16, case(mask=0xff, v1=18, v2=3, unit=12, ifl=65000,
                                        index=513, scope=2, dev=LONG)),
        # 72 + 4 + 248 + 2 * 512 + 496 + 204 (no block H): exactly 2048;
        # one more word chains.
        ("unit, 2048 bytes", 16, case(mask=0x7f, v1=512, v2=204, dev="a")),
        ("unit, 2052 bytes", 16, case(mask=0x7f, v1=512, v2=208, dev="a", op=5)),
        ("family with blocks", 70, case(mask=0x3, v1=10, unit=4, ifl=99, kind=2)),
        ("family, no record", 70, case(mask=0, unit=4, ifl=99, kind=2, op=5)),
        ("alarm", 20, case(kind=4, w1=0xdeadbeef, w2=5, seq=3, scope=1)),
        ("alarm, 60-character name", 20, case(kind=10, w1=1, dev=LONG, op=5, index=1023)),
        ("MAC statistics", 52, case(kind=3, index=9, seq=4, scope=1)),
        ("MAC statistics, 60-character name", 52, case(dev=LONG)),
        # 64 + 8 + 1152 bytes: twelve entries fit one buffer.
        ("MAC database, 12 entries", 51, case(v1=12, w1=0x2000, seq=5, scope=2)),
        ("MAC database, none", 51, case(v1=0, op=5, dev=LONG)),
        ("MAC database, 13 kept to 12", 51, case(v1=13, index=40)),
    ]


def cbytes(bs):
    return "{" + ", ".join(str(x) for x in bs) + "}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    build = {15: ifdsm, 16: iflsm, 70: iffsm, 20: ifdalm, 52: macsm, 51: macdb}
    lines = ['#include "ifsm_ref.h"', "", "namespace {"]
    cs = cases()
    exp = []
    for i, (_, t, c) in enumerate(cs):
        e = build[t](c)
        assert len(e) == struct.unpack_from("<I", e, 8)[0]
        exp.append(e)
        lines.append(f"const uint8_t exp{i}[] = {cbytes(e)};")
    lines += ["} // namespace", "", "const IfsmCase ifsm_cases[] = {"]
    for i, (name, t, c) in enumerate(cs):
        lines.append(
            f'    {{"{name}", {t}, "{c["dev"]}", {c["op"]}, {c["seq"]}u, {c["scope"]}, '
            f'{c["index"]}u, {c["unit"]}u, {c["ifl"]}u, {c["kind"]}u, {c["mask"]}u, '
            f'{c["v1"]}u, {c["v2"]}u, {c["w1"]}u, {c["w2"]}u, exp{i}, {len(exp[i])}u}},')
    lines += ["};", f"const unsigned ifsm_ncases = {len(cs)};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
