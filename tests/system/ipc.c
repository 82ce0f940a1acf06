// Programs talking to each other through pipes, FIFOs, local-domain
// stream and datagram sockets, TCP and UDP over 127.0.0.1 and
// pseudo-terminals, as user programs meet them: readiness in select,
// poll and kqueue at data, end of file, errors, a peer's shutdown and a
// descriptor closed while another thread waits; signals interrupting
// each blocking call and the restart rules; bytes through every path
// checked one by one (also with a signal storm on the writer); and the
// kernel's counts of files, pipes, rights in flight and mbufs back where
// they were after descriptors in flight and unread data are dropped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "thr.h"
#include "ufs_scratch.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};
// Swaps the bytes unconditionally, which gives network order on a little-endian machine. Port 7711
// is 0x1e1f; the result 0x1f1e lies in memory as 1e 1f, high byte first. The cast drops the bits
// that v << 8 pushes above 16 after promotion to int.
static uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }
int tcp_rtcfg(const char *script);
int select(int n, void *r, void *w, void *e, struct timeval *tv);

// Gives -1 when the value can't be read, so two snapshots of an unreadable counter compare equal.
// Callers compare readings with an earlier one instead of testing for failure.
static int sysint(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	return sysctlbyname(name, &v, &len, NULL, 0) == 0 ? v : -1;
}

// SIGALRM every ms until disarm: a call that starts late on a loaded
// machine is still interrupted (a one-shot could fire before it blocks).
static void onalrm(int s) { (void)s; }
// The first expiry and the interval are the same value, so 100 gives {0, 100000} for both and the
// ticks go on until the timer is set again. With restart 0 a blocked call returns EINTR; with 1
// read, recv and waitpid resume by themselves, while poll, select and kevent are still expected to
// give EINTR. The process has one ITIMER_REAL, so this displaces the case's time limit. A forked
// child doesn't inherit the timer, only the handler.
static void arm(int restart, int ms)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onalrm;
	sa.sa_flags = restart ? SA_RESTART : 0;
	sigaction(SIGALRM, &sa, NULL);
	struct timeval v = {ms / 1000, (ms % 1000) * 1000};
	struct itimerval it = {v, v};
	setitimer(ITIMER_REAL, &it, NULL);
}

// The case's own time limit back in place of the ticks.
static void disarm(void)
{
	// A zero interval makes this a single expiry, and the full T_CASE_SECONDS start again from
	// this call.
	struct itimerval it = {{0, 0}, {T_CASE_SECONDS, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

#define TIOCSCTTY 0x20007461UL
// The sets are plain 32-bit words with bit fd standing for descriptor fd, so descriptors must stay
// below 32 here. select overwrites a set with its answer, which is why r[0] is rebuilt before each
// call, and its first argument is the highest descriptor plus one. The zero tv makes a call look
// once without waiting.
static void case_select_basics(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	uint32_t r[2] = {0}, w[2] = {0};
	struct timeval tv = {0, 0};
	r[0] = 1u << p[0];
	// An empty pipe with a live writer isn't readable. Once the writer closes, end of file counts
	// as readable because a read would return at once.
	CHECK_EQ(select(p[0] + 1, r, NULL, NULL, &tv), 0);
	close(p[1]);
	r[0] = 1u << p[0];
	CHECK_EQ(select(p[0] + 1, r, NULL, NULL, &tv), 1);
	CHECK_EQ(r[0], 1u << p[0]);
	// a closed descriptor inside the table in the set
	int gone = dup(0);
	CHECK_OK(close(gone));
	// dup takes the lowest free number, here the slot p[1] just gave up: with p = {3, 4}, gone is
	// 4 and gone + 1 = 5 covers both bits. The number is within the table but closed, and that
	// fails the whole call even though p[0] is ready.
	r[0] = 1u << p[0] | 1u << gone;
	CHECK_ERR(select(gone + 1, r, NULL, NULL, &tv), EBADF);
	// write end of a pipe whose reader is gone: writable
	int q[2];
	CHECK_OK(pipe(q));
	close(q[0]);
	w[0] = 1u << q[1];
	CHECK_EQ(select(q[1] + 1, NULL, w, NULL, &tv), 1);
	// timeout of 300ms elapses
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	r[0] = 1u << s[0];
	struct timeval t3 = {0, 300000};
	struct timeval a, b;
	gettimeofday(&a, NULL);
	CHECK_EQ(select(s[0] + 1, r, NULL, NULL, &t3), 0);
	gettimeofday(&b, NULL);
	// Works across a second boundary: from 10.900000 to 11.200000 it is 1 * 1000 + (-700000) /
	// 1000 = 300. The check allows 10 ms below the requested 300 and sets no upper limit, since a
	// loaded machine may wake late.
	long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000;
	CHECKF(ms >= 290, "select returned after %ld ms", ms);
	shutdown(s[1], SHUT_WR);
	r[0] = 1u << s[0];
	CHECK_EQ(select(s[0] + 1, r, NULL, NULL, &tv), 1);
	// A negative microsecond count must be refused even though s[0] is ready and no wait would be
	// needed.
	tv.tv_usec = -1;
	r[0] = 1u << s[0];
	CHECK_ERR(select(s[0] + 1, r, NULL, NULL, &tv), EINVAL);
	// negative nfds
	CHECK_ERR(select(-1, NULL, NULL, NULL, &tv), EINVAL);
}

// The local socket checks compare revents for equality, so an extra POLLHUP would fail them: a
// local socket reports its peer's end as POLLIN, with POLLOUT still set. The pipe checks only ask
// that POLLHUP is among the bits.
static void case_poll_sockets(void)
{
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	// No descriptor 99 is open. poll doesn't fail for it but marks that entry POLLNVAL, a bit
	// nobody has to ask for, and counts the entry, so the result is 2 with s[0] writable.
	struct pollfd p[2] = {{s[0], POLLIN | POLLOUT, 0}, {99, POLLIN, 0}};
	CHECK_EQ(poll(p, 2, 0), 2);
	CHECK_EQ(p[0].revents, POLLOUT);
	CHECK_EQ(p[1].revents, POLLNVAL);
	shutdown(s[1], SHUT_WR);
	p[0].revents = 0;
	CHECK_EQ(poll(p, 1, 0), 1);
	CHECKF(p[0].revents == (POLLIN | POLLOUT), "after peer SHUT_WR revents %#x", p[0].revents);
	close(s[1]);
	p[0].revents = 0;
	CHECK_EQ(poll(p, 1, 0), 1);
	CHECKF(p[0].revents == (POLLIN | POLLOUT), "after peer close revents %#x", p[0].revents);
	char c;
	CHECK_EQ(read(s[0], &c, 1), 0);
	// dgram pair
	int d[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, d));
	struct pollfd q = {d[0], POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&q, 1, 0), 1);
	CHECKF(q.revents == POLLOUT, "dgram revents %#x", q.revents);
	CHECK_EQ(send(d[1], "x", 1, 0), 1);
	CHECK_EQ(poll(&q, 1, 0), 1);
	CHECKF(q.revents == (POLLIN | POLLOUT), "dgram revents %#x", q.revents);
	// pipe after writer gone
	int pp[2];
	CHECK_OK(pipe(pp));
	close(pp[1]);
	struct pollfd r = {pp[0], POLLIN, 0};
	CHECK_EQ(poll(&r, 1, 0), 1);
	CHECKF(r.revents & POLLHUP, "pipe eof revents %#x", r.revents);
	int pq[2];
	CHECK_OK(pipe(pq));
	close(pq[0]);
	struct pollfd w = {pq[1], POLLOUT, 0};
	CHECK_EQ(poll(&w, 1, 0), 1);
	CHECKF(w.revents & POLLHUP, "pipe reader gone revents %#x", w.revents);
}

// The filters are added without EV_CLEAR, so they are level triggered: the write filter reports
// again at each call for as long as there is room. That is why one event becomes two once "abc"
// arrives, and why events are looked up by filter and not by position.
static void case_kqueue_sockets(void)
{
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch[2], ev[4];
	EV_SET(&ch[0], s[0], EVFILT_READ, EV_ADD, 0, 0, 0);
	EV_SET(&ch[1], s[0], EVFILT_WRITE, EV_ADD, 0, 0, 0);
	// With no event array the call only registers the changes. The events are collected by later
	// calls, where the zero timespec z means look and return.
	CHECK_EQ(kevent(kq, ch, 2, NULL, 0, NULL), 0);
	struct timespec z = {0, 0};
	int n = kevent(kq, NULL, 0, ev, 4, &z);
	CHECK_EQ(n, 1);
	CHECK_EQ(ev[0].filter, EVFILT_WRITE);
	CHECKF(ev[0].data > 0, "write space %d", (int)ev[0].data);
	CHECK_EQ(write(s[1], "abc", 3), 3);
	n = kevent(kq, NULL, 0, ev, 4, &z);
	CHECK_EQ(n, 2);
	for (int i = 0; i < n; i++)
		if (ev[i].filter == EVFILT_READ)
			CHECK_EQ(ev[i].data, 3);
	close(s[1]);
	n = kevent(kq, NULL, 0, ev, 4, &z);
	// Only the read filter's EV_EOF is required after the peer closes; whether the write filter
	// reports too is left open, hence at least one event and a search through them.
	CHECK(n >= 1);
	int saw = 0;
	for (int i = 0; i < n; i++)
		if (ev[i].filter == EVFILT_READ) {
			saw = 1;
			CHECKF(ev[i].flags & EV_EOF, "read flags %#x", ev[i].flags);
		}
	CHECK(saw);
	// close the watched descriptor: its knotes go
	close(s[0]);
	n = kevent(kq, NULL, 0, ev, 4, &z);
	CHECK_EQ(n, 0);
	// waiting forever then a 200ms timeout
	int p[2];
	CHECK_OK(pipe(p));
	EV_SET(&ch[0], p[0], EVFILT_READ, EV_ADD, 0, 0, 0);
	struct timespec t = {0, 200000000};
	// Registers and waits in one call. The pipe is empty and its writer open, so the 200 ms run
	// out with no event; after close(p[1]) the same filter fires for end of file.
	CHECK_EQ(kevent(kq, ch, 1, ev, 4, &t), 0);
	close(p[1]);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 4, &t), 1);
	CHECKF(ev[0].flags & EV_EOF, "pipe flags %#x", ev[0].flags);
	// a bad descriptor
	EV_SET(&ch[0], 77, EVFILT_READ, EV_ADD, 0, 0, 0);
	// A change that fails comes back as an event with EV_ERROR and the errno in data, because the
	// event array has room for it. case_kqueue_flags checks the other outcome, with no room.
	n = kevent(kq, ch, 1, ev, 4, &z);
	CHECK_EQ(n, 1);
	CHECK(ev[0].flags & EV_ERROR);
	CHECK_EQ(ev[0].data, EBADF);
}

