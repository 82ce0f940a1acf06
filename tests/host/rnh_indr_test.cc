// Indirect next hops: make-before-break over unilists (the new one
// referenced before the old one is let go, one announcement), request
// checks, delete rules, clone notifications and the min-MTU depth limit.

#include <gtest/gtest.h>

#include <vector>

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "ifstate_fixture.h"
#include "rnh_fixture.h"

extern "C" int (*nhrequest_hook)(rtb_t *rtb, iff_t *iff, int kind, uint32_t flags, uint32_t value,
				 struct sockaddr *gw, uint32_t index, uint32_t ifl_index,
				 uint8_t info_kind, void *list_ctx, void *tag, rnh_t **out, int af);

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

// On a replica, a platform that claims a unicast forwarding type gives the
// target for the master's index itself; one that does not, or a master,
// looks the index up as usual.
uint8_t claim_asked_type;
uint32_t lookup_asked;
rnh_t *lookup_gives;
int claim_unicast(uint8_t type)
{
	claim_asked_type = type;
	return type == RNH_UNICAST;
}
void *platform_lookup(uint32_t index)
{
	lookup_asked = index;
	return lookup_gives;
}

TEST_F(RnhIndr, PlatformGivesAReplicasUnicastTarget)
{
	rnh_t own{};
	own.rnh_type = RNH_UNICAST;
	own.rnh_index = members[1]->rnh_index;
	lookup_gives = &own;
	wek->wek_props->rnhindr_ucst_claim = claim_unicast;
	wek->wek_props->rnhindr_ucst_lookup = platform_lookup;
	uint32_t product = qvt_product_type;
	qvt_product_type = 0x50;   // an indirect forwarding type resolves as unicast
	// A replica's own lookup of an unbound request finds nothing (2).
	struct {
		bool replica;
		uint8_t fwd_type;
		bool by_platform;
		int want_err;
	} rows[] = {
	    {true, RNH_UNICAST, true, 0},
	    {true, RNH_INDIRECT, false, ENOENT},
	    {false, RNH_UNICAST, false, 0},
	};
	uint32_t next_index = members[3]->rnh_index + 100;
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << row.replica << " " << int(row.fwd_type));
		qvt_kernel_caps[QVT_CAP_IS_REP0] = row.replica ? 1 : 0;
		claim_asked_type = 0;
		lookup_asked = 0;
		uint32_t want = members[1]->rnh_index;
		struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
		r.rnh_req_fwd_type = row.fwd_type;
		r.rnh_req_minfo_kind = 10;
		r.rnh_req_minfo_len = sizeof want;
		r.rnh_req_members = &want;
		r.rnh_req_index = row.replica ? next_index++ : 0;
		rnh_t *nh = nullptr;
		int e = rnhindr_request(&r, nullptr, &nh);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		EXPECT_EQ(claim_asked_type, row.replica ? row.fwd_type : 0);
		EXPECT_EQ(lookup_asked, row.by_platform ? want : 0u);
		ASSERT_EQ(e, row.want_err);
		if (e != 0)
			continue;
		EXPECT_EQ(rnhindr_get_fwdnh(nh), row.by_platform ? &own : members[1]);
		rnh_unref(nh);
	}
	qvt_product_type = product;
	wek->wek_props->rnhindr_ucst_claim = nullptr;
	wek->wek_props->rnhindr_ucst_lookup = nullptr;
}

