// Route clones of control blocks on a set uptime: two blocks share one
// clone (users 2) that waits after the last lets go and goes at 120 s;
// a connection 60 s into the wait revives it with its initial MTU; a
// clone deleted from its table leaves its holders without a route; a
// delete-now release and the clean-up of the expiry list.

#include <gtest/gtest.h>

#include <vector>

#include "dev/qvthost/qvthost.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "rnh_fixture.h"
#include "sys/callout.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/timetc.h"

namespace {

// A callout wheel of this suite's own, for the expiry walk's re-arming.
void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

struct Rmx : rnhfix::State {
	int32_t saved = time_uptime;
	struct inpcb a{}, b{}, c{};
	const uint32_t peer = 0x0700a8c0; // 192.168.0.7 as stored

	void SetUp() override
	{
		rnhfix::State::SetUp();
		fresh_wheel();
		in_rmx_init();
		time_uptime = 1000;
	}
	void TearDown() override
	{
		for (struct inpcb *p : {&a, &b, &c})
			if (p->inp_route != nullptr)
				in_rtfree(p, 1);
		in_cleanup_rttimo_list();
		EXPECT_TRUE(TAILQ_EMPTY(&rmx_livelist));
		EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
		time_uptime = saved;
		rnhfix::State::TearDown();
	}
	rtb_t *table() { return rt_table_get(2, 0); }
	rtentry_t *clone() { return rtb_rn_ops(table())->rn_find(table(), 32, (const uint8_t *)&peer,
								 RTT_CLONE, 0, RMX_KIND, 0); }
	static struct rmx_rec *rec(rtentry_t *rt) { return (struct rmx_rec *)rt->rt_data; }
	// Any /32 route to the peer, with or without its record.
	rtentry_t *host_route() { return rtb_rn_ops(table())->rn_find(table(), 32, (const uint8_t *)&peer,
								      0, 0, 0, 0); }
	// The callout wheel runs for n seconds (the uptime is set by hand).
	static void run_seconds(int n)
	{
		for (int i = 0; i < n * hz; i++) {
			ticks++;
			softclock(nullptr);
		}
	}
};

TEST_F(Rmx, SharedCloneWaitsThenExpires)
{
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_type, RTT_CLONE);
	EXPECT_EQ(rt->rt_plen, 32);
	EXPECT_EQ(in_rtlookup(&b, &peer, table(), nullptr), rt);
	EXPECT_EQ(rec(rt)->rmx_users, 2u);
	EXPECT_EQ(a.inp_route, rt);
	EXPECT_EQ(in_rtlookup(&a, &peer, table(), nullptr), rt) << "a holder keeps its route";
	EXPECT_EQ(rec(rt)->rmx_users, 2u);
	in_rtfree(&a, 0);
	EXPECT_EQ(a.inp_route, nullptr);
	EXPECT_EQ(rec(rt)->rmx_users, 1u);
	EXPECT_EQ(rec(rt)->rmx_expire, 0u);
	in_rtfree(&b, 0);
	EXPECT_EQ(rec(rt)->rmx_expire, 1120u);
	EXPECT_EQ(TAILQ_FIRST(&rmx_timolist), rec(rt));
	time_uptime = 1119;
	in_rttimo(nullptr);
	EXPECT_EQ(clone(), rt);
	time_uptime = 1120;
	in_rttimo(nullptr);
	EXPECT_EQ(clone(), nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
}

TEST_F(Rmx, RevivedWithItsInitialMtu)
{
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	rec(rt)->rmx_initmtu = 1500;
	rec(rt)->rmx_mtu = 576; // lowered by a too-big message meanwhile
	in_rtfree(&a, 0);
	time_uptime = 1060;
	EXPECT_EQ(in_rtlookup(&c, &peer, table(), nullptr), rt);
	EXPECT_EQ(rec(rt)->rmx_users, 1u);
	EXPECT_EQ(rec(rt)->rmx_expire, 0u);
	EXPECT_EQ(rec(rt)->rmx_mtu, 1500u);
	EXPECT_EQ(rec(rt)->rmx_lastuse, 1060u);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
	EXPECT_EQ(TAILQ_FIRST(&rmx_livelist), rec(rt));
	// Long after the first wait would have ended, it is still there.
	time_uptime = 2000;
	in_rttimo(nullptr);
	EXPECT_EQ(clone(), rt);
}

// A route change that deletes the clone: its holders are left without a
// route (no pointer to the freed route stays behind).
TEST_F(Rmx, DeletionClearsHolders)
{
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(in_rtlookup(&b, &peer, table(), nullptr), rt);
	EXPECT_EQ(rt_delete(table(), rt), 0);
	EXPECT_EQ(a.inp_route, nullptr);
	EXPECT_EQ(b.inp_route, nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_livelist));
	in_rtfree(&a, 0); // nothing left to release
	// A waiting clone deleted by a route change leaves the expiry list.
	ASSERT_NE(rt = in_rtlookup(&c, &peer, table(), nullptr), nullptr);
	in_rtfree(&c, 0);
	ASSERT_FALSE(TAILQ_EMPTY(&rmx_timolist));
	EXPECT_EQ(rt_delete(table(), rt), 0);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_livelist));
}

