// The routing engine end to end from user space: the daemon rtcfg
// configures devices, units, families, tables, next hops and routes from
// scripts; the replication client rtmirror and the listener rtlisten
// follow, and what they end with is checked against the kernel's dump.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

static char out_buf[262144];

static void usleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

// Runs path with argv, input on its standard input, and its standard
// output (and error) into out_buf; the exit status, or -1.
static int run(char *const argv[], const char *input)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(in[1]);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	if (input != NULL)
		write(in[1], input, strlen(input));
	close(in[1]);
	int n = 0;
	for (;;) {
		ssize_t r = read(out[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n);
		if (r <= 0)
			break;
		n += (int)r;
	}
	out_buf[n] = 0;
	close(out[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

static int rtcfg(const char *form, const char *script)
{
	char *argv[] = {"/sbin/rtcfg", (char *)form, "-", NULL};
	return run(argv, script);
}

// A program running beside the test: its pid, the read end of its output
// and what has been read of it.
struct bg {
	pid_t pid;
	int fd;
	char out[131072];
	int len;
};

static int spawn(struct bg *b, char *const argv[])
{
	int out[2];
	memset(b, 0, sizeof(*b));
	if (pipe(out) != 0)
		return -1;
	b->pid = fork();
	if (b->pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	b->fd = out[0];
	return b->pid > 0 ? 0 : -1;
}

// Reads b's output until it holds text (counted from the start) n times,
// or ms pass; 1 when it does.
// Reads what b printed within 100 ms; 0 at the end of its output.
static int read_more(struct bg *b)
{
	struct pollfd p = {b->fd, POLLIN, 0};
	if (poll(&p, 1, 100) != 1)
		return 1;
	ssize_t r = read(b->fd, b->out + b->len, sizeof(b->out) - 1 - (size_t)b->len);
	if (r <= 0)
		return 0;
	b->len += (int)r;
	b->out[b->len] = 0;
	return 1;
}

static int wait_for(struct bg *b, const char *text, int n, int ms)
{
	for (int waited = 0;; waited += 100) {
		int seen = 0;
		for (const char *p = strstr(b->out, text); p != NULL; p = strstr(p + 1, text))
			seen++;
		if (seen >= n)
			return 1;
		if (waited >= ms || !read_more(b))
			return 0;
	}
}

// Waits until b has printed a line holding both texts, and after that
// line the text `next` (a mark, say) when it is not NULL.
static int wait_line(struct bg *b, const char *first, const char *then, const char *next,
		     int ms)
{
	for (int waited = 0;; waited += 100) {
		for (const char *p = strstr(b->out, first); p != NULL; p = strstr(p + 1, first)) {
			const char *e = strchr(p, '\n');
			const char *q = strstr(p, then);
			if (e != NULL && q != NULL && q < e && (next == NULL || strstr(e, next) != NULL))
				return 1;
		}
		if (waited >= ms || !read_more(b))
			return 0;
	}
}

// Signals b (when sig != 0), reads the rest of its output; its exit status.
static int finish(struct bg *b, int sig)
{
	if (sig != 0)
		kill(b->pid, sig);
	for (;;) {
		ssize_t r = read(b->fd, b->out + b->len, sizeof(b->out) - 1 - (size_t)b->len);
		if (r <= 0)
			break;
		b->len += (int)r;
	}
	b->out[b->len] = 0;
	close(b->fd);
	int status = -1;
	waitpid(b->pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

// The last line of out that begins with prefix, into line.
static void last_line(const char *out, const char *prefix, char *line, int size)
{
	line[0] = 0;
	for (const char *p = strstr(out, prefix); p != NULL; p = strstr(p + 1, prefix)) {
		if (p != out && p[-1] != '\n')
			continue;
		const char *e = strchr(p, '\n');
		int n = e != NULL ? (int)(e - p) : (int)strlen(p);
		snprintf(line, (size_t)size, "%.*s", n < size - 1 ? n : size - 1, p);
	}
}

// The units b's latest pass mirrored, or -1.
static long mirrored_units(const struct bg *b)
{
	char line[256];
	last_line(b->out, "rtmirror: mirrored", line, sizeof(line));
	const char *u = strstr(line, " devices, ");
	return u != NULL ? strtol(u + 10, NULL, 10) : -1;
}

// Waits until a pass of b has mirrored exactly `units` units.
static int wait_units(struct bg *b, long units, int ms)
{
	for (int waited = 0;; waited += 100) {
		if (mirrored_units(b) == units)
			return 1;
		if (waited >= ms || !read_more(b))
			return 0;
	}
}

static void echo(const char *who, const char *out)
{
	printf("--- %s\n%s", who, out);
}

// The configuration of the full runs: every kind, changes, deletes and a
// re-created device.
static const char config_script[] =
	"add device qvtm0\n"
	"add unit qvtm0 0\n"
	"add unit qvtm0 1 flags 0x10\n"
	"add family qvtm0 0 inet\n"
	"add family qvtm0 1 inet6\n"
	"add device qvtm1\n"
	"add unit qvtm1 5\n"
	"add family qvtm1 5 inet\n"
	"add table mirror-red inet\n"
	"add name 4 0 mirror-blue\n"
	"add route inet 10.61.0.0/16 discard\n"
	"add route inet 10.62.0.0/16 reject\n"
	"change unit qvtm0 1 flags 0\n"
	"change route inet 10.62.0.0/16 discard\n"
	"delete family qvtm1 5 inet\n"
	"delete unit qvtm1 5\n"
	"delete device qvtm1\n"
	"add device qvtm1\n"
	"add unit qvtm1 6\n";

static const char unconfig_script[] =
	"delete route inet 10.61.0.0/16\n"
	"delete route inet 10.62.0.0/16\n"
	"delete name 4 0 mirror-blue\n"
	"delete table mirror-red inet\n"
	"delete unit qvtm1 6\n"
	"delete device qvtm1\n"
	"delete family qvtm0 1 inet6\n"
	"delete family qvtm0 0 inet\n"
	"delete unit qvtm0 1\n"
	"delete unit qvtm0 0\n"
	"delete device qvtm0\n";

// A client opened before the daemon and one opened after it end with
// the same mirror, equal to the dump; the daemon's refusals are none.
static void full_run(const char *form, const char *mirror_form)
{
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-marks", "0", "-v", (char *)mirror_form, NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 1, 15000),
	       "early client's first mark");
	int r = rtcfg(form, config_script);
	CHECKF(r == 0 && strstr(out_buf, "error") == NULL, "rtcfg %s: %d", form, r);
	if (t_failed())
		echo("rtcfg", out_buf);
	char *lateargv[] = {"/sbin/rtmirror", (char *)mirror_form, NULL};
	r = run(lateargv, NULL);
	char late_line[256], early_line[256];
	last_line(out_buf, "rtmirror: mirrored", late_line, sizeof(late_line));
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL,
	       "late client %d", r);
	CHECKF(strstr(out_buf, "order:") == NULL, "late client's order");
	if (t_failed())
		echo("late", out_buf);
	r = finish(&early, SIGUSR1);
	last_line(early.out, "rtmirror: mirrored", early_line, sizeof(early_line));
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	CHECKF(strcmp(early_line, late_line) == 0 && early_line[0] != 0,
	       "the early and the late client's mirrors differ");
	if (t_failed()) {
		printf("early: %s\nlate:  %s\n", early_line, late_line);
		echo("early", early.out);
	}
	rtcfg(form, unconfig_script);
	CHECKF(strstr(out_buf, "error") == NULL, "unconfigure: %s", out_buf);
}

// Class of service through rtcfg's cos lines: every kind, bindings made
// with and after their tables, a policy naming drop profiles, changes and
// reads; then the interfaces go with their bindings. A client following
// from the start and one opened after the configuration must see every
// object after what it depends on and end equal to the daemon's walk.
static const char cos_script[] =
	"add device qvtc0\n"
	"add unit qvtc0 0\n"
	"add unit qvtc0 1\n"
	"add cos global 2 plp 1\n"
	"add cos red 3 2\n"
	"add cos red 7 1\n"
	"add cos class 12 3 2\n"
	"add cos class 12 3 0 unit qvtc0 0\n"
	"add cos class 9 5 1 unit qvtc0 0\n"
	"add cos class 20 4 3 unit qvtc0 1\n"
	"add cos rewrite 6 2 1 2 unit qvtc0 0\n"
	"add cos fragmap 44 1 unit qvtc0 0\n"
	"add cos fabric 2\n"
	"add cos policer qvtc0 0 1000 10\n"
	"add cos shaper qvtc0 0 2000 20\n"
	"add cos policy 42 1 unit qvtc0 0 profiles 7,0,7,3\n"
	"change cos red 3 1\n"
	"change cos class 12 3 1\n"
	"get cos class 12 3 0\n"
	"get cos red 7 0\n"
	"delete cos class 20 4 0 unit qvtc0 1\n"
	"delete cos class 20 4 0\n";

static const char cos_unscript[] =
	"delete cos fabric 0\n"
	"delete cos class 12 3 0\n"
	"delete cos rewrite 6 2 1 0\n"
	"delete cos fragmap 44 0\n"
	"delete cos red 3 0\n"
	"delete cos red 7 0\n"
	"delete cos global 0\n"
	"delete unit qvtc0 0\n"
	"delete unit qvtc0 1\n"
	"delete device qvtc0\n";

static void case_cos_mirror(void)
{
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-cos", "-marks", "0", NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: cos matches the walk", 1, 15000), "early client's first mark");
	int r = rtcfg("-idr", cos_script);
	CHECKF(r == 0 && strstr(out_buf, "error") == NULL, "rtcfg: %d", r);
	CHECKF(strstr(out_buf, "get cos class: ok (52 bytes, type 34 op 4)") != NULL, "class read back");
	CHECKF(strstr(out_buf, "get cos red: ok (48 bytes, type 36 op 4)") != NULL, "profile read back");
	if (t_failed())
		echo("rtcfg", out_buf);
	char *lateargv[] = {"/sbin/rtmirror", "-cos", "-v", NULL};
	r = run(lateargv, NULL);
	// A host route the kernel removes on its own between the client's
	// dump and its walk of the table differs at that one mark; the class
	// of service is this case's: ask again once.
	if (r != 0 && strstr(out_buf, "differs from net.routetable") != NULL &&
	    strstr(out_buf, "rtmirror: cos matches the walk") != NULL)
		r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: cos matches the walk") != NULL, "late client %d", r);
	CHECKF(strstr(out_buf, "order:") == NULL, "late client's order");
	CHECKF(strstr(out_buf, "cos mirrored 1 class tables, 1 rewrite tables, 1 fragmentation maps, "
				"2 drop profiles, 1 policers, 1 shapers") != NULL, "late client's objects");
	if (t_failed())
		echo("late", out_buf);
	r = rtcfg("-idr", cos_unscript);
	CHECKF(r == 0 && strstr(out_buf, "error") == NULL, "unconfigure: %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	char line[256];
	last_line(early.out, "rtmirror: cos mirrored", line, sizeof(line));
	CHECKF(strstr(line, "cos mirrored 0 class tables, 0 rewrite tables, 0 fragmentation maps, "
			    "0 drop profiles, 0 policers, 0 shapers") != NULL, "early client's end: %s", line);
	if (t_failed())
		echo("early", early.out);
}

static void case_full_idr(void) { full_run("-idr", "-idr"); }
static void case_full_tlv(void) { full_run("-tlv", "-tlv"); }

static void case_smoke(void)
{
	int r = rtcfg("-idr",
		      "add device qvtr0\n"
		      "add unit qvtr0 0\n"
		      "add family qvtr0 0 inet\n"
		      "add table red inet\n"
		      "add name 4 0 blue\n"
		      "add route inet 10.9.0.0/16 discard\n"
		      "get prefix qvt\n"
		      "tlv get device qvtr0\n"
		      "delete route inet 10.9.0.0/16\n"
		      "delete name 4 0 blue\n"
		      "delete table red inet\n"
		      "delete family qvtr0 0 inet\n"
		      "delete unit qvtr0 0\n"
		      "delete device qvtr0\n");
	printf("%s", out_buf);
	CHECK_EQ(r, 0);
}

// --- Helpers of the state checks -----------------------------------------------------

// Bytes in use of the "ifstate" malloc type, or -1.
static long long ifstate_bytes(void)
{
	static unsigned char b[65536];
	size_t len = sizeof(b);
	if (sysctlbyname("kern.malloc_stats", b, &len, NULL, 0) != 0)
		return -1;
	for (size_t off = 16; off + 96 <= len; off += 96) {
		if (strncmp((const char *)b + off, "ifstate", 32) != 0)
			continue;
		uint64_t in, out;
		memcpy(&in, b + off + 32, 8);
		memcpy(&out, b + off + 40, 8);
		return (long long)(in - out);
	}
	return -1;
}

// net.ifstate_clients into list (empty when unreadable).
static void clients_text(char *list, size_t size)
{
	size_t len = size - 1;
	if (sysctlbyname("net.ifstate_clients", list, &len, NULL, 0) != 0)
		len = 0;
	list[len] = 0;
}

static int clients_listed(const char *name)
{
	static char list[8192];
	size_t len = sizeof(list) - 1;
	if (sysctlbyname("net.ifstate_clients", list, &len, NULL, 0) != 0)
		return -1;
	list[len] = 0;
	int n = 0;
	for (const char *p = strstr(list, name); p != NULL; p = strstr(p + 1, name))
		n++;
	return n;
}

// A digest of what net.routetable holds (devices to addresses, tables,
// routes of table 0, next hops of adders 0-112): equal digests, same state.
#define DIGEST_ROWS (3 + 113)

// With rowd, each dump's own digest too (to name the one that changed).
static uint32_t state_digests(uint32_t *rowd)
{
	static unsigned char b[1 << 20];
	int mib[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	if (sysctlnametomib("net.routetable", mib, &ml) != 0)
		return 0;
	uint32_t h = 2166136261u;
	int rows[3][5] = {{0, 0, 3, 0xf}, {0, 2, 5, 0}, {0, 2, 1, 0, 0}};
	int rowlen[3] = {4, 4, 5};
	for (int r = 0; r < DIGEST_ROWS; r++) {
		uint32_t rh = 2166136261u;
		int *comp = r < 3 ? rows[r] : (int[]){0, 2, 6, -1, r - 3, 255};
		int n = r < 3 ? rowlen[r] : 6;
		for (int i = 0; i < n; i++)
			mib[ml + (size_t)i] = comp[i];
		size_t len = sizeof(b);
		if (sysctl(mib, (u_int)(ml + (size_t)n), b, &len, NULL, 0) != 0)
			len = 0;
		// Sequence words differ from dump to dump: hash the bodies past
		// the header's first 16 bytes.
		for (size_t off = 0; off + 12 <= len;) {
			uint32_t blen;
			memcpy(&blen, b + off + 4, 4);
			for (size_t i = off + 12 + 16; i < off + 12 + blen && i < len; i++) {
				h = (h ^ b[i]) * 16777619u;
				rh = (rh ^ b[i]) * 16777619u;
			}
			off += 12 + blen;
		}
		if (rowd != NULL)
			rowd[r] = rh;
	}
	return h;
}

static uint32_t state_digest(void)
{
	return state_digests(NULL);
}

// The digest of a settled state: what the kernel still finishes on its own
// after an earlier case (a deferred free, a resolution) may change a dump
// for a moment on a loaded machine. Two dumps a second apart that agree,
// for at most half a minute.
static uint32_t settled_digest(uint32_t *rowd)
{
	uint32_t d = state_digests(rowd);
	for (int i = 0; i < 30; i++) {
		usleep_ms(1000);
		uint32_t again = state_digests(rowd);
		if (again == d)
			break;
		d = again;
	}
	return d;
}

// The index rtcfg printed for "add KIND NAME..." (the first "index N"
// of the matching line), or -1.
static long printed_index(const char *out, const char *what)
{
	const char *p = strstr(out, what);
	if (p == NULL)
		return -1;
	const char *i = strstr(p, " index ");
	const char *nl = strchr(p, '\n');
	if (i == NULL || (nl != NULL && i > nl))
		return -1;
	return strtol(i + 7, NULL, 10);
}

static void long_case(int seconds)
{
	struct itimerval it = {{0, 0}, {seconds, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
}

// --- Slow, stalled and killed clients ------------------------------------------------

// A stopped client holds records: nothing is dropped, "ifstate" memory
// grows, deleted indexes are not reissued while it holds them; the other
// client keeps pace. Resumed, it receives each object once in its last
// state and matches the dump; the memory returns to where it started.
static void case_stalled_client(void)
{
	long_case(120);
	static char clients_before[8192], clients_after[8192];
	clients_text(clients_before, sizeof(clients_before));
	uint32_t digest_before = state_digest();
	long long base = ifstate_bytes();
	CHECK(base >= 0);
	struct bg brisk, stalled;
	char *a1[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", NULL};
	char *a2[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", "-tlv", "-held", NULL};
	T_REQUIRE(spawn(&brisk, a1) == 0 && spawn(&stalled, a2) == 0);
	T_REQUIRE(wait_for(&brisk, "matches net.routetable", 1, 15000) &&
		  wait_for(&stalled, "matches net.routetable", 1, 15000));
	long units = mirrored_units(&stalled);
	CHECK_EQ(rtcfg("-idr", "add device qvts0\nadd unit qvts0 0\nadd family qvts0 0 inet\n"), 0);
	long dev1 = printed_index(out_buf, "add device qvts0"),
	     unit1 = printed_index(out_buf, "add unit qvts0.0");
	// The stalled one stops once it has read the adds: a pass that ended
	// before them does not count.
	T_REQUIRE(units >= 0 && wait_units(&stalled, units + 1, 15000));
	kill(stalled.pid, SIGSTOP);
	long long held = ifstate_bytes();
	CHECK_EQ(rtcfg("-idr", "change unit qvts0 0 flags 0x10\n"
			       "delete family qvts0 0 inet\ndelete unit qvts0 0\ndelete device qvts0\n"
			       "add device qvts0\nadd unit qvts0 0\nadd family qvts0 0 inet\n"),
		 0);
	long dev2 = printed_index(out_buf, "add device qvts0"),
	     unit2 = printed_index(out_buf, "add unit qvts0.0");
	CHECKF(dev1 > 0 && dev2 > 0 && dev1 != dev2, "device index %ld reissued as %ld", dev1, dev2);
	CHECKF(unit1 > 0 && unit2 > 0 && unit1 != unit2, "unit index %ld reissued as %ld", unit1,
	       unit2);
	long long grown = ifstate_bytes();
	CHECKF(grown > held, "ifstate bytes %lld, then %lld, then %lld", base, held, grown);
	// The brisk client has kept pace.
	kill(brisk.pid, SIGUSR1);
	CHECK_EQ(finish(&brisk, 0), 0);
	CHECK(strstr(brisk.out, "order:") == NULL);
	kill(stalled.pid, SIGCONT);
	int r = finish(&stalled, SIGUSR1);
	CHECKF(r == 0 && strstr(stalled.out, "order:") == NULL, "stalled client %d", r);
	if (t_failed())
		echo("stalled", stalled.out);
	CHECK_EQ(rtcfg("-idr", "delete family qvts0 0 inet\ndelete unit qvts0 0\ndelete device qvts0\n"), 0);
	// Every record released: memory back where it was.
	long long end = -1;
	for (int i = 0; i < 50 && (end = ifstate_bytes()) != base; i++)
		usleep_ms(100);
	CHECKF(end == base, "ifstate bytes %lld at the start, %lld at the end", base, end);
	if (end != base) {
		clients_text(clients_after, sizeof(clients_after));
		// Which side moved: a client left over, or state the case did not
		// make (the dump's digest).
		printf("ifstate clients at the start:\n%s\nat the end:\n%s\n"
		       "net.routetable digest %#x at the start, %#x at the end\n",
		       clients_before, clients_after, digest_before, state_digest());
	}
}

// A queue longer than the socket's 524288-byte receive buffer is read
// to the end.
static void case_long_queue(void)
{
	long_case(240);
	struct bg m;
	char *a[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", NULL};
	T_REQUIRE(spawn(&m, a) == 0);
	T_REQUIRE(wait_for(&m, "matches net.routetable", 1, 15000));
	kill(m.pid, SIGSTOP);
	char line[256];
	last_line(m.out, "rtmirror: mirrored", line, sizeof(line));
	const char *u = strstr(line, " devices, ");
	long base_units = u != NULL ? strtol(u + 10, NULL, 10) : -1;
	static char script[3000 * 32];
	int n = snprintf(script, sizeof(script), "add device qvtq0\n");
	for (int u = 0; u < 2500; u++)
		n += snprintf(script + n, sizeof(script) - (size_t)n, "add unit qvtq0 %d\n", u);
	char *argv[] = {"/sbin/rtcfg", "-q", "-tlv", "-", NULL};
	CHECK_EQ(run(argv, script), 0);
	kill(m.pid, SIGCONT);
	int r = finish(&m, SIGUSR1);
	last_line(m.out, "rtmirror: mirrored", line, sizeof(line));
	u = strstr(line, " devices, ");
	long units = u != NULL ? strtol(u + 10, NULL, 10) : -1;
	CHECKF(r == 0 && base_units >= 0 && units == base_units + 2500, "client %d: %s", r, line);
	if (t_failed())
		echo("client", m.out);
	n = 0;
	for (int u = 0; u < 2500; u++)
		n += snprintf(script + n, sizeof(script) - (size_t)n, "delete unit qvtq0 %d\n", u);
	snprintf(script + n, sizeof(script) - (size_t)n, "delete device qvtq0\n");
	CHECK_EQ(run(argv, script), 0);
}

// A client killed mid-stream: no longer listed, the records only it held
// are freed (the held indexes return), the other client is unaffected.
static void case_killed_client(void)
{
	long_case(60);
	long long base = ifstate_bytes();
	struct bg other, doomed;
	char *a[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", NULL};
	T_REQUIRE(spawn(&other, a) == 0 && spawn(&doomed, a) == 0);
	T_REQUIRE(wait_for(&other, "matches", 1, 15000) && wait_for(&doomed, "matches", 1, 15000));
	CHECK_EQ(clients_listed("rtmirror"), 2);
	long units = mirrored_units(&doomed);
	CHECK_EQ(rtcfg("-idr", "add device qvtk0\nadd unit qvtk0 0\n"), 0);
	long unit1 = printed_index(out_buf, "add unit qvtk0.0");
	// Stopped only once it has read the unit: a pass that ended before
	// the add does not count.
	T_REQUIRE(units >= 0 && wait_units(&doomed, units + 1, 15000));
	kill(doomed.pid, SIGSTOP);
	CHECK_EQ(rtcfg("-idr", "delete unit qvtk0 0\nadd unit qvtk0 1\n"), 0);
	CHECKF(printed_index(out_buf, "add unit qvtk0.1") != unit1, "held unit index reissued");
	kill(doomed.pid, SIGKILL);
	finish(&doomed, 0);
	CHECK_EQ(clients_listed("rtmirror"), 1);
	// The other client read everything, so the old index is free again.
	kill(other.pid, SIGUSR1);
	CHECK_EQ(finish(&other, 0), 0);
	CHECK_EQ(rtcfg("-idr", "add unit qvtk0 2\n"), 0);
	CHECKF(printed_index(out_buf, "add unit qvtk0.2") == unit1, "index %ld not returned",
	       unit1);
	CHECK_EQ(rtcfg("-idr", "delete unit qvtk0 2\ndelete unit qvtk0 1\ndelete device qvtk0\n"), 0);
	long long end = -1;
	for (int i = 0; i < 50 && (end = ifstate_bytes()) != base; i++)
		usleep_ms(100);
	CHECKF(end == base, "ifstate bytes %lld at the start, %lld at the end", base, end);
	CHECK_EQ(clients_listed("rtmirror"), 0);
}

// A deleted unit's index is held only for a client that has read the unit
// and not yet its delete: one a stopped client never heard of comes back
// at once, one it read is not reissued until it has read the delete.
static void case_index_hold(void)
{
	long_case(90);
	struct bg m;
	// Each object read is printed: the waits are for the unit's add and
	// delete themselves, not for counts of marks (other writers' changes
	// bring marks of their own).
	char *a[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", "-v", NULL};
	T_REQUIRE(spawn(&m, a) == 0);
	T_REQUIRE(wait_for(&m, "rtmirror: mirrored", 1, 15000));
	CHECK_EQ(rtcfg("-idr", "add device qvth0\nadd unit qvth0 0\n"), 0);
	long read0 = printed_index(out_buf, "add unit qvth0.0");
	char unit0[32];
	snprintf(unit0, sizeof(unit0), " index %ld device", read0);
	T_REQUIRE(wait_line(&m, "op 1 unit qvth0.0 ", unit0, "rtmirror: mark", 15000));
	kill(m.pid, SIGSTOP);
	CHECK_EQ(rtcfg("-idr", "delete unit qvth0 0\nadd unit qvth0 1\n"), 0);
	long other = printed_index(out_buf, "add unit qvth0.1");
	CHECKF(read0 > 0 && other > 0 && other != read0, "read unit's index %ld reissued as %ld",
	       read0, other);
	CHECK_EQ(rtcfg("-idr", "add unit qvth0 2\n"), 0);
	long unread = printed_index(out_buf, "add unit qvth0.2");
	CHECK_EQ(rtcfg("-idr", "delete unit qvth0 2\nadd unit qvth0 3\n"), 0);
	long again = printed_index(out_buf, "add unit qvth0.3");
	CHECKF(unread > 0 && again == unread, "unread unit's index %ld held (next %ld)", unread,
	       again);
	// Resumed, the client reads the delete; the index is free again.
	kill(m.pid, SIGCONT);
	T_REQUIRE(wait_line(&m, "op 3 unit qvth0.0 ", unit0, "rtmirror: mark", 15000));
	CHECK_EQ(rtcfg("-idr", "add unit qvth0 4\n"), 0);
	long back = printed_index(out_buf, "add unit qvth0.4");
	CHECKF(back == read0, "index %ld not returned once read (%ld)", read0, back);
	CHECK_EQ(rtcfg("-idr", "delete unit qvth0 1\ndelete unit qvth0 3\ndelete unit qvth0 4\n"
			       "delete device qvth0\n"),
		 0);
	int r = finish(&m, SIGUSR1);
	CHECKF(r == 0 && strstr(m.out, "order:") == NULL, "client %d", r);
	if (t_failed())
		echo("client", m.out);
}

// A client following a writer that changes routes without a pause: its
// queue drains after each change, but a drained queue followed at once by
// the next change is no point to compare at (the dump would hold changes
// the client has not yet read). Every verdict it prints is a match, and
// the last one follows the writer's end.
static void case_busy_writer(void)
{
	static char script[1200 * 40];
	long_case(120);
	struct bg m;
	char *a[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", NULL};
	T_REQUIRE(spawn(&m, a) == 0);
	T_REQUIRE(wait_for(&m, "rtmirror: matches net.routetable", 1, 15000));
	int len = 0;
	for (int op = 0; op < 2; op++)
		for (int i = 0; i < 600; i++)
			len += snprintf(script + len, sizeof(script) - (size_t)len,
					"%s route inet 10.%d.%d.0/24%s\n", op ? "delete" : "add",
					180 + i / 256, i % 256, op ? "" : " discard");
	char *w[] = {"/sbin/rtcfg", "-idr", "-q", "-", NULL};
	int r = run(w, script);
	CHECKF(r == 0, "rtcfg %d: %.300s", r, out_buf);
	int st = finish(&m, SIGUSR1);
	int matches = 0, differs = 0;
	for (const char *p = strstr(m.out, "rtmirror: "); p != NULL; p = strstr(p + 1, "rtmirror: ")) {
		matches += strncmp(p, "rtmirror: matches net.routetable", 32) == 0;
		differs += strncmp(p, "rtmirror: differs from net.routetable", 37) == 0;
	}
	CHECKF(st == 0 && strstr(m.out, "order:") == NULL, "client %d", st);
	CHECKF(differs == 0 && matches >= 2, "%d verdicts of a lagging mirror (%d matches)", differs,
	       matches);
	if (t_failed())
		echo("client", m.out);
}

static long nth_nexthop(const char *out, int k);
static long nth_number(const char *out, const char *key, int k);

// A next hop a route moved off stays held for a client that has not read
// the route's change: the daemon's delete of it succeeds, but its index is
// not handed out again (an add naming it is refused) until the client has
// read the change and then the next hop's delete.
static void case_nexthop_hold(void)
{
	static char script[512];
	long_case(90);
	struct bg m;
	// Each object read is printed: the wait below is for the change
	// itself, not for a count of marks, which other writers' changes and
	// batches read together make vary.
	char *a[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", "-v", NULL};
	T_REQUIRE(spawn(&m, a) == 0);
	T_REQUIRE(wait_for(&m, "rtmirror: mirrored", 1, 15000));
	// Two lists over the table's discard next hop: the route's first and
	// its second next hop.
	int r = rtcfg("-idr", "add route inet 10.78.0.0/16 discard\n");
	long d = nth_number(out_buf, " nh type 0 index ", 0);
	snprintf(script, sizeof(script),
		 "add nexthop inet unilist members %ld,%ld\n"
		 "add nexthop inet unilist members %ld,%ld,%ld\n",
		 d, d, d, d, d);
	if (r == 0 && d > 0)
		r = rtcfg("-idr", script);
	long old = nth_nexthop(out_buf, 0), now = nth_nexthop(out_buf, 1);
	CHECKF(r == 0 && old > 0 && now > 0 && old != now, "next hops: %d %ld %ld %ld", r, d, old,
	       now);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		finish(&m, SIGUSR1);
		return;
	}
	snprintf(script, sizeof(script), "change route inet 10.78.0.0/16 nh %ld\n", old);
	CHECK_EQ(rtcfg("-idr", script), 0);
	// The client has read the route's change (and so, before it, the old
	// next hop's add).
	char moved[48];
	snprintf(moved, sizeof(moved), " index %ld sender", old);
	T_REQUIRE(wait_line(&m, "route inet 10.78.0.0/16 ", moved, "rtmirror: mark", 15000));
	kill(m.pid, SIGSTOP);
	snprintf(script, sizeof(script),
		 "change route inet 10.78.0.0/16 nh %ld\ndelete nexthop inet unilist index %ld\n",
		 now, old);
	r = rtcfg("-idr", script);
	CHECKF(r == 0, "move and delete: %d %s", r, out_buf);
	// Another list under the held index.
	snprintf(script, sizeof(script),
		 "add nexthop inet unilist index %ld members %ld,%ld,%ld,%ld\n", old, d, d, d, d);
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 17") != NULL, "held index %ld handed out again: %s",
	       old, out_buf);
	kill(m.pid, SIGCONT);
	long back = -1;
	for (int waited = 0; waited < 30000 && back < 0; waited += 200) {
		if (rtcfg("-idr", script) == 0)
			back = nth_nexthop(out_buf, 0);
		else
			usleep_ms(200);
	}
	CHECKF(back == old, "index %ld not free once read: %ld %s", old, back, out_buf);
	snprintf(script, sizeof(script),
		 "delete route inet 10.78.0.0/16\ndelete nexthop inet unilist index %ld\n"
		 "delete nexthop inet unilist index %ld\n",
		 now, old);
	CHECK_EQ(rtcfg("-idr", script), 0);
	r = finish(&m, SIGUSR1);
	CHECKF(r == 0 && strstr(m.out, "order:") == NULL, "client %d", r);
	if (t_failed())
		echo("client", m.out);
}

// The resynchronisation wait is left only through RTS_ASYNC_NEED_RESYNC.
static void case_resync_wait(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	uint64_t f = 1;
	CHECK_OK(setsockopt(s, AF_ROUTE, 1, &f, sizeof(f)));
	uint32_t m = 0x81;
	CHECK_OK(setsockopt(s, AF_ROUTE, 7, &m, sizeof(m)));
	m = 0x1;
	CHECK_ERR(setsockopt(s, AF_ROUTE, 7, &m, sizeof(m)), EINVAL);
	m = 0x11;
	CHECK_ERR(setsockopt(s, AF_ROUTE, 7, &m, sizeof(m)), EINVAL);
	unsigned char b[256];
	struct pollfd p = {s, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 300), 0);   // waiting: nothing is pulled
	m = 0x9;
	CHECK_OK(setsockopt(s, AF_ROUTE, 7, &m, sizeof(m)));
	CHECK_EQ(poll(&p, 1, 5000), 1);   // the resync delivers the devices
	CHECK(read(s, b, sizeof(b)) > 0);
	close(s);
}

// --- The refused writer -----------------------------------------------------------------

static const char user_script[] =
	"add device qvtu0\n"
	"add table user-red inet\n"
	"add name 4 0 user-blue\n"
	"add route inet 10.71.0.0/16 discard\n"
	"delete route inet 10.9.0.0/16\n"
	"change device lo0 flags 0x10\n"
	"delete device lo0\n"
	"add nexthop inet discard\n"
	"add unit qvtb0 1\n"
	"change unit qvtb0 0 flags 0x10\n"
	"delete family qvtb0 0 inet\n"
	"add address qvtb0 0 inet 192.0.2.9/24\n"
	"add binding qvtb0 0 inet 0\n";
#define USER_LINES 13

static int as_user_script(const char *form, const char *script)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[1]);
		close(out[0]);
		if (setuid(1001) != 0)
			_exit(126);
		char *argv[] = {"/sbin/rtcfg", (char *)form, "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int n = 0;
	for (ssize_t r; (r = read(out[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n)) > 0;)
		n += (int)r;
	out_buf[n] = 0;
	close(out[0]);
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int as_user_rtcfg(const char *form)
{
	return as_user_script(form, user_script);
}

static int count_lines(const char *out, const char *text)
{
	int n = 0;
	for (const char *p = strstr(out, text); p != NULL; p = strstr(p + 1, text))
		n++;
	return n;
}

static int user_option7(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	uint32_t m = 0x9;
	int bad = s < 0;
	bad |= (setsockopt(s, AF_ROUTE, 7, &m, sizeof(m)) == 0 || errno != EPERM) << 1;
	return bad;
}

// An ordinary user's updates of every kind, in both forms, get EPERM and
// change nothing the dump, a mirror or a listener sees; option 7 is
// refused too; the user's gets work.
static void case_unprivileged_writer(void)
{
	long_case(60);
	CHECK_EQ(rtcfg("-idr", "add device qvtb0\nadd unit qvtb0 0\nadd family qvtb0 0 inet\n"), 0);
	uint32_t before = state_digest();
	struct bg mirror, listener;
	char *ma[] = {"/sbin/rtmirror", "-marks", "0", "-v", NULL};
	char *la[] = {"/sbin/rtlisten", "-ready", "-quiet", "4000", NULL};
	T_REQUIRE(spawn(&mirror, ma) == 0 && spawn(&listener, la) == 0);
	T_REQUIRE(wait_for(&mirror, "matches", 1, 15000) &&
		  wait_for(&listener, "rtlisten: ready", 1, 15000));
	int marks_before = count_lines(mirror.out, "rtmirror: op ");
	int seen_before = mirror.len;
	static const char *forms[] = {"-idr", "-tlv"};
	for (int f = 0; f < 2; f++) {
		int r = as_user_rtcfg(forms[f]);
		CHECKF(r == 1, "user rtcfg %s: %d", forms[f], r);
		int eperm = count_lines(out_buf, "error 1 (");
		CHECKF(eperm == USER_LINES, "%s: %d of %d refused with EPERM", forms[f], eperm,
		       USER_LINES);
		if (eperm != USER_LINES)
			echo("user rtcfg", out_buf);
	}
	CHECK_EQ(state_digest(), before);
	int r = finish(&listener, 0);
	CHECKF(r == 0 && strstr(listener.out, "0 reports") != NULL, "listener heard: %s",
	       listener.out);
	kill(mirror.pid, SIGUSR1);
	CHECK_EQ(finish(&mirror, 0), 0);
	CHECK_EQ(count_lines(mirror.out, "rtmirror: op "), marks_before);
	if (count_lines(mirror.out, "rtmirror: op ") != marks_before)
		echo("mirror after the user's writes", mirror.out + seen_before);
	// Reads work for the user; option 7 does not.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_option7());
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
	pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		char *argv[] = {"/sbin/rtcfg", "-tlv", "-", NULL};
		int in[2];
		pipe(in);
		write(in[1], "get device lo0\nget table 0 inet\nidr get device lo0\n", 52);
		close(in[1]);
		dup2(in[0], 0);
		execv(argv[0], argv);
		_exit(127);
	}
	waitpid(pid, &status, 0);
	CHECK_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
	CHECK_EQ(rtcfg("-idr", "delete family qvtb0 0 inet\ndelete unit qvtb0 0\ndelete device qvtb0\n"),
		 0);
}

// --- The listener ----------------------------------------------------------------------

// Each accepted request yields one report to a plain listener, in order,
// with sequences one apart and the writer's id as sender; a refused one
// yields none.
static void case_listener(void)
{
	long_case(60);
	struct bg l;
	char *la[] = {"/sbin/rtlisten", "-ready", "-quiet", "3000", NULL};
	T_REQUIRE(spawn(&l, la) == 0 && wait_for(&l, "rtlisten: ready", 1, 15000));
	int r = rtcfg("-tlv", "add route inet 10.66.0.0/16 discard\n"
			      "add route inet 10.66.0.0/16 table 999 discard\n"   // no table
			      "change route inet 10.66.0.0/16 reject\n"
			      "delete route inet 10.67.0.0/16\n"                  // ENOENT
			      "idr add route inet 10.66.1.0/24 reject\n"
			      "delete route inet 10.66.1.0/24\n"
			      "delete route inet 10.66.0.0/16\n");
	CHECK_EQ(r, 1);
	CHECK_EQ(count_lines(out_buf, ": ok"), 5);
	CHECK_EQ(count_lines(out_buf, "error 42 "), 1);
	CHECK_EQ(count_lines(out_buf, "error 2 "), 1);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = finish(&l, 0);
	CHECKF(r == 0 && strstr(l.out, "5 reports, 0 faults") != NULL, "listener %d", r);
	// The events in the order written, all from one sender.
	static const char *ops[] = {"report 1 ", "report 2 ", "report 1 ", "report 3 ", "report 3 "};
	const char *p = l.out;
	long sender = -1;
	for (int i = 0; i < 5; i++) {
		p = strstr(p, "rtlisten: report ");
		T_REQUIRE(p != NULL);
		p += strlen("rtlisten: ");
		CHECKF(strncmp(p, ops[i], strlen(ops[i])) == 0, "report %d: %.40s", i, p);
		long s = strtol(p + strlen(ops[i]), NULL, 10);
		CHECKF(sender < 0 || s == sender, "report %d from %ld, earlier from %ld", i, s, sender);
		sender = s;
	}
	CHECKF(sender > 0, "sender %ld", sender);
	if (t_failed())
		echo("listener", l.out);
}

// --- Malformed messages ------------------------------------------------------------------

// rtcfg -raw's answer for the request name in out: its errno, or -1.
static int raw_errno(const char *out, const char *name)
{
	char key[96];
	snprintf(key, sizeof(key), "rtcfg: raw %s: error ", name);
	const char *p = strstr(out, key);
	return p != NULL ? (int)strtol(p + strlen(key), NULL, 10) : -1;
}

// Each broken request gets its errno, changes nothing and sends no
// report, and the socket stays usable (the last row is a read that is
// answered). Rows from three encoders: this test's broken envelopes and
// headers, the route, next-hop and name requests of the other tests.
static void case_malformed(void)
{
	long_case(60);
	static const struct {
		const char *file, *name;
		int error;
	} rows[] = {
	    {"/data/rtengine.bin", "body_len_plus_one", EINVAL},
	    {"/data/rtengine.bin", "body_len_minus_one", EINVAL},
	    {"/data/rtengine.bin", "bad_magic", EINVAL},
	    {"/data/rtengine.bin", "truncated_envelope", EINVAL},
	    {"/data/rtengine.bin", "truncated_body", EINVAL},
	    {"/data/rtengine.bin", "envelope_type_98", EINVAL},
	    {"/data/rtengine.bin", "legacy_type_98", EOPNOTSUPP},
	    {"/data/rtengine.bin", "legacy_len_one_off", EINVAL},
	    {"/data/rtmsgs.bin", "idr_short_prefix", EINVAL},
	    {"/data/rtmsgs.bin", "tlv_no_prefix_bytes", EINVAL},
	    {"/data/rtmsgs.bin", "idr_short_label", EINVAL},
	    {"/data/rtmsgs.bin", "tlv_empty_gateway", EDESTADDRREQ},
	    {"/data/rtmsgs.bin", "idr_family_76", ENOPROTOOPT},
	    {"/data/rtmsgs.bin", "bind_short", EMSGSIZE},
	    {"/data/ntblmsgs.bin", "tlv_add_unterminated", EINVAL},
	    {"/data/ifmsgs.bin", "tlv_name_open", EINVAL},
	    {"/data/rtmsgs.bin", "tbl_get0", 0},
	};
	uint32_t before = state_digest();
	struct bg listener;
	char *la[] = {"/sbin/rtlisten", "-ready", "-quiet", "3000", NULL};
	T_REQUIRE(spawn(&listener, la) == 0 && wait_for(&listener, "rtlisten: ready", 1, 15000));
	for (int i = 0; i < T_COUNT(rows); i++) {
		char *argv[] = {"/sbin/rtcfg", "-raw", (char *)rows[i].file, (char *)rows[i].name, NULL};
		run(argv, NULL);
		int e = raw_errno(out_buf, rows[i].name);
		CHECKF(e == rows[i].error, "%s: errno %d, want %d", rows[i].name, e, rows[i].error);
	}
	// All the rows through one socket, then the read: still answered.
	char *argv[] = {"/sbin/rtcfg", "-raw", "/data/rtengine.bin", NULL};
	run(argv, NULL);
	char *argv2[] = {"/sbin/rtcfg", "-raw", "/data/rtmsgs.bin", "tlv_family_76",
			 "idr_short_label", "tbl_get0", NULL};
	run(argv2, NULL);
	CHECKF(strstr(out_buf, "raw tbl_get0: error 0, answer type 1") != NULL, "after refusals: %s",
	       out_buf);
	// The one well-formed add went through: take it away again.
	CHECK_EQ(rtcfg("-idr", "delete route inet 10.88.0.0/16\n"), 0);
	CHECK_EQ(state_digest(), before);
	CHECK_EQ(finish(&listener, 0), 0);
	// The listener heard the good add and its delete, nothing else.
	CHECKF(strstr(listener.out, "2 reports, 0 faults") != NULL, "listener: %s", listener.out);
}

// Random bytes for a fixed time through a root socket: the kernel stays
// up, every write is answered, and the state is what it was.
// Random messages (a third each TLV, IDR and legacy-looking headers) for
// a few seconds on a socket of every permission; returns how many went.
static int fuzz_burst(uint32_t seed, int secs)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	if (s < 0)
		return -1;
	uint32_t perms = 15;
	setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms));
	uint32_t x = seed;   // fixed seed: a failure replays
	static unsigned char b[1024], r[65536];
	struct timespec t0, t;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	int sent = 0;
	do {
		int len = 1;
		for (int i = 0; i < (int)sizeof(b); i++) {
			x = x * 1103515245u + 12345u;
			b[i] = (unsigned char)(x >> 16);
		}
		x = x * 1103515245u + 12345u;
		len = 1 + (int)((x >> 8) % sizeof(b));
		uint32_t pick = (x >> 4) % 3, blen = (uint32_t)len - 12;
		if (len >= 12 && pick < 2) {
			uint32_t magic = pick == 0 ? 0x5011 : 0x5022;
			memcpy(b, &magic, 4);
			memcpy(b + 4, &blen, 4);
			b[8] &= 0x7f, b[9] = b[10] = b[11] = 0;
		} else if (len >= 24) {
			memset(b, 0, 4);
			uint32_t l = (uint32_t)len;
			memcpy(b + 8, &l, 4);
		}
		write(s, b, (size_t)len);
		while (recv(s, r, sizeof(r), MSG_DONTWAIT) > 0)
			;
		sent++;
		clock_gettime(CLOCK_MONOTONIC, &t);
	} while (t.tv_sec - t0.tv_sec < secs);
	close(s);
	return sent;
}

// From a user who may change nothing, random messages change nothing; as
// the superuser a random message that decodes as a valid change is one
// (a table's parameters, a unit's ARP options), so there the kernel must
// only go on answering.
static void case_fuzz_smoke(void)
{
	long_case(90);
	static uint32_t rows_before[DIGEST_ROWS], rows_after[DIGEST_ROWS];
	uint32_t before = settled_digest(rows_before);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		int n = fuzz_burst(0x1234567, 3);
		printf("fuzz smoke: %d messages as a user\n", n);
		_exit(n > 100 ? 0 : 101);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user burst: status %#x", st);
	// The user's socket closed with its exit: what the kernel lets go of
	// late (holds, deferred frees) settles first, as before the burst. A
	// change the burst made stays and still fails.
	static uint32_t rows_now[DIGEST_ROWS];
	uint32_t now = state_digests(rows_now);
	uint32_t after = settled_digest(rows_after);
	if (after != before) {
		// Which dumps changed, and whether they go on changing with no
		// messages sent (state the kernel still moves on its own) or
		// stay as the burst left them.
		static uint32_t rows_later[DIGEST_ROWS];
		usleep_ms(2000);
		state_digests(rows_later);
		char which[256] = "";
		size_t n = 0;
		for (int r = 0; r < DIGEST_ROWS && n + 24 < sizeof(which); r++)
			if (rows_after[r] != rows_before[r])
				n += (size_t)snprintf(which + n, sizeof(which) - n, " %d%s", r,
						      rows_later[r] != rows_after[r] ? " (moving)" : "");
		CHECKF(0, "user burst changed dumps%s (rows: 0 devices, 1 tables, 2 routes, 3+ "
			  "adders' next hops)", which);
	} else if (now != before) {
		for (int r = 0; r < DIGEST_ROWS; r++)
			if (rows_now[r] != rows_before[r])
				printf("fuzz smoke: dump row %d settled after the burst\n", r);
	}
	int sent = fuzz_burst(0x7654321, 3);
	printf("fuzz smoke: %d messages as the superuser\n", sent);
	CHECK(sent > 100);
	// What the kernel lets go of late settles before the next case's
	// late mirror compares its stream with the dumps.
	(void)settled_digest(rows_now);
	CHECK_EQ(rtcfg("-idr", "get device lo0\n"), 0);
}


// --- Unilist and indexed next hops -----------------------------------------------------

// The number after the k-th "key" in rtcfg's output, or -1.
static long nth_number(const char *out, const char *key, int k)
{
	const char *p = out;
	for (int i = 0; i <= k; i++) {
		p = strstr(p, key);
		if (p == NULL)
			return -1;
		p += strlen(key);
	}
	return strtol(p, NULL, 10);
}

static long nth_nexthop(const char *out, int k)
{
	return nth_number(out, "rtcfg: add nexthop index ", k);
}

// Mirror next hops from a daemon: kind 28 on a family and kind 28 without
// one (the unit index names the target), kind 29 with a destination; a
// destination address of 17 bytes is refused and leaves nothing. A late
// mirror sees them all and matches the dump; everything goes again.
static void case_mirror_nexthops(void)
{
	static char script[1024];
	int r = rtcfg("-idr", "add device qvtm0\nadd unit qvtm0 0\nadd family qvtm0 0 inet\n"
			      "add nexthop inet 28 unit qvtm0 0\n"
			      "add nexthop 0 28 unit qvtm0 0\n"
			      "add nexthop inet 29 unit qvtm0 0 dest 10.72.0.1\n");
	long m1 = nth_nexthop(out_buf, 0), m2 = nth_nexthop(out_buf, 1);
	long m3 = nth_nexthop(out_buf, 2);
	CHECKF(r == 0 && m1 > 0 && m2 > 0 && m3 > 0 && m1 != m2 && m2 != m3,
	       "mirror next hops: %d %ld %ld %ld", r, m1, m2, m3);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = rtcfg("-idr", "add nexthop inet 29 unit qvtm0 0 dest 10.72.0.2 destlen 17\n");
	CHECKF(r == 1 && strstr(out_buf, "error 22") != NULL, "17-byte address: %d %s", r,
	       out_buf);
	char *argv[] = {"/sbin/rtmirror", "-idr", NULL};
	r = run(argv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL,
	       "mirror %d", r);
	if (t_failed())
		echo("rtmirror", out_buf);
	snprintf(script, sizeof(script),
		 "delete nexthop inet 28 index %ld\ndelete nexthop 0 28 index %ld\n"
		 "delete nexthop inet 29 index %ld\n"
		 "delete family qvtm0 0 inet\ndelete unit qvtm0 0\ndelete device qvtm0\n",
		 m1, m2, m3);
	r = rtcfg("-idr", script);
	CHECKF(r == 0, "unconfig: %d %s", r, out_buf);
}

// A daemon builds lists over two next hops: the same members in the same
// order share one list, another order makes another, 65 members are too
// many; a route goes through a list and an indexed next hop takes the
// lists' members by class. A late mirror matches the dump; everything
// goes again.
static void case_lists(void)
{
	static char script[8192];
	// The members: the discard next hops of table 0 and of a new table.
	int r = rtcfg("-idr", "add table lists-a inet\nadd route inet 10.71.0.0/16 discard\n");
	long tid = nth_number(out_buf, "rtcfg: add table ", 0);
	long a = nth_number(out_buf, " nh type 0 index ", 0), b = -1;
	if (r == 0 && tid > 0) {
		snprintf(script, sizeof(script), "add route inet 10.71.0.0/16 table %ld discard\n",
			 tid);
		r = rtcfg("-idr", script);
		b = nth_number(out_buf, " nh type 0 index ", 0);
	}
	CHECKF(r == 0 && a > 0 && b > 0 && a != b, "members: %d %ld %ld %ld", r, tid, a, b);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		return;
	}
	snprintf(script, sizeof(script),
		 "add nexthop inet unilist members %ld,%ld\n"
		 "add nexthop inet unilist members %ld,%ld\n"
		 "add nexthop inet unilist members %ld,%ld\n"
		 "add nexthop inet indexed members 0:%ld,1:%ld,d:%ld\n"
		 "add route inet 10.70.0.0/16 members %ld,%ld\n",
		 a, b, a, b, b, a, a, b, a, a, b);
	r = rtcfg("-idr", script);
	long l1 = nth_nexthop(out_buf, 0), l1b = nth_nexthop(out_buf, 1);
	long l2 = nth_nexthop(out_buf, 2), ix = nth_nexthop(out_buf, 3);
	CHECKF(r == 0 && l1 > 0 && l1 == l1b && l2 > 0 && l2 != l1 && ix > 0,
	       "lists: %d %ld %ld %ld %ld", r, l1, l1b, l2, ix);
	char through[64];
	snprintf(through, sizeof(through), "route inet 10.70.0.0/16 table 0 nh type 3 index %ld", l1);
	CHECKF(strstr(out_buf, through) != NULL, "the route goes through the first list");
	if (t_failed())
		echo("rtcfg", out_buf);
	int n = snprintf(script, sizeof(script), "add nexthop inet unilist members ");
	for (int i = 0; i < 65; i++)
		n += snprintf(script + n, sizeof(script) - (size_t)n, "%s%ld", i ? "," : "",
			      i % 2 ? a : b);
	snprintf(script + n, sizeof(script) - (size_t)n, "\n");
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 7") != NULL, "65 members: %d %s", r, out_buf);
	char *lateargv[] = {"/sbin/rtmirror", "-idr", NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL,
	       "mirror %d", r);
	CHECKF(strstr(out_buf, "order:") == NULL, "mirror's order");
	if (t_failed())
		echo("mirror", out_buf);
	// While a client has not taken a list's delete, an equal list is
	// refused; once it has, the list is made anew.
	struct bg held;
	char *margv[] = {"/sbin/rtmirror", "-marks", "0", "-idr", NULL};
	T_REQUIRE(spawn(&held, margv) == 0);
	CHECKF(wait_for(&held, "rtmirror: matches net.routetable", 1, 15000), "held client's mark");
	kill(held.pid, SIGSTOP);
	snprintf(script, sizeof(script), "delete nexthop inet unilist index %ld\n", l2);
	CHECK_EQ(rtcfg("-idr", script), 0);
	snprintf(script, sizeof(script), "add nexthop inet unilist members %ld,%ld\n", b, a);
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 16") != NULL, "equal list while held: %s", out_buf);
	kill(held.pid, SIGCONT);
	long l3 = -1;
	for (int waited = 0; waited < 30000 && l3 < 0; waited += 200) {
		if (rtcfg("-idr", script) == 0)
			l3 = nth_nexthop(out_buf, 0);
		else
			usleep_ms(200);
	}
	CHECKF(l3 > 0, "equal list after the delete was taken: %s", out_buf);
	CHECK_EQ(finish(&held, SIGUSR1), 0);
	snprintf(script, sizeof(script),
		 "delete route inet 10.70.0.0/16\n"
		 "delete nexthop inet indexed index %ld\n"
		 "delete nexthop inet unilist index %ld\n"
		 "delete nexthop inet unilist index %ld\n"
		 "delete route inet 10.71.0.0/16\n"
		 "delete route inet 10.71.0.0/16 table %ld\n"
		 "delete table lists-a inet\n",
		 ix, l3, l1, tid);
	r = rtcfg("-idr", script);
	CHECKF(r == 0, "unconfigure %d", r);
	if (t_failed())
		echo("unconfigure", out_buf);
}

// A daemon's interface-list next hops: each request makes its own over
// a private list, a change to the same set in another order keeps it, a
// change to another set takes it, a mirror sees them as the dump does; a
// list without members is refused, a second delete finds nothing.
static void iflists(const char *form)
{
	static char script[1024];
	int r = rtcfg(form, "add device qvtl0\nadd unit qvtl0 0\nadd unit qvtl0 1\n"
			    "add unit qvtl0 2\nadd unit qvtl0 3\n");
	long u[4];
	for (int i = 0; i < 4; i++) {
		char key[32];
		snprintf(key, sizeof(key), "unit qvtl0.%d index ", i);
		u[i] = nth_number(out_buf, key, 0);
	}
	CHECKF(r == 0 && u[0] > 0 && u[1] > 0 && u[2] > 0 && u[3] > 0, "units: %d", r);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		return;
	}
	snprintf(script, sizeof(script),
		 "add nexthop inet iflist members %ld,%ld,%ld\n"
		 "add nexthop inet iflist members %ld,%ld,%ld\n",
		 u[2], u[0], u[1], u[0], u[1], u[2]);
	r = rtcfg(form, script);
	long x = nth_nexthop(out_buf, 0), y = nth_nexthop(out_buf, 1);
	CHECKF(r == 0 && x > 0 && y > 0 && x != y, "iflists: %d %ld %ld", r, x, y);
	CHECK(strstr(out_buf, "type 19 ") != NULL);
	if (t_failed())
		echo("rtcfg", out_buf);
	snprintf(script, sizeof(script),
		 "change nexthop inet iflist index %ld members %ld,%ld,%ld\n"
		 "change nexthop inet iflist index %ld members %ld,%ld\n"
		 "get nexthop inet iflist index %ld\n",
		 x, u[1], u[2], u[0], x, u[3], u[0], x);
	r = rtcfg(form, script);
	CHECKF(r == 0 && nth_number(out_buf, "rtcfg: change nexthop index ", 0) == x &&
		   nth_number(out_buf, "rtcfg: change nexthop index ", 1) == x,
	       "changes: %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
	char *argv[] = {"/sbin/rtmirror", (char *)form, NULL};
	r = run(argv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL, "mirror %d", r);
	if (t_failed())
		echo("mirror", out_buf);
	r = rtcfg(form, "add nexthop inet iflist\n");
	CHECKF(r == 1 && strstr(out_buf, "error 22") != NULL, "no members: %s", out_buf);
	snprintf(script, sizeof(script), "add nexthop inet iflist members %ld,999999\n", u[0]);
	r = rtcfg(form, script);
	CHECKF(r == 1 && strstr(out_buf, "error 22") != NULL, "no such unit: %s", out_buf);
	snprintf(script, sizeof(script),
		 "delete nexthop inet iflist index %ld\n"
		 "delete nexthop inet iflist index %ld\n",
		 x, y);
	CHECK_EQ(rtcfg(form, script), 0);
	snprintf(script, sizeof(script), "delete nexthop inet iflist index %ld\n", x);
	r = rtcfg(form, script);
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "second delete: %s", out_buf);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = rtcfg(form, "delete unit qvtl0 0\ndelete unit qvtl0 1\ndelete unit qvtl0 2\n"
			"delete unit qvtl0 3\ndelete device qvtl0\n");
	CHECKF(r == 0, "unconfigure %d", r);
	if (t_failed())
		echo("unconfigure", out_buf);
}

// Multirt next hops behind indirect next hops: a daemon names the list's
// units, the kernel makes the list, the multirt next hop over it and the
// indirect one; a second indirect add over the same list answers with the
// first; while multicast composites are on, a new one is refused; the
// test switches answer. Everything goes again.
static int sysctl_int(const char *name, int *old, int set)
{
	size_t len = sizeof(*old);
	return sysctlbyname(name, old, old != NULL ? &len : NULL, &set, sizeof(set));
}

static void multirt(const char *form)
{
	static char script[1024];
	int r = rtcfg(form, "add device qvtk0\nadd unit qvtk0 0\nadd unit qvtk0 1\n");
	long u0 = nth_number(out_buf, "unit qvtk0.0 index ", 0);
	long u1 = nth_number(out_buf, "unit qvtk0.1 index ", 0);
	CHECKF(r == 0 && u0 > 0 && u1 > 0, "units: %d", r);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		return;
	}
	// The indirect next hop's request goes to the IPv4 family of the
	// default table's ".local." unit (the loopback family makes no next
	// hops).
	int r0 = rtcfg(form, "get family .local. 0 inet\n");
	CHECKF(r0 == 0, ".local..0 inet: %d %s", r0, out_buf);
	int comp_type = -1;
	CHECK_OK(sysctl_int("net.rnh_comp_type", &comp_type, 0));
	// A client following from before the multirt is made, and one opened
	// after it: each hears the indirect next hop after its target.
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-marks", "0", "-v", (char *)form, NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 1, 15000),
	       "early client's first mark");
	snprintf(script, sizeof(script),
		 "add nexthop inet indirect target 10 ifls %ld,%ld unit .local. 0\n"
		 "add nexthop inet indirect target 10 ifls %ld,%ld unit .local. 0\n",
		 u1, u0, u0, u1);
	r = rtcfg(form, script);
	long x = nth_nexthop(out_buf, 0), y = nth_nexthop(out_buf, 1);
	CHECKF(r == 0 && x > 0 && x == y, "indirect over multirt: %d %ld %ld", r, x, y);
	CHECK(strstr(out_buf, "type 5 ") != NULL);
	CHECKF(strstr(out_buf, " target 10 index ") != NULL, "the reply names its target");
	if (t_failed())
		echo("rtcfg", out_buf);
	char *lateargv[] = {"/sbin/rtmirror", (char *)form, NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL &&
		       strstr(out_buf, "order:") == NULL,
	       "late client %d", r);
	if (t_failed())
		echo("late", out_buf);
	// The test switches: a unit is looked up, an indirect next hop is
	// not a multirt one, the sweep runs.
	CHECK_OK(sysctl_int("debug.net.mnh_member_change", NULL, (int)u0));
	errno = 0;
	CHECK(sysctl_int("debug.net.mnh_member_change", NULL, 999999) == -1 && errno == ENOENT);
	errno = 0;
	CHECK(sysctl_int("debug.net.mnh_change_ack", NULL, (int)x) == -1 && errno == ENOENT);
	CHECK_OK(sysctl_int("debug.net.mnh_in_flight", NULL, 1));
	int v = -1;
	size_t len = sizeof(v);
	CHECK(sysctlbyname("debug.net.mnh_indirect_ack", &v, &len, NULL, 0) == 0 && v == 0);
	// With multicast composites on, a new list's multirt next hop is not
	// made this way.
	CHECK_OK(sysctl_int("net.rnh_comp_type", NULL, comp_type));
	snprintf(script, sizeof(script),
		 "add nexthop inet indirect target 10 ifls %ld unit .local. 0\n", u0);
	r = rtcfg(form, script);
	CHECKF(r == 1 && strstr(out_buf, "error 45") != NULL, "composites on: %d %s", r, out_buf);
	snprintf(script, sizeof(script), "delete nexthop inet indirect index %ld\n", x);
	r = rtcfg(form, script);
	CHECKF(r == 0, "delete: %d %s", r, out_buf);
	r = rtcfg(form, script);
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "second delete: %s", out_buf);
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0 && strstr(early.out, "order:") == NULL, "early client %d", r);
	if (t_failed())
		echo("early", early.out);
	r = rtcfg(form, "delete unit qvtk0 0\ndelete unit qvtk0 1\ndelete device qvtk0\n");
	CHECKF(r == 0, "unconfigure %d", r);
	if (t_failed())
		echo("unconfigure", out_buf);
}

static void case_multirt_idr(void) { multirt("-idr"); }
static void case_multirt_tlv(void) { multirt("-tlv"); }

// A family's reverse-path check switched by a daemon: on, the address's
// route carries the unit's interface-list next hop (printed as "rpf N")
// and a mirror still matches the dump; off again, the route has none.
static void case_rpf(void)
{
	static char get[128], script[256];
	int r = rtcfg("-idr", "add device qvtr0\nadd unit qvtr0 0\nadd family qvtr0 0 inet\n"
			      "add address qvtr0 0 inet 198.18.9.1/24\n");
	long ifl = nth_number(out_buf, "unit qvtr0.0 index ", 0);
	CHECKF(r == 0 && ifl > 0, "configure: %d", r);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		return;
	}
	// The address's route: an interface route (kind 7) of the unit.
	snprintf(get, sizeof(get), "get route inet 198.18.9.0/24 type 7 ifl %ld\n", ifl);
	r = rtcfg("-idr", get);
	CHECKF(r == 0 && strstr(out_buf, "route inet 198.18.9.0/24") != NULL &&
		   strstr(out_buf, " rpf ") == NULL,
	       "before: %d", r);
	snprintf(script, sizeof(script), "change family qvtr0 0 inet flags 0x4000\n%s", get);
	r = rtcfg("-idr", script);
	long rpf = nth_number(out_buf, " rpf ", 0);
	CHECKF(r == 0 && rpf > 0, "check on: %d %ld", r, rpf);
	if (t_failed())
		echo("rtcfg", out_buf);
	char *argv[] = {"/sbin/rtmirror", "-idr", NULL};
	r = run(argv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL, "mirror %d", r);
	if (t_failed())
		echo("mirror", out_buf);
	snprintf(script, sizeof(script), "change family qvtr0 0 inet flags 0\n%s", get);
	r = rtcfg("-tlv", script);
	CHECKF(r == 0 && strstr(out_buf, "route inet 198.18.9.0/24") != NULL &&
		   strstr(out_buf, " rpf ") == NULL,
	       "check off: %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = rtcfg("-idr", "delete address qvtr0 0 inet 198.18.9.1/24\ndelete family qvtr0 0 inet\n"
			  "delete unit qvtr0 0\ndelete device qvtr0\n");
	CHECKF(r == 0, "unconfigure %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
}

static void case_iflists_idr(void) { iflists("-idr"); }
static void case_iflists_tlv(void) { iflists("-tlv"); }

// Kernel sessions through rtcfg's session lines on a configured unit, with
// none and three service sessions; card reads (no card driver is loaded, so
// none is found). A client following from the start sees each unit before
// its sessions and a unit's delete after its sessions' deletes (the unit
// goes with its sessions still on it); an ordinary user's writes get EPERM.
static const char session_script[] =
	"add device qvtq0\n"
	"add unit qvtq0 0\n"
	"add unit qvtq0 1\n"
	"add session 7001 unit qvtq0 0\n"
	"add session 7002 unit qvtq0 0 members 11,12,13\n"
	"add session 7003 unit qvtq0 1 members 21\n"
	"change session 7003 members 22\n"
	"get session 7002\n"
	"delete session 7001\n";

static void case_sessions(void)
{
	long_case(60);
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-sessions", "-marks", "0", NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: following", 1, 15000), "early client started");
	int r = rtcfg("-idr", session_script);
	CHECKF(r == 0 && strstr(out_buf, "error") == NULL, "rtcfg: %d", r);
	CHECKF(strstr(out_buf, "get session 7002 unit index") != NULL &&
		       strstr(out_buf, "services 3: ok") != NULL, "three services read back");
	CHECKF(strstr(out_buf, "add session 7001 unit index") != NULL &&
		       strstr(out_buf, "services 0: ok") != NULL, "no services");
	CHECKF(strstr(out_buf, "change session 7003 unit index") != NULL &&
		       strstr(out_buf, "services 2: ok") != NULL, "a change adds a service");
	if (t_failed())
		echo("rtcfg", out_buf);
	// Refusals: a session on no unit, a duplicate, a missing one, cards.
	r = rtcfg("-idr", "add session 7002 unit qvtq0 1\n");
	CHECKF(r == 1 && strstr(out_buf, "error 17") != NULL, "duplicate: %s", out_buf);
	r = rtcfg("-idr", "get session 7001\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "deleted: %s", out_buf);
	r = rtcfg("-idr", "get card 2 3\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "card: %s", out_buf);
	r = rtcfg("-tlv", "get card 0 0\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "card (TLV): %s", out_buf);
	r = as_user_script("-idr", "add session 7100 unit qvtq0 0\nchange session 7002 members 1\n"
				   "delete session 7002\n");
	CHECKF(count_lines(out_buf, "error 1 ") == 3, "user writes: %s", out_buf);
	r = as_user_script("-idr", "get session 7002\n");
	CHECKF(r == 0, "user read: %s", out_buf);
	// The unit goes with its sessions; their deletes come first.
	r = rtcfg("-idr", "delete unit qvtq0 0\ndelete unit qvtq0 1\n");
	CHECKF(r == 0, "unit deletes: %s", out_buf);
	r = rtcfg("-idr", "get session 7002\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "session gone with its unit");
	rtcfg("-idr", "delete device qvtq0\n");
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	if (t_failed())
		echo("early", early.out);
}

// L2TP objects through rtcfg's l2tp lines: a global entry and a group
// with blobs read back and checked; a tunnel on a unit without a services
// next hop (no services card here) is refused with 2 and leaves nothing; a
// session in no tunnel gets 6; a parent with children 66; an ordinary
// user's writes get EPERM.
static const char l2tp_script[] =
	"add device qvtq5\n"
	"add unit qvtq5 0\n"
	"add family qvtq5 0 inet\n"
	"add l2tp global 3 blob 65535\n"
	"add l2tp group 3 5 blob 300\n"
	"get l2tp global 3\n"
	"get l2tp group 3 5\n"
	"change l2tp group 3 5 blob 7\n"
	"get l2tp group 3 5\n";

static void case_l2tp(void)
{
	long_case(60);
	int r = rtcfg("-idr", l2tp_script);
	CHECKF(r == 0, "rtcfg: %d", r);
	CHECKF(strstr(out_buf, "get l2tp global: ok (80 bytes, blob 65535)") != NULL, "global");
	CHECKF(strstr(out_buf, "get l2tp group: ok (80 bytes, blob 300)") != NULL, "group");
	CHECKF(strstr(out_buf, "get l2tp group: ok (80 bytes, blob 7)") != NULL, "changed");
	if (t_failed())
		echo("rtcfg", out_buf);
	r = rtcfg("-idr", "add l2tp tunnel 3 5 9 192.0.2.1:1701 198.51.100.7:1702 dev qvtq5\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "no services next hop: %s", out_buf);
	r = rtcfg("-idr", "get l2tp tunnel 3 5 9 192.0.2.1:1701 198.51.100.7:1702\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "nothing left: %s", out_buf);
	r = rtcfg("-idr", "add l2tp session 3 5 9 1 192.0.2.1:1701 unit qvtq5 0\n");
	CHECKF(r == 1 && strstr(out_buf, "error 6 ") != NULL, "no tunnel: %s", out_buf);
	r = rtcfg("-idr", "delete l2tp global 3\n");
	CHECKF(r == 1 && strstr(out_buf, "error 66 ") != NULL, "a group under it: %s", out_buf);
	r = as_user_script("-idr", "add l2tp global 4\ndelete l2tp group 3 5\n");
	CHECKF(count_lines(out_buf, "error 1 ") == 2, "user writes: %s", out_buf);
	r = as_user_script("-idr", "get l2tp group 3 5\n");
	CHECKF(r == 0, "user read: %s", out_buf);
	r = rtcfg("-idr", "delete l2tp group 3 5\ndelete l2tp global 3\ndelete family qvtq5 0 inet\n"
			  "delete unit qvtq5 0\ndelete device qvtq5\n");
	CHECKF(r == 0, "deletes: %s", out_buf);
}

// A tunnel from the daemon's side: the services card (the test module
// l2tpsvc) gives the services unit's family its services next hop, so the
// tunnel's route can be made; then a second tunnel sharing the route, a
// session, an LNS session on another unit, the deletes in reverse. A client following from the start sees the chain in
// order (global, group, tunnel, session), each delete after its
// children's, and nothing left at the end.
static const char l2tp_tunnel_script[] =
	"add device qvtq6\n"
	"add unit qvtq6 0\n"
	"add family qvtq6 0 inet\n"
	"add unit qvtq6 1\n"
	"add family qvtq6 1 inet\n";

static const char l2tp_chain_script[] =
	"add l2tp global 6 blob 40\n"
	"add l2tp group 6 2 blob 20\n"
	"add l2tp tunnel 6 2 9 192.0.2.1:1701 198.51.100.7:1702 dev qvtq6 blob 12\n"
	"get l2tp tunnel 6 2 9 192.0.2.1:1701 198.51.100.7:1702\n"
	"add l2tp tunnel 6 2 10 192.0.2.1:1701 198.51.100.7:1702 dev qvtq6\n"
	"add l2tp session 6 2 9 4 192.0.2.1:1701 unit qvtq6 1 blob 8\n"
	"get l2tp session 6 2 9 4 192.0.2.1:1701\n"
	"change l2tp session 6 2 9 4 192.0.2.1:1701 blob 9\n"
	"add l2tp lns 9 4 19 14 192.0.2.1:1701 198.51.100.7:1702 unit qvtq6 1\n";

static const char l2tp_teardown_script[] =
	"delete l2tp lns 9 4 19 14 192.0.2.1:1701 198.51.100.7:1702 unit qvtq6 1\n"
	"delete l2tp session 6 2 9 4 192.0.2.1:1701\n"
	"delete l2tp tunnel 6 2 10 192.0.2.1:1701 198.51.100.7:1702\n"
	"delete l2tp tunnel 6 2 9 192.0.2.1:1701 198.51.100.7:1702\n"
	"delete l2tp group 6 2\n"
	"delete l2tp global 6\n";

static void case_l2tp_tunnel(void)
{
	long_case(90);
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-l2tp", "-marks", "0", "-v", NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: following", 1, 15000), "early client started");
	int r = rtcfg("-idr", l2tp_tunnel_script);
	CHECKF(r == 0, "units: %s", out_buf);
	T_REQUIRE(kldload("/boot/modules/l2tpsvc.ko") >= 0 || errno == EEXIST);
	uint32_t unit = 0;
	T_REQUIRE(sysctlbyname("debug.l2tpsvc", NULL, NULL, &unit, sizeof(unit)) == 0);
	// The unit's index: rtcfg prints it.
	const char *at = strstr(out_buf, "add unit qvtq6.0 index ");
	T_REQUIRE(at != NULL);
	unit = (uint32_t)strtoul(at + strlen("add unit qvtq6.0 index "), NULL, 10);
	CHECKF(sysctlbyname("debug.l2tpsvc", NULL, NULL, &unit, sizeof(unit)) == 0,
	       "services next hop: %s", strerror(errno));
	r = rtcfg("-idr", l2tp_chain_script);
	CHECKF(r == 0, "rtcfg: %d", r);
	CHECKF(strstr(out_buf, "get l2tp tunnel: ok (112 bytes, blob 12)") != NULL, "tunnel read");
	CHECKF(strstr(out_buf, "get l2tp session: ok (96 bytes, blob 8)") != NULL, "session read");
	if (t_failed())
		echo("rtcfg", out_buf);
	r = rtcfg("-idr", "delete l2tp group 6 2\n");
	CHECKF(r == 1 && strstr(out_buf, "error 66 ") != NULL, "a tunnel under it: %s", out_buf);
	r = as_user_script("-idr", "delete l2tp tunnel 6 2 9 192.0.2.1:1701 198.51.100.7:1702\n"
				   "add l2tp lns 9 5 19 15 192.0.2.1:1701 198.51.100.7:1702 "
				   "unit qvtq6 1\n");
	CHECKF(count_lines(out_buf, "error 1 ") == 2, "user writes: %s", out_buf);
	// A late client is given the whole chain in order too.
	char *lateargv[] = {"/sbin/rtmirror", "-l2tp", NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "order:") == NULL &&
		       strstr(out_buf, "l2tp mirrored 1 globals, 1 groups, 2 tunnels, 1 sessions") !=
			   NULL,
	       "late client %d", r);
	if (t_failed())
		echo("late", out_buf);
	// The early client reads the chain before it goes: an add and the
	// delete of a record still unread reach no client at all.
	CHECKF(wait_for(&early, "l2tp subtype 2 6/2/9/4", 1, 15000), "early client read the session");
	r = rtcfg("-idr", l2tp_teardown_script);
	CHECKF(r == 0, "teardown: %s", out_buf);
	r = rtcfg("-idr", "get l2tp tunnel 6 2 9 192.0.2.1:1701 198.51.100.7:1702\n");
	CHECKF(r == 1 && strstr(out_buf, "error 6 ") != NULL, "group gone: %s", out_buf);
	unit = 0;
	sysctlbyname("debug.l2tpsvc", NULL, NULL, &unit, sizeof(unit));
	rtcfg("-idr", "delete family qvtq6 1 inet\ndelete unit qvtq6 1\n"
		      "delete family qvtq6 0 inet\ndelete unit qvtq6 0\ndelete device qvtq6\n");
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	CHECKF(strstr(early.out, "op 1 l2tp subtype 2 6/2/9/4") != NULL &&
		       strstr(early.out, "op 3 l2tp subtype 4 6/0/0/0") != NULL,
	       "early client heard the session add and the global delete");
	CHECKF(strstr(early.out, "l2tp mirrored 0 globals, 0 groups, 0 tunnels, 0 sessions") != NULL,
	       "early client ends empty");
	if (t_failed())
		echo("early", early.out);
}

// The flow collector's objects through rtcfg's collector lines with
// replication clients following: a parameter set, an fspec table longer
// than a buffer, both maps, the commit marker last. An early client and a
// late one (resynchronised) hear the marker after everything queued before
// it, deletes carrying their keys alone, and end equal to the daemon's
// reads; a writer that adds after the marker is caught.
static const char collector_script[] =
	"add device qvtq8\n"
	"add collector params 1\n"
	"add collector fspec 1 5\n"
	"change collector fspec 1 2\n"
	"add collector icp qvtq8.1 3\n"
	"add collector ifs qvtq8 ge-0/0/0.7 fs-b\n"
	"add collector marker\n";

static const char collector_teardown[] =
	"delete collector marker\n"
	"delete collector ifs qvtq8 ge-0/0/0.7 fs-b\n"
	"delete collector icp qvtq8.1 0\n"
	"delete collector fspec 1 0\n"
	"delete collector params 1\n";

static void case_collector_mirror(void)
{
	long_case(90);
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-collector", "-marks", "0", "-v", NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: following", 1, 15000), "early client started");
	int r = rtcfg("-idr", collector_script);
	CHECKF(r == 0, "rtcfg: %s", out_buf);
	char *lateargv[] = {"/sbin/rtmirror", "-collector", NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "order:") == NULL &&
		       strstr(out_buf, "collector mirrored 5 objects with the commit marker, 2 sets "
				       "and tables read") != NULL &&
		       strstr(out_buf, "rtmirror: collector matches the reads") != NULL,
	       "late client %d", r);
	if (t_failed())
		echo("late", out_buf);
	// The early client reads the marker before it goes (an unread add
	// and its delete reach no client).
	CHECKF(wait_for(&early, "op 1 collector type 158", 1, 15000), "early client read the marker");
	r = rtcfg("-idr", collector_teardown);
	CHECKF(r == 0, "teardown: %s", out_buf);
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	CHECKF(strstr(early.out, "op 1 collector type 158") != NULL &&
		       strstr(early.out, "op 3 collector type 158") != NULL,
	       "the marker's add and delete heard");
	CHECKF(strstr(early.out, "collector mirrored 0 objects, 0 sets and tables read") != NULL,
	       "early client ends empty");
	if (t_failed())
		echo("early", early.out);
	// A writer that adds behind the marker breaks the rule the client checks.
	struct bg check;
	T_REQUIRE(spawn(&check, margv) == 0);
	CHECKF(wait_for(&check, "rtmirror: following", 1, 15000), "checking client started");
	r = rtcfg("-idr", "add collector marker\nadd collector params 0\n");
	CHECKF(r == 0, "late add: %s", out_buf);
	CHECKF(wait_for(&check, "heard after the commit marker", 1, 15000), "caught");
	rtcfg("-idr", "delete collector params 0\ndelete collector marker\ndelete device qvtq8\n");
	r = finish(&check, SIGUSR1);
	CHECKF(r == 1, "checking client %d", r);
}

