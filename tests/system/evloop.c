// Event loops as ordinary programs write them: select and poll at their
// limits (clamped counts, work areas past the stack's, the record limit,
// time-outs), two waiters on one pipe, the kqueue descriptor itself,
// change lists with failures, process tracking across fork and exec,
// the timer limit, and pipes' buffer sizes and direct transfers as a
// reader sees them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thr.h>
#include <unistd.h>

#include "t.h"

int select(int n, void *r, void *w, void *e, struct timeval *tv);

#define FIONREAD 0x4004667fUL
#define NOTE_TRACK 0x00000001
#define NOTE_TRACKERR 0x00000002
#define NOTE_CHILD 0x00000004

static long long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void nap(int ms)
{
	struct timespec d = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&d, &d) != 0 && errno == EINTR)
		;
}

static int knob(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	return sysctlbyname(name, &v, &len, NULL, 0) == 0 ? v : -1;
}

static void set_knob(const char *name, int v)
{
	CHECKF(sysctlbyname(name, NULL, NULL, &v, sizeof(v)) == 0, "setting %s to %d: %s", name,
	       v, strerror(errno));
}

static int saved_perproc = -1, saved_maxfiles = -1;

// Room for at least n descriptors, from the limits down; restore_files
// puts the system's limits back.
static void allow_files(int n)
{
	int perproc = knob("kern.maxfilesperproc"), maxfiles = knob("kern.maxfiles");
	if (perproc < n) {
		saved_perproc = perproc;
		set_knob("kern.maxfilesperproc", n);
	}
	int need = knob("kern.openfiles") + n;
	if (maxfiles < need) {
		saved_maxfiles = maxfiles;
		set_knob("kern.maxfiles", need);
	}
	struct rlimit rl = {n, n};
	T_REQUIRE(setrlimit(RLIMIT_NOFILE, &rl) == 0);
}

static void restore_files(void)
{
	if (saved_perproc >= 0)
		set_knob("kern.maxfilesperproc", saved_perproc);
	if (saved_maxfiles >= 0)
		set_knob("kern.maxfiles", saved_maxfiles);
	saved_perproc = saved_maxfiles = -1;
}

static void set_bit(uint32_t *s, int d) { s[d / 32] |= 1u << (d % 32); }
static int has_bit(const uint32_t *s, int d) { return (s[d / 32] >> (d % 32)) & 1; }

static void case_select_edges(void)
{
	struct timeval z = {0, 0};
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_EQ(write(p[1], "x", 1), 1);

	// A count far above the table is clamped, and set bits past the
	// table are not looked at.
	static uint32_t r[64];
	memset(r, 0, sizeof(r));
	set_bit(r, p[0]);
	set_bit(r, 1900);
	CHECK_EQ(select(2048, r, NULL, NULL, &z), 1);
	CHECK(has_bit(r, p[0]));

	// No sets: the time-out alone.
	long long t0 = now_ms();
	struct timeval t150 = {0, 150000};
	CHECK_EQ(select(0, NULL, NULL, NULL, &t150), 0);
	long long dt = now_ms() - t0;
	CHECKF(dt >= 140 && dt < 10000, "select without sets waited %lld ms for 150", dt);

	// Descriptors past what the stack's work area holds.
	allow_files(1100);
	T_REQUIRE(dup2(p[0], 1000) == 1000);
	int q[2];
	T_REQUIRE(pipe(q) == 0);
	T_REQUIRE(dup2(q[0], 1001) == 1001);
	uint32_t rd[32], wr[32], ex[32];
	memset(rd, 0, sizeof(rd));
	memset(wr, 0, sizeof(wr));
	memset(ex, 0, sizeof(ex));
	set_bit(rd, 1000);
	set_bit(rd, 1001); // empty: not ready
	set_bit(rd, p[0]);
	set_bit(wr, p[1]);
	set_bit(ex, 1000);
	CHECK_EQ(select(1002, rd, wr, ex, &z), 3);
	CHECK(has_bit(rd, 1000) && has_bit(rd, p[0]) && !has_bit(rd, 1001));
	CHECK(has_bit(wr, p[1]));
	int others = 0;
	for (int d = 0; d < 1002; d++)
		others += (d != 1000 && d != p[0] && has_bit(rd, d)) + (d != p[1] && has_bit(wr, d)) +
			  has_bit(ex, d);
	CHECK_EQ(others, 0);
	// A descriptor that is not open, high in the set.
	memset(rd, 0, sizeof(rd));
	set_bit(rd, 1000);
	set_bit(rd, 999);
	CHECK_ERR(select(1002, rd, NULL, NULL, &z), EBADF);

	// Time-outs: valid up to 100000000 s, microseconds within a second.
	static const struct {
		long sec, usec;
		int err;
	} tmo[] = {{100000000, 0, 0}, {100000001, 0, EINVAL}, {-1, 0, EINVAL},
		   {0, 1000000, EINVAL}, {0, -1, EINVAL}, {0, 999999, 0}};
	for (int i = 0; i < T_COUNT(tmo); i++) {
		memset(rd, 0, sizeof(rd));
		set_bit(rd, p[0]);
		struct timeval tv = {tmo[i].sec, tmo[i].usec};
		int n = select(p[0] + 1, rd, NULL, NULL, &tv);
		if (tmo[i].err)
			CHECKF(n == -1 && errno == tmo[i].err, "time-out %ld.%06ld: %d errno %d",
			       tmo[i].sec, tmo[i].usec, n, errno);
		else
			CHECKF(n == 1, "time-out %ld.%06ld: %d errno %d", tmo[i].sec, tmo[i].usec, n,
			       errno);
	}
	close(1000);
	close(1001);
	restore_files();
}

static struct pollfd many[2100];

