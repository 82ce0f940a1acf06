// The route lookup structure against brute force: random and Internet-like
// prefix sets through adds, deletes, changes and retypes, with the tree's
// shape, counters, cache and clone wiring recomputed after each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "net/route/route.h"
#include "rn_model.h"
#include "vm/uma_int.h"

namespace {

using rnmodel::Model;

struct Param {
	bool cache;
	bool internet;
};

class RnRandom : public ::testing::TestWithParam<Param> {};

TEST_P(RnRandom, MatchesBruteForceThroughChanges)
{
	Param p = GetParam();
	Model m(p.cache);
	std::mt19937 rng(p.internet ? 4242 : 77);
	const int steps = 3000;
	for (int i = 0; i < steps; i++) {
		unsigned what = rng() % 100;
		if (what < 55 || m.routes.size() < 8)
			m.add_random(rng, p.internet);
		else if (what < 80)
			m.delete_random(rng);
		else if (what < 90)
			m.change_random(rng);
		else
			m.retype_random(rng);
		if (i % 50 == 0 || i == steps - 1)
			ASSERT_NO_FATAL_FAILURE(m.check_all(rng));
		else
			ASSERT_NO_FATAL_FAILURE(m.check_lookups(rng, 8));
	}
	// Emptying the table again leaves only the root route.
	ASSERT_NO_FATAL_FAILURE(m.check_wide());
	while (!m.routes.empty())
		m.delete_at(0);
	ASSERT_NO_FATAL_FAILURE(m.check_all(rng));
	ASSERT_NO_FATAL_FAILURE(m.check_wide());
	EXPECT_EQ(m.rtb.rtb_counts.rc_nodes, 1u);
	EXPECT_EQ(m.rtb.rtb_counts.rc_routes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sets, RnRandom,
			 ::testing::Values(Param{false, false}, Param{true, false},
					   Param{false, true}, Param{true, true}),
			 [](const auto &info) {
				 return std::string(info.param.cache ? "Cache" : "NoCache") +
					(info.param.internet ? "Internet" : "Random");
			 });

struct RnTable : ::testing::Test {
	Model m{true};
};

TEST_F(RnTable, SlashEightThenSixteenUnderIt)
{
	rtentry_t *a = m.add(8, 0x0a000000, 1);
	EXPECT_EQ(m.cache()[10].rc_subtree, nullptr);
	EXPECT_EQ(m.cache()[10].rc_short, a);
	rtentry_t *b = m.add(16, 0x0a000000, 1);
	auto *n = (struct rnode *)a->rt_node;
	EXPECT_EQ(n->rn_bit, 8);
	EXPECT_EQ(n->rn_flags & 0x1f, 0x13);   // /16 on the left, right empty
	EXPECT_EQ(b->rt_node, n);
	EXPECT_EQ(m.cache()[10].rc_subtree, n);
	EXPECT_EQ(m.cache()[10].rc_short, a);
	// An even-typed /8 leaves its byte to the root route.
	m.add(8, 0x0b000000, 0, 2);
	EXPECT_EQ(m.cache()[11].rc_short, m.root);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
}

TEST_F(RnTable, EvenHeadFallsBackToAShorterOddHead)
{
	rtentry_t *s8 = m.add(8, 0x0a000000, 1);
	m.add(24, 0x0a010200, 0, 3);
	m.add(24, 0x0a010200, 0, 2);   // type 2 heads the /24 list
	uint8_t key[4] = {10, 1, 2, 3};
	EXPECT_EQ(rn_table_ops.rn_lookup(&m.rtb, key), s8);
	EXPECT_EQ(rn_table_ops.rn_match(&m.rtb, 0, 32, key, 0)->rt_type, 2);
	EXPECT_EQ(rn_table_ops.rn_match(&m.rtb, 7, 32, key, 0)->rt_type, 2);
}

TEST_F(RnTable, EqualRoutesNewestFirst)
{
	rtentry_t *a = m.add(24, 0x0a010200, 1);
	rtentry_t *b = m.add(24, 0x0a010200, 1);
	EXPECT_EQ(rt_first(a), b);
	EXPECT_EQ(b->rt_next, a);
}

TEST_F(RnTable, DeletingANodeWithTwoRealChildrenLeavesABranchingNode)
{
	rtentry_t *r8 = m.add(8, 0x0a000000, 1);
	m.add(16, 0x0a000000, 1);
	m.add(24, 0x0a000000, 1);
	m.add(24, 0x0a008000, 1);
	m.add(16, 0x0a800000, 1);
	m.add(24, 0x0a800000, 1);
	uint32_t branching = m.rtb.rtb_counts.rc_empty_nodes;
	auto *n = (struct rnode *)r8->rt_node;
	m.delete_route(r8);
	EXPECT_EQ(m.rtb.rtb_counts.rc_empty_nodes, branching + 1);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
	(void)n;
	// A failed allocation keeps the node, without its list.
	rtentry_t *r16 = m.find(16, 0x0a000000);
	ASSERT_NE(r16, nullptr);
	uint32_t failed = rn_alloc_failed;
	rn_node_budget = 0;
	m.delete_route(r16);
	rn_node_budget = -1;
	EXPECT_EQ(rn_alloc_failed, failed + 1);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
	// The route node left without routes takes a list again.
	m.add(16, 0x0a000000, 3);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
}

// Two host routes parting at bit b make a branching node there; a route
// of length b turns it into a route node and back; deletes join the nodes
// again. The wide start index and the lookups follow every step.
TEST_F(RnTable, SplitsAndJoinsAtEveryBit)
{
	std::mt19937 rng(31);
	for (unsigned b = 1; b < 32; b++) {
		uint32_t base = rng() & ~(1u << (31 - b));
		uint32_t other = base | 1u << (31 - b);
		auto check = [&] {
			ASSERT_NO_FATAL_FAILURE(m.check_structure());
			ASSERT_NO_FATAL_FAILURE(m.check_wide());
			m.ls_cache = m.lists();
			for (uint32_t k : {base, other, base ^ 1, other ^ 0x80000000u})
				ASSERT_NO_FATAL_FAILURE(m.check_lookup_key(k, 0, 32));
		};
		rtentry_t *a = m.add(32, base, 1);
		rtentry_t *c = m.add(32, other, 1);
		ASSERT_NO_FATAL_FAILURE(check());
		rtentry_t *cover = m.add((uint16_t)b, base & ~(~0u >> b), 1);
		ASSERT_NO_FATAL_FAILURE(check());
		m.delete_route(cover);
		ASSERT_NO_FATAL_FAILURE(check());
		m.delete_route(a);
		ASSERT_NO_FATAL_FAILURE(check());
		m.delete_route(c);
		ASSERT_NO_FATAL_FAILURE(check());
		EXPECT_EQ(m.rtb.rtb_counts.rc_nodes, 1u) << b;
	}
}

// An own list's node tells whether its head has an odd type; lookups
// judge the covering lists above the candidate by that flag alone, so it
// follows every change of the head: adds, deletes and retypes.
TEST_F(RnTable, OddHeadFlagFollowsTheOwnListHead)
{
	rtentry_t *r8 = m.add(8, 0x0a000000, 1);
	m.add(24, 0x0a010100, 1);
	rtentry_t *even = m.add(16, 0x0a010000, 0, 2);
	rtentry_t *ifr = m.add(16, 0x0a010000, 0, 9);
	auto *n = (struct rnode *)ifr->rt_node;
	ASSERT_EQ(n->rn_bit, 16);
	ASSERT_EQ(n->rn_list, even);
	uint8_t key[4] = {10, 1, 2, 3};
	struct Step {
		uint8_t retype;   // 0: delete the even head instead
		bool odd;
	};
	auto check = [&](bool odd, const char *what) {
		SCOPED_TRACE(what);
		EXPECT_EQ((n->rn_flags & RNF_ODDHEAD) != 0, odd);
		EXPECT_EQ(rn_table_ops.rn_lookup(&m.rtb, key), odd ? ifr : r8);
		ASSERT_NO_FATAL_FAILURE(m.check_structure());
		m.ls_cache = m.lists();
		ASSERT_NO_FATAL_FAILURE(m.check_lookup_key(0x0a010203, 0, 32));
	};
	ASSERT_NO_FATAL_FAILURE(check(false, "type 2 heads"));
	for (Step st : {Step{0, true}, Step{10, false}, Step{11, true}, Step{8, false}}) {
		if (st.retype == 0)
			m.delete_route(even);
		else
			m.retype(ifr, st.retype);
		ASSERT_NO_FATAL_FAILURE(check(st.odd, st.retype == 0 ? "even head gone" : "retyped"));
	}
	// A new odd head in front (type 1 sorts first), then gone again.
	rtentry_t *front = m.add(16, 0x0a010000, 0, 1);
	EXPECT_EQ(n->rn_list, front);
	EXPECT_NE(n->rn_flags & RNF_ODDHEAD, 0);
	EXPECT_EQ(rn_table_ops.rn_lookup(&m.rtb, key), front);
	m.delete_route(front);
	ASSERT_NO_FATAL_FAILURE(check(false, "type 8 heads again"));
}

// Every node a table holds is an item of the zone of its kind, and goes
// back to it when its table lets it go.
TEST_F(RnTable, NodesComeFromAndGoBackToTheirZones)
{
	auto out = [](int z) {
		uint64_t allocs, frees;
		uma_zone_sumstat(rn_zones[z], nullptr, &allocs, &frees);
		return (int64_t)(allocs - frees);
	};
	int64_t base[2] = {out(0) - m.rtb.rtb_counts.rc_empty_nodes,
			   out(1) - m.rtb.rtb_counts.rc_route_nodes};
	std::mt19937 rng(5);
	for (int i = 0; i < 3000; i++) {
		if (rng() % 4 == 0 && m.routes.size() > 8)
			m.delete_random(rng);
		else
			m.add_random(rng, true);
		if (i % 500 == 0) {
			EXPECT_EQ(out(0) - base[0], m.rtb.rtb_counts.rc_empty_nodes) << i;
			EXPECT_EQ(out(1) - base[1], m.rtb.rtb_counts.rc_route_nodes) << i;
		}
	}
	EXPECT_GT(m.rtb.rtb_counts.rc_empty_nodes, 100u);
	EXPECT_EQ(out(0) - base[0], m.rtb.rtb_counts.rc_empty_nodes);
	EXPECT_EQ(out(1) - base[1], m.rtb.rtb_counts.rc_route_nodes);
	while (!m.routes.empty())
		m.delete_at(m.routes.size() - 1);
	EXPECT_EQ(out(0), base[0]);
	EXPECT_EQ(out(1), base[1] + 1) << "the root node stays";
}

TEST_F(RnTable, FailedAllocationsLeaveTheTreeUnchanged)
{
	m.add(8, 0x0a000000, 1);
	for (auto [plen, addr] : {std::pair<uint16_t, uint32_t>{16, 0x0a010000}, {4, 0x00000000},
				  {9, 0x0b000000}, {12, 0x0a000000}}) {
		rtentry_t *rt = m.alloc(plen, addr, 1, 0);
		rn_node_budget = 0;
		EXPECT_EQ(rn_table_ops.rn_add(&m.rtb, rt), ENOMEM) << plen;
		rn_node_budget = -1;
		rt_free(rt);
		ASSERT_NO_FATAL_FAILURE(m.check_structure());
	}
}

TEST_F(RnTable, WalkDeletingEveryVisitedRoute)
{
	std::mt19937 rng(5);
	for (int i = 0; i < 200; i++)
		m.add_random(rng, true);
	struct Ctx {
		Model *m;
		int seen;
	} ctx{&m, 0};
	auto fn = [](void *arg, rtentry_t *rt) -> int {
		auto *c = (Ctx *)arg;
		c->seen++;
		if (rt->rt_type != RTT_PERM)
			c->m->delete_route(rt);
		return 0;
	};
	size_t before = m.routes.size();
	rn_table_ops.rn_walk(&m.rtb, nullptr, 4, 0, 0, fn, &ctx, 0);
	EXPECT_EQ((size_t)ctx.seen, before + 1);
	EXPECT_TRUE(m.routes.empty());
	EXPECT_EQ(m.rtb.rtb_counts.rc_routes, 1u);
	ASSERT_NO_FATAL_FAILURE(m.check_all(rng));
}

TEST_F(RnTable, SubtreeWalks)
{
	rtentry_t *r8 = m.add(8, 0x0a000000, 1);
	rtentry_t *a = m.add(16, 0x0a010000, 1);
	rtentry_t *b = m.add(24, 0x0a010200, 1);
	m.add(16, 0x0b010000, 1);
	std::vector<rtentry_t *> seen;
	auto fn = [](void *arg, rtentry_t *rt) -> int {
		((std::vector<rtentry_t *> *)arg)->push_back(rt);
		return 0;
	};
	rn_table_ops.rn_walk(&m.rtb, r8, 0, 0, 0, fn, &seen, 1);
	EXPECT_EQ(seen, (std::vector<rtentry_t *>{a, b}));
	seen.clear();
	rn_table_ops.rn_walk(&m.rtb, b, 0, 0, 0, fn, &seen, 0);
	EXPECT_TRUE(seen.empty());
	rn_table_ops.rn_walk(&m.rtb, b, 0, 0, 0, fn, &seen, 1);
	EXPECT_EQ(seen, (std::vector<rtentry_t *>{b}));
}

// A start route with nothing below it, followed in walk order by a longer
// prefix beside it: with the include flag only its own list is visited.
TEST_F(RnTable, SubtreeWalkOfARouteWithALongerNeighbour)
{
	rtentry_t *a = m.add(16, 0x0a000000, 1);
	m.add(24, 0x0a010000, 1);
	std::vector<rtentry_t *> seen;
	auto fn = [](void *arg, rtentry_t *rt) -> int {
		((std::vector<rtentry_t *> *)arg)->push_back(rt);
		return 0;
	};
	rn_table_ops.rn_walk(&m.rtb, a, 0, 0, 0, fn, &seen, 1);
	EXPECT_EQ(seen, (std::vector<rtentry_t *>{a}));
	seen.clear();
	rn_table_ops.rn_walk(&m.rtb, a, 4, 0, 0, fn, &seen, 0);
	EXPECT_TRUE(seen.empty());
}

// A clone that arrives with a next hop of its own keeps it; one whose
// route data has a change hook is given its parent's, through the hook.
TEST_F(RnTable, ClonesWithANextHopKeepItUnlessTheirDataHasAHook)
{
	static rnh_t parent_nh, own_a, own_b;
	static int hook_calls;
	static rt_data plain, hooked;
	parent_nh = {};
	parent_nh.rnh_type = RNH_UNICAST;
	own_a = own_b = parent_nh;
	hook_calls = 0;
	plain = {nullptr, nullptr, 3, 1, 0};
	hooked = {nullptr, [](rtb_t *, int, rtentry_t *, rnh_t *) { return hook_calls++, 0; }, 3,
		  2, 0};
	rtentry_t *p8 = m.add(8, 0x0a000000, 1);
	p8->rt_nh = &parent_nh;
	uint8_t ka[4] = {10, 1, 2, 3}, kb[4] = {10, 1, 2, 4};
	rtentry_t *a = rt_alloc(32, ka, RTT_CLONE, 0, 0, &own_a, &plain);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, a), 0);
	EXPECT_EQ(a->rt_clone_refs, 1u);
	EXPECT_EQ(a->rt_nh, &own_a);
	rtentry_t *b = rt_alloc(32, kb, RTT_CLONE, 0, 0, &own_b, &hooked);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, b), 0);
	EXPECT_EQ(b->rt_clone_refs, 1u);
	EXPECT_EQ(b->rt_nh, &parent_nh);
	EXPECT_EQ(hook_calls, 1);
	EXPECT_EQ(p8->rt_clone_refs, 2u);
}

