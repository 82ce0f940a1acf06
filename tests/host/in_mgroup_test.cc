// The member tree of a multicast group (a Patricia trie on the interface
// index) against a set under random joins and leaves, with keys that
// differ in every bit position, and its lone-root form; the daemon's
// requests on group routes and how joins hold them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "fake_time.h"
#include "idl/idl_gen.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "rnh_fixture.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "netinet/in_mgroup.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_var.h"
#include "netrtsock/core/rtsock.h"
#include "sys/rwlock.h"
#include "sys/socketvar.h"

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

namespace {

extern "C" {
int in_mgroup(rtb_t *rtb, int op, uint16_t plen, const uint8_t *prefix, rtentry_t **out);
int in_add_mgroup(rtb_t *rtb, uint32_t group, rtentry_t **out);
int in_rem_mgroup(rnh_t *nh);
int in_remove_clone(rtb_t *rtb, rtentry_t *rt);
extern uint32_t in_mgroup_nh_duplicate_delete;
}

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint32_t v;
	const uint8_t x[4] = {a, b, c, d};
	memcpy(&v, x, 4);
	return v;
}

// A callout wheel of the suite's own for IGMP's report timer.
void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

// The daemon's side of group routes in table 0, and a unit of that table
// whose joins share them.
struct InMgroupDaemon : rnhfix::State {
	rtb_t *t0 = nullptr;
	ifd_t dev{};
	ifl_t unit{};
	iff_t fam{};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(t0, nullptr);
		if (local_ifl_find(0) == nullptr)
			GTEST_SKIP() << "no .local. unit here";
		fresh_wheel();
		unit.ifl_index = 640;
		unit.ifl_dev = &dev;
		fam.iff_ifl = &unit;
		fam.iff_af = 2;
		unit.ifl_iffs = &fam;
		ASSERT_EQ(itable32_insert(iftable[0], &unit, 640), 0);
	}
	void TearDown() override
	{
		itable32_remove(iftable[0], 640);
		rnhfix::State::TearDown();
	}
	int op(int o, uint16_t plen, uint32_t g, rtentry_t **out)
	{
		return in_mgroup(t0, o, plen, (const uint8_t *)&g, out);
	}
	uint32_t group_of(const rtentry_t *rt)
	{
		uint32_t g;
		memcpy(&g, rt->rt_prefix, 4);
		return g;
	}
};

// Requests the procedure answers without touching anything: lengths,
// addresses outside class D, the all-hosts group, unknown operations.
TEST_F(InMgroupDaemon, RefusedRequests)
{
	const struct {
		int op;
		uint16_t plen;
		uint32_t group;
		int want;
	} rows[] = {
	    {1, 24, addr(239, 1, 2, 3), EINVAL},     {1, 32, addr(10, 0, 0, 1), EADDRNOTAVAIL},
	    {1, 32, addr(224, 0, 0, 1), EADDRINUSE}, {3, 16, addr(239, 1, 2, 3), EINVAL},
	    {3, 32, addr(239, 1, 2, 3), EADDRNOTAVAIL}, {4, 24, addr(239, 1, 2, 3), EINVAL},
	    {4, 32, addr(239, 1, 2, 3), ENOENT},     {5, 16, 0, EINVAL},
	    {5, 0, 0, ENOENT},                       {7, 32, addr(239, 1, 2, 3), EOPNOTSUPP},
	    {7, 8, addr(239, 1, 2, 3), EINVAL},
	};
	for (const auto &r : rows) {
		rtentry_t *out = (rtentry_t *)&r;
		EXPECT_EQ(op(r.op, r.plen, r.group, &out), r.want) << r.op << "/" << r.plen;
		EXPECT_EQ(out, nullptr) << "the out route was not cleared";
	}
}