// Each blocking call gets a fresh arm, so that the first tick comes a full period after the call
// is set up. The pipe p stays empty except for the child's one byte, which the restarted read
// consumes, so the later poll, select and kevent calls have nothing to report but the signal.
static void case_eintr(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	char c;
	arm(0, 100);
	CHECK_ERR(read(p[0], &c, 1), EINTR);
	// restarting read: the writer in a child comes later
	pid_t pid = fork();
	if (pid == 0) {
		// The child has no timer of its own, so it sleeps the full 400 ms. Meanwhile the parent's
		// read is hit by about three ticks 100 ms apart, and must restart after each to get the
		// byte.
		struct timespec ts = {0, 400000000};
		nanosleep(&ts, NULL);
		write(p[1], "z", 1);
		_exit(0);
	}
	arm(1, 100);
	CHECK_EQ(read(p[0], &c, 1), 1);
	waitpid(pid, NULL, 0);
	// poll/select/kevent always EINTR
	struct pollfd q = {p[0], POLLIN, 0};
	arm(1, 100);
	CHECK_ERR(poll(&q, 1, 5000), EINTR);
	uint32_t r[2] = {1u << p[0], 0};
	arm(1, 100);
	CHECK_ERR(select(p[0] + 1, r, NULL, NULL, NULL), EINTR);
	int kq = kqueue();
	struct kevent ch, ev;
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD, 0, 0, 0);
	arm(1, 100);
	CHECK_ERR(kevent(kq, &ch, 1, &ev, 1, NULL), EINTR);
	// socket recv / accept
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	arm(0, 100);
	CHECK_ERR(recv(s[0], &c, 1, 0), EINTR);
	// The ticks would otherwise go on through the setup of the listener, where an EINTR isn't
	// expected.
	disarm();
	struct sockaddr_un a;
	memset(&a, 0, sizeof a);
	a.sun_family = AF_LOCAL;
	strcpy(a.sun_path, "ipcx.l");
	a.sun_len = sizeof a;
	scratch_enter(SCRATCH_UFS2);
	int l = socket(AF_LOCAL, SOCK_STREAM, 0);
	unlink(a.sun_path);
	if (bind(l, (struct sockaddr *)&a, sizeof a) == 0) {
		CHECK_OK(listen(l, 1));
		arm(0, 100);
		CHECK_ERR(accept(l, NULL, NULL), EINTR);
		disarm();
		unlink(a.sun_path);
	}
	close(l);
	scratch_leave();
	// write to a full pipe, interrupted after partial: returns count
	int f[2];
	CHECK_OK(pipe(f));
	static char big[100000];
	arm(0, 200);
	// Nobody reads f, so the write fills the pipe and blocks until a tick. Having moved some
	// bytes, it reports their count instead of EINTR. The next write finds the pipe full and moves
	// nothing, so that one does give EINTR.
	int w = write(f[1], big, sizeof big);
	CHECKF(w > 0 && w < (int)sizeof big, "interrupted big write gave %d errno %d", w, errno);
	arm(0, 100);
	CHECK_ERR(write(f[1], big, 1), EINTR);
}

// Four children each write 64 records of 512 equal letters into one pipe. POSIX promises that
// writes of up to PIPE_BUF bytes, which is at least 512, aren't interleaved, so each 512-byte
// stretch must hold a single letter. Raising SZ could pass that limit and void the premise.
static void case_atomic_pipe_writes(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	enum { N = 4, K = 64, SZ = 512 };
	for (int i = 0; i < N; i++) {
		if (fork() == 0) {
			char b[SZ];
			memset(b, 'a' + i, SZ);
			for (int k = 0; k < K; k++)
				if (write(p[1], b, SZ) != SZ)
					_exit(1);
			_exit(0);
		}
	}
	// The parent's own write end has to go, or its reads would never see end of file after the
	// children exit.
	close(p[1]);
	int counts[N] = {0};
	char b[SZ];
	int bad = 0;
	for (;;) {
		int got = 0;
		// One read may return less than a record, so the pieces are gathered until 512 bytes are
		// in. Nothing gathered means a regular end; anything between 1 and 511 at the end is a
		// torn record and counts as bad.
		while (got < SZ) {
			int n = read(p[0], b + got, SZ - got);
			if (n <= 0)
				break;
			got += n;
		}
		if (got == 0)
			break;
		if (got != SZ) { bad++; break; }
		for (int j = 1; j < SZ; j++)
			if (b[j] != b[0]) { bad++; break; }
		// The range test keeps a stray byte from indexing outside counts; the totals then show
		// whether any writer's records are missing.
		if (b[0] >= 'a' && b[0] < 'a' + N)
			counts[b[0] - 'a']++;
	}
	CHECK_EQ(bad, 0);
	for (int i = 0; i < N; i++)
		CHECK_EQ(counts[i], K);
	for (int i = 0; i < N; i++) {
		int st;
		wait(&st);
		CHECK_EQ(st, 0);
	}
}

// Passes one descriptor along with the single data byte "r", and returns what sendmsg does: 1 when
// sent, -1 with errno when refused. Receivers must account for that byte. The caller keeps its own
// descriptor and closes it separately; the message holds a reference of its own until it is
// received or dropped.
static int send_fd(int s, int fd)
{
	char cb[CMSG_SPACE(sizeof(int))];
	memset(cb, 0, sizeof cb);
	struct iovec v = {"r", 1};
	struct msghdr m = {NULL, 0, &v, 1, cb, sizeof cb, 0};
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	// cmsg_len is the header plus the int without trailing padding, while the buffer is sized with
	// CMSG_SPACE, which includes it. memcpy stores the descriptor without assuming how the data
	// area is aligned.
	c->cmsg_len = CMSG_LEN(sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(c), &fd, sizeof fd);
	return sendmsg(s, &m, 0);
}

// What is sent on s[0] waits in s[1]'s queue, and s[1] itself is put there too. After the closes
// s[1] is referenced only from its own queue, so plain reference counting never frees it, and the
// pipe's read end is stuck in the same queue. The kernel has to detect the cycle and discard it.
// The loop over type relies on SOCK_STREAM and SOCK_DGRAM being adjacent numbers.
static void case_rights_in_flight(void)
{
	int before = sysint("kern.openfiles");
	for (int type = SOCK_STREAM; type <= SOCK_DGRAM; type++) {
		int s[2], p[2];
		CHECK_OK(socketpair(AF_LOCAL, type, 0, s));
		CHECK_OK(pipe(p));
		CHECK_EQ(send_fd(s[0], p[0]), 1);
		CHECK_EQ(send_fd(s[0], s[1]), 1);  // a socket carrying itself
		close(p[0]);
		close(s[1]);
		close(s[0]);
		// the in-flight read end is gone: the writer sees EPIPE soon
		signal(SIGPIPE, SIG_IGN);
		int r = -1;
		// Collection may happen some time after the close, so the write is retried for up to 50 *
		// 20 ms, about a second. Until then each try just adds one byte to the pipe. SIGPIPE is
		// ignored so that the failure shows as EPIPE.
		for (int i = 0; i < 50; i++) {
			r = write(p[1], "x", 1);
			if (r < 0)
				break;
			struct timespec ts = {0, 20000000};
			nanosleep(&ts, NULL);
		}
		CHECKF(r == -1 && errno == EPIPE, "type %d: write gave %d errno %d", type, r, errno);
		close(p[1]);
	}
	int after = -1;
	for (int i = 0; i < 50; i++) {
		after = sysint("kern.openfiles");
		if (after == before)
			break;
		struct timespec ts = {0, 20000000};
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(after, before);
}

// 127.0.0.1 on lo0 for a case (the test image leaves lo0 down), and lo0
// as the programs after this one find it. A case cut short leaves it up:
// the next one's lo_up finds it so.
static void lo_up(void)
{
	tcp_rtcfg("change device lo0 flags 0\n"
		  "add unit lo0 0\n"
		  "add family lo0 0 inet\n"
		  "add address lo0 0 inet 127.0.0.1/8\n");
}

static void lo_down(void)
{
	// Undoes lo_up's steps in reverse: the address goes before the family it belongs to, the
	// family before the unit, and the flags come last.
	tcp_rtcfg("delete address lo0 0 inet 127.0.0.1/8\n"
		  "delete family lo0 0 inet\n"
		  "delete unit lo0 0\n"
		  "change device lo0 flags 2\n");
}

// Takes one TCP connection through refusal, transfer, half close and reset, then does a UDP
// exchange. The refused connect must come before the bind, while nothing listens on the port. The
// leading 16 in struct sin is its own size: 1 + 1 + 2 + 4 + 8 bytes.
static void case_loopback(void)
{
	lo_up();
	struct sin a = {16, AF_INET, be16(7711), {127, 0, 0, 1}, {0}};
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_ERR(connect(c, (struct sockaddr *)&a, sizeof a), ECONNREFUSED);
	close(c);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 2));
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
	int s = accept(l, NULL, NULL);
	T_REQUIRE(s >= 0);
	// 200 KB through, checked
	pid_t pid = fork();
	if (pid == 0) {
		static unsigned char b[4096];
		for (int i = 0; i < 50; i++) {
			for (int j = 0; j < 4096; j++)
				b[j] = (unsigned char)(i * 4096 + j);
			if (write(c, b, sizeof b) != sizeof b)
				_exit(1);
		}
		// The parent still holds c, so the child's exit alone wouldn't end the stream. The
		// shutdown sends the end of file whoever else has the socket open; without it the parent's
		// read loop would hang.
		shutdown(c, SHUT_WR);
		_exit(0);
	}
	static unsigned char b[3000];
	long total = 0;
	int bad = 0;
	for (;;) {
		int n = read(s, b, sizeof b);
		if (n <= 0) {
			CHECK_EQ(n, 0);
			break;
		}
		for (int j = 0; j < n; j++)
			if (b[j] != (unsigned char)(total + j))
				bad++;
		total += n;
	}
	CHECK_EQ(total, 50 * 4096);
	CHECK_EQ(bad, 0);
	int st;
	waitpid(pid, &st, 0);
	CHECK_EQ(st, 0);
	struct pollfd q = {s, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&q, 1, 0), 1);
	CHECKF(q.revents == (POLLIN | POLLOUT), "after FIN revents %#x", q.revents);
	// This is the last reference to c, since the child is gone. From here the peer has no socket
	// at all, not merely a finished sending side.
	close(c);
	struct timespec ts = {0, 300000000};
	nanosleep(&ts, NULL);
	q.revents = 0;
	CHECK_EQ(poll(&q, 1, 0), 1);
	signal(SIGPIPE, SIG_IGN);
	// This write may succeed locally; it provokes the reset from the closed peer. The pause lets
	// the reset arrive, and only the second write is checked for the error.
	write(s, "x", 1);
	nanosleep(&ts, NULL);
	int w = write(s, "x", 1);
	CHECKF(w == -1 && (errno == EPIPE || errno == ECONNRESET), "write after reset %d errno %d", w, errno);
	close(s);
	close(l);
	// UDP
	int u1 = socket(AF_INET, SOCK_DGRAM, 0), u2 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin ua = {16, AF_INET, be16(7712), {127, 0, 0, 1}, {0}};
	CHECK_OK(bind(u1, (struct sockaddr *)&ua, sizeof ua));
	CHECK_EQ(sendto(u2, "hello", 5, 0, (struct sockaddr *)&ua, sizeof ua), 5);
	struct pollfd uq = {u1, POLLIN, 0};
	CHECK_EQ(poll(&uq, 1, 2000), 1);
	char ub[16];
	struct sin from;
	socklen_t fl = sizeof from;
	CHECK_EQ(recvfrom(u1, ub, sizeof ub, 0, (struct sockaddr *)&from, &fl), 5);
	CHECK(from.addr[0] == 127);
	// connected UDP to a closed port: ECONNREFUSED
	struct sin dead = {16, AF_INET, be16(7713), {127, 0, 0, 1}, {0}};
	// Being connected is what lets u2 learn of the refusal: the error that comes back for port
	// 7713 is kept on the socket and returned by the next call. The send itself succeeds, and
	// MSG_DONTWAIT makes a missing error show as a failed check instead of a hang.
	CHECK_OK(connect(u2, (struct sockaddr *)&dead, sizeof dead));
	CHECK_EQ(send(u2, "x", 1, 0), 1);
	nanosleep(&ts, NULL);
	int rr = recv(u2, ub, sizeof ub, MSG_DONTWAIT);
	CHECKF(rr == -1 && errno == ECONNREFUSED, "recv gave %d errno %d", rr, errno);
	close(u1);
	close(u2);
	lo_down();
}

