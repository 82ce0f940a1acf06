// Next-hop index tables: routing by the extended base, the range codes,
// application reservations and their dump, and the tracking ring.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "net/nexthop/nhid.h"
#include "dev/qvthost/qvthost.h"
#include "rnh_fixture.h"

namespace {

// Checks how next-hop indexes map to two tables, rnhtable below the extended base and rnhtable_ext
// from the base up, and how the areas inside them are handed out, walked, reserved and logged.
// Each Nhid test gets tables built afresh by SetUp with the base at 131070, and TearDown takes
// them down again. The tests go through the nhid calls and then look at what those leave behind:
// the raw table slots, the fake console, the sysctl dump and the global tracking ring. Errors are
// compared as plain errno numbers: 12 ENOMEM, 17 EEXIST, 22 EINVAL. NhidStartUp takes its layout
// from the rnhfix start-up instead.
struct Nhid : ::testing::Test {
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		kfix::sysctl_tree();
		// Has to come before nhid_init, whose two sizes are read through wek_props. The tests
		// count on 320 reserved and 192 private indexes, which puts the first public one at 512.
		platform_properties_defaults();
		// As interface start-up does: the platform's sizes, then the
		// highest main index.
		nhid_init(wek->wek_props->nh_index_private, wek->wek_props->nh_index_reserved);
		nhid_set_maxidx(131070);
		// The capacity is a global, so a value left by one test would have the next one logging
		// too; 0 means no tracking.
		max_nh_idx_tracking_entries = 0;
	}
	void TearDown() override
	{
		max_nh_idx_tracking_entries = 0;
		nhid_fini();
		kfix::leave();
	}
	// Makes a recognisable pointer out of a number. The tests compare these pointers and do not
	// follow them, so the values need not be real addresses.
	static struct rnh *nh(uintptr_t v) { return (struct rnh *)v; }
	static int set_tracking(u_int v)
	{
		// Goes through the sysctl handler, which can refuse a value with 22; assigning the
		// variable directly skips that check.
		return kernel_sysctlbyname(curthread, "debug.max_nh_idx_tracking_entries", nullptr,
					   nullptr, &v, sizeof v, nullptr, 0);
	}
	static std::string dump()
	{
		char buf[4096];
		size_t len = sizeof buf;
		EXPECT_EQ(kernel_sysctlbyname(curthread, "net.nhid_invalid_table", buf, &len,
					      nullptr, 0, nullptr, 0),
			  0);
		// The string ends at the first NUL in buf, so the comparisons see the text and not the
		// rest of the 4096 bytes.
		return std::string(buf);
	}
};

TEST_F(Nhid, DefaultLayoutAndTheExtendedBase)
{
	EXPECT_EQ(nhid_get_public_base(), 512u);
	EXPECT_EQ(nhid_get_extended_base(), 131070u);
	ASSERT_EQ(nhid_insert_idx(nh(0x100), 131071), 0);
	// An extended index is stored less the base: 131071 - 131070 = slot 1 of the extended table.
	EXPECT_EQ(itable32_lookup(rnhtable_ext, 1), (void *)0x100);
	EXPECT_EQ(nhid_lookup_idx(131071), nh(0x100));
	// Slot 1 is now in use in the extended table, yet index 1 belongs to the main table and must
	// still read as empty.
	EXPECT_EQ(nhid_lookup_idx(1), nullptr);
	uint32_t i;
	ASSERT_EQ(nhid_alloc_idx(nh(0x200), &i, NHID_RANGE_PRIVATE), 0);
	EXPECT_EQ(i, 320u) << "reserved 0..319, private 320..511";
	ASSERT_EQ(nhid_alloc_idx(nh(0x200), &i, NHID_RANGE_REGULAR), 0);
	EXPECT_EQ(i, 512u);
	// The reserved area cannot be allocated from; its indexes are taken by number with
	// nhid_insert_idx. A null place for the result is refused with the same 22.
	EXPECT_EQ(nhid_alloc_idx(nh(0x200), &i, NHID_RANGE_RESERVED), 22);
	EXPECT_EQ(nhid_alloc_idx(nh(0x200), nullptr, NHID_RANGE_REGULAR), 22);
}

