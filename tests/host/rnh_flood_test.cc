// Flood next hops: members per position (existing next hops and unilists
// of several records), the record walk's bounds, validation by flood
// type, change rules (order ignored, policers alone, new members with
// the old ones released), opaque data and the delete rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "ifstate_fixture.h"
#include "rnh_fixture.h"
#include "sys/libkern.h"

namespace {

constexpr uint8_t AF = 50;

int plain_op(rtb_t *, int, uint8_t, uint8_t)
{
	return 0;
}

struct RnhFlood : rnhfix::State {
	rtb_t *t0 = nullptr;
	std::vector<rnh_t *> members;
	std::vector<rnh_flood_desc> recs;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		rt_table_register(AF, rt_table_alloc, plain_op, nullptr, nullptr);
		struct rt_table_req tr = rnhfix::table_req(AF, 0, "flood0");
		ASSERT_EQ(rt_table_request(1, &tr, &t0, nullptr), 0);
		for (uint32_t i = 0; i < 5; i++) {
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
		rt_table_ops[AF] = {};
	}
	// A record naming member i at a position.
	static rnh_flood_desc rec(uint32_t index, uint16_t pos, uint32_t list = 0)
	{
		rnh_flood_desc d{};
		d.fd_len = RNH_FLOOD_DESC_LEN;
		d.fd_type = RNH_UNICAST;
		d.fd_nh_index = index;
		d.fd_pos = pos;
		d.fd_list_index = list;
		return d;
	}
	void add_rec(uint32_t member, uint16_t pos, uint32_t list = 0)
	{
		recs.push_back(rec(members[member]->rnh_index, pos, list));
	}
	struct rnh_req req(uint32_t op, uint8_t flood_type = 0)
	{
		struct rnh_req r{};
		r.rnh_req_op = op;
		r.rnh_req_af = AF;
		r.rnh_req_type = RNH_FLOOD;
		r.rnh_req_subtype = flood_type;
		r.rnh_req_minfo_kind = RNH_FLOOD_INFO_KIND;
		r.rnh_req_minfo_len = (uint16_t)(recs.size() * RNH_FLOOD_DESC_LEN);
		r.rnh_req_members = recs.data();
		return r;
	}
	std::vector<uint32_t> nhs(rnh_t *nh)
	{
		auto *f = (struct rnh_flood *)nh;
		return std::vector<uint32_t>(f->flood_nhs, f->flood_nhs + f->flood_num_nhs);
	}
	uint32_t idx(int i) { return members[i]->rnh_index; }
};

TEST_F(RnhFlood, OneRecordNamesAnExistingNextHop)
{
	add_rec(0, 0);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_type, RNH_FLOOD);
	EXPECT_EQ(nh->rnh_output, discard_output);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(nh->rnh_iff, iff_find(local_ifl_find(0), AF));
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	EXPECT_EQ(nhs(nh), std::vector<uint32_t>{idx(0)});
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);
	uint32_t table_refs = t0->rtb_refcnt;

	struct rnh_req d = req(RNH_REQ_DELETE);
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u) << "member kept after the flood next hop went";
	EXPECT_EQ(t0->rtb_refcnt, table_refs - 1);
}

TEST_F(RnhFlood, SeveralRecordsOfAPositionMakeAUnilist)
{
	add_rec(0, 0, 0);
	add_rec(1, 0, 0);
	add_rec(2, 1);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	std::vector<uint32_t> got = nhs(nh);
	ASSERT_EQ(got.size(), 2u);
	rnh_t *list = rnh_lookup_check(got[0]);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->rnh_type, RNH_UNILIST);
	EXPECT_EQ(list->rnh_refcnt, 1u);
	EXPECT_EQ(got[1], idx(2));
	EXPECT_EQ(members[0]->rnh_refcnt, 1u) << "held by the unilist";
	EXPECT_EQ(members[2]->rnh_refcnt, 1u);
	// A plain list: no unit, no key flags, not a pair.
	auto *ul = (struct rnh_list *)list;
	EXPECT_EQ(ul->rnhl_ifl_index, 0u);
	EXPECT_EQ(ul->rnhl_key_flags, 0);
	EXPECT_EQ(list->rnh_fam_flags & RNH_FAMF_LIST_PAIR, 0u);
	struct rnh_req d = req(RNH_REQ_DELETE);
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
	EXPECT_EQ(members[2]->rnh_refcnt, 0u);
}

