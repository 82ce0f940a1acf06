#pragma once
// The BIOS memory map as getmemsize keeps it: up to eight [start, end)
// ranges in a list of words, folded in one E820 entry at a time. Kept
// apart from the BIOS calls, so that the folding rules need no BIOS.

#include "sys/types.h"

#define PHYSMAP_SIZE (2 * 8)
#define SMAP_TYPE_MEMORY 1

// What one entry did to the list.
enum physmap_result {
	PHYSMAP_KEPT,    // a new range, or an existing one extended
	PHYSMAP_SKIPPED, // not usable RAM, empty, above 4 GB or overlapping
	PHYSMAP_FULL,    // no room for another range: the walk stops
};

__BEGIN_DECLS
// Folds the entry (base, length, type) into physmap, whose last used range
// starts at *idx (0 while the list is empty; range 0 holds only memory
// that starts at address 0). Prints the refusals the boot reports.
enum physmap_result physmap_add(vm_paddr_t *physmap, int *idx, uint64_t base,
				uint64_t length, uint32_t type, int verbose);
// The extended memory (KB from 1 MB) the fallback uses for a reported size.
u_int physmap_extmem(u_int kb);
// Whether the walk kept no range at all (the BIOS gave no usable map).
int physmap_empty(const vm_paddr_t *physmap, int idx);
// The kernel's walk of the BIOS map (machdep), the entries read into the
// page at buf; returns the last range's index.
struct vm86frame;
struct vm86context;
int getmemsize_smap(struct vm86frame *vmf, struct vm86context *vmc,
		    vm_paddr_t *physmap, vm_offset_t buf);
// The ranges without a BIOS map: base memory and the extended memory INT
// 15h E801 (else the RTC's CMOS) reports; returns the last range's index.
int getmemsize_fallback(struct vm86frame *vmf, vm_paddr_t *physmap);
__END_DECLS
