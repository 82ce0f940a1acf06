// Forwarding lookup through table next hops and unilist next hops: the
// member hash against rnh_list_hash.py (bit-serial division, no tables),
// request checks, sharing of equal lists, member choice by weight, and
// release with re-creation.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "ifstate_fixture.h"
#include "net/if/if_local.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "netinet/ip_var.h"
#include "rnh_fixture.h"
#include "sys/mbuf.h"

namespace {

TEST(RnhListHash, MatchesThePolynomialDefinition)
{
	uint16_t t1, t2;
	rnhlist_poly(1, &t1, &t2);
	EXPECT_EQ(t1, 0x38C8);
	EXPECT_EQ(t2, 0x22AF);
	struct Tab {
		uint8_t b;
		uint16_t t1, t2;
	} tabs[] = {{0, 0, 0}, {2, 0x7190, 0x455e}, {3, 0x4958, 0x67f1}, {0x80, 0xbc70, 0x1a81}};
	for (const Tab &t : tabs) {
		rnhlist_poly(t.b, &t1, &t2);
		EXPECT_EQ(t1, t.t1) << int(t.b);
		EXPECT_EQ(t2, t.t2) << int(t.b);
	}
	// Rows printed by rnh_list_hash.py.
	struct Row {
		std::vector<uint8_t> prefix;
		uint32_t n;
		uint16_t seed, want;
	} rows[] = {
	    {{10, 1}, 2, 0x0000, 0xb0b0},       {{10, 1}, 2, 0x0001, 0x2241},
	    {{192, 0, 2}, 3, 0x1234, 0x2491},   {{255, 0, 0, 1}, 4, 0xbeef, 0xbfa8},
	    {{}, 0, 0x0007, 0x0700},            {{172, 16, 5, 9}, 4, 0xffff, 0x915e},
	    {{1}, 1, 0x8000, 0x0003},
	};
	for (const Row &r : rows)
		EXPECT_EQ(rnhlist_hash(r.prefix.data(), r.n, r.seed), r.want) << r.seed;
}

int sent[8];
int count_output(rnh_t *nh, struct mbuf *m, int)
{
	sent[nh->rnh_val1]++;
	m_freem(m);
	return 0;
}

struct RnhList : rnhfix::State {
	rtb_t *t0 = nullptr;
	std::vector<rnh_t *> members;
	std::vector<rtentry_t *> routes;
	std::vector<std::pair<rtb_t *, rtentry_t *>> troutes;
	std::vector<rnh_t *> lists;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(t0, nullptr);
		memset(sent, 0, sizeof sent);
		iff_t *fam = nullptr;
		if (iftable[2] != nullptr)
			fam = (iff_t *)itable32_lookup(iftable[2], 0);
		for (uint32_t i = 0; i < 8; i++) {
			rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
			ASSERT_NE(m, nullptr);
			m->rnh_type = RNH_UNICAST;
			m->rnh_output = count_output;
			m->rnh_val1 = i;
			m->rnh_iff = fam;
			members.push_back(m);
		}
	}
	void TearDown() override
	{
		// Lists live by their references: hold each once while the
		// routes go, then let go.
		std::sort(lists.begin(), lists.end());
		lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
		for (rnh_t *l : lists)
			rnh_ref(l);
		for (auto &[t, rt] : troutes)
			rt_delete(t, rt);
		for (rtentry_t *rt : routes)
			rt_delete(t0, rt);
		for (rnh_t *l : lists)
			rnh_unref(l);
		rnh_noref_cleanup();
		rnhfix::State::TearDown();
		for (rnh_t *m : members)
			free(m, M_RTNEXTHOP);
	}
	struct Member {
		uint32_t i;
		uint16_t weight = 0;
		uint8_t uflags = 0;
	};
	std::vector<rnh_nh_desc> descs(std::initializer_list<Member> ms)
	{
		std::vector<rnh_nh_desc> v;
		for (const Member &m : ms) {
			rnh_nh_desc d{};
			d.nd_len = RNH_NH_DESC_LEN;
			d.nd_nh_index = members[m.i]->rnh_index;
			d.nd_weight = m.weight;
			d.nd_uflags = m.uflags;
			v.push_back(d);
		}
		return v;
	}
	int request(const std::vector<rnh_nh_desc> &d, rnh_t **out, uint16_t total = 0)
	{
		if (total == 0)
			total = (uint16_t)(d.size() * RNH_NH_DESC_LEN);
		int e = rnhlist_request(t0, RNH_UNILIST, total, d.data(), 0, 2, 0, out, 0, 0, 0, 0);
		if (e == 0)
			lists.push_back(*out);
		return e;
	}
	rnh_t *list(std::initializer_list<Member> ms)
	{
		rnh_t *l = nullptr;
		EXPECT_EQ(request(descs(ms), &l), 0);
		return l;
	}
	rtentry_t *route(rtb_t *t, uint16_t plen, std::initializer_list<uint8_t> a, rnh_t *nh,
			 uint32_t flags = 0)
	{
		uint8_t p[4] = {};
		int i = 0;
		for (uint8_t b : a)
			p[i++] = b;
		rtentry_t *rt = rt_add(t, plen, p, 0, RTT_USER, 0, flags, nh, nullptr);
		EXPECT_NE(rt, nullptr);
		if (t == t0)
			routes.push_back(rt);
		else
			troutes.push_back({t, rt});
		return rt;
	}
	rtb_t *table(uint16_t id, const char *name)
	{
		struct rt_table_req r = rnhfix::table_req(2, id, name);
		rtb_t *t = nullptr;
		EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
		return t;
	}
};

// A route key as IPv4 builds it for tables with destination offset 0:
// total length at byte 2, receiving unit at 8, destination at 12.
struct Hdr {
	uint8_t b[24] = {};
	Hdr(std::initializer_list<uint8_t> dst, uint16_t len = 100, uint32_t ifx = 0)
	{
		b[2] = (uint8_t)(len >> 8);
		b[3] = (uint8_t)len;
		b[8] = (uint8_t)(ifx >> 24), b[9] = (uint8_t)(ifx >> 16);
		b[10] = (uint8_t)(ifx >> 8), b[11] = (uint8_t)ifx;
		int i = 12;
		for (uint8_t c : dst)
			b[i++] = c;
	}
};

TEST_F(RnhList, TableChainsEndInTheDiscardNextHop)
{
	rtb_t *a = table(70, "a"), *b = table(71, "b"), *c = table(72, "c");
	ASSERT_TRUE(a && b && c);
	// A <-> B: both defaults lead to the other table.
	route(a, 0, {}, b->rtb_table_nh);
	route(b, 0, {}, a->rtb_table_nh);
	rtentry_t *rt = nullptr;
	EXPECT_EQ(rtb_rt_lookup(a, Hdr({10, 9, 9, 9}).b, &rt), b->rtb_discard_nh);
	// A -> B -> C -> A on 10/8: bounded, never circling.
	route(a, 8, {10}, b->rtb_table_nh);
	route(b, 8, {10}, c->rtb_table_nh);
	route(c, 8, {10}, a->rtb_table_nh);
	rnh_t *got = rtb_rt_lookup(a, Hdr({10, 1, 1, 1}).b, &rt);
	EXPECT_TRUE(got == a->rtb_discard_nh || got == b->rtb_discard_nh ||
		    got == c->rtb_discard_nh);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_plen, 8);
	// A chain that ends: C answers 10.2/16 itself.
	route(c, 16, {10, 2}, members[3]);
	EXPECT_EQ(rtb_rt_lookup(a, Hdr({10, 2, 0, 1}).b, &rt), members[3]);
	EXPECT_EQ(rt->rt_plen, 16);
	EXPECT_EQ(rtb_rt_lookup(nullptr, Hdr({10, 2, 0, 1}).b, &rt), nullptr);
	EXPECT_EQ(rt, nullptr);
}

