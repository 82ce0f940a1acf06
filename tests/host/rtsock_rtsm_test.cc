// Route statistics (type 4) and next-hop statistics (type 21) requests:
// both replies against an independent encoder (rtsm_ref.py), the route
// request's refusals over IPv4's default table, and next-hop sums over
// real next hops (a member listed twice counts once, 65 list members are
// refused, a member gone makes the walk short).

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "dev/qvthost/qvt_product.h"
#include "rnh_fixture.h"
#include "rtsm_ref.h"

#include "idl/idl_gen.h"
#include "net/nexthop/rnh_list.h"
#include "net/route/route.h"
#include "net/route/rt_redirect.h"
#include "netrtsock/route/rtsock_rtsm.h"

extern "C" {
int rts_mgrmput(int op, uint32_t seq, int af, const rtentry_t *rt, struct mbuf **chain);
uint32_t rts_ifmmput(int af, uint32_t ifl_index, uint16_t plen, const uint8_t *addr, void *buf);
int rts_ifmmregister(int remove, rts_reporter_fn fn, void *arg);
int rts_ifmmreport(int af, uint32_t ifl_index, uint16_t plen, const uint8_t *addr);
extern void (*rts_ifmmregister_callback)(int remove);
}
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" int nh_idx_dups;

namespace {

// The records the encoder's REC describes.
struct rt_stats_rec ref_rec()
{
	struct rt_stats_rec r = {};
	r.rs_bytes = 0x1122334455667788ull;
	r.rs_packets = 0x0102030405060708ull;
	for (uint32_t i = 0; i < 4; i++)
		r.rs_words[i] = i + 1;
	r.rs_valid = 1;
	r.rs_kind = 3;
	r.rs_word = 0x7777;
	return r;
}

void free_list(struct mbuf *l)
{
	while (l != nullptr) {
		struct mbuf *n = l->m_nextpkt;
		l->m_nextpkt = nullptr;
		rtsm_mbuf_free(l);
		l = n;
	}
}

// The builders take reply buffers from the kernel's allocators.
struct RtsmLayout : rnhfix::State {};

TEST_F(RtsmLayout, RepliesMatchTheEncoder)
{
	for (unsigned i = 0; i < rtsm_ncases; i++) {
		const RtsmCase &c = rtsm_cases[i];
		if (c.kind == 0) {
			struct {
				rtentry_t rt;
				uint32_t more[3];
			} r{};
			rnh_t nh{};
			nh.rnh_kflags = c.priv ? RNHKF_PRIVATE : 0;
			struct rt_data d = {};
			d.rd_kind = (uint16_t)c.key_a;
			d.rd_word = (uint16_t)c.key_b;
			r.rt.rt_nh = &nh;
			r.rt.rt_data = c.key_a || c.key_b ? &d : nullptr;
			r.rt.rt_type = (uint8_t)c.type;
			r.rt.rt_plen = (uint16_t)c.plen;
			r.rt.rt_ifindex = c.qual;
			memcpy(r.rt.rt_prefix, c.prefix, ((uint32_t)c.plen + 31) / 32 * 4);
			std::vector<struct rt_stats_rec> recs(c.nrecs, ref_rec());
			std::vector<uint8_t> buf(c.len + 16, 0xee);
			EXPECT_EQ(rts_rtsmlen(&r.rt, c.nrecs), c.len) << c.name;
			EXPECT_EQ(rts_rtsmput(c.op, &r.rt, recs.data(), c.nrecs, buf.data(),
					      (uint16_t)c.value, (uint8_t)c.sel, (uint8_t)c.af),
				  c.len)
			    << c.name;
			EXPECT_EQ(std::string((char *)buf.data(), c.len),
				  std::string((const char *)c.bytes, c.len))
			    << c.name;
			EXPECT_EQ(buf[c.len], 0xee) << c.name << ": written past the reply";
			continue;
		}
		if (c.kind == 2) {
			std::vector<uint8_t> buf(c.len + 16, 0xee);
			EXPECT_EQ(rts_ifmmput(c.af, c.index, (uint16_t)c.plen, c.prefix, buf.data()), c.len)
			    << c.name;
			EXPECT_EQ(std::string((char *)buf.data(), c.len),
				  std::string((const char *)c.bytes, c.len))
			    << c.name;
			EXPECT_EQ(buf[c.len], 0xee) << c.name << ": written past the message";
			continue;
		}
		rnh_t nh{};
		nh.rnh_index = c.index;
		nh.rnh_af = (uint8_t)c.af;
		nh.rnh_type = (uint8_t)c.type;
		nh.rnh_flags = (uint8_t)c.nhflags;
		nh.rnh_stats_flags = (uint8_t)c.mode;
		nh.rnh_kflags = c.hflags == 1 ? RNHKF_PRIVATE : c.hflags == 4 ? RNHKF_CHASSIS_LOCAL : 0;
		const uint64_t tot[2] = {c.c1, c.c2};
		struct mbuf *list = nullptr;
		ASSERT_EQ(rts_rnhsmput(&nh, tot, c.seq, &list, nullptr, 0), 0) << c.name;
		ASSERT_NE(list, nullptr);
		EXPECT_EQ(std::string(mtod(list, const char *), c.len),
			  std::string((const char *)c.bytes, c.len))
		    << c.name;
		free_list(list);
	}
}

// The caller's bytes travel as the one opaque attachment, whatever their
// length; no bytes (no block, or a block of length 0) add none.
TEST_F(RtsmLayout, CallerBlockIsTheOpaqueAttachment)
{
	rnh_t nh{};
	nh.rnh_index = 9;
	const uint64_t tot[2] = {1, 2};
	const uint8_t block[5] = {1, 2, 3, 4, 5};
	struct Case {
		const uint8_t *block;
		uint32_t len;
		bool attached;
	} cases[] = {
	    {block, 5, true}, {block, 1, true}, {block, 0, false}, {nullptr, 0, false}};
	for (const Case &c : cases) {
		struct mbuf *list = nullptr;
		ASSERT_EQ(rts_rnhsmput(&nh, tot, 3, &list, c.block, c.len), 0);
		const auto *m = mtod(list, const rnhs_msg *);
		ASSERT_EQ(m->rnhs_hdr.rtm_info.count, c.attached ? 1u : 0u) << c.len;
		if (c.attached) {
			const rts_msg_info *a = m->rnhs_hdr.rtm_info.items[0];
			EXPECT_EQ(a->code, RTS_RNHSM_OPAQUE);
			nh_comp_opaque_data_idl od;
			memcpy(&od, a->body.raw, sizeof od);
			ASSERT_EQ(od.data.len, c.len);
			EXPECT_EQ(memcmp(od.data.data, block, c.len), 0);
		}
		free_list(list);
	}
}

// A group route's message: its table, next hop and prefix, the prefix
// words after the fixed part.
TEST_F(RtsmLayout, GroupRouteMessage)
{
	struct {
		rtentry_t rt;
		uint32_t more[3];
	} r{};
	rnh_t nh{};
	nh.rnh_index = 4321;
	r.rt.rt_nh = &nh;
	r.rt.rt_plen = 28;
	r.rt.rt_table_id = 7;
	const uint8_t p[4] = {239, 1, 2, 0xff};
	memcpy(r.rt.rt_prefix, p, 4);
	struct mbuf *list = nullptr;
	ASSERT_EQ(rts_mgrmput(5, 99, 2, &r.rt, &list), 0);
	const auto *m = mtod(list, const mgr_msg *);
	EXPECT_EQ(m->mgr_hdr.rtm_version, 99);
	EXPECT_EQ(m->mgr_hdr.rtm_type, 13);
	EXPECT_EQ(m->mgr_hdr.rtm_op, 5);
	EXPECT_EQ(m->mgr_hdr.rtm_seq, 99u);
	EXPECT_EQ(m->mgr_hdr.rtm_msglen, 56u);
	EXPECT_EQ(m->mgr_hdr.rtm_hdrlen, 52);
	EXPECT_EQ(m->mgr_hdr.rtm_flags, 0);
	EXPECT_EQ(m->rtb_af, 2);
	EXPECT_EQ(m->rt_table_id, 7);
	EXPECT_EQ(m->rnh_index.rnh_index_val, 4321u);
	EXPECT_EQ(m->rt_plen, 28);
	ASSERT_EQ(m->rt_prefix.len, 4u);
	const uint8_t want[4] = {239, 1, 2, 0xf0};
	EXPECT_EQ(memcmp(m->rt_prefix.data, want, 4), 0);
	free_list(list);
}

int hook_calls, hook_remove;
void ifmm_hook(int remove)
{
	hook_calls++;
	hook_remove = remove;
}
int ifmm_heard(void *arg, int af, void *obj, uintptr_t ifl, uintptr_t plen, uintptr_t)
{
	auto *seen = (std::vector<uint32_t> *)arg;
	seen->push_back((uint32_t)af);
	seen->push_back((uint32_t)ifl);
	seen->push_back((uint32_t)plen);
	seen->push_back(*(const uint8_t *)obj);
	return 0;
}

// Eight mismatch listeners: a ninth is refused without the hook; each
// hears the report; a removal calls the hook with its flag.
TEST(IfMismatch, EightListenersAndTheHook)
{
	std::vector<uint32_t> seen[9];
	hook_calls = 0;
	rts_ifmmregister_callback = ifmm_hook;
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(rts_ifmmregister(0, ifmm_heard, &seen[i]), 1);
	EXPECT_EQ(hook_calls, 8);
	EXPECT_EQ(rts_ifmmregister(0, ifmm_heard, &seen[8]), 0);
	EXPECT_EQ(hook_calls, 8);
	const uint8_t a[4] = {192, 0, 2, 9};
	EXPECT_EQ(rts_ifmmreport(2, 55, 25, a), 0);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(seen[i], (std::vector<uint32_t>{2, 55, 25, 192})) << i;
	EXPECT_TRUE(seen[8].empty());
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(rts_ifmmregister(1, ifmm_heard, &seen[i]), 1);
	EXPECT_EQ(hook_calls, 16);
	EXPECT_EQ(hook_remove, 1);
	EXPECT_EQ(rts_ifmmregister(1, ifmm_heard, &seen[0]), 0);
	EXPECT_EQ(hook_calls, 16);
	rts_ifmmregister_callback = nullptr;
}

// A type-4 request as a writer lays it out.
struct RtsmReq {
	uint8_t version = 101;
	uint16_t hdrlen = 48;
	uint32_t len = 0;     // 0: header, prefix words and parts
	uint8_t op = 4, sel = 1, af = 2, rttype = 1;
	uint16_t table = 0, plen = 24, engine = 0, stflags = 0;
	uint8_t lead = 0, trail = 0;
	std::string bytes(const uint8_t *prefix) const
	{
		uint32_t pw = ((uint32_t)plen + 31) / 32;
		uint32_t n = len != 0 ? len
				      : hdrlen + 4 * pw + ((lead + 3u) & ~3u) + ((trail + 3u) & ~3u);
		std::string s(n < 48 ? 48 : n, '\0');
		struct rts_rtsm_msg h = {};
		h.rsm_hdr.rtm_version = version;
		h.rsm_hdr.rtm_type = 4;
		h.rsm_hdr.rtm_op = op;
		h.rsm_hdr.rtm_msglen = n;
		h.rsm_hdr.rtm_hdrlen = hdrlen;
		h.rsm_hdr.rtm_subtype = sel;
		h.rsm_table_id = table;
		h.rsm_af = af;
		h.rsm_rttype = rttype;
		h.rsm_plen = plen;
		h.rsm_lead_len = lead;
		h.rsm_trail_len = trail;
		h.rsm_engine = engine;
		h.rsm_stflags = stflags;
		memcpy(s.data(), &h, sizeof h);
		if (hdrlen + 4 * pw <= s.size())
			memcpy(s.data() + hdrlen, prefix, 4 * pw);
		s.resize(n);
		return s;
	}
};

struct RtsmRoute : rnhfix::State {
	rtb_t *t = nullptr;
	rnh_t gw{};
	rtentry_t *rt = nullptr;
	struct mbuf *reply = nullptr;
	// The refusals of platform counters need an engine without them,
	// whatever identity an earlier case left.
	uint32_t saved_re_type = qvt_re_type;
	decltype(+qvt_palomyr_simulation) saved_palomyr = qvt_palomyr_simulation;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		qvt_re_type = 0;
		qvt_palomyr_simulation = 0;
		t = lr_get_default_rtb(0, 2);
		ASSERT_NE(t, nullptr);
		gw.rnh_type = RNH_UNICAST;
		const uint8_t p[4] = {10, 7, 1, 0};
		rt = rt_add(t, 24, p, 0, RTT_USER, 0, RTF_COUNTERS, &gw, nullptr);
		ASSERT_NE(rt, nullptr);
		struct rt_counters *c = rt_get_counters(rt);
		ASSERT_NE(c, nullptr);
		c->rc_bytes = 123456;
		c->rc_packets = 789;
	}
	void TearDown() override
	{
		rt_delete(t, rt);
		qvt_re_type = saved_re_type;
		qvt_palomyr_simulation = saved_palomyr;
		rnhfix::State::TearDown();
	}
	int run(const std::string &req)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		if (req.size() > MHLEN)
			mb_attach_cluster(m, M_WAITOK);
		memcpy(mtod(m, char *), req.data(), req.size());
		m->m_len = m->m_pkthdr.len = (int)req.size();
		reply = m;
		Serving s(0, 0);
		s.rtcb.rtcb_slave_perms = 15;   // may read in global scope
		int e = rts_rtsmproc(m, &reply, &s.rtcb);
		EXPECT_EQ(s.rtcb.rtcb_pfestati, nullptr);
		EXPECT_EQ(s.rtcb.rtm_type, 0);
		if (reply != m)
			m_freem(m);
		return e;
	}
};

