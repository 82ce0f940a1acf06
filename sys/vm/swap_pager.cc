// The swap pager: anonymous memory backed by page-sized blocks on the swap
// devices. Which block holds which page lives in 32-page records hashed by
// object and base page; the devices' radix allocators hand blocks out in
// turn; reads cluster the pages around a faulting one whose blocks are
// contiguous, writes allocate runs and start one transfer per run.

#include "vm/swap_pager.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

// Moves anonymous pages to and from swap and keeps track of where each one lies. A write gets a
// run of blocks from swp_pager_getswapspace, records them through swp_pager_meta_build and hands
// one buffer to the device's strategy routine; a read looks the blocks up with swp_pager_meta_ctl
// and takes neighbours along. Both finish in swp_pager_async_iodone, which settles the pages and
// releases the buffer. Locks are taken in the order object, swhash_mtx, sw_dev_mtx, and the code
// that meets them the other way round only tries the object lock. Devices join through
// swaponsomething and leave through swap_pager_swapoff and swp_pager_remove.
MALLOC_DEFINE(M_VMPGDATA, "VM pgdata", "XXX: VM pager private data");

extern "C" struct ucred *crhold(struct ucred *cr);

namespace {
constexpr int NOBJLISTS = 8;
// The gap between the two marks stops the almost-full state from flipping back and forth: at 300
// free blocks it stays whatever it was.
constexpr int nswap_lowat = 128;   // below: almost full
constexpr int nswap_hiwat = 512;   // above: no longer almost full
struct object_q swap_pager_object_list[NOBJLISTS];
struct mtx sw_alloc_mtx;
struct sx sw_alloc_sx;
struct vm_object swap_zone_obj;
// Stands in for a chain head until the hash exists; nothing is ever
// inserted there, since no block can be handed out before then.
struct swblock *swhash_none;

inline struct object_q *named_list(void *handle)
{
	// Drops the low four bits, which tend to be alike in aligned pointers, and uses the next
	// three. Handle 0x1230 gives 0x123 & 7 = list 3.
	return &swap_pager_object_list[((uintptr_t)handle >> 4) & (NOBJLISTS - 1)];
}

// Expects the object locked and its handle already set, since the handle decides whether and on
// which list it is entered. An object that is already a swap object is left untouched, so it can't
// be listed twice.
inline void object_to_swap(vm_object_t object)
{
	if (object->type == OBJTYPE_SWAP)
		return;
	object->type = OBJTYPE_SWAP;
	object->un_pager.swp.swp_bcount = 0;
	if (object->handle != nullptr) {
		mtx_lock(&sw_alloc_mtx);
		TAILQ_INSERT_TAIL(named_list(object->handle), object,
		    pager_object_list);
		mtx_unlock(&sw_alloc_mtx);
	}
}

inline void unlink_named(vm_object_t object)
{
	if (object->handle == nullptr)
		return;
	mtx_lock(&sw_alloc_mtx);
	TAILQ_REMOVE(named_list(object->handle), object, pager_object_list);
	mtx_unlock(&sw_alloc_mtx);
}

// The pbuf's lock goes to the kernel: the completion, in whatever thread
// it runs, releases it.
inline void pbuf_kernproc(struct buf *bp)
{
	struct lock *lk = &bp->b_lock;
	mtx_lock(lk->lk_interlock);
	if (lk->lk_lockholder != LK_NOPROC)
		lk->lk_lockholder = LK_KERNPROC;
	mtx_unlock(lk->lk_interlock);
}

// Swap transfers carry process 0's credential, never the caller's.
inline void swap_creds(struct buf *bp)
{
	struct ucred *cr = thread0.td_ucred;
	if (cr != nullptr) {
		// Two references, one for each field.
		bp->b_rcred = crhold(cr);
		bp->b_wcred = crhold(cr);
	}
}
} // namespace

