// Index bitmaps against a plain vector-of-bits model: every operation's
// result, the count, and the summary levels after each step.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "fakes.h"
#include "libibitmap/ibitmap.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t FULL = 0xffffffffu;

// Lets a unique_ptr free the map, also when a fatal assertion returns early or a panic unwinds the
// test.
struct MapDeleter {
	void operator()(struct ibitmap *m) const { ibitmap_free(m); }
};
using Map = std::unique_ptr<struct ibitmap, MapDeleter>;

// The check is not fatal, so a failed creation is reported here but the caller still receives a
// null map.
Map make(int size, int n = 0)
{
	Map m(ibitmap_create(size, n));
	EXPECT_NE(m, nullptr) << "size " << size << " n " << n;
	return m;
}

// Reads the lowest level directly, without going through the library. Index 45 is bit 13 of leaf
// word 1.
bool bit(const struct ibitmap *m, int i)
{
	return (m->leaf[i / 32] >> (i % 32)) & 1;
}

// Summary bits say exactly which words below are full; a map of less than
// one top word keeps the bits for missing middle words set.
::testing::AssertionResult summaries_consistent(const struct ibitmap *m)
{
	int nleaf = m->size / 32, nmid = m->size / 1024;
	for (int w = 0; w < nleaf; w++) {
		bool mbit = (m->middle[w / 32] >> (w % 32)) & 1;
		if (mbit != (m->leaf[w] == FULL))
			return ::testing::AssertionFailure()
			       << "middle bit of leaf word " << w;
	}
	for (int mw = 0; mw < nmid; mw++) {
		bool tbit = (m->top[mw / 32] >> (mw % 32)) & 1;
		if (tbit != (m->middle[mw] == FULL))
			return ::testing::AssertionFailure()
			       << "top bit of middle word " << mw;
	}
	// A map of 16384 has 16 middle words, so top bits 16 to 31 have nothing below them and must
	// read as full. From 32768 up the loop does not run.
	for (int b = nmid; b < 32; b++)
		if (!((m->top[0] >> b) & 1))
			return ::testing::AssertionFailure()
			       << "top bit " << b << " of a missing middle word is clear";
	return ::testing::AssertionSuccess();
}

// Keeps the free indexes in an ordered set beside the bit vector, so the lowest one is found
// without a scan. The first n indexes start out used but are not counted.
struct Model {
	std::vector<bool> used;
	std::set<int> free;  // for the lowest free index
	int count = 0;
	explicit Model(int size, int n = 0) : used(size)
	{
		for (int i = 0; i < size; i++) {
			if (i < n)
				used[i] = true;
			else
				free.insert(free.end(), i);
		}
	}
	int lowest_free() const { return free.empty() ? -1 : *free.begin(); }
	// Used for reserved ranges, which do not change the count. Marking an index that is already
	// used does nothing, so overlapping ranges need no check.
	void mark(int i)
	{
		used[i] = true;
		free.erase(i);
	}
	void take(int i)
	{
		mark(i);
		count++;
	}
	// Lowers the count even if the index was reserved or pre-marked and so was not counted.
	// Freeing such an index in a fresh map takes the count to -1, and the library is expected to
	// do the same.
	void release(int i)
	{
		used[i] = false;
		free.insert(i);
		count--;
	}
};

// Lowest k free both in a (at k) and in b (at start + k), k below span;
// -1 when there is none. Leaps through both free sets.
int lowest_common(const Model &a, const Model &b, int start, int span)
{
	auto ia = a.free.begin();
	auto ib = b.free.lower_bound(start);
	while (ia != a.free.end() && ib != b.free.end() && *ia < span &&
	       *ib < start + span) {
		int ka = *ia, kb = *ib - start;
		if (ka == kb)
			return ka;
		if (ka < kb)
			ia = a.free.lower_bound(kb);
		else
			ib = b.free.lower_bound(start + ka);
	}
	return -1;
}

::testing::AssertionResult matches(const struct ibitmap *m, const Model &mo)
{
	if (m->count != mo.count)
		return ::testing::AssertionFailure()
		       << "count " << m->count << " != " << mo.count;
	for (int i = 0; i < m->size; i++)
		if (bit(m, i) != mo.used[i])
			return ::testing::AssertionFailure() << "index " << i;
	return summaries_consistent(m);
}

