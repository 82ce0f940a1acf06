#pragma once
// Bit vectors: a small growable set of non-negative integers, one
// allocation holding the header and the bits. Operations may sleep.

#include "sys/types.h"

struct bit_vector {
	uint32_t length;  // bytes of bits that follow, a multiple of 4
	uint32_t limit;   // bits at or above this cannot change; 0: no limit
	uint8_t bits[];   // bit i is bits[i / 8] & (1 << (i % 8))
};
static_assert(offsetof(struct bit_vector, limit) == 4);
static_assert(offsetof(struct bit_vector, bits) == 8);
static_assert(sizeof(struct bit_vector) == 8);

__BEGIN_DECLS
struct bit_vector *bit_vector_init(u_int limit);
void bit_vector_free(struct bit_vector *bv);
void bit_vector_copy(struct bit_vector **dstp, const struct bit_vector *src);
int bit_vector_set(struct bit_vector **bvp, u_int bit);
int bit_vector_reset(struct bit_vector **bvp, u_int bit);
int bit_vector_isset(const struct bit_vector *bv, u_int bit);
int bit_vector_isclear(const struct bit_vector *bv);
u_int bit_vector_ffr(const struct bit_vector *bv);
void bit_vector_reset_all(struct bit_vector **bvp);
__END_DECLS
