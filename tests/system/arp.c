// ARP's nodes from user space: net.link.ether.inet's knobs with their
// defaults (the input queue's limits are ARP's once a family attaches:
// arp_wire checks them), arp_aging_timer and max_age in step, refused writes, the
// statistics block of 37 counters, the read-only counters, the dump, and a
// static neighbour added and deleted through the routing socket, what a
// replication client opening late hears of ARP's entries, and what one
// following along hears when one of our addresses takes a neighbour's,
// or when a neighbour still being resolved on one unit is named on another.

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	CHECK_OK(sysctlbyname(name, &v, &len, NULL, 0));
	CHECK_EQ(len, sizeof v);
	return v;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

static void case_defaults(void)
{
	static const struct {
		const char *name;
		int value;
	} rows[] = {
	    {"max_age", 12000},
	    {"rearp_intvl", 150},
	    {"retrans_intvl", 8},
	    {"arp_aging_timer", 20},
	    {"maxtries", 4},
	    {"holdpkts", 5},
	    {"arp_passive_learning", 0},
	    {"proxyall", 0},
	    {"arp_proxy_arp_reply_for_default", 0},
	    {"arp_no_proxy_arp_overwrite", 0},
	    {"arp_request_bump_priority", 0},
	    {"vrrp_vmac_in_frame", 0},
	    {"arp_cache_size_threshold", 0},
	    {"arp_purging", 0},
	    {"grat_arp_on_ifup", 0},
	    {"grat_arp_delay", 0},
	    {"arp_intr_sched_slot_percent", 75},
	    {"arp_max_intr_pkts", 600},
	    {"arp_sibling_add_fail", 0},
	};
	for (unsigned i = 0; i < T_COUNT(rows); i++) {
		char name[80] = "net.link.ether.inet.";
		strcat(name, rows[i].name);
		CHECKF(get_int(name) == rows[i].value, "%s", name);
	}
}

static void case_aging_timer(void)
{
	CHECK_OK(set_int("net.link.ether.inet.arp_aging_timer", 30));
	CHECK_EQ(get_int("net.link.ether.inet.max_age"), 18000);
	CHECK_OK(set_int("net.link.ether.inet.max_age", 12005));
	CHECK_EQ(get_int("net.link.ether.inet.arp_aging_timer"), 20);
	CHECK_OK(set_int("net.link.ether.inet.max_age", 12000));
}

static void case_refused_writes(void)
{
	// The held-packet count is 8 bits wide.
	CHECK_ERR(set_int("net.link.ether.inet.holdpkts", 255), EINVAL);
	CHECK_ERR(set_int("net.link.ether.inet.holdpkts", -1), EINVAL);
	CHECK_OK(set_int("net.link.ether.inet.holdpkts", 254));
	CHECK_EQ(get_int("net.link.ether.inet.holdpkts"), 254);
	CHECK_OK(set_int("net.link.ether.inet.holdpkts", 5));
	static const char *const ro[] = {"arp_cache_size", "arp_cache_perm_size", "Q_drops",
					  "arp_same_expire", "arp_bad_remove"};
	for (unsigned i = 0; i < T_COUNT(ro); i++) {
		char name[80] = "net.link.ether.inet.";
		strcat(name, ro[i]);
		CHECKF(set_int(name, 1) != 0, "%s took a write", name);
	}
}

static void case_stats(void)
{
	uint32_t words[40];
	size_t len = sizeof words;
	CHECK_OK(sysctlbyname("net.link.ether.inet.stats", words, &len, NULL, 0));
	CHECK_EQ(len, 37 * 4);
	CHECK(sysctlbyname("net.link.ether.inet.stats", NULL, NULL, words, 37 * 4) != 0);
}

