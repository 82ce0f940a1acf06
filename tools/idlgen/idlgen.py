#!/usr/bin/env python3
"""Message codec generator.

Reads every family file (sys/idl/*.idl), lays the records out by the i386
alignment rules, checks the sizes the definitions state, and writes the
shared header and one straight-line codec unit per family. See
sys/idl/README.md for the definitions format.

usage: idlgen.py --out DIR [--test-support] FILE.idl...
"""

import argparse
import os
import re
import sys


class IdlError(Exception):
    pass


def num(s, where):
    try:
        return int(s, 0)
    except ValueError:
        raise IdlError('%s: bad number %r' % (where, s))


# ---------------------------------------------------------------- kinds

SCALARS = {
    'u8': (1, 'uint8_t'), 'u16': (2, 'uint16_t'), 'u32': (4, 'uint32_t'),
    'u64': (8, 'uint64_t'),
    'i8': (1, 'int8_t'), 'i16': (2, 'int16_t'), 'i32': (4, 'int32_t'),
    'i64': (8, 'int64_t'),
    'flex8': (1, 'uint8_t'), 'flex16': (2, 'uint16_t'),
    'flex32': (4, 'uint32_t'), 'flex64': (8, 'uint64_t'),
    'enum': (4, 'uint32_t'),
    'char': (1, 'char'),
}


class Kind:
    tname = None      # referenced type name, if any

    def deps_inline(self):
        return []


class Scalar(Kind):
    def __init__(self, word):
        self.word = word
        self.width, self.ctype = SCALARS[word]
        self.flex = word.startswith('flex') or word == 'enum'

    def size(self, g):
        return self.width

    def align(self, g):
        return min(self.width, 4)


class Array(Kind):
    def __init__(self, word, n):
        self.word = word
        self.width, self.ctype = SCALARS[word]
        self.n = n

    def size(self, g):
        return self.width * self.n

    def align(self, g):
        return min(self.width, 4)


class Bytes(Kind):
    def size(self, g):
        return 8

    def align(self, g):
        return 4


class Bytes16(Kind):
    """A byte list whose count is 16 bits wide: one element, also empty."""

    def size(self, g):
        return 8

    def align(self, g):
        return 4


class Empty(Kind):
    """A zero-length trailing member: no record bytes, no IDR slot; its
    element is always written empty and read whatever its length."""

    def size(self, g):
        return 0

    def align(self, g):
        return 1


class Nested(Kind):
    """A nested record or a union field, depending on what tname is."""

    def __init__(self, tname):
        self.tname = tname

    def size(self, g):
        return g.types[self.tname].size()

    def align(self, g):
        return g.types[self.tname].align()

    def deps_inline(self):
        return [self.tname]


class RecArray(Kind):
    def __init__(self, tname, n):
        self.tname = tname
        self.n = n

    def size(self, g):
        return g.types[self.tname].size() * self.n

    def align(self, g):
        return g.types[self.tname].align()

    def deps_inline(self):
        return [self.tname]


class Seq(Kind):
    def __init__(self, tname, ref):
        self.tname = tname
        self.ref = ref

    def size(self, g):
        return 8

    def align(self, g):
        return 4


class Bits(Kind):
    """A bit-field member: NBITS bits of a BASE-typed unit that it may share
    with the bit-fields next to it. It travels as a WIRE-wide scalar, right
    aligned, in TLV and in a slot of its own in the IDR image."""

    def __init__(self, word, nbits, base):
        if word not in ('u8', 'u16', 'u32', 'u64') or base not in ('u8', 'u16', 'u32', 'u64'):
            raise IdlError('bit-fields are unsigned')
        self.word = word
        self.width, self.ctype = SCALARS[word]
        self.base = base
        self.bwidth, self.bctype = SCALARS[base]
        self.nbits = nbits
        if nbits <= 0 or nbits > 8 * self.bwidth or nbits > 8 * self.width:
            raise IdlError('a bit-field of %d bits in %s, carried as %s' % (nbits, base, word))

    # The unit's size and alignment; units are shared in Record.layout.
    def size(self, g):
        return self.bwidth

    def align(self, g):
        return min(self.bwidth, 4)

    def wire_align(self):
        return min(self.width, 4)


class Packed(Kind):
    def __init__(self, word):
        if word not in ('u16', 'u32', 'u64'):
            raise IdlError('packed sequences hold u16, u32 or u64')
        self.word = word
        self.width, self.ctype = SCALARS[word]

    def size(self, g):
        return 8

    def align(self, g):
        return 4


class Opt(Kind):
    def __init__(self, tname):
        self.tname = tname

    def size(self, g):
        return 4

    def align(self, g):
        return 4


class OptScalar(Kind):
    """An optional scalar held by pointer: an element only when set; the
    IDR image always has its slot, at the scalar's own alignment."""

    def __init__(self, word):
        if word not in SCALARS or word == 'char' or word == 'enum' or word.startswith('flex'):
            raise IdlError('an optional scalar is a plain integer')
        self.word = word
        self.width, self.ctype = SCALARS[word]

    def size(self, g):
        return 4

    def align(self, g):
        return 4

    def wire_align(self):
        return min(self.width, 4)


IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')


def parse_kind(words, where):
    if not words:
        raise IdlError('%s: missing kind' % where)
    w = words[0]
    if w in ('seq', 'seqref', 'packed', 'opt'):
        if len(words) != 2:
            raise IdlError('%s: %s takes one type' % (where, w))
        if w == 'packed':
            return Packed(words[1])
        if not IDENT.match(words[1]):
            raise IdlError('%s: bad type name %r' % (where, words[1]))
        if w == 'opt':
            if words[1] in SCALARS:
                try:
                    return OptScalar(words[1])
                except IdlError as err:
                    raise IdlError('%s: %s' % (where, err))
            return Opt(words[1])
        return Seq(words[1], w == 'seqref')
    m = re.match(r'^(u8|u16|u32|u64):(\d+)$', w)
    if m:
        # WIRE:NBITS [in BASE]
        base = m.group(1)
        if len(words) == 3 and words[1] == 'in':
            base = words[2]
        elif len(words) != 1:
            raise IdlError('%s: expected WIRE:NBITS [in BASE]' % where)
        try:
            return Bits(m.group(1), int(m.group(2)), base)
        except IdlError as err:
            raise IdlError('%s: %s' % (where, err))
    if len(words) != 1:
        raise IdlError('%s: unexpected %r' % (where, ' '.join(words[1:])))
    if w == 'bytes':
        return Bytes()
    if w == 'bytes16':
        return Bytes16()
    if w == 'empty':
        return Empty()
    m = re.match(r'^([A-Za-z_][A-Za-z0-9_]*)\[(\w+)\]$', w)
    if m:
        base, n = m.group(1), num(m.group(2), where)
        if n <= 0:
            raise IdlError('%s: array of %d' % (where, n))
        if base in SCALARS and base not in ('enum',) and not base.startswith('flex'):
            return Array(base, n)
        return RecArray(base, n)
    if w in SCALARS:
        if w == 'char':
            raise IdlError('%s: char only in arrays' % where)
        return Scalar(w)
    if not IDENT.match(w):
        raise IdlError('%s: bad kind %r' % (where, w))
    return Nested(w)


# ---------------------------------------------------------------- types

class Field:
    def __init__(self, elem, name, kind, at, where):
        self.elem, self.name, self.kind, self.at, self.where = elem, name, kind, at, where


class Arm:
    def __init__(self, code, tname, ref, size, map_, where):
        self.code, self.tname, self.ref = code, tname, ref
        self.size, self.map, self.where = size, map_, where


class Type:
    is_extern = False
    local = False

    def __init__(self, g, name, attrs, family, where):
        self.g, self.name, self.attrs, self.family, self.where = g, name, attrs, family, where
        self.cname = attrs.get('ctype', name)
        self.mname = self.cname + '_map'

    def stated(self, key):
        v = self.attrs.get(key)
        return None if v is None else num(v, self.where)


class Record(Type):
    is_union = False

    def __init__(self, *a):
        Type.__init__(self, *a)
        self.fields = []
        self.form = self.attrs.get('form', 'host')
        self.forced_align = self.stated('align') or 1
        # packed=1: no padding and alignment 1, as the C attribute does.
        self.packed = bool(self.stated('packed'))
        # local=1: coded in place by the records that contain it; no
        # functions or constants of its own.
        self.local = bool(self.stated('local'))

    def carried(self):
        """The fields either form carries (uncarried ones have no element)."""
        return [f for f in self.fields if f.elem is not None]

    def has_idr(self):
        return self.form != 'compact'

    def layout(self):
        if hasattr(self, '_layout'):
            return self._layout
        if getattr(self, '_busy', False):
            raise IdlError('%s: %s contains itself' % (self.where, self.name))
        self._busy = True
        off, al = 0, self.forced_align
        offs = []
        unit = None   # the open bit-field unit: [base, offset, bits used]
        for f in self.fields:
            k = f.kind
            if isinstance(k, Bits):
                if unit is not None and unit[0] == k.base and unit[2] + k.nbits <= 8 * k.bwidth:
                    f.shift = unit[2]
                    unit[2] += k.nbits
                    offs.append(unit[1])
                    continue
                a = 1 if self.packed else k.align(self.g)
                off = (off + a - 1) // a * a
                unit = [k.base, off, k.nbits]
                f.shift = 0
                offs.append(off)
                off += k.bwidth
                al = max(al, a)
                continue
            unit = None
            a = 1 if self.packed else k.align(self.g)
            off = (off + a - 1) // a * a
            offs.append(off)
            off += k.size(self.g)
            al = max(al, a)
        size = (off + al - 1) // al * al
        self._busy = False
        self._layout = (offs, size, al)
        return self._layout

    def size(self):
        return self.layout()[1]

    def align(self):
        return self.layout()[2]

    def maplayout(self):
        """Map members [(cname, ctype, count)], field bits [(word, bit)], size."""
        if hasattr(self, '_map'):
            return self._map
        g = self.g
        members, bits = [], []
        word, nbits, size = None, 32, 0
        for f in self.fields:
            if f.elem is None:
                bits.append(None)
                continue
            if word is None or nbits == 32:
                word = 'bits%d' % len([m for m in members if m[0].startswith('bits')])
                members.append((word, 'uint32_t', 0))
                size += 4
                nbits = 0
            bits.append((word, nbits))
            nbits += 1
            k = f.kind
            if isinstance(k, (Nested, Opt)):
                t = g.types[k.tname]
                members.append((f.name + '_map', t.mname, 0))
                size += t.map_size()
                word = None
            elif isinstance(k, RecArray):
                t = g.types[k.tname]
                members.append((f.name + '_maps', t.mname, k.n))
                size += t.map_size() * k.n
                word = None
            elif isinstance(k, Seq):
                t = g.types[k.tname]
                members.append((f.name + '_items', t.mname + ' *', 0))
                size += 4
                word = None
        self._map = (members, bits, size)
        return self._map

    def map_size(self):
        return self.maplayout()[2]

    def image(self):
        """IDR image size with every variable part empty."""
        g = self.g
        off = 0
        for f in self.carried():
            k = f.kind
            if isinstance(k, Bits):
                a = k.wire_align()
                off = (off + a - 1) // a * a + k.width
            elif isinstance(k, (Scalar, Array)):
                a = k.align(g)
                off = (off + a - 1) // a * a + k.size(g)
            elif isinstance(k, OptScalar):
                a = k.wire_align()
                off = (off + a - 1) // a * a + k.width
            elif isinstance(k, (Bytes, Seq, Packed)):
                off = (off + 3) // 4 * 4 + 4
            elif isinstance(k, (Nested, Opt)):
                off = (off + 3) // 4 * 4 + g.types[k.tname].image()
            elif isinstance(k, RecArray):
                for _ in range(k.n):
                    off = (off + 3) // 4 * 4 + g.types[k.tname].image()
        return (off + 3) // 4 * 4

    def has_alloc(self):
        if not hasattr(self, '_alloc'):
            self._alloc = False
            for f in self.fields:
                k = f.kind
                if isinstance(k, (Bytes, Bytes16, Seq, Packed, Opt, OptScalar)):
                    self._alloc = True
                elif isinstance(k, (Nested, RecArray)) and self.g.types[k.tname].has_alloc():
                    self._alloc = True
        return self._alloc

    def deps_inline(self):
        d = []
        for f in self.fields:
            d += f.kind.deps_inline()
        return d


