// The local domain (family 1): sockets of one machine joined to each
// other. So far only connected stream pairs: attach, joining two sockets
// (socket pairs and FIFOs), sending into the peer's receive buffer with
// the sender's space tied to what the receiver holds, receive
// notification, shutdown, disconnect and detach. Names in the file
// system, listening, datagrams and passed rights come with their callers.

#include "sys/systm.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/unpcb.h"
#include "vm/uma.h"

extern "C" {

static uma_zone_t unp_zone;
struct unp_head unp_shead, unp_dhead;
unsigned unp_count;
uint64_t unp_gencnt;
static uint32_t unp_ino;
static struct mtx unp_mtx;

#define UNP_LOCK() mtx_lock(&unp_mtx)
#define UNP_UNLOCK() mtx_unlock(&unp_mtx)

static u_long unpst_sendspace = 8192;
static u_long unpst_recvspace = 8192;

SYSCTL_NODE(_net, AF_LOCAL, local, CTLFLAG_RW, nullptr, "Local domain");
SYSCTL_NODE(_net_local, SOCK_STREAM, stream, CTLFLAG_RW, nullptr, "SOCK_STREAM");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, sendspace, CTLFLAG_RW, &unpst_sendspace, 0, "");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, recvspace, CTLFLAG_RW, &unpst_recvspace, 0, "");

static void unp_zone_change(void *)
{
	uma_zone_set_max(unp_zone, maxsockets);
}

void unp_init(void)
{
	unp_zone = uma_zcreate("unpcb", sizeof(struct unpcb), nullptr, nullptr, nullptr, nullptr,
			       UMA_ALIGN_PTR, 0);
	if (unp_zone == nullptr)
		panic("unp_init");
	if (maxsockets > 0)
		uma_zone_set_max(unp_zone, maxsockets);
	EVENTHANDLER_REGISTER(maxsockets_change, unp_zone_change, nullptr, EVENTHANDLER_PRI_ANY);
	LIST_INIT(&unp_shead);
	LIST_INIT(&unp_dhead);
	mtx_init(&unp_mtx, "unp", nullptr, MTX_DEF | MTX_RECURSE);
}

// --- Joining and parting --------------------------------------------------------

static int unp_connect2(struct socket *so, struct socket *so2)
{
	if (so2->so_type != so->so_type)
		return EPROTOTYPE;
	struct unpcb *unp = sotounpcb(so), *unp2 = sotounpcb(so2);
	if (so->so_type != SOCK_STREAM)
		panic("unp_connect2");
	unp->unp_conn = unp2;
	unp2->unp_conn = unp;
	soisconnected(so);
	soisconnected(so2);
	return 0;
}

static void unp_disconnect(struct unpcb *unp)
{
	struct unpcb *unp2 = unp->unp_conn;
	if (unp2 == nullptr)
		return;
	unp->unp_conn = nullptr;
	soisdisconnected(unp->unp_socket);
	unp2->unp_conn = nullptr;
	soisdisconnected(unp2->unp_socket);
}

// The peer of a stream socket reads end of file once the data is drained.
static void unp_shutdown(struct unpcb *unp)
{
	struct unpcb *unp2 = unp->unp_conn;
	if (unp->unp_socket->so_type == SOCK_STREAM && unp2 != nullptr)
		socantrcvmore(unp2->unp_socket);
}

// --- Requests -------------------------------------------------------------------

static int uipc_attach(struct socket *so, int, struct thread *)
{
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		if (so->so_type != SOCK_STREAM)
			panic("uipc_attach");
		int error = soreserve(so, unpst_sendspace, unpst_recvspace);
		if (error != 0)
			return error;
	}
	auto *unp = (struct unpcb *)uma_zalloc(unp_zone, M_NOWAIT | M_ZERO);
	if (unp == nullptr)
		return ENOBUFS;
	LIST_INIT(&unp->unp_refs);
	unp->unp_socket = so;
	so->so_pcb = unp;
	unp->unp_refcount = 1;
	UNP_LOCK();
	unp->unp_gencnt = ++unp_gencnt;
	unp_count++;
	LIST_INSERT_HEAD(&unp_shead, unp, unp_link);
	UNP_UNLOCK();
	return 0;
}

