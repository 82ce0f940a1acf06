// The zone allocator and typed malloc over the fake page supplier: keg
// sizing and slab layout, buckets, reclaim, per-type accounting and the
// soft limit, red zones, the waste meter and realloc.

// The allocator under test, not the host tests' fake one.
#define HOST_KMEM 1

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <set>
#include <string>
#include <vector>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fake_time.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/malloc.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/redzone.h"
#include "vm/uma_dbg.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

MALLOC_DEFINE(M_KTEST, "ktest", "kmem tests");
MALLOC_DEFINE(M_KTEST2, "ktest2", "kmem tests, second type");

extern "C" {
extern int uma_max_ipers, uma_max_ipers_ref;
extern int mtype_index;
extern int configured_log_level;
extern int t_malloc_fail;
struct kmemzone_view {
	int kz_size;
	const char *kz_name;
	uma_zone_t kz_zone;
};
extern struct kmemzone_view kmemzones[];
struct bloat_cell_view {
	u_int requests, live, badfits, wasted;
};
struct bloat_view {
	struct bloat_cell_view cell[19];
	const char *shortdesc;
};
extern struct bloat_view stats[300];
}

namespace {

const int class_sizes[19] = {16,  32,  48,  64,  80,  96,  116, 128, 160, 176,
			     208, 228, 240, 256, 292, 512, 1024, 2048, 4096};

struct malloc_type_stats &st(struct malloc_type *t)
{
	return ((struct malloc_type_internal *)t->ks_handle)->mti_stats[0];
}

class Kmem : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		fake::kmem_boot();
		kfix::sysctl_tree();
		bucketdisable = 0; // as start-up leaves it, whatever ran before
		malloc_init(M_KTEST);
		fake::kmem_page_budget = -1;
		saved_max = vm_mem_mt_max;
		// The type watch keeps its last report's time across cases: a
		// case that set the clock back gives it back, so "past any
		// earlier report" holds in any order.
		if (fake::uptime_us < clock_high)
			fake::uptime_us = clock_high;
	}
	void TearDown() override
	{
		debug_redzone = 0;
		debug_bloatometer = 0;
		malloc_debug_sync();
		redzone_panic = 1;
		bucketdisable = 0;
		nosleepwithlocks = 0;
		fake::kmem_page_budget = -1;
		vm_mem_mt_max = saved_max;
		if (fake::uptime_us > clock_high)
			clock_high = fake::uptime_us;
		malloc_uninit(M_KTEST);
		for (uma_zone_t z : zones)
			uma_zdestroy(z);
		kfix::leave();
	}
	uma_zone_t zone(const char *name, size_t size, int align = UMA_ALIGN_PTR,
			u_int32_t flags = 0, uma_ctor ctor = nullptr)
	{
		uma_zone_t z = uma_zcreate(name, size, ctor, nullptr, nullptr, nullptr,
					   align, flags);
		zones.push_back(z);
		return z;
	}
	std::string sysctl_text(const char *name)
	{
		std::vector<char> buf(1 << 16);
		size_t len = buf.size(), got = 0;
		EXPECT_EQ(0, kernel_sysctlbyname(&kfix::thread(), name, buf.data(), &len,
						 nullptr, 0, &got, 0));
		return std::string(buf.data(), got);
	}
	std::vector<uma_zone_t> zones;
	u_long saved_max;
	static inline int64_t clock_high;
};

// --- Size classes --------------------------------------------------------------

TEST_F(Kmem, RequestsMapToTheirSizeClass)
{
	struct {
		unsigned long req, charged;
	} cases[] = {
	    {0, 16},     {1, 16},     {16, 16},    {17, 32},    {96, 96},    {97, 116},
	    {112, 116},  {113, 128},  {208, 208},  {209, 228},  {224, 228},  {225, 240},
	    {256, 256},  {257, 292},  {288, 292},  {289, 512},  {513, 1024}, {4096, 4096},
	    {4097, 8192}, {12288, 12288},
	};
	for (auto &c : cases) {
		EXPECT_EQ(c.charged, malloc_size_in_bucket(c.req)) << c.req;
		uint64_t before = st(M_KTEST).mts_memalloced;
		void *p = malloc(c.req, M_KTEST, M_WAITOK);
		ASSERT_NE(nullptr, p) << c.req;
		EXPECT_EQ(c.charged, st(M_KTEST).mts_memalloced - before) << c.req;
		free(p, M_KTEST);
	}
}

TEST_F(Kmem, SizeClassMaskMarksTheServingClasses)
{
	void *a = malloc(97, M_KTEST, M_WAITOK), *b = malloc(3000, M_KTEST, M_WAITOK);
	void *c = malloc(10000, M_KTEST, M_WAITOK);
	EXPECT_EQ((1ull << 6) | (1ull << 18), st(M_KTEST).mts_size);
	free(a, M_KTEST);
	free(b, M_KTEST);
	free(c, M_KTEST);
}

TEST_F(Kmem, SizesNearTheTopOfTheAddressSpaceFail)
{
	for (unsigned long sz : {0xfffff001ul, 0xfffffffful, 0xffffff00ul}) {
		EXPECT_EQ(0ul, malloc_size_in_bucket(sz));
		EXPECT_EQ(nullptr, malloc(sz, M_KTEST, M_NOWAIT)) << sz;
		EXPECT_EQ(nullptr, malloc(sz, M_KTEST, M_WAITOK)) << sz;
	}
	debug_redzone = 1;
	malloc_debug_sync();
	EXPECT_EQ(nullptr, malloc(0xffffff00ul, M_KTEST, M_WAITOK));
	EXPECT_EQ(0ul, redzone_size_ntor(0xfffffff0ul));
	EXPECT_EQ(0u, st(M_KTEST).mts_numallocs);
}

// --- Keg sizing and slab layout ------------------------------------------------

TEST_F(Kmem, OffPageSlabZonesHoldTheLargestOffPageSlab)
{
	EXPECT_EQ(9, uma_max_ipers);
	EXPECT_EQ(9, uma_max_ipers_ref);
}

TEST_F(Kmem, KegSizingFollowsTheWasteRule)
{
	struct {
		const char *name;
		size_t size;
		int align;
		u_int32_t flags;
		u_int rsize, ipers, ppera;
		bool offpage, hash;
	} cases[] = {
	    {"t256", 256, 3, 0, 256, 15, 1, false, false},
	    {"t2048", 2048, 3, 0, 2048, 2, 1, true, true},
	    {"t4096", 4096, 3, 0, 4096, 1, 1, true, true},
	    {"t9216", 9216, 3, 0, 9216, 1, 3, true, true},
	    {"t20a31", 20, 31, 0, 32, 113, 1, false, false},
	    {"t5", 5, 3, 0, 16, 203, 1, false, false},
	    {"tm512", 512, 3, UMA_ZONE_MALLOC, 512, 8, 1, true, false},
	    {"tref2048", 2048, 3, UMA_ZONE_REFCNT, 2048, 2, 1, true, true},
	    {"tref1000", 1000, 3, UMA_ZONE_REFCNT, 1000, 4, 1, false, false},
	    // Much waste, but off-page slabs would hold no more items: on-page.
	    {"t1400", 1400, 3, 0, 1400, 2, 1, false, false},
	};
	for (auto &c : cases) {
		uma_zone_t z = zone(c.name, c.size, c.align, c.flags);
		uma_keg_t k = z->uz_keg;
		EXPECT_EQ(c.rsize, k->uk_rsize) << c.name;
		EXPECT_EQ(c.ipers, k->uk_ipers) << c.name;
		EXPECT_EQ(c.ppera, k->uk_ppera) << c.name;
		EXPECT_EQ(c.offpage, (k->uk_flags & UMA_ZONE_OFFPAGE) != 0) << c.name;
		EXPECT_EQ(c.hash, (k->uk_flags & UMA_ZONE_HASH) != 0) << c.name;
		if (!c.offpage) {
			u_int hdr = (c.flags & UMA_ZONE_REFCNT) ? 32 + 8 * c.ipers : 28 + 4 * c.ipers;
			EXPECT_EQ(4096 - hdr, k->uk_pgoff) << c.name;
			EXPECT_LE(c.ipers * c.rsize, k->uk_pgoff) << c.name;
		}
		EXPECT_EQ(std::min<u_int>(c.ipers, 128), z->uz_count) << c.name;
	}
}

