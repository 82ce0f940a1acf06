// Next-hop replication records: a client that saw a next hop's add gets a
// delete built from the snapshot after the next hop is gone (ASan sees any
// read of the freed next hop); an IPv6 gateway, longer than the snapshot's
// 16-byte slot, is kept whole in a block of its own and carried with its
// own length; info and log read the snapshot.

#include <gtest/gtest.h>

#include <cstring>

#include "ifstate_fixture.h"
#include "idl/idl_gen.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/core/rtsock_msg.h"

using ifstest::IfsTest;

extern "C" {
struct rnh_snapshot;
struct rnh_snapshot *rts_rnh_ifstate_snapshot(struct ifstate *ifs);
int rts_rnhdelmput(const struct rnh_snapshot *s, struct mbuf **chain);
}

namespace {

struct RnhIfs : IfsTest {
	void *owner = nullptr;
	struct ifstate_client *cl = nullptr;
	void SetUp() override
	{
		IfsTest::SetUp();
		ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType,
						  1ULL << RTS_IFSTATE_RNH, 0, 0, 0, 0, "t", 0xffff),
			  0);
		cl = (struct ifstate_client *)owner;
	}
	void TearDown() override
	{
		drain();
		rts_ifstate_client_close(cl);
		IfsTest::TearDown();
	}
	void drain()
	{
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	}
};

TEST_F(RnhIfs, DeleteCarriesTheWholeLongAddress)
{
	struct Row {
		uint8_t len;
		uint8_t af;
	} const rows[] = {{16, 2}, {28, 28}};
	for (const Row &row : rows) {
		auto *nh = (rnh_t *)malloc(sizeof(rnh_t), M_TEMP, M_WAITOK | M_ZERO);
		auto *addr = (uint8_t *)malloc(row.len, M_TEMP, M_WAITOK | M_ZERO);
		addr[0] = row.len;
		addr[1] = row.af;
		for (int i = 2; i < row.len; i++)
			addr[i] = (uint8_t)(0xa0 + i);
		nh->rnh_addr = (struct sockaddr *)addr;
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_af = row.af;
		nh->rnh_index = 5000u + row.len;
		nh->rnh_gen = 41;
		ASSERT_EQ(rts_rnh_ifstate_attach(nh), 0);
		struct ifstate *rec = nh->rnh_ifstate;
		ASSERT_NE(rec, nullptr);
		drain();
		rts_rnh_ifstate_detach(nh);
		free(addr, M_TEMP);
		free(nh, M_TEMP);
		char line[100];
		rts_rnh_methods.log(rec, "T", line, sizeof line, 1);
		char want[100];
		snprintf(want, sizeof want, "T  NHOP: af %d idx %u type 2\n", row.af,
			 5000u + row.len);
		EXPECT_STREQ(line, want);
		EXPECT_EQ(rts_ifstate_info(rec, nullptr), 48);
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rnhdelmput(rts_rnh_ifstate_snapshot(rec), &chain), 0);
		const auto *m = mtod(chain, const rnh_msg *);
		EXPECT_EQ(m->rnhm_hdr.rtm_op, 3);
		EXPECT_EQ(m->rnhm_hdr.rtm_msglen, 448u);
		EXPECT_EQ(m->rnhm_nh_index.index, 5000u + row.len);
		ASSERT_EQ(m->rnhm_gateways.count, 1u);
		const auto *sa = (const uint8_t *)m->rnhm_gateways.items[0].sa;
		EXPECT_EQ(sa[0], row.len);
		EXPECT_EQ(sa[row.len - 1], (uint8_t)(0xa0 + row.len - 1));
		ASSERT_EQ(m->rnhm_hdr.rtm_info.count, 1u);
		EXPECT_EQ(m->rnhm_hdr.rtm_info.items[0]->code, 0x200000cu);
		rtsm_mbuf_free(chain);
		drain();
	}
}

} // namespace
