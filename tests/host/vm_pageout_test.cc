// The page daemon's start thresholds, the swap-out and swap-in choice over
// made-up processes, kernel-stack sizes, the vslock limits, the watchdog's
// swap note, the user-memory crunch log, the laundering clusters and the
// inactive scan over a scripted object, the out-of-swap kill and the vm
// daemon's resident-set limits over made-up processes.

#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_pmap_map.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/vmmeter.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"
#include "vm/swap_pager.h"
#include "vm/uma_int.h"
#include "vm/vm_map.h"
#include "vm/vm_swapout.h"

extern "C" long Maxmem;
// sys/signalvar.h's WCOREFLAG differs from the host's.
extern "C" struct sigacts *sigacts_alloc(void);
extern "C" void sigacts_free(struct sigacts *ps);

namespace {

struct ThresholdRow {
	u_int pages, freep;
	int ratio;
	int page_count, reserved, severe, min, target, cache_min, cache_max,
	    inactive, max_wired;
};

TEST(PageoutThresholds, StartValuesFollowMemorySize)
{
	const ThresholdRow rows[] = {
	    // Small: 8-page clusters, no cache targets.
	    {1000, 900, 3, 8, 75, 77, 79, 233, 0, 0, 225, 300},
	    // Exactly 1024 pages: the free minimum starts at 4.
	    {1024, 1000, 3, 8, 75, 77, 79, 233, 0, 0, 250, 333},
	    // Mid-sized: cache targets from the free target, inactive capped.
	    {8000, 3000, 3, 16, 92, 111, 130, 352, 352, 704, 528, 1000},
	    // Large free memory: four times the minimum.
	    {8000, 7000, 3, 16, 92, 111, 130, 612, 612, 1224, 918, 2333},
	    // A ratio of 0 must not divide by zero: the default 3 stands in.
	    {1000, 900, 0, 8, 75, 77, 79, 233, 0, 0, 225, 300},
	    // The smallest ratio the tunable takes: every free page lockable.
	    {1000, 900, 1, 8, 75, 77, 79, 233, 0, 0, 225, 900},
	    // Each boundary of the rules from both sides (computed from the
	    // rules by a separate transcription, not by this code).
	    {1999, 1000, 3, 8, 76, 80, 84, 244, 0, 0, 250, 333},
	    {2000, 1000, 3, 16, 84, 88, 92, 268, 0, 0, 250, 333},
	    {1223, 1000, 3, 8, 75, 77, 79, 233, 0, 0, 250, 333},
	    {1224, 1000, 3, 8, 75, 77, 80, 235, 0, 0, 250, 333},
	    {767, 700, 3, 8, 74, 76, 78, 230, 0, 0, 175, 233},
	    {768, 700, 3, 8, 75, 77, 79, 233, 0, 0, 175, 233},
	    {8000, 6144, 3, 16, 92, 111, 130, 352, 352, 704, 528, 2048},
	    {8000, 6145, 3, 16, 92, 111, 130, 612, 612, 1224, 918, 2048},
	    {8000, 2048, 3, 16, 92, 111, 130, 352, 0, 0, 512, 682},
	    {8000, 2049, 3, 16, 92, 111, 130, 352, 352, 704, 528, 683},
	    // A large machine with little free: the inactive target capped
	    // at a third of the free pages.
	    {100000, 2049, 3, 16, 212, 461, 710, 1632, 1632, 3264, 683, 683},
	    // ... and one whose uncapped target lies between a third and a half.
	    {40000, 3000, 3, 16, 134, 233, 332, 798, 798, 1596, 1000, 1000},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.pages << " pages, " << r.freep << " free");
		struct vmmeter c{};
		int page_count = 16, max_wired = 0;
		vm_pageout_set_thresholds(&c, r.pages, r.freep, 0, r.ratio, &page_count,
					  &max_wired);
		EXPECT_EQ(c.v_interrupt_free_min, 2u);
		EXPECT_EQ(c.v_pageout_free_min, 34u);
		EXPECT_EQ(page_count, r.page_count);
		EXPECT_EQ(c.v_free_reserved, (u_int)r.reserved);
		EXPECT_EQ(c.v_free_severe, (u_int)r.severe);
		EXPECT_EQ(c.v_free_min, (u_int)r.min);
		EXPECT_EQ(c.v_free_target, (u_int)r.target);
		EXPECT_EQ(c.v_cache_min, (u_int)r.cache_min);
		EXPECT_EQ(c.v_cache_max, (u_int)r.cache_max);
		EXPECT_EQ(c.v_inactive_target, (u_int)r.inactive);
		EXPECT_EQ(max_wired, r.max_wired);
	}
}

TEST(PageoutThresholds, AWiredLimitAlreadySetIsKept)
{
	struct vmmeter c{};
	int page_count = 16, max_wired = 77;
	vm_pageout_set_thresholds(&c, 1000, 900, 30, 3, &page_count, &max_wired);
	EXPECT_EQ(max_wired, 77);
	max_wired = 0;
	vm_pageout_set_thresholds(&c, 1000, 900, 30, 3, &page_count, &max_wired);
	EXPECT_EQ(max_wired, 310) << "contiguous-pool pages count as lockable";
}

TEST(KernelStacks, SizesAreDefaultedAndCapped)
{
	const int rows[][2] = {{0, 3}, {1, 3}, {2, 2}, {3, 3}, {31, 31}, {32, 32}, {40, 32},
			       {-5, 3}};
	for (const auto &r : rows)
		EXPECT_EQ(vm_kstack_pages(r[0]), r[1]) << r[0] << " pages asked for";
}

// A made-up process: its thread groups, each with its threads.
struct FakeThread {
	int priority, inhibitors;
};
struct FakeGroup {
	int pri_class;
	u_int slptime;
	std::vector<FakeThread> threads;
};

// The walk of swapout_procs over one process.
bool would_swap(const std::vector<FakeGroup> &groups, int action, u_int t1 = 2,
		u_int t2 = 10)
{
	u_int minslp = 100000;
	for (const auto &g : groups) {
		bool pinned = false;
		for (const auto &t : g.threads)
			pinned = pinned || vm_swapout_thread_pins(t.priority, t.inhibitors);
		if (!vm_swapout_group_allows(g.pri_class, g.slptime, pinned, action, t1, t2,
					     &minslp))
			return false;
	}
	return vm_swapout_decide(action, minslp, t2);
}

