// Raw IP and IP options against the host's Linux stack, driven by
// tests/system/raw_sys_wire.py: the guest (192.0.2.2 on fxp0) pings Linux
// (192.0.2.1) from a raw ICMP socket; protocol-89 packets from Linux reach
// two protocol-89 sockets and a protocol-0 one; the guest sends with its
// own header (TOS, TTL, identifier given) and with a built header carrying
// record-route options, which Linux's raw socket prints; a UDP socket
// joined to a group gets Linux's datagram to it; Linux's echo requests
// with options of every kind meet the option rules (the errors are read
// from the pcap by the driver). Without the wire peer (the ordinary
// system boot) every case passes without checking.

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

#define IP_OPTIONS 1
#define IP_HDRINCL 2
#define IP_TOS 3
#define IP_MULTICAST_IF 9
#define IP_ADD_MEMBERSHIP 12
#define SO_RCVTIMEO_OPT 0x1006

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/rawwire.peer", &sb) == 0)
		return true;
	printf("rawwire: no wire peer, nothing to check\n");
	return false;
}

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static struct sin host(void)
{
	struct sin s = {16, AF_INET, 0, {192, 0, 2, 1}, {0}};
	return s;
}

static int raw(int proto)
{
	int s = socket(AF_INET, SOCK_RAW, proto);
	CHECKF(s >= 0, "raw socket %d: errno %d", proto, errno);
	struct timeval tv = {15, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	return s;
}

static uint16_t cksum(const uint8_t *p, int n)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (uint32_t)p[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

static int send_host(int s, const void *p, size_t n)
{
	struct sin a = host();
	return sendto(s, p, n, 0, (const struct sockaddr *)&a, sizeof a) == (ssize_t)n ? 0 : errno;
}

// Three echo requests; each reply must come back whole with its sum.
static void case_ping(void)
{
	if (!have_peer())
		return;
	configure();
	int s = raw(1);
	int got = 0;
	for (int seq = 1; seq <= 3; seq++) {
		uint8_t req[40] = {8, 0, 0, 0, 0x4b, 0x31, 0, (uint8_t)seq};
		memcpy(req + 8, "kestova raw ping payload........", 32);
		uint16_t c = cksum(req, sizeof req);
		req[2] = (uint8_t)(c >> 8);
		req[3] = (uint8_t)c;
		CHECK_EQ(send_host(s, req, sizeof req), 0);
		for (int tries = 0; tries < 5; tries++) {
			uint8_t buf[256];
			int n = (int)recv(s, buf, sizeof buf, 0);
			if (n < 0)
				break;
			int hl = (buf[0] & 0xf) * 4;
			if (n != hl + 40 || buf[hl] != 0 || buf[hl + 7] != seq)
				continue;
			CHECK(buf[12] == 192 && buf[15] == 1);
			CHECK(memcmp(buf + hl + 4, req + 4, 36) == 0);
			CHECK_EQ(cksum(buf + hl, 40), 0);
			got++;
			break;
		}
	}
	CHECK_EQ(got, 3);
	printf("rawwire: ping %d of 3\n", got);
	close(s);
}

// Linux's protocol-89 packet reaches both protocol-89 sockets and the
// protocol-0 one; a protocol-90 socket sees nothing.
static void case_from_linux(void)
{
	if (!have_peer())
		return;
	configure();
	int a = raw(89), b = raw(89), all = raw(0), other = raw(90);
	printf("rawwire: ready 89\n");
	int socks[3] = {a, b, all};
	for (int i = 0; i < 3; i++) {
		uint8_t buf[256];
		int n;
		do
			n = (int)recv(socks[i], buf, sizeof buf, 0);
		while (n > 0 && buf[9] != 89);
		CHECKF(n == 20 + 12 && memcmp(buf + 20, "linux says89", 12) == 0,
		       "socket %d: %d bytes", i, n);
		CHECK(buf[12] == 192 && buf[15] == 1);
	}
	uint8_t buf[64];
	CHECK_ERR(recv(other, buf, sizeof buf, MSG_DONTWAIT), EAGAIN);
	close(a);
	close(b);
	close(all);
	close(other);
}

// Sends Linux prints: our header as given (and not when it is sent to
// an unresolved neighbour: the header takes that address), and a built
// one with record route behind it and the socket's TOS.
static void case_to_linux(void)
{
	if (!have_peer())
		return;
	configure();
	int h = raw(89), o = raw(89);
	int on = 1;
	CHECK_OK(setsockopt(h, 0, IP_HDRINCL, &on, sizeof on));
	uint8_t p[28] = {0x45, 0x10, 0, 28, 0x12, 0x34, 0, 0, 7, 89, 0, 0, 192, 0, 2, 2,
			 192, 0, 2, 1};
	memcpy(p + 20, "hdrincl!", 8);
	CHECK_EQ(send_host(h, p, sizeof p), 0);
	// Linux's header sent to a neighbour of the subnet not yet known is
	// addressed to that neighbour: it is resolved, Linux never reads it.
	p[4] = 0x56;
	memcpy(p + 20, "rewrite!", 8);
	struct sin absent = {16, AF_INET, 0, {192, 0, 2, 123}, {0}};
	CHECK_EQ(sendto(h, p, sizeof p, 0, (const struct sockaddr *)&absent, sizeof absent),
		 (ssize_t)sizeof p);
	const uint8_t rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
	CHECK_OK(setsockopt(o, 0, IP_OPTIONS, rr, sizeof rr));
	int tos = 0x20;
	CHECK_OK(setsockopt(o, 0, IP_TOS, &tos, sizeof tos));
	CHECK_EQ(send_host(o, "options!", 8), 0);
	printf("rawwire: sent 89\n");
	sleep(3);
	close(h);
	close(o);
}

// A UDP socket joined to 239.1.2.3 on fxp0 gets Linux's datagram to the
// group (the join's report and the close's leave are read from the pcap).
static void case_mcast_from_linux(void)
{
	if (!have_peer())
		return;
	configure();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "udp socket errno %d", errno);
	struct timeval tv = {15, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_OPT, &tv, sizeof tv);
	struct sin any = {16, AF_INET, (uint16_t)(4242 >> 8 | (4242 & 0xff) << 8), {0}, {0}};
	CHECK_OK(bind(s, (const struct sockaddr *)&any, sizeof any));
	const uint8_t mreq[8] = {239, 1, 2, 3, 192, 0, 2, 2};
	CHECK_OK(setsockopt(s, 0, IP_ADD_MEMBERSHIP, mreq, sizeof mreq));
	printf("rawwire: ready mcast\n");
	uint8_t buf[64];
	int n = (int)recv(s, buf, sizeof buf, 0);
	CHECKF(n == 12 && memcmp(buf, "linux group!", 12) == 0, "group datagram: %d bytes errno %d",
	       n, errno);
	// The join's delayed second report falls within 10 s.
	sleep(11);
	close(s);
	sleep(2);
}

// A datagram to 239.1.2.3 leaves fxp0 (chosen by IP_MULTICAST_IF) for
// Linux's member of the group.
static void case_mcast_to_linux(void)
{
	if (!have_peer())
		return;
	configure();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "udp socket errno %d", errno);
	const uint8_t own[4] = {192, 0, 2, 2};
	CHECK_OK(setsockopt(s, 0, IP_MULTICAST_IF, own, sizeof own));
	struct sin group = {16, AF_INET, (uint16_t)(4243 >> 8 | (4243 & 0xff) << 8),
			    {239, 1, 2, 3}, {0}};
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(sendto(s, "guest group!", 12, 0, (const struct sockaddr *)&group,
				sizeof group), 12);
		sleep(1);
	}
	close(s);
}

