// Mappings on the machine: a page entered in the kernel's map at a user
// address is reached through the new translation, its pv list names the
// mapping, and once removed an access faults (fubyte's recovery returns
// -1) and the page table that held it is gone again.

#include "sys/ktest.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "vm/vm_page.h"

// A directory slot nothing else uses before processes exist (the trap
// tests use the one below the recursive slot).
#define PMT_VA 0xbf000000u

extern "C" int fubyte(const void *base);
extern "C" int subyte(void *base, int byte);

KTEST(pmap_enter_access_remove)
{
	vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m != nullptr);
	u_char *kva = (u_char *)pmap_kenter_temporary(m->phys_addr, 0);
	memset(kva, 0, PAGE_SIZE);
	kva[5] = 0x5a;
	int resident = kernel_pmap->pm_stats.resident_count;
	u_int wired = cnt.v_wire_count;
	KT_CHECK_EQ(PTD_base[PMT_VA >> PDRSHIFT], 0);

	pmap_enter(kernel_pmap, PMT_VA, m, VM_PROT_READ | VM_PROT_WRITE, 0);
	// A page table was made for the slot, and counts as resident.
	KT_CHECK(PTD_base[PMT_VA >> PDRSHIFT] & PG_V);
	KT_CHECK_EQ(cnt.v_wire_count, wired + 1);
	KT_CHECK_EQ(kernel_pmap->pm_stats.resident_count, resident + 2);
	KT_CHECK_EQ(pmap_extract(kernel_pmap, PMT_VA + 5), m->phys_addr + 5);
	KT_CHECK_EQ(m->md.pv_list_count, 1);
	pv_entry_t pv = TAILQ_FIRST(&m->md.pv_list);
	KT_REQUIRE(pv != nullptr);
	KT_CHECK(pv->pv_pmap == kernel_pmap);
	KT_CHECK_EQ(pv->pv_va, PMT_VA);
	KT_CHECK(m->flags & PG_WRITEABLE);

	// Real accesses through the new translation.
	KT_CHECK_EQ(fubyte((void *)(PMT_VA + 5)), 0x5a);
	KT_CHECK_EQ(subyte((void *)(PMT_VA + 6), 0x77), 0);
	kva = (u_char *)pmap_kenter_temporary(m->phys_addr, 0);
	KT_CHECK_EQ(kva[6], 0x77);
	KT_CHECK(pmap_is_modified(m));

	// Read-only: a write faults, a read still works; the write that was
	// made reaches the page as dirt.
	pmap_protect(kernel_pmap, PMT_VA, PMT_VA + PAGE_SIZE, VM_PROT_READ);
	KT_CHECK_EQ(m->dirty, VM_PAGE_BITS_ALL);
	KT_CHECK(m->flags & PG_REFERENCED);
	KT_CHECK_EQ(subyte((void *)(PMT_VA + 6), 0x11), -1);
	KT_CHECK_EQ(fubyte((void *)(PMT_VA + 6)), 0x77);
	m->dirty = 0;

	pmap_remove(kernel_pmap, PMT_VA, PMT_VA + PAGE_SIZE);
	KT_CHECK_EQ(fubyte((void *)(PMT_VA + 5)), -1);
	KT_CHECK_EQ(m->md.pv_list_count, 0);
	KT_CHECK(TAILQ_EMPTY(&m->md.pv_list));
	KT_CHECK_EQ(pmap_extract(kernel_pmap, PMT_VA + 5), 0);
	// The page table held only that entry: it went with it.
	KT_CHECK_EQ(PTD_base[PMT_VA >> PDRSHIFT], 0);
	KT_CHECK_EQ(kernel_pmap->pm_stats.resident_count, resident);
	KT_CHECK_EQ(cnt.v_wire_count, wired);

	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// Two mappings of one page: the pv list holds both; removing every