// Each pseudo-terminal case uses a pair of its own, ptyq1 to ptyq5, so state left in one can't
// disturb the next.
static void case_pty_hangup(void)
{
	int m = open("/dev/ptyq1", O_RDWR);
	T_REQUIRE(m >= 0);
	int t = open("/dev/ttyq1", O_RDWR);
	T_REQUIRE(t >= 0);
	CHECK_EQ(write(t, "hi\n", 3), 3);
	char b[16];
	// The terminal's output processing turns "\n" into "\r\n", so 3 bytes written on the terminal
	// side are 4 on the controller side.
	CHECK_EQ(read(m, b, sizeof b), 4);
	close(t);
	struct pollfd q = {m, POLLIN | POLLHUP, 0};
	CHECK_EQ(poll(&q, 1, 1000), 1);
	CHECKF(q.revents == (POLLIN | POLLHUP), "revents after close %#x", q.revents);
	int n = read(m, b, sizeof b);
	CHECKF(n == 0 || (n == -1 && errno == EIO), "read after slave close %d errno %d", n, errno);
	close(m);
}

// The order matters: a non-blocking open for writing fails with ENXIO only while no reader has the
// FIFO open. Likewise a read may return 0 before a writer exists, but with one connected and no
// data it has to be EAGAIN.
static void case_fifo_nonblock(void)
{
	CHECK_ERR(open("/fifo", O_WRONLY | O_NONBLOCK), ENXIO);
	int w;
	int r = open("/fifo", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(r >= 0);
	char c;
	int n = read(r, &c, 1);
	CHECKF(n == 0 || (n == -1 && errno == EAGAIN), "read no writer %d errno %d", n, errno);
	w = open("/fifo", O_WRONLY | O_NONBLOCK);
	T_REQUIRE(w >= 0);
	CHECK_ERR(read(r, &c, 1), EAGAIN);
	static char big[70000];
	// A non-blocking write larger than the room stores what fits and returns that count. The next
	// one finds no room and fails instead of returning 0.
	int got = write(w, big, sizeof big);
	CHECKF(got > 0 && got < (int)sizeof big, "partial %d", got);
	CHECK_ERR(write(w, big, 100), EAGAIN);
	close(w);
	close(r);
}


// A snapshot of system-wide counts, not of this process alone. It is meaningful only in comparison
// with another one, and activity elsewhere in the system shows up in it too.
struct counts {
	int files, pipes, inflight;
	unsigned mbufs, clusts;
};
static struct counts counts_now(void)
{
	struct counts c = {sysint("kern.openfiles"), sysint("kern.ipc.pipes"),
			   sysint("net.local.inflight"), 0, 0};
	unsigned mb[24];
	size_t len = sizeof mb;
	// If the statistics can't be read, both mbuf fields keep their 0 and later compare equal. Only
	// the first two words are used.
	if (sysctlbyname("kern.ipc.mbstat", mb, &len, NULL, 0) == 0) {
		c.mbufs = mb[0];
		c.clusts = mb[1];
	}
	return c;
}
// Splits milliseconds for timespec: 400 becomes {0, 400000000}. The sleep isn't resumed after a
// signal, so under arm's ticks or with a caught signal a nap can end early.
static void nap(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}
// Waits for every count to equal the snapshot at the same moment, trying 100 times 30 ms apart,
// about 3 seconds, since the kernel may release things after close returns. On failure it prints
// the last reading beside the first. Everything opened since the snapshot must already be closed.
static void counts_back(const struct counts *b)
{
	struct counts a;
	for (int i = 0; i < 100; i++) {
		a = counts_now();
		if (a.files == b->files && a.pipes == b->pipes && a.inflight == b->inflight &&
		    a.mbufs == b->mbufs && a.clusts == b->clusts)
			return;
		nap(30);
	}
	CHECKF(0, "files %d->%d pipes %d->%d inflight %d->%d mbufs %u->%u clusts %u->%u",
	       b->files, a.files, b->pipes, a.pipes, b->inflight, a.inflight, b->mbufs, a.mbufs,
	       b->clusts, a.clusts);
}

// Three rounds turn a small leak into a growing difference. The snapshot is taken after lo_up, so
// the interface's own set-up isn't counted, and the 200 ms before it let earlier activity settle.
static void case_leaks(void)
{
	lo_up();
	nap(200);
	struct counts b = counts_now();
	static char big[20000];
	for (int round = 0; round < 3; round++) {
		int p[2], s[2], d[2];
		CHECK_OK(pipe(p));
		CHECK_EQ(write(p[1], big, 5000), 5000);
		CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
		CHECK_EQ(write(s[0], big, 6000), 6000);
		// The three transfers build a chain: s[1]'s queue holds p[0], d[1]'s queue holds s[1], and
		// s[0]'s queue holds d[1]. Once all descriptors are closed, dropping the unread data in
		// one socket must release the next, down to the pipe.
		CHECK_EQ(send_fd(s[0], p[0]), 1);
		CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, d));
		CHECK_EQ(send(d[0], big, 1000, 0), 1000);
		CHECK_EQ(send_fd(d[0], s[1]), 1);
		CHECK_EQ(send_fd(s[1], d[1]), 1);
		close(p[0]); close(p[1]); close(s[0]); close(s[1]); close(d[0]); close(d[1]);
		// TCP over loopback with data left unread on both sides
		struct sin a = {16, AF_INET, be16(7720 + round), {127, 0, 0, 1}, {0}};
		int l = socket(AF_INET, SOCK_STREAM, 0);
		CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
		CHECK_OK(listen(l, 2));
		int c = socket(AF_INET, SOCK_STREAM, 0);
		CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
		int x = accept(l, NULL, NULL);
		CHECK_EQ(write(c, big, 10000), 10000);
		CHECK_EQ(write(x, big, 7000), 7000);
		// Gives the data time to cross, so that the closes find it unread in the receive buffers,
		// the situation under test.
		nap(100);
		close(c); close(x); close(l);
		int u = socket(AF_INET, SOCK_DGRAM, 0);
		struct sin ua = {16, AF_INET, be16(7730), {127, 0, 0, 1}, {0}};
		CHECK_OK(bind(u, (struct sockaddr *)&ua, sizeof ua));
		CHECK_EQ(sendto(u, big, 4000, 0, (struct sockaddr *)&ua, sizeof ua), 4000);
		CHECK_EQ(sendto(u, big, 100, 0, (struct sockaddr *)&ua, sizeof ua), 100);
		nap(50);
		close(u);
	}
	counts_back(&b);
	lo_down();
}

