// The module-owned families from user space: a daemon writes every type
// it may write (sampling 40, security associations 41, PKCS 42,
// monitoring 43 and 44, system configuration 48, commit proposals 49,
// statistics 50, kernel sync 69, opaque messages 79, services redundancy
// 80) and gets the answers of one table, the mended refusals among them
// (a statistics count of 151, an opaque payload longer than its
// message); the statistics of a missing unit come back as 0; rtcfg's
// feature lines give the same answers; an ordinary user's writes get
// EPERM. The kernel-sync state: its dump is empty and a client of type 35
// is given nothing until a helper module (modowner.ko) attaches it; then
// the client hears it and rtmirror -ksync mirrors and follows it. The
// same module's PKCS reply notices and opaque reports reach listeners,
// and its sampling object and security association reach a replication
// client.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtmodfam.h"
#include "t.h"

#define ROUTE_FLAGS 1
#define ROUTE_ASYNC_MODE 7
#define RTS_ASYNC_IFSTATE 0x1

static uint8_t msg[1024], ans[1024];
static uint32_t seq = 1;

static void put16(uint8_t *b, int off, uint32_t v)
{
	uint16_t x = (uint16_t)v;
	memcpy(b + off, &x, 2);
}
static void put32(uint8_t *b, int off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}
static uint32_t get32(const uint8_t *b, int off)
{
	uint32_t x;
	memcpy(&x, b + off, 4);
	return x;
}

static int route_sock(void)
{
	return socket(AF_ROUTE, SOCK_SEQPACKET, 0);
}

static int send_len(int s, uint32_t len)
{
	errno = 0;
	return write(s, msg, len) == (ssize_t)len ? 0 : errno;
}

// The next message within a time limit; EAGAIN from a non-blocking
// socket waits on.
static int next_msg(int s, int ms)
{
	for (int waited = 0; waited <= ms; waited += 100) {
		struct pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, 100) != 1)
			continue;
		int n = (int)read(s, ans, sizeof(ans));
		if (n < 0 && errno == EAGAIN)
			continue;
		return n;
	}
	return -1;
}

// The changes a row makes to its well-formed request.
enum { T_NONE, T_HDRLEN_279, T_BYTE39, T_COUNT_151, T_ACK_NONBLOCK, T_AOM_LONG, T_COUNT_3 };

static uint32_t build(int type, int op, uint32_t kind, uint32_t arg, int tweak)
{
	uint32_t len = rm_encode(type, op, seq, (uint16_t)kind, 0, msg, sizeof(msg));
	if (len == 0)
		len = rm_fixed(type, op, seq, kind, arg, msg, sizeof(msg));
	seq++;
	switch (tweak) {
	case T_HDRLEN_279: put16(msg, 20, 279); break;
	case T_BYTE39: msg[39] = 24; break;
	case T_COUNT_151:
		len = 32 + 604;
		memset(msg + 32, 0, 604);
		put32(msg, 8, len);
		put16(msg, 24, 151);
		put16(msg, 26, 604);
		break;
	case T_ACK_NONBLOCK: put32(msg, 24, 0x11); break;
	case T_AOM_LONG: put32(msg, 28, 5); break;
	case T_COUNT_3: put16(msg, 24, 3); break;
	}
	return len;
}

struct row {
	const char *what;
	int type, op;
	uint32_t kind, arg;
	int tweak, want;
};

