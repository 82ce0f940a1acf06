// The next-hop message as rts_rnhmput builds it: header and fields, the
// attachments in their order (generation always, the adders pattern only
// with its kernel flag), the gateway, the reply's place in the caller's
// list; and the pointer order used to sort next hops.

#include <gtest/gtest.h>

#include <cstdlib>

#include "rtsock_fixture.h"

#include "net/rnh.h"
#include "net/rnh_request.h"

extern "C" int nh_idx_dups;

namespace {

using rtstest::RtsTest;

struct RtsRnhPut : RtsTest {
	rnh_t nh{};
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
	const rnh_msg &put(int op = 4)
	{
		EXPECT_EQ(rts_rnhmput(op, 66, &nh, 0, &list), 0);
		struct mbuf *last = list;
		while (last->m_nextpkt != nullptr)
			last = last->m_nextpkt;
		return *mtod(last, const rnh_msg *);
	}
};

TEST_F(RtsRnhPut, HeaderFieldsAndGeneration)
{
	nh.rnh_index = 4242;
	nh.rnh_type = RNH_REJECT;
	nh.rnh_flags = 0x04;
	nh.rnh_af = 28;
	nh.rnh_gen = 77;
	nh.rnh_table_id = 9;
	nh.rnh_kflags = 0x10;
	const rnh_msg &m = put(5);
	EXPECT_EQ(m.rnhm_hdr.rtm_version, 109);
	EXPECT_EQ(m.rnhm_hdr.rtm_type, 10);
	EXPECT_EQ(m.rnhm_hdr.rtm_op, 5);
	EXPECT_EQ(m.rnhm_hdr.rtm_seq, 66u);
	EXPECT_EQ(m.rnhm_hdr.rtm_msglen, 448u);
	EXPECT_EQ(m.rnhm_hdr.rtm_hdrlen, 448);
	EXPECT_EQ(m.rnhm_nh_index.index, 4242u);
	EXPECT_EQ(m.rnhm_type, RNH_REJECT);
	EXPECT_EQ(m.rnhm_flags, 0x04);
	EXPECT_EQ(m.rnhm_af, 28);   // no interface family: the next hop's own
	EXPECT_EQ(m.rnhm_table_id, 9);
	EXPECT_EQ(m.rnhm_flags2, 0x10u);
	EXPECT_EQ(m.rnhm_has_tlvs, 1);
	ASSERT_EQ(m.rnhm_hdr.rtm_info.count, 1u);
	const rts_msg_info *g = m.rnhm_hdr.rtm_info.items[0];
	EXPECT_EQ(g->code, 0x200000cu);
	uint32_t gen;
	memcpy(&gen, g->body.raw, 4);
	EXPECT_EQ(gen, 77u);
	EXPECT_EQ(m.rnhm_gateways.count, 0u);
}

TEST_F(RtsRnhPut, AddersPatternFollowsItsFlagAndGatewayItsAddress)
{
	// The pattern table, this case's own unless a fixture made it.
	const bool own_table = nh_adders_itable == nullptr;
	if (own_table)
		rnh_adders_lookup_init();
	uint16_t idx = 0;
	const uint64_t pattern = (1ull << 2) | (1ull << 33);
	ASSERT_EQ(rnh_insert_adder_pattern(pattern, &idx, 1), 0);
	nh.rnh_adders_idx = idx;
	nh.rnh_kflags = 0x200;
	alignas(4) uint8_t gw[16] = {16, 2, 0, 0, 192, 0, 2, 1};
	nh.rnh_addr = (struct sockaddr *)gw;
	const rnh_msg &m = put();
	ASSERT_EQ(m.rnhm_hdr.rtm_info.count, 2u);
	EXPECT_EQ(m.rnhm_hdr.rtm_info.items[0]->code, 0x200000cu);
	EXPECT_EQ(m.rnhm_hdr.rtm_info.items[1]->code, 0x2000005u);
	uint64_t got;
	memcpy(&got, m.rnhm_hdr.rtm_info.items[1]->body.raw, 8);
	EXPECT_EQ(got, pattern);
	ASSERT_EQ(m.rnhm_gateways.count, 1u);
	EXPECT_EQ(m.rnhm_gateways.items[0].sa, (const struct sockaddr *)gw);
	rnh_update_adder_pattern_refcnt(idx, -1);
	// A next hop whose flags byte says no info travels without its gateway.
	nh.rnh_flags = 0x02;
	EXPECT_EQ(put().rnhm_gateways.count, 0u);
	// Each build lands at the end of the caller's list.
	int n = 0;
	for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt)
		n++;
	EXPECT_EQ(n, 2);
	if (own_table)
		rnh_adders_lookup_fini();
}

TEST(RnhIdxCmp, PointerOrderAndDuplicateMark)
{
	rnh_t a[3];
	rnh_t *v[4] = {&a[2], &a[0], &a[1], &a[0]};
	nh_idx_dups = 0;
	qsort(v, 3, sizeof v[0], rnh_idx_cmp);
	EXPECT_TRUE(v[0] == &a[0] && v[1] == &a[1] && v[2] == &a[2]);
	EXPECT_EQ(rnh_idx_cmp(&v[0], &v[3]), 0);
	EXPECT_EQ(nh_idx_dups, 1);
}

} // namespace