TEST_F(Kmem, ZoneLimitCountsPages)
{
	uma_zone_t a = zone("lim256", 256), b = zone("lim9216", 9216),
		   c = zone("lim8192", 8192);
	int unowned = fake::unowned_unlocks;
	uma_zone_set_max(a, 100);
	uma_zone_set_max(b, 5);
	uma_zone_set_max(c, 5);   // two-page slabs count two pages an item
	EXPECT_EQ(7u, a->uz_keg->uk_maxpages);
	EXPECT_EQ(15u, b->uz_keg->uk_maxpages);
	EXPECT_EQ(10u, c->uz_keg->uk_maxpages);
	EXPECT_EQ(fake::unowned_unlocks, unowned);   // under the zone's own lock
	EXPECT_TRUE(mtx_unowned(a->uz_lock));
}

TEST_F(Kmem, OnPageSlabHandsOutEveryItemOnceThenGrows)
{
	uma_zone_t z = zone("slab64", 64);
	uma_keg_t k = z->uz_keg;
	std::set<void *> seen;
	std::vector<void *> items;
	for (u_int i = 0; i < k->uk_ipers; i++) {
		void *p = uma_zalloc_internal(z, nullptr, M_WAITOK);
		ASSERT_NE(nullptr, p);
		EXPECT_TRUE(seen.insert(p).second);
		items.push_back(p);
	}
	EXPECT_EQ(1u, k->uk_pages);
	EXPECT_TRUE(LIST_EMPTY(&k->uk_part_slab));
	uma_slab_t slab = LIST_FIRST(&k->uk_full_slab);
	ASSERT_NE(nullptr, slab);
	for (void *p : items) {
		uintptr_t off = (uintptr_t)((uint8_t *)p - slab->us_data);
		EXPECT_EQ(0u, off % k->uk_rsize);
		EXPECT_LT(off, (uintptr_t)k->uk_pgoff);
	}
	void *extra = uma_zalloc_internal(z, nullptr, M_WAITOK);
	EXPECT_EQ(2u, k->uk_pages);
	uma_zfree_internal(z, items[0], nullptr, SKIP_NONE, ZFREE_STATFREE);
	EXPECT_EQ(slab, LIST_FIRST(&k->uk_part_slab));
	EXPECT_EQ(items[0], uma_zalloc_internal(z, nullptr, M_WAITOK));
	for (void *p : items)
		uma_zfree_internal(z, p, nullptr, SKIP_NONE, ZFREE_STATFREE);
	uma_zfree_internal(z, extra, nullptr, SKIP_NONE, ZFREE_STATFREE);
	EXPECT_EQ(2 * k->uk_ipers, k->uk_free);
}

TEST_F(Kmem, HashKegsFindTheirSlabsByPage)
{
	uma_zone_t z = zone("hash2048", 2048);
	std::vector<void *> items;
	for (int i = 0; i < 10; i++)
		items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
	EXPECT_EQ(5u, z->uz_keg->uk_pages);
	for (void *p : items) {
		memset(p, 0x11, 2048);   // the whole item is the caller's
		uma_zfree_internal(z, p, nullptr, SKIP_NONE, ZFREE_STATFREE);
	}
	EXPECT_EQ(10u, z->uz_keg->uk_free);
}

// The timer doubles a hash keg's table once the keg holds as many slabs as
// the table has slots, and every slab is still found through the new one.
TEST_F(Kmem, TimerDoublesAFullHashTable)
{
	uma_zone_t z = zone("hashgrow", 2048);
	uma_keg_t k = z->uz_keg;
	ASSERT_TRUE(k->uk_flags & UMA_ZONE_HASH);
	ASSERT_EQ(32, k->uk_hash.uh_hashsize);
	std::vector<void *> items;
	for (int i = 0; i < 62; i++)   // 31 slabs of 2
		items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
	ASSERT_EQ(31u, k->uk_pages);
	zone_timeout(z);
	EXPECT_EQ(32, k->uk_hash.uh_hashsize);   // one slab short
	for (int i = 0; i < 2; i++)
		items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
	ASSERT_EQ(32u, k->uk_pages);
	zone_timeout(z);
	EXPECT_EQ(64, k->uk_hash.uh_hashsize);
	EXPECT_EQ(63, k->uk_hash.uh_hashmask);
	for (void *p : items)
		uma_zfree_internal(z, p, nullptr, SKIP_NONE, ZFREE_STATFREE);
	EXPECT_EQ(64u, k->uk_free);
}

// The trash pattern: init and dtor fill every word with 0xdeadc0de, ctor
// and fini report the first word that lost it (and only that one).
TEST_F(Kmem, TrashReportsTheFirstWordWrittenAfterFree)
{
	alignas(4) uint32_t item[8];
	EXPECT_EQ(0, trash_init(item, sizeof(item), M_WAITOK));
	for (uint32_t w : item)
		EXPECT_EQ(0xdeadc0deu, w);
	fake::console.clear();
	EXPECT_EQ(0, trash_ctor(item, sizeof(item), nullptr, M_WAITOK));
	trash_fini(item, sizeof(item));
	EXPECT_EQ("", fake::console);
	item[0] = 7;
	trash_dtor(item, sizeof(item), nullptr);   // refilled
	EXPECT_EQ(0xdeadc0deu, item[0]);
	item[3] = 0x1234;
	item[5] = 0x5678;
	char want[128];
	snprintf(want, sizeof(want), "Memory modified after free %p(%d) val=%x @ %p\n",
		 (void *)item, (int)sizeof(item), 0x1234u, (void *)&item[3]);
	EXPECT_EQ(0, trash_ctor(item, sizeof(item), nullptr, M_WAITOK));
	EXPECT_EQ(want, fake::console);
	fake::console.clear();
	trash_fini(item, sizeof(item));
	EXPECT_EQ(want, fake::console);
}

// The malloc variant leaves the last word, the type of the last user, out
// of the pattern, and panics naming that type (or "none").
TEST_F(Kmem, MallocTrashNamesTheLastUser)
{
	alignas(4) uint32_t item[8];
	EXPECT_EQ(0, mtrash_init(item, sizeof(item), M_WAITOK));
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(0xdeadc0deu, item[i]) << i;
	EXPECT_EQ(0u, item[7]);
	*(struct malloc_type **)&item[7] = M_KTEST;   // not checked
	EXPECT_EQ(0, mtrash_ctor(item, sizeof(item), nullptr, M_WAITOK));
	item[7] = 0;
	item[2] = 1;
	mtrash_dtor(item, sizeof(item), nullptr);
	EXPECT_EQ(0xdeadc0deu, item[2]);
	EXPECT_EQ(0u, item[7]);   // the dtor leaves the type word alone
	struct {
		struct malloc_type *last;
		const char *name;
	} rows[] = {{nullptr, "none"}, {M_KTEST, "ktest"}};
	for (auto &r : rows) {
		mtrash_init(item, sizeof(item), M_WAITOK);
		*(struct malloc_type **)&item[7] = r.last;
		item[6] = 0;
		for (bool fini : {false, true}) {
			try {
				if (fini)
					mtrash_fini(item, sizeof(item));
				else
					mtrash_ctor(item, sizeof(item), nullptr, M_WAITOK);
				ADD_FAILURE() << "a modified item passed";
			} catch (const fake::Panic &e) {
				EXPECT_EQ(std::string("Most recently used by ") + r.name + "\n",
					  e.what());
			}
		}
	}
}

