// Index buckets. Index base + 32w + k is bit 0x80000000 >> k of word w, set
// while free; bits of the last word past the count stay clear so they are
// never handed out.

#include "sys/index_bucket.h"
#include "sys/errno.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_INDEXBUCKET, "idxbucket", "index buckets");

namespace {

struct highbit_table {
	uint8_t v[256];
	constexpr highbit_table() : v()
	{
		for (int i = 0; i < 256; i++) {
			int n = 0;
			while (n < 8 && ((i << n) & 0x80) == 0)
				n++;
			v[i] = (uint8_t)n;
		}
	}
};

} // namespace

// Leading zero bits of a byte, 8 for 0.
static constexpr highbit_table index_bucket_prf_highbit;
static_assert(index_bucket_prf_highbit.v[0] == 8 &&
	      index_bucket_prf_highbit.v[1] == 7 &&
	      index_bucket_prf_highbit.v[0x80] == 0 &&
	      index_bucket_prf_highbit.v[0x3f] == 2);

static uint32_t words_for(uint32_t count) { return count / 32 + (count % 32 != 0); }

static bool valid(const struct index_bucket *b)
{
	return b != nullptr && b->magic == INDEX_BUCKET_MAGIC;
}

static bool in_range(const struct index_bucket *b, uint32_t index)
{
	return index >= b->base && index - b->base < b->count;
}

static int leading_zeros(uint32_t w)
{
	for (int shift = 24, n = 0; shift >= 0; shift -= 8, n += 8) {
		int z = index_bucket_prf_highbit.v[(w >> shift) & 0xff];
		if (z < 8)
			return n + z;
	}
	return 32;
}

extern "C" struct index_bucket *index_bucket_init(uint32_t base, uint32_t count)
{
	if ((uint64_t)base + count > 0xffffffffull)
		return nullptr;
	uint32_t nwords = words_for(count);
	struct index_bucket *b = (struct index_bucket *)malloc(
	    sizeof(*b) + nwords * sizeof(uint32_t), M_INDEXBUCKET,
	    M_NOWAIT | M_ZERO);
	if (b == nullptr)
		return nullptr;
	b->magic = INDEX_BUCKET_MAGIC;
	b->count = count;
	b->base = base;
	for (uint32_t w = 0; w < nwords; w++)
		b->bitmap[w] = 0xffffffffu;
	if (count % 32)
		b->bitmap[nwords - 1] &= ~(0xffffffffu >> (count % 32));
	return b;
}

extern "C" uint32_t index_bucket_get(struct index_bucket *b)
{
	if (!valid(b))
		return 0;
	uint32_t nwords = words_for(b->count);
	for (uint32_t w = 0; w < nwords; w++) {
		if (b->bitmap[w] == 0)
			continue;
		int k = leading_zeros(b->bitmap[w]);
		b->bitmap[w] &= ~(0x80000000u >> k);
		return b->base + 32 * w + k;
	}
	return 0;
}

extern "C" int index_bucket_get_specific(struct index_bucket *b, uint32_t index)
{
	if (!valid(b) || !in_range(b, index))
		return EINVAL;
	uint32_t off = index - b->base;
	uint32_t bit = 0x80000000u >> (off % 32);
	if ((b->bitmap[off / 32] & bit) == 0)
		return EEXIST;
	b->bitmap[off / 32] &= ~bit;
	return 0;
}

extern "C" int index_bucket_return(struct index_bucket *b, uint32_t index)
{
	if (!valid(b) || !in_range(b, index))
		return EINVAL;
	uint32_t off = index - b->base;
	uint32_t bit = 0x80000000u >> (off % 32);
	if (b->bitmap[off / 32] & bit)
		return ENOENT;
	b->bitmap[off / 32] |= bit;
	return 0;
}

extern "C" void index_bucket_destroy(struct index_bucket *b)
{
	if (!valid(b))
		return;
	b->magic = 0;
	free(b, M_INDEXBUCKET);
}
