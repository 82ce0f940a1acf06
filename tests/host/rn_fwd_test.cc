// The forwarding index against the tree's own descent: random tables of
// 1 to 100k routes through adds, deletes, changes and retypes, every key
// of a sample and both ends of every prefix (and the keys just outside)
// answered alike; allocation failures, key widths, emptying and freeing.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "kern_fixture.h"
#include "net/route/route.h"
#include "rn_model.h"

namespace {

using rnmodel::addr_of;
using rnmodel::key_bytes;
using rnmodel::mask;
using rnmodel::Model;

// Every table is indexed from its first route (with a top level of 24
// bits from `wide` routes on).
struct IndexAll {
	uint32_t min = rn_fwd_min_routes, wide_min = rn_fwd_wide_routes;
	explicit IndexAll(uint32_t wide = UINT32_MAX)
	{
		rn_fwd_min_routes = 1;
		rn_fwd_wide_routes = wide;
	}
	~IndexAll()
	{
		rn_fwd_min_routes = min;
		rn_fwd_wide_routes = wide_min;
		rn_fwd_alloc_budget = -1;
	}
};

rn_fwd_stats stats(const rtb_t *t)
{
	rn_fwd_stats s;
	rn_fwd_info(t, &s);
	return s;
}

// Index and descent agree on key k; false (with a message) when not.
::testing::AssertionResult agrees(Model &m, uint32_t k)
{
	uint8_t b[4];
	key_bytes(k, b);
	rtentry_t *got = rn_table_ops.rn_lookup(&m.rtb, b);
	rtentry_t *want = rn_lookup_descent(&m.rtb, b);
	if (got == want)
		return ::testing::AssertionSuccess();
	auto show = [](const rtentry_t *r) {
		char s[48];
		if (r == nullptr)
			return std::string("none");
		uint32_t a = addr_of(r);
		snprintf(s, sizeof s, "%u.%u.%u.%u/%u type %u", a >> 24, a >> 16 & 255, a >> 8 & 255,
			 a & 255, r->rt_plen, r->rt_type);
		return std::string(s);
	};
	return ::testing::AssertionFailure() << std::hex << "key " << k << ": index " << show(got)
					     << ", descent " << show(want);
}

// A sample of keys, and the first and last key of every prefix in the
// table with their outer neighbours.
void cross_check(Model &m, std::mt19937 &rng, int sample)
{
	ASSERT_TRUE(stats(&m.rtb).fs_active);
	for (int i = 0; i < sample; i++)
		ASSERT_TRUE(agrees(m, m.random_key(rng)));
	for (rtentry_t *r : m.all()) {
		if (r->rt_plen > 32)
			continue;
		uint32_t lo = addr_of(r), hi = lo | ~mask(r->rt_plen);
		for (uint32_t k : {lo, hi, lo - 1, hi + 1})
			ASSERT_TRUE(agrees(m, k));
	}
}

// The blocks the index must hold, counted from the routes alone: one
// below a top entry for every span of it holding an answering route (an
// odd list head) longer than the span, whose keys then differ in their
// answers, and in 16-8-8 one below a middle entry for every /24 holding
// one longer than 24 bits. Fewer would answer wrongly, more are blocks
// left behind.
size_t blocks_needed(Model &m)
{
	unsigned top = stats(&m.rtb).fs_top_bits;
	std::set<uint32_t> below_top, below_mid;
	for (rtentry_t *r : m.all()) {
		if (r->rt_plen > 32 || !(r->rt_type & 1) || rt_first(r) != r)
			continue;
		if (r->rt_plen > top)
			below_top.insert(addr_of(r) >> (32 - top));
		if (top == 16 && r->rt_plen > 24)
			below_mid.insert(addr_of(r) >> 8);
	}
	return below_top.size() + below_mid.size();
}

struct Size {
	unsigned routes;
	bool internet;
	bool wide = false;   // a top level of 24 bits
	// Widened from 16 bits once the table holds this many routes (blocks
	// at both levels by then), narrowed again while it is emptied.
	unsigned widen_at = 0;
};
class RnFwdRandom : public ::testing::TestWithParam<Size> {};

// Grown to its size, then a mix of every kind of change, checked along
// the way on a few keys and in full at the end; the index's blocks stay
// within two a route longer than 16 bits, and emptying the table leaves
// none.
TEST_P(RnFwdRandom, AgreesWithTheDescentThroughChanges)
{
	Size p = GetParam();
	IndexAll all(p.wide ? 1 : p.widen_at ? p.widen_at : UINT32_MAX);
	Model m(true);
	ASSERT_EQ(stats(&m.rtb).fs_top_bits, p.wide ? 24u : 16u);
	std::mt19937 rng(p.routes * 7 + p.internet + p.widen_at);
	while (m.routes.size() < p.routes)
		m.add_random(rng, p.internet);
	if (p.widen_at != 0)
		ASSERT_EQ(stats(&m.rtb).fs_top_bits, 24u);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 4000));
	EXPECT_EQ(stats(&m.rtb).fs_blocks, blocks_needed(m));
	const int steps = p.routes < 2000 ? 3000 : 2000;
	for (int i = 0; i < steps; i++) {
		unsigned what = rng() % 100;
		if (what < 35 || m.routes.empty())
			m.add_random(rng, p.internet);
		else if (what < 65 && m.routes.size() > p.routes / 2)
			m.delete_random(rng);
		else if (what < 85)
			m.change_random(rng);
		else
			m.retype_random(rng);
		for (int j = 0; j < 4; j++) {
			ASSERT_TRUE(agrees(m, m.random_key(rng))) << "after step " << i;
		}
	}
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 20000));
	EXPECT_EQ(stats(&m.rtb).fs_blocks, blocks_needed(m));
	if (p.routes <= 1000) {
		ASSERT_NO_FATAL_FAILURE(m.check_lookups(rng, 2000));   // brute force too
	}
	uint32_t longer = 0;
	for (rtentry_t *r : m.all())
		longer += r->rt_plen > 16 && r->rt_plen <= 32 && (r->rt_type & 1);
	EXPECT_LE(stats(&m.rtb).fs_blocks, 2 * longer);
	// Emptied newest first (the model's own delete looks each one up).
	for (size_t i = m.routes.size(); i-- > 0;) {
		rtentry_t *r = m.routes[i];
		rn_table_ops.rn_delete(&m.rtb, r);
		m.seq.erase(r);
		m.release(r);
		if (i % 1024 == 0) {
			m.routes.resize(i);
			ASSERT_TRUE(agrees(m, m.random_key(rng)));
		}
	}
	m.routes.clear();
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 1000));
	EXPECT_EQ(stats(&m.rtb).fs_blocks, 0u);
	if (p.widen_at != 0)
		EXPECT_EQ(stats(&m.rtb).fs_top_bits, 16u);
}

