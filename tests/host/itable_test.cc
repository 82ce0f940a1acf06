// Index tables of 16, 32, 48 and 64 bits against the std::map models of
// itable_model.h under random operation sequences, and the edge cases that
// matter, as tables.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fakes.h"
#include "itable_model.h"
#include "itable_ops.h"

namespace {

using namespace itops;

// The seeds below start at 1, so 0 traces none. Set to a seed, it makes that run print each
// operation before performing it.
uint32_t trace_seed = 0;

// Random sequences: every result compared, the state compared after each
// step.
template <class Impl, class Model>
bool run_random(uint32_t seed, int steps)
{
	// Runs one sequence that depends on nothing but the seed: it picks the configuration and also
	// starts the driver's own generator. Returns false at the first step after which a failure is
	// on record.
	fake::reset();
	Cfg cfg = Cfg::random<Impl>(seed);
	// Declared before the driver, which refers to them. They are destroyed after it, and their
	// destructors compare the final entry counts.
	Pair<Impl, Model> p(cfg), dep(cfg.dep_cfg());
	Driver<Impl, Model> d(p, dep, cfg, seed);
	d.trace = trace_seed == seed;
	for (int i = 0; i < steps; i++) {
		d.step();
		// The comparisons are non-fatal, so this check stops the run at the step that went wrong.
		// A mismatch during the driver's setup is reported here as step 0.
		if (::testing::Test::HasFailure()) {
			ADD_FAILURE() << "seed " << seed << " step " << i << " op " << d.last;
			return false;
		}
	}
	return true;
}

TEST(Itable16Model, RandomSequences)
{
	// Stops at the first bad seed: the failure stays on record for the whole test, so later seeds
	// would stop at their first step too.
	for (uint32_t seed = 1; seed <= 60; seed++)
		if (!run_random<Impl16, itmodel::M16>(seed, 1500))
			break;
}

TEST(Itable32Model, RandomSequences)
{
	for (uint32_t seed = 1; seed <= 40; seed++)
		if (!run_random<Impl32, itmodel::M32>(seed, 2000))
			break;
}

TEST(Itable48Model, RandomSequences)
{
	for (uint32_t seed = 1; seed <= 15; seed++)
		if (!run_random<Impl48, M48>(seed, 800))
			break;
}

TEST(Itable64Model, RandomSequences)
{
	for (uint32_t seed = 1; seed <= 30; seed++)
		if (!run_random<Impl64, M64x>(seed, 1500))
			break;
}

// ---- the 16-bit edge cases ----

struct T16 {
	// Owned by the struct. A test that destroys the table itself sets t to null, so the destructor
	// does not destroy it a second time.
	struct itable16 *t;
	T16(uint32_t nres = 0, uint32_t npriv = 0, uint32_t nlocal = 0, uint32_t hg = 1,
	    uint32_t mask = 0xffffffff)
	{
		struct itable16_params p = {nres, npriv, nlocal, hg, mask};
		t = itable16_create_with_invalid_mask(&p);
	}
	~T16() { itable16_destroy(t); }
	int alloc(int kind, uint16_t *out, struct itable16 *dep = nullptr)
	{
		return itable16_alloc_with_dep(t, dep, (void *)0x1234, out, kind);
	}
	int ins(uint16_t i, uintptr_t v = 0x55) { return itable16_insert(t, (void *)v, &i); }
	void rm(uint16_t i) { itable16_remove(t, &i); }
	// Reads a marked index as 0, while raw() returns the marker itself.
	uintptr_t get(uint16_t i) { return (uintptr_t)itable16_lookup(t, &i); }
	uintptr_t raw(uint16_t i) { return (uintptr_t)itable16_lookup_including_invalid(t, &i); }
};

TEST(Itable16, TailFirstReusesOnlyWhenTheAreaIsFull)
{
	T16 a;
	// The limit is exclusive, so the usable indexes are 0..4.
	itable16_set_maxindex(a.t, 5);
	uint16_t i;
	for (int want : {0, 1, 2}) {
		ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &i), 0);
		EXPECT_EQ(i, want);
	}
	a.rm(1);
	ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &i), 0);
	EXPECT_EQ(i, 3) << "freed 1 is not reused while the area has room";
	ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &i), 0);
	EXPECT_EQ(i, 4);
	ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &i), 0);
	EXPECT_EQ(i, 1) << "full up to the end: head-first from the hint";
	// All five slots are taken again, so the request fails with 12 (ENOMEM).
	EXPECT_EQ(a.alloc(ITABLE_PUBLIC, &i), 12);
}

