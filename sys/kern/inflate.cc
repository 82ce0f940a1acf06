// Raw DEFLATE decoding (RFC 1951) with multi-level lookup tables: a root
// table resolves the first bits of a code at once and longer codes go on
// through one sub-table. Tables live only as long as their block, except
// the fixed-code pair, which is kept for the rest of the call.

#include "sys/errno.h"
#include "sys/inflate.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_GZIP, "Gzip trees", "Gzip trees");

// One table entry: what the looked-up bits mean and how many of them the
// code used.
struct huft {
	u_char e;  // 0-14 extra bits, 15 end of block, 16 literal, 16+n sub-table
	u_char b;  // bits this entry consumes
	union {
		u_short n;       // literal, length or distance base
		struct huft *t;  // sub-table (or, in a link entry, the next table)
	} v;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct huft) == 8);
static_assert(offsetof(struct huft, v) == 4);
#endif

// Per-call state that the caller's record has no room for.
struct inflate_call {
	struct inflate *g;
	bool wrapped;  // the window has been handed out at least once
	bool last;     // the block being decoded is the final one
};

namespace {

constexpr u_char OP_EOB = 15;
constexpr u_char OP_LIT = 16;
constexpr u_char OP_INVALID = 99;
constexpr int BMAX = 15;       // longest code
constexpr int NMAX = 288;      // most codes in one set
constexpr int LBITS = 9;       // lookup bits, literal/length (exact)
constexpr int DBITS = 6;       // lookup bits, dynamic distance
constexpr int CLBITS = 7;      // lookup bits, code-length code
constexpr int FIXED_DBITS = 5;

const u_char border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
			   11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length codes 257-287 and distance codes 0-31; the last two of each are
// not valid codes.
const u_short cplens[31] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23,
			    27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
			    195, 227, 258, 0, 0};
const u_char cplext[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
			   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const u_short cpdist[32] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97,
			    129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
			    3073, 4097, 6145, 8193, 12289, 16385, 24577, 0, 0};
const u_char cpdext[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
			   7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13,
			   99, 99};

const u_short mask_bits[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
    0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

} // namespace

// Bit access on the locals b (buffer) and k (bit count) of the caller, with
// g the caller's record. NEEDBITS fails when the data ends. Bits above k
// in b are always zero.
#define SAVEBITS() (g->gz_bb = b, g->gz_bk = k)
#define NEEDBITS(n)                                                            \
	do {                                                                   \
		while (k < (unsigned)(n)) {                                    \
			int c_ = g->gz_input(g->gz_private);                   \
			if (c_ < 0) {                                          \
				SAVE();                                        \
				return 1;                                      \
			}                                                      \
			b |= (u_long)(c_ & 0xff) << k;                         \
			k += 8;                                                \
		}                                                              \
	} while (0)
#define DUMPBITS(n)                                                            \
	do {                                                                   \
		b >>= (n);                                                     \
		k -= (n);                                                      \
	} while (0)

