// Socket objects through a loopback protocol of the tests' own: creation
// and its refusals, the listen queues and their backlog rule, connect and
// shutdown refusals, linger on close, the close-on-disconnect list, the
// sysctl limits and the export record.

#include "socket_fixture.h"

using namespace sotest;

namespace {

TEST_F(SocketTest, CreateAttachesAndCloseFreesEverything)
{
	struct socket *so = mk(SOCK_STREAM);
	ASSERT_NE(nullptr, so);
	EXPECT_EQ(open0 + 1, numopensockets);
	EXPECT_EQ(1, so->so_count);
	EXPECT_EQ(SOCK_STREAM, so->so_type);
	EXPECT_EQ(&loop_sw[0], so->so_proto);
	EXPECT_EQ(SO_LR_NONE, so->so_lr_id);
	EXPECT_EQ(2, cred.cr_ref);
	EXPECT_EQ(BUFSZ, so->so_snd.sb_hiwat);
	EXPECT_EQ((int64_t)(2 * BUFSZ), ui.ui_sbsize);
	uint64_t gen = so->so_gencnt;
	EXPECT_EQ(gen, so_gencnt);
	EXPECT_EQ(0, soclose(so));
	EXPECT_EQ(gen + 1, so_gencnt);
}

TEST_F(SocketTest, CreateRefusals)
{
	struct prison *some_prison = reinterpret_cast<struct prison *>(&cred);
	struct {
		int family, type, proto;
		int attach_error;
		bool jail;
		int want;
	} rows[] = {
	    {199, SOCK_STREAM, 0, 0, false, EPROTONOSUPPORT},     // no such family
	    {LOOPFAM, SOCK_RAW, 0, 0, false, EPROTONOSUPPORT},    // no such type
	    {LOOPFAM, SOCK_STREAM, 0, 0, true, EPROTONOSUPPORT},  // jailed, family not allowed
	    {LOOPFAM, SOCK_STREAM, 0, ENOBUFS, false, ENOBUFS},   // the attach fails
	    {LOOPFAM, SOCK_DGRAM, 6, 0, false, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.want);
		W.attach_error = r.attach_error;
		cred.cr_prison = r.jail ? some_prison : nullptr;
		struct socket *so = nullptr;
		EXPECT_EQ(r.want, socreate(r.family, &so, r.type, r.proto, &cred, nullptr));
		cred.cr_prison = nullptr;
		if (r.want == 0) {
			EXPECT_EQ(&loop_sw[3], so->so_proto);
			soclose(so);
		}
		EXPECT_EQ(open0, numopensockets);
		EXPECT_EQ(1, cred.cr_ref);
	}
}

// Connections queue up to one and a half times the backlog; listen's
// backlog is cut to somaxconn.
TEST_F(SocketTest, BacklogRule)
{
	int saved = somaxconn;
	somaxconn = 3;
	struct {
		int backlog;
		int limit;
		int queued; // connections that complete before one is refused
	} rows[] = {
	    {4, 3, 5},  // cut to somaxconn 3: refused once 5 > 3 x 3 / 2
	    {-1, 3, 5},
	    {2, 2, 4},  // refused once 4 > 3 x 2 / 2
	    {0, 0, 1},  // 0 <= 0 once
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.backlog);
		struct socket *l = listener(r.backlog);
		EXPECT_EQ(r.limit, l->so_queue_limit);
		EXPECT_TRUE(l->so_options & SO_ACCEPTCONN);
		W.listener = l;
		std::vector<struct socket *> clients;
		for (int i = 0; i < r.queued; i++) {
			struct socket *c = mk(SOCK_STREAM);
			EXPECT_EQ(0, soconnect(c, nullptr, nullptr)) << i;
			EXPECT_TRUE(c->so_state & SS_CONNECTED);
			clients.push_back(c);
		}
		EXPECT_EQ(r.queued, l->so_done_len);
		EXPECT_EQ(0, l->so_pending_len);
		struct socket *c = mk(SOCK_STREAM);
		EXPECT_EQ(ENOBUFS, soconnect(c, nullptr, nullptr));
		soclose(c);
		// Closing the listener aborts what it still queues.
		int aborts0 = W.aborts;
		EXPECT_EQ(0, soclose(l));
		EXPECT_EQ(aborts0 + r.queued, W.aborts);
		for (struct socket *s : clients) {
			EXPECT_TRUE(s->so_rcv.sb_state & SBS_CANTRCVMORE);
			soclose(s);
		}
	}
	somaxconn = saved;