TEST(Itable16, PackedWithoutHeadGrowFallsBackToTailFirst)
{
	// The fourth argument turns head_grow off; packed mode alone must still be able to serve the
	// first allocation.
	T16 a(0, 0, 0, 0);
	itable16_set_packed(a.t, 1);
	uint16_t i;
	ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &i), 0);
	EXPECT_EQ(i, 0);
	EXPECT_NE(a.t->level1[0], nullptr) << "the tail-first fallback created the arrays";
}

TEST(Itable16, InvalidMarkers)
{
	T16 a(0, 0, 0, 1, 0xffffff00);
	uint16_t i = 7;
	EXPECT_EQ(itable16_invalidate(a.t, &i), 0);
	EXPECT_EQ(a.raw(7), 0u) << "invalidating an empty index does nothing";
	ASSERT_EQ(a.ins(7, 0x99), 0);
	ASSERT_EQ(itable16_invalidate(a.t, &i), 0);
	EXPECT_EQ(a.get(7), 0u);
	EXPECT_EQ(a.raw(7), 0x3fffffffu);
	EXPECT_EQ(a.ins(7, 0x99), 12) << "a marked index must be removed first";
	// The only entry is a marker, so the walk finds nothing. The output pointer may be null.
	EXPECT_EQ(itable16_getnext(a.t, nullptr, nullptr, ITABLE_WALK_ALL), nullptr);
	// Every value of the upper 24 bits 0x3fffff.. is a marker with this mask.
	for (uintptr_t v : {0x3fffff00u, 0x3fffff42u, 0x3fffffffu}) {
		// A real entry goes in first, so that replace() finds index 9 below max_entry and stores
		// the marker.
		ASSERT_EQ(a.ins(9, 0x11), 0);
		uint16_t n = 9;
		itable16_replace(a.t, &n, (void *)v);
		EXPECT_EQ(a.get(9), 0u) << std::hex << v;
		a.rm(9);
	}
	// Near misses: each differs from 0x3fffff in at least one bit of the upper 24, so it is an
	// ordinary value.
	for (uintptr_t v : {0x3ffffe42u, 0x7fffff42u, 0x3f7fff00u}) {
		ASSERT_EQ(a.ins(9, v), 0);
		EXPECT_EQ(a.get(9), v) << std::hex << v;
		a.rm(9);
	}
	// An allocation skips the marked index.
	a.rm(7);
	ASSERT_EQ(a.ins(0, 1), 0);
	uint16_t z = 0;
	ASSERT_EQ(itable16_invalidate(a.t, &z), 0);
	// Packed mode searches from the head, so it meets the marker at 0 first and has to settle for
	// 1.
	itable16_set_packed(a.t, 1);
	ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &i), 0);
	EXPECT_EQ(i, 1);
	// The two slots are the marker at 0 and the allocation at 1.
	EXPECT_EQ(itable16_destroy(a.t), 2) << "a marker counts as a set slot";
	a.t = nullptr;
}

TEST(Itable16, RemovingTheTopLooksAcrossBlocks)
{
	T16 a;
	ASSERT_EQ(a.ins(10), 0);
	// With second-level blocks of 4096 indexes, 9000 lies in block 2 and 10 in block 0. Removing
	// 9000 has to search down past the empty block 1.
	ASSERT_EQ(a.ins(9000), 0);
	// max_entry is one past the highest index in use, and 0 for an empty table.
	EXPECT_EQ(a.t->max_entry, 9001u);
	a.rm(9000);
	EXPECT_EQ(a.t->max_entry, 11u);
	EXPECT_EQ(a.t->max_public_entry, 11u);
	a.rm(10);
	EXPECT_EQ(a.t->max_entry, 0u);
}

