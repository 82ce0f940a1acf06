// Header options of received packets: the "ipopt" software interrupt
// (at most net.inet.ip.option_rate packets a second) runs record route,
// timestamp, source routes and router alert, then hands each packet to
// its next hop as ipintr would. Also the checks, storage and inversion of
// option lists that sockets and control messages give.

#include "netinet/ip_options.h"
#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/route/route.h"
#include "netinet/in_cksum.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_output.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/time.h"

#define WEAK __attribute__((weak))

extern "C" {
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int flags, const void *ext,
		int extlen) WEAK;
void local_traffic_output_features(struct mbuf *m, rnh_t *nh) WEAK;
int rnh_is_indr_multirt(const rnh_t *nh) WEAK;

int ip_doopts = 1;
int ip_rr = 1;
int ip_ts = 1;
int ip_dosourceroute;
int ip_acceptsourceroute;
ip_ra_handler ip_recv_ra_pkt[256];
}

namespace {

constexpr int IP_MINHLEN = 20;
constexpr int OPT_EOL = 0, OPT_NOP = 1, OPT_RR = 7, OPT_TS = 68, OPT_LSRR = 131,
	      OPT_SSRR = 137, OPT_RA = 148;
constexpr int ICMP_UNREACH = 3, ICMP_UNREACH_SRCFAIL = 5, ICMP_UNREACH_ADMIN = 13;
constexpr int ICMP_PARAMPROB = 12;

struct ip_rate_bucket opt_bucket;

// A walk over option bytes: no-operations skipped, the kind and length
// byte of each option read with the bytes left checked.
struct optcursor {
	const uint8_t *o;
	int len;
	int cp;
	int kind = 0, optlen = 0;
	// 1 an option at cp, 0 the end of the list, -1 a length byte below 2
	// or past the end (or none).
	int next()
	{
		while (cp < len && o[cp] == OPT_NOP)
			cp++;
		if (cp >= len || o[cp] == OPT_EOL)
			return 0;
		kind = o[cp];
		optlen = cp + 1 < len ? o[cp + 1] : 0;
		return optlen < 2 || optlen > len - cp ? -1 : 1;
	}
	void skip() { cp += optlen; }
};

// What the walk over one packet's options knows.
struct optwalk {
	struct mbuf *m;
	uint8_t *ip;
	int hlen;
	rnh_t *nh;       // where the packet goes now
	rtb_t *rtb;      // the next hop's table, for look-ups and addresses
	bool changed;    // an option was rewritten
	bool local;      // deliver here through the receive next hop
	bool seen_rr, seen_ts, seen_sr;
};

// How the walk over one option ends.
enum class step { next, done, error_sent, taken };

rtb_t *table_of_nh(const rnh_t *nh, rtb_t *fallback)
{
	if (nh->rnh_iff != nullptr)
		if (rtb_t *t = rt_table_get(2, nh->rnh_iff->iff_table_id))
			return t;
	if (rtb_t *t = rt_table_get(2, nh->rnh_table_id))
		return t;
	return fallback;
}

// Local, receive, multi-route, broadcast, multicast, group and multicast
// discard next hops end the path here or spread it.
bool ends_here(const rnh_t *nh)
{
	return (nh->rnh_type >= RNH_LOCAL && nh->rnh_type <= RNH_MDISCARD) ||
	       (rnh_is_indr_multirt != nullptr && rnh_is_indr_multirt(nh));
}

void fix_sum(optwalk &w)
{
	if (!w.changed)
		return;
	w.ip[10] = w.ip[11] = 0;
	u_short s = in_checksum(w.m, w.hlen, 0, 0);
	memcpy(w.ip + 10, &s, 2);
	w.changed = false;
}

step send_error(optwalk &w, int type, int code, uint32_t value)
{
	fix_sum(w);
	ipstat.ips_badoptions++;
	if (icmp_error != nullptr)
		icmp_error(w.m, type, code, value, 0, nullptr, 0);
	else
		m_freem(w.m);
	return step::error_sent;
}
step param_problem(optwalk &w, int at)
{
	return send_error(w, ICMP_PARAMPROB, 0, (uint32_t)at);
}
step srcfail(optwalk &w)
{
	return send_error(w, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0);
}

void put_primary(optwalk &w, uint8_t *slot)
{
	uint32_t a = in_primary(w.rtb, w.nh, 0, 0, 0);
	memcpy(slot, &a, 4);
}
void put_time(uint8_t *slot)
{
	uint32_t t = iptime();
	memcpy(slot, &t, 4);
}

step record_route(optwalk &w, int cp, int optlen)
{
	uint8_t *opt = w.ip + cp;
	if (optlen <= 2 || opt[2] < 4)
		return param_problem(w, cp + 2);
	int ptr = opt[2];
	if (ptr > optlen)
		return step::next; // full: left alone
	if (optlen < ptr + 3)
		return param_problem(w, cp + 2);
	put_primary(w, opt + ptr - 1);
	opt[2] = (uint8_t)(ptr + 4);
	w.changed = true;
	ipstat.ips_opt[30 - 28]++;
	return step::next;
}

bool is_table_local(const optwalk &w, const uint8_t *addr)
{
	rtentry_t *rt = ip_rtmatch(1, addr, 0, w.rtb);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL;
}

step stamp_listed(optwalk &w, int cp, int optlen)
{
	uint8_t *opt = w.ip + cp;
	bool wrote = false;
	if (w.nh->rnh_iff != nullptr && w.rtb != nullptr) {
		while (opt[2] + 7 <= optlen && is_table_local(w, opt + opt[2] - 1)) {
			put_time(opt + opt[2] + 3);
			opt[2] = (uint8_t)(opt[2] + 8);
			wrote = w.changed = true;
		}
	}
	if (wrote && opt[2] <= optlen && opt[2] + 7 > optlen)
		return param_problem(w, cp + 2);
	ipstat.ips_opt[33 - 28]++;
	return step::next;
}

step timestamp(optwalk &w, int cp, int optlen)
{
	uint8_t *opt = w.ip + cp;
	// Shorter than its pointer and flag byte: those bytes belong to the
	// next option or the payload, and the overflow count must not be
	// written into them.
	if (optlen < 4)
		return param_problem(w, cp + 2);
	int ptr = opt[2];
	int flag = opt[3] & 0xf;
	if (ptr < 5)
		return param_problem(w, cp + 2);
	if (flag != 0 && flag != 1 && flag != 3)
		return param_problem(w, cp + 3);
	if (ptr > optlen) {
		if (flag == 3)
			return step::next;
		if ((opt[3] >> 4) == 15)
			return param_problem(w, cp + 3);
		opt[3] = (uint8_t)(opt[3] + 0x10);
		w.changed = true;
		return step::next;
	}
	if (flag == 3) {
		if (optlen < ptr + 7)
			return param_problem(w, cp + 2);
		return stamp_listed(w, cp, optlen);
	}
	int need = flag == 0 ? 3 : 7;
	if (optlen < ptr + need)
		return param_problem(w, cp + 2);
	uint8_t *slot = opt + ptr - 1;
	if (flag == 1) {
		put_primary(w, slot);
		slot += 4;
	}
	put_time(slot);
	opt[2] = (uint8_t)(ptr + need + 1);
	w.changed = true;
	ipstat.ips_opt[(flag == 0 ? 31 : 32) - 28]++;
	return step::next;
}

// The address a source-routing hop records for the hop it leaves by.
void recorded_addr(const optwalk &w, const rnh_t *nh, uint8_t out[4])
{
	if (ifa_t *ifa = in_nh_ifa(nh); ifa != nullptr && in_ifa_local(ifa, out) == 0)
		return;
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifas != nullptr &&
	    in_ifa_local(nh->rnh_iff->iff_ifas, out) == 0)
		return;
	memcpy(out, w.ip + 16, 4);
}

