// Resolve routes: the first packet to each host of a resolve route asks
// the route's owner to resolve it, and until the owner answers a clone
// host route with a hold next hop keeps a few packets. Holds expire in
// order from one timer.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/rtresolve.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

extern "C" {

// Keeps packets for the hosts of a resolve route while the route's owner looks for the host.
// rtr_output builds the host key, sends through another matching route if there is one, else calls
// the owner's rr_resolve, and if that yields no route puts the packet on a hold next hop behind a
// clone route. Later packets reach the hold through rtr_hold_output; rtr_clone_change hands them
// to the real next hop, or rtr_do_timeout frees them. Holds share rtr_timeout_list, sorted by
// expiry, and one callout. A clone route is deleted before its hold is released.
struct rt_data rtr_data = {nullptr, rtr_clone_change, 3, 0, 0};
struct rtr_tlink rtr_timeout_list = {&rtr_timeout_list, &rtr_timeout_list};
// Uptime second the callout is armed for; 0 means that no callout is pending, which disarm and
// rtr_timeout test.
uint32_t rtr_timeout_time;
static struct callout_handle rtr_thandle;
uint32_t rtr_hold_discard;
uint32_t rtr_resolve_cnt;
uint32_t rtr_stats[RTR_STATS_WORDS];

SYSCTL_UINT(_net, OID_AUTO, rtr_hold_discard, CTLFLAG_RD, &rtr_hold_discard, 0,
	    "get hold nh drop");
SYSCTL_UINT(_net, OID_AUTO, rtr_resolve_cnt, CTLFLAG_RD, &rtr_resolve_cnt, 0,
	    "get resolve count");

} // extern "C"

namespace {

struct rtr_rnh *as_rr(rnh_t *nh)
{
	return (struct rtr_rnh *)nh;
}

struct rtr_hold *as_hold(rnh_t *nh)
{
	return (struct rtr_hold *)nh;
}

struct rtr_hold *hold_of_link(struct rtr_tlink *l)
{
	return (struct rtr_hold *)((char *)l - offsetof(struct rtr_hold, rh_link));
}

// The statistics words count only group and all-ones destinations.
bool mcast_key(const uint8_t *key, uint16_t plen)
{
	return plen >= 8 && ((key[0] >= 224 && key[0] <= 239) || key[0] == 255);
}

void count(int word, const uint8_t *key, uint16_t plen)
{
	if (mcast_key(key, plen))
		rtr_stats[word]++;
}

int drop(struct mbuf *m, int error)
{
	if (m != nullptr) {
		m_freem(m);
		rtr_hold_discard++;
	}
	return error;
}

uint32_t rcvif_of(const struct mbuf *m)
{
	return m != nullptr && (m->m_flags & M_PKTHDR) ? m->m_pkthdr.rcvif : 0;
}

iff_t *iff_at(int af, uint32_t ifl_index)
{
	if (af < 1 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[af], ifl_index);
}

int scope_of_iff(const iff_t *iff)
{
	if (iff->iff_scope & IFF_SCOPE_PRIVATE)
		return RNH_SCOPE_PRIVATE;
	return (iff->iff_scope & IFF_SCOPE_LOCAL) ? RNH_SCOPE_CHASSIS_LOCAL : RNH_SCOPE_REGULAR;
}

// Sends through a route found for the packet; a route bound to one
// receiving unit takes only that unit's packets.
int send_via(rtentry_t *rt, struct mbuf *m, int flags)
{
	rnh_t *nh = rt->rt_nh;
	if (nh == nullptr || nh->rnh_output == nullptr ||
	    ((rt->rt_flags & RTF_IFCHECK) && rt->rt_ifindex != rcvif_of(m)))
		return drop(m, 0);
	return nh->rnh_output(nh, m, flags);
}

void tlist_remove(struct rtr_hold *h)
{
	struct rtr_tlink *l = &h->rh_link;
	// A null link means off the list, so a second removal does nothing; rtr_clone_change unlinks a
	// hold before hold_release does it again. hold_alloc sets no link, so a fresh hold depends on
	// zeroed memory.
	if (l->tl_next == nullptr)
		return;
	l->tl_prev->tl_next = l->tl_next;
	l->tl_next->tl_prev = l->tl_prev;
	l->tl_next = l->tl_prev = nullptr;
}

void tlist_insert_after(struct rtr_tlink *at, struct rtr_hold *h)
{
	struct rtr_tlink *l = &h->rh_link;
	l->tl_prev = at;
	l->tl_next = at->tl_next;
	at->tl_next->tl_prev = l;
	at->tl_next = l;
}

void arm(uint32_t expire, uint32_t seconds)
{
	rtr_timeout_time = expire;
	rtr_thandle = timeout(rtr_do_timeout, nullptr, (int)(seconds * (uint32_t)hz));
}

void disarm()
{
	if (rtr_timeout_time != 0)
		untimeout(rtr_do_timeout, nullptr, rtr_thandle);
	rtr_timeout_time = 0;
	rtr_thandle.callout = nullptr;
}

void free_queue(struct rtr_hold *h)
{
	struct mbuf *m = h->rh_head;
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = n;
	}
	h->rh_head = h->rh_tail = nullptr;
	h->rh_qlen = 0;
}

