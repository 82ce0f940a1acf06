// The page layer over a fake physical memory: the array and queues the
// start-up builds, allocation classes against the free-page thresholds,
// the free path, object lookup through the splay tree, valid and dirty
// block arithmetic, the blacklist and the colour search.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/systm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"

namespace fake {
extern std::vector<unsigned char> physmem_bytes;
extern bool page_modified;
}
extern "C" long Maxmem;

namespace {

class VmPage : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	long saved_maxmem = Maxmem;
	struct vm_object obj {};

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		need_phys_contig_mem_pool = 0;
		layout({0x1000, 0x9f000, 0x100000, 0x800000});
		mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
		TAILQ_INIT(&obj.page_list);
	}
	void TearDown() override
	{
		mtx_destroy(&obj.mtx);
		if (mtx_initialized(&vm_page_queue_mtx)) {
			mtx_destroy(&vm_page_queue_mtx);
			mtx_destroy(&vm_page_queue_free_mtx);
		}
		Maxmem = saved_maxmem;
		kfix::EnvBlock::drop_dynamic();
		kfix::leave();
		fake::reset();
	}

	static void layout(std::initializer_list<vm_paddr_t> ranges)
	{
		std::fill(std::begin(phys_avail), std::end(phys_avail), 0);
		int i = 0;
		for (vm_paddr_t r : ranges)
			phys_avail[i++] = r;
	}
	void startup()
	{
		if (mtx_initialized(&vm_page_queue_mtx)) {
			mtx_destroy(&vm_page_queue_mtx);
			mtx_destroy(&vm_page_queue_free_mtx);
		}
		memset(&cnt, 0, sizeof(cnt));
		vm_page_zero_count = vm_pageout_deficit = vm_pages_needed = 0;
		vm_phys_contig_count = 0;
		vm_set_page_size();
		vm_page_startup(0xc1000000);
	}
	vm_page_t alloc(vm_pindex_t pindex, int req)
	{
		return vm_page_alloc(&obj, pindex, req);
	}
	// An empty test object again, for a case that starts the layer anew.
	void fresh_object()
	{
		mtx_destroy(&obj.mtx);
		obj = {};
		mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
		TAILQ_INIT(&obj.page_list);
	}
	void free_page(vm_page_t m)
	{
		mtx_lock(&vm_page_queue_mtx);
		vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
};

TEST_F(VmPage, StartupQueuesEveryAvailablePage)
{
	startup();
	// The array, bitmap and boot pages come off the top of the largest range.
	long pages = atop(0x9f000 - 0x1000) + atop(0x800000 - 0x100000);
	long array = atop(round_page(atop(0x800000 - 0x1000) * sizeof(struct vm_page)));
	long bitmap = atop(round_page((atop(0x800000) + 7) / 8));
	EXPECT_EQ(first_page, 1);
	EXPECT_EQ(vm_page_array_size, (int)atop(0x800000 - 0x1000));
	EXPECT_EQ((long)cnt.v_page_count, pages - array - bitmap - boot_pages);
	EXPECT_EQ(cnt.v_free_count, cnt.v_page_count);
	EXPECT_EQ(phys_avail[3], 0x800000 - ptoa(array + bitmap + boot_pages));
	u_int total = 0;
	for (int c = 0; c < PQ_NUMCOLORS; c++) {
		vm_page_t m;
		TAILQ_FOREACH(m, &vm_page_queues[PQ_FREE + c].pl, queue_link) {
			EXPECT_EQ(m->color, c);
			EXPECT_EQ(m->queue, PQ_FREE + c);
			EXPECT_EQ(PHYS_TO_VM_PAGE(m->phys_addr), m);
			EXPECT_EQ(m->phys_addr / PAGE_SIZE % 32, (u_int)c);
			EXPECT_LT(m->phys_addr, phys_avail[3]);
			total++;
		}
	}
	EXPECT_EQ(total, cnt.v_free_count);
}

// The first range of equal largest ones is carved; a later pool shortfall
// is logged once, when the next range is reached.
TEST_F(VmPage, PoolShortfallLoggedOnceAtNextRange)
{
	layout({0x1000, 0x401000, 0x500000, 0x600000, 0x700000, 0x800000});
	Maxmem = atop(0x800000);
	need_phys_contig_mem_pool = 1;
	startup();
	EXPECT_EQ(phys_avail[3], 0x600000u);   // not the largest: untouched
	u_int pool = vm_phys_contig_count;
	EXPECT_GT(pool, 0u);
	std::string want = "physically contiguous chunk short of " +
	    std::to_string(5792 - (int)pool) + " pages";
	size_t at = fake::console.find(want);
	EXPECT_NE(at, std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.find("short of", at + want.size()), std::string::npos);
	vm_page_t m = TAILQ_FIRST(&vm_page_queues[PQ_PHYS_CONTIG].pl);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->color, 0);
	EXPECT_EQ(m->phys_addr, 0x1000u);

	// Pool objects take pool pages; freed, they go back to the pool.
	obj.flags |= OBJ_PHYS_CONTIG;
	vm_page_t p = alloc(0, VM_ALLOC_NORMAL);
	ASSERT_EQ(p, m);
	EXPECT_TRUE(p->flags & PG_PHYS_CONTIG);
	EXPECT_EQ(vm_phys_contig_count, pool - 1);
	free_page(p);
	EXPECT_EQ(vm_phys_contig_count, pool);
	EXPECT_EQ(TAILQ_LAST(&vm_page_queues[PQ_PHYS_CONTIG].pl, pglist), p);
}