TEST(Ibitmap, CreateRejectsBadSizes)
{
	// 8192 is a power of two but too small, and 3 * 16384 is a multiple of the smallest size but
	// not a power of two. Both are refused.
	for (int size : {0, -16384, 1, 8192, 16383, 16385, 20000, 3 * 16384})
		EXPECT_EQ(ibitmap_create(size, 0), nullptr) << size;
	// More pre-marked indexes than the map has would write past it.
	EXPECT_EQ(ibitmap_create(16384, 16385), nullptr);
	EXPECT_EQ(ibitmap_create(16384, -1), nullptr);
}

TEST(Ibitmap, TopWordPresetBitsFollowTheSize)
{
	Map small = make(16384);
	// 16384 indexes need 16 middle words, so the upper half of the single top word is preset.
	// 32768 uses all 32 bits, and 65536 needs a second top word.
	EXPECT_EQ(small->top[0], 0xffff0000u);
	Map one = make(32768);
	EXPECT_EQ(one->top[0], 0u);
	Map two = make(65536);
	EXPECT_EQ(two->top[0], 0u);
	EXPECT_EQ(two->top[1], 0u);
}

TEST(Ibitmap, CreatePremarksTheFirstN)
{
	// The sizes of n fall on and beside the ends of leaf words (32) and middle words (1024). With
	// 40001, 1250 leaf words are full and word 1250 has just bit 0 set. That makes 39 full middle
	// words, so the second top word has its low 7 bits set.
	struct {
		int size, n;
	} cases[] = {{16384, 0},     {16384, 1},     {16384, 31},
		     {16384, 32},    {16384, 33},    {16384, 1023},
		     {16384, 1024},  {16384, 1025},  {16384, 16383},
		     {16384, 16384}, {32768, 32767}, {32768, 32768},
		     {65536, 32768}, {65536, 40001}};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << "/" << c.n);
		Map m = make(c.size, c.n);
		Model mo(c.size, c.n);
		EXPECT_TRUE(matches(m.get(), mo));
		EXPECT_EQ(ibitmap_alloc_index(m.get()), c.n == c.size ? -1 : c.n);
	}
}

TEST(Ibitmap, CreateUnderMemoryShortageLeavesNothing)
{
	// Lets the first budget allocations succeed and the next one fail. The number of frees must
	// then equal the budget, which shows that the blocks already obtained were given back.
	for (int budget = 0; budget < 4; budget++) {
		fake::reset();
		fake::malloc_budget = budget;
		EXPECT_EQ(ibitmap_create(16384, 0), nullptr);
		EXPECT_EQ(fake::free_calls, budget) << "budget " << budget;
	}
	fake::reset();
}

TEST(Ibitmap, AllocatesLowestFirstAndReusesFreed)
{
	Map m = make(16384);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(ibitmap_alloc_index(m.get()), i);
	EXPECT_EQ(m->count, 100);
	EXPECT_EQ(ibitmap_free_index(m.get(), 5), 0);
	EXPECT_EQ(ibitmap_alloc_index(m.get()), 5);
	EXPECT_EQ(ibitmap_alloc_index(m.get()), 100);
}

TEST(Ibitmap, SummaryBitsTrackFullWords)
{
	// At this size no top bits are preset, so whole summary words can be compared with exact
	// values.
	Map m = make(32768);
	for (int i = 0; i < 32; i++)
		ibitmap_alloc_index(m.get());
	EXPECT_EQ(m->middle[0], 1u);
	EXPECT_EQ(m->top[0], 0u);
	for (int i = 32; i < 1024; i++)
		ibitmap_alloc_index(m.get());
	EXPECT_EQ(m->middle[0], FULL);
	EXPECT_EQ(m->top[0], 1u);
	// Freeing any index of the full region clears both levels.
	for (int victim : {0, 517, 1023}) {
		// For victim 517 the leaf word is 16, so middle word 0 becomes all ones except bit 16. The
		// middle word is then no longer full, so its top bit must clear as well. The next
		// allocation returns the victim, as it is the lowest free index.
		EXPECT_EQ(ibitmap_free_index(m.get(), victim), 0);
		EXPECT_EQ(m->top[0], 0u);
		EXPECT_EQ(m->middle[0], ~(1u << (victim / 32)));
		EXPECT_TRUE(summaries_consistent(m.get()));
		EXPECT_EQ(ibitmap_alloc_index(m.get()), victim);
		EXPECT_EQ(m->top[0], 1u);
	}
}

