// The IPv4 receive path: start-up of the family, the software queues and
// their interrupts, the hand-off from the link layer (checks, look-up and
// the choice of consumer), the netisr handler that runs the chosen next
// hop, local delivery to the protocols and the mismatch reports.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/link/if_loop.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/link/netisr.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netinet/ip_icmp.h"
#include "netinet/in_proto.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_output.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/reboot.h"
#include "sys/callout.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

#define WEAK __attribute__((weak))

extern "C" {
// Later parts of the stack and of the route layer.
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int flags,
		const void *ext, int extlen) WEAK;
void if_mismatch_notify(int af, struct mbuf *m) WEAK;
// The filter engine.
int in_dfw_match(uint32_t filter, struct mbuf *m, struct iff *iff, struct dfw_instance *ri,
		 int dir, int set_fc, int set_dscp) WEAK;
int ip_firewall_enabled(struct iff *iff) WEAK;
extern int rt_pfe_transit_host WEAK;
// The control blocks' random-port throttle callout.
extern struct callout ipport_callout WEAK;
// Packet capture, when a listener is there.
void bpf_iflmtap(ifl_t *ifl, struct mbuf *m, int dir) WEAK;
void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int dir) WEAK;

struct ip_swqueue option_Q, mismatch_Q, splfwd_Q, splnet_Q, icmp_Q;
int ip_option_rate = 10000;
int ip_mismatch_rate = 10;
int ip_ttl_zero_reject = 1;
// TCP and UDP make sockets that ask for it (IP_IIF_CHECK) take only what
// arrives through the interface that routes back to the source.
extern "C" int ip_iif_restrict;
int ip_iif_restrict = 0;
uint16_t ip_recv_all[256];
void *ip_opt_swi, *ip_fwd_swi, *ip_mismatch_swi;
struct itable32 *in_mtable;

// The services platform's forwarding-engine tag handlers.
struct m_tag *yad_add_update_pfe_tag(struct mbuf *m, void *rtb, void *rt, int flags, void *pcb,
				     int dir) WEAK;
void yad_route_update_pfe_tag(void *nh, struct m_tag *tag) WEAK;
void yad_add_update_pfe_tag_in_ip_frag(struct mbuf *m, int l2len, int dir, void *arg) WEAK;
int yad_parse_cmsg_to_pfe_tag(void *cmsg, struct mbuf *control, struct mbuf *m, int check,
			      int flags) WEAK;

// Platform-dependent hooks of output, fragmentation and control messages.
void *ip_platform_dependent;
ip_output_tag_fn ip_output_platform_dependent_pfe_tag_handler;
ip_nh_tag_fn ip_output_platform_dependent_route_update_pfe_tag_handler;
ip_fragment_tag_fn ip_fragment_platform_dependent_pfe_tag_handler;
void *ip_cmsg_platform_dependent_pfe_tag_handler;
}

