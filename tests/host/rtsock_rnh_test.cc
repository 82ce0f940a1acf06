// The next-hop message as rts_rnhmput builds it: header and fields, the
// attachments in their order (generation always, the adders pattern only
// with its kernel flag), the gateway, the reply's place in the caller's
// list; and the pointer order used to sort next hops.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "rtsock_fixture.h"

#include "net/if/if_iflist.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_sample.h"
#include "net/route/rt_table.h"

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
	EXPECT_EQ(m.rnhm_table_id, 0);   // a reject next hop names no table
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
	EXPECT_EQ(memcmp(m.rnhm_gateways.items[0].sa, gw, 8), 0);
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


// What the attachments of a message carry, code by code, in order.
std::vector<uint32_t> codes(const rnh_msg &m)
{
	std::vector<uint32_t> v;
	for (uint32_t i = 0; i < m.rnhm_hdr.rtm_info.count; i++)
		v.push_back(m.rnhm_hdr.rtm_info.items[i]->code);
	return v;
}

// A multirt next hop of 64 members reports every member index and the
// count, and its interface list as the next-hop info (discriminator 1,
// 32-bit indexes).
TEST_F(RtsRnhPut, MultirtMembersCountAndInterfaceList)
{
	static struct mnh m;
	static rnh_t kids[64];
	m = {};
	for (uint32_t i = 0; i < 64; i++) {
		kids[i] = {};
		kids[i].rnh_index = 1000 + i;
		m.mnh_children[i] = &kids[i];
	}
	m.mnh_num_children = 64;
	alignas(8) static uint8_t lbuf[sizeof(struct ifle) + 4 * sizeof(uint32_t)];
	auto *l = (struct ifle *)lbuf;
	memset(lbuf, 0, sizeof lbuf);
	l->ifle_count = 3;
	l->ifle_ifl_index[0] = 7;
	l->ifle_ifl_index[1] = 9;
	l->ifle_ifl_index[2] = 12;
	m.mnh_iflt = l;
	m.mnh_common.rnh_type = RNH_MULTIRT;
	m.mnh_common.rnh_index = 500;
	memcpy(&nh, &m.mnh_common, sizeof nh);
	ASSERT_EQ(rts_rnhmput(4, 1, &m.mnh_common, 0, &list), 0);
	const rnh_msg &r = *mtod(list, const rnh_msg *);
	EXPECT_EQ(r.rnhm_member_count, 64u);
	for (uint32_t i = 0; i < 64; i++)
		EXPECT_EQ(r.rnhm_members[i].index, 1000 + i) << i;
	EXPECT_EQ(r.rnhm_info.rnhi_type, 1u);
	EXPECT_EQ(r.rnhm_info_len, 12u);
	rnh_info_iflist u;
	memcpy(&u, r.rnhm_info.rnhi_u.raw, sizeof u);
	ASSERT_EQ(u.rnhiif_list.count, 3u);
	EXPECT_EQ(u.rnhiif_list.items[0].ifl_index, 7u);
	EXPECT_EQ(u.rnhiif_list.items[2].ifl_index, 12u);
}