TEST_F(RnTable, ClonesFollowTheirParents)
{
	rtentry_t *p8 = m.add(8, 0x0a000000, 1);
	rtentry_t *c = m.add(32, 0x0a010203, 0, RTT_CLONE);
	EXPECT_EQ(p8->rt_clone_refs, 1u);
	EXPECT_EQ(c->rt_clone_refs, 1u);
	rtentry_t *p24 = m.add(24, 0x0a010200, 1);
	EXPECT_EQ(p8->rt_clone_refs, 0u);
	EXPECT_EQ(p24->rt_clone_refs, 1u);
	// An interface clone with index 4 wants an interface route of index 4.
	rtentry_t *i4 = m.add(16, 0x0a010000, 4, RTT_IF);
	rtentry_t *ic = m.add(32, 0x0a010209, 4, RTT_IFCLONE);
	EXPECT_EQ(i4->rt_clone_refs, 1u);
	EXPECT_EQ(ic->rt_clone_refs, 1u);
	// Going down (type 10) the interface route stops being clonable but
	// keeps its interface clone.
	m.retype(i4, RTT_IF_DOWN);
	EXPECT_EQ(i4->rt_clone_refs, 1u);
	m.delete_route(p24);
	EXPECT_EQ(p8->rt_clone_refs, 1u);
	m.delete_route(i4);
	EXPECT_EQ(ic->rt_clone_refs, 0u);
	EXPECT_EQ(ic->rt_nh, &m.reject);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
}