class Union(Type):
    is_union = True

    def __init__(self, *a):
        Type.__init__(self, *a)
        self.arms = []
        self.disc = self.attrs.get('disc', 'disc')
        # The member holding the arm (member=NAME), "body" by default.
        self.member = self.attrs.get('member', 'body')
        if not IDENT.match(self.member):
            raise IdlError('%s: bad member name %r' % (self.where, self.member))
        self.tag = num(self.attrs['tag'], self.where) if 'tag' in self.attrs else None
        self.idrtag = num(self.attrs['idrtag'], self.where) if 'idrtag' in self.attrs else None
        if (self.tag is None) != (self.idrtag is None):
            raise IdlError('%s: an envelope needs both tag and idrtag' % self.where)
        self.form = 'host'
        # The IPC union's rules: a member's error is its result, a member
        # may leave part of the body unread, a body past the data is
        # nothing read.
        self.ipc = bool(self.stated('ipc'))

    def has_idr(self):
        return True

    def live(self, arm):
        return arm.tname in self.g.types

    def body(self):
        b = self.stated('body')
        return b if b is not None else self.body_needed()

    def body_needed(self):
        need = 4
        for a in self.arms:
            if self.live(a) and not a.ref:
                need = max(need, self.g.types[a.tname].size())
        return need

    def map_needed(self):
        need = 4
        for a in self.arms:
            if self.live(a) and not a.ref:
                need = max(need, self.g.types[a.tname].map_size())
        return need

    def size(self):
        return 4 + (self.body() + 3) // 4 * 4

    def align(self):
        return 4

    def map_size(self):
        return self.stated('map')

    def image(self):
        return 12

    def has_alloc(self):
        if not hasattr(self, '_alloc'):
            self._alloc = False
            for a in self.arms:
                if self.live(a) and (a.ref or self.g.types[a.tname].has_alloc()):
                    self._alloc = True
        return self._alloc

    def deps_inline(self):
        return []

    def groups(self):
        """Live arms grouped by (type, ref), in first-code order."""
        out, index = [], {}
        for a in self.arms:
            if not self.live(a):
                continue
            key = (a.tname, a.ref)
            if key not in index:
                index[key] = len(out)
                out.append((a.tname, a.ref, []))
            out[index[key]][2].append(a.code)
        return out

    def pending(self):
        return [a for a in self.arms if not self.live(a)]


class Extern(Type):
    """A type whose codecs are written by hand: the generator lays it out by
    its stated sizes and calls its six functions like a generated type's."""

    is_union = False
    is_extern = True

    def __init__(self, *a):
        Type.__init__(self, *a)
        for key in ('ctype', 'size', 'map', 'image', 'header'):
            if key not in self.attrs:
                raise IdlError('%s: extern %s states %s' % (self.where, self.name, key))
        self.mname = self.attrs.get('mtype', self.cname + '_map')
        self.header = self.attrs['header']
        self.needs = [n for n in self.attrs.get('needs', '').split(',') if n]
        self.alloc = self.stated('alloc') if 'alloc' in self.attrs else 1

    def size(self):
        return self.stated('size')

    def align(self):
        return 4

    def map_size(self):
        return self.stated('map')

    def image(self):
        return self.stated('image')

    def has_idr(self):
        return True

    def has_alloc(self):
        return bool(self.alloc)

    def deps_inline(self):
        return list(self.needs)


# ---------------------------------------------------------------- parsing

class Gen:
    def __init__(self):
        self.types = {}
        self.order = []       # definition order
        self.families = []    # (family, [types])
        self.externs = []     # hand-written types, definition order

    def parse(self, path):
        family = os.path.splitext(os.path.basename(path))[0]
        if not IDENT.match(family):
            raise IdlError('%s: family file names must be identifiers' % path)
        mine = []
        cur = None
        with open(path) as fp:
            for ln, line in enumerate(fp, 1):
                where = '%s:%d' % (path, ln)
                words = line.split('#', 1)[0].split()
                if not words:
                    continue
                if cur is None and words[0] == 'extern':
                    self.parse_extern(words, family, where)
                    continue
                if cur is None:
                    if words[0] not in ('record', 'union') or len(words) < 2:
                        raise IdlError('%s: expected record or union' % where)
                    name = words[1]
                    if not IDENT.match(name):
                        raise IdlError('%s: bad type name %r' % (where, name))
                    if name in self.types:
                        raise IdlError('%s: %s already defined at %s' %
                                       (where, name, self.types[name].where))
                    attrs = {}
                    for w in words[2:]:
                        if '=' not in w:
                            raise IdlError('%s: bad attribute %r' % (where, w))
                        k, v = w.split('=', 1)
                        if k not in ('size', 'map', 'image', 'ctype', 'form', 'body',
                                     'disc', 'tag', 'idrtag', 'align', 'ipc', 'packed',
                                     'member', 'local'):
                            raise IdlError('%s: unknown attribute %r' % (where, k))
                        attrs[k] = v
                    cls = Record if words[0] == 'record' else Union
                    if cls is Record and set(attrs) & {'body', 'disc', 'tag', 'idrtag', 'ipc', 'member'}:
                        raise IdlError('%s: union attribute on a record' % where)
                    if cls is Union and set(attrs) & {'image', 'form', 'align', 'packed', 'local'}:
                        raise IdlError('%s: record attribute on a union' % where)
                    cur = cls(self, name, attrs, family, where)
                    continue
                if words == ['end']:
                    if not (cur.arms if cur.is_union else cur.fields):
                        raise IdlError('%s: %s is empty' % (where, cur.name))
                    self.types[cur.name] = cur
                    self.order.append(cur)
                    mine.append(cur)
                    cur = None
                    continue
                if cur.is_union:
                    self.parse_arm(cur, words, where)
                else:
                    self.parse_field(cur, words, where)
        if cur is not None:
            raise IdlError('%s: %s has no end' % (path, cur.name))
        self.families.append((family, mine))

    def parse_extern(self, words, family, where):
        if len(words) < 2 or not IDENT.match(words[1]):
            raise IdlError('%s: expected extern NAME ATTR=VALUE...' % where)
        name = words[1]
        if name in self.types:
            raise IdlError('%s: %s already defined at %s' % (where, name, self.types[name].where))
        attrs = {}
        for w in words[2:]:
            if '=' not in w:
                raise IdlError('%s: bad attribute %r' % (where, w))
            k, v = w.split('=', 1)
            if k not in ('ctype', 'mtype', 'size', 'map', 'image', 'header', 'needs', 'alloc'):
                raise IdlError('%s: unknown attribute %r' % (where, k))
            attrs[k] = v
        t = Extern(self, name, attrs, family, where)
        self.types[name] = t
        self.externs.append(t)

    def parse_field(self, rec, words, where):
        if len(words) < 3:
            raise IdlError('%s: expected ELEM NAME KIND' % where)
        # "-": a member neither form carries (no element, bit or IDR slot).
        elem = None if words[0] == '-' else num(words[0], where)
        name = words[1]
        if not IDENT.match(name):
            raise IdlError('%s: bad field name %r' % (where, name))
        rest = words[2:]
        at = None
        if rest and rest[-1].startswith('@'):
            at = num(rest[-1][1:], where)
            rest = rest[:-1]
        kind = parse_kind(rest, where)
        if elem is None and not isinstance(kind, (Scalar, Array)):
            raise IdlError('%s: only integers and arrays go uncarried' % where)
        for f in rec.fields:
            if elem is not None and f.elem == elem:
                raise IdlError('%s: element %d used twice' % (where, elem))
            if f.name == name:
                raise IdlError('%s: field %s declared twice' % (where, name))
        rec.fields.append(Field(elem, name, kind, at, where))

    def parse_arm(self, un, words, where):
        if len(words) < 2:
            raise IdlError('%s: expected CODE TYPE' % where)
        code = num(words[0], where)
        if code < 0 or code >= 0xffffffff:
            raise IdlError('%s: code out of range' % where)
        tname = words[1]
        ref, size, map_ = False, None, None
        for w in words[2:]:
            if w == 'ref':
                ref = True
            elif w.startswith('size='):
                size = num(w[5:], where)
            elif w.startswith('map='):
                map_ = num(w[4:], where)
            else:
                raise IdlError('%s: unexpected %r' % (where, w))
        for a in un.arms:
            if a.code == code:
                raise IdlError('%s: code %#x used twice' % (where, code))
        un.arms.append(Arm(code, tname, ref, size, map_, where))

    # ------------------------------------------------------------ checks

    def check(self):
        for x in self.externs:
            for n in x.needs:
                if n not in self.types or self.types[n].is_extern:
                    raise IdlError('%s: %s needs unknown type %s' % (x.where, x.name, n))
        for t in self.order:
            if t.is_union:
                self.check_union(t)
            else:
                self.check_record(t)

    def check_record(self, r):
        if r.form not in ('host', 'network', 'compact'):
            raise IdlError('%s: unknown form %s' % (r.where, r.form))
        if r.forced_align not in (1, 4, 8):
            raise IdlError('%s: align is 4 or 8' % r.where)
        if r.packed and r.forced_align != 1:
            raise IdlError('%s: a packed record takes no align' % r.where)
        if r.local and r.form != 'host':
            raise IdlError('%s: a record coded in place is host form' % r.where)
        for i, f in enumerate(r.fields):
            k = f.kind
            if r.packed and not isinstance(k, (Scalar, Array)):
                raise IdlError('%s: a packed record holds integers and arrays' % f.where)
            if isinstance(k, Bits) and (r.form != 'host' or f.elem is None):
                raise IdlError('%s: bit-fields travel in host-form records' % f.where)
            if isinstance(k, OptScalar) and r.form != 'host':
                raise IdlError('%s: optional scalars travel in host-form records' % f.where)
            if isinstance(k, Empty) and i != len(r.fields) - 1:
                raise IdlError('%s: an empty member comes last' % f.where)
            if isinstance(k, Bytes16) and r.form != 'compact':
                raise IdlError('%s: 16-bit byte lists are for the compact form' % f.where)
            if r.form == 'compact' and isinstance(k, (Seq, Opt, Bytes, RecArray)):
                raise IdlError('%s: the compact form carries no %s' % (f.where, type(k).__name__))
            if r.form != 'host' and k.tname is not None and k.tname in self.types and \
                    self.types[k.tname].is_union:
                raise IdlError('%s: unions travel in host-order records only' % f.where)
            if k.tname is not None and k.tname in self.types and r.form != 'compact' and \
                    not self.types[k.tname].has_idr():
                raise IdlError('%s: %s has no IDR form' % (f.where, k.tname))
            if f.elem is None:
                continue
            if k.tname is not None:
                if k.tname not in self.types:
                    raise IdlError('%s: unknown type %s' % (f.where, k.tname))
                t = self.types[k.tname]
                if t.is_union and not isinstance(k, (Nested, Seq)):
                    raise IdlError('%s: a union travels as a field or by reference'
                                   % f.where)
                if t.is_union and t.tag is not None:
                    raise IdlError('%s: an envelope is never nested' % f.where)
            if f.elem < 0 or f.elem > (0xffff if r.form == 'compact' else 0xffffffff):
                raise IdlError('%s: element number out of range' % f.where)
        offs, size, _ = r.layout()
        for f, o in zip(r.fields, offs):
            if f.at is not None and isinstance(f.kind, Bits):
                raise IdlError('%s: a bit-field has no offset to state' % f.where)
            if f.at is not None and f.at != o:
                raise IdlError('%s: %s.%s lands at %d, stated %d' %
                               (f.where, r.name, f.name, o, f.at))
        if r.stated('image') is not None and not r.has_idr():
            raise IdlError('%s: the compact form has no image' % r.where)
        for key, got in (('size', size), ('map', r.map_size()), ('image', r.image())):
            want = r.stated(key)
            if want is not None and want != got:
                raise IdlError('%s: %s %s is %d, stated %d' % (r.where, r.name, key, got, want))

    def check_union(self, u):
        if u.stated('map') is None or u.stated('size') is None:
            raise IdlError('%s: a union states its size and map' % u.where)
        for a in u.arms:
            if not u.live(a):
                continue
            t = self.types[a.tname]
            if t.is_union or t.is_extern or t.local:
                raise IdlError('%s: an arm carries a generated record' % a.where)
            if not t.has_idr():
                raise IdlError('%s: %s has no IDR form for the union' % (a.where, a.tname))
            for key, want, got in (('size', a.size, t.size()), ('map', a.map, t.map_size())):
                if want is not None and want != got:
                    raise IdlError('%s: %s %s is %d, stated %d' %
                                   (a.where, a.tname, key, got, want))
        if u.body() < u.body_needed():
            raise IdlError('%s: body of %d cannot hold %d' % (u.where, u.body(), u.body_needed()))
        if u.map_size() < u.map_needed() or u.map_size() % 4:
            raise IdlError('%s: map of %d cannot hold %d' % (u.where, u.map_size(), u.map_needed()))
        if u.size() != u.stated('size'):
            raise IdlError('%s: %s size is %d, stated %d' %
                           (u.where, u.name, u.size(), u.stated('size')))
        if not u.pending():
            if u.body() != u.body_needed() and u.stated('body') is not None:
                raise IdlError('%s: body stated %d, largest arm %d' %
                               (u.where, u.body(), u.body_needed()))
            if u.map_size() != u.map_needed():
                raise IdlError('%s: map stated %d, largest arm map %d' %
                               (u.where, u.map_size(), u.map_needed()))

    def sorted_types(self):
        out, state = [], {}

        def visit(t):
            s = state.get(t.name)
            if s == 2:
                return
            if s == 1:
                raise IdlError('%s: %s contains itself' % (t.where, t.name))
            state[t.name] = 1
            for d in t.deps_inline():
                visit(self.types[d])
            state[t.name] = 2
            out.append(t)
        # Hand-written types as early as what they need allows: their
        # headers may also declare map types that records refer to.
        for t in self.externs + self.order:
            visit(t)
        return out


