// TNP sockets: the protocol switch of the "tnp" domain, the control
// blocks all TNP sockets share with their ports and lookups, the user
// requests of raw and datagram sockets, raw delivery and UDP over TNP.

#include "nettnp/tnp_var.h"
#include "nettnp/tnp_util.h"

#include "net/link/if_ether.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_SONAME);

extern "C" {

extern struct domain tnpdomain;

struct tcb tcblist;
struct tudpstat_t tudpstat;
u_long tcb_sendspace = 65536, tcb_recvspace = 65536;
int tnp_port_ephemeral_lo = 1024, tnp_port_ephemeral_hi = 65535;
int tnp_port_ephemeral_last = 1024;
struct sockaddr_tnp tnpsrc = {sizeof(struct sockaddr_tnp), AF_TNP, 0, 0};
struct sockaddr_tnp tnp_udpsrc = {sizeof(struct sockaddr_tnp), AF_TNP, 0, 0};

static uint32_t tcb_laddr_of(void *sender)
{
	return ((struct tcb *)sender)->tcb_laddr.stnp_addr;
}

void tnp_socket_list_init(void)
{
	if (tcblist.tcb_next == nullptr)
		tcblist.tcb_next = tcblist.tcb_prev = &tcblist;
	tnp_sender_laddr = tcb_laddr_of;
	tnpdomain.dom_protosw = tnpsw;
	tnpdomain.dom_protoswNPROTOSW = tnpsw + sizeof tnpsw / sizeof tnpsw[0];
}

static void broken(const char *fn, struct tcb *tp)
{
	struct socket *so = tp->tcb_socket;
	printf(" tcb %p so %p type 0x%x\n", (void *)tp, (void *)so, so != nullptr ? so->so_type : 0);
	panic("%s", fn);
}

int tcb_proto_match(struct tcb *tp, int proto)
{
	struct socket *so = tp->tcb_socket;
	switch (so != nullptr ? so->so_type : 0) {
	case SOCK_RAW:
		return tp->tcb_proto == proto;
	case SOCK_SEQPACKET:
	case SOCK_STREAM:
		return proto == TNP_PROTO_RDP;
	case SOCK_DGRAM:
		return proto == TNP_PROTO_UDP;
	}
	broken("tcb_proto_match", tp);
	return 0;
}

#define TCB_FOREACH(tp) for (struct tcb *tp = tcblist.tcb_next; tp != &tcblist; tp = tp->tcb_next)

struct tcb *tnp_tcblookup(uint16_t lport, uint32_t faddr, uint16_t fport, int proto,
			  int wildcard)
{
	if (tcblist.tcb_next == nullptr)
		return nullptr;
	TCB_FOREACH(tp)
	{
		if (tcb_proto_match(tp, proto) && tp->tcb_faddr.stnp_addr == faddr &&
		    tp->tcb_faddr.stnp_port == fport && tp->tcb_laddr.stnp_port == lport)
			return tp;
	}
	if (!wildcard)
		return nullptr;
	TCB_FOREACH(tp)
	{
		if (tcb_proto_match(tp, proto) && tp->tcb_faddr.stnp_addr == 0 &&
		    tp->tcb_faddr.stnp_port == 0 && tp->tcb_laddr.stnp_port == lport)
			return tp;
	}
	return nullptr;
}

struct tcb *tnp_tcblookforport(struct tcb *self, uint16_t port, int proto)
{
	TCB_FOREACH(tp)
	{
		if (tp == self || !tcb_proto_match(tp, proto))
			continue;
		if (tp->tcb_laddr.stnp_port == port)
			return tp;
		if (tnp_addr_is_ours(tp->tcb_faddr.stnp_addr) && tp->tcb_faddr.stnp_port == port)
			return tp;
	}
	return nullptr;
}

static bool port_free(uint16_t port, int proto)
{
	TCB_FOREACH(tp)
	{
		if (tcb_proto_match(tp, proto) && tp->tcb_laddr.stnp_port == port &&
		    tp->tcb_faddr.stnp_addr == 0)
			return false;
	}
	return true;
}

// A port in network order; 0 when every one is taken.
uint16_t tnp_alloc_port(int proto)
{
	int start = tnp_port_ephemeral_last;
	if (start < tnp_port_ephemeral_lo || start >= tnp_port_ephemeral_hi)
		start = tnp_port_ephemeral_lo;
	for (int pass = 0; pass < 2; pass++) {
		for (int p = start; p < tnp_port_ephemeral_hi; p++) {
			uint16_t np = tnp_htons((uint16_t)p);
			if (port_free(np, proto)) {
				tnp_port_ephemeral_last = p + 1;
				return np;
			}
		}
		start = tnp_port_ephemeral_lo;
	}
	return 0;
}

// --- Control blocks ---------------------------------------------------------------

int tcb_attach(struct socket *so, int proto)
{
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
		if (int e = soreserve(so, tcb_sendspace, tcb_recvspace))
			return e;
	auto *tp = (struct tcb *)malloc(sizeof(struct tcb), M_PCB, M_NOWAIT | M_ZERO);
	if (tp == nullptr)
		return ENOBUFS;
	tp->tcb_socket = so;
	switch (so->so_type) {
	case SOCK_SEQPACKET:
	case SOCK_STREAM:
		if (proto != TNP_PROTO_RDP)
			panic("tcb_attach() socket type/proto mismatch");
		tp->tcb_proto = TNP_PROTO_RDP;
		tp->tcb_conn = (struct rdp_conn *)malloc(sizeof(struct rdp_conn), M_PCB,
							 M_NOWAIT | M_ZERO);
		if (tp->tcb_conn == nullptr) {
			free(tp, M_PCB);
			return ENOBUFS;
		}
		rdp_conn_init(tp->tcb_conn, tp);
		break;
	case SOCK_DGRAM:
		tp->tcb_proto = TNP_PROTO_UDP;
		break;
	case SOCK_RAW:
		tp->tcb_proto = proto;
		break;
	default:
		free(tp, M_PCB);
		return EINVAL;
	}
	tnp_socket_list_init();
	tp->tcb_next = tcblist.tcb_next;
	tp->tcb_prev = &tcblist;
	tcblist.tcb_next->tcb_prev = tp;
	tcblist.tcb_next = tp;
	so->so_pcb = tp;
	return 0;
}

void tcb_detach(struct tcb *tp)
{
	struct socket *so = tp->tcb_socket;
	if (so != nullptr)
		so->so_pcb = nullptr;
	tp->tcb_prev->tcb_next = tp->tcb_next;
	tp->tcb_next->tcb_prev = tp->tcb_prev;
	bool seq = so != nullptr && (so->so_type == SOCK_SEQPACKET || so->so_type == SOCK_STREAM);
	if (seq && tp->tcb_conn != nullptr)
		rdp_conn_set_state(tp->tcb_conn, RDP_CLOSED);
	if (tp->tcb_flags & TCB_F_REPLICATION) {
		if (replication_sock == so)
			replication_sock = nullptr;
		else
			kern_log(LOG_DEBUG, "UNREGISTER_REPLICATION_SOCK, out of sync.");
		if (tp->tcb_destructor != nullptr)
			tp->tcb_destructor(tp->tcb_destructor_arg);
	}
	if (seq) {
		if (tp->tcb_conn == nullptr) {
			printf("tcb_detach null ppcb\n");
			return;
		}
		free(tp->tcb_conn, M_PCB);
	}
	free(tp, M_PCB);
}

static bool addr_ok(uint32_t a) { return a == 0 || a == TNP_BCAST || tnp_addr_is_ours(a); }

static int check_sockaddr(const struct sockaddr *nam)
{
	if (nam == nullptr || nam->sa_len < sizeof(struct sockaddr_tnp))
		return EINVAL;
	return nam->sa_family == AF_TNP ? 0 : EAFNOSUPPORT;
}

int tcb_bind(struct tcb *tp, struct sockaddr_tnp *a)
{
	if (tp->tcb_laddr.stnp_port != 0)
		return EINVAL;
	if (a == nullptr) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0)
			return EADDRNOTAVAIL;
		tp->tcb_laddr = {sizeof(struct sockaddr_tnp), AF_TNP, p, 0};
		return 0;
	}
	tp->tcb_laddr = *a;
	if (!addr_ok(a->stnp_addr)) {
		memset(&tp->tcb_laddr, 0, sizeof tp->tcb_laddr);
		return EADDRNOTAVAIL;
	}
	if (a->stnp_port == 0) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0) {
			memset(&tp->tcb_laddr, 0, sizeof tp->tcb_laddr);
			return EADDRNOTAVAIL;
		}
		tp->tcb_laddr.stnp_port = p;
		return 0;
	}
	struct socket *so = tp->tcb_socket;
	if (tnp_tcblookforport(tp, a->stnp_port, tp->tcb_proto) != nullptr &&
	    !(so->so_options & SO_REUSE_PORT)) {
		memset(&tp->tcb_laddr, 0, sizeof tp->tcb_laddr);
		return EADDRNOTAVAIL;
	}
	return 0;
}