// A replica's unicast target must carry the master's index: another one
// is refused and left unreferenced. The sub-request list names the index
// only as one entry of type 10.
TEST_F(RnhIndr, UnicastTargetIndexChecks)
{
	rnh_t own{};
	own.rnh_type = RNH_UNICAST;
	own.rnh_index = members[2]->rnh_index;   // not the one asked for
	lookup_gives = &own;
	wek->wek_props->rnhindr_ucst_claim = claim_unicast;
	wek->wek_props->rnhindr_ucst_lookup = platform_lookup;
	uint32_t want = members[1]->rnh_index;
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	r.rnh_req_fwd_type = RNH_UNICAST;
	r.rnh_req_minfo_kind = 10;
	r.rnh_req_minfo_len = sizeof want;
	r.rnh_req_members = &want;
	r.rnh_req_index = members[3]->rnh_index + 300;
	rnh_t *nh = nullptr;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &nh), EINVAL);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(own.rnh_refcnt, 0u);
	wek->wek_props->rnhindr_ucst_claim = nullptr;
	wek->wek_props->rnhindr_ucst_lookup = nullptr;

	// On the master: a list of one entry names the target; a longer or
	// missing list is refused; another sub-request type or an empty list
	// leaves the index to the request's additional information (none here:
	// no target found).
	uint32_t two[2] = {want, want};
	struct {
		uint8_t kind;
		uint16_t len;
		void *list;
		int want_err;
	} rows[] = {
	    {10, 4, &want, 0},          {10, 8, two, EINVAL}, {10, 4, nullptr, EINVAL},
	    {3, 4, &want, ENOENT},      {10, 0, &want, ENOENT},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << int(row.kind) << " " << row.len);
		r = req(RNH_REQ_ADD, 0, 1);
		r.rnh_req_fwd_type = RNH_UNICAST;
		r.rnh_req_minfo_kind = row.kind;
		r.rnh_req_minfo_len = row.len;
		r.rnh_req_members = row.list;
		nh = nullptr;
		int e = rnhindr_request(&r, nullptr, &nh);
		EXPECT_EQ(e, row.want_err);
		if (e != 0)
			continue;
		EXPECT_EQ(rnhindr_get_fwdnh(nh), members[1]);
		rnh_unref(nh);
	}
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

namespace {

// Families 1 to 75 pass the add's and the change's first check; the rest
// are refused there (22) before any forwarding next hop is looked for. A
// family-made forwarding type tells the two apart: no family of 1 or 75
// exists here, so those get as far as the family lookup (2).
TEST_F(RnhIndr, FamilyRangeOnAddAndChange)
{
	struct rnh_req a = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&a, nullptr, &nh), 0);
	struct {
		uint8_t af;
		int want;
	} rows[] = {{0, EINVAL}, {1, ENOENT}, {75, ENOENT}, {76, EINVAL}};
	for (uint32_t op : {RNH_REQ_ADD, RNH_REQ_CHANGE}) {
		for (const auto &row : rows) {
			SCOPED_TRACE(testing::Message() << op << " " << int(row.af));
			struct rnh_req r = req(op, 2, 3);
			r.rnh_req_af = row.af;
			r.rnh_req_fwd_type = RNH_RECEIVE;
			r.rnh_req_minfo_kind = 0;
			r.rnh_req_minfo_len = 0;
			rnh_t *out = nullptr;
			EXPECT_EQ(rnhindr_request(&r, op == RNH_REQ_CHANGE ? nh : nullptr, &out),
				  row.want);
			EXPECT_EQ(members[2]->rnh_refcnt, 0u);
		}
	}
	EXPECT_EQ(rnhindr_get_fwdnh(nh), rnhindr_get_fwdnh(nh));
	rnh_unref(nh);
}

// A failed add leaves nothing behind: no memory for the next hop or for
// its opaque copy, or an index that is taken.
TEST_F(RnhIndr, FailedAddLeavesNothingBehind)
{
	const char data[] = "opaque";
	struct rnh_req_tlv e = {0x2000001, 0, data, sizeof data};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = &e;
	tl.rtl_count = 1;
	rnh_t *out = nullptr;

	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	int calls = fake::malloc_calls, frees = fake::free_calls;
	fake::malloc_budget = 0;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &out), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);

	r.rnh_req_tlvs = &tl;
	calls = fake::malloc_calls;
	frees = fake::free_calls;
	fake::malloc_budget = 1;   // the next hop, not its opaque copy
	EXPECT_EQ(rnhindr_request(&r, nullptr, &out), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(fake::malloc_calls - calls, fake::free_calls - frees + 1)
		<< "the next hop's memory was kept (one allocation failed)";
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);

	r.rnh_req_tlvs = nullptr;
	r.rnh_req_index = members[3]->rnh_index;   // in use
	EXPECT_NE(rnhindr_request(&r, nullptr, &out), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u) << "the unilist made for it stayed";
	EXPECT_EQ(members[1]->rnh_refcnt, 0u);
}

// What an add fills in: the family of unit index 0, the first
// announcement, the hardware token of a platform that keeps them.
int token_needed(rnh_t *)
{
	return 1;
}
int token_alloc(rnh_t *, uint32_t *token, int)
{
	*token += 0x100;
	return 0;
}
int token_sub_alloc(rnh_t *, uint32_t *token, int)
{
	*token += 0x200;
	return 0;
}

