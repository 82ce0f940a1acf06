// The checks every received IPv4 header passes, the scan of its options
// into option bits and the route key the packet is looked up by. These
// run on every packet and read nothing but the packet.

#include "net/if/if_var.h"
#include "netinet/in_cksum.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

constexpr int IP_MINHLEN = 20;
constexpr int IP_PEEK = 40;   // header and transport bytes the key reads

inline int min_int(int a, int b)
{
	return a < b ? a : b;
}
inline uint16_t get16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}
// How far into the packet the key reads.
inline int examined(int hlen, int pktlen, int iplen)
{
	return min_int(min_int(pktlen, iplen), hlen == IP_MINHLEN ? IP_PEEK : hlen + 4);
}

int drop(struct mbuf **mp, uint32_t &counter)
{
	counter++;
	if (*mp != nullptr)
		m_freem(*mp);
	*mp = nullptr;
	return 1;
}
// Makes len bytes contiguous; the chain is gone when that fails.
bool contiguous(struct mbuf **mp, int len)
{
	if ((*mp)->m_len >= len)
		return true;
	*mp = m_pullup(*mp, len);
	return *mp != nullptr;
}

const uint8_t *filter_entry(const iff_t *iff, int i)
{
	return (const uint8_t *)iff->iff_filters + 4 + 8 * i;
}

} // namespace

extern "C" {

struct ipstat ipstat;

uint32_t ip_scan_options(const uint8_t *ip, int hlen)
{
	uint32_t bits = 0;
	const uint8_t *p = ip + IP_MINHLEN;
	int left = hlen - IP_MINHLEN;
	while (left > 0) {
		uint8_t kind = p[0];
		if (kind == 0)
			break;
		if (kind == 1) {
			p++;
			left--;
			continue;
		}
		if (left < 2 || p[1] < 2 || p[1] > left)
			break;
		switch (kind) {
		case 131: bits |= IPOPTB_LSRR; break;
		case 137: bits |= IPOPTB_SSRR; break;
		case 7: bits |= IPOPTB_RR; break;
		case 68: bits |= IPOPTB_TS; break;
		case 148: bits |= IPOPTB_RA; break;
		case 130: bits |= IPOPTB_SEC; break;
		case 136: bits |= IPOPTB_SATID; break;
		default: break;
		}
		left -= p[1];
		p += p[1];
	}
	return bits;
}

// The list's entry count, 0 when it has none or a count out of range.
int in_filter_count(const iff_t *iff)
{
	if (iff == nullptr || iff->iff_filters == nullptr)
		return 0;
	uint16_t n;
	memcpy(&n, iff->iff_filters, sizeof n);
	return n >= 1 && n <= IN_FILTER_LIST_MAX ? n : 0;
}

uint32_t in_filter_find(const struct iff *iff, uint8_t want, const uint8_t *skip, int nskip,
			int *at)
{
	int n = in_filter_count(iff), i = 0;
	uint32_t v = 0;
	for (; i < n; i++) {
		const uint8_t *e = filter_entry(iff, i);
		if (e[0] == want) {
			memcpy(&v, e + 4, sizeof v);
			break;
		}
		bool passed = false;
		for (int k = 0; k < nskip && !passed; k++)
			passed = skip[k] == e[0];
		if (!passed)
			break;   // this entry ends the search: the caller may look at it
	}
	if (at != nullptr)
		*at = i;
	return v;
}

uint32_t in_filter_at(const struct iff *iff, int at, uint8_t *kind)
{
	uint32_t v = 0;
	*kind = 0;
	if (at < 0 || at >= in_filter_count(iff))
		return 0;
	const uint8_t *e = filter_entry(iff, at);
	*kind = e[0];
	memcpy(&v, e + 4, sizeof v);
	return v;
}

void ip_fill_route_key(struct ip_route_key *key, const uint8_t *ip, int hlen, int avail,
		       struct iff *iff)
{
	key->rk_zero0 = 0;
	// The first filter entry's low byte when it names the input class.
	uint8_t kind;
	uint32_t cls = iff != nullptr ? in_filter_at(iff, 0, &kind) : 0;
	key->rk_filter = iff != nullptr && kind == IN_FILTER_KEY ? (uint8_t)cls : 0;
	memcpy(&key->rk_len, ip + 2, 2);
	key->rk_zero4 = key->rk_zero5 = 0;
	uint32_t ifl = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index
								 : 0xffffffffu;
	be32enc(&key->rk_ifl, ifl);
	memcpy(key->rk_dst, ip + 16, 4);
	memcpy(key->rk_src, ip + 12, 4);
	key->rk_proto = ip[9];
	memset(key->rk_ports, 0, sizeof key->rk_ports);
	if (avail > hlen)
		memcpy(key->rk_ports, ip + hlen, min_int(avail - hlen, 4));
	key->rk_tos = ip[1];
	memcpy(&key->rk_off, ip + 6, 2);
	key->rk_tcpflags = avail >= hlen + 14 ? ip[hlen + 13] : 0;
}

int ip_check_packet(rtb_t *, struct iff *iff, struct mbuf **mp, struct ip_route_key *key,
		    int *hlen_out)
{
	struct mbuf *m = *mp;
	int pktlen = m->m_pkthdr.len;
	if (m->m_len == 0 && (pktlen <= 0 || !contiguous(mp, min_int(IP_PEEK, pktlen))))
		return drop(mp, ipstat.ips_toosmall);
	m = *mp;
	uint8_t first = *mtod(m, const uint8_t *);
	int hlen = IP_MINHLEN;
	if (first != 0x45) {
		if ((first >> 4) != 4)
			return drop(mp, ipstat.ips_badvers);
		hlen = (first & 0xf) * 4;
		if (hlen < IP_MINHLEN)
			return drop(mp, ipstat.ips_badhlen);
	}
	if (pktlen < hlen)
		return drop(mp, ipstat.ips_tooshort);
	int want = hlen == IP_MINHLEN ? min_int(IP_PEEK, pktlen)
				      : (pktlen < hlen + 4 ? hlen : hlen + 4);
	if (!contiguous(mp, want))
		return drop(mp, ipstat.ips_toosmall);
	m = *mp;
	const uint8_t *ip = mtod(m, const uint8_t *);
	if (in_checksum(m, hlen, 0, 0) != 0)
		return drop(mp, ipstat.ips_badsum);
	int iplen = get16(ip + 2);
	if (iplen < hlen)
		return drop(mp, ipstat.ips_badlen);
	if (iplen > pktlen)
		return drop(mp, ipstat.ips_tooshort);
	if (pktlen > iplen) {
		if (m->m_next == nullptr) {
			m->m_len = iplen;
			m->m_pkthdr.len = iplen;
		} else {
			m_adj(m, iplen - pktlen);
		}
		pktlen = iplen;
	}
	if (key != nullptr)
		ip_fill_route_key(key, ip, hlen, examined(hlen, pktlen, iplen), iff);
	if (hlen_out != nullptr)
		*hlen_out = hlen;
	return 0;
}

} // extern "C"