static void uipc_detach(struct socket *so)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_detach: unp == NULL"));
	UNP_LOCK();
	LIST_REMOVE(unp, unp_link);
	unp->unp_gencnt = ++unp_gencnt;
	unp_count--;
	unp_disconnect(unp);
	unp->unp_socket->so_pcb = nullptr;
	bool last = --unp->unp_refcount == 0;
	UNP_UNLOCK();
	if (last)
		uma_zfree(unp_zone, unp);
}

static int uipc_connect2(struct socket *so1, struct socket *so2)
{
	UNP_LOCK();
	int error = unp_connect2(so1, so2);
	UNP_UNLOCK();
	return error;
}

static int uipc_disconnect(struct socket *so)
{
	UNP_LOCK();
	unp_disconnect(sotounpcb(so));
	UNP_UNLOCK();
	return 0;
}

static void uipc_close(struct socket *so)
{
	UNP_LOCK();
	unp_disconnect(sotounpcb(so));
	UNP_UNLOCK();
}

static void uipc_abort(struct socket *so)
{
	UNP_LOCK();
	so->so_error = ECONNABORTED;
	unp_disconnect(sotounpcb(so));
	UNP_UNLOCK();
}

// A stream sender's free space is the space left at its receiver: what
// the receiver gained is taken from the sender's send buffer, and given
// back as the receiver consumes it (uipc_rcvd).
static int uipc_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *,
		     struct mbuf *control, struct thread *)
{
	int error = 0;
	struct unpcb *unp = sotounpcb(so), *unp2;
	struct socket *so2;
	if (flags & SEND_OOB) {
		error = EOPNOTSUPP;
		goto release;
	}
	// Passing rights and credentials comes with the control messages.
	if (control != nullptr) {
		error = EOPNOTSUPP;
		goto release;
	}
	if (so->so_type != SOCK_STREAM)
		panic("uipc_send unknown socktype");
	UNP_LOCK();
	if (!(so->so_state & SS_CONNECTED)) {
		UNP_UNLOCK();
		error = ENOTCONN;
		goto release;
	}
	if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
		UNP_UNLOCK();
		error = EPIPE;
		goto release;
	}
	unp2 = unp->unp_conn;
	if (unp2 == nullptr) {
		UNP_UNLOCK();
		error = ENOTCONN;
		goto release;
	}
	so2 = unp2->unp_socket;
	{
		SOCKBUF_LOCK(&so2->so_rcv);
		sbappend_locked(&so2->so_rcv, m);
		m = nullptr;
		int mbcnt_delta = (int)so2->so_rcv.sb_mbuf_bytes - unp2->unp_mbcnt;
		unp2->unp_mbcnt = (int)so2->so_rcv.sb_mbuf_bytes;
		int sbcc = (int)so2->so_rcv.sb_bytes;
		sorwakeup_locked(so2);

		SOCKBUF_LOCK(&so->so_snd);
		long hiwat = (long)so->so_snd.sb_hiwat - (sbcc - unp2->unp_cc);
		chgsbsize(so->so_cred->cr_uidinfo, &so->so_snd.sb_hiwat,
			  hiwat > 0 ? (u_int)hiwat : 0, RLIM_INFINITY);
		long mbmax = (long)so->so_snd.sb_mbuf_max - mbcnt_delta;
		so->so_snd.sb_mbuf_max = mbmax > 0 ? (u_int)mbmax : 0;
		// The low-water mark stays: lowered here it would never come
		// back, and a FIFO's writes up to 512 bytes would stop being
		// atomic. The space returns as the receiver consumes.
		SOCKBUF_UNLOCK(&so->so_snd);
		unp2->unp_cc = sbcc;
	}
	if (flags & SEND_EOF) {
		socantsendmore(so);
		unp_shutdown(unp);
	}
	UNP_UNLOCK();
release:
	if (control != nullptr)
		m_freem(control);
	if (m != nullptr)
		m_freem(m);
	return error;
}

