// Next-hop requests: the dispatch of operation and kind to a server or an
// errno, clients adding and deleting the same unicast next hop, shared and
// replicated adders patterns, opaque data limits, rights and the request's
// side data.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "net/if/if_info.h"
#include "net/if/if_iflist.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/assoc.h"
#include "net/nexthop/rnh_comp.h"
#include "rnh_comp_builder.h"
#include "net/nexthop/rnh_indr.h"
#include "net/lookup/itable16.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"
#include "idl/idl_gen.h"
#include "rnh_fixture.h"

extern "C" int (*nhrequest_hook)(rtb_t *rtb, iff_t *iff, int kind, uint32_t flags,
				 uint32_t value, struct sockaddr *gw, uint32_t index,
				 uint32_t ifl_index, uint8_t info_kind, void *list_ctx, void *tag,
				 rnh_t **out, int af);

namespace {

// A family that makes one unicast next hop per gateway, reference counted,
// and remembers what it saw of the request.
struct Family {
	static inline std::map<uint32_t, rnh_t *> by_gw;
	static inline std::set<rnh_t *> live;
	static inline int made;
	static inline struct if_addi_entry seen_addi[RT_ADDI_ENTRIES];
	static inline int subnh_calls;
	static inline void *seen_tag;

	static void gone(rnh_t *nh)
	{
		live.erase(nh);
		for (auto it = by_gw.begin(); it != by_gw.end(); ++it)
			if (it->second == nh) {
				by_gw.erase(it);
				break;
			}
		rnh_free(nh);
	}
	static int request(rtb_t *, iff_t *iff, int kind, uint32_t, uint32_t, struct sockaddr *gw,
			   uint32_t index, uint32_t ifl_index, uint8_t, void *, void *tag, rnh_t **out,
			   int)
	{
		if (kind != RNH_UNICAST)
			return EOPNOTSUPP;
		seen_tag = tag;
		if (routecb_t *cb = current_rtcb; cb != nullptr && cb->rtcb_addi != nullptr)
			memcpy(seen_addi, cb->rtcb_addi, sizeof seen_addi);
		(void)gw;
		uint32_t key = ifl_index;
		if (auto it = by_gw.find(key); it != by_gw.end()) {
			*out = it->second;
			return 0;
		}
		rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, RNH_SCOPE_REGULAR);
		if (nh == nullptr)
			return ENOMEM;
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_flags = RNHF_REFCNT;
		nh->rnh_iff = iff;
		nh->rnh_free_fn = gone;
		rnh_attach(nh);
		by_gw[key] = nh;
		live.insert(nh);
		made++;
		*out = nh;
		return 0;
	}
	static int subnh(struct rnh *, const void *)
	{
		subnh_calls++;
		return 0;
	}
};

struct RnhReq : rnhfix::State {
	iff_t *iff = nullptr;
	struct iff_procs procs {};
	const struct iff_procs *saved = nullptr;
	uint8_t gw[2] = {2, 2};   // family only: the interface's next hop

	void SetUp() override { setup(false); }
	void setup(bool rep)
	{
		start(rep, true);
		Family::by_gw.clear();
		Family::live.clear();
		Family::made = 0;
		Family::subnh_calls = 0;
		Family::seen_tag = nullptr;
		memset(Family::seen_addi, 0, sizeof Family::seen_addi);
		nhrequest_hook = Family::request;
		iff = iff_find(local_ifl_find(1), 2);
		ASSERT_NE(iff, nullptr);
		saved = iff->iff_procs;
		procs = *saved;
		procs.subnhchange = Family::subnh;
		iff->iff_procs = &procs;
	}
	void TearDown() override
	{
		while (!Family::live.empty()) {
			rnh_t *nh = *Family::live.begin();
			nh->rnh_refcnt = 0;
			nh->rnh_kflags &= ~RNHKF_PRIVATE;
			nh->rnh_kflags |= RNHKF_DELETED;
			rnh_noref(nh);
		}
		nhrequest_hook = nullptr;
		iff->iff_procs = saved;
		rnhfix::State::TearDown();
	}

	rnh_t *out = nullptr;
	struct rnh_req mk(uint32_t op, uint8_t kind, uint32_t index = 0, uint32_t client = 0)
	{
		struct rnh_req r = {};
		r.rnh_req_op = op;
		r.rnh_req_type = kind;
		r.rnh_req_index = index;
		r.rnh_req_af = 2;
		r.rnh_req_client = client;
		r.rnh_req_out = &out;
		return r;
	}
	// A unicast request towards the gateway, through the family directly.
	struct rnh_req ucast(uint32_t op, uint32_t client, uint32_t index = 0)
	{
		struct rnh_req r = mk(op, RNH_UNICAST, index, client);
		r.rnh_req_addr = gw;
		r.rnh_req_addrlen = 2;
		r.rnh_req_ifl_index = iff->iff_ifl->ifl_index;
		return r;
	}
	int run(struct rnh_req r, const struct rnh_req_msg *msg = nullptr)
	{
		return rnh_request(&r, msg);
	}
};

TEST_F(RnhReq, OperationAndKindToServerOrErrno)
{
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	uint32_t discard = t->rtb_discard_nh->rnh_index;
	struct Row {
		const char *what;
		uint32_t op;
		uint8_t kind, subtype;
		uint32_t index, uflags;
		uint16_t table;
		uint8_t af;
		int want;
	} rows[] = {
		{"family out of range", 1, 0, 0, 0, 0, 0, 76, EINVAL},
		{"discard add on a master", 1, RNH_DISCARD, 0, 0, 0, 0, 2, EOPNOTSUPP},
		{"kind not served", 1, RNH_RESOLVE, 0, 0, 0, 0, 2, EOPNOTSUPP},
		{"local without route flag", 1, RNH_LOCAL, 0, 0, 0, 0, 2, EOPNOTSUPP},
		{"multiple routes on a master", 1, RNH_MULTIRT, 0, 0, 0, 0, 2, EOPNOTSUPP},
		{"flood kind 4", 1, RNH_FLOOD, 4, 0, 0, 0, 2, EOPNOTSUPP},
		{"interface list without its flag", 1, RNH_IFLIST, 0, 0, 0, 0, 2, EOPNOTSUPP},
		{"interface list without members", 1, RNH_IFLIST, 0, 0, 1u << 21, 0, 2, EINVAL},
		{"service in a missing table", 1, RNH_SERVICE, 0, 0, 0, 99, 2, ENOENT},
		{"a list with no members", 1, RNH_UNILIST, 0, 0, 0, 0, 2, EINVAL},
		{"indirect over an unserved family kind", 1, RNH_INDIRECT, 0, 0, 0, 0, 2, EOPNOTSUPP},
		{"add of an existing index", 1, RNH_UNICAST, 0, discard, 0, 0, 2, EEXIST},
		{"change of nothing", 2, RNH_INDIRECT, 0, 0, 0, 0, 2, ENOENT},
		{"change to another kind", 2, RNH_UNILIST, 0, discard, 0, 0, 2, EINVAL},
		{"delete of nothing", 3, RNH_UNICAST, 0, 0, 0, 0, 2, ENOENT},
		{"delete of a table's own", 3, RNH_UNICAST, 0, discard, 0, 0, 2, EPERM},
		{"get of nothing", 4, RNH_SERVICE, 0, 0, 0, 0, 2, ENOENT},
		{"get of a next hop", 4, RNH_UNICAST, 0, discard, 0, 0, 2, 0},
		{"unknown operation", 9, RNH_UNICAST, 0, 0, 0, 0, 2, EINVAL},
	};
	for (const Row &r : rows) {
		struct rnh_req q = mk(r.op, r.kind, r.index);
		q.rnh_req_subtype = r.subtype;
		q.rnh_req_uflags = r.uflags;
		q.rnh_req_table_id = r.table;
		q.rnh_req_af = r.af;
		out = (rnh_t *)&q;   // always written
		EXPECT_EQ(run(q), r.want) << r.what;
		bool names = r.want == EEXIST || (r.op == 2 && r.index != 0 && r.want != EINVAL) ||
			     (r.op == 4 && r.want == 0);
		EXPECT_EQ(out, names ? t->rtb_discard_nh : nullptr) << r.what;
	}
	EXPECT_EQ(Family::made, 0);
	EXPECT_EQ(t->rtb_discard_nh->rnh_kflags & RNHKF_DELETED, 0u);
}