TEST_F(RnhList, CountersAndTheInterfaceRule)
{
	rtb_t *b = table(73, "counted");
	rtentry_t *into = route(t0, 16, {10, 5}, b->rtb_table_nh, RTF_COUNTERS);
	rtentry_t *there = route(b, 16, {10, 5}, members[1], RTF_COUNTERS);
	rtentry_t *skipped = route(t0, 16, {10, 6}, members[2], RTF_COUNTERS);
	route(t0, 24, {10, 7, 1}, members[4], RTF_IFCHECK);
	EXPECT_EQ(rtb_rt_lookup(t0, Hdr({10, 5, 0, 1}, 1500).b, nullptr), members[1]);
	EXPECT_EQ(rtb_rt_lookup(t0, Hdr({10, 5, 0, 2}, 40).b, nullptr), members[1]);
	for (auto [rt, pk, by] : {std::tuple{into, 2u, 1540u}, {there, 2u, 1540u}, {skipped, 0u, 0u}}) {
		struct rt_counters *c = rt_get_counters(rt);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->rc_packets, pk);
		EXPECT_EQ(c->rc_bytes, by);
	}
	EXPECT_EQ(rt_get_counters(routes.back()), nullptr);
	EXPECT_EQ(rtb_rt_lookup(t0, Hdr({10, 7, 1, 1}, 40, 5).b, nullptr), nullptr);
	EXPECT_EQ(rtb_rt_lookup(t0, Hdr({10, 7, 1, 1}, 40, 0).b, nullptr), members[4]);
	// The receiving unit is the header's whole big-endian word: a unit
	// that differs in any one byte does not match.
	rtentry_t *wide = route(t0, 24, {10, 7, 2}, members[5], RTF_IFCHECK);
	wide->rt_ifindex = 0x01020304;
	struct {
		uint32_t ifx;
		rnh_t *want;
	} units[] = {{0x01020304, members[5]}, {0x02020304, nullptr}, {0x01030304, nullptr},
		     {0x01020404, nullptr},      {0x01020305, nullptr}, {0x04030201, nullptr},
		     {0x00020304, nullptr}};
	for (const auto &u : units)
		EXPECT_EQ(rtb_rt_lookup(t0, Hdr({10, 7, 2, 1}, 40, u.ifx).b, nullptr), u.want)
		    << std::hex << u.ifx;
}

// The key starts the table's destination offset past byte 12 (IPv4's
// tables use 4: the destination address at byte 16); an interface family
// looks up in the table it is bound to, else in its logical router's
// default table, else finds nothing.
TEST_F(RnhList, LookupKeysAndTheFamilysTable)
{
	struct rt_table_req r = rnhfix::table_req(2, 76, "dst4");
	r.rtr_dstoff = 4;
	rtb_t *d4 = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &d4, nullptr), 0);
	route(d4, 16, {10, 8}, members[1]);
	route(d4, 16, {10, 9}, members[2]);
	Hdr h({10, 9, 0, 1}); // source 10.9.0.1
	h.b[16] = 10, h.b[17] = 8, h.b[18] = 0, h.b[19] = 2;
	rtentry_t *rt = nullptr;
	EXPECT_EQ(rtb_rt_lookup(d4, h.b, &rt), members[1]);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_plen, 16);

	rtb_t *bound = table(77, "bound");
	route(bound, 8, {10}, members[3]);
	route(t0, 8, {10}, members[4]);
	ifl_t unit{};
	iff_t fam{};
	fam.iff_af = 2;
	fam.iff_ifl = &unit;
	struct {
		uint8_t af;
		uint16_t table_id;
		uint8_t lr;
		bool with_unit;
		rnh_t *want;
	} rows[] = {
	    {2, 77, 0, true, members[3]},    // its own table
	    {2, 999, 0, true, members[4]},   // no such table: the router's default
	    {2, 999, 200, true, members[4]}, // an unknown router: the main one's
	    {2, 999, 0, false, nullptr},     // no unit to name a router
	    {28, 0, 0, true, nullptr},       // a family without tables
	};
	for (const auto &c : rows) {
		fam.iff_af = c.af;
		fam.iff_table_id = c.table_id;
		unit.ifl_lr_id = c.lr;
		fam.iff_ifl = c.with_unit ? &unit : nullptr;
		rt = (rtentry_t *)1;
		EXPECT_EQ(rt_lookup(&fam, Hdr({10, 1, 2, 3}).b, &rt), c.want) << c.table_id << " " << int(c.lr);
		if (c.want == nullptr)
			EXPECT_EQ(rt, nullptr);
		else
			EXPECT_NE(rt, nullptr);
	}
}

// A list whose member is itself a list picks again there; the smallest
// MTU comes from the final next hop's own answer when it has one.
rnh_t *mtu_answer;
rnh_t *answer_minmtu(rnh_t *, uint32_t *)
{
	return mtu_answer;
}