static void case_poll_edges(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_EQ(write(p[1], "x", 1), 1);

	// 33 records: one more than the stack holds; each answered.
	for (int i = 0; i < 33; i++)
		many[i] = (struct pollfd){p[0], POLLIN, 0x7777};
	many[31].fd = -1;  // skipped, answered 0
	many[32].fd = 900; // not open: invalid, counted
	CHECK_EQ(poll(many, 33, 0), 32);
	int bad = 0;
	for (int i = 0; i < 31; i++)
		bad += many[i].revents != POLLIN;
	CHECK_EQ(bad, 0);
	CHECK_EQ(many[31].revents, 0);
	CHECK_EQ(many[32].revents, POLLNVAL);

	// Time-outs: -1 waits without limit, other negatives are refused.
	CHECK_ERR(poll(many, 1, -5), EINVAL);
	CHECK_ERR(poll(many, 1, -1000), EINVAL);
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		nap(100);
		_exit(write(p[1], "y", 1) == 1 ? 0 : 1);
	}
	many[0] = (struct pollfd){p[0], POLLIN, 0};
	CHECK_EQ(poll(many, 1, -1), 1);
	CHECK_EQ(many[0].revents, POLLIN);
	waitpid(pid, NULL, 0);

	// The record limit: above 1024 only within the open-file limit.
	static const struct {
		int soft, count, ok;
	} lim[] = {{2100, 2000, 1}, {1000, 1024, 1}, {1000, 1025, 0}, {100, 1024, 1}};
	allow_files(2100);
	for (int i = 0; i < 2000; i++)
		many[i] = (struct pollfd){p[0], POLLIN, 0};
	for (int i = 0; i < T_COUNT(lim); i++) {
		struct rlimit rl = {lim[i].soft, 2100};
		CHECK_OK(setrlimit(RLIMIT_NOFILE, &rl));
		int n = poll(many, lim[i].count, 0);
		if (lim[i].ok)
			CHECKF(n == lim[i].count, "%d records, limit %d: %d errno %d", lim[i].count,
			       lim[i].soft, n, errno);
		else
			CHECKF(n == -1 && errno == EINVAL, "%d records, limit %d: %d errno %d",
			       lim[i].count, lim[i].soft, n, errno);
	}
	restore_files();
}

// Two processes wait on one pipe, one in poll and one in select: a single
// write wakes both, the second through the collision wake-up.
static void case_two_waiters(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int coll = knob("kern.nselcoll");
	T_REQUIRE(coll >= 0);
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		T_REQUIRE(kids[k] >= 0);
		if (kids[k] == 0) {
			int n;
			if (k == 0) {
				struct pollfd f = {p[0], POLLIN, 0};
				n = poll(&f, 1, 15000);
			} else {
				uint32_t r[1] = {1u << p[0]};
				struct timeval tv = {15, 0};
				n = select(p[0] + 1, r, NULL, NULL, &tv);
			}
			_exit(n == 1 ? 0 : 10 + n);
		}
	}
	nap(400);
	long long t0 = now_ms();
	CHECK_EQ(write(p[1], "w", 1), 1);
	for (int k = 0; k < 2; k++) {
		int st = -1;
		CHECK_EQ(waitpid(kids[k], &st, 0), kids[k]);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "waiter %d: status %#x", k, st);
	}
	long long dt = now_ms() - t0;
	CHECKF(dt < 10000, "the waiters took %lld ms to wake", dt);
	CHECKF(knob("kern.nselcoll") > coll, "kern.nselcoll stayed at %d", coll);
}

// A waiter stopped by job control and continued keeps waiting, and sees
// what arrived while it was stopped.
static void case_stopped_waiters(void)
{
	for (int call = 0; call < 3; call++) {
		int p[2];
		T_REQUIRE(pipe(p) == 0);
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			int kq = kqueue(), n;
			struct kevent ch, ev;
			EV_SET(&ch, p[0], EVFILT_READ, EV_ADD, 0, 0, NULL);
			if (kq < 0 || kevent(kq, &ch, 1, NULL, 0, NULL) != 0)
				_exit(30);
			long long t0 = now_ms();
			if (call == 0) {
				struct pollfd f = {p[0], POLLIN, 0};
				n = poll(&f, 1, 8000);
			} else if (call == 1) {
				uint32_t r[1] = {1u << p[0]};
				struct timeval tv = {8, 0};
				n = select(p[0] + 1, r, NULL, NULL, &tv);
			} else {
				struct timespec ts = {8, 0};
				n = kevent(kq, NULL, 0, &ev, 1, &ts);
			}
			int e = errno;
			if (n != 1)
				_exit(n == 0 ? 31 : e == EINTR ? 32 : 33);
			_exit(now_ms() - t0 < 6000 ? 0 : 34);
		}
		nap(200);
		CHECK_OK(kill(pid, SIGSTOP));
		nap(200);
		CHECK_EQ(write(p[1], "s", 1), 1);
		nap(200);
		CHECK_OK(kill(pid, SIGCONT));
		int st = -1;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0,
		       "call %d (poll, select, kevent): status %#x", call, st);
		close(p[0]);
		close(p[1]);
	}
}

struct scanner {
	int kq;
	volatile int done;
	int ret, err;
};

static void *scan_once(void *v)
{
	struct scanner *s = v;
	struct kevent ev;
	struct timespec t = {1, 0};
	s->ret = kevent(s->kq, NULL, 0, &ev, 1, &t);
	s->err = errno;
	s->done = 1;
	return NULL;
}

struct shared_scan {
	int kq;
	volatile int stop;
	int got[64];
	int n, bad;
};

static void *scan_many(void *v)
{
	struct shared_scan *s = v;
	struct kevent ev[3];
	struct timespec t = {0, 100000000};
	while (!s->stop) {
		int n = kevent(s->kq, NULL, 0, ev, 3, &t);
		for (int i = 0; i < n; i++) {
			int k = (int)(long)ev[i].udata;
			if (k < 0 || k >= 64)
				s->bad++;
			else
				s->got[k]++;
			s->n++;
		}
	}
	return NULL;
}

// Two threads scanning one kqueue share its events: each edge-triggered
// event goes to exactly one of them.
static void case_shared_scanners(void)
{
	enum { PIPES = 40 };
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	static int p[PIPES][2];
	for (int i = 0; i < PIPES; i++) {
		T_REQUIRE(pipe(p[i]) == 0);
		struct kevent ch;
		EV_SET(&ch, p[i][0], EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, (void *)(long)i);
		CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	}
	static struct shared_scan s[2];
	struct rt_thread t[2];
	for (int k = 0; k < 2; k++) {
		memset(&s[k], 0, sizeof(s[k]));
		s[k].kq = kq;
		T_REQUIRE(rt_thread_start(&t[k], scan_many, &s[k], 0) == 0);
	}
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < PIPES; i++)
			CHECK_EQ(write(p[i][1], "e", 1), 1);
		nap(300);
	}
	nap(300);
	s[0].stop = s[1].stop = 1;
	rt_thread_join(&t[0]);
	rt_thread_join(&t[1]);
	int dup = 0, missing = 0;
	for (int i = 0; i < PIPES; i++) {
		int c = s[0].got[i] + s[1].got[i];
		missing += c < 3;
		dup += c > 3;
	}
	CHECKF(!dup && !missing && !s[0].bad && !s[1].bad,
	       "%d pipes reported more than thrice, %d fewer; %d and %d events", dup, missing,
	       s[0].n, s[1].n);
}

