// Interface lists and interface-list next hops: sharing by content,
// sorting both ways with repeats found, the unit reference counts, the
// packet form of the members, and the shared and client next hops.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/if/if_iflist.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_request.h"
#include "rnh_fixture.h"
#include "sys/mbuf.h"

namespace {

struct IfList : rnhfix::State {
	std::vector<std::unique_ptr<ifl_t>> units;
	std::vector<std::pair<struct ifle *, uint32_t>> held;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		for (uint32_t idx : {3u, 5u, 7u, 9u, 11u})
			add_unit(idx);
		for (uint32_t idx = 100; idx < 140; idx++)
			add_unit(idx);
	}
	void add_unit(uint32_t idx)
	{
		auto ifl = std::make_unique<ifl_t>();
		ifl->ifl_index = idx;
		ASSERT_EQ(itable32_insert(iftable[0], ifl.get(), idx), 0);
		units.push_back(std::move(ifl));
	}
	void TearDown() override
	{
		std::sort(held.begin(), held.end());
		held.erase(std::unique(held.begin(), held.end()), held.end());
		for (auto [e, t] : held)
			while (iflt_free(e, t) > 0) {
			}
		for (auto &ifl : units)
			itable32_remove(iftable[0], ifl->ifl_index);
		units.clear();
		iflt_tables_fini();
		iflt_nh_tables_fini();
		rnhfix::State::TearDown();
	}
	int find(std::vector<uint32_t> m, uint32_t tbl, struct ifle **out, uint16_t want = 0)
	{
		struct iflt_find_rec rec = {};
		int e = iflt_find(nullptr, m.data(), (uint32_t)m.size(), 0, tbl, &rec, want);
		*out = rec.ir_entry;
		if (e == 0 && rec.ir_entry != nullptr && tbl < IFLT_TABLES)
			held.push_back({rec.ir_entry, tbl});
		return e;
	}
	static uintptr_t refs(uint32_t idx)
	{
		return (uintptr_t)itable32_lookup(ifl_idx_mgr->ifl_refs, idx);
	}
	std::vector<uint32_t> members(const struct ifle *e)
	{
		return {e->ifle_ifl_index, e->ifle_ifl_index + e->ifle_count};
	}
};

