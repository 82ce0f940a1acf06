// Service next hops: one member forwards by itself, several through a
// unilist; identities (block flag, block, name) keep service next hops
// apart or find the first; cookie lookups by forwarding next hop and by
// member; output without a forwarding next hop; the request rules and the
// delete.

#include <gtest/gtest.h>

#include <vector>

#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_service.h"
#include "rnh_fixture.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

constexpr uint32_t SVC_IFL = 900;

std::vector<rnh_t *> made;
std::vector<uint32_t> made_idx;   // read after the members may be gone
int outputs;

rnh_t *shared_member;   // when set, the hook's answer every time

int count_output(rnh_t *, struct mbuf *m, int)
{
	outputs++;
	m_freem(m);
	return 0;
}

// The family hook of the service interfaces: a unicast member per call.
int svc_nhrequest(void *, struct iff *, int kind, uint32_t, uint32_t, struct sockaddr *,
		  uint32_t index, uint32_t, uint8_t, void *, void *, struct rnh **out)
{
	if (kind != RNH_UNICAST)
		return EINVAL;
	if (shared_member != nullptr) {
		*out = shared_member;
		return 0;
	}
	rnh_t *m = rnh_alloc2(sizeof(rnh_t), index, RNH_SCOPE_REGULAR);
	if (m == nullptr)
		return ENOMEM;
	m->rnh_type = RNH_UNICAST;
	m->rnh_flags = RNHF_REFCNT;
	m->rnh_output = count_output;
	made.push_back(m);
	made_idx.push_back(m->rnh_index);
	*out = m;
	return 0;
}

struct RnhService : rnhfix::State {
	struct iff_procs procs {};
	iff_t svc[3]{};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		procs.nhrequest = svc_nhrequest;
		for (uint32_t i = 0; i < 3; i++) {
			svc[i].iff_af = 2;
			svc[i].iff_procs = i < 2 ? &procs : nullptr;
			ASSERT_EQ(itable32_insert(iftable[2], &svc[i], SVC_IFL + i), 0);
		}
		made.clear();
		made_idx.clear();
		outputs = 0;
	}
	void TearDown() override
	{
		for (uint32_t i = 0; i < 3; i++)
			itable32_remove(iftable[2], SVC_IFL + i);
		rnhfix::State::TearDown();
	}
	static struct rnh_service_req record(const char *name, uint32_t members)
	{
		struct rnh_service_req q{};
		q.sr_cookie = 0xc0c0;
		q.sr_count = (uint8_t)members;
		for (uint32_t i = 0; i < members && i < 16; i++)
			q.sr_ifl_index[i] = SVC_IFL + (i % 2);
		q.sr_kind = 3;
		q.sr_subkind = 1;
		strlcpy(q.sr_name, name, sizeof q.sr_name);
		q.sr_kind_vals[0] = 0x11;
		return q;
	}
	struct rnh_req req(uint32_t op, const struct rnh_service_req *q)
	{
		struct rnh_req r{};
		r.rnh_req_op = op;
		r.rnh_req_af = 2;
		r.rnh_req_type = RNH_SERVICE;
		r.rnh_req_minfo_kind = RNH_SERVICE_INFO_KIND;
		r.rnh_req_minfo_len = RNH_SERVICE_REQ_LEN;
		r.rnh_req_members = (void *)q;
		return r;
	}
	int count()
	{
		int n = 0;
		rtnh_service_nh_walk([](rnh_t *, void *a) { ++*(int *)a; }, &n);
		return n;
	}
};

