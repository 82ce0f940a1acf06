// The folding rules of the BIOS memory map (INT 15h E820) into
// getmemsize's range list: only usable RAM below 4 GB, in ascending
// order, each entry joined to the range it touches. Also built for the
// host tests.

#include "sys/systm.h"
#include "i386/include/physmap.h"

extern "C" enum physmap_result physmap_add(vm_paddr_t *physmap, int *idx,
					   uint64_t base, uint64_t length,
					   uint32_t type, int verbose)
{
	if (type != SMAP_TYPE_MEMORY || length == 0)
		return PHYSMAP_SKIPPED;
	if (base >= 0xffffffff) {
		printf("%uK of memory above 4GB ignored\n", (u_int)(length / 1024));
		return PHYSMAP_SKIPPED;
	}
	for (int i = 0; i <= *idx; i += 2) {
		if (base < physmap[i + 1]) {
			if (verbose)
				printf("Overlapping or non-montonic memory region, "
				       "ignoring second region\n");
			return PHYSMAP_SKIPPED;
		}
	}
	if (base == physmap[*idx + 1]) {
		physmap[*idx + 1] += length;
		return PHYSMAP_KEPT;
	}
	if (*idx + 2 == PHYSMAP_SIZE) {
		printf("Too many segments in the physical address map, "
		       "giving up\n");
		return PHYSMAP_FULL;
	}
	*idx += 2;
	physmap[*idx] = base;
	physmap[*idx + 1] = base + length;
	return PHYSMAP_KEPT;
}

// Range 0 stays [0, 0) when the map has no memory at address 0: the map
// is empty only when no later range was kept either.
extern "C" int physmap_empty(const vm_paddr_t *physmap, int idx)
{
	return idx == 0 && physmap[1] == 0;
}

// Extended memory (KB from 1 MB) as E801 or the CMOS reports it: a size
// between 15 and 16 MB is taken as 15 MB.
extern "C" u_int physmap_extmem(u_int kb)
{
	return kb > 15 * 1024 && kb < 16 * 1024 ? 15 * 1024 : kb;
}
