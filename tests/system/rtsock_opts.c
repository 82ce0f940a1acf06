// Routing-socket options at level 17, set and read as a daemon does: the
// version table, sequence numbers, sender ids, echo masks, permissions,
// subtypes, ifstate mode and tracing, with the refusals of each.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int route_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	return s;
}

static int set4(int s, int name, uint32_t v)
{
	return setsockopt(s, AF_ROUTE, name, &v, sizeof(v)) == 0 ? 0 : errno;
}

static int set8(int s, int name, uint64_t v)
{
	return setsockopt(s, AF_ROUTE, name, &v, sizeof(v)) == 0 ? 0 : errno;
}

static uint32_t get4(int s, int name)
{
	uint32_t v = 0xdeadbeef;
	u_int len = sizeof(v);
	if (getsockopt(s, AF_ROUTE, name, &v, &len) != 0)
		return 0xee000000u | (uint32_t)errno;
	return v;
}

static uint64_t get8(int s, int name)
{
	uint64_t v = 0;
	u_int len = sizeof(v);
	if (getsockopt(s, AF_ROUTE, name, &v, &len) != 0)
		return 0xee00000000000000ull | (uint64_t)errno;
	return v;
}

static int in_child(uid_t uid, int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (uid != 0 && setuid(uid) != 0)
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

// Expected header versions by message type, typed from the request
// path's description of its table.
static const char versions_text[] =
    "0:98 1:98 2:104 3:104 4:101 5:106 6:107 7:102 8:101 9:0 10:109 11:99 12:99 13:99 "
    "14:100 15:99 16:100 17:99 18:99 19:101 20:101 21:101 22:101 23:101 24:99 25:100 "
    "26:99 27:113 28:99 29:100 30:98 31:98 32:98 33:99 34:98 35:99 36:98 37:99 38:98 "
    "39:98 40:99 41:99 42:99 43:101 44:99 45:99 46:100 47:99 48:99 49:99 50:99 51:101 "
    "52:101 53:102 54:99 55:98 56:105 57:100 58:101 59:100 60:100 61:100 62:100 63:100 "
    "64:100 65:100 66:100 67:100 68:99 69:100 70:100 71:98 72:105 73:101 74:101 75:101 "
    "76:101 77:101 78:99 79:98 80:99 81:98 82:98 83:99 84:98 85:98 86:105 87:98 88:98 "
    "89:98 90:99 91:98 92:98 93:98 94:98 95:98 96:98 97:98";

static void case_versions(void)
{
	int want[98], n = 0;
	for (const char *p = versions_text; *p != 0;) {
		int t = 0, v = 0;
		while (*p >= '0' && *p <= '9')
			t = t * 10 + (*p++ - '0');
		p++;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		while (*p == ' ')
			p++;
		T_REQUIRE(t == n && t < 98);
		want[n++] = v;
	}
	T_REQUIRE(n == 98);
	int s = route_socket();
	unsigned char got[128];
	memset(got, 0xaa, sizeof(got));
	u_int len = sizeof(got);
	CHECK_OK(getsockopt(s, AF_ROUTE, 5, got, &len));
	CHECK_EQ(len, 99);
	CHECK_EQ(got[0], 98);
	for (int t = 0; t < 98; t++)
		CHECKF(got[t + 1] == want[t], "type %d: version %u, want %d", t, got[t + 1], want[t]);
	// A short buffer takes the head of the table; it cannot be set.
	len = 4;
	CHECK_OK(getsockopt(s, AF_ROUTE, 5, got, &len));
	CHECK_EQ(len, 4);
	CHECK_EQ(set4(s, 5, 1), ENOPROTOOPT);
	close(s);
}

static void case_refusals(void)
{
	int s = route_socket();
	unsigned char buf[240];
	memset(buf, 0, sizeof(buf));
	// Numbers outside the table and directions it refuses.
	static const int no_set[] = {0, 5, 18, 99, -1};
	for (unsigned i = 0; i < sizeof(no_set) / sizeof(no_set[0]); i++)
		CHECKF(set4(s, no_set[i], 0) == ENOPROTOOPT, "set %d", no_set[i]);
	static const int no_get[] = {0, 2, 8, 10, 11, 12, 13, 14, 16, 17, 18};
	for (unsigned i = 0; i < sizeof(no_get) / sizeof(no_get[0]); i++) {
		u_int len = sizeof(buf);
		CHECKF(getsockopt(s, AF_ROUTE, no_get[i], buf, &len) == -1 && errno == ENOPROTOOPT,
		       "get %d", no_get[i]);
	}
	// Every settable option wants its whole argument.
	static const struct {
		int name, size;
	} sizes[] = {{1, 8}, {2, 8}, {3, 4}, {4, 1}, {6, 8},   {7, 4},  {8, 4},  {9, 12},
		     {10, 240}, {11, 4}, {12, 4}, {13, 4}, {14, 4}, {15, 4}, {16, 4}, {17, 4}};
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		if (sizes[i].size == 1)
			continue;
		errno = 0;
		CHECKF(setsockopt(s, AF_ROUTE, sizes[i].name, buf, (u_int)sizes[i].size - 1) == -1 &&
			   errno == EINVAL,
		       "option %d with %d bytes: errno %d", sizes[i].name, sizes[i].size - 1, errno);
	}
	CHECK_ERR(setsockopt(s, AF_ROUTE, 4, buf, 0), EINVAL);
	// Another level.
	uint32_t v = 1;
	CHECK_ERR(setsockopt(s, AF_ROUTE + 1, 3, &v, sizeof(v)), EINVAL);
	u_int len = sizeof(v);
	CHECK_ERR(getsockopt(s, AF_ROUTE + 1, 3, &v, &len), EINVAL);
	// Multicast membership needs a protocol number.
	CHECK_EQ(set8(s, 2, 0), EPROTOTYPE);
	close(s);
	// With one: (unit index, op 1 join / 0 leave), refused before anything
	// is joined.
	s = socket(AF_ROUTE, SOCK_SEQPACKET, 2);
	T_REQUIRE(s >= 0);
	static const struct {
		uint32_t idx;
		uint16_t op;
		int err;
	} multi[] = {{0, 1, EINVAL}, {1, 2, EINVAL}, {0x7ffffff0u, 1, EADDRNOTAVAIL},
		     {0x7ffffff0u, 0, ENOENT}};
	for (unsigned i = 0; i < sizeof(multi) / sizeof(multi[0]); i++) {
		unsigned char arg[8] = {0};
		memcpy(arg, &multi[i].idx, 4);
		memcpy(arg + 4, &multi[i].op, 2);
		errno = 0;
		int r = setsockopt(s, AF_ROUTE, 2, arg, sizeof(arg));
		CHECKF(r == -1 && errno == multi[i].err, "membership %#x op %u: errno %d, want %d",
		       multi[i].idx, multi[i].op, errno, multi[i].err);
	}
	close(s);
}

