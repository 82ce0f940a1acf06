// The routing socket's protocol: domain and switch entries, the user
// requests, control blocks with their listener nodes and route ownership,
// receive and poll (which top up ifstate sockets from their replication
// client) and the update-rate window.

#include "netrtsock/core/rtsock.h"

#include "netrtsock/replication/rtsock_ifstate.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/route/route.h"
#include "net/route/rtresolve.h"
#include "net/route/rt_table.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

MALLOC_DEFINE(M_PCB, "pcb", "protocol control blocks");
MALLOC_DECLARE(M_SONAME);

extern "C" {
int rts_wuzsetevents(routecb_t *rtcb, uint64_t subtypes) __attribute__((weak));
}

namespace {

// A route this socket added; it goes when the socket goes.
struct rtcb_route {
	struct rtcb_route *rr_next;
	struct rtentry *rr_rt;
	struct rtb *rr_rtb;
};

uint32_t cap(int word)
{
	return qvt_cap_p != nullptr ? (uint32_t)qvt_cap_p[word] : 0;
}

routecb_t *sotortcb(struct socket *so)
{
	return (routecb_t *)so->so_pcb;
}

LIST_HEAD(rts_sock_listeners, rts_listener);
rts_sock_listeners *sock_list(routecb_t *rtcb)
{
	return (rts_sock_listeners *)&rtcb->rtcb_listeners;
}

} // namespace