static const struct row rows[] = {
    {"40 add kind 3", 40, 1, 3, 0, T_NONE, EINVAL},
    {"40 add kind 2", 40, 1, 2, 0, T_NONE, EOPNOTSUPP},
    {"40 get-next kind 3", 40, 5, 3, 0, T_NONE, EOPNOTSUPP},
    {"41 every length right", 41, 1, 0, 0, T_NONE, EINVAL},
    {"41 add-and-get", 41, 8, 0, 0, T_NONE, EOPNOTSUPP},
    {"42 every length right", 42, 1, 0, 0, T_NONE, EINVAL},
    {"43 get", 43, 4, 0, 0, T_NONE, EOPNOTSUPP},
    {"43 a 279-byte fixed part", 43, 1, 0, 0, T_HDRLEN_279, EINVAL},
    {"44 well formed", 44, 1, 0, 0, T_NONE, EOPNOTSUPP},
    {"44 byte 39 is 24", 44, 1, 0, 0, T_BYTE39, EINVAL},
    {"48 add", 48, 1, 0, 0, T_NONE, 0},
    {"48 change", 48, 2, 0, 0, T_NONE, 0},
    {"48 get", 48, 4, 0, 0, T_NONE, EOPNOTSUPP},
    {"49 add", 49, 1, 0, 0, T_NONE, 0},
    {"49 change", 49, 2, 0, 0, T_NONE, 0},
    {"49 delete", 49, 3, 0, 0, T_NONE, 0},
    {"49 delete-all", 49, 7, 0, 0, T_NONE, 0},
    {"49 get", 49, 4, 0, 0, T_NONE, EOPNOTSUPP},
    {"50 count 151", 50, 4, 0, 7, T_COUNT_151, EINVAL},
    {"50 count past its list", 50, 4, 0, 7, T_COUNT_3, EMSGSIZE},
    {"50 add", 50, 1, 0, 7, T_NONE, EOPNOTSUPP},
    {"69 add", 69, 1, 0, 0, T_NONE, EOPNOTSUPP},
    {"69 get", 69, 4, 0, 0, T_NONE, EOPNOTSUPP},
    // The handler's EAGAIN is taken by write(2) as a partial write of the
    // whole message (sys_generic.cc), so the daemon sees no error.
    {"79 ack on a non-blocking socket", 79, 1, 10, 0, T_ACK_NONBLOCK, 0},
    {"79 payload past the message", 79, 1, 10, 0, T_AOM_LONG, EMSGSIZE},
    {"79 no such device", 79, 1, 10, 60000, T_NONE, ENOENT},
    {"80 get", 80, 4, 0, 0, T_NONE, EOPNOTSUPP},
    {"80 add", 80, 1, 0, 0, T_NONE, EOPNOTSUPP},
};

static void case_answers(void)
{
	int s = route_sock();
	T_REQUIRE(s >= 0);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const struct row *r = &rows[i];
		uint32_t len = build(r->type, r->op, r->kind, r->arg, r->tweak);
		CHECKF(len != 0 && send_len(s, len) == r->want, "%s: %d", r->what, errno);
	}
	close(s);
}

// The statistics of a unit that does not exist: one counter, 0.
static void case_statistics(void)
{
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint32_t len = build(50, 4, 0, 999999, T_NONE);
	uint32_t want = seq - 1;
	CHECK_EQ(send_len(s, len), 0);
	int n = next_msg(s, 5000);
	CHECK_EQ(n, 44);
	CHECK(ans[5] == 50 && ans[6] == 4 && get32(ans, 12) == want);
	CHECK(get32(ans, 36) == 0 && get32(ans, 40) == 0);
	close(s);
}

// Each write of an ordinary user that is not refused sets a bit.
static int user_writes(void)
{
	int s = route_sock(), bad = 0;
	if (s < 0)
		return 99;
	static const int types[] = {48, 49, 41, 79, 40};
	for (int i = 0; i < 5; i++) {
		uint32_t len = build(types[i], 1, types[i] == 40 ? 2 : 10, 0, T_NONE);
		bad |= (send_len(s, len) != EPERM) << i;
	}
	uint32_t len = build(50, 4, 0, 999999, T_NONE);
	bad |= (send_len(s, len) != 0) << 5;   // reads stay the user's
	close(s);
	return bad;
}

static void case_user(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_writes());
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user: status %#x", status);
}

