// Sending and receiving through the socket layer: the POSIX-fixed rows
// checked against the host's own local-domain socket pairs, then how
// sosend builds and marks packets, records with addresses and control,
// out-of-band receive, MSG_WAITALL and the non-blocking refusals.

#include "socket_fixture.h"
#include "socket_hostref.h"

using namespace sotest;

namespace {

class SocketIo : public SocketTest {
protected:
	// The same script as hostref::run_socketpair, through our sockets.
	std::string run(int type, const std::vector<hostref::SockStep> &steps)
	{
		struct socket *a, *b;
		pair(type, &a, &b);
		std::string out;
		for (const auto &s : steps) {
			if (!out.empty())
				out += " ";
			if (s.op == 's') {
				int e = send(a, s.data, type == SOCK_SEQPACKET ? MSG_EOR : 0);
				out += e == 0 ? "ok" : word(e);
			} else if (s.op == 'w') {
				soshutdown(a, SHUT_WR);
				out += "w";
			} else {
				int flags = MSG_NONBLOCKING | (s.op == 'p' ? MSG_PEEK : 0);
				std::string got;
				int e = recv_err(b, s.n, &got, &flags);
				if (e != 0) {
					out += word(e);
				} else {
					out += "[" + got + "]";
					if (flags & MSG_TRUNC)
						out += "T";
				}
			}
		}
		soclose(a);
		soclose(b);
		return out;
	}
	static std::string word(int e)
	{
		return e == EPIPE ? "pipe" : e == EWOULDBLOCK ? "again" : "other";
	}
};

// Rows whose outcome POSIX fixes: peeking, truncation of records, end of
// file after the peer's shutdown, EPIPE after one's own, and a
// non-blocking receive on an empty buffer.
TEST_F(SocketIo, PosixRowsMatchTheHostsSocketPairs)
{
	using hostref::SockStep;
	struct {
		hostref::SockKind kind;
		int type;
		std::vector<SockStep> steps;
	} rows[] = {
	    {hostref::STREAM, SOCK_STREAM,
	     {{'s', 0, "hello world"}, {'p', 5, ""}, {'p', 5, ""}, {'r', 5, ""}, {'r', 100, ""}}},
	    {hostref::STREAM, SOCK_STREAM,
	     {{'s', 0, "ab"}, {'s', 0, "cd"}, {'r', 3, ""}, {'r', 3, ""}}},
	    {hostref::STREAM, SOCK_STREAM,
	     {{'s', 0, "abc"}, {'w', 0, ""}, {'r', 10, ""}, {'r', 10, ""}}},
	    {hostref::STREAM, SOCK_STREAM, {{'w', 0, ""}, {'s', 0, "x"}}},
	    {hostref::STREAM, SOCK_STREAM, {{'r', 5, ""}}},
	    {hostref::DGRAM, SOCK_DGRAM,
	     {{'s', 0, "abcdefgh"}, {'r', 3, ""}, {'s', 0, "xy"}, {'r', 10, ""}}},
	    {hostref::DGRAM, SOCK_DGRAM, {{'s', 0, "abcdefgh"}, {'p', 3, ""}, {'r', 100, ""}}},
	    {hostref::DGRAM, SOCK_DGRAM, {{'s', 0, ""}, {'s', 0, "z"}, {'r', 10, ""}, {'r', 10, ""}}},
	    {hostref::SEQPACKET, SOCK_SEQPACKET,
	     {{'s', 0, "12345"}, {'s', 0, "678"}, {'r', 3, ""}, {'r', 10, ""}}},
	};
	for (auto &r : rows) {
		std::string want = hostref::run_socketpair(r.kind, r.steps);
		SCOPED_TRACE(want);
		EXPECT_EQ(want, run(r.type, r.steps));
	}
}

// How sosend cuts data into packets and mbufs: small packets get room in
// front for headers, 201 bytes and more go into clusters, streams are
// handed over mbuf by mbuf, records whole.
TEST_F(SocketIo, SendBuildsPackets)
{
	struct {
		int type;
		int len;
		int flags;
		int want;
		std::vector<std::string> layouts; // per packet handed over
		int lead;                          // first packet's leading space
	} rows[] = {
	    {SOCK_DGRAM, 0, 0, 0, {"24P0"}, 200},
	    {SOCK_DGRAM, 10, 0, 0, {"24P10"}, 188},
	    {SOCK_DGRAM, 199, 0, 0, {"24P199"}, 0},
	    {SOCK_STREAM, 10, 0, 0, {"24P10"}, 0},
	    {SOCK_DGRAM, 3000, 0, 0, {"24PC2048,1C952"}, 0},
	    {SOCK_STREAM, 3000, 0, 0, {"24PC2048", "24PC952"}, 0},
	    {SOCK_STREAM, 5, MSG_EOR, EINVAL, {}, 0},
	    {SOCK_DGRAM, 9000, 0, EMSGSIZE, {}, 0},          // above the high-water mark
	    {SOCK_DGRAM, 200, 0, 0, {"24P200"}, 0},           // the largest in a plain mbuf
	    {SOCK_DGRAM, 201, 0, 0, {"24PC201"}, 0},          // the smallest in a cluster
	    {SOCK_DGRAM, 2100, 0, 0, {"24PC2048,2452"}, 0},   // a small mbuf behind a cluster
	    {SOCK_DGRAM, 2049, 0, 0, {"24PC2048,241"}, 0},    // one byte behind it, same packet
	    {SOCK_STREAM, 2049, 0, 0, {"24PC2048", "24P1"}, 0}, // more coming after the first
	    {SOCK_DGRAM, BUFSZ, 0, 0, {"24PC2048,1C2048,1C2048,1C2048"}, 0}, // the mark itself
	    {SOCK_STREAM, 9000, MSG_NONBLOCKING, 0, {"24PC2048", "24PC2048", "24PC2048", "24PC2048", "24PC808"}, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.type << " " << r.len);
		struct socket *a, *b;
		pair(r.type, &a, &b);
		if (r.len >= 8192) { // room for it at the receiver
			ASSERT_EQ(0, soreserve(b, BUFSZ, 2 * BUFSZ));
		}
		W.sent.clear();
		fake::console.clear();
		std::string data(r.len, 'q');
		EXPECT_EQ(r.want, send(a, data, r.flags));
		EXPECT_EQ(fake::console.find("SS_CANTSENDMORE"), std::string::npos);
		std::vector<std::string> got;
		for (auto &s : W.sent)
			got.push_back(s.layout);
		EXPECT_EQ(r.layouts, got);
		if (!W.sent.empty()) {
			EXPECT_EQ(r.lead, W.sent[0].lead);
			EXPECT_EQ(r.type == SOCK_STREAM && W.sent.size() > 1 ? SEND_MORE_COMING : 0,
				  W.sent[0].flags);
			EXPECT_EQ(0, W.sent.back().flags);
			EXPECT_EQ(r.len, (int)b->so_rcv.sb_bytes - (r.type == SOCK_DGRAM ? 6 : 0));
		}
		soclose(a);
		soclose(b);
	}
}

TEST_F(SocketIo, PacketsCarryThePriorityAndTheMark)
{
	struct socket *a, *b;
	pair(SOCK_DGRAM, &a, &b);
	int three = 3, four = 4, one = 1;
	EXPECT_EQ(EINVAL, so_setsockopt(a, SOL_SOCKET, SO_SEND_PRIO, &four, sizeof(four)));
	EXPECT_EQ(0, so_setsockopt(a, SOL_SOCKET, SO_SEND_PRIO, &three, sizeof(three)));
	EXPECT_EQ(0, send(a, "x"));
	EXPECT_EQ(0x30u, W.sent.back().mflags & 0x270);
	EXPECT_EQ(0, so_setsockopt(a, SOL_SOCKET, SO_PKT_MARK, &one, sizeof(one)));
	EXPECT_TRUE(a->so_snd.sb_flags & SB_PKT_MARK);
	EXPECT_EQ(0, send(a, "y"));
	EXPECT_EQ(0x230u, W.sent.back().mflags & 0x270);
	// A ready chain from a kernel caller is marked the same way.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 1;
	m->m_pkthdr.rcvif = 9;
	EXPECT_EQ(0, sosend(a, nullptr, nullptr, m, nullptr, MSG_EOR, nullptr));
	EXPECT_EQ(0x230u | M_EOR, W.sent.back().mflags & (0x270 | M_EOR));
	soclose(a);
	soclose(b);
}

// A full send buffer refuses a non-blocking writer, yet a ready chain
// goes to the protocol without waiting.
TEST_F(SocketIo, FullSendBuffer)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	lpcb(a)->hold = true;
	EXPECT_EQ(0, send(a, std::string(BUFSZ, 'f')));
	EXPECT_EQ(0u, sb_room(&a->so_snd));
	EXPECT_EQ(EWOULDBLOCK, send(a, "more", MSG_NONBLOCKING));
	a->so_state |= SS_NONBLOCKING;
	EXPECT_EQ(EWOULDBLOCK, send(a, "more"));
	// Urgent data may pass the full mark by 1024 bytes, no more, counted
	// from the mark.
	EXPECT_EQ(EWOULDBLOCK, send(a, std::string(1025, 'u'), MSG_OOB));
	EXPECT_EQ(0, send(a, std::string(1024, 'u'), MSG_OOB));
	EXPECT_EQ(BUFSZ + 1024, a->so_snd.sb_bytes);
	EXPECT_EQ(EWOULDBLOCK, send(a, "u", MSG_OOB));
	size_t n = W.sent.size();
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 1;
	EXPECT_EQ(0, sosend(a, nullptr, nullptr, m, nullptr, 0, nullptr));
	EXPECT_EQ(n + 1, W.sent.size());
	// A pending error is reported once.
	a->so_error = EHOSTUNREACH;
	EXPECT_EQ(EHOSTUNREACH, send(a, "z"));
	EXPECT_EQ(EWOULDBLOCK, send(a, "z"));
	soclose(a);
	soclose(b);
}

