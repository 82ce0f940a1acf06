// A firewall filter on fxp0's IPv4 input against the host's Linux stack,
// driven by tests/system/dfw_sys_wire.py: the guest (192.0.2.2) installs
// the program "wirein" (index 310, made by dfwmsg_requests.py) over the
// routing socket, binds it as the family's input filter with rtcfg and
// says it is ready; Linux then pings (accepted), sends UDP to port 9
// (discarded, with "FW:" alert lines), connects to TCP port 7 (rejected
// with a reset), sends UDP to port 5 (rejected, unreachable code 13) and
// five datagrams to 11 (policed: three pass, no refill).
// The guest waits until every counter saw its packets, reads the log back
// newest first, unbinds and deletes the filter. The host checks the
// alert lines on the console and the reset and the ICMP code in the pcap.
// Without the wire peer (the ordinary system boot) it checks nothing.

#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "reqfile.h"
#include "t.h"

#define REQS "/data/dfwmsgs.bin"
#define WIRE_FILTER 310

int tcp_rtcfg(const char *script);

static bool have_peer(void)
{
	struct stat sb;
	if (stat("/etc/dfwwire.peer", &sb) == 0)
		return true;
	printf("dfwwire: no wire peer, nothing to check\n");
	return false;
}

static int route_sock(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	uint32_t perms = 15;
	CHECK_OK(setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)));
	return s;
}

static int send_req(int s, const char *name)
{
	uint32_t len = 0;
	const unsigned char *b = reqfile_get(REQS, name, &len);
	CHECKF(b != NULL, "no request %s", name);
	if (b == NULL)
		return -1;
	errno = 0;
	return write(s, b, len) == (ssize_t)len ? 0 : errno;
}

static unsigned char buf[16384];

// The next fixed-layout answer of this type and sequence; its length, -1
// when none comes.
static int answer(int s, int type, uint32_t seq)
{
	for (;;) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, 20000) != 1)
			return -1;
		int n = (int)read(s, buf, sizeof(buf));
		uint32_t q;
		memcpy(&q, buf + 12, 4);
		if (n >= 24 && buf[5] == type && q == seq)
			return n;
	}
}

// A counter (type 22) or log (type 23) request of this operation.
static int fixed(int s, int type, int op, uint32_t seq)
{
	unsigned char q[52];
	memset(q, 0, sizeof(q));
	uint32_t index = WIRE_FILTER;
	uint16_t len = type == 22 ? 48 : 52;
	q[4] = 101;
	q[5] = (uint8_t)type;
	q[6] = (uint8_t)op;
	memcpy(q + 8, &len, 2);
	memcpy(q + 12, &seq, 4);
	memcpy(q + 20, &len, 2);
	q[23] = 1;
	memcpy(q + (type == 22 ? 24 : 40), &index, 4);
	errno = 0;
	return write(s, q, len) == (ssize_t)len ? 0 : errno;
}

#define NCOUNTERS 5
static const char *const names[NCOUNTERS] = {"icmp", "pol11", "tcp7", "udp5", "udp9"};
// What Linux sends of each (dfw_sys_wire.py's PEER); of the five
// datagrams to 11 the policer passes the first and two in its burst.
static const uint32_t want[NCOUNTERS] = {3, 3, 1, 1, 2};

// The packet counts in name order; false when the answer is short.
static bool counters(int s, uint32_t seq, uint32_t got[NCOUNTERS])
{
	if (fixed(s, 22, 4, seq) != 0)
		return false;
	int n = answer(s, 22, seq);
	if (n < 48 + NCOUNTERS * 156)
		return false;
	for (int i = 0; i < NCOUNTERS; i++) {
		const unsigned char *r = buf + 48 + 156 * i;
		CHECK(strcmp((const char *)r, names[i]) == 0);
		memcpy(&got[i], r + 140, 4);
	}
	return true;
}

static bool all_seen(const uint32_t got[NCOUNTERS])
{
	for (int i = 0; i < NCOUNTERS; i++)
		if (got[i] < want[i])
			return false;
	return true;
}