extern "C" {
int dmmax;
int nsw_rcount;
int nsw_wcount_sync;
int nsw_wcount_async;
int nsw_wcount_async_max;
int nsw_cluster_max;
int swap_async_max = 4;
int swap_pager_avail;
// Starts at 2, the same value a failed allocation sets, because there is no space until a device
// is added. swp_sizecheck brings it back to 0.
int swap_pager_full = 2;
int swap_pager_almost_full = 1;
int cur_swap_used;
int peak_swap_used;
int nswapdev;
struct swdevhead swtailq = TAILQ_HEAD_INITIALIZER(swtailq);
// The device the next allocation tries first; null means the head of the list.
struct swdevt *swdevhd;
struct mtx sw_dev_mtx;
struct mtx swhash_mtx;
struct swblock **swhash;
int swhash_mask;
struct uma_zone *swap_zone;

void swap_pager_init(void)
{
	for (auto &list : swap_pager_object_list)
		TAILQ_INIT(&list);
	mtx_init(&sw_alloc_mtx, "swap_pager list", nullptr, MTX_DEF);
	mtx_init(&sw_dev_mtx, "swapdev", nullptr, MTX_DEF);
	// Early, so that swap objects made before the sizing can be looked up.
	mtx_init(&swhash_mtx, "swap_pager swhash", nullptr, MTX_DEF);
	sx_init(&sw_alloc_sx, "swspsx");
	dmmax = 32;
}

// Sizing, once the page daemon starts: the pbuf classes, the metadata
// zone with its items reserved up front, and the hash.
void swap_pager_swap_init(void)
{
	nsw_cluster_max = 16;
	mtx_lock(&pbuf_mtx);
	// Splits the swap buffers into classes so that one kind of transfer can't use them all up.
	// With nswbuf at 256, reads get 128, synchronous writes 64 and asynchronous writes 4.
	nsw_rcount = (nswbuf + 1) / 2;
	nsw_wcount_sync = (nswbuf + 3) / 4;
	nsw_wcount_async = 4;
	nsw_wcount_async_max = 4;
	mtx_unlock(&pbuf_mtx);

	// One record for every two pages of memory, unless maxswzone caps the zone lower.
	int n = (int)(cnt.v_page_count / 2);
	if (maxswzone != 0 && n > maxswzone / (int)sizeof(struct swblock))
		n = maxswzone / (int)sizeof(struct swblock);
	int wanted = n;
	swap_zone = uma_zcreate("SWAPMETA", sizeof(struct swblock), nullptr,
	    nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
	    UMA_ZONE_NOFREE | UMA_ZONE_VM);
	if (swap_zone == nullptr)
		panic("failed to create swap_zone.");
	do {
		if (uma_zone_set_obj(swap_zone, &swap_zone_obj, n))
			break;
		// Gives up about a third after each refusal: 100, 66, 44 and so on. From 1 the step leads
		// to 0, which ends the loop.
		n -= (n + 2) / 3;
	} while (n > 0);
	if (n != wanted)
		printf("Swap zone entries reduced from %d to %d.\n", wanted, n);
	int size = 1;
	// The smallest power of two that is at least n / 8, so that a mask can pick the chain. For
	// 50000 records, n / 8 is 6250 and the table gets 8192 chains.
	while (size < n / 8)
		size *= 2;
	swhash = (struct swblock **)malloc(sizeof(struct swblock *) * size,
	    M_VMPGDATA, M_WAITOK | M_ZERO);
	swhash_mask = size - 1;
}

// ---------------------------------------------------------------------
// Swap space.

void swp_sizecheck(void)
{
	if (swap_pager_avail < nswap_lowat) {
		if (swap_pager_almost_full == 0) {
			printf("swap_pager: out of swap space\n");
			swap_pager_almost_full = 1;
		}
	} else {
		swap_pager_full = 0;
		if (swap_pager_avail > nswap_hiwat)
			swap_pager_almost_full = 0;
	}
}

daddr_t swp_pager_getswapspace(int npages)
{
	daddr_t blk = SWAP_NOBLOCK;
	mtx_lock(&sw_dev_mtx);
	struct swdevt *sp = swdevhd;
	// Tries each device at most once, starting at swdevhd. After a success the following device is
	// next in line, so allocations are spread over all of them.
	for (int i = 0; i < nswapdev; i++) {
		if (sp == nullptr)
			sp = TAILQ_FIRST(&swtailq);
		if (!(sp->sw_flags & SW_CLOSING)) {
			blk = blist_alloc(sp->sw_blist, npages);
			if (blk != SWAPBLK_NONE) {
				// The allocator counts from 0 within its device; adding sw_first makes the number
				// global.
				blk += sp->sw_first;
				sp->sw_used += npages;
				cur_swap_used += npages;
				if (cur_swap_used > peak_swap_used)
					peak_swap_used = cur_swap_used;
				swap_pager_avail -= npages;
				swp_sizecheck();
				swdevhd = TAILQ_NEXT(sp, sw_list);
				mtx_unlock(&sw_dev_mtx);
				return blk;
			}
			blk = SWAP_NOBLOCK;
		}
		sp = TAILQ_NEXT(sp, sw_list);
	}
	// The state is left at 2 after the first failure, so the message isn't repeated until some
	// space has been freed.
	if (swap_pager_full != 2) {
		if (nswapdev > 0)
			printf("swap_pager_getswapspace(%d): failed\n", npages);
		swap_pager_full = 2;
		swap_pager_almost_full = 1;
	}
	swdevhd = nullptr;
	mtx_unlock(&sw_dev_mtx);
	return SWAP_NOBLOCK;
}

int swp_pager_isondev(daddr_t blk, struct swdevt *sp)
{
	// The end is exclusive. Scans of the metadata pass slots in unchecked, so SWAP_NOBLOCK has to
	// lie outside every device's range.
	return blk >= sp->sw_first && blk < sp->sw_end;
}

// The whole run must lie on one device, as the first block alone selects it. May be called with
// swhash_mtx held.
void swp_pager_freeswapspace(daddr_t blk, int npages)
{
	struct swdevt *sp;
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list) {
		if (!swp_pager_isondev(blk, sp))
			continue;
		// Falls for a closing device too: swap_pager_swapoff waits for this count to reach zero.
		sp->sw_used -= npages;
		cur_swap_used -= npages;
		// A closing device's allocator is already full.
		if (!(sp->sw_flags & SW_CLOSING)) {
			blist_free(sp->sw_blist, blk - sp->sw_first, npages);
			swap_pager_avail += npages;
			swp_sizecheck();
		}
		mtx_unlock(&sw_dev_mtx);
		return;
	}
	panic("Swapdev not found");
}

void swap_pager_status(int *total, int *used)
{
	struct swdevt *sp;
	*total = *used = 0;
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list) {
		*total += sp->sw_nblks;
		*used += sp->sw_used;
	}
	mtx_unlock(&sw_dev_mtx);
}

// ---------------------------------------------------------------------
// Metadata.

struct swblock **swp_pager_hash(vm_object_t object, vm_pindex_t pindex)
{
	if (swhash == nullptr) {
		swhash_none = nullptr;
		return &swhash_none;
	}
	// With 32 pages to a record, page 70 belongs to the record with base 64, in slot 6.
	uint64_t base = pindex & ~(uint64_t)SWAP_META_MASK;
	struct swblock **pswap =
	    &swhash[((uintptr_t)object ^ (uintptr_t)base) & swhash_mask];
	struct swblock *swap;
	while ((swap = *pswap) != nullptr) {
		if (swap->swb_obj == object && swap->swb_base == base)
			break;
		pswap = &swap->swb_next;
	}
	return pswap;
}

