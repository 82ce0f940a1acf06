// Socket options with this system's own, the option copy routines, poll
// and the kqueue filters, accept filters, and the socket file operations.

#include "socket_fixture.h"

#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/filio.h"
#include "sys/poll.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/sockio.h"

using namespace sotest;

extern "C" {
int soo_read(struct file *, struct uio *, struct ucred *, int, struct thread *);
int soo_write(struct file *, struct uio *, struct ucred *, int, struct thread *);
int soo_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *);
int soo_stat(struct file *, struct stat *, struct ucred *, struct thread *);
int soo_close(struct file *, struct thread *);
int soo_poll(struct file *, int, struct ucred *, struct thread *);
}

namespace {

class SocketOpt : public SocketTest {
protected:
	int set(struct socket *so, int name, const void *v, size_t len, int level = SOL_SOCKET)
	{
		return so_setsockopt(so, level, name, const_cast<void *>(v), len);
	}
	int seti(struct socket *so, int name, int v) { return set(so, name, &v, sizeof(v)); }
	int get(struct socket *so, int name, void *v, size_t *len, int level = SOL_SOCKET)
	{
		struct sockopt s{};
		s.sopt_dir = SOPT_GET;
		s.sopt_level = level;
		s.sopt_name = name;
		s.sopt_val = v;
		s.sopt_valsize = (uint32_t)*len;
		int e = sogetopt(so, &s);
		*len = s.sopt_valsize;
		return e;
	}
	// The int value, or -1000 - errno.
	int geti(struct socket *so, int name)
	{
		int v = 0;
		size_t len = sizeof(v);
		int e = get(so, name, &v, &len);
		return e != 0 ? -1000 - e : v;
	}
};

TEST_F(SocketOpt, FlagOptionsSetAndReadTheirBit)
{
	struct socket *so = mk(SOCK_STREAM);
	int flags[] = {SO_DEBUG,      SO_REUSEADDR,      SO_KEEPALIVE, SO_DONTROUTE,  SO_BROADCAST,
		       SO_USE_LOOPBACK, SO_OOBINLINE,    SO_REUSE_PORT, SO_RECV_TIMESTAMP,
		       SO_NO_SIGPIPE, SO_BIN_TIME,       SO_PROTO_4000, SO_PROTO_80000,
		       SO_PROTO_200000};
	for (int f : flags) {
		SCOPED_TRACE(f);
		int calls = W.ctloutputs;
		EXPECT_EQ(0, seti(so, f, 7));
		EXPECT_EQ(calls + 1, W.ctloutputs); // the protocol hears of it
		EXPECT_EQ(f, geti(so, f));           // the bit, not 1
		EXPECT_EQ(0, seti(so, f, 0));
		EXPECT_EQ(0, geti(so, f));
	}
	EXPECT_EQ(0, seti(so, SO_PROTO_100000, 1));
	EXPECT_TRUE(so->so_options & SO_PROTO_100000);
	EXPECT_EQ(-1000 - ENOPROTOOPT, geti(so, SO_PROTO_100000));
	EXPECT_EQ(-1000 - ENOPROTOOPT, geti(so, SO_CLOSE_ON_DISCONNECT));
	EXPECT_EQ(-1000 - ENOPROTOOPT, geti(so, SO_PCB_DSCP));
	EXPECT_EQ(ENOPROTOOPT, seti(so, SO_ACCEPTCONN, 1));
	EXPECT_EQ(ENOPROTOOPT, seti(so, SO_RTS_ASYNC, 1));
	EXPECT_EQ(ENOPROTOOPT, seti(so, 0x7777, 1));
	soclose(so);
}

TEST_F(SocketOpt, ValueOptionEdges)
{
	struct socket *so = mk(SOCK_STREAM);
	struct {
		int name;
		int value;
		int want_set;
		int want_get; // after the set; -1000 - errno for a refused read
	} rows[] = {
	    {SO_SEND_PRIO, 4, EINVAL, 0},
	    {SO_SEND_PRIO, 3, 0, 3},
	    {SO_SEND_PRIO, -5, 0, -5},        // signed comparison
	    {SO_SNDLOWAT, 100000, 0, 8192},   // capped at the high-water mark
	    {SO_RCVLOWAT, 0, EINVAL, 1},
	    {SO_RCVLOWAT, 10, 0, 10},
	    {SO_RCVLOWAT, 1, 0, 1},           // 1 is the least allowed
	    {SO_SNDLOWAT, 1, 0, 1},
	    {SO_SNDBUF, 0, EINVAL, 8192},
	    {SO_SNDBUF, 0x7fffffff, ENOBUFS, 8192}, // the old reservation stays
	    {SO_SNDBUF, 4096, 0, 4096},
	    {SO_RCVBUF, 16384, 0, 16384},
	    {SO_PKT_MARK, 9, 0, SB_PKT_MARK},
	    {SO_PKT_MARK, 0, 0, 0},
	    {SO_SEC_LABEL, 1, EOPNOTSUPP, -1000 - EOPNOTSUPP},
	    {SO_PEER_SEC_LABEL, 1, ENOPROTOOPT, -1000 - EOPNOTSUPP},
	    {SO_TYPE, 1, ENOPROTOOPT, SOCK_STREAM},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.name << " " << std::dec << r.value);
		int calls = W.ctloutputs;
		EXPECT_EQ(r.want_set, seti(so, r.name, r.value));
		EXPECT_EQ(calls + (r.want_set == 0), W.ctloutputs);
		EXPECT_EQ(r.want_get, geti(so, r.name));
	}
	EXPECT_EQ((int64_t)(4096 + 16384), ui.ui_sbsize);

