// IPv4 tables with their lookup structure: permanent routes, the cache of
// table 0, and a delete that waits for routes and sweeps clones.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "net/route/route.h"
#include "rnh_fixture.h"

namespace {

struct IpRoutes : rnhfix::State {};

rtentry_t *lookup(rtb_t *t, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t k[4] = {a, b, c, d};
	return rtb_rn_ops(t)->rn_lookup(t, k);
}

TEST_F(IpRoutes, TablesCarryTheirPermanentRoutes)
{
	rtb_t *t0 = rt_table_get(2, 0), *t1 = rt_table_get(2, 1);
	ASSERT_NE(t0, nullptr);
	ASSERT_NE(t1, nullptr);
	EXPECT_NE(t0->rtb_rcache, nullptr);
	EXPECT_EQ(t1->rtb_rcache, nullptr);
	EXPECT_EQ(rtb_get_def_rt_nh_type(t0), RNH_DISCARD);
	// Multicast tables (flag 0x1) have five permanent routes.
	EXPECT_EQ(t0->rtb_counts.rc_routes, 5u);
	struct {
		uint8_t k[4];
		rnh_t *nh;
		uint16_t plen;
	} rows[] = {
		{{224, 0, 0, 1}, t0->rtb_mcast_nh, 32},
		{{255, 255, 255, 255}, t0->rtb_bcast_nh, 32},
		{{224, 1, 2, 3}, t0->rtb_mdiscard_nh, 4},
		{{0, 0, 0, 0}, t0->rtb_discard_nh, 32},
		{{1, 2, 3, 4}, t0->rtb_discard_nh, 0},
	};
	for (auto &r : rows) {
		rtentry_t *rt = lookup(t0, r.k[0], r.k[1], r.k[2], r.k[3]);
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->rt_type, RTT_PERM);
		EXPECT_EQ(rt->rt_nh, r.nh);
		EXPECT_EQ(rt->rt_plen, r.plen);
		EXPECT_EQ(rt->rt_table_id, 0);
	}
	struct rt_table_req plain = rnhfix::table_req(2, 60, "plain");
	rtb_t *p = nullptr;
	ASSERT_EQ(rt_table_request(1, &plain, &p, nullptr), 0);
	EXPECT_EQ(p->rtb_counts.rc_routes, 2u);
	EXPECT_EQ(rt_table_request(3, &plain, nullptr, nullptr), 0);
}

TEST_F(IpRoutes, DeleteWaitsForRoutesAndSweepsClones)
{
	struct rt_table_req r = rnhfix::table_req(2, 61, "blue");
	rtb_t *t = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	static const uint8_t net[4] = {10, 0, 0, 0}, host[4] = {10, 1, 2, 3};
	rtentry_t *user = rt_add(t, 8, net, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(user, nullptr);
	rtentry_t *clone = rt_clone_add(t, 32, host, RTT_CLONE, 0, nullptr);
	ASSERT_NE(clone, nullptr);
	EXPECT_EQ(clone->rt_nh, t->rtb_discard_nh);
	EXPECT_EQ(user->rt_clone_refs, 1u);
	EXPECT_EQ(lookup(t, 10, 1, 2, 3), clone);
	EXPECT_EQ(lookup(t, 10, 1, 2, 4), user);
	EXPECT_EQ(rt_delete(t, user), 0);
	// The clone now hangs on the default route.
	EXPECT_EQ(clone->rt_clone_refs, 1u);
	EXPECT_EQ(t->rtb_counts.rc_type13, 1u);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_get(2, 61), nullptr);
}

// A deleted table tells the platform of its layer-3 domain only while
// the platform has route tables carry TLVs.
TEST_F(IpRoutes, DeleteTellsThePlatformOfTheDomainWithTheTlvProperty)
{
	static std::vector<std::array<uint32_t, 3>> calls;
	struct wek_props_t *p = wek_props_now();
	auto *saved = p->l3domain_hook;
	p->l3domain_hook = [](int op, uint32_t v, uint16_t id) {
		calls.push_back({(uint32_t)op, v, id});
		return 0;
	};
	for (bool on : {false, true}) {
		SCOPED_TRACE(on ? "property set" : "property clear");
		calls.clear();
		p->rtb_tlv_flag = on;
		struct rt_table_req r = rnhfix::table_req(2, 62, "green");
		rtb_t *t = nullptr;
		ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
		t->rtb_l3domain = 9;
		EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
		if (on) {
			ASSERT_EQ(calls.size(), 1u);
			EXPECT_EQ(calls[0], (std::array<uint32_t, 3>{3, 9, 62}));
		} else {
			EXPECT_TRUE(calls.empty());
		}
	}
	p->rtb_tlv_flag = 0;
	p->l3domain_hook = saved;
}

// ip_init's later private tables: "__corvane_private3__" (36735) with the
// platform's virtual-chassis mode, "__corvane_private4__" (36736) with
// its ip_init_flag; neither without (the kernel's own virtual-chassis
// platform mark is another property).
TEST_F(IpRoutes, LaterPrivateTablesFollowTheirProperties)
{
	static struct Row {
		bool vc_mode, vc_flag, init_flag;
	} row;
	const Row rows[] = {
	    {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "vc_mode " << r.vc_mode << " vc_flag " << r.vc_flag
						<< " ip_init_flag " << r.init_flag);
		TearDown();
		row = r;
		// As the platform leaves it in virtual-chassis mode; the table
		// requests make the ".local." units the start-up did not.
		start(false, false, [](struct wek_props_t *p) {
			p->ext_resv_priv_range = 1;
			p->rtb_id_resvd_n = 4;
			p->vc_mode = row.vc_mode;
			p->vc_flag = row.vc_flag;
			p->ip_init_flag = row.init_flag;
		});
		ip_rttable_init();
		rtb_t *t3 = rt_table_get(2, 36735), *t4 = rt_table_get(2, 36736);
		EXPECT_EQ(t3 != nullptr, r.vc_mode);
		EXPECT_EQ(t4 != nullptr, r.init_flag);
		if (t3 != nullptr) {
			EXPECT_STREQ(t3->rtb_name, "__corvane_private3__");
		}
		if (t4 != nullptr) {
			EXPECT_STREQ(t4->rtb_name, "__corvane_private4__");
		}
		ASSERT_NE(rt_table_get(2, 2), nullptr);
	}
}

} // namespace