static void case_kqueue_object(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	char c;
	CHECK_ERR(read(kq, &c, 1), ENXIO);
	CHECK_ERR(write(kq, "x", 1), ENXIO);
	int n = 0;
	CHECK_ERR(ioctl(kq, FIONREAD, &n), ENOTTY);
	struct stat sb;
	CHECK_OK(fstat(kq, &sb));
	CHECK_EQ(sb.st_mode, (mode_t)S_IFIFO);
	struct kevent ch, ev;
	struct timespec z = {0, 0}, two = {2, 0};
	// On itself: refused; read is the only filter a kqueue takes.
	EV_SET(&ch, kq, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), EINVAL);
	int outer = kqueue();
	T_REQUIRE(outer >= 0);
	EV_SET(&ch, kq, EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	CHECK_ERR(kevent(outer, &ch, 1, NULL, 0, NULL), EINVAL);

	// Another kqueue watches this one and fires with its pending count.
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	EV_SET(&ch, kq, EVFILT_READ, EV_ADD, 0, 0, (void *)0x77);
	CHECK_EQ(kevent(outer, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(kevent(outer, NULL, 0, &ev, 1, &z), 0);
	struct pollfd f = {kq, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&f, 1, 0), 0);
	CHECK_EQ(write(p[1], "a", 1), 1);
	memset(&ev, 0, sizeof(ev));
	CHECK_EQ(kevent(outer, NULL, 0, &ev, 1, &two), 1);
	CHECK_EQ(ev.ident, (uint32_t)kq);
	CHECK_EQ(ev.filter, EVFILT_READ);
	CHECK_EQ(ev.data, 1);
	CHECK(ev.udata == (void *)0x77);
	// Readable while events are pending, never writable.
	f.revents = 0;
	CHECK_EQ(poll(&f, 1, 0), 1);
	CHECK_EQ(f.revents, POLLIN);
	f.events = POLLOUT;
	CHECK_EQ(poll(&f, 1, 0), 0);
	// A poller of an idle kqueue wakes with its first event.
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &z), 0);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		nap(150);
		_exit(write(p[1], "b", 1) == 1 ? 0 : 1);
	}
	f = (struct pollfd){kq, POLLIN, 0};
	CHECK_EQ(poll(&f, 1, 10000), 1);
	waitpid(pid, NULL, 0);

	// The watched kqueue's close takes the outer registration with it.
	CHECK_OK(close(kq));
	CHECK_EQ(kevent(outer, NULL, 0, &ev, 1, &z), 0);
	EV_SET(&ch, kq, EVFILT_READ, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(outer, &ch, 1, NULL, 0, NULL), EBADF);

	// Closed while a thread sleeps in it: the scan ends on its own time,
	// and the descriptor is gone.
	struct scanner s = {outer, 0, 0, 0};
	struct rt_thread t;
	T_REQUIRE(rt_thread_start(&t, scan_once, &s, 0) == 0);
	nap(200);
	CHECK_OK(close(outer));
	for (int i = 0; i < 500 && !s.done; i++)
		nap(20);
	CHECKF(s.done, "the scanner is still inside the closed kqueue");
	if (s.done) {
		rt_thread_join(&t);
		CHECKF(s.ret == 0, "the scan of a kqueue closed under it: %d errno %d", s.ret, s.err);
	}
	CHECK_ERR(kevent(outer, NULL, 0, &ev, 1, &z), EBADF);
}

