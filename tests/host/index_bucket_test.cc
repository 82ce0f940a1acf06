// Index buckets: the lowest-free scan across words, exact ranges, the magic.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "fakes.h"
#include "sys/errno.h"
#include "sys/index_bucket.h"

namespace {

// The range 1025 to 2048 is drained in full first, so the two returned indexes are the only free
// ones and must come back lowest first. Since 0 is the answer for an empty bucket, it can't be
// mistaken for an index here.
TEST(IndexBucket, HandsOutInOrderAndReusesReturned)
{
	struct index_bucket *b = index_bucket_init(1025, 1024);
	ASSERT_NE(b, nullptr);
	for (uint32_t i = 1025; i < 1025 + 1024; i++)
		ASSERT_EQ(index_bucket_get(b), i);
	EXPECT_EQ(index_bucket_get(b), 0u);  // exhausted
	EXPECT_EQ(index_bucket_return(b, 1030), 0);
	EXPECT_EQ(index_bucket_return(b, 2000), 0);
	EXPECT_EQ(index_bucket_get(b), 1030u);
	EXPECT_EQ(index_bucket_get(b), 2000u);
	index_bucket_destroy(b);
}

// Indexes taken by number in every word position, across word ends: the
// lowest-free scan then hands out exactly the others, in order.
TEST(IndexBucket, SpecificIndexesLandInTheirOwnWordAndBit)
{
	struct index_bucket *b = index_bucket_init(1025, 1024);
	ASSERT_NE(b, nullptr);
	// Offsets on both sides of the 32-bit word ends (31/32, 63/64, 95/96), plus the very first and
	// last of the bucket.
	const std::set<uint32_t> taken = {0, 1, 30, 31, 32, 33, 61, 62, 63, 64, 65,
					   95, 96, 97, 500, 1022, 1023};
	for (uint32_t off : taken)
		EXPECT_EQ(index_bucket_get_specific(b, 1025 + off), 0) << off;
	std::vector<uint32_t> got, want;
	// Draining stops at the 0 that marks exhaustion, which leaves 1024 - 17 = 1007 indexes in got.
	for (uint32_t i; (i = index_bucket_get(b)) != 0;)
		got.push_back(i);
	for (uint32_t off = 0; off < 1024; off++)
		if (!taken.count(off))
			want.push_back(1025 + off);
	EXPECT_EQ(got, want);
	// The second return must fail, which shows that the first one freed exactly this index.
	for (uint32_t off : taken) {
		EXPECT_EQ(index_bucket_return(b, 1025 + off), 0) << off;
		EXPECT_EQ(index_bucket_return(b, 1025 + off), ENOENT) << off;
	}
	index_bucket_destroy(b);
}

TEST(IndexBucket, RangeAndStateErrors)
{
	struct index_bucket *b = index_bucket_init(100, 50);
	ASSERT_NE(b, nullptr);
	struct {
		uint32_t index;
		int get_specific, ret;
	} cases[] = {
	    {99, EINVAL, EINVAL},  {150, EINVAL, EINVAL}, {0, EINVAL, EINVAL},
	    {0xffffffffu, EINVAL, EINVAL}, {100, 0, 0}, {149, 0, 0},
	};
	// The valid range is 100 to 149. The two good rows take and give back their index, so the
	// bucket is wholly free again after the loop.
	for (auto c : cases) {
		EXPECT_EQ(index_bucket_get_specific(b, c.index), c.get_specific) << c.index;
		EXPECT_EQ(index_bucket_return(b, c.index), c.ret) << c.index;
	}
	EXPECT_EQ(index_bucket_return(b, 120), ENOENT);  // free already
	EXPECT_EQ(index_bucket_get_specific(b, 120), 0);
	EXPECT_EQ(index_bucket_get_specific(b, 120), EEXIST);
	// Taking 120 by number doesn't move the scan, which still starts at the lowest free index.
	EXPECT_EQ(index_bucket_get(b), 100u);
	index_bucket_destroy(b);
}

TEST(IndexBucket, PartialLastWordHasOnlyRealIndexes)
{
	struct index_bucket *b = index_bucket_init(1, 33);
	ASSERT_NE(b, nullptr);
	// A set bit means free, and indexes run from the top bit down. With 33 indexes the second word
	// has only its top bit set, so the scan can't hand out a 34th.
	EXPECT_EQ(b->bitmap[0], 0xffffffffu);
	EXPECT_EQ(b->bitmap[1], 0x80000000u);
	for (uint32_t i = 1; i <= 33; i++)
		ASSERT_EQ(index_bucket_get(b), i);
	EXPECT_EQ(index_bucket_get(b), 0u);
	index_bucket_destroy(b);
}

TEST(IndexBucket, CreationLimits)
{
	// The last index must stay below 0xffffffff: 0x80000000 + 0x80000000 would end exactly on it
	// and is refused, while 0xfffffff0 + 15 ends at 0xfffffffe and is accepted.
	EXPECT_EQ(index_bucket_init(0xffffffffu, 2), nullptr);
	EXPECT_EQ(index_bucket_init(0x80000000u, 0x80000000u), nullptr);
	struct index_bucket *b = index_bucket_init(0xfffffff0u, 15);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(index_bucket_get_specific(b, 0xfffffffeu), 0);
	index_bucket_destroy(b);
	// With no allocations left, creation reports failure as a null bucket.
	fake::malloc_budget = 0;
	EXPECT_EQ(index_bucket_init(1, 10), nullptr);
	fake::reset();
}

TEST(IndexBucket, InvalidBucketsAreRefused)
{
	EXPECT_EQ(index_bucket_get(nullptr), 0u);
	EXPECT_EQ(index_bucket_get_specific(nullptr, 1), EINVAL);
	EXPECT_EQ(index_bucket_return(nullptr, 1), EINVAL);
	index_bucket_destroy(nullptr);
	// A header whose magic is wrong: nothing past it is touched.
	struct index_bucket bogus = {0x12345678, 1u << 30, 1};
	EXPECT_EQ(index_bucket_get(&bogus), 0u);
	EXPECT_EQ(index_bucket_get_specific(&bogus, 5), EINVAL);
	EXPECT_EQ(index_bucket_return(&bogus, 5), EINVAL);
	index_bucket_destroy(&bogus);  // ignored, not freed
	EXPECT_EQ(bogus.magic, 0x12345678u);
}

// The lowest free index is found across words and at every bit position.
TEST(IndexBucket, LowestFreeScanMatchesASet)
{
	std::mt19937 rng(3);
	struct index_bucket *b = index_bucket_init(7, 300);
	ASSERT_NE(b, nullptr);
	std::set<uint32_t> free;
	for (uint32_t i = 7; i < 307; i++)
		free.insert(i);
	for (int step = 0; step < 20000; step++) {
		if (rng() % 2) {
			// The set is ordered, so its first element is the lowest free index.
			uint32_t want = free.empty() ? 0 : *free.begin();
			ASSERT_EQ(index_bucket_get(b), want) << step;
			// When the set was empty, want is 0, which it never holds, so the erase changes
			// nothing.
			free.erase(want);
		} else {
			uint32_t i = 7 + rng() % 300;
			// Returning an index that is already free gives ENOENT, and the insert below then
			// leaves the set as it was.
			int want = free.count(i) ? ENOENT : 0;
			ASSERT_EQ(index_bucket_return(b, i), want);
			free.insert(i);
		}
	}
	index_bucket_destroy(b);
}

} // namespace
