// Resolve routes in the running kernel: packets forwarded by the table's
// lookup to a resolve route over the table's local unit, with an owner
// that never answers. Hosts queue on their hold next hop, are handed to
// a counting next hop when the owner installs it, and expire on the
// callout.

#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/route/rtresolve.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/timetc.h"

namespace {

struct owner {
	int calls;
	int deletes;
};

int owner_resolve(void *arg, rnh_t *, uint32_t, uint16_t plen, const uint8_t *dst,
		  rtentry_t **out)
{
	auto *o = (struct owner *)arg;
	if (dst == nullptr && plen == 0)
		o->deletes++;
	else
		o->calls++;
	if (out != nullptr)
		*out = nullptr;
	return 0;
}

// The next hop the owner installs: it records the packets' marks.
uint8_t sent[8];
int nsent;
int record_output(rnh_t *, struct mbuf *m, int)
{
	if (nsent < 8)
		sent[nsent++] = mtod(m, uint8_t *)[5];
	m_freem(m);
	return 0;
}

rtb_t *table()
{
	return rt_table_get(2, 0);
}

// The unit of table 0's local device (index 0 itself), or -1.
long local_index()
{
	ifl_t *ifl = local_ifl_find(0);
	return ifl != nullptr && iff_find(ifl, 2) != nullptr ? (long)ifl->ifl_index : -1;
}

rtentry_t *resolve_route(uint8_t net, uint8_t qlimit, uint8_t timeout, struct owner *o)
{
	uint8_t key[4] = {10, net, 0, 0};
	struct rtr_config cfg = {{32, qlimit, timeout}, nullptr, nullptr};
	return rtr_add(table(), 24, key, RTT_USER, (uint32_t)local_index(), 0, nullptr, &cfg,
		       owner_resolve, o);
}

// An IPv4 packet to 10.net.0.host, marked in its second id byte.
struct mbuf *packet(uint8_t net, uint8_t host, uint8_t mark)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, 20);
	ip[0] = 0x45;
	ip[3] = 20;
	ip[5] = mark;
	ip[8] = 64;
	ip[12] = 10, ip[13] = 9, ip[14] = 9, ip[15] = 9;
	ip[16] = 10, ip[17] = net, ip[18] = 0, ip[19] = host;
	m->m_len = m->m_pkthdr.len = 20;
	return m;
}

// Forwards as the input path does: the table's lookup picks the route.
int forward(struct mbuf *m)
{
	rtentry_t *rt = rtb_rn_ops(table())->rn_lookup(table(), mtod(m, const uint8_t *) + 16);
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return nh->rnh_output(nh, m, 0);
}

rtentry_t *clone_of(uint8_t net, uint8_t host)
{
	uint8_t key[4] = {10, net, 0, host};
	return rtb_rn_ops(table())->rn_find(table(), 32, key, RTT_CLONE, 0, rtr_data.rd_kind,
					    rtr_data.rd_word);
}

struct rtr_hold *hold_of(rtentry_t *clone)
{
	return clone != nullptr && rtr_is_hold(clone->rt_nh) ? (struct rtr_hold *)clone->rt_nh
							      : nullptr;
}

// Waits (generously) with Giant let go for the clone to leave.
bool wait_gone(uint8_t net, uint8_t host)
{
	for (int i = 0; i < 120 && clone_of(net, host) != nullptr; i++) {
		mtx_unlock(&Giant);
		pause("rtrexp", hz / 2);
		mtx_lock(&Giant);
	}
	return clone_of(net, host) == nullptr;
}

} // namespace