TEST_F(VmPage, PoolObjectWithEmptyPoolFailsAtOnce)
{
	startup();
	obj.flags |= OBJ_PHYS_CONTIG;
	u_int free_before = cnt.v_free_count;
	EXPECT_EQ(alloc(0, VM_ALLOC_NORMAL), nullptr);
	EXPECT_EQ(vm_pageout_deficit, 0);
	EXPECT_EQ(vm_pages_needed, 0);
	EXPECT_EQ(cnt.v_free_count, free_before);
}

// An allocation that finds no page wakes the page daemon; only an
// interrupt-class one, which may not take cached pages, also wakes the
// uncache daemon to turn cached pages into free ones.
TEST_F(VmPage, FailedInterruptAllocationWakesTheUncacheDaemon)
{
	struct Case {
		const char *name;
		int req;
		bool drain;   // every free page taken first
		int wakes;
	} cases[] = {
	    {"normal at the reserve", VM_ALLOC_NORMAL, false, 0},
	    {"system at the interrupt minimum", VM_ALLOC_SYSTEM, false, 0},
	    {"interrupt with no free page", VM_ALLOC_INTERRUPT, true, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		startup();
		obj = {};
		mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
		TAILQ_INIT(&obj.page_list);
		std::vector<vm_page_t> taken;
		if (c.drain) {
			// A cached page the interrupt class may not take.
			vm_page_t cached = alloc(100, VM_ALLOC_NORMAL);
			mtx_lock(&vm_page_queue_mtx);
			vm_page_wakeup(cached);
			vm_page_cache(cached);
			mtx_unlock(&vm_page_queue_mtx);
			while (vm_page_t m = vm_page_alloc(nullptr, 0,
				   VM_ALLOC_INTERRUPT | VM_ALLOC_NO_OBJECT))
				taken.push_back(m);
			ASSERT_EQ(cnt.v_free_count, 0u);
		} else {
			cnt.v_free_reserved = cnt.v_free_count;
			cnt.v_interrupt_free_min = cnt.v_free_count;
		}
		vm_uncache_needed = 0;
		vm_pages_needed = 0;
		EXPECT_EQ(alloc(5, c.req), nullptr);
		EXPECT_EQ(vm_pages_needed, 1);
		EXPECT_EQ(vm_uncache_needed, c.wakes);
		EXPECT_EQ(cnt.v_cache_count, c.drain ? 1u : 0u);
		for (vm_page_t m : taken)
			free_page(m);
		vm_uncache_needed = 0;
		mtx_destroy(&obj.mtx);
	}
	mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
}

// Allocation classes against the reserve and the interrupt minimum.
TEST_F(VmPage, AllocationClassesAgainstThresholds)
{
	struct Case {
		const char *name;
		int req;
		int reserve_gap;   // v_free_reserved = v_free_count - gap
		int intr_gap;      // v_interrupt_free_min = v_free_count - gap
		bool cached;       // one page on a cache queue
		bool gets_page;
		bool from_cache;
	} cases[] = {
	    {"normal above reserve", VM_ALLOC_NORMAL, 1, 10, false, true, false},
	    {"normal at reserve", VM_ALLOC_NORMAL, 0, 10, false, false, false},
	    {"normal at reserve takes cache", VM_ALLOC_NORMAL, 0, 10, true, true, true},
	    {"class 3 is normal", 3, 0, 10, false, false, false},
	    {"interrupt at reserve", VM_ALLOC_INTERRUPT, 0, 0, false, true, false},
	    {"system under reserve, above intr min", VM_ALLOC_SYSTEM, 0, 1, false, true, false},
	    {"system at intr min", VM_ALLOC_SYSTEM, 0, 0, false, false, false},
	    {"system prefers cache below reserve", VM_ALLOC_SYSTEM, 0, 5, true, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		startup();
		obj = {};
		mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
		TAILQ_INIT(&obj.page_list);
		vm_page_t cached = nullptr;
		if (c.cached) {
			cached = alloc(100, VM_ALLOC_NORMAL);
			mtx_lock(&vm_page_queue_mtx);
			vm_page_wakeup(cached);
			vm_page_cache(cached);
			mtx_unlock(&vm_page_queue_mtx);
			ASSERT_EQ(cnt.v_cache_count, 1u);
		}
		cnt.v_free_reserved = cnt.v_free_count - c.reserve_gap;
		cnt.v_interrupt_free_min = cnt.v_free_count - c.intr_gap;
		u_int free_before = cnt.v_free_count;
		vm_page_t m = alloc(5, c.req);
		EXPECT_EQ(m != nullptr, c.gets_page);
		if (m == nullptr) {
			EXPECT_EQ(vm_pageout_deficit, 1);
			EXPECT_EQ(vm_pages_needed, 1);   // the page daemon was woken
			EXPECT_EQ(cnt.v_free_count, free_before);
		} else {
			// A reclaimed cache page goes through the free queues.
			EXPECT_EQ(cnt.v_free_count, free_before - (c.from_cache ? 0 : 1));
			EXPECT_EQ(m->object, &obj);
			EXPECT_EQ(m->flags, PG_BUSY);
			EXPECT_EQ(vm_page_lookup(&obj, 5), m);
			EXPECT_EQ(cnt.v_cache_count, 0u);
		}
		mtx_destroy(&obj.mtx);
	}
	mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
}

// What a new page is given: the colour of its object index, a plain free
// page before a zeroed one unless zeroes are asked for, a fresh activity
// count; the last pool page and the last free page are still handed out,
// and no refusal leaves the free-queue lock held.
TEST_F(VmPage, AllocationPicksColourQueueAndLastPages)
{
	startup();
	obj.pg_color = 5;
	vm_page_t c = alloc(3, VM_ALLOC_NORMAL);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->color, 8);
	vm_page_t n = vm_page_alloc(nullptr, 35, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->color, 3);   // no object: the index alone
	EXPECT_EQ(n->pindex, 35u);
	vm_page_wakeup(c);
	free_page(c);
	free_page(n);

	// A zeroed page at the tail of a queue and a plain one at its head: a
	// caller that does not want zeroes takes the plain one.
	obj.pg_color = 0;
	vm_page_t a = alloc(0, VM_ALLOC_NORMAL);
	vm_page_t z = alloc(32, VM_ALLOC_NORMAL);
	ASSERT_EQ(a->color, z->color);
	a->act_count = 7;
	vm_page_wakeup(a);
	vm_page_wakeup(z);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free_zero(z);
	vm_page_free(a);
	mtx_unlock(&vm_page_queue_mtx);
	vm_page_t m = alloc(64, VM_ALLOC_NORMAL);
	EXPECT_EQ(m, a);
	EXPECT_EQ(m->act_count, 0);
	EXPECT_EQ(m->flags, PG_BUSY);
	EXPECT_EQ(vm_page_zero_count, 1);
	vm_page_wakeup(m);
	free_page(m);

	// The page daemon's own normal requests are served as system ones.
	cnt.v_free_reserved = cnt.v_free_count;
	cnt.v_interrupt_free_min = cnt.v_free_count - 1;
	EXPECT_EQ(alloc(1, VM_ALLOC_NORMAL), nullptr);
	EXPECT_FALSE(mtx_owned(&vm_page_queue_free_mtx));
	struct proc daemon {};
	struct proc *saved_proc = curthread->td_proc;
	struct proc *saved_pageproc = pageproc;
	curthread->td_proc = &daemon;
	pageproc = &daemon;
	vm_page_t d = alloc(1, VM_ALLOC_NORMAL);
	curthread->td_proc = saved_proc;
	pageproc = saved_pageproc;
	ASSERT_NE(d, nullptr);
	vm_page_wakeup(d);
	free_page(d);

	// The interrupt class takes the very last free page, then fails
	// with the free-queue lock let go.
	std::vector<vm_page_t> taken;
	while (cnt.v_free_count > 1)
		taken.push_back(vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NO_OBJECT));
	vm_page_t last = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NO_OBJECT);
	EXPECT_NE(last, nullptr);
	EXPECT_EQ(cnt.v_free_count, 0u);
	EXPECT_EQ(vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NO_OBJECT), nullptr);
	EXPECT_FALSE(mtx_owned(&vm_page_queue_free_mtx));
	if (last != nullptr)
		taken.push_back(last);
	for (vm_page_t t : taken)
		free_page(t);
}

