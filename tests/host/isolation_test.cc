// Every host test starts from the same stand-in state, whatever ran before
// it: CI runs the tests shuffled. Suites with kernel state of their own
// set it up in their fixtures; this resets what every test shares (the
// console and keyboard scripts, the allocation budget, the log device and
// pager switches).

#include <gtest/gtest.h>

#include "fakes.h"

#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

class ResetFakes : public ::testing::EmptyTestEventListener {
	static void reset()
	{
		fake::reset();
		// A test may have run as a thread of its own stack.
		__pcpu[0].pc_curthread = nullptr;
	}
	// A suite's SetUpTestSuite runs after OnTestSuiteStart and before its
	// first OnTestStart: it must not see what the last test left either.
	void OnTestSuiteStart(const ::testing::TestSuite &) override { reset(); }
	void OnTestStart(const ::testing::TestInfo &) override { reset(); }
};

const bool registered = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new ResetFakes);
	return true;
}();

TEST(Isolation, EveryTestStartsWithTheSharedFakesReset)
{
	EXPECT_TRUE(registered);
	EXPECT_EQ(fake::malloc_budget, -1);
	EXPECT_TRUE(fake::console.empty());
	EXPECT_EQ(log_open, 0);
	EXPECT_EQ(__pcpu[0].pc_curthread, nullptr);
	// Left behind on purpose; the next test must not see it.
	fake::malloc_budget = 0;
	log_open = 1;
	fake::console = "left over";
	static struct thread gone;
	__pcpu[0].pc_curthread = &gone;
}

TEST(Isolation, AndTheNextOneToo)
{
	EXPECT_EQ(__pcpu[0].pc_curthread, nullptr);
	EXPECT_EQ(fake::malloc_budget, -1);
	EXPECT_TRUE(fake::console.empty());
	EXPECT_EQ(log_open, 0);
}

} // namespace
