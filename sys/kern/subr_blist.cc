// Radix bitmap allocator. A node of radix r and skip s has 16 children of
// radix r / 16 at array offsets 1, 1 + s/16, 1 + 2s/16, ...; the first child
// wholly past the managed blocks is a terminator (hint -1). A wholly free or
// wholly allocated inner node is handled without looking at its children,
// whose contents are stale until an allocation or free splits the node.

#include "sys/blist.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_SWAP, "SWAP", "swap space bitmaps");

// C linkage throughout, internal to this file.
extern "C" {

constexpr uint32_t ALL = 0xffffffffu;

static bool is_terminator(const blmeta_t *m) { return m->bm_bighint == -1; }

// Leaves keep their bitmap in the low half of the 64-bit word.
static void set_bitmap(blmeta_t *m, uint32_t bits) { m->u.bmu_avail = bits; }

// count blocks from bit first of a leaf.
static uint32_t range_mask(daddr_t first, daddr_t count)
{
	uint32_t m = count >= 32 ? ALL : ((1u << count) - 1);
	return m << first;
}

static daddr_t min64(daddr_t a, daddr_t b) { return a < b ? a : b; }

static int popcount32(uint32_t v)
{
	int n = 0;
	for (; v != 0; v &= v - 1)
		n++;
	return n;
}

// Children of a node reset to "everything free", up to a terminator.
static void children_all_free(blmeta_t *scan, daddr_t radix, daddr_t skip)
{
	daddr_t child_radix = radix / BLIST_META_RADIX;
	daddr_t next_skip = skip / BLIST_META_RADIX;
	for (daddr_t i = 1; i <= skip; i += next_skip) {
		if (is_terminator(&scan[i]))
			break;
		if (next_skip == 1) {
			set_bitmap(&scan[i], ALL);
			scan[i].bm_bighint = BLIST_BMAP_RADIX;
		} else {
			scan[i].u.bmu_avail = child_radix;
			scan[i].bm_bighint = child_radix;
		}
	}
}

// Initialise (or, with no array, only measure) a subtree covering count
// blocks with everything allocated. Returns the highest array index used.
static daddr_t blst_radix_init(blmeta_t *scan, daddr_t radix, daddr_t skip,
			daddr_t count)
{
	if (scan != nullptr) {
		scan->u.bmu_avail = 0;
		scan->bm_bighint = 0;
	}
	if (radix == BLIST_BMAP_RADIX)
		return 0;

	daddr_t child_radix = radix / BLIST_META_RADIX;
	daddr_t next_skip = skip / BLIST_META_RADIX;
	daddr_t memindex = 0;
	for (daddr_t i = 1; i <= skip; i += next_skip) {
		blmeta_t *child = scan != nullptr ? &scan[i] : nullptr;
		if (count >= child_radix) {
			memindex = i + blst_radix_init(child, child_radix,
						       next_skip - 1, child_radix);
			count -= child_radix;
		} else if (count > 0) {
			memindex = i + blst_radix_init(child, child_radix,
						       next_skip - 1, count);
			count = 0;
		} else {
			if (child != nullptr) {
				child->u.bmu_avail = 0;
				child->bm_bighint = -1;
			}
			memindex = i;
			break;
		}
	}
	return memindex;
}

static daddr_t blst_leaf_alloc(blmeta_t *scan, daddr_t blk, daddr_t count)
{
	uint32_t orig = scan->u.bmu_bitmap;
	if (orig == 0) {
		scan->bm_bighint = 0;
		return SWAPBLK_NONE;
	}
	if (count == 1) {
		int r = 0;
		uint32_t w = orig;
		for (int n = 16; n > 0; n >>= 1) {
			if ((w & ((1u << n) - 1)) == 0) {
				w >>= n;
				r += n;
			}
		}
		set_bitmap(scan, orig & ~(1u << r));
		return blk + r;
	}
	if (count <= BLIST_BMAP_RADIX) {
		for (daddr_t j = 0; j <= BLIST_BMAP_RADIX - count; j++) {
			uint32_t mask = range_mask(j, count);
			if ((orig & mask) == mask) {
				set_bitmap(scan, orig & ~mask);
				return blk + j;
			}
		}
	}
	scan->bm_bighint = count - 1;
	return SWAPBLK_NONE;
}

static daddr_t blst_meta_alloc(blmeta_t *scan, daddr_t blk, daddr_t count,
			daddr_t radix, daddr_t skip)
{
	if (scan->u.bmu_avail == 0) {
		scan->bm_bighint = count;
		return SWAPBLK_NONE;
	}
	if (scan->u.bmu_avail == radix)
		children_all_free(scan, radix, skip);

	daddr_t child_radix = radix / BLIST_META_RADIX;
	daddr_t next_skip = skip / BLIST_META_RADIX;
	for (daddr_t i = 1; i <= skip; i += next_skip, blk += child_radix) {
		if (is_terminator(&scan[i]))
			break;
		if (count <= scan[i].bm_bighint) {
			daddr_t r = next_skip == 1
			    ? blst_leaf_alloc(&scan[i], blk, count)
			    : blst_meta_alloc(&scan[i], blk, count, child_radix,
					      next_skip - 1);
			if (r != SWAPBLK_NONE) {
				scan->u.bmu_avail -= count;
				if (scan->bm_bighint > scan->u.bmu_avail)
					scan->bm_bighint = scan->u.bmu_avail;
				return r;
			}
		} else if (count > child_radix) {
			panic("blist_meta_alloc: allocation too large");
		}
	}
	if (scan->bm_bighint >= count)
		scan->bm_bighint = count - 1;
	return SWAPBLK_NONE;
}

static void blst_radix_free(blmeta_t *scan, daddr_t blk, daddr_t count)
{
	uint32_t mask = range_mask(blk & (BLIST_BMAP_RADIX - 1), count);
	if (scan->u.bmu_bitmap & mask)
		panic("blst_radix_free: freeing free block");
	set_bitmap(scan, scan->u.bmu_bitmap | mask);
	scan->bm_bighint = BLIST_BMAP_RADIX;
}

static void blst_meta_free(blmeta_t *scan, daddr_t freeblk, daddr_t count,
		    daddr_t radix, daddr_t skip, daddr_t blk)
{
	daddr_t child_radix = radix / BLIST_META_RADIX;
	daddr_t next_skip = skip / BLIST_META_RADIX;

	bool was_full = scan->u.bmu_avail == 0;
	if (was_full) {
		// Its children may be stale: make them say "all allocated".
		scan->u.bmu_avail = count;
		scan->bm_bighint = count;
		if (count != radix) {
			for (daddr_t i = 1; i <= skip; i += next_skip) {
				if (is_terminator(&scan[i]))
					break;
				scan[i].u.bmu_avail = 0;
				scan[i].bm_bighint = 0;
			}
		}
	} else {
		scan->u.bmu_avail += count;
	}
	// Freeing all of a node that had nothing free needs no look below.
	// A node that already had free blocks is always split, even when it
	// becomes wholly free: only the leaves can tell a double free whose
	// count happens to fill the node up from a proper one.
	if (was_full && scan->u.bmu_avail == radix)
		return;
	if (scan->u.bmu_avail > radix)
		panic("blst_meta_free: freeing already free blocks (%lld) %lld/%lld",
		      (long long)count, (long long)scan->u.bmu_avail,
		      (long long)radix);

	daddr_t i = (freeblk - blk) / child_radix;
	blk += i * child_radix;
	i = i * next_skip + 1;
	while (count > 0) {
		if (i > skip || is_terminator(&scan[i]))
			panic("blst_meta_free: freeing unexpected range");
		daddr_t v = min64(blk + child_radix, freeblk + count) - freeblk;
		if (next_skip == 1)
			blst_radix_free(&scan[i], freeblk, v);
		else
			blst_meta_free(&scan[i], freeblk, v, child_radix,
				       next_skip - 1, blk);
		if (scan->bm_bighint < scan[i].bm_bighint)
			scan->bm_bighint = scan[i].bm_bighint;
		count -= v;
		freeblk += v;
		blk += child_radix;
		i += next_skip;
	}
}

static daddr_t blst_leaf_fill(blmeta_t *scan, daddr_t blk, daddr_t count)
{
	uint32_t mask = range_mask(blk & (BLIST_BMAP_RADIX - 1), count);
	int n = popcount32(scan->u.bmu_bitmap & mask);
	set_bitmap(scan, scan->u.bmu_bitmap & ~mask);
	return n;
}

static daddr_t blst_meta_fill(blmeta_t *scan, daddr_t allocblk, daddr_t count,
		       daddr_t radix, daddr_t skip, daddr_t blk)
{
	if (count > radix)
		panic("blist_meta_fill: allocation too large");
	if (count == radix || scan->u.bmu_avail == 0) {
		daddr_t n = scan->u.bmu_avail;
		scan->u.bmu_avail = 0;
		scan->bm_bighint = count;
		return n;
	}
	if (scan->u.bmu_avail == radix)
		children_all_free(scan, radix, skip);

	daddr_t child_radix = radix / BLIST_META_RADIX;
	daddr_t next_skip = skip / BLIST_META_RADIX;
	daddr_t i = (allocblk - blk) / child_radix;
	blk += i * child_radix;
	i = i * next_skip + 1;
	daddr_t filled = 0;
	while (count > 0) {
		if (i > skip || is_terminator(&scan[i]))
			panic("blst_meta_fill: filling unexpected range");
		daddr_t v = min64(blk + child_radix, allocblk + count) - allocblk;
		filled += next_skip == 1
		    ? blst_leaf_fill(&scan[i], allocblk, v)
		    : blst_meta_fill(&scan[i], allocblk, v, child_radix,
				     next_skip - 1, blk);
		count -= v;
		allocblk += v;
		blk += child_radix;
		i += next_skip;
	}
	scan->u.bmu_avail -= filled;
	return filled;
}

// Free in dest whatever is free among the first count blocks of the subtree.
static void blst_copy(const blmeta_t *scan, daddr_t blk, daddr_t radix,
	       daddr_t skip, blist_t dest, daddr_t count)
{
	if (radix == BLIST_BMAP_RADIX) {
		uint32_t v = scan->u.bmu_bitmap;
		if (v == ALL) {
			blist_free(dest, blk, count);
		} else if (v != 0) {
			for (daddr_t i = 0; i < BLIST_BMAP_RADIX && i < count; i++)
				if (v & (1u << i))
					blist_free(dest, blk + i, 1);
		}
		return;
	}
	if (scan->u.bmu_avail == 0)
		return;
	if (scan->u.bmu_avail == radix) {
		blist_free(dest, blk, count);
		return;
	}
	daddr_t child_radix = radix / BLIST_META_RADIX;
	daddr_t next_skip = skip / BLIST_META_RADIX;
	for (daddr_t i = 1; count > 0 && i <= skip; i += next_skip) {
		if (is_terminator(&scan[i]))
			break;
		daddr_t n = min64(count, child_radix);
		blst_copy(&scan[i], blk, child_radix, next_skip - 1, dest, n);
		count -= n;
		blk += child_radix;
	}
}

// The range must lie within the managed blocks: past them the tree has
// either no nodes or bits that stand for blocks that do not exist.
static bool range_ok(blist_t bl, daddr_t blkno, daddr_t count)
{
	return blkno >= 0 && count >= 0 && blkno <= bl->bl_blocks &&
	    count <= bl->bl_blocks - blkno;
}

} // extern "C"