// Ends a hold whose clone route is already gone or going: off the
// timeout list, its packets and group record freed, detached.
void hold_release(struct rtr_hold *h)
{
	tlist_remove(h);
	free_queue(h);
	free(h->rh_mcast, M_RTNEXTHOP);
	h->rh_mcast = nullptr;
	rnh_detach(&h->rh_common);
}

void delete_clone(struct rtr_hold *h)
{
	rtentry_t *clone = h->rh_common.rnh_rt;
	if (clone != nullptr)
		rt_delete(h->rh_rtb, clone);
}

// A new hold next hop for a host of a resolve next hop, with the packet
// (when given) as its only one; attached, not yet behind a route.
struct rtr_hold *hold_alloc(struct rtr_rnh *r, struct mbuf *m)
{
	rnh_t *rnh = &r->rr_common;
	auto *h = (struct rtr_hold *)rnh_alloc2(sizeof(struct rtr_hold), 0, rnh_get_scope(rnh));
	if (h == nullptr)
		return nullptr;
	rnh_t *nh = &h->rh_common;
	nh->rnh_type = RNH_HOLD;
	nh->rnh_flags = RNHF_DEFER;
	nh->rnh_output = rtr_hold_output;
	nh->rnh_iff = iff_at(r->rr_rtb->rtb_af, 0);
	nh->rnh_table_id = r->rr_rtb->rtb_id;
	h->rh_rnh = r;
	// Copied because the resolve next hop may go before the hold; rtr_clone_change passes this
	// index on without reading through rh_rnh.
	h->rh_rnh_index = rnh->rnh_index;
	h->rh_rtb = r->rr_rtb;
	h->rh_qlimit = r->rr_qlimit;
	if (m != nullptr) {
		// With a limit of 0 the packet is dropped and counted, yet the hold is still made, so its
		// clone route catches later packets and the owner is not asked again for every one.
		if (h->rh_qlimit != 0) {
			m->m_nextpkt = nullptr;
			h->rh_head = h->rh_tail = m;
			h->rh_qlen = 1;
		} else {
			drop(m, 0);
		}
	}
	rnh_attach(nh);
	return h;
}

// The clone route of a new hold; NULL (hold gone) when it cannot be added.
rtentry_t *hold_route(struct rtr_hold *h, uint16_t plen, const uint8_t *dst, uint32_t rcvif)
{
	rtentry_t *rt = rt_add(h->rh_rtb, plen, dst, 0, RTT_CLONE, 0, 0, &h->rh_common, &rtr_data);
	if (rt == nullptr) {
		// free_queue does not count, so a queued packet is counted here before hold_release frees
		// it.
		rtr_hold_discard += h->rh_qlen;
		hold_release(h);
		return nullptr;
	}
	h->rh_common.rnh_rt = rt;
	if (rt_route_is_multicast(h->rh_rtb->rtb_af, rt)) {
		// Three slots for receiving units, 0 meaning empty. A failed allocation is tolerated:
		// rh_mcast stays NULL and rtr_hold_output then skips hold_mcast_note.
		h->rh_mcast = (uint32_t *)malloc(3 * sizeof(uint32_t), M_RTNEXTHOP,
						 M_NOWAIT | M_ZERO);
		if (h->rh_mcast != nullptr)
			h->rh_mcast[0] = rcvif;
	}
	rtr_timeout(h, h->rh_rnh->rr_timeout);
	return rt;
}