constexpr int SLEEP = VM_SW_TDI_SLEEPING, SUSP = VM_SW_TDI_SUSPENDED;
constexpr int TS = 3;   // timeshare

TEST(SwapOutChoice, PriorityAndStateOfEveryThreadCount)
{
	const int stress = 0x1;
	EXPECT_TRUE(would_swap({{TS, 5, {{88, SLEEP}, {160, SUSP}}}}, stress));
	EXPECT_FALSE(would_swap({{TS, 5, {{87, SLEEP}}}}, stress)) << "priority below 88";
	EXPECT_FALSE(would_swap({{TS, 5, {{160, SLEEP}, {64, SLEEP}}}}, stress));
	EXPECT_FALSE(would_swap({{TS, 5, {{160, 0}}}}, stress)) << "runnable thread";
	EXPECT_FALSE(would_swap({{TS, 5, {{160, SLEEP}}}, {TS, 5, {{160, 0}}}}, stress));
	EXPECT_FALSE(would_swap({{2, 50, {{160, SLEEP}}}}, stress)) << "real time";
	EXPECT_FALSE(would_swap({{2 | 8, 50, {{160, SLEEP}}}}, stress)) << "real time, FIFO";
	EXPECT_FALSE(would_swap({{TS, 1, {{160, SLEEP}}}}, stress)) << "below threshold 1";
	EXPECT_TRUE(would_swap({{TS, 2, {{160, SLEEP}}}}, stress));
}

TEST(SwapOutChoice, IdleRuleWantsEveryGroupAsleepBeyondThreshold2)
{
	const int idle = 0x2;
	EXPECT_FALSE(would_swap({{TS, 10, {{160, SLEEP}}}}, idle)) << "10 is not beyond 10";
	EXPECT_TRUE(would_swap({{TS, 11, {{160, SLEEP}}}}, idle));
	EXPECT_FALSE(would_swap({{TS, 11, {{160, SLEEP}}}, {TS, 5, {{160, SLEEP}}}}, idle));
	EXPECT_TRUE(would_swap({{TS, 11, {{160, SLEEP}}}, {TS, 30, {{160, SLEEP}}}}, idle));
	EXPECT_FALSE(would_swap({{TS, 11, {{160, SLEEP}}}}, 0)) << "no action";
	EXPECT_TRUE(would_swap({{TS, 3, {{160, SLEEP}}}}, 0x3)) << "stress covers idle";
	EXPECT_TRUE(would_swap({{TS, 2, {{160, SLEEP}}}}, idle, 2, 1)) << "thresholds tuned";
}

TEST(SwapInChoice, SwappedTimeAndSleepLessNiceness)
{
	EXPECT_EQ(vm_swapin_priority(5, 3, 0, false), 8);
	EXPECT_EQ(vm_swapin_priority(5, 3, 2, false), -8);
	EXPECT_EQ(vm_swapin_priority(5, 3, -2, false), 24);
	EXPECT_EQ(vm_swapin_priority(5, 3, 2, true), 8) << "a requested swap-in ignores nice";
}

TEST(Vslock, RangeAndLimitChecks)
{
	struct Row {
		uintptr_t addr;
		size_t len;
		u_int max_wired, wired;
		uint64_t limit;
		int error;
		u_int npages;
	} rows[] = {
	    {0x1000, 0x2000, 100, 0, 1 << 20, 0, 2},
	    {0x1800, 0x1000, 100, 0, 1 << 20, 0, 2},         // straddles a page boundary
	    {0xfffff000u, 0x2000, 100, 0, 1 << 20, EINVAL, 0},    // end wraps
	    {0xfffff800u, 0x700, 100, 0, 1 << 20, EINVAL, 0},     // rounded end wraps
	    {0x1000, 0x5000, 4, 0, 1 << 20, ENOMEM, 5},      // beyond the wired limit
	    {0x1000, 0x4000, 4, 0, 1 << 20, 0, 4},           // exactly at it
	    {0x1000, 0x2000, 100, 3, 0x5000, 0, 2},          // 5 pages fit the lock limit
	    {0x1000, 0x2000, 100, 4, 0x5000, ENOMEM, 2},     // 6 do not
	    {0x1000, 0x2000, 100, 1000, 0x100000000ULL, 0, 2},   // 4 GB allows all
	    {0x1000, 0, 100, 0, 0, 0, 0},                    // nothing to wire
	};
	for (const auto &r : rows) {
		u_int n = 0;
		EXPECT_EQ(vm_vslock_check(r.addr, r.len, r.max_wired, r.wired, r.limit, &n),
			  r.error)
		    << std::hex << r.addr << "+" << r.len;
		if (r.error != EINVAL) {
			EXPECT_EQ(n, r.npages) << std::hex << r.addr << "+" << r.len;
		}
	}
}

TEST(WatchdogSwapNote, OnlyWhileSwappedAndNeverPastTheText)
{
	struct watchdog_msg msg{};
	EXPECT_FALSE(vm_watchdog_swap_note(&msg, 0));
	EXPECT_EQ(msg.wd_count, 0u);
	EXPECT_TRUE(vm_watchdog_swap_note(&msg, 1));
	EXPECT_STREQ(msg.wd_msg, " SWAP");
	EXPECT_EQ(msg.wd_len, 5u);
	EXPECT_EQ(msg.wd_count, 1u);

	memset(msg.wd_msg, 'x', 251);
	msg.wd_msg[251] = '\0';
	msg.wd_len = 251;
	EXPECT_TRUE(vm_watchdog_swap_note(&msg, 2));   // 251 + 5 > 255: no room
	EXPECT_EQ(msg.wd_len, 251u);
	EXPECT_EQ(msg.wd_count, 2u);
	msg.wd_msg[250] = '\0';
	msg.wd_len = 250;
	EXPECT_TRUE(vm_watchdog_swap_note(&msg, 2));   // exactly 255 characters
	EXPECT_EQ(msg.wd_len, 255u);
	EXPECT_EQ(msg.wd_msg[255], '\0');
	EXPECT_EQ(std::string(msg.wd_msg + 250), " SWAP");
}

class Crunch : public ::testing::Test {
protected:
	struct vmmeter saved;
	int saved_level;
	void SetUp() override
	{
		fake::reset();
		saved = cnt;
		saved_level = configured_log_level;
		configured_log_level = LOG_DEBUG;
		vm_mem_pressure = 0;
		vm_pressure_count = 0;
		vm_min_percent_desired = 20;
		cnt.v_page_count = 1000;
		cnt.v_cache_count = 0;
		fake::console.clear();
	}
	void TearDown() override
	{
		cnt = saved;
		configured_log_level = saved_level;
		vm_mem_pressure = 0;
	}
};

