// Pager dispatch: the table of pagers by object type, the dead pager, and
// the pool of physical-I/O buffers with its per-caller limits.

#include "vm/vm_pager.h"

#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

// The dead pager: the backing store is gone.
static vm_object_t dead_pager_alloc(void *, uint64_t, vm_prot_t, uint64_t)
{
	return nullptr;
}

static void dead_pager_dealloc(vm_object_t) {}

static int dead_pager_getpages(vm_object_t, vm_page_t *, int, int)
{
	return PAGER_FAIL;
}

// The caller reads one result per page from rtvals, so each of the count entries is filled in.
static void dead_pager_putpages(vm_object_t, vm_page_t *, int count, int,
    int *rtvals)
{
	for (int i = 0; i < count; i++)
		rtvals[i] = PAGER_AGAIN;
}

static int dead_pager_haspage(vm_object_t, vm_pindex_t, int *prev, int *next)
{
	if (prev != nullptr)
		*prev = 0;
	if (next != nullptr)
		*next = 0;
	return 0;
}

// Vnode objects are served by the vnode pager, which arrives with the
// file systems; until then no vnode object can be backed, and its slots
// answer so.
static int novnode_getpages(vm_object_t, vm_page_t *, int, int)
{
	return PAGER_ERROR;
}

static void novnode_putpages(vm_object_t, vm_page_t *, int count, int,
    int *rtvals)
{
	for (int i = 0; i < count; i++)
		rtvals[i] = PAGER_ERROR;
}

extern "C" {
// Weak, so a strong definition linked in from elsewhere takes its place, and pagertab picks that
// up without a change.
__attribute__((weak)) struct pagerops vnodepagerops = {
    nullptr, dead_pager_alloc, dead_pager_dealloc, novnode_getpages,
    novnode_putpages, dead_pager_haspage, nullptr,
};

struct pagerops deadpagerops = {
    nullptr, dead_pager_alloc, dead_pager_dealloc, dead_pager_getpages,
    dead_pager_putpages, dead_pager_haspage, nullptr,
};

// Indexed by object type, so the order here must match the type numbers.
struct pagerops *pagertab[NPAGERTAB] = {
    &defaultpagerops, &swappagerops, &vnodepagerops,
    &devicepagerops, &physpagerops, &deadpagerops,
};

int cluster_pbuf_freecnt = -1;
int vnode_pbuf_freecnt = -1;
vm_offset_t swapbkva;
struct mtx pbuf_mtx;
}

// The buffer cache lays out swbuf and sets nswbuf; until it exists the
// pool is the smallest one it would make.
extern "C" {
__attribute__((weak)) struct buf *swbuf;
__attribute__((weak)) int nswbuf;
const char *buf_wmesg = "bufwait";
}
// Made by the kernel submap set-up just before; host tests, which do not
// link that code, have the kernel map serve.
extern "C" vm_map_t pager_map __attribute__((weak));
extern "C" void vm_pressure_knote_init(void) __attribute__((weak));
extern "C" void crfree(struct ucred *cr) __attribute__((weak));

MALLOC_DEFINE(M_PBUF, "pbuf", "physical I/O buffers");

static TAILQ_HEAD(swqueue, buf) bswlist = TAILQ_HEAD_INITIALIZER(bswlist);
static int bswneeded;

// Has to come before vm_pager_bufferinit: resetting the list afterwards would lose the buffers
// queued there.
extern "C" void vm_pager_init(void)
{
	TAILQ_INIT(&bswlist);
	for (struct pagerops *pgops : pagertab)
		if (pgops != nullptr && pgops->pgo_init != nullptr)
			(*pgops->pgo_init)();
}