TEST_F(RnhIndr, AddFillsFamilyAnnouncementAndToken)
{
	struct hw_token_procs procs = {};
	procs.needed = token_needed;
	procs.alloc = token_alloc;
	procs.sub_alloc = token_sub_alloc;
	hw_token_procs = &procs;
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	r.rnh_req_hw_id = 7;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	iff_t *want = (iff_t *)itable32_lookup(iftable[2], 0);
	ASSERT_NE(want, nullptr);
	EXPECT_EQ(nh->rnh_iff, want);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_INDIRECT) << "the add was announced";
	EXPECT_EQ(nh->rnh_hw_id, 0x107u) << "the allocation, preset to the request's id";
	// A new target: the sub-next-hop token operation.
	r = req(RNH_REQ_CHANGE, 2, 3);
	r.rnh_req_hw_id = 9;
	rnh_t *out = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(nh->rnh_hw_id, 0x209u);
	hw_token_procs = nullptr;
	rnh_unref(nh);
}

// A change that keeps the target counts the top three bits of the flags
// byte and opaque data brought to a next hop without any as changes; the
// other bits and later opaque data are not.
TEST_F(RnhIndr, ChangeOfFlagsAndOpaqueDataOverTheSameTarget)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	auto *x = (struct rnhindr *)nh;
	rnh_t *out = nullptr;

	nh->rnh_rptd_type = 0xee;
	r = req(RNH_REQ_CHANGE, 0, 1);
	r.rnh_req_nhflags = 0x1f;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(nh->rnh_flags, RNHF_REFCNT);
	EXPECT_EQ(nh->rnh_rptd_type, 0xee) << "the low bits are no change";
	r.rnh_req_nhflags = 0x20 | 0x1;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(nh->rnh_flags, 0x20 | RNHF_REFCNT);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_INDIRECT) << "a top bit changed";

	const char one[] = "first", two[] = "second";
	struct rnh_req_tlv e = {0x2000001, 0, one, sizeof one};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = &e;
	tl.rtl_count = 1;
	nh->rnh_rptd_type = 0xee;
	r.rnh_req_tlvs = &tl;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	ASSERT_EQ(x->rnhi_opaque_len, sizeof one);
	EXPECT_EQ(memcmp(x->rnhi_opaque, one, sizeof one), 0);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_INDIRECT) << "opaque data brought";
	nh->rnh_rptd_type = 0xee;
	e.rte_data = two;
	e.rte_len = sizeof two;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	ASSERT_EQ(x->rnhi_opaque_len, sizeof one) << "the first copy stays";
	EXPECT_EQ(memcmp(x->rnhi_opaque, one, sizeof one), 0);
	EXPECT_EQ(nh->rnh_rptd_type, 0xee);
	rnh_unref(nh);
}

} // namespace