constexpr int PASSES = 1000;

TEST_F(RtsmRoute, RefusalsAndTheReply)
{
	const uint8_t pfx[4] = {10, 7, 1, 0};
	struct Row {
		const char *what;
		RtsmReq r;
		int want;
	} rows[] = {
	    {"the route's counters", {}, -1},
	    {"get-next from 10.7.0.0/16", [] { RtsmReq r; r.op = 5; r.plen = 16; return r; }(), -1},
	    {"header longer than the message", [] { RtsmReq r; r.hdrlen = 200; r.len = 60; return r; }(), EMSGSIZE},
	    {"header under 24", [] { RtsmReq r; r.version = 100; r.hdrlen = 20; r.plen = 0; return r; }(), EINVAL},
	    {"version 100, 24-byte header", [] { RtsmReq r; r.version = 100; r.hdrlen = 24; return r; }(), PASSES},
	    {"version 101, 24-byte header", [] { RtsmReq r; r.hdrlen = 24; return r; }(), EINVAL},
	    {"prefix past the end", [] { RtsmReq r; r.len = 48; return r; }(), EMSGSIZE},
	    {"variable parts past the end", [] { RtsmReq r; r.lead = 5; r.len = 56; return r; }(), EMSGSIZE},
	    {"variable parts inside", [] { RtsmReq r; r.lead = 5; r.trail = 1; return r; }(), -1},
	    {"header is the whole message", [] { RtsmReq r; r.plen = 0; return r; }(), PASSES},
	    {"prefix word cut short", [] { RtsmReq r; r.len = 51; return r; }(), EMSGSIZE},
	    {"trailing part past the end", [] { RtsmReq r; r.trail = 5; r.len = 56; return r; }(), EMSGSIZE},
	    {"family above 75", [] { RtsmReq r; r.af = 76; return r; }(), ENOPROTOOPT},
	    {"no such table", [] { RtsmReq r; r.table = 999; return r; }(), ENOPROTOOPT},
	    {"an add", [] { RtsmReq r; r.op = 1; return r; }(), EOPNOTSUPP},
	    {"one engine, engine 0", [] { RtsmReq r; r.stflags = 2; r.engine = 0x400; return r; }(), EINVAL},
	    {"one engine, engine 3", [] { RtsmReq r; r.stflags = 2; r.engine = 3; return r; }(), -1},
	    {"no such route", [] { RtsmReq r; r.plen = 23; return r; }(), ENOENT},
	    {"selector 2 without platform support", [] { RtsmReq r; r.sel = 2; return r; }(), EOPNOTSUPP},
	};
	for (const Row &row : rows) {
		int e = run(row.r.bytes(pfx));
		if (row.want == PASSES) {
			// the prefix overlaps the fields: only the lengths are judged
			EXPECT_NE(e, EINVAL) << row.what;
			EXPECT_NE(e, EMSGSIZE) << row.what;
			if (e == -1)
				m_freem(reply);
			reply = nullptr;
			continue;
		}
		EXPECT_EQ(e, row.want) << row.what;
		if (e != -1) {
			continue;
		}
		ASSERT_NE(reply, nullptr) << row.what;
		const auto *h = mtod(reply, const struct rts_rtsm_msg *);
		EXPECT_EQ(h->rsm_hdr.rtm_msglen, 48u + 4u + 36u) << row.what;
		EXPECT_EQ((uint32_t)reply->m_len, h->rsm_hdr.rtm_msglen) << row.what;
		EXPECT_EQ(h->rsm_hdr.rtm_op, row.r.op) << row.what;
		EXPECT_EQ(h->rsm_plen, 24) << row.what;
		EXPECT_EQ(h->rsm_af, 2) << row.what;
		struct rt_stats_rec st;
		memcpy(&st, mtod(reply, uint8_t *) + 52, sizeof st);
		EXPECT_EQ(st.rs_bytes, 123456u) << row.what;
		EXPECT_EQ(st.rs_packets, 789u) << row.what;
		EXPECT_EQ(st.rs_valid, 1) << row.what;
		m_freem(reply);
		reply = nullptr;
	}
}

