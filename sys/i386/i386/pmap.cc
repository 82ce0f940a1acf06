// The physical map: start-up and the kernel-only mappings (the kernel
// address space after the boot page tables, the reserved windows, the
// recursive mapping, device and temporary mappings), kernel page-table
// growth, user maps, and the per-mapping operations with their pv lists.

#include "sys/msgbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "i386/include/specialreg.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/malloc.h"
#include "i386/include/pcb.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/uma.h"
#include "vm/vm_pager.h"

extern "C" {
struct pmap kernel_pmap_store;
vm_offset_t virtual_avail;   // first kernel address left to the VM layer
vm_offset_t virtual_end;     // end of kernel space
vm_offset_t kernel_vm_end;   // 0 until the first pmap_growkernel
// Number of kernel page tables. pmap_bootstrap sets it to NKPT and the first pmap_growkernel
// recounts it; pmap_pinit copies this many kernel slots into a new directory and pmap_release
// clears the same number again, plus the recursive slot.
int nkpt;

// One set of copy windows for the one processor. Its lock must be held from mapping a window to
// unmapping it, because window_map panics on an entry that is still in use.
struct sysmaps sysmaps_pcpu[1];
pt_entry_t *CMAP1, *CMAP3;
caddr_t CADDR1, CADDR3;
caddr_t crashdumpmap;        // 16 pages for the dump writers
caddr_t ptvmmap;             // one page for the memory device
// PMAP1 is guarded by the page-queue lock, PMAP2 by PMAP2mutex. With two windows, a path that
// holds only a map lock can look up an entry without disturbing a pmap_pte_quick result.
pt_entry_t *PMAP1, *PMAP2;   // windows onto foreign page tables
caddr_t PADDR1, PADDR2;
int PMAP1changed, PMAP1unchanged;
struct kva_md_info kmi;
}

// Maps that carry their own list link here, the kernel's included. pmap_growkernel walks the list
// to store a new kernel directory entry in each, so a map must be linked before it can miss one.
static LIST_HEAD(, pmap) allpmaps = LIST_HEAD_INITIALIZER(allpmaps);
static struct mtx allpmaps_lock;
static struct mtx PMAP2mutex;

// Processor flags for a kernel mapping.
static inline pt_entry_t kmap_bits(void) { return PG_RW | PG_V | pgeflag; }

// With 4 MB pages, the start moves up to the next 4 MB boundary, clear of any large page that maps
// the end of the kernel image: 0xc0812000 becomes 0xc0c00000. Without them the address is returned
// unchanged.
extern "C" vm_offset_t pmap_kmem_choose(vm_offset_t addr)
{
	vm_offset_t newaddr = addr;
	if (cpu_feature & CPUID_PSE)
		newaddr = round_4mpage(addr);
	return newaddr;
}

// Runs on the boot page tables, with the recursive mapping already working, since vtopte is used
// at once. Order matters: the windows are carved out first, then virtual_avail moves past them,
// and the low identity map goes last.
extern "C" void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t loadaddr __unused)
{
	virtual_avail = (vm_offset_t)firstaddr + KERNBASE;
	virtual_avail = pmap_kmem_choose(virtual_avail);
	virtual_end = VM_MAX_KERNEL_ADDRESS;

	// The kernel's map is the boot directory, active everywhere.
	PMAP_LOCK_INIT(kernel_pmap);
	kernel_pmap->pm_pdir = (pd_entry_t *)(KERNBASE + IdlePTD);
	// Every processor bit is set, so the kernel map counts as active whatever user map is loaded.
	kernel_pmap->pm_active = ~0u;
	TAILQ_INIT(&kernel_pmap->pm_pvlist);
	LIST_INIT(&allpmaps);
	mtx_init(&allpmaps_lock, "allpmaps", nullptr, MTX_SPIN);
	mtx_lock_spin(&allpmaps_lock);
	LIST_INSERT_HEAD(&allpmaps, kernel_pmap, pm_list);
	mtx_unlock_spin(&allpmaps_lock);
	nkpt = NKPT;

	// Reserve the windows, each with its page-table entry.
	vm_offset_t va = virtual_avail;
	// Page-table entries of consecutive pages are consecutive in PTmap, so this pointer can
	// advance in step with va. The lambda below depends on that.
	pt_entry_t *pte = vtopte(va);
	auto sysmap = [&](int pages, caddr_t *vp, pt_entry_t **pp) {
		*vp = (caddr_t)va;
		// Windows that are filled through pmap_kenter need no saved entry pointer and pass
		// nullptr.
		if (pp != nullptr)
			*pp = pte;
		va += pages * PAGE_SIZE;
		pte += pages;
	};
	// These two windows serve pmap_copy_page as source and destination; pmap_zero_page_area uses
	// the second one alone.
	struct sysmaps *sm = &sysmaps_pcpu[0];
	mtx_init(&sm->lock, "SYSMAPS", nullptr, MTX_DEF);
	sysmap(1, &sm->CADDR1, &sm->CMAP1);
	sysmap(1, &sm->CADDR2, &sm->CMAP2);
	sysmap(1, &CADDR1, &CMAP1);
	sysmap(1, &CADDR3, &CMAP3);
	*CMAP3 = 0;
	// Sixteen consecutive pages: pmap_kenter_temporary indexes them with i from 0 to 15, and a
	// larger i would overwrite the windows that follow.
	sysmap(16, &crashdumpmap, nullptr);
	sysmap(1, &ptvmmap, nullptr);
	caddr_t mb;
	sysmap(atop(round_page(MSGBUF_SIZE)), &mb, nullptr);
	msgbufp = (struct msgbuf *)mb;
	sysmap(1, &PADDR1, &PMAP1);
	sysmap(1, &PADDR2, &PMAP2);
	mtx_init(&PMAP2mutex, "PMAP2", nullptr, MTX_DEF);
	// From here on the windows lie below virtual_avail, so neither pmap_bootstrap_alloc_kva nor a
	// later owner of the space above it can hand them out.
	virtual_avail = va;
	// btext checked that these fit in the bootstrap tables.
	static_assert(4 + 16 + 1 + atop(round_page(MSGBUF_SIZE)) + 2 == BOOTSTRAP_WINDOW_PAGES);

	// Drop the start-up identity map of low memory.
	*CMAP1 = 0;
	// Clears the first NKPT directory slots, 4 MB of address space apiece. The kernel already runs
	// at its KERNBASE addresses and does not need them.
	for (int i = 0; i < NKPT; i++)
		PTD_base[i] = 0;
	// Clearing directory slots in memory does not touch translations the processor has cached, so
	// the flush is what really ends the identity map.
	invltlb();

	pmap_set_pg();
}

// Make the kernel image's mappings global.
extern "C" void pmap_set_pg(void)
{
	// Zero means global pages are not in use, and kmap_bits then adds nothing either.
	if (pgeflag == 0)
		return;
	vm_offset_t endva = KERNBASE + KERNend;
	// A large-page kernel has its flags in directory entries, one per 4 MB; otherwise they sit in
	// the page-table entries, one per 4 KB.
	if (pseflag) {
		for (vm_offset_t va = KERNBASE + KERNLOAD; va < endva; va += NBPDR) {
			// The directory is updated through both of its addresses, the recursive view and the
			// pointer held by the kernel map.
			pdir_pde(PTD_base, va) |= pgeflag;
			pdir_pde(kernel_pmap->pm_pdir, va) |= pgeflag;
			invltlb();
		}
	} else {
		for (vm_offset_t va = (vm_offset_t)btext; va < endva; va += PAGE_SIZE) {
			pt_entry_t *pte = vtopte(va);
			// Empty entries stay 0, because code elsewhere takes any nonzero entry as a mapping.
			if (*pte)
				*pte |= pgeflag;
			invltlb();
		}
	}
}

// Writes the entry without flushing. A caller that replaces a live mapping must invalidate the
// address itself, as pmap_kenter_temporary, pmap_map and pmap_mapdev do. The page table for va
// must already exist.
extern "C" void pmap_kenter(vm_offset_t va, vm_paddr_t pa)
{
	*vtopte(va) = (pa & PG_FRAME) | kmap_bits();
}

// Also leaves the flush to the caller; pmap_qremove and pmap_unmapdev clear a whole run first and
// then invalidate it once.
extern "C" void pmap_kremove(vm_offset_t va)
{
	*vtopte(va) = 0;
}

// The physical address behind a kernel address, through the recursive map
// (a 4 MB directory entry maps the address directly).
extern "C" vm_paddr_t pmap_kextract(vm_offset_t va)
{
	// The directory entry has to be read first: under a 4 MB entry there is no page table for
	// vtopte to reach. For example, a large entry with frame 0x00800000 and va 0xc0912345 gives
	// offset 0x112345 and so address 0x00912345.
	pd_entry_t pde = pdir_pde(PTD_base, va);
	if (pde & PG_PS)
		return (pde & ~(vm_paddr_t)PDRMASK) | (va & PDRMASK);
	if ((pde & PG_V) == 0)
		return 0;
	return (*vtopte(va) & PG_FRAME) | (va & PAGE_MASK);
}

// The same for an address that must be mapped: a zero frame means the
// caller handed an address nothing backs.
extern "C" vm_paddr_t kvtop(vm_offset_t va)
{
	pd_entry_t pde = pdir_pde(PTD_base, va);
	vm_paddr_t frame;
	if (pde & PG_PS)
		frame = pde & ~(vm_paddr_t)PDRMASK;
	else if (pde & PG_V)
		frame = *vtopte(va) & PG_FRAME;
	else
		frame = 0;
	// Physical page 0 is refused together with unmapped addresses, because both show up as a zero
	// frame.
	if (frame == 0)
		panic("kvtop: zero page frame");
	return frame | (va & ((pde & PG_PS) ? PDRMASK : PAGE_MASK));
}

// Outside the ISA hole every address may be memory.
extern "C" int is_physical_memory(vm_paddr_t addr)
{
	// The hole is half open: 0x9ffff and 0x100000 count as memory, 0xa0000 and 0xfffff do not.
	return !(addr >= 0xa0000 && addr < 0x100000);
}

