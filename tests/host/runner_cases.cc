// Cases for the host runner's own check (run_selftest.py): suites that
// pass, skip, lean on another suite or on an earlier case, leak and crash,
// so the runner's verdict on each is known.

#include <gtest/gtest.h>

#include <stdint.h>

#include "sys/pcpu.h"

// What the kernel library leaves to the program that links it.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

int mark_left;
int first_ran;
// The leaked block, kept where the leak checker cannot see a pointer.
volatile uintptr_t hidden;

TEST(RunnerSets, LeavesAMark)
{
	mark_left = 1;
	SUCCEED();
}

// Passes only after RunnerSets in the same process.
TEST(RunnerLeans, OnTheMarkAnotherSuiteLeft)
{
	EXPECT_EQ(mark_left, 1);
}

TEST(RunnerPlain, One)
{
	EXPECT_EQ(1 + 1, 2);
}

TEST(RunnerPlain, Two)
{
	EXPECT_NE(1, 2);
}

TEST(RunnerPlain, Skipped)
{
	GTEST_SKIP() << "skipped on purpose";
}

// Second passes only after First: in declaration order, not shuffled.
TEST(RunnerOrdered, First)
{
	first_ran = 1;
	SUCCEED();
}

TEST(RunnerOrdered, Second)
{
	EXPECT_EQ(first_ran, 1);
}

TEST(RunnerLeaks, ABlockNeverFreed)
{
	hidden = reinterpret_cast<uintptr_t>(new char[64]) ^ 0x5a5a5a5aU;
	SUCCEED();
}

TEST(RunnerCrashes, Aborts)
{
	abort();
}

} // namespace
