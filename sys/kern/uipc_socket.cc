// Socket objects: allocation and the counters, creation through the
// protocol switch, bind, listen, connect, accept, shutdown, abort, close
// and free; the listen queues with their backlog rule; the state changes
// the protocols report; the close-on-disconnect list; the generic send
// and receive paths; socket options; polling and the kqueue filters.

#include "sys/socketvar.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "vm/uma.h"

MALLOC_DEFINE(M_SONAME, "soname", "socket name");

// Later subsystems: signal delivery to an owner record, the jail's
// socket-family policy and the routing socket's replication queue.
extern "C" {
void pgsigio(struct sigio **sigiop, int sig, int checkctty) __attribute__((weak));
extern int jail_socket_unixiproute_only;
int rts_ifstate_ready(struct socket *so) __attribute__((weak));
}

// This system's mbuf types and packet marks of the socket layer.
#define MT_OOBRCV 27               // out-of-band receive buffer
#define M_SEND_PRIO_SHIFT 4        // send class in packet flags 0x10..0x40
#define M_SEND_PRIO_MASK 0x70
#define M_PKT_MARK 0x200
#define MINCLSIZE 201              // from here on data goes into clusters

extern "C" {
struct mtx accept_mtx;
struct mtx so_global_mtx;
uint64_t so_gencnt;
int numopensockets;
int maxsockets;
int somaxconn = SOMAXCONN;
struct so_cod_list close_on_disconnect_list = LIST_HEAD_INITIALIZER(close_on_disconnect_list);
}

#define ACCEPT_LOCK() mtx_lock(&accept_mtx)
#define ACCEPT_UNLOCK() mtx_unlock(&accept_mtx)

static void so_locks_init(void *)
{
	mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
	mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
}
SYSINIT(so_locks, SI_SUB_LOCK, SI_ORDER_FIRST, so_locks_init, nullptr);

// --- Limits and counters --------------------------------------------------------

extern "C" void init_maxsockets(void *)
{
	TUNABLE_INT_FETCH("kern.ipc.maxsockets", &maxsockets);
	if (maxsockets < maxfiles)
		maxsockets = maxfiles;
	if (maxsockets < nmbclusters)
		maxsockets = nmbclusters;
}
SYSINIT(param, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, init_maxsockets, nullptr);

static int sysctl_maxsockets(SYSCTL_HANDLER_ARGS)
{
	int newmaxsockets = maxsockets;
	int error = sysctl_handle_int(oidp, &newmaxsockets, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (newmaxsockets <= maxsockets)
		return EINVAL;
	maxsockets = newmaxsockets;
	if (maxsockets > (maxfiles / 4) * 3) {
		maxfiles = (maxsockets * 5) / 4;
		maxfilesperproc = (maxfiles * 9) / 10;
	}
	EVENTHANDLER_INVOKE(maxsockets_change);
	return 0;
}

static int somaxconn_sysctl(SYSCTL_HANDLER_ARGS)
{
	int val = somaxconn;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val < 1 || val > 65535)
		return EINVAL;
	somaxconn = val;
	return 0;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_PROC(_kern_ipc, OID_AUTO, somaxconn, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    somaxconn_sysctl, "I", "Maximum pending socket connection queue size");
SYSCTL_PROC(_kern_ipc, OID_AUTO, maxsockets, CTLTYPE_UINT | CTLFLAG_RW | CTLFLAG_TUN,
	    &maxsockets, 0,
	    sysctl_maxsockets, "IU", "Maximum number of sockets avaliable");
SYSCTL_INT(_kern_ipc, OID_AUTO, numopensockets, CTLFLAG_RD, &numopensockets, 0,
	   "Number of open sockets");

// --- Allocation --------------------------------------------------------------------

extern "C" struct socket *soalloc(int mflags)
{
	struct socket *so = (struct socket *)uma_zalloc(socket_zone, mflags | M_ZERO);
	if (so == nullptr)
		return nullptr;
	mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	TAILQ_INIT(&so->so_aio_jobs);
	so->so_lr_id = SO_LR_NONE;
	mtx_lock(&so_global_mtx);
	so->so_gencnt = ++so_gencnt;
	++numopensockets;
	mtx_unlock(&so_global_mtx);
	return so;
}

extern "C" void sodealloc(struct socket *so)
{
	KASSERT(so->so_count == 0, ("sodealloc(): so_count %d", so->so_count));
	mtx_lock(&so_global_mtx);
	so->so_gencnt = ++so_gencnt;
	--numopensockets;
	mtx_unlock(&so_global_mtx);
	if (so->so_rcv.sb_hiwat != 0)
		chgsbsize(so->so_cred->cr_uidinfo, &so->so_rcv.sb_hiwat, 0, RLIM_INFINITY);
	if (so->so_snd.sb_hiwat != 0)
		chgsbsize(so->so_cred->cr_uidinfo, &so->so_snd.sb_hiwat, 0, RLIM_INFINITY);
	if (so->so_accf != nullptr)
		do_setopt_accept_filter(so, nullptr);
	crfree(so->so_cred);
	mtx_destroy(&so->so_snd.sb_mtx);
	mtx_destroy(&so->so_rcv.sb_mtx);
	uma_zfree(socket_zone, so);
}

// Both buffers' knote lists are locked by the buffer's own mutex.
static void so_knlists_init(struct socket *so)
{
	knlist_init(&so->so_rcv.sb_sel.si_note, &so->so_rcv.sb_mtx, nullptr, nullptr, nullptr);
	knlist_init(&so->so_snd.sb_sel.si_note, &so->so_snd.sb_mtx, nullptr, nullptr, nullptr);
}

static void so_cod_insert(struct socket *so)
{
	mtx_lock(&so_global_mtx);
	LIST_INSERT_HEAD(&close_on_disconnect_list, so, so_cod_link);
	mtx_unlock(&so_global_mtx);
}

static bool jail_allows_family(int dom)
{
	int only = jail_socket_unixiproute_only;
	return !only || dom == AF_LOCAL || dom == AF_INET || dom == AF_ROUTE;
}

extern "C" int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred,
			struct thread *td)
{
	struct protosw *prp = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
	if (prp == nullptr || prp->pr_usrreqs->pru_attach == nullptr ||
	    prp->pr_usrreqs->pru_attach == pru_attach_notsupp)
		return EPROTONOSUPPORT;
	if (jailed(cred) && !jail_allows_family(prp->pr_domain->dom_family))
		return EPROTONOSUPPORT;
	if (prp->pr_type != type)
		return EPROTOTYPE;
	struct socket *so = soalloc(M_WAITOK);
	if (so == nullptr)
		return ENOBUFS;
	TAILQ_INIT(&so->so_pending_q);
	TAILQ_INIT(&so->so_done_q);
	so->so_type = (short)type;
	so->so_cred = crhold(cred);
	so->so_proto = prp;
	so_knlists_init(so);
	so->so_count = 1;
	int error = prp->pr_usrreqs->pru_attach(so, proto, td);
	if (error != 0) {
		so->so_count = 0;
		sodealloc(so);
		return error;
	}
	*aso = so;
	return 0;
}

extern "C" int sobind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	return so->so_proto->pr_usrreqs->pru_bind(so, nam, td);
}

extern "C" int solisten(struct socket *so, int backlog, struct thread *td)
{
	return so->so_proto->pr_usrreqs->pru_listen(so, backlog, td);
}

extern "C" int solisten_proto_check(struct socket *so)
{
	if (so->so_state & (SS_CONNECTED | SS_CONNECTING | SS_DISCONNECTING))
		return EINVAL;
	return 0;
}

extern "C" void solisten_proto(struct socket *so, int backlog)
{
	if (backlog < 0 || backlog > somaxconn)
		backlog = somaxconn;
	so->so_queue_limit = (u_short)backlog;
	so->so_options |= SO_ACCEPTCONN;
}

// --- Freeing and references -------------------------------------------------------