TEST(Itable16, ChassisLocalSizing)
{
	fake::reset();
	T16 a(4, 4);
	// Reserved and private take 0..7, so the local area becomes 8..15 and public starts at 16.
	EXPECT_EQ(itable16_set_chassis_local(a.t, 8), 0);
	EXPECT_EQ(a.t->next_local, 8u);
	EXPECT_EQ(a.t->next_public, 16u);
	EXPECT_EQ(itable16_set_chassis_local(a.t, 8), 17);
	EXPECT_NE(fake::console.find("Cannot resize chassis local"), std::string::npos);
	T16 b(4, 4);
	// A public entry is in place, and growing the local area would move the start of the public
	// one, so the call is refused with 28.
	ASSERT_EQ(b.ins(20), 0);
	EXPECT_EQ(itable16_set_chassis_local(b.t, 8), 28);
	EXPECT_NE(fake::console.find("Cant increase chassis local range for table"),
		  std::string::npos);
}

TEST(Itable16, AddRangeRules)
{
	struct Case {
		uint32_t start;
		struct itable16_range_sizes r;
		int want;
	};
	T16 a;
	// Puts max_entry at 101, which is what the starts 50 and 0 collide with.
	ASSERT_EQ(a.ins(100), 0);
	// The rows run in order on one table: the fourth adds the second range, and the two after it
	// depend on that. Its areas fill 65407..65534, leaving 65535 as the only public index.
	const Case cases[] = {
		{50, {1, 1, 0}, 22},      // below max_entry
		{1000, {0, 0, 0}, 1},     // nothing to add
		{0, {1, 0, 0}, 22},       // range 0 below max_entry
		{65407, {64, 64, 0}, 0},  // range 1
		{65407, {1, 0, 0}, 22},   // range 1 is taken
		{2000, {1, 0, 0}, 1},     // a third range
	};
	for (const Case &c : cases) {
		// The call takes a non-const pointer, so it gets a copy of the row.
		struct itable16_range_sizes r = c.r;
		EXPECT_EQ(itable16_add_range(a.t, c.start, &r), c.want) << c.start;
	}
	// Adding a range ends the one before it at the new start.
	EXPECT_EQ(a.t->range[0].end, 65407u);
	EXPECT_EQ(a.t->range[1].end, 65536u);
	EXPECT_THROW(itable16_add_range(a.t, 3000, nullptr), fake::Panic);
}

TEST(Itable16, PrivateAllocationMovesOnToTheSecondRange)
{
	T16 a(2, 2);
	struct itable16_range_sizes r = {2, 2, 0};
	// The private areas are 2..3 and 1002..1003. Once the first is full the allocation moves on,
	// and it fails only when both are.
	ASSERT_EQ(itable16_add_range(a.t, 1000, &r), 0);
	std::vector<int> got;
	uint16_t i;
	while (a.alloc(ITABLE_PRIVATE, &i) == 0)
		got.push_back(i);
	EXPECT_EQ(got, (std::vector<int>{2, 3, 1002, 1003}));
}

TEST(Itable16, WalkSelectors)
{
	T16 a(2, 2, 2);
	struct itable16_range_sizes r = {2, 2, 2};
	ASSERT_EQ(itable16_add_range(a.t, 100, &r), 0);
	// One entry for each area of each range: reserved, private, local and public start at 0, 2, 4
	// and 6 and again at 100, 102, 104 and 106.
	for (uint16_t i : {0, 2, 4, 7, 100, 102, 104, 107})
		ASSERT_EQ(a.ins(i, 0x100 + i), 0);
	auto walk = [&](int sel) {
		std::vector<int> v;
		uint16_t k, out;
		uint16_t *kp = nullptr;
		while (itable16_getnext(a.t, kp, &out, sel) != nullptr) {
			v.push_back(out);
			// The key needs its own variable, since out is overwritten by the call that reads the
			// key.
			k = out;
			kp = &k;
		}
		return v;
	};
	EXPECT_EQ(walk(5), (std::vector<int>{0, 4, 100, 104}));
	EXPECT_EQ(walk(3), (std::vector<int>{0, 2, 100, 102}));
	EXPECT_EQ(walk(15), (std::vector<int>{0, 2, 4, 7, 100, 102, 104, 107}));
	EXPECT_TRUE(walk(1).empty());
}