INSTANTIATE_TEST_SUITE_P(Tables, RnFwdRandom,
			 ::testing::Values(Size{1, false}, Size{10, false}, Size{100, true},
					   Size{1000, false}, Size{1000, true}, Size{10000, false},
					   Size{10000, true}, Size{100000, true},
					   Size{100, true, true}, Size{1000, true, true},
					   Size{10000, true, true}, Size{10000, true, false, 4000}),
			 [](const auto &info) {
				 return std::to_string(info.param.routes) +
					(info.param.internet ? "Internet" : "Pool") +
					(info.param.wide ? "Wide" : "") +
					(info.param.widen_at ? "Widened" : "");
			 });

struct RnFwd : ::testing::Test {
	IndexAll all;
	Model m{true};
	std::mt19937 rng{5};
};

// Heads of every parity at one prefix, and the prefixes around it.
TEST_F(RnFwd, HeadChangesAtOnePrefix)
{
	const uint32_t a = 0x0a010200;   // 10.1.2.0/24
	m.add(8, 0x0a000000, 0, 1);
	m.add(16, 0x0a010000, 0, 2);     // even: 10/8 answers below it
	rtentry_t *even = m.add(24, a, 0, 8);
	ASSERT_TRUE(agrees(m, a | 5));
	EXPECT_EQ(rn_table_ops.rn_lookup(&m.rtb, (const uint8_t *)"\x0a\x01\x02\x05"),
		  m.find(8, 0x0a000000));
	rtentry_t *odd = m.add(24, a, 0, 7);    // sorts first: the head turns odd
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 100));
	m.retype(odd, 10);                        // the even one heads again
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 100));
	m.retype(even, 9);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 100));
	m.add(28, a | 0x10, 0, 1);
	m.add(32, a | 0x13, 0, 3);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 100));
	m.delete_route(odd);
	m.delete_route(even);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 100));
	rtentry_t *r1 = m.find(16, 0x0a010000);
	rtentry_t *nw = m.alloc(16, 0x0a010000, 0, 1);
	rn_table_ops.rn_change(&m.rtb, r1, nw);   // in place, even to odd
	m.routes.push_back(nw);
	m.seq[nw] = m.next_seq++;
	m.forget(r1);
	m.release(r1);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 100));
	EXPECT_EQ(rn_table_ops.rn_lookup(&m.rtb, (const uint8_t *)"\x0a\x01\x09\x01"), nw);
}