TEST_F(RnTable, FindSelectorsAndFindNext)
{
	static rt_data d;
	d = {nullptr, nullptr, 3, 9, 0};
	rtentry_t *a = m.add(24, 0x0a010200, 0, 1);
	rtentry_t *b = m.add(24, 0x0a010200, 0, 3);
	rtentry_t *c = m.add(24, 0x0a010200, 0, 3, &d);
	uint8_t k[4] = {10, 1, 2, 0};
	struct Row {
		uint8_t types;
		uint16_t kind, word;
		rtentry_t *want;
	} rows[] = {{0, 0, 0, a},      {1, 0, 0, a},       {3, 0, 0, b},    {3, 3, 9, c},
		    {3, 3, 8, nullptr}, {0x31, 0, 0, a},   {0x32, 0, 0, b}, {4, 0, 0, nullptr}};
	for (const Row &r : rows)
		EXPECT_EQ(rn_table_ops.rn_find(&m.rtb, 24, k, r.types, 0, r.kind, r.word), r.want)
			<< (int)r.types;
	rtentry_t *after = m.add(25, 0x0a010280, 0, 1);
	EXPECT_EQ(rn_table_ops.rn_findnext(&m.rtb, 24, k, 1, 0, 0, 0), b);
	EXPECT_EQ(rn_table_ops.rn_findnext(&m.rtb, 24, k, 3, 0, 0, 0), c);
	EXPECT_EQ(rn_table_ops.rn_findnext(&m.rtb, 24, k, 3, 0, 3, 9), after);
	EXPECT_EQ(rn_table_ops.rn_findnext(&m.rtb, 24, k, 14, 0, 0, 0), after);
	EXPECT_EQ(rtb_get_def_rt_nh_type(&m.rtb), RNH_DISCARD);
	(void)m.del(a);
}