static void case_plain_values(void)
{
	int s = route_socket();
	// The next sequence number.
	CHECK_EQ(set4(s, 3, 100), 0);
	CHECK_EQ(get4(s, 3), 100);
	// The echo mask.
	CHECK_EQ(set8(s, 6, 0x8000000000000004ull), 0);
	CHECK(get8(s, 6) == 0x8000000000000004ull);
	// The sender id, a privileged choice.
	uint8_t id = 9, got = 0;
	u_int len = 1;
	CHECK_OK(setsockopt(s, AF_ROUTE, 4, &id, 1));
	CHECK_OK(getsockopt(s, AF_ROUTE, 4, &got, &len));
	CHECK_EQ(got, 9);
	// Option 15: two bits, bit 0 read first.
	static const struct {
		uint32_t set, reads;
	} o15[] = {{3, 3}, {2, 0}, {1, 1}, {3, 1}, {0, 3}, {7, 3}, {2, 0}};
	for (unsigned i = 0; i < sizeof(o15) / sizeof(o15[0]); i++) {
		CHECK_EQ(set4(s, 15, o15[i].set), 0);
		CHECKF(get4(s, 15) == o15[i].reads, "after %u: %u", o15[i].set, get4(s, 15));
	}
	// Trace throttle: at most the record limit.
	CHECK_EQ(set4(s, 12, 50), 0);
	CHECK_EQ(set4(s, 12, 0x7fffffff), EINVAL);
	CHECK_EQ(set4(s, 12, 100), 0);
	CHECK_EQ(set4(s, 14, 0), 0);
	CHECK_EQ(set4(s, 17, 0), 0);
	close(s);
}