static void case_tcp_errors(void)
{
	lo_up();
	signal(SIGPIPE, SIG_IGN);
	struct sin a = {16, AF_INET, be16(7740), {127, 0, 0, 1}, {0}};
	// non-blocking connect to nobody
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
	// The refusal may come at once or later. With EINPROGRESS the socket turns writable when the
	// attempt is over, and SO_ERROR then holds the result; POLLOUT alone doesn't mean that it
	// connected.
	int r = connect(c, (struct sockaddr *)&a, sizeof a);
	if (r == -1 && errno == EINPROGRESS) {
		struct pollfd q = {c, POLLOUT, 0};
		CHECK_EQ(poll(&q, 1, 5000), 1);
		int err = -1;
		socklen_t el = sizeof err;
		CHECK_OK(getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &el));
		CHECK_EQ(err, ECONNREFUSED);
	} else
		CHECKF(r == -1 && errno == ECONNREFUSED, "connect %d errno %d", r, errno);
	close(c);
	// listener readiness
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 4));
	struct pollfd lq = {l, POLLIN, 0};
	CHECK_EQ(poll(&lq, 1, 0), 0);
	int kq = kqueue();
	struct kevent ch, ev;
	EV_SET(&ch, l, EVFILT_READ, EV_ADD, 0, 0, 0);
	struct timespec z = {0, 0};
	CHECK_EQ(kevent(kq, &ch, 1, &ev, 1, &z), 0);
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
	int c2 = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c2, (struct sockaddr *)&a, sizeof a));
	CHECK_EQ(poll(&lq, 1, 2000), 1);
	CHECK_EQ(lq.revents, POLLIN);
	struct timespec t2 = {2, 0};
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &t2), 1);
	// On a listening socket the read filter's data is the number of connections waiting to be
	// accepted, here c and c2.
	CHECK_EQ(ev.data, 2);
	// Connections are accepted in the order they arrived, so x is the other end of c and x2 that
	// of c2. The steps below depend on this pairing.
	int x = accept(l, NULL, NULL);
	int x2 = accept(l, NULL, NULL);
	T_REQUIRE(x >= 0 && x2 >= 0);
	// both sides write 100 KB before reading: no deadlock
	pid_t pid = fork();
	if (pid == 0) {
		static char b[100000];
		int n = 0;
		while (n < (int)sizeof b) {
			int k = read(c, b, sizeof b - n);
			if (k <= 0)
				_exit(2);
			n += k;
		}
		_exit(0);
	}
	static char big[100000];
	// One blocking call sends all 100000 bytes while the child drains c. The child counts bytes
	// and doesn't compare them; it exits with 2 if the stream ends early.
	CHECK_EQ(write(x, big, sizeof big), (int)sizeof big);
	int st;
	waitpid(pid, &st, 0);
	CHECK_EQ(st, 0);
	// reset: linger 0
	struct {
		int on, secs;
	} lg = {1, 0};
	// Linger on with zero seconds makes close send a reset instead of an orderly end. The child
	// inherited c2 as well, so it must have been waited for by now, or this close wouldn't be the
	// last.
	CHECK_OK(setsockopt(c2, SOL_SOCKET, 0x80, &lg, sizeof lg));
	close(c2);
	struct pollfd xq = {x2, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&xq, 1, 2000), 1);
	CHECKF(xq.revents & POLLIN, "after reset revents %#x", xq.revents);
	char cc;
	// The reset is reported once. After that the socket behaves as ended: reads give 0 and writes
	// EPIPE.
	CHECK_ERR(read(x2, &cc, 1), ECONNRESET);
	CHECK_EQ(read(x2, &cc, 1), 0);
	int w = write(x2, "a", 1);
	CHECKF(w == -1 && errno == EPIPE, "write after reset %d errno %d", w, errno);
	close(x2);
	// shutdown each way on TCP
	CHECK_OK(shutdown(x, SHUT_WR));
	CHECK_EQ(read(c, &cc, 1), 0);
	CHECK_ERR(write(x, "a", 1), EPIPE);
	CHECK_EQ(write(c, "q", 1), 1);
	CHECK_EQ(read(x, &cc, 1), 1);
	CHECK_OK(shutdown(x, SHUT_RD));
	CHECK_EQ(read(x, &cc, 1), 0);
	close(x);
	close(c);
	close(l);
	lo_down();
}

// Sends datagrams of growing size one at a time and compares each on arrival. The zero-length one
// is a real datagram: it makes the socket readable and recv returns 0. Both buffers hold 9300
// bytes, more than the largest size, so nothing is cut short before the truncation step.
static void case_udp_sizes(void)
{
	lo_up();
	int u1 = socket(AF_INET, SOCK_DGRAM, 0), u2 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin ua = {16, AF_INET, be16(7750), {127, 0, 0, 1}, {0}};
	CHECK_OK(bind(u1, (struct sockaddr *)&ua, sizeof ua));
	int rb = 65535;
	setsockopt(u1, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
	int sizes[] = {0, 1, 1472, 1473, 8000, 9216};
	static unsigned char out[9300], in[9300];
	for (int i = 0; i < (int)sizeof out; i++)
		out[i] = (unsigned char)(i * 7);
	for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
		int n = sendto(u2, out, sizes[i], 0, (struct sockaddr *)&ua, sizeof ua);
		CHECKF(n == sizes[i], "send %d gave %d errno %d", sizes[i], n, errno);
		struct pollfd q = {u1, POLLIN, 0};
		CHECKF(poll(&q, 1, 2000) == 1, "size %d never came", sizes[i]);
		// Clearing the buffer keeps bytes of the previous, equally patterned datagram from passing
		// for this one's. In the check below the length is compared first, so memcmp never runs
		// with a negative count.
		memset(in, 0, sizeof in);
		n = recv(u1, in, sizeof in, MSG_DONTWAIT);
		CHECKF(n == sizes[i] && memcmp(in, out, n) == 0, "size %d: got %d", sizes[i], n);
	}
	// truncation
	CHECK_EQ(sendto(u2, out, 100, 0, (struct sockaddr *)&ua, sizeof ua), 100);
	nap(50);
	struct iovec v = {in, 10};
	struct msghdr m = {NULL, 0, &v, 1, NULL, 0, 0};
	// A datagram is taken whole: 10 bytes are stored, the other 90 are discarded and MSG_TRUNC
	// says so. The EAGAIN that follows proves that the rest didn't stay queued.
	CHECK_EQ(recvmsg(u1, &m, 0), 10);
	CHECK(m.msg_flags & MSG_TRUNC);
	CHECK_ERR(recv(u1, in, 1, MSG_DONTWAIT), EAGAIN);
	close(u1);
	close(u2);
	lo_down();
}

static void case_local_shutdown(void)
{
	signal(SIGPIPE, SIG_IGN);
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	CHECK_EQ(write(s[1], "ab", 2), 2);
	CHECK_OK(shutdown(s[0], SHUT_RD));
	char c;
	// Two bytes were waiting, yet the read gives 0: SHUT_RD throws away what was queued as well as
	// ending further input.
	CHECK_EQ(read(s[0], &c, 1), 0);
	CHECK_OK(shutdown(s[0], SHUT_WR));
	CHECK_ERR(write(s[0], "a", 1), EPIPE);
	CHECK_EQ(read(s[1], &c, 1), 0);
	struct pollfd q = {s[1], POLLIN, 0};
	CHECK_EQ(poll(&q, 1, 0), 1);
	int kq = kqueue();
	struct kevent ch, ev;
	EV_SET(&ch, s[1], EVFILT_READ, EV_ADD, 0, 0, 0);
	struct timespec z = {0, 0};
	CHECK_EQ(kevent(kq, &ch, 1, &ev, 1, &z), 1);
	CHECK(ev.flags & EV_EOF);
	// FIONREAD
	int d[2], n = -1;
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, d));
	CHECK_EQ(write(d[0], "hello", 5), 5);
	CHECK_OK(ioctl(d[1], 0x4004667fUL, &n));
	CHECK_EQ(n, 5);
	int p[2];
	CHECK_OK(pipe(p));
	CHECK_EQ(write(p[1], "xyz", 3), 3);
	CHECK_OK(ioctl(p[0], 0x4004667fUL, &n));
	CHECK_EQ(n, 3);
	// restarting recv under SA_RESTART
	pid_t pid = fork();
	if (pid == 0) {
		nap(400);
		write(d[0], "!", 1);
		_exit(0);
	}
	char buf[8];
	// Takes "hello" off the socket so that the recv below has to block. The child's "!" comes
	// after 400 ms, past several ticks, so recv returns 1 only if it restarts each time.
	CHECK_EQ(read(d[1], buf, 5), 5);
	arm(1, 100);
	CHECK_EQ(recv(d[1], buf, 1, 0), 1);
	CHECK_EQ(buf[0], '!');
	waitpid(pid, NULL, 0);
	// long timeouts
	struct timeval huge = {200000000, 0};
	uint32_t r[2] = {1u << d[1], 0};
	CHECK_ERR(select(d[1] + 1, r, NULL, NULL, &huge), EINVAL);
	struct timeval lng = {90000000, 0};
	arm(0, 100);
	CHECK_ERR(select(d[1] + 1, r, NULL, NULL, &lng), EINTR);
	struct pollfd pq = {d[1], POLLIN, 0};
	arm(0, 100);
	CHECK_ERR(poll(&pq, 1, 2000000000), EINTR);
	struct timespec klong = {90000000, 0};
	kq = kqueue();
	EV_SET(&ch, d[1], EVFILT_READ, EV_ADD, 0, 0, 0);
	arm(0, 100);
	CHECK_ERR(kevent(kq, &ch, 1, &ev, 1, &klong), EINTR);
}

// The three bytes written on the controller side are input for the terminal, still unread when the
// controller closes. The read afterwards must give end of file or EIO, so that input is expected
// to be gone.
static void case_pty_master_close(void)
{
	int m = open("/dev/ptyq2", O_RDWR);
	T_REQUIRE(m >= 0);
	int t = open("/dev/ttyq2", O_RDWR);
	T_REQUIRE(t >= 0);
	CHECK_EQ(write(m, "ab\n", 3), 3);
	nap(50);
	int n = -1;
	CHECK_OK(ioctl(t, 0x4004667fUL, &n));
	CHECK_EQ(n, 3);
	close(m);
	struct pollfd q = {t, POLLIN, 0};
	CHECK_EQ(poll(&q, 1, 1000), 1);
	char b[8];
	n = read(t, b, sizeof b);
	CHECKF(n == 0 || (n == -1 && errno == EIO), "slave read after master close %d errno %d", n, errno);
	signal(SIGPIPE, SIG_IGN);
	n = write(t, "x", 1);
	CHECKF(n == -1 && errno == EIO, "slave write after master close %d errno %d", n, errno);
	close(t);
}

// The value depends only on the byte's offset in the stream, so writer and reader can cut it up
// differently and still agree. Offset 0 gives 0; offset 1 gives 2654435761 >> 13 = 324027, whose
// low byte is 187. Offset 256 gives 205, not 0, so data displaced by 256 bytes is noticed too,
// which a plain counter would miss.
static void fill(unsigned char *b, long off, int n)
{
	for (int i = 0; i < n; i++)
		b[i] = (unsigned char)((off + i) * 2654435761u >> 13);
}

