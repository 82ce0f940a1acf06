// Host stand-ins for the pipes' machine services: the pipe submap (a test
// points it at a map over host memory), page holds that treat a host
// address as the page's physical address, and copies from such pages.

#include <map>

#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "i386/include/pmap.h"

extern "C" {
__attribute__((weak)) vm_map_t pipe_map;

__attribute__((weak)) struct vm_page *pmap_extract_and_hold(pmap_t, vm_offset_t va, vm_prot_t)
{
	static std::map<vm_offset_t, struct vm_page> pages;
	struct vm_page &m = pages[trunc_page(va)];
	m.phys_addr = trunc_page(va);
	m.hold_count++;
	return &m;
}

__attribute__((weak)) int uiomove_fromphys(struct vm_page **ma, vm_offset_t offset, int n,
					   struct uio *uio)
{
	while (n > 0 && uio->uio_resid > 0) {
		int piece = (int)(PAGE_SIZE - (offset & PAGE_MASK));
		if (piece > n)
			piece = n;
		char *from = (char *)(uintptr_t)ma[offset >> PAGE_SHIFT]->phys_addr +
			     (offset & PAGE_MASK);
		int before = uio->uio_resid;
		int error = uiomove(from, piece, uio);
		if (error)
			return error;
		int moved = before - uio->uio_resid;
		offset += (vm_offset_t)moved;
		n -= moved;
		if (moved < piece)
			break;
	}
	return 0;
}
}
