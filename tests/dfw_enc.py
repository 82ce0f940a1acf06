#!/usr/bin/env python3
"""A small firewall filter compiler laid out with Python's struct, shared by
the host test table (tests/host/dfw_ref.py) and the system test.

Programs are made of terms: each term is a list of conditions (AND) and
an outcome (a directory entry). A condition is (op, off, mode, inv, value,
mask) over the packet key, big-endian:
  op 1 byte at off, 3 u32 at off, 6 masked u16 at off, 7 masked u32 at off,
  op 2 u16 and op 5 masked byte at the data position (a zero-skip jump sets
  it to off first);
  mode 0 equal, 1 greater, 2 any of value, 3 all of value; masked ops
  compare (F & ~mask) for modes 0 and 1 and ((F ^ mask) & value) for 2, 3.
A failing condition skips to the next term. After the terms an optional
jtree (longest-prefix match over a 32-bit field) and a default outcome."""

import struct

HDR = 344
DIR, RI, CNT, POL = 52, 133, 144, 176
OPWORDS = {1: 1, 2: 1, 3: 2, 5: 1, 6: 2, 7: 3}


class Entry:
    """One directory entry: action, argument, flags and table indexes."""

    def __init__(self, action=0, arg=0, flags=0, counter=0, policer=0, ri=0, next_term=None,
                 fc=None, dscp=None):
        self.action, self.arg, self.flags = action, arg, flags
        self.counter, self.policer, self.ri = counter, policer, ri
        self.next_term = next_term  # term index, resolved to its first word
        self.fc, self.dscp = fc, dscp
        self.code_off = 0
        self.next_word = 0


def cond_words(c):
    op, off, mode, inv, value, mask = c
    bits = (mode << 3) | (inv << 5) | op
    ws = []
    if op in (2, 5):
        ws.append((off << 4))  # zero-skip jump: data position := off
    if op == 1:
        w = bits | (off << 6) | (value << 24)
        return ws + [("skip12", w)]
    if op == 2:
        return ws + [("skip6", bits | (value << 16))]
    if op == 5:
        return ws + [("skip6", bits | (mask << 16) | (value << 24))]
    if op == 3:
        return ws + [("skip20", bits | (off << 6)), value]
    if op == 6:
        return ws + [("skip20", bits | (off << 6)), (mask & 0xffff) | (value << 16)]
    return ws + [("skip20", bits | (off << 6)), value, mask]


def term_len(t):
    return sum(len(cond_words(c)) for c in t[0]) + 1


