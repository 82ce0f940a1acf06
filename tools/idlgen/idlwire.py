#!/usr/bin/env python3
"""Expected wire images of the network-order and compact types, for the
host tests.

For every record of the network and compact forms this builds one object
with distinct values in every carried member, and encodes it here with
Python's struct module, straight from the member tables (big-endian
integers, 32- or 16-bit element headers, nested records in their own
form). It writes a C++ unit holding, per type, a function that builds the
same object and the expected TLV and IDR bytes; the test compares the
generated codecs with them. Nothing here shares code with idlgen.py's
emitter: only the parsed tables.

usage: idlwire.py --out FILE FILE.idl...
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import idlgen  # noqa: E402
from idlgen import (Array, Bytes, Bytes16, Empty, Nested, Packed, RecArray,  # noqa: E402
                    Scalar, Seq)

FMT = {1: 'B', 2: 'H', 4: 'I', 8: 'Q'}


class Builder:
    def __init__(self, g):
        self.g = g
        self.counter = 0
        self.statics = []   # C++ definitions of item arrays
        self.nstatic = 0

    def value(self, width):
        # Distinct bytes, so a byte-order fault shows.
        self.counter += 1
        b = bytes((self.counter * 37 + i * 11 + 1) & 0xff for i in range(width))
        return int.from_bytes(b, 'big')

    def static(self, ctype, n):
        self.nstatic += 1
        name = 'wire_s%d' % self.nstatic
        self.statics.append('static %s %s[%d];' % (ctype, name, n))
        return name

    def fill(self, t, obj, code):
        """C++ statements building the object at obj (an lvalue expression);
        returns the member values, for the encoders below."""
        vals = {}
        for f in t.carried():
            k, o = f.kind, '%s.%s' % (obj, f.name)
            if isinstance(k, Scalar):
                v = self.value(k.width)
                code.append('\t%s = (%s)0x%xull;' % (o, k.ctype, v))
                vals[f.name] = v
            elif isinstance(k, Array):
                vs = [self.value(k.width) for _ in range(k.n)]
                for i, v in enumerate(vs):
                    code.append('\t%s[%d] = (%s)0x%xull;' % (o, i, k.ctype, v))
                vals[f.name] = vs
            elif isinstance(k, (Bytes, Bytes16)):
                data = bytes((self.value(1) for _ in range(3)))
                s = self.static('uint8_t', len(data))
                for i, b in enumerate(data):
                    code.append('\t%s[%d] = 0x%x;' % (s, i, b))
                code.append('\t%s.data = %s;' % (o, s))
                code.append('\t%s.len = %d;' % (o, len(data)))
                vals[f.name] = data
            elif isinstance(k, Packed):
                vs = [self.value(k.width) for _ in range(3)]
                s = self.static(k.ctype, len(vs))
                for i, v in enumerate(vs):
                    code.append('\t%s[%d] = (%s)0x%xull;' % (s, i, k.ctype, v))
                code.append('\t%s.items = %s;' % (o, s))
                code.append('\t%s.count = %d;' % (o, len(vs)))
                vals[f.name] = vs
            elif isinstance(k, Nested):
                vals[f.name] = self.fill(self.g.types[k.tname], o, code)
            elif isinstance(k, RecArray):
                vals[f.name] = [self.fill(self.g.types[k.tname], '%s[%d]' % (o, i), code)
                                for i in range(k.n)]
            elif isinstance(k, Seq):
                it = self.g.types[k.tname]
                s = self.static(it.cname, 2)
                vals[f.name] = [self.fill(it, '%s[%d]' % (s, i), code) for i in range(2)]
                code.append('\t%s.items = %s;' % (o, s))
                code.append('\t%s.count = 2;' % o)
            elif isinstance(k, Empty):
                vals[f.name] = None
            else:
                raise idlgen.IdlError('%s: no wire image for this kind' % f.where)
        return vals


def order(t):
    return '<' if t.form == 'host' else '>'


def pad4(b):
    return b + b'\0' * (-len(b) % 4)


def header(t, num, n):
    if t.form == 'compact':
        return struct.pack('>HH', num, n)
    return struct.pack(order(t) + 'II', num, n)


def items(t, width, vs):
    return b''.join(struct.pack(order(t) + FMT[width], v) for v in vs)


def tlv(g, t, vals):
    out = b''
    for f in t.carried():
        k, v = f.kind, vals[f.name]
        if isinstance(k, Scalar):
            val = items(t, k.width, [v])
        elif isinstance(k, Array):
            val = items(t, k.width, v)
        elif isinstance(k, (Bytes, Bytes16)):
            val = v
        elif isinstance(k, Packed):
            val = items(t, k.width, v)
        elif isinstance(k, Empty):
            val = b''
        elif isinstance(k, Nested):
            val = tlv(g, g.types[k.tname], v)
        elif isinstance(k, (RecArray, Seq)):
            it = g.types[k.tname]
            for iv in v:
                run = tlv(g, it, iv)
                out += header(t, f.elem, len(run)) + run
            continue
        out += pad4(header(t, f.elem, len(val)) + val)
    return out


def idr(g, t, vals):
    out = b''

    def align(b, a):
        return b + b'\0' * (-len(b) % a)
    for f in t.carried():
        k, v = f.kind, vals[f.name]
        if isinstance(k, Scalar):
            out = align(out, min(k.width, 4)) + items(t, k.width, [v])
        elif isinstance(k, Array):
            out = align(out, min(k.width, 4)) + items(t, k.width, v)
        elif isinstance(k, Bytes):
            out = align(out, 4) + items(t, 4, [len(v)]) + v
        elif isinstance(k, Packed):
            out = align(out, 4) + items(t, 4, [len(v)]) + items(t, k.width, v)
        elif isinstance(k, Nested):
            out = align(out, 4) + idr(g, g.types[k.tname], v)
        elif isinstance(k, RecArray):
            for iv in v:
                out = align(out, 4) + idr(g, g.types[k.tname], iv)
        elif isinstance(k, Seq):
            out = align(out, 4) + items(t, 4, [len(v)])
            for iv in v:
                out = align(out, 4) + idr(g, g.types[k.tname], iv)
    return align(out, 4)


def carray(b):
    return '{' + ', '.join('0x%02x' % x for x in b) + '}' if b else '{0}'


def gen(g):
    out = ['// Generated by tools/idlgen/idlwire.py from sys/idl/*.idl; do not edit.',
           '#include "idl/idl_gen.h"', '#include "idl_wire.h"', '']
    entries, body = [], []
    b = Builder(g)
    for t in g.order:
        if t.is_union or t.is_extern or t.form == 'host':
            continue
        code = []
        vals = b.fill(t, '(*o)', code)
        body.append('static void wire_fill_%s(void *p)' % t.name)
        body.append('{')
        body.append('\t%s *o = (%s *)p;' % (t.cname, t.cname))
        body += code
        body.append('}')
        tb = tlv(g, t, vals)
        ib = idr(g, t, vals) if t.form != 'compact' else b''
        body.append('static const uint8_t wire_tlv_%s[] = %s;' % (t.name, carray(tb)))
        body.append('static const uint8_t wire_idr_%s[] = %s;' % (t.name, carray(ib)))
        body.append('')
        entries.append('\t{"%s", wire_fill_%s, wire_tlv_%s, %d, wire_idr_%s, %d},'
                       % (t.name, t.name, t.name, len(tb), t.name, len(ib)))
    out += b.statics + [''] + body
    out.append('const idl_wire_case idl_wire_cases[] = {')
    out += entries
    out.append('};')
    out.append('const uint32_t idl_wire_ncases = %d;' % len(entries))
    return '\n'.join(out) + '\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('files', nargs='+')
    a = ap.parse_args()
    g = idlgen.Gen()
    try:
        for f in sorted(a.files):
            g.parse(f)
        g.check()
        text = gen(g)
    except idlgen.IdlError as err:
        sys.stderr.write('idlwire: %s\n' % err)
        sys.exit(1)
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    idlgen.write_if_changed(a.out, text)


if __name__ == '__main__':
    main()