size_t count(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
		n++;
	return n;
}

TEST_F(Crunch, OneWarningPerEntryIntoPressure)
{
	cnt.v_free_count = 190;   // 19 %
	log_vm_page_crunch();
	log_vm_page_crunch();
	EXPECT_EQ(vm_mem_pressure, 1);
	EXPECT_EQ(vm_pressure_count, 1);
	EXPECT_EQ(count(fake::console,
			"Percentage memory available(19)less than threshold(20 %)- 1\n"), 1u);
	cnt.v_free_count = 200;   // back at the threshold: silent
	log_vm_page_crunch();
	EXPECT_EQ(vm_mem_pressure, 0);
	cnt.v_free_count = 100;
	cnt.v_cache_count = 50;   // cached pages count as free: 15 %
	log_vm_page_crunch();
	EXPECT_EQ(vm_pressure_count, 2);
	EXPECT_EQ(count(fake::console, "available(15)less than threshold(20 %)- 2\n"), 1u);
	EXPECT_EQ(count(fake::console, "Percentage memory"), 2u);
}

// Kernel memory: pressure from 15 % free of the map down, entered (counted
// and logged) once; above 15 % it clears without a word.
TEST_F(Crunch, KernelMapPressureAtOrBelowFifteenPercent)
{
	u_long saved_size = vm_kmem_size;
	u_int saved_free = vm_kmem_map_free;
	kmem_pressure = 0;
	kmem_pressure_count = 0;
	vm_kmem_size = 1000u * PAGE_SIZE;
	struct { u_int free_pages; int pressure, count, logs; } rows[] = {
	    {160, 0, 0, 0},   // 16 %
	    {150, 1, 1, 1},   // 15 %: at the threshold
	    {100, 1, 1, 1},   // still under: no second message
	    {151, 1, 1, 1},   // 15.1 % truncates to 15: still under
	    {170, 0, 1, 1},
	    {20, 1, 2, 2},
	};
	for (auto &r : rows) {
		vm_kmem_map_free = r.free_pages * PAGE_SIZE;
		log_kmem_map_crunch();
		EXPECT_EQ(kmem_pressure, r.pressure) << r.free_pages;
		EXPECT_EQ(kmem_pressure_count, r.count) << r.free_pages;
		EXPECT_EQ(count(fake::console, "System under low kernel memory \t\t\t    ("),
			  (size_t)r.logs) << r.free_pages;
	}
	EXPECT_EQ(count(fake::console, "(15 % free of total)\n"), 1u);
	EXPECT_EQ(count(fake::console, "(2 % free of total)\n"), 1u);
	vm_kmem_size = saved_size;
	vm_kmem_map_free = saved_free;
	kmem_pressure = 0;
}

// Laundering clusters: dirty inactive pages of an object around the one
// chosen, written by a pager that records each run.
std::vector<std::pair<vm_pindex_t, int>> runs;   // (first index, pages)
void record_put(struct vm_object *, struct vm_page **m, int count, int, int *rtvals)
{
	runs.push_back({m[0]->pindex, count});
	for (int i = 0; i < count; i++) {
		EXPECT_EQ(m[i]->pindex, m[0]->pindex + (vm_pindex_t)i) << "in index order";
		m[i]->dirty = 0;   // written at once, as a synchronous pager would
		rtvals[i] = PAGER_OK;
	}
}
struct pagerops record_pager = {nullptr, nullptr, nullptr, nullptr, record_put, nullptr,
				nullptr};

class Cluster : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	struct vm_object obj {};
	struct pagerops *saved_pager = nullptr;
	int saved_count = vm_pageout_page_count;
	long saved_maxmem = Maxmem;
	struct vmmeter saved_meter = cnt;
	// The scan's low-memory check turns the zone buckets off; the cases
	// after these find them as they were.
	int saved_bucketdisable = bucketdisable;
	// Whatever clock the cases before left, the scans here never stop to
	// yield the processor (the host's threads have no scheduling group).
	int saved_hogticks = pageout_hogticks;
	std::vector<vm_page_t> pages;

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		need_phys_contig_mem_pool = 0;
		std::fill(std::begin(phys_avail), std::end(phys_avail), 0);
		phys_avail[0] = 0x100000;
		phys_avail[1] = 0x800000;
		memset(&cnt, 0, sizeof(cnt));
		vm_page_zero_count = vm_pageout_deficit = vm_pages_needed = 0;
		vm_set_page_size();
		vm_page_startup(0xc1000000);
		obj = {};
		pages.clear();
		mtx_init(&obj.mtx, "test object", nullptr, MTX_DEF);
		TAILQ_INIT(&obj.page_list);
		obj.type = OBJTYPE_PHYS;
		obj.size = 48;
		saved_pager = pagertab[OBJTYPE_PHYS];
		pagertab[OBJTYPE_PHYS] = &record_pager;
		vm_pageout_page_count = 16;
		pageout_hogticks = INT_MAX;
		runs.clear();
	}
	void TearDown() override
	{
		pagertab[OBJTYPE_PHYS] = saved_pager;
		vm_pageout_page_count = saved_count;
		Maxmem = saved_maxmem;
		cnt = saved_meter;
		bucketdisable = saved_bucketdisable;
		pageout_hogticks = saved_hogticks;
		mtx_destroy(&obj.mtx);
		mtx_destroy(&vm_page_queue_mtx);
		mtx_destroy(&vm_page_queue_free_mtx);
		kfix::EnvBlock::drop_dynamic();
		kfix::leave();
		fake::reset();
	}
	// Pages 0..47: dirty and inactive except those listed clean.
	void populate(std::initializer_list<int> clean = {})
	{
		VM_OBJECT_LOCK(&obj);
		for (vm_pindex_t i = 0; i < obj.size; i++) {
			vm_page_t m = vm_page_alloc(&obj, i, VM_ALLOC_NORMAL);
			ASSERT_NE(m, nullptr);
			m->valid = VM_PAGE_BITS_ALL;
			m->dirty = VM_PAGE_BITS_ALL;
			vm_page_wakeup(m);   // allocated busy
			pages.push_back(m);
		}
		mtx_lock(&vm_page_queue_mtx);
		for (vm_page_t m : pages)
			vm_page_deactivate(m);
		for (int c : clean)
			pages[(size_t)c]->dirty = 0;
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(&obj);
	}
	std::pair<vm_pindex_t, int> clean_at(int index)
	{
		VM_OBJECT_LOCK(&obj);
		mtx_lock(&vm_page_queue_mtx);
		int written = vm_pageout_clean(pages[(size_t)index]);
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(&obj);
		EXPECT_EQ(runs.size(), 1u);
		if (runs.size() != 1)
			return {0, -1};
		EXPECT_EQ(written, runs[0].second);
		auto r = runs[0];
		runs.clear();
		return r;
	}
};

