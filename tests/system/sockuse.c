// Sockets as programs use them: peeking, not waiting and waiting for the
// whole amount, datagrams cut to the reader's buffer, the receive
// low-water mark, send and receive time-outs, listen backlogs and
// accept, and shutdown in each direction.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

// Socket-level options by value, typed apart from the kernel's headers.
#define O_SNDLOWAT 0x1003
#define O_RCVLOWAT 0x1004
#define O_SNDTIMEO 0x1005
#define O_RCVTIMEO 0x1006
#define O_LISTEN_LIMIT 0x1011
#define O_LISTEN_QUEUED 0x1012

static void nap(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
	nanosleep(&ts, NULL);
}

static long now_ms(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

static int set_int(int s, int name, int v)
{
	return setsockopt(s, SOL_SOCKET, name, &v, sizeof v);
}

static int get_int(int s, int name)
{
	int v = -1;
	socklen_t len = sizeof v;
	if (getsockopt(s, SOL_SOCKET, name, &v, &len) != 0)
		return -1;
	return v;
}

static int set_timeo(int s, int name, long sec, long usec)
{
	struct timeval tv = {sec, usec};
	return setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv);
}

static struct sockaddr_un sun_of(const char *path)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_LOCAL;
	strcpy(sun.sun_path, path);
	sun.sun_len = (unsigned char)(2 + strlen(path));
	return sun;
}

// MSG_PEEK leaves the data, MSG_DONTWAIT does not wait, on both types; a
// datagram longer than the buffer is cut (MSG_TRUNC) and its rest lost,
// unless only peeked at.
static void case_peek_dontwait_trunc(void)
{
	int sv[2];
	char b[16];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(write(sv[0], "hello", 5), 5);
	memset(b, 0, sizeof b);
	CHECK_EQ(recv(sv[1], b, 3, MSG_PEEK), 3);
	CHECK(memcmp(b, "hel", 3) == 0);
	CHECK_EQ(recv(sv[1], b, sizeof b, MSG_PEEK | MSG_DONTWAIT), 5);
	CHECK_EQ(recv(sv[1], b, 2, 0), 2);
	CHECK(memcmp(b, "he", 2) == 0);
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 3);
	CHECK(memcmp(b, "llo", 3) == 0);
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_DONTWAIT), EAGAIN);
	// A zero-byte read returns at once, data or not.
	CHECK_EQ(recv(sv[1], b, 0, 0), 0);
	close(sv[0]);
	close(sv[1]);

	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(send(sv[0], "abcdef", 6, 0), 6);
	CHECK_EQ(send(sv[0], "", 0, 0), 0);
	CHECK_EQ(send(sv[0], "xy", 2, 0), 2);
	struct iovec iov = {b, 3};
	struct msghdr mh;
	memset(&mh, 0, sizeof mh);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	CHECK_EQ(recvmsg(sv[1], &mh, MSG_PEEK), 3);
	CHECK(mh.msg_flags & MSG_TRUNC);
	mh.msg_flags = 0;
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 3);
	CHECK(mh.msg_flags & MSG_TRUNC);
	CHECK(memcmp(b, "abc", 3) == 0);
	// The empty datagram is a message of its own, then the next one.
	mh.msg_flags = 0;
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 0);
	CHECK(!(mh.msg_flags & MSG_TRUNC));
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 2);
	CHECK(memcmp(b, "xy", 2) == 0);
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_DONTWAIT), EAGAIN);
	close(sv[0]);
	close(sv[1]);
}

// MSG_WAITALL collects the whole amount from several writes, and returns
// what came when the writer shuts its side down.
static void case_waitall(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[1]);
		for (int i = 0; i < 5; i++) {
			nap(30);
			if (write(sv[0], "0123", 4) != 4)
				_exit(1);
		}
		nap(30);
		shutdown(sv[0], SHUT_WR);
		nap(200);
		_exit(0);
	}
	close(sv[0]);
	char b[32];
	memset(b, 0, sizeof b);
	CHECK_EQ(recv(sv[1], b, 10, MSG_WAITALL), 10);
	CHECK(memcmp(b, "0123012301", 10) == 0);
	CHECK_EQ(recv(sv[1], b, 20, MSG_WAITALL), 10);
	CHECK(memcmp(b, "2301230123", 10) == 0);
	CHECK_EQ(recv(sv[1], b, 20, MSG_WAITALL), 0);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(sv[1]);
}