// A pool object takes the pool's last page; the next request is refused
// at once, with the free-queue lock let go.
TEST_F(VmPage, PoolHandsOutItsLastPage)
{
	layout({0x1000, 0x401000, 0x500000, 0x600000});
	Maxmem = atop(0x600000);
	need_phys_contig_mem_pool = 1;
	startup();
	obj.flags |= OBJ_PHYS_CONTIG;
	std::vector<vm_page_t> taken;
	while (vm_phys_contig_count > 1)
		taken.push_back(alloc(taken.size(), VM_ALLOC_NORMAL | VM_ALLOC_NO_BUSY));
	vm_page_t last = alloc(taken.size(), VM_ALLOC_NORMAL | VM_ALLOC_NO_BUSY);
	ASSERT_NE(last, nullptr);
	EXPECT_TRUE(last->flags & PG_PHYS_CONTIG);
	EXPECT_EQ(vm_phys_contig_count, 0u);
	taken.push_back(last);
	EXPECT_EQ(alloc(taken.size(), VM_ALLOC_NORMAL), nullptr);
	EXPECT_FALSE(mtx_owned(&vm_page_queue_free_mtx));
	for (vm_page_t t : taken)
		free_page(t);
	EXPECT_GT(vm_phys_contig_count, 0u);
}

// An allocation that leaves free plus cached pages under the reserve plus
// the cache minimum wakes the page daemon; one that leaves exactly that
// many does not. The cached page makes both counts matter.
TEST_F(VmPage, AllocationBelowTheTargetWakesThePageDaemon)
{
	for (int gap : {1, 0}) {
		SCOPED_TRACE(gap);
		startup();
		fresh_object();
		vm_page_t cached = alloc(100, VM_ALLOC_NORMAL);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(cached);
		vm_page_cache(cached);
		mtx_unlock(&vm_page_queue_mtx);
		ASSERT_EQ(cnt.v_cache_count, 1u);
		cnt.v_free_reserved = 0;
		cnt.v_cache_min = (cnt.v_free_count - 1) + cnt.v_cache_count + gap;
		vm_pages_needed = 0;
		vm_page_t m = alloc(0, VM_ALLOC_NORMAL);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(vm_pages_needed, gap);
		EXPECT_EQ(cnt.v_cache_count, 1u);
	}
}

