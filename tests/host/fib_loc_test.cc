// FIB localization: a slot reported ready before its FE addresses waits
// deferred; the FIB-local limit and duplicates; configuration commits
// moving slots between the sets (off to on, on to on, on to off); the PFE
// state word; forgetting a forwarding engine.

#include <gtest/gtest.h>

#include <vector>

#include "dev/qvthost/qvt_product.h"
#include "fakes.h"
#include "net/route/fib_loc.h"
#include "sys/errno.h"

namespace {

struct FibLoc : ::testing::Test {
	void SetUp() override { fib_loc_config_init(); }
	void TearDown() override
	{
		not_master = 0;
		fib_loc_config_init();
	}
	static void addrs(uint16_t slot, std::vector<uint16_t> a)
	{
		struct fib_loc_fpc_fe_addrs_t e{};
		e.slot = slot;
		e.count = (uint8_t)a.size();
		for (size_t i = 0; i < a.size() && i < 2; i++)
			e.addr[i] = a[i];
		ASSERT_EQ(fib_loc_set_fpc_addrs(&e), 0);
	}
	static std::vector<uint16_t> ready()
	{
		const uint16_t *p = fib_loc_get_ready_local_pfe();
		return std::vector<uint16_t>(p, p + fib_loc_get_ready_local_pfe_count());
	}
	static void commit(uint32_t opts, uint32_t local, uint32_t remote)
	{
		struct fib_loc_configuration_t old = fib_loc_config, n{opts, remote, local};
		fib_loc_config = n;
		fib_loc_handle_commit_change(&old, &n);
	}
};

TEST_F(FibLoc, ReadyBeforeAddressesIsDeferredUntilTheyArrive)
{
	EXPECT_EQ(fib_loc_add_ready_normal(5), ENOENT);
	EXPECT_TRUE(fib_loc_is_deferred_ready_normal(5));
	EXPECT_EQ(fib_loc_add_ready_normal(5), EEXIST);
	addrs(5, {0x21});
	EXPECT_TRUE(fib_loc_is_ready_normal(5));
	EXPECT_FALSE(fib_loc_is_deferred_ready_normal(5));
	EXPECT_EQ(fib_loc_add_ready_normal(5), EEXIST);

	EXPECT_EQ(fib_loc_add_ready_fib_local(6), ENOENT);
	EXPECT_TRUE(fib_loc_is_deferred_ready_local(6));
	addrs(6, {0x30, 0x31});
	EXPECT_FALSE(fib_loc_is_deferred_ready_local(6));
	EXPECT_EQ(ready(), (std::vector<uint16_t>{0x30, 0x31}));

	struct fib_loc_fpc_fe_addrs_t bad{};
	bad.slot = 32;
	EXPECT_EQ(fib_loc_set_fpc_addrs(&bad), EINVAL);
	bad.slot = 3;
	bad.count = 3;
	EXPECT_EQ(fib_loc_set_fpc_addrs(&bad), EINVAL);
	EXPECT_EQ(fib_loc_add_ready_normal(32), EINVAL);
	EXPECT_EQ(fib_loc_slot_is_fib_local(40), 0);
}

TEST_F(FibLoc, LimitAndDuplicates)
{
	for (uint16_t s = 0; s < 8; s++) {
		addrs(s, {(uint16_t)(2 * s), (uint16_t)(2 * s + 1)});
		ASSERT_EQ(fib_loc_add_ready_fib_local(s), 0);
	}
	EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 16);
	addrs(8, {100});
	EXPECT_EQ(fib_loc_add_ready_fib_local(8), EINVAL);   // the 17th
	EXPECT_EQ(fib_loc_find_ready_fib_local(100), -1);
	fib_loc_delete_ready_fib_local(16);                  // bad position: nothing
	fib_loc_delete_ready_fib_local(-1);
	EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 16);
	fib_loc_delete_ready_fib_local(0);
	EXPECT_EQ(ready().front(), 1);
	addrs(9, {3, 101});                                  // 3 is slot 1's
	EXPECT_EQ(fib_loc_add_ready_fib_local(9), EEXIST);
	EXPECT_EQ(ready().back(), 101);
	EXPECT_EQ(fib_loc_get_ready_local_pfe_count(), 16);
}

