// ICMP redirects on IPv4's default table, one row per outcome over the
// redirect_stats words and the redirect route left behind; route
// statistics requests by kind with a test platform hook.

#include <gtest/gtest.h>

#include <vector>

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/route/rt_redirect.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "rnh_fixture.h"

namespace {

// An IPv4 socket address in BSD layout: length 16, family 2, a zero port, then the four address
// bytes; the remaining eight bytes of b are zero.
struct Sin {
	uint8_t b[16];
	Sin(uint8_t a, uint8_t c, uint8_t d, uint8_t e) : b{16, 2, 0, 0, a, c, d, e} {}
	struct sockaddr *sa() { return (struct sockaddr *)b; }
};

// The table holds pointers to the next hops that live in this fixture, so the routes must leave
// the table before the fixture goes; TearDown does that.
struct Redirects : rnhfix::State {
	rtb_t *t = nullptr;
	iff_t *fam = nullptr; // the local unit's IPv4 family
	uint32_t ifx = 0, saved_flags = 0;
	Sin a1{192, 0, 2, 1}, a2{192, 0, 2, 2}, a3{192, 0, 2, 3};
	rnh_t gw1{}, gw2{}, gw3{}, noaddr{};
	std::vector<rtentry_t *> routes;

	void unicast(rnh_t *nh, Sin *addr)
	{
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_iff = fam;
		nh->rnh_addr = addr != nullptr ? addr->sa() : nullptr;
	}
	rtentry_t *route(uint16_t plen, std::initializer_list<uint8_t> a, uint8_t type, rnh_t *nh,
			 uint32_t flags = 0, uint32_t ifindex = 0)
	{
		uint8_t p[4] = {};
		int i = 0;
		for (uint8_t b : a)
			p[i++] = b;
		rtentry_t *rt = rt_add(t, plen, p, 0, type, ifindex, flags, nh, nullptr);
		EXPECT_NE(rt, nullptr);
		routes.push_back(rt);
		return rt;
	}
	void SetUp() override
	{
		rnhfix::State::SetUp();
		fam = iff_find(local_ifl_find(1), 2);
		ASSERT_NE(fam, nullptr);
		// the table the unit's gateways resolve in
		uint16_t id = fam->iff_table_id;
		// An interface family with table id 0xffff names no table of its own, so the default IPv4
		// table is used.
		t = id == 0xffff ? lr_get_default_rtb(0, 2) : rt_table_get(2, id);
		ASSERT_NE(t, nullptr);
		ifx = fam->iff_ifl->ifl_index;
		// the local unit is one that takes no redirects: this case's is open
		saved_flags = fam->iff_ifl->ifl_flags;
		fam->iff_ifl->ifl_flags &= ~0x10u;
		unicast(&gw1, &a1);
		unicast(&gw2, &a2);
		unicast(&gw3, &a3);
		unicast(&noaddr, nullptr);
		// The counters are global; clearing them lets a test compare absolute totals as well as
		// differences.
		memset(redirect_stats, 0, sizeof(redirect_stats));
		route(8, {10}, RTT_USER, &gw1);
		route(16, {10, 5}, RTT_USER, &noaddr);
		route(32, {10, 9, 9, 9}, RTT_USER, &gw1);
		// the gateways themselves, as rt_nhfind resolves them
		route(32, {192, 0, 2, 1}, RTT_IF, &gw1, 0, ifx);
		route(32, {192, 0, 2, 2}, RTT_IF, &gw2, 0, ifx);
		route(32, {192, 0, 2, 3}, RTT_IF, &gw3, 0, ifx);
	}
	void TearDown() override
	{
		// A redirect route is made by rt_redirect and so is not in routes; it would stay behind,
		// pointing at a fixture next hop, if a test ended with it in place.
		if (rtentry_t *r = redirected())
			rt_delete(t, r);
		for (rtentry_t *rt : routes)
			rt_delete(t, rt);
		fam->iff_ifl->ifl_flags = saved_flags;
		rnhfix::State::TearDown();
	}
	// The lookup wants the exact /32: with only 10/8 covering the address it gives null, which is
	// how the rows tell that no redirect route exists.
	rtentry_t *redirected()
	{
		uint8_t k[4] = {10, 1, 1, 1};
		return rtb_rn_ops(t)->rn_find(t, 32, k, 0, 0, 0, 0);
	}
};

TEST_F(Redirects, EveryOutcomeCounted)
{
	Sin dst{10, 1, 1, 1}, other{10, 2, 0, 1}, stat{10, 9, 9, 9}, dark{10, 5, 0, 1};
	Sin stranger{192, 0, 2, 9}, nowhere{203, 0, 113, 1};
	struct Row {
		const char *what;
		Sin *dst;
		bool wrong_unit;
		Sin *gw, *src;
		int word;
		rnh_t *after; // the redirect route of 10.1.1.1 afterwards
	} rows[] = {
	    {"wrong interface", &dst, true, &a2, &a1, RDS_NOROUTE, nullptr},
	    {"sender not the gateway", &dst, false, &a2, &stranger, RDS_NOTGATEWAY, nullptr},
	    {"gateway not reachable", &dst, false, &nowhere, &a1, RDS_NONEXTHOP, nullptr},
	    {"already there", &dst, false, &a1, &a1, RDS_REDUNDANT, nullptr},
	    {"new redirect route", &dst, false, &a2, &a1, RDS_ADDED, &gw2},
	    {"sender is the old gateway now", &dst, false, &a3, &a1, RDS_NOTGATEWAY, &gw2},
	    {"redirect route changed", &dst, false, &a3, &a2, RDS_CHANGED, &gw3},
	    {"back to the covering gateway", &dst, false, &a1, &a3, RDS_REMOVED, nullptr},
	    {"exact static route", &stat, false, &a2, &a1, RDS_NOTREDIRECT, nullptr},
	    {"gateway without address, a sender", &dark, false, &a2, &a1, RDS_NOTGATEWAY, nullptr},
	    {"gateway without address, none", &dark, false, &a2, nullptr, RDS_NOTGATEWAY, nullptr},
	    {"no sender given", &other, false, &a2, nullptr, RDS_ADDED, nullptr},
	};
	uint32_t before[RDS_COUNT];
	for (const Row &r : rows) {
		memcpy(before, redirect_stats, sizeof(before));
		// The call returns 0 for refused redirects too, so the outcome shows only in the counters
		// and the table.
		EXPECT_EQ(rt_redirect(t, 32, r.dst->sa(), r.wrong_unit ? ifx + 1000 : ifx, r.gw->sa(),
				      r.src != nullptr ? r.src->sa() : nullptr),
			  0);
		for (int w = 0; w < RDS_COUNT; w++) {
			// Exactly two words go up by one per row, the received count and the row's outcome;
			// the others must stay as they were.
			uint32_t want = before[w] + (w == RDS_RECEIVED || w == r.word ? 1 : 0);
			EXPECT_EQ(redirect_stats[w], want) << r.what << ": word " << w;
		}
		rtentry_t *rd = redirected();
		EXPECT_EQ(rd != nullptr ? rd->rt_nh : nullptr, r.after) << r.what;
		if (rd != nullptr) {
			EXPECT_EQ(rd->rt_type, RTT_REDIRECT) << r.what;
		}
	}
	uint8_t k[4] = {10, 2, 0, 1};
	rtentry_t *o = rtb_rn_ops(t)->rn_find(t, 32, k, 0, 0, 0, 0);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->rt_nh, &gw2);
	rt_delete(t, o);
	// a unit marked 0x10 takes no redirects
	fam->iff_ifl->ifl_flags |= 0x10;
	// The same redirect added a route in the fifth row; here only the unit's flag differs.
	rt_redirect(t, 32, dst.sa(), ifx, a2.sa(), a1.sa());
	fam->iff_ifl->ifl_flags &= ~0x10u;
	// One from the wrong-interface row and one from the flagged unit.
	EXPECT_EQ(redirect_stats[RDS_NOROUTE], 2u);
	EXPECT_EQ(redirected(), nullptr);
}

