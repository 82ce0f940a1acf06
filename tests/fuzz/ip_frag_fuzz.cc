// IPv4 fragmentation under libFuzzer: arbitrary headers (options of any
// kind and length byte, offsets, flags) over arbitrary mbuf splits go
// through ip_fragment at an arbitrary MTU with or without a link header,
// and ip_optcopy on its own. A refused packet leaves no mbuf behind; a
// fragmented one gives contiguous fragments whose headers sum to zero,
// whose lengths and offsets follow each other, and whose payloads put
// back together are the packet's.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Each input is turned into one valid IPv4 packet, and a private copy of it stays in a vector as
// the reference for what comes out. ip_optcopy runs on that copy first, then ip_fragment consumes
// an mbuf chain holding the same bytes. The mbuf routines below stand in for the kernel's and
// share one count of live mbufs, which has to be zero after a refusal and again once the last
// fragment is freed.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "netinet/in_cksum.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"

struct ipstat ipstat;

namespace {
int live_mbufs;

// Every mbuf keeps its bytes in storage of its own, big enough for n.
struct mbuf *new_mbuf(bool hdr, int n)
{
	auto *m = (struct mbuf *)libc_calloc(1, sizeof(struct mbuf));
	m->m_flags = hdr ? M_PKTHDR : 0;
	int room = hdr ? MHLEN : MLEN;
	if (n > room) {
		m->m_flags |= M_EXT;
		m->m_ext.ext_buf = (caddr_t)libc_calloc(1, (size_t)n);
		m->m_ext.ext_size = (u_int)n;
		m->m_data = m->m_ext.ext_buf;
	} else {
		m->m_data = hdr ? m->m_pktdat : m->m_dat;
	}
	live_mbufs++;
	return m;
}

// Frees this mbuf and its external bytes but not m_next, so chains go through m_freem.
void free_one(struct mbuf *m)
{
	if (m->m_flags & M_EXT)
		libc_free(m->m_ext.ext_buf);
	libc_free(m);
	live_mbufs--;
}
} // namespace

extern "C" {
// No platform: no record, no fragment tag handler.
struct wek_t *wek;
ip_fragment_tag_fn ip_fragment_platform_dependent_pfe_tag_handler;
struct mbuf *mb_alloc_mbuf(int, short, int flags)
{
	return new_mbuf((flags & M_PKTHDR) != 0, 0);
}
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_next;
		free_one(m);
		m = n;
	}
}
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf)
{
	for (; m != nullptr && len > 0; m = m->m_next) {
		// Whole mbufs before the offset are skipped: with lengths 24 and 76, offset 30 becomes 6
		// within the second. After the first copy the offset is zero.
		if (off >= m->m_len) {
			off -= m->m_len;
			continue;
		}
		int n = m->m_len - off < len ? m->m_len - off : len;
		memcpy(buf, m->m_data + off, (size_t)n);
		buf += n;
		len -= n;
		off = 0;
	}
	// Running out of chain with bytes still wanted means the caller asked for more than the packet
	// holds.
	if (len > 0)
		abort();
}
// Makes a real copy in a single mbuf without a packet header, sharing no storage with the source.
struct mbuf *m_copym(struct mbuf *m, int off, int len, int)
{
	struct mbuf *n = new_mbuf(false, len);
	m_copydata(m, off, len, n->m_data);
	n->m_len = len;
	return n;
}
void m_adj(struct mbuf *m, int len)
{
	if (len >= 0) {
		for (struct mbuf *n = m; n != nullptr && len > 0; n = n->m_next) {
			int k = n->m_len < len ? n->m_len : len;
			n->m_data += k;
			n->m_len -= k;
			len -= k;
			m->m_pkthdr.len -= k;
		}
		return;
	}
	// Tail trim: lengths 60 and 40 cut by 50 keep 50, so the first mbuf drops to 50 and the second
	// to 0, still linked.
	int keep = m->m_pkthdr.len + len;
	m->m_pkthdr.len = keep;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
		if (keep < n->m_len)
			n->m_len = keep;
		keep -= n->m_len;
	}
}
struct mbuf *m_prepend(struct mbuf *m, int len, int)
{
	struct mbuf *h = new_mbuf(true, 0);
	h->m_pkthdr = m->m_pkthdr;
	m->m_flags &= ~M_PKTHDR;
	// The new bytes end flush with the internal storage, so len must not exceed MHLEN.
	h->m_data += MHLEN - len;
	h->m_len = len;
	h->m_next = m;
	h->m_pkthdr.len += len;
	return h;
}
struct mbuf *m_defrag(struct mbuf *m, int)
{
	struct mbuf *d = new_mbuf(true, m->m_pkthdr.len);
	d->m_pkthdr = m->m_pkthdr;
	m_copydata(m, 0, m->m_pkthdr.len, d->m_data);
	d->m_len = m->m_pkthdr.len;
	m_freem(m);
	return d;
}
}

