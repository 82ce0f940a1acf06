// The socket calls from user space: pairs, the send and receive families
// with their vectors and flags, the old calls, shutdown, a broken pipe's
// EPIPE with and without SIGPIPE, the accept-filter option, and the
// argument errors.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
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

int tcp_rtcfg(const char *script);

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

static uint16_t be16(uint16_t v)
{
	return (uint16_t)((v >> 8) | (v << 8));
}

static void nap10(void)
{
	struct timespec ts = {0, 10000000};
	nanosleep(&ts, NULL);
}

static void own_address(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static int tcp_listener(uint16_t port)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(l >= 0);
	struct sin a = {16, AF_INET, be16(port), {192, 0, 2, 2}, {0}};
	CHECKF(bind(l, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECK_OK(listen(l, 4));
	return l;
}

// accept and the name calls: the address copied to the caller's length
// or its own, whichever is smaller, and the length reported; the old
// forms give a 16-bit family; a listener's non-blocking state and SIGIO
// owner pass to the accepted socket.
static void case_accept_and_names(void)
{
	own_address();
	int l = tcp_listener(7650);
	int nb = 1;
	CHECK_OK(ioctl(l, 0x8004667eUL, &nb)); // non-blocking
	CHECK_ERR(accept(l, NULL, NULL), EWOULDBLOCK);
	int pid = getpid();
	CHECK_OK(ioctl(l, 0x8004667cUL, &pid)); // SIGIO owner
	CHECK_OK(fcntl(l, F_SETFL, O_NONBLOCK));
	struct sin to = {16, AF_INET, be16(7650), {192, 0, 2, 2}, {0}};
	int c1 = socket(AF_INET, SOCK_STREAM, 0), c2 = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(c1 >= 0 && c2 >= 0);
	CHECKF(connect(c1, (const struct sockaddr *)&to, sizeof to) == 0, "connect %d", errno);
	CHECKF(connect(c2, (const struct sockaddr *)&to, sizeof to) == 0, "connect %d", errno);
	struct sin mine = {0};
	socklen_t ml = 64;
	CHECK_OK(getsockname(c1, (struct sockaddr *)&mine, &ml));
	CHECK_EQ(ml, 16);
	CHECK_EQ(mine.family, AF_INET);

	unsigned char buf[64];
	memset(buf, 0xee, sizeof(buf));
	socklen_t len = sizeof(buf);
	int a1 = -1;
	for (int i = 0; i < 200 && (a1 = accept(l, (struct sockaddr *)buf, &len)) < 0 &&
			errno == EWOULDBLOCK;
	     i++)
		nap10();
	T_REQUIRE(a1 >= 0);
	CHECK_EQ(len, 16);
	CHECK_EQ(buf[0], 16);
	CHECK_EQ(buf[1], AF_INET);
	CHECK(memcmp(buf + 2, &mine.port, 2) == 0); // the first client's port
	CHECK_EQ(buf[16], 0xee); // nothing past the address
	int fl = fcntl(a1, F_GETFL);
	CHECK(fl >= 0 && (fl & O_NONBLOCK));
	char ch;
	CHECK_ERR(recv(a1, &ch, 1, 0), EAGAIN);
	int owner = 0;
	CHECK_OK(ioctl(a1, 0x4004667bUL, &owner));
	CHECK_EQ(owner, pid);

	// The old form, to a short buffer: the first bytes only, a 16-bit family.
	memset(buf, 0xee, sizeof(buf));
	len = 4;
	int a2 = -1;
	for (int i = 0; i < 200 && (a2 = oaccept(l, (struct sockaddr *)buf, &len)) < 0 &&
			errno == EWOULDBLOCK;
	     i++)
		nap10();
	T_REQUIRE(a2 >= 0);
	CHECK_EQ(len, 4);
	CHECK_EQ(buf[0] | buf[1] << 8, AF_INET);
	CHECK_EQ(buf[4], 0xee);

	// getpeername with a longer buffer gives the address's own length;
	// the old form the 16-bit family.
	memset(buf, 0xee, sizeof(buf));
	len = sizeof(buf);
	CHECK_OK(getpeername(a1, (struct sockaddr *)buf, &len));
	CHECK_EQ(len, 16);
	CHECK_EQ(buf[1], AF_INET);
	len = sizeof(buf);
	CHECK_OK(ogetsockname(a1, (struct sockaddr *)buf, &len));
	CHECK_EQ(len, 16);
	CHECK_EQ(buf[0] | buf[1] << 8, AF_INET);
	CHECK(buf[4] == 192 && buf[7] == 2);
	close(a1);
	close(a2);
	close(c1);
	close(c2);
	close(l);
}

static volatile int alarms;
static void on_alarm(int sig)
{
	(void)sig;
	alarms++;
}

// A blocking connect that a signal interrupts returns EINTR; the attempt
// goes on, and a second connect meanwhile is EALREADY.
static void case_connect_interrupted(void)
{
	own_address();
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; // no restart
	T_REQUIRE(sigaction(SIGALRM, &sa, NULL) == 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(c >= 0);
	// An address of its own: the connection's host route and its
	// unanswered ARP entry outlive the program, and another program's
	// neighbour cases count the entries of theirs.
	struct sin nobody = {16, AF_INET, be16(7651), {192, 0, 2, 97}, {0}};
	struct itimerval it = {{0, 0}, {0, 200000}};
	T_REQUIRE(setitimer(ITIMER_REAL, &it, NULL) == 0);
	CHECK_ERR(connect(c, (const struct sockaddr *)&nobody, sizeof nobody), EINTR);
	CHECK_EQ(alarms, 1);
	CHECK_ERR(connect(c, (const struct sockaddr *)&nobody, sizeof nobody), EALREADY);
	close(c);
	signal(SIGALRM, SIG_DFL);
	// Without blocking the attempt is reported under way at once.
	int nb = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(nb >= 0);
	CHECK_OK(fcntl(nb, F_SETFL, O_NONBLOCK));
	nobody.port = be16(7652);
	CHECK_ERR(connect(nb, (const struct sockaddr *)&nobody, sizeof nobody), EINPROGRESS);
	CHECK_ERR(connect(nb, (const struct sockaddr *)&nobody, sizeof nobody), EALREADY);
	close(nb);
	// A handler that restarts calls: connect is not restarted, it ends
	// with EINTR and the attempt goes on.
	sa.sa_flags = SA_RESTART;
	T_REQUIRE(sigaction(SIGALRM, &sa, NULL) == 0);
	int rs = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(rs >= 0);
	nobody.port = be16(7654);
	// Repeating: an alarm that comes before the call is entered is
	// followed by one that finds it asleep.
	struct itimerval rep = {{0, 200000}, {0, 200000}}, off = {{0, 0}, {0, 0}};
	T_REQUIRE(setitimer(ITIMER_REAL, &rep, NULL) == 0);
	CHECK_ERR(connect(rs, (const struct sockaddr *)&nobody, sizeof nobody), EINTR);
	T_REQUIRE(setitimer(ITIMER_REAL, &off, NULL) == 0);
	CHECK_ERR(connect(rs, (const struct sockaddr *)&nobody, sizeof nobody), EALREADY);
	close(rs);
	signal(SIGALRM, SIG_DFL);
	// Refused: the socket's error is the call's, and is cleared.
	int rf = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(rf >= 0);
	struct sin closed = {16, AF_INET, be16(7655), {192, 0, 2, 2}, {0}};
	CHECK_ERR(connect(rf, (const struct sockaddr *)&closed, sizeof closed), ECONNREFUSED);
	int soerr = -1;
	socklen_t el = sizeof soerr;
	CHECK_OK(getsockopt(rf, SOL_SOCKET, SO_ERROR, &soerr, &el));
	CHECK_EQ(soerr, 0);
	close(rf);
}

// Control data goes in whole up to 2048 bytes: in a plain mbuf up to its
// 232 bytes, past that in a cluster. Rights messages on both sides of
// that line and of the largest size arrive with every descriptor.
static void case_control_sizes(void)
{
	int sv[2];
	T_REQUIRE(pair(sv) == 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	static const int counts[] = {1, 55, 56, 509};
	static int ctl[2048 / 4 + 4], back[2048 / 4 + 4];
	for (unsigned i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
		int n = counts[i];
		unsigned len = 12 + 4 * (unsigned)n;
		struct cmsghdr *cm = (struct cmsghdr *)ctl;
		cm->cmsg_len = len;
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		for (int k = 0; k < n; k++)
			ctl[3 + k] = p[1];
		struct iovec v = {"c", 1};
		struct msghdr m = {0};
		m.msg_iov = &v;
		m.msg_iovlen = 1;
		m.msg_control = ctl;
		m.msg_controllen = len;
		CHECKF(sendmsg(sv[0], &m, 0) == 1, "%d rights: errno %d", n, errno);
		char c = 0;
		struct iovec in = {&c, 1};
		memset(back, 0, sizeof(back));
		struct msghdr r = {0};
		r.msg_iov = &in;
		r.msg_iovlen = 1;
		r.msg_control = back;
		r.msg_controllen = sizeof(back);
		CHECKF(recvmsg(sv[1], &r, 0) == 1, "%d rights: errno %d", n, errno);
		CHECKF(r.msg_controllen == len, "%d rights: %u bytes back", n,
		       (unsigned)r.msg_controllen);
		CHECK_EQ(((struct cmsghdr *)back)->cmsg_len, len);
		CHECK_EQ(r.msg_flags & MSG_CTRUNC, 0);
		int good = 0;
		for (int k = 0; k < n; k++)
			good += back[3 + k] > 2 && fcntl(back[3 + k], F_GETFD) == 0;
		CHECKF(good == n, "%d rights: %d usable", n, good);
		// The first and the last are the pipe's write end.
		CHECK_EQ(write(back[3], "f", 1), 1);
		CHECK_EQ(write(back[3 + n - 1], "l", 1), 1);
		char two[2] = {0};
		CHECK_EQ(read(p[0], two, 2), 2);
		CHECK(two[0] == 'f' && two[1] == 'l');
		for (int k = 0; k < n; k++)
			close(back[3 + k]);
	}
	close(p[0]);
	close(p[1]);
}

// Addresses as they come in: up to 255 bytes reach the protocol, which
// judges them; an old-form address (a 16-bit family, no length byte) is
// read as that family with the length given; the old name calls hand the
// family back as a 16-bit word, its low byte first when cut to one byte.
static void case_address_forms(void)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	T_REQUIRE(u >= 0);
	static unsigned char big[256];
	CHECK_ERR(bind(u, (struct sockaddr *)big, 256), ENAMETOOLONG);
	CHECK_ERR(bind(u, (struct sockaddr *)big, 255), EINVAL);
	CHECK_ERR(bind(u, (struct sockaddr *)big, 0), EINVAL);
	unsigned char old[16] = {AF_INET, 0, 7170 >> 8, 7170 & 0xff, 127, 0, 0, 1};
	CHECKF(connect(u, (struct sockaddr *)old, sizeof old) == 0, "connect %d", errno);
	struct sin peer;
	memset(&peer, 0xee, sizeof peer);
	socklen_t pl = sizeof peer;
	CHECK_OK(getpeername(u, (struct sockaddr *)&peer, &pl));
	CHECK_EQ(pl, 16);
	CHECK_EQ(peer.len, 16);
	CHECK_EQ(peer.family, AF_INET);
	CHECK_EQ(peer.port, be16(7170));
	CHECK(peer.addr[0] == 127 && peer.addr[3] == 1);
	unsigned char o[16];
	memset(o, 0xee, sizeof o);
	pl = sizeof o;
	CHECK_OK(ogetpeername(u, (struct sockaddr *)o, &pl));
	CHECK_EQ(pl, 16);
	CHECK(o[0] == AF_INET && o[1] == 0 && o[2] == 7170 >> 8 && o[4] == 127);
	memset(o, 0xee, sizeof o);
	pl = 1;
	CHECK_OK(ogetpeername(u, (struct sockaddr *)o, &pl));
	CHECK_EQ(pl, 1);
	CHECK_EQ(o[0], AF_INET);
	CHECK_EQ(o[1], 0xee);
	pl = 1;
	CHECK_OK(ogetsockname(u, (struct sockaddr *)o, &pl));
	CHECK_EQ(pl, 1);
	CHECK_EQ(o[0], AF_INET);
	close(u);
}

// A datagram pair is connected both ways; a stream pair answers too.
static void case_pairs_both_ways(void)
{
	int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int i = 0; i < 2; i++) {
		int sv[2];
		T_REQUIRE(socketpair(AF_LOCAL, types[i], 0, sv) == 0);
		char b[4] = {0};
		CHECK_EQ(send(sv[1], "ba", 2, 0), 2);
		CHECK_EQ(recv(sv[0], b, sizeof(b), 0), 2);
		CHECK_EQ(send(sv[0], "ab", 2, 0), 2);
		CHECK_EQ(recv(sv[1], b, sizeof(b), 0), 2);
		CHECK(b[0] == 'a' && b[1] == 'b');
		close(sv[0]);
		close(sv[1]);
	}
}

// The accept-filter option of a listener: this kernel registers no
// filter, so a name is unknown (ENOENT); the value must be the whole
// 256-byte record; reading it back without a filter, or removing one from
// a socket that does not listen, is EINVAL; removing from a listener is 0.
static void case_accept_filter_option(void)
{
	own_address();
	int l = tcp_listener(7651);
	char arg[256] = "httpready";
	char back[256];
	socklen_t len = sizeof back;
	CHECK_ERR(getsockopt(l, SOL_SOCKET, SO_ACCEPT_FILTER, back, &len), EINVAL);
	CHECK_ERR(setsockopt(l, SOL_SOCKET, SO_ACCEPT_FILTER, arg, sizeof arg), ENOENT);
	CHECK_ERR(setsockopt(l, SOL_SOCKET, SO_ACCEPT_FILTER, arg, sizeof arg - 1), EINVAL);
	CHECK_OK(setsockopt(l, SOL_SOCKET, SO_ACCEPT_FILTER, NULL, 0));
	int s = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	CHECK_ERR(setsockopt(s, SOL_SOCKET, SO_ACCEPT_FILTER, NULL, 0), EINVAL);
	len = sizeof back;
	CHECK_ERR(getsockopt(s, SOL_SOCKET, SO_ACCEPT_FILTER, back, &len), EINVAL);
	close(s);
	close(l);
}

static const struct t_case cases[] = {
    {"accept_and_names", case_accept_and_names},
    {"accept_filter_option", case_accept_filter_option},
    {"connect_interrupted", case_connect_interrupted},
    {"pairs_both_ways", case_pairs_both_ways},
    {"address_forms", case_address_forms},
    {"control_sizes", case_control_sizes},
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