TEST_F(RnhService, OneMemberForwardsItselfSeveralThroughAUnilist)
{
	struct rnh_service_req one = record("fw-one", 1), two = record("fw-two", 2);
	struct rnh_req r = req(RNH_REQ_ADD, &one);
	rnh_t *a = nullptr, *b = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &a), 0);
	ASSERT_EQ(made.size(), 1u);
	auto *sa = (struct rnh_service *)a;
	EXPECT_EQ(a->rnh_type, RNH_SERVICE);
	EXPECT_EQ(a->rnh_refcnt, 1u);
	EXPECT_EQ(sa->rsv_fwd, made[0]);
	EXPECT_EQ(made[0]->rnh_refcnt, 1u);

	r = req(RNH_REQ_ADD, &two);
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &b), 0);
	ASSERT_EQ(made.size(), 3u);
	auto *sb = (struct rnh_service *)b;
	ASSERT_NE(sb->rsv_fwd, nullptr);
	EXPECT_EQ(sb->rsv_fwd->rnh_type, RNH_UNILIST);
	EXPECT_EQ(sb->rsv_count, 2u);
	EXPECT_EQ(made[1]->rnh_refcnt, 2u) << "held by the unilist and the service next hop";

	// Output goes out through the forwarding next hop.
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 40;
	EXPECT_EQ(a->rnh_output(a, m, 0), 0);
	EXPECT_EQ(outputs, 1);
	EXPECT_EQ(a->rnh_packets, 1u);

	// Cookies: a member of the two-member one, the single member as the
	// forwarding next hop, and any other next hop.
	struct rnh_service_cookie_info ci;
	rnh_service_get_cookie_info(made[2], &ci);
	EXPECT_EQ(ci.ci_cookie, 0xc0c0u);
	EXPECT_EQ(ci.ci_kind, 3);
	EXPECT_EQ(ci.ci_kind_vals, sb->rsv_kind_vals);
	rnh_service_get_cookie_info(made[0], &ci);
	EXPECT_EQ(ci.ci_kind_vals, sa->rsv_kind_vals);
	rnh_service_get_cookie_info(b, &ci);
	EXPECT_EQ(ci.ci_cookie, 0u);
	EXPECT_EQ(ci.ci_kind_vals, nullptr);

	// Without a forwarding next hop the packet is dropped: 50.
	rnh_t *fwd = sa->rsv_fwd;
	sa->rsv_fwd = nullptr;
	m = m_gethdr(M_NOWAIT, MT_DATA);
	EXPECT_EQ(a->rnh_output(a, m, 0), ENETDOWN);
	sa->rsv_fwd = fwd;

	EXPECT_EQ(count(), 2);
	for (rnh_t *nh : {a, b}) {
		r = req(RNH_REQ_DELETE, &one);
		r.rnh_req_index = nh->rnh_index;
		EXPECT_EQ(rnh_service_request(&r, nullptr, nh, nullptr), 0);
	}
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(rnh_lookup_check(made_idx[1]), nullptr) << "members kept";
}

// Clients must hear a service next hop go before the members it names:
// the members are let go only after it has left the index table.
uint32_t watched_service;
int freed_before_service;

void note_member_free(rnh_t *m)
{
	if (rnh_lookup_check(watched_service) != nullptr)
		freed_before_service++;
	rnh_free(m);
}

TEST_F(RnhService, MembersGoAfterTheServiceNextHop)
{
	struct rnh_service_req two = record("order", 2);
	struct rnh_req r = req(RNH_REQ_ADD, &two);
	rnh_t *s = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &s), 0);
	ASSERT_EQ(made.size(), 2u);
	for (rnh_t *m : made)
		m->rnh_free_fn = note_member_free;
	watched_service = s->rnh_index;
	freed_before_service = 0;
	r = req(RNH_REQ_DELETE, &two);
	r.rnh_req_index = s->rnh_index;
	EXPECT_EQ(rnh_service_request(&r, nullptr, s, nullptr), 0);
	EXPECT_EQ(rnh_lookup_check(made_idx[0]), nullptr);
	EXPECT_EQ(rnh_lookup_check(made_idx[1]), nullptr);
	EXPECT_EQ(freed_before_service, 0);
}

