// Delete messages of routes, route tables and next hops as a replication client
// reads them: the kernel's builders fill them from a snapshot, the
// generated codec encodes them in IDR form, and the bytes must equal those
// of an independent encoder (delmsg_ref.py) written from the message
// layouts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "delmsg_ref.h"
#include "fake_kmem.h"
#include "idl/idl_gen.h"
#include "kern_fixture.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

struct rtb_snapshot;
struct rnh_snapshot;
extern "C" int rts_rtbdelmput(const struct rtb_snapshot *s, struct mbuf **chain);
extern "C" int rts_rnhdelmput(const struct rnh_snapshot *s, struct mbuf **chain);
extern "C" int rts_rnh_comp_delmput(const struct rnh_snapshot *s, struct mbuf **chain);
extern "C" uint32_t rts_rnh_comp_delmlen(const struct rnh_snapshot *s);
extern "C" uint32_t rts_rnhdelmlen(const struct rnh_snapshot *s);

namespace {

struct DelMsg : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		fake::kmem_boot();
		if (zone_mbuf == nullptr)
			mbuf_init(nullptr);
	}
	void TearDown() override
	{
		rtsm_cache_drain();
		kfix::leave();
	}
	// The envelope a client reading IDR gets for the message at the
	// chain's head.
	static std::vector<uint8_t> idr(struct mbuf *chain, int type)
	{
		rts_msg env{};
		env.type = (uint32_t)type;
		env.body.ref = mtod(chain, void *);
		std::vector<uint8_t> out(2048);
		uint32_t n = idr_encode_rts_msg_0(&env, out.data(), (uint32_t)out.size());
		out.resize(n);
		return out;
	}
};

// The offsets where two images differ, for a readable failure.
std::string differences(const std::vector<uint8_t> &got, const uint8_t *want, size_t len)
{
	std::string out;
	char b[48];
	for (size_t i = 0; i < got.size() && i < len; i++)
		if (got[i] != want[i]) {
			snprintf(b, sizeof b, " @%zu got 0x%02x want 0x%02x", i, got[i], want[i]);
			out += b;
		}
	if (got.size() != len)
		out += " sizes " + std::to_string(got.size()) + " " + std::to_string(len);
	return out;
}

TEST_F(DelMsg, RouteDeletesMatchTheReference)
{
	for (size_t i = 0; i < del_route_ncases; i++) {
		const DelRouteCase &c = del_route_cases[i];
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> mem(sizeof(struct rt_snapshot) + 8);
		auto *s = (struct rt_snapshot *)mem.data();
		s->rs_type = c.type;
		s->rs_nh_type = c.nh_type;
		s->rs_lrid = c.lrid;
		s->rs_nh_index = c.nh_index;
		s->rs_word_a = c.word_a;
		s->rs_plen = c.plen;
		s->rs_table_id = c.table;
		s->rs_flags = c.flags;
		memcpy(s->rs_prefix, c.prefix, (c.plen + 7u) / 8u);
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtdelmput(s, c.af, c.cookie, c.word, &chain), 0);
		std::vector<uint8_t> got = idr(chain, 2);
		rtsm_mbuf_free(chain);
		EXPECT_EQ(differences(got, c.bytes, c.len), "");
	}
}

TEST_F(DelMsg, TableDeletesMatchTheReference)
{
	for (size_t i = 0; i < del_table_ncases; i++) {
		const DelTableCase &c = del_table_cases[i];
		SCOPED_TRACE(c.name);
		// The snapshot has the table info block's layout.
		uint8_t snap[276] = {};
		memcpy(snap, &c.id, 2);
		memcpy(snap + 2, &c.attr16, 2);
		memcpy(snap + 4, &c.attr32, 4);
		snap[8] = c.af;
		snap[9] = c.byte9;
		memcpy(snap + 16, &c.lrid, 2);
		strncpy((char *)snap + 18, c.table_name, 127);
		strncpy((char *)snap + 146, c.lr_name, 127);
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtbdelmput((const struct rtb_snapshot *)snap, &chain), 0);
		std::vector<uint8_t> got = idr(chain, 1);
		rtsm_mbuf_free(chain);
		EXPECT_EQ(differences(got, c.bytes, c.len), "");
	}
}

TEST_F(DelMsg, NextHopDeletesMatchTheReference)
{
	for (size_t i = 0; i < del_nh_ncases; i++) {
		const DelNhCase &c = del_nh_cases[i];
		SCOPED_TRACE(c.name);
		// The snapshot's layout, without an address (its slot at 56 is
		// empty) or a long one (the pointer after the kind's part).
		alignas(4) uint8_t snap[512] = {};
		snap[0] = (uint8_t)c.type;
		snap[1] = (uint8_t)c.byte1;
		snap[2] = (uint8_t)c.af;
		snap[3] = (uint8_t)c.byte3;
		memcpy(snap + 8, &c.nh_index, 4);
		memcpy(snap + 12, &c.gen, 4);
		memcpy(snap + 16, &c.w16, 4);
		memcpy(snap + 20, &c.w20, 4);
		snap[28] = (uint8_t)c.subtype;
		snap[29] = (uint8_t)c.flags;
		memcpy(snap + 32, &c.w32, 4);
		memcpy(snap + 44, &c.w44, 4);
		snap[48] = (uint8_t)c.target;
		memcpy(snap + 52, &c.ifl_index, 4);
		struct mbuf *chain = nullptr;
		EXPECT_EQ(rts_rnhdelmlen((const struct rnh_snapshot *)snap), 448u);
		ASSERT_EQ(rts_rnhdelmput((const struct rnh_snapshot *)snap, &chain), 0);
		std::vector<uint8_t> got = idr(chain, 10);
		rtsm_mbuf_free(chain);
		EXPECT_EQ(differences(got, c.bytes, c.len), "");
	}
}