# ---------------------------------------------------------------- output

def hexmask(bit):
    return '0x%08xu' % (1 << bit)


class Emit:
    def __init__(self):
        self.lines = []

    def __call__(self, s=''):
        self.lines.append(s)

    def text(self):
        return '\n'.join(self.lines) + '\n'


BANNER = '// Generated by tools/idlgen/idlgen.py from sys/idl/*.idl; do not edit.\n'


def proto(t):
    c, m = t.cname, t.mname
    return [
        'uint32_t tlv_encode_%s_0(const %s *obj, const %s *map, uint8_t *buf, uint32_t buflen)' % (t.name, c, m),
        'int32_t tlv_decode_%s_0(%s *obj, %s *map, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *arg)' % (t.name, c, m),
        'void tlv_release_%s_0(%s *obj, %s *map, idl_free_fn fr, void *arg)' % (t.name, c, m),
        'uint32_t idr_encode_%s_0(const %s *obj, uint8_t *buf, uint32_t buflen)' % (t.name, c),
        'int32_t idr_decode_%s_0(%s *obj, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *arg)' % (t.name, c),
        'void idr_release_%s_0(%s *obj, idl_free_fn fr, void *arg)' % (t.name, c),
    ]


def cleared_proto(p, t):
    """The IDR decoder of a record into an object already zero."""
    return p.replace('idr_decode_%s_0(' % t.name, 'idr_decode_cleared_%s_0(' % t.name)


def clears_itself(t):
    """Whether a type's IDR decoder has a form for cleared objects."""
    return not t.is_union and not t.is_extern


def protos(t):
    """The functions a type has: the compact form has no IDR codec."""
    return proto(t) if t.has_idr() else proto(t)[:3]


def consts(t):
    c = ['tlv_rtti_sizeof_%s_0', 'tlv_rtti_sizeof_map_%s_0']
    if t.has_idr():
        c.append('idr_rtti_sizeof_%s_0')
    return [x % t.name for x in c]


def member_decl(g, f):
    k = f.kind
    if isinstance(k, Scalar):
        return '%s %s;' % (k.ctype, f.name)
    if isinstance(k, Bits):
        return '%s %s : %d;' % (k.bctype, f.name, k.nbits)
    if isinstance(k, Array):
        return '%s %s[%d];' % (k.ctype, f.name, k.n)
    if isinstance(k, Bytes):
        return 'idl_bytes %s;' % f.name
    if isinstance(k, Bytes16):
        return 'idl_bytes16 %s;' % f.name
    if isinstance(k, Empty):
        return None
    if isinstance(k, Nested):
        return '%s %s;' % (g.types[k.tname].cname, f.name)
    if isinstance(k, RecArray):
        return '%s %s[%d];' % (g.types[k.tname].cname, f.name, k.n)
    if isinstance(k, Seq):
        return '%s<%s> %s;' % ('idl_seqref' if k.ref else 'idl_seq',
                               g.types[k.tname].cname, f.name)
    if isinstance(k, Packed):
        return 'idl_seq<%s> %s;' % (k.ctype, f.name)
    if isinstance(k, Opt):
        return '%s *%s;' % (g.types[k.tname].cname, f.name)
    if isinstance(k, OptScalar):
        return '%s *%s;' % (k.ctype, f.name)
    raise AssertionError(k)