int tcb_connect(struct tcb *tp, struct sockaddr_tnp *a)
{
	struct socket *so = tp->tcb_socket;
	if (so->so_type != SOCK_RAW && tp->tcb_laddr.stnp_port == 0) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0)
			return EADDRNOTAVAIL;
		tp->tcb_laddr.stnp_len = sizeof(struct sockaddr_tnp);
		tp->tcb_laddr.stnp_family = AF_TNP;
		tp->tcb_laddr.stnp_port = p;
	}
	tp->tcb_faddr = *a;
	soisconnected(so);
	return 0;
}

int tcb_disconnect(struct tcb *tp)
{
	if (tp->tcb_faddr.stnp_addr == 0)
		return ENOTCONN;
	tp->tcb_faddr.stnp_addr = 0;
	tp->tcb_faddr.stnp_port = 0;
	return 0;
}

int tcb_output(struct tcb *tp, struct mbuf *m)
{
	switch (tp->tcb_socket->so_type) {
	case SOCK_RAW:
		return tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, (uint8_t)tp->tcb_proto,
					   nullptr, tp, 0);
	case SOCK_DGRAM:
		return tnp_udp_output(m, tp);
	case SOCK_SEQPACKET:
	case SOCK_STREAM:
		m_freem(m);
		return EINVAL;
	}
	panic("tcb_output()");
	return EINVAL;
}