TEST_F(RnhReq, ClientsShareAUnicastNextHop)
{
	ASSERT_EQ(run(ucast(1, 5)), 0);
	rnh_t *nh = out;
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_ADDERS);
	EXPECT_EQ(run(ucast(1, 5)), EACCES);
	EXPECT_EQ(run(ucast(1, 64)), EINVAL);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	ASSERT_EQ(run(ucast(1, 7)), 0);
	EXPECT_EQ(out, nh);
	EXPECT_EQ(nh->rnh_refcnt, 2u);
	EXPECT_EQ(count_nh_adders(nh), 2);
	EXPECT_EQ(Family::made, 1);
	// Deletes name the next hop by index.
	EXPECT_EQ(run(ucast(3, 9, nh->rnh_index)), EPERM);
	EXPECT_EQ(nh->rnh_refcnt, 2u);
	EXPECT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_FALSE(is_nh_adder(nh, 5));
	EXPECT_TRUE(is_nh_adder(nh, 7));
	EXPECT_EQ(run(ucast(3, 7, nh->rnh_index)), 0);
	EXPECT_TRUE(Family::live.empty());
	// A delete that leaves client 1 alone with one reference takes it too.
	ASSERT_EQ(run(ucast(1, 1)), 0);
	nh = out;
	ASSERT_EQ(run(ucast(1, 5)), 0);
	EXPECT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
	EXPECT_TRUE(Family::live.empty());
	EXPECT_EQ(rnh_get_elem_from_adder_pattern(1ull << 1), nullptr);
}

// The tag the kernel made from a unicast request's message reaches the
// family that makes the next hop.
TEST_F(RnhReq, TheMessagesTagReachesTheFamily)
{
	static struct rnh_tag tag;
	tag = {};
	tag.rt_kind = 3;
	struct rnh_req r = ucast(1, 5);
	r.rnh_req_tag = &tag;
	ASSERT_EQ(run(r), 0);
	EXPECT_EQ(Family::seen_tag, &tag);
	ASSERT_EQ(run(ucast(3, 5, out->rnh_index)), 0);
}

TEST_F(RnhReq, ChangeCopiesUserFlagsAndCallsTheSubNextHopSlot)
{
	ASSERT_EQ(run(ucast(1, 5)), 0);
	rnh_t *nh = out;
	struct rnh_req c = ucast(2, 5, nh->rnh_index);
	c.rnh_req_uflags = 0x600;
	EXPECT_EQ(run(c), 0);
	EXPECT_EQ(out, nh);
	EXPECT_EQ(nh->rnh_uflags & 0x600, 0x600u);
	c.rnh_req_uflags = 0;
	EXPECT_EQ(run(c), 0);
	EXPECT_EQ(nh->rnh_uflags & 0x600, 0u);
	EXPECT_EQ(Family::subnh_calls, 2);
	// Without the slot a master cannot change a unicast next hop.
	procs.subnhchange = nullptr;
	EXPECT_EQ(run(c), EOPNOTSUPP);
	EXPECT_EQ(rnh_subnh_change_req_supported(iff->iff_ifl->ifl_index, 2), 0);
	procs.subnhchange = Family::subnh;
	EXPECT_EQ(rnh_subnh_change_req_supported(iff->iff_ifl->ifl_index, 2), 1);
	EXPECT_EQ(rnh_subnh_change_req_supported(iff->iff_ifl->ifl_index, 76), 0);
	EXPECT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
}

TEST_F(RnhReq, OpaqueDataUpTo1024BytesBeforeAnyChange)
{
	std::vector<uint8_t> data(1025, 0x5a);
	for (uint16_t len : {1025, 1024}) {
		struct rnh_req_tlv el = {RNH_TLV_OPAQUE, 0, data.data(), len};
		struct rnh_req_tlvs tl = {0, 0, &el, 1};
		struct rnh_req r = ucast(1, 5);
		r.rnh_req_tlvs = &tl;
		int made = Family::made;
		EXPECT_EQ(run(r), len == 1024 ? 0 : E2BIG) << len;
		EXPECT_EQ(Family::made, made + (len == 1024 ? 1 : 0)) << len;
	}
	ASSERT_NE(out, nullptr);
	auto *h = (struct rnh_opaque_hdr *)out->rnh_opaque;
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->ro_type, RNH_OPAQUE_REQUEST);
	EXPECT_EQ(h->ro_len, 1024);
	EXPECT_EQ(((uint8_t *)(h + 1))[1023], 0x5a);
	EXPECT_EQ(run(ucast(3, 5, out->rnh_index)), 0);
}


// A daemon's next-hop message reaches the core with its attachments: the
// opaque data of an add with reply is kept by the next hop, and the reply
// reports it as the message's opaque bytes and as its last attachment.
TEST_F(RnhReq, MessageAttachmentsReachTheCore)
{
	static rnh_msg m;
	m = {};
	m.rnhm_hdr.rtm_version = 109;
	m.rnhm_hdr.rtm_type = 10;
	m.rnhm_hdr.rtm_op = 8;
	m.rnhm_hdr.rtm_seq = 7;
	m.rnhm_type = RNH_UNICAST;
	m.rnhm_af = 2;
	m.rnhm_ifl_index.index = iff->iff_ifl->ifl_index;
	static sockaddr_idl g;
	g = {};
	g.sa = (struct sockaddr *)gw;
	m.rnhm_gateways = {&g, 1};
	static uint8_t data[6] = {'d', 'a', 'e', 'm', 'o', 'n'};
	static rts_msg_info att;
	att = {};
	att.code = RNH_TLV_OPAQUE;
	opaque_data od = {{data, 6}};
	memcpy(att.body.raw, &od, sizeof od);
	static rts_msg_info *atts[1] = {&att};
	m.rnhm_hdr.rtm_info = {atts, 1};
	m.rnhm_has_tlvs = 1;
	static routecb_t cb;
	cb = {};
	cb.rtcb_sender_id = 5;
	struct mbuf *replies = nullptr;
	EXPECT_EQ(rts_rnhmproc(&m, &replies, &cb), -1);
	ASSERT_EQ(Family::live.size(), 1u);
	rnh_t *nh = *Family::live.begin();
	auto *h = (const struct rnh_opaque_hdr *)nh->rnh_opaque;
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->ro_len, 6);
	EXPECT_EQ(memcmp(h + 1, data, 6), 0);
	ASSERT_NE(replies, nullptr);
	const rnh_msg &r = *mtod(replies, const rnh_msg *);
	EXPECT_EQ(r.rnhm_nh_index.index, nh->rnh_index);
	ASSERT_EQ(r.rnhm_blob.len, 6u);
	EXPECT_EQ(memcmp(r.rnhm_blob.data, data, 6), 0);
	uint32_t n = r.rnhm_hdr.rtm_info.count;
	ASSERT_GE(n, 2u);
	EXPECT_EQ(r.rnhm_hdr.rtm_info.items[n - 1]->code, (uint32_t)RNH_TLV_OPAQUE);
	rtsm_mbuf_free(replies);
}

