// UDP sockets from user space: bind rules as a table of rows (ephemeral
// ports and their flag in the connection list, reserved ports, reuse,
// addresses not ours), connect refusals, the port-range clamps, the
// connection list's sizes and generations while sockets come and go, the
// credential lookup's privilege, the counters' size, the name calls; a
// full receive buffer's drops counted as input taken in for nothing.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define REC 380
#define GEN 24
#define SO_REUSE_PORT_OPT 0x200
#define SO_RCVBUF_OPT 0x1002

int tcp_rtcfg(const char *script);

static uint16_t be16(uint16_t v)
{
	return (uint16_t)(v >> 8 | v << 8);
}

static struct sin addr_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
	struct sin s = {16, AF_INET, be16(port), {a, b, c, d}, {0}};
	return s;
}

static int udp(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "socket errno %d", errno);
	return s;
}

static int bind_to(int s, struct sin a)
{
	return bind(s, (const struct sockaddr *)&a, sizeof a) == 0 ? 0 : errno;
}

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	CHECK_OK(sysctlbyname(name, &v, &len, NULL, 0));
	return v;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v) == 0 ? 0 : errno;
}

static uint32_t u32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The connection list, read whole: returns its length.
static size_t pcblist(unsigned char *buf, size_t cap)
{
	size_t len = cap;
	CHECK_OK(sysctlbyname("net.inet.udp.pcblist", buf, &len, NULL, 0));
	return len;
}

// The record of the block bound to the local port, or NULL.
static const unsigned char *record_of(const unsigned char *buf, size_t len, uint16_t port)
{
	for (size_t off = GEN; off + REC <= len - GEN; off += REC) {
		const unsigned char *r = buf + off;
		uint16_t lport = (uint16_t)(r[4 + 42] << 8 | r[4 + 43]);
		if (u32(r) == REC && lport == port)
			return r;
	}
	return NULL;
}

static void case_bind_rows(void)
{
	const struct {
		const char *what;
		int uid;                // who binds the second socket
		int first_opts, second_opts;
		struct sin first, second;
		int want;
	} rows[] = {
	    {"reserved port, root", 0, -1, 0, {0}, addr_of(0, 0, 0, 0, 700), 0},
	    {"reserved port, user", 5, -1, 0, {0}, addr_of(0, 0, 0, 0, 701), EACCES},
	    {"port above the reserved range, user", 5, -1, 0, {0}, addr_of(0, 0, 0, 0, 1024), 0},
	    {"port in use", 0, 0, 0, addr_of(0, 0, 0, 0, 7000), addr_of(0, 0, 0, 0, 7000),
	     EADDRINUSE},
	    {"port in use by another user", 5, 0, 0, addr_of(0, 0, 0, 0, 7001),
	     addr_of(0, 0, 0, 0, 7001), EADDRINUSE},
	    {"both reuse the port", 0, SO_REUSE_PORT_OPT, SO_REUSE_PORT_OPT,
	     addr_of(0, 0, 0, 0, 7002), addr_of(0, 0, 0, 0, 7002), 0},
	    {"only the second reuses", 0, 0, SO_REUSE_PORT_OPT, addr_of(0, 0, 0, 0, 7003),
	     addr_of(0, 0, 0, 0, 7003), EADDRINUSE},
	    {"reuse address on a unicast port", 0, SO_REUSEADDR, SO_REUSEADDR,
	     addr_of(0, 0, 0, 0, 7004), addr_of(0, 0, 0, 0, 7004), EADDRINUSE},
	    {"a group with reuse address", 0, SO_REUSEADDR, SO_REUSEADDR,
	     addr_of(224, 0, 0, 9, 7005), addr_of(224, 0, 0, 9, 7005), 0},
	    {"an address not ours", 0, -1, 0, {0}, addr_of(10, 9, 9, 9, 7006), EADDRNOTAVAIL},
	    {"a short address", 0, -1, 0, {0}, addr_of(0, 0, 0, 0, 7007), EINVAL},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			int one = 1;
			if (rows[i].first_opts >= 0) {
				int a = socket(AF_INET, SOCK_DGRAM, 0);
				if (rows[i].first_opts)
					setsockopt(a, SOL_SOCKET, rows[i].first_opts, &one, sizeof one);
				if (bind_to(a, rows[i].first) != 0)
					_exit(100);
			}
			if (rows[i].uid != 0 && setuid((uid_t)rows[i].uid) != 0)
				_exit(101);
			int b = socket(AF_INET, SOCK_DGRAM, 0);
			if (rows[i].second_opts)
				setsockopt(b, SOL_SOCKET, rows[i].second_opts, &one, sizeof one);
			struct sin s = rows[i].second;
			socklen_t len = strcmp(rows[i].what, "a short address") == 0 ? 15 : 16;
			int e = bind(b, (const struct sockaddr *)&s, len) == 0 ? 0 : errno;
			_exit(e);
		}
		int st = 0;
		T_REQUIRE(waitpid(pid, &st, 0) == pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == rows[i].want, "%s: status %d want %d",
		       rows[i].what, WEXITSTATUS(st), rows[i].want);
	}
}

