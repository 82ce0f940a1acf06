// The physical map's start-up and the kernel-only mappings:
// the kernel address space after the boot page tables, the reserved
// windows, the recursive mapping and the device and temporary mappings.
//
// The per-mapping operations, user maps and kernel page-table growth need
// the virtual-memory layer's pages and arrive with it.

#include "sys/msgbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "i386/include/specialreg.h"
#include "sys/mutex.h"
#include "vm/vm_page.h"

extern "C" {
struct pmap kernel_pmap_store;
vm_offset_t virtual_avail;   // first kernel address left to the VM layer
vm_offset_t virtual_end;     // end of kernel space
vm_offset_t kernel_vm_end;   // 0 until the first pmap_growkernel
int nkpt;

struct sysmaps sysmaps_pcpu[1];
pt_entry_t *CMAP1, *CMAP3;
caddr_t CADDR1, CADDR3;
caddr_t crashdumpmap;        // 16 pages for the dump writers
caddr_t ptvmmap;             // one page for the memory device
pt_entry_t *PMAP1, *PMAP2;   // windows onto foreign page tables
caddr_t PADDR1, PADDR2;
int PMAP1changed, PMAP1unchanged;
}

static LIST_HEAD(, pmap) allpmaps = LIST_HEAD_INITIALIZER(allpmaps);

// Processor flags for a kernel mapping.
static inline pt_entry_t kmap_bits(void) { return PG_RW | PG_V | pgeflag; }

extern "C" vm_offset_t pmap_kmem_choose(vm_offset_t addr)
{
	vm_offset_t newaddr = addr;
	if (cpu_feature & CPUID_PSE)
		newaddr = round_4mpage(addr);
	return newaddr;
}

extern "C" void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t loadaddr __unused)
{
	virtual_avail = (vm_offset_t)firstaddr + KERNBASE;
	virtual_avail = pmap_kmem_choose(virtual_avail);
	virtual_end = VM_MAX_KERNEL_ADDRESS;

	// The kernel's map is the boot directory, active everywhere.
	kernel_pmap->pm_pdir = (pd_entry_t *)(KERNBASE + IdlePTD);
	kernel_pmap->pm_active = ~0u;
	TAILQ_INIT(&kernel_pmap->pm_pvlist);
	LIST_INIT(&allpmaps);
	LIST_INSERT_HEAD(&allpmaps, kernel_pmap, pm_list);
	nkpt = NKPT;

	// Reserve the windows, each with its page-table entry.
	vm_offset_t va = virtual_avail;
	pt_entry_t *pte = vtopte(va);
	auto sysmap = [&](int pages, caddr_t *vp, pt_entry_t **pp) {
		*vp = (caddr_t)va;
		if (pp != nullptr)
			*pp = pte;
		va += pages * PAGE_SIZE;
		pte += pages;
	};
	struct sysmaps *sm = &sysmaps_pcpu[0];
	sysmap(1, &sm->CADDR1, &sm->CMAP1);
	sysmap(1, &sm->CADDR2, &sm->CMAP2);
	sysmap(1, &CADDR1, &CMAP1);
	sysmap(1, &CADDR3, &CMAP3);
	*CMAP3 = 0;
	sysmap(16, &crashdumpmap, nullptr);
	sysmap(1, &ptvmmap, nullptr);
	caddr_t mb;
	sysmap(atop(round_page(MSGBUF_SIZE)), &mb, nullptr);
	msgbufp = (struct msgbuf *)mb;
	sysmap(1, &PADDR1, &PMAP1);
	sysmap(1, &PADDR2, &PMAP2);
	virtual_avail = va;

	// Drop the start-up identity map of low memory.
	*CMAP1 = 0;
	for (int i = 0; i < NKPT; i++)
		PTD_base[i] = 0;
	invltlb();

	pmap_set_pg();
}

// Make the kernel image's mappings global.
extern "C" void pmap_set_pg(void)
{
	if (pgeflag == 0)
		return;
	vm_offset_t endva = KERNBASE + KERNend;
	if (pseflag) {
		for (vm_offset_t va = KERNBASE + KERNLOAD; va < endva; va += NBPDR) {
			pdir_pde(PTD_base, va) |= pgeflag;
			pdir_pde(kernel_pmap->pm_pdir, va) |= pgeflag;
			invltlb();
		}
	} else {
		for (vm_offset_t va = (vm_offset_t)btext; va < endva; va += PAGE_SIZE) {
			pt_entry_t *pte = vtopte(va);
			if (*pte)
				*pte |= pgeflag;
			invltlb();
		}
	}
}

extern "C" void pmap_kenter(vm_offset_t va, vm_paddr_t pa)
{
	*vtopte(va) = (pa & PG_FRAME) | kmap_bits();
}

extern "C" void pmap_kremove(vm_offset_t va)
{
	*vtopte(va) = 0;
}

// The physical address behind a kernel address, through the recursive map
// (a 4 MB directory entry maps the address directly).
extern "C" vm_paddr_t pmap_kextract(vm_offset_t va)
{
	pd_entry_t pde = pdir_pde(PTD_base, va);
	if (pde & PG_PS)
		return (pde & ~(vm_paddr_t)PDRMASK) | (va & PDRMASK);
	if ((pde & PG_V) == 0)
		return 0;
	return (*vtopte(va) & PG_FRAME) | (va & PAGE_MASK);
}