// Marks the page holding the process's page directory (the one the
// memory-clearing pass must keep: it runs on it).
extern "C" void pmap_tag_pde_pages(struct proc *p, int flags)
{
	if (p == nullptr || p->p_vmspace == nullptr)
		return;
	pd_entry_t *pdir = p->p_vmspace->pmap.pm_pdir;
	if (pdir == nullptr)
		return;
	vm_paddr_t pa = pmap_kextract((vm_offset_t)pdir);
	// vm_page_array starts at frame first_page, so the index is relative to it. It is signed so
	// that a frame below first_page comes out negative and is rejected.
	long idx = (long)atop(pa) - first_page;
	if (pa == 0 || idx < 0 || idx >= vm_page_array_size)
		return;
	vm_page_flag_set(&vm_page_array[idx], (uint16_t)flags);
}

// Whether the map's page tables are the ones seen through PTmap.
static inline bool pmap_is_current(pmap_t pmap)
{
	// Slot PTDPTDI of a directory points at the directory itself. If this map's slot holds the
	// same frame as the one seen through PTD_base, the loaded directory is this map's and vtopte
	// reaches its entries.
	return pmap == kernel_pmap ||
	    (pmap->pm_pdir[PTDPTDI] & PG_FRAME) == (PTD_base[PTDPTDI] & PG_FRAME);
}

// A foreign map's entries are reached through the PMAP2 window, held
// until pmap_pte_release.
extern "C" pt_entry_t *pmap_pte(pmap_t pmap, vm_offset_t va)
{
	// For va 0x08049000 the directory slot is 0x08049000 >> 22 = 32, and the index within that
	// page table is 0x49 = 73.
	pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
	if (pde == 0)
		return nullptr;
	// For a 4 MB mapping the directory entry itself is returned, so callers that may meet one must
	// check PG_PS before treating the result as a 4 KB entry.
	if (pde & PG_PS)
		return &pmap->pm_pdir[va >> PDRSHIFT];
	if (pmap_is_current(pmap))
		return vtopte(va);
	// Taken only on the foreign-map path. A caller must release one result before asking for
	// another, or it would block on its own lock.
	mtx_lock(&PMAP2mutex);
	pd_entry_t newpf = pde & PG_FRAME;
	// Only the frames are compared. If the window already shows the wanted page table, both the
	// store and the flush are saved.
	if ((*PMAP2 & PG_FRAME) != newpf) {
		*PMAP2 = newpf | PG_RW | PG_V | PG_A | PG_M;
		// Without this, the processor could go on reading the previous page table through the
		// cached translation of PADDR2.
		invlpg((vm_offset_t)PADDR2);
	}
	return (pt_entry_t *)PADDR2 + (atop(va) & (NPTEPG - 1));
}

static inline void pmap_pte_release(pt_entry_t *pte)
{
	// Works out from the address alone whether the lock was taken: an entry inside the PADDR2 page
	// came through the window, while PTmap and directory pointers, and nullptr, did not. It must
	// therefore be given the pointer pmap_pte returned, unmodified.
	if ((pt_entry_t *)((vm_offset_t)pte & ~(vm_offset_t)PAGE_MASK) ==
	    (pt_entry_t *)PADDR2)
		mtx_unlock(&PMAP2mutex);
}

// The same through PMAP1, without a lock: the caller holds the page-queue
// lock and stays on this processor.
extern "C" pt_entry_t *pmap_pte_quick(pmap_t pmap, vm_offset_t va)
{
	pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
	if (pde == 0)
		return nullptr;
	if (pde & PG_PS)
		return &pmap->pm_pdir[va >> PDRSHIFT];
	if (pmap_is_current(pmap))
		return vtopte(va);
	// The result stays usable only until the next call that needs a different foreign page table,
	// since that call points the same window elsewhere.
	pd_entry_t newpf = pde & PG_FRAME;
	if ((*PMAP1 & PG_FRAME) != newpf) {
		*PMAP1 = newpf | PG_RW | PG_V | PG_A | PG_M;
		invlpg((vm_offset_t)PADDR1);
		PMAP1changed++;
	} else
		PMAP1unchanged++;
	return (pt_entry_t *)PADDR1 + (atop(va) & (NPTEPG - 1));
}

// Maps pa at page i of the dump window but returns the start of the window, so a caller can enter
// several pages one by one and then use them as a single buffer.
extern "C" void *pmap_kenter_temporary(vm_paddr_t pa, int i)
{
	vm_offset_t va = (vm_offset_t)crashdumpmap + i * PAGE_SIZE;
	pmap_kenter(va, pa);
	invlpg(va);
	return crashdumpmap;
}

// Maps [start, end) at *virt, advances *virt past it and returns the old value. An empty range
// maps nothing and leaves *virt as it was. The page tables for the range must exist, as none are
// allocated here.
extern "C" vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start,
				vm_paddr_t end, int prot __unused)
{
	vm_offset_t va = *virt, sva = *virt;
	while (start < end) {
		pmap_kenter(va, start);
		va += PAGE_SIZE;
		start += PAGE_SIZE;
	}
	pmap_invalidate_range(kernel_pmap, sva, va);
	*virt = va;
	return sva;
}

extern "C" vm_offset_t kmem_alloc_nofault(vm_map_t map, vm_size_t size);
extern "C" void kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size);

// Kernel address space before the VM layer's kernel map exists: taken from
// virtual_avail, inside the boot page tables (nkpt tables from kernbase).
// Once the kernel map exists, the space above virtual_avail belongs to it
// (the first reservations there are the zones' own), so taking more from
// here would hand out pages already in use: kmem_alloc_nofault serves then.
extern "C" vm_offset_t pmap_bootstrap_alloc_kva(vm_size_t size)
{
	if (kernel_map != nullptr)
		panic("pmap_bootstrap_alloc_kva: kernel map is up");
	vm_offset_t va = virtual_avail;
	size = round_page(size);
	// The limit is the end of the boot page tables, beyond which vtopte would have no table behind
	// it. The second test catches a size that wraps past the top of the address space; either way
	// the caller gets 0.
	if (va + size > KERNBASE + (vm_offset_t)nkpt * NBPDR || va + size < va)
		return 0;
	virtual_avail += size;
	return va;
}

static void pmap_free_kva(vm_offset_t va, vm_size_t size)
{
	// virtual_avail stays put once the kernel map exists: ranges above it
	// came from the map; those below stay in its boot reservation.
	if (kernel_map != nullptr) {
		if (va >= virtual_avail)
			kmem_free(kernel_map, va, size);
		return;
	}
	// Only the most recent range can go back.
	if (va + round_page(size) == virtual_avail)
		virtual_avail = va;
}

// Handles unaligned device ranges by mapping whole pages and adding the offset back at the end. A
// range starting at page offset 0xff0 with size 0x20 rounds 0x1010 up to 0x2000, so two pages are
// mapped and the result points 0xff0 into the first.
extern "C" void *pmap_mapdev(vm_paddr_t pa, vm_size_t size)
{
	vm_offset_t offset = pa & PAGE_MASK;
	size = round_page(offset + size);
	pa = trunc_page(pa);

	vm_offset_t va;
	// Ranges wholly below KERNLOAD use their fixed address at KERNBASE + pa and take no new
	// address space, which is why pmap_unmapdev leaves such addresses alone.
	if (pa < KERNLOAD && pa + size <= KERNLOAD) {
		va = KERNBASE + pa;
	} else {
		va = kernel_map != nullptr ? kmem_alloc_nofault(kernel_map, size) :
					     pmap_bootstrap_alloc_kva(size);
		if (va == 0)
			panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
	}
	vm_offset_t tmpva = va;
	for (; size > 0; size -= PAGE_SIZE) {
		pmap_kenter(tmpva, pa);
		tmpva += PAGE_SIZE;
		pa += PAGE_SIZE;
	}
	// One flush over the run replaces any stale translation; size has counted down to 0 by now, so
	// tmpva marks the end.
	pmap_invalidate_range(kernel_pmap, va, tmpva);
	return (void *)(va + offset);
}

// Needs the address and size as given to and returned by pmap_mapdev, since it repeats the same
// rounding to find the pages.
extern "C" void pmap_unmapdev(vm_offset_t va, vm_size_t size)
{
	if (va >= KERNBASE && va + size <= KERNBASE + KERNLOAD)
		return;
	vm_offset_t base = trunc_page(va);
	vm_offset_t offset = va & PAGE_MASK;
	size = round_page(offset + size);
	for (vm_offset_t tmpva = base; tmpva < base + size; tmpva += PAGE_SIZE)
		pmap_kremove(tmpva);
	// The flush comes before the addresses are given back, so the next user of the range cannot
	// hit an old translation.
	pmap_invalidate_range(kernel_pmap, base, base + size);
	pmap_free_kva(base, size);
}

static inline bool pmap_is_active(pmap_t pmap)
{
	// A map that is loaded on no processor has no translations worth flushing, because loading its
	// directory later drops the non-global ones. The kernel map is present in every address space
	// and is always flushed.
	return pmap == kernel_pmap || pmap->pm_active != 0;
}

extern "C" void pmap_invalidate_page(pmap_t pmap, vm_offset_t va)
{
	if (pmap_is_active(pmap))
		invlpg(va);
}

extern "C" void pmap_invalidate_range(pmap_t pmap, vm_offset_t sva, vm_offset_t eva)
{
	if (pmap_is_active(pmap))
		for (vm_offset_t va = sva; va < eva; va += PAGE_SIZE)
			invlpg(va);
}

extern "C" void pmap_invalidate_all(pmap_t pmap)
{
	if (pmap_is_active(pmap))
		invltlb();
}

extern "C" void pmap_init2(void) {}

static int kvm_size(SYSCTL_HANDLER_ARGS)
{
	unsigned long ksize = VM_MAX_KERNEL_ADDRESS - KERNBASE;
	return sysctl_handle_long(oidp, &ksize, 0, req);
}
SYSCTL_PROC(_vm, OID_AUTO, kvm_size, CTLTYPE_LONG | CTLFLAG_RD, 0, 0, kvm_size,
	    "IU", "Size of KVM");

// Counts the space above the last grown page table, not the free holes below it.
static int kvm_free(SYSCTL_HANDLER_ARGS)
{
	unsigned long kfree = VM_MAX_KERNEL_ADDRESS - kernel_vm_end;
	return sysctl_handle_long(oidp, &kfree, 0, req);
}
SYSCTL_PROC(_vm, OID_AUTO, kvm_free, CTLTYPE_LONG | CTLFLAG_RD, 0, 0, kvm_free,
	    "IU", "Amount of KVM free");

