// Resolve routes on IPv4's default table: made by route requests (kind 7)
// and by rtr_add, hold queues of each limit as a table, the ordered
// timeout list with the timer's expiry and re-arming on a set uptime,
// receiving units of a group hold, the replica's index rule and the
// owner's delete call.

#include <gtest/gtest.h>

#include <vector>

#include "net/route/rtresolve.h"
#include "rnh_fixture.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/timetc.h"
#include "vm/uma_int.h"

namespace {

void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

struct Owner {
	int calls = 0, deletes = 0;
	std::vector<uint32_t> rcvifs;
	static int resolve(void *arg, rnh_t *, uint32_t rcvif, uint16_t plen, const uint8_t *dst,
			   rtentry_t **out)
	{
		auto *o = (Owner *)arg;
		if (plen == 0 && dst == nullptr) {
			o->deletes++;
			return 0;
		}
		o->calls++;
		o->rcvifs.push_back(rcvif);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	}
};

std::vector<uint8_t> sent;
int record_output(rnh_t *, struct mbuf *m, int)
{
	sent.push_back(mtod(m, uint8_t *)[5]);
	m_freem(m);
	return 0;
}

struct Rtr : rnhfix::State {
	int32_t saved = time_uptime;
	rtb_t *t = nullptr;
	Owner o;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		fresh_wheel();
		time_uptime = 5000;
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
	}
	void TearDown() override
	{
		// Whatever holds a case leaves go before the tables do.
		while (rtr_timeout_list.tl_next != &rtr_timeout_list) {
			auto *h = (struct rtr_hold *)((char *)rtr_timeout_list.tl_next -
						      offsetof(struct rtr_hold, rh_link));
			rtr_delete_before_timeout(h->rh_common.rnh_rt);
		}
		rtr_do_timeout(nullptr);
		time_uptime = saved;
		rnhfix::State::TearDown();
	}
	rtentry_t *add(uint8_t a, uint8_t b, uint16_t plen, uint8_t qlimit, uint8_t timeout)
	{
		uint8_t key[4] = {a, b, 0, 0};
		struct rtr_config cfg = {{32, qlimit, timeout}, nullptr, nullptr};
		return rtr_add(t, plen, key, RTT_USER, 0, 0, nullptr, &cfg, Owner::resolve, &o);
	}
	static struct mbuf *packet(const uint8_t dst[4], uint8_t mark, uint32_t rcvif = 0)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		uint8_t *ip = mtod(m, uint8_t *);
		memset(ip, 0, 20);
		ip[0] = 0x45;
		ip[5] = mark;
		memcpy(ip + 16, dst, 4);
		m->m_len = m->m_pkthdr.len = 20;
		m->m_pkthdr.rcvif = rcvif;
		return m;
	}
	int forward(const uint8_t dst[4], uint8_t mark, uint32_t rcvif = 0)
	{
		rtentry_t *rt = rtb_rn_ops(t)->rn_lookup(t, dst);
		if (rt == nullptr || rt->rt_nh == nullptr)
			return -1;
		return rt->rt_nh->rnh_output(rt->rt_nh, packet(dst, mark, rcvif), 0);
	}
	rtentry_t *clone(const uint8_t dst[4])
	{
		return rtb_rn_ops(t)->rn_find(t, 32, dst, RTT_CLONE, 0, rtr_data.rd_kind,
					      rtr_data.rd_word);
	}
	static struct rtr_hold *hold(rtentry_t *c)
	{
		return c != nullptr && rtr_is_hold(c->rt_nh) ? (struct rtr_hold *)c->rt_nh : nullptr;
	}
	static std::vector<uint32_t> expiries()
	{
		std::vector<uint32_t> v;
		for (struct rtr_tlink *l = rtr_timeout_list.tl_next; l != &rtr_timeout_list;
		     l = l->tl_next)
			v.push_back(((struct rtr_hold *)((char *)l - offsetof(struct rtr_hold, rh_link)))
					->rh_expire);
		return v;
	}
};