namespace {

// Ones' complement sum with carries folded back, so 0x1fffe becomes 0xffff. A header with a
// correct checksum sums to 0xffff.
uint16_t sum16(const uint8_t *p, int n)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)s;
}

void check_optcopy(const uint8_t *ip)
{
	uint8_t dst[20 + 40 + 8];
	memset(dst, 0xcc, sizeof dst);
	int n = ip_optcopy(ip, dst);
	int srclen = ip_hlen(ip) - 20;
	// Without fragoptlen the copied options must be padded to a multiple of 4; with it their
	// length must equal the source's. The 0xcc byte just past them must be untouched.
	if (n < 0 || n > 40 || (fragoptlen == 0 && n % 4 != 0) ||
	    (fragoptlen != 0 && n != srclen) || dst[20 + n] != 0xcc)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 + 20)
		return 0;
	int mtu = 20 + (data[0] << 8 | data[1]) % 1600;
	uint8_t ctl = data[2];
	fragoptlen = ctl & 1;
	int l2len = (ctl & 2) ? 14 : 0;
	int split = data[3];
	std::vector<uint8_t> pkt(data + 4, data + size);
	int hlen = (pkt[0] & 0xf) * 4;
	if (hlen < 20 || hlen > (int)pkt.size())
		return 0;
	pkt[0] = (uint8_t)(0x40 | hlen / 4);
	int total = (int)pkt.size();
	if (total > 65535)
		return 0;
	ip_put16(&pkt[2], (uint16_t)total);
	// The checksum field has to be zero while the header is summed.
	pkt[10] = pkt[11] = 0;
	ip_put16(&pkt[10], (uint16_t)~sum16(pkt.data(), hlen));
	check_optcopy(pkt.data());

	// The whole header stays in the first mbuf: with a 24-byte header, a split of 10 becomes 24. A
	// split beyond the packet gives one mbuf.
	int first = split < hlen ? hlen : (split < total ? split : total);
	struct mbuf *m = new_mbuf(true, first);
	memcpy(m->m_data, pkt.data(), (size_t)first);
	m->m_len = first;
	m->m_pkthdr.len = total;
	if (first < total) {
		m->m_next = new_mbuf(false, total - first);
		memcpy(m->m_next->m_data, pkt.data() + first, (size_t)(total - first));
		m->m_next->m_len = total - first;
	}
	const uint8_t l2[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 8, 0};
	struct mbuf *out = nullptr;
	int e = ip_fragment(m, 0, mtu, (uint8_t)l2len, l2, &out);
	if (e != 0) {
		if (out != nullptr || live_mbufs != 0)
			abort();
		return 0;
	}
	// Read from the reference copy, since ip_fragment has taken the chain. The packet may itself
	// be a fragment with a nonzero offset.
	uint16_t off0 = ip_get16(&pkt[6]);
	int at = 0;
	while (out != nullptr) {
		struct mbuf *f = out;
		out = f->m_nextpkt;
		if (f->m_next != nullptr || f->m_len != f->m_pkthdr.len)
			abort();
		const uint8_t *p = (const uint8_t *)f->m_data;
		if (memcmp(p, l2, (size_t)l2len) != 0)
			abort();
		const uint8_t *ip = p + l2len;
		int hl = ip_hlen(ip);
		int plen = f->m_len - l2len - hl;
		bool last = out == nullptr;
		if (plen < 0 || ip_get16(ip + 2) != hl + plen || sum16(ip, hl) != 0xffff)
			abort();
		// Offsets count 8-byte units, so only the last payload may have another length. They wrap
		// at 13 bits: a starting offset of 8100 with 1480 bytes already seen gives 8285, stored as
		// 93.
		if ((!last && (plen % 8 != 0 || f->m_len - l2len > mtu)) ||
		    (ip_get16(ip + 6) & 0x1fff) != (((off0 & 0x1fff) + at / 8) & 0x1fff))
			abort();
		if (memcmp(ip + hl, pkt.data() + hlen + at, (size_t)plen) != 0)
			abort();
		at += plen;
		free_one(f);
	}
	if (at != total - hlen || live_mbufs != 0)
		abort();
	return 0;
}