// Adds make member-less group routes found by get and walked in order by
// get-next (from 224/4 or from a group); an add of an existing group
// answers its route; deletes take them away.
TEST_F(InMgroupDaemon, AddGetWalkDelete)
{
	const uint32_t groups[] = {addr(239, 1, 2, 9), addr(225, 0, 0, 5), addr(239, 1, 2, 3)};
	rtentry_t *made[3] = {};
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(op(1, 32, groups[i], &made[i]), 0);
		ASSERT_NE(made[i], nullptr);
		EXPECT_EQ(made[i]->rt_type, 13);
		EXPECT_EQ(made[i]->rt_nh->rnh_type, RNH_MGROUP);
	}
	rtentry_t *again = nullptr;
	EXPECT_EQ(op(1, 32, groups[2], &again), 0);
	EXPECT_EQ(again, made[2]);
	rtentry_t *got = nullptr;
	EXPECT_EQ(op(4, 32, groups[0], &got), 0);
	EXPECT_EQ(got, made[0]);
	std::vector<uint32_t> walk;
	rtentry_t *rt = nullptr;
	for (int e = op(5, 0, 0, &rt); e == 0 && walk.size() < 8;
	     e = op(5, 32, group_of(rt), &rt))
		walk.push_back(group_of(rt));
	EXPECT_EQ(walk, (std::vector<uint32_t>{groups[1], groups[2], groups[0]}));
	EXPECT_EQ(op(3, 32, groups[2], &got), 0);
	EXPECT_EQ(op(4, 32, groups[2], &got), ENOENT);
	EXPECT_EQ(op(3, 32, groups[2], &got), EADDRNOTAVAIL);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(op(3, 32, groups[i], &got), 0);
	EXPECT_EQ(op(5, 0, 0, &got), ENOENT);
}

// A group with a member refuses the daemon's delete (48) and outlives the
// table's clone sweep; the last leave removes the route the daemon made.
TEST_F(InMgroupDaemon, MembersHoldTheGroup)
{
	const uint32_t g = addr(239, 1, 2, 3);
	rtentry_t *rt = nullptr;
	ASSERT_EQ(op(1, 32, g, &rt), 0);
	struct in_grentry *m1 = nullptr, *m2 = nullptr;
	ASSERT_EQ(in_addgroup(g, 640, &m1), 0);
	ASSERT_EQ(in_addgroup(g, 640, &m2), 0);
	EXPECT_EQ(m1, m2);
	EXPECT_EQ(m1->ig_users, 2);
	EXPECT_EQ(m1->ig_nh, (struct in_mgroup_nh *)rt->rt_nh) << "the join made a second group";
	EXPECT_NE(in_ifmulti_find(640), nullptr);
	rtentry_t *got = nullptr;
	EXPECT_EQ(op(3, 32, g, &got), EADDRINUSE);
	EXPECT_EQ(in_rem_mgroup(rt->rt_nh), EADDRINUSE);
	EXPECT_EQ(in_remove_clone(t0, rt), 0);
	EXPECT_EQ(op(4, 32, g, &got), 0) << "the clone sweep took a group with members";
	in_remgroup(m1);
	EXPECT_EQ(op(4, 32, g, &got), 0) << "the first of two leaves removed the group";
	in_remgroup(m2);
	EXPECT_EQ(op(4, 32, g, &got), ENOENT);
	EXPECT_EQ(in_ifmulti_find(640), nullptr);
}

std::vector<std::vector<uint32_t>> filter_calls;   // op, then the two words
int filter_answer;
int record_filter(iff_t *, int op, void *arg)
{
	uint32_t w[2];
	memcpy(w, arg, sizeof w);
	filter_calls.push_back({(uint32_t)op, w[0], w[1]});
	return filter_answer;
}

// A socket's join: the refusals, the family's filter told of the /32
// group on the first join and the last leave, the route a join makes
// (flag 0x10) shared by a second unit, and a filter's refusal undoing the
// join whole.
TEST_F(InMgroupDaemon, SocketJoinsAndLeaves)
{
	struct in_grentry *m = (struct in_grentry *)1;
	EXPECT_EQ(in_addgroup(addr(10, 0, 0, 1), 640, &m), EADDRNOTAVAIL);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(in_addgroup(addr(224, 0, 0, 1), 640, &m), EADDRINUSE);
	EXPECT_EQ(in_addgroup(addr(239, 1, 1, 1), 641, &m), EDESTADDRREQ);
	iff_procs procs{};
	procs.mfilter = record_filter;
	fam.iff_procs = &procs;
	ifl_t unit2{};
	unit2.ifl_index = 642;
	unit2.ifl_dev = &dev;
	iff_t fam2{};
	fam2.iff_ifl = &unit2;
	fam2.iff_af = 2;
	unit2.ifl_iffs = &fam2;
	ASSERT_EQ(itable32_insert(iftable[0], &unit2, 642), 0);
	filter_calls.clear();
	filter_answer = 0;
	const uint32_t g = addr(239, 1, 1, 1);
	struct in_grentry *a = nullptr, *b = nullptr;
	ASSERT_EQ(in_addgroup(g, 640, &a), 0);
	EXPECT_EQ(filter_calls, (std::vector<std::vector<uint32_t>>{{1, 32, g}}));
	rtentry_t *rt = nullptr;
	ASSERT_EQ(op(4, 32, g, &rt), 0);
	EXPECT_TRUE(rt->rt_flags & 0x10);
	EXPECT_EQ(rt->rt_ifindex, 0u);
	ASSERT_EQ(in_addgroup(g, 642, &b), 0);
	EXPECT_NE(a, b);
	EXPECT_EQ(((struct in_mgroup_nh *)rt->rt_nh)->mg_members, 2u);
	filter_calls.clear();
	in_remgroup(a);
	EXPECT_EQ(filter_calls, (std::vector<std::vector<uint32_t>>{{3, 32, g}}));
	EXPECT_EQ(op(4, 32, g, &rt), 0) << "the other unit's member holds the route";
	EXPECT_EQ(((struct in_mgroup_nh *)rt->rt_nh)->mg_members, 1u);
	in_remgroup(b);
	EXPECT_EQ(op(4, 32, g, &rt), ENOENT);
	// The filter refuses: nothing of the join is left.
	filter_answer = ENOSPC;
	EXPECT_EQ(in_addgroup(g, 640, &a), ENOSPC);
	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(op(4, 32, g, &rt), ENOENT);
	EXPECT_EQ(in_ifmulti_find(640), nullptr);
	filter_answer = 0;
	fam.iff_procs = nullptr;
	itable32_remove(iftable[0], 642);
}