// Slab-level bookkeeping: an allocated item's free-list byte is 0xff, a
// freed one's 0; a second free, a misaligned address, an address past the
// slab's items and an item of another zone are caught.
TEST_F(Kmem, SlabDebuggingCatchesBadFrees)
{
	uma_zone_t z = zone("dbg256", 256);   // on-page slabs of 15
	uma_keg_t k = z->uz_keg;
	ASSERT_FALSE(k->uk_flags & UMA_ZONE_OFFPAGE);
	auto item = (uint8_t *)uma_zalloc_internal(z, nullptr, M_WAITOK);
	uma_slab_t slab = uma_dbg_getslab(z, item);
	ASSERT_NE(nullptr, slab);
	EXPECT_EQ(slab->us_data, (uint8_t *)((uintptr_t)item & ~(uintptr_t)UMA_SLAB_MASK));
	int idx = (int)((item - slab->us_data) / k->uk_rsize);
	uma_dbg_alloc(z, nullptr, item);
	EXPECT_EQ(0xff, slab->us_freelist[idx]);
	uma_dbg_free(z, nullptr, item);
	EXPECT_EQ(0, slab->us_freelist[idx]);
	auto panics = [&](auto fn, const char *text) {
		try {
			fn();
			ADD_FAILURE() << "no panic: " << text;
		} catch (const fake::Panic &e) {
			EXPECT_NE(std::string::npos, std::string(e.what()).find(text)) << e.what();
		}
	};
	panics([&] { uma_dbg_free(z, slab, item); }, "Duplicate free of item");
	uma_dbg_alloc(z, slab, item);
	fake::console.clear();
	panics([&] { uma_dbg_free(z, slab, item + 4); }, "should be ");
	EXPECT_NE(std::string::npos, fake::console.find("unaligned."));
	panics([&] { uma_dbg_free(z, slab, slab->us_data + k->uk_ipers * k->uk_rsize); },
	       "out of range 0-14");
	// A hash keg knows only its own pages.
	uma_zone_t h = zone("dbghash", 2048);
	panics([&] { uma_dbg_free(h, nullptr, item); }, "did not belong to zone dbghash");
	panics([&] { uma_dbg_alloc(h, nullptr, item); }, "did not belong to zone dbghash");
	uma_dbg_free(z, slab, item);
	uma_zfree_internal(z, item, nullptr, SKIP_NONE, ZFREE_STATFREE);
}

TEST_F(Kmem, RefcountedSlabsGiveEachItemItsCounter)
{
	uma_zone_t z = zone("refs", 256, UMA_ALIGN_PTR, UMA_ZONE_REFCNT);
	void *a = uma_zalloc(z, M_WAITOK), *b = uma_zalloc(z, M_WAITOK);
	u_int32_t *ra = uma_find_refcnt(z, a), *rb = uma_find_refcnt(z, b);
	EXPECT_NE(ra, rb);
	*ra = 7;
	EXPECT_EQ(7u, *uma_find_refcnt(z, a));
	EXPECT_EQ(0u, *rb);
	uma_zfree(z, a);
	uma_zfree(z, b);
}

// --- Buckets ---------------------------------------------------------------------

TEST_F(Kmem, AllocationFillsABucketUpToTheZoneCount)
{
	uma_zone_t z = zone("fill", 32);
	z->uz_count = 15;   // raised to 16 by the miss
	void *p = uma_zalloc(z, M_WAITOK);
	ASSERT_NE(nullptr, p);
	uma_cache_t c = &z->uz_cpu[0];
	ASSERT_NE(nullptr, c->uc_allocbucket);
	EXPECT_EQ(16, c->uc_allocbucket->ub_entries);
	EXPECT_EQ(15, c->uc_allocbucket->ub_cnt);
	EXPECT_EQ(z->uz_keg->uk_ipers - 16u, z->uz_keg->uk_free);
	uma_zfree(z, p);
	// The freed item goes to a free bucket, not to its slab.
	EXPECT_EQ(z->uz_keg->uk_ipers - 16u, z->uz_keg->uk_free);
	EXPECT_EQ(1, c->uc_freebucket ? c->uc_freebucket->ub_cnt : -1);
}

// A switch owed while a bucket served the call is left to critical_exit
// as the call leaves its critical section, on every fast path, and the
// section is left once.
TEST_F(Kmem, FastPathsPayAnOwedSwitchOnTheWayOut)
{
	uma_zone_t z = zone("owed", 32);
	void *warm = uma_zalloc(z, M_WAITOK);   // fills the alloc bucket
	uma_zfree(z, warm);                     // and makes a free bucket
	void *m = malloc(32, M_TEMP, M_WAITOK);
	free(m, M_TEMP);                        // the page is now known to free
	struct thread *td = curthread;
	const struct {
		const char *what;
		std::function<void()> call;
	} paths[] = {
	    {"uma_zalloc", [&] { warm = uma_zalloc(z, M_WAITOK); }},
	    {"uma_zfree", [&] { uma_zfree(z, warm); }},
	    {"malloc", [&] { m = malloc(32, M_TEMP, M_WAITOK); }},
	    {"free", [&] { free(m, M_TEMP); }},
	};
	for (const auto &p : paths) {
		// critical_exit runs this where the switch would be made.
		int owed_paid = 0;
		td->td_owepreempt = 1;
		fake::at_critical_exit(td, [&] {
			owed_paid++;
			td->td_owepreempt = 0;
		});
		p.call();
		EXPECT_EQ(1, owed_paid) << p.what;
		EXPECT_EQ(0, td->td_critnest) << p.what;
		td->td_owepreempt = 0;
	}
}

TEST_F(Kmem, DrainingEmptiesBucketsBackIntoSlabs)
{
	uma_zone_t z = zone("drain", 128);
	std::vector<void *> items;
	for (int i = 0; i < 100; i++)
		items.push_back(uma_zalloc(z, M_WAITOK));
	for (void *p : items)
		uma_zfree(z, p);
	uma_keg_t k = z->uz_keg;
	EXPECT_LT(k->uk_free, k->uk_pages * k->uk_ipers);
	// Full buckets at zone level go back; per-CPU ones stay.
	uma_zone_drain_cache(z);
	EXPECT_TRUE(LIST_EMPTY(&z->uz_full_bucket));
	EXPECT_TRUE(LIST_EMPTY(&z->uz_free_bucket));
	int cached = 0;
	u_int64_t allocs, frees;
	uma_zone_sumstat(z, &cached, &allocs, &frees);
	EXPECT_EQ(k->uk_pages * k->uk_ipers, k->uk_free + (u_int)cached);
	EXPECT_EQ(allocs, frees);
}

TEST_F(Kmem, WithBucketsDisabledFreesGoStraightToTheSlab)
{
	uma_zone_t z = zone("nobuckets", 64);
	bucketdisable = 1;
	void *p = uma_zalloc(z, M_WAITOK);
	EXPECT_EQ(nullptr, z->uz_cpu[0].uc_allocbucket);
	u_int before = z->uz_keg->uk_free;
	uma_zfree(z, p);
	EXPECT_EQ(before + 1, z->uz_keg->uk_free);
}

TEST_F(Kmem, FreeBucketItemsServeAllocationsWithNoAllocBucket)
{
	uma_zone_t z = zone("noalloc", 64);
	void *a = uma_zalloc(z, M_WAITOK), *b = uma_zalloc(z, M_WAITOK);
	uma_zfree(z, a);
	uma_cache_t c = &z->uz_cpu[0];
	ASSERT_NE(nullptr, c->uc_allocbucket);
	ASSERT_EQ(1, c->uc_freebucket ? c->uc_freebucket->ub_cnt : -1);
	// As a failed refill leaves it: the alloc bucket parked at zone level.
	ZONE_LOCK(z);
	LIST_INSERT_HEAD(&z->uz_full_bucket, c->uc_allocbucket, ub_link);
	c->uc_allocbucket = nullptr;
	ZONE_UNLOCK(z);
	EXPECT_EQ(a, uma_zalloc(z, M_WAITOK));
	uma_zfree(z, a);
	uma_zfree(z, b);
}

