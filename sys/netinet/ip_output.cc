// IPv4 output of packets this host originates: the table and route, the
// identifier, local-traffic marking, the header checksum, source-route
// and timestamp options, and the next hop's output with flag 2. Also the
// link procedures' helpers: output features, fragmentation and the
// sending of a fragment list.

#include "netinet/ip_output.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_stack.h"
#include "net/link/if_loop.h"
#include "net/route/route.h"
#include "netinet/in_cksum.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "net/nexthop/nhid.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int flags,
		const void *ext, int extlen)
    __attribute__((weak));
int ip_firewall_enabled(struct iff *iff) __attribute__((weak));

uint32_t lt_dscp;
// Header defaults of the packets sockets send.
int ip_defttl = 64;
int ip_mcast_ttl = 1;
int ip_deftos;
}

namespace {

constexpr int IP_MINHLEN = 20;
constexpr uint32_t RTF_IFRESTRICT = 0x4;
constexpr uint32_t RTF_FINAL_NH = 0x10;   // resolve to the final next hop
constexpr int TABLE_HOPS_MAX = 16;

int fail(struct mbuf *m, int error)
{
	m_freem(m);
	return error;
}

bool is_local(const rtentry_t *rt)
{
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL;
}

// Output filters are the kind-129 entries; input and key entries before
// one are passed over.
const uint8_t out_skip[] = {IN_FILTER_INPUT, IN_FILTER_KEY};
// What a sender hears for a packet a policer took.
constexpr int POLICED_OUT = 85;

// The loopback family's output filter of the sending table: -1 when the
// packet goes on, else what ip_output answers (the packet is gone).
int loopback_output_filter(struct mbuf *m, rtb_t *rtb)
{
	if (ifl_getnext(&lodev, 0) == nullptr && ifl_find(&lodev, 0) == nullptr)
		return -1;
	iff_t *lo = rtb != nullptr ? rtb->rtb_loop_iff : nullptr;
	if (lo == nullptr || lo->iff_af != 2)
		return -1;
	uint32_t f = in_filter_find(lo, IN_FILTER_OUTPUT, out_skip, sizeof out_skip, nullptr);
	if (f == 0)
		return -1;
	int v = in_filter_run(f, m, lo, nullptr, DFW_DIR_OUTPUT);
	return v == DFW_ACCEPT ? -1 : v == DFW_POLICED ? POLICED_OUT : 1;
}

// Source routes: swap listed hops into the destination while the route
// keeps being local.
int source_route(rtentry_t **rtp, uint8_t *ip, uint8_t *opt, int optlen, bool strict)
{
	if (*rtp == nullptr)
		return EHOSTUNREACH;
	if ((ip[16] & 0xf0) == 0xe0 || memcmp(ip + 16, "\xff\xff\xff\xff", 4) == 0)
		return EADDRNOTAVAIL;
	rtentry_t *rt = *rtp;
	if (!is_local(rt) || optlen < 3)
		return 0;
	rtb_t *rtb = rt_table_get(2, rt->rt_table_id);
	while (opt[2] + 3 <= optlen) {
		uint8_t *slot = opt + opt[2] - 1;
		rtentry_t *next = ip_rtmatch(strict ? 3 : 1, slot, 0, rtb);
		if (next == nullptr)
			return EHOSTUNREACH;
		uint8_t old[4];
		memcpy(old, ip + 16, 4);
		memcpy(ip + 16, slot, 4);
		memcpy(slot, old, 4);
		opt[2] = (uint8_t)(opt[2] + 4);
		rt = next;
		if (!is_local(rt))
			break;
	}
	*rtp = rt;
	return 0;
}

// Timestamps with pre-specified addresses: stamp the slots naming one of
// this table's local addresses.
int prespec_timestamp(rtentry_t *rt, uint8_t *opt, int optlen)
{
	if (rt == nullptr)
		return EHOSTUNREACH;
	rtb_t *rtb = rt_table_get(2, rt->rt_table_id);
	if (optlen < 4 || (opt[3] & 0xf) != 3 || rtb == nullptr)
		return 0;
	while (opt[2] >= 1 && opt[2] + 7 <= optlen) {
		uint8_t *slot = opt + opt[2] - 1;
		if (rtb->rtb_local_tree.key_bytes == 0 ||
		    patricia_get(&rtb->rtb_local_tree, 4, slot) == nullptr)
			break;
		uint32_t t = iptime();
		memcpy(slot + 4, &t, 4);
		opt[2] = (uint8_t)(opt[2] + 8);
	}
	return 0;
}

// Follows table next hops into their tables.
int follow_tables(rnh_t **nhp, const uint8_t *dst)
{
	rnh_t *nh = *nhp;
	for (int hops = 0; nh->rnh_type == RNH_TABLE && hops < TABLE_HOPS_MAX; hops++) {
		rtb_t *next = ((struct rnh_table *)nh)->rt_rtb;
		rtentry_t *rt = next != nullptr && next->rtb_af == 2 ? ip_rtmatch(1, dst, 0, next)
								     : nullptr;
		if (rt == nullptr || rt->rt_nh == nullptr) {
			ipstat.ips_noroute++;
			return EHOSTUNREACH;
		}
		nh = rt->rt_nh;
	}
	*nhp = nh;
	return 0;
}

// The family's next hop toward a directly attached destination.
rnh_t *family_nh(rtb_t *rtb, uint32_t ifl_index)
{
	iff_t *iff = ip_ifl_family(ifl_index);
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
		return nullptr;
	if (IS_REPLICATED() && !(iff->iff_flags & 0x20))
		return nullptr;
	rnh_t *nh = nullptr;
	if (iff->iff_procs->nhrequest(rtb, iff, RNH_UNICAST, 0, 0, nullptr, 0, ifl_index, 0,
				      nullptr, nullptr, &nh) != 0)
		return nullptr;
	return nh;
}

// The next hop a route sends by: for a route flagged for it, the final
// one (a composite is left to send for itself).
rnh_t *route_nh(rtentry_t *rt, rtb_t *rtb)
{
	if (!(rt->rt_flags & RTF_FINAL_NH))
		return rt->rt_nh;
	rnh_t *f = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
	return f == nullptr || f->rnh_type == RNH_COMPOSITE ? rt->rt_nh : f;
}

// The platform's tag for a packet, made before its route is chosen.
struct m_tag *output_tag(struct mbuf *m, rtb_t *rtb, rtentry_t *rt, int flags, void *pcb)
{
	const wek_props_t *wp = wek_props_now();
	struct m_tag *tag = nullptr;
	if (wp != nullptr && wp->ip_output_tag_hook != nullptr)
		tag = wp->ip_output_tag_hook(m, rtb, rt, flags, pcb, 2);
	if (ip_output_platform_dependent_pfe_tag_handler != nullptr)
		tag = ip_output_platform_dependent_pfe_tag_handler(m, rtb, rt, flags, pcb, 2);
	return tag;
}

void nh_tag(rnh_t *nh, struct m_tag *tag)
{
	const wek_props_t *wp = wek_props_now();
	if (wp != nullptr && wp->ip_output_nh_tag_hook != nullptr)
		wp->ip_output_nh_tag_hook(nh, tag);
	if (ip_output_platform_dependent_route_update_pfe_tag_handler != nullptr)
		ip_output_platform_dependent_route_update_pfe_tag_handler(nh, tag);
}

// A dropped packet loses the platform's tag before it goes.
int fail_tagged(struct mbuf *m, struct m_tag *tag, int error)
{
	for (struct m_tag *t = m->m_pkthdr.tags; tag != nullptr && t != nullptr; t = t->m_tag_next)
		if (t == tag) {
			m_tag_delete(m, tag);
			break;
		}
	return fail(m, error);
}

int raw_output(struct mbuf *m, struct m_tag *tag)
{
	iff_t *iff = ip_ifl_family(m->m_pkthdr.ifl_out);
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->rawoutput == nullptr)
		return fail(m, EHOSTUNREACH);
	uint8_t value[4] = {};
	memcpy(value, tag + 1, tag->m_tag_len < 4 ? tag->m_tag_len : 4);
	m_tag_delete(m, tag);
	return iff->iff_procs->rawoutput(iff, m, 72, value);
}

} // namespace

