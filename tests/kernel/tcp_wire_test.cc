// A TCP connection to the host's Linux stack (tests/kernel/tcp_wire.py):
// fxp0's unit 0 gets 192.0.2.2/24, the host 192.0.2.1 runs an echo
// listener on port 7777. The case opens the connection as the user
// request will (a connected block, SYN_SENT, tcp_output), sends 20,000
// bytes and reads them back, then closes its side and waits for the
// host's FIN. Runs only under tcp_wire.py (ktest.tcpwire).

#include "net/if/if_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Drives a connection directly through its control blocks and socket buffers instead of through
// system calls. open_conn builds the socket, inpcb and tcpcb and leaves them in a conn; send_bytes
// and take then work on that conn, holding the inpcb lock across both the buffer change and the
// tcp_output after it. The case polls between steps, because the connection advances while it
// pauses.
iff_t *wire_unit(ifd_t *ifd);

namespace {

const uint8_t HOST[4] = {192, 0, 2, 1};
constexpr int TOTAL = 20000;

// Tests cond once more after the last pause, so a condition met during it still counts; 150 tenths
// is about 15 seconds.
template <typename F> bool wait_for(F cond, int tenths)
{
	for (int i = 0; i < tenths && !cond(); i++)
		pause("tcpw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

struct conn {
	struct socket *so;
	struct inpcb *inp;
	struct tcpcb *tp;
};

// Returns 0 or an errno, with both locks released. *c stays untouched when the reservation or
// in_pcballoc fails; later failures still fill it.
int open_conn(conn *c)
{
	struct socket *so = soalloc(M_WAITOK);
	so->so_type = SOCK_STREAM;
	so->so_lr_id = SO_LR_NONE;
	so->so_cred = crhold(curthread->td_ucred);
	so->so_proto = pffindproto(AF_INET, IPPROTO_TCP, SOCK_STREAM);
	if (int e = soreserve(so, 32768, 65536))
		return e;
	INP_INFO_WLOCK(&tcbinfo);
	if (int e = in_pcballoc(so, &tcbinfo)) {
		INP_INFO_WUNLOCK(&tcbinfo);
		return e;
	}
	auto *inp = (struct inpcb *)so->so_pcb;
	inp->inp_ip_ttl = 64;
	struct sockaddr_in sin = {sizeof sin, AF_INET, in_htons(7777), {HOST[0], HOST[1], HOST[2], HOST[3]}, {}};
	int e = in_pcbconnect(inp, (struct sockaddr *)&sin, so->so_cred);
	if (e == 0)
		e = in_pcbgroup_update(inp);
	struct tcpcb *tp = e == 0 ? tcp_newtcpcb(inp) : nullptr;
	if (tp != nullptr) {
		// Finds the smallest shift that covers the receive buffer: 65535 is below 65536, so the
		// shift becomes 1, and 131070 ends the loop.
		while (tp->req_rcv_shift < TCP_MAX_WINSHIFT &&
		       (TCP_MAXWIN << tp->req_rcv_shift) < (int)so->so_rcv.sb_hiwat)
			tp->req_rcv_shift++;
		tp->iss = tcp_new_isn(tp);
		// tcp_output works from these and the state, so they must be set before the call that
		// sends the SYN.
		tp->snd_una = tp->snd_nxt = tp->snd_high = tp->snd_up = tp->iss;
		tp->state = TCPS_SYN_SENT;
		soisconnecting(so);
		tcpstat.conn_attempts++;
		e = tcp_output(tp);
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
	*c = conn{so, inp, tp};
	return tp == nullptr && e == 0 ? ENOBUFS : e;
}

void send_bytes(conn *c, const uint8_t *p, int n)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, n, (const char *)p);
	INP_WLOCK(c->inp);
	SOCKBUF_LOCK(&c->so->so_snd);
	sbappendstream_locked(&c->so->so_snd, m);
	SOCKBUF_UNLOCK(&c->so->so_snd);
	// The inpcb lock stays held, but the buffer lock is released first because tcp_output takes it
	// itself.
	tcp_output(c->tp);
	INP_WUNLOCK(c->inp);
}

int take(conn *c, uint8_t *to, int room)
{
	INP_WLOCK(c->inp);
	struct sockbuf *sb = &c->so->so_rcv;
	SOCKBUF_LOCK(sb);
	int n = (int)sb->sb_bytes < room ? (int)sb->sb_bytes : room;
	if (n > 0) {
		m_copydata(sb->sb_chain, 0, n, (caddr_t)to);
		sbdrop_locked(sb, n);
	}
	SOCKBUF_UNLOCK(sb);
	// Draining the buffer opens the receive window, and this call lets TCP announce it; an empty
	// take sends nothing.
	if (n > 0 && !(c->inp->inp_vflag & INP_DROPPED))
		tcp_output(c->tp);
	INP_WUNLOCK(c->inp);
	return n;
}

int set_sysctl(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

} // namespace

KTEST(tcp_wire)
{
	if (ktest_getenv("ktest.tcpwire") == nullptr)
		KT_SKIP("run by tcp_wire.py");
	ifd_t *ifd = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd != nullptr);
	KT_REQUIRE(wire_unit(ifd) != nullptr);
	// No delayed-ACK timer runs yet: acknowledge at once.
	KT_REQUIRE(set_sysctl("net.inet.tcp.delayed_ack", 0) == 0);
	printf("tcp-wire: ready\n");
	conn c{};
	KT_REQUIRE(open_conn(&c) == 0);
	KT_REQUIRE(wait_for([&] { return c.tp->state == TCPS_ESTABLISHED; }, 150));
	printf("tcp-wire: established mss %u\n", c.tp->max_seg);
	auto *out = (uint8_t *)malloc(TOTAL, M_TEMP, M_WAITOK);
	auto *in = (uint8_t *)malloc(TOTAL, M_TEMP, M_WAITOK);
	// The pattern repeats every 256 bytes, so data shifted by any other distance fails the memcmp.
	for (int i = 0; i < TOTAL; i++)
		out[i] = (uint8_t)(i * 7 + 3);
	int sent = 0, got = 0;
	for (int round = 0; round < 600 && got < TOTAL; round++) {
		// Queues no more than the buffer has free: with 32768 reserved, the first round takes all
		// 20000 and later rounds only read.
		int room = (int)c.so->so_snd.sb_hiwat - (int)c.so->so_snd.sb_bytes;
		int n = TOTAL - sent < room ? TOTAL - sent : room;
		if (n > 0) {
			send_bytes(&c, out + sent, n);
			sent += n;
		}
		got += take(&c, in + got, TOTAL - got);
		if (got < TOTAL)
			pause("tcpw", hz / 10 > 0 ? hz / 10 : 1);
	}
	KT_CHECK_EQ(got, TOTAL);
	KT_CHECK(memcmp(in, out, TOTAL) == 0);
	printf("tcp-wire: echoed %d\n", got);
	INP_WLOCK(c.inp);
	socantsendmore(c.so);
	// tcp_output chooses the FIN flag from the state, so the state changes first.
	c.tp->state = TCPS_FIN_WAIT_1;
	tcp_output(c.tp);
	INP_WUNLOCK(c.inp);
	// Having closed first, the guest's side ends in a TIME_WAIT record.
	KT_CHECK(wait_for([&] { return (c.inp->inp_vflag & INP_TIMEWAIT) != 0; }, 150));
	printf("tcp-wire: closed\n");
	free(out, M_TEMP);
	free(in, M_TEMP);
}