// mapping of the page empties it and both addresses fault.
KTEST(pmap_remove_all_mappings)
{
	vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m != nullptr);
	int entries = pv_entry_count;
	pmap_enter(kernel_pmap, PMT_VA, m, VM_PROT_READ, 0);
	pmap_enter(kernel_pmap, PMT_VA + 3 * PAGE_SIZE, m, VM_PROT_READ, 1);
	KT_CHECK_EQ(m->md.pv_list_count, 2);
	KT_CHECK_EQ(pv_entry_count, entries + 2);
	KT_CHECK_EQ(kernel_pmap->pm_stats.wired_count > 0, 1);
	KT_CHECK(fubyte((void *)PMT_VA) != -1);
	KT_CHECK(fubyte((void *)(PMT_VA + 3 * PAGE_SIZE)) != -1);
	// Re-entering the same page only changes the wiring.
	int resident = kernel_pmap->pm_stats.resident_count;
	int wiredmaps = kernel_pmap->pm_stats.wired_count;
	pmap_enter(kernel_pmap, PMT_VA, m, VM_PROT_READ, 1);
	KT_CHECK_EQ(kernel_pmap->pm_stats.resident_count, resident);
	KT_CHECK_EQ(kernel_pmap->pm_stats.wired_count, wiredmaps + 1);
	KT_CHECK_EQ(m->md.pv_list_count, 2);

	mtx_lock(&vm_page_queue_mtx);
	pmap_remove_all(m);
	mtx_unlock(&vm_page_queue_mtx);
	KT_CHECK_EQ(m->md.pv_list_count, 0);
	KT_CHECK_EQ(pv_entry_count, entries);
	KT_CHECK_EQ(fubyte((void *)PMT_VA), -1);
	KT_CHECK_EQ(fubyte((void *)(PMT_VA + 3 * PAGE_SIZE)), -1);
	KT_CHECK_EQ(PTD_base[PMT_VA >> PDRSHIFT], 0);
	KT_CHECK_EQ(kernel_pmap->pm_stats.wired_count, wiredmaps - 1);

	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// Whether the map's pv list holds an entry for va.
static bool on_map_list(pmap_t pm, vm_offset_t va)
{
	pv_entry_t pv;
	TAILQ_FOREACH(pv, &pm->pm_pvlist, pv_plist)
		if (pv->pv_va == va)
			return true;
	return false;
}

// Removing one mapping takes exactly its pv entry off both lists, found
// on the page's list (a page with fewer mappings than the map has pages)
// or on the map's list (a small user map): the page's other mappings and
// their entries stay, and the entry goes back to the zone.
KTEST(pmap_remove_takes_its_own_pv_entry)
{
	static struct pmap pm;
	pmap_pinit(&pm);
	vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m != nullptr);
	int entries = pv_entry_count;
	const vm_offset_t uva = 0x1000;
	pmap_enter(&pm, uva, m, VM_PROT_READ, 0);
	pmap_enter(kernel_pmap, PMT_VA, m, VM_PROT_READ, 0);
	pmap_enter(kernel_pmap, PMT_VA + PAGE_SIZE, m, VM_PROT_READ, 0);
	KT_CHECK_EQ(m->md.pv_list_count, 3);
	KT_CHECK_EQ(pv_entry_count, entries + 3);
	KT_CHECK(on_map_list(&pm, uva));
	// The map is not the current one: its entries are read through the
	// PMAP2 window, repointed as the page table changes (a second
	// mapping 8 MB and a page up lies in another one, at another index).
	const vm_offset_t uva2 = uva + 2 * NBPDR + PAGE_SIZE;
	pmap_enter(&pm, uva2, m, VM_PROT_READ, 0);
	for (int round = 0; round < 2; round++) {
		KT_CHECK_EQ(pmap_extract(&pm, uva + 5), m->phys_addr + 5);
		KT_CHECK_EQ(pmap_extract(&pm, uva2 + 7), m->phys_addr + 7);
		KT_CHECK_EQ(pmap_extract(&pm, uva + PAGE_SIZE), 0);
	}
	pmap_remove(&pm, uva2, uva2 + PAGE_SIZE);
	KT_CHECK_EQ(pmap_extract(&pm, uva2 + 7), 0);
	KT_CHECK_EQ(m->md.pv_list_count, 3);
	// Searched on the map's list (the page has four mappings, the map
	// three resident pages left): the entry of that address goes, not the
	// page's other one in this map.
	KT_CHECK(!on_map_list(&pm, uva2));
	KT_CHECK(on_map_list(&pm, uva));

	// The second kernel mapping, by the page's list (the kernel's map is
	// the larger): the first one's entry is the one that stays.
	pmap_remove(kernel_pmap, PMT_VA + PAGE_SIZE, PMT_VA + 2 * PAGE_SIZE);
	KT_CHECK_EQ(m->md.pv_list_count, 2);
	KT_CHECK_EQ(pv_entry_count, entries + 2);
	KT_CHECK(!on_map_list(kernel_pmap, PMT_VA + PAGE_SIZE));
	KT_CHECK(on_map_list(kernel_pmap, PMT_VA));
	pv_entry_t pv;
	int kernel_left = 0;
	TAILQ_FOREACH(pv, &m->md.pv_list, pv_list)
		if (pv->pv_pmap == kernel_pmap) {
			kernel_left++;
			KT_CHECK_EQ(pv->pv_va, PMT_VA);
		}
	KT_CHECK_EQ(kernel_left, 1);

	// The user mapping, by the map's list (its page and page table are
	// all it holds).
	pmap_remove(&pm, uva, uva + PAGE_SIZE);
	KT_CHECK_EQ(m->md.pv_list_count, 1);
	KT_CHECK_EQ(pv_entry_count, entries + 1);
	KT_CHECK(TAILQ_EMPTY(&pm.pm_pvlist));
	KT_CHECK_EQ(pm.pm_stats.resident_count, 0);
	pv = TAILQ_FIRST(&m->md.pv_list);
	KT_REQUIRE(pv != nullptr);
	KT_CHECK(pv->pv_pmap == kernel_pmap && pv->pv_va == PMT_VA);

	pmap_remove(kernel_pmap, PMT_VA, PMT_VA + PAGE_SIZE);
	KT_CHECK_EQ(pv_entry_count, entries);
	KT_CHECK(TAILQ_EMPTY(&m->md.pv_list));
	pmap_release(&pm);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// Passing nine tenths of the limit wakes the daemons once: the flag the
