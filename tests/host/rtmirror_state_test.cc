// What the replication client compares beyond identity: the attribute
// digest its codec takes of a message is the same in both envelope forms
// and for every operation and sequence, and changes with each attribute
// the message carries (a multirt next hop's members, its gateway, a
// route's next hop and flags).

#include <gtest/gtest.h>

#include "rtsock_fixture.h"

#include "../../user/sbin/rtcfg_codec.h"
#include "net/nexthop/mnh.h"
#include "net/route/route.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

namespace {

using rtstest::RtsTest;

struct MirrorState : RtsTest {
	struct mbuf *list = nullptr;
	void TearDown() override
	{
		while (list != nullptr) {
			struct mbuf *n = list->m_nextpkt;
			list->m_nextpkt = nullptr;
			rtsm_mbuf_free(list);
			list = n;
		}
		RtsTest::TearDown();
	}
	void *last()
	{
		struct mbuf *m = list;
		while (m->m_nextpkt != nullptr)
			m = m->m_nextpkt;
		return mtod(m, void *);
	}
	// A built message read back in one form.
	static rc_obj decoded(uint32_t type, void *body, bool tlv)
	{
		static uint8_t buf[16384];
		rts_msg env{};
		env.type = type;
		env.body.ref = body;
		uint32_t n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, sizeof buf)
				 : idr_encode_rts_msg_0(&env, buf, sizeof buf);
		EXPECT_GT(n, 12u);
		struct rc_obj o;
		EXPECT_EQ(rc_decode(buf, n, &o), 0);
		return o;
	}
	// The digest of a built message read back in one form.
	static uint32_t state(uint32_t type, void *body, bool tlv)
	{
		return decoded(type, body, tlv).state;
	}
	uint32_t nh_state(rnh_t *nh, int op = 4, uint32_t seq = 1)
	{
		EXPECT_EQ(rts_rnhmput(op, seq, nh, 0, &list), 0);
		void *b = last();
		uint32_t idr = state(10, b, false), tlv = state(10, b, true);
		EXPECT_EQ(idr, tlv) << "the two forms carry the same attributes";
		return idr;
	}
};

TEST_F(MirrorState, NextHopMembersAndGateway)
{
	static struct mnh m;
	static rnh_t kids[3];
	m = {};
	for (uint32_t i = 0; i < 3; i++) {
		kids[i] = {};
		kids[i].rnh_index = 700 + i;
		m.mnh_children[i] = &kids[i];
	}
	m.mnh_num_children = 3;
	m.mnh_common.rnh_type = RNH_MULTIRT;
	m.mnh_common.rnh_index = 699;
	uint32_t base = nh_state(&m.mnh_common);
	EXPECT_EQ(nh_state(&m.mnh_common, 2, 9), base) << "op and sequence are not attributes";
	kids[2].rnh_index = 710;
	uint32_t moved = nh_state(&m.mnh_common);
	EXPECT_NE(moved, base) << "a member that changed";
	m.mnh_num_children = 2;
	EXPECT_NE(nh_state(&m.mnh_common), moved) << "a member that went";
	alignas(4) static uint8_t gw[16] = {16, 2, 0, 0, 192, 0, 2, 1};
	static rnh_t u;
	u = {};
	u.rnh_type = RNH_UNICAST;
	u.rnh_index = 800;
	uint32_t none = nh_state(&u);
	u.rnh_addr = (struct sockaddr *)gw;
	uint32_t one = nh_state(&u);
	EXPECT_NE(one, none);
	gw[7] = 2;
	EXPECT_NE(nh_state(&u), one) << "another gateway";
	u.rnh_type = RNH_DISCARD;
	EXPECT_NE(nh_state(&u), one) << "another kind";
}

TEST_F(MirrorState, RouteNextHopAndFlags)
{
	struct {
		rtentry_t rt;
		uint32_t more[3];
	} r{};
	rnh_t a{}, b{};
	a.rnh_index = 901;
	b.rnh_index = 902;
	r.rt.rt_type = 1;
	r.rt.rt_plen = 24;
	r.rt.rt_prefix[0] = 10;
	r.rt.rt_nh = &a;
	auto rt_state = [&]() {
		EXPECT_EQ(rts_rtmput(4, 1, 2, 0, &r.rt, nullptr, 0, &list), 0);
		void *m = last();
		uint32_t idr = state(2, m, false), tlv = state(2, m, true);
		EXPECT_EQ(idr, tlv);
		return idr;
	};
	uint32_t base = rt_state();
	r.rt.rt_nh = &b;
	uint32_t other = rt_state();
	EXPECT_NE(other, base) << "another next hop";
	r.rt.rt_flags = 0x4;
	EXPECT_NE(rt_state(), other) << "other flags";
}

// A route's unit is part of its key (a neighbour's host route may stand
// on two units at once while it moves): the client reads it from the
// route's messages and from its delete, which is built from the snapshot
// alone, in both forms.
TEST_F(MirrorState, RouteKeyHoldsItsUnitInAddAndDelete)
{
	struct {
		rtentry_t rt;
		uint32_t more[3];
	} r{};
	rnh_t a{};
	a.rnh_index = 903;
	a.rnh_type = RNH_HOLD;
	r.rt.rt_type = 9;
	r.rt.rt_plen = 32;
	const uint8_t addr[4] = {192, 0, 2, 150};
	memcpy(r.rt.rt_prefix, addr, 4);
	r.rt.rt_nh = &a;
	alignas(8) static uint8_t snap_buf[sizeof(rt_snapshot) + 4];
	auto *snap = (rt_snapshot *)snap_buf;
	for (uint32_t unit : {128u, 130u}) {
		r.rt.rt_ifindex = unit;
		ASSERT_EQ(rts_rtmput(1, 1, 2, 0, &r.rt, nullptr, 0, &list), 0);
		void *add = last();
		*snap = {};
		snap->rs_type = 9;
		snap->rs_nh_type = RNH_HOLD;
		snap->rs_nh_index = 903;
		snap->rs_word_a = unit;
		snap->rs_plen = 32;
		memcpy(snap->rs_prefix, addr, 4);
		ASSERT_EQ(rts_rtdelmput(snap, 2, 0, 0, &list), 0);
		void *del = last();
		for (bool tlv : {false, true}) {
			SCOPED_TRACE(testing::Message() << "unit " << unit << (tlv ? " tlv" : " idr"));
			rc_obj o = decoded(2, add, tlv), d = decoded(2, del, tlv);
			EXPECT_EQ(o.ifl_index, unit);
			EXPECT_EQ(d.ifl_index, unit);
			EXPECT_EQ(d.rt_type, o.rt_type);
			EXPECT_EQ(d.plen, 32);
			EXPECT_EQ(memcmp(d.addr, addr, 4), 0);
			EXPECT_EQ(memcmp(o.addr, addr, 4), 0);
		}
	}
}

} // namespace
