// Unit numbers against a set of allocated units. After each step the
// header's structure is read back: the units it describes, its counts, and
// the tidiness rules that keep its memory bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/unr.h"

namespace {

class Unr : public ::testing::Test {
protected:
	struct mtx mtx;

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		mtx_init(&mtx, "unr test", nullptr, MTX_DEF);
		if (!mtx_initialized(&unitmtx))
			mtx_init(&unitmtx, "unit# allocation", nullptr, MTX_DEF);
	}
	void TearDown() override { fake::reset(); }
};

bool is_bitmap(const struct unrhdr *uh, const struct unr *up)
{
	return up->ptr != uh && up->ptr != nullptr;
}

bool bitmap_bit(const struct unr *up, u_int k)
{
	auto *ub = (const struct unrb *)up->ptr;
	return (ub->map[k / 8] >> (k % 8)) & 1;
}

// What the header says is allocated, after checking its shape.
::testing::AssertionResult shape_ok(const struct unrhdr *uh,
				    const std::set<u_int> &model)
{
	// Indexed by unit - low; a vector keeps the allocator's churn low.
	std::vector<bool> got(uh->high - uh->low + 1);
	u_int unit = uh->low;
	for (u_int i = 0; i < uh->first; i++)
		got[unit++ - uh->low] = true;
	u_int records = 0;
	const struct unr *prev = nullptr;
	const struct unr *up;
	TAILQ_FOREACH(up, &uh->head, list) {
		records++;
		if (up->len == 0)
			return ::testing::AssertionFailure() << "empty item";
		if (prev != nullptr && !is_bitmap(uh, up) && prev->ptr == up->ptr)
			return ::testing::AssertionFailure() << "unmerged runs";
		if (is_bitmap(uh, up)) {
			records++;
			auto *ub = (const struct unrb *)up->ptr;
			u_int set = 0;
			if (up->len > UNR_NBITS)
				return ::testing::AssertionFailure() << "bitmap too long";
			for (u_int k = 0; k < up->len; k++)
				if (bitmap_bit(up, k)) {
					set++;
					got[unit + k - uh->low] = true;
				}
			if (set != ub->busy || set == 0 || set == up->len)
				return ::testing::AssertionFailure()
				       << "bitmap busy " << (int)ub->busy << " set " << set
				       << " len " << up->len;
		} else if (up->ptr == uh) {
			for (u_int k = 0; k < up->len; k++)
				got[unit + k - uh->low] = true;
		}
		unit += up->len;
		prev = up;
	}
	const struct unr *head = TAILQ_FIRST(&uh->head);
	const struct unr *tail = TAILQ_LAST(&uh->head, unrhd);
	if (head != nullptr && head->ptr == uh)
		return ::testing::AssertionFailure() << "allocated run at the head";
	if (tail != nullptr && tail->ptr == nullptr)
		return ::testing::AssertionFailure() << "free run at the tail";
	if (unit + uh->last != uh->high + 1)
		return ::testing::AssertionFailure() << "units do not add up";
	if (records != uh->alloc)
		return ::testing::AssertionFailure()
		       << "alloc " << uh->alloc << " records " << records;
	if (uh->busy != model.size())
		return ::testing::AssertionFailure() << "busy " << uh->busy;
	for (u_int u : model)
		if (!got[u - uh->low])
			return ::testing::AssertionFailure() << "unit " << u << " not allocated";
	if ((size_t)std::count(got.begin(), got.end(), true) != model.size())
		return ::testing::AssertionFailure() << "extra units allocated";
	return ::testing::AssertionSuccess();
}

TEST_F(Unr, HandsOutTheRangeInOrderThenMinusOne)
{
	struct unrhdr *uh = new_unrhdr(0, 9, &mtx);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(alloc_unr(uh), i);
	EXPECT_EQ(alloc_unr(uh), -1);
	EXPECT_EQ(uh->first, 10u);
	EXPECT_EQ(uh->last, 0u);
	EXPECT_EQ(uh->alloc, 0u);
	delete_unrhdr(uh);
}