// A writer that asks for an acknowledgement (header flag 0x02) leaves the
// control block expecting one for the type it named; without the flag
// the mark is cleared, whatever the request before it left.
TEST_F(RnhReq, AcknowledgementFlagMarksTheControlBlock)
{
	static sockaddr_idl g;
	g = {};
	g.sa = (struct sockaddr *)gw;
	static routecb_t cb;
	cb = {};
	cb.rtcb_sender_id = 5;
	struct Row {
		uint8_t op, flags, mark;
		int want;
	} rows[] = {{8, 0x02, 1, -1}, {4, 0, 0, -1}, {4, 0x02, 1, -1}, {3, 0x01, 0, 0}};
	uint32_t index = 0;
	for (const Row &r : rows) {
		static rnh_msg m;
		m = {};
		m.rnhm_hdr.rtm_version = 109;
		m.rnhm_hdr.rtm_type = 10;
		m.rnhm_hdr.rtm_op = r.op;
		m.rnhm_hdr.rtm_flags = r.flags;
		m.rnhm_type = RNH_UNICAST;
		m.rnhm_af = 2;
		m.rnhm_ifl_index.index = iff->iff_ifl->ifl_index;
		m.rnhm_nh_index.index = index;
		m.rnhm_gateways = {&g, 1};
		cb.rtcb_ack_nh_type = 0;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_rnhmproc(&m, &replies, &cb), r.want) << "op " << int(r.op);
		EXPECT_EQ(cb.rtcb_ack_req, r.mark) << "op " << int(r.op) << " flags " << int(r.flags);
		EXPECT_EQ(cb.rtcb_ack_nh_type, r.mark ? RNH_UNICAST : 0) << "op " << int(r.op);
		if (replies != nullptr)
			index = mtod(replies, const rnh_msg *)->rnhm_nh_index.index;
		rtsm_mbuf_free(replies);
	}
}

TEST_F(RnhReq, AddCorrectsFamilyUnitAndEngine)
{
	struct rnh_req_tlv els[3] = {{RNH_TLV_AF, 28, nullptr, 0},
				     {RNH_TLV_IFL_INDEX, 77, nullptr, 0},
				     {RNH_TLV_AF, 24, nullptr, 0}};
	struct rnh_req_tlvs tl = {9, 0, els, 3};
	struct rnh_req r = ucast(1, 5);
	r.rnh_req_tlvs = &tl;
	ASSERT_EQ(run(r), 0);
	rnh_t *nh = out;
	// The last family element counts; an adder's next hop is on engine 1.
	EXPECT_EQ(nh->rnh_af, 24);
	EXPECT_EQ(nh->rnh_ifl_index, 77u);
	EXPECT_EQ(nh->rnh_pfe, 1);
	EXPECT_EQ(nh->rnh_req_kind, 9);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_AF_FIXED);
	// A next hop that keeps its family ignores the element.
	nh->rnh_uflags |= 0x20;
	els[2].rte_word = 30;
	els[1].rte_word = 78;
	EXPECT_EQ(fixup_nh_af_iflidx_and_pfe_idl(nh, els, 3, RNH_TLV_AF, RNH_TLV_IFL_INDEX, 0), 0);
	EXPECT_EQ(nh->rnh_af, 24);
	EXPECT_EQ(nh->rnh_ifl_index, 78u);
	EXPECT_EQ(rnh_set_af_flags_and_pfe(nullptr, nullptr), EINVAL);
	EXPECT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
}

TEST_F(RnhReq, RightsAndTheRequestsAdditionalInformation)
{
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 13;   // read only
	EXPECT_EQ(run(ucast(1, 5)), ENOENT);
	EXPECT_EQ(run(mk(1, RNH_SERVICE)), ENOENT);
	EXPECT_EQ(Family::made, 0);
	s.rtcb.rtcb_slave_perms = 15;
	// Object indexes from the message and the request's own values.
	struct if_addi_entry objs[2] = {{2, 9, 99}, {2, 80, 1}};
	struct if_info_elem el = {IFTLV_OBJ_INDEX, objs, 2};
	struct rnh_tlv mt = {RNH_MSG_TLV_OBJIDX, 0, &el, nullptr};
	struct rnh_req_msg msg = {&mt};
	struct rnh_req_tlv gen = {RNH_TLV_GEN, 44, nullptr, 0};
	struct rnh_req_tlvs tl = {0, 0, &gen, 1};
	struct rnh_req r = ucast(1, 5);
	r.rnh_req_val1 = 61;
	r.rnh_req_hw_id = 73;
	r.rnh_req_tlvs = &tl;
	ASSERT_EQ(run(r, &msg), 0);
	const struct if_addi_entry *a = Family::seen_addi;
	EXPECT_EQ(a[9].value, 99u);
	EXPECT_EQ(a[6].value, 61u);
	EXPECT_EQ(a[73].value, 73u);
	EXPECT_EQ(a[74].value, 44u);
	EXPECT_EQ(a[80 % RT_ADDI_ENTRIES].value, 0u);
	EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);
	EXPECT_EQ(s.rtcb.rtcb_req_flag, 0);
	// Outside a next-hop request's array nothing is recorded.
	EXPECT_EQ(rnh_addi_set_nhindex(1, 2), -1);
	EXPECT_EQ(run(ucast(3, 5, out->rnh_index)), 0);
}

// On a master, TLVs are refused for kinds that take none, unless the
// only one is the object-index element the message carries.
TEST_F(RnhReq, TlvsOfKindsThatTakeNone)
{
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	struct if_addi_entry objs[1] = {{2, 9, 99}};
	struct if_info_elem el = {IFTLV_OBJ_INDEX, objs, 1};
	struct rnh_tlv mt = {RNH_MSG_TLV_OBJIDX, 0, &el, nullptr};
	struct rnh_req_tlv two[2] = {{RNH_TLV_GEN, 44, nullptr, 0}, {RNH_TLV_GEN, 45, nullptr, 0}};
	struct {
		uint8_t kind;
		bool objidx;
		uint8_t count;
		int want;
	} rows[] = {
	    {RNH_SAMPLE, true, 1, ENOENT},      {RNH_SAMPLE, true, 2, EOPNOTSUPP},
	    {RNH_SAMPLE, false, 1, EOPNOTSUPP}, {RNH_SAMPLE, false, 0, ENOENT},
	    {RNH_BCAST, false, 1, ENOENT},      {RNH_LOCAL, false, 1, EOPNOTSUPP},
	    {RNH_UNICAST, false, 2, ENOENT},
	    {RNH_FLOOD, false, 1, ENOENT},      {31, false, 1, ENOENT},
	};
	for (const auto &r : rows) {
		struct rnh_req_tlvs tl = {0, 0, two, r.count};
		struct rnh_req_msg msg = {r.objidx ? &mt : nullptr};
		struct rnh_req q = mk(4, r.kind);
		q.rnh_req_index = 0x7ffff0; // no such next hop
		q.rnh_req_tlvs = &tl;
		EXPECT_EQ(run(q, &msg), r.want) << int(r.kind) << " " << r.objidx << int(r.count);
	}
}

