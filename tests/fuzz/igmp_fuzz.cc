// IGMP input under libFuzzer over the host tests' kernel library: an
// arbitrary IPv4 packet (header length from its first byte, total length
// as it stands, split over two mbufs at a chosen point) through
// igmp_input, with a protocol-2 raw socket listening. The counters must
// add up (one total per packet, at most one outcome counted), and no
// mbuf may be left behind once the socket's buffer is flushed.
//
// Input: a split byte, then the packet.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_mgroup.h"
#include "netinet/in_pcb.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void rip_init(void);
extern struct pr_usrreqs rip_usrreqs;
extern struct inpcbinfo ripcbinfo;
}

namespace {

struct ucred root;
struct uidinfo ui;
struct mtx ui_mtx;
struct socket sock;

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	kfix::enter();
	kfix::mbufs();
	mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
	ui.ui_mtxp = &ui_mtx;
	ui.ui_ref = 1;
	root.cr_uidinfo = &ui;
	rip_init();
	igmp_init();
	sock.so_type = SOCK_RAW;
	sock.so_lr_id = SO_LR_NONE;
	sock.so_cred = &root;
	mtx_init(&sock.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&sock.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	if (rip_usrreqs.pru_attach(&sock, 2, nullptr) != 0)
		abort();
	sock.so_rcv.sb_hiwat = 1 << 20;
	sock.so_rcv.sb_mbuf_max = 1 << 24;
}

// The packet in a header mbuf and a second one after the split.
struct mbuf *chain_of(const uint8_t *p, size_t n, size_t split)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA), *t = m_get(M_NOWAIT, MT_DATA);
	if (m == nullptr || t == nullptr)
		abort();
	memcpy(mtod(m, uint8_t *), p, split);
	m->m_len = (int)split;
	memcpy(mtod(t, uint8_t *), p + split, n - split);
	t->m_len = (int)(n - split);
	m->m_next = t;
	m->m_pkthdr.len = (int)n;
	return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 21)
		return 0;
	const uint8_t *pkt = data + 1;
	size_t n = size - 1;
	if (n > MHLEN + MLEN)
		n = MHLEN + MLEN;
	int hlen = (pkt[0] & 0xf) * 4;
	if (hlen < 20 || (size_t)hlen > n)
		return 0;
	// The header itself stays in the first mbuf, as IPv4 input leaves it.
	size_t split = (size_t)hlen + data[0] % (n - (size_t)hlen + 1);
	if (split > MHLEN || n - split > MLEN)
		return 0;
	u_int mbufs = mbstat.m_mbufs;
	struct igmpstat before = igmpstat;
	igmp_input(chain_of(pkt, n, split), hlen);
	const uint32_t *a = (const uint32_t *)&igmpstat, *b = (const uint32_t *)&before;
	if (a[0] != b[0] + 1)
		abort();
	uint32_t checks = (a[1] - b[1]) + (a[2] - b[2]);
	if (checks > 1 || a[8] != b[8])
		abort();
	SOCKBUF_LOCK(&sock.so_rcv);
	sbflush_locked(&sock.so_rcv);
	SOCKBUF_UNLOCK(&sock.so_rcv);
	if (mbstat.m_mbufs != mbufs)
		abort();
	return 0;
}