// The default route and the other short prefixes rewrite whole top
// ranges, blocks below them included.
TEST_F(RnFwd, ShortPrefixesOverBlocks)
{
	for (int i = 0; i < 300; i++)
		m.add_random(rng, true);
	m.add(0, 0, 0, 3);   // an odd head before the root route
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));
	rtentry_t *even = m.add(0, 0, 0, 2);   // an even one before that
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));
	EXPECT_EQ(rn_lookup_descent(&m.rtb, (const uint8_t *)"\xfe\0\0\1"), nullptr);
	m.delete_route(even);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));
	for (unsigned len : {1u, 4u, 8u, 12u, 16u})
		m.add((uint16_t)len, 0x0a000000 & mask(len), 0, 1);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));
}

// Blocks that cannot be had: the table falls back to the tree (counted)
// and answers right; once it has shrunk to half, the index is made again.
TEST_F(RnFwd, AllocationFailureFallsBackToTheTree)
{
	uint32_t before = rn_fwd_fallbacks;
	for (int i = 0; i < 200; i++)
		m.add_random(rng, true);
	ASSERT_TRUE(stats(&m.rtb).fs_active);
	rn_fwd_alloc_budget = 0;
	size_t added = 0;
	while (stats(&m.rtb).fs_active && added < 20000) {
		m.add_random(rng, true);
		added++;
	}
	rn_fwd_alloc_budget = -1;
	ASSERT_FALSE(stats(&m.rtb).fs_active) << "never needed a block";
	EXPECT_EQ(rn_fwd_fallbacks, before + 1);
	EXPECT_EQ(stats(&m.rtb).fs_fallbacks, 1u);
	EXPECT_EQ(stats(&m.rtb).fs_blocks, 0u);
	ASSERT_NO_FATAL_FAILURE(m.check_lookups(rng, 500));   // the tree, against brute force
	uint32_t routes = m.rtb.rtb_counts.rc_routes;
	// Still too large to try again.
	for (int i = 0; i < 20; i++)
		m.add_random(rng, true);
	EXPECT_FALSE(stats(&m.rtb).fs_active);
	while (m.rtb.rtb_counts.rc_routes > routes / 2)
		m.delete_random(rng);
	ASSERT_TRUE(stats(&m.rtb).fs_active);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));
	ASSERT_NO_FATAL_FAILURE(m.check_lookups(rng, 500));
}