namespace {

constexpr int IP_MINHLEN = 20;
constexpr uint32_t RTF_IFRESTRICT = 0x4;
constexpr int TABLE_HOPS_MAX = 16;
constexpr unsigned ROUTE_KEY_BITS = 104;

struct queue_cfg {
	struct ip_swqueue *q;
	int packets;
	int bytes;
	const char *mtx;
};
const queue_cfg queue_cfgs[] = {
	{&option_Q, 200, 200000, "option_inq"},
	{&mismatch_Q, 200, 200000, "mismatch_inq"},
	{&splfwd_Q, 1000, 1000000, "splfwd_inq"},
	{&splnet_Q, 1000, 1000000, nullptr},
	{&icmp_Q, 50, 50000, "icmp_inq"},
};

struct ip_rate_bucket mismatch_bucket;

const wek_props_t *platform_props()
{
	return wek != nullptr ? wek->wek_props : nullptr;
}

inline bool nh_dead(const rnh_t *nh)
{
	return (nh->rnh_flags & RNHF_DEAD) == RNHF_DEAD;
}
inline bool pfe_transit_allowed()
{
	return &rt_pfe_transit_host == nullptr || rt_pfe_transit_host != 0;
}

iff_t *rcv_family(const struct mbuf *m)
{
	return ip_ifl_family(m->m_pkthdr.rcvif);
}

rtb_t *family_table(const iff_t *iff)
{
	return iff != nullptr ? rt_table_get(2, iff->iff_table_id) : nullptr;
}

void q_lock(struct ip_swqueue *q)
{
	if (mtx_initialized(&q->mtx))
		mtx_lock(&q->mtx);
}
void q_unlock(struct ip_swqueue *q)
{
	if (mtx_initialized(&q->mtx))
		mtx_unlock(&q->mtx);
}

// Runs a queue's consumer at once under direct dispatch, else later.
void kick(void *cookie, void (*handler)(void *))
{
	if (netisr_direct)
		handler(nullptr);
	else if (cookie != nullptr)
		swi_sched(cookie, 0);
}

// Queues a referenced packet; a refusal drops both.
void hand_to_queue(struct ip_swqueue *q, struct mbuf *m, rnh_t *nh, void *cookie,
		   void (*handler)(void *))
{
	if (ip_swqueue_enqueue(q, m) != 0) {
		if (nh != nullptr)
			rnh_unref(nh);
		m_freem(m);
		return;
	}
	kick(cookie, handler);
}

// The route for a route key: a usable route, followed through table next
// hops; a route without a next hop for this interface means a mismatch.
rtentry_t *route_for(rtb_t *rtb, const struct ip_route_key *key, uint32_t ifindex,
		     rnh_t **nh_out)
{
	rtentry_t *rt = nullptr;
	*nh_out = nullptr;
	for (int hops = 0; rtb != nullptr && hops <= TABLE_HOPS_MAX; hops++) {
		const uint8_t *k = (const uint8_t *)key + 12 + rtb->rtb_dstoff;
		// The table's index read here, as ip_rtkey_match would read it.
		const void *top = rtb_fwd_index_match(rtb, ROUTE_KEY_BITS);
		rt = top != nullptr ? rn_fwd_answer(top, k) : ip_rtkey_match(rtb, 1, k, ROUTE_KEY_BITS, 0);
		if (rt == nullptr)
			return nullptr;
		rnh_t *nh = rt->rt_nh;
		if ((rt->rt_flags & RTF_IFRESTRICT) && rt->rt_ifindex != ifindex)
			nh = nullptr;
		// A route flagged for it forwards by its final next hop.
		if (nh != nullptr && (rt->rt_flags & RTF_HASH_MEMBER))
			if (rnh_t *f = rt_get_final_nexthop(rt, 1, 0, rtb, 0))
				nh = f;
		if (nh == nullptr || nh->rnh_type != RNH_TABLE) {
			*nh_out = nh;
			return rt;
		}
		rtb = ((struct rnh_table *)nh)->rt_rtb;
	}
	return rt;
}

// Hands a referenced packet to netisr; a drop there frees the packet, so
// the reference goes with it.
// The platform's rate limiter marks IPv4's queue before a dispatch.
void to_netisr(struct mbuf *m, rnh_t *nh)
{
	const wek_props_t *wp = platform_props();
	int e;
	if (netisr_direct) {
		e = netisr_dispatch(NETISR_IP, m);
	} else if (wp != nullptr && wp->ipv4_ratelimit != nullptr &&
		   wp->ipv4_ratelimit(mtod(m, const uint8_t *)) != 0) {
		netratelimit |= 1u << NETISR_IP;
		e = netisr_dispatch(NETISR_IP, m);
	} else {
		e = netisr_queue(NETISR_IP, m);
	}
	if (e != 0)
		rnh_unref(nh);
}


// A looped-back packet counts as input and output on the loopback device
// and on the table's loopback unit when that keeps counters.
void loop_count(ifl_t *lifl, uint32_t len)
{
	void *blocks[2] = {lodev.ifd_devstats, lifl != nullptr ? lifl->ifl_stats : nullptr};
	for (void *b : blocks)
		if (b != nullptr) {
			ifs_add(b, IFS_IBYTES, len);
			ifs_add(b, IFS_OBYTES, len);
			ifs_add(b, IFS_IPACKETS, 1);
			ifs_add(b, IFS_OPACKETS, 1);
		}
}

// The listeners' copy: the packet behind a 4-byte family word, carrying
// the loopback unit's index and the next hop's.
struct mbuf *loop_capture_copy(struct mbuf *m, ifl_t *lifl, rnh_t *nh)
{
	struct mbuf *c = m_copypacket(m, M_NOWAIT);
	if (c != nullptr)
		c = m_prepend(c, 4, M_NOWAIT);
	if (c == nullptr) {
		kern_log(LOG_WARNING, "%s(): couldn't obtain mbuf for bpf encapsulation header\n",
			 "ip_local_input");
		return nullptr;
	}
	c->m_pkthdr.len += 4;
	uint32_t af = 2;
	memcpy(mtod(c, uint8_t *), &af, 4);
	c->m_pkthdr.rcvif = lifl != nullptr ? lifl->ifl_index : null_ifl_idx;
	c->m_pkthdr.ifl_out = nh->rnh_index;
	return c;
}


struct name_search {
	const char *name;
	rtb_t *found;
};
int match_name(void *arg, int, rtb_t *rtb)
{
	auto *ns = (name_search *)arg;
	if (strncmp(rtb->rtb_name, ns->name, sizeof rtb->rtb_name) != 0)
		return 0;
	ns->found = rtb;
	return 1;
}

// The input filter of the receiving family, when filtering applies.
bool input_filter(iff_t *iff, struct mbuf *m, rtb_t **rtb)
{
	static const uint8_t skip[] = {IN_FILTER_KEY};
	if (in_filter_count(iff) == 0 || (ip_firewall_enabled != nullptr && !ip_firewall_enabled(iff)))
		return true;
	uint32_t f = in_filter_find(iff, IN_FILTER_INPUT, skip, 1, nullptr);
	return f == 0 || in_filter_run(f, m, iff, rtb, DFW_DIR_INPUT) == 0;
}

// The receiving table's own input filter; the numbers 65024 to 65279
// are not input filters.
bool table_filter(iff_t *iff, struct mbuf *m, rtb_t **rtb)
{
	uint32_t f = *rtb != nullptr ? (*rtb)->rtb_in_filter : 0;
	if (f == 0 || (f >= 65024 && f <= 65279))
		return true;
	return in_filter_run(f, m, iff, rtb, DFW_DIR_INPUT) == 0;
}

bool private_table(uint16_t id)
{
	return id == 1 || id == 2 || id == 36735 || id == 36736;
}

// The loopback filter of the receiving table (the default table's when
// it has no loopback family), for packets delivered here.
bool loopback_filter(struct mbuf *m)
{
	static const uint8_t skip[] = {IN_FILTER_KEY};
	if (ifl_getnext(&lodev, 0) == nullptr && ifl_find(&lodev, 0) == nullptr)
		return true;
	iff_t *rcv = ip_delivered_family(m);
	if (rcv == nullptr) {
		m_freem(m);
		return false;
	}
	rtb_t *rtb = family_table(rcv);
	if (rtb == nullptr || private_table(rtb->rtb_id))
		return true;
	iff_t *lo = rtb->rtb_loop_iff;
	if (lo == nullptr) {
		rtb_t *def = rt_table_get(2, 0);
		lo = def != nullptr ? def->rtb_loop_iff : nullptr;
	}
	const wek_props_t *wp = platform_props();
	if (lo == nullptr || wp == nullptr || !wp->ip_input_check)
		return true;
	uint32_t f = in_filter_find(lo, IN_FILTER_INPUT, skip, 1, nullptr);
	return f == 0 || in_filter_run(f, m, rcv, nullptr, DFW_DIR_INPUT) == 0;
}

} // namespace