extern "C" {

struct rts_ring rts_lists[RTS_NLISTENERS];
uint32_t rtcb_global;
struct rts_global_stats_t rts_global_stats;
u_long rts_sendspace = 32768, rts_recvspace = 32768;
u_long rts_ifstate_sendspace = 524288, rts_ifstate_recvspace = 524288;
int (*rts_veto)(void *hdr, struct socket *so);
static routecb_t *routecb_list;
static routecb_t **routecb_tailp = &routecb_list;

// The ifstate client methods of client type 0.
static int rts_ifstate_handle_client_open(void *, uint64_t *) { return 0; }
static void rts_ifstate_handle_client_close(void *) {}
const struct ifstate_client_methods rtsock_client_methods = {
    rts_ifstate_wakeup, rts_ifstate_handle_client_open, rts_ifstate_handle_client_close};

static int rts_policy_register(void) { return 0; }

routecb_t *rts_routecb_first(void) { return routecb_list; }

void rts_init(void)
{
	routecb_list = nullptr;
	routecb_tailp = &routecb_list;
	for (struct rts_ring &r : rts_lists) {
		TAILQ_INIT(&r.rr_head);
		r.rr_count = 0;
	}
	if (client_methods != nullptr && client_methods[0] == nullptr)
		rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
	rts_policy_register();
	auto *w = (struct rts_update_window *)malloc(sizeof(struct rts_update_window), M_TEMP,
						      M_NOWAIT | M_ZERO);
	if (w != nullptr)
		w->uw_nslots = RTS_WINDOW_SLOTS;
	rts_global_stats.window = w;
	rts_output_init();
	rts_filter_init();
}

void rts_slowtimo(void)
{
	static int calls;
	if (++calls < 20)
		return;
	calls = 0;
	struct rts_update_window *w = rts_global_stats.window;
	if (w == nullptr)
		return;
	w->uw_cur = (uint16_t)((w->uw_cur + 1) % w->uw_nslots);
	w->uw_count[w->uw_cur] = 0;
}

uint8_t rts_get_scope(uint8_t flags)
{
	if (flags & RTS_FLAG_PRIVATE)
		return 1;
	if (flags & RTS_FLAG_CHASSIS_LOCAL)
		return 2;
	return 0;
}

int rts_usr_attach(struct socket *so, int proto, struct thread *td)
{
	if (sotortcb(so) != nullptr)
		panic("rts_usrreq PRU_ATTACH");
	auto *rtcb = (routecb_t *)malloc(sizeof(routecb_t), M_PCB, M_WAITOK | M_ZERO);
	if (rtcb == nullptr)
		return ENOBUFS;
	rts_policy_attach(rtcb, td);
	rtcb->rtcb_socket = so;
	rtcb->rtcb_pid = (td != nullptr && td->td_proc != nullptr) ? td->td_proc->p_pid : 0;
	rtcb->rtcb_proto = (uint8_t)proto;
	rtcb->rtcb_sender_id = 3;
	rtcb->rtcb_listen_flags = (td != nullptr && suser(td) == 0) ? RTS_LISTEN_PRIV : 0;
	rtcb->rtcb_slave_perms = 13;
	rtcb->rtcb_master_perms = 63;
	rtcb->rtcb_local_perms = 60;
	int error = soreserve(so, rts_sendspace, rts_recvspace);
	if (error != 0) {
		free(rtcb, M_PCB);
		so->so_pcb = nullptr;
		return error;
	}
	rtcb->rtcb_next = nullptr;
	rtcb->rtcb_prevp = routecb_tailp;
	*routecb_tailp = rtcb;
	routecb_tailp = &rtcb->rtcb_next;
	so->so_pcb = rtcb;
	soisconnected(so);
	return 0;
}

void rtcb_delete_allroutes(routecb_t *rtcb)
{
	auto *n = (struct rtcb_route *)rtcb->rtcb_routes;
	rtcb->rtcb_routes = nullptr;
	while (n != nullptr) {
		struct rtcb_route *next = n->rr_next;
		if (cap(QVT_CAP_IS_REP0) == 0 || rt_get_scope(n->rr_rt) == 1)
			rtr_delete(n->rr_rtb, n->rr_rt);
		else
			rtr_detach_nh_ident(n->rr_rt);
		free(n, M_RTABLE);
		n = next;
	}
}

int rtcb_add_route(routecb_t *rtcb, struct rtentry *rt, struct rtb *rtb)
{
	if (rt == nullptr || rtb == nullptr)
		return EINVAL;
	for (auto *n = (struct rtcb_route *)rtcb->rtcb_routes; n != nullptr; n = n->rr_next)
		if (n->rr_rt == rt)
			return EEXIST;
	auto *n = (struct rtcb_route *)malloc(sizeof(struct rtcb_route), M_RTABLE, M_NOWAIT);
	if (n == nullptr)
		return ENOMEM;
	n->rr_rt = rt;
	n->rr_rtb = rtb;
	n->rr_next = (struct rtcb_route *)rtcb->rtcb_routes;
	rtcb->rtcb_routes = n;
	return 0;
}

void rtcb_delete_route(routecb_t *rtcb, struct rtentry *rt)
{
	auto **pp = (struct rtcb_route **)&rtcb->rtcb_routes;
	for (; *pp != nullptr; pp = &(*pp)->rr_next) {
		if ((*pp)->rr_rt == rt) {
			struct rtcb_route *n = *pp;
			*pp = n->rr_next;
			free(n, M_RTABLE);
			return;
		}
	}
}

void rts_usr_detach(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr)
		return;
	rts_set_filter_flags(rtcb, nullptr);
	if (rtcb->rtcb_ifs_client != nullptr)
		rts_ifstate_client_close((struct ifstate_client *)rtcb->rtcb_ifs_client);
	rtcb->rtcb_ifs_client = nullptr;
	rts_policy_detach(rtcb);
	if (rtcb->rtcb_ifmulti != nullptr)
		rts_delifmulti(rtcb);
	// The upload holds the image's buffer as well as its record.
	rts_dfw_partial_free(rtcb);
	if (rtcb->rtcb_trace_flags & 0x1)
		rts_ifstate_trace_unregister(rtcb);
	rtcb_delete_allroutes(rtcb);
	free(rtcb->rtcb_msg_stats, M_IFSTAT);
	rtcb->rtcb_msg_stats = nullptr;
	so->so_pcb = nullptr;
	*rtcb->rtcb_prevp = rtcb->rtcb_next;
	if (rtcb->rtcb_next != nullptr)
		rtcb->rtcb_next->rtcb_prevp = rtcb->rtcb_prevp;
	else
		routecb_tailp = rtcb->rtcb_prevp;
	// A hook may free its own record.
	for (struct rts_close_hook *h = (struct rts_close_hook *)rtcb->rtcb_close_hooks, *next;
	     h != nullptr; h = next) {
		next = h->ch_next;
		h->ch_fn(h);
	}
	free(rtcb, M_PCB);
}

