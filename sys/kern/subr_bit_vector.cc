// Bit vectors. Storage grows a word at a time when a bit past it is set and
// shrinks only when everything is cleared at once.

#include "sys/bit_vector.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Keeps a bit set in one allocation, a header followed by length bytes that grow in whole 32-bit
// words. Bits beyond the stored bytes read as clear, so a new vector needs none and resetting such
// a bit allocates nothing. Setting a bit and clearing everything can replace the allocation, so
// those functions store the new address through the caller's pointer. A limit of 0 means
// unbounded.
static bool over_limit(const struct bit_vector *bv, u_int bit)
{
	return bv->limit != 0 && bit >= bv->limit;
}

extern "C" struct bit_vector *bit_vector_init(u_int limit)
{
	struct bit_vector *bv = (struct bit_vector *)malloc(
	    sizeof(*bv), M_TEMP, M_WAITOK | M_ZERO);
	bv->length = 0;
	bv->limit = limit;
	return bv;
}

extern "C" void bit_vector_free(struct bit_vector *bv)
{
	if (bv != nullptr)
		free(bv, M_TEMP);
}

extern "C" void bit_vector_copy(struct bit_vector **dstp,
				const struct bit_vector *src)
{
	size_t size = sizeof(*src) + src->length;
	struct bit_vector *bv =
	    (struct bit_vector *)malloc(size, M_TEMP, M_WAITOK);
	bcopy(src, bv, size);
	*dstp = bv;
}

extern "C" int bit_vector_set(struct bit_vector **bvp, u_int bit)
{
	struct bit_vector *bv = *bvp;
	if (over_limit(bv, bit))
		return 1;
	if (bit / 8 >= bv->length) {
		// Rounds up to whole words, which bit_vector_ffr relies on: bit 40 gives (1 + 1) * 4 = 8
		// bytes.
		uint32_t length = (bit / 32 + 1) * 4;
		bv = (struct bit_vector *)realloc(bv, sizeof(*bv) + length,
						  M_TEMP, M_WAITOK);
		// The bytes realloc adds have no defined content, and they must read as clear bits.
		bzero(bv->bits + bv->length, length - bv->length);
		bv->length = length;
		*bvp = bv;
	}
	bv->bits[bit / 8] |= (uint8_t)(1u << (bit % 8));
	return 0;
}

extern "C" int bit_vector_reset(struct bit_vector **bvp, u_int bit)
{
	struct bit_vector *bv = *bvp;
	if (over_limit(bv, bit))
		return 1;
	if (bit / 8 < bv->length)
		bv->bits[bit / 8] &= (uint8_t)~(1u << (bit % 8));
	return 0;
}

extern "C" int bit_vector_isset(const struct bit_vector *bv, u_int bit)
{
	return bit / 8 < bv->length && (bv->bits[bit / 8] >> (bit % 8)) & 1;
}

extern "C" int bit_vector_isclear(const struct bit_vector *bv)
{
	for (uint32_t i = 0; i < bv->length; i++)
		if (bv->bits[i] != 0)
			return 0;
	return 1;
}

// Finds the lowest clear bit; when every stored bit is set, that is the first one past the
// storage, 32 for a single full word.
extern "C" u_int bit_vector_ffr(const struct bit_vector *bv)
{
	for (uint32_t w = 0; w < bv->length / 4; w++) {
		uint32_t word;
		bcopy(bv->bits + 4 * w, &word, sizeof(word));
		if (word == 0xffffffffu)
			continue;
		u_int n = 0;
		while (word & 1) {
			word >>= 1;
			n++;
		}
		return 32 * w + n;
	}
	return 8 * bv->length;
}

extern "C" void bit_vector_reset_all(struct bit_vector **bvp)
{
	struct bit_vector *old = *bvp;
	struct bit_vector *bv = bit_vector_init(old->limit);
	free(old, M_TEMP);
	*bvp = bv;
}
