// Next-hop requests in the booted kernel: a client's get-next walk sees
// every next hop start-up made, in index order; gets and adds of existing
// next hops; the adders patterns start-up prepared.

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/systm.h"

KTEST(net_rnh_request_walk_and_get)
{
	rnh_t *out = nullptr;
	struct rnh_req r = {};
	r.rnh_req_op = RNH_REQ_GETNEXT;
	r.rnh_req_af = 2;
	r.rnh_req_out = &out;
	uint32_t last = 0, seen = 0;
	bool ordered = true;
	while (rnh_request(&r, nullptr) == 0) {
		KT_REQUIRE(out != nullptr);
		ordered = ordered && out->rnh_index > last;
		KT_CHECK(rnh_lookup_check(out->rnh_index) == out);
		last = r.rnh_req_index = out->rnh_index;
		seen++;
	}
	KT_CHECK(out == nullptr);
	KT_CHECK(ordered);
	// Three IPv4 tables of eight permanent and one table next hop each.
	KT_CHECK(seen >= 27);

	rtb_t *t = rt_table_get(2, 0);
	KT_REQUIRE(t != nullptr);
	struct rnh_req g = {};
	g.rnh_req_op = RNH_REQ_GET;
	g.rnh_req_af = 2;
	g.rnh_req_type = RNH_UNICAST;
	g.rnh_req_index = t->rtb_reject_nh->rnh_index;
	g.rnh_req_out = &out;
	KT_CHECK_EQ(rnh_request(&g, nullptr), 0);
	KT_CHECK(out == t->rtb_reject_nh);
	if (!IS_REPLICATED()) {
		g.rnh_req_op = RNH_REQ_ADD;
		KT_CHECK_EQ(rnh_request(&g, nullptr), EEXIST);
		KT_CHECK(out == t->rtb_reject_nh);
	}
}

KTEST(net_rnh_request_adders)
{
	KT_CHECK(nh_adders_patroot != nullptr && nh_adders_itable != nullptr);
	KT_CHECK_EQ(rnh_get_pattern_from_idx(0), 0ull);
	rnh_t a = {}, b = {};
	KT_REQUIRE(set_nh_adder(&a, 9, 0) == 0);
	KT_REQUIRE(set_nh_adder(&b, 9, 0) == 0);
	KT_CHECK(a.rnh_adders_idx != 0 && a.rnh_adders_idx == b.rnh_adders_idx);
	KT_CHECK_EQ(rnh_get_elem_from_adder_pattern(1ull << 9)->nh_adder_refcnt, 2u);
	clear_nh_adder(&a, 9, 0);
	clear_nh_adder(&b, 9, 0);
	KT_CHECK(rnh_get_elem_from_adder_pattern(1ull << 9) == nullptr);
}