// A flood next hop of a table other than 0 whose position makes a
// unilist: both hold that table and give it back when they go, so the
// table can be deleted (the list once gave its reference to table 0).
TEST_F(RnhFlood, TableOtherThanZeroIsGivenBackByTheListToo)
{
	rtb_t *t5 = nullptr;
	struct rt_table_req tr = rnhfix::table_req(AF, 5, "flood5");
	ASSERT_EQ(rt_table_request(1, &tr, &t5, nullptr), 0);
	add_rec(0, 0);
	add_rec(1, 0);
	add_rec(2, 1);
	struct rnh_req r = req(RNH_REQ_ADD);
	r.rnh_req_table_id = 5;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	rnh_t *list = rnh_lookup_check(nhs(nh)[0]);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->rnh_table_id, 5u);
	EXPECT_EQ(t5->rtb_refcnt, 2u) << "the flood next hop and its position's list";
	EXPECT_EQ(t0->rtb_refcnt, 0u);
	struct rnh_req d = req(RNH_REQ_DELETE);
	d.rnh_req_table_id = 5;
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(t5->rtb_refcnt, 0u);
	EXPECT_EQ(t0->rtb_refcnt, 0u);
}

TEST_F(RnhFlood, RefusedRequestsLeaveNothingReferenced)
{
	struct Row {
		const char *what;
		std::vector<rnh_flood_desc> recs;
		uint8_t flood_type;
		int want;
	};
	rnh_flood_desc unknown = rec(0, 1);
	unknown.fd_type = 7;
	unknown.fd_flags = 0x2;    // passes validation, names no member
	rnh_flood_desc bcast = rec(0, 32);
	bcast.fd_type = RNH_BCAST;
	rnh_flood_desc other_list = rec(0, 0, 9);
	Row rows[] = {
	    {"positions 0 and 2 of two records", {rec(idx(0), 0), rec(idx(1), 2)}, 0, EINVAL},
	    {"flood type 1, position 32", {bcast}, 1, E2BIG},
	    {"a type no member is made of", {rec(idx(0), 0), unknown}, 0, EINVAL},
	    {"records of a position with other list indexes",
	     {rec(idx(0), 0, 4), rec(idx(1), 0, 4), other_list}, 0, EINVAL},
	    {"a short record", {rec(idx(0), 0)}, 0, EINVAL},
	    {"a missing member", {rec(idx(0), 0), rec(999999, 1)}, 0, ENOENT},
	    {"flood type 4", {rec(idx(0), 0)}, 4, EINVAL},
	};
	rows[4].recs[0].fd_len = 163;
	rows[3].recs[2].fd_nh_index = idx(2);
	for (const Row &w : rows) {
		recs = w.recs;
		struct rnh_req r = req(RNH_REQ_ADD, w.flood_type);
		rnh_t *nh = nullptr;
		EXPECT_EQ(rnh_flood_request(&r, nullptr, &nh), w.want) << w.what;
		EXPECT_EQ(nh, nullptr) << w.what;
		for (rnh_t *m : members)
			EXPECT_EQ(m->rnh_refcnt, 0u) << w.what;
	}
}

// The walk ends at a record that fills what is left and refuses one whose
// padding would run past the block.
TEST_F(RnhFlood, RecordWalkStaysInsideTheBlock)
{
	struct Row {
		std::vector<uint16_t> lens;
		uint16_t total;
		int want;
		uint16_t count;
	} rows[] = {
	    {{164}, 164, 0, 1},       {{166}, 166, 0, 1},       {{166}, 167, EINVAL, 0},
	    {{164, 164}, 328, 0, 2},  {{166, 164}, 332, 0, 2},  {{164}, 200, EINVAL, 0},
	    {{166, 164}, 330, EINVAL, 0}, {{164, 200}, 328, EINVAL, 0},
	    {{165, 164}, 332, 0, 2},
	};
	for (const Row &w : rows) {
		alignas(8) uint8_t block[1024] = {};
		uint32_t off = 0;
		for (size_t i = 0; i < w.lens.size(); i++) {
			rnh_flood_desc d = rec(idx((int)i), (uint16_t)i);
			d.fd_len = w.lens[i];
			memcpy(block + off, &d, sizeof d);
			off += (w.lens[i] + 3u) & ~3u;
		}
		rnh_t **out = nullptr;
		uint16_t count = 0;
		int e = rnh_flood_get_nhs(AF, block, RNH_FLOOD_INFO_KIND, w.total, 0, &out, &count,
					  t0, 0);
		EXPECT_EQ(e, w.want) << w.lens.size() << " records, total " << w.total;
		EXPECT_EQ(count, w.count);
		if (e == 0)
			rnh_flood_put_nhs(out, count);
		for (rnh_t *m : members)
			EXPECT_EQ(m->rnh_refcnt, 0u);
	}
}

