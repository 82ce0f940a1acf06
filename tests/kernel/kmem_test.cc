// Kernel memory on the machine: the zone allocator came up on its boot
// pages, malloc serves every size class from the kmem map, and an
// exhausted map fails no-wait requests cleanly.

#include "sys/errno.h"
#include "sys/msgbuf.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "vm/vm_object.h"
#include "vm/vm_pager.h"
#include "vm/swap_pager.h"
#include "vm/vm_pageout.h"
#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "i386/include/pmap.h"
#include "msglog.h"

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


// A no-wait allocation that finds no free page gives its address range
// back and fails; the first such failure is logged with the count, the
// next one soon after is counted but not logged.
KTEST(kmem_nowait_page_shortage_logged_once)
{
	KT_REQUIRE(kmem_map != nullptr);
	int log_was = log_open;   // the message reaches the message buffer
	log_open = 1;
	u_int mark = msglog::mark();
	// Nothing else may allocate pages while the thresholds say none are
	// left for this class.
	critical_enter();
	bool cache_empty = cnt.v_cache_count == 0;
	u_int saved_reserved = cnt.v_free_reserved, saved_intr = cnt.v_interrupt_free_min;
	u_int size_before = (u_int)kmem_map->size;
	vm_offset_t a = 1, b = 1;
	if (cache_empty) {
		cnt.v_free_reserved = 0xffffffffu;
		cnt.v_interrupt_free_min = 0xffffffffu;
		a = kmem_malloc(kmem_map, 2 * PAGE_SIZE, M_NOWAIT | M_USE_RESERVE);
		b = kmem_malloc(kmem_map, PAGE_SIZE, M_NOWAIT | M_USE_RESERVE);
		cnt.v_free_reserved = saved_reserved;
		cnt.v_interrupt_free_min = saved_intr;
	}
	u_int size_after = (u_int)kmem_map->size;
	critical_exit();
	log_open = log_was;
	if (!cache_empty)
		KT_SKIP("cached pages would serve the request");
	KT_CHECK_EQ(a, (vm_offset_t)0);
	KT_CHECK_EQ(b, (vm_offset_t)0);
	KT_CHECK_EQ(size_after, size_before);   // the ranges went back
	KT_CHECK_EQ(msglog::count(mark, "Kernel out of physical pages (error count: 1)\n"), 1);
	KT_CHECK_EQ(msglog::count(mark, "Kernel out of physical pages"), 1);
}

namespace {
uma_zone_t zone_found;
const char *zone_wanted;
void match_zone(uma_zone_t z)
{
	if (strcmp(z->uz_name, zone_wanted) == 0)
		zone_found = z;
}
uma_zone_t zone_named(const char *name)
{
	zone_found = nullptr;
	zone_wanted = name;
	zone_foreach(match_zone);
	return zone_found;
}
// Items of on-page kegs carry their slab at the end of their page.
bool item_of_zone(uma_zone_t z, const void *item)
{
	uma_keg_t keg = z->uz_keg;
	auto slab = (uma_slab_t)(trunc_page((vm_offset_t)item) + keg->uk_pgoff);
	return !(keg->uk_flags & UMA_ZONE_OFFPAGE) && slab->us_keg == keg &&
	       (const uint8_t *)item >= slab->us_data &&
	       (const uint8_t *)item < slab->us_data + keg->uk_ipers * keg->uk_rsize;
}
bool line_starts(const char *text, const char *prefix)
{
	size_t n = strlen(prefix);
	for (const char *p = text; (p = strchr(p, '\n')) != nullptr; p++)
		if (strncmp(p + 1, prefix, n) == 0)
			return true;
	return false;
}
} // namespace

