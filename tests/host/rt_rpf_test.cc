// Reverse-path data of routes: switching a family's check on and off over
// its address routes and the unit's interface routes below them, routes
// added or replaced while the check is on sharing the unit's one list and
// next hop, and the indexes a replica takes from the request it serves.

#include <algorithm>
#include <vector>

#include "ifstate_fixture.h"
#include "inet_unit_fixture.h"
#include "net/if/if_iflist.h"
#include "net/if/if_request.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t IFX = 720;
const uint8_t A1[4] = {192, 0, 2, 2}, N1[4] = {192, 0, 2, 0};
const uint8_t B1[4] = {198, 51, 100, 1}, N2[4] = {198, 51, 100, 0};
const uint8_t H1[4] = {192, 0, 2, 77}, H2[4] = {192, 0, 2, 78}, H3[4] = {198, 51, 100, 9};

int gather(void *arg, rtentry_t *rt)
{
	((std::vector<rtentry_t *> *)arg)->push_back(rt);
	return 0;
}

struct Rpf : inetunit::Unit {
	std::vector<rtentry_t *> extra;

	void SetUp() override
	{
		ifstest::start_library();
		make_unit(IFX);
	}
	void TearDown() override
	{
		for (rtentry_t *rt : extra)
			rt_delete(rtb(), rt);
		extra.clear();
		if (iff != nullptr && iff->iff_ifstate != nullptr) {
			// Addresses first, while the family is on its unit; the
			// detach takes it off, the family's delete expects it on.
			while (iff->iff_ifas != nullptr) {
				uint8_t l[4];
				in_ifa_local(iff->iff_ifas, l);
				del(l);
			}
			rts_iff_ifstate_detach(iff);
			iff->iff_ifl = &ifl;
		}
		inetunit::Unit::TearDown();
	}
	rtentry_t *route(const uint8_t *p, uint32_t ifx, uint8_t type = 9)
	{
		rtentry_t *rt = rt_add(rtb(), 32, p, 0, type, ifx, 0, addr(A1)->ifa_dest_nh, nullptr);
		if (rt != nullptr)
			extra.push_back(rt);
		return rt;
	}
	std::vector<rtentry_t *> all_routes()
	{
		std::vector<rtentry_t *> v;
		rtb_rn_ops(rtb())->rn_walk(rtb(), nullptr, 4, 0, 0, gather, &v, 0);
		return v;
	}
	// The routes holding nh as their reverse-path data.
	size_t holders(const rnh_t *nh)
	{
		size_t n = 0;
		for (rtentry_t *rt : all_routes())
			n += rt->rt_rpf_nh == nh;
		return n;
	}
	void switch_check(bool on)
	{
		uint64_t old = iff->iff_flags;
		iff->iff_flags = on ? old | IFF_F_RPF : old & ~(uint64_t)IFF_F_RPF;
		iff_config_change(iff, IFREQ_CHANGE, &ifl, old);
	}
	rtentry_t *dest_route(const uint8_t *local) { return addr(local)->ifa_dest_nh->rnh_rt; }
};

// The list a reverse-path next hop stands for names the unit alone.
void expect_unit_list(const rnh_t *nh)
{
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_type, RNH_IFLIST);
	const struct ifle *l = ((const struct rnh_iflt *)nh)->rnh_iflist;
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->ifle_tbl_id, IFLT_RPF);
	ASSERT_EQ(l->ifle_count, 1);
	EXPECT_EQ(l->ifle_ifl_index[0], IFX);
	uint16_t li = 0;
	uint32_t ni = 0;
	EXPECT_EQ(iflt_rpf_ifindex_get(IFX, &li, &ni), 0);
	EXPECT_EQ(li, l->ifle_index);
	EXPECT_EQ(ni, nh->rnh_index);
}

TEST_F(Rpf, SwitchingTheCheckCoversAddressRoutesAndTheUnitsRoutesBelow)
{
	ASSERT_EQ(add(A1, N1), 0);
	ASSERT_EQ(add(B1, N2), 0);
	rtentry_t *below1 = route(H1, IFX), *below2 = route(H3, IFX);
	rtentry_t *foreign = route(H2, IFX + 1);   // another unit's route in the subnet
	ASSERT_TRUE(below1 && below2 && foreign);
	for (rtentry_t *rt : all_routes())
		ASSERT_EQ(rt->rt_rpf_nh, nullptr) << "nothing while the check is off";
	// The family has its replication record, as a configured one does.
	ASSERT_EQ(rts_iff_ifstate_attach(&ifl, iff), 0);
	ASSERT_NE(iff->iff_ifstate, nullptr);

	switch_check(true);
	rnh_t *nh = dest_route(A1)->rt_rpf_nh;
	expect_unit_list(nh);
	struct Row {
		const char *what;
		rtentry_t *rt;
		bool has;
	} rows[] = {
	    {"first address route", dest_route(A1), true},
	    {"second address route", dest_route(B1), true},
	    {"interface route below the first", below1, true},
	    {"interface route below the second", below2, true},
	    {"another unit's route", foreign, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.rt->rt_rpf_nh, r.has ? nh : nullptr);
	}
	size_t n = holders(nh);
	EXPECT_EQ(nh->rnh_refcnt, n) << "one reference per route";

	switch_check(true);   // unchanged: nothing happens
	EXPECT_EQ(dest_route(A1)->rt_rpf_nh, nh);
	EXPECT_EQ(nh->rnh_refcnt, n);

	uint16_t li = ((struct rnh_iflt *)nh)->rnh_iflist->ifle_index;
	switch_check(false);
	for (rtentry_t *rt : all_routes())
		EXPECT_EQ(rt->rt_rpf_nh, nullptr);
	// A family's record holds no delayed releases: the list goes at once.
	EXPECT_EQ(iflt_getnh(li, IFLT_RPF), nullptr) << "the last release frees it";
	uint16_t l2 = 0;
	uint32_t n2 = 0;
	EXPECT_EQ(iflt_rpf_ifindex_get(IFX, &l2, &n2), ENOENT);
}

