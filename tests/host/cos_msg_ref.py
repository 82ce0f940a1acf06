#!/usr/bin/env python3
"""Expected bytes of the ten class-of-service message layouts (and the
bare global delete), laid out here with Python's struct from the message
tables: the 24-byte header (marker 0, version, type, operation, flags 0,
total length, sequence, 0, fixed-part length, 0, 0), 8 reserved bytes,
the body at its offsets, entries after the fixed part, drop-profile and
rewrite entries padded to 4. Writes a C++ unit with each case's inputs
and expected bytes; the host test builds the same objects and runs the
kernel's writers. Little-endian (i386)."""

import argparse
import struct

FIXED = {31: 28, 32: 36, 34: 48, 35: 152, 36: 44, 37: 52, 38: 44, 39: 44, 55: 40, 71: 52}
VERSION = {35: 99, 37: 99}
KINDS = ["info", "fabric", "class", "rewrt", "fragmap", "red", "policer", "shaper", "global",
         "globaldel", "policy"]
TYPE = {"info": 31, "fabric": 32, "class": 34, "rewrt": 37, "fragmap": 71, "red": 36,
        "policer": 38, "shaper": 39, "global": 55, "globaldel": 55, "policy": 35}


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def message(mtype, op, seq, body, fixed=None):
    """body: the bytes from offset 24 on (reserved bytes included)."""
    fixed = FIXED[mtype] if fixed is None else fixed
    total = 24 + len(body)
    hdr = struct.pack("<IBBBBIIIHBB", 0, VERSION.get(mtype, 98), mtype, op, 0, total, seq, 0,
                      fixed, 0, 0)
    return hdr + body


RSV = b"\0" * 8


class Case:
    def __init__(self, name, kind, op, seq, args, ents=b"", pents=(), expect=b""):
        self.name, self.kind, self.op, self.seq = name, kind, op, seq
        self.args = list(args) + [0] * (24 - len(args))
        self.ents, self.pents, self.expect = ents, list(pents), expect


def class_case(name, op, seq, table, value, ifl, tt_arg, map_value):
    """table: None or (tableid, table_type, [(u16,u8,u8)...])."""
    if table is not None:
        tid, ttype, ents = table
        eb = b"".join(struct.pack("<HBB", *e) for e in ents)
        n = len(ents)
    elif tt_arg == 5:
        tid, ttype, n = 0, 5, 1
        eb = struct.pack("<HBB", value, 0, 0)
    else:
        tid, ttype, n, eb = value, tt_arg, 0, b""
    body = RSV + struct.pack("<IHHHHHH", ifl, tid, ttype, map_value, 0, n, 4 * n) + eb
    args = [table is not None, table[0] if table else 0, table[1] if table else 0, value, ifl,
            tt_arg, map_value]
    ent_in = eb if table is not None else b""
    return Case(name, "class", op, seq, args, ent_in, expect=message(34, op, seq, body))


def rewrt_case(name, op, seq, table, value, ifl, tt_arg, proto, map_value):
    if table is not None:
        tid, ttype, ents = table
        eb = b"".join(struct.pack("<H4s4s", *e) for e in ents)
        n = len(ents)
    else:
        tid, ttype, n, eb = value, tt_arg, 0, b""
    body = RSV + struct.pack("<IHHHHHHHH", ifl, tid, ttype, proto, map_value, 0, n, 10 * n, 0)
    body += pad4(eb)
    args = [table is not None, table[0] if table else 0, table[1] if table else 0, value, ifl,
            tt_arg, proto, map_value]
    return Case(name, "rewrt", op, seq, args, eb, expect=message(37, op, seq, body))


def fragmap_case(name, op, seq, table, value, ifl):
    if table is not None:
        tid, ents = table
        eb = b"".join(struct.pack("<5I", *e) for e in ents)
        n = len(ents)
    else:
        tid, n, eb = value, 0, b""
    body = RSV + struct.pack("<IIIII", ifl, tid, n, 0, 20 * n) + eb
    args = [table is not None, table[0] if table else 0, 0, value, ifl]
    return Case(name, "fragmap", op, seq, args, eb, expect=message(71, op, seq, body))


def red_case(name, op, seq, pid, ents):
    eb = b"".join(struct.pack("<BB", *e) for e in ents)
    n = len(ents)
    body = RSV + struct.pack("<HHHHHH", pid, n, 2 * n, 0, 0, 0) + pad4(eb)
    return Case(name, "red", op, seq, [0, pid], eb, expect=message(36, op, seq, body))


def fabric_case(name, op, seq, ents):
    eb = b"".join(struct.pack("<HBx", *e) for e in ents)
    n = len(ents)
    body = RSV + struct.pack("<HH", n, 4 * n) + eb
    return Case(name, "fabric", op, seq, [], eb, expect=message(32, op, seq, body))


def polshape_case(name, kind, op, seq, ifl, bw, burst):
    t = TYPE[kind]
    body = RSV + struct.pack("<III", ifl, bw, burst)
    return Case(name, kind, op, seq, [ifl, bw, burst], expect=message(t, op, seq, body))


def global_case(name, op, seq, switches, ents):
    eb = b"".join(struct.pack("<IHH", *e) for e in ents)
    n = len(ents)
    body = RSV + struct.pack("<IBBBBHH", 8 * n + 4, *switches, 0, n, 0) + eb
    return Case(name, "global", op, seq, [1, *switches], eb, expect=message(55, op, seq, body))