static void rts_usr_abort(struct socket *) { panic("rts_usrreq"); }
static int rts_usr_accept(struct socket *, struct sockaddr **) { panic("rts_usrreq"); }
static int rts_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
static int rts_usr_connect(struct socket *, struct sockaddr *, struct thread *)
{
	return EOPNOTSUPP;
}
static int rts_usr_control(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}
static int rts_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
static int rts_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
static int rts_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

static int rts_usr_disconnect(struct socket *so)
{
	if (sotortcb(so) == nullptr)
		return EINVAL;
	soisdisconnected(so);
	if (so->so_options & SO_CLOSE_ON_DISCONNECT)
		rts_usr_detach(so);
	return 0;
}

static int rts_usr_sense(struct socket *so, struct stat *)
{
	return sotortcb(so) == nullptr ? EINVAL : 0;
}

static int rts_usr_shutdown(struct socket *so)
{
	if (sotortcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

static int rts_usr_sockaddr(struct socket *so, struct sockaddr **nam)
{
	if (sotortcb(so) == nullptr)
		return EINVAL;
	auto *sa = (struct sockaddr *)malloc(2, M_SONAME, M_WAITOK | M_ZERO);
	sa->sa_len = 2;
	sa->sa_family = AF_ROUTE_RTS;
	*nam = sa;
	return 0;
}

static int rts_usr_peeraddr(struct socket *so, struct sockaddr **nam)
{
	return rts_usr_sockaddr(so, nam);
}

int rts_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control,
		 struct thread *)
{
	if (sotortcb(so) == nullptr) {
		m_freem(m);
		m_freem(control);
		return EINVAL;
	}
	if (control != nullptr) {
		bool data = m_length(control, nullptr) != 0;
		m_freem(control);
		if (data) {
			m_freem(m);
			return EINVAL;
		}
	}
	return rts_output(m, so);
}

// Pull the client's records into an ifstate socket's receive buffer until
// one makes a message. Records that make none (sampling and monitor adds
// and changes) are skipped, so a reader told the socket is readable finds
// a message or sees the queue drained.
static int rts_ifstate_pull(struct socket *so, routecb_t *rtcb)
{
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	if (cl == nullptr || so->so_rcv.sb_chain != nullptr ||
	    (rtcb->rtcb_async_mode & (RTS_ASYNC_WAIT_TILL_RESYC | RTS_ASYNC_CLIMSG_PENDING)))
		return 0;
	while (struct ifstate *rec = rts_ifstate_get_next(cl)) {
		int r = rts_ifstate_asyncmsg(nullptr, rec, cl);
		if (r > 0)
			// No room: the record waits. With an empty buffer it is a
			// failure the reader hears rather than waits on.
			return so->so_rcv.sb_chain != nullptr ? 0 : r;
		rts_ifstate_dispose(rec, cl);
		if (so->so_rcv.sb_chain != nullptr ||
		    (rtcb->rtcb_async_mode & (RTS_ASYNC_WAIT_TILL_RESYC | RTS_ASYNC_CLIMSG_PENDING)))
			break;
	}
	return 0;
}

// Top up an ifstate socket's receive buffer: its records, then the client
// message it asked for.
static int rts_ifstate_topup(struct socket *so, routecb_t *rtcb)
{
	if (int error = rts_ifstate_pull(so, rtcb))
		return error;
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	if (cl == nullptr || so->so_rcv.sb_chain != nullptr ||
	    (rtcb->rtcb_async_mode & RTS_ASYNC_WAIT_TILL_RESYC))
		return 0;
	if (rtcb->rtcb_async_mode & RTS_ASYNC_WANT_CLIMSG)
		rtcb->rtcb_async_mode =
		    (rtcb->rtcb_async_mode & ~RTS_ASYNC_WANT_CLIMSG) | RTS_ASYNC_CLIMSG_PENDING;
	if (rtcb->rtcb_async_mode & RTS_ASYNC_CLIMSG_PENDING) {
		int error = rts_send_ifscli_msg(2, rtcb, cl, 0);
		if (error != 0)
			return error;
		rtcb->rtcb_async_mode &= ~RTS_ASYNC_CLIMSG_PENDING;
	}
	return 0;
}

// A blocking read of an ifstate socket waits here rather than in the
// ordinary receive: new records only wake the reader, they are pulled
// into the buffer by the next top-up.
static bool rts_ifstate_must_wait(struct socket *so, const struct uio *uio, int flags)
{
	SOCKBUF_LOCK_ASSERT(&so->so_rcv);
	return so->so_rcv.sb_chain == nullptr && so->so_error == 0 &&
	       !(so->so_rcv.sb_state & SBS_CANTRCVMORE) && uio != nullptr && uio->uio_resid > 0 &&
	       !(so->so_state & SS_NONBLOCKING) &&
	       !(flags & (MSG_OOB | MSG_NO_WAIT | MSG_NONBLOCKING));
}

// A record queued since the pull, whose wakeup found no sleeper yet.
static bool rts_ifstate_queued(routecb_t *rtcb)
{
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	return cl != nullptr && !(rtcb->rtcb_async_mode & RTS_ASYNC_WAIT_TILL_RESYC) &&
	       rts_ifstate_ready_cursor(cl) != nullptr;
}

int rts_usr_receive(struct socket *so, struct sockaddr **paddr, struct uio *uio,
		    struct mbuf **mp0, struct mbuf **controlp, int *flagsp)
{
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr || !(so->so_options & SO_RTS_ASYNC))
		return soreceive(so, paddr, uio, mp0, controlp, flagsp);
	int flags = flagsp != nullptr ? *flagsp : 0;
	for (;;) {
		int error = rts_ifstate_topup(so, rtcb);
		if (error != 0)
			return error;
		SOCKBUF_LOCK(&so->so_rcv);
		if (!rts_ifstate_must_wait(so, uio, flags)) {
			SOCKBUF_UNLOCK(&so->so_rcv);
			break;
		}
		error = rts_ifstate_queued(rtcb) ? 0 : sbwait(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
		if (error != 0)
			return error;
	}
	return soreceive(so, paddr, uio, mp0, controlp, flagsp);
}

static bool rts_readable(struct socket *so)
{
	return (int)so->so_rcv.sb_bytes >= so->so_rcv.sb_lowat ||
	       (so->so_rcv.sb_state & SBS_CANTRCVMORE) || !TAILQ_EMPTY(&so->so_done_q) ||
	       so->so_error != 0;
}

// Readability of an ifstate socket (also the event filter's question).
int rts_ifstate_ready(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr)
		return 0;
	uint32_t mode = rtcb->rtcb_async_mode;
	if (mode & RTS_ASYNC_WAIT_TILL_RESYC)
		return 0;
	if (mode & RTS_ASYNC_CLIMSG_PENDING)
		return 1;
	// A message already in the buffer answers first: the next record's
	// dependency walk is left to the read that takes it.
	if (rts_readable(so))
		return 1;
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	if (cl != nullptr && rts_ifstate_get_next(cl) != nullptr)
		return 1;
	if (cl == nullptr)
		return 0;
	if (mode & RTS_ASYNC_WANT_CLIMSG) {
		rtcb->rtcb_async_mode =
		    (mode & ~RTS_ASYNC_WANT_CLIMSG) | RTS_ASYNC_CLIMSG_PENDING;
		return 1;
	}
	return 0;
}

