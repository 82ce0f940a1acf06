// The radix bitmap allocator against a vector of free blocks: a run of n
// blocks is the lowest-addressed one lying inside one 32-block leaf.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "fakes.h"
#include "sys/blist.h"

namespace {

struct Model {
	std::vector<bool> free;
	daddr_t nfree = 0;
	explicit Model(daddr_t n) : free(n) {}
	daddr_t count() const { return nfree; }
	daddr_t alloc(int n)
	{
		daddr_t size = free.size();
		if (nfree < n)
			return SWAPBLK_NONE;
		for (daddr_t leaf = 0; leaf < size; leaf += 32) {
			for (daddr_t j = 0; j + n <= 32 && leaf + j + n <= size; j++) {
				bool ok = true;
				for (int k = 0; k < n && ok; k++)
					ok = free[leaf + j + k];
				if (ok) {
					set(leaf + j, n, false);
					return leaf + j;
				}
			}
		}
		return SWAPBLK_NONE;
	}
	void set(daddr_t first, daddr_t n, bool v)
	{
		for (daddr_t i = first; i < first + n; i++) {
			nfree += (daddr_t)v - (daddr_t)free[i];
			free[i] = v;
		}
	}
	bool all(daddr_t first, daddr_t n, bool v) const
	{
		for (daddr_t i = first; i < first + n; i++)
			if (free[i] != v)
				return false;
		return true;
	}
};

std::string panic_of(const std::function<void()> &f)
{
	try {
		f();
	} catch (const fake::Panic &p) {
		fake::reset();
		return p.what();
	}
	return "(no panic)";
}

// Reads the whole state back block by block (destroys it).
::testing::AssertionResult drained_matches(blist_t bl, const Model &m)
{
	if (bl->bl_free != m.count())
		return ::testing::AssertionFailure()
		       << "free " << bl->bl_free << " != " << m.count();
	for (daddr_t i = 0; i < (daddr_t)m.free.size(); i++)
		if (blist_fill(bl, i, 1) != (m.free[i] ? 1 : 0))
			return ::testing::AssertionFailure() << "block " << i;
	if (bl->bl_free != 0)
		return ::testing::AssertionFailure() << "free after draining";
	return ::testing::AssertionSuccess();
}

TEST(Blist, CreateShapesTheTree)
{
	struct {
		daddr_t blocks, radix, skip, nodes;
	} cases[] = {
	    {1, 32, 0, 1},        {32, 32, 0, 1},       {33, 512, 16, 4},
	    {100, 512, 16, 6},    {512, 512, 16, 17},   {513, 8192, 272, 36},
	    {8192, 8192, 272, 273},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.blocks);
		blist_t bl = blist_create(c.blocks);
		ASSERT_NE(bl, nullptr);
		EXPECT_EQ(bl->bl_blocks, c.blocks);
		EXPECT_EQ(bl->bl_radix, c.radix);
		EXPECT_EQ(bl->bl_skip, c.skip);
		EXPECT_EQ(bl->bl_rootblks, c.nodes);
		EXPECT_EQ(bl->bl_free, 0);
		EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
		blist_destroy(bl);
	}
	blist_t bl = blist_create(100);
	// Children 1-4 are leaves (the fourth partly inside); 5 terminates.
	EXPECT_EQ(bl->bl_root[4].bm_bighint, 0);
	EXPECT_EQ(bl->bl_root[5].bm_bighint, -1);
	blist_destroy(bl);
	EXPECT_EQ(blist_create(0), nullptr);
	EXPECT_EQ(blist_create(-5), nullptr);
	EXPECT_EQ(blist_create(SWAPBLK_NONE + 1), nullptr);
}

TEST(Blist, AllocationsStayInsideLeaves)
{
	blist_t bl = blist_create(100);
	blist_free(bl, 0, 100);
	EXPECT_EQ(bl->bl_free, 100);
	EXPECT_EQ(blist_alloc(bl, 32), 0);
	EXPECT_EQ(blist_alloc(bl, 32), 32);
	EXPECT_EQ(blist_alloc(bl, 32), 64);
	EXPECT_EQ(blist_alloc(bl, 32), SWAPBLK_NONE);  // only 4 blocks left
	EXPECT_EQ(blist_alloc(bl, 4), 96);
	EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
	EXPECT_EQ(bl->bl_free, 0);
	// A run of 3 never spans two leaves, even when free blocks touch.
	blist_free(bl, 30, 4);
	EXPECT_EQ(blist_alloc(bl, 3), SWAPBLK_NONE);
	EXPECT_EQ(blist_alloc(bl, 2), 30);
	EXPECT_EQ(blist_alloc(bl, 2), 32);
	blist_destroy(bl);
}