extern "C" pt_entry_t *pmap_pte(pmap_t pmap, vm_offset_t va)
{
	pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
	if (pde == 0)
		return nullptr;
	if (pde & PG_PS)
		return &pmap->pm_pdir[va >> PDRSHIFT];
	// Foreign maps are reached through PMAP2 with the VM layer's locks
	//; until user maps exist every map here is current.
	KASSERT(pmap == kernel_pmap ||
		    (pmap->pm_pdir[PTDPTDI] & PG_FRAME) ==
			(PTD_base[PTDPTDI] & PG_FRAME),
		("pmap_pte: map %p is not current", pmap));
	return vtopte(va);
}

extern "C" void *pmap_kenter_temporary(vm_paddr_t pa, int i)
{
	vm_offset_t va = (vm_offset_t)crashdumpmap + i * PAGE_SIZE;
	pmap_kenter(va, pa);
	invlpg(va);
	return crashdumpmap;
}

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

// Kernel address space before the VM layer's kernel map exists: taken from
// virtual_avail, inside the boot page tables (nkpt tables from kernbase).
// The VM layer's kmem_alloc_nofault takes over once it is in the tree.
extern "C" vm_offset_t pmap_bootstrap_alloc_kva(vm_size_t size)
{
	vm_offset_t va = virtual_avail;
	size = round_page(size);
	if (va + size > KERNBASE + (vm_offset_t)nkpt * NBPDR || va + size < va)
		return 0;
	virtual_avail += size;
	return va;
}

static void pmap_bootstrap_free_kva(vm_offset_t va, vm_size_t size)
{
	// Only the most recent range can go back.
	if (va + round_page(size) == virtual_avail)
		virtual_avail = va;
}

extern "C" void *pmap_mapdev(vm_paddr_t pa, vm_size_t size)
{
	vm_offset_t offset = pa & PAGE_MASK;
	size = round_page(offset + size);
	pa = trunc_page(pa);

	vm_offset_t va;
	if (pa < KERNLOAD && pa + size <= KERNLOAD) {
		va = KERNBASE + pa;
	} else {
		va = pmap_bootstrap_alloc_kva(size);
		if (va == 0)
			panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
	}
	vm_offset_t tmpva = va;
	for (; size > 0; size -= PAGE_SIZE) {
		pmap_kenter(tmpva, pa);
		tmpva += PAGE_SIZE;
		pa += PAGE_SIZE;
	}
	pmap_invalidate_range(kernel_pmap, va, tmpva);
	return (void *)(va + offset);
}

extern "C" void pmap_unmapdev(vm_offset_t va, vm_size_t size)
{
	if (va >= KERNBASE && va + size <= KERNBASE + KERNLOAD)
		return;
	vm_offset_t base = trunc_page(va);
	vm_offset_t offset = va & PAGE_MASK;
	size = round_page(offset + size);
	for (vm_offset_t tmpva = base; tmpva < base + size; tmpva += PAGE_SIZE)
		pmap_kremove(tmpva);
	pmap_invalidate_range(kernel_pmap, base, base + size);
	pmap_bootstrap_free_kva(base, size);
}

static inline bool pmap_is_active(pmap_t pmap)
{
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

// --- Page-level operations -------------------------------------------
// Managed pages gain mappings (pv entries) with the user maps; until then
// a page's mapping list is always empty and these act on no mappings.

extern "C" void pmap_page_init(struct vm_page *m)
{
	TAILQ_INIT(&m->md.pv_list);
	m->md.pv_list_count = 0;
}

extern "C" void pmap_remove_all(struct vm_page *m)
{
	KASSERT(TAILQ_EMPTY(&m->md.pv_list), ("pmap_remove_all: mappings without pv support"));
}

extern "C" void pmap_page_protect(struct vm_page *m, vm_prot_t prot)
{
	if ((prot & VM_PROT_WRITE) == 0)
		pmap_remove_all(m);   // no mappings to lower either way
}

// Only a mapping can set a modified bit.
extern "C" bool pmap_is_modified(struct vm_page *m __unused)
{
	return false;
}

extern "C" void pmap_clear_modify(struct vm_page *m __unused) {}

// Touch a frame through this processor's second window.
static caddr_t pmap_window2(vm_paddr_t pa)
{
	struct sysmaps *sm = &sysmaps_pcpu[0];
	*sm->CMAP2 = (pa & PG_FRAME) | PG_V | PG_RW | PG_A | PG_M;
	invlpg((vm_offset_t)sm->CADDR2);
	return sm->CADDR2;
}

static void pmap_window2_done(void)
{
	struct sysmaps *sm = &sysmaps_pcpu[0];
	*sm->CMAP2 = 0;
	invlpg((vm_offset_t)sm->CADDR2);
}

extern "C" void pmap_zero_page_area(struct vm_page *m, int off, int size)
{
	critical_enter();
	caddr_t va = pmap_window2(VM_PAGE_TO_PHYS(m));
	bzero(va + off, size);
	pmap_window2_done();
	critical_exit();
}

extern "C" void pmap_zero_page(struct vm_page *m) { pmap_zero_page_area(m, 0, PAGE_SIZE); }
extern "C" void pmap_zero_page_idle(struct vm_page *m) { pmap_zero_page(m); }

extern "C" void pmap_copy_page(struct vm_page *src, struct vm_page *dst)
{
	struct sysmaps *sm = &sysmaps_pcpu[0];
	critical_enter();
	*sm->CMAP1 = (VM_PAGE_TO_PHYS(src) & PG_FRAME) | PG_V | PG_A;
	invlpg((vm_offset_t)sm->CADDR1);
	caddr_t to = pmap_window2(VM_PAGE_TO_PHYS(dst));
	bcopy(sm->CADDR1, to, PAGE_SIZE);
	*sm->CMAP1 = 0;
	invlpg((vm_offset_t)sm->CADDR1);
	pmap_window2_done();
	critical_exit();
}
