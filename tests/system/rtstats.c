// Statistics requests from user space in the plain-structure form: a
// daemon creates, reads, clears and deletes its routing sockets' message
// counters (type 26), reads those of another process summed over its
// sockets, reads a route's counters (type 4) from routes rtcfg made, and
// reads and clears fxp0's device and unit counters (types 15, 16), its
// alarm state (20) and family counters (70).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define AF_ROUTE 17

static int route_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	return s;
}

// Writes len bytes; 0 or the write's errno.
static int put(int s, const void *b, uint32_t len)
{
	errno = 0;
	return write(s, b, len) == (ssize_t)len ? 0 : errno;
}

// One reply, or -1 when none comes.
static int reply(int s, unsigned char *b, int size, int ms)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(s, b, (size_t)size);
}

// --- Routing-socket counters (type 26) -------------------------------------------------

struct ss_req {
	uint8_t op, cls, type, version;
	uint16_t hdrlen;
	uint32_t len, pid;
};

static int ss_send(int s, struct ss_req r)
{
	unsigned char b[64] = {0};
	uint32_t len = r.len != 0 ? r.len : 32;
	uint16_t hl = r.hdrlen != 0 ? r.hdrlen : 32;
	b[4] = r.version != 0 ? r.version : 99;
	b[5] = 26;
	b[6] = r.op;
	memcpy(b + 8, &len, 4);
	uint32_t seq = 0x2600 + r.op;
	memcpy(b + 12, &seq, 4);
	memcpy(b + 20, &hl, 2);
	b[22] = r.cls;
	b[23] = r.type;
	memcpy(b + 28, &r.pid, 4);
	return put(s, b, len);
}

// One operation's entry of a 432-byte reply.
struct ss_ent {
	uint32_t max_out, max_in;
	uint64_t out_count, in_count, out_bytes, in_bytes;
};

// Gets class cls, type 26 of the socket (pid 0) or a process; 0 with the
// entries, or the errno.
static int ss_get(int s, uint8_t cls, uint32_t pid, struct ss_ent e[10])
{
	struct ss_req r = {4, cls, 26, 0, 0, 0, pid};
	int err = ss_send(s, r);
	if (err != 0)
		return err;
	unsigned char b[512];
	int n = reply(s, b, sizeof b, 5000);
	CHECKF(n == 432, "counters reply: %d bytes", n);
	if (n != 432)
		return -1;
	uint16_t hl, dl;
	uint32_t len, seq;
	memcpy(&len, b + 8, 4);
	memcpy(&seq, b + 12, 4);
	memcpy(&hl, b + 20, 2);
	memcpy(&dl, b + 24, 2);
	CHECKF(b[4] == 99 && b[5] == 26 && b[6] == 4 && len == 432 && seq == 0x2604 && hl == 32 &&
		   dl == 400 && b[22] == cls && b[23] == 26,
	       "reply header: v%u t%u op%u len %u seq %x hl %u dl %u cls %u type %u", b[4], b[5],
	       b[6], len, seq, hl, dl, b[22], b[23]);
	memcpy(e, b + 32, 400);
	return 0;
}

static void case_socket_counters(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	struct ss_ent e[10];
	CHECK_EQ(ss_get(s, 0, 0, e), ENOENT);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 1}), 0);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 1}), EALREADY);
	T_REQUIRE(ss_get(s, 0, 0, e) == 0);
	// Counted from the second create on: it and this get; the refused
	// create also as a handler error (class 2).
	CHECKF(e[1].in_count == 1 && e[4].in_count == 1 && e[4].max_in == 32 &&
		   e[4].in_bytes == 32,
	       "class 0: create %llu get %llu max %u bytes %llu",
	       (unsigned long long)e[1].in_count, (unsigned long long)e[4].in_count, e[4].max_in,
	       (unsigned long long)e[4].in_bytes);
	T_REQUIRE(ss_get(s, 2, 0, e) == 0);
	CHECKF(e[1].in_count == 1 && e[4].in_count == 0, "class 2: create %llu get %llu",
	       (unsigned long long)e[1].in_count, (unsigned long long)e[4].in_count);
	// Classes 0-3 and types 0-97 exist.
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 4, .cls = 4, .type = 26}), EINVAL);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 4, .cls = 0, .type = 98}), EINVAL);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 6}), 0);
	T_REQUIRE(ss_get(s, 0, 0, e) == 0);
	CHECKF(e[1].in_count == 0 && e[6].in_count == 0 && e[4].in_count == 1,
	       "after clear: create %llu clear %llu get %llu", (unsigned long long)e[1].in_count,
	       (unsigned long long)e[6].in_count, (unsigned long long)e[4].in_count);
	// Lengths and operations.
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 4, .hdrlen = 24}), EINVAL);
	// An old header of 24 bytes has no process field: the socket's own.
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 4, .type = 26, .version = 98, .hdrlen = 24,
					     .len = 24}),
		 0);
	unsigned char b[512];
	CHECK_EQ(reply(s, b, sizeof b, 5000), 432);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 4, .hdrlen = 40}), EMSGSIZE);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 2}), EOPNOTSUPP);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 3}), 0);
	CHECK_EQ(ss_get(s, 0, 0, e), ENOENT);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 3}), ENOENT);
	close(s);
}