// Filters through rtcfg's filter lines: a program uploaded in three
// chunks and read back whole, its header alone, a change to another size
// in two chunks, a second filter, the deletes; then the filters are gone.
// A client following from the start and one opened while a filter is
// installed see header-only messages in order and end equal to the
// daemon's walk.
static const char filter_script[] =
	"add filter 700 cfgfilt words 900 chunks 3\n"
	"get filter 700\n"
	"change filter 700 cfgfilt2 words 40 chunks 2\n"
	"get filter 700 whole\n"
	"add filter 701 other words 8\n"
	"delete filter 700\n";

static void case_filters(void)
{
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-filters", "-marks", "0", NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: filters match the walk", 1, 15000),
	       "early client's first mark");
	int r = rtcfg("-idr", filter_script);
	CHECKF(r == 0 && strstr(out_buf, "error") == NULL, "rtcfg: %d", r);
	CHECK(strstr(out_buf, "add filter 700: ok (3944 bytes in 3 chunks)") != NULL);
	CHECK(strstr(out_buf, "get filter 700: ok (name cfgfilt, total 3944, data 344)") != NULL);
	CHECK(strstr(out_buf, "change filter 700: ok (504 bytes in 2 chunks)") != NULL);
	CHECK(strstr(out_buf, "get filter 700: ok (name cfgfilt2, total 504, data 504)") != NULL);
	if (t_failed())
		echo("rtcfg", out_buf);
	char *lateargv[] = {"/sbin/rtmirror", "-filters", "-v", NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: filters mirrored 1, walked 1") != NULL,
	       "late client %d", r);
	CHECKF(strstr(out_buf, "order:") == NULL, "late client's order");
	if (t_failed())
		echo("late", out_buf);
	r = rtcfg("-tlv", "delete filter 701\nget filter 700\n");
	CHECKF(r != 0 && strstr(out_buf, "get filter 700: error 2") != NULL, "gone: %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	char line[256];
	last_line(early.out, "rtmirror: filters mirrored", line, sizeof(line));
	CHECKF(strstr(line, "filters mirrored 0, walked 0") != NULL, "early client's end: %s", line);
	if (t_failed())
		echo("early", early.out);
}