// Next hops with indexes, counters and a member list to ask about.
struct RnhStats : rnhfix::State {
	std::vector<rnh_t *> nhs;
	std::vector<struct rnh_nh_desc> descs;
	struct mbuf *replies = nullptr;
	rnhs_msg m{};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		for (int i = 0; i < 3; i++) {
			rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
			ASSERT_NE(nh, nullptr);
			nh->rnh_type = RNH_UNICAST;
			nh->rnh_af = 2;
			nh->rnh_bytes = 1000ull * (i + 1) + (1ull << 33);
			nh->rnh_packets = 10u * (i + 1);
			nhs.push_back(nh);
		}
		m.rnhs_hdr.rtm_type = 21;
		m.rnhs_hdr.rtm_op = 4;
		m.rnhs_hdr.rtm_seq = 71;
		m.rnhs_af = 2;
		m.rnhs_type = RNH_UNICAST;
		m.rnhs_mode = RNHSM_SUM;
	}
	void TearDown() override
	{
		free_list(replies);
		for (rnh_t *nh : nhs)
			rnh_free(nh);
		rnhfix::State::TearDown();
	}
	void members(const std::vector<uint32_t> &idx, uint8_t kind = 2)
	{
		descs.assign(idx.size(), {});
		for (size_t i = 0; i < idx.size(); i++) {
			descs[i].nd_len = RNH_NH_DESC_LEN;
			descs[i].nd_type = kind;
			descs[i].nd_nh_index = idx[i];
		}
		rnh_info_unilist l = {};
		l.rnhiu_members.items = (rnhlist_info *)descs.data();
		l.rnhiu_members.count = (uint32_t)idx.size();
		m.rnhs_info.rnhi_type = 3;
		memcpy(m.rnhs_info.rnhi_u.raw, &l, sizeof l);
		m.rnhs_type = RNH_UNILIST;
	}
	int run()
	{
		free_list(replies);
		replies = nullptr;
		Serving s(0, 0);
		s.rtcb.rtcb_slave_perms = 15;
		int e = rts_rnhsmproc(&m, &replies, &s.rtcb);
		EXPECT_EQ(e == -1, replies != nullptr);
		EXPECT_EQ(s.rtcb.rtcb_pfestati, nullptr);
		EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);
		return e;
	}
	const rnhs_msg &reply() { return *mtod(replies, const rnhs_msg *); }
};