TEST(Ibitmap, FillsCompletelyThenReportsFull)
{
	// The larger size has two top words, so the search also has to move past a full first one.
	for (int size : {16384, 65536}) {
		Map m = make(size);
		for (int i = 0; i < size; i++)
			ASSERT_EQ(ibitmap_alloc_index(m.get()), i);
		EXPECT_EQ(ibitmap_alloc_index(m.get()), -1);
		EXPECT_EQ(m->count, size);
		EXPECT_TRUE(summaries_consistent(m.get()));
		EXPECT_EQ(ibitmap_free_index(m.get(), size - 1), 0);
		EXPECT_EQ(ibitmap_alloc_index(m.get()), size - 1);
	}
}

TEST(Ibitmap, SetAndFreeReportMisuse)
{
	// A refused call must leave the count alone. Otherwise setting 700 twice, or freeing the
	// unused 701, would make it drift from the bits.
	Map m = make(16384);
	EXPECT_EQ(ibitmap_set(m.get(), 700), 0);
	EXPECT_EQ(m->count, 1);
	EXPECT_EQ(ibitmap_set(m.get(), 700), -1);
	EXPECT_EQ(m->count, 1);
	EXPECT_EQ(ibitmap_free_index(m.get(), 701), -1);
	EXPECT_EQ(m->count, 1);
	EXPECT_EQ(ibitmap_free_index(m.get(), 700), 0);
	EXPECT_EQ(ibitmap_free_index(m.get(), 700), -1);
	EXPECT_EQ(m->count, 0);
	// Outside the map: refused instead of writing past the arrays.
	for (int bad : {-1, 16384, 1 << 30}) {
		EXPECT_EQ(ibitmap_set(m.get(), bad), -1);
		EXPECT_EQ(ibitmap_free_index(m.get(), bad), -1);
	}
	EXPECT_TRUE(matches(m.get(), Model(16384)));
}

TEST(Ibitmap, ReserveMarksExactlyTheRangeWithoutCounting)
{
	struct {
		// The ranges cover parts of one word, whole words and crossings of word ends. 30..1057
		// takes the last two bits of leaf word 0, words 1 to 32 whole, and the first two bits of
		// word 33. Ranges that include index 3 also show that an index already in use does not
		// make a longer range fail.
		int first, last;
	} cases[] = {{5, 10},     {0, 1023},    {0, 31},   {31, 32},
		     {1, 30},     {30, 1057},   {32, 63},  {100, 100},
		     {0, 16383},  {16000, 16383}, {1023, 1024}, {33, 2000}};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
		Map m = make(16384);
		Model mo(16384);
		ibitmap_set(m.get(), 3);  // counted, so count must stay 1
		mo.take(3);
		EXPECT_EQ(ibitmap_reserve(m.get(), c.first, c.last), 0);
		for (int i = c.first; i <= c.last; i++)
			mo.mark(i);
		EXPECT_TRUE(matches(m.get(), mo));
	}
}

TEST(Ibitmap, ReserveRejectsBadRanges)
{
	Map m = make(16384);
	EXPECT_EQ(ibitmap_reserve(m.get(), 10, 9), -1);
	EXPECT_EQ(ibitmap_reserve(m.get(), 0, 16384), -1);
	EXPECT_EQ(ibitmap_reserve(m.get(), -5, 10), -1);
	EXPECT_TRUE(matches(m.get(), Model(16384)));
	// A single index already in use: the result of set.
	EXPECT_EQ(ibitmap_reserve(m.get(), 7, 7), 0);
	EXPECT_EQ(ibitmap_reserve(m.get(), 7, 7), -1);
	// The single index gives the result of set, but it is still a reservation and is not counted.
	EXPECT_EQ(m->count, 0);
}

TEST(Ibitmap, InconsistentSummaryPanicsWithTheAssertion)
{
	Map m = make(32768);
	// The search trusts the clear top bit, goes down to middle word 0 and finds no clear bit
	// there, which trips the check on l1. The second half repeats this one level lower, for l0.
	m->middle[0] = FULL;  // the top bit still says "room below"
	try {
		ibitmap_alloc_index(m.get());
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		std::string msg = p.what();
		EXPECT_EQ(msg.rfind("Assertion l1 != -1 (file ", 0), 0u) << msg;
		EXPECT_NE(msg.find("ibitmap.cc, line "), std::string::npos) << msg;
		EXPECT_EQ(msg.substr(msg.size() - 8), " failed!") << msg;
	}
	m->middle[0] = 0;
	m->leaf[0] = FULL;  // the middle bit still says "room below"
	EXPECT_THROW(
	    {
		    try {
			    ibitmap_alloc_index(m.get());
		    } catch (const fake::Panic &p) {
			    EXPECT_NE(std::string(p.what()).find("l0 != -1"),
				      std::string::npos);
			    throw;
		    }
	    },
	    fake::Panic);
	fake::reset();
}

