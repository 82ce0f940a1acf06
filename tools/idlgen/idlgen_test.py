"""Host test support for the generated codecs.

For every type: a filler that builds a random object with malloc, an
equality test, a drop that frees what the filler built, and the count and
bytes of the allocations a decode of that object must make. The table
idl_test_types lets one test walk every generated type.
"""

from idlgen import (Array, Bits, Bytes, Bytes16, Emit, Nested, Opt, OptScalar, Packed, RecArray,
                    Scalar, Seq, BANNER)


HEADER = r'''
#pragma once
#include "idl/idl_gen.h"

struct idl_test_rng {
	uint32_t s;
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
};

// What a decode of an object allocates: how many pieces and their bytes.
struct idl_test_parts {
	uint32_t count;
	uint64_t bytes;
};

struct idl_test_type {
	const char *name;
	bool is_union;
	uint32_t size, map_size, image;  // image 0: no IDR codec (its functions null)
	uint32_t zero_image;  // IDR image of a cleared object (more than image when
	                      // a nested union's arm 0 has a body)
	void (*fill)(void *obj, idl_test_rng *rng, int depth);
	bool (*equal)(const void *a, const void *b);
	void (*drop)(void *obj);
	void (*parts)(const void *obj, bool map, idl_test_parts *p);
	uint32_t (*tlv_encode)(const void *obj, const void *map, uint8_t *buf, uint32_t buflen);
	int32_t (*tlv_decode)(void *obj, void *map, const uint8_t *buf, uint32_t len,
	    idl_alloc_fn alloc, void *arg);
	void (*tlv_release)(void *obj, void *map, idl_free_fn fr, void *arg);
	uint32_t (*idr_encode)(const void *obj, uint8_t *buf, uint32_t buflen);
	int32_t (*idr_decode)(void *obj, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,
	    void *arg);
	void (*idr_release)(void *obj, idl_free_fn fr, void *arg);
};

// The caller's allocator of the tests: every piece exactly sized (so the
// address sanitizer sees any overrun), counted, optionally failing the
// n-th request; frees must match pieces it handed out.
struct idl_test_block;
struct idl_test_heap {
	uint32_t allocs = 0;   // pieces handed out
	uint32_t frees = 0;    // pieces given back
	uint32_t bad = 0;      // frees of anything else
	uint64_t bytes = 0;    // bytes handed out
	int32_t fail_at = -1;  // index of the request that fails, or -1
	idl_test_block *live = nullptr;
	uint32_t outstanding() const { return allocs - frees; }
	~idl_test_heap();
};
void *idl_test_alloc(uint32_t size, void *heap);
void idl_test_free(void *ptr, void *heap);

extern const idl_test_type idl_test_types[];
extern const uint32_t idl_test_ntypes;
const idl_test_type *idl_test_find(const char *name);
'''


HEAP = r'''
struct idl_test_block {
	idl_test_block *prev, *next;
	uint32_t size;
	uint32_t magic;
};

void *idl_test_alloc(uint32_t size, void *arg)
{
	idl_test_heap *h = (idl_test_heap *)arg;
	uint32_t n = h->allocs + 1;
	if (h->fail_at >= 0 && (uint32_t)h->fail_at == n - 1) {
		h->fail_at = -1;
		return nullptr;
	}
	idl_test_block *b = (idl_test_block *)malloc(sizeof(*b) + size);
	if (!b)
		return nullptr;
	b->size = size;
	b->magic = 0x1d1a110c;
	b->prev = nullptr;
	b->next = h->live;
	if (h->live)
		h->live->prev = b;
	h->live = b;
	h->allocs = n;
	h->bytes += size;
	memset(b + 1, 0xa5, size);  // decoders must not count on cleared memory
	return b + 1;
}

void idl_test_free(void *ptr, void *arg)
{
	idl_test_heap *h = (idl_test_heap *)arg;
	for (idl_test_block *b = h->live; b; b = b->next) {
		if (b + 1 != ptr)
			continue;
		if (b->prev)
			b->prev->next = b->next;
		else
			h->live = b->next;
		if (b->next)
			b->next->prev = b->prev;
		b->magic = 0;
		free(b);
		h->frees++;
		return;
	}
	h->bad++;
}

idl_test_heap::~idl_test_heap()
{
	while (live) {
		idl_test_block *b = live;
		live = b->next;
		free(b);
	}
}
'''