def gen_header(g):
    e = Emit()
    e(BANNER)
    e('#pragma once')
    e('#include "idl/idl_runtime.h"')
    e()
    for t in g.order:
        if t.is_union:
            e('struct %s;' % t.cname)
        else:
            e('struct %s;' % t.cname)
        e('struct %s;' % t.mname)
    for t in g.externs:
        e('struct %s;' % t.cname)
    e()
    for t in g.sorted_types():
        if t.is_extern:
            e('// %s: written by hand (%s)' % (t.name, t.family))
            e('#include "%s"' % t.header)
        elif t.is_union:
            e('// %s: union (%s)' % (t.name, t.family))
            e('struct __attribute__((may_alias)) %s {' % t.cname)
            e('\tuint32_t %s;' % t.disc)
            e('\tunion {')
            e('\t\tvoid *ref;')
            e('\t\tuint8_t raw[%d];' % t.body())
            e('\t} %s;' % t.member)
            e('};')
            e('struct __attribute__((may_alias)) %s {' % t.mname)
            e('\tunion {')
            e('\t\tvoid *ref;')
            e('\t\tuint32_t words[%d];' % (t.map_size() // 4))
            e('\t};')
            e('};')
        else:
            e('// %s (%s, %s form)' % (t.name, t.family, t.form))
            al = ', aligned(%d)' % t.forced_align if t.forced_align > 4 else ''
            if t.packed:
                al += ', packed'
            e('struct __attribute__((may_alias%s)) %s {' % (al, t.cname))
            for f in t.fields:
                d = member_decl(g, f)
                if f.elem is None:
                    e('\t%s // carried by neither form' % d)
                elif d is None:
                    e('\t// %d %s: empty, no record bytes' % (f.elem, f.name))
                else:
                    e('\t%s // %d' % (d, f.elem))
            e('};')
            members, bits, _ = t.maplayout()
            e('struct __attribute__((may_alias)) %s {' % t.mname)
            for (name, ctype, n) in members:
                note = ''
                if name.startswith('bits'):
                    note = ' // ' + ', '.join('%d %s' % (b[1], f.name) for f, b in
                                              zip(t.fields, bits) if b and b[0] == name)
                if n:
                    e('\t%s %s[%d];' % (ctype, name, n))
                elif ctype.endswith('*'):
                    e('\t%s%s;' % (ctype, name))
                else:
                    e('\t%s %s;%s' % (ctype, name, note))
            e('};')
        e()
    e('extern "C" {')
    for t in g.order:
        if t.local:
            continue  # coded in place: nothing of its own
        for p in protos(t):
            e(p + ';')
        if t.has_idr() and clears_itself(t):
            e(cleared_proto(proto(t)[4], t) + ';')
        for c in consts(t):
            e('extern const uint32_t %s;' % c)
        if t.is_union:
            e('extern const idl_pending_arm idl_pending_%s[];' % t.name)
            e('extern const uint32_t idl_pending_%s_count;' % t.name)
        e()
    for t in g.externs:
        for p in proto(t):
            e(p + ';')
        e()
    e('}')
    e()
    # The layouts the generator computed are the compiler's.
    for t in g.order:
        e('static_assert(sizeof(%s) == %d, "%s record");' % (t.cname, t.size(), t.name))
        e('static_assert(sizeof(%s) == %d, "%s map");' % (t.mname, t.map_size(), t.name))
        if not t.is_union:
            offs = t.layout()[0]
            for f, o in zip(t.fields, offs):
                if isinstance(f.kind, (Empty, Bits)):
                    continue
                e('static_assert(__builtin_offsetof(%s, %s) == %d, "%s.%s");' %
                  (t.cname, f.name, o, t.name, f.name))
        else:
            for a in t.arms:
                if t.live(a) and not a.ref:
                    at = g.types[a.tname]
                    e('static_assert(sizeof(%s) <= sizeof(%s::%s), "%s arm %#x");' %
                      (at.cname, t.cname, t.member, t.name, a.code))
                    e('static_assert(sizeof(%s) <= sizeof(%s), "%s arm %#x map");' %
                      (at.mname, t.mname, t.name, a.code))
    for t in g.externs:
        e('static_assert(sizeof(%s) == %d, "%s record");' % (t.cname, t.size(), t.name))
        e('static_assert(sizeof(%s) == %d, "%s map");' % (t.mname, t.map_size(), t.name))
    for key in ('size', 'map'):
        for t in g.order:
            want = t.stated(key)
            if want is not None:
                e('static_assert(%d == %d, "%s stated %s");' % (
                    t.size() if key == 'size' else t.map_size(), want, t.name, key))
    return e.text()


class UnitGen:
    def __init__(self, g):
        self.g = g
        self.form, self.net, self.H, self.F = 'host', False, 8, 'idl::HOST'

    def T(self, name):
        return self.g.types[name]

    # -------------------------------------------------------- records

    def record(self, e, r):
        g = self.g
        c, m = r.cname, r.mname
        _, bits, _ = r.maplayout()
        P = proto(r)
        if r.local:
            # Coded in place: the containing unit's own code.
            P = ['[[maybe_unused]] static ' + p for p in P]
        # The wire form of this record's own elements and integers; a
        # nested record keeps its own.
        self.form = r.form
        self.net = r.form != 'host'
        self.H = 4 if r.form == 'compact' else 8
        self.F = {'host': 'idl::HOST', 'network': 'idl::NETWORK', 'compact': 'idl::COMPACT'}[r.form]

        def present(i):
            w, b = bits[i]
            return '(map->%s & %s)' % (w, hexmask(b))

        # ---- TLV encode
        e('%s' % P[0])
        e('{')
        e('\tuint32_t off = 0;')
        e('\t(void)buf;')
        for i, f in enumerate(r.fields):
            if f.elem is None:
                continue
            e('\tif (!map || %s) {' % present(i))
            self.tlv_enc_field(e, r, f, '\t\t')
            e('\t}')
        e('\treturn off;')
        e('}')
        e()

        # ---- TLV decode
        e('%s' % P[1])
        e('{')
        e('\t__builtin_memset(obj, 0, sizeof(*obj));')
        e('\tif (map)')
        e('\t\t__builtin_memset(map, 0, sizeof(*map));')
        e('\t(void)alloc;')
        e('\t(void)arg;')
        e('\tuint32_t off = 0;')
        if self.net:
            H = self.H
            e('\twhile (len - off >= %d) {' % H)
            e('\t\tuint32_t num, vlen;')
            e('\t\tidl::get_hdr(buf + off, %s, &num, &vlen);' % self.F)
            e('\t\tif (vlen > len - off - %d)' % H)
            e('\t\t\treturn (int32_t)off;')
            e('\t\tconst uint8_t *val = buf + off + %d;' % H)
            e('\t\tuint32_t end = off + %d + vlen;' % H)
        else:
            e('\twhile (len - off >= 8) {')
            e('\t\tuint32_t num = idl::rd32(buf + off), vlen = idl::rd32(buf + off + 4);')
            e('\t\tif (vlen > len - off - 8)')
            e('\t\t\treturn (int32_t)off;')
            e('\t\tconst uint8_t *val = buf + off + 8;')
            e('\t\tuint32_t end = off + 8 + vlen;')
        e('\t\t(void)val;')
        e('\t\tswitch (num) {')
        for i, f in enumerate(r.fields):
            if f.elem is None:
                continue
            w, b = bits[i]
            e('\t\tcase %du: // %s' % (f.elem, f.name))
            e('\t\t\tif (map && %s)' % present(i))
            e('\t\t\t\tbreak;')
            self.tlv_dec_field(e, r, f, i, '\t\t\t')
            e('\t\t\tif (map)')
            e('\t\t\t\tmap->%s |= %s;' % (w, hexmask(b)))
            e('\t\t\tbreak;')
        e('\t\tdefault:')
        e('\t\t\tbreak;')
        e('\t\t}')
        e('\t\tuint32_t nx = idl::next(end, len);')
        e('\t\tif (nx == 0)')
        e('\t\t\treturn (int32_t)end;')
        e('\t\toff = nx;')
        e('\t}')
        e('\treturn (int32_t)off;')
        e('}')
        e()

        # ---- TLV release
        e('%s' % P[2])
        e('{')
        e('\t(void)obj;')
        e('\t(void)map;')
        e('\t(void)fr;')
        e('\t(void)arg;')
        for f in r.carried():
            self.release_field(e, f, True, '\t')
        e('}')
        e()
        if not r.has_idr():
            return

        # ---- IDR encode
        e('%s' % P[3])
        e('{')
        e('\tuint32_t off = 0;')
        for run in self.fixed_runs(r.carried()):
            if len(run) > 1:
                self.idr_enc_run(e, run, '\t')
            else:
                self.idr_enc_field(e, run[0], '\t')
        e('\treturn idl::pad(buf, buflen, off, 4);')
        e('}')
        e()

        # ---- IDR decode: the body fills an object that is already zero
        # (a parent's storage, or memory the decoder cleared when it took
        # it), so that nested records are not cleared once per level; the
        # named entry clears the caller's object first.
        e('%s' % cleared_proto(P[4], r))
        e('{')
        e('\t(void)alloc;')
        e('\t(void)arg;')
        e('\tuint32_t off = 0;')
        e('\tint32_t r;')
        e('\t(void)r;')
        for run in self.fixed_runs(r.carried()):
            if len(run) > 1:
                self.idr_dec_run(e, run, '\t')
            else:
                self.idr_dec_field(e, run[0], '\t')
        e('\tuint32_t end = idl::round4(off);')
        e('\tif (end < off || end > len)')
        e('\t\treturn IDL_DECODE_MALFORMED;')
        e('\treturn (int32_t)end;')
        e('}')
        e()
        e('%s' % P[4])
        e('{')
        e('\t__builtin_memset(obj, 0, sizeof(*obj));')
        e('\treturn idr_decode_cleared_%s_0(obj, buf, len, alloc, arg);' % r.name)
        e('}')
        e()

        # ---- IDR release
        e('%s' % P[5])
        e('{')
        e('\t(void)obj;')
        e('\t(void)fr;')
        e('\t(void)arg;')
        for f in r.carried():
            self.release_field(e, f, False, '\t')
        e('}')
        e()

    def nested_map(self, f, suffix='_map', index=None):
        if index is None:
            return '(map ? &map->%s%s : nullptr)' % (f.name, suffix)
        return '(map ? &map->%s%s[%s] : nullptr)' % (f.name, suffix, index)

    def tlv_enc_nested(self, e, tname, num, objexpr, mapexpr, ind):
        if self.net:
            H = self.H
            e(ind + '{')
            if self.form == 'compact':
                # A run longer than the 16-bit length can say is left out
                # rather than sent with a wrapped length.
                e(ind + '\tuint32_t n = tlv_encode_%s_0(%s, %s, nullptr, 0);' % (tname, objexpr, mapexpr))
                e(ind + '\tif (n <= 0xffffu) {')
                e(ind + '\t\tif (idl::fits(off, %d, buflen)) {' % H)
                e(ind + '\t\t\ttlv_encode_%s_0(%s, %s, buf + off + %d, buflen - off - %d);'
                  % (tname, objexpr, mapexpr, H, H))
                e(ind + '\t\t\tidl::put_hdr(buf + off, %s, %du, n);' % (self.F, num))
                e(ind + '\t\t}')
                e(ind + '\t\toff += %d + n;' % H)
                e(ind + '\t}')
            else:
                e(ind + '\tbool h = idl::fits(off, %d, buflen);' % H)
                e(ind + '\tuint32_t n = tlv_encode_%s_0(%s, %s, h ? buf + off + %d : nullptr, h ? buflen - off - %d : 0);'
                  % (tname, objexpr, mapexpr, H, H))
                e(ind + '\tif (h)')
                e(ind + '\t\tidl::put_hdr(buf + off, %s, %du, n);' % (self.F, num))
                e(ind + '\toff += %d + n;' % H)
            e(ind + '}')
            return
        e(ind + '{')
        e(ind + '\tbool h = idl::fits(off, 8, buflen);')
        e(ind + '\tuint32_t n = tlv_encode_%s_0(%s, %s, h ? buf + off + 8 : nullptr, h ? buflen - off - 8 : 0);'
          % (tname, objexpr, mapexpr))
        e(ind + '\tif (h)')
        e(ind + '\t\tidl::tlv_hdr(buf + off, %du, n);' % num)
        e(ind + '\toff += 8 + n;')
        e(ind + '}')

    def tlv_enc_field(self, e, r, f, ind):
        k = f.kind
        o = 'obj->' + f.name
        if isinstance(k, Empty):
            if self.net:
                e(ind + 'off = idl::tlv_put_be(buf, buflen, off, %s, %du, nullptr, 0, 1);' % (self.F, f.elem))
            else:
                e(ind + 'off = idl::tlv_put(buf, buflen, off, %du, nullptr, 0);' % f.elem)
            return
        if self.net and isinstance(k, (Scalar, Array, Bytes, Bytes16, Packed)):
            F = self.F
            if isinstance(k, Scalar):
                e(ind + 'off = idl::tlv_put_be(buf, buflen, off, %s, %du, &%s, 1, %d);' % (F, f.elem, o, k.width))
            elif isinstance(k, Array):
                e(ind + 'off = idl::tlv_put_be(buf, buflen, off, %s, %du, %s, %d, %d);' % (F, f.elem, o, k.n, k.width))
            elif isinstance(k, (Bytes, Bytes16)):
                e(ind + 'off = idl::tlv_put_be(buf, buflen, off, %s, %du, %s.data, %s.len, 1);' % (F, f.elem, o, o))
            else:
                if self.form == 'compact':
                    # Only the whole items a 16-bit length can count.
                    e(ind + 'off = idl::tlv_put_be(buf, buflen, off, %s, %du, %s.items, %s.count < %du ? %s.count : %du, %d);'
                      % (F, f.elem, o, o, 0xffff // k.width, o, 0xffff // k.width, k.width))
                else:
                    e(ind + 'off = idl::tlv_put_be(buf, buflen, off, %s, %du, %s.items, %s.count, %d);'
                      % (F, f.elem, o, o, k.width))
            return
        if isinstance(k, Bits):
            # The member's value, right-aligned in a scalar of the wire width.
            e(ind + '{')
            e(ind + '\t%s v = (%s)%s;' % (k.ctype, k.ctype, o))
            e(ind + '\toff = idl::tlv_put(buf, buflen, off, %du, &v, %d);' % (f.elem, k.width))
            e(ind + '}')
        elif isinstance(k, Scalar):
            e(ind + 'off = idl::tlv_put(buf, buflen, off, %du, &%s, %d);' % (f.elem, o, k.width))
        elif isinstance(k, Array):
            e(ind + 'off = idl::tlv_put(buf, buflen, off, %du, %s, %d);' % (f.elem, o, k.size(self.g)))
        elif isinstance(k, Bytes):
            e(ind + 'off = idl::tlv_put(buf, buflen, off, %du, %s.data, %s.len);' % (f.elem, o, o))
        elif isinstance(k, Packed):
            e(ind + 'off = idl::tlv_put(buf, buflen, off, %du, %s.items, %s.count * %d);'
              % (f.elem, o, o, k.width))
        elif isinstance(k, Nested):
            self.tlv_enc_nested(e, k.tname, f.elem, '&' + o, self.nested_map(f), ind)
        elif isinstance(k, Opt):
            e(ind + 'if (%s)' % o)
            self.tlv_enc_nested(e, k.tname, f.elem, o, self.nested_map(f), ind + '\t')
        elif isinstance(k, OptScalar):
            e(ind + 'if (%s)' % o)
            e(ind + '\toff = idl::tlv_put(buf, buflen, off, %du, %s, %d);' % (f.elem, o, k.width))
        elif isinstance(k, RecArray):
            e(ind + 'for (uint32_t i = 0; i < %d; i++)' % k.n)
            self.tlv_enc_nested(e, k.tname, f.elem, '&%s[i]' % o,
                                self.nested_map(f, '_maps', 'i'), ind + '\t')
        elif isinstance(k, Seq):
            it = self.T(k.tname)
            e(ind + 'for (uint32_t i = 0; i < %s.count; i++) {' % o)
            e(ind + '\tconst %s *m = map && map->%s_items ? &map->%s_items[i] : nullptr;'
              % (it.mname, f.name, f.name))
            if k.ref:
                e(ind + '\tif (%s.items[i] == nullptr)' % o)
                e(ind + '\t\tcontinue;')
                self.tlv_enc_nested(e, k.tname, f.elem, '%s.items[i]' % o, 'm', ind + '\t')
            else:
                self.tlv_enc_nested(e, k.tname, f.elem, '&%s.items[i]' % o, 'm', ind + '\t')
            e(ind + '}')
        else:
            raise AssertionError(k)

    def mark_check(self, e, tname, objexpr, mapexpr, ind):
        """A nested value that already holds decoded memory is a repeat."""
        if not self.T(tname).has_alloc():
            return
        e(ind + '{')
        e(ind + '\tuint32_t mark = 0;')
        e(ind + '\ttlv_release_%s_0(%s, %s, tlv_mark_free, &mark);' % (tname, objexpr, mapexpr))
        e(ind + '\tif (mark)')
        e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
        e(ind + '}')

    def tlv_dec_nested(self, e, tname, objexpr, mapexpr, valexpr, lenexpr, ind):
        e(ind + 'r = tlv_decode_%s_0(%s, %s, %s, %s, alloc, arg);' % (tname, objexpr, mapexpr, valexpr, lenexpr))
        e(ind + 'if (r < 0)')
        e(ind + '\treturn r;')
        e(ind + 'if ((uint32_t)r != %s)' % lenexpr)
        e(ind + '\treturn IDL_DECODE_MALFORMED;')

    def count_run(self, e, f, ind):
        # The run: this element and each one that follows it directly
        # with the same number, as long as its header is in the input.
        if self.net:
            H = self.H
            e(ind + 'uint32_t n = 1;')
            e(ind + 'for (uint32_t p = end; len - p >= %d; n++) {' % H)
            e(ind + '\tuint32_t pn, l;')
            e(ind + '\tidl::get_hdr(buf + p, %s, &pn, &l);' % self.F)
            e(ind + '\tif (pn != %du)' % f.elem)
            e(ind + '\t\tbreak;')
            e(ind + '\tif (l > len - p - %d) {' % H)
            e(ind + '\t\tn++;')
            e(ind + '\t\tbreak;')
            e(ind + '\t}')
            e(ind + '\tp += %d + l;' % H)
            e(ind + '}')
            return
        e(ind + 'uint32_t n = 1;')
        e(ind + 'for (uint32_t p = end; len - p >= 8 && idl::rd32(buf + p) == %du; n++) {' % f.elem)
        e(ind + '\tuint32_t l = idl::rd32(buf + p + 4);')
        e(ind + '\tif (l > len - p - 8) {')
        e(ind + '\t\tn++;')
        e(ind + '\t\tbreak;')
        e(ind + '\t}')
        e(ind + '\tp += 8 + l;')
        e(ind + '}')

    def run_item(self, e, f, ind):
        """Opens the loop over the run's elements; q is the element."""
        if self.net:
            H = self.H
            e(ind + 'uint32_t q = off;')
            e(ind + 'for (uint32_t i = 0; i < n; i++) {')
            e(ind + '\tuint32_t qn, l;')
            e(ind + '\tif (len - q < %d)' % H)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            e(ind + '\tidl::get_hdr(buf + q, %s, &qn, &l);' % self.F)
            e(ind + '\tif (qn != %du)' % f.elem)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            e(ind + '\tif (l > len - q - %d)' % H)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            return
        e(ind + 'uint32_t q = off;')
        e(ind + 'for (uint32_t i = 0; i < n; i++) {')
        e(ind + '\tif (idl::rd32(buf + q) != %du)' % f.elem)
        e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
        e(ind + '\tuint32_t l = idl::rd32(buf + q + 4);')
        e(ind + '\tif (l > len - q - 8)')
        e(ind + '\t\treturn IDL_DECODE_MALFORMED;')

    def tlv_dec_field(self, e, r, f, i, ind):
        k = f.kind
        o = 'obj->' + f.name
        g = self.g
        if isinstance(k, Empty):
            e(ind + '// empty: any length, nothing stored')
            return
        if isinstance(k, Bytes16):
            # The compact form's 16-bit length is the count.
            e(ind + 'if (%s.data)' % o)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '%s.len = (uint16_t)vlen;' % o)
            e(ind + 'if (vlen) {')
            e(ind + '\tif (!alloc)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\tvoid *p = alloc(vlen, arg);')
            e(ind + '\tif (!p)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\t__builtin_memcpy(p, val, vlen);')
            e(ind + '\t%s.data = (uint8_t *)p;' % o)
            e(ind + '}')
            return
        if self.net and isinstance(k, Scalar):
            if k.flex:
                e(ind + '%s = (%s)idl::flex_be(val, vlen);' % (o, k.ctype))
            else:
                e(ind + 'if (vlen < %d)' % k.width)
                e(ind + '\treturn IDL_DECODE_MALFORMED;')
                e(ind + '%s = (%s)idl::be_get(val, %d);' % (o, k.ctype, k.width))
            return
        if self.net and isinstance(k, Array) and k.width > 1:
            e(ind + '{')
            e(ind + '\tuint32_t n = vlen / %d;' % k.width)
            e(ind + '\tidl::swap_items((uint8_t *)%s, val, n < %d ? n : %d, %d);' % (o, k.n, k.n, k.width))
            e(ind + '}')
            return
        if self.net and isinstance(k, Packed):
            e(ind + 'if (%s.items)' % o)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '%s.count = vlen / %d;' % (o, k.width))
            e(ind + 'if (%s.count) {' % o)
            e(ind + '\tvoid *p = idl::zalloc(alloc, arg, %s.count * %d);' % (o, k.width))
            e(ind + '\tif (!p)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\tidl::swap_items((uint8_t *)p, val, %s.count, %d);' % (o, k.width))
            e(ind + '\t%s.items = (%s *)p;' % (o, k.ctype))
            e(ind + '}')
            return
        if isinstance(k, Bits):
            # Only the member's own bits change; its unit's neighbours stay.
            e(ind + 'if (vlen < %d)' % k.width)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '{')
            e(ind + '\t%s v;' % k.ctype)
            e(ind + '\t__builtin_memcpy(&v, val, %d);' % k.width)
            e(ind + '\t%s = (%s)(v & 0x%xull);' % (o, k.bctype, (1 << k.nbits) - 1))
            e(ind + '}')
        elif isinstance(k, Scalar) and k.flex:
            e(ind + '%s = (%s)idl::flex(val, vlen);' % (o, k.ctype))
        elif isinstance(k, Scalar):
            e(ind + 'if (vlen < %d)' % k.width)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '__builtin_memcpy(&%s, val, %d);' % (o, k.width))
        elif isinstance(k, Array):
            # Whole items, at most N; the rest stays as it was.
            if k.width == 1:
                e(ind + '__builtin_memcpy(%s, val, vlen < %d ? vlen : %d);' % (o, k.n, k.n))
            else:
                e(ind + '{')
                e(ind + '\tuint32_t n = vlen / %d;' % k.width)
                e(ind + '\t__builtin_memcpy(%s, val, (n < %d ? n : %d) * %d);' % (o, k.n, k.n, k.width))
                e(ind + '}')
        elif isinstance(k, Bytes):
            e(ind + 'if (%s.data)' % o)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '%s.len = vlen;' % o)
            e(ind + 'if (vlen) {')
            e(ind + '\tif (!alloc)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\tvoid *p = alloc(vlen, arg);')
            e(ind + '\tif (!p)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\t__builtin_memcpy(p, val, vlen);')
            e(ind + '\t%s.data = (uint8_t *)p;' % o)
            e(ind + '}')
        elif isinstance(k, Packed):
            e(ind + 'if (%s.items)' % o)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '%s.count = vlen / %d;' % (o, k.width))
            e(ind + 'if (%s.count) {' % o)
            e(ind + '\tvoid *p = idl::zalloc(alloc, arg, %s.count * %d);' % (o, k.width))
            e(ind + '\tif (!p)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\t__builtin_memcpy(p, val, %s.count * %d);' % (o, k.width))
            e(ind + '\t%s.items = (%s *)p;' % (o, k.ctype))
            e(ind + '}')
        elif isinstance(k, Nested):
            e(ind + '{')
            e(ind + '\tint32_t r;')
            self.mark_check(e, k.tname, '&' + o, self.nested_map(f), ind + '\t')
            self.tlv_dec_nested(e, k.tname, '&' + o, self.nested_map(f), 'val', 'vlen', ind + '\t')
            e(ind + '}')
        elif isinstance(k, OptScalar):
            e(ind + 'if (%s || vlen < %d)' % (o, k.width))
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '%s = (%s *)(alloc ? alloc(%d, arg) : nullptr);' % (o, k.ctype, k.width))
            e(ind + 'if (!%s)' % o)
            e(ind + '\treturn IDL_DECODE_NOMEM;')
            e(ind + '__builtin_memcpy(%s, val, %d);' % (o, k.width))
        elif isinstance(k, Opt):
            t = self.T(k.tname)
            e(ind + '{')
            e(ind + '\tint32_t r;')
            e(ind + '\tif (%s)' % o)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            e(ind + '\t%s = (%s *)idl::zalloc(alloc, arg, sizeof(%s));' % (o, t.cname, t.cname))
            e(ind + '\tif (!%s)' % o)
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            self.tlv_dec_nested(e, k.tname, o, self.nested_map(f), 'val', 'vlen', ind + '\t')
            e(ind + '}')
        elif isinstance(k, RecArray):
            e(ind + '{')
            e(ind + '\tint32_t r;')
            self.count_run(e, f, ind + '\t')
            self.run_item(e, f, ind + '\t')
            e(ind + '\t\tif (i < %d) {' % k.n)
            mp = self.nested_map(f, '_maps', 'i')
            self.mark_check(e, k.tname, '&%s[i]' % o, mp, ind + '\t\t\t')
            self.tlv_dec_nested(e, k.tname, '&%s[i]' % o, mp, 'buf + q + %d' % self.H, 'l', ind + '\t\t\t')
            e(ind + '\t\t}')
            e(ind + '\t\tq += %d + l;' % self.H)
            e(ind + '\t}')
            e(ind + '\tend = q;')
            e(ind + '}')
        elif isinstance(k, Seq):
            t = self.T(k.tname)
            esize = 'sizeof(%s *)' % t.cname if k.ref else 'sizeof(%s)' % t.cname
            e(ind + '{')
            e(ind + '\tint32_t r;')
            e(ind + '\tif (%s.items)' % o)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            self.count_run(e, f, ind + '\t')
            e(ind + '\tuint32_t sz;')
            e(ind + '\tif (!idl::mul(n, %s, &sz))' % esize)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            # The count is stored before the items are allocated.
            e(ind + '\t%s.count = n;' % o)
            e(ind + '\tvoid *items = idl::zalloc(alloc, arg, sz);')
            e(ind + '\tif (!items)')
            e(ind + '\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\t%s.items = (%s)items;' % (o, ('%s **' if k.ref else '%s *') % t.cname))
            e(ind + '\t%s *maps = nullptr;' % t.mname)
            e(ind + '\tif (map) {')
            e(ind + '\t\tif (!map->%s_items) {' % f.name)
            e(ind + '\t\t\tif (!idl::mul(n, sizeof(%s), &sz))' % t.mname)
            e(ind + '\t\t\t\treturn IDL_DECODE_MALFORMED;')
            e(ind + '\t\t\tmap->%s_items = (%s *)idl::zalloc(alloc, arg, sz);' % (f.name, t.mname))
            e(ind + '\t\t\tif (!map->%s_items)' % f.name)
            e(ind + '\t\t\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\t\t}')
            e(ind + '\t\tmaps = map->%s_items;' % f.name)
            e(ind + '\t}')
            self.run_item(e, f, ind + '\t')
            if k.ref:
                e(ind + '\t\t%s *it = (%s *)idl::zalloc(alloc, arg, sizeof(%s));' % (t.cname, t.cname, t.cname))
                e(ind + '\t\tif (!it)')
                e(ind + '\t\t\treturn IDL_DECODE_NOMEM;')
                e(ind + '\t\t%s.items[i] = it;' % o)
            else:
                e(ind + '\t\t%s *it = &%s.items[i];' % (t.cname, o))
            self.tlv_dec_nested(e, k.tname, 'it', 'maps ? &maps[i] : nullptr', 'buf + q + %d' % self.H, 'l', ind + '\t\t')
            e(ind + '\t\tq += %d + l;' % self.H)
            e(ind + '\t}')
            e(ind + '\tend = q;')
            e(ind + '}')
        else:
            raise AssertionError(k)

    def release_field(self, e, f, tlv, ind):
        k = f.kind
        o = 'obj->' + f.name
        pre = 'tlv' if tlv else 'idr'

        def rel(tname, objexpr, mapexpr, ind2):
            if not self.T(tname).has_alloc():
                return
            if tlv:
                e(ind2 + 'tlv_release_%s_0(%s, %s, fr, arg);' % (tname, objexpr, mapexpr))
            else:
                e(ind2 + 'idr_release_%s_0(%s, fr, arg);' % (tname, objexpr))
        if isinstance(k, (Bytes, Bytes16)):
            e(ind + 'if (%s.data)' % o)
            e(ind + '\tfr(%s.data, arg);' % o)
        elif isinstance(k, Packed):
            e(ind + 'if (%s.items)' % o)
            e(ind + '\tfr(%s.items, arg);' % o)
        elif isinstance(k, OptScalar):
            e(ind + 'if (%s)' % o)
            e(ind + '\tfr(%s, arg);' % o)
        elif isinstance(k, Nested):
            rel(k.tname, '&' + o, self.nested_map(f), ind)
        elif isinstance(k, RecArray):
            if self.T(k.tname).has_alloc():
                e(ind + 'for (uint32_t i = 0; i < %d; i++)' % k.n)
                rel(k.tname, '&%s[i]' % o, self.nested_map(f, '_maps', 'i'), ind + '\t')
        elif isinstance(k, Opt):
            e(ind + 'if (%s) {' % o)
            rel(k.tname, o, self.nested_map(f), ind + '\t')
            e(ind + '\tfr(%s, arg);' % o)
            e(ind + '}')
        elif isinstance(k, Seq):
            t = self.T(k.tname)
            e(ind + 'if (%s.items) {' % o)
            if k.ref or t.has_alloc():
                if tlv and t.has_alloc():
                    e(ind + '\t%s *maps = map ? map->%s_items : nullptr;' % (t.mname, f.name))
                e(ind + '\tfor (uint32_t i = 0; i < %s.count; i++) {' % o)
                it = '%s.items[i]' % o if k.ref else '&%s.items[i]' % o
                if k.ref:
                    e(ind + '\t\tif (!%s)' % it)
                    e(ind + '\t\t\tcontinue;')
                rel(k.tname, it, 'maps ? &maps[i] : nullptr', ind + '\t\t')
                if k.ref:
                    e(ind + '\t\tfr(%s, arg);' % it)
                e(ind + '\t}')
            e(ind + '\tfr(%s.items, arg);' % o)
            e(ind + '}')
            if tlv:
                e(ind + 'if (map && map->%s_items)' % f.name)
                e(ind + '\tfr(map->%s_items, arg);' % f.name)
        # scalars and arrays hold nothing

    # Runs of fixed host-order fields (scalars, arrays, and nested records
    # made of nothing else) that start at their first field's alignment
    # and need no more inside: their places are fixed from the run's
    # start, so one bounds check covers them all. What does not fit whole
    # goes field by field, as before, so a short buffer is written or read
    # exactly as far as it always was.
    def flat_record(self, tname):
        t = self.T(tname)
        if t.is_union or t.is_extern or t.form != 'host' or not t.has_idr():
            return False
        for f in t.carried():
            k = f.kind
            if isinstance(k, (Empty, Scalar, Array)):
                continue
            if isinstance(k, Nested) and self.flat_record(k.tname):
                continue
            return False
        return True

    def run_align(self, f):
        k = f.kind
        if self.net:
            return 0
        if isinstance(k, (Scalar, Array)):
            return k.align(self.g)
        if isinstance(k, Nested) and self.flat_record(k.tname):
            return 4
        return 0

    def fixed_runs(self, fields):
        runs, cur, a0 = [], [], 0
        for f in fields:
            if isinstance(f.kind, Empty):
                continue
            a = self.run_align(f)
            if a and cur and a <= a0:
                cur.append(f)
                continue
            if cur:
                runs.append(cur)
            if a:
                cur, a0 = [f], a
            else:
                cur = []
                runs.append([f])
        if cur:
            runs.append(cur)
        return runs

    # The run's scalars and arrays, nested records opened up: (C place,
    # kind, offset from the run's start), and the run's length.
    def run_layout(self, run):
        items = []

        def place(fields, prefix, c):
            for f in fields:
                k = f.kind
                if isinstance(k, Empty):
                    continue
                if isinstance(k, Nested):
                    # A nested image starts and ends on 4 bytes.
                    c = (c + 3) & ~3
                    c = place(self.T(k.tname).carried(), prefix + f.name + '.', c)
                    c = (c + 3) & ~3
                    continue
                a = k.align(self.g)
                c = (c + a - 1) & ~(a - 1)
                items.append((prefix + f.name, k, c))
                c += k.size(self.g)
            return c

        total = place(run, 'obj->', 0)
        return items, total

    def idr_enc_run(self, e, run, ind):
        items, total = self.run_layout(run)
        e(ind + 'off = idl::pad(buf, buflen, off, %d);' % self.run_align(run[0]))
        e(ind + 'if (idl::fits(off, %d, buflen)) {' % total)
        end = 0
        for o, k, c in items:
            if c > end:
                e(ind + '\t__builtin_memset(buf + off + %d, 0, %d);' % (end, c - end))
            src = ('&' if isinstance(k, Scalar) else '') + o
            e(ind + '\t__builtin_memcpy(buf + off + %d, %s, %d);' % (c, src, k.size(self.g)))
            end = c + k.size(self.g)
        if total > end:
            e(ind + '\t__builtin_memset(buf + off + %d, 0, %d);' % (end, total - end))
        e(ind + '\toff += %d;' % total)
        e(ind + '} else {')
        for f in run:
            self.idr_enc_field(e, f, ind + '\t')
        e(ind + '}')

    def idr_dec_run(self, e, run, ind):
        items, total = self.run_layout(run)
        self.idr_align(e, self.run_align(run[0]), ind)
        e(ind + 'if (idl::fits(off, %d, len)) {' % total)
        for o, k, c in items:
            dst = ('&' if isinstance(k, Scalar) else '') + o
            e(ind + '\t__builtin_memcpy(%s, buf + off + %d, %d);' % (dst, c, k.size(self.g)))
        e(ind + '\toff += %d;' % total)
        e(ind + '} else {')
        for f in run:
            self.idr_dec_field(e, f, ind + '\t')
        e(ind + '}')

    def idr_enc_field(self, e, f, ind):
        k = f.kind
        o = 'obj->' + f.name
        g = self.g
        if isinstance(k, Empty):
            return
        if self.net:
            put32 = 'idl::idr_put32_be'
            if isinstance(k, Scalar):
                e(ind + 'off = idl::pad(buf, buflen, off, %d);' % k.align(g))
                e(ind + 'off = idl::idr_put_be(buf, buflen, off, &%s, 1, %d);' % (o, k.width))
                return
            if isinstance(k, Array):
                e(ind + 'off = idl::pad(buf, buflen, off, %d);' % k.align(g))
                e(ind + 'off = idl::idr_put_be(buf, buflen, off, %s, %d, %d);' % (o, k.n, k.width))
                return
            if isinstance(k, Bytes):
                e(ind + 'off = idl::pad(buf, buflen, off, 4);')
                e(ind + 'off = %s(buf, buflen, off, %s.len);' % (put32, o))
                e(ind + 'off = idl::idr_put(buf, buflen, off, %s.data, %s.len);' % (o, o))
                return
            if isinstance(k, Packed):
                e(ind + 'off = idl::pad(buf, buflen, off, 4);')
                e(ind + 'off = %s(buf, buflen, off, %s.count);' % (put32, o))
                e(ind + 'off = idl::idr_put_be(buf, buflen, off, %s.items, %s.count, %d);' % (o, o, k.width))
                return
            if isinstance(k, Seq):
                # Only the count is this record's own integer.
                e(ind + 'off = idl::pad(buf, buflen, off, 4);')
                if k.ref:
                    e(ind + '{')
                    e(ind + '\tuint32_t n = 0;')
                    e(ind + '\tfor (uint32_t i = 0; i < %s.count; i++)' % o)
                    e(ind + '\t\tn += %s.items[i] != nullptr;' % o)
                    e(ind + '\toff = %s(buf, buflen, off, n);' % put32)
                    e(ind + '}')
                else:
                    e(ind + 'off = %s(buf, buflen, off, %s.count);' % (put32, o))
                e(ind + 'for (uint32_t i = 0; i < %s.count; i++) {' % o)
                if k.ref:
                    e(ind + '\tif (%s.items[i] == nullptr)' % o)
                    e(ind + '\t\tcontinue;')
                    it = '%s.items[i]' % o
                else:
                    it = '&%s.items[i]' % o
                e(ind + '\toff = idl::pad(buf, buflen, off, 4);')
                e(ind + '\toff += idr_encode_%s_0(%s, idl::sub(buf, buflen, off), idl::sublen(buflen, off));'
                  % (k.tname, it))
                e(ind + '}')
                return
        if isinstance(k, Bits):
            # A slot of its own, of the wire width.
            e(ind + 'off = idl::pad(buf, buflen, off, %d);' % k.wire_align())
            e(ind + '{')
            e(ind + '\t%s v = (%s)%s;' % (k.ctype, k.ctype, o))
            e(ind + '\toff = idl::idr_put(buf, buflen, off, &v, %d);' % k.width)
            e(ind + '}')
        elif isinstance(k, Scalar):
            e(ind + 'off = idl::pad(buf, buflen, off, %d);' % k.align(g))
            e(ind + 'off = idl::idr_put(buf, buflen, off, &%s, %d);' % (o, k.width))
        elif isinstance(k, Array):
            e(ind + 'off = idl::pad(buf, buflen, off, %d);' % k.align(g))
            e(ind + 'off = idl::idr_put(buf, buflen, off, %s, %d);' % (o, k.size(g)))
        elif isinstance(k, Bytes):
            e(ind + 'off = idl::pad(buf, buflen, off, 4);')
            e(ind + 'off = idl::idr_put32(buf, buflen, off, %s.len);' % o)
            e(ind + 'off = idl::idr_put(buf, buflen, off, %s.data, %s.len);' % (o, o))
        elif isinstance(k, Packed):
            e(ind + 'off = idl::pad(buf, buflen, off, 4);')
            e(ind + 'off = idl::idr_put32(buf, buflen, off, %s.count);' % o)
            e(ind + 'off = idl::idr_put(buf, buflen, off, %s.items, %s.count * %d);' % (o, o, k.width))
        elif isinstance(k, Nested):
            e(ind + 'off = idl::pad(buf, buflen, off, 4);')
            e(ind + 'off += idr_encode_%s_0(&%s, idl::sub(buf, buflen, off), idl::sublen(buflen, off));'
              % (k.tname, o))
        elif isinstance(k, OptScalar):
            # The slot is always there: an absent value travels as zero.
            e(ind + 'off = idl::pad(buf, buflen, off, %d);' % k.wire_align())
            e(ind + '{')
            e(ind + '\t%s v = %s ? *%s : 0;' % (k.ctype, o, o))
            e(ind + '\toff = idl::idr_put(buf, buflen, off, &v, %d);' % k.width)
            e(ind + '}')
        elif isinstance(k, Opt):
            t = self.T(k.tname)
            # The image has no absence: a missing record travels as zeros.
            e(ind + 'off = idl::pad(buf, buflen, off, 4);')
            e(ind + '{')
            e(ind + '\tstatic const %s zero = {};' % t.cname)
            e(ind + '\toff += idr_encode_%s_0(%s ? %s : &zero, idl::sub(buf, buflen, off), idl::sublen(buflen, off));'
              % (k.tname, o, o))
            e(ind + '}')
        elif isinstance(k, RecArray):
            e(ind + 'for (uint32_t i = 0; i < %d; i++) {' % k.n)
            e(ind + '\toff = idl::pad(buf, buflen, off, 4);')
            e(ind + '\toff += idr_encode_%s_0(&%s[i], idl::sub(buf, buflen, off), idl::sublen(buflen, off));'
              % (k.tname, o))
            e(ind + '}')
        elif isinstance(k, Seq):
            e(ind + 'off = idl::pad(buf, buflen, off, 4);')
            if k.ref:
                # The image cannot say "absent": null entries are left out.
                e(ind + '{')
                e(ind + '\tuint32_t n = 0;')
                e(ind + '\tfor (uint32_t i = 0; i < %s.count; i++)' % o)
                e(ind + '\t\tn += %s.items[i] != nullptr;' % o)
                e(ind + '\toff = idl::idr_put32(buf, buflen, off, n);')
                e(ind + '}')
            else:
                e(ind + 'off = idl::idr_put32(buf, buflen, off, %s.count);' % o)
            e(ind + 'for (uint32_t i = 0; i < %s.count; i++) {' % o)
            if k.ref:
                e(ind + '\tif (%s.items[i] == nullptr)' % o)
                e(ind + '\t\tcontinue;')
                it = '%s.items[i]' % o
            else:
                it = '&%s.items[i]' % o
            e(ind + '\toff = idl::pad(buf, buflen, off, 4);')
            e(ind + '\toff += idr_encode_%s_0(%s, idl::sub(buf, buflen, off), idl::sublen(buflen, off));'
              % (k.tname, it))
            e(ind + '}')
        else:
            raise AssertionError(k)

    def idr_dec_nested(self, e, tname, objexpr, ind):
        e(ind + 'if (off > len)')
        e(ind + '\treturn IDL_DECODE_MALFORMED;')
        # Nested storage is zero already: the parent's, or taken cleared.
        form = 'cleared_' if clears_itself(self.T(tname)) else ''
        e(ind + 'r = idr_decode_%s%s_0(%s, buf + off, len - off, alloc, arg);' % (form, tname, objexpr))
        e(ind + 'if (r < 0)')
        e(ind + '\treturn r;')
        if self.T(tname).is_union or self.T(tname).is_extern:
            # A union image (a holder's too) is never empty: a short one
            # is a short image.
            e(ind + 'if (r == 0)')
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
        e(ind + 'off += (uint32_t)r;')

    def rdcount(self):
        return 'idl::rd32(buf + off)' if not self.net else '(uint32_t)idl::be_get(buf + off, 4)'

    def idr_align(self, e, a, ind):
        if a > 1:
            e(ind + 'off = (off + %d) & ~%du;' % (a - 1, a - 1))

    def idr_dec_field(self, e, f, ind):
        k = f.kind
        o = 'obj->' + f.name
        g = self.g
        if isinstance(k, Empty):
            return
        if isinstance(k, Bits):
            self.idr_align(e, k.wire_align(), ind)
            e(ind + 'if (!idl::fits(off, %d, len))' % k.width)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '{')
            e(ind + '\t%s v;' % k.ctype)
            e(ind + '\t__builtin_memcpy(&v, buf + off, %d);' % k.width)
            e(ind + '\t%s = (%s)(v & 0x%xull);' % (o, k.bctype, (1 << k.nbits) - 1))
            e(ind + '}')
            e(ind + 'off += %d;' % k.width)
        elif isinstance(k, (Scalar, Array)):
            self.idr_align(e, k.align(g), ind)
            e(ind + 'if (!idl::fits(off, %d, len))' % k.size(g))
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            if self.net and isinstance(k, Scalar):
                e(ind + '%s = (%s)idl::be_get(buf + off, %d);' % (o, k.ctype, k.width))
            elif self.net and k.width > 1:
                e(ind + 'idl::swap_items((uint8_t *)%s, buf + off, %d, %d);' % (o, k.n, k.width))
            else:
                e(ind + '__builtin_memcpy(%s%s, buf + off, %d);' % ('&' if isinstance(k, Scalar) else '', o, k.size(g)))
            e(ind + 'off += %d;' % k.size(g))
        elif isinstance(k, (Bytes, Packed)):
            width = 1 if isinstance(k, Bytes) else k.width
            self.idr_align(e, 4, ind)
            e(ind + 'if (!idl::fits(off, 4, len))')
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '{')
            e(ind + '\tuint32_t n = %s, sz;' % self.rdcount())
            e(ind + '\toff += 4;')
            # The padding after the values is needed by the record's
            # end anyway: check it too before allocating.
            e(ind + '\tif (!idl::mul(n, %d, &sz) || sz > len - off || ((0u - (off + sz)) & 3) > len - off - sz)' % width)
            e(ind + '\t\treturn IDL_DECODE_MALFORMED;')
            if isinstance(k, Bytes):
                e(ind + '\t%s.len = n;' % o)
            else:
                e(ind + '\t%s.count = n;' % o)
            e(ind + '\tif (n) {')
            e(ind + '\t\tvoid *p = alloc ? alloc(sz, arg) : nullptr;')
            e(ind + '\t\tif (!p)')
            e(ind + '\t\t\treturn IDL_DECODE_NOMEM;')
            if self.net and width > 1:
                e(ind + '\t\tidl::swap_items((uint8_t *)p, buf + off, n, %d);' % width)
            else:
                e(ind + '\t\t__builtin_memcpy(p, buf + off, sz);')
            if isinstance(k, Bytes):
                e(ind + '\t\t%s.data = (uint8_t *)p;' % o)
            else:
                e(ind + '\t\t%s.items = (%s *)p;' % (o, k.ctype))
            e(ind + '\t}')
            e(ind + '\toff += sz;')
            e(ind + '}')
        elif isinstance(k, Nested):
            self.idr_align(e, 4, ind)
            self.idr_dec_nested(e, k.tname, '&' + o, ind)
        elif isinstance(k, OptScalar):
            # The image keeps no absence: the value is always allocated.
            self.idr_align(e, k.wire_align(), ind)
            e(ind + 'if (!idl::fits(off, %d, len))' % k.width)
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '%s = (%s *)(alloc ? alloc(%d, arg) : nullptr);' % (o, k.ctype, k.width))
            e(ind + 'if (!%s)' % o)
            e(ind + '\treturn IDL_DECODE_NOMEM;')
            e(ind + '__builtin_memcpy(%s, buf + off, %d);' % (o, k.width))
            e(ind + 'off += %d;' % k.width)
        elif isinstance(k, Opt):
            t = self.T(k.tname)
            self.idr_align(e, 4, ind)
            e(ind + '%s = (%s *)idl::zalloc(alloc, arg, sizeof(%s));' % (o, t.cname, t.cname))
            e(ind + 'if (!%s)' % o)
            e(ind + '\treturn IDL_DECODE_NOMEM;')
            self.idr_dec_nested(e, k.tname, o, ind)
        elif isinstance(k, RecArray):
            e(ind + 'for (uint32_t i = 0; i < %d; i++) {' % k.n)
            self.idr_align(e, 4, ind + '\t')
            self.idr_dec_nested(e, k.tname, '&%s[i]' % o, ind + '\t')
            e(ind + '}')
        elif isinstance(k, Seq):
            t = self.T(k.tname)
            self.idr_align(e, 4, ind)
            e(ind + 'if (!idl::fits(off, 4, len))')
            e(ind + '\treturn IDL_DECODE_MALFORMED;')
            e(ind + '{')
            e(ind + '\tuint32_t n = %s, sz;' % self.rdcount())
            e(ind + '\toff += 4;')
            e(ind + '\tif (n) {')
            # Every item image takes at least this much of the input.
            e(ind + '\t\tif (n > (len - off) / %du)' % t.image())
            e(ind + '\t\t\treturn IDL_DECODE_MALFORMED;')
            esize = 'sizeof(%s *)' % t.cname if k.ref else 'sizeof(%s)' % t.cname
            e(ind + '\t\tif (!idl::mul(n, %s, &sz))' % esize)
            e(ind + '\t\t\treturn IDL_DECODE_MALFORMED;')
            e(ind + '\t\tvoid *items = idl::zalloc(alloc, arg, sz);')
            e(ind + '\t\tif (!items)')
            e(ind + '\t\t\treturn IDL_DECODE_NOMEM;')
            e(ind + '\t\t%s.items = (%s)items;' % (o, ('%s **' if k.ref else '%s *') % t.cname))
            e(ind + '\t\t%s.count = n;' % o)
            e(ind + '\t\tfor (uint32_t i = 0; i < n; i++) {')
            if k.ref:
                e(ind + '\t\t\t%s *it = (%s *)idl::zalloc(alloc, arg, sizeof(%s));' % (t.cname, t.cname, t.cname))
                e(ind + '\t\t\tif (!it)')
                e(ind + '\t\t\t\treturn IDL_DECODE_NOMEM;')
                e(ind + '\t\t\t%s.items[i] = it;' % o)
            else:
                e(ind + '\t\t\t%s *it = &%s.items[i];' % (t.cname, o))
            self.idr_align(e, 4, ind + '\t\t\t')
            self.idr_dec_nested(e, k.tname, 'it', ind + '\t\t\t')
            e(ind + '\t\t}')
            e(ind + '\t}')
            e(ind + '}')
        else:
            raise AssertionError(k)

    # -------------------------------------------------------- unions

    def union(self, e, u):
        if u.member != 'body':
            outer = e

            def e(s=''):
                outer(s.replace('obj->body.', 'obj->%s.' % u.member))
        g = self.g
        c, m = u.cname, u.mname
        P = proto(u)
        groups = u.groups()
        pend = u.pending()

        def cases(codes, ind):
            for code in codes:
                e(ind + 'case 0x%xu:' % code)

        for form in ('tlv', 'idr'):
            tlv = form == 'tlv'
            tag = (u.tag if tlv else u.idrtag) or 0
            # ---- encode
            e(P[0] if tlv else P[3])
            e('{')
            e('\tbool h = buflen >= 12;')
            e('\tuint8_t *b = h ? buf + 12 : nullptr;')
            e('\tuint32_t bl = h ? buflen - 12 : 0, n = 0;')
            e('\t(void)b;')
            e('\t(void)bl;')
            e('\tswitch (obj->%s) {' % u.disc)
            for tname, ref, codes in groups:
                t = self.T(tname)
                cases(codes, '\t')
                if ref:
                    e('\t\tif (obj->body.ref)')
                    if tlv:
                        e('\t\t\tn = tlv_encode_%s_0((const %s *)obj->body.ref, map ? (const %s *)map->ref : nullptr, b, bl);'
                          % (tname, t.cname, t.mname))
                    else:
                        e('\t\t\tn = idr_encode_%s_0((const %s *)obj->body.ref, b, bl);' % (tname, t.cname))
                else:
                    if tlv:
                        e('\t\tn = tlv_encode_%s_0((const %s *)obj->body.raw, (const %s *)map, b, bl);'
                          % (tname, t.cname, t.mname))
                    else:
                        e('\t\tn = idr_encode_%s_0((const %s *)obj->body.raw, b, bl);' % (tname, t.cname))
                e('\t\tbreak;')
            e('\tdefault: // unknown or pending: empty body')
            e('\t\tbreak;')
            e('\t}')
            if tlv:
                e('\t(void)map;')
            e('\tif (h) {')
            e('\t\tidl::wr32(buf, 0x%xu);' % tag)
            e('\t\tidl::wr32(buf + 4, n);')
            e('\t\tidl::wr32(buf + 8, obj->%s);' % u.disc)
            e('\t}')
            e('\treturn 12 + n;')
            e('}')
            e()

            # ---- decode
            e(P[1] if tlv else P[4])
            e('{')
            e('\tobj->%s = IDL_DISC_NONE;' % u.disc)
            if u.ipc:
                e('\tobj->body.ref = nullptr;')
                if tlv:
                    e('\tif (map)')
                    e('\t\tmap->ref = nullptr;')
                e('\tif (len < 12)')
                e('\t\treturn 0;')
                # Compared without wrapping: a body past the data is nothing read.
                e('\tuint32_t blen = idl::rd32(buf + 4);')
                e('\tif (blen > len - 12)')
                e('\t\treturn 0;')
                e('\tif (idl::rd32(buf) != 0x%xu)' % tag)
                e('\t\treturn IDL_DECODE_BADMAGIC;')
            else:
                e('\tif (len < 12)')
                e('\t\treturn 0;')
            if u.tag is not None and not u.ipc:
                e('\tif (idl::rd32(buf) != 0x%xu)' % tag)
                e('\t\treturn IDL_DECODE_BADMAGIC;')
            if not u.ipc:
                e('\tuint32_t blen = idl::rd32(buf + 4);')
                e('\tif (blen > 0xffffffffu - 12)')
                e('\t\treturn IDL_DECODE_MALFORMED;')
                e('\tif (len - 12 < blen)')
                e('\t\treturn 0;')
            e('\tobj->%s = idl::rd32(buf + 8);' % u.disc)
            e('\tconst uint8_t *b = buf + 12;')
            e('\tint32_t r = 0;')
            e('\t(void)b;')
            e('\t(void)alloc;')
            e('\t(void)arg;')
            if tlv:
                e('\t(void)map;')
            e('\tswitch (obj->%s) {' % u.disc)
            for tname, ref, codes in groups:
                t = self.T(tname)
                cases(codes, '\t')
                if ref:
                    e('\t{')
                    e('\t\tobj->body.ref = nullptr;')
                    if tlv:
                        e('\t\tif (map)')
                        e('\t\t\tmap->ref = nullptr;')
                    e('\t\t%s *p = (%s *)idl::zalloc(alloc, arg, sizeof(%s));' % (t.cname, t.cname, t.cname))
                    e('\t\tif (!p)')
                    e('\t\t\treturn IDL_DECODE_NOMEM;')
                    e('\t\tobj->body.ref = p;')
                    if tlv:
                        e('\t\t%s *pm = nullptr;' % t.mname)
                        e('\t\tif (map) {')
                        e('\t\t\tpm = (%s *)idl::zalloc(alloc, arg, sizeof(%s));' % (t.mname, t.mname))
                        e('\t\t\tif (!pm)')
                        e('\t\t\t\treturn IDL_DECODE_NOMEM;')
                        e('\t\t\tmap->ref = pm;')
                        e('\t\t}')
                        e('\t\tr = tlv_decode_%s_0(p, pm, b, blen, alloc, arg);' % tname)
                    else:
                        e('\t\tr = idr_decode_%s%s_0(p, b, blen, alloc, arg);'
                          % ('cleared_' if clears_itself(t) else '', tname))
                    e('\t\tbreak;')
                    e('\t}')
                else:
                    if tlv:
                        e('\t\tr = tlv_decode_%s_0((%s *)obj->body.raw, (%s *)map, b, blen, alloc, arg);'
                          % (tname, t.cname, t.mname))
                    else:
                        e('\t\tr = idr_decode_%s_0((%s *)obj->body.raw, b, blen, alloc, arg);' % (tname, t.cname))
                    e('\t\tbreak;')
            pref = [a.code for a in pend if a.ref]
            if pref:
                e('\t// held by reference, not defined yet: size 0, body accepted')
                cases(pref, '\t')
                e('\t\tobj->body.ref = nullptr;')
                if tlv:
                    e('\t\tif (map)')
                    e('\t\t\tmap->ref = nullptr;')
                e('\t\treturn (int32_t)(12 + blen);')
            e('\tdefault: // unknown or pending: body skipped, left as it was')
            e('\t\treturn (int32_t)(12 + blen);')
            e('\t}')
            if u.ipc:
                # The member's error as it is; a member may leave part of
                # the body unread.
                e('\tif (r < 0)')
                e('\t\treturn r;')
                e('\treturn (int32_t)(12 + blen);')
                e('}')
                e()
            else:
                e('\tif (r == IDL_DECODE_WHOLE)')
                e('\t\tr = (int32_t)blen;')
                e('\tif (r < 0)')
                e('\t\treturn r;')
                e('\tif ((uint32_t)r != blen)')
                e('\t\treturn IDL_DECODE_MALFORMED;')
                e('\treturn (int32_t)(12 + blen);')
                e('}')
                e()

            # ---- release
            e(P[2] if tlv else P[5])
            e('{')
            e('\t(void)fr;')
            e('\t(void)arg;')
            if tlv:
                e('\t(void)map;')
            e('\tswitch (obj->%s) {' % u.disc)
            for tname, ref, codes in groups:
                t = self.T(tname)
                if not ref and not t.has_alloc():
                    continue
                cases(codes, '\t')
                if ref:
                    e('\t\tif (obj->body.ref) {')
                    if t.has_alloc():
                        if tlv:
                            e('\t\t\ttlv_release_%s_0((%s *)obj->body.ref, map ? (%s *)map->ref : nullptr, fr, arg);'
                              % (tname, t.cname, t.mname))
                        else:
                            e('\t\t\tidr_release_%s_0((%s *)obj->body.ref, fr, arg);' % (tname, t.cname))
                    e('\t\t\tfr(obj->body.ref, arg);')
                    e('\t\t}')
                    if tlv:
                        e('\t\tif (map && map->ref)')
                        e('\t\t\tfr(map->ref, arg);')
                else:
                    if tlv:
                        e('\t\ttlv_release_%s_0((%s *)obj->body.raw, (%s *)map, fr, arg);'
                          % (tname, t.cname, t.mname))
                    else:
                        e('\t\tidr_release_%s_0((%s *)obj->body.raw, fr, arg);' % (tname, t.cname))
                e('\t\tbreak;')
            e('\tdefault:')
            e('\t\tbreak;')
            e('\t}')
            e('}')
            e()

        e('const idl_pending_arm idl_pending_%s[] = {' % u.name)
        for a in pend:
            e('\t{0x%xu, "%s", %d},' % (a.code, a.tname, 1 if a.ref else 0))
        if not pend:
            e('\t{0, nullptr, 0},')
        e('};')
        e('const uint32_t idl_pending_%s_count = %d;' % (u.name, len(pend)))
        e()

    def locals_used(self, types):
        """The local records the unit's types reach, through local ones
        too, in an order that defines each before its users."""
        seen = set()

        def walk(t):
            if t.is_union:
                refs = [self.T(a.tname) for a in t.arms if t.live(a)]
            elif t.is_extern:
                refs = []
            else:
                refs = [self.T(f.kind.tname) for f in t.fields if f.kind.tname is not None]
            for x in refs:
                if x.local and x.name not in seen:
                    seen.add(x.name)
                    walk(x)
        for t in types:
            if t.local:
                seen.add(t.name)
            walk(t)
        return [t for t in self.g.sorted_types() if t.name in seen]

    def unit(self, family, types):
        e = Emit()
        e(BANNER)
        e('#include "idl/idl_gen.h"')
        e()
        e('// Frees nothing: marks that a release found decoded memory.')
        e('[[maybe_unused]] static void tlv_mark_token(const void *ptr, void *arg)')
        e('{')
        e('\t(void)ptr;')
        e('\t*(uint32_t *)arg = 1;')
        e('}')
        e()
        e('[[maybe_unused]] static void tlv_mark_free(void *ptr, void *arg) { tlv_mark_token(ptr, arg); }')
        e()
        locals_ = self.locals_used(types)
        if locals_:
            e('// Records coded in place by the records of this unit.')
            e()
            for t in locals_:
                self.record(e, t)
        e('extern "C" {')
        e()
        for t in types:
            if t.local:
                continue
            e('const uint32_t tlv_rtti_sizeof_%s_0 = sizeof(%s);' % (t.name, t.cname))
            e('const uint32_t tlv_rtti_sizeof_map_%s_0 = sizeof(%s);' % (t.name, t.mname))
            if t.has_idr():
                e('const uint32_t idr_rtti_sizeof_%s_0 = sizeof(%s);' % (t.name, t.cname))
            e()
            if t.is_union:
                self.union(e, t)
            else:
                self.record(e, t)
        e('} // extern "C"')
        text = e.text()
        return text