	// backlog 4 with the default somaxconn: seven get in, the eighth not.
	struct socket *l = listener(4);
	W.listener = l;
	std::vector<struct socket *> clients;
	for (int i = 0; i < 8; i++) {
		struct socket *c = mk(SOCK_STREAM);
		EXPECT_EQ(i < 7 ? 0 : ENOBUFS, soconnect(c, nullptr, nullptr)) << i;
		clients.push_back(c);
	}
	// An accepted connection lives on with its own reference.
	struct socket *a = accept_one(l);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(6, l->so_done_len);
	EXPECT_FALSE(a->so_state & SS_NO_FILE_REF);
	EXPECT_EQ(nullptr, a->so_head);
	soclose(l);
	EXPECT_EQ(0, send(clients[0], "hi"));
	EXPECT_EQ("hi", recv(a, 5));
	soclose(a);
	for (struct socket *s : clients)
		soclose(s);
}

TEST_F(SocketTest, IncompleteQueueDropsTheOldest)
{
	struct socket *l = listener(2);
	std::vector<struct socket *> made;
	for (int i = 0; i < 5; i++)
		made.push_back(sonewconn(l, 0));
	EXPECT_EQ(2, W.aborts);           // the first two were dropped
	EXPECT_EQ(3, l->so_pending_len);
	EXPECT_EQ(made[2], TAILQ_FIRST(&l->so_pending_q));
	EXPECT_TRUE(made[4]->so_queue_state & SQ_INCOMP);
	EXPECT_EQ(l, made[4]->so_head);
	EXPECT_TRUE(made[4]->so_state & SS_NO_FILE_REF);
	EXPECT_EQ(0, made[4]->so_count);
	EXPECT_EQ(open0 + 4, numopensockets);
	soclose(l);
	EXPECT_EQ(5, W.aborts);
}