int tcb_getaddr(const struct sockaddr_tnp *a, struct sockaddr **out)
{
	auto *c = (struct sockaddr_tnp *)malloc(sizeof(struct sockaddr_tnp), M_SONAME, M_WAITOK);
	*c = *a;
	c->stnp_len = sizeof *c;
	c->stnp_family = AF_TNP;
	*out = (struct sockaddr *)c;
	return 0;
}

int tcb_register_destructor(struct socket *so, void (*fn)(void *), void *arg)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr || !(tp->tcb_flags & TCB_F_REPLICATION))
		return EINVAL;
	tp->tcb_destructor = fn;
	tp->tcb_destructor_arg = arg;
	return 0;
}

// --- Raw and datagram requests ----------------------------------------------------

static int tnp_usr_attach(struct socket *so, int proto, struct thread *td)
{
	if (sototcb(so) != nullptr)
		return EINVAL;
	if (so->so_type == SOCK_RAW)
		if (int e = suser(td))
			return e;
	return tcb_attach(so, proto);
}

static void tnp_usr_detach(struct socket *so)
{
	if (struct tcb *tp = sototcb(so))
		tcb_detach(tp);
}

static void tnp_usr_abort(struct socket *so)
{
	tnp_usr_detach(so);
	soisdisconnected(so);
}

static int tnp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr || so->so_type == SOCK_RAW)
		return EINVAL;
	if (int e = check_sockaddr(nam))
		return e;
	struct sockaddr_tnp a;
	memcpy(&a, nam, sizeof a);
	return tcb_bind(tp, &a);
}

static int tnp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr || so->so_type == SOCK_RAW)
		return EINVAL;
	if (int e = check_sockaddr(nam))
		return e;
	struct sockaddr_tnp a;
	memcpy(&a, nam, sizeof a);
	return tcb_connect(tp, &a);
}

// A datagram socket stays usable after a disconnect: only the
// connected state goes.
static int tnp_usr_disconnect(struct socket *so)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr || so->so_type == SOCK_RAW)
		return EINVAL;
	int e = tcb_disconnect(tp);
	SOCK_LOCK(so);
	so->so_state &= ~SS_CONNECTED;
	SOCK_UNLOCK(so);
	return e;
}

// A send to a given destination on an unconnected socket: the peer is
// set for this one packet only, and the socket is left as it was.
static int send_to(struct tcb *tp, struct mbuf *m, const struct sockaddr_tnp *dst)
{
	if (tp->tcb_socket->so_type != SOCK_RAW && tp->tcb_laddr.stnp_port == 0) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0) {
			m_freem(m);
			return EADDRNOTAVAIL;
		}
		tp->tcb_laddr.stnp_len = sizeof(struct sockaddr_tnp);
		tp->tcb_laddr.stnp_family = AF_TNP;
		tp->tcb_laddr.stnp_port = p;
	}
	tp->tcb_faddr = *dst;
	int e = tcb_output(tp, m);
	(void)tcb_disconnect(tp);
	return e;
}