// Slot 31 is the last slot every operation takes; 32 is refused by all.
TEST_F(FibLoc, SlotBoundsAndModes)
{
	addrs(31, {0x41});
	EXPECT_EQ(fib_loc_add_ready_normal(31), 0);
	EXPECT_TRUE(fib_loc_is_ready_normal(31));
	EXPECT_EQ(fib_loc_add_ready_fib_local(32), EINVAL);
	int found = 1;
	EXPECT_EQ(fib_loc_process_deleted_pfe_check_fib_local(32, &found), EINVAL);
	EXPECT_EQ(found, 0);
	commit(1, 1u << 31, 1u << 3);
	struct Row {
		uint32_t slot;
		int local, remote;
	} rows[] = {{31, 1, 0}, {3, 0, 1}, {0, 0, 0}, {32, 0, 0}};
	for (const Row &r : rows) {
		EXPECT_EQ(fib_loc_slot_is_fib_local(r.slot), r.local) << r.slot;
		EXPECT_EQ(fib_loc_slot_is_fib_remote(r.slot), r.remote) << r.slot;
	}
}

// A slot's address already first in the ready array is a duplicate too.
TEST_F(FibLoc, DuplicateOfTheFirstReadyAddress)
{
	addrs(1, {0x50});
	ASSERT_EQ(fib_loc_add_ready_fib_local(1), 0);
	addrs(2, {0x50, 0x51});
	EXPECT_EQ(fib_loc_add_ready_fib_local(2), EEXIST);
	EXPECT_EQ(ready(), (std::vector<uint16_t>{0x50, 0x51}));
}