// Freeing a page wakes what waits for memory: the threads in vm_wait once
// free plus cached pages reach v_free_min, the page daemon's own wait once
// they reach v_pageout_free_min; one page short, the waiter sleeps on.
TEST_F(VmPage, FreeWakesWaitersAtTheirThresholds)
{
	struct Case {
		const char *name;
		bool daemon;
		u_int short_by;
		bool woken;
	} cases[] = {
	    {"waiter at the minimum", false, 0, true},
	    {"waiter one page short", false, 1, false},
	    {"page daemon at its minimum", true, 0, true},
	    {"page daemon one page short", true, 1, false},
	};
	struct proc *saved_pageproc = pageproc;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		startup();
		fresh_object();
		vm_page_t cached = alloc(100, VM_ALLOC_NORMAL);
		vm_page_t m = alloc(0, VM_ALLOC_NORMAL);
		vm_page_t spare = alloc(1, VM_ALLOC_NORMAL);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(cached);
		vm_page_cache(cached);
		vm_page_wakeup(m);
		vm_page_wakeup(spare);
		mtx_unlock(&vm_page_queue_mtx);
		struct proc daemon {};
		pageproc = &daemon;
		vm_pages_needed = vm_pageout_pages_needed = 0;
		auto *k = fake::spawn("waiter", 120, [] { vm_wait(); });
		if (c.daemon)
			fake::td(k)->td_proc = &daemon;
		EXPECT_EQ(fake::run(), 1);
		EXPECT_EQ(c.daemon ? vm_pageout_pages_needed : vm_pages_needed, 1);
		u_int after = cnt.v_free_count + cnt.v_cache_count + 1;   // once m is free
		cnt.v_pageout_free_min = c.daemon ? after + c.short_by : after + 100;
		cnt.v_free_min = c.daemon ? after + 100 : after + c.short_by;
		free_page(m);
		EXPECT_EQ(fake::run(), c.woken ? 0 : 1);
		EXPECT_EQ(c.daemon ? vm_pageout_pages_needed : vm_pages_needed, c.woken ? 0 : 1);
		EXPECT_FALSE(mtx_owned(&vm_page_queue_mtx));
		if (!c.woken) {
			free_page(spare);   // the page that was missing
			EXPECT_EQ(fake::run(), 0);
		} else
			free_page(spare);
		EXPECT_TRUE(fake::done(k));
		EXPECT_EQ(fake::panic_of(k), "");
		pageproc = saved_pageproc;
	}
}

// An allocation below the reserve looks for a cache page under the
// page-queue lock and lets it go again, whether or not one was found.
TEST_F(VmPage, CacheReclaimTakesAndDropsTheQueueLock)
{
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	startup();
	vm_page_t cached = alloc(100, VM_ALLOC_NORMAL);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(cached);
	vm_page_cache(cached);
	mtx_unlock(&vm_page_queue_mtx);
	cnt.v_free_reserved = cnt.v_free_count;
	int unowned = fake::unowned_unlocks;
	vm_page_t m = alloc(0, VM_ALLOC_NORMAL);   // takes the cached page
	EXPECT_NE(m, nullptr);
	EXPECT_EQ(alloc(1, VM_ALLOC_NORMAL), nullptr);   // none left
	EXPECT_EQ(fake::unowned_unlocks, unowned);
	EXPECT_FALSE(mtx_owned(&vm_page_queue_mtx));
}

// Reclaiming a cache page takes the oldest one of the colour (the head of
// its queue), locks its object only when the caller does not hold it and
// lets it go again; a held cache page is passed over and deactivated.
TEST_F(VmPage, CacheReclaimTakesTheOldestUsablePage)
{
	startup();
	vm_page_t a = alloc(0, VM_ALLOC_NORMAL);
	vm_page_t b = alloc(32, VM_ALLOC_NORMAL);
	vm_page_t h = alloc(64, VM_ALLOC_NORMAL);
	ASSERT_EQ(a->color, b->color);
	ASSERT_EQ(a->color, h->color);
	int color = a->color;
	mtx_lock(&vm_page_queue_mtx);
	for (vm_page_t m : {a, b, h}) {
		vm_page_wakeup(m);
		vm_page_cache(m);
	}
	vm_page_hold(h);
	int unowned = fake::unowned_unlocks;
	EXPECT_EQ(vm_page_select_cache(color), a);   // the oldest first
	EXPECT_EQ(a->queue, PQ_FREE + color);
	EXPECT_FALSE(mtx_owned(&obj.mtx));
	VM_OBJECT_LOCK(&obj);
	EXPECT_EQ(vm_page_select_cache(color), b);
	EXPECT_TRUE(mtx_owned(&obj.mtx));   // the caller's lock stays
	VM_OBJECT_UNLOCK(&obj);
	EXPECT_EQ(fake::unowned_unlocks, unowned);
	EXPECT_EQ(vm_page_select_cache(color), nullptr);
	EXPECT_EQ(h->queue, PQ_INACTIVE);
	EXPECT_EQ(cnt.v_cache_count, 0u);
	vm_page_unhold(h);
	mtx_unlock(&vm_page_queue_mtx);
	EXPECT_FALSE(mtx_owned(&vm_page_queue_free_mtx));

	// Two wirings at the free are told apart from one.
	vm_page_t w = alloc(1, VM_ALLOC_NORMAL | VM_ALLOC_WIRED);
	w->wire_count = 2;
	try {
		free_page(w);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string(p.what()).find("vm_page_free: invalid wire count (2)"),
		    std::string::npos) << p.what();
	}
}

TEST_F(VmPage, FreePathOrderAndPanics)
{
	startup();
	vm_page_t a = alloc(0, VM_ALLOC_NORMAL);
	vm_page_t z = alloc(32, VM_ALLOC_NORMAL);   // same colour
	ASSERT_EQ(a->color, z->color);
	vm_page_wakeup(a);
	vm_page_wakeup(z);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free_zero(z);
	vm_page_free(a);
	mtx_unlock(&vm_page_queue_mtx);
	struct pglist *pl = &vm_page_queues[PQ_FREE + a->color].pl;
	EXPECT_EQ(TAILQ_FIRST(pl), a);       // reused first
	EXPECT_EQ(TAILQ_LAST(pl, pglist), z);
	EXPECT_EQ(vm_page_zero_count, 1);
	EXPECT_EQ(obj.resident_page_count, 0);

	// A zeroed page is handed out only to a caller that asks for one.
	vm_page_t m = alloc(0, VM_ALLOC_NORMAL | VM_ALLOC_ZERO);
	EXPECT_EQ(m, z);
	EXPECT_EQ(m->flags, PG_BUSY | PG_ZERO);
	EXPECT_EQ(vm_page_zero_count, 0);
	vm_page_wakeup(m);

	EXPECT_THROW(free_page(a), fake::Panic);   // already free
	try {
		free_page(a);
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "vm_page_free: freeing free page");
	}
	vm_page_t w = alloc(1, VM_ALLOC_NORMAL | VM_ALLOC_WIRED);
	EXPECT_EQ(w->wire_count, 1);
	EXPECT_EQ(cnt.v_wire_count, 1u);
	try {
		free_page(w);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "vm_page_free: freeing wired page");
	}
}