// Port 0: a port of the default range, marked as the kernel's choice in
// the connection list; a second bind is refused.
static void case_ephemeral(void)
{
	int s = udp();
	CHECK_EQ(bind_to(s, addr_of(0, 0, 0, 0, 0)), 0);
	struct sin me;
	socklen_t len = sizeof me;
	CHECK_OK(getsockname(s, (struct sockaddr *)&me, &len));
	uint16_t port = be16(me.port);
	CHECKF(port >= 49160, "port %u", port);
	static unsigned char buf[64 * REC];
	size_t n = pcblist(buf, sizeof buf);
	const unsigned char *r = record_of(buf, n, port);
	T_REQUIRE(r != NULL);
	CHECK((u32(r + 4 + 108) & 0x40) != 0);
	CHECK_EQ(bind_to(s, addr_of(0, 0, 0, 0, 0)), EINVAL);
	// A fixed port carries no such mark.
	int t = udp();
	CHECK_EQ(bind_to(t, addr_of(0, 0, 0, 0, 7100)), 0);
	n = pcblist(buf, sizeof buf);
	r = record_of(buf, n, 7100);
	T_REQUIRE(r != NULL);
	CHECK_EQ(u32(r + 4 + 108) & 0x40, 0u);
}

static void case_connect_refusals(void)
{
	int s = udp();
	struct sin a = addr_of(192, 0, 2, 1, 0);
	CHECK(connect(s, (const struct sockaddr *)&a, sizeof a) != 0);
	CHECK_EQ(errno, EADDRNOTAVAIL);
	a.port = be16(9);
	CHECK(connect(s, (const struct sockaddr *)&a, 15) != 0);
	CHECK_EQ(errno, EINVAL);
	// Unconnected: no peer, and a send without a destination.
	struct sin peer;
	socklen_t len = sizeof peer;
	CHECK(getpeername(s, (struct sockaddr *)&peer, &len) != 0);
	CHECK(send(s, "x", 1, 0) < 0);
	CHECK_EQ(errno, EDESTADDRREQ);
	struct sin zero = addr_of(0, 0, 0, 0, 9);
	CHECK(sendto(s, "x", 1, 0, (const struct sockaddr *)&zero, sizeof zero) < 0);
	CHECK_EQ(errno, EADDRNOTAVAIL);
	CHECK_OK(shutdown(s, SHUT_WR));
	CHECK(sendto(s, "x", 1, MSG_NOSIGNAL, (const struct sockaddr *)&a, sizeof a) < 0);
	CHECK_EQ(errno, EPIPE);
}