// Slot 0 moves like any other; a lone ready address sets its own bit; a
// remote entry that cannot be had is ENOMEM; a slot beyond 31 is refused
// when its engine goes.
TEST_F(FibLoc, SlotZeroLoneAddressAndRefusals)
{
	addrs(0, {0x25});
	ASSERT_EQ(fib_loc_add_ready_normal(0), 0);
	commit(1, 1u << 0, 0);
	EXPECT_EQ(ready(), (std::vector<uint16_t>{0x25}));
	EXPECT_FALSE(fib_loc_is_ready_normal(0));
	struct fib_loc_runtime_state_t st;
	fib_loc_get_pfe_state(&st);
	EXPECT_EQ(st.ready_local_bits, 1ull << 5);
	fake::malloc_budget = 0;
	EXPECT_EQ(fib_loc_add_fib_remote(4, 5), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(fib_loc_find_fib_remote(fib_loc_remote_list, 4, 5), nullptr);
	EXPECT_EQ(fib_loc_process_deleted_pfe(4, 5, 32), EINVAL);
}

// Localization exists on product types 7 and 8 whose capability word 1 is 0.
TEST_F(FibLoc, SupportedByProductAndCapability)
{
	uint32_t saved_type = qvt_product_type;
	int32_t *saved_cap = qvt_cap_p;
	static int32_t caps[64];
	qvt_cap_p = caps;
	struct Row {
		uint32_t type;
		int32_t word0, word1, word2;
		int want;
	} rows[] = {
		{7, 0, 0, 0, 1}, {8, 0, 0, 0, 1}, {6, 0, 0, 0, 0}, {9, 0, 0, 0, 0},
		{7, 0, 1, 0, 0}, {8, 0, 2, 0, 0}, {7, 1, 0, 1, 1},
	};
	for (const Row &r : rows) {
		qvt_product_type = r.type;
		caps[0] = r.word0;
		caps[1] = r.word1;
		caps[2] = r.word2;
		EXPECT_EQ(fib_loc_is_supported(), r.want) << r.type << " " << r.word1;
	}
	qvt_product_type = saved_type;
	qvt_cap_p = saved_cap;
}

TEST_F(FibLoc, CommitsMoveSlotsBetweenTheSets)
{
	addrs(1, {0x11});
	ASSERT_EQ(fib_loc_add_ready_normal(1), 0);
	ASSERT_EQ(fib_loc_add_ready_normal(2), ENOENT);      // deferred normal
	addrs(3, {0x13});
	ASSERT_EQ(fib_loc_add_ready_normal(3), 0);
	// off to on: the new FIB-local slots only
	commit(1, (1u << 1) | (1u << 2), 0);
	EXPECT_EQ(ready(), (std::vector<uint16_t>{0x11}));
	EXPECT_FALSE(fib_loc_is_ready_normal(1));
	EXPECT_TRUE(fib_loc_is_deferred_ready_local(2));
	EXPECT_FALSE(fib_loc_is_deferred_ready_normal(2));
	EXPECT_TRUE(fib_loc_is_ready_normal(3));
	// on to on: slot 1 leaves the local set, slot 2 turns remote and stays
	commit(2, 0, 1u << 2);
	EXPECT_TRUE(ready().empty());
	EXPECT_TRUE(fib_loc_is_ready_normal(1));
	EXPECT_TRUE(fib_loc_is_deferred_ready_local(2));
	// on to off: every slot normal
	commit(0, 0, 0);
	EXPECT_TRUE(fib_loc_is_deferred_ready_normal(2));
	EXPECT_FALSE(fib_loc_is_deferred_ready_local(2));
	// off to off: nothing moves
	commit(0, 1u << 1, 0);
	EXPECT_TRUE(fib_loc_is_ready_normal(1));
	EXPECT_TRUE(ready().empty());
}

TEST_F(FibLoc, PfeStateSetsOnlyEachAddressesBit)
{
	addrs(1, {31, 63});
	ASSERT_EQ(fib_loc_add_ready_fib_local(1), 0);        // 63 shares 31's bit
	addrs(2, {4});
	ASSERT_EQ(fib_loc_add_ready_normal(2), 0);
	ASSERT_EQ(fib_loc_add_fib_remote(35, 7), 0);
	EXPECT_EQ(fib_loc_add_fib_remote(35, 7), EEXIST);
	struct fib_loc_runtime_state_t st;
	fib_loc_get_pfe_state(&st);
	EXPECT_EQ(st.ready_local_bits, 0x80000000ull);
	EXPECT_EQ(st.remote_mask, 1u << 3);
	EXPECT_EQ(st.ready_normal, 1u << 2);
	EXPECT_EQ(st.not_master, 0);
	not_master = 1;
	fib_loc_get_pfe_state(&st);
	struct fib_loc_runtime_state_t backup{};
	backup.not_master = 1;
	EXPECT_EQ(memcmp(&st, &backup, sizeof st), 0);
}

TEST_F(FibLoc, DeletedEngineIsForgottenInOrder)
{
	addrs(1, {0x11});
	ASSERT_EQ(fib_loc_add_ready_normal(1), 0);
	addrs(2, {0x12});
	ASSERT_EQ(fib_loc_add_ready_fib_local(2), 0);
	ASSERT_EQ(fib_loc_add_fib_remote(9, 1), 0);
	ASSERT_EQ(fib_loc_add_ready_normal(4), ENOENT);
	EXPECT_EQ(fib_loc_process_deleted_pfe(9, 1, 1), 0);  // the ready-normal bit first
	EXPECT_FALSE(fib_loc_is_ready_normal(1));
	EXPECT_NE(fib_loc_find_fib_remote(fib_loc_remote_list, 9, 1), nullptr);
	EXPECT_EQ(fib_loc_process_deleted_pfe(9, 1, 2), 0);  // then its ready addresses
	EXPECT_TRUE(ready().empty());
	EXPECT_NE(fib_loc_find_fib_remote(fib_loc_remote_list, 9, 1), nullptr);
	EXPECT_EQ(fib_loc_process_deleted_pfe(9, 1, 4), 0);  // then a remote entry
	EXPECT_EQ(fib_loc_remote_list, nullptr);
	EXPECT_TRUE(fib_loc_is_deferred_ready_normal(4));
	EXPECT_EQ(fib_loc_process_deleted_pfe(9, 1, 4), 0);  // then the deferred bits
	EXPECT_FALSE(fib_loc_is_deferred_ready_normal(4));
}

} // namespace
