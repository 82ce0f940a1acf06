// The route message as rts_rtmput builds it from a route: fields by
// next-hop kind, the prefix's padding, the clone-source type, the
// reply's place in the caller's list; and the route listener registry.

#include <gtest/gtest.h>

#include "rtsock_fixture.h"

#include "net/if/if_iflist.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_list.h"
#include "net/route/route.h"
#include "net/route/rt_cos.h"

#include <algorithm>
#include <map>
#include <vector>

// The list kinds' member walks, as the next-hop core gives them: here
// over the members a case sets up, none for any other next hop.
namespace {
std::map<const rnh_t *, std::vector<rnh_t *>> members_of;

int walk_members(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	auto it = members_of.find(nh);
	if (it == members_of.end())
		return 0;
	int r = 0;
	for (rnh_t *m : it->second) {
		r = rnh_traversal(m, nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			break;
	}
	return r;
}
} // namespace

extern "C" int rtnhlist_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre,
				  rnh_traversal_fn post)
{
	return walk_members(nh, acc, pre, post);
}
extern "C" int rtnhidxd_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre,
				  rnh_traversal_fn post)
{
	return walk_members(nh, acc, pre, post);
}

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
		members_of.clear();
		RtsTest::TearDown();
	}
	// The attachment codes of a message, in order.
	static std::vector<uint32_t> codes(const rt_msg &m)
	{
		std::vector<uint32_t> c;
		for (uint32_t i = 0; i < m.rt_hdr.rtm_info.count; i++)
			c.push_back(m.rt_hdr.rtm_info.items[i]->code);
		return c;
	}
	const rt_msg &put(int op = 4, const uint8_t *clone = nullptr, int full = 0)
	{
		EXPECT_EQ(rts_rtmput(op, 55, 2, 3, &r.rt, clone, full, &list), 0);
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
	// No hashing here: the stand-in next hops have no final next hop to
	// resolve.
	r.rt.rt_flags &= ~RTF_HASH_MEMBER;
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

// A route that hashes its prefix over a unicast list (flag 0x10) names the
// member its prefix goes to; without hashing the list's own interface
// index (none). A local next hop marked 0x08 names the route's qualifier.
TEST_F(RtsRtPut, OutgoingIndexOfHashingAndLocalRoutes)
{
	ifl_t unit{};
	unit.ifl_index = 42;
	iff_t fam{};
	fam.iff_ifl = &unit;
	rnh_t m[2]{};
	for (int i = 0; i < 2; i++) {
		m[i].rnh_type = RNH_UNICAST;
		m[i].rnh_index = 301 + i;
		m[i].rnh_iff = &fam;
	}
	struct {
		struct rnh_list l;
		struct rnhl_member more[1];
	} two{};
	two.l.rnhl_common.rnh_type = RNH_UNILIST;
	two.l.rnhl_common.rnh_index = 300;
	two.l.rnhl_nhops = 2;
	two.l.rnhl_members[0] = {&m[0], 1, 0, 0, {}};
	two.l.rnhl_members[1] = {&m[1], 1, 0, 0, {}};
	r.rt.rt_nh = &two.l.rnhl_common;
	r.rt.rt_plen = 32;
	std::vector<uint32_t> seen;
	for (uint32_t host = 1; host <= 16; host++) {
		uint8_t key[4] = {10, 1, 2, (uint8_t)host};
		memcpy(r.rt.rt_prefix, key, 4);
		r.rt.rt_flags = RTF_HASH_MEMBER;
		uint32_t got = put().rt_out_index.rtmi_index.index;
		EXPECT_TRUE(got == 301 || got == 302) << "host " << host << ": " << got;
		seen.push_back(got);
		r.rt.rt_flags = 0;
		EXPECT_EQ(put().rt_out_index.rtmi_index.index, 0u) << "host " << host;
	}
	EXPECT_NE(std::count(seen.begin(), seen.end(), 301u), 0) << "both members are used";
	EXPECT_NE(std::count(seen.begin(), seen.end(), 302u), 0) << "both members are used";

	nh = {};
	nh.rnh_type = RNH_LOCAL;
	nh.rnh_iff = &fam;
	r.rt.rt_nh = &nh;
	EXPECT_EQ(put().rt_out_index.rtmi_index.index, 42u);
	nh.rnh_flags = 0x08;
	EXPECT_EQ(put().rt_out_index.rtmi_index.index, 77u);
}

// A receive next hop names its interface, unless the route asked for it
// without a unit (route flag 0x40): then its 16-bit table word.
TEST_F(RtsRtPut, OutgoingIndexOfReceiveNextHops)
{
	ifl_t unit{};
	unit.ifl_index = 42;
	iff_t fam{};
	fam.iff_ifl = &unit;
	nh = {};
	nh.rnh_type = RNH_RECEIVE;
	nh.rnh_iff = &fam;
	nh.rnh_table_id = 0x1234;
	r.rt.rt_nh = &nh;
	r.rt.rt_flags = 0;
	EXPECT_EQ(put().rt_out_index.rtmi_index.index, 42u);
	r.rt.rt_flags = 0x40;
	EXPECT_EQ(put().rt_out_index.rtmi_index.index, 0x1234u);
	nh.rnh_flags = 0x02;
	EXPECT_EQ(put().rt_out_index.rtmi_index.index, 0u) << "no interface wins";
}


// In full mode a route whose second flag byte has bit 0x01 carries its
// next hop's interface address as attachment 0x5000003 (the address
// bytes padded to a word, and their count); not outside full mode, not
// for a delete.
TEST_F(RtsRtPut, InterfaceAddressAttachment)
{
	alignas(4) static uint8_t sin[16] = {16, 2, 0, 0, 10, 0, 0, 5};
	static rnh_t local{};
	local.rnh_addr = (struct sockaddr *)sin;
	static ifa_t a{};
	a.ifa_local_nh = &local;
	static iff_t fam{};
	fam.iff_af = 2;
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_iff = &fam;
	nh.rnh_ll = &a;
	r.rt.rt_kflags = 0x100;
	auto find = [](const rt_msg &m) -> const rts_msg_info * {
		for (uint32_t i = 0; i < m.rt_hdr.rtm_info.count; i++)
			if (m.rt_hdr.rtm_info.items[i]->code == 0x5000003)
				return m.rt_hdr.rtm_info.items[i];
		return nullptr;
	};
	const rts_msg_info *e = find(put(4, nullptr, 1));
	ASSERT_NE(e, nullptr);
	rt_tlv_ifaddr v;
	memcpy(&v, e->body.raw, sizeof v);
	ASSERT_EQ(v.rtia_addr.len, 4u);
	EXPECT_EQ(memcmp(v.rtia_addr.data, sin + 4, 4), 0);
	EXPECT_EQ(find(put(4, nullptr, 0)), nullptr);
	EXPECT_EQ(find(put(3, nullptr, 1)), nullptr);
	r.rt.rt_kflags = 0;
	EXPECT_EQ(find(put(4, nullptr, 1)), nullptr);
	nh.rnh_ll = nullptr;
	nh.rnh_iff = nullptr;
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
	EXPECT_EQ(memcmp(m.rt_gateways.items[0].sa, sin, 16), 0);
	nh.rnh_addr = nullptr;
	EXPECT_EQ(put().rt_gateways.count, 0u);
}

// Full mode names a gateway every replica can use: interface routes only
// a link address, an interface-only route over a marked family none, and
// a next hop without an address the family it sends through.
TEST_F(RtsRtPut, GatewayInFullMode)
{
	alignas(4) uint8_t sin[16] = {16, 2, 0, 0, 10, 0, 0, 1};
	alignas(4) uint8_t sdl[8] = {8, 18, 0, 0, 1, 2, 3, 4};
	iff_t fam{};
	fam.iff_af = 2;
	iff_t marked{};
	marked.iff_af = 2;
	marked.iff_flags = 0x20000000;
	// A family that names its next hops by address request 3 (a unit's
	// name and MAC as a link address) and answers no other request.
	static const uint8_t named[20] = {20, 18, 0, 0, 0, 0, 0, 0, 6, 2, 6, 0,
					  'g', 'e', 0, 5, 0x86, 1, 2, 3};
	static struct iff_procs procs{};
	procs.getrewrite = [](rnh_t *, int code, const uint8_t **out) {
		*out = code == 3 ? named : nullptr;
		return code == 3 ? (int)sizeof named : 0;
	};
	iff_t asks{};
	asks.iff_af = 2;
	asks.iff_procs = &procs;
	struct Row {
		const char *what;
		uint8_t rt_type, nh_type;
		uint16_t kflags;
		iff_t *iff;
		const uint8_t *addr;
		int full;
		int want;   // 0 none, 1 the address, 2 the placeholder, 3 the family's
	} rows[] = {
	    {"outside full mode: the next hop's own", 1, RNH_UNICAST, 0, &fam, sin, 0, 1},
	    {"outside full mode, none", 1, RNH_UNICAST, 0, &fam, nullptr, 0, 0},
	    {"full: the next hop's own", 1, RNH_UNICAST, 0, &fam, sin, 1, 1},
	    {"full, no address: the family", 1, RNH_UNICAST, 0, &fam, nullptr, 1, 2},
	    {"full, no address, no family", 1, RNH_UNICAST, 0, nullptr, nullptr, 1, 0},
	    {"full, no address, a list kind", 1, RNH_UNILIST, 0, &fam, nullptr, 1, 0},
	    {"full, no address, resolve", 1, RNH_RESOLVE, 0, &fam, nullptr, 1, 0},
	    {"interface route: a link address", RTT_IF, RNH_UNICAST, 0, &fam, sdl, 1, 1},
	    {"interface route: no other address", RTT_IF, RNH_UNICAST, 0, &fam, sin, 1, 0},
	    {"interface route: the family's address for it", RTT_IF, RNH_UNICAST, 0, &asks, sin, 1,
	     3},
	    {"route type 12: the family's address for it", 12, RNH_UNICAST, 0, &asks, nullptr, 1, 3},
	    {"route type 13: not asked", 13, RNH_UNICAST, 0, &asks, sin, 1, 1},
	    {"interface route, outside full mode: not asked", RTT_IF, RNH_UNICAST, 0, &asks, sin, 0,
	     1},
	    {"interface-only over a marked family", 1, RNH_UNICAST, 0x2, &marked, sin, 1, 0},
	    {"interface-only over a plain family", 1, RNH_UNICAST, 0x2, &fam, sin, 1, 1},
	};
	struct rnh_list ul{};
	for (const Row &row : rows) {
		rnh_t &n = row.nh_type == RNH_UNILIST ? ul.rnhl_common : nh;
		n = {};
		n.rnh_index = 9;
		n.rnh_type = row.nh_type;
		n.rnh_iff = row.iff;
		n.rnh_addr = (struct sockaddr *)row.addr;
		r.rt.rt_nh = &n;
		r.rt.rt_type = row.rt_type;
		r.rt.rt_kflags = row.kflags;
		const rt_msg &m = put(4, nullptr, row.full);
		if (row.want == 0) {
			EXPECT_EQ(m.rt_gateways.count, 0u) << row.what;
			continue;
		}
		ASSERT_EQ(m.rt_gateways.count, 1u) << row.what;
		const auto *got = (const uint8_t *)m.rt_gateways.items[0].sa;
		if (row.want == 1) {
			EXPECT_EQ(memcmp(got, row.addr, row.addr[0]), 0) << row.what;
		} else if (row.want == 3) {
			EXPECT_EQ(memcmp(got, named, sizeof named), 0) << row.what;
		} else {
			EXPECT_EQ(got[0], 2) << row.what;
			EXPECT_EQ(got[1], 2) << row.what;
		}
	}
}

// The route attachments by mode, op and next-hop kind, and the object-index
// list of full mode.
TEST_F(RtsRtPut, RouteAttachments)
{
	iff_t fam{};
	ifl_t unit{};
	unit.ifl_index = 31;
	fam.iff_ifl = &unit;
	fam.iff_af = 2;
	rtb_t target{};
	target.rtb_af = 28;
	struct rnh_table tnh{};
	tnh.rt_rtb = &target;
	struct rnh_list ul{};
	struct {
		struct ifle e;
		uint32_t more[1];
	} units{};
	units.e.ifle_index = 33;
	units.e.ifle_count = 2;
	units.e.ifle_ifl_index[0] = 31;
	units.more[0] = 32;
	struct rnh_iflt iflist{};
	iflist.ri_common.rnh_type = RNH_IFLIST;
	iflist.ri_common.rnh_index = 700;
	iflist.rnh_iflist = &units.e;
	struct Row {
		const char *what;
		int op, full;
		uint8_t nh_type;
		uint16_t kflags;
		uint32_t nh_ifl, fam_flags;
		uint8_t key_flags;
		bool with_iflist;
		std::vector<uint32_t> want;
	} rows[] = {
	    {"plain report", 1, 0, RNH_UNICAST, 0, 0, 0, 0, false, {}},
	    {"family fixed, outside full mode", 1, 0, RNH_UNICAST, 0x1, 0, 0, 0, false, {}},
	    {"family fixed, full", 1, 1, RNH_UNICAST, 0x1, 0, 0, 0, false,
	     {104, 0x5000001, 0x5000002}},
	    {"family fixed, full delete", 3, 1, RNH_UNICAST, 0x1, 0, 0, 0, false, {104}},
	    {"list value and flag", 1, 0, RNH_UNILIST, 0, 5, 0x1000000, 0, false,
	     {0x5000005, 0x5000006}},
	    {"list, zero value", 2, 0, RNH_UNILIST, 0, 0, 0x1000000, 0, false, {0x5000006}},
	    {"list key flags", 1, 0, RNH_UNILIST, 0, 0, 0, 0x42, false, {0x5000007}},
	    {"list attachments not on delete", 3, 0, RNH_UNILIST, 0, 5, 0x1000000, 0x42, false,
	     {}},
	    {"table next hop with a target family", 1, 0, RNH_TABLE, 0x400, 0, 0, 0, false,
	     {0x5000009}},
	    {"table next hop without", 1, 0, RNH_TABLE, 0, 0, 0, 0, false, {}},
	    {"interface list in full mode", 1, 1, RNH_UNICAST, 0, 0, 0, 0, true, {104}},
	};
	for (const Row &row : rows) {
		rnh_t &n = row.nh_type == RNH_TABLE     ? tnh.rt_common
			   : row.nh_type == RNH_UNILIST ? ul.rnhl_common
							: nh;
		n = {};
		n.rnh_type = row.nh_type;
		n.rnh_index = 1001;
		n.rnh_af = 2;
		n.rnh_iff = &fam;
		n.rnh_ifl_index = row.nh_ifl;
		n.rnh_fam_flags = row.fam_flags;
		ul.rnhl_key_flags = row.key_flags;
		r.rt.rt_nh = &n;
		r.rt.rt_kflags = row.kflags;
		r.rt.rt_rpf_nh = row.with_iflist ? &iflist.ri_common : nullptr;
		const rt_msg &m = put(row.op, nullptr, row.full);
		std::vector<uint32_t> got = codes(m);
		EXPECT_EQ(got, row.want) << row.what;
		bool route_tlvs = false;
		for (uint32_t c : got)
			route_tlvs |= c != 104;
		EXPECT_EQ(m.rt_has_tlvs, route_tlvs ? 1 : 0) << row.what;
		for (uint32_t i = 0; i < m.rt_hdr.rtm_info.count; i++) {
			const rts_msg_info *e = m.rt_hdr.rtm_info.items[i];
			uint32_t v32;
			memcpy(&v32, e->body.raw, 4);
			switch (e->code) {
			case 0x5000001: EXPECT_EQ(e->body.raw[0], 2) << row.what; break;
			case 0x5000002: EXPECT_EQ(v32, 31u) << row.what; break;
			case 0x5000005: EXPECT_EQ(v32, 5u) << row.what; break;
			case 0x5000006: EXPECT_EQ(e->body.raw[0], 1) << row.what; break;
			case 0x5000007: EXPECT_EQ(e->body.raw[0], 0x42) << row.what; break;
			case 0x5000009: EXPECT_EQ(e->body.raw[0], 28) << row.what; break;
			case 104: {
				iftlv_type_id_idx_seq seq;
				memcpy(&seq, e->body.raw, sizeof seq);
				std::vector<std::vector<uint32_t>> t;
				for (uint32_t k = 0; k < seq.type_id_idx_list.count; k++) {
					const auto &x = seq.type_id_idx_list.items[k];
					t.push_back({x.iftlv_type, x.iftlv_id, x.iftlv_idx});
				}
				std::vector<std::vector<uint32_t>> want = {{0, 0, 1001}, {0, 1, 1001}};
				if (row.with_iflist) {
					want.push_back({0, 4, 33});
					want.push_back({0, 5, 700});
				}
				EXPECT_EQ(t, want) << row.what;
				break;
			}
			}
		}
		if (row.with_iflist) {
			EXPECT_EQ(m.rt_nh2_index.index, 700u) << row.what;
			ASSERT_EQ(m.rt_ifl_list.count, 2u) << row.what;
			EXPECT_EQ(m.rt_ifl_list.items[0].index, 31u);
			EXPECT_EQ(m.rt_ifl_list.items[1].index, 32u);
		} else {
			EXPECT_EQ(m.rt_ifl_list.count, 0u) << row.what;
		}
	}
}

// The info entries of list next hops: one 156-byte entry per member of a
// unicast list, one 176-byte entry per member of an indexed next hop with
// a unicast list among them standing for its own members, last member
// first (a replica's indexed request chains them back into slot order);
// a next hop that says it carries no info gets none.
TEST_F(RtsRtPut, MemberInfoOfListNextHops)
{
	iff_t fam{};
	ifl_t unit{};
	unit.ifl_index = 12;
	fam.iff_ifl = &unit;
	alignas(4) uint8_t sin[16] = {16, 2, 0, 0, 10, 0, 0, 9};
	struct {
		struct rnh_opaque_hdr h;
		uint8_t data[4];
	} opaque = {{0, 3, 0}, {0xa, 0xb, 0xc, 0}};
	rnh_t m[4]{};
	for (int i = 0; i < 4; i++) {
		m[i].rnh_type = RNH_UNICAST;
		m[i].rnh_index = 201 + i;
		m[i].rnh_flags = (uint8_t)(0x10 + i);
		m[i].rnh_iff = &fam;
	}
	m[1].rnh_addr = (struct sockaddr *)sin;
	m[2].rnh_opaque = &opaque;
	// The lists as the next-hop core keeps them: each slot's weights and
	// flags with its member.
	struct {
		struct rnh_list l;
		struct rnhl_member more[3];
	} top{}, inner{};
	rnh_t &nh = top.l.rnhl_common;
	r.rt.rt_nh = &nh;
	nh.rnh_type = RNH_UNILIST;
	nh.rnh_index = 300;
	top.l.rnhl_nhops = 3;
	for (int i = 0; i < 3; i++)
		top.l.rnhl_members[i] = {&m[i], (uint16_t)(10 + i), (uint16_t)(20 + i),
					 (uint8_t)(i == 2 ? RNHL_UF_NOFWD : 0), {}};
	members_of[&nh] = {&m[0], &m[1], &m[2]};
	EXPECT_EQ(rts_rtmsglen(&nh, 0), 3u * 156);
	for (int op : {1, 4}) {
		const rt_msg &msg = put(op);
		EXPECT_EQ(msg.rt_nh_info.rnhi_type, 3u);
		EXPECT_EQ(msg.rt_nh_info_len, 468u);
		rnh_info_unilist u;
		memcpy(&u, msg.rt_nh_info.rnhi_u.raw, sizeof u);
		ASSERT_EQ(u.rnhiu_members.count, 3u);
		for (uint32_t i = 0; i < 3; i++) {
			const rnhlist_info &e = u.rnhiu_members.items[i];
			EXPECT_EQ(e.rnhl_size, 156);
			EXPECT_EQ(e.rnhl_type, RNH_UNICAST);
			EXPECT_EQ(e.rnhl_flags, 0x10 + i);
			EXPECT_EQ(e.rnhl_ifl_idx.ifl_index, 12u);
			EXPECT_EQ(e.rnhl_nh_idx.nh_index, 201 + i);
			EXPECT_EQ(e.rnhl_nh_idx2.nh_index, 201 + i);
			EXPECT_EQ(e.rnhl_weight, 10 + i);
			EXPECT_EQ(e.rnhl_weight2, 20 + i);
			EXPECT_EQ(e.rnhl_uflags, i == 2 ? RNHL_UF_NOFWD : 0);
			EXPECT_EQ(e.rnhl_addr.count, i == 1 ? 1u : 0u);
			EXPECT_EQ(e.rnhl_opaque.len, op == 1 && i == 2 ? 3u : 0u) << "op " << op;
		}
		EXPECT_EQ(memcmp(u.rnhiu_members.items[1].rnhl_addr.items[0].sa, sin, 16), 0);
		if (op == 1) {
			EXPECT_EQ(memcmp(u.rnhiu_members.items[2].rnhl_opaque.data, opaque.data, 3), 0);
		}
	}

	rnh_t &list = inner.l.rnhl_common;
	list.rnh_type = RNH_UNILIST;
	list.rnh_index = 400;
	inner.l.rnhl_nhops = 2;
	inner.l.rnhl_members[0] = {&m[1], 7, 8, 0, {}};
	inner.l.rnhl_members[1] = {&m[2], 5, 6, 0, {}};
	members_of[&list] = {&m[1], &m[2]};
	struct {
		struct rnh_idxd x;
		struct rnh_idxd_entry more[2];
	} ix{};
	rnh_t &idx = ix.x.ri_common;
	idx.rnh_type = RNH_INDEXED;
	idx.rnh_index = 500;
	ix.x.ri_count = 3;
	ix.x.ri_entries[0] = {3, &m[0]};
	ix.x.ri_entries[1] = {4, &list};
	ix.x.ri_entries[2] = {RNH_IDXD_DEFAULT_CLASS, &m[3]};
	members_of[&idx] = {&m[0], &list, &m[3]};
	r.rt.rt_nh = &idx;
	EXPECT_EQ(rts_rtmsglen(&idx, 0), 4u * 176);
	const rt_msg &msg = put();
	EXPECT_EQ(msg.rt_nh_info.rnhi_type, 4u);
	EXPECT_EQ(msg.rt_nh_info_len, 4u * 176);
	rnh_info_idxd u;
	memcpy(&u, msg.rt_nh_info.rnhi_u.raw, sizeof u);
	ASSERT_EQ(u.rnhiid_members.count, 4u);
	const uint32_t want_idx[4] = {201, 203, 202, 204}, want_list[4] = {0, 400, 400, 0};
	const uint32_t want_class[4] = {3, 4, 4, RNH_IDXD_DEFAULT_CLASS};
	const uint16_t want_w[4] = {0, 5, 7, 0}, want_w2[4] = {0, 6, 8, 0};
	for (uint32_t i = 0; i < 4; i++) {
		const rnhidxd_info &e = u.rnhiid_members.items[i];
		EXPECT_EQ(e.rnhid_size, 176);
		EXPECT_EQ(e.rnhid_nh_idx.nh_index, want_idx[i]) << i;
		EXPECT_EQ(e.rnhid_list_idx.nh_index, want_list[i]);
		EXPECT_EQ(e.rnhid_fc.index, want_class[i]) << i;
		EXPECT_EQ(e.rnhid_weight, want_w[i]) << i;
		EXPECT_EQ(e.rnhid_weight2, want_w2[i]) << i;
	}

	idx.rnh_flags = 0x02;
	EXPECT_EQ(rts_rtmsglen(&idx, 1), 0u);
	const rt_msg &none = put();
	EXPECT_EQ(none.rt_nh_info.rnhi_type, 0u);
	EXPECT_EQ(none.rt_nh_info_len, 0u);
	EXPECT_EQ(none.rt_out_index.rtmi_index.index, 0u);
	members_of.clear();
	EXPECT_EQ(rts_rtmsglen(&nh, 0), 0u) << "a list the core walks as empty";
}

// What a get answers beside the route's own words: the next hop's label
// as the reply-form record, the route's class-of-service data, and the
// next hop's request data both in its field and as attachment 0x2000001
// (not on a delete, nor for a next hop whose adders travel instead).
TEST_F(RtsRtPut, LabelClassOfServiceAndRequestData)
{
	struct rnh_tagged tagged{};
	rnh_t &n = tagged.common;
	n.rnh_type = RNH_UNICAST;
	n.rnh_index = 1001;
	n.rnh_kflags = RNHKF_IS_TAG;
	uint8_t labels[8 + 7] = {0x12, 0x34, 0x50, 0, 3, 0, 0, 64, 9, 0, 0, 0, 1, 1, 2};
	tagged.rnh_tag = {{1, 2, 3, 4}, 2, 0x77, 0x11, labels};
	struct {
		struct rnh_opaque_hdr h;
		uint8_t data[8];
	} opaque = {{RNH_OPAQUE_REQUEST, 5, 0}, {1, 2, 3, 4, 5, 0xee, 0xee, 0xee}};
	n.rnh_opaque = &opaque;
	struct rt_cos_data cos{};
	memset(cos.rcd_key, RT_COS_NOREWRITE, sizeof cos.rcd_key);
	cos.rcd_key[0] = 0x34;
	cos.rcd_key[1] = 0x12;
	cos.rcd_key[2 + 1 * 2 + 1] = 6;   // slot 1, position 1
	cos.rcd_index = 17;
	r.rt.rt_nh = &n;
	r.rt.rt_cos = &cos;

	const rt_msg &m = put(4);
	ASSERT_EQ(m.rt_tags.count, 1u);
	const msg_tagp &t = m.rt_tags.items[0];
	EXPECT_EQ(t.mtp_int.mti_kind, 2);
	EXPECT_EQ(t.mtp_int.mti_byte, 0x77);
	EXPECT_EQ(t.mtp_int.mti_word3, 3u);
	ASSERT_EQ(t.mtp_int.mti_labels.count, 1u);
	EXPECT_EQ(memcmp(t.mtp_int.mti_labels.items, labels, 8), 0);
	ASSERT_EQ(t.mtp_policers.count, 1u);
	EXPECT_EQ(memcmp(t.mtp_policers.items, labels + 8, 7), 0);
	EXPECT_EQ(m.rt_cos.rtcu_version, 1);
	EXPECT_EQ(m.rt_cos.rtcu_value1, 0x1234);
	EXPECT_EQ(m.rt_cos.rtcu_value2, 17);
	ASSERT_EQ(m.rt_cos.rtcu_rewrites.count, 1u);
	EXPECT_EQ(m.rt_cos.rtcu_rewrites.items[0].rtcr_row, 1);
	EXPECT_EQ(m.rt_cos.rtcu_rewrites.items[0].rtcr_column, 1);
	EXPECT_EQ(m.rt_cos.rtcu_rewrites.items[0].rtcr_value, 6);
	ASSERT_EQ(m.rt_nh_blob.len, 5u);
	EXPECT_EQ(memcmp(m.rt_nh_blob.data, opaque.data, 5), 0);
	EXPECT_EQ(codes(m), std::vector<uint32_t>{0x2000001});
	EXPECT_EQ(m.rt_has_tlvs, 1);
	opaque_data od;
	memcpy(&od, m.rt_hdr.rtm_info.items[0]->body.raw, sizeof od);
	ASSERT_EQ(od.data.len, 5u) << "the data's own length";
	const uint8_t padded[8] = {1, 2, 3, 4, 5, 0, 0, 0};
	EXPECT_EQ(memcmp(od.data.data, padded, 8), 0) << "storage in whole words, zero-padded";

	EXPECT_EQ(codes(put(3)), std::vector<uint32_t>{}) << "delete";
	n.rnh_kflags |= RNHKF_ADDERS;
	EXPECT_EQ(codes(put(4)), std::vector<uint32_t>{}) << "adders instead";
	EXPECT_EQ(put(4).rt_has_tlvs, 0);
	r.rt.rt_cos = nullptr;
}

// A detached next hop keeps its identity in the opaque slot; that record
// holds kernel pointers and must not reach a message.
TEST_F(RtsRtPut, DetachedIdentityStaysInTheKernel)
{
	struct rnh_discard_rec rec{};
	rec.rd_hdr.ro_type = RNH_OPAQUE_DISCARD;
	rec.rd_hdr.ro_len = 100;
	rec.rd_iff = (struct iff *)0x12345678;
	nh.rnh_type = RNH_DISCARD;
	nh.rnh_opaque = &rec;
	for (int full : {0, 1}) {
		const rt_msg &m = put(4, nullptr, full);
		EXPECT_EQ(m.rt_nh_blob.len, 0u) << full;
		for (uint32_t i = 0; i < m.rt_hdr.rtm_info.count; i++)
			EXPECT_NE(m.rt_hdr.rtm_info.items[i]->code, 0x2000001u) << full;
	}
	rnh_t member{};
	member.rnh_type = RNH_UNICAST;
	member.rnh_opaque = &rec;
	struct {
		struct rnh_list l;
		struct rnhl_member more[1];
	} two{};
	two.l.rnhl_common.rnh_type = RNH_UNILIST;
	two.l.rnhl_nhops = 2;
	two.l.rnhl_members[0] = {&member, 1, 0, 0, {}};
	two.l.rnhl_members[1] = {&member, 1, 0, 0, {}};
	members_of[&two.l.rnhl_common] = {&member, &member};
	r.rt.rt_nh = &two.l.rnhl_common;
	const rt_msg &m = put(1);
	rnh_info_unilist u;
	memcpy(&u, m.rt_nh_info.rnhi_u.raw, sizeof u);
	ASSERT_EQ(u.rnhiu_members.count, 2u);
	EXPECT_EQ(u.rnhiu_members.items[0].rnhl_opaque.len, 0u);
}

// In full mode a multirt names its interface list (type 2) and each child
// by position (7 + i), so that a replica makes the children with the same
// indexes; a child without an index goes as 0.
TEST_F(RtsRtPut, MultirtChildrenInTheObjectIndexes)
{
	rnh_t kids[3]{};
	kids[0].rnh_index = 81;
	kids[2].rnh_index = 83;
	struct {
		struct ifle e;
	} units{};
	units.e.ifle_index = 12;
	struct mnh m{};
	m.mnh_common.rnh_type = RNH_MULTIRT;
	m.mnh_common.rnh_index = 90;
	m.mnh_iflt = &units.e;
	m.mnh_num_children = 3;
	for (int i = 0; i < 3; i++)
		m.mnh_children[i] = &kids[i];
	r.rt.rt_nh = &m.mnh_common;
	const rt_msg &msg = put(1, nullptr, 1);
	ASSERT_EQ(codes(msg), std::vector<uint32_t>{104});
	iftlv_type_id_idx_seq seq;
	memcpy(&seq, msg.rt_hdr.rtm_info.items[0]->body.raw, sizeof seq);
	std::vector<std::vector<uint32_t>> got;
	for (uint32_t k = 0; k < seq.type_id_idx_list.count; k++) {
		const auto &x = seq.type_id_idx_list.items[k];
		got.push_back({x.iftlv_type, x.iftlv_id, x.iftlv_idx});
	}
	std::vector<std::vector<uint32_t>> want = {{0, 0, 90}, {0, 1, 90}, {0, 2, 12},
						   {0, 7, 81}, {0, 8, 0},   {0, 9, 83}};
	EXPECT_EQ(got, want);
}

// A next hop made for a route that resolves through another route (its
// route data of kind 10) names that route's next hop as type 72; route
// data of any other kind adds nothing.
TEST_F(RtsRtPut, ResolvingRouteNextHopInTheObjectIndexes)
{
	rnh_t via_nh{};
	via_nh.rnh_index = 444;
	struct rt_data data{};
	rtentry_t via{};
	via.rt_nh = &via_nh;
	via.rt_data = &data;
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_rt = &via;
	struct Row {
		uint16_t kind;
		std::vector<std::vector<uint32_t>> want;
	} rows[] = {
	    {10, {{0, 0, 1001}, {0, 1, 1001}, {0, 72, 444}}},
	    {9, {{0, 0, 1001}, {0, 1, 1001}}},
	    {0, {{0, 0, 1001}, {0, 1, 1001}}},
	};
	for (const Row &row : rows) {
		data.rd_kind = row.kind;
		const rt_msg &msg = put(1, nullptr, 1);
		ASSERT_EQ(codes(msg), std::vector<uint32_t>{104});
		iftlv_type_id_idx_seq seq;
		memcpy(&seq, msg.rt_hdr.rtm_info.items[0]->body.raw, sizeof seq);
		std::vector<std::vector<uint32_t>> got;
		for (uint32_t k = 0; k < seq.type_id_idx_list.count; k++) {
			const auto &x = seq.type_id_idx_list.items[k];
			got.push_back({x.iftlv_type, x.iftlv_id, x.iftlv_idx});
		}
		EXPECT_EQ(got, row.want) << "route data kind " << row.kind;
	}
	// Outside full mode no object indexes at all.
	data.rd_kind = 10;
	EXPECT_TRUE(codes(put(1, nullptr, 0)).empty());
}

// An interface-only unicast route whose family borrows its address
// (unnumbered) or lends it to unnumbered families (donor) is reported with
// information kind 8; over any other family, or without the route's mark,
// with kind 0.
TEST_F(RtsRtPut, InterfaceOnlyRouteInfoKind)
{
	struct Row {
		const char *what;
		uint64_t flags;
		uint8_t scope;
		uint16_t kflags;
		uint32_t kind;
	} rows[] = {
	    {"unnumbered", IFF_F_UNNUMBERED, 0, 0x2, 8},
	    {"donor", 0, IFF_UNNUM_DONOR, 0x2, 8},
	    {"numbered", 0, 0, 0x2, 0},
	    {"unnumbered, route not marked", IFF_F_UNNUMBERED, 0, 0, 0},
	};
	for (const Row &w : rows) {
		iff_t fam{};
		fam.iff_flags = w.flags;
		fam.iff_scope = w.scope;
		nh.rnh_type = RNH_UNICAST;
		nh.rnh_iff = &fam;
		r.rt.rt_type = 1;
		r.rt.rt_kflags = w.kflags;
		EXPECT_EQ(put().rt_nh_info.rnhi_type, w.kind) << w.what;
	}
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

// A unicast list reports its members as 156-byte entries (index, weights,
// gateway), its table id, and the list attachments after the generation:
// list value, key flags, the one-byte list flag.
struct RtsRnhPutList : rtstest::RtsTest {};

TEST_F(RtsRnhPutList, UnilistEntriesAndListAttachments)
{
	struct mbuf *list = nullptr;
	alignas(8) static uint8_t buf[sizeof(struct rnh_list) + 2 * sizeof(struct rnhl_member)];
	memset(buf, 0, sizeof buf);
	auto *l = (struct rnh_list *)buf;
	static rnh_t a, b;
	alignas(4) static uint8_t gwa[16] = {16, 2, 0, 0, 10, 0, 0, 1};
	a = {};
	b = {};
	a.rnh_type = b.rnh_type = RNH_UNICAST;
	a.rnh_index = 31;
	b.rnh_index = 32;
	a.rnh_addr = (struct sockaddr *)gwa;
	l->rnhl_common.rnh_type = RNH_UNILIST;
	l->rnhl_common.rnh_index = 30;
	l->rnhl_common.rnh_table_id = 5;
	l->rnhl_common.rnh_fam_flags = RNH_FAMF_LIST_PAIR;
	l->rnhl_nhops = 2;
	l->rnhl_members[0] = {&a, 3, 4, 0, {}};
	l->rnhl_members[1] = {&b, 6, 7, 0, {}};
	l->rnhl_ifl_index = 77;
	l->rnhl_key_flags = 0x5;
	members_of[&l->rnhl_common] = {&a, &b};
	ASSERT_EQ(rts_rnhmput(4, 1, &l->rnhl_common, 0, &list), 0);
	const rnh_msg &r = *mtod(list, const rnh_msg *);
	EXPECT_EQ(r.rnhm_table_id, 5);
	EXPECT_EQ(r.rnhm_info.rnhi_type, 3u);
	EXPECT_EQ(r.rnhm_info_len, 2u * 156u);
	rnh_info_unilist u;
	memcpy(&u, r.rnhm_info.rnhi_u.raw, sizeof u);
	ASSERT_EQ(u.rnhiu_members.count, 2u);
	const rnhlist_info &e0 = u.rnhiu_members.items[0], &e1 = u.rnhiu_members.items[1];
	EXPECT_EQ(e0.rnhl_size, 156);
	EXPECT_EQ(e0.rnhl_nh_idx.nh_index, 31u);
	EXPECT_EQ(e1.rnhl_nh_idx.nh_index, 32u);
	EXPECT_EQ(e0.rnhl_weight, 3);
	EXPECT_EQ(e1.rnhl_weight2, 7);
	ASSERT_EQ(e0.rnhl_addr.count, 1u);
	EXPECT_EQ(memcmp(e0.rnhl_addr.items[0].sa, gwa, 8), 0);
	ASSERT_EQ(r.rnhm_hdr.rtm_info.count, 4u);
	const uint32_t want[4] = {0x200000c, 0x200000a, 0x2000012, 0x200000d};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(r.rnhm_hdr.rtm_info.items[i]->code, want[i]) << i;
	uint32_t v;
	memcpy(&v, r.rnhm_hdr.rtm_info.items[1]->body.raw, 4);
	EXPECT_EQ(v, 77u);
	EXPECT_EQ(r.rnhm_hdr.rtm_info.items[2]->body.raw[0], 0x5);
	EXPECT_EQ(r.rnhm_hdr.rtm_info.items[3]->body.raw[0], 1);
	members_of.clear();
	rtsm_mbuf_free(list);
}

} // namespace