// Only the permanent route of the root list tells the default kind, not a
// shorter-typed /0 route before it.
TEST_F(RnTable, DefaultNextHopKindIsThePermanentRoutes)
{
	static rnh_t other;
	other = {};
	other.rnh_type = RNH_UNICAST;
	rtentry_t *r = m.add(0, 0, 0, 1);
	r->rt_nh = &other;
	ASSERT_EQ(rt_first(m.root), r);
	EXPECT_EQ(rtb_get_def_rt_nh_type(&m.rtb), RNH_DISCARD);
}

// Mode 5 also takes a route of any type whose next hop is of kind 11 to 14.
TEST_F(RnTable, MatchModeFiveTakesBroadcastToMulticastDiscardKinds)
{
	static rnh_t nh[4];
	const uint8_t kinds[4] = {10, 11, 14, 15};
	const bool taken[4] = {false, true, true, false};
	for (int i = 0; i < 4; i++) {
		nh[i] = {};
		nh[i].rnh_type = kinds[i];
		rtentry_t *r = m.add(24, 0x0a010000 | (uint32_t)i << 8, 0, 1);
		r->rt_nh = &nh[i];
		uint8_t key[4] = {10, 1, (uint8_t)i, 7};
		EXPECT_EQ(rn_table_ops.rn_match(&m.rtb, 5, 32, key, 3), taken[i] ? r : nullptr)
			<< (int)kinds[i];
		EXPECT_EQ(rn_table_ops.rn_match(&m.rtb, 3, 32, key, 3), nullptr) << (int)kinds[i];
	}
}

