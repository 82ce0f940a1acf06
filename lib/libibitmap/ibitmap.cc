// Index bitmaps. Leaf bit set = index in use; a middle bit is set exactly
// when its leaf word is all ones and a top bit exactly when its middle word
// is. Maps smaller than one top word keep the top bits of the missing middle
// words set for good, so searches never descend into them.

#include "libibitmap/ibitmap.h"
#include "sys/errno.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IBITMAP, "ibitmap", "index bitmaps");

#define IBITMAP_ASSERT(e)                                                      \
	do {                                                                   \
		if (__predict_false(!(e)))                                     \
			panic("Assertion %s (file %s, line %d) failed!", #e,   \
			      __FILE__, __LINE__);                             \
	} while (0)

namespace {

constexpr uint32_t FULL = 0xffffffffu;

struct lsb_table {
	signed char v[256];
	constexpr lsb_table() : v()
	{
		v[0] = -1;
		for (int i = 1; i < 256; i++) {
			int b = 0;
			while (((i >> b) & 1) == 0)
				b++;
			v[i] = (signed char)b;
		}
	}
};

// Lowest set bit of a byte, -1 for 0.
constexpr lsb_table lsb;
static_assert(lsb.v[0] == -1 && lsb.v[1] == 0 && lsb.v[0x80] == 7 &&
	      lsb.v[0x60] == 5);

int lowest_set(uint32_t w)
{
	for (int shift = 0; shift < 32; shift += 8) {
		int b = lsb.v[(w >> shift) & 0xff];
		if (b >= 0)
			return shift + b;
	}
	return -1;
}

int lowest_clear(uint32_t w) { return lowest_set(~w); }

int top_words(int size)
{
	int n = size / IBITMAP_TOP_SPAN;
	return n > 0 ? n : 1;
}

// Mark index i in use and carry fullness upward; the caller counts it.
void mark(struct ibitmap *map, int i)
{
	uint32_t *lw = &map->leaf[i / IBITMAP_BITS];
	*lw |= 1u << (i % IBITMAP_BITS);
	if (*lw != FULL)
		return;
	uint32_t *mw = &map->middle[i / IBITMAP_MID_SPAN];
	*mw |= 1u << ((i / IBITMAP_BITS) % 32);
	if (*mw != FULL)
		return;
	map->top[i / IBITMAP_TOP_SPAN] |= 1u << ((i / IBITMAP_MID_SPAN) % 32);
}

void unmark(struct ibitmap *map, int i)
{
	uint32_t *lw = &map->leaf[i / IBITMAP_BITS];
	if (*lw == FULL) {
		uint32_t *mw = &map->middle[i / IBITMAP_MID_SPAN];
		if (*mw == FULL)
			map->top[i / IBITMAP_TOP_SPAN] &=
			    ~(1u << ((i / IBITMAP_MID_SPAN) % 32));
		*mw &= ~(1u << ((i / IBITMAP_BITS) % 32));
	}
	*lw &= ~(1u << (i % IBITMAP_BITS));
}

bool in_use(const struct ibitmap *map, int i)
{
	return (map->leaf[i / IBITMAP_BITS] >> (i % IBITMAP_BITS)) & 1;
}

bool valid_index(const struct ibitmap *map, int i)
{
	return i >= 0 && i < map->size;
}

// Words 0..n/unit-1 all ones and the low (n/unit) mod 32 bits of the next,
// where each word covers 32 units of n.
void premark(uint32_t *words, int nbits)
{
	int full = nbits / 32;
	for (int w = 0; w < full; w++)
		words[w] = FULL;
	if (nbits % 32)
		words[full] |= (1u << (nbits % 32)) - 1;
}

// Top word i of map m seen from a global map whose middle words are offset
// by start / 1024: shifted so its bits line up, the bits below filled.
uint32_t aligned_top(const struct ibitmap *m, int i, int start)
{
	int s = (start / IBITMAP_MID_SPAN) % 32;
	uint32_t w = m->top[i];
	if (s == 0)
		return w;
	return (w << s) | ((1u << s) - 1);
}

// Lowest global index free both in the global map g (at start + its own
// index) and in m, marked and counted in both; -1 when there is none.
int alloc_common(struct ibitmap *m, struct ibitmap *g, int start)
{
	int mtop = top_words(m->size), gtop = top_words(g->size);
	int i = 0, j = start / IBITMAP_TOP_SPAN;
	uint32_t tried = 0;

	while (i < mtop && j < gtop) {
		uint32_t combined = aligned_top(m, i, start) | g->top[j] | tried;
		if (combined == FULL) {
			i++;
			j++;
			tried = 0;
			continue;
		}
		int f = lowest_clear(combined);
		int gm = 32 * j + f;
		int mm = gm - start / IBITMAP_MID_SPAN;
		uint32_t h = m->middle[mm] | g->middle[gm];
		while (h != FULL) {
			int b = lowest_clear(h);
			int o = 32 * gm + b;
			int mo = o - start / IBITMAP_BITS;
			uint32_t r = m->leaf[mo] | g->leaf[o];
			if (r != FULL) {
				int bit = lowest_clear(r);
				mark(m, 32 * mo + bit);
				mark(g, 32 * o + bit);
				m->count++;
				g->count++;
				return 32 * o + bit;
			}
			// Each map has room in this word, but not at one place.
			h |= 1u << b;
		}
		tried |= 1u << f;
	}
	return -1;
}

} // namespace