// Every allocation of the member gathering failing in turn: 12, and
// nothing left referenced.
TEST_F(RnhFlood, FailedAllocationsLeaveNothingBehind)
{
	add_rec(0, 0);
	add_rec(1, 0);
	add_rec(2, 1);
	int failures = 0;
	for (int k = 0;; k++) {
		ASSERT_LT(k, 40);
		rnh_t **out = nullptr;
		uint16_t count = 0;
		fake::malloc_budget = k;
		int e = rnh_flood_get_nhs(AF, recs.data(), RNH_FLOOD_INFO_KIND,
					  (uint16_t)(recs.size() * RNH_FLOOD_DESC_LEN), 0, &out, &count,
					  t0, 0);
		fake::malloc_budget = -1;
		if (e == 0) {
			EXPECT_EQ(count, 2u);
			rnh_flood_put_nhs(out, count);
			break;
		}
		failures++;
		EXPECT_EQ(e, ENOMEM) << k;
		EXPECT_EQ(out, nullptr);
		for (rnh_t *m : members)
			EXPECT_EQ(m->rnh_refcnt, 0u) << k;
	}
	EXPECT_GE(failures, 4) << "positions, members and the unilist's own";
}

// Which members a record yields: the deleted mark refuses only indirect
// and flood members; a private member found by lookup is refused (1); a
// position takes up to 64 records; a lookup records the member's detail
// in the request being served.
TEST_F(RnhFlood, MemberRules)
{
	members[0]->rnh_kflags |= RNHKF_MEMBER_DELETED;
	add_rec(0, 0);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nullptr, &nh), 0) << "a unicast member's mark means nothing";
	members[0]->rnh_kflags &= ~RNHKF_MEMBER_DELETED;
	struct rnh_req d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);

	rnh_t *priv = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_PRIVATE);
	ASSERT_NE(priv, nullptr);
	priv->rnh_type = RNH_UNICAST;
	recs = {rec(priv->rnh_index, 0)};
	recs[0].fd_len = RNH_FLOOD_DESC_LEN + 4;   // looked up, not taken by index
	r = req(RNH_REQ_ADD);
	r.rnh_req_minfo_len = (uint16_t)recs[0].fd_len;
	nh = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nullptr, &nh), EPERM);
	EXPECT_EQ(priv->rnh_refcnt, 0u);
	rnh_free(priv);

	for (uint32_t n : {64u, 65u}) {
		SCOPED_TRACE(n);
		recs.assign(n, rec(idx(1), 0, 0));
		r = req(RNH_REQ_ADD);
		nh = nullptr;
		int e = rnh_flood_request(&r, nullptr, &nh);
		EXPECT_EQ(e, n <= 64 ? 0 : E2BIG);
		if (e != 0)
			continue;
		EXPECT_EQ(members[1]->rnh_refcnt, 64u);
		d = req(RNH_REQ_DELETE);
		ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	}
	EXPECT_EQ(members[1]->rnh_refcnt, 0u);

	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	recs = {rec(idx(2), 0)};
	recs[0].fd_len = RNH_FLOOD_DESC_LEN + 4;
	recs[0].fd_detail = 0x77;
	{
		Serving serve(2, RNH_REQ_ADD, addi);
		r = req(RNH_REQ_ADD);
		r.rnh_req_minfo_len = (uint16_t)recs[0].fd_len;
		nh = nullptr;
		ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	}
	EXPECT_EQ(addi[6].tag, 6u);
	EXPECT_EQ(addi[6].value, 0x77u);
	d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
}

