// Physically contiguous kernel memory: find a run of free (or freeable)
// pages inside a physical window, take it off the queues, map it into the
// kernel map backed by kernel_object and wire it.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

extern "C" {
// Read at each contigmalloc call, so a change through the sysctl counts from the next allocation
// on. Nonzero picks contigmalloc1, zero vm_page_alloc_contig.
int vm_old_contigmalloc;
}
TUNABLE_INT("vm.old_contigmalloc", &vm_old_contigmalloc);
SYSCTL_INT(_vm, OID_AUTO, old_contigmalloc, CTLFLAG_RW, &vm_old_contigmalloc,
    0, "Use the old contigmalloc algorithm");

// A later layer: the page daemon's writer.
extern "C" int vm_pageout_flush(vm_page_t *mc, int count, int flags)
    __attribute__((weak));

// Free and cached pages sit on one queue per colour, numbered from a base. Taking the colour off
// gives the base: a page of colour 5 on queue PQ_FREE + 5 yields PQ_FREE.
static inline int page_queue(vm_page_t m) { return m->queue - m->color; }
static inline bool free_or_cached(vm_page_t m)
{
	return page_queue(m) == PQ_FREE || page_queue(m) == PQ_CACHE;
}
static inline bool launderable(vm_page_t m)
{
	// These two queues are not split by colour, so the raw queue number is compared.
	return m->queue == PQ_ACTIVE || m->queue == PQ_INACTIVE;
}

// Tries to make an active or inactive page reusable. Called with the page queue lock held and
// returns with it held, but may drop it in between. A 0 does not promise that m is now cached: a
// held or still dirty page also ends there, so the caller must test its queue again. EAGAIN means
// skip this page, EBUSY that the call slept.
extern "C" int vm_contig_launder_page(vm_page_t m)
{
	vm_object_t object = m->object;

	// Elsewhere the object lock is taken before the page queue lock. Here the queue lock is
	// already held, so only a try is possible; blocking could deadlock.
	if (object == nullptr || !VM_OBJECT_TRYLOCK(object))
		return EAGAIN;
	if (vm_page_sleep_if_busy(m, 1, "vpctw0")) {
		VM_OBJECT_UNLOCK(object);
		// The sleep gave up the page queue lock; callers expect it back.
		mtx_lock(&vm_page_queue_mtx);
		return EBUSY;
	}
	vm_page_test_dirty(m);
	// Removing the mappings can carry a modified bit over into m->dirty, which is why dirty is
	// tested again right after. Caching the page on the earlier answer could lose a write.
	if (m->dirty == 0 && m->hold_count == 0)
		pmap_remove_all(m);
	if (m->dirty) {
		if (object->type == OBJTYPE_DEAD) {
			VM_OBJECT_UNLOCK(object);
			return EAGAIN;
		}
		if (object->type == OBJTYPE_VNODE) {
			struct vnode *vp = (struct vnode *)object->handle;
			struct thread *td = curthread;
			struct mount *mp = nullptr;
			mtx_unlock(&vm_page_queue_mtx);
			// The reference keeps the object alive while its lock and the queue lock are dropped,
			// which the waits for the write gate and the vnode need.
			vm_object_reference_locked(object);
			VM_OBJECT_UNLOCK(object);
			(void)vn_start_write(vp, &mp, VW_WAIT);
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			VM_OBJECT_LOCK(object);
			vm_object_page_clean(object, 0, 0, CLEAN_SYNC);
			VM_OBJECT_UNLOCK(object);
			VOP_UNLOCK(vp, 0, td);
			vm_object_deallocate(object);
			vn_finished_write(mp);
			mtx_lock(&vm_page_queue_mtx);
			return 0;
		}
		if (object->type == OBJTYPE_SWAP || object->type == OBJTYPE_DEFAULT) {
			vm_page_t m_tmp = m;
			// The symbol is weak: with no page writer linked in, its address is null and the page
			// simply stays dirty.
			if (&vm_pageout_flush != nullptr)
				(void)vm_pageout_flush(&m_tmp, 1, PAGER_PUT_SYNC);
			VM_OBJECT_UNLOCK(object);
			return 0;
		}
	} else if (m->hold_count == 0) {
		vm_page_cache(m);
	}
	VM_OBJECT_UNLOCK(object);
	return 0;
}

