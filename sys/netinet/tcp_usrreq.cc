// The socket layer's requests on a TCP socket: the PCB and connection
// record of a socket, the active open, the user's close and shutdown,
// sending and receiving, and the keepalive re-arm the options use.

#include "netinet/tcp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

constexpr int LINGER_DEFAULT = 120;
constexpr int CONNECT_WINDOW = 4096;
constexpr int PRUS_OOB = 1, PRUS_EOF = 2, PRUS_MORETOCOME = 4;

struct inpcb *inp_of(struct socket *so)
{
	return (struct inpcb *)so->so_pcb;
}

// Valid only while INP_TIMEWAIT is clear, because inp_ppcb points to a tcptw after that; callers
// test dead() or the flag first.
struct tcpcb *tp_of(struct inpcb *inp)
{
	return (struct tcpcb *)inp->inp_ppcb;
}

bool dead(struct inpcb *inp)
{
	return (inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) != 0;
}

struct ucred *cred_of(struct thread *td, struct socket *so)
{
	// Without a calling thread, the credential stored in the socket decides.
	return td != nullptr ? td->td_ucred : so->so_cred;
}

// Length 16 and no multicast destination.
int check_address(struct sockaddr *nam)
{
	if (nam->sa_len != sizeof(struct sockaddr_in))
		return EINVAL;
	auto *sin = (struct sockaddr_in *)nam;
	// The address is in network order, so its first byte is the top octet. Other families pass
	// this check and are left to the calls that follow.
	if (sin->sin_family == AF_INET && sin->sin_addr[0] >= 224 && sin->sin_addr[0] <= 239)
		return EAFNOSUPPORT;
	return 0;
}

// The list lock, then the PCB lock, for requests that may make or end a
// connection; null without a PCB.
struct inpcb *lock_both(struct socket *so)
{
	struct inpcb *inp = inp_of(so);
	if (inp == nullptr)
		return nullptr;
	// The list lock comes before the PCB lock everywhere both are taken; the reverse order could
	// deadlock.
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(inp);
	return inp;
}

void unlock_both(struct inpcb *inp)
{
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
}

// A closed or aborted socket stays while TCP still needs it.
void keep_socket(struct socket *so, struct inpcb *inp)
{
	// On a dropped PCB the connection has already ended, so nothing would later give the reference
	// back and the socket would leak.
	if (inp->inp_vflag & INP_DROPPED)
		return;
	SOCK_LOCK(so);
	so->so_state |= SS_PROTO_REF;
	SOCK_UNLOCK(so);
	// The two flags go together: SS_PROTO_REF holds the socket, and INP_SOCKREF tells the
	// TIME_WAIT code to release it.
	inp->inp_vflag |= INP_SOCKREF;
}

int tcp_attach(struct socket *so)
{
	// Sizes the buffers only when one of them has no limit yet, so limits set beforehand survive.
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		if (int e = soreserve(so, (u_long)tcp_sendspace, (u_long)tcp_recvspace))
			return e;
	}
	INP_INFO_WLOCK(&tcbinfo);
	if (int e = in_pcballoc(so, &tcbinfo)) {
		INP_INFO_WUNLOCK(&tcbinfo);
		return e;
	}
	// in_pcballoc() has set so_pcb and returned with the new PCB locked, hence the unlock below
	// with no lock taken here.
	struct inpcb *inp = inp_of(so);
	inp->inp_vflag |= INP_IPV4;
	inp->inp_ip_ttl = (uint8_t)ip_defttl;
	struct tcpcb *tp = tcp_newtcpcb(inp);
	if (tp == nullptr) {
		in_pcbdetach(inp);
		in_pcbfree(inp);
		INP_INFO_WUNLOCK(&tcbinfo);
		return ENOBUFS;
	}
	tp->state = TCPS_CLOSED;
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
	return 0;
}

// Entered with the list and the PCB locked. The PCB comes back unlocked or freed, so the caller
// may release only the list lock.
void tcp_detach(struct socket *, struct inpcb *inp)
{
	// A TIME_WAIT PCB that is not yet dropped outlives its socket; tcp_twclose() frees it when it
	// finds no socket attached.
	if (inp->inp_vflag & INP_TIMEWAIT) {
		in_pcbdetach(inp);
		if (inp->inp_vflag & INP_DROPPED)
			in_pcbfree(inp);
		else
			INP_WUNLOCK(inp);
		return;
	}
	struct tcpcb *tp = tp_of(inp);
	// Before SYN_SENT no peer knows of the connection, so everything can be freed at once.
	if ((inp->inp_vflag & INP_DROPPED) || tp == nullptr || tp->state < TCPS_SYN_SENT) {
		if (tp != nullptr)
			tcp_discardcb(tp);
		in_pcbdetach(inp);
		in_pcbfree(inp);
		return;
	}
	// From SYN_SENT on, the connection carries on without a socket.
	in_pcbdetach(inp);
	INP_WUNLOCK(inp);
}

