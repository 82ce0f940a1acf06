// The compressed-image chunk decoder: canonical Huffman tables with chained
// sub-tables built in a fixed 64 KiB arena, one shared 32 KiB window.
// Every copy distance is checked against the bytes this chunk has produced,
// so a crafted stream cannot pull another chunk's or unit's bytes out of
// the shared window.

#include "dev/memdisk/md_inflate.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct huft {
	u_char e;       // 16 literal, 15 end of block, 99 invalid, >16 sub-table (e-16 bits), else extra bits
	u_char b;       // bits of this code
	union {
		u_short n;
		struct huft *t;
	} v;
};

extern "C" {
u_int memtot, memcnt, mdfree_zero;
}

namespace {

constexpr int BMAX = 16;
constexpr int N_MAX = 288;

// Allocated once, by the first compressed attach, and kept: a decode
// itself never calls the allocator.
u_char *md_arena;
u_char *md_window;
// Work arrays of the table builder and the code lengths of a block.
unsigned hb_c[BMAX + 1], hb_x[BMAX + 1], hb_v[N_MAX];
unsigned md_ll[N_MAX + 32];

void *mdmalloc(size_t size)
{
	size = (size + 7) & ~(size_t)7;
	if (md_arena == nullptr || size > MD_ARENA_SIZE - memtot)
		return nullptr;
	void *p = md_arena + memtot;
	memtot += (u_int)size;
	memcnt++;
	return p;
}

void mdfree(void *)
{
	if (memcnt > 0 && --memcnt == 0) {
		memtot = 0;
		mdfree_zero++;
	}
}

const unsigned border[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
const u_short cplens[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
			  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
const u_short cplext[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
			  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const u_short cpdist[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
			  257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
			  8193, 12289, 16385, 24577, 0, 0};
const u_short cpdext[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
			  7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};
const u_short mask_bits[] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f,
			     0x007f, 0x00ff, 0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff,
			     0x3fff, 0x7fff, 0xffff};

int huft_free(struct huft *t)
{
	struct huft *p = t;
	while (p != nullptr) {
		struct huft *q = (--p)->v.t;
		mdfree(p);
		p = q;
	}
	return 0;
}

// Builds the lookup table of n code lengths b; values below s are literals
// (256 the end of block), the others index d (bases) and e (extra bits).
int huft_build(const unsigned *b, unsigned n, unsigned s, const u_short *d,
	       const u_short *e, struct huft **t, int *m)
{
	unsigned *c = hb_c, *x = hb_x, *v = hb_v;
	struct huft *u[BMAX];
	memset(c, 0, sizeof(hb_c));
	for (unsigned i = 0; i < n; i++) {
		if (b[i] > BMAX)
			return 2;
		c[b[i]]++;
	}
	if (c[0] == n) {
		*t = nullptr;
		*m = 0;
		return 0;
	}
	int l = *m;
	unsigned j, i;
	for (j = 1; j <= BMAX; j++)
		if (c[j])
			break;
	int k = (int)j;
	if ((unsigned)l < j)
		l = (int)j;
	for (i = BMAX; i; i--)
		if (c[i])
			break;
	int g = (int)i;
	if ((unsigned)l > i)
		l = (int)i;
	*m = l;
	int y;
	for (y = 1 << j; j < i; j++, y <<= 1)
		if ((y -= (int)c[j]) < 0)
			return 2;
	if ((y -= (int)c[i]) < 0)
		return 2;
	c[i] += (unsigned)y;
	x[1] = j = 0;
	unsigned *p = c + 1, *xp = x + 2;
	while (--i)
		*xp++ = (j += *p++);
	for (i = 0; i < n; i++)
		if ((j = b[i]) != 0)
			v[x[j]++] = i;
	unsigned nv = x[g];
	x[0] = i = 0;
	p = v;
	int h = -1;
	int w = -l;
	u[0] = nullptr;
	struct huft *q = nullptr;
	unsigned z = 0;
	struct huft r;
	for (; k <= g; k++) {
		unsigned a = c[k];
		while (a--) {
			while (k > w + l) {
				h++;
				w += l;
				z = (unsigned)(g - w);
				if (z > (unsigned)l)
					z = (unsigned)l;
				unsigned f;
				if ((f = 1u << (j = (unsigned)(k - w))) > a + 1) {
					f -= a + 1;
					xp = c + k;
					if (j < z)
						while (++j < z) {
							if ((f <<= 1) <= *++xp)
								break;
							f -= *xp;
						}
				}
				z = 1u << j;
				q = (struct huft *)mdmalloc((z + 1) * sizeof(struct huft));
				if (q == nullptr) {
					if (h)
						huft_free(u[0]);
					return 3;
				}
				*t = q + 1;
				*(t = &(q->v.t)) = nullptr;
				u[h] = ++q;
				if (h) {
					x[h] = i;
					r.b = (u_char)l;
					r.e = (u_char)(16 + j);
					r.v.t = q;
					j = i >> (w - l);
					u[h - 1][j] = r;
				}
			}
			r.b = (u_char)(k - w);
			r.v.n = 0;
			if (p >= v + nv) {
				r.e = 99;
			} else if (*p < s) {
				r.e = (u_char)(*p < 256 ? 16 : 15);
				r.v.n = (u_short)*p++;
			} else {
				r.e = (u_char)e[*p - s];
				r.v.n = d[*p++ - s];
			}
			unsigned f = 1u << (k - w);
			for (j = i >> w; j < z; j += f)
				q[j] = r;
			for (j = 1u << (k - 1); i & j; j >>= 1)
				i ^= j;
			i ^= j;
			while ((i & ((1u << w) - 1)) != x[h]) {
				h--;
				w -= l;
			}
		}
	}
	return y != 0 && g != 1;
}

int vn_next_byte(struct md_inflate_ctx *cx);

int flush_window(struct md_inflate_ctx *cx, unsigned w)
{
	if (w == 0)
		return 0;
	return cx->store(cx, cx->slide, w);
}

// Pulls bits until n are held; 1 when the input ran out.
inline int needbits(struct md_inflate_ctx *cx, unsigned n)
{
	while (cx->bk < n) {
		int c = cx->next_byte(cx);
		if (c < 0)
			return 1;
		cx->bb |= (u_long)(u_char)c << cx->bk;
		cx->bk += 8;
	}
	return 0;
}

inline void dumpbits(struct md_inflate_ctx *cx, unsigned n)
{
	cx->bb >>= n;
	cx->bk -= n;
}

// Puts one byte into the window, flushing it when full.
inline int put(struct md_inflate_ctx *cx, u_char c)
{
	cx->slide[cx->wp++] = c;
	cx->produced++;
	if (cx->wp == MD_INFLATE_WSIZE) {
		if (flush_window(cx, cx->wp) != 0)
			return -1;
		cx->wp = 0;
	}
	return 0;
}

// Pulls up to n bits; near the end of the input fewer may be held, which
// is enough when the code found is no longer than what is held.
inline void fillbits(struct md_inflate_ctx *cx, unsigned n)
{
	while (cx->bk < n) {
		int c = cx->next_byte(cx);
		if (c < 0)
			return;
		cx->bb |= (u_long)(u_char)c << cx->bk;
		cx->bk += 8;
	}
}

int decode(struct md_inflate_ctx *cx, struct huft *t, int bits, struct huft **out)
{
	fillbits(cx, (unsigned)bits);
	t += cx->bb & mask_bits[bits];
	unsigned e = t->e;
	while (e > 16) {
		if (e == 99 || t->b > cx->bk)
			return 1;
		dumpbits(cx, t->b);
		e -= 16;
		fillbits(cx, e);
		t = t->v.t + (cx->bb & mask_bits[e]);
		e = t->e;
	}
	if (e == 99 || t->b > cx->bk)
		return 1;
	dumpbits(cx, t->b);
	*out = t;
	return 0;
}

int inflate_codes(struct md_inflate_ctx *cx, struct huft *tl, struct huft *td, int bl, int bd)
{
	if (tl == nullptr)
		return 1; // no literal/length codes: whatever follows is invalid
	for (;;) {
		struct huft *t;
		if (decode(cx, tl, bl, &t))
			return 1;
		unsigned e = t->e;
		if (e == 16) {
			if (put(cx, (u_char)t->v.n))
				return -1;
			continue;
		}
		if (e == 15)
			return 0;
		if (needbits(cx, e))
			return 1;
		unsigned n = t->v.n + (unsigned)(cx->bb & mask_bits[e]);
		dumpbits(cx, e);
		if (td == nullptr || decode(cx, td, bd, &t))
			return 1;
		e = t->e;
		if (needbits(cx, e))
			return 1;
		unsigned dist = t->v.n + (unsigned)(cx->bb & mask_bits[e]);
		dumpbits(cx, e);
		if (dist == 0 || dist > cx->produced)
			return 1;  // reaches before this chunk's first byte
		unsigned d = (cx->wp - dist) & (MD_INFLATE_WSIZE - 1);
		while (n--) {
			u_char c = cx->slide[d];
			d = (d + 1) & (MD_INFLATE_WSIZE - 1);
			if (put(cx, c))
				return -1;
		}
	}
}

int inflate_stored(struct md_inflate_ctx *cx)
{
	dumpbits(cx, cx->bk & 7);
	if (needbits(cx, 16))
		return 1;
	unsigned n = (unsigned)(cx->bb & 0xffff);
	dumpbits(cx, 16);
	if (needbits(cx, 16))
		return 1;
	if (n != (unsigned)(~cx->bb & 0xffff))
		return 1;
	dumpbits(cx, 16);
	// Whole bytes still in the bit buffer come first.
	for (; n > 0 && cx->bk >= 8; n--) {
		u_char c = (u_char)cx->bb;
		dumpbits(cx, 8);
		if (put(cx, c))
			return -1;
	}
	if (cx->next_byte != vn_next_byte) {
		while (n--) {
			if (needbits(cx, 8))
				return 1;
			u_char c = (u_char)cx->bb;
			dumpbits(cx, 8);
			if (put(cx, c))
				return -1;
		}
		return 0;
	}
	// The chunk's own input buffer: the rest is a copy into the window,
	// up to its end at a time.
	while (n > 0) {
		if (cx->io.in_left == 0)
			return 1;
		unsigned run = MD_INFLATE_WSIZE - cx->wp;
		if (run > n)
			run = n;
		if (run > cx->io.in_left)
			run = (unsigned)cx->io.in_left;
		memcpy(cx->slide + cx->wp, cx->io.in, run);
		cx->io.in += run;
		cx->io.in_left -= run;
		cx->wp += run;
		cx->produced += run;
		n -= run;
		if (cx->wp == MD_INFLATE_WSIZE) {
			if (flush_window(cx, cx->wp) != 0)
				return -1;
			cx->wp = 0;
		}
	}
	return 0;
}

int inflate_fixed(struct md_inflate_ctx *cx)
{
	if (cx->fixed_tl == nullptr) {
		unsigned *l = md_ll;
		int i;
		for (i = 0; i < 144; i++)
			l[i] = 8;
		for (; i < 256; i++)
			l[i] = 9;
		for (; i < 280; i++)
			l[i] = 7;
		for (; i < 288; i++)
			l[i] = 8;
		cx->fixed_bl = 7;
		int r = huft_build(l, 288, 257, cplens, cplext, &cx->fixed_tl, &cx->fixed_bl);
		if (r != 0) {
			cx->fixed_tl = nullptr;
			return r;
		}
		for (i = 0; i < 30; i++)
			l[i] = 5;
		cx->fixed_bd = 5;
		r = huft_build(l, 30, 0, cpdist, cpdext, &cx->fixed_td, &cx->fixed_bd);
		if (r > 1) {
			huft_free(cx->fixed_tl);
			cx->fixed_tl = nullptr;
			return r;
		}
	}
	// a stream that fails inside its codes (output space too) is bad data
	return inflate_codes(cx, cx->fixed_tl, cx->fixed_td, cx->fixed_bl, cx->fixed_bd) ? 1 : 0;
}

int inflate_dynamic(struct md_inflate_ctx *cx)
{
	unsigned *ll = md_ll;
	if (needbits(cx, 14))
		return 1;
	unsigned nl = 257 + (unsigned)(cx->bb & 0x1f);
	dumpbits(cx, 5);
	unsigned nd = 1 + (unsigned)(cx->bb & 0x1f);
	dumpbits(cx, 5);
	unsigned nb = 4 + (unsigned)(cx->bb & 0xf);
	dumpbits(cx, 4);
	if (nl > 288 || nd > 32)
		return 1;
	unsigned j;
	for (j = 0; j < nb; j++) {
		if (needbits(cx, 3))
			return 1;
		ll[border[j]] = (unsigned)(cx->bb & 7);
		dumpbits(cx, 3);
	}
	for (; j < 19; j++)
		ll[border[j]] = 0;
	struct huft *tl, *td;
	int bl = 7;
	int r = huft_build(ll, 19, 19, nullptr, nullptr, &tl, &bl);
	if (r != 0) {
		if (r == 1)
			huft_free(tl);
		return r;
	}
	if (tl == nullptr)
		return 2;
	unsigned n = nl + nd, i = 0, l = 0;
	while (i < n) {
		struct huft *t;
		if (decode(cx, tl, bl, &t)) {
			huft_free(tl);
			return 1;
		}
		unsigned c = t->v.n;
		if (c < 16) {
			ll[i++] = l = c;
			continue;
		}
		unsigned rep, bits, base;
		if (c == 16) {
			bits = 2, base = 3;
		} else if (c == 17) {
			bits = 3, base = 3;
			l = 0;
		} else {
			bits = 7, base = 11;
			l = 0;
		}
		if (needbits(cx, bits)) {
			huft_free(tl);
			return 1;
		}
		rep = base + (unsigned)(cx->bb & mask_bits[bits]);
		dumpbits(cx, bits);
		if (c == 16 && i == 0) {
			huft_free(tl);
			return 1;
		}
		if (i + rep > n) {
			huft_free(tl);
			return 1;
		}
		while (rep--)
			ll[i++] = l;
	}
	huft_free(tl);
	bl = 9;
	r = huft_build(ll, nl, 257, cplens, cplext, &tl, &bl);
	if (r != 0) {
		if (r == 1) {
			printf("(incomplete l-tree)  ");
			huft_free(tl);
			return 1;
		}
		return r;
	}
	int bd = 6;
	r = huft_build(ll + nl, nd, 0, cpdist, cpdext, &td, &bd);
	if (r != 0) {
		if (r == 1) {
			printf("(incomplete d-tree)  ");
		} else {
			// Never go on without a distance table.
			huft_free(tl);
			return r;
		}
	}
	r = inflate_codes(cx, tl, td, bl, bd);
	huft_free(tl);
	huft_free(td);
	return r ? 1 : 0;
}

int inflate_block(struct md_inflate_ctx *cx, int *last)
{
	if (needbits(cx, 3))
		return 1;
	*last = (int)(cx->bb & 1);
	dumpbits(cx, 1);
	unsigned t = (unsigned)(cx->bb & 3);
	dumpbits(cx, 2);
	switch (t) {
	case 0:
		return inflate_stored(cx);
	case 1:
		return inflate_fixed(cx);
	case 2:
		return inflate_dynamic(cx);
	default:
		return 2;
	}
}

int xinflate(struct md_inflate_ctx *cx)
{
	cx->fixed_tl = cx->fixed_td = nullptr;
	cx->wp = 0;
	cx->bk = 0;
	cx->bb = 0;
	cx->produced = 0;
	int last = 0;
	do {
		cx->hufts = 0;
		int r = inflate_block(cx, &last);
		if (r != 0)
			return r;
	} while (!last);
	if (flush_window(cx, cx->wp) != 0)
		return -1;
	return 0;
}

int vn_next_byte(struct md_inflate_ctx *cx)
{
	if (cx->io.in_left == 0)
		return -1;
	cx->io.in_left--;
	return *cx->io.in++;
}

int vn_store_byte(struct md_inflate_ctx *cx, const u_char *p, size_t n)
{
	if (n > cx->io.out_left)
		return -1;
	memcpy(cx->io.out, p, n);
	cx->io.out += n;
	cx->io.out_left -= n;
	return 0;
}

} // namespace

extern "C" void md_inflate_setup(struct md_inflate_ctx *ctx, const u_char *in, size_t inlen,
				 u_char *out, size_t outlen)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->io.in = in;
	ctx->io.in_left = inlen;
	ctx->io.out = out;
	ctx->io.out_left = outlen;
	ctx->next_byte = vn_next_byte;
	ctx->store = vn_store_byte;
}

extern "C" void md_inflate_init(void)
{
	if (md_arena == nullptr)
		md_arena = (u_char *)malloc(MD_ARENA_SIZE, M_DEVBUF, M_WAITOK);
	if (md_window == nullptr)
		md_window = (u_char *)malloc(MD_INFLATE_WSIZE, M_DEVBUF, M_WAITOK);
}

extern "C" int md_inflate(struct md_inflate_ctx *ctx)
{
	if (ctx->slide == nullptr)
		ctx->slide = md_window;
	if (ctx->slide == nullptr)
		return 3;  // no working storage: md_inflate_init was not called
	int r = xinflate(ctx);
	if (ctx->fixed_td != nullptr)
		huft_free(ctx->fixed_td);
	if (ctx->fixed_tl != nullptr)
		huft_free(ctx->fixed_tl);
	ctx->fixed_tl = ctx->fixed_td = nullptr;
	return r;
}