SYSCTL_INT(_debug, OID_AUTO, PMAP1changed, CTLFLAG_RD, &PMAP1changed, 0,
	   "Number of times pmap_pte_quick changed PMAP1");
SYSCTL_INT(_debug, OID_AUTO, PMAP1unchanged, CTLFLAG_RD, &PMAP1unchanged, 0,
	   "Number of times pmap_pte_quick didn't change PMAP1");

SYSCTL_INT(_vm, OID_AUTO, shpgperproc, CTLFLAG_RD, &shpgperproc, 0, "");

// --- Odds and ends --------------------------------------------------------

// One processor: a thread can never migrate, so pinning it to the
// processor around the PMAP1 window has nothing to do.
static inline void pmap_pin(void) {}
static inline void pmap_unpin(void) {}

// The exchange is atomic, so an accessed or modified bit the processor sets just before the swap
// comes back in the old value. A separate read and write could lose that bit, and with it the
// knowledge that a page is dirty.
static inline pt_entry_t pte_load_store(pt_entry_t *ptep, pt_entry_t v)
{
	return __atomic_exchange_n(ptep, v, __ATOMIC_SEQ_CST);
}

static inline pt_entry_t pte_load_clear(pt_entry_t *ptep)
{
	return pte_load_store(ptep, 0);
}

// Modified bits inside the clean-buffer range stay with the buffer cache.
static inline bool pmap_track_modified(vm_offset_t va)
{
	return va < kmi.clean_sva || va >= kmi.clean_eva;
}

static inline vm_page_t pte_to_page(pt_entry_t pte)
{
	return PHYS_TO_VM_PAGE(pte & PG_FRAME);
}

// Directory slot end for range walks: the next 4 MB boundary, stopping at
// the last kernel page rather than wrapping.
static inline vm_offset_t pdnext(vm_offset_t va)
{
	// From 0xffc00000 on, adding 4 MB would wrap to 0 and a range walk would start over from the
	// bottom. Lower addresses round up normally: 0x00401000 gives 0x00800000.
	if (va > 0xffbff000u)
		return VM_MAX_KERNEL_ADDRESS;
	return (va + NBPDR) & ~(vm_offset_t)PDRMASK;
}

// pv_list must be set up before the page is first mapped; from then on pv_list_count has to match
// its length, because pmap_remove_entry uses it to choose a search.
extern "C" void pmap_page_init(struct vm_page *m)
{
	TAILQ_INIT(&m->md.pv_list);
	m->md.pv_list_count = 0;
}

// --- The pv-entry allocator ------------------------------------------------
// The "PV ENTRY" zone draws its pages from its own object, which caps it
// at pv_entry_max entries.

extern "C" {
int pv_entry_count, pv_entry_max, pv_entry_high_water;
int shpgperproc = 200;
int pmap_pagedaemon_waken;
}

static uma_zone_t pvzone;
static struct vm_object pvzone_obj;

// Does not sleep, since the callers hold the page-queue lock and a map lock. It may therefore
// return nullptr.
static pv_entry_t pv_zalloc(void)
{
	return (pv_entry_t)uma_zalloc(pvzone, M_NOWAIT);
}

static void pv_zfree(pv_entry_t pv)
{
	uma_zfree(pvzone, pv);
}

// Crossing the high-water mark wakes the daemons once; pmap_pagedaemon_waken suppresses further
// wakeups while it stays set. The warning comes at about nine tenths of the limit, which leaves
// entries to go on with while pages are being reclaimed.
extern "C" pv_entry_t get_pv_entry(void)
{
	pv_entry_count++;
	if (pv_entry_count > pv_entry_high_water && pmap_pagedaemon_waken == 0) {
		pmap_pagedaemon_waken = 1;
		vmuncachedaemon_wakeup();
		pagedaemon_wakeup();
	}
	return pv_zalloc();
}

extern "C" void free_pv_entry(pv_entry_t pv)
{
	pv_entry_count--;
	pv_zfree(pv);
}

// Creates the zone and fixes its limit. It must run before the first managed mapping, as
// pmap_insert_entry panics when it gets no entry.
extern "C" void pmap_init(void)
{
	pvzone = uma_zcreate("PV ENTRY", sizeof(struct pv_entry), nullptr, nullptr,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_VM | UMA_ZONE_NOFREE);
	int entries = 0;
	quad_t q; // at least an entry a page, or mappings wait for ever
	if (tunable_fetch_range("vm.pmap.pv_entries", &q, cnt.v_page_count, 0x7fffffff)) entries = (int)q;
	if (entries != 0) {
		pv_entry_max = entries;
	} else {
		// Without a usable tunable the limit grows with memory. With 512 MB, maxproc at most 531
		// and no per-process setting, procs is 532 and shpg is 2 * 200 = 400, so the limit is
		// 212800 plus one entry per managed page.
		uint64_t memory = (uint64_t)Maxmem * PAGE_SIZE;
		int procs = maxproc;
		if (procs <= 531 && memory > 0x10000000)
			procs = 532;
		int shpg = 0;
		TUNABLE_INT_FETCH("vm.pmap.shpgperproc", &shpg);
		// The memory size is rounded up to units of 256 MB at 200 entries apiece; the cap of 800
		// is reached once memory exceeds 768 MB.
		if (shpg == 0)
			shpg = (int)((memory + 0x10000000 - 1) / 0x10000000) * 200;
		if (shpg > 800)
			shpg = 800;
		shpgperproc = shpg;
		pv_entry_max = procs * shpgperproc + (int)cnt.v_page_count;
	}
	// Dividing first keeps the product within an int for large limits.
	pv_entry_high_water = (pv_entry_max / 10) * 9;
	uma_zone_set_obj(pvzone, &pvzone_obj, pv_entry_max);
}

// Records a managed mapping; page-queue lock and map lock held.
static void pmap_insert_entry(pmap_t pmap, vm_offset_t va, vm_page_t m)
{
	pv_entry_t pv = get_pv_entry();
	if (pv == nullptr)
		panic("%s: no pv entries", "pmap_insert_entry");
	pv->pv_va = va;
	pv->pv_pmap = pmap;
	// The entry goes on two lists: the map's, used to tear down an address space, and the page's,
	// used to find every managed mapping of a page. Both must be kept in step with the page-table
	// entry.
	TAILQ_INSERT_TAIL(&pmap->pm_pvlist, pv, pv_plist);
	TAILQ_INSERT_TAIL(&m->md.pv_list, pv, pv_list);
	m->md.pv_list_count++;
}

static void pmap_remove_entry(pmap_t pmap, vm_page_t m, vm_offset_t va)
{
	pv_entry_t pv;
	// Search the shorter list.
	if (m->md.pv_list_count < pmap->pm_stats.resident_count) {
		TAILQ_FOREACH(pv, &m->md.pv_list, pv_list)
			if (pmap == pv->pv_pmap && va == pv->pv_va)
				break;
	} else {
		TAILQ_FOREACH(pv, &pmap->pm_pvlist, pv_plist)
			if (va == pv->pv_va)
				break;
	}
	KASSERT(pv != nullptr, ("pmap_remove_entry: pv not found"));
	if (pv == nullptr)
		return;
	TAILQ_REMOVE(&m->md.pv_list, pv, pv_list);
	m->md.pv_list_count--;
	// With no managed mapping left, nothing can write to the page through one, so the flag that
	// sends pmap_clear_write looking for writable mappings is dropped.
	if (TAILQ_EMPTY(&m->md.pv_list))
		vm_page_flag_clear(m, PG_WRITEABLE);
	TAILQ_REMOVE(&pmap->pm_pvlist, pv, pv_plist);
	free_pv_entry(pv);
}

// --- User page-table pages -------------------------------------------------

static int _pmap_unwire_pte_hold(pmap_t pmap, vm_page_t m)
{
	// The page's pindex is the directory slot it was allocated for, so no address is needed to
	// find the entry to clear.
	pmap->pm_pdir[m->pindex] = 0;
	// Page-table pages count towards resident_count along with the pages they map.
	--pmap->pm_stats.resident_count;
	// The page table was also visible as a page in PTmap. That translation must go too, or vtopte
	// would reach a page that has been freed.
	if (pmap_is_current(pmap))
		invlpg((vm_offset_t)PTmap + (vm_offset_t)m->pindex * PAGE_SIZE);
	// Every entry of the table is 0 again.
	vm_page_free_zero(m);
	cnt.v_wire_count--;
	return 1;
}

// A user page table's wire count is the number of mappings in it plus temporary holds. Returns 1
// when the last one goes and the table is freed, after which pointers into it must not be used.
static inline int pmap_unwire_pte_hold(pmap_t pmap, vm_page_t m)
{
	--m->wire_count;
	if (m->wire_count == 0)
		return _pmap_unwire_pte_hold(pmap, m);
	return 0;
}

// Drops the hold the mapping of va had on its page table.
static int pmap_unuse_pt(pmap_t pmap, vm_offset_t va)
{
	// Kernel page tables are not reference counted and stay once allocated.
	if (va >= VM_MAXUSER_ADDRESS)
		return 0;
	pd_entry_t ptepde = pmap->pm_pdir[va >> PDRSHIFT];
	return pmap_unwire_pte_hold(pmap, pte_to_page(ptepde));
}

// Allocates and installs the table for one directory slot. The wired allocation starts with a wire
// count of 1, which is the hold for the mapping the caller is about to enter.
static vm_page_t _pmap_allocpte(pmap_t pmap, u_int ptepindex, bool wait)
{
	vm_page_t m = vm_page_alloc(nullptr, ptepindex,
	    VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT | VM_ALLOC_WIRED | VM_ALLOC_ZERO);
	if (m == nullptr) {
		if (wait) {
			// Both locks are dropped for the sleep and retaken with the page-queue lock first, the
			// order used throughout. Holding them would keep other threads from freeing the memory
			// waited for.
			PMAP_UNLOCK(pmap);
			mtx_unlock(&vm_page_queue_mtx);
			vm_wait();
			mtx_lock(&vm_page_queue_mtx);
			PMAP_LOCK(pmap);
		}
		// The caller retries: the directory may have changed.
		return nullptr;
	}
	// The table must be all zeros before the directory points to it, otherwise the processor could
	// use leftover contents as mappings.
	if ((m->flags & PG_ZERO) == 0)
		pmap_zero_page(m);
	pmap->pm_stats.resident_count++;
	pmap->pm_pdir[ptepindex] = VM_PAGE_TO_PHYS(m) | PG_U | PG_RW | PG_V | PG_A | PG_M;
	return m;
}