TEST_F(RnhStats, OneNextHopByIndex)
{
	m.rnhs_nh_index.index = nhs[1]->rnh_index;
	m.rnhs_mode = 0x03;
	ASSERT_EQ(run(), -1);
	ASSERT_NE(replies, nullptr);
	EXPECT_EQ(reply().rnhs_nh_index.index, nhs[1]->rnh_index);
	EXPECT_EQ(reply().rnhs_stat1, nhs[1]->rnh_bytes);
	EXPECT_EQ(reply().rnhs_stat2, 20u);
	EXPECT_EQ(reply().rnhs_mode, 0x03);
	EXPECT_EQ(reply().rnhs_hdr.rtm_seq, 71u);
	EXPECT_EQ(reply().rnhs_hdr.rtm_op, 4);
	// without the sum bits both totals are 0
	m.rnhs_mode = 0x00;
	ASSERT_EQ(run(), -1);
	EXPECT_EQ(reply().rnhs_stat1, 0u);
	EXPECT_EQ(reply().rnhs_stat2, 0u);
}

TEST_F(RnhStats, MemberListedTwiceSumsOnce)
{
	members({nhs[2]->rnh_index, nhs[0]->rnh_index, nhs[2]->rnh_index});
	ASSERT_EQ(run(), -1);
	uint32_t lo = nhs[0]->rnh_index < nhs[2]->rnh_index ? nhs[0]->rnh_index : nhs[2]->rnh_index;
	EXPECT_EQ(reply().rnhs_nh_index.index, lo);   // the first of the sorted list
	EXPECT_EQ(reply().rnhs_stat1, nhs[0]->rnh_bytes + nhs[2]->rnh_bytes);
	EXPECT_EQ(reply().rnhs_stat2, 40u);
}

