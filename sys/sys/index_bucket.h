#pragma once
// Index buckets: a compact allocator of indexes from one fixed range, with a
// tagged header that every operation checks.

#include "sys/types.h"
#include "sys/malloc.h"

#define INDEX_BUCKET_MAGIC 0x48934290

struct index_bucket {
	uint32_t magic;     // INDEX_BUCKET_MAGIC while valid
	uint32_t count;     // number of indexes
	uint32_t base;      // first index
	uint32_t bitmap[];  // ceil(count / 32) words, 1 = free, MSB first
};
static_assert(offsetof(struct index_bucket, count) == 4);
static_assert(offsetof(struct index_bucket, base) == 8);
static_assert(offsetof(struct index_bucket, bitmap) == 12);

MALLOC_DECLARE(M_INDEXBUCKET);

__BEGIN_DECLS
struct index_bucket *index_bucket_init(uint32_t base, uint32_t count);
uint32_t index_bucket_get(struct index_bucket *bucket);
int index_bucket_get_specific(struct index_bucket *bucket, uint32_t index);
int index_bucket_return(struct index_bucket *bucket, uint32_t index);
void index_bucket_destroy(struct index_bucket *bucket);
__END_DECLS