TEST_F(Kmem, ReusedBlocksAreZeroedAndChargedLikeNewOnes)
{
	constexpr int N = 300;   // more than two full buckets
	for (int sz : {1, 16, 100, 4096}) {
		unsigned long have = malloc_size_in_bucket((unsigned long)sz);
		std::vector<unsigned char *> dirty;
		for (int i = 0; i < N; i++) {
			auto p = (unsigned char *)malloc((unsigned long)sz, M_KTEST, M_WAITOK);
			ASSERT_NE(nullptr, p);
			memset(p, 0xee, have);
			dirty.push_back(p);
		}
		for (auto p : dirty)
			free(p, M_KTEST);
		uint64_t alloced = st(M_KTEST).mts_memalloced;
		uint64_t freed = st(M_KTEST).mts_memfreed;
		int reused = 0;
		std::vector<unsigned char *> clean;
		for (int i = 0; i < N; i++) {
			auto q = (unsigned char *)malloc((unsigned long)sz, M_KTEST,
							 M_WAITOK | M_ZERO);
			ASSERT_NE(nullptr, q);
			reused += std::count(dirty.begin(), dirty.end(), q) > 0;
			for (unsigned long j = 0; j < have; j++)
				ASSERT_EQ(0, q[j]) << sz << " at " << j;
			clean.push_back(q);
		}
		EXPECT_GT(reused, 0) << sz;
		EXPECT_EQ(alloced + N * have, st(M_KTEST).mts_memalloced) << sz;
		for (auto q : clean)
			free(q, M_KTEST);
		EXPECT_EQ(freed + N * have, st(M_KTEST).mts_memfreed) << sz;
	}
}

// --- Failure and limits -----------------------------------------------------------

TEST_F(Kmem, NoWaitFailsCleanlyWhenPagesRunOut)
{
	uma_zone_t z = zone("nopages", 1024);
	fake::kmem_page_budget = 0;
	EXPECT_EQ(nullptr, uma_zalloc(z, M_NOWAIT));
	EXPECT_EQ(0u, z->uz_keg->uk_pages);
	EXPECT_EQ(1u, z->uz_fails);
	fake::uptime_us = 42 * 1000000ll;
	EXPECT_EQ(nullptr, malloc(3 * 4096, M_KTEST, M_NOWAIT));
	EXPECT_EQ(42, t_malloc_fail);
	EXPECT_EQ(0u, st(M_KTEST).mts_numallocs);
	fake::kmem_page_budget = -1;
	void *p = uma_zalloc(z, M_NOWAIT);
	EXPECT_NE(nullptr, p);
	uma_zfree(z, p);
}

TEST_F(Kmem, NoWaitAtThePageLimitFailsAndAFreeClearsFull)
{
	uma_zone_t z = zone("limit", 2048);
	uma_zone_set_max(z, 2);   // one slab of two
	bucketdisable = 1;
	void *a = uma_zalloc(z, M_NOWAIT), *b = uma_zalloc(z, M_NOWAIT);
	ASSERT_NE(nullptr, a);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(nullptr, uma_zalloc(z, M_NOWAIT));
	EXPECT_TRUE(z->uz_keg->uk_flags & UMA_ZFLAG_FULL);
	nosleepwithlocks = 1;
	EXPECT_EQ(nullptr, uma_zalloc(z, M_WAITOK));
	uma_zfree(z, a);
	EXPECT_TRUE(z->uz_keg->uk_flags & UMA_ZFLAG_FULL);   // still at the limit
	EXPECT_NE(nullptr, a = uma_zalloc(z, M_NOWAIT));
	uma_zfree(z, a);
	uma_zfree(z, b);
}

// A zone init that fails part-way through a bucket fill: the bucket keeps
// the items before the failure; the failing one and those after it go back
// to their slab without the fini and uncounted. A fill that kept nothing
// leaves the allocation to the slab path.
struct {
	int calls, fail_at, finis;
} zinit_log;
int counting_zinit(void *, int, int)
{
	return ++zinit_log.calls == zinit_log.fail_at ? ENOMEM : 0;
}
void counting_zfini(void *, int) { zinit_log.finis++; }

TEST_F(Kmem, ZoneInitFailureCutsTheBucketFill)
{
	struct {
		int fail_at, kept, calls;
	} rows[] = {
	    {4, 3, 4},   // bucket of 3; the allocation takes one of them
	    {1, 0, 2},   // nothing kept: one more init on the slab path
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "failing init " << r.fail_at);
		uma_zone_t z = zone("zinit", 64);
		uma_zone_set_zinit(z, counting_zinit);
		uma_zone_set_zfini(z, counting_zfini);
		z->uz_count = 15;   // raised to 16 by the miss
		zinit_log = {0, r.fail_at, 0};
		void *p = uma_zalloc(z, M_WAITOK);
		ASSERT_NE(nullptr, p);
		EXPECT_EQ(zinit_log.calls, r.calls);
		EXPECT_EQ(zinit_log.finis, 0);
		EXPECT_EQ(z->uz_fails, 0u);
		uma_cache_t c = &z->uz_cpu[0];
		int in_bucket = c->uc_allocbucket ? c->uc_allocbucket->ub_cnt : 0;
		EXPECT_EQ(in_bucket, r.kept ? r.kept - 1 : 0);
		// Out of the slab: the kept items, or the one the slab path gave.
		EXPECT_EQ(z->uz_keg->uk_ipers - (u_int)(r.kept ? r.kept : 1), z->uz_keg->uk_free);
		uma_zfree(z, p);
	}
}

int failing_ctor(void *, int, void *, int) { return ENOMEM; }

TEST_F(Kmem, FailedConstructorReturnsTheItemAndCountsIt)
{
	uma_zone_t z = zone("ctorfail", 64, UMA_ALIGN_PTR, 0, failing_ctor);
	bucketdisable = 1;
	EXPECT_EQ(nullptr, uma_zalloc(z, M_WAITOK));
	EXPECT_EQ(1u, z->uz_allocs);
	EXPECT_EQ(1u, z->uz_fails);
	EXPECT_EQ(1u, z->uz_frees);
	EXPECT_EQ(z->uz_keg->uk_ipers, z->uz_keg->uk_free);
}

// A constructor runs once per allocation and a destructor once per free,
// on the buckets' path as on the slab's: the constructor outside the
// critical section with the flags the slow path would give it (no sleep
// while locks may be held), a failed one giving the item back to its slab
// without the destructor; a destructor runs before the item is kept,
// whether a bucket or (the keg full) the slab takes it.
struct ItemHooks {
	int ctors, dtors, flags, critnest, fail;
	void *last;
};
ItemHooks hooks;
int hooks_ctor(void *item, int, void *, int flags)
{
	hooks.ctors++;
	hooks.flags = flags;
	hooks.critnest = curthread->td_critnest;
	hooks.last = item;
	return hooks.fail;
}
void hooks_dtor(void *item, int, void *)
{
	hooks.dtors++;
	hooks.critnest = curthread->td_critnest;
	hooks.last = item;
}

