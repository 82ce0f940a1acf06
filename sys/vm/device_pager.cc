// The device pager: maps a character device's memory, as its mmap routine
// reports it, with fake page records that no page queue owns.

#include "sys/conf.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "vm/uma.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {
// Device objects that dev_pager_alloc can find again by handle, so repeated mappings of one device
// share a single object.
struct object_q dev_pager_object_list =
    TAILQ_HEAD_INITIALIZER(dev_pager_object_list);
// Held across lookup and insertion, so two callers with the same handle cannot both miss and
// create two objects. It is an sx lock because the allocation in between may sleep; dev_pager_mtx
// covers just the list links.
struct sx dev_pager_sx;
struct mtx dev_pager_mtx;
} // namespace

// Fake page records: never freed to the page allocator, only back here.
static uma_zone_t fakepg_zone;

static vm_page_t fakepg_alloc(void)
{
	return (vm_page_t)uma_zalloc(fakepg_zone, M_WAITOK | M_ZERO);
}

static void fakepg_free(vm_page_t m) { uma_zfree(fakepg_zone, m); }

static vm_page_t dev_pager_getfake(vm_paddr_t paddr)
{
	vm_page_t m = fakepg_alloc();

	// The page starts busy, fully valid and wired once on no queue, so its queue_link is free to
	// chain it on the object's devp_pglist.
	m->flags = PG_BUSY | PG_FAKE;
	m->valid = VM_PAGE_BITS_ALL;
	m->dirty = 0;
	m->busy = 0;
	m->queue = PQ_NONE;
	m->object = nullptr;
	m->wire_count = 1;
	m->hold_count = 0;
	m->phys_addr = paddr;
	pmap_page_init(m);
	return m;
}

static void dev_pager_putfake(vm_page_t m)
{
	if (!(m->flags & PG_FAKE))
		panic("dev_pager_putfake: bad page");
	fakepg_free(m);
}

static void dev_pager_updatefake(vm_page_t m, vm_paddr_t paddr)
{
	if (!(m->flags & PG_FAKE))
		panic("dev_pager_updatefake: bad page");
	m->phys_addr = paddr;
	m->valid = VM_PAGE_BITS_ALL;
}

static void dev_pager_init(void)
{
	TAILQ_INIT(&dev_pager_object_list);
	sx_init(&dev_pager_sx, "dev_pager create");
	mtx_init(&dev_pager_mtx, "dev_pager list", nullptr, MTX_DEF);
	fakepg_zone = uma_zcreate("DP fakepg", sizeof(struct vm_page), nullptr,
	    nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
	    UMA_ZONE_NOFREE | UMA_ZONE_VM);
}

static vm_object_t dev_pager_alloc(void *handle, uint64_t size, vm_prot_t prot,
    uint64_t foff)
{
	auto *dev = (struct cdev *)handle;
	struct cdevsw *csw;
	vm_object_t object;
	vm_paddr_t paddr;

	if (foff & PAGE_MASK)
		return nullptr;
	csw = dev_refthread(dev);
	if (csw == nullptr)
		return nullptr;

	mtx_lock(&Giant);
	uint64_t npages = (size + PAGE_MASK) >> PAGE_SHIFT;
	// Probe each page first, so a range the device refuses in part fails before an object is
	// created or grown. The addresses found here are dropped; dev_pager_getpages asks again at
	// fault time.
	for (uint64_t off = foff; npages--; off += PAGE_SIZE) {
		if ((*csw->d_mmap)(dev, (vm_offset_t)off, &paddr, (int)prot) != 0) {
			mtx_unlock(&Giant);
			dev_relthread(dev);
			return nullptr;
		}
	}

	sx_xlock(&dev_pager_sx);
	// The object is indexed from device offset 0, so its size includes the pages before foff. With
	// 4096-byte pages, foff 0x1000 and size 0x1800 probe two pages, at 0x1000 and 0x2000, but give
	// a pindex of 3.
	vm_pindex_t pindex = (foff + size + PAGE_MASK) >> PAGE_SHIFT;
	object = vm_pager_object_lookup(&dev_pager_object_list, handle);
	if (object == nullptr) {
		object = vm_object_allocate(OBJTYPE_DEVICE, pindex);
		object->handle = handle;
		TAILQ_INIT(&object->un_pager.devp.devp_pglist);
		mtx_lock(&dev_pager_mtx);
		TAILQ_INSERT_TAIL(&dev_pager_object_list, object,
		    pager_object_list);
		mtx_unlock(&dev_pager_mtx);
	} else {
		vm_object_reference(object);
		// A shared object grows to the furthest end requested and is not shrunk here, since
		// earlier mappings may use the tail.
		if (pindex > object->size)
			object->size = pindex;
	}
	sx_xunlock(&dev_pager_sx);
	mtx_unlock(&Giant);
	dev_relthread(dev);
	return object;
}