extern "C" {


int in_filter_run(uint32_t filter, struct mbuf *m, struct iff *iff, rtb_t **tbl, int dir)
{
	if (in_dfw_match == nullptr)
		return DFW_ACCEPT; // no filter engine: every filter accepts
	struct dfw_instance ri = {};
	int v = in_dfw_match(filter, m, iff, tbl != nullptr ? &ri : nullptr, dir, 1, 1);
	if (v == DFW_ACCEPT || v == DFW_REJECTED)
		return v;
	if (v == DFW_INSTANCE && tbl != nullptr && ri.di_kind == 1) {
		ri.di_name[sizeof ri.di_name - 1] = 0;
		name_search ns = {ri.di_name, nullptr};
		route_table_walk(match_name, 2, &ns);
		if (ns.found != nullptr) {
			*tbl = ns.found;
			return DFW_ACCEPT;
		}
	}
	m_freem(m);
	return v == DFW_ACCEPT ? DFW_DISCARD : v;
}

int ip_swqueue_enqueue(struct ip_swqueue *q, struct mbuf *m)
{
	q_lock(q);
	if (q->bytes >= q->byte_limit || q->packets >= q->packet_limit) {
		q->drops++;
		q_unlock(q);
		return ENOBUFS;
	}
	m->m_nextpkt = nullptr;
	if (q->tail != nullptr)
		q->tail->m_nextpkt = m;
	else
		q->head = m;
	q->tail = m;
	q->bytes += m->m_pkthdr.len;
	q->packets++;
	q_unlock(q);
	return 0;
}

void ip_rate_refill(struct ip_rate_bucket *b, int rate)
{
	struct timeval now;
	getmicrouptime(&now);
	int64_t elapsed = (int64_t)(now.tv_sec - b->last.tv_sec) * 1000000 +
			  (now.tv_usec - b->last.tv_usec);
	// A clock read behind the last refill (an uptime set back) refills
	// too, rather than starving the bucket until it catches up.
	if (!b->primed || elapsed >= 1000000 || elapsed < 0) {
		b->left = rate;
		b->last = now;
		b->primed = 1;
	}
}

struct mbuf *ip_swqueue_dequeue(struct ip_swqueue *q)
{
	q_lock(q);
	struct mbuf *m = q->head;
	if (m != nullptr) {
		q->head = m->m_nextpkt;
		if (q->head == nullptr)
			q->tail = nullptr;
		m->m_nextpkt = nullptr;
		q->packets--;
		q->bytes -= m->m_pkthdr.len;
		if (q->bytes < 0)
			printf("ifq_len? %d\n", q->bytes);
	}
	q_unlock(q);
	return m;
}

void ip_swqueue_setup(void)
{
	for (const queue_cfg &c : queue_cfgs) {
		c.q->packet_limit = c.packets;
		c.q->byte_limit = c.bytes;
		if (c.mtx != nullptr && !mtx_initialized(&c.q->mtx))
			mtx_init(&c.q->mtx, c.mtx, nullptr, MTX_DEF);
	}
	splnet_Q.rate = 500;
}

// The random-port throttle of the control blocks (in_pcb.cc).
void ipport_tick_start(void) __attribute__((weak));
// Route clones' lock and expiry walk (in_rmx.cc).
void in_rmx_init(void) __attribute__((weak));

void ip_init(void)
{
	in_proto_fixup();
	ip_rttable_init();
	ip_protox_init();
	ip_reass_init();
	if (ipport_tick_start != nullptr)
		ipport_tick_start();
	if (in_rmx_init != nullptr)
		in_rmx_init();
	struct timeval tv;
	getmicrouptime(&tv);
	ip_id = (uint16_t)((tv.tv_sec ^ tv.tv_usec) & 0xffff);
	ip_swqueue_setup();
	ip_nh.nh_handler = ipintr;
	ip_nh.nh_qlimit = 1000;
	ip_nh.nh_burst = 500;
	netisr_register(&ip_nh);
	if (swi_add(nullptr, "ipopt", swi_ipopt, nullptr, 3, 0, &ip_opt_swi) != 0)
		panic("Could not start options handling thread");
	if (swi_add(nullptr, "ipfwd", swi_ipfwd, nullptr, 1, 0, &ip_fwd_swi) != 0)
		panic("Could not start forwarding thread");
	if (swi_add(nullptr, "ipmismatch", swi_ipmismatch, nullptr, 4, 0, &ip_mismatch_swi) != 0)
		panic("Could not start mismatch handling thread");
	struct itable32_params p = {};
	in_mtable = itable32_create(&p);
	if (in_mtable == nullptr)
		panic("Could not create in_mtable");
	ip_choose_platform_hooks(qvt_product_type);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, ip_fini, nullptr, 10000);
}