// A next hop's request data travels as the opaque bytes and as the last
// attachment; a sample next hop's rate words as sample data and its
// members as 140-byte entries.
TEST_F(RtsRnhPut, OpaqueRecordAndSampleMembers)
{
	alignas(8) static uint8_t ob[sizeof(struct rnh_opaque_hdr) + 8];
	memset(ob, 0, sizeof ob);
	auto *oh = (struct rnh_opaque_hdr *)ob;
	oh->ro_type = RNH_OPAQUE_REQUEST;
	oh->ro_len = 6;
	memcpy(ob + sizeof *oh, "daemon", 6);
	static struct rnh_sample sm;
	static rnh_t m1;
	sm = {};
	m1 = {};
	m1.rnh_type = RNH_UNICAST;
	m1.rnh_index = 61;
	sm.rs_common.rnh_type = RNH_SAMPLE;
	sm.rs_common.rnh_index = 60;
	sm.rs_common.rnh_opaque = ob;
	sm.rs_count = 1;
	sm.rs_members[0] = &m1;
	sm.rs_block_len = 2;
	for (int i = 0; i < 8; i++)
		sm.rs_block[i] = (uint8_t)(0x10 + i);
	ASSERT_EQ(rts_rnhmput(4, 1, &sm.rs_common, 0, &list), 0);
	const rnh_msg &r = *mtod(list, const rnh_msg *);
	ASSERT_EQ(r.rnhm_blob.len, 6u);
	EXPECT_EQ(memcmp(r.rnhm_blob.data, "daemon", 6), 0);
	ASSERT_EQ(r.rnhm_sample_data.len, 8u);
	EXPECT_EQ(r.rnhm_sample_data.data[7], 0x17);
	EXPECT_EQ(r.rnhm_info.rnhi_type, 11u);
	EXPECT_EQ(r.rnhm_info_len, 140u);
	rnh_info_sample u;
	memcpy(&u, r.rnhm_info.rnhi_u.raw, sizeof u);
	ASSERT_EQ(u.rnhis_members.count, 1u);
	EXPECT_EQ(u.rnhis_members.items[0].rnhsl_size, 140);
	EXPECT_EQ(u.rnhis_members.items[0].rnhsl_nh_idx.nh_index, 61u);
	std::vector<uint32_t> c = codes(r);
	ASSERT_FALSE(c.empty());
	EXPECT_EQ(c.back(), 0x2000001u);
	opaque_data od;
	memcpy(&od, r.rnhm_hdr.rtm_info.items[c.size() - 1]->body.raw, sizeof od);
	EXPECT_EQ(od.data.len, 6u);
	EXPECT_EQ(memcmp(od.data.data, "daemon", 6), 0);
}