TEST_F(VmPage, HeldPageParksOnHoldUntilUnheld)
{
	startup();
	vm_page_t m = alloc(3, VM_ALLOC_NORMAL);
	vm_page_wakeup(m);
	u_int before = cnt.v_free_count;
	mtx_lock(&vm_page_queue_mtx);
	vm_page_hold(m);
	vm_page_free(m);
	EXPECT_EQ(m->queue, PQ_HOLD);
	EXPECT_EQ(cnt.v_free_count, before);
	vm_page_unhold(m);
	mtx_unlock(&vm_page_queue_mtx);
	EXPECT_EQ(m->queue, PQ_FREE + m->color);
	EXPECT_EQ(cnt.v_free_count, before + 1);
	EXPECT_EQ(cnt.v_active_count, 0u);
}

// The splay tree and page_list stay in step through inserts and removes.
TEST_F(VmPage, LookupTreeAgreesWithPageList)
{
	startup();
	std::mt19937 rng(42);
	std::vector<vm_pindex_t> idx;
	for (vm_pindex_t i = 0; i < 200; i++)
		idx.push_back(i * 7 + (i % 3 == 0 ? (1ull << 40) : 0));
	std::shuffle(idx.begin(), idx.end(), rng);
	std::vector<vm_page_t> pages;
	for (vm_pindex_t i : idx)
		pages.push_back(alloc(i, VM_ALLOC_NORMAL));
	EXPECT_THROW(vm_page_insert(&vm_page_array[0], &obj, idx[10]), fake::Panic);
	EXPECT_EQ(vm_page_lookup(&obj, idx[10]), pages[10]);
	EXPECT_EQ(vm_page_lookup(&obj, 1), nullptr);
	for (size_t k = 0; k < pages.size(); k += 3)
		free_page(pages[k]);
	EXPECT_EQ(obj.resident_page_count, (int)(pages.size() - (pages.size() + 2) / 3));
	vm_pindex_t last = 0;
	int n = 0;
	vm_page_t m;
	TAILQ_FOREACH(m, &obj.page_list, object_link) {
		if (n++ > 0) {
			EXPECT_GT(m->pindex, last);
		}
		last = m->pindex;
	}
	EXPECT_EQ(n, obj.resident_page_count);
	for (size_t k = 0; k < pages.size(); k++)
		EXPECT_EQ(vm_page_lookup(&obj, idx[k]), k % 3 == 0 ? nullptr : pages[k]);
}

TEST(VmPageBits, BlockMasks)
{
	struct {
		int base, size, bits;
	} cases[] = {{0, 4096, 0xff}, {511, 2, 0x03}, {0, 0, 0},
		     {0, 1, 0x01},    {3584, 512, 0x80}, {512, 1024, 0x06}};
	for (auto c : cases)
		EXPECT_EQ(vm_page_bits(c.base, c.size), c.bits) << c.base << "+" << c.size;
	struct vm_page m {};
	m.valid = 0xff;
	EXPECT_EQ(vm_page_is_valid(&m, 100, 0), 0);
	EXPECT_EQ(vm_page_is_valid(&m, 0, 4096), 1);
	m.valid = 0x7f;
	EXPECT_EQ(vm_page_is_valid(&m, 4000, 10), 0);
	EXPECT_EQ(vm_page_is_valid(&m, 0, 3584), 1);
}

TEST_F(VmPage, ValidCleanZeroesPartialInvalidBlocks)
{
	startup();
	vm_page_t m = alloc(0, VM_ALLOC_NORMAL);
	unsigned char *p = &fake::physmem_bytes[m->phys_addr];
	memset(p, 0xee, PAGE_SIZE);
	m->dirty = 0xff;
	vm_page_set_validclean(m, 100, 300);
	for (int i = 0; i < 512; i++)
		EXPECT_EQ(p[i], (i < 100 || i >= 400) ? 0 : 0xee) << i;
	EXPECT_EQ(p[512], 0xee);
	EXPECT_EQ(m->valid, 0x01);
	EXPECT_EQ(m->dirty, 0xfe);

	// Invalid blocks are zeroed in runs; valid ones are kept.
	memset(p, 0xee, PAGE_SIZE);
	m->valid = 0x24;   // blocks 2 and 5
	vm_page_zero_invalid(m, 1);
	for (int b = 0; b < 8; b++)
		EXPECT_EQ(p[b * 512 + 7], (b == 2 || b == 5) ? 0xee : 0) << b;
	EXPECT_EQ(m->valid, 0xff);

	fake::page_modified = true;
	m->dirty = 0;
	vm_page_test_dirty(m);
	EXPECT_EQ(m->dirty, 0xff);
	m->flags |= PG_NOSYNC;
	vm_page_set_validclean(m, 0, PAGE_SIZE);
	EXPECT_FALSE(fake::page_modified);
	EXPECT_EQ(m->flags & PG_NOSYNC, 0);
	EXPECT_EQ(m->dirty, 0);
}