TEST_F(RnhFlood, ValidationByFloodType)
{
	// Record types each flood type takes (flags clear, master).
	const std::vector<uint8_t> takes[4] = {{2, 5, 21}, {2, 11}, {2, 5, 21}, {2, 5}};
	for (uint8_t ft = 0; ft < 4; ft++)
		for (uint8_t t : {0, 1, 2, 5, 6, 11, 21, 30}) {
			rnh_flood_desc d = rec(1, 0);
			d.fd_type = t;
			bool ok = std::find(takes[ft].begin(), takes[ft].end(), t) != takes[ft].end();
			EXPECT_EQ(rnh_flood_is_valid_floodinfo(ft, &d), ok ? 0 : EINVAL)
			    << int(ft) << " " << int(t);
			d.fd_flags = 0x2;
			EXPECT_EQ(rnh_flood_is_valid_floodinfo(ft, &d), 0);
		}
	rnh_flood_desc d = rec(1, 0);
	EXPECT_EQ(rnh_flood_is_valid_floodinfo(4, &d), EINVAL);
	d.fd_type = 30;
	d.fd_flags = 0xfd;   // every flag but 0x2
	EXPECT_EQ(rnh_flood_is_valid_floodinfo(0, &d), EINVAL);

	// The gathering's own checks: the information kind, the output
	// pointers (an output array already there included), the records and
	// the families served.
	recs = {rec(idx(0), 0)};
	rnh_t **out = nullptr, *sentinel = nullptr;
	uint16_t count = 7;
	const uint16_t len = RNH_FLOOD_DESC_LEN;
	EXPECT_EQ(rnh_flood_get_nhs(AF, recs.data(), 5, len, 0, &out, &count, t0, 0), EINVAL);
	EXPECT_EQ(rnh_flood_get_nhs(AF, recs.data(), RNH_FLOOD_INFO_KIND, len, 0, nullptr, &count, t0, 0),
		  EINVAL);
	EXPECT_EQ(rnh_flood_get_nhs(AF, recs.data(), RNH_FLOOD_INFO_KIND, len, 0, &out, nullptr, t0, 0),
		  EINVAL);
	rnh_t **full = &sentinel;
	EXPECT_EQ(rnh_flood_get_nhs(AF, recs.data(), RNH_FLOOD_INFO_KIND, len, 0, &full, &count, t0, 0),
		  EINVAL);
	EXPECT_EQ(rnh_flood_get_nhs(AF, recs.data(), RNH_FLOOD_INFO_KIND, 0, 0, &out, &count, t0, 0),
		  EINVAL);
	EXPECT_EQ(rnh_flood_get_nhs(AF, nullptr, RNH_FLOOD_INFO_KIND, len, 0, &out, &count, t0, 0),
		  EINVAL);
	for (uint8_t af : {2, 36, 51, 64, 67}) {
		EXPECT_EQ(rnh_flood_get_nhs(af, recs.data(), RNH_FLOOD_INFO_KIND, len, 0, &out, &count,
					    t0, 0),
			  EINVAL)
		    << int(af);
	}
	EXPECT_EQ(count, 7u) << "a refused gathering leaves the count";
	for (uint8_t af : {37, 50, 55, 65, 66}) {
		out = nullptr;
		ASSERT_EQ(rnh_flood_get_nhs(af, recs.data(), RNH_FLOOD_INFO_KIND, len, 0, &out, &count,
					    t0, 0),
			  0)
		    << int(af);
		EXPECT_EQ(count, 1u);
		rnh_flood_put_nhs(out, count);
	}
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
}

TEST_F(RnhFlood, ChangeRules)
{
	add_rec(0, 0);
	add_rec(1, 1);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	rnh_ref(nh);    // the test's own, so the deleted one can be looked at

	// Same members in the other order: nothing announced, nothing taken.
	recs.clear();
	add_rec(1, 0);
	add_rec(0, 1);
	nh->rnh_rptd_type = 0xee;
	r = req(RNH_REQ_CHANGE);
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(nh->rnh_rptd_type, 0xee) << "announced without a change";
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);

	// Policers alone: members and their references as they were.
	alignas(4) uint8_t pdata[14] = {};
	uint32_t bw = 5000;
	memcpy(pdata, &bw, 4);
	pdata[4] = 1, pdata[5] = 2, pdata[6] = 3;   // class 3
	struct rnh_tag tag{};
	tag.rt_words[0] = 0x2;
	tag.rt_kind = 1;
	tag.rt_size = 1 << 4;
	tag.rt_data = pdata;
	r = req(RNH_REQ_CHANGE);
	r.rnh_req_tag = &tag;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(out, nh);
	auto *f = (struct rnh_flood *)nh;
	EXPECT_EQ(f->flood_policer[3].fp_bw, 5000u);
	EXPECT_EQ(f->flood_policer[3].fp_action, 2);
	EXPECT_EQ(nhs(nh), (std::vector<uint32_t>{idx(0), idx(1)}));
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);
	EXPECT_TRUE(rnh_policer_is_equal(f, &tag));
	tag.rt_words[0] = 0;
	EXPECT_TRUE(rnh_policer_is_equal(f, &tag)) << "a tag without policers counts as equal";

	// New members: taken first, the old ones given back (nothing to
	// wait for without a replication record).
	recs.clear();
	add_rec(2, 0);
	add_rec(3, 1);
	r = req(RNH_REQ_CHANGE);
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(nhs(nh), (std::vector<uint32_t>{idx(2), idx(3)}));
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
	EXPECT_EQ(members[2]->rnh_refcnt, 1u);

	// A member that reaches the flood next hop itself is a loop.
	recs.clear();
	add_rec(4, 0);
	recs.push_back(rec(nh->rnh_index, 1));
	r = req(RNH_REQ_CHANGE);
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), EINVAL);
	EXPECT_EQ(nhs(nh), (std::vector<uint32_t>{idx(2), idx(3)}));
	EXPECT_EQ(members[4]->rnh_refcnt, 0u);

	// Delete marks it; on the master a second delete or a change finds
	// nothing.
	r = req(RNH_REQ_DELETE);
	EXPECT_EQ(rnh_flood_request(&r, nh, nullptr), 0);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_MEMBER_DELETED);
	EXPECT_EQ(rnh_flood_request(&r, nh, nullptr), ENOENT);
	recs.clear();
	add_rec(2, 0);
	r = req(RNH_REQ_CHANGE);
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), ENOENT);
	// A deleted flood next hop is no member either.
	recs.clear();
	recs.push_back(rec(nh->rnh_index, 0));
	r = req(RNH_REQ_ADD);
	EXPECT_EQ(rnh_flood_request(&r, nullptr, &out), ENOENT);
	rnh_unref(nh);
	EXPECT_EQ(members[2]->rnh_refcnt, 0u);
}