// Writer child sends total bytes in writes of wsz; the parent reads with
// odd sizes and checks every byte and the end.
static void stream_through(int wfd, int rfd, long total, int wsz, int signals)
{
	// Takes over both descriptors, and the caller must not use them afterwards. The parent keeps
	// rfd and drops wfd, without which it would never see the end. wsz may be at most 300000, the
	// size of the child's buffer.
	pid_t pid = fork();
	if (pid == 0) {
		close(rfd);
		static unsigned char b[300000];
		long off = 0;
		if (signals)
			arm(1, 10);
		if (signals) {
			// arm has installed the restarting handler with a 10 ms period; this shortens the
			// period to 3 ms, finer than arm's whole milliseconds are used for elsewhere. Only the
			// writer gets the ticks.
			struct itimerval it = {{0, 3000}, {0, 3000}};
			setitimer(ITIMER_REAL, &it, NULL);
		}
		while (off < total) {
			int n = total - off < wsz ? (int)(total - off) : wsz;
			fill(b, off, n);
			int w = write(wfd, b, n);
			if (w <= 0)
				_exit(3);
			// Advances by what was really taken, so after a short write the next turn regenerates
			// the data from the new offset. With 200000 to send, 65536 accepted means the next
			// fill starts at byte 65536.
			off += w;
			if (w != n) {
				// a short write: the rest goes next
				continue;
			}
		}
		_exit(0);
	}
	close(wfd);
	static unsigned char b[7001], e[7001];
	long off = 0;
	int bad = 0, k = 0;
	static const int rs[] = {1, 7001, 513, 4096, 3, 1000};
	for (;;) {
		// Cycles through six sizes, none above the 7001-byte buffers, so reads rarely line up with
		// the writer's chunks.
		int n = read(rfd, b, rs[k++ % 6]);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			CHECKF(n == 0, "read %d errno %d at %ld", n, errno, off);
			break;
		}
		fill(e, off, n);
		// Only the first difference is reported, but reading goes on to the end: the total is
		// still checked and the writer isn't left blocked.
		if (!bad && memcmp(b, e, n) != 0) {
			int j = 0;
			while (b[j] == e[j])
				j++;
			CHECKF(0, "byte %ld differs (wsz %d)", off + j, wsz);
			bad = 1;
		}
		off += n;
	}
	CHECKF(off == total, "got %ld of %ld (wsz %d)", off, total, wsz);
	int st = -1;
	waitpid(pid, &st, 0);
	CHECKF(st == 0, "writer status %#x (wsz %d)", st, wsz);
	close(rfd);
}

// Twelve transfers: a pipe and a local socket pair, at three write sizes, without and with ticks.
// The size 300000 exceeds the 200000 bytes sent, so there the whole stream is offered in one
// write. The write end is passed first, which for a pipe is p[1].
static void case_integrity(void)
{
	static const int wsz[] = {4096, 65536, 300000};
	for (int sig = 0; sig < 2; sig++)
		for (unsigned i = 0; i < 3; i++) {
			int p[2];
			CHECK_OK(pipe(p));
			stream_through(p[1], p[0], 200000, wsz[i], sig);
			int s[2];
			CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
			stream_through(s[0], s[1], 200000, wsz[i], sig);
		}
}

static void case_tcp_integrity(void)
{
	lo_up();
	struct sin a = {16, AF_INET, be16(7760), {127, 0, 0, 1}, {0}};
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 2));
	for (int sig = 0; sig < 2; sig++) {
		int c = socket(AF_INET, SOCK_STREAM, 0);
		CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
		int x = accept(l, NULL, NULL);
		T_REQUIRE(x >= 0);
		// Closes c and x itself, so only the listener is left to carry over to the next turn. The
		// run without signals uses small writes, the one with them large ones.
		stream_through(c, x, 300000, sig ? 65536 : 3000, sig);
	}
	close(l);
	lo_down();
}

// Shared by the case and its thread. kind, fd and kq are filled in before the thread starts; the
// thread then stores ret and err and sets done last, so a reader that sees done set can join
// without waiting long.
struct waiter {
	int kind, fd, kq;
	volatile int done;
	int ret, err;
};

// Kinds 0 to 4 are read, poll, select, kevent and recv. The middle three give up after 800 ms by
// themselves; read and recv have no limit and return only when something happens to the file.
static void *wait_on(void *v)
{
	struct waiter *w = v;
	char c;
	if (w->kind == 0)
		w->ret = read(w->fd, &c, 1);
	else if (w->kind == 1) {
		struct pollfd q = {w->fd, POLLIN, 0};
		w->ret = poll(&q, 1, 800);
	} else if (w->kind == 2) {
		uint32_t r[2] = {1u << w->fd, 0};
		struct timeval tv = {0, 800000};
		w->ret = select(w->fd + 1, r, NULL, NULL, &tv);
	} else if (w->kind == 3) {
		struct kevent ev;
		struct timespec t = {0, 800000000};
		w->ret = kevent(w->kq, NULL, 0, &ev, 1, &t);
	} else if (w->kind == 4) {
		w->ret = recv(w->fd, &c, 1, 0);
	}
	w->err = errno;
	w->done = 1;
	return NULL;
}

// The first nap gives the thread time to block, the second lets it react to its descriptor being
// closed under it. The test is that the waiter comes back in the end and that nothing stays
// allocated, not which result it gets.
static void case_close_while_waiting(void)
{
	struct counts b = counts_now();
	for (int kind = 0; kind < 5; kind++) {
		int p[2];
		if (kind == 4)
			CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, p));
		else
			CHECK_OK(pipe(p));
		struct waiter w = {kind, p[0], -1, 0, 0, 0};
		if (kind == 3) {
			w.kq = kqueue();
			struct kevent ch;
			EV_SET(&ch, p[0], EVFILT_READ, EV_ADD, 0, 0, 0);
			CHECK_EQ(kevent(w.kq, &ch, 1, NULL, 0, NULL), 0);
		}
		struct rt_thread t;
		T_REQUIRE(rt_thread_start(&t, wait_on, &w, 0) == 0);
		nap(120);
		CHECK_OK(close(p[0]));
		nap(120);
		// the waiter's file is still held: the other end's close ends it
		close(p[1]);
		// Allows up to 300 * 20 ms, 6 seconds. The join comes only after done is set, since
		// joining a thread that is still blocked would hang the case instead of failing it.
		for (int i = 0; i < 300 && !w.done; i++)
			nap(20);
		CHECKF(w.done, "kind %d: waiter still blocked", kind);
		if (w.done)
			rt_thread_join(&t);
		if (w.kq >= 0)
			close(w.kq);
	}
	counts_back(&b);
}

static volatile int got_sig[64];
static void count_sig(int s) { got_sig[s]++; }
// Installs the counter but doesn't clear it. Callers either zero got_sig[s] first or compare with
// a value read beforehand.
static void catch_sig(int s, int restart)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = count_sig;
	sa.sa_flags = restart ? SA_RESTART : 0;
	sigaction(s, &sa, NULL);
}

// The owner is set before O_ASYNC, so there is a process to signal from the moment the mode is on.
static void case_async_signals(void)
{
	catch_sig(SIGIO, 1);
	catch_sig(SIGURG, 1);
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	CHECK_OK(fcntl(s[0], F_SETOWN, getpid()));
	CHECK_OK(fcntl(s[0], F_SETFL, O_ASYNC));
	CHECK_EQ(write(s[1], "a", 1), 1);
	nap(50);
	CHECKF(got_sig[SIGIO] >= 1, "no SIGIO on a local socket");
	// UDP and TCP over loopback
	lo_up();
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin ua = {16, AF_INET, be16(7770), {127, 0, 0, 1}, {0}};
	CHECK_OK(bind(u, (struct sockaddr *)&ua, sizeof ua));
	CHECK_OK(fcntl(u, F_SETOWN, getpid()));
	CHECK_OK(fcntl(u, F_SETFL, O_ASYNC));
	// The local socket has already raised the SIGIO count, so the UDP check looks for growth over
	// this value and not just for a count above zero.
	int before = got_sig[SIGIO];
	CHECK_EQ(sendto(u, "x", 1, 0, (struct sockaddr *)&ua, sizeof ua), 1);
	nap(100);
	CHECKF(got_sig[SIGIO] > before, "no SIGIO on UDP");
	struct sin a = {16, AF_INET, be16(7771), {127, 0, 0, 1}, {0}};
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 2));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
	int x = accept(l, NULL, NULL);
	T_REQUIRE(x >= 0);
	// Urgent data needs only an owner: SIGURG is expected without O_ASYNC on x.
	CHECK_OK(fcntl(x, F_SETOWN, getpid()));
	CHECK_EQ(send(c, "!", 1, MSG_OOB), 1);
	nap(200);
	CHECKF(got_sig[SIGURG] >= 1, "no SIGURG");
	// pty window size change: SIGWINCH to the foreground group
	catch_sig(SIGWINCH, 1);
	int m = open("/dev/ptyq3", O_RDWR);
	T_REQUIRE(m >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		// A new session has no controlling terminal, so the child can claim ttyq3 as its own and
		// become the foreground group that a size change signals. The SIGWINCH handler came with
		// the fork.
		setsid();
		int t = open("/dev/ttyq3", O_RDWR);
		if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0)
			_exit(2);
		// Clears the count inherited from the parent before the "r" goes out. The parent changes
		// the size only after reading that byte, so the signal can't come before the child is
		// ready for it.
		got_sig[SIGWINCH] = 0;
		write(t, "r", 1);
		for (int i = 0; i < 100 && !got_sig[SIGWINCH]; i++)
			nap(20);
		_exit(got_sig[SIGWINCH] ? 0 : 1);
	}
	char r;
	CHECK_EQ(read(m, &r, 1), 1);
	unsigned short ws[4] = {24, 80, 0, 0};
	CHECK_OK(ioctl(m, 0x80087467UL, ws));
	int st;
	waitpid(pid, &st, 0);
	CHECKF(st == 0, "SIGWINCH child status %#x", st);
	close(m);
	lo_down();
}

