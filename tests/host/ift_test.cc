// The interface layer's index tables over the 16-bit table.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "net/lookup/ift.h"

namespace {

// Zeroed storage, as a table embedded in a global starts.
struct Zeroed {
	ift &t;
	Zeroed() : t(*(ift *)malloc(sizeof(ift), M_ITABLE16, M_ZERO)) {}
	~Zeroed() { itable16_destroy(&t); }
};

TEST(Ift, FirstInsertSetsUpOneReservedIndex)
{
	Zeroed z;
	ASSERT_EQ(ift_insert(&z.t, (void *)0x10, 0), 0);
	EXPECT_EQ(z.t.range[0].nres, 1u);
	EXPECT_EQ(ift_lookup(&z.t, 0), (void *)0x10);
	uint16_t i = 0;
	ASSERT_EQ(ift_alloc(&z.t, (void *)0x20, nullptr, &i, 0), 0);
	EXPECT_GE(i, 1);
	Zeroed a;
	ASSERT_EQ(ift_alloc(&a.t, (void *)0x20, nullptr, &i, 0), 0);
	EXPECT_EQ(i, 1) << "index 0 is the reserved one";
}

TEST(Ift, ChassisLocalCountsInUnitsOf64)
{
	struct Case {
		uint32_t count, want;
	} cases[] = {{3, 192}, {1024, 0}};
	for (const Case &c : cases) {
		Zeroed z;
		struct ift_sizes s = {4, 4, 0};
		ift_init(&z.t, &s);
		EXPECT_EQ(ift_set_chassis_local(&z.t, c.count), 0);
		EXPECT_EQ(z.t.range[0].nlocal, c.want) << c.count;
	}
	EXPECT_EQ(ift_set_chassis_local(nullptr, 1), -1);
}

TEST(Ift, HighestPublicEntry)
{
	Zeroed z;
	struct ift_sizes s = {2, 2, 0};
	ift_init(&z.t, &s);
	EXPECT_EQ(ift_get_max_public_entry(&z.t), 0);
	ASSERT_EQ(ift_insert(&z.t, (void *)1, 5), 0);
	ASSERT_EQ(ift_insert(&z.t, (void *)1, 9), 0);
	EXPECT_EQ(ift_get_max_public_entry(&z.t), 9);
	ift_remove(&z.t, 9);
	EXPECT_EQ(ift_get_max_public_entry(&z.t), 5);
	EXPECT_EQ(ift_getnext_index(&z.t, 0), 5);
	EXPECT_EQ(ift_getnext_index(&z.t, 5), 0) << "no successor reads as 0";
}

TEST(Ift, RouteTableListWalksOnlyReservedAndPrivate)
{
	// A per-family route-table list with the second range.
	Zeroed z;
	struct ift_sizes none = {0, 0, 0}, extra = {64, 64, 0};
	ift_init(&z.t, &none);
	ift_set_maxindex(&z.t, 36863);
	ASSERT_EQ(ift_add_range(&z.t, 36735, &extra), 0);
	std::vector<uintptr_t> objs;
	for (uint16_t i : {0, 5, 36735, 36800, 36830, 36862})
		ASSERT_EQ(ift_insert(&z.t, (void *)(uintptr_t)(i + 1), i), 0);
	// Range 0 has no reserved or private area: everything below 36735 is
	// public. The second range's reserved and private areas are walked.
	void *o = ift_getnext(&z.t, 0, IFT_PRIVATE);
	while (o != nullptr) {
		objs.push_back((uintptr_t)o);
		o = ift_getnext(&z.t, (uint16_t)((uintptr_t)o - 1), IFT_PRIVATE);
	}
	EXPECT_EQ(objs, (std::vector<uintptr_t>{36736, 36801, 36831, 36863}));
	EXPECT_EQ(ift_get_maxindex(&z.t), 36863u);
}

// Kind 1 allocates private, 2 chassis-local, others public; walks of kind
// 1 see the reserved and private areas, of kind 2 the reserved and
// chassis-local ones, of any other kind everything.
TEST(Ift, WalksAndAllocationsByKind)
{
	Zeroed z;
	struct ift_sizes s = {2, 2, 2};   // reserved 0-1, private 2-3, chassis-local 4-5
	ift_init(&z.t, &s);
	std::vector<std::pair<uintptr_t, uint16_t>> placed;   // object, index
	ASSERT_EQ(ift_insert(&z.t, (void *)0x100, 1), 0);
	placed.push_back({0x100, 1});
	struct Kind {
		int kind;
		uint16_t lo, hi;
	} kinds[] = {{IFT_PRIVATE, 2, 3}, {IFT_CHASSIS_LOCAL, 4, 5}, {0, 6, 65535}, {7, 6, 65535}};
	uintptr_t obj = 0x200;
	for (const Kind &k : kinds) {
		uint16_t i = 0;
		ASSERT_EQ(ift_alloc(&z.t, (void *)obj, nullptr, &i, k.kind), 0) << k.kind;
		EXPECT_GE(i, k.lo) << k.kind;
		EXPECT_LE(i, k.hi) << k.kind;
		placed.push_back({obj, i});
		obj += 0x100;
	}
	auto index_of = [&](void *o) {
		for (auto &p : placed)
			if (p.first == (uintptr_t)o)
				return p.second;
		ADD_FAILURE() << "unknown object";
		return (uint16_t)0;
	};
	auto walk = [&](int kind) {
		std::vector<uintptr_t> seen;
		for (void *o = ift_getnext(&z.t, 0, kind); o != nullptr;
		     o = ift_getnext(&z.t, index_of(o), kind))
			seen.push_back((uintptr_t)o);
		return seen;
	};
	EXPECT_EQ(walk(IFT_PRIVATE), (std::vector<uintptr_t>{0x100, 0x200}));
	EXPECT_EQ(walk(IFT_CHASSIS_LOCAL), (std::vector<uintptr_t>{0x100, 0x300}));
	EXPECT_EQ(walk(0), (std::vector<uintptr_t>{0x100, 0x200, 0x300, 0x400, 0x500}));
}

TEST(Ift, CountsAndBrokenInvariants)
{
	Zeroed z;
	struct ift_sizes s = {0, 0, 0};
	ift_init(&z.t, &s);
	ASSERT_EQ(ift_reference(&z.t, 7), 0);
	ASSERT_EQ(ift_reference(&z.t, 7), 0);
	ift_dereference(&z.t, 7);
	EXPECT_EQ(ift_lookup(&z.t, 7), (void *)1);
	ift_dereference(&z.t, 7);
	EXPECT_EQ(ift_lookup(&z.t, 7), nullptr);
	ASSERT_EQ(ift_insert(&z.t, (void *)5, 8), 0);
	ASSERT_EQ(ift_invalidate(&z.t, 8), 0);
	EXPECT_THROW(ift_dereference(&z.t, 8), fake::Panic) << "a marked count";
	EXPECT_THROW(ift_init(&z.t, nullptr), fake::Panic);
	EXPECT_THROW(ift_add_range(&z.t, 100, nullptr), fake::Panic);
}

} // namespace