	// Value sizes: 3 bytes are too few, 16 are read as their first 4.
	unsigned char three[3] = {1, 0, 0};
	EXPECT_EQ(EINVAL, set(so, SO_DEBUG, three, sizeof(three)));
	int sixteen[4] = {1, 0, 0, 0};
	EXPECT_EQ(0, set(so, SO_DEBUG, sixteen, sizeof(sixteen)));
	EXPECT_EQ(SO_DEBUG, geti(so, SO_DEBUG));
	// A short buffer gets the first bytes and the size it got.
	short half = 0;
	size_t len = sizeof(half);
	EXPECT_EQ(0, get(so, SO_TYPE, &half, &len));
	EXPECT_EQ(2u, len);
	EXPECT_EQ(SOCK_STREAM, half);

	// The error is read once.
	so->so_error = EHOSTUNREACH;
	EXPECT_EQ(EHOSTUNREACH, geti(so, SO_ERROR));
	EXPECT_EQ(0, geti(so, SO_ERROR));

	struct linger l = {1, 7}, back = {};
	EXPECT_EQ(0, set(so, SO_LINGER, &l, sizeof(l)));
	len = sizeof(back);
	EXPECT_EQ(0, get(so, SO_LINGER, &back, &len));
	EXPECT_EQ(SO_LINGER, back.l_onoff);
	EXPECT_EQ(7, back.l_linger);
	EXPECT_EQ(EINVAL, set(so, SO_LINGER, &l, 4));

	// Other levels go to the protocol alone.
	W.ctloutput_answer = 99;
	EXPECT_EQ(0, seti(so, SO_DEBUG, 1)); // the socket level ignores the answer
	int v = 1;
	EXPECT_EQ(99, set(so, 1, &v, sizeof(v), 6));
	len = sizeof(v);
	EXPECT_EQ(99, get(so, 1, &v, &len, 6));
	W.ctloutput_answer = 0;
	// A protocol without a control-output function knows no other level;
	// the socket level still works and asks it nothing.
	auto saved = so->so_proto->pr_ctloutput;
	so->so_proto->pr_ctloutput = nullptr;
	EXPECT_EQ(ENOPROTOOPT, set(so, 1, &v, sizeof(v), 6));
	len = sizeof(v);
	EXPECT_EQ(ENOPROTOOPT, get(so, 1, &v, &len, 6));
	EXPECT_EQ(0, seti(so, SO_KEEPALIVE, 1));
	EXPECT_EQ(SO_KEEPALIVE, geti(so, SO_KEEPALIVE));
	so->so_proto->pr_ctloutput = saved;

	// A read with no value buffer reports the size it would give.
	struct sockopt s{};
	s.sopt_dir = SOPT_GET;
	s.sopt_level = SOL_SOCKET;
	s.sopt_name = SO_TYPE;
	s.sopt_valsize = 16;
	EXPECT_EQ(0, sogetopt(so, &s));
	EXPECT_EQ(4u, s.sopt_valsize);
	soclose(so);
}

// A buffer size set by a user is held to that user's socket-buffer limit;
// one set by kernel code (no calling thread) is not, whatever process the
// kernel happens to run in.
TEST_F(SocketOpt, BufferLimitIsTheCallersNotTheCurrentProcesss)
{
	struct proc pr{};
	mtx_init(&pr.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	pr.p_limit = lim_alloc();
	for (auto &l : pr.p_limit->pl_rlimit)
		l = {RLIM_INFINITY, RLIM_INFINITY};
	pr.p_limit->pl_rlimit[RLIMIT_SBSIZE] = {20000, 20000};
	struct thread &td = kfix::thread();
	td.td_proc = &pr;
	struct socket *so = mk(SOCK_STREAM);
	int v = 65536;
	EXPECT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_SNDBUF, &v, sizeof v));
	EXPECT_EQ(65536, geti(so, SO_SNDBUF));
	struct sockopt s{};
	s.sopt_dir = SOPT_SET;
	s.sopt_level = SOL_SOCKET;
	s.sopt_name = SO_RCVBUF;
	s.sopt_val = &v;
	s.sopt_valsize = sizeof v;
	s.sopt_td = &td;
	EXPECT_EQ(ENOBUFS, sosetopt(so, &s));
	EXPECT_EQ((int)BUFSZ, geti(so, SO_RCVBUF));
	soclose(so);
	td.td_proc = nullptr;
	lim_free(pr.p_limit);
	mtx_destroy(&pr.p_mtx);
}