// Records swapblk for a page and takes over the block. With SWAP_NOBLOCK on an object that has no
// record there, the sole effect is turning it into a swap object, which is how several callers use
// it. The object lock may be dropped and retaken inside.
void swp_pager_meta_build(vm_object_t object, vm_pindex_t pindex, daddr_t swapblk)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	object_to_swap(object);
retry:
	mtx_lock(&swhash_mtx);
	struct swblock **pswap = swp_pager_hash(object, pindex);
	struct swblock *swap = *pswap;
	if (swap == nullptr) {
		if (swapblk == SWAP_NOBLOCK) {
			mtx_unlock(&swhash_mtx);
			return;
		}
		swap = (struct swblock *)uma_zalloc(swap_zone, M_NOWAIT);
		if (swap == nullptr) {
			mtx_unlock(&swhash_mtx);
			// Both locks are released before sleeping for memory. The chain may have changed by
			// then, so the search starts afresh.
			VM_OBJECT_UNLOCK(object);
			vm_wait();
			VM_OBJECT_LOCK(object);
			goto retry;
		}
		swap->swb_next = nullptr;
		swap->swb_obj = object;
		swap->swb_base = pindex & ~(uint64_t)SWAP_META_MASK;
		swap->swb_count = 0;
		for (daddr_t &b : swap->swb_blocks)
			b = SWAP_NOBLOCK;
		*pswap = swap;
		object->un_pager.swp.swp_bcount++;
	}
	int idx = (int)(pindex & SWAP_META_MASK);
	// A page rewritten to a new place gives its old block back here, so a page never holds two.
	if (swap->swb_blocks[idx] != SWAP_NOBLOCK) {
		swp_pager_freeswapspace(swap->swb_blocks[idx], 1);
		swap->swb_count--;
	}
	swap->swb_blocks[idx] = swapblk;
	if (swapblk != SWAP_NOBLOCK)
		swap->swb_count++;
	mtx_unlock(&swhash_mtx);
}

// With no flags it just looks up the block. SWAP_META_FREE also frees it and answers SWAP_NOBLOCK;
// SWAP_META_POP makes the record forget it without freeing, so the caller owns the block from then
// on.
daddr_t swp_pager_meta_ctl(vm_object_t object, vm_pindex_t pindex, int flags)
{
	if (object->type != OBJTYPE_SWAP)
		return SWAP_NOBLOCK;
	daddr_t r = SWAP_NOBLOCK;
	mtx_lock(&swhash_mtx);
	struct swblock **pswap = swp_pager_hash(object, pindex);
	struct swblock *swap = *pswap;
	if (swap != nullptr) {
		int idx = (int)(pindex & SWAP_META_MASK);
		r = swap->swb_blocks[idx];
		if (r != SWAP_NOBLOCK) {
			if (flags & SWAP_META_FREE) {
				swp_pager_freeswapspace(r, 1);
				r = SWAP_NOBLOCK;
			}
			if (flags & (SWAP_META_FREE | SWAP_META_POP)) {
				swap->swb_blocks[idx] = SWAP_NOBLOCK;
				// A record goes back to the zone with its last block. swp_bcount counts records,
				// not blocks, and must follow, since the full scans use it to know when to stop.
				if (--swap->swb_count == 0) {
					*pswap = swap->swb_next;
					uma_zfree(swap_zone, swap);
					object->un_pager.swp.swp_bcount--;
				}
			}
		}
	}
	mtx_unlock(&swhash_mtx);
	return r;
}

void swp_pager_meta_free(vm_object_t object, vm_pindex_t index, int64_t count)
{
	if (object->type != OBJTYPE_SWAP)
		return;
	while (count > 0) {
		mtx_lock(&swhash_mtx);
		struct swblock **pswap = swp_pager_hash(object, index);
		struct swblock *swap = *pswap;
		if (swap == nullptr) {
			// No record means no blocks, so the rest of its range is skipped: from page 70 that is
			// 32 - 6 = 26 pages, on to 96. The count is signed because this may take it below
			// zero.
			int64_t n = SWAP_META_PAGES - (int64_t)(index & SWAP_META_MASK);
			count -= n;
			index += n;
			mtx_unlock(&swhash_mtx);
			continue;
		}
		int idx = (int)(index & SWAP_META_MASK);
		daddr_t v = swap->swb_blocks[idx];
		if (v != SWAP_NOBLOCK) {
			swp_pager_freeswapspace(v, 1);
			swap->swb_blocks[idx] = SWAP_NOBLOCK;
			if (--swap->swb_count == 0) {
				*pswap = swap->swb_next;
				uma_zfree(swap_zone, swap);
				object->un_pager.swp.swp_bcount--;
			}
		}
		count--;
		index++;
		mtx_unlock(&swhash_mtx);
	}
}

void swp_pager_meta_free_all(vm_object_t object)
{
	if (object->type != OBJTYPE_SWAP)
		return;
	vm_pindex_t index = 0;
	// The object keeps no list of its records, so they are found by probing every base from 0
	// upwards until the count runs out.
	while (object->un_pager.swp.swp_bcount) {
		mtx_lock(&swhash_mtx);
		struct swblock **pswap = swp_pager_hash(object, index);
		struct swblock *swap = *pswap;
		if (swap != nullptr) {
			for (daddr_t &b : swap->swb_blocks) {
				if (b != SWAP_NOBLOCK) {
					swap->swb_count--;
					swp_pager_freeswapspace(b, 1);
					b = SWAP_NOBLOCK;
				}
			}
			if (swap->swb_count != 0)
				panic("swap_pager_meta_free_all: swb_count != 0");
			*pswap = swap->swb_next;
			uma_zfree(swap_zone, swap);
			object->un_pager.swp.swp_bcount--;
		}
		mtx_unlock(&swhash_mtx);
		index += SWAP_META_PAGES;
		// Ends the search with a panic if the count claims a record that the hash doesn't have;
		// otherwise it would go on without end.
		if (index > 0x20000000 && object->un_pager.swp.swp_bcount != 0)
			panic("swp_pager_meta_free_all: failed to locate all swap meta blocks");
	}
}

