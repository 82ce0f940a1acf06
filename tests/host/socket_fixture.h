/*
 * Supplies a protocol that runs wholly in memory, so that the generic socket code can be driven
 * without a network. SetUp registers the domain, after which socreate finds an entry in loop_sw
 * and calls the lo_ functions through lo_usrreqs. Each attached socket carries an Lpcb whose peer
 * pointer decides where lo_send delivers. Tests steer the protocol and read back what it saw
 * through the global W, which SetUp clears. A test must close its sockets before TearDown, which
 * compares the counters with those taken at the start.
 */
#pragma once
// A loopback protocol family for the socket layer's tests: stream,
// datagram and sequenced-packet entries whose send appends to the peer's
// receive buffer, connections made either pairwise or through a
// listener's queues, and a fixture that checks that every socket, mbuf,
// credential reference and buffer charge comes back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "vm/uma.h"

MALLOC_DECLARE(M_SONAME);
extern "C" struct fileops socketops;
extern "C" struct mtx accept_filter_mtx;

namespace sotest {

const int LOOPFAM = 201;
const u_long BUFSZ = 8192;

// What the protocol saw of one packet handed to it.
struct Sent {
	int flags;       // pru_send flags
	int len;         // packet length
	u_int mflags;    // first mbuf's flags
	std::string layout; // per mbuf: type, P(kthdr)/C(luster), length
	int lead;        // first mbuf's leading space
	bool control;
	int options;     // the socket's options during the call
};

// Hangs off so_pcb from lo_attach to lo_detach. The peer pointer holds no reference, so lo_unlink
// has to clear it before either socket goes away.
struct Lpcb {
	struct socket *peer = nullptr;
	bool hold = false;            // keep what is sent in the own send buffer
	bool slow_disconnect = false; // disconnecting only, until told
	bool free_on_shutdown = false; // the protocol drops its reference then
};

struct World {
	std::vector<Sent> sent;
	struct socket *listener = nullptr; // connect's target
	int attach_error = 0;
	bool attach_fails_reserved = false; // fail after reserving the buffers
	int aborts = 0, rcvd = 0, controls = 0, ctloutputs = 0, shutdowns = 0;
	int ctloutput_answer = 0;
	int oob_flags = -1;                // what the last out-of-band request was given
};
inline World W;

// Null before a successful attach and after a detach.
inline Lpcb *lpcb(struct socket *so) { return static_cast<Lpcb *>(so->so_pcb); }

// Describes the chain as text: a type 1 header mbuf with 5 bytes followed by a type 1 cluster mbuf
// with 2048 gives "1P5,1C2048". An empty chain gives an empty string and a lead of 0.
inline std::string layout_of(struct mbuf *m, int *lead)
{
	std::string s;
	*lead = m != nullptr ? m_leadingspace(m) : 0;
	for (; m != nullptr; m = m->m_next) {
		if (!s.empty())
			s += ",";
		s += std::to_string(m->m_type);
		if (m->m_flags & M_PKTHDR)
			s += "P";
		if (m->m_flags & M_EXT)
			s += "C";
		s += std::to_string(m->m_len);
	}
	return s;
}

inline int lo_attach(struct socket *so, int, struct thread *)
{
	if (W.attach_error != 0)
		return W.attach_error;
	// Buffers that already have sizes keep them; otherwise both get BUFSZ.
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		int error = soreserve(so, BUFSZ, BUFSZ);
		if (error != 0)
			return error;
	}
	// Fails with the space already charged and no Lpcb made, so the caller's cleanup has to return
	// the charge. TearDown checks that through ui_sbsize.
	if (W.attach_fails_reserved)
		return EPROTONOSUPPORT;
	so->so_pcb = new Lpcb;
	return 0;
}

// Clears the link from both ends. It may be called again or on a socket without an Lpcb, and then
// does nothing.
inline void lo_unlink(struct socket *so)
{
	Lpcb *p = lpcb(so);
	if (p != nullptr && p->peer != nullptr) {
		if (lpcb(p->peer) != nullptr)
			lpcb(p->peer)->peer = nullptr;
		p->peer = nullptr;
	}
}