TEST_F(SocketOpt, LogicalRouterIsSetOnce)
{
	struct socket *a = mk(SOCK_STREAM), *b = mk(SOCK_STREAM);
	EXPECT_EQ(255, geti(a, SO_LOGICAL_ROUTER));
	EXPECT_EQ(0, seti(a, SO_LOGICAL_ROUTER, 254));
	EXPECT_EQ(254, geti(a, SO_LOGICAL_ROUTER));
	EXPECT_EQ(EADDRINUSE, seti(a, SO_LOGICAL_ROUTER, 254));
	EXPECT_EQ(EINVAL, seti(b, SO_LOGICAL_ROUTER, 255));
	EXPECT_EQ(0, seti(b, SO_LOGICAL_ROUTER, 0));
	EXPECT_EQ(EADDRINUSE, seti(b, SO_LOGICAL_ROUTER, 3));
	// A listener's connections inherit it; the priority is not inherited.
	EXPECT_EQ(0, solisten(a, 2, nullptr));
	EXPECT_EQ(0, seti(a, SO_SEND_PRIO, 2));
	struct socket *n = sonewconn(a, SS_CONNECTED);
	ASSERT_NE(nullptr, n);
	EXPECT_EQ(254, n->so_lr_id);
	EXPECT_EQ(0, n->so_send_prio);
	EXPECT_EQ(1, geti(a, SO_LISTEN_QUEUED));
	EXPECT_EQ(0, geti(a, SO_LISTEN_PENDING));
	EXPECT_EQ(2, geti(a, SO_LISTEN_LIMIT));
	EXPECT_EQ(SO_ACCEPTCONN, geti(a, SO_ACCEPTCONN));
	EXPECT_EQ((int)(uintptr_t)a->so_pcb, geti(a, SO_PCB_HANDLE));
	soclose(a);
	soclose(b);
}

TEST_F(SocketOpt, DscpOnlyForInternetLikeSockets)
{
	struct {
		int type, proto;
		int want;
	} rows[] = {
	    {SOCK_DGRAM, 0, EINVAL}, // not stream, not protocol 6, not an internet family
	    {SOCK_DGRAM, 6, 0},
	    {SOCK_STREAM, 0, 0},
	};
	for (auto &r : rows) {
		struct socket *so = mk(r.type, r.proto);
		EXPECT_EQ(r.want, seti(so, SO_PCB_DSCP, 1));
		EXPECT_EQ(r.want == 0, (so->so_options & SO_PCB_DSCP) != 0);
		soclose(so);
	}
	// A datagram socket of the internet families (UDP-like: not stream,
	// not protocol 6) may have it.
	int saved = loopdomain.dom_family;
	for (int fam : {AF_INET, 28, AF_LOCAL}) {
		SCOPED_TRACE(fam);
		struct socket *so = mk(SOCK_DGRAM);
		loopdomain.dom_family = fam;
		int want = fam == AF_LOCAL ? EINVAL : 0;
		EXPECT_EQ(want, seti(so, SO_PCB_DSCP, 1));
		loopdomain.dom_family = saved;
		soclose(so);
	}
}

TEST_F(SocketOpt, TimeoutsInTicks)
{
	struct socket *so = mk(SOCK_STREAM);
	struct {
		int32_t sec, usec;
		int want;
		int ticks;
	} rows[] = {
	    {0, 1, 0, 1},                       // rounds up to one tick
	    {2, 0, 0, 2 * hz},
	    {1, 500000, 0, hz + 500000 / tick},
	    {0, 0, 0, 0},
	    {-1, 0, EDOM, 0},
	    {0, 1000000, EDOM, 0},
	    {0, -1, EDOM, 0},
	    {0x7fffffff / hz + 1, 0, EDOM, 0},
	    {0x7fffffff / hz, 0, 0, 0x7fffffff / hz * hz}, // the largest allowed
	    {0, 999999, 0, 999999 / tick},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.sec << "." << r.usec);
		so->so_rcv.sb_timeo = 0;
		struct timeval tv = {r.sec, r.usec};
		EXPECT_EQ(r.want, set(so, SO_RCVTIMEO, &tv, sizeof(tv)));
		EXPECT_EQ(r.ticks, so->so_rcv.sb_timeo);
	}
	EXPECT_EQ(EINVAL, seti(so, SO_SNDTIMEO, 0)); // 4 bytes are too few
	struct timeval tv = {3, 250000};
	EXPECT_EQ(0, set(so, SO_SNDTIMEO, &tv, sizeof(tv)));
	struct timeval back = {};
	size_t len = sizeof(back);
	EXPECT_EQ(0, get(so, SO_SNDTIMEO, &back, &len));
	EXPECT_EQ(3, back.tv_sec);
	EXPECT_EQ(250000 / tick * tick, back.tv_usec);
	soclose(so);
}

TEST_F(SocketOpt, OptionMbufChains)
{
	struct {
		uint32_t size;
		std::string layout;
	} rows[] = {{100, "1100"},
		    {232, "1232"},
		    {300, "1C300"},
		    {2500, "1C2048,1C452"},
		    {2049, "1C2048,11"}};
	for (auto &r : rows) {
		std::string in(r.size, 0), out(r.size, 0);
		for (size_t i = 0; i < in.size(); i++)
			in[i] = (char)(i * 7);
		struct sockopt s{};
		s.sopt_val = in.data();
		s.sopt_valsize = r.size;
		struct mbuf *m = nullptr;
		ASSERT_EQ(0, soopt_getm(&s, &m));
		int lead;
		EXPECT_EQ(r.layout, layout_of(m, &lead));
		ASSERT_EQ(0, soopt_mcopyin(&s, m));
		EXPECT_EQ(0u, s.sopt_valsize);
		s.sopt_val = out.data();
		s.sopt_valsize = r.size;
		ASSERT_EQ(0, soopt_mcopyout(&s, m));
		EXPECT_EQ(r.size, s.sopt_valsize);
		EXPECT_EQ(in, out);
		// Too small a buffer for the chain: refused, and the chain freed.
		s.sopt_val = out.data();
		s.sopt_valsize = r.size - 1;
		EXPECT_EQ(EINVAL, soopt_mcopyout(&s, m));
	}
	// No value: nothing to copy, either way.
	struct sockopt s{};
	s.sopt_valsize = 100;
	struct mbuf *m = nullptr;
	ASSERT_EQ(0, soopt_getm(&s, &m));
	EXPECT_EQ(0, soopt_mcopyin(&s, m));
	EXPECT_EQ(0, soopt_mcopyout(&s, m));
	m_freem(m);
}