// Takes listed hops while they are this host; the first that is not
// becomes the next hop.
step source_route_walk(optwalk &w, int cp, int optlen, bool strict)
{
	uint8_t *opt = w.ip + cp;
	if (optlen <= 2 || opt[2] < 4)
		return param_problem(w, cp + 2);
	while (opt[2] + 3 <= optlen) {
		uint8_t *slot = opt + opt[2] - 1;
		uint8_t listed[4];
		memcpy(listed, slot, 4);
		if (!strict && (listed[0] & 0xf0) == 0xe0)
			return srcfail(w);
		rtentry_t *rt = ip_rtmatch(strict ? 3 : 1, listed, 0, w.rtb);
		if (rt == nullptr || rt->rt_nh == nullptr)
			return srcfail(w);
		rnh_t *nh = rt->rt_nh;
		uint8_t rec[4];
		if (ends_here(nh)) {
			if (nh->rnh_type != RNH_LOCAL)
				return srcfail(w);
			memcpy(rec, w.ip + 16, 4);
		} else {
			recorded_addr(w, nh, rec);
		}
		memcpy(slot, rec, 4);
		memcpy(w.ip + 16, listed, 4);
		opt[2] = (uint8_t)(opt[2] + 4);
		w.changed = true;
		w.nh = nh;
		if (nh->rnh_type != RNH_LOCAL)
			break;
	}
	if (w.nh->rnh_type == RNH_LOCAL && !ip_acceptsourceroute)
		return srcfail(w);
	return step::next;
}