inline void lo_detach(struct socket *so)
{
	// Unlinking comes before the delete, or the peer would keep pointing at a socket that is going
	// away.
	lo_unlink(so);
	delete lpcb(so);
	so->so_pcb = nullptr;
}

inline int lo_bind(struct socket *, struct sockaddr *, struct thread *) { return 0; }

inline int lo_listen(struct socket *so, int backlog, struct thread *)
{
	// The check and the change to listening happen under one hold of the socket lock, so the state
	// can't change in between.
	SOCK_LOCK(so);
	int error = solisten_proto_check(so);
	if (error == 0)
		solisten_proto(so, backlog);
	SOCK_UNLOCK(so);
	return error;
}

inline void lo_join(struct socket *a, struct socket *b)
{
	lpcb(a)->peer = b;
	lpcb(b)->peer = a;
}

// A connection through the listener in W: incomplete first, then
// complete on both ends.
inline int lo_connect(struct socket *so, struct sockaddr *, struct thread *)
{
	if (W.listener == nullptr)
		return EINVAL;
	soisconnecting(so);
	// A status of 0 puts the new socket on the listener's incomplete queue; soisconnected(n) later
	// moves it to the completed one. Null means that no connection could be made, for example
	// because the queue is full.
	struct socket *n = sonewconn(W.listener, 0);
	if (n == nullptr) {
		soisdisconnected(so);
		return ENOBUFS;
	}
	// Joined before either end is marked connected, so that a connected socket has a peer to send
	// to.
	lo_join(so, n);
	soisconnected(n);
	soisconnected(so);
	return 0;
}

inline int lo_connect2(struct socket *a, struct socket *b)
{
	lo_join(a, b);
	soisconnected(a);
	soisconnected(b);
	return 0;
}

inline int lo_accept(struct socket *, struct sockaddr **nam)
{
	*nam = nullptr;
	return 0;
}

inline int lo_disconnect(struct socket *so)
{
	// The link stays in place here and the socket remains in the disconnecting state until the
	// test finishes the job.
	if (lpcb(so)->slow_disconnect) {
		soisdisconnecting(so);
		return 0;
	}
	// Read before lo_unlink, which clears it; the peer still has to be told.
	struct socket *peer = lpcb(so)->peer;
	lo_unlink(so);
	soisdisconnected(so);
	if (peer != nullptr)
		soisdisconnected(peer);
	return 0;
}

inline int lo_shutdown(struct socket *so)
{
	W.shutdowns++;
	socantsendmore(so);
	// The peer can still read what is queued and then sees end of file.
	if (lpcb(so)->peer != nullptr)
		socantrcvmore(lpcb(so)->peer);
	if (lpcb(so)->free_on_shutdown) {
		// sofree expects both locks, taken in this order, and releases them itself, so there is no
		// unlock here. The reference flag is cleared first because sofree keeps a socket that the
		// protocol still holds.
		mtx_lock(&accept_mtx);
		SOCK_LOCK(so);
		so->so_state &= ~SS_PROTO_REF;
		sofree(so);
	}
	return 0;
}

// Like lo_disconnect, but immediate even when slow_disconnect is set.
inline void lo_abort(struct socket *so)
{
	W.aborts++;
	struct socket *peer = lpcb(so)->peer;
	lo_unlink(so);
	soisdisconnected(so);
	if (peer != nullptr)
		soisdisconnected(peer);
}

inline int lo_rcvd(struct socket *, int)
{
	W.rcvd++;
	return 0;
}

// Answers with a single '!' written into the caller's mbuf, and keeps the flags for the test to
// check.
inline int lo_rcvoob(struct socket *, struct mbuf *m, int flags)
{
	W.oob_flags = flags;
	*mtod(m, char *) = '!';
	m->m_len = 1;
	return 0;
}

inline int lo_control(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	W.controls++;
	return 0;
}

