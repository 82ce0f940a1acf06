// Kernel memory for host tests: page-aligned host memory stands in for the
// kmem map, with a page record per page so slabs can be found by address.
// The zone allocator starts on boot pages before any test runs, since the
// sleep-queue zone is made by every thread reset.

#include <cstdlib>
#include <cstring>
#include <map>

#include "fake_kmem.h"
#include "fakes.h"
#include "libc_ref.h"

#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/mbuf.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

namespace fake {
long kmem_page_budget = -1;
long kmem_pages_out;
}

namespace {
// Function-local so that it exists before the start-up constructor runs.
std::map<vm_offset_t, struct vm_page> &records()
{
	static std::map<vm_offset_t, struct vm_page> m;
	return m;
}
struct vm_map kmem_map_store;
constexpr int BOOT_PAGES = 48;

void add_records(vm_offset_t va, vm_size_t size)
{
	for (vm_size_t off = 0; off < size; off += PAGE_SIZE)
		records()[va + off] = {};
}
} // namespace

extern "C" {
__attribute__((weak)) vm_map_t kernel_map;
vm_map_t kmem_map;

vm_offset_t kmem_malloc(vm_map_t, vm_size_t size, int flags)
{
	if (size > ~(vm_size_t)0 - PAGE_MASK)
		return 0;
	size = round_page(size);
	long pages = (long)(size / PAGE_SIZE);
	if (fake::kmem_page_budget >= 0) {
		if (fake::kmem_page_budget < pages)
			return 0;
		fake::kmem_page_budget -= pages;
	}
	void *p = nullptr;
	if (posix_memalign(&p, PAGE_SIZE, size) != 0)
		return 0;
	if (flags & M_ZERO)
		memset(p, 0, size);
	else
		memset(p, 0xa5, size);
	add_records((vm_offset_t)p, size);
	fake::kmem_pages_out += pages;
	return (vm_offset_t)p;
}

void kmem_free(vm_map_t, vm_offset_t addr, vm_size_t size)
{
	size = round_page(size);
	for (vm_size_t off = 0; off < size; off += PAGE_SIZE)
		records().erase(addr + off);
	fake::kmem_pages_out -= (long)(size / PAGE_SIZE);
	libc::release((void *)addr);
}

vm_map_t kmem_suballoc(vm_map_t, vm_offset_t *min, vm_offset_t *max, vm_size_t size)
{
	*min = 0;
	*max = size;
	return &kmem_map_store;
}

__attribute__((weak)) vm_offset_t kmem_alloc_nofault(vm_map_t, vm_size_t) { return 0; }
__attribute__((weak)) void pmap_kenter(vm_offset_t, vm_paddr_t) {}
__attribute__((weak)) void pmap_kremove(vm_offset_t) {}

struct vm_page *kmem_page_of(vm_offset_t va)
{
	auto it = records().find(trunc_page(va));
	return it == records().end() ? nullptr : &it->second;
}
}

void fake::kmem_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	struct thread *saved = __pcpu[0].pc_curthread;
	static struct thread boot_td;
	if (saved == nullptr)
		__pcpu[0].pc_curthread = &boot_td;
	if (cnt.v_page_count == 0)
		cnt.v_page_count = 16384;   // 64 MB
	kmeminit(nullptr);
	malloc_init(M_TEMP);
	__pcpu[0].pc_curthread = saved;
}

// Before main: the zone allocator on its boot pages.
__attribute__((constructor)) static void uma_boot()
{
	static struct thread boot_td;
	void *boot = nullptr;
	if (posix_memalign(&boot, PAGE_SIZE, BOOT_PAGES * PAGE_SIZE) != 0)
		abort();
	memset(boot, 0, BOOT_PAGES * PAGE_SIZE);
	add_records((vm_offset_t)boot, BOOT_PAGES * PAGE_SIZE);
	__pcpu[0].pc_curthread = &boot_td;
	uma_startup(boot, BOOT_PAGES);
	uma_startup2();
	__pcpu[0].pc_curthread = nullptr;
}