// A table growing past rn_fwd_wide_routes gets a top level of 24 bits,
// made beside the old index; below half of it, 16 again. Answers and the
// byte count stay right through both; without memory for the wide top the
// narrow index stays and answers.
TEST(RnFwdLayout, TopLevelFollowsTheTableSize)
{
	IndexAll all(300);
	std::mt19937 rng(23);
	uint32_t bytes = rn_fwd_bytes, tables = rn_fwd_tables;
	{
		Model m(true);
		while (m.rtb.rtb_counts.rc_routes < 299)
			m.add_random(rng, true);
		EXPECT_EQ(stats(&m.rtb).fs_top_bits, 16u);
		m.add_random(rng, true);
		EXPECT_EQ(stats(&m.rtb).fs_top_bits, 24u);
		ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 4000));
		for (int i = 0; i < 300; i++)
			m.change_random(rng);
		ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 4000));
		EXPECT_EQ(rn_fwd_bytes, bytes + stats(&m.rtb).fs_bytes);
		EXPECT_EQ(rn_fwd_tables, tables + 1);
		while (m.rtb.rtb_counts.rc_routes > 150)
			m.delete_random(rng);
		EXPECT_EQ(stats(&m.rtb).fs_top_bits, 24u) << "only below half";
		m.delete_random(rng);
		EXPECT_EQ(stats(&m.rtb).fs_top_bits, 16u);
		ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 4000));
		EXPECT_EQ(rn_fwd_bytes, bytes + stats(&m.rtb).fs_bytes);
		// No memory for the wide top when it grows again (the route that
		// crosses needs no block): the narrow index keeps answering and
		// does not try again.
		while (m.rtb.rtb_counts.rc_routes < 299)
			m.add_random(rng, true);
		rn_fwd_alloc_budget = 0;
		m.add(16, 0xc6120000, 0, 1);
		rn_fwd_alloc_budget = -1;
		while (m.rtb.rtb_counts.rc_routes < 340)
			m.add_random(rng, true);
		rn_fwd_stats st = stats(&m.rtb);
		EXPECT_TRUE(st.fs_active);
		EXPECT_EQ(st.fs_top_bits, 16u);
		EXPECT_EQ(st.fs_fallbacks, 0u);
		ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 4000));
		EXPECT_EQ(rn_fwd_tables, tables + 1);
	}
	EXPECT_EQ(rn_fwd_bytes, bytes);
	EXPECT_EQ(rn_fwd_tables, tables);
}

// A build that fails part way leaves nothing behind and the tree answering.
TEST(RnFwdBuild, FailedBuildKeepsTheTree)
{
	IndexAll all;
	rn_fwd_min_routes = 400;
	std::mt19937 rng(11);
	Model t(false);
	for (int i = 0; i < 398; i++)
		t.add_random(rng, true);
	EXPECT_EQ(stats(&t.rtb).fs_bytes, 0u);   // not made yet
	rn_fwd_alloc_budget = 2;                 // the top, one chunk of blocks
	t.add_random(rng, true);
	rn_fwd_alloc_budget = -1;
	rn_fwd_stats s = stats(&t.rtb);
	EXPECT_FALSE(s.fs_active);
	EXPECT_EQ(s.fs_fallbacks, 1u);
	EXPECT_EQ(s.fs_blocks, 0u);
	EXPECT_EQ(t.rtb.rtb_fwd_top, nullptr);
	ASSERT_NO_FATAL_FAILURE(t.check_lookups(rng, 500));
}

// A table given procedures of another key width is answered by the tree
// at that width; the index keeps up meanwhile and answers again under
// procedures of 32-bit keys, the ones it was made with or others.
TEST_F(RnFwd, KeyWidth)
{
	for (int i = 0; i < 300; i++)
		m.add_random(rng, false);
	struct route_procs narrow = m.procs, other = m.procs;
	narrow.rp_addrbits = 16;
	m.rtb.rtb_procs = &narrow;
	for (int i = 0; i < 200; i++) {
		if (i % 2)
			m.add_random(rng, false);
		else
			m.delete_random(rng);
		uint8_t k[4];
		key_bytes(m.random_key(rng), k);
		ASSERT_EQ(rn_table_ops.rn_lookup(&m.rtb, k), rn_lookup_descent(&m.rtb, k));
		ASSERT_EQ(rn_table_ops.rn_lookup(&m.rtb, k), rn_table_ops.rn_match(&m.rtb, 1, 16, k, 0));
		ASSERT_EQ(rtb_fwd_lookup(&m.rtb, k), rn_lookup_descent(&m.rtb, k));
	}
	m.rtb.rtb_procs = &other;
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));
	for (int i = 0; i < 200; i++) {
		uint8_t k[4];
		key_bytes(m.random_key(rng), k);
		ASSERT_EQ(rtb_fwd_lookup(&m.rtb, k), rn_lookup_descent(&m.rtb, k));
	}
	m.rtb.rtb_procs = &m.procs;
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 4000));
}

