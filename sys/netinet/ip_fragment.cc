// IPv4 fragmentation: a packet longer than the outgoing MTU becomes a
// list of fragments, each already carrying the link header the caller
// gives; later fragments carry only the options marked for copying.

#include "dev/qvthost/qvthost.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

extern "C" {
// Cuts an IPv4 packet into fragments linked through m_nextpkt. ip_fragment first copies the later
// pieces out of the packet, then trims the packet itself into the first fragment, puts the link
// header in front and has ip_pullup_fragment make each fragment a single mbuf. It consumes the
// packet on every path: on success it becomes part of the list in out, on failure it is freed and
// out stays null.
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int flags,
		const void *ext, int extlen)
    __attribute__((weak));
// When nonzero, later fragments keep the original header length, with zeros in place of the
// options left out.
int fragoptlen;
}

namespace {

constexpr int IP_MINHLEN = 20;
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1fff;
constexpr uint32_t M_BMCAST = 0x100;
constexpr uint32_t M_FRAGFLAGS = 0x17fffe;

int fail(struct mbuf *m, int error)
{
	m_freem(m);
	return error;
}

} // namespace

extern "C" {

// Keeps no-operations and options with the copy bit 0x80, and returns the option length padded to
// 4. Example: a 7-byte source route (131) is copied and padded to 8, while a 7-byte record route
// (7) is dropped.
int ip_optcopy(const uint8_t *src, uint8_t *dst)
{
	const uint8_t *cp = src + IP_MINHLEN;
	uint8_t *dp = dst + IP_MINHLEN;
	int srclen = ip_hlen(src) - IP_MINHLEN;
	for (int cnt = srclen, optlen; cnt > 0; cnt -= optlen, cp += optlen) {
		if (cp[0] == 0)
			break;
		if (cp[0] == 1) {
			*dp++ = 1;
			optlen = 1;
			continue;
		}
		// A length below 2 would never advance: the options end there.
		if (cnt < 2 || cp[1] < 2)
			break;
		optlen = cp[1] < cnt ? cp[1] : cnt;
		if (cp[0] & 0x80) {
			memcpy(dp, cp, optlen);
			dp += optlen;
		}
	}
	int n = (int)(dp - (dst + IP_MINHLEN));
	int want = fragoptlen != 0 ? srclen : (n + 3) & ~3;
	for (; n < want; n++)
		*dp++ = 0;
	return want;
}

int ip_pullup_fragment(struct mbuf **list)
{
	struct mbuf *out = nullptr, **tail = &out, *m = *list;
	*list = nullptr;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		// m_defrag leaves the chain alone when it fails, so m is still ours to free, along with
		// the finished fragments and those not yet reached.
		struct mbuf *d = m->m_next != nullptr ? m_defrag(m, M_NOWAIT) : m;
		if (d == nullptr) {
			ipstat.ips_odropped++;
			m_freem(m);
			m_freem_list(out);
			m_freem_list(next);
			return ENOBUFS;
		}
		*tail = d;
		tail = &d->m_nextpkt;
		m = next;
	}
	*list = out;
	return 0;
}

} // extern "C"

namespace {

// The header every later fragment starts from.
struct frag_hdr {
	// Room for 26 link-header bytes and the longest IPv4 header, 60; l2len must stay within the
	// 26.
	uint8_t bytes[26 + 60];
	int l2len;
	int hlen;
};

void make_frag_hdr(frag_hdr *h, const uint8_t *ip, int l2len, const uint8_t *l2)
{
	h->l2len = l2len;
	if (l2len != 0)
		memcpy(h->bytes, l2, l2len);
	uint8_t *fip = h->bytes + l2len;
	int hlen = ip_hlen(ip);
	// Without options there is nothing to filter, and a packet that is already a later fragment
	// passes its header on whole.
	if (hlen == IP_MINHLEN || (ip_get16(ip + 6) & IP_OFFMASK) != 0) {
		memcpy(fip, ip, hlen);
		h->hlen = hlen;
		return;
	}
	memcpy(fip, ip, IP_MINHLEN);
	h->hlen = IP_MINHLEN + ip_optcopy(ip, fip);
	fip[0] = (uint8_t)(0x40 | (h->hlen >> 2));
}

// One later fragment: the header mbuf and a share of the payload.
struct mbuf *make_frag(struct mbuf *m, const frag_hdr *h, int foff, int plen, bool last,
		       uint16_t off0)
{
	struct mbuf *mh = m_gethdr(M_NOWAIT, MT_DATA);
	if (mh == nullptr)
		return nullptr;
	// foff counts from the start of the IP header, so m must not carry its link header yet.
	struct mbuf *data = m_copym(m, foff, plen, M_NOWAIT);
	if (data == nullptr) {
		m_freem(mh);
		return nullptr;
	}
	int hl = h->l2len + h->hlen;
	memcpy(mtod(mh, uint8_t *), h->bytes, hl);
	uint8_t *ip = mtod(mh, uint8_t *) + h->l2len;
	int ohlen = ip_hlen(mtod(m, const uint8_t *));
	// Offsets count 8-byte units and add to the packet's own. For a 4020-byte packet with a
	// 20-byte header and MTU 1500, foff 1500 gives 185 and foff 2980 gives 370.
	uint16_t off = (uint16_t)((off0 & IP_OFFMASK) + ((foff - ohlen) >> 3));
	// The last piece of a packet that was itself a fragment with more to follow must still say so.
	if (!last || (off0 & IP_MF))
		off |= IP_MF;
	ip_put16(ip + 2, (uint16_t)(h->hlen + plen));
	ip_put16(ip + 6, off);
	mh->m_len = hl;
	mh->m_next = data;
	mh->m_pkthdr.len = hl + plen;
	mh->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
	mh->m_pkthdr.ifl_out = m->m_pkthdr.ifl_out;
	mh->m_flags = (m->m_flags & M_FRAGFLAGS) | M_PKTHDR;
	ip_set_cksum(mh, h->l2len);
	return mh;
}

int frag_nobufs(struct mbuf *m, struct mbuf *list)
{
	ipstat.ips_odropped++;
	m_freem(m);
	m_freem_list(list);
	return ENOBUFS;
}

} // namespace