step loose_route(optwalk &w, int cp, int optlen)
{
	if (w.seen_sr)
		return param_problem(w, cp);
	w.seen_sr = true;
	if (!ends_here(w.nh) && (w.ip[16] & 0xf0) != 0xe0)
		return step::next; // not at the listed hop yet
	if (!ip_dosourceroute || w.nh->rnh_type != RNH_LOCAL)
		return srcfail(w);
	step s = source_route_walk(w, cp, optlen, false);
	if (s == step::next)
		ipstat.ips_opt[29 - 28]++;
	return s;
}

step strict_route(optwalk &w, int cp, int optlen)
{
	if (w.nh->rnh_type != RNH_LOCAL || !ip_dosourceroute)
		return srcfail(w);
	if (w.seen_sr)
		return param_problem(w, cp);
	w.seen_sr = true;
	step s = source_route_walk(w, cp, optlen, true);
	if (s == step::next)
		ipstat.ips_opt[28 - 28]++;
	return s;
}

step router_alert(optwalk &w, int cp, int optlen)
{
	if (optlen != 4)
		return param_problem(w, cp + 1);
	ipstat.ips_opt[34 - 28]++;
	if (w.ip[cp + 2] != 0 || w.ip[cp + 3] != 0)
		return step::next;
	uint8_t proto = w.ip[9];
	if (ip_recv_all[proto] != 0) {
		w.local = true;
	} else if (ip_recv_ra_pkt[proto] != nullptr) {
		fix_sum(w);
		if (ip_recv_ra_pkt[proto](&w.m, w.hlen) != 0)
			w.local = true;
		if (w.m == nullptr)
			return step::taken;
		w.ip = mtod(w.m, uint8_t *);
	}
	return step::next;
}

step one_option(optwalk &w, int kind, int cp, int optlen)
{
	switch (kind) {
	case OPT_RR:
		if (w.seen_rr)
			return param_problem(w, cp);
		w.seen_rr = true;
		return ip_rr ? record_route(w, cp, optlen) : step::next;
	case OPT_TS:
		if (w.seen_ts)
			return param_problem(w, cp);
		w.seen_ts = true;
		return ip_ts ? timestamp(w, cp, optlen) : step::next;
	case OPT_LSRR:
		return loose_route(w, cp, optlen);
	case OPT_SSRR:
		return strict_route(w, cp, optlen);
	case OPT_RA:
		return router_alert(w, cp, optlen);
	default:
		return step::next;
	}
}

step walk(optwalk &w)
{
	optcursor c{w.ip, w.hlen, IP_MINHLEN};
	for (int r; (r = c.next()) != 0; c.skip()) {
		if (r < 0)
			return param_problem(w, c.cp + 1);
		step s = one_option(w, c.kind, c.cp, c.optlen);
		if (s != step::next)
			return s;
	}
	return step::done;
}