// page daemon's collection clears is set by the first entry above the
// mark, not by one that only reaches it.
KTEST(pmap_pv_high_water_wakes_once)
{
	int count = pv_entry_count, waken = pmap_pagedaemon_waken;
	pmap_pagedaemon_waken = 0;
	pv_entry_count = pv_entry_high_water - 1;
	pv_entry_t pv = get_pv_entry();
	KT_CHECK_EQ(pmap_pagedaemon_waken, 0);
	pv_entry_t pv2 = get_pv_entry();
	KT_CHECK_EQ(pmap_pagedaemon_waken, 1);
	free_pv_entry(pv2);
	free_pv_entry(pv);
	pv_entry_count = count;
	pmap_pagedaemon_waken = waken;
}

// The pv limits follow memory and maxproc.
KTEST(pmap_pv_limits)
{
	KT_CHECK(pv_entry_max > (int)cnt.v_page_count);
	KT_CHECK_EQ(pv_entry_high_water, (pv_entry_max / 10) * 9);
	KT_CHECK(shpgperproc >= 200 && shpgperproc <= 800);
	// The boot of 512 MB with kern.maxproc=400: 532 processes of 400
	// shared pages each, plus a pv entry per page.
	if (getenv("ktest.pv512") != nullptr) {
		KT_CHECK_EQ(maxproc, 400);
		KT_CHECK_EQ(shpgperproc, 400);
		KT_CHECK_EQ(pv_entry_max, 532 * 400 + (int)cnt.v_page_count);
	}
}

// A device range mapped once the VM is up takes kernel space of its own:
// the pv entries (and their zone's pages) stay mapped while it is mapped
// and after it is gone, and new mappings still get pv entries.
KTEST(pmap_mapdev_keeps_pv_entries)
{
	vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m != nullptr);
	pmap_enter(kernel_pmap, PMT_VA, m, VM_PROT_READ, 0);
	pv_entry_t pv = TAILQ_FIRST(&m->md.pv_list);
	KT_REQUIRE(pv != nullptr);
	vm_paddr_t pv_pa = pmap_kextract((vm_offset_t)pv);
	KT_REQUIRE(pv_pa != 0);

	void *dev = pmap_mapdev(0x3ff800, 0x1000);
	vm_offset_t base = trunc_page((vm_offset_t)dev);
	KT_CHECK((vm_offset_t)pv < base || (vm_offset_t)pv >= base + 2 * PAGE_SIZE);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)pv), pv_pa);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)dev), 0x3ff800);
	pmap_unmapdev((vm_offset_t)dev, 0x1000);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)pv), pv_pa);
	KT_CHECK(pv->pv_pmap == kernel_pmap);
	KT_CHECK_EQ(pv->pv_va, PMT_VA);

	// More mappings through the pv allocator, then all of them gone.
	for (int i = 1; i < 4; i++)
		pmap_enter(kernel_pmap, PMT_VA + i * PAGE_SIZE, m, VM_PROT_READ, 0);
	KT_CHECK_EQ(m->md.pv_list_count, 4);
	int i = 0;
	TAILQ_FOREACH(pv, &m->md.pv_list, pv_list) {
		KT_CHECK(pv->pv_pmap == kernel_pmap);
		KT_CHECK_EQ(pv->pv_va, PMT_VA + i * PAGE_SIZE);
		i++;
	}
	KT_CHECK_EQ(fubyte((void *)(PMT_VA + 3 * PAGE_SIZE)), fubyte((void *)PMT_VA));
	pmap_remove(kernel_pmap, PMT_VA, PMT_VA + 4 * PAGE_SIZE);
	KT_CHECK_EQ(m->md.pv_list_count, 0);
	KT_CHECK_EQ(PTD_base[PMT_VA >> PDRSHIFT], 0);

	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// Kernel page-table growth: nothing below the kernel; an address on a