// At shutdown the random-port throttle stops ticking.
void ip_fini(void *, int)
{
	if (&ipport_callout != nullptr)
		callout_stop(&ipport_callout);
}

// The services platform's products get its tag handlers; every other
// product runs without any.
void ip_choose_platform_hooks(uint32_t product)
{
	static const struct {
		uint16_t lo, hi;
	} services[] = {{52, 62}, {64, 70}, {72, 74}, {79, 79}, {92, 92},
			{102, 106}, {110, 110}, {118, 118}, {125, 125}};
	bool yad = false;
	for (const auto &r : services)
		yad = yad || (product >= r.lo && product <= r.hi);
	ip_platform_dependent = yad ? (void *)ip_l3output_required : nullptr;
	ip_output_platform_dependent_pfe_tag_handler = yad ? yad_add_update_pfe_tag : nullptr;
	ip_output_platform_dependent_route_update_pfe_tag_handler =
	    yad ? yad_route_update_pfe_tag : nullptr;
	ip_fragment_platform_dependent_pfe_tag_handler =
	    yad ? yad_add_update_pfe_tag_in_ip_frag : nullptr;
	ip_cmsg_platform_dependent_pfe_tag_handler =
	    yad ? (void *)yad_parse_cmsg_to_pfe_tag : nullptr;
}