TEST_F(RnhList, NestedListsAndTheSmallestMtu)
{
	rnh_t *inner = list({{2}, {3}});
	ASSERT_NE(inner, nullptr);
	std::vector<rnh_nh_desc> d = descs({{4}});
	rnh_nh_desc in{};
	in.nd_len = RNH_NH_DESC_LEN;
	in.nd_nh_index = inner->rnh_index;
	d.insert(d.begin(), in);
	rnh_t *outer = nullptr;
	ASSERT_EQ(request(d, &outer), 0);
	// Not hashed: the first member (the inner list), then its first.
	rtentry_t *f = route(t0, 16, {10, 30}, outer);
	f->rt_proto = 2;
	uint32_t used = ipstat.ips_w39;
	EXPECT_EQ(rt_get_final_nexthop(f, 1, 0, t0, 0), outer);
	EXPECT_EQ(ipstat.ips_w39, used);
	EXPECT_EQ(rt_get_final_nexthop(f, 1, 1, t0, 0), members[2]);
	EXPECT_EQ(ipstat.ips_w39, used + 1) << "one first-member use per lookup";
	EXPECT_EQ(rnh_get_final_nh(f, inner, 0, t0, 0), inner);
	f->rt_proto = 0;
	// A list whose only eligible member (the lighter one) is the inner
	// list: only the second pick is a first member, counted all the same.
	std::vector<rnh_nh_desc> one = descs({{4, 20}});
	rnh_nh_desc light = in;
	light.nd_weight = 10;
	one.insert(one.begin(), light);
	rnh_t *single = nullptr;
	ASSERT_EQ(request(one, &single), 0);
	rtentry_t *s1 = route(t0, 16, {10, 32}, single);
	s1->rt_proto = 2;
	used = ipstat.ips_w39;
	EXPECT_EQ(rt_get_final_nexthop(s1, 1, 0, t0, 0), inner);
	EXPECT_EQ(rt_get_final_nexthop(s1, 1, 1, t0, 0), members[2]);
	EXPECT_EQ(ipstat.ips_w39, used + 1);
	s1->rt_proto = 0;
	// A hashing route over a plain next hop: that next hop.
	rtentry_t *hu = route(t0, 16, {10, 33}, members[6], RTF_HASH_MEMBER);
	EXPECT_EQ(rt_get_final_nexthop(hu, 1, 0, t0, 0), members[6]);

	// The smallest MTU: the final next hop's answer, else the final next
	// hop itself; a route without next hop has none; without a route the
	// given next hop answers.
	rtentry_t *u = route(t0, 16, {10, 31}, members[5]);
	EXPECT_EQ(rt_get_minmtu_nexthop(u, nullptr, t0), members[5]);
	mtu_answer = members[6];
	members[5]->rnh_minmtu = answer_minmtu;
	EXPECT_EQ(rt_get_minmtu_nexthop(u, nullptr, t0), members[6]);
	EXPECT_EQ(rt_get_minmtu_nexthop(nullptr, members[5], t0), members[6]);
	EXPECT_EQ(rt_get_minmtu_nexthop(nullptr, members[7], t0), members[7]);
	EXPECT_EQ(rt_get_minmtu_nexthop(nullptr, nullptr, t0), nullptr);
	members[5]->rnh_minmtu = nullptr;
	// Through a list, not hashed: the list answers with one of its
	// members; hashed, the member picked.
	ASSERT_NE(outer->rnh_minmtu, nullptr);
	rnh_t *m = rt_get_minmtu_nexthop(f, nullptr, t0);
	EXPECT_TRUE(m == members[2] || m == members[3] || m == members[4]) << m;
	rtentry_t *h = route(t0, 16, {10, 1}, outer, RTF_HASH_MEMBER);
	m = rt_get_minmtu_nexthop(h, nullptr, t0);
	EXPECT_TRUE(m == members[2] || m == members[3] || m == members[4]) << m;
	rtentry_t none_rt{};
	EXPECT_EQ(rt_get_minmtu_nexthop(&none_rt, members[5], t0), nullptr);
}

// The layer-3 family of a packet: version 4 in the first data byte is
// IPv4 (2), anything else 0; the first buffer is made to hold offset plus
// extra bytes; an extra length other than 0 or 1 is refused.
TEST_F(RnhList, LayerThreeFamilyOfAPacket)
{
	struct {
		uint8_t first;
		int off, extra;
		int want, af;
	} rows[] = {{0x45, 0, 0, 0, 2}, {0x46, 20, 1, 0, 2}, {0x60, 0, 0, 0, 0},
		    {0x35, 0, 1, 0, 0},  {0x45, 4, 1, 0, 2},       {0x45, 0, 2, EINVAL, -1},
		    {0x45, 0, -1, EINVAL, -1}};
	for (const auto &r : rows) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		ASSERT_NE(m, nullptr);
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		ASSERT_NE(n, nullptr);
		m->m_len = 4;
		n->m_len = 40;
		m->m_next = n;
		m->m_pkthdr.len = 44;
		mtod(m, uint8_t *)[0] = r.first;
		int af = -1;
		EXPECT_EQ(get_l3_proto(&m, r.off, r.extra, &af), r.want) << r.off << " " << r.extra;
		EXPECT_EQ(af, r.af) << int(r.first);
		ASSERT_NE(m, nullptr);
		if (r.want == 0)
			EXPECT_GE(m->m_len, r.off + r.extra);
		m_freem(m);
	}
}

TEST_F(RnhList, MulticastRoutes)
{
	rtentry_t rt{};
	auto *p = (uint8_t *)rt.rt_prefix;
	struct Row {
		int af;
		uint16_t plen;
		uint8_t first;
		int want;
	} rows[] = {{2, 4, 224, 0}, {2, 5, 224, 1}, {2, 8, 224, 1}, {2, 8, 239, 1}, {2, 8, 240, 0},
		    {28, 8, 0xff, 0}, {28, 9, 0xff, 1}, {28, 16, 0xfe, 0}, {50, 32, 224, 0}};
	for (const Row &r : rows) {
		rt.rt_plen = r.plen;
		p[0] = r.first;
		EXPECT_EQ(rt_route_is_multicast(r.af, &rt), r.want) << r.af << "/" << r.plen;
	}
}

// A family bound to no table looks up in its unit's router's default
// table; without either nothing is found.
TEST_F(RnhList, LookupFallsBackToTheRoutersDefaultTable)
{
	route(t0, 16, {10, 8}, members[5]);
	ifl_t unit{};
	unit.ifl_lr_id = 0;
	iff_t fam{};
	fam.iff_af = 2;
	fam.iff_table_id = 77;
	fam.iff_ifl = &unit;
	rtentry_t *rt = nullptr;
	EXPECT_EQ(rt_lookup(&fam, Hdr({10, 8, 1, 1}).b, &rt), members[5]);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_nh, members[5]);
	fam.iff_af = 50;  // a family without tables or a default
	EXPECT_EQ(rt_lookup(&fam, Hdr({10, 8, 1, 1}).b, &rt), nullptr);
	EXPECT_EQ(rt, nullptr);
}

// Tunnel-access units (encapsulation 63): next hops by flag 0x8, routes
// by protocol 136 and flag 0x800.
TEST_F(RnhList, AccessConcentratorPredicates)
{
	static ifl_t unit{};
	unit.ifl_encaps = 63;
	const uint32_t IDX = 4321;
	ASSERT_EQ(itable32_insert(iftable[0], &unit, IDX), 0);
	struct Row {
		uint32_t idx, flags;
		uint8_t proto, encaps;
		int nh, rt;
	} rows[] = {
	    {IDX, 0x8, 0, 63, 1, 0},    {IDX, 0x800, 136, 63, 0, 1}, {IDX, 0x808, 135, 63, 1, 0},
	    {IDX, 0x808, 136, 62, 0, 0}, {IDX + 1, 0x808, 136, 63, 0, 0}, {IDX, 0, 136, 63, 0, 0},
	};
	for (const Row &r : rows) {
		unit.ifl_encaps = r.encaps;
		EXPECT_EQ(is_lac_nh(r.idx, r.flags), r.nh) << r.flags << " " << int(r.proto);
		EXPECT_EQ(is_lac_rt(r.idx, r.flags, r.proto), r.rt) << r.flags << " " << int(r.proto);
	}
	itable32_remove(iftable[0], IDX);
}