namespace {

// A table forwarding next hop: the family of the target table's local
// unit is asked for it, the table named by the request's target-table
// element on the add and on a change; a change without one keeps the
// table of the current target; without any, the default table's. The
// family's request is played by the platform's hook IPv4 hands it to.
struct table_ask {
	iff_t *iff;
	uint32_t id;
};
std::vector<table_ask> table_asks;
rnh_t *table_nh[8];
int table_request(rtb_t *, iff_t *iff, int kind, uint32_t, uint32_t value, struct sockaddr *gw,
		  uint32_t index, uint32_t id, uint8_t, void *, void *, rnh_t **out, int)
{
	EXPECT_EQ(kind, RNH_TABLE);
	EXPECT_EQ(value, 0u);
	EXPECT_EQ(gw, nullptr);
	EXPECT_EQ(index, 0u);
	table_asks.push_back({iff, id});
	*out = id < 8 ? table_nh[id] : nullptr;
	return 0;
}

TEST_F(RnhIndr, TableTargetsFollowTheTargetTableElement)
{
	struct rt_table_req tr = rnhfix::table_req(2, 6, "six");
	rtb_t *six = nullptr;
	ASSERT_EQ(rt_table_request(1, &tr, &six, nullptr), 0);
	iff_t *fam0 = iff_find(local_ifl_find(0), 2), *fam6 = iff_find(local_ifl_find(6), 2);
	ASSERT_NE(fam6, nullptr);
	ASSERT_NE(fam0, fam6);
	rnh_t tn0{}, tn6{};
	tn0.rnh_type = tn6.rnh_type = RNH_TABLE;
	tn0.rnh_index = 7001;
	tn6.rnh_index = 7006;
	tn6.rnh_table_id = 6;
	table_nh[0] = &tn0;
	table_nh[6] = &tn6;
	table_asks.clear();
	nhrequest_hook = table_request;
	struct rnh_req_tlv e = {0x2000013, 0, nullptr, 0};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = &e;
	tl.rtl_count = 1;
	auto table_req = [&](uint32_t op, bool element) {
		struct rnh_req r = req(op, 0, 1);
		r.rnh_req_fwd_type = RNH_TABLE;
		r.rnh_req_minfo_kind = 0;
		r.rnh_req_minfo_len = 0;
		r.rnh_req_members = nullptr;
		r.rnh_req_tlvs = element ? &tl : nullptr;
		return r;
	};
	// A target table 0 names none: the default table's.
	struct rnh_req r = table_req(RNH_REQ_ADD, true);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	EXPECT_EQ(rnhindr_get_fwdnh(nh), &tn0);
	ASSERT_EQ(table_asks.size(), 1u);
	EXPECT_EQ(table_asks[0].iff, fam0);
	EXPECT_EQ(table_asks[0].id, 0u);

	e.rte_word = 6;
	r = table_req(RNH_REQ_CHANGE, true);
	r.rnh_req_target_words[0] = 0xabcdffffu;
	rnh_t *out = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(rnhindr_get_fwdnh(nh), &tn6);
	ASSERT_EQ(table_asks.size(), 2u);
	EXPECT_EQ(table_asks[1].iff, fam6);
	EXPECT_EQ(table_asks[1].id, 6u);
	EXPECT_EQ(r.rnh_req_target_words[0], 0xabcd0006u) << "only the low 16 bits are the table";

	// Without the element: the current target's table.
	r = table_req(RNH_REQ_CHANGE, false);
	r.rnh_req_target_words[0] = 0xabcdffffu;
	r.rnh_req_target_words[1] = 0x12340000u;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	ASSERT_EQ(table_asks.size(), 3u);
	EXPECT_EQ(table_asks[2].iff, fam6) << "the current target's table";
	EXPECT_EQ(rnhindr_get_fwdnh(nh), &tn6);
	EXPECT_EQ(r.rnh_req_target_words[0], 0xabcd0006u);

	// A family without a next-hop request refuses (45).
	static const struct iff_procs none = {};
	const struct iff_procs *saved = fam6->iff_procs;
	fam6->iff_procs = &none;
	r = table_req(RNH_REQ_CHANGE, false);
	EXPECT_EQ(rnhindr_request(&r, nh, &out), EOPNOTSUPP);
	fam6->iff_procs = saved;
	EXPECT_EQ(rnhindr_get_fwdnh(nh), &tn6);
	nhrequest_hook = nullptr;
	rnh_unref(nh);
}

// A change that fails frees the opaque copy it made; one over the same
// target that changes something tells the clones and takes a sub token.
TEST_F(RnhIndr, FailedChangeDropsItsOpaqueCopySameTargetChangeTellsClones)
{
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	auto *x = (struct rnhindr *)nh;
	const char data[] = "opaque";
	struct rnh_req_tlv e = {0x2000001, 0, data, sizeof data};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = &e;
	tl.rtl_count = 1;
	nh->rnh_kflags |= RNHKF_PRIVATE;   // a public target is refused
	r = req(RNH_REQ_CHANGE, 2, 3);
	r.rnh_req_tlvs = &tl;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), EPERM);
	EXPECT_EQ(x->rnhi_opaque, nullptr);
	EXPECT_EQ(x->rnhi_opaque_len, 0u);
	nh->rnh_kflags &= ~RNHKF_PRIVATE;

	struct hw_token_procs procs = {};
	procs.needed = token_needed;
	procs.alloc = token_alloc;
	procs.sub_alloc = token_sub_alloc;
	hw_token_procs = &procs;
	struct rt_data rd{};
	rd.rd_hook = record_hook;
	rtentry_t a{};
	a.rt_data = &rd;
	ASSERT_EQ(rnhindr_set_clone_rt(nh, t0, &a, 1), 0);
	told.clear();
	r = req(RNH_REQ_CHANGE, 0, 1);
	r.rnh_req_nhflags = 0x40;
	r.rnh_req_hw_id = 1;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(nh->rnh_hw_id, 0x201u);
	ASSERT_EQ(told.size(), 1u);
	EXPECT_EQ(told[0], std::make_pair(2, &a));
	hw_token_procs = nullptr;
	rnh_unref(nh);
}

