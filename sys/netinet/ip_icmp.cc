// ICMP for IPv4: input of every message type (requests answered, errors
// passed to the transport protocols, redirects applied, the rest handed
// to raw IP), the errors the stack asks for, and the one token bucket
// every message sent from here passes first.

#include "netinet/ip_icmp.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/patricia.h"
#include "net/route/route.h"
#include "net/route/rt_redirect.h"
#include "netinet/in_cksum.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_options.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
void rip_input(struct mbuf *m, int off);
int rnh_is_indr_multirt(const rnh_t *nh) __attribute__((weak));

struct icmpstat icmpstat;
int icmpmaskrepl;
int drop_redirect;
int log_redirect;
int icmpbmcastecho = 1;
int icmpbucketsize = 5;
int icmptokenrate = 1000;
uint32_t icmp_tokens;
struct timeval icmp_timestamp;
}

namespace {

constexpr uint32_t M_BMCAST = 0x100;
constexpr int IP_MINHLEN = 20;
constexpr int ICMP_MINLEN = 8;
constexpr int ICMP_ADVLENMIN = 36;   // header, quoted header and 8 bytes
constexpr int IP_DEFTTL = 64;
constexpr int DEF_RATE = 1000;
constexpr int DEF_DEPTH = 5;
constexpr int EXT_QUOTE = 128;
constexpr uint8_t RTT_IF_FIRST = 7, RTT_IF_LAST = 12;

// Whether the bucket has been filled once; until then it is full.
bool bucket_primed;

const int mtutab[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1280, 1006, 508, 296, 68, 0};

bool class_d(const uint8_t *a)
{
	return (a[0] & 0xf0) == 0xe0;
}
bool all_ones(const uint8_t *a)
{
	return a[0] == 0xff && a[1] == 0xff && a[2] == 0xff && a[3] == 0xff;
}
bool all_zero(const uint8_t *a)
{
	return (a[0] | a[1] | a[2] | a[3]) == 0;
}

rtb_t *rcv_table(const struct mbuf *m)
{
	iff_t *iff = ip_delivered_family(m);
	return iff != nullptr ? rt_table_get(2, iff->iff_table_id) : nullptr;
}

bool in_local_tree(rtb_t *rtb, const uint8_t *a)
{
	return rtb != nullptr && rtb->rtb_local_tree.key_bytes != 0 &&
	       patricia_get(&rtb->rtb_local_tree, 4, a) != nullptr;
}

// A whole socket address: the route layer compares a redirect's sender
// with its gateway's address byte for byte, length included.
struct sockaddr_in sin_of(const uint8_t *a)
{
	struct sockaddr_in s = {sizeof(struct sockaddr_in), 2, 0, {a[0], a[1], a[2], a[3]}, {}};
	return s;
}

void to_raw(struct mbuf *m, int hlen)
{
	rip_input(m, hlen);
}

void drop(struct mbuf *m, uint32_t *counter)
{
	if (counter != nullptr)
		(*counter)++;
	m_freem(m);
}

// Turns the request's options around in place for the answer; true when
// they name a first hop, which then becomes the destination (the old one
// takes its slot).
bool reflect_options(uint8_t *ip)
{
	struct ip_optlist ol;
	ol.ol_len = (uint16_t)(ip_hlen(ip) - IP_MINHLEN);
	ip_invertoptions(&ol, ip + IP_MINHLEN);
	if (ol.ol_srcroute == 0 || ol.ol_srcroute + 4 > ol.ol_len)
		return false;
	uint8_t *slot = ip + IP_MINHLEN + ol.ol_srcroute, t[4];
	memcpy(t, ip + 16, 4);
	memcpy(ip + 16, slot, 4);
	memcpy(slot, t, 4);
	return true;
}

// The platform's first look at echoes, replies, unreachables and time
// exceeded: -1 to go on, 0 when it took the packet, else a drop.
int platform_look(struct mbuf *m, int type)
{
	const wek_props_t *wp = wek_props_now();
	if (wp == nullptr || wp->icmp_input_hook == nullptr ||
	    (type != 0 && type != 3 && type != 8 && type != 11))
		return -1;
	int e = wp->icmp_input_hook(m);
	return e == -1 ? -1 : e != 0;
}

void set_cksum(struct mbuf *m, int hlen, int icmplen)
{
	uint8_t *icp = mtod(m, uint8_t *) + hlen;
	icp[2] = icp[3] = 0;
	u_short s = in_checksum(m, icmplen, hlen, 0);
	memcpy(icp + 2, &s, 2);
}

// RFC 1624: the checksum after one 16-bit word changed from old to new.
void cksum_adjust(uint8_t *ck, uint16_t old_word, uint16_t new_word)
{
	uint32_t s = (uint16_t)~be16dec(ck);
	s += (uint16_t)~old_word;
	s += new_word;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	be16enc(ck, (uint16_t)~s);
}

uint32_t plen_mask(int plen)
{
	return plen <= 0 ? 0 : plen >= 32 ? 0xffffffffu : ~(0xffffffffu >> plen);
}

// Control codes of destination-unreachable codes.
int unreach_code(int code)
{
	switch (code) {
	case 2:
	case 3:
		return PRC_UNREACH_PORT;
	case 4:
		return PRC_MSGSIZE;
	case 9:
	case 10:
	case 13:
		return PRC_UNREACH_ADMIN_PROHIB;
	default:
		return code + PRC_UNREACH_NET;
	}
}

// Control input of the quoted protocol, after the length checks. Answers
// false when the message is too short to carry what it quotes.
bool notify(struct mbuf **mp, int hlen, int icmplen, int prc)
{
	struct mbuf *m = *mp;
	const uint8_t *icp = mtod(m, const uint8_t *) + hlen;
	int qhlen = (icp[8] & 0xf) * 4;
	if (icmplen < ICMP_ADVLENMIN || icmplen < 16 + qhlen || qhlen < IP_MINHLEN) {
		icmpstat.icps_badlen++;
		return false;
	}
	// The quoted header and the 8 bytes after it in one piece.
	int want = hlen + ICMP_MINLEN + qhlen + 8;
	int total = be16dec(mtod(m, const uint8_t *) + 2);
	if (want > total)
		want = total;
	if (m->m_len < want && (m = *mp = m_pullup(m, want)) == nullptr) {
		icmpstat.icps_tooshort++;
		return false;
	}
	icp = mtod(m, const uint8_t *) + hlen;
	const uint8_t *qip = icp + ICMP_MINLEN;
	if (class_d(qip + 16) || all_ones(qip + 16)) {
		icmpstat.icps_badcode++;
		return true;
	}
	struct protosw *pr = &inetsw[ip_protox[qip[9]]];
	if (pr->pr_ctlinput != nullptr) {
		struct sockaddr_in dst = sin_of(qip + 16);
		struct icmp_ctlarg arg = {qip, rcv_table(m), be16dec(icp + 6)};
		pr->pr_ctlinput(prc, (struct sockaddr *)&dst, &arg);
	}
	return true;
}

void input_redirect(struct mbuf *m, int hlen, int icmplen, int code)
{
	const uint8_t *ip = mtod(m, const uint8_t *), *icp = ip + hlen, *qip = icp + 8;
	if (log_redirect) {
		uint32_t a[3];
		char from[16], dst[16], gw[16];
		memcpy(&a[0], ip + 12, 4);
		memcpy(&a[1], qip + 16, 4);
		memcpy(&a[2], icp + 4, 4);
		printf("icmp redirect from %s: %s => %s\n", inet_ntoa_r(a[0], from),
		       inet_ntoa_r(a[1], dst), inet_ntoa_r(a[2], gw));
	}
	if (drop_redirect || ipforwarding)
		return;
	int qhlen = (qip[0] & 0xf) * 4;
	if (code > 3) {
		icmpstat.icps_badcode++;
	} else if (icmplen < ICMP_ADVLENMIN || icmplen < 16 + qhlen || qhlen < IP_MINHLEN) {
		icmpstat.icps_badlen++;
	} else {
		struct sockaddr_in dst = sin_of(qip + 16), gw = sin_of(icp + 4), src = sin_of(ip + 12);
		rt_redirect(rcv_table(m), 32, (struct sockaddr *)&dst, m->m_pkthdr.rcvif,
			    (struct sockaddr *)&gw, (struct sockaddr *)&src);
	}
}

bool bmcast_refused(const struct mbuf *m)
{
	return !icmpbmcastecho &&
	       ((m->m_flags & M_BMCAST) || class_d(mtod(m, const uint8_t *) + 16));
}

// Answers an address-mask request; false hands it to raw IP.
bool mask_reply(struct mbuf *m, int hlen, int icmplen)
{
	if (!icmpmaskrepl || icmplen < 12)
		return false;
	rtb_t *rtb = rcv_table(m);
	uint8_t *ip = mtod(m, uint8_t *), *icp = ip + hlen;
	rtentry_t *rt = rtb != nullptr ? in_src_rtlookup(3, ip + 12, 0, rtb, 1) : nullptr;
	ifa_t *ifa = rt != nullptr ? in_nh_ifa(rt->rt_nh) : nullptr;
	if (ifa == nullptr || ifa->ifa_plen == 0)
		return false;
	icp[0] = 18;
	be32enc(icp + 8, plen_mask(ifa->ifa_plen));
	set_cksum(m, hlen, icmplen);
	icmpstat.icps_reflect++;
	icmpstat.icps_outhist[18]++;
	icmp_reflect(m, rt);
	return true;
}

// The type handling of input; answers true when the packet was consumed.
bool input_type(struct mbuf **mp, int hlen, int icmplen)
{
	struct mbuf *m = *mp;
	uint8_t *icp = mtod(m, uint8_t *) + hlen;
	int code = icp[1], prc = -1;
	switch (icp[0]) {
	case 3:
		if (code > 15)
			break;
		prc = unreach_code(code);
		break;
	case 4:
		if (code != 0)
			break;
		prc = PRC_QUENCH;
		break;
	case 11:
		if (code > 1)
			break;
		prc = PRC_TIMXCEED_INTRANS + code;
		break;
	case 12:
		if (code > 1)
			break;
		prc = PRC_PARAMPROB;
		break;
	case 5:
		input_redirect(m, hlen, icmplen, code);
		return false;
	case 8:
		if (bmcast_refused(m)) {
			icmpstat.icps_bmcastecho++;
			return false;
		}
		icp[0] = 0;
		cksum_adjust(icp + 2, (uint16_t)(8 << 8 | code), (uint16_t)code);
		icmpstat.icps_reflect++;
		icmpstat.icps_outhist[0]++;
		icmp_reflect(m, nullptr);
		return true;
	case 13:
		if (bmcast_refused(m)) {
			icmpstat.icps_bmcasttstamp++;
			return false;
		}
		if (icmplen < 20) {
			icmpstat.icps_badlen++;
			return false;
		}
		icp[0] = 14;
		{
			uint32_t t = iptime();
			memcpy(icp + 12, &t, 4);
			memcpy(icp + 16, &t, 4);
		}
		set_cksum(m, hlen, icmplen);
		icmpstat.icps_reflect++;
		icmpstat.icps_outhist[14]++;
		icmp_reflect(m, nullptr);
		return true;
	case 17:
		return mask_reply(m, hlen, icmplen);
	default:
		return false;
	}
	if (prc < 0) {
		icmpstat.icps_badcode++;
		return false;
	}
	if (!notify(mp, hlen, icmplen, prc)) {
		m_freem(*mp);
		return true;
	}
	return false;
}

// The error's destination and the option bytes to copy: the return path
// of a source route, walking back over this system's own addresses.
struct sr_return {
	const uint8_t *opt;    // the source-route option, or null
	int addr_off;          // offset of the destination's slot in it
	int copylen;           // bytes the copy adds to the header
	bool strict;
};

bool icmp_error_optlen(const uint8_t *ip, int hlen, rtb_t *rtb, uint8_t *dst, sr_return *sr)
{
	*sr = {};
	memcpy(dst, ip + 12, 4);
	const uint8_t *cp = ip + IP_MINHLEN;
	for (int cnt = hlen - IP_MINHLEN, optlen; cnt > 0; cnt -= optlen, cp += optlen) {
		if (cp[0] == 0)
			break;
		if (cp[0] == 1) {
			optlen = 1;
			continue;
		}
		if (cnt < 2 || cp[1] == 0 || cp[1] > cnt)
			break;
		optlen = cp[1];
		if ((cp[0] != 131 && cp[0] != 137) || optlen < 7)
			continue;
		int ptr = cp[2], cap = (optlen + 1) & ~3;
		if (ptr > cap)
			ptr = cap;
		if (ptr % 4 != 0 || ptr < 8)
			break;
		for (int off = ptr - 5; off >= 3; off -= 4) {
			if (in_local_tree(rtb, cp + off))
				continue;
			memcpy(dst, cp + off, 4);
			*sr = {cp, off, off + 5, cp[0] == 137};
			break;
		}
		break;
	}
	return !all_zero(dst);
}

// Writes the reversed route: no-operation, type, length, pointer 4, the
// addresses recorded before the destination's slot in reverse order and
// finally the offending packet's source.
void icmp_error_optcopy(uint8_t *out, const sr_return *sr, const uint8_t *src)
{
	out[0] = 1;
	out[1] = sr->opt[0];
	out[2] = (uint8_t)(sr->copylen - 1);
	out[3] = 4;
	uint8_t *w = out + 4;
	for (int off = sr->addr_off - 4; off >= 3; off -= 4, w += 4)
		memcpy(w, sr->opt + off, 4);
	memcpy(w, src, 4);
}

// Whether the source is one of this system's addresses; false in *ok
// when a table next hop leads out of IPv4.
bool source_is_own(rtb_t *rtb, const uint8_t *src, bool *ok)
{
	*ok = true;
	if (in_local_tree(rtb, src))
		return true;
	rtentry_t *rt = ip_rtmatch(4, src, 0, rtb);
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_TABLE)
		return false;
	rtb_t *target = ((struct rnh_table *)rt->rt_nh)->rt_rtb;
	if (target == nullptr || target->rtb_af != 2) {
		*ok = false;
		return false;
	}
	return in_local_tree(target, src);
}