def zero_image(g, t):
    """IDR size of a cleared object: the least image, except that a union
    cleared to discriminator 0 carries arm 0's cleared image."""
    if getattr(t, 'is_extern', False):
        return t.image()
    if t.is_union:
        for a in t.arms:
            if a.code == 0 and t.live(a) and not a.ref:
                return 12 + (zero_image(g, g.types[a.tname]) + 3) // 4 * 4
        return 12
    off = 0
    for f in t.carried():
        k = f.kind
        if isinstance(k, (Nested, Opt)):
            off = (off + 3) // 4 * 4 + zero_image(g, g.types[k.tname])
        elif isinstance(k, RecArray):
            for _ in range(k.n):
                off = (off + 3) // 4 * 4 + zero_image(g, g.types[k.tname])
        elif isinstance(k, Bits):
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
    return (off + 3) // 4 * 4


def gen_header(g):
    e = Emit()
    if g.externs:
        e()
        e('// Hand-written types: the tests that own them supply these.')
    for t in g.externs:
        c = t.cname
        e('void idl_test_fill_%s(%s *o, idl_test_rng *r, int d);' % (t.name, c))
        e('bool idl_test_equal_%s(const %s *a, const %s *b);' % (t.name, c, c))
        e('void idl_test_drop_%s(%s *o);' % (t.name, c))
        e('void idl_test_parts_%s(const %s *o, bool m, idl_test_parts *p);' % (t.name, c))
    return BANNER + HEADER + e.text()


def unknown_code(u):
    codes = {a.code for a in u.arms}
    c = 0x7ffffff0
    while c in codes:
        c += 1
    return c


def gen(g):
    e = Emit()
    e(BANNER)
    e('#include "idl/idl_gen_test.h"')
    e('#include <stdlib.h>')
    e('#include <string.h>')
    e('// The C library\'s allocator, not the kernel\'s.')
    e('#undef malloc')
    e('#undef free')
    e()
    for t in g.order:
        c = t.cname
        e('static void fill_%s(%s *o, idl_test_rng *r, int d);' % (t.name, c))
        e('static bool equal_%s(const %s *a, const %s *b);' % (t.name, c, c))
        e('static void drop_%s(%s *o);' % (t.name, c))
        e('static void parts_%s(const %s *o, bool m, idl_test_parts *p);' % (t.name, c))
    e()
    for t in g.externs:
        c, n = t.cname, t.name
        e('static void fill_%s(%s *o, idl_test_rng *r, int d) { idl_test_fill_%s(o, r, d); }' % (n, c, n))
        e('static bool equal_%s(const %s *a, const %s *b) { return idl_test_equal_%s(a, b); }' % (n, c, c, n))
        e('static void drop_%s(%s *o) { idl_test_drop_%s(o); }' % (n, c, n))
        e('static void parts_%s(const %s *o, bool m, idl_test_parts *p) { idl_test_parts_%s(o, m, p); }' % (n, c, n))
    e(HEAP)
    e('static void *test_zalloc(size_t n) { return calloc(1, n ? n : 1); }')
    e('static void add(idl_test_parts *p, uint64_t n) { p->count++; p->bytes += n; }')
    e()
    for t in g.order:
        if t.is_union:
            gen_union(g, e, t)
        else:
            gen_record(g, e, t)
    e('const idl_test_type idl_test_types[] = {')
    listed = [t for t in g.order if not t.local]  # local records have no functions
    for t in listed:
        c, m, n = t.cname, t.mname, t.name
        e('\t{"%s", %s, %d, %d, %d, %d,' % (n, 'true' if t.is_union else 'false', t.size(), t.map_size(),
                                            t.image() if t.has_idr() else 0,
                                            zero_image(g, t) if t.has_idr() else 0))
        e('\t    [](void *o, idl_test_rng *r, int d) { fill_%s((%s *)o, r, d); },' % (n, c))
        e('\t    [](const void *a, const void *b) { return equal_%s((const %s *)a, (const %s *)b); },' % (n, c, c))
        e('\t    [](void *o) { drop_%s((%s *)o); },' % (n, c))
        e('\t    [](const void *o, bool m, idl_test_parts *p) { parts_%s((const %s *)o, m, p); },' % (n, c))
        e('\t    [](const void *o, const void *m, uint8_t *b, uint32_t l) { return tlv_encode_%s_0((const %s *)o, (const %s *)m, b, l); },' % (n, c, m))
        e('\t    [](void *o, void *m, const uint8_t *b, uint32_t l, idl_alloc_fn a, void *x) { return tlv_decode_%s_0((%s *)o, (%s *)m, b, l, a, x); },' % (n, c, m))
        e('\t    [](void *o, void *m, idl_free_fn f, void *x) { tlv_release_%s_0((%s *)o, (%s *)m, f, x); },' % (n, c, m))
        if not t.has_idr():
            e('\t    nullptr, nullptr, nullptr},')
            continue
        e('\t    [](const void *o, uint8_t *b, uint32_t l) { return idr_encode_%s_0((const %s *)o, b, l); },' % (n, c))
        e('\t    [](void *o, const uint8_t *b, uint32_t l, idl_alloc_fn a, void *x) { return idr_decode_%s_0((%s *)o, b, l, a, x); },' % (n, c))
        e('\t    [](void *o, idl_free_fn f, void *x) { idr_release_%s_0((%s *)o, f, x); }},' % (n, c))
    e('};')
    e('const uint32_t idl_test_ntypes = %d;' % len(listed))
    e()
    e('const idl_test_type *idl_test_find(const char *name)')
    e('{')
    e('\tfor (uint32_t i = 0; i < idl_test_ntypes; i++)')
    e('\t\tif (strcmp(idl_test_types[i].name, name) == 0)')
    e('\t\t\treturn &idl_test_types[i];')
    e('\treturn nullptr;')
    e('}')
    return e.text()