TEST_F(RnhFlood, OpaqueData)
{
	add_rec(0, 0);
	const char a[] = "opaque-a", b[] = "opaque-b";
	struct rnh_req_tlv e[2] = {};
	e[0] = {0x2000006, 0, a, sizeof a};
	e[1] = {0x2000001, 0, b, sizeof b};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = e;
	tl.rtl_count = 2;
	uint32_t type = 0;
	EXPECT_EQ(rnh_flood_get_opaque_tlv_type(&tl, &type), EINVAL) << "two kinds carry data";
	struct rnh_req r = req(RNH_REQ_ADD);
	r.rnh_req_tlvs = &tl;
	rnh_t *nh = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nullptr, &nh), EINVAL);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);

	tl.rtl_count = 1;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	auto *f = (struct rnh_flood *)nh;
	EXPECT_EQ(f->flood_opaque_type, 0x2000006u);
	ASSERT_EQ(f->flood_opaque_len, sizeof a);
	EXPECT_EQ(memcmp(f->flood_opaque, a, sizeof a), 0);

	// The same data changes nothing; other data is copied; dropping it
	// is refused.
	r = req(RNH_REQ_CHANGE);
	r.rnh_req_tlvs = &tl;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(out, nullptr);
	e[0].rte_data = b;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(out, nh);
	EXPECT_EQ(memcmp(f->flood_opaque, b, sizeof b), 0);
	r.rnh_req_tlvs = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), EINVAL);
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);
	r = req(RNH_REQ_DELETE);
	EXPECT_EQ(rnh_flood_request(&r, nh, nullptr), 0);
}

} // namespace