static void case_permissions(void)
{
	int s = route_socket();
	static const struct {
		int name;
		uint32_t v;
		int err;
	} rows[] = {
	    {8, 12, 0},  {8, 13, 0},  {8, 15, 0},      {8, 76, 0},  {8, 77, 0},  {8, 79, 0},
	    {8, 14, EINVAL}, {8, 0, EINVAL}, {8, 28, EINVAL}, {8, 0x10c, EINVAL}, {11, 12, 0},
	    {11, 63, 0}, {11, 13, EINVAL}, {11, 0, EINVAL}, {16, 48, 0}, {16, 60, 0},
	    {16, 50, EINVAL}, {16, 0, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		CHECKF(set4(s, rows[i].name, rows[i].v) == rows[i].err, "option %d = %u",
		       rows[i].name, rows[i].v);
	close(s);
}

static void case_listen_flags(void)
{
	int s = route_socket();
	uint64_t priv = get8(s, 1) & (1ull << 63);
	CHECK(priv != 0);
	CHECK_EQ(set8(s, 1, 1ull << 7), 0);
	CHECK_EQ(set8(s, 1, 1ull << 7), 0);
	CHECK(get8(s, 1) == (priv | 1ull << 7));
	// An index without a registration is dropped, not refused.
	CHECK_EQ(set8(s, 1, 1ull << 7 | 1ull << 26), 0);
	CHECK(get8(s, 1) == (priv | 1ull << 7));
	// Bit 37 never changes.
	CHECK_EQ(set8(s, 1, 1ull << 37), EINVAL);
	CHECK(get8(s, 1) == (priv | 1ull << 7));
	close(s);
}

struct subtype_arg {
	uint8_t index, action, reserved[2];
	uint64_t mask;
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct subtype_arg) == 12, "option 9 argument");

static int subtypes(int s, int index, int action, uint64_t mask)
{
	struct subtype_arg a = {(uint8_t)index, (uint8_t)action, {0, 0}, mask};
	return setsockopt(s, AF_ROUTE, 9, &a, sizeof(a)) == 0 ? 0 : errno;
}

static uint64_t subtypes_of(int s, int index)
{
	struct subtype_arg a = {(uint8_t)index, 0, {0, 0}, 0};
	u_int len = sizeof(a);
	if (getsockopt(s, AF_ROUTE, 9, &a, &len) != 0)
		return 0xee00000000000000ull | (uint64_t)errno;
	return a.mask;
}

static void case_subtypes(void)
{
	int s = route_socket();
	CHECK_EQ(subtypes(s, 35, 1, 4), EINVAL);
	CHECK(subtypes_of(s, 35) == (0xee00000000000000ull | EINVAL));
	CHECK_EQ(set8(s, 1, 1ull << 35 | 1ull << 0), 0);
	CHECK_EQ(subtypes(s, 35, 1, 4), 0);
	CHECK_EQ(subtypes(s, 35, 1, 0x10), 0);
	CHECK(subtypes_of(s, 35) == 0x14);
	CHECK_EQ(subtypes(s, 35, 2, 4), 0);
	CHECK_EQ(subtypes(s, 35, 9, 0xff), 0);
	CHECK(subtypes_of(s, 35) == 0x10);
	CHECK(subtypes_of(s, 0) == 0);
	close(s);
}

static int sockbuf_size(int s, int which)
{
	int v = -1;
	u_int len = sizeof(v);
	return getsockopt(s, SOL_SOCKET, which, &v, &len) == 0 ? v : -errno;
}

static void case_async_mode(void)
{
	int s = route_socket();
	CHECK_EQ(set8(s, 1, 1ull << 7 | 1ull << 13), 0);
	uint64_t flags = get8(s, 1);
	// Every other bit needs the ifstate bit.
	CHECK_EQ(set4(s, 7, 0x4), EINVAL);
	CHECK_EQ(get4(s, 7), 0);
	// An ordinary socket's buffers hold 32768 bytes each way.
	static const int bufs[] = {SO_SNDBUF, SO_RCVBUF};
	for (int i = 0; i < 2; i++)
		CHECK_EQ(sockbuf_size(s, bufs[i]), 32768);
	CHECK_EQ(set4(s, 7, 0x1), 0);
	CHECK_EQ(get4(s, 7), 1);
	// An ifstate socket's 524288.
	for (int i = 0; i < 2; i++)
		CHECK_EQ(sockbuf_size(s, bufs[i]), 524288);
	// The mask survives as the interests; subtypes are not for clients.
	CHECK(get8(s, 1) == flags);
	CHECK_EQ(subtypes(s, 7, 1, 1), EOPNOTSUPP);
	// Bits 36 and 37 are no interests.
	CHECK_EQ(set8(s, 1, flags | 1ull << 36), EINVAL);
	CHECK_EQ(set8(s, 1, flags | 1ull << 0), 0);
	CHECK_EQ(set4(s, 7, 0x5), 0);
	CHECK_EQ(get4(s, 7), 5);
	// Back to classic listening with the whole mask as listener nodes.
	CHECK_EQ(set4(s, 7, 0), 0);
	CHECK_EQ(get4(s, 7), 0);
	for (int i = 0; i < 2; i++)
		CHECK_EQ(sockbuf_size(s, bufs[i]), 32768);
	CHECK(get8(s, 1) == (flags | 1ull << 0));
	CHECK_EQ(subtypes(s, 0, 1, 1), 0);
	close(s);
}

static void case_trace_notify(void)
{
	int a = route_socket(), b = route_socket();
	CHECK_EQ(set4(b, 13, 1), EINVAL);
	CHECK_EQ(set4(a, 13, 0), 0);
	CHECK_EQ(set4(b, 13, 0), EEXIST);
	CHECK_EQ(set4(b, 13, 1), 0);
	CHECK_EQ(set4(a, 13, 1), EINVAL);
	CHECK_EQ(set4(a, 13, 0), 0);
	close(a);
	// The registration went with its socket.
	CHECK_EQ(set4(b, 13, 0), 0);
	CHECK_EQ(set4(b, 13, 1), 0);
	close(b);
}

// Each refusal that differs sets a bit.
static int user_options(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	uint8_t id = 1;
	errno = 0;
	bad |= (setsockopt(s, AF_ROUTE, 4, &id, 1) != -1 || errno != EPERM) << 0;
	bad |= (set4(s, 7, 0x1) != EPERM) << 1;
	bad |= (get4(s, 7) != 0) << 2;
	bad |= (set4(s, 7, 0) != 0) << 3;
	bad |= (set4(s, 3, 7) != 0 || get4(s, 3) != 7) << 4;
	bad |= (set8(s, 1, 1ull << 7) != 0) << 5;
	return bad;
}

// The trace throttle, the one notification socket and the trace locks
// are shared by every socket: the user neither takes nor drops the
// daemon's registration.
static int user_trace_options(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	static const int shared[] = {12, 13, 14, 17};
	for (int i = 0; i < 4; i++)
		bad |= (set4(s, shared[i], 0) != EPERM) << i;
	bad |= (set4(s, 13, 1) != EPERM) << 4;
	return bad;
}

static void case_ordinary_user(void)
{
	int daemon = route_socket();
	CHECK_EQ(set4(daemon, 13, 0), 0);
	CHECK_EQ(in_child(1001, user_options), 0);
	CHECK_EQ(in_child(1001, user_trace_options), 0);
	// Still the daemon's: a second registration is refused, its own
	// unregistration is not.
	int other = route_socket();
	CHECK_EQ(set4(other, 13, 0), EEXIST);
	CHECK_EQ(set4(daemon, 13, 1), 0);
	close(other);
	close(daemon);
}

static const struct t_case cases[] = {
    {"versions", case_versions},
    {"refusals", case_refusals},
    {"plain_values", case_plain_values},
    {"permissions", case_permissions},
    {"listen_flags", case_listen_flags},
    {"subtypes", case_subtypes},
    {"async_mode", case_async_mode},
    {"trace_notify", case_trace_notify},
    {"ordinary_user", case_ordinary_user},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
