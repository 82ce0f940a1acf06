// The kernel map on the machine: a fault on a pageable kernel range is
// satisfied through the trap path, contigmalloc hands out physically
// contiguous pages inside its bounds, and the device pager maps a device's
// pages (and refuses an offset the device no longer maps), and the
// physical-buffer pool is laid out as start-up leaves it.

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

KTEST(vm_map_kernel_fault_pageable)
{
	constexpr vm_size_t size = 4 * PAGE_SIZE;
	vm_offset_t addr = vm_map_min(kernel_map);

	KT_REQUIRE(kernel_map != nullptr);
	vm_object_reference(kernel_object);
	vm_map_lock(kernel_map);
	int found = vm_map_findspace(kernel_map, addr, size, &addr);
	int rv = VMR_NO_SPACE;
	if (found == 0)
		rv = vm_map_insert(kernel_map, kernel_object,
		    addr - VM_KERNEL_MAP_START, addr, addr + size, VM_PROT_ALL,
		    VM_PROT_ALL, 0);
	vm_map_unlock(kernel_map);
	KT_REQUIRE(rv == VMR_SUCCESS);

	// Nothing is mapped until the first touch faults the page in.
	KT_CHECK_EQ(pmap_kextract(addr + PAGE_SIZE), 0);
	u_int faults = PCPU_GET(cnt).v_vm_faults;
	volatile char *p = (volatile char *)addr;
	KT_CHECK_EQ(p[PAGE_SIZE + 5], 0);       // zero-filled
	p[PAGE_SIZE + 5] = 0x5a;
	p[3 * PAGE_SIZE] = 0x21;
	KT_CHECK_EQ(p[PAGE_SIZE + 5], 0x5a);
	KT_CHECK(PCPU_GET(cnt).v_vm_faults >= faults + 2);
	KT_CHECK(pmap_kextract(addr + PAGE_SIZE) != 0);
	vm_page_t m = vm_page_lookup(kernel_object,
	    atop(addr + PAGE_SIZE - VM_KERNEL_MAP_START));
	KT_REQUIRE(m != nullptr);
	KT_CHECK_EQ(VM_PAGE_TO_PHYS(m), pmap_kextract(addr + PAGE_SIZE));

	KT_CHECK_EQ(vm_map_remove(kernel_map, addr, addr + size), VMR_SUCCESS);
	KT_CHECK_EQ(pmap_kextract(addr + PAGE_SIZE), 0);
	KT_CHECK(vm_page_lookup(kernel_object,
		     atop(addr + PAGE_SIZE - VM_KERNEL_MAP_START)) == nullptr);
}