// Returns the page table for va with one extra hold, which the caller must either turn into a
// mapping or drop. Without wait it can return nullptr.
static vm_page_t pmap_allocpte(pmap_t pmap, vm_offset_t va, bool wait)
{
	u_int ptepindex = va >> PDRSHIFT;
	vm_page_t m;
	do {
		pd_entry_t ptepa = pmap->pm_pdir[ptepindex];
		// A 4 MB mapping in the way goes: the page table replaces it.
		if (ptepa & PG_PS) {
			pmap->pm_pdir[ptepindex] = 0;
			ptepa = 0;
			// A 4 MB mapping was counted as 1024 resident pages.
			pmap->pm_stats.resident_count -= NBPDR / PAGE_SIZE;
			pmap_invalidate_all(pmap);
		}
		if (ptepa != 0) {
			m = pte_to_page(ptepa);
			m->wire_count++;
		} else
			m = _pmap_allocpte(pmap, ptepindex, wait);
	} while (m == nullptr && wait);
	return m;
}

// --- Entering mappings -----------------------------------------------------

// pmap_enter's work; without wait a missing page table that cannot be had
// at once maps nothing (KERN_RESOURCE_SHORTAGE).
static int pmap_enter_common(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_prot_t prot,
    boolean_t wired, bool wait)
{
	va = trunc_page(va);
	KASSERT(va <= VM_MAX_KERNEL_ADDRESS, ("pmap_enter: toobig"));
	KASSERT(va < VM_MAXUSER_ADDRESS || va >= KERNBASE,
	    ("pmap_enter: invalid to pmap_enter page table pages (va: 0x%x)", va));

	vm_page_t mpte = nullptr;
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	PMAP_LOCK(pmap);
	// Kernel addresses skip this step: their page tables must already exist, and mpte stays
	// nullptr to say there is no hold to manage.
	if (va < VM_MAXUSER_ADDRESS &&
	    (mpte = pmap_allocpte(pmap, va, wait)) == nullptr) {
		pmap_unpin();
		mtx_unlock(&vm_page_queue_mtx);
		PMAP_UNLOCK(pmap);
		return KERN_RESOURCE_SHORTAGE;
	}

	// Looked up after pmap_allocpte, which may have installed the page table or replaced a 4 MB
	// entry in the slot.
	pt_entry_t *pte = pmap_pte_quick(pmap, va);
	if (pte == nullptr)
		panic("pmap_enter: invalid page directory pdir=%#jx, va=%#x\n",
		    (uintmax_t)pmap->pm_pdir[PTDPTDI], va);
	vm_paddr_t pa = VM_PAGE_TO_PHYS(m);
	vm_page_t om = nullptr;
	pt_entry_t origpte = *pte;
	vm_paddr_t opa = origpte & PG_FRAME;
	if (origpte & PG_PS) {
		printf("pmap_enter: va %p, pte %p, origpte %p\n", (void *)va, (void *)pte,
		    (void *)origpte);
		panic("pmap_enter: attempted pmap_enter on 4MB page");
	}

	if (origpte != 0 && opa == pa) {
		// Same page: only the wiring or protection may change.
		if (wired && (origpte & PG_W) == 0)
			pmap->pm_stats.wired_count++;
		else if (!wired && (origpte & PG_W))
			pmap->pm_stats.wired_count--;
		// pmap_allocpte added a hold for this call, but the mapping already had one, so the extra
		// is given back.
		if (mpte != nullptr)
			mpte->wire_count--;
		if (origpte & PG_MANAGED) {
			om = m;
			pa |= PG_MANAGED;
		}
	} else {
		// A different page was mapped here: its wiring and pv entry are undone first.
		// resident_count does not change, since one page takes the place of another.
		if (opa != 0) {
			if (origpte & PG_W)
				pmap->pm_stats.wired_count--;
			if (origpte & PG_MANAGED) {
				om = PHYS_TO_VM_PAGE(opa);
				pmap_remove_entry(pmap, om, va);
			}
			if (mpte != nullptr) {
				// The replaced mapping's hold carries over to the new one, so the hold just taken
				// is surplus.
				mpte->wire_count--;
				KASSERT(mpte->wire_count > 0,
				    ("pmap_enter: missing reference to page table page, va: 0x%x",
					va));
			}
		} else
			pmap->pm_stats.resident_count++;
		// Fictitious and unmanaged pages get no pv entry and no PG_MANAGED, which later keeps the
		// removal code from searching for one.
		if ((m->flags & (PG_FAKE | PG_UNMANAGED)) == 0) {
			pmap_insert_entry(pmap, va, m);
			pa |= PG_MANAGED;
		}
		if (wired)
			pmap->pm_stats.wired_count++;
	}

	pt_entry_t newpte = (pt_entry_t)(pa | PG_V);
	if (prot & VM_PROT_WRITE) {
		newpte |= PG_RW;
		// Marking the page here is what makes a later pmap_clear_write walk its mappings instead
		// of returning at once.
		if (pa & PG_MANAGED)
			vm_page_flag_set(m, PG_WRITEABLE);
	}
	if (wired)
		newpte |= PG_W;
	if (va < VM_MAXUSER_ADDRESS)
		newpte |= PG_U;
	if (pmap == kernel_pmap)
		newpte |= pgeflag;

	// Accessed and modified bits are left out of the comparison because the processor sets them.
	// If nothing else differs, the entry is not written and keeps them.
	if ((origpte & ~(pt_entry_t)(PG_M | PG_A)) != newpte) {
		if (origpte & PG_V) {
			bool invlva = false;
			// The old entry is read again by the exchange, because its accessed and modified bits
			// may have changed since it was first read.
			origpte = pte_load_store(pte, newpte | PG_A);
			// The processor does not cache a translation without setting the accessed bit, so a
			// change of frame needs a flush only when that bit was set.
			if (origpte & PG_A) {
				if (origpte & PG_MANAGED)
					vm_page_flag_set(om, PG_REFERENCED);
				if (opa != VM_PAGE_TO_PHYS(m))
					invlva = true;
			}
			// The dirty state belongs to the old page and must be passed on before the entry that
			// held it is forgotten. If write permission is being taken away, the cached writable
			// translation has to go as well.
			if (origpte & PG_M) {
				if ((origpte & PG_MANAGED) && pmap_track_modified(va))
					vm_page_dirty(om);
				if ((prot & VM_PROT_WRITE) == 0)
					invlva = true;
			}
			if (invlva)
				pmap_invalidate_page(pmap, va);
		} else
			*pte = newpte | PG_A;
	}
	pmap_unpin();
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pmap);
	return KERN_SUCCESS;
}

extern "C" void pmap_enter(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_prot_t prot,
    boolean_t wired)
{
	(void)pmap_enter_common(pmap, va, m, prot, wired, true);
}

// The fault path's form: it waits for memory itself, where a kill can end
// the wait.
extern "C" int pmap_enter_try(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_prot_t prot,
    boolean_t wired)
{
	return pmap_enter_common(pmap, va, m, prot, wired, false);
}

// A read-only, unwired mapping where there is none; the page table used is
// the hint for the next call. Page-queue lock and the page's object lock
// held; the map must be current.
extern "C" vm_page_t pmap_enter_quick(pmap_t pmap, vm_offset_t va, vm_page_t m,
    vm_page_t mpte)
{
	KASSERT(va < KERNBASE || va >= VM_MAX_KERNEL_ADDRESS || pmap == kernel_pmap,
	    ("pmap_enter_quick: kernel address in a user map"));
	PMAP_LOCK(pmap);
	if (va < VM_MAXUSER_ADDRESS) {
		u_int ptepindex = va >> PDRSHIFT;
		// Neighbouring pages usually share a page table, so passing back the previous result saves
		// the directory lookup. The hint counts only if its pindex is this address's slot.
		if (mpte != nullptr && mpte->pindex == ptepindex) {
			mpte->wire_count++;
		} else {
			for (;;) {
				// Read anew on each pass, since another thread may have installed the table while
				// the locks were dropped.
				pd_entry_t ptepa = pmap->pm_pdir[ptepindex];
				if (ptepa != 0) {
					if (ptepa & PG_PS)
						panic("pmap_enter_quick: unexpected mapping into 4MB page");
					mpte = pte_to_page(ptepa);
					mpte->wire_count++;
					break;
				}
				mpte = _pmap_allocpte(pmap, ptepindex, false);
				if (mpte != nullptr)
					break;
				// Wait for memory with the page kept busy; a user
				// request being killed maps nothing (the mapping is
				// only a head start).
				PMAP_UNLOCK(pmap);
				// The page is marked busy so that it is not freed or reused while the queue lock
				// and the object lock are released.
				vm_page_busy(m);
				vm_object_t object = m->object;
				mtx_unlock(&vm_page_queue_mtx);
				if (object != nullptr)
					VM_OBJECT_UNLOCK(object);
				bool go_on = vm_wait_killable();
				if (object != nullptr)
					VM_OBJECT_LOCK(object);
				// The locks the caller came in with are held again before either outcome; the map
				// lock is retaken only if the loop goes on.
				mtx_lock(&vm_page_queue_mtx);
				vm_page_wakeup(m);
				if (!go_on)
					return nullptr;
				PMAP_LOCK(pmap);
			}
		}
	} else
		mpte = nullptr;

	pt_entry_t *pte = vtopte(va);
	// An existing mapping wins and is left alone. The hold taken above is returned, and the
	// nullptr result also clears the caller's hint.
	if (*pte != 0) {
		if (mpte != nullptr) {
			pmap_unwire_pte_hold(pmap, mpte);
			mpte = nullptr;
		}
		PMAP_UNLOCK(pmap);
		return nullptr;
	}
	bool managed = (m->flags & (PG_FAKE | PG_UNMANAGED)) == 0;
	if (managed)
		pmap_insert_entry(pmap, va, m);
	pmap->pm_stats.resident_count++;
	*pte = VM_PAGE_TO_PHYS(m) | PG_V | PG_U | (managed ? PG_MANAGED : 0);
	PMAP_UNLOCK(pmap);
	return mpte;
}

extern "C" struct pagerops *pagertab[NPAGERTAB];