TEST_F(Nhid, ExtendedIndexesEndAtTheLimit)
{
	// The base moved from the creation-time highest index to 131070: the
	// extended table's end follows it.
	EXPECT_EQ(nhid_get_rnhtable_ext_maxindex(), NHID_EXT_LIMIT - 131070);
	EXPECT_EQ(nhid_get_rnhtable_maxindex(), 131070u);
	EXPECT_EQ(nhid_get_rnh_maxindex(), NHID_EXT_LIMIT) << "both tables together";
	// The limit itself is still a valid index; one past it is refused.
	EXPECT_EQ(nhid_insert_idx(nh(1), NHID_EXT_LIMIT), 0);
	EXPECT_EQ(nhid_insert_idx(nh(1), NHID_EXT_LIMIT + 1), 22);
	uint32_t i;
	// The entry just put at the limit does not affect this: allocation starts from the low end, at
	// slot 0 of the extended table.
	ASSERT_EQ(nhid_alloc_idx(nh(2), &i, NHID_RANGE_EXTENDED), 0);
	EXPECT_EQ(i, 131070u) << "the base is the first extended index";
}

// Both next-hop tables are packed: a freed index is the next one handed
// out, in the main table and in the extended one.
TEST_F(Nhid, FreedIndexesComeBackFirst)
{
	struct {
		uint8_t code;
		uint32_t first;
	} rows[] = {{NHID_RANGE_REGULAR, 512}, {NHID_RANGE_PRIVATE, 320}, {NHID_RANGE_EXTENDED, 131070}};
	for (auto &r : rows) {
		uint32_t got[3];
		// For the regular range this takes 512, 513 and 514. Freeing the middle one leaves a hole
		// below 514, so getting 513 back shows that the hole is filled before the range grows.
		for (uint32_t &g : got)
			ASSERT_EQ(nhid_alloc_idx(nh(7), &g, r.code), 0);
		EXPECT_EQ(got[0], r.first);
		EXPECT_EQ(got[2], r.first + 2);
		nhid_remove_idx(got[1]);
		uint32_t again = 0;
		ASSERT_EQ(nhid_alloc_idx(nh(8), &again, r.code), 0);
		EXPECT_EQ(again, got[1]) << (int)r.code;
		for (uint32_t g : {got[0], again, got[2]})
			nhid_remove_idx(g);
	}
}

TEST_F(Nhid, AllocationNeverHandsOutTheBase)
{
	// With the base at 600, the regular range has the 88 indexes 512 to 599; 600 would already be
	// slot 0 of the extended table.
	nhid_set_maxidx(600);
	uint32_t i;
	for (uint32_t want = 512; want < 600; want++) {
		ASSERT_EQ(nhid_alloc_idx(nh(3), &i, NHID_RANGE_REGULAR), 0);
		ASSERT_EQ(i, want);
	}
	// The failed call still writes 600 to i, so a caller has to go by the return value and not by
	// i.
	EXPECT_EQ(nhid_alloc_idx(nh(3), &i, NHID_RANGE_REGULAR), 12);
	EXPECT_EQ(i, 600u);
	EXPECT_EQ(itable32_lookup(rnhtable, 600), nullptr) << "undone";
}

