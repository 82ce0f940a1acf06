// The packet case, run by tests/system/rtengine_wire.py with fxp0 on a
// tap to the host's Linux stack (the image then holds /etc/rtwire.peer):
// rtcfg enables fxp0 and gives unit 0 192.0.2.2/24 and a route
// 198.51.100.0/24 via 192.0.2.1; the host pings the guest; the guest
// sends UDP datagrams to 198.51.100.7 (through the helper module
// udpsend, there being no UDP sockets yet), which the host finds in the
// pcap with its own MAC as destination; rtmirror then holds the route, its
// next hop and the kernel's ARP next hop (sender 1). After the route's
// delete no datagram leaves (the host counts them in the pcap: the
// table's own default route may take them without an error). Without
// the peer there is nothing to check. A second case forwards through a
// unilist of two gateways.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

static char out[131072];

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

static int run(char *const argv[], const char *input)
{
	int in[2], o[2];
	if (pipe(in) != 0 || pipe(o) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(o[1], 1);
		dup2(o[1], 2);
		close(in[1]);
		close(o[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(o[1]);
	if (input != NULL)
		write(in[1], input, strlen(input));
	close(in[1]);
	int n = 0;
	for (ssize_t r; (r = read(o[0], out + n, sizeof(out) - 1 - (size_t)n)) > 0;)
		n += (int)r;
	out[n] = 0;
	close(o[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	printf("%s", out);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static int rtcfg(const char *script)
{
	char *argv[] = {"/sbin/rtcfg", "-idr", "-", NULL};
	return run(argv, script);
}

// One datagram to 198.51.100.D; 0 or the errno of ip_output.
static int send_to(unsigned char d)
{
	unsigned char dst[4] = {198, 51, 100, d};
	int sent = 0;
	size_t len = sizeof(sent);
	return sysctlbyname("debug.udpsend", &sent, &len, dst, sizeof(dst)) == 0 ? 0 : errno;
}

static int send_datagram(void)
{
	return send_to(7);
}

// The next-hop index of the route line naming prefix in out, or -1.
static long route_nh(const char *prefix)
{
	const char *p = strstr(out, prefix);
	p = p != NULL ? strstr(p, " index ") : NULL;
	return p != NULL ? strtol(p + 7, NULL, 10) : -1;
}

// fxp0.0's counters (type 16, the unit's live block): bytes and packets
// in and out; 0, or the errno of the request.
struct unit_counts {
	uint64_t ibytes, obytes, ipackets, opackets;
};

static int unit_counters(struct unit_counts *c)
{
	int s = socket(17, SOCK_SEQPACKET, 0);
	if (s < 0)
		return errno;
	unsigned char b[512] = {0};
	uint32_t len = 72 + 8, seq = 16;
	uint16_t hl = 72;
	b[4] = 100;
	b[5] = 16;
	b[6] = 4;
	memcpy(b + 8, &len, 4);
	memcpy(b + 12, &seq, 4);
	memcpy(b + 20, &hl, 2);
	b[38] = 1;
	b[41] = 5;
	memcpy(b + 72, "fxp0", 5);
	int e = write(s, b, len) == (ssize_t)len ? 0 : errno;
	struct pollfd p = {s, POLLIN, 0};
	if (e == 0 && poll(&p, 1, 5000) == 1) {
		int n = (int)read(s, b, sizeof b);
		e = n >= 80 + 32 && b[42] == 124 ? 0 : EINVAL;
		if (e == 0)
			memcpy(c, b + 80, sizeof(*c));
	} else if (e == 0) {
		e = ETIMEDOUT;
	}
	close(s);
	return e;
}

static void case_packets(void)
{
	struct stat sb;
	if (stat("/etc/rtwire.peer", &sb) != 0) {
		printf("rtwire: no wire peer, nothing to check\n");
		return;
	}
	struct itimerval it = {{0, 0}, {120, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	CHECKF(kldload("/boot/modules/udpsend.ko") >= 0, "kldload: %s", strerror(errno));
	CHECK_EQ(rtcfg("change device fxp0 flags 0\n"
		       "add unit fxp0 0\n"
		       "add family fxp0 0 inet\n"
		       "add address fxp0 0 inet 192.0.2.2/24\n"
		       "add route inet 198.51.100.0/24 via 192.0.2.1\n"),
		 0);
	struct unit_counts c0, c1;
	CHECK_EQ(unit_counters(&c0), 0);
	printf("rtwire: configured\n");
	fflush(NULL);
	pause_ms(10000);   // the host pings meanwhile
	int sent = 0;
	for (int i = 0; i < 5; i++) {
		int e = send_datagram();
		sent += e == 0;
		printf("rtwire: datagram %d: error %d\n", i, e);
		pause_ms(500);
	}
	printf("rtwire: sent %d\n", sent);
	CHECK(sent >= 3);
	// The unit's counters moved with the host's three pings (requests in,
	// replies out, 1000 bytes in one of them) and the datagrams out.
	CHECK_EQ(unit_counters(&c1), 0);
	printf("rtwire: unit counters in %llu/%llu out %llu/%llu\n",
	       (unsigned long long)(c1.ipackets - c0.ipackets),
	       (unsigned long long)(c1.ibytes - c0.ibytes),
	       (unsigned long long)(c1.opackets - c0.opackets),
	       (unsigned long long)(c1.obytes - c0.obytes));
	// rtcfg's line reads the same counters, at least those just read.
	CHECK_EQ(rtcfg("get ifstats fxp0 0\n"), 0);
	const char *ip = strstr(out, ": in ");
	CHECKF(ip != NULL && (uint64_t)strtoul(ip + 5, NULL, 10) >= c1.ipackets, "rtcfg: %s", out);
	CHECK(c1.ipackets - c0.ipackets >= 3 && c1.ibytes - c0.ibytes >= 1000 + 56 + 56);
	CHECK(c1.opackets - c0.opackets >= 3 + (uint64_t)sent &&
	      c1.obytes - c0.obytes >= 1000 + 56 + 56);
	char *m[] = {"/sbin/rtmirror", "-v", NULL};
	int r = run(m, NULL);
	CHECKF(r == 0, "rtmirror %d", r);
	CHECKF(strstr(out, "route inet 198.51.100.0/24") != NULL, "no route mirrored");
	CHECKF(strstr(out, "via 192.0.2.1 sender 1") != NULL, "no ARP next hop of the kernel's");
	CHECK_EQ(rtcfg("delete route inet 198.51.100.0/24\n"), 0);
	printf("rtwire: route deleted\n");
	int late = 0;
	for (int i = 0; i < 3; i++)
		late += send_datagram() == 0;
	printf("rtwire: sent after delete %d\n", late);
	fflush(NULL);
	pause_ms(1000);
	rtcfg("delete address fxp0 0 inet 192.0.2.2/24\ndelete family fxp0 0 inet\n"
	      "delete unit fxp0 0\nchange device fxp0 flags 0x2\n");
}

// The packets the kernel counted for the next hop at index (rtcfg's
// type-21 read with the sum bit: without it the totals are left to the
// forwarding engines and read 0), or -1.
static long long member_packets(long index)
{
	char script[96];
	snprintf(script, sizeof script, "get nhstats inet unicast index %ld flags 1\n", index);
	if (rtcfg(script) != 0)
		return -1;
	const char *p = strstr(out, " packets ");
	return p != NULL ? strtol(p + 9, NULL, 10) : -1;
}

// Forwarding through a unilist: the kernel's ARP next hops of two
// gateways (192.0.2.1 and 192.0.2.3, Linux's two MACs) become the members
// of a route's list; the host finds the datagrams to 198.51.100.9 spread
// over both MACs, as many as the guest sent.
static void case_unilist(void)
{
	struct stat sb;
	if (stat("/etc/rtwire.peer", &sb) != 0) {
		printf("rtwire: no wire peer, nothing to check\n");
		return;
	}
	struct itimerval it = {{0, 0}, {120, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	CHECK_EQ(rtcfg("change device fxp0 flags 0\n"
		       "add unit fxp0 0\n"
		       "add family fxp0 0 inet\n"
		       "add address fxp0 0 inet 192.0.2.2/24\n"
		       "add route inet 203.0.113.0/25 via 192.0.2.1\n"),
		 0);
	long a = route_nh("203.0.113.0/25 ");
	CHECK_EQ(rtcfg("add route inet 203.0.113.128/25 via 192.0.2.3\n"), 0);
	long b = route_nh("203.0.113.128/25 ");
	CHECKF(a > 0 && b > 0 && a != b, "gateways' next hops %ld %ld", a, b);
	char script[160];
	snprintf(script, sizeof(script), "add route inet 198.51.100.0/24 members %ld,%ld\n", a, b);
	CHECK_EQ(rtcfg(script), 0);
	long l = route_nh("198.51.100.0/24 table 0 nh type 3 ");
	CHECKF(l > 0, "the route's list %ld", l);
	// Both gateways resolved first, through their own routes.
	unsigned char warm[4] = {203, 0, 113, 1};
	size_t wl = 0;
	for (int i = 0; i < 2; i++) {
		warm[3] = i ? 129 : 1;
		sysctlbyname("debug.udpsend", NULL, &wl, warm, sizeof(warm));
	}
	pause_ms(3000);
	// The warming datagrams counted on their own next hops too.
	long long a0 = member_packets(a), b0 = member_packets(b);
	int sent = 0;
	for (int i = 0; i < 24; i++) {
		int e = send_to(9);
		sent += e == 0;
		if (e != 0)
			printf("rtwire: list datagram %d: error %d\n", i, e);
		pause_ms(100);
	}
	printf("rtwire: list sent %d\n", sent);
	CHECK(sent >= 20);
	// Each member counted the datagrams the list gave it (type 21); the
	// host finds each member's share on the wire.
	long long pa = member_packets(a) - a0, pb = member_packets(b) - b0;
	printf("rtwire: members counted %lld and %lld\n", pa, pb);
	CHECKF(pa > 0 && pb > 0 && pa + pb == sent, "members %lld + %lld, sent %d", pa, pb, sent);
	fflush(NULL);
	pause_ms(1000);
	CHECK_EQ(rtcfg("delete route inet 198.51.100.0/24\n"
		       "delete route inet 203.0.113.128/25\n"
		       "delete route inet 203.0.113.0/25\n"),
		 0);
	rtcfg("delete address fxp0 0 inet 192.0.2.2/24\ndelete family fxp0 0 inet\n"
	      "delete unit fxp0 0\nchange device fxp0 flags 0x2\n");
}

static const struct t_case cases[] = {{"packets", case_packets}, {"unilist", case_unilist}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