// Resolve routes from rtcfg's lines, in both forms: the parameters reach
// the kernel (host routes no longer than the resolve route are refused),
// a get reads the route back while rtcfg runs, and the route goes with
// the run's own IPv4 socket; resolve parameters on other routes are not
// read.
static void resolve_lines(const char *form)
{
	int r = rtcfg(form, "add route inet 10.85.0.0/24 resolve hostlen 24 queue 3 expire 2\n");
	CHECKF(r == 1 && strstr(out_buf, "error 22") != NULL, "hosts /24 on a /24: %d %s", r,
	       out_buf);
	r = rtcfg(form, "add route inet 10.85.0.0/24 resolve queue 3 expire 2\n"
			"get route inet 10.85.0.0/24\n"
			"add route inet 10.85.1.0/24 resolve\n"
			"delete route inet 10.85.1.0/24\n"
			"get route inet 10.85.1.0/24\n");
	// The kernel reads the parameters back; a wait of 0 is its 10 seconds.
	CHECKF(r == 1 && count_lines(out_buf, "rtcfg: add route inet 10.85.") == 2 &&
	       count_lines(out_buf, "rtcfg: get route inet 10.85.0.0/24 table 0 nh type 7 ") == 1 &&
	       count_lines(out_buf, " resolve /32 queue 3 expire 2: ok") == 2 &&
	       count_lines(out_buf, " resolve /32 queue 0 expire 10: ok") == 1 &&
	       count_lines(out_buf, "rtcfg: delete route inet 10.85.1.0/24") == 1 &&
	       count_lines(out_buf, "error 2 ") == 1,
	       "add, get, delete: %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
	r = rtcfg(form, "get route inet 10.85.0.0/24\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL,
	       "the route stayed after its socket closed: %d %s", r, out_buf);
	r = rtcfg(form, "add route inet 10.85.2.0/24 discard queue 3\n");
	CHECKF(r == 2 && strstr(out_buf, "queue: an option of a resolve route only") != NULL,
	       "a queue on a discard route: %d %s", r, out_buf);
}

static void case_resolve_lines_idr(void) { resolve_lines("-idr"); }
static void case_resolve_lines_tlv(void) { resolve_lines("-tlv"); }

// The members a flood line's reply lists (" members A,B,..."), into m; the
// count, or -1 without the line.
static int reply_members(const char *out, const char *prefix, long *m, int max)
{
	char line[512];
	last_line(out, prefix, line, sizeof(line));
	const char *p = strstr(line, " members ");
	if (p == NULL)
		return -1;
	p += strlen(" members ");
	int n = 0;
	while (n < max) {
		char *end;
		m[n++] = strtol(p, &end, 10);
		if (*end != ',')
			break;
		p = end + 1;
	}
	return n;
}

// Flood next hops of family 50, whose route tables the stand-in owner
// module gives: without it no table of the family exists and an add finds
// none (2). With it a daemon makes a table of the family, then flood next
// hops over discard next hops by index: one member a position, and a
// position of two records that becomes a unilist; the replies list the
// members in position order. A change to other members lists them, one
// with the same members in another order changes nothing, and refused
// requests (flood type 4, a position beyond the records, a unilist
// member that does not exist) leave
// the next hop as it was. A client following from before and one opened
// after hear every member before its flood next hop; both match the dump.
// Deletes: the second one of a flood next hop answers 2.
static void flood_nexthops(const char *form)
{
	static char script[2048];
	long_case(90);
	// No table of the family, hence no ".local." family to flood from.
	int r = rtcfg(form, "add nexthop 50 flood members 1\n");
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "no flood table: %d %s", r, out_buf);
	T_REQUIRE(kldload("/boot/modules/floodfam.ko") >= 0 || errno == EEXIST);
	r = rtcfg(form, "add table flood-a 50\nadd table flood-b inet\n"
			  "add route inet 10.74.0.0/16 discard\n");
	long tid = nth_number(out_buf, "rtcfg: add table ", 0);
	long tb = nth_number(out_buf, "rtcfg: add table ", 1);
	long a = nth_number(out_buf, " nh type 0 index ", 0), b = -1;
	if (r == 0 && tb > 0) {
		snprintf(script, sizeof(script), "add route inet 10.74.0.0/16 table %ld discard\n", tb);
		r = rtcfg(form, script);
		b = nth_number(out_buf, " nh type 0 index ", 0);
	}
	CHECKF(r == 0 && tid > 0 && a > 0 && b > 0 && a != b, "tables and members: %d %ld %ld %ld",
	       r, tid, a, b);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		return;
	}
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-marks", "0", "-v", (char *)form, NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 1, 15000),
	       "early client's first mark");
	snprintf(script, sizeof(script),
		 "add nexthop 50 flood table %ld members %ld,%ld\n"
		 "add nexthop 50 flood table %ld members 1:%ld,0:%ld,0:%ld\n",
		 tid, a, b, tid, a, a, b);
	r = rtcfg(form, script);
	long f1 = nth_nexthop(out_buf, 0), f2 = nth_nexthop(out_buf, 1);
	long m1[8], m2[8];
	char pre[64];
	snprintf(pre, sizeof(pre), "rtcfg: add nexthop index %ld ", f1);
	int n1 = reply_members(out_buf, pre, m1, 8);
	snprintf(pre, sizeof(pre), "rtcfg: add nexthop index %ld ", f2);
	int n2 = reply_members(out_buf, pre, m2, 8);
	CHECKF(r == 0 && f1 > 0 && f2 > 0 && f1 != f2 && strstr(out_buf, " type 21 ") != NULL,
	       "flood adds: %d %ld %ld", r, f1, f2);
	CHECKF(n1 == 2 && m1[0] == a && m1[1] == b, "one member a position: %d", n1);
	// Position 0's two records make a unilist; position 1 is a itself.
	CHECKF(n2 == 2 && m2[0] != a && m2[0] != b && m2[0] > 0 && m2[1] == a,
	       "a position of two records: %d %ld %ld", n2, n2 > 0 ? m2[0] : -1,
	       n2 > 1 ? m2[1] : -1);
	if (t_failed())
		echo("rtcfg", out_buf);
	// Changes: other members in other positions; the same in another order.
	snprintf(script, sizeof(script),
		 "change nexthop 50 flood index %ld table %ld members %ld,%ld\n"
		 "change nexthop 50 flood index %ld table %ld members 1:%ld,0:%ld\n"
		 "get nexthop 50 flood index %ld\n",
		 f1, tid, b, m2[0], f1, tid, b, m2[0], f1);
	r = rtcfg(form, script);
	snprintf(pre, sizeof(pre), "rtcfg: get nexthop index %ld ", f1);
	n1 = reply_members(out_buf, pre, m1, 8);
	CHECKF(r == 0 && n1 == 2 && m1[0] == b && m1[1] == m2[0], "changed members: %d %d", r, n1);
	if (t_failed())
		echo("rtcfg", out_buf);
	static const struct {
		const char *opts;
		const char *error;
	} refused[] = {
	    {"floodtype 4 members %ld,%ld", "error 22 "},
	    {"members 0:%ld,2:%ld", "error 22 "},
	    {"members %ld,4000000", "error 2 "},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int at = snprintf(script, sizeof(script), "change nexthop 50 flood index %ld table %ld ",
				  f1, tid);
		snprintf(script + at, sizeof(script) - (size_t)at, refused[i].opts, a, a, b);
		strcat(script, "\n");
		r = rtcfg(form, script);
		CHECKF(r == 1 && strstr(out_buf, refused[i].error) != NULL, "refused %zu: %d %s", i, r,
		       out_buf);
	}
	snprintf(script, sizeof(script), "get nexthop 50 flood index %ld\n", f1);
	r = rtcfg(form, script);
	snprintf(pre, sizeof(pre), "rtcfg: get nexthop index %ld ", f1);
	n1 = reply_members(out_buf, pre, m1, 8);
	CHECKF(r == 0 && n1 == 2 && m1[0] == b && m1[1] == m2[0], "unchanged after refusals: %d %d",
	       r, n1);
	char *lateargv[] = {"/sbin/rtmirror", (char *)form, NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL &&
		       strstr(out_buf, "order:") == NULL,
	       "late client %d", r);
	if (t_failed())
		echo("late", out_buf);
	// The early client reads a flood next hop before they go: an add and
	// its delete both still unread reach no client at all.
	CHECKF(wait_for(&early, " type 21 ", 1, 15000), "early client read a flood next hop");
	snprintf(script, sizeof(script),
		 "delete nexthop 50 flood index %ld\ndelete nexthop 50 flood index %ld\n", f1, f2);
	r = rtcfg(form, script);
	CHECKF(r == 0, "deletes: %d %s", r, out_buf);
	snprintf(script, sizeof(script), "delete nexthop 50 flood index %ld\n", f1);
	r = rtcfg(form, script);
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "second delete: %d %s", r, out_buf);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 2, 15000), "early client's mark");
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0 && strstr(early.out, "order:") == NULL &&
		       strstr(early.out, " type 21 ") != NULL,
	       "early client %d", r);
	if (t_failed())
		echo("early", early.out);
	snprintf(script, sizeof(script),
		 "delete route inet 10.74.0.0/16\ndelete route inet 10.74.0.0/16 table %ld\n", tb);
	r = rtcfg(form, script);
	CHECKF(r == 0, "unconfigure: %d %s", r, out_buf);
	// The position's unilist goes with the last flood next hop's
	// reference, which the delayed release of a change's old members
	// gives back after the clients; then the members' tables are free.
	snprintf(script, sizeof(script), "get nexthop 50 unilist index %ld\n", m2[0]);
	r = 0;
	for (int waited = 0; waited < 30000 && r == 0; waited += 200) {
		r = rtcfg(form, script);
		if (r == 0)
			usleep_ms(200);
	}
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "the unilist stays: %s", out_buf);
	r = rtcfg(form, "delete table flood-b inet\ndelete table flood-a 50\n");
	CHECKF(r == 0, "tables: %d", r);
	if (t_failed())
		echo("rtcfg", out_buf);
}