static void case_portrange_clamps(void)
{
	static const struct {
		const char *name;
		int write, want;
	} rows[] = {
	    {"net.inet.ip.portrange.first", 70000, 65535},
	    {"net.inet.ip.portrange.last", 10, 1024},
	    {"net.inet.ip.portrange.hifirst", 70000, 65535},
	    {"net.inet.ip.portrange.lowlast", 0, 1},
	    {"net.inet.ip.portrange.lowfirst", 5000, 1023},
	};
	static const struct {
		const char *name;
		int dflt;
	} defaults[] = {
	    {"net.inet.ip.portrange.lowfirst", 1023}, {"net.inet.ip.portrange.lowlast", 600},
	    {"net.inet.ip.portrange.first", 49160},   {"net.inet.ip.portrange.last", 65535},
	    {"net.inet.ip.portrange.hifirst", 49160}, {"net.inet.ip.portrange.hilast", 65535},
	    {"net.inet.ip.portrange.reservedhigh", 1023},
	    {"net.inet.ip.portrange.reservedlow", 0},
	    {"net.inet.ip.portrange.randomized", 1}, {"net.inet.ip.portrange.randomcps", 10},
	    {"net.inet.ip.portrange.randomtime", 45},
	};
	for (int i = 0; i < T_COUNT(defaults); i++)
		CHECKF(get_int(defaults[i].name) == defaults[i].dflt, "%s", defaults[i].name);
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_EQ(set_int(rows[i].name, rows[i].write), 0);
		CHECKF(get_int(rows[i].name) == rows[i].want, "%s: %d", rows[i].name,
		       get_int(rows[i].name));
	}
	for (int i = 0; i < 6; i++)
		CHECK_EQ(set_int(defaults[i].name, defaults[i].dflt), 0);
	// first == last: a single-port range is refused.
	CHECK_EQ(set_int("net.inet.ip.portrange.last", 49160), 0);
	int s = udp(), t = udp();
	CHECK_EQ(bind_to(s, addr_of(0, 0, 0, 0, 0)), EADDRNOTAVAIL);
	CHECK_EQ(set_int("net.inet.ip.portrange.last", 65535), 0);
	CHECK_EQ(bind_to(t, addr_of(0, 0, 0, 0, 0)), 0);
	// Only root changes the bounds.
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(100);
		_exit(set_int("net.inet.ip.portrange.first", 2000));
	}
	int st = 0;
	T_REQUIRE(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == EPERM);
}

// The size estimate, two headers around whole records, the generation
// moving as sockets come and go, and a write refused.
static void case_pcblist_generations(void)
{
	static unsigned char buf[128 * REC];
	size_t est = 0;
	CHECK_OK(sysctlbyname("net.inet.udp.pcblist", NULL, &est, NULL, 0));
	size_t n = pcblist(buf, sizeof buf);
	uint32_t count = u32(buf + 4);
	CHECK_EQ(est, (size_t)(count + count / 8) * REC + 48);
	CHECK_EQ(u32(buf), (uint32_t)GEN);
	CHECK_EQ(n, (size_t)count * REC + 2 * GEN);
	uint64_t gen0 = u32(buf + 8) | (uint64_t)u32(buf + 12) << 32;
	int s[3];
	for (int i = 0; i < 3; i++) {
		s[i] = udp();
		CHECK_EQ(bind_to(s[i], addr_of(0, 0, 0, 0, (uint16_t)(7200 + i))), 0);
	}
	n = pcblist(buf, sizeof buf);
	CHECK_EQ(u32(buf + 4), count + 3);
	CHECK_EQ(n, (size_t)(count + 3) * REC + 2 * GEN);
	uint64_t gen1 = u32(buf + 8) | (uint64_t)u32(buf + 12) << 32;
	CHECK(gen1 >= gen0 + 3);
	for (int i = 0; i < 3; i++) {
		const unsigned char *r = record_of(buf, n, (uint16_t)(7200 + i));
		CHECKF(r != NULL, "socket %d", i);
		if (r != NULL) {
			uint64_t g = u32(r + 4 + 260 + 108) | (uint64_t)u32(r + 4 + 260 + 112) << 32;
			CHECK(g > gen0 && g <= gen1);
		}
	}
	close(s[1]);
	n = pcblist(buf, sizeof buf);
	CHECK_EQ(u32(buf + 4), count + 2);
	CHECK(record_of(buf, n, 7201) == NULL);
	uint64_t gen2 = u32(buf + 8) | (uint64_t)u32(buf + 12) << 32;
	CHECK(gen2 > gen1);
	// The trailer repeats the header's current values.
	CHECK_EQ(u32(buf + n - GEN), (uint32_t)GEN);
	CHECK_EQ(u32(buf + n - GEN + 4), count + 2);
	CHECK(sysctlbyname("net.inet.udp.pcblist", NULL, NULL, buf, GEN) != 0);
	CHECK_EQ(errno, EPERM);
}

