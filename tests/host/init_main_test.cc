// The start-up sequencer: ordering, run-once marks, merging added steps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "sys/kernel.h"
#include "sys/malloc.h"

namespace {

std::vector<std::string> trace;

void step(const void *arg) { trace.push_back((const char *)arg); }

// Runs the sequencer over a copy of the records in memory of its own (it
// frees the array it walks when a merge replaces it); it ends in the panic
// that walking off the end raises.
std::string run(std::vector<struct sysinit *> &recs)
{
	auto arr = (struct sysinit **)malloc((recs.size() + 1) * sizeof(void *),
					     M_TEMP, M_WAITOK);
	for (size_t i = 0; i < recs.size(); i++)
		arr[i] = recs[i];
	sysinit = arr;
	sysinit_end = arr + recs.size();
	try {
		mi_startup();
	} catch (const fake::Panic &p) {
		return p.what();
	}
	return "returned";
}

struct sysinit rec(uint32_t sub, uint32_t order, const char *tag)
{
	return {sub, order, step, tag};
}

class Sequencer : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		trace.clear();
		newsysinit = newsysinit_end = nullptr;
	}
	void TearDown() override
	{
		if (sysinit != nullptr)
			free(sysinit, M_TEMP);
		sysinit = sysinit_end = nullptr;
	}
};

TEST_F(Sequencer, RunsBySubsystemThenOrderEachOnce)
{
	struct sysinit a = rec(0x2000000, SI_ORDER_MIDDLE, "kld-mid");
	struct sysinit b = rec(0x0700000, SI_ORDER_ANY, "tun-last");
	struct sysinit c = rec(0x2000000, SI_ORDER_FIRST, "kld-first");
	struct sysinit d = rec(0x0700000, SI_ORDER_FIRST, "tun-first");
	struct sysinit e = rec(0x2000000, SI_ORDER_MIDDLE, "kld-mid2");
	struct sysinit never = rec(SI_SUB_DUMMY, 0, "placeholder");
	struct sysinit done = rec(SI_SUB_DONE, 0, "already-ran");
	std::vector<struct sysinit *> recs{&a, &b, &never, &c, &d, &done, &e};

	EXPECT_EQ(run(recs), "Shouldn't get here!");
	ASSERT_EQ(trace.size(), 5u);
	EXPECT_EQ(trace[0], "tun-first");
	EXPECT_EQ(trace[1], "tun-last");
	EXPECT_EQ(trace[2], "kld-first");
	// Equal keys: both run once, in either order.
	EXPECT_TRUE((trace[3] == "kld-mid" && trace[4] == "kld-mid2") ||
		    (trace[3] == "kld-mid2" && trace[4] == "kld-mid"));
	for (auto *r : recs) {
		if (r != &never) {
			EXPECT_EQ(r->subsystem, (uint32_t)SI_SUB_DONE);
		}
	}
	EXPECT_EQ(never.subsystem, (uint32_t)SI_SUB_DUMMY);
}

TEST_F(Sequencer, EmptyArrayPanics)
{
	std::vector<struct sysinit *> recs;
	EXPECT_EQ(run(recs), "Shouldn't get here!");
}

TEST(SysinitSort, UnsignedKeys)
{
	struct sysinit hi = {0xfffffff, 0, nullptr, nullptr};
	struct sysinit lo = {0x700000, 0xfffffff, nullptr, nullptr};
	struct sysinit lo0 = {0x700000, 0, nullptr, nullptr};
	struct sysinit *v[] = {&hi, &lo, &lo0};
	sysinit_sort(v, v + 3);
	EXPECT_EQ(v[0], &lo0);
	EXPECT_EQ(v[1], &lo);
	EXPECT_EQ(v[2], &hi);
}