TEST_F(RnhReq, GetNextSkipsOrPicksComposites)
{
	rtb_t *t = rt_table_get(2, 0);
	rnh_t *first = rnh_rtcb_getnext_rnh(0);
	ASSERT_NE(first, nullptr);
	rnh_t *second = rnh_rtcb_getnext_rnh(first->rnh_index);
	ASSERT_NE(second, nullptr);
	uint8_t type = first->rnh_type;
	first->rnh_type = RNH_COMPOSITE;
	struct rnh_req r = mk(5, 0);
	r.rnh_req_allow_composites = 0;
	EXPECT_EQ(run(r), 0);
	EXPECT_EQ(out, second);
	r.rnh_req_allow_composites = 1;
	EXPECT_EQ(run(r), 0);
	EXPECT_EQ(out, first);
	r.rnh_req_allow_composites = 2;
	EXPECT_EQ(run(r), 0);
	EXPECT_EQ(out, first);
	r.rnh_req_index = first->rnh_index;
	EXPECT_EQ(run(r), ENOENT);
	EXPECT_EQ(out, nullptr);
	// The value comes from a message: refused, not fatal.
	r.rnh_req_allow_composites = 3;
	out = first;
	EXPECT_EQ(run(r), EINVAL);
	EXPECT_EQ(out, nullptr);
	first->rnh_type = type;
	// Past the last next hop nothing is found.
	rnh_t *last = nullptr;
	for (rnh_t *nh = first; nh != nullptr; nh = rnh_rtcb_getnext_rnh(nh->rnh_index))
		last = nh;
	r = mk(5, 0, last->rnh_index);
	EXPECT_EQ(run(r), ENOENT);
	(void)t;
}