// Entered with the accept lock and the socket lock; leaves both released.
extern "C" void sofree(struct socket *so)
{
	mtx_assert(&accept_mtx, MA_OWNED);
	if (!(so->so_state & SS_NO_FILE_REF) || so->so_count != 0 ||
	    (so->so_state & SS_PROTO_REF) || (so->so_queue_state & SQ_COMP)) {
		SOCK_UNLOCK(so);
		ACCEPT_UNLOCK();
		return;
	}
	struct socket *head = so->so_head;
	if (head != nullptr) {
		KASSERT(so->so_queue_state & SQ_INCOMP, ("sofree: so_head but not incomplete"));
		TAILQ_REMOVE(&head->so_pending_q, so, so_list);
		head->so_pending_len--;
		so->so_queue_state &= ~SQ_INCOMP;
		so->so_head = nullptr;
	}
	if (so->so_options & SO_CLOSE_ON_DISCONNECT) {
		mtx_lock(&so_global_mtx);
		LIST_REMOVE(so, so_cod_link);
		mtx_unlock(&so_global_mtx);
	}
	SOCK_UNLOCK(so);
	ACCEPT_UNLOCK();
	struct protosw *pr = so->so_proto;
	if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain->dom_dispose != nullptr)
		pr->pr_domain->dom_dispose(so->so_rcv.sb_chain);
	if (pr->pr_usrreqs->pru_detach != nullptr)
		pr->pr_usrreqs->pru_detach(so);
	sbdestroy(&so->so_snd, so);
	sbdestroy(&so->so_rcv, so);
	knlist_destroy(&so->so_rcv.sb_sel.si_note);
	knlist_destroy(&so->so_snd.sb_sel.si_note);
	sodealloc(so);
}

extern "C" void soref(struct socket *so)
{
	SOCK_LOCK(so);
	so->so_count++;
	SOCK_UNLOCK(so);
}

// Entered with the accept lock and the socket lock.
static void sorele_locked(struct socket *so)
{
	if (so->so_count <= 0)
		panic("sorele");
	if (--so->so_count == 0) {
		sofree(so);
		return;
	}
	SOCK_UNLOCK(so);
	ACCEPT_UNLOCK();
}

extern "C" void sorele(struct socket *so)
{
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	sorele_locked(so);
}

// --- Connections -------------------------------------------------------------------

extern "C" int soconnect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	if (so->so_options & SO_ACCEPTCONN)
		return EOPNOTSUPP;
	if ((so->so_state & (SS_CONNECTED | SS_CONNECTING)) &&
	    ((so->so_proto->pr_flags & PR_NEEDS_CONNECT) || sodisconnect(so) != 0))
		return EISCONN;
	if (so->so_options & SO_PCB_DSCP)
		return EINVAL;
	so->so_error = 0;
	return so->so_proto->pr_usrreqs->pru_connect(so, nam, td);
}

extern "C" int soconnect2(struct socket *so1, struct socket *so2)
{
	return so1->so_proto->pr_usrreqs->pru_connect2(so1, so2);
}

extern "C" int sodisconnect(struct socket *so)
{
	if (!(so->so_state & SS_CONNECTED))
		return ENOTCONN;
	if (so->so_state & SS_DISCONNECTING)
		return EALREADY;
	return so->so_proto->pr_usrreqs->pru_disconnect(so);
}

extern "C" int soshutdown(struct socket *so, int how)
{
	if ((u_int)how > SHUT_RDWR)
		return EINVAL;
	if (how != SHUT_WR) {
		sorflush(so);
		// An accept waiting on a listener that now receives nothing
		// more sees that and gives up.
		if (so->so_options & SO_ACCEPTCONN)
			wakeup(&so->so_timeo);
	}
	if (how == SHUT_RD)
		return 0;
	return so->so_proto->pr_usrreqs->pru_shutdown(so);
}

extern "C" int soaccept(struct socket *so, struct sockaddr **nam)
{
	SOCK_LOCK(so);
	so->so_state &= ~SS_NO_FILE_REF;
	SOCK_UNLOCK(so);
	return so->so_proto->pr_usrreqs->pru_accept(so, nam);
}

extern "C" struct socket *sonewconn(struct socket *head, int connstatus)
{
	ACCEPT_LOCK();
	int over = head->so_done_len > (3 * head->so_queue_limit) / 2;
	ACCEPT_UNLOCK();
	if (over)
		return nullptr;
	struct socket *so = soalloc(M_NOWAIT);
	if (so == nullptr)
		return nullptr;
	if (head->so_options & SO_ACCEPT_FILTER)
		connstatus = 0;
	TAILQ_INIT(&so->so_pending_q);
	TAILQ_INIT(&so->so_done_q);
	so->so_head = head;
	so->so_type = head->so_type;
	so->so_options = head->so_options & ~SO_ACCEPTCONN;
	so->so_linger = head->so_linger;
	so->so_state = (short)(head->so_state | SS_NO_FILE_REF);
	so->so_proto = head->so_proto;
	so->so_timeo = head->so_timeo;
	so->so_lr_id = head->so_lr_id;
	so->so_cred = crhold(head->so_cred);
	so_knlists_init(so);
	if (so->so_options & SO_CLOSE_ON_DISCONNECT)
		so_cod_insert(so);
	if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) != 0 ||
	    so->so_proto->pr_usrreqs->pru_attach(so, 0, nullptr) != 0) {
		if (so->so_options & SO_CLOSE_ON_DISCONNECT) {
			mtx_lock(&so_global_mtx);
			LIST_REMOVE(so, so_cod_link);
			mtx_unlock(&so_global_mtx);
		}
		sbdestroy(&so->so_snd, so);
		sbdestroy(&so->so_rcv, so);
		knlist_destroy(&so->so_rcv.sb_sel.si_note);
		knlist_destroy(&so->so_snd.sb_sel.si_note);
		sodealloc(so);
		return nullptr;
	}
	so->so_state |= (short)connstatus;
	ACCEPT_LOCK();
	if (connstatus != 0) {
		TAILQ_INSERT_TAIL(&head->so_done_q, so, so_list);
		so->so_queue_state |= SQ_COMP;
		head->so_done_len++;
	} else {
		while (head->so_pending_len > head->so_queue_limit) {
			struct socket *sp = TAILQ_FIRST(&head->so_pending_q);
			TAILQ_REMOVE(&head->so_pending_q, sp, so_list);
			head->so_pending_len--;
			sp->so_queue_state &= ~SQ_INCOMP;
			sp->so_head = nullptr;
			ACCEPT_UNLOCK();
			soabort(sp);
			ACCEPT_LOCK();
		}
		TAILQ_INSERT_TAIL(&head->so_pending_q, so, so_list);
		so->so_queue_state |= SQ_INCOMP;
		head->so_pending_len++;
	}
	ACCEPT_UNLOCK();
	if (connstatus != 0) {
		SOCKBUF_LOCK(&head->so_rcv);
		sorwakeup_locked(head);
		wakeup_one(&head->so_timeo);
	}
	return so;
}

extern "C" void soisconnecting(struct socket *so)
{
	SOCK_LOCK(so);
	so->so_state &= ~(SS_CONNECTED | SS_DISCONNECTING);
	so->so_state |= SS_CONNECTING;
	SOCK_UNLOCK(so);
}

extern "C" void soisconnected(struct socket *so)
{
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	so->so_state &= ~(SS_CONNECTING | SS_DISCONNECTING | SS_CONFIRMING);
	so->so_state |= SS_CONNECTED;
	struct socket *head = so->so_head;
	if (head != nullptr && (so->so_queue_state & SQ_INCOMP)) {
		// A listener whose filter was removed meanwhile holds nothing back.
		if (!(so->so_options & SO_ACCEPT_FILTER) || head->so_accf == nullptr) {
			TAILQ_REMOVE(&head->so_pending_q, so, so_list);
			head->so_pending_len--;
			so->so_queue_state &= ~SQ_INCOMP;
			TAILQ_INSERT_TAIL(&head->so_done_q, so, so_list);
			head->so_done_len++;
			so->so_queue_state |= SQ_COMP;
			SOCK_UNLOCK(so);
			ACCEPT_UNLOCK();
			SOCKBUF_LOCK(&head->so_rcv);
			sorwakeup_locked(head);
			wakeup_one(&head->so_timeo);
		} else {
			ACCEPT_UNLOCK();
			struct accept_filter_state *af = head->so_accf;
			so->so_upcall = af->so_accept_filter->accf_callback;
			so->so_upcallarg = af->so_accept_filter_arg;
			so->so_rcv.sb_flags |= SB_UPCALL;
			so->so_options &= ~SO_ACCEPT_FILTER;
			SOCK_UNLOCK(so);
			if (so->so_upcall != nullptr)
				so->so_upcall(so, so->so_upcallarg, M_NOWAIT);
		}
		return;
	}
	SOCK_UNLOCK(so);
	ACCEPT_UNLOCK();
	wakeup(&so->so_timeo);
	sorwakeup(so);
	sowwakeup(so);
}