// ---------------------------------------------------------------------
// Object-level operations.

void swap_pager_freespace(vm_object_t object, vm_pindex_t start, vm_pindex_t size)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	swp_pager_meta_free(object, start, (int64_t)size);
}

// Gives every page in the range a block ahead of time, or returns -1 and leaves none of its new
// ones behind. Unlike its neighbours it takes the object lock itself.
int swap_pager_reserve(vm_object_t object, vm_pindex_t start, vm_size_t size)
{
	int n = 0;
	daddr_t blk = SWAP_NOBLOCK;
	vm_pindex_t beg = start;

	VM_OBJECT_LOCK(object);
	while (size > 0) {
		if (n == 0) {
			n = BLIST_MAX_ALLOC;
			// Starts with the largest run and halves it while none fits. When even a single block
			// can't be had, n becomes 0 and the pages done so far are released again.
			while ((blk = swp_pager_getswapspace(n)) == SWAP_NOBLOCK) {
				n >>= 1;
				if (n == 0) {
					swp_pager_meta_free(object, beg, (int64_t)(start - beg));
					VM_OBJECT_UNLOCK(object);
					return -1;
				}
			}
		}
		swp_pager_meta_build(object, start, blk);
		size--;
		start++;
		blk++;
		n--;
	}
	// The last chunk's blocks that no page took go back; nothing past
	// the range is touched.
	if (n > 0)
		swp_pager_freeswapspace(blk, n);
	VM_OBJECT_UNLOCK(object);
	return 0;
}

// Moves the blocks of a source into the object in front of it. Page i there corresponds to page i
// + offset in the source: with offset 10, page 3 takes the block of source page 13. Where both
// have a block the destination's is newer in effect and wins, and the source's is freed.
void swap_pager_copy(vm_object_t srcobject, vm_object_t dstobject,
    vm_pindex_t offset, int destroysource)
{
	VM_OBJECT_LOCK_ASSERT(srcobject, MA_OWNED);
	VM_OBJECT_LOCK_ASSERT(dstobject, MA_OWNED);
	// Done before the type changes, so that a lookup by handle can no longer find the object.
	if (destroysource && srcobject->type == OBJTYPE_SWAP)
		unlink_named(srcobject);
	for (vm_pindex_t i = 0; i < dstobject->size; i++) {
		daddr_t dstaddr = swp_pager_meta_ctl(dstobject, i, 0);
		if (dstaddr == SWAP_NOBLOCK) {
			daddr_t srcaddr = swp_pager_meta_ctl(srcobject, i + offset,
			    SWAP_META_POP);
			if (srcaddr != SWAP_NOBLOCK) {
				// swp_pager_meta_build may sleep for memory, and it releases only the
				// destination's lock, so the source is unlocked here. The paging counts keep both
				// objects in place meanwhile.
				vm_object_pip_add(srcobject, 1);
				VM_OBJECT_UNLOCK(srcobject);
				vm_object_pip_add(dstobject, 1);
				swp_pager_meta_build(dstobject, i, srcaddr);
				vm_object_pip_wakeup(dstobject);
				VM_OBJECT_LOCK(srcobject);
				vm_object_pip_wakeup(srcobject);
			}
		} else {
			swp_pager_meta_ctl(srcobject, i + offset, SWAP_META_FREE);
		}
	}
	if (destroysource) {
		// Frees what the loop didn't reach, namely source blocks outside the destination's window.
		swp_pager_meta_free_all(srcobject);
		srcobject->type = OBJTYPE_DEFAULT;
	}
}

// Also tells how many pages on either side could be read in the same transfer, up to 7 each way.
// If pages 3 to 6 lie in blocks 20 to 23, then page 5 has 2 before it and 1 after.
int swap_pager_haspage(vm_object_t object, vm_pindex_t pindex, int *before,
    int *after)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	daddr_t blk0 = swp_pager_meta_ctl(object, pindex, 0);
	if (blk0 == SWAP_NOBLOCK) {
		if (before != nullptr)
			*before = 0;
		if (after != nullptr)
			*after = 0;
		return 0;
	}
	if (before != nullptr) {
		int i;
		for (i = 1; i < 8; i++) {
			// Stops at page 0, where the subtraction would wrap.
			if (i > (int64_t)pindex)
				break;
			if (swp_pager_meta_ctl(object, pindex - i, 0) != blk0 - i)
				break;
		}
		*before = i - 1;
	}
	if (after != nullptr) {
		int i;
		for (i = 1; i < 8; i++)
			if (swp_pager_meta_ctl(object, pindex + i, 0) != blk0 + i)
				break;
		*after = i - 1;
	}
	return 1;
}

// For a page whose memory copy has become the current one: its block holds old data and is freed.
void swap_pager_unswapped(vm_page_t m)
{
	VM_OBJECT_LOCK_ASSERT(m->object, MA_OWNED);
	swp_pager_meta_ctl(m->object, m->pindex, SWAP_META_FREE);
}

int swap_pager_isswapped(vm_object_t object, struct swdevt *sp)
{
	if (object->type != OBJTYPE_SWAP)
		return 0;
	int found = 0;
	mtx_lock(&swhash_mtx);
	// Stops once all the object's records have been seen, so the size of the object doesn't
	// matter.
	for (vm_pindex_t index = 0; found < object->un_pager.swp.swp_bcount;
	     index += SWAP_META_PAGES) {
		struct swblock *swap = *swp_pager_hash(object, index);
		if (swap != nullptr) {
			found++;
			for (daddr_t b : swap->swb_blocks) {
				if (swp_pager_isondev(b, sp)) {
					mtx_unlock(&swhash_mtx);
					return 1;
				}
			}
		}
		if (index > 0x20000000)
			panic("swap_pager_isswapped: failed to locate all swap meta blocks");
	}
	mtx_unlock(&swhash_mtx);
	return 0;
}