TEST_F(IfList, SharedByContent)
{
	struct ifle *a = nullptr, *b = nullptr, *c = nullptr;
	ASSERT_EQ(find({7, 3}, 1, &a), 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(members(a), (std::vector<uint32_t>{3, 7}));
	ASSERT_EQ(find({3, 7}, 1, &b, 500), 0);
	EXPECT_EQ(a, b) << "the requested index is ignored for an existing list";
	EXPECT_EQ(a->ifle_refcnt, 2u);
	EXPECT_NE(a->ifle_index, 500);
	EXPECT_NE(a->ifle_index, 0);
	EXPECT_EQ(iflt_lookup_index(1, a->ifle_index), a);
	ASSERT_EQ(find({3, 7, 9}, 1, &c, 500), 0);
	EXPECT_EQ(c->ifle_index, 500);
	struct ifle *d = nullptr;
	EXPECT_EQ(find({5}, 1, &d, 500), EEXIST);
	EXPECT_EQ(d, nullptr);
	// Another table is another set of lists.
	ASSERT_EQ(find({3, 7}, 3, &d), 0);
	EXPECT_NE(d, a);
	EXPECT_EQ(ifle_eligible_count(a), 2);
}

// The unit of table 0 holds index 0 from start-up: deleting the table
// frees it, and a list naming index 0 then finds no unit (not the freed
// one).
TEST_F(IfList, DeletedDefaultTableTakesUnitZeroAlong)
{
	ASSERT_NE(itable32_lookup(iftable[0], 0), nullptr);
	struct rt_table_req r = rnhfix::table_req(2, 0, "default");
	ASSERT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	EXPECT_EQ(itable32_lookup_including_invalid(iftable[0], 0), nullptr);
	struct ifle *e = nullptr;
	EXPECT_EQ(find({0, 3}, IFLT_RPF, &e), EINVAL);
	EXPECT_EQ(e, nullptr);
	EXPECT_NE(fake::console.find("Nonexistent ifl index 0"), std::string::npos);
}

TEST_F(IfList, RepeatsMeanNoList)
{
	struct Row {
		std::vector<uint32_t> m;
		bool list;
	} rows[] = {{{5, 5}, false}, {{3, 9, 3}, false}, {{9, 3, 5}, true}};
	for (const Row &r : rows) {
		struct ifle *e = nullptr;
		EXPECT_EQ(find(r.m, 1, &e), 0);
		EXPECT_EQ(e != nullptr, r.list) << r.m.size();
	}
	for (uint32_t n : {30u, 31u}) {
		std::vector<uint32_t> m;
		for (uint32_t i = 0; i < n; i++)
			m.push_back(100 + (i * 7) % n);   // a permutation, unsorted
		struct ifle *e = nullptr;
		ASSERT_EQ(find(m, 4, &e), 0);
		ASSERT_NE(e, nullptr) << n;
		std::vector<uint32_t> want = m;
		std::sort(want.begin(), want.end());
		EXPECT_EQ(members(e), want) << n;
		m[n - 1] = m[0];   // a repeat far from its twin
		struct ifle *r = nullptr;
		EXPECT_EQ(find(m, 4, &r), 0);
		EXPECT_EQ(r, nullptr) << n;
	}
}

TEST_F(IfList, RefusalsAndUnitReferences)
{
	struct ifle *e = nullptr;
	EXPECT_EQ(find({}, 1, &e), EINVAL);
	EXPECT_EQ(find({3}, 7, &e), EINVAL) << "never a restart";
	std::vector<uint32_t> big(65536);
	for (uint32_t i = 0; i < big.size(); i++)
		big[i] = i + 1;
	EXPECT_EQ(find(big, 6, &e), EINVAL) << "more than the count holds";
	EXPECT_EQ(find({3, 4000}, 1, &e), EINVAL) << "a unit that does not exist";
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(refs(3), 0u);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	ASSERT_EQ(find({3, 4000}, 1, &e), 0) << "a replica takes it";
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(refs(3), 1u);
	EXPECT_EQ(refs(4000), 0u);
	struct ifle *f = nullptr;
	ASSERT_EQ(find({3, 9}, 1, &f), 0);
	EXPECT_EQ(refs(3), 2u);
	EXPECT_EQ(refs(9), 1u);
	held.clear();
	EXPECT_EQ(iflt_free(f, 1), 0);
	EXPECT_EQ(refs(9), 0u);
	EXPECT_EQ(refs(3), 1u);
	EXPECT_EQ(iflt_free(e, 1), 0);
	EXPECT_EQ(refs(3), 0u);
	EXPECT_EQ(iflt_free(nullptr, 1), 1);
}

TEST_F(IfList, ReversePathLookup)
{
	uint16_t li = 77;
	uint32_t nhi = 77;
	EXPECT_EQ(iflt_rpf_ifindex_get(5, &li, &nhi), ENOENT);
	EXPECT_EQ(li, 0);
	EXPECT_EQ(nhi, 0u);
	struct ifle *e = nullptr, *pair = nullptr;
	ASSERT_EQ(find({5}, 1, &e), 0);
	ASSERT_EQ(find({5, 7}, 1, &pair), 0);
	EXPECT_EQ(iflt_rpf_ifindex_get(5, &li, &nhi), 0);
	EXPECT_EQ(li, e->ifle_index);
	EXPECT_EQ(nhi, 0u);
	EXPECT_EQ(e->ifle_refcnt, 1u) << "the lookup's reference is dropped again";
	EXPECT_EQ(iflt_rpf_ifindex_get(7, &li, &nhi), ENOENT);
}

TEST_F(IfList, PacketForm)
{
	// Offset 4 into the first buffer, members split over two buffers; the
	// second's tail that is not a whole word is not read.
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
	ASSERT_TRUE(m && n);
	uint32_t a[3] = {0xdead, 11, 3}, b[2] = {7, 9};
	memcpy(mtod(m, uint8_t *), a, sizeof a);
	m->m_len = sizeof a;
	memcpy(mtod(n, uint8_t *), b, sizeof b);
	n->m_len = sizeof b + 3;
	m->m_next = n;
	struct iflt_find_rec rec = {};
	ASSERT_EQ(iflt_find(m, nullptr, 16, 4, 1, &rec, 0), 0);
	ASSERT_NE(rec.ir_entry, nullptr);
	held.push_back({rec.ir_entry, 1});
	EXPECT_EQ(members(rec.ir_entry), (std::vector<uint32_t>{3, 7, 9, 11}));
	rec = {};
	EXPECT_EQ(iflt_find(m, nullptr, 20, 4, 1, &rec, 0), 0) << "runs out of data";
	EXPECT_EQ(rec.ir_entry, nullptr);
	EXPECT_EQ(iflt_find(m, nullptr, 4, 40, 1, &rec, 0), EINVAL) << "offset past the packet";
	m_freem(m);
}

// An offset past the first buffer is counted on into the next; a list of
// the most members the count holds is taken; an empty array, or memory
// short for the entry, is refused.
TEST_F(IfList, OffsetsCountsAndShortMemory)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
	ASSERT_TRUE(m && n);
	memset(mtod(m, uint8_t *), 0xee, 8);
	m->m_len = 8;
	uint8_t body[2 + 8];
	memset(body, 0xee, 2);
	uint32_t w[2] = {9, 5};
	memcpy(body + 2, w, sizeof w);
	memcpy(mtod(n, uint8_t *), body, sizeof body);
	n->m_len = sizeof body;
	m->m_next = n;
	struct iflt_find_rec rec = {};
	ASSERT_EQ(iflt_find(m, nullptr, 8, 10, 1, &rec, 0), 0);
	ASSERT_NE(rec.ir_entry, nullptr);
	held.push_back({rec.ir_entry, 1});
	EXPECT_EQ(members(rec.ir_entry), (std::vector<uint32_t>{5, 9}));
	m_freem(m);

	struct ifle *e = nullptr;
	uint32_t one = 3;
	rec = {};
	EXPECT_EQ(iflt_find(nullptr, &one, 0, 0, 1, &rec, 0), EINVAL) << "an empty array";
	fake::malloc_budget = 0;
	EXPECT_EQ(find({3, 5}, 1, &e), ENOMEM);
	fake::malloc_budget = -1;
	std::vector<uint32_t> most(65535);
	for (uint32_t i = 0; i < most.size(); i++)
		most[i] = i + 1;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;   // a replica skips units it lacks
	EXPECT_EQ(find(most, 6, &e), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->ifle_count, 65535);
	iflt_free_private(e);
}