TEST_F(Kmem, ConstructorsAndDestructorsRunOnceOnEveryPath)
{
	const struct Row {
		const char *what;
		int no_buckets, nosleep, fail, full_on_free, flags_in, flags_seen;
	} rows[] = {
	    {"buckets", 0, 0, 0, 0, M_WAITOK, M_WAITOK},
	    {"buckets, no wait", 0, 0, 0, 0, M_NOWAIT, M_NOWAIT},
	    {"buckets, no sleeping with locks", 0, 1, 0, 0, M_WAITOK, M_NOWAIT},
	    {"buckets, constructor fails", 0, 0, ENOMEM, 0, M_WAITOK, M_WAITOK},
	    {"buckets, freed into a full keg", 0, 0, 0, 1, M_WAITOK, M_WAITOK},
	    {"slab", 1, 0, 0, 0, M_WAITOK, M_WAITOK},
	    {"slab, no sleeping with locks", 1, 1, 0, 0, M_WAITOK, M_NOWAIT},
	    {"slab, constructor fails", 1, 0, ENOMEM, 0, M_WAITOK, M_WAITOK},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		uma_zone_t z = uma_zcreate(r.what, 48, hooks_ctor, hooks_dtor, nullptr, nullptr,
					   UMA_ALIGN_PTR, 0);
		zones.push_back(z);
		hooks = {};
		// Buckets on both sides: the next allocation is the bucket's top.
		void *warm = uma_zalloc(z, M_WAITOK);
		ASSERT_NE(nullptr, warm);
		uma_zfree(z, warm);
		bucketdisable = r.no_buckets;
		nosleepwithlocks = r.nosleep;
		hooks = {};
		hooks.fail = r.fail;
		hooks.critnest = -1;
		uint32_t fails = (uint32_t)z->uz_fails, kfree = z->uz_keg->uk_free;
		void *item = uma_zalloc(z, r.flags_in);
		EXPECT_EQ(1, hooks.ctors);
		EXPECT_EQ(0, hooks.critnest);
		EXPECT_EQ(r.flags_seen, hooks.flags & (M_WAITOK | M_NOWAIT));
		EXPECT_EQ(0, curthread->td_critnest);
		if (r.fail != 0) {
			EXPECT_EQ(nullptr, item);
			EXPECT_EQ(fails + 1, (uint32_t)z->uz_fails);
			EXPECT_EQ(0, hooks.dtors);
			// Back on its slab: one more free item there than before
			// (the slab's path took it from there).
			EXPECT_EQ(kfree + (r.no_buckets ? 0 : 1), z->uz_keg->uk_free);
			continue;
		}
		ASSERT_NE(nullptr, item);
		EXPECT_EQ(item, hooks.last);
		nosleepwithlocks = 0;
		if (r.full_on_free)
			z->uz_keg->uk_flags |= UMA_ZFLAG_FULL;
		kfree = z->uz_keg->uk_free;
		hooks.critnest = -1;
		uma_zfree(z, item);
		EXPECT_EQ(1, hooks.dtors);
		EXPECT_EQ(item, hooks.last);
		EXPECT_EQ(0, hooks.critnest);
		EXPECT_EQ(0, curthread->td_critnest);
		// The free bucket keeps it (it has room); a full keg's slab takes it.
		if (!r.no_buckets)
			EXPECT_EQ(kfree + (r.full_on_free ? 1 : 0), z->uz_keg->uk_free);
		z->uz_keg->uk_flags &= ~UMA_ZFLAG_FULL;
	}
}

// --- Reclaim ----------------------------------------------------------------------

TEST_F(Kmem, ReclaimGivesFreeSlabsBack)
{
	uma_zone_t z = zone("reclaim", 512);
	long before = fake::kmem_pages_out;
	std::vector<void *> items;
	for (int i = 0; i < 200; i++)
		items.push_back(uma_zalloc(z, M_WAITOK));
	EXPECT_GE(fake::kmem_pages_out - before, 25);
	for (void *p : items)
		uma_zfree(z, p);
	uma_keg_t k = z->uz_keg;
	u_int pages = k->uk_pages;
	// Per-CPU buckets keep what they hold; everything else goes back.
	uma_reclaim();
	int cached = 0;
	uma_zone_sumstat(z, &cached, nullptr, nullptr);
	EXPECT_TRUE(LIST_EMPTY(&k->uk_free_slab));
	EXPECT_TRUE(LIST_EMPTY(&z->uz_full_bucket));
	EXPECT_EQ(k->uk_pages * k->uk_ipers, k->uk_free + (u_int)cached);
	EXPECT_LT(k->uk_pages, pages);
	EXPECT_LE(k->uk_pages, (u_int)cached);
}