// The rules of one send call, one row each: route bypass only for the
// call, the out-of-band allowance, control-only sends on an unconnected
// socket, control larger than the buffer, the low-water mark, end of
// file only for protocols with an implied close, and the message counts.
TEST_F(SocketIo, SendRules)
{
	struct socket *a, *b;
	pair(SOCK_DGRAM, &a, &b);
	// A caller that may not wait does not queue behind the buffer's owner.
	a->so_snd.sb_flags |= SB_LOCK;
	W.sent.clear();
	EXPECT_EQ(EWOULDBLOCK, send(a, "w", MSG_NO_WAIT));
	EXPECT_TRUE(W.sent.empty());
	a->so_snd.sb_flags &= ~SB_LOCK;
	EXPECT_EQ(0, send(a, "r", MSG_DONTROUTE));
	EXPECT_TRUE(W.sent.back().options & SO_DONTROUTE);
	EXPECT_FALSE(a->so_options & SO_DONTROUTE); // only for the call
	EXPECT_EQ(0, send(a, "s"));
	EXPECT_FALSE(W.sent.back().options & SO_DONTROUTE);

	// End of file goes to the protocol only when it closes implicitly.
	EXPECT_EQ(0, send(a, "e", MSG_SEND_EOF));
	EXPECT_EQ(0, W.sent.back().flags);
	loop_sw[1].pr_flags |= PR_IMPLICIT_OPEN;
	EXPECT_EQ(0, send(a, "e", MSG_SEND_EOF));
	EXPECT_EQ(SEND_EOF, W.sent.back().flags);
	loop_sw[1].pr_flags &= ~PR_IMPLICIT_OPEN;

	// Control above the send buffer's size is refused whole.
	SOCKBUF_LOCK(&a->so_snd);
	ASSERT_EQ(1, sbreserve_locked(&a->so_snd, 100, a, nullptr));
	SOCKBUF_UNLOCK(&a->so_snd);
	struct mbuf *ctl = sbcreatecontrol(nullptr, 120, 7, SOL_SOCKET);
	size_t n = W.sent.size();
	EXPECT_EQ(EMSGSIZE, send(a, "", 0, ctl));
	EXPECT_EQ(n, W.sent.size());
	soclose(a);
	soclose(b);

	pair(SOCK_STREAM, &a, &b);
	lpcb(a)->hold = true;
	ASSERT_EQ(0, send(a, std::string(BUFSZ, 'f')));
	// A full buffer still takes out-of-band data: 1024 bytes of grace.
	EXPECT_EQ(0, send(a, "!", MSG_OOB | MSG_NONBLOCKING));
	EXPECT_EQ(SEND_OOB, W.sent.back().flags);
	SOCKBUF_LOCK(&a->so_snd);
	sbdrop_locked(&a->so_snd, 1001); // room 1000, below the low-water mark 2048
	SOCKBUF_UNLOCK(&a->so_snd);
	n = W.sent.size();
	EXPECT_EQ(EWOULDBLOCK, send(a, std::string(3000, 'g'), MSG_NONBLOCKING));
	EXPECT_EQ(n, W.sent.size());
	a->so_snd.sb_lowat = 500; // room above the mark: what fits goes now
	EXPECT_EQ(EWOULDBLOCK, send(a, std::string(3000, 'g'), MSG_NONBLOCKING));
	ASSERT_EQ(n + 1, W.sent.size());
	EXPECT_EQ(1000, W.sent.back().len);
	soclose(a);
	soclose(b);

	// An unconnected socket of a connection protocol may still send
	// control alone; data is refused.
	struct socket *s = mk(SOCK_STREAM);
	n = W.sent.size();
	EXPECT_EQ(ENOTCONN, send(s, "x"));
	EXPECT_EQ(n, W.sent.size());
	send(s, "", 0, sbcreatecontrol(nullptr, 4, 7, SOL_SOCKET));
	EXPECT_EQ(n + 1, W.sent.size());
	EXPECT_TRUE(W.sent.back().control);
	soclose(s);
}