TEST_F(RnhService, IdentitiesAndRequestRules)
{
	struct rnh_service_req q = record("svc", 1);
	struct rnh_req r = req(RNH_REQ_ADD, &q);
	rnh_t *first = nullptr, *nh = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &first), 0);
	EXPECT_EQ(rnh_service_request(&r, nullptr, nullptr, &nh), EEXIST);
	EXPECT_EQ(nh, first);
	r.rnh_req_op = RNH_REQ_GET;
	EXPECT_EQ(rnh_service_request(&r, nullptr, nullptr, &nh), 0);
	EXPECT_EQ(nh, first);

	// The block counts only with its flag; each other identity is new.
	struct rnh_service_req other = q;
	other.sr_block[5] = 1;
	r = req(RNH_REQ_ADD, &other);
	EXPECT_EQ(rnh_service_request(&r, nullptr, nullptr, &nh), EEXIST);
	other.sr_block_flag = 1;
	rnh_t *second = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &second), 0);
	EXPECT_NE(second, first);
	other.sr_block[5] = 2;
	rnh_t *third = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &third), 0);
	EXPECT_EQ(count(), 3);

	struct Row {
		const char *what;
		int want;
		void (*edit)(struct rnh_service_req &, struct rnh_req &);
	} rows[] = {
	    {"a name without its NUL", EINVAL,
	     [](rnh_service_req &s, rnh_req &) { memset(s.sr_name, 'x', sizeof s.sr_name); }},
	    {"family 3", EOPNOTSUPP, [](rnh_service_req &, rnh_req &r) { r.rnh_req_af = 3; }},
	    {"another sub-request type", EINVAL,
	     [](rnh_service_req &, rnh_req &r) { r.rnh_req_minfo_kind = 3; }},
	    {"longer than a record", EINVAL,
	     [](rnh_service_req &, rnh_req &r) { r.rnh_req_minfo_len = 357; }},
	    {"no members", EINVAL, [](rnh_service_req &s, rnh_req &) { s.sr_count = 0; }},
	    {"17 members", EINVAL, [](rnh_service_req &s, rnh_req &) { s.sr_count = 17; }},
	    {"an interface without the hook", EOPNOTSUPP,
	     [](rnh_service_req &s, rnh_req &) { s.sr_count = 2, s.sr_ifl_index[1] = SVC_IFL + 2; }},
	    {"no such interface", ENOENT,
	     [](rnh_service_req &s, rnh_req &) { s.sr_count = 2, s.sr_ifl_index[1] = 12345; }},
	    {"op 2", EOPNOTSUPP, [](rnh_service_req &, rnh_req &r) { r.rnh_req_op = 2; }},
	};
	for (const Row &w : rows) {
		struct rnh_service_req s = record("refused", 1);
		struct rnh_req rr = req(RNH_REQ_ADD, &s);
		w.edit(s, rr);
		size_t before = made.size();
		nh = nullptr;
		EXPECT_EQ(rnh_service_request(&rr, nullptr, nullptr, &nh), w.want) << w.what;
		EXPECT_EQ(nh, nullptr) << w.what;
		for (size_t i = before; i < made.size(); i++)
			EXPECT_EQ(rnh_lookup_check(made_idx[i]), nullptr) << w.what;
	}
	EXPECT_EQ(count(), 3);

	// Delete: gone from the tree; again on the master, 2.
	rnh_ref(first);
	r = req(RNH_REQ_DELETE, &q);
	r.rnh_req_index = first->rnh_index;
	EXPECT_EQ(rnh_service_request(&r, nullptr, first, nullptr), 0);
	EXPECT_EQ(rnh_service_request(&r, nullptr, first, nullptr), ENOENT);
	r = req(RNH_REQ_GET, &q);
	EXPECT_EQ(rnh_service_request(&r, nullptr, nullptr, &nh), ENOENT);
	rnh_unref(first);
	r = req(RNH_REQ_DELETE, &q);
	EXPECT_EQ(rnh_service_request(&r, nullptr, nullptr, nullptr), ENOENT);
	r = req(RNH_REQ_DELETE, &q);
	rnh_t *uni = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(uni, nullptr);
	uni->rnh_type = RNH_UNICAST;
	EXPECT_EQ(rnh_service_request(&r, nullptr, uni, nullptr), EINVAL) << "not a service one";
	rnh_free(uni);
	for (rnh_t *x : {second, third}) {
		r.rnh_req_index = x->rnh_index;
		EXPECT_EQ(rnh_service_request(&r, nullptr, x, nullptr), 0);
	}
	EXPECT_EQ(count(), 0);
}

// Members point back at their service next hop and sit on the list of the
// The platform's mark byte, when 1, flags the forwarding next hop (the
// single member or the unilist of several) in its family word; any other
// value leaves it as it was.
TEST_F(RnhService, PlatformMarksTheForwardingNextHop)
{
	struct Case {
		uint8_t mark;
		uint32_t members;
		bool marked;
	} cases[] = {{1, 1, true}, {1, 2, true}, {0, 1, false}, {0, 2, false}, {2, 1, false}};
	uint8_t saved = wek->wek_props->service_fwd_mark;
	int n = 0;
	for (const Case &c : cases) {
		char name[16];
		snprintf(name, sizeof name, "mark-%d", n++);
		wek->wek_props->service_fwd_mark = c.mark;
		struct rnh_service_req q = record(name, c.members);
		struct rnh_req r = req(RNH_REQ_ADD, &q);
		rnh_t *s = nullptr;
		ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &s), 0);
		rnh_t *fwd = ((struct rnh_service *)s)->rsv_fwd;
		ASSERT_NE(fwd, nullptr);
		EXPECT_EQ(fwd->rnh_type, c.members > 1 ? RNH_UNILIST : RNH_UNICAST);
		EXPECT_EQ((fwd->rnh_fam_flags & 0x20000u) != 0, c.marked)
		    << int(c.mark) << " " << c.members;
		EXPECT_EQ(s->rnh_fam_flags & 0x20000u, 0u) << "the service next hop itself";
		r = req(RNH_REQ_DELETE, &q);
		r.rnh_req_index = s->rnh_index;
		EXPECT_EQ(rnh_service_request(&r, nullptr, s, nullptr), 0);
	}
	wek->wek_props->service_fwd_mark = saved;
}