bool if_route(const rtentry_t *rt)
{
	return rt->rt_type >= RTT_IF_FIRST && rt->rt_type <= RTT_IF_LAST;
}

bool route_back_qualifies(const rtentry_t *rt)
{
	if (rt == nullptr)
		return false;
	if (if_route(rt))
		return true;
	const rnh_t *nh = rt->rt_nh;
	if (nh == nullptr)
		return false;
	if (nh->rnh_type == RNH_COMPOSITE)
		return true;
	return nh->rnh_type >= RNH_UNICAST && nh->rnh_type <= RNH_RESOLVE &&
	       !(rnh_is_indr_multirt != nullptr && rnh_is_indr_multirt(nh));
}

bool error_type_allowed(int type)
{
	return type == 0 || type == 8 || type == 9 || type == 10 || (type >= 13 && type <= 18);
}

// The refusals of icmp_error that need no route: answers the table.
rtb_t *error_wanted(struct mbuf *n, int flags, bool *own)
{
	const uint8_t *ip = mtod(n, const uint8_t *);
	rtb_t *rtb = rcv_table(n);
	if (rtb == nullptr || n->m_len < IP_MINHLEN)
		return nullptr;
	if ((n->m_flags & M_BMCAST) || class_d(ip + 16) || all_ones(ip + 16) || class_d(ip + 12))
		return nullptr;
	if (be16dec(ip + 6) & 0x9fff)
		return nullptr;
	if (rtb->rtb_def_local_ifa == nullptr ||
	    all_zero(((const struct sockaddr_in *)rtb->rtb_def_local)->sin_addr))
		return nullptr;
	int hlen = ip_hlen(ip), total = be16dec(ip + 2);
	if (ip[9] == 1) {
		uint8_t type = 0;
		if (total < hlen + 1 || n->m_pkthdr.len < hlen + 1) {
			icmpstat.icps_oldicmp++;
			return nullptr;
		}
		m_copydata(n, hlen, 1, (caddr_t)&type);
		if (!error_type_allowed(type)) {
			icmpstat.icps_oldicmp++;
			return nullptr;
		}
	}
	bool ok;
	*own = source_is_own(rtb, ip + 12, &ok);
	if (!ok || ((flags & ICMP_ERR_LOCAL_ONLY) && !*own))
		return nullptr;
	if (icmp_overrate()) {
		icmpstat.icps_overrate++;
		return nullptr;
	}
	return rtb;
}

