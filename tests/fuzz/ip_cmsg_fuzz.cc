// IP control messages under libFuzzer over the host tests' kernel library.
// Send side: arbitrary control buffers through ip_parsecontrol (with an
// arbitrary accept mask, a root socket's block or none) and
// parse_cmsg_to_mtag; whatever is handed back must lie inside the control
// mbuf and have the length its message promised, option lists must pass
// their check, and tags must go with the packet. Receive side: an
// arbitrary header (options included) and tags through ip_savecontrol and
// parse_mtag_to_cmsg with every receive flag; the messages written must
// walk exactly to the mbuf's length, each inside it. No mbuf may be left.
//
// Input: a mode byte (bit 0 receive side, bit 1 no block, bits 2-7 with
// the next byte the accept mask), then the bytes of the control buffer or
// of the received header.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_cmsg.h"
#include "netinet/ip_options.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

struct ucred root_cred;
struct socket sock;
struct inpcb block;

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	kfix::enter();
	kfix::mbufs();
	root_cred.cr_uid = 0;
	sock.so_cred = &root_cred;
	sock.so_lr_id = SO_LR_NONE;
	sock.so_options = SO_RECV_TIMESTAMP;
	block.inp_socket = &sock;
	sock.so_pcb = &block;
}

bool inside(const struct mbuf *c, const void *p, size_t n)
{
	auto *b = mtod(c, const uint8_t *), *q = (const uint8_t *)p;
	return q >= b && q + n <= b + c->m_len;
}

struct mbuf *control_of(const uint8_t *p, size_t n)
{
	struct mbuf *c = n > MLEN ? m_getcl(M_NOWAIT, MT_CONTROL, 0) : m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		abort();
	memcpy(mtod(c, uint8_t *), p, n);
	c->m_len = (int)n;
	return c;
}

void send_side(const uint8_t *p, size_t n, unsigned accept, bool noblock)
{
	if (n > MCLBYTES)
		n = MCLBYTES;
	struct mbuf *c = control_of(p, n);
	struct ip_ctl ctl;
	int e = ip_parsecontrol(c, accept, noblock ? nullptr : &block, &ctl);
	if (e == 0) {
		if (ctl.opts != nullptr &&
		    (!inside(c, ctl.opts, 4u + ctl.opts->ol_len) || ip_checkopts(ctl.opts) != 0))
			abort();
		if (ctl.l2addr != nullptr && !inside(c, ctl.l2addr, 4u + ctl.l2addr[1] * 4u))
			abort();
		if (ctl.rec126 != nullptr && !inside(c, ctl.rec126, 72))
			abort();
		if ((ctl.has_src && ctl.src != 0 && noblock) || (ctl.opts && !(accept & IPCA_OPTS)))
			abort();
	}
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		abort();
	m->m_len = m->m_pkthdr.len = 20;
	parse_cmsg_to_mtag(c, m, 0, 0);
	for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_next)
		if (t->m_tag_id == PACKET_TAG_PFE && t->m_tag_len < PFE_TAG_FIXED)
			abort();
	m_freem(m);
	m_freem(c);
}

// Every message of the chain lies inside its mbuf, and they fill it.
void check_messages(const struct mbuf *c)
{
	for (; c != nullptr; c = c->m_next) {
		int off = 0;
		while (off < c->m_len) {
			struct cmsghdr h;
			if (c->m_len - off < (int)sizeof h)
				abort();
			memcpy(&h, mtod(c, const uint8_t *) + off, sizeof h);
			if (h.cmsg_len < sizeof h || off + (int)h.cmsg_len > c->m_len)
				abort();
			off += CMSG_ALIGN((int)h.cmsg_len);
		}
		if (off != c->m_len)
			abort();
	}
}

void add_tag(struct mbuf *m, int type, const uint8_t *p, size_t n, size_t len)
{
	struct m_tag *t = m_tag_alloc(0, type, (int)len, M_NOWAIT);
	if (t == nullptr)
		abort();
	memset(t + 1, 0, len);
	memcpy(t + 1, p, n < len ? n : len);
	m_tag_prepend(m, t);
}

void receive_side(const uint8_t *p, size_t n)
{
	uint8_t ip[60] = {0x45};
	memcpy(ip, p, n < sizeof ip ? n : sizeof ip);
	int hlen = (ip[0] & 0xf) * 4;
	if (hlen < 20)
		ip[0] = 0x45;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		abort();
	memcpy(mtod(m, uint8_t *), ip, sizeof ip);
	m->m_len = m->m_pkthdr.len = (int)sizeof ip;
	const uint8_t *rest = n > sizeof ip ? p + sizeof ip : p;
	size_t rn = n > sizeof ip ? n - sizeof ip : 0;
	add_tag(m, PACKET_TAG_PORT_IFL, rest, rn, 4);
	add_tag(m, PACKET_TAG_SRC_MAC, rest, rn, 6);
	add_tag(m, PACKET_TAG_PTP_COOKIE, rest, rn, PTP_COOKIE_LEN);
	if (rn >= 6) {
		uint16_t var;
		memcpy(&var, rest + 4, 2);
		var &= 0x7ff;
		uint32_t kind = PFE_TAG_KIND_IN;
		uint8_t rec[PFE_TAG_FIXED + 0x800] = {};
		memcpy(rec, &kind, 4);
		memcpy(rec + 4, &var, 2);
		add_tag(m, PACKET_TAG_PFE, rec, sizeof rec, PFE_TAG_FIXED + var);
	}
	block.inp_flags = INP_CONTROLOPTS;
	block.inp_flags2 = 0x5;
	struct mbuf *c = ip_savecontrol(&block, mtod(m, const uint8_t *), m);
	c = parse_mtag_to_cmsg(c, m);
	check_messages(c);
	m_freem(c);
	m_freem(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 2)
		return 0;
	u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	unsigned accept = (unsigned)(data[0] >> 2) | (unsigned)data[1] << 6;
	if (data[0] & 1)
		receive_side(data + 2, size - 2);
	else
		send_side(data + 2, size - 2, accept, (data[0] & 2) != 0);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		abort();
	return 0;
}
