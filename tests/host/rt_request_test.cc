// Route requests on IPv4's default table: the refusals, replacing versus
// adding beside, a privacy change carried out as delete plus add, opaque
// next-hop data limits, gets and permissions.

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>
#include <algorithm>
#include <utility>
#include <vector>

#include "idl/idl_gen.h"
#include "net/route/route.h"
#include "net/route/rtsock.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_label.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "rnh_fixture.h"

namespace {

struct RtRequest : rnhfix::State {
	rtb_t *t = nullptr;
	uint8_t key[4] = {10, 0, 0, 0};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
	}
	struct rt_req req(uint16_t plen, uint8_t type, uint8_t nh_type)
	{
		struct rt_req r = {};
		r.rq_plen = plen;
		r.rq_prefix = key;
		r.rq_type = type;
		r.rq_nh_type = nh_type;
		return r;
	}
	int run(int op, const struct rt_req &r, rtentry_t **out = nullptr)
	{
		rtentry_t *got = nullptr;
		return rt_request(t, op, &r, nullptr, out != nullptr ? out : &got, nullptr, nullptr,
				  nullptr);
	}
	rtentry_t *find(uint16_t plen)
	{
		return rtb_rn_ops(t)->rn_find(t, plen, key, 0, 0, 0, 0);
	}
};

TEST_F(RtRequest, RefusalsLeaveNoRoute)
{
	struct Row {
		const char *what;
		int op;
		uint16_t plen;
		uint8_t type, nh_type;
		uint32_t flags;
		int want;
	} rows[] = {
		{"longer than an address", 1, 33, 1, RNH_DISCARD, 0, EINVAL},
		{"type 0", 1, 8, 0, RNH_DISCARD, 0, EINVAL},
		{"redirect in a multicast table", 1, 8, 3, RNH_DISCARD, 0, EPERM},
		{"clone", 1, 8, 13, RNH_DISCARD, 0, EPERM},
		{"interface clone", 1, 8, 14, RNH_DISCARD, 0, EPERM},
		{"permanent", 1, 8, 5, RNH_DISCARD, 0, EINVAL},
		{"type 2 with unicast", 1, 8, 2, RNH_UNICAST, 0, EINVAL},
		{"flag 0x40 outside family 37", 1, 8, 1, RNH_RECEIVE, 0x40, EINVAL},
		{"hold", 1, 8, 1, RNH_HOLD, 0, EPERM},
		{"mgroup", 1, 8, 1, RNH_MGROUP, 0, EPERM},
		{"unknown kind", 1, 8, 1, 40, 0, EINVAL},
		{"indirect without index", 1, 8, 1, RNH_INDIRECT, 0, ENOENT},
		{"unicast without gateway or interface", 1, 8, 1, RNH_UNICAST, 0, ENOENT},
		{"second next hop that does not exist", 1, 8, 1, RNH_DISCARD, RTF_NH2, ENOENT},
		{"delete of nothing", 3, 8, 1, RNH_DISCARD, 0, ENOENT},
		{"get of nothing", 4, 8, 1, RNH_DISCARD, 0, ENOENT},
		{"a list named by neither members nor index", 1, 8, 1, RNH_UNILIST, 0, ENOENT},
		{"resolve without its parameter", 1, 8, 1, RNH_RESOLVE, 0, EINVAL},
		{"an operation that is not a request", 7, 8, 1, RNH_DISCARD, 0, EINVAL},
		{"a decoupled next hop without its index", 1, 8, 1, RNH_UNICAST, 0x8000, EINVAL},
	};
	uint32_t routes = t->rtb_counts.rc_routes;
	for (const Row &r : rows) {
		struct rt_req q = req(r.plen, r.type, r.nh_type);
		q.rq_flags = r.flags;
		q.rq_nh2_index = 77777;
		EXPECT_EQ(run(r.op, q), r.want) << r.what;
		EXPECT_EQ(t->rtb_counts.rc_routes, routes) << r.what;
	}
	// The permanent 0.0.0.0/32 cannot be deleted.
	static const uint8_t zero[4] = {0, 0, 0, 0};
	struct rt_req q = req(32, 1, RNH_DISCARD);
	q.rq_prefix = zero;
	EXPECT_EQ(run(3, q), EPERM);
}

TEST_F(RtRequest, ReplaceOrAddBeside)
{
	rtentry_t *rt = nullptr;
	ASSERT_EQ(run(1, req(8, 1, RNH_DISCARD), &rt), 0);
	EXPECT_EQ(rt->rt_nh, t->rtb_discard_nh);
	uint32_t routes = t->rtb_counts.rc_routes;
	// A client route is replaced in place.
	rtentry_t *nw = nullptr;
	ASSERT_EQ(run(1, req(8, 1, RNH_REJECT), &nw), 0);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes);
	EXPECT_EQ(find(8), nw);
	EXPECT_EQ(nw->rt_nh, t->rtb_reject_nh);
	// Type 2 takes discard or reject.
	ASSERT_EQ(run(2, req(8, 2, RNH_DISCARD), &nw), 0);
	EXPECT_EQ(find(8)->rt_type, 2);
	// Beside an interface route the request adds.
	static const uint8_t net[4] = {10, 1, 0, 0};
	rtentry_t *ifr = rt_add(t, 16, net, 0, RTT_IF, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(ifr, nullptr);
	key[1] = 1;
	ASSERT_EQ(run(1, req(16, 1, RNH_DISCARD), &nw), 0);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes + 2);
	EXPECT_EQ(find(16), nw);
	EXPECT_EQ(nw->rt_next, ifr);
	// Get and get-next see the routes.
	rtentry_t *got = nullptr;
	struct rt_req g = req(16, 1, 0);
	EXPECT_EQ(run(4, g, &got), 0);
	EXPECT_EQ(got, nw);
	key[1] = 0;
	g = req(8, 2, 0);
	EXPECT_EQ(run(5, g, &got), 0);
	EXPECT_EQ(got, nw);
	EXPECT_EQ(run(3, req(8, 2, 0)), 0);
	key[1] = 1;
	EXPECT_EQ(run(3, req(16, 1, 0)), 0);
	EXPECT_EQ(find(16), ifr);
	EXPECT_EQ(rt_delete(t, ifr), 0);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes - 1);
}

// A route marked as no gateway route (kernel flag 0x80) is neither
// replaced nor joined at its prefix; longer and shorter prefixes around it
// are added as usual.
TEST_F(RtRequest, NoGatewayRouteKeepsItsPrefix)
{
	static const uint8_t net[4] = {10, 9, 0, 0};
	rtentry_t *ifr = rt_add(t, 16, net, 0, RTT_IF, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(ifr, nullptr);
	ifr->rt_kflags |= 0x80;
	key[1] = 9;
	struct Row {
		int op;
		uint16_t plen;
		int want;
	} rows[] = {{1, 16, EINVAL}, {2, 16, EINVAL}, {1, 24, 0}, {1, 12, 0}};
	uint32_t routes = t->rtb_counts.rc_routes;
	for (const Row &r : rows) {
		EXPECT_EQ(run(r.op, req(r.plen, 1, RNH_DISCARD)), r.want) << r.op << " /" << r.plen;
		EXPECT_EQ(find(16), ifr);
	}
	EXPECT_EQ(t->rtb_counts.rc_routes, routes + 2);
	EXPECT_EQ(ifr->rt_next, nullptr);
	for (uint16_t plen : {24, 12})
		EXPECT_EQ(run(3, req(plen, 1, 0)), 0);
	ifr->rt_kflags &= ~0x80;
	EXPECT_EQ(rt_delete(t, ifr), 0);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes - 1);
}

TEST_F(RtRequest, PrivacyChangeIsDeleteAndAdd)
{
	static std::vector<int> events;
	events.clear();
	auto rec = [](void *, int ev, void *, uintptr_t, uintptr_t, uintptr_t) {
		events.push_back(ev);
		return 0;
	};
	ASSERT_EQ(rts_rtregister(0, rec, nullptr), 1);
	ASSERT_EQ(run(1, req(8, 1, RNH_DISCARD)), 0);
	t->rtb_reject_nh->rnh_kflags |= RNHKF_PRIVATE;
	ASSERT_EQ(run(1, req(8, 1, RNH_REJECT)), 0);
	t->rtb_reject_nh->rnh_kflags &= ~RNHKF_PRIVATE;
	ASSERT_EQ(run(1, req(8, 1, RNH_DISCARD)), 0);
	EXPECT_EQ(events, (std::vector<int>{1, 3, 1, 2}));
	rts_rtregister(1, rec, nullptr);
	EXPECT_EQ(run(3, req(8, 1, 0)), 0);
}

