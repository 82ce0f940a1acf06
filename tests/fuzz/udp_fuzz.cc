// UDP input under libFuzzer over the host tests' kernel library, with a
// populated PCB table: a wildcard and an address-bound socket sharing
// port 53, a connected socket, and a wildcard one on port 9 that asks for
// the headers and drops datagrams below TTL 64. Each input is a list of
// packets, each split over mbufs where it says, handed to udp_input as
// the receive path would (header contiguous, total length within the
// packet). After each input the receive buffers are emptied and no mbuf
// may be left behind; a delivered datagram must be as long as its UDP
// length says (less the headers unless they were asked for).
//
// A record whose control byte has bit 6 set is an ICMP error instead, as
// ICMP input hands it on: the command, a byte whose bit 0 leaves out the
// quoted datagram (every block connected to the address is told), the
// address the datagram went to, then the quoted IP header and the first
// 8 bytes behind it. A socket may learn only the errors the commands
// map to; they are cleared after each record.
//
// Input: per packet, a control byte (bit 0: marked broadcast; bit 6: ICMP
// error; bit 7: clusters), a split byte, a 16-bit length, then the packet.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/udp_var.h"
#include "sys/errno.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/socketvar.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void arc4_init(const void *dummy);
}

namespace {

struct socket *socks[4];

uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t x[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, x, 4);
	return v;
}

struct inpcb *block(int i, uint32_t laddr, uint16_t lport, uint32_t faddr, uint16_t fport)
{
	auto *so = new struct socket();
	so->so_type = SOCK_DGRAM;
	so->so_lr_id = SO_LR_NONE;
	mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	so->so_rcv.sb_hiwat = 1 << 20;
	so->so_rcv.sb_mbuf_max = 1 << 22;
	socks[i] = so;
	if (in_pcballoc(so, &udbinfo) != 0)
		abort();
	auto *inp = (struct inpcb *)so->so_pcb;
	inp->inp_laddr = laddr;
	inp->inp_lport = in_htons(lport);
	inp->inp_faddr = faddr;
	inp->inp_fport = in_htons(fport);
	if (in_pcbinshash(inp) != 0 || in_pcbgroup_update(inp) != 0)
		abort();
	INP_WUNLOCK(inp);
	return inp;
}

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	kfix::enter();
	kfix::mbufs();
	arc4_init(nullptr);
	udp_init();
	block(0, 0, 53, 0, 0);
	block(1, A(192, 0, 2, 2), 53, 0, 0);
	block(2, A(192, 0, 2, 2), 7000, A(192, 0, 2, 1), 5000);
	struct inpcb *nine = block(3, 0, 9, 0, 0);
	nine->inp_flags |= INP_HDRINCL_RECV;
	nine->inp_ip_minttl = 64;
}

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

// Every datagram waiting must be as long as its UDP length said.
void drain(int ulen_seen, int hlen)
{
	for (int i = 0; i < 4; i++) {
		struct sockbuf *sb = &socks[i]->so_rcv;
		SOCKBUF_LOCK(sb);
		for (struct mbuf *rec = sb->sb_chain; rec != nullptr; rec = rec->m_nextpkt) {
			int data = 0;
			for (struct mbuf *n = rec; n != nullptr; n = n->m_next)
				if (n->m_type == MT_DATA)
					data += n->m_len;
			int want = ulen_seen - (i == 3 ? 0 : 8) + (i == 3 ? hlen : 0);
			if (data != want)
				abort();
		}
		sbflush_locked(sb);
		SOCKBUF_UNLOCK(sb);
	}
}

void one(const uint8_t *p, int len, uint8_t ctl, uint8_t split)
{
	if (len < 28 || (p[0] >> 4) != 4)
		return;
	int hlen = (p[0] & 0xf) * 4;
	int total = be16dec(p + 2);
	if (hlen < 20 || hlen > len || total < hlen || total > len)
		return;
	struct mbuf *m = build(p, total, split, (ctl & 0x80) != 0);
	if (m == nullptr)
		return;
	if (ctl & 1)
		m->m_flags |= 0x100;
	int ulen = total >= hlen + 8 ? be16dec(p + hlen + 4) : 0;
	udp_input(m, hlen);
	drain(ulen, hlen);
}

void icmp_error(const uint8_t *p, size_t len)
{
	if (len < 6)
		return;
	uint8_t quoted[60 + 8] = {};
	memcpy(quoted, p + 6, len - 6 < sizeof quoted ? len - 6 : sizeof quoted);
	int hl = quoted[0] & 0xf;
	quoted[0] = (uint8_t)(0x40 | (hl < 5 ? 5 : hl));
	struct sockaddr_in sin{};
	sin.sin_len = sizeof sin;
	sin.sin_family = AF_INET;
	memcpy(sin.sin_addr, p + 2, 4);
	struct icmp_ctlarg ctl{};
	ctl.ic_ip = quoted;
	udp_ctlinput(p[0] % 24, (struct sockaddr *)&sin, (p[1] & 1) ? nullptr : &ctl);
	for (struct socket *so : socks) {
		int e = so->so_error;
		// The errors the command table gives (a parameter problem's is
		// ENOPROTOOPT).
		if (e != 0 && e != EMSGSIZE && e != EHOSTDOWN && e != EHOSTUNREACH && e != ECONNREFUSED &&
		    e != ENOPROTOOPT)
			abort();
		so->so_error = 0;
	}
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
		if (ctl & 0x40)
			icmp_error(data + at, len);
		else
			one(data + at, (int)len, ctl, split);
		at += len;
	}
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		abort();
	return 0;
}