extern "C" blist_t blist_create(daddr_t blocks)
{
	// Block numbers must stay below SWAPBLK_NONE, and the node array must
	// fit in the address space.
	if (blocks <= 0 || blocks > SWAPBLK_NONE)
		return nullptr;
	daddr_t radix = BLIST_BMAP_RADIX, skip = 0;
	while (radix < blocks) {
		radix *= BLIST_META_RADIX;
		skip = (skip + 1) * BLIST_META_RADIX;
	}
	daddr_t nodes = blst_radix_init(nullptr, radix, skip, blocks) + 1;
	if ((uint64_t)nodes * sizeof(blmeta_t) > (u_long)-1)
		return nullptr;

	blist_t bl = (blist_t)malloc(sizeof(*bl), M_SWAP, M_WAITOK | M_ZERO);
	bl->bl_blocks = blocks;
	bl->bl_radix = radix;
	bl->bl_skip = skip;
	bl->bl_rootblks = nodes;
	bl->bl_root = (blmeta_t *)malloc((u_long)nodes * sizeof(blmeta_t),
					 M_SWAP, M_WAITOK);
	blst_radix_init(bl->bl_root, radix, skip, blocks);
	return bl;
}

extern "C" void blist_destroy(blist_t bl)
{
	if (bl == nullptr)
		return;
	free(bl->bl_root, M_SWAP);
	free(bl, M_SWAP);
}