// An estimate, not a count. It walks the map without locking it, so the caller must keep the
// entries from changing.
int vmspace_swap_count(struct vmspace *vmspace)
{
	vm_map_t map = &vmspace->map;
	int count = 0;
	for (vm_map_entry_t cur = map->header.next; cur != &map->header;
	     cur = cur->next) {
		if (cur->entry_flags & EF_SUBMAP)
			continue;
		vm_object_t object = cur->object.vm_object;
		if (object == nullptr)
			continue;
		VM_OBJECT_LOCK(object);
		if (object->type == OBJTYPE_SWAP &&
		    object->un_pager.swp.swp_bcount != 0 && object->size != 0) {
			int n = (int)((cur->end - cur->start) / PAGE_SIZE);
			// Takes each record as full and spreads them evenly over the object. With 4 records,
			// an object of 256 pages and an entry covering 64, that is 4 * 32 * 64 / 256 + 1 = 33.
			count += (int)((int64_t)object->un_pager.swp.swp_bcount *
				SWAP_META_PAGES * n / (int64_t)object->size) + 1;
		}
		VM_OBJECT_UNLOCK(object);
	}
	return count;
}
} // extern "C"

// ---------------------------------------------------------------------
// Pager slots.

static vm_object_t swap_pager_alloc(void *handle, uint64_t size,
    vm_prot_t prot __unused, uint64_t offset)
{
	vm_pindex_t pindex = (offset + size + PAGE_MASK) >> PAGE_SHIFT;
	vm_object_t object;

	if (handle == nullptr) {
		object = vm_object_allocate(OBJTYPE_DEFAULT, pindex);
		VM_OBJECT_LOCK(object);
		// Stores no block; it turns the fresh object into a swap object.
		swp_pager_meta_build(object, 0, SWAP_NOBLOCK);
		VM_OBJECT_UNLOCK(object);
		return object;
	}
	mtx_lock(&Giant);
	// Held from the lookup to the insert, so that two callers with the same handle can't both
	// create an object.
	sx_xlock(&sw_alloc_sx);
	object = vm_pager_object_lookup(named_list(handle), handle);
	if (object != nullptr) {
		vm_object_reference(object);
	} else {
		object = vm_object_allocate(OBJTYPE_DEFAULT, pindex);
		// Set before the conversion, which enters the object on the list for its handle.
		object->handle = handle;
		VM_OBJECT_LOCK(object);
		swp_pager_meta_build(object, 0, SWAP_NOBLOCK);
		VM_OBJECT_UNLOCK(object);
	}
	sx_xunlock(&sw_alloc_sx);
	mtx_unlock(&Giant);
	return object;
}

static void swap_pager_dealloc(vm_object_t object)
{
	// The order matters: first nobody can find the object any more, then the transfers in progress
	// finish, and only then are the blocks they use freed.
	unlink_named(object);
	vm_object_pip_wait(object, "swpdea");
	swp_pager_meta_free_all(object);
}

extern "C" void swp_pager_strategy(struct buf *bp)
{
	struct swdevt *sp;
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list) {
		if (swp_pager_isondev(bp->b_blkno, sp)) {
			// Released before the call, because the disk back end takes the same lock.
			mtx_unlock(&sw_dev_mtx);
			sp->sw_strategy(bp, sp);
			return;
		}
	}
	panic("Swapdev not found");
}