// Group listeners hear a group route once when the first join makes it and
// once when the last leave takes it; the joins between are silent. The
// group next hop is findable by its index while it lives. Received group
// traffic goes up on a member unit.
extern "C" int rts_mgrregister(int remove, rts_reporter_fn fn, void *arg);
std::vector<std::pair<int, uint32_t>> heard;   // (event, group)
int hear_group(void *, int event, void *obj, uintptr_t af, uintptr_t, uintptr_t)
{
	uint32_t g;
	memcpy(&g, ((rtentry_t *)obj)->rt_prefix, 4);
	EXPECT_EQ(af, 2u);
	heard.push_back({event, g});
	return 0;
}

std::vector<std::pair<int, void *>> nh_heard;
int hear_nh(void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	nh_heard.push_back({event, obj});
	return 0;
}

TEST_F(InMgroupDaemon, ListenersHearTheFirstJoinAndTheLastLeave)
{
	ifl_t unit2{};
	unit2.ifl_index = 642;
	unit2.ifl_dev = &dev;
	iff_t fam2{};
	fam2.iff_ifl = &unit2;
	fam2.iff_af = 2;
	unit2.ifl_iffs = &fam2;
	ASSERT_EQ(itable32_insert(iftable[0], &unit2, 642), 0);
	ASSERT_EQ(rts_mgrregister(0, hear_group, nullptr), 1);
	ASSERT_EQ(rts_nhregister(0, hear_nh, nullptr), 1);
	heard.clear();
	nh_heard.clear();
	const uint32_t g = addr(239, 1, 1, 2);
	struct in_grentry *a = nullptr, *b = nullptr;
	ASSERT_EQ(in_addgroup(g, 640, &a), 0);
	EXPECT_EQ(heard, (std::vector<std::pair<int, uint32_t>>{{1, g}}));
	rnh_t *nh = &a->ig_nh->mg_nh;
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	EXPECT_EQ(std::count(nh_heard.begin(), nh_heard.end(), std::make_pair(1, (void *)nh)), 1)
	    << "the group next hop was not attached";
	ASSERT_EQ(in_addgroup(g, 642, &b), 0);
	ASSERT_EQ(in_addgroup(g, 642, &b), 0);
	EXPECT_EQ(heard.size(), 1u) << "a later join was reported";
	// A member unit takes received group traffic up (a fragment, counted
	// and dropped there); another unit does not.
	int saved = maxnipq;
	maxnipq = 0;
	auto fragment = [](uint32_t rcvif) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		uint8_t ip[20] = {0x45, 0, 0, 20, 0, 0, 0x20, 0, 1, 17};
		m_copyback(m, 0, 20, (caddr_t)ip);
		m->m_pkthdr.rcvif = rcvif;
		return m;
	};
	uint32_t frags = ipstat.ips_fragments;
	EXPECT_EQ(in_mgroup_output(nh, fragment(642), 1), 0);
	EXPECT_EQ(ipstat.ips_fragments, frags + 1);
	EXPECT_EQ(in_mgroup_output(nh, fragment(641), 1), EHOSTUNREACH);
	EXPECT_EQ(ipstat.ips_fragments, frags + 1);
	maxnipq = saved;
	in_remgroup(b);
	in_remgroup(b);
	in_remgroup(a);
	EXPECT_EQ(heard, (std::vector<std::pair<int, uint32_t>>{{1, g}, {3, g}}));
	rts_mgrregister(1, hear_group, nullptr);
	rts_nhregister(1, hear_nh, nullptr);
	itable32_remove(iftable[0], 642);
	// The change hook answers 1 for a route that is no group's.
	rnh_t plain{};
	plain.rnh_type = RNH_UNICAST;
	rtentry_t rt{};
	rt.rt_nh = &plain;
	EXPECT_EQ(in_mgroup_change(t0, nullptr, &rt, nullptr), 1);
}