// The same pattern for calls outside the socket layer: a short tick without restart must give
// EINTR, and with restart the call must run to its real result.
static void case_blocking_calls_eintr(void)
{
	// nanosleep reports the time left
	arm(0, 100);
	struct timespec req = {5, 0}, rem = {0, 0};
	CHECK_ERR(nanosleep(&req, &rem), EINTR);
	// About 4.9 of the 5 seconds remain after a 100 ms tick, so tv_sec is normally 4. The range
	// leaves room for a late tick.
	CHECKF(rem.tv_sec >= 3 && rem.tv_sec <= 5, "left %d s", (int)rem.tv_sec);
	// wait for a child that lingers
	pid_t pid = fork();
	if (pid == 0) {
		nap(600);
		_exit(0);
	}
	arm(0, 100);
	// The interrupted wait leaves the child to be collected, so the restarting wait below still
	// finds it and returns its pid after about 600 ms.
	CHECK_ERR(waitpid(pid, NULL, 0), EINTR);
	arm(1, 100);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	// a FIFO open waiting for its writer
	arm(0, 100);
	CHECK_ERR(open("/fifo", O_RDONLY), EINTR);
	disarm();
	// pty reads: interrupted, and restarted
	int m = open("/dev/ptyq4", O_RDWR);
	T_REQUIRE(m >= 0);
	int t = open("/dev/ttyq4", O_RDWR);
	T_REQUIRE(t >= 0);
	char b[8];
	arm(0, 100);
	CHECK_ERR(read(m, b, 1), EINTR);
	arm(0, 100);
	CHECK_ERR(read(t, b, 1), EINTR);
	pid = fork();
	if (pid == 0) {
		nap(400);
		write(m, "k\n", 2);
		_exit(0);
	}
	arm(1, 100);
	// The terminal hands over a whole line, so the two bytes "k\n" arrive together once the child
	// has written them, after several ticks.
	CHECK_EQ(read(t, b, sizeof b), 2);
	waitpid(pid, NULL, 0);
	CHECK_OK(fcntl(m, F_SETFL, O_NONBLOCK));
	// the echo of k
	int n = read(m, b, sizeof b);
	// The terminal echoed "k\n" as "k\r\n", hence 3. Draining it leaves the controller side empty
	// for the EAGAIN check.
	CHECKF(n == 3, "echo %d", n);
	CHECK_ERR(read(m, b, 1), EAGAIN);
	// the controller writes more than the terminal takes without a reader
	static char big[20000];
	memset(big, 'z', sizeof big);
	struct termios_raw {
		unsigned int iflag, oflag, cflag, lflag;
		unsigned char cc[20];
		int ispeed, ospeed;
	} tio;
	CHECK_OK(ioctl(t, 0x402c7413UL, &tio));
	tio.lflag &= ~(0x8u | 0x100u);
	CHECK_OK(ioctl(t, 0x802c7414UL, &tio));
	// The controller is non-blocking by now, so the write stops when the terminal's input is full
	// and reports how much went in.
	int w = write(m, big, sizeof big);
	CHECKF(w > 0 && w < (int)sizeof big, "controller write %d errno %d", w, errno);
	int total = 0;
	CHECK_OK(fcntl(t, F_SETFL, O_NONBLOCK));
	for (;;) {
		n = read(t, big, sizeof big);
		if (n <= 0)
			break;
		total += n;
	}
	// What the controller was told had been accepted must all be readable on the other side: no
	// byte dropped silently, none counted twice.
	CHECKF(total == w, "terminal read %d of %d", total, w);
	close(t);
	close(m);
}

// Fills the pipe to the last byte first, as writes of 1000 may be taken in part. A write of 512 or
// less may not be split: with 300 bytes freed it is refused whole, and after another 300, 600 in
// all, it fits.
static void case_nonblock_atomic(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
	static char b[70000];
	int filled = 0, n;
	while ((n = write(p[1], b, 1000)) > 0)
		filled += n;
	CHECK_EQ(errno, EAGAIN);
	CHECK(filled >= 512);
	CHECK_EQ(read(p[0], b, 300), 300);
	// room 300+: a 512-byte write is atomic, so none of it goes
	n = write(p[1], b, 512);
	CHECKF(n == -1 && errno == EAGAIN, "512 bytes into a pipe short of room: %d", n);
	CHECK_EQ(read(p[0], b, 300), 300);
	CHECK_EQ(write(p[1], b, 512), 512);
	// the unix-domain datagram receiver's full buffer
	int d[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, d));
	CHECK_OK(fcntl(d[0], F_SETFL, O_NONBLOCK));
	int k = 0;
	// The limit of 1000 ends the loop even if the socket never fills. Records keep their
	// boundaries, so counting 1000-byte receives on the other side must give exactly k.
	while ((n = send(d[0], b, 1000, 0)) == 1000 && k < 1000)
		k++;
	CHECKF(n == -1 && (errno == ENOBUFS || errno == EAGAIN), "full dgram %d errno %d after %d", n, errno, k);
	int got = 0;
	while (recv(d[1], b, sizeof b, MSG_DONTWAIT) == 1000)
		got++;
	CHECK_EQ(got, k);
	// a poll of more records than allowed
	static struct pollfd many[1100];
	// poll skips entries with a negative descriptor, so 64 of them give 0. The 1100 are refused
	// for their number alone.
	for (int i = 0; i < 1100; i++)
		many[i] = (struct pollfd){-1, POLLIN, 0};
	CHECK_ERR(poll(many, 1100, 0), EINVAL);
	CHECK_EQ(poll(many, 64, 0), 0);
}

static void case_timeouts_and_waitall(void)
{
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	struct timeval tv = {0, 300000};
	CHECK_OK(setsockopt(s[0], SOL_SOCKET, 0x1006, &tv, sizeof tv));
	struct timeval a, b;
	char buf[64];
	gettimeofday(&a, NULL);
	CHECK_ERR(recv(s[0], buf, 1, 0), EAGAIN);
	gettimeofday(&b, NULL);
	long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000;
	// The lower bound allows the 300 ms timer to be a little early; the upper one is loose, for a
	// slow machine, and only shows that the call ended by itself.
	CHECKF(ms >= 250 && ms < 5000, "receive time-out after %ld ms", ms);
	// send time-out on a full pair
	CHECK_OK(setsockopt(s[1], SOL_SOCKET, 0x1005, &tv, sizeof tv));
	static char big[200000];
	int n = write(s[1], big, sizeof big);
	// Like an interrupted write, a timed-out one reports the bytes it moved; only the next, which
	// moves none, fails with EAGAIN.
	CHECKF(n > 0 && n < (int)sizeof big, "timed-out write gave %d errno %d", n, errno);
	CHECK_ERR(write(s[1], big, 100), EAGAIN);
	int total = 0;
	// Empties the pair, since the leftover bytes would come before the child's "abc" below. n and
	// total aren't checked.
	while ((n = recv(s[0], big, sizeof big, MSG_DONTWAIT)) > 0)
		total += n;
	pid_t pid = fork();
	if (pid == 0) {
		write(s[1], "abc", 3);
		nap(600);
		write(s[1], "de", 2);
		nap(200);
		close(s[1]);
		_exit(0);
	}
	// The child must hold the only copy, so that its close is the end of file that lets the second
	// MSG_WAITALL return short.
	close(s[1]);
	tv.tv_sec = 0;
	tv.tv_usec = 0;
	// A zero time means no limit. The 300 ms set earlier would otherwise end the waits below
	// before the child is done.
	CHECK_OK(setsockopt(s[0], SOL_SOCKET, 0x1006, &tv, sizeof tv));
	// MSG_WAITALL waits before taking anything: interrupted, the bytes
	// that came stay for the next call
	arm(0, 300);
	// At 300 ms only "abc" has come, so the call for 10 bytes is still waiting when the tick hits.
	// The child adds "de" at 600 ms and closes at 800 ms, and the next call returns all 5, which
	// shows that none were lost.
	CHECK_ERR(recv(s[0], buf, 10, MSG_WAITALL), EINTR);
	disarm();
	n = recv(s[0], buf, 10, MSG_WAITALL);
	CHECKF(n == 5 && memcmp(buf, "abcde", 5) == 0, "waitall at EOF %d errno %d", n, errno);
	waitpid(pid, NULL, 0);
	// rights naming a closed descriptor: EBADF, nothing left in flight
	int d[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, d));
	int before = sysint("net.local.inflight");
	CHECK_ERR(send_fd(d[0], 55), EBADF);
	CHECK_EQ(sysint("net.local.inflight"), before);
	// The refused message must not have been queued in part: not even send_fd's data byte arrives.
	CHECK_ERR(recv(d[1], buf, 1, MSG_DONTWAIT), EAGAIN);
	// a kqueue can't travel
	int kq = kqueue();
	CHECK_ERR(send_fd(d[0], kq), EOPNOTSUPP);
	CHECK_EQ(sysint("net.local.inflight"), before);
	// a FIFO's kqueue read filter sees the writer's data and its close
	int r = open("/fifo", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(r >= 0);
	int w = open("/fifo", O_WRONLY);
	T_REQUIRE(w >= 0);
	int kq2 = kqueue();
	struct kevent ch[2], ev[2];
	EV_SET(&ch[0], r, EVFILT_READ, EV_ADD, 0, 0, 0);
	EV_SET(&ch[1], w, EVFILT_WRITE, EV_ADD, 0, 0, 0);
	struct timespec z = {0, 0};
	CHECK_EQ(kevent(kq2, ch, 2, ev, 2, &z), 1);
	CHECK_EQ(ev[0].filter, EVFILT_WRITE);
	CHECK_EQ(write(w, "xy", 2), 2);
	CHECK_EQ(kevent(kq2, NULL, 0, ev, 2, &z), 2);
	close(w);
	// Closing w removes its write filter, so one event is left: the read filter, showing EV_EOF
	// together with the 2 bytes still unread.
	n = kevent(kq2, NULL, 0, ev, 2, &z);
	CHECK_EQ(n, 1);
	CHECKF(ev[0].flags & EV_EOF, "fifo flags %#x data %d", ev[0].flags, (int)ev[0].data);
	CHECK_EQ(ev[0].data, 2);
	close(r);
}