TEST_F(RtRequest, OpaqueNextHopDataUpTo1024Bytes)
{
	std::vector<uint8_t> data(1025, 0xab);
	for (uint32_t len : {1024u, 1025u}) {
		struct rnh_tlv tlv = {0x2000001, len, data.data(), nullptr};
		struct rt_req q = req(8, 1, RNH_DISCARD);
		q.rq_tlvs = &tlv;
		uint32_t routes = t->rtb_counts.rc_routes;
		EXPECT_EQ(run(1, q), len == 1024 ? 0 : E2BIG) << len;
		EXPECT_EQ(t->rtb_counts.rc_routes, routes + (len == 1024 ? 1 : 0)) << len;
		if (len == 1024) {
			auto *h = (struct rnh_opaque_hdr *)t->rtb_discard_nh->rnh_opaque;
			ASSERT_NE(h, nullptr);
			EXPECT_EQ(h->ro_len, 1024);
			EXPECT_EQ(run(3, req(8, 1, 0)), 0);
		}
	}
}

// The request's bytes go into the next hop's new record directly: when
// that one allocation fails the request says so and adds nothing (a
// copy made beforehand could fail instead and let the route in without
// its data).
TEST_F(RtRequest, OpaqueNextHopDataWithoutMemoryFailsTheAdd)
{
	uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	struct rnh_tlv tlv = {0x2000001, sizeof data, data, nullptr};
	struct rt_req q = req(8, 1, RNH_DISCARD);
	q.rq_tlvs = &tlv;
	uint32_t routes = t->rtb_counts.rc_routes;
	void *before = t->rtb_discard_nh->rnh_opaque;
	fake::malloc_budget = 1;   // the route's record, then nothing
	int e = run(1, q);
	fake::malloc_budget = -1;
	EXPECT_EQ(e, ENOMEM);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes);
	EXPECT_EQ(find(8), nullptr);
	EXPECT_EQ(t->rtb_discard_nh->rnh_opaque, before);
	EXPECT_NE(fake::console.find("rt_request: malloc failed for opaque data"),
		  std::string::npos)
		<< fake::console;
	// With memory the same request carries its bytes.
	ASSERT_EQ(run(1, q), 0);
	auto *h = (const struct rnh_opaque_hdr *)t->rtb_discard_nh->rnh_opaque;
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(h->ro_len, sizeof data);
	EXPECT_EQ(memcmp(h + 1, data, sizeof data), 0);
	EXPECT_EQ(run(3, req(8, 1, 0)), 0);
}

TEST_F(RtRequest, RequestSetsItsNextHopsFamilyAndUnit)
{
	uint8_t af = 28;
	uint32_t ifl = 55;
	struct rnh_tlv unit = {0x5000002, 4, &ifl, nullptr};
	struct rnh_tlv fam = {0x5000001, 1, &af, &unit};
	struct rt_req q = req(8, 1, RNH_DISCARD);
	q.rq_tlvs = &fam;
	rtentry_t *rt = nullptr;
	ASSERT_EQ(run(1, q, &rt), 0);
	rnh_t *nh = t->rtb_discard_nh;
	EXPECT_EQ(rt->rt_kflags & 0x1, 0x1);
	EXPECT_EQ(nh->rnh_af, 28);
	EXPECT_EQ(nh->rnh_ifl_index, 55u);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_AF_FIXED);
	// Without the elements the next hop takes the table's family.
	ASSERT_EQ(run(1, req(8, 1, RNH_DISCARD), &rt), 0);
	EXPECT_EQ(rt->rt_kflags & 0x1, 0);
	EXPECT_EQ(nh->rnh_af, 2);
	EXPECT_EQ(run(3, req(8, 1, 0)), 0);
}

TEST_F(RtRequest, ClientsNeedUpdateRights)
{
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 13;   // read only
	EXPECT_EQ(run(1, req(8, 1, RNH_DISCARD)), ENOENT);
	EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);
	s.rtcb.rtcb_slave_perms = 15;
	EXPECT_EQ(run(1, req(8, 1, RNH_DISCARD)), 0);
	EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);
	EXPECT_EQ(run(3, req(8, 1, 0)), 0);
}

// Freed memory stays poisoned in the sanitizer's quarantine for a while.
bool freed(const void *p)
{
	return __asan_address_is_poisoned(p) != 0;
}

TEST_F(RtRequest, ReplacedRoutesOpaqueDataIsFreed)
{
	static const uint8_t blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct rt_data *prev = nullptr;
	for (int i = 0; i < 3; i++) {
		struct rt_req q = req(8, 1, i % 2 ? RNH_REJECT : RNH_DISCARD);
		q.rq_data_kind = RTD_OPAQUE;
		q.rq_opaque = blob;
		q.rq_opaque_len = sizeof(blob);
		q.rq_opaque_type = 0xffe;
		rtentry_t *rt = nullptr;
		ASSERT_EQ(run(1, q, &rt), 0) << i;
		ASSERT_NE(rt->rt_data, nullptr);
		EXPECT_FALSE(freed(rt->rt_data));
		if (prev != nullptr) {
			EXPECT_TRUE(freed(prev)) << "data of the route request " << i << " replaced";
		}
		prev = rt->rt_data;
	}
	struct rt_req d = req(8, 1, 0);
	d.rq_data_kind = RTD_OPAQUE;
	d.rq_opaque_type = 0xffe;
	EXPECT_EQ(run(3, d), 0);
	EXPECT_TRUE(freed(prev));
}

TEST_F(RtRequest, TableNextHopNeedsUpdateRights)
{
	rnh_t *tnh = rt_table_get(2, 0)->rtb_discard_nh;
	ASSERT_NE(tnh, nullptr);
	// Which next hop the index names does not matter: the rights come first.
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 13;   // read only
	struct rt_req q = req(8, 1, RNH_TABLE);
	q.rq_nh_index = tnh->rnh_index;
	uint32_t routes = t->rtb_counts.rc_routes;
	EXPECT_EQ(run(1, q), ENOENT);
	EXPECT_EQ(run(2, q), ENOENT);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes);
}

TEST_F(RtRequest, DeleteNamingTypeThree)
{
	static const uint8_t net[4] = {10, 9, 0, 0};
	rtentry_t *rt = rt_add(t, 16, net, 0, 3, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(rt, nullptr);
	key[1] = 9;
	uint32_t routes = t->rtb_counts.rc_routes;
	// Tables that keep type-3 routes let a request delete them, not add.
	t->rtb_tflags &= ~0x1u;
	EXPECT_EQ(run(1, req(16, 3, RNH_DISCARD)), EPERM);
	EXPECT_EQ(run(3, req(16, 3, 0)), 0);
	EXPECT_EQ(t->rtb_counts.rc_routes, routes - 1);
	EXPECT_EQ(find(16), nullptr);
	// Tables that do not keep them refuse both.
	rt = rt_add(t, 16, net, 0, 3, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(rt, nullptr);
	uint32_t saved = t->rtb_tflags;
	t->rtb_tflags |= 0x1u;
	EXPECT_EQ(run(3, req(16, 3, 0)), EPERM);
	t->rtb_tflags = saved;
	EXPECT_EQ(find(16), rt);
	rt_delete(t, rt);
}

} // namespace

namespace {

struct RtRequestReplica : rnhfix::State {
	void SetUp() override { start(true, true); }
};

TEST_F(RtRequestReplica, NextHopTheMasterDeletedIsAbsent)
{
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	rnh_t *nh = t->rtb_discard_nh;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	nh->rnh_kflags |= RNHKF_DELETED;
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nullptr);
	EXPECT_EQ(rnh_lookup_chk_nhtype(nh->rnh_index, RNH_DISCARD, &out), EINVAL);
	EXPECT_EQ(out, nullptr);
	nh->rnh_kflags &= ~RNHKF_DELETED;
	EXPECT_EQ(rnh_lookup_chk_nhtype(nh->rnh_index, RNH_UNICAST, &out), 0);
	EXPECT_EQ(rnh_lookup_chk_nhtype(nh->rnh_index, RNH_UNILIST, &out), EINVAL);
	EXPECT_EQ(rnh_lookup_chk_nhtype(123456, RNH_DISCARD, &out), ENOENT);
}

TEST_F(RtRequestReplica, MastersTokensReachTheNextHopsAttach)
{
	static uint32_t got[2];
	wek->wek_props->token_init = [](void *, uint32_t w1, uint32_t w2, uint32_t *out) {
		got[0] = w1;
		got[1] = w2;
		*out = 99;
		return 0;
	};
	rtb_t *t = rt_table_get(2, 0);
	static const uint8_t key[4] = {10, 0, 0, 0};
	struct rt_req q = {};
	q.rq_plen = 8;
	q.rq_prefix = key;
	q.rq_type = 1;
	q.rq_nh_type = RNH_DISCARD;
	q.rq_nh_flags = 0x2;
	q.rq_nh_index = 5001;
	q.rq_ctx_words[0] = 11;
	q.rq_ctx_words[1] = 12;
	rtentry_t *rt = nullptr;
	{
		Serving s(2, 1);
		s.rtcb.rtcb_slave_perms = 15;
		ASSERT_EQ(rt_request(t, 1, &q, nullptr, &rt, nullptr, nullptr, nullptr), 0);
	}
	ASSERT_NE(rt->rt_nh, nullptr);
	EXPECT_EQ(rt->rt_nh->rnh_index, 5001u);
	EXPECT_EQ(got[0], 11u);
	EXPECT_EQ(got[1], 12u);
	EXPECT_EQ(rt->rt_nh->rnh_hw_id, 99u);
	EXPECT_EQ(rt_request(t, 3, &q, nullptr, &rt, nullptr, nullptr, nullptr), 0);
}

} // namespace