// Local delivery through the receive next hop of the receiving table,
// else the next hop's output.
void pass_on(struct mbuf *m, rnh_t *nh, bool local, int flags)
{
	if (local) {
		iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
		rtb_t *rtb = iff != nullptr ? rt_table_get(2, iff->iff_table_id) : nullptr;
		if (rtb == nullptr || rtb->rtb_recv_nh == nullptr) {
			m_freem(m);
			return;
		}
		m->m_pkthdr.ifl_out = rtb->rtb_recv_nh->rnh_index;
		ip_input(rtb->rtb_recv_nh, m, flags);
		return;
	}
	rnh_count_packet(nh, (uint32_t)m->m_pkthdr.len);
	nh->rnh_output(nh, m, flags);
}

// A dead next hop is exchanged for the discard next hop of the receiving
// table, so the options are still answered for.
rnh_t *live_nh(struct mbuf *m, rnh_t *nh)
{
	if ((nh->rnh_flags & RNHF_DEAD) != RNHF_DEAD)
		return nh;
	ipstat.ips_deadnh++;
	iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
	rtb_t *rtb = iff != nullptr ? rt_table_get(2, iff->iff_table_id) : nullptr;
	if (rtb == nullptr || rtb->rtb_discard_nh == nullptr)
		return nullptr;
	return rtb->rtb_discard_nh;
}

} // namespace

extern "C" {

void ip_dooptions(rnh_t *nh, struct mbuf *m, int flags)
{
	if (ip_doopts == 2) {
		ipstat.ips_badoptions++;
		if (icmp_error != nullptr)
			icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_ADMIN, 0, 0, nullptr, 0);
		else
			m_freem(m);
		return;
	}
	uint8_t *ip = mtod(m, uint8_t *);
	int hlen = (ip[0] & 0xf) * 4;
	if (ip_doopts == 0) {
		// Options not processed: the packet goes on as if it had none.
		pass_on(m, nh, false, flags);
		return;
	}
	iff_t *rcv = ip_ifl_family(m->m_pkthdr.rcvif);
	rtb_t *rcv_rtb = rcv != nullptr ? rt_table_get(2, rcv->iff_table_id) : nullptr;
	optwalk w = {m, ip, hlen, nh, table_of_nh(nh, rcv_rtb), false, false, false, false, false};
	step s = walk(w);
	if (s == step::error_sent || s == step::taken)
		return;
	ipstat.ips_opt[35 - 28]++;
	fix_sum(w);
	w.m->m_flags |= ip_scan_options(w.ip, w.hlen) << IP_OPTBITS_SHIFT;
	if (local_traffic_output_features != nullptr)
		local_traffic_output_features(w.m, w.nh);
	if (!w.local)
		w.m->m_pkthdr.ifl_out = w.nh->rnh_index;
	pass_on(w.m, w.nh, w.local, flags);
}

void swi_ipopt(void *)
{
	ip_rate_refill(&opt_bucket, ip_option_rate);
	while (struct mbuf *m = ip_swqueue_dequeue(&option_Q)) {
		rnh_t *carried = nhid_lookup_idx(m->m_pkthdr.ifl_out);
		if (carried == nullptr) {
			m_freem(m);
			continue;
		}
		if (opt_bucket.left <= 0) {
			ipstat.ips_optrate++;
			m_freem(m);
		} else if (rnh_t *nh = live_nh(m, carried); nh == nullptr) {
			opt_bucket.left--;
			m_freem(m);
		} else {
			opt_bucket.left--;
			if (nh != carried) {
				m->m_pkthdr.ifl_out = nh->rnh_index;
				rnh_ref(nh);
			}
			ip_dooptions(nh, m, 1);
			if (nh != carried)
				rnh_unref(nh);
		}
		rnh_unref(carried);
	}
}

int ip_checkopts(const struct ip_optlist *opts)
{
	int len = opts->ol_len;
	if (len < 4 || len > 40 || (len & 3) != 0 || opts->ol_srcroute != 0)
		return EINVAL;
	const uint8_t *o = opts->ol_opts;
	bool sr = false;
	optcursor c{o, len, 0};
	for (int r; (r = c.next()) != 0; c.skip()) {
		if (r < 0)
			return EMSGSIZE;
		if (c.kind == OPT_LSRR || c.kind == OPT_SSRR) {
			if (sr || c.optlen < 3 || o[c.cp + 2] != 4 || (c.optlen - 3) % 4 != 0)
				return EINVAL;
			sr = true;
		}
	}
	return 0;
}

