// The guest's half of bench/tcp_kbench.py (TCP beside UDP over fxp0 and
// the tap; the host side, 192.0.2.1 in a namespace, keeps the time): the
// sizes come from the host's control connection on 7200, then TCP bulk
// out (7201, twice: at the default segment size and at 1460) and in (7202), a 1472-byte UDP blast out (7203) and in
// (7204, started by "go" to 7205), connections with a byte each way
// (7206) and UDP request-response transactions (7207). Without the wire
// peer (the ordinary system boot) the case passes without checking.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define SO_RCVTIMEO_OPT 0x1006
#define UDP_SIZE 1472

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/tcpbench.peer", &sb) == 0)
		return true;
	printf("tcpbench: no wire peer, nothing to measure\n");
	return false;
}

static struct sin host(uint16_t port)
{
	struct sin s = {16, AF_INET, (uint16_t)(port >> 8 | port << 8), {192, 0, 2, 1}, {0}};
	return s;
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

// The host's listeners may come up after the guest: refused connects retry.
static int connect_host(uint16_t port)
{
	struct sin a = host(port);
	for (int i = 0; i < 40; i++) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		if (s < 0)
			return -1;
		if (connect(s, (const struct sockaddr *)&a, sizeof a) == 0)
			return s;
		close(s);
		if (errno != ECONNREFUSED && errno != ETIMEDOUT)
			return -1;
		pause_ms(250);
	}
	return -1;
}

static int udp_to(uint16_t port)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin a = host(port);
	CHECKF(u >= 0 && connect(u, (const struct sockaddr *)&a, sizeof a) == 0, "udp %u errno %d",
	       port, errno);
	struct timeval tv = {2, 0};
	setsockopt(u, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	return u;
}

static long drain(int s)
{
	static char buf[16384];
	long n = 0;
	for (ssize_t r; (r = read(s, buf, sizeof buf)) > 0;)
		n += r;
	return n;
}

static uint32_t rexmit_pack(void)
{
	uint32_t w[96];
	size_t len = sizeof w;
	return sysctlbyname("net.inet.tcp.stats", w, &len, NULL, 0) == 0 ? w[19] : 0;
}

static char block[16384];

static void tcp_out(long bytes, const char *tag)
{
	uint32_t r0 = rexmit_pack();
	int s = connect_host(7201);
	T_REQUIRE(s >= 0);
	for (long left = bytes; left > 0;) {
		size_t n = left < (long)sizeof block ? (size_t)left : sizeof block;
		ssize_t w = write(s, block, n);
		T_REQUIRE(w > 0);
		left -= w;
	}
	shutdown(s, SHUT_WR);
	drain(s); // the host closes once it has read everything
	close(s);
	printf("tcpbench: tcp_out%s %ld rexmit_pack %u\n", tag, bytes, rexmit_pack() - r0);
}

static void tcp_in(long bytes)
{
	int s = connect_host(7202);
	T_REQUIRE(s >= 0);
	long n = drain(s);
	close(s);
	printf("tcpbench: tcp_in %ld\n", n);
	CHECK_EQ(n, bytes);
}

static void udp_out(int count)
{
	int u = udp_to(7203);
	int sent = 0, full = 0;
	while (sent < count) {
		if (send(u, block, UDP_SIZE, 0) == UDP_SIZE) {
			sent++;
		} else {
			CHECKF(errno == ENOBUFS, "udp send errno %d", errno);
			full++;
		}
	}
	for (int i = 0; i < 5; i++) {
		pause_ms(50);
		send(u, "e", 1, 0);
	}
	close(u);
	printf("tcpbench: udp_out %d full %d\n", sent, full);
}

static void udp_in(void)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sin me = {16, AF_INET, (uint16_t)(7204 >> 8 | 7204 << 8), {0}, {0}};
	CHECKF(bind(u, (const struct sockaddr *)&me, sizeof me) == 0, "bind errno %d", errno);
	struct timeval tv = {5, 0};
	setsockopt(u, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	int ctl = udp_to(7205);
	send(ctl, "go", 2, 0);
	int got = 0;
	for (;;) {
		ssize_t r = recv(u, block, sizeof block, 0);
		if (r == UDP_SIZE)
			got++;
		else
			break; // the end marker, or the blast is long over
	}
	char msg[32];
	int n = snprintf(msg, sizeof msg, "got %d", got);
	send(ctl, msg, (size_t)n, 0);
	close(ctl);
	close(u);
	printf("tcpbench: udp_in %d\n", got);
	CHECK(got > 0);
}

static void conn_rate(int conns)
{
	int done = 0;
	for (int i = 0; i < conns; i++) {
		int s = connect_host(7206);
		if (s < 0)
			break;
		char c = 'c';
		if (write(s, &c, 1) == 1 && read(s, &c, 1) == 1)
			done++;
		close(s);
	}
	printf("tcpbench: conn_rate %d\n", done);
	CHECK_EQ(done, conns);
}

static void udp_rr(int rounds)
{
	int u = udp_to(7207);
	int done = 0;
	for (int i = 0; i < rounds; i++) {
		char c = 'r';
		for (int tries = 0; tries < 5; tries++) {
			send(u, &c, 1, 0);
			if (recv(u, &c, 1, 0) == 1) {
				done++;
				break;
			}
		}
	}
	close(u);
	printf("tcpbench: udp_rr %d\n", done);
	CHECK_EQ(done, rounds);
}

static void case_bench(void)
{
	if (!have_peer())
		return;
	struct itimerval it = {{0, 0}, {900, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
	int ctl = connect_host(7200);
	T_REQUIRE(ctl >= 0);
	char line[128] = {0};
	for (size_t n = 0; n < sizeof line - 1 && read(ctl, line + n, 1) == 1 && line[n] != '\n';)
		n++;
	long v[4];
	char *p = line;
	for (int i = 0; i < 4; i++) {
		char *end;
		v[i] = strtol(p, &end, 10);
		T_REQUIRE(end != p && v[i] > 0);
		p = end;
	}
	long bytes = v[0];
	int count = (int)v[1], conns = (int)v[2], rounds = (int)v[3];
	memset(block, 'b', sizeof block);
	tcp_out(bytes, "");
	// Again with the default segment size at the link's: the route's MTU
	// sets the segment size, so the default should change nothing.
	int was = 0, big = 1460;
	size_t len = sizeof was;
	CHECK_OK(sysctlbyname("net.inet.tcp.mssdflt", &was, &len, &big, sizeof big));
	tcp_out(bytes, "_1460");
	sysctlbyname("net.inet.tcp.mssdflt", NULL, NULL, &was, sizeof was);
	tcp_in(bytes);
	udp_out(count);
	udp_in();
	conn_rate(conns);
	udp_rr(rounds);
	write(ctl, "done\n", 5);
	close(ctl);
}

static const struct t_case cases[] = {{"bench", case_bench}};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
