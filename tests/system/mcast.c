// Multicast group memberships from user space: joins and leaves by
// interface address and by index as rows with their errors, one
// membership shared by two sockets, a socket's chain past its first
// buffer (58 and more groups), and a close that leaves every group.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

#define IPPROTO_IP_LEVEL 0
#define IP_MULTICAST_IF 9
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13
#define IP_ADD_MEMBERSHIP_IFL 101
#define IP_DROP_MEMBERSHIP_IFL 102
#define IP_MULTICAST_IFL 103

int tcp_rtcfg(const char *script);

static const uint8_t OWN[4] = {192, 0, 2, 2};

static void configure(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static int udp(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "socket errno %d", errno);
	return s;
}

// fxp0's unit index, through the interface our address picks.
static uint32_t fxp_index(void)
{
	int s = udp();
	CHECK_OK(setsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IF, OWN, 4));
	uint8_t got[8] = {0};
	socklen_t len = sizeof got;
	CHECK_OK(getsockopt(s, IPPROTO_IP_LEVEL, IP_MULTICAST_IFL, got, &len));
	close(s);
	uint32_t index;
	memcpy(&index, got + 4, 4);
	CHECK(index != 0);
	return index;
}

static uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t v[4] = {a, b, c, d};
	uint32_t w;
	memcpy(&w, v, 4);
	return w;
}

static int opt(int s, int name, uint32_t group, uint32_t second, socklen_t len)
{
	uint32_t v[2] = {group, second};
	return setsockopt(s, IPPROTO_IP_LEVEL, name, v, len) == 0 ? 0 : errno;
}

// Every row runs on one socket, in order: the membership state carries.
static void case_join_rows(void)
{
	configure();
	uint32_t ifx = fxp_index(), own;
	memcpy(&own, OWN, 4);
	const uint32_t g = addr(239, 1, 2, 3);
	const struct {
		const char *what;
		int name;
		uint32_t group, second;
		socklen_t len;
		int err;
	} rows[] = {
	    {"leave before any join", IP_DROP_MEMBERSHIP_IFL, g, ifx, 8, EADDRNOTAVAIL},
	    {"unicast group", IP_ADD_MEMBERSHIP_IFL, addr(10, 0, 0, 1), ifx, 8, EADDRNOTAVAIL},
	    {"all-hosts group", IP_ADD_MEMBERSHIP_IFL, addr(224, 0, 0, 1), ifx, 8, EADDRINUSE},
	    {"unknown index", IP_ADD_MEMBERSHIP_IFL, g, 0x7ffffff0, 8, EADDRNOTAVAIL},
	    {"address off every subnet", IP_ADD_MEMBERSHIP, g, addr(10, 9, 9, 9), 8, EADDRNOTAVAIL},
	    {"short by index", IP_ADD_MEMBERSHIP_IFL, g, ifx, 4, EINVAL},
	    {"join by address", IP_ADD_MEMBERSHIP, g, own, 8, 0},
	    {"again by index", IP_ADD_MEMBERSHIP_IFL, g, ifx, 8, EADDRINUSE},
	    {"again by address", IP_ADD_MEMBERSHIP, g, own, 8, EADDRINUSE},
	    {"another group", IP_ADD_MEMBERSHIP_IFL, addr(239, 1, 2, 4), ifx, 8, 0},
	    {"leave a group never joined", IP_DROP_MEMBERSHIP_IFL, addr(239, 9, 9, 9), ifx, 8,
	     EADDRNOTAVAIL},
	    {"leave on an unknown index", IP_DROP_MEMBERSHIP_IFL, g, 0x7ffffff0, 8, EADDRNOTAVAIL},
	    {"leave by index", IP_DROP_MEMBERSHIP_IFL, g, ifx, 8, 0},
	    {"leave twice", IP_DROP_MEMBERSHIP_IFL, g, ifx, 8, EADDRNOTAVAIL},
	    {"join again after the leave", IP_ADD_MEMBERSHIP_IFL, g, ifx, 8, 0},
	    {"leave by address", IP_DROP_MEMBERSHIP, g, own, 8, 0},
	    {"leave the other", IP_DROP_MEMBERSHIP, addr(239, 1, 2, 4), own, 8, 0},
	};
	int s = udp();
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++)
		CHECKF(opt(s, rows[i].name, rows[i].group, rows[i].second, rows[i].len) ==
			   rows[i].err,
		       "%s: errno %d, want %d", rows[i].what, errno, rows[i].err);
	uint32_t v[2];
	socklen_t len = sizeof v;
	CHECK_ERR(getsockopt(s, IPPROTO_IP_LEVEL, IP_ADD_MEMBERSHIP, v, &len), EOPNOTSUPP);
	close(s);
}