static void case_getcred_privilege(void)
{
	struct sin pair[2] = {addr_of(192, 0, 2, 2, 7300), addr_of(192, 0, 2, 1, 7301)};
	unsigned char xuc[80];
	size_t len = sizeof xuc;
	CHECK(sysctlbyname("net.inet.udp.getcred", xuc, &len, pair, sizeof pair) != 0);
	CHECK_EQ(errno, ENOENT);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(5) != 0)
			_exit(100);
		size_t l = sizeof xuc;
		_exit(sysctlbyname("net.inet.udp.getcred", xuc, &l, pair, sizeof pair) == 0 ? 0
											    : errno);
	}
	int st = 0;
	T_REQUIRE(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == EPERM);
}

static void case_counters_and_settings(void)
{
	uint32_t w[12 + 4];
	size_t len = sizeof w;
	CHECK_OK(sysctlbyname("net.inet.udp.stats", w, &len, NULL, 0));
	CHECK_EQ(len, 12 * 4);
	CHECK_EQ(get_int("net.inet.udp.checksum"), 1);
	CHECK_EQ(get_int("net.inet.udp.maxdgram"), 9216);
	CHECK_EQ(get_int("net.inet.udp.recvspace"), 41600);
	CHECK_EQ(get_int("net.inet.udp.log_in_vain"), 0);
	CHECK_EQ(get_int("net.inet.udp.udp_blackhole"), 0);
	// The option that delivers the headers with the data: 8192 once set.
	int s = udp(), one = 1, v = -1;
	socklen_t vl = sizeof v;
	CHECK_OK(getsockopt(s, 17, 1, &v, &vl));
	CHECK_EQ(v, 0);
	CHECK_OK(setsockopt(s, 17, 1, &one, sizeof one));
	vl = sizeof v;
	CHECK_OK(getsockopt(s, 17, 1, &v, &vl));
	CHECK_EQ(v, 8192);
	CHECK(setsockopt(s, 17, 2, &one, sizeof one) != 0);
	CHECK_EQ(errno, ENOPROTOOPT);
}

static uint32_t udp_stat(int i)
{
	uint32_t w[12];
	size_t len = sizeof w;
	CHECK_OK(sysctlbyname("net.inet.udp.stats", w, &len, NULL, 0));
	return w[i];
}

static uint32_t rx_wasted(void)
{
	uint32_t v = 0;
	size_t len = sizeof v;
	CHECK_OK(sysctlbyname("net.isr.rx_wasted", &v, &len, NULL, 0));
	return v;
}