// A child with two sockets with counters: one get on the first, two on
// the second. The parent reads their sum by the child's process id.
static void case_process_counters(void)
{
	int go[2], done[2];
	T_REQUIRE(pipe(go) == 0 && pipe(done) == 0);
	pid_t child = fork();
	if (child == 0) {
		int a = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
		int b = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
		struct ss_ent e[10];
		int bad = ss_send(a, (struct ss_req){.op = 1}) != 0 ||
			  ss_send(b, (struct ss_req){.op = 1}) != 0 || ss_get(a, 0, 0, e) != 0 ||
			  ss_get(b, 0, 0, e) != 0 || ss_get(b, 0, 0, e) != 0;
		char c = bad ? 'x' : 'k';
		write(go[1], &c, 1);
		read(done[0], &c, 1);
		_exit(0);
	}
	char c = 0;
	read(go[0], &c, 1);
	CHECKF(c == 'k', "child set-up: %c", c);
	int s = route_socket();
	struct ss_ent e[10];
	T_REQUIRE(ss_get(s, 0, (uint32_t)child, e) == 0);
	CHECKF(e[4].in_count == 3 && e[4].max_in == 32 && e[4].in_bytes == 96 &&
		   e[4].out_count == 3 && e[4].max_out == 432,
	       "sum: gets %llu max in %u bytes %llu out %llu max out %u",
	       (unsigned long long)e[4].in_count, e[4].max_in, (unsigned long long)e[4].in_bytes,
	       (unsigned long long)e[4].out_count, e[4].max_out);
	// Every socket of the child has counters already.
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 1, .pid = (uint32_t)child}), EALREADY);
	// A process without routing sockets.
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 4, .type = 26, .pid = 1}), ENOENT);
	// Another process's counters are root's to read.
	pid_t user = fork();
	if (user == 0) {
		if (setuid(1001) != 0)
			_exit(126);
		int u = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
		_exit(ss_send(u, (struct ss_req){.op = 4, .type = 26, .pid = (uint32_t)child}));
	}
	int status = -1;
	waitpid(user, &status, 0);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == EPERM, "ordinary user: %d", status);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 3, .pid = (uint32_t)child}), 0);
	CHECK_EQ(ss_get(s, 0, (uint32_t)child, e), ENOENT);
	write(done[1], "q", 1);
	waitpid(child, &status, 0);
	close(s);
}

// --- Route counters (type 4) -----------------------------------------------------------

// rtcfg's output of the last run.
static char out_buf[16384];