class Program:
    def __init__(self, family=2, chip=0, name="f", ident=b"", flags=0, ext_flags=0):
        self.family, self.chip, self.name, self.flags = family, chip, name, flags
        self.ident = ident.ljust(16, b"\0")[:16]
        self.ext_flags = ext_flags
        self.terms = []          # (conditions, Entry)
        self.counters = []       # names
        self.policers = []       # (name, rate, burst, flags, keep)
        self.ris = []            # (kind, name)
        self.jtree = None        # (offset, [(prefix, length, Entry or None)])
        self.default = None      # Entry, or None for the drop terminal
        self.flavor = 0

    def term(self, conds, entry):
        self.terms.append((conds, entry))
        return len(self.terms) - 1

    # The code, the directory (in entry order) and the entry list.
    def assemble(self):
        code, entries, starts = [], [], []
        for conds, e in self.terms:
            starts.append(len(code))
            nxt = len(code) + term_len((conds, e))
            for c in conds:
                ws = cond_words(c)
                for i, w in enumerate(ws):
                    if isinstance(w, tuple):
                        kind, v = w
                        skip = nxt - (len(code) + len(ws) - i)
                        shift = {"skip12": 12, "skip6": 6, "skip20": 12}[kind]
                        code.append(v | (skip << shift))
                    else:
                        code.append(w)
            e.code_off = 4 * len(code)
            code.append(((len(entries)) << 10) | 8)
            entries.append(e)
        if self.jtree is not None:
            off, prefixes = self.jtree
            j = len(code)
            code.append(0)  # the jtree instruction, filled below
            self.emit_default(code, entries)
            root = len(code)
            homes = []
            if prefixes:
                desc = self.emit_tree(code, entries, homes, [p for p in prefixes], 0)
            else:
                desc = 0x1ff
            if prefixes:
                bit, kind = desc & 0x1ff, (desc >> 9) & 3
                code[j] = 0xc | (off << 4) | (bit << 10) | (kind << 19) | ((root - j - 1) << 21)
            else:
                code[j] = 0xc | (off << 4) | (0x1ff << 10)
            for e in homes:
                e.code_off = 4 * len(code)
                code.append(8)
        else:
            self.emit_default(code, entries)
        for e in entries:
            if e.next_term is not None:
                e.next_word = starts[e.next_term]
        elist = sorted({e.next_word for e in entries if e.next_term is not None} - {0})
        return code, entries, elist

    def emit_default(self, code, entries):
        if self.default is None:
            code.append(4)
        else:
            self.default.code_off = 4 * len(code)
            code.append((len(entries) << 10) | 8)
            entries.append(self.default)

    # Lays out the subtree of prefixes from the current word; returns the
    # descriptor (bit, kind) of its first node, distance filled by the caller.
    def emit_tree(self, code, entries, homes, ps, _):
        at = len(code)
        if len(ps) == 1:
            self.emit_leaf(code, entries, homes, ps[0])
            return ps[0][1] | (2 << 9)
        lcp = common_len(ps)
        ends = [p for p in ps if p[1] == lcp]
        rest = [p for p in ps if p[1] != lcp]
        kind = 1 if ends else 0
        code += [0, 0]
        if kind == 1:
            self.emit_leaf(code, entries, homes, ends[0])
        sides = [[p for p in rest if bit_of(p[0], lcp) == b] for b in (0, 1)]
        for b in (0, 1):
            if not sides[b]:
                code[at + b] = 0x1ff
                continue
            child = len(code)
            d = self.emit_tree(code, entries, homes, sides[b], 0)
            code[at + b] = (d & 0x7ff) | ((child - (at + b) - 1) << 11)
        return lcp | (kind << 9)

    def emit_leaf(self, code, entries, homes, p):
        prefix, length, e = p
        if e is None:
            code.append(0xc)  # no match: go on after the jtree instruction
        else:
            code.append((len(entries) << 10) | 8)
            entries.append(e)
            homes.append(e)
        if length:
            code.append(prefix & mask_of(length))

    def image(self, swapped=False, **over):
        code, entries, elist = self.assemble()
        if "fix" in over:
            over["fix"](entries, code)
        elist = over.get("elist", elist)
        o = ">" if swapped else "<"
        d = bytearray()
        for e in entries:
            b = bytearray(DIR)
            b[0], b[4] = e.action, e.arg
            if e.fc is not None:
                b[1], b[2] = 0x40, e.fc << 4
            if e.dscp is not None:
                b[48] = e.dscp
            struct.pack_into(o + "IIIII", b, 8, e.flags, e.next_word, e.counter, e.policer, e.ri)
            struct.pack_into(o + "I", b, 40, e.code_off)
            d += b
        ri = bytearray()
        for kind, name in self.ris:
            b = bytearray(RI)
            b[4] = kind
            b[5:5 + len(name)] = name.encode()
            ri += b
        cn = bytearray()
        for name in self.counters:
            b = bytearray(CNT)
            b[3] = len(name)
            b[4:4 + len(name)] = name.encode()
            struct.pack_into("<III", b, 132, 7, 9, 11)  # cleared by the validator
            cn += b
        po = bytearray()
        for name, rate, burst, flags, keep in self.policers:
            b = bytearray(POL)
            struct.pack_into(o + "QQI", b, 0, rate, burst, 0)
            b[27] = len(name)
            b[28:28 + len(name)] = name.encode()
            b[156], b[158] = keep, flags
            po += b
        el = b"".join(struct.pack(o + "I", x) for x in elist)
        if len(elist) == 1:
            el = struct.pack(o + "I", elist[0]) + struct.pack(o + "I", elist[0])
        cw = b"".join(struct.pack(o + "I", w & 0xffffffff) for w in over.get("code", code))
        if "code_patch" in over:
            cw = bytearray(cw)
            for i, w in over["code_patch"]:
                struct.pack_into(o + "I", cw, 4 * i, w & 0xffffffff)
            cw = bytes(cw)
        # Opaque sections (300, 312, 320) and the trailer (332): raw bytes
        # the kernel carries without reading or converting them.
        op = over.get("opaque", {})
        lens = {284: len(d), 288: len(ri), 300: len(op.get(300, b"")), 304: len(cn),
                308: len(po), 312: len(op.get(312, b"")), 316: len(el),
                320: len(op.get(320, b"")), 328: len(cw), 332: len(op.get(332, b""))}
        lens.update(over.get("lens", {}))
        h = bytearray(HDR)
        struct.pack_into(o + "I", h, 0, over.get("magic", 0xfed2beef))
        h[4] = over.get("flavor", self.flavor)
        h[5] = over.get("version", (self.chip << 4) | 2)
        h[6] = self.flags
        h[10] = self.family
        h[11:11 + len(self.name)] = self.name.encode()
        h[139:155] = self.ident
        for off, v in lens.items():
            struct.pack_into(o + "I", h, off, v & 0xffffffff)
        struct.pack_into("<I", h, 336, self.ext_flags)
        body = (bytes(d + ri + cn + po) + op.get(312, b"") + op.get(300, b"") + el +
                op.get(320, b"") + cw + op.get(332, b""))
        img = bytes(h) + body
        if "size" in over:
            img = (img + bytes(over["size"]))[:over["size"]]
        return img, code, entries


def bit_of(v, i):
    return (v >> (31 - i)) & 1


def mask_of(length):
    return ((1 << length) - 1) << (32 - length) if length else 0


def common_len(ps):
    m = min(p[1] for p in ps)
    first = ps[0][0]
    for i in range(m):
        if any(bit_of(p[0], i) != bit_of(first, i) for p in ps):
            return i
    return m