extern "C" void vm_pager_bufferinit(void)
{
	struct buf *bp;
	int i;

	mtx_init(&pbuf_mtx, "pbuf mutex", nullptr, MTX_DEF);
	if (swbuf == nullptr) {
		// The pager submap is sized by nswbuf when it is made first.
		if (nswbuf <= 0)
			nswbuf = 16;
		swbuf = (struct buf *)malloc(sizeof(struct buf) * nswbuf, M_PBUF,
		    M_WAITOK | M_ZERO);
	}
	for (i = 0, bp = swbuf; i < nswbuf; i++, bp++) {
		TAILQ_INSERT_HEAD(&bswlist, bp, b_freelist);
		lockinit(&bp->b_lock, 80, buf_wmesg, 0, 0);
		LIST_INIT(&bp->b_dep);
		bp->b_rcred = bp->b_wcred = nullptr;
		bp->b_listflags = 0;
	}
	// The two limits overlap on purpose of sharing: with 16 buffers they are 8 and 9, one more
	// than the pool holds. A caller can therefore be within its limit and still find the list
	// empty.
	cluster_pbuf_freecnt = nswbuf / 2;
	vnode_pbuf_freecnt = nswbuf / 2 + 1;

	// The address of the weak symbol is tested before its value, because reading an unresolved one
	// would dereference null.
	vm_map_t map = &pager_map != nullptr && pager_map != nullptr ? pager_map
								    : kernel_map;
	vm_offset_t addr = map != nullptr ? vm_map_min(map) : 0;
	// Reserves address space only, with no object behind it: one MAXPHYS window per buffer, so 16
	// buffers take 2 MB.
	if (map == nullptr ||
	    vm_map_find(map, nullptr, 0, &addr, (vm_size_t)nswbuf * MAXPHYS, 1,
		VM_PROT_ALL, VM_PROT_ALL, MI_NOFAULT) != VMR_SUCCESS)
		panic("Not enough pager_map VM space for physical buffers");
	swapbkva = addr;
	if (&vm_pressure_knote_init != nullptr)
		vm_pressure_knote_init();
}

// Null means an unknown type, an empty table slot or a refusal by the pager itself, and callers
// cannot tell which.
extern "C" vm_object_t vm_pager_allocate(int type, void *handle, uint64_t size,
    vm_prot_t prot, uint64_t off)
{
	if (type < 0 || type >= NPAGERTAB)
		return nullptr;
	struct pagerops *ops = pagertab[type];
	return ops != nullptr ? (*ops->pgo_alloc)(handle, size, prot, off)
			      : nullptr;
}

extern "C" void vm_pager_deallocate(vm_object_t object)
{
	(*pagertab[object->type]->pgo_dealloc)(object);
}

// Linear search returning the first match. No lock is taken here, so the caller must keep the list
// stable.
extern "C" vm_object_t vm_pager_object_lookup(void *pg_list, void *handle)
{
	auto *list = (struct object_q *)pg_list;
	vm_object_t object;

	TAILQ_FOREACH(object, list, pager_object_list)
		if (object->handle == handle)
			return object;
	return nullptr;
}

// Resets a buffer just taken off the free list and locks it for its new user. b_vp and b_bufobj
// are not touched, so an association must be dropped before the buffer is released.
static void initpbuf(struct buf *bp)
{
	bp->b_rcred = nullptr;
	bp->b_wcred = nullptr;
	bp->b_qindex = 0;
	// The position in swbuf selects the window: buffer 3 gets swapbkva + 0x60000.
	bp->b_data = (caddr_t)(swapbkva + (vm_offset_t)(bp - swbuf) * MAXPHYS);
	bp->b_kvabase = bp->b_data;
	bp->b_kvasize = MAXPHYS;
	bp->b_listflags = 0;
	bp->b_flags = 0;
	bp->b_ioflags = 0;
	bp->b_iodone = nullptr;
	bp->b_error = 0;
	lockmgr(&bp->b_lock, LK_EXCLUSIVE, nullptr, curthread);
}