TEST_F(Unr, RangeOffsetAndSingleUnit)
{
	struct unrhdr *uh = new_unrhdr(1000, 1000, nullptr);
	EXPECT_EQ(uh->mtx, &unitmtx);
	EXPECT_EQ(alloc_unr(uh), 1000);
	EXPECT_EQ(alloc_unr(uh), -1);
	free_unr(uh, 1000);
	EXPECT_EQ(alloc_unr(uh), 1000);
	free_unr(uh, 1000);
	delete_unrhdr(uh);
}

TEST_F(Unr, FreeingTheNewestUnitOnlyMovesCounters)
{
	struct unrhdr *uh = new_unrhdr(0, 99, &mtx);
	for (int i = 0; i < 20; i++)
		alloc_unr(uh);
	int mallocs = fake::malloc_calls, frees = fake::free_calls;
	free_unr(uh, 19);
	EXPECT_EQ(uh->first, 19u);
	EXPECT_EQ(uh->last, 81u);
	EXPECT_EQ(uh->alloc, 0u);
	EXPECT_TRUE(TAILQ_EMPTY(&uh->head));
	// The two spare records were given back.
	EXPECT_EQ(fake::malloc_calls, mallocs + 2);
	EXPECT_EQ(fake::free_calls, frees + 2);
	delete_unrhdr(uh);
}

TEST_F(Unr, HolesAreReusedLowestFirstAndPacked)
{
	struct unrhdr *uh = new_unrhdr(0, 99, &mtx);
	std::set<u_int> model;
	for (u_int i = 0; i < 100; i++) {
		alloc_unr(uh);
		model.insert(i);
	}
	u_int most = 0;
	for (u_int i = 0; i < 100; i += 2) {
		free_unr(uh, i);
		model.erase(i);
		ASSERT_TRUE(shape_ok(uh, model)) << "after freeing " << i;
		most = std::max(most, uh->alloc);
	}
	// Fifty holes fit one bitmap: a handful of records, not fifty.
	EXPECT_LE(most, 4u);
	for (u_int i = 0; i < 100; i += 2) {
		EXPECT_EQ(alloc_unr(uh), (int)i);
		model.insert(i);
		ASSERT_TRUE(shape_ok(uh, model));
	}
	EXPECT_EQ(uh->first, 100u);
	EXPECT_EQ(uh->alloc, 0u);
	delete_unrhdr(uh);
}

TEST_F(Unr, FreeingEverythingEmptiesTheList)
{
	struct unrhdr *uh = new_unrhdr(5, 404, &mtx);
	std::vector<u_int> units;
	for (int i = 0; i < 400; i++)
		units.push_back(alloc_unr(uh));
	std::mt19937 rng(9);
	std::shuffle(units.begin(), units.end(), rng);
	std::set<u_int> model(units.begin(), units.end());
	for (u_int u : units) {
		free_unr(uh, u);
		model.erase(u);
		ASSERT_TRUE(shape_ok(uh, model));
	}
	EXPECT_TRUE(TAILQ_EMPTY(&uh->head));
	EXPECT_EQ(uh->first, 0u);
	EXPECT_EQ(uh->last, 400u);
	EXPECT_EQ(uh->busy, 0u);
	EXPECT_EQ(uh->alloc, 0u);
	delete_unrhdr(uh);
}

// Misuse must stop with a message, never corrupt the counts or walk off
// the list.
TEST_F(Unr, FreeingAFreeOrForeignUnitPanics)
{
	struct unrhdr *uh = new_unrhdr(10, 299, &mtx);
	for (int i = 0; i < 150; i++)
		alloc_unr(uh);
	free_unr(uh, 50);   // a free run in the list
	free_unr(uh, 100);
	for (int i = 60; i < 90; i += 3)  // a bitmap
		free_unr(uh, i);
	struct {
		u_int unit;
		const char *msg;
	} cases[] = {
	    {9, "free_unr: unit 9 outside 10..299"},
	    {300, "free_unr: unit 300 outside 10..299"},
	    {0xffffffffu, "free_unr: unit 4294967295 outside 10..299"},
	    {50, "free_unr: unit 50 is not allocated"},    // a free run
	    {63, "free_unr: unit 63 is not allocated"},    // inside a bitmap
	    {200, "free_unr: unit 200 is not allocated"},  // in the free tail
	    {299, "free_unr: unit 299 is not allocated"},
	};
	for (auto c : cases) {
		u_int busy = uh->busy;
		// The panic strands the two spare records free_unr allocated.
		__lsan::ScopedDisabler stranded;
		try {
			free_unr(uh, c.unit);
			ADD_FAILURE() << "no panic for " << c.unit;
		} catch (const fake::Panic &p) {
			EXPECT_EQ(std::string(p.what()), c.msg);
		}
		EXPECT_EQ(uh->busy, busy);
		// The panic left the header's mutex held; let go of it.
		if (mtx_owned(&mtx))
			mtx_unlock(&mtx);
	}
	delete_unrhdr(uh);
}