def gen_record(g, e, r):
    c = r.cname
    # ---- fill
    e('static void fill_%s(%s *o, idl_test_rng *r, int d)' % (r.name, c))
    e('{')
    e('\t(void)r;')
    e('\t(void)d;')
    # Uncarried members stay as the caller cleared them: no decode sets them.
    for f in r.carried():
        k, o = f.kind, 'o->' + f.name
        if isinstance(k, Bits):
            e('\t%s = (%s)((((uint64_t)r->next() << 32) | r->next()) & 0x%xull);'
              % (o, k.bctype, (1 << k.nbits) - 1))
        elif isinstance(k, Scalar):
            if k.width == 8:
                e('\t%s = (%s)(((uint64_t)r->next() << 32) | r->next());' % (o, k.ctype))
            else:
                e('\t%s = (%s)r->next();' % (o, k.ctype))
        elif isinstance(k, Array):
            e('\tfor (uint32_t i = 0; i < %d; i++)' % k.n)
            if k.width == 8:
                e('\t\t%s[i] = (%s)(((uint64_t)r->next() << 32) | r->next());' % (o, k.ctype))
            else:
                e('\t\t%s[i] = (%s)r->next();' % (o, k.ctype))
        elif isinstance(k, (Bytes, Bytes16)):
            e('\t%s.len = r->next() %% 7;' % o)
            e('\t%s.data = %s.len ? (uint8_t *)malloc(%s.len) : nullptr;' % (o, o, o))
            e('\tfor (uint32_t i = 0; i < %s.len; i++)' % o)
            e('\t\t%s.data[i] = (uint8_t)r->next();' % o)
        elif isinstance(k, Packed):
            e('\t%s.count = d > 3 ? 0 : r->next() %% 4;' % o)
            e('\t%s.items = %s.count ? (%s *)test_zalloc(%s.count * %d) : nullptr;' % (o, o, k.ctype, o, k.width))
            e('\tfor (uint32_t i = 0; i < %s.count; i++)' % o)
            e('\t\t%s.items[i] = (%s)(((uint64_t)r->next() << 32) | r->next());' % (o, k.ctype))
        elif isinstance(k, Nested):
            e('\tfill_%s(&%s, r, d + 1);' % (k.tname, o))
        elif isinstance(k, RecArray):
            e('\tfor (uint32_t i = 0; i < %d; i++)' % k.n)
            e('\t\tfill_%s(&%s[i], r, d + 1);' % (k.tname, o))
        elif isinstance(k, Opt):
            t = g.types[k.tname]
            e('\t%s = (%s *)test_zalloc(sizeof(%s));' % (o, t.cname, t.cname))
            e('\tfill_%s(%s, r, d + 1);' % (k.tname, o))
        elif isinstance(k, OptScalar):
            # Always set: the image keeps no absence.
            e('\t%s = (%s *)test_zalloc(%d);' % (o, k.ctype, k.width))
            e('\t*%s = (%s)(((uint64_t)r->next() << 32) | r->next());' % (o, k.ctype))
        elif isinstance(k, Seq):
            t = g.types[k.tname]
            e('\t%s.count = d > 3 ? 0 : r->next() %% 3;' % o)
            if k.ref:
                e('\t%s.items = %s.count ? (%s **)test_zalloc(%s.count * sizeof(void *)) : nullptr;' % (o, o, t.cname, o))
                e('\tfor (uint32_t i = 0; i < %s.count; i++) {' % o)
                e('\t\t%s.items[i] = (%s *)test_zalloc(sizeof(%s));' % (o, t.cname, t.cname))
                e('\t\tfill_%s(%s.items[i], r, d + 1);' % (k.tname, o))
                e('\t}')
            else:
                e('\t%s.items = %s.count ? (%s *)test_zalloc(%s.count * sizeof(%s)) : nullptr;' % (o, o, t.cname, o, t.cname))
                e('\tfor (uint32_t i = 0; i < %s.count; i++)' % o)
                e('\t\tfill_%s(&%s.items[i], r, d + 1);' % (k.tname, o))
    e('}')
    e()
    # ---- equal
    e('static bool equal_%s(const %s *a, const %s *b)' % (r.name, c, c))
    e('{')
    e('\t(void)a;')
    e('\t(void)b;')
    for f in r.carried():
        k, n = f.kind, f.name
        if isinstance(k, (Scalar, Bits)):
            e('\tif (a->%s != b->%s)' % (n, n))
            e('\t\treturn false;')
        elif isinstance(k, Array):
            e('\tif (memcmp(a->%s, b->%s, sizeof(a->%s)) != 0)' % (n, n, n))
            e('\t\treturn false;')
        elif isinstance(k, (Bytes, Bytes16)):
            e('\tif (a->%s.len != b->%s.len || (a->%s.len && memcmp(a->%s.data, b->%s.data, a->%s.len) != 0))' % ((n,) * 6))
            e('\t\treturn false;')
        elif isinstance(k, Packed):
            e('\tif (a->%s.count != b->%s.count || (a->%s.count && memcmp(a->%s.items, b->%s.items, a->%s.count * %d) != 0))' % ((n,) * 6 + (k.width,)))
            e('\t\treturn false;')
        elif isinstance(k, Nested):
            e('\tif (!equal_%s(&a->%s, &b->%s))' % (k.tname, n, n))
            e('\t\treturn false;')
        elif isinstance(k, RecArray):
            e('\tfor (uint32_t i = 0; i < %d; i++)' % k.n)
            e('\t\tif (!equal_%s(&a->%s[i], &b->%s[i]))' % (k.tname, n, n))
            e('\t\t\treturn false;')
        elif isinstance(k, Opt):
            e('\tif (!a->%s != !b->%s || (a->%s && !equal_%s(a->%s, b->%s)))' % (n, n, n, k.tname, n, n))
            e('\t\treturn false;')
        elif isinstance(k, OptScalar):
            e('\tif (!a->%s != !b->%s || (a->%s && *a->%s != *b->%s))' % (n, n, n, n, n))
            e('\t\treturn false;')
        elif isinstance(k, Seq):
            e('\tif (a->%s.count != b->%s.count)' % (n, n))
            e('\t\treturn false;')
            e('\tfor (uint32_t i = 0; i < a->%s.count; i++)' % n)
            if k.ref:
                e('\t\tif (!a->%s.items[i] != !b->%s.items[i] || (a->%s.items[i] && !equal_%s(a->%s.items[i], b->%s.items[i])))' % (n, n, n, k.tname, n, n))
            else:
                e('\t\tif (!equal_%s(&a->%s.items[i], &b->%s.items[i]))' % (k.tname, n, n))
            e('\t\t\treturn false;')
    e('\treturn true;')
    e('}')
    e()
    # ---- drop
    e('static void drop_%s(%s *o)' % (r.name, c))
    e('{')
    e('\t(void)o;')
    for f in r.carried():
        k, o = f.kind, 'o->' + f.name
        if isinstance(k, (Bytes, Bytes16)):
            e('\tfree(%s.data);' % o)
        elif isinstance(k, Packed):
            e('\tfree(%s.items);' % o)
        elif isinstance(k, Nested):
            e('\tdrop_%s(&%s);' % (k.tname, o))
        elif isinstance(k, RecArray):
            e('\tfor (uint32_t i = 0; i < %d; i++)' % k.n)
            e('\t\tdrop_%s(&%s[i]);' % (k.tname, o))
        elif isinstance(k, Opt):
            e('\tif (%s) {' % o)
            e('\t\tdrop_%s(%s);' % (k.tname, o))
            e('\t\tfree(%s);' % o)
            e('\t}')
        elif isinstance(k, OptScalar):
            e('\tfree(%s);' % o)
        elif isinstance(k, Seq):
            e('\tfor (uint32_t i = 0; i < %s.count; i++) {' % o)
            if k.ref:
                e('\t\tif (%s.items[i])' % o)
                e('\t\t\tdrop_%s(%s.items[i]);' % (k.tname, o))
                e('\t\tfree(%s.items[i]);' % o)
            else:
                e('\t\tdrop_%s(&%s.items[i]);' % (k.tname, o))
            e('\t}')
            e('\tfree(%s.items);' % o)
    e('}')
    e()
    # ---- parts: what a decode of this object allocates
    e('static void parts_%s(const %s *o, bool m, idl_test_parts *p)' % (r.name, c))
    e('{')
    e('\t(void)o;')
    e('\t(void)m;')
    e('\t(void)p;')
    for f in r.carried():
        k, o = f.kind, 'o->' + f.name
        if isinstance(k, (Bytes, Bytes16)):
            e('\tif (%s.len)' % o)
            e('\t\tadd(p, %s.len);' % o)
        elif isinstance(k, Packed):
            e('\tif (%s.count)' % o)
            e('\t\tadd(p, %s.count * %d);' % (o, k.width))
        elif isinstance(k, Nested):
            e('\tparts_%s(&%s, m, p);' % (k.tname, o))
        elif isinstance(k, RecArray):
            e('\tfor (uint32_t i = 0; i < %d; i++)' % k.n)
            e('\t\tparts_%s(&%s[i], m, p);' % (k.tname, o))
        elif isinstance(k, OptScalar):
            e('\tif (%s)' % o)
            e('\t\tadd(p, %d);' % k.width)
        elif isinstance(k, Opt):
            t = g.types[k.tname]
            e('\tif (%s) {' % o)
            e('\t\tadd(p, sizeof(%s));' % t.cname)
            e('\t\tparts_%s(%s, m, p);' % (k.tname, o))
            e('\t}')
        elif isinstance(k, Seq):
            t = g.types[k.tname]
            e('\tif (%s.count) {' % o)
            e('\t\tadd(p, (uint64_t)%s.count * %s);' % (o, 'sizeof(void *)' if k.ref else 'sizeof(%s)' % t.cname))
            e('\t\tif (m)')
            e('\t\t\tadd(p, (uint64_t)%s.count * sizeof(%s));' % (o, t.mname))
            e('\t}')
            e('\tfor (uint32_t i = 0; i < %s.count; i++) {' % o)
            if k.ref:
                e('\t\tadd(p, sizeof(%s));' % t.cname)
                e('\t\tparts_%s(%s.items[i], m, p);' % (k.tname, o))
            else:
                e('\t\tparts_%s(&%s.items[i], m, p);' % (k.tname, o))
            e('\t}')
    e('}')
    e()