// The header's scope flag, the flags byte, the table id and the target
// fields as each kind of next hop reports them: an indirect next hop
// shows its own top three flag bits over its target's low five (or its
// own byte with 0x02 once a member went), and its target's table; a
// flood next hop adds 0x02 the same way; a table next hop names the table
// it leads into, which an indirect next hop over it also attaches; one
// over a composite fails with the composite service's refusal.
TEST_F(RtsRnhPut, ScopeFlagsAndTableByKind)
{
	struct Scope {
		uint32_t kflags;
		uint8_t want;
	} scopes[] = {
	    {RNHKF_PRIVATE, 0x01}, {RNHKF_CHASSIS_LOCAL, 0x04},
	    {RNHKF_PRIVATE | RNHKF_CHASSIS_LOCAL, 0x01}, {0, 0}};
	for (const Scope &c : scopes) {
		nh = {};
		nh.rnh_type = RNH_UNICAST;
		nh.rnh_kflags = c.kflags;
		EXPECT_EQ(put().rnhm_hdr.rtm_flags, c.want) << std::hex << c.kflags;
	}

	// The index table the targets are found in, this case's own unless a
	// fixture made it.
	struct Tables {
		bool made = rnhtable == nullptr;
		Tables()
		{
			if (made)
				nhid_init(wek->wek_props->nh_index_private,
				    wek->wek_props->nh_index_reserved);
		}
		~Tables()
		{
			if (made)
				nhid_fini();
		}
	} tables;
	static rtb_t tbl;
	tbl = {};
	tbl.rtb_id = 17;
	static struct rnh_table tnh;
	tnh = {};
	tnh.rt_common.rnh_type = RNH_TABLE;
	tnh.rt_common.rnh_index = 9101;
	tnh.rt_rtb = &tbl;
	static rnh_t uni;
	uni = {};
	uni.rnh_type = RNH_UNICAST;
	uni.rnh_index = 9102;
	uni.rnh_flags = 0x0a;
	uni.rnh_table_id = 33;
	ASSERT_EQ(nhid_insert_idx(&tnh.rt_common, tnh.rt_common.rnh_index), 0);
	ASSERT_EQ(nhid_insert_idx(&uni, uni.rnh_index), 0);

	struct mbuf *t = nullptr;
	ASSERT_EQ(rts_rnhmput(4, 1, &tnh.rt_common, 0, &t), 0);
	EXPECT_EQ(mtod(t, const rnh_msg *)->rnhm_table_id, 17);
	rtsm_mbuf_free(t);

	struct Indirect {
		const rnh_t *target;
		uint32_t kflags;
		uint8_t flags, table_type;
		uint16_t table;
		bool tbl_attachment;
	} cases[] = {
	    {&uni, 0, 0xea, RNH_UNICAST, 33, false},
	    {&uni, RNHKF_MEMBER_DELETED, 0xf7, RNH_UNICAST, 33, false},
	    {&tnh.rt_common, 0, 0xe0, RNH_TABLE, 0, true},
	};
	for (const Indirect &c : cases) {
		static struct rnhindr in;
		in = {};
		in.rnhi_common.rnh_type = RNH_INDIRECT;
		in.rnhi_common.rnh_index = 9103;
		in.rnhi_common.rnh_flags = 0xf5;
		in.rnhi_common.rnh_kflags = c.kflags;
		in.rnhi_common.rnh_subnh_index = c.target->rnh_index;
		memcpy(&nh, &in.rnhi_common, sizeof nh);
		struct mbuf *one = nullptr;
		ASSERT_EQ(rts_rnhmput(4, 1, &in.rnhi_common, 0, &one), 0);
		const rnh_msg &r = *mtod(one, const rnh_msg *);
		EXPECT_EQ(r.rnhm_flags, c.flags) << int(c.table_type);
		EXPECT_EQ(r.rnhm_target_type, c.table_type);
		EXPECT_EQ(r.rnhm_target_index.index, c.target->rnh_index);
		EXPECT_EQ(r.rnhm_table_id, c.table);
		std::vector<uint32_t> cs = codes(r);
		bool has = std::find(cs.begin(), cs.end(), 0x2000013u) != cs.end();
		EXPECT_EQ(has, c.tbl_attachment) << int(c.table_type);
		for (uint32_t i = 0; has && i < r.rnhm_hdr.rtm_info.count; i++)
			if (r.rnhm_hdr.rtm_info.items[i]->code == 0x2000013u) {
				uint16_t v;
				memcpy(&v, r.rnhm_hdr.rtm_info.items[i]->body.raw, 2);
				EXPECT_EQ(v, 17);
			}
		rtsm_mbuf_free(one);
	}

	// A flood next hop: 0x02 with the member-gone flag, its kind as the
	// subtype; its data goes only under one of the two opaque codes.
	static uint8_t data[3] = {1, 2, 3};
	struct Flood {
		uint32_t kflags, code;
		int want;
		uint8_t flags;
	} floods[] = {
	    {0, 0x2000001, 0, 0x10},
	    {RNHKF_MEMBER_DELETED, 0x2000006, 0, 0x12},
	    {0, 0x2000002, ENOBUFS, 0},
	};
	for (const Flood &c : floods) {
		static struct rnh_flood f;
		f = {};
		f.rf_common.rnh_type = RNH_FLOOD;
		f.rf_common.rnh_index = 9104;
		f.rf_common.rnh_flags = 0x10;
		f.rf_common.rnh_kflags = c.kflags;
		f.flood_type = 2;
		f.flood_opaque_type = c.code;
		f.flood_opaque_len = 3;
		f.flood_opaque = data;
		struct mbuf *one = nullptr;
		ASSERT_EQ(rts_rnhmput(4, 1, &f.rf_common, 0, &one), c.want) << std::hex << c.code;
		if (c.want != 0) {
			EXPECT_EQ(one, nullptr);
			continue;
		}
		const rnh_msg &r = *mtod(one, const rnh_msg *);
		EXPECT_EQ(r.rnhm_flags, c.flags);
		EXPECT_EQ(r.rnhm_subtype, 2);
		std::vector<uint32_t> cs = codes(r);
		EXPECT_NE(std::find(cs.begin(), cs.end(), c.code), cs.end()) << std::hex << c.code;
		rtsm_mbuf_free(one);
	}

	// Over a composite, the composite service is asked for its
	// attachments; it refuses here, and so does the build, keeping
	// nothing of it.
	static rnh_t comp;
	comp = {};
	comp.rnh_type = RNH_COMPOSITE;
	comp.rnh_index = 9105;
	ASSERT_EQ(nhid_insert_idx(&comp, comp.rnh_index), 0);
	static struct rnhindr oc;
	oc = {};
	oc.rnhi_common.rnh_type = RNH_INDIRECT;
	oc.rnhi_common.rnh_index = 9106;
	oc.rnhi_common.rnh_subnh_index = comp.rnh_index;
	struct mbuf *none = nullptr;
	EXPECT_EQ(rts_rnhmput(4, 1, &oc.rnhi_common, 0, &none), ENOBUFS);
	EXPECT_EQ(none, nullptr);
	nhid_remove_idx(comp.rnh_index);
	nhid_remove_idx(uni.rnh_index);
	nhid_remove_idx(tnh.rt_common.rnh_index);
}

