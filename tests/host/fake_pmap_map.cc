// A recording physical map for the map and fault layers' host tests: the
// translations each pmap holds, as entered, protected and removed. Weak,
// so that a fuller fake of the same calls takes precedence.

#include "fakes.h"
#include "fake_pmap_map.h"

#include "sys/systm.h"
#include "vm/vm_page.h"

namespace fake {
// Holds each pmap's translations in a table keyed by page address, with the page, protection and
// wiring of each. The enter, protect and remove calls edit that table, and the lookup and extract
// calls answer from it. There are no page tables behind it, so activation and kernel growth do
// nothing, and entering or removing a translation leaves the pmap's resident count alone.
int pmap_shortages;

std::map<pmap_t, std::map<vm_offset_t, mapping>> &pmap_mappings()
{
	// Built on the first call, so it is ready even for a static initialiser in another file.
	static std::map<pmap_t, std::map<vm_offset_t, mapping>> m;
	return m;
}

const mapping *pmap_lookup(pmap_t pmap, vm_offset_t va)
{
	// Indexing adds an empty table for a pmap not seen before, so even a lookup makes it appear in
	// pmap_mappings.
	auto &pm = pmap_mappings()[pmap];
	auto it = pm.find(trunc_page(va));
	return it == pm.end() ? nullptr : &it->second;
}
} // namespace fake

extern "C" {
__attribute__((weak)) struct pmap kernel_pmap_store;
__attribute__((weak)) vm_offset_t kernel_vm_end = 0xffffffff;

__attribute__((weak)) void pmap_enter(pmap_t pmap, vm_offset_t va, vm_page_t m,
    vm_prot_t prot, boolean_t wired)
{
	fake::pmap_mappings()[pmap][trunc_page(va)] = {m, prot, wired != 0};
}

__attribute__((weak)) int pmap_enter_try(pmap_t pmap, vm_offset_t va, vm_page_t m,
    vm_prot_t prot, boolean_t wired)
{
	// With pmap_shortages at 2, two calls fail and record nothing, and the third enters the page.
	if (fake::pmap_shortages > 0) {
		fake::pmap_shortages--;
		return KERN_RESOURCE_SHORTAGE;
	}
	pmap_enter(pmap, va, m, prot, wired);
	return KERN_SUCCESS;
}

__attribute__((weak)) vm_page_t pmap_enter_quick(pmap_t pmap, vm_offset_t va,
    vm_page_t m, vm_page_t mpte)
{
	auto &pm = fake::pmap_mappings()[pmap];
	// An existing translation is kept with its protection and wiring. The address is not truncated
	// here, so it must be page-aligned for pmap_lookup to find it.
	if (pm.find(va) == pm.end())
		pm[va] = {m, VM_PROT_READ | VM_PROT_EXECUTE, false};
	return mpte;
}

__attribute__((weak)) void pmap_remove(pmap_t pmap, vm_offset_t sva,
    vm_offset_t eva)
{
	auto &pm = fake::pmap_mappings()[pmap];
	// The end is exclusive: removing 0x1000 to 0x3000 keeps the page at 0x3000.
	pm.erase(pm.lower_bound(sva), pm.lower_bound(eva));
}

__attribute__((weak)) void pmap_protect(pmap_t pmap, vm_offset_t sva,
    vm_offset_t eva, vm_prot_t prot)
{
	auto &pm = fake::pmap_mappings()[pmap];
	// Without read permission the translations go away entirely, rather than staying with no
	// access.
	if (!(prot & VM_PROT_READ)) {
		pm.erase(pm.lower_bound(sva), pm.lower_bound(eva));
		return;
	}
	// Masking can only take rights away, so a read-only page stays read-only when prot includes
	// write.
	for (auto it = pm.lower_bound(sva); it != pm.end() && it->first < eva; ++it)
		it->second.prot &= prot;
}

__attribute__((weak)) void pmap_copy(pmap_t, pmap_t, vm_offset_t, vm_size_t,
    vm_offset_t)
{
}

__attribute__((weak)) vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va)
{
	const fake::mapping *mp = fake::pmap_lookup(pmap, va);
	return mp != nullptr ? VM_PAGE_TO_PHYS(mp->m) + (va & PAGE_MASK) : 0;
}

__attribute__((weak)) void pmap_change_wiring(pmap_t pmap, vm_offset_t va,
    boolean_t wired)
{
	auto &pm = fake::pmap_mappings()[pmap];
	auto it = pm.find(trunc_page(va));
	if (it != pm.end())
		it->second.wired = wired != 0;
}

__attribute__((weak)) boolean_t pmap_is_prefaultable(pmap_t pmap, vm_offset_t va)
{
	return fake::pmap_lookup(pmap, va) == nullptr;
}

__attribute__((weak)) void pmap_object_init_pt(pmap_t, vm_offset_t,
    struct vm_object *, uint64_t, vm_size_t)
{
}

__attribute__((weak)) void pmap_growkernel(vm_offset_t) {}

__attribute__((weak)) void pmap_pinit(pmap_t pmap)
{
	pmap->pm_stats.resident_count = 0;
	pmap->pm_stats.wired_count = 0;
	// The table is keyed by pointer, so a new pmap at a reused address would otherwise inherit old
	// translations.
	fake::pmap_mappings().erase(pmap);
}

__attribute__((weak)) void pmap_release(pmap_t pmap)
{
	fake::pmap_mappings().erase(pmap);
}

__attribute__((weak)) void pmap_activate(struct thread *) {}
__attribute__((weak)) void pmap_init2(void) {}

// User memory is host memory in these tests.
__attribute__((weak)) int fubyte(const void *base)
{
	// Reading as unsigned keeps byte 0xff at 255, apart from the -1 that fubyte uses for failure.
	return *(const unsigned char *)base;
}

__attribute__((weak)) int subyte(void *base, int byte)
{
	*(unsigned char *)base = (unsigned char)byte;
	return 0;
}
}