static void case_kevent_changes(void)
{
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct timespec z = {0, 0};
	struct kevent ch[9], ev[16];

	// Filters outside the table, and slots that refuse at attach.
	static const struct {
		int filter, err;
	} filt[] = {{0, EINVAL}, {-15, EINVAL}, {3, EINVAL}, {-3, ENXIO},
		    {-10, ENXIO}, {-11, ENXIO}, {-12, ENXIO}, {-13, ENXIO}};
	for (int i = 0; i < T_COUNT(filt); i++) {
		EV_SET(&ch[0], 1, filt[i].filter, EV_ADD, 0, 0, NULL);
		memset(ev, 0, sizeof(ev[0]));
		int n = kevent(kq, ch, 1, ev, 1, &z);
		CHECKF(n == 1 && (ev[0].flags & EV_ERROR) && ev[0].data == filt[i].err,
		       "filter %d: %d records, flags %#x data %d", filt[i].filter, n, ev[0].flags,
		       (int)ev[0].data);
	}

	// Nine changes, the fifth failing, room for three events: one error
	// record, the others applied (the ninth in a second batch).
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int fds[8];
	for (int i = 0; i < 8; i++)
		T_REQUIRE((fds[i] = dup(p[0])) >= 0);
	for (int i = 0, k = 0; i < 9; i++) {
		if (i == 4)
			EV_SET(&ch[i], 700, EVFILT_READ, EV_ADD, 0, 0, NULL);
		else
			EV_SET(&ch[i], fds[k++], EVFILT_READ, EV_ADD, 0, 0, (void *)(long)i);
	}
	CHECK_EQ(write(p[1], "abc", 3), 3);
	memset(ev, 0x5a, sizeof(ev));
	CHECK_EQ(kevent(kq, ch, 9, ev, 3, &z), 1);
	CHECK_EQ(ev[0].ident, 700);
	CHECK_EQ(ev[0].flags, EV_ERROR);
	CHECK_EQ(ev[0].data, EBADF);
	CHECK_EQ(ev[1].ident, 0x5a5a5a5a);
	// Level-triggered: every scan returns them while data waits.
	for (int round = 0; round < 2; round++) {
		int n = kevent(kq, NULL, 0, ev, 16, &z);
		CHECKF(n == 8, "scan %d: %d events", round, n);
		int seen = 0;
		for (int i = 0; i < n; i++)
			if (ev[i].data == 3 && ev[i].filter == EVFILT_READ)
				seen |= 1 << (int)(long)ev[i].udata;
		CHECKF(seen == 0x1ef, "scan %d: changes seen %#x", round, seen);
	}
	// No room for events: none, at once, even with events pending.
	CHECK_EQ(kevent(kq, NULL, 0, ev, 0, NULL), 0);
	// Lists and time-outs the kernel cannot reach; the kqueue goes on.
	CHECK_ERR(kevent(kq, (void *)0x1000, 1, NULL, 0, &z), EFAULT);
	CHECK_ERR(kevent(kq, NULL, 0, ev, 16, (void *)0x1000), EFAULT);
	CHECK_ERR(kevent(kq, NULL, 0, (void *)0x1000, 16, &z), EFAULT);
	CHECK_ERR(kevent(kq, NULL, 0, (void *)0x1000, 3, &z), EFAULT);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 16, &z), 8);

	// A second add updates the one registration.
	EV_SET(&ch[0], fds[0], EVFILT_READ, EV_ADD, 0, 0, (void *)0xbeef);
	CHECK_EQ(kevent(kq, ch, 1, NULL, 0, NULL), 0);
	int n = kevent(kq, NULL, 0, ev, 16, &z), mine = 0;
	CHECK_EQ(n, 8);
	for (int i = 0; i < n; i++)
		if (ev[i].ident == (uint32_t)fds[0]) {
			mine++;
			CHECK(ev[i].udata == (void *)0xbeef);
		}
	CHECK_EQ(mine, 1);
	for (int i = 0; i < 8; i++)
		close(fds[i]);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 16, &z), 0);
	EV_SET(&ch[0], fds[0], EVFILT_READ, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, ch, 1, NULL, 0, NULL), EBADF);
	EV_SET(&ch[0], p[0], EVFILT_READ, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, ch, 1, NULL, 0, NULL), ENOENT);

	// A high descriptor grows the kqueue's list; dup2 over it takes the
	// registration away.
	allow_files(400);
	T_REQUIRE(dup2(p[0], 300) == 300);
	EV_SET(&ch[0], 300, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 16, &z), 1);
	CHECK_EQ(ev[0].ident, 300);
	T_REQUIRE(dup2(p[1], 300) == 300);
	CHECK_EQ(kevent(kq, NULL, 0, ev, 16, &z), 0);
	EV_SET(&ch[0], 300, EVFILT_READ, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, ch, 1, NULL, 0, NULL), ENOENT);

	// Time-outs, checked only when there is room for events.
	EV_SET(&ch[0], p[0], EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, ch, 1, NULL, 0, NULL), 0);
	static const struct {
		long sec, nsec;
		int err;
	} tmo[] = {{100000000, 0, 0}, {100000001, 0, EINVAL}, {-1, 0, EINVAL},
		   {0, 1000000000, EINVAL}, {0, -1, EINVAL}, {0, 999999999, 0}};
	for (int i = 0; i < T_COUNT(tmo); i++) {
		struct timespec ts = {tmo[i].sec, tmo[i].nsec};
		int m = kevent(kq, NULL, 0, ev, 1, &ts);
		if (tmo[i].err)
			CHECKF(m == -1 && errno == tmo[i].err, "time-out %ld.%09ld: %d errno %d",
			       tmo[i].sec, tmo[i].nsec, m, errno);
		else
			CHECKF(m == 1, "time-out %ld.%09ld: %d errno %d", tmo[i].sec, tmo[i].nsec, m,
			       errno);
	}
	struct timespec bad = {0, 1000000000};
	CHECK_EQ(kevent(kq, NULL, 0, ev, 0, &bad), 0);
	close(300);
	restore_files();
}

struct pev {
	uint32_t ident;
	uint32_t fflags;
	int first_data, events, eof;
};

static struct pev *pev_of(struct pev *t, int n, uint32_t ident)
{
	for (int i = 0; i < n; i++)
		if (t[i].ident == ident || t[i].ident == 0) {
			if (t[i].ident == 0) {
				t[i].ident = ident;
				t[i].first_data = -1;
			}
			return &t[i];
		}
	return NULL;
}

// A tracking registration follows a fork to the grandchild, which then
// execs and exits; the parent hears all of it.
static void case_proc_tracking(void)
{
	int go[2], back[2];
	T_REQUIRE(pipe(go) == 0 && pipe(back) == 0);
	pid_t child = fork();
	T_REQUIRE(child >= 0);
	if (child == 0) {
		char c;
		close(go[1]);
		close(back[0]);
		if (read(go[0], &c, 1) != 1)
			_exit(20);
		pid_t g = fork();
		if (g == 0) {
			char *argv[] = {"probe", "ok", NULL};
			execv("/bin/probe", argv);
			_exit(21);
		}
		if (g < 0 || write(back[1], &g, sizeof(g)) != sizeof(g))
			_exit(22);
		int st = -1;
		waitpid(g, &st, 0);
		_exit(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 3 : 23);
	}
	close(go[0]);
	close(back[1]);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev[4];
	EV_SET(&ch, child, EVFILT_PROC, EV_ADD, NOTE_EXIT | NOTE_FORK | NOTE_EXEC | NOTE_TRACK, 0,
	       (void *)0x55);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(go[1], "g", 1), 1);
	pid_t g = -1;
	CHECK_EQ(read(back[0], &g, sizeof(g)), (ssize_t)sizeof(g));

	struct pev seen[4];
	memset(seen, 0, sizeof(seen));
	long long t0 = now_ms();
	struct timespec t1 = {1, 0};
	while (now_ms() - t0 < 15000) {
		struct pev *c = pev_of(seen, 4, (uint32_t)child);
		struct pev *gg = pev_of(seen, 4, (uint32_t)g);
		if (c->eof && gg->eof)
			break;
		int n = kevent(kq, NULL, 0, ev, 4, &t1);
		for (int i = 0; i < n; i++) {
			struct pev *e = pev_of(seen, 4, ev[i].ident);
			if (e == NULL)
				continue;
			CHECKF(ev[i].filter == EVFILT_PROC && ev[i].udata == (void *)0x55,
			       "event of %u: filter %d udata %p", (unsigned)ev[i].ident, ev[i].filter,
			       ev[i].udata);
			if (e->events++ == 0)
				e->first_data = ev[i].data;
			e->fflags |= ev[i].fflags;
			e->eof |= (ev[i].flags & EV_EOF) != 0;
		}
	}
	struct pev *c = pev_of(seen, 4, (uint32_t)child), *gg = pev_of(seen, 4, (uint32_t)g);
	CHECKF(c->fflags == (NOTE_FORK | NOTE_EXIT) && c->eof, "child: fflags %#x eof %d",
	       (unsigned)c->fflags, c->eof);
	CHECKF(gg->fflags == (NOTE_CHILD | NOTE_EXEC | NOTE_EXIT) && gg->eof,
	       "grandchild: fflags %#x eof %d", (unsigned)gg->fflags, gg->eof);
	CHECKF(gg->first_data == child, "grandchild's first event: data %d, parent %d",
	       gg->first_data, (int)child);
	int st = -1;
	CHECK_EQ(waitpid(child, &st, 0), child);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 3, "child status %#x", st);
	// Both registrations ended with their processes.
	EV_SET(&ch, child, EVFILT_PROC, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), ENOENT);
	EV_SET(&ch, g, EVFILT_PROC, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), ENOENT);
}