// Two sockets share the membership: either may leave first, each only
// once; a closed socket's memberships are gone and may be joined anew.
static void case_shared(void)
{
	configure();
	uint32_t ifx = fxp_index();
	const uint32_t g = addr(239, 5, 5, 5);
	int a = udp(), b = udp();
	CHECK_EQ(opt(a, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	CHECK_EQ(opt(b, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	CHECK_EQ(opt(a, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), 0);
	CHECK_EQ(opt(a, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), EADDRNOTAVAIL);
	CHECK_EQ(opt(b, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), EADDRINUSE);
	CHECK_EQ(opt(a, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	close(b);
	CHECK_EQ(opt(a, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), 0);
	CHECK_EQ(opt(a, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), EADDRNOTAVAIL);
	CHECK_EQ(opt(a, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	close(a);
	int c = udp();
	CHECK_EQ(opt(c, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	CHECK_EQ(opt(c, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), 0);
	close(c);
}

// 57 slots fit one buffer: the 58th membership and those after it go
// into a second; leaving in another order keeps every one reachable,
// and slots freed in the middle are used again.
static void case_many(void)
{
	configure();
	uint32_t ifx = fxp_index();
	enum { N = 120 };
	int s = udp();
	for (int i = 0; i < N; i++)
		CHECKF(opt(s, IP_ADD_MEMBERSHIP_IFL, addr(239, 7, (uint8_t)(i / 200), (uint8_t)i),
			   ifx, 8) == 0,
		       "join %d: errno %d", i, errno);
	for (int i = 0; i < N; i += 2)
		CHECKF(opt(s, IP_DROP_MEMBERSHIP_IFL, addr(239, 7, 0, (uint8_t)i), ifx, 8) == 0,
		       "leave %d: errno %d", i, errno);
	for (int i = 0; i < N; i += 2)
		CHECKF(opt(s, IP_ADD_MEMBERSHIP_IFL, addr(239, 7, 0, (uint8_t)i), ifx, 8) == 0,
		       "rejoin %d: errno %d", i, errno);
	for (int i = 0; i < N; i++)
		CHECKF(opt(s, IP_ADD_MEMBERSHIP_IFL, addr(239, 7, 0, (uint8_t)i), ifx, 8) ==
			   EADDRINUSE,
		       "double %d: errno %d", i, errno);
	for (int i = N - 1; i >= 0; i--)
		CHECKF(opt(s, IP_DROP_MEMBERSHIP_IFL, addr(239, 7, 0, (uint8_t)i), ifx, 8) == 0,
		       "final leave %d: errno %d", i, errno);
	CHECK_EQ(opt(s, IP_DROP_MEMBERSHIP_IFL, addr(239, 7, 0, 0), ifx, 8), EADDRNOTAVAIL);
	// A socket closed with many memberships leaves them all.
	for (int i = 0; i < 70; i++)
		CHECK_EQ(opt(s, IP_ADD_MEMBERSHIP_IFL, addr(239, 7, 1, (uint8_t)i), ifx, 8), 0);
	close(s);
	s = udp();
	for (int i = 0; i < 70; i++)
		CHECK_EQ(opt(s, IP_ADD_MEMBERSHIP_IFL, addr(239, 7, 1, (uint8_t)i), ifx, 8), 0);
	close(s);
}

// The nine counters of net.inet.igmp.stats (36 bytes, read-only); the
// last counts what we send.
static uint32_t sent_count(void)
{
	uint32_t st[9];
	size_t len = sizeof st;
	CHECK_OK(sysctlbyname("net.inet.igmp.stats", st, &len, NULL, 0));
	CHECK_EQ(len, sizeof st);
	return st[8];
}

// A first join sends one report at once and its last leave one leave
// message; a second socket's join of the same membership sends nothing.
static void case_igmp_stats(void)
{
	configure();
	uint32_t ifx = fxp_index();
	const uint32_t g = addr(239, 6, 6, 6);
	uint32_t before = sent_count();
	int a = udp(), b = udp();
	CHECK_EQ(opt(a, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	uint32_t joined = sent_count();
	CHECKF(joined == before + 1, "join sent %u", joined - before);
	CHECK_EQ(opt(b, IP_ADD_MEMBERSHIP_IFL, g, ifx, 8), 0);
	CHECK_EQ(opt(a, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), 0);
	// The delayed report may have gone meanwhile; nothing else may.
	uint32_t now = sent_count();
	CHECKF(now - joined <= 1, "shared join and first leave sent %u", now - joined);
	CHECK_EQ(opt(b, IP_DROP_MEMBERSHIP_IFL, g, ifx, 8), 0);
	uint32_t left = sent_count();
	CHECKF(left - now == 1 || left - now == 2, "last leave sent %u", left - now);
	uint32_t st[9] = {0};
	CHECK_ERR(sysctlbyname("net.inet.igmp.stats", NULL, NULL, st, sizeof st), EPERM);
	close(a);
	close(b);
}

static const struct t_case cases[] = {
    {"join_rows", case_join_rows},
    {"shared", case_shared},
    {"many", case_many},
    {"igmp_stats", case_igmp_stats},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