TEST_F(RnhList, RequestChecks)
{
	rnh_t *out = nullptr;
	auto two = descs({{0}, {1}});
	EXPECT_EQ(request(descs({{0}}), &out), EINVAL) << "one member";
	EXPECT_EQ(rnhlist_request(t0, RNH_INDEXED, 312, two.data(), 0, 2, 0, &out, 0, 0, 0, 0),
		  EINVAL);
	EXPECT_EQ(request(two, &out, 311), EINVAL) << "short block";
	auto zero = two;
	zero[0].nd_len = 0;
	EXPECT_EQ(request(zero, &out), EINVAL) << "declared length 0";
	auto longer = two;
	longer[1].nd_len = 200;
	EXPECT_EQ(request(longer, &out, 356), EINVAL) << "long without gateways";
	auto idx0 = two;
	idx0[1].nd_nh_index = 0;
	EXPECT_EQ(request(idx0, &out), EINVAL);
	auto kind = two;
	kind[0].nd_type = RNH_REJECT;
	EXPECT_EQ(request(kind, &out), EINVAL);
	EXPECT_EQ(request(descs({{0, 0, 1}, {1, 0, 1}}), &out), EINVAL) << "none forwards";
	EXPECT_EQ(rnhlist_request(t0, RNH_UNILIST, 468, descs({{0}, {1}, {2}}).data(), 0, 2, 0,
				  &out, 0, 1, 0, 0),
		  EINVAL)
	    << "a pair flag with three";
	auto gone = two;
	gone[1].nd_nh_index = 0xfffff0;
	EXPECT_EQ(request(gone, &out), ENOENT);
	std::vector<rnh_nh_desc> many;
	for (int i = 0; i < 65; i++)
		many.push_back(descs({{(uint32_t)i % 8}})[0]);
	EXPECT_EQ(request(many, &out), E2BIG);
	many.pop_back();
	EXPECT_EQ(request(many, &out), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(((struct rnh_list *)out)->rnhl_nhops, 64);
}

TEST_F(RnhList, EqualListsAreSharedInOrder)
{
	rnh_t *a = list({{0}, {1}});
	rnh_t *b = list({{0}, {1}});
	rnh_t *c = list({{1}, {0}});
	rnh_t *d = list({{0, 5}, {1}});
	ASSERT_TRUE(a && c && d);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	EXPECT_NE(a, d);
	EXPECT_EQ(a->rnh_type, RNH_UNILIST);
	EXPECT_EQ(a->rnh_flags, RNHF_REFCNT);
	EXPECT_EQ(members[0]->rnh_refcnt, 3u);
	EXPECT_EQ(rnh_lookup_check(a->rnh_index), a);
	// Released, the key is free again and an equal request makes a new
	// list.
	uint32_t old = a->rnh_index;
	rnh_ref(a);
	rnh_unref(a);
	EXPECT_EQ(members[0]->rnh_refcnt, 2u);
	EXPECT_EQ(rnh_lookup_check(old), nullptr);
	lists.erase(std::remove(lists.begin(), lists.end(), a), lists.end());
	rnh_t *e = list({{0}, {1}});
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(members[0]->rnh_refcnt, 3u);
	EXPECT_EQ(rnh_lookup_check(e->rnh_index), e);
}

TEST_F(RnhList, MembersByWeightAndHash)
{
	// 10.1/16 with seed 0 hashes to 0xb0b0: index 1 of 2, 2 of 3.
	rnh_t *two = list({{0}, {1}});
	rnh_t *three = list({{0}, {1}, {2}});
	rnh_t *weighted = list({{0, 10}, {1, 20}, {2, 10}});
	rnh_t *zero = list({{0, 0}, {1, 20}});
	rnh_t *nofwd = list({{0, 0, 1}, {1}, {2}});
	rtentry_t *h = route(t0, 16, {10, 1}, two, RTF_HASH_MEMBER);
	int several = -1;
	EXPECT_EQ(rnhlist_get_final_nh(h, two, &several, t0), members[1]);
	EXPECT_EQ(several, 1);
	EXPECT_EQ(rnhlist_get_final_nh(h, three, nullptr, t0), members[2]);
	// Weights 10, 20, 10: only the two of weight 10; index 1 is member 2.
	EXPECT_EQ(rnhlist_get_final_nh(h, weighted, nullptr, t0), members[2]);
	EXPECT_EQ(rnhlist_get_final_nh(h, zero, nullptr, t0), members[1]);
	EXPECT_EQ(rnhlist_get_final_nh(h, nofwd, nullptr, t0), members[2]);
	// Without the hash flag the first equal member serves, and the final
	// next hop is then the list itself unless asked through it.
	rtentry_t *f = route(t0, 16, {10, 2}, two);
	EXPECT_EQ(rnhlist_get_final_nh(f, two, &several, t0), members[0]);
	EXPECT_EQ(several, 1);
	EXPECT_EQ(rnhlist_get_final_nh(f, two, nullptr, t0), members[1]) << "the hash decides";
	EXPECT_EQ(rt_get_final_nexthop(f, 1, 0, t0, 0), two);
	EXPECT_EQ(rt_get_final_nexthop(f, 1, 1, t0, 0), members[0]);
	EXPECT_EQ(rt_get_final_nexthop(h, 1, 0, t0, 0), members[1]);
	// Going through to the first of equal members is counted for IPv4
	// routes only; a hashed pick is not a first member.
	uint32_t used = ipstat.ips_w39;
	f->rt_proto = 2;
	h->rt_proto = 2;
	EXPECT_EQ(rt_get_final_nexthop(f, 1, 1, t0, 0), members[0]);
	EXPECT_EQ(ipstat.ips_w39, used + 1);
	EXPECT_EQ(rt_get_final_nexthop(h, 1, 1, t0, 0), members[1]);
	f->rt_proto = 3;
	EXPECT_EQ(rt_get_final_nexthop(f, 1, 1, t0, 0), members[0]);
	EXPECT_EQ(ipstat.ips_w39, used + 1);
	f->rt_proto = h->rt_proto = 0;
	// The packet path spreads over the eligible members only.
	for (int i = 0; i < 400; i++) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		ASSERT_NE(m, nullptr);
		m->m_pkthdr.len = m->m_len = 20;
		EXPECT_EQ(rnhlist_output(weighted, m, 0), 0);
	}
	EXPECT_GT(sent[0], 100);
	EXPECT_GT(sent[2], 100);
	EXPECT_EQ(sent[1], 0);
	EXPECT_EQ(members[0]->rnh_packets + members[2]->rnh_packets, 400u);
	EXPECT_EQ(members[0]->rnh_bytes + members[2]->rnh_bytes, 8000u);
}

TEST_F(RnhList, WalksOverMembers)
{
	rnh_t *l = list({{3}, {4}, {5}});
	std::vector<uint32_t> seen;
	auto fn = [](rnh_t *nh, void *arg) {
		((std::vector<uint32_t> *)arg)->push_back(nh->rnh_val1);
		return 0;
	};
	EXPECT_EQ(rnh_traverse(l, &seen, fn), 0);
	EXPECT_EQ(seen, (std::vector<uint32_t>{0, 3, 4, 5}));
	EXPECT_EQ(rtnhlist_traverse(members[0], &seen, fn), EINVAL);
	// The indirect kind's member walk refuses another kind with the error
	// in the walk's state (the unilist and indexed ones are checked in the
	// kernel: host programs stand in their own).
	struct rnh_walk_acc acc = {};
	fake::console.clear();
	EXPECT_EQ(rnhindr_traversal(members[0], &acc, nullptr, nullptr), RNH_TRAV_STOP_ERR);
	EXPECT_EQ(acc.error, EINVAL);
	EXPECT_EQ(fake::console, "rnhindr_traversal: rnh_type 2 unexpected\n");
	rnh_t *f = rnh_get_forwarding_nh(l, 0);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(f == members[3] || f == members[4] || f == members[5]);
}