// The receiving units a group hold has seen: a new one is remembered and
// the group's resolve route is asked again for it.
void hold_mcast_note(struct rtr_hold *h, uint32_t rcvif)
{
	uint32_t *w = h->rh_mcast;
	if (w[0] == rcvif || w[1] == rcvif || w[2] == rcvif)
		return;
	// The first empty slot is used, and with none left rcvif % 3 picks the one to overwrite: with
	// {5, 7, 9}, unit 12 goes to slot 0 and replaces 5. A later packet from 5 counts as new once
	// more.
	int slot = w[0] == 0 ? 0 : w[1] == 0 ? 1 : w[2] == 0 ? 2 : (int)(rcvif % 3);
	w[slot] = rcvif;
	rtentry_t *clone = h->rh_common.rnh_rt;
	if (clone == nullptr)
		return;
	const uint8_t *key = (const uint8_t *)clone->rt_prefix;
	// The clone itself points at the hold, so the resolve next hop is looked up afresh and not
	// taken from rh_rnh, which may be gone.
	rtentry_t *best = rtb_rn_ops(h->rh_rtb)->rn_match(h->rh_rtb, 2, clone->rt_plen, key, 0);
	if (best == nullptr || best->rt_nh == nullptr || best->rt_nh->rnh_type != RNH_RESOLVE)
		return;
	struct rtr_rnh *r = as_rr(best->rt_nh);
	if (r->rr_resolve != nullptr &&
	    r->rr_resolve(r->rr_arg, best->rt_nh, rcvif, clone->rt_plen, key, nullptr) == 0)
		rtr_resolve_cnt++;
}

// Host routes no longer than the family's addresses (the length comes from
// the daemon's message).
bool host_plen_ok(const rtb_t *rtb, uint16_t route_plen, uint16_t host_plen)
{
	// The host length must exceed the route's, fit the RTR_KEYMAX byte buffer that rtr_output
	// fills (256 bits), and fit the family when its limit is known. In a 32-bit family 24 with 32
	// passes, while 32 with 32 or 24 with 64 is refused.
	const struct route_procs *p = rtb->rtb_procs;
	return route_plen < host_plen && host_plen <= 8 * RTR_KEYMAX &&
	       (p == nullptr || host_plen <= p->rp_addrbits);
}

bool replica_request(void)
{
	return IS_REPLICATED() && curthread->td_intr_nesting_level == 0 &&
	       current_rtcb != nullptr && current_rtcb->rtcb_req_flag &&
	       current_rtcb->rtcb_addi != nullptr;
}

void token_alloc(rnh_t *nh)
{
	struct hw_token_procs *p = hw_token_procs;
	uint32_t token = 0;
	if (p != nullptr && p->needed != nullptr && p->needed(nh) && p->alloc != nullptr &&
	    p->alloc(nh, &token, 0) == 0)
		nh->rnh_hw_id = token;
}

void token_release(rnh_t *nh)
{
	struct hw_token_procs *p = hw_token_procs;
	if (p != nullptr && p->needed != nullptr && p->needed(nh) && p->release != nullptr)
		p->release(nh);
}

} // namespace