// Random operations, biased first toward filling and then toward emptying
// so the map passes through full words, full middle words and a full map.
TEST(IbitmapProperty, RandomOperationsMatchTheModel)
{
	for (int size : {16384, 32768}) {
		SCOPED_TRACE(size);
		// Seeded with the size, so a failing step number can be reproduced.
		std::mt19937 rng(size);
		Map m = make(size, 40);
		Model mo(size, 40);
		for (int step = 0; step < 60000; step++) {
			// The phase changes after 15000 steps. While filling, 55 of 100 operations allocate
			// and 32 free; while emptying, 20 allocate and 67 free. Sets stay at 10 and
			// reservations at 3.
			bool filling = (step / 15000) % 2 == 0;
			int op = rng() % 100;
			int i = rng() % size;
			// Most indexes near the low end, where allocation lands.
			if (rng() % 2)
				i = rng() % (filling ? 3000 : 1200);
			if (op < (filling ? 55 : 20)) {
				int want = mo.lowest_free();
				ASSERT_EQ(ibitmap_alloc_index(m.get()), want) << step;
				if (want >= 0)
					mo.take(want);
			} else if (op < (filling ? 65 : 30)) {
				int want = mo.used[i] ? -1 : 0;
				ASSERT_EQ(ibitmap_set(m.get(), i), want) << step;
				if (want == 0)
					mo.take(i);
			} else if (op < 97) {
				int want = mo.used[i] ? 0 : -1;
				ASSERT_EQ(ibitmap_free_index(m.get(), i), want) << step;
				if (want == 0)
					mo.release(i);
			} else {
				// A range may span up to 2100 indexes, enough to take in a whole middle word, and
				// is cut off at the end of the map.
				int last = std::min(size - 1, i + (int)(rng() % 2100));
				// One index: the result of set.
				int want = i == last && mo.used[i] ? -1 : 0;
				ASSERT_EQ(ibitmap_reserve(m.get(), i, last), want);
				for (int k = i; k <= last; k++)
					mo.mark(k);
			}
			// The full comparison runs at intervals, then after each of the last 299 steps. The
			// results of single operations are checked at all steps.
			if (step % 97 == 0 || step > 59700) {
				ASSERT_TRUE(matches(m.get(), mo)) << "step " << step;
			}
		}
	}
}

TEST(IbitmapDep, SkipsPositionsFreeInOnlyOneMap)
{
	Map a = make(16384), b = make(16384);
	// Word 0: a has 0..15 free, b has 16..31 free; nothing in common.
	ibitmap_reserve(a.get(), 16, 31);
	ibitmap_reserve(b.get(), 0, 15);
	// Word 1: a is free only at 40, b only at 41 and 45; a at 45 too.
	ibitmap_reserve(a.get(), 32, 63);
	ibitmap_free_index(a.get(), 40);
	ibitmap_free_index(a.get(), 45);
	ibitmap_reserve(b.get(), 32, 63);
	ibitmap_free_index(b.get(), 41);
	ibitmap_free_index(b.get(), 45);
	// Reserving did not count, but the two frees in each map did, so both counts stand at -2.
	// Setting them to 0 lets the checks below expect plain values.
	a->count = b->count = 0;
	EXPECT_EQ(ibitmap_alloc_index_with_dep(a.get(), b.get()), 45);
	EXPECT_TRUE(bit(a.get(), 45) && bit(b.get(), 45));
	EXPECT_EQ(a->count, 1);
	EXPECT_EQ(b->count, 1);
	// Index 40 is still free in a alone and 41 in b alone, so the first two words offer nothing
	// more and the search goes on to word 2.
	EXPECT_EQ(ibitmap_alloc_index_with_dep(a.get(), b.get()), 64);
}

