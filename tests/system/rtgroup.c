// Multicast-group messages (type 13) from user space: a listener of
// index 10 hears a group route added when the first socket joins a group
// and deleted when the last one leaves; a second member makes no message.

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "t.h"

#define AF_ROUTE 17
#define ROUTE_FLAGS 1
#define LISTEN_GROUPS (1ull << 10)
#define IPPROTO_IP_LEVEL 0
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13

int tcp_rtcfg(const char *script);

static const uint8_t OWN[4] = {192, 0, 2, 2};
static const uint8_t GROUP[4] = {239, 7, 7, 7};

static int udp(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECKF(s >= 0, "socket errno %d", errno);
	return s;
}

static int member(int s, int name)
{
	uint8_t v[8];
	memcpy(v, GROUP, 4);
	memcpy(v + 4, OWN, 4);
	return setsockopt(s, IPPROTO_IP_LEVEL, name, v, sizeof v) == 0 ? 0 : errno;
}

// A group message as read (IDR form): the body's image follows the
// 12-byte envelope head, its header image 4 bytes shorter than the
// structure's.
struct grp {
	uint8_t type, op, af;
	uint16_t table, plen;
	uint32_t nh_index;
	int has_group;
};

static int next_group(int s, struct grp *g, int ms)
{
	unsigned char buf[512];
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	int n = (int)read(s, buf, sizeof buf);
	if (n < 12 + 40)
		return -2;
	const unsigned char *b = buf + 12;
	memset(g, 0, sizeof *g);
	g->type = b[5];
	g->op = b[6];
	g->af = b[29];
	memcpy(&g->table, b + 30, 2);
	memcpy(&g->nh_index, b + 32, 4);
	memcpy(&g->plen, b + 36, 2);
	for (int i = 12 + 40; i + 4 <= n; i++)
		if (memcmp(buf + i, GROUP, 4) == 0)
			g->has_group = 1;
	return n;
}

static void case_group_reports(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
	int l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(l >= 0);
	uint64_t f = LISTEN_GROUPS;
	CHECK_OK(setsockopt(l, AF_ROUTE, ROUTE_FLAGS, &f, sizeof f));
	int a = udp(), b = udp();
	CHECK_EQ(member(a, IP_ADD_MEMBERSHIP), 0);
	struct grp g;
	int n = next_group(l, &g, 5000);
	CHECKF(n > 0 && g.type == 13 && g.op == 1 && g.af == 2 && g.plen == 32 &&
		   g.nh_index != 0 && g.has_group,
	       "join: %d bytes type %u op %u af %u plen %u index %u group %d", n, g.type, g.op,
	       g.af, g.plen, g.nh_index, g.has_group);
	uint32_t index = g.nh_index;
	// The group route exists already.
	CHECK_EQ(member(b, IP_ADD_MEMBERSHIP), 0);
	CHECK_EQ(member(a, IP_DROP_MEMBERSHIP), 0);
	CHECK_EQ(next_group(l, &g, 500), -1);
	CHECK_EQ(member(b, IP_DROP_MEMBERSHIP), 0);
	n = next_group(l, &g, 5000);
	CHECKF(n > 0 && g.type == 13 && g.op == 3 && g.plen == 32 && g.nh_index == index &&
		   g.has_group,
	       "last leave: %d bytes type %u op %u plen %u index %u (%u) group %d", n, g.type,
	       g.op, g.plen, g.nh_index, index, g.has_group);
	close(a);
	close(b);
	close(l);
}

static const struct t_case cases[] = {
    {"group_reports", case_group_reports},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
