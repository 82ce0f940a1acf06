// Indirect next hops: make-before-break over unilists (the new one
// referenced before the old one is let go, one announcement), request
// checks, delete rules, clone notifications and the min-MTU depth limit.

#include <gtest/gtest.h>

#include <vector>

#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "rnh_fixture.h"

namespace {

struct RnhIndr : rnhfix::State {
	rtb_t *t0 = nullptr;
	std::vector<rnh_t *> members;
	std::vector<rnh_nh_desc> descs;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(t0, nullptr);
		for (uint32_t i = 0; i < 4; i++) {
			rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
			ASSERT_NE(m, nullptr);
			m->rnh_type = RNH_UNICAST;
			members.push_back(m);
		}
	}
	void TearDown() override
	{
		rnh_noref_cleanup();
		rnhfix::State::TearDown();
		for (rnh_t *m : members)
			free(m, M_RTNEXTHOP);
	}
	// A request for an indirect next hop over a unilist of two members.
	struct rnh_req req(uint32_t op, uint32_t a, uint32_t b)
	{
		descs.clear();
		for (uint32_t i : {a, b}) {
			rnh_nh_desc d{};
			d.nd_len = RNH_NH_DESC_LEN;
			d.nd_nh_index = members[i]->rnh_index;
			descs.push_back(d);
		}
		struct rnh_req r{};
		r.rnh_req_op = op;
		r.rnh_req_af = 2;
		r.rnh_req_type = RNH_INDIRECT;
		r.rnh_req_fwd_type = RNH_UNILIST;
		r.rnh_req_minfo_kind = RNH_UNILIST;
		r.rnh_req_minfo_len = (uint16_t)(descs.size() * RNH_NH_DESC_LEN);
		r.rnh_req_members = descs.data();
		return r;
	}
};

TEST_F(RnhIndr, ChangeReferencesTheNewBeforeReleasingTheOld)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_type, RNH_INDIRECT);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	rnh_t *first = rnhindr_get_fwdnh(nh);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->rnh_type, RNH_UNILIST);
	EXPECT_EQ(first->rnh_refcnt, 1u);
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);

	// Same target, nothing else changed: no announcement.
	nh->rnh_rptd_type = 0xee;
	r = req(RNH_REQ_CHANGE, 0, 1);
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(out, nh);
	EXPECT_EQ(nh->rnh_rptd_type, 0xee) << "announced without a change";
	EXPECT_EQ(rnhindr_get_fwdnh(nh), first);
	EXPECT_EQ(first->rnh_refcnt, 1u);

	// A new target: the handle stays, the new list holds the reference,
	// the old one is released (no replication record to wait on).
	uint32_t old_index = first->rnh_index;
	r = req(RNH_REQ_CHANGE, 2, 3);
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(out, nh);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_INDIRECT) << "change announced";
	rnh_t *second = rnhindr_get_fwdnh(nh);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(second, first);
	EXPECT_EQ(second->rnh_refcnt, 1u);
	EXPECT_EQ(nh->rnh_subnh_index, second->rnh_index);
	EXPECT_EQ(members[2]->rnh_refcnt, 1u);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u) << "old list kept";
	EXPECT_EQ(rnh_lookup_check(old_index), nullptr);

	// A public target under a private handle is refused and keeps the
	// current one; nothing new stays referenced.
	nh->rnh_kflags |= RNHKF_PRIVATE;
	r = req(RNH_REQ_CHANGE, 0, 1);
	EXPECT_EQ(rnhindr_request(&r, nh, &out), EPERM);
	EXPECT_EQ(rnhindr_get_fwdnh(nh), second);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
	nh->rnh_kflags &= ~RNHKF_PRIVATE;

	// Delete drops the creator's reference; the target goes with it.
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(members[2]->rnh_refcnt, 0u);
}

// A route through an indirect next hop: the final next hop follows the
// indirect only when asked, then picks from the unilist behind it.
TEST_F(RnhIndr, FinalNextHopFollowsTheIndirect)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	rnh_t *list = rnhindr_get_fwdnh(nh);
	ASSERT_NE(list, nullptr);
	uint8_t p[4] = {10, 20, 0, 0};
	rtentry_t *rt = rt_add(t0, 16, p, 0, RTT_USER, 0, 0, nh, nullptr);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt_get_final_nexthop(rt, 0, 1, t0, 0), nh);
	rnh_t *m = rt_get_final_nexthop(rt, 1, 1, t0, 0);
	EXPECT_TRUE(m == members[0] || m == members[1]) << m;
	// Two equal members and a route that does not hash: without the
	// through flag the list answers.
	EXPECT_EQ(rt_get_final_nexthop(rt, 1, 0, t0, 0), list);
	EXPECT_EQ(rnh_get_final_nh(rt, nh, 1, t0, 0), m);
	rt_delete(t0, rt);
	r.rnh_req_op = RNH_REQ_DELETE;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
}

