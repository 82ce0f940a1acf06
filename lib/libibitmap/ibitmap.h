#pragma once
// Index bitmaps: small integer indexes handed out from a power-of-two range,
// with two summary levels so the lowest free index is found in three word
// scans. A map can also allocate an index free in two maps at once.

#include "sys/types.h"
#include "sys/malloc.h"

#define IBITMAP_MIN_SIZE 16384   // smallest map
#define IBITMAP_BITS 32          // indexes per leaf word
#define IBITMAP_MID_SPAN 1024    // indexes per middle word
#define IBITMAP_TOP_SPAN 32768   // indexes per top word

struct ibitmap {
	int size;          // number of indexes, a power of two
	int count;         // indexes taken through alloc, set and free
	uint32_t *leaf;    // size / 32 words; bit set = index in use
	uint32_t *middle;  // size / 1024 words; bit set = leaf word full
	uint32_t *top;     // max(size / 32768, 1) words; bit set = middle word full
};
static_assert(offsetof(struct ibitmap, size) == 0);
static_assert(offsetof(struct ibitmap, count) == 4);
static_assert(sizeof(void *) != 4 || offsetof(struct ibitmap, leaf) == 8);
static_assert(sizeof(void *) != 4 || offsetof(struct ibitmap, middle) == 12);
static_assert(sizeof(void *) != 4 || offsetof(struct ibitmap, top) == 16);

MALLOC_DECLARE(M_IBITMAP);

__BEGIN_DECLS
struct ibitmap *ibitmap_create(int size, int n);
void ibitmap_free(struct ibitmap *map);
int ibitmap_alloc_index(struct ibitmap *map);
int ibitmap_alloc_index_with_dep(struct ibitmap *map, struct ibitmap *dep);
int ibitmap_alloc_index_from_pool(struct ibitmap *map, struct ibitmap *global,
				  int pool, int *index);
int ibitmap_set(struct ibitmap *map, int index);
int ibitmap_free_index(struct ibitmap *map, int index);
int ibitmap_reserve(struct ibitmap *map, int first, int last);
int ibitmap_sync_maps(struct ibitmap *dst, struct ibitmap *src);
__END_DECLS
