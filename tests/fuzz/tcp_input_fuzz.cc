// TCP input under libFuzzer over the host tests' kernel library. Each input
// meets fresh connections: an established one (192.0.2.2:7000 with
// 192.0.2.1:5000, our next sequence 1000, theirs 5000, timestamps and
// SACK agreed, data of ours outstanding) and one in SYN_SENT
// (192.0.2.2:7001 to 192.0.2.1:5001, initial sequence 9000). The input is
// a list of segments from the peer, each split over mbufs where it says;
// the harness fills in the IP header and, unless asked not to, the TCP
// checksum, so segments reach the states rather than the checksum drop.
// Whatever comes, input frees or queues every segment: once the
// connections are gone no mbuf or cluster may be left, and the send and
// send sequence fields keep their order.
//
// A listener on 192.0.2.2:7002 takes segments whose control byte has bit
// 6 set, with the source port the input gives: SYNs make SYN-cache
// entries (cookies on), final ACKs connections on its queue (an
// acknowledgement of 0xffffffff is replaced by the last SYN-ACK's ISS + 1). Once the
// input is done the queued connections are aborted and the listener goes,
// taking its entries; none may be left.
//
// A fourth connection (192.0.2.2:7003 with 192.0.2.1:5003) is closed into
// TIME_WAIT before the input: segments whose control byte has bits 0 and
// 6 set go to it, with digests, repeated FINs and SYNs that reopen.
//
// A record whose control byte has bits 0, 1 and 6 set is no segment.
// Its first byte even: an ICMP error, then a command byte, the next-hop
// MTU (16 bits), a selector and the quoted IP header with the first 8
// bytes of its segment; selector values 0-3 aim it at the four
// connections' ports (the listener's through its SYN-cache entries),
// others keep the quoted ports. Odd: a TCP socket option on one of the
// four sockets: the socket (0-3), the direction (0 get, 1 set, others
// neither), the option (an index into the options TCP knows, one past
// them unknown), the value's length, then the value. First byte 2: a
// whole IP packet, split where the next byte says, that the firewall
// refused and answers with a reset.
//
// Input: per segment, a control byte (bit 0: to the SYN_SENT connection;
// bit 1: leave the checksum as given; bit 6: to the listener; bit 7:
// clusters), a split byte, a 16-bit length, then the TCP header and data.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_cksum.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/protosw.h"
#include "sys/event.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/socketvar.h"
#include "vm/uma.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void arc4_init(const void *dummy);
void selectinit(void *);
extern struct mtx sellock;
}

extern struct pr_usrreqs tcp_usrreqs;

namespace {

uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t x[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, x, 4);
	return v;
}

const uint32_t US = A(192, 0, 2, 2), PEER = A(192, 0, 2, 1);

// The last SYN-ACK's sequence number: a listener's segment whose
// acknowledgement reads 0xffffffff acknowledges it.
uint32_t last_iss;

int sink(struct mbuf *m, struct rtb *, struct rtentry *, int, void *)
{
	uint8_t h[40];
	if (m->m_pkthdr.len >= 40) {
		m_copydata(m, 0, 40, (caddr_t)h);
		if ((h[33] & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK))
			last_iss = be32dec(h + 24);
	}
	m_freem(m);
	return 0;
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
	static std::vector<char> wheel;
	ncallout = 512;
	wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(wheel.data());
	kern_timeout_callwheel_init();
	if (!mtx_initialized(&sellock)) // urgent data wakes the poll records
		selectinit(nullptr);
	if (!mtx_initialized(&accept_mtx))
		mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
	FAKE_EVENTHANDLER_SCOPE;
	hz = 100;
	tcp_init(); // the zones, hashes and lists as at start-up
	tcp_ip_output = sink;
	if (socket_zone == nullptr) // the listener's connections are real sockets
		domaininit(nullptr);
	if (!mtx_initialized(&so_global_mtx))
		mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
	kfix::sysctl_tree();
	int on = 1;
	if (kernel_sysctlbyname(curthread, "net.inet.tcp.syncookies", nullptr, nullptr, &on,
				sizeof on, nullptr, 0) != 0)
		abort();
}