// Datagrams over the loopback to a socket that holds a few: the rest is
// dropped at the full buffer (field 7 of the counters) and counted in
// net.isr.rx_wasted, which drivers watch for input overload. A marker to
// a second socket, read back, shows the input path has taken them all.
static void case_full_socket_counts_wasted_input(void)
{
	T_REQUIRE(tcp_rtcfg("change device lo0 flags 0\n"
			    "add unit lo0 0\n"
			    "add family lo0 0 inet\n"
			    "add address lo0 0 inet 127.0.0.1/8\n") == 0);
	int r = udp(), m = udp(), s = udp(), small = 2048;
	CHECK_OK(setsockopt(r, SOL_SOCKET, SO_RCVBUF_OPT, &small, sizeof small));
	struct sin ra = addr_of(127, 0, 0, 1, 7110), ma = addr_of(127, 0, 0, 1, 7111);
	CHECK_EQ(bind_to(r, ra), 0);
	CHECK_EQ(bind_to(m, ma), 0);
	uint32_t full0 = udp_stat(7), wasted0 = rx_wasted();
	static char buf[512];
	for (int i = 0; i < 32; i++)
		CHECK_EQ(sendto(s, buf, sizeof buf, 0, (const struct sockaddr *)&ra, sizeof ra),
			 (ssize_t)sizeof buf);
	CHECK_EQ(sendto(s, "m", 1, 0, (const struct sockaddr *)&ma, sizeof ma), 1);
	char got;
	CHECK_EQ(recv(m, &got, 1, 0), 1);
	uint32_t full = udp_stat(7) - full0, wasted = rx_wasted() - wasted0;
	CHECKF(full >= 16, "full-socket drops %u", full);
	CHECKF(wasted >= full, "wasted %u, full-socket drops %u", wasted, full);
	close(r);
	close(m);
	close(s);
	// lo0 as the programs after this one find it.
	CHECK_EQ(tcp_rtcfg("delete address lo0 0 inet 127.0.0.1/8\n"
			   "delete family lo0 0 inet\n"
			   "delete unit lo0 0\n"
			   "change device lo0 flags 2\n"), 0);
}

// Connecting an unbound socket binds it: a kernel-chosen port of the
// default range, our address as its source, marked as the kernel's choice
// in the connection list; a socket bound to a fixed port first keeps its
// port and carries no mark.
static void case_connect_binds(void)
{
	T_REQUIRE(tcp_rtcfg("change device lo0 flags 0\n"
			    "add unit lo0 0\n"
			    "add family lo0 0 inet\n"
			    "add address lo0 0 inet 127.0.0.1/8\n") == 0);
	struct sin peer = addr_of(127, 0, 0, 1, 7120);
	int a = udp(), b = udp();
	CHECK_OK(connect(a, (const struct sockaddr *)&peer, sizeof peer));
	CHECK_EQ(bind_to(b, addr_of(0, 0, 0, 0, 7121)), 0);
	CHECK_OK(connect(b, (const struct sockaddr *)&peer, sizeof peer));
	struct sin me;
	socklen_t len = sizeof me;
	CHECK_OK(getsockname(a, (struct sockaddr *)&me, &len));
	uint16_t port = be16(me.port);
	CHECKF(port >= 49160, "port %u", port);
	CHECKF(me.addr[0] == 127 && me.addr[3] == 1, "source %u.%u.%u.%u", me.addr[0], me.addr[1],
	       me.addr[2], me.addr[3]);
	static unsigned char buf[64 * REC];
	size_t n = pcblist(buf, sizeof buf);
	const unsigned char *ra = record_of(buf, n, port), *rb = record_of(buf, n, 7121);
	T_REQUIRE(ra != NULL && rb != NULL);
	CHECK((u32(ra + 4 + 108) & 0x40) != 0);
	CHECK_EQ(u32(rb + 4 + 108) & 0x40, 0u);
	// A connected socket cannot be bound again.
	CHECK_EQ(bind_to(a, addr_of(0, 0, 0, 0, 7122)), EINVAL);
	close(a);
	close(b);
	CHECK_EQ(tcp_rtcfg("delete address lo0 0 inet 127.0.0.1/8\n"
			   "delete family lo0 0 inet\n"
			   "delete unit lo0 0\n"
			   "change device lo0 flags 2\n"), 0);
}

static const struct t_case cases[] = {
    {"bind_rows", case_bind_rows},
    {"ephemeral", case_ephemeral},
    {"connect_refusals", case_connect_refusals},
    {"connect_binds", case_connect_binds},
    {"portrange_clamps", case_portrange_clamps},
    {"pcblist_generations", case_pcblist_generations},
    {"getcred_privilege", case_getcred_privilege},
    {"counters_and_settings", case_counters_and_settings},
    {"full_socket_counts_wasted_input", case_full_socket_counts_wasted_input},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
