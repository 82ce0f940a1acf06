// Physical memory for the page layer's host tests: "physical" addresses
// index one host buffer, and the page-level pmap operations act on it.

#include "fakes.h"
#include "fake_pmap_map.h"

#include <cstring>
#include <vector>

#include "vm/vm_page.h"

namespace fake {
std::vector<unsigned char> physmem_bytes;
bool page_modified;   // what pmap_is_modified reports
// Pages whose mappings were all removed, and those write-protected, in
// call order.
std::vector<struct vm_page *> pmap_removed_all, pmap_protected;
bool pmap_resident_tracked;
}

extern "C" {
vm_paddr_t phys_avail[PHYS_AVAIL_ENTRIES];
vm_offset_t virtual_avail;
int nkpt = 30;

vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int)
{
	if (fake::physmem_bytes.size() < end)
		fake::physmem_bytes.resize(end);
	*virt += end - start;
	return (vm_offset_t)&fake::physmem_bytes[start];
}

void pmap_page_init(struct vm_page *m)
{
	TAILQ_INIT(&m->md.pv_list);
	m->md.pv_list_count = 0;
}
void pmap_remove_all(struct vm_page *m)
{
	fake::pmap_removed_all.push_back(m);
	if (!fake::pmap_resident_tracked)
		return;
	for (auto &pm : fake::pmap_mappings())
		for (auto it = pm.second.begin(); it != pm.second.end();)
			if (it->second.m == m) {
				it = pm.second.erase(it);
				pm.first->pm_stats.resident_count--;
			} else {
				++it;
			}
}
void pmap_page_protect(struct vm_page *m, vm_prot_t prot)
{
	if (prot & VM_PROT_WRITE)
		return;
	if (prot & (VM_PROT_READ | VM_PROT_EXECUTE))
		fake::pmap_protected.push_back(m);
	else
		fake::pmap_removed_all.push_back(m);
}
int pmap_vmspace_zctor(void *, int, void *, int) { return 0; }
boolean_t pmap_is_modified(struct vm_page *) { return fake::page_modified; }
void pmap_clear_modify(struct vm_page *) { fake::page_modified = false; }
// No references, and no pv entries to collect.
int pmap_ts_referenced(struct vm_page *) { return 0; }
void pmap_clear_reference(struct vm_page *) {}
// What the recording map holds (fake_pmap_map.h).
boolean_t pmap_page_exists_quick(pmap_t pmap, struct vm_page *m)
{
	auto pm = fake::pmap_mappings().find(pmap);
	if (pm == fake::pmap_mappings().end())
		return 0;
	for (auto &e : pm->second)
		if (e.second.m == m)
			return 1;
	return 0;
}
int pmap_pagedaemon_waken;

void pmap_zero_page_area(struct vm_page *m, int off, int size)
{
	memset(&fake::physmem_bytes.at(m->phys_addr + off), 0, size);
}
void pmap_zero_page(struct vm_page *m) { pmap_zero_page_area(m, 0, PAGE_SIZE); }
void pmap_zero_page_idle(struct vm_page *m) { pmap_zero_page(m); }
void pmap_copy_page(struct vm_page *src, struct vm_page *dst)
{
	memcpy(&fake::physmem_bytes.at(dst->phys_addr),
	    &fake::physmem_bytes.at(src->phys_addr), PAGE_SIZE);
}
}