u_int syncache_count()
{
	u_int v = 0;
	size_t len = sizeof v;
	if (kernel_sysctlbyname(curthread, "net.inet.tcp.syncache.count", &v, &len, nullptr, 0,
				nullptr, 0) != 0)
		abort();
	return v;
}

struct End {
	struct socket *so;
	struct inpcb *inp;
};
End ends[4];
struct protosw listen_proto;
struct mtx cr_mtx, ui_mtx;
struct uidinfo ui;
struct ucred cred;

struct tcpcb *make(End *e, uint16_t lport, uint16_t fport, uint32_t faddr = PEER)
{
	auto *so = new struct socket();
	so->so_type = SOCK_STREAM;
	so->so_lr_id = SO_LR_NONE;
	mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	so->so_rcv.sb_hiwat = 16384;
	so->so_rcv.sb_mbuf_max = 8 * 16384;
	so->so_snd.sb_hiwat = 16384;
	so->so_snd.sb_mbuf_max = 8 * 16384;
	if (in_pcballoc(so, &tcbinfo) != 0)
		abort();
	auto *inp = (struct inpcb *)so->so_pcb;
	inp->inp_laddr = US;
	inp->inp_lport = in_htons(lport);
	inp->inp_faddr = faddr;
	inp->inp_fport = in_htons(fport);
	inp->inp_ip_ttl = 64;
	if (in_pcbinshash(inp) != 0 || in_pcbgroup_update(inp) != 0)
		abort();
	struct tcpcb *tp = tcp_newtcpcb(inp);
	if (tp == nullptr)
		abort();
	e->so = so;
	e->inp = inp;
	return tp;
}

void queue_data(struct socket *so, int n)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	static const char fill[512] = {'d'};
	m_append(m, n, fill);
	SOCKBUF_LOCK(&so->so_snd);
	sbappendstream_locked(&so->so_snd, m);
	SOCKBUF_UNLOCK(&so->so_snd);
}

void open_both()
{
	struct tcpcb *tp = make(&ends[0], 7000, 5000);
	tp->iss = 1000;
	tp->irs = 5000;
	tp->snd_una = tp->snd_nxt = tp->snd_high = tp->snd_up = tp->snd_wl2 = 1001;
	tp->rcv_nxt = tp->rcv_adv = tp->rcv_up = tp->snd_wl1 = 5001;
	tp->snd_wnd = 65535;
	tp->flags |= TF_RCVD_TSTMP | TF_REQ_TSTMP | TF_SACK_PERMIT;
	tp->ts_recent = 100;
	tp->ts_recent_age = ticks;
	tp->state = TCPS_ESTABLISHED;
	soisconnected(ends[0].so);
	queue_data(ends[0].so, 300);
	tcp_output(tp);
	INP_WUNLOCK(ends[0].inp);
	tp = make(&ends[1], 7001, 5001);
	tp->iss = 9000;
	tp->snd_una = tp->snd_nxt = tp->snd_high = tp->snd_up = 9000;
	tp->state = TCPS_SYN_SENT;
	tp->flags |= TF_ACTIVE_OPEN;
	tcp_output(tp);
	INP_WUNLOCK(ends[1].inp);
}

// Both sides closed: our FIN acknowledged, theirs taken; the record moves
// to TIME_WAIT with its timestamps.
void open_timewait()
{
	struct tcpcb *tp = make(&ends[3], 7003, 5003);
	tp->iss = 3000;
	tp->irs = 7000;
	tp->snd_una = tp->snd_nxt = tp->snd_high = 3101;
	tp->rcv_nxt = tp->rcv_adv = 7201;
	tp->snd_wnd = 65535;
	tp->flags |= TF_RCVD_TSTMP | TF_REQ_TSTMP;
	tp->ts_recent = 400;
	tp->ts_recent_age = ticks;
	tp->state = TCPS_TIME_WAIT;
	soisconnected(ends[3].so);
	tcp_twstart(tp);
}

