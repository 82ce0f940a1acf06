// ICMP redirects as host routes of type 3, counted outcome by outcome, and
// route statistics requests. Run under Giant.

#include "net/route/rt_redirect.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
uint32_t redirect_stats[RDS_COUNT];
}

namespace {

const uint8_t *dst_key(rtb_t *rtb, const struct sockaddr *dst)
{
	uint16_t off = rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_addroff : 4;
	return (const uint8_t *)dst + off;
}

// The route's next hop leaves through the unit the redirect came in on.
bool arrived_on_route(const rtentry_t *rt, uint32_t ifindex)
{
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr)
		return false;
	const ifl_t *ifl = rt->rt_nh->rnh_iff->iff_ifl;
	return ifl != nullptr && ifl->ifl_index == ifindex && !(ifl->ifl_flags & 0x10);
}

bool same_sa(const struct sockaddr *a, const struct sockaddr *b)
{
	return a->sa_len == b->sa_len && memcmp(a, b, a->sa_len) == 0;
}

// Only the current gateway may redirect; a next hop without an address
// has none, so nobody may.
bool from_gateway(const rnh_t *nh, const struct sockaddr *src)
{
	const struct sockaddr *gw = nh->rnh_addr;
	if (gw == nullptr)
		return false;
	return src == nullptr || src->sa_family != gw->sa_family || same_sa(gw, src);
}

void drop_if_unused(rnh_t *nh)
{
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}

void forget_route(rtentry_t *rt)
{
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_rt == rt)
		rt->rt_nh->rnh_rt = nullptr;
	rt_free(rt);
}

void remove_redirect(rtb_t *rtb, rtentry_t *old, const struct sockaddr *src)
{
	if (rts_rtlisteners)
		rts_rtreport(rtb, 3, old, nullptr, src);
	rts_rt_ifstate_detach(old);
	rtb_rt_delete(rtb, old);
	forget_route(old);
	nuke_rtb_if_required(rtb);
}

// A redirect route to nh in place of old, or a new one.
int install_redirect(rtb_t *rtb, int plen, const uint8_t *key, rnh_t *nh, rtentry_t *old,
		     const struct sockaddr *src)
{
	rtentry_t *rt = rt_alloc((uint16_t)plen, key, RTT_REDIRECT, 0, 0, nh, nullptr);
	if (rt == nullptr) {
		drop_if_unused(nh);
		return RDS_FAILED;
	}
	int e = old != nullptr ? rtb_rt_change(rtb, old, rt) : rtb_rt_add(rtb, rt);
	if (e != 0) {
		rt_free(rt);
		return RDS_FAILED;
	}
	if (rts_rtlisteners)
		rts_rtreport(rtb, old != nullptr ? 2 : 1, rt, old, src);
	if (old == nullptr) {
		rts_rt_ifstate_attach(rt, rtb->rtb_af);
		return RDS_ADDED;
	}
	rts_rt_ifstate_change(rt, old);
	forget_route(old);
	return RDS_CHANGED;
}

int redirect(rtb_t *rtb, int plen, const struct sockaddr *dst, uint32_t ifindex,
	     const struct sockaddr *gw, const struct sockaddr *src)
{
	if (rtb == nullptr || dst == nullptr || gw == nullptr)
		return RDS_NOROUTE;
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	const uint8_t *key = dst_key(rtb, dst);
	rtentry_t *rt = ops->rn_match(rtb, 1, (uint16_t)plen, key, 0);
	if (!arrived_on_route(rt, ifindex))
		return RDS_NOROUTE;
	if (!from_gateway(rt->rt_nh, src))
		return RDS_NOTGATEWAY;
	rtentry_t *old = nullptr;
	if (rt->rt_plen == plen) {
		if (rt->rt_type != RTT_REDIRECT)
			return RDS_NOTREDIRECT;
		old = rt;
		rt = plen > 0 ? ops->rn_match(rtb, 1, (uint16_t)(plen - 1), key, 0) : nullptr;
	}
	rnh_t *nh = nullptr;
	if (rt_nhfind(rtb, ifindex, (const uint8_t *)gw, 0, 0, 0, 0, nullptr, &nh, nullptr,
		      rtb->rtb_af, 0) != 0 ||
	    nh == nullptr)
		return RDS_NONEXTHOP;
	if (rt != nullptr && rt->rt_nh == nh) {
		drop_if_unused(nh);
		if (old == nullptr)
			return RDS_REDUNDANT;
		remove_redirect(rtb, old, src);
		return RDS_REMOVED;
	}
	return install_redirect(rtb, plen, key, nh, old, src);
}

void copy_counters(rtentry_t *rt, struct rt_stats_rec *st)
{
	if (const struct rt_counters *c = rt_get_counters(rt)) {
		st->rs_bytes = c->rc_bytes;
		st->rs_packets = c->rc_packets;
	}
	st->rs_valid = 1;
}

} // namespace

extern "C" {

int rt_redirect(rtb_t *rtb, int plen, struct sockaddr *dst, uint32_t ifindex,
		struct sockaddr *gw, struct sockaddr *src)
{
	redirect_stats[RDS_RECEIVED]++;
	redirect_stats[redirect(rtb, plen, dst, ifindex, gw, src)]++;
	return 0;
}

void rt_table_register_stats(int af, rt_table_stats_fn fn)
{
	if (af < 1 || af >= RT_AF_MAX)
		panic("rt_table_register_stats bad AF");
	rt_table_stats[af] = (void *)fn;
}

int platform_stats_support(void)
{
	return qvt_re_type != 0 || qvt_is_tamsi_palomyr();
}

// -1 after a platform hook: the caller's reply carries what it filled.
int rt_getstats(rtb_t *rtb, int op, int kind, uint16_t plen, const uint8_t *prefix, uint8_t type,
		uint32_t ifindex, uint16_t data_kind, uint16_t data_word, rtentry_t **out,
		struct rt_stats_rec *st)
{
	rtentry_t *rt;
	if (op == 4)
		rt = rtb_rn_ops(rtb)->rn_find(rtb, plen, prefix, type, ifindex, data_kind, data_word);
	else if (op == 5)
		rt = rt_rtcb_getnext_rt(rtb, plen, prefix, type, ifindex, data_kind, data_word);
	else
		return EOPNOTSUPP;
	if (rt == nullptr)
		return ENOENT;
	if (!(rt->rt_flags & RTF_COUNTERS) && rtb->rtb_af != 50)
		return EPROTONOSUPPORT;
	if (!rts_rtcb_op_ok(current_rtcb, (uint8_t)rt_get_scope(rt), (uint8_t)op))
		return ENOENT;
	st->rs_bytes = st->rs_packets = 0;
	st->rs_valid = 0;
	bool platform = (kind == 2 || kind == 3) && platform_stats_support();
	if (kind == 2 && !platform)
		return EOPNOTSUPP;
	if (platform) {
		auto hook = (rt_table_stats_fn)rt_table_stats[rtb->rtb_af];
		if (hook == nullptr)
			return EPROTONOSUPPORT;
		if (kind == 3)
			copy_counters(rt, st);
		*out = rt;
		int e = hook(rtb, rt, st);
		return e != 0 ? e : -1;
	}
	if (kind == 1 || kind == 3) {
		copy_counters(rt, st);
		st->rs_kind = 3;
		st->rs_word = 0;
	}
	*out = rt;
	return 0;
}

} // extern "C"
