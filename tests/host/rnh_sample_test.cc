// Sample next hops: members sorted by their descriptors' indexes and
// shared (either order gives one next hop, 17 with it, a lookup finds it),
// the refusals of malformed requests and refused port types, the address
// block kept byte for byte, and output that copies the packet to every
// member.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_sample.h"
#include "rnh_fixture.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

std::vector<std::pair<rnh_t *, struct mbuf *>> sent;

int counting_output(rnh_t *nh, struct mbuf *m, int)
{
	sent.push_back({nh, m});
	return 0;
}

struct RnhSample : rnhfix::State {
	rtb_t *t0 = nullptr;
	std::vector<rnh_t *> members;
	std::vector<rnh_sample_nh_desc> descs;
	ifd_t dev{};
	ifl_t ifl{};
	iff_t iff{};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(t0, nullptr);
		for (uint32_t i = 0; i < 18; i++) {
			rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
			ASSERT_NE(m, nullptr);
			m->rnh_type = RNH_UNICAST;
			m->rnh_output = counting_output;
			members.push_back(m);
		}
		ifl.ifl_dev = &dev;
		iff.iff_ifl = &ifl;
		sent.clear();
	}
	void TearDown() override
	{
		rnh_noref_cleanup();
		rnhfix::State::TearDown();
		for (rnh_t *m : members)
			free(m, M_RTNEXTHOP);
	}
	static rnh_sample_nh_desc desc(uint32_t index)
	{
		rnh_sample_nh_desc d{};
		d.sd_len = RNH_SAMPLE_DESC_LEN;
		d.sd_type = RNH_UNICAST;
		d.sd_nh_index = index;
		return d;
	}
	struct rnh_req req(uint32_t op, std::initializer_list<int> which)
	{
		descs.clear();
		for (int i : which)
			descs.push_back(desc(members[i]->rnh_index));
		struct rnh_req r{};
		r.rnh_req_op = op;
		r.rnh_req_af = 2;
		r.rnh_req_type = RNH_SAMPLE;
		r.rnh_req_minfo_kind = RNH_SAMPLE_INFO_KIND;
		r.rnh_req_minfo_len = (uint16_t)(descs.size() * RNH_SAMPLE_DESC_LEN);
		r.rnh_req_members = descs.data();
		return r;
	}
	void release(rnh_t *nh)
	{
		rnh_ref(nh);
		rnh_unref(nh);
	}
	bool nothing_held()
	{
		for (rnh_t *m : members)
			if (m->rnh_refcnt != 0)
				return false;
		return true;
	}
};

TEST_F(RnhSample, EitherOrderGivesOneSharedNextHop)
{
	const uint8_t block[8] = {10, 0, 0, 1, 0, 0, 7, 0};   // zero bytes inside
	struct rnh_req r = req(RNH_REQ_ADD, {1, 0});
	r.rnh_req_block = block;
	r.rnh_req_block_len = sizeof block;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	auto *s = (struct rnh_sample *)nh;
	EXPECT_EQ(nh->rnh_type, RNH_SAMPLE);
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	ASSERT_EQ(s->rs_count, 2);
	EXPECT_EQ(s->rs_members[0], members[0]) << "members in the order of their indexes";
	EXPECT_EQ(s->rs_members[1], members[1]);
	EXPECT_EQ(s->rs_block_len, 2);
	EXPECT_EQ(memcmp(s->rs_block, block, sizeof block), 0) << "block cut at a zero byte";
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);

	rnh_t *again = nullptr;
	r = req(RNH_REQ_ADD, {0, 1});
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &again), EEXIST);
	EXPECT_EQ(again, nh);
	r = req(RNH_REQ_GET, {1, 0});
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &again), 0);
	EXPECT_EQ(again, nh);
	r = req(RNH_REQ_GET, {0, 2});
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &again), ENOENT);
	EXPECT_EQ(again, nullptr);
	EXPECT_EQ(members[0]->rnh_refcnt, 1u) << "lookups and equal requests take nothing";
	EXPECT_EQ(members[2]->rnh_refcnt, 0u);

	release(nh);
	EXPECT_TRUE(nothing_held());
	r = req(RNH_REQ_GET, {0, 1});
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &again), ENOENT) << "freed one still found";
}