// Launders at most one page of the queue and returns 1 once a page gave 0. It stops there because
// the lock may have been dropped, which makes the saved next pointer stale. Returns 0 when a page
// was busy or none could be handled.
extern "C" int vm_contig_launder(int queue)
{
	vm_page_t m, next;

	for (m = TAILQ_FIRST(&vm_page_queues[queue].pl); m != nullptr; m = next) {
		next = TAILQ_NEXT(m, queue_link);
		if (m->flags & PG_MARKER)
			continue;
		int error = vm_contig_launder_page(m);
		if (error == 0)
			return 1;
		if (error == EBUSY)
			return 0;
	}
	return 0;
}

// Takes a page off its free queue and resets it for the new owner. The queue is checked under the
// free queue lock; EAGAIN leaves the page untouched if it is no longer free.
extern "C" int vm_contig_unqueue_free(vm_page_t m)
{
	int error = 0;

	mtx_lock_spin(&vm_page_queue_free_mtx);
	if (page_queue(m) == PQ_FREE)
		vm_pageq_remove_nowakeup(m);
	else
		error = EAGAIN;
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	if (error)
		return error;
	m->valid = VM_PAGE_BITS_ALL;
	if (m->flags & PG_ZERO)
		vm_page_zero_count--;
	// PG_ZERO survives the reset so that contig_map can skip clearing a page already zeroed.
	m->flags = PG_UNMANAGED | (m->flags & PG_ZERO);
	m->wire_count = 0;
	m->busy = 0;
	return 0;
}

// The caller holds the page queue lock; vm_page_release_contig is the form that takes it. A count
// of 0 does nothing, which the cleanup in vm_page_alloc_contig relies on.
extern "C" void vm_page_release_contigl(vm_page_t m, uint64_t npages)
{
	for (uint64_t i = 0; i < npages; i++)
		vm_page_free_toq(&m[i]);
}

extern "C" void vm_page_release_contig(vm_page_t m, uint64_t npages)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_release_contigl(m, npages);
	mtx_unlock(&vm_page_queue_mtx);
}

// A cached page can be freed when nobody holds or is paging it.
static bool free_cached(vm_page_t m)
{
	vm_object_t object = m->object;

	if (m->hold_count != 0 || object == nullptr || !VM_OBJECT_TRYLOCK(object))
		return false;
	if ((m->flags & PG_BUSY) || m->busy != 0) {
		VM_OBJECT_UNLOCK(object);
		return false;
	}
	vm_page_free(m);
	VM_OBJECT_UNLOCK(object);
	return true;
}

// Tells whether a run of size bytes may start at m. Only m's own queue is looked at; the caller
// checks the pages after it.
static bool candidate(vm_page_t m, vm_paddr_t size, vm_paddr_t low,
    vm_paddr_t high, vm_offset_t alignment, vm_offset_t boundary, int pass)
{
	vm_paddr_t pa = VM_PAGE_TO_PHYS(m);

	if (!free_or_cached(m) && !(pass == 1 && launderable(m)))
		return false;
	// high is exclusive: with high 0x1000000 and size 0x10000 the last start allowed is 0xFF0000.
	if (pa < low || (uint64_t)pa + size > high)
		return false;
	if (alignment != 0 && (pa & (alignment - 1)) != 0)
		return false;
	// First and last byte must agree in all bits from the boundary up. With boundary 0x4000 and
	// size 0x2000, a start of 0x3000 ends at 0x4FFF; the xor 0x7FFF keeps bit 0x4000, so it is
	// refused. A start of 0x2000 ends at 0x3FFF and passes.
	if (boundary != 0 &&
	    ((pa ^ ((uint64_t)pa + size - 1)) & ~(uint64_t)(boundary - 1)) != 0)
		return false;
	return true;
}