extern "C" void soisdisconnecting(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	so->so_state &= ~SS_CONNECTING;
	so->so_state |= SS_DISCONNECTING;
	so->so_rcv.sb_state |= SBS_CANTRCVMORE;
	sorwakeup_locked(so);
	SOCKBUF_LOCK(&so->so_snd);
	so->so_snd.sb_state |= SBS_CANTSENDMORE;
	sowwakeup_locked(so);
	wakeup(&so->so_timeo);
}

extern "C" void soisdisconnected(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	so->so_state &= ~(SS_CONNECTING | SS_CONNECTED | SS_DISCONNECTING);
	so->so_state |= SS_DISCONNECTED;
	so->so_rcv.sb_state |= SBS_CANTRCVMORE;
	sorwakeup_locked(so);
	SOCKBUF_LOCK(&so->so_snd);
	so->so_snd.sb_state |= SBS_CANTSENDMORE;
	sbdrop_locked(&so->so_snd, (int)so->so_snd.sb_bytes);
	sowwakeup_locked(so);
	wakeup(&so->so_timeo);
}

extern "C" void soabort(struct socket *so)
{
	if (so->so_proto->pr_usrreqs->pru_abort != nullptr)
		so->so_proto->pr_usrreqs->pru_abort(so);
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	sofree(so);
}

// Takes every connection off one of a closing listener's queues and
// aborts it.
static void so_abort_queue(struct socket *so, bool done)
{
	ACCEPT_LOCK();
	for (;;) {
		struct socket *sp = done ? TAILQ_FIRST(&so->so_done_q) : TAILQ_FIRST(&so->so_pending_q);
		if (sp == nullptr)
			break;
		if (done) {
			TAILQ_REMOVE(&so->so_done_q, sp, so_list);
			so->so_done_len--;
			sp->so_queue_state &= ~SQ_COMP;
		} else {
			TAILQ_REMOVE(&so->so_pending_q, sp, so_list);
			so->so_pending_len--;
			sp->so_queue_state &= ~SQ_INCOMP;
		}
		sp->so_head = nullptr;
		ACCEPT_UNLOCK();
		soabort(sp);
		ACCEPT_LOCK();
	}
	ACCEPT_UNLOCK();
}

extern "C" int soclose(struct socket *so)
{
	int error = 0;
	funsetown(&so->so_sigio);
	if (so->so_state & SS_CONNECTED) {
		if (!(so->so_state & SS_DISCONNECTING))
			error = sodisconnect(so);
		if (error == 0 && (so->so_options & SO_LINGER) && so->so_linger != 0 &&
		    !((so->so_state & SS_DISCONNECTING) && (so->so_state & SS_NONBLOCKING))) {
			SOCK_LOCK(so);
			while (so->so_state & SS_CONNECTED) {
				error = msleep(&so->so_timeo, &so->so_rcv.sb_mtx, PSOCK | PCATCH,
					       "soclos", so->so_linger * hz);
				if (error != 0)
					break;
			}
			SOCK_UNLOCK(so);
		}
	}
	if (so->so_proto->pr_usrreqs->pru_close != nullptr)
		so->so_proto->pr_usrreqs->pru_close(so);
	if (so->so_options & SO_ACCEPTCONN) {
		so_abort_queue(so, false);
		so_abort_queue(so, true);
	}
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	so->so_state |= SS_NO_FILE_REF;
	sorele_locked(so);
	return error;
}

// --- Helpers for protocols and modules ------------------------------------------------

extern "C" struct sockaddr *sodupsockaddr(const struct sockaddr *sa, int mflags)
{
	struct sockaddr *sa2 = (struct sockaddr *)malloc(sa->sa_len, M_SONAME, mflags);
	if (sa2 != nullptr)
		bcopy(sa, sa2, sa->sa_len);
	return sa2;
}

extern "C" int socheckuid(struct socket *so, uid_t uid)
{
	if (so == nullptr || so->so_cred == nullptr)
		return 1;
	return so->so_cred->cr_uid == uid ? 0 : 1;
}

extern "C" void sotoxsocket(struct socket *so, struct xsocket *xso)
{
	bzero(xso, sizeof(*xso));
	xso->xso_len = sizeof(*xso);
	xso->xso_so = (uint32_t)(uintptr_t)so;
	xso->so_type = so->so_type;
	xso->so_options = (int16_t)so->so_options;
	xso->so_linger = so->so_linger;
	xso->so_state = so->so_state;
	xso->so_pcb = (uint32_t)(uintptr_t)so->so_pcb;
	xso->xso_protocol = so->so_proto->pr_protocol;
	xso->xso_family = so->so_proto->pr_domain->dom_family;
	xso->so_qlen = so->so_done_len;
	xso->so_incqlen = so->so_pending_len;
	xso->so_qlimit = so->so_queue_limit;
	xso->so_timeo = so->so_timeo;
	xso->so_error = so->so_error;
	xso->so_pgid = so->so_sigio != nullptr ? fgetown(&so->so_sigio) : 0;
	xso->so_oobmark = so->so_oobmark;
	sbtoxsockbuf(&so->so_snd, &xso->so_snd);
	sbtoxsockbuf(&so->so_rcv, &xso->so_rcv);
	xso->so_uid = so->so_cred->cr_uid;
}

// Shuts every close-on-disconnect socket down. The list lock is dropped
// around each shutdown, which may take the socket off the list or free
// it; a marker entry placed behind it keeps the walk's position.
extern "C" void close_re_sockets(void)
{
	struct socket marker;
	bzero(&marker, sizeof(marker)); // so_type 0: a marker, never a socket
	mtx_lock(&so_global_mtx);
	struct socket *so = LIST_FIRST(&close_on_disconnect_list);
	while (so != nullptr) {
		if (so->so_type == 0) { // another walk's marker
			so = LIST_NEXT(so, so_cod_link);
			continue;
		}
		LIST_INSERT_AFTER(so, &marker, so_cod_link);
		mtx_unlock(&so_global_mtx);
		(void)soshutdown(so, SHUT_RDWR);
		mtx_lock(&so_global_mtx);
		so = LIST_NEXT(&marker, so_cod_link);
		LIST_REMOVE(&marker, so_cod_link);
	}
	mtx_unlock(&so_global_mtx);
}

// --- Defaults for user requests a protocol does not serve ----------------------------

extern "C" {
int pru_accept_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_attach_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_bind_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect2_notsupp(struct socket *, struct socket *) { return EOPNOTSUPP; }
int pru_control_notsupp(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}
int pru_disconnect_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_listen_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_peeraddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(struct socket *, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int pru_send_notsupp(struct socket *, int, struct mbuf *, struct sockaddr *, struct mbuf *,
		     struct thread *)
{
	return EOPNOTSUPP;
}
int pru_sense_null(struct socket *so, struct stat *sb)
{
	sb->st_blksize = so->so_snd.sb_hiwat;
	return 0;
}
int pru_shutdown_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_sockaddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_sosend_notsupp(struct socket *, struct sockaddr *, struct uio *, struct mbuf *,
		       struct mbuf *, int, struct thread *)
{
	return EOPNOTSUPP;
}
int pru_soreceive_notsupp(struct socket *, struct sockaddr **, struct uio *, struct mbuf **,
			  struct mbuf **, int *)
{
	return EOPNOTSUPP;
}
int pru_sopoll_notsupp(struct socket *, int, struct ucred *, struct thread *) { return EOPNOTSUPP; }
}

// --- Sending ----------------------------------------------------------------------

static void so_count_msg(struct thread *td, bool sent)
{
	if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_stats == nullptr)
		return;
	PROC_LOCK(td->td_proc);
	if (sent)
		td->td_proc->p_stats->p_ru.ru_msgsnd++;
	else
		td->td_proc->p_stats->p_ru.ru_msgrcv++;
	PROC_UNLOCK(td->td_proc);
}

static void so_mark_packet(struct socket *so, struct mbuf *top)
{
	top->m_flags &= ~(M_SEND_PRIO_MASK | M_PKT_MARK);
	top->m_flags |= ((u_int)so->so_send_prio & 7) << M_SEND_PRIO_SHIFT;
	if (so->so_snd.sb_flags & SB_PKT_MARK)
		top->m_flags |= M_PKT_MARK;
	top->m_pkthdr.rcvif = 0;
}

extern "C" int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
		      struct mbuf *control, int flags, struct thread *td)
{
	struct protosw *pr = so->so_proto;
	struct mbuf **mp;
	long space, len, resid;
	int clen = 0, error, dontroute;
	int atomic = (pr->pr_flags & PR_ATOMIC) || top != nullptr;