int rts_usr_poll(struct socket *so, int events, struct ucred *, struct thread *td)
{
	routecb_t *rtcb = sotortcb(so);
	KASSERT(rtcb != nullptr, ("rtcb != NULL"));
	int revents = 0;
	// Pull first, so records that make no message do not read as ready;
	// a failure leaves its record pending, and the read reports it.
	if ((events & (POLLIN | POLLRDNORM)) && (so->so_options & SO_RTS_ASYNC))
		(void)rts_ifstate_pull(so, rtcb);
	SOCKBUF_LOCK(&so->so_snd);
	SOCKBUF_LOCK(&so->so_rcv);
	if (events & (POLLIN | POLLRDNORM)) {
		bool r = (so->so_options & SO_RTS_ASYNC) ? rts_ifstate_ready(so) != 0
							 : rts_readable(so);
		if (r)
			revents |= events & (POLLIN | POLLRDNORM);
	}
	if (events & POLLOUT) {
		u_int room = sb_room(&so->so_snd);
		if ((room != 0 && (long)room >= so->so_snd.sb_lowat) ||
		    (so->so_snd.sb_state & SBS_CANTSENDMORE) || so->so_error != 0)
			revents |= POLLOUT;
	}
	if (events & (POLLPRI | POLLRDBAND)) {
		bool oob = so->so_oobmark != 0 || (so->so_rcv.sb_state & SBS_RCVATMARK);
		if ((rtcb->rtcb_trace_flags & 0x3) == 0x3) {
			rtcb->rtcb_trace_flags &= ~0x2;
			oob = true;
		}
		if (oob)
			revents |= events & (POLLPRI | POLLRDBAND);
	}
	if (revents == 0) {
		if (events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) {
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

void rts_ifstate_wakeup(void *owner_slot)
{
	for (routecb_t *rtcb = routecb_list; rtcb != nullptr; rtcb = rtcb->rtcb_next) {
		if ((void *)&rtcb->rtcb_ifs_client == owner_slot) {
			struct socket *so = rtcb->rtcb_socket;
			SOCKBUF_LOCK(&so->so_rcv);
			if (sb_notify(&so->so_rcv))
				sorwakeup_locked(so);
			else
				SOCKBUF_UNLOCK(&so->so_rcv);
			return;
		}
	}
}

int rts_ifstate_sender_pid(void)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_sender_id == 1)
		return 0;
	return rtcb->rtcb_pid;
}

uint32_t rts_ifstate_sender_global(void)
{
	routecb_t *rtcb = current_rtcb;
	return rtcb == nullptr ? 0 : rtcb->rtcb_req_serial;
}

// --- Listening ------------------------------------------------------------------------

// Registration of a listener index's reporter. Families not built yet are
// weak references: their index is listened to without a reporter.
typedef int (*rts_register_fn)(int remove, rts_reporter_fn fn, void *arg);
typedef int (*rts_register0_fn)(int remove);
#define W __attribute__((weak))
#define REG(n) int n(int remove, rts_reporter_fn fn, void *arg) W;
#define REG0(n) int n(int remove) W;
#define REP(n) int n(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t c) W;
REG(rts_mgrregister) REG(rts_ifmmregister) REG(rts_dfwmregister) REG(rts_cosregister)
REG(rts_pkcsreplyregister) REG(rts_samp_register) REG(rts_mon_register)
REG(rts_rtclass_register) REG(rts_mon_state_register) REG(rts_asp_ipsecregister)
REG(rts_l2tp_register) REG0(rts_cp_pic_register) REG0(rts_cp_config_register)
REG(rts_pic_register) REG(rts_ksync_register) REG(rts_gencfg_register)
REG0(rts_aggr_config_register) REG(rts_asp_cfgregister) REG(rts_async_opaque_register)
REG(rts_wuzregister) REG(rts_nh_comp_register) REG(rts_ksdb_register) REG(rts_ifdest_register)
REP(rts_ifdreporter) REP(rts_iflreporter) REP(rts_iffreporter) REP(rts_ifareporter)
REP(rts_nhreporter) REP(rts_rtreporter) REP(rts_mgrreporter) REP(rts_ifmmreporter)
REP(rts_ifdalmreporter) REP(rts_rtbreporter) REP(rts_ifrtbreporter) REP(rts_dfwmreporter)
REP(rts_pkcsreplyreporter) REP(rts_ifvcreporter) REP(rts_samp_reporter) REP(rts_mon_reporter)
REP(rts_rtclass_reporter) REP(rts_ifvpreporter) REP(rts_mon_state_reporter)
REP(rts_asp_ipsecreporter) REP(rts_l2tp_reporter) REP(rts_pic_reporter) REP(rts_ksync_reporter)
REP(rts_gencfg_reporter) REP(rts_asp_cfgreporter) REP(rts_async_opaque_reporter)
REP(rts_wuzreporter) REP(rts_nh_comp_reporter) REP(rts_iflsreporter) REP(rts_ksdbreporter)
REP(rts_ifdest_reporter)
#undef REG
#undef REG0
#undef REP
#undef W

namespace {

enum reg_kind : uint8_t { R_NONE, R_FN, R_FN0, R_LIST, R_INPUT, R_UNSUPPORTED };
struct listener_reg {
	reg_kind kind;
	rts_register_fn reg;
	rts_register0_fn reg0;
	rts_reporter_fn rep;
	uint8_t ring;    // the ring the reporter is given
};

listener_reg reg_of(int idx)
{
	auto fn = [](rts_register_fn r, rts_reporter_fn p, int ring) {
		return listener_reg{R_FN, r, nullptr, p, (uint8_t)ring};
	};
	auto fn0 = [](rts_register0_fn r, int ring) {
		return listener_reg{R_FN0, nullptr, r, nullptr, (uint8_t)ring};
	};
	switch (idx) {
	case 0: return fn(rts_ifdregister, rts_ifdreporter, 0);
	case 1: return fn(rts_iflregister, rts_iflreporter, 1);
	case 2: return fn(rts_iffregister, rts_iffreporter, 2);
	case 3: return fn(rts_ifaregister, rts_ifareporter, 3);
	case 4: return fn(rts_ifflocalregister, rts_iffreporter, 4);
	case 5: return fn(rts_ifalocalregister, rts_ifareporter, 5);
	case 6: return fn(rts_nhregister, rts_nhreporter, 6);
	case 7: return fn(rts_rtregister, rts_rtreporter, 7);
	case 8: return fn(rts_rtifregister, rts_rtreporter, 8);
	case 9: return fn(rts_rtcregister, rts_rtreporter, 9);
	case 10: return fn(rts_mgrregister, rts_mgrreporter, 10);
	case 11: return fn(rts_ifmmregister, rts_ifmmreporter, 11);
	case 12: return fn(rts_ifdalmregister, rts_ifdalmreporter, 12);
	case 13: return fn(rts_rtbregister, rts_rtbreporter, 13);
	case 14: return fn(rts_ifrtbregister, rts_ifrtbreporter, 14);
	case 15: return fn(rts_dfwmregister, rts_dfwmreporter, 15);
	// Class of service registers its own ten reporters with the list.
	case 16: return listener_reg{R_LIST, rts_cosregister, nullptr, nullptr, 16};
	case 17: return fn(rts_pkcsreplyregister, rts_pkcsreplyreporter, 17);
	case 18: return fn(rts_ifvcregister, rts_ifvcreporter, 18);
	case 19: return fn(rts_samp_register, rts_samp_reporter, 19);
	case 20: return fn(rts_mon_register, rts_mon_reporter, 20);
	case 21: return fn(rts_rtclass_register, rts_rtclass_reporter, 21);
	case 22: return fn(rts_ifvpregister, rts_ifvpreporter, 22);
	case 23: return fn(rts_mon_state_register, rts_mon_state_reporter, 23);
	case 24: return {R_NONE, nullptr, nullptr, nullptr, 24};
	case 25: return fn(rts_asp_ipsecregister, rts_asp_ipsecreporter, 25);
	case 27: return fn(rts_l2tp_register, rts_l2tp_reporter, 27);
	case 28: return fn0(rts_cp_pic_register, 28);
	case 29: return fn0(rts_cp_config_register, 29);
	case 30: return fn(rts_pic_register, rts_pic_reporter, 30);
	case 31: return fn(rts_ksync_register, rts_ksync_reporter, 31);
	case 32: return fn(rts_gencfg_register, rts_gencfg_reporter, 32);
	case 33: return fn0(rts_aggr_config_register, 33);
	case 34: return fn(rts_asp_cfgregister, rts_asp_cfgreporter, 34);
	case 35: return fn(rts_async_opaque_register, rts_async_opaque_reporter, 35);
	case 36: return fn(rts_wuzregister, rts_wuzreporter, 36);
	case 39: return fn(rts_nh_comp_register, rts_nh_comp_reporter, 6);
	case 41: return fn(rts_stats_register, rts_iflsreporter, 41);
	case 46: return fn(rts_ksdb_register, rts_ksdbreporter, 46);
	case 49: return fn(rts_ifdest_register, rts_ifdest_reporter, 49);
	case 53: return {R_INPUT, nullptr, nullptr, nullptr, 53};
	default: return {R_UNSUPPORTED, nullptr, nullptr, nullptr, 0};
	}
}

void reg_change(int idx, int remove)
{
	listener_reg r = reg_of(idx);
	switch (r.kind) {
	case R_FN:
		if (r.reg != nullptr && r.rep != nullptr)
			r.reg(remove, r.rep, &rts_lists[r.ring]);
		break;
	case R_FN0:
		if (r.reg0 != nullptr)
			r.reg0(remove);
		break;
	case R_LIST:
		if (r.reg != nullptr)
			r.reg(remove, nullptr, &rts_lists[r.ring]);
		break;
	case R_INPUT:
		rts_inputregister(remove, rts_inputreporter, &rts_lists[53]);
		break;
	default:
		break;
	}
}

const char *curproc_name()
{
	struct thread *td = curthread;
	return (td != nullptr && td->td_proc != nullptr) ? td->td_proc->p_comm : "";
}
int curproc_pid()
{
	struct thread *td = curthread;
	return (td != nullptr && td->td_proc != nullptr) ? td->td_proc->p_pid : 0;
}

} // namespace

int rts_setflags(routecb_t *rtcb, uint32_t low, uint32_t high)
{
	uint64_t cur = rtcb->rtcb_listen_flags;
	uint64_t want = ((uint64_t)high << 32 | low) & ~RTS_LISTEN_PRIV;
	want |= cur & RTS_LISTEN_PRIV;
	if ((want ^ cur) & (1ULL << 37))
		return EINVAL;
	const uint64_t idx_mask = (1ULL << RTS_NLISTENERS) - 1;
	// Indexes without a registration are dropped before anything moves.
	for (int i = 0; i < RTS_NLISTENERS; i++) {
		uint64_t b = 1ULL << i;
		if ((want & b) && !(cur & b) && reg_of(i).kind == R_UNSUPPORTED) {
			kern_log(LOG_NOTICE,
				 "rts_setflags: unsupported rtsock type (%u) ignored, pid %d (%s)\n",
				 (u_int)i, curproc_pid(), curproc_name());
			want &= ~b;
		}
	}
	uint64_t add = want & ~cur & idx_mask, del = cur & ~want & idx_mask;
	int nadd = __builtin_popcountll(add), ndel = __builtin_popcountll(del);
	struct rts_listener *spare = nullptr;
	for (int i = ndel; i < nadd; i++) {
		auto *n = (struct rts_listener *)malloc(sizeof(struct rts_listener), M_PCB,
							 M_WAITOK | M_ZERO);
		LIST_NEXT(n, rl_sock_link) = spare;
		spare = n;
	}
	rts_sock_listeners *sl = sock_list(rtcb);
	struct rts_listener *n, *next;
	for (n = LIST_FIRST(sl); n != nullptr; n = next) {
		next = LIST_NEXT(n, rl_sock_link);
		if (!(del & (1ULL << n->rl_index)))
			continue;
		struct rts_ring *ring = &rts_lists[n->rl_index];
		TAILQ_REMOVE(&ring->rr_head, n, rl_type_link);
		ring->rr_count--;
		LIST_REMOVE(n, rl_sock_link);
		if (n->rl_index == 36 && rts_wuzsetevents != nullptr)
			rts_wuzsetevents(rtcb, 0);
		if (ring->rr_count == 0)
			reg_change(n->rl_index, 1);
		LIST_NEXT(n, rl_sock_link) = spare;
		spare = n;
	}
	for (int i = 0; i < RTS_NLISTENERS; i++) {
		if (!(add & (1ULL << i)))
			continue;
		struct rts_ring *ring = &rts_lists[i];
		if (ring->rr_count == 0)
			reg_change(i, 0);
		n = spare;
		spare = LIST_NEXT(n, rl_sock_link);
		*n = {};
		n->rl_rtcb = rtcb;
		n->rl_index = (uint8_t)i;
		n->rl_proto = rtcb->rtcb_proto;
		LIST_INSERT_HEAD(sl, n, rl_sock_link);
		TAILQ_INSERT_TAIL(&ring->rr_head, n, rl_type_link);
		ring->rr_count++;
	}
	rtcb->rtcb_listen_flags = want;
	while (spare != nullptr) {
		n = spare;
		spare = LIST_NEXT(n, rl_sock_link);
		free(n, M_PCB);
	}
	return 0;
}

// The listener node of an index, or NULL.
struct rts_listener *rts_listener_of(routecb_t *rtcb, int idx)
{
	struct rts_listener *n;
	LIST_FOREACH(n, sock_list(rtcb), rl_sock_link)
		if (n->rl_index == idx)
			return n;
	return nullptr;
}

// --- Protocol tables ------------------------------------------------------------------

struct pr_usrreqs rts_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_abort = rts_usr_abort;
	u.pru_accept = rts_usr_accept;
	u.pru_attach = rts_usr_attach;
	u.pru_bind = rts_usr_bind;
	u.pru_connect = rts_usr_connect;
	u.pru_connect2 = pru_connect2_notsupp;
	u.pru_control = rts_usr_control;
	u.pru_detach = rts_usr_detach;
	u.pru_disconnect = rts_usr_disconnect;
	u.pru_listen = rts_usr_listen;
	u.pru_peeraddr = rts_usr_peeraddr;
	u.pru_rcvd = rts_usr_rcvd;
	u.pru_rcvoob = rts_usr_rcvoob;
	u.pru_send = rts_usr_send;
	u.pru_sense = rts_usr_sense;
	u.pru_shutdown = rts_usr_shutdown;
	u.pru_sockaddr = rts_usr_sockaddr;
	u.pru_sosend = sosend;
	u.pru_soreceive = rts_usr_receive;
	u.pru_sopoll = rts_usr_poll;
	return u;
}();

struct protosw routesw[1] = {{
    .pr_type = SOCK_SEQPACKET,
    .pr_domain = &routedomain,
    .pr_protocol = 0,
    .pr_flags = PR_ATOMIC,
    .pr_input = nullptr,
    .pr_output = rts_output,
    .pr_ctlinput = nullptr,
    .pr_ctloutput = rts_ctloutput,
    .pr_ousrreq = nullptr,
    .pr_init = nullptr,
    .pr_fasttimo = nullptr,
    .pr_slowtimo = rts_slowtimo,
    .pr_drain = nullptr,
    .pr_usrreqs = &rts_usrreqs,
}};

struct domain routedomain = {
    .dom_family = AF_ROUTE_RTS,
    .dom_name = "route",
    .dom_init = rts_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = routesw,
    .dom_protoswNPROTOSW = routesw + 1,
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

} // extern "C"

#ifndef HOST_TEST
DOMAIN_SET(route);
#endif