TEST_F(SocketIo, MessagesAreCountedInTheResourceUsage)
{
	struct socket *a, *b;
	pair(SOCK_DGRAM, &a, &b);
	struct pstats stats{};
	struct proc p{};
	mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
	p.p_stats = &stats;
	struct thread td{};
	td.td_proc = &p;
	std::string d = "m";
	for (int i = 0; i < 3; i++) {
		struct iovec iov;
		struct uio u = kuio(&iov, d.data(), d.size(), UIO_WRITE, &td);
		ASSERT_EQ(0, sosend(a, nullptr, &u, nullptr, nullptr, 0, &td));
	}
	char buf[4];
	for (int i = 0; i < 2; i++) {
		struct iovec iov;
		struct uio u = kuio(&iov, buf, sizeof(buf), UIO_READ, &td);
		ASSERT_EQ(0, soreceive(b, nullptr, &u, nullptr, nullptr, nullptr));
	}
	EXPECT_EQ(3, stats.p_ru.ru_msgsnd);
	EXPECT_EQ(2, stats.p_ru.ru_msgrcv);
	mtx_destroy(&p.p_mtx);
	soclose(a);
	soclose(b);
}

TEST_F(SocketIo, UnconnectedSends)
{
	struct socket *s = mk(SOCK_STREAM), *d = mk(SOCK_DGRAM);
	EXPECT_EQ(ENOTCONN, send(s, "x"));
	EXPECT_EQ(EDESTADDRREQ, send(d, "x"));
	soclose(s);
	soclose(d);
}