	resid = uio != nullptr ? uio->uio_resid : top->m_pkthdr.len;
	if (resid < 0 || (so->so_type == SOCK_STREAM && (flags & MSG_EOR))) {
		error = EINVAL;
		goto out;
	}
	dontroute = (flags & MSG_DONTROUTE) && !(so->so_options & SO_DONTROUTE) &&
		    (pr->pr_flags & PR_ATOMIC);
	so_count_msg(td, true);
	if (control != nullptr)
		clen = control->m_len;

	SOCKBUF_LOCK(&so->so_snd);
restart:
	if ((so->so_snd.sb_flags & SB_LOCK) && (flags & MSG_NO_WAIT)) {
		error = EWOULDBLOCK;
		goto out_locked;
	}
	error = sb_lock(&so->so_snd);
	if (error != 0)
		goto out_locked;
	do {
		if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
			error = EPIPE;
			goto release;
		}
		if (so->so_error != 0) {
			error = so->so_error;
			so->so_error = 0;
			goto release;
		}
		if (!(so->so_state & SS_CONNECTED)) {
			if ((pr->pr_flags & PR_NEEDS_CONNECT) && !(pr->pr_flags & PR_IMPLICIT_OPEN)) {
				if (!(so->so_state & SS_CONFIRMING) && !(resid == 0 && clen != 0)) {
					error = ENOTCONN;
					goto release;
				}
			} else if (addr == nullptr) {
				error = (pr->pr_flags & PR_NEEDS_CONNECT) ? ENOTCONN : EDESTADDRREQ;
				goto release;
			}
		}
		space = (long)sb_room(&so->so_snd);
		// Urgent data may overrun the buffer by 1024 bytes, counted from
		// its mark: the room above stops at zero once full.
		if (flags & MSG_OOB) {
			long over = (long)so->so_snd.sb_bytes - (long)so->so_snd.sb_hiwat;
			space += 1024 - (over > 0 ? over : 0);
		}
		if ((atomic && resid > (long)so->so_snd.sb_hiwat) || clen > (long)so->so_snd.sb_hiwat) {
			error = EMSGSIZE;
			goto release;
		}
		if (uio != nullptr && space < resid + clen &&
		    (atomic || space <= 0 || space < so->so_snd.sb_lowat || space < clen)) {
			if ((so->so_state & SS_NONBLOCKING) || (flags & (MSG_NONBLOCKING | MSG_NO_WAIT))) {
				error = EWOULDBLOCK;
				goto release;
			}
			sb_unlock(&so->so_snd);
			error = sbwait(&so->so_snd);
			if (error != 0)
				goto out_locked;
			goto restart;
		}
		SOCKBUF_UNLOCK(&so->so_snd);
		space -= clen;
		do {
			mp = &top;
			if (uio == nullptr) {
				resid = 0;
				if (flags & MSG_EOR)
					top->m_flags |= M_EOR;
			} else {
				do {
					struct mbuf *m;
					bool first = top == nullptr;
					if (resid >= MINCLSIZE) {
						m = first ? mb_alloc_packet(M_WAITOK, MT_SOSEND, M_PKTHDR)
							  : mb_alloc_packet(M_WAITOK, MT_DATA, 0);
						len = resid < MCLBYTES ? resid : MCLBYTES;
					} else {
						m = mb_alloc_mbuf(M_WAITOK, MT_SOSEND, first ? M_PKTHDR : 0);
						long cap = first ? MHLEN : MLEN;
						len = resid < cap ? resid : cap;
					}
					if (len > space)
						len = space;
					if (m == nullptr) {
						error = ENOBUFS;
						SOCKBUF_LOCK(&so->so_snd);
						goto release;
					}
					// Room in front for the protocols' headers.
					if (first && atomic && !(m->m_flags & M_EXT) && len < MHLEN)
						m->m_data += (MHLEN - len) & ~3;
					if (first) {
						m->m_pkthdr.len = 0;
						m->m_pkthdr.rcvif = 0;
					}
					space -= len;
					error = uiomove(mtod(m, void *), (int)len, uio);
					resid = uio->uio_resid;
					m->m_len = (int)len;
					*mp = m;
					top->m_pkthdr.len += (int)len;
					mp = &m->m_next;
					if (error != 0) {
						SOCKBUF_LOCK(&so->so_snd);
						goto release;
					}
					if (resid <= 0) {
						if (flags & MSG_EOR)
							top->m_flags |= M_EOR;
						break;
					}
				} while (space > 0 && atomic);
			}
			if (dontroute) {
				SOCK_LOCK(so);
				so->so_options |= SO_DONTROUTE;
				SOCK_UNLOCK(so);
			}
			so_mark_packet(so, top);
			if (so->so_snd.sb_state & SBS_CANTSENDMORE)
				kern_log(LOG_ERR, "sosend(): SS_CANTSENDMORE unexpectedly set\n");
			int sendflags = (flags & MSG_OOB) ? SEND_OOB
					: ((flags & MSG_SEND_EOF) && (pr->pr_flags & PR_IMPLICIT_OPEN) &&
					   resid <= 0)
					    ? SEND_EOF
					: (resid > 0 && space > 0) ? SEND_MORE_COMING
								   : 0;
			error = pr->pr_usrreqs->pru_send(so, sendflags, top, addr, control, td);
			if (dontroute) {
				SOCK_LOCK(so);
				so->so_options &= ~SO_DONTROUTE;
				SOCK_UNLOCK(so);
			}
			clen = 0;
			control = nullptr;
			top = nullptr;
			if (error != 0) {
				SOCKBUF_LOCK(&so->so_snd);
				goto release;
			}
		} while (resid > 0 && space > 0);
		SOCKBUF_LOCK(&so->so_snd);
	} while (resid > 0);

release:
	sb_unlock(&so->so_snd);
out_locked:
	SOCKBUF_UNLOCK(&so->so_snd);
out:
	if (top != nullptr)
		m_freem(top);
	if (control != nullptr)
		m_freem(control);
	return error;
}

// --- Receiving ----------------------------------------------------------------------

// After the head of the first record was taken off, links the rest of
// that record (or the next record) in at the head of the buffer.
static void sockbuf_pushsync(struct sockbuf *sb, struct mbuf *nextrecord)
{
	if (sb->sb_chain != nullptr)
		sb->sb_chain->m_nextpkt = nextrecord;
	else
		sb->sb_chain = nextrecord;
	if (sb->sb_chain == nullptr) {
		sb->sb_chain_tail = nullptr;
		sb->sb_lastrecord = nullptr;
	} else if (sb->sb_chain->m_nextpkt == nullptr) {
		sb->sb_lastrecord = sb->sb_chain;
	}
}

extern "C" int soreceive_rcvoob(struct socket *so, struct uio *uio, int flags)
{
	struct mbuf *m = mb_alloc_mbuf(M_WAITOK, MT_OOBRCV, 0);
	if (m == nullptr)
		return ENOBUFS;
	int error = so->so_proto->pr_usrreqs->pru_rcvoob(so, m, flags & MSG_PEEK);
	if (error == 0) {
		do {
			int len = uio->uio_resid < m->m_len ? uio->uio_resid : m->m_len;
			error = uiomove(mtod(m, void *), len, uio);
			m = m_free(m);
		} while (uio->uio_resid > 0 && error == 0 && m != nullptr);
	}
	if (m != nullptr)
		m_freem(m);
	return error;
}

namespace {

// Where soreceive goes after waiting for data.
enum class rcv_step { take, release, out };

// Takes the receive buffer's sleep lock and waits until there is
// something to take or a reason to return without it. On take the sleep
// lock is held and *mp is the first mbuf of the buffer; on release it is
// held with *errorp the result; on out it is not held.
rcv_step soreceive_wait_data(struct socket *so, struct uio *uio, int flags, struct mbuf **mp,
			     int *errorp)
{
	struct protosw *pr = so->so_proto;
	struct sockbuf *sb = &so->so_rcv;

	for (;;) {
		if ((flags & MSG_NO_WAIT) && (sb->sb_flags & SB_LOCK)) {
			*errorp = EWOULDBLOCK;
			return rcv_step::out;
		}
		*errorp = sb_lock(sb);
		if (*errorp != 0)
			return rcv_step::out;

		struct mbuf *m = sb->sb_chain;
		*mp = m;
		if (!(m == nullptr ||
		      (!(flags & MSG_NO_WAIT) && (int)sb->sb_bytes < uio->uio_resid &&
		       ((int)sb->sb_bytes < sb->sb_lowat ||
			((flags & MSG_WAITALL) && uio->uio_resid <= (int)sb->sb_hiwat)) &&
		       m->m_nextpkt == nullptr && !(pr->pr_flags & PR_ATOMIC))))
			return rcv_step::take;
		if (so->so_error != 0) {
			if (m != nullptr)
				return rcv_step::take;
			*errorp = so->so_error;
			if (!(flags & MSG_PEEK))
				so->so_error = 0;
			return rcv_step::release;
		}
		if (sb->sb_state & SBS_CANTRCVMORE)
			return m != nullptr ? rcv_step::take : rcv_step::release;
		for (; m != nullptr; m = m->m_next)
			if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR))
				return rcv_step::take;
		if (!(so->so_state & (SS_CONNECTED | SS_CONNECTING)) &&
		    (pr->pr_flags & PR_NEEDS_CONNECT)) {
			*errorp = ENOTCONN;
			return rcv_step::release;
		}
		if (uio->uio_resid == 0)
			return rcv_step::release;
		if ((so->so_state & SS_NONBLOCKING) || (flags & (MSG_NO_WAIT | MSG_NONBLOCKING))) {
			*errorp = EWOULDBLOCK;
			return rcv_step::release;
		}
		sb_unlock(sb);
		*errorp = sbwait(sb);
		if (*errorp != 0)
			return rcv_step::out;
	}
}