// An indirect next hop describes what it leads to: the information
// record is its target's (an interface list, sampling members), and a
// target of a kind without information gives kind 0 with no bytes.
TEST_F(RtsRnhPut, IndirectCarriesItsTargetsInformation)
{
	struct Tables {
		bool made = rnhtable == nullptr;
		Tables()
		{
			if (made)
				nhid_init(wek->wek_props->nh_index_private,
				    wek->wek_props->nh_index_reserved);
		}
		~Tables()
		{
			if (made)
				nhid_fini();
		}
	} tables;
	alignas(8) static uint8_t lbuf[sizeof(struct ifle) + 2 * sizeof(uint32_t)];
	auto *l = (struct ifle *)lbuf;
	memset(lbuf, 0, sizeof lbuf);
	l->ifle_count = 2;
	l->ifle_ifl_index[0] = 31;
	l->ifle_ifl_index[1] = 37;
	static struct mnh multi;
	multi = {};
	multi.mnh_common.rnh_type = RNH_MULTIRT;
	multi.mnh_common.rnh_index = 9201;
	multi.mnh_iflt = l;
	static rnh_t m1;
	m1 = {};
	m1.rnh_type = RNH_UNICAST;
	m1.rnh_index = 9202;
	static struct rnh_sample sm;
	sm = {};
	sm.rs_common.rnh_type = RNH_SAMPLE;
	sm.rs_common.rnh_index = 9203;
	sm.rs_count = 1;
	sm.rs_members[0] = &m1;
	static rnh_t uni;
	uni = {};
	uni.rnh_type = RNH_UNICAST;
	uni.rnh_index = 9204;
	rnh_t *targets[] = {&multi.mnh_common, &sm.rs_common, &uni};
	for (rnh_t *t : targets)
		ASSERT_EQ(nhid_insert_idx(t, t->rnh_index), 0);

	struct Case {
		const rnh_t *target;
		uint32_t kind, len;
	} cases[] = {
	    {&multi.mnh_common, 1, 8},
	    {&sm.rs_common, 11, 140},
	    {&uni, 0, 0},
	};
	for (const Case &c : cases) {
		static struct rnhindr in;
		in = {};
		in.rnhi_common.rnh_type = RNH_INDIRECT;
		in.rnhi_common.rnh_index = 9205;
		in.rnhi_common.rnh_subnh_index = c.target->rnh_index;
		struct mbuf *one = nullptr;
		ASSERT_EQ(rts_rnhmput(4, 1, &in.rnhi_common, 0, &one), 0);
		const rnh_msg &r = *mtod(one, const rnh_msg *);
		EXPECT_EQ(r.rnhm_info.rnhi_type, c.kind) << c.target->rnh_type;
		EXPECT_EQ(r.rnhm_info_len, c.len) << c.target->rnh_type;
		if (c.kind == 1) {
			rnh_info_iflist u;
			memcpy(&u, r.rnhm_info.rnhi_u.raw, sizeof u);
			ASSERT_EQ(u.rnhiif_list.count, 2u);
			EXPECT_EQ(u.rnhiif_list.items[1].ifl_index, 37u);
		} else if (c.kind == 11) {
			rnh_info_sample u;
			memcpy(&u, r.rnhm_info.rnhi_u.raw, sizeof u);
			ASSERT_EQ(u.rnhis_members.count, 1u);
			EXPECT_EQ(u.rnhis_members.items[0].rnhsl_nh_idx.nh_index, 9202u);
		}
		rtsm_mbuf_free(one);
	}
	for (rnh_t *t : targets)
		nhid_remove_idx(t->rnh_index);
}

