// The page queues: one list per paging state and colour, each feeding a
// global counter; the boot-time blacklist of bad frames and the pool of
// physically contiguous pages reserved at start-up.

#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_page.h"

extern "C" {
struct vpgqueues vm_page_queues[PQ_COUNT];
u_int vm_phys_contig_count;
int need_phys_contig_mem_pool;
}

SYSCTL_UINT(_vm, OID_AUTO, vm_phys_contig_count, CTLFLAG_RD,
	    &vm_phys_contig_count, 0, "");

// Must run before the first enqueue, which writes through cnt unchecked. The queues of one state
// share a counter whatever their colour, while lcnt stays private to each list.
extern "C" void vm_pageq_init(void)
{
	for (int i = 0; i < PQ_COUNT; i++) {
		TAILQ_INIT(&vm_page_queues[i].pl);
		vm_page_queues[i].lcnt = 0;
		vm_page_queues[i].cnt = nullptr;
	}
	for (int i = 0; i < PQ_NUMCOLORS; i++) {
		vm_page_queues[PQ_FREE + i].cnt = &cnt.v_free_count;
		vm_page_queues[PQ_CACHE + i].cnt = &cnt.v_cache_count;
	}
	vm_page_queues[PQ_INACTIVE].cnt = &cnt.v_inactive_count;
	vm_page_queues[PQ_ACTIVE].cnt = &cnt.v_active_count;
	// Held pages are added to the same total as active ones, so v_active_count is the sum of both
	// lists; only lcnt tells them apart.
	vm_page_queues[PQ_HOLD].cnt = &cnt.v_active_count;
	vm_page_queues[PQ_PHYS_CONTIG].cnt = &vm_phys_contig_count;
}

// The page must be on no queue: the old link and counts are not undone here.
extern "C" void vm_pageq_enqueue(int queue, vm_page_t m)
{
	struct vpgqueues *vpq = &vm_page_queues[queue];
	m->queue = (uint16_t)queue;
	TAILQ_INSERT_TAIL(&vpq->pl, m, queue_link);
	++*vpq->cnt;
	++vpq->lcnt;
}

// Moves the page to the tail of its own queue. Both counts stay as they are, since membership does
// not change.
extern "C" void vm_pageq_requeue(vm_page_t m)
{
	int queue = m->queue;
	if (queue == PQ_NONE)
		return;
	struct vpgqueues *vpq = &vm_page_queues[queue];
	TAILQ_REMOVE(&vpq->pl, m, queue_link);
	TAILQ_INSERT_TAIL(&vpq->pl, m, queue_link);
}

extern "C" void vm_pageq_remove_nowakeup(vm_page_t m)
{
	int queue = m->queue;
	if (queue == PQ_NONE)
		return;
	struct vpgqueues *vpq = &vm_page_queues[queue];
	m->queue = PQ_NONE;
	TAILQ_REMOVE(&vpq->pl, m, queue_link);
	--*vpq->cnt;
	--vpq->lcnt;
}

extern "C" void vm_pageq_remove(vm_page_t m)
{
	// Saved first, because the removal resets m->queue to PQ_NONE and the cache test below still
	// needs the old value.
	int queue = m->queue;
	if (queue == PQ_NONE)
		return;
	vm_pageq_remove_nowakeup(m);
	// Losing a cache page may take the reclaimable reserve below target.
	if (queue - m->color == PQ_CACHE &&
	    cnt.v_cache_count + cnt.v_free_count <
		cnt.v_cache_min + cnt.v_free_reserved)
		pagedaemon_wakeup();
}

// Returns a page without unlinking it, or null when the queues of all colours are empty.
// prefer_zero picks the tail, but only in the wanted colour; the fallback takes heads.
extern "C" vm_page_t vm_pageq_find(int basequeue, int index, int prefer_zero)
{
	index &= PQ_COLORMASK;
	struct pglist *pl = &vm_page_queues[basequeue + index].pl;
	vm_page_t m = prefer_zero ? TAILQ_LAST(pl, pglist) : TAILQ_FIRST(pl);
	if (m != nullptr)
		return m;
	// Spread outward from the wanted colour, farthest first.
	for (int i = PQ_NUMCOLORS / 2; i > 0; --i) {
		// The mask wraps the index both ways. With eight colours and index 1, the probes go 5, 5,
		// 4, 6, 3, 7, 2, 0.
		m = TAILQ_FIRST(&vm_page_queues[basequeue + ((index + i) & PQ_COLORMASK)].pl);
		if (m != nullptr)
			return m;
		m = TAILQ_FIRST(&vm_page_queues[basequeue + ((index - i) & PQ_COLORMASK)].pl);
		if (m != nullptr)
			return m;
	}
	return nullptr;
}

static void vm_pageq_init_record(vm_page_t m, vm_paddr_t pa, int color)
{
	m->phys_addr = pa;
	m->flags = 0;
	m->color = (uint16_t)color;
	pmap_page_init(m);
}

extern "C" vm_page_t vm_pageq_add_new_page(vm_paddr_t pa)
{
	if (vm_page_in_blacklist(pa)) {
		printf("Skipping page with pa %#jx\n", (uintmax_t)pa);
		return nullptr;
	}
	// Counted only after the blacklist test, so skipped frames stay out of v_page_count.
	++cnt.v_page_count;
	vm_page_t m = PHYS_TO_VM_PAGE(pa);
	vm_pageq_init_record(m, pa, atop(pa) & PQ_COLORMASK);
	vm_pageq_enqueue(PQ_FREE + m->color, m);
	return m;
}

extern "C" vm_page_t vm_add_phys_contig_page(vm_paddr_t pa)
{
	++cnt.v_page_count;
	vm_page_t m = PHYS_TO_VM_PAGE(pa);
	// The contiguous pool is a single queue, so colour 0 is used whatever the address.
	vm_pageq_init_record(m, pa, 0);
	vm_pageq_enqueue(PQ_PHYS_CONTIG, m);
	return m;
}

extern "C" int vm_page_in_blacklist(vm_paddr_t pa)
{
	char *list = tunable_getenv("vm.blacklist");
	if (list == nullptr)
		return 0;
	int found = 0;
	char *pos = list;
	while (*pos != '\0') {
		char *end;
		// Base 0 accepts hex, octal and decimal. An address inside a page names the whole page:
		// with 4 KB pages, 0x1234 matches pa 0x1000.
		vm_paddr_t bad = (vm_paddr_t)strtoq(pos, &end, 0);
		// The number before a bad separator still counts.
		if (pa == trunc_page(bad)) {
			// Leaves by break rather than return so that the string is still released below.
			found = 1;
			break;
		}
		if (*end != '\0') {
			if (*end != ' ' && *end != ',')
				break;
			end++;
		}
		pos = end;
	}
	freeenv(list);
	return found;
}