// Takes (or, peeking, steps over) the sender's address that heads the
// record of a protocol that carries addresses.
void soreceive_take_address(struct socket *so, struct mbuf **mp, struct mbuf *nextrecord,
			    struct sockaddr **psa, int flags)
{
	struct sockbuf *sb = &so->so_rcv;
	struct mbuf *m = *mp;

	KASSERT(m->m_type == MT_SONAME, ("soreceive: m_type %d", m->m_type));
	if (psa != nullptr)
		*psa = sodupsockaddr(mtod(m, struct sockaddr *), M_NOWAIT);
	if (flags & MSG_PEEK) {
		m = m->m_next;
	} else {
		sb_uncharge(sb, m);
		sb->sb_chain = m_free(m);
		m = sb->sb_chain;
		sockbuf_pushsync(sb, nextrecord);
	}
	*mp = m;
}

// Takes the control mbufs that follow, handing each to the domain's
// externalize function or to the caller; a peek copies them (never
// passed rights, which are still kernel file pointers). The first error
// of externalizing goes to *errorp.
void soreceive_take_control(struct socket *so, struct mbuf **mp, struct mbuf **nextrecordp,
			    struct mbuf ***controlpp, int *flagsp, int *errorp)
{
	struct protosw *pr = so->so_proto;
	struct sockbuf *sb = &so->so_rcv;
	struct mbuf *m = *mp, *cm = nullptr, **cme = &cm;
	struct mbuf **controlp = *controlpp;

	do {
		if (*flagsp & MSG_PEEK) {
			// Passed rights are held as kernel file pointers until
			// externalized; a peek must not copy them out as they are.
			auto *cmh = mtod(m, struct cmsghdr *);
			if (pr->pr_domain->dom_externalize != nullptr &&
			    m->m_len >= (int)sizeof(*cmh) &&
			    cmh->cmsg_level == SOL_SOCKET && cmh->cmsg_type == SCM_RIGHTS) {
				*flagsp |= MSG_CTRUNC;
			} else if (controlp != nullptr) {
				*controlp = m_copym(m, 0, m->m_len, M_NOWAIT);
				if (*controlp != nullptr)
					controlp = &(*controlp)->m_next;
			}
			m = m->m_next;
		} else {
			sb_uncharge(sb, m);
			sb->sb_chain = m->m_next;
			m->m_next = nullptr;
			*cme = m;
			cme = &m->m_next;
			m = sb->sb_chain;
		}
	} while (m != nullptr && m->m_type == MT_CONTROL);
	if (!(*flagsp & MSG_PEEK))
		sockbuf_pushsync(sb, *nextrecordp);
	while (cm != nullptr) {
		struct mbuf *cmn = cm->m_next;
		cm->m_next = nullptr;
		if (pr->pr_domain->dom_externalize != nullptr) {
			SOCKBUF_UNLOCK(sb);
			int e = pr->pr_domain->dom_externalize(cm, controlp);
			SOCKBUF_LOCK(sb);
			if (e != 0)
				*errorp = e;
		} else if (controlp != nullptr) {
			*controlp = cm;
		} else {
			m_freem(cm);
		}
		if (controlp != nullptr)
			while (*controlp != nullptr)
				controlp = &(*controlp)->m_next;
		cm = cmn;
	}
	// The record's data now heads the buffer; a record of control alone
	// is gone, and the one that followed it heads the buffer instead and
	// is what moves up when this read is done, not the one behind it.
	if (m == nullptr && !(*flagsp & MSG_PEEK))
		*nextrecordp = sb->sb_chain;
	else
		*nextrecordp = sb->sb_chain != nullptr ? sb->sb_chain->m_nextpkt : nullptr;
	*controlpp = controlp;
	*mp = m;
}

// With MSG_WAITALL and the buffer drained (or, peeking, all of it
// peeked), waits for more of the stream. A peek goes on behind the
// peeked bytes, which are still queued: *moffp is then the offset into
// *mp. False when a wait failed (*errorp then holds why).
bool soreceive_wait_rest(struct socket *so, struct uio *uio, int flags, struct mbuf **mp,
			 struct mbuf **nextrecordp, int peeked, int *moffp, int *errorp)
{
	struct protosw *pr = so->so_proto;
	struct sockbuf *sb = &so->so_rcv;

	// What the peer sends keeps coming in.
	while ((flags & MSG_WAITALL) && *mp == nullptr && uio->uio_resid > 0 &&
	       !(pr->pr_flags & PR_ATOMIC) && *nextrecordp == nullptr) {
		if (so->so_error != 0 || (sb->sb_state & SBS_CANTRCVMORE))
			break;
		if (pr->pr_flags & PR_WANTS_RCVD) {
			SOCKBUF_UNLOCK(sb);
			pr->pr_usrreqs->pru_rcvd(so, flags);
			SOCKBUF_LOCK(sb);
		}
		*errorp = sbwait(sb);
		if (*errorp != 0)
			return false;
		struct mbuf *m = sb->sb_chain;
		if (m != nullptr)
			*nextrecordp = m->m_nextpkt;
		if (flags & MSG_PEEK) {
			// The record's address and control, still queued, are
			// not data.
			while (m != nullptr && (m->m_type == MT_SONAME || m->m_type == MT_CONTROL))
				m = m->m_next;
			int skip = peeked;
			while (m != nullptr && skip >= m->m_len) {
				skip -= m->m_len;
				m = m->m_next;
			}
			*moffp = m != nullptr ? skip : 0;
		}
		*mp = m;
	}
	return true;
}

// Moves the data of the record to the caller (into the uio, or as mbufs
// through *mpp), stopping at a change between out-of-band and normal
// data, at the out-of-band mark and at a record's end. False when a copy
// or a wait failed and soreceive should return at once.
bool soreceive_copy_data(struct socket *so, struct uio *uio, struct mbuf **mp,
			 struct mbuf **nextrecordp, struct mbuf ***mpp, int *flagsp, int type,
			 int *errorp)
{
	struct sockbuf *sb = &so->so_rcv;
	struct mbuf *m = *mp, *nextrecord = *nextrecordp, **mpc = *mpp;
	int flags = *flagsp, len, moff = 0, offset = 0, peeked = 0;
	bool ok = true;

	while (m != nullptr && uio->uio_resid > 0 && *errorp == 0) {
		// A record that came while waiting for the rest and starts with
		// an address or control is the next read's, never data.
		if (m->m_type == MT_SONAME || m->m_type == MT_CONTROL)
			break;
		if (m->m_type == MT_OOBDATA) {
			if (type != MT_OOBDATA)
				break;
		} else if (type == MT_OOBDATA) {
			break;
		}
		sb->sb_state &= ~SBS_RCVATMARK;
		len = uio->uio_resid;
		if (so->so_oobmark != 0 && len > (int)so->so_oobmark - offset)
			len = (int)so->so_oobmark - offset;
		if (len > m->m_len - moff)
			len = m->m_len - moff;
		if (mpc == nullptr) {
			SOCKBUF_UNLOCK(sb);
			*errorp = uiomove(mtod(m, char *) + moff, len, uio);
			SOCKBUF_LOCK(sb);
			if (*errorp != 0) {
				ok = false;
				break;
			}
		} else {
			uio->uio_resid -= len;
		}
		if (flags & MSG_PEEK)
			peeked += len;
		if (len == m->m_len - moff) {
			if (m->m_flags & M_EOR)
				flags |= MSG_EOR;
			if (flags & MSG_PEEK) {
				m = m->m_next;
				moff = 0;
			} else {
				nextrecord = m->m_nextpkt;
				sb_uncharge(sb, m);
				if (mpc != nullptr) {
					*mpc = m;
					mpc = &m->m_next;
					sb->sb_chain = m = m->m_next;
					*mpc = nullptr;
				} else {
					sb->sb_chain = m_free(m);
					m = sb->sb_chain;
				}
				sockbuf_pushsync(sb, nextrecord);
			}
		} else if (flags & MSG_PEEK) {
			moff += len;
		} else {
			if (mpc != nullptr) {
				bool wait = !(flags & MSG_NO_WAIT);
				if (wait)
					SOCKBUF_UNLOCK(sb);
				*mpc = m_copym(m, 0, len, wait ? M_WAITOK : M_NOWAIT);
				if (wait)
					SOCKBUF_LOCK(sb);
				if (*mpc == nullptr) {
					uio->uio_resid += len;
					break;
				}
			}
			m->m_data += len;
			m->m_len -= len;
			sb->sb_bytes -= len;
			if (sb_type_is_ctl(m->m_type))
				sb->sb_ctl -= len;
		}
		if (so->so_oobmark != 0) {
			if (!(flags & MSG_PEEK)) {
				so->so_oobmark -= len;
				if (so->so_oobmark == 0) {
					sb->sb_state |= SBS_RCVATMARK;
					break;
				}
			} else {
				offset += len;
				if ((u_int)offset == so->so_oobmark)
					break;
			}
		}
		if (flags & MSG_EOR)
			break;
		if (!soreceive_wait_rest(so, uio, flags, &m, &nextrecord, peeked, &moff, errorp)) {
			ok = false;
			break;
		}
	}
	*mp = m;
	*nextrecordp = nextrecord;
	*mpp = mpc;
	*flagsp = flags;
	return ok;
}