extern "C" {

static int huft_free(struct huft *t)
{
	while (t != nullptr) {
		struct huft *link = t - 1;
		t = link->v.t;
		free(link, M_GZIP);
	}
	return 0;
}

// A table indexed by bits bits, all entries invalid until filled, behind a
// link entry; appended to the chain that ends at *last. An invalid entry
// claims the whole index, so that it is only believed once all of its bits
// have been read.
static struct huft *huft_alloc(struct inflate_call *cx, int bits,
			       struct huft **last)
{
	unsigned size = 1u << bits;
	struct huft *p = (struct huft *)malloc((size + 1) * sizeof(struct huft),
					       M_GZIP, M_WAITOK);
	if (p == nullptr)
		return nullptr;
	cx->g->gz_hufts += size + 1;
	p[0].e = 0;
	p[0].b = 0;
	p[0].v.t = nullptr;
	for (unsigned i = 1; i <= size; i++) {
		p[i].e = OP_INVALID;
		p[i].b = (u_char)bits;
		p[i].v.t = nullptr;
	}
	if (*last != nullptr)
		(*last)[-1].v.t = p + 1;
	*last = p + 1;
	return p + 1;
}

// Lookup tables for the code lengths b[0..n-1]: codes below s stand for
// themselves (literals, then end of block), the others for d[] plus e[]
// extra bits. *m is the root lookup width asked for and comes back as the
// one used: fitted to the code lengths, unless exact (then *m it is, so
// that the decode loop can mask with a constant). 0 complete,
// 1 incomplete (built anyway), 2 over-subscribed, 3 out of memory.
static int huft_build(struct inflate_call *cx, const unsigned *b, unsigned n,
		      unsigned s, const u_short *d, const u_char *e,
		      struct huft **t, int *m, bool exact = false, bool fold = false)
{
	unsigned count[BMAX + 1] = {};
	*t = nullptr;
	for (unsigned i = 0; i < n; i++)
		count[b[i]]++;
	if (count[0] == n) {
		*m = 0;
		return 0;
	}
	int left = 1;
	for (int len = 1; len <= BMAX; len++) {
		left <<= 1;
		left -= count[len];
		if (left < 0)
			return 2;
	}
	int kmin = 1, kmax = BMAX;
	while (count[kmin] == 0)
		kmin++;
	while (count[kmax] == 0)
		kmax--;
	int root = *m;
	if (!exact && root > kmax)
		root = kmax;
	if (!exact && root < kmin)
		root = kmin;
	*m = root;

	// Symbols in canonical order: by length, then by value.
	unsigned offs[BMAX + 2];
	offs[1] = 0;
	for (int len = 1; len <= BMAX; len++)
		offs[len + 1] = offs[len] + count[len];
	u_short order[NMAX];
	for (unsigned sym = 0; sym < n; sym++)
		if (b[sym] != 0)
			order[offs[b[sym]]++] = (u_short)sym;
	unsigned ncodes = n - count[0];

	struct huft *last = nullptr;
	struct huft *tab = huft_alloc(cx, root, &last);
	if (tab == nullptr)
		return 3;
	unsigned remaining[BMAX + 1];
	memcpy(remaining, count, sizeof(remaining));
	unsigned code = 0, rootmask = (1u << root) - 1;
	int prevlen = kmin;
	int prefix = -1;
	struct huft *sub = nullptr;
	int subbits = 0;

	for (unsigned idx = 0; idx < ncodes; idx++) {
		unsigned sym = order[idx];
		int len = (int)b[sym];
		code <<= len - prevlen;
		prevlen = len;

		struct huft h;
		if (sym < s) {
			h.e = sym < 256 ? OP_LIT : OP_EOB;
			h.v.n = (u_short)sym;
		} else {
			h.e = e[sym - s];
			h.v.n = d[sym - s];
		}
		// Codes are sent most significant bit first into a stream read
		// least significant bit first: index by the reversed code.
		unsigned rev = 0;
		for (int i = 0; i < len; i++)
			rev |= ((code >> i) & 1) << (len - 1 - i);

		if (fold && sym >= s && len + h.e <= root) {
			// A length whose extra bits fit beside its code in the
			// root table: one entry per value of them, each with the
			// whole length, so that the decoder reads no extra bits.
			unsigned ex = h.e, base = h.v.n;
			h.e = 0;
			h.b = (u_char)(len + ex);
			for (unsigned x = 0; x < (1u << ex); x++) {
				h.v.n = (u_short)(base + x);
				for (unsigned i = rev | x << len; i <= rootmask; i += 1u << (len + ex))
					tab[i] = h;
			}
		} else if (len <= root) {
			h.b = (u_char)len;
			for (unsigned i = rev; i <= rootmask; i += 1u << len)
				tab[i] = h;
		} else {
			if ((int)(rev & rootmask) != prefix) {
				// Size the sub-table to hold every code that
				// shares this prefix.
				int curr = len - root;
				int room = 1 << curr;
				while (curr + root < kmax) {
					room -= remaining[curr + root];
					if (room <= 0)
						break;
					curr++;
					room <<= 1;
				}
				sub = huft_alloc(cx, curr, &last);
				if (sub == nullptr) {
					huft_free(tab);
					return 3;
				}
				subbits = curr;
				prefix = (int)(rev & rootmask);
				tab[prefix].e = (u_char)(16 + curr);
				tab[prefix].b = (u_char)root;
				tab[prefix].v.t = sub;
			}
			h.b = (u_char)(len - root);
			for (unsigned i = rev >> root; i < (1u << subbits);
			     i += 1u << (len - root))
				sub[i] = h;
		}
		remaining[len]--;
		code++;
	}
	*t = tab;
	return left > 0 ? 1 : 0;
}

static int flush_window(struct inflate_call *cx, unsigned w)
{
	cx->wrapped = true;
	return cx->g->gz_output(cx->g->gz_private, cx->g->gz_slide, w);
}

// The input is asked for a byte only when at least one of its bits is sure
// to belong to the stream: when the code being read needs a bit the buffer
// does not hold, or, in inflate_codes, while fewer bits are held than must
// still follow. So the decoder never takes a byte past the end of its
// stream from the caller's source (which may hold a trailer the caller
// reads next), and after the last block fewer than 8 bits are left over.
//
// A lookup with too few bits is still right when the entry's code fits in
// them: the table repeats every entry under all values of the bits above
// its code. Unused slots carry the full index width, so they are taken
// as invalid only once every index bit is known.
//
// Inside inflate_codes the count lives in the buffer itself, as a marker
// bit just above the valid bits: "the buffer holds n bits" is "b >> n is
// not zero", and the shift that tests it is the one that drops the code.
// That leaves one value fewer to keep in a register across the input
// calls.
constexpr int UL_BITS = (int)sizeof(u_long) * 8;
static inline unsigned marker_of(u_long b)
{
	return (unsigned)((UL_BITS - 1) ^ __builtin_clzl(b));  // one bsr
}
#define PULL()                                                                 \
	do {                                                                   \
		int c_ = in(priv);                                             \
		if (__builtin_expect(c_ < 0, 0))                               \
			FAIL();                                                \
		/* the byte goes where the marker was, the marker above it */  \
		b += (u_long)((c_ & 0xff) + 0xff) << marker_of(b);             \
	} while (0)

// One unaligned word, the processor's way.
static inline void copy_word(u_char *d, const u_char *s)
{
	uint32_t v;
	__builtin_memcpy(&v, s, 4);
	__builtin_memcpy(d, &v, 4);
}

// Copies n bytes forward, byte by byte in effect: where the source is
// less than a word away the bytes repeat as a byte copy repeats them.
// Otherwise a word at a time, which is exact with the source a word or more
// behind (what a word reads is final) or ahead (it is read before it is
// overwritten); the last word may overlap the one before it.
// whole: n is a whole copy's length, 3 or more.
static inline __attribute__((always_inline)) u_char *copy_run(u_char *out, const u_char *src,
							      unsigned n, bool whole)
{
	if (n >= 4 && (src + 4 <= out || out + 4 <= src)) {
		u_char *const last = out + n - 4;
		const u_char *const lastsrc = src + n - 4;
		while (out < last) {
			copy_word(out, src);
			out += 4;
			src += 4;
		}
		copy_word(last, lastsrc);
		return last + 4;
	}
	unsigned i = 0;
	if (whole) {
		out[0] = src[0];
		out[1] = src[1];
		out[2] = src[2];
		i = 3;
	}
	for (; i < n; i++)
		out[i] = src[i];
	return out + n;
}

// Decodes literals and copies with the given tables up to the end of the
// block. The window is written through a pointer, so that the hot paths
// keep the bit buffer and the output position in registers.
//
// Every block ends with its end-of-block code, so until it has been read
// at least that many bits of the block are still to come, and at least as
// many as the shortest code: ahead bits (more when another block follows)
// may be read before a lookup without looking past the stream, which
// spares most lookups a second try.
//
// The function starts a page of its own: it is shorter than a page, and
// an emulator that translates code a page at a time (QEMU chains direct
// jumps only inside one page) then runs its loops without a lookup at
// every branch that would cross into the next page.
//
// With pairs, the caller has made sure that every code is at most lead
// bits long, lead at least the root table's width, and that lead + 8 bits
// are sure to follow any point of the block. Then the buffer is topped up
// two bytes at once whenever it holds fewer than lead bits (both bytes are
// sure to belong to the stream, and the second call follows the first
// without a test between them), and every code lookup finds its whole
// code held: no lookup tries twice, and none tests for it.
//
// It stays one function, whatever its length: split into steps, its
// loop would leave the page it is aligned to.
extern "C++" {
template <bool PAIRS>
__attribute__((aligned(4096))) static int
inflate_codes_run(struct inflate_call *cx, struct huft *tl, struct huft *td, int bd,
		  unsigned ahead, unsigned lead)
{
	struct inflate *g = cx->g;
	u_long b = g->gz_bb | (u_long)1 << g->gz_bk;
	u_char *const slide = g->gz_slide;
	u_char *const wend = slide + GZ_WSIZE;
	u_char *out = slide + g->gz_wp;
	int (*const in)(void *) = g->gz_input;
	void *const priv = g->gz_private;
	// A block without distance codes has a table whose every lookup is
	// invalid, so that a copy in it fails like any bad code.
	static const struct huft no_distances[1] = {{OP_INVALID, 0, {0}}};
	const struct huft *const dtab = td != nullptr ? td : no_distances;
	// The literal/length table is LBITS wide whatever its codes.
	constexpr unsigned ml = (1u << LBITS) - 1;
	const unsigned md = td != nullptr ? mask_bits[bd] : 0;
	// Another block follows a block that is not the last, and no block
	// is shorter than 10 bits (its header and a fixed end code).
	if (!cx->last)
		ahead += 10;
	if (ahead > UL_BITS - 8)  // room for a byte above the bits held
		ahead = UL_BITS - 8;
	// Fewer than ahead bits held: the marker is below bit ahead.
	const u_long below = (u_long)1 << (PAIRS ? lead : ahead);
#define SAVE()                                                                 \
	do {                                                                   \
		unsigned k_ = marker_of(b);                                    \
		g->gz_bb = b ^ (u_long)1 << k_;                                \
		g->gz_bk = k_;                                                 \
		g->gz_wp = (unsigned)(out - slide);                            \
	} while (0)
#define FAIL()                                                                 \
	do {                                                                   \
		SAVE();                                                        \
		return 1;                                                      \
	} while (0)
#define FLUSH_IF_FULL()                                                        \
	do {                                                                   \
		if (__builtin_expect(out == wend, 0)) {                        \
			int r_ = flush_window(cx, GZ_WSIZE);                   \
			out = slide;                                           \
			if (r_ != 0) {                                         \
				SAVE();                                        \
				return r_;                                     \
			}                                                      \
		}                                                              \
	} while (0)
// Tops the buffer up to ahead bits (the most the input may be asked for
// ahead), in a local of its own, so that the buffer stays in a register
// across the calls.
#define REFILL()                                                               \
	do {                                                                   \
		if (PAIRS && b < below) {                                      \
			int c0_ = in(priv);                                    \
			int c1_ = in(priv);                                    \
			if (__builtin_expect((unsigned)(c0_ | c1_) > 0xff, 0)) \
				FAIL();                                        \
			b += (u_long)((unsigned)(c0_ | c1_ << 8) + 0xffff)     \
			     << marker_of(b);                                  \
		} else if (!PAIRS && b < below) {                              \
			u_long v_ = b;                                         \
			do {                                                   \
				int c_ = in(priv);                             \
				if (__builtin_expect(c_ < 0, 0)) {             \
					b = v_;                                \
					FAIL();                                \
				}                                              \
				v_ += (u_long)((c_ & 0xff) + 0xff)             \
				      << marker_of(v_);                        \
			} while (v_ < below);                                  \
			b = v_;                                                \
		}                                                              \
	} while (0)
// A test of e after a branch on e compares anew: an emulator that
// translates code a branch at a time (QEMU) would otherwise rebuild the
// flags of the first comparison through a helper call at the second.
#define FRESH(e) __asm__("" : "+r"(e))
// t: the entry of tab for the bits held, read further until its code fits;
// nb: the buffer without the code.
// With pairs the code is surely held, and TAKE drops it once the entry
// has been looked at.
#define LOOKUP(tab, m)                                                         \
	do {                                                                   \
		for (;;) {                                                     \
			t = (tab) + (b & (m));                                 \
			if (PAIRS)                                             \
				break;                                         \
			nb = b >> t->b;                                        \
			if (__builtin_expect(nb != 0, 1))                      \
				break;                                         \
			PULL();                                                \
		}                                                              \
	} while (0)
#define TAKE() (b = PAIRS ? b >> t->b : nb)
// The e extra bits as a number.
#define EXTRA(e, v)                                                            \
	do {                                                                   \
		while (__builtin_expect((b >> (e)) == 0, 0))                   \
			PULL();                                                \
		v = (unsigned)(b & mask_bits[e]);                              \
		b >>= (e);                                                     \
	} while (0)

	if (tl == nullptr)  // a set without any code cannot even end
		FAIL();
	for (;;) {
		const struct huft *t;
		u_long nb = 0;
		REFILL();
		LOOKUP(tl, ml);
		unsigned e = t->e;
		if (e == OP_LIT) {
			TAKE();
			*out++ = (u_char)t->v.n;
			FLUSH_IF_FULL();
			continue;
		}
		FRESH(e);
		while (e > 16) {
			if (e == OP_INVALID)
				FAIL();
			TAKE();
			const struct huft *sub = t->v.t;
			const unsigned ms = mask_bits[e - 16];
			LOOKUP(sub, ms);
			e = t->e;
		}
		TAKE();
		FRESH(e);
		if (e == OP_LIT) {
			*out++ = (u_char)t->v.n;
			FLUSH_IF_FULL();
			continue;
		}
		if (e == OP_EOB)
			break;

		// A length, then its distance, each with its extra bits.
		unsigned n = t->v.n, dist;
		if (e != 0) {  // lengths up to 10 have none
			unsigned x;
			EXTRA(e, x);
			n += x;
		}
		REFILL();  // the end code is still to come
		LOOKUP(dtab, md);
		e = t->e;
		while (e > 16) {
			if (e == OP_INVALID)
				FAIL();
			TAKE();
			const struct huft *sub = t->v.t;
			const unsigned ms = mask_bits[e - 16];
			LOOKUP(sub, ms);
			e = t->e;
		}
		if (e >= OP_EOB)
			FAIL();
		TAKE();
		EXTRA(e, dist);
		dist += t->v.n;

		if (dist <= (unsigned)(out - slide) && n < (unsigned)(wend - out)) {
			// The common case: source and destination both inside
			// the window without wrapping.
			// Mostly a word at a time from a word or more behind,
			// the last word overlapping the one before it.
			const u_char *src = out - dist;
			if (__builtin_expect(dist >= 4 && n >= 4, 1)) {
				u_char *const last = out + n - 4;
				do {
					copy_word(out, src);
					out += 4;
					src += 4;
				} while (out < last);
				copy_word(last, last - dist);
				out = last + 4;
			} else {
				out = copy_run(out, src, n, true);
			}
			continue;
		}
		// Nothing precedes the first byte of output: a copy from
		// there would read a window never written.
		unsigned w = (unsigned)(out - slide);
		if (!cx->wrapped && dist > w)
			FAIL();
		unsigned src = (w - dist) & (GZ_WSIZE - 1);
		if (src > w && n <= GZ_WSIZE - src) {
			// The source lies wholly at the window's end, so the
			// destination, behind it, ends below the end too: one
			// forward copy, which reads every source byte before
			// anything overwrites it.
			out = copy_run(out, slide + src, n, true);
			continue;
		}
		while (n > 0) {
			// Up to whichever of source and destination reaches
			// the window's end first.
			unsigned chunk = GZ_WSIZE - (src > w ? src : w);
			if (chunk > n)
				chunk = n;
			n -= chunk;
			out = copy_run(slide + w, slide + src, chunk, false);
			src = (src + chunk) & (GZ_WSIZE - 1);
			FLUSH_IF_FULL();
			w = (unsigned)(out - slide);
		}
	}
	SAVE();
	return 0;
#undef EXTRA
#undef FRESH
#undef TAKE
#undef LOOKUP
#undef REFILL
#undef FLUSH_IF_FULL
#undef FAIL
#undef SAVE
}
} // extern "C++"

// lead: the longest code of the block's two sets.
static int inflate_codes(struct inflate_call *cx, struct huft *tl, struct huft *td, int bd,
			 unsigned ahead, unsigned lead)
{
	unsigned sure = cx->last ? ahead : ahead + 10;
	if (lead < LBITS)
		lead = LBITS;
	if (lead <= 16 && lead + 8 <= sure)
		return inflate_codes_run<true>(cx, tl, td, bd, ahead, lead);
	return inflate_codes_run<false>(cx, tl, td, bd, ahead, lead);
}

static int inflate_stored(struct inflate_call *cx)
{
	struct inflate *g = cx->g;
	u_long b = g->gz_bb;
	unsigned k = g->gz_bk;
	unsigned w = g->gz_wp;
	u_char *const slide = g->gz_slide;
	int (*const in)(void *) = g->gz_input;
	void *const priv = g->gz_private;
#define SAVE() (SAVEBITS(), g->gz_wp = w)

	unsigned n = k & 7;
	DUMPBITS(n);
	NEEDBITS(16);
	n = b & 0xffff;
	DUMPBITS(16);
	NEEDBITS(16);
	if (n != (~b & 0xffff)) {
		SAVE();
		return 1;
	}
	DUMPBITS(16);
	// Whole bytes still in the buffer (read ahead at the end of the block
	// before) come first; then the data goes from the input straight
	// into the window, a window's worth at a time.
	for (; n > 0 && k >= 8; n--) {
		slide[w++] = (u_char)b;
		DUMPBITS(8);
		if (w == GZ_WSIZE) {
			int r = flush_window(cx, w);
			w = 0;
			if (r != 0) {
				SAVE();
				return r;
			}
		}
	}
	while (n > 0) {
		unsigned run = GZ_WSIZE - w;
		if (run > n)
			run = n;
		n -= run;
		u_char *d = slide + w;
		u_char *const end = d + run;
		// Four calls, one test and one word store per round: the
		// calls are the cost, so nothing else is done per byte.
		while (end - d >= 4) {
			int c0 = in(priv);
			int c1 = in(priv);
			int c2 = in(priv);
			int c3 = in(priv);
			if (__builtin_expect((c0 | c1 | c2 | c3) < 0, 0)) {
				// Keep the bytes before the end of the input.
				const int c[4] = {c0, c1, c2, c3};
				for (int i = 0; i < 4 && c[i] >= 0; i++)
					*d++ = (u_char)c[i];
				w = (unsigned)(d - slide);
				SAVE();
				return 1;
			}
			uint32_t v = (uint32_t)(c0 & 0xff) | (uint32_t)(c1 & 0xff) << 8 |
				     (uint32_t)(c2 & 0xff) << 16 | (uint32_t)(c3 & 0xff) << 24;
			__builtin_memcpy(d, &v, 4);
			d += 4;
		}
		while (d < end) {
			int c = in(priv);
			if (c < 0) {
				w = (unsigned)(d - slide);
				SAVE();
				return 1;
			}
			*d++ = (u_char)c;
		}
		w += run;
		if (w == GZ_WSIZE) {
			int r = flush_window(cx, w);
			w = 0;
			if (r != 0) {
				SAVE();
				return r;
			}
		}
	}
	SAVE();
	return 0;
#undef SAVE
}

static int inflate_fixed(struct inflate_call *cx)
{
	struct inflate *g = cx->g;
	if (g->gz_fixed_tl == nullptr) {
		unsigned l[NMAX];
		int i;
		for (i = 0; i < 144; i++)
			l[i] = 8;
		for (; i < 256; i++)
			l[i] = 9;
		for (; i < 280; i++)
			l[i] = 7;
		for (; i < NMAX; i++)
			l[i] = 8;
		struct huft *tl, *td;
		int bl = LBITS, bd = FIXED_DBITS;
		int r = huft_build(cx, l, NMAX, 257, cplens, cplext, &tl, &bl, true, true);
		if (r != 0) {
			huft_free(tl);
			return r;
		}
		for (i = 0; i < 30; i++)
			l[i] = 5;
		r = huft_build(cx, l, 30, 0, cpdist, cpdext, &td, &bd);
		if (r > 1) {
			huft_free(tl);
			return r;
		}
		g->gz_fixed_tl = tl;
		g->gz_fixed_td = td;
		g->gz_fixed_bl = bl;
		g->gz_fixed_bd = bd;
	}
	return inflate_codes(cx, g->gz_fixed_tl, g->gz_fixed_td, g->gz_fixed_bd, 7, 9);
}

static int inflate_dynamic(struct inflate_call *cx)
{
	struct inflate *g = cx->g;
	u_long b = g->gz_bb;
	unsigned k = g->gz_bk;
	unsigned ll[NMAX + 32];
	struct huft *tl = nullptr, *td = nullptr;
	int bl, bd, r;
#define SAVE() (SAVEBITS(), huft_free(tl))

	NEEDBITS(5);
	unsigned nl = 257 + (b & 0x1f);
	DUMPBITS(5);
	NEEDBITS(5);
	unsigned nd = 1 + (b & 0x1f);
	DUMPBITS(5);
	NEEDBITS(4);
	unsigned nb = 4 + (b & 0xf);
	DUMPBITS(4);
	if (nl > NMAX || nd > 32) {
		SAVE();
		return 1;
	}

	unsigned j;
	for (j = 0; j < nb; j++) {
		NEEDBITS(3);
		ll[border[j]] = b & 7;
		DUMPBITS(3);
	}
	for (; j < 19; j++)
		ll[border[j]] = 0;
	bl = CLBITS;
	r = huft_build(cx, ll, 19, 19, nullptr, nullptr, &tl, &bl);
	if (r != 0) {
		if (r == 1)
			huft_free(tl);
		SAVEBITS();
		return r;
	}
	if (tl == nullptr) {  // no code-length code at all
		SAVEBITS();
		return 1;
	}

	// The literal/length and distance code lengths, one sequence.
	unsigned n = nl + nd, i = 0, l = 0;
	unsigned m = mask_bits[bl];
	while (i < n) {
		// A byte at a time until the code fits, as in inflate_codes.
		struct huft *t = tl + (b & m);
		while (t->b > k) {
			unsigned want = k + 8;
			NEEDBITS(want);
			t = tl + (b & m);
		}
		if (t->e == OP_INVALID) {
			SAVE();
			return 1;
		}
		DUMPBITS(t->b);
		j = t->v.n;
		if (j < 16) {
			ll[i++] = l = j;
			continue;
		}
		if (j == 16) {
			// Repeats the previous length: 0 before the first.
			NEEDBITS(2);
			j = 3 + (b & 3);
			DUMPBITS(2);
		} else if (j == 17) {
			NEEDBITS(3);
			j = 3 + (b & 7);
			DUMPBITS(3);
			l = 0;
		} else {
			NEEDBITS(7);
			j = 11 + (b & 0x7f);
			DUMPBITS(7);
			l = 0;
		}
		if (i + j > n) {
			SAVE();
			return 1;
		}
		while (j-- > 0)
			ll[i++] = l;
	}
	huft_free(tl);
	tl = nullptr;
	SAVEBITS();
#undef SAVE

	bl = LBITS;
	r = huft_build(cx, ll, nl, 257, cplens, cplext, &tl, &bl, true, true);
	if (r != 0) {
		if (r == 1) {
			printf("(incomplete l-tree)  ");
			huft_free(tl);
		}
		return r;
	}
	bd = DBITS;
	r = huft_build(cx, ll + nl, nd, 0, cpdist, cpdext, &td, &bd);
	if (r != 0) {
		if (r == 1) {
			printf("(incomplete d-tree)  ");
		} else {
			huft_free(tl);
			return r;
		}
	}
	// What is sure to follow any point of the block: its end code, and
	// at least the shortest code.
	unsigned ahead = ll[256];
	unsigned shortest = BMAX;
	for (i = 0; i < nl; i++)
		if (ll[i] != 0 && ll[i] < shortest)
			shortest = ll[i];
	if (shortest > ahead)
		ahead = shortest;
	unsigned lead = 0;
	for (i = 0; i < nl + nd; i++)
		if (ll[i] > lead)
			lead = ll[i];
	r = inflate_codes(cx, tl, td, bd, ahead, lead);
	huft_free(tl);
	huft_free(td);
	return r;
}

// One block: its header, then its data. *last is set from the final-block
// bit.
static int inflate_block(struct inflate_call *cx, int *last)
{
	struct inflate *g = cx->g;
	u_long b = g->gz_bb;
	unsigned k = g->gz_bk;
#define SAVE() SAVEBITS()
	NEEDBITS(1);
	*last = (int)(b & 1);
	cx->last = *last != 0;
	DUMPBITS(1);
	NEEDBITS(2);
	unsigned t = b & 3;
	DUMPBITS(2);
	SAVE();
#undef SAVE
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

static int xinflate(struct inflate_call *cx)
{
	struct inflate *g = cx->g;
	int last, r;

	g->gz_fixed_tl = nullptr;
	g->gz_fixed_td = nullptr;
	g->gz_wp = 0;
	g->gz_bk = 0;
	g->gz_bb = 0;
	do {
		g->gz_hufts = 0;
		r = inflate_block(cx, &last);
		if (r != 0)
			return r;
	} while (!last);
	return g->gz_output(g->gz_private, g->gz_slide, g->gz_wp);
}

int inflate(struct inflate *glbl)
{
	bool own = false;
	if (glbl->gz_slide == nullptr) {
		glbl->gz_slide = (u_char *)malloc(GZ_WSIZE, M_GZIP, M_WAITOK);
		if (glbl->gz_slide == nullptr)
			return ENOMEM;
		own = true;
	}
	struct inflate_call cx = {glbl, false, false};
	int r = xinflate(&cx);
	if (glbl->gz_fixed_tl != nullptr) {
		huft_free(glbl->gz_fixed_tl);
		huft_free(glbl->gz_fixed_td);
		glbl->gz_fixed_tl = nullptr;
		glbl->gz_fixed_td = nullptr;
	}
	if (own) {
		free(glbl->gz_slide, M_GZIP);
		glbl->gz_slide = nullptr;
	}
	return r;
}

} // extern "C"