static void case_flood_nexthops_idr(void) { flood_nexthops("-idr"); }
static void case_flood_nexthops_tlv(void) { flood_nexthops("-tlv"); }

// The members the reply to the add of next hop index lists.
static int added_members(const char *out, long index, long *m, int max)
{
	char pre[64];
	snprintf(pre, sizeof(pre), "rtcfg: add nexthop index %ld ", index);
	return reply_members(out, pre, m, max);
}

// Service and sample next hops from a daemon. The stand-in module gives a
// unit's IPv4 family the services hook that makes service members
// (without it the family has none: 45); service next hops over one and
// two members of that unit list them, and the same identity again answers
// 17. The service members are unicast next hops: a sample next hop over
// two of them is shared by either order (17), and refused (22) over one
// member, over a service next hop, over a member on a device of port type
// 37, and with a block of 33 words; it is found by its members. Routes go
// through both kinds; the sample next hop goes with its route. A client
// following from before and one opened after hear every member first;
// both match the dump. Deletes: the second one of a service next hop
// answers 2.
static void case_sample_service_nexthops(void)
{
	static char script[1024];
	long_case(90);
	T_REQUIRE(kldload("/boot/modules/floodfam.ko") >= 0 || errno == EEXIST);
	int r = rtcfg("-idr", "add device qvts0 porttype 1\nadd unit qvts0 0\n"
			      "add family qvts0 0 inet\nadd device qvts1 porttype 37\n"
			      "add unit qvts1 0\nadd family qvts1 0 inet\n");
	long u0 = nth_number(out_buf, "unit qvts0.0 index ", 0);
	long u1 = nth_number(out_buf, "unit qvts1.0 index ", 0);
	CHECKF(r == 0 && u0 > 0 && u1 > 0, "units: %d %ld %ld", r, u0, u1);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		return;
	}
	// Without the services hook the unit's family makes no member.
	snprintf(script, sizeof(script), "add nexthop inet service members %ld name svc-none\n", u0);
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 45 ") != NULL, "no hook: %d %s", r, out_buf);
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-marks", "0", "-v", "-idr", NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 1, 15000),
	       "early client's first mark");
	CHECK_OK(sysctl_int("debug.floodfam_service", NULL, (int)u1));
	snprintf(script, sizeof(script), "add nexthop inet service members %ld name svc-37\n", u1);
	r = rtcfg("-idr", script);
	long s37 = nth_nexthop(out_buf, 0), m37[4];
	int n37 = added_members(out_buf, s37, m37, 4);
	CHECK_OK(sysctl_int("debug.floodfam_service", NULL, (int)u0));
	snprintf(script, sizeof(script),
		 "add nexthop inet service members %ld,%ld name svc-a cookie 7\n"
		 "add nexthop inet service members %ld name svc-b\n",
		 u0, u0, u0);
	r |= rtcfg("-idr", script);
	long sa = nth_nexthop(out_buf, 0), sb = nth_nexthop(out_buf, 1), ma[4], mb[4];
	int na = added_members(out_buf, sa, ma, 4), nb = added_members(out_buf, sb, mb, 4);
	CHECKF(r == 0 && s37 > 0 && sa > 0 && sb > 0 && n37 == 1 && na == 2 && nb == 1 &&
		       ma[0] != ma[1] && strstr(out_buf, " type 22 ") != NULL,
	       "service next hops: %d %ld %ld %ld %d %d %d", r, s37, sa, sb, n37, na, nb);
	if (t_failed()) {
		echo("rtcfg", out_buf);
		finish(&early, SIGUSR1);
		return;
	}
	snprintf(script, sizeof(script), "add nexthop inet service members %ld name svc-b\n", u0);
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 17 ") != NULL, "same identity: %d %s", r, out_buf);
	// Sample next hops over the service members.
	snprintf(script, sizeof(script), "add nexthop inet sample members %ld,%ld block 4\n", ma[0],
		 mb[0]);
	r = rtcfg("-idr", script);
	long sm = nth_nexthop(out_buf, 0), mm[4];
	int nm = added_members(out_buf, sm, mm, 4);
	long lo = ma[0] < mb[0] ? ma[0] : mb[0], hi = ma[0] < mb[0] ? mb[0] : ma[0];
	CHECKF(r == 0 && sm > 0 && nm == 2 && mm[0] == lo && mm[1] == hi &&
		       strstr(out_buf, " type 20 ") != NULL,
	       "sample: %d %ld %d", r, sm, nm);
	if (t_failed())
		echo("rtcfg", out_buf);
	static const struct {
		const char *what, *line, *error;
	} refused[] = {
	    {"the other order", "add nexthop inet sample members %ld,%ld block 4\n", "error 17 "},
	    {"one member", "add nexthop inet sample members %ld block 4\n", "error 22 "},
	    {"a member not unicast", "add nexthop inet sample members %ld,%ld block 4\n", "error 22 "},
	    {"port type 37", "add nexthop inet sample members %ld,%ld block 4\n", "error 22 "},
	    {"33 words", "add nexthop inet sample members %ld,%ld block 33\n", "error 22 "},
	};
	long args[][2] = {{mb[0], ma[0]}, {ma[0], 0}, {mb[0], sa}, {mb[0], m37[0]}, {ma[0], ma[1]}};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		snprintf(script, sizeof(script), refused[i].line, args[i][0], args[i][1]);
		r = rtcfg("-idr", script);
		CHECKF(r == 1 && strstr(out_buf, refused[i].error) != NULL, "%s: %d %s",
		       refused[i].what, r, out_buf);
	}
	snprintf(script, sizeof(script), "get nexthop inet sample index %ld\n", sm);
	r = rtcfg("-idr", script);
	snprintf(script, sizeof(script), "rtcfg: get nexthop index %ld ", sm);
	nm = reply_members(out_buf, script, mm, 4);
	CHECKF(r == 0 && nm == 2 && mm[0] == lo && mm[1] == hi, "get sample: %d %d", r, nm);
	// Looked up by its members, in any order; a set no sample next hop
	// has is not found.
	snprintf(script, sizeof(script), "get nexthop inet sample members %ld,%ld\n", hi, lo);
	r = rtcfg("-idr", script);
	CHECKF(r == 0 && nth_number(out_buf, "rtcfg: get nexthop index ", 0) == sm,
	       "by members: %d %s", r, out_buf);
	snprintf(script, sizeof(script), "get nexthop inet sample members %ld,%ld\n", ma[0], ma[1]);
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "no such set: %d %s", r, out_buf);
	// Routes over both kinds.
	snprintf(script, sizeof(script),
		 "add route inet 10.76.0.0/16 nh %ld\nadd route inet 10.77.0.0/16 nh %ld\n", sm, sa);
	r = rtcfg("-idr", script);
	char over_sample[64], over_service[64];
	snprintf(over_sample, sizeof(over_sample), " nh type 20 index %ld", sm);
	snprintf(over_service, sizeof(over_service), " nh type 22 index %ld", sa);
	CHECKF(r == 0 && strstr(out_buf, over_sample) != NULL &&
		       strstr(out_buf, over_service) != NULL,
	       "routes: %d %s", r, out_buf);
	char *lateargv[] = {"/sbin/rtmirror", "-idr", NULL};
	r = run(lateargv, NULL);
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL &&
		       strstr(out_buf, "order:") == NULL,
	       "late client %d", r);
	if (t_failed())
		echo("late", out_buf);
	// The early client reads both kinds before they go (an add and its
	// delete both still unread reach no client).
	CHECKF(wait_for(&early, " type 20 ", 1, 15000) && wait_for(&early, " type 22 ", 1, 15000),
	       "early client read the sample and service next hops");
	r = rtcfg("-idr", "delete route inet 10.76.0.0/16\ndelete route inet 10.77.0.0/16\n");
	CHECKF(r == 0, "route deletes: %d %s", r, out_buf);
	// A sample next hop has no creator's reference: it goes with the
	// route, its last holder.
	snprintf(script, sizeof(script), "get nexthop inet sample index %ld\n", sm);
	r = 0;
	for (int waited = 0; waited < 10000 && r == 0; waited += 200) {
		r = rtcfg("-idr", script);
		if (r == 0)
			usleep_ms(200);
	}
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "sample after its route: %s",
	       out_buf);
	snprintf(script, sizeof(script),
		 "delete nexthop inet service index %ld\n"
		 "delete nexthop inet service index %ld\ndelete nexthop inet service index %ld\n",
		 sa, sb, s37);
	r = rtcfg("-idr", script);
	CHECKF(r == 0, "deletes: %d %s", r, out_buf);
	snprintf(script, sizeof(script), "delete nexthop inet service index %ld\n", sa);
	r = rtcfg("-idr", script);
	CHECKF(r == 1 && strstr(out_buf, "error 2 ") != NULL, "second delete: %d %s", r, out_buf);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 2, 15000), "early client's mark");
	r = finish(&early, SIGUSR1);
	CHECKF(r == 0 && strstr(early.out, "order:") == NULL &&
		       strstr(early.out, " type 20 ") != NULL && strstr(early.out, " type 22 ") != NULL,
	       "early client %d", r);
	if (t_failed())
		echo("early", early.out);
	CHECK_OK(sysctl_int("debug.floodfam_service", NULL, 0));
	r = rtcfg("-idr", "delete family qvts0 0 inet\ndelete unit qvts0 0\ndelete device qvts0\n"
			  "delete family qvts1 0 inet\ndelete unit qvts1 0\ndelete device qvts1\n");
	CHECKF(r == 0, "unconfigure: %d %s", r, out_buf);
}