// After the data: the rest of an atomic record is dropped (and the read
// marked truncated), the next record moves up, and the protocol hears
// that there is room again.
void soreceive_finish_record(struct socket *so, struct mbuf *m, struct mbuf *nextrecord,
			     int *flagsp)
{
	struct protosw *pr = so->so_proto;
	struct sockbuf *sb = &so->so_rcv;

	if (m != nullptr && (pr->pr_flags & PR_ATOMIC)) {
		*flagsp |= MSG_TRUNC;
		if (!(*flagsp & MSG_PEEK))
			sbdroprecord_locked(sb);
	}
	if (!(*flagsp & MSG_PEEK)) {
		if (m == nullptr) {
			sb->sb_chain = nextrecord;
			if (sb->sb_chain == nullptr) {
				sb->sb_chain_tail = nullptr;
				sb->sb_lastrecord = nullptr;
			}
		}
		if ((pr->pr_flags & PR_WANTS_RCVD) && !(*flagsp & MSG_FROM_CALLBACK)) {
			SOCKBUF_UNLOCK(sb);
			pr->pr_usrreqs->pru_rcvd(so, *flagsp);
			SOCKBUF_LOCK(sb);
		}
	}
}

} // namespace

extern "C" int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio,
			 struct mbuf **mp0, struct mbuf **controlp, int *flagsp)
{
	struct protosw *pr = so->so_proto;
	struct sockbuf *sb = &so->so_rcv;
	struct mbuf *m, **mp = mp0, *nextrecord;
	int flags, error = 0, type = 0;
	int orig_resid = uio->uio_resid;

	if (psa != nullptr)
		*psa = nullptr;
	if (controlp != nullptr)
		*controlp = nullptr;
	flags = flagsp != nullptr ? *flagsp & ~MSG_EOR : 0;
	if (flags & MSG_OOB)
		return soreceive_rcvoob(so, uio, flags);
	if (mp != nullptr)
		*mp = nullptr;
	if ((pr->pr_flags & PR_WANTS_RCVD) && (so->so_state & SS_CONFIRMING) && uio->uio_resid > 0)
		pr->pr_usrreqs->pru_rcvd(so, 0);

	SOCKBUF_LOCK(sb);
	for (;;) {
		switch (soreceive_wait_data(so, uio, flags, &m, &error)) {
		case rcv_step::out:
			goto out;
		case rcv_step::release:
			goto release;
		case rcv_step::take:
			break;
		}
		so_count_msg(uio->uio_td, false);
		nextrecord = m->m_nextpkt;
		if (pr->pr_flags & PR_ADDR) {
			orig_resid = 0;
			soreceive_take_address(so, &m, nextrecord, psa, flags);
		}
		if (m != nullptr && m->m_type == MT_CONTROL) {
			soreceive_take_control(so, &m, &nextrecord, &controlp, &flags, &error);
			orig_resid = 0;
		}
		if (m != nullptr) {
			type = m->m_type;
			if (type == MT_OOBDATA)
				flags |= MSG_OOB;
		}
		if (!soreceive_copy_data(so, uio, &m, &nextrecord, &mp, &flags, type, &error))
			goto release;
		soreceive_finish_record(so, m, nextrecord, &flags);
		// Nothing taken yet and more may come: wait again.
		if (orig_resid == uio->uio_resid && orig_resid != 0 && !(flags & MSG_EOR) &&
		    !(sb->sb_state & SBS_CANTRCVMORE)) {
			sb_unlock(sb);
			continue;
		}
		break;
	}
	if (flagsp != nullptr)
		*flagsp |= flags;
release:
	sb_unlock(sb);
out:
	SOCKBUF_UNLOCK(sb);
	return error;
}

extern "C" void sorflush(struct socket *so)
{
	struct sockbuf *sb = &so->so_rcv;
	struct protosw *pr = so->so_proto;
	struct sockbuf asb;

	SOCKBUF_LOCK(sb);
	sb->sb_flags |= SB_NOINTR;
	// A reader waiting for the rest of a read holds the sleep lock: told
	// first that nothing more comes, it returns and lets go of it.
	if (sb->sb_flags & SB_LOCK) {
		socantrcvmore_locked(so);
		SOCKBUF_LOCK(sb);
	}
	(void)sb_lock(sb);
	socantrcvmore_locked(so);
	SOCKBUF_LOCK(sb);
	sb_unlock(sb);
	// The data part moves to a private buffer and is released there.
	size_t off = offsetof(struct sockbuf, sb_startzero);
	bzero(&asb, off);
	bcopy((char *)sb + off, (char *)&asb + off, sizeof(*sb) - off);
	bzero((char *)sb + off, sizeof(*sb) - off);
	SOCKBUF_UNLOCK(sb);

	mtx_init(&asb.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain->dom_dispose != nullptr)
		pr->pr_domain->dom_dispose(asb.sb_chain);
	sbrelease(&asb, so);
	mtx_destroy(&asb.sb_mtx);
}

// --- Options ----------------------------------------------------------------------

extern "C" int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen)
{
	size_t valsize = sopt->sopt_valsize;
	if (valsize < minlen)
		return EINVAL;
	if (valsize > len)
		sopt->sopt_valsize = (uint32_t)(valsize = len);
	if (sopt->sopt_td != nullptr)
		return copyin(sopt->sopt_val, buf, valsize);
	bcopy(sopt->sopt_val, buf, valsize);
	return 0;
}

extern "C" int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len)
{
	size_t valsize = len < sopt->sopt_valsize ? len : sopt->sopt_valsize;
	sopt->sopt_valsize = (uint32_t)valsize;
	if (sopt->sopt_val == nullptr)
		return 0;
	if (sopt->sopt_td != nullptr)
		return copyout(buf, sopt->sopt_val, valsize);
	bcopy(buf, sopt->sopt_val, valsize);
	return 0;
}

extern "C" int so_setsockopt(struct socket *so, int level, int optname, void *optval,
			     size_t optlen)
{
	struct sockopt sopt;
	sopt.sopt_level = level;
	sopt.sopt_name = optname;
	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_val = optval;
	sopt.sopt_valsize = (uint32_t)optlen;
	sopt.sopt_td = nullptr;
	return sosetopt(so, &sopt);
}

// The option bits that setting and reading pass straight to so_options.
static bool so_flag_option(int name, bool set)
{
	switch (name) {
	case SO_DEBUG:
	case SO_REUSEADDR:
	case SO_KEEPALIVE:
	case SO_DONTROUTE:
	case SO_BROADCAST:
	case SO_USE_LOOPBACK:
	case SO_OOBINLINE:
	case SO_REUSE_PORT:
	case SO_RECV_TIMESTAMP:
	case SO_NO_SIGPIPE:
	case SO_BIN_TIME:
	case SO_PROTO_4000:
	case SO_PROTO_80000:
	case SO_PROTO_200000:
		return true;
	case SO_PROTO_100000:
		return set;          // settable, but not readable
	case SO_ACCEPTCONN:
		return !set;         // readable only
	}
	return false;
}