// Equal keys are never exchanged with each other, so the exchange sort
// leaves them as its passes happen to: a smaller key behind two equal ones
// swaps with the first and carries it past the second.
TEST(SysinitSort, EqualKeysAreNeverExchanged)
{
	struct sysinit x1 = {0x2000000, 5, nullptr, nullptr};
	struct sysinit x2 = {0x2000000, 5, nullptr, nullptr};
	struct sysinit y = {0x700000, 0, nullptr, nullptr};
	struct sysinit *v[] = {&x1, &x2, &y};
	sysinit_sort(v, v + 3);
	EXPECT_EQ(v[0], &y);
	EXPECT_EQ(v[1], &x2);
	EXPECT_EQ(v[2], &x1);

	struct sysinit *w[] = {&x1, &y, &x2};
	sysinit_sort(w, w + 3);
	EXPECT_EQ(w[0], &y);
	EXPECT_EQ(w[1], &x1);
	EXPECT_EQ(w[2], &x2);
}

// Steps merged during a step: lower ids run at once, higher ones in their
// place, nothing twice.
struct sysinit add_low = {0x1000000, 0, step, "added-low"};
struct sysinit add_high = {0x2100000, 0, step, "added-high"};
struct sysinit *added[] = {&add_low, &add_high};

void adder(const void *)
{
	trace.push_back("adder");
	sysinit_add(added, added + 2);
}

TEST_F(Sequencer, MergeDuringAStep)
{
	add_low.subsystem = 0x1000000;
	add_high.subsystem = 0x2100000;
	struct sysinit first = rec(0x0700000, 0, "first");
	struct sysinit add = {0x2000000, 0, adder, nullptr};
	struct sysinit later = rec(0x2200000, 0, "later");
	struct sysinit between = rec(0x2000000, 1, "between");
	std::vector<struct sysinit *> recs{&later, &add, &first, &between};

	EXPECT_EQ(run(recs), "Shouldn't get here!");
	std::vector<std::string> want{"first", "adder", "added-low", "between",
				      "added-high", "later"};
	EXPECT_EQ(trace, want);
	EXPECT_EQ(sysinit_end - sysinit, 6);
}

TEST_F(Sequencer, TwoMergesAccumulateAndFreeTheFirst)
{
	struct sysinit base = rec(0x0700000, 0, "base");
	struct sysinit *cur[] = {&base};
	sysinit = cur;
	sysinit_end = cur + 1;
	struct sysinit x = rec(0x0800000, 0, "x"), y = rec(0x0900000, 0, "y");
	struct sysinit *sx[] = {&x}, *sy[] = {&y};
	sysinit_add(sx, sx + 1);
	struct sysinit **first = newsysinit;
	sysinit_add(sy, sy + 1);
	EXPECT_NE(newsysinit, first);
	EXPECT_EQ(fake::free_calls, 1);
	ASSERT_EQ(newsysinit_end - newsysinit, 3);
	EXPECT_EQ(newsysinit[0], &base);
	EXPECT_EQ(newsysinit[1], &x);
	EXPECT_EQ(newsysinit[2], &y);
	free(newsysinit, M_TEMP);
	newsysinit = newsysinit_end = nullptr;
	sysinit = sysinit_end = nullptr;  // not the sequencer's to free
}

TEST_F(Sequencer, MergeWithoutMemoryPanics)
{
	struct sysinit base = rec(0x0700000, 0, "base");
	struct sysinit *cur[] = {&base};
	sysinit = cur;
	sysinit_end = cur + 1;
	fake::malloc_budget = 0;
	try {
		sysinit_add(cur, cur + 1);
		FAIL();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "cannot malloc for sysinit");
	}
	sysinit = sysinit_end = nullptr;  // not the sequencer's to free
}

TEST(BootVerbose, RaisedOnlyByTheVerboseFlag)
{
	bootverbose = 0;
	boothowto = 0x2;
	set_boot_verbose(nullptr);
	EXPECT_EQ(bootverbose, 0);
	boothowto = 0x800;
	set_boot_verbose(nullptr);
	EXPECT_EQ(bootverbose, 1);
	bootverbose = 0;
	boothowto = 0;
}

} // namespace