TEST_F(SocketIo, AddressesAndControlReachTheReceiver)
{
	struct socket *a, *b;
	pair(SOCK_DGRAM, &a, &b);
	int v = 0x01020304;
	struct mbuf *ctl = sbcreatecontrol((caddr_t)&v, sizeof(v), 7, SOL_SOCKET);
	ASSERT_EQ(0, send(a, "data", 0, ctl));
	struct sockaddr *from = nullptr;
	struct mbuf *control = nullptr;
	int flags = 0;
	EXPECT_EQ("data", recv(b, 10, &flags, &from, &control));
	ASSERT_NE(nullptr, from);
	EXPECT_EQ(LOOPFAM, from->sa_family);
	EXPECT_EQ('L', from->sa_data[0]);
	free(from, M_SONAME);
	ASSERT_NE(nullptr, control);
	EXPECT_EQ(7, mtod(control, struct cmsghdr *)->cmsg_type);
	EXPECT_EQ(v, *(int *)CMSG_DATA(mtod(control, struct cmsghdr *)));
	m_freem(control);
	EXPECT_EQ(0u, b->so_rcv.sb_bytes);
	EXPECT_EQ(0u, b->so_rcv.sb_ctl);
	soclose(a);
	soclose(b);

	// A record of control alone, last in the buffer: delivered, and the
	// buffer is left empty without the receiver blocking.
	pair(SOCK_STREAM, &a, &b);
	ctl = sbcreatecontrol((caddr_t)&v, sizeof(v), 8, SOL_SOCKET);
	SOCKBUF_LOCK(&b->so_rcv);
	ASSERT_EQ(1, sbappendcontrol_locked(&b->so_rcv, nullptr, ctl));
	SOCKBUF_UNLOCK(&b->so_rcv);
	control = nullptr;
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("", recv(b, 10, &flags, nullptr, &control));
	ASSERT_NE(nullptr, control);
	EXPECT_EQ(8, mtod(control, struct cmsghdr *)->cmsg_type);
	m_freem(control);
	EXPECT_EQ(nullptr, b->so_rcv.sb_chain);
	EXPECT_EQ(nullptr, b->so_rcv.sb_lastrecord);
	EXPECT_EQ(nullptr, b->so_rcv.sb_chain_tail);

	// Not last: the record behind it stays queued for the next read.
	ctl = sbcreatecontrol((caddr_t)&v, sizeof(v), 9, SOL_SOCKET);
	struct mbuf *d = m_get(M_WAITOK, MT_DATA);
	memcpy(mtod(d, char *), "next", 4);
	d->m_len = 4;
	SOCKBUF_LOCK(&b->so_rcv);
	ASSERT_EQ(1, sbappendcontrol_locked(&b->so_rcv, nullptr, ctl));
	sbappendrecord_locked(&b->so_rcv, d);
	SOCKBUF_UNLOCK(&b->so_rcv);
	control = nullptr;
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("", recv(b, 10, &flags, nullptr, &control));
	ASSERT_NE(nullptr, control);
	EXPECT_EQ(9, mtod(control, struct cmsghdr *)->cmsg_type);
	m_freem(control);
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("next", recv(b, 10, &flags));
	EXPECT_EQ(0u, b->so_rcv.sb_bytes);
	EXPECT_EQ(0u, b->so_rcv.sb_mbuf_bytes);
	soclose(a);
	soclose(b);
}