struct Hook {
	static int calls, err;
	static uint8_t seen_valid;
	static int fill(rtb_t *, rtentry_t *, struct rt_stats_rec *st)
	{
		calls++;
		seen_valid = st->rs_valid;
		st->rs_words[0] = 0xfeed;
		// Adding instead of storing shows what the record held before the hook ran: 40 + 1000 =
		// 1040 for kind 3, 0 + 1000 for kind 2.
		st->rs_packets += 1000;
		return err;
	}
};
int Hook::calls, Hook::err;
uint8_t Hook::seen_valid;

TEST_F(Redirects, StatisticsByKind)
{
	rtentry_t *counted = route(24, {10, 50, 1}, RTT_USER, &gw1, RTF_COUNTERS);
	rt_get_counters(counted)->rc_bytes = 4000;
	rt_get_counters(counted)->rc_packets = 40;
	uint8_t ck[4] = {10, 50, 1, 0}, plain[4] = {10, 0, 0, 0}, none[4] = {10, 77, 0, 0};
	uint32_t saved_type = qvt_re_type;
	// A want of -1 is the result when the hook ran and returned 0; a hook error comes back as
	// itself, and kind 3 without the platform falls back to the route's own counters with 0.
	struct Row {
		const char *what;
		int op, kind;
		const uint8_t *key;
		uint16_t plen;
		bool platform, hook;
		int hook_err, want;
		uint64_t bytes, packets;
		uint8_t valid, calls;
	} rows[] = {
	    {"op 6", 6, 1, ck, 24, false, false, 0, EOPNOTSUPP, 0, 0, 0, 0},
	    {"no route", 4, 1, none, 24, false, false, 0, ENOENT, 0, 0, 0, 0},
	    {"route without counters", 4, 1, plain, 8, false, false, 0, EPROTONOSUPPORT, 0, 0, 0, 0},
	    {"kind 1", 4, 1, ck, 24, false, false, 0, 0, 4000, 40, 1, 0},
	    {"kind 2 without platform", 4, 2, ck, 24, false, true, 0, EOPNOTSUPP, 0, 0, 0, 0},
	    {"kind 2 without hook", 4, 2, ck, 24, true, false, 0, EPROTONOSUPPORT, 0, 0, 0, 0},
	    {"kind 2", 4, 2, ck, 24, true, true, 0, -1, 0, 1000, 0, 1},
	    {"kind 2 hook fails", 4, 2, ck, 24, true, true, EIO, EIO, 0, 1000, 0, 1},
	    {"kind 3", 4, 3, ck, 24, true, true, 0, -1, 4000, 1040, 1, 1},
	    {"kind 3 without platform", 4, 3, ck, 24, false, true, 0, 0, 4000, 40, 1, 0},
	    {"kind 9", 4, 9, ck, 24, true, true, 0, 0, 0, 0, 0, 0},
	};
	for (const Row &r : rows) {
		qvt_re_type = r.platform ? 3 : 0;
		rt_table_stats[2] = r.hook ? (void *)Hook::fill : nullptr;
		Hook::calls = 0;
		Hook::err = r.hook_err;
		Hook::seen_valid = 0xff;
		struct rt_stats_rec st;
		// The junk fill proves that rt_getstats clears the record itself, since several rows
		// expect zeros in it.
		memset(&st, 0xab, sizeof(st));
		rtentry_t *out = nullptr;
		int e = rt_getstats(t, r.op, r.kind, r.plen, r.key, 0, 0, 0, 0, &out, &st);
		EXPECT_EQ(e, r.want) << r.what;
		EXPECT_EQ(Hook::calls, r.calls) << r.what;
		// After the other errors the record and the route are not checked; EIO stays in because
		// the hook had already been called and its additions remain.
		if (e != 0 && e != -1 && e != EIO)
			continue;
		EXPECT_EQ(out, counted) << r.what;
		EXPECT_EQ(st.rs_bytes, r.bytes) << r.what;
		EXPECT_EQ(st.rs_packets, r.packets) << r.what;
		EXPECT_EQ(st.rs_valid, r.valid) << r.what;
		if (r.calls) {
			// For kind 3 the route's own counters are filled in and marked valid before the hook
			// is called; for kind 2 the hook gets an unmarked record.
			EXPECT_EQ(Hook::seen_valid, r.kind == 3 ? 1 : 0) << r.what;
		}
		// The answer to a kind 1 request carries 3 in rs_kind, not the kind asked for.
		if (r.kind == 1) {
			EXPECT_EQ(st.rs_kind, 3) << r.what;
		}
	}
	// The hook slots and the platform type are global, so they are put back for later tests.
	rt_table_stats[2] = nullptr;
	qvt_re_type = saved_type;
	// Slot 0 and slot RT_AF_MAX are both out of range and panic; 75 is accepted.
	EXPECT_THROW(rt_table_register_stats(0, Hook::fill), fake::Panic);
	EXPECT_THROW(rt_table_register_stats(RT_AF_MAX, Hook::fill), fake::Panic);
	rt_table_register_stats(75, Hook::fill);
	EXPECT_EQ(rt_table_stats[75], (void *)Hook::fill);
	rt_table_stats[75] = nullptr;
}

} // namespace