// rtcfg with script on its standard input; its exit status.
static int rtcfg(const char *script)
{
	int in[2];
	if (pipe(in) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		char *argv[] = {"/sbin/rtcfg", "-q", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void case_rtcfg(void)
{
	CHECK_EQ(rtcfg("add feature 48\n"
		       "change feature 48\n"
		       "add feature 49\n"
		       "delete-all feature 49\n"
		       "get feature 50 arg 999999\n"),
		 0);
	static const char *const refused[] = {
	    "get feature 48\n",          "get feature 49\n",          "add feature 69\n",
	    "add feature 40 kind 3\n",   "get-next feature 40 kind 3\n", "add feature 41\n",
	    "add feature 42\n",          "get feature 43\n",          "add feature 44\n",
	    "add feature 79 kind 11 arg 60000\n", "get feature 80\n",
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECKF(rtcfg(refused[i]) == 1, "%s", refused[i]);
	CHECK_EQ(rtcfg("add feature 99\n"), 2);
	CHECK_EQ(rtcfg("add feature 48 colour 3\n"), 2);
}

// The kernel-sync state (type 69, ifstate 35). Before any module
// attaches it the dump says nothing and a client following type 35
// (listener 31) is given nothing. The helper module modowner.ko then
// plays the outside module: a change reaches the client; rtmirror -ksync
// mirrors the state on its resync and follows a later change, each mark
// matching net.dump_ksync_info.
struct ksset {
	uint32_t flags, seqno;
	uint64_t cookie;
};

int kldload(const char *file);

static int ksync_set(uint32_t flags, uint32_t seqno)
{
	struct ksset q = {flags, seqno, 0x0000abcd00000001ull};
	return sysctlbyname("debug.ksyncset", NULL, NULL, &q, sizeof(q));
}

static int ksync_dump(char *dump, size_t cap)
{
	size_t len = cap - 1;
	if (sysctlbyname("net.dump_ksync_info", dump, &len, NULL, 0) != 0)
		return -1;
	dump[len] = 0;
	return (int)len;
}

// A client of listener 31; its next kernel-sync message, or -1.
static int ksync_next(int s, int ms, int *op, uint32_t *seqno, uint64_t *cookie, uint16_t *fl)
{
	for (int n; (n = next_msg(s, ms)) > 0;)
		if (rm_decode_ksync(ans, (uint32_t)n, op, fl, seqno, cookie) == 0)
			return 0;
	return -1;
}

struct mirror_run {
	pid_t pid;
	int fd;
	char out[8192];
	size_t len;
};

static int mirror_start(struct mirror_run *m, char **argv)
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	m->len = 0;
	m->out[0] = 0;
	m->pid = fork();
	if (m->pid == 0) {
		dup2(p[1], 1);
		close(p[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(p[1]);
	m->fd = p[0];
	return m->pid > 0 ? 0 : -1;
}

// Reads its output until what appears count times (or it ends); 1 when seen.
static int mirror_wait(struct mirror_run *m, const char *what, int count, int ms)
{
	for (int waited = 0;;) {
		int seen = 0;
		for (const char *q = m->out; (q = strstr(q, what)) != NULL; q++)
			seen++;
		if (seen >= count)
			return 1;
		if (waited >= ms)
			return 0;
		struct pollfd p = {m->fd, POLLIN, 0};
		if (poll(&p, 1, 100) != 1) {
			waited += 100;
			continue;
		}
		ssize_t n = read(m->fd, m->out + m->len, sizeof(m->out) - 1 - m->len);
		if (n <= 0)
			return 0;
		m->len += (size_t)n;
		m->out[m->len] = 0;
	}
}

// Reads the rest of its output (up to 15 seconds) and its exit status.
static int mirror_end(struct mirror_run *m)
{
	for (int i = 0; i < 150 && m->len < sizeof(m->out) - 1; i++) {
		struct pollfd p = {m->fd, POLLIN, 0};
		if (poll(&p, 1, 100) != 1)
			continue;
		ssize_t n = read(m->fd, m->out + m->len, sizeof(m->out) - 1 - m->len);
		if (n <= 0)
			break;
		m->len += (size_t)n;
		m->out[m->len] = 0;
	}
	close(m->fd);
	int status = -1;
	waitpid(m->pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The flags word of a "ksync mirrored state" line.
static unsigned mirrored_flags(const char *line)
{
	const char *f = strstr(line, " flags ");
	return f != NULL ? (unsigned)strtoul(f + 7, NULL, 16) : 0;
}

static void case_ksync(void)
{
	static char dump[4096];
	int fresh = ksync_dump(dump, sizeof(dump)) == 0;
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint64_t listen = 1ull << 31;
	uint32_t mode = RTS_ASYNC_IFSTATE;
	T_REQUIRE(setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &listen, sizeof(listen)) == 0);
	T_REQUIRE(setsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) == 0);
	int op;
	uint16_t fl;
	uint32_t seqno;
	uint64_t cookie;
	if (fresh)
		CHECK_EQ(ksync_next(s, 500, &op, &seqno, &cookie, &fl), -1);
	// The outside module's part.
	T_REQUIRE(kldload("/boot/modules/modowner.ko") >= 0 || errno == EEXIST);
	CHECK_EQ(ksync_set(0x8001, 0x77), 0);
	CHECK_EQ(ksync_next(s, 5000, &op, &seqno, &cookie, &fl), 0);
	CHECKF(op == (fresh ? 1 : 2) && seqno == 0x77 && cookie == 0x0000abcd00000001ull &&
		       (fl & 0x8001) == 0x8001,
	       "op %d seqno %#x cookie %#llx flags %#x", op, seqno, (unsigned long long)cookie, fl);
	close(s);
	CHECK(ksync_dump(dump, sizeof(dump)) > 0 && strstr(dump, "KSYNC seqno 0x77 ") != NULL &&
	      strstr(dump, "KSYNC CP cookie 0xabcd00000001") != NULL);
	// A replication client: the state on its resync, then a change.
	struct mirror_run m;
	char *argv[] = {"/sbin/rtmirror", "-ksync", "-marks", "0", "-quiet", NULL};
	T_REQUIRE(mirror_start(&m, argv) == 0);
	CHECKF(mirror_wait(&m, "rtmirror: ksync matches net.dump_ksync_info", 1, 15000),
	       "first mark: %s", m.out);
	CHECK_EQ(ksync_set(0x8003, 0x78), 0);
	kill(m.pid, SIGUSR1);
	CHECKF(mirror_wait(&m, "rtmirror: ksync matches net.dump_ksync_info", 2, 15000),
	       "last mark: %s", m.out);
	CHECKF(mirror_end(&m) == 0 && strstr(m.out, "ksync differs") == NULL, "%s", m.out);
	// Each state with its own flag bits (the client's own bits beside them).
	const char *first = strstr(m.out, "ksync mirrored state seqno 0x77 ");
	const char *last = strstr(m.out, "ksync mirrored state seqno 0x78 ");
	CHECKF(first != NULL && last != NULL && (mirrored_flags(first) & 0x8003) == 0x8001 &&
		       (mirrored_flags(last) & 0x8003) == 0x8003,
	       "%s", m.out);
}

// A PKCS reply notice and an opaque report from the owner module reach a
// socket on listeners 17 and 35: the notice carries the request id's low
// byte in 68 bytes, the 5-byte opaque payload makes 40 bytes.
static void case_notices(void)
{
	T_REQUIRE(kldload("/boot/modules/modowner.ko") >= 0 || errno == EEXIST);
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint64_t listen = (1ull << 17) | (1ull << 35);
	T_REQUIRE(setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &listen, sizeof(listen)) == 0);
	uint32_t q[2] = {1, 0x1c7};
	CHECK_EQ(sysctlbyname("debug.modnotice", NULL, NULL, q, sizeof(q)), 0);
	int n = next_msg(s, 5000);
	CHECK_EQ(n, 68);
	CHECK(ans[5] == 45 && ans[6] == 1 && get32(ans, 28) == 0xc7);
	q[0] = 2, q[1] = 10;
	CHECK_EQ(sysctlbyname("debug.modnotice", NULL, NULL, q, sizeof(q)), 0);
	n = next_msg(s, 5000);
	CHECK_EQ(n, 40);
	CHECK(ans[5] == 79 && ans[23] == 10 && get32(ans, 28) == 5 &&
	      memcmp(ans + 32, "opaqe", 5) == 0);
	q[1] = 20;
	CHECK_EQ(sysctlbyname("debug.modnotice", NULL, NULL, q, sizeof(q)), -1);
	CHECK_EQ(next_msg(s, 200), -1);
	close(s);
}

// Replication of the module-owned objects to a client of listeners 19
// (sampling, ifstate 18), 20 (monitors, ifstate 19) and 26 (security
// associations, ifstate 23): a sampling object's or monitor's add and
// change say nothing; the sampling delete is a type-40 delete in the
// client's form, the monitor's a type-43 delete with its name, naming its
// group; an association's add, change and delete come as type-41
// messages naming its SPI.
static int modobj(uint32_t kind, uint32_t op)
{
	uint32_t q[2] = {kind, op};
	return sysctlbyname("debug.modobj", NULL, NULL, q, sizeof(q));
}

static void case_replication(void)
{
	T_REQUIRE(kldload("/boot/modules/modowner.ko") >= 0 || errno == EEXIST);
	int s = route_sock();
	T_REQUIRE(s >= 0);
	uint64_t listen = (1ull << 19) | (1ull << 20) | (1ull << 26);
	uint32_t mode = RTS_ASYNC_IFSTATE;
	// A sampling add is pulled but says nothing: reads must not wait.
	T_REQUIRE(fcntl(s, F_SETFL, O_NONBLOCK) == 0);
	// Index 26 has no listener ring: it is taken only as an interest of a
	// socket already in ifstate mode.
	T_REQUIRE(setsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) == 0);
	T_REQUIRE(setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &listen, sizeof(listen)) == 0);
	uint64_t got = 0;
	socklen_t gl = sizeof(got);
	CHECK(getsockopt(s, AF_ROUTE, ROUTE_FLAGS, &got, &gl) == 0 && (got & listen) == listen);
	while (next_msg(s, 300) > 0)
		;
	static const struct {
		uint32_t op;
		uint8_t want_op;
	} sa[] = {{1, 1}, {2, 2}, {3, 3}};
	for (unsigned i = 0; i < 3; i++) {
		CHECK_EQ(modobj(2, sa[i].op), 0);
		int n = next_msg(s, 5000);
		CHECKF(n >= 92 && ans[5] == 41 && ans[6] == sa[i].want_op && get32(ans, 60) == 0x01020304,
		       "association op %u: %d bytes, type %u op %u", sa[i].op, n, ans[5], ans[6]);
	}
	CHECK_EQ(modobj(1, 1), 0);
	CHECK_EQ(modobj(1, 2), 0);
	CHECK_EQ(next_msg(s, 300), -1);
	CHECK_EQ(modobj(1, 3), 0);
	int n = next_msg(s, 5000);
	CHECKF(n > 12 && get32(ans, 0) == 0x5022 && get32(ans, 8) == 40, "sampling delete: %d bytes", n);
	CHECK_EQ(next_msg(s, 300), -1);
	CHECK_EQ(modobj(3, 1), 0);
	CHECK_EQ(modobj(3, 2), 0);
	CHECK_EQ(next_msg(s, 300), -1);
	CHECK_EQ(modobj(3, 3), 0);
	n = next_msg(s, 5000);
	// 280 bytes and the 14-byte device name padded to 16.
	CHECKF(n == 296 && ans[5] == 43 && ans[6] == 3 && (ans[38] | ans[39] << 8) == 0x99,
	       "monitor delete: %d bytes, type %u op %u", n, ans[5], ans[6]);
	CHECK_EQ(next_msg(s, 300), -1);
	close(s);
}

static void on_alarm(int sig)
{
	(void)sig;
}

static void guard(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

static int ifstate_sock(int s)
{
	uint64_t listen = (1ull << 19) | (1ull << 20) | (1ull << 26);
	uint32_t mode = RTS_ASYNC_IFSTATE;
	if (setsockopt(s, AF_ROUTE, ROUTE_ASYNC_MODE, &mode, sizeof(mode)) != 0 ||
	    setsockopt(s, AF_ROUTE, ROUTE_FLAGS, &listen, sizeof(listen)) != 0)
		return -1;
	return s;
}

// A blocking reader: a sampling or monitor add and change make no message,
// so poll does not call the socket readable and a read neither stops at
// them nor sleeps through the delete another process makes meanwhile. The
// timer turns a hung read into EINTR.
static void case_blocking_read(void)
{
	T_REQUIRE(kldload("/boot/modules/modowner.ko") >= 0 || errno == EEXIST);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	T_REQUIRE(sigaction(SIGALRM, &sa, NULL) == 0);
	static const struct {
		const char *what;
		uint32_t kind;
	} rows[] = {{"sampling", 1}, {"monitor", 3}};
	for (int r = 0; r < T_COUNT(rows); r++) {
		int s = ifstate_sock(route_sock());
		T_REQUIRE(s >= 0);
		guard(20);
		while (next_msg(s, 300) > 0)
			;
		CHECK_EQ(modobj(rows[r].kind, 1), 0);
		CHECK_EQ(modobj(rows[r].kind, 2), 0);
		struct pollfd p = {s, POLLIN, 0};
		CHECKF(poll(&p, 1, 300) == 0, "%s: add and change read as ready", rows[r].what);
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0)
			_exit(modobj(rows[r].kind, 3) == 0 ? 0 : 1);
		guard(20);
		int n = (int)read(s, ans, sizeof(ans));
		int err = errno;
		guard(0);
		int st = 0;
		CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
		int is_del = rows[r].kind == 1 ? n > 12 && get32(ans, 0) == 0x5022 && get32(ans, 8) == 40
						: n == 296 && ans[5] == 43 && ans[6] == 3;
		CHECKF(is_del, "%s delete: read %d (errno %d)", rows[r].what, n, n < 0 ? err : 0);
		close(s);
	}
}

static const struct t_case cases[] = {{"answers", case_answers},
				      {"statistics", case_statistics},
				      {"user", case_user},
				      {"rtcfg", case_rtcfg},
				      {"ksync", case_ksync},
				      {"notices", case_notices},
				      {"replication", case_replication},
				      {"blocking_read", case_blocking_read}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