namespace {

// A route request naming an interface list, through the route message
// handler: a replica takes the list's index from an object-index table
// only a request with one installs; request content alone gets EINVAL,
// never the table's assertion.
TEST_F(RtRequestReplica, InterfaceListWithoutObjectTableIsRefused)
{
	rt_msg m{};
	m.rt_hdr.rtm_type = 2;
	m.rt_hdr.rtm_op = 1;
	m.rt_af = 2;
	m.rt_type = 1;
	m.rt_nh_type = RNH_DISCARD;
	static uint8_t key[4] = {10, 5, 0, 0};
	m.rt_prefix = {16, {key, 4}};
	idl_idx ifls[2] = {{3}, {4}};
	m.rt_ifl_list = {ifls, 2};
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	EXPECT_EQ(rts_rtmproc(&m, &replies, &s.rtcb), EINVAL);
	EXPECT_EQ(replies, nullptr);
	EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);
	EXPECT_EQ(s.rtcb.rtm_type, 2) << "the request context is restored";
}

} // namespace

namespace {

// Through the route message handler: a writer's flag 0x02 marks the
// request for an acknowledgement, and a delete during a line-card chassis
// switchover goes ahead only when it names the add stamp the route holds.
// A message without prefix bytes has them read after its header, at the
// header length the writer gave: only when all of them lie inside the
// message. Here the header length names the add stamp's bytes.
TEST_F(RtRequest, PrefixAfterTheHeaderOnlyInsideTheMessage)
{
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	const uint32_t at = offsetof(rt_msg, rt_instance);
	struct Row {
		const char *what;
		uint32_t hdrlen, msglen;
		uint16_t plen;
		int want;
	} rows[] = {
	    {"inside", at, 228, 16, 0},
	    {"inside the header", 8, 228, 16, EINVAL},
	    {"past the structure", 227, 228, 16, EINVAL},
	    {"past the message", at, at + 1, 16, EINVAL},
	};
	for (const Row &r : rows) {
		rt_msg m{};
		m.rt_hdr.rtm_type = 2;
		m.rt_hdr.rtm_op = 1;
		m.rt_hdr.rtm_hdrlen = (uint16_t)r.hdrlen;
		m.rt_hdr.rtm_msglen = r.msglen;
		m.rt_af = 2;
		m.rt_type = 1;
		m.rt_nh_type = RNH_DISCARD;
		m.rt_prefix = {r.plen, {nullptr, 0}};
		m.rt_instance = 0x090a; // bytes 10, 9
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_rtmproc(&m, &replies, &s.rtcb), r.want) << r.what;
		EXPECT_EQ(replies, nullptr);
	}
	static uint8_t net[4] = {10, 9, 0, 0};
	EXPECT_NE(rtb_rn_ops(t)->rn_find(t, 16, net, 0, 0, 0, 0), nullptr);
	rt_msg del{};
	del.rt_hdr.rtm_type = 2;
	del.rt_hdr.rtm_op = 3;
	del.rt_af = 2;
	del.rt_type = 1;
	del.rt_prefix = {16, {net, 4}};
	struct mbuf *replies = nullptr;
	EXPECT_EQ(rts_rtmproc(&del, &replies, &s.rtcb), 0);
}