TEST_F(Nhid, WalksKeepTheirRange)
{
	ASSERT_EQ(nhid_insert_idx(nh(0x10), 5), 0);     // reserved
	ASSERT_EQ(nhid_insert_idx(nh(0x11), 400), 0);   // private
	ASSERT_EQ(nhid_insert_idx(nh(0x12), 700), 0);   // public
	ASSERT_EQ(nhid_insert_idx(nh(0x13), 131075), 0);   // extended
	ASSERT_EQ(nhid_insert_idx(nh(0x14), 131090), 0);   // extended
	auto walk = [](uint8_t code) {
		std::vector<uint32_t> v;
		uint32_t k, out;
		// A null pointer starts the walk at the beginning; after that the call gets the last index
		// found and returns the next one. k is a separate copy, so input and output do not share a
		// variable.
		uint32_t *kp = nullptr;
		while (nhid_getnext_idx(kp, &out, code) != nullptr) {
			v.push_back(out);
			k = out;
			kp = &k;
		}
		return v;
	};
	EXPECT_EQ(walk(NHID_RANGE_ANY), (std::vector<uint32_t>{5, 400, 700, 131075, 131090}));
	EXPECT_EQ(walk(NHID_RANGE_REGULAR), (std::vector<uint32_t>{700}));
	EXPECT_EQ(walk(NHID_RANGE_PUBLIC), (std::vector<uint32_t>{700, 131075, 131090}));
	// A walk of the extended range does not begin at the base: it returns the public 700 as well.
	// A caller that wants extended indexes alone must skip those below the base.
	EXPECT_EQ(walk(NHID_RANGE_EXTENDED), (std::vector<uint32_t>{700, 131075, 131090}));
	EXPECT_EQ(walk(NHID_RANGE_RESERVED), (std::vector<uint32_t>{5}));
	EXPECT_EQ(walk(NHID_RANGE_PRIVATE), (std::vector<uint32_t>{400}));
	// A code that names no range ends the walk at its first call.
	EXPECT_TRUE(walk(99).empty());
}

// The areas' edges: the last reserved and first private index, the
// last private and first public one, the extended base itself; then a
// chassis-local area between private and public, and a second range.
TEST_F(Nhid, AreaEdgesChassisLocalsAndASecondRange)
{
	for (uint32_t i : {319u, 320u, 511u, 512u})
		ASSERT_EQ(nhid_insert_idx(nh(0x1000 + i), i), 0) << i;
	// The base is the first extended index: table 1, index 0.
	ASSERT_EQ(nhid_insert_idx(nh(0x2000), 131070), 0);
	// 131070 - 131070 = 0, so the base lands in the first slot of the extended table and not in
	// the last slot of the main one.
	EXPECT_EQ(itable32_lookup(rnhtable_ext, 0), (void *)0x2000);
	EXPECT_EQ(nhid_lookup_idx(131070), nh(0x2000));
	auto walk = [](uint8_t code) {
		std::vector<uint32_t> v;
		uint32_t k, out, *kp = nullptr;
		while (nhid_getnext_idx(kp, &out, code) != nullptr) {
			v.push_back(out);
			k = out;
			kp = &k;
		}
		return v;
	};
	EXPECT_EQ(walk(NHID_RANGE_RESERVED), (std::vector<uint32_t>{319}));
	EXPECT_EQ(walk(NHID_RANGE_PRIVATE), (std::vector<uint32_t>{320, 511}));
	EXPECT_EQ(walk(NHID_RANGE_REGULAR), (std::vector<uint32_t>{512}));
	EXPECT_EQ(walk(NHID_RANGE_PUBLIC), (std::vector<uint32_t>{512, 131070}));
	// Index 512 has to be free again, since it is expected below as the first chassis-local index.
	for (uint32_t i : {319u, 320u, 511u, 512u, 131070u})
		nhid_remove_idx(i);

	std::vector<std::vector<uint32_t>> got;
	// Called once for each of the two ranges with the range's number, its first index and its end;
	// the end is one past the last index.
	auto cb = [](void *arg, int r, uint32_t f, uint32_t e) {
		((std::vector<std::vector<uint32_t>> *)arg)->push_back({(uint32_t)r, f, e});
	};
	// The 16 indexes are taken from the front of the public area: 512 to 527 become chassis-local
	// and public starts at 528.
	ASSERT_EQ(nhid_set_num_chassis_locals(16), 0);
	nhid_get_index_range(cb, &got, NHID_RANGE_CHASSIS_LOCAL);
	nhid_get_index_range(cb, &got, NHID_RANGE_REGULAR);
	EXPECT_EQ(got[0], (std::vector<uint32_t>{0, 512, 528}));
	// Each query adds two rows, one per range, so the chassis-local answer fills got[0] and
	// got[1], and got[2] is the regular answer for range 0.
	EXPECT_EQ(got[2][1], 528u) << "public starts after the chassis-local area";
	EXPECT_EQ(nhid_get_public_base(), 528u);
	uint32_t i;
	ASSERT_EQ(nhid_alloc_idx(nh(3), &i, NHID_RANGE_CHASSIS_LOCAL), 0);
	EXPECT_EQ(i, 512u);
	ASSERT_EQ(nhid_alloc_idx(nh(4), &i, NHID_RANGE_REGULAR), 0);
	EXPECT_EQ(i, 528u);

	got.clear();
	// The second range begins at 65536 with 64 reserved indexes, up to 65599, then 32 private
	// ones, up to 65631, and no chassis-locals. The first range keeps its own areas.
	ASSERT_EQ(nhid_add_range(65536, 64, 32, 0), 0);
	nhid_get_index_range(cb, &got, NHID_RANGE_RESERVED);
	nhid_get_index_range(cb, &got, NHID_RANGE_PRIVATE);
	EXPECT_EQ(got, (std::vector<std::vector<uint32_t>>{
			       {0, 0, 320}, {1, 65536, 65600}, {0, 320, 512}, {1, 65600, 65632}}));
	ASSERT_EQ(nhid_insert_idx(nh(5), 65540), 0);
	// The walk crosses from the first range into the second: 319 was removed above, so 65540 is
	// the one reserved index left.
	EXPECT_EQ(walk(NHID_RANGE_RESERVED), (std::vector<uint32_t>{65540}));
	fake::console.clear();
	EXPECT_NE(nhid_add_range(70000, 64, 32, 0), 0) << "one second range";
	EXPECT_NE(fake::console.find("Error adding new reserved range to rnhtable\n"),
		  std::string::npos);
}