// Covers a reset seen through event filters and poll, then an orderly close and a reset that
// arrive while the other side is blocked.
static void case_tcp_reset_events(void)
{
	lo_up();
	signal(SIGPIPE, SIG_IGN);
	struct sin a = {16, AF_INET, be16(7780), {127, 0, 0, 1}, {0}};
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 2));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
	int x = accept(l, NULL, NULL);
	T_REQUIRE(x >= 0);
	int kq = kqueue();
	struct kevent ch[2], ev[2];
	EV_SET(&ch[0], x, EVFILT_READ, EV_ADD, 0, 0, 0);
	EV_SET(&ch[1], x, EVFILT_WRITE, EV_ADD, 0, 0, 0);
	struct timespec z = {0, 0}, t2 = {2, 0};
	CHECK_EQ(kevent(kq, ch, 2, ev, 2, &z), 1);
	struct {
		int on, secs;
	} lg = {1, 0};
	CHECK_OK(setsockopt(c, SOL_SOCKET, 0x80, &lg, sizeof lg));
	close(c);
	nap(200);
	int n = kevent(kq, NULL, 0, ev, 2, &t2);
	CHECK_EQ(n, 2);
	for (int i = 0; i < n; i++)
		CHECKF((ev[i].flags & EV_EOF) && ev[i].fflags == ECONNRESET,
		       "filter %d flags %#x fflags %u", ev[i].filter, ev[i].flags, ev[i].fflags);
	struct pollfd q = {x, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&q, 1, 0), 1);
	CHECK_EQ(q.revents, POLLIN | POLLOUT);
	close(x);
	// a reader blocked when the peer closes, a writer blocked when it resets
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
	x = accept(l, NULL, NULL);
	pid_t pid = fork();
	if (pid == 0) {
		nap(300);
		close(c);
		_exit(0);
	}
	// Leaves the child's copy as the last one. Its close at 300 ms then ends the connection while
	// the parent is already blocked in read.
	close(c);
	char b;
	CHECK_EQ(read(x, &b, 1), 0);
	waitpid(pid, NULL, 0);
	close(x);
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, sizeof a));
	x = accept(l, NULL, NULL);
	pid = fork();
	if (pid == 0) {
		nap(300);
		setsockopt(c, SOL_SOCKET, 0x80, &lg, sizeof lg);
		close(c);
		_exit(0);
	}
	close(c);
	static char big[400000];
	n = write(x, big, sizeof big);
	// The 400000 bytes are more than the connection is expected to buffer, so the write is blocked
	// when the reset comes. Either a partial count or an error is right, depending on whether
	// bytes had moved.
	CHECKF((n > 0 && n < (int)sizeof big) || (n == -1 && (errno == ECONNRESET || errno == EPIPE)),
	       "write into a reset %d errno %d", n, errno);
	waitpid(pid, NULL, 0);
	close(x);
	close(l);
	lo_down();
}



// Once for a pipe and once for a socket pair. The child has to close its copy of p[1], and the
// parent its p[0], so that the child's close at 300 ms really removes the last reader. SIGPIPE is
// caught and counted, not ignored, because its delivery is part of the check.
static void case_blocked_writer_loses_reader(void)
{
	for (int k = 0; k < 2; k++) {
		catch_sig(SIGPIPE, 0);
		got_sig[SIGPIPE] = 0;
		int p[2];
		if (k == 0)
			CHECK_OK(pipe(p));
		else
			CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, p));
		pid_t pid = fork();
		if (pid == 0) {
			close(p[1]);
			nap(300);
			close(p[0]);
			_exit(0);
		}
		close(p[0]);
		static char big[300000];
		int n = write(p[1], big, sizeof big);
		CHECKF((n > 0 && n < (int)sizeof big) || (n == -1 && errno == EPIPE),
		       "kind %d: write %d errno %d", k, n, errno);
		// If the blocked write returned a partial count, the EPIPE and the signal are due on the
		// next write; if it failed outright, both have already come.
		if (n > 0)
			CHECK_ERR(write(p[1], big, 1), EPIPE);
		CHECK(got_sig[SIGPIPE] >= 1);
		waitpid(pid, NULL, 0);
		close(p[1]);
	}
}

// Nothing is read from the pipe throughout, so its bytes pile up and the differences come from the
// flags alone. EV_ONESHOT reports once and is gone. EV_CLEAR reports again only after new data,
// with data giving all that is unread: 2 after "a" and "b". A disabled filter stays silent about
// "c" and reports it when enabled.
static void case_kqueue_flags(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	int kq = kqueue();
	struct kevent ch, ev[2];
	struct timespec z = {0, 0};
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(p[1], "a", 1), 1);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 2, &z), 1);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 2, &z), 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ch, 1, ev, 2, &z), 1);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 2, &z), 0);
	CHECK_EQ(write(p[1], "b", 1), 1);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 2, &z), 1);
	CHECK_EQ(ev[0].data, 2);
	EV_SET(&ch, p[0], EVFILT_READ, EV_DISABLE, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(p[1], "c", 1), 1);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 2, &z), 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_ENABLE, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ch, 1, ev, 2, &z), 1);
	// the kqueue in poll and select: readable with events pending
	struct pollfd q = {kq, POLLIN, 0};
	// The event was just collected and EV_CLEAR holds the filter back, so the kqueue has nothing
	// pending although the pipe still has data. The byte "d" makes it ready again.
	CHECK_EQ(poll(&q, 1, 0), 0);
	CHECK_EQ(write(p[1], "d", 1), 1);
	CHECK_EQ(poll(&q, 1, 0), 1);
	uint32_t r[2] = {1u << kq, 0};
	struct timeval tv = {0, 0};
	CHECK_EQ(select(kq + 1, r, NULL, NULL, &tv), 1);
	// a change that fails with no room for the error: the call fails
	EV_SET(&ch, 40, EVFILT_READ, EV_ADD, 0, 0, 0);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, &z), EBADF);
	EV_SET(&ch, p[0], EVFILT_READ, EV_DELETE, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, &z), 0);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, &z), ENOENT);
}

// Rights must outlive the sender's process and be handed over exactly once, with the byte they
// were sent with.
static void case_rights_split_reads(void)
{
	struct counts b0 = counts_now();
	int s[2], p[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	CHECK_OK(pipe(p));
	// the sender is gone before the receiver reads
	pid_t pid = fork();
	if (pid == 0) {
		send_fd(s[0], p[1]);
		write(s[0], "tail", 4);
		_exit(0);
	}
	waitpid(pid, NULL, 0);
	close(p[1]);
	char data[8], cb[64];
	// A one-byte buffer takes just send_fd's "r" with the descriptor and leaves "tail" for the
	// second call.
	struct iovec v = {data, 1};
	struct msghdr m = {NULL, 0, &v, 1, cb, sizeof cb, 0};
	CHECK_EQ(recvmsg(s[1], &m, 0), 1);
	CHECK_EQ(data[0], 'r');
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	T_REQUIRE(c != NULL && c->cmsg_type == SCM_RIGHTS);
	int fd;
	memcpy(&fd, CMSG_DATA(c), sizeof fd);
	CHECK_EQ(write(fd, "Q", 1), 1);
	char q;
	CHECK_EQ(read(p[0], &q, 1), 1);
	CHECK_EQ(q, 'Q');
	// recvmsg has overwritten this field with the length it delivered, so it must be set again
	// before the header is reused. Its being 0 after the second call shows that no rights came
	// with "tail".
	m.msg_controllen = sizeof cb;
	v.iov_len = sizeof data;
	CHECK_EQ(recvmsg(s[1], &m, 0), 4);
	CHECK_EQ(m.msg_controllen, 0);
	close(fd);
	close(p[0]);
	close(s[0]);
	close(s[1]);
	counts_back(&b0);
}

// With len 0 the length is two leading bytes plus the path without its terminator: "ipc.l" gives
// 7. Callers pass sun_len on as the address length. A path as long as sun_path or longer is cut to
// fit and left without a terminator.
static struct sockaddr_un un_of(const char *path, int len)
{
	struct sockaddr_un a;
	memset(&a, 0, sizeof a);
	a.sun_family = AF_LOCAL;
	memcpy(a.sun_path, path, strlen(path) < sizeof a.sun_path ? strlen(path) : sizeof a.sun_path);
	a.sun_len = (unsigned char)(len ? len : 2 + (int)strlen(path));
	return a;
}

static void case_local_names(void)
{
	scratch_enter(SCRATCH_UFS2);
	mkdir("ipcd", 0755);
	struct {
		const char *path;
		int len, bind_err, conn_err;
	} rows[] = {
	    {"ipcd", 0, EADDRINUSE, ENOTSOCK},
	    {"nosuch/x", 0, ENOENT, ENOENT},
	    {"nothere", 0, 0, ECONNREFUSED}, // bound, not listening
	};
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		int s = socket(AF_LOCAL, SOCK_STREAM, 0);
		struct sockaddr_un a = un_of(rows[i].path, rows[i].len);
		int r = bind(s, (struct sockaddr *)&a, a.sun_len);
		// A zero bind_err means that the bind must succeed. The connect is tried in each row,
		// against whatever the bind left or found at that path.
		CHECKF(rows[i].bind_err ? (r == -1 && errno == rows[i].bind_err) : r == 0,
		       "bind %s: %d errno %d", rows[i].path, r, errno);
		int c = socket(AF_LOCAL, SOCK_STREAM, 0);
		r = connect(c, (struct sockaddr *)&a, a.sun_len);
		CHECKF(r == -1 && errno == rows[i].conn_err, "connect %s: %d errno %d", rows[i].path, r,
		       errno);
		close(c);
		close(s);
		// a stale name: its socket closed
		if (!rows[i].bind_err) {
			c = socket(AF_LOCAL, SOCK_STREAM, 0);
			// The name stays in the file system after its socket is closed, and connecting to it
			// must still be refused until it is unlinked.
			CHECK_ERR(connect(c, (struct sockaddr *)&a, a.sun_len), ECONNREFUSED);
			close(c);
			unlink(rows[i].path);
		}
	}
	// names as seen by both sides; unlink while connected
	int l = socket(AF_LOCAL, SOCK_STREAM, 0);
	struct sockaddr_un a = un_of("ipc.l", 0);
	unlink("ipc.l");
	CHECK_OK(bind(l, (struct sockaddr *)&a, a.sun_len));
	CHECK_OK(listen(l, 1));
	// the listener's readiness and SIGIO as a connection comes
	catch_sig(SIGIO, 1);
	got_sig[SIGIO] = 0;
	CHECK_OK(fcntl(l, F_SETOWN, getpid()));
	CHECK_OK(fcntl(l, F_SETFL, O_ASYNC));
	int kq = kqueue();
	struct kevent ch, ev;
	struct timespec z = {0, 0};
	EV_SET(&ch, l, EVFILT_READ, EV_ADD, 0, 0, 0);
	CHECK_EQ(kevent(kq, &ch, 1, &ev, 1, &z), 0);
	int c = socket(AF_LOCAL, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&a, a.sun_len));
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &z), 1);
	CHECK_EQ(ev.data, 1);
	uint32_t r[2] = {1u << l, 0};
	struct timeval tv = {0, 0};
	CHECK_EQ(select(l + 1, r, NULL, NULL, &tv), 1);
	CHECKF(got_sig[SIGIO] >= 1, "no SIGIO for a connection");
	struct sockaddr_un got;
	socklen_t gl = sizeof got;
	memset(&got, 0, sizeof got);
	int x = accept(l, (struct sockaddr *)&got, &gl);
	T_REQUIRE(x >= 0);
	CHECK_EQ(got.sun_family, AF_LOCAL);
	gl = sizeof got;
	memset(&got, 0, sizeof got);
	CHECK_OK(getpeername(c, (struct sockaddr *)&got, &gl));
	CHECK_STREQ(got.sun_path, "ipc.l");
	// Removes only the name. The connection made through it goes on working, as the byte sent
	// afterwards shows.
	CHECK_OK(unlink("ipc.l"));
	CHECK_EQ(write(c, "u", 1), 1);
	char b;
	CHECK_EQ(read(x, &b, 1), 1);
	close(x);
	close(c);
	close(l);
	int pr[2];
	CHECK_ERR(socketpair(AF_INET, SOCK_STREAM, 0, pr), EOPNOTSUPP);
	scratch_leave();
}