// A receive low-water mark holds reads and polls back until that many
// bytes are there; the peer's shutdown releases what is there.
static void case_rcvlowat(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_EQ(get_int(sv[1], O_RCVLOWAT), 1);
	CHECK_OK(set_int(sv[1], O_RCVLOWAT, 5));
	CHECK_EQ(get_int(sv[1], O_RCVLOWAT), 5);
	CHECK_ERR(set_int(sv[1], O_RCVLOWAT, 0), EINVAL);
	CHECK_OK(set_timeo(sv[1], O_RCVTIMEO, 0, 200000));
	CHECK_EQ(write(sv[0], "abc", 3), 3);
	struct pollfd pf = {sv[1], POLLIN, 0};
	CHECK_EQ(poll(&pf, 1, 0), 0);
	char b[16];
	CHECK_ERR(recv(sv[1], b, sizeof b, 0), EAGAIN);
	CHECK_EQ(write(sv[0], "de", 2), 2);
	CHECK_EQ(poll(&pf, 1, 0), 1);
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 5);
	CHECK(memcmp(b, "abcde", 5) == 0);
	// Fewer than the mark, then the writer's end: the bytes come.
	CHECK_EQ(write(sv[0], "z", 1), 1);
	CHECK_OK(shutdown(sv[0], SHUT_WR));
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 1);
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 0);
	close(sv[0]);
	close(sv[1]);
}

// Receive and send time-outs: a read with nothing there and a write with
// no room fail with EAGAIN once the time is up; a write that moved some
// bytes first returns their count. The time-out reads back as set.
static void case_timeouts(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_OK(set_timeo(sv[1], O_RCVTIMEO, 1, 500000));
	struct timeval tv = {0, 0};
	socklen_t len = sizeof tv;
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, O_RCVTIMEO, &tv, &len));
	CHECK_EQ(len, sizeof tv);
	CHECK_EQ(tv.tv_sec, 1);
	CHECK_EQ(tv.tv_usec, 500000);
	CHECK_ERR(set_timeo(sv[1], O_RCVTIMEO, -1, 0), EDOM);
	CHECK_ERR(set_timeo(sv[1], O_RCVTIMEO, 0, 1000000), EDOM);
	CHECK_OK(set_timeo(sv[1], O_RCVTIMEO, 0, 100000));
	char b[16];
	long t0 = now_ms();
	CHECK_ERR(recv(sv[1], b, sizeof b, 0), EAGAIN);
	CHECK(now_ms() - t0 >= 80);
	CHECK_ERR(read(sv[1], b, sizeof b), EAGAIN);
	// No time-out: a read waits for the data.
	CHECK_OK(set_timeo(sv[1], O_RCVTIMEO, 0, 0));
	pid_t pid = fork();
	if (pid == 0) {
		nap(150);
		write(sv[0], "late", 4);
		_exit(0);
	}
	CHECK_EQ(read(sv[1], b, sizeof b), 4);
	int st;
	waitpid(pid, &st, 0);

	static char big[20000];
	CHECK_OK(set_timeo(sv[0], O_SNDTIMEO, 0, 100000));
	t0 = now_ms();
	CHECK_EQ(write(sv[0], big, sizeof big), 8192);
	CHECK(now_ms() - t0 >= 80);
	CHECK_ERR(write(sv[0], big, 1), EAGAIN);
	close(sv[0]);
	close(sv[1]);
}

// The send low-water mark is capped at the buffer's size.
static void case_sndlowat(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_EQ(get_int(sv[0], O_SNDLOWAT), 2048);
	CHECK_OK(set_int(sv[0], O_SNDLOWAT, 100000));
	CHECK_EQ(get_int(sv[0], O_SNDLOWAT), 8192);
	CHECK_OK(set_int(sv[0], O_SNDLOWAT, 100));
	CHECK_EQ(get_int(sv[0], O_SNDLOWAT), 100);
	close(sv[0]);
	close(sv[1]);
}

