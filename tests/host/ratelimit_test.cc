// The rate-limit throttle on a hand-driven uptime clock.

#include <gtest/gtest.h>

#include "fake_time.h"
#include "sys/ratelimit.h"

namespace {

constexpr int64_t SEC = 1000000;

struct Throttle : ::testing::Test {
	struct qvt_ratelimit_throttle st = QVT_RATELIMIT_THROTTLE_INITIALIZER;
	int64_t saved_uptime_us = 0;
	void SetUp() override
	{
		saved_uptime_us = fake::uptime_us;
		fake::uptime_us = 5 * SEC;
	}
	// Later suites read the same fake clock; a gap of 2e9 s left behind
	// overflows their 32-bit seconds.
	void TearDown() override { fake::uptime_us = saved_uptime_us; }
	int allows() { return qvt_ratelimit_throttle_allows(&st); }
	// Events allowed out of n calls made at once.
	int burst(int n)
	{
		int ok = 0;
		for (int i = 0; i < n; i++)
			ok += allows();
		return ok;
	}
};

TEST_F(Throttle, FirstPassesThenSecondIsHeld)
{
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(allows(), 0);
	EXPECT_EQ(st.last.tv_sec, 5);
}

// Units are milliseconds within a second and 1048.576 per whole second:
// an event costs 1000.
TEST_F(Throttle, RefillsAtAboutOneEventPerSecond)
{
	allows();
	fake::uptime_us += 999000;
	EXPECT_EQ(allows(), 0);
	fake::uptime_us += 1000;
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(allows(), 0);
	fake::uptime_us += SEC;  // 1048 units
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(st.tokens, 48u);
}

TEST_F(Throttle, QuietPeriodAllowsABurstOfTen)
{
	allows();
	fake::uptime_us += 10 * SEC;
	EXPECT_EQ(burst(20), 10);
	EXPECT_EQ(st.tokens, 0u);
}

// The 32-bit unit count wraps after 4096 s; a silence that long must still
// refill the bucket.
TEST_F(Throttle, SilenceLongerThanSixtyEightMinutesRefills)
{
	for (int64_t gap : {4096 * SEC, 4096 * SEC + 500000, 4100 * SEC,
			    2 * 4096 * SEC, 30LL * 86400 * SEC}) {
		SCOPED_TRACE(gap);
		st = QVT_RATELIMIT_THROTTLE_INITIALIZER;
		allows();
		burst(5);
		fake::uptime_us += gap;
		EXPECT_EQ(burst(20), 10);
	}
}

TEST_F(Throttle, CapZeroAndNoThresholdAlwaysAllows)
{
	st.cap = 0;
	EXPECT_EQ(burst(50), 50);
	fake::uptime_us += 4096 * SEC;
	EXPECT_EQ(burst(50), 50);
	EXPECT_EQ(st.activity, 0u);  // no threshold: nothing counted
}

TEST_F(Throttle, ActivityThresholdPassesOnlyBusyPeriods)
{
	st.cap = 0;
	st.threshold = 3500;
	// Activity + 1000 per call (the first call drains against time zero,
	// leaving 0): the fifth call in a row exceeds 3500.
	EXPECT_EQ(burst(4), 0);
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(st.activity, 4000u);
	// It drains one per unit: a second later 4000 + 1000 - 1048.
	fake::uptime_us += SEC;
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(st.activity, 3952u);
	// Never below zero.
	fake::uptime_us += 100 * SEC;
	EXPECT_EQ(allows(), 0);
	EXPECT_EQ(st.activity, 0u);
	// A drain that would overflow 64 bits after a long gap still floors.
	st.drain = 0xffffffffu;
	fake::uptime_us += 2000000000LL * SEC;
	EXPECT_EQ(allows(), 0);
	EXPECT_EQ(st.activity, 0u);
}

// Only an activity above the threshold passes, not one equal to it; a
// threshold of 1 already counts. The first call drains against time zero,
// so after n calls in a row the activity is (n - 1) x 1000.
TEST_F(Throttle, ActivityMustExceedTheThreshold)
{
	const struct {
		uint64_t threshold;
		int calls, passed;
	} cases[] = {{4000, 5, 0}, {4000, 6, 1}, {1, 1, 0}, {1, 2, 1}, {999, 2, 1}, {1000, 2, 0}};
	for (const auto &c : cases) {
		st = QVT_RATELIMIT_THROTTLE_INITIALIZER;
		st.cap = 0;
		st.threshold = c.threshold;
		burst(c.calls - 1);
		EXPECT_EQ(allows(), c.passed) << c.threshold << " after " << c.calls;
	}
}

TEST_F(Throttle, ElapsedTimeBorrowsAcrossMicroseconds)
{
	fake::uptime_us = 5 * SEC + 900000;
	allows();
	// 1.2 s later the microseconds went down: 1 s and 200000 us, 1248 units.
	fake::uptime_us += 1200000;
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(st.tokens, 248u);
	// 1 s and 200423 us: 1248999 / 1000, still 1248 units; one
	// microsecond more than a second borrowed would make it 1249.
	st = QVT_RATELIMIT_THROTTLE_INITIALIZER;
	fake::uptime_us = 5 * SEC + 900000;
	allows();
	fake::uptime_us += 1200423;
	EXPECT_EQ(allows(), 1);
	EXPECT_EQ(st.tokens, 248u);
}

} // namespace