TEST(Blist, OversizedRequests)
{
	blist_t bl = blist_create(512);
	EXPECT_EQ(blist_alloc(bl, 33), SWAPBLK_NONE);  // nothing free: no panic
	blist_free(bl, 0, 512);
	EXPECT_EQ(panic_of([&] { blist_alloc(bl, 33); }),
		  "blist_meta_alloc: allocation too large");
	blist_destroy(bl);
	// A single-leaf tree just fails.
	bl = blist_create(20);
	blist_free(bl, 0, 20);
	EXPECT_EQ(blist_alloc(bl, 33), SWAPBLK_NONE);
	EXPECT_EQ(blist_alloc(bl, 0), SWAPBLK_NONE);
	EXPECT_EQ(blist_alloc(bl, 20), 0);
	blist_destroy(bl);
	EXPECT_EQ(blist_alloc(nullptr, 1), SWAPBLK_NONE);
	blist_free(nullptr, 0, 1);
	EXPECT_EQ(blist_fill(nullptr, 0, 1), 0);
}

TEST(Blist, FreeingFreeBlocksPanics)
{
	blist_t bl = blist_create(1000);
	blist_free(bl, 0, 1000);
	blist_alloc(bl, 10);  // 0..9
	EXPECT_EQ(panic_of([&] { blist_free(bl, 5, 10); }),
		  "blst_radix_free: freeing free block");
	blist_destroy(bl);

	bl = blist_create(1000);
	blist_free(bl, 512, 100);
	EXPECT_EQ(panic_of([&] { blist_free(bl, 512, 512 - 24); }).rfind(
		      "blst_meta_free: freeing already free blocks (488) ", 0),
		  0u);
	blist_destroy(bl);
}

TEST(Blist, RangesOutsideTheBlocksPanic)
{
	blist_t bl = blist_create(100);
	// Inside the tree's radix but past its blocks: refused, not marked.
	EXPECT_EQ(panic_of([&] { blist_free(bl, 96, 10); }),
		  "blst_meta_free: freeing unexpected range");
	EXPECT_EQ(panic_of([&] { blist_free(bl, -1, 2); }),
		  "blst_meta_free: freeing unexpected range");
	EXPECT_EQ(panic_of([&] { blist_fill(bl, 50, 51); }),
		  "blst_meta_fill: filling unexpected range");
	EXPECT_EQ(bl->bl_free, 0);
	blist_destroy(bl);
}

TEST(Blist, FillCountsWhatWasFree)
{
	blist_t bl = blist_create(1000);
	blist_free(bl, 100, 50);
	EXPECT_EQ(blist_fill(bl, 75, 50), 25);  // 100..124 were free
	EXPECT_EQ(bl->bl_free, 25);
	EXPECT_EQ(blist_fill(bl, 0, 1000), 25);
	EXPECT_EQ(bl->bl_free, 0);
	EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
	blist_free(bl, 0, 1000);
	EXPECT_EQ(blist_fill(bl, 0, 1000), 1000);
	blist_destroy(bl);
}

// Filling a whole subtree leaves its children as they were; a later free of
// part of it must not bring their old free blocks back to life.
TEST(Blist, PartFreeAfterFillingAWholeSubtree)
{
	struct {
		daddr_t blocks, node, radix;
	} cases[] = {
	    {512, 0, 512},        // the root, leaf children
	    {8192, 512, 512},     // an inner node below the root
	    {70000, 8192, 8192},  // an inner node with inner children
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.blocks);
		blist_t bl = blist_create(c.blocks);
		Model m(c.blocks);
		blist_free(bl, 0, c.blocks);
		m.set(0, c.blocks, true);
		// Free blocks left in the node's first and last leaves.
		blist_fill(bl, c.node + 3, 2);
		blist_fill(bl, c.node + c.radix - 20, 1);
		EXPECT_EQ(blist_fill(bl, c.node, c.radix), c.radix - 3);
		m.set(c.node, c.radix, false);
		blist_free(bl, c.node + 100, 10);
		m.set(c.node + 100, 10, true);
		// Before anything takes the 10 free blocks (the count would then
		// say "nothing free" and hide the leaves).
		EXPECT_EQ(blist_fill(bl, c.node + c.radix - 32, 32), 0);
		EXPECT_EQ(blist_fill(bl, c.node, 32), 0);
		EXPECT_TRUE(drained_matches(bl, m));
		blist_destroy(bl);
	}
}

