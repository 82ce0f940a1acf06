// TCP sockets from user space without a peer: the TCP-level option table
// (values typed here apart from the kernel's), keepalive values, the
// replication socket's privilege and the request errors; and connections
// of the program to itself over fxp0's address (urgent data, shutdown,
// TIME_WAIT, the linger-0 reset). The same against Linux is in tcpwire.c.

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define L_TCP 6
#define O_NODELAY 1
#define O_MAXSEG 2
#define O_NOPUSH 4
#define O_NOOPT 8
#define O_INFO 0x20
#define O_PATH_MTU 0x40
#define O_SCOPE_IFL 0x80
#define O_SCOPE_IFL_SET 0x100
#define O_TABLE_MSS 0x200
#define O_CONN_STATE 0x400
#define O_KA_IDLE 0x800
#define O_KA_INTERVAL 0x1000
#define O_KA_COUNT 0x2000
#define O_REPLICATION 0x40000
#define SO_KEEPALIVE_OPT 0x8

static uint16_t be16(uint16_t v)
{
	return (uint16_t)(v >> 8 | v << 8);
}

static int tcp(void)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECKF(s >= 0, "socket errno %d", errno);
	return s;
}

static int set_opt(int s, int name, int v)
{
	return setsockopt(s, L_TCP, name, &v, sizeof v) == 0 ? 0 : errno;
}

static int get_opt(int s, int name, int *v)
{
	u_int len = sizeof *v;
	return getsockopt(s, L_TCP, name, v, &len) == 0 ? 0 : errno;
}

static int set_sysctl(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v) == 0 ? 0 : errno;
}

static void case_options(void)
{
	int s = tcp(), v = -1;
	// Flags read back as their bits.
	CHECK_EQ(set_opt(s, O_NODELAY, 5), 0);
	CHECK_EQ(get_opt(s, O_NODELAY, &v), 0);
	CHECK_EQ(v, 4);
	CHECK_EQ(set_opt(s, O_NOOPT, 1), 0);
	CHECK_EQ(get_opt(s, O_NOOPT, &v), 0);
	CHECK_EQ(v, 8);
	CHECK_EQ(set_opt(s, O_NOPUSH, 1), 0);
	CHECK_EQ(get_opt(s, O_NOPUSH, &v), 0);
	CHECK_EQ(v, 0x1000);
	CHECK_EQ(set_opt(s, O_NOPUSH, 0), 0);
	CHECK_EQ(get_opt(s, O_PATH_MTU, &v), 0);
	CHECK_EQ(v, 0x2000000);
	CHECK_EQ(set_opt(s, O_PATH_MTU, 0), 0);
	CHECK_EQ(get_opt(s, O_PATH_MTU, &v), 0);
	CHECK_EQ(v, 0);
	// The system's switch decides for new sockets.
	CHECK_EQ(set_sysctl("net.inet.tcp.path_mtu_discovery", 0), 0);
	int t = tcp();
	CHECK_EQ(get_opt(t, O_PATH_MTU, &v), 0);
	CHECK_EQ(v, 0);
	close(t);
	CHECK_EQ(set_sysctl("net.inet.tcp.path_mtu_discovery", 1), 0);
	t = tcp();
	CHECK_EQ(get_opt(t, O_PATH_MTU, &v), 0);
	CHECK_EQ(v, 0x2000000);
	close(t);
	CHECK_EQ(set_opt(s, O_SCOPE_IFL_SET, 257), 0);
	CHECK_EQ(get_opt(s, O_SCOPE_IFL_SET, &v), 0);
	CHECK_EQ(v, 1);
	CHECK_EQ(set_opt(s, O_SCOPE_IFL_SET, -1), EINVAL);
	CHECK_EQ(set_opt(s, O_SCOPE_IFL, 1), ENOPROTOOPT);
	CHECK_EQ(get_opt(s, O_SCOPE_IFL, &v), 0);
	CHECK_EQ(set_opt(s, O_CONN_STATE, 1), ENOPROTOOPT);
	CHECK_EQ(get_opt(s, O_CONN_STATE, &v), 0);
	CHECK_EQ(v, 0);
	CHECK_EQ(set_opt(s, O_INFO, 1), EINVAL);
	CHECK_EQ(set_opt(s, 0x4000, 1), ENOPROTOOPT);
	CHECK_EQ(get_opt(s, 0x4000, &v), ENOPROTOOPT);
	CHECK_EQ(get_opt(s, O_TABLE_MSS, &v), ENOPROTOOPT);
	// A segment size below the floor would later divide by nothing.
	for (int bad = -1; bad < 64; bad += 13)
		CHECKF(set_opt(s, O_MAXSEG, bad) == EINVAL, "maxseg %d", bad);
	CHECK_EQ(set_opt(s, O_MAXSEG, 64), 0);
	CHECK_EQ(set_opt(s, O_MAXSEG, 1400), 0);
	// A short value fails in the copy.
	short sh = 1;
	CHECK(setsockopt(s, L_TCP, O_NODELAY, &sh, sizeof sh) != 0);
	// TCP_INFO: 236 bytes, state at 0.
	uint8_t info[236];
	u_int ilen = sizeof info;
	CHECK_OK(getsockopt(s, L_TCP, O_INFO, info, &ilen));
	CHECK_EQ(ilen, 236u);
	CHECK_EQ(info[0], 0);
	close(s);
}