// A walk jumps over missing leaf and second-level arrays and lands on the
// first index of the next block, whatever the block sizes.
TEST(Itable16, WalkLandsOnTheFirstIndexAfterEmptyBlocks)
{
	// Leaves hold 64 indexes and blocks 4096: 12288 opens block 3, 12608 is five leaves further
	// on, and 61440 opens the last block.
	std::vector<std::vector<int>> rows = {
	    {4096},                       // only the second 4096-block exists
	    {64, 4096, 12288, 12608},     // after a missing leaf, block, leaves
	    {0, 63, 8192, 61440, 65535},  // block and leaf edges up to the top
	};
	for (auto &want : rows) {
		T16 a;
		for (int i : want)
			ASSERT_EQ(a.ins((uint16_t)i, 0x100 + i), 0);
		std::vector<int> got;
		uint16_t k, out;
		uint16_t *kp = nullptr;
		void *v;
		while ((v = itable16_getnext(a.t, kp, &out, ITABLE_WALK_ALL)) != nullptr) {
			// The stored value encodes the index, so a value returned with the wrong index is
			// caught.
			EXPECT_EQ((uintptr_t)v, 0x100u + out);
			got.push_back(out);
			k = out;
			kp = &k;
		}
		EXPECT_EQ(got, want);
	}
}

TEST(Itable16, TailFirstNeverOverwritesAReplacedEmptySlot)
{
	// A replace below max_entry fills an empty slot without moving the
	// high-water marks; the next tail-first allocation must pass over it.
	T16 a;
	struct itable16_range_sizes r = {5, 0, 0};
	ASSERT_EQ(itable16_add_range(a.t, 100, &r), 0);
	// Raises max_entry to 101 while the public mark stays behind, so replace() at 4 is below
	// max_entry but not below max_public_entry.
	ASSERT_EQ(a.ins(100, 1), 0);   // reserved, in the second range
	for (uint16_t k = 0; k < 4; k++)
		ASSERT_EQ(a.ins(k, 1), 0);
	uint16_t i = 4;
	itable16_replace(a.t, &i, (void *)0x77);
	ASSERT_EQ(a.t->max_public_entry, 4u);
	uint16_t out;
	ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &out), 0);
	// The public mark of 4 points at the occupied slot; the allocation has to test it and step on
	// to 5.
	EXPECT_EQ(out, 5);
	EXPECT_EQ(a.get(4), 0x77u);
}

TEST(Itable16, ReplaceAndDestroy)
{
	T16 a;
	uint16_t i = 40;
	// The table is empty, so max_entry is 0 and index 40 is out of reach for replace().
	EXPECT_EQ(itable16_replace(a.t, &i, (void *)5), nullptr);
	EXPECT_EQ(a.get(40), 0u) << "at or above max_entry nothing is stored";
	// max_entry is now 42, so the same replace() stores its value in the empty slot and returns 0
	// as the old one.
	ASSERT_EQ(a.ins(41, 6), 0);
	EXPECT_EQ((uintptr_t)itable16_replace(a.t, &i, (void *)5), 0u);
	EXPECT_EQ(a.get(40), 5u);
	ASSERT_EQ(a.ins(42, 7), 0);
	uint16_t m = 42;
	ASSERT_EQ(itable16_invalidate(a.t, &m), 0);
	// Counts 40, 41 and the marker at 42.
	EXPECT_EQ(itable16_destroy(a.t), 3);
	a.t = nullptr;
}

TEST(Itable16, InsertBeyondMaxindexIsLogged)
{
	fake::reset();
	T16 a;
	itable16_set_maxindex(a.t, 100);
	// The limit is exclusive: with 100, index 99 is the last one accepted.
	EXPECT_EQ(a.ins(100), 22);
	EXPECT_NE(fake::console.find("itable16: inserting illegal index (100)\n"),
		  std::string::npos);
}

TEST(Itable16, CountTables)
{
	// c holds counts instead of pointers: the value stored at an index is its number of
	// references.
	T16 c;
	uint16_t i = 3;
	EXPECT_EQ(itable16_dereference_dep(c.t, &i), 0);
	EXPECT_EQ(c.raw(3), 0u) << "an absent count stays absent";
	ASSERT_EQ(itable16_reference_dep(c.t, &i), 0);
	ASSERT_EQ(itable16_reference_dep(c.t, &i), 0);
	EXPECT_EQ(c.raw(3), 2u);
	T16 a;
	itable16_set_packed(a.t, 1);
	uint16_t out;
	// The 4 is not an expected index. It marks the last round, which first frees 0, 1 and 2 and is
	// checked after the loop.
	for (int want : {0, 1, 2, 4}) {
		if (want == 4) {
			a.rm(0);
			a.rm(1);
			a.rm(2);
		}
		ASSERT_EQ(a.alloc(ITABLE_PUBLIC, &out, c.t), 0);
		if (want != 4) {
			EXPECT_EQ(out, want);
		}
	}
	EXPECT_EQ(out, 0) << "head-first from the lowered hint";
	// Two references were taken, so the second release brings the count to 0 and clears the slot.
	EXPECT_EQ(itable16_dereference_dep(c.t, &i), 0);
	EXPECT_EQ(itable16_dereference_dep(c.t, &i), 0);
	EXPECT_EQ(c.raw(3), 0u);
	EXPECT_EQ(c.t->max_entry, 0u) << "the last count went: the table is empty";
	EXPECT_EQ(c.t->max_public_entry, 0u);
}

