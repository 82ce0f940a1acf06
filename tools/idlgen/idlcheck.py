#!/usr/bin/env python3
"""Checks the message definitions against transcriptions typed apart.

A transcription (tests/host/idl_transcripts/*.idlt, the family-file syntax)
is a second copy of some types' definitions, typed from their descriptions
by someone other than who wrote sys/idl: names, element numbers, kinds,
stated offsets and sizes, union arms. This compares each transcribed type
with the definition of the same name, field by field, and writes a host
test unit that checks, per type:

- what the C compiler made of the generated struct (sizeof, offsetof of
  every stated offset, the map's size) and the exported size constants;
- the IDR image of a cleared record against the stated image size;
- golden TLV and IDR bytes, encoded here with Python's struct from the
  transcription alone (element numbers, kinds and order as typed), against
  the generated encoders, and decoded back (with and without a map).

A type whose definition differs from its transcription gets a failing case
that names each difference, and no golden bytes (the fill code would not
compile against a struct that lacks the transcribed names).

usage: idlcheck.py --out FILE --idl FILE.idl... --transcripts FILE.idlt...
"""

import argparse
import copy
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import idlgen  # noqa: E402
from idlgen import (Array, Bits, Bytes, Bytes16, Empty, Nested, Opt,  # noqa: E402
                    OptScalar, Packed, RecArray, Scalar, Seq)


def kind_key(k):
    """A comparable description of a field kind."""
    d = {'kind': type(k).__name__}
    for a in ('word', 'n', 'tname', 'ref', 'nbits', 'base'):
        if hasattr(k, a):
            d[a] = getattr(k, a)
    # An N-byte array is one kind whether its C members are char or not.
    if isinstance(k, Array) and d['word'] == 'char':
        d['word'] = 'u8'
    return tuple(sorted(d.items()))


def kind_text(k):
    return ' '.join('%s=%s' % kv for kv in kind_key(k))