extern "C" {

int ip_outoptions(rtentry_t **rtp, struct mbuf *m)
{
	uint8_t *ip = mtod(m, uint8_t *);
	int cnt = ip_hlen(ip) - IP_MINHLEN;
	uint8_t *cp = ip + IP_MINHLEN;
	for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
		if (cp[0] == 0)
			break;
		if (cp[0] == 1) {
			optlen = 1;
			continue;
		}
		if (cnt < 2 || cp[1] == 0)
			break;
		optlen = cp[1] < cnt ? cp[1] : cnt;
		int e = 0;
		if (cp[0] == 68)
			e = prespec_timestamp(*rtp, cp, optlen);
		else if (cp[0] == 131 || cp[0] == 137)
			e = source_route(rtp, ip, cp, optlen, cp[0] == 137);
		if (e != 0)
			return e;
	}
	return 0;
}

// A socket's marks on its packets: the connection's flow id, and the
// layer-3 output IP option 114 asks for.
static void pcb_marks(struct mbuf *m, const struct inpcb *inp)
{
	constexpr uint32_t INP2_FLOWID_ANY = 0x10000000 | 0x20000000;
	constexpr uint32_t INP_L3OUTPUT = 0x10000000;
	constexpr uint32_t M_FLOWID = 0x400000;
	if (inp == nullptr)
		return;
	if (inp->inp_flags2 & INP2_FLOWID_ANY) {
		m->m_pkthdr.layer[0] = inp->inp_spare3;   // the flow id TCP input kept
		m->m_flags |= M_FLOWID;
	}
	if (inp->inp_flags & INP_L3OUTPUT)
		m->m_flags |= M_L3OUTPUT;
}