// A caller's thread means user memory: copies go through copyin and
// copyout, and a fault is the call's error (the chain freed with it).
TEST_F(SocketOpt, UserValuesFaultAsErrors)
{
	void *bad = (void *)16; // the first page faults
	struct sockopt s{};
	s.sopt_td = &kfix::thread();
	s.sopt_val = bad;
	s.sopt_valsize = 4;
	int v = 0;
	EXPECT_EQ(EFAULT, sooptcopyin(&s, &v, sizeof v, sizeof v));
	EXPECT_EQ(EFAULT, sooptcopyout(&s, &v, sizeof v));
	s.sopt_valsize = 300;
	struct mbuf *m = nullptr;
	ASSERT_EQ(0, soopt_getm(&s, &m));
	EXPECT_EQ(EFAULT, soopt_mcopyin(&s, m));
	s.sopt_valsize = 300;
	m = nullptr;
	ASSERT_EQ(0, soopt_getm(&s, &m));
	EXPECT_EQ(EFAULT, soopt_mcopyout(&s, m));
	// The fixture's tear-down finds every mbuf given back.
	struct socket *so = mk(SOCK_STREAM);
	s = {};
	s.sopt_dir = SOPT_SET;
	s.sopt_level = SOL_SOCKET;
	s.sopt_name = SO_KEEPALIVE;
	s.sopt_td = &kfix::thread();
	s.sopt_val = bad;
	s.sopt_valsize = 4;
	EXPECT_EQ(EFAULT, sosetopt(so, &s));
	EXPECT_EQ(0, so->so_options & SO_KEEPALIVE);
	s.sopt_dir = SOPT_GET;
	EXPECT_EQ(EFAULT, sogetopt(so, &s));
	soclose(so);
}

// --- Polling and the kqueue filters ---------------------------------------------------

class SocketPoll : public SocketOpt {
protected:
	int poll(struct socket *so, int events)
	{
		int r = sopoll(so, events, nullptr, &kfix::thread());
		mtx_lock(&sellock);
		clear_selinfo_list(&kfix::thread());
		mtx_unlock(&sellock);
		return r;
	}
	struct Kn {
		struct kqueue kq{};
		struct file f{};
		struct knote kn{};
	};
	// Attaches a knote of the filter, checks it once and detaches it.
	int kev(struct socket *so, int filter, int sfflags, int sdata, struct knote *seen)
	{
		Kn k;
		mtx_init(&k.kq.kq_lock, "kqueue", nullptr, MTX_DEF);
		TAILQ_INIT(&k.kq.kq_head);
		k.f.f_data = so;
		k.kn.kn_kq = &k.kq;
		k.kn.kn_fp = &k.f;
		k.kn.kn_filter = (int16_t)filter;
		k.kn.kn_sfflags = sfflags;
		k.kn.kn_sdata = sdata;
		k.kn.kn_status = KN_DETACHED;
		int e = soo_kqfilter(&k.f, &k.kn);
		if (e != 0) {
			mtx_destroy(&k.kq.kq_lock);
			return -e;
		}
		struct sockbuf *sb = filter == EVFILT_READ ? &so->so_rcv : &so->so_snd;
		EXPECT_TRUE(sb->sb_flags & SB_KNOTE);
		SOCKBUF_LOCK(sb);
		int r = k.kn.kn_fop->f_event(&k.kn, 0);
		SOCKBUF_UNLOCK(sb);
		*seen = k.kn;
		k.kn.kn_fop->f_detach(&k.kn);
		EXPECT_FALSE(sb->sb_flags & SB_KNOTE);
		mtx_destroy(&k.kq.kq_lock);
		return r;
	}
};

