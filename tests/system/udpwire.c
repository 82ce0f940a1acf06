// UDP sockets against the host's Linux stack, driven by
// tests/system/udp_sys_wire.py: the guest (192.0.2.2 on fxp0) sends with
// socket-level IP options (record route, a loose source route whose first
// hop becomes the header's destination), which the host reads from the
// pcap; a socket of a new route table (only its default routes) can
// neither bind the guest's address nor find a source for Linux, and
// Linux's datagram to its port is refused while a table-0 socket's is
// received; a flood from Linux leaves the reader its share. Without the wire peer (the ordinary system boot) every case
// passes without checking.

#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

struct sin {
	uint8_t len, family;
	uint16_t port;
	uint8_t addr[4];
	uint8_t zero[8];
};

#define IP_OPTIONS 1
#define IP_RTBL_ID 109

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/udpwire.peer", &sb) == 0)
		return true;
	printf("udpwire: no wire peer, nothing to check\n");
	return false;
}

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

// Runs rtcfg on a script and returns the id it reports for the table it
// added (the kernel picks it), or -1.
static long add_table(const char *script)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[1]);
		close(out[0]);
		char *argv[] = {"/sbin/rtcfg", "-idr", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	write(in[1], script, strlen(script));
	close(in[1]);
	static char buf[2048];
	int n = 0;
	for (ssize_t r; (r = read(out[0], buf + n, sizeof buf - 1 - (size_t)n)) > 0;)
		n += (int)r;
	buf[n] = 0;
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	printf("%s", buf);
	const char *p = strstr(buf, "rtcfg: add table ");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || p == NULL)
		return -1;
	return strtol(p + strlen("rtcfg: add table "), NULL, 10);
}

static struct sin addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port)
{
	struct sin s = {16, AF_INET, (uint16_t)((port >> 8) | (port & 0xff) << 8), {a, b, c, d},
			{0}};
	return s;
}

static int udp(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "udp socket errno %d", errno);
	return s;
}

static int send_to(int s, const char *text, struct sin to)
{
	ssize_t n = sendto(s, text, strlen(text), 0, (const struct sockaddr *)&to, sizeof to);
	return n == (ssize_t)strlen(text) ? 0 : errno;
}

// Record route from the socket's options; then a loose source route via
// Linux to 192.0.2.99: on the wire to 192.0.2.1, 192.0.2.99 in the slot.
static void case_socket_options(void)
{
	if (!have_peer())
		return;
	configure();
	int s = udp();
	const uint8_t rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
	CHECK_OK(setsockopt(s, 0, IP_OPTIONS, rr, sizeof rr));
	CHECK_EQ(send_to(s, "udp rr!", addr(192, 0, 2, 1, 7200)), 0);
	const uint8_t lsrr[8] = {0x83, 7, 4, 192, 0, 2, 1, 0};
	CHECK_OK(setsockopt(s, 0, IP_OPTIONS, lsrr, sizeof lsrr));
	CHECK_EQ(send_to(s, "udp lsrr!", addr(192, 0, 2, 99, 7201)), 0);
	// Removed again: a plain header.
	CHECK_OK(setsockopt(s, 0, IP_OPTIONS, NULL, 0));
	CHECK_EQ(send_to(s, "udp plain!", addr(192, 0, 2, 1, 7200)), 0);
	printf("udpwire: sent options\n");
	close(s);
}

static int wait_readable(int s, int ms)
{
	struct pollfd p = {s, POLLIN, 0};
	return poll(&p, 1, ms);
}

// A socket of the new table sees neither the guest's address nor a source
// for Linux, and the datagram Linux sends to its port finds no socket; the
// same datagram to a table-0 socket arrives.
static void case_other_table(void)
{
	if (!have_peer())
		return;
	configure();
	long id = add_table("add table udpwire-other inet\n");
	T_REQUIRE(id > 0);
	int s7 = udp(), s0 = udp();
	int t = (int)id;
	CHECK_OK(setsockopt(s7, 0, IP_RTBL_ID, &t, sizeof t));
	struct sin own = addr(192, 0, 2, 2, 7001);
	CHECK_ERR(bind(s7, (const struct sockaddr *)&own, sizeof own), EADDRNOTAVAIL);
	struct sin any = addr(0, 0, 0, 0, 7001);
	CHECK_OK(bind(s7, (const struct sockaddr *)&any, sizeof any));
	// The new table's default route has no address of ours behind it.
	CHECK_EQ(send_to(s7, "other table", addr(192, 0, 2, 1, 7200)), EADDRNOTAVAIL);
	struct sin any0 = addr(0, 0, 0, 0, 7002);
	CHECK_OK(bind(s0, (const struct sockaddr *)&any0, sizeof any0));
	CHECK_EQ(send_to(s0, "table 0", addr(192, 0, 2, 1, 7200)), 0);
	printf("udpwire: ready tables\n");
	// Linux sends to 7001 first and to 7002 once it was refused.
	CHECK_EQ(wait_readable(s0, 60000), 1);
	char buf[64] = {0};
	ssize_t n = recv(s0, buf, sizeof buf - 1, 0);
	CHECKF(n == 10 && memcmp(buf, "linux 7002", 10) == 0, "table 0 got %d '%s'", (int)n,
	       buf);
	CHECK_EQ(wait_readable(s7, 0), 0);
	close(s7);
	close(s0);
}