// Releasing: a table id past the shared tables does nothing; a table id
// other than the entry's is logged and used (and the entry is not in it).
TEST_F(IfList, ReleaseByTableId)
{
	struct ifle *e = nullptr;
	ASSERT_EQ(find({3, 5}, 1, &e), 0);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(iflt_free(e, 6), 0);
	EXPECT_EQ(iflt_free(e, 9), 0);
	EXPECT_EQ(e->ifle_refcnt, 1u) << "untouched";
	fake::console.clear();
	EXPECT_THROW(iflt_free(e, 2), fake::Panic);
	EXPECT_NE(fake::console.find("iflt_free:  table (2) does not match ifle tbl id (1)"),
		  std::string::npos);
	fake::console.clear();
	held.clear();
	EXPECT_EQ(iflt_free(e, 1), 0);
	EXPECT_EQ(fake::console.find("does not match"), std::string::npos);
}

TEST_F(IfList, SharedNextHops)
{
	struct ifle *e = nullptr;
	ASSERT_EQ(find({3, 5}, 3, &e), 0);
	rnh_t *nh = nullptr, *again = nullptr;
	ASSERT_EQ(iflt_nhrequest(0, 1, e, &nh, 0), 0);
	ASSERT_EQ(iflt_nhrequest(0, 1, e, &again, 0), 0);
	EXPECT_EQ(nh, again);
	EXPECT_EQ(e->ifle_refcnt, 2u) << "one reference for the next hop";
	EXPECT_EQ(iflt_getnh(e->ifle_index, 3), nh);
	rnh_t *chk = nullptr;
	EXPECT_EQ(iflt_nhrequest(nh->rnh_index, 0, nullptr, &chk, 0), 0);
	EXPECT_EQ(chk, nh);
	EXPECT_EQ(iflt_nhrequest(0, 0, nullptr, &chk, 0), EINVAL);
	uint32_t uni = rt_table_get(2, 0)->rtb_discard_nh->rnh_index;
	EXPECT_EQ(iflt_nhrequest(uni, 0, nullptr, &chk, 0), EDESTADDRREQ);
	EXPECT_EQ(iflt_nhrequest(0, 2, e, &chk, 0), EINVAL);
	// The list's own reference goes first; then the next hop's release
	// takes the last and leaves the index invalidated, not free.
	uint16_t idx = e->ifle_index;
	held.clear();
	EXPECT_EQ(iflt_free(e, 3), 1);
	rnh_ref(nh);
	rnh_unref(nh);
	EXPECT_EQ(iflt_getnh(idx, 3), nullptr);
	EXPECT_EQ(iflt_lookup_index(3, idx), nullptr);
	struct ifle *f = nullptr;
	EXPECT_EQ(find({9}, 3, &f, idx), ENOMEM) << "the invalidated index is still taken";
}