namespace {

// A policer tag as the routing socket makes it: the first word's bit 0x2
// and 7-byte entries {bandwidth, bw_hi, action, class}.
struct PolicerTag {
	struct rnh_tag tag{};
	uint8_t data[8 * 7] = {};
	PolicerTag(std::initializer_list<std::array<uint32_t, 4>> entries, uint32_t word0 = 0x2)
	{
		tag.rt_words[0] = word0;
		uint32_t n = 0;
		for (const auto &e : entries) {
			uint32_t bw = e[0];
			memcpy(data + 7 * n, &bw, 4);
			data[7 * n + 4] = (uint8_t)e[1];
			data[7 * n + 5] = (uint8_t)e[2];
			data[7 * n + 6] = (uint8_t)e[3];
			n++;
		}
		tag.rt_size = (uint8_t)(n << 4);
		tag.rt_data = data;
	}
};

// The comparisons a change makes: members as a set, policers class by
// class; and the opaque type of the request's elements.
TEST_F(RnhFlood, MemberPolicerAndOpaqueComparisons)
{
	struct rnh_flood f{};
	uint32_t have[2] = {idx(0), idx(1)};
	f.flood_nhs = have;
	f.flood_num_nhs = 2;
	rnh_t *same[2] = {members[1], members[0]}, *first_differs[2] = {members[2], members[1]};
	rnh_t *more[3] = {members[0], members[1], members[2]};
	EXPECT_EQ(rnh_flood_is_equal(&f, same, 2), 1) << "order is ignored";
	EXPECT_EQ(rnh_flood_is_equal(&f, first_differs, 2), 0);
	EXPECT_EQ(rnh_flood_is_equal(&f, more, 3), 0);
	EXPECT_EQ(rnh_flood_is_equal(&f, more, 1), 0);

	f.flood_policer[0] = {100, 1, 2};
	f.flood_policer[1] = {200, 3, 4};
	f.flood_policer[2] = {300, 5, 6};
	EXPECT_EQ(rnh_policer_is_equal(&f, nullptr), 1);
	PolicerTag none({{1, 1, 1, 0}}, 0);
	EXPECT_EQ(rnh_policer_is_equal(&f, &none.tag), 1) << "no policers in the tag";
	PolicerTag eq({{100, 1, 2, 0}, {200, 3, 4, 1}, {300, 5, 6, 2}});
	EXPECT_EQ(rnh_policer_is_equal(&f, &eq.tag), 1);
	struct {
		const char *what;
		PolicerTag tag;
	} rows[] = {
	    {"class 0's bandwidth", PolicerTag({{101, 1, 2, 0}, {200, 3, 4, 1}, {300, 5, 6, 2}})},
	    {"class 1's bw_hi", PolicerTag({{100, 1, 2, 0}, {200, 9, 4, 1}, {300, 5, 6, 2}})},
	    {"class 2's action", PolicerTag({{100, 1, 2, 0}, {200, 3, 4, 1}, {300, 5, 9, 2}})},
	    {"class 2 without an entry", PolicerTag({{100, 1, 2, 0}, {200, 3, 4, 1}})},
	};
	for (auto &row : rows)
		EXPECT_EQ(rnh_policer_is_equal(&f, &row.tag.tag), 0) << row.what;
	f.flood_policer[2] = {0, 5, 0};
	PolicerTag two({{100, 1, 2, 0}, {200, 3, 4, 1}});
	EXPECT_EQ(rnh_policer_is_equal(&f, &two.tag), 0) << "class 2's stored bw_hi alone";
	f.flood_policer[2] = {0, 0, 6};
	EXPECT_EQ(rnh_policer_is_equal(&f, &two.tag), 0) << "class 2's stored action alone";
	f.flood_policer[2] = {};
	EXPECT_EQ(rnh_policer_is_equal(&f, &two.tag), 1);

	uint8_t b[4] = {1, 2, 3, 4};
	struct rnh_req_tlv e[2] = {{0x2000001, 0, b, 1}, {0x2000006, 0, b, 4}};
	struct rnh_req_tlvs tl{};
	tl.rtl_elems = e;
	tl.rtl_count = 2;
	uint32_t type = 0;
	EXPECT_EQ(rnh_flood_get_opaque_tlv_type(&tl, &type), EINVAL) << "two types with data";
	e[1].rte_len = 0;
	ASSERT_EQ(rnh_flood_get_opaque_tlv_type(&tl, &type), 0);
	EXPECT_EQ(type, 0x2000001u) << "a one-byte element carries data";
	e[1].rte_len = 4;
	e[0].rte_len = 0;
	ASSERT_EQ(rnh_flood_get_opaque_tlv_type(&tl, &type), 0);
	EXPECT_EQ(type, 0x2000006u);
	e[1].rte_len = 0;
	type = 0;
	EXPECT_EQ(rnh_flood_get_opaque_tlv_type(&tl, &type), ENOENT);
	EXPECT_EQ(type, 0u);
}

// The policers an add sets, a class out of range ignored; the walk over
// the members; the flood type's table and position bound; an empty
// element block.
int seen_walk(rnh_t *nh, void *arg)
{
	auto *v = (std::vector<rnh_t *> *)arg;
	v->push_back(nh);
	return nh->rnh_index == 0xffffff ? EIO : 0;
}

TEST_F(RnhFlood, PolicersWalksAndFloodTypes)
{
	add_rec(0, 0);
	add_rec(1, 1);
	PolicerTag pt({{500, 7, 8, 3}, {600, 9, 10, 8}});
	struct rnh_req r = req(RNH_REQ_ADD);
	r.rnh_req_tag = &pt.tag;
	struct rnh_req_tlvs empty{};
	r.rnh_req_tlvs = &empty;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0) << "an empty element block is no error";
	auto *f = (struct rnh_flood *)nh;
	EXPECT_EQ(f->flood_policer[3].fp_bw, 500u);
	EXPECT_EQ(f->flood_policer[3].fp_bw_hi, 7);
	EXPECT_EQ(f->flood_policer[3].fp_action, 8);
	for (uint32_t c = 0; c < RNH_FLOOD_CLASSES; c++)
		if (c != 3)
			EXPECT_EQ(f->flood_policer[c].fp_bw, 0u) << c;
	EXPECT_EQ(f->flood_opaque_type, 0x2000000u) << "class 8 wrote past the classes";