// What a route request's next-hop information may be, by kind, length
// and next-hop type, typed from the request rules: every other
// combination is refused with EINVAL before any route changes. Kind 8 (an
// interface-only route) is unicast and names an interface or a gateway.
TEST_F(RtRequest, NextHopInformationKindsLengthsAndTypes)
{
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	static uint8_t net[4] = {10, 41, 0, 0};
	static uint8_t gw_sa[16] = {16, 2, 0, 0, 10, 0, 0, 9};
	static sockaddr_idl gw;
	gw = {};
	gw.sa = (struct sockaddr *)gw_sa;
	struct Row {
		const char *what;
		uint8_t op;
		uint32_t kind, len;
		uint8_t nh_type;
		uint32_t out_index;
		bool gateway;
		int want;
	} rows[] = {
	    {"kind 0 with a length", 1, 0, 4, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 2 of 8 bytes", 1, 2, 8, RNH_RESOLVE, 0, false, EINVAL},
	    {"kind 2, not a resolve next hop", 1, 2, 4, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 3 without members", 1, 3, 0, RNH_UNILIST, 0, false, EINVAL},
	    {"kind 3, not a list next hop", 1, 3, 156, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 4 without members", 1, 4, 0, RNH_INDEXED, 0, false, EINVAL},
	    {"kind 8, not unicast", 1, 8, 0, RNH_DISCARD, 0, true, EINVAL},
	    {"kind 8 with a length", 1, 8, 4, RNH_UNICAST, 0, true, EINVAL},
	    {"kind 8, neither interface nor gateway", 1, 8, 0, RNH_UNICAST, 0, false, EINVAL},
	    // The unit named must have a marked family of the route's family,
	    // even beside a gateway.
	    {"kind 8 over a numbered unit, with a gateway", 1, 8, 0, RNH_UNICAST, 7001, true,
	     EINVAL},
	    {"kind 8 over an unknown unit, with a gateway", 1, 8, 0, RNH_UNICAST, 7002, true,
	     EINVAL},
	    // A marked unit's family takes the route itself (here: EALREADY).
	    {"kind 8 over a borrowing unit", 1, 8, 0, RNH_UNICAST, 7003, false, EALREADY},
	    {"kind 12 of 8 bytes", 1, 12, 8, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 1", 1, 1, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 5", 1, 5, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 6", 1, 6, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 7", 1, 7, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 9", 1, 9, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 10", 1, 10, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 11", 1, 11, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"kind 13", 1, 13, 0, RNH_DISCARD, 0, false, EINVAL},
	    {"resolve add without kind 2", 1, 0, 0, RNH_RESOLVE, 0, false, EINVAL},
	    {"resolve add-and-get without kind 2", 8, 0, 0, RNH_RESOLVE, 0, false, EINVAL},
	    {"resolve change-and-get without kind 2", 9, 0, 0, RNH_RESOLVE, 0, false, EINVAL},
	    // A delete names no next hop to build: only the route is missing.
	    {"resolve delete without kind 2", 3, 0, 0, RNH_RESOLVE, 0, false, ENOENT},
	};
	// Unit 7001 with a numbered IPv4 family.
	static ifl_t numbered{};
	static iff_t numbered_fam{};
	numbered_fam = {};
	numbered_fam.iff_af = 2;
	numbered_fam.iff_ifl = &numbered;
	numbered = {};
	numbered.ifl_iffs = &numbered_fam;
	ASSERT_EQ(itable32_insert(iftable[0], &numbered, 7001), 0);
	// Unit 7003 with an unnumbered IPv4 family.
	static ifl_t borrowing{};
	static iff_t borrowing_fam{};
	static struct iff_procs fam_procs{};
	fam_procs.rtrequest = [](int, void *) { return EALREADY; };
	borrowing_fam = {};
	borrowing_fam.iff_af = 2;
	borrowing_fam.iff_flags = IFF_F_UNNUMBERED;
	borrowing_fam.iff_procs = &fam_procs;
	borrowing_fam.iff_ifl = &borrowing;
	borrowing = {};
	borrowing.ifl_iffs = &borrowing_fam;
	ASSERT_EQ(itable32_insert(iftable[0], &borrowing, 7003), 0);
	for (const Row &r : rows) {
		rt_msg m{};
		m.rt_hdr.rtm_type = 2;
		m.rt_hdr.rtm_op = r.op;
		m.rt_af = 2;
		m.rt_type = 1;
		m.rt_nh_type = r.nh_type;
		m.rt_prefix = {16, {net, 4}};
		m.rt_nh_info.rnhi_type = r.kind;
		m.rt_nh_info_len = r.len;
		m.rt_out_index.rtmi_index.index = r.out_index;
		if (r.gateway)
			m.rt_gateways = {&gw, 1};
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_rtmproc(&m, &replies, &s.rtcb), r.want) << r.what;
		EXPECT_EQ(replies, nullptr) << r.what;
		EXPECT_EQ(rtb_rn_ops(t)->rn_find(t, 16, net, 0, 0, 0, 0), nullptr) << r.what;
	}
	itable32_remove(iftable[0], 7001);
	itable32_remove(iftable[0], 7003);
}

TEST_F(RtRequest, MessageAckMarkAndSwitchoverDelete)
{
	static uint8_t net[4] = {10, 6, 0, 0};
	auto msg = [](uint8_t op, uint8_t flags) {
		rt_msg m{};
		m.rt_hdr.rtm_type = 2;
		m.rt_hdr.rtm_op = op;
		m.rt_hdr.rtm_flags = flags;
		m.rt_af = 2;
		m.rt_type = 1;
		m.rt_nh_type = RNH_DISCARD;
		m.rt_prefix = {16, {net, 4}};
		return m;
	};
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	struct Row {
		uint8_t op, flags, mark;
	} rows[] = {{1, 0x02, 1}, {3, 0, 0}, {1, 0, 0}};
	for (const Row &r : rows) {
		rt_msg m = msg(r.op, r.flags);
		EXPECT_EQ(rts_rtmproc(&m, &replies, &s.rtcb), 0) << "op " << (int)r.op;
		EXPECT_EQ(s.rtcb.rtcb_ack_req, r.mark) << "op " << (int)r.op;
	}
	int32_t saved = qvt_kernel_caps[7];
	qvt_kernel_caps[7] = 1;
	is_lcc_switchover_transition = 1;
	rt_msg del = msg(3, 0);
	del.rt_instance = 0x1234;
	rtentry_t *rt = rtb_rn_ops(t)->rn_find(t, 16, net, 0, 0, 0, 0);
	ASSERT_NE(rt, nullptr);
	if (rt->rt_ifstate != nullptr) {
		// The route's record holds another add's stamp: the repeated
		// delete is refused and the route stays.
		rts_rt_ifstate_set_instance(rt->rt_ifstate, 0x5555);
		struct mbuf *got = nullptr;
		ASSERT_EQ(rts_rtmput(4, 0, 2, 0, rt, nullptr, 0, &got), 0);
		EXPECT_EQ(mtod(got, const rt_msg *)->rt_instance, 0x5555u) << "the message names it";
		rts_free_mbuf_pktlist(got);
		EXPECT_EQ(rts_rtmproc(&del, &replies, &s.rtcb), ENOENT);
		EXPECT_EQ(rtb_rn_ops(t)->rn_find(t, 16, net, 0, 0, 0, 0), rt);
		// The switchover check comes before the gateway check: a repeated
		// delete that also names an empty gateway is still refused as such.
		static uint8_t empty_sa[4] = {0, 2, 0, 0};
		static sockaddr_idl g;
		g = {};
		g.sa = (struct sockaddr *)empty_sa;
		rt_msg del_gw = del;
		del_gw.rt_gateways = {&g, 1};
		EXPECT_EQ(rts_rtmproc(&del_gw, &replies, &s.rtcb), ENOENT);
		rt_msg add_gw = msg(1, 0);
		add_gw.rt_gateways = {&g, 1};
		EXPECT_EQ(rts_rtmproc(&add_gw, &replies, &s.rtcb), EDESTADDRREQ);
		// The stamp the message means: it goes ahead.
		rts_rt_ifstate_set_instance(rt->rt_ifstate, 0x1234);
	} else {
		ADD_FAILURE() << "routes here have replication records";
	}
	EXPECT_EQ(rts_rtmproc(&del, &replies, &s.rtcb), 0);
	EXPECT_EQ(rtb_rn_ops(t)->rn_find(t, 16, net, 0, 0, 0, 0), nullptr);
	is_lcc_switchover_transition = 0;
	qvt_kernel_caps[7] = saved;
	EXPECT_EQ(replies, nullptr);
}

} // namespace

namespace {

// A table message built with a replication list names, beside the table's
// object-index triples, the record of every permanent next hop that has
// one, and of the table's own next hop.
TEST_F(RtRequest, TableMessageReplicationList)
{
	// The permanent next hops in slot order, then the table's own.
	rnh_t *const nhs[] = {t->rtb_mcast_nh,    t->rtb_bcast_nh,  t->rtb_recv_nh,
			      t->rtb_discard_nh,  t->rtb_mdiscard_nh, t->rtb_reject_nh,
			      t->rtb_local_nh,    t->rtb_prohibit_nh, t->rtb_table_nh};
	struct ifstate fake[9] = {};
	struct ifstate *saved[9];
	std::vector<struct ifstate *> want;
	for (int i = 0; i < 9; i++) {
		if (nhs[i] == nullptr)
			continue;
		saved[i] = nhs[i]->rnh_ifstate;
		// Every other next hop without a record.
		nhs[i]->rnh_ifstate = i % 2 == 0 ? &fake[i] : nullptr;
		if (i % 2 == 0)
			want.push_back(&fake[i]);
	}
	struct mbuf *chain = nullptr;
	struct ifstate_sll_node *list = nullptr;
	ASSERT_EQ(rts_rtbmput(4, 0, t, 1, &chain, &list), 0);
	std::vector<struct ifstate *> got;
	for (struct ifstate_sll_node *n = list; n != nullptr; n = n->sn_next)
		got.insert(got.begin(), n->sn_ifs);
	EXPECT_EQ(got, want);
	ifstate_sll_free(list);
	list = nullptr;
	ASSERT_EQ(rts_rtbmput(4, 0, t, 1, &chain, nullptr), 0) << "no list, nothing pushed";
	for (int i = 0; i < 9; i++)
		if (nhs[i] != nullptr)
			nhs[i]->rnh_ifstate = saved[i];
	rts_free_mbuf_pktlist(chain);
}

// A table of a family with an attribute callback carries the attributes
// it reports (IPv4: hash seed, reroute priority, layer-3 domain, in
// discriminator order), marked in the entries byte and flag 0x02; they
// travel through the codec as the attribute union. A family without the
// callback carries none and no mark; one whose callback reports none is
// still marked.
TEST_F(RtRequest, TableMessageCarriesTheFamilyAttributes)
{
	t->rtb_tlv10 = 0x1234;
	t->rtb_tlv13 = 7;
	t->rtb_l3domain = 99;
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rtbmput(4, 0, t, 0, &chain, nullptr), 0);
	const rtb_msg &m = *mtod(chain, const rtb_msg *);
	EXPECT_EQ(m.rtb_has_attrs, 1);
	EXPECT_EQ(m.rtb_msg_flags & 0x02, 0x02);
	ASSERT_EQ(m.rtb_attrs.count, 3u);
	EXPECT_EQ(m.rtb_attrs.items[0].rtbt_type, 10u);
	EXPECT_EQ(((const rtb_lb_hash_seed *)m.rtb_attrs.items[0].rtbt_u.raw)->value, 0x1234);
	EXPECT_EQ(m.rtb_attrs.items[1].rtbt_type, 13u);
	EXPECT_EQ(((const rtb_frr_prio *)m.rtb_attrs.items[1].rtbt_u.raw)->value, 7);
	EXPECT_EQ(m.rtb_attrs.items[2].rtbt_type, 18u);
	EXPECT_EQ(((const rtb_l3domain *)m.rtb_attrs.items[2].rtbt_u.raw)->value, 99u);
	// Element 28 is three 24-byte union elements of one value each.
	std::vector<uint8_t> buf(tlv_encode_rtb_msg_0(&m, nullptr, nullptr, 0));
	tlv_encode_rtb_msg_0(&m, nullptr, buf.data(), (uint32_t)buf.size());
	rtb_msg back{};
	ASSERT_EQ(tlv_decode_rtb_msg_0(&back, nullptr, buf.data(), (uint32_t)buf.size(), kernel_idl_alloc,
				       nullptr),
		  (int32_t)buf.size());
	ASSERT_EQ(back.rtb_attrs.count, 3u);
	EXPECT_EQ(back.rtb_attrs.items[2].rtbt_type, 18u);
	EXPECT_EQ(((const rtb_l3domain *)back.rtb_attrs.items[2].rtbt_u.raw)->value, 99u);
	tlv_release_rtb_msg_0(&back, nullptr, kernel_idl_free, nullptr);
	rts_free_mbuf_pktlist(chain);

	const struct route_procs *saved = t->rtb_procs;
	struct route_procs procs = *saved;
	procs.rp_tlv_info = nullptr;
	t->rtb_procs = &procs;
	chain = nullptr;
	ASSERT_EQ(rts_rtbmput(4, 0, t, 0, &chain, nullptr), 0);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_has_attrs, 0);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_msg_flags & 0x02, 0);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_attrs.count, 0u);
	rts_free_mbuf_pktlist(chain);

	procs.rp_tlv_info = [](int op, rtb_t *, void *, int) { return op == 255 ? 0 : -1; };
	chain = nullptr;
	ASSERT_EQ(rts_rtbmput(4, 0, t, 0, &chain, nullptr), 0);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_has_attrs, 1);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_msg_flags & 0x02, 0x02);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_attrs.count, 0u);
	rts_free_mbuf_pktlist(chain);
	t->rtb_procs = saved;
	t->rtb_tlv10 = 0;
	t->rtb_tlv13 = 0;
	t->rtb_l3domain = 0;
}

} // namespace