TEST_F(Unr, NewHeaderRejectsUnusableRanges)
{
	EXPECT_THROW(new_unrhdr(10, 9, &mtx), fake::Panic);
	EXPECT_THROW(new_unrhdr(-1, 9, &mtx), fake::Panic);
	struct unrhdr *uh = new_unrhdr(0, 0x7fffffff, &mtx);
	EXPECT_EQ(uh->last, 0x80000000u);
	EXPECT_EQ(alloc_unr(uh), 0);
	delete_unrhdr(uh);
}

// Random allocation and freeing, in phases that fragment the set and then
// fill it in again, so runs, bitmaps and their merges all occur.
TEST_F(Unr, RandomOperationsMatchTheModel)
{
	for (u_int range : {50u, 300u, 3000u}) {
		SCOPED_TRACE(range);
		std::mt19937 rng(range);
		struct unrhdr *uh = new_unrhdr(7, 7 + range - 1, &mtx);
		std::set<u_int> model;
		for (int step = 0; step < 6000; step++) {
			int phase = (step / 1000) % 3;  // fill, fragment, drain
			int alloc_pct = phase == 0 ? 80 : phase == 1 ? 50 : 25;
			if ((int)(rng() % 100) < alloc_pct) {
				int want = -1;
				for (u_int u = 7; u < 7 + range; u++)
					if (!model.count(u)) {
						want = (int)u;
						break;
					}
				ASSERT_EQ(alloc_unr(uh), want) << step;
				if (want >= 0)
					model.insert(want);
			} else if (!model.empty()) {
				auto it = model.lower_bound(7 + rng() % range);
				if (it == model.end())
					it = model.begin();
				free_unr(uh, *it);
				model.erase(it);
			}
			ASSERT_TRUE(shape_ok(uh, model)) << "step " << step;
		}
		for (u_int u : std::set<u_int>(model))
			free_unr(uh, u);
		EXPECT_EQ(uh->alloc, 0u);
		EXPECT_EQ(uh->last, range);
		delete_unrhdr(uh);
	}
}

TEST_F(Unr, AllocationWaitsForTheMutex)
{
	struct unrhdr *uh = new_unrhdr(0, 9, &mtx);
	int got = -2;
	mtx_lock(&mtx);
	auto *k = fake::spawn("allocator", 120, [&] { got = alloc_unr(uh); });
	EXPECT_EQ(fake::run(), 1);  // blocked on the header's mutex
	EXPECT_EQ(got, -2);
	EXPECT_EQ(alloc_unrl(uh), 0);  // the holder may allocate directly
	mtx_unlock(&mtx);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(got, 1);
	delete_unrhdr(uh);
}

// The spare records are allocated before the mutex is taken, so nothing
// sleeps while it is held.
TEST_F(Unr, FreeAllocatesBeforeLocking)
{
	struct unrhdr *uh = new_unrhdr(0, 9, &mtx);
	for (int i = 0; i < 5; i++)
		alloc_unr(uh);
	mtx_lock(&mtx);
	int calls = -1;
	auto *k = fake::spawn("freer", 120, [&] {
		calls = fake::malloc_calls;
		free_unr(uh, 2);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(fake::malloc_calls, calls + 2);
	EXPECT_EQ(uh->busy, 5u);
	mtx_unlock(&mtx);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(uh->busy, 4u);
	delete_unrhdr(uh);
}

} // namespace