extern "C" {

int rtr_is_hold(const rnh_t *nh)
{
	// The type alone is not enough: ARP neighbours use RNH_HOLD too, and casting one to rtr_hold
	// would read the wrong fields. The output function tells them apart.
	return nh != nullptr && nh->rnh_type == RNH_HOLD && nh->rnh_output == rtr_hold_output;
}

rnh_t *rtr_nhalloc(rtb_t *rtb, iff_t *iff, void *ll, uint32_t index, uint8_t flags,
		   const struct rtr_config *cfg, rtr_resolve_fn fn, void *arg)
{
	int scope = scope_of_iff(iff);
	auto *r = (struct rtr_rnh *)rnh_alloc2(sizeof(struct rtr_rnh), index, scope);
	if (r == nullptr)
		return nullptr;
	rnh_t *nh = &r->rr_common;
	nh->rnh_output = rtr_output;
	nh->rnh_iff = iff;
	nh->rnh_ll = ll;
	nh->rnh_type = RNH_RESOLVE;
	nh->rnh_table_id = rtb->rtb_id;
	nh->rnh_flags = flags;
	r->rr_plen = cfg->rc_param.rp_plen;
	r->rr_qlimit = cfg->rc_param.rp_qlimit;
	r->rr_timeout = cfg->rc_param.rp_timeout != 0 ? cfg->rc_param.rp_timeout : RTR_DEF_TIMEOUT;
	r->rr_resolve = fn;
	r->rr_arg = arg;
	r->rr_rtb = rtb;
	rnh_attach(nh);
	return nh;
}

rtentry_t *rtr_add(rtb_t *rtb, uint16_t plen, const uint8_t *key, uint8_t type,
		   uint32_t ifl_index, uint8_t flags, void *ll, const struct rtr_config *cfg,
		   rtr_resolve_fn fn, void *arg)
{
	if (rtb->rtb_af < 1 || rtb->rtb_af > 75)
		return nullptr;
	iff_t *iff = iff_at(rtb->rtb_af, ifl_index);
	if (iff == nullptr)
		return nullptr;
	if (plen >= cfg->rc_param.rp_plen)
		panic("rtr_add parameter plen");
	if (!host_plen_ok(rtb, plen, cfg->rc_param.rp_plen))
		return nullptr;
	uint32_t index = 0;
	if (replica_request()) {
		// A replica takes the master's index from an object-index list,
		// which only route requests carry.
		if (current_rtcb->rtcb_type != 8) {
			kern_log(LOG_ERR, "%s: resolve route outside a route request\n", "rtr_add");
			return nullptr;
		}
		index = ((const struct if_addi_entry *)current_rtcb->rtcb_addi)[0].value;
	}
	rnh_t *nh = rtr_nhalloc(rtb, iff, ll, index, flags, cfg, fn, arg);
	if (nh == nullptr)
		return nullptr;
	// Held across the add: a failed add must not free a counted one.
	nh->rnh_refcnt++;
	rtentry_t *rt = rt_add(rtb, plen, key, 0, type, ifl_index, 0, nh, nullptr);
	nh->rnh_refcnt--;
	if (rt == nullptr) {
		rnh_free(nh);
		return nullptr;
	}
	nh->rnh_rt = rt;
	if (!(flags & RNHF_REFCNT))
		rnh_change(nh);
	// Asked for only once the route is in, so the failure paths above have no token to give back.
	token_alloc(nh);
	return rt;
}

int rtr_nhrequest(rtb_t *rtb, uint16_t plen, int op, uint32_t index,
		  const struct rtr_config *cfg, rnh_t **out)
{
	*out = nullptr;
	if (op != RTR_NHREQ_MAKE || !host_plen_ok(rtb, plen, cfg->rc_param.rp_plen))
		return EINVAL;
	ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, rtb->rtb_af) : nullptr;
	if (iff == nullptr)
		return ENOPROTOOPT;
	// On a replicated system a repeated request for an index that is already a resolve next hop of
	// this table returns that one; cfg is not applied to it.
	if (IS_REPLICATED() && index != 0) {
		rnh_t *have = rnh_lookup_check(index);
		if (have != nullptr && have->rnh_type == RNH_RESOLVE && as_rr(have)->rr_rtb == rtb) {
			*out = have;
			return 0;
		}
	}
	rnh_t *nh = rtr_nhalloc(rtb, iff, nullptr, index, RNHF_REFCNT, cfg, cfg->rc_resolve,
				cfg->rc_arg);
	if (nh == nullptr)
		return ENOMEM;
	if (rtb->rtb_id != 0) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_TABLE_REF;
	}
	*out = nh;
	return 0;
}