// Takes the digest key of the connection's addresses; signed connections
// go without SACK. Keys are kept by route table: a socket tied to none
// uses the default table's, as its segments arrive through it.
void take_key(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	uint16_t table = inp_table_of(inp);
	void *key = tcp_getkey(table == INP_TABLE_ANY ? 0 : table, inp->inp_laddr, inp->inp_faddr);
	if (key == nullptr)
		return;
	// A key from an earlier attempt is released before its pointer is overwritten.
	if (tp->auth_key != nullptr)
		tcp_freekey(tp->auth_key);
	tp->auth_key = key;
	tp->flags |= TF_MD5_DIGEST;
	tp->sack_on = 0;
}

// Prepares the active open but sends nothing; the caller follows with tcp_output(). Both locks
// must be held.
int tcp_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	// An unbound socket gets a local port before the four-tuple is worked out.
	if (inp->inp_lport == 0) {
		if (int e = in_pcbbind(inp, nullptr, cred_of(td, so)))
			return e;
	}
	// The setup call works on local copies, so a failure leaves the addresses in the PCB
	// unchanged.
	uint32_t laddr = inp->inp_laddr, faddr;
	uint16_t lport = inp->inp_lport, fport;
	struct inpcb *oinp = nullptr;
	int e = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, &oinp,
				    cred_of(td, so));
	if (e != 0 && oinp == nullptr)
		return e;
	// oinp is another PCB that already holds this four-tuple.
	if (oinp != nullptr)
		return EADDRINUSE;
	inp->inp_laddr = laddr;
	inp->inp_faddr = faddr;
	inp->inp_fport = fport;
	// The hash depends on the addresses, so the PCB has to be moved once they are set.
	in_pcbrehash(inp);
	if ((e = in_pcbgroup_update(inp)) != 0)
		return e;
	// The key is looked up by address, so this too must follow the assignments above.
	take_key(tp);
	tp->flags |= TF_ACTIVE_OPEN;
	// Finds the smallest shift whose scaled window covers the receive buffer, up to
	// TCP_MAX_WINSHIFT. For 1048576 bytes, 65535 << 4 is 1048560, just short, so the shift becomes
	// 5.
	while (tp->req_rcv_shift < TCP_MAX_WINSHIFT &&
	       ((u_long)TCP_MAXWIN << tp->req_rcv_shift) < so->so_rcv.sb_hiwat)
		tp->req_rcv_shift++;
	soisconnecting(so);
	tcpstat.conn_attempts++;
	tp->state = TCPS_SYN_SENT;
	// Until the connection is established, the keepalive timer limits how long the handshake may
	// take.
	tcp_timer_activate(tp, TT_KEEP, tcp_keepinit);
	tp->iss = tcp_new_isn(tp);
	// Nothing is sent or acknowledged yet, so all send-side marks start at the initial sequence
	// number.
	tp->snd_una = tp->snd_nxt = tp->snd_high = tp->snd_up = tp->recover = tp->bw_seq = tp->iss;
	return 0;
}

// Moves the state on for a user's close. Only the CLOSED and LISTEN cases can end the record, so
// the result comes back through out.
void tcp_usrclosed_state(struct tcpcb *tp, struct tcpcb **out)
{
	switch (tp->state) {
	case TCPS_CLOSED:
	case TCPS_LISTEN:
		tp->state = TCPS_CLOSED;
		*out = tcp_close(tp);
		return;
	case TCPS_SYN_SENT:
	case TCPS_SYN_RECEIVED:
		// The handshake is not finished; the flag records that a FIN is owed and the state stays
		// as it is.
		tp->flags |= TF_NEEDFIN;
		break;
	case TCPS_ESTABLISHED:
		tp->state = TCPS_FIN_WAIT_1;
		break;
	case TCPS_CLOSE_WAIT:
		tp->state = TCPS_LAST_ACK;
		break;
	default:
		break;
	}
	*out = tp;
}

} // namespace