KTEST(kmem_vm_zones_serve_maps_and_objects)
{
	uma_zone_t kmap = zone_named("KMAP ENTRY"), objz = zone_named("VM OBJECT");
	KT_REQUIRE(kmap != nullptr && objz != nullptr);
	// Both are VM zones; past start-up the entry zone takes its pages
	// from its own object, never from a map.
	KT_CHECK(kmap->uz_keg->uk_flags & UMA_ZFLAG_CACHEONLY);
	KT_CHECK(objz->uz_keg->uk_flags & UMA_ZONE_NOFREE);
	KT_CHECK(kmap->uz_keg->uk_obj != nullptr);
	KT_CHECK(kmap->uz_keg->uk_flags & UMA_ZFLAG_PRIVALLOC);

	// A system-map entry is an item of "KMAP ENTRY".
	vm_offset_t va = kmem_alloc_nofault(kernel_map, 3 * PAGE_SIZE);
	KT_REQUIRE(va != 0);
	vm_map_entry_t e;
	vm_map_lock(kernel_map);
	bool found = vm_map_lookup_entry(kernel_map, va, &e);
	vm_map_unlock(kernel_map);
	KT_REQUIRE(found);
	KT_CHECK(item_of_zone(kmap, e));
	kmem_free(kernel_map, va, 3 * PAGE_SIZE);

	// Objects come from "VM OBJECT" and go back to it.
	int cached;
	u_int64_t allocs, frees0, frees1;
	vm_object_t o = vm_object_allocate(OBJTYPE_DEFAULT, 4);
	KT_REQUIRE(o != nullptr);
	KT_CHECK(item_of_zone(objz, o));
	KT_CHECK(!item_of_zone(objz, kernel_object) && !item_of_zone(objz, kmem_object));
	uma_zone_sumstat(objz, &cached, &allocs, &frees0);
	vm_object_deallocate(o);
	uma_zone_sumstat(objz, &cached, &allocs, &frees1);
	KT_CHECK_EQ(frees1, frees0 + 1);

	size_t len = 32768;
	auto text = (char *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vm.zone", text, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK(line_starts(text, "KMAP ENTRY:  "));
	KT_CHECK(line_starts(text, "VM OBJECT:   "));
	KT_CHECK(line_starts(text, "MAP ENTRY:   "));
	free(text, M_TEMP);
}

KTEST(kmem_kernel_submaps)
{
	struct {
		vm_map_t map;
		vm_map_t parent;
		vm_size_t size;
		bool system;
	} const maps[] = {
	    {clean_map, kernel_map, ((vm_size_t)nbuf + 8 * (vm_size_t)nswbuf) * 16384, false},
	    {pager_map, clean_map, (vm_size_t)nswbuf * 131072, true},
	    {exec_map, kernel_map, (vm_size_t)exec_map_entries * 0x43000, false},
	    {pipe_map, kernel_map, round_page((vm_size_t)maxpipekva), false},
	};
	for (const auto &m : maps) {
		KT_REQUIRE(m.map != nullptr);
		KT_CHECK_EQ(vm_map_max(m.map) - vm_map_min(m.map), m.size);
		KT_CHECK_EQ(m.map->system_map != 0, m.system);
		KT_CHECK(vm_map_min(m.map) >= vm_map_min(m.parent) &&
			 vm_map_max(m.map) <= vm_map_max(m.parent));
	}
	KT_CHECK(nswbuf >= 16);
	KT_CHECK_EQ(kmi.clean_sva, vm_map_min(clean_map));
	KT_CHECK_EQ(kmi.clean_eva, vm_map_max(clean_map));
	KT_CHECK_EQ(kmi.pager_sva, vm_map_min(pager_map));
	KT_CHECK_EQ(kmi.pager_eva, vm_map_max(pager_map));
	if (nbuf > 0) {
		KT_REQUIRE(buffer_map != nullptr);
		KT_CHECK(buffer_map->system_map);
		KT_CHECK_EQ(kmi.buffer_eva - kmi.buffer_sva, (vm_size_t)nbuf * 16384);
	}
	// The pager buffers' addresses come from the pager map.
	KT_CHECK(swapbkva >= vm_map_min(pager_map) && swapbkva < vm_map_max(pager_map));
}

// The network's veto on optional allocations: free plus cached pages under
// the severe level, or free kmem space under the lesser of a sixteenth of
// the kmem size and 20 MB.
KTEST(kmem_veto_thresholds)
{
	constexpr u_long MB = 1024 * 1024;
	struct {
		u_long kmem_size;
		u_int map_free;
		int severe_over;   // v_free_severe = free + cache + this
		int want;
	} rows[] = {
	    {128 * MB, 8 * MB, 0, 0},
	    {128 * MB, 8 * MB - PAGE_SIZE, 0, ENOBUFS},
	    {320 * MB, 20 * MB, 0, 0},
	    {320 * MB, 20 * MB - PAGE_SIZE, 0, ENOBUFS},
	    {512 * MB, 20 * MB, 0, 0},
	    {512 * MB, 512 * MB, 1, ENOBUFS},
	};
	for (auto &r : rows) {
		// Nothing else may see the figures while they are the table's.
		critical_enter();
		u_long saved_size = vm_kmem_size;
		u_int saved_free = vm_kmem_map_free, saved_severe = cnt.v_free_severe;
		vm_kmem_size = r.kmem_size;
		vm_kmem_map_free = r.map_free;
		cnt.v_free_severe = cnt.v_free_count + cnt.v_cache_count + r.severe_over;
		int got = vm_map_veto();
		vm_kmem_size = saved_size;
		vm_kmem_map_free = saved_free;
		cnt.v_free_severe = saved_severe;
		critical_exit();
		KT_CHECK_EQ(got, r.want);
	}
}

// The swap metadata zone and hash sized when the page daemon started: half
// the pages' worth of records (capped by kern.maxswzone), cut by thirds
// while the reservation fails, and the smallest power of two of chains not
// below an eighth of the records.
KTEST(kmem_swap_metadata_sizing)
{
	// The page daemon sizes swap when it first runs, which may be after
	// the cases start.
	for (int i = 0; i < 600 && swap_zone == nullptr; i++)
		tsleep(&swap_zone, PRIBIO, "ktswp", hz / 10);
	KT_REQUIRE(swap_zone != nullptr);
	uma_keg_t keg = swap_zone->uz_keg;
	KT_CHECK(keg->uk_flags & UMA_ZONE_NOFREE);
	KT_CHECK(keg->uk_flags & UMA_ZONE_VM);
	KT_CHECK(keg->uk_obj != nullptr);
	int n = (int)(cnt.v_page_count / 2);
	if (maxswzone != 0 && n > maxswzone / (int)sizeof(struct swblock))
		n = maxswzone / (int)sizeof(struct swblock);
	bool matched = false;
	for (; n > 0 && !matched; n -= (n + 2) / 3) {
		u_int pages = (u_int)((n + keg->uk_ipers - 1) / keg->uk_ipers);
		if (pages != keg->uk_maxpages)
			continue;
		matched = true;
		int chains = 1;
		while (chains < n / 8)
			chains *= 2;
		KT_CHECK_EQ(swhash_mask, chains - 1);
	}
	KT_CHECK(matched);
}

// The low-memory signal to init: one per interval however often the page
// daemon asks, an interval of 0 taken as 1.
KTEST(kmem_low_memory_signal_interval)
{
	KT_REQUIRE(initproc != nullptr);
	int saved_interval = low_mem_sig_interval;
	low_mem_sig_interval = 100000;   // nothing else can pass in this case
	int before = low_mem_sig_count;
	signal_low_mem();
	signal_low_mem();
	signal_low_mem();
	int sent = low_mem_sig_count - before;
	// Only the first went; with the signal enabled the page daemon may
	// have sent one within the interval already.
	if (low_mem_signal_enabled)
		KT_CHECK(sent <= 1);
	else
		KT_CHECK_EQ(sent, 1);
	int after_first = low_mem_sig_count;
	signal_low_mem();
	KT_CHECK_EQ(low_mem_sig_count, after_first);
	low_mem_sig_interval = 0;
	signal_low_mem();
	KT_CHECK_EQ(low_mem_sig_interval, 1);
	low_mem_sig_interval = saved_interval;
}

namespace {
vm_map_t waitmap;
volatile vm_offset_t waited_addr;
volatile int waiter_state;   // 1 asking, 2 served
void wait_for_space(void *)
{
	waiter_state = 1;
	waited_addr = kmem_alloc_wait(waitmap, PAGE_SIZE);
	waiter_state = 2;
	wakeup((void *)&waiter_state);
	kthread_exit(0);
}
} // namespace

// Pageable reservations that wait: more than the whole map fails at once;
// a request that does not fit now sleeps until a free with wake-up makes
// room, and that free clears the map's wake-up mark.
KTEST(kmem_alloc_wait_sleeps_until_space_is_freed)
{
	vm_offset_t min, max;
	waitmap = kmem_suballoc(kernel_map, &min, &max, 2 * PAGE_SIZE);
	KT_CHECK_EQ(kmem_alloc_wait(waitmap, 3 * PAGE_SIZE), (vm_offset_t)0);
	vm_offset_t a = kmem_alloc_wait(waitmap, 2 * PAGE_SIZE);
	KT_REQUIRE(a == min);
	waiter_state = 0;
	struct proc *p;
	KT_REQUIRE(kthread_create(wait_for_space, nullptr, &p, 0, 0, "kmwait") == 0);
	// The event, not a time: the waiter marks the map before it sleeps.
	for (int i = 0; i < 100000 && !waitmap->needs_wakeup; i++)
		tsleep((void *)&waiter_state, PWAIT, "kmwt", 1);
	KT_REQUIRE(waitmap->needs_wakeup);
	KT_CHECK_EQ(waiter_state, 1);
	kmem_free_wakeup(waitmap, a, 2 * PAGE_SIZE);
	KT_CHECK_EQ(waitmap->needs_wakeup, 0);
	for (int i = 0; i < 100000 && waiter_state != 2; i++)
		tsleep((void *)&waiter_state, PWAIT, "kmwt", 1);
	KT_REQUIRE(waiter_state == 2);
	KT_CHECK(waited_addr >= min && waited_addr + PAGE_SIZE <= max);
	kmem_free_wakeup(waitmap, waited_addr, PAGE_SIZE);
}

namespace {
uma_zone_t limit_zone;
volatile int limit_state;   // 1 asking, 2 served
void *volatile limit_item;
void wait_for_item(void *)
{
	limit_state = 1;
	limit_item = uma_zalloc(limit_zone, M_WAITOK);
	limit_state = 2;
	wakeup((void *)&limit_state);
	kthread_exit(0);
}
} // namespace

// A zone at its page limit puts a waiting allocation to sleep on
// "zonelimit"; the next free wakes it, and it gets the freed item.
KTEST(kmem_zone_limit_free_wakes_a_waiting_allocation)
{
	limit_zone = uma_zcreate("ktzonelimit", 256, nullptr, nullptr, nullptr, nullptr,
				 UMA_ALIGN_PTR, 0);
	KT_REQUIRE(limit_zone != nullptr);
	uma_zone_set_max(limit_zone, 1);
	void *items[64];
	int n = 0;
	while (n < 64 && (items[n] = uma_zalloc(limit_zone, M_NOWAIT)) != nullptr)
		n++;
	KT_REQUIRE(n > 0 && n < 64);
	KT_CHECK(limit_zone->uz_keg->uk_flags & UMA_ZFLAG_FULL);
	limit_state = 0;
	limit_item = nullptr;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(wait_for_item, nullptr, &p, RFSTOPPED, 0, "kmzlim") == 0);
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	mtx_lock_spin(&sched_lock);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	// The event, not a time: wait until it sleeps on the zone's limit.
	bool asleep = false;
	for (int i = 0; i < 100000 && !asleep; i++) {
		asleep = td->td_wchan != nullptr && td->td_wmesg != nullptr &&
			 strcmp(td->td_wmesg, "zonelimit") == 0;
		if (!asleep)
			tsleep((void *)&limit_state, PWAIT, "kmzlw", 1);
	}
	KT_REQUIRE(asleep);
	KT_CHECK_EQ(limit_state, 1);
	void *freed = items[--n];
	uma_zfree(limit_zone, freed);
	for (int i = 0; i < 100000 && limit_state != 2; i++)
		tsleep((void *)&limit_state, PWAIT, "kmzlw", 1);
	KT_REQUIRE(limit_state == 2);
	KT_CHECK(limit_item == freed);
	uma_zfree(limit_zone, limit_item);
	while (n > 0)
		uma_zfree(limit_zone, items[--n]);
	uma_zdestroy(limit_zone);
}