TEST_F(Rtr, RouteRequestMakesAResolveRoute)
{
	uint8_t key[4] = {10, 1, 0, 0};
	struct rtr_config cfg = {{32, 2, 0}, Owner::resolve, &o};
	struct rt_req rq = {};
	rq.rq_plen = 24;
	rq.rq_prefix = key;
	rq.rq_type = RTT_USER;
	rq.rq_nh_type = RNH_RESOLVE;
	rtentry_t *rt = nullptr;
	// The owner's parameter is required, and its host length must be
	// longer than the route.
	EXPECT_EQ(rt_request(t, 1, &rq, nullptr, &rt, nullptr, nullptr, nullptr), EINVAL);
	struct rtr_config shorter = {{24, 2, 0}, Owner::resolve, &o};
	rq.rq_resolve = &shorter;
	EXPECT_EQ(rt_request(t, 1, &rq, nullptr, &rt, nullptr, nullptr, nullptr), EINVAL);
	// Nor longer than an address of the family.
	struct rtr_config longer = {{33, 2, 0}, Owner::resolve, &o};
	rq.rq_resolve = &longer;
	EXPECT_EQ(rt_request(t, 1, &rq, nullptr, &rt, nullptr, nullptr, nullptr), EINVAL);
	EXPECT_EQ(rtb_rn_ops(t)->rn_find(t, 24, key, 0, 0, 0, 0), nullptr);
	struct rtr_config c40 = {{40, 1, 1}, nullptr, nullptr};
	EXPECT_EQ(rtr_add(t, 24, key, RTT_USER, 0, 0, nullptr, &c40, Owner::resolve, &o), nullptr);
	EXPECT_EQ(rtb_rn_ops(t)->rn_find(t, 24, key, 0, 0, 0, 0), nullptr);
	rq.rq_resolve = &cfg;
	ASSERT_EQ(rt_request(t, 1, &rq, nullptr, &rt, nullptr, nullptr, nullptr), 0);
	ASSERT_NE(rt, nullptr);
	auto *r = (struct rtr_rnh *)rt->rt_nh;
	EXPECT_EQ(r->rr_common.rnh_type, RNH_RESOLVE);
	EXPECT_EQ(r->rr_common.rnh_flags, RNHF_REFCNT);
	EXPECT_EQ(r->rr_timeout, RTR_DEF_TIMEOUT);
	EXPECT_EQ(r->rr_qlimit, 2);
	EXPECT_EQ(r->rr_rtb, t);
	uint8_t dst[4] = {10, 1, 0, 7};
	EXPECT_EQ(forward(dst, 1), 0);
	EXPECT_EQ(o.calls, 1);
	ASSERT_NE(hold(clone(dst)), nullptr);
	// The delete asks the owner to forget the route, then takes it.
	struct rt_req del = rq;
	EXPECT_EQ(rt_request(t, 3, &del, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(o.deletes, 1);
	EXPECT_EQ(rtb_rn_ops(t)->rn_find(t, 24, key, 0, 0, 0, 0), nullptr);
}

TEST_F(Rtr, HoldQueuesKeepTheNewestPackets)
{
	struct Row {
		uint8_t limit, packets;
		std::vector<uint8_t> kept;
		uint32_t drops;
	} rows[] = {
		{3, 5, {3, 4, 5}, 2},
		{3, 2, {1, 2}, 0},
		{1, 3, {3}, 2},
		{0, 1, {}, 1},
		{0, 3, {}, 3},
		{255, 4, {1, 2, 3, 4}, 0},
	};
	uint8_t net = 20;
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::Message() << "limit " << (int)row.limit << ", "
						<< (int)row.packets << " packets");
		rtentry_t *rt = add(10, net, 16, row.limit, 30);
		ASSERT_NE(rt, nullptr);
		uint8_t dst[4] = {10, net, 3, 4};
		uint32_t drops = rtr_hold_discard;
		int calls = o.calls;
		for (uint8_t i = 1; i <= row.packets; i++)
			EXPECT_EQ(forward(dst, i), 0);
		EXPECT_EQ(o.calls - calls, 1);
		EXPECT_EQ(rtr_hold_discard - drops, row.drops);
		struct rtr_hold *h = hold(clone(dst));
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->rh_qlen, row.kept.size());
		// The owner's next hop gets them in arrival order.
		rnh_t *uc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
		uc->rnh_type = RNH_UNICAST;
		uc->rnh_output = record_output;
		sent.clear();
		EXPECT_EQ(rt_clone_change(t, clone(dst), uc), 2);
		EXPECT_EQ(sent, row.kept);
		EXPECT_EQ(clone(dst), nullptr);
		EXPECT_EQ(uc->rnh_refcnt, 0u);
		rnh_free(uc);
		rtr_delete(t, rt);
		net++;
	}
	EXPECT_TRUE(expiries().empty());
}

