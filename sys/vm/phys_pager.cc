// The physical pager: wired, unmanaged, zero-filled memory objects,
// optionally shared by name.

#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {
// Must stay a power of two, since phys_pager_haspage builds its mask from it.
constexpr vm_pindex_t PHYSCLUSTER = 1024;
struct object_q phys_pager_object_list =
    TAILQ_HEAD_INITIALIZER(phys_pager_object_list);
struct mtx phys_pager_mtx;
int phys_pager_alloc_lock;   // 0 free, 1 held, -1 held with waiters
} // namespace

static void phys_pager_init(void)
{
	TAILQ_INIT(&phys_pager_object_list);
	mtx_init(&phys_pager_mtx, "phys_pager list", nullptr, MTX_DEF);
}

static vm_object_t phys_pager_alloc(void *handle, uint64_t size,
    vm_prot_t prot __unused, uint64_t foff)
{
	vm_object_t object;

	if (foff & PAGE_MASK)
		return nullptr;
	// The object's size is counted from its own start, so the offset is included. With 4096-byte
	// pages, offset 4096 and size 5000 give (4096 + 5000 + 4095) >> 12 = 3 pages.
	vm_pindex_t pindex = (foff + size + PAGE_MASK) >> PAGE_SHIFT;

	if (handle == nullptr)
		return vm_object_allocate(OBJTYPE_PHYS, pindex);

	mtx_lock(&Giant);
	// Giant is dropped while its holder sleeps, so it can't by itself keep the lookup and the
	// insert together; this flag does. A woken waiter tests again, because another one may have
	// taken the flag first.
	while (phys_pager_alloc_lock != 0) {
		phys_pager_alloc_lock = -1;
		msleep(&phys_pager_alloc_lock, &Giant, 68, "swpalc", 0);
	}
	phys_pager_alloc_lock = 1;

	object = vm_pager_object_lookup(&phys_pager_object_list, handle);
	if (object == nullptr) {
		object = vm_object_allocate(OBJTYPE_PHYS, pindex);
		object->handle = handle;
		mtx_lock(&phys_pager_mtx);
		TAILQ_INSERT_TAIL(&phys_pager_object_list, object,
		    pager_object_list);
		mtx_unlock(&phys_pager_mtx);
	} else {
		// A second user of the same handle shares the object, which may grow to the larger request
		// but is never shrunk.
		vm_object_reference(object);
		if (pindex > object->size)
			object->size = pindex;
	}
	if (phys_pager_alloc_lock == -1)
		wakeup(&phys_pager_alloc_lock);
	phys_pager_alloc_lock = 0;
	mtx_unlock(&Giant);
	return object;
}

static void phys_pager_dealloc(vm_object_t object)
{
	if (object->handle != nullptr) {
		mtx_lock(&phys_pager_mtx);
		TAILQ_REMOVE(&phys_pager_object_list, object, pager_object_list);
		mtx_unlock(&phys_pager_mtx);
	}
}

static int phys_pager_getpages(vm_object_t, vm_page_t *m, int count,
    int reqpage)
{
	for (int i = 0; i < count; i++) {
		// Pages with valid contents are left alone, and a page marked PG_ZERO is known to be
		// zero-filled already.
		if (m[i]->valid == 0) {
			if (!(m[i]->flags & PG_ZERO))
				pmap_zero_page(m[i]);
			m[i]->valid = VM_PAGE_BITS_ALL;
		}
	}
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++) {
		vm_page_unmanage(m[i]);
		m[i]->dirty = 0;
		// The requested page stays busy for the caller; its neighbours are released here.
		if (i != reqpage) {
			vm_page_flag_clear(m[i], PG_BUSY);
			m[i]->busy = 0;
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	return PAGER_OK;
}

static void phys_pager_putpages(vm_object_t, vm_page_t *, int, int, int *)
{
	panic("phys_pager_putpage called");
}

static int phys_pager_haspage(vm_object_t, vm_pindex_t pindex, int *before,
    int *after)
{
	// Clusters are aligned runs of 1024 pages. Page 1500 has base 1024, so 476 pages lie before it
	// and 1024 + 1023 - 1500 = 547 after it.
	vm_pindex_t base = pindex & ~(PHYSCLUSTER - 1);
	if (before != nullptr)
		*before = (int)(pindex - base);
	if (after != nullptr)
		*after = (int)(base + PHYSCLUSTER - 1 - pindex);
	return 1;
}

extern "C" {
struct pagerops physpagerops = {
    phys_pager_init, phys_pager_alloc, phys_pager_dealloc,
    phys_pager_getpages, phys_pager_putpages, phys_pager_haspage, nullptr,
};
}