// Lines rtcfg refuses say which word and why: those it cannot read
// (exit 2) and a route through a gateway the kernel finds on no attached
// subnet (exit 1). One run: every line is answered, in order.
static void case_refusal_words(void)
{
	static const struct {
		const char *line, *said;
	} rows[] = {
	    {"add route inet 10.0.0.0/33 discard", "prefix 10.0.0.0/33: length above 32"},
	    {"add route inet 10.0.300.0/24 discard", "prefix 10.0.300.0/24: a byte above 255"},
	    {"add route inet 10.0.0/8 discard", "prefix 10.0.0/8: not A.B.C.D/LEN"},
	    {"add route inet 10.0.0.0/8 via 192.0.2", "gateway 192.0.2: not A.B.C.D"},
	    {"add route inet 10.0.0.0/8 via 192.0.2.9/24",
	     "gateway 192.0.2.9/24: an address has no length"},
	    {"add route inet6 10.0.0.0/8 discard", "route family inet6: only inet"},
	    {"add route inet 10.0.0.0/8 discard queue 300", "queue 300: above 255"},
	    {"add route inet 10.0.0.0/8 discard queue 3", "queue: an option of a resolve route only"},
	    {"add route inet 10.0.0.0/8 table 70000 discard", "table 70000: above 65534"},
	    {"add route inet 10.0.0.0/8 frob 3", "'frob' is no option of a route line"},
	    {"add route inet 10.0.0.0/8 unicast discard", "'unicast': a next-hop kind ends the line"},
	    {"add route inet 10.0.0.0/8 lladdr 1:2", "lladdr 1:2: not six hexadecimal bytes"},
	    {"add nexthop inet frob", "'frob' is no next-hop kind"},
	    {"add nexthop inet unicast block 3", "block: an option of a sample next hop only"},
	    {"add nexthop inet unilist members 1:4",
	     "members: CLASS:INDEX pairs belong to an indexed next hop"},
	    {"add device ae0 lacp on", "lacp on: not off, active or passive"},
	    {"add unit fxp0 x", "unit x: not a number"},
	    {"add family fxp0 0 inet filter x", "filter x: not a number"},
	    {"add address fxp0 0 tnp 0", "tnp address 0: below 1"},
	    {"get card 16384 0", "slot 16384: above 16383"},
	    {"change binding fxp0 0 inet 3", "binding: add, delete or get, no change"},
	    {"frob route inet 10.0.0.0/8", "'frob' is no operation"},
	    {"add widget 3", "'widget' is no kind of object"},
	    {"add l2tp", "l2tp: words missing"},
	    {"add route inet 10.0.0.0/8 unit qvtnone 0 discard", "no unit qvtnone.0"},
	    {"add route inet 10.77.0.0/16 via 198.51.100.9",
	     "via 198.51.100.9: error 2 (gateway 198.51.100.9 is on no attached subnet)"},
	};
	char script[4096] = "";
	for (int i = 0; i < T_COUNT(rows); i++) {
		strcat(script, rows[i].line);
		strcat(script, "\n");
	}
	int r = rtcfg("-idr", script);
	CHECKF(r == 2, "exit %d", r);
	for (int i = 0; i < T_COUNT(rows); i++) {
		char want[160];
		snprintf(want, sizeof(want), "line %d: %s", i + 1, rows[i].said);
		// The kernel's refusals name the object, not the line.
		int kernel = strstr(rows[i].said, "error ") != NULL;
		CHECKF(strstr(out_buf, kernel ? rows[i].said : want) != NULL, "%s: want \"%s\"",
		       rows[i].line, rows[i].said);
	}
	CHECKF(strstr(out_buf, "cannot read") == NULL, "a line without its reason");
	if (t_failed())
		echo("rtcfg", out_buf);
}