TEST_F(Rtr, TimeoutListIsOrderedAndTheTimerFollowsItsHead)
{
	// Holds of 5, 2, 8, 2 and 3 seconds, made in that order.
	const uint8_t secs[] = {5, 2, 8, 2, 3};
	std::vector<rtentry_t *> routes;
	for (int i = 0; i < 5; i++) {
		routes.push_back(add(10, (uint8_t)(40 + i), 16, 1, secs[i]));
		ASSERT_NE(routes.back(), nullptr);
		uint8_t dst[4] = {10, (uint8_t)(40 + i), 0, 1};
		EXPECT_EQ(forward(dst, 1), 0);
		if (i == 0) {
			EXPECT_EQ(rtr_timeout_time, 5005u);
		}
	}
	EXPECT_EQ(expiries(), (std::vector<uint32_t>{5002, 5002, 5003, 5005, 5008}));
	// The 2-second hold came before the armed expiry less one: re-armed.
	EXPECT_EQ(rtr_timeout_time, 5002u);
	time_uptime = 5001;
	rtr_do_timeout(nullptr);
	EXPECT_EQ(expiries().size(), 5u);
	EXPECT_EQ(rtr_timeout_time, 5002u);
	time_uptime = 5003;
	rtr_do_timeout(nullptr);
	EXPECT_EQ(expiries(), (std::vector<uint32_t>{5005, 5008}));
	EXPECT_EQ(rtr_timeout_time, 5005u);
	uint8_t gone[4] = {10, 41, 0, 1}, kept[4] = {10, 40, 0, 1};
	EXPECT_EQ(clone(gone), nullptr);
	EXPECT_NE(clone(kept), nullptr);
	// A late timer: the head has already expired at the time it is read
	// again, so it waits one more second.
	time_uptime = 5100;
	rtr_do_timeout(nullptr);
	EXPECT_TRUE(expiries().empty());
	EXPECT_EQ(rtr_timeout_time, 0u);
	EXPECT_EQ(clone(kept), nullptr);
	// The next hold arms it again.
	EXPECT_EQ(forward(kept, 2), 0);
	EXPECT_EQ(rtr_timeout_time, 5105u);
	for (rtentry_t *rt : routes)
		rtr_delete(t, rt);
}