// Maps a device object with 4 MB directory entries where address, size and physical address are
// all multiples of 4 MB. In other cases it returns without mapping anything, and the pages can
// still be entered singly on faults.
extern "C" void pmap_object_init_pt(pmap_t pmap, vm_offset_t addr, vm_object_t object,
    uint64_t pindex, vm_size_t size)
{
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	if (pseflag == 0 || object->type != OBJTYPE_DEVICE ||
	    ((addr & (NBPDR - 1)) != 0) || ((size & (NBPDR - 1)) != 0))
		return;
	PMAP_LOCK(pmap);
	bool empty = pmap->pm_pdir[addr >> PDRSHIFT] == 0;
	PMAP_UNLOCK(pmap);
	if (!empty)
		return;

	vm_page_t p;
retry:
	p = vm_page_lookup(object, pindex);
	if (p != nullptr) {
		mtx_lock(&vm_page_queue_mtx);
		if (vm_page_sleep_if_busy(p, 0, "init4p"))
			goto retry;
	} else {
		p = vm_page_alloc(object, pindex, VM_ALLOC_NORMAL);
		if (p == nullptr)
			return;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(p);
		mtx_unlock(&vm_page_queue_mtx);
		int rv = vm_pager_get_pages(object, &p, 1, 0);
		if (rv != PAGER_OK) {
			mtx_lock(&vm_page_queue_mtx);
			vm_page_free(p);
			mtx_unlock(&vm_page_queue_mtx);
			return;
		}
		p = vm_page_lookup(object, pindex);
		if (p == nullptr)
			return;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(p);
	}
	vm_paddr_t ptepa = VM_PAGE_TO_PHYS(p);
	// A large entry can only hold a 4 MB aligned frame, so an unaligned device falls back to small
	// pages.
	if (ptepa & (NBPDR - 1)) {
		mtx_unlock(&vm_page_queue_mtx);
		return;
	}
	p->valid = VM_PAGE_BITS_ALL;
	mtx_unlock(&vm_page_queue_mtx);

	PMAP_LOCK(pmap);
	// Counted in 4 KB pages, to match the 1024 that removal takes off for each large entry.
	pmap->pm_stats.resident_count += size >> PAGE_SHIFT;
	u_int npdes = size >> PDRSHIFT;
	for (u_int i = 0; i < npdes; i++) {
		pmap->pm_pdir[(addr >> PDRSHIFT) + i] = ptepa | PG_U | PG_RW | PG_V | PG_PS;
		ptepa += NBPDR;
	}
	pmap_invalidate_all(pmap);
	PMAP_UNLOCK(pmap);
}

// --- Removing mappings -----------------------------------------------------

// Returns 1 when the page table that held the entry was freed.
static int pmap_remove_pte(pmap_t pmap, pt_entry_t *ptq, vm_offset_t va)
{
	// Fetch and clear happen in one step, so the bits examined below are final.
	pt_entry_t oldpte = pte_load_clear(ptq);
	if (oldpte & PG_W)
		pmap->pm_stats.wired_count -= 1;
	// A global entry survives the range's closing flush.
	if (oldpte & PG_G)
		pmap_invalidate_page(kernel_pmap, va);
	pmap->pm_stats.resident_count -= 1;
	if (oldpte & PG_MANAGED) {
		vm_page_t m = pte_to_page(oldpte);
		if ((oldpte & PG_M) && pmap_track_modified(va))
			vm_page_dirty(m);
		if (oldpte & PG_A)
			vm_page_flag_set(m, PG_REFERENCED);
		pmap_remove_entry(pmap, m, va);
	}
	// Must come last: it may free the page table that ptq points into, and the entry has to be
	// zero by then because the page is returned as pre-zeroed.
	return pmap_unuse_pt(pmap, va);
}

static void pmap_remove_page(pmap_t pmap, vm_offset_t va)
{
	pt_entry_t *pte = pmap_pte_quick(pmap, va);
	if (pte == nullptr || *pte == 0)
		return;
	pmap_remove_pte(pmap, pte, va);
	pmap_invalidate_page(pmap, va);
}

// Removes the mappings in [sva, eva), both page aligned. The inner loop ends on equality, so an
// unaligned bound could be stepped over.
extern "C" void pmap_remove(pmap_t pmap, vm_offset_t sva, vm_offset_t eva)
{
	if (pmap->pm_stats.resident_count == 0)
		return;
	bool anyvalid = false;
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	PMAP_LOCK(pmap);

	// The one-page case invalidates a single address instead of flushing everything. A 4 MB
	// mapping takes the general path, as it has no 4 KB entry.
	if (sva + PAGE_SIZE == eva && (pmap->pm_pdir[sva >> PDRSHIFT] & PG_PS) == 0) {
		pmap_remove_page(pmap, sva);
	} else {
		// An end that lies too high or has wrapped below the start is taken as the top of kernel
		// space.
		if (eva > VM_MAX_KERNEL_ADDRESS || eva < sva)
			eva = VM_MAX_KERNEL_ADDRESS;
		vm_offset_t pdnxt;
		for (; sva < eva; sva = pdnxt) {
			// Once the map is empty, the rest of a possibly huge range need not be scanned.
			if (pmap->pm_stats.resident_count == 0)
				break;
			pdnxt = pdnext(sva);
			u_int pdirindex = sva >> PDRSHIFT;
			pd_entry_t ptpaddr = pmap->pm_pdir[pdirindex];
			if (ptpaddr == 0)
				continue;
			// A large mapping is dropped whole, even if the range covers just part of its 4 MB.
			if (ptpaddr & PG_PS) {
				pmap->pm_pdir[pdirindex] = 0;
				pmap->pm_stats.resident_count -= NBPDR / PAGE_SIZE;
				anyvalid = true;
				continue;
			}
			if (pdnxt > eva)
				pdnxt = eva;
			for (; sva != pdnxt; sva += PAGE_SIZE) {
				pt_entry_t *pte = pmap_pte_quick(pmap, sva);
				if (pte == nullptr || *pte == 0)
					continue;
				anyvalid = true;
				// The page table has just been freed, so its remaining entries were empty; the
				// outer loop goes on at pdnxt.
				if (pmap_remove_pte(pmap, pte, sva))
					break;
			}
		}
	}
	pmap_unpin();
	// One full flush before the locks are released covers the whole range.
	if (anyvalid)
		pmap_invalidate_all(pmap);
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pmap);
}

// Unmaps a managed page from every map on its pv list. Each pass takes the current head, so the
// list may safely shrink under the loop.
extern "C" void pmap_remove_all(vm_page_t m)
{
	KASSERT((m->flags & PG_FAKE) == 0, ("pmap_remove_all: page %p is fictitious", m));
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	pv_entry_t pv;
	while ((pv = TAILQ_FIRST(&m->md.pv_list)) != nullptr) {
		pmap_t pmap = pv->pv_pmap;
		PMAP_LOCK(pmap);
		pmap->pm_stats.resident_count--;
		pt_entry_t *pte = pmap_pte_quick(pmap, pv->pv_va);
		pt_entry_t tpte = pte_load_clear(pte);
		if (tpte & PG_W)
			pmap->pm_stats.wired_count--;
		// The page's reference and dirty state must be collected before the mapping disappears,
		// since the cleared entry was the only record of it.
		if (tpte & PG_A)
			vm_page_flag_set(m, PG_REFERENCED);
		if ((tpte & PG_M) && pmap_track_modified(pv->pv_va))
			vm_page_dirty(m);
		pmap_invalidate_page(pmap, pv->pv_va);
		TAILQ_REMOVE(&pmap->pm_pvlist, pv, pv_plist);
		TAILQ_REMOVE(&m->md.pv_list, pv, pv_list);
		m->md.pv_list_count--;
		// Needs the entry already cleared, and reads pv_va, so the pv entry is freed only after
		// it.
		pmap_unuse_pt(pmap, pv->pv_va);
		PMAP_UNLOCK(pmap);
		free_pv_entry(pv);
	}
	vm_page_flag_clear(m, PG_WRITEABLE);
	pmap_unpin();
	mtx_unlock(&vm_page_queue_mtx);
}

// Bulk teardown for an exiting or replaced address space. Walking the map's pv list touches just
// the managed mappings instead of scanning page tables; unmanaged ones have no pv entry and are
// not removed here.
extern "C" void pmap_remove_pages(pmap_t pmap, vm_offset_t sva, vm_offset_t eva)
{
	// The entries are read through PTmap, which shows the loaded directory only; with another map
	// this would clear the wrong process's mappings.
	if (pmap != PCPU_GET(curpmap)) {
		printf("warning: pmap_remove_pages called with non-current pmap\n");
		return;
	}
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pmap);
	pmap_pin();
	pv_entry_t npv;
	for (pv_entry_t pv = TAILQ_FIRST(&pmap->pm_pvlist); pv != nullptr; pv = npv) {
		// Saved now because the current entry is freed at the end of the pass.
		npv = TAILQ_NEXT(pv, pv_plist);
		if (pv->pv_va >= eva || pv->pv_va < sva)
			continue;
		pt_entry_t *pte = vtopte(pv->pv_va);
		pt_entry_t tpte = *pte;
		if (tpte == 0) {
			printf("TPTE at %p  IS ZERO @ VA %08x\n", (void *)pte, pv->pv_va);
			panic("bad pte");
		}
		// Wired mappings stay until they are unwired or removed by pmap_remove.
		if (tpte & PG_W)
			continue;
		vm_page_t m = pte_to_page(tpte);
		pmap->pm_stats.resident_count--;
		*pte = 0;
		if (tpte & PG_M)
			vm_page_dirty(m);
		TAILQ_REMOVE(&pmap->pm_pvlist, pv, pv_plist);
		m->md.pv_list_count--;
		TAILQ_REMOVE(&m->md.pv_list, pv, pv_list);
		if (TAILQ_EMPTY(&m->md.pv_list))
			vm_page_flag_clear(m, PG_WRITEABLE);
		pmap_unuse_pt(pmap, pv->pv_va);
		free_pv_entry(pv);
	}
	pmap_unpin();
	pmap_invalidate_all(pmap);
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pmap);
}

// --- Lowering protections --------------------------------------------------