static bool so_dscp_allowed(struct socket *so)
{
	struct protosw *pr = so->so_proto;
	if (so->so_type == SOCK_STREAM)
		return true;
	if (pr == nullptr)
		return false;
	int family = pr->pr_domain != nullptr ? pr->pr_domain->dom_family : -1;
	return pr->pr_type == SOCK_STREAM || pr->pr_protocol == 6 || family == AF_INET ||
	       family == AF_INET6;
}

extern "C" int sosetopt(struct socket *so, struct sockopt *sopt)
{
	int error = 0, optval;
	struct linger l;
	struct timeval tv;

	if (sopt->sopt_level != SOL_SOCKET) {
		if (so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr)
			return so->so_proto->pr_ctloutput(so, sopt);
		return ENOPROTOOPT;
	}
	int name = sopt->sopt_name;
	if (so_flag_option(name, true)) {
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		SOCK_LOCK(so);
		if (optval)
			so->so_options |= (u_int)name;
		else
			so->so_options &= ~(u_int)name;
		SOCK_UNLOCK(so);
		goto done;
	}
	switch (name) {
	case SO_LINGER:
		error = sooptcopyin(sopt, &l, sizeof(l), sizeof(l));
		if (error != 0)
			return error;
		SOCK_LOCK(so);
		so->so_linger = (short)l.l_linger;
		if (l.l_onoff)
			so->so_options |= SO_LINGER;
		else
			so->so_options &= ~SO_LINGER;
		SOCK_UNLOCK(so);
		break;
	case SO_ACCEPT_FILTER:
		error = do_setopt_accept_filter(so, sopt);
		if (error != 0)
			return error;
		break;
	case SO_SNDBUF:
	case SO_RCVBUF:
	case SO_SNDLOWAT:
	case SO_RCVLOWAT: {
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		if (optval < 1)
			return EINVAL;
		struct sockbuf *sb = (name == SO_SNDBUF || name == SO_SNDLOWAT) ? &so->so_snd
										  : &so->so_rcv;
		if (name == SO_SNDBUF || name == SO_RCVBUF) {
			// The caller's limit: none for kernel code, whatever
			// process it runs in.
			if (sbreserve(sb, (u_long)optval, so, sopt->sopt_td) == 0)
				return ENOBUFS;
		} else {
			SOCKBUF_LOCK(sb);
			sb->sb_lowat = optval > (int)sb->sb_hiwat ? (int)sb->sb_hiwat : optval;
			SOCKBUF_UNLOCK(sb);
		}
		break;
	}
	case SO_SNDTIMEO:
	case SO_RCVTIMEO: {
		error = sooptcopyin(sopt, &tv, sizeof(tv), sizeof(tv));
		if (error != 0)
			return error;
		if (tv.tv_sec < 0 || tv.tv_sec > 0x7fffffff / hz || tv.tv_usec < 0 ||
		    tv.tv_usec >= 1000000)
			return EDOM;
		int64_t val = (int64_t)tv.tv_sec * hz + tv.tv_usec / tick;
		if (val < 0 || val > 0x7fffffff)
			return EDOM;
		if (val == 0 && tv.tv_usec != 0)
			val = 1;
		if (name == SO_SNDTIMEO)
			so->so_snd.sb_timeo = (int)val;
		else
			so->so_rcv.sb_timeo = (int)val;
		break;
	}
	case SO_SEC_LABEL:
		return EOPNOTSUPP;
	case SO_SEND_PRIO:
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		if (optval > 3)
			return EINVAL;
		so->so_send_prio = optval;
		break;
	case SO_PKT_MARK:
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		if (optval)
			so->so_snd.sb_flags |= SB_PKT_MARK;
		else
			so->so_snd.sb_flags &= ~SB_PKT_MARK;
		break;
	case SO_CLOSE_ON_DISCONNECT:
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		mtx_lock(&so_global_mtx);
		if (optval && !(so->so_options & SO_CLOSE_ON_DISCONNECT)) {
			so->so_options |= SO_CLOSE_ON_DISCONNECT;
			LIST_INSERT_HEAD(&close_on_disconnect_list, so, so_cod_link);
		} else if (!optval && (so->so_options & SO_CLOSE_ON_DISCONNECT)) {
			LIST_REMOVE(so, so_cod_link);
			so->so_options &= ~SO_CLOSE_ON_DISCONNECT;
		}
		mtx_unlock(&so_global_mtx);
		break;
	case SO_LOGICAL_ROUTER:
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		if (optval > 254)
			return EINVAL;
		if (so->so_lr_id != SO_LR_NONE)
			return EADDRINUSE;
		so->so_lr_id = (u_short)optval;
		break;
	case SO_PCB_DSCP:
		if (!so_dscp_allowed(so))
			return EINVAL;
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		SOCK_LOCK(so);
		if (optval)
			so->so_options |= SO_PCB_DSCP;
		else
			so->so_options &= ~SO_PCB_DSCP;
		SOCK_UNLOCK(so);
		break;
	default:
		return ENOPROTOOPT;
	}
done:
	if (so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr)
		(void)so->so_proto->pr_ctloutput(so, sopt);
	return 0;
}

extern "C" int sogetopt(struct socket *so, struct sockopt *sopt)
{
	int optval;
	struct linger l;
	struct timeval tv;

	if (sopt->sopt_level != SOL_SOCKET) {
		if (so->so_proto != nullptr && so->so_proto->pr_ctloutput != nullptr)
			return so->so_proto->pr_ctloutput(so, sopt);
		return ENOPROTOOPT;
	}
	int name = sopt->sopt_name;
	if (so_flag_option(name, false)) {
		optval = (int)(so->so_options & (u_int)name);
		return sooptcopyout(sopt, &optval, sizeof(optval));
	}
	switch (name) {
	case SO_LINGER:
		SOCK_LOCK(so);
		l.l_onoff = (int)(so->so_options & SO_LINGER);
		l.l_linger = so->so_linger;
		SOCK_UNLOCK(so);
		return sooptcopyout(sopt, &l, sizeof(l));
	case SO_ACCEPT_FILTER:
		return do_getopt_accept_filter(so, sopt);
	case SO_SNDBUF:
		optval = (int)so->so_snd.sb_hiwat;
		break;
	case SO_RCVBUF:
		optval = (int)so->so_rcv.sb_hiwat;
		break;
	case SO_SNDLOWAT:
		optval = so->so_snd.sb_lowat;
		break;
	case SO_RCVLOWAT:
		optval = so->so_rcv.sb_lowat;
		break;
	case SO_SNDTIMEO:
	case SO_RCVTIMEO: {
		int t = name == SO_SNDTIMEO ? so->so_snd.sb_timeo : so->so_rcv.sb_timeo;
		tv.tv_sec = t / hz;
		tv.tv_usec = (t % hz) * tick;
		return sooptcopyout(sopt, &tv, sizeof(tv));
	}
	case SO_ERROR:
		optval = so->so_error;
		so->so_error = 0;
		break;
	case SO_TYPE:
		optval = so->so_type;
		break;
	case SO_SEC_LABEL:
	case SO_PEER_SEC_LABEL:
		return EOPNOTSUPP;
	case SO_LISTEN_LIMIT:
		optval = so->so_queue_limit;
		break;
	case SO_LISTEN_QUEUED:
		optval = so->so_done_len;
		break;
	case SO_LISTEN_PENDING:
		optval = so->so_pending_len;
		break;
	case SO_SEND_PRIO:
		optval = so->so_send_prio;
		break;
	case SO_PCB_HANDLE:
		optval = (int)(uintptr_t)so->so_pcb;
		break;
	case SO_PKT_MARK:
		optval = so->so_snd.sb_flags & SB_PKT_MARK;
		break;
	case SO_LOGICAL_ROUTER:
		optval = so->so_lr_id;
		break;
	default:
		return ENOPROTOOPT;
	}
	return sooptcopyout(sopt, &optval, sizeof(optval));
}

