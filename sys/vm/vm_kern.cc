// Kernel memory: the kernel map, its submaps, and the page-granular
// allocators. kmem_malloc supplies the zone allocator (and through it
// malloc) from the kmem map with wired, unmanaged pages of kmem_object.

#include "sys/kernel.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "i386/include/md_var.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "i386/include/pmap.h"

extern "C" {
// The maps nest: kernel_map spans the kernel's address range, clean_map, exec_map and pipe_map are
// carved out of it, and buffer_map and pager_map out of clean_map. kmem_init must have set
// kernel_map before vm_ksubmap_init makes the others.
vm_map_t kernel_map;
vm_map_t kmem_map;
vm_map_t clean_map;
vm_map_t buffer_map;
vm_map_t pager_map;
vm_map_t exec_map;
vm_map_t pipe_map;
vm_map_t kld_map;
vm_offset_t kld_map_v;
vm_size_t kld_map_size;
// Used once, when exec_map is sized: 16 entries of 0x43000 bytes make 0x430000 bytes. Changing it
// afterwards has no effect on the map.
int exec_map_entries = 16;
TUNABLE_INT("vm.exec_map_entries", &exec_map_entries);
}

SYSCTL_INT(_vm, OID_AUTO, exec_map_entries, CTLFLAG_RD, &exec_map_entries, 0,
	   "Maximum number of simultaneous execs");

namespace {

// Counts failures that kmem_nopage_report does not log, so the next message shows how many there
// have been.
int kmem_nopage_errors;
struct timeval kmem_nopage_last;

// Whole pages; false when the size cannot be rounded without wrapping.
inline bool page_size_of(vm_size_t size, vm_size_t *out)
{
	// With 32-bit sizes and 4096-byte pages, 0xfffff000 is the largest size accepted; 0xfffff001
	// would round up to 0. A size of 0 passes and stays 0.
	if (size > ~(vm_size_t)0 - PAGE_MASK)
		return false;
	*out = round_page(size);
	return true;
}

// Takes an offset from VM_KERNEL_MAP_START, not an address, so each kernel address has one fixed
// page index in the kernel objects.
inline vm_pindex_t kernel_pindex(vm_offset_t offset) { return atop(offset); }

// Logs the first failure and then at most one a minute. Failures at 100, 130 and 165 seconds log
// counts 1 and 3; the second is only counted.
void kmem_nopage_report()
{
	struct timeval now;
	getmicrouptime(&now);
	kmem_nopage_errors++;
	if (kmem_nopage_errors == 1 || now.tv_sec - kmem_nopage_last.tv_sec >= 60) {
		kern_log(LOG_ERR, "Kernel out of physical pages (error count: %d)\n",
			 kmem_nopage_errors);
		kmem_nopage_last = now;
	}
}

} // namespace

// Creates the kernel map and enters the range below start, already used during boot, as taken, so
// later searches cannot hand it out.
extern "C" void kmem_init(vm_offset_t start, vm_offset_t end)
{
	vm_map_t m = vm_map_create(kernel_pmap, VM_KERNEL_MAP_START, end);
	m->system_map = 1;
	vm_map_lock(m);
	kernel_map = m;
	(void)vm_map_insert(m, nullptr, 0, VM_KERNEL_MAP_START, start, VM_PROT_ALL,
			    VM_PROT_ALL, MI_NOFAULT);
	vm_map_unlock(m);
}

extern "C" vm_map_t kld_mem_init(vm_offset_t start, vm_offset_t end)
{
	vm_map_t m = vm_map_create(nullptr, start, end);
	m->system_map = 1;
	kld_map = m;
	return m;
}

// --- Boot tables and kernel submaps ---------------------------------------

// The buffer cache places its headers among the boot tables once it is
// linked in. Without it there are no buffers, and the physical-buffer pool
// gets the smallest count the buffer cache would give it.
extern "C" caddr_t kern_vfs_bio_buffer_alloc(caddr_t v, long physmem_est)
    __attribute__((weak));