// Finishes a transfer of either kind. Asynchronous transfers get here as the buffer's completion
// routine, while swap_pager_putpages calls it directly for writes it has waited for.
extern "C" void swp_pager_async_iodone(struct buf *bp)
{
	vm_object_t object = nullptr;

	if (bp->b_ioflags & BIO_ERROR)
		printf("swap_pager: I/O error - %s failed; blkno %ld,size %ld, error %d\n",
		    bp->b_iocmd == BIO_READ ? "pagein" : "pageout",
		    (long)bp->b_blkno, bp->b_bcount, bp->b_error);
	// A file back end lent its vnode for the transfer.
	if (bp->b_vp != nullptr) {
		vdrop(bp->b_vp);
		bp->b_vp = nullptr;
		bp->b_bufobj = nullptr;
	}
	pmap_qremove((vm_offset_t)bp->b_data, bp->b_npages);
	if (bp->b_npages) {
		// All pages of a transfer belong to one object, so the first one identifies it.
		object = bp->b_pages[0]->object;
		VM_OBJECT_LOCK(object);
	}
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < bp->b_npages; i++) {
		vm_page_t m = bp->b_pages[i];
		vm_page_flag_clear(m, PG_SWAPPING_IN);
		if (bp->b_ioflags & BIO_ERROR) {
			if (bp->b_iocmd == BIO_READ) {
				// The requested page is kept for swap_pager_getpages, which sees that it isn't
				// valid and reports the error. The neighbours nobody asked for are simply freed.
				m->valid = 0;
				if (i != bp->b_pager_reqpage)
					vm_page_free(m);
				else
					vm_page_flash(m);
			} else {
				// Kept dirty and active: the page daemon tries again.
				vm_page_dirty(m);
				vm_page_activate(m);
				vm_page_io_finish(m);
			}
		} else if (bp->b_iocmd == BIO_READ) {
			// The page now matches its block. Clearing the modified state keeps it from being
			// written out again for no reason.
			pmap_clear_modify(m);
			m->valid = VM_PAGE_BITS_ALL;
			m->dirty = 0;
			// Neighbours are released onto the inactive queue. The requested page stays busy and
			// its sleeping reader is woken.
			if (i != bp->b_pager_reqpage) {
				vm_page_deactivate(m);
				vm_page_wakeup(m);
			} else {
				vm_page_flash(m);
			}
		} else {
			pmap_clear_modify(m);
			m->dirty = 0;
			vm_page_io_finish(m);
			vm_page_try_to_cache(m);
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	if (object != nullptr) {
		vm_object_pip_wakeupn(object, (short)bp->b_npages);
		VM_OBJECT_UNLOCK(object);
	}
	// The buffer must go back to the counter it was taken from, or one class would slowly lose its
	// share to another.
	if (bp->b_iocmd == BIO_READ)
		relpbuf(bp, &nsw_rcount);
	else if (bp->b_flags & B_ASYNC)
		relpbuf(bp, &nsw_wcount_async);
	else
		relpbuf(bp, &nsw_wcount_sync);
}

// Called and left with the object locked, but the lock is dropped in between. Of the pages passed
// in, the requested one stays with the caller whatever the result; the others are freed here or
// settled by the completion.
extern "C" int swap_pager_getpages(vm_object_t object, vm_page_t *m, int count,
    int reqpage)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	vm_page_t mreq = m[reqpage];
	daddr_t blk = swp_pager_meta_ctl(mreq->object, mreq->pindex, 0);
	int i, j;

	// The run of pages whose blocks are contiguous with the requested one.
	for (i = reqpage - 1; i >= 0; i--) {
		daddr_t iblk = swp_pager_meta_ctl(m[i]->object, m[i]->pindex, 0);
		if (blk == SWAP_NOBLOCK || iblk != blk - (reqpage - i))
			break;
	}
	// Example: five pages with blocks 40, 91, 92, 93 and 17, the third requested. The loops end
	// with i = 1 and j = 4, so the first and last pages are freed and three are read, starting at
	// block 92 - 1 = 91, with the requested one at position 1.
	i++;
	for (j = reqpage + 1; j < count; j++) {
		daddr_t jblk = swp_pager_meta_ctl(m[j]->object, m[j]->pindex, 0);
		if (blk == SWAP_NOBLOCK || jblk != blk + (j - reqpage))
			break;
	}
	if (i != 0 || j != count) {
		mtx_lock(&vm_page_queue_mtx);
		for (int k = 0; k < i; k++)
			vm_page_free(m[k]);
		for (int k = j; k < count; k++)
			vm_page_free(m[k]);
		mtx_unlock(&vm_page_queue_mtx);
	}
	// Both loops stop at once in this case, so the neighbours have been freed and just the
	// requested page is left.
	if (blk == SWAP_NOBLOCK)
		return PAGER_FAIL;

	// Waiting for a buffer may sleep.
	VM_OBJECT_UNLOCK(object);
	struct buf *bp = getpbuf(&nsw_rcount);
	bp->b_flags |= B_PAGING;
	bp->b_vp = nullptr;
	bp->b_bufobj = nullptr;
	pmap_qenter((vm_offset_t)bp->b_data, m + i, j - i);
	bp->b_iocmd = BIO_READ;
	bp->b_iodone = swp_pager_async_iodone;
	swap_creds(bp);
	bp->b_blkno = blk - (reqpage - i);
	bp->b_bcount = PAGE_SIZE * (j - i);
	bp->b_bufsize = PAGE_SIZE * (j - i);
	bp->b_pager_reqpage = reqpage - i;

	VM_OBJECT_LOCK(object);
	mtx_lock(&vm_page_queue_mtx);
	for (int k = i; k < j; k++) {
		bp->b_pages[k - i] = m[k];
		vm_page_flag_set(m[k], PG_SWAPPING_IN);
	}
	mtx_unlock(&vm_page_queue_mtx);
	bp->b_npages = j - i;
	cnt.v_swapin++;
	cnt.v_swappgsin += bp->b_npages;
	// Counted before the transfer starts, as the completion takes the same number off again.
	vm_object_pip_add(object, (short)bp->b_npages);
	VM_OBJECT_UNLOCK(object);

	// The completion may run in another thread and releases the pbuf.
	pbuf_kernproc(bp);
	// Copied for the message below: once the transfer has started, the buffer may be released and
	// reused.
	daddr_t blkno = bp->b_blkno;
	long bcount = bp->b_bcount;
	swp_pager_strategy(bp);

	// The reader waits for the page, not for the pbuf.
	mtx_lock(&vm_page_queue_mtx);
	// The flag is cleared and the wakeup sent under this same mutex, so neither can slip in
	// between the test and the sleep. After 20 seconds a message is printed and the wait goes on.
	while (mreq->flags & PG_SWAPPING_IN) {
		vm_page_flag_set(mreq, PG_WANTED | PG_REFERENCED);
		cnt.v_intrans++;
		if (msleep(mreq, &vm_page_queue_mtx, 64, "swread", hz * 20))
			printf("swap_pager: indefinite wait buffer: bufobj: %p, blkno: %jd, size: %ld\n",
			    (void *)nullptr, (intmax_t)blkno, bcount);
	}
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_LOCK(object);
	return mreq->valid == VM_PAGE_BITS_ALL ? PAGER_OK : PAGER_ERROR;
}