TEST(Blist, ResizeKeepsStateAndFreesTheNewPart)
{
	blist_t bl = blist_create(100);
	blist_free(bl, 0, 100);
	blist_fill(bl, 10, 20);
	blist_fill(bl, 70, 5);
	Model m(3000);
	m.set(0, 100, true);
	m.set(10, 20, false);
	m.set(70, 5, false);
	m.set(100, 2900, true);
	blist_resize(&bl, 3000, 1);
	EXPECT_EQ(bl->bl_blocks, 3000);
	EXPECT_TRUE(drained_matches(bl, m));
	blist_destroy(bl);

	// Without the flag the added blocks stay allocated; shrinking drops
	// the blocks past the new end.
	bl = blist_create(100);
	blist_free(bl, 40, 60);
	blist_resize(&bl, 200, 0);
	EXPECT_EQ(bl->bl_free, 60);
	blist_resize(&bl, 50, 1);
	Model s(50);
	s.set(40, 10, true);
	EXPECT_TRUE(drained_matches(bl, s));
	blist_destroy(bl);
}

// Random allocations, frees, fills and resizes across sizes with one, two
// and three levels of inner nodes.
TEST(BlistProperty, RandomOperationsMatchTheModel)
{
	for (daddr_t blocks : {7, 32, 100, 513, 4100, 9000, 70000}) {
		SCOPED_TRACE(blocks);
		std::mt19937 rng(blocks);
		blist_t bl = blist_create(blocks);
		Model m(blocks);
		blist_free(bl, 0, blocks);
		m.set(0, blocks, true);
		std::vector<std::pair<daddr_t, int>> runs;  // allocated by us
		for (int step = 0; step < 4000; step++) {
			int op = rng() % 100;
			daddr_t size = m.free.size();
			if (op < 50) {
				int n = rng() % 4 == 0 ? 1 + rng() % 32 : 1 + rng() % 4;
				daddr_t want = m.alloc(n);
				ASSERT_EQ(blist_alloc(bl, n), want) << step << " n " << n;
				if (want != SWAPBLK_NONE)
					runs.push_back({want, n});
			} else if (op < 80 && !runs.empty()) {
				size_t k = rng() % runs.size();
				auto [first, n] = runs[k];
				runs.erase(runs.begin() + k);
				if (first + n > size || !m.all(first, n, false))
					continue;  // cut off by a resize, or refilled
				blist_free(bl, first, n);
				m.set(first, n, true);
			} else if (op < 88) {
				daddr_t first = rng() % size;
				daddr_t n = std::min<daddr_t>(size - first, rng() % 200);
				daddr_t want = 0;
				for (daddr_t i = first; i < first + n; i++)
					want += m.free[i];
				ASSERT_EQ(blist_fill(bl, first, n), want) << step;
				m.set(first, n, false);
			} else if (op < 97) {
				// Free every maximal allocated stretch of a window.
				daddr_t first = rng() % size;
				daddr_t end = std::min<daddr_t>(size, first + rng() % 3000);
				for (daddr_t i = first; i < end;) {
					if (m.free[i]) {
						i++;
						continue;
					}
					daddr_t j = i;
					while (j < end && !m.free[j])
						j++;
					blist_free(bl, i, j - i);
					m.set(i, j - i, true);
					i = j;
				}
			} else {
				daddr_t to = std::max<daddr_t>(1, blocks / 2 + rng() % blocks);
				bool freenew = rng() % 2;
				blist_resize(&bl, to, freenew);
				Model next(to);
				for (daddr_t i = 0; i < to; i++)
					next.set(i, 1, i < size ? (bool)m.free[i] : freenew);
				m = next;
			}
			ASSERT_EQ(bl->bl_free, m.count()) << step;
		}
		EXPECT_TRUE(drained_matches(bl, m));
		blist_destroy(bl);
	}
}

} // namespace