TEST_F(Rmx, DeleteNowAndCleanup)
{
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	in_rtfree(&a, 1);
	EXPECT_EQ(clone(), nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
	// Waiting clones of table 0 go in the clean-up; the record with them.
	ASSERT_NE(in_rtlookup(&b, &peer, table(), nullptr), nullptr);
	in_rtfree(&b, 0);
	EXPECT_FALSE(TAILQ_EMPTY(&rmx_timolist));
	in_cleanup_rttimo_list();
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
	EXPECT_EQ(clone(), nullptr);
	// No table or no destination: no clone.
	EXPECT_EQ(in_rtlookup(&c, &peer, nullptr, nullptr), nullptr);
	const uint32_t zero = 0;
	EXPECT_EQ(in_rtlookup(&c, &zero, table(), nullptr), nullptr);
}

// A replica sends nothing of its own: a new clone of a public table leads
// to the table's reject next hop; a master's keeps the covering route's.
TEST_F(Rmx, ReplicaClonesLeadToReject)
{
	int32_t caps[QVT_CAP_IS_REP0 + 1] = {};
	int32_t *saved_caps = qvt_cap_p;
	qvt_cap_p = caps;
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	ASSERT_NE(rt->rt_nh, nullptr);
	int master_type = rt->rt_nh->rnh_type;
	in_rtfree(&a, 1);
	caps[QVT_CAP_IS_REP0] = 1;
	// Table 1 is the replica's own: its clones keep their next hop.
	rtentry_t *own = in_rtlookup(&b, &peer, rt_table_get(2, 1), nullptr);
	ASSERT_NE(own, nullptr);
	ASSERT_NE(own->rt_nh, nullptr);
	EXPECT_NE(own->rt_nh->rnh_type, RNH_REJECT);
	in_rtfree(&b, 1);
	rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	ASSERT_NE(rt->rt_nh, nullptr);
	EXPECT_EQ(rt->rt_nh->rnh_type, RNH_REJECT);
	// A later change of the clone leads it back to reject as well.
	ASSERT_NE(table()->rtb_discard_nh, nullptr);
	rt_clone_change(table(), rt, table()->rtb_discard_nh);
	EXPECT_EQ(rt->rt_nh->rnh_type, RNH_REJECT);
	qvt_cap_p = saved_caps;
	EXPECT_NE(master_type, RNH_REJECT) << "the covering route must not itself reject";
}

// The expiry walk arms itself for the head's expiry, or 120 seconds on
// when nothing waits; the clone it expires leaves the table.
TEST_F(Rmx, ExpiryWalkReArmsForTheHead)
{
	const int saved_hz = hz;
	hz = 100;
	in_rttimo(nullptr); // nothing waits: the next walk in 120 s
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	in_rtfree(&a, 0); // expires at 1120
	time_uptime = 1119;
	run_seconds(119);
	EXPECT_EQ(clone(), rt) << "not yet due";
	time_uptime = 1120;
	run_seconds(1);
	EXPECT_EQ(host_route(), nullptr) << "the 120 s walk deleted it";
	// A walk 60 s into a wait arms for the rest of it.
	ASSERT_NE(rt = in_rtlookup(&a, &peer, table(), nullptr), nullptr);
	in_rtfree(&a, 0); // expires at 1240
	time_uptime = 1180;
	in_rttimo(nullptr);
	time_uptime = 1239;
	run_seconds(59);
	EXPECT_EQ(clone(), rt);
	time_uptime = 1240;
	run_seconds(1);
	EXPECT_EQ(host_route(), nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
	hz = saved_hz;
}

// One of two holders lets go; the clone then goes with a route change:
// the one still holding it is left without a route, the other untouched.
TEST_F(Rmx, DeletionAfterOneHolderLetGo)
{
	rtentry_t *rt = in_rtlookup(&a, &peer, table(), nullptr);
	ASSERT_NE(rt, nullptr);
	ASSERT_EQ(in_rtlookup(&b, &peer, table(), nullptr), rt);
	in_rtfree(&a, 0);
	EXPECT_EQ(rec(rt)->rmx_users, 1u);
	EXPECT_EQ(rt_delete(table(), rt), 0);
	EXPECT_EQ(b.inp_route, nullptr);
	EXPECT_EQ(a.inp_route, nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_livelist));
	EXPECT_EQ(host_route(), nullptr);
}

// A socket with the don't-route option clones per interface: on the
// interface it is bound to, as a type-14 clone; unbound, on the interface
// of the destination's interface route, and without one it gets none.
TEST_F(Rmx, DontRouteClonesOnTheInterface)
{
	struct socket so{};
	so.so_options = SO_DONTROUTE;
	struct {
		bool dontroute;
		uint32_t bound;
		bool made;
		uint8_t type;
		uint32_t ifindex;
	} rows[] = {{false, 9, true, RTT_CLONE, 0},
		    {true, 9, true, RTT_IFCLONE, 9},
		    {true, 0, false, 0, 0}};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.dontroute << " " << r.bound);
		struct inpcb p{};
		p.inp_socket = r.dontroute ? &so : nullptr;
		p.inp_ifindex = r.bound;
		rtentry_t *rt = in_rtlookup(&p, &peer, table(), nullptr);
		EXPECT_EQ(rt != nullptr, r.made);
		if (rt == nullptr)
			continue;
		EXPECT_EQ(rt->rt_type, r.type);
		EXPECT_EQ(rt->rt_ifindex, r.ifindex);
		EXPECT_EQ(rec(rt)->rmx_users, 1u);
		in_rtfree(&p, 1);
	}
	EXPECT_EQ(host_route(), nullptr);
}

// The clean-up of waiting clones leaves those of table 1 (they are
// walked out when they expire).
TEST_F(Rmx, CleanupLeavesTableOne)
{
	rtb_t *t1 = rt_table_get(2, 1);
	ASSERT_NE(t1, nullptr);
	rtentry_t *r1 = in_rtlookup(&a, &peer, t1, nullptr);
	rtentry_t *r0 = in_rtlookup(&b, &peer, table(), nullptr);
	ASSERT_NE(r1, nullptr);
	ASSERT_NE(r0, nullptr);
	in_rtfree(&a, 0);
	in_rtfree(&b, 0);
	in_cleanup_rttimo_list();
	EXPECT_EQ(host_route(), nullptr) << "table 0's went";
	ASSERT_FALSE(TAILQ_EMPTY(&rmx_timolist));
	EXPECT_EQ(TAILQ_FIRST(&rmx_timolist)->rmx_rd.rd_rt, r1);
	time_uptime = 1120;
	in_rttimo(nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&rmx_timolist));
}

} // namespace