def write_if_changed(path, text):
    # Unchanged outputs are only touched, so the build sees them as new
    # without recompiling what includes them more than once.
    try:
        with open(path) as fp:
            if fp.read() == text:
                os.utime(path)
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w') as fp:
        fp.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--test-support', action='store_true')
    ap.add_argument('files', nargs='+')
    a = ap.parse_args()
    g = Gen()
    try:
        for f in sorted(a.files):
            g.parse(f)
        g.check()
        g.sorted_types()
        os.makedirs(os.path.join(a.out, 'idl'), exist_ok=True)
        write_if_changed(os.path.join(a.out, 'idl', 'idl_gen.h'), gen_header(g))
        u = UnitGen(g)
        for family, types in g.families:
            write_if_changed(os.path.join(a.out, 'idl', family + '.cc'), u.unit(family, types))
        if a.test_support:
            sys.modules.setdefault('idlgen', sys.modules[__name__])
            import idlgen_test
            write_if_changed(os.path.join(a.out, 'idl', 'idl_gen_test.h'), idlgen_test.gen_header(g))
            write_if_changed(os.path.join(a.out, 'idl', 'idl_gen_test.cc'), idlgen_test.gen(g))
    except IdlError as err:
        sys.stderr.write('idlgen: %s\n' % err)
        sys.exit(1)


if __name__ == '__main__':
    main()