TEST_F(SocketPoll, ConditionsForPollAndKqueue)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	struct knote kn;
	const int rd = POLLIN | POLLRDNORM, all = rd | POLLOUT | POLLPRI | POLLRDBAND;

	// Empty and connected: writable only; a waiter is recorded.
	EXPECT_EQ(POLLOUT, poll(b, all));
	EXPECT_EQ(0, poll(b, rd));
	EXPECT_EQ(0, kev(b, EVFILT_READ, 0, 0, &kn));
	EXPECT_EQ(1, kev(b, EVFILT_READ, NOTE_LOWAT, 0, &kn)); // 0 >= 0
	EXPECT_EQ(1, kev(b, EVFILT_WRITE, 0, 0, &kn));
	EXPECT_EQ((int)BUFSZ, kn.kn_data);
	EXPECT_EQ(0, kev(b, EVFILT_WRITE, NOTE_LOWAT, BUFSZ + 1, &kn));
	EXPECT_EQ(-EINVAL, kev(b, -3, 0, 0, &kn));
	// Room exactly at the send low-water mark is enough; one byte short
	// is not.
	int lowat = b->so_snd.sb_lowat;
	b->so_snd.sb_lowat = (int)BUFSZ;
	EXPECT_EQ(POLLOUT, poll(b, POLLOUT));
	EXPECT_EQ(1, kev(b, EVFILT_WRITE, 0, 0, &kn));
	b->so_snd.sb_lowat = (int)BUFSZ + 1;
	EXPECT_EQ(0, poll(b, POLLOUT));
	EXPECT_EQ(0, kev(b, EVFILT_WRITE, 0, 0, &kn));
	b->so_snd.sb_lowat = lowat;
	EXPECT_EQ(1, kev(b, EVFILT_WRITE, NOTE_LOWAT, BUFSZ, &kn)); // room == request
	// Nothing to report: the thread is recorded on the buffers asked for.
	b->so_rcv.sb_flags &= ~SB_SEL;
	b->so_snd.sb_flags &= ~SB_SEL;
	EXPECT_EQ(0, sopoll(b, POLLIN, nullptr, &kfix::thread()));
	EXPECT_EQ(&kfix::thread(), b->so_rcv.sb_sel.si_thread);
	EXPECT_TRUE(b->so_rcv.sb_flags & SB_SEL);
	EXPECT_FALSE(b->so_snd.sb_flags & SB_SEL);
	mtx_lock(&sellock);
	clear_selinfo_list(&kfix::thread());
	mtx_unlock(&sellock);
	EXPECT_EQ(nullptr, b->so_rcv.sb_sel.si_thread);
	// The read knote counts data bytes only, not control bytes.
	struct mbuf *dm = m_get(M_WAITOK, MT_DATA), *cm = m_get(M_WAITOK, MT_CONTROL);
	dm->m_len = 5;
	cm->m_len = 12;
	bzero(mtod(cm, char *), 12);
	SOCKBUF_LOCK(&b->so_rcv);
	ASSERT_NE(0, sbappendcontrol_locked(&b->so_rcv, dm, cm));
	SOCKBUF_UNLOCK(&b->so_rcv);
	kev(b, EVFILT_READ, 0, 0, &kn);
	EXPECT_EQ(5, kn.kn_data);
	sbflush(&b->so_rcv);

	// Data at the low-water mark.
	b->so_rcv.sb_lowat = 3;
	ASSERT_EQ(0, send(a, "ab"));
	EXPECT_EQ(0, poll(b, rd));
	EXPECT_EQ(0, kev(b, EVFILT_READ, 0, 0, &kn));
	EXPECT_EQ(2, kn.kn_data);
	EXPECT_EQ(1, kev(b, EVFILT_READ, NOTE_LOWAT, 2, &kn));
	ASSERT_EQ(0, send(a, "c"));
	EXPECT_EQ(rd, poll(b, rd | POLLOUT) & rd);
	EXPECT_EQ(POLLIN_IGNORE_EOF, poll(b, POLLIN_IGNORE_EOF));
	EXPECT_EQ(1, kev(b, EVFILT_READ, 0, 0, &kn));
	EXPECT_EQ("abc", recv(b, 10));

	// Urgent data.
	b->so_oobmark = 2;
	EXPECT_EQ(POLLPRI | POLLRDBAND, poll(b, all) & (POLLPRI | POLLRDBAND));
	b->so_oobmark = 0;

	// A pending error: everything fires, with data 0.
	b->so_error = EHOSTUNREACH;
	EXPECT_EQ(rd | POLLOUT, poll(b, rd | POLLOUT));
	EXPECT_EQ(1, kev(b, EVFILT_READ, 0, 0, &kn));
	EXPECT_EQ(0, kn.kn_data);
	EXPECT_EQ(POLLIN_IGNORE_EOF, poll(b, POLLIN_IGNORE_EOF));

	// End of file: readable, but not when end of file does not count; the
	// knote carries the flag and the error.
	socantrcvmore(b);
	EXPECT_EQ(1, kev(b, EVFILT_READ, 0, 0, &kn));
	EXPECT_TRUE(kn.kn_flags & EV_EOF);
	EXPECT_EQ((uint32_t)EHOSTUNREACH, kn.kn_fflags);
	b->so_error = 0;
	EXPECT_EQ(rd, poll(b, rd));
	EXPECT_EQ(0, poll(b, POLLIN_IGNORE_EOF));

	// A full send buffer with low-water mark 0 is not writable.
	lpcb(a)->hold = true;
	ASSERT_EQ(0, send(a, std::string(BUFSZ, 'x')));
	a->so_snd.sb_lowat = 0;
	EXPECT_EQ(0, sopoll(a, POLLOUT, nullptr, &kfix::thread()));
	EXPECT_EQ(&kfix::thread(), a->so_snd.sb_sel.si_thread);
	EXPECT_TRUE(a->so_snd.sb_flags & SB_SEL);
	mtx_lock(&sellock);
	clear_selinfo_list(&kfix::thread());
	mtx_unlock(&sellock);
	EXPECT_EQ(0, kev(a, EVFILT_WRITE, 0, 0, &kn));
	EXPECT_EQ(0, kev(a, EVFILT_WRITE, NOTE_LOWAT, 0, &kn));
	a->so_error = ECONNRESET; // an error fires even with no room
	EXPECT_EQ(1, kev(a, EVFILT_WRITE, 0, 0, &kn));
	a->so_error = 0;
	socantsendmore(a);
	EXPECT_EQ(1, kev(a, EVFILT_WRITE, 0, 0, &kn));
	EXPECT_TRUE(kn.kn_flags & EV_EOF);
	EXPECT_EQ(POLLOUT, poll(a, POLLOUT));
	soclose(a);
	soclose(b);

	// Unconnected: a stream socket is not writable, a datagram one is.
	struct socket *s = mk(SOCK_STREAM), *d = mk(SOCK_DGRAM);
	EXPECT_EQ(0, poll(s, POLLOUT));
	EXPECT_EQ(0, kev(s, EVFILT_WRITE, 0, 0, &kn));
	EXPECT_EQ(POLLOUT, poll(d, POLLOUT));
	soclose(s);
	soclose(d);
}