def compare(g, t, dname=None):
    """Differences between the transcribed type t and its definition (the
    type dname, by default t's own name)."""
    d = g.types.get(dname or t.name)
    if d is None:
        return ['%s is not defined' % t.name]
    out = []
    if d.is_union != t.is_union or d.is_extern:
        return ['%s: defined as another kind of type' % t.name]
    if t.is_union:
        for key in ('disc', 'member', 'tag', 'idrtag', 'ipc'):
            if getattr(t, key) != getattr(d, key):
                out.append('%s: %s is %r, transcribed %r' % (t.name, key, getattr(d, key),
                                                             getattr(t, key)))
        for key, got in (('size', d.size()), ('map', d.map_size()), ('body', d.body())):
            want = t.stated(key)
            if want is not None and want != got:
                out.append('%s: %s is %d, transcribed %d' % (t.name, key, got, want))
        darms = {a.code: a for a in d.arms}
        tarms = {a.code: a for a in t.arms}
        for code in sorted(set(darms) | set(tarms)):
            a, b = darms.get(code), tarms.get(code)
            if a is None:
                out.append('%s: arm %#x (%s) is not defined' % (t.name, code, b.tname))
            elif b is None:
                out.append('%s: arm %#x (%s) is not transcribed' % (t.name, code, a.tname))
            elif (a.tname, a.ref) != (b.tname, b.ref):
                out.append('%s: arm %#x is %s%s, transcribed %s%s' % (
                    t.name, code, a.tname, ' ref' if a.ref else '', b.tname,
                    ' ref' if b.ref else ''))
            elif d.live(a):
                at = g.types[a.tname]
                for key, got in (('size', at.size()), ('map', at.map_size())):
                    want = getattr(b, key)
                    if want is not None and want != got:
                        out.append('%s: arm %#x %s %s is %d, transcribed %d' % (
                            t.name, code, a.tname, key, got, want))
        return out
    if t.form != d.form:
        out.append('%s: form %s, transcribed %s' % (t.name, d.form, t.form))
    for key in ('packed', 'local', 'forced_align'):
        if getattr(t, key) != getattr(d, key):
            out.append('%s: %s is %r, transcribed %r' % (t.name, key, getattr(d, key),
                                                         getattr(t, key)))
    dn = [f.name for f in d.fields]
    tn = [f.name for f in t.fields]
    offs = d.layout()[0]
    if len(dn) == len(tn) and all(a == b or b.startswith('anon_') for a, b in zip(dn, tn)):
        # A member the description leaves unnamed (anon_...) takes the
        # definition's name at its place.
        for f, name in zip(t.fields, dn):
            f.name = name
    elif dn != tn:
        out.append('%s: fields %s, transcribed %s' % (t.name, ' '.join(dn), ' '.join(tn)))
    dby = {f.name: (f, o) for f, o in zip(d.fields, offs)}
    for f in t.fields:
        if f.name not in dby:
            continue
        df, off = dby[f.name]
        if df.elem != f.elem:
            out.append('%s.%s: element %s, transcribed %s' % (t.name, f.name, df.elem, f.elem))
        tk = f.kind
        if tk.tname is not None and tk.tname.startswith('anon_') and df.kind.tname is not None:
            # A nested record the description does not name: the
            # definition's type must have the transcribed shape.
            nt = getattr(tk, 'nt', None)
            if nt is None:
                out.append('%s.%s: %s is not transcribed' % (t.name, f.name, tk.tname))
                continue
            # Each user gets its own copy: the unnamed members take the
            # names of the definition it meets.
            nt = copy.copy(nt)
            nt.fields = [copy.copy(x) for x in nt.fields]
            inner = compare(g, nt, df.kind.tname)
            out += ['%s.%s: %s' % (t.name, f.name, x) for x in inner]
            if not inner:
                tk.tname, tk.nt = df.kind.tname, nt
        if kind_key(df.kind) != kind_key(tk):
            out.append('%s.%s: kind %s, transcribed %s' % (t.name, f.name, kind_text(df.kind),
                                                           kind_text(tk)))
        if f.at is not None and f.at != off:
            out.append('%s.%s: at %d, transcribed %d' % (t.name, f.name, off, f.at))
    if not out:
        for key, got in (('size', d.size()), ('map', d.map_size()),
                         ('image', d.image() if d.has_idr() else None)):
            want = t.stated(key)
            if want is not None and want != got:
                out.append('%s: %s is %s, transcribed %d' % (t.name, key, got, want))
    return out


# ------------------------------------------------------- golden bytes

FMT = {1: 'B', 2: 'H', 4: 'I', 8: 'Q'}


class NoGolden(Exception):
    pass