TEST_F(Rpf, RoutesMadeWhileTheCheckIsOnShareTheUnitsList)
{
	iff->iff_flags |= IFF_F_RPF;
	ASSERT_EQ(add(A1, N1), 0);
	rnh_t *nh = dest_route(A1)->rt_rpf_nh;
	expect_unit_list(nh);
	uint32_t refs = nh->rnh_refcnt;
	const struct ifle *list = ((struct rnh_iflt *)nh)->rnh_iflist;
	uint32_t list_refs = list->ifle_refcnt;

	rtentry_t *second = route(H1, IFX);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->rt_rpf_nh, nh) << "the list and its next hop are reused";
	EXPECT_EQ(nh->rnh_refcnt, refs + 1);
	EXPECT_EQ(list->ifle_refcnt, list_refs) << "the lookup's reference is given back";
	EXPECT_EQ(route(H2, IFX + 1)->rt_rpf_nh, nullptr) << "no unit, no check";

	// A replacement route takes the data again; the old one lets go when freed.
	rtentry_t *nw = rt_change(rtb(), second, second->rt_nh);
	ASSERT_NE(nw, nullptr);
	EXPECT_EQ(nw->rt_rpf_nh, nh);
	EXPECT_EQ(nh->rnh_refcnt, refs + 2);
	rt_free(second);
	EXPECT_EQ(nh->rnh_refcnt, refs + 1);
	extra[0] = nw;

	rt_delete(rtb(), nw);
	extra.erase(extra.begin());
	EXPECT_EQ(nh->rnh_refcnt, refs);
}