// A process forks a burst of children that exit at once: tracking gives
// each its own registration, which reports the child and its exit.
static void case_proc_track_burst(void)
{
	enum { KIDS = 40 };
	int go[2];
	T_REQUIRE(pipe(go) == 0);
	pid_t child = fork();
	T_REQUIRE(child >= 0);
	if (child == 0) {
		char c;
		close(go[1]);
		if (read(go[0], &c, 1) != 1)
			_exit(20);
		for (int i = 0; i < KIDS; i++) {
			pid_t g = fork();
			if (g == 0)
				_exit(0);
			if (g < 0)
				_exit(21);
		}
		while (wait(NULL) > 0)
			;
		_exit(0);
	}
	close(go[0]);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev[16];
	EV_SET(&ch, child, EVFILT_PROC, EV_ADD, NOTE_EXIT | NOTE_FORK | NOTE_TRACK, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(go[1], "g", 1), 1);
	static struct pev seen[KIDS + 2];
	memset(seen, 0, sizeof(seen));
	int exits = 0, forks = 0, trackerr = 0, badkid = 0;
	struct timespec t1 = {1, 0};
	long long t0 = now_ms();
	while (exits < KIDS + 1 && now_ms() - t0 < 15000) {
		int n = kevent(kq, NULL, 0, ev, 16, &t1);
		for (int i = 0; i < n; i++) {
			if (ev[i].ident == (uint32_t)child) {
				forks += (ev[i].fflags & NOTE_FORK) != 0;
				trackerr |= (ev[i].fflags & NOTE_TRACKERR) != 0;
			} else {
				struct pev *e = pev_of(seen, KIDS + 2, ev[i].ident);
				if (e == NULL || (e->events++ == 0 && ev[i].data != child))
					badkid++;
				if (e != NULL)
					e->fflags |= ev[i].fflags;
			}
			exits += (ev[i].fflags & NOTE_EXIT) != 0;
		}
	}
	int kids = 0, whole = 0;
	for (int i = 0; i < KIDS + 2; i++) {
		kids += seen[i].ident != 0;
		whole += seen[i].fflags == (NOTE_CHILD | NOTE_EXIT);
	}
	CHECKF(kids == KIDS && whole == KIDS && badkid == 0 && !trackerr && forks >= 1 &&
		   exits == KIDS + 1,
	       "%d children seen, %d whole, %d bad, track error %d, %d fork events, %d exits",
	       kids, whole, badkid, trackerr, forks, exits);
	int st = -1;
	CHECK_EQ(waitpid(child, &st, 0), child);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Two kqueues watching each other, one holding a pipe: an event goes
// round without looping, and closing either is safe.
static void case_kqueue_cycle(void)
{
	int a = kqueue(), b = kqueue();
	T_REQUIRE(a >= 0 && b >= 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct kevent ch, ev[4];
	struct timespec z = {0, 0}, two = {2, 0};
	EV_SET(&ch, b, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(a, &ch, 1, NULL, 0, NULL), 0);
	EV_SET(&ch, a, EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(b, &ch, 1, NULL, 0, NULL), 0);
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(a, &ch, 1, NULL, 0, NULL), 0);
	CHECK_EQ(write(p[1], "x", 1), 1);
	// b sees a's pending event, and a then sees b's.
	CHECK_EQ(kevent(b, NULL, 0, ev, 4, &two), 1);
	CHECK_EQ(ev[0].ident, (uint32_t)a);
	int n = 0;
	long long t0 = now_ms();
	while (n < 2 && now_ms() - t0 < 3000) {
		nap(50);
		n = kevent(a, NULL, 0, ev, 4, &z);
	}
	CHECK_EQ(n, 2);
	char c;
	CHECK_EQ(read(p[0], &c, 1), 1);
	nap(100);
	CHECK_OK(close(a));
	CHECK_EQ(kevent(b, NULL, 0, ev, 4, &z), 0);
	CHECK_OK(close(b));
}

// A zombie can be watched for its exit, which is reported at once and
// once; for anything else it is gone.
static void case_proc_zombie(void)
{
	pid_t z = fork();
	T_REQUIRE(z >= 0);
	if (z == 0)
		_exit(5);
	// Until it is a zombie: a failed registration for fork tells.
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev;
	struct timespec zero = {0, 0};
	int err = 0;
	for (int i = 0; i < 250; i++) {
		EV_SET(&ch, z, EVFILT_PROC, EV_ADD, NOTE_FORK, 0, NULL);
		if (kevent(kq, &ch, 1, NULL, 0, NULL) != 0) {
			err = errno;
			break;
		}
		EV_SET(&ch, z, EVFILT_PROC, EV_DELETE, 0, 0, NULL);
		kevent(kq, &ch, 1, NULL, 0, NULL);
		nap(20);
	}
	CHECK_EQ(err, ESRCH);
	EV_SET(&ch, z, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, (void *)0x9);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	memset(&ev, 0, sizeof(ev));
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &zero), 1);
	CHECK_EQ(ev.ident, (uint32_t)z);
	CHECK_EQ(ev.fflags, NOTE_EXIT);
	CHECK(ev.flags & EV_EOF);
	CHECK(ev.udata == (void *)0x9);
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &zero), 0);
	EV_SET(&ch, z, EVFILT_PROC, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), ENOENT);
	int st = -1;
	CHECK_EQ(waitpid(z, &st, 0), z);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 5);
}