TEST_F(Cluster, RunsAroundThePageInEveryPosition)
{
	struct Row {
		int page;
		std::initializer_list<int> clean;
		vm_pindex_t first;
		int count;
	} rows[] = {
	    // Backward first, through the boundary page below (16 taken, then
	    // 15 .. 1 fill the run).
	    {16, {}, 1, 16},
	    // Backward stops after the boundary page 16; forward fills the rest.
	    {20, {}, 16, 16},
	    // At index 0 only forward.
	    {0, {}, 0, 16},
	    // A clean page ends the backward search; forward goes on.
	    {20, {18}, 19, 16},
	    // Forward ends at the object's end: backward goes on past 32.
	    {44, {}, 32, 16},
	    // Both ways blocked by clean neighbours: the page alone.
	    {10, {9, 11}, 10, 1},
	    // Forward stopped early by a clean page: backward past the boundary.
	    {17, {20}, 4, 16},
	};
	for (const Row &r : rows) {
		TearDown();
		SetUp();
		populate(r.clean);
		auto got = clean_at(r.page);
		EXPECT_EQ(got.first, r.first) << "page " << r.page;
		EXPECT_EQ(got.second, r.count) << "page " << r.page;
	}
}

// The uncache daemon's pass: cached pages become free ones while free pages
// are below the reserve, never a held page nor one whose object another
// holds locked; with nothing left it may take, the pass ends.
// A flush write-protects and I/O-busies its pages and counts them as
// paging, drops the queue lock for the pager, and settles each page by its
// result: written and pending count, a refused page loses its dirty bits,
// a failed one goes back to the active queue, one not written stays; only
// pending pages stay busy.
namespace flushspy {
int results[6] = {PAGER_OK, PAGER_PEND, PAGER_BAD, PAGER_FAIL, PAGER_ERROR, PAGER_AGAIN};
int flags_seen = -1, pip_seen = -1, busy_seen = 0, protected_seen = 0;
bool queue_lock_seen = true;
void put(struct vm_object *o, struct vm_page **m, int count, int flags, int *rtvals)
{
	flags_seen = flags;
	pip_seen = o->paging_in_progress;
	queue_lock_seen = mtx_owned(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++) {
		busy_seen += m[i]->busy;
		protected_seen += std::count(fake::pmap_protected.begin(),
		    fake::pmap_protected.end(), m[i]) > 0;
		rtvals[i] = results[i];
	}
}
struct pagerops pager = {nullptr, nullptr, nullptr, nullptr, put, nullptr, nullptr};
} // namespace flushspy

TEST_F(Cluster, FlushSettlesEachPageByItsResult)
{
	populate();
	pagertab[OBJTYPE_PHYS] = &flushspy::pager;
	fake::pmap_protected.clear();
	vm_page_t mc[6];
	for (int i = 0; i < 6; i++)
		mc[i] = pages[(size_t)i];
	fake::page_modified = true;
	VM_OBJECT_LOCK(&obj);
	mtx_lock(&vm_page_queue_mtx);
	int written = vm_pageout_flush(mc, 6, 0);
	EXPECT_FALSE(fake::page_modified);   // the refused page's modify bit too
	EXPECT_TRUE(mtx_owned(&vm_page_queue_mtx));
	EXPECT_EQ(written, 2);
	EXPECT_EQ(flushspy::flags_seen, 0);   // not the kernel's object: as asked
	EXPECT_EQ(flushspy::pip_seen, 6);
	EXPECT_FALSE(flushspy::queue_lock_seen);
	EXPECT_EQ(flushspy::busy_seen, 6);
	EXPECT_EQ(flushspy::protected_seen, 6);
	EXPECT_EQ(obj.paging_in_progress, 1);   // the pending page's
	EXPECT_EQ(mc[0]->busy, 0);
	EXPECT_EQ(mc[1]->busy, 1);
	EXPECT_EQ(mc[2]->dirty, 0);             // refused: dropped
	EXPECT_EQ(mc[3]->queue, PQ_ACTIVE);
	EXPECT_EQ(mc[4]->queue, PQ_ACTIVE);
	EXPECT_EQ(mc[5]->queue, PQ_INACTIVE);
	EXPECT_EQ(mc[5]->dirty, VM_PAGE_BITS_ALL);
	for (int i = 0; i < 6; i++)
		if (i != 1)
			EXPECT_EQ(mc[i]->busy, 0) << i;
	vm_page_io_finish(mc[1]);
	vm_object_pip_wakeup(&obj);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(&obj);
}

// Short of memory (below the severe mark), a page the flush is done with
// goes to the cache at once when it is clean; otherwise it stays put.
TEST_F(Cluster, FlushCachesFinishedPagesWhenMemoryIsSevere)
{
	populate();
	for (bool severe : {false, true}) {
		SCOPED_TRACE(severe);
		vm_page_t m = pages[severe ? 7 : 6];
		cnt.v_free_severe = severe ? cnt.v_free_count + cnt.v_cache_count + 1 : 0;
		VM_OBJECT_LOCK(&obj);
		mtx_lock(&vm_page_queue_mtx);
		EXPECT_EQ(vm_pageout_flush(&m, 1, 0), 1);   // the recording pager cleans it
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(&obj);
		EXPECT_EQ(m->dirty, 0);
		EXPECT_EQ(m->queue - m->color, severe ? PQ_CACHE : PQ_INACTIVE - m->color);
	}
	cnt.v_free_severe = 0;
}