extern "C" struct ibitmap *ibitmap_create(int size, int n)
{
	if (size < IBITMAP_MIN_SIZE || (size & (size - 1)) != 0)
		return nullptr;
	// More pre-marked indexes than the map holds would write past it.
	if (n < 0 || n > size)
		return nullptr;

	int ntop = top_words(size);
	struct ibitmap *map = (struct ibitmap *)malloc(
	    sizeof(*map), M_IBITMAP, M_NOWAIT | M_ZERO);
	if (map == nullptr)
		return nullptr;
	map->leaf = (uint32_t *)malloc(size / IBITMAP_BITS * sizeof(uint32_t),
				       M_IBITMAP, M_NOWAIT | M_ZERO);
	map->middle = (uint32_t *)malloc(size / IBITMAP_MID_SPAN *
					 sizeof(uint32_t), M_IBITMAP,
					 M_NOWAIT | M_ZERO);
	map->top = (uint32_t *)malloc(ntop * sizeof(uint32_t), M_IBITMAP,
				      M_NOWAIT | M_ZERO);
	if (map->leaf == nullptr || map->middle == nullptr ||
	    map->top == nullptr) {
		ibitmap_free(map);
		return nullptr;
	}
	map->size = size;
	map->count = 0;

	int nmid = size / IBITMAP_MID_SPAN;
	if (nmid < 32)
		map->top[0] = ~((1u << nmid) - 1);

	premark(map->leaf, n);
	premark(map->middle, n / IBITMAP_BITS);
	premark(map->top, n / IBITMAP_MID_SPAN);
	return map;
}

extern "C" void ibitmap_free(struct ibitmap *map)
{
	if (map == nullptr)
		return;
	free(map->leaf, M_IBITMAP);
	free(map->middle, M_IBITMAP);
	free(map->top, M_IBITMAP);
	free(map, M_IBITMAP);
}

extern "C" int ibitmap_alloc_index(struct ibitmap *map)
{
	int ntop = top_words(map->size);
	int ti = 0;
	while (ti < ntop && map->top[ti] == FULL)
		ti++;
	if (ti == ntop)
		return -1;
	int m = 32 * ti + lowest_clear(map->top[ti]);
	int l1 = lowest_clear(map->middle[m]);
	IBITMAP_ASSERT(l1 != -1);
	int w = 32 * m + l1;
	int l0 = lowest_clear(map->leaf[w]);
	IBITMAP_ASSERT(l0 != -1);
	int index = 32 * w + l0;
	mark(map, index);
	map->count++;
	return index;
}

extern "C" int ibitmap_alloc_index_with_dep(struct ibitmap *map,
					    struct ibitmap *dep)
{
	return alloc_common(map, dep, 0);
}

extern "C" int ibitmap_alloc_index_from_pool(struct ibitmap *map,
					     struct ibitmap *global, int pool,
					     int *index)
{
	if (global->size < map->size || pool < 0)
		return EINVAL;
	int pools = global->size / map->size;
	pool %= pools;
	for (int tries = 0; tries < pools; tries++) {
		int r = alloc_common(map, global, map->size * pool);
		if (r >= 0) {
			*index = r;
			return 0;
		}
		pool = (pool + 1) % pools;
	}
	return ENOMEM;
}

extern "C" int ibitmap_set(struct ibitmap *map, int index)
{
	if (!valid_index(map, index) || in_use(map, index))
		return -1;
	mark(map, index);
	map->count++;
	return 0;
}

extern "C" int ibitmap_free_index(struct ibitmap *map, int index)
{
	if (!valid_index(map, index) || !in_use(map, index))
		return -1;
	unmark(map, index);
	map->count--;
	return 0;
}

extern "C" int ibitmap_reserve(struct ibitmap *map, int first, int last)
{
	if (last < first || last >= map->size || first < 0)
		return -1;
	int saved = map->count;
	if (first == last) {
		int r = ibitmap_set(map, first);
		map->count = saved;
		return r;
	}
	int i = first;
	if (i % IBITMAP_BITS) {
		for (; i % IBITMAP_BITS && i <= last; i++)
			ibitmap_set(map, i);
	}
	// Whole words in the middle of the range take one store each.
	int tail = last - last % IBITMAP_BITS;
	for (; i < tail; i += IBITMAP_BITS) {
		map->leaf[i / IBITMAP_BITS] = FULL;
		uint32_t *mw = &map->middle[i / IBITMAP_MID_SPAN];
		*mw |= 1u << ((i / IBITMAP_BITS) % 32);
		if (*mw == FULL)
			map->top[i / IBITMAP_TOP_SPAN] |=
			    1u << ((i / IBITMAP_MID_SPAN) % 32);
	}
	for (; i <= last; i++)
		ibitmap_set(map, i);
	map->count = saved;
	return 0;
}

extern "C" int ibitmap_sync_maps(struct ibitmap *dst, struct ibitmap *src)
{
	if (dst->count != 0 || dst->size < src->size)
		return -1;
	bcopy(src->leaf, dst->leaf, src->size / IBITMAP_BITS * sizeof(uint32_t));
	bcopy(src->middle, dst->middle,
	      src->size / IBITMAP_MID_SPAN * sizeof(uint32_t));
	int ntop = top_words(src->size);
	bcopy(src->top, dst->top, ntop * sizeof(uint32_t));
	int nmid = src->size / IBITMAP_MID_SPAN;
	if (nmid < 32 && dst->size > src->size) {
		// The source's always-set bits stand for middle words it lacks;
		// the larger destination has them, so its top bits must say
		// what they hold or those indexes could never be handed out.
		uint32_t t = dst->top[0] & ((1u << nmid) - 1);
		for (int m = nmid; m < 32; m++)
			if (dst->middle[m] == FULL)
				t |= 1u << m;
		dst->top[0] = t;
	}
	dst->count = src->count;
	return 0;
}