TEST_F(Kmem, NeverFreeKegsKeepTheirSlabs)
{
	uma_zone_t z = zone("nofree", 512, UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
	bucketdisable = 1;
	void *p = uma_zalloc(z, M_WAITOK);
	uma_zfree(z, p);
	uma_reclaim();
	EXPECT_EQ(1u, z->uz_keg->uk_pages);
}

// --- Typed malloc -------------------------------------------------------------------

TEST_F(Kmem, TypesAreChargedWithTheServingSize)
{
	void *a = malloc(0, M_KTEST, M_WAITOK | M_ZERO);
	void *b = malloc(100, M_KTEST, M_WAITOK);
	void *c = malloc(5000, M_KTEST, M_WAITOK);
	EXPECT_EQ(16u + 116 + 8192, st(M_KTEST).mts_memalloced);
	EXPECT_EQ(3u, st(M_KTEST).mts_numallocs);
	EXPECT_EQ(16 + 116 + 8192, malloc_type_mem_used(M_KTEST));
	free(b, M_KTEST);
	EXPECT_EQ(16 + 8192, malloc_type_mem_used(M_KTEST));
	free(a, M_KTEST);
	free(c, M_KTEST);
	EXPECT_EQ(3u, st(M_KTEST).mts_numfrees);
	EXPECT_EQ(0, malloc_type_mem_used(M_KTEST));
	malloc_type_allocated(M_KTEST, 0);
	EXPECT_EQ(3u, st(M_KTEST).mts_numallocs);
}

TEST_F(Kmem, ZeroFillAndLargeBlocksAreWholePages)
{
	auto p = (unsigned char *)malloc(6000, M_KTEST, M_WAITOK | M_ZERO);
	for (int i = 0; i < 8192; i++)
		ASSERT_EQ(0, p[i]) << i;
	uma_slab_t slab = vtoslab((vm_offset_t)p);
	ASSERT_NE(nullptr, slab);
	EXPECT_TRUE(slab->us_flags & UMA_SLAB_MALLOC);
	EXPECT_EQ(8192u, slab->us_size);
	free(p, M_KTEST);
	EXPECT_EQ(nullptr, vtoslab((vm_offset_t)p));
}

TEST_F(Kmem, FreeingAnAddressNoZoneOwnsPanics)
{
	alignas(4096) static char stray[4096];
	try {
		free(stray + 8, M_KTEST);
		FAIL();
	} catch (const fake::Panic &e) {
		EXPECT_NE(std::string::npos,
			  std::string(e.what()).find("has not been allocated"));
	}
}

// Free keeps the zones of pages it met lately; once a page has left its
// slab, a stray free of a block in it must be refused as any stranger's
// is, not taken into the zone that owned the page.
TEST_F(Kmem, FreeForgetsAPageThatLeavesItsSlab)
{
	void *p = malloc(4096, M_KTEST, M_WAITOK);
	vm_offset_t page = (vm_offset_t)p & ~(vm_offset_t)UMA_SLAB_MASK;
	uma_slab_t slab = vtoslab(page);
	ASSERT_NE(nullptr, slab);
	free(p, M_KTEST);   // met: remembered
	vclrslab(page, 1);  // as when the slab is given back
	try {
		free(p, M_KTEST);
		ADD_FAILURE() << "a block of a page no slab owns was taken";
	} catch (const fake::Panic &e) {
		EXPECT_NE(std::string::npos,
			  std::string(e.what()).find("has not been allocated"));
	}
	vsetslab(page, slab);
	EXPECT_EQ(0, malloc_type_mem_used(M_KTEST));
}

// Frees into a keg at its page limit go to the slab, so that a waiter is
// woken; giving a class zone a limit makes free forget the pages it met.
TEST_F(Kmem, FreeIntoAFullClassZoneGoesToTheSlab)
{
	std::vector<void *> blocks;
	void *x = nullptr, *y = nullptr;
	std::set<uintptr_t> pages;
	while (y == nullptr) {
		auto p = (char *)malloc(16, M_KTEST, M_WAITOK);
		blocks.push_back(p);
		uintptr_t page = (uintptr_t)p & ~(uintptr_t)UMA_SLAB_MASK;
		if (!pages.insert(page).second) {
			for (void *q : blocks)
				if (q != p && ((uintptr_t)q & ~(uintptr_t)UMA_SLAB_MASK) == page)
					x = q;
			y = p;
		}
	}
	std::erase(blocks, x);
	std::erase(blocks, y);
	free(x, M_KTEST);   // its page is met
	uma_zone_t z = kmemzones[0].kz_zone;
	uma_keg_t k = z->uz_keg;
	uma_zone_set_max(z, 1 << 30);
	k->uk_flags |= UMA_ZFLAG_FULL;   // as at the limit
	u_int before = k->uk_free;
	free(y, M_KTEST);
	EXPECT_EQ(before + 1, k->uk_free);
	k->uk_flags &= ~UMA_ZFLAG_FULL;
	k->uk_maxpages = 0;
	for (void *q : blocks)
		free(q, M_KTEST);
	EXPECT_EQ(0, malloc_type_mem_used(M_KTEST));
}

TEST_F(Kmem, UninitWarnsAboutLeaks)
{
	malloc_init(M_KTEST2);
	void *p = malloc(100, M_KTEST2, M_WAITOK);
	fake::console.clear();
	malloc_uninit(M_KTEST2);
	EXPECT_NE(std::string::npos,
		  fake::console.find("Warning: memory type ktest2 leaked memory on destroy "
				     "(1 allocations, 116 bytes leaked)."));
	EXPECT_EQ(nullptr, M_KTEST2->ks_handle);
	// Freed to its zone; the type keeps no statistics any more.
	uma_slab_t slab = vtoslab((vm_offset_t)p & ~(vm_offset_t)4095);
	uma_zfree_arg(LIST_FIRST(&slab->us_keg->uk_zones), p, slab);
}

TEST_F(Kmem, ReallocAtEveryClassBoundary)
{
	for (int cls : class_sizes) {
		// The largest request a class serves: requests round up to 16.
		int sz = cls & ~15;
		ASSERT_EQ((unsigned long)cls, malloc_size_in_bucket((unsigned long)sz));
		auto p = (unsigned char *)malloc((unsigned long)sz, M_KTEST, M_WAITOK);
		for (int i = 0; i < sz; i++)
			p[i] = (unsigned char)(i * 7 + sz);
		// Anything up to the item's size fits: it stays.
		EXPECT_EQ(p, realloc(p, (unsigned long)sz, M_KTEST, M_WAITOK)) << sz;
		EXPECT_EQ(p, realloc(p, (unsigned long)cls, M_KTEST, M_WAITOK)) << sz;
		// One byte more than the item: moves, keeping the bytes.
		uint64_t before = st(M_KTEST).mts_memalloced;
		auto q = (unsigned char *)realloc(p, (unsigned long)cls + 1, M_KTEST, M_WAITOK);
		EXPECT_EQ(malloc_size_in_bucket((unsigned long)cls + 1),
			  st(M_KTEST).mts_memalloced - before) << sz;
		ASSERT_NE(nullptr, q);
		EXPECT_NE(p, q) << sz;
		for (int i = 0; i < sz; i++)
			ASSERT_EQ((unsigned char)(i * 7 + sz), q[i]) << sz << " " << i;
		// Down to half: moves to a smaller class.
		auto r = (unsigned char *)realloc(q, (unsigned long)sz / 2, M_KTEST, M_WAITOK);
		EXPECT_NE(q, r) << sz;
		for (int i = 0; i < sz / 2; i++)
			ASSERT_EQ((unsigned char)(i * 7 + sz), r[i]) << sz << " " << i;
		free(r, M_KTEST);
	}
	auto p = malloc(128, M_KTEST, M_WAITOK);
	EXPECT_EQ(p, realloc(p, 70, M_KTEST, M_WAITOK));
	// Above half of the item stays; half itself moves.
	EXPECT_EQ(p, realloc(p, 65, M_KTEST, M_WAITOK));
	void *q = realloc(p, 64, M_KTEST, M_WAITOK);
	EXPECT_NE(p, q);
	EXPECT_EQ(64u, vtoslab((vm_offset_t)q & ~(vm_offset_t)4095)->us_keg->uk_size);
	void *s = malloc(16, M_KTEST, M_WAITOK);
	EXPECT_EQ(s, realloc(s, 1, M_KTEST, M_WAITOK));
	free(s, M_KTEST);
	free(q, M_KTEST);
}

TEST_F(Kmem, FailedReallocLeavesTheBlockAndReallocfFreesIt)
{
	auto p = (char *)malloc(64, M_KTEST, M_WAITOK);
	strcpy(p, "kept");
	fake::kmem_page_budget = 0;
	EXPECT_EQ(nullptr, realloc(p, 3 * 4096, M_KTEST, M_NOWAIT));
	EXPECT_STREQ("kept", p);
	uint64_t frees = st(M_KTEST).mts_numfrees;
	EXPECT_EQ(nullptr, reallocf(p, 3 * 4096, M_KTEST, M_NOWAIT));
	EXPECT_EQ(frees + 1, st(M_KTEST).mts_numfrees);
}

// --- The soft limit and the watchdog ------------------------------------------------

TEST_F(Kmem, TypesNearTheLimitAreReportedOneAtATime)
{
	malloc_init(M_KTEST2);
	configured_log_level = 7;
	vm_mem_mt_max = 100 * 1024;
	void *a = malloc(90 * 1024, M_KTEST, M_WAITOK);    // 92 pages' worth: over 80 %
	void *b = malloc(120 * 1024, M_KTEST2, M_WAITOK);  // over the limit
	fake::console.clear();
	fake::uptime_us += 1000 * 1000000ll;   // past any earlier report
	malloc_check_kmem_types();
	// Newest type first: ktest2 is reported, ktest waits.
	EXPECT_NE(std::string::npos,
		  fake::console.find("kmem type ktest2 using 120K, exceeding limit 100K"));
	EXPECT_EQ(std::string::npos, fake::console.find("kmem type ktest using"));
	EXPECT_EQ(120u, vm_kmem_mt_used_max_percent);
	fake::console.clear();
	fake::uptime_us += 59 * 1000000ll;
	malloc_check_kmem_types();
	EXPECT_EQ(std::string::npos, fake::console.find("kmem type"));
	fake::uptime_us += 1000000ll;
	malloc_check_kmem_types();
	EXPECT_NE(std::string::npos, fake::console.find("kmem type ktest2"));
	EXPECT_EQ(120u * 1024, M_KTEST2->ks_maxused);
	configured_log_level = LOG_ERR;
	free(a, M_KTEST);
	free(b, M_KTEST2);
	malloc_uninit(M_KTEST2);
}

// The warning level is 80 % of the limit, a type at it not yet warned.
TEST_F(Kmem, WarningStartsAboveEightyPercent)
{
	malloc_init(M_KTEST2);
	configured_log_level = 7;
	vm_mem_mt_max = 100 * 1024;
	void *a = malloc(80 * 1024, M_KTEST2, M_WAITOK);   // 81920 bytes: 80 %
	fake::uptime_us += 100000 * 1000000ll;             // past any earlier report
	fake::console.clear();
	malloc_check_kmem_types();
	EXPECT_EQ(std::string::npos, fake::console.find("kmem type ktest2"));
	void *b = malloc(16, M_KTEST2, M_WAITOK);
	fake::uptime_us += 100000 * 1000000ll;
	malloc_check_kmem_types();
	EXPECT_NE(std::string::npos,
		  fake::console.find("kmem type ktest2 using 80K, approaching limit 100K"));
	configured_log_level = LOG_ERR;
	free(a, M_KTEST2);
	free(b, M_KTEST2);
	malloc_uninit(M_KTEST2);
}

TEST_F(Kmem, LimitBelowTheDivisorIsRefused)
{
	u_long small = 1023, ok = 4096, got;
	size_t len = sizeof(got);
	EXPECT_EQ(EINVAL, kernel_sysctlbyname(&kfix::thread(), "vm.vm_mem_mt_max", nullptr,
					      nullptr, &small, sizeof(small), nullptr, 0));
	EXPECT_EQ(saved_max, vm_mem_mt_max);
	EXPECT_EQ(0, kernel_sysctlbyname(&kfix::thread(), "vm.vm_mem_mt_max", &got, &len,
					 &ok, sizeof(ok), nullptr, 0));
	EXPECT_EQ(4096ul, vm_mem_mt_max);
	malloc_check_kmem_types();   // no division by zero either way
}

TEST_F(Kmem, WatchdogNamesMemoryOnlyWhenTheMapIsLow)
{
	struct watchdog_msg msg = {};
	u_int saved = vm_kmem_map_free;
	vm_watchdog_memory(nullptr, &msg);
	EXPECT_EQ(0u, msg.wd_count);
	vm_kmem_map_free = vm_kmem_des_free;
	vm_watchdog_memory(nullptr, &msg);
	EXPECT_STREQ(" MEMORY", msg.wd_msg);
	EXPECT_EQ(7u, msg.wd_len);
	msg.wd_len = 248;              // exactly room for the 7 characters
	vm_watchdog_memory(nullptr, &msg);
	EXPECT_EQ(255u, msg.wd_len);
	EXPECT_STREQ(" MEMORY", msg.wd_msg + 248);
	msg.wd_len = 249;
	vm_watchdog_memory(nullptr, &msg);
	EXPECT_EQ(249u, msg.wd_len);   // no room: only counted
	EXPECT_EQ(3u, msg.wd_count);
	vm_kmem_map_free = saved;
}

extern "C" void vm_kmemd_pass(void);
extern "C" int qvt_kmem_reclaim_count;

TEST_F(Kmem, WatchdogPassReclaimsWhenTheMapIsLow)
{
	uma_zone_t z = zone("lowmap", 1024);
	bucketdisable = 1;
	void *p = uma_zalloc(z, M_WAITOK);
	uma_zfree(z, p);
	EXPECT_EQ(1u, z->uz_keg->uk_pages);
	u_int saved = vm_kmem_map_free;
	int count = qvt_kmem_reclaim_count;
	// Each pass checks the types first: a new high-water mark.
	void *big = malloc(5000, M_KTEST, M_WAITOK);
	M_KTEST->ks_maxused = 0;
	vm_kmemd_pass();
	EXPECT_GE(M_KTEST->ks_maxused, 8192u);
	free(big, M_KTEST);
	EXPECT_EQ(count, qvt_kmem_reclaim_count);
	vm_kmem_map_free = vm_kmem_des_free;
	vm_kmemd_pass();
	EXPECT_EQ(count + 1, qvt_kmem_reclaim_count);
	EXPECT_EQ(0u, z->uz_keg->uk_pages);
	vm_kmem_map_free = saved;
}

// --- Red zones ------------------------------------------------------------------------

TEST_F(Kmem, RedZoneLayout)
{
	debug_redzone = 1;
	malloc_debug_sync();
	u_long extra = redzone_extra_mem;
	EXPECT_EQ(256ul, redzone_size_ntor(100));
	EXPECT_EQ(8112ul, redzone_size_ntor(4000));
	auto p = (unsigned char *)malloc(100, M_KTEST, M_WAITOK);
	EXPECT_EQ(100ul, redzone_get_size(p));
	EXPECT_EQ(p - 128, redzone_addr_ntor(p));
	EXPECT_EQ(256u, st(M_KTEST).mts_memalloced);
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(0x42, p[-1 - i]);
		EXPECT_EQ(0x42, p[100 + i]);
	}
	EXPECT_EQ(0x77, p[0]);
	EXPECT_EQ(extra + 156, redzone_extra_mem);
	void *big = malloc(4000, M_KTEST, M_WAITOK | M_ZERO);
	EXPECT_EQ(0, ((unsigned char *)big)[0]);
	free(p, M_KTEST);
	free(big, M_KTEST);
	EXPECT_EQ(extra, redzone_extra_mem);
}