static int tnp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr,
			struct mbuf *control, struct thread *)
{
	struct tcb *tp = sototcb(so);
	if (control != nullptr)
		m_freem(control);
	int e = tp == nullptr ? EINVAL : addr != nullptr ? check_sockaddr(addr) : 0;
	if (e != 0) {
		m_freem(m);
		return e;
	}
	if (addr == nullptr) {
		if (tp->tcb_faddr.stnp_addr == 0) {
			m_freem(m);
			return ENOTCONN;
		}
		return tcb_output(tp, m);
	}
	struct sockaddr_tnp dst;
	memcpy(&dst, addr, sizeof dst);
	if (so->so_type == SOCK_RAW && tp->tcb_proto == TNP_PROTO_TTP)
		return tnp_output_internal(m, dst.stnp_addr, 0, TNP_PROTO_TTP, nullptr, tp, 0);
	if (tp->tcb_faddr.stnp_addr != 0) {
		m_freem(m);
		return EISCONN;
	}
	return send_to(tp, m, &dst);
}

static int tnp_usr_sockaddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr || tp->tcb_laddr.stnp_family == 0)
		return EINVAL;
	return tcb_getaddr(&tp->tcb_laddr, nam);
}

static int tnp_usr_peeraddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return EINVAL;
	if (tp->tcb_faddr.stnp_addr == 0)
		return ENOTCONN;
	return tcb_getaddr(&tp->tcb_faddr, nam);
}

static int tnp_usr_accept(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return EINVAL;
	return tcb_getaddr(&tp->tcb_faddr, nam);
}

static int tnp_usr_control(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}
static int tnp_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
static int tnp_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
static int tnp_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
static int tnp_usr_sense(struct socket *so, struct stat *) { return sototcb(so) ? 0 : EINVAL; }

static int tnp_usr_shutdown(struct socket *so)
{
	if (sototcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

struct pr_usrreqs tnp_usrreqs = {
    .__Break = {nullptr, nullptr},
    .pru_abort = tnp_usr_abort,
    .pru_accept = tnp_usr_accept,
    .pru_attach = tnp_usr_attach,
    .pru_bind = tnp_usr_bind,
    .pru_connect = tnp_usr_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = tnp_usr_control,
    .pru_detach = tnp_usr_detach,
    .pru_disconnect = tnp_usr_disconnect,
    .pru_listen = tnp_usr_listen,
    .pru_peeraddr = tnp_usr_peeraddr,
    .pru_rcvd = tnp_usr_rcvd,
    .pru_rcvoob = tnp_usr_rcvoob,
    .pru_send = tnp_usr_send,
    .pru_sense = tnp_usr_sense,
    .pru_shutdown = tnp_usr_shutdown,
    .pru_sockaddr = tnp_usr_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = nullptr,
    .pru_close = nullptr,
};

#define TNP_SW(type, proto, flags, usr, ctl, init, fast, slow)                         \
	{type, &tnpdomain, proto, flags, nullptr, nullptr, nullptr, ctl, nullptr, init, fast, \
	 slow, nullptr, &usr}

struct protosw tnpsw[4] = {
    TNP_SW(SOCK_RAW, TNP_PROTO_CONTROL, PR_ATOMIC | PR_ADDR, tnp_usrreqs, nullptr, nullptr,
	   nullptr, nullptr),
    TNP_SW(SOCK_SEQPACKET, TNP_PROTO_RDP,
	   PR_ATOMIC | PR_NEEDS_CONNECT | PR_WANTS_RCVD | PR_IMPLICIT_OPEN, rdp_usrreqs,
	   rdp_ctloutput, rdp_init, rdp_fasttimo, rdp_slowtimo),
    TNP_SW(SOCK_DGRAM, TNP_PROTO_UDP, PR_ATOMIC | PR_ADDR, tnp_usrreqs, nullptr, nullptr,
	   nullptr, nullptr),
    TNP_SW(SOCK_RAW, 0, PR_ATOMIC | PR_ADDR, tnp_usrreqs, nullptr, nullptr, nullptr, nullptr),
};

// --- Raw delivery and UDP over TNP -------------------------------------------------

void tnp_rawinput(struct mbuf *m, uint32_t src, int proto)
{
	struct tcb *tp = tnp_tcblookup(0, src, 0, proto, 1);
	if (tp == nullptr) {
		m_freem(m);
		return;
	}
	struct socket *so = tp->tcb_socket;
	tnpsrc.stnp_addr = src;
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, (struct sockaddr *)&tnpsrc, m, nullptr) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
		return;
	}
	sorwakeup_locked(so);
}

