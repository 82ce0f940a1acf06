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

// The covering route's next hop gives its scope by kind: unicast, hold and
// resolve always, discard and reject only on an exact host route.
TEST_F(RtNhfind, GatewayScopeByCoveringKind)
{
	const uint8_t kinds[] = {RNH_HOLD, RNH_DISCARD, RNH_REJECT, RNH_DISCARD, RNH_REJECT,
				 RNH_UNILIST};
	const uint8_t plens[] = {24, 32, 32, 24, 24, 24};
	const int want[] = {RNH_SCOPE_PRIVATE, RNH_SCOPE_PRIVATE, RNH_SCOPE_PRIVATE,
			    RNH_SCOPE_REGULAR, RNH_SCOPE_REGULAR, RNH_SCOPE_REGULAR};
	static rnh_t nh[6];
	for (int i = 0; i < 6; i++) {
		nh[i] = {};
		nh[i].rnh_type = kinds[i];
		nh[i].rnh_kflags = RNHKF_PRIVATE;
		route(plens[i], {172, 20, (uint8_t)i, (uint8_t)(plens[i] == 32 ? 1 : 0)}, &nh[i]);
		uint8_t g[8];
		gw(g, 172, 20, (uint8_t)i, 1);
		int scope = -1;
		get_rt_unicast_request_scope(t, 0, g, 0, nullptr, &scope);
		EXPECT_EQ(scope, want[i]) << (int)kinds[i] << "/" << (int)plens[i];
	}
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

// Which path a gateway takes, by its length and family, with and without
// an interface: the route path refuses gateways shorter than the family's
// address position (EINVAL), the interface path asks the unit's family.
TEST_F(RtNhfind, GatewayShapeChoosesThePath)
{
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	uint32_t ifx = iff->iff_ifl->ifl_index;
	struct Row {
		uint8_t len, fam;
		uint32_t ifindex;
		int want;
	} rows[] = {
		// a table and no interface: long or out-of-range gateways go by route
		{2, 2, 0, ENOENT},
		{2, 1, 0, ENOENT},
		{2, 75, 0, ENOENT},
		{2, 0, 0, EINVAL},
		{2, 76, 0, EINVAL},
		{3, 2, 0, EINVAL},
		{4, 2, 0, EINVAL},
		// an interface: in-range families resolve long gateways in the unit's table
		{3, 2, 1, EINVAL},
		{8, 1, 1, ENOENT},
		{8, 0, 1, 0},
		{8, 76, 1, 0},
		{2, 2, 1, 0},
	};
	for (const Row &r : rows) {
		uint8_t g[8] = {r.len, r.fam, 5, 5, 10, 9, 9, 9};
		rnh_t *out = &family_nh;
		int calls = family_calls;
		uint32_t ifindex = r.ifindex != 0 ? ifx : 0;
		EXPECT_EQ(find(g, &out, ifindex), r.want) << (int)r.len << "/" << (int)r.fam << " " << ifindex;
		EXPECT_EQ(out, r.want == 0 ? &family_nh : nullptr) << (int)r.len << "/" << (int)r.fam;
		EXPECT_EQ(family_calls, calls + (r.want == 0)) << (int)r.len << "/" << (int)r.fam;
	}
	// A unit bound to a table that does not exist resolves nothing.
	uint16_t saved = iff->iff_table_id;
	iff->iff_table_id = 77;
	uint8_t g[8];
	gw(g, 10, 9, 9, 9);
	rnh_t *out = nullptr;
	EXPECT_EQ(find(g, &out, ifx), ENOENT);
	iff->iff_table_id = saved;
}

// The covering route's next-hop kind decides what a gateway gets.
TEST_F(RtNhfind, CoveringKindsAndBroadcast)
{
	rnh_t bc{}, recv{}, other{}, bare_res{};
	bc.rnh_type = RNH_BCAST;
	recv.rnh_type = RNH_RECEIVE;
	other.rnh_type = RNH_UNILIST;
	bare_res.rnh_type = RNH_RESOLVE;  // no family to resolve through
	route(24, {192, 0, 2}, &bc);
	route(32, {192, 0, 2, 255}, &bc);
	route(32, {198, 51, 100, 1}, &recv);
	route(24, {203, 0, 113}, &other);
	route(24, {100, 64, 1}, &bare_res);
	rtentry_t *host = route(32, {100, 64, 2, 2}, t->rtb_discard_nh);
	struct Row {
		const char *what;
		uint8_t a, b, c, d;
		int bcast;
		int want;
		rnh_t *nh;
	} rows[] = {
		{"broadcast exact, allowed", 192, 0, 2, 255, 1, 0, &bc},
		{"broadcast exact, not allowed", 192, 0, 2, 255, 0, ENOENT, nullptr},
		{"broadcast covering only", 192, 0, 2, 7, 1, ENOENT, nullptr},
		{"receive on a master", 198, 51, 100, 1, 0, ENOENT, nullptr},
		{"another kind", 203, 0, 113, 1, 0, ENOENT, nullptr},
		{"resolve without a family", 100, 64, 1, 1, 0, ENOENT, nullptr},
	};
	for (const Row &r : rows) {
		uint8_t g[8];
		gw(g, r.a, r.b, r.c, r.d);
		rnh_t *out = &other;
		EXPECT_EQ(rt_nhfind(t, 0, g, 0, 0, 0, 0, nullptr, &out, nullptr, 2, r.bcast), r.want)
			<< r.what;
		EXPECT_EQ(out, r.nh) << r.what;
	}
	// Only flag 0x80 of the host route refuses it.
	host->rt_kflags |= 0x01;
	uint8_t g[8];
	gw(g, 100, 64, 2, 2);
	rnh_t *out = nullptr;
	EXPECT_EQ(find(g, &out), 0);
	EXPECT_EQ(out, t->rtb_discard_nh);
	host->rt_kflags &= ~0x01;
	// The key is as long as the gateway's address bytes: three bytes make
	// a /24 route exact.
	route(24, {100, 64, 3}, t->rtb_discard_nh);
	const uint8_t g3[7] = {7, 2, 0, 0, 100, 64, 3};
	EXPECT_EQ(find(g3, &out), 0);
	EXPECT_EQ(out, t->rtb_discard_nh);
	const uint8_t g16[16] = {16, 2, 0, 0, 100, 64, 3, 1};
	EXPECT_EQ(find(g16, &out), ENOENT) << "a padded address is 32 bits";
	drop_routes();
}

// A requested kind accepts its own kind; a unicast request also the
// next hops a unicast route may stand on.
TEST_F(RtNhfind, LookupByIndexChecksTheKind)
{
	rnh_t *disc = t->rtb_discard_nh, *rej = t->rtb_reject_nh;
	struct Row {
		uint32_t index;
		int kind;
		int want;
	} rows[] = {
		{disc->rnh_index, RNH_UNICAST, 0},   {rej->rnh_index, RNH_UNICAST, 0},
		{disc->rnh_index, RNH_DISCARD, 0},   {rej->rnh_index, RNH_REJECT, 0},
		{disc->rnh_index, RNH_UNILIST, EINVAL}, {rej->rnh_index, RNH_DISCARD, EINVAL},
		{0xfffff0, RNH_UNICAST, ENOENT},
	};
	for (const Row &r : rows) {
		rnh_t *out = nullptr;
		EXPECT_EQ(rnh_lookup_chk_nhtype(r.index, r.kind, &out), r.want) << r.index << " " << r.kind;
		EXPECT_EQ(out, r.want == ENOENT ? nullptr : (rnh_t *)nhid_lookup_idx(r.index));
	}
	// A hold next hop passes a unicast request, not a reject one.
	rnh_t *hold = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(hold, nullptr);
	hold->rnh_type = RNH_HOLD;
	rnh_t *out = nullptr;
	EXPECT_EQ(rnh_lookup_chk_nhtype(hold->rnh_index, RNH_UNICAST, &out), 0);
	EXPECT_EQ(rnh_lookup_chk_nhtype(hold->rnh_index, RNH_REJECT, &out), EINVAL);
	rnh_free(hold);
}

// A gateway of family 13 is looked up as the ISO stub in tables of
// families 7 and 37, and the family is given the address as it came.
TEST_F(RtNhfind, IsoGatewayGoesToIsoFamilies)
{
	ifl_t *ifl = local_ifl_find(1);
	ASSERT_NE(ifl, nullptr);
	static const uint8_t *got_gw;
	struct iff_procs procs {};
	procs.nhrequest = [](void *, struct iff *, int, uint32_t, uint32_t, struct sockaddr *gw,
			     uint32_t, uint32_t, uint8_t, void *, void *, rnh_t **out) {
		got_gw = (const uint8_t *)gw;
		*out = &family_nh;
		return 0;
	};
	const uint8_t iso[4] = {4, 13, 1, 2};
	for (int af : {7, 37}) {
		iff_t fam{};
		fam.iff_af = (uint8_t)af;
		fam.iff_procs = &procs;
		fam.iff_ifl = ifl;
		iff_t **tail = &ifl->ifl_iffs;
		while (*tail != nullptr)
			tail = &(*tail)->iff_next;
		*tail = &fam;
		got_gw = nullptr;
		struct rt_nhfind_rec rec = {};
		rec.nf_ifindex = ifl->ifl_index;
		rec.nf_af = (uint8_t)af;
		rec.nf_gw = iso;
		EXPECT_EQ(rt_nhfind_params(nullptr, &rec, 0), 0) << af;
		EXPECT_EQ(rec.nf_out, &family_nh) << af;
		EXPECT_EQ(got_gw, iso) << af;
		*tail = nullptr;
	}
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

// On a replica a next hop of the requested index is taken as it is, a
// receive route's next hop is found by index, and a gateway without a
// route goes to the family only for a borrowing unit.
TEST_F(RtNhfindReplica, ReplicaFindsByIndexAndAsksBorrowingFamilies)
{
	iff_t *iff = iff_find(local_ifl_find(1), 2);
	ASSERT_NE(iff, nullptr);
	uint32_t ifx = iff->iff_ifl->ifl_index;
	const uint8_t bare[2] = {2, 2};
	rnh_t *rej = t->rtb_reject_nh;
	rnh_t *out = nullptr;
	EXPECT_EQ(rt_nhfind(t, ifx, bare, 0, 0, rej->rnh_index, 0, nullptr, &out, nullptr, 2, 0),
		  0);
	EXPECT_EQ(out, rej);
	EXPECT_EQ(family_calls, 0);
	// A receive route answers with the next hop of the requested index.
	rnh_t *recv = t->rtb_recv_nh;
	ASSERT_NE(recv, nullptr);
	route(32, {198, 51, 100, 1}, recv);
	uint8_t g[8];
	gw(g, 198, 51, 100, 1);
	EXPECT_EQ(rt_nhfind(t, 0, g, 0, 0, recv->rnh_index, 0, nullptr, &out, nullptr, 2, 0), 0);
	EXPECT_EQ(out, recv);
	// No route: a numbered unit's family is not asked, an unnumbered one's is.
	gw(g, 10, 9, 9, 9);
	EXPECT_EQ(find(g, &out, ifx), ENOENT);
	EXPECT_EQ(family_calls, 0);
	uint32_t saved = iff->iff_flags;
	iff->iff_flags |= IFF_F_UNNUMBERED;
	EXPECT_EQ(find(g, &out, ifx), 0);
	EXPECT_EQ(out, &family_nh);
	EXPECT_EQ(family_calls, 1);
	iff->iff_flags = saved;
	// Flag 0x2 asks for a dead next hop of the master's index.
	int calls = family_calls;
	EXPECT_EQ(rt_nhfind(t, ifx, bare, 0x2, 0, 9999, 0, nullptr, &out, nullptr, 2, 0), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->rnh_index, 9999u);
	EXPECT_TRUE(out->rnh_flags & RNHF_DEAD);
	EXPECT_EQ(family_calls, calls);
	rnh_free(out);
	EXPECT_EQ(rt_nhfind(t, ifx, bare, 0x1, 0, 9998, 0, nullptr, &out, nullptr, 2, 0), EINVAL);
	EXPECT_EQ(family_calls, calls + 1);
	drop_routes();
}

} // namespace