// The pair flag marks the family word; an indirect member being deleted
// is refused.
TEST_F(RnhList, PairFlagAndADeletedIndirectMember)
{
	rnh_t *out = nullptr;
	auto two = descs({{0}, {1}});
	ASSERT_EQ(rnhlist_request(t0, RNH_UNILIST, 312, two.data(), 0, 2, 0, &out, 0, 1, 0, 0), 0);
	lists.push_back(out);
	EXPECT_EQ(out->rnh_fam_flags & 0x1000000u, 0x1000000u);
	rnh_t *plain = list({{2}, {3}});
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(plain->rnh_fam_flags & 0x1000000u, 0u);
	members[4]->rnh_type = RNH_INDIRECT;
	members[4]->rnh_kflags |= RNHKF_MEMBER_DELETED;
	EXPECT_EQ(request(descs({{4}, {5}}), &out), ENOENT);
	members[4]->rnh_kflags &= ~RNHKF_MEMBER_DELETED;
	members[4]->rnh_type = RNH_UNICAST;
	EXPECT_EQ(members[4]->rnh_refcnt, 0u);
}

// The hash covers the whole bytes a prefix length reaches and the seed of
// the table asked about (none without a table). Members from
// rnh_list_hash.py: index (3 × h) >> 16 of three equal members.
TEST_F(RnhList, HashByPrefixLengthAndTableSeed)
{
	rnh_t *three = list({{0}, {1}, {2}});
	ASSERT_NE(three, nullptr);
	struct Row {
		uint16_t plen;
		std::initializer_list<uint8_t> prefix;
		bool table;
		uint32_t member;
	} rows[] = {
	    {17, {10, 1, 128}, true, 2},
	    {8, {10}, true, 1},
	    {24, {10, 1, 2}, true, 0},
	    {17, {10, 1, 128}, false, 2},
	};
	uint16_t seed = t0->rtb_tlv10;
	t0->rtb_tlv10 = 0x1234;
	for (const Row &r : rows) {
		rtentry_t *rt = route(t0, r.plen, r.prefix, three, RTF_HASH_MEMBER);
		int several = -1;
		EXPECT_EQ(rnhlist_get_final_nh(rt, three, &several, r.table ? t0 : nullptr),
			  members[r.member])
		    << r.plen << (r.table ? " seeded" : " no table");
		EXPECT_EQ(several, 1);
	}
	t0->rtb_tlv10 = seed;
	// One member of the lowest weight: not several, and the route takes it
	// with or without the hash flag.
	rnh_t *one = list({{3, 10}, {4, 20}});
	ASSERT_NE(one, nullptr);
	rtentry_t *rt = route(t0, 16, {10, 9}, one);
	int several = -1;
	EXPECT_EQ(rnhlist_get_final_nh(rt, one, &several, t0), members[3]);
	EXPECT_EQ(several, 0);
}

// Edges of what a request may name: a descriptor longer than what is
// left, a long one with a single gateway (refused before any lookup, so
// the request's record stays untouched), a deleted mark that only
// stops indirect members, and the one forwarding member that need not be the first.
TEST_F(RnhList, RequestEdges)
{
	struct Case {
		const char *what;
		uint32_t tweak;
		uint16_t total;
		int want;
	} cases[] = {
	    {"longer than what is left", 1, 312, EINVAL},
	    {"long with one gateway", 2, 356, EINVAL},
	    {"a deleted unicast member", 5, 312, 0},
	    {"only the first forwards", 6, 312, 0},
	};
	for (const Case &c : cases) {
		auto d = descs({{0}, {1}});
		for (auto &x : d)
			x.nd_detail = 0x77;
		switch (c.tweak) {
		case 1: d[1].nd_type = RNH_UNICAST, d[1].nd_len = 200, d[1].nd_gw_count = 2; break;
		case 2: d[1].nd_type = RNH_UNICAST, d[1].nd_len = 200, d[1].nd_gw_count = 1; break;
		case 5: members[1]->rnh_kflags |= RNHKF_MEMBER_DELETED; break;
		case 6: d[1].nd_uflags = 1; break;
		}
		struct if_addi_entry addi[80] = {};
		rnh_t *out = nullptr;
		int e;
		{
			Serving s(0, 1, addi);
			e = request(d, &out, c.total);
		}
		EXPECT_EQ(e, c.want) << c.what;
		if (c.want == EINVAL) {
			EXPECT_EQ(addi[6].kind, 0u) << c.what << ": refused before any lookup";
		}
		if (c.want == 0) {
			ASSERT_NE(out, nullptr) << c.what;
			EXPECT_EQ(((struct rnh_list *)out)->rnhl_members[1].rm_nh, members[1]) << c.what;
		}
		members[1]->rnh_kflags &= ~RNHKF_MEMBER_DELETED;
	}
	// The list sends through the family's unit-0 entry; a family out of
	// range has none.
	rnh_t *l = list({{2}, {3}});
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->rnh_iff, (iff_t *)itable32_lookup(iftable[2], 0));
	EXPECT_EQ(l->rnh_kflags & RNHKF_TABLE_REF, 0u);
	auto d = descs({{2}, {4}});
	rnh_t *out = nullptr;
	fake::console.clear();
	EXPECT_EQ(rnhlist_request(t0, RNH_UNILIST, 312, d.data(), 0, 0, 0, &out, 0, 0, 0, 0), EINVAL);
	EXPECT_EQ(fake::console, "Unlist request: local iff not found for rtb_id=0 af=0\n");
}

// A private member named by index is refused with a line naming it,
// unless the knob allows routing on private next hops or the member is
// of family 55; a refused request leaves no reference behind.
TEST_F(RnhList, PrivateMembers)
{
	route_private_rnh = 0; // another case's knob setting may linger
	iff_t f55 = {}, f2 = {};
	f55.iff_af = 55;
	f2.iff_af = 2;
	iff_t *saved = members[5]->rnh_iff;
	members[5]->rnh_kflags |= RNHKF_PRIVATE;
	struct Case {
		iff_t *iff;
		int knob;
		int want;
	} cases[] = {
	    {&f2, 0, EPERM}, {nullptr, 0, EPERM}, {&f55, 0, 0}, {&f2, 1, 0},
	};
	for (const Case &c : cases) {
		members[5]->rnh_iff = c.iff;
		route_private_rnh = c.knob;
		fake::console.clear();
		rnh_t *out = nullptr;
		uint32_t before = members[4]->rnh_refcnt;
		EXPECT_EQ(request(descs({{4}, {5}}), &out), c.want) << c.knob;
		if (c.want == EPERM) {
			char line[96];
			snprintf(line, sizeof line,
				 "rnhlist_request: Attempt to point to private nexthop %u\n",
				 members[5]->rnh_index);
			EXPECT_EQ(fake::console, line);
			EXPECT_EQ(members[4]->rnh_refcnt, before);
		} else {
			ASSERT_NE(out, nullptr);
			EXPECT_EQ(((struct rnh_list *)out)->rnhl_members[1].rm_nh, members[5]);
		}
	}
	route_private_rnh = 0;
	members[5]->rnh_kflags &= ~RNHKF_PRIVATE;
	members[5]->rnh_iff = saved;
}