// Builds the message at the end of a cluster; null when it cannot be.
struct mbuf *error_build(struct mbuf *n, int type, int code, uint32_t value, const void *ext,
			 int extlen, const sr_return *sr)
{
	const uint8_t *oip = mtod(n, const uint8_t *);
	int ohlen = ip_hlen(oip), total = be16dec(oip + 2), pktlen = n->m_pkthdr.len;
	int qlen = ohlen + 8 < total ? ohlen + 8 : total;
	if (qlen < IP_MINHLEN)
		return nullptr;
	int copy = qlen < pktlen ? qlen : pktlen;
	if (extlen > 0) {
		qlen = EXT_QUOTE;
		if (copy > EXT_QUOTE)
			copy = EXT_QUOTE;
	} else {
		qlen = copy;
	}
	if (extlen < 0 || extlen > MCLBYTES / 2)
		return nullptr;
	int hlen = IP_MINHLEN + sr->copylen, icmplen = ICMP_MINLEN + qlen + extlen;
	int len = hlen + icmplen;
	if (len > MCLBYTES)
		return nullptr;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return nullptr;
	m->m_data += (MCLBYTES - len) & ~3;
	m->m_len = m->m_pkthdr.len = len;
	uint8_t *ip = mtod(m, uint8_t *), *icp = ip + hlen;
	memset(ip, 0, (size_t)len);
	m_copydata(n, 0, copy, (caddr_t)(icp + ICMP_MINLEN));
	if (extlen > 0)
		memcpy(icp + ICMP_MINLEN + qlen, ext, (size_t)extlen);
	icp[0] = (uint8_t)type;
	icp[1] = (uint8_t)code;
	if (type == 5)
		memcpy(icp + 4, &value, 4);
	else if (type == 3 && code == 4)
		be16enc(icp + 6, (uint16_t)value);
	else if (type == 12)
		icp[4] = (uint8_t)value;
	set_cksum(m, hlen, icmplen);
	ip[0] = (uint8_t)(0x40 | hlen / 4);
	ip[1] = oip[1];
	be16enc(ip + 2, (uint16_t)len);
	be16enc(ip + 6, 0x4000);
	ip[8] = type == 5 ? 1 : 255;
	ip[9] = 1;
	if (sr->copylen > 0)
		icmp_error_optcopy(ip + IP_MINHLEN, sr, oip + 12);
	m->m_pkthdr.ifl_out = n->m_pkthdr.rcvif;
	m->m_pkthdr.rcvif = 0;
	return m;
}