void set_local_traffic_ip4_dscp_bits(struct mbuf *m, uint8_t *ip, void *pcb)
{
	auto *inp = (const struct inpcb *)pcb;
	bool applied = m_tag_locate(m, 0, PACKET_TAG_LT_APPLIED, nullptr) != nullptr;
	int dscp = -1;
	struct m_tag *t = applied ? nullptr : m_tag_locate(m, 0, PACKET_TAG_DSCP, nullptr);
	if (t != nullptr && t->m_tag_len >= 1)
		dscp = *(const uint8_t *)(t + 1);
	else if (inp != nullptr && inp->inp_socket != nullptr &&
		 (inp->inp_socket->so_options & SO_PCB_DSCP))
		dscp = inp->inp_dscp;
	else if (!applied && (lt_feature_status & 0x1))
		dscp = (int)lt_dscp;
	if (dscp >= 0)
		ip[1] = (uint8_t)(((dscp & 0x3f) << 2) | (ip[1] & 0x3));
}

// A TCP connection's bound interface, the table's last resort.
static uint32_t tcp_bound_ifindex(const void *pcb)
{
	auto *inp = (const struct inpcb *)pcb;
	const struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_protocol != IPPROTO_TCP)
		return 0;
	return inp->inp_ifindex;
}

int ip_rtb_tlv_on(void)
{
	const wek_props_t *wp = wek_props_now();
	return wp != nullptr && wp->rtb_tlv_flag;
}