def policy_case(name, op, seq, scal, ents):
    """scal: policy_id, ifdidx, iflidx, vcidx, isfabric, srvc, srvc_inst, six rates,
    rem_sh_type, rem_dbr_type, exc_bw_type, exc_bw_rate, policy_aux."""
    (pid, ifd, ifl, vc, fab, srvc, inst, r1, r2, r3, r4, r5, r6, sh, dbr, ebt, ebr,
     aux) = scal
    n = len(ents)
    body = RSV + struct.pack("<iiiIIIii6QBBHiQIIIIIHH", pid, 0, ifd, ifl, vc, fab, srvc, inst, r1,
                             r2, r3, r4, r5, r6, sh, dbr, 0, ebt, ebr, aux & 0xffff, n, 0, 56 * n,
                             0, 0, 0)
    flat = []
    for e in ents:
        # u64, four u32, u32, u16, u16, u16, four pairs of u16, u16, u16, u8
        body += struct.pack("<Q4IIHHH8HHHBx", *e)
        flat += list(e)
    return Case(name, "policy", op, seq, list(scal), pents=flat, expect=message(35, op, seq, body))


def cases():
    out = [
        Case("info", "info", 3, 0, [0xdeadbeef],
             expect=message(31, 3, 0, struct.pack("<I", 0xdeadbeef))),
        fabric_case("fabric_two", 1, 0, [(7, 1), (0xfffe, 0xff)]),
        fabric_case("fabric_empty", 2, 9, []),
        class_case("class_three", 1, 0, (12, 4, [(1, 2, 3), (0x1234, 5, 6), (0xffff, 7, 8)]), 12,
                   0, 4, 0),
        class_case("class_slot5_value", 1, 0, None, 0x2345, 77, 5, 0x33),
        class_case("class_binding", 3, 0, None, 9, 77, 3, 0x4411),
        class_case("class_reply", 4, 0x01020304, (2, 13, []), 2, 0, 13, 0),
        rewrt_case("rewrt_one", 1, 0, (5, 2, [(0xabcd, b"\1\2\3\4", b"\5\6\7\x08")]), 5, 0, 2, 0,
                   0),
        class_case("class_one", 2, 0, (14, 3, [(0x0102, 3, 4)]), 14, 0, 3, 0),
        rewrt_case("rewrt_binding", 2, 0, None, 6, 77, 2, 1, 0x55aa),
        rewrt_case("rewrt_binding_proto0", 1, 0, None, 7, 78, 4, 0, 0x66bb),
        rewrt_case("rewrt_three", 4, 17, (8, 13, [(1, b"abcd", b"efgh"), (2, b"ijkl", b"mnop"),
                                                  (3, b"qrst", b"uvwx")]), 8, 0, 13, 2, 0),
        fragmap_case("fragmap_two", 1, 0, (0x1ff, [(1, 2, 3, 4, 5), (0xffffffff, 0, 0, 0, 9)]),
                     0x1ff, 0),
        fragmap_case("fragmap_binding", 3, 0, None, 44, 77),
        fragmap_case("fragmap_one", 2, 0, (0x22, [(0x01020304, 5, 6, 7, 0x08090a0b)]), 0x22, 0),
        red_case("red_three", 1, 0, 3, [(1, 2), (3, 4), (5, 6)]),
        red_case("red_empty", 2, 0, 4, []),
        red_case("red_four", 4, 5, 0xfffe, [(1, 2), (3, 4), (5, 6), (7, 8)]),
        polshape_case("policer", "policer", 1, 0, 77, 1000000, 15000),
        polshape_case("shaper", "shaper", 4, 3, 78, 0xffffffff, 1),
        global_case("global_two", 1, 0, (1, 2, 3), [(0x10203040, 5, 6), (7, 0xffff, 8)]),
        global_case("global_one", 2, 0, (0, 1, 0), [(0x0a0b0c0d, 0x0e0f, 0x1011)]),
        Case("globaldel", "globaldel", 3, 0, [], expect=message(55, 3, 0, RSV + b"\0" * 8)),
        policy_case("policy_two", 1, 0,
                    (42, -1, 77, 0xffffffff, 0, -5, 6, 1 << 40, 2, 3, 4, 5, (1 << 64) - 1, 7, 8,
                     -9, 10, 0xbeef),
                    [(1 << 63, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xfe),
                     (0, 0xffffffff, 0, 0, 0, 0, 0xffff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)]),
        policy_case("policy_empty", 4, 99,
                    (1, 3, 0xffffffff, 0xffffffff, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7),
                    []),
    ]
    for c in out:
        assert len(c.expect) == struct.unpack_from("<I", c.expect, 8)[0]
    return out


def cbytes(b):
    return "{" + ", ".join(str(x) for x in b) + "}" if b else "{0}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['#include "cos_msg_ref.h"', "", "namespace {"]
    for i, c in enumerate(cases()):
        lines.append(f"const uint8_t ents{i}[] = {cbytes(c.ents)};")
        lines.append(f"const uint8_t exp{i}[] = {cbytes(c.expect)};")
        pe = ", ".join(f"{v & ((1 << 64) - 1)}ull" for v in c.pents) or "0"
        lines.append(f"const uint64_t pents{i}[] = {{{pe}}};")
    lines += ["} // namespace", "", "const CosMsgCase cos_msg_cases[] = {"]
    for i, c in enumerate(cases()):
        args = ", ".join(f"{v & ((1 << 64) - 1)}ull" for v in c.args)
        lines.append(f'    {{"{c.name}", {KINDS.index(c.kind)}, {c.op}, {c.seq}u, {{{args}}}, '
                     f"ents{i}, {len(c.ents)}u, pents{i}, {len(c.pents)}u, exp{i}, "
                     f"{len(c.expect)}u}},")
    lines += ["};", f"const unsigned cos_msg_ncases = {len(cases())};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