// Timers are counted against kern.kq_calloutmax: one fewer than it can
// be armed at once; a deleted one makes room.
static void case_timer_limit(void)
{
	int max = knob("kern.kq_calloutmax");
	CHECK_EQ(max, 4096);
	T_REQUIRE(max > 0);
	static struct kevent ch[4096];
	for (int i = 0; i < 4096; i++)
		EV_SET(&ch[i], i + 1, EVFILT_TIMER, EV_ADD, 0, 3600 * 1000, NULL);
	struct kevent ev[2];
	memset(ev, 0, sizeof(ev));
	struct timespec z = {0, 0};
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	int n = kevent(kq, ch, max, ev, 2, &z);
	CHECKF(n == 1 && ev[0].ident == (uint32_t)max && (ev[0].flags & EV_ERROR) &&
		   ev[0].data == ENOMEM,
	       "%d timers: %d errors, first ident %u data %d", max, n, (unsigned)ev[0].ident,
	       (int)ev[0].data);
	EV_SET(&ch[0], 1, EVFILT_TIMER, EV_DELETE, 0, 0, NULL);
	CHECK_EQ(kevent(kq, ch, 1, NULL, 0, NULL), 0);
	EV_SET(&ch[0], max, EVFILT_TIMER, EV_ADD, 0, 3600 * 1000, NULL);
	CHECK_EQ(kevent(kq, ch, 1, NULL, 0, NULL), 0);
	CHECK_OK(close(kq));
	// A smaller limit, and the timers of the closed kqueue all given back.
	set_knob("kern.kq_calloutmax", 4);
	kq = kqueue();
	T_REQUIRE(kq >= 0);
	int armed = 0;
	for (int i = 1; i <= 5; i++) {
		EV_SET(&ch[0], i, EVFILT_TIMER, EV_ADD, 0, 3600 * 1000, NULL);
		if (kevent(kq, ch, 1, NULL, 0, NULL) != 0) {
			CHECK_EQ(errno, ENOMEM);
			break;
		}
		armed++;
	}
	CHECK_EQ(armed, 3);
	set_knob("kern.kq_calloutmax", max);
	close(kq);
}

#define RFPROC 0x10

// A process that shares its descriptor table registers for a signal and
// exits: the kqueue outlives the process its registration watched, whose
// registration went with it; scanning and closing the kqueue are safe.
static void case_signal_watcher_exits(void)
{
	int go[2];
	T_REQUIRE(pipe(go) == 0);
	signal(SIGUSR1, SIG_IGN);
	pid_t pid = rfork(RFPROC);
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		int kq = kqueue();
		struct kevent ch;
		EV_SET(&ch, SIGUSR1, EVFILT_SIGNAL, EV_ADD, 0, 0, NULL);
		int ok = kq >= 0 && kevent(kq, &ch, 1, NULL, 0, NULL) == 0;
		write(go[1], &kq, sizeof(kq));
		_exit(ok ? 0 : 1);
	}
	int kq = -1;
	CHECK_EQ(read(go[0], &kq, sizeof(kq)), (ssize_t)sizeof(kq));
	int st = -1;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the registering process: status %#x", st);
	T_REQUIRE(kq >= 0);
	struct kevent ev;
	struct timespec z = {0, 0};
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &z), 0);
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &z), 0);
	struct kevent ch;
	EV_SET(&ch, SIGUSR1, EVFILT_SIGNAL, EV_DELETE, 0, 0, NULL);
	CHECK_ERR(kevent(kq, &ch, 1, NULL, 0, NULL), ENOENT);
	// Registered again here, it counts this process's signals.
	EV_SET(&ch, SIGUSR1, EVFILT_SIGNAL, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(kevent(kq, NULL, 0, &ev, 1, &z), 1);
	CHECK_EQ(ev.data, 1);
	// New processes take the old one's place; the kqueue goes last.
	for (int i = 0; i < 20; i++) {
		pid_t k = fork();
		if (k == 0)
			_exit(0);
		if (k > 0)
			waitpid(k, NULL, 0);
	}
	CHECK_OK(close(kq));
}

static int set_resize(int v)
{
	int old = knob("kern.ipc.piperesizeallowed");
	set_knob("kern.ipc.piperesizeallowed", v);
	return old;
}

static int write_room(int fd)
{
	int kq = kqueue();
	struct kevent ch, ev;
	struct timespec z = {0, 0};
	EV_SET(&ch, fd, EVFILT_WRITE, EV_ADD, 0, 0, NULL);
	memset(&ev, 0, sizeof(ev));
	int n = kevent(kq, &ch, 1, &ev, 1, &z);
	close(kq);
	return n == 1 ? (int)ev.data : n == 0 ? 0 : -1;
}