// A change where either type is above 3 is an add and a delete: the new
// route takes its place in list order, wherever the old one stood.
TEST_F(RnTable, ChangesAboveTypeThreeTakeTheirPlaceInListOrder)
{
	auto change = [&](rtentry_t *old, uint8_t type) {
		rtentry_t *nw = m.alloc(old->rt_plen, rnmodel::addr_of(old), 0, type);
		rn_table_ops.rn_change(&m.rtb, old, nw);
		m.routes.push_back(nw);
		m.seq[nw] = m.next_seq++;
		m.forget(old);
		m.release(old);
		return nw;
	};
	rtentry_t *a = m.add(24, 0x0a010200, 0, 1);
	rtentry_t *b = m.add(24, 0x0a010200, 0, 3);
	ASSERT_EQ(rt_first(b), a);
	rtentry_t *n = change(a, 4);
	EXPECT_EQ(rt_first(n), b);
	EXPECT_EQ(b->rt_next, n);
	// An old route of type 4 need not head its list.
	rtentry_t *c = m.add(24, 0x0a010300, 0, 1);
	rtentry_t *d = m.add(24, 0x0a010300, 0, 4);
	rtentry_t *e = change(d, 2);
	EXPECT_EQ(rt_first(e), c);
	EXPECT_EQ(c->rt_next, e);
	EXPECT_EQ(e->rt_next, nullptr);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
}