// Through the kind's request: the creation byte is kept and the client
// becomes an adder; a change is a replica's only, and not of a private
// list; the client's delete lets it go.
TEST_F(RnhList, RequestsOfTheKind)
{
	struct rnh_req_tlvs tlvs = {};
	tlvs.rtl_kind = 9;
	auto d = descs({{0}, {1}});
	struct rnh_req r = {};
	r.rnh_req_op = RNH_REQ_ADD;
	r.rnh_req_af = 2;
	r.rnh_req_members = d.data();
	r.rnh_req_minfo_kind = RNH_UNILIST;
	r.rnh_req_minfo_len = 312;
	r.rnh_req_client = 3;
	r.rnh_req_tlvs = &tlvs;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_unilist_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_req_kind, 9);
	EXPECT_TRUE(is_nh_adder(nh, 3));
	EXPECT_EQ(nh->rnh_refcnt, 1u) << "the adder's reference";
	uint32_t index = nh->rnh_index;
	rnh_t *out = nullptr;
	r.rnh_req_op = RNH_REQ_CHANGE;
	EXPECT_EQ(rnh_unilist_request(&r, nh, &out), EOPNOTSUPP) << "a master changes no list";
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(rnh_unilist_request(&r, nh, &out), 0);
	nh->rnh_kflags |= RNHKF_PRIVATE;
	EXPECT_EQ(rnh_unilist_request(&r, nh, &out), EOPNOTSUPP) << "nor a private one";
	nh->rnh_kflags &= ~RNHKF_PRIVATE;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	r.rnh_req_op = 4;
	EXPECT_EQ(rnh_unilist_request(&r, nh, &out), EOPNOTSUPP);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnh_unilist_request(&r, nh, &out), 0);
	EXPECT_EQ(rnh_lookup_check(index), nullptr);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
}

// The smallest MTU among the members of the lowest weight, the member's
// forwarding flag not looked at; a weight of 0 makes every member count.
TEST_F(RnhList, SmallestMtuHonoursWeightsNotFlags)
{
	ifl_t u[3] = {};
	iff_t f[3] = {};
	const uint32_t mtu[3] = {1500, 1200, 1300};
	iff_t *saved[3];
	for (int i = 0; i < 3; i++) {
		u[i].ifl_mtu = mtu[i];
		f[i].iff_ifl = &u[i];
		f[i].iff_af = 2;
		saved[i] = members[i]->rnh_iff;
		members[i]->rnh_iff = &f[i];
	}
	// 0: weight 10; 1: weight 20 (smallest MTU); 2: weight 10, not forwarding.
	rnh_t *l = list({{0, 10}, {1, 20}, {2, 10, 1}});
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(rnhlist_get_minmtu_rnh(l, nullptr), members[2]);
	rnh_t *z = list({{0, 10}, {1, 0}, {2, 10, 1}});
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(rnhlist_get_minmtu_rnh(z, nullptr), members[1]) << "weight 0: all count";
	EXPECT_EQ(rnhlist_get_minmtu_rnh(members[0], nullptr), members[0]) << "not a list";
	for (int i = 0; i < 3; i++)
		members[i]->rnh_iff = saved[i];
}

// Which form a descriptor's tag comes from, at the edges of both kind
// ranges: the long form for kinds 1 to 13, else the short one for kinds 1
// to 9, else none.
TEST(RnhDescriptors, TagFormByKind)
{
	struct {
		uint8_t msg_kind, short_kind;
		int want;   // the tag's kind, 0 for none
	} rows[] = {
	    {0, 2, 2},  {1, 3, 1},  {13, 3, 13}, {12, 3, 12}, {14, 3, 3},
	    {14, 9, 9}, {14, 0, 0}, {14, 10, 0}, {0, 1, 1},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << int(row.msg_kind) << " " << int(row.short_kind));
		rnh_nh_desc d = {};
		d.nd_len = RNH_NH_DESC_LEN;
		d.nd_tagp.tp_int.ti_kind = row.short_kind;
		d.nd_msg_tagp.mtp_int.mti_kind = row.msg_kind;
		const struct rnh_nh_desc *cur = &d;
		uint32_t ifl, nhi, detail;
		const struct sockaddr *g;
		uint8_t fl, type;
		struct rnh_tag *tag = nullptr;
		ASSERT_EQ(rnhlist_get_info_entry(&ifl, &g, &fl, &nhi, &detail, &tag, &type, &cur), 0);
		if (row.want == 0) {
			EXPECT_EQ(tag, nullptr);
			continue;
		}
		ASSERT_NE(tag, nullptr);
		EXPECT_EQ(tag->rt_kind, row.want);
		free(tag, M_TEMP);
	}
}

// The routing socket reads descriptors one at a time: the fields out and
// the cursor on by one descriptor; the long tag form wins over the short
// one, and a descriptor with neither form in use has no tag; a NULL
// cursor gives 22 and writes nothing.
TEST(RnhDescriptors, WalkerReadsFieldsAndTags)
{
	uint8_t addr[8] = {8, 2, 0, 0, 10, 0, 0, 1};
	struct sockaddr_idl gw = {};
	gw.sa = (struct sockaddr *)addr;
	rnh_nh_desc d[3] = {};
	for (auto &x : d)
		x.nd_len = RNH_NH_DESC_LEN;
	d[0].nd_type = RNH_UNICAST;
	d[0].nd_flags = 0x5;
	d[0].nd_ifl_index = 41;
	d[0].nd_nh_index = 900;
	d[0].nd_detail = 0xfedc;
	d[0].nd_gw = &gw;
	d[0].nd_tagp.tp_int.ti_kind = 2;          // short form in use: one 8-byte entry
	d[0].nd_tagp.tp_int.ti_label1 = 0x12345;
	d[0].nd_msg_tagp.mtp_int.mti_kind = 14;   // long form not in use
	msg_tag_label lab[2] = {};
	lab[0].mtl_label = 0x777;
	lab[1].mtl_label = 0x888;
	d[1].nd_tagp.tp_int.ti_kind = 2;
	d[1].nd_msg_tagp.mtp_int.mti_kind = 3;    // the long form wins
	d[1].nd_msg_tagp.mtp_int.mti_labels.items = lab;
	d[1].nd_msg_tagp.mtp_int.mti_labels.count = 2;
	d[1].nd_msg_tagp.mtp_int.mti_byte = 0x42;
	d[2].nd_tagp.tp_int.ti_kind = 10;         // neither in use
	d[2].nd_msg_tagp.mtp_int.mti_kind = 0;

	const struct rnh_nh_desc *cur = d;
	uint32_t ifl = 0, nhi = 0, detail = 0;
	const struct sockaddr *g = nullptr;
	uint8_t fl = 0, type = 0;
	struct rnh_tag *tag = nullptr;
	ASSERT_EQ(rnhlist_get_info_entry(&ifl, &g, &fl, &nhi, &detail, &tag, &type, &cur), 0);
	EXPECT_EQ(cur, &d[1]);
	EXPECT_EQ(ifl, 41u);
	EXPECT_EQ(nhi, 900u);
	EXPECT_EQ(detail, 0xfedcu) << "the 16-bit detail widened";
	EXPECT_EQ(fl, 0x5);
	EXPECT_EQ(type, RNH_UNICAST);
	EXPECT_EQ((const void *)g, (const void *)addr);
	ASSERT_NE(tag, nullptr);
	EXPECT_EQ(tag->rt_kind, 2);
	EXPECT_EQ(tag->rt_size, 0x01) << "one 8-byte entry, no 7-byte ones";
	EXPECT_EQ(tag->rt_data, (uint8_t *)tag + 23) << "entries right after the 23-byte header";
	msg_tag_label got;
	memcpy(&got, tag->rt_data, 8);
	EXPECT_EQ(got.mtl_label, 0x12345u);
	free(tag, M_TEMP);

	ASSERT_EQ(rnhlist_get_info_entry(&ifl, &g, &fl, &nhi, &detail, &tag, &type, &cur), 0);
	ASSERT_NE(tag, nullptr);
	EXPECT_EQ(tag->rt_kind, 3);
	EXPECT_EQ(tag->rt_byte, 0x42);
	EXPECT_EQ(tag->rt_size, 0x02);
	memcpy(&got, tag->rt_data + 8, 8);
	EXPECT_EQ(got.mtl_label, 0x888u);
	EXPECT_EQ(g, nullptr) << "no gateway record";
	free(tag, M_TEMP);

	ASSERT_EQ(rnhlist_get_info_entry(&ifl, &g, &fl, &nhi, &detail, &tag, &type, &cur), 0);
	EXPECT_EQ(tag, nullptr);
	EXPECT_EQ(cur, &d[3]);

	cur = nullptr;
	ifl = nhi = detail = 7;
	tag = (struct rnh_tag *)1;
	EXPECT_EQ(rnhlist_get_info_entry(&ifl, &g, &fl, &nhi, &detail, &tag, &type, &cur), EINVAL);
	EXPECT_EQ(ifl, 7u);
	EXPECT_EQ(nhi, 7u);
	EXPECT_EQ(tag, (struct rnh_tag *)1) << "nothing written";
}

} // namespace