// An ICMP error quoting one of our segments, as ICMP input hands it on.
void icmp_error(const uint8_t *p, size_t len)
{
	if (len < 4)
		return;
	uint8_t quoted[60 + 8] = {};
	memcpy(quoted, p + 4, len - 4 < sizeof quoted ? len - 4 : sizeof quoted);
	int hl = quoted[0] & 0xf;
	quoted[0] = (uint8_t)(0x40 | (hl < 5 ? 5 : hl));
	memcpy(quoted + 12, &US, 4);
	memcpy(quoted + 16, &PEER, 4);
	uint8_t *th = quoted + (quoted[0] & 0xf) * 4;
	static const uint16_t lports[4] = {7000, 7001, 7002, 7003};
	static const uint16_t fports[4] = {5000, 5001, 0, 5003};
	if (p[3] < 4) {
		be16enc(th, lports[p[3]]);
		if (fports[p[3]] != 0)
			be16enc(th + 2, fports[p[3]]);
	}
	struct sockaddr_in sin{};
	sin.sin_len = sizeof sin;
	sin.sin_family = AF_INET;
	memcpy(sin.sin_addr, &PEER, 4);
	struct icmp_ctlarg ctl{};
	ctl.ic_ip = quoted;
	ctl.ic_mtu = be16dec(p + 1);
	tcp_ctlinput(p[0] % 24, (struct sockaddr *)&sin, (p[0] & 0x80) ? nullptr : &ctl);
}

// The packet a firewall's reject action answers: any bytes, header
// length and total length as they come.
void refused(const uint8_t *p, size_t len)
{
	if (len < 2 || len - 1 < 20)
		return;
	int split = p[0] > 0 ? p[0] : 1;
	p++, len--;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	int first = (int)len < split ? (int)len : split;
	if (first > MHLEN)
		first = MHLEN;
	memcpy(mtod(m, uint8_t *), p, (size_t)first);
	m->m_len = first;
	m->m_pkthdr.len = (int)len;
	struct mbuf *tail = m;
	for (size_t at = (size_t)first; at < len;) {
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr) {
			m_freem(m);
			return;
		}
		size_t k = len - at < (size_t)MLEN ? len - at : (size_t)MLEN;
		memcpy(mtod(n, uint8_t *), p + at, k);
		n->m_len = (int)k;
		tail->m_next = n;
		tail = n;
		at += k;
	}
	int h = (p[0] & 0xf) * 4;
	if (h < 20) {
		m_freem(m);
		return;
	}
	tcp_sendreset(m, h);
}

// A socket option as a program's setsockopt or getsockopt makes it.
void socket_option(const uint8_t *p, size_t len)
{
	static const int names[] = {TCP_NODELAY,	  TCP_MAXSEG,	     TCP_NOPUSH,
				    TCP_NOOPT,		  TCP_INFO,	     TCP_PATH_MTU,
				    TCP_SCOPE_IFL,	  TCP_SCOPE_IFL_SET, TCP_TABLE_MSS,
				    TCP_CONN_STATE,	  TCP_KA_IDLE,	     TCP_KA_INTERVAL,
				    TCP_KA_COUNT,	  TCP_REPLICATION_SOCK, TCP_DIGEST_KEY, 0x3};
	constexpr size_t N = sizeof names / sizeof names[0];
	if (len < 4)
		return;
	struct socket *so = ends[p[0] % 4].so;
	uint8_t buf[256] = {};
	size_t vlen = len - 4 < sizeof buf ? len - 4 : sizeof buf;
	memcpy(buf, p + 4, vlen);
	struct sockopt sopt{};
	sopt.sopt_dir = p[1] < 2 ? (p[1] == 0 ? SOPT_GET : SOPT_SET) : p[1];
	sopt.sopt_level = IPPROTO_TCP;
	sopt.sopt_name = names[p[2] % N];
	sopt.sopt_val = buf;
	sopt.sopt_valsize = p[3];
	tcp_ctloutput(so, &sopt);
	if (sopt.sopt_valsize > sizeof buf)
		abort();
}