// The log newest first: Linux sent three pings, two datagrams to 9, the
// connect to 7 and one datagram to 5, in that order. Each 72-byte record
// behind the 52-byte header: action at 1, the filter at 4, the packet's
// summary from 16 (protocol at 20, destination port at 23).
static void log_order(int n, uint16_t count)
{
	static const struct {
		uint8_t action, proto, port;
	} seen[] = {{3, 17, 5}, {3, 6, 7}, {1, 17, 9}, {1, 17, 9}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
	T_REQUIRE(count >= 7 && n >= 52 + 72 * 7);
	for (int i = 0; i < 7; i++) {
		const unsigned char *r = buf + 52 + 72 * i;
		uint32_t filter;
		memcpy(&filter, r + 4, 4);
		CHECKF(r[1] == seen[i].action && r[16 + 20] == seen[i].proto, "log %d: action %u proto %u",
		       i, r[1], r[16 + 20]);
		CHECK_EQ(filter, (uint32_t)WIRE_FILTER);
		if (seen[i].port != 0)
			CHECKF(r[16 + 24] == seen[i].port && r[16 + 23] == 0, "log %d: port %u", i,
			       r[16 + 24]);
	}
}

static int log_level(int level)
{
	int old = 0;
	size_t len = sizeof(old);
	CHECK_OK(sysctlbyname("kern.configured_log_level", &old, &len, &level, sizeof(level)));
	return old;
}

static void case_filter_on_linux_traffic(void)
{
	if (!have_peer())
		return;
	// Linux's traffic takes what it takes; the boot allows a program 120 s.
	struct itimerval it = {{0, 0}, {110, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	CHECK_EQ(tcp_rtcfg("change device fxp0 flags 0\n"
			   "add unit fxp0 0\n"
			   "add family fxp0 0 inet\n"
			   "add address fxp0 0 inet 192.0.2.2/24\n"),
		 0);
	int s = route_sock();
	T_REQUIRE(s >= 0);
	CHECK_EQ(send_req(s, "wire_add"), 0);
	// The alerts are logged at facility 19's info level: let them through.
	int level = log_level(255);
	T_REQUIRE(tcp_rtcfg("change family fxp0 0 inet filter 310\n") == 0);
	printf("dfwwire: ready\n");
	fflush(stdout);
	// Poll the counters until each saw what Linux sends.
	uint32_t got[NCOUNTERS] = {0}, seq = 100;
	for (int tries = 0; tries < 90 && !all_seen(got); tries++) {
		if (!counters(s, seq++, got))
			break;
		if (!all_seen(got))
			sleep(1);
	}
	printf("dfwwire: counted icmp %u pol11 %u tcp7 %u udp5 %u udp9 %u\n", got[0], got[1],
	       got[2], got[3], got[4]);
	for (int i = 0; i < NCOUNTERS; i++)
		CHECKF(got[i] >= want[i], "counter %s: %u, want %u", names[i], got[i], want[i]);
	// Policed out: not counted, however long the poll went on.
	CHECK_EQ(got[1], want[1]);
	// The discard term's "FW:" lines went to the console (the host reads
	// them there; the throttle may keep back the second).
	log_level(level);
	// Every term logs: the ring holds at least what the counters saw.
	CHECK_EQ(fixed(s, 23, 4, 90), 0);
	int n = answer(s, 22, 90);
	T_REQUIRE(n >= 52);
	uint16_t count;
	memcpy(&count, buf + 26, 2);
	printf("dfwwire: log %u records\n", count);
	CHECK(count >= 7);
	log_order(n, count);
	CHECK_EQ(tcp_rtcfg("change family fxp0 0 inet filter 0\n"), 0);
	CHECK_EQ(send_req(s, "wire_delete"), 0);
	printf("dfwwire: done\n");
	fflush(stdout);
	close(s);
}

static const struct t_case cases[] = {
    {"filter_on_linux_traffic", case_filter_on_linux_traffic},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