namespace {

// A route-table request hands the table service what the message says:
// the table type (an add refuses one outside -2 to 16), the family's value
// and the operation byte, the flag bits that keep the table's own next hop
// away or make the table its router's default, and in a change with bit 0
// of the message flags the parameters (a missing table then is no error).
// The family's entry callback, row by row: asked for the count, then to
// fill; one entry travels, a negative count gives no entries and no mark,
// a fill that gives none or more than counted leaves the list empty with
// the mark. Entries a change request carries reach the family.
TEST_F(RtRequest, TableEntryCallbackRowsAndRequestEntries)
{
	const struct route_procs *saved = t->rtb_procs;
	struct route_procs procs = *saved;
	t->rtb_procs = &procs;
	static int count, filled;
	procs.rp_tlv_info = [](int op, rtb_t *, void *buf, int n) {
		if (op != 255)
			return -1;
		if (buf == nullptr)
			return count;
		auto *e = (rttable_tlvs *)buf;
		for (int i = 0; i < n; i++) {
			e[i].rtbt_type = 10;
			e[i].rtbt_u.raw[0] = (uint8_t)(0x40 + i);
		}
		return filled;
	};
	static const struct {
		const char *what;
		int count, filled;
		uint8_t mark;
		uint32_t entries;
	} rows[] = {
	    {"one entry", 1, 1, 1, 1},
	    {"no count", -1, 0, 0, 0},
	    {"counted, none filled", 2, 0, 1, 0},
	    {"more filled than counted", 2, 3, 1, 0},
	};
	for (const auto &r : rows) {
		count = r.count;
		filled = r.filled;
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtbmput(4, 0, t, 0, &chain, nullptr), 0) << r.what;
		const rtb_msg &m = *mtod(chain, const rtb_msg *);
		EXPECT_EQ(m.rtb_has_attrs, r.mark) << r.what;
		EXPECT_EQ(m.rtb_msg_flags & 0x02, r.mark ? 0x02 : 0) << r.what;
		ASSERT_EQ(m.rtb_attrs.count, r.entries) << r.what;
		if (r.entries == 1) {
			EXPECT_EQ(m.rtb_attrs.items[0].rtbt_type, 10u);
			EXPECT_EQ(m.rtb_attrs.items[0].rtbt_u.raw[0], 0x40);
		}
		rts_free_mbuf_pktlist(chain);
	}
	t->rtb_procs = saved;

	// A change carrying the hash-seed entry: the family takes its value.
	static const char lr[] = "default";
	rtb_msg m{};
	m.rtb_hdr.rtm_type = 1;
	m.rtb_hdr.rtm_op = RTM_CHANGE;
	m.rtb_table_af = t->rtb_af;
	m.rtb_table_id = t->rtb_id;
	m.rtb_name = {(uint8_t *)t->rtb_name, (uint32_t)strlen(t->rtb_name)};
	m.rtb_lr_name = {(uint8_t *)lr, 7};
	m.rtb_param8 = t->rtb_tflags;
	m.rtb_table_type = (uint8_t)t->rtb_dstoff;
	m.rtb_table_flags = t->rtb_flags;
	rttable_tlvs e{};
	e.rtbt_type = 10;
	((rtb_lb_hash_seed *)e.rtbt_u.raw)->value = 0x4321;
	m.rtb_attrs = {&e, 1};
	Serving sv(1, RTM_CHANGE);
	sv.rtcb.rtcb_slave_perms = 15;
	sv.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	uint16_t before = t->rtb_tlv10;
	EXPECT_EQ(rts_rtbmproc(&m, &replies, &sv.rtcb), 0);
	EXPECT_EQ(t->rtb_tlv10, 0x4321) << "was " << before;
	t->rtb_tlv10 = 0;
}

TEST_F(RtRequest, TableRequestHandsItsFieldsToTheTableService)
{
	static char names[10][4];
	static const char lr[] = "default";
	auto msg = [&](int op, uint16_t id) {
		rtb_msg m{};
		m.rtb_hdr.rtm_type = 1;
		m.rtb_hdr.rtm_op = (uint8_t)op;
		m.rtb_table_af = 2;
		m.rtb_table_id = id;
		snprintf(names[id - 80], sizeof names[0], "t%u", id);
		m.rtb_name = {(uint8_t *)names[id - 80], 3};
		m.rtb_lr_name = {(uint8_t *)lr, 7};
		return m;
	};
	Serving s(1, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	auto run = [&](rtb_msg m) { return rts_rtbmproc(&m, &replies, &s.rtcb); };
	auto drop = [&](uint16_t id) { EXPECT_EQ(run(msg(RTM_DELETE, id)), 0) << id; };

	static const struct {
		const char *what;
		uint8_t type;
		uint32_t param8;
		int err;
	} adds[] = {
	    {"type 17", 17, 0, EINVAL},
	    {"type -3", 0xfd, 0, EINVAL},
	    {"type 4", 4, 0, 0},
	    {"type -2", 0xfe, 0, 0},
	    {"the family's value 1", 0, 1, 0},
	    {"a value the family refuses", 0, 9, EINVAL},
	};
	for (const auto &a : adds) {
		rtb_msg m = msg(RTM_ADD, 80);
		m.rtb_table_type = a.type;
		m.rtb_param8 = a.param8;
		EXPECT_EQ(run(m), a.err) << a.what;
		rtb_t *got = rt_table_get(2, 80);
		EXPECT_EQ(got != nullptr, a.err == 0) << a.what;
		if (got == nullptr)
			continue;
		EXPECT_EQ(got->rtb_dstoff, (int8_t)a.type) << a.what;
		EXPECT_EQ(got->rtb_tflags, a.param8) << a.what;
		EXPECT_NE(got->rtb_table_nh, nullptr) << a.what;
		drop(80);
	}

	// Bit 4: no table next hop; bit 3: the router's default table.
	lr_t *router = lr_find(0);
	ASSERT_NE(router, nullptr);
	rtb_t *was_default = router->lr_default[2];
	rtb_msg m = msg(RTM_ADD, 81);
	m.rtb_table_flags = 0x10 | 0x08;
	m.rtb_local_ifl_word = 0x2345;
	ASSERT_EQ(run(m), 0);
	rtb_t *t81 = rt_table_get(2, 81);
	ASSERT_NE(t81, nullptr);
	EXPECT_EQ(t81->rtb_table_nh, nullptr);
	EXPECT_EQ(router->lr_default[2], t81);
	// The table's local unit keeps the request's 16-bit value, and the
	// table's message gives it back with the unit's index.
	ifl_t *local = local_ifl_find(81);
	ASSERT_NE(local, nullptr);
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rtbmput(RTM_GET, 0, t81, 0, &chain, nullptr), 0);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_local_ifl_index.index, local->ifl_index);
	EXPECT_EQ(mtod(chain, const rtb_msg *)->rtb_local_ifl_word, 0x2345);
	rts_free_mbuf_pktlist(chain);

	// A change applies the parameters only with bit 0 of the message
	// flags; without anything to apply it is refused.
	uint32_t words[4] = {5, 6, 7, 8};
	m = msg(RTM_CHANGE, 81);
	m.rtb_param_a = 1;
	m.rtb_param_b = 2;
	m.rtb_param_c = 3;
	m.rtb_param_d = 4;
	m.rtb_param_words = {words, 4};
	EXPECT_EQ(run(m), EOPNOTSUPP);
	EXPECT_EQ(t81->rtb_repl[0], 0u);
	m.rtb_msg_flags = 0x01;
	EXPECT_EQ(run(m), 0);
	EXPECT_EQ((std::vector<uint32_t>(t81->rtb_repl, t81->rtb_repl + 4)),
		  (std::vector<uint32_t>{1, 2, 3, 4}));
	EXPECT_EQ((std::vector<uint32_t>(t81->rtb_repl_ext, t81->rtb_repl_ext + 4)),
		  (std::vector<uint32_t>{5, 6, 7, 8}));
	drop(81);
	// No later table of the router takes the place: the earlier default
	// is given back by hand for the cases after this one.
	EXPECT_EQ(router->lr_default[2], nullptr);
	router->lr_default[2] = was_default;

	rtb_msg missing = msg(RTM_CHANGE, 89);
	EXPECT_EQ(run(missing), ENOENT);
	missing.rtb_msg_flags = 0x01;
	EXPECT_EQ(run(missing), 0);
	EXPECT_EQ(rt_table_get(2, 89), nullptr);
	EXPECT_EQ(replies, nullptr);
}

} // namespace