KTEST(rtresolve_queue_limit_and_owner_install)
{
	mtx_lock(&Giant);
	KT_REQUIRE(table() != nullptr && local_index() >= 0);
	struct owner o = {};
	rtentry_t *rt = resolve_route(77, 3, 30, &o);
	KT_REQUIRE(rt != nullptr);
	KT_CHECK_EQ(rt->rt_nh->rnh_type, RNH_RESOLVE);
	KT_CHECK(rt->rt_nh->rnh_rt == rt);
	uint32_t drops = rtr_hold_discard, resolved = rtr_resolve_cnt;
	for (uint8_t i = 1; i <= 5; i++)
		KT_CHECK_EQ(forward(packet(77, 5, i)), 0);
	// Only the first packet reached the resolve route; the rest found
	// the host's clone.
	KT_CHECK_EQ(o.calls, 1);
	KT_CHECK_EQ(rtr_resolve_cnt - resolved, 1u);
	KT_CHECK_EQ(rtr_hold_discard - drops, 2u);
	rtentry_t *clone = clone_of(77, 5);
	struct rtr_hold *h = hold_of(clone);
	KT_REQUIRE(h != nullptr);
	KT_CHECK_EQ(h->rh_qlen, 3);
	KT_CHECK(h->rh_common.rnh_rt == clone);

	rnh_t *uc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	KT_REQUIRE(uc != nullptr);
	uc->rnh_type = RNH_UNICAST;
	uc->rnh_output = record_output;
	nsent = 0;
	KT_CHECK_EQ(rt_clone_change(table(), clone, uc), 2);
	KT_CHECK_EQ(nsent, 3);
	KT_CHECK(sent[0] == 3 && sent[1] == 4 && sent[2] == 5);
	KT_CHECK(clone_of(77, 5) == nullptr);
	KT_CHECK_EQ(uc->rnh_refcnt, 0u);
	rnh_free(uc);

	// Changing a clone to the resolve next hop changes nothing.
	KT_CHECK_EQ(forward(packet(77, 6, 1)), 0);
	clone = clone_of(77, 6);
	KT_REQUIRE(hold_of(clone) != nullptr);
	KT_CHECK_EQ(rt_clone_change(table(), clone, rt->rt_nh), 1);
	KT_CHECK(hold_of(clone_of(77, 6)) != nullptr);
	rtr_delete_before_timeout(clone_of(77, 6));
	KT_CHECK(clone_of(77, 6) == nullptr);

	// A client's delete tells the owner once, with nothing else.
	KT_CHECK_EQ(rtr_user_delete(table(), rt), 0);
	KT_CHECK_EQ(o.deletes, 1);
	rtr_delete(table(), rt);
	uint8_t key[4] = {10, 77, 0, 0};
	KT_CHECK(rtb_rn_ops(table())->rn_find(table(), 24, key, 0, 0, 0, 0) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(rtresolve_limit_zero_and_resolve_without_packet)
{
	mtx_lock(&Giant);
	KT_REQUIRE(table() != nullptr && local_index() >= 0);
	struct owner o = {};
	rtentry_t *rt = resolve_route(78, 0, 0, &o);
	KT_REQUIRE(rt != nullptr);
	uint32_t drops = rtr_hold_discard;
	uint32_t before = (uint32_t)time_uptime;
	KT_CHECK_EQ(forward(packet(78, 1, 1)), 0);
	uint32_t after = (uint32_t)time_uptime;
	KT_CHECK_EQ(rtr_hold_discard - drops, 1u);
	struct rtr_hold *h = hold_of(clone_of(78, 1));
	KT_REQUIRE(h != nullptr);
	KT_CHECK_EQ(h->rh_qlen, 0);
	KT_CHECK(h->rh_head == nullptr);
	// A timeout of 0 is 10 seconds.
	KT_CHECK(h->rh_expire >= before + 10 && h->rh_expire <= after + 10);
	KT_CHECK(rtr_timeout_time != 0);

	// Without a packet: a wrong length finds nothing; the host's clone
	// is made once and found again.
	uint8_t dst[4] = {10, 78, 0, 2};
	KT_CHECK(rtr_resolve(rt->rt_nh, 24, 0, dst) == nullptr);
	rtentry_t *c = rtr_resolve(rt->rt_nh, 32, 0, dst);
	KT_REQUIRE(c != nullptr);
	KT_CHECK(c == clone_of(78, 2));
	KT_CHECK(rtr_resolve(rt->rt_nh, 32, 0, dst) == c);
	KT_CHECK_EQ(o.calls, 3);
	rtr_delete_before_timeout(c);
	rtr_delete_before_timeout(clone_of(78, 1));
	KT_CHECK(clone_of(78, 1) == nullptr && clone_of(78, 2) == nullptr);
	rtr_delete(table(), rt);
	mtx_unlock(&Giant);
}

KTEST(rtresolve_holds_expire_and_the_timer_rearms)
{
	mtx_lock(&Giant);
	KT_REQUIRE(table() != nullptr && local_index() >= 0);
	struct owner o = {};
	rtentry_t *slow = resolve_route(79, 2, 5, &o);
	rtentry_t *fast = resolve_route(80, 2, 1, &o);
	KT_REQUIRE(slow != nullptr && fast != nullptr);
	KT_CHECK_EQ(forward(packet(79, 1, 1)), 0);
	KT_CHECK_EQ(forward(packet(80, 1, 1)), 0);
	KT_CHECK_EQ(forward(packet(80, 1, 2)), 0);
	KT_REQUIRE(clone_of(79, 1) != nullptr && clone_of(80, 1) != nullptr);
	// The earlier expiry goes first in the list and re-arms the timer.
	struct rtr_hold *first = (struct rtr_hold *)((char *)rtr_timeout_list.tl_next -
						      offsetof(struct rtr_hold, rh_link));
	KT_CHECK(first == hold_of(clone_of(80, 1)));
	KT_CHECK_EQ(rtr_timeout_time, first->rh_expire);
	KT_CHECK(wait_gone(80, 1));
	KT_CHECK(wait_gone(79, 1));
	// With the last hold gone no timer is armed; the next hold arms one.
	KT_CHECK(rtr_timeout_list.tl_next == &rtr_timeout_list);
	KT_CHECK_EQ(rtr_timeout_time, 0u);
	KT_CHECK_EQ(forward(packet(79, 2, 1)), 0);
	KT_CHECK(rtr_timeout_time != 0);
	KT_CHECK(wait_gone(79, 2));
	KT_CHECK_EQ(rtr_timeout_time, 0u);
	rtr_delete(table(), slow);
	rtr_delete(table(), fast);
	mtx_unlock(&Giant);
}