// service interface (the one found for the last member); detaching that
// interface's list stops them, another interface's touches nothing, and a
// freed service next hop leaves no member listed.
TEST_F(RnhService, MembersListedOnTheirServiceInterface)
{
	struct rnh_service_req q = record("links", 2);
	q.sr_word_a = 0xaa;
	q.sr_word_b = 0xbb;
	q.sr_block_flag = 1;
	q.sr_block[0] = 0x5e;
	struct rnh_req r = req(RNH_REQ_ADD, &q);
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &nh), 0);
	ASSERT_EQ(made.size(), 2u);
	rnh_t *m0 = made[0], *m1 = made[1];
	for (rnh_t *m : {m0, m1}) {
		struct rnh_service_link *l = rnh_service_member_link(m);
		ASSERT_NE(l, nullptr);
		EXPECT_EQ(*l->sl_word_a, 0xaau);
		EXPECT_EQ(*l->sl_word_b, 0xbbu);
		EXPECT_EQ(*l->sl_block_flag, 1);
		EXPECT_EQ(l->sl_block2[0], 0x5e);
		EXPECT_EQ(l->sl_iff, &svc[1]) << "the last member's interface";
	}
	EXPECT_EQ(rnh_service_member_link(nh), nullptr);

	rnh_service_detach(&svc[0]);
	rnh_service_detach(nullptr);
	EXPECT_EQ(m0->rnh_type, RNH_UNICAST) << "another interface's detach took a member";
	rnh_service_detach(&svc[1]);
	for (rnh_t *m : {m0, m1}) {
		EXPECT_EQ(m->rnh_type, RNH_DISCARD) << "a member still forwards";
		EXPECT_EQ(m->rnh_output, ifoutput_discard);
		EXPECT_EQ(rnh_service_member_link(m), nullptr);
	}
	rnh_service_detach(&svc[1]);   // nothing left on it

	// A second one is listed, and unlisted when it goes.
	struct rnh_service_req q2 = record("links-2", 1);
	r = req(RNH_REQ_ADD, &q2);
	rnh_t *nh2 = nullptr;
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &nh2), 0);
	rnh_t *m2 = made.back();
	EXPECT_EQ(rnh_service_member_link(m2)->sl_iff, &svc[0]);
	for (rnh_t *x : {nh, nh2}) {
		r = req(RNH_REQ_DELETE, &q);
		r.rnh_req_index = x->rnh_index;
		EXPECT_EQ(rnh_service_request(&r, nullptr, x, nullptr), 0);
	}
	EXPECT_EQ(count(), 0);
	rnh_service_detach(&svc[0]);   // the freed member is not reached

	// Two service next hops over one member: both unlisted, the member
	// detached once.
	rnh_t *one = nullptr, *other = nullptr;
	r = req(RNH_REQ_ADD, &q2);
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &one), 0);
	shared_member = made.back();
	struct rnh_service_req q3 = record("links-3", 1);
	r = req(RNH_REQ_ADD, &q3);
	ASSERT_EQ(rnh_service_request(&r, nullptr, nullptr, &other), 0);
	shared_member = nullptr;
	rnh_t *m3 = made.back();
	EXPECT_EQ(((struct rnh_service *)other)->rsv_fwd, m3);
	rnh_service_detach(&svc[0]);
	EXPECT_EQ(m3->rnh_type, RNH_DISCARD);
	EXPECT_EQ(rnh_service_member_link(m3), nullptr);
	for (rnh_t *x : {one, other}) {
		r = req(RNH_REQ_DELETE, &q);
		r.rnh_req_index = x->rnh_index;
		EXPECT_EQ(rnh_service_request(&r, nullptr, x, nullptr), 0);
	}
	EXPECT_EQ(count(), 0);
}

} // namespace