// The next hop that finally sends by a route (its own when none).
rnh_t *final_nh(rtentry_t *rt, rtb_t *rtb)
{
	rnh_t *nh = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
	return nh != nullptr ? nh : rt->rt_nh;
}

// The reflected request's source when its destination is not our own.
bool reflect_source(struct mbuf *m, rtb_t **rtbp, rtentry_t **rtp)
{
	uint8_t *ip = mtod(m, uint8_t *);
	rtb_t *rtb = *rtbp;
	if (in_local_tree(rtb, ip + 12))
		return true;
	rtentry_t *own = ip_rtmatch(1, ip + 12, 0, rtb);
	if (own != nullptr && own->rt_nh != nullptr && own->rt_nh->rnh_type == RNH_LOCAL)
		return true;
	if (own != nullptr && own->rt_table_id != rtb->rtb_id &&
	    in_local_tree(rt_table_get(2, own->rt_table_id), ip + 12))
		return true;
	uint32_t src;
	if (*rtp != nullptr) {
		src = in_primary(rtb, final_nh(*rtp, rtb), m->m_pkthdr.ifl_out, 0, 0);
	} else {
		rtentry_t *back = in_src_rtlookup(1, ip + 16, 0, rtb, 1);
		if (back == nullptr) {
			icmpstat.icps_noroute++;
			return false;
		}
		if (back->rt_table_id != rtb->rtb_id)
			if (rtb_t *t = rt_table_get(2, back->rt_table_id))
				*rtbp = t;
		src = in_primary(*rtbp, final_nh(back, *rtbp), m->m_pkthdr.ifl_out, 0, 0);
		*rtp = back;
	}
	memcpy(ip + 12, &src, 4);
	return true;
}