TEST_F(RnhIndr, RequestChecks)
{
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(nullptr, nullptr, &out), EINVAL);
	struct Row {
		uint32_t op;
		uint8_t af, fwd;
		int want;
	} rows[] = {
	    {7, 2, RNH_UNILIST, EOPNOTSUPP}, {RNH_REQ_ADD, 0, RNH_UNILIST, EINVAL},
	    {RNH_REQ_ADD, 76, RNH_UNILIST, EINVAL}, {RNH_REQ_ADD, 2, 5, EINVAL},
	    {RNH_REQ_ADD, 2, 30, EINVAL},
	};
	for (const Row &w : rows) {
		struct rnh_req r = req(w.op, 0, 1);
		r.rnh_req_af = w.af;
		r.rnh_req_fwd_type = w.fwd;
		EXPECT_EQ(rnhindr_request(&r, nullptr, &out), w.want) << w.op << " " << int(w.fwd);
	}
	// A failed add leaves nothing referenced behind.
	struct rnh_req bad = req(RNH_REQ_ADD, 0, 0);
	bad.rnh_req_minfo_len = RNH_NH_DESC_LEN;
	EXPECT_NE(rnhindr_request(&bad, nullptr, &out), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
}

TEST_F(RnhIndr, DeleteRules)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	rnh_ref(nh);    // a route still uses it
	r.rnh_req_op = RNH_REQ_DELETE;
	rnh_t *out = nullptr;
	nh->rnh_kflags |= 0x8000;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), EPERM) << "waiting for an acknowledgement";
	nh->rnh_kflags &= ~0x8000u;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_MEMBER_DELETED);
	EXPECT_EQ(nh->rnh_refcnt, 1u) << "lives on while routes hold it";
	EXPECT_EQ(rnhindr_request(&r, nh, &out), ENOENT);
	struct rnh_req c = req(RNH_REQ_CHANGE, 2, 3);
	EXPECT_EQ(rnhindr_request(&c, nh, &out), ENOENT);
	EXPECT_EQ(members[2]->rnh_refcnt, 0u);
	rnh_unref(nh);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
}

std::vector<std::pair<int, rtentry_t *>> told;
int record_hook(rtb_t *, int kind, rtentry_t *rt, rnh_t *)
{
	told.push_back({kind, rt});
	return 0;
}

TEST_F(RnhIndr, ClonesAreToldOfChangesUntilUnregistered)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	struct rt_data rd{};
	rd.rd_hook = record_hook;
	rtentry_t a{}, b{};
	a.rt_data = &rd;
	b.rt_data = &rd;
	EXPECT_EQ(rnhindr_set_clone_rt(nh, t0, &a, 1), 0);
	EXPECT_EQ(rnhindr_set_clone_rt(nh, t0, &b, 1), 0);
	told.clear();
	r = req(RNH_REQ_CHANGE, 2, 3);
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	ASSERT_EQ(told.size(), 2u);
	EXPECT_EQ(told[0], std::make_pair(2, &b)) << "newest registration first";
	EXPECT_EQ(told[1], std::make_pair(2, &a));
	EXPECT_EQ(rnhindr_set_clone_rt(nh, t0, &b, 0), 0);
	told.clear();
	r = req(RNH_REQ_CHANGE, 0, 1);
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	ASSERT_EQ(told.size(), 1u);
	EXPECT_EQ(told[0].second, &a);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
}

// Only a clone route whose data is of kind 4 follows an indirect next hop
// through the generic entry; the others are passed by with 0.
TEST_F(RnhIndr, OnlyCloneRoutesOfDataKindFourFollowAnIndirect)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	struct rt_data d4{}, d3{};
	d4.rd_hook = record_hook;
	d4.rd_kind = 4;
	d3 = d4;
	d3.rd_kind = 3;
	rtentry_t a{}, b{}, c{};
	a.rt_data = &d4;
	b.rt_data = &d3;
	EXPECT_EQ(rnh_set_clone_rt(nh, t0, &a, 1), 0);
	EXPECT_EQ(rnh_set_clone_rt(nh, t0, &b, 1), 0);
	EXPECT_EQ(rnh_set_clone_rt(nh, t0, &c, 1), 0);
	EXPECT_EQ(rnh_set_clone_rt(nh, t0, nullptr, 1), 0);
	EXPECT_EQ(rnh_set_clone_rt(nullptr, t0, &a, 1), 0);
	told.clear();
	r = req(RNH_REQ_CHANGE, 2, 3);
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	ASSERT_EQ(told.size(), 1u);
	EXPECT_EQ(told[0], std::make_pair(2, &a));
	EXPECT_EQ(rnh_set_clone_rt(nh, t0, &a, 0), 0);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
}