TEST_F(IfList, ClientNextHops)
{
	uint32_t m1[2] = {3, 5}, m2[2] = {5, 3}, m3[1] = {7};
	struct rnh_req_tlvs tlvs = {};
	struct rnh_req r = {};
	r.rnh_req_op = RNH_REQ_ADD;
	r.rnh_req_type = RNH_IFLIST;
	r.rnh_req_af = 2;
	r.rnh_req_members = m1;
	r.rnh_req_minfo_len = sizeof m1;
	r.rnh_req_tlvs = &tlvs;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_iflt_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_type, RNH_IFLIST);
	struct ifle *l = ((struct rnh_iflt *)nh)->rnh_iflist;
	EXPECT_EQ(l->ifle_tbl_id, IFLT_PRIVATE);
	EXPECT_EQ(refs(3), 1u);
	// The same members in another order change nothing.
	r.rnh_req_op = RNH_REQ_CHANGE;
	r.rnh_req_members = m2;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), 0);
	EXPECT_EQ(((struct rnh_iflt *)nh)->rnh_iflist, l);
	EXPECT_EQ(refs(3), 1u);
	r.rnh_req_members = m3;
	r.rnh_req_minfo_len = sizeof m3;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), 0);
	EXPECT_EQ(members(((struct rnh_iflt *)nh)->rnh_iflist), (std::vector<uint32_t>{7}));
	EXPECT_EQ(refs(3), 0u);
	EXPECT_EQ(refs(7), 1u);
	r.rnh_req_tlvs = nullptr;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), EINVAL) << "no request kind";
	r.rnh_req_op = 9;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), EOPNOTSUPP);
	EXPECT_EQ(rnh_iflt_request(nullptr, nh, &out), EINVAL);
	// Delete once; a master refuses the second.
	rnh_ref(nh);
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), 0);
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), ENOENT);
	rnh_unref(nh);
	EXPECT_EQ(refs(7), 0u);
}

// A client's list changed to other members of the same count is taken;
// requests without members, and changes or deletes of a next hop that is
// missing or already deleted, are refused.
TEST_F(IfList, ClientNextHopRefusals)
{
	uint32_t m1[2] = {3, 5}, m2[2] = {3, 7};
	struct rnh_req_tlvs tlvs = {};
	struct rnh_req r = {};
	r.rnh_req_op = RNH_REQ_ADD;
	r.rnh_req_type = RNH_IFLIST;
	r.rnh_req_af = 2;
	r.rnh_req_minfo_len = sizeof m1;
	r.rnh_req_tlvs = &tlvs;
	rnh_t *nh = nullptr, *out = nullptr;
	EXPECT_EQ(rnh_iflt_request(&r, nullptr, &nh), EINVAL) << "no members";
	r.rnh_req_members = m1;
	ASSERT_EQ(rnh_iflt_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	EXPECT_NE(nh->rnh_ifstate, nullptr) << "entered for replication";
	r.rnh_req_op = RNH_REQ_CHANGE;
	r.rnh_req_members = m2;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), 0);
	EXPECT_EQ(members(((struct rnh_iflt *)nh)->rnh_iflist), (std::vector<uint32_t>{3, 7}));
	EXPECT_EQ(refs(5), 0u);
	EXPECT_EQ(refs(7), 1u);
	EXPECT_EQ(rnh_iflt_request(&r, nullptr, &out), ENOENT) << "a change of nothing";
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnh_iflt_request(&r, nullptr, &out), ENOENT) << "a delete of nothing";
	rnh_ref(nh);   // a route still uses it
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), 0);
	r.rnh_req_op = RNH_REQ_CHANGE;
	r.rnh_req_members = m1;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), ENOENT) << "a change of a deleted one";
	EXPECT_EQ(members(((struct rnh_iflt *)nh)->rnh_iflist), (std::vector<uint32_t>{3, 7}));
	rnh_unref(nh);
	EXPECT_EQ(refs(3), 0u);
	// Deleted with nothing else holding it, it goes at once.
	r.rnh_req_op = RNH_REQ_ADD;
	ASSERT_EQ(rnh_iflt_request(&r, nullptr, &nh), 0);
	uint32_t index = nh->rnh_index;
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnh_iflt_request(&r, nh, &out), 0);
	EXPECT_EQ(nhid_lookup_idx(index), nullptr);
	EXPECT_EQ(refs(3), 0u);
	// A list's shared next hop is entered for replication too.
	struct ifle *e = nullptr;
	ASSERT_EQ(find({3, 5}, 3, &e), 0);
	rnh_t *shared = nullptr;
	ASSERT_EQ(iflt_nhrequest(0, 1, e, &shared, 0), 0);
	EXPECT_NE(shared->rnh_ifstate, nullptr);
	held.clear();
	EXPECT_EQ(iflt_free(e, 3), 1);
	rnh_ref(shared);
	rnh_unref(shared);
}