TEST_F(RnhSample, RefusedRequestsTakeNothing)
{
	struct Row {
		const char *what;
		int want;
		void (*edit)(RnhSample &, struct rnh_req &);
		rtb_t *table = nullptr; // filled below, where a row does not give one
	};
	rnh_t *disc = members[17];
	disc->rnh_type = RNH_DISCARD;
	const uint8_t big[132] = {};
	static const uint8_t *bigp;
	bigp = big;
	Row rows[] = {
	    {"another info kind", EINVAL, [](RnhSample &, rnh_req &r) { r.rnh_req_minfo_kind = 3; }},
	    {"one member", EINVAL, [](RnhSample &, rnh_req &r) { r.rnh_req_minfo_len = 140; }},
	    {"short descriptor", EINVAL,
	     [](RnhSample &t, rnh_req &) { t.descs[1].sd_len = 139; }},
	    {"two equal indexes", EINVAL,
	     [](RnhSample &t, rnh_req &) { t.descs[1].sd_nh_index = t.descs[0].sd_nh_index; }},
	    {"type 0 without an index", EINVAL,
	     [](RnhSample &t, rnh_req &) { t.descs[0] = {}, t.descs[0].sd_len = 140; }},
	    {"type 3 on a master", EINVAL, [](RnhSample &t, rnh_req &) { t.descs[1].sd_type = 3; }},
	    {"a discard member", EINVAL,
	     [](RnhSample &t, rnh_req &) { t.descs[1].sd_nh_index = t.members[17]->rnh_index; }},
	    {"padding past the block", EINVAL,
	     [](RnhSample &t, rnh_req &r) {
		     t.descs[1].sd_len = 141;
		     r.rnh_req_minfo_len = 140 + 142;
	     }},
	    {"block over 32 words", EINVAL,
	     [](RnhSample &, rnh_req &r) {
		     r.rnh_req_block = bigp;
		     r.rnh_req_block_len = 132;
	     }},
	    {"op 2", EOPNOTSUPP, [](RnhSample &, rnh_req &r) { r.rnh_req_op = 2; }},
	    {"no route table", ENOPROTOOPT, [](RnhSample &, rnh_req &) {}, nullptr},
	};
	for (Row &w : rows)
		if (w.table == nullptr && strcmp(w.what, "no route table") != 0)
			w.table = t0;
	for (const Row &w : rows) {
		struct rnh_req r = req(RNH_REQ_ADD, {0, 1});
		w.edit(*this, r);
		rnh_t *nh = nullptr;
		EXPECT_EQ(rnh_sample_request(&r, w.table, nullptr, &nh), w.want) << w.what;
		EXPECT_EQ(nh, nullptr) << w.what;
		EXPECT_TRUE(nothing_held()) << w.what;
	}
	// Seventeen members are too many; sixteen are not.
	struct rnh_req r = req(RNH_REQ_ADD, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
	rnh_t *nh = nullptr;
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), E2BIG);
	r.rnh_req_minfo_len -= RNH_SAMPLE_DESC_LEN;
	ASSERT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), 0);
	EXPECT_EQ(((struct rnh_sample *)nh)->rs_count, 16);
	release(nh);
	EXPECT_TRUE(nothing_held());
}

TEST_F(RnhSample, PortTypesOfMembers)
{
	// Port types a sampling target may not sit on, typed apart from the
	// kernel's list.
	const std::set<uint16_t> refused = {0,   29,  30,  37,  79,  80,  97,  104, 106, 107,
					    108, 116, 126, 129, 132, 141, 142, 153, 160, 162};
	for (uint16_t pt = 0; pt < 200; pt++)
		EXPECT_EQ(rnh_sample_port_type_refused(pt) != 0, refused.count(pt) != 0) << pt;
	members[1]->rnh_iff = &iff;
	for (uint16_t pt : {37, 1}) {
		dev.ifd_media.ifm_porttype = pt;
		struct rnh_req r = req(RNH_REQ_ADD, {0, 1});
		rnh_t *nh = nullptr;
		int e = rnh_sample_request(&r, t0, nullptr, &nh);
		EXPECT_EQ(e, pt == 37 ? EINVAL : 0) << pt;
		if (nh != nullptr)
			release(nh);
		EXPECT_TRUE(nothing_held());
	}
	members[1]->rnh_iff = nullptr;
}