namespace {
// Eight times BUF_KVA equals PBUF_KVA, and the size of clean_map relies on it: (nbuf + 8 * nswbuf)
// * BUF_KVA is exactly buffer_map plus pager_map. If one constant changes, so must the factor.
constexpr vm_size_t BUF_KVA = 16384;          // address space of one buffer
constexpr vm_size_t PBUF_KVA = 131072;        // of one pager buffer
constexpr vm_size_t EXEC_ARG_KVA = 0x43000;   // of one exec's arguments
constexpr int NSWBUF_MIN = 16;

// Called twice by vm_ksubmap_init, first from address 0 to measure and then with real memory. Both
// passes must advance v by the same amount.
caddr_t lay_out_tables(caddr_t v, long physmem_est)
{
	v = kern_timeout_callwheel_alloc(v);
	auto bio = kern_vfs_bio_buffer_alloc;
	__asm__("" : "+r"(bio));   // a weak symbol's address may be 0
	if (bio != nullptr)
		v = bio(v, physmem_est);
	return v;
}
} // namespace

extern "C" void vm_ksubmap_init(struct kva_md_info *kmi)
{
	// The smaller of the map's size in pages and physical memory, so the tables are not scaled to
	// memory the kernel cannot map.
	long physmem_est = (long)atop(vm_map_max(kernel_map) - vm_map_min(kernel_map));
	if (physmem < physmem_est)
		physmem_est = physmem;

	// Starting from null, the address returned is the total size.
	vm_size_t size = (vm_size_t)(uintptr_t)lay_out_tables(nullptr, physmem_est);
	vm_offset_t firstaddr = kmem_alloc(kernel_map, size);
	if (firstaddr == 0)
		panic("startup: no room for tables");
	caddr_t v = lay_out_tables((caddr_t)firstaddr, physmem_est);
	// A difference means the second pass laid out more or less than was allocated, so tables could
	// run past the end.
	if ((vm_size_t)((uintptr_t)v - firstaddr) != size)
		panic("startup: table size inconsistency");
	if (nswbuf < NSWBUF_MIN)
		nswbuf = NSWBUF_MIN;

	vm_offset_t minaddr, maxaddr;
	clean_map = kmem_suballoc(kernel_map, &kmi->clean_sva, &kmi->clean_eva,
	    ((vm_size_t)nbuf + 8 * (vm_size_t)nswbuf) * BUF_KVA);
	// No buffers, no buffer map: a submap cannot be empty.
	if (nbuf > 0) {
		buffer_map = kmem_suballoc(clean_map, &kmi->buffer_sva, &kmi->buffer_eva,
		    (vm_size_t)nbuf * BUF_KVA);
		buffer_map->system_map = 1;
	}
	pager_map = kmem_suballoc(clean_map, &kmi->pager_sva, &kmi->pager_eva,
	    (vm_size_t)nswbuf * PBUF_KVA);
	pager_map->system_map = 1;
	exec_map = kmem_suballoc(kernel_map, &minaddr, &maxaddr,
	    (vm_size_t)exec_map_entries * EXEC_ARG_KVA);
	pipe_map = kmem_suballoc(kernel_map, &minaddr, &maxaddr, (vm_size_t)maxpipekva);
	kern_timeout_callwheel_init();
}

// Reserves addresses only: no object and no pages, so the caller must map its own, as
// vm_thread_new does. MI_NOFAULT marks the range as one that page faults must not fill. Returns 0
// on failure.
extern "C" vm_offset_t kmem_alloc_nofault(vm_map_t map, vm_size_t size)
{
	vm_size_t rsize;
	if (!page_size_of(size, &rsize))
		return 0;
	vm_offset_t addr = vm_map_min(map);
	if (vm_map_find(map, nullptr, 0, &addr, rsize, 1, VM_PROT_ALL, VM_PROT_ALL,
			MI_NOFAULT) != VMR_SUCCESS)
		return 0;
	return addr;
}