// Connects a new stream socket to path; its descriptor or -1.
static int dial(const char *path)
{
	int s = socket(AF_LOCAL, SOCK_STREAM, 0);
	if (s < 0)
		return -1;
	struct sockaddr_un sun = sun_of(path);
	if (connect(s, (struct sockaddr *)&sun, sun.sun_len) != 0) {
		int e = errno;
		close(s);
		errno = e;
		return -1;
	}
	return s;
}

// A listener queues one more than one and a half times its backlog,
// refuses the next connection, and takes one more once accept made room. A backlog
// out of range is the system's largest.
static void case_backlog_and_accept(void)
{
	scratch_enter(SCRATCH_UFS2);
	unlink("su.sock");
	int l = socket(AF_LOCAL, SOCK_STREAM, 0);
	T_REQUIRE(l >= 0);
	struct sockaddr_un sun = sun_of("su.sock");
	CHECK_OK(bind(l, (struct sockaddr *)&sun, sun.sun_len));
	CHECK_OK(listen(l, 2));
	CHECK_EQ(get_int(l, O_LISTEN_LIMIT), 2);
	// Up to 3 queued (3 * 2 / 2) still takes a fourth; the fifth is refused.
	int c[5];
	for (int i = 0; i < 4; i++) {
		c[i] = dial("su.sock");
		CHECKF(c[i] >= 0, "connect %d: errno %d", i, errno);
	}
	CHECK_EQ(get_int(l, O_LISTEN_QUEUED), 4);
	CHECK_ERR(dial("su.sock"), ECONNREFUSED);
	// Non-blocking accept: a queued connection, then EAGAIN once empty.
	CHECK_OK(fcntl(l, F_SETFL, O_NONBLOCK));
	int a[4];
	for (int i = 0; i < 4; i++) {
		a[i] = accept(l, NULL, NULL);
		CHECKF(a[i] >= 0, "accept %d: errno %d", i, errno);
	}
	CHECK_ERR(accept(l, NULL, NULL), EAGAIN);
	// The accepted socket inherits the listener's non-blocking mode.
	char b[4];
	CHECK_ERR(read(a[0], b, sizeof b), EAGAIN);
	CHECK_EQ(write(c[0], "q", 1), 1);
	CHECK_EQ(read(a[0], b, sizeof b), 1);
	c[4] = dial("su.sock");
	CHECK(c[4] >= 0);
	CHECK_EQ(get_int(l, O_LISTEN_QUEUED), 1);
	// A blocking accept waits for the connection.
	CHECK_OK(fcntl(l, F_SETFL, 0));
	int x = accept(l, NULL, NULL);
	CHECK(x >= 0);
	close(x);
	pid_t pid = fork();
	if (pid == 0) {
		nap(150);
		_exit(dial("su.sock") >= 0 ? 0 : 1);
	}
	x = accept(l, NULL, NULL);
	CHECK(x >= 0);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(x);
	for (int i = 0; i < 5; i++)
		close(c[i]);
	for (int i = 0; i < 4; i++)
		close(a[i]);
	CHECK_OK(listen(l, -1));
	CHECK_EQ(get_int(l, O_LISTEN_LIMIT), 128);
	CHECK_OK(listen(l, 100000));
	CHECK_EQ(get_int(l, O_LISTEN_LIMIT), 128);
	// Shutting the listener's receive side ends an accept already waiting
	// (here a child's, on the shared descriptor) and any accept after it.
	pid = fork();
	if (pid == 0) {
		// Not woken: the child goes, and the case fails.
		struct itimerval it = {{0, 0}, {5, 0}};
		setitimer(ITIMER_REAL, &it, NULL);
		_exit(accept(l, NULL, NULL) == -1 && errno == ECONNABORTED ? 0 : 1);
	}
	nap(150);
	CHECK_OK(shutdown(l, SHUT_RD));
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_ERR(accept(l, NULL, NULL), ECONNABORTED);
	close(l);
	CHECK_OK(unlink("su.sock"));
	scratch_leave();
}