#ifdef HOST_TEST
// Host tests of the link layer stand in their own entry.
__attribute__((weak))
#endif
int ip_recv_input(struct mbuf *m)
{
	ip_recv_input_work(m, 0, nullptr, nullptr, nullptr);
	return 0;
}

void ip_recv_input_work(struct mbuf *m, int lookup_only, struct ip_route_key *key_out,
			rnh_t **nh_out, uint32_t *optbits_out)
{
	ipstat.ips_total++;
	bool local_tag = m_tag_locate(m, 0, PACKET_TAG_LOCAL_DELIVERY, nullptr) != nullptr;
	iff_t *iff = rcv_family(m);
	rtb_t *rtb = family_table(iff);
	if (rtb == nullptr) {
		ipstat.ips_noroute++;
		m_freem(m);
		return;
	}
	struct ip_route_key key;
	int hlen;
	if (ip_check_packet(rtb, iff, &m, &key, &hlen) != 0)
		return;
	const uint8_t *ip = mtod(m, const uint8_t *);
	if (ip_ttl_zero_reject && ip[8] == 0) {
		if (icmp_error != nullptr)
			icmp_error(m, 11, 0, 0, 0, nullptr, 0);
		else
			m_freem(m);
		return;
	}
	uint32_t optbits = hlen > IP_MINHLEN ? ip_scan_options(ip, hlen) : 0;
	m->m_flags |= optbits << IP_OPTBITS_SHIFT;
	if (!input_filter(iff, m, &rtb) || !table_filter(iff, m, &rtb))
		return;
	ip = mtod(m, const uint8_t *);
	rnh_t *nh;
	if (local_tag) {
		nh = rtb->rtb_local_nh;
		if (local_ifl_find(rtb->rtb_id) == nullptr || nh == nullptr) {
			m_freem(m);
			return;
		}
	} else {
		uint32_t ifindex = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
		rtentry_t *rt = route_for(rtb, &key, ifindex, &nh);
		if (rt == nullptr)
			panic("no route in ip_recv_input!");
		if (nh == nullptr) {
			if (lookup_only)
				m_freem(m);
			else
				hand_to_queue(&mismatch_Q, m, nullptr, ip_mismatch_swi, swi_ipmismatch);
			return;
		}
	}
	if (nh_dead(nh)) {
		ipstat.ips_deadnh++;
		if (hlen == IP_MINHLEN) {
			m_freem(m);
			return;
		}
		nh = rtb->rtb_discard_nh;
	}
	if (optbits_out != nullptr)
		*optbits_out = optbits;
	if (nh_out != nullptr)
		*nh_out = nh;
	if (key_out != nullptr)
		*key_out = key;
	if (m_tag_locate(m, 0, PACKET_TAG_FROM_PFE, nullptr) != nullptr && if_nh_is_pfe(nh) &&
	    !pfe_transit_allowed()) {
		ipstat.ips_pfe_transit++;
		m_freem(m);
		return;
	}
	m->m_pkthdr.ifl_out = nh->rnh_index;
	if (lookup_only) {
		m_freem(m);
		return;
	}
	rnh_ref(nh);
	const wek_props_t *wp = platform_props();
	if (wp != nullptr && wp->fastpath_pkt != nullptr && wp->fastpath_pkt(ip) != 0) {
		hand_to_queue(&splfwd_Q, m, nh, ip_fwd_swi, swi_ipfwd);
	} else if (hlen > IP_MINHLEN) {
		hand_to_queue(&option_Q, m, nh, ip_opt_swi, swi_ipopt);
	} else if ((nh->rnh_flags & RNHF_DEFER) && !(ip_recv_all[ip[9]] != 0 && ip[8] <= 1)) {
		hand_to_queue(&splfwd_Q, m, nh, ip_fwd_swi, swi_ipfwd);
	} else {
		to_netisr(m, nh);
	}
}