// A composite next hop's delete is the 80-byte composite form: the legacy
// header and the snapshot's values at the message's own offsets, every
// other byte zero.
TEST_F(DelMsg, CompositeDeleteIsTheEightyByteForm)
{
	alignas(4) uint8_t snap[512] = {};
	snap[0] = 24;                             // type
	snap[2] = 28;                             // family
	snap[3] = 0x5a;                           // byte 3
	const uint32_t index = 0x01020304, w32 = 0x2000001, w40 = 0xdeadbeef;
	memcpy(snap + 8, &index, 4);
	snap[28] = 9;                             // subtype
	snap[29] = 0xe4;                          // flags byte
	memcpy(snap + 32, &w32, 4);
	memcpy(snap + 40, &w40, 4);
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rnh_comp_delmput((const struct rnh_snapshot *)snap, &chain), 0);
	ASSERT_NE(chain, nullptr);
	ASSERT_GE(chain->m_len, 80);
	const uint8_t *m = mtod(chain, const uint8_t *);
	uint8_t want[80] = {};
	want[4] = 99, want[5] = 83, want[6] = 3; // version, type, delete; flags 0
	want[8] = 80;                             // total length
	want[20] = 80;                            // header length
	want[40] = 0xe4;
	memcpy(want + 44, &w32, 4);
	memcpy(want + 52, &index, 4);
	want[56] = 28;
	memcpy(want + 68, &w40, 4);
	want[72] = 9;
	want[76] = 0x5a;
	std::vector<uint8_t> got(m, m + 80);
	EXPECT_EQ(differences(got, want, sizeof want), "");
	EXPECT_EQ(chain->m_nextpkt, nullptr);
	rtsm_mbuf_free(chain);
}

// A multicast group route's delete (type 13) from the route snapshot: the
// prefix in whole words with the bits past its length cleared, an empty
// block for /0.
TEST_F(DelMsg, GroupRouteDeletesMatchTheReference)
{
	for (size_t i = 0; i < del_mgr_ncases; i++) {
		const DelMgrCase &c = del_mgr_cases[i];
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> mem(sizeof(struct rt_snapshot) + 8);
		auto *s = (struct rt_snapshot *)mem.data();
		s->rs_table_id = c.table;
		s->rs_nh_index = c.nh_index;
		s->rs_plen = c.plen;
		s->rs_type = 9;                     // read by no field of the message
		s->rs_flags = 0xffffffffu;
		memcpy(s->rs_prefix, c.prefix, (c.plen + 7u) / 8u);
		EXPECT_EQ(rts_mgrdelmlen(s), 52u + 4u * ((c.plen + 31u) / 32u));
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_mgrdelmput(s, c.af, &chain), 0);
		EXPECT_EQ(mtod(chain, const mgr_msg *)->mgr_hdr.rtm_msglen, rts_mgrdelmlen(s));
		std::vector<uint8_t> got = idr(chain, 13);
		rtsm_mbuf_free(chain);
		EXPECT_EQ(differences(got, c.bytes, c.len), "");
	}
}

// The composite form from snapshots laid out by their offsets, against the
// reference's plain record.
TEST_F(DelMsg, CompositeDeletesMatchTheReference)
{
	for (size_t i = 0; i < del_comp_ncases; i++) {
		const DelCompCase &c = del_comp_cases[i];
		SCOPED_TRACE(c.name);
		alignas(4) uint8_t snap[512] = {};
		snap[0] = 24;
		snap[2] = (uint8_t)c.af;
		snap[3] = (uint8_t)c.byte3;
		memcpy(snap + 8, &c.nh_index, 4);
		snap[28] = (uint8_t)c.subtype;
		snap[29] = (uint8_t)c.flags;
		memcpy(snap + 32, &c.w32, 4);
		memcpy(snap + 40, &c.w40, 4);
		const auto *sp = (const struct rnh_snapshot *)snap;
		EXPECT_EQ(rts_rnh_comp_delmlen(sp), 80u);
		EXPECT_EQ(rts_rnhdelmlen(sp), 80u) << "a composite's delete is the composite form";
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rnh_comp_delmput(sp, &chain), 0);
		ASSERT_GE(chain->m_len, 80);
		std::vector<uint8_t> got(mtod(chain, const uint8_t *), mtod(chain, const uint8_t *) + 80);
		rtsm_mbuf_free(chain);
		EXPECT_EQ(differences(got, c.bytes, c.len), "");
	}
}

} // namespace