int ip_output(struct mbuf *m, rtb_t *rtb, rtentry_t *rt, int flags, void *pcb)
{
	uint8_t *ip = mtod(m, uint8_t *);
	int hlen = ip_hlen(ip);
	pcb_marks(m, (const struct inpcb *)pcb);
	if (rtb == nullptr && rt != nullptr)
		rtb = rt_table_get(2, rt->rt_table_id);
	if (rtb == nullptr)
		rtb = in_rtb_lookup(2, pcb, m->m_pkthdr.ifl_out, 0, tcp_bound_ifindex(pcb));
	if (int e = loopback_output_filter(m, rtb); e >= 0)
		return e;
	struct m_tag *tag = output_tag(m, rtb, rt, flags, pcb);
	ip = mtod(m, uint8_t *);
	if (!(flags & IP_RAWOUTPUT)) {
		if (ip_do_randomid) {
			uint16_t id = ip_randomid();
			memcpy(ip + 4, &id, 2);
		} else {
			be16enc(ip + 4, ip_id++);
		}
	}
	struct m_tag *raw = m_tag_locate(m, 0, PACKET_TAG_RAW_IFF, nullptr);
	rnh_t *nh = nullptr;
	if (rt == nullptr && raw == nullptr) {
		if (!(flags & IP_NOROUTELOOKUP)) {
			int kind = (flags & IP_ROUTETOIF) ? 5 : 1;
			// The table's index read here, as ip_rtlookup would read it
			// for kind 1 (from the destination, at byte 16).
			const void *top = kind == 1 ? rtb_fwd_index_match(rtb, IP_RTLOOKUP_KEY_BITS)
						    : nullptr;
			rt = top != nullptr ? rn_fwd_answer(top, ip + 16)
					    : ip_rtlookup(kind, ip, m->m_pkthdr.ifl_out,
							  m->m_len >= hlen + 4, rtb);
		}
		if (rt == nullptr && (flags & IP_ROUTETOIF) && m->m_pkthdr.ifl_out != 0)
			nh = family_nh(rtb, m->m_pkthdr.ifl_out);
		if (rt == nullptr && nh == nullptr) {
			ipstat.ips_noroute++;
			return fail_tagged(m, tag, EHOSTUNREACH);
		}
	}
	if (rt != nullptr) {
		if (struct rt_counters *c = rt_get_counters(rt)) {
			c->rc_packets++;
			c->rc_bytes += ip_get16(ip + 2);
		}
		if ((rt->rt_flags & RTF_IFRESTRICT) && rt->rt_ifindex != m->m_pkthdr.rcvif) {
			ipstat.ips_noroute++;
			return fail_tagged(m, tag, EHOSTUNREACH);
		}
		if (hlen > IP_MINHLEN)
			if (int e = ip_outoptions(&rt, m))
				return fail_tagged(m, tag, e);
		nh = route_nh(rt, rtb);
	}
	set_local_traffic_ip4_dscp_bits(m, ip, pcb);
	ip_set_cksum(m);
	ipstat.ips_localout++;
	if (raw != nullptr)
		return raw_output(m, raw);
	if (nh == nullptr)
		return fail_tagged(m, tag, EHOSTUNREACH);
	rnh_count_packet(nh, (uint32_t)m->m_pkthdr.len);
	if (int e = follow_tables(&nh, ip + 16))
		return fail_tagged(m, tag, e);
	nh_tag(nh, tag);
	if (nh->rnh_type == RNH_LOCAL && m->m_pkthdr.rcvif == 0) {
		ifl_t *lifl = local_ifl_find(nh->rnh_table_id);
		if (lifl == nullptr) {
			ipstat.ips_noroute++;
			return fail_tagged(m, tag, ENOENT);
		}
		m->m_pkthdr.rcvif = lifl->ifl_index;
	}
	// A packet that cannot carry its table's domain is not sent untagged.
	if (ip_rtb_tlv_on() && rtb != nullptr &&
	    ip_tag_set_rtb_l3domain(m, rtb->rtb_l3domain) != 0)
		return fail_tagged(m, tag, ENOBUFS);
	return nh->rnh_output(nh, m, 2);
}

int ip_output_features(iff_t *iff, struct mbuf *m, void *, uint8_t *result)
{
	if (result != nullptr)
		*result = 0;
	if (iff == nullptr || iff->iff_af != 2)
		return 0;
	int at = 0;
	if (ip_firewall_enabled == nullptr || ip_firewall_enabled(iff)) {
		uint32_t f = in_filter_find(iff, IN_FILTER_OUTPUT, out_skip, sizeof out_skip, &at);
		if (f != 0) {
			int v = in_filter_run(f, m, iff, nullptr, DFW_DIR_OUTPUT);
			if (v != DFW_ACCEPT)
				return v == DFW_POLICED ? POLICED_OUT : 1;
			at++;
		}
	}
	// A dialer unit's filter comes where that search ended.
	uint8_t kind;
	uint32_t d = in_filter_at(iff, at, &kind);
	if (kind == IN_FILTER_DIALER && d != 0 && ifl_is_dialer(iff->iff_ifl) &&
	    in_filter_run(d, m, iff, nullptr, DFW_DIR_OUTPUT) != DFW_ACCEPT)
		return 1;
	return 0;
}