extern "C" void pmap_protect(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot)
{
	if ((prot & VM_PROT_READ) == VM_PROT_NONE) {
		pmap_remove(pmap, sva, eva);
		return;
	}
	// This function only lowers access. A request that includes write permission therefore changes
	// nothing, and pages become writable when they are entered again.
	if (prot & VM_PROT_WRITE)
		return;

	bool anychanged = false;
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	PMAP_LOCK(pmap);
	if (eva > VM_MAX_KERNEL_ADDRESS || eva < sva)
		eva = VM_MAX_KERNEL_ADDRESS;
	vm_offset_t pdnxt;
	for (; sva < eva; sva = pdnxt) {
		pdnxt = pdnext(sva);
		u_int pdirindex = sva >> PDRSHIFT;
		pd_entry_t ptpaddr = pmap->pm_pdir[pdirindex];
		if (ptpaddr == 0)
			continue;
		// Write access is dropped for the full 4 MB, as a single entry carries the protection.
		if (ptpaddr & PG_PS) {
			pmap->pm_pdir[pdirindex] &= ~(pd_entry_t)(PG_M | PG_RW);
			anychanged = true;
			continue;
		}
		if (pdnxt > eva)
			pdnxt = eva;
		for (; sva != pdnxt; sva += PAGE_SIZE) {
			pt_entry_t *pte = pmap_pte_quick(pmap, sva);
			if (pte == nullptr)
				continue;
			pt_entry_t obits, pbits;
			// The processor may set accessed or modified bits between the read and the write. The
			// compare-and-set then fails and the loop repeats with the new value, so no dirty bit
			// is lost; an entry that needs no change ends it at once.
			do {
				obits = pbits = *pte;
				if (pbits & PG_MANAGED) {
					vm_page_t m = nullptr;
					if (pbits & PG_A) {
						m = pte_to_page(pbits);
						vm_page_flag_set(m, PG_REFERENCED);
						pbits &= ~(pt_entry_t)PG_A;
					}
					if ((pbits & PG_M) && pmap_track_modified(sva)) {
						if (m == nullptr)
							m = pte_to_page(pbits);
						vm_page_dirty(m);
					}
				}
				pbits &= ~(pt_entry_t)(PG_RW | PG_M);
			} while (pbits != obits && !atomic_cmpset_int(pte, obits, pbits));
			if (pbits != obits) {
				// Global entries are not covered by the closing full flush, so they are
				// invalidated one by one.
				if (obits & PG_G)
					pmap_invalidate_page(pmap, sva);
				else
					anychanged = true;
			}
		}
	}
	pmap_unpin();
	if (anychanged)
		pmap_invalidate_all(pmap);
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pmap);
}

// Make every mapping of the page read-only.
static void pmap_clear_write(vm_page_t m)
{
	// PG_WRITEABLE clear means that no managed mapping was entered as writable, so the list walk
	// can be skipped.
	if ((m->flags & PG_FAKE) || (m->flags & PG_WRITEABLE) == 0)
		return;
	pmap_pin();
	pv_entry_t pv;
	TAILQ_FOREACH(pv, &m->md.pv_list, pv_list) {
		// Mappings in the clean-buffer range keep their write permission and modified bit.
		if (!pmap_track_modified(pv->pv_va))
			continue;
		pmap_t pmap = pv->pv_pmap;
		PMAP_LOCK(pmap);
		pt_entry_t *pte = pmap_pte_quick(pmap, pv->pv_va);
		pt_entry_t oldpte;
		for (;;) {
			oldpte = *pte;
			if ((oldpte & PG_RW) == 0)
				break;
			// PG_M is cleared together with PG_RW once its meaning has been moved to the page, so
			// a stale bit cannot mark the page dirty again later.
			if (atomic_cmpset_int(pte, oldpte, oldpte & ~(pt_entry_t)(PG_RW | PG_M))) {
				if (oldpte & PG_M)
					vm_page_dirty(m);
				pmap_invalidate_page(pmap, pv->pv_va);
				break;
			}
		}
		PMAP_UNLOCK(pmap);
	}
	vm_page_flag_clear(m, PG_WRITEABLE);
	pmap_unpin();
}