// What a family's multicast output was handed.
struct {
	int calls;
	iff_t *iff;
	rnh_t *nh;
} mout;
int sent_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh)
{
	mout.calls++;
	mout.iff = iff;
	mout.nh = nh;
	m_freem(m);
	return 0;
}

// A packet this host sends to a group leaves by the unit it names, through
// that unit's IPv4 multicast output with the group next hop; a unit or
// device marked 0x40, a family without the output, or no unit drop it
// (65). The change hook answers 1 whether or not the next hop changes.
TEST_F(InMgroupDaemon, SentGroupTraffic)
{
	kfix::mbufs();
	const uint32_t g = addr(239, 7, 7, 7);
	struct in_grentry *m = nullptr;
	ASSERT_EQ(in_addgroup(g, 640, &m), 0);
	rtentry_t *rt = nullptr;
	ASSERT_EQ(op(4, 32, g, &rt), 0);
	rnh_t *nh = rt->rt_nh;
	iff_procs with{}, without{};
	with.moutput = sent_moutput;
	const struct {
		uint32_t out;
		uint32_t unit_flags, dev_flags;
		iff_procs *procs;
		int flags;
		int want;
	} rows[] = {
	    {640, 0, 0, &with, 2, 0},
	    {640, 0, 0, &with, 0, 0},
	    {640, 0x40, 0, &with, 2, EHOSTUNREACH},
	    {640, 0, 0x40, &with, 2, EHOSTUNREACH},
	    {640, 0x3f, 0xffffffbfu, &with, 2, 0},
	    {640, 0, 0, &without, 2, EHOSTUNREACH},
	    {640, 0, 0, nullptr, 2, EHOSTUNREACH},
	    {0, 0, 0, &with, 2, EHOSTUNREACH},
	    {641, 0, 0, &with, 2, EHOSTUNREACH},
	};
	u_int mbufs = mbstat.m_mbufs;
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "unit " << r.out << " flags " << r.unit_flags
						<< "/" << r.dev_flags);
		unit.ifl_flags = r.unit_flags;
		dev.ifd_flags = r.dev_flags;
		fam.iff_procs = r.procs;
		mout = {};
		struct mbuf *p = m_gethdr(M_NOWAIT, MT_DATA);
		p->m_len = p->m_pkthdr.len = 20;
		p->m_pkthdr.rcvif = 0;
		p->m_pkthdr.ifl_out = r.out;
		EXPECT_EQ(in_mgroup_output(nh, p, r.flags), r.want);
		EXPECT_EQ(mout.calls, r.want == 0 ? 1 : 0);
		if (r.want == 0) {
			EXPECT_EQ(mout.iff, &fam);
			EXPECT_EQ(mout.nh, nh);
		}
		EXPECT_EQ(mbstat.m_mbufs, mbufs);
	}
	unit.ifl_flags = 0;
	dev.ifd_flags = 0;
	fam.iff_procs = nullptr;
	auto *mg = (struct in_mgroup_nh *)nh;
	EXPECT_EQ(in_mgroup_change(t0, nullptr, rt, mg->mg_fwd), 1);
	EXPECT_EQ(mg->mg_fwd, nullptr);
	// A forwarding next hop is held and reported; a multicast discard one
	// leaves none; every change answers 1.
	ASSERT_EQ(rts_nhregister(0, hear_nh, nullptr), 1);
	nh_heard.clear();
	rnh_t fwd{}, mdiscard{};
	fwd.rnh_type = RNH_UNICAST;
	mdiscard.rnh_type = RNH_MDISCARD;
	EXPECT_EQ(in_mgroup_change(t0, nullptr, rt, &fwd), 1);
	EXPECT_EQ(mg->mg_fwd, &fwd);
	EXPECT_EQ(fwd.rnh_refcnt, 1u);
	EXPECT_EQ(std::count(nh_heard.begin(), nh_heard.end(), std::make_pair(2, (void *)nh)), 1)
	    << "the group next hop's change was not reported";
	EXPECT_EQ(in_mgroup_change(t0, nullptr, rt, &mdiscard), 1);
	EXPECT_EQ(mg->mg_fwd, nullptr);
	EXPECT_EQ(fwd.rnh_refcnt, 0u);
	EXPECT_EQ(mdiscard.rnh_refcnt, 0u);
	rts_nhregister(1, hear_nh, nullptr);
	in_remgroup(m);
	EXPECT_EQ(op(4, 32, g, &rt), ENOENT);
}