static uint32_t igmp_stat(int i)
{
	uint32_t st[9];
	size_t len = sizeof st;
	CHECK_OK(sysctlbyname("net.inet.igmp.stats", st, &len, NULL, 0));
	return st[i];
}

static int joined(const uint8_t group[4])
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "udp socket errno %d", errno);
	uint8_t mreq[8] = {group[0], group[1], group[2], group[3], 192, 0, 2, 2};
	CHECK_OK(setsockopt(s, 0, IP_ADD_MEMBERSHIP, mreq, sizeof mreq));
	return s;
}

// Linux's report for 239.1.2.5 is heard as another member's (our leave
// is then left out); its version-1 query is counted and answered with a
// version-1 report for 239.1.2.6, and so is its group-specific query for
// that group after the report went (read from the pcap).
static void case_igmp_from_linux(void)
{
	if (!have_peer())
		return;
	configure();
	const uint8_t g5[4] = {239, 1, 2, 5}, g6[4] = {239, 1, 2, 6};
	int a = joined(g5);
	uint32_t ours = igmp_stat(7), queries = igmp_stat(3);
	printf("rawwire: ready report\n");
	for (int i = 0; i < 30 && igmp_stat(7) == ours; i++)
		sleep(1);
	CHECKF(igmp_stat(7) == ours + 1, "reports heard for our group: %u", igmp_stat(7) - ours);
	close(a);
	int b = joined(g6);
	sleep(1);
	printf("rawwire: ready query\n");
	for (int i = 0; i < 30 && igmp_stat(3) == queries; i++)
		sleep(1);
	CHECKF(igmp_stat(3) == queries + 1, "queries: %u", igmp_stat(3) - queries);
	CHECK_EQ(igmp_stat(4), 0u);
	sleep(11);
	printf("rawwire: ready group query\n");
	for (int i = 0; i < 30 && igmp_stat(3) == queries + 1; i++)
		sleep(1);
	CHECKF(igmp_stat(3) == queries + 2, "queries: %u", igmp_stat(3) - queries);
	sleep(3);
	close(b);
}