static int uipc_rcvd(struct socket *so, int)
{
	struct unpcb *unp = sotounpcb(so);
	if (so->so_type == SOCK_DGRAM)
		panic("uipc_rcvd DGRAM?");
	if (so->so_type != SOCK_STREAM)
		panic("uipc_rcvd unknown socktype");
	SOCKBUF_LOCK(&so->so_rcv);
	int mbcnt = (int)so->so_rcv.sb_mbuf_bytes;
	int sbcc = (int)so->so_rcv.sb_bytes;
	SOCKBUF_UNLOCK(&so->so_rcv);
	UNP_LOCK();
	struct unpcb *unp2 = unp->unp_conn;
	if (unp2 != nullptr) {
		struct socket *so2 = unp2->unp_socket;
		SOCKBUF_LOCK(&so2->so_snd);
		so2->so_snd.sb_mbuf_max += (u_int)(unp->unp_mbcnt - mbcnt);
		chgsbsize(so2->so_cred->cr_uidinfo, &so2->so_snd.sb_hiwat,
			  so2->so_snd.sb_hiwat + (u_int)(unp->unp_cc - sbcc), RLIM_INFINITY);
		sowwakeup_locked(so2);
	}
	unp->unp_mbcnt = mbcnt;
	unp->unp_cc = sbcc;
	UNP_UNLOCK();
	return 0;
}

static int uipc_shutdown(struct socket *so)
{
	UNP_LOCK();
	socantsendmore(so);
	unp_shutdown(sotounpcb(so));
	UNP_UNLOCK();
	return 0;
}

static int uipc_sense(struct socket *so, struct stat *sb)
{
	struct unpcb *unp = sotounpcb(so);
	UNP_LOCK();
	sb->st_blksize = so->so_snd.sb_hiwat;
	if (so->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
		sb->st_blksize += unp->unp_conn->unp_socket->so_rcv.sb_bytes;
	sb->st_dev = (uint32_t)-1;  // no device
	if (unp->unp_ino == 0)
		unp->unp_ino = ++unp_ino != 0 ? unp_ino : ++unp_ino;
	sb->st_ino = unp->unp_ino;
	UNP_UNLOCK();
	return 0;
}

struct pr_usrreqs uipc_usrreqs = {
    .__Break = {},
    .pru_abort = uipc_abort,
    .pru_accept = pru_accept_notsupp,
    .pru_attach = uipc_attach,
    .pru_bind = pru_bind_notsupp,
    .pru_connect = pru_connect_notsupp,
    .pru_connect2 = uipc_connect2,
    .pru_control = pru_control_notsupp,
    .pru_detach = uipc_detach,
    .pru_disconnect = uipc_disconnect,
    .pru_listen = pru_listen_notsupp,
    .pru_peeraddr = pru_peeraddr_notsupp,
    .pru_rcvd = uipc_rcvd,
    .pru_rcvoob = pru_rcvoob_notsupp,
    .pru_send = uipc_send,
    .pru_sense = uipc_sense,
    .pru_shutdown = uipc_shutdown,
    .pru_sockaddr = pru_sockaddr_notsupp,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = nullptr,
    .pru_close = uipc_close,
};

struct protosw localsw[] = {{
    .pr_type = SOCK_STREAM,
    .pr_domain = &localdomain,
    .pr_protocol = 0,
    .pr_flags = PR_NEEDS_CONNECT | PR_WANTS_RCVD | PR_RIGHTS,
    .pr_input = nullptr,
    .pr_output = nullptr,
    .pr_ctlinput = nullptr,
    .pr_ctloutput = nullptr,
    .pr_ousrreq = nullptr,
    .pr_init = nullptr,
    .pr_fasttimo = nullptr,
    .pr_slowtimo = nullptr,
    .pr_drain = nullptr,
    .pr_usrreqs = &uipc_usrreqs,
}};
static_assert((PR_NEEDS_CONNECT | PR_WANTS_RCVD | PR_RIGHTS) == 0x1c);

struct domain localdomain = {
    .dom_family = AF_LOCAL,
    .dom_name = "local",
    .dom_init = unp_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = localsw,
    .dom_protoswNPROTOSW = localsw + sizeof(localsw) / sizeof(localsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

} // extern "C"

#ifndef HOST_TEST
DOMAIN_SET(local);
#endif