class Golden:
    """Builds one object of a transcribed type with distinct values, as C++
    statements, and its encodings by the rules of the wire forms. Only the
    transcriptions are read: a type they lack (or a hand-written one) is
    left out of the object where it can be (an empty sequence) and makes the
    type go without golden bytes where it cannot."""

    def __init__(self, tg, g):
        self.tg, self.g = tg, g
        # Transcribed types whose definitions differ: their names may not
        # exist, so records nesting them go without golden bytes.
        self.differs = set()
        self.counter = 0
        self.statics = []
        self.nstatic = 0

    def value(self, width):
        self.counter += 1
        b = bytes((self.counter * 37 + i * 11 + 1) & 0xff for i in range(width))
        return int.from_bytes(b, 'big')

    def static(self, ctype, n):
        self.nstatic += 1
        name = 'tr_s%d' % self.nstatic
        self.statics.append('static %s %s[%d];' % (ctype, name, n))
        return name

    def known(self, name, k=None):
        t = getattr(k, 'nt', None) or self.tg.types.get(name)
        if t is None or t.is_extern or id(t) in self.differs:
            return None
        return t

    def fill(self, t, obj, code, arm=None):
        vals = {}
        if t.is_union:
            # The first transcribed inline arm (or the one asked for); the
            # union's body holds it.
            for a in t.arms:
                at = self.known(a.tname)
                if arm is not None and a.code != arm:
                    continue
                if at is not None and not a.ref and not at.is_union:
                    code.append('\t%s.%s = %du;' % (obj, t.disc, a.code))
                    sub = '(*(%s *)%s.%s.raw)' % (self.g.types[a.tname].cname, obj, t.member)
                    return {'code': a.code, 'arm': at, 'vals': self.fill(at, sub, code)}
            # Else the first transcribed arm held by reference (the envelope's).
            for a in t.arms:
                at = self.known(a.tname)
                if at is not None and a.ref and not at.is_union:
                    code.append('\t%s.%s = %du;' % (obj, t.disc, a.code))
                    st = self.static(self.g.types[a.tname].cname, 1)
                    vals = {'code': a.code, 'arm': at, 'vals': self.fill(at, '%s[0]' % st, code)}
                    code.append('\t%s.%s.ref = &%s[0];' % (obj, t.member, st))
                    return vals
            raise NoGolden('%s has no transcribed arm' % t.name)
        for f in t.fields:
            if f.elem is None:
                continue
            k, o = f.kind, '%s.%s' % (obj, f.name)
            if isinstance(k, Scalar):
                v = self.value(k.width)
                code.append('\t%s = (%s)0x%xull;' % (o, k.ctype, v))
                vals[f.name] = v
            elif isinstance(k, Bits):
                v = self.value(8) & ((1 << k.nbits) - 1)
                code.append('\t%s = 0x%xull;' % (o, v))
                vals[f.name] = v
            elif isinstance(k, Array):
                vs = [self.value(k.width) for _ in range(k.n)]
                for i, v in enumerate(vs):
                    code.append('\t%s[%d] = (%s)0x%xull;' % (o, i, k.ctype, v))
                vals[f.name] = vs
            elif isinstance(k, (Bytes, Bytes16)):
                data = bytes(self.value(1) for _ in range(3))
                s = self.static('uint8_t', len(data))
                for i, b in enumerate(data):
                    code.append('\t%s[%d] = 0x%x;' % (s, i, b))
                code.append('\t%s.data = %s;' % (o, s))
                code.append('\t%s.len = %d;' % (o, len(data)))
                vals[f.name] = data
            elif isinstance(k, Packed):
                vs = [self.value(k.width) for _ in range(3)]
                s = self.static(idlgen.SCALARS[k.word][1], len(vs))
                for i, v in enumerate(vs):
                    code.append('\t%s[%d] = 0x%xull;' % (s, i, v))
                code.append('\t%s.items = %s;' % (o, s))
                code.append('\t%s.count = %d;' % (o, len(vs)))
                vals[f.name] = vs
            elif isinstance(k, Empty):
                vals[f.name] = None
            elif isinstance(k, Nested):
                nt = self.known(k.tname, k)
                if nt is None:
                    raise NoGolden('%s.%s: %s is not transcribed' % (t.name, f.name, k.tname))
                vals[f.name] = self.fill(nt, o, code)
            elif isinstance(k, RecArray):
                nt = self.known(k.tname, k)
                if nt is None:
                    raise NoGolden('%s.%s: %s is not transcribed' % (t.name, f.name, k.tname))
                vals[f.name] = [self.fill(nt, '%s[%d]' % (o, i), code) for i in range(k.n)]
            elif isinstance(k, Seq):
                nt = self.known(k.tname, k)
                if nt is None:
                    vals[f.name] = []   # left empty
                    continue
                cname = self.g.types[k.tname].cname
                saved = (self.counter, len(self.statics), self.nstatic, len(code))
                s = self.static(cname, 2)
                try:
                    vals[f.name] = [self.fill(nt, '%s[%d]' % (s, i), code) for i in range(2)]
                except NoGolden:
                    if not nt.is_union:
                        raise
                    # a union without a transcribed inline arm: left empty
                    self.counter, self.nstatic = saved[0], saved[2]
                    del self.statics[saved[1]:]
                    del code[saved[3]:]
                    vals[f.name] = []
                    continue
                if k.ref:
                    p = self.static(cname + ' *', 2)
                    code.append('\t%s[0] = &%s[0];' % (p, s))
                    code.append('\t%s[1] = &%s[1];' % (p, s))
                    s = p
                code.append('\t%s.items = %s;' % (o, s))
                code.append('\t%s.count = 2;' % o)
            elif isinstance(k, OptScalar):
                v = self.value(k.width)
                st = self.static(k.ctype, 1)
                code.append('\t%s[0] = (%s)0x%xull;' % (st, k.ctype, v))
                code.append('\t%s = &%s[0];' % (o, st))
                vals[f.name] = v
            elif isinstance(k, Opt):
                nt = self.known(k.tname, k)
                if nt is None:
                    vals[f.name] = None
                    continue
                s = self.static(self.g.types[k.tname].cname, 1)
                vals[f.name] = self.fill(nt, '%s[0]' % s, code)
                code.append('\t%s = &%s[0];' % (o, s))
            else:
                raise NoGolden('%s.%s: no golden bytes for this kind' % (t.name, f.name))
        return vals