TEST_F(Rpf, ReplicaTakesTheMastersIndexesFromTheRequest)
{
	// As many slots as a request carries: the generation slot is read too.
	struct if_addi_entry addi[RNH_ADDI_GEN_SLOT + 1] = {};
	for (uint32_t i = 0; i < 24; i++)
		addi[i] = {1, i, 100 + i};
	struct Row {
		const char *what;
		bool replica;
		uint8_t type;
		bool req;
		uint16_t list;
		uint32_t nh;
	} rows[] = {
	    {"family request: entries 3 and 4", true, 7, true, 103, 104},
	    {"address request: entries 4 and 5", true, 8, true, 104, 105},
	    {"route request: entries 4 and 5", true, 2, true, 104, 105},
	    {"another request kind", true, 1, true, 0, 0},
	    {"not serving a replicated request", true, 2, false, 0, 0},
	    {"a master", false, 2, true, 0, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		Serving s(r.type, 1, addi);
		s.rtcb.rtcb_req_flag = r.req;
		uint16_t list = 0xffff;
		uint32_t nh = 0xffffffff;
		rt_rpf_get_ifle_nhlist_index(nullptr, &list, &nh);
		EXPECT_EQ(list, r.list);
		EXPECT_EQ(nh, r.nh);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
}

TEST_F(Rpf, ReplicaRouteGetsTheMastersListAndNextHopIndexes)
{
	ASSERT_EQ(add(A1, N1), 0);
	iff->iff_flags |= IFF_F_RPF;
	// As many slots as a request carries: the generation slot is read too.
	struct if_addi_entry addi[RNH_ADDI_GEN_SLOT + 1] = {};
	const uint32_t want_nh = nhid_get_public_base() + 4321;
	// List 177: the list index stays held after the case while a next hop
	// of the table still names it, so it is one no other case takes.
	addi[4] = {2, 4, 177};
	addi[5] = {2, 5, want_nh};
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	rtentry_t *rt;
	{
		Serving s(2, 1, addi);
		rt = route(H1, IFX);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ASSERT_NE(rt, nullptr);
	ASSERT_NE(rt->rt_rpf_nh, nullptr);
	EXPECT_EQ(((struct rnh_iflt *)rt->rt_rpf_nh)->rnh_iflist->ifle_index, 177);
	EXPECT_EQ(rt->rt_rpf_nh->rnh_index, want_nh);
	// Off again: the route lets go of the unit's list and next hop.
	switch_check(false);
	EXPECT_EQ(rt->rt_rpf_nh, nullptr);
	uint16_t li = 0;
	uint32_t ni = 0;
	EXPECT_EQ(iflt_rpf_ifindex_get(IFX, &li, &ni), ENOENT);
}

// Switching the check on walks the unit's interface routes below each
// address route (no route of another type), and reports every route it
// gave data as changed, to route listeners and to replication clients.
TEST_F(Rpf, WalkTakesInterfaceRoutesAndReportsEachAsChanged)
{
	ASSERT_EQ(add(A1, N1), 0);
	rtentry_t *plain = route(H1, IFX, RTT_USER);   // not an interface route
	rtentry_t *down = route(H2, IFX, 12);           // an interface route, not clonable
	ASSERT_TRUE(plain && down);
	ASSERT_EQ(rts_iff_ifstate_attach(&ifl, iff), 0);
	void *owner = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType, 1ULL << 5, 0, 0, 0, 0,
					  "routes", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)owner;
	while (struct ifstate *got = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(got, cl);
	// Outside a request a route's changes go to client type 0 only,
	// unless the route asks for every type.
	dest_route(A1)->rt_kflags |= RTKF_IFS_ALL_TYPES;
	down->rt_kflags |= RTKF_IFS_ALL_TYPES;
	static std::vector<std::pair<int, void *>> heard;
	heard.clear();
	rts_reporter_fn fn = [](void *, int ev, void *obj, uintptr_t, uintptr_t, uintptr_t) {
		heard.push_back({ev, obj});
		return 0;
	};
	rts_rtregister(0, fn, nullptr);
	rts_rtifregister(0, fn, nullptr);
	switch_check(true);
	rts_rtregister(1, fn, nullptr);
	rts_rtifregister(1, fn, nullptr);
	std::vector<struct ifstate *> changed;
	while (struct ifstate *got = rts_ifstate_get_next(cl)) {
		changed.push_back(got);
		rts_ifstate_dispose(got, cl);
	}
	rts_ifstate_client_close(cl);
	EXPECT_EQ(plain->rt_rpf_nh, nullptr);
	EXPECT_NE(down->rt_rpf_nh, nullptr);
	for (rtentry_t *rt : {dest_route(A1), down}) {
		EXPECT_EQ(std::count(heard.begin(), heard.end(), std::make_pair(2, (void *)rt)), 1)
			<< "reported as changed once: type " << (int)rt->rt_type;
		ASSERT_NE(rt->rt_ifstate, nullptr);
		EXPECT_EQ(std::count(changed.begin(), changed.end(), rt->rt_ifstate), 1)
			<< "replicated: type " << (int)rt->rt_type;
	}
	EXPECT_EQ(std::count(heard.begin(), heard.end(), std::make_pair(2, (void *)plain)), 0);
	switch_check(false);
}

// A replica that lacks either of the master's indexes allocates it and
// logs what it was given and what it got; a master logs nothing.
TEST_F(Rpf, ReplicaWithoutTheMastersIndexesSaysWhatItAllocated)
{
	ASSERT_EQ(add(A1, N1), 0);
	iff->iff_flags |= IFF_F_RPF;
	int saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	struct Row {
		const char *what;
		bool replica;
		uint32_t list, nh;
		bool logged;
	} rows[] = {
	    {"neither index", true, 0, 0, true},
	    {"no list index", true, 0, 1, true},
	    {"no next-hop index", true, 1, 0, true},
	    {"a master", false, 0, 0, false},
	};
	// The unit's list and next hop, made on the master.
	rtentry_t *first = route(H3, IFX);
	ASSERT_NE(first, nullptr);
	rnh_t *have = first->rt_rpf_nh;
	ASSERT_NE(have, nullptr);
	const uint16_t have_list = ((struct rnh_iflt *)have)->rnh_iflist->ifle_index;
	const uint8_t host[4] = {192, 0, 2, 90};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		// Given indexes are the unit's own (its list and next hop exist).
		struct if_addi_entry addi[RNH_ADDI_GEN_SLOT + 1] = {};
		if (r.list != 0)
			addi[4] = {2, 4, have_list};
		if (r.nh != 0)
			addi[5] = {2, 5, have->rnh_index};
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		fake::console.clear();
		rtentry_t *rt;
		{
			Serving s(2, 1, addi);
			rt = route(host, IFX);
		}
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->rt_rpf_nh, have);
		EXPECT_EQ(fake::console.find("Replicate got iflist") != std::string::npos, r.logged)
			<< fake::console;
		rt_delete(rtb(), rt);
		extra.pop_back();
	}
	// Both given: nothing to say.
	struct if_addi_entry addi[RNH_ADDI_GEN_SLOT + 1] = {};
	addi[4] = {2, 4, have_list};
	addi[5] = {2, 5, have->rnh_index};
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	fake::console.clear();
	{
		Serving s(2, 1, addi);
		EXPECT_NE(route(host, IFX), nullptr);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(fake::console.find("Replicate got"), std::string::npos) << fake::console;
	configured_log_level = saved_level;
}

} // namespace