static const struct t_case cases[] = {
    {"smoke", case_smoke},
    {"full_idr", case_full_idr},
    {"full_tlv", case_full_tlv},
    {"stalled_client", case_stalled_client},
    {"long_queue", case_long_queue},
    {"killed_client", case_killed_client},
    {"busy_writer", case_busy_writer},
    {"index_hold", case_index_hold},
    {"nexthop_hold", case_nexthop_hold},
    {"resync_wait", case_resync_wait},
    {"unprivileged_writer", case_unprivileged_writer},
    {"listener", case_listener},
    {"malformed", case_malformed},
    {"fuzz_smoke", case_fuzz_smoke},
    {"lists", case_lists},
    {"mirror_nexthops", case_mirror_nexthops},
    {"flood_nexthops_idr", case_flood_nexthops_idr},
    {"flood_nexthops_tlv", case_flood_nexthops_tlv},
    {"sample_service_nexthops", case_sample_service_nexthops},
    {"iflists_idr", case_iflists_idr},
    {"iflists_tlv", case_iflists_tlv},
    {"rpf", case_rpf},
    {"multirt_idr", case_multirt_idr},
    {"multirt_tlv", case_multirt_tlv},
    {"cos_mirror", case_cos_mirror},
    {"filters", case_filters},
    {"sessions", case_sessions},
    {"l2tp", case_l2tp},
    {"l2tp_tunnel", case_l2tp_tunnel},
    {"collector_mirror", case_collector_mirror},
    {"resolve_lines_idr", case_resolve_lines_idr},
    {"resolve_lines_tlv", case_resolve_lines_tlv},
    {"refusal_words", case_refusal_words},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
