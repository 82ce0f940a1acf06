// The member tree of a multicast group (a Patricia trie on the interface
// index) against a set under random joins and leaves, with keys that
// differ in every bit position, and its lone-root form.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "net/if_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "netinet/in_mgroup.h"

namespace {

struct Tree {
	struct in_grentry *root = nullptr;
	std::map<uint32_t, struct in_grentry *> model;

	~Tree()
	{
		for (auto &kv : model)
			delete kv.second;
	}
	void add(uint32_t key)
	{
		auto *g = new in_grentry{};
		g->ig_ifindex = key;
		in_mtree_insert(&root, g);
		model[key] = g;
	}
	void remove(uint32_t key)
	{
		auto it = model.find(key);
		ASSERT_EQ(in_mtree_remove(&root, it->second), 1) << key;
		delete it->second;
		model.erase(it);
	}
	// Every key of the model found as its own node; probes outside it
	// find nothing.
	void check(std::mt19937 &rng, uint32_t span)
	{
		for (auto &kv : model)
			ASSERT_EQ(in_mtree_find(root, kv.first), kv.second) << kv.first;
		for (int i = 0; i < 20; i++) {
			uint32_t k = rng() % span;
			if (model.count(k) == 0) {
				ASSERT_EQ(in_mtree_find(root, k), nullptr) << k;
			}
		}
		ASSERT_EQ(root == nullptr, model.empty());
	}
};

TEST(InMgroupTree, LoneRootAndEmpty)
{
	Tree t;
	std::mt19937 rng(1);
	EXPECT_EQ(in_mtree_find(nullptr, 5), nullptr);
	t.add(5);
	EXPECT_EQ(t.root->ig_bit, 0xffffffffu);
	EXPECT_EQ(t.root->ig_left, t.root);
	EXPECT_EQ(t.root->ig_right, t.root);
	t.check(rng, 64);
	struct in_grentry stranger{};
	stranger.ig_ifindex = 6;
	EXPECT_EQ(in_mtree_remove(&t.root, &stranger), 0);
	t.remove(5);
	EXPECT_EQ(t.root, nullptr);
}

// Small spans make dense subtrees; the wide one reaches the high bits
// (interface indexes run to 2^31 and beyond).
TEST(InMgroupTree, RandomJoinsAndLeavesAgainstASet)
{
	for (uint32_t span : {16u, 300u, 0xffffffffu}) {
		std::mt19937 rng(span);
		Tree t;
		for (int step = 0; step < 3000; step++) {
			uint32_t key = rng() % span;
			bool in = t.model.count(key) != 0;
			if (in && rng() % 2 == 0)
				t.remove(key);
			else if (!in)
				t.add(key);
			else if (!t.model.empty())
				t.remove(t.model.begin()->first);
			if (step % 16 == 0)
				t.check(rng, span);
		}
		t.check(rng, span);
		while (!t.model.empty()) {
			auto it = t.model.begin();
			std::advance(it, rng() % t.model.size());
			t.remove(it->first);
			t.check(rng, span);
		}
	}
}

TEST(InMgroupTree, EveryBitPosition)
{
	Tree t;
	std::mt19937 rng(7);
	t.add(0);
	for (int b = 0; b < 32; b++)
		t.add(1u << b);
	t.check(rng, 0xffffffffu);
	for (int b = 31; b >= 0; b -= 2)
		t.remove(1u << b);
	t.check(rng, 0xffffffffu);
	t.remove(0);
	t.check(rng, 0xffffffffu);
}

// Memberships recorded for table 0 on unit 77 refuse an IPv4 family of
// table 2 there (17); table 0, other units and other families pass.
TEST(InMgroup, FamilyOfAnotherTableRefused)
{
	struct in_ifmulti mif{};
	mif.im_ifindex = 77;
	mif.im_table_id = 0;
	struct in_ifmulti *saved = in_ifmulti_inactive;
	mif.im_next = saved;
	in_ifmulti_inactive = &mif;
	ifl_t ifl{};
	iff_t iff{};
	iff.iff_af = 2;
	const struct {
		uint32_t unit;
		uint8_t af;
		uint16_t table;
		int want;
	} rows[] = {
	    {77, 2, 2, 17}, {77, 2, 0, 0}, {78, 2, 2, 0}, {77, 6, 2, 0},
	};
	for (const auto &r : rows) {
		ifl.ifl_index = r.unit;
		iff.iff_af = r.af;
		iff.iff_table_id = r.table;
		EXPECT_EQ(in_mcast_check_iff(&iff, &ifl), r.want) << r.unit << " " << r.table;
	}
	in_ifmulti_inactive = saved;
}

int fwd_calls, fwd_flags;
int fwd_output(rnh_t *, struct mbuf *m, int flags)
{
	fwd_calls++;
	fwd_flags = flags;
	m_freem(m);
	return 0;
}

// Group output without IPv4 input: a received packet on a unit outside
// the tree and a sent one without a unit are dropped (65) and freed; an
// attached forwarding next hop takes either with its flags; a resolve
// next hop there makes the group a dud.
TEST(InMgroup, OutputRows)
{
	kfix::enter();
	kfix::mbufs();
	struct in_mgroup_nh mg{};
	mg.mg_nh.rnh_type = RNH_MGROUP;
	auto *member = new in_grentry{};
	member->ig_ifindex = 5;
	in_mtree_insert(&mg.mg_tree, member);
	auto packet = [](uint32_t rcvif) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		m->m_pkthdr.rcvif = rcvif;
		return m;
	};
	u_int mbufs = mbstat.m_mbufs;
	EXPECT_EQ(in_mgroup_output(&mg.mg_nh, packet(6), 1), EHOSTUNREACH);
	EXPECT_EQ(in_mgroup_output(&mg.mg_nh, packet(0), 0), EHOSTUNREACH);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	EXPECT_EQ(in_dud_mgroup(&mg.mg_nh), 0);
	rnh_t fwd{};
	fwd.rnh_type = RNH_RESOLVE;
	fwd.rnh_output = fwd_output;
	mg.mg_fwd = &fwd;
	EXPECT_EQ(in_dud_mgroup(&mg.mg_nh), 1);
	fwd_calls = 0;
	EXPECT_EQ(in_mgroup_output(&mg.mg_nh, packet(6), 1), 0);
	EXPECT_EQ(in_mgroup_output(&mg.mg_nh, packet(0), 0x40), 0);
	EXPECT_EQ(fwd_calls, 2);
	EXPECT_EQ(fwd_flags, 0x40);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	rnh_t other{};
	other.rnh_type = RNH_UNICAST;
	EXPECT_EQ(in_dud_mgroup(&other), 0);
	delete member;
	kfix::leave();
}

} // namespace