// Searches from the top of the window down, then takes the pages of the run one by one. The result
// is off the queues but neither mapped nor wired: it goes to contigmalloc2 or back through
// vm_page_release_contig. Returns null when both passes fail.
extern "C" vm_page_t vm_page_alloc_contig(uint64_t npages, vm_paddr_t low,
    vm_paddr_t high, vm_offset_t alignment, vm_offset_t boundary)
{
	uint64_t size = npages << PAGE_SHIFT;

	if (size == 0)
		panic("vm_page_alloc_contig: size must not be 0");
	if ((alignment & (alignment - 1)) != 0)
		panic("vm_page_alloc_contig: alignment must be a power of 2");
	if ((boundary & (boundary - 1)) != 0)
		panic("vm_page_alloc_contig: boundary must be a power of 2");

	// Laundering may wait for I/O, so it is left to the second pass, after free and cached pages
	// alone gave no run.
	for (int pass = 0; pass < 2; pass++) {
		mtx_lock(&vm_page_queue_mtx);
		uint64_t top = (uint64_t)high >> PAGE_SHIFT;
		if (top > (uint64_t)vm_page_array_size)
			top = (uint64_t)vm_page_array_size;
		// A run longer than the searchable array cannot fit.
		if (npages > top) {
			mtx_unlock(&vm_page_queue_mtx);
			continue;
		}
		int64_t start = (int64_t)(top - npages), i, j;
again:
		for (i = start; i >= 0; i--)
			if (candidate(&vm_page_array[i], size, low, high,
				alignment, boundary, pass))
				break;
		if (i < 0) {
			mtx_unlock(&vm_page_queue_mtx);
			continue;
		}
		for (j = i + (int64_t)npages - 1; j > i; j--) {
			vm_page_t m = &vm_page_array[j];
			if (m->phys_addr != vm_page_array[j - 1].phys_addr + PAGE_SIZE ||
			    !(free_or_cached(m) || (pass == 1 && launderable(m)))) {
				// No run holding page j together with j - 1 can work, so the next try ends just
				// below j. With npages 4, i 100 and a bad page 102, the search resumes at 98,
				// covering 98 to 101.
				start = j - (int64_t)npages;
				goto again;
			}
		}
		for (j = i + (int64_t)npages - 1; j >= i; j--) {
			vm_page_t m = &vm_page_array[j];
			// Laundering can drop the queue lock, so the page's state is read afresh on each
			// round. A cached page is freed first and then taken from the free queue.
			for (;;) {
				if (!free_or_cached(m)) {
					// Only pass 1 may turn an active or
					// inactive page into a free or cached one.
					if (pass == 0 || !launderable(m) ||
					    vm_contig_launder_page(m) != 0 ||
					    !free_or_cached(m))
						goto cleanup;
				}
				if (page_queue(m) == PQ_CACHE && !free_cached(m))
					goto cleanup;
				if (vm_contig_unqueue_free(m) == 0)
					break;
				// Not on a free queue after all: look again.
			}
		}
		mtx_unlock(&vm_page_queue_mtx);
		return &vm_page_array[i];
cleanup:
		// Pages above j were already taken and go back. With i 100, npages 4 and a failure at j
		// 101, that is 102 and 103, and the search goes on from 97.
		vm_page_release_contigl(&vm_page_array[j + 1],
		    (uint64_t)(i + (int64_t)npages - 1 - j));
		start = j - (int64_t)npages;
		goto again;
	}
	return nullptr;
}