static void case_dump(void)
{
	static char buf[8192];
	size_t len = sizeof buf;
	CHECK_OK(sysctlbyname("net.link.ether.inet.arp_dump", buf, &len, NULL, 0));
	CHECK(len > 0 && len <= sizeof buf);
	buf[len - 1] = 0;
	CHECK(strncmp(buf, "CURR ", 5) == 0);
	CHECK(strstr(buf, " EXPIRE ") != NULL && strstr(buf, " RETRY ") != NULL);
	const char *at = buf;
	for (int q = 0; q < 4; q++) {
		char head[32] = "QUEUE 0\n=======\n";
		head[6] = (char)('0' + q);
		const char *h = strstr(at, head);
		CHECKF(h != NULL, "queue %d header", q);
		if (h != NULL)
			at = h;
	}
}

int tcp_rtcfg(const char *script);

static int dump_has(const char *what)
{
	static char buf[8192];
	size_t len = sizeof buf;
	if (sysctlbyname("net.link.ether.inet.arp_dump", buf, &len, NULL, 0) != 0 || len == 0)
		return -1;
	buf[len - 1] = 0;
	const char *at = strstr(buf, what);
	if (at == NULL)
		return 0;
	// The queue it sits on: the last header before it.
	int q = -1;
	for (const char *h = strstr(buf, "QUEUE "); h != NULL && h < at; h = strstr(h + 1, "QUEUE "))
		q = h[6] - '0';
	return 1 + q;
}

// fxp0.0 with 192.0.2.2/24, and fxp0 back as the boot left it, for the
// programs after this one.
static void fxp0_up(void)
{
	tcp_rtcfg("change device fxp0 flags 0\n"
		  "add unit fxp0 0\n"
		  "add family fxp0 0 inet\n"
		  "add address fxp0 0 inet 192.0.2.2/24\n");
}

static void fxp0_back(void)
{
	CHECK_EQ(tcp_rtcfg("delete address fxp0 0 inet 192.0.2.2/24\ndelete family fxp0 0 inet\n"
			   "delete unit fxp0 0\nchange device fxp0 flags 0x2\n"),
		 0);
}

// A daemon's static neighbour through the routing socket: an interface
// host route on fxp0.0 whose gateway is a link-level address (the codec's
// sockaddr_dl) with the MAC, permanent; deleted again by its route.
static void case_static_neighbour(void)
{
	fxp0_up();
	CHECK_EQ(tcp_rtcfg("add route inet 192.0.2.77/32 type 9 unit fxp0 0 "
			   "lladdr 02:00:00:00:aa:77 nhflags 0x40\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.77 "), 1);   // on the permanent queue
	CHECK_EQ(dump_has("L2[14]02:00:00:00:aa:77:"), 1);
	// Outside every subnet of the unit: refused, nothing made.
	CHECK(tcp_rtcfg("add route inet 203.0.113.77/32 type 9 unit fxp0 0 "
			"lladdr 02:00:00:00:aa:78 nhflags 0x40\n") != 0);
	CHECK_EQ(dump_has("Addr 203.0.113.77 "), 0);
	// A delete names the unicast kind (a discard one must be published).
	CHECK_EQ(tcp_rtcfg("delete route inet 192.0.2.77/32 type 9 unit fxp0 0 unicast\n"), 0);
	CHECK_EQ(dump_has("Addr 192.0.2.77 "), 0);
	fxp0_back();
}

// A published MAC of our own over a neighbour takes its place: one entry
// for the address, now on the permanent queue with our MAC; its delete
// leaves nothing.
static void case_published_over_neighbour(void)
{
	fxp0_up();
	CHECK_EQ(tcp_rtcfg("add route inet 192.0.2.79/32 type 9 unit fxp0 0 "
			   "lladdr 02:00:00:00:aa:79 nhflags 0\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.79 "), 2);   // on the timeout queue
	CHECK_EQ(tcp_rtcfg("add route inet 192.0.2.79/32 type 9 unit fxp0 0 discard "
			   "lladdr 02:00:00:00:cc:79 nhflags 0x60\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.79 "), 1);
	CHECK_EQ(dump_has("L2[14]02:00:00:00:cc:79:"), 1);
	CHECK_EQ(dump_has("L2[14]02:00:00:00:aa:79:"), 0);
	CHECK_EQ(tcp_rtcfg("delete route inet 192.0.2.79/32 type 9 unit fxp0 0 discard "
			   "nhflags 0x60\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.79 "), 0);
	fxp0_back();
}