// 4 MB boundary gets the table of its own block, in the current directory,
// in the kernel map's and in a user map made before; the table is kept
// from the memory-clearing pass; vm.kvm_free follows kernel_vm_end.
extern "C" int kernel_sysctlbyname(struct thread *td, const char *name, void *old,
				   size_t *oldlenp, const void *newp, size_t newlen,
				   size_t *retval, int flags);
static u_long kvm_free_now(void)
{
	u_long v = 0;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, "vm.kvm_free", &v, &len, nullptr, 0, nullptr, 0) != 0)
		return 0;
	return v;
}

KTEST(pmap_growkernel_rules)
{
	static struct pmap pm;
	pmap_pinit(&pm);
	KT_CHECK_EQ(kvm_free_now(), 0xfffff000u - kernel_vm_end);

	int nkpt0 = nkpt;
	vm_offset_t end0 = kernel_vm_end;
	KT_REQUIRE((end0 & PDRMASK) == 0 && end0 < 0xff000000u);
	pmap_growkernel(KERNBASE - PAGE_SIZE);
	KT_CHECK_EQ(nkpt, nkpt0);
	KT_CHECK_EQ(kernel_vm_end, end0);
	pmap_growkernel(0x1000); // a user address, far below kernbase
	KT_CHECK_EQ(nkpt, nkpt0);
	KT_CHECK_EQ(kernel_vm_end, end0);
	pmap_growkernel(end0 - PAGE_SIZE); // already covered
	KT_CHECK_EQ(nkpt, nkpt0);

	KT_REQUIRE(PTD_base[end0 >> PDRSHIFT] == 0);
	pmap_growkernel(end0);
	KT_CHECK_EQ(nkpt, nkpt0 + 1);
	KT_CHECK_EQ(kernel_vm_end, end0 + NBPDR);
	pd_entry_t pde = PTD_base[end0 >> PDRSHIFT];
	KT_CHECK_EQ(pde & ~PG_FRAME, PG_V | PG_RW | PG_A | PG_M);
	KT_CHECK_EQ(kernel_pmap->pm_pdir[end0 >> PDRSHIFT], pde);
	KT_CHECK_EQ(pm.pm_pdir[end0 >> PDRSHIFT], pde);
	vm_page_t ptp = PHYS_TO_VM_PAGE(pde & PG_FRAME);
	KT_CHECK(ptp->flags & PG_SCRUB_KEEP);
	KT_CHECK(ptp->wire_count >= 1);
	// The new table starts empty.
	bool empty = true;
	for (int i = 0; i < NPTEPG; i++)
		empty = empty && vtopte(end0)[i] == 0;
	KT_CHECK(empty);
	KT_CHECK_EQ(kvm_free_now(), 0xfffff000u - kernel_vm_end);
	pmap_release(&pm);
}