static void dev_pager_dealloc(vm_object_t object)
{
	vm_page_t m;

	mtx_lock(&dev_pager_mtx);
	TAILQ_REMOVE(&dev_pager_object_list, object, pager_object_list);
	mtx_unlock(&dev_pager_mtx);
	while ((m = TAILQ_FIRST(&object->un_pager.devp.devp_pglist)) != nullptr) {
		TAILQ_REMOVE(&object->un_pager.devp.devp_pglist, m, queue_link);
		dev_pager_putfake(m);
	}
}

// Frees every page of the array but the one at keep (-1: all of them).
static void free_others(vm_page_t *m, int count, int keep)
{
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++)
		if (i != keep)
			vm_page_free(m[i]);
	mtx_unlock(&vm_page_queue_mtx);
}

static int dev_pager_getpages(vm_object_t object, vm_page_t *m, int count,
    int reqpage)
{
	vm_pindex_t pindex = m[reqpage]->pindex;
	auto *dev = (struct cdev *)object->handle;
	struct cdevsw *csw;
	vm_paddr_t paddr = 0;
	int error;

	// Entered with the object locked. The lock is dropped because taking Giant and calling the
	// driver may sleep, and each return path takes it again.
	VM_OBJECT_UNLOCK(object);
	csw = dev_refthread(dev);
	if (csw == nullptr)
		panic("dev_pager_getpage: no cdevsw");
	mtx_lock(&Giant);
	error = (*csw->d_mmap)(dev, (vm_offset_t)(pindex << PAGE_SHIFT), &paddr,
	    VM_PROT_READ);
	mtx_unlock(&Giant);
	dev_relthread(dev);

	// The device no longer maps this offset: no address to hand out.
	if (error != 0) {
		VM_OBJECT_LOCK(object);
		if (count > 1)
			free_others(m, count, reqpage);
		return PAGER_BAD;
	}

	// A fake page from an earlier fault is kept and just given the current address. Otherwise the
	// caller's ordinary pages are all replaced by one new fake page.
	if (m[reqpage]->flags & PG_FAKE) {
		VM_OBJECT_LOCK(object);
		dev_pager_updatefake(m[reqpage], paddr);
		if (count > 1)
			free_others(m, count, reqpage);
	} else {
		// Allocated before relocking the object, since the M_WAITOK allocation can sleep.
		vm_page_t page = dev_pager_getfake(paddr);
		VM_OBJECT_LOCK(object);
		TAILQ_INSERT_TAIL(&object->un_pager.devp.devp_pglist, page,
		    queue_link);
		// The requested page must go too: it still occupies pindex, where the fake page is
		// inserted next.
		free_others(m, count, -1);
		vm_page_insert(page, object, pindex);
		m[reqpage] = page;
	}
	return PAGER_OK;
}

static void dev_pager_putpages(vm_object_t, vm_page_t *, int, int, int *)
{
	panic("dev_pager_putpage called");
}

static int dev_pager_haspage(vm_object_t, vm_pindex_t, int *before, int *after)
{
	if (before != nullptr)
		*before = 0;
	if (after != nullptr)
		*after = 0;
	// Claims every index but no neighbours, so faults are not clustered; an offset the device
	// refuses shows up later as PAGER_BAD.
	return 1;
}

extern "C" {
struct pagerops devicepagerops = {
    dev_pager_init, dev_pager_alloc, dev_pager_dealloc, dev_pager_getpages,
    dev_pager_putpages, dev_pager_haspage, nullptr,
};
}