static int readable(int fd)
{
	int n = -1;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

static char big[70000];

// Either descriptor of a pair writes: the first one's direction gets a
// buffer only when first written, and is writable before that.
static void case_pipe_first_end_writable(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	struct pollfd f = {p[0], POLLOUT, 0};
	CHECK_EQ(poll(&f, 1, 0), 1);
	CHECK_EQ(f.revents, POLLOUT);
	uint32_t w[1] = {1u << p[0]};
	struct timeval z = {0, 0};
	CHECK_EQ(select(p[0] + 1, NULL, w, NULL, &z), 1);
	int room = write_room(p[0]);
	CHECKF(room >= 512, "write filter of the first end: %d", room);
	CHECK_EQ(write(p[0], "back", 4), 4);
	char b[8];
	CHECK_EQ(read(p[1], b, sizeof(b)), 4);
	CHECK(memcmp(b, "back", 4) == 0);
	CHECK(write_room(p[0]) >= 4096);
	CHECK_EQ(poll(&f, 1, 0), 1);
}

// Buffers grow with what is written while the budget allows and resizing
// is on; otherwise they keep their first size. Writes of up to 512 bytes
// are never split.
static void case_pipe_buffer_sizes(void)
{
	int old = set_resize(1);
	static const struct {
		int resize, wrote, room;
	} row[] = {{1, 40000, 65536 - 40000}, {0, 16384, 0}};
	for (int i = 0; i < T_COUNT(row); i++) {
		set_knob("kern.ipc.piperesizeallowed", row[i].resize);
		int p[2];
		T_REQUIRE(pipe(p) == 0);
		CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
		CHECKF(write_room(p[1]) == 16384, "resize %d: new pipe's room %d", row[i].resize,
		       write_room(p[1]));
		int n = write(p[1], big, 40000);
		CHECKF(n == row[i].wrote, "resize %d: wrote %d of 40000", row[i].resize, n);
		CHECKF(readable(p[0]) == row[i].wrote, "resize %d: %d readable", row[i].resize,
		       readable(p[0]));
		CHECKF(write_room(p[1]) == row[i].room, "resize %d: room %d", row[i].resize,
		       write_room(p[1]));
		close(p[0]);
		close(p[1]);
	}
	// A 16384-byte buffer short of room: small writes wait whole, larger
	// ones take what fits.
	set_knob("kern.ipc.piperesizeallowed", 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_OK(fcntl(p[1], F_SETFL, O_NONBLOCK));
	CHECK_EQ(write(p[1], big, 16384 - 100), 16384 - 100);
	CHECK_ERR(write(p[1], big, 101), EAGAIN);
	CHECK_ERR(write(p[1], big, 512), EAGAIN);
	CHECK_EQ(readable(p[0]), 16384 - 100);
	CHECK_EQ(write(p[1], big, 513), 100);
	CHECK_ERR(write(p[1], big, 1), EAGAIN);
	char b[600];
	CHECK_EQ(read(p[0], b, 511), 511);
	CHECK_EQ(write_room(p[1]), 0); // below 512 free: not writable
	CHECK_EQ(read(p[0], b, 1), 1);
	CHECK_EQ(write_room(p[1]), 512);
	CHECK_EQ(write(p[1], big, 512), 512);
	set_knob("kern.ipc.piperesizeallowed", old);
}

static void pattern(char *b, int off, int n)
{
	for (int i = 0; i < n; i++)
		b[i] = (char)((off + i) * 131 + 7);
}

// A large blocking write waits in the writer's own pages: the reader sees
// it pending as one transfer (all 20000 bytes in a buffer grown for it,
// the buffer's 16384 without resizing), then reads it in order.
static void case_pipe_direct(void)
{
	int old = set_resize(1);
	static const struct {
		int resize, pending, rest;
	} row[] = {{1, 20000, 0}, {0, 16384, 3616}};
	for (int i = 0; i < T_COUNT(row); i++) {
		set_knob("kern.ipc.piperesizeallowed", row[i].resize);
		int p[2];
		T_REQUIRE(pipe(p) == 0);
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			close(p[0]);
			pattern(big, 0, 20000);
			_exit(write(p[1], big, 20000) == 20000 ? 0 : 1);
		}
		close(p[1]);
		int pend = -1;
		for (int k = 0; k < 200 && (pend = readable(p[0])) <= 0; k++)
			nap(20);
		CHECKF(pend == row[i].pending, "resize %d: %d pending", row[i].resize, pend);
		struct stat sb;
		CHECK_OK(fstat(p[0], &sb));
		CHECK_EQ(sb.st_size, row[i].pending);
		static char got[20000], want[20000];
		int have = 0, n;
		// Reads end with what is there: the first never runs past the
		// pending transfer.
		n = read(p[0], got, sizeof(got));
		CHECKF(n == row[i].pending, "resize %d: first read %d", row[i].resize, n);
		if (n > 0)
			have = n;
		if (row[i].rest) {
			for (int k = 0; k < 200 && readable(p[0]) <= 0; k++)
				nap(20);
			CHECK_EQ(readable(p[0]), row[i].rest);
		}
		while ((n = read(p[0], got + have, (int)sizeof(got) - have > 3000 ? 3000
										 : (int)sizeof(got) - have)) > 0)
			have += n;
		CHECK_EQ(have, 20000);
		pattern(want, 0, 20000);
		CHECK(memcmp(got, want, 20000) == 0);
		int st = -1;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer status %#x", st);
		close(p[0]);
	}
	set_knob("kern.ipc.piperesizeallowed", old);

	// Gathered segments at odd offsets, some large enough to go direct.
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	static const int seg[] = {9001, 3, 12000, 8192, 700, 20000};
	int total = 0;
	for (int i = 0; i < T_COUNT(seg); i++)
		total += seg[i];
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		close(p[0]);
		static char src[60000];
		struct iovec v[6];
		int off = 0;
		pattern(src + 1, 0, total);
		for (int i = 0; i < 6; i++) {
			v[i].iov_base = src + 1 + off;
			v[i].iov_len = (size_t)seg[i];
			off += seg[i];
		}
		_exit(writev(p[1], v, 6) == total ? 0 : 1);
	}
	close(p[1]);
	static char got[60000], want[60000];
	int have = 0, n;
	while (have < (int)sizeof(got) && (n = read(p[0], got + have, 4097)) > 0)
		have += n;
	CHECK_EQ(have, total);
	pattern(want, 0, total);
	CHECK(memcmp(got, want, (size_t)total) == 0);
	int st = -1;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writev status %#x", st);
}

// Buffers a transfer cannot use fail it with EFAULT and cost nothing: the
// pipe keeps its data and carries the next transfer whole. A read-only
// source (the program's own text) is fine for a large write.
static void case_pipe_bad_buffers(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	char *m = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
	T_REQUIRE(m != MAP_FAILED);
	CHECK_OK(munmap(m + 5 * 4096, 3 * 4096));
	static const struct {
		int off, len;
	} bad[] = {{0x1000, 20000}, {0x1000, 100}, {0, 24000}};
	for (int i = 0; i < T_COUNT(bad); i++) {
		const char *src = i < 2 ? (const char *)(long)bad[i].off : m + bad[i].off;
		CHECKF(write(p[1], src, (size_t)bad[i].len) == -1 && errno == EFAULT,
		       "write %d from a bad buffer: errno %d", i, errno);
		CHECKF(readable(p[0]) == 0, "write %d from a bad buffer left %d bytes", i,
		       readable(p[0]));
	}
	CHECK_EQ(write(p[1], "0123456789", 10), 10);
	CHECK_ERR(read(p[0], NULL, 10), EFAULT);
	char b[16];
	CHECK_EQ(read(p[0], b, sizeof(b)), 10);
	CHECK(memcmp(b, "0123456789", 10) == 0);

	// A reader's bad buffer during a direct transfer: the writer's
	// bytes wait for the next read.
	extern char _start[];
	const char *text = (const char *)((long)_start & ~4095L);
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		close(p[0]);
		_exit(write(p[1], text, 20000) == 20000 ? 0 : 1);
	}
	for (int k = 0; k < 200 && readable(p[0]) <= 0; k++)
		nap(20);
	CHECK_EQ(readable(p[0]), 20000);
	CHECK_ERR(read(p[0], (void *)0x1000, 5000), EFAULT);
	CHECK_EQ(readable(p[0]), 20000);
	static char got[20000];
	int have = 0, n;
	while (have < 20000 && (n = read(p[0], got + have, 20000 - have)) > 0)
		have += n;
	CHECK_EQ(have, 20000);
	CHECK(memcmp(got, text, 20000) == 0);
	int st = -1;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer of the program's text: %#x", st);
	munmap(m, 5 * 4096);
}

