// Resource managers: reservation with alignment and boundaries, splitting
// and merging, sharing, time-sharing, and the hw.bus.rman records.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "bus_fixture.h"

#include "sys/errno.h"
#include "sys/rman.h"

namespace {

using Ranges = std::vector<std::pair<u_long, u_long>>;

class Rman : public ::testing::Test {
protected:
	struct rman rm {};
	void SetUp() override
	{
		busfix::enter();
		rm.rm_type = RMAN_ARRAY;
		rm.rm_descr = "test ports";
		rm.rm_start = 0;
		rm.rm_end = 0xffff;
		ASSERT_EQ(rman_init(&rm), 0);
	}
	void TearDown() override
	{
		// Give back whatever a test left, then the manager.
		for (;;) {
			struct resource *r;
			bool any = false;
			TAILQ_FOREACH(r, &rm.rm_list, r_link) {
				if (r->r_flags & RF_ALLOCATED) {
					rman_release_resource(r);
					any = true;
					break;
				}
			}
			if (!any)
				break;
		}
		EXPECT_EQ(rman_fini(&rm), 0);
		kfix::leave();
	}
	Ranges regions()
	{
		Ranges v;
		struct resource *r;
		TAILQ_FOREACH(r, &rm.rm_list, r_link)
			v.emplace_back(r->r_start, r->r_end);
		return v;
	}
};

TEST_F(Rman, ReservationsSplitAndReleasesMerge)
{
	ASSERT_EQ(rman_manage_region(&rm, 0, 0xffff), 0);
	struct resource *r = rman_reserve_resource(&rm, 0x3f8, 0x3ff, 8, 0,
						   nullptr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(rman_get_start(r), 0x3f8ul);
	EXPECT_EQ(rman_get_size(r), 8ul);
	EXPECT_EQ(regions(), (Ranges{{0, 0x3f7}, {0x3f8, 0x3ff}, {0x400, 0xffff}}));
	EXPECT_EQ(rman_release_resource(r), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 0xffff}}));
}

// Each case: the free regions, a request, what it gets (start, or 0 for
// none) and the region list afterwards.
TEST_F(Rman, ReservationTable)
{
	struct Case {
		Ranges manage;
		u_long start, end, count, bound;
		u_int flags;
		bool granted;
		u_long got;
		Ranges after;
	} cases[] = {
	    // Aligned to 16 inside the requested window.
	    {{{0x100, 0x1ff}}, 0x104, 0x1ff, 8, 0, rman_make_alignment_flags(16),
	     true, 0x110, {{0x100, 0x10f}, {0x110, 0x117}, {0x118, 0x1ff}}},
	    // A boundary moves the start to the next boundary.
	    {{{0, 0xfff}}, 0x1f0, 0xfff, 0x20, 0x100, 0, true, 0x200,
	     {{0, 0x1ff}, {0x200, 0x21f}, {0x220, 0xfff}}},
	    // Ending right at a boundary crosses none.
	    {{{0, 0xfff}}, 0x1e0, 0xfff, 0x20, 0x100, 0, true, 0x1e0,
	     {{0, 0x1df}, {0x1e0, 0x1ff}, {0x200, 0xfff}}},
	    // Aligned, the range would end past the requested end: refused,
	    // never granted outside the window.
	    {{{0x100, 0x1ff}}, 0x104, 0x10f, 8, 0, rman_make_alignment_flags(16),
	     false, 0, {{0x100, 0x1ff}}},
	    // Regions given out of order are kept in address order.
	    {{{0x100, 0x1ff}, {0x0, 0xf}}, 0, ~0ul, 0x10, 0, 0, true, 0x0,
	     {{0x0, 0xf}, {0x100, 0x1ff}}},
	    // The whole region becomes the allocation.
	    {{{0x10, 0x1f}, {0x40, 0x4f}}, 0x40, 0x4f, 0x10, 0, 0, true, 0x40,
	     {{0x10, 0x1f}, {0x40, 0x4f}}},
	    // From the beginning of a region, and at its end.
	    {{{0x100, 0x1ff}}, 0, ~0ul, 0x10, 0, 0, true, 0x100,
	     {{0x100, 0x10f}, {0x110, 0x1ff}}},
	    {{{0x100, 0x1ff}}, 0x1f0, 0x1ff, 0x10, 0, 0, true, 0x1f0,
	     {{0x100, 0x1ef}, {0x1f0, 0x1ff}}},
	    // Nothing large enough, or nothing at all in the window.
	    {{{0x100, 0x107}}, 0, ~0ul, 9, 0, 0, false, 0, {{0x100, 0x107}}},
	    {{{0x100, 0x1ff}}, 0x200, 0x300, 1, 0, 0, false, 0, {{0x100, 0x1ff}}},
	    // The second free region serves when the first is too small.
	    {{{0x0, 0x3}, {0x10, 0x2f}}, 0, ~0ul, 8, 0, 0, true, 0x10,
	     {{0x0, 0x3}, {0x10, 0x17}, {0x18, 0x2f}}},
	};
	for (auto &c : cases) {
		TearDown();
		SetUp();
		for (auto &m : c.manage)
			ASSERT_EQ(rman_manage_region(&rm, m.first, m.second), 0);
		int before = fake::malloc_calls;
		struct resource *r = rman_reserve_resource_bound(
		    &rm, c.start, c.end, c.count, c.bound, c.flags, nullptr);
		EXPECT_EQ(r != nullptr, c.granted) << c.start;
		if (r != nullptr) {
			EXPECT_EQ(rman_get_start(r), c.got);
			EXPECT_EQ(rman_get_size(r), c.count);
			EXPECT_TRUE(rman_get_flags(r) & RF_ALLOCATED);
			if (c.manage.size() == 2 && c.count == 0x10) {
				EXPECT_EQ(fake::malloc_calls, before); // no record
			}
		}
		EXPECT_EQ(regions(), c.after) << c.start;
	}
}