int ip_flush(struct mbuf *m, int adj, ip_send_fn send, void *arg)
{
	int error = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (error != 0) {
			m_freem(m);
		} else {
			if (adj > 0 && adj < m->m_len) {
				m->m_data += adj;
				m->m_len -= adj;
				m->m_pkthdr.len -= adj;
			} else if (adj != 0) {
				m_adj(m, adj);
			}
			error = send(arg, m);
		}
		m = next;
	}
	return error;
}

void ip_check(int flags, uint8_t *ip)
{
	if (flags & IP_RAWOUTPUT)
		return;
	be16enc(ip + 4, ip_id++);
	ip[10] = ip[11] = 0;
	uint32_t sum = 0;
	for (int i = 0; i < ip_hlen(ip); i += 2)
		sum += (uint32_t)(ip[i] | ip[i + 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	uint16_t c = (uint16_t)~sum;
	memcpy(ip + 10, &c, 2);
}

void ip_l3output_required(struct mbuf *m, rnh_t *nh)
{
	iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	if (ifd == nullptr || mtod(m, const uint8_t *)[9] == 1)
		return;
	uint32_t type;
	memcpy(&type, ifd->ifd_devstats + IFD_TYPE_WORD, 4);
	if (type != 0)
		m->m_flags |= M_L3OUTPUT;
}

// Forwarding.
int ipforwarding = 1;
int ipsendredirects = 1;

} // extern "C"

namespace {
// Platforms that keep the private tables to themselves forward nothing
// received in them, nor anything without a receiving family.
bool forward_allowed(const struct mbuf *m)
{
	if (wek == nullptr || wek->wek_props == nullptr || !wek->wek_props->ip_forward_flag)
		return true;
	iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
	if (iff == nullptr)
		return false;
	uint16_t t = iff->iff_table_id;
	return t != 1 && t != 2 && t != 36735 && t != 36736;
}
} // namespace

extern "C" {

int ip_forward(rnh_t *nh, struct mbuf *m)
{
	if (!ipforwarding || !forward_allowed(m))
		return fail(m, 0);
	uint8_t *ip = mtod(m, uint8_t *);
	const wek_props_t *wp = wek != nullptr ? wek->wek_props : nullptr;
	bool claimed = wp != nullptr && wp->ip_forward_hook != nullptr && wp->ip_forward_hook(m) == 1;
	if (ip[8] <= (claimed ? 0 : 1)) {
		if (icmp_error != nullptr)
			icmp_error(m, 11, 0, 0, 0, nullptr, 0);
		else
			m_freem(m);
		return 0;
	}
	ip_forward_redirect(nh, m);
	if (!claimed) {
		ip[8]--;
		uint16_t c = (uint16_t)(ip[10] | ip[11] << 8);
		c = (uint16_t)(c + (c >= 0xfffe ? 2 : 1));
		ip[10] = (uint8_t)c;
		ip[11] = (uint8_t)(c >> 8);
	}
	ipstat.ips_forward++;
	return 1;
}

void ip_forward_redirect(rnh_t *nh, struct mbuf *m)
{
	const uint8_t *ip = mtod(m, const uint8_t *);
	iff_t *out = nh->rnh_iff;
	auto *gw = (const struct sockaddr_in *)nh->rnh_addr;
	ifa_t *ifa = in_nh_ifa(nh);
	if (!ipsendredirects || out == nullptr || out->iff_ifl == nullptr ||
	    out->iff_ifl->ifl_index != m->m_pkthdr.rcvif || (out->iff_flags & 0x2) ||
	    ip[0] != 0x45 || gw == nullptr || gw->sin_family != 2 || ifa == nullptr)
		return;
	uint8_t local[4];
	if (in_ifa_local(ifa, local) != 0)
		return;
	uint32_t mask = ifa->ifa_plen >= 32 ? 0xffffffffu
					    : ifa->ifa_plen == 0 ? 0 : ~(0xffffffffu >> ifa->ifa_plen);
	uint32_t src = (uint32_t)ip_get16(ip + 12) << 16 | ip_get16(ip + 14);
	uint32_t net = (uint32_t)local[0] << 24 | local[1] << 16 | local[2] << 8 | local[3];
	if ((src & mask) != (net & mask) || icmp_error == nullptr)
		return;
	// The packet itself goes on: icmp_error only quotes it.
	uint32_t dest;
	memcpy(&dest, gw->sin_addr, 4);
	icmp_error(m, 5, 1, dest, 0x2, nullptr, 0);
	ipstat.ips_redirectsent++;
}

void swi_ipfwd(void *)
{
	while (struct mbuf *m = ip_swqueue_dequeue(&splfwd_Q)) {
		rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.ifl_out);
		if (nh == nullptr) {
			m_freem(m);
			continue;
		}
		if ((nh->rnh_flags & RNHF_DEAD) == RNHF_DEAD) {
			ipstat.ips_deadnh++;
			m_freem(m);
		} else {
			rnh_count_packet(nh, (uint32_t)m->m_pkthdr.len);
			nh->rnh_output(nh, m, 1);
		}
		rnh_unref(nh);
	}
}

void in_sysconf_redirect_control_get(struct in_sysconf *rec)
{
	rec->sc_redirect_control = (uint32_t)ipsendredirects;
}

void in_sysconf_redirect_control_set(const struct in_sysconf *rec)
{
	if (rec->sc_redirect_control == (uint32_t)ipsendredirects)
		return;
	ipsendredirects = (int)rec->sc_redirect_control;
	rts_sysconf_ifstate_change(1);
}

// The header bytes a socket starts from; a value that does not fit a
// byte is refused rather than cut.
static int sysctl_ip_byte(SYSCTL_HANDLER_ARGS)
{
	int v = *(int *)arg1;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 0 || v > 255)
		return EINVAL;
	*(int *)arg1 = v;
	return 0;
}