extern "C" {
void rip_init(void);
extern struct inpcbinfo ripcbinfo;
}

// IGMP messages the unit's family sends: type and group of each.
std::vector<std::pair<uint8_t, uint32_t>> igmp_sent;
int record_moutput(iff_t *, struct mbuf *m, rnh_t *)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	uint32_t g;
	memcpy(&g, p + 28, 4);
	igmp_sent.push_back({p[24], g});
	m_freem(m);
	return 0;
}

// A general query from a router, received on unit 640.
void general_query(uint32_t ifindex)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 28);
	p[0] = 0x45;
	p[3] = 28;
	p[8] = 1;
	p[9] = 2;
	const uint8_t src[4] = {192, 0, 2, 9}, dst[4] = {224, 0, 0, 1};
	memcpy(p + 12, src, 4);
	memcpy(p + 16, dst, 4);
	p[20] = 0x11;
	p[21] = 100;
	uint32_t s = 0;
	for (int i = 20; i < 28; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	s = (s & 0xffff) + (s >> 16);
	uint16_t sum = (uint16_t)~s;
	p[22] = (uint8_t)(sum >> 8);
	p[23] = (uint8_t)sum;
	m->m_len = m->m_pkthdr.len = 28;
	m->m_pkthdr.rcvif = ifindex;
	igmp_input(m, 20);
}

// While the unit is in multicast-routing mode nothing goes out on it,
// not even what a router's query would have had reported; leaving the
// mode reports every membership again.
TEST_F(InMgroupDaemon, MulticastRoutingUnitStaysSilent)
{
	if (t0->rtb_mcast_nh == nullptr)
		GTEST_SKIP() << "no multicast next hop in table 0";
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();  // the query goes on to raw IP
	iff_procs procs{};
	procs.mfilter = record_filter;
	procs.moutput = record_moutput;
	fam.iff_procs = &procs;
	filter_answer = 0;
	igmp_sent.clear();
	const uint32_t g = addr(239, 1, 1, 2);
	struct in_grentry *a = nullptr;
	ASSERT_EQ(in_addgroup(g, 640, &a), 0);
	ASSERT_EQ(igmp_sent.size(), 1u) << "a join reports at once";
	EXPECT_EQ(igmp_sent[0], (std::pair<uint8_t, uint32_t>{0x16, g}));
	fake::uptime_us += 20000000;
	igmp_timeout(nullptr);
	EXPECT_EQ(igmp_sent.size(), 2u) << "and once more within 10 seconds";

	unit.ifl_mcast_users = 1;
	igmp_ifchange(&fam);
	igmp_sent.clear();
	general_query(640);
	fake::uptime_us += 20000000;
	igmp_timeout(nullptr);
	EXPECT_TRUE(igmp_sent.empty()) << "a query answered on a multicast-routing unit";
	in_remgroup(a);
	EXPECT_TRUE(igmp_sent.empty()) << "a leave sent on a multicast-routing unit";

	ASSERT_EQ(in_addgroup(g, 640, &a), 0);
	EXPECT_TRUE(igmp_sent.empty()) << "a join reported on a multicast-routing unit";
	unit.ifl_mcast_users = 0;
	igmp_ifchange(&fam);
	ASSERT_EQ(igmp_sent.size(), 1u) << "leaving the mode reports again";
	EXPECT_EQ(igmp_sent[0], (std::pair<uint8_t, uint32_t>{0x16, g}));
	in_remgroup(a);
	fam.iff_procs = nullptr;
}