// A user map: the kernel's directory entries and its own recursive entry;
// another map's entries through the PMAP1 window, which is repointed only
// when the page table changes; a directory address kept across release
// and taken again.
KTEST(pmap_user_map_lifecycle)
{
	static struct pmap pm;
	pmap_pinit(&pm);
	KT_CHECK_EQ(pm.pm_active, 0);
	KT_CHECK_EQ(pm.pm_stats.resident_count, 0);
	KT_CHECK_EQ(pm.pm_stats.wired_count, 0);
	bool same = true;
	for (int i = 0; i < nkpt; i++)
		same = same && pm.pm_pdir[KPTDI + i] == PTD_base[KPTDI + i];
	KT_CHECK(same);
	vm_paddr_t dirpa = pmap_kextract((vm_offset_t)pm.pm_pdir);
	KT_CHECK_EQ(pm.pm_pdir[PTDPTDI], dirpa | PG_V | PG_RW | PG_A | PG_M);
	for (int i = 0; i < (int)PTDPTDI; i++)
		same = same && pm.pm_pdir[i] == 0;
	KT_CHECK(same);
	KT_CHECK(pmap_pte(&pm, 0x1000) == nullptr);

	// Two addresses in one kernel page table, seen from the user map.
	vm_offset_t va = (vm_offset_t)crashdumpmap; // 4 KB pages, not the image's 4 MB ones
	mtx_lock(&vm_page_queue_mtx);
	int changed = PMAP1changed, unchanged = PMAP1unchanged;
	*PMAP1 = 0; // make the first look repoint the window
	invlpg((vm_offset_t)PADDR1);
	pt_entry_t *p1 = pmap_pte_quick(&pm, va);
	pt_entry_t *p2 = pmap_pte_quick(&pm, va + PAGE_SIZE);
	mtx_unlock(&vm_page_queue_mtx);
	KT_CHECK_EQ(trunc_page((vm_offset_t)p1), (vm_offset_t)PADDR1);
	KT_CHECK(p2 == p1 + 1 || ((va + PAGE_SIZE) & PDRMASK) < PAGE_SIZE);
	KT_CHECK_EQ(*p1, *vtopte(va));
	KT_CHECK_EQ(PMAP1changed, changed + 1);
	KT_CHECK_EQ(PMAP1unchanged, unchanged + 1);

	pd_entry_t *dir = pm.pm_pdir;
	pmap_release(&pm);
	KT_CHECK(pm.pm_pdir == dir);
	KT_CHECK_EQ(pmap_kextract((vm_offset_t)dir), 0);
	pmap_pinit(&pm);
	KT_CHECK(pm.pm_pdir == dir);
	KT_CHECK(pmap_kextract((vm_offset_t)dir) != 0);
	pmap_release(&pm);
}