// Returns zeroed, wired memory, or 0 when the size wraps or the map has no room. May sleep for
// pages, so it is not for interrupt context.
extern "C" vm_offset_t kmem_alloc(vm_map_t map, vm_size_t size)
{
	vm_offset_t addr;
	if (!page_size_of(size, &size))
		return 0;

	vm_map_lock(map);
	if (vm_map_findspace(map, vm_map_min(map), size, &addr)) {
		vm_map_unlock(map);
		return 0;
	}
	// The offset follows from the address, so separate allocations never meet in the shared
	// object.
	vm_offset_t offset = addr - VM_KERNEL_MAP_START;
	// The map entry owns this reference and drops it when the range is removed.
	vm_object_reference(kernel_object);
	vm_map_insert(map, kernel_object, offset, addr, addr + size, VM_PROT_ALL,
		      VM_PROT_ALL, 0);
	vm_map_unlock(map);

	VM_OBJECT_LOCK(kernel_object);
	for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
		vm_page_t mem = vm_page_grab(kernel_object, kernel_pindex(offset + i),
		    VM_ALLOC_NO_BUSY | VM_ALLOC_ZERO | VM_ALLOC_RETRY);
		// VM_ALLOC_ZERO only asks for a zeroed page; PG_ZERO tells whether one was given.
		if ((mem->flags & PG_ZERO) == 0)
			pmap_zero_page(mem);
		mem->valid = VM_PAGE_BITS_ALL;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_unmanage(mem);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(kernel_object);

	(void)vm_map_wire(map, addr, addr + size, VM_MAP_WIRE_SYSTEM | VM_MAP_WIRE_NOHOLES);
	return addr;
}

extern "C" void kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size)
{
	(void)vm_map_remove(map, trunc_page(addr), round_page(addr + size));
}

