// Gateway resolution: which route or family answers a gateway, the
// refusals, the platform's gateway filter, and request scopes.

#include <gtest/gtest.h>

#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netinet/in_local.h"
#include "rnh_fixture.h"

extern "C" int (*nhrequest_hook)(rtb_t *rtb, iff_t *iff, int kind, uint32_t flags,
				 uint32_t value, struct sockaddr *gw, uint32_t index,
				 uint32_t ifl_index, uint8_t info_kind, void *list_ctx, void *tag,
				 rnh_t **out, int af);

namespace {

rnh_t family_nh;     // what the interface family answers
rnh_t resolved_nh;   // what the resolve procedure makes
int family_calls;
uint16_t resolved_bits;
uint8_t resolved_key[4];

int family(rtb_t *, iff_t *, int, uint32_t, uint32_t, struct sockaddr *, uint32_t, uint32_t,
	   uint8_t, void *, void *, rnh_t **out, int)
{
	family_calls++;
	*out = &family_nh;
	return 0;
}

int resolve(void *, struct rnh *, uint16_t plen, const uint8_t *key, struct rnh **out, void *)
{
	resolved_bits = plen;
	memcpy(resolved_key, key, 4);
	*out = &resolved_nh;
	return 0;
}

struct RtNhfind : rnhfix::State {
	rtb_t *t = nullptr;
	std::vector<rtentry_t *> routes;
	void SetUp() override { setup(false); }
	void setup(bool rep)
	{
		start(rep, true);
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
		family_calls = 0;
		family_nh = {};
		family_nh.rnh_type = RNH_UNICAST;
		family_nh.rnh_index = 4242;
		nhrequest_hook = family;
	}
	// Routes on a case's own next hops go before those leave scope.
	void drop_routes()
	{
		for (rtentry_t *rt : routes)
			rt_delete(t, rt);
		routes.clear();
	}
	void TearDown() override
	{
		drop_routes();
		nhrequest_hook = nullptr;
		wek->wek_props->gw_filter_hook = nullptr;
		rnhfix::State::TearDown();
	}
	rtentry_t *route(uint16_t plen, std::initializer_list<uint8_t> a, rnh_t *nh)
	{
		uint8_t p[4] = {};
		int i = 0;
		for (uint8_t b : a)
			p[i++] = b;
		rtentry_t *rt = rt_add(t, plen, p, 0, RTT_IF, 0, 0, nh, nullptr);
		EXPECT_NE(rt, nullptr);
		routes.push_back(rt);
		return rt;
	}
	// A gateway as requests carry it: length, family, port, address.
	static void gw(uint8_t *g, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
	{
		const uint8_t v[8] = {8, 2, 0, 0, a, b, c, d};
		memcpy(g, v, 8);
	}
	int find(const uint8_t *g, rnh_t **out, uint32_t ifindex = 0, uint8_t info = 0)
	{
		return rt_nhfind(t, ifindex, g, 0, 0, 0, info, nullptr, out, nullptr, 2, 0);
	}
};

TEST_F(RtNhfind, CoveringRouteDecides)
{
	rnh_t uc{};
	uc.rnh_type = RNH_UNICAST;
	rnh_t res{};
	res.rnh_type = RNH_RESOLVE;
	struct iff_procs procs {};
	procs.nhresolve = resolve;
	iff_t fam{};
	fam.iff_procs = &procs;
	res.rnh_iff = &fam;
	route(24, {192, 0, 2}, t->rtb_discard_nh);
	route(24, {198, 51, 100}, &uc);
	route(24, {203, 0, 113}, &res);
	rtentry_t *host = route(32, {192, 0, 2, 5}, t->rtb_discard_nh);
	uint8_t g[8];
	rnh_t *out = &uc;
	struct Row {
		const char *what;
		uint8_t a, b, c, d;
		int want;
		rnh_t *nh;
	} rows[] = {
		{"discard covering only", 192, 0, 2, 6, ENOENT, nullptr},
		{"discard exact host route", 192, 0, 2, 5, 0, t->rtb_discard_nh},
		{"unicast as it is", 198, 51, 100, 1, 0, &uc},
		{"resolve route asks its family", 203, 0, 113, 9, 0, &resolved_nh},
		{"no route", 10, 0, 0, 1, ENOENT, nullptr},
	};
	for (const Row &r : rows) {
		gw(g, r.a, r.b, r.c, r.d);
		EXPECT_EQ(find(g, &out), r.want) << r.what;
		EXPECT_EQ(out, r.nh) << r.what;
	}
	EXPECT_EQ(resolved_bits, 32);
	EXPECT_EQ(resolved_key[3], 9);
	// A host route marked as no gateway route is refused.
	host->rt_kflags |= 0x80;
	gw(g, 192, 0, 2, 5);
	EXPECT_EQ(find(g, &out), EINVAL);
	host->rt_kflags &= ~0x80;
	// Member information forbids gateway resolution.
	EXPECT_EQ(find(g, &out, 0, 3), EINVAL);
	// Without its procedure a resolve route resolves nothing.
	procs.nhresolve = nullptr;
	gw(g, 203, 0, 113, 9);
	EXPECT_EQ(find(g, &out), ENOENT);
	EXPECT_EQ(family_calls, 0);
	drop_routes();
}

TEST_F(RtNhfind, FamilyPathsAndTheGatewayFilter)
{
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	uint32_t ifx = iff->iff_ifl->ifl_index;
	ASSERT_NE(ifx, 0u);
	rnh_t *out = nullptr;
	// A gateway of only a family goes to the unit's family.
	const uint8_t bare[2] = {2, 2};
	EXPECT_EQ(find(bare, &out, ifx), 0);
	EXPECT_EQ(out, &family_nh);
	EXPECT_EQ(family_calls, 1);
	// A full gateway with no route answers only with the direct flag.
	uint8_t g[8];
	gw(g, 10, 9, 9, 9);
	EXPECT_EQ(find(g, &out, ifx), ENOENT);
	struct rt_nhfind_rec rec = {};
	rec.nf_ifindex = ifx;
	rec.nf_af = 2;
	rec.nf_gw = g;
	rec.nf_flags = RT_NHFIND_IFF_DIRECT;
	EXPECT_EQ(rt_nhfind_params(t, &rec, 0), 0);
	EXPECT_EQ(rec.nf_out, &family_nh);
	EXPECT_EQ(family_calls, 2);
	// The platform may have the gateway ignored for a unit.
	wek->wek_props->gw_filter_hook = [](uint32_t) { return 1; };
	EXPECT_EQ(find(g, &out, ifx), 0);
	EXPECT_EQ(out, &family_nh);
	EXPECT_EQ(family_calls, 3);
	// An ISO gateway belongs to ISO tables only.
	const uint8_t iso[4] = {4, 13, 1, 2};
	EXPECT_EQ(find(iso, &out, ifx), ENOENT);
	EXPECT_EQ(out, nullptr);
	// A requested index is answered from the index table on a master.
	uint32_t idx = t->rtb_reject_nh->rnh_index;
	EXPECT_EQ(rt_nhfind(t, ifx, bare, 0, 0, idx, 0, nullptr, &out, nullptr, 2, 0), 0);
	EXPECT_EQ(out, t->rtb_reject_nh);
}

// The loopback family serves address requests only: a next hop through
// it is refused, and the request never reaches IPv4's next-hop code.
TEST_F(RtNhfind, LoopbackFamilyMakesNoNextHops)
{
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	const struct iff_procs *was = iff->iff_procs;
	iff->iff_procs = &in_loop_procs;
	const uint8_t bare[2] = {2, 2};
	rnh_t *out = nullptr;
	EXPECT_EQ(find(bare, &out, iff->iff_ifl->ifl_index), EOPNOTSUPP);
	EXPECT_EQ(family_calls, 0);
	iff->iff_procs = was;
}

TEST_F(RtNhfind, RequestScopes)
{
	int scope = -1;
	EXPECT_EQ(get_rt_unicast_request_scope(nullptr, 0, nullptr, 0, nullptr, &scope), 0);
	EXPECT_EQ(scope, RNH_SCOPE_REGULAR);
	rtb_t local{};
	local.rtb_id = 36735;
	EXPECT_EQ(get_rt_unicast_request_scope(&local, 0, nullptr, 0, nullptr, &scope), 0);
	EXPECT_EQ(scope, RNH_SCOPE_CHASSIS_LOCAL);
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	uint8_t saved = iff->iff_scope;
	iff->iff_scope = IFF_SCOPE_PRIVATE;
	get_rt_unicast_request_scope(t, iff->iff_ifl->ifl_index, nullptr, 0, nullptr, &scope);
	EXPECT_EQ(scope, RNH_SCOPE_PRIVATE);
	iff->iff_scope = saved;
	// A gateway takes the scope of the next hop its route leads to.
	rnh_t priv{};
	priv.rnh_type = RNH_UNICAST;
	priv.rnh_kflags = RNHKF_PRIVATE;
	route(16, {172, 16}, &priv);
	uint8_t g[8];
	gw(g, 172, 16, 1, 1);
	get_rt_unicast_request_scope(t, 0, g, 0, nullptr, &scope);
	EXPECT_EQ(scope, RNH_SCOPE_PRIVATE);
	get_rt_unicast_request_scope(t, 0, g, 1, nullptr, &scope);
	EXPECT_EQ(scope, RNH_SCOPE_REGULAR);
	drop_routes();
}

// A tagged next hop of the gateway's route gives its scope when the
// request carries the same tag, whatever its kind.
TEST_F(RtNhfind, TaggedGatewayRouteGivesItsScope)
{
	size_t off = sizeof(struct rnh_tagged);
	rnh_t *tn = rnh_alloc2_with_tag(off + 16, 0, RNH_SCOPE_PRIVATE, 0);
	ASSERT_NE(tn, nullptr);
	tn->rnh_type = RNH_INDIRECT;
	uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct rnh_tag tag = {};
	tag.rt_kind = 3;
	tag.rt_size = 0x01;
	tag.rt_data = data;
	rnh_set_tag(tn, &tag, off);
	route(16, {172, 17}, tn);
	uint8_t g[8];
	gw(g, 172, 17, 1, 1);
	int scope = -1;
	get_rt_unicast_request_scope(t, 0, g, 0, &tag, &scope);
	EXPECT_EQ(scope, RNH_SCOPE_PRIVATE);
	get_rt_unicast_request_scope(t, 0, g, 0, nullptr, &scope);
	EXPECT_EQ(scope, RNH_SCOPE_REGULAR);
	uint8_t other[8] = {9};
	struct rnh_tag tag2 = tag;
	tag2.rt_data = other;
	get_rt_unicast_request_scope(t, 0, g, 0, &tag2, &scope);
	EXPECT_EQ(scope, RNH_SCOPE_REGULAR);
	drop_routes();
	rnh_free(tn);
}

// A unit bound to no table resolves a gateway in its own router's
// default table, not in the main router's.
TEST_F(RtNhfind, UnboundUnitResolvesInItsRoutersDefault)
{
	ASSERT_EQ(rnhfix::name_router(6), 0);
	struct rt_table_req r = rnhfix::table_req(2, 90, "lr6");
	r.rtr_lrid = 6;
	r.rtr_lr_name = "six";
	r.rtr_lr_namelen = 3;
	rtb_t *six = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &six, nullptr), 0);
	ASSERT_EQ(lr_get_default_rtb(6, 2), six);
	rnh_t uc{};
	uc.rnh_type = RNH_UNICAST;
	const uint8_t p[4] = {100, 64, 0, 0};
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	rtentry_t *rt = rt_add(six, 16, p, 0, RTT_IF, iff->iff_ifl->ifl_index, 0, &uc, nullptr);
	ASSERT_NE(rt, nullptr);
	uint16_t saved_id = iff->iff_table_id;
	uint8_t saved_lr = iff->iff_ifl->ifl_lr_id;
	iff->iff_table_id = 0xffff;
	iff->iff_ifl->ifl_lr_id = 6;
	uint8_t g[8];
	gw(g, 100, 64, 1, 1);
	rnh_t *out = nullptr;
	EXPECT_EQ(find(g, &out, iff->iff_ifl->ifl_index), 0);
	EXPECT_EQ(out, &uc);
	iff->iff_ifl->ifl_lr_id = 0;  // the main router's default has no such route
	EXPECT_EQ(find(g, &out, iff->iff_ifl->ifl_index), ENOENT);
	iff->iff_table_id = saved_id;
	iff->iff_ifl->ifl_lr_id = saved_lr;
	EXPECT_EQ(rt_delete(six, rt), 0);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
}

struct RtNhfindReplica : RtNhfind {
	void SetUp() override { setup(true); }
};

TEST_F(RtNhfindReplica, AnswerWithAnotherIndexIsRefused)
{
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	const uint8_t bare[2] = {2, 2};
	rnh_t *out = &family_nh;
	EXPECT_EQ(rt_nhfind(t, iff->iff_ifl->ifl_index, bare, 0, 0, 7777, 0, nullptr, &out, nullptr,
			    2, 0),
		  EINVAL);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(family_calls, 1);
	family_nh.rnh_index = 7777;
	EXPECT_EQ(rt_nhfind(t, iff->iff_ifl->ifl_index, bare, 0, 0, 7777, 0, nullptr, &out, nullptr,
			    2, 0),
		  0);
	EXPECT_EQ(out, &family_nh);
}

} // namespace