TEST_F(Rtr, GroupHoldRemembersThreeReceivingUnits)
{
	rtentry_t *rt = add(239, 1, 16, 4, 30);
	ASSERT_NE(rt, nullptr);
	uint8_t dst[4] = {239, 1, 2, 3};
	uint32_t expired = rtr_stats[RTR_ST_EXPIRED];
	EXPECT_EQ(forward(dst, 1, 7), 0);
	struct rtr_hold *h = hold(clone(dst));
	ASSERT_NE(h, nullptr);
	ASSERT_NE(h->rh_mcast, nullptr);
	EXPECT_EQ(h->rh_mcast[0], 7u);
	// A unit seen before asks nothing; new ones fill the empty words,
	// then replace the word of their index mod 3; each is resolved.
	for (uint32_t u : {7u, 8u, 9u, 7u, 11u})
		EXPECT_EQ(forward(dst, 2, u), 0);
	EXPECT_EQ(o.rcvifs, (std::vector<uint32_t>{7, 8, 9, 11}));
	EXPECT_EQ(h->rh_mcast[0], 7u);
	EXPECT_EQ(h->rh_mcast[1], 8u);
	EXPECT_EQ(h->rh_mcast[2], 11u);
	time_uptime = time_uptime + 31;
	rtr_do_timeout(nullptr);
	EXPECT_EQ(clone(dst), nullptr);
	EXPECT_EQ(rtr_stats[RTR_ST_EXPIRED] - expired, 1u);
	rtr_delete(t, rt);
}

TEST_F(Rtr, ResolveWithoutAPacket)
{
	rtentry_t *rt = add(10, 60, 16, 2, 30);
	ASSERT_NE(rt, nullptr);
	uint8_t dst[4] = {239, 60, 0, 9};
	uint8_t host[4] = {10, 60, 0, 9};
	uint32_t plen_stat = rtr_stats[RTR_ST_PLEN], noroute = rtr_stats[RTR_ST_NOROUTE];
	// A wrong length counts for group destinations only.
	EXPECT_EQ(rtr_resolve(rt->rt_nh, 24, 0, dst), nullptr);
	EXPECT_EQ(rtr_resolve(rt->rt_nh, 24, 0, host), nullptr);
	EXPECT_EQ(rtr_stats[RTR_ST_PLEN] - plen_stat, 1u);
	// 239.60.0.9 is not under 10.60/16: the default route answers, which
	// is not this resolve route.
	EXPECT_EQ(rtr_resolve(rt->rt_nh, 32, 0, dst), nullptr);
	EXPECT_EQ(rtr_stats[RTR_ST_NOROUTE], noroute);
	rtentry_t *c = rtr_resolve(rt->rt_nh, 32, 0, host);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c, clone(host));
	EXPECT_EQ(hold(c)->rh_qlen, 0);
	EXPECT_EQ(rtr_resolve(rt->rt_nh, 32, 0, host), c);
	EXPECT_EQ(o.calls, 2);
	rtr_delete_before_timeout(c);
	EXPECT_EQ(clone(host), nullptr);
	EXPECT_TRUE(expiries().empty());
	rtr_delete(t, rt);
}

TEST_F(Rtr, ReplicaTakesTheIndexOnlyFromARouteRequest)
{
	rnhfix::State::TearDown();
	start(true, true);
	fresh_wheel();
	t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	// Outside any request a replica has no index to use: refused.
	EXPECT_EQ(add(10, 70, 16, 1, 1), nullptr);
	{
		// A request of another type with attachments: refused, no panic.
		static struct if_addi_entry addi[RT_ADDI_ENTRIES] = {};
		addi[0] = {0, 0, 4242};
		Serving s(2, 1, addi);
		EXPECT_EQ(add(10, 70, 16, 1, 1), nullptr);
	}
	{
		static struct if_addi_entry addi[RT_ADDI_ENTRIES] = {};
		addi[0] = {0, 0, 4242};
		Serving s(8, 1, addi);
		rtentry_t *rt = add(10, 70, 16, 1, 1);
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->rt_nh->rnh_index, 4242u);
		// The replica forgets the owner's data of its resolve routes.
		rtr_detach_nh_ident(rt);
		EXPECT_EQ(((struct rtr_rnh *)rt->rt_nh)->rr_arg, nullptr);
		rtr_delete(t, rt);
	}
}