TEST_F(RnhReq, GenericDeleteGivesBackTheClientsReference)
{
	static bool freed;
	freed = false;
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(nh, nullptr);
	nh->rnh_type = RNH_HOLD;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_free_fn = [](rnh_t *n) { freed = true, rnh_free(n); };
	rnh_attach(nh);
	uint32_t idx = nh->rnh_index;
	EXPECT_EQ(run(mk(3, RNH_UNICAST, idx, 3)), EOPNOTSUPP);
	ASSERT_EQ(rnh_dc_post_add_processing(3, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(run(mk(3, RNH_UNICAST, idx, 4)), EPERM);
	EXPECT_FALSE(freed);
	EXPECT_EQ(run(mk(3, RNH_UNICAST, idx, 3)), 0);
	EXPECT_TRUE(freed);
	EXPECT_EQ(rnh_lookup_check(idx), nullptr);
}

// Dropping a next hop's pattern gives back its reference on the shared
// element (freed with the last); a pattern that cannot be had is ENOMEM
// when the caller may fail, and nothing is kept.
TEST_F(RnhReq, DroppedPatternsGiveBackTheirElement)
{
	rnh_t a{}, b{};
	ASSERT_EQ(set_nh_adder(&a, 7, 0), 0);
	ASSERT_EQ(set_nh_adder(&b, 7, 0), 0);
	struct nh_adders_elem *e = rnh_get_elem_from_adder_pattern(1ull << 7);
	ASSERT_NE(e, nullptr);
	ASSERT_EQ(e->nh_adder_refcnt, 2u);
	uint16_t idx = a.rnh_adders_idx;
	remove_adder_refcount_for_nh(&a);
	EXPECT_EQ(a.rnh_adders_idx, 0);
	EXPECT_EQ(e->nh_adder_refcnt, 1u);
	remove_adder_refcount_for_nh(&b);
	EXPECT_EQ(b.rnh_adders_idx, 0);
	EXPECT_EQ(rnh_get_elem_from_adder_pattern(1ull << 7), nullptr);
	EXPECT_EQ(rnh_get_pattern_from_idx(idx), 0u);
	uint16_t got = 0xffff;
	fake::malloc_budget = 0;
	EXPECT_EQ(rnh_insert_adder_pattern(1ull << 9, &got, 0), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(rnh_get_elem_from_adder_pattern(1ull << 9), nullptr);
	rnh_t c{};
	fake::malloc_budget = 0;
	EXPECT_EQ(set_nh_adder(&c, 9, 0), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(c.rnh_adders_idx, 0);
}

TEST_F(RnhReq, SharedPatternsAreCountedOnce)
{
	rnh_t a{}, b{};
	ASSERT_EQ(set_nh_adder(&a, 3, 0), 0);
	ASSERT_EQ(set_nh_adder(&b, 3, 0), 0);
	EXPECT_EQ(a.rnh_adders_idx, b.rnh_adders_idx);
	uint16_t idx = a.rnh_adders_idx;
	ASSERT_NE(idx, 0);
	struct nh_adders_elem *e = rnh_get_elem_from_adder_pattern(1ull << 3);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->nh_adder_refcnt, 2u);
	ASSERT_EQ(set_nh_adder(&a, 40, 0), 0);
	ASSERT_EQ(clear_nh_adder(&b, 3, 0), 0);
	EXPECT_EQ(b.rnh_adders_idx, 0);
	EXPECT_EQ(rnh_get_elem_from_adder_pattern(1ull << 3), nullptr);
	EXPECT_EQ(rnh_get_pattern_from_idx(idx), 0u);
	EXPECT_EQ(rnh_get_pattern_from_idx(a.rnh_adders_idx), (1ull << 3) | (1ull << 40));
	EXPECT_TRUE(is_nh_adder(&a, 40));
	EXPECT_EQ(count_nh_adders(&a), 2);
	// The freed index is the next one given out.
	rnh_t c{};
	ASSERT_EQ(set_nh_adder(&c, 63, 0), 0);
	EXPECT_EQ(c.rnh_adders_idx, idx);
	EXPECT_EQ(set_nh_adder(&c, 64, 0), EINVAL);
	EXPECT_EQ(rnh_update_adder_pattern_refcnt(0, 1), EINVAL);
	EXPECT_EQ(rnh_update_adder_pattern_refcnt(999, 1), ENOENT);
	remove_adder_refcount_for_nh(&a);
	remove_adder_refcount_for_nh(&c);
	EXPECT_EQ(a.rnh_adders_idx, 0);
	struct Count {
		uint64_t p;
		int n;
	} counts[] = {{0, 0}, {1, 1}, {~0ull, 64}, {0x8000000100000001ull, 3}};
	for (const Count &k : counts)
		EXPECT_EQ(count_nh_adders_in_pattern(k.p), k.n) << k.p;
}

} // namespace

namespace {

struct RnhReqReplica : RnhReq {
	void SetUp() override { setup(true); }
};


// On a replica the interface list of a multirt request gets the index and
// the list flag the master names in the request's object indexes (type
// ids 2 and 3).
TEST_F(RnhReqReplica, MultirtListTakesTheMastersIndex)
{
	static rnh_msg m;
	m = {};
	m.rnhm_hdr.rtm_version = 109;
	m.rnhm_hdr.rtm_type = 10;
	m.rnhm_hdr.rtm_op = 8;
	m.rnhm_hdr.rtm_seq = 3;
	m.rnhm_type = RNH_MULTIRT;
	m.rnhm_af = 2;
	m.rnhm_nh_index.index = 61000;
	static ifl_idx units[1];
	units[0].ifl_index = iff->iff_ifl->ifl_index;
	rnh_info_iflist il = {{units, 1}};
	m.rnhm_info.rnhi_type = 1;
	memcpy(m.rnhm_info.rnhi_u.raw, &il, sizeof il);
	m.rnhm_info_len = 4;
	static iftlv_type_id_idx_idl ent[2] = {{0, 2, 77}, {0, 3, 0x40}};
	static rts_msg_info att;
	att = {};
	att.code = 104;
	iftlv_type_id_idx_seq seq = {{ent, 2}};
	memcpy(att.body.raw, &seq, sizeof seq);
	static rts_msg_info *atts[1] = {&att};
	m.rnhm_hdr.rtm_info = {atts, 1};
	static routecb_t cb;
	cb = {};
	struct mbuf *replies = nullptr;
	ASSERT_EQ(rts_rnhmproc(&m, &replies, &cb), -1);
	ASSERT_NE(replies, nullptr);
	uint32_t idx = mtod(replies, const rnh_msg *)->rnhm_nh_index.index;
	rtsm_mbuf_free(replies);
	auto *mn = (struct mnh *)nhid_lookup_idx(idx);
	ASSERT_NE(mn, nullptr);
	ASSERT_EQ(mn->mnh_common.rnh_type, RNH_MULTIRT);
	ASSERT_NE(mn->mnh_iflt, nullptr);
	EXPECT_EQ(mn->mnh_iflt->ifle_index, 77);
	EXPECT_EQ(mn->mnh_iflt->ifle_tbl_id, 5) << "the master's list flag names the layer-2 lists";
	// The next hop goes again, so that no later case meets it.
	EXPECT_EQ(run(mk(3, RNH_MULTIRT, idx)), 0);
	EXPECT_EQ(nhid_lookup_idx(idx), nullptr);
}

// The master's change of a composite brings its token list: on a replica
// the rebuild runs from that attachment (the replica's daemon does no
// work), takes the composite off the queue and holds the master's pairs,
// forwarding index and token as the message pairs them. The rest of a
// composite change stays a module's (45). An attachment too long for the
// core's 16-bit element is refused before anything is done.
TEST_F(RnhReqReplica, CompositeChangeCarriesTheTokenList)
{
	static int taken;
	taken = 0;
	wek->wek_props->token_flags = 1;
	wek->wek_props->token_alloc = [](void *, void *, uint32_t *, uint32_t *flags) {
		EXPECT_EQ(*flags, 0u) << "a replica allocates nothing new";
		taken++;
		return 0;
	};
	wek->wek_props->token_free = [](void *, void *, uint32_t, uint32_t *) { return 0; };
	// Made as a master would make them; the engine then serves as a replica.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rnh_t *l1 = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	rnh_t *l2 = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(l1, nullptr);
	ASSERT_NE(l2, nullptr);
	// Leaves on a device with an index count one token each.
	static ifd_t dev;
	static ifl_t unit;
	static iff_t fam;
	dev = {};
	unit = {};
	fam = {};
	dev.ifd_index = 7;
	unit.ifl_dev = &dev;
	fam.iff_ifl = &unit;
	fam.iff_af = 2;
	for (rnh_t *l : {l1, l2}) {
		l->rnh_type = RNH_UNICAST;
		l->rnh_iff = &fam;
	}
	uint16_t list_fn = RNH_COMP_FUNC_LIST1, chain_fn = RNH_COMP_FUNC_CHAIN;
	uint32_t ids[2] = {l1->rnh_index, l2->rnh_index};
	struct rnh_comp_parms p = {};
	p.func = &list_fn;
	p.nh_ids = ids;
	p.num_nhs = 2;
	rnh_t *list = nullptr, *c = nullptr;
	ASSERT_EQ(rnh_comp_builder_make(&p, &list), 0);
	p.func = &chain_fn;
	p.nh_ids = &list->rnh_index;
	p.num_nhs = 1;
	ASSERT_EQ(rnh_comp_builder_make(&p, &c), 0);
	uint32_t n = 0;
	ASSERT_EQ(rnh_token_list_assoc_create(c, &n), 0);
	ASSERT_EQ(n, 2u);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	ASSERT_EQ(rnh_token_list_callback(c, nullptr, ASSOC_EVENT_TOKEN_LIST, 0), 0);
	ASSERT_EQ(token_comp_queue.tqh_first, c) << "a member change queued it";

	static rnh_msg m;
	static nh_token_pair pairs[9000];
	static rts_msg_info att;
	static rts_msg_info *atts[1] = {&att};
	static routecb_t cb;
	auto send = [&](uint32_t count) {
		m = {};
		m.rnhm_hdr.rtm_version = 109;
		m.rnhm_hdr.rtm_type = 10;
		m.rnhm_hdr.rtm_op = RTM_CHANGE;
		m.rnhm_type = RNH_COMPOSITE;
		m.rnhm_af = 2;
		m.rnhm_nh_index.index = c->rnh_index;
		att = {};
		att.code = RNH_TLV_TOKEN_LIST;
		nh_comp_token_list_idl tl = {0, {pairs, count}};
		memcpy(att.body.raw, &tl, sizeof tl);
		m.rnhm_hdr.rtm_info = {atts, 1};
		m.rnhm_has_tlvs = 1;
		cb = {};
		struct mbuf *replies = nullptr;
		int e = rts_rnhmproc(&m, &replies, &cb);
		rtsm_mbuf_free(replies);
		return e;
	};
	pairs[0] = {{501}, {l2->rnh_index}};
	pairs[1] = {{502}, {l1->rnh_index}};
	EXPECT_EQ(send(9000), EINVAL);
	EXPECT_EQ(rnh_comp_get_variable_loc_start(c)->rnh_comp_token_list, nullptr);
	EXPECT_EQ(token_comp_queue.tqh_first, c);

	EXPECT_EQ(send(2), EOPNOTSUPP);
	EXPECT_EQ(token_comp_queue.tqh_first, nullptr);
	const struct rnh_comp_token_list *t = rnh_comp_get_variable_loc_start(c)->rnh_comp_token_list;
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(t->ctl_count, 2);
	std::map<uint32_t, uint32_t> got;
	for (uint32_t i = 0; i < 2; i++)
		got[rnh_comp_token_index(t, i)] = rnh_comp_token_value(t, i);
	EXPECT_EQ(got, (std::map<uint32_t, uint32_t>{{l2->rnh_index, 501}, {l1->rnh_index, 502}}));
	EXPECT_EQ(taken, 2);
	// Outside a request there is no element: the rebuild is refused and
	// the list stays.
	EXPECT_EQ(rnh_comp_del_update_token_list(c), EINVAL);
	EXPECT_EQ(rnh_comp_get_variable_loc_start(c)->rnh_comp_token_list, t);

	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rnh_comp_builder_free(c);
	rnh_comp_builder_free(list);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	rnh_free(l1);
	rnh_free(l2);
	wek->wek_props->token_flags = 0;
	wek->wek_props->token_alloc = nullptr;
	wek->wek_props->token_free = nullptr;
}

uint64_t pattern(std::initializer_list<int> clients)
{
	uint64_t p = 0;
	for (int c : clients)
		p |= 1ull << c;
	return p;
}

TEST_F(RnhReqReplica, ReplicatedPatternsReconcileReferences)
{
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_alloc_dead_nexthop(nullptr, 5000, &nh), 0);
	// The dead next hop lives by its references.
	// A route's discard next hop, as the master names it.
	uint64_t p1 = pattern({1});
	struct rnh_req_tlv el = {RNH_TLV_ADDERS, 0, &p1, 8};
	struct rnh_req_tlvs tl = {0, RNH_TLVF_ROUTE_NH, &el, 1};
	struct rnh_req r = mk(1, RNH_DISCARD, 5000);
	r.rnh_req_nhflags = RNH_REQ_NHF_DEAD;
	r.rnh_req_tlvs = &tl;
	ASSERT_EQ(run(r), 0);
	EXPECT_EQ(out, nh);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(rnh_get_pattern_from_idx(nh->rnh_adders_idx), p1);
	// Clients 3 and 4 in, 1 out: one reference more.
	ASSERT_EQ(update_nh_adders(nh, pattern({3, 4}), 0), 0);
	EXPECT_EQ(nh->rnh_refcnt, 2u);
	// More leaving than references held: refused, nothing changed.
	nh->rnh_refcnt = 1;
	uint16_t idx = nh->rnh_adders_idx;
	EXPECT_EQ(update_nh_adders(nh, 0, 0), EINVAL);
	EXPECT_EQ(nh->rnh_adders_idx, idx);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	nh->rnh_refcnt = 2;
	// A change from discard to unicast's pair kinds is accepted.
	uint64_t p2 = pattern({3, 4});
	el.rte_data = &p2;
	r.rnh_req_op = 2;
	r.rnh_req_type = RNH_DISCARD;
	EXPECT_EQ(run(r), 0);
	EXPECT_EQ(nh->rnh_refcnt, 2u);
	r.rnh_req_type = RNH_UNILIST;
	EXPECT_EQ(run(r), EINVAL);
	// The master's delete empties the pattern and the next hop goes.
	struct rnh_req d = mk(3, RNH_UNICAST, 5000);
	EXPECT_EQ(run(d), 0);
	EXPECT_EQ(rnh_lookup_check(5000), nullptr);
	EXPECT_EQ(rnh_get_elem_from_adder_pattern(p2), nullptr);
}

// A daemon's discard add that names no index reaches the dead-next-hop
// maker: it is refused with an errno, not a stop.
TEST_F(RnhReqReplica, DeadDiscardWithoutAnIndexIsRefused)
{
	struct rnh_req_tlvs tl = {0, RNH_TLVF_CREATE, nullptr, 0};
	struct rnh_req r = mk(2, RNH_DISCARD, 0);
	r.rnh_req_nhflags = RNH_REQ_NHF_DEAD;
	r.rnh_req_tlvs = &tl;
	out = nullptr;
	EXPECT_EQ(run(r), EINVAL);
	EXPECT_EQ(out, nullptr);
	struct rnh_req_tlvs rtl = {0, RNH_TLVF_ROUTE_NH, nullptr, 0};
	struct rnh_req a = mk(1, RNH_DISCARD, 0);
	a.rnh_req_nhflags = RNH_REQ_NHF_DEAD;
	a.rnh_req_tlvs = &rtl;
	EXPECT_EQ(run(a), EINVAL);
	EXPECT_EQ(out, nullptr);
}

TEST_F(RnhReqReplica, MissingNextHopsOnAReplica)
{
	// A change that may create becomes an add; a discard add makes the
	// dead next hop of the index.
	struct rnh_req_tlvs tl = {0, RNH_TLVF_CREATE, nullptr, 0};
	struct rnh_req r = mk(2, RNH_DISCARD, 6000);
	r.rnh_req_nhflags = RNH_REQ_NHF_DEAD;
	r.rnh_req_tlvs = &tl;
	ASSERT_EQ(run(r), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->rnh_index, 6000u);
	EXPECT_EQ(out->rnh_type, RNH_DISCARD);
	EXPECT_EQ(out->rnh_refcnt, 0u);
	rnh_t *dead = out;
	// Without a flag that lets it, a discard request is not served.
	r.rnh_req_tlvs = nullptr;
	EXPECT_EQ(run(r), EOPNOTSUPP);
	// A delete of what is not there is nothing to do.
	EXPECT_EQ(run(mk(3, RNH_UNICAST, 6001)), 0);
	// An existing one added again is fine when it is a route's.
	struct rnh_req_tlvs rtl = {0, RNH_TLVF_ROUTE_NH, nullptr, 0};
	struct rnh_req a = mk(1, RNH_DISCARD, 6000);
	a.rnh_req_tlvs = &rtl;
	EXPECT_EQ(run(a), 0);
	a.rnh_req_type = RNH_UNICAST;
	a.rnh_req_tlvs = nullptr;
	EXPECT_EQ(run(a), EEXIST);
	EXPECT_EQ(out, dead);
	// Tokens and index for the attach of what the request makes.
	Serving s(2, 1);
	s.rtcb.rtcb_slave_perms = 15;
	struct rnh_req t = mk(1, RNH_DISCARD, 6002);
	t.rnh_req_nhflags = RNH_REQ_NHF_DEAD;
	t.rnh_req_tlvs = &rtl;
	t.rnh_req_token1 = 11;
	t.rnh_req_token2 = 12;
	ASSERT_EQ(run(t), 0);
	EXPECT_EQ(s.rtcb.rtcb_nh_words[0], 6002u);
	EXPECT_EQ(s.rtcb.rtcb_nh_words[1], 11u);
	EXPECT_EQ(s.rtcb.rtcb_nh_words[2], 12u);
	EXPECT_EQ(run(mk(3, RNH_UNICAST, 6002)), 0);
	EXPECT_EQ(run(mk(3, RNH_UNICAST, 6000)), 0);
	EXPECT_EQ(rnh_lookup_check(6000), nullptr);
	EXPECT_EQ(rnh_lookup_check(6002), nullptr);
}

// The forwarding next hop of an indirect request is found from the master's
// message; one that is not what the message names (another index, another
// kind) refuses the request and is given back, the replica goes on.
// A family that answers every kind with a unicast next hop: the one it
// is given, else a new one of index 62020.
rnh_t *family_answer;
int any_kind_as_unicast(void *, iff_t *iff, int, uint32_t, uint32_t, struct sockaddr *, uint32_t,
			uint32_t, uint8_t, void *, void *, rnh_t **out)
{
	if (family_answer == nullptr) {
		rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 62020, RNH_SCOPE_REGULAR);
		if (nh == nullptr)
			return ENOMEM;
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_flags = RNHF_REFCNT;
		nh->rnh_iff = iff;
		rnh_attach(nh);
		*out = nh;
		return 0;
	}
	*out = family_answer;
	return 0;
}

TEST_F(RnhReqReplica, IndirectOverAnotherNextHopIsRefused)
{
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(run(ucast(1, 5, 62001)), 0);
	rnh_t *held = out;
	ASSERT_NE(held, nullptr);
	ASSERT_EQ(held->rnh_index, 62001u);
	uint32_t held_refs = held->rnh_refcnt;

	static uint32_t named;
	struct rnh_req r = mk(1, RNH_INDIRECT, 62010);
	r.rnh_req_fwd_type = RNH_UNICAST;
	r.rnh_req_addr = gw;
	r.rnh_req_addrlen = 2;
	r.rnh_req_ifl_index = iff->iff_ifl->ifl_index;
	r.rnh_req_minfo_kind = 10;
	r.rnh_req_minfo_len = sizeof named;
	r.rnh_req_members = &named;
	// The master's index names the next hop found: the indirect one is made.
	named = 62001;
	ASSERT_EQ(run(r), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->rnh_type, RNH_INDIRECT);
	EXPECT_EQ(rnhindr_get_fwdnh(out), held);
	EXPECT_EQ(run(mk(3, RNH_INDIRECT, 62010)), 0);
	EXPECT_EQ(held->rnh_refcnt, held_refs);

	// Another index: refused.
	named = 62002;
	out = (rnh_t *)&r;
	EXPECT_EQ(run(r), EINVAL);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(rnh_lookup_check(62010), nullptr);
	EXPECT_EQ(held->rnh_refcnt, held_refs);

	// A forwarding kind the found next hop is not: refused, and one made
	// for the request alone is given back unreferenced.
	procs.nhrequest = any_kind_as_unicast;
	family_answer = held;
	struct rnh_req k = mk(1, RNH_INDIRECT, 62011);
	k.rnh_req_fwd_type = RNH_PROHIBIT;
	k.rnh_req_addr = gw;
	k.rnh_req_addrlen = 2;
	k.rnh_req_ifl_index = iff->iff_ifl->ifl_index;
	EXPECT_EQ(run(k), EINVAL);
	EXPECT_EQ(rnh_lookup_check(62011), nullptr);
	EXPECT_EQ(held->rnh_refcnt, held_refs);
	EXPECT_EQ(rnh_lookup_check(62001), held);
	family_answer = nullptr;
	k.rnh_req_index = 62012;
	EXPECT_EQ(run(k), EINVAL);
	EXPECT_EQ(rnh_lookup_check(62012), nullptr);
	// The one made for it holds no reference: the master's delete frees it.
	rnh_t *made = rnh_lookup_check(62020);
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(made->rnh_refcnt, 0u);
	EXPECT_EQ(run(mk(3, RNH_UNICAST, 62020)), 0);
	EXPECT_EQ(rnh_lookup_check(62020), nullptr);
	EXPECT_EQ(run(ucast(3, 5, 62001)), 0);
	EXPECT_TRUE(Family::live.empty());
}

TEST_F(RnhReqReplica, GenericDeleteOnAReplica)
{
	// A next hop the master deletes that lives by no references: only a
	// lenient delete accepts it.
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 7000, RNH_SCOPE_REGULAR);
	ASSERT_NE(nh, nullptr);
	nh->rnh_type = RNH_HOLD;
	rnh_attach(nh);
	struct rnh_req d = mk(3, RNH_UNICAST, 7000);
	EXPECT_EQ(run(d), EOPNOTSUPP);
	nh->rnh_kflags &= ~RNHKF_DELETED;
	d.rnh_req_nhflags = RNH_REQ_NHF_LENIENT_DEL;
	EXPECT_EQ(run(d), 0);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_DELETED);
	// One that does, unreferenced, goes.
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_kflags &= ~RNHKF_DELETED;
	d.rnh_req_nhflags = 0;
	EXPECT_EQ(run(d), 0);
	EXPECT_EQ(rnh_lookup_check(7000), nullptr);
}