// A type-2 route has no clones of its own, yet its clonable replacement
// takes the clones below it from the covering parent.
TEST_F(RnTable, ChangingATypeTwoRouteRewiresTheClonesBelow)
{
	rtentry_t *p8 = m.add(8, 0x0a000000, 1);
	rtentry_t *r24 = m.add(24, 0x0a010200, 0, 2);
	rtentry_t *c = m.add(32, 0x0a010203, 0, RTT_CLONE);
	ASSERT_EQ(p8->rt_clone_refs, 1u);
	ASSERT_EQ(r24->rt_clone_refs, 0u);
	rtentry_t *nw = m.alloc(24, 0x0a010200, 0, 1);
	rn_table_ops.rn_change(&m.rtb, r24, nw);
	m.routes.push_back(nw);
	m.seq[nw] = m.next_seq++;
	m.forget(r24);
	m.release(r24);
	EXPECT_EQ(nw->rt_clone_refs, 1u);
	EXPECT_EQ(p8->rt_clone_refs, 0u);
	EXPECT_EQ(c->rt_clone_refs, 1u);
	ASSERT_NO_FATAL_FAILURE(m.check_structure());
}

// Retyping is for interface routes to interface types only.
TEST_F(RnTable, RetypeRefusesTypesOutsideTheInterfaceRange)
{
	rtentry_t *plain = m.add(24, 0x0a010200, 0, 1);
	rtentry_t *ifr = m.add(24, 0x0a010300, 2, RTT_IF);
	struct Row {
		rtentry_t *rt;
		uint8_t to;
	} rows[] = {{plain, 7}, {ifr, 6}, {ifr, 13}};
	for (const Row &r : rows)
		EXPECT_THROW(rn_table_ops.rn_retype(&m.rtb, r.rt, r.to), fake::Panic)
			<< (int)r.rt->rt_type << " to " << (int)r.to;
	EXPECT_EQ(ifr->rt_type, RTT_IF);
	EXPECT_EQ(plain->rt_type, 1);
}

TEST(RnTableRoot, DefaultNextHopKindWithoutNextHop)
{
	Model m(false, false);
	EXPECT_EQ(rtb_get_def_rt_nh_type(&m.rtb), RNH_REJECT);
}

} // namespace

// Route nodes handed out by their zone and not given back.
uint64_t route_nodes_out()
{
	if (rn_zones[1] == nullptr)
		return 0;
	uint64_t allocs, frees;
	uma_zone_sumstat(rn_zones[1], nullptr, &allocs, &frees);
	return allocs - frees;
}

// Without memory for the node or for the cache (with its wide index)
// nothing is kept; with both, every entry of the index names the root.
TEST(RnTableRoot, InitFailuresKeepNothing)
{
	kfix::enter();
	uint8_t z[4] = {};
	// No node, then a node but no cache block (the node goes back to its
	// zone).
	for (bool node_fails : {true, false}) {
		rtb_t t{};
		rtentry_t *root = rt_alloc(0, z, RTT_PERM, 0, 0, nullptr, nullptr);
		uint64_t used = route_nodes_out();
		(node_fails ? rn_node_budget : fake::malloc_budget) = 0;
		EXPECT_EQ(rn_init(&t, RN_INIT_CACHE, root), ENOMEM) << node_fails;
		rn_node_budget = fake::malloc_budget = -1;
		EXPECT_EQ(route_nodes_out(), used) << node_fails;
		EXPECT_EQ(t.rtb_root, nullptr);
		EXPECT_EQ(t.rtb_rcache, nullptr);
		EXPECT_EQ(root->rt_node, nullptr);
		rt_free(root);
	}
	rtb_t t{};
	rtentry_t *root = rt_alloc(0, z, RTT_PERM, 0, 0, nullptr, nullptr);
	ASSERT_EQ(rn_init(&t, RN_INIT_CACHE, root), 0);
	struct rnode **w = rcache_wide(t.rtb_rcache);
	for (unsigned v = 0; v < RCACHE_WIDE_ENTRIES; v++)
		ASSERT_EQ(w[v], t.rtb_root) << v;
	rn_table_ops.rn_free(&t, [](void *, rtentry_t *rt) { rt_free(rt); }, nullptr);
	kfix::leave();
}