TEST_F(SocketIo, OutOfBandAndChainReceive)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	int flags = MSG_OOB;
	EXPECT_EQ("!", recv(b, 10, &flags));
	EXPECT_EQ(0, W.oob_flags);
	flags = MSG_OOB | MSG_PEEK | MSG_WAITALL;
	EXPECT_EQ("!", recv(b, 10, &flags));
	EXPECT_EQ(MSG_PEEK, W.oob_flags); // only the peek goes to the protocol
	// Taking the data as an mbuf chain; a partial take copies.
	ASSERT_EQ(0, send(a, "abcdef"));
	char dummy[1];
	struct iovec iov;
	struct uio u = kuio(&iov, dummy, 4, UIO_READ);
	struct mbuf *m = nullptr;
	flags = 0;
	ASSERT_EQ(0, soreceive(b, nullptr, &u, &m, nullptr, &flags));
	ASSERT_NE(nullptr, m);
	EXPECT_EQ(0, u.uio_resid);
	EXPECT_EQ(4u, m_length(m, nullptr));
	EXPECT_EQ(0, memcmp("abcd", mtod(m, char *), 4));
	m_freem(m);
	EXPECT_EQ("ef", recv(b, 10));
	EXPECT_GT(W.rcvd, 0); // the protocol hears of the room freed
	soclose(a);
	soclose(b);
}