def gen_union(g, e, u):
    if u.member != 'body':
        outer = e

        def e(s=''):
            for v in ('o', 'a', 'b'):
                s = s.replace('%s->body.' % v, '%s->%s.' % (v, u.member))
            outer(s)
    c = u.cname
    live = [a for a in u.arms if u.live(a)]
    pend = u.pending()
    # ---- fill: a live arm, now and then a pending or an unknown code
    e('static void fill_%s(%s *o, idl_test_rng *r, int d)' % (u.name, c))
    e('{')
    e('\tuint32_t k = d > 4 ? 0 : r->next() %% %d;' % (len(live) + 2))
    e('\tswitch (k) {')
    for i, a in enumerate(live):
        t = g.types[a.tname]
        e('\tcase %d:' % (i + 2))
        e('\t\to->%s = 0x%xu;' % (u.disc, a.code))
        if a.ref:
            e('\t\to->body.ref = test_zalloc(sizeof(%s));' % t.cname)
            e('\t\tfill_%s((%s *)o->body.ref, r, d + 1);' % (a.tname, t.cname))
        else:
            e('\t\tfill_%s((%s *)o->body.raw, r, d + 1);' % (a.tname, t.cname))
        e('\t\tbreak;')
    e('\tcase 1:')
    if pend:
        e('\t\to->%s = 0x%xu;' % (u.disc, pend[0].code))
        e('\t\tbreak;')
    e('\tdefault:')
    e('\t\to->%s = 0x%xu;' % (u.disc, unknown_code(u)))
    e('\t\tbreak;')
    e('\t}')
    e('}')
    e()
    groups = u.groups()

    def cases(codes, ind):
        for code in codes:
            e(ind + 'case 0x%xu:' % code)
    # ---- equal
    e('static bool equal_%s(const %s *a, const %s *b)' % (u.name, c, c))
    e('{')
    e('\tif (a->%s != b->%s)' % (u.disc, u.disc))
    e('\t\treturn false;')
    e('\tswitch (a->%s) {' % u.disc)
    for tname, ref, codes in groups:
        t = g.types[tname]
        cases(codes, '\t')
        if ref:
            e('\t\treturn !a->body.ref == !b->body.ref && (!a->body.ref || equal_%s((const %s *)a->body.ref, (const %s *)b->body.ref));' % (tname, t.cname, t.cname))
        else:
            e('\t\treturn equal_%s((const %s *)a->body.raw, (const %s *)b->body.raw);' % (tname, t.cname, t.cname))
    e('\tdefault:')
    e('\t\treturn true;')
    e('\t}')
    e('}')
    e()
    # ---- drop
    e('static void drop_%s(%s *o)' % (u.name, c))
    e('{')
    e('\tswitch (o->%s) {' % u.disc)
    for tname, ref, codes in groups:
        t = g.types[tname]
        cases(codes, '\t')
        if ref:
            e('\t\tif (o->body.ref)')
            e('\t\t\tdrop_%s((%s *)o->body.ref);' % (tname, t.cname))
            e('\t\tfree(o->body.ref);')
        else:
            e('\t\tdrop_%s((%s *)o->body.raw);' % (tname, t.cname))
        e('\t\tbreak;')
    e('\tdefault:')
    e('\t\tbreak;')
    e('\t}')
    e('}')
    e()
    # ---- parts
    e('static void parts_%s(const %s *o, bool m, idl_test_parts *p)' % (u.name, c))
    e('{')
    e('\t(void)m;')
    e('\t(void)p;')
    e('\tswitch (o->%s) {' % u.disc)
    for tname, ref, codes in groups:
        t = g.types[tname]
        cases(codes, '\t')
        if ref:
            e('\t\tadd(p, sizeof(%s));' % t.cname)
            e('\t\tif (m)')
            e('\t\t\tadd(p, sizeof(%s));' % t.mname)
            e('\t\tif (o->body.ref)')
            e('\t\t\tparts_%s((const %s *)o->body.ref, m, p);' % (tname, t.cname))
        else:
            e('\t\tparts_%s((const %s *)o->body.raw, m, p);' % (tname, t.cname))
        e('\t\tbreak;')
    e('\tdefault:')
    e('\t\tbreak;')
    e('\t}')
    e('}')
    e()