extern "C" daddr_t blist_alloc(blist_t bl, daddr_t count)
{
	if (bl == nullptr || count <= 0)
		return SWAPBLK_NONE;
	daddr_t blk = bl->bl_radix == BLIST_BMAP_RADIX
	    ? blst_leaf_alloc(bl->bl_root, 0, count)
	    : blst_meta_alloc(bl->bl_root, 0, count, bl->bl_radix, bl->bl_skip);
	if (blk != SWAPBLK_NONE)
		bl->bl_free -= count;
	return blk;
}

extern "C" void blist_free(blist_t bl, daddr_t blkno, daddr_t count)
{
	if (bl == nullptr)
		return;
	if (!range_ok(bl, blkno, count))
		panic("blst_meta_free: freeing unexpected range");
	if (count == 0)
		return;
	if (bl->bl_radix == BLIST_BMAP_RADIX)
		blst_radix_free(bl->bl_root, blkno, count);
	else
		blst_meta_free(bl->bl_root, blkno, count, bl->bl_radix,
			       bl->bl_skip, 0);
	bl->bl_free += count;
}

extern "C" daddr_t blist_fill(blist_t bl, daddr_t blkno, daddr_t count)
{
	if (bl == nullptr)
		return 0;
	if (!range_ok(bl, blkno, count))
		panic("blst_meta_fill: filling unexpected range");
	if (count == 0)
		return 0;
	daddr_t filled = bl->bl_radix == BLIST_BMAP_RADIX
	    ? blst_leaf_fill(bl->bl_root, blkno, count)
	    : blst_meta_fill(bl->bl_root, blkno, count, bl->bl_radix,
			     bl->bl_skip, 0);
	bl->bl_free -= filled;
	return filled;
}

extern "C" void blist_resize(blist_t *pbl, daddr_t count, int freenew)
{
	blist_t save = *pbl;
	blist_t newbl = blist_create(count);
	if (newbl == nullptr)
		return;  // impossible size: keep the old map
	daddr_t old = save != nullptr ? save->bl_blocks : 0;
	if (save != nullptr)
		blst_copy(save->bl_root, 0, save->bl_radix, save->bl_skip,
			  newbl, min64(count, old));
	if (freenew && count > old)
		blist_free(newbl, old, count - old);
	*pbl = newbl;
	blist_destroy(save);
}
