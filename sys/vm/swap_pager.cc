// The swap pager. Its start-up is here; swap space and swap I/O arrive
// with the swap devices. Until then no object has swap blocks: lookups
// find none, frees and moves have nothing to do, and page-outs report
// that there is no space to write to.

#include "vm/swap_pager.h"

#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "vm/vm_object.h"
#include "vm/vm_pager.h"

namespace {
constexpr int NOBJLISTS = 8;
struct object_q swap_pager_object_list[NOBJLISTS];
struct mtx sw_alloc_mtx;
struct mtx sw_dev_mtx;
struct sx sw_alloc_sx;

inline struct object_q *named_list(void *handle)
{
	return &swap_pager_object_list[((uintptr_t)handle >> 4) & (NOBJLISTS - 1)];
}
} // namespace

extern "C" {
int dmmax;
int nsw_rcount;
int nsw_wcount_sync;
int nsw_wcount_async;

void swap_pager_init(void)
{
	for (auto &list : swap_pager_object_list)
		TAILQ_INIT(&list);
	mtx_init(&sw_alloc_mtx, "swap_pager swhash", nullptr, MTX_DEF);
	mtx_init(&sw_dev_mtx, "swapdev", nullptr, MTX_DEF);
	sx_init(&sw_alloc_sx, "swspsx");
	dmmax = 32;
}

void swap_pager_freespace(vm_object_t, vm_pindex_t, vm_pindex_t) {}

void swap_pager_copy(vm_object_t, vm_object_t, vm_pindex_t, int) {}
}

static vm_object_t swap_pager_alloc(void *handle, uint64_t size,
    vm_prot_t prot __unused, uint64_t offset)
{
	vm_pindex_t pindex = (offset + size + PAGE_MASK) >> PAGE_SHIFT;
	vm_object_t object;

	if (handle == nullptr)
		return vm_object_allocate(OBJTYPE_SWAP, pindex);
	sx_xlock(&sw_alloc_sx);
	object = vm_pager_object_lookup(named_list(handle), handle);
	if (object != nullptr) {
		vm_object_reference(object);
	} else {
		object = vm_object_allocate(OBJTYPE_SWAP, pindex);
		object->handle = handle;
		mtx_lock(&sw_alloc_mtx);
		TAILQ_INSERT_TAIL(named_list(handle), object, pager_object_list);
		mtx_unlock(&sw_alloc_mtx);
	}
	sx_xunlock(&sw_alloc_sx);
	return object;
}

static void swap_pager_dealloc(vm_object_t object)
{
	if (object->handle != nullptr) {
		mtx_lock(&sw_alloc_mtx);
		TAILQ_REMOVE(named_list(object->handle), object,
		    pager_object_list);
		mtx_unlock(&sw_alloc_mtx);
	}
}

static int swap_pager_getpages(vm_object_t, vm_page_t *, int, int)
{
	return PAGER_FAIL;
}

static void swap_pager_putpages(vm_object_t, vm_page_t *, int count, int,
    int *rtvals)
{
	for (int i = 0; i < count; i++)
		rtvals[i] = PAGER_FAIL;
}

static int swap_pager_haspage(vm_object_t, vm_pindex_t, int *before,
    int *after)
{
	if (before != nullptr)
		*before = 0;
	if (after != nullptr)
		*after = 0;
	return 0;
}

static void swap_pager_unswapped(vm_page_t) {}

extern "C" {
struct pagerops swappagerops = {
    swap_pager_init, swap_pager_alloc, swap_pager_dealloc,
    swap_pager_getpages, swap_pager_putpages, swap_pager_haspage,
    swap_pager_unswapped,
};
}