// A join by index 0 takes the default family of the default table of the
// socket's own logical router.
TEST_F(InMgroupDaemon, InterfaceZeroIsTheSocketsRoutersDefaultFamily)
{
	ASSERT_EQ(rnhfix::name_router(4), 0);
	struct rt_table_req r = rnhfix::table_req(2, 81, "lrfour");
	r.rtr_lrid = 4;
	r.rtr_lr_name = "four";
	r.rtr_lr_namelen = 4;
	ASSERT_EQ(rt_table_request(1, &r, nullptr, nullptr), 0);
	rtb_t *t81 = lr_get_default_rtb(4, 2);
	ASSERT_NE(t81, nullptr);
	ifl_t u{};
	u.ifl_index = 651;
	u.ifl_dev = &dev;
	iff_t f{};
	f.iff_ifl = &u;
	f.iff_af = 2;
	f.iff_table_id = t81->rtb_id;
	u.ifl_iffs = &f;
	ASSERT_EQ(itable32_insert(iftable[0], &u, 651), 0);
	iff_t *saved_def = t81->rtb_def_iff;
	t81->rtb_def_iff = &f;
	struct socket so{};
	so.so_lr_id = 4;
	struct inpcb inp{};
	inp.inp_socket = &so;
	rw_init_flags(&inp.inp_lock, "testinp", RW_RECURSE);
	const uint32_t g = addr(239, 4, 4, 4);
	uint32_t v[2] = {g, 0};
	struct sockopt s = {SOPT_SET, 0, 101, v, sizeof v, nullptr};
	void *chain = nullptr;
	ASSERT_EQ(ip_setmoptions(&s, &inp, &chain), 0);
	EXPECT_NE(in_grentry_find(t81, g, 651), nullptr) << "not joined on the router's family";
	s.sopt_name = 102;
	EXPECT_EQ(ip_setmoptions(&s, &inp, &chain), 0);
	EXPECT_EQ(in_grentry_find(t81, g, 651), nullptr);
	EXPECT_EQ(chain, nullptr);
	rw_destroy(&inp.inp_lock);
	t81->rtb_def_iff = saved_def;
	itable32_remove(iftable[0], 651);
	r = rnhfix::table_req(2, 81, "lrfour");
	r.rtr_lrid = 4;
	r.rtr_lr_name = "four";
	r.rtr_lr_namelen = 4;
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
}

// On a replica, a delete whose request names another next hop is counted
// and answered 0, and the group stays; the matching index removes it.
TEST_F(InMgroupDaemon, ReplicatedDeleteComparesIndexes)
{
	const uint32_t g = addr(239, 4, 5, 6);
	rtentry_t *rt = nullptr;
	ASSERT_EQ(op(1, 32, g, &rt), 0);
	uint32_t index = rt->rt_nh->rnh_index;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	struct if_addi_entry wrong[2] = {{0, 0, index + 1}, {0, 0, 0}};
	uint32_t before = in_mgroup_nh_duplicate_delete;
	rtentry_t *got = nullptr;
	{
		Serving s(13, 3, wrong);
		EXPECT_EQ(op(3, 32, g, &got), 0);
	}
	EXPECT_EQ(in_mgroup_nh_duplicate_delete, before + 1);
	EXPECT_EQ(op(4, 32, g, &got), 0);
	struct if_addi_entry right[2] = {{0, 0, index}, {0, 0, 0}};
	{
		Serving s(13, 3, right);
		EXPECT_EQ(op(3, 32, g, &got), 0);
	}
	EXPECT_EQ(in_mgroup_nh_duplicate_delete, before + 1);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(op(4, 32, g, &got), ENOENT);
}

extern "C" int rts_mgrmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
extern "C" int mb_fail_countdown;

// A group request as a daemon writes it (decoded form); the prefix is the
// group's four bytes in network order.
struct GroupRequest {
	mgr_msg m{};
	uint32_t group;
	GroupRequest(int op, int af, uint16_t table, uint16_t plen, uint32_t g, uint32_t index = 0,
		     uint32_t seq = 0x51)
	    : group(g)
	{
		m.mgr_hdr.rtm_version = 99;
		m.mgr_hdr.rtm_type = 13;
		m.mgr_hdr.rtm_op = (uint8_t)op;
		m.mgr_hdr.rtm_seq = seq;
		m.rtb_af = (uint8_t)af;
		m.rt_table_id = table;
		m.rnh_index.rnh_index_val = index;
		m.rt_plen = plen;
		m.rt_prefix = {(uint8_t *)&group, 4};
	}
};

