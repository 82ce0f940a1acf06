// The purge process's slices over the pending container next-hop table:
// the tick limit, completion only by a slice that finds nothing, counters.

#include <gtest/gtest.h>

#include "fakes.h"
#include "net/if/if_purge.h"
#include "net/lookup/itable32.h"
#include "sys/kernel.h"
#include "sys/malloc.h"

namespace {

// Each test starts with an empty table, the purge requested, both counters at zero and a limit of
// 50 ticks. It then sets ticks, calls kern_pir_note_start() to mark the start, and runs slices by
// hand.
class IfPurge : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		struct itable32_params none = {0, 0, 0, 0};
		rnh_cont_pend_table = itable32_create(&none);
		ASSERT_NE(rnh_cont_pend_table, nullptr);
		purge_initiation_request = KERN_PIR_PURGE_CONT_PEND;
		total_kern_pir_purged_rnh_cont_pend_table_entries = 0;
		total_kern_pir_purges_processed = 0;
		kern_pir_max_ticks_to_run = 50;
	}
	void TearDown() override
	{
		// No ticks have passed since the noted start, so these slices run within the limit and the
		// table is empty before it is destroyed.
		ticks = 0;
		kern_pir_note_start();
		while (!empty())
			kern_pir_purge_slice();
		itable32_destroy(rnh_cont_pend_table);
		rnh_cont_pend_table = nullptr;
		purge_initiation_request = 0;
	}
	bool empty()
	{
		uint32_t o;
		return itable32_getnext(rnh_cont_pend_table, nullptr, &o, 15) == nullptr;
	}
	void fill(int n)
	{
		// Keys are 3, 6, 9 and so on; a second fill() reuses them, so the table must be emptied
		// first.
		for (int i = 1; i <= n; i++)
			ASSERT_EQ(itable32_insert(rnh_cont_pend_table,
						  malloc(32, M_DEVBUF, M_WAITOK), (uint32_t)i * 3),
				  0);
	}
};

TEST_F(IfPurge, AWholeSliceEmptiesAndTheNextCompletes)
{
	fill(120);
	ticks = 1000;
	kern_pir_note_start();
	EXPECT_EQ(kern_pir_purge_slice(), 0);
	EXPECT_EQ(total_kern_pir_purged_rnh_cont_pend_table_entries, 120u);
	// Something was removed: not yet complete.
	EXPECT_EQ(purge_initiation_request, KERN_PIR_PURGE_CONT_PEND);
	EXPECT_EQ(total_kern_pir_purges_processed, 0u);
	EXPECT_EQ(kern_pir_purge_slice(), 0);
	EXPECT_EQ(purge_initiation_request, 0u);
	EXPECT_EQ(total_kern_pir_purges_processed, 1u);
	EXPECT_TRUE(empty());
}

TEST_F(IfPurge, PastTheTickLimitEachSliceTakesOneAndAsksForSleep)
{
	fill(3);
	kern_pir_max_ticks_to_run = 0;       // 0 means 50
	ticks = 0;
	kern_pir_note_start();
	// 51 - 0 is one tick past the limit of 50.
	ticks = 51;
	for (uint32_t n = 1; n <= 3; n++) {
		EXPECT_EQ(kern_pir_purge_slice(), 1);
		EXPECT_EQ(total_kern_pir_purged_rnh_cont_pend_table_entries, n);
	}
	EXPECT_EQ(total_kern_pir_purges_processed, 0u);
	// Still past the limit, but with nothing left to remove the slice returns 0 and completes the
	// purge.
	EXPECT_EQ(kern_pir_purge_slice(), 0);
	EXPECT_EQ(total_kern_pir_purges_processed, 1u);
	// Exactly at the limit is not past it.
	fill(2);
	// Completion cleared the request, so it is set again.
	purge_initiation_request = KERN_PIR_PURGE_CONT_PEND;
	ticks = 100;
	kern_pir_note_start();
	// 150 - 100 = 50, so one slice takes both entries: 3 + 2 = 5.
	ticks = 150;
	EXPECT_EQ(kern_pir_purge_slice(), 0);
	EXPECT_EQ(total_kern_pir_purged_rnh_cont_pend_table_entries, 5u);
}

} // namespace