static void case_counts_and_refusals(void)
{
	char b[4];
	int n;
	// the same descriptor ready in two sets counts twice
	int s[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, s));
	CHECK_EQ(write(s[1], "a", 1), 1);
	uint32_t r[2] = {1u << s[0], 0}, w[2] = {1u << s[0], 0};
	struct timeval tv = {0, 0};
	// The result counts ready bits, not descriptors: s[0] is both readable and writable, so it is
	// 2.
	CHECK_EQ(select(s[0] + 1, r, w, NULL, &tv), 2);
	// a pipe's write filter when its reader goes
	int p[2];
	CHECK_OK(pipe(p));
	int kq = kqueue();
	struct kevent ch[2], ev[2];
	struct timespec z = {0, 0};
	EV_SET(&ch[0], p[1], EVFILT_WRITE, EV_ADD, 0, 0, 0);
	CHECK_EQ(kevent(kq, ch, 1, ev, 2, &z), 1);
	close(p[0]);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 2, &z), 1);
	CHECKF(ev[0].flags & EV_EOF, "pipe write filter flags %#x", ev[0].flags);
	// a local listener with a full queue refuses
	scratch_enter(SCRATCH_UFS2);
	int l = socket(AF_LOCAL, SOCK_STREAM, 0);
	struct sockaddr_un a = un_of("ipc.q", 0);
	unlink("ipc.q");
	CHECK_OK(bind(l, (struct sockaddr *)&a, a.sun_len));
	CHECK_OK(listen(l, 1));
	int cs[8], k, rr = 0;
	// Non-blocking sockets turn a full queue into an error instead of a wait. The loop stops with
	// k at the refused socket, so sockets 0 to k are open and are closed below; if all eight
	// connect, k is 8, hence the extra i < 8 there.
	for (k = 0; k < 8; k++) {
		cs[k] = socket(AF_LOCAL, SOCK_STREAM, 0);
		CHECK_OK(fcntl(cs[k], F_SETFL, O_NONBLOCK));
		rr = connect(cs[k], (struct sockaddr *)&a, a.sun_len);
		if (rr != 0)
			break;
	}
	CHECKF(rr == -1 && (errno == ECONNREFUSED || errno == EAGAIN), "connect %d to a full queue: %d errno %d", k, rr, errno);
	int x = accept(l, NULL, NULL);
	CHECK(x >= 0);
	close(x);
	for (int i = 0; i <= k && i < 8; i++)
		close(cs[i]);
	close(l);
	unlink("ipc.q");
	scratch_leave();
	// accept of a connection already reset by its peer
	lo_up();
	struct sin ta = {16, AF_INET, be16(7790), {127, 0, 0, 1}, {0}};
	int tl = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(bind(tl, (struct sockaddr *)&ta, sizeof ta));
	CHECK_OK(listen(tl, 2));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&ta, sizeof ta));
	struct {
		int on, secs;
	} lg = {1, 0};
	CHECK_OK(setsockopt(c, SOL_SOCKET, 0x80, &lg, sizeof lg));
	close(c);
	nap(100);
	CHECK_OK(fcntl(tl, F_SETFL, O_NONBLOCK));
	x = accept(tl, NULL, NULL);
	int e = errno;
	// Two outcomes are allowed: accept hands over the dead connection and the first read reports
	// the reset, or the connection has been dropped from the queue and accept fails.
	if (x >= 0) {
		n = read(x, b, 1);
		CHECKF(n == -1 && errno == ECONNRESET, "accepted reset: read %d errno %d", n, errno);
		close(x);
	} else
		CHECKF(e == ECONNABORTED || e == EAGAIN, "accept after reset errno %d", e);
	// 127.0.0.2 is on lo0's subnet but not ours
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin two = {16, AF_INET, be16(7791), {127, 0, 0, 2}, {0}};
	n = sendto(u, "x", 1, 0, (struct sockaddr *)&two, sizeof two);
	CHECKF(n == 1 || n == -1, "sendto 127.0.0.2 %d errno %d", n, errno);
	close(u);
	close(tl);
	lo_down();
}

// The controller's filters watch what it reads (the terminal's output)
// and what it writes (the terminal's input), and its read filter sees
// the terminal's close.
static void case_pty_kqueue(void)
{
	int m = open("/dev/ptyq5", O_RDWR);
	T_REQUIRE(m >= 0);
	int t = open("/dev/ttyq5", O_RDWR);
	T_REQUIRE(t >= 0);
	int kq = kqueue();
	struct kevent ch[3], ev[3];
	struct timespec z = {0, 0}, t2 = {2, 0};
	EV_SET(&ch[0], m, EVFILT_READ, EV_ADD, 0, 0, 0);
	EV_SET(&ch[1], t, EVFILT_READ, EV_ADD, 0, 0, 0);
	CHECK_EQ(kevent(kq, ch, 2, ev, 3, &z), 0);
	EV_SET(&ch[0], m, EVFILT_WRITE, EV_ADD, 0, 0, 0);
	CHECK_EQ(kevent(kq, ch, 1, ev, 3, &z), 1);
	CHECKF(ev[0].ident == (unsigned)m && ev[0].filter == EVFILT_WRITE && ev[0].data > 0,
	       "controller write filter: ident %u filter %d data %d", (unsigned)ev[0].ident,
	       ev[0].filter, (int)ev[0].data);
	// The controller nearly always has room, so this level-triggered filter would turn up in each
	// later call and spoil the exact event counts.
	EV_SET(&ch[0], m, EVFILT_WRITE, EV_DELETE, 0, 0, 0);
	CHECK_EQ(kevent(kq, ch, 1, NULL, 0, &z), 0);
	// a waiting controller is woken by the terminal's output
	pid_t pid = fork();
	if (pid == 0) {
		nap(150);
		write(t, "out", 3);
		_exit(0);
	}
	int n = kevent(kq, NULL, 0, ev, 3, &t2);
	// "out" has no newline, so nothing is expanded and data is 3, unlike the echo of "in\n" below,
	// which is 4 bytes.
	CHECKF(n == 1 && ev[0].ident == (unsigned)m && ev[0].data == 3,
	       "after the terminal's output: %d events, ident %u data %d", n,
	       n > 0 ? (unsigned)ev[0].ident : 0, n > 0 ? (int)ev[0].data : -1);
	waitpid(pid, NULL, 0);
	char b[32];
	CHECK_EQ(read(m, b, sizeof b), 3);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 3, &z), 0);
	// the controller's input reaches the terminal's filter, not its own
	CHECK_EQ(write(m, "in\n", 3), 3);
	n = kevent(kq, NULL, 0, ev, 3, &t2);
	int saw_t = 0, saw_m = 0;
	for (int i = 0; i < n; i++) {
		saw_t |= ev[i].ident == (unsigned)t;
		// The controller's filter may fire here for the echo, which is real data. Only an event
		// with no data counts as wrong, since it would mean that the controller was woken by its
		// own input.
		saw_m |= ev[i].ident == (unsigned)m && ev[i].data == 0;
	}
	CHECKF(saw_t && !saw_m, "after the controller's input: %d events", n);
	CHECK_EQ(read(t, b, sizeof b), 3);
	// the echo is the controller's to read
	CHECK_EQ(read(m, b, sizeof b), 4);
	close(t);
	n = kevent(kq, NULL, 0, ev, 3, &t2);
	// Closing t took its filter away, so the single event left must be the controller's.
	CHECKF(n == 1 && ev[0].ident == (unsigned)m && (ev[0].flags & EV_EOF),
	       "after the terminal's close: %d events, flags %#x", n, n > 0 ? ev[0].flags : 0);
	close(m);
}

// A case runs only if it has a row here; the count passed to t_main follows the table's size.
static const struct t_case cases[] = {
    {"select_basics", case_select_basics},
    {"poll_sockets", case_poll_sockets},
    {"kqueue_sockets", case_kqueue_sockets},
    {"kqueue_flags", case_kqueue_flags},
    {"close_while_waiting", case_close_while_waiting},
    {"eintr", case_eintr},
    {"blocking_calls_eintr", case_blocking_calls_eintr},
    {"timeouts_and_waitall", case_timeouts_and_waitall},
    {"async_signals", case_async_signals},
    {"atomic_pipe_writes", case_atomic_pipe_writes},
    {"nonblock_atomic", case_nonblock_atomic},
    {"fifo_nonblock", case_fifo_nonblock},
    {"blocked_writer_loses_reader", case_blocked_writer_loses_reader},
    {"integrity", case_integrity},
    {"local_shutdown", case_local_shutdown},
    {"local_names", case_local_names},
    {"counts_and_refusals", case_counts_and_refusals},
    {"rights_in_flight", case_rights_in_flight},
    {"rights_split_reads", case_rights_split_reads},
    {"leaks", case_leaks},
    {"loopback", case_loopback},
    {"tcp_errors", case_tcp_errors},
    {"tcp_reset_events", case_tcp_reset_events},
    {"tcp_integrity", case_tcp_integrity},
    {"udp_sizes", case_udp_sizes},
    {"pty_hangup", case_pty_hangup},
    {"pty_master_close", case_pty_master_close},
    {"pty_kqueue", case_pty_kqueue},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