// The group-route handler: its refusals (table, family, operation and the
// family's own), adds, and the replies to get and get-next as the message
// table lays them out; on a replica an add takes its next-hop index from
// the request, on a master the kernel picks one.
TEST_F(InMgroupDaemon, GroupMessageHandler)
{
	routecb_t cb{};
	const uint32_t g1 = addr(239, 9, 9, 9), g2 = addr(225, 1, 1, 1);
	struct Row {
		const char *what;
		int op, af;
		uint16_t table, plen;
		uint32_t group;
		int want;
	} refused[] = {
	    {"family 76", 4, 76, 0, 32, g1, ENOPROTOOPT},
	    {"no such table", 4, 2, 77, 32, g1, ENOPROTOOPT},
	    {"operation 0", 0, 2, 0, 32, g1, EOPNOTSUPP},
	    {"operation 6", 6, 2, 0, 32, g1, EOPNOTSUPP},
	    {"operation 6 of a /24", 6, 2, 0, 24, g1, EOPNOTSUPP},
	    {"operation 0 of a /24", 0, 2, 0, 24, g1, EOPNOTSUPP},
	    {"change", 2, 2, 0, 32, g1, EOPNOTSUPP},
	    {"add of a /24", 1, 2, 0, 24, g1, EINVAL},
	    {"get next of a /16", 5, 2, 0, 16, g1, EINVAL},
	    {"get of a missing group", 4, 2, 0, 32, g1, ENOENT},
	    {"get next with none", 5, 2, 0, 0, 0, ENOENT},
	    {"delete of a missing group", 3, 2, 0, 32, g1, EADDRNOTAVAIL},
	};
	for (const Row &w : refused) {
		GroupRequest q(w.op, w.af, w.table, w.plen, w.group);
		struct mbuf *replies = nullptr;
		EXPECT_EQ(w.want, rts_mgrmproc(&q.m, &replies, &cb)) << w.what;
		EXPECT_EQ(nullptr, replies) << w.what;
	}
	// A prefix shorter than its length says is refused before the family
	// reads it.
	{
		GroupRequest q(1, 2, 0, 32, g1);
		q.m.rt_prefix.len = 2;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(EINVAL, rts_mgrmproc(&q.m, &replies, &cb));
		rtentry_t *none = nullptr;
		EXPECT_EQ(ENOENT, op(4, 32, g1, &none));
	}
	for (uint32_t g : {g1, g2}) {
		GroupRequest add(1, 2, 0, 32, g, 5000);
		struct mbuf *replies = nullptr;
		ASSERT_EQ(0, rts_mgrmproc(&add.m, &replies, &cb));
		EXPECT_EQ(nullptr, replies) << "an add is not answered";
	}
	rtentry_t *r1 = nullptr;
	ASSERT_EQ(op(4, 32, g1, &r1), 0);
	EXPECT_NE(5000u, r1->rt_nh->rnh_index) << "a master picks the index itself";

	// get g1, get next from 0 (g2 first), get next after g2 (g1).
	struct Read {
		int op;
		uint16_t plen;
		uint32_t from, found;
	} reads[] = {{4, 32, g1, g1}, {5, 0, 0, g2}, {5, 32, g2, g1}};
	for (const Read &w : reads) {
		GroupRequest q(w.op, 2, 0, w.plen, w.from, 0, 0xa0b0c0d0);
		struct mbuf *replies = nullptr;
		ASSERT_EQ(-1, rts_mgrmproc(&q.m, &replies, &cb)) << w.op;
		ASSERT_NE(nullptr, replies);
		const auto *a = mtod(replies, const mgr_msg *);
		EXPECT_EQ(99, a->mgr_hdr.rtm_version);
		EXPECT_EQ(13, a->mgr_hdr.rtm_type);
		EXPECT_EQ(w.op, a->mgr_hdr.rtm_op);
		EXPECT_EQ(0xa0b0c0d0u, a->mgr_hdr.rtm_seq) << "the request's word at 12";
		EXPECT_EQ(0u, a->mgr_hdr.rtm_sender);
		EXPECT_EQ(0, a->mgr_hdr.rtm_flags);
		EXPECT_EQ(2, a->rtb_af);
		EXPECT_EQ(0, a->rt_table_id);
		EXPECT_EQ(32, a->rt_plen);
		rtentry_t *rt = nullptr;
		ASSERT_EQ(op(4, 32, w.found, &rt), 0);
		EXPECT_EQ(rt->rt_nh->rnh_index, a->rnh_index.rnh_index_val);
		ASSERT_EQ(4u, a->rt_prefix.len) << "(32 + 31) / 32 words";
		uint32_t got;
		memcpy(&got, a->rt_prefix.data, 4);
		EXPECT_EQ(w.found, got) << w.op;
		rtsm_mbuf_free(replies);
	}

	// A reply that cannot be written is 55, with nothing in the list.
	{
		GroupRequest q(4, 2, 0, 32, g1);
		struct mbuf *replies = nullptr;
		rtsm_cache_drain();
		mb_fail_countdown = 0;
		EXPECT_EQ(ENOBUFS, rts_mgrmproc(&q.m, &replies, &cb));
		mb_fail_countdown = -1;
		EXPECT_EQ(nullptr, replies);
	}

	// A replica's add: the request's index becomes the next hop's.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	const uint32_t g3 = addr(238, 3, 3, 3);
	{
		GroupRequest add(1, 2, 0, 32, g3, 5001);
		routecb_t *saved = current_rtcb;
		current_rtcb = &cb;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(0, rts_mgrmproc(&add.m, &replies, &cb));
		current_rtcb = saved;
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rtentry_t *r3 = nullptr;
	ASSERT_EQ(op(4, 32, g3, &r3), 0);
	EXPECT_EQ(5001u, r3->rt_nh->rnh_index);
	EXPECT_EQ(nullptr, cb.rtcb_addi) << "the request's index is not left behind";
	// The groups go again: the fixture's forced table free would leave
	// their next hops naming the table's freed ".local." family for the
	// next suite's replication client.
	for (uint32_t g : {g1, g2, g3}) {
		rtentry_t *gone = nullptr;
		op(3, 32, g, &gone);
	}
}

} // namespace