static void case_listener_state(void)
{
	int s = tcp(), v = -1;
	struct sin a = {16, AF_INET, be16(7301), {0}, {0}};
	CHECK_OK(bind(s, (const struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(s, 5));
	CHECK_EQ(get_opt(s, O_CONN_STATE, &v), 0);
	CHECK_EQ(v, 1);
	close(s);
}

// The per-table MSS record's forms, by length.
static void case_table_mss(void)
{
	int s = tcp();
	uint8_t rec[240];
	memset(rec, 0, sizeof rec);
	struct {
		int len, kind, lenbyte, want;
	} rows[] = {
	    {11, 1, 0, EMSGSIZE}, {12, 2, 0, EMSGSIZE}, {12, 1, 0, -1}, {20, 2, 8, -1},
	    {20, 2, 7, EMSGSIZE}, {20, 1, 8, EMSGSIZE}, {232, 2, 220, -1}, {233, 2, 221, EMSGSIZE},
	};
	for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		uint16_t kind = (uint16_t)rows[i].kind;
		memcpy(rec + 8, &kind, 2);
		rec[10] = (uint8_t)rows[i].lenbyte;
		int e = setsockopt(s, L_TCP, O_TABLE_MSS, rec, (u_int)rows[i].len) == 0 ? 0 : errno;
		if (rows[i].want == EMSGSIZE)
			CHECKF(e == EMSGSIZE, "row %zu: %d", i, e);
		else
			CHECKF(e != EMSGSIZE, "row %zu refused by size", i);
	}
	close(s);
}

static void case_keepalive_values(void)
{
	CHECK_EQ(set_sysctl("net.inet.tcp.always_keepalive", 0), 0);
	int s = tcp(), v = -1;
	CHECK_EQ(set_opt(s, O_KA_IDLE, 30000), EINVAL);
	int on = 1;
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE_OPT, &on, sizeof on));
	CHECK_EQ(set_opt(s, O_KA_IDLE, 30000), 0);
	CHECK_EQ(get_opt(s, O_KA_IDLE, &v), 0);
	CHECK_EQ(v, 30000);
	CHECK_EQ(set_opt(s, O_KA_INTERVAL, 1500), 0);
	CHECK_EQ(get_opt(s, O_KA_INTERVAL, &v), 0);
	CHECK_EQ(v, 1500);
	CHECK_EQ(set_opt(s, O_KA_COUNT, 3), 0);
	CHECK_EQ(get_opt(s, O_KA_COUNT, &v), 0);
	CHECK_EQ(v, 3);
	CHECK_EQ(set_opt(s, O_KA_COUNT, 0), EINVAL);
	CHECK_EQ(set_opt(s, O_KA_IDLE, 0), EINVAL);
	// Values whose tick count does not fit are refused, not wrapped.
	CHECK_EQ(set_opt(s, O_KA_IDLE, 0x7fffffff), EINVAL);
	CHECK_EQ(set_opt(s, O_KA_INTERVAL, 0x40000000), EINVAL);
	CHECK_EQ(get_opt(s, O_KA_IDLE, &v), 0);
	CHECK_EQ(v, 30000);
	// So is a count whose probes (interval times count) overrun the tick
	// word, and an interval that would overrun it with the count held;
	// the values before stay.
	CHECK_EQ(set_opt(s, O_KA_COUNT, 0x7fffffff), EINVAL);
	CHECK_EQ(set_opt(s, O_KA_COUNT, 3), 0);
	CHECK_EQ(set_opt(s, O_KA_COUNT, 20000000), EINVAL);
	CHECK_EQ(get_opt(s, O_KA_COUNT, &v), 0);
	CHECK_EQ(v, 3);
	CHECK_EQ(set_opt(s, O_KA_COUNT, 1000000), 0);
	CHECK_EQ(set_opt(s, O_KA_INTERVAL, 100000), EINVAL);
	CHECK_EQ(get_opt(s, O_KA_INTERVAL, &v), 0);
	CHECK_EQ(v, 1500);
	close(s);
	CHECK_EQ(set_sysctl("net.inet.tcp.always_keepalive", 1), 0);
}