void open_listener()
{
	static bool made;
	if (!made) {
		listen_proto.pr_type = SOCK_STREAM;
		listen_proto.pr_protocol = IPPROTO_TCP;
		listen_proto.pr_usrreqs = &tcp_usrreqs;
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		mtx_init(&cr_mtx, "cred", nullptr, MTX_DEF);
		ui.ui_mtxp = &ui_mtx;
		ui.ui_ref = 1;
		cred.cr_ref = 1;
		cred.cr_mtxp = &cr_mtx;
		cred.cr_uidinfo = &ui;
		made = true;
	}
	struct tcpcb *tp = make(&ends[2], 7002, 0, 0);
	struct inpcb *inp = ends[2].inp;
	struct socket *so = ends[2].so;
	so->so_proto = &listen_proto;
	so->so_options |= SO_ACCEPTCONN;
	so->so_queue_limit = 4;
	TAILQ_INIT(&so->so_pending_q);
	TAILQ_INIT(&so->so_done_q);
	so->so_cred = crhold(&cred);
	knlist_init(&so->so_rcv.sb_sel.si_note, &so->so_rcv.sb_mtx, nullptr, nullptr, nullptr);
	knlist_init(&so->so_snd.sb_sel.si_note, &so->so_snd.sb_mtx, nullptr, nullptr, nullptr);
	tp->state = TCPS_LISTEN;
	INP_WUNLOCK(inp);
}

// The sequence fields a connection keeps in order whatever it was sent.
void check_order(struct tcpcb *tp)
{
	if (tp->state < TCPS_SYN_RECEIVED)
		return;
	if (SEQ_GT(tp->snd_una, tp->snd_nxt) || SEQ_GT(tp->snd_nxt, tp->snd_high))
		abort();
}

void release(End *e)
{
	struct inpcb *inp = e->inp;
	INP_WLOCK(inp);
	if (inp->inp_vflag & INP_TIMEWAIT) {
		if (auto *tw = (struct tcptw *)inp->inp_ppcb) {
			tcp_twclose(tw, 0);
			INP_WLOCK(inp);
		}
	} else if (auto *tp = (struct tcpcb *)inp->inp_ppcb) {
		if (!(inp->inp_vflag & INP_DROPPED))
			check_order(tp);
		tcp_discardcb(tp);
	}
	SOCKBUF_LOCK(&e->so->so_snd);
	sbflush_locked(&e->so->so_snd);
	SOCKBUF_UNLOCK(&e->so->so_snd);
	SOCKBUF_LOCK(&e->so->so_rcv);
	sbflush_locked(&e->so->so_rcv);
	SOCKBUF_UNLOCK(&e->so->so_rcv);
	in_pcbdetach(inp);
	in_pcbfree(inp);
	mtx_destroy(&e->so->so_snd.sb_mtx);
	mtx_destroy(&e->so->so_rcv.sb_mtx);
	delete e->so;
}

// The connections the listener made go as a closing listener's do.
void close_listener()
{
	struct socket *so = ends[2].so;
	mtx_lock(&accept_mtx);
	while (struct socket *sp = TAILQ_FIRST(&so->so_done_q)) {
		TAILQ_REMOVE(&so->so_done_q, sp, so_list);
		so->so_done_len--;
		sp->so_queue_state &= ~SQ_COMP;
		sp->so_head = nullptr;
		mtx_unlock(&accept_mtx);
		soabort(sp);
		mtx_lock(&accept_mtx);
	}
	mtx_unlock(&accept_mtx);
	knlist_destroy(&so->so_rcv.sb_sel.si_note);
	knlist_destroy(&so->so_snd.sb_sel.si_note);
	crfree(so->so_cred);
	so->so_cred = nullptr;
	release(&ends[2]);
}

