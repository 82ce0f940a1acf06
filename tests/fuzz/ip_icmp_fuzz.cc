// ICMP input and IPv4 reassembly under libFuzzer, over the host tests'
// kernel library (mbufs, zones, sysctl): the input is a list of packets,
// each split over mbufs where it says. Fragments go through ip_reass as
// the receive path hands them (header contiguous, total length within the
// packet), with the clock moved and the slow timeout run between them; a
// datagram that comes out must be whole (its length field, chain and
// packet length agree) and goes on to icmp_input, as do unfragmented
// packets, and from there to raw IP (no socket open) and for redirects to
// the route layer. After each input every queue is drained and no mbuf may be
// left behind.
//
// Input: per packet, a control byte (bit 0: clock +N s and slow timeout,
// N from bits 1-6; bit 7: clusters), a split byte, a 16-bit length, then
// the packet.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "fake_time.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

// What the kernel library leaves to the program that links it.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void rip_init(void);   // ICMP hands every message on to raw IP
}

namespace {

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	kfix::enter();
	kfix::mbufs();
	rip_init();
	ip_reass_init();
	maxnipq = 64;
	maxnipq_update();
}

// The packet over mbufs of at most split bytes each after the header.
struct mbuf *build(const uint8_t *p, int len, int split, bool cluster)
{
	struct mbuf *m = cluster ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR)
				 : m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	int hlen = (p[0] & 0xf) * 4;
	int room = cluster ? MCLBYTES : MHLEN;
	int first = hlen + split < len ? hlen + split : len;
	if (first > room)
		first = room;
	memcpy(mtod(m, uint8_t *), p, (size_t)first);
	m->m_len = first;
	m->m_pkthdr.len = len;
	struct mbuf *tail = m;
	int piece = split > 0 ? split : 1;
	for (int at = first; at < len;) {
		struct mbuf *n = cluster ? m_getcl(M_NOWAIT, MT_DATA, 0) : m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr) {
			m_freem(m);
			return nullptr;
		}
		int cap = cluster ? MCLBYTES : MLEN;
		int k = len - at < piece ? len - at : piece;
		if (k > cap)
			k = cap;
		memcpy(mtod(n, uint8_t *), p + at, (size_t)k);
		n->m_len = k;
		tail->m_next = n;
		tail = n;
		at += k;
	}
	return m;
}

void check_whole(struct mbuf *m)
{
	int chain = 0;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		chain += n->m_len;
	const uint8_t *ip = mtod(m, const uint8_t *);
	if (m->m_len < 20 || chain != m->m_pkthdr.len || be16dec(ip + 2) != chain ||
	    be16dec(ip + 6) != 0)
		abort();
}

void one(const uint8_t *p, int len, uint8_t ctl, uint8_t split)
{
	if (ctl & 1) {
		fake::uptime_us += (int64_t)((ctl >> 1) & 0x3f) * 1000000;
		ip_slowtimo();
	}
	if (len < 20 || (p[0] >> 4) != 4)
		return;
	int hlen = (p[0] & 0xf) * 4;
	int total = be16dec(p + 2);
	// What the receive path's checks guarantee.
	if (hlen < 20 || hlen > len || total < hlen || total > len)
		return;
	struct mbuf *m = build(p, total, split, (ctl & 0x80) != 0);
	if (m == nullptr)
		return;
	if (be16dec(p + 6) & 0x3fff) {
		if ((m = ip_reass(m, hlen)) == nullptr)
			return;
		check_whole(m);
		hlen = (mtod(m, const uint8_t *)[0] & 0xf) * 4;
	}
	icmp_input(m, hlen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	for (size_t at = 0; at + 4 <= size;) {
		uint8_t ctl = data[at], split = data[at + 1];
		size_t len = be16dec(data + at + 2);
		at += 4;
		if (len > size - at)
			len = size - at;
		one(data + at, (int)len, ctl, split);
		at += len;
	}
	ip_drain();
	if (nipq != 0 || mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		abort();
	return 0;
}
