// Quick kernel mappings of pages. Raw transfers from user memory are
// exercised only by the kernel tests; the buffer-cache tests lend a window
// of host memory as buffer address space, where entering and removing
// pages only keeps count (the bytes stay in the window).

#include "vm/vm.h"

#include <cstdlib>

namespace fake {
vm_offset_t qmap_window_lo, qmap_window_hi;
int qmap_entered;   // pages entered minus pages removed in the window
}

extern "C" void pmap_qenter(vm_offset_t va, struct vm_page **, int count)
{
	if (va < fake::qmap_window_lo || va >= fake::qmap_window_hi)
		abort();
	fake::qmap_entered += count;
}

extern "C" void pmap_qremove(vm_offset_t va, int count)
{
	if (va < fake::qmap_window_lo || va >= fake::qmap_window_hi)
		abort();
	fake::qmap_entered -= count;
}
