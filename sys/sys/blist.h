#pragma once
// Radix bitmap allocator for large block ranges (swap space): 32-bit leaf
// bitmaps under 16-way inner nodes that keep a free count and a hint of the
// largest run a subtree can still satisfy.

#include "sys/types.h"
#include "sys/malloc.h"

#define SWAPBLK_NONE ((daddr_t)0x80000000)  // no block: the allocation failed
#define BLIST_BMAP_RADIX 32                  // blocks per leaf
#define BLIST_META_RADIX 16                  // children per inner node
#define BLIST_MAX_ALLOC BLIST_BMAP_RADIX     // largest run a caller may ask for

typedef struct blmeta {
	union {
		daddr_t bmu_avail;     // inner node: free blocks below
		uint32_t bmu_bitmap;   // leaf: bit b = block start + b, 1 = free
	} u;
	daddr_t bm_bighint;            // larger requests cannot succeed; -1 ends
} blmeta_t;
static_assert(sizeof(blmeta_t) == 16);
static_assert(offsetof(blmeta_t, bm_bighint) == 8);

typedef struct blist {
	daddr_t bl_blocks;     // managed blocks
	daddr_t bl_radix;      // blocks covered by the root: 32 x 16^k
	daddr_t bl_skip;       // node-array span of the root's subtrees
	daddr_t bl_free;       // free blocks
	blmeta_t *bl_root;     // node array
	daddr_t bl_rootblks;   // nodes in the array
} *blist_t;
static_assert(offsetof(struct blist, bl_radix) == 8);
static_assert(offsetof(struct blist, bl_skip) == 16);
static_assert(offsetof(struct blist, bl_free) == 24);
static_assert(offsetof(struct blist, bl_root) == 32);
static_assert(sizeof(void *) != 4 || offsetof(struct blist, bl_rootblks) == 36);
static_assert(sizeof(void *) != 4 || sizeof(struct blist) == 44);

MALLOC_DECLARE(M_SWAP);

__BEGIN_DECLS
blist_t blist_create(daddr_t blocks);
void blist_destroy(blist_t bl);
daddr_t blist_alloc(blist_t bl, daddr_t count);
void blist_free(blist_t bl, daddr_t blkno, daddr_t count);
daddr_t blist_fill(blist_t bl, daddr_t blkno, daddr_t count);
void blist_resize(blist_t *pbl, daddr_t count, int freenew);
__END_DECLS