// sofree leaves a socket that something still holds: a place on the
// completed queue, a protocol reference, a descriptor's reference or its
// file; only a socket held by none of them goes.
TEST_F(SocketTest, FreeLeavesASocketSomethingStillHolds)
{
	struct socket *l = listener(4);
	struct socket *done = sonewconn(l, SS_CONNECTED);
	struct socket *inc = sonewconn(l, 0);
	ASSERT_NE(nullptr, done);
	ASSERT_NE(nullptr, inc);
	struct {
		struct socket *so;
		short state_on, state_off;
		int count;
	} rows[] = {
	    {done, 0, 0, 0},               // on the completed queue
	    {inc, SS_PROTO_REF, 0, 0},
	    {inc, 0, 0, 1},
	    {inc, 0, SS_NO_FILE_REF, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(&r - rows);
		r.so->so_state |= r.state_on;
		r.so->so_state &= ~r.state_off;
		r.so->so_count = r.count;
		mtx_lock(&accept_mtx);
		SOCK_LOCK(r.so);
		sofree(r.so);
		EXPECT_EQ(open0 + 3, numopensockets);
		r.so->so_state &= ~r.state_on;
		r.so->so_state |= r.state_off;
		r.so->so_count = 0;
	}
	EXPECT_EQ(done, TAILQ_FIRST(&l->so_done_q));
	EXPECT_EQ(1, l->so_done_len);
	mtx_lock(&accept_mtx);
	SOCK_LOCK(inc);
	sofree(inc);
	EXPECT_EQ(open0 + 2, numopensockets);
	EXPECT_EQ(0, l->so_pending_len);
	EXPECT_TRUE(TAILQ_EMPTY(&l->so_pending_q));
	soclose(l);
	EXPECT_EQ(open0, numopensockets);
}

TEST_F(SocketTest, ConnectAndShutdownRefusals)
{
	struct socket *l = listener(1);
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	struct socket *d = mk(SOCK_DGRAM);
	d->so_options |= SO_PCB_DSCP;
	W.listener = l;
	EXPECT_EQ(EOPNOTSUPP, soconnect(l, nullptr, nullptr));
	EXPECT_EQ(EISCONN, soconnect(a, nullptr, nullptr));
	EXPECT_EQ(EINVAL, soconnect(d, nullptr, nullptr));
	EXPECT_EQ(EINVAL, soshutdown(a, 3));
	EXPECT_EQ(ENOTCONN, sodisconnect(d));
	EXPECT_EQ(EINVAL, solisten(a, 5, nullptr)); // connected
	lpcb(a)->slow_disconnect = true;
	EXPECT_EQ(0, sodisconnect(a));
	EXPECT_EQ(EALREADY, sodisconnect(a));
	EXPECT_EQ(0, soshutdown(b, SHUT_RD));
	EXPECT_TRUE(b->so_rcv.sb_state & SBS_CANTRCVMORE);
	EXPECT_FALSE(b->so_snd.sb_state & SBS_CANTSENDMORE);
	EXPECT_EQ(0, W.shutdowns);
	EXPECT_EQ(0, soshutdown(b, SHUT_WR));
	EXPECT_EQ(1, W.shutdowns);
	EXPECT_EQ(EPIPE, send(b, "x"));
	for (struct socket *s : {l, a, b, d})
		soclose(s);
}

// soclose waits for the disconnect only with a linger time, and not when
// a non-blocking socket is already disconnecting.
TEST_F(SocketTest, LingerOnClose)
{
	struct {
		bool linger;
		short secs;
		bool nonblocking_disconnecting;
		bool waits;
	} rows[] = {
	    {true, 0, false, false},
	    {false, 5, false, false},
	    {true, 5, true, false},
	    {true, 5, false, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.linger << r.secs << r.nonblocking_disconnecting);
		struct socket *a, *b;
		pair(SOCK_STREAM, &a, &b);
		lpcb(a)->slow_disconnect = true;
		if (r.linger)
			a->so_options |= SO_LINGER;
		a->so_linger = r.secs;
		if (r.nonblocking_disconnecting) {
			a->so_state |= SS_NONBLOCKING;
			soisdisconnecting(a);
		}
		__pcpu[0].pc_curthread = &thread0;
		int closed = -1;
		auto k = fake::spawn("closer", 150, [&] { closed = soclose(a); });
		fake::run();
		if (r.waits) {
			ASSERT_FALSE(fake::done(k));
			EXPECT_STREQ("soclos", fake::td(k)->td_wmesg);
			soisdisconnected(a);
			EXPECT_EQ(0, fake::run());
		}
		EXPECT_TRUE(fake::done(k));
		EXPECT_EQ(0, closed);
		__pcpu[0].pc_curthread = &kfix::thread();
		soclose(b);
	}
}

TEST_F(SocketTest, CloseOnDisconnectList)
{
	int one = 1, zero = 0;
	struct socket *l = listener(5);
	EXPECT_EQ(0, so_setsockopt(l, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &one, sizeof(one)));
	EXPECT_EQ(0, so_setsockopt(l, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &one, sizeof(one)));
	EXPECT_EQ(l, LIST_FIRST(&close_on_disconnect_list));
	EXPECT_EQ(nullptr, LIST_NEXT(l, so_cod_link)); // entered once
	struct socket *c = mk(SOCK_STREAM);
	EXPECT_EQ(0, so_setsockopt(c, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &zero, sizeof(zero)));
	EXPECT_EQ(l, LIST_FIRST(&close_on_disconnect_list));
	// Asked and then withdrawn: off the list, and left alone below.
	struct socket *z = mk(SOCK_STREAM);
	EXPECT_EQ(0, so_setsockopt(z, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &one, sizeof(one)));
	EXPECT_EQ(z, LIST_FIRST(&close_on_disconnect_list));
	EXPECT_EQ(0, so_setsockopt(z, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &zero, sizeof(zero)));
	EXPECT_EQ(l, LIST_FIRST(&close_on_disconnect_list));
	EXPECT_FALSE(z->so_options & SO_CLOSE_ON_DISCONNECT);
	W.listener = l;
	ASSERT_EQ(0, soconnect(c, nullptr, nullptr));
	struct socket *a = accept_one(l);
	EXPECT_TRUE(a->so_options & SO_CLOSE_ON_DISCONNECT);
	EXPECT_EQ(a, LIST_FIRST(&close_on_disconnect_list));

	// A third member whose shutdown ends it: the protocol drops its last
	// hold there. The walk must go on past it.
	struct socket *x, *y;
	pair(SOCK_STREAM, &x, &y);
	EXPECT_EQ(0, so_setsockopt(x, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &one, sizeof(one)));
	lpcb(x)->free_on_shutdown = true;
	x->so_state |= SS_PROTO_REF;
	soclose(x); // the descriptor is gone, the protocol still holds it
	EXPECT_EQ(x, LIST_FIRST(&close_on_disconnect_list));
	int open_before = numopensockets;

	close_re_sockets();
	EXPECT_EQ(open_before - 1, numopensockets); // x was freed
	EXPECT_EQ(a, LIST_FIRST(&close_on_disconnect_list));
	for (struct socket *s : {a, l}) {
		EXPECT_TRUE(s->so_rcv.sb_state & SBS_CANTRCVMORE);
		EXPECT_TRUE(s->so_snd.sb_state & SBS_CANTSENDMORE);
	}
	EXPECT_TRUE(y->so_rcv.sb_state & SBS_CANTRCVMORE);
	EXPECT_FALSE(z->so_snd.sb_state & SBS_CANTSENDMORE);
	soclose(z);
	soclose(a);
	EXPECT_EQ(l, LIST_FIRST(&close_on_disconnect_list));
	soclose(l);
	EXPECT_TRUE(LIST_EMPTY(&close_on_disconnect_list));
	soclose(c);
	soclose(y);
}

TEST_F(SocketTest, LimitSysctls)
{
	auto write_int = [](const char *name, int v) {
		int old;
		size_t len = sizeof(old);
		return kernel_sysctlbyname(&kfix::thread(), name, &old, &len, &v, sizeof(v), nullptr,
					   0);
	};
	EXPECT_EQ(EINVAL, write_int("kern.ipc.somaxconn", 0));
	EXPECT_EQ(EINVAL, write_int("kern.ipc.somaxconn", 65536));
	EXPECT_EQ(0, write_int("kern.ipc.somaxconn", 65535));
	EXPECT_EQ(65535, somaxconn);
	EXPECT_EQ(0, write_int("kern.ipc.somaxconn", 128));

	int saved_files = maxfiles, saved_perproc = maxfilesperproc, saved_max = maxsockets;
	maxfiles = 1000;
	maxsockets = 500;
	EXPECT_EQ(EINVAL, write_int("kern.ipc.maxsockets", 500));
	EXPECT_EQ(EINVAL, write_int("kern.ipc.maxsockets", 499));
	EXPECT_EQ(0, write_int("kern.ipc.maxsockets", 100000));
	EXPECT_EQ(100000, maxsockets);
	EXPECT_EQ(125000, maxfiles);
	EXPECT_EQ(112500, maxfilesperproc);
	int n = -1;
	size_t len = sizeof(n);
	EXPECT_EQ(0, kernel_sysctlbyname(&kfix::thread(), "kern.ipc.numopensockets", &n, &len,
					 nullptr, 0, nullptr, 0));
	EXPECT_EQ(numopensockets, n);
	maxfiles = saved_files;
	maxfilesperproc = saved_perproc;
	maxsockets = saved_max;
}

// Reads of both limits give their values; a backlog limit of 1 is
// accepted; the file limits follow a larger socket limit only past three
// quarters of maxfiles (values worked out by hand); at start-up the
// socket limit rises to the larger of maxfiles and nmbclusters.
TEST_F(SocketTest, LimitSysctlBounds)
{
	auto rw = [](const char *name, int *old, const int *v) {
		size_t len = sizeof(*old);
		return kernel_sysctlbyname(&kfix::thread(), name, old, &len, v,
					   v != nullptr ? sizeof(*v) : 0, nullptr, 0);
	};
	int saved_conn = somaxconn, saved_files = maxfiles, saved_perproc = maxfilesperproc,
	    saved_max = maxsockets, saved_cl = nmbclusters;
	int got = -1, one = 1;
	EXPECT_EQ(0, rw("kern.ipc.somaxconn", &got, nullptr));
	EXPECT_EQ(saved_conn, got);
	EXPECT_EQ(0, rw("kern.ipc.somaxconn", &got, &one));
	EXPECT_EQ(1, somaxconn);
	EXPECT_EQ(0, rw("kern.ipc.maxsockets", &got, nullptr));
	EXPECT_EQ(maxsockets, got);
	struct {
		int write, maxfiles, perproc;
	} rows[] = {{750, 1000, 900}, {751, 938, 844}, {999, 1248, 1123}};
	for (const auto &r : rows) {
		maxfiles = 1000;
		maxfilesperproc = 900;
		maxsockets = 500;
		EXPECT_EQ(0, rw("kern.ipc.maxsockets", &got, &r.write)) << r.write;
		EXPECT_EQ(r.write, maxsockets);
		EXPECT_EQ(r.maxfiles, maxfiles) << r.write;
		EXPECT_EQ(r.perproc, maxfilesperproc) << r.write;
	}
	struct {
		int sockets, files, clusters, want;
	} starts[] = {{100, 300, 200, 300}, {100, 200, 300, 300}, {400, 300, 200, 400},
		      {300, 300, 300, 300}};
	for (const auto &s : starts) {
		maxsockets = s.sockets;
		maxfiles = s.files;
		nmbclusters = s.clusters;
		init_maxsockets(nullptr);
		EXPECT_EQ(s.want, maxsockets) << s.sockets << " " << s.files << " " << s.clusters;
	}
	somaxconn = saved_conn;
	maxfiles = saved_files;
	maxfilesperproc = saved_perproc;
	maxsockets = saved_max;
	nmbclusters = saved_cl;
}

// An attach that fails after reserving leaves no charge behind (the
// fixture's tear-down checks the user's total).
TEST_F(SocketTest, FailedAttachReturnsTheBufferCharge)
{
	W.attach_fails_reserved = true;
	struct socket *so = nullptr;
	EXPECT_EQ(EPROTONOSUPPORT, socreate(LOOPFAM, &so, SOCK_STREAM, 0, &cred, nullptr));
	W.attach_fails_reserved = false;
	EXPECT_EQ(0, ui.ui_sbsize);
	EXPECT_EQ(open0, numopensockets);
}

// A listener with an accept filter holds every new connection on the
// incomplete queue, whatever state the protocol gives it.
TEST_F(SocketTest, AcceptFilterKeepsNewConnectionsIncomplete)
{
	struct socket *l = listener(5);
	l->so_options |= SO_ACCEPT_FILTER;
	struct socket *n = sonewconn(l, SS_CONNECTED);
	ASSERT_NE(nullptr, n);
	EXPECT_EQ(1, l->so_pending_len);
	EXPECT_EQ(0, l->so_done_len);
	EXPECT_TRUE(n->so_queue_state & SQ_INCOMP);
	EXPECT_FALSE(n->so_state & SS_CONNECTED);
	l->so_options &= ~SO_ACCEPT_FILTER;
	soclose(l);
}

// Disconnected, a socket's unsent bytes are dropped.
TEST_F(SocketTest, DisconnectedDropsTheSendBuffer)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	lpcb(a)->hold = true;
	ASSERT_EQ(0, send(a, "unsent"));
	EXPECT_EQ(6u, a->so_snd.sb_bytes);
	soisdisconnecting(a);
	EXPECT_EQ(6u, a->so_snd.sb_bytes); // disconnecting keeps them
	EXPECT_TRUE(a->so_snd.sb_state & SBS_CANTSENDMORE);
	soisdisconnected(a);
	EXPECT_EQ(0u, a->so_snd.sb_bytes);
	EXPECT_EQ(nullptr, a->so_snd.sb_chain);
	EXPECT_TRUE(a->so_state & SS_DISCONNECTED);
	soclose(a);
	soclose(b);
}

TEST_F(SocketTest, ExportRecordAndUidCheck)
{
	struct socket *l = listener(3);
	l->so_error = 7;
	l->so_rcv.sb_lowat = 5;
	struct xsocket x;
	sotoxsocket(l, &x);
	EXPECT_EQ(108u, x.xso_len);
	EXPECT_EQ((uint32_t)(uintptr_t)l, x.xso_so);
	EXPECT_EQ(SOCK_STREAM, x.so_type);
	EXPECT_EQ(SO_ACCEPTCONN, x.so_options);
	EXPECT_EQ((uint32_t)(uintptr_t)l->so_pcb, x.so_pcb);
	EXPECT_EQ(LOOPFAM, x.xso_family);
	EXPECT_EQ(3, x.so_qlimit);
	EXPECT_EQ(7, x.so_error);
	EXPECT_EQ(5, x.so_rcv.sb_lowat);
	EXPECT_EQ(BUFSZ, x.so_snd.sb_hiwat);
	EXPECT_EQ(1001u, x.so_uid);
	EXPECT_EQ(0, socheckuid(l, 1001));
	EXPECT_EQ(1, socheckuid(l, 0));
	EXPECT_EQ(1, socheckuid(nullptr, 1001));
	soclose(l);
}

} // namespace