void ipintr(struct mbuf *m)
{
	rtb_t *rtb = family_table(ip_delivered_family(m));
	rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.ifl_out);
	if (nh == nullptr) {
		m_freem(m);
		return;
	}
	const uint8_t *ip = mtod(m, const uint8_t *);
	if (nh_dead(nh)) {
		m_freem(m);
	} else if (m->m_len >= IP_MINHLEN && ip[8] <= 1 && ip_recv_all[ip[9]] != 0) {
		if (rtb != nullptr && rtb->rtb_recv_nh != nullptr)
			ip_input(rtb->rtb_recv_nh, m, 1);
		else
			m_freem(m);
	} else {
		rnh_count_packet(nh, (uint32_t)m->m_pkthdr.len);
		if (ip_rtb_tlv_on() && rtb != nullptr &&
		    ip_tag_set_rtb_l3domain(m, rtb->rtb_l3domain) != 0)
			m_freem(m);
		else
			nh->rnh_output(nh, m, 1);
	}
	rnh_unref(nh);
}

int ip_input(rnh_t *nh, struct mbuf *m, int flags)
{
	if (flags & 0x2)
		return ip_local_input(m, nh);
	if (!loopback_filter(m))
		return 1;
	const uint8_t *ip = mtod(m, const uint8_t *);
	int hlen = (ip[0] & 0xf) * 4;
	uint16_t off = (uint16_t)(ip[6] << 8 | ip[7]);
	if (off & 0x3fff) {
		if (maxnipq == 0) {
			ipstat.ips_fragments++;
			ipstat.ips_fragdropped++;
			m_freem(m);
			return 0;
		}
		if ((m = ip_reass(m, hlen)) == nullptr)
			return 0;
		ip = mtod(m, const uint8_t *);
		hlen = (ip[0] & 0xf) * 4;
	}
	ipstat.ips_delivered++;
	struct protosw *pr = &inetsw[ip_protox[ip[9]]];
	if (pr->pr_input == nullptr) {
		ipstat.ips_delivered--;
		ipstat.ips_noproto++;
		m_freem(m);
		return 0;
	}
	pr->pr_input(m, hlen);
	return 0;
}

int ip_local_input(struct mbuf *m, rnh_t *nh)
{
	rtb_t *rtb = rt_table_get(2, nh->rnh_table_id);
	ifl_t *lifl = rtb != nullptr && rtb->rtb_loop_iff != nullptr ? rtb->rtb_loop_iff->iff_ifl
								       : nullptr;
	loop_count(lifl, (uint32_t)m->m_pkthdr.len);
	m->m_pkthdr.ifl_out = nh->rnh_index;
	rnh_ref(nh);
	// The listeners' copy is taken while the packet is still ours.
	bool ifl_tap = lifl != nullptr && lifl->ifl_bpf != nullptr && bpf_iflmtap != nullptr;
	bool dev_tap = !ifl_tap && lodev.ifd_bpf != nullptr && bpf_ifdmtap != nullptr;
	struct mbuf *c = ifl_tap || dev_tap ? loop_capture_copy(m, lifl, nh) : nullptr;
	to_netisr(m, nh);
	if (c != nullptr) {
		if (ifl_tap)
			bpf_iflmtap(lifl, c, 3);
		else
			bpf_ifdmtap(&lodev, c, 3);
		m_freem(c);
	}
	return 0;
}