TEST_F(Nhid, IndexRangesAndNames)
{
	std::vector<std::vector<uint32_t>> got;
	auto cb = [](void *arg, int r, uint32_t f, uint32_t e) {
		((std::vector<std::vector<uint32_t>> *)arg)->push_back({(uint32_t)r, f, e});
	};
	nhid_get_index_range(cb, &got, NHID_RANGE_PRIVATE);
	nhid_get_index_range(cb, &got, NHID_RANGE_ANY);
	// Without a second range its row is {1, 0, 0}. The "any" code has no single area to report and
	// gives zeros for both ranges.
	EXPECT_EQ(got, (std::vector<std::vector<uint32_t>>{
			       {0, 320, 512}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}}));
	// The codes are bits: public 12 is regular 4 plus extended 8, and any 31 is all five together.
	// Regular, extended and public share area 8, because the split between them is made by table
	// and not by area. 3 joins two valid bits but has no name, and maps to 0.
	struct {
		uint8_t code;
		const char *name;
		int area;
	} cases[] = {{1, "reserved", 1},     {2, "private", 2}, {4, "regular", 8},
		     {8, "extended", 8},     {12, "public", 8}, {16, "chassis-local", 4},
		     {31, "any", 15},        {3, "unknown", 0}};
	for (auto &c : cases) {
		EXPECT_STREQ(nhid_range_to_string(c.code), c.name);
		EXPECT_EQ(nhid_map_to_itable32_range(c.code), c.area) << (int)c.code;
	}
}

