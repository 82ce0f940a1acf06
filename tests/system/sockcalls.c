// The socket calls from user space: pairs, the send and receive families
// with their vectors and flags, the old calls, shutdown, a broken pipe's
// EPIPE with and without SIGPIPE, and the argument errors.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int pair(int sv[2])
{
	return socketpair(AF_LOCAL, SOCK_STREAM, 0, sv);
}

// Bytes sent in one call arrive in order, whichever call sent them.
static void case_pair_send_recv(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	CHECK(sv[0] >= 0 && sv[1] >= 0 && sv[0] != sv[1]);
	char buf[64];
	CHECK_EQ(send(sv[0], "hello", 5, 0), 5);
	CHECK_EQ(sendto(sv[0], " there", 6, 0, NULL, 0), 6);
	CHECK_EQ(osend(sv[0], "!", 1, 0), 1);
	CHECK_EQ(recv(sv[1], buf, 3, 0), 3);
	CHECK(memcmp(buf, "hel", 3) == 0);
	// A peek leaves the bytes; the next receive takes them.
	CHECK_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
	CHECK_EQ(orecv(sv[1], buf, 2, 0), 2);
	CHECK(memcmp(buf, "lo", 2) == 0);
	socklen_t fl = 77;
	struct sockaddr from;
	CHECK_EQ(recvfrom(sv[1], buf, sizeof(buf), 0, &from, &fl), 7);
	CHECK(memcmp(buf, " there!", 7) == 0);
	// A pair's peer has no address: the length comes back 0.
	CHECK_EQ(fl, 0);
	// Both ends are read-write, and read/write reach them too.
	CHECK_EQ(write(sv[1], "back", 4), 4);
	CHECK_EQ(read(sv[0], buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "back", 4) == 0);
	// Nothing queued on a non-blocking receive.
	CHECK_ERR(recv(sv[0], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
}

// sendmsg gathers, recvmsg scatters, and the header comes back.
static void case_msg_vectors(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	struct iovec out[3] = {{"abc", 3}, {"", 0}, {"defgh", 5}};
	struct msghdr m = {0};
	m.msg_iov = out;
	m.msg_iovlen = 3;
	m.msg_flags = 0x7fff; // ignored on the send side
	CHECK_EQ(sendmsg(sv[0], &m, 0), 8);
	char a[2], b[10];
	struct iovec in[2] = {{a, 2}, {b, sizeof(b)}};
	struct msghdr r = {0};
	r.msg_iov = in;
	r.msg_iovlen = 2;
	r.msg_flags = -1;
	CHECK_EQ(recvmsg(sv[1], &r, 0), 8);
	CHECK(memcmp(a, "ab", 2) == 0);
	CHECK(memcmp(b, "cdefgh", 6) == 0);
	CHECK(r.msg_iov == in);
	CHECK_EQ(r.msg_iovlen, 2);
	CHECK_EQ(r.msg_controllen, 0);
	CHECK_EQ(r.msg_flags, 0);

	// The old header: no flags word, same place for the first five.
	CHECK_EQ(write(sv[0], "old", 3), 3);
	char c[8];
	struct iovec oin = {c, sizeof(c)};
	struct omsghdr om = {0};
	om.msg_iov = &oin;
	om.msg_iovlen = 1;
	om.msg_accrightslen = 99;
	CHECK_EQ(orecvmsg(sv[1], &om, 0), 3);
	CHECK(memcmp(c, "old", 3) == 0);
	// No rights came, so the rights length is left as it was.
	CHECK_EQ(om.msg_accrightslen, 99);
	struct iovec oout = {"xyz", 3};
	struct omsghdr os = {0};
	os.msg_iov = &oout;
	os.msg_iovlen = 1;
	CHECK_EQ(osendmsg(sv[0], &os, 0), 3);
	CHECK_EQ(read(sv[1], c, sizeof(c)), 3);
	CHECK(memcmp(c, "xyz", 3) == 0);
}

// Header faults: too many vectors, totals past the int range, short
// control data, addresses longer than a length byte.
static void case_msg_errors(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	static struct iovec many[1025];
	for (int i = 0; i < 1025; i++)
		many[i] = (struct iovec){"x", 1};
	struct msghdr m = {0};
	m.msg_iov = many;
	m.msg_iovlen = 1025;
	CHECK_ERR(sendmsg(sv[0], &m, 0), EMSGSIZE);
	CHECK_ERR(recvmsg(sv[1], &m, 0), EMSGSIZE);
	m.msg_iovlen = -1;
	CHECK_ERR(sendmsg(sv[0], &m, 0), EMSGSIZE);
	// Two halves of 2 GB overflow the total.
	struct iovec big[2] = {{"a", 0x40000000u}, {"b", 0x40000000u}};
	m.msg_iov = big;
	m.msg_iovlen = 2;
	CHECK_ERR(sendmsg(sv[0], &m, 0), EINVAL);
	CHECK_ERR(recvmsg(sv[1], &m, 0), EINVAL);
	// Control data shorter than its own header.
	struct iovec one = {"z", 1};
	char ctl[4] = {0};
	m.msg_iov = &one;
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = sizeof(ctl);
	CHECK_ERR(sendmsg(sv[0], &m, 0), EINVAL);
	// More control data than one send takes.
	static char hugectl[2049];
	m.msg_control = hugectl;
	m.msg_controllen = sizeof(hugectl);
	CHECK_ERR(sendmsg(sv[0], &m, 0), EINVAL);
	// An address longer than 255 bytes is refused before the socket is
	// looked at.
	static char longaddr[256];
	CHECK_ERR(sendto(sv[0], "q", 1, 0, (struct sockaddr *)longaddr, 256), ENAMETOOLONG);
	CHECK_ERR(bind(sv[0], (struct sockaddr *)longaddr, 256), ENAMETOOLONG);
	CHECK_ERR(connect(-1, (struct sockaddr *)longaddr, 256), ENAMETOOLONG);
	// Nothing of the refused sends arrived.
	CHECK_ERR(recv(sv[1], ctl, sizeof(ctl), MSG_DONTWAIT), EAGAIN);
	// A bad address buffer.
	CHECK_ERR(sendmsg(sv[0], (struct msghdr *)8, 0), EFAULT);
	CHECK_ERR(recvmsg(sv[1], (struct msghdr *)8, 0), EFAULT);
}

// Descriptors that are not sockets, or not open.
static void case_not_a_socket(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	char b[4];
	struct sockaddr sa = {0};
	socklen_t l = sizeof(sa);
	int v;
	u_int vl = sizeof(v);
	static const struct {
		int fd;
		int err;
	} rows[] = {{-1, EBADF}, {200, EBADF}, {0, ENOTSOCK}};
	for (int i = 0; i < 3; i++) {
		int fd = rows[i].fd ? rows[i].fd : p[0];
		int err = rows[i].err;
		errno = 0;
		CHECKF(send(fd, "x", 1, 0) == -1 && errno == err, "send fd %d: errno %d", fd, errno);
		errno = 0;
		CHECKF(recv(fd, b, 1, 0) == -1 && errno == err, "recv fd %d: errno %d", fd, errno);
		errno = 0;
		CHECKF(listen(fd, 1) == -1 && errno == err, "listen fd %d: errno %d", fd, errno);
		errno = 0;
		CHECKF(shutdown(fd, SHUT_WR) == -1 && errno == err, "shutdown fd %d", fd);
		errno = 0;
		CHECKF(accept(fd, NULL, NULL) == -1 && errno == err, "accept fd %d: %d", fd, errno);
		errno = 0;
		CHECKF(getsockname(fd, &sa, &l) == -1 && errno == err, "getsockname fd %d", fd);
		errno = 0;
		CHECKF(getpeername(fd, &sa, &l) == -1 && errno == err, "getpeername fd %d", fd);
		errno = 0;
		CHECKF(getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &vl) == -1 && errno == err,
		       "getsockopt fd %d", fd);
		errno = 0;
		CHECKF(bind(fd, &sa, 2) == -1 && errno == err, "bind fd %d: %d", fd, errno);
	}
	int *volatile bad_pair = (int *)8; // a bad address the compiler does not see through
	CHECK_ERR(socketpair(AF_LOCAL, SOCK_STREAM, 0, bad_pair), EFAULT);
}

// accept on a socket that is not listening; getpeername on a socket
// that is not connected.
static void case_accept_getpeer_state(void)
{
	int s = socket(AF_LOCAL, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	CHECK_ERR(accept(s, NULL, NULL), EINVAL);
	struct sockaddr sa;
	socklen_t l = sizeof(sa);
	CHECK_ERR(getpeername(s, &sa, &l), ENOTCONN);
	CHECK_ERR(ogetpeername(s, &sa, &l), ENOTCONN);
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	CHECK_ERR(accept(sv[0], NULL, NULL), EINVAL);
	CHECK_ERR(shutdown(sv[0], 3), EINVAL);
	CHECK_ERR(shutdown(sv[0], -1), EINVAL);
}

static volatile int sigpipes;
static void on_pipe(int sig)
{
	(void)sig;
	sigpipes++;
}

// After the peer closes, a send fails with EPIPE and SIGPIPE, unless the
// call or the socket asks for no signal.
static void case_epipe_sigpipe(void)
{
	T_REQUIRE(signal(SIGPIPE, on_pipe) != SIG_ERR);
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	CHECK_OK(close(sv[1]));
	CHECK_ERR(send(sv[0], "x", 1, 0), EPIPE);
	CHECK_EQ(sigpipes, 1);
	CHECK_ERR(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
	CHECK_EQ(sigpipes, 1);
	struct iovec v = {"y", 1};
	struct msghdr m = {0};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	CHECK_ERR(sendmsg(sv[0], &m, MSG_NOSIGNAL), EPIPE);
	CHECK_ERR(sendmsg(sv[0], &m, 0), EPIPE);
	CHECK_EQ(sigpipes, 2);
	int on = 1;
	CHECK_OK(setsockopt(sv[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)));
	CHECK_ERR(send(sv[0], "x", 1, 0), EPIPE);
	CHECK_EQ(sigpipes, 2);
	// Default disposition: the process dies of it.
	int sv2[2];
	T_REQUIRE(pair(sv2) == 0);
	CHECK_OK(close(sv2[1]));
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		signal(SIGPIPE, SIG_DFL);
		send(sv2[0], "x", 1, 0);
		_exit(0);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE);
}

// shutdown: the writer's end reads end of file at the peer; the
// reader's end drops what is queued.
static void case_shutdown(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	char b[8];
	CHECK_EQ(send(sv[0], "ab", 2, 0), 2);
	CHECK_OK(shutdown(sv[0], SHUT_WR));
	CHECK_EQ(recv(sv[1], b, sizeof(b), 0), 2);
	CHECK_EQ(recv(sv[1], b, sizeof(b), 0), 0);
	CHECK_ERR(send(sv[0], "c", 1, MSG_NOSIGNAL), EPIPE);
	// The other direction still works.
	CHECK_EQ(send(sv[1], "cd", 2, 0), 2);
	CHECK_EQ(recv(sv[0], b, sizeof(b), 0), 2);
	CHECK_OK(shutdown(sv[1], SHUT_RDWR));
	CHECK_EQ(recv(sv[0], b, sizeof(b), 0), 0);
}

// A receiver blocked in another process wakes on the send.
static void case_blocking_across_fork(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		close(sv[1]);
		struct timespec d = {0, 100 * 1000 * 1000};
		nanosleep(&d, NULL);
		static char big[20000];
		for (int i = 0; i < (int)sizeof(big); i++)
			big[i] = (char)(i * 7);
		_exit(send(sv[0], big, sizeof(big), 0) == (ssize_t)sizeof(big) ? 0 : 1);
	}
	close(sv[0]);
	static char got[20000];
	size_t n = 0;
	while (n < sizeof(got)) {
		ssize_t r = recv(sv[1], got + n, sizeof(got) - n, 0);
		if (r <= 0)
			break;
		n += (size_t)r;
	}
	CHECK_EQ(n, sizeof(got));
	int bad = 0;
	for (int i = 0; i < (int)sizeof(got); i++)
		bad += got[i] != (char)(i * 7);
	CHECK_EQ(bad, 0);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Old access rights become one rights message: 4 bytes of rights are
// read by the new interface as a 16-byte socket-level rights message.
static void case_old_rights_as_message(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct iovec v = {"r", 1};
	struct omsghdr om = {0};
	om.msg_iov = &v;
	om.msg_iovlen = 1;
	om.msg_accrights = &p[1];
	om.msg_accrightslen = sizeof(int);
	CHECK_EQ(osendmsg(sv[0], &om, 0), 1);
	char c;
	struct iovec in = {&c, 1};
	unsigned char ctl[64];
	memset(ctl, 0, sizeof(ctl));
	struct msghdr m = {0};
	m.msg_iov = &in;
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = sizeof(ctl);
	CHECK_EQ(recvmsg(sv[1], &m, 0), 1);
	struct cmsghdr *cm = (struct cmsghdr *)ctl;
	CHECK_EQ(m.msg_controllen, 16);
	CHECK_EQ(cm->cmsg_len, 16);
	CHECK_EQ(cm->cmsg_level, SOL_SOCKET);
	CHECK_EQ(cm->cmsg_type, SCM_RIGHTS);
	CHECK_EQ(m.msg_flags & MSG_CTRUNC, 0);
	int nfd;
	memcpy(&nfd, CMSG_DATA(cm), sizeof(nfd));
	// The received descriptor is the pipe's write end.
	CHECK_EQ(write(nfd, "w", 1), 1);
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(c, 'w');
}

static const struct t_case cases[] = {
    {"old_rights_as_message", case_old_rights_as_message},
    {"pair_send_recv", case_pair_send_recv},
    {"msg_vectors", case_msg_vectors},
    {"msg_errors", case_msg_errors},
    {"not_a_socket", case_not_a_socket},
    {"accept_getpeer_state", case_accept_getpeer_state},
    {"epipe_sigpipe", case_epipe_sigpipe},
    {"shutdown", case_shutdown},
    {"blocking_across_fork", case_blocking_across_fork},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