TEST_F(SocketPoll, ListenerIsReadableWithACompletedConnection)
{
	struct socket *l = listener(3);
	struct knote kn;
	EXPECT_EQ(0, poll(l, POLLIN));
	EXPECT_EQ(0, kev(l, EVFILT_READ, 0, 0, &kn));
	struct socket *n = sonewconn(l, 0);
	EXPECT_EQ(0, poll(l, POLLIN));
	soisconnected(n); // moves to the completed queue
	EXPECT_EQ(POLLIN, poll(l, POLLIN));
	EXPECT_EQ(POLLIN_IGNORE_EOF, poll(l, POLLIN_IGNORE_EOF));
	EXPECT_EQ(1, kev(l, EVFILT_READ, 0, 0, &kn));
	EXPECT_EQ(1, kn.kn_data);
	soclose(l);
}

// --- Accept filters ---------------------------------------------------------------------

int accf_calls, accf_destroys;
void accf_cb(struct socket *, void *, int) { accf_calls++; }
void *accf_create(struct socket *, char *arg) { return strcmp(arg, "bad") == 0 ? nullptr : arg; }
void accf_destroy(struct socket *) { accf_destroys++; }

struct accept_filter accf_template(const char *name)
{
	struct accept_filter f{};
	strlcpy(f.accf_name, name, sizeof(f.accf_name));
	f.accf_callback = accf_cb;
	f.accf_create = accf_create;
	f.accf_destroy = accf_destroy;
	return f;
}

class AcceptFilter : public SocketOpt {
protected:
	int set_filter(struct socket *so, const char *name, const char *arg)
	{
		struct accept_filter_arg a{};
		memcpy(a.af_name, name, std::min(strlen(name), sizeof(a.af_name)));
		strlcpy(a.af_arg, arg, sizeof(a.af_arg));
		return set(so, SO_ACCEPT_FILTER, &a, sizeof(a));
	}
};

TEST_F(AcceptFilter, SetReadBackAndRemove)
{
	accf_calls = accf_destroys = 0;
	// Names are kept for the program's life; this test's own.
	struct accept_filter t = accf_template("dataready_t1");
	int e = accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &t);
	EXPECT_TRUE(e == 0 || e == EEXIST);
	struct accept_filter cut = accf_template("abcdefghijklmno");
	e = accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &cut);
	EXPECT_TRUE(e == 0 || e == EEXIST);

	struct socket *so = mk(SOCK_STREAM);
	EXPECT_EQ(EINVAL, set_filter(so, "dataready_t1", "")); // not listening
	EXPECT_EQ(0, solisten(so, 2, nullptr));
	EXPECT_EQ(ENOENT, set_filter(so, "nosuchfilter", ""));
	EXPECT_EQ(EINVAL, set_filter(so, "dataready_t1", "bad")); // create refused
	EXPECT_FALSE(so->so_options & SO_ACCEPT_FILTER);
	struct accept_filter_arg back{};
	size_t len = sizeof(back);
	EXPECT_EQ(EINVAL, get(so, SO_ACCEPT_FILTER, &back, &len));
	int calls = W.ctloutputs;
	EXPECT_EQ(0, set_filter(so, "dataready_t1", "len=10"));
	EXPECT_TRUE(so->so_options & SO_ACCEPT_FILTER);
	EXPECT_EQ(calls + 1, W.ctloutputs); // the protocol hears of the filter
	EXPECT_EQ(EINVAL, set_filter(so, "dataready_t1", "")); // a second one
	EXPECT_EQ(calls + 1, W.ctloutputs);
	len = sizeof(back);
	EXPECT_EQ(0, get(so, SO_ACCEPT_FILTER, &back, &len));
	EXPECT_EQ(256u, len);
	EXPECT_STREQ("dataready_t1", back.af_name);
	EXPECT_STREQ("len=10", back.af_arg);

	// A connection held back: the filter's upcall runs instead of the
	// move to the completed queue.
	struct socket *n = sonewconn(so, SS_CONNECTED);
	ASSERT_NE(nullptr, n);
	EXPECT_EQ(1, so->so_pending_len); // connstatus dropped to 0
	soisconnected(n);
	EXPECT_EQ(1, accf_calls);
	EXPECT_EQ(1, so->so_pending_len);
	EXPECT_EQ(0, so->so_done_len);
	EXPECT_TRUE(n->so_rcv.sb_flags & SB_UPCALL);
	EXPECT_FALSE(n->so_options & SO_ACCEPT_FILTER);

	// Removing it calls destroy; a connection still set up under the
	// filter then completes as usual.
	struct socket *n2 = sonewconn(so, 0);
	ASSERT_NE(nullptr, n2);
	EXPECT_TRUE(n2->so_options & SO_ACCEPT_FILTER);
	EXPECT_EQ(0, set(so, SO_ACCEPT_FILTER, nullptr, 0));
	EXPECT_EQ(1, accf_destroys);
	EXPECT_FALSE(so->so_options & SO_ACCEPT_FILTER);
	EXPECT_EQ(nullptr, so->so_accf);
	soisconnected(n2);
	EXPECT_EQ(1, so->so_done_len);
	EXPECT_EQ(1, accf_calls);

	// A name of 20 characters is cut to its first 15.
	EXPECT_EQ(0, set_filter(so, "abcdefghijklmnopqrst", "x"));
	len = sizeof(back);
	EXPECT_EQ(0, get(so, SO_ACCEPT_FILTER, &back, &len));
	EXPECT_STREQ("abcdefghijklmno", back.af_name);
	EXPECT_STREQ("x", back.af_arg);
	soclose(so); // the filter goes with the listener
	EXPECT_EQ(2, accf_destroys);
}