TEST_F(Cluster, UncacheFreesCachedPagesUpToTheReserve)
{
	struct Row {
		const char *what;
		u_int short_by;
		int held;   // pages 0 .. held-1 held after caching
		bool locked;
		int freed;
		// Every page held but those of page 3's colour: a colour is taken
		// from once a round, so freeing both needs a second round after
		// colours that gave nothing.
		bool one_colour = false;
	} rows[] = {
	    {"at the reserve", 0, 0, false, 0},
	    {"three short", 3, 0, false, 3},
	    {"shorter than the cache", 100, 0, false, 48},
	    {"all but two held", 10, 46, false, 2},
	    {"two pages of one colour", 10, 0, false, 2, true},
	    {"every page held", 10, 48, false, 0},
	    {"object locked elsewhere", 10, 0, true, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		SetUp();
		std::initializer_list<int> all = {};
		populate(all);
		VM_OBJECT_LOCK(&obj);
		mtx_lock(&vm_page_queue_mtx);
		for (vm_page_t m : pages) {
			m->dirty = 0;
			vm_page_cache(m);
		}
		std::vector<vm_page_t> held(pages.begin(), pages.begin() + r.held);
		if (r.one_colour) {
			int same = 0;
			for (vm_page_t m : pages)
				if (m->color != pages[3]->color)
					held.push_back(m);
				else
					same++;
			ASSERT_EQ(same, r.freed);
		}
		for (vm_page_t m : held)
			vm_page_hold(m);
		mtx_unlock(&vm_page_queue_mtx);
		if (!r.locked)
			VM_OBJECT_UNLOCK(&obj);
		ASSERT_EQ(cnt.v_cache_count, 48u);
		u_int free0 = cnt.v_free_count, dfree0 = cnt.v_dfree;
		int freepg0 = vm_uncache_freepg;
		cnt.v_free_reserved = free0 + r.short_by;
		mtx_lock(&vm_page_queue_mtx);
		int got = vm_uncache_one();
		mtx_unlock(&vm_page_queue_mtx);
		if (r.locked)
			VM_OBJECT_UNLOCK(&obj);
		EXPECT_EQ(got, r.freed);
		EXPECT_EQ(cnt.v_free_count - free0, (u_int)r.freed);
		EXPECT_EQ(cnt.v_cache_count, 48u - (u_int)r.freed);
		EXPECT_EQ(cnt.v_dfree - dfree0, (u_int)r.freed);
		EXPECT_EQ(vm_uncache_freepg - freepg0, r.freed);
		for (vm_page_t m : held)
			EXPECT_EQ(vm_page_lookup(&obj, m->pindex), m) << m->pindex;
		mtx_lock(&vm_page_queue_mtx);
		for (vm_page_t m : held)
			vm_page_unhold(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
}

// The inactive-queue scan over the same object, now an anonymous one
// (laundered to swap) with a reference: the rules that decide each page.
class Scan : public Cluster {
protected:
	struct pagerops *saved_default = nullptr;
	int saved_defer = defer_swap_pageouts, saved_disable = disable_swap_pageouts;

	void SetUp() override
	{
		Cluster::SetUp();
		obj.type = OBJTYPE_DEFAULT;
		obj.ref_count = 1;
		saved_default = pagertab[OBJTYPE_DEFAULT];
		pagertab[OBJTYPE_DEFAULT] = &record_pager;
		// Far short of the free target, above the minimum.
		cnt.v_free_target = cnt.v_free_count + 10000;
		cnt.v_free_min = 1;
		cnt.v_inactive_target = 0;
		defer_swap_pageouts = disable_swap_pageouts = 0;
	}
	void TearDown() override
	{
		pagertab[OBJTYPE_DEFAULT] = saved_default;
		defer_swap_pageouts = saved_defer;
		disable_swap_pageouts = saved_disable;
		Cluster::TearDown();
	}
	int written()
	{
		int n = 0;
		for (auto &r : runs)
			n += r.second;
		runs.clear();
		return n;
	}
};

TEST_F(Scan, SecondChanceReferencesAndCleanPages)
{
	populate({10});
	pages[0]->flags |= PG_REFERENCED;
	pages[20]->valid = 0;
	pages[20]->dirty = 0;
	vm_pageout_scan(0);
	// Referenced: back to the active queue, its count the activation's
	// start plus 4 (one taken off again by the active scan that follows).
	EXPECT_EQ(pages[0]->queue, PQ_ACTIVE);
	EXPECT_EQ(pages[0]->act_count, VM_PAGE_ACT_INIT + 4 - 1);
	EXPECT_FALSE(pages[0]->flags & PG_REFERENCED);
	// Clean: cached; without valid data: freed.
	EXPECT_TRUE(VM_PAGE_INQUEUE2(pages[10], PQ_CACHE));
	EXPECT_EQ(vm_page_lookup(&obj, 20), nullptr);
	// Dirty ones get a second chance on the first pass: marked, kept.
	EXPECT_EQ(written(), 0);
	EXPECT_TRUE(pages[5]->flags & PG_PASSED_ONCE);
	EXPECT_EQ(pages[5]->queue, PQ_INACTIVE);
	// The next pass launders every dirty inactive page once.
	vm_pageout_scan(1);
	EXPECT_EQ(written(), 45);
	EXPECT_EQ(pages[5]->dirty, 0);
}

// Pages of an object nobody maps any more: references no longer keep them,
// in either queue; a referenced object's activity count stops at 64.
TEST_F(Scan, UnreferencedObjectsAndTheActivityCap)
{
	auto activate = [&](int i, bool dirty, int act) {
		VM_OBJECT_LOCK(&obj);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_t m = pages[(size_t)i];
		vm_page_activate(m);
		m->dirty = dirty ? VM_PAGE_BITS_ALL : 0;
		m->act_count = (uint8_t)act;
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(&obj);
	};
	// Inactive: a referenced dirty page between clean ones is laundered
	// alone, not sent back to the active queue.
	populate({4, 6});
	obj.ref_count = 0;
	pages[5]->flags |= PG_REFERENCED;
	vm_pageout_scan(1);
	EXPECT_EQ(pages[5]->dirty, 0) << "a referenced page of an unreferenced object is laundered";
	EXPECT_FALSE(pages[5]->flags & PG_REFERENCED);
	bool alone = false;
	for (auto &r : runs)
		alone |= r.first == 5 && r.second == 1;
	EXPECT_TRUE(alone);

	// Active: clean pages go to the cache, dirty ones to the inactive queue.
	TearDown();
	SetUp();
	populate();
	obj.ref_count = 0;
	activate(0, false, 5);
	activate(1, true, 5);
	vm_pageout_scan(0);
	EXPECT_TRUE(VM_PAGE_INQUEUE2(pages[0], PQ_CACHE));
	EXPECT_EQ(pages[1]->queue, PQ_INACTIVE);

	// A referenced active page of a mapped object: count raised, capped.
	TearDown();
	SetUp();
	populate();
	activate(2, true, 62);
	pages[2]->flags |= PG_REFERENCED;
	vm_pageout_scan(0);
	EXPECT_EQ(pages[2]->queue, PQ_ACTIVE);
	EXPECT_EQ(pages[2]->act_count, 64);
	EXPECT_FALSE(pages[2]->flags & PG_REFERENCED);
}

TEST_F(Scan, SwapPageoutsDeferredAndDisabled)
{
	struct {
		int defer, disable;
		bool below_min;
		int written;
	} rows[] = {
	    {0, 0, false, 48}, {1, 0, false, 0}, {1, 0, true, 48},
	    {0, 1, false, 0},  {1, 1, true, 0},
	};
	for (auto &r : rows) {
		TearDown();
		SetUp();
		populate();
		defer_swap_pageouts = r.defer;
		disable_swap_pageouts = r.disable;
		// Deferred pageouts go out only while free pages stay below the
		// minimum: well below it here, whatever the caching gives back.
		if (r.below_min)
			cnt.v_free_min = cnt.v_free_count + cnt.v_cache_count + 1000;
		vm_pageout_scan(1);
		EXPECT_EQ(written(), r.written)
		    << "defer " << r.defer << " disable " << r.disable << " below min " << r.below_min;
		if (r.written == 0) {
			EXPECT_EQ(pages[7]->queue, PQ_INACTIVE) << "a kept page stays inactive";
		}
	}
}

// A user process for the kill and the vm daemon: one thread, a map whose
// entries are made here (a swap-backed one, or one over the scan's object)
// and a resident count kept by hand.
struct UserProc {
	struct proc p {};
	struct thread td {};
	struct vmspace vm {};
	struct vm_map_entry entry {};
	struct vm_object swobj {};

	UserProc(pid_t pid, const char *comm)
	{
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		knlist_init(&p.p_klist, &p.p_mtx, nullptr, nullptr, nullptr);
		TAILQ_INIT(&p.p_threads);
		TAILQ_INIT(&p.p_suspended);
		td.td_proc = &p;
		td.td_state = TDS_RUNQ;
		td.td_priority = PUSER;
		TAILQ_INSERT_TAIL(&p.p_threads, &td, td_plist);
		p.p_numthreads = 1;
		p.p_pid = pid;
		strlcpy(p.p_comm, comm, sizeof(p.p_comm));
		p.p_stat = PRS_NORMAL;
		p.p_sflag = PS_INMEM;
		p.p_sigacts = sigacts_alloc();
		p.p_limit = lim_alloc();
		for (auto &l : p.p_limit->pl_rlimit)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		vm_map_init(&vm.map, 0x10000, 0x10000000);
		vm.map.pmap = &vm.pmap;
		p.p_vmspace = &vm;
	}
	~UserProc()
	{
		if (swobj.type == OBJTYPE_SWAP)
			mtx_destroy(&swobj.mtx);
		vm_map_zfini(&vm.map, sizeof(vm.map));
		lim_free(p.p_limit);
		sigacts_free(p.p_sigacts);
		mtx_destroy(&p.p_mtx);
	}
	void map_object(vm_object_t obj, vm_size_t pages)
	{
		entry.start = 0x10000;
		entry.end = 0x10000 + pages * PAGE_SIZE;
		entry.object.vm_object = obj;
		entry.prev = entry.next = &vm.map.header;
		vm.map.header.next = vm.map.header.prev = &entry;
		vm.map.nentries = 1;
	}
	// A swap object of 16 pages holding blocks of n metadata records.
	void swapped(int blocks)
	{
		mtx_init(&swobj.mtx, "swap object", nullptr, MTX_DEF);
		swobj.type = OBJTYPE_SWAP;
		swobj.size = 16;
		swobj.un_pager.swp.swp_bcount = blocks;
		map_object(&swobj, 16);
	}
	bool killed() { return SIGISMEMBER(td.td_siglist, SIGKILL) || SIGISMEMBER(p.p_siglist, SIGKILL); }
};

// allproc holds only the cases' own processes.
class Procs : public Scan {
protected:
	struct proc *saved_all = nullptr;
	int saved_kill = vm_do_kill_bigprocs, saved_avail = swap_pager_avail;
	int saved_full = swap_pager_full, saved_lowsig = low_mem_signal_enabled;

	void SetUp() override
	{
		Scan::SetUp();
		// Signals take the process's pool mutexes; thread 0 runs the cases.
		fake::locks_reset();
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		saved_all = LIST_FIRST(&allproc);
		LIST_INIT(&allproc);
		low_mem_signal_enabled = 0;
		vm_pageout_req_swapout = 0;
	}
	void TearDown() override
	{
		LIST_INIT(&allproc);
		allproc.lh_first = saved_all;
		if (saved_all != nullptr)
			saved_all->p_list.le_prev = &allproc.lh_first;
		vm_do_kill_bigprocs = saved_kill;
		swap_pager_avail = saved_avail;
		swap_pager_full = saved_full;
		low_mem_signal_enabled = saved_lowsig;
		vm_pageout_req_swapout = 0;
		Scan::TearDown();
	}
	void add(UserProc &u) { LIST_INSERT_HEAD(&allproc, &u.p, p_list); }
};

using Kill = Procs;

// The kill needs a pass after the first, the switch, and swap short while
// free memory is below its minimum, or swap full while pages are wanted.
TEST_F(Kill, GateOfTheOutOfSwapKill)
{
	struct {
		int pass, enabled, avail, full;
		bool below_min, wanted, kills;
	} rows[] = {
	    {1, 1, 10, 0, true, true, true},     {0, 1, 10, 0, true, true, false},
	    {1, 0, 10, 0, true, true, false},    {1, 1, 64, 0, true, true, false},
	    {1, 1, 63, 0, true, false, true},    {1, 1, 10, 0, false, true, false},
	    {1, 1, 1000, 1, false, true, true},  {1, 1, 1000, 1, false, false, false},
	    {1, 1, 1000, 0, true, true, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "pass " << r.pass << " enabled " << r.enabled
						<< " avail " << r.avail << " full " << r.full
						<< " below min " << r.below_min << " wanted " << r.wanted);
		UserProc u(100, "big");
		u.vm.pmap.pm_stats.resident_count = 10;
		add(u);
		vm_do_kill_bigprocs = r.enabled;
		swap_pager_avail = r.avail;
		swap_pager_full = r.full;
		cnt.v_free_min = r.below_min ? cnt.v_free_count + cnt.v_cache_count + 1000 : 1;
		cnt.v_cache_min = 0;
		cnt.v_free_target = r.wanted ? cnt.v_free_count + cnt.v_cache_count + 10000 : 0;
		fake::console.clear();
		vm_pageout_scan(r.pass);
		EXPECT_EQ(u.killed(), r.kills);
		EXPECT_EQ(u.p.p_nice, r.kills ? -20 : 0);
		EXPECT_EQ(fake::console.find("pid 100 (big), uid -1, was killed: out of swap space\n") !=
			      std::string::npos,
			  r.kills);
		LIST_INIT(&allproc);
	}
}

// The kill's report: a heading and one line per candidate, at most once in
// 20 seconds; the kill itself happens every time.
TEST_F(Kill, ReportAtMostEveryTwentySeconds)
{
	int32_t saved_second = time_second;
	const std::string head = "All together now...Somebody please give me some more memory!\n"
				 "List of processes ....\n";
	const std::string line = "\tbig resident size 1a swap size 0\n";
	struct row {
		int32_t second;
		bool report;
	};
	// The last report's time lives on across tests (a kill report of an
	// earlier suite leaves it at that suite's clock): start past any clock
	// a test sets.
	const int32_t base = 0x7fff0000;
	const row rows[] = {{base, true}, {base + 10, false}, {base + 20, false}, {base + 21, true}};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "second " << r.second);
		UserProc u(100, "big");
		u.vm.pmap.pm_stats.resident_count = 26;
		add(u);
		vm_do_kill_bigprocs = 1;
		swap_pager_avail = 10;
		swap_pager_full = 1;
		cnt.v_free_min = cnt.v_free_count + cnt.v_cache_count + 1000;
		time_second = r.second;
		fake::console.clear();
		vm_pageout_scan(1);
		EXPECT_TRUE(u.killed());
		EXPECT_EQ(fake::console.find(head) != std::string::npos, r.report) << fake::console;
		EXPECT_EQ(fake::console.find(line) != std::string::npos, r.report) << fake::console;
		LIST_INIT(&allproc);
	}
	time_second = saved_second;
}

// The largest resident plus swapped size among the processes it may kill:
// never a system, exiting or protected process, init, one without an
// address space, one with a thread neither runnable nor asleep, or one
// whose map is busy; the first 47 pids only when swap is gone entirely.
TEST_F(Kill, TheBiggestProcessItMayKill)
{
	for (int avail : {10, 0}) {
		SCOPED_TRACE(testing::Message() << "swap blocks left " << avail);
		UserProc init(1, "init"), sys(100, "system"), exiting(101, "exiting"),
		    prot(102, "protected"), stopped(103, "stopped"), busy(104, "busy"),
		    low(40, "low"), swapper(105, "swapper"), sleeper(106, "sleeper"),
		    bare(107, "bare");
		init.vm.pmap.pm_stats.resident_count = 1000;
		sys.vm.pmap.pm_stats.resident_count = 900;
		sys.p.p_flag |= P_SYSTEM;
		exiting.vm.pmap.pm_stats.resident_count = 800;
		exiting.p.p_flag |= P_WEXIT;
		prot.vm.pmap.pm_stats.resident_count = 700;
		prot.p.p_flag |= P_PROTECTED;
		stopped.vm.pmap.pm_stats.resident_count = 600;
		stopped.td.td_state = TDS_INHIBITED;
		stopped.td.td_inhibitors = TDI_SUSPENDED;
		busy.vm.pmap.pm_stats.resident_count = 500;
		low.vm.pmap.pm_stats.resident_count = 450;
		// 100 resident and 3 of 16 pages' records swapped: 3 * 32 + 1.
		swapper.vm.pmap.pm_stats.resident_count = 100;
		swapper.swapped(3);
		sleeper.vm.pmap.pm_stats.resident_count = 150;
		sleeper.td.td_state = TDS_INHIBITED;
		sleeper.td.td_inhibitors = TDI_SLEEPING;
		bare.p.p_vmspace = nullptr;
		for (UserProc *u : {&init, &sys, &exiting, &prot, &stopped, &busy, &low, &swapper,
				    &sleeper, &bare})
			add(*u);
		vm_map_lock(&busy.vm.map);
		vm_do_kill_bigprocs = 1;
		swap_pager_avail = avail;
		swap_pager_full = 1;
		cnt.v_free_min = cnt.v_free_count + cnt.v_cache_count + 1000;
		vm_pageout_scan(1);
		vm_map_unlock(&busy.vm.map);
		UserProc *want = avail > 0 ? &swapper : &low;
		for (UserProc *u : {&init, &sys, &exiting, &prot, &stopped, &busy, &low, &swapper,
				    &sleeper, &bare}) {
			EXPECT_EQ(u->killed(), u == want) << u->p.p_comm;
			EXPECT_EQ(u->p.p_nice, u == want ? -20 : 0) << u->p.p_comm;
		}
		LIST_INIT(&allproc);
	}
}

// The low-memory signal to init: at most one per interval of whole seconds
// (an interval of 0 is taken as 1), and the warning with it at most once in
// 180 seconds however many signals go.
using LowMemSignal = Procs;

TEST_F(LowMemSignal, IntervalAndWarningRate)
{
	struct proc *saved_init = initproc;
	int saved_interval = low_mem_sig_interval;
	int saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	UserProc init(1, "init");
	initproc = &init.p;
	auto pending = [&] {
		return SIGISMEMBER(init.td.td_siglist, SIGURG) ||
		       SIGISMEMBER(init.p.p_siglist, SIGURG);
	};
	// Past any clock an earlier case left, so the first row signals and logs.
	const time_t base = 2000000000;
	struct {
		int at, interval;
		bool sent, logged;
	} rows[] = {
	    {0, 1, true, true},      {0, 1, false, false},   // same second
	    {1, 0, true, false},                             // 0 repaired to 1
	    {2, 5, false, false},    {6, 5, true, false},
	    {179, 1, true, false},   // 179 s after the warning: not yet
	    {180, 1, true, true},    {181, 1, true, false},
	    {400, 1, true, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "second +" << r.at << " interval " << r.interval);
		struct timespec ts = {(time_t)(base + r.at), 0};
		tc_setclock(&ts);
		init.td.td_siglist = {};
		init.p.p_siglist = {};
		low_mem_sig_interval = r.interval;
		int before = low_mem_sig_count;
		fake::console.clear();
		signal_low_mem();
		EXPECT_GE(low_mem_sig_interval, 1);
		EXPECT_EQ(pending(), r.sent);
		EXPECT_EQ(low_mem_sig_count - before, r.sent ? 1 : 0);
		std::string want = "KERNEL_MEMORY_CRITICAL: System low on free memory, "
				   "notifying init (#" + std::to_string(low_mem_sig_count) + ").\n";
		EXPECT_EQ(fake::console.find(want) != std::string::npos, r.logged) << fake::console;
		EXPECT_EQ(fake::console.find("KERNEL_MEMORY_CRITICAL") != std::string::npos, r.logged);
	}
	initproc = saved_init;
	low_mem_sig_interval = saved_interval;
	configured_log_level = saved_level;
}

// The vm daemon, a thread of its own here: each wake-up takes every process
// it may touch down towards its resident-set limit.
class VmDaemon : public Procs {
protected:
	int saved_algorithm = vm_pageout_algorithm;
	void SetUp() override
	{
		Procs::SetUp();
		mtx_unlock(&Giant);
		fake::pmap_mappings().clear();
		fake::pmap_resident_tracked = true;
		vm_pageout_algorithm = 0;
		populate();
		fake::spawn("vmdaemon", PVM, [] { vm_daemon(); });
		ASSERT_EQ(fake::run(), 1) << "asleep, waiting for work";
	}
	void TearDown() override
	{
		fake::pmap_resident_tracked = false;
		fake::pmap_mappings().clear();
		vm_pageout_algorithm = saved_algorithm;
		// Forgets the daemon, still asleep.
		fake::locks_reset();
		Procs::TearDown();
	}
	// The object's pages [first, first + n) active, unreferenced and at the
	// bottom of their activity count, mapped in u's pmap.
	void map(UserProc &u, int first, int n)
	{
		u.map_object(&obj, obj.size);
		VM_OBJECT_LOCK(&obj);
		mtx_lock(&vm_page_queue_mtx);
		for (int i = first; i < first + n; i++) {
			vm_page_t m = pages[(size_t)i];
			vm_page_activate(m);
			m->act_count = 0;
			pmap_enter(&u.vm.pmap, u.entry.start + (vm_offset_t)i * PAGE_SIZE, m,
				   VM_PROT_READ, 0);
		}
		mtx_unlock(&vm_page_queue_mtx);
		VM_OBJECT_UNLOCK(&obj);
		u.vm.pmap.pm_stats.resident_count += n;
	}
	void wake()
	{
		wakeup(&vm_daemon_needed);
		ASSERT_EQ(fake::run(), 1);
	}
	std::string queues(int first, int n)
	{
		std::string s;
		for (int i = first; i < first + n; i++)
			s += pages[(size_t)i]->queue == PQ_ACTIVE ? 'A' : 'i';
		return s;
	}
};

TEST_F(VmDaemon, ResidentSetLimits)
{
	UserProc over(100, "over"), out(101, "out"), under(102, "under"), sys(103, "system"),
	    stopped(104, "stopped"), hard(105, "hard");
	// Two pages allowed, six resident, the second page referenced: it is
	// kept and its count raised, the next unreferenced ones go inactive.
	over.p.p_limit->pl_rlimit[RLIMIT_RSS].rlim_cur = 2 * PAGE_SIZE;
	map(over, 0, 6);
	vm_page_flag_set(pages[1], PG_REFERENCED);
	// Swapped out: no pages at all, and the map's translations go.
	out.p.p_sflag &= ~PS_INMEM;
	map(out, 10, 2);
	// At its limit of eight pages with two: untouched.
	under.p.p_limit->pl_rlimit[RLIMIT_RSS].rlim_cur = 8 * PAGE_SIZE;
	map(under, 20, 2);
	// The smaller of the two limits counts.
	hard.p.p_limit->pl_rlimit[RLIMIT_RSS].rlim_max = 1 * PAGE_SIZE;
	map(hard, 25, 2);
	// Never a system process, nor one with a thread neither runnable nor
	// asleep.
	sys.p.p_flag |= P_SYSTEM;
	sys.p.p_sflag &= ~PS_INMEM;
	map(sys, 30, 2);
	stopped.p.p_sflag &= ~PS_INMEM;
	stopped.td.td_state = TDS_INHIBITED;
	stopped.td.td_inhibitors = TDI_SUSPENDED;
	map(stopped, 40, 2);
	for (UserProc *u : {&over, &out, &under, &sys, &stopped, &hard})
		add(*u);

	wake();
	EXPECT_EQ(queues(0, 6), "iAiiiA");
	EXPECT_EQ(pages[1]->act_count, VM_PAGE_ACT_INIT + 3);
	EXPECT_FALSE(pages[1]->flags & PG_REFERENCED);
	EXPECT_EQ(over.vm.pmap.pm_stats.resident_count, 2);
	EXPECT_EQ(queues(10, 2), "ii");
	EXPECT_EQ(out.vm.pmap.pm_stats.resident_count, 0);
	EXPECT_TRUE(fake::pmap_mappings()[&out.vm.pmap].empty());
	EXPECT_EQ(queues(20, 2), "AA");
	EXPECT_EQ(under.vm.pmap.pm_stats.resident_count, 2);
	EXPECT_EQ(queues(25, 2), "iA");
	EXPECT_EQ(hard.vm.pmap.pm_stats.resident_count, 1);
	EXPECT_EQ(queues(30, 2), "AA");
	EXPECT_EQ(queues(40, 2), "AA");
	EXPECT_EQ(fake::pmap_mappings()[&stopped.vm.pmap].size(), 2u);

	// Asleep again; the next wake-up takes what came back since.
	map(under, 12, 8);
	wake();
	EXPECT_EQ(under.vm.pmap.pm_stats.resident_count, 8);
	EXPECT_EQ(queues(12, 8) + queues(20, 2), "iiAAAAAAAA");
	EXPECT_EQ(queues(0, 6), "iAiiiA");
}

} // namespace