static uint32_t hdr_src(const uint8_t *h)
{
	return tnp_version_long(tnp_hdr_version(h)) ? tnp_get32(h + 12) : h[7];
}

static struct mbuf *time_stamp(struct mbuf *m)
{
	struct timeval tv;
	microtime(&tv);
	if ((m = tnp_prepend(m, 8)) == nullptr)
		return nullptr;
	uint32_t w[2] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec};
	memcpy(mtod(m, uint8_t *), w, sizeof w);
	return m;
}

void tnp_udp_input(struct mbuf *m)
{
	const uint8_t *h = mtod(m, const uint8_t *);
	int hl = tnp_hdrlen(tnp_hdr_version(h));
	uint32_t src = hdr_src(h);
	bool bcast = (m->m_flags & M_GROUPADDR) != 0;
	// The checksum field is read only once the header is known to be there.
	if (m->m_pkthdr.len < hl + TUDP_HDRLEN ||
	    (m->m_len < hl + TUDP_HDRLEN && (m = m_pullup(m, hl + TUDP_HDRLEN)) == nullptr)) {
		tudpstat.tudps_hdrops++;
		if (m != nullptr)
			m_freem(m);
		return;
	}
	const uint8_t *uh = mtod(m, const uint8_t *) + hl;
	if (tnp_get16(uh + 6) != 0 && tnp_checksum(m) != 0) {
		tudpstat.tudps_badsum++;
		m_freem(m);
		return;
	}
	uint16_t sport, dport;
	memcpy(&sport, uh, 2);
	memcpy(&dport, uh + 2, 2);
	struct tcb *tp = tnp_tcblookup(dport, src, sport, TNP_PROTO_UDP, 1);
	if (tp == nullptr) {
		if (bcast)
			tudpstat.tudps_noportbcast++;
		else
			tudpstat.tudps_noport++;
		m_freem(m);
		return;
	}
	struct socket *so = tp->tcb_socket;
	struct sockaddr_tnp from = {sizeof from, AF_TNP, sport, src};
	m_adj(m, hl + TUDP_HDRLEN);
	if ((so->so_options & SO_RECV_TIMESTAMP) && (m = time_stamp(m)) == nullptr)
		return;
	tnp_udpsrc = from;
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, (struct sockaddr *)&from, m, nullptr) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		tudpstat.tudps_fullsock++;
		m_freem(m);
		return;
	}
	tudpstat.tudps_ipackets++;
	sorwakeup_locked(so);
}

int tnp_udp_output(struct mbuf *m, struct tcb *tp)
{
	int len = m->m_pkthdr.len;
	if ((m = tnp_prepend(m, TUDP_HDRLEN)) == nullptr)
		return ENOBUFS;
	if (tp->tcb_laddr.stnp_port == 0) {
		uint16_t p = tnp_alloc_port(TNP_PROTO_UDP);
		if (p == 0) {
			m_freem(m);
			return EADDRNOTAVAIL;
		}
		tp->tcb_laddr.stnp_len = sizeof(struct sockaddr_tnp);
		tp->tcb_laddr.stnp_family = AF_TNP;
		tp->tcb_laddr.stnp_port = p;
	}
	uint8_t *uh = mtod(m, uint8_t *);
	memcpy(uh, &tp->tcb_laddr.stnp_port, 2);
	memcpy(uh + 2, &tp->tcb_faddr.stnp_port, 2);
	tnp_put16(uh + 4, (uint16_t)len);
	tnp_put16(uh + 6, 0);
	tudpstat.tudps_opackets++;
	return tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, TNP_PROTO_UDP, nullptr, tp, 0);
}

} // extern "C"

SYSCTL_DECL(_net_tnp);
SYSCTL_ULONG(_net_tnp, OID_AUTO, sendspace, CTLFLAG_RW, &tcb_sendspace, 0,
	     "TNP socket send space");
SYSCTL_ULONG(_net_tnp, OID_AUTO, recvspace, CTLFLAG_RW, &tcb_recvspace, 0,
	     "TNP socket receive space");