// Maps a taken run into the kernel map at a fresh address and wires it.
static void *contig_map(vm_map_t map, vm_page_t m, uint64_t npages, int flags,
    bool locked)
{
	vm_object_t object = kernel_object;
	vm_size_t size = (vm_size_t)(npages << PAGE_SHIFT);
	vm_offset_t addr;

	// The map lock is released on both ways out, even if the caller took it. On null the pages
	// still belong to the caller.
	if (!locked)
		vm_map_lock(map);
	if (vm_map_findspace(map, vm_map_min(map), size, &addr)) {
		vm_map_unlock(map);
		return nullptr;
	}
	vm_object_reference(object);
	(void)vm_map_insert(map, object, addr - VM_KERNEL_MAP_START, addr,
	    addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
	vm_map_unlock(map);

	VM_OBJECT_LOCK(object);
	for (uint64_t i = 0; i < npages; i++) {
		// A page's index in kernel_object follows from its kernel address, matching the offset
		// given to vm_map_insert.
		vm_page_insert(&m[i], object,
		    atop(addr + (i << PAGE_SHIFT) - VM_KERNEL_MAP_START));
		if ((flags & M_ZERO) && !(m[i].flags & PG_ZERO))
			pmap_zero_page(&m[i]);
	}
	VM_OBJECT_UNLOCK(object);
	(void)vm_map_wire(map, addr, addr + size,
	    VM_MAP_WIRE_SYSTEM | VM_MAP_WIRE_NOHOLES);
	return (void *)addr;
}

extern "C" void *contigmalloc2(vm_page_t m, uint64_t npages, int flags)
{
	return contig_map(kernel_map, m, npages, flags, false);
}

// Searches upward from the start of the array, up to three times, laundering after a failed search
// except the last.
static void *contigmalloc1(unsigned long size, struct malloc_type *type __unused,
    int flags, vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
    unsigned long boundary, vm_map_t map)
{
	int i, start = 0;
	vm_paddr_t phys;

	size = round_page(size);
	if (size == 0)
		panic("contigmalloc1: size must not be 0");
	if ((alignment & (alignment - 1)) != 0)
		panic("contigmalloc1: alignment must be a power of 2");
	if ((boundary & (boundary - 1)) != 0)
		panic("contigmalloc1: boundary must be a power of 2");
	int npages = (int)(size >> PAGE_SHIFT);

	for (int pass = 2; pass >= 0; pass--) {
		mtx_lock(&vm_page_queue_mtx);
// Entered with only the page queue lock held; the inner label is for jumps that hold the free
// queue lock as well.
again0:
		mtx_lock_spin(&vm_page_queue_free_mtx);
again:
		// The whole array: it has records for the holes between the
		// ranges too, so the first v_page_count records need not reach
		// the top of memory.
		for (i = start; i < vm_page_array_size; i++) {
			vm_page_t m = &vm_page_array[i];
			phys = VM_PAGE_TO_PHYS(m);
			if (free_or_cached(m) && phys >= low && phys < high &&
			    (alignment == 0 || (phys & (alignment - 1)) == 0) &&
			    (boundary == 0 ||
				((phys ^ (phys + size - 1)) & ~(boundary - 1)) == 0))
				break;
		}
		if (i >= vm_page_array_size ||
		    ((uint64_t)VM_PAGE_TO_PHYS(&vm_page_array[i]) + size) > high) {
			mtx_unlock_spin(&vm_page_queue_free_mtx);
			if (pass > 0) {
				// The lengths, read once, bound the loop: a clean but held page counts as
				// laundered without leaving its queue, and could otherwise be picked forever.
				int inactl = vm_page_queues[PQ_INACTIVE].lcnt;
				int actl = vm_page_queues[PQ_ACTIVE].lcnt;
				for (;;) {
					if (inactl > 0 && vm_contig_launder(PQ_INACTIVE)) {
						inactl--;
						continue;
					}
					if (actl > 0 && vm_contig_launder(PQ_ACTIVE)) {
						actl--;
						continue;
					}
					break;
				}
			}
			mtx_unlock(&vm_page_queue_mtx);
			continue;
		}
		start = i;
		if (i + npages > vm_page_array_size) {
			start++;
			goto again;
		}
		for (i = start + 1; i < start + npages; i++) {
			vm_page_t m = &vm_page_array[i];
			if (VM_PAGE_TO_PHYS(m) != VM_PAGE_TO_PHYS(m - 1) + PAGE_SIZE ||
			    !free_or_cached(m)) {
				start++;
				goto again;
			}
		}
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		for (i = start; i < start + npages; i++) {
			vm_page_t m = &vm_page_array[i];
			if (page_queue(m) == PQ_CACHE && !free_cached(m)) {
				start++;
				goto again0;
			}
		}
		// The free queue lock was dropped while cached pages were freed, so the whole run is
		// checked again under it.
		mtx_lock_spin(&vm_page_queue_free_mtx);
		for (i = start; i < start + npages; i++) {
			if (page_queue(&vm_page_array[i]) != PQ_FREE) {
				start++;
				goto again;
			}
		}
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		for (i = start; i < start + npages; i++)
			(void)vm_contig_unqueue_free(&vm_page_array[i]);
		mtx_unlock(&vm_page_queue_mtx);

		void *addr = contig_map(map, &vm_page_array[start],
		    (uint64_t)npages, flags, false);
		if (addr == nullptr) {
			vm_page_release_contig(&vm_page_array[start],
			    (uint64_t)npages);
			return nullptr;
		}
		return addr;
	}
	return nullptr;
}

// Giant is held throughout the search and mapping. Of the flags only M_ZERO is looked at; null can
// come back whatever the others say.
extern "C" void *contigmalloc(unsigned long size, struct malloc_type *type,
    int flags, vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
    unsigned long boundary)
{
	void *ret;
	uint64_t npgs = round_page(size) >> PAGE_SHIFT;

	mtx_lock(&Giant);
	if (vm_old_contigmalloc) {
		ret = contigmalloc1(size, type, flags, low, high, alignment,
		    boundary, kernel_map);
	} else {
		vm_page_t pages = vm_page_alloc_contig(npgs, low, high, alignment,
		    boundary);
		if (pages == nullptr) {
			ret = nullptr;
		} else {
			ret = contigmalloc2(pages, npgs, flags);
			if (ret == nullptr)
				vm_page_release_contig(pages, npgs);
		}
	}
	mtx_unlock(&Giant);
	// Charges whole pages, as contigfree credits them: with 4096-byte pages a request of 5000
	// counts as 8192 both times.
	if (ret != nullptr)
		malloc_type_allocated(type, (unsigned long)(npgs << PAGE_SHIFT));
	return ret;
}

extern "C" void contigfree(void *addr, unsigned long size, struct malloc_type *type)
{
	kmem_free(kernel_map, (vm_offset_t)addr, size);
	malloc_type_freed(type, round_page(size));
}
