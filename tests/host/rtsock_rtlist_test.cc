// Route messages naming reverse-path units: the units become a shared
// interface list and its next hop the route's reverse-path next hop; two
// routes over the same units share both, and both go with the last route.
// A message naming only an interface-list next hop's index uses it.

#include <gtest/gtest.h>

#include "idl/idl_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock.h"
#include "rnh_fixture.h"

namespace {

struct RtsRtList : rnhfix::State {
	rtb_t *t = nullptr;
	ifl_t units[2]{};
	virtual bool as_replica() const { return false; }
	void SetUp() override
	{
		start(as_replica(), true);
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
		for (uint32_t i = 0; i < 2; i++) {
			units[i].ifl_index = 3 + i;
			ASSERT_EQ(itable32_insert(iftable[0], &units[i], 3 + i), 0);
		}
	}
	void TearDown() override
	{
		for (ifl_t &u : units)
			itable32_remove(iftable[0], u.ifl_index);
		iflt_tables_fini();
		iflt_nh_tables_fini();
		rnhfix::State::TearDown();
	}
	int send(uint8_t op, uint8_t net, idl_idx *ifls, uint32_t n, uint32_t nh2 = 0,
		 rts_msg_info **info = nullptr, uint32_t ninfo = 0)
	{
		static uint8_t keys[256][4];
		uint8_t *key = keys[net];
		key[0] = 10, key[1] = net, key[2] = key[3] = 0;
		rt_msg m{};
		m.rt_hdr.rtm_type = 2;
		m.rt_hdr.rtm_op = op;
		m.rt_af = 2;
		m.rt_type = 1;
		m.rt_nh_type = RNH_DISCARD;
		m.rt_prefix = {16, {key, 4}};
		m.rt_ifl_list = {ifls, n};
		m.rt_nh2_index = {nh2};
		m.rt_hdr.rtm_info = {info, ninfo};
		Serving s(2, op);
		s.rtcb.rtcb_slave_perms = 15;
		s.rtcb.rtcb_master_perms = 63;
		struct mbuf *replies = nullptr;
		int e = rts_rtmproc(&m, &replies, &s.rtcb);
		EXPECT_EQ(replies, nullptr);
		return e;
	}
	rtentry_t *route(uint8_t net)
	{
		uint8_t key[4] = {10, net, 0, 0};
		return rtb_rn_ops(t)->rn_find(t, 16, key, 0, 0, 0, 0);
	}
};

TEST_F(RtsRtList, UnitsBecomeASharedReversePathNextHop)
{
	idl_idx ifls[2] = {{4}, {3}};
	ASSERT_EQ(send(1, 51, ifls, 2), 0);
	rtentry_t *a = route(51);
	ASSERT_NE(a, nullptr);
	rnh_t *rpf = a->rt_rpf_nh;
	ASSERT_NE(rpf, nullptr);
	EXPECT_EQ(rpf->rnh_type, RNH_IFLIST);
	EXPECT_EQ(rpf->rnh_refcnt, 1u);
	struct ifle *l = ((struct rnh_iflt *)rpf)->rnh_iflist;
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->ifle_count, 2u);
	// The same units in another order: the same list and next hop.
	idl_idx again[2] = {{3}, {4}};
	ASSERT_EQ(send(1, 52, again, 2), 0);
	ASSERT_NE(route(52), nullptr);
	EXPECT_EQ(route(52)->rt_rpf_nh, rpf);
	EXPECT_EQ(rpf->rnh_refcnt, 2u);
	// Named by its index alone.
	ASSERT_EQ(send(1, 53, nullptr, 0, rpf->rnh_index), 0);
	EXPECT_EQ(route(53)->rt_rpf_nh, rpf);
	EXPECT_EQ(send(1, 54, nullptr, 0, rpf->rnh_index + 1000), EDESTADDRREQ);
	EXPECT_EQ(route(54), nullptr);
	uint32_t index = rpf->rnh_index;
	for (uint8_t net : {51, 52, 53})
		EXPECT_EQ(send(3, net, nullptr, 0), 0);
	EXPECT_EQ(rnh_lookup_check(index), nullptr);
}

// On a replica the units' list takes the index the master named (type 4
// of the request's object indexes, which hang on the request meanwhile);
// a triple whose type id lies past the table is passed over, not the end
// of the list. Without object indexes there is no index to take: refused.
struct RtsRtListReplica : RtsRtList {
	bool as_replica() const override { return true; }
	rts_msg_info info{};
	iftlv_type_id_idx_idl triples[3]{};
	rts_msg_info *items[1] = {&info};
	rts_msg_info **with(std::initializer_list<iftlv_type_id_idx_idl> ts)
	{
		uint32_t n = 0;
		for (const auto &x : ts)
			triples[n++] = x;
		info = {};
		info.code = 104;
		iftlv_type_id_idx_seq seq = {{triples, n}};
		memcpy(info.body.raw, &seq, sizeof seq);
		return items;
	}
	uint32_t list_index(uint8_t net)
	{
		rtentry_t *rt = route(net);
		if (rt == nullptr || rt->rt_rpf_nh == nullptr)
			return 0;
		struct ifle *l = ((struct rnh_iflt *)rt->rt_rpf_nh)->rnh_iflist;
		return l != nullptr ? l->ifle_index : 0;
	}
};

TEST_F(RtsRtListReplica, ListTakesTheMastersIndex)
{
	idl_idx ifls[2] = {{3}, {4}};
	ASSERT_EQ(send(1, 61, ifls, 2, 6001, with({{0, 4, 77}, {0, 5, 6001}}), 1), 0);
	EXPECT_EQ(list_index(61), 77u);
	EXPECT_EQ(route(61)->rt_rpf_nh->rnh_index, 6001u);
	idl_idx other[1] = {{4}};
	ASSERT_EQ(send(1, 62, other, 1, 6002, with({{0, 80, 5}, {0, 0, 0}, {0, 4, 78}}), 1), 0);
	EXPECT_EQ(list_index(62), 78u);
	idl_idx third[1] = {{3}};
	EXPECT_EQ(send(1, 63, third, 1, 6003), EINVAL);
	EXPECT_EQ(route(63), nullptr);
	for (uint8_t net : {61, 62})
		EXPECT_EQ(send(3, net, nullptr, 0), 0);
	// What the deletes parked goes while its tables are still there.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rnh_noref_cleanup();
}

} // namespace