TEST_F(VmPage, BlacklistParsing)
{
	struct {
		const char *value;
		std::vector<vm_paddr_t> in, out;
	} cases[] = {
	    {"0x1000,0x3fff 0x8000", {0x1000, 0x3000, 0x8000}, {0x2000, 0x4000, 0x9000}},
	    {"0x1000;0x2000", {0x1000}, {0x2000}},
	    {"4096", {0x1000}, {0x2000}},
	    {"010000", {0x1000}, {0x2000}},   // octal
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		env.load({std::string("vm.blacklist=") + c.value});
		for (vm_paddr_t pa : c.in)
			EXPECT_EQ(vm_page_in_blacklist(pa), 1) << std::hex << pa;
		for (vm_paddr_t pa : c.out)
			EXPECT_EQ(vm_page_in_blacklist(pa), 0) << std::hex << pa;
	}
	env.load({});
	EXPECT_EQ(vm_page_in_blacklist(0x1000), 0);
}

TEST_F(VmPage, BlacklistedFramesNeverEnterQueues)
{
	startup();
	u_int clean = cnt.v_page_count;
	env.load({"vm.blacklist=0x1000,0x3fff 0x8000"});
	fake::console.clear();
	layout({0x1000, 0x9f000, 0x100000, 0x800000});
	startup();
	EXPECT_EQ(cnt.v_page_count, clean - 3);
	EXPECT_EQ(fake::console,
	    "Skipping page with pa 0x1000\nSkipping page with pa 0x3000\n"
	    "Skipping page with pa 0x8000\n");
	EXPECT_EQ(PHYS_TO_VM_PAGE(0x3000)->queue, PQ_NONE);
	EXPECT_EQ(PHYS_TO_VM_PAGE(0x2000)->queue, PQ_FREE + 2);
}

TEST_F(VmPage, ColourSearchOrder)
{
	startup();
	// Empty every free queue except colours 21 and 25.
	for (int c = 0; c < PQ_NUMCOLORS; c++) {
		if (c == 21 || c == 25)
			continue;
		while (vm_page_t m = TAILQ_FIRST(&vm_page_queues[PQ_FREE + c].pl))
			vm_pageq_remove_nowakeup(m);
	}
	EXPECT_EQ(vm_pageq_find(PQ_FREE, 5, 0),
	    TAILQ_FIRST(&vm_page_queues[PQ_FREE + 21].pl));
	EXPECT_EQ(vm_pageq_find(PQ_FREE, 5, 1),
	    TAILQ_FIRST(&vm_page_queues[PQ_FREE + 21].pl));
	EXPECT_EQ(vm_pageq_find(PQ_FREE, 25, 1),
	    TAILQ_LAST(&vm_page_queues[PQ_FREE + 25].pl, pglist));
	EXPECT_EQ(vm_pageq_find(PQ_FREE, 9, 0),   // 25 = 9 + 16, first looked at
	    TAILQ_FIRST(&vm_page_queues[PQ_FREE + 25].pl));
	EXPECT_EQ(vm_pageq_find(PQ_CACHE, 0, 0), nullptr);
}

TEST_F(VmPage, CacheRemovalWakesPageDaemonOnlyBelowTarget)
{
	startup();
	vm_page_t a = alloc(0, VM_ALLOC_NORMAL);
	vm_page_t b = alloc(1, VM_ALLOC_NORMAL);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(a);
	vm_page_wakeup(b);
	vm_page_deactivate(a);
	vm_page_cache(b);
	cnt.v_cache_min = cnt.v_free_count + 100;
	vm_pages_needed = 0;
	vm_pageq_remove(a);   // inactive
	EXPECT_EQ(vm_pages_needed, 0);
	vm_pageq_remove(b);   // cache
	EXPECT_EQ(vm_pages_needed, 1);
	mtx_unlock(&vm_page_queue_mtx);
	EXPECT_EQ(cnt.v_cache_count, 0u);
	EXPECT_EQ(cnt.v_inactive_count, 0u);
}

// The wake-up on losing a cache page compares free plus cached pages with
// the cache minimum plus the free reserve: at exactly that sum the page
// daemon sleeps on, one page short it is woken.
TEST_F(VmPage, CacheRemovalWakeUpAtTheBoundary)
{
	for (u_int gap : {0u, 1u}) {
		SCOPED_TRACE(gap);
		startup();
		fresh_object();
		vm_page_t b = alloc(1, VM_ALLOC_NORMAL);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(b);
		vm_page_cache(b);
		u_int left = cnt.v_free_count;   // free plus cached once b is off
		cnt.v_free_reserved = 10;
		cnt.v_cache_min = left - 10 + gap;
		vm_pages_needed = 0;
		vm_pageq_remove(b);
		EXPECT_EQ(vm_pages_needed, (int)gap);
		mtx_unlock(&vm_page_queue_mtx);
	}
}