// Any order, any repeats: each member counted once, the reply naming the
// lowest index; the duplicate mark tells whether repeats were seen.
TEST_F(RnhStats, MembersInAnyOrderSumEachOnce)
{
	uint32_t a = nhs[0]->rnh_index, b = nhs[1]->rnh_index, c = nhs[2]->rnh_index;
	uint32_t lo = std::min({a, b, c});
	uint64_t bytes = nhs[0]->rnh_bytes + nhs[1]->rnh_bytes + nhs[2]->rnh_bytes;
	struct Row {
		std::vector<uint32_t> idx;
		int dups;
	} rows[] = {
	    {{c, b, a, c, b, a}, 1}, {{a, b, c}, 0}, {{c, b, a}, 0},
	    {{b, c, a, b}, 1},       {{c, a, b, a, c}, 1},
	};
	for (const Row &r : rows) {
		members(r.idx);
		nh_idx_dups = 1 - r.dups;
		ASSERT_EQ(run(), -1) << r.idx.size();
		EXPECT_EQ(reply().rnhs_nh_index.index, lo) << r.idx.size();
		EXPECT_EQ(reply().rnhs_stat1, bytes) << r.idx.size();
		EXPECT_EQ(reply().rnhs_stat2, 60u) << r.idx.size();
		EXPECT_EQ(nh_idx_dups, r.dups) << r.idx.size();
	}
}