// A flood next hop's information: one record per existing entry, a
// unicast list giving one per member in slot order with the list's index
// and the slot's weights; positions count only the entries that still
// exist (a replica refuses a position beyond its records), and a list's
// members share theirs.
TEST_F(RtsRnhPut, FloodRecordsByPositionOfExistingEntries)
{
	struct Tables {
		bool made = rnhtable == nullptr;
		Tables()
		{
			if (made)
				nhid_init(wek->wek_props->nh_index_private,
				    wek->wek_props->nh_index_reserved);
		}
		~Tables()
		{
			if (made)
				nhid_fini();
		}
	} tables;
	static rnh_t a, b, c;
	a = b = c = {};
	a.rnh_type = b.rnh_type = c.rnh_type = RNH_UNICAST;
	a.rnh_index = 9302;
	b.rnh_index = 9304;
	c.rnh_index = 9305;
	static struct {
		struct rnh_list l;
		struct rnhl_member more[2];
	} list;
	list = {};
	list.l.rnhl_common.rnh_type = RNH_UNILIST;
	list.l.rnhl_common.rnh_index = 9303;
	list.l.rnhl_nhops = 2;
	list.l.rnhl_members[0] = {&b, 3, 4, 0, {}};
	list.l.rnhl_members[1] = {&c, 5, 6, 0, {}};
	ASSERT_EQ(nhid_insert_idx(&a, a.rnh_index), 0);
	ASSERT_EQ(nhid_insert_idx(&list.l.rnhl_common, list.l.rnhl_common.rnh_index), 0);
	// 9301 and 9306 name next hops that went.
	static uint32_t members[] = {9301, 9302, 9306, 9303};
	static struct rnh_flood f;
	f = {};
	f.rf_common.rnh_type = RNH_FLOOD;
	f.rf_common.rnh_index = 9307;
	f.flood_type = 2;
	f.flood_num_nhs = 4;
	f.flood_nhs = members;
	struct mbuf *one = nullptr;
	ASSERT_EQ(rts_rnhmput(4, 1, &f.rf_common, 0, &one), 0);
	const rnh_msg &r = *mtod(one, const rnh_msg *);
	EXPECT_EQ(r.rnhm_info.rnhi_type, 6u);
	EXPECT_EQ(r.rnhm_info_len, 3u * 164);
	rnh_info_flood u;
	memcpy(&u, r.rnhm_info.rnhi_u.raw, sizeof u);
	ASSERT_EQ(u.rnhifl_members.count, 3u);
	struct Want {
		uint32_t nh, list;
		uint16_t pos, w, w2;
	} want[] = {{9302, 0, 0, 0, 0}, {9304, 9303, 1, 3, 4}, {9305, 9303, 1, 5, 6}};
	for (uint32_t i = 0; i < 3; i++) {
		const rnh_flood_info &e = u.rnhifl_members.items[i];
		EXPECT_EQ(e.rnhf_size, 164) << i;
		EXPECT_EQ(e.rnhf_nh_idx.nh_index, want[i].nh) << i;
		EXPECT_EQ(e.rnhf_nh_idx2.nh_index, want[i].nh) << i;
		EXPECT_EQ(e.rnhf_list_idx.nh_index, want[i].list) << i;
		EXPECT_EQ(e.rnhf_pos, want[i].pos) << i;
		EXPECT_EQ(e.rnhf_weight, want[i].w) << i;
		EXPECT_EQ(e.rnhf_weight2, want[i].w2) << i;
	}
	rtsm_mbuf_free(one);
	nhid_remove_idx(a.rnh_index);
	nhid_remove_idx(list.l.rnhl_common.rnh_index);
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