namespace {

// What a table's message tells a replica: the parameters and their four
// further words, the value-set mark, bit 0 of the message flags only on a
// full add or change report, and its router's name only for a table of a
// router of its own. Names come in with or without their NUL.
TEST_F(RtRequest, TableMessageCarriesWhatAReplicaApplies)
{
	ASSERT_EQ(rnhfix::name_router(3), 0);
	static char n83[] = "t83", n84[] = "t84", lr3[] = "lr3";
	static const char deflr[] = "default";
	auto msg = [&](int op, uint16_t id, char *name, uint32_t namelen) {
		rtb_msg m{};
		m.rtb_hdr.rtm_type = 1;
		m.rtb_hdr.rtm_op = (uint8_t)op;
		m.rtb_table_af = 2;
		m.rtb_table_id = id;
		m.rtb_name = {(uint8_t *)name, namelen};
		m.rtb_lr_name = {(uint8_t *)deflr, 7};
		return m;
	};
	Serving s(1, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	auto run = [&](rtb_msg m) { return rts_rtbmproc(&m, &replies, &s.rtcb); };

	// A name without its NUL, and one with it; either form finds the table.
	ASSERT_EQ(run(msg(RTM_ADD, 83, n83, 3)), 0);
	rtb_t *t83 = rt_table_get(2, 83);
	ASSERT_NE(t83, nullptr);
	EXPECT_STREQ(t83->rtb_name, "t83");
	rtb_msg by_name = msg(RTM_GET, 0xffff, n84, 4);
	ASSERT_EQ(run(msg(RTM_ADD, 84, n84, 4)), 0);
	ASSERT_NE(rt_table_get(2, 84), nullptr);
	EXPECT_STREQ(rt_table_get(2, 84)->rtb_name, "t84");
	EXPECT_EQ(run(by_name), -1);
	ASSERT_NE(replies, nullptr);
	EXPECT_EQ(mtod(replies, const rtb_msg *)->rtb_table_id, 84);
	rts_free_mbuf_pktlist(replies);
	replies = nullptr;

	uint32_t words[4] = {21, 22, 23, 24};
	rtb_msg chg = msg(RTM_CHANGE, 83, n83, 3);
	chg.rtb_msg_flags = 0x01;
	chg.rtb_param_a = 11;
	chg.rtb_param_b = 12;
	chg.rtb_param_c = 13;
	chg.rtb_param_d = 14;
	chg.rtb_param_words = {words, 4};
	ASSERT_EQ(run(chg), 0);
	static const struct {
		int op, full;
		uint16_t flag0;
	} reports[] = {{RTM_ADD, 1, 1}, {RTM_CHANGE, 1, 1}, {RTM_GET, 1, 0}, {RTM_ADD, 0, 0},
		       {RTM_DELETE, 1, 0}};
	for (const auto &r : reports) {
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtbmput(r.op, 5, t83, r.full, &chain, nullptr), 0);
		const rtb_msg &m = *mtod(chain, const rtb_msg *);
		EXPECT_EQ(m.rtb_msg_flags & 0x01, r.flag0) << r.op << " " << r.full;
		EXPECT_EQ(m.rtb_param8_set, 1);
		EXPECT_EQ((std::vector<uint32_t>{m.rtb_param_a, m.rtb_param_b, m.rtb_param_c,
						 m.rtb_param_d}),
			  (std::vector<uint32_t>{11, 12, 13, 14}));
		ASSERT_EQ(m.rtb_param_words.count, 4u);
		EXPECT_EQ(std::vector<uint32_t>(m.rtb_param_words.items, m.rtb_param_words.items + 4),
			  (std::vector<uint32_t>{21, 22, 23, 24}));
		EXPECT_EQ(m.rtb_lr_index, 0);
		EXPECT_EQ(m.rtb_lr_name.len, 0u) << "the default router's table names none";
		// An IPv4 table's message always carries its permanent next
		// hops as ten (type 2, id, index) triples, the last two zero,
		// slot i being: multicast, broadcast, receive, discard, multicast
		// discard, reject, local, prohibit; the second next-hop index is
		// that of the fourth.
		ASSERT_EQ(m.rtb_hdr.rtm_info.count, 1u);
		const rts_msg_info *info = m.rtb_hdr.rtm_info.items[0];
		ASSERT_EQ(info->code, 104u);
		const auto &list = ((const iftlv_type_id_idx_seq *)info->body.raw)->type_id_idx_list;
		ASSERT_EQ(list.count, 10u);
		rnh_t *const perm[8] = {t83->rtb_mcast_nh,   t83->rtb_bcast_nh,    t83->rtb_recv_nh,
					t83->rtb_discard_nh, t83->rtb_mdiscard_nh, t83->rtb_reject_nh,
					t83->rtb_local_nh,   t83->rtb_prohibit_nh};
		ASSERT_NE(t83->rtb_discard_nh, nullptr);
		EXPECT_EQ(m.rtb_nh2_index.index, t83->rtb_discard_nh->rnh_index);
		for (uint32_t i = 0; i < 10; i++) {
			const uint32_t *w = (const uint32_t *)&list.items[i];
			uint32_t want_idx = i < 8 && perm[i] != nullptr ? perm[i]->rnh_index : 0;
			EXPECT_EQ(w[0], i < 8 ? 2u : 0u) << i;
			EXPECT_EQ(w[1], i < 8 ? i : 0u) << i;
			EXPECT_EQ(w[2], want_idx) << i;
		}
		rts_free_mbuf_pktlist(chain);
	}

	// A table of router 3, whose name comes without its NUL.
	rtb_msg add = msg(RTM_ADD, 85, n84, 4);
	static char n85[] = "t85";
	add.rtb_name = {(uint8_t *)n85, 3};
	add.rtb_lr_index = 3;
	add.rtb_lr_name = {(uint8_t *)lr3, 3};
	ASSERT_EQ(run(add), 0);
	rtb_t *t85 = rt_table_get(2, 85);
	ASSERT_NE(t85, nullptr);
	ASSERT_NE(lr_find(3), nullptr);
	EXPECT_STREQ(lr_find(3)->lr_name, "lr3");
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rtbmput(RTM_GET, 0, t85, 0, &chain, nullptr), 0);
	const rtb_msg &m = *mtod(chain, const rtb_msg *);
	EXPECT_EQ(m.rtb_lr_index, 3);
	ASSERT_EQ(m.rtb_lr_name.len, 4u);
	EXPECT_EQ(memcmp(m.rtb_lr_name.data, "lr3", 4), 0);
	rts_free_mbuf_pktlist(chain);

	for (auto [id, name] : {std::pair<uint16_t, char *>{83, n83}, {84, n84}, {85, n85}}) {
		rtb_msg del = msg(RTM_DELETE, id, name, 3);
		EXPECT_EQ(run(del), 0) << id;
	}
}

} // namespace

namespace {

// A socket's interface multicast list: joins call the family's procedure
// once per index and keep the indexes ascending, 58 to an mbuf; leaves
// and the close undo them.
struct IfMulti : rnhfix::State {
	rtb_t *t = nullptr;
	const struct route_procs *saved = nullptr;
	struct route_procs procs{};
	std::vector<iff_t> fams = std::vector<iff_t>(130);
	routecb_t rtcb{};
	static std::vector<std::pair<uint32_t, int>> calls;
	static int fail;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
		saved = t->rtb_procs;
		procs = *saved;
		procs.rp_ifmulticast = [](rtb_t *, iff_t *iff, int op) {
			calls.push_back({(uint32_t)(iff - &fams_base[0]), op});
			return fail;
		};
		t->rtb_procs = &procs;
		fams_base = fams.data();
		for (uint32_t i = 1; i < fams.size(); i++) {
			fams[i].iff_af = 2;
			ASSERT_EQ(itable32_insert(iftable[2], &fams[i], 5000 + i), 0);
		}
		rtcb.rtcb_proto = 2;
		calls.clear();
		fail = 0;
	}
	void TearDown() override
	{
		rts_delifmulti(&rtcb);
		for (uint32_t i = 1; i < fams.size(); i++)
			itable32_remove(iftable[2], 5000 + i);
		t->rtb_procs = saved;
		rnhfix::State::TearDown();
	}
	static iff_t *fams_base;
	int set(uint32_t idx, uint16_t op)
	{
		uint8_t arg[8] = {};
		memcpy(arg, &idx, 4);
		memcpy(arg + 4, &op, 2);
		return rts_setifmulti(&rtcb, arg);
	}
	std::vector<std::vector<uint32_t>> chain() const
	{
		std::vector<std::vector<uint32_t>> out;
		for (auto *m = (struct mbuf *)rtcb.rtcb_ifmulti; m != nullptr; m = m->m_next) {
			const auto *e = mtod(m, const uint32_t *);
			out.emplace_back(e, e + m->m_len / 4);
		}
		return out;
	}
};
std::vector<std::pair<uint32_t, int>> IfMulti::calls;
int IfMulti::fail;
iff_t *IfMulti::fams_base;

TEST_F(IfMulti, FiftyNineJoinsSpreadOverTwoMbufs)
{
	for (uint32_t i = 1; i <= 59; i++)
		ASSERT_EQ(set(5000 + i, 1), 0) << i;
	auto c = chain();
	ASSERT_EQ(c.size(), 2u);
	EXPECT_EQ(c[0].size(), 58u);
	EXPECT_EQ(c[1], std::vector<uint32_t>{5059});
	EXPECT_EQ(calls.size(), 59u);
	EXPECT_EQ(set(5010, 1), 0) << "a second join";
	EXPECT_EQ(calls.size(), 59u) << "is not passed on";
	EXPECT_EQ(set(5059, 0), 0);
	EXPECT_EQ(calls.back(), std::make_pair(59u, 3));
	EXPECT_EQ(chain().size(), 1u) << "the emptied mbuf is freed";
	EXPECT_EQ(set(5059, 0), ENOENT);
}