// A table of a family without route procedures still holds keys of at most
// 64 bytes: walks and clone wiring copy keys into buffers of that size.
TEST(RnKeyBound, LongerKeysAreRefused)
{
	rnmodel::Model m(true);
	m.rtb.rtb_procs = nullptr;
	uint8_t key[80];
	for (unsigned i = 0; i < sizeof key; i++)
		key[i] = (uint8_t)(0x5a ^ i);
	for (uint16_t plen : {513, 520, 640}) {
		rtentry_t *rt = rt_alloc(plen, key, 1, 0, 0, nullptr, nullptr);
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rn_table_ops.rn_add(&m.rtb, rt), EINVAL) << plen;
		rt_free(rt);
	}
	// The longest key fits; a walk below it and a clone under it work.
	rtentry_t *top = rt_alloc(RN_KEY_BITS, key, 1, 0, 0, nullptr, nullptr);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, top), 0);
	int seen = 0;
	EXPECT_EQ(rn_table_ops.rn_walk(&m.rtb, top, 0, 0, 0,
				       [](void *arg, rtentry_t *) {
					       ++*(int *)arg;
					       return 0;
				       },
				       &seen, 1),
		  0);
	EXPECT_EQ(seen, 1);
	EXPECT_EQ(rn_table_ops.rn_delete(&m.rtb, top), 1);
	rt_free(top);
}

// Every walk op and the interface match modes against filters written from
// what each op and mode takes, over lists that mix interface routes, clones
// and routes through broadcast and multicast next hops.
TEST(RnWalkOps, EachOpVisitsWhatItsFilterTakes)
{
	// Before the model: its routes hold them until the model frees them.
	rnh_t v5{}, v6{}, bc{}, mc{}, mg{};
	rnmodel::Model m(true);
	v5.rnh_type = RNH_UNICAST;
	v5.rnh_val3 = 5;
	v6.rnh_type = RNH_UNICAST;
	v6.rnh_val3 = 6;
	bc.rnh_type = RNH_BCAST;
	mc.rnh_type = RNH_MCAST;
	mg.rnh_type = RNH_MGROUP;
	auto add = [&](uint16_t plen, uint32_t a, uint32_t ifx, uint8_t type, rnh_t *nh) {
		uint8_t k[4];
		rnmodel::key_bytes(a, k);
		rtentry_t *rt = rt_alloc(plen, k, type, ifx, 0, nh, nullptr);
		EXPECT_EQ(rn_table_ops.rn_add(&m.rtb, rt), 0);
		m.routes.push_back(rt);
		m.seq[rt] = m.next_seq++;
		return rt;
	};
	add(8, 0x0a000000, 0, 1, nullptr);
	add(16, 0x0a010000, 2, RTT_IF, &v5);
	add(16, 0x0a010000, 3, 8, &v6);
	add(24, 0x0a010200, 0, 2, nullptr);
	add(24, 0x0a010300, 2, 9, &v6);
	add(24, 0x0a010300, 0, 1, nullptr);
	add(32, 0x0a010205, 0, RTT_CLONE, nullptr);
	add(32, 0x0a010307, 2, RTT_IFCLONE, nullptr);
	add(32, 0x0a010308, 3, RTT_IFCLONE, nullptr);
	add(32, 0x0a010401, 0, 1, &bc);
	add(32, 0x0a010402, 3, 1, &mc);
	add(32, 0x0a010403, 2, 3, &mg);
	add(8, 0x0b000000, 2, 12, nullptr);
	add(8, 0x0b000000, 0, 3, nullptr);
	add(12, 0x0b100000, 4, 11, &v5);

	std::vector<rtentry_t *> order = m.sorted();
	auto head = [&](rtentry_t *r) { return rt_first(r) == r; };
	auto ifroute = [](rtentry_t *r) { return r->rt_type >= 7 && r->rt_type <= 12; };
	auto take = [&](int op, rtentry_t *r, uint32_t ifx, uint32_t val) -> bool {
		switch (op) {
		case 0: return head(r);
		case 1: return head(r) && (r->rt_type & 1);
		case 2: return head(r) && r->rt_type < 10 && r->rt_type != 2;
		case 4: return true;
		case 6:
			return r->rt_type == 13 || (r->rt_type >= 14 && (ifx == 0 || r->rt_ifindex == ifx));
		case 3:
		case 5: {
			bool ok = ifroute(r) && (ifx == 0 || r->rt_ifindex == ifx) &&
				  (val == 0 || (r->rt_nh != nullptr && r->rt_nh->rnh_val3 == val));
			if (op == 5 && !ok && r->rt_nh != nullptr &&
			    (r->rt_nh->rnh_type == 11 || r->rt_nh->rnh_type == 12))
				ok = ifx == 0 || r->rt_ifindex == 0 || r->rt_ifindex == ifx;
			return ok;
		}
		default: return false;
		}
	};
	auto fn = [](void *a, rtentry_t *rt) {
		((std::vector<rtentry_t *> *)a)->push_back(rt);
		return 0;
	};
	rtentry_t *sub = m.find(16, 0x0a010000);
	for (int op = 0; op <= 8; op++)
		for (uint32_t ifx : {0u, 2u, 3u, 4u})
			for (uint32_t val : {0u, 5u, 6u}) {
				std::vector<rtentry_t *> got, want, got_sub, want_sub;
				rn_table_ops.rn_walk(&m.rtb, nullptr, op, ifx, val, fn, &got, 0);
				rn_table_ops.rn_walk(&m.rtb, sub, op, ifx, val, fn, &got_sub, 0);
				for (rtentry_t *r : order)
					if (take(op, r, ifx, val)) {
						want.push_back(r);
						if (r->rt_plen > 16 && rnmodel::covers(sub, rnmodel::addr_of(r)))
							want_sub.push_back(r);
					}
				EXPECT_EQ(got, want) << "op " << op << " ifindex " << ifx << " value " << val;
				EXPECT_EQ(got_sub, want_sub)
					<< "below /16: op " << op << " ifindex " << ifx << " value " << val;
			}

	// Match modes 3 and 5: the longest covering list holding a taker,
	// searched through whole lists; 5 also takes next hops of kinds 11-14.
	m.ls_cache = m.lists();
	for (uint32_t key : {0x0a010401u, 0x0a010402u, 0x0a010403u, 0x0a010307u, 0x0a0103ffu,
			     0x0b100001u, 0x0b200001u, 0x0c000001u})
		for (uint32_t ifx : {0u, 2u, 3u, 4u})
			for (int mode : {3, 5}) {
				rtentry_t *want = m.best(key, 32, [&](std::vector<rtentry_t *> &v) -> rtentry_t * {
					for (rtentry_t *r : v) {
						if (ifroute(r) && (ifx == 0 || r->rt_ifindex == ifx))
							return r;
						if (mode == 5 && r->rt_nh != nullptr && r->rt_nh->rnh_type >= 11 &&
						    r->rt_nh->rnh_type <= 14 &&
						    (r->rt_ifindex == 0 || r->rt_ifindex == ifx))
							return r;
					}
					return nullptr;
				});
				uint8_t k[4];
				rnmodel::key_bytes(key, k);
				EXPECT_EQ(rn_table_ops.rn_match(&m.rtb, mode, 32, k, ifx), want)
					<< "mode " << mode << " key " << std::hex << key << std::dec << " ifindex "
					<< ifx;
			}
}

