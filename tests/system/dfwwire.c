// A firewall filter on fxp0's IPv4 input against the host's Linux stack,
// driven by tests/system/dfw_sys_wire.py: the guest (192.0.2.2) installs
// the program "wirein" (index 310, made by dfwmsg_requests.py) over the
// routing socket, binds it as the family's input filter with rtcfg and
// says it is ready; Linux then pings (accepted), sends UDP to port 9
// (discarded, with "FW:" alert lines), connects to TCP port 7 (rejected
// with a reset), sends UDP to port 5 (rejected, unreachable code 13) and
// five datagrams to 11 (policed: three pass, no refill).
// The guest waits until every counter saw its packets, reads the log back
// newest first and the policer's records. Then scapy's own segments and
// datagrams meet the same verdicts; 401 scapy pings logged leave the
// newest 400 records; a replacement keeps the counters by name and the
// shared policer's state (an identical reinstall is not even reported),
// and so does deleting one of the two filters that share it, while
// single datagrams to 11 stay policed.
// The host checks the alert lines on the console and the reset and the
// ICMP codes in the pcap.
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

static unsigned char buf[65536];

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

// A counter (type 22) or log (type 23) request of this operation on a
// filter; a counter request reads counters (kind 0) or policers (kind 1),
// all three records of each policer when all is set.
static int request(int s, int type, int op, uint32_t seq, uint32_t index, int kind, int all)
{
	unsigned char q[52];
	memset(q, 0, sizeof(q));
	uint16_t len = type == 22 ? 48 : 52;
	q[4] = 101;
	q[5] = (uint8_t)type;
	q[6] = (uint8_t)op;
	memcpy(q + 8, &len, 2);
	memcpy(q + 12, &seq, 4);
	memcpy(q + 20, &len, 2);
	q[23] = 1;
	memcpy(q + (type == 22 ? 24 : 40), &index, 4);
	if (type == 22) {
		q[22] = (uint8_t)kind;
		uint32_t a = (uint32_t)all;
		memcpy(q + 36, &a, 4);
	}
	errno = 0;
	return write(s, q, len) == (ssize_t)len ? 0 : errno;
}

static int fixed(int s, int type, int op, uint32_t seq)
{
	return request(s, type, op, seq, WIRE_FILTER, 0, 0);
}

// One 156-byte record of a counter answer.
struct crec {
	char name[32];
	uint16_t type;
	uint8_t flag;
	uint64_t packets, bytes;
};

// The records of a counter request; -1 when no answer came.
static int records(int s, uint32_t *seq, uint32_t index, int kind, int all, struct crec *out,
		   int max)
{
	uint32_t q = (*seq)++;
	if (request(s, 22, 4, q, index, kind, all) != 0)
		return -1;
	int n = answer(s, 22, q);
	if (n < 48)
		return -1;
	int k = 0;
	for (const unsigned char *r = buf + 48; r + 156 <= buf + n && k < max; r += 156, k++) {
		memset(out[k].name, 0, sizeof(out[k].name));
		memcpy(out[k].name, r, sizeof(out[k].name) - 1);
		memcpy(&out[k].type, r + 132, 2);
		out[k].flag = r[135];
		memcpy(&out[k].packets, r + 140, 8);
		memcpy(&out[k].bytes, r + 148, 8);
	}
	return k;
}

// One counter's packets by name; -1 when the filter has none of that name.
static long count_of(int s, uint32_t *seq, uint32_t index, const char *name)
{
	struct crec r[10];
	int n = records(s, seq, index, 0, 0, r, 10);
	for (int i = 0; i < n; i++)
		if (strcmp(r[i].name, name) == 0)
			return (long)r[i].packets;
	return -1;
}

// Polls a counter until it reaches want (a minute at most); its last value.
static long wait_count(int s, uint32_t *seq, uint32_t index, const char *name, long want)
{
	long v = -1;
	for (int tries = 0; tries < 120; tries++) {
		v = count_of(s, seq, index, name);
		if (v >= want)
			break;
		struct timespec ts = {0, 500000000};
		nanosleep(&ts, NULL);
	}
	return v;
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
	close(s);
}

// The shared policer's records: out of profile alone, then all three
// (out of profile, offered, went on) with their flag bytes.
struct pol_want {
	uint64_t oop, offered, went;
};