// Short of memory: each step that needs a record fails whole, with
// nothing changed and nothing kept.
TEST_F(Rman, MemoryShortageChangesNothing)
{
	ASSERT_EQ(rman_manage_region(&rm, 0, 0xff), 0);
	fake::malloc_budget = 0;
	EXPECT_EQ(rman_manage_region(&rm, 0x200, 0x2ff), ENOMEM);
	EXPECT_EQ(regions(), (Ranges{{0, 0xff}}));

	static const struct {
		u_long start, end, count;
		u_int flags;
		int budget; // records that can still be had
	} rows[] = {
	    {0x10, 0x17, 8, 0, 0},        // the allocation's own record
	    {0x10, 0x17, 8, 0, 1},        // the upper part of a three-way split
	};
	for (auto &row : rows) {
		int frees = fake::free_calls;
		fake::malloc_budget = row.budget;
		EXPECT_EQ(rman_reserve_resource(&rm, row.start, row.end, row.count, row.flags,
						nullptr),
			  nullptr);
		fake::malloc_budget = -1;
		EXPECT_EQ(fake::free_calls, frees + row.budget) << row.budget;
		EXPECT_EQ(regions(), (Ranges{{0, 0xff}}));
	}

	// A second sharer whose share-list head cannot be had.
	struct resource *first =
	    rman_reserve_resource(&rm, 0x20, 0x23, 4, RF_SHAREABLE, nullptr);
	ASSERT_NE(first, nullptr);
	int frees = fake::free_calls;
	fake::malloc_budget = 1;
	EXPECT_EQ(rman_reserve_resource(&rm, 0x20, 0x23, 4, RF_SHAREABLE, nullptr), nullptr);
	fake::malloc_budget = -1;
	EXPECT_EQ(fake::free_calls, frees + 1);
	EXPECT_EQ(first->r_sharehead, nullptr);

	struct rman other {};
	other.rm_type = RMAN_ARRAY;
	other.rm_descr = "short";
	fake::malloc_budget = 0;
	EXPECT_EQ(rman_init(&other), ENOMEM);
	fake::malloc_budget = -1;
}

TEST_F(Rman, ReleaseMergesWithFreeNeighboursOnly)
{
	ASSERT_EQ(rman_manage_region(&rm, 0, 0xff), 0);
	struct resource *r[4];
	for (int i = 0; i < 4; i++) {
		r[i] = rman_reserve_resource(&rm, 0x10ul * i, 0x10ul * i + 0xf,
					     0x10, 0, nullptr);
		ASSERT_NE(r[i], nullptr);
	}
	EXPECT_EQ(rman_fini(&rm), EBUSY);
	struct {
		int which;
		Ranges after;
	} steps[] = {
	    // Neither neighbour free: the record stays, as a free region.
	    {1, {{0, 0xf}, {0x10, 0x1f}, {0x20, 0x2f}, {0x30, 0x3f}, {0x40, 0xff}}},
	    // Only the upper one.
	    {0, {{0, 0x1f}, {0x20, 0x2f}, {0x30, 0x3f}, {0x40, 0xff}}},
	    // Only the lower one.
	    {2, {{0, 0x2f}, {0x30, 0x3f}, {0x40, 0xff}}},
	    // Both.
	    {3, {{0, 0xff}}},
	};
	for (auto &s : steps) {
		EXPECT_EQ(rman_release_resource(r[s.which]), 0);
		EXPECT_EQ(regions(), s.after) << s.which;
	}
	EXPECT_EQ(rman_get_device(TAILQ_FIRST(&rm.rm_list)), nullptr);
}