TEST_F(Kmem, RedZoneCatchesOverrunAndUnderrun)
{
	debug_redzone = 1;
	malloc_debug_sync();
	struct {
		int offset;
		const char *text;
	} cases[] = {
	    {100, "REDZONE: Buffer overflow detected. 1 byte corrupted after "},
	    {-3, "REDZONE: Buffer underflow detected. 1 byte corrupted before "},
	    // The guard bytes next to the caller's and the farthest ones count.
	    {-1, "REDZONE: Buffer underflow detected. 1 byte corrupted before "},
	    {-16, "REDZONE: Buffer underflow detected. 1 byte corrupted before "},
	    {115, "REDZONE: Buffer overflow detected. 1 byte corrupted after "},
	};
	for (auto &c : cases) {
		// Reported and, with the panic off, freed anyway.
		redzone_panic = 0;
		auto p = (char *)malloc(100, M_KTEST, M_WAITOK);
		p[c.offset] = 0;
		fake::console.clear();
		free(p, M_KTEST);
		EXPECT_NE(std::string::npos, fake::console.find(c.text)) << fake::console;
		EXPECT_NE(std::string::npos, fake::console.find("(100 bytes allocated).\n"));
		// Each backtrace is printed, a frame at least.
		EXPECT_NE(std::string::npos, fake::console.find("Allocation backtrace:\n#0 "))
		    << fake::console;
		EXPECT_NE(std::string::npos, fake::console.find("Free backtrace:\n#0 "));
		char where[32];
		snprintf(where, sizeof(where), "%p", c.offset > 0 ? p + 100 : p);
		EXPECT_NE(std::string::npos, fake::console.find(std::string(c.text) + where));
		// With the panic on, it stops.
		redzone_panic = 1;
		p = (char *)malloc(100, M_KTEST, M_WAITOK);
		p[c.offset] = 1;
		p[c.offset > 0 ? (c.offset < 115 ? c.offset + 1 : c.offset - 1)
			       : (c.offset > -16 ? c.offset - 1 : c.offset + 1)] = 1;
		try {
			free(p, M_KTEST);
			FAIL() << c.text;
		} catch (const fake::Panic &e) {
			EXPECT_STREQ("Stopping here.", e.what());
		}
		EXPECT_NE(std::string::npos, fake::console.find("2 bytes corrupted"));
	}
}