	std::vector<rnh_t *> seen;
	EXPECT_EQ(rnh_flood_traverse(nh, &seen, seen_walk), 0);
	EXPECT_EQ(seen, (std::vector<rnh_t *>{members[0], members[1]}));
	EXPECT_EQ(rnh_flood_traverse(members[0], &seen, seen_walk), EINVAL) << "not a flood next hop";
	EXPECT_EQ(rnh_flood_traverse(nullptr, &seen, seen_walk), EINVAL);
	uint32_t saved = f->flood_nhs[0];
	f->flood_nhs[0] = 0x7ffff3;   // gone: passed over
	seen.clear();
	EXPECT_EQ(rnh_flood_traverse(nh, &seen, seen_walk), 0);
	EXPECT_EQ(seen, (std::vector<rnh_t *>{members[1]}));
	f->flood_nhs[0] = saved;
	uint32_t mi = members[1]->rnh_index;
	members[1]->rnh_index = 0xffffff;   // its callback fails
	seen.clear();
	EXPECT_EQ(rnh_flood_traverse(nh, &seen, seen_walk), EINVAL);
	members[1]->rnh_index = mi;
	struct rnh_req d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);

	// Flood type 2 reads the request's table; type 1 takes table 0 and
	// positions below 32.
	rtb_t *t5 = nullptr;
	struct rt_table_req tr = rnhfix::table_req(AF, 5, "flood5b");
	ASSERT_EQ(rt_table_request(1, &tr, &t5, nullptr), 0);
	recs = {rec(idx(0), 0)};
	r = req(RNH_REQ_ADD, 2);
	r.rnh_req_table_id = 5;
	nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	EXPECT_EQ(nh->rnh_table_id, 5u);
	d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	recs.clear();
	for (uint16_t pos = 0; pos < 32; pos++)
		recs.push_back(rec(idx(0), pos));
	r = req(RNH_REQ_ADD, 1);
	r.rnh_req_table_id = 5;
	nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0) << "position 31 is within the bound";
	EXPECT_EQ(nh->rnh_table_id, 0u);
	EXPECT_EQ(((struct rnh_flood *)nh)->flood_num_nhs, 32u);
	d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
}

} // namespace

namespace {

// The add's and the change's refusals, and what an add fills in.
TEST_F(RnhFlood, AddAndChangeRefusals)
{
	add_rec(0, 0);
	struct rnh_req r = req(RNH_REQ_ADD);
	EXPECT_EQ(rnh_flood_request(&r, nullptr, nullptr), EINVAL) << "no result pointer";
	r.rnh_req_table_id = 9;   // no such table
	rnh_t *nh = nullptr;
	EXPECT_EQ(rnh_flood_request(&r, nullptr, &nh), ENOENT);
	r = req(RNH_REQ_ADD, 3);
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0) << "flood type 3 is served";
	EXPECT_EQ(nh->rnh_rptd_type, RNH_FLOOD) << "the add was announced";
	EXPECT_EQ(nh->rnh_req_kind, 0) << "no element block: kind 0";
	EXPECT_EQ(members[0]->rnh_refcnt, 1u);

	rnh_t *out = (rnh_t *)1;
	r = req(RNH_REQ_CHANGE, 3);
	EXPECT_EQ(rnh_flood_request(&r, nullptr, &out), ENOENT) << "no flood next hop";
	EXPECT_EQ(rnh_flood_request(&r, members[1], &out), EINVAL) << "not a flood next hop";
	EXPECT_EQ(rnh_flood_request(&r, nh, nullptr), EINVAL) << "no result pointer";
	r.rnh_req_table_id = 9;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), ENOENT) << "no such table";
	auto *f = (struct rnh_flood *)nh;
	f->flood_type = 4;
	r = req(RNH_REQ_CHANGE, 3);
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), EINVAL) << "a flood type above 3";
	f->flood_type = 3;
	out = (rnh_t *)1;
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), 0) << "flood type 3 is served";
	EXPECT_EQ(out, nullptr) << "nothing changed";
	struct rnh_req d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
}