extern "C" {

// The user's close: returns the record, or null when it went.
struct tcpcb *tcp_usrclosed(struct tcpcb *tp)
{
	tcp_usrclosed_state(tp, &tp);
	// A connection already in FIN_WAIT_2 has had its FIN acknowledged. The timer keeps it from
	// waiting forever for a peer that never sends its own.
	if (tp != nullptr && (tp->state == TCPS_FIN_WAIT_2 || tp->state == TCPS_TIME_WAIT)) {
		soisdisconnected(tp->t_inpcb->inp_socket);
		if (tp->state == TCPS_FIN_WAIT_2)
			tcp_timer_activate(tp, TT_2MSL, tp->max_idle);
	}
	return tp;
}

// May free tp by any of its paths, so callers must not use the record afterwards.
void tcp_disconnect(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	// The states are numbered in order, so this covers CLOSED, LISTEN, SYN_SENT and SYN_RECEIVED:
	// no established connection to close in an orderly way.
	if (tp->state <= TCPS_SYN_RECEIVED) {
		tcp_close(tp);
		return;
	}
	// Lingering for zero seconds asks for an abort: unsent data is given up instead of being
	// followed by a FIN.
	if ((so->so_options & SO_LINGER) && so->so_linger == 0) {
		tcp_drop(tp, 0);
		return;
	}
	soisdisconnecting(so);
	// Nobody will read what has already arrived, so its space is released.
	sbflush(&so->so_rcv);
	tp = tcp_usrclosed(tp);
	// tcp_usrclosed() may have ended the connection; only a surviving one sends its FIN.
	if (tp != nullptr && !(inp->inp_vflag & INP_DROPPED))
		tcp_output(tp);
}

void tcp_reset_keepalive_timer(struct tcpcb *tp)
{
	// Callers check the product with idle_fits() before changing either factor. At 1000 ticks a
	// second, 75000 ticks times 8 probes gives 600000, or ten minutes.
	tp->max_idle = tp->keep_intvl * tp->keep_count;
	if (tp->state == TCPS_ESTABLISHED || tp->state == TCPS_CLOSE_WAIT)
		tcp_timer_activate(tp, TT_KEEP, tp->keep_idle);
	else if (tp->state == TCPS_FIN_WAIT_2)
		tcp_timer_activate(tp, TT_2MSL, tp->max_idle);
}

int tcp_usr_attach(struct socket *so, int, struct thread *)
{
	if (so->so_pcb != nullptr)
		return EISCONN;
	int e = tcp_attach(so);
	// A zero linger time would make tcp_disconnect() abort, so an inherited SO_LINGER without a
	// time gets the default.
	if (e == 0 && (so->so_options & SO_LINGER) && so->so_linger == 0)
		so->so_linger = LINGER_DEFAULT;
	return e;
}

void tcp_usr_detach(struct socket *so)
{
	if (struct inpcb *inp = lock_both(so)) {
		tcp_detach(so, inp);
		// tcp_detach() has already unlocked or freed the PCB, so unlock_both() must not be used
		// here.
		INP_INFO_WUNLOCK(&tcbinfo);
	}
}

int tcp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	if (int e = check_address(nam))
		return e;
	struct inpcb *inp = lock_both(so);
	if (inp == nullptr)
		return EINVAL;
	int e = dead(inp) ? EINVAL : in_pcbbind(inp, nam, cred_of(td, so));
	unlock_both(inp);
	return e;
}

int tcp_usr_listen(struct socket *so, int backlog, struct thread *td)
{
	struct inpcb *inp = lock_both(so);
	if (inp == nullptr)
		return EINVAL;
	int e = EINVAL;
	if (!dead(inp)) {
		// The check and the move to LISTEN share one hold of the socket lock, so the socket's
		// state cannot change between them.
		SOCK_LOCK(so);
		e = solisten_proto_check(so);
		if (e == 0 && inp->inp_lport == 0)
			e = in_pcbbind(inp, nullptr, cred_of(td, so));
		if (e == 0) {
			tp_of(inp)->state = TCPS_LISTEN;
			solisten_proto(so, backlog);
		}
		SOCK_UNLOCK(so);
		if (e == 0)
			e = in_pcbgroup_update(inp);
	}
	unlock_both(inp);
	return e;
}

int tcp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	if (int e = check_address(nam))
		return e;
	struct sockaddr_in sin;
	// A copy, since the jail code below may rewrite the destination and the caller's address must
	// stay intact. check_address() has already fixed the length at 16 bytes.
	memcpy(&sin, nam, sizeof sin);
	struct ucred *cred = cred_of(td, so);
	if (cred != nullptr && jailed(cred)) {
		uint32_t a;
		memcpy(&a, sin.sin_addr, 4);
		prison_remote_ip(cred, 0, &a);
		memcpy(sin.sin_addr, &a, 4);
	}
	struct inpcb *inp = lock_both(so);
	if (inp == nullptr)
		return EINVAL;
	int e = EINVAL;
	if (!dead(inp)) {
		struct tcpcb *tp = tp_of(inp);
		e = tcp_connect(tp, (struct sockaddr *)&sin, td);
		// This sends the SYN.
		if (e == 0)
			e = tcp_output(tp);
	}
	unlock_both(inp);
	return e;
}

int tcp_usr_disconnect(struct socket *so)
{
	struct inpcb *inp = lock_both(so);
	if (inp == nullptr)
		return ECONNRESET;
	int e = ECONNRESET;
	if (!dead(inp)) {
		tcp_disconnect(tp_of(inp));
		e = 0;
	}
	unlock_both(inp);
	return e;
}

