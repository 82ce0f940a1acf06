// A TCP connection of a user program to Linux while the host injects
// segments and ICMP errors into it, driven by tests/system/tcp_inject_wire.py:
// the guest (192.0.2.2 on fxp0) connects to 192.0.2.1:7300 and says hello;
// with challenge acknowledgements on, the host sends an in-window reset
// and SYN, data with an old timestamp and port unreachables, then "go";
// the guest writes 200,000 bytes into Linux's closed window, the host
// answers its window probe with fragmentation-needed errors, reads
// everything and sends "bye". The connection must survive all
// of it and the guest must read exactly "gobye". Without the wire peer (the
// ordinary system boot) the case passes without checking.

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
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

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/tcpinject.peer", &sb) == 0)
		return true;
	printf("tcpinject: no wire peer, nothing to check\n");
	return false;
}

static char big[200000];

// Reads until n bytes came or the stream ends.
static int read_n(int s, char *buf, int n)
{
	int got = 0;
	while (got < n) {
		ssize_t r = read(s, buf + got, (size_t)(n - got));
		if (r <= 0)
			break;
		got += (int)r;
	}
	return got;
}

static void case_injected(void)
{
	if (!have_peer())
		return;
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
	// Resets and SYNs inside the window are answered with an
	// acknowledgement (RFC 5961) rather than taken.
	int on = 1, was = 0;
	size_t len = sizeof was;
	T_REQUIRE(sysctlbyname("net.inet.tcp.tcp_rst_syn_ack", &was, &len, &on, sizeof on) == 0);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(s >= 0);
	struct timeval tv = {120, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	struct sin to = {16, AF_INET, (uint16_t)(7300 >> 8 | (7300 & 0xff) << 8),
			 {192, 0, 2, 1}, {0}};
	T_REQUIRE(connect(s, (const struct sockaddr *)&to, sizeof to) == 0);
	CHECK_EQ(write(s, "hello", 5), 5);
	printf("tcpinject: connected\n");
	char buf[16] = {0};
	CHECKF(read_n(s, buf, 2) == 2 && memcmp(buf, "go", 2) == 0, "first read '%s'", buf);
	memset(big, 'B', sizeof big);
	CHECK_EQ(write(s, big, sizeof big), (ssize_t)sizeof big);
	CHECKF(read_n(s, buf, 3) == 3 && memcmp(buf, "bye", 3) == 0, "second read '%s'", buf);
	CHECK_EQ(read_n(s, buf, 1), 0);
	close(s);
	sysctlbyname("net.inet.tcp.tcp_rst_syn_ack", NULL, NULL, &was, sizeof was);
}

static const struct t_case cases[] = {
    {"injected", case_injected},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
