#pragma once
// The recording physical map of the map and fault host tests.

#include <map>

#include "i386/include/pmap.h"

struct vm_page;

namespace fake {
struct mapping {
	struct vm_page *m;
	vm_prot_t prot;
	bool wired;
};
// Every pmap's translations by page address.
std::map<pmap_t, std::map<vm_offset_t, mapping>> &pmap_mappings();
const mapping *pmap_lookup(pmap_t pmap, vm_offset_t va);
// How many pmap_enter_try calls still answer that no page table is free.
extern int pmap_shortages;
// While set, pmap_remove_all also takes the page out of every recorded
// pmap, one off that pmap's resident count for each translation (for tests
// that keep the counts with what they enter).
extern bool pmap_resident_tracked;
} // namespace fake