TEST_F(Kmem, RedZoneHistoryWrapsAfterFiftyBlocks)
{
	debug_redzone = 1;
	malloc_debug_sync();
	std::vector<void *> blocks;
	for (int i = 0; i < 51; i++)
		blocks.push_back(malloc(32, M_KTEST, M_WAITOK));
	// A corrupted recorded block is found by the thread's check.
	redzone_panic = 0;
	((char *)blocks[50])[32] = 0;
	fake::console.clear();
	redzone_mem_check();
	EXPECT_NE(std::string::npos, fake::console.find("Buffer overflow detected"));
	((char *)blocks[50])[32] = 0x42;
	// So is one recorded earlier, still in the history; the block whose
	// slot the 51st took is not checked any more.
	((char *)blocks[20])[32] = 0;
	fake::console.clear();
	redzone_mem_check();
	EXPECT_NE(std::string::npos, fake::console.find("Buffer overflow detected"));
	((char *)blocks[20])[32] = 0x42;
	((char *)blocks[0])[32] = 0;
	fake::console.clear();
	redzone_mem_check();
	EXPECT_EQ(std::string::npos, fake::console.find("Buffer overflow detected"))
	    << fake::console;
	((char *)blocks[0])[32] = 0x42;
	EXPECT_FALSE(mtx_owned(&redzone_mem_history_lock));
	// Every one of the 50 recorded blocks is checked, none twice.
	for (int i = 1; i <= 50; i++)
		((char *)blocks[(size_t)i])[32] = 0;
	fake::console.clear();
	redzone_mem_check();
	size_t reports = 0;
	for (size_t at = fake::console.find("Buffer overflow detected"); at != std::string::npos;
	     at = fake::console.find("Buffer overflow detected", at + 1))
		reports++;
	EXPECT_EQ(reports, 50u);
	// With red zones off the check does nothing.
	debug_redzone = 0;
	fake::console.clear();
	redzone_mem_check();
	EXPECT_EQ(fake::console, "");
	debug_redzone = 1;
	for (int i = 1; i <= 50; i++)
		((char *)blocks[(size_t)i])[32] = 0x42;
	// Another thread's blocks are its own check's business.
	struct thread other {};
	__pcpu[0].pc_curthread = &other;
	auto *theirs = (char *)malloc(32, M_KTEST, M_WAITOK);
	__pcpu[0].pc_curthread = &kfix::thread();
	theirs[32] = 0;
	fake::console.clear();
	redzone_mem_check();
	EXPECT_EQ(std::string::npos, fake::console.find("Buffer overflow detected"))
	    << fake::console;
	theirs[32] = 0x42;
	free(theirs, M_KTEST);
	EXPECT_FALSE(mtx_owned(&redzone_mem_history_lock));
	for (void *b : blocks)
		free(b, M_KTEST);
}

// --- Waste meter ------------------------------------------------------------------------

TEST_F(Kmem, WasteMeterCountsWasteAndBadFits)
{
	debug_bloatometer = 1;
	malloc_debug_sync();
	malloc_init(M_KTEST2);
	void *a = malloc(97, M_KTEST2, M_WAITOK), *b = malloc(97, M_KTEST2, M_WAITOK);
	int slot = M_KTEST2->ks_mtype_index;
	ASSERT_GE(slot, 0);
	auto &cell = stats[slot].cell[6];
	EXPECT_STREQ("ktest2", stats[slot].shortdesc);
	EXPECT_EQ(2u, cell.requests);
	EXPECT_EQ(2u, cell.live);
	EXPECT_EQ(2u, cell.badfits);
	EXPECT_EQ(32u, cell.wasted);
	auto w = (uint32_t *)a;
	EXPECT_EQ(0xcafe0000u | 100, w[25]);
	EXPECT_EQ(0xc01dc0feu, w[26]);
	EXPECT_EQ(0xcafe0000u | 100, w[28]);
	free(a, M_KTEST2);
	EXPECT_EQ(16u, cell.wasted);
	EXPECT_EQ(1u, cell.live);
	configured_log_level = 7;
	((char *)b)[100] = 'x';   // past the request, into the guard
	fake::console.clear();
	free(b, M_KTEST2);
	EXPECT_NE(std::string::npos,
		  fake::console.find("Bloat-o-Meter: Overflow Detected. size 74"));
	configured_log_level = LOG_ERR;
	malloc_uninit(M_KTEST2);
	M_KTEST2->ks_mtype_index = -1;
}

TEST_F(Kmem, WasteMeterGuardOffsetNeverReadsPastTheItem)
{
	debug_bloatometer = 1;
	malloc_debug_sync();
	configured_log_level = 7;
	// The last item of a page: a word read at the offset would cross it.
	auto w = (uint32_t *)malloc(4000, M_KTEST, M_WAITOK);
	w[1023] = 0xcafe0000u | 4094;
	fake::console.clear();
	free(w, M_KTEST);
	EXPECT_NE(std::string::npos, fake::console.find("Overflow Detected. size 1000"));
	configured_log_level = LOG_ERR;
}

TEST_F(Kmem, WasteMeterLeavesTypesUncountedWhenTheTableIsFull)
{
	debug_bloatometer = 1;
	malloc_debug_sync();
	malloc_init(M_KTEST2);
	int saved = mtype_index;
	mtype_index = 300;
	void *p = malloc(50, M_KTEST2, M_WAITOK);
	EXPECT_EQ(-1, M_KTEST2->ks_mtype_index);
	free(p, M_KTEST2);
	mtype_index = saved;
	malloc_uninit(M_KTEST2);
}

// --- Reports ------------------------------------------------------------------------------

TEST_F(Kmem, ZoneTextClosesNamesWithAColon)
{
	zone("mbuf", 256);
	zone("mbuf_cluster", 2048);
	std::string t = sysctl_text("vm.zone");
	EXPECT_EQ(0u, t.find("\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n"));
	EXPECT_NE(std::string::npos, t.find("\nmbuf:         000256,"));
	EXPECT_NE(std::string::npos, t.find("\nmbuf_cluster: 002048,"));
	EXPECT_EQ('\0', t.back());
}

TEST_F(Kmem, ZoneStatsStreamLayout)
{
	std::vector<char> buf(1 << 18);
	size_t len = buf.size();
	ASSERT_EQ(0, kernel_sysctlbyname(&kfix::thread(), "vm.zone_stats", buf.data(), &len,
					 nullptr, 0, &len, 0));
	auto h = (struct uma_stream_header *)buf.data();
	EXPECT_EQ(1u, h->ush_version);
	EXPECT_EQ(1u, h->ush_maxcpus);
	EXPECT_EQ(16u + h->ush_count * 184u, len);
	auto first = (struct uma_type_header *)(buf.data() + 16);
	EXPECT_NE(0, first->uth_name[0]);
}

// The text report counts what is still in use, rounds bytes up to whole
// kilobytes, lists every class that served the type, and ends with one NUL.
TEST_F(Kmem, MallocTextCountsWhatIsStillInUse)
{
	void *kept = malloc(1024, M_KTEST, M_WAITOK);
	void *small = malloc(10, M_KTEST, M_WAITOK);
	void *big = malloc(2000, M_KTEST, M_WAITOK);
	free(small, M_KTEST);
	free(big, M_KTEST);
	std::string text = sysctl_text("kern.malloc");
	EXPECT_NE(std::string::npos, text.find("        ktest"
					       "     1"
					       "     1K"
					       "       -"
					       "        3"
					       "  16,1024,2048\n"))
	    << text;
	ASSERT_FALSE(text.empty());
	EXPECT_EQ('\0', text.back());
	EXPECT_EQ(text.size() - 1, strlen(text.c_str()));
	free(kept, M_KTEST);
}

TEST_F(Kmem, MallocStatsStreamLayout)
{
	void *p = malloc(40, M_KTEST, M_WAITOK);
	std::vector<char> buf(1 << 18);
	size_t len = buf.size();
	ASSERT_EQ(0, kernel_sysctlbyname(&kfix::thread(), "kern.malloc_stats", buf.data(),
					 &len, nullptr, 0, &len, 0));
	auto h = (struct malloc_type_stream_header *)buf.data();
	EXPECT_EQ(1u, h->mtsh_version);
	EXPECT_EQ(1u, h->mtsh_maxcpus);
	EXPECT_EQ((u_int)kmemcount, h->mtsh_count);
	EXPECT_EQ(0u, h->_mtsh_pad);
	EXPECT_EQ(16u + 96u * h->mtsh_count, len);
	// Newest first: the test's own type.
	EXPECT_STREQ("ktest", buf.data() + 16);
	auto s = (struct malloc_type_stats *)(buf.data() + 16 + 32);
	EXPECT_EQ(48u, s->mts_memalloced);
	EXPECT_EQ(1ull << 2, s->mts_size);
	std::string text = sysctl_text("kern.malloc");
	EXPECT_EQ(0u, text.find("\n        Type  InUse MemUse HighUse Requests  Size(s)\n"));
	EXPECT_NE(std::string::npos, text.find("        ktest"
						  "     1"
						  "     1K"
						  "       -"
						  "        1"
						  "  48\n"));
	free(p, M_KTEST);
}

} // namespace