// A filter without a create function keeps no argument string: reading
// the option back gives the name and an empty argument.
TEST_F(AcceptFilter, NoCreateFunctionNoArgument)
{
	struct accept_filter t = accf_template("plain_t3");
	t.accf_create = nullptr;
	int e = accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &t);
	EXPECT_TRUE(e == 0 || e == EEXIST);
	struct socket *so = mk(SOCK_STREAM);
	ASSERT_EQ(0, solisten(so, 2, nullptr));
	ASSERT_EQ(0, set_filter(so, "plain_t3", "given"));
	struct accept_filter_arg back{};
	size_t len = sizeof(back);
	EXPECT_EQ(0, get(so, SO_ACCEPT_FILTER, &back, &len));
	EXPECT_STREQ("plain_t3", back.af_name);
	EXPECT_STREQ("", back.af_arg);
	EXPECT_EQ(nullptr, so->so_accf->so_accept_filter_arg);
	soclose(so);
}

TEST_F(AcceptFilter, UnloadIsRefusedUnlessAllowed)
{
	struct accept_filter t = accf_template("unloadable_t2");
	int e = accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &t);
	EXPECT_TRUE(e == 0 || e == EEXIST);
	struct accept_filter *entry = accept_filt_get(t.accf_name);
	ASSERT_NE(nullptr, entry);
	EXPECT_EQ(EEXIST, accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &t));
	EXPECT_EQ(0, accept_filt_generic_mod_event(nullptr, ACCF_MOD_SHUTDOWN, &t));
	EXPECT_EQ(EOPNOTSUPP, accept_filt_generic_mod_event(nullptr, 77, &t));

	int saved = accept_filt_unloadable;
	accept_filt_unloadable = 0;
	EXPECT_EQ(EOPNOTSUPP, accept_filt_generic_mod_event(nullptr, ACCF_MOD_UNLOAD, &t));
	EXPECT_NE(nullptr, entry->accf_callback);
	int one = 1, old;
	size_t len = sizeof(old);
	EXPECT_EQ(0, kernel_sysctlbyname(&kfix::thread(), "net.inet.accf.unloadable", &old, &len,
					 &one, sizeof(one), nullptr, 0));
	EXPECT_EQ(0, accept_filt_generic_mod_event(nullptr, ACCF_MOD_UNLOAD, &t));
	EXPECT_EQ(nullptr, entry->accf_callback);
	EXPECT_EQ(entry, accept_filt_get(t.accf_name)); // still registered
	// Loading again brings the same entry back.
	EXPECT_EQ(0, accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &t));
	EXPECT_EQ(entry, accept_filt_get(t.accf_name));
	EXPECT_EQ(accf_cb, entry->accf_callback);
	char unknown[] = "never_loaded";
	EXPECT_EQ(ENOENT, accept_filt_del(unknown));
	accept_filt_unloadable = saved;
}

// --- File operations --------------------------------------------------------------------

class SocketFile : public SocketOpt {
protected:
	void SetUp() override
	{
		SocketOpt::SetUp();
		p = {};
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
		td = {};
		td.td_proc = &p;
	}
	void TearDown() override
	{
		mtx_destroy(&p.p_mtx);
		SocketOpt::TearDown();
	}
	struct file fileof(struct socket *so)
	{
		struct file f{};
		f.f_type = DTYPE_SOCKET;
		f.f_data = so;
		f.f_ops = &socketops;
		f.f_cred = &cred;
		return f;
	}
	int write(struct file *f, const std::string &data)
	{
		std::string copy = data;
		struct iovec iov;
		struct uio u = kuio(&iov, copy.data(), copy.size(), UIO_WRITE, &td);
		return f->f_ops->fo_write(f, &u, &cred, 0, &td);
	}
	struct proc p;
	struct thread td;
};

TEST_F(SocketFile, WriteAfterShutdownRaisesSigpipeUnlessAsked)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	struct file fa = fileof(a), fb = fileof(b);
	EXPECT_EQ(0, write(&fa, "hi"));
	EXPECT_FALSE(SIGISMEMBER(p.p_siglist, SIGPIPE)) << "a write that went through";
	std::string buf(8, '\0');
	struct iovec iov;
	struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ, &td);
	EXPECT_EQ(0, fb.f_ops->fo_read(&fb, &u, &cred, 0, &td));
	EXPECT_EQ(6, u.uio_resid);
	EXPECT_EQ("hi", buf.substr(0, 2));

	soshutdown(a, SHUT_WR);
	EXPECT_EQ(EPIPE, write(&fa, "x"));
	EXPECT_TRUE(SIGISMEMBER(p.p_siglist, SIGPIPE));
	SIGDELSET(p.p_siglist, SIGPIPE);
	int one = 1;
	EXPECT_EQ(0, so_setsockopt(a, SOL_SOCKET, SO_NO_SIGPIPE, &one, sizeof(one)));
	EXPECT_EQ(EPIPE, write(&fa, "x"));
	EXPECT_FALSE(SIGISMEMBER(p.p_siglist, SIGPIPE));

	EXPECT_EQ(0, fa.f_ops->fo_close(&fa, &td));
	EXPECT_EQ(&badfileops, fa.f_ops);
	EXPECT_EQ(nullptr, fa.f_data);
	fa.f_ops = &socketops;
	EXPECT_EQ(0, soo_close(&fa, &td)); // no socket left: nothing to do
	EXPECT_EQ(0, soo_close(&fb, &td));
}

