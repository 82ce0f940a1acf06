// The route message as rts_rtmput builds it from a route: fields by
// next-hop kind, the prefix's padding, the clone-source type, the
// reply's place in the caller's list; and the route listener registry.

#include <gtest/gtest.h>

#include "rtsock_fixture.h"

#include "net/route.h"

namespace {

using rtstest::RtsTest;

struct RtsRtPut : RtsTest {
	struct {
		rtentry_t rt;
		uint32_t more[3];
	} r{};
	rnh_t nh{};
	struct mbuf *list = nullptr;
	void SetUp() override
	{
		RtsTest::SetUp();
		r.rt.rt_nh = &nh;
		r.rt.rt_type = 1;
		r.rt.rt_flags = 0x1234;
		r.rt.rt_ifindex = 77;
		r.rt.rt_word1 = 11;
		r.rt.rt_word2 = 22;
		nh.rnh_index = 1001;
	}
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
	const rt_msg &put(int op = 4, const uint8_t *clone = nullptr)
	{
		EXPECT_EQ(rts_rtmput(op, 55, 2, 3, &r.rt, clone, 0, &list), 0);
		struct mbuf *last = list;
		while (last->m_nextpkt != nullptr)
			last = last->m_nextpkt;
		return *mtod(last, const rt_msg *);
	}
};

TEST_F(RtsRtPut, HeaderAndRouteFields)
{
	const rt_msg &m = put(4);
	EXPECT_EQ(m.rt_hdr.rtm_version, 104);
	EXPECT_EQ(m.rt_hdr.rtm_type, 2);
	EXPECT_EQ(m.rt_hdr.rtm_op, 4);
	EXPECT_EQ(m.rt_hdr.rtm_seq, 55u);
	EXPECT_EQ(m.rt_hdr.rtm_msglen, 228u);
	EXPECT_EQ(m.rt_hdr.rtm_hdrlen, 228);
	EXPECT_EQ(m.rt_table_id, 3);
	EXPECT_EQ(m.rt_af, 2);
	EXPECT_EQ(m.rt_type, 1);
	EXPECT_EQ(m.rt_nh_index.index, 1001u);
	EXPECT_EQ(m.rt_flags, 0x1234u);
	EXPECT_EQ(m.rt_ifl_index.index, 77u);
	EXPECT_EQ(m.rt_word25, 11);
	EXPECT_EQ(m.rt_word26, 22);
	EXPECT_EQ(m.rt_word33, 0u);
	EXPECT_EQ(m.rt_src_addr.len, 0u);
}

TEST_F(RtsRtPut, OutgoingIndexByNextHopKind)
{
	ifl_t unit{};
	unit.ifl_index = 42;
	iff_t fam{};
	fam.iff_ifl = &unit;
	rtb_t target{};
	target.rtb_id = 9;
	target.rtb_af = 28;
	struct rnh_table tnh{};
	struct Row {
		const char *what;
		uint8_t type, flags;
		bool table;
		uint32_t out;
		uint16_t target_af;
	} rows[] = {
	    {"discard through a family", RNH_DISCARD, 0, false, 42, 0},
	    {"unicast through a family", RNH_UNICAST, 0, false, 42, 0},
	    {"no interface (flag 0x02)", RNH_UNICAST, 0x02, false, 0, 0},
	    {"table next hop: the target table", RNH_TABLE, 0, true, 9, 28},
	    {"composite: the qualifier", RNH_COMPOSITE, 0, false, 77, 0},
	};
	for (const Row &row : rows) {
		rnh_t &n = row.table ? tnh.rt_common : nh;
		n = {};
		n.rnh_type = row.type;
		n.rnh_flags = row.flags;
		n.rnh_iff = &fam;
		n.rnh_index = 5;
		tnh.rt_rtb = &target;
		r.rt.rt_nh = &n;
		const rt_msg &m = put();
		EXPECT_EQ(m.rt_out_index.rtmi_index.index, row.out) << row.what;
		EXPECT_EQ(m.rt_target_af, row.target_af) << row.what;
		EXPECT_EQ(m.rt_nh_type, row.type) << row.what;
		EXPECT_EQ(m.rt_nh_flags, row.flags) << row.what;
	}
}

TEST_F(RtsRtPut, PrefixInWholeWords)
{
	struct Row {
		uint16_t plen;
		uint32_t len;
	} rows[] = {{0, 0}, {1, 4}, {24, 4}, {32, 4}, {33, 8}, {64, 8}, {65, 12}};
	memset(r.rt.rt_prefix, 0xff, 16);
	for (const Row &row : rows) {
		r.rt.rt_plen = row.plen;
		const rt_msg &m = put();
		EXPECT_EQ(m.rt_prefix.plen, row.plen);
		ASSERT_EQ(m.rt_prefix.addr.len, row.len) << row.plen;
		uint32_t bytes = (row.plen + 7u) / 8u;
		for (uint32_t i = 0; i < row.len; i++)
			EXPECT_EQ(m.rt_prefix.addr.data[i], i < bytes ? 0xff : 0) << row.plen << " " << i;
	}
}

TEST_F(RtsRtPut, CloneSourceMakesTypeThreeAndListGrowsAtItsEnd)
{
	static const uint8_t src[8] = {8, 2, 0, 0, 10, 0, 0, 1};
	put(1);
	const rt_msg &m = put(1, src);
	EXPECT_EQ(m.rt_hdr.rtm_type, 3);
	ASSERT_EQ(m.rt_src_addr.len, 8u);
	EXPECT_EQ(memcmp(m.rt_src_addr.data, src, 8), 0);
	EXPECT_EQ(mtod(list, const rt_msg *)->rt_hdr.rtm_type, 2) << "the first stays first";
}

TEST_F(RtsRtPut, GatewayOfTheNextHop)
{
	alignas(4) uint8_t sin[16] = {16, 2, 0, 0, 10, 0, 0, 1};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_addr = (struct sockaddr *)sin;
	const rt_msg &m = put();
	ASSERT_EQ(m.rt_gateways.count, 1u);
	EXPECT_EQ(m.rt_gateways.items[0].sa, (struct sockaddr *)sin);
	nh.rnh_addr = nullptr;
	EXPECT_EQ(put().rt_gateways.count, 0u);
}

// Eight listeners fit; a ninth is refused without disturbing them, and a
// removal keeps the others' order.
TEST_F(RtsRtPut, RouteListenerRegistry)
{
	static std::vector<int> heard;
	heard.clear();
	static rts_reporter_fn fns[9];
	static int tags[9];
	auto fn = [](void *arg, int, void *, uintptr_t, uintptr_t, uintptr_t) {
		heard.push_back(*(int *)arg);
		return 0;
	};
	int before = rts_rtlisteners;
	for (int i = 0; i < 9; i++) {
		tags[i] = i;
		fns[i] = fn;
	}
	int kept = 0;
	for (int i = 0; i < 9; i++)
		kept += rts_rtregister(0, fns[i], &tags[i]);
	EXPECT_EQ(kept, 8 - before);
	EXPECT_EQ(rts_rtlisteners, 8);
	rts_rtregister(1, fns[2], &tags[2]);
	EXPECT_EQ(rts_rtlisteners, 7);
	rts_rtreport(nullptr, 1, &r.rt, nullptr, nullptr);
	std::vector<int> want;
	for (int i = 0; i < 8 - before; i++)
		if (i != 2)
			want.push_back(i);
	EXPECT_EQ(heard, want);
	for (int i = 0; i < 9; i++)
		rts_rtregister(1, fns[i], &tags[i]);
	EXPECT_EQ(rts_rtlisteners, before);
}

// The network core reads typed attachments of the route request being
// served, only when the message says it carries them.
TEST_F(RtsRtPut, AttachmentsOfTheCurrentRequest)
{
	rt_msg m{};
	m.rt_hdr.rtm_type = 2;
	rts_msg_info vrrp{}, ifaddr{};
	vrrp.code = 0x5000004;
	vrrp.body.raw[0] = 7;
	vrrp.body.raw[1] = 9;
	ifaddr.code = 0x5000003;
	rts_msg_info *items[2] = {&ifaddr, &vrrp};
	m.rt_hdr.rtm_info = {items, 2};
	routecb_t rtcb{};
	rtcb.rtcb_cur_env = &m;
	current_rtcb = &rtcb;
	uint8_t got[2] = {0, 0};
	void *addr = nullptr;
	EXPECT_EQ(rt_set_arp_vrrp_from_tlv(got), 0) << "attachments flag clear";
	EXPECT_EQ(rt_get_ifaddr_tlv_from_rtcb(&addr), 0);
	m.rt_has_tlvs = 1;
	EXPECT_EQ(rt_set_arp_vrrp_from_tlv(got), 1);
	EXPECT_EQ(got[0], 7);
	EXPECT_EQ(got[1], 9);
	EXPECT_EQ(rt_get_ifaddr_tlv_from_rtcb(&addr), 1);
	EXPECT_EQ(addr, (void *)ifaddr.body.raw);
	m.rt_hdr.rtm_info.count = 0;
	EXPECT_EQ(rt_set_arp_vrrp_from_tlv(got), 0);
	current_rtcb = nullptr;
	EXPECT_EQ(rt_get_ifaddr_tlv_from_rtcb(&addr), 0);
}

} // namespace
