#pragma once
// The swap pager: which swap block holds which page of which object, the
// swap devices whose allocators hand the blocks out, and the paging I/O
// between pages and those blocks.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/blist.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "vm/vm.h"

struct vm_object;
struct vm_page;
struct vmspace;
struct buf;
struct thread;
struct vnode;
struct uma_zone;
typedef uint64_t vm_pindex_t;

// No swap block (also what a device's allocator answers on failure).
#define SWAP_NOBLOCK ((daddr_t)0x80000000)
static_assert(SWAP_NOBLOCK == SWAPBLK_NONE);

// One metadata record covers this many consecutive pages of an object.
#define SWAP_META_PAGES 32
#define SWAP_META_MASK (SWAP_META_PAGES - 1)

// swp_pager_meta_ctl flags.
#define SWAP_META_FREE 0x2
#define SWAP_META_POP 0x4

struct swblock {
	struct swblock *swb_next;   // same hash chain
	struct vm_object *swb_obj;
	uint64_t swb_base;          // first page index, a multiple of 32
	int swb_count;              // slots holding a block
	daddr_t swb_blocks[SWAP_META_PAGES];
};

struct swdevt;
typedef void sw_strategy_t(struct buf *bp, struct swdevt *sw);
typedef void sw_close_t(struct thread *td, struct swdevt *sw);

// A swap device: global blocks sw_first .. sw_end - 1 are its pages.
struct swdevt {
	int sw_flags;
	int sw_nblks;                  // pages
	int sw_used;                   // blocks in use
	uint32_t sw_dev;               // user-visible device number, or -1
	struct vnode *sw_vp;           // what swapon named
	void *sw_id;                   // the GEOM consumer (null once gone) or the file's vnode
	void *sw_cp;                   // a disk's consumer, kept for the close after an orphan
	daddr_t sw_first;
	daddr_t sw_end;
	blist_t sw_blist;              // over 0 .. sw_nblks - 1
	TAILQ_ENTRY(swdevt) sw_list;
	sw_strategy_t *sw_strategy;
	sw_close_t *sw_close;
};
#define SW_CLOSING 0x04

// A device holds at most this many 512-byte sectors (32 GB).
#define SWAP_MAX_SECTORS 0x4000000UL

// The vm.swap_info record of one device.
struct xswdev {
	uint32_t xsw_version;
	uint32_t xsw_dev;
	int xsw_flags;
	int xsw_nblks;
	int xsw_used;
};
#define XSWDEV_VERSION 1
static_assert(sizeof(struct xswdev) == 20);
static_assert(__builtin_offsetof(struct xswdev, xsw_dev) == 4);
static_assert(__builtin_offsetof(struct xswdev, xsw_flags) == 8);
static_assert(__builtin_offsetof(struct xswdev, xsw_nblks) == 12);
static_assert(__builtin_offsetof(struct xswdev, xsw_used) == 16);

TAILQ_HEAD(swdevhead, swdevt);
MALLOC_DECLARE(M_VMPGDATA);

__BEGIN_DECLS
extern int dmmax;
extern int nsw_rcount;
extern int nsw_wcount_sync;
extern int nsw_wcount_async;
extern int nsw_wcount_async_max;
extern int nsw_cluster_max;
extern int swap_async_max;
extern int swap_pager_avail;
extern int swap_pager_full;
extern int swap_pager_almost_full;
extern int cur_swap_used;
extern int peak_swap_used;
extern int nswapdev;
extern struct swdevhead swtailq;
extern struct swdevt *swdevhd;
extern struct mtx sw_dev_mtx;
extern struct mtx swhash_mtx;
extern struct swblock **swhash;
extern int swhash_mask;
extern struct uma_zone *swap_zone;

void swap_pager_init(void);
void swap_pager_swap_init(void);
void swap_pager_freespace(struct vm_object *object, vm_pindex_t start,
			  vm_pindex_t size);
void swap_pager_copy(struct vm_object *srcobject, struct vm_object *dstobject,
		     vm_pindex_t offset, int destroysource);
int swap_pager_reserve(struct vm_object *object, vm_pindex_t start,
		       vm_size_t size);
int swap_pager_isswapped(struct vm_object *object, struct swdevt *sp);
void swap_pager_status(int *total, int *used);
int vmspace_swap_count(struct vmspace *vmspace);
int swap_pager_swapoff(struct swdevt *sp);
int swap_pager_getpages(struct vm_object *object, struct vm_page **m,
			int count, int reqpage);
void swap_pager_putpages(struct vm_object *object, struct vm_page **m,
			 int count, int flags, int *rtvals);
int swap_pager_haspage(struct vm_object *object, vm_pindex_t pindex,
		       int *before, int *after);
void swap_pager_unswapped(struct vm_page *m);

struct swblock **swp_pager_hash(struct vm_object *object, vm_pindex_t pindex);
void swp_pager_meta_build(struct vm_object *object, vm_pindex_t pindex,
			  daddr_t swapblk);
daddr_t swp_pager_meta_ctl(struct vm_object *object, vm_pindex_t pindex,
			   int flags);
void swp_pager_meta_free(struct vm_object *object, vm_pindex_t index,
			 int64_t count);
void swp_pager_meta_free_all(struct vm_object *object);
daddr_t swp_pager_getswapspace(int npages);
void swp_pager_freeswapspace(daddr_t blk, int npages);
int swp_pager_isondev(daddr_t blk, struct swdevt *sp);
void swp_sizecheck(void);
void swp_pager_strategy(struct buf *bp);
void swp_pager_async_iodone(struct buf *bp);

// Devices: added by swapon, removed by swapoff.
int swaponsomething(struct vnode *vp, void *id, u_long nblks,
		    sw_strategy_t *strategy, sw_close_t *close, uint32_t dev);
// A device whose removal failed goes back into service.
void swp_pager_reopen(struct swdevt *sp);
// Removes a device with no blocks in use (after swap_pager_swapoff).
void swp_pager_remove(struct thread *td, struct swdevt *sp);
int kern_swapon(struct thread *td, const char *path, int pathseg);
int kern_swapoff(struct thread *td, const char *path, int pathseg);
__END_DECLS