inline struct sockaddr lo_addr_of(struct socket *)
{
	struct sockaddr sa{};
	// Six bytes: the length, the family and four of address data, of which the last two are zero.
	sa.sa_len = 6;
	sa.sa_family = LOOPFAM;
	sa.sa_data[0] = 'L';
	sa.sa_data[1] = 'O';
	return sa;
}

// Records the packet, picks a buffer, appends and wakes the reader. It takes over both m and
// control: they end up in the buffer or are freed on the error paths.
inline int lo_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *,
		   struct mbuf *control, struct thread *)
{
	// Recorded before the mbufs are retyped below, so the layout shows the types the socket layer
	// chose.
	Sent s{};
	s.flags = flags;
	s.len = m != nullptr ? m->m_pkthdr.len : 0;
	s.mflags = m != nullptr ? m->m_flags : 0;
	s.layout = layout_of(m, &s.lead);
	s.control = control != nullptr;
	s.options = so->so_options;
	W.sent.push_back(s);
	// The data is plain data once it arrives.
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		n->m_type = MT_DATA;
	// A held packet goes to the sender's own send buffer, where it uses up space as unacknowledged
	// data would. Otherwise it needs a peer, and without one sb is null.
	struct socket *to = lpcb(so)->hold ? so : lpcb(so)->peer;
	struct sockbuf *sb = lpcb(so)->hold ? &so->so_snd : (to ? &to->so_rcv : nullptr);
	if (sb == nullptr) {
		m_freem(m);
		m_freem(control);
		return ENOTCONN;
	}
	SOCKBUF_LOCK(sb);
	int ok = 1;
	// PR_ADDR is tested first because those records carry the sender's address as well as any
	// control data. The last two branches are reached only without control.
	if (so->so_proto->pr_flags & PR_ADDR) {
		struct sockaddr from = lo_addr_of(so);
		ok = sbappendaddr_locked(sb, &from, m, control);
	} else if (control != nullptr) {
		ok = sbappendcontrol_locked(sb, m, control);
	} else if (so->so_type == SOCK_STREAM) {
		sbappendstream_locked(sb, m);
	} else {
		sbappendrecord_locked(sb, m);
	}
	// Only the address and control appends can refuse for lack of room. They leave the chains with
	// the caller, so both are freed here.
	if (!ok) {
		SOCKBUF_UNLOCK(sb);
		m_freem(m);
		m_freem(control);
		return ENOBUFS;
	}
	// sorwakeup_locked drops the buffer lock itself, after waking sleepers, pollers and knotes on
	// the receiver. Held data has no reader to wake.
	if (sb == &so->so_snd)
		SOCKBUF_UNLOCK(sb);
	else
		sorwakeup_locked(to);
	return 0;
}

inline int lo_ctloutput(struct socket *, struct sockopt *)
{
	W.ctloutputs++;
	return W.ctloutput_answer;
}

inline struct pr_usrreqs lo_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_abort = lo_abort;
	u.pru_accept = lo_accept;
	u.pru_attach = lo_attach;
	u.pru_bind = lo_bind;
	u.pru_connect = lo_connect;
	u.pru_connect2 = lo_connect2;
	u.pru_control = lo_control;
	u.pru_detach = lo_detach;
	u.pru_disconnect = lo_disconnect;
	u.pru_listen = lo_listen;
	u.pru_rcvd = lo_rcvd;
	u.pru_rcvoob = lo_rcvoob;
	u.pru_send = lo_send;
	u.pru_sense = pru_sense_null;
	u.pru_shutdown = lo_shutdown;
	return u;
}();

inline struct protosw lo_entry(short type, short proto, short flags)
{
	struct protosw p{};
	p.pr_type = type;
	p.pr_protocol = proto;
	p.pr_flags = flags;
	p.pr_ctloutput = lo_ctloutput;
	p.pr_usrreqs = &lo_usrreqs;
	return p;
}

inline struct protosw loop_sw[4];
inline struct domain loopdomain;

class SocketTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		kfix::enter();
		fake::kmem_boot();
		kfix::sysctl_tree();
		// These set-ups outlive a test, so they run once per process; the checks below likewise
		// avoid initializing a lock twice.
		static bool inited;
		if (!inited) {
			if (!eventhandler_lists_initted)
				eventhandler_init(nullptr);
			if (zone_mbuf == nullptr)
				mbuf_init(nullptr);
			inited = true;
		}
		if (socket_zone == nullptr)
			domaininit(nullptr);
		if (!mtx_initialized(&sellock))
			selectinit(nullptr);
		if (!mtx_initialized(&accept_mtx))
			mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
		if (!mtx_initialized(&so_global_mtx))
			mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
		W = World{};
		saved_hz = hz;
		saved_tick = tick;
		// The two must agree: 100 ticks of 10000 microseconds make one second.
		hz = 100;
		tick = 10000;
		loop_sw[0] = lo_entry(SOCK_STREAM, 0, PR_NEEDS_CONNECT | PR_WANTS_RCVD);
		loop_sw[1] = lo_entry(SOCK_DGRAM, 0, PR_ATOMIC | PR_ADDR);
		loop_sw[2] = lo_entry(SOCK_SEQPACKET, 0, PR_ATOMIC | PR_NEEDS_CONNECT | PR_WANTS_RCVD);
		// A second datagram entry, told apart by its protocol number: mk(SOCK_DGRAM, 6) selects
		// it, while protocol 0 gets the one above.
		loop_sw[3] = lo_entry(SOCK_DGRAM, 6, PR_ATOMIC | PR_ADDR);
		for (struct protosw &p : loop_sw)
			p.pr_domain = &loopdomain;
		if (!mtx_initialized(&sigio_lock))
			mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
		loopdomain = {};
		loopdomain.dom_family = LOOPFAM;
		loopdomain.dom_name = "loop";
		loopdomain.dom_protosw = loop_sw;
		// One past the last entry, where the search through the table stops.
		loopdomain.dom_protoswNPROTOSW = loop_sw + 4;
		// Taken before the domain is added. TearDown puts this list head back, so the next test
		// can clear loopdomain and link it again without the list running into itself.
		saved_domains = domains;
		net_add_domain(&loopdomain);
		mbufs0 = mbstat.m_mbufs;
		clusts0 = mbstat.m_mclusts;
		open0 = numopensockets;
		// These members have no initializer, and leftover bytes could pass for an initialized
		// mutex, so they are zeroed first.
		bzero(&ui_mtx, sizeof(ui_mtx));
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		bzero(&cr_mtx, sizeof(cr_mtx));
		mtx_init(&cr_mtx, "cred", nullptr, MTX_DEF);
		ui = {};
		ui.ui_mtxp = &ui_mtx;
		ui.ui_ref = 1;
		cred = {};
		// The fixture's own reference. Sockets made with this credential add theirs, and TearDown
		// expects the count to be back at 1.
		cred.cr_ref = 1;
		cred.cr_mtxp = &cr_mtx;
		cred.cr_uid = 1001;
		cred.cr_groups[0] = 20;
		cred.cr_ngroups = 1;
		cred.cr_uidinfo = &ui;
	}
	void TearDown() override
	{
		EXPECT_EQ(open0, numopensockets) << "sockets left open";
		EXPECT_EQ(1, cred.cr_ref) << "credential references left";
		EXPECT_EQ(0, ui.ui_sbsize) << "buffer charge left";
		EXPECT_EQ(mbufs0, mbstat.m_mbufs);
		EXPECT_EQ(clusts0, mbstat.m_mclusts);
		domains = saved_domains;
		hz = saved_hz;
		tick = saved_tick;
		kfix::leave();
	}

	struct socket *mk(int type, int proto = 0)
	{
		struct socket *so = nullptr;
		EXPECT_EQ(0, socreate(LOOPFAM, &so, type, proto, &cred, &kfix::thread()));
		return so;
	}
	void pair(int type, struct socket **a, struct socket **b)
	{
		*a = mk(type);
		*b = mk(type);
		// A failure here leaves this helper but not the calling test, which carries on.
		ASSERT_EQ(0, soconnect2(*a, *b));
	}
	static struct uio kuio(struct iovec *iov, void *buf, size_t len, enum uio_rw rw,
			       struct thread *td = nullptr)
	{
		// The returned uio points at the caller's iov and buffer, so both must outlive its use.
		// UIO_SYSSPACE makes the copy treat buf as a kernel address.
		iov->iov_base = buf;
		iov->iov_len = len;
		struct uio u{};
		u.uio_iov = iov;
		u.uio_iovcnt = 1;
		u.uio_resid = (int)len;
		u.uio_segflg = UIO_SYSSPACE;
		u.uio_rw = rw;
		u.uio_td = td;
		return u;
	}
	int send(struct socket *so, const std::string &data, int flags = 0,
		 struct mbuf *control = nullptr, struct sockaddr *to = nullptr)
	{
		// The iovec needs a writable pointer, which the const argument can't give.
		std::string copy = data;
		struct iovec iov;
		struct uio u = kuio(&iov, copy.data(), copy.size(), UIO_WRITE);
		return sosend(so, to, &u, nullptr, control, flags, nullptr);
	}
	// Receives up to n bytes into *out; returns the error.
	int recv_err(struct socket *so, int n, std::string *out, int *flags = nullptr,
		     struct sockaddr **psa = nullptr, struct mbuf **control = nullptr)
	{
		std::string buf(n, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		// Flags go both ways: the request is read from *flags and the result, such as MSG_EOR, is
		// stored back. Without a pointer the request is 0.
		int fl = flags != nullptr ? *flags : 0;
		int error = soreceive(so, psa, &u, nullptr, control, &fl);
		if (flags != nullptr)
			*flags = fl;
		*out = buf.substr(0, n - u.uio_resid);
		return error;
	}
	// Receives up to n bytes; the result is the bytes, or "E<errno>".
	std::string recv(struct socket *so, int n, int *flags = nullptr,
			 struct sockaddr **psa = nullptr, struct mbuf **control = nullptr)
	{
		std::string out;
		// On an error, bytes already received are dropped in favour of the error text; recv_err
		// gives both.
		int error = recv_err(so, n, &out, flags, psa, control);
		return error != 0 ? "E" + std::to_string(error) : out;
	}
	// What the accept system call does: take the first completed
	// connection and give it a descriptor's reference.
	struct socket *accept_one(struct socket *head)
	{
		mtx_lock(&accept_mtx);
		struct socket *so = TAILQ_FIRST(&head->so_done_q);
		if (so == nullptr) {
			mtx_unlock(&accept_mtx);
			return nullptr;
		}
		TAILQ_REMOVE(&head->so_done_q, so, so_list);
		head->so_done_len--;
		so->so_queue_state &= ~SQ_COMP;
		so->so_head = nullptr;
		// The count is raised before accept_mtx is released, because the socket has just left the
		// queue and nothing else would keep it alive.
		so->so_count++;
		mtx_unlock(&accept_mtx);
		// lo_accept leaves this null, so there is no address to free.
		struct sockaddr *nam = nullptr;
		EXPECT_EQ(0, soaccept(so, &nam));
		return so;
	}
	// Does not set W.listener; a test that connects through lo_connect stores the result there
	// itself.
	struct socket *listener(int backlog)
	{
		struct socket *l = mk(SOCK_STREAM);
		EXPECT_EQ(0, solisten(l, backlog, nullptr));
		return l;
	}

	struct domain *saved_domains = nullptr;
	// Counts taken at the end of the domain set-up, which TearDown expects to find again.
	u_int mbufs0 = 0, clusts0 = 0;
	int open0 = 0;
	int saved_hz = 0, saved_tick = 0;
	struct mtx ui_mtx, cr_mtx;
	struct uidinfo ui;
	struct ucred cred;
};

} // namespace sotest