int rtr_output(rnh_t *nh, struct mbuf *m, int flags)
{
	struct rtr_rnh *r = as_rr(nh);
	rtb_t *rtb = r->rr_rtb;
	auto prefix = rtb->rtb_procs != nullptr
			  ? (int (*)(rtb_t *, struct mbuf *, int, uint8_t *))rtb->rtb_procs->rp_prefix
			  : nullptr;
	if (prefix == nullptr)
		return drop(m, ENOPROTOOPT);
	uint8_t dst[RTR_KEYMAX] = {};
	if (r->rr_plen > 8 * sizeof(dst))
		return drop(m, EINVAL);
	if (int e = prefix(rtb, m, r->rr_plen, dst))
		return drop(m, e);
	// Flag 0x2 skips the lookup. Without it, a route to a different next hop, such as a hold's
	// clone or the host's real route, takes the packet; a route back to nh must not, or the output
	// would call itself.
	if (!(flags & 0x2)) {
		rtentry_t *rt = rtb_rn_ops(rtb)->rn_match(rtb, 2, r->rr_plen, dst, 0);
		if (rt != nullptr && rt->rt_nh != nh)
			return send_via(rt, m, flags);
	}
	uint32_t rcvif = rcvif_of(m);
	rtentry_t *got = nullptr;
	if (r->rr_resolve != nullptr) {
		if (int e = r->rr_resolve(r->rr_arg, nh, rcvif, r->rr_plen, dst, &got))
			return drop(m, e);
		rtr_resolve_cnt++;
		// The resolve route itself is no answer: it would loop.
		if (got != nullptr && got->rt_nh != nh)
			return send_via(got, m, flags);
	}
	// A host already held (the caller skipped the lookup) queues there:
	// the table would take a second clone of the same key.
	if (rtentry_t *c = rtb_rn_ops(rtb)->rn_find(rtb, r->rr_plen, dst, RTT_CLONE, 0,
						    rtr_data.rd_kind, rtr_data.rd_word))
		return send_via(c, m, flags);
	struct rtr_hold *h = hold_alloc(r, m);
	if (h == nullptr)
		return drop(m, ENOMEM);
	// The packet is taken care of either way, queued in the hold or freed by hold_alloc or
	// hold_release, so it must not be dropped again here.
	return hold_route(h, r->rr_plen, dst, rcvif) != nullptr ? 0 : ENOMEM;
}

// Asks for a host without a packet, in much the same steps as rtr_output. It returns the owner's
// route, an existing clone or the clone of a new empty hold; NULL also covers a host already
// served by another next hop.
rtentry_t *rtr_resolve(rnh_t *nh, uint16_t plen, uint32_t rcvif, const uint8_t *dst)
{
	struct rtr_rnh *r = as_rr(nh);
	rtb_t *rtb = r->rr_rtb;
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	if (plen != r->rr_plen) {
		count(RTR_ST_PLEN, dst, plen);
		return nullptr;
	}
	rtentry_t *rt = ops->rn_match(rtb, 2, plen, dst, 0);
	if (rt == nullptr) {
		count(RTR_ST_NOROUTE, dst, plen);
		return nullptr;
	}
	if (rt->rt_nh != nh)
		return nullptr;
	if (qvt_cap_p != nullptr && qvt_cap_p[7] != 0)
		return nullptr;
	rtentry_t *got = nullptr;
	if (r->rr_resolve == nullptr || r->rr_resolve(r->rr_arg, nh, rcvif, plen, dst, &got) != 0)
		return nullptr;
	rtr_resolve_cnt++;
	if (got != nullptr)
		return got;
	rtentry_t *clone = ops->rn_find(rtb, plen, dst, RTT_CLONE, 0, rtr_data.rd_kind,
					rtr_data.rd_word);
	if (clone != nullptr)
		return clone;
	struct rtr_hold *h = hold_alloc(r, nullptr);
	if (h == nullptr) {
		count(RTR_ST_NOHOLD, dst, plen);
		return nullptr;
	}
	clone = hold_route(h, plen, dst, rcvif);
	if (clone == nullptr)
		count(RTR_ST_NOCLONE, dst, plen);
	return clone;
}