static int sysctl_sendredirects(SYSCTL_HANDLER_ARGS)
{
	int old = ipsendredirects, v = old;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	ipsendredirects = v;
	if (v != old)
		rts_sysconf_ifstate_change(1);
	return 0;
}

int ip_tag_set_rtb_l3domain(struct mbuf *m, uint32_t l3domain)
{
	if (l3domain == 0 || l3domain == 1)
		return 0;
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_L3DOMAIN, sizeof(uint32_t), M_NOWAIT);
	if (t == nullptr)
		return -1;
	memcpy(t + 1, &l3domain, sizeof(uint32_t));
	m_tag_prepend(m, t);
	return 0;
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, 1, forwarding, CTLFLAG_RW, &ipforwarding, 0,
	   "Enable IP forwarding between interfaces");
SYSCTL_PROC(_net_inet_ip, 2, redirect, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_sendredirects, "I", "Enable sending IP redirects");
SYSCTL_PROC(_net_inet_ip, 3, ttl, CTLTYPE_INT | CTLFLAG_RW, &ip_defttl, 0, sysctl_ip_byte, "I",
	    "Maximum TTL on IP packets");
SYSCTL_INT(_net_inet_ip, 14, fragment_option_length, CTLFLAG_RW, &fragoptlen, 0,
	   "Pad later fragments' options to the packet's own length");
SYSCTL_PROC(_net_inet_ip, 16, mcast_ttl, CTLTYPE_INT | CTLFLAG_RW, &ip_mcast_ttl, 0,
	    sysctl_ip_byte, "I", "TTL of multicast and broadcast packets");
SYSCTL_PROC(_net_inet_ip, 17, tos, CTLTYPE_INT | CTLFLAG_RW, &ip_deftos, 0, sysctl_ip_byte, "I",
	    "Type of service of packets this host sends");
SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, cos, CTLFLAG_RW, nullptr, "Class of service");
SYSCTL_UINT(_net_cos, OID_AUTO, lt_feature_status, CTLFLAG_RW, &lt_feature_status, 0,
	    "Config status of re-local-traffic CLI");
// A DSCP is 6 bits: a larger value is refused rather than cut.
static int sysctl_lt_dscp(SYSCTL_HANDLER_ARGS)
{
	unsigned v = lt_dscp;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v > 63)
		return EINVAL;
	lt_dscp = v;
	return 0;
}
SYSCTL_PROC(_net_cos, OID_AUTO, lt_dscp, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_lt_dscp,
	    "IU", "Dscp bits to mark local RE traffic");