def order(t):
    return '<' if t.form == 'host' else '>'


def pad4(b):
    return b + b'\0' * (-len(b) % 4)


def align(b, a):
    return b + b'\0' * (-len(b) % a)


def header(t, num, n):
    if t.form == 'compact':
        return struct.pack('>HH', num, n)
    return struct.pack(order(t) + 'II', num, n)


def ints(t, width, vs):
    return b''.join(struct.pack(order(t) + FMT[width], v) for v in vs)


def tlv(t, vals):
    if t.is_union:
        # The tag word: 0 for a union in a record, the magic for an envelope.
        body = tlv(vals['arm'], vals['vals'])
        return struct.pack('<III', t.tag or 0, len(body), vals['code']) + body
    out = b''
    for f in t.fields:
        if f.elem is None:
            continue
        k, v = f.kind, vals[f.name]
        if isinstance(k, (Scalar, OptScalar)):
            val = ints(t, k.width, [v])
        elif isinstance(k, Bits):
            val = ints(t, k.width, [v])
        elif isinstance(k, Array):
            val = ints(t, k.width, v)
        elif isinstance(k, Packed):
            val = ints(t, k.width, v)
        elif isinstance(k, (Bytes, Bytes16)):
            val = v
        elif isinstance(k, Empty):
            val = b''
        elif isinstance(k, (Nested, Opt)):
            if v is None:
                continue
            val = tlv(k.nt, v)
        elif isinstance(k, (RecArray, Seq)):
            for iv in v:
                run = tlv(k.nt, iv)
                out += header(t, f.elem, len(run)) + run
            continue
        out += pad4(header(t, f.elem, len(val)) + val)
    return out


def idr(t, vals):
    if t.is_union:
        body = idr(vals['arm'], vals['vals'])
        return struct.pack('<III', t.idrtag or 0, len(body), vals['code']) + body
    out = b''
    for f in t.fields:
        if f.elem is None:
            continue
        k, v = f.kind, vals[f.name]
        if isinstance(k, (Scalar, Array)):
            out = align(out, min(k.width, 4)) + ints(t, k.width, v if isinstance(v, list) else [v])
        elif isinstance(k, (Bits, OptScalar)):
            out = align(out, min(k.width, 4)) + ints(t, k.width, [v])
        elif isinstance(k, Bytes):
            out = align(out, 4) + ints(t, 4, [len(v)]) + v
        elif isinstance(k, Packed):
            out = align(out, 4) + ints(t, 4, [len(v)]) + ints(t, k.width, v)
        elif isinstance(k, Nested):
            out = align(out, 4) + idr(k.nt, v)
        elif isinstance(k, Opt):
            out = align(out, 4) + (idr(k.nt, v) if v is not None else b'')
        elif isinstance(k, RecArray):
            for iv in v:
                out = align(out, 4) + idr(k.nt, iv)
        elif isinstance(k, Seq):
            out = align(out, 4) + ints(t, 4, [len(v)])
            for iv in v:
                out = align(out, 4) + idr(k.nt, iv)
    return align(out, 4)