// Closing a listener drops the connections still queued: their
// connecting sides see the connection end.
static void case_listener_close_drops_queue(void)
{
	scratch_enter(SCRATCH_UFS2);
	unlink("sq.sock");
	int l = socket(AF_LOCAL, SOCK_STREAM, 0);
	T_REQUIRE(l >= 0);
	struct sockaddr_un sun = sun_of("sq.sock");
	CHECK_OK(bind(l, (struct sockaddr *)&sun, sun.sun_len));
	CHECK_OK(listen(l, 4));
	int c = dial("sq.sock");
	T_REQUIRE(c >= 0);
	close(l);
	char b[4];
	CHECK_EQ(read(c, b, sizeof b), 0);
	signal(SIGPIPE, SIG_IGN);
	CHECK_ERR(write(c, "x", 1), EPIPE);
	close(c);
	CHECK_OK(unlink("sq.sock"));
	scratch_leave();
}

static volatile int sigpipes;
static void on_pipe(int sig)
{
	(void)sig;
	sigpipes++;
}

// shutdown: reading side shut reads end of file at once and drops what
// was queued; writing side shut gives the peer end of file after the data
// and the writer EPIPE with SIGPIPE; both at once; how 3 is refused.
static void case_shutdown_directions(void)
{
	int sv[2];
	char b[16];
	signal(SIGPIPE, on_pipe);
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_EQ(write(sv[0], "queued", 6), 6);
	CHECK_OK(shutdown(sv[1], SHUT_RD));
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 0);
	// Its own sending still works.
	CHECK_EQ(write(sv[1], "back", 4), 4);
	CHECK_EQ(read(sv[0], b, sizeof b), 4);
	CHECK_ERR(shutdown(sv[1], 3), EINVAL);
	close(sv[0]);
	close(sv[1]);

	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_EQ(write(sv[0], "last", 4), 4);
	CHECK_OK(shutdown(sv[0], SHUT_WR));
	CHECK_EQ(read(sv[1], b, sizeof b), 4);
	CHECK_EQ(read(sv[1], b, sizeof b), 0);
	sigpipes = 0;
	CHECK_ERR(write(sv[0], "x", 1), EPIPE);
	CHECK_EQ(sigpipes, 1);
	CHECK_ERR(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
	CHECK_EQ(sigpipes, 1);
	// The other direction is still open.
	CHECK_EQ(write(sv[1], "up", 2), 2);
	CHECK_EQ(read(sv[0], b, sizeof b), 2);
	CHECK_OK(shutdown(sv[1], SHUT_RDWR));
	CHECK_EQ(read(sv[1], b, sizeof b), 0);
	CHECK_ERR(write(sv[1], "x", 1), EPIPE);
	CHECK_EQ(read(sv[0], b, sizeof b), 0);
	close(sv[0]);
	close(sv[1]);
	signal(SIGPIPE, SIG_DFL);
}

// Datagrams: one larger than the send buffer is refused whole, and a
// full receiver refuses more without blocking the sender.
static void case_dgram_limits(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	static char big[4096];
	CHECK_ERR(send(sv[0], big, 2049, 0), EMSGSIZE);
	CHECK_EQ(send(sv[0], big, 2048, 0), 2048);
	int sent = 1;
	ssize_t r;
	while ((r = send(sv[0], big, 1000, 0)) == 1000 && sent < 100)
		sent++;
	CHECK_EQ(r, -1);
	CHECK(errno == ENOBUFS || errno == EAGAIN);
	CHECK(sent > 1 && sent < 100);
	char b[4096];
	CHECK_EQ(recv(sv[1], b, sizeof b, 0), 2048);
	for (int i = 1; i < sent; i++)
		CHECK_EQ(recv(sv[1], b, sizeof b, MSG_DONTWAIT), 1000);
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(send(sv[0], big, 1000, 0), 1000);
	close(sv[0]);
	close(sv[1]);
}

// Out-of-band data is not a local socket's: refused both ways.
static void case_local_oob(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	CHECK_ERR(send(sv[0], "!", 1, MSG_OOB), EOPNOTSUPP);
	char b[4];
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_OOB), EOPNOTSUPP);
	// Nothing was sent.
	CHECK_ERR(recv(sv[1], b, sizeof b, MSG_DONTWAIT), EAGAIN);
	close(sv[0]);
	close(sv[1]);
}