// A member list is read in global scope: a socket that may not read
// there is answered as if there were nothing.
TEST_F(RnhStats, ListsNeedTheGlobalReadRight)
{
	members({nhs[0]->rnh_index, nhs[1]->rnh_index});
	for (uint32_t perms : {0u, 15u}) {
		free_list(replies);
		replies = nullptr;
		Serving s(0, 0);
		s.rtcb.rtcb_slave_perms = perms;
		EXPECT_EQ(rts_rnhsmproc(&m, &replies, &s.rtcb), perms ? -1 : ENOENT) << perms;
		EXPECT_EQ(replies != nullptr, perms != 0) << perms;
	}
}

TEST_F(RnhStats, Refusals)
{
	struct Row {
		const char *what;
		void (*set)(RnhStats &);
		int want;
	} rows[] = {
	    {"65 unicast-list members",
	     [](RnhStats &f) { f.members(std::vector<uint32_t>(65, f.nhs[0]->rnh_index)); }, EINVAL},
	    {"64 unicast-list members",
	     [](RnhStats &f) { f.members(std::vector<uint32_t>(64, f.nhs[0]->rnh_index)); }, -1},
	    {"17 sample members",
	     [](RnhStats &f) {
		     f.members(std::vector<uint32_t>(17, f.nhs[0]->rnh_index));
		     f.m.rnhs_type = RNH_SAMPLE;
	     },
	     EINVAL},
	    {"16 sample members",
	     [](RnhStats &f) {
		     f.members(std::vector<uint32_t>(16, f.nhs[0]->rnh_index));
		     f.m.rnhs_type = RNH_SAMPLE;
	     },
	     -1},
	    {"255 composite members",
	     [](RnhStats &f) {
		     f.members(std::vector<uint32_t>(255, f.nhs[1]->rnh_index));
		     f.m.rnhs_type = RNH_COMPOSITE;
	     },
	     -1},
	    {"256 composite members",
	     [](RnhStats &f) {
		     f.members(std::vector<uint32_t>(256, f.nhs[1]->rnh_index));
		     f.m.rnhs_type = RNH_COMPOSITE;
	     },
	     EINVAL},
	    // Op 6 is for composites that count their indirect members only.
	    {"op 6, composite, indirect members counted",
	     [](RnhStats &f) {
		     f.members({f.nhs[0]->rnh_index});
		     f.m.rnhs_type = RNH_COMPOSITE;
		     f.m.rnhs_hdr.rtm_op = 6;
		     f.m.rnhs_mode = RNHSM_SUM | RNHSM_INDIRECT;
	     },
	     -1},
	    {"op 6, composite, indirect members not counted",
	     [](RnhStats &f) {
		     f.members({f.nhs[0]->rnh_index});
		     f.m.rnhs_type = RNH_COMPOSITE;
		     f.m.rnhs_hdr.rtm_op = 6;
	     },
	     EOPNOTSUPP},
	    {"op 5, composite, indirect members counted",
	     [](RnhStats &f) {
		     f.members({f.nhs[0]->rnh_index});
		     f.m.rnhs_type = RNH_COMPOSITE;
		     f.m.rnhs_hdr.rtm_op = 5;
		     f.m.rnhs_mode = RNHSM_SUM | RNHSM_INDIRECT;
	     },
	     EOPNOTSUPP},
	    {"op 6, unicast list, indirect members counted",
	     [](RnhStats &f) {
		     f.members({f.nhs[0]->rnh_index});
		     f.m.rnhs_hdr.rtm_op = 6;
		     f.m.rnhs_mode = RNHSM_SUM | RNHSM_INDIRECT;
	     },
	     EOPNOTSUPP},
	    {"a list of another kind holds none",
	     [](RnhStats &f) {
		     f.members({f.nhs[0]->rnh_index});
		     f.m.rnhs_type = RNH_INDEXED;
	     },
	     EINVAL},
	    {"no member of kind 2", [](RnhStats &f) { f.members({f.nhs[0]->rnh_index}, 5); }, ENOENT},
	    {"a member gone", [](RnhStats &f) { f.members({f.nhs[0]->rnh_index, 0x7fff0}); }, EAGAIN},
	    {"a list for a unicast kind",
	     [](RnhStats &f) { f.members({f.nhs[0]->rnh_index}); f.m.rnhs_type = RNH_UNICAST; }, EINVAL},
	    {"one engine, engine 0", [](RnhStats &f) { f.m.rnhs_nh_index.index = f.nhs[0]->rnh_index; f.m.rnhs_half18 = 2; }, EINVAL},
	    {"one engine, engine 1",
	     [](RnhStats &f) { f.m.rnhs_nh_index.index = f.nhs[0]->rnh_index; f.m.rnhs_half18 = 2; f.m.rnhs_half17 = 1; }, -1},
	    {"reserved flag 0x04", [](RnhStats &f) { f.m.rnhs_mode = 0x04; }, EINVAL},
	    {"reserved flag 0x80", [](RnhStats &f) { f.m.rnhs_mode = 0x81; }, EINVAL},
	    {"family 0", [](RnhStats &f) { f.m.rnhs_af = 0; }, ENOPROTOOPT},
	    {"family 76", [](RnhStats &f) { f.m.rnhs_af = 76; }, ENOPROTOOPT},
	    {"get-next", [](RnhStats &f) { f.m.rnhs_hdr.rtm_op = 5; }, EOPNOTSUPP},
	    {"op 6 for a unicast kind", [](RnhStats &f) { f.m.rnhs_hdr.rtm_op = 6; }, EOPNOTSUPP},
	    {"discriminator 4", [](RnhStats &f) { f.m.rnhs_info.rnhi_type = 4; }, EINVAL},
	    {"discriminator 4, indexed kind",
	     [](RnhStats &f) { f.m.rnhs_info.rnhi_type = 4; f.m.rnhs_type = RNH_INDEXED; }, EINVAL},
	    {"discriminator 1", [](RnhStats &f) { f.m.rnhs_info.rnhi_type = 1; }, EINVAL},
	    {"no index, no gateway", [](RnhStats &f) { (void)f; }, EDESTADDRREQ},
	    {"an index of nothing", [](RnhStats &f) { f.m.rnhs_nh_index.index = 0x7fff0; }, ENOENT},
	    {"kind 5", [](RnhStats &f) { f.m.rnhs_nh_index.index = f.nhs[0]->rnh_index; f.m.rnhs_type = 5; }, EINVAL},
	};
	for (const Row &r : rows) {
		rnhs_msg saved = m;
		r.set(*this);
		EXPECT_EQ(run(), r.want) << r.what;
		m = saved;
	}
}