// When a receive returns at once and when it waits, row by row: data
// with MSG_NO_WAIT, a held sleep lock, a pending error kept by a peek,
// out-of-band data below the low-water mark, a wanted count of zero.
TEST_F(SocketIo, ReceiveBlockDecisions)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	int flags = MSG_NONBLOCKING;
	EXPECT_EQ("", recv(b, 0, &flags)); // nothing wanted: no wait, no error
	b->so_rcv.sb_lowat = 10;
	ASSERT_EQ(0, send(a, "abc"));
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("E" + std::to_string(EWOULDBLOCK), recv(b, 100, &flags));
	flags = MSG_NO_WAIT;
	EXPECT_EQ("abc", recv(b, 100, &flags)); // below the mark, taken anyway

	b->so_rcv.sb_flags |= SB_LOCK;
	flags = MSG_NO_WAIT;
	EXPECT_EQ("E" + std::to_string(EWOULDBLOCK), recv(b, 1, &flags));
	b->so_rcv.sb_flags &= ~SB_LOCK;

	b->so_error = ECONNRESET;
	flags = MSG_PEEK | MSG_NONBLOCKING;
	EXPECT_EQ("E" + std::to_string(ECONNRESET), recv(b, 5, &flags));
	EXPECT_EQ(ECONNRESET, b->so_error); // a peek leaves it
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("E" + std::to_string(ECONNRESET), recv(b, 5, &flags));
	EXPECT_EQ(0, b->so_error);

	// Out-of-band data comes at once, below the mark, flagged.
	struct mbuf *oob = m_get(M_WAITOK, MT_OOBDATA);
	*mtod(oob, char *) = '!';
	oob->m_len = 1;
	SOCKBUF_LOCK(&b->so_rcv);
	sbappendstream_locked(&b->so_rcv, oob);
	SOCKBUF_UNLOCK(&b->so_rcv);
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("!", recv(b, 50, &flags));
	EXPECT_TRUE(flags & MSG_OOB);

	// A callback's receive does not tell the protocol.
	ASSERT_EQ(0, send(a, "cb"));
	b->so_rcv.sb_lowat = 1;
	int rcvd = W.rcvd;
	flags = MSG_FROM_CALLBACK;
	EXPECT_EQ("cb", recv(b, 5, &flags));
	EXPECT_EQ(rcvd, W.rcvd);
	// A socket confirming its connection tells it first as well.
	ASSERT_EQ(0, send(a, "cf"));
	b->so_state |= SS_CONFIRMING;
	EXPECT_EQ("cf", recv(b, 5));
	EXPECT_EQ(rcvd + 2, W.rcvd);
	b->so_state &= ~SS_CONFIRMING;
	soclose(a);
	soclose(b);

	// An empty record of a record protocol delivers nothing: the call
	// goes on to wait for the next one.
	pair(SOCK_SEQPACKET, &a, &b);
	ASSERT_EQ(0, send(a, ""));
	ASSERT_NE(nullptr, b->so_rcv.sb_chain);
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("E" + std::to_string(EWOULDBLOCK), recv(b, 5, &flags));
	EXPECT_EQ(nullptr, b->so_rcv.sb_chain);
	soclose(a);
	soclose(b);
}

// The out-of-band mark ends a read; the buffer is then at the mark.
TEST_F(SocketIo, ReadStopsAtTheMark)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	ASSERT_EQ(0, send(a, "abcdef"));
	b->so_oobmark = 3;
	int flags = MSG_PEEK;
	EXPECT_EQ("abc", recv(b, 10, &flags));
	EXPECT_EQ("abc", recv(b, 10));
	EXPECT_TRUE(b->so_rcv.sb_state & SBS_RCVATMARK);
	EXPECT_EQ("def", recv(b, 10));
	EXPECT_FALSE(b->so_rcv.sb_state & SBS_RCVATMARK);
	soclose(a);
	soclose(b);
}

// MSG_WAITALL: a wanted count above the buffer's size takes what is
// there before waiting; a pending error ends the wait with what arrived.
TEST_F(SocketIo, WaitAllTakesWhatIsThereOrEndsOnAnError)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	__pcpu[0].pc_curthread = &thread0;
	ASSERT_EQ(0, send(a, "12345"));
	std::string got = "unset";
	int flags = MSG_WAITALL;
	auto k = fake::spawn("reader", 150, [&] { got = recv(b, (int)BUFSZ + 1, &flags); });
	fake::run();
	ASSERT_FALSE(fake::done(k));
	EXPECT_EQ(0u, b->so_rcv.sb_bytes); // taken before the wait
	ASSERT_EQ(0, send(a, "67"));
	fake::run();
	ASSERT_FALSE(fake::done(k));
	SOCKBUF_LOCK(&b->so_rcv);
	b->so_error = ETIMEDOUT;
	sorwakeup_locked(b);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ("1234567", got);

	ASSERT_EQ(0, send(a, "89"));
	flags = MSG_WAITALL;
	EXPECT_EQ("89", recv(b, 10, &flags)); // the error still pending: no wait
	EXPECT_EQ(ETIMEDOUT, b->so_error);
	__pcpu[0].pc_curthread = &kfix::thread();
	soclose(a);
	soclose(b);
}