// A shared next hop holds its router's default IPv4 table; releasing the
// last such holder of a table being deleted finishes the table's delete.
TEST_F(IfList, SharedNextHopHoldsItsTable)
{
	static int deletes;
	deletes = 0;
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	uint32_t refs0 = t0->rtb_refcnt;
	struct ifle *e = nullptr;
	ASSERT_EQ(find({3, 5}, 3, &e), 0);
	rnh_t *nh = nullptr;
	ASSERT_EQ(iflt_nhrequest(0, 1, e, &nh, 0), 0);
	EXPECT_EQ(t0->rtb_refcnt, refs0 + 1);
	EXPECT_EQ(nh->rnh_iff, iff_find(local_ifl_find(0), 2));
	EXPECT_EQ(nh->rnh_output, discard_output);
	EXPECT_EQ(nh->rnh_flags, RNHF_REFCNT);
	// The table's delete is answered "not supported", so it stays for the
	// fixture; the call itself is what is checked.
	auto saved = rt_table_ops[2];
	rt_table_ops[2].rto_op = [](rtb_t *, int op, uint8_t, uint8_t) {
		deletes += op == 3;
		return 1;
	};
	uint8_t flags0 = t0->rtb_flags;
	t0->rtb_refcnt = 1;   // the next hop's reference is the last one
	t0->rtb_flags |= RTBF_DELETING;
	held.clear();
	EXPECT_EQ(iflt_free(e, 3), 1);
	rnh_ref(nh);
	rnh_unref(nh);
	EXPECT_EQ(t0->rtb_refcnt, 0u);
	EXPECT_EQ(deletes, 1);
	rt_table_ops[2] = saved;
	t0->rtb_flags = flags0;
	t0->rtb_refcnt = refs0;
}

// A replica's second delete of a client next hop goes on to the
// reference check and releases it once nothing holds it.
TEST_F(IfList, ReplicaSecondDeleteReleases)
{
	uint32_t m[2] = {3, 5};
	struct rnh_req_tlvs tlvs = {};
	struct rnh_req r = {};
	r.rnh_req_op = RNH_REQ_ADD;
	r.rnh_req_type = RNH_IFLIST;
	r.rnh_req_af = 2;
	r.rnh_req_uflags = 0x21;
	r.rnh_req_nhflags = 0x1;
	r.rnh_req_members = m;
	r.rnh_req_minfo_len = sizeof m;
	tlvs.rtl_kind = 7;
	r.rnh_req_tlvs = &tlvs;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_iflt_request(&r, nullptr, &nh), 0);
	EXPECT_EQ(nh->rnh_flags, 0x1 | RNHF_REFCNT);
	EXPECT_EQ(nh->rnh_uflags, 0x21u);
	EXPECT_EQ(nh->rnh_req_kind, 7);
	EXPECT_EQ(nh->rnh_free_fn, iflt_nhfree);
	EXPECT_EQ(nh->rnh_refcnt, 1u) << "the client's reference";
	uint32_t index = nh->rnh_index;
	rnh_ref(nh);   // a route still uses it
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	r.rnh_req_op = RNH_REQ_DELETE;
	EXPECT_EQ(rnh_iflt_request(&r, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(rnh_iflt_request(&r, nh, nullptr), 0) << "a replica's second delete";
	EXPECT_EQ(nh->rnh_refcnt, 1u) << "the client's reference is dropped once";
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(rnh_iflt_request(&r, nh, nullptr), ENOENT) << "a master's";
	rnh_unref(nh);   // the route goes
	EXPECT_EQ(nhid_lookup_idx(index), nullptr) << "released";
	EXPECT_EQ(refs(3), 0u);
}

} // namespace