int rtr_hold_output(rnh_t *nh, struct mbuf *m, int)
{
	struct rtr_hold *h = as_hold(nh);
	if (m == nullptr)
		return 0;
	if (h->rh_mcast != nullptr && rcvif_of(m) != 0)
		hold_mcast_note(h, rcvif_of(m));
	m->m_nextpkt = nullptr;
	if (h->rh_head == nullptr) {
		if (h->rh_qlimit == 0)
			return drop(m, 0);
		h->rh_head = h->rh_tail = m;
		h->rh_qlen = 1;
		return 0;
	}
	// Appending before trimming keeps the list from running empty: with a limit of 2 and A, B
	// queued, C makes A, B, C, then A is dropped and the length stays 2. The oldest packet is the
	// one lost.
	h->rh_tail->m_nextpkt = m;
	h->rh_tail = m;
	if (h->rh_qlen >= h->rh_qlimit) {
		struct mbuf *old = h->rh_head;
		h->rh_head = old->m_nextpkt;
		old->m_nextpkt = nullptr;
		drop(old, 0);
	} else {
		h->rh_qlen++;
	}
	return 0;
}

// Returns 0 if the clone is not a hold's, 1 if the hold stays, and 2 if clone and hold are gone. A
// null nh means there is no replacement, and the packets are freed.
int rtr_clone_change(rtb_t *rtb, int, rtentry_t *clone, rnh_t *nh)
{
	rnh_t *old = clone->rt_nh;
	if (!rtr_is_hold(old))
		return 0;
	struct rtr_hold *h = as_hold(old);
	// Another resolve next hop is no answer for the host, so the hold stays. rh_rnh serves for its
	// address only, since what it points to may already be freed.
	if (nh != nullptr && (nh == &h->rh_rnh->rr_common || nh->rnh_type == RNH_RESOLVE))
		return 1;
	// The lookup structure hands clones their new parent's next hop while
	// it walks its lists; deleting one under that walk would pull the
	// list from under it, so the hold waits for its owner or its expiry.
	if (rtb->rtb_flags & RTBF_REWIRE)
		return 1;
	const uint8_t *key = (const uint8_t *)clone->rt_prefix;
	count(RTR_ST_CHANGED, key, clone->rt_plen);
	if (nh != nullptr)
		rts_rnh_resolve_ifstate_attach(clone, nh, h->rh_rnh_index, nullptr);
	rt_delete(rtb, clone);
	tlist_remove(h);
	// The queue is taken off the hold before sending, so output that gets back to this code finds
	// it empty and no packet is sent or freed twice.
	struct mbuf *m = h->rh_head;
	h->rh_head = h->rh_tail = nullptr;
	h->rh_qlen = 0;
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		// Bit 0x2 makes rtr_output skip its lookup; packets without a receiving unit carry it,
		// while 5 leaves it clear.
		if (nh != nullptr && nh->rnh_output != nullptr)
			nh->rnh_output(nh, m, rcvif_of(m) != 0 ? 5 : 2);
		else
			m_freem(m);
		m = n;
	}
	hold_release(h);
	return 2;
}

void rtr_delete(rtb_t *rtb, rtentry_t *rt)
{
	rnh_t *nh = rt->rt_nh;
	uint8_t flags = nh != nullptr ? nh->rnh_flags : 0;
	// Held across the delete: a counted next hop may go with the route.
	if (nh != nullptr)
		nh->rnh_refcnt++;
	rt_delete(rtb, rt);
	if (nh == nullptr)
		return;
	token_release(nh);
	nh->rnh_refcnt--;
	// An uncounted next hop goes with the route; a counted one goes only when nothing else refers
	// to it any more.
	if (!(flags & RNHF_REFCNT))
		rnh_detach(nh);
	else if (nh->rnh_refcnt == 0)
		rnh_noref(nh);
}