TEST_F(IfMulti, ShuffledJoinsStayAscending)
{
	std::vector<uint32_t> idx;
	for (uint32_t i = 1; i < 130; i++)
		idx.push_back(5000 + (i * 37) % 129 + 1);
	for (uint32_t v : idx)
		ASSERT_EQ(set(v, 1), 0) << v;
	std::vector<uint32_t> all;
	for (const auto &m : chain()) {
		EXPECT_LE(m.size(), 58u);
		EXPECT_FALSE(m.empty());
		all.insert(all.end(), m.begin(), m.end());
	}
	std::vector<uint32_t> want = idx;
	std::sort(want.begin(), want.end());
	EXPECT_EQ(all, want);
	for (uint32_t v : idx)
		ASSERT_EQ(set(v, 0), 0) << v;
	EXPECT_EQ(rtcb.rtcb_ifmulti, nullptr);
}

TEST_F(IfMulti, RefusalsAndTheClose)
{
	struct Row {
		const char *what;
		uint32_t idx;
		uint16_t op;
		int want;
	} rows[] = {
	    {"index 0", 0, 1, EINVAL},
	    {"op 2", 5001, 2, EINVAL},
	    {"no family of that index", 9999, 1, EADDRNOTAVAIL},
	    {"leave of an unlisted index", 5001, 0, ENOENT},
	};
	for (const Row &r : rows)
		EXPECT_EQ(set(r.idx, r.op), r.want) << r.what;
	fail = EIO;
	EXPECT_EQ(set(5001, 1), EIO) << "the family's refusal";
	EXPECT_TRUE(chain().empty()) << "lists nothing";
	fail = 0;
	ASSERT_EQ(set(5002, 1), 0);
	ASSERT_EQ(set(5003, 1), 0);
	fail = EIO;
	EXPECT_EQ(set(5002, 0), EIO) << "a refused leave";
	EXPECT_EQ(chain().front().size(), 2u) << "keeps the index";
	fail = 0;
	calls.clear();
	rts_delifmulti(&rtcb);
	EXPECT_EQ(rtcb.rtcb_ifmulti, nullptr);
	std::vector<std::pair<uint32_t, int>> want = {{2, 3}, {3, 3}};
	EXPECT_EQ(calls, want);
	rtcb.rtcb_proto = 76;
	EXPECT_EQ(set(5002, 1), ENOPROTOOPT) << "no table of the socket's family";
}

// The list's buffers come back: the one emptied by a leave, and the spare
// a join took for a full buffer when the family refuses the join.
TEST_F(IfMulti, BuffersComeBack)
{
	u_long before = mbstat.m_mbufs;
	for (uint32_t i = 1; i <= 58; i++)
		ASSERT_EQ(set(5000 + i, 1), 0) << i;
	u_long one = mbstat.m_mbufs;
	EXPECT_EQ(one, before + 1);
	fail = EIO;
	EXPECT_EQ(set(5059, 1), EIO);
	EXPECT_EQ(mbstat.m_mbufs, one) << "the spare of a refused join";
	fail = 0;
	ASSERT_EQ(set(5059, 1), 0);
	EXPECT_EQ(mbstat.m_mbufs, one + 1);
	EXPECT_EQ(set(5059, 0), 0);
	EXPECT_EQ(mbstat.m_mbufs, one) << "the emptied buffer";
	rts_delifmulti(&rtcb);
	EXPECT_EQ(mbstat.m_mbufs, before);
}

// Each listed index holds one use of it in the unit-index manager, so the
// index is not handed out again while the socket names it: a join takes
// it (a refused one gives it back), a leave and the close drop it. A
// leave after the family went takes the socket's join off the unit's
// multicast count itself.
TEST_F(IfMulti, ListedIndexesHoldAUse)
{
	ASSERT_NE(ifl_idx_mgr, nullptr);
	std::vector<ifl_t> units(4);
	for (uint32_t i = 1; i < units.size(); i++)
		ASSERT_EQ(itable32_insert(iftable[0], &units[i], 5000 + i), 0);
	auto uses = [](uint32_t idx) { return ifl_index_ref_get(ifl_idx_mgr, idx); };
	uint32_t before = uses(5001);
	fail = EIO;
	EXPECT_EQ(set(5001, 1), EIO);
	EXPECT_EQ(uses(5001), before) << "a refused join keeps no use";
	fail = 0;
	for (uint32_t i = 1; i < units.size(); i++)
		ASSERT_EQ(set(5000 + i, 1), 0);
	EXPECT_EQ(uses(5001), before + 1);
	EXPECT_EQ(set(5001, 1), 0) << "a second join";
	EXPECT_EQ(uses(5001), before + 1) << "takes no second use";
	EXPECT_EQ(set(5001, 0), 0);
	EXPECT_EQ(uses(5001), before);
	// The family of 5002 goes while the socket lists it.
	units[2].ifl_mcast_users = 1;
	itable32_remove(iftable[2], 5002);
	calls.clear();
	EXPECT_EQ(set(5002, 0), 0);
	EXPECT_TRUE(calls.empty()) << "no family, no procedure";
	EXPECT_EQ(units[2].ifl_mcast_users, 0);
	EXPECT_EQ(uses(5002), 0u);
	ASSERT_EQ(itable32_insert(iftable[2], &fams[2], 5002), 0);
	EXPECT_EQ(uses(5003), 1u);
	rts_delifmulti(&rtcb);
	EXPECT_EQ(uses(5003), 0u) << "the close drops the rest";
	for (uint32_t i = 1; i < units.size(); i++)
		itable32_remove(iftable[0], 5000 + i);
}

} // namespace

namespace {

// A route request's label operation in the kernel label form: the tag
// head with its entries right after it, as next hops compare and copy
// tags; records that do not fit are refused.
TEST(RtsLabelForm, BothFormsAndTheirBounds)
{
	tagp rec{};
	rec.tp_int.ti_kind = 3;
	rec.tp_int.ti_label1 = 1000;
	rec.tp_int.ti_label2 = 2000;
	rec.tp_int.ti_word1 = 0x11223344;
	rec.tp_policers[5].tnap_used = 1;
	rec.tp_policers[5].tnap_id = 77;
	rt_msg m{};
	m.rt_tag_raw = {(uint8_t *)&rec, sizeof rec};
	struct rnh_tag *t = nullptr;
	ASSERT_EQ(rts_label_form(&m, &t), 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->rt_kind, 3);
	EXPECT_EQ(t->rt_words[0], 0x11223344u);
	EXPECT_EQ(t->rt_size, 2 | 1 << 4) << "two labels, one slot";
	EXPECT_EQ(t->rt_data, (uint8_t *)t + sizeof(struct rnh_tag));
	msg_tag_label l[2];
	memcpy(l, t->rt_data, sizeof l);
	EXPECT_EQ(l[0].mtl_label, 1000u);
	EXPECT_EQ(l[1].mtl_label, 2000u);
	msg_tag_nh_auto_policer p;
	memcpy(&p, t->rt_data + 16, sizeof p);
	EXPECT_EQ(p.mtnap_id, 77u);
	EXPECT_EQ(p.mtnap_slot, 5);
	// A next hop given this tag compares equal to it.
	struct rnh_tagged nh = {};
	nh.common.rnh_kflags = RNHKF_IS_TAG;
	uint8_t data[64];
	nh.rnh_tag = *t;
	nh.rnh_tag.rt_data = data;
	memcpy(data, t->rt_data, 2 * 8 + 7);
	EXPECT_EQ(rnh_compare_tag(&nh.common, t), 0);
	free(t, M_TEMP);

	struct Row {
		const char *what;
		uint32_t raw_len;
		uint8_t msg_kind;
		uint32_t labels, slots;
		int want;
		bool form;
	} rows[] = {
	    {"request form one byte short", sizeof(tagp) - 1, 0, 0, 0, EINVAL, false},
	    {"request form of one byte", 1, 0, 0, 0, EINVAL, false},
	    {"reply form of kind 1 without labels", 0, 1, 0, 0, 0, true},
	    {"reply form of kind 0: none", 0, 0, 1, 0, 0, false},
	    {"request form of kind 0: none", sizeof(tagp), 0, 0, 0, 0, false},
	    {"reply form within its kind", 0, 2, 1, 15, 0, true},
	    {"reply form with more labels than the request form's kind", 0, 2, 4, 0, 0, true},
	    {"reply form kind 10 with a label", 0, 10, 1, 0, 0, true},
	    {"reply form beyond 15 labels", 0, 10, 16, 0, EINVAL, false},
	    {"reply form beyond 15 slots", 0, 4, 3, 16, EINVAL, false},
	    {"reply form of kind 14: none", 0, 14, 0, 0, 0, false},
	};
	msg_tag_label labels[16] = {};
	for (uint32_t i = 0; i < 16; i++)
		labels[i].mtl_label = 100 + i;
	msg_tag_nh_auto_policer slots[16] = {};
	for (const Row &r : rows) {
		rt_msg q{};
		tagp zero{};
		msg_tagp mt{};
		if (r.raw_len != 0) {
			q.rt_tag_raw = {(uint8_t *)&zero, r.raw_len};
		} else {
			mt.mtp_int.mti_kind = r.msg_kind;
			mt.mtp_int.mti_labels = {labels, r.labels};
			mt.mtp_policers = {slots, r.slots};
			q.rt_tags = {&mt, 1};
		}
		struct rnh_tag *got = nullptr;
		EXPECT_EQ(rts_label_form(&q, &got), r.want) << r.what;
		EXPECT_EQ(got != nullptr, r.form) << r.what;
		if (got != nullptr && r.raw_len == 0) {
			// The labels as they came, in order, then the slots.
			EXPECT_EQ(got->rt_kind, r.msg_kind) << r.what;
			EXPECT_EQ(got->rt_size, r.labels | r.slots << 4) << r.what;
			for (uint32_t i = 0; i < r.labels; i++) {
				msg_tag_label l;
				memcpy(&l, got->rt_data + 8 * i, sizeof l);
				EXPECT_EQ(l.mtl_label, 100 + i) << r.what;
			}
		}
		free(got, M_TEMP);
	}
}

} // namespace