// New members of a change take the flood next hop's family and engine.
TEST_F(RnhFlood, ChangeCorrectsTheNewMembers)
{
	add_rec(0, 0);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	nh->rnh_pfe = 3;
	recs.clear();
	add_rec(1, 0);
	add_rec(2, 1);
	r = req(RNH_REQ_CHANGE);
	rnh_t *out = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nh, &out), 0);
	for (int i : {1, 2}) {
		EXPECT_EQ(members[i]->rnh_pfe, 3) << i;
		EXPECT_EQ(members[i]->rnh_af, AF) << i;
	}
	struct rnh_req d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
}

// With a replication client, the old members of a change stay referenced
// until the client has read the change.
struct RnhFloodRecorded : RnhFlood {
	void SetUp() override
	{
		ifstest::start_library();
		RnhFlood::SetUp();
	}
};

TEST_F(RnhFloodRecorded, OldMembersWaitForTheClient)
{
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, 1ULL << RTS_IFSTATE_RNH,
					  0, 0, 0, 0, "f", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)o;
	auto drain = [cl] {
		while (struct ifstate *x = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(x, cl);
	};
	add_rec(0, 0);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh->rnh_ifstate, nullptr);
	drain();
	recs.clear();
	add_rec(1, 0);
	r = req(RNH_REQ_CHANGE);
	rnh_t *out = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(members[1]->rnh_refcnt, 1u);
	EXPECT_EQ(members[0]->rnh_refcnt, 1u) << "the old member went before the client read the change";
	drain();
	EXPECT_EQ(members[0]->rnh_refcnt, 0u);
	struct rnh_req d = req(RNH_REQ_DELETE);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	drain();
	rts_ifstate_client_close(cl);
}

} // namespace

namespace {

// Announcements of a change and a delete, the delete's refusals, other
// ops, and a replica's second delete that lets an unreferenced one go.
TEST_F(RnhFlood, DeleteRulesAnnouncementsAndOps)
{
	add_rec(0, 0);
	struct rnh_req r = req(RNH_REQ_ADD);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	rnh_ref(nh);   // a route's
	recs.clear();
	add_rec(1, 0);
	nh->rnh_rptd_type = 0xee;
	r = req(RNH_REQ_CHANGE);
	rnh_t *out = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nh, &out), 0);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_FLOOD) << "the change was announced";
	r = req(7);
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), EOPNOTSUPP);
	// A loop through the first position is found as well.
	recs.clear();
	recs.push_back(rec(nh->rnh_index, 0));
	add_rec(3, 1);
	r = req(RNH_REQ_CHANGE);
	EXPECT_EQ(rnh_flood_request(&r, nh, &out), EINVAL);
	EXPECT_EQ(members[3]->rnh_refcnt, 0u);

	struct rnh_req d = req(RNH_REQ_DELETE);
	EXPECT_EQ(rnh_flood_request(&d, nullptr, nullptr), ENOENT);
	EXPECT_EQ(rnh_flood_request(&d, members[2], nullptr), EINVAL);
	auto *f = (struct rnh_flood *)nh;
	f->flood_type = 4;
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), EINVAL);
	f->flood_type = 3;
	nh->rnh_rptd_type = 0xee;
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), 0) << "flood type 3 is served";
	EXPECT_EQ(nh->rnh_rptd_type, RNH_FLOOD) << "the delete was announced";
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	rnh_unref(nh);
	EXPECT_EQ(members[1]->rnh_refcnt, 0u);

	// A replica: the first delete parks an unreferenced one; the second,
	// marked by the dispatcher, lets it go; one still referenced stays.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	recs.clear();
	add_rec(2, 0);
	r = req(RNH_REQ_ADD);
	r.rnh_req_index = idx(4) + 100;
	nh = nullptr;
	ASSERT_EQ(rnh_flood_request(&r, nullptr, &nh), 0);
	uint32_t index = nh->rnh_index;
	rnh_ref(nh);
	ASSERT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	nh->rnh_kflags |= RNHKF_DELETED;
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_refcnt, 1u) << "let go while referenced";
	EXPECT_EQ(members[2]->rnh_refcnt, 1u);
	nh->rnh_kflags &= ~RNHKF_DELETED;
	rnh_unref(nh);   // parked
	ASSERT_EQ(rnh_lookup_check(index), nh);
	nh->rnh_kflags |= RNHKF_DELETED;
	EXPECT_EQ(rnh_flood_request(&d, nh, nullptr), 0);
	EXPECT_EQ(members[2]->rnh_refcnt, 0u) << "the second delete did not release it";
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
}

} // namespace