void overrate_log(int *var, int def, const char *name)
{
	if (*var != 0)
		return;
	*var = def;
	struct thread *td = curthread;
	kern_log(LOG_EMERG, "icmp.%s: proc %d tried to use zero value, set default\n", name,
		 td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0);
}

} // namespace

extern "C" {

void icmp_input(struct mbuf *m, int hlen)
{
	const uint8_t *ip = mtod(m, const uint8_t *);
	int total = be16dec(ip + 2), icmplen = total - hlen;
	if (total > m->m_pkthdr.len || icmplen < ICMP_MINLEN) {
		drop(m, &icmpstat.icps_tooshort);
		return;
	}
	int want = total < hlen + ICMP_ADVLENMIN ? total : hlen + ICMP_ADVLENMIN;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		icmpstat.icps_tooshort++;
		return;
	}
	ip = mtod(m, const uint8_t *);
	if (all_zero(ip + 12) || all_ones(ip + 12)) {
		drop(m, &icmpstat.icps_badaddr);
		return;
	}
	if (in_checksum(m, icmplen, hlen, 0) != 0) {
		drop(m, &icmpstat.icps_checksum);
		return;
	}
	int type = ip[hlen];
	if (int e = platform_look(m, type); e >= 0) {
		if (e != 0)
			drop(m, &icmpstat.icps_hookdrop);
		return;
	}
	if (type > ICMP_MAXTYPE) {
		to_raw(m, hlen);
		return;
	}
	icmpstat.icps_inhist[type]++;
	if (!input_type(&m, hlen, icmplen))
		to_raw(m, hlen);
}