class Transcripts:
    """All transcription files: each parsed on its own (two readers may
    transcribe one type); a type's references resolve within its own file
    first, then in the others."""

    def __init__(self, files):
        self.gens = []
        self.types = {}
        self.order = []   # (type, file, case name)
        seen = {}
        for f in sorted(files):
            tg = idlgen.Gen()
            tg.parse(f)
            self.gens.append(tg)
            src = os.path.basename(f)
            for t in tg.order:
                self.types.setdefault(t.name, t)
                seen[t.name] = seen.get(t.name, 0) + 1
                self.order.append([t, src, t.name])
        for e in self.order:
            if seen[e[0].name] > 1:
                e[2] = '%s_%s' % (e[0].name, os.path.splitext(e[1])[0])
        # The encoders follow kinds to the transcribed types they name.
        for tg in self.gens:
            for t in tg.order:
                if t.is_union:
                    continue
                for fl in t.fields:
                    if fl.kind.tname is not None:
                        fl.kind.nt = tg.types.get(fl.kind.tname) or self.types.get(fl.kind.tname)


def carray(b):
    return '{' + ', '.join('0x%02x' % x for x in b) + '}' if b else '{0}'


def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def union_arm_cases(gold, t, d, case, src, body, first):
    """Golden bytes of every other transcribed inline arm of a union, one
    case each (CASE_armCODE), beside the first arm's case."""
    entries = []
    for a in t.arms:
        at = gold.known(a.tname)
        if a.code == first or a.ref or at is None or at.is_union:
            continue
        name = '%s_arm%d' % (case, a.code)
        code = []
        saved = (gold.counter, len(gold.statics), gold.nstatic)
        try:
            vals = gold.fill(t, '(*o)', code, arm=a.code)
        except NoGolden:
            gold.counter, gold.nstatic = saved[0], saved[2]
            del gold.statics[saved[1]:]
            continue
        tb, ib = tlv(t, vals), idr(t, vals)
        body.append('static void tr_fill_%s(void *p)' % name)
        body.append('{')
        body.append('\t%s *o = (%s *)p;' % (d.cname, d.cname))
        body.append('\t(void)o;')
        body += code
        body.append('}')
        body.append('static const uint8_t tr_tlv_%s[] = %s;' % (name, carray(tb)))
        body.append('static const uint8_t tr_idr_%s[] = %s;' % (name, carray(ib)))
        entries.append('\t{"%s", "%s", %s, nullptr, 0, 0, 0, sizeof(%s), sizeof(%s), nullptr, nullptr, '
                       'nullptr, tr_layout_%s, tr_fill_%s, tr_tlv_%s, %d, tr_idr_%s, %d, nullptr},' % (
                           t.name, name, src, d.cname, d.mname, case, name, name, len(tb), name,
                           len(ib)))
    return entries