int tcp_usr_accept(struct socket *so, struct sockaddr **nam)
{
	if (so->so_state & SS_DISCONNECTED)
		return ECONNABORTED;
	struct inpcb *inp = inp_of(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_RLOCK(&tcbinfo);
	INP_WLOCK(inp);
	// State and peer address are read under the same lock so that they agree. in_sockaddr()
	// allocates memory and may sleep, so it waits until both locks are released.
	bool gone = dead(inp);
	uint16_t port = inp->inp_fport;
	uint32_t addr = inp->inp_faddr;
	INP_WUNLOCK(inp);
	INP_INFO_RUNLOCK(&tcbinfo);
	if (gone)
		return ECONNABORTED;
	*nam = in_sockaddr(port, addr);
	return 0;
}

int tcp_usr_shutdown(struct socket *so)
{
	struct inpcb *inp = lock_both(so);
	if (inp == nullptr)
		return ECONNRESET;
	int e = ECONNRESET;
	if (!dead(inp)) {
		// Sending is shut off before the state moves on, so no new data can be queued behind the
		// FIN.
		socantsendmore(so);
		struct tcpcb *tp = tcp_usrclosed(tp_of(inp));
		e = 0;
		// The close may have ended the record or dropped the PCB; there is then nothing to send.
		if (tp != nullptr && !(inp->inp_vflag & INP_DROPPED))
			e = tcp_output(tp);
	}
	unlock_both(inp);
	return e;
}

// The reader has made room in the receive buffer; tcp_output() decides whether that is worth a
// window update. The connection is not created or ended here, so the PCB lock is enough.
int tcp_usr_rcvd(struct socket *so, int)
{
	struct inpcb *inp = inp_of(so);
	if (inp == nullptr)
		return ECONNRESET;
	INP_WLOCK(inp);
	int e = ECONNRESET;
	if (!dead(inp)) {
		tcp_output(tp_of(inp));
		e = 0;
	}
	INP_WUNLOCK(inp);
	return e;
}

// An urgent byte goes in whatever room is left; the socket layer bounds
// how far a send may overrun the buffer.
void append_oob(struct socket *so, struct mbuf *m)
{
	struct sockbuf *sb = &so->so_snd;
	SOCKBUF_LOCK(sb);
	sbappendstream_locked(sb, m);
	SOCKBUF_UNLOCK(sb);
}

int connect_with_data(struct tcpcb *tp, struct sockaddr *nam, struct thread *td)
{
	if (int e = tcp_connect(tp, nam, td))
		return e;
	// The peer has not announced a window yet, so 4096 bytes are assumed to let data follow the
	// open.
	tp->snd_wnd = CONNECT_WINDOW;
	tcp_mss(tp, -1);
	return 0;
}

// Takes over m on every path: it is either freed or placed in the send buffer. On return, *list
// says whether the list lock is still held.
int send_locked(struct socket *so, struct inpcb *inp, int flags, struct mbuf *m,
		struct sockaddr *nam, struct thread *td, bool *list)
{
	struct tcpcb *tp = tp_of(inp);
	bool unconnected = tp->state == TCPS_CLOSED || tp->state == TCPS_LISTEN;
	if (nam != nullptr && unconnected) {
		// Checked before the data is queued, because afterwards the mbuf belongs to the send
		// buffer and can no longer be freed here.
		if (int e = check_address(nam)) {
			m_freem(m);
			return e;
		}
	}
	if (!(flags & PRUS_OOB)) {
		sbappendstream(&so->so_snd, m);
		if (nam != nullptr && unconnected) {
			if (int e = connect_with_data(tp, nam, td))
				return e;
		}
		if (flags & PRUS_EOF) {
			socantsendmore(so);
			tp = tcp_usrclosed(tp);
			// The record is gone; *list is still set, so the caller releases the list lock.
			if (tp == nullptr)
				return 0;
		}
		// Connecting and closing are done, so the list lock is released before output to let other
		// connections proceed. Clearing *list stops the caller from unlocking it twice.
		if (*list) {
			INP_INFO_WUNLOCK(&tcbinfo);
			*list = false;
		}
		if (inp->inp_vflag & INP_DROPPED)
			return 0;
		// Tells this one tcp_output() call that more data is coming, so a short segment may wait;
		// the flag is cleared straight after.
		if (flags & PRUS_MORETOCOME)
			tp->flags |= TF_MORETOCOME;
		int e = tcp_output(tp);
		tp->flags &= ~TF_MORETOCOME;
		return e;
	}
	append_oob(so, m);
	if (nam != nullptr && unconnected) {
		if (int e = connect_with_data(tp, nam, td))
			return e;
	}
	if (*list) {
		INP_INFO_WUNLOCK(&tcbinfo);
		*list = false;
	}
	// Points one past the last queued byte: with snd_una at 5000 and 101 bytes queued it is 5101.
	// It must follow the connect, which resets snd_una and snd_up.
	tp->snd_up = tp->snd_una + so->so_snd.sb_bytes;
	// Lets the urgent byte go out even against a closed window, for this call alone.
	tp->flags |= TF_FORCEDATA;
	int e = tcp_output(tp);
	tp->flags &= ~TF_FORCEDATA;
	return e;
}

int tcp_usr_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam,
		 struct mbuf *control, struct thread *td)
{
	struct inpcb *inp = inp_of(so);
	if (inp == nullptr) {
		m_freem(m);
		m_freem(control);
		return EINVAL;
	}
	// Decided before the PCB is locked, as the list lock has to come first. An implied connect or
	// a close needs it; plain data does not.
	bool list = nam != nullptr || (flags & PRUS_EOF);
	if (list)
		INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(inp);
	int e;
	if (dead(inp)) {
		m_freem(m);
		m_freem(control);
		e = EINVAL;
	} else if (control != nullptr && control->m_len != 0) {
		m_freem(m);
		m_freem(control);
		e = ECONNRESET;
	} else {
		m_freem(control);
		e = send_locked(so, inp, flags, m, nam, td, &list);
	}
	INP_WUNLOCK(inp);
	if (list)
		INP_INFO_WUNLOCK(&tcbinfo);
	return e;
}