// Requeueing moves a page to the tail of its own queue without touching
// the counts; a page on no queue stays off every queue.
TEST_F(VmPage, RequeueMovesToTheTailOfItsQueue)
{
	startup();
	vm_page_t a = alloc(0, VM_ALLOC_NORMAL);
	vm_page_t b = alloc(1, VM_ALLOC_NORMAL);
	vm_page_t c = alloc(2, VM_ALLOC_NORMAL);
	mtx_lock(&vm_page_queue_mtx);
	for (vm_page_t m : {a, b, c}) {
		vm_page_wakeup(m);
		vm_page_deactivate(m);
	}
	struct vpgqueues *pq = &vm_page_queues[PQ_INACTIVE];
	u_int count = cnt.v_inactive_count;
	vm_pageq_requeue(a);
	std::vector<vm_page_t> order;
	vm_page_t m;
	TAILQ_FOREACH(m, &pq->pl, queue_link)
		order.push_back(m);
	EXPECT_EQ(order, (std::vector<vm_page_t>{b, c, a}));
	EXPECT_EQ(cnt.v_inactive_count, count);
	EXPECT_EQ(pq->lcnt, 3);
	vm_page_t w = alloc(3, VM_ALLOC_NORMAL | VM_ALLOC_WIRED);
	ASSERT_EQ(w->queue, PQ_NONE);
	vm_pageq_requeue(w);
	EXPECT_EQ(w->queue, PQ_NONE);
	EXPECT_EQ(TAILQ_LAST(&pq->pl, pglist), a);
	mtx_unlock(&vm_page_queue_mtx);
}

TEST_F(VmPage, WireUnwireAndStateMoves)
{
	startup();
	vm_page_t m = alloc(0, VM_ALLOC_NORMAL);
	vm_page_wakeup(m);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_activate(m);
	EXPECT_EQ(m->queue, PQ_ACTIVE);
	EXPECT_EQ(m->act_count, 5);
	vm_page_wire(m);
	EXPECT_EQ(m->queue, PQ_NONE);
	EXPECT_EQ(cnt.v_wire_count, 1u);
	EXPECT_EQ(cnt.v_active_count, 0u);
	vm_page_unwire(m, 0);
	EXPECT_EQ(m->queue, PQ_INACTIVE);
	EXPECT_EQ(cnt.v_wire_count, 0u);
	EXPECT_THROW(vm_page_unwire(m, 0), fake::Panic);
	m->dirty = 0xff;
	EXPECT_EQ(vm_page_try_to_cache(m), 0);
	m->dirty = 0;
	EXPECT_EQ(vm_page_try_to_cache(m), 1);
	EXPECT_EQ(m->queue, PQ_CACHE + m->color);
	vm_page_activate(m);
	EXPECT_EQ(cnt.v_reactivated, 1u);
	mtx_unlock(&vm_page_queue_mtx);
}

// vm_page_grab: a resident idle page comes back busy (unless asked not
// to) and wired when asked; an absent one is allocated, and zeroed for
// VM_ALLOC_ZERO when the free page was not known to be zero.
TEST_F(VmPage, GrabTakesTheResidentPageOrAllocatesAZeroedOne)
{
	startup();
	VM_OBJECT_LOCK(&obj);
	vm_page_t m = alloc(3, VM_ALLOC_NORMAL);
	vm_page_wakeup(m);
	EXPECT_EQ(vm_page_grab(&obj, 3, VM_ALLOC_NORMAL), m);
	EXPECT_TRUE(m->flags & PG_BUSY);
	EXPECT_EQ(m->wire_count, 0);
	vm_page_wakeup(m);
	EXPECT_EQ(vm_page_grab(&obj, 3, VM_ALLOC_WIRED | VM_ALLOC_NO_BUSY), m);
	EXPECT_FALSE(m->flags & PG_BUSY);
	EXPECT_EQ(m->wire_count, 1);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(m, 0);
	mtx_unlock(&vm_page_queue_mtx);

	// Zero-fill requests take the tail of the colour's free queue (where
	// zeroed pages go); put junk in the page there, not known to be zero.
	int colour = 5;
	vm_page_t junk = TAILQ_LAST(&vm_page_queues[PQ_FREE + colour].pl, pglist);
	ASSERT_NE(junk, nullptr);
	ASSERT_FALSE(junk->flags & PG_ZERO);
	memset(&fake::physmem_bytes.at(junk->phys_addr), 0xee, PAGE_SIZE);
	vm_pindex_t idx = 64 + (vm_pindex_t)colour;   // same colour, obj colour 0
	vm_page_t g = vm_page_grab(&obj, idx, VM_ALLOC_ZERO | VM_ALLOC_RETRY);
	ASSERT_EQ(g, junk);
	EXPECT_EQ(g->object, &obj);
	EXPECT_EQ(g->pindex, idx);
	EXPECT_TRUE(g->flags & PG_BUSY);
	const unsigned char *b = &fake::physmem_bytes.at(g->phys_addr);
	EXPECT_EQ(std::count(b, b + PAGE_SIZE, 0), PAGE_SIZE);
	VM_OBJECT_UNLOCK(&obj);
}