static void check_policer(int s, uint32_t *seq, uint32_t index, struct pol_want w)
{
	struct crec r[4];
	int n = records(s, seq, index, 1, 0, r, 4);
	T_REQUIRE(n == 1);
	CHECK_STREQ(r[0].name, "pol11");
	CHECK_EQ(r[0].type, 1);
	CHECK_EQ(r[0].flag, 0);
	CHECKF(r[0].packets == w.oop && r[0].bytes == w.oop * 1200, "filter %u out of profile %u/%u",
	       index, (unsigned)r[0].packets, (unsigned)r[0].bytes);
	n = records(s, seq, index, 1, 1, r, 4);
	T_REQUIRE(n == 3);
	const uint64_t v[3] = {w.oop, w.offered, w.went};
	for (int i = 0; i < 3; i++) {
		CHECK_STREQ(r[i].name, "pol11");
		CHECKF(r[i].flag == i && r[i].packets == v[i] && r[i].bytes == v[i] * 1200,
		       "filter %u policer record %d: flag %u %u packets %u bytes", index, i, r[i].flag,
		       (unsigned)r[i].packets, (unsigned)r[i].bytes);
	}
}

// Traffic from Linux takes what it takes on a loaded host.
static void long_case(void)
{
	struct itimerval it = {{0, 0}, {100, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

static void case_policer_records(void)
{
	if (!have_peer())
		return;
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint32_t seq = 200;
	// Five offered: the first starts the bucket, two fit the burst.
	check_policer(s, &seq, WIRE_FILTER, (struct pol_want){2, 5, 3});
	close(s);
}

// A segment and a datagram scapy made: the reset and code 13 again.
static void case_scapy_verdicts(void)
{
	if (!have_peer())
		return;
	long_case();
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint32_t seq = 300;
	long tcp7 = count_of(s, &seq, WIRE_FILTER, "tcp7"), udp5 = count_of(s, &seq, WIRE_FILTER,
									    "udp5");
	T_REQUIRE(tcp7 >= 1 && udp5 >= 1);
	printf("dfwwire: scapy\n");
	fflush(stdout);
	CHECK_EQ(wait_count(s, &seq, WIRE_FILTER, "tcp7", tcp7 + 1), tcp7 + 1);
	CHECK_EQ(wait_count(s, &seq, WIRE_FILTER, "udp5", udp5 + 1), udp5 + 1);
	close(s);
}

// 401 pings logged: the ring keeps the newest 400, newest first. Ping k
// (0 to 400) carries k bytes of data, so its record's length is 28 + k.
static void case_log_ring_401(void)
{
	if (!have_peer())
		return;
	long_case();
	int s = route_sock();
	T_REQUIRE(s >= 0);
	int room = 131072;
	CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));
	uint32_t seq = 400;
	CHECK_EQ(fixed(s, 23, 6, seq++), 0);  // clear the ring
	long icmp = count_of(s, &seq, WIRE_FILTER, "icmp");
	T_REQUIRE(icmp >= 3);
	printf("dfwwire: ring\n");
	fflush(stdout);
	long got = wait_count(s, &seq, WIRE_FILTER, "icmp", icmp + 401);
	CHECKF(got == icmp + 401, "pings counted %ld, want %ld", got - icmp, 401L);
	uint32_t q = seq++;
	CHECK_EQ(fixed(s, 23, 4, q), 0);
	int n = answer(s, 22, q);
	T_REQUIRE(n >= 52);
	uint16_t count;
	memcpy(&count, buf + 26, 2);
	printf("dfwwire: ring %u records\n", count);
	CHECK_EQ(count, 400);
	T_REQUIRE(n >= 52 + 72 * 400);
	int bad = 0;
	for (int i = 0; i < 400; i++) {
		const unsigned char *r = buf + 52 + 72 * i;
		uint16_t len;
		memcpy(&len, r + 18, 2);
		if (r[1] != 0 || r[16 + 20] != 1 || len != 428 - i) {
			if (bad++ < 3)
				CHECKF(0, "record %d: action %u proto %u length %u, want length %d", i, r[1],
				       r[16 + 20], len, 428 - i);
		}
	}
	CHECK_EQ(bad, 0);
	close(s);
}

// One datagram to 11 from Linux; the filter's policer records once it
// was offered.
static void one_to_11(int s, uint32_t *seq, uint32_t index, struct pol_want w)
{
	printf("dfwwire: policed\n");
	fflush(stdout);
	struct crec r[4];
	for (int tries = 0; tries < 120; tries++) {
		if (records(s, seq, index, 1, 1, r, 4) == 3 && r[1].packets >= w.offered)
			break;
		struct timespec ts = {0, 500000000};
		nanosleep(&ts, NULL);
	}
	check_policer(s, seq, index, w);
}

// A listener of filter changes (its own included).
static int listener(void)
{
	int l = route_sock();
	uint64_t f = (1ull << 15) | (1ull << 62);
	CHECK_OK(setsockopt(l, AF_ROUTE, 1, &f, sizeof(f)));
	return l;
}

// The operation of the listener's next filter message about index, -1
// when none comes within ms.
static int next_change(int l, uint32_t index, int ms)
{
	for (;;) {
		struct pollfd p = {l, POLLIN, 0};
		if (poll(&p, 1, ms) != 1)
			return -1;
		int n = (int)read(l, buf, sizeof(buf));
		uint32_t idx;
		memcpy(&idx, buf + 12 + 48, 4);
		if (n >= 12 + 60 && buf[0] == 0x22 && buf[1] == 0x50 && buf[12 + 5] == 14 && idx == index)
			return buf[12 + 6];
	}
}

static void case_replace_and_share(void)
{
	if (!have_peer())
		return;
	long_case();
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint32_t seq = 500;
	static const char *const kept[] = {"icmp", "pol11", "tcp7", "udp5"};
	long before[4];
	for (int i = 0; i < 4; i++)
		before[i] = count_of(s, &seq, WIRE_FILTER, kept[i]);
	long udp9 = count_of(s, &seq, WIRE_FILTER, "udp9");
	CHECK(udp9 >= 2);
	// A second filter names the shared policer.
	CHECK_EQ(send_req(s, "wireb_add"), 0);
	// The replacement renames udp9 to udp9x; twice, the second identical:
	// changed once, heard once.
	int l = listener();
	T_REQUIRE(l >= 0);
	for (int round = 0; round < 2; round++) {
		CHECK_EQ(send_req(s, "wire_replace"), 0);
		CHECK_EQ(next_change(l, WIRE_FILTER, round == 0 ? 5000 : 500), round == 0 ? 2 : -1);
		for (int i = 0; i < 4; i++)
			CHECKF(count_of(s, &seq, WIRE_FILTER, kept[i]) == before[i],
			       "round %d: counter %s not kept", round, kept[i]);
		CHECK_EQ(count_of(s, &seq, WIRE_FILTER, "udp9"), -1);
		CHECK_EQ(count_of(s, &seq, WIRE_FILTER, "udp9x"), 0);
	}
	close(l);
	// The bucket the first program emptied is still empty.
	check_policer(s, &seq, WIRE_FILTER, (struct pol_want){2, 5, 3});
	one_to_11(s, &seq, WIRE_FILTER, (struct pol_want){3, 6, 3});
	CHECK_EQ(count_of(s, &seq, WIRE_FILTER, "pol11"), before[1]);
	// The second filter takes over and the first goes: the state stays.
	CHECK_EQ(tcp_rtcfg("change family fxp0 0 inet filter 311\n"), 0);
	CHECK_EQ(send_req(s, "wire_delete"), 0);
	CHECK_EQ(count_of(s, &seq, WIRE_FILTER, "icmp"), -1);
	one_to_11(s, &seq, 311, (struct pol_want){4, 7, 3});
	CHECK_EQ(count_of(s, &seq, 311, "pol11"), 0);
	CHECK_EQ(tcp_rtcfg("change family fxp0 0 inet filter 0\n"), 0);
	CHECK_EQ(send_req(s, "wireb_delete"), 0);
	printf("dfwwire: done\n");
	fflush(stdout);
	close(s);
}

static const struct t_case cases[] = {
    {"filter_on_linux_traffic", case_filter_on_linux_traffic},
    {"policer_records", case_policer_records},
    {"scapy_verdicts", case_scapy_verdicts},
    {"log_ring_401", case_log_ring_401},
    {"replace_and_share", case_replace_and_share},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