TEST_F(RnhSample, OutputCopiesToEveryMember)
{
	struct rnh_req r = req(RNH_REQ_ADD, {2, 0, 1});
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), 0);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	m->m_len = m->m_pkthdr.len = 60;
	memset(mtod(m, char *), 0x5a, 60);
	EXPECT_EQ(nh->rnh_output(nh, m, 0), 0);
	ASSERT_EQ(sent.size(), 3u);
	std::set<struct mbuf *> distinct;
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(sent[i].first, members[i]);
		EXPECT_EQ(members[i]->rnh_packets, 1u);
		EXPECT_EQ(members[i]->rnh_bytes, 60u);
		EXPECT_EQ(sent[i].second->m_pkthdr.len, 60);
		EXPECT_EQ(mtod(sent[i].second, uint8_t *)[59], 0x5a);
		distinct.insert(sent[i].second);
	}
	EXPECT_EQ(distinct.size(), 3u) << "one packet handed to several members";
	EXPECT_EQ(sent[2].second, m) << "the last member takes the packet itself";
	for (auto &p : sent)
		m_freem(p.second);
	sent.clear();
	// One member's output failing makes the result 22; every member is
	// still offered the packet.
	members[0]->rnh_output = [](rnh_t *, struct mbuf *pk, int) {
		m_freem(pk);
		return 55;
	};
	m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	m->m_len = m->m_pkthdr.len = 10;
	EXPECT_EQ(nh->rnh_output(nh, m, 0), EINVAL);
	EXPECT_EQ(sent.size(), 2u);
	EXPECT_EQ(members[0]->rnh_packets, 2u);
	for (auto &p : sent)
		m_freem(p.second);
	members[0]->rnh_output = counting_output;
	release(nh);

	// Without members nothing is offered; the packet is dropped and the
	// result is 0.
	struct rnh_sample empty {};
	empty.rs_common.rnh_type = RNH_SAMPLE;
	sent.clear();
	u_int mbufs = mbstat.m_mbufs;
	m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	m->m_len = m->m_pkthdr.len = 10;
	EXPECT_EQ(rnh_sample_output(&empty.rs_common, m, 0), 0);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(mbstat.m_mbufs, mbufs) << "the packet is freed";
	EXPECT_EQ(rnh_sample_get_minmtu_rnh(&empty.rs_common, nullptr), nullptr);

	// No memory for the candidate: 12, and nothing is held.
	r = req(RNH_REQ_ADD, {5, 6});
	fake::malloc_budget = 0;
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_TRUE(nothing_held());
}

// A gateway descriptor's address must be longer than one byte.
TEST_F(RnhSample, GatewayAddressOfOneByteIsRefused)
{
	struct rnh_req r = req(RNH_REQ_ADD, {0, 1});
	uint8_t one[1] = {1};
	struct sockaddr_idl gw = {};
	gw.sa = (struct sockaddr *)one;
	descs[1].sd_gw = &gw;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &out), EINVAL);
	EXPECT_EQ(out, nullptr);
	EXPECT_TRUE(nothing_held());
}

// At most 16 members: a 17th descriptor fails the request with 7 and
// takes nothing.
TEST_F(RnhSample, SeventeenMembersAreTooMany)
{
	struct rnh_req r = req(RNH_REQ_ADD, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &out), E2BIG);
	EXPECT_EQ(out, nullptr);
	EXPECT_TRUE(nothing_held());
	r = req(RNH_REQ_ADD, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
	ASSERT_EQ(rnh_sample_request(&r, t0, nullptr, &out), 0);
	ASSERT_NE(out, nullptr);
	release(out);
	EXPECT_TRUE(nothing_held());
}