// Delete: a NULL next hop, a sender that may not delete, the token
// release and the announcement of a next hop that routes keep.
int released;
void token_release(rnh_t *)
{
	released++;
}

TEST_F(RnhIndr, DeleteRefusalsTokenReleaseAndAnnouncement)
{
	rnh_t *out = nullptr;
	struct rnh_req r = req(RNH_REQ_DELETE, 0, 1);
	EXPECT_EQ(rnhindr_request(&r, nullptr, &out), ENOENT);
	r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	rnh_ref(nh);   // a route's
	r.rnh_req_op = RNH_REQ_DELETE;
	{
		Serving reader(2, RNH_REQ_DELETE);
		reader.rtcb.rtcb_slave_perms = 5;   // reads only
		EXPECT_EQ(rnhindr_request(&r, nh, &out), ENOENT);
		EXPECT_FALSE(nh->rnh_kflags & RNHKF_MEMBER_DELETED);
	}
	struct hw_token_procs procs = {};
	procs.needed = token_needed;
	procs.release = token_release;
	hw_token_procs = &procs;
	released = 0;
	nh->rnh_rptd_type = 0xee;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(released, 1);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_INDIRECT) << "the delete was announced";
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	hw_token_procs = nullptr;
	rnh_unref(nh);
}

// On a replica a next hop waiting for an acknowledgement may be deleted
// (the wait ends), and a deleted one nothing references goes with a
// second delete.
TEST_F(RnhIndr, ReplicaDeletes)
{
	// The target is a unicast next hop the platform gives by index.
	lookup_gives = members[1];
	wek->wek_props->rnhindr_ucst_claim = claim_unicast;
	wek->wek_props->rnhindr_ucst_lookup = platform_lookup;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	uint32_t want = members[1]->rnh_index;
	r.rnh_req_fwd_type = RNH_UNICAST;
	r.rnh_req_minfo_kind = 10;
	r.rnh_req_minfo_len = sizeof want;
	r.rnh_req_members = &want;
	r.rnh_req_index = members[3]->rnh_index + 200;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	uint32_t index = nh->rnh_index;
	nh->rnh_kflags |= 0x8000;
	rnh_ref(nh);   // a route's
	r.rnh_req_op = RNH_REQ_DELETE;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_MEMBER_DELETED);
	EXPECT_FALSE(nh->rnh_kflags & 0x8000) << "the acknowledgement is no longer awaited";
	nh->rnh_kflags |= RNHKF_DELETED;   // as the dispatcher marks a replica's deletes
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0) << "deleted again, still referenced";
	nh->rnh_kflags &= ~RNHKF_DELETED;
	EXPECT_EQ(rnh_lookup_check(index), nh);
	rnh_unref(nh);   // the route goes: parked, not freed
	ASSERT_EQ(rnh_lookup_check(index), nh);
	EXPECT_EQ(members[1]->rnh_refcnt, 1u);
	nh->rnh_kflags |= RNHKF_DELETED;   // as the dispatcher marks a replica's deletes
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(rnh_lookup_check(index), nullptr) << "the second delete released it";
	EXPECT_EQ(members[1]->rnh_refcnt, 0u);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	wek->wek_props->rnhindr_ucst_claim = nullptr;
	wek->wek_props->rnhindr_ucst_lookup = nullptr;
}

} // namespace

namespace {

// With a replication client, the old forwarding next hop of a change stays
// referenced until the client has read the change that left it.
struct RnhIndrRecorded : RnhIndr {
	void SetUp() override
	{
		ifstest::start_library();
		RnhIndr::SetUp();
	}
};

TEST_F(RnhIndrRecorded, OldTargetWaitsForTheClientToReadTheChange)
{
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, 1ULL << RTS_IFSTATE_RNH,
					  0, 0, 0, 0, "i", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)o;
	auto drain = [cl] {
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	};
	struct rnh_req r = req(RNH_REQ_ADD, 0, 1);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh->rnh_ifstate, nullptr);
	drain();
	r = req(RNH_REQ_CHANGE, 2, 3);
	rnh_t *out = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nh, &out), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 1u) << "the old list went before the client read the change";
	EXPECT_EQ(members[2]->rnh_refcnt, 1u);
	drain();
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnhindr_request(&r, nh, &out), 0);
	drain();
	rts_ifstate_client_close(cl);
}

} // namespace