void rtr_delete_before_timeout(rtentry_t *clone)
{
	if (clone == nullptr || !rtr_is_hold(clone->rt_nh))
		return;
	struct rtr_hold *h = as_hold(clone->rt_nh);
	iff_t *iff = h->rh_common.rnh_iff;
	// A family without a unit of index 0 leaves the hold without one.
	rtb_t *rtb = iff != nullptr ? rt_table_get(iff->iff_af, h->rh_common.rnh_table_id)
				    : h->rh_rtb;
	if (rtb == nullptr)
		panic("%s(): rtb is NULL\n", "rtr_delete_before_timeout");
	rt_delete(rtb, clone);
	hold_release(h);
}

void rtr_timeout(struct rtr_hold *h, uint32_t seconds)
{
	uint32_t now = (uint32_t)time_uptime;
	h->rh_expire = now + seconds;
	tlist_remove(h);
	// With no callout armed the list is empty, because rtr_do_timeout re-arms while holds remain,
	// so the hold can go right behind the head.
	if (rtr_timeout_time == 0) {
		tlist_insert_after(&rtr_timeout_list, h);
		arm(h->rh_expire, seconds);
		return;
	}
	struct rtr_tlink *at = rtr_timeout_list.tl_prev;
	while (at != &rtr_timeout_list && hold_of_link(at)->rh_expire > h->rh_expire)
		at = at->tl_prev;
	tlist_insert_after(at, h);
	// A gain of one second or less is not worth a new callout: with the callout armed for 110, a
	// hold due at 109 waits for it, while one due at 108 re-arms.
	if (at == &rtr_timeout_list && h->rh_expire + 1 < rtr_timeout_time) {
		disarm();
		arm(h->rh_expire, seconds);
	}
}

void rtr_do_timeout(void *)
{
	mtx_lock(&Giant);
	disarm();
	uint32_t now = (uint32_t)time_uptime;
	struct rtr_tlink *l;
	// The first link is read afresh each round because releasing a hold unlinks it. With holds due
	// at 100, 100 and 103 and an uptime of 100, two go and the callout is armed for 103, 3 seconds
	// ahead.
	while ((l = rtr_timeout_list.tl_next) != &rtr_timeout_list &&
	       hold_of_link(l)->rh_expire <= now) {
		struct rtr_hold *h = hold_of_link(l);
		rtentry_t *clone = h->rh_common.rnh_rt;
		if (clone != nullptr)
			count(RTR_ST_EXPIRED, (const uint8_t *)clone->rt_prefix, clone->rt_plen);
		delete_clone(h);
		hold_release(h);
		now = (uint32_t)time_uptime;
	}
	if (l != &rtr_timeout_list) {
		uint32_t expire = hold_of_link(l)->rh_expire;
		if (expire > now)
			arm(expire, expire - now);
		else
			arm(now + 1, 1);
	}
	mtx_unlock(&Giant);
}

int rtr_user_delete(rtb_t *, rtentry_t *rt)
{
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_type != RNH_RESOLVE)
		return 0;
	struct rtr_rnh *r = as_rr(nh);
	if (r->rr_resolve == nullptr)
		return 0;
	// Only rr_arg and the next hop are real here; the null destination sets a client's delete
	// apart from a request for a host. The owner's errno goes back to the caller.
	return r->rr_resolve(r->rr_arg, nh, 0, 0, nullptr, nullptr);
}

void rtr_detach_nh_ident(rtentry_t *rt)
{
	if (!IS_REPLICATED() || rt == nullptr || rt->rt_nh == nullptr ||
	    rt->rt_nh->rnh_type != RNH_RESOLVE)
		return;
	as_rr(rt->rt_nh)->rr_arg = nullptr;
}

} // extern "C"