static uint32_t ip_stat(int i)
{
	uint32_t w[48];
	size_t len = sizeof w;
	CHECK_OK(sysctlbyname("net.inet.ip.stats", w, &len, NULL, 0));
	return w[i];
}

static void set_ip(const char *name, int v)
{
	CHECK_OK(sysctlbyname(name, NULL, NULL, &v, sizeof v));
}

// Waits (15 s at most: a case has 20) for IPv4 counter i to reach want.
static uint32_t wait_stat(int i, uint32_t want)
{
	for (int k = 0; k < 15 && ip_stat(i) < want; k++)
		sleep(1);
	return ip_stat(i);
}

// Linux's echo requests with options (tests/system/raw_sys_wire.py):
// seven answered with errors (five parameter problems and a failed loose
// and strict source route, counter 20) and one timestamp taking its 15th overflow (counter
// 35).
static void case_options_from_linux(void)
{
	if (!have_peer())
		return;
	configure();
	uint32_t bad = ip_stat(20), done = ip_stat(35);
	printf("rawwire: ready options\n");
	CHECK_EQ(wait_stat(20, bad + 7) - bad, 7u);
	CHECK_EQ(wait_stat(35, done + 1) - done, 1u);
}

// With sourceroute on, a loose and a strict source route through us to
// Linux (counters 29 and 28).
static void case_sourceroute_from_linux(void)
{
	if (!have_peer())
		return;
	set_ip("net.inet.ip.sourceroute", 1);
	uint32_t loose = ip_stat(29), strict = ip_stat(28);
	printf("rawwire: ready sourceroute\n");
	CHECK_EQ(wait_stat(29, loose + 1) - loose, 1u);
	CHECK_EQ(wait_stat(28, strict + 1) - strict, 1u);
	set_ip("net.inet.ip.sourceroute", 0);
}

// With option_rate 0, three option packets are dropped unprocessed
// (counter 36).
static void case_option_rate_from_linux(void)
{
	if (!have_peer())
		return;
	set_ip("net.inet.ip.option_rate", 0);
	sleep(2);   // the next refill is the empty one
	uint32_t over = ip_stat(36), done = ip_stat(35);
	printf("rawwire: ready rate\n");
	CHECK_EQ(wait_stat(36, over + 3) - over, 3u);
	CHECK_EQ(ip_stat(35), done);
	set_ip("net.inet.ip.option_rate", 10000);
}

static const struct t_case cases[] = {
    {"ping", case_ping},
    {"from_linux", case_from_linux},
    {"to_linux", case_to_linux},
    {"mcast_from_linux", case_mcast_from_linux},
    {"mcast_to_linux", case_mcast_to_linux},
    {"igmp_from_linux", case_igmp_from_linux},
    {"options_from_linux", case_options_from_linux},
    {"sourceroute_from_linux", case_sourceroute_from_linux},
    {"option_rate_from_linux", case_option_rate_from_linux},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