// The one replication socket is taken only by the privileged.
static void case_replication(void)
{
	int s = tcp(), v = -1;
	CHECK_EQ(set_opt(s, O_REPLICATION, 1), 0);
	CHECK_EQ(get_opt(s, O_REPLICATION, &v), 0);
	CHECK_EQ(v, 2);
	pid_t pid = fork();
	if (pid == 0) {
		setuid(5);
		int t = socket(AF_INET, SOCK_STREAM, 0);
		_exit(set_opt(t, O_REPLICATION, 1) == EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0);
	int other = tcp();
	CHECK_EQ(set_opt(other, O_REPLICATION, 0), 0);   // logs, changes nothing
	CHECK_EQ(set_opt(s, O_REPLICATION, 0), 0);
	CHECK_EQ(get_opt(s, O_REPLICATION, &v), 0);
	CHECK_EQ(v, 0);
	close(other);
	close(s);
}

static void case_request_errors(void)
{
	int s = tcp();
	struct sin mc = {16, AF_INET, be16(80), {224, 0, 0, 1}, {0}};
	CHECK_ERR(connect(s, (const struct sockaddr *)&mc, sizeof mc), EAFNOSUPPORT);
	struct sin a = {16, AF_INET, be16(80), {127, 0, 0, 1}, {0}};
	CHECK_ERR(connect(s, (const struct sockaddr *)&a, 8), EINVAL);
	CHECK_ERR(bind(s, (const struct sockaddr *)&mc, sizeof mc), EAFNOSUPPORT);
	char c;
	CHECK_ERR(recv(s, &c, 1, MSG_OOB), EINVAL);
	CHECK_ERR(send(s, "x", 1, 0), ENOTCONN);
	close(s);
}

int tcp_rtcfg(const char *script);

static void nap(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static int own_listener(uint16_t port)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
	int l = tcp();
	struct sin a = {16, AF_INET, be16(port), {192, 0, 2, 2}, {0}};
	CHECKF(bind(l, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECKF(listen(l, 2) == 0, "listen errno %d", errno);
	return l;
}

// A non-blocking connect to the listener: in progress, then writable.
static int connect_own(uint16_t port)
{
	int c = tcp();
	CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
	struct sin a = {16, AF_INET, be16(port), {192, 0, 2, 2}, {0}};
	CHECK_ERR(connect(c, (const struct sockaddr *)&a, sizeof a), EINPROGRESS);
	struct pollfd p = {c, POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	int err = -1;
	u_int len = sizeof err;
	CHECK_OK(getsockopt(c, SOL_SOCKET, 0x1007, &err, &len));
	CHECK_EQ(err, 0);
	CHECK_OK(fcntl(c, F_SETFL, 0));
	return c;
}

static void case_self(void)
{
	int l = own_listener(7500);
	int c = connect_own(7500);
	int a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	CHECK_EQ(write(c, "ab", 2), 2);
	CHECK_EQ(send(c, "!", 1, MSG_OOB), 1);
	char b = 0;
	ssize_t r = -1;
	for (int i = 0; i < 500 && (r = recv(a, &b, 1, MSG_OOB | MSG_PEEK)) < 0 &&
			(errno == EWOULDBLOCK || errno == EINVAL);
	     i++)
		nap(10);
	CHECK_EQ(r, 1);
	CHECK_EQ(b, '!');
	char ob[4] = {0};
	CHECK_EQ(recv(a, ob, sizeof ob, MSG_OOB), 1); // the peek left it; one byte
	CHECK_EQ(ob[0], '!');
	CHECK_ERR(recv(a, &b, 1, MSG_OOB), EINVAL);
	char buf[4] = {0};
	CHECK_EQ(recv(a, buf, 2, MSG_PEEK), 2);
	CHECK_EQ(recv(a, buf, sizeof buf, 0), 2);
	CHECK(buf[0] == 'a' && buf[1] == 'b');
	// The side closing first ends in TIME_WAIT, where TCP options fail.
	CHECK_OK(shutdown(c, SHUT_WR));
	// Nothing after the mark: the urgent byte never comes in band.
	r = recv(a, buf, 1, 0);
	CHECKF(r == 0, "after the urgent byte: read %d '%c'", (int)r, r > 0 ? buf[0] : '-');
	close(a);
	CHECK_EQ(recv(c, buf, 1, 0), 0);
	int v = -1, e = 0;
	for (int i = 0; i < 100 && (e = get_opt(c, O_CONN_STATE, &v)) == 0; i++)
		nap(20);
	CHECK_EQ(e, ECONNRESET);
	// The level is told apart first: an IP option still reaches IPv4's
	// option routine.
	int ttl = 0;
	u_int tl = sizeof ttl;
	CHECK_OK(getsockopt(c, 0, 4, &ttl, &tl));
	CHECK(ttl > 0);
	close(c);
	// A linger-0 close resets the other end.
	c = connect_own(7500);
	a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	struct {
		int on, secs;
	} lg = {1, 0};
	CHECK_OK(setsockopt(c, SOL_SOCKET, 0x80, &lg, sizeof lg));
	CHECK_OK(close(c));
	CHECK_ERR(recv(a, buf, 1, 0), ECONNRESET);
	close(a);
	close(l);
}

// sendfile over a connection to this host: a header, then three pages of
// a file from an offset inside its first page, arrive as the file's own
// bytes through the TCP send path.
static void case_sendfile(void)
{
	enum { N = 3 * 4096, OFF = 100 };
	static char want[N], got[N + 16];
	int fd = open("/data/big", O_RDONLY);
	T_REQUIRE(fd >= 0);
	T_REQUIRE(pread(fd, want, N, OFF) == N);
	int l = own_listener(7700);
	int c = connect_own(7700);
	int a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	struct iovec hv = {"HDR:", 4};
	struct sf_hdtr h = {&hv, 1, NULL, 0};
	off_t sb = -1;
	CHECKF(sendfile(fd, c, OFF, N, &h, &sb, 0) == 0, "sendfile errno %d", errno);
	CHECK_EQ(sb, N + 4);
	CHECK_OK(shutdown(c, SHUT_WR));
	size_t len = 0;
	ssize_t k;
	while (len < sizeof got && (k = recv(a, got + len, sizeof got - len, 0)) > 0)
		len += (size_t)k;
	CHECK_EQ(len, N + 4);
	CHECK(memcmp(got, "HDR:", 4) == 0 && memcmp(got + 4, want, N) == 0);
	close(a);
	close(c);
	close(l);
	close(fd);
}

// What the connect and bind requests and the accepted socket take from
// their arguments: only 224-239 is multicast; a four-tuple in use is
// refused; the receive buffer chooses the window scale asked for; a
// listener's linger-0 option becomes 120 seconds on the accepted socket;
// data sent with an address connects and goes; a connection reset before
// its accept is aborted.
static void case_connect_rules(void)
{
	int s = tcp();
	static const struct {
		uint8_t first;
		int want;
	} firsts[] = {{223, EADDRNOTAVAIL}, {224, EAFNOSUPPORT}, {239, EAFNOSUPPORT},
		      {240, EADDRNOTAVAIL}};
	for (size_t i = 0; i < sizeof firsts / sizeof firsts[0]; i++) {
		struct sin a = {16, AF_INET, be16(80), {firsts[i].first, 1, 2, 3}, {0}};
		errno = 0;
		int r = bind(s, (const struct sockaddr *)&a, sizeof a);
		CHECKF(r == -1 && errno == firsts[i].want, "bind to %u.1.2.3: %d errno %d",
		       firsts[i].first, r, errno);
	}
	close(s);
	int l = own_listener(7510);
	// Two sockets on one local address and port towards one peer.
	struct sin local = {16, AF_INET, be16(7511), {192, 0, 2, 2}, {0}};
	struct sin peer = {16, AF_INET, be16(7510), {192, 0, 2, 2}, {0}};
	int one = 1, c1 = tcp(), c2 = tcp();
	CHECK_OK(setsockopt(c1, SOL_SOCKET, 0x200, &one, sizeof one));   // SO_REUSEPORT
	CHECK_OK(setsockopt(c2, SOL_SOCKET, 0x200, &one, sizeof one));
	CHECK_OK(bind(c1, (const struct sockaddr *)&local, sizeof local));
	CHECK_OK(bind(c2, (const struct sockaddr *)&local, sizeof local));
	CHECK_OK(connect(c1, (const struct sockaddr *)&peer, sizeof peer));
	CHECK_ERR(connect(c2, (const struct sockaddr *)&peer, sizeof peer), EADDRINUSE);
	close(c2);
	int a1 = accept(l, NULL, NULL);
	T_REQUIRE(a1 >= 0);
	close(a1);
	close(c1);
	// Window scale 7 for a 4 MiB receive buffer (65535 << 6 < 4 MiB).
	int saved_max = 0;
	size_t ml = sizeof saved_max;
	CHECK_OK(sysctlbyname("kern.ipc.maxsockbuf", &saved_max, &ml, NULL, 0));
	int big_max = 8 << 20, big = 4 << 20;
	CHECK_OK(sysctlbyname("kern.ipc.maxsockbuf", NULL, NULL, &big_max, sizeof big_max));
	int c = tcp();
	CHECK_OK(setsockopt(c, SOL_SOCKET, 0x1002, &big, sizeof big));
	struct sin to = {16, AF_INET, be16(7510), {192, 0, 2, 2}, {0}};
	CHECK_OK(connect(c, (const struct sockaddr *)&to, sizeof to));
	int a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	uint8_t info[236] = {0};
	u_int il = sizeof info;
	CHECK_OK(getsockopt(c, L_TCP, O_INFO, info, &il));
	CHECKF((info[5] & 4) && info[6] >> 4 == 7, "window scale: options %#x shifts %#x", info[5],
	       info[6]);
	il = sizeof info;
	CHECK_OK(getsockopt(a, L_TCP, O_INFO, info, &il));
	CHECKF((info[6] & 0xf) == 7, "the peer's shift: %#x", info[6]);
	close(a);
	close(c);
	CHECK_OK(sysctlbyname("kern.ipc.maxsockbuf", NULL, NULL, &saved_max, sizeof saved_max));
	// The listener's linger 0 on the accepted socket.
	struct {
		int on, secs;
	} lg = {1, 0}, got = {0, 0};
	CHECK_OK(setsockopt(l, SOL_SOCKET, 0x80, &lg, sizeof lg));
	c = connect_own(7510);
	a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	u_int gl = sizeof got;
	CHECK_OK(getsockopt(a, SOL_SOCKET, 0x80, &got, &gl));
	CHECKF(got.on != 0 && got.secs == 120, "accepted linger %d %d", got.on, got.secs);
	lg.on = 0;
	CHECK_OK(setsockopt(l, SOL_SOCKET, 0x80, &lg, sizeof lg));
	close(a);
	close(c);
	// Data sent with an address on an unconnected socket.
	c = tcp();
	CHECK_EQ(sendto(c, "hi", 2, 0, (const struct sockaddr *)&to, sizeof to), 2);
	a = accept(l, NULL, NULL);
	T_REQUIRE(a >= 0);
	char buf[4] = {0};
	CHECK_EQ(recv(a, buf, sizeof buf, 0), 2);
	CHECK(buf[0] == 'h' && buf[1] == 'i');
	close(a);
	close(c);
	// Reset before the accept: the accept is aborted.
	c = connect_own(7510);
	lg.on = 1;
	CHECK_OK(setsockopt(c, SOL_SOCKET, 0x80, &lg, sizeof lg));
	CHECK_OK(close(c));
	nap(200);
	CHECK_ERR(accept(l, NULL, NULL), ECONNABORTED);
	close(l);
}

// 127.0.0.1 on lo0: a connection to it goes out and comes back through
// the loopback unit.
static void case_loopback(void)
{
	CHECK_EQ(tcp_rtcfg("change device lo0 flags 0\n"
			   "add unit lo0 0\n"
			   "add family lo0 0 inet\n"
			   "add address lo0 0 inet 127.0.0.1/8\n"), 0);
	int l = tcp();
	struct sin a = {16, AF_INET, be16(7600), {127, 0, 0, 1}, {0}};
	CHECKF(bind(l, (const struct sockaddr *)&a, sizeof a) == 0, "bind errno %d", errno);
	CHECK_OK(listen(l, 2));
	int c = tcp();
	CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
	CHECK_ERR(connect(c, (const struct sockaddr *)&a, sizeof a), EINPROGRESS);
	struct pollfd p = {c, POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	int err = -1;
	u_int len = sizeof err;
	CHECK_OK(getsockopt(c, SOL_SOCKET, 0x1007, &err, &len));
	CHECK_EQ(err, 0);
	CHECK_OK(fcntl(c, F_SETFL, 0));
	int s = accept(l, NULL, NULL);
	T_REQUIRE(s >= 0);
	CHECK_EQ(write(c, "lo", 2), 2);
	char buf[4] = {0};
	CHECK_EQ(recv(s, buf, sizeof buf, 0), 2);
	CHECK(buf[0] == 'l' && buf[1] == 'o');
	close(s);
	close(c);
	close(l);
	// lo0 as the programs after this one find it.
	CHECK_EQ(tcp_rtcfg("delete address lo0 0 inet 127.0.0.1/8\n"
			   "delete family lo0 0 inet\n"
			   "delete unit lo0 0\n"
			   "change device lo0 flags 2\n"), 0);
}

static const struct t_case cases[] = {
    {"options", case_options},
    {"sendfile", case_sendfile},
    {"listener_state", case_listener_state},
    {"table_mss", case_table_mss},
    {"keepalive_values", case_keepalive_values},
    {"replication", case_replication},
    {"request_errors", case_request_errors},
    {"self", case_self},
    {"connect_rules", case_connect_rules},
    {"loopback", case_loopback},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