// A kind-1 match over keys longer than 32 bits reads the index only while
// the table has the procedures it was made with and holds no route longer
// than 32 bits (those the tree compares in full); plain lookups keep it
// throughout. Routes of 40 bits come and go, the procedures go and come
// back, and a table indexed without procedures answers no such match.
TEST_F(RnFwd, LongKeyMatchesReadTheIndexOnlyWhileItAnswersThem)
{
	for (int i = 0; i < 300; i++)
		m.add_random(rng, true);
	const void *top = rtb_fwd_index(&m.rtb);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 104), top);
	EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 16), nullptr);
	uint8_t k1[8] = {10, 1, 2, 3, 4}, k2[8] = {10, 1, 2, 3, 5};
	rtentry_t *l1 = rt_alloc(40, k1, 1, 0, 0, nullptr, nullptr);
	rtentry_t *l2 = rt_alloc(40, k2, 1, 0, 0, nullptr, nullptr);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, l1), 0);
	EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 104), nullptr);
	EXPECT_EQ(rtb_fwd_index(&m.rtb), top);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, l2), 0);
	rn_table_ops.rn_delete(&m.rtb, l1);
	EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 104), nullptr) << "one long route left";
	EXPECT_EQ(rtb_fwd_index(&m.rtb), top);
	rn_table_ops.rn_delete(&m.rtb, l2);
	EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 104), top);
	rt_free(l1);
	rt_free(l2);
	struct route_procs other = m.procs;
	for (const route_procs *p : {(const route_procs *)nullptr, (const route_procs *)&other}) {
		m.rtb.rtb_procs = p;
		EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 104), nullptr);
		EXPECT_EQ(rtb_fwd_index(&m.rtb), nullptr);
	}
	m.rtb.rtb_procs = &m.procs;
	EXPECT_EQ(rtb_fwd_index_match(&m.rtb, 104), top);
	ASSERT_NO_FATAL_FAILURE(cross_check(m, rng, 2000));

	rtb_t bare{};
	uint8_t zero[4] = {};
	rtentry_t *root = rt_alloc(0, zero, RTT_PERM, 0, 0, nullptr, nullptr);
	ASSERT_EQ(rn_init(&bare, 0, root), 0);
	EXPECT_NE(rtb_fwd_index(&bare), nullptr);
	EXPECT_EQ(rtb_fwd_index_match(&bare, 104), nullptr);
	bare.rtb_procs = &m.procs;
	EXPECT_EQ(rtb_fwd_index(&bare), nullptr);
	EXPECT_EQ(rtb_fwd_index_match(&bare, 104), nullptr);
	rn_table_ops.rn_free(&bare, [](void *, rtentry_t *rt) { rt_free(rt); }, nullptr);
}

// Tables of 128-bit keys get no index.
TEST(RnFwdWidth, WideKeysAreNotIndexed)
{
	IndexAll all;
	rn_fwd_min_routes = 2;
	Model m(false);
	m.procs.rp_addrbits = 128;
	std::mt19937 rng(3);
	for (int i = 0; i < 50; i++)
		m.add_random(rng, true);
	EXPECT_EQ(stats(&m.rtb).fs_bytes, 0u);
	EXPECT_EQ(m.rtb.rtb_fwd_top, nullptr);
}

// Freeing the table frees the index and its share of the counters.
TEST(RnFwdFree, FreeingReturnsEverything)
{
	IndexAll all;
	uint32_t bytes = rn_fwd_bytes, tables = rn_fwd_tables;
	{
		Model m(true);
		std::mt19937 rng(9);
		for (int i = 0; i < 2000; i++)
			m.add_random(rng, true);
		rn_fwd_stats s = stats(&m.rtb);
		EXPECT_TRUE(s.fs_active);
		EXPECT_GT(s.fs_blocks, 0u);
		EXPECT_EQ(rn_fwd_bytes, bytes + s.fs_bytes);
		EXPECT_EQ(rn_fwd_tables, tables + 1);
	}
	EXPECT_EQ(rn_fwd_bytes, bytes);
	EXPECT_EQ(rn_fwd_tables, tables);
}

} // namespace