extern "C" int soopt_getm(struct sockopt *sopt, struct mbuf **mp)
{
	int how = sopt->sopt_td != nullptr ? M_WAITOK : M_NOWAIT;
	int left = (int)sopt->sopt_valsize;
	struct mbuf *top = nullptr, **tail = &top;
	do {
		struct mbuf *m = left > MLEN ? mb_alloc_packet(how, MT_DATA, 0)
					     : mb_alloc_mbuf(how, MT_DATA, 0);
		if (m == nullptr) {
			m_freem(top);
			return ENOBUFS;
		}
		int cap = (m->m_flags & M_EXT) ? MCLBYTES : MLEN;
		m->m_len = left < cap ? left : cap;
		left -= m->m_len;
		*tail = m;
		tail = &m->m_next;
	} while (left > 0);
	*mp = top;
	return 0;
}

extern "C" int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m)
{
	struct mbuf *m0 = m;
	if (sopt->sopt_val == nullptr)
		return 0;
	while (m != nullptr) {
		if (sopt->sopt_valsize < (u_int)m->m_len)
			panic("ip6_sooptmcopyin");
		if (sopt->sopt_td != nullptr) {
			int error = copyin(sopt->sopt_val, mtod(m, char *), m->m_len);
			if (error != 0) {
				m_freem(m0);
				return error;
			}
		} else {
			bcopy(sopt->sopt_val, mtod(m, char *), m->m_len);
		}
		sopt->sopt_valsize -= m->m_len;
		sopt->sopt_val = (char *)sopt->sopt_val + m->m_len;
		m = m->m_next;
	}
	return 0;
}

extern "C" int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m)
{
	struct mbuf *m0 = m;
	size_t valsize = 0;
	if (sopt->sopt_val == nullptr)
		return 0;
	while (m != nullptr) {
		if (sopt->sopt_valsize < (u_int)m->m_len) {
			m_freem(m0);
			return EINVAL;
		}
		if (sopt->sopt_td != nullptr) {
			int error = copyout(mtod(m, char *), sopt->sopt_val, m->m_len);
			if (error != 0) {
				m_freem(m0);
				return error;
			}
		} else {
			bcopy(mtod(m, char *), sopt->sopt_val, m->m_len);
		}
		sopt->sopt_valsize -= m->m_len;
		sopt->sopt_val = (char *)sopt->sopt_val + m->m_len;
		valsize += m->m_len;
		m = m->m_next;
	}
	sopt->sopt_valsize = (uint32_t)valsize;
	return 0;
}

// --- Polling and event filters -----------------------------------------------------

static bool so_readable(struct socket *so)
{
	return (int)so->so_rcv.sb_bytes >= so->so_rcv.sb_lowat ||
	       (so->so_rcv.sb_state & SBS_CANTRCVMORE) || !TAILQ_EMPTY(&so->so_done_q) ||
	       so->so_error != 0;
}

static bool so_readable_ignore_eof(struct socket *so)
{
	return (int)so->so_rcv.sb_bytes >= so->so_rcv.sb_lowat || !TAILQ_EMPTY(&so->so_done_q) ||
	       so->so_error != 0;
}

static bool so_writable(struct socket *so)
{
	u_int room = sb_room(&so->so_snd);
	return (room != 0 && (long)room >= so->so_snd.sb_lowat &&
		((so->so_state & SS_CONNECTED) || !(so->so_proto->pr_flags & PR_NEEDS_CONNECT))) ||
	       (so->so_snd.sb_state & SBS_CANTSENDMORE) || so->so_error != 0;
}

static bool so_urgent(struct socket *so)
{
	return so->so_oobmark != 0 || (so->so_rcv.sb_state & SBS_RCVATMARK);
}

extern "C" int sopoll(struct socket *so, int events, struct ucred *, struct thread *td)
{
	int revents = 0;
	SOCKBUF_LOCK(&so->so_snd);
	SOCKBUF_LOCK(&so->so_rcv);
	if ((events & (POLLIN | POLLRDNORM)) && so_readable(so))
		revents |= events & (POLLIN | POLLRDNORM);
	if ((events & POLLIN_IGNORE_EOF) && so_readable_ignore_eof(so))
		revents |= POLLIN_IGNORE_EOF;
	if ((events & POLLOUT) && so_writable(so))
		revents |= POLLOUT;
	if ((events & (POLLPRI | POLLRDBAND)) && so_urgent(so))
		revents |= events & (POLLPRI | POLLRDBAND);
	if (revents == 0) {
		if (events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLIN_IGNORE_EOF)) {
			selrecord(td, &so->so_rcv.sb_sel);
			so->so_rcv.sb_flags |= SB_SEL;
		}
		if (events & POLLOUT) {
			selrecord(td, &so->so_snd.sb_sel);
			so->so_snd.sb_flags |= SB_SEL;
		}
	}
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_UNLOCK(&so->so_snd);
	return revents;
}

static int filt_soread(struct knote *kn, long)
{
	struct socket *so = (struct socket *)kn->kn_fp->f_data;
	SOCKBUF_LOCK_ASSERT(&so->so_rcv);
	kn->kn_data = (int32_t)(so->so_rcv.sb_bytes - so->so_rcv.sb_ctl);
	if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
		kn->kn_flags |= EV_EOF;
		kn->kn_fflags = so->so_error;
		return 1;
	}
	if (so->so_error != 0)
		return 1;
	if ((so->so_options & SO_RTS_ASYNC) && rts_ifstate_ready != nullptr &&
	    rts_ifstate_ready(so) != 0)
		return 1;
	if (kn->kn_sfflags & NOTE_LOWAT)
		return kn->kn_data >= kn->kn_sdata;
	return (int)so->so_rcv.sb_bytes >= so->so_rcv.sb_lowat;
}

static void filt_sordetach(struct knote *kn)
{
	struct socket *so = (struct socket *)kn->kn_fp->f_data;
	SOCKBUF_LOCK(&so->so_rcv);
	knlist_remove(&so->so_rcv.sb_sel.si_note, kn, 1);
	if (knlist_empty(&so->so_rcv.sb_sel.si_note))
		so->so_rcv.sb_flags &= ~SB_KNOTE;
	SOCKBUF_UNLOCK(&so->so_rcv);
}

static int filt_sowrite(struct knote *kn, long)
{
	struct socket *so = (struct socket *)kn->kn_fp->f_data;
	SOCKBUF_LOCK_ASSERT(&so->so_snd);
	kn->kn_data = (int32_t)sb_room(&so->so_snd);
	if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
		kn->kn_flags |= EV_EOF;
		kn->kn_fflags = so->so_error;
		return 1;
	}
	if (so->so_error != 0)
		return 1;
	if (!(so->so_state & SS_CONNECTED) && (so->so_proto->pr_flags & PR_NEEDS_CONNECT))
		return 0;
	if (kn->kn_data == 0)
		return 0;
	if (kn->kn_sfflags & NOTE_LOWAT)
		return kn->kn_data >= kn->kn_sdata;
	return kn->kn_data >= so->so_snd.sb_lowat;
}

static void filt_sowdetach(struct knote *kn)
{
	struct socket *so = (struct socket *)kn->kn_fp->f_data;
	SOCKBUF_LOCK(&so->so_snd);
	knlist_remove(&so->so_snd.sb_sel.si_note, kn, 1);
	if (knlist_empty(&so->so_snd.sb_sel.si_note))
		so->so_snd.sb_flags &= ~SB_KNOTE;
	SOCKBUF_UNLOCK(&so->so_snd);
}

static int filt_solisten(struct knote *kn, long)
{
	struct socket *so = (struct socket *)kn->kn_fp->f_data;
	kn->kn_data = so->so_done_len;
	return !TAILQ_EMPTY(&so->so_done_q);
}

extern "C" {
struct filterops soread_filtops = {1, nullptr, filt_sordetach, filt_soread};
struct filterops solisten_filtops = {1, nullptr, filt_sordetach, filt_solisten};
struct filterops sowrite_filtops = {1, nullptr, filt_sowdetach, filt_sowrite};
}

extern "C" int soo_kqfilter(struct file *fp, struct knote *kn)
{
	struct socket *so = (struct socket *)fp->f_data;
	struct sockbuf *sb;
	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = (so->so_options & SO_ACCEPTCONN) ? &solisten_filtops : &soread_filtops;
		sb = &so->so_rcv;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &sowrite_filtops;
		sb = &so->so_snd;
		break;
	default:
		return EINVAL;
	}
	SOCKBUF_LOCK(sb);
	knlist_add(&sb->sb_sel.si_note, kn, 1);
	sb->sb_flags |= SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
	return 0;
}

extern "C" void sohasoutofband(struct socket *so)
{
	if (so->so_sigio != nullptr && pgsigio != nullptr)
		pgsigio(&so->so_sigio, SIGURG, 0);
	selwakeuppri(&so->so_rcv.sb_sel, PSOCK);
}