// Writes the pages out in runs and reports on each in rtvals. PAGER_PEND means the completion
// finishes the page; PAGER_FAIL means it got no block and nothing was started for it. The object
// is locked on entry and return but not throughout.
extern "C" void swap_pager_putpages(vm_object_t object, vm_page_t *m, int count,
    int flags, int *rtvals)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	if (count > 0 && m[0]->object != object)
		panic("swap_pager_getpages: object mismatch %p/%p", object,
		    m[0]->object);
	// An object's first pageout makes it a swap object.
	if (object->type != OBJTYPE_SWAP)
		swp_pager_meta_build(object, 0, SWAP_NOBLOCK);
	VM_OBJECT_UNLOCK(object);

	// Only the page daemon writes asynchronously.
	if (curthread == nullptr || pageproc == nullptr ||
	    curthread->td_proc != pageproc)
		flags = PAGER_PUT_SYNC;
	bool async_class = flags != PAGER_PUT_SYNC;
	bool waited = flags != 0;

	// A new vm.swap_async_max takes effect at the next write.
	mtx_lock(&pbuf_mtx);
	if (swap_async_max != nsw_wcount_async_max) {
		int n = swap_async_max;
		if (n > nswbuf / 2)
			n = nswbuf / 2;
		if (n < 1)
			n = 1;
		swap_async_max = n;
		int d = n - nsw_wcount_async_max;
		// The free count can't go below zero. With a limit of 4, three writes running and 1 buffer
		// free, lowering the limit to 1 needs a change of -3, so it is put off; the limits still
		// differ and the next call tries again.
		if (nsw_wcount_async + d >= 0) {
			nsw_wcount_async += d;
			nsw_wcount_async_max += d;
			wakeup(&nsw_wcount_async);
		}
	}
	mtx_unlock(&pbuf_mtx);

	int n;
	for (int i = 0; i < count; i += n) {
		n = count - i;
		if (n > BLIST_MAX_ALLOC)
			n = BLIST_MAX_ALLOC;
		if (n > nsw_cluster_max)
			n = nsw_cluster_max;
		daddr_t blk;
		// Settles for shorter runs when space is fragmented: 16, 8, then 4. The pages left out of
		// a shortened run are taken up by the next turn of the loop.
		while ((blk = swp_pager_getswapspace(n)) == SWAP_NOBLOCK && n > 4)
			n >>= 1;
		if (blk == SWAP_NOBLOCK) {
			for (int j = 0; j < n; j++)
				rtvals[i + j] = PAGER_FAIL;
			continue;
		}

		struct buf *bp;
		if (async_class) {
			bp = getpbuf(&nsw_wcount_async);
			bp->b_flags = B_ASYNC;
		} else {
			bp = getpbuf(&nsw_wcount_sync);
		}
		bp->b_flags |= B_PAGING;
		bp->b_iocmd = BIO_WRITE;
		bp->b_vp = nullptr;
		bp->b_bufobj = nullptr;
		pmap_qenter((vm_offset_t)bp->b_data, &m[i], n);
		swap_creds(bp);
		bp->b_bcount = PAGE_SIZE * n;
		bp->b_bufsize = PAGE_SIZE * n;
		bp->b_blkno = blk;

		VM_OBJECT_LOCK(object);
		for (int j = 0; j < n; j++) {
			vm_page_t mreq = m[i + j];
			// Replaces and frees any earlier block of the page. The page is marked dirty as well,
			// because the new block holds nothing useful until the write is done.
			swp_pager_meta_build(mreq->object, mreq->pindex, blk + j);
			vm_page_dirty(mreq);
			rtvals[i + j] = PAGER_OK;
			mtx_lock(&vm_page_queue_mtx);
			vm_page_flag_set(mreq, PG_SWAPPING_IN);
			mtx_unlock(&vm_page_queue_mtx);
			bp->b_pages[j] = mreq;
		}
		VM_OBJECT_UNLOCK(object);
		bp->b_npages = n;
		bp->b_dirtyoff = 0;
		bp->b_dirtyend = (int)bp->b_bcount;
		cnt.v_swapout++;
		cnt.v_swappgsout += n;

		// Nothing may touch the buffer once it has been started here, since its completion can
		// release it at any moment.
		if (!waited) {
			bp->b_iodone = swp_pager_async_iodone;
			pbuf_kernproc(bp);
			swp_pager_strategy(bp);
			for (int j = 0; j < n; j++)
				rtvals[i + j] = PAGER_PEND;
			continue;
		}
		// For a waited write the completion merely wakes this thread, which then does the
		// finishing work itself and releases the buffer.
		bp->b_iodone = bdone;
		swp_pager_strategy(bp);
		bwait(bp, 68, "swwrt");
		for (int j = 0; j < n; j++)
			rtvals[i + j] = PAGER_PEND;
		swp_pager_async_iodone(bp);
	}
	VM_OBJECT_LOCK(object);
}

// ---------------------------------------------------------------------
// Devices.

extern "C" int swaponsomething(struct vnode *vp, void *id, u_long nblks,
    sw_strategy_t *strategy, sw_close_t *close, uint32_t dev)
{
	if (nblks > SWAP_MAX_SECTORS) {
		printf("WARNING: reducing size to maximum of %lu blocks per swap unit\n",
		    SWAP_MAX_SECTORS);
		nblks = SWAP_MAX_SECTORS;
	}
	// nblks counts sectors: at 8 sectors to a page, 8000 make 1000 pages.
	int pages = (int)(nblks / (PAGE_SIZE / DEV_BSIZE));
	// The first two pages are never handed out: a device needs a third.
	if (pages <= 2)
		return ENXIO;
	auto *sp = (struct swdevt *)malloc(sizeof(struct swdevt), M_VMPGDATA, M_WAITOK | M_ZERO);
	sp->sw_vp = vp;
	sp->sw_id = id;
	sp->sw_dev = dev;
	sp->sw_flags = 0;
	sp->sw_nblks = pages;
	sp->sw_used = 0;
	sp->sw_strategy = strategy;
	sp->sw_close = close;
	sp->sw_blist = blist_create(pages);
	// The map starts out with nothing free; this releases everything but blocks 0 and 1.
	blist_free(sp->sw_blist, 2, pages - 2);

	mtx_lock(&sw_dev_mtx);
	daddr_t dvbase = 0;
	struct swdevt *tsp;
	TAILQ_FOREACH(tsp, &swtailq, sw_list)
		if (tsp->sw_end >= dvbase)
			dvbase = tsp->sw_end + 1;
	sp->sw_first = dvbase;
	sp->sw_end = dvbase + pages;
	TAILQ_INSERT_TAIL(&swtailq, sp, sw_list);
	nswapdev++;
	swap_pager_avail += pages;
	swp_sizecheck();
	mtx_unlock(&sw_dev_mtx);
	return 0;
}