// Waits for address space instead of failing, and reserves it without an object, so pages come in
// on first use. Ranges must go back through kmem_free_wakeup, which wakes the waiters.
extern "C" vm_offset_t kmem_alloc_wait(vm_map_t map, vm_size_t size)
{
	vm_offset_t addr;
	if (!page_size_of(size, &size))
		return 0;
	for (;;) {
		vm_map_lock(map);
		if (vm_map_findspace(map, vm_map_min(map), size, &addr) == 0)
			break;
		// A request larger than the whole map could never be met, and waiting for it would last
		// forever.
		if (vm_map_max(map) - vm_map_min(map) < size) {
			vm_map_unlock(map);
			return 0;
		}
		// Set under the map lock that kmem_free_wakeup also takes, so a free cannot slip in unseen
		// before the sleep.
		map->needs_wakeup = 1;
		vm_map_unlock_and_wait(map);
	}
	vm_map_insert(map, nullptr, 0, addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
	vm_map_unlock(map);
	return addr;
}

extern "C" void kmem_free_wakeup(vm_map_t map, vm_offset_t addr, vm_size_t size)
{
	vm_map_lock(map);
	(void)vm_map_delete(map, trunc_page(addr), round_page(addr + size));
	if (map->needs_wakeup) {
		map->needs_wakeup = 0;
		vm_map_wakeup(map);
	}
	vm_map_unlock(map);
}

// Works in steps under one map lock, apart from waits for memory: reserve the range, allocate its
// pages, mark the entry wired, then map the pages. M_NOWAIT returns 0 when space or pages run out;
// without it the call waits for pages, but a full map panics.
extern "C" vm_offset_t kmem_malloc(vm_map_t map, vm_size_t size, int flags)
{
	vm_offset_t addr;
	// A size that cannot be rounded to pages is no request at all.
	if (!page_size_of(size, &size))
		return 0;

	vm_map_lock(map);
	if (vm_map_findspace(map, vm_map_min(map), size, &addr)) {
		vm_map_unlock(map);
		if ((flags & M_NOWAIT) == 0)
			panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated",
			      (long)size, (long)map->size);
		return 0;
	}
	vm_offset_t offset = addr - VM_KERNEL_MAP_START;
	vm_object_reference(kmem_object);
	vm_map_insert(map, kmem_object, offset, addr, addr + size, VM_PROT_ALL,
		      VM_PROT_ALL, 0);

	// Only M_NOWAIT without M_USE_RESERVE gets the interrupt class; M_NOWAIT with M_USE_RESERVE,
	// and calls that may wait, get the system class.
	int pflags = ((flags & (M_NOWAIT | M_USE_RESERVE)) == M_NOWAIT) ? VM_ALLOC_INTERRUPT
									: VM_ALLOC_SYSTEM;
	pflags |= VM_ALLOC_WIRED;
	if (flags & M_ZERO)
		pflags |= VM_ALLOC_ZERO;

	VM_OBJECT_LOCK(kmem_object);
	for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
		vm_page_t m;
	retry:
		m = vm_page_alloc(kmem_object, kernel_pindex(offset + i), pflags);
		if (m == nullptr) {
			if ((flags & M_NOWAIT) == 0) {
				// Both locks are dropped since vm_wait sleeps and others may need them to free
				// memory. The range is already entered in the map, so it stays reserved, and the
				// same page is tried again.
				VM_OBJECT_UNLOCK(kmem_object);
				vm_map_unlock(map);
				vm_wait();
				vm_map_lock(map);
				VM_OBJECT_LOCK(kmem_object);
				goto retry;
			}
			// Give back what was taken; the range goes with them.
			while (i != 0) {
				// Stepping back first skips the page that failed: a failure at 0x3000 frees
				// 0x2000, 0x1000 and 0.
				i -= PAGE_SIZE;
				m = vm_page_lookup(kmem_object, kernel_pindex(offset + i));
				mtx_lock(&vm_page_queue_mtx);
				vm_page_unwire(m, 0);
				vm_page_free(m);
				mtx_unlock(&vm_page_queue_mtx);
			}
			VM_OBJECT_UNLOCK(kmem_object);
			vm_map_delete(map, addr, addr + size);
			vm_map_unlock(map);
			kmem_nopage_report();
			return 0;
		}
		if ((flags & M_ZERO) && (m->flags & PG_ZERO) == 0)
			pmap_zero_page(m);
		m->valid = VM_PAGE_BITS_ALL;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_unmanage(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(kmem_object);

	vm_map_entry_t entry;
	if (!vm_map_lookup_entry(map, addr, &entry) || entry->start != addr ||
	    entry->end != addr + size || entry->wired_count != 0)
		panic("kmem_malloc: entry not found or misaligned");
	// Set by hand because the pages were allocated wired; vm_map_wire would wire them again.
	// Merging with neighbours waits until after the check above, which needs an entry of exactly
	// this range.
	entry->wired_count = 1;
	vm_map_simplify_entry(map, entry);

	VM_OBJECT_LOCK(kmem_object);
	for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
		vm_page_t m = vm_page_lookup(kmem_object, kernel_pindex(offset + i));
		pmap_enter(kernel_pmap, addr + i, m, VM_PROT_ALL, 1);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_flag_set(m, PG_WRITEABLE | PG_REFERENCED);
		// The pages were allocated busy and are released only once mapped.
		vm_page_wakeup(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(kmem_object);
	vm_map_unlock(map);
	return addr;
}

// Takes a range out of the parent and turns it into a map of its own on the same pmap. Returns the
// bounds through min and max; failure panics, so callers need no check.
extern "C" vm_map_t kmem_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max,
				  vm_size_t size)
{
	size = round_page(size);
	*min = vm_map_min(parent);
	int ret = vm_map_find(parent, nullptr, 0, min, size, 1, VM_PROT_ALL,
			      VM_PROT_ALL, 0);
	if (ret != VMR_SUCCESS) {
		printf("kmem_suballoc: bad status return of %d.\n", ret);
		panic("kmem_suballoc");
	}
	*max = *min + size;
	vm_map_t result = vm_map_create(vm_map_pmap(parent), *min, *max);
	if (result == nullptr)
		panic("kmem_suballoc: cannot create submap");
	if (vm_map_submap(parent, *min, *max, result) != VMR_SUCCESS)
		panic("kmem_suballoc: unable to change range to submap");
	return result;
}

// Returns ENOBUFS when free pages or kmem address space run low, and 0 otherwise.
extern "C" int vm_map_veto(void)
{
	if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe)
		return ENOBUFS;
	// One sixteenth of kmem, at most 0x1400000 bytes (20 MB): 256 MB gives 16 MB, while 512 MB
	// would give 32 MB and is cut to 20.
	u_long low = vm_kmem_size / 16;
	if (low > 0x1400000)
		low = 0x1400000;
	if (vm_kmem_map_free < low)
		return ENOBUFS;
	return 0;
}

// --- Page records of slabs ------------------------------------------------

extern "C" struct vm_page *kmem_page_of(vm_offset_t va)
{
	vm_paddr_t pa = pmap_kextract(va);
	if (pa == 0)
		return nullptr;
	// The array starts at first_page: with first_page 0x100, physical address 0x123000 is page
	// 0x123 and index 0x23. The index is signed so that a page below the start shows as negative.
	long idx = (long)atop(pa) - first_page;
	if (idx < 0 || idx >= vm_page_array_size)
		return nullptr;
	return &vm_page_array[idx];
}