// The public area's end moves in the last range only, and only for 1..65536.
TEST(Itable16, MaxPublicIndexMovesTheLastRangesEnd)
{
	// Columns: whether a second range is added, the requested end, and the expected ends of both
	// ranges. A request of 1 is accepted even though the sized areas reach up to index 5.
	struct { bool second; uint32_t n, end0, end1; } rows[] = {
	    {false, 300, 300, 0},     {false, 0, 300, 0},     {false, 65537, 300, 0},
	    {false, 65536, 65536, 0}, {false, 1, 1, 0}, {true, 3000, 1000, 3000},
	    {true, 0, 1000, 3000},
	    {true, 65537, 1000, 3000}, {true, 65536, 1000, 65536},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.second << " " << r.n);
		T16 a(2, 2, 2);
		struct itable16_range_sizes sz = {2, 2, 2};
		if (r.second)
			ASSERT_EQ(itable16_add_range(a.t, 1000, &sz), 0);
		// Start from a lowered end, so that a refused limit shows.
		itable16_set_max_public_index(a.t, r.second ? 3000 : 300);
		// With two ranges this must leave the first one's end at 1000, where the second begins.
		itable16_set_max_public_index(a.t, r.n);
		EXPECT_EQ(a.t->range[0].end, r.end0);
		EXPECT_EQ(a.t->range[1].end, r.end1);
	}
}

// Limits outside 1..65536 leave the table as it was.
TEST(Itable16, MaxindexOutsideItsRangeChangesNothing)
{
	for (uint32_t n : {0u, 65537u}) {
		SCOPED_TRACE(n);
		T16 a;
		itable16_set_maxindex(a.t, n);
		EXPECT_EQ(itable16_get_maxindex(a.t), 65536u);
		EXPECT_EQ(a.t->range[0].end, 65536u);
		// The top index still goes in, so the default limit is in force.
		EXPECT_EQ(a.ins(65535), 0);
	}
}

// ---- the wide edge cases ----

struct T32 {
	struct itable32 *t;
	T32(uint32_t nres = 0, uint32_t npriv = 0, uint32_t nlocal = 0)
	{
		struct itable32_params p = {nres, npriv, nlocal, 0};
		t = itable32_create(&p);
	}
	~T32() { itable32_destroy(t); }
	// The top table maps a block number, the upper 16 bits of an index, to its 16-bit table; null
	// means that the block has none.
	struct itable16 *lower(uint16_t b) { return (struct itable16 *)itable16_lookup(t->top, &b); }
};

TEST(Itable32, LowerTablesAppearOnlyWhereUsed)
{
	T32 a;
	// 0x10005 is offset 5 of block 1, so block 0 needs no table.
	ASSERT_EQ(itable32_insert(a.t, (void *)9, 0x10005), 0);
	EXPECT_EQ(a.lower(0), nullptr);
	EXPECT_NE(a.lower(1), nullptr);
	EXPECT_EQ(itable32_lookup(a.t, 5), nullptr);
	EXPECT_EQ(a.lower(0), nullptr) << "a lookup creates nothing";
	EXPECT_EQ((uintptr_t)itable32_lookup(a.t, 0x10005), 9u);
}

TEST(Itable32, MaxindexInsideABlock)
{
	T32 a;
	// The 32-bit limit is inclusive, unlike the 16-bit one. 131070 is offset 65534 of block 1,
	// hence the exclusive 65535 in that lower table.
	itable32_set_maxindex(a.t, 131070);
	EXPECT_EQ(itable32_insert(a.t, (void *)1, 131070), 0);
	EXPECT_EQ(itable32_insert(a.t, (void *)1, 131071), 22);
	EXPECT_EQ(a.lower(1)->maxindex, 65535u);
}

