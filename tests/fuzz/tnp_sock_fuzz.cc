// RDP and UDP-over-TNP input under libFuzzer, over the host tests' kernel
// library: node 4 holds an RDP listener on port 100, an RDP connection
// from port 300 to node 5's port 400 and a UDP socket on port 2000 (and
// one connected to node 5's port 3000). Each input is a run of payloads
// (a mode byte, a 2-byte length, the bytes) that arrive from node 5 as
// RDP or UDP behind a well-formed TNP header of either form; the fast,
// slow and keepalive timers run between them when the mode says so.
// Every socket is closed afterwards and no control block may be left.
// Initial sequences come from a counter here, so inputs replay alike.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "nettnp/tnp_util.h"
#include "nettnp/tnp_var.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/timetc.h"
#include "sys/ucred.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
extern struct domain tnpdomain;
extern struct mtx accept_mtx, so_global_mtx, sellock, sigio_lock;
void selectinit(void *);
static uint32_t iss_counter;
u_int32_t k_arc4random(void) { return iss_counter += 1000; }
}

namespace {

struct mtx ui_mtx, cr_mtx;
struct uidinfo ui;
struct ucred root;

int drop(struct tnp_neighbor *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void wheel()
{
	static char *mem;
	ncallout = 256;
	mem = (char *)calloc(1, (size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr));
	kern_timeout_callwheel_alloc(mem);
	kern_timeout_callwheel_init();
}

void setup()
{
	fake::reset();
	fake::locks_reset();
	mtx_unlock(&Giant);
	kfix::enter();
	fake::kmem_boot();
	if (!eventhandler_lists_initted)
		eventhandler_init(nullptr);
	if (zone_mbuf == nullptr)
		mbuf_init(nullptr);
	if (socket_zone == nullptr)
		domaininit(nullptr);
	if (!mtx_initialized(&sellock))
		selectinit(nullptr);
	mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
	mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
	if (!mtx_initialized(&sigio_lock))
		mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
	mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
	mtx_init(&cr_mtx, "cred", nullptr, MTX_DEF);
	ui.ui_mtxp = &ui_mtx;
	ui.ui_ref = 1;
	root.cr_ref = 1;
	root.cr_mtxp = &cr_mtx;
	root.cr_ngroups = 1;
	root.cr_uidinfo = &ui;
	hz = 100;
	wheel();
	tnp_socket_list_init();
	tnpdomain.dom_next = domains;
	domains = &tnpdomain;
	for (struct protosw &p : tnpsw)
		protosw_init(&p);
	ifq_init(&tnplocalq, "tnplocalq", 1250000, 4166);
	tnp_local_addr = 4;
	struct tnp_neighbor *own = &tnp_neighbor_table[0], *peer = &tnp_neighbor_table[1];
	own->nb_addr = 4;
	own->nb_version = 3;
	own->nb_mtu = 1500;
	own->nb_local = 1;
	own->nb_output = drop;
	*peer = *own;
	peer->nb_addr = 5;
	peer->nb_local = 0;
	time_uptime = 1000;
}

struct socket *mk(int type, int proto)
{
	struct socket *so = nullptr;
	if (socreate(AF_TNP, &so, type, proto, &root, &kfix::thread()) != 0)
		abort();
	return so;
}

void must(int e)
{
	if (e != 0) {
		fprintf(stderr, "set-up step failed: %d\n", e);
		abort();
	}
}

struct sockaddr *at(struct sockaddr_tnp *a, uint32_t addr, uint16_t port)
{
	*a = {sizeof *a, AF_TNP, tnp_htons(port), addr};
	return (struct sockaddr *)a;
}

struct mbuf *packet(int proto, bool wide, const uint8_t *p, size_t n)
{
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		abort();
	uint8_t *h = mtod(m, uint8_t *);
	int hl = wide ? TNP_HDR_LONG : TNP_HDR_SHORT;
	memset(h, 0, (size_t)hl);
	h[0] = (uint8_t)((wide ? 3 : 1) << 4 | proto);
	tnp_put16(h + 2, (uint16_t)n);
	if (wide) {
		tnp_put32(h + 8, 4);
		tnp_put32(h + 12, 5);
	} else {
		h[6] = 4;
		h[7] = 5;
	}
	memcpy(h + hl, p, n);
	m->m_len = m->m_pkthdr.len = hl + (int)n;
	return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size > 20000)
		return 0;
	iss_counter = 0;
	struct sockaddr_tnp a;
	struct socket *l = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	must(sobind(l, at(&a, 0, 100), nullptr));
	must(solisten(l, 4, nullptr));
	struct socket *c = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	int one = 1;
	must(so_setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
	must(sobind(c, at(&a, 0, 300), nullptr));
	c->so_state |= SS_NONBLOCKING;
	must(soconnect(c, at(&a, 5, 400), nullptr));
	struct socket *u = mk(SOCK_DGRAM, 0), *uc = mk(SOCK_DGRAM, 0);
	must(sobind(u, at(&a, 0, 2000), nullptr));
	must(soconnect(uc, at(&a, 5, 3000), nullptr));
	size_t off = 0;
	while (off + 3 <= size) {
		uint8_t mode = data[off];
		size_t n = (size_t)(data[off + 1] << 8 | data[off + 2]) % 1600;
		off += 3;
		if (n > size - off)
			n = size - off;
		struct mbuf *m = packet((mode & 1) ? TNP_PROTO_UDP : TNP_PROTO_RDP, !(mode & 2),
					data + off, n);
		off += n;
		if (mode & 1)
			tnp_udp_input(m);
		else
			tnp_rdp_input(m);
		if (mode & 4)
			rdp_fasttimo();
		if (mode & 8)
			rdp_slowtimo();
		if (mode & 16)
			rdp_hpri_fast_timo(nullptr);
		if (mode & 32)
			rdp_hpri_timo(nullptr);
		if (mode & 64) {
			struct mbuf *r = m_gethdr(M_NOWAIT, MT_DATA);
			r->m_len = r->m_pkthdr.len = 8;
			memset(mtod(r, uint8_t *), 'r', 8);
			if (c->so_state & SS_CONNECTED)
				(void)sosend(c, nullptr, nullptr, r, nullptr, 0, nullptr);
			else
				m_freem(r);
		}
	}
	soclose(uc);
	soclose(u);
	soclose(c);
	soclose(l);
	// Close-Wait blocks of the closed sockets are gone with them; only
	// those whose sockets went first may wait for the timer.
	for (int i = 0; i < 8 && tcblist.tcb_next != &tcblist; i++)
		rdp_fasttimo();
	if (tcblist.tcb_next != &tcblist) {
		fprintf(stderr, "control blocks left\n");
		abort();
	}
	ifqflush(&tnplocalq);
	return 0;
}