// A program's standard output, whole.
static char out_buf[65536];
static int run(char *const argv[])
{
	int out[2];
	if (pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	int n = 0;
	for (ssize_t r; (r = read(out[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n)) > 0;)
		n += (int)r;
	out_buf[n] = 0;
	close(out[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// The route flags rtmirror printed for a prefix's route, -1 without the
// route, 0 when it printed none.
static long route_flags(const char *prefix)
{
	char what[64];
	snprintf(what, sizeof what, "route inet %s table ", prefix);
	const char *at = strstr(out_buf, what);
	if (at == NULL)
		return -1;
	const char *end = strchr(at, '\n');
	const char *f = strstr(at, " flags 0x");
	if (f == NULL || (end != NULL && f > end))
		return 0;
	return strtol(f + 7, NULL, 16);
}

// A replication client that opens after ARP's entries exist hears them:
// a published MAC of our own with the route flag that replays it to late
// clients of every kind (0x80; 0x10 beside it, its MAC in the unit's
// filter), a plain static neighbour without it; the mirror matches the
// kernel's dump.
static void case_late_client(void)
{
	fxp0_up();
	CHECK_EQ(tcp_rtcfg("add route inet 192.0.2.81/32 type 9 unit fxp0 0 discard "
			   "lladdr 02:00:00:00:cc:81 nhflags 0x60\n"
			   "add route inet 192.0.2.82/32 type 9 unit fxp0 0 "
			   "lladdr 02:00:00:00:aa:82 nhflags 0x40\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.81 "), 1);
	CHECK_EQ(dump_has("Addr 192.0.2.82 "), 1);
	char *argv[] = {"/sbin/rtmirror", "-v", NULL};
	int r = run(argv);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL,
	       "rtmirror %d: %.300s", r, out_buf);
	long pub = route_flags("192.0.2.81/32"), plain = route_flags("192.0.2.82/32");
	const char *line = strstr(out_buf, "route inet 192.0.2.81/32");
	CHECKF(pub > 0 && (pub & 0x80) && (pub & 0x10), "published entry's flags %#lx: %.120s", pub,
	       line != NULL ? line : out_buf);
	CHECKF(plain >= 0 && !(plain & 0x80), "plain neighbour's flags %#lx", plain);
	CHECK_EQ(tcp_rtcfg("delete route inet 192.0.2.81/32 type 9 unit fxp0 0 discard "
			   "nhflags 0x60\n"
			   "delete route inet 192.0.2.82/32 type 9 unit fxp0 0 unicast\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.81 "), 0);
	CHECK_EQ(dump_has("Addr 192.0.2.82 "), 0);
	fxp0_back();
}

// A connection to our own address clones a host route beside the local
// route of that address: one prefix, two route types. A client that
// opens then mirrors both, each with its own attributes.
static void case_clone_beside_local(void)
{
	fxp0_up();
	struct {
		uint8_t len, family;
		uint16_t port;
		uint8_t addr[4], zero[8];
	} a = {16, AF_INET, (uint16_t)(7641 >> 8 | 7641 << 8), {192, 0, 2, 2}, {0}};
	int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
	T_REQUIRE(l >= 0 && c >= 0);
	CHECK_OK(bind(l, (const struct sockaddr *)&a, sizeof a));
	CHECK_OK(listen(l, 1));
	CHECKF(connect(c, (const struct sockaddr *)&a, sizeof a) == 0, "connect errno %d", errno);
	char *argv[] = {"/sbin/rtmirror", "-v", NULL};
	int r = run(argv);
	const char *d = strstr(out_buf, "rtmirror: differs");
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL,
	       "rtmirror %d: %.200s", r, d != NULL ? d : out_buf);
	close(c);
	close(l);
	fxp0_back();
}

// A replication client following along while one of our addresses takes
// the address of a neighbour: the neighbour's host route is deleted in
// the same request, and its delete carries route flag 0x200 (it gave way
// to a local address), which a delete of a neighbour for any other reason
// lacks. The client's mirror still matches the kernel's dump after.
static char follow_buf[65536];
static int follow_len;

// Reads the client's output until a line holds both texts; that line's
// route flags (0 when it printed none), or -1 when none came in ms.
static long follow_flags(int fd, const char *first, const char *then, int ms)
{
	for (int waited = 0;; waited += 100) {
		for (const char *p = strstr(follow_buf, first); p != NULL; p = strstr(p + 1, first)) {
			const char *e = strchr(p, '\n');
			const char *q = strstr(p, then);
			if (e == NULL || q == NULL || q > e)
				continue;
			const char *f = strstr(p, " flags 0x");
			return f != NULL && f < e ? strtol(f + 7, NULL, 16) : 0;
		}
		struct pollfd pf = {fd, POLLIN, 0};
		if (waited >= ms)
			return -1;
		if (poll(&pf, 1, 100) != 1)
			continue;
		ssize_t r = read(fd, follow_buf + follow_len, sizeof(follow_buf) - 1 - (size_t)follow_len);
		if (r <= 0)
			return -1;
		follow_len += (int)r;
		follow_buf[follow_len] = 0;
	}
}

// rtmirror -marks 0 -v following along; once it has compared its mirror
// with the kernel's dump (caught up), its output pipe.
static pid_t follow_start(int *fd)
{
	int out[2];
	if (pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		char *argv[] = {"/sbin/rtmirror", "-marks", "0", "-v", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	follow_len = 0;
	follow_buf[0] = 0;
	*fd = out[0];
	CHECK(follow_flags(out[0], "rtmirror: mirrored", "", 15000) >= 0);
	return pid;
}

// Stops the client at its next mark, where it compares its mirror once
// more: that last verdict must be a match, with no order fault on the way.
static void follow_stop(pid_t pid, int fd)
{
	kill(pid, SIGUSR1);
	for (ssize_t r; (r = read(fd, follow_buf + follow_len,
				  sizeof(follow_buf) - 1 - (size_t)follow_len)) > 0;)
		follow_len += (int)r;
	follow_buf[follow_len] = 0;
	close(fd);
	int status = -1;
	waitpid(pid, &status, 0);
	const char *last = NULL;
	for (const char *p = strstr(follow_buf, "rtmirror: "); p != NULL; p = strstr(p + 1, "rtmirror: "))
		if (strncmp(p, "rtmirror: matches", 17) == 0 || strncmp(p, "rtmirror: differs from", 22) == 0)
			last = p;
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0 && last != NULL &&
		       strncmp(last, "rtmirror: matches", 17) == 0 &&
		       strstr(follow_buf, "order:") == NULL,
	       "client %#x: %.300s", status, last != NULL ? last : follow_buf);
	if (t_failed())
		printf("%s\n", follow_buf);
}

static void case_address_over_neighbour(void)
{
	fxp0_up();
	CHECK_EQ(tcp_rtcfg("add route inet 192.0.2.90/32 type 9 unit fxp0 0 "
			   "lladdr 02:00:00:00:aa:90 nhflags 0x40\n"
			   "add route inet 192.0.2.91/32 type 9 unit fxp0 0 "
			   "lladdr 02:00:00:00:aa:91 nhflags 0x40\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.90 "), 1);
	int fd = -1;
	pid_t pid = follow_start(&fd);
	T_REQUIRE(pid > 0);
	CHECK_EQ(tcp_rtcfg("add address fxp0 0 inet 192.0.2.90/24\n"
			   "delete route inet 192.0.2.91/32 type 9 unit fxp0 0 unicast\n"),
		 0);
	CHECK_EQ(dump_has("Addr 192.0.2.90 "), 0);
	long taken = follow_flags(fd, "op 3 route inet 192.0.2.90/32 ", "sender", 15000);
	long gone = follow_flags(fd, "op 3 route inet 192.0.2.91/32 ", "sender", 15000);
	CHECKF(taken >= 0 && (taken & 0x200), "the taken neighbour's delete: flags %#lx", taken);
	CHECKF(gone >= 0 && !(gone & 0x200), "a deleted neighbour's delete: flags %#lx", gone);
	follow_stop(pid, fd);
	CHECK_EQ(tcp_rtcfg("delete address fxp0 0 inet 192.0.2.90/24\n"), 0);
	fxp0_back();
}

static int dump_count(const char *what)
{
	static char buf[8192];
	size_t len = sizeof buf;
	if (sysctlbyname("net.link.ether.inet.arp_dump", buf, &len, NULL, 0) != 0 || len == 0)
		return -1;
	buf[len - 1] = 0;
	int n = 0;
	for (const char *p = strstr(buf, what); p != NULL; p = strstr(p + 1, what))
		n++;
	return n;
}

// An address still being resolved on fxp0.0 (a datagram sent to it waits)
// that a daemon then names a neighbour on fxp1.0, in the same table: the
// new entry's host route comes, then the delete of the old attempt's, of
// the same prefix and type but on the other unit. A client following
// along keeps the new one.
static void case_neighbour_on_another_unit(void)
{
	fxp0_up();
	CHECK_EQ(tcp_rtcfg("add unit fxp1 0\nadd family fxp1 0 inet\n"
			   "add address fxp1 0 inet 192.0.200.1/16\n"),
		 0);
	// The attempt waits on the retry queue until the neighbour is named.
	int intvl = get_int("net.link.ether.inet.retrans_intvl");
	CHECK_OK(set_int("net.link.ether.inet.retrans_intvl", 36000));
	struct {
		uint8_t len, family;
		uint16_t port;
		uint8_t addr[4], zero[8];
	} to = {16, AF_INET, (uint16_t)(9 << 8), {192, 0, 2, 150}, {0}};
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	T_REQUIRE(s >= 0);
	CHECKF(sendto(s, "x", 1, 0, (const struct sockaddr *)&to, sizeof to) == 1, "sendto errno %d",
	       errno);
	close(s);
	CHECK_EQ(dump_has("Addr 192.0.2.150 "), 4);
	int fd = -1;
	pid_t pid = follow_start(&fd);
	T_REQUIRE(pid > 0);
	CHECK_EQ(tcp_rtcfg("add route inet 192.0.2.150/32 type 9 unit fxp1 0 "
			   "lladdr 02:00:00:00:aa:50 nhflags 0x40\n"),
		 0);
	CHECK_EQ(dump_count("Addr 192.0.2.150 "), 1);
	CHECK_EQ(dump_has("Addr 192.0.2.150 "), 1);
	CHECK(follow_flags(fd, "op 3 route inet 192.0.2.150/32 ", "sender", 15000) >= 0);
	follow_stop(pid, fd);
	CHECK_OK(set_int("net.link.ether.inet.retrans_intvl", intvl));
	CHECK_EQ(tcp_rtcfg("delete route inet 192.0.2.150/32 type 9 unit fxp1 0 unicast\n"
			   "delete address fxp1 0 inet 192.0.200.1/16\n"
			   "delete family fxp1 0 inet\ndelete unit fxp1 0\n"),
		 0);
	fxp0_back();
}

static const struct t_case cases[] = {
    {"defaults", case_defaults},
    {"aging_timer", case_aging_timer},
    {"refused_writes", case_refused_writes},
    {"stats", case_stats},
    {"dump", case_dump},
    {"static_neighbour", case_static_neighbour},
    {"published_over_neighbour", case_published_over_neighbour},
    {"late_client", case_late_client},
    {"clone_beside_local", case_clone_beside_local},
    {"address_over_neighbour", case_address_over_neighbour},
    {"neighbour_on_another_unit", case_neighbour_on_another_unit},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