TEST_F(Rman, SharersStandInForEachOther)
{
	ASSERT_EQ(rman_manage_region(&rm, 0, 15), 0);
	struct resource *first = rman_reserve_resource(&rm, 5, 5, 1, RF_SHAREABLE,
						       nullptr);
	ASSERT_NE(first, nullptr);
	// Not shareable, or a different size: refused.
	EXPECT_EQ(rman_reserve_resource(&rm, 5, 5, 1, 0, nullptr), nullptr);
	EXPECT_EQ(rman_reserve_resource(&rm, 5, 6, 2, RF_SHAREABLE, nullptr),
		  nullptr);
	struct resource *second = rman_reserve_resource(&rm, 5, 5, 1,
							RF_SHAREABLE, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(second, first);
	EXPECT_TRUE(rman_get_flags(first) & RF_FIRSTSHARE);
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {5, 5}, {6, 15}}));

	rman_release_resource(first);
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {5, 5}, {6, 15}}));
	EXPECT_EQ(TAILQ_NEXT(TAILQ_FIRST(&rm.rm_list), r_link), second);
	EXPECT_EQ(second->r_sharehead, nullptr);
	EXPECT_FALSE(rman_get_flags(second) & RF_FIRSTSHARE);
	rman_release_resource(second);
	EXPECT_EQ(regions(), (Ranges{{0, 15}}));
}

TEST_F(Rman, TimeSharedActivationIsExclusive)
{
	ASSERT_EQ(rman_manage_region(&rm, 0, 15), 0);
	struct resource *a = rman_reserve_resource(
	    &rm, 3, 3, 1, RF_SHAREABLE | RF_TIMESHARE | RF_ACTIVE, nullptr);
	struct resource *b = rman_reserve_resource(
	    &rm, 3, 3, 1, RF_SHAREABLE | RF_TIMESHARE, nullptr);
	ASSERT_TRUE(a && b);
	EXPECT_TRUE(rman_get_flags(a) & RF_ACTIVE);
	EXPECT_EQ(rman_activate_resource(b), EBUSY);
	// Asking for it active fails and leaves nothing behind.
	EXPECT_EQ(rman_reserve_resource(&rm, 3, 3, 1,
					RF_SHAREABLE | RF_TIMESHARE | RF_ACTIVE,
					nullptr),
		  nullptr);
	EXPECT_EQ(rman_deactivate_resource(a), 0);
	EXPECT_EQ(rman_activate_resource(b), 0);
	EXPECT_EQ(rman_await_resource(b, 0, 0), 0);
}

TEST(RmanFlags, AlignmentFlagsAreTheExponent)
{
	struct {
		uint32_t size, flags;
	} cases[] = {{0, 0},      {1, 0},      {2, 0x400},         {16, 0x1000},
		     {24, 0x1400}, {4096, 0x3000}, {0x80000001u, 0x8000}};
	for (auto &c : cases)
		EXPECT_EQ(rman_make_alignment_flags(c.size), c.flags) << c.size;
}

TEST_F(Rman, RecordsOfManagersAndRegions)
{
	ASSERT_EQ(rman_manage_region(&rm, 0x10, 0x1f), 0);
	struct resource *r = rman_reserve_resource(&rm, 0x10, 0x13, 4, 0, root_bus);
	ASSERT_NE(r, nullptr);

	int oid[CTL_MAXNAME + 3];
	size_t len = CTL_MAXNAME * sizeof(int);
	int n2o[] = {0, 3};
	const char *nm = "hw.bus.rman";
	size_t got = 0;
	ASSERT_EQ(kernel_sysctl(curthread, n2o, 2, oid, &len, nm, strlen(nm),
				&got, 0),
		  0);
	u_int olen = (u_int)(got / sizeof(int));
	auto query = [&](int gen, int mi, int ri, void *out, size_t sz) {
		oid[olen] = gen;
		oid[olen + 1] = mi;
		oid[olen + 2] = ri;
		size_t l = sz;
		return kernel_sysctl(curthread, oid, olen + 3, out, &l, nullptr, 0,
				     nullptr, 0);
	};
	int gen = (int)bus_data_generation;
	// Find our manager by its handle.
	int idx = -1;
	struct u_rman um;
	for (int i = 0; query(gen, i, -1, &um, sizeof(um)) == 0; i++) {
		if (um.rm_handle == (uintptr_t)&rm) {
			idx = i;
			break;
		}
	}
	ASSERT_GE(idx, 0);
	EXPECT_STREQ(um.rm_descr, "test ports");
	EXPECT_EQ(um.rm_size, 0x10000ul);
	EXPECT_EQ(um.rm_type, RMAN_ARRAY);

	struct u_resource ur;
	ASSERT_EQ(query(gen, idx, 0, &ur, sizeof(ur)), 0);
	EXPECT_EQ(ur.r_handle, (uintptr_t)r);
	EXPECT_EQ(ur.r_parent, (uintptr_t)&rm);
	EXPECT_EQ(ur.r_device, (uintptr_t)root_bus);
	EXPECT_STREQ(ur.r_devname, "root0");
	EXPECT_EQ(ur.r_start, 0x10ul);
	EXPECT_EQ(ur.r_size, 4ul);
	ASSERT_EQ(query(gen, idx, 1, &ur, sizeof(ur)), 0);
	EXPECT_STREQ(ur.r_devname, "");
	EXPECT_EQ(ur.r_size, 12ul);
	EXPECT_EQ(query(gen, idx, 2, &ur, sizeof(ur)), ENOENT);
	EXPECT_EQ(query(gen - 1, idx, -1, &um, sizeof(um)), EINVAL);
	EXPECT_EQ(query(gen, 10000, -1, &um, sizeof(um)), ENOENT);
}

} // namespace