// A peek that waits for more goes on behind what it already peeked: each
// byte comes back once, in order, and all of it stays queued.
TEST_F(SocketIo, PeekingWaitAllGoesOnBehindWhatItPeeked)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	__pcpu[0].pc_curthread = &thread0;
	ASSERT_EQ(0, send(a, "123"));
	std::string got = "unset";
	int flags = MSG_WAITALL | MSG_PEEK;
	// More than the buffer holds: what is there first, then the wait.
	auto k = fake::spawn("reader", 150, [&] { got = recv(b, (int)BUFSZ + 1, &flags); });
	fake::run();
	ASSERT_FALSE(fake::done(k));
	ASSERT_EQ(0, send(a, "45"));
	fake::run();
	ASSERT_FALSE(fake::done(k));
	// A wake-up with nothing new does not end the wait either.
	SOCKBUF_LOCK(&b->so_rcv);
	sorwakeup_locked(b);
	fake::run();
	ASSERT_FALSE(fake::done(k));
	ASSERT_EQ(0, send(a, "6"));
	fake::run();
	soshutdown(a, SHUT_WR);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ("123456", got);
	EXPECT_EQ(6u, b->so_rcv.sb_bytes);
	flags = 0;
	EXPECT_EQ("123456", recv(b, 10, &flags));
	soclose(a);
	soclose(b);

	// Control ahead of the data is stepped over again after the wait.
	__pcpu[0].pc_curthread = &kfix::thread();
	pair(SOCK_STREAM, &a, &b);
	int v = 7;
	struct mbuf *d = m_get(M_WAITOK, MT_DATA);
	memcpy(mtod(d, char *), "ab", 2);
	d->m_len = 2;
	SOCKBUF_LOCK(&b->so_rcv);
	ASSERT_EQ(1, sbappendcontrol_locked(&b->so_rcv, d,
					    sbcreatecontrol((caddr_t)&v, sizeof(v), 9, SOL_SOCKET)));
	SOCKBUF_UNLOCK(&b->so_rcv);
	got = "unset";
	flags = MSG_WAITALL | MSG_PEEK;
	__pcpu[0].pc_curthread = &thread0;
	k = fake::spawn("reader", 150, [&] { got = recv(b, (int)BUFSZ + 1, &flags); });
	fake::run();
	ASSERT_FALSE(fake::done(k));
	ASSERT_EQ(0, send(a, "cd"));
	fake::run();
	soshutdown(a, SHUT_WR);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ("abcd", got);
	__pcpu[0].pc_curthread = &kfix::thread();
	soclose(a);
	soclose(b);
}

// Shutting the read side down ends a wait for the whole amount that
// holds the buffer's sleep lock (another thread's shutdown is how a
// program stops such a reader): the reader returns what it took and the
// shutdown completes.
TEST_F(SocketIo, ShutdownEndsAWaitAllHoldingTheBuffer)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	__pcpu[0].pc_curthread = &thread0;
	ASSERT_EQ(0, send(a, "ab"));
	std::string got = "unset";
	int flags = MSG_WAITALL;
	auto k = fake::spawn("reader", 150, [&] { got = recv(b, (int)BUFSZ + 1, &flags); });
	fake::run();
	ASSERT_FALSE(fake::done(k));
	int shut = -1;
	auto s = fake::spawn("shutdown", 150, [&] { shut = soshutdown(b, SHUT_RD); });
	EXPECT_EQ(0, fake::run());
	EXPECT_TRUE(fake::done(s));
	EXPECT_EQ(0, shut);
	EXPECT_EQ("ab", got);
	EXPECT_TRUE(b->so_rcv.sb_state & SBS_CANTRCVMORE);
	__pcpu[0].pc_curthread = &kfix::thread();
	soclose(a);
	soclose(b);
}

// A record with control that arrives while a wait for the whole amount
// has emptied the buffer ends that read: its control is never handed out
// as data, and the next read takes it with its data.
TEST_F(SocketIo, WaitAllStopsAtARecordWithControl)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	__pcpu[0].pc_curthread = &thread0;
	ASSERT_EQ(0, send(a, "ab"));
	std::string got = "unset";
	int flags = MSG_WAITALL;
	auto k = fake::spawn("reader", 150, [&] { got = recv(b, (int)BUFSZ + 1, &flags); });
	fake::run();
	ASSERT_FALSE(fake::done(k));
	int v = 7;
	struct mbuf *d = m_get(M_WAITOK, MT_DATA);
	memcpy(mtod(d, char *), "cd", 2);
	d->m_len = 2;
	SOCKBUF_LOCK(&b->so_rcv);
	ASSERT_EQ(1, sbappendcontrol_locked(&b->so_rcv, d,
					    sbcreatecontrol((caddr_t)&v, sizeof(v), 9, SOL_SOCKET)));
	sorwakeup_locked(b);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ("ab", got);
	__pcpu[0].pc_curthread = &kfix::thread();
	struct mbuf *control = nullptr;
	flags = MSG_NONBLOCKING;
	EXPECT_EQ("cd", recv(b, 10, &flags, nullptr, &control));
	ASSERT_NE(nullptr, control);
	EXPECT_EQ(9, mtod(control, struct cmsghdr *)->cmsg_type);
	m_freem(control);
	soclose(a);
	soclose(b);
}