// The packet: an IP header of ours in front of the given TCP bytes.
struct mbuf *build(const uint8_t *p, int len, int split, bool cluster, bool syn_sent,
		   bool keep_sum, bool to_listener)
{
	std::vector<uint8_t> pkt(20 + (size_t)len);
	uint8_t *ip = pkt.data();
	ip[0] = 0x45;
	be16enc(ip + 2, (uint16_t)(20 + len));
	ip[8] = 64;
	ip[9] = IPPROTO_TCP;
	memcpy(ip + 12, &PEER, 4);
	memcpy(ip + 16, &US, 4);
	memcpy(ip + 20, p, (size_t)len);
	if (len >= 4 && to_listener && !syn_sent) {
		be16enc(ip + 22, 7002);
		if (len >= 12 && be32dec(ip + 28) == 0xffffffffu)
			be32enc(ip + 28, last_iss + 1);
	} else if (len >= 4 && syn_sent && to_listener) {
		be16enc(ip + 20, 5003);
		be16enc(ip + 22, 7003);
	} else if (len >= 4) {
		be16enc(ip + 20, syn_sent ? 5001 : 5000);
		be16enc(ip + 22, syn_sent ? 7001 : 7000);
	}
	int total = 20 + len;
	struct mbuf *m = cluster ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR)
				 : m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	int room = cluster ? MCLBYTES : MHLEN;
	int first = 20 + split < total ? 20 + split : total;
	if (first > room)
		first = room;
	memcpy(mtod(m, uint8_t *), ip, (size_t)first);
	m->m_len = first;
	m->m_pkthdr.len = total;
	struct mbuf *tail = m;
	int piece = split > 0 ? split : 1;
	for (int at = first; at < total;) {
		struct mbuf *n = cluster ? m_getcl(M_NOWAIT, MT_DATA, 0) : m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr) {
			m_freem(m);
			return nullptr;
		}
		int cap = cluster ? MCLBYTES : MLEN;
		int k = total - at < piece ? total - at : piece;
		if (k > cap)
			k = cap;
		memcpy(mtod(n, uint8_t *), ip + at, (size_t)k);
		n->m_len = k;
		tail->m_next = n;
		tail = n;
		at += k;
	}
	if (!keep_sum && len >= 18) {
		uint8_t zero[2] = {0, 0};
		m_copyback(m, 36, 2, (caddr_t)zero);
		u_short s = in_checksum(m, len, 20, tcp_pseudo_sum(PEER, US, (uint16_t)len));
		m_copyback(m, 36, 2, (caddr_t)&s);
	}
	return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	// The code under test logs; kept from input to input, the captured
	// console filled the fuzzer's memory after some millions of runs.
	fake::console.clear();
	u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	int sockets = numopensockets;
	open_both();
	open_listener();
	open_timewait();
	for (size_t at = 0; at + 4 <= size;) {
		uint8_t ctl = data[at], split = data[at + 1];
		size_t len = be16dec(data + at + 2);
		at += 4;
		if (len > size - at)
			len = size - at;
		if (len > 4000)
			len = 4000;
		if ((ctl & 0x43) == 0x43 && len >= 1) {
			if (data[at] == 2)
				refused(data + at + 1, len - 1);
			else if (data[at] & 1)
				socket_option(data + at + 1, len - 1);
			else
				icmp_error(data + at + 1, len - 1);
		} else if (struct mbuf *m = build(data + at, (int)len, split, (ctl & 0x80) != 0,
						  ctl & 1, (ctl & 2) != 0, (ctl & 0x40) != 0)) {
			tcp_input(m, 20);
		}
		at += len;
		ticks += 1 + (ctl >> 2 & 7) * (ctl & 0x20 ? 500 : 1);
	}
	release(&ends[0]);
	release(&ends[1]);
	release(&ends[3]);
	close_listener();
	if (tcbinfo.ipi_count != 0 || mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters ||
	    syncache_count() != 0 || numopensockets != sockets || cred.cr_ref != 1)
		abort();
	return 0;
}