int icmp_reflect(struct mbuf *m, struct rtentry *rt)
{
	if (icmp_overrate()) {
		drop(m, &icmpstat.icps_overrate);
		return 0;
	}
	rtb_t *rtb = rcv_table(m);
	ifl_t *lifl = rtb != nullptr ? local_ifl_find(rtb->rtb_id) : nullptr;
	if (lifl == nullptr) {
		drop(m, &icmpstat.icps_nolocalif);
		return 0;
	}
	bool mask = rt != nullptr;
	m->m_pkthdr.ifl_out = m->m_pkthdr.rcvif;
	m->m_pkthdr.rcvif = lifl->ifl_index;
	m->m_flags &= ~M_BMCAST;
	uint8_t *ip = mtod(m, uint8_t *), a[4];
	memcpy(a, ip + 16, 4);
	if (mask)
		memset(ip + 16, 0xff, 4);
	else
		memcpy(ip + 16, ip + 12, 4);
	memcpy(ip + 12, a, 4);
	if (!reflect_source(m, &rtb, &rt)) {
		m_freem(m);
		return 0;
	}
	ip[8] = mask ? 1 : IP_DEFTTL;
	if (ip_hlen(ip) > IP_MINHLEN && reflect_options(ip))
		rt = nullptr;   // the reversed source route names the first hop
	return ip_output(m, rtb, rt, mask ? IP_ROUTETOIF : 0, nullptr);
}

void icmp_error(struct mbuf *n, int type, int code, uint32_t value, int flags, const void *ext,
		int extlen)
{
	if (type > ICMP_MAXTYPE || type < 0)
		panic("icmp_error");
	bool own = false;
	rtb_t *rtb = error_wanted(n, flags, &own);
	struct mbuf *m = nullptr;
	rtentry_t *rt = nullptr;
	if (rtb != nullptr) {
		icmpstat.icps_error++;
		const uint8_t *ip = mtod(n, const uint8_t *);
		uint8_t dst[4];
		sr_return sr = {};
		bool have = true;
		if (type == 5 || ip_hlen(ip) == IP_MINHLEN)
			memcpy(dst, ip + 12, 4);
		else
			have = icmp_error_optlen(ip, ip_hlen(ip), rtb, dst, &sr);
		if (have)
			rt = in_src_rtlookup(type == 5 || sr.strict ? 3 : 1, dst, 0, rtb, 1);
		if (route_back_qualifies(rt))
			m = error_build(n, type, code, value, ext, extlen, &sr);
		if (m != nullptr) {
			icmpstat.icps_outhist[type]++;
			uint8_t *mip = mtod(m, uint8_t *);
			uint32_t src;
			if (own) {
				memcpy(&src, ip + 12, 4);
			} else {
				rnh_t *nh = type != 11 && if_route(rt) ? rt->rt_nh : nullptr;
				// Exact: an error names the unit the packet came in on,
				// never the table's default address in its place.
				src = in_primary(rtb, nh, n->m_pkthdr.rcvif, 0, 1);
			}
			memcpy(mip + 12, &src, 4);
			memcpy(mip + 16, dst, 4);
		}
	}
	if (!(flags & ICMP_ERR_KEEP))
		m_freem(n);
	if (m != nullptr)
		ip_output(m, rtb, rt, 0, nullptr);
}