TEST(IbitmapDep, FullInEitherMapGivesMinusOne)
{
	// Neither map is full: a has its upper half free and b its lower half. With no index free in
	// both, the call fails and must not leave one taken in a.
	Map a = make(16384), b = make(16384);
	ibitmap_reserve(a.get(), 0, 8191);
	ibitmap_reserve(b.get(), 8192, 16383);
	EXPECT_EQ(ibitmap_alloc_index_with_dep(a.get(), b.get()), -1);
	EXPECT_EQ(a->count, 0);
}

TEST(IbitmapProperty, DependencyAllocationMatchesTheModel)
{
	for (int size : {16384, 65536}) {
		SCOPED_TRACE(size);
		std::mt19937 rng(77 + size);
		Map a = make(size), b = make(size);
		Model ma(size), mb(size);
		for (int step = 0; step < 20000; step++) {
			int op = rng() % 10;
			bool on_a = rng() % 2;
			struct ibitmap *m = on_a ? a.get() : b.get();
			Model &mo = on_a ? ma : mb;
			// The first 10000 steps stay below 3000 so that the two maps fill up and conflict.
			// Later ones use the whole range.
			int i = rng() % (step < 10000 ? 3000 : size);
			if (op < 4) {
				int want = lowest_common(ma, mb, 0, size);
				ASSERT_EQ(ibitmap_alloc_index_with_dep(a.get(), b.get()),
					  want) << step;
				if (want >= 0) {
					ma.take(want);
					mb.take(want);
				}
			} else if (op < 7) {
				// Here the model follows the library's own answer. A wrong answer would leave the
				// two apart and show up in the comparison below.
				if (ibitmap_set(m, i) == 0)
					mo.take(i);
			} else if (ibitmap_free_index(m, i) == 0) {
				mo.release(i);
			}
			if (step % 101 == 0) {
				ASSERT_TRUE(matches(a.get(), ma)) << step;
				ASSERT_TRUE(matches(b.get(), mb)) << step;
			}
		}
	}
}

TEST(IbitmapPool, StartsAtThePoolModuloAndWraps)
{
	Map g = make(65536), m = make(16384);
	int idx = -1;
	// Pool 7 of 4 is pool 3.
	ASSERT_EQ(ibitmap_alloc_index_from_pool(m.get(), g.get(), 7, &idx), 0);
	// The index handed out belongs to the global map: the pool's start plus the position in m.
	// Position 0 of pool 3 is 49152, while m marks 0.
	EXPECT_EQ(idx, 3 * 16384);
	EXPECT_TRUE(bit(g.get(), 3 * 16384));
	EXPECT_TRUE(bit(m.get(), 0));
	EXPECT_EQ(g->count, 1);
	EXPECT_EQ(m->count, 1);
	// With pool 3 of the global map full, pool 0 is next.
	ibitmap_reserve(g.get(), 3 * 16384, 4 * 16384 - 1);
	ASSERT_EQ(ibitmap_alloc_index_from_pool(m.get(), g.get(), 3, &idx), 0);
	EXPECT_EQ(idx, 1);  // m's index 0 is taken
	ibitmap_reserve(g.get(), 0, 2 * 16384 - 1);
	ASSERT_EQ(ibitmap_alloc_index_from_pool(m.get(), g.get(), 3, &idx), 0);
	// Pool 3 is full, and so now are pools 0 and 1, so the search wraps round to pool 2. Positions
	// 0 and 1 of m are taken, which leaves position 2, or 32770 in the global map.
	EXPECT_EQ(idx, 2 * 16384 + 2);
}

TEST(IbitmapPool, ErrorsAndFullMaps)
{
	Map g = make(32768), m = make(16384), big = make(65536);
	int idx = 12345;
	// The map of one pool may not be larger than the global map, and a negative pool is refused.
	// On these errors and on a full global map the caller's index keeps its old value.
	EXPECT_EQ(ibitmap_alloc_index_from_pool(big.get(), g.get(), 0, &idx), EINVAL);
	EXPECT_EQ(ibitmap_alloc_index_from_pool(m.get(), g.get(), -1, &idx), EINVAL);
	ibitmap_reserve(g.get(), 0, 32767);
	EXPECT_EQ(ibitmap_alloc_index_from_pool(m.get(), g.get(), 1, &idx), ENOMEM);
	EXPECT_EQ(idx, 12345);
	EXPECT_EQ(m->count, 0);
}