TEST(Itable32, TheLastIndexIsRefused)
{
	T32 a;
	ASSERT_EQ(itable32_insert(a.t, (void *)7, 0xfffffffe), 0);
	// Insert refuses this index, while the next test shows that an allocation may return it.
	EXPECT_EQ(itable32_insert(a.t, (void *)8, 0xffffffff), 22);
	// One past 0xfffffffe is the largest count that 32 bits can hold.
	EXPECT_EQ(a.t->max_entry, 0xffffffffu);
	EXPECT_EQ((uintptr_t)itable32_lookup(a.t, 0xfffffffe), 7u);
}

// A table handed out up to its last index: the 32-bit count past it wraps
// to 0, which must not read as empty.
TEST(Itable32, AllocatedUpToTheLastIndex)
{
	T32 a;
	ASSERT_EQ(itable32_insert(a.t, (void *)1, 0xfffffffd), 0);
	uint32_t i;
	for (uint32_t want : {0xfffffffeu, 0xffffffffu}) {
		ASSERT_EQ(itable32_alloc(a.t, (void *)2, &i, ITABLE_PUBLIC), 0);
		EXPECT_EQ(i, want);
	}
	// Stored while the wrapped count is in effect, so the top block holds an entry below the
	// allocated ones.
	ASSERT_EQ(itable32_insert(a.t, (void *)3, 0xfffffff0), 0);
	ASSERT_EQ(itable32_alloc(a.t, (void *)4, &i, ITABLE_PUBLIC), 0);
	EXPECT_EQ(i, 0u) << "tail-first starts over at block 0, not in the top block";
	// Inserting and removing in a lower block must not be mistaken for removing the top, which
	// would discard the lower tables above it.
	ASSERT_EQ(itable32_insert(a.t, (void *)5, 0x10000), 0);
	itable32_remove(a.t, 0x10000);
	EXPECT_NE(a.lower(0xffff), nullptr) << "the top block's entries are kept";
	EXPECT_EQ((uintptr_t)itable32_lookup(a.t, 0xfffffff0), 3u);
	EXPECT_EQ(itable32_add_range(a.t, 0x20000, 1, 1, 0), 22) << "entries lie above";
	itable32_remove(a.t, 0xffffffff);
	// 0xfffffffe is the highest index again, so the count fits once more.
	EXPECT_EQ(a.t->max_entry, 0xffffffffu);
}

struct T64 {
	struct itable64 *t;
	T64()
	{
		struct itable64_params p = {0, 0, 0, 0};
		t = itable64_create(&p);
	}
	~T64() { itable64_destroy(t); }
	// The 64-bit functions take the index by address; the by-value parameter provides one.
	int ins(uint64_t i, uintptr_t v) { return itable64_insert(t, (void *)v, &i); }
	void rm(uint64_t i) { itable64_remove(t, &i); }
	uintptr_t get(uint64_t i) { return (uintptr_t)itable64_lookup(t, &i); }
};

// The last index of a block is an ordinary index of the 64-bit table: its
// lower table counts it without losing its other entries.
TEST(Itable64, ABlockUsedToItsLastIndex)
{
	T64 a;
	ASSERT_EQ(a.ins(0xfffffffe, 1), 0);
	uint64_t i;
	ASSERT_EQ(itable64_alloc(a.t, (void *)2, &i, ITABLE_PUBLIC), 0);
	EXPECT_EQ(i, 0xffffffffull);
	// The 64-bit count does not wrap here as the 32-bit one does, so one past the last index of
	// block 0 is an exact number.
	EXPECT_EQ(a.t->max_entry, 0x100000000ull);
	ASSERT_EQ(a.ins(0xfffffff8, 3), 0);
	ASSERT_EQ(itable64_alloc(a.t, (void *)4, &i, ITABLE_PUBLIC), 0);
	EXPECT_EQ(i, 0u) << "not a fresh index in the block's top 16-bit block";
	ASSERT_EQ(a.ins(0x1ffffffffull, 5), 0) << "the last index of block 1";
	EXPECT_EQ(a.t->max_entry, 0x200000000ull);
	ASSERT_EQ(a.ins(0x100000001ull, 6), 0);
	// The top of block 1 goes, and the search down must find 0x100000001 in the same block, giving
	// an end of 0x100000002.
	a.rm(0x1ffffffffull);
	EXPECT_EQ(a.t->max_entry, 0x100000002ull);
	a.rm(0x100000001ull);
	EXPECT_EQ(a.t->max_entry, 0x100000000ull) << "block 0 still ends at its last index";
	EXPECT_EQ(a.get(0xffffffff), 2u);
	EXPECT_EQ(a.get(0xfffffff8), 3u);
	EXPECT_EQ(a.get(0), 4u);
	// One past this index would not fit in 64 bits.
	EXPECT_EQ(a.ins(~0ull, 7), 22) << "the last index of the type stays refused";
}