// The user lets go of the socket: a live connection is dropped (abort)
// or disconnected (close), and TCP keeps the socket while it needs it.
void user_let_go(struct socket *so, bool abort)
{
	struct inpcb *inp = lock_both(so);
	if (inp == nullptr)
		return;
	if (!dead(inp) && abort)
		tcp_drop(tp_of(inp), ECONNABORTED);
	else if (!dead(inp))
		tcp_disconnect(tp_of(inp));
	// Must come after the drop or disconnect, because INP_DROPPED then shows whether TCP still
	// needs the socket.
	keep_socket(so, inp);
	in_pcbgroup_update(inp);
	unlock_both(inp);
}

void tcp_usr_abort(struct socket *so)
{
	user_let_go(so, true);
}

void tcp_usr_close(struct socket *so)
{
	user_let_go(so, false);
}

int tcp_usr_rcvoob(struct socket *so, struct mbuf *m, int flags)
{
	struct inpcb *inp = inp_of(so);
	if (inp == nullptr)
		return ECONNRESET;
	INP_WLOCK(inp);
	int e = ECONNRESET;
	if (!dead(inp)) {
		struct tcpcb *tp = tp_of(inp);
		// EINVAL covers three cases: no urgent data has been announced, the byte is delivered
		// inline with the stream, or it was already taken (bit 2).
		if ((so->so_oobmark == 0 && !(so->so_rcv.sb_state & SBS_RCVATMARK)) ||
		    (so->so_options & SO_OOBINLINE) || (tp->oob_flags & 2)) {
			e = EINVAL;
		} else if (!(tp->oob_flags & 1)) {
			e = EWOULDBLOCK;
		} else {
			m->m_len = 1;
			*mtod(m, uint8_t *) = tp->oob_byte;
			// Only bit 1 is set here, so the exclusive-or turns 1 into 2, from "held" to "taken".
			// A peek leaves it readable.
			if (!(flags & MSG_PEEK))
				tp->oob_flags ^= 3;
			e = 0;
		}
	}
	INP_WUNLOCK(inp);
	return e;
}

struct pr_usrreqs tcp_usrreqs = [] {
	// Value-initialised, so entries not assigned below stay null.
	struct pr_usrreqs u{};
	u.pru_abort = tcp_usr_abort;
	u.pru_accept = tcp_usr_accept;
	u.pru_attach = tcp_usr_attach;
	u.pru_bind = tcp_usr_bind;
	u.pru_connect = tcp_usr_connect;
	u.pru_connect2 = pru_connect2_notsupp;
	u.pru_control = [](struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
			   struct thread *td) { return in_control(so, cmd, data, (ifl_t *)ifp, td); };
	u.pru_detach = tcp_usr_detach;
	u.pru_disconnect = tcp_usr_disconnect;
	u.pru_listen = tcp_usr_listen;
	u.pru_peeraddr = in_getpeeraddr;
	u.pru_rcvd = tcp_usr_rcvd;
	u.pru_rcvoob = tcp_usr_rcvoob;
	u.pru_send = tcp_usr_send;
	u.pru_sense = pru_sense_null;
	u.pru_shutdown = tcp_usr_shutdown;
	u.pru_sockaddr = in_getsockaddr;
	u.pru_sosend = sosend;
	u.pru_soreceive = soreceive;
	u.pru_sopoll = sopoll;
	u.pru_sosetlabel = in_pcbsosetlabel;
	u.pru_close = tcp_usr_close;
	return u;
}();

} // extern "C"

// TCP-level socket options.