int ip_checkoptions(const struct ip_optlist *opts, const uint8_t *bytes)
{
	int len = opts->ol_len;
	int srword = opts->ol_srcroute;
	if (len == 0)
		return srword == 0 ? 0 : EINVAL;
	if ((len & 3) != 0 || (srword != 0 && len < srword + 4))
		return EINVAL;
	const uint8_t *o = bytes != nullptr ? bytes : opts->ol_opts;
	bool sr = false;
	optcursor c{o, len, 0};
	for (int r; (r = c.next()) != 0; c.skip()) {
		int cp = c.cp, optlen = c.optlen;
		if (r < 0 || (c.kind == OPT_RR && (optlen < 3 || o[cp + 2] <= 3)))
			return EINVAL;
		if (c.kind == OPT_LSRR || c.kind == OPT_SSRR) {
			int ptr = optlen >= 3 ? o[cp + 2] : 0;
			if (sr || ptr < 4 || ptr > 7 || optlen < ptr - 1 || (optlen - (ptr - 1)) % 4)
				return EINVAL;
			bool addrs_follow = optlen > ptr - 1;
			if (srword != 0 && !(addrs_follow && srword == cp + optlen - 4))
				return EINVAL;
			sr = true;
		}
	}
	return 0;
}

struct mbuf *ip_saveoptions(const struct ip_optlist *opts, const uint8_t *bytes, struct mbuf *m,
			    int wait, int invert)
{
	if (opts->ol_len == 0) {
		if (m != nullptr)
			m_freem(m);
		return nullptr;
	}
	if (opts->ol_len > IP_OPTLIST_MAX)
		return m != nullptr ? (m_freem(m), nullptr) : nullptr;
	if (m == nullptr && (m = m_get(wait ? M_WAITOK : M_NOWAIT, MT_DATA)) == nullptr)
		return nullptr;
	auto *rec = mtod(m, struct ip_optlist *);
	rec->ol_len = opts->ol_len;
	rec->ol_srcroute = opts->ol_srcroute;
	memmove(rec->ol_opts, bytes != nullptr ? bytes : opts->ol_opts, opts->ol_len);
	m->m_len = opts->ol_len + 4;
	if (invert)
		ip_invertoptions(rec, nullptr);
	return m;
}

void ip_invertoptions(struct ip_optlist *opts, uint8_t *bytes)
{
	opts->ol_srcroute = 0;
	uint8_t *o = bytes != nullptr ? bytes : opts->ol_opts;
	optcursor c{o, opts->ol_len, 0};
	for (int r; (r = c.next()) > 0; c.skip()) {
		if (c.kind != OPT_LSRR && c.kind != OPT_SSRR)
			continue;
		int cp = c.cp, optlen = c.optlen;
		if (optlen < 3)
			return;
		// Whole addresses end the option; odd bytes lie before them.
		int odd = (optlen - 3) % 4;
		o[cp + 2] = (uint8_t)(4 + odd);
		int naddr = (optlen - 3) / 4;
		if (naddr >= 1) {
			opts->ol_srcroute = (uint16_t)(cp + optlen - 4);
			// Reverse the addresses before the last one, in place.
			uint8_t *a = o + cp + 3 + odd;
			for (int i = 0, j = naddr - 2; i < j; i++, j--) {
				uint8_t t[4];
				memcpy(t, a + i * 4, 4);
				memcpy(a + i * 4, a + j * 4, 4);
				memcpy(a + j * 4, t, 4);
			}
		}
		return;
	}
}

} // extern "C"

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, 7, sourceroute, CTLFLAG_RW, &ip_dosourceroute, 0,
	   "Enable forwarding source routed IP packets");
SYSCTL_INT(_net_inet_ip, 19, accept_sourceroute, CTLFLAG_RW, &ip_acceptsourceroute, 0,
	   "Enable accepting source routed IP packets");
SYSCTL_INT(_net_inet_ip, OID_AUTO, process_options, CTLFLAG_RW, &ip_doopts, 0,
	   "Enable IP options processing ([LS]SRR, RR, TS)");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_rr, CTLFLAG_RW, &ip_rr, 0, "Process record route");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_ts, CTLFLAG_RW, &ip_ts, 0, "Process timestamps");