void swi_ipmismatch(void *)
{
	ip_rate_refill(&mismatch_bucket, ip_mismatch_rate);
	while (struct mbuf *m = ip_swqueue_dequeue(&mismatch_Q)) {
		if (mismatch_bucket.left > 0) {
			mismatch_bucket.left--;
			if (if_mismatch_notify != nullptr)
				if_mismatch_notify(2, m);
		}
		m_freem(m);
	}
}

static int sysctl_netinet_net_queue_maxlen(SYSCTL_HANDLER_ARGS)
{
	u_int q = 0;
	netisr_getqlimit(&ip_nh, &q);
	int val = (int)q;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val <= 0)
		return EINVAL;
	return netisr_setqlimit(&ip_nh, (u_int)val);
}

static int sysctl_netinet_net_queue_drops(SYSCTL_HANDLER_ARGS)
{
	uint64_t drops = 0;
	netisr_getqdrops(&ip_nh, &drops);
	int val = (int)drops;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val != 0)
		return EINVAL;
	netisr_clearqdrops(&ip_nh);
	return 0;
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_PROC(_net_inet_ip, 8, net_Q_maxlen, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_netinet_net_queue_maxlen, "I", "Maximum size of the IP input queue");
SYSCTL_PROC(_net_inet_ip, 9, net_Q_drops, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_netinet_net_queue_drops, "I",
	    "Number of packets dropped from the IP input queue");
SYSCTL_INT(_net_inet_ip, 10, option_Q_maxlen, CTLFLAG_RW, &option_Q.byte_limit, 0, "");
SYSCTL_UINT(_net_inet_ip, 11, option_Q_drops, CTLFLAG_RD, &option_Q.drops, 0, "");
SYSCTL_INT(_net_inet_ip, 12, icmp_Q_maxlen, CTLFLAG_RW, &icmp_Q.byte_limit, 0, "");
SYSCTL_UINT(_net_inet_ip, 13, icmp_Q_drops, CTLFLAG_RD, &icmp_Q.drops, 0, "");
SYSCTL_STRUCT(_net_inet_ip, 15, stats, CTLFLAG_RD, &ipstat, ipstat, "IP statistics");
SYSCTL_INT(_net_inet_ip, 20, mismatch_Q_maxlen, CTLFLAG_RW, &mismatch_Q.byte_limit, 0, "");
SYSCTL_UINT(_net_inet_ip, 21, mismatch_Q_drops, CTLFLAG_RD, &mismatch_Q.drops, 0, "");
SYSCTL_INT(_net_inet_ip, 22, mismatch_rate, CTLFLAG_RW, &ip_mismatch_rate, 0,
	   "Maximum number of mismatched packets processed per second");
SYSCTL_INT(_net_inet_ip, 25, splfwd_Q_maxlen, CTLFLAG_RW, &splfwd_Q.byte_limit, 0, "");
SYSCTL_UINT(_net_inet_ip, 26, splfwd_Q_drops, CTLFLAG_RD, &splfwd_Q.drops, 0, "");
SYSCTL_INT(_net_inet_ip, 27, net_Q_rate, CTLFLAG_RW, &splnet_Q.rate, 0, "");
int ipnoneighborlearn;
SYSCTL_INT(_net_inet_ip, 28, noneighborlearn, CTLFLAG_RW, &ipnoneighborlearn, 0,
	   "Do not learn neighbours from ARP");
SYSCTL_INT(_net_inet_ip, OID_AUTO, option_rate, CTLFLAG_RW, &ip_option_rate, 0,
	   "Maximum number of option packets processed per second");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_iif_restrict, CTLFLAG_RW, &ip_iif_restrict, 0,
	   "Sockets asking for it take packets only from the interface routing back to the source");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_ttl_zero_reject, CTLFLAG_RW, &ip_ttl_zero_reject, 0,
	   "Discard incoming IP packets with TTL zero, sending an ICMP error back to the source");