namespace {

constexpr int INFO_LEN = 236;
constexpr int MSS_REC_MIN = 12, MSS_REC_MAX = 232;
constexpr int LOG_DEBUG_PRI = 7;
constexpr int DIGEST_KEY_MAX = 80;

// The digest-key option's value: addresses in network order.
struct tcp_digest_key_req {
	uint32_t laddr, faddr;
	uint16_t table;
	uint16_t len;
	uint8_t key[DIGEST_KEY_MAX];
};
// Callers pass this layout as raw bytes: 4 + 4 + 2 + 2 + 80, with no padding.
static_assert(sizeof(struct tcp_digest_key_req) == 92);

bool keepalives_apply(struct socket *so)
{
	return tcp_always_keepalive || (so->so_options & SO_KEEPALIVE);
}

// Returns the masked bit itself, not 1, so callers should test for nonzero.
int flag_get(struct tcpcb *tp, uint32_t bit)
{
	return (int)(tp->flags & bit);
}

void flag_set(struct tcpcb *tp, uint32_t bit, int v)
{
	if (v != 0)
		tp->flags |= bit;
	else
		tp->flags &= ~bit;
}

bool connected(struct socket *so)
{
	return (so->so_state & SS_CONNECTED) != 0;
}

// Milliseconds to ticks, refusing what does not fit the signed word.
int ms_to_ticks(int v, int32_t *out)
{
	// The bound is on the product before the division, which keeps the int arithmetic below from
	// overflowing. With hz at 1000, 2147483 ms is accepted and 2147484 is refused.
	if (v <= 0 || (int64_t)v * hz > INT32_MAX)
		return EINVAL;
	*out = v * hz / 1000;
	return 0;
}

// The probes' whole time (interval times count) is a tick count too.
bool idle_fits(int32_t intvl, int count)
{
	// Multiplied in 64 bits, so the test itself cannot overflow.
	return (int64_t)intvl * count <= INT32_MAX;
}

// The whole system shares one replication_sock. Setting the option replaces the current holder;
// clearing it from a socket that is not the holder leaves the pointer alone and logs the mismatch.
int set_replication(struct socket *so, struct inpcb *inp, int v)
{
	if (v != 0) {
		inp->inp_flags3 |= INP3_REPL_SOCK;
		replication_sock = so;
		return 0;
	}
	inp->inp_flags3 &= ~INP3_REPL_SOCK;
	if (replication_sock == so)
		replication_sock = nullptr;
	else
		kern_log(LOG_DEBUG_PRI, "UNREGISTER_REPLICATION_SOCK, out of sync.\n");
	return 0;
}

int set_int_option(struct socket *so, struct inpcb *inp, int name, int v)
{
	struct tcpcb *tp = tp_of(inp);
	switch (name) {
	case TCP_NODELAY:
		flag_set(tp, TF_NODELAY, v);
		return 0;
	case TCP_NOOPT:
		flag_set(tp, TF_NOOPT, v);
		return 0;
	case TCP_NOPUSH:
		flag_set(tp, TF_NOPUSH, v);
		// Clearing the option sends whatever it was holding back.
		return v == 0 ? tcp_output(tp) : 0;
	case TCP_MAXSEG:
		// Below the floor every later division by the segment size is
		// at risk.
		if (v < TCP_MINMSS_FLOOR)
			return EINVAL;
		// Before the connection exists the value is just stored; on a live one the segment size is
		// worked out again.
		tp->max_seg = (uint32_t)v;
		if (connected(so))
			tcp_msseval(tp);
		return 0;
	case TCP_PATH_MTU: {
		// The old setting is kept so that the segment size is recomputed only on a real change,
		// not when the same value is set again.
		bool was = tp->flags & TF_PMTUD;
		flag_set(tp, TF_PMTUD, v);
		if (was != ((tp->flags & TF_PMTUD) != 0) && connected(so))
			tcp_msseval(tp);
		return 0;
	}
	case TCP_SCOPE_IFL_SET:
		if (v < 0)
			return EINVAL;
		tp->scope_ifl_set = (uint8_t)v;
		return 0;
	case TCP_KA_IDLE:
	case TCP_KA_INTERVAL: {
		int32_t t;
		if (int e = ms_to_ticks(v, &t))
			return e;
		// The interval is checked against the current count, and the count below against the
		// current interval, so max_idle fits whichever is set last.
		if (name == TCP_KA_INTERVAL && !idle_fits(t, tp->keep_count))
			return EINVAL;
		*(name == TCP_KA_IDLE ? &tp->keep_idle : &tp->keep_intvl) = t;
		tcp_reset_keepalive_timer(tp);
		return 0;
	}
	case TCP_KA_COUNT:
		if (v <= 0 || !idle_fits(tp->keep_intvl, v))
			return EINVAL;
		tp->keep_count = v;
		tcp_reset_keepalive_timer(tp);
		return 0;
	case TCP_REPLICATION_SOCK:
		return set_replication(so, inp, v);
	default:
		return ENOPROTOOPT;
	}
}

int get_int_option(struct socket *, struct inpcb *inp, int name, int *v)
{
	struct tcpcb *tp = tp_of(inp);
	switch (name) {
	case TCP_NODELAY:
		*v = flag_get(tp, TF_NODELAY);
		return 0;
	case TCP_MAXSEG:
		*v = (int)tp->offer_mss;
		return 0;
	case TCP_NOPUSH:
		*v = flag_get(tp, TF_NOPUSH);
		return 0;
	case TCP_NOOPT:
		*v = flag_get(tp, TF_NOOPT);
		return 0;
	case TCP_PATH_MTU:
		*v = flag_get(tp, TF_PMTUD);
		return 0;
	case TCP_SCOPE_IFL:
		*v = (int)tp->scope_ifl_idx;
		return 0;
	case TCP_SCOPE_IFL_SET:
		*v = tp->scope_ifl_set;
		return 0;
	case TCP_CONN_STATE:
		*v = tp->state;
		return 0;
	// Converted in 64 bits: 7200000 ticks times 1000 does not fit in 32.
	case TCP_KA_IDLE:
		*v = (int)((int64_t)tp->keep_idle * 1000 / hz);
		return 0;
	case TCP_KA_INTERVAL:
		*v = (int)((int64_t)tp->keep_intvl * 1000 / hz);
		return 0;
	case TCP_KA_COUNT:
		*v = tp->keep_count;
		return 0;
	case TCP_REPLICATION_SOCK:
		*v = inp->inp_flags3 & INP3_REPL_SOCK;
		return 0;
	default:
		return ENOPROTOOPT;
	}
}

// Must list the same names as set_int_option(). An option added only there would be refused with
// ENOPROTOOPT before its value is read.
bool set_needs_value(int name)
{
	switch (name) {
	case TCP_NODELAY:
	case TCP_MAXSEG:
	case TCP_NOPUSH:
	case TCP_NOOPT:
	case TCP_PATH_MTU:
	case TCP_SCOPE_IFL_SET:
	case TCP_KA_IDLE:
	case TCP_KA_INTERVAL:
	case TCP_KA_COUNT:
	case TCP_REPLICATION_SOCK:
		return true;
	default:
		return false;
	}
}

bool is_keepalive_option(int name)
{
	return name == TCP_KA_IDLE || name == TCP_KA_INTERVAL || name == TCP_KA_COUNT;
}

// The per-table MSS record: its length decides its form.
int check_mss_record(const uint8_t *rec, size_t len)
{
	if (len < MSS_REC_MIN || len > MSS_REC_MAX)
		return EMSGSIZE;
	uint16_t kind;
	// memcpy because the record is a byte array with no promised alignment; the value is in host
	// order.
	memcpy(&kind, rec + 8, 2);
	if (len == MSS_REC_MIN)
		return kind == 1 ? 0 : EMSGSIZE;
	// The long form carries its extra length in byte 10: a value of 28 requires exactly 40 bytes
	// in total.
	return kind == 2 && len == (size_t)MSS_REC_MIN + rec[10] ? 0 : EMSGSIZE;
}

int set_table_mss(struct socket *so, struct sockopt *sopt)
{
	size_t len = sopt->sopt_valsize;
	// Bounds the copy into the stack buffer, so it must come before sooptcopyin().
	if (len < MSS_REC_MIN || len > MSS_REC_MAX)
		return EMSGSIZE;
	uint8_t rec[MSS_REC_MAX];
	if (int e = sooptcopyin(sopt, rec, len, len))
		return e;
	if (int e = check_mss_record(rec, len))
		return e;
	// The copy-in and the allocation happen before the PCB is locked, as copying from user memory
	// may sleep.
	struct mbuf *m = nullptr;
	if (len > MSS_REC_MIN) {
		if (mbuf_throttle(M_NOWAIT, MT_DATA) != 0 ||
		    (m = m_get(M_NOWAIT, MT_DATA)) == nullptr)
			return ENOBUFS;
		memcpy(mtod(m, uint8_t *), rec, len);
		m->m_len = (int)len;
	}
	struct inpcb *inp = inp_of(so);
	INP_WLOCK(inp);
	int e = ECONNRESET;
	if (!dead(inp))
		e = tcpmss_set_mssinfo(tp_of(inp), m != nullptr ? mtod(m, uint8_t *) : rec, (int)len);
	INP_WUNLOCK(inp);
	// The mbuf is only a carrier for the call above and is freed here; for the short form it is
	// null, which m_freem() accepts.
	m_freem(m);
	return e;
}

int set_digest_key(struct sockopt *sopt)
{
	// A request without a thread comes from the kernel itself and skips the privilege check.
	if (sopt->sopt_td != nullptr) {
		if (int e = priv_check(sopt->sopt_td, PRIV_ROOT))
			return e;
	}
	struct tcp_digest_key_req r;
	if (int e = sooptcopyin(sopt, &r, sizeof r, sizeof r))
		return e;
	// Must precede tcp_setkey(), which is given r.len as the length of an 80-byte array.
	if (r.len > DIGEST_KEY_MAX)
		return EINVAL;
	int e = tcp_setkey(r.table, r.laddr, r.faddr, r.key, r.len);
	// Wipes the key from the stack. Without volatile the compiler could drop these stores, since r
	// is not read again.
	for (volatile uint8_t *p = r.key; p < r.key + sizeof r.key; p++)
		*p = 0;
	return e;
}

// Entered without the PCB lock, because copying the value in may sleep. Options with their own
// record formats are split off first; the rest take one int.
int tcp_set(struct socket *so, struct sockopt *sopt)
{
	int name = sopt->sopt_name;
	if (name == TCP_TABLE_MSS)
		return set_table_mss(so, sopt);
	if (name == TCP_DIGEST_KEY)
		return set_digest_key(sopt);
	if (name == TCP_INFO)
		return EINVAL;
	if (!set_needs_value(name))
		return ENOPROTOOPT;
	if (is_keepalive_option(name) && !keepalives_apply(so))
		return EINVAL;
	if (name == TCP_REPLICATION_SOCK && sopt->sopt_td != nullptr) {
		// One replication socket serves the system: only the privileged
		// may take it over.
		if (int e = priv_check(sopt->sopt_td, PRIV_ROOT))
			return e;
	}
	int v;
	if (int e = sooptcopyin(sopt, &v, sizeof v, sizeof v))
		return e;
	struct inpcb *inp = inp_of(so);
	INP_WLOCK(inp);
	// The lock was not held during the copy, so the connection may have ended since
	// tcp_ctloutput() looked; it is checked again.
	int e = dead(inp) ? ECONNRESET : set_int_option(so, inp, name, v);
	INP_WUNLOCK(inp);
	return e;
}

// Entered with the PCB locked. Values are gathered into locals and the lock is released before the
// copy-out, which may sleep.
int tcp_get(struct socket *so, struct inpcb *inp, struct sockopt *sopt)
{
	if (sopt->sopt_name == TCP_INFO) {
		uint8_t rec[INFO_LEN];
		tcp_fill_info(tp_of(inp), rec);
		INP_WUNLOCK(inp);
		return sooptcopyout(sopt, rec, sizeof rec);
	}
	int v = 0;
	int e = get_int_option(so, inp, sopt->sopt_name, &v);
	INP_WUNLOCK(inp);
	return e != 0 ? e : sooptcopyout(sopt, &v, sizeof v);
}

} // namespace