// The block holds up to 32 words: 128 bytes are kept whole, one more is
// refused and takes nothing.
TEST_F(RnhSample, BlockOfThirtyTwoWords)
{
	std::vector<uint8_t> block(129);
	for (size_t i = 0; i < block.size(); i++)
		block[i] = (uint8_t)(i + 1);
	struct rnh_req r = req(RNH_REQ_ADD, {3, 4});
	r.rnh_req_block = block.data();
	r.rnh_req_block_len = 129;
	rnh_t *nh = nullptr;
	EXPECT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), EINVAL);
	EXPECT_EQ(nh, nullptr);
	EXPECT_TRUE(nothing_held());
	r.rnh_req_block_len = 128;
	uint32_t table_refs = t0->rtb_refcnt;
	ASSERT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), 0);
	auto *s = (struct rnh_sample *)nh;
	EXPECT_EQ(s->rs_block_len, 32);
	EXPECT_EQ(memcmp(s->rs_block, block.data(), 128), 0);
	// Attached like every next hop: a generation, announced as a sample.
	EXPECT_NE(nh->rnh_gen, 0u);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_SAMPLE);
	// It sends on the table's local family and holds the table.
	ASSERT_NE(iff_find(local_ifl_find(0), 2), nullptr);
	EXPECT_EQ(nh->rnh_iff, iff_find(local_ifl_find(0), 2));
	EXPECT_EQ(t0->rtb_refcnt, table_refs + 1);
	uint32_t index = nh->rnh_index;
	release(nh);
	EXPECT_EQ(t0->rtb_refcnt, table_refs);
	EXPECT_EQ(rnh_lookup_check(index), nullptr) << "its index is given up";
	EXPECT_TRUE(nothing_held());
}

// The smallest MTU among the members with an interface family: the
// first one held, replaced only by a strictly lower one; a held MTU of 0
// counts as none. A member's own min-MTU function answers for it.
TEST_F(RnhSample, SmallestMtuMember)
{
	static ifl_t ifls[4];
	static iff_t iffs[4];
	const uint32_t mtus[4] = {0, 1500, 1400, 1400};
	for (int i = 0; i < 4; i++) {
		ifls[i] = {};
		iffs[i] = {};
		ifls[i].ifl_mtu = mtus[i];
		ifls[i].ifl_dev = &dev;
		iffs[i].iff_ifl = &ifls[i];
	}
	dev.ifd_media.ifm_porttype = 1;
	struct rnh_req r = req(RNH_REQ_ADD, {7, 8, 9, 10, 11});
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_sample_request(&r, t0, nullptr, &nh), 0);
	auto *s = (struct rnh_sample *)nh;
	ASSERT_EQ(s->rs_count, 5);
	// Slot order: none, MTU 0, 1500, 1400, 1400 (the first 1400 stays).
	s->rs_members[1]->rnh_iff = &iffs[0];
	s->rs_members[2]->rnh_iff = &iffs[1];
	s->rs_members[3]->rnh_iff = &iffs[2];
	s->rs_members[4]->rnh_iff = &iffs[3];
	EXPECT_EQ(rnh_sample_get_minmtu_rnh(nh, nullptr), s->rs_members[3]);
	// A member that names another for its MTU.
	static rnh_t *deeper;
	deeper = members[12];
	deeper->rnh_iff = &iffs[2];
	ifls[2].ifl_mtu = 1200;
	s->rs_members[0]->rnh_minmtu = [](rnh_t *, uint32_t *) { return deeper; };
	EXPECT_EQ(rnh_sample_get_minmtu_rnh(nh, nullptr), deeper);
	s->rs_members[0]->rnh_minmtu = nullptr;
	// Members without families: none.
	for (int i = 1; i < 5; i++)
		s->rs_members[i]->rnh_iff = nullptr;
	deeper->rnh_iff = nullptr;
	EXPECT_EQ(rnh_sample_get_minmtu_rnh(nh, nullptr), nullptr);
	EXPECT_EQ(rnh_sample_get_minmtu_rnh(members[13], nullptr), nullptr) << "another kind";

	// A member without an output function drops its copy and fails the
	// result.
	members[9]->rnh_output = nullptr;
	u_int mbufs = mbstat.m_mbufs;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	m->m_len = m->m_pkthdr.len = 10;
	EXPECT_EQ(nh->rnh_output(nh, m, 0), EINVAL);
	EXPECT_EQ(sent.size(), 4u);
	for (auto &p : sent)
		m_freem(p.second);
	sent.clear();
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	members[9]->rnh_output = counting_output;
	dev.ifd_media.ifm_porttype = 0;
	release(nh);
}

} // namespace