namespace {

struct RnhIdxd : RnhList {
	struct Entry {
		uint32_t cls;
		uint32_t member;          // index into members, or a raw next-hop index
		bool raw = false;
	};
	std::vector<rnh_idxd_nh_desc> idescs(std::initializer_list<Entry> es)
	{
		std::vector<rnh_idxd_nh_desc> v;
		for (const Entry &e : es) {
			rnh_idxd_nh_desc d{};
			d.id_len = RNH_IDXD_NH_DESC_LEN;
			d.id_class = e.cls;
			d.id_nh_index = e.raw ? e.member : members[e.member]->rnh_index;
			v.push_back(d);
		}
		return v;
	}
	int irequest(const std::vector<rnh_idxd_nh_desc> &d, rnh_t **out)
	{
		int e = rnhidxd_request(0, RNH_INDEXED, (uint16_t)(d.size() * RNH_IDXD_NH_DESC_LEN),
					d.data(), 0, 2, out);
		if (e == 0)
			lists.push_back(*out);
		return e;
	}
	static struct rnh_idxd *x(rnh_t *nh) { return (struct rnh_idxd *)nh; }
};

constexpr uint32_t DEF = RNH_IDXD_DEFAULT_CLASS;

TEST_F(RnhIdxd, ClassCountsAgainstThePlatformMaximum)
{
	EXPECT_EQ(rnh_idxd_max_fc(), 4);
	struct Row {
		const char *what;
		std::vector<rnh_idxd_nh_desc> d;
		int want;
		uint32_t entries;
	} rows[] = {
	    {"0-3 without a default", idescs({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), 0, 4},
	    {"0, 1 without a default", idescs({{0, 0}, {1, 1}}), EINVAL, 0},
	    {"0, 1 and the default", idescs({{0, 0}, {1, 1}, {DEF, 2}}), 0, 3},
	    {"0-3 and the default", idescs({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {DEF, 4}}), E2BIG, 0},
	    {"a class above the maximum", idescs({{5, 0}, {DEF, 1}}), EINVAL, 0},
	    {"the default alone", idescs({{DEF, 0}}), EINVAL, 0},
	};
	for (const Row &r : rows) {
		rnh_t *out = nullptr;
		EXPECT_EQ(irequest(r.d, &out), r.want) << r.what;
		if (r.want == 0) {
			ASSERT_NE(out, nullptr);
			EXPECT_EQ(out->rnh_type, RNH_INDEXED);
			EXPECT_EQ(x(out)->ri_count, r.entries) << r.what;
		}
	}
	auto bad = idescs({{0, 0}, {1, 1}, {DEF, 2}});
	bad[0].id_reserved = 1;
	rnh_t *out = nullptr;
	EXPECT_EQ(irequest(bad, &out), EINVAL);
	bad = idescs({{0, 0}, {1, 1}, {DEF, 2}});
	bad[2].id_len = 0;
	EXPECT_EQ(irequest(bad, &out), EINVAL) << "declared length 0";
	EXPECT_EQ(rnhidxd_request(999, RNH_INDEXED, 0, nullptr, 0, 7, &out), ENOPROTOOPT);
}

// An indexed next hop forwards through its default member; a default
// number of 0 forwards through nothing, and a default number without its
// member is a broken invariant.
TEST_F(RnhIdxd, ForwardsThroughTheDefaultMember)
{
	rnh_t *a = nullptr;
	ASSERT_EQ(irequest(idescs({{0, 1}, {1, 2}, {DEF, 0}}), &a), 0);
	ASSERT_EQ(members[0]->rnh_type, RNH_UNICAST);
	EXPECT_EQ(rnh_get_forwarding_nh(a, 0), members[0]);
	uint16_t count = x(a)->ri_count;
	x(a)->ri_count = 0;
	EXPECT_EQ(rnh_get_forwarding_nh(a, 0), nullptr);
	x(a)->ri_count = count;
	rnh_t *def = x(a)->ri_entries[count - 1].ie_nh;
	x(a)->ri_entries[count - 1].ie_nh = nullptr;
	EXPECT_THROW(rnh_get_forwarding_nh(a, 0), fake::Panic);
	x(a)->ri_entries[count - 1].ie_nh = def;
}

TEST_F(RnhIdxd, SortedSharedAndClassLists)
{
	rnh_t *a = nullptr, *b = nullptr, *c = nullptr;
	// Given out of order: the entries come sorted by class, the default last.
	ASSERT_EQ(irequest(idescs({{DEF, 0}, {1, 2}, {0, 1}}), &a), 0);
	EXPECT_EQ(x(a)->ri_entries[0].ie_class, 0u);
	EXPECT_EQ(x(a)->ri_entries[1].ie_class, 1u);
	EXPECT_EQ(x(a)->ri_entries[2].ie_class, DEF);
	EXPECT_EQ(x(a)->ri_entries[2].ie_nh, members[0]);
	EXPECT_EQ(rtnhidxd_get_default_fwd_nh(nullptr, a, t0), members[0]);
	ASSERT_EQ(irequest(idescs({{0, 1}, {1, 2}, {DEF, 0}}), &b), 0);
	EXPECT_EQ(a, b);
	// Two members of class 1 make a unilist, in the reverse of their order.
	ASSERT_EQ(irequest(idescs({{0, 1}, {1, 2}, {1, 3}, {DEF, 0}}), &c), 0);
	EXPECT_NE(c, a);
	rnh_t *l = x(c)->ri_entries[1].ie_nh;
	ASSERT_EQ(l->rnh_type, RNH_UNILIST);
	auto *ul = (struct rnh_list *)l;
	ASSERT_EQ(ul->rnhl_nhops, 2);
	EXPECT_EQ(ul->rnhl_members[0].rm_nh, members[3]);
	EXPECT_EQ(ul->rnhl_members[1].rm_nh, members[2]);
	// The default is found through the walk too; output sprays over all.
	int n = 0;
	EXPECT_EQ(rnhidxd_get_default_nh(c, &n), members[0]);
	EXPECT_EQ(n, 3);
	for (int i = 0; i < 300; i++) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		ASSERT_NE(m, nullptr);
		m->m_pkthdr.len = m->m_len = 10;
		EXPECT_EQ(rnhidxd_output(c, m, 0), 0);
	}
	EXPECT_GT(sent[0], 40);
	EXPECT_GT(sent[1], 40);
	EXPECT_GT(sent[2] + sent[3], 40);
	// Released, an equal request makes it anew.
	uint32_t old = a->rnh_index;
	lists.erase(std::remove(lists.begin(), lists.end(), a), lists.end());
	rnh_ref(a);
	rnh_unref(a);
	EXPECT_EQ(rnh_lookup_check(old), nullptr);
	EXPECT_EQ(members[0]->rnh_refcnt, 1u) << "only c holds it";
	ASSERT_EQ(irequest(idescs({{0, 1}, {1, 2}, {DEF, 0}}), &b), 0);
	EXPECT_EQ(rnh_lookup_check(b->rnh_index), b);
}

TEST_F(RnhIdxd, MissingAndPrivateMembers)
{
	rnh_t *out = nullptr;
	route_private_rnh = 0; // another case's knob setting may linger
	EXPECT_EQ(irequest(idescs({{0, 0xfffff0, true}, {1, 1}, {DEF, 2}}), &out), ENOENT);
	members[5]->rnh_kflags |= RNHKF_PRIVATE;
	EXPECT_EQ(irequest(idescs({{0, 5}, {1, 1}, {DEF, 2}}), &out), EPERM);
	route_private_rnh = 1;
	EXPECT_EQ(irequest(idescs({{0, 5}, {1, 1}, {DEF, 2}}), &out), 0);
	route_private_rnh = 0;
	members[5]->rnh_kflags &= ~RNHKF_PRIVATE;
}

TEST_F(RnhIdxd, SixtyFourClassesFitWhenThePlatformHasThem)
{
	wek->wek_props->idxd_nh_max_fc = 64;
	std::vector<rnh_idxd_nh_desc> d;
	for (uint32_t c = 0; c < 63; c++)
		d.push_back(idescs({{c, c % 8}})[0]);
	d.push_back(idescs({{DEF, 0}})[0]);
	rnh_t *out = nullptr;
	ASSERT_EQ(irequest(d, &out), 0);
	EXPECT_EQ(x(out)->ri_count, 64);
	EXPECT_EQ(x(out)->ri_entries[63].ie_class, DEF);
	for (uint32_t i = 0; i + 1 < 64; i++)
		EXPECT_EQ(x(out)->ri_entries[i].ie_class, i);
}

// With a client that has not yet read a list's delete, the list waits in
// the deleted tree and an equal request is refused with 16; once the
// client has read it, an equal request builds a new one. Indexed next
// hops likewise.
struct RnhDeleted : RnhIdxd {
	void SetUp() override
	{
		ifstest::start_library();
		RnhIdxd::SetUp();
	}
	void forget(rnh_t *nh)
	{
		lists.erase(std::remove(lists.begin(), lists.end(), nh), lists.end());
		rnh_ref(nh);
		rnh_unref(nh);
	}
};

TEST_F(RnhDeleted, EqualRequestsWaitForTheDeletesRecord)
{
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, 1ULL << RTS_IFSTATE_RNH,
					  0, 0, 0, 0, "l", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)o;
	auto drain = [cl] {
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	};
	rnh_t *a = list({{0}, {1}});
	ASSERT_NE(a, nullptr);
	ASSERT_NE(a->rnh_ifstate, nullptr);
	drain();
	forget(a);
	rnh_t *out = (rnh_t *)1;
	EXPECT_EQ(request(descs({{0}, {1}}), &out), EBUSY);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(request(descs({{1}, {0}}), &out), 0) << "another key";
	drain();
	rnh_t *b = nullptr;
	EXPECT_EQ(request(descs({{0}, {1}}), &b), 0);
	EXPECT_NE(b, nullptr);