TEST_F(RnhStats, EmptyGatewayIsRefused)
{
	sockaddr_idl g = {};
	uint8_t none[2] = {0, 2};
	g.sa = (struct sockaddr *)none;
	m.rnhs_gateways = {&g, 1};
	EXPECT_EQ(run(), EDESTADDRREQ);
	members({nhs[0]->rnh_index});   // a list is refused the same way
	EXPECT_EQ(run(), EDESTADDRREQ);
}

// The engine and object-index slots belong to one request at a time: a
// request that finds either taken stops the system, naming the slot.
TEST_F(RnhStats, SlotsHeldByAnotherRequestPanic)
{
	m.rnhs_nh_index.index = nhs[0]->rnh_index;
	struct if_addi_entry theirs[75] = {};
	struct rts_pfe_instr engine = {};
	struct Row {
		const char *slot;
		void *addi, *pfe;
	} rows[] = {
	    {"current_rtcb->rtcb_addi == NULL", theirs, nullptr},
	    {"current_rtcb->rtcb_pfestati == NULL", nullptr, &engine},
	};
	for (const Row &r : rows) {
		Serving s(0, 0);
		s.rtcb.rtcb_slave_perms = 15;
		s.rtcb.rtcb_addi = r.addi;
		s.rtcb.rtcb_pfestati = (struct rts_pfe_instr *)r.pfe;
		std::string what = "(no panic)";
		try {
			rts_rnhsmproc(&m, &replies, &s.rtcb);
		} catch (const fake::Panic &p) {
			what = p.what();
		}
		panicstr = nullptr;
		EXPECT_NE(what.find(r.slot), std::string::npos) << r.slot << ": " << what;
		EXPECT_EQ(s.rtcb.rtcb_addi, r.addi) << r.slot;   // theirs, left alone
		EXPECT_EQ(replies, nullptr) << r.slot;
	}
	// With both free the same request is answered.
	EXPECT_EQ(run(), -1);
}

} // namespace