TEST_F(Rtr, LookupRewiringLeavesHoldsAlone)
{
	rtentry_t *rt = add(10, 80, 16, 2, 30);
	ASSERT_NE(rt, nullptr);
	uint8_t dst[4] = {10, 80, 1, 1};
	EXPECT_EQ(forward(dst, 1), 0);
	rtentry_t *c = clone(dst);
	ASSERT_NE(hold(c), nullptr);
	// A longer discard route arrives above the clone: the clone keeps its
	// hold (its owner or its expiry ends it) and the lists stay whole.
	uint8_t key[4] = {10, 80, 1, 0};
	struct rt_req rq = {};
	rq.rq_plen = 24;
	rq.rq_prefix = key;
	rq.rq_type = RTT_USER;
	rq.rq_nh_type = RNH_DISCARD;
	rtentry_t *sub = nullptr;
	ASSERT_EQ(rt_request(t, 1, &rq, nullptr, &sub, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(clone(dst), c);
	EXPECT_NE(hold(c), nullptr);
	EXPECT_EQ(rt_request(t, 3, &rq, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(hold(clone(dst)), hold(c));
	rtr_delete(t, rt);
}

} // namespace

namespace {

// A host already held gets no second hold or clone when the lookup is
// skipped: the packet joins the queue it has (the table would take a
// second clone of the same key, and the first would never go).
TEST_F(Rtr, HeldHostGetsNoSecondHold)
{
	// Live hold next hops are counted by the usage record.
	int saved = rnh_rusage_enable;
	rnh_rusage_enable = 1;
	rnh_rusage_init();
	rtentry_t *rt = add(10, 90, 16, 2, 30);
	ASSERT_NE(rt, nullptr);
	uint8_t dst[4] = {10, 90, 0, 3};
	EXPECT_EQ(forward(dst, 1), 0);
	rtentry_t *c = clone(dst);
	ASSERT_NE(hold(c), nullptr);
	ASSERT_NE(rnh_rusage[RNH_HOLD], nullptr);
	EXPECT_EQ(rnh_rusage[RNH_HOLD]->ru_count, 1u);
	uint32_t drops = rtr_hold_discard;
	EXPECT_EQ(rtr_output(rt->rt_nh, packet(dst, 2), 0x2), 0);
	EXPECT_EQ(rtr_hold_discard, drops);
	EXPECT_EQ(rnh_rusage[RNH_HOLD]->ru_count, 1u);
	EXPECT_EQ(clone(dst), c);
	EXPECT_EQ(hold(c)->rh_qlen, 2);
	rtr_delete_before_timeout(c);
	EXPECT_EQ(clone(dst), nullptr);
	EXPECT_EQ(rnh_rusage[RNH_HOLD]->ru_count, 0u);
	rtr_delete(t, rt);
	rnh_rusage_enable = saved;
	rnh_rusage_init();
}

} // namespace

namespace {
std::vector<int> sent_flags;
int record_flags(rnh_t *, struct mbuf *m, int flags)
{
	sent_flags.push_back(flags);
	m_freem(m);
	return 0;
}
} // namespace

// Packets held for a host leave with flags 5 when they came in on a unit,
// 2 otherwise; the capability word 7 stops resolution without a packet;
// a hold that expires one second before the armed expiry leaves the timer
// alone, an earlier one re-arms it.
TEST_F(Rtr, ReleaseFlagsCapabilityStopAndTimerSlack)
{
	rtentry_t *rt = add(10, 61, 16, 3, 30);
	ASSERT_NE(rt, nullptr);
	uint8_t dst[4] = {10, 61, 0, 5};
	EXPECT_EQ(forward(dst, 1, 9), 0);
	EXPECT_EQ(forward(dst, 2, 0), 0);
	rnh_t *uc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	uc->rnh_type = RNH_UNICAST;
	uc->rnh_output = record_flags;
	sent_flags.clear();
	EXPECT_EQ(rt_clone_change(t, clone(dst), uc), 2);
	EXPECT_EQ(sent_flags, (std::vector<int>{5, 2}));
	rnh_free(uc);

	uint8_t host[4] = {10, 61, 0, 6};
	int calls = o.calls;
	qvt_kernel_caps[7] = 1;
	EXPECT_EQ(rtr_resolve(rt->rt_nh, 32, 0, host), nullptr);
	EXPECT_EQ(o.calls, calls);
	qvt_kernel_caps[7] = 0;
	rtr_delete(t, rt);

	std::vector<rtentry_t *> routes;
	for (uint8_t secs : {10, 9, 8}) {
		routes.push_back(add(10, (uint8_t)(70 + secs), 16, 1, secs));
		ASSERT_NE(routes.back(), nullptr);
		uint8_t d[4] = {10, (uint8_t)(70 + secs), 0, 1};
		EXPECT_EQ(forward(d, 1), 0);
		if (secs == 9) {
			EXPECT_EQ(rtr_timeout_time, 5010u) << "one second early keeps the timer";
		}
	}
	EXPECT_EQ(rtr_timeout_time, 5008u);
	for (rtentry_t *r : routes)
		rtr_delete(t, r);
}

namespace {
uint64_t live_mbufs()
{
	uma_zone_t z = zone_mbuf;
	return z->uz_allocs + z->uz_cpu[0].uc_allocs - z->uz_frees - z->uz_cpu[0].uc_frees;
}
} // namespace

// A change to another resolve next hop is no resolution and leaves the
// hold as it is; a change to nothing, or to a next hop that cannot send,
// drops the clone, frees the queued packets and the hold; only group and
// all-ones destinations count the change.
TEST_F(Rtr, CloneChangeToAResolveOrToNothing)
{
	rtentry_t *a = add(10, 62, 16, 3, 30), *b = add(10, 63, 16, 3, 30);
	rtentry_t *g = add(239, 2, 16, 3, 30);
	ASSERT_TRUE(a != nullptr && b != nullptr && g != nullptr);
	uint8_t dst[4] = {10, 62, 0, 5};
	EXPECT_EQ(forward(dst, 1), 0);
	EXPECT_EQ(forward(dst, 2), 0);
	struct rtr_hold *h = hold(clone(dst));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(rt_clone_change(t, clone(dst), b->rt_nh), 1);
	ASSERT_EQ(hold(clone(dst)), h);
	EXPECT_EQ(h->rh_qlen, 2u);

	uint32_t idx = h->rh_common.rnh_index;
	EXPECT_EQ(rnh_lookup_check(idx), &h->rh_common);
	uint64_t live = live_mbufs();
	uint32_t changed = rtr_stats[RTR_ST_CHANGED];
	EXPECT_EQ(rt_clone_change(t, clone(dst), nullptr), 2);
	EXPECT_EQ(clone(dst), nullptr);
	EXPECT_EQ(live - live_mbufs(), 2u);
	EXPECT_EQ(rnh_lookup_check(idx), nullptr);
	EXPECT_EQ(rtr_stats[RTR_ST_CHANGED], changed);

	EXPECT_EQ(forward(dst, 3), 0);
	ASSERT_NE(hold(clone(dst)), nullptr);
	rnh_t *mute = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(mute, nullptr);
	mute->rnh_type = RNH_UNICAST;
	live = live_mbufs();
	EXPECT_EQ(rt_clone_change(t, clone(dst), mute), 2);
	EXPECT_EQ(live - live_mbufs(), 1u);
	EXPECT_EQ(clone(dst), nullptr);
	rnh_free(mute);

	uint8_t group[4] = {239, 2, 0, 9};
	EXPECT_EQ(forward(group, 1, 4), 0);
	ASSERT_NE(hold(clone(group)), nullptr);
	EXPECT_EQ(rt_clone_change(t, clone(group), nullptr), 2);
	EXPECT_EQ(rtr_stats[RTR_ST_CHANGED] - changed, 1u);
	for (rtentry_t *r : {a, b, g})
		rtr_delete(t, r);
}