def gen(g, tg):
    out = ['// Generated by tools/idlgen/idlcheck.py from the transcriptions; do not edit.',
           '#include <cstddef>', '#include "idl/idl_gen_test.h"', '#include "idl_transcript.h"',
           '']
    body, entries = [], []
    gold = Golden(tg, g)
    # Unnamed nested records (anon_...) are checked through their users.
    gold.differs = {id(t) for t, _, _ in tg.order
                    if not t.is_extern and not t.name.startswith('anon_') and compare(g, t)}
    for t, source, case in tg.order:
        if t.is_extern or t.name.startswith('anon_'):
            continue
        diffs = compare(g, t)
        src = cstr(source)
        if diffs:
            entries.append('\t{"%s", "%s", %s, %s, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, '
                           'nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr},' %
                           (t.name, case, src, cstr('; '.join(diffs))))
            continue
        d = g.types[t.name]
        checks = []
        if not t.is_union:
            for f in t.fields:
                if f.at is not None:
                    checks.append('\tc.push_back({"%s", offsetof(%s, %s), %d});' %
                                  (f.name, d.cname, f.name, f.at))
        body.append('static void tr_layout_%s(std::vector<idl_transcript_offset> &c)' % case)
        body.append('{')
        body += checks or ['\t(void)c;']
        body.append('}')
        size = t.stated('size')
        mapsz = t.stated('map')
        image = t.stated('image') if not t.is_union else None
        consts = 'nullptr, nullptr, nullptr'
        if not (not t.is_union and d.local):
            has_idr = t.is_union or d.has_idr()
            consts = '&tlv_rtti_sizeof_%s_0, &tlv_rtti_sizeof_map_%s_0, %s' % (
                t.name, t.name, ('&idr_rtti_sizeof_%s_0' % t.name) if has_idr else 'nullptr')
        fill, tb, ib, note = 'nullptr', b'', b'', ''
        # Unions get golden bytes through their first inline arm, envelopes
        # through their first arm held by reference, under their magic
        # words; the IPC envelope's own rules are tested with it.
        if (not t.is_union and not d.local) or (t.is_union and not d.ipc):
            code = []
            try:
                saved = (gold.counter, len(gold.statics), gold.nstatic)
                vals = gold.fill(t, '(*o)', code)
                tb = tlv(t, vals)
                ib = idr(t, vals) if d.has_idr() else b''
                body.append('static void tr_fill_%s(void *p)' % case)
                body.append('{')
                body.append('\t%s *o = (%s *)p;' % (d.cname, d.cname))
                body.append('\t(void)o;')
                body += code
                body.append('}')
                fill = 'tr_fill_%s' % case
            except NoGolden as err:
                gold.counter, gold.nstatic = saved[0], saved[2]
                del gold.statics[saved[1]:]
                note = str(err)
        if t.is_union and not d.ipc and fill != 'nullptr':
            entries += union_arm_cases(gold, t, d, case, src, body, vals['code'])
        body.append('static const uint8_t tr_tlv_%s[] = %s;' % (case, carray(tb)))
        body.append('static const uint8_t tr_idr_%s[] = %s;' % (case, carray(ib)))
        body.append('')
        entries.append('\t{"%s", "%s", %s, nullptr, %s, %s, %s, sizeof(%s), sizeof(%s), %s, '
                       'tr_layout_%s, %s, tr_tlv_%s, %d, tr_idr_%s, %d, %s},' % (
                           t.name, case, src, size if size is not None else 0,
                           mapsz if mapsz is not None else 0,
                           image if image is not None else 0, d.cname, d.mname, consts,
                           case, fill, case, len(tb), case, len(ib),
                           cstr(note) if note else 'nullptr'))
    out += gold.statics + [''] + body
    out.append('const idl_transcript_case idl_transcript_cases[] = {')
    out += entries
    out.append('\t{nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, '
               'nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr},')
    out.append('};')
    return '\n'.join(out) + '\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--idl', nargs='+', required=True)
    ap.add_argument('--transcripts', nargs='*', default=[])
    a = ap.parse_args()
    g = idlgen.Gen()
    try:
        for f in sorted(a.idl):
            g.parse(f)
        g.check()
        text = gen(g, Transcripts(a.transcripts))
    except idlgen.IdlError as err:
        sys.stderr.write('idlcheck: %s\n' % err)
        sys.exit(1)
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    idlgen.write_if_changed(a.out, text)


if __name__ == '__main__':
    main()