extern "C" {

// out must have room for INFO_LEN bytes. Fields not filled in read as zero.
void tcp_fill_info(struct tcpcb *tp, void *out)
{
	auto *p = (uint8_t *)out;
	memset(p, 0, INFO_LEN);
	p[0] = (uint8_t)tp->state;
	const uint32_t ts = TF_REQ_TSTMP | TF_RCVD_TSTMP, ws = TF_REQ_SCALE | TF_RCVD_SCALE;
	// An option counts as in use only when both sides asked for it; the same goes for window
	// scaling below.
	if ((tp->flags & ts) == ts)
		p[5] |= 1;
	if (tp->sack_on)
		p[5] |= 2;
	if ((tp->flags & ws) == ws) {
		p[5] |= 4;
		// Two shifts share a byte, send in the low half and receive in the high: send 7 and
		// receive 3 give 0x37.
		p[6] = (uint8_t)((tp->snd_wind_shift & 0xf) | (tp->rcv_wind_shift << 4));
	}
	const uint32_t words[6] = {tp->ssthresh, tp->cwnd,	   tp->rcv_wnd,
				   tp->snd_wnd,	 tp->inflight_wnd, tp->peer_mss};
	// The first two words land at offsets 76 to 83 and the other four at 96 to 111; the gap
	// between stays zero.
	memcpy(p + 76, words, 8);
	memcpy(p + 96, words + 2, 16);
}

int tcp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = inp_of(so);
	if (inp == nullptr)
		return ECONNRESET;
	if (sopt->sopt_level != IPPROTO_TCP)
		return ip_ctloutput != nullptr ? ip_ctloutput(so, sopt) : ENOPROTOOPT;
	INP_WLOCK(inp);
	if (dead(inp)) {
		INP_WUNLOCK(inp);
		return ECONNRESET;
	}
	// A get keeps the lock and tcp_get() releases it; a set gives it up first.
	if (sopt->sopt_dir == SOPT_GET)
		return tcp_get(so, inp, sopt);
	INP_WUNLOCK(inp);
	if (sopt->sopt_dir != SOPT_SET)
		return EOPNOTSUPP;
	return tcp_set(so, sopt);
}

} // extern "C"