	std::vector<rnh_idxd_nh_desc> same = idescs({{0, 1}, {1, 2}, {DEF, 0}});
	rnh_t *x = nullptr;
	ASSERT_EQ(irequest(same, &x), 0);
	drain();
	forget(x);
	out = (rnh_t *)1;
	EXPECT_EQ(irequest(same, &out), EBUSY);
	EXPECT_EQ(out, nullptr);
	drain();
	EXPECT_EQ(irequest(same, &out), 0);
	EXPECT_NE(out, nullptr);
	rts_ifstate_client_close(cl);
}

// A missing IPv4 table falls back to table 0 (other families have none);
// the next hop holds its table and sends through the table's ".local."
// family.
TEST_F(RnhIdxd, TableFallbackAndReference)
{
	auto d = idescs({{0, 1}, {1, 2}, {DEF, 0}});
	uint32_t refs = t0->rtb_refcnt;
	rnh_t *a = nullptr;
	ASSERT_EQ(rnhidxd_request(77, RNH_INDEXED, 3 * RNH_IDXD_NH_DESC_LEN, d.data(), 0, 2, &a), 0);
	lists.push_back(a);
	EXPECT_EQ(a->rnh_table_id, 0);
	EXPECT_EQ(t0->rtb_refcnt, refs + 1);
	EXPECT_EQ(a->rnh_iff, iff_find(local_ifl_find(0), 2));
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhidxd_request(77, RNH_INDEXED, 3 * RNH_IDXD_NH_DESC_LEN, d.data(), 0, 28, &out),
		  ENOPROTOOPT);
}

// A type-0 descriptor whose index names nothing: 2 on a master, a dead
// member under that index on a replica.
TEST_F(RnhIdxd, DeadMemberOnAReplica)
{
	auto d = idescs({{0, 0xfff00, true}, {1, 1}, {DEF, 2}});
	rnh_t *out = nullptr;
	EXPECT_EQ(irequest(d, &out), ENOENT);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	ASSERT_EQ(rnhidxd_request(0, RNH_INDEXED, 3 * RNH_IDXD_NH_DESC_LEN, d.data(), 5000, 2, &out),
		  0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	lists.push_back(out);
	EXPECT_EQ(out->rnh_index, 5000u);
	rnh_t *dead = x(out)->ri_entries[0].ie_nh;
	ASSERT_NE(dead, nullptr);
	EXPECT_EQ(dead->rnh_index, 0xfff00u);
	EXPECT_EQ(dead->rnh_flags & RNHF_DEAD, RNHF_DEAD);
}

} // namespace