// MSG_WAITALL waits for the whole amount, but the peer's shutdown ends
// the wait with what arrived.
TEST_F(SocketIo, WaitAllEndsAtThePeersShutdown)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	__pcpu[0].pc_curthread = &thread0;
	std::string got = "unset";
	int flags = MSG_WAITALL;
	auto k = fake::spawn("reader", 150, [&] { got = recv(b, 10, &flags); });
	fake::run();
	ASSERT_FALSE(fake::done(k));
	EXPECT_STREQ("sbwait", fake::td(k)->td_wmesg);
	ASSERT_EQ(0, send(a, "1234"));
	fake::run();
	ASSERT_FALSE(fake::done(k)); // four of ten: still waiting
	ASSERT_EQ(0, send(a, "56"));
	fake::run();
	ASSERT_FALSE(fake::done(k));
	soshutdown(a, SHUT_WR);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ("123456", got);
	__pcpu[0].pc_curthread = &kfix::thread();
	soclose(a);
	soclose(b);
}

} // namespace

extern "C" int mb_fail_countdown;

namespace {

// An mbuf the allocator refuses ends the call with ENOBUFS; a stream
// keeps what was handed over before.
TEST_F(SocketIo, MbufShortage)
{
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	mb_fail_countdown = 1; // the second allocation fails
	EXPECT_EQ(ENOBUFS, send(a, std::string(3000, 's')));
	EXPECT_EQ(2048u, b->so_rcv.sb_bytes);
	mb_fail_countdown = 0;
	int flags = MSG_OOB;
	EXPECT_EQ("E" + std::to_string(ENOBUFS), recv(b, 4, &flags));
	mb_fail_countdown = 0;
	struct sockopt s{};
	s.sopt_valsize = 10;
	struct mbuf *m = nullptr;
	EXPECT_EQ(ENOBUFS, soopt_getm(&s, &m));
	mb_fail_countdown = -1;
	soclose(a);
	soclose(b);
}

} // namespace

namespace {

int externalized, disposed_with_data, disposed;
int ext(struct mbuf *m, struct mbuf **controlp)
{
	externalized++;
	if (controlp != nullptr)
		*controlp = m;
	else
		m_freem(m);
	return 0;
}
void disp(struct mbuf *m)
{
	disposed++;
	if (m != nullptr)
		disposed_with_data++;
}

// A domain that passes rights turns received control into its own form
// and disposes of what a flush or a free throws away.
TEST_F(SocketIo, RightsAreExternalizedOrDisposed)
{
	externalized = disposed_with_data = disposed = 0;
	loopdomain.dom_externalize = ext;
	loopdomain.dom_dispose = disp;
	loop_sw[0].pr_flags |= PR_RIGHTS;
	struct socket *a, *b;
	pair(SOCK_STREAM, &a, &b);
	int v = 5;
	ASSERT_EQ(0, send(a, "r", 0, sbcreatecontrol((caddr_t)&v, sizeof(v), 1, SOL_SOCKET)));
	struct mbuf *control = nullptr;
	EXPECT_EQ("r", recv(b, 4, nullptr, nullptr, &control));
	EXPECT_EQ(1, externalized);
	ASSERT_NE(nullptr, control);
	m_freem(control);
	ASSERT_EQ(0, send(a, "s", 0, sbcreatecontrol((caddr_t)&v, sizeof(v), 1, SOL_SOCKET)));
	EXPECT_EQ(0, soshutdown(b, SHUT_RD));
	EXPECT_EQ(1, disposed_with_data);
	EXPECT_EQ(0u, b->so_rcv.sb_bytes);
	EXPECT_EQ(0u, b->so_rcv.sb_hiwat); // the flush returned the charge
	soclose(a);
	soclose(b);
	EXPECT_EQ(3, disposed); // the flush and both frees
}

} // namespace