TEST(Itable32, RemovingTheTopBlockDestroysItsLowerTable)
{
	T32 a;
	ASSERT_EQ(itable32_insert(a.t, (void *)1, 70), 0);
	// Block 2 is filled before block 1, so removing from block 1 first is a removal below the top.
	ASSERT_EQ(itable32_insert(a.t, (void *)1, 0x20001), 0);
	ASSERT_EQ(itable32_insert(a.t, (void *)1, 0x10001), 0);
	itable32_remove(a.t, 0x10001);
	EXPECT_NE(a.lower(1), nullptr) << "an emptied lower block is kept";
	itable32_remove(a.t, 0x20001);
	EXPECT_EQ(a.lower(2), nullptr);
	EXPECT_EQ(a.lower(1), nullptr) << "empty lower tables below the top go too";
	// Index 70 in block 0 is the only entry left, so the end drops to 71.
	EXPECT_EQ(a.t->max_entry, 71u);
}

TEST(Itable32, PrivateAreaAcrossTwoBlocks)
{
	T32 a(65530, 20);
	std::vector<uint32_t> got;
	uint32_t i;
	while (itable32_alloc(a.t, (void *)1, &i, ITABLE_PRIVATE) == 0)
		got.push_back(i);
	ASSERT_EQ(got.size(), 20u);
	EXPECT_EQ(got.front(), 65530u);
	// 65530..65535 are the six private indexes in block 0, so the seventh is the first index of
	// block 1.
	EXPECT_EQ(got[6], 65536u) << "continues in block 1";
	EXPECT_EQ(got.back(), 65549u);
	// The reserved area is still empty, so 22 means that this kind is refused, not that room ran
	// out.
	EXPECT_EQ(itable32_alloc(a.t, (void *)1, &i, ITABLE_RESERVED), 22);
}

// A private allocation starts in the block of the first private index:
// blocks below it get no lower table. With a dependency table it starts
// at block 0.
TEST(Itable32, PrivateAllocationStartsAtTheFirstPrivateBlock)
{
	// Index 70000 is offset 4464 of block 1, so the private area begins past block 0.
	T32 a(70000, 10);
	uint32_t i = 0;
	ASSERT_EQ(itable32_alloc(a.t, (void *)1, &i, ITABLE_PRIVATE), 0);
	EXPECT_EQ(i, 70000u);
	uint16_t b0 = 0, b1 = 1;
	EXPECT_EQ(itable16_lookup(a.t->top, &b0), nullptr) << "block 0 untouched";
	EXPECT_NE(itable16_lookup(a.t->top, &b1), nullptr);
	T32 b(70000, 10), dep(0, 0);
	ASSERT_EQ(itable32_alloc_with_dep(b.t, dep.t, (void *)1, &i, ITABLE_PRIVATE), 0);
	EXPECT_EQ(i, 70000u);
	// The same request with a dependency table returns the same index but leaves a lower table for
	// block 0 behind.
	EXPECT_NE(itable16_lookup(b.t->top, &b0), nullptr) << "the dependency walk starts at 0";
}