// An in-place change that makes a route clonable hands it the clones below
// only when the platform asks for it (a family deciding clonability).
TEST(RnChange, CloneRewireFlagDecidesWhetherAClonableChangeTakesClones)
{
	for (bool flag : {false, true}) {
		rnmodel::Model m(true);
		platform_properties_defaults();
		wek->wek_props->clone_rewire_flag = flag ? 1 : 0;
		m.procs.rp_clonable = [](const rtentry_t *rt) { return (int)(rt->rt_type == 1); };
		rtentry_t *p8 = m.add(8, 0x0a000000, 0, 1);
		rtentry_t *old = m.add(24, 0x0a010200, 0, 3);
		rtentry_t *c = m.add(32, 0x0a010205, 0, RTT_CLONE);
		ASSERT_EQ(p8->rt_clone_refs, 1u);
		rtentry_t *nw = m.alloc(24, 0x0a010200, 0, 1);
		rn_table_ops.rn_change(&m.rtb, old, nw);
		m.routes.push_back(nw);
		m.seq[nw] = m.seq[old];
		m.forget(old);
		m.release(old);
		EXPECT_EQ(nw->rt_clone_refs, flag ? 1u : 0u) << flag;
		EXPECT_EQ(p8->rt_clone_refs, flag ? 0u : 1u) << flag;
		EXPECT_EQ(c->rt_clone_refs, 1u);
		wek->wek_props->clone_rewire_flag = 0;
	}
}