TEST_F(RnhIndr, LoopsAndMinMtuDepth)
{
	// Six indirect next hops in a chain over a unicast one.
	struct rnhindr chain[6] = {};
	rnh_t *below = members[0];
	for (int i = 5; i >= 0; i--) {
		rnh_t *nh = &chain[i].rnhi_common;
		nh->rnh_type = RNH_INDIRECT;
		nh->rnh_minmtu = rnhindr_get_minmtu_rnh;
		chain[i].rnhi_nhs = below;
		below = nh;
	}
	uint32_t depth = 0;
	EXPECT_EQ(rnhindr_get_minmtu_rnh(&chain[0].rnhi_common, &depth), &chain[4].rnhi_common);
	EXPECT_EQ(depth, 5u);
	EXPECT_EQ(rnhindr_get_minmtu_rnh(&chain[3].rnhi_common, nullptr), members[0]);
	EXPECT_EQ(rnhindr_get_minmtu_rnh(members[1], nullptr), members[1]);
	// A walk from the top reaching a given indirect next hop is a loop.
	EXPECT_EQ(rnh_traverse(&chain[0].rnhi_common, &chain[3].rnhi_common, rnhindr_dup_check),
		  EINVAL);
	EXPECT_EQ(rnh_traverse(&chain[3].rnhi_common, &chain[0].rnhi_common, rnhindr_dup_check),
		  0);
	EXPECT_EQ(rnhindr_get_fwdnh(members[0]), nullptr);
	EXPECT_EQ(rnhindr_get_fwdnh(nullptr), nullptr);
}

} // namespace

namespace {

// The request's elements are read: opaque data is copied on the add, and a
// change that brings it to a next hop without any counts as a change.
TEST_F(RnhIndr, OpaqueDataFromTheRequestsElements)
{
	const char data[] = "indirect-opaque";
	struct rnh_req_tlv e = {0x2000001, 0, data, sizeof data};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = &e;
	tl.rtl_count = 1;
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	r.rnh_req_tlvs = &tl;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	auto *x = (struct rnhindr *)nh;
	ASSERT_EQ(x->rnhi_opaque_len, sizeof data);
	EXPECT_EQ(memcmp(x->rnhi_opaque, data, sizeof data), 0);
	r = req(RNH_REQ_DELETE, 0, 1);
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
}

// A new target and its members take the handle's engine; a correction
// walk records the unit it names on the handle and announces it once.
TEST_F(RnhIndr, ChangeAndCorrectionWalksReachTheTarget)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	nh->rnh_pfe = 3;
	r = req(RNH_REQ_CHANGE, 2, 3);
	rnh_t *out = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	rnh_t *fwd = rnhindr_get_fwdnh(nh);
	ASSERT_NE(fwd, nullptr);
	EXPECT_EQ(fwd->rnh_pfe, 3);
	EXPECT_EQ(members[2]->rnh_pfe, 3);
	EXPECT_EQ(members[0]->rnh_pfe, 0) << "the old list's members are not walked";

	ifl_t u{};
	ifl_t *unit = &u;
	u.ifl_index = 4000;
	ASSERT_EQ(itable32_insert(iftable[0], unit, 4000), 0);
	struct rnh_fixup_rec rec = {0, 0, unit->ifl_index, 0, 0};
	nh->rnh_rptd_type = 0xee;
	EXPECT_EQ(rnh_traverse(nh, &rec, rnh_set_af_flags_and_pfe), 0);
	EXPECT_EQ(((struct rnhindr *)nh)->rnhi_ifl_index, unit->ifl_index);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_INDIRECT) << "announced";
	nh->rnh_rptd_type = 0xee;
	EXPECT_EQ(rnh_traverse(nh, &rec, rnh_set_af_flags_and_pfe), 0);
	EXPECT_EQ(nh->rnh_rptd_type, 0xee) << "the same unit again is no change";
	fake::console.clear();
	rec.rf_ifl_index = 0xfff0;
	EXPECT_EQ(rnh_traverse(nh, &rec, rnh_set_af_flags_and_pfe), 0);
	EXPECT_EQ(((struct rnhindr *)nh)->rnhi_ifl_index, unit->ifl_index);
	char want[96];
	snprintf(want, sizeof want, "rnhindr_traverse: indirect NH id %d ifl index %d is not valid\n",
		 (int)nh->rnh_index, 0xfff0);
	EXPECT_NE(fake::console.find(want), std::string::npos) << fake::console;
	itable32_remove(iftable[0], 4000);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
}

// A public handle takes its index from the extended range; the request's
// flag words mark it (acknowledgement expected, the 0x20000 word bit).
TEST_F(RnhIndr, IndexRangeAndFlagWords)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	struct rnh_req_tlvs tlvs = {};
	tlvs.rtl_flags = 0x8000;
	tlvs.rtl_kind = 6;
	r.rnh_req_tlvs = &tlvs;
	r.rnh_req_msg_word = 0x20000;
	r.rnh_req_nhflags = 0xff;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	EXPECT_GE(nh->rnh_index, nhid_get_extended_base());
	EXPECT_EQ(nh->rnh_kflags & 0x28000u, 0x28000u);
	EXPECT_EQ(nh->rnh_flags, 0xe0 | RNHF_REFCNT) << "the top three bits of the flags byte";
	EXPECT_EQ(nh->rnh_req_kind, 6);
	r.rnh_req_op = RNH_REQ_DELETE;
	rnh_t *out = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), EPERM) << "waiting for an acknowledgement";
	nh->rnh_kflags &= ~0x8000u;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);

	r = req(RNH_REQ_ADD, 2, 3);
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	EXPECT_EQ(nh->rnh_kflags & 0x28000u, 0u);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
}

} // namespace