#define IP_MULTICAST_IF 9

// Broadcasts leave from the address of the interface they go out on:
// without one chosen, a limited broadcast has nowhere to go (no default
// interface is set up here); with IP_MULTICAST_IF naming one of fxp0's
// addresses it reaches Linux from that address, also from a socket
// connected to the broadcast address; the subnet's broadcast is routed.
static void case_broadcast(void)
{
	if (!have_peer())
		return;
	configure();
	tcp_rtcfg("add address fxp0 0 inet 192.0.2.9/24\n");
	int s = udp(), one = 1;
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one));
	CHECK_EQ(send_to(s, "udp bcast nowhere!", addr(255, 255, 255, 255, 7203)), EHOSTUNREACH);
	CHECK_EQ(send_to(s, "udp bcast net!", addr(192, 0, 2, 255, 7203)), 0);
	const uint8_t own[4] = {192, 0, 2, 2}, second[4] = {192, 0, 2, 9};
	CHECK_OK(setsockopt(s, 0, IP_MULTICAST_IF, own, 4));
	CHECK_EQ(send_to(s, "udp bcast all!", addr(255, 255, 255, 255, 7203)), 0);
	CHECK_OK(setsockopt(s, 0, IP_MULTICAST_IF, second, 4));
	CHECK_EQ(send_to(s, "udp bcast second!", addr(255, 255, 255, 255, 7203)), 0);
	close(s);
	int c = udp();
	CHECK_OK(setsockopt(c, SOL_SOCKET, SO_BROADCAST, &one, sizeof one));
	CHECK_OK(setsockopt(c, 0, IP_MULTICAST_IF, own, 4));
	struct sin all = addr(255, 255, 255, 255, 7203);
	CHECK_OK(connect(c, (const struct sockaddr *)&all, sizeof all));
	CHECKF(send(c, "udp bcast conn!", 15, 0) == 15, "send on a socket connected to the "
	       "broadcast address: errno %d", errno);
	close(c);
	tcp_rtcfg("delete address fxp0 0 inet 192.0.2.9/24\n");
	printf("udpwire: sent broadcasts\n");
}

static uint32_t udp_stat(int i)
{
	uint32_t w[12] = {0};
	size_t len = sizeof w;
	CHECK_OK(sysctlbyname("net.inet.udp.stats", w, &len, NULL, 0));
	return w[i];
}

#define SO_RCVTIMEO_OPT 0x1006
#define FLOOD_SIZE 1472

// Linux sends to a socket with the default receive buffer as fast as it
// can: the reader still gets the processor, so at least as many datagrams
// reach it as the input path takes in only to drop at its full buffer
// (without a brake on input the program starves and nearly all are
// dropped there).
static void case_flood(void)
{
	if (!have_peer())
		return;
	configure();
	int s = udp();
	struct sin me = addr(0, 0, 0, 0, 7204);
	CHECK_OK(bind(s, (const struct sockaddr *)&me, sizeof me));
	struct timeval tv = {5, 0};
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv));
	uint32_t full0 = udp_stat(7);
	printf("udpwire: ready flood\n");
	static char buf[2048];
	int got = 0;
	for (;;) {
		ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n != FLOOD_SIZE)
			break; // the end marker, or quiet for 5 s
		got++;
	}
	uint32_t full = udp_stat(7) - full0;
	printf("udpwire: flood read %d, dropped at the full socket %u\n", got, full);
	CHECKF(got > 0 && full <= (uint32_t)got, "flood: read %d, %u dropped at the full socket",
	       got, full);
	close(s);
}

static const struct t_case cases[] = {
    {"socket_options", case_socket_options},
    {"other_table", case_other_table},
    {"broadcast", case_broadcast},
    {"flood", case_flood},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