static bool contiguous(vm_offset_t va, vm_size_t size)
{
	vm_paddr_t pa = pmap_kextract(va);
	for (vm_size_t off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (pmap_kextract(va + off) != pa + off)
			return false;
	return pa != 0;
}

// The physical address of a run of npages free or cached pages starting
// on an align boundary, the highest one, or 0. A windowed case is placed
// around such a run: which low pages are wired by then depends on the
// boots before (on a 48 MB guest the 1-4 MB below the kernel can be all
// wired), and a window with nothing free in it rightly answers null.
static vm_paddr_t free_run(int npages, u_long align)
{
	auto takeable = [](vm_page_t m) {
		int q = m->queue - m->color;
		return q == PQ_FREE || q == PQ_CACHE;
	};
	vm_paddr_t found = 0;
	mtx_lock(&vm_page_queue_mtx);
	for (int i = vm_page_array_size - npages; i >= 0 && found == 0; i--) {
		vm_paddr_t pa = VM_PAGE_TO_PHYS(&vm_page_array[i]);
		if ((pa & (align - 1)) != 0)
			continue;
		int j = 0;
		while (j < npages && takeable(&vm_page_array[i + j]) &&
		       (j == 0 || VM_PAGE_TO_PHYS(&vm_page_array[i + j]) ==
					pa + (vm_paddr_t)j * PAGE_SIZE))
			j++;
		if (j == npages)
			found = pa;
	}
	mtx_unlock(&vm_page_queue_mtx);
	return found;
}

static int set_old_contigmalloc(int v)
{
	return kernel_sysctlbyname(curthread, "vm.old_contigmalloc", nullptr, nullptr, &v,
				   sizeof(v), nullptr, 0);
}

// The bounds cases, run with the algorithm vm.old_contigmalloc chooses.
static void contigmalloc_bounds_cases(struct ktest_case *kt__)
{
	// window: the low and high bounds are placed 1 MB below and above a
	// free run of the right alignment (0: the whole of memory).
	struct {
		vm_size_t size;
		bool window;
		u_long align, boundary;
	} cases[] = {
	    {3 * PAGE_SIZE, false, PAGE_SIZE, 0},
	    {8 * PAGE_SIZE, true, 0x10000, 0},
	    {0x10000, false, PAGE_SIZE, 0x10000},
	    {2 * PAGE_SIZE + 1, true, 0x4000, 0},
	};
	for (auto &c : cases) {
		vm_size_t rs = round_page(c.size);
		vm_paddr_t low = 0, high = 0xffffffff;
		if (c.window) {
			vm_paddr_t run = free_run((int)(rs / PAGE_SIZE), c.align);
			KT_REQUIRE(run != 0);
			low = run > 0x100000 ? (run - 0x100000) & ~(vm_paddr_t)0xfffff : 0;
			high = run + rs + 0x100000;
		}
		void *p = contigmalloc(c.size, M_DEVBUF, M_ZERO, low, high,
		    c.align, c.boundary);
		KT_REQUIRE(p != nullptr);
		vm_paddr_t pa = pmap_kextract((vm_offset_t)p);
		KT_CHECK(contiguous((vm_offset_t)p, rs));
		KT_CHECK(pa >= low);
		KT_CHECK((uint64_t)pa + rs <= high);
		KT_CHECK_EQ(pa & (c.align - 1), 0);
		if (c.boundary != 0)
			KT_CHECK_EQ(pa / c.boundary, (pa + rs - 1) / c.boundary);
		bool zero = true;
		for (vm_size_t i = 0; i < rs; i++)
			zero = zero && ((volatile char *)p)[i] == 0;
		KT_CHECK(zero);
		memset(p, 0xa5, rs);
		contigfree(p, c.size, M_DEVBUF);
		KT_CHECK_EQ(pmap_kextract((vm_offset_t)p), 0);
	}
	// A window smaller than the run fits nothing, and nothing breaks.
	KT_CHECK(contigmalloc(8 * PAGE_SIZE, M_DEVBUF, 0, 0, 4 * PAGE_SIZE,
		     PAGE_SIZE, 0) == nullptr);
}

KTEST(vm_map_contigmalloc_bounds)
{
	contigmalloc_bounds_cases(kt__);
}

// The old algorithm searches upward from the bottom of the page array.
KTEST(vm_map_old_contigmalloc_bounds)
{
	KT_REQUIRE(set_old_contigmalloc(1) == 0);
	contigmalloc_bounds_cases(kt__);
	KT_CHECK(set_old_contigmalloc(0) == 0);
}

// A device whose first pages are a contiguous buffer; offsets from
// dev_limit on are refused.
static vm_paddr_t dev_base;
static vm_offset_t dev_limit;

static int test_mmap(struct cdev *, vm_offset_t offset, vm_paddr_t *paddr, int)
{
	if (offset >= dev_limit)
		return -1;
	*paddr = dev_base + offset;
	return 0;
}

static struct cdevsw test_cdevsw = {};
static struct cdev test_cdev = {};

KTEST(vm_map_device_pager_maps_device_pages)
{
	constexpr vm_size_t size = 2 * PAGE_SIZE;
	char *buf = (char *)contigmalloc(size, M_DEVBUF, 0, 0, 0xffffffff,
	    PAGE_SIZE, 0);
	KT_REQUIRE(buf != nullptr);
	for (vm_size_t i = 0; i < size; i++)
		buf[i] = (char)(i / PAGE_SIZE + 0x30);
	dev_base = pmap_kextract((vm_offset_t)buf);
	dev_limit = size;
	test_cdevsw.d_mmap = test_mmap;
	test_cdevsw.d_name = "vmtest";
	test_cdev.si_devsw = &test_cdevsw;

	// A range the device does not map entirely is refused.
	KT_CHECK(vm_pager_allocate(OBJTYPE_DEVICE, &test_cdev, 3 * PAGE_SIZE,
		     VM_PROT_READ, 0) == nullptr);
	vm_object_t obj = vm_pager_allocate(OBJTYPE_DEVICE, &test_cdev, size,
	    VM_PROT_READ, 0);
	KT_REQUIRE(obj != nullptr);
	KT_CHECK_EQ(obj->size, 2);
	vm_object_t again = vm_pager_allocate(OBJTYPE_DEVICE, &test_cdev, PAGE_SIZE,
	    VM_PROT_READ, 0);
	KT_CHECK(again == obj);
	KT_CHECK_EQ(obj->ref_count, 2);
	vm_object_deallocate(again);

	vm_offset_t addr = vm_map_min(kernel_map);
	KT_REQUIRE(vm_map_find(kernel_map, obj, 0, &addr, size, 1, VM_PROT_READ,
		       VM_PROT_READ, 0) == VMR_SUCCESS);
	KT_CHECK_EQ(vm_fault(kernel_map, addr, VM_PROT_READ, 0), VMR_SUCCESS);
	KT_CHECK_EQ(pmap_kextract(addr), dev_base);
	KT_CHECK_EQ(((volatile char *)addr)[17], 0x30);
	vm_page_t fake = vm_page_lookup(obj, 0);
	KT_REQUIRE(fake != nullptr);
	KT_CHECK(fake->flags & PG_FAKE);
	KT_CHECK_EQ(VM_PAGE_TO_PHYS(fake), dev_base);
	// A second fault keeps the same fake page.
	pmap_remove(kernel_pmap, addr, addr + PAGE_SIZE);
	KT_CHECK_EQ(vm_fault(kernel_map, addr, VM_PROT_READ, 0), VMR_SUCCESS);
	KT_CHECK(vm_page_lookup(obj, 0) == fake);

	// The device stops mapping its second page: the fault fails rather
	// than map an address the device never gave.
	dev_limit = PAGE_SIZE;
	KT_CHECK(vm_fault(kernel_map, addr + PAGE_SIZE, VM_PROT_READ, 0) !=
		 VMR_SUCCESS);
	KT_CHECK_EQ(pmap_kextract(addr + PAGE_SIZE), 0);
	KT_CHECK(vm_page_lookup(obj, 1) == nullptr);
	dev_limit = size;
	KT_CHECK_EQ(vm_fault(kernel_map, addr + PAGE_SIZE, VM_PROT_READ, 0),
	    VMR_SUCCESS);
	KT_CHECK_EQ(((volatile char *)addr)[PAGE_SIZE + 3], 0x31);

	KT_CHECK_EQ(vm_map_remove(kernel_map, addr, addr + size), VMR_SUCCESS);
	contigfree(buf, size, M_DEVBUF);
}

extern "C" struct buf *swbuf;
extern "C" int nswbuf;

// The physical-buffer pool as start-up leaves it: the per-caller limits,
// one reserved 128 KB window per buffer, and the head of the free list
// handed out again after a release.
KTEST(vm_map_pbuf_pool_after_startup)
{
	KT_REQUIRE(swbuf != nullptr && nswbuf >= 16);
	KT_CHECK_EQ(cluster_pbuf_freecnt, nswbuf / 2);
	KT_CHECK_EQ(vnode_pbuf_freecnt, nswbuf / 2 + 1);

	vm_map_t map = pager_map != nullptr ? pager_map : kernel_map;
	vm_map_entry_t e;
	vm_map_lock_read(map);
	int found = vm_map_lookup_entry(map, swapbkva, &e);
	bool covers = found && e->start <= swapbkva &&
		      e->end >= swapbkva + (vm_size_t)nswbuf * MAXPHYS;
	vm_map_unlock_read(map);
	KT_CHECK(covers);

	struct buf *bp = getpbuf(nullptr);
	KT_REQUIRE(bp != nullptr);
	vm_offset_t window = swapbkva + (vm_offset_t)(bp - swbuf) * MAXPHYS;
	KT_CHECK_EQ((vm_offset_t)bp->b_data, window);
	KT_CHECK_EQ((vm_offset_t)bp->b_kvabase, window);
	KT_CHECK_EQ(bp->b_kvasize, MAXPHYS);
	relpbuf(bp, nullptr);
	KT_CHECK(getpbuf(nullptr) == bp);
	relpbuf(bp, nullptr);

	// A caller class with nothing left gets nothing without waiting.
	int left = 0;
	KT_CHECK(trypbuf(&left) == nullptr);
	left = 1;
	bp = trypbuf(&left);
	KT_REQUIRE(bp != nullptr);
	KT_CHECK_EQ(left, 0);
	relpbuf(bp, &left);
	KT_CHECK_EQ(left, 1);
}
