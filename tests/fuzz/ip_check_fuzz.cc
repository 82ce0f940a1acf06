// The IPv4 receive checks under libFuzzer: arbitrary packets split over up
// to three mbufs at arbitrary points go through ip_check_packet, the option
// scan and the route-key fill. A packet is either freed with exactly one
// counter raised or kept valid: version 4, a whole header whose sum checks,
// trimmed to its total length, with the key's bytes taken from it.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "netinet/in_cksum.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"

namespace {
int live_mbufs;

struct mbuf *new_mbuf(bool hdr)
{
	auto *m = (struct mbuf *)libc_calloc(1, sizeof(struct mbuf));
	m->m_flags = hdr ? M_PKTHDR : 0;
	m->m_data = hdr ? m->m_pktdat : m->m_dat;
	live_mbufs++;
	return m;
}
} // namespace

extern "C" {
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_next;
		libc_free(m);
		live_mbufs--;
		m = n;
	}
}
struct mbuf *m_pullup(struct mbuf *m, int len)
{
	if (len > MHLEN || len > m->m_pkthdr.len) {
		m_freem(m);
		return nullptr;
	}
	memmove(m->m_pktdat, m->m_data, (size_t)m->m_len);
	m->m_data = m->m_pktdat;
	while (m->m_len < len && m->m_next != nullptr) {
		struct mbuf *n = m->m_next;
		int take = len - m->m_len < n->m_len ? len - m->m_len : n->m_len;
		memcpy(m->m_data + m->m_len, n->m_data, (size_t)take);
		m->m_len += take;
		n->m_data += take;
		n->m_len -= take;
		if (n->m_len == 0) {
			m->m_next = n->m_next;
			libc_free(n);
			live_mbufs--;
		}
	}
	return m;
}
// Only tail trims (negative lengths) are asked for here.
void m_adj(struct mbuf *m, int len)
{
	if (len >= 0)
		abort();
	int keep = m->m_pkthdr.len + len;
	m->m_pkthdr.len = keep;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
		if (n->m_len > keep)
			n->m_len = keep;
		keep -= n->m_len;
	}
}
// The packets come with no family, so no filter entry names a class.
uint32_t in_filter_at(const struct iff *, int, uint8_t *kind)
{
	*kind = 0;
	return 0;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	size_t cut1 = data[0] % (size - 1), cut2 = data[1] % (size - 1);
	if (cut1 > cut2) {
		size_t t = cut1;
		cut1 = cut2;
		cut2 = t;
	}
	data += 2;
	size -= 2;
	if (size > 512)
		size = 512;
	if (cut2 > size)
		cut2 = size;
	if (cut1 > MHLEN)
		cut1 = MHLEN;
	struct mbuf *m = new_mbuf(true);
	memcpy(m->m_data, data, cut1);
	m->m_len = (int)cut1;
	m->m_pkthdr.len = (int)size;
	// The later mbufs point into a copy of the packet.
	static uint8_t copy[512];
	memcpy(copy, data, size);
	struct mbuf *tail = m;
	for (size_t from = cut1; from < size;) {
		size_t to = from < cut2 ? cut2 : size;
		struct mbuf *n = new_mbuf(false);
		n->m_data = (caddr_t)copy + from;
		n->m_len = (int)(to - from);
		tail->m_next = n;
		tail = n;
		from = to;
	}
	struct ipstat before = ipstat;
	struct ip_route_key key;
	int hlen = 0;
	int r = ip_check_packet(nullptr, nullptr, &m, &key, &hlen);
	uint32_t raised = 0;
	for (int i = 0; i < 48; i++)
		raised += ((uint32_t *)&ipstat)[i] - ((uint32_t *)&before)[i];
	if (r != 0) {
		if (m != nullptr || raised != 1)
			abort();
	} else {
		if (m == nullptr || raised != 0 || hlen < 20 || (data[0] >> 4) != 4)
			abort();
		const uint8_t *ip = mtod(m, const uint8_t *);
		int iplen = ip[2] << 8 | ip[3];
		int sum = 0;
		for (struct mbuf *n = m; n != nullptr; n = n->m_next)
			sum += n->m_len;
		if (m->m_len < hlen || m->m_pkthdr.len != iplen || sum != iplen ||
		    in_checksum(m, hlen, 0, 0) != 0)
			abort();
		if (memcmp(key.rk_dst, data + 16, 4) != 0 || memcmp(key.rk_src, data + 12, 4) != 0 ||
		    key.rk_proto != data[9] || key.rk_tos != data[1])
			abort();
		(void)ip_scan_options(ip, hlen);
		m_freem(m);
	}
	if (live_mbufs != 0)
		abort();
	return 0;
}
