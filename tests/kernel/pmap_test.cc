// Mappings on the machine: a page entered in the kernel's map at a user
// address is reached through the new translation, its pv list names the
// mapping, and once removed an access faults (fubyte's recovery returns
// -1) and the page table that held it is gone again.

#include "sys/ktest.h"
#include "sys/systm.h"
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

// The pv limits follow memory and maxproc.
KTEST(pmap_pv_limits)
{
	KT_CHECK(pv_entry_max > (int)cnt.v_page_count);
	KT_CHECK_EQ(pv_entry_high_water, (pv_entry_max / 10) * 9);
	KT_CHECK(shpgperproc >= 200 && shpgperproc <= 800);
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