// Addresses handed back are cut to the caller's buffer and report their
// own length, never the buffer's: an unbound sender is the 16-byte
// unnamed address.
static void case_names_cut_to_size(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv));
	CHECK_EQ(send(sv[0], "a", 1, 0), 1);
	CHECK_EQ(send(sv[0], "b", 1, 0), 1);
	unsigned char from[100];
	memset(from, 0xee, sizeof from);
	socklen_t len = sizeof from;
	char b[4];
	CHECK_EQ(recvfrom(sv[1], b, sizeof b, 0, (struct sockaddr *)from, &len), 1);
	CHECK_EQ(len, 16);
	CHECK_EQ(from[0], 16);
	CHECK_EQ(from[1], AF_LOCAL);
	CHECK_EQ(from[16], 0xee);
	memset(from, 0xee, sizeof from);
	len = 1;
	CHECK_EQ(recvfrom(sv[1], b, sizeof b, 0, (struct sockaddr *)from, &len), 1);
	CHECK_EQ(len, 1);
	CHECK_EQ(from[1], 0xee);
	len = sizeof from;
	CHECK_OK(getsockname(sv[0], (struct sockaddr *)from, &len));
	CHECK_EQ(len, 16);
	close(sv[0]);
	close(sv[1]);
}

// A stream socket's preferred block size is its send buffer's size plus
// what waits unread at its peer.
static void case_stat_block_size(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	struct stat st;
	CHECK_OK(fstat(sv[0], &st));
	CHECK_EQ(st.st_blksize, 8192);
	CHECK_EQ(write(sv[0], "0123456789", 10), 10);
	CHECK_OK(fstat(sv[0], &st));
	CHECK_EQ(st.st_blksize, 8192 - 10 + 10);
	CHECK_OK(fstat(sv[1], &st));
	CHECK_EQ(st.st_blksize, 8192);
	close(sv[0]);
	close(sv[1]);
}

// A wait for more than the buffer holds ends where a record with passed
// descriptors begins: the read returns the data before it, and the next
// read gets the descriptor with its byte.
static void case_waitall_stops_at_rights(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv));
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[1]);
		static char chunk[100];
		memset(chunk, 'd', sizeof chunk);
		nap(100);
		if (write(sv[0], chunk, sizeof chunk) != sizeof chunk)
			_exit(1);
		nap(100);
		char c = 'r';
		struct iovec iov = {&c, 1};
		char cbuf[CMSG_SPACE(sizeof(int))];
		memset(cbuf, 0, sizeof cbuf);
		struct cmsghdr *cm = (struct cmsghdr *)cbuf;
		cm->cmsg_len = CMSG_LEN(sizeof(int));
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		int fd = 0;
		memcpy(CMSG_DATA(cm), &fd, sizeof fd);
		struct msghdr mh;
		memset(&mh, 0, sizeof mh);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof cbuf;
		if (sendmsg(sv[0], &mh, 0) != 1)
			_exit(2);
		nap(100);
		_exit(0);
	}
	close(sv[0]);
	static char b[9000];
	CHECK_EQ(recv(sv[1], b, sizeof b, MSG_WAITALL), 100);
	char c = 0;
	struct iovec iov = {&c, 1};
	char cbuf[64];
	struct msghdr mh;
	memset(&mh, 0, sizeof mh);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof cbuf;
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	CHECK_EQ(c, 'r');
	CHECK_EQ(mh.msg_controllen, CMSG_LEN(sizeof(int)));
	int got = -1;
	memcpy(&got, CMSG_DATA((struct cmsghdr *)cbuf), sizeof got);
	CHECK(got > 2);
	CHECK_OK(fcntl(got, F_GETFD));
	close(got);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(sv[1]);
}

static const struct t_case cases[] = {
    {"peek_dontwait_trunc", case_peek_dontwait_trunc},
    {"waitall", case_waitall},
    {"waitall_stops_at_rights", case_waitall_stops_at_rights},
    {"rcvlowat", case_rcvlowat},
    {"timeouts", case_timeouts},
    {"sndlowat", case_sndlowat},
    {"backlog_and_accept", case_backlog_and_accept},
    {"listener_close_drops_queue", case_listener_close_drops_queue},
    {"shutdown_directions", case_shutdown_directions},
    {"dgram_limits", case_dgram_limits},
    {"local_oob", case_local_oob},
    {"names_cut_to_size", case_names_cut_to_size},
    {"stat_block_size", case_stat_block_size},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