namespace {

int fwd2_calls;
int fwd2_output(rnh_t *, struct mbuf *m, int)
{
	fwd2_calls++;
	m_freem(m);
	return 0;
}

// A route covering the group gives it its forwarding next hop (the route
// layer calls the group's hook); the group's traffic goes there; when the
// covering route goes, the group has none again.
TEST_F(InMgroupDaemon, CoveringRouteGivesTheForwardingNextHop)
{
	const uint32_t g = addr(239, 1, 2, 3);
	rtentry_t *rt = nullptr;
	ASSERT_EQ(op(1, 32, g, &rt), 0);
	auto *mg = (struct in_mgroup_nh *)rt->rt_nh;
	EXPECT_EQ(mg->mg_fwd, nullptr) << "a group without a covering route forwards";
	rnh_t *fwd = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(fwd, nullptr);
	fwd->rnh_type = RNH_UNICAST;
	fwd->rnh_output = fwd2_output;
	fwd->rnh_flags |= RNHF_REFCNT;
	rnh_ref(fwd);
	const uint8_t net[4] = {239, 0, 0, 0};
	rtentry_t *cover = rt_add(t0, 8, net, 0, RTT_USER, 0, 0, fwd, nullptr);
	ASSERT_NE(cover, nullptr);
	EXPECT_EQ(mg->mg_fwd, fwd);
	EXPECT_EQ(rt->rt_nh, &mg->mg_nh) << "the group route lost its group next hop";
	fwd2_calls = 0;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	m->m_pkthdr.rcvif = 999;
	EXPECT_EQ(in_mgroup_output(&mg->mg_nh, m, 1), 0);
	EXPECT_EQ(fwd2_calls, 1);
	EXPECT_EQ(rt_delete(t0, cover), 0);
	EXPECT_EQ(mg->mg_fwd, nullptr) << "the group kept the gone route's next hop";
	rtentry_t *got = nullptr;
	EXPECT_EQ(op(3, 32, g, &got), 0);
	rnh_unref(fwd);
}

} // namespace

namespace {

// A replica's table delete frees a group next hop nothing holds, and its
// route with it (the route never names a freed next hop); a group with
// members stays.
TEST_F(InMgroupDaemon, ReplicaSweepTakesRouteAndNextHopTogether)
{
	const uint32_t lone = addr(239, 7, 7, 7), held = addr(239, 7, 7, 8);
	rtentry_t *a = nullptr, *b = nullptr;
	ASSERT_EQ(op(1, 32, lone, &a), 0);
	ASSERT_EQ(op(1, 32, held, &b), 0);
	struct in_grentry *m = nullptr;
	ASSERT_EQ(in_addgroup(held, 640, &m), 0);
	// What the replica's sweep looks for: a group next hop nothing else
	// holds any more.
	a->rt_nh->rnh_refcnt = 0;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(in_remove_clone(t0, a), 0);
	EXPECT_EQ(in_remove_clone(t0, b), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rtentry_t *got = nullptr;
	EXPECT_EQ(op(4, 32, lone, &got), ENOENT) << "the route outlived its next hop";
	EXPECT_EQ(op(4, 32, held, &got), 0);
	in_remgroup(m);
	EXPECT_EQ(op(4, 32, held, &got), ENOENT);
}

} // namespace
