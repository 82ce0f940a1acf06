// Kernel memory on the machine: the zone allocator came up on its boot
// pages, malloc serves every size class from the kmem map, and an
// exhausted map fails no-wait requests cleanly.

#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

KTEST(kmem_zones_from_start_up)
{
	KT_REQUIRE(kernel_map != nullptr && kmem_map != nullptr);
	KT_CHECK(booted);
	KT_CHECK(M_TEMP->ks_handle != nullptr);
	KT_CHECK(kmemcount > 2);
	// Thread 0's sleep queue is an item of its zone.
	KT_CHECK(thread0.td_sleepqueue == nullptr ||
		 ((uintptr_t)thread0.td_sleepqueue & 15) == 0);
	KT_CHECK(vm_map_max(kmem_map) - vm_map_min(kmem_map) == vm_kmem_size);
	static const unsigned long sizes[] = {0, 16, 97, 113, 292, 513, 2048, 4096, 4097, 20000};
	for (unsigned long sz : sizes) {
		auto p = (unsigned char *)malloc(sz, M_TEMP, M_WAITOK | M_ZERO);
		KT_REQUIRE(p != nullptr);
		KT_CHECK((vm_offset_t)p >= vm_map_min(kmem_map) &&
			 (vm_offset_t)p < vm_map_max(kmem_map));
		uma_slab_t slab = vtoslab(trunc_page((vm_offset_t)p));
		KT_REQUIRE(slab != nullptr);
		unsigned long have = (slab->us_flags & UMA_SLAB_MALLOC) ? slab->us_size
									: slab->us_keg->uk_size;
		KT_CHECK_EQ(have, malloc_size_in_bucket(sz));
		for (unsigned long i = 0; i < have; i++)
			if (p[i] != 0) {
				KT_CHECK(p[i] == 0);
				break;
			}
		memset(p, 0xa5, sz);
		free(p, M_TEMP);
	}
	u_int before = vm_kmem_map_free;
	void *big = malloc(5 * PAGE_SIZE, M_TEMP, M_WAITOK);
	KT_CHECK_EQ(vm_kmem_map_free, before - 5 * PAGE_SIZE);
	free(big, M_TEMP);
	KT_CHECK_EQ(vm_kmem_map_free, before);
}

KTEST(kmem_nowait_fails_when_the_map_is_full)
{
	vm_offset_t min, max;
	vm_map_t small = kmem_suballoc(kernel_map, &min, &max, 4 * PAGE_SIZE);
	small->system_map = 1;
	vm_offset_t a = kmem_malloc(small, 3 * PAGE_SIZE, M_NOWAIT | M_ZERO);
	KT_REQUIRE(a != 0);
	KT_CHECK_EQ(kmem_malloc(small, 2 * PAGE_SIZE, M_NOWAIT), (vm_offset_t)0);
	vm_offset_t b = kmem_malloc(small, PAGE_SIZE, M_NOWAIT);
	KT_REQUIRE(b != 0);
	KT_CHECK(b >= min && b + PAGE_SIZE <= max && (b < a || b >= a + 3 * PAGE_SIZE));
	*(volatile int *)(a + 2 * PAGE_SIZE) = 7;
	KT_CHECK_EQ(kmem_malloc(small, PAGE_SIZE, M_NOWAIT), (vm_offset_t)0);
	kmem_free(small, a, 3 * PAGE_SIZE);
	kmem_free(small, b, PAGE_SIZE);
	a = kmem_malloc(small, 4 * PAGE_SIZE, M_NOWAIT);
	KT_CHECK(a != 0);
	kmem_free(small, a, 4 * PAGE_SIZE);

	// A size that cannot be rounded to pages fails, even when it may wait.
	KT_CHECK_EQ(kmem_malloc(kmem_map, 0xfffff800u, M_WAITOK), (vm_offset_t)0);

	// malloc past the whole kmem map: null, and nothing charged.
	struct malloc_type_stats *st =
	    &((struct malloc_type_internal *)M_TEMP->ks_handle)->mti_stats[0];
	uint64_t allocs = st->mts_numallocs;
	u_int before = vm_kmem_map_free;
	KT_CHECK(malloc(vm_kmem_size + PAGE_SIZE, M_TEMP, M_NOWAIT) == nullptr);
	KT_CHECK(malloc(0xfffff001ul, M_TEMP, M_WAITOK) == nullptr);
	KT_CHECK_EQ(st->mts_numallocs, allocs);
	KT_CHECK_EQ(vm_kmem_map_free, before);
	void *p = malloc(64, M_TEMP, M_NOWAIT);
	KT_CHECK(p != nullptr);
	free(p, M_TEMP);
}