static int held[1200][2];

// With more than half of the budget in use new buffers start at a page
// and stop growing; past three quarters a read shrinks an idle large
// buffer to a page; with all of it spent a direction without a buffer
// cannot be written.
static void case_pipe_budget_pressure(void)
{
	int max = knob("kern.ipc.maxpipekva");
	CHECKF(max > 0 && max <= 4 * 1024 * 1024, "kern.ipc.maxpipekva %d", max);
	T_REQUIRE(max > 0 && max <= 4 * 1024 * 1024);
	int old = set_resize(1);
	allow_files(2600);
	int a[2];
	T_REQUIRE(pipe(a) == 0);
	CHECK_OK(fcntl(a[1], F_SETFL, O_NONBLOCK));
	CHECK_OK(fcntl(a[0], F_SETFL, O_NONBLOCK));
	CHECK_EQ(write(a[1], big, 40000), 40000);
	CHECK_EQ(read(a[0], big, 40000), 40000);
	CHECK_EQ(write(a[1], big, 100), 100);
	CHECK_EQ(write_room(a[1]), 65536 - 100);
	// Past half: new pipes get a page.
	int n = 0;
	while (n < T_COUNT(held) && knob("kern.ipc.pipekva") <= max / 2) {
		T_REQUIRE(pipe(held[n]) == 0);
		n++;
	}
	T_REQUIRE(knob("kern.ipc.pipekva") > max / 2);
	int b[2];
	T_REQUIRE(pipe(b) == 0);
	CHECK_EQ(write_room(b[1]), 4096);
	CHECK_OK(fcntl(b[1], F_SETFL, O_NONBLOCK));
	CHECK_EQ(write(b[1], big, 40000), 4096);
	// Past three quarters: a read shrinks the idle large buffer.
	while (n < T_COUNT(held) && knob("kern.ipc.pipekva") <= 3 * (max / 4)) {
		T_REQUIRE(pipe(held[n]) == 0);
		n++;
	}
	T_REQUIRE(knob("kern.ipc.pipekva") > 3 * (max / 4));
	CHECK_EQ(write_room(a[1]), 65536 - 100);
	char c;
	CHECK_EQ(read(a[0], &c, 1), 1);
	CHECK_EQ(write_room(a[1]), 4096 - 99);
	CHECK_EQ(readable(a[0]), 99);
	// Spent: no new pipe, and no buffer for a direction that has none.
	int err = 0;
	while (n < T_COUNT(held)) {
		if (pipe(held[n]) != 0) {
			err = errno;
			break;
		}
		n++;
	}
	CHECK_EQ(err, ENOMEM);
	CHECK_ERR(write(a[0], "r", 1), ENOMEM);
	CHECK_EQ(write(a[1], "w", 1), 1);
	for (int i = 0; i < n; i++) {
		close(held[i][0]);
		close(held[i][1]);
	}
	close(a[0]);
	close(a[1]);
	close(b[0]);
	close(b[1]);
	set_knob("kern.ipc.piperesizeallowed", old);
	restore_files();
}

static long long now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Short time-outs of select, poll and kevent with nothing ready: never
// shorter than asked, however the call falls between clock ticks.
static void case_short_timeouts(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ch, ev;
	EV_SET(&ch, p[0], EVFILT_READ, EV_ADD, 0, 0, NULL);
	CHECK_EQ(kevent(kq, &ch, 1, NULL, 0, NULL), 0);
	static const int ms[] = {1, 7, 13, 25};
	for (int call = 0; call < 3; call++)
		for (int i = 0; i < T_COUNT(ms); i++)
			for (int k = 0; k < 6; k++) {
				long long t0 = now_us();
				int n;
				if (call == 0) {
					struct pollfd f = {p[0], POLLIN, 0};
					n = poll(&f, 1, ms[i]);
				} else if (call == 1) {
					uint32_t r[1] = {1u << p[0]};
					struct timeval tv = {0, ms[i] * 1000};
					n = select(p[0] + 1, r, NULL, NULL, &tv);
				} else {
					struct timespec ts = {0, ms[i] * 1000000L};
					n = kevent(kq, NULL, 0, &ev, 1, &ts);
				}
				long long dt = now_us() - t0;
				CHECKF(n == 0 && dt >= ms[i] * 1000LL,
				       "call %d (poll, select, kevent) for %d ms: %d after %lld us", call,
				       ms[i], n, dt);
				// Start the next one at another point between two ticks.
				for (volatile int spin = 0; spin < 3000 * (k + 1); spin++)
					;
			}
}

static const struct t_case cases[] = {
    {"select_edges", case_select_edges},
    {"poll_edges", case_poll_edges},
    {"two_waiters", case_two_waiters},
    {"short_timeouts", case_short_timeouts},
    {"stopped_waiters", case_stopped_waiters},
    {"kqueue_object", case_kqueue_object},
    {"shared_scanners", case_shared_scanners},
    {"kevent_changes", case_kevent_changes},
    {"proc_tracking", case_proc_tracking},
    {"proc_track_burst", case_proc_track_burst},
    {"proc_zombie", case_proc_zombie},
    {"kqueue_cycle", case_kqueue_cycle},
    {"timer_limit", case_timer_limit},
    {"signal_watcher_exits", case_signal_watcher_exits},
    {"pipe_first_end_writable", case_pipe_first_end_writable},
    {"pipe_buffer_sizes", case_pipe_buffer_sizes},
    {"pipe_direct", case_pipe_direct},
    {"pipe_bad_buffers", case_pipe_bad_buffers},
    {"pipe_budget_pressure", case_pipe_budget_pressure},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