namespace {

// A replica's table add through the table message: the permanent next
// hops take the indexes of every triple of the object-index list, however
// many attachments the header counts; an add that lists attachments but
// no object indexes to apply is refused, never the assertion that a
// replicated request has its table.
TEST_F(RtRequestReplica, TableAddTakesTheMastersIndexes)
{
	ASSERT_EQ(rnhfix::name_router(0), 0);
	static char names[3][4] = {"t40", "t41", "t42"};
	static const char lr[] = "default";
	iftlv_type_id_idx_idl triples[8];
	for (uint32_t i = 0; i < 8; i++)
		triples[i] = {0, i, 7000 + i};
	rts_msg_info oi{}, other{};
	oi.code = 104;
	iftlv_type_id_idx_seq seq = {{triples, 8}};
	memcpy(oi.body.raw, &seq, sizeof seq);
	other.code = 0x5000001;
	auto msg = [&](uint16_t id, rts_msg_info **items, uint32_t n, uint8_t rep) {
		rtb_msg m{};
		m.rtb_hdr.rtm_type = 1;
		m.rtb_hdr.rtm_op = 1;
		m.rtb_hdr.rtm_info = {items, n};
		m.rtb_table_af = 2;
		m.rtb_table_id = id;
		m.rtb_name = {(uint8_t *)names[id - 40], 3};
		m.rtb_lr_name = {(uint8_t *)lr, 7};
		m.rtb_rep_count = rep;
		// The table's own next hop and local unit, as the master named them.
		m.rtb_nh_index = {7100u + id};
		m.rtb_local_ifl_index = {900u + id};
		return m;
	};
	Serving s(1, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	rts_msg_info *both[2] = {&oi, &other};
	rtb_msg add = msg(40, both, 2, 1);
	ASSERT_EQ(rts_rtbmproc(&add, &replies, &s.rtcb), 0);
	rtb_t *t = rt_table_get(2, 40);
	ASSERT_NE(t, nullptr);
	// Slot i carries type id i: multicast, broadcast, receive, discard,
	// multicast discard, reject, local, per-table reject.
	rnh_t *const slots[8] = {t->rtb_mcast_nh,    t->rtb_bcast_nh,  t->rtb_recv_nh,
				 t->rtb_discard_nh,  t->rtb_mdiscard_nh, t->rtb_reject_nh,
				 t->rtb_local_nh,    t->rtb_prohibit_nh};
	for (uint32_t i = 0; i < 8; i++) {
		ASSERT_NE(slots[i], nullptr) << i;
		EXPECT_EQ(slots[i]->rnh_index, 7000 + i) << i;
	}
	rts_msg_info *only_other[1] = {&other};
	rtb_msg bare = msg(41, only_other, 1, 0);
	EXPECT_EQ(rts_rtbmproc(&bare, &replies, &s.rtcb), EINVAL);
	rtb_msg unapplied = msg(42, both, 2, 0);
	EXPECT_EQ(rts_rtbmproc(&unapplied, &replies, &s.rtcb), EINVAL);
	EXPECT_EQ(rt_table_get(2, 41), nullptr);
	EXPECT_EQ(rt_table_get(2, 42), nullptr);
	EXPECT_EQ(replies, nullptr);
	EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);
}

} // namespace

namespace {

// A replica follows the master's table message: each permanent next hop
// takes the index the master's next hop of that slot has (shifted here,
// the master's indexes being in use in this one kernel).
TEST_F(RtRequestReplica, TableMessageGivesEachSlotTheMastersIndex)
{
	ASSERT_EQ(rnhfix::name_router(0), 0);
	rtb_t *master = rt_table_get(2, 0);
	ASSERT_NE(master, nullptr);
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rtbmput(RTM_ADD, 0, master, 1, &chain, nullptr), 0);
	rtb_msg m = *mtod(chain, const rtb_msg *);
	ASSERT_EQ(m.rtb_hdr.rtm_info.count, 1u);
	auto *seq = (iftlv_type_id_idx_seq *)m.rtb_hdr.rtm_info.items[0]->body.raw;
	ASSERT_EQ(seq->type_id_idx_list.count, 10u);
	for (uint32_t i = 0; i < 8; i++)
		if (seq->type_id_idx_list.items[i].iftlv_idx != 0)
			seq->type_id_idx_list.items[i].iftlv_idx += 6000;
	static char name[] = "t44";
	m.rtb_table_id = 44;
	m.rtb_name = {(uint8_t *)name, 3};
	m.rtb_nh_index = {7144};
	m.rtb_local_ifl_index = {944};
	m.rtb_table_flags = 0;
	m.rtb_rep_count = 1;
	m.rtb_hdr.rtm_op = RTM_ADD;
	Serving s(1, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	ASSERT_EQ(rts_rtbmproc(&m, &replies, &s.rtcb), 0);
	rts_free_mbuf_pktlist(chain);
	rtb_t *replica = rt_table_get(2, 44);
	ASSERT_NE(replica, nullptr);
	rnh_t *const mine[] = {master->rtb_mcast_nh, master->rtb_bcast_nh, master->rtb_recv_nh,
			       master->rtb_discard_nh, master->rtb_mdiscard_nh, master->rtb_reject_nh,
			       master->rtb_local_nh, master->rtb_prohibit_nh};
	rnh_t *const theirs[] = {replica->rtb_mcast_nh, replica->rtb_bcast_nh,
				 replica->rtb_recv_nh, replica->rtb_discard_nh,
				 replica->rtb_mdiscard_nh, replica->rtb_reject_nh,
				 replica->rtb_local_nh, replica->rtb_prohibit_nh};
	for (int i = 0; i < 8; i++) {
		if (mine[i] == nullptr)
			continue;
		ASSERT_NE(theirs[i], nullptr) << i;
		EXPECT_EQ(theirs[i]->rnh_index, mine[i]->rnh_index + 6000) << i;
	}
}

} // namespace

namespace {

// The object-index list of a route message is the route request's table
// while the request runs: each triple at the place of its type id, one
// past the table or all zero passed over, not ending the list.
std::vector<if_addi_entry> seen_addi;
int record_addi(rtb_t *, int, rtentry_t *, rtentry_t *, int)
{
	auto *a = (const struct if_addi_entry *)current_rtcb->rtcb_addi;
	seen_addi.assign(a, a + RT_ADDI_ENTRIES);
	return 0;
}

TEST_F(RtRequest, ObjectIndexesAreTheRequestsTable)
{
	struct route_procs procs = *t->rtb_procs;
	procs.rp_rtrequest = record_addi;
	const struct route_procs *saved = t->rtb_procs;
	t->rtb_procs = &procs;
	iftlv_type_id_idx_idl triples[4] = {{0, 9, 901}, {0, 80, 5}, {0, 0, 0}, {0, 72, 7272}};
	rts_msg_info oi{};
	oi.code = 104;
	iftlv_type_id_idx_seq seq = {{triples, 4}};
	memcpy(oi.body.raw, &seq, sizeof seq);
	rts_msg_info *items[1] = {&oi};
	static uint8_t net[4] = {10, 8, 0, 0};
	rt_msg m{};
	m.rt_hdr.rtm_type = 2;
	m.rt_hdr.rtm_op = 1;
	m.rt_hdr.rtm_info = {items, 1};
	m.rt_has_tlvs = 1;
	m.rt_af = 2;
	m.rt_type = 1;
	m.rt_nh_type = RNH_DISCARD;
	m.rt_prefix = {16, {net, 4}};
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	s.rtcb.rtcb_master_perms = 63;
	struct mbuf *replies = nullptr;
	seen_addi.clear();
	EXPECT_EQ(rts_rtmproc(&m, &replies, &s.rtcb), 0);
	t->rtb_procs = saved;
	ASSERT_EQ(seen_addi.size(), (size_t)RT_ADDI_ENTRIES);
	EXPECT_EQ(seen_addi[9].value, 901u);
	EXPECT_EQ(seen_addi[9].tag, 9u);
	EXPECT_EQ(seen_addi[72].value, 7272u) << "after a triple past the table";
	EXPECT_EQ(s.rtcb.rtcb_addi, nullptr) << "taken off when the request ends";
	m.rt_hdr.rtm_op = 3;
	m.rt_hdr.rtm_info = {nullptr, 0};
	EXPECT_EQ(rts_rtmproc(&m, &replies, &s.rtcb), 0);
	EXPECT_EQ(replies, nullptr);
}

} // namespace