static int rtcfg(const char *script)
{
	int in[2], o[2];
	if (pipe(in) != 0 || pipe(o) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(o[1], 1);
		close(in[1]);
		close(o[0]);
		char *argv[] = {"/sbin/rtcfg", "-idr", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(o[1]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int n = 0;
	for (ssize_t r; (r = read(o[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n)) > 0;)
		n += (int)r;
	out_buf[n] = 0;
	close(o[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

struct rs_req {
	uint8_t op, version, af, sel;
	uint16_t hdrlen, plen, stflags, engine;
	uint8_t addr[4];
};

static int rs_send(int s, struct rs_req r)
{
	unsigned char b[64] = {0};
	uint16_t hl = r.hdrlen != 0 ? r.hdrlen : 48;
	uint32_t len = hl + 4u * ((r.plen + 31u) / 32u);
	if (len < 48)
		len = 48;
	b[4] = r.version != 0 ? r.version : 101;
	b[5] = 4;
	b[6] = r.op != 0 ? r.op : 4;
	memcpy(b + 8, &len, 4);
	uint32_t seq = 0x400;
	memcpy(b + 12, &seq, 4);
	memcpy(b + 20, &hl, 2);
	b[23] = r.sel != 0 ? r.sel : 1;
	b[28] = r.af != 0 ? r.af : 2;
	b[29] = 1;
	memcpy(b + 34, &r.plen, 2);
	memcpy(b + 42, &r.engine, 2);
	memcpy(b + 44, &r.stflags, 2);
	if (r.plen != 0 && hl + 4u <= sizeof b)
		memcpy(b + hl, r.addr, 4);
	return put(s, b, len);
}

// The reply to a route statistics request for a /24: its fixed fields.
static void expect_reply(int s, int op, const uint8_t addr[3])
{
	unsigned char b[256];
	int n = reply(s, b, sizeof b, 5000);
	CHECKF(n == 88, "route statistics reply: %d bytes", n);
	if (n != 88)
		return;
	uint32_t len;
	uint16_t hl, plen;
	memcpy(&len, b + 8, 4);
	memcpy(&hl, b + 20, 2);
	memcpy(&plen, b + 34, 2);
	CHECKF(b[4] == 101 && b[5] == 4 && b[6] == op && len == 88 && hl == 48 && b[23] == 1 &&
		   b[28] == 2 && plen == 24 && b[40] == 36,
	       "header: v%u t%u op%u len %u hl %u sel %u af %u plen %u reclen %u", b[4], b[5],
	       b[6], len, hl, b[23], b[28], plen, b[40]);
	CHECKF(memcmp(b + 48, addr, 3) == 0 && b[51] == 0, "prefix %u.%u.%u.%u", b[48], b[49],
	       b[50], b[51]);
	uint64_t bytes, packets;
	memcpy(&bytes, b + 52, 8);
	memcpy(&packets, b + 60, 8);
	CHECKF(bytes == 0 && packets == 0 && b[84] == 1, "record: %llu bytes %llu packets valid %u",
	       (unsigned long long)bytes, (unsigned long long)packets, b[84]);
}

static void case_route_counters(void)
{
	T_REQUIRE(rtcfg("add route inet 10.81.0.0/24 discard flags 8\n"
			"add route inet 10.82.0.0/24 discard\n") == 0);
	int s = route_socket();
	static const uint8_t counted[3] = {10, 81, 0};
	CHECK_EQ(rs_send(s, (struct rs_req){.plen = 24, .addr = {10, 81, 0, 0}}), 0);
	expect_reply(s, 4, counted);
	CHECK_EQ(rs_send(s, (struct rs_req){.op = 5, .plen = 16, .addr = {10, 81, 0, 0}}), 0);
	expect_reply(s, 5, counted);
	// A route without counters, and none at all.
	CHECK_EQ(rs_send(s, (struct rs_req){.plen = 24, .addr = {10, 82, 0, 0}}), EPROTONOSUPPORT);
	CHECK_EQ(rs_send(s, (struct rs_req){.plen = 24, .addr = {10, 83, 0, 0}}), ENOENT);
	// Refusals.
	CHECK_EQ(rs_send(s, (struct rs_req){.hdrlen = 24, .plen = 24, .addr = {10, 81, 0, 0}}),
		 EINVAL);
	int old = rs_send(s, (struct rs_req){.version = 100, .hdrlen = 24});
	CHECKF(old != EINVAL && old != EMSGSIZE, "version 100, 24-byte header: %d", old);
	if (old == 0)
		(void)reply(s, (unsigned char[256]){0}, 256, 2000);
	CHECK_EQ(rs_send(s, (struct rs_req){.op = 1, .plen = 24, .addr = {10, 81, 0, 0}}),
		 EOPNOTSUPP);
	CHECK_EQ(rs_send(s, (struct rs_req){.af = 76, .plen = 24, .addr = {10, 81, 0, 0}}),
		 ENOPROTOOPT);
	CHECK_EQ(rs_send(s, (struct rs_req){.plen = 24, .stflags = 2, .addr = {10, 81, 0, 0}}),
		 EINVAL);
	CHECK_EQ(reply(s, (unsigned char[256]){0}, 256, 300), -1);
	close(s);
	CHECK_EQ(rtcfg("delete route inet 10.81.0.0/24\ndelete route inet 10.82.0.0/24\n"), 0);
}

// --- Next-hop counters (type 21) ------------------------------------------------------

// The number after the k-th "key" in rtcfg's output, or -1.
static long long after(const char *key, int k)
{
	const char *p = out_buf;
	for (int i = 0; p != NULL && i <= k; i++) {
		p = strstr(p, key);
		if (p != NULL && i < k)
			p++;
	}
	return p != NULL ? (long long)strtoul(p + strlen(key), NULL, 10) : -1;
}

struct nh_counts {
	long long bytes, packets;
};

// Reads a next hop's counters through rtcfg; 0, or rtcfg's status.
static int nh_read(const char *what, struct nh_counts *c)
{
	char script[160];
	snprintf(script, sizeof script, "get nhstats inet %s\n", what);
	int r = rtcfg(script);
	c->bytes = after(" bytes ", 0);
	c->packets = after(" packets ", 0);
	CHECKF(r == 0 && c->bytes >= 0 && c->packets >= 0, "get nhstats %s: %d %s", what, r,
	       out_buf);
	return r;
}

// Two gateway next hops on fxp0 (awaiting resolution, kind 6, as no peer
// answers; read as unicast ones) and a route's list over them, read
// through rtcfg (type 21 in the IDR form): each member's counters, the
// two summed in one request with a member named twice, the list by its
// index, and the refusals a daemon can meet. No traffic passes: the
// counters read are zero.
static void case_nexthop_counters(void)
{
	T_REQUIRE(rtcfg("change device fxp0 flags 0\nadd unit fxp0 0\nadd family fxp0 0 inet\n"
			"add address fxp0 0 inet 192.0.2.2/24\n"
			"add nexthop inet unicast unit fxp0 0 via 192.0.2.1\n"
			"add nexthop inet unicast unit fxp0 0 via 192.0.2.3\n") == 0);
	long long a = after("add nexthop index ", 0), b = after("add nexthop index ", 1);
	CHECKF(a > 0 && b > 0 && a != b, "gateways' next hops %lld %lld", a, b);
	if (t_failed()) {
		printf("%s", out_buf);
		return;
	}
	char script[256];
	snprintf(script, sizeof script, "add route inet 198.51.100.0/24 members %lld,%lld\n", a, b);
	T_REQUIRE(rtcfg(script) == 0);
	long long l = after(" nh type 3 index ", 0);
	CHECKF(l > 0, "the route's list: %s", out_buf);
	if (t_failed())
		return;
	char what[160];
	struct nh_counts ca, cb, sum, list;
	char want[64];
	snprintf(what, sizeof what, "unicast index %lld", a);
	nh_read(what, &ca);
	snprintf(want, sizeof want, " index %lld mode", a);
	CHECKF(strstr(out_buf, want) != NULL, "reply names another next hop: %s", out_buf);
	snprintf(what, sizeof what, "unicast index %lld", b);
	nh_read(what, &cb);
	CHECKF(ca.packets == 0 && ca.bytes == 0 && cb.packets == 0 && cb.bytes == 0,
	       "new next hops counted %lld/%lld %lld/%lld", ca.packets, ca.bytes, cb.packets,
	       cb.bytes);
	// The members named in one request, summed (mode 1); a member named
	// twice sums once.
	snprintf(what, sizeof what, "unilist members %lld,%lld,%lld flags 1", a, b, a);
	nh_read(what, &sum);
	CHECKF(sum.packets == ca.packets + cb.packets && sum.bytes == ca.bytes + cb.bytes,
	       "sum %lld/%lld, members %lld+%lld/%lld+%lld", sum.packets, sum.bytes, ca.packets,
	       cb.packets, ca.bytes, cb.bytes);
	// The list itself by its index.
	snprintf(what, sizeof what, "unilist index %lld", l);
	int r = nh_read(what, &list);
	CHECKF(r == 0, "the list by index: %s", out_buf);
	// Refusals: nothing at an index, a list named as a unicast next hop,
	// a reserved mode bit, another operation.
	snprintf(script, sizeof script, "get nhstats inet unicast index 1048000\n");
	CHECKF(rtcfg(script) == 1 && strstr(out_buf, "error 2 ") != NULL, "no next hop: %s", out_buf);
	snprintf(script, sizeof script, "get nhstats inet unicast index %lld\n", l);
	CHECKF(rtcfg(script) == 1 && strstr(out_buf, "error ") != NULL, "a list as unicast: %s",
	       out_buf);
	snprintf(script, sizeof script, "get nhstats inet unicast index %lld flags 4\n", a);
	CHECKF(rtcfg(script) == 1 && strstr(out_buf, "error 22 ") != NULL, "mode 4: %s", out_buf);
	snprintf(script, sizeof script, "get nhstats inet unicast\n");
	CHECKF(rtcfg(script) == 1 && strstr(out_buf, "error 39 ") != NULL, "no index: %s", out_buf);
	snprintf(script, sizeof script,
		 "delete route inet 198.51.100.0/24\ndelete nexthop inet unicast index %lld\n"
		 "delete nexthop inet unicast index %lld\n",
		 a, b);
	CHECKF(rtcfg(script) == 0, "unconfig: %s", out_buf);
}

// --- Route-class counters (type 29) ---------------------------------------------------

struct cs_req {
	uint8_t op, kind, af, version;
	uint16_t hdrlen, cls;
	uint32_t len, unit, index;
	const char *dev, *name;
	int devlen;   // -1: the name's length with its NUL
};

static uint32_t pad4(uint32_t n)
{
	return (n + 3u) & ~3u;
}

static int cs_send(int s, struct cs_req r)
{
	unsigned char b[2100] = {0};
	uint16_t hl = r.hdrlen != 0 ? r.hdrlen : 48;
	uint32_t dl = r.dev != NULL ? (r.devlen >= 0 ? (uint32_t)r.devlen : strlen(r.dev) + 1) : 0;
	uint32_t cl = r.name != NULL ? (uint32_t)strlen(r.name) + 1 : 0;
	uint32_t len = r.len != 0 ? r.len : hl + pad4(dl) + pad4(cl);
	b[4] = r.version != 0 ? r.version : 100;
	b[5] = 29;
	b[6] = r.op != 0 ? r.op : 4;
	memcpy(b + 8, &len, 4);
	uint32_t seq = 0x2900;
	memcpy(b + 12, &seq, 4);
	memcpy(b + 20, &hl, 2);
	memcpy(b + 24, &r.unit, 4);
	memcpy(b + 28, &r.cls, 2);
	memcpy(b + 32, &r.index, 4);
	b[36] = r.af != 0 ? r.af : 2;
	b[37] = (uint8_t)dl;
	b[38] = (uint8_t)cl;
	b[39] = r.kind != 0 ? r.kind : 1;
	if (hl + pad4(dl) + pad4(cl) <= sizeof b) {
		if (r.dev != NULL)
			memcpy(b + hl, r.dev, strlen(r.dev) < dl ? strlen(r.dev) : dl);
		if (r.name != NULL)
			memcpy(b + hl + pad4(dl), r.name, cl);
	}
	return put(s, b, len <= sizeof b ? len : (uint32_t)sizeof b);
}

// Route-class requests on fxp0: its inet family keeps no route-class
// accounting (no family flag 0x100, 0x2000 or 0x4000), so each kind
// answers ENOENT, named classes too; the refusals of the lengths, names,
// operations and interfaces.
static void case_class_counters(void)
{
	(void)rtcfg("change device fxp0 flags 0\nadd unit fxp0 0\nadd family fxp0 0 inet\n");
	CHECK_EQ(rtcfg("add name 1 0 gold\n"), 0);
	long long gold = after("name table 1 id ", 0);
	CHECKF(gold > 0, "class id: %s", out_buf);
	int s = route_socket();
	for (uint8_t kind = 1; kind <= 3; kind++)
		CHECK_EQ(cs_send(s, (struct cs_req){.kind = kind, .dev = "fxp0", .devlen = -1}),
			 ENOENT);
	// By the unit's index (the rtcfg get prints it).
	CHECK_EQ(rtcfg("get unit fxp0 0\n"), 0);
	long long idx = after("unit fxp0.0 index ", 0);
	CHECKF(idx > 0, "unit index: %s", out_buf);
	CHECK_EQ(cs_send(s, (struct cs_req){.index = (uint32_t)idx, .devlen = -1}), ENOENT);
	CHECK_EQ(cs_send(s, (struct cs_req){.dev = "fxp0", .name = "gold", .devlen = -1}), ENOENT);
	CHECK_EQ(cs_send(s, (struct cs_req){.dev = "fxp0", .cls = (uint16_t)gold, .devlen = -1}),
		 ENOENT);
	CHECK_EQ(cs_send(s, (struct cs_req){.dev = "fxp0", .name = "lead", .devlen = -1}), ENOENT);
	CHECK_EQ(cs_send(s, (struct cs_req){.op = 6, .dev = "fxp0", .devlen = -1}), ENOENT);
	// Refusals.
	CHECK_EQ(cs_send(s, (struct cs_req){.devlen = -1}), EINVAL);
	CHECK_EQ(cs_send(s, (struct cs_req){.dev = "nodev9", .devlen = -1}), ENXIO);
	CHECK_EQ(cs_send(s, (struct cs_req){.dev = "fxp0", .unit = 77, .devlen = -1}), ENXIO);
	CHECK_EQ(cs_send(s, (struct cs_req){.dev = "fxp0", .devlen = 4}), EINVAL);
	// An old header without the request's fields.
	CHECK_EQ(cs_send(s, (struct cs_req){.version = 99, .hdrlen = 24, .dev = "fxp0", .devlen = -1}),
		 EINVAL);
	CHECK_EQ(cs_send(s, (struct cs_req){.len = 2052, .dev = "fxp0", .devlen = -1}), EMSGSIZE);
	CHECK_EQ(cs_send(s, (struct cs_req){.len = 40, .dev = "fxp0", .devlen = -1}), EMSGSIZE);
	CHECK_EQ(cs_send(s, (struct cs_req){.op = 1, .dev = "fxp0", .devlen = -1}), EOPNOTSUPP);
	CHECK_EQ(reply(s, (unsigned char[256]){0}, 256, 300), -1);
	close(s);
	char script[64];
	snprintf(script, sizeof script, "delete name 1 %lld gold\n", gold);
	CHECK_EQ(rtcfg(script), 0);
}


// --- Interface alarms and statistics (types 20, 15, 16, 70) -------------------------

// A request of type t: a header of hl bytes with the fields set by the
// caller in b, then the device name (its length byte or word at nl_off).
static int if_send(int s, unsigned char *b, int version, int t, int op, uint16_t hl,
		   const char *name, int nl_off, int wide)
{
	uint32_t nl = name != NULL ? (uint32_t)strlen(name) + 1 : 0;
	uint32_t len = hl + ((nl + 3) & ~3u);
	b[4] = (uint8_t)version;
	b[5] = (uint8_t)t;
	b[6] = (uint8_t)op;
	memcpy(b + 8, &len, 4);
	uint32_t seq = 0x1500u + (uint32_t)t;
	memcpy(b + 12, &seq, 4);
	memcpy(b + 20, &hl, 2);
	if (name != NULL) {
		if (wide)
			memcpy(b + nl_off, &(uint16_t){(uint16_t)nl}, 2);
		else
			b[nl_off] = (uint8_t)nl;
		memcpy(b + hl, name, nl);
	}
	return put(s, b, len);
}

static int dev_stats(int s, int op, uint8_t kind, uint16_t eflags, uint16_t engine)
{
	unsigned char b[128] = {0};
	b[28] = kind;
	memcpy(b + 46, &engine, 2);
	memcpy(b + 48, &eflags, 2);
	return if_send(s, b, 99, 15, op, 52, "fxp0", 31, 0);
}

static int unit_stats(int s, int op, uint8_t kind)
{
	unsigned char b[128] = {0};
	b[38] = kind;
	return if_send(s, b, 100, 16, op, 72, "fxp0", 41, 0);
}

// Device and unit counters of fxp0 (the kernel's own blocks, the driver
// having no statistics operation), a clear giving snapshots beside them,
// the alarm state, family statistics (family 50 only), and the refusals.
static void case_interface_counters(void)
{
	// Earlier cases may have made the unit and family already.
	(void)rtcfg("change device fxp0 flags 0\nadd unit fxp0 0\nadd family fxp0 0 inet\n");
	int s = route_socket();
	unsigned char b[2048];
	CHECK_EQ(dev_stats(s, 4, 1, 0, 0), 0);
	int n = reply(s, b, sizeof b, 5000);
	// Header, "fxp0" in 8 bytes, blocks A, B and C.
	CHECKF(n == 52 + 8 + 124 + 96 + 24, "device counters: %d bytes", n);
	uint32_t seq;
	memcpy(&seq, b + 12, 4);
	CHECKF(b[5] == 15 && b[6] == 4 && seq == 0x150f && b[28] == 1 && b[31] == 5 &&
		   b[32] == 124 && b[33] == 0 && b[34] == 96 && b[36] == 24 &&
		   strcmp((char *)b + 52, "fxp0") == 0,
	       "device reply: type %u op %u seq %#x kind %u name %u lengths %u %u %u %u", b[5], b[6],
	       seq, b[28], b[31], b[32], b[33], b[34], b[36]);
	CHECK_EQ(dev_stats(s, 6, 1, 0, 0), 0);
	CHECK_EQ(reply(s, b, sizeof b, 300), -1);
	CHECK_EQ(dev_stats(s, 4, 1, 3, 1023), 0);
	n = reply(s, b, sizeof b, 5000);
	CHECKF(n == 52 + 8 + 2 * (124 + 96 + 24) && b[33] == 124 && b[35] == 96 && b[37] == 24,
	       "after a clear: %d bytes, snapshots %u %u %u", n, b[33], b[35], b[37]);
	CHECK_EQ(dev_stats(s, 4, 2, 0, 0), EPROTONOSUPPORT);
	CHECK_EQ(dev_stats(s, 4, 1, 1, 5), EINVAL);
	CHECK_EQ(dev_stats(s, 4, 1, 3, 0), EINVAL);
	CHECK_EQ(dev_stats(s, 2, 1, 0, 0), EOPNOTSUPP);
	// The unit's counters: its own live block.
	CHECK_EQ(unit_stats(s, 4, 1), 0);
	n = reply(s, b, sizeof b, 5000);
	uint32_t unit, idx;
	memcpy(&unit, b + 28, 4);
	memcpy(&idx, b + 32, 4);
	CHECKF(n == 72 + 8 + 124 && b[5] == 16 && unit == 0 && idx != 0 && b[42] == 124 &&
		   b[43] == 0,
	       "unit reply: %d bytes, unit %u index %u lengths %u %u", n, unit, idx, b[42], b[43]);
	CHECK_EQ(unit_stats(s, 6, 1), 0);
	CHECK_EQ(unit_stats(s, 4, 1), 0);
	n = reply(s, b, sizeof b, 5000);
	CHECKF(n == 72 + 8 + 2 * 124 && b[43] == 124, "unit after a clear: %d bytes", n);
	CHECK_EQ(unit_stats(s, 6, 3), EINVAL);
	CHECK_EQ(unit_stats(s, 1, 1), EOPNOTSUPP);
	// The alarm state: none from a device without a status answer.
	unsigned char a[128] = {0};
	CHECK_EQ(if_send(s, a, 101, 20, 4, 48, "fxp0", 36, 1), 0);
	n = reply(s, b, sizeof b, 5000);
	uint16_t kind;
	memcpy(&kind, b + 26, 2);
	CHECKF(n == 48 + 8 + 124 && b[5] == 20 && kind == 0, "alarm reply: %d bytes kind %u", n,
	       kind);
	memset(a, 0, sizeof a);
	CHECK_EQ(if_send(s, a, 101, 20, 6, 48, "fxp0", 36, 1), EOPNOTSUPP);
	// Family statistics: only family 50, and fxp0.0 has none.
	unsigned char f[64] = {0};
	memcpy(f + 32, &idx, 4);
	f[38] = 2;
	f[41] = 50;
	CHECK_EQ(if_send(s, f, 100, 70, 4, 48, NULL, 0, 0), ENOENT);
	f[41] = 2;
	CHECK_EQ(if_send(s, f, 100, 70, 4, 48, NULL, 0, 0), EOPNOTSUPP);
	CHECK_EQ(reply(s, b, sizeof b, 300), -1);
	close(s);
	// rtcfg's lines: the unit's counters printed, cleared; a unit that
	// does not exist and a line without its unit refused.
	CHECK_EQ(rtcfg("get ifstats fxp0 0\nclear ifstats fxp0 0\n"), 0);
	CHECKF(strstr(out_buf, "rtcfg: get ifstats fxp0 0: in ") != NULL &&
		   strstr(out_buf, " bytes out ") != NULL &&
		   strstr(out_buf, "rtcfg: clear ifstats fxp0 0: ok") != NULL,
	       "rtcfg said: %s", out_buf);
	CHECK(rtcfg("get ifstats fxp0 9\n") != 0);
	CHECKF(strstr(out_buf, "get ifstats fxp0 9: error ") != NULL, "rtcfg said: %s", out_buf);
	CHECK(rtcfg("get ifstats fxp0\n") != 0);
	CHECKF(strstr(out_buf, "cannot read the ifstats line") != NULL, "rtcfg said: %s", out_buf);
}

// The class (0 accepted or served, 1 refused before the handler, 2 failed
// by it) in which each written request is counted, under its own type and
// operation, read back with the socket's own counters of type 4.
static int ss_get_type(int s, uint8_t cls, uint8_t type, struct ss_ent e[10])
{
	int err = ss_send(s, (struct ss_req){.op = 4, .cls = cls, .type = type});
	if (err != 0)
		return err;
	unsigned char b[512];
	if (reply(s, b, sizeof b, 5000) != 432)
		return -1;
	memcpy(e, b + 32, 400);
	return 0;
}

static void case_request_classes(void)
{
	static const struct {
		const char *what;
		uint8_t op;
		int len, hdr_len, err;
		int d0, d1, d2;  // in counts added to classes 0, 1 and 2
	} rows[] = {
	    {"length field one short", 1, 48, 47, EINVAL, 0, 1, 0},
	    {"over 2048 bytes", 1, 2049, 2049, EMSGSIZE, 1, 1, 0},
	    {"operation 0", 0, 48, 48, EOPNOTSUPP, 0, 1, 0},
	    {"operation 10", 10, 48, 48, EOPNOTSUPP, 0, 0, 0},
	    {"add the handler refuses", 1, 48, 48, EINVAL, 1, 0, 1},
	    {"get the handler refuses", 4, 48, 48, EINVAL, 1, 0, 1},
	};
	static unsigned char b[2100];
	int s = route_socket();
	T_REQUIRE(s >= 0);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 1}), 0);
	for (int i = 0; i < T_COUNT(rows); i++) {
		struct ss_ent before[3][10], after[3][10];
		for (int c = 0; c < 3; c++)
			T_REQUIRE(ss_get_type(s, (uint8_t)c, 4, before[c]) == 0);
		memset(b, 0, sizeof b);
		b[4] = 101;
		b[5] = 4;
		b[6] = rows[i].op;
		uint32_t hl = (uint32_t)rows[i].hdr_len;
		memcpy(b + 8, &hl, 4);
		uint16_t fixed = 24;
		memcpy(b + 20, &fixed, 2);
		int err = put(s, b, (uint32_t)rows[i].len);
		CHECKF(err == rows[i].err, "%s: %s", rows[i].what, strerror(err));
		for (int c = 0; c < 3; c++)
			T_REQUIRE(ss_get_type(s, (uint8_t)c, 4, after[c]) == 0);
		int op = rows[i].op < 10 ? rows[i].op : 0;
		int d[3] = {rows[i].d0, rows[i].d1, rows[i].d2};
		for (int c = 0; c < 3; c++) {
			uint64_t got = after[c][op].in_count - before[c][op].in_count;
			CHECKF(got == (uint64_t)d[c], "%s: class %d counted %llu, want %d",
			       rows[i].what, c, (unsigned long long)got, d[c]);
			if (d[c] != 0)
				CHECKF(after[c][op].max_in >= (uint32_t)rows[i].len,
				       "%s: class %d largest %u", rows[i].what, c,
				       after[c][op].max_in);
		}
	}
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 3}), 0);
	close(s);
}

// Replies the writer does not read fill its own buffer: the request whose
// single reply finds no room fails with ENOBUFS (counted as refused), and
// once the writer reads, requests are answered again.
static void case_full_writer(void)
{
	int s = route_socket();
	T_REQUIRE(s >= 0);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 1}), 0);
	int ok = 0, err = 0;
	while (ok < 200 && (err = ss_send(s, (struct ss_req){.op = 4, .type = 26})) == 0)
		ok++;
	CHECKF(err == ENOBUFS && ok >= 32768 / 432 - 1 && ok <= 32768 / 432 + 1,
	       "%d replies queued, then %s", ok, strerror(err));
	unsigned char b[512];
	int n, read_back = 0;
	CHECK_OK(fcntl(s, F_SETFL, O_NONBLOCK));
	while ((n = (int)read(s, b, sizeof b)) == 432)
		read_back++;
	CHECK_EQ(read_back, ok);
	CHECK_OK(fcntl(s, F_SETFL, 0));
	struct ss_ent e[10];
	T_REQUIRE(ss_get(s, 1, 0, e) == 0);
	CHECKF(e[4].in_count == 1, "class 1 gets: %llu", (unsigned long long)e[4].in_count);
	CHECK_EQ(ss_send(s, (struct ss_req){.op = 3}), 0);
	close(s);
}

static const struct t_case cases[] = {
    {"socket_counters", case_socket_counters},
    {"process_counters", case_process_counters},
    {"route_counters", case_route_counters},
    {"nexthop_counters", case_nexthop_counters},
    {"class_counters", case_class_counters},
    {"interface_counters", case_interface_counters},
    {"request_classes", case_request_classes},
    {"full_writer", case_full_writer},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