TEST_F(SocketFile, StatReportsModeSizeAndOwner)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	struct file fb = fileof(b);
	ASSERT_EQ(0, send(a, std::string(10, 'z')));
	socantrcvmore(b);
	unsigned char sb[96];
	memset(sb, 0xee, sizeof(sb));
	ASSERT_EQ(0, soo_stat(&fb, (struct stat *)sb, &cred, &td));
	uint16_t mode;
	int64_t size;
	uint32_t uid, gid, blksize;
	memcpy(&mode, sb + 8, 2);
	memcpy(&uid, sb + 12, 4);
	memcpy(&gid, sb + 16, 4);
	memcpy(&size, sb + 48, 8);
	memcpy(&blksize, sb + 64, 4);
	EXPECT_EQ(0xc000 | 0444 | 0222, mode); // still holds data to read
	EXPECT_EQ(10, size);
	EXPECT_EQ(1001u, uid);
	EXPECT_EQ(20u, gid);
	EXPECT_EQ(BUFSZ, blksize);
	EXPECT_EQ(0, sb[0]); // the rest is zeroed
	EXPECT_EQ("zzzzzzzzzz", recv(b, 20));
	socantsendmore(b);
	ASSERT_EQ(0, soo_stat(&fb, (struct stat *)sb, &cred, &td));
	memcpy(&mode, sb + 8, 2);
	EXPECT_EQ(0xc000, mode);
	soclose(a);
	soclose(b);
}

// A datagram's size is its data: the sender's address queued with it
// is not counted.
TEST_F(SocketFile, StatSizeLeavesTheAddressOut)
{
	struct socket *a, *b;
	pair(SOCK_DGRAM, &a, &b);
	struct file fb = fileof(b);
	ASSERT_EQ(0, send(a, std::string(10, 'q')));
	ASSERT_GT(b->so_rcv.sb_ctl, 0u) << "the record carries an address";
	unsigned char sb[96];
	ASSERT_EQ(0, soo_stat(&fb, (struct stat *)sb, &cred, &td));
	int64_t size;
	memcpy(&size, sb + 48, 8);
	EXPECT_EQ(10, size);
	soclose(a);
	soclose(b);
}

TEST_F(SocketFile, Ioctls)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	struct file fb = fileof(b);
	int v = 1;
	EXPECT_EQ(0, soo_ioctl(&fb, FIONBIO, &v, &cred, &td));
	EXPECT_TRUE(b->so_state & SS_NONBLOCKING);
	EXPECT_EQ("E" + std::to_string(EWOULDBLOCK), recv(b, 4));
	v = 0;
	EXPECT_EQ(0, soo_ioctl(&fb, FIONBIO, &v, &cred, &td));
	EXPECT_FALSE(b->so_state & SS_NONBLOCKING);
	v = 1;
	EXPECT_EQ(0, soo_ioctl(&fb, FIOASYNC, &v, &cred, &td));
	EXPECT_TRUE(b->so_state & SS_ASYNC);
	EXPECT_TRUE(b->so_rcv.sb_flags & SB_ASYNC);
	EXPECT_TRUE(b->so_snd.sb_flags & SB_ASYNC);
	v = 0;
	EXPECT_EQ(0, soo_ioctl(&fb, FIOASYNC, &v, &cred, &td));
	EXPECT_FALSE((b->so_state & SS_ASYNC) || (b->so_rcv.sb_flags & SB_ASYNC) ||
		     (b->so_snd.sb_flags & SB_ASYNC));
	ASSERT_EQ(0, send(a, "12345"));
	EXPECT_EQ(0, soo_ioctl(&fb, FIONREAD, &v, &cred, &td));
	EXPECT_EQ(5, v);
	EXPECT_EQ(0, soo_ioctl(&fb, SIO_AT_MARK, &v, &cred, &td));
	EXPECT_EQ(0, v);
	b->so_rcv.sb_state |= SBS_RCVATMARK;
	EXPECT_EQ(0, soo_ioctl(&fb, SIO_AT_MARK, &v, &cred, &td));
	EXPECT_EQ(1, v);
	v = 0;
	EXPECT_EQ(0, soo_ioctl(&fb, FIOGETOWN, &v, &cred, &td));
	EXPECT_EQ(0, v);
	EXPECT_EQ(0, soo_ioctl(&fb, SIO_GET_PGRP, &v, &cred, &td));
	EXPECT_EQ(0, v);
	// Interface ioctls go to the interface layer (a request naming no
	// interface: EINVAL); route ioctls are refused before the protocol
	// sees them; the rest go to the protocol.
	EXPECT_EQ(EINVAL, soo_ioctl(&fb, _IOW('i', 12, int), &v, &cred, &td));
	EXPECT_EQ(EINVAL, soo_ioctl(&fb, _IOW('r', 1, int), &v, &cred, &td));
	EXPECT_EQ(0, W.controls);
	EXPECT_EQ(0, soo_ioctl(&fb, _IOW('x', 1, int), &v, &cred, &td));
	EXPECT_EQ(1, W.controls);
	EXPECT_EQ(POLLIN, soo_poll(&fb, POLLIN, &cred, &td));
	soclose(a);
	soclose(b);
}

} // namespace