extern "C" {

int ip_fragment(struct mbuf *m, int flags, int mtu, uint8_t l2len, const uint8_t *l2,
		struct mbuf **out)
{
	*out = nullptr;
	uint8_t *ip = mtod(m, uint8_t *);
	int hlen = ip_hlen(ip);
	uint16_t off0 = ip_get16(ip + 6);
	if (off0 & IP_DF) {
		ipstat.ips_cantfrag++;
		// icmp_error is weak and may be absent. When called with flags 0 it frees the packet, so
		// m_freem belongs to the other branch alone.
		if ((flags & 0x1) && !(m->m_flags & M_BMCAST) && icmp_error != nullptr)
			icmp_error(m, 3, 4, (uint32_t)mtu, 0, nullptr, 0);
		else
			m_freem(m);
		return EMSGSIZE;
	}
	// Rounded down to a multiple of 8, as offsets require: MTU 1500 with a 24-byte header gives
	// 1472, not 1476.
	int len = (mtu - hlen) & ~7;
	if (hlen >= mtu || len < 8) {
		ipstat.ips_cantfrag++;
		return fail(m, EMSGSIZE);
	}
	int total = m->m_pkthdr.len;
	frag_hdr h;
	make_frag_hdr(&h, ip, l2len, l2);
	struct mbuf *list = nullptr, **tail = &list;
	for (int foff = hlen + len; foff < total; foff += len) {
		int plen = total - foff < len ? total - foff : len;
		struct mbuf *f = make_frag(m, &h, foff, plen, foff + plen >= total, off0);
		if (f == nullptr)
			return frag_nobufs(m, list);
		*tail = f;
		tail = &f->m_nextpkt;
	}
	if (hlen + len < total) {
		// Cuts the tail, which the loop above had to copy first. The header is also finished here,
		// before the link header moves the start of the data.
		m_adj(m, hlen + len - total);
		ip_put16(ip + 2, (uint16_t)(hlen + len));
		ip_put16(ip + 6, (uint16_t)(off0 | IP_MF));
		ip_set_cksum(m);
	}
	if (l2len != 0) {
		// The room in front is used in place only if the storage is not shared. m_prepend frees
		// the chain when it fails, hence the null packet passed on.
		if (m_leadingspace(m) >= l2len && m_writable(m)) {
			m->m_data -= l2len;
			m->m_len += l2len;
			m->m_pkthdr.len += l2len;
		} else if ((m = m_prepend(m, l2len, M_NOWAIT)) == nullptr) {
			return frag_nobufs(nullptr, list);
		}
		memcpy(mtod(m, uint8_t *), l2, l2len);
	}
	m->m_nextpkt = list;
	if (ip_pullup_fragment(&m) != 0)
		return ENOBUFS;
	*out = m;
	// Both hooks get the head of the finished list, link headers included.
	const wek_props_t *wp = wek_props_now();
	if (wp != nullptr && wp->ip_fragment_tag_hook != nullptr)
		wp->ip_fragment_tag_hook(m, l2len, 2, nullptr);
	if (ip_fragment_platform_dependent_pfe_tag_handler != nullptr)
		ip_fragment_platform_dependent_pfe_tag_handler(m, l2len, 2, nullptr);
	ipstat.ips_fragmented++;
	return 0;
}


} // extern "C"
