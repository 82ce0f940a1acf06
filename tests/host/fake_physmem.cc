// The laid-out physical memory (fake_physmem.h).

#include "fake_physmem.h"

#include <cstring>

#include "libc_ref.h"

#include "sys/types.h"
#include "sys/malloc.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "i386/include/pmap.h"

namespace fake {
// Gives host pages chosen physical addresses and lets contigmalloc hand out pages laid out that
// way. place records the translations, pmap_kextract reads them through lookup, and the
// contigmalloc wrapper picks the next fitting range while physmem.active is set. The free wrapper
// chooses its allocator by the same flag, so the flag must have the same value at allocation and
// at free.
PhysMem physmem;

void PhysMem::place(const void *va, uint32_t pa, int n)
{
	uint32_t v = (uint32_t)(uintptr_t)va & ~0xfffu;
	for (int i = 0; i < n; i++)
		page[v + 0x1000u * i] = (pa & ~0xfffu) + 0x1000u * i;
}

static vm_paddr_t lookup(vm_offset_t va)
{
	auto it = physmem.page.find(va & ~0xfffu);
	if (it == physmem.page.end())
		return (vm_paddr_t)va;
	return it->second | (va & 0xfff);
}
} // namespace fake

extern "C" {
void *vm_ih __attribute__((weak));

vm_paddr_t pmap_kextract(vm_offset_t va) { return fake::lookup(va); }

void *__real_contigmalloc(unsigned long size, struct malloc_type *type, int flags,
			  vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
			  unsigned long boundary);
void __real_contigfree(void *addr, unsigned long size, struct malloc_type *type);

// Linked with --wrap: the real allocator unless a test laid out memory.
void *__wrap_contigmalloc(unsigned long size, struct malloc_type *type, int flags,
			  vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
			  unsigned long boundary)
{
	if (!fake::physmem.active)
		return __real_contigmalloc(size, type, flags, low, high, alignment,
					   boundary);
	fake::physmem.contig_calls++;
	// A budget of zero makes the call fail, though it still counts in contig_calls; a negative
	// budget is never used up.
	if (fake::physmem.contig_budget == 0)
		return nullptr;
	if (fake::physmem.contig_budget > 0)
		fake::physmem.contig_budget--;
	size = (size + 0xfff) & ~0xfffUL;
	uint32_t pa = fake::physmem.next_low < low ? low : fake::physmem.next_low;
	unsigned long a = alignment < 0x1000 ? 0x1000 : alignment;
	// The mask needs a power-of-two alignment: 0x101000 aligned to 0x4000 becomes 0x104000.
	pa = (pa + a - 1) & ~(uint32_t)(a - 1);
	// The first and last byte must share a boundary block. For 0x2000 bytes at 0x10f000 with
	// boundary 0x10000 they do not, so the range moves to 0x110000.
	if (boundary != 0 && (pa & ~(boundary - 1)) != ((pa + size - 1) & ~(boundary - 1)))
		pa = (pa + boundary - 1) & ~(uint32_t)(boundary - 1);
	if (pa + size - 1 > high)
		return nullptr;
	fake::physmem.next_low = pa + (uint32_t)size;
	void *p = libc::alloc_aligned(0x1000, size);
	if (flags & M_ZERO)
		memset(p, 0, size);
	fake::physmem.place(p, pa, (int)(size / 0x1000));
	return p;
}

void __wrap_contigfree(void *addr, unsigned long size, struct malloc_type *type)
{
	if (!fake::physmem.active)
		__real_contigfree(addr, size, type);
	else
		libc::release(addr);
}
}