// Memory short for a lower table, the table's or its dependency table's,
// fails the allocation with 12; success always leaves the value stored.
TEST(Itable32, AllocationUnderShortMemory)
{
	int failed = 0;
	// Tries each small number of permitted allocations, so that memory runs out at different
	// points of the call.
	for (int budget = 0; budget < 64; budget++) {
		for (bool with_dep : {false, true}) {
			for (bool seeded : {false, true}) {
				T32 a(4, 4), dep(0, 0);
				// Tables and seed entry are made before the budget applies; only the allocation
				// under test may fail.
				if (seeded)
					ASSERT_EQ(itable32_insert(a.t, (void *)2, 100), 0);
				uint32_t i = 0;
				fake::malloc_budget = budget;
				int e = with_dep ? itable32_alloc_with_dep(a.t, dep.t, (void *)7, &i,
									  ITABLE_PUBLIC)
						 : itable32_alloc(a.t, (void *)7, &i, ITABLE_PUBLIC);
				// -1 lifts the limit before the check and the destructors run.
				fake::malloc_budget = -1;
				if (e == 0)
					EXPECT_EQ(itable32_lookup(a.t, i), (void *)7)
					    << budget << with_dep << seeded;
				else
					EXPECT_EQ(e, ENOMEM) << budget << with_dep << seeded;
				failed += e != 0;
			}
		}
	}
	// Without this the loop could pass while never reaching the failure path.
	EXPECT_GT(failed, 0) << "some budgets are too small";
}

TEST(Itable32, ReferenceCreatesTheLowerTable)
{
	// A count in a block without a lower table must be kept: the index it
	// protects must not be handed out again.
	T32 refs, a;
	// A null table is reported with 2.
	EXPECT_EQ(itable32_reference_dep(nullptr, 5), 2);
	ASSERT_EQ(itable32_reference_dep(refs.t, 0x30000), 0);
	EXPECT_EQ((uintptr_t)itable32_lookup(refs.t, 0x30000), 1u);
	EXPECT_EQ(itable32_dereference_dep(refs.t, 0x50000), 0) << "absent: nothing";
	// The limit is inclusive, so 0x30000 and 0x30001 are the only indexes left above the entry at
	// 0x2ffff. Tail-first would take 0x30000 if its count were lost.
	itable32_set_maxindex(a.t, 0x30001);
	ASSERT_EQ(itable32_insert(a.t, (void *)1, 0x2ffff), 0);
	uint32_t i;
	ASSERT_EQ(itable32_alloc_with_dep(a.t, refs.t, (void *)2, &i, ITABLE_PUBLIC), 0);
	EXPECT_EQ(i, 0x30001u) << "the referenced 0x30000 is skipped";
	// Block 7 has no lower table yet, so counting there needs memory and must report the failure.
	fake::malloc_budget = 0;
	EXPECT_EQ(itable32_reference_dep(refs.t, 0x70000), 12);
	fake::malloc_budget = -1;
}

TEST(Itable32, ChassisLocalSizing)
{
	fake::reset();
	T32 a(100, 100);
	// 100 + 100 + 65400 is 65600, more than the 65536 indexes of the first block.
	EXPECT_EQ(itable32_set_chassis_local(a.t, 65400), 28);
	EXPECT_NE(fake::console.find("Cant resize chassis local range"), std::string::npos);
	ASSERT_EQ(itable32_insert(a.t, (void *)1, 5), 0);
	// Index 5 is in the reserved area, so it does not stand in the way of the resize.
	EXPECT_EQ(itable32_set_chassis_local(a.t, 64), 0);
	// The lower table already existed, so the new size has to be passed down to it.
	EXPECT_EQ(a.lower(0)->range[0].nlocal, 64u);
	EXPECT_EQ(itable32_set_chassis_local(a.t, 64), 17);
}

TEST(Itable32, WalkOfReservedAndPrivateOverTwoRanges)
{
	T32 a(2, 2);
	ASSERT_EQ(itable32_add_range(a.t, 0x20000, 2, 2, 0), 0);
	// Storing i + 1 keeps index 0 from getting a null value, which would read as absent.
	for (uint32_t i : {0u, 3u, 9u, 0x20000u, 0x20003u, 0x20005u, 0x30000u})
		ASSERT_EQ(itable32_insert(a.t, (void *)(uintptr_t)(i + 1), i), 0);
	std::vector<uint32_t> got;
	uint32_t k, out;
	uint32_t *kp = nullptr;
	while (itable32_getnext(a.t, kp, &out, ITABLE_WALK_RES_PRIV) != nullptr) {
		got.push_back(out);
		k = out;
		kp = &k;
	}
	// 9 and 0x20005 lie past the private areas and 0x30000 in a later block, so all three are
	// public and left out.
	EXPECT_EQ(got, (std::vector<uint32_t>{0, 3, 0x20000, 0x20003}));
}

} // namespace