// Forces one page of a closing device into memory: dirty there, its
// block freed. A page that cannot be read back is left where it is.
static int swp_pager_force_pagein(vm_object_t object, vm_pindex_t pindex)
{
	// Entered and left with the object locked. The lock may be dropped while the page is grabbed
	// or read, and this count keeps the object from going away.
	vm_object_pip_add(object, 1);
	vm_page_t m = vm_page_grab(object, pindex, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	// Already in memory, so no read is needed. It is marked dirty before its block is freed, since
	// memory then holds the only copy.
	if (m->valid == VM_PAGE_BITS_ALL) {
		vm_object_pip_subtract(object, 1);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_activate(m);
		vm_page_dirty(m);
		vm_page_wakeup(m);
		mtx_unlock(&vm_page_queue_mtx);
		vm_pager_page_unswapped(m);
		return 0;
	}
	if (swap_pager_getpages(object, &m, 1, 0) != PAGER_OK) {
		vm_object_pip_wakeup(object);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
		return EIO;
	}
	vm_object_pip_wakeup(object);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_dirty(m);
	vm_page_dontneed(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	vm_pager_page_unswapped(m);
	return 0;
}

// Pages in everything the closing device holds. EIO: a page could not be
// read back; EBUSY: blocks are still held after 100 more passes.
extern "C" int swap_pager_swapoff(struct swdevt *sp)
{
	for (int pass = 0;; pass++) {
		mtx_lock(&swhash_mtx);
		for (int i = 0; i <= swhash_mask; i++) {
		restart:
			for (struct swblock *swap = swhash[i]; swap != nullptr;
			     swap = swap->swb_next) {
				vm_object_t object = swap->swb_obj;
				for (int j = 0; j < SWAP_META_PAGES; j++) {
					if (!swp_pager_isondev(swap->swb_blocks[j], sp))
						continue;
					// The usual order is object, then hash.
					if (!VM_OBJECT_TRYLOCK(object))
						break;
					vm_pindex_t pindex = swap->swb_base + j;
					mtx_unlock(&swhash_mtx);
					int error = swp_pager_force_pagein(object, pindex);
					VM_OBJECT_UNLOCK(object);
					if (error != 0)
						return error;
					mtx_lock(&swhash_mtx);
					// The chain was unlocked during the page-in and this record may be gone, so
					// the walk begins again at the head of the chain.
					goto restart;
				}
			}
		}
		mtx_unlock(&swhash_mtx);
		mtx_lock(&sw_dev_mtx);
		// The metadata alone can't tell that the device is empty: a pageout may hold blocks it
		// hasn't recorded yet. This count includes them.
		int used = sp->sw_used;
		mtx_unlock(&sw_dev_mtx);
		if (used == 0)
			return 0;
		if (pass == 100)
			return EBUSY;
		// Nothing wakes this address, so it is a plain pause of a twentieth of a second. It is at
		// least one tick, because a timeout of 0 would sleep for good.
		tsleep(&used, 68, "swpoff", hz / 20 > 0 ? hz / 20 : 1);
	}
}

// The device goes back into service: its allocator is rebuilt from the
// blocks the metadata still records on it, and its free blocks count
// again.
extern "C" void swp_pager_reopen(struct swdevt *sp)
{
	// Built before the mutexes are taken, as creating it may sleep.
	blist_t bl = blist_create(sp->sw_nblks);
	blist_free(bl, 2, sp->sw_nblks - 2);
	mtx_lock(&swhash_mtx);
	mtx_lock(&sw_dev_mtx);
	for (int i = 0; i <= swhash_mask && swhash != nullptr; i++)
		for (struct swblock *swap = swhash[i]; swap != nullptr;
		     swap = swap->swb_next)
			for (daddr_t b : swap->swb_blocks)
				if (swp_pager_isondev(b, sp))
					blist_fill(bl, b - sp->sw_first, 1);
	blist_t old = sp->sw_blist;
	sp->sw_blist = bl;
	sp->sw_flags &= ~SW_CLOSING;
	// kern_swapoff took off the blocks that were free then, and blocks freed while closing weren't
	// counted. Of 1000 pages with 300 in use, 698 came off; if 200 of those were paged in since,
	// 898 are free now and are added.
	swap_pager_avail += (int)bl->bl_free;
	swp_sizecheck();
	mtx_unlock(&sw_dev_mtx);
	mtx_unlock(&swhash_mtx);
	blist_destroy(old);
}

// Expects a device with no blocks in use and still marked closing, which keeps allocations off it
// until it leaves the list. The record is freed, so the caller must not use sp afterwards.
extern "C" void swp_pager_remove(struct thread *td, struct swdevt *sp)
{
	// Called without the mutex, since closing may sleep.
	sp->sw_close(td, sp);
	sp->sw_id = nullptr;
	mtx_lock(&sw_dev_mtx);
	TAILQ_REMOVE(&swtailq, sp, sw_list);
	nswapdev--;
	if (nswapdev == 0) {
		swap_pager_full = 2;
		swap_pager_almost_full = 1;
	}
	// Otherwise the next allocation would start at a freed record.
	if (swdevhd == sp)
		swdevhd = nullptr;
	// The two unused pages were counted as free when the device came.
	swap_pager_avail -= 2;
	mtx_unlock(&sw_dev_mtx);
	blist_destroy(sp->sw_blist);
	free(sp, M_VMPGDATA);
}

extern "C" {
// The last slot, which physpagerops leaves null, lets other code drop a page's block once the page
// changes in memory.
struct pagerops swappagerops = {
    swap_pager_init, swap_pager_alloc, swap_pager_dealloc,
    swap_pager_getpages, swap_pager_putpages, swap_pager_haspage,
    swap_pager_unswapped,
};
}