TEST_F(Nhid, ApplicationReservationsAndTheDump)
{
	// The dump reads the id and the data through the owner pointer and prints the data in hex, so
	// 0x1234 shows as 1234.
	struct owner {
		uint8_t id;
		uint32_t data;
	} o1 = {7, 0x1234}, o2 = {9, 0x99};
	// An index of 0 on entry asks for an allocation; any other value, such as 2000 below, asks for
	// that very index.
	uint32_t i = 0;
	ASSERT_EQ(nhid_invalid_alloc(&o1, &i, NHID_RANGE_REGULAR), 0);
	EXPECT_EQ(i, 512u);
	EXPECT_EQ(nhid_lookup_idx(i), nullptr);
	// A plain lookup hides the marker and returns null; the lookup that includes invalid entries
	// shows that the slot is taken. The marker ends in 06 although the owner's id is 7, so the
	// owner is found through rnhtable_invalid and not from the marker.
	EXPECT_EQ((uintptr_t)itable32_lookup_including_invalid(rnhtable, i), 0x3fffff06u);
	ASSERT_EQ(nhid_insert_idx(nh(0x50), 900), 0);
	uint32_t taken = 900;
	EXPECT_EQ(nhid_invalid_alloc(&o2, &taken, NHID_RANGE_REGULAR), 17);
	EXPECT_NE(fake::console.find("nhid_invalid_alloc: NHID exists 900\n"), std::string::npos);
	uint32_t named = 2000;
	ASSERT_EQ(nhid_invalid_alloc(&o2, &named, NHID_RANGE_REGULAR), 0);
	EXPECT_EQ(dump(), "List of all indexes invalidated by application\n"
			  "    NHID    Owner id    Owner data    Lookup\n"
			  "     512           7          1234         0\n"
			  "    2000           9            99         0\n");
	fake::console.clear();
	EXPECT_EQ(nhid_invalid_delete(0), nullptr);
	EXPECT_EQ(fake::console, "") << "index 0 is nothing, without a word";
	EXPECT_EQ(nhid_invalid_delete(513), nullptr);
	EXPECT_EQ(fake::console, "nhid_invalid_delete:Nothing at invalid idx 513\n");
	// Hands the owner's pointer back to the caller, and frees both the record and the slot in the
	// main table.
	EXPECT_EQ(nhid_invalid_delete(512), &o1);
	EXPECT_EQ(itable32_lookup_including_invalid(rnhtable, 512), nullptr) << "freed";
	EXPECT_EQ(dump(), "List of all indexes invalidated by application\n"
			  "    NHID    Owner id    Owner data    Lookup\n"
			  "    2000           9            99         0\n");

	// An owner already recorded at the index is reported and replaced.
	struct owner o3 = {5, 0x55};
	// Written straight into the owner table, so that an owner is recorded while the main slot is
	// still free; otherwise the call would stop with 17.
	ASSERT_EQ(itable32_insert(rnhtable_invalid, &o1, 2100), 0);
	fake::console.clear();
	uint32_t at = 2100;
	ASSERT_EQ(nhid_invalid_alloc(&o3, &at, NHID_RANGE_REGULAR), 0);
	EXPECT_EQ(fake::console, "nhid_invalid_alloc: Invalid table is not empty at idx 2100\n");
	EXPECT_EQ(nhid_invalid_delete(2100), &o3);
	// The owner cannot be recorded (its table needs a block that does not
	// come): the index is given back and the error returned.
	uint32_t far = 70000;
	ASSERT_EQ(nhid_insert_idx(nh(0x61), 70001), 0);  // the main block is there
	fake::console.clear();
	// With 70001 in place the main table has its block, so the allocation that fails is the one
	// for the owner table. The budget goes back to -1 before any check runs.
	fake::malloc_budget = 0;
	int err = nhid_invalid_alloc(&o3, &far, NHID_RANGE_REGULAR);
	fake::malloc_budget = -1;
	nhid_remove_idx(70001);
	EXPECT_EQ(err, ENOMEM);
	EXPECT_NE(fake::console.find("nhid_invalid_alloc: Failed to insert invalid idx 70000 Err 12\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(itable32_lookup_including_invalid(rnhtable, 70000), nullptr) << "given back";
	EXPECT_EQ(nhid_invalid_alloc(nullptr, &i, 4), 22);
}

TEST_F(Nhid, TrackingRing)
{
	ASSERT_EQ(set_tracking(3), 0);
	for (uint32_t k = 0; k < 4; k++)
		ASSERT_EQ(nhid_insert_idx(nh(0x40 + k), 600 + k), 0);
	// Four inserts into three entries: 600, 601 and 602 fill the ring, then 603 wraps and
	// overwrites entry 0, leaving the write position at 1.
	EXPECT_EQ(nh_idx_tracking_write_index, 1u);
	EXPECT_EQ(nh_idx_tracking_wrap_cnt, 1u);
	EXPECT_EQ(nh_idx_tracking_entries[0].index, 603u);
	EXPECT_EQ(nh_idx_tracking_entries[0].op, NHID_TRACK_INSERT);
	// 255 is logged for operations that are given no range code; an allocation logs the code it
	// was called with.
	EXPECT_EQ(nh_idx_tracking_entries[0].range, 255);
	EXPECT_EQ(nh_idx_tracking_entries[0].value, 0x43u);
	ASSERT_EQ(set_tracking(5), 0);
	nhid_remove_idx(600);
	EXPECT_EQ(nh_idx_tracking_write_index, 1u) << "the ring started over";
	EXPECT_EQ(nh_idx_tracking_wrap_cnt, 0u);
	EXPECT_EQ(nh_idx_tracking_entries[0].op, NHID_TRACK_REMOVE);
	EXPECT_EQ(nh_idx_tracking_entries[0].range, 255);
	EXPECT_EQ(nh_idx_tracking_entries[0].value, 0u);
	uint32_t i;
	ASSERT_EQ(nhid_alloc_idx(nh(0x77), &i, NHID_RANGE_EXTENDED), 0);
	EXPECT_EQ(nh_idx_tracking_entries[0].table, 0);
	EXPECT_EQ(nh_idx_tracking_entries[1].table, 1);
	EXPECT_EQ(nh_idx_tracking_entries[1].range, NHID_RANGE_EXTENDED);
	// The log holds the full index, 131070 here, and not the slot number 0 in the extended table.
	EXPECT_EQ(nh_idx_tracking_entries[1].index, i);
	// Inserts, invalidations and removals name the table the index is in.
	ASSERT_EQ(nhid_insert_idx(nh(0x78), 131075), 0);
	nhid_invalidate_idx(9, 131075);
	nhid_remove_idx(131075);
	// Entries 2, 3 and 4 are the insert, the invalidation and the removal, in that order.
	for (u_int e = 2; e < 5; e++) {
		EXPECT_EQ(nh_idx_tracking_entries[e].table, 1) << e;
		EXPECT_EQ(nh_idx_tracking_entries[e].index, 131075u) << e;
	}
	EXPECT_EQ(nh_idx_tracking_entries[3].op, NHID_TRACK_INVALIDATE);
	EXPECT_EQ(nh_idx_tracking_entries[3].range, 255);
	// The first argument of nhid_invalidate_idx, 9, ends up in the low byte of the marker, and the
	// marker is what gets logged as the value.
	EXPECT_EQ(nh_idx_tracking_entries[3].value, 0x3fffff09u);
	ASSERT_EQ(nhid_insert_idx(nh(0x79), 131076), 0);
	nhid_invalidate_idx(9, 131076);
	EXPECT_EQ(nhid_lookup_idx(131076), nullptr) << "a marker in the extended table";
	nhid_remove_idx(131076);
	// A main-table allocation: table 0, operation 0, its range code.
	u_int w = nh_idx_tracking_write_index;
	ASSERT_EQ(nhid_alloc_idx(nh(0x7a), &i, NHID_RANGE_PRIVATE), 0);
	// w was read before the allocation because logging moves the write position on. The five
	// entries had filled and wrapped to 0, and three more operations followed, so w is 3.
	const struct nh_idx_tracking_entry &a = nh_idx_tracking_entries[w];
	EXPECT_EQ(a.table, 0);
	EXPECT_EQ(a.op, NHID_TRACK_ALLOC);
	EXPECT_EQ(a.range, NHID_RANGE_PRIVATE);
	EXPECT_EQ(a.index, i);
	EXPECT_EQ(a.value, 0x7au);
}

// The ring records a replica's mark and only operations that took place;
// the highest public entry follows the highest index in use.
TEST_F(Nhid, TrackingReplicaMarkAndFailedInserts)
{
	ASSERT_EQ(set_tracking(4), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	ASSERT_EQ(nhid_insert_idx(nh(0x60), 600), 0);
	// Cleared before the second insert: the mark is taken when an operation is logged, so entry 0
	// keeps its 1.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_EQ(nhid_insert_idx(nh(0x61), 601), 0);
	EXPECT_EQ(nh_idx_tracking_entries[0].replica, 1);
	EXPECT_EQ(nh_idx_tracking_entries[1].replica, 0);
	EXPECT_EQ(nhid_insert_idx(nh(0x62), NHID_EXT_LIMIT + 1), 22);
	EXPECT_EQ(nh_idx_tracking_write_index, 2u) << "a refused insert is not logged";
	EXPECT_EQ(nhid_get_rnh_max_public_entry(), 601u);
	nhid_remove_idx(601);
	EXPECT_EQ(nhid_get_rnh_max_public_entry(), 600u);
	nhid_remove_idx(600);
	EXPECT_EQ(nhid_get_rnh_max_public_entry(), 0u) << "empty";
}

// The dump's last column shows a next hop found at a reserved index.
TEST_F(Nhid, DumpShowsANextHopAtAReservedIndex)
{
	struct {
		uint8_t id;
		uint32_t data;
	} o = {3, 0x42};
	uint32_t i = 3000;
	ASSERT_EQ(nhid_invalid_alloc(&o, &i, NHID_RANGE_REGULAR), 0);
	// Swaps the marker for a pointer while the owner's record stays in rnhtable_invalid. The dump
	// lists the index because of that record, and its lookup now finds something, hence the 1.
	itable32_replace(rnhtable, 3000, nh(0x70));   // a next hop where the marker was
	EXPECT_EQ(dump(), "List of all indexes invalidated by application\n"
			  "    NHID    Owner id    Owner data    Lookup\n"
			  "    3000           3            42         1\n");
	EXPECT_EQ(nhid_invalid_delete(3000), &o);
}

TEST_F(Nhid, TrackingCapacityThatWouldWrapIsRefused)
{
	// 50000000 entries of 100 bytes do not fit in 32 bits.
	EXPECT_EQ(set_tracking(50000000), 22);
	// A refused value is not stored, so the earlier capacity of 0 stands.
	EXPECT_EQ(max_nh_idx_tracking_entries, 0u);
	max_nh_idx_tracking_entries = 50000000;   // set behind the handler
	// Tracking is an extra: the insert succeeds even though the ring for it cannot be made.
	EXPECT_EQ(nhid_insert_idx(nh(1), 700), 0);
	EXPECT_EQ(nh_idx_tracking_entries, nullptr);
	EXPECT_EQ(max_nh_idx_tracking_entries, 0u) << "tracking switched itself off";
	ASSERT_EQ(set_tracking(4), 0);
	// Setting the capacity does not build the ring; the next logged operation does. The removal
	// therefore meets the empty budget, and tracking goes off.
	fake::malloc_budget = 0;
	nhid_remove_idx(700);
	fake::malloc_budget = -1;
	EXPECT_EQ(max_nh_idx_tracking_entries, 0u) << "no ring: off";
}

// Interface start-up sizes the areas: every fixed index of the reserved
// tables (1 + table, permanent and link-local indexes of 10 families over
// 3 tables, up to 276) lies in the reserved area, so no private next hop
// can take one before its table exists.
struct NhidStartUp : rnhfix::State {
	void SetUp() override { start(false, false); }
};

TEST_F(NhidStartUp, ReservedTablesIndexesLieInTheReservedArea)
{
	uint32_t first_private = rnhtable->range[0].start + rnhtable->range[0].nres;
	EXPECT_EQ(first_private, 320u);
	EXPECT_EQ(rnhtable_public_entry_start, 512u);
	const int families[] = {2, 28, 37, 7, 55, 56, 60, 57, 61, 50};
	uint32_t top = 0;
	// 10 families over 3 tables with 1 + 8 indexes each make 270, and 2 link-local ones for each
	// of 3 tables add 6: 276 calls, the same number as the highest index. Just the maximum is
	// kept, so two calls that return the same index would not show here.
	for (uint16_t id = 0; id < 3; id++) {
		for (int af : families) {
			top = std::max(top, rt_reserved_nh_table_idx_alloc(af, id));
			for (int k = 0; k < 8; k++)
				top = std::max(top, rt_reserved_nh_perm_alloc(k, af, id));
		}
		for (int a = 0; a < 2; a++)
			top = std::max(top, rt_reserved_nh_link_local_alloc(a, id));
	}
	EXPECT_EQ(top, 276u);
	EXPECT_LT(top, first_private);
	// A real private allocation after start-up confirms the edge: it gets 320, the first index
	// past the reserved area.
	rnh_t *priv = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_PRIVATE);
	ASSERT_NE(priv, nullptr);
	EXPECT_EQ(priv->rnh_index, 320u);
	rnh_free(priv);
}

} // namespace