TEST_F(RnhReqReplica, AdditionalInformationIndexPair)
{
	uint32_t idx = 7, word = 7;
	EXPECT_EQ(rnh_addi_get_nhindex(&idx, &word), 0);
	EXPECT_EQ(idx, 0u);
	EXPECT_EQ(word, 0u);
	struct if_addi_entry a[RT_ADDI_ENTRIES] = {};
	Serving s(2, 1, a);
	EXPECT_EQ(rnh_addi_set_nhindex(33, 4444), 0);
	EXPECT_EQ(rnh_addi_get_nhindex(&idx, &word), 0);
	EXPECT_EQ(idx, 4444u);
	EXPECT_EQ(word, 33u);
	EXPECT_EQ(rnh_addi_get_nhindex(nullptr, nullptr), 0);
}

} // namespace

// Which adds, changes and deletes are served, kind by kind, typed from what
// each kind asks for; reads are always served.
TEST_F(RnhReq, SupportGateKindByKind)
{
	for (uint8_t kind = 0; kind <= 31; kind++)
		for (uint32_t op : {1u, 2u, 3u}) {
			bool want = kind == 5 || kind == 20 || kind == 22 || kind == 21 || kind == 24;
			EXPECT_EQ(rnh_mod_request_supported(op, kind, 0, 0, nullptr, 0) != 0, want)
				<< "kind " << int(kind) << " op " << op;
			EXPECT_NE(rnh_mod_request_supported(4, kind, 0, 0, nullptr, 0), 0);
			EXPECT_NE(rnh_mod_request_supported(5, kind, 0, 0, nullptr, 0), 0);
		}
	EXPECT_TRUE(rnh_mod_request_supported(1, RNH_FLOOD, 3, 0, nullptr, 0));
	EXPECT_FALSE(rnh_mod_request_supported(1, RNH_FLOOD, 4, 0, nullptr, 0));
	EXPECT_TRUE(rnh_mod_request_supported(1, RNH_IFLIST, 0, 1u << 21, nullptr, 0));
	EXPECT_FALSE(rnh_mod_request_supported(1, RNH_IFLIST, 0, 1u << 20, nullptr, 0));

	static struct hw_token_procs procs;
	procs = {};
	hw_token_procs = &procs;
	EXPECT_TRUE(rnh_mod_request_supported(2, RNH_BCAST, 0, 0, nullptr, 0));
	EXPECT_FALSE(rnh_mod_request_supported(2, RNH_BCAST, 0, 0, nullptr, 1));
	hw_token_procs = nullptr;
	EXPECT_FALSE(rnh_mod_request_supported(2, RNH_BCAST, 0, 0, nullptr, 0));

	// A multiple-route next hop on a master: served only while its state has
	// bit 4 (0x10), never for a delete or without the next hop.
	struct mnh m = {};
	m.mnh_common.rnh_type = RNH_MULTIRT;
	for (uint16_t st : {0x01, 0x04, 0x10, 0x11}) {
		m.mnh_state = st;
		bool want = (st & 0x10) != 0;
		EXPECT_EQ(rnh_mod_request_supported(1, RNH_MULTIRT, 0, 0, &m.mnh_common, 0) != 0, want)
			<< std::hex << st;
		EXPECT_EQ(rnh_mod_request_supported(2, RNH_MULTIRT, 0, 0, &m.mnh_common, 0) != 0, want)
			<< std::hex << st;
		EXPECT_FALSE(rnh_mod_request_supported(3, RNH_MULTIRT, 0, 0, &m.mnh_common, 0));
	}
	EXPECT_FALSE(rnh_mod_request_supported(2, RNH_MULTIRT, 0, 0, nullptr, 0));
}