// A page copied through the two windows, which are free again after.
KTEST(pmap_copy_page_windows)
{
	vm_page_t src = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	vm_page_t dst = vm_page_alloc(nullptr, 1, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(src != nullptr && dst != nullptr);
	auto *w = (uint32_t *)pmap_kenter_temporary(src->phys_addr, 0);
	for (int i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = 0x9e3779b9u * (u_int)i;
	pmap_copy_page(src, dst);
	w = (uint32_t *)pmap_kenter_temporary(dst->phys_addr, 1) + PAGE_SIZE / 4;
	bool same = true;
	for (int i = 0; i < PAGE_SIZE / 4; i++)
		same = same && w[i] == 0x9e3779b9u * (u_int)i;
	KT_CHECK(same);
	KT_CHECK_EQ(*sysmaps_pcpu[0].CMAP1, 0);
	KT_CHECK_EQ(*sysmaps_pcpu[0].CMAP2, 0);
	pmap_kremove((vm_offset_t)crashdumpmap);
	pmap_kremove((vm_offset_t)crashdumpmap + PAGE_SIZE);
	invlpg((vm_offset_t)crashdumpmap);
	invlpg((vm_offset_t)crashdumpmap + PAGE_SIZE);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(src);
	vm_page_free(dst);
	mtx_unlock(&vm_page_queue_mtx);
}

// Entering another page over a managed mapping moves the pv entry and
// leaves the old page referenced; protections that take nothing away
// change nothing; pmap_enter_quick maps only where nothing is, read-only
// and unwired; the queries read and clear the bits of the mappings.
KTEST(pmap_replace_quick_and_queries)
{
	vm_page_t m1 = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	vm_page_t m2 = vm_page_alloc(nullptr, 1, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m1 != nullptr && m2 != nullptr);
	KT_REQUIRE(PTD_base[PMT_VA >> PDRSHIFT] == 0);
	pmap_enter(kernel_pmap, PMT_VA, m1, VM_PROT_READ | VM_PROT_WRITE, 0);
	KT_CHECK(fubyte((void *)PMT_VA) != -1); // accessed
	vm_page_flag_clear(m1, PG_REFERENCED);
	int resident = kernel_pmap->pm_stats.resident_count;
	pmap_enter(kernel_pmap, PMT_VA, m2, VM_PROT_READ | VM_PROT_WRITE, 0);
	KT_CHECK_EQ(kernel_pmap->pm_stats.resident_count, resident);
	KT_CHECK_EQ(m1->md.pv_list_count, 0);
	KT_CHECK_EQ(m1->flags & PG_WRITEABLE, 0);
	KT_CHECK(m1->flags & PG_REFERENCED);
	KT_CHECK_EQ(m2->md.pv_list_count, 1);
	KT_CHECK_EQ(pmap_extract(kernel_pmap, PMT_VA), m2->phys_addr);
	KT_CHECK(pmap_page_exists_quick(kernel_pmap, m2));
	KT_CHECK(!pmap_page_exists_quick(kernel_pmap, m1));

	// Read and write allowed: nothing to lower.
	pt_entry_t before = *vtopte(PMT_VA);
	pmap_protect(kernel_pmap, PMT_VA, PMT_VA + PAGE_SIZE, VM_PROT_READ | VM_PROT_WRITE);
	KT_CHECK_EQ(*vtopte(PMT_VA), before);

	// Already mapped: nothing; beside it: read-only, user, managed.
	mtx_lock(&vm_page_queue_mtx);
	vm_page_t hint = pmap_enter_quick(kernel_pmap, PMT_VA, m1, nullptr);
	KT_CHECK(hint == nullptr);
	KT_CHECK_EQ(*vtopte(PMT_VA), before);
	KT_CHECK_EQ(m1->md.pv_list_count, 0);
	hint = pmap_enter_quick(kernel_pmap, PMT_VA + PAGE_SIZE, m1, nullptr);
	mtx_unlock(&vm_page_queue_mtx);
	KT_REQUIRE(hint != nullptr);
	KT_CHECK_EQ(VM_PAGE_TO_PHYS(hint), PTD_base[PMT_VA >> PDRSHIFT] & PG_FRAME);
	KT_CHECK_EQ(*vtopte(PMT_VA + PAGE_SIZE), m1->phys_addr | PG_V | PG_U | PG_MANAGED);
	KT_CHECK_EQ(m1->md.pv_list_count, 1);
	KT_CHECK_EQ(subyte((void *)(PMT_VA + PAGE_SIZE), 1), -1);
	KT_CHECK(fubyte((void *)(PMT_VA + PAGE_SIZE)) != -1);
	KT_CHECK(pmap_is_prefaultable(kernel_pmap, PMT_VA + 2 * PAGE_SIZE));
	KT_CHECK(!pmap_is_prefaultable(kernel_pmap, PMT_VA));

	// Written through the mapping: in core, modified, referenced.
	KT_CHECK_EQ(subyte((void *)(PMT_VA + 9), 3), 0);
	KT_CHECK_EQ(pmap_mincore(kernel_pmap, PMT_VA), 0x1f);
	KT_CHECK_EQ(pmap_ts_referenced(m2), 1);
	KT_CHECK_EQ(*vtopte(PMT_VA) & PG_A, 0);
	KT_CHECK_EQ(pmap_ts_referenced(m2), 0);
	pmap_clear_modify(m2);
	KT_CHECK(!pmap_is_modified(m2));
	m2->dirty = 0;
	vm_page_flag_clear(m2, PG_REFERENCED);
	KT_CHECK_EQ(pmap_mincore(kernel_pmap, PMT_VA), 0x1);
	KT_CHECK_EQ(pmap_mincore(kernel_pmap, PMT_VA + 2 * PAGE_SIZE), 0);

	// Wiring: the bit and the count move once.
	int wired = kernel_pmap->pm_stats.wired_count;
	pmap_change_wiring(kernel_pmap, PMT_VA, 1);
	pmap_change_wiring(kernel_pmap, PMT_VA, 1);
	KT_CHECK_EQ(kernel_pmap->pm_stats.wired_count, wired + 1);
	KT_CHECK(*vtopte(PMT_VA) & PG_W);
	pmap_change_wiring(kernel_pmap, PMT_VA, 0);
	KT_CHECK_EQ(kernel_pmap->pm_stats.wired_count, wired);

	// No read permission: the range goes, and its page table with it.
	pmap_protect(kernel_pmap, PMT_VA, PMT_VA + 2 * PAGE_SIZE, VM_PROT_NONE);
	KT_CHECK_EQ(m1->md.pv_list_count, 0);
	KT_CHECK_EQ(m2->md.pv_list_count, 0);
	KT_CHECK_EQ(PTD_base[PMT_VA >> PDRSHIFT], 0);
	KT_CHECK_EQ(kernel_pmap->pm_stats.resident_count, resident - 2);
	KT_CHECK(pmap_addr_hint(nullptr, PMT_VA + 5, 8 << 20) == PMT_VA + 5);

	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m1);
	vm_page_free(m2);
	mtx_unlock(&vm_page_queue_mtx);
}