// Sleeps until both the caller's limit and the shared list allow a buffer. A null pfreecnt means
// no limit.
extern "C" struct buf *getpbuf(int *pfreecnt)
{
	struct buf *bp;

	mtx_lock(&pbuf_mtx);
	for (;;) {
		if (pfreecnt != nullptr) {
			while (*pfreecnt == 0)
				msleep(pfreecnt, &pbuf_mtx, 68, "wswbuf0", 0);
		}
		if ((bp = TAILQ_FIRST(&bswlist)) != nullptr)
			break;
		bswneeded = 1;
		// The mutex is dropped while asleep, so the loop starts again from the limit, which
		// another thread may have used up meanwhile.
		msleep(&bswneeded, &pbuf_mtx, 68, "wswbuf1", 0);
	}
	TAILQ_REMOVE(&bswlist, bp, b_freelist);
	if (pfreecnt != nullptr)
		--*pfreecnt;
	mtx_unlock(&pbuf_mtx);
	// Done without the mutex: the buffer is already off the list, so no other taker can reach it.
	initpbuf(bp);
	return bp;
}

// The non-sleeping form of getpbuf. Here pfreecnt must not be null, as it is read unconditionally.
extern "C" struct buf *trypbuf(int *pfreecnt)
{
	struct buf *bp;

	mtx_lock(&pbuf_mtx);
	if (*pfreecnt == 0 || (bp = TAILQ_FIRST(&bswlist)) == nullptr) {
		mtx_unlock(&pbuf_mtx);
		return nullptr;
	}
	TAILQ_REMOVE(&bswlist, bp, b_freelist);
	--*pfreecnt;
	mtx_unlock(&pbuf_mtx);
	initpbuf(bp);
	return bp;
}

// Pass the same counter that was given when the buffer was taken, or the limits drift apart.
extern "C" void relpbuf(struct buf *bp, int *pfreecnt)
{
	if (bp->b_rcred != nullptr) {
		if (&crfree != nullptr)
			crfree(bp->b_rcred);
		bp->b_rcred = nullptr;
	}
	if (bp->b_wcred != nullptr) {
		if (&crfree != nullptr)
			crfree(bp->b_wcred);
		bp->b_wcred = nullptr;
	}
	// Unlocked before it goes back on the list, so the next taker's exclusive lock in initpbuf
	// does not wait on this owner.
	lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curthread);

	mtx_lock(&pbuf_mtx);
	TAILQ_INSERT_HEAD(&bswlist, bp, b_freelist);
	if (bswneeded) {
		// One flag stands for any number of sleepers. wakeup rouses them all, and those that find
		// the list empty set it again.
		bswneeded = 0;
		wakeup(&bswneeded);
	}
	if (pfreecnt != nullptr) {
		// Threads sleep on the counter only while it is zero, so just the step from 0 to 1 needs a
		// wakeup.
		if (++*pfreecnt == 1)
			wakeup(pfreecnt);
	}
	mtx_unlock(&pbuf_mtx);
}


extern "C" void pbgetvp(struct vnode *vp, struct buf *bp)
{
	bp->b_vp = vp;
	bp->b_flags |= B_PAGING;
	bp->b_bufobj = &vp->v_bufobj;
}

// Leaves b_vp alone, unlike pbgetvp; pair it with pbrelbo.
extern "C" void pbgetbo(struct bufobj *bo, struct buf *bp)
{
	bp->b_flags |= B_PAGING;
	bp->b_bufobj = bo;
}

// A pbuf should not sit on a buffer object's list. A following element in b_bolink shows that it
// was put on one, and unlinking it silently would corrupt that list, hence the panic.
static void pbcheck(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	if (bo != nullptr && bo->bo_mtx != nullptr)
		mtx_lock(bo->bo_mtx);
	if (TAILQ_NEXT(bp, b_bolink) != nullptr)
		panic("relpbuf(): b_vp was probably reassignbuf()d %p %x", bp,
		    (int)bp->b_flags);
	if (bo != nullptr && bo->bo_mtx != nullptr)
		mtx_unlock(bo->bo_mtx);
}

extern "C" void pbrelvp(struct buf *bp)
{
	pbcheck(bp);
	bp->b_vp = nullptr;
	bp->b_bufobj = nullptr;
	bp->b_flags &= ~B_PAGING;
}

extern "C" void pbrelbo(struct buf *bp)
{
	pbcheck(bp);
	bp->b_bufobj = nullptr;
	bp->b_flags &= ~B_PAGING;
}