extern "C" void pmap_page_protect(vm_page_t m, vm_prot_t prot)
{
	if (prot & VM_PROT_WRITE)
		return;
	// The page-queue lock is taken here and again inside pmap_remove_all, so that lock must allow
	// recursion. pmap_clear_write relies on this outer one.
	mtx_lock(&vm_page_queue_mtx);
	if (prot & (VM_PROT_READ | VM_PROT_EXECUTE))
		pmap_clear_write(m);
	else
		pmap_remove_all(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// --- Fork-time copy --------------------------------------------------------

extern "C" void pmap_copy(pmap_t dst_pmap, pmap_t src_pmap, vm_offset_t dst_addr,
    vm_size_t len, vm_offset_t src_addr)
{
	// A head start for a forked child: whatever is not copied is simply faulted in later. That is
	// why each early return and break below is harmless.
	if (dst_addr != src_addr)
		return;
	// Source entries are read through PTmap.
	if (src_pmap != kernel_pmap &&
	    (src_pmap->pm_pdir[PTDPTDI] & PG_FRAME) != (PTD_base[PTDPTDI] & PG_FRAME))
		return;
	if (dst_pmap == src_pmap)
		return;

	vm_offset_t end_addr = src_addr + len;
	mtx_lock(&vm_page_queue_mtx);
	// Two map locks are taken in address order, so two threads copying in opposite directions
	// cannot deadlock.
	if (dst_pmap < src_pmap) {
		PMAP_LOCK(dst_pmap);
		PMAP_LOCK(src_pmap);
	} else {
		PMAP_LOCK(src_pmap);
		PMAP_LOCK(dst_pmap);
	}
	pmap_pin();
	vm_offset_t pdnxt;
	for (vm_offset_t addr = src_addr; addr < end_addr; addr = pdnxt) {
		if (addr >= VM_MAXUSER_ADDRESS)
			panic("pmap_copy: invalid to pmap_copy page tables");
		// Never copy into a shortage of pages or pv entries.
		if (cnt.v_free_count < cnt.v_free_reserved ||
		    pv_entry_count > pv_entry_high_water)
			break;
		pdnxt = pdnext(addr);
		u_int ptepindex = addr >> PDRSHIFT;
		pd_entry_t srcptepaddr = src_pmap->pm_pdir[ptepindex];
		if (srcptepaddr == 0)
			continue;
		if (srcptepaddr & PG_PS) {
			// Copied only into an empty slot, where one directory entry shares the entire 4 MB.
			if (dst_pmap->pm_pdir[ptepindex] == 0) {
				dst_pmap->pm_pdir[ptepindex] = srcptepaddr;
				dst_pmap->pm_stats.resident_count += NBPDR / PAGE_SIZE;
			}
			continue;
		}
		vm_page_t srcmpte = pte_to_page(srcptepaddr);
		if (srcmpte->wire_count == 0)
			panic("pmap_copy: source page table page is unused");
		if (pdnxt > end_addr)
			pdnxt = end_addr;
		pt_entry_t *src_pte = vtopte(addr);
		while (addr < pdnxt) {
			pt_entry_t ptetemp = *src_pte;
			// Unmanaged mappings are not copied, since they have no pv entry to share.
			if (ptetemp & PG_MANAGED) {
				vm_page_t dstmpte = pmap_allocpte(dst_pmap, addr, false);
				if (dstmpte == nullptr)
					break;
				// The child's entry comes through the PMAP1 window while the parent's is read
				// through PTmap, so the two pointers stay valid side by side.
				pt_entry_t *dst_pte = pmap_pte_quick(dst_pmap, addr);
				if (*dst_pte == 0) {
					vm_page_t m = pte_to_page(ptetemp);
					if (m == vm_page_array - 1)
						panic("%s: m => vm_page_array guard page", "pmap_copy");
					*dst_pte = ptetemp & ~(pt_entry_t)(PG_M | PG_A);
					dst_pmap->pm_stats.resident_count++;
					pmap_insert_entry(dst_pmap, addr, m);
				} else
					pmap_unwire_pte_hold(dst_pmap, dstmpte);
				// The wire count equals the number of mappings in a table. Once the child's table
				// has as many as the parent's, there is nothing left to find in this 4 MB and the
				// rest of the scan is skipped.
				if (dstmpte->wire_count >= srcmpte->wire_count)
					break;
			}
			addr += PAGE_SIZE;
			src_pte++;
		}
	}
	pmap_unpin();
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(src_pmap);
	PMAP_UNLOCK(dst_pmap);
}

// --- Queries -----------------------------------------------------------------

// An address with no valid entry has no physical address: 0.
extern "C" vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va)
{
	vm_paddr_t rtval = 0;
	PMAP_LOCK(pmap);
	pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
	if (pde != 0) {
		if (pde & PG_PS) {
			rtval = (pde & ~(vm_paddr_t)PDRMASK) | (va & PDRMASK);
		} else {
			// Not null here, because the directory entry was found nonzero under the same map
			// lock. The release must follow the last use of the pointer.
			pt_entry_t *pte = pmap_pte(pmap, va);
			if (*pte & PG_V)
				rtval = (*pte & PG_FRAME) | (va & PAGE_MASK);
			pmap_pte_release(pte);
		}
	}
	PMAP_UNLOCK(pmap);
	return rtval;
}

// Finds the page behind va and holds it before the locks are dropped, so it cannot be freed in
// between. Returns nullptr if nothing is mapped, or if write access is asked for and the mapping
// is read-only.
extern "C" vm_page_t pmap_extract_and_hold(pmap_t pmap, vm_offset_t va, vm_prot_t prot)
{
	vm_page_t m = nullptr;
	mtx_lock(&vm_page_queue_mtx);
	PMAP_LOCK(pmap);
	pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
	if (pde != 0) {
		if (pde & PG_PS) {
			if ((pde & PG_RW) || (prot & VM_PROT_WRITE) == 0) {
				// Adding the offset selects the one 4 KB page within the large mapping that
				// contains va.
				m = PHYS_TO_VM_PAGE((pde & ~(vm_paddr_t)PDRMASK) | (va & PDRMASK));
				vm_page_hold(m);
			}
		} else {
			pmap_pin();
			pt_entry_t pte = *pmap_pte_quick(pmap, va);
			if ((pte & PG_V) && ((pte & PG_RW) || (prot & VM_PROT_WRITE) == 0)) {
				m = pte_to_page(pte);
				vm_page_hold(m);
			}
			pmap_unpin();
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_UNLOCK(pmap);
	return m;
}

extern "C" void pmap_change_wiring(pmap_t pmap, vm_offset_t va, boolean_t wired)
{
	PMAP_LOCK(pmap);
	pt_entry_t *pte = pmap_pte(pmap, va);
	if (pte != nullptr) {
		bool was = (*pte & PG_W) != 0;
		// The count moves only on a real change, so repeating a request leaves it right.
		if (wired && !was)
			pmap->pm_stats.wired_count++;
		else if (!wired && was)
			pmap->pm_stats.wired_count--;
		// The wired bit is ours, not the processor's: no invalidation.
		if (wired)
			atomic_set_int(pte, PG_W);
		else
			atomic_clear_int(pte, PG_W);
		pmap_pte_release(pte);
	}
	PMAP_UNLOCK(pmap);
}

// Looks at the modified bits in the page tables only; m->dirty is a separate record that callers
// such as pmap_mincore check themselves.
extern "C" boolean_t pmap_is_modified(vm_page_t m)
{
	if (m->flags & PG_FAKE)
		return 0;
	boolean_t rv = 0;
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	pv_entry_t pv;
	TAILQ_FOREACH(pv, &m->md.pv_list, pv_list) {
		if (!pmap_track_modified(pv->pv_va))
			continue;
		PMAP_LOCK(pv->pv_pmap);
		pt_entry_t *pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
		rv = (*pte & PG_M) != 0;
		PMAP_UNLOCK(pv->pv_pmap);
		if (rv)
			break;
	}
	pmap_unpin();
	mtx_unlock(&vm_page_queue_mtx);
	return rv;
}

// Counts and clears referenced bits, at most five, rotating the list so
// that the next call starts with other mappings.
extern "C" int pmap_ts_referenced(vm_page_t m)
{
	if (m->flags & PG_FAKE)
		return 0;
	int rtval = 0;
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	pv_entry_t pv = TAILQ_FIRST(&m->md.pv_list);
	if (pv != nullptr) {
		// Remembers the first entry. Since visited entries move to the tail, meeting it again
		// means that the whole list has been seen once.
		pv_entry_t pvf = pv, pvn;
		do {
			pvn = TAILQ_NEXT(pv, pv_list);
			TAILQ_REMOVE(&m->md.pv_list, pv, pv_list);
			TAILQ_INSERT_TAIL(&m->md.pv_list, pv, pv_list);
			if (!pmap_track_modified(pv->pv_va))
				continue;
			PMAP_LOCK(pv->pv_pmap);
			pt_entry_t *pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
			if (*pte & PG_A) {
				atomic_clear_int(pte, PG_A);
				// The processor sets the bit again only when it reloads the translation, so the
				// cached one must go or later references would not be noticed.
				pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
				rtval++;
				if (rtval > 4)
					pvn = nullptr;
			}
			PMAP_UNLOCK(pv->pv_pmap);
		} while ((pv = pvn) != nullptr && pv != pvf);
	}
	pmap_unpin();
	mtx_unlock(&vm_page_queue_mtx);
	return rtval;
}

// Clears one bit in each managed mapping of the page without saving it anywhere; a caller that
// still needs the information must read it first.
static void pmap_clear_ptes(vm_page_t m, pt_entry_t bit)
{
	if (m->flags & PG_FAKE)
		return;
	mtx_lock(&vm_page_queue_mtx);
	pmap_pin();
	pv_entry_t pv;
	TAILQ_FOREACH(pv, &m->md.pv_list, pv_list) {
		PMAP_LOCK(pv->pv_pmap);
		pt_entry_t *pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
		if (*pte & bit) {
			atomic_clear_int(pte, bit);
			pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
		}
		PMAP_UNLOCK(pv->pv_pmap);
	}
	pmap_unpin();
	mtx_unlock(&vm_page_queue_mtx);
}

extern "C" void pmap_clear_modify(vm_page_t m) { pmap_clear_ptes(m, PG_M); }
extern "C" void pmap_clear_reference(vm_page_t m) { pmap_clear_ptes(m, PG_A); }

extern "C" int pmap_mincore(pmap_t pmap, vm_offset_t addr)
{
	PMAP_LOCK(pmap);
	pt_entry_t *ptep = pmap_pte(pmap, addr);
	pt_entry_t pte = ptep != nullptr ? *ptep : 0;
	if (ptep != nullptr)
		pmap_pte_release(ptep);
	// The map lock is released before the page-queue lock is taken below, because the other paths
	// take them in the opposite order.
	PMAP_UNLOCK(pmap);
	if (pte == 0)
		return 0;
	int val = MINCORE_INCORE;
	if ((pte & PG_MANAGED) == 0)
		return val;
	vm_page_t m = pte_to_page(pte);
	// This map's own entry answers both questions at once: modified here implies modified by
	// someone. Otherwise the page and its other mappings are consulted.
	if (pte & PG_M)
		val |= MINCORE_MODIFIED | MINCORE_MODIFIED_OTHER;
	else {
		mtx_lock(&vm_page_queue_mtx);
		// pmap_is_modified takes the page-queue lock a second time, which again depends on that
		// lock being recursive.
		if (m->dirty || pmap_is_modified(m))
			val |= MINCORE_MODIFIED_OTHER;
		mtx_unlock(&vm_page_queue_mtx);
	}
	if (pte & PG_A)
		val |= MINCORE_REFERENCED | MINCORE_REFERENCED_OTHER;
	else {
		mtx_lock(&vm_page_queue_mtx);
		if ((m->flags & PG_REFERENCED) || pmap_ts_referenced(m)) {
			val |= MINCORE_REFERENCED_OTHER;
			// pmap_ts_referenced clears the bits it counts, so the reference is saved in the
			// page's flags for whoever looks next.
			vm_page_flag_set(m, PG_REFERENCED);
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
	return val;
}

// True when the page table exists and the slot is empty, so that prefaulting costs no page-table
// allocation. Reads through vtopte, so the map must be current.
extern "C" boolean_t pmap_is_prefaultable(pmap_t pmap, vm_offset_t addr)
{
	boolean_t rv = 0;
	PMAP_LOCK(pmap);
	if (pmap->pm_pdir[addr >> PDRSHIFT] != 0 && *vtopte(addr) == 0)
		rv = 1;
	PMAP_UNLOCK(pmap);
	return rv;
}

extern "C" boolean_t pmap_page_exists_quick(pmap_t pmap, vm_page_t m)
{
	if (m->flags & PG_FAKE)
		return 0;
	int loops = 0;
	pv_entry_t pv;
	TAILQ_FOREACH(pv, &m->md.pv_list, pv_list) {
		if (pv->pv_pmap == pmap)
			return 1;
		// Bounds the cost for widely shared pages: 0 means not found among the first sixteen
		// mappings, not that the map has none.
		if (++loops >= 16)
			break;
	}
	return 0;
}

// Moves large device mappings up to a 4 MB boundary, without which pmap_object_init_pt could not
// use large pages: 0x28123000 becomes 0x28400000.
extern "C" vm_offset_t pmap_addr_hint(vm_object_t obj, vm_offset_t addr, vm_size_t size)
{
	if (obj == nullptr || obj->type != OBJTYPE_DEVICE || size < NBPDR)
		return addr;
	return (addr + (NBPDR - 1)) & ~(vm_offset_t)(NBPDR - 1);
}

// --- Kernel page-table growth and user maps --------------------------------

static inline vm_offset_t kernel_map_end(void)
{
	return kernel_map != nullptr ? vm_map_max(kernel_map) : VM_MAX_KERNEL_ADDRESS;
}

extern "C" void pmap_growkernel(vm_offset_t addr)
{
	vm_offset_t upper = kernel_map_end();
	// The first call counts the tables the boot code made, setting nkpt and kernel_vm_end from
	// what is really in the directory.
	if (kernel_vm_end == 0) {
		kernel_vm_end = KERNBASE;
		nkpt = 0;
		while (PTD_base[kernel_vm_end >> PDRSHIFT] != 0) {
			kernel_vm_end = (kernel_vm_end + NBPDR) & ~(vm_offset_t)PDRMASK;
			nkpt++;
			if (kernel_vm_end - 1 >= upper) {
				kernel_vm_end = upper;
				break;
			}
		}
	}
	if (addr < KERNBASE || kernel_vm_end == VM_MAX_KERNEL_ADDRESS)
		return;
	vm_offset_t end = addr - 1 >= upper ? upper : addr;
	// Gives the number of tables needed to cover addr itself: for KERNBASE + 16 MB this is (16 MB
	// + 4 MB) >> 22 = 5, while the four tables below it end just short of that address.
	int target = (int)(((end - KERNBASE) + NBPDR) >> PDRSHIFT);

	// Steps kernel_vm_end to the next 4 MB boundary without wrapping, and returns false once the
	// upper limit is reached.
	auto advance = [&]() {
		if (kernel_vm_end > 0xffbff000u)
			kernel_vm_end = VM_MAX_KERNEL_ADDRESS;
		else
			kernel_vm_end = (kernel_vm_end + NBPDR) & ~(vm_offset_t)PDRMASK;
		if (kernel_vm_end - 1 >= upper) {
			kernel_vm_end = upper;
			return false;
		}
		return true;
	};
	while (nkpt < target) {
		if (PTD_base[kernel_vm_end >> PDRSHIFT] != 0) {
			if (!advance())
				break;
			continue;
		}
		vm_page_t nkpg = vm_page_alloc(nullptr, nkpt,
		    VM_ALLOC_NO_OBJECT | VM_ALLOC_SYSTEM | VM_ALLOC_WIRED);
		if (nkpg == nullptr)
			panic("pmap_growkernel: no memory to grow kernel");
		nkpt++;
		vm_page_flag_set(nkpg, PG_SCRUB_KEEP);
		// Cleared before any directory points to it, so no stray entry becomes a live kernel
		// mapping.
		pmap_zero_page(nkpg);
		pd_entry_t newpdir = VM_PAGE_TO_PHYS(nkpg) | PG_V | PG_RW | PG_A | PG_M;
		u_int slot = kernel_vm_end >> PDRSHIFT;
		PTD_base[slot] = newpdir;
		// Each process has its own copy of the kernel slots, so the new entry must reach every map
		// on the list; a process whose copy lacked it would fault on the new kernel addresses.
		mtx_lock_spin(&allpmaps_lock);
		pmap_t pmap;
		LIST_FOREACH(pmap, &allpmaps, pm_list)
			pmap->pm_pdir[slot] = newpdir;
		mtx_unlock_spin(&allpmaps_lock);
		if (!advance())
			break;
	}
}

// Maps count pages, not necessarily contiguous in memory, at consecutive kernel addresses. It
// keeps no pv entries or resident counts, so it must be undone with pmap_qremove.
extern "C" void pmap_qenter(vm_offset_t sva, vm_page_t *ma, int count)
{
	vm_offset_t va = sva;
	for (int i = 0; i < count; i++, va += PAGE_SIZE)
		*vtopte(va) = VM_PAGE_TO_PHYS(ma[i]) | kmap_bits();
	pmap_invalidate_range(kernel_pmap, sva, va);
}

extern "C" void pmap_qremove(vm_offset_t sva, int count)
{
	vm_offset_t va = sva;
	for (int i = 0; i < count; i++, va += PAGE_SIZE)
		pmap_kremove(va);
	pmap_invalidate_range(kernel_pmap, sva, va);
}

// The first process runs on the boot directory itself, so nothing is allocated or copied.
extern "C" void pmap_pinit0(pmap_t pmap)
{
	PMAP_LOCK_INIT(pmap);
	pmap->pm_pdir = (pd_entry_t *)(KERNBASE + IdlePTD);
	pmap->pm_active = 0;
	PCPU_SET(curpmap, pmap);
	TAILQ_INIT(&pmap->pm_pvlist);
	bzero(&pmap->pm_stats, sizeof(pmap->pm_stats));
	mtx_lock_spin(&allpmaps_lock);
	LIST_INSERT_HEAD(&allpmaps, pmap, pm_list);
	mtx_unlock_spin(&allpmaps_lock);
}

extern "C" void pmap_pinit(pmap_t pmap)
{
	static int color;
	PMAP_LOCK_INIT(pmap);
	// The directory's address survives pmap_release and is reused.
	if (pmap->pm_pdir == nullptr) {
		vm_offset_t va = kernel_map != nullptr ?
		    kmem_alloc_nofault(kernel_map, PAGE_SIZE) :
		    pmap_bootstrap_alloc_kva(PAGE_SIZE);
		if (va == 0)
			panic("pmap_pinit: no kernel address space for a directory");
		pmap->pm_pdir = (pd_entry_t *)va;
	}
	// Waits for memory; a user request being killed (fork or exec) takes
	// its directory from the system reserve instead, since its exit will
	// give back more than that.
	vm_page_t ptdpg;
	int req = VM_ALLOC_NORMAL;
	while ((ptdpg = vm_page_alloc(nullptr, color++,
		    req | VM_ALLOC_NO_OBJECT | VM_ALLOC_WIRED | VM_ALLOC_ZERO)) == nullptr) {
		if (req == VM_ALLOC_SYSTEM)
			vm_wait();
		else if (!vm_wait_killable())
			req = VM_ALLOC_SYSTEM;
	}
	pmap_qenter((vm_offset_t)pmap->pm_pdir, &ptdpg, 1);
	if ((ptdpg->flags & PG_ZERO) == 0)
		bzero(pmap->pm_pdir, PAGE_SIZE);

	// Linked before the kernel slots are copied: a table added by pmap_growkernel before the copy
	// is picked up from PTD_base, and one added afterwards is stored through the list.
	mtx_lock_spin(&allpmaps_lock);
	LIST_INSERT_HEAD(&allpmaps, pmap, pm_list);
	mtx_unlock_spin(&allpmaps_lock);
	bcopy(PTD_base + KPTDI, pmap->pm_pdir + KPTDI, nkpt * sizeof(pd_entry_t));
	// The recursive slot: it makes the directory serve as its own page table, which is what PTmap
	// and pmap_is_current rely on. It must hold this directory's frame, not the copied one.
	pmap->pm_pdir[PTDPTDI] = VM_PAGE_TO_PHYS(ptdpg) | PG_V | PG_RW | PG_A | PG_M;

	pmap->pm_active = 0;
	TAILQ_INIT(&pmap->pm_pvlist);
	bzero(&pmap->pm_stats, sizeof(pmap->pm_stats));
}

// If CR3 still holds the map's directory, go back to the current pcb's.
static void pmap_lazyfix(pmap_t pmap)
{
	u_int cr3 = vtophys(pmap->pm_pdir);
	// A directory about to be freed must not stay loaded, or the processor would walk a page that
	// has been reused.
	if (rcr3() == cr3) {
		load_cr3(PCPU_GET(curpcb)->pcb_cr3);
		pmap->pm_active &= ~1u;
	}
}

extern "C" void pmap_release(pmap_t pmap)
{
	// User mappings and their page tables must be gone already; this also means that the user part
	// of the directory is zero.
	KASSERT(pmap->pm_stats.resident_count == 0,
	    ("pmap_release: pmap resident count %ld != 0", (long)pmap->pm_stats.resident_count));
	pmap_lazyfix(pmap);
	mtx_lock_spin(&allpmaps_lock);
	LIST_REMOVE(pmap, pm_list);
	mtx_unlock_spin(&allpmaps_lock);

	// The directory's own frame is read from its recursive slot, so this has to precede the
	// clearing.
	vm_page_t m = PHYS_TO_VM_PAGE(pmap->pm_pdir[PTDPTDI] & PG_FRAME);
	// Clears the recursive slot and the nkpt kernel slots right after it. With the user part
	// empty, the page is then all zeros, as vm_page_free_zero below requires.
	bzero(pmap->pm_pdir + PTDPTDI, (nkpt + 1) * sizeof(*pmap->pm_pdir));
	// Only the page is unmapped. The address stays in pm_pdir for the next pmap_pinit of this
	// structure.
	pmap_qremove((vm_offset_t)pmap->pm_pdir, 1);

	mtx_lock(&vm_page_queue_mtx);
	m->wire_count--;
	cnt.v_wire_count--;
	vm_page_free_zero(m);
	mtx_unlock(&vm_page_queue_mtx);
	PMAP_LOCK_DESTROY(pmap);
}

extern "C" void pmap_activate(struct thread *td)
{
	// The active bits, CR3 and curpmap must change together, so no switch to another thread may
	// come in between.
	critical_enter();
	pmap_t pmap = &td->td_proc->p_vmspace->pmap;
	pmap_t oldpmap = PCPU_GET(curpmap);
	if (oldpmap != nullptr)
		oldpmap->pm_active &= ~1u;
	// Marked active before the directory is loaded, so an invalidation for this map is not skipped
	// once its translations can be cached.
	pmap->pm_active |= 1u;
	u_int cr3 = vtophys(pmap->pm_pdir);
	// Stored in the pcb as well, because pmap_lazyfix reloads CR3 from there.
	td->td_pcb->pcb_cr3 = cr3;
	load_cr3(cr3);
	PCPU_SET(curpmap, pmap);
	critical_exit();
}

extern "C" int pmap_vmspace_zctor(void *mem __unused, int size __unused,
    void *arg __unused, int flags __unused)
{
	return 0;
}

// --- Page contents -----------------------------------------------------------

// A frame through one of this processor's windows; the window must be free.
static caddr_t window_map(pt_entry_t *cmap, caddr_t caddr, vm_paddr_t pa, pt_entry_t bits,
    const char *busy)
{
	// A nonzero entry means that someone still uses the window; overwriting it would send their
	// accesses to another page.
	if (*cmap != 0)
		panic("%s", busy);
	*cmap = (pa & PG_FRAME) | bits;
	invlpg((vm_offset_t)caddr);
	return caddr;
}

static void window_unmap(pt_entry_t *cmap, caddr_t caddr)
{
	*cmap = 0;
	// Flushed as well as cleared, so a late access through the window faults instead of reaching
	// the old page.
	invlpg((vm_offset_t)caddr);
}

static void pagezero(void *va)
{
	if (cpu_class == CPUCLASS_686)
		i686_pagezero(va);
	else
		bzero(va, PAGE_SIZE);
}

extern "C" void pmap_zero_page_area(vm_page_t m, int off, int size)
{
	struct sysmaps *sm = &sysmaps_pcpu[0];
	mtx_lock(&sm->lock);
	pmap_pin();
	caddr_t va = window_map(sm->CMAP2, sm->CADDR2, VM_PAGE_TO_PHYS(m),
	    PG_V | PG_RW | PG_A | PG_M, "pmap_zero_page: CMAP2 busy");
	// The whole-page routine is used only for a full page. For a part, off + size must not exceed
	// PAGE_SIZE, or the clearing would run past the window.
	if (off == 0 && size == PAGE_SIZE)
		pagezero(va);
	else
		bzero(va + off, size);
	window_unmap(sm->CMAP2, sm->CADDR2);
	pmap_unpin();
	mtx_unlock(&sm->lock);
}

extern "C" void pmap_zero_page(vm_page_t m) { pmap_zero_page_area(m, 0, PAGE_SIZE); }

// The idle zeroing thread has CMAP3 to itself.
extern "C" void pmap_zero_page_idle(vm_page_t m)
{
	// Needs no lock because of that single user, and leaves the sysmaps windows to other threads.
	caddr_t va = window_map(CMAP3, CADDR3, VM_PAGE_TO_PHYS(m), PG_V | PG_RW | PG_A | PG_M,
	    "pmap_zero_page: CMAP3 busy");
	pagezero(va);
	window_unmap(CMAP3, CADDR3);
}

extern "C" void pmap_copy_page(vm_page_t src, vm_page_t dst)
{
	struct sysmaps *sm = &sysmaps_pcpu[0];
	mtx_lock(&sm->lock);
	pmap_pin();
	// The source is mapped without PG_RW and PG_M, as it is only read; the destination gets both.
	caddr_t from = window_map(sm->CMAP1, sm->CADDR1, VM_PAGE_TO_PHYS(src), PG_V | PG_A,
	    "pmap_copy_page: CMAP1 busy");
	caddr_t to = window_map(sm->CMAP2, sm->CADDR2, VM_PAGE_TO_PHYS(dst),
	    PG_V | PG_RW | PG_A | PG_M, "pmap_copy_page: CMAP2 busy");
	bcopy(from, to, PAGE_SIZE);
	window_unmap(sm->CMAP1, sm->CADDR1);
	window_unmap(sm->CMAP2, sm->CADDR2);
	pmap_unpin();
	mtx_unlock(&sm->lock);
}