// Elapsed time comes from uptime in 64 bits: the wall clock starts at 0
// and may step back, and rate x elapsed overflows 32 bits on the first
// refill. A bucket that has never been used starts full.
int icmp_overrate(void)
{
	struct timeval now;
	getmicrouptime(&now);
	overrate_log(&icmptokenrate, DEF_RATE, "tokenrate");
	overrate_log(&icmpbucketsize, DEF_DEPTH, "bucketsize");
	uint64_t cap = (uint64_t)(uint32_t)icmptokenrate * (uint32_t)icmpbucketsize;
	if (cap > UINT32_MAX)
		cap = UINT32_MAX;
	if (!bucket_primed) {
		bucket_primed = true;
		icmp_tokens = (uint32_t)cap;
		icmp_timestamp = now;
	}
	int64_t elapsed = (int64_t)now.tv_sec - icmp_timestamp.tv_sec;
	if (now.tv_usec < icmp_timestamp.tv_usec)
		elapsed--;
	if (elapsed < 0)
		elapsed = 0;
	uint64_t t = icmp_tokens + (uint64_t)(uint32_t)icmptokenrate * (uint64_t)elapsed;
	icmp_tokens = (uint32_t)(t < cap ? t : cap);
	if (elapsed >= 1)
		icmp_timestamp = now;
	if (icmp_tokens > 0) {
		icmp_tokens--;
		return 0;
	}
	return 1;
}

void icmp_bucket_reset(void)
{
	bucket_primed = false;
	icmp_tokens = 0;
	icmp_timestamp = {};
}

int ip_next_mtu(int mtu, int dir)
{
	constexpr int n = sizeof mtutab / sizeof mtutab[0];
	if (dir >= 0) {
		for (int i = 0; i < n; i++)
			if (mtutab[i] < mtu)
				return mtutab[i];
		return 0;
	}
	for (int i = n - 1; i >= 0; i--)
		if (mtutab[i] > mtu)
			return mtutab[i];
	return mtu == 65535 ? 65535 : 0;
}

uint32_t iptime(void)
{
	struct timeval tv;
	getmicrotime(&tv);
	uint32_t t = (uint32_t)((tv.tv_sec % (24 * 60 * 60)) * 1000 + tv.tv_usec / 1000);
	uint32_t be;
	be32enc(&be, t);
	return be;
}

} // extern "C"

namespace {

int set_nonzero(SYSCTL_HANDLER_ARGS, int def, const char *name)
{
	int error = sysctl_handle_int(oidp, arg1, arg2, req);
	int *var = (int *)arg1;
	if (error == 0 && req->newptr != nullptr && *var == 0) {
		*var = def;
		struct thread *td = curthread;
		struct proc *p = td != nullptr ? td->td_proc : nullptr;
		kern_log(LOG_EMERG, "icmp.%s: proc %d (%s) tried to set to zero, using default\n",
			 name, p != nullptr ? p->p_pid : 0, p != nullptr ? p->p_comm : "");
	}
	return error;
}

} // namespace

extern "C" {
int sctl_bucketsize(SYSCTL_HANDLER_ARGS)
{
	return set_nonzero(oidp, arg1, arg2, req, DEF_DEPTH, "bucketsize");
}
int sctl_tokenrate(SYSCTL_HANDLER_ARGS)
{
	return set_nonzero(oidp, arg1, arg2, req, DEF_RATE, "tokenrate");
}
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 1, icmp, CTLFLAG_RW, nullptr, "ICMP");
SYSCTL_INT(_net_inet_icmp, 1, maskrepl, CTLFLAG_RW, &icmpmaskrepl, 0,
	   "Reply to ICMP Address Mask Request packets.");
SYSCTL_STRUCT(_net_inet_icmp, 2, stats, CTLFLAG_RD, &icmpstat, icmpstat, "");
SYSCTL_PROC(_net_inet_icmp, 4, bucketsize, CTLTYPE_INT | CTLFLAG_RW, &icmpbucketsize, 0,
	    sctl_bucketsize, "I", "");
SYSCTL_PROC(_net_inet_icmp, 5, tokenrate, CTLTYPE_INT | CTLFLAG_RW, &icmptokenrate, 0,
	    sctl_tokenrate, "I", "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, drop_redirect, CTLFLAG_RW, &drop_redirect, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, log_redirect, CTLFLAG_RW, &log_redirect, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bmcastecho, CTLFLAG_RW, &icmpbmcastecho, 0, "");