// A map of one pool over a larger global map, with the pool at an odd half
// of a top word (its top word is shifted to line up).
TEST(IbitmapProperty, PoolAllocationMatchesTheModel)
{
	struct {
		int gsize, msize;
	} cases[] = {{32768, 16384}, {65536, 16384}, {65536, 32768},
		     {16384, 16384}};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << c.gsize << "/" << c.msize);
		std::mt19937 rng(c.gsize ^ c.msize);
		Map g = make(c.gsize), m = make(c.msize);
		Model mg(c.gsize), mm(c.msize);
		int pools = c.gsize / c.msize;
		for (int step = 0; step < 12000; step++) {
			int op = rng() % 10;
			if (op < 5) {
				int pool = rng() % 9, want = -1, p = pool % pools;
				// Pools are tried in turn from the one asked for, and the first with a common free
				// position wins, even if an earlier pool has a lower index free. A pool number up
				// to 8 also tests the modulo.
				for (int t = 0; t < pools && want < 0; t++) {
					int start = p * c.msize;
					int k = lowest_common(mm, mg, start, c.msize);
					if (k >= 0)
						want = start + k;
					p = (p + 1) % pools;
				}
				int idx = -1;
				int r = ibitmap_alloc_index_from_pool(m.get(), g.get(),
								      pool, &idx);
				ASSERT_EQ(r, want < 0 ? ENOMEM : 0) << step;
				if (want >= 0) {
					ASSERT_EQ(idx, want) << step;
					mg.take(want);
					// The remainder turns the global index back into the position within the pool,
					// which is the index m uses.
					mm.take(want % c.msize);
				}
			} else if (op < 8) {
				// Keep the global map busy so pools fill and wrap.
				int i = rng() % c.gsize;
				int last = std::min(c.gsize - 1, i + (int)(rng() % 600));
				ibitmap_reserve(g.get(), i, last);
				for (int k = i; k <= last; k++)
					mg.mark(k);
			} else {
				// Frees in one map without touching the other, so a position can be free in m yet
				// taken in some pools, and the reverse.
				bool on_g = rng() % 2;
				Model &mo = on_g ? mg : mm;
				int i = rng() % (int)mo.used.size();
				if (ibitmap_free_index(on_g ? g.get() : m.get(), i) == 0)
					mo.release(i);
			}
			if (step % 97 == 0) {
				ASSERT_TRUE(matches(g.get(), mg)) << step;
				ASSERT_TRUE(matches(m.get(), mm)) << step;
			}
		}
	}
}

TEST(IbitmapSync, CopiesStateIntoAnEmptyMap)
{
	Map src = make(16384, 100), dst = make(16384);
	for (int i : {200, 4000, 9999})
		ibitmap_set(src.get(), i);
	// The range includes 4000, which was already set and counted, so the count stays at 3. The 100
	// pre-marked indexes are not counted either.
	ibitmap_reserve(src.get(), 2048, 4095);
	ASSERT_EQ(ibitmap_sync_maps(dst.get(), src.get()), 0);
	EXPECT_EQ(dst->count, 3);
	EXPECT_EQ(memcmp(dst->leaf, src->leaf, 16384 / 8), 0);
	EXPECT_EQ(memcmp(dst->middle, src->middle, 16 * 4), 0);
	EXPECT_EQ(dst->top[0], src->top[0]);
	EXPECT_EQ(ibitmap_alloc_index(dst.get()), 100);
}

TEST(IbitmapSync, RefusesBusyOrSmallerDestinations)
{
	Map src = make(32768), dst = make(32768), small = make(16384);
	ibitmap_set(dst.get(), 1);
	// The destination already has an index in use, and copying over it would lose that index. Its
	// bit must still be set after the refusal.
	EXPECT_EQ(ibitmap_sync_maps(dst.get(), src.get()), -1);
	EXPECT_EQ(ibitmap_sync_maps(small.get(), src.get()), -1);
	EXPECT_TRUE(bit(dst.get(), 1));
}

TEST(IbitmapSync, LargerDestinationKeepsItsUpperIndexesReachable)
{
	Map src = make(16384), dst = make(32768);
	// The source's only top word is now all ones, half of it from the preset bits. Copied
	// unchanged, it would make indexes 16384 to 32767 of the destination look full, although they
	// are free.
	ibitmap_reserve(src.get(), 0, 16383);
	ASSERT_EQ(ibitmap_sync_maps(dst.get(), src.get()), 0);
	EXPECT_TRUE(summaries_consistent(dst.get()));
	EXPECT_EQ(ibitmap_alloc_index(dst.get()), 16384);
}

} // namespace