// On a replica every outside multiple-route request is served; an internal
// one follows the master's rules.
TEST_F(RnhReqReplica, SupportGateOfMultipleRoutes)
{
	struct mnh m = {};
	m.mnh_common.rnh_type = RNH_MULTIRT;
	for (uint32_t op : {1u, 2u, 3u})
		EXPECT_TRUE(rnh_mod_request_supported(op, RNH_MULTIRT, 0, 0, nullptr, 0)) << op;
	EXPECT_FALSE(rnh_mod_request_supported(2, RNH_MULTIRT, 0, 0, &m.mnh_common, 1));
	m.mnh_state = 0x10;
	EXPECT_TRUE(rnh_mod_request_supported(2, RNH_MULTIRT, 0, 0, &m.mnh_common, 1));
	EXPECT_FALSE(rnh_mod_request_supported(3, RNH_MULTIRT, 0, 0, &m.mnh_common, 1));
}

namespace {
int sub_token_result;
int fake_sub_alloc(rnh_t *, uint32_t *token, int flags)
{
	EXPECT_EQ(flags, 0);
	*token = 4242;
	return sub_token_result;
}
} // namespace

// The sub next hop of a unicast next hop on a family with the slot: set from
// the request's element when that next hop exists, kept when the platform's
// sub token fails, and left alone without an element on a master.
TEST_F(RnhReq, SubNextHopFromTheRequestsElement)
{
	ASSERT_EQ(run(ucast(1, 5)), 0);
	rnh_t *nh = out;
	rtb_t *t = rt_table_get(2, 0);
	uint32_t sub = t->rtb_discard_nh->rnh_index;
	struct rnh_req_tlv el = {RNH_TLV_SUBNH, sub, nullptr, 0};
	struct rnh_req_tlvs tl = {};
	tl.rtl_elems = &el;
	tl.rtl_count = 1;
	EXPECT_EQ(rnh_subnh_change_request(nh, &tl), 0);
	EXPECT_EQ(nh->rnh_subnh_index, sub);
	el.rte_word = 999999;
	EXPECT_EQ(rnh_subnh_change_request(nh, &tl), EINVAL);
	EXPECT_EQ(nh->rnh_subnh_index, sub);

	static struct hw_token_procs procs;
	procs = {};
	procs.sub_alloc = fake_sub_alloc;
	hw_token_procs = &procs;
	el.rte_word = 0;
	sub_token_result = EIO;
	EXPECT_EQ(rnh_subnh_change_request(nh, &tl), EIO);
	EXPECT_EQ(nh->rnh_subnh_index, sub);  // the old one stays
	sub_token_result = 0;
	EXPECT_EQ(rnh_subnh_change_request(nh, &tl), 0);
	EXPECT_EQ(nh->rnh_subnh_index, 0u);
	EXPECT_EQ(nh->rnh_hw_id, 4242u);
	hw_token_procs = nullptr;

	// No element on a master: nothing changes.
	nh->rnh_subnh_index = sub;
	EXPECT_EQ(rnh_subnh_change_request(nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_subnh_index, sub);

	// A family without the slot (as every family of this system) keeps
	// no sub next hop.
	this->procs.subnhchange = nullptr;
	nh->rnh_subnh_index = 0;
	el.rte_word = sub;
	EXPECT_EQ(rnh_subnh_change_request(nh, &tl), 0);
	EXPECT_EQ(nh->rnh_subnh_index, 0u);
	nh->rnh_iff = nullptr;
	EXPECT_EQ(rnh_subnh_change_request(nh, &tl), 0);
	EXPECT_EQ(nh->rnh_subnh_index, 0u);
	nh->rnh_iff = iff;
	this->procs.subnhchange = Family::subnh;
	nh->rnh_subnh_index = 0;
	ASSERT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
}

// An add that names a sub next hop sets it once the client is an adder;
// an add the adders refuse leaves it alone.
TEST_F(RnhReq, AddTakesTheSubNextHopOfItsElement)
{
	rtb_t *t = rt_table_get(2, 0);
	uint32_t sub = t->rtb_discard_nh->rnh_index;
	struct rnh_req_tlv el = {RNH_TLV_SUBNH, sub, nullptr, 0};
	struct rnh_req_tlvs tl = {0, 0, &el, 1};
	struct rnh_req a = ucast(1, 5);
	a.rnh_req_tlvs = &tl;
	ASSERT_EQ(run(a), 0);
	rnh_t *nh = out;
	EXPECT_EQ(nh->rnh_subnh_index, sub);
	nh->rnh_subnh_index = 0;
	EXPECT_EQ(run(a), EACCES); // client 5 is an adder already
	EXPECT_EQ(nh->rnh_subnh_index, 0u);
	ASSERT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
}

namespace {
int uc_token_calls;
int uc_token_result;
int fake_uc_alloc(rnh_t *, uint32_t *token, int)
{
	uc_token_calls++;
	*token = 777;
	return uc_token_result;
}
} // namespace

// On a replica a change asking for a unicast token (user flag 0x100) whose
// token differs from the request's takes one from the platform; the same
// token, no flag, or a master takes none; the platform's refusal fails the
// change and keeps the old token.
TEST_F(RnhReqReplica, ChangeTakesAUnicastTokenWhenAsked)
{
	// Made as a master would; then served as a replica.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_EQ(run(ucast(1, 5)), 0);
	rnh_t *nh = out;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	static struct hw_token_procs procs;
	procs = {};
	procs.alloc = fake_uc_alloc;
	hw_token_procs = &procs;
	uc_token_calls = 0;
	uc_token_result = 0;
	Serving s(2, 2);
	s.rtcb.rtcb_slave_perms = 15;
	struct {
		uint32_t uflags, req_hw;
		bool replica;
		int result;
		int calls;
		uint32_t hw_after;
	} rows[] = {
	    {0x100, 5, true, 0, 1, 777},
	    {0x100, 777, true, 0, 0, 777},   // already the request's token
	    {0, 5, true, 0, 0, 777},         // not asked, not a PIM unit
	    {0x100, 5, false, 0, 0, 777},    // a master allocates its own
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.uflags << " " << r.req_hw << " "
						<< r.replica);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		uc_token_calls = 0;
		struct rnh_req c = ucast(2, 5, nh->rnh_index);
		c.rnh_req_uflags = r.uflags;
		c.rnh_req_hw_id = r.req_hw;
		EXPECT_EQ(r.result, run(c));
		EXPECT_EQ(r.calls, uc_token_calls);
		EXPECT_EQ(r.hw_after, nh->rnh_hw_id);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	nh->rnh_hw_id = 3;
	uc_token_result = EIO;
	struct rnh_req c = ucast(2, 5, nh->rnh_index);
	c.rnh_req_uflags = 0x100;
	c.rnh_req_hw_id = 5;
	EXPECT_EQ(EIO, run(c));
	EXPECT_EQ(3u, nh->rnh_hw_id);
	hw_token_procs = nullptr;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
}

// On a replica: an add carrying a decoupled value makes no next hop and
// succeeds; a private next hop's change ends after the family's slot, and
// without the slot is refused, where a shared one goes on to the adders.
TEST_F(RnhReqReplica, DecoupledAddsAndPrivateChanges)
{
	struct rnh_req d = ucast(1, 5);
	d.rnh_req_dc_val = 9;
	static rnh_t stale;
	out = &stale;
	EXPECT_EQ(run(d), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(Family::made, 0);

	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_EQ(run(ucast(1, 5)), 0);
	rnh_t *nh = out;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	nh->rnh_kflags |= RNHKF_PRIVATE;
	struct rnh_req c = ucast(2, 5, nh->rnh_index);
	Family::subnh_calls = 0;
	EXPECT_EQ(run(c), 0);
	EXPECT_EQ(Family::subnh_calls, 1);
	procs.subnhchange = nullptr;
	EXPECT_EQ(run(c), EOPNOTSUPP);
	nh->rnh_kflags &= ~RNHKF_PRIVATE;
	EXPECT_EQ(run(c), 0);
	procs.subnhchange = Family::subnh;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_EQ(run(ucast(3, 5, nh->rnh_index)), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
}

// On a replica a missing element clears a sub next hop; discard requests
// are served only for dead next hops (flags bit 0x2).
TEST_F(RnhReqReplica, SubNextHopClearedAndDeadDiscards)
{
	rtb_t *t = rt_table_get(2, 0);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_alloc_dead_nexthop(t, 6100, &nh), 0);
	nh->rnh_iff = iff;
	nh->rnh_subnh_index = t->rtb_discard_nh->rnh_index;
	EXPECT_EQ(rnh_subnh_change_request(nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_subnh_index, 0u);
	nh->rnh_iff = nullptr;

	rnh_t *got = nullptr;
	EXPECT_EQ(rnh_discard_request(1, 0, 2, 3, 6101, 0, nullptr, &got, nullptr, 0), EOPNOTSUPP);
	EXPECT_EQ(nhid_lookup_idx(6101), nullptr);
	ASSERT_EQ(rnh_discard_request(1, 0, 2, 3, 6101, RNH_REQ_NHF_DEAD, nullptr, &got, nullptr, 0),
		  0);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->rnh_index, 6101u);
	EXPECT_EQ(got->rnh_type, RNH_DISCARD);
	EXPECT_EQ(rnh_discard_request(2, 0, 2, 3, 6101, 0, got, &got, nullptr, 0), EOPNOTSUPP);
	for (rnh_t *d : {nh, got}) {
		d->rnh_kflags |= RNHKF_DELETED;
		d->rnh_refcnt = 0;
		rnh_noref(d);
	}
}
