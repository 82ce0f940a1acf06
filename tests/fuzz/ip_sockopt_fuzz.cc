// IP-level socket options and raw IP delivery under libFuzzer over the
// host tests' kernel library. Three raw sockets (PIM, protocol 0 and
// ICMP) take a script of steps from the input: set or get an option by
// name with arbitrary bytes and lengths (the multicast requests, the
// option records, the PIM filter, receive-all, the header flag), or a
// packet delivered through rip_input as IPv4 input hands it on. Each run
// ends with the sockets detached, so the leak checker sees any option
// record or control data left behind, and the mbuf count must come back.
//
// Input: steps of [kind, name, length, bytes...]; kind % 3 is 0 set,
// 1 get, 2 deliver (name picks the sender's address form).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip_var.h"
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
void rip_input(struct mbuf *m, int off);
int rip_ctloutput(struct socket *so, struct sockopt *sopt);
extern struct pr_usrreqs rip_usrreqs;
extern struct inpcbinfo ripcbinfo;
}

namespace {

struct ucred root;
struct uidinfo ui;
struct mtx ui_mtx;
constexpr int NSOCK = 3;
const int protos[NSOCK] = {103, 0, 1};
struct socket socks[NSOCK];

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
	for (struct socket &so : socks) {
		mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	}
}

void open_all()
{
	for (int i = 0; i < NSOCK; i++) {
		struct socket &so = socks[i];
		so.so_type = SOCK_RAW;
		so.so_lr_id = SO_LR_NONE;
		so.so_cred = &root;
		so.so_state = 0;
		so.so_options = 0;
		if (rip_usrreqs.pru_attach(&so, protos[i], nullptr) != 0)
			abort();
		so.so_rcv.sb_hiwat = 1 << 20;
		so.so_rcv.sb_mbuf_max = 1 << 24;
	}
}

void flush(struct socket &so)
{
	SOCKBUF_LOCK(&so.so_rcv);
	sbflush_locked(&so.so_rcv);
	SOCKBUF_UNLOCK(&so.so_rcv);
}

void close_all()
{
	for (struct socket &so : socks) {
		if (so.so_pcb != nullptr)
			rip_usrreqs.pru_detach(&so);
		flush(so);
	}
	if (ripcbinfo.ipi_count != 0)
		abort();
}

// A packet as IPv4 input passes it: the header in the first mbuf, the
// total length in network order as it stands.
void deliver(const uint8_t *p, size_t n, uint8_t form)
{
	if (n < 20 || n > MHLEN)
		return;
	int hlen = (p[0] & 0xf) * 4;
	if (hlen < 20 || (size_t)hlen > n)
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		abort();
	memcpy(mtod(m, uint8_t *), p, n);
	m->m_len = m->m_pkthdr.len = (int)n;
	// Broadcast-marked now and then, as a link would mark it.
	if (form & 1)
		m->m_flags |= M_PROTO5;   // the broadcast mark
	rip_input(m, hlen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	u_int mbufs = mbstat.m_mbufs;
	open_all();
	size_t at = 0;
	for (int step = 0; step < 32 && at + 3 <= size; step++) {
		uint8_t kind = data[at], name = data[at + 1];
		size_t len = data[at + 2];
		at += 3;
		if (len > size - at)
			len = size - at;
		const uint8_t *val = data + at;
		at += len;
		struct socket &so = socks[kind / 3 % NSOCK];
		switch (kind % 3) {
		case 0: {
			uint8_t buf[256];
			memcpy(buf, val, len);
			struct sockopt s = {SOPT_SET, IPPROTO_IP, name, buf, len, nullptr};
			(void)rip_ctloutput(&so, &s);
			break;
		}
		case 1: {
			uint8_t buf[256];
			memcpy(buf, val, len);
			struct sockopt s = {SOPT_GET, IPPROTO_IP, name, buf, len, nullptr};
			(void)rip_ctloutput(&so, &s);
			if (s.sopt_valsize > len)
				abort();
			break;
		}
		default:
			deliver(val, len, name);
			break;
		}
	}
	for (struct socket &so : socks)
		flush(so);
	close_all();
	if (mbstat.m_mbufs != mbufs)
		abort();
	return 0;
}