// "Don't need" advice, over 512 calls (the period of its call counter):
// 16 consecutive calls only age the page; of the others, a clean page goes
// to the head of the inactive queue unless bits 4-6 of the count are all
// clear, when it goes to the tail, as a dirty page always does. A page
// already inactive is only aged, and only from 5 on.
TEST_F(VmPage, DontNeedAdviceByTheCallCount)
{
	startup();
	vm_page_t sentinel = alloc(0, VM_ALLOC_NORMAL);
	vm_page_t m = alloc(1, VM_ALLOC_NORMAL);
	vm_page_wakeup(sentinel);
	vm_page_wakeup(m);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_deactivate(sentinel);
	struct pglist *inact = &vm_page_queues[PQ_INACTIVE].pl;
	for (bool dirty : {false, true}) {
		std::string seq;   // a: aged, h: head, t: tail
		for (int i = 0; i < 512; i++) {
			vm_page_activate(m);
			m->act_count = 10;
			m->dirty = dirty ? VM_PAGE_BITS_ALL : 0;
			fake::page_modified = false;
			vm_page_dontneed(m);
			if (m->queue == PQ_ACTIVE) {
				EXPECT_EQ(m->act_count, 9);
				seq += 'a';
			} else {
				ASSERT_EQ(m->queue, PQ_INACTIVE);
				seq += TAILQ_FIRST(inact) == m ? 'h' : 't';
				EXPECT_EQ(TAILQ_FIRST(inact) == m, TAILQ_LAST(inact, pglist) != m);
			}
		}
		// Rotate so that the run of aging calls comes first.
		size_t at = (seq + seq).find(std::string(16, 'a'));
		ASSERT_NE(at, std::string::npos) << seq;
		std::string rot = (seq + seq).substr(at, 512);
		std::string want;
		for (int x = 0; x < 512; x++)
			want += (x & 0x1f0) == 0 ? 'a' : (!dirty && (x & 0x70) != 0) ? 'h' : 't';
		EXPECT_EQ(rot, want) << (dirty ? "dirty" : "clean");
	}
	// A page the pmap reports modified counts as dirty.
	m->dirty = 0;
	for (int i = 0; i < 512; i++) {
		vm_page_activate(m);
		m->dirty = 0;
		fake::page_modified = true;
		vm_page_dontneed(m);
		if (m->queue == PQ_INACTIVE) {
			EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
			EXPECT_EQ(TAILQ_LAST(inact, pglist), m);
		}
	}
	fake::page_modified = false;
	for (int act : {4, 5, 9}) {
		m->dirty = 0;
		vm_page_deactivate(m);
		m->act_count = (uint8_t)act;
		vm_page_dontneed(m);
		EXPECT_EQ(m->queue, PQ_INACTIVE);
		EXPECT_EQ(m->act_count, act >= 5 ? act - 1 : act);
	}
	mtx_unlock(&vm_page_queue_mtx);
}

} // namespace

namespace {

TEST_F(VmPage, ShowPageqListsEveryFreeQueue)
{
	startup();
	fake::console.clear();
	vm_page_db_show_pageq();
	std::string out = fake::console;
	ASSERT_EQ(out.rfind("PQ_FREE:", 0), 0u) << out;
	std::string line = out.substr(8, out.find('\n') - 8);
	u_int sum = 0;
	int n = 0;
	for (size_t pos = 0; pos < line.size();) {
		size_t used;
		sum += std::stoul(line.substr(pos), &used);
		pos += used;
		n++;
	}
	EXPECT_EQ(n, 32);
	EXPECT_EQ(sum, cnt.v_free_count);
	EXPECT_NE(out.find("PQ_ACTIVE: 0, PQ_INACTIVE: 0\n"), std::string::npos);
	EXPECT_EQ(out.find("PQ_PHYS_CONTIG"), std::string::npos);
}

// "show page": the counters, then the uncache daemon's interval and
// freed-page count, each on a line of its own, in this order.
TEST_F(VmPage, ShowPageListsCountersAndUncacheState)
{
	startup();
	cnt.v_free_reserved = 11;
	cnt.v_inactive_target = 17;
	int saved_interval = vm_uncache_interval, saved_freepg = vm_uncache_freepg;
	vm_uncache_interval = 7;
	vm_uncache_freepg = 42;
	fake::console.clear();
	vm_page_db_show_page();
	std::string out = fake::console;
	vm_uncache_interval = saved_interval;
	vm_uncache_freepg = saved_freepg;
	std::string want = "cnt.v_free_count: " + std::to_string(cnt.v_free_count) +
	    "\ncnt.v_cache_count: 0\ncnt.v_inactive_count: 0\n"
	    "cnt.v_active_count: 0\ncnt.v_wire_count: 0\n"
	    "cnt.v_free_reserved: 11\ncnt.v_free_min: 0\n"
	    "cnt.v_free_target: 0\ncnt.v_cache_min: 0\n"
	    "cnt.v_inactive_target: 17\nvm_uncache_interval: 7\n"
	    "vm_uncache_freepg: 42\n";
	EXPECT_EQ(out, want);
}

// A write to a page with copy-on-write users moves the data to a new page
// in the object; the old one keeps only the copy-on-write wirings.
TEST_F(VmPage, CowFaultCopiesIntoNewPage)
{
	startup();
	vm_page_t m = alloc(9, VM_ALLOC_NORMAL | VM_ALLOC_WIRED);
	vm_page_wakeup(m);
	memset(&fake::physmem_bytes[m->phys_addr], 0x5a, PAGE_SIZE);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wire(m);           // one ordinary wiring, one for copy on write
	vm_page_cowsetup(m);
	VM_OBJECT_LOCK(&obj);
	vm_page_cowfault(m);
	VM_OBJECT_UNLOCK(&obj);
	mtx_unlock(&vm_page_queue_mtx);
	vm_page_t n = vm_page_lookup(&obj, 9);
	ASSERT_NE(n, nullptr);
	ASSERT_NE(n, m);
	EXPECT_EQ(m->object, nullptr);
	EXPECT_EQ(m->wire_count, 1);
	EXPECT_EQ(n->wire_count, 1);
	EXPECT_EQ(n->valid, 0xff);
	EXPECT_EQ(n->dirty, 0xff);
	EXPECT_EQ(n->flags & PG_BUSY, 0);
	EXPECT_EQ(fake::physmem_bytes[n->phys_addr + 4095], 0x5a);
}

} // namespace

namespace {

// Memory whose largest range cannot hold the array panics rather than
// laying records over memory it hands out.
TEST_F(VmPage, ArrayThatDoesNotFitPanics)
{
	layout({0x1000, 0x20000, 0x100000, 0x140000, 0x40000000, 0x40010000});
	memset(&cnt, 0, sizeof(cnt));
	vm_set_page_size();
	try {
		vm_page_startup(0xc1000000);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "vm_page_startup: no room for the page array");
	}
}

} // namespace
