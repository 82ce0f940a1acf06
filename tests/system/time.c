// Time calls and interval timers from user space: the wall clock against
// the date the boot gave the machine's clock (RTC_BASE), the monotonic
// clock, setting the clock and its privilege, the CPU-time clocks,
// resolutions, nanosleep's lower bound, remainder and argument checks, and
// the three interval timers: signals, rounding to a tick, refused records,
// and processes that exit with a timer armed.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

// 1 when the kernel's message buffer holds text, 0 when not, -1 when it
// cannot be read.
static int msgbuf_has(const char *text)
{
	size_t len = 0;
	if (sysctlbyname("kern.msgbuf", NULL, &len, NULL, 0) != 0)
		return -1;
	char *buf = malloc(len + 1);
	if (buf == NULL)
		return -1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0) {
		free(buf);
		return -1;
	}
	// The ring may hold NULs where it was never written: search all of it.
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; !found && i + n <= len; i++)
		found = memcmp(buf + i, text, n) == 0;
	free(buf);
	return found;
}

// How long a case waits for a timer's signal before calling it lost: a
// loaded host delivers the clock's ticks late, and the bound only ends a
// hang (what a case measures it checks apart).
#define SIGNAL_WAIT_US 60000000LL

// 2020-01-01T00:00:00 UTC, the system boot's -rtc base.
#define RTC_BASE 1577836800

static long long mono_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void case_wall_clock(void)
{
	struct timeval tv;
	struct timespec ts;
	CHECK_OK(gettimeofday(&tv, NULL));
	CHECK_OK(clock_gettime(CLOCK_REALTIME, &ts));
	// Booted by hand the clock starts at today's date: nothing to compare.
	if (tv.tv_sec >= RTC_BASE + 24 * 3600)
		t_skip("the clock did not start at the harness's date (-rtc base=2020-01-01)");
	// The boot started at the base; the tests run within the hour.
	CHECKF(tv.tv_sec >= RTC_BASE && tv.tv_sec < RTC_BASE + 3600,
	       "gettimeofday says %d, the clock started at %d", tv.tv_sec, RTC_BASE);
	CHECK(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	CHECK(ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000);
	CHECKF(ts.tv_sec - tv.tv_sec >= 0 && ts.tv_sec - tv.tv_sec <= 1,
	       "realtime %d, gettimeofday %d", ts.tv_sec, tv.tv_sec);
	// A time zone argument is filled in, not refused.
	struct timezone tz = {12345, 12345};
	CHECK_OK(gettimeofday(&tv, &tz));
	// Unknown clocks and a bad address.
	CHECK_ERR(clock_gettime(77, &ts), EINVAL);
	CHECK_ERR(gettimeofday((struct timeval *)4, NULL), EFAULT);
}

static void case_monotonic(void)
{
	struct timespec a, b;
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &a));
	for (int i = 0; i < 1000; i++) {
		CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &b));
		if (b.tv_sec < a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec < a.tv_nsec)) {
			t_fail(__FILE__, __LINE__, "monotonic clock went back: %d.%09d then %d.%09d",
			       a.tv_sec, a.tv_nsec, b.tv_sec, b.tv_nsec);
			break;
		}
		a = b;
	}
	// It counts from boot: well below the wall clock.
	CHECK(a.tv_sec < 3600);
}

static void case_getres(void)
{
	static const int clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC};
	for (int i = 0; i < T_COUNT(clocks); i++) {
		struct timespec r = {-1, -1};
		CHECK_OK(clock_getres(clocks[i], &r));
		CHECKF(r.tv_sec == 0 && r.tv_nsec > 0 && r.tv_nsec <= 10000000,
		       "clock %d resolution %d.%09d", clocks[i], r.tv_sec, r.tv_nsec);
	}
	struct timespec r;
	CHECK_ERR(clock_getres(77, &r), EINVAL);
}

static void case_nanosleep(void)
{
	static const long wants_us[] = {1000, 20000, 120000};
	for (int i = 0; i < T_COUNT(wants_us); i++) {
		struct timespec d = {0, wants_us[i] * 1000}, rem = {9, 9};
		long long t0 = mono_us();
		CHECK_OK(nanosleep(&d, &rem));
		long long dt = mono_us() - t0;
		CHECKF(dt >= wants_us[i] && dt < wants_us[i] + 2000000,
		       "nanosleep of %ld us took %lld us", wants_us[i], dt);
	}
	static const struct timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, -1}};
	for (int i = 0; i < T_COUNT(bad); i++)
		CHECK_ERR(nanosleep(&bad[i], NULL), EINVAL);
	// A time in the past and no time at all return at once.
	static const struct timespec none[] = {{-1, 0}, {0, 0}};
	for (int i = 0; i < T_COUNT(none); i++) {
		long long t0 = mono_us();
		CHECK_OK(nanosleep(&none[i], NULL));
		CHECK(mono_us() - t0 < 1000000);
	}
	CHECK_ERR(nanosleep((struct timespec *)4, NULL), EFAULT);
}

static volatile int alarms;
static void on_alarm(int sig)
{
	if (sig == SIGALRM)
		alarms++;
}

static void catch_alarm(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	CHECK_OK(sigaction(SIGALRM, &sa, NULL));
}

static void case_itimer_oneshot(void)
{
	catch_alarm();
	struct itimerval it = {{0, 0}, {0, 150000}}, cur, old;
	long long t0 = mono_us();
	CHECK_OK(setitimer(ITIMER_REAL, &it, &old));
	// The case's own time limit was the timer before.
	CHECK(old.it_value.tv_sec > 0);
	CHECK_OK(getitimer(ITIMER_REAL, &cur));
	// A loaded host can hand the guest the whole 150 ms at once between
	// the two calls; then the timer has run out and reads as disarmed.
	int ran_out = cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0 &&
		       mono_us() - t0 >= 150000;
	CHECKF(ran_out || (cur.it_value.tv_sec == 0 && cur.it_value.tv_usec > 0 &&
			   cur.it_value.tv_usec <= 150000),
	       "remaining %d.%06d", cur.it_value.tv_sec, cur.it_value.tv_usec);
	CHECK(cur.it_interval.tv_sec == 0 && cur.it_interval.tv_usec == 0);
	while (alarms == 0 && mono_us() - t0 < SIGNAL_WAIT_US)
		;
	long long dt = mono_us() - t0;
	CHECK_EQ(alarms, 1);
	CHECKF(dt >= 150000, "SIGALRM after %lld us for 150000", dt);
	// Expired: the timer reads zero and fires no more.
	CHECK_OK(getitimer(ITIMER_REAL, &cur));
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0);
	struct timespec d = {0, 200 * 1000 * 1000};
	nanosleep(&d, NULL);
	CHECK_EQ(alarms, 1);
}

static void case_itimer_periodic(void)
{
	catch_alarm();
	struct itimerval it = {{0, 50000}, {0, 50000}}, cur;
	long long t0 = mono_us();
	CHECK_OK(setitimer(ITIMER_REAL, &it, NULL));
	while (alarms < 4 && mono_us() - t0 < SIGNAL_WAIT_US)
		;
	long long dt = mono_us() - t0;
	CHECK_EQ(alarms, 4);
	// Each period counts from the one before, none comes early.
	CHECKF(dt >= 200000, "4 alarms of 50 ms in %lld us", dt);
	CHECK_OK(getitimer(ITIMER_REAL, &cur));
	CHECK(cur.it_interval.tv_sec == 0 && cur.it_interval.tv_usec == 50000);
	// Disarmed by a zero value.
	struct itimerval off = {{0, 0}, {0, 0}};
	CHECK_OK(setitimer(ITIMER_REAL, &off, NULL));
	int seen = alarms;
	struct timespec d = {0, 200 * 1000 * 1000};
	nanosleep(&d, NULL);
	CHECK_EQ(alarms, seen);
	// A nanosleep cut short by the alarm says how much was left.
	struct itimerval once = {{0, 0}, {0, 100000}};
	CHECK_OK(setitimer(ITIMER_REAL, &once, NULL));
	struct timespec longer = {3, 0}, rem = {0, 0};
	CHECK_ERR(nanosleep(&longer, &rem), EINTR);
	CHECKF(rem.tv_sec >= 2 && rem.tv_sec <= 3, "%d.%09d left of 3 s", rem.tv_sec,
	       rem.tv_nsec);
}

static void case_itimer_errors(void)
{
	struct itimerval it = {{0, 0}, {0, 1000000}}, cur;
	CHECK_ERR(setitimer(ITIMER_REAL, &it, NULL), EINVAL);
	struct itimerval neg = {{0, 0}, {-1, 0}};
	CHECK_ERR(setitimer(ITIMER_REAL, &neg, NULL), EINVAL);
	struct itimerval ok = {{0, 0}, {1, 0}};
	CHECK_ERR(setitimer(7, &ok, NULL), EINVAL);
	CHECK_ERR(getitimer(7, &cur), EINVAL);
	CHECK_ERR(getitimer(ITIMER_REAL, (struct itimerval *)4), EFAULT);
}

// The clock's rate, for what is rounded to ticks.
struct clockinfo {
	int hz, tick, spare, stathz, profhz;
};

static struct clockinfo clockrate(void)
{
	struct clockinfo ci;
	size_t len = sizeof(ci);
	memset(&ci, 0, sizeof(ci));
	if (sysctlbyname("kern.clockrate", &ci, &len, NULL, 0) != 0 || ci.hz <= 0)
		t_fail(__FILE__, __LINE__, "kern.clockrate: %s", strerror(errno));
	return ci;
}

static long long tv_us(const struct timeval *tv)
{
	return (long long)tv->tv_sec * 1000000 + tv->tv_usec;
}

static long long wall_us(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	return tv_us(&tv);
}

// Root steps the wall clock both ways, with either call; the monotonic
// clock does not follow. A refused step changes neither clock nor zone.
static void case_set_clock(void)
{
	const long long step = 1000LL * 1000000; // 1000 s
	long long m0 = mono_us(), w0 = wall_us();
	struct timeval fwd = {(int32_t)((w0 + step) / 1000000), (int32_t)((w0 + step) % 1000000)};
	CHECK_OK(settimeofday(&fwd, NULL));
	long long w1 = wall_us(), m1 = mono_us();
	CHECKF(w1 - w0 >= step && w1 - w0 < step + 5000000, "stepped by %lld us for %lld",
	       w1 - w0, step);
	struct timespec rt;
	CHECK_OK(clock_gettime(CLOCK_REALTIME, &rt));
	CHECKF(rt.tv_sec - w1 / 1000000 >= 0 && rt.tv_sec - w1 / 1000000 <= 1,
	       "realtime %d after the step to %lld", rt.tv_sec, w1 / 1000000);
	CHECKF(m1 - m0 < 5000000, "uptime moved %lld us with the wall clock", m1 - m0);
	// Back again with clock_settime.
	long long back = wall_us() - step;
	struct timespec ts = {(int32_t)(back / 1000000), (int32_t)(back % 1000000) * 1000};
	CHECK_OK(clock_settime(CLOCK_REALTIME, &ts));
	long long w2 = wall_us();
	CHECKF(w2 - w0 >= 0 && w2 - w0 < 5000000, "back at %lld us from the start", w2 - w0);

	// The zone alone, then refused values that must change nothing.
	struct timezone z = {-60, 1}, got = {7, 7}, zero = {0, 0};
	CHECK_OK(settimeofday(NULL, &z));
	CHECK_OK(gettimeofday(NULL, &got));
	CHECK(got.tz_minuteswest == -60 && got.tz_dsttime == 1);
	static const struct {
		int32_t sec, usec;
	} bad_tv[] = {{0, 1000000}, {0, -1}};
	for (int i = 0; i < T_COUNT(bad_tv); i++) {
		long long before = wall_us();
		struct timeval tv = {bad_tv[i].sec, bad_tv[i].usec};
		CHECK_ERR(settimeofday(&tv, &zero), EINVAL);
		CHECK_OK(gettimeofday(NULL, &got));
		CHECKF(got.tz_minuteswest == -60, "zone %d after a refused %d.%d",
		       got.tz_minuteswest, bad_tv[i].sec, bad_tv[i].usec);
		CHECKF(wall_us() - before < 5000000, "a refused %d.%d moved the clock",
		       bad_tv[i].sec, bad_tv[i].usec);
	}
	CHECK_OK(settimeofday(NULL, &zero));
	static const struct {
		int clock;
		int32_t nsec;
	} bad_ts[] = {{CLOCK_MONOTONIC, 0}, {CLOCK_VIRTUAL, 0}, {CLOCK_PROF, 0}, {77, 0},
		      {CLOCK_REALTIME, 1000000000}, {CLOCK_REALTIME, -1}};
	for (int i = 0; i < T_COUNT(bad_ts); i++) {
		long long before = wall_us();
		struct timespec t = {(int32_t)(before / 1000000), bad_ts[i].nsec};
		CHECKF(clock_settime(bad_ts[i].clock, &t) == -1 && errno == EINVAL,
		       "clock_settime(%d, nsec %d) was not EINVAL", bad_ts[i].clock, bad_ts[i].nsec);
		CHECK(wall_us() - before < 5000000);
	}
	CHECK_ERR(settimeofday((struct timeval *)4, NULL), EFAULT);
	CHECK_ERR(settimeofday(NULL, (struct timezone *)4), EFAULT);
	CHECK_ERR(clock_settime(CLOCK_REALTIME, (struct timespec *)4), EFAULT);
}

// Only root sets the clock or the zone.
static void case_set_clock_unprivileged(void)
{
	CHECK_OK(setuid(5));
	struct timeval tv;
	gettimeofday(&tv, NULL);
	struct timespec ts = {tv.tv_sec, 0};
	struct timezone z = {60, 0}, got = {7, 7};
	CHECK_ERR(settimeofday(&tv, NULL), EPERM);
	CHECK_ERR(settimeofday(NULL, &z), EPERM);
	CHECK_ERR(clock_settime(CLOCK_REALTIME, &ts), EPERM);
	CHECK_OK(gettimeofday(NULL, &got));
	CHECK_EQ(got.tz_minuteswest, 0);
}

// Runs in user mode for a while between clock reads, which are calls.
static void spin(void)
{
	for (volatile int i = 0; i < 20000; i++)
		;
}

// The CPU-time clocks: user time, and user plus system time; their
// resolution is a tick. A null result asks nothing of any clock.
static void case_cpu_clocks(void)
{
	struct clockinfo ci = clockrate();
	struct timespec v0, p0, v1, p1, r;
	CHECK_OK(clock_gettime(CLOCK_VIRTUAL, &v0));
	CHECK_OK(clock_gettime(CLOCK_PROF, &p0));
	long long t0 = mono_us(), used = 0;
	while (used < 200000 && mono_us() - t0 < 10000000) {
		spin();
		CHECK_OK(clock_gettime(CLOCK_VIRTUAL, &v1));
		used = (v1.tv_sec - v0.tv_sec) * 1000000LL + (v1.tv_nsec - v0.tv_nsec) / 1000;
	}
	CHECKF(used >= 200000, "user time rose %lld us in 10 s of spinning", used);
	CHECK_OK(clock_gettime(CLOCK_PROF, &p1));
	long long prof = (p1.tv_sec - p0.tv_sec) * 1000000LL + (p1.tv_nsec - p0.tv_nsec) / 1000;
	CHECKF(prof >= used - 1000000 / ci.hz, "prof rose %lld us, user %lld", prof, used);
	CHECKF(p1.tv_sec > v1.tv_sec || (p1.tv_sec == v1.tv_sec && p1.tv_nsec >= v1.tv_nsec),
	       "prof %d.%09d below user %d.%09d", p1.tv_sec, p1.tv_nsec, v1.tv_sec, v1.tv_nsec);
	CHECK(v1.tv_nsec >= 0 && v1.tv_nsec < 1000000000);
	static const int cpu[] = {CLOCK_VIRTUAL, CLOCK_PROF};
	for (int i = 0; i < T_COUNT(cpu); i++) {
		CHECK_OK(clock_getres(cpu[i], &r));
		CHECKF(r.tv_sec == 0 && r.tv_nsec == (1000000000 + ci.hz - 1) / ci.hz,
		       "clock %d resolution %d.%09d at hz %d", cpu[i], r.tv_sec, r.tv_nsec, ci.hz);
	}
	static const int any[] = {CLOCK_REALTIME, CLOCK_PROF, 3, 77, -1};
	for (int i = 0; i < T_COUNT(any); i++)
		CHECKF(clock_getres(any[i], NULL) == 0, "clock_getres(%d, NULL): %s", any[i],
		       strerror(errno));
	CHECK_ERR(clock_gettime(CLOCK_VIRTUAL, (struct timespec *)4), EFAULT);
	CHECK_ERR(clock_getres(CLOCK_REALTIME, (struct timespec *)4), EFAULT);
}

static volatile int vtalrms, profs;
static void on_cpu_timer(int sig)
{
	if (sig == SIGVTALRM)
		vtalrms++;
	else if (sig == SIGPROF)
		profs++;
}

// The CPU-time timers run down while the program runs: a one-shot
// SIGVTALRM, periodic SIGPROF until disarmed, the old record handed back.
static void case_itimer_cpu(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_cpu_timer;
	CHECK_OK(sigaction(SIGVTALRM, &sa, NULL));
	CHECK_OK(sigaction(SIGPROF, &sa, NULL));
	struct itimerval once = {{0, 0}, {0, 100000}}, cur, old;
	CHECK_OK(setitimer(ITIMER_VIRTUAL, &once, &old));
	CHECK(old.it_value.tv_sec == 0 && old.it_value.tv_usec == 0);
	struct timespec v0, v1;
	clock_gettime(CLOCK_VIRTUAL, &v0);
	long long t0 = mono_us();
	while (vtalrms == 0 && mono_us() - t0 < 10000000)
		spin();
	long long dt = mono_us() - t0;
	clock_gettime(CLOCK_VIRTUAL, &v1);
	long long used = (v1.tv_sec - v0.tv_sec) * 1000000LL + (v1.tv_nsec - v0.tv_nsec) / 1000;
	CHECK_OK(getitimer(ITIMER_VIRTUAL, &cur));
	CHECKF(vtalrms == 1, "%d SIGVTALRM in %lld us, %lld us of user time, left %d.%06d",
	       vtalrms, dt, used, cur.it_value.tv_sec, cur.it_value.tv_usec);
	CHECKF(dt >= 90000, "SIGVTALRM after %lld us for 100000 us of user time", dt);
	CHECK_OK(getitimer(ITIMER_VIRTUAL, &cur));
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0);

	struct itimerval per = {{0, 30000}, {0, 30000}};
	CHECK_OK(setitimer(ITIMER_PROF, &per, NULL));
	t0 = mono_us();
	while (profs < 3 && mono_us() - t0 < 10000000)
		spin();
	CHECK_EQ(profs, 3);
	struct itimerval off = {{0, 0}, {0, 0}};
	CHECK_OK(setitimer(ITIMER_PROF, &off, &old));
	CHECKF(old.it_interval.tv_sec == 0 && old.it_interval.tv_usec == 30000,
	       "old interval %d.%06d", old.it_interval.tv_sec, old.it_interval.tv_usec);
	CHECKF(old.it_value.tv_sec == 0 && old.it_value.tv_usec > 0 &&
		   old.it_value.tv_usec <= 30000,
	       "old value %d.%06d", old.it_value.tv_sec, old.it_value.tv_usec);
	int seen = profs;
	t0 = mono_us();
	while (mono_us() - t0 < 200000)
		;
	CHECK_EQ(profs, seen);
	CHECK_EQ(vtalrms, 1);
}

// Values shorter than a tick become a tick; a zero value disarms and
// drops the interval unchecked; with no new record setitimer reads the
// timer. A refused record leaves the timer as it was.
static void case_itimer_values(void)
{
	struct clockinfo ci = clockrate();
	static const int which[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
	signal(SIGALRM, SIG_IGN);
	signal(SIGVTALRM, SIG_IGN);
	signal(SIGPROF, SIG_IGN);
	for (int i = 0; i < T_COUNT(which); i++) {
		int w = which[i];
		struct itimerval tiny = {{0, 1}, {100, 0}}, cur, old;
		CHECK_OK(setitimer(w, &tiny, NULL));
		CHECK_OK(getitimer(w, &cur));
		CHECKF(cur.it_interval.tv_sec == 0 && cur.it_interval.tv_usec == ci.tick,
		       "timer %d: interval of 1 us reads %d.%06d, tick %d", w,
		       cur.it_interval.tv_sec, cur.it_interval.tv_usec, ci.tick);
		CHECKF(cur.it_value.tv_sec >= 98 && cur.it_value.tv_sec <= 100,
		       "timer %d: value %d.%06d for 100 s", w, cur.it_value.tv_sec,
		       cur.it_value.tv_usec);
		// Read through setitimer with no new record: nothing changes.
		CHECK_OK(setitimer(w, NULL, &old));
		CHECK(old.it_interval.tv_usec == ci.tick && old.it_value.tv_sec >= 98);
		CHECK_OK(getitimer(w, &cur));
		CHECK(cur.it_interval.tv_usec == ci.tick && cur.it_value.tv_sec >= 98);
		// Refused records.
		static const struct itimerval bad[] = {
		    {{0, 0}, {0, 1000000}},   {{0, 0}, {0, -1}},     {{0, 0}, {-1, 0}},
		    {{0, 0}, {100000001, 0}}, {{0, 1000000}, {1, 0}}, {{-1, 0}, {1, 0}},
		};
		for (int j = 0; j < T_COUNT(bad); j++) {
			struct itimerval b = bad[j];
			CHECKF(setitimer(w, &b, &old) == -1 && errno == EINVAL,
			       "timer %d: %d.%06d every %d.%06d was not EINVAL", w,
			       b.it_value.tv_sec, b.it_value.tv_usec, b.it_interval.tv_sec,
			       b.it_interval.tv_usec);
		}
		CHECK_OK(getitimer(w, &cur));
		CHECKF(cur.it_interval.tv_usec == ci.tick && cur.it_value.tv_sec >= 98,
		       "timer %d changed by a refused record: %d.%06d every %d.%06d", w,
		       cur.it_value.tv_sec, cur.it_value.tv_usec, cur.it_interval.tv_sec,
		       cur.it_interval.tv_usec);
		// The largest value is taken; a zero value with a bad interval disarms.
		struct itimerval big = {{0, 0}, {100000000, 0}};
		CHECK_OK(setitimer(w, &big, NULL));
		struct itimerval zero_bad = {{-1, 5}, {0, 0}};
		CHECK_OK(setitimer(w, &zero_bad, &old));
		CHECK(old.it_value.tv_sec >= 99999990);
		CHECK_OK(getitimer(w, &cur));
		CHECKF(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0 &&
			   cur.it_interval.tv_sec == 0 && cur.it_interval.tv_usec == 0,
		       "timer %d after a zero value: %d.%06d every %d.%06d", w, cur.it_value.tv_sec,
		       cur.it_value.tv_usec, cur.it_interval.tv_sec, cur.it_interval.tv_usec);
		// A 1 us value runs for a tick, never less and never zero when read.
		struct itimerval one = {{0, 1}, {0, 1}};
		CHECK_OK(setitimer(w, &one, NULL));
		CHECK_OK(getitimer(w, &cur));
		CHECKF(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec <= ci.tick &&
			   (w == ITIMER_REAL || cur.it_value.tv_usec > 0),
		       "timer %d: 1 us reads %d.%06d", w, cur.it_value.tv_sec, cur.it_value.tv_usec);
		struct itimerval off = {{0, 0}, {0, 0}};
		CHECK_OK(setitimer(w, &off, NULL));
	}
	CHECK_ERR(setitimer(3, NULL, NULL), EINVAL);
	CHECK_ERR(setitimer(ITIMER_PROF, NULL, NULL), EFAULT);
	CHECK_ERR(setitimer(ITIMER_PROF, (struct itimerval *)4, NULL), EFAULT);
}

// A remainder the call cannot write is refused before any sleep; a signal
// ends the sleep with EINTR whether or not a remainder is asked for.
static void case_nanosleep_remainder(void)
{
	static const char ro[sizeof(struct timespec)] = {0};
	struct timespec *unwritable[] = {(struct timespec *)(void *)ro,
					 (struct timespec *)0xc0100000};
	for (int i = 0; i < T_COUNT(unwritable); i++) {
		struct timespec d = {5, 0};
		long long t0 = mono_us();
		CHECK_ERR(nanosleep(&d, unwritable[i]), EFAULT);
		CHECKF(mono_us() - t0 < 2000000, "refused after %lld us", mono_us() - t0);
	}
	catch_alarm();
	struct itimerval once = {{0, 0}, {0, 100000}};
	CHECK_OK(setitimer(ITIMER_REAL, &once, NULL));
	struct timespec longer = {3, 0};
	long long t0 = mono_us();
	CHECK_ERR(nanosleep(&longer, NULL), EINTR);
	CHECK(mono_us() - t0 < 2500000);
	CHECK_EQ(alarms, 1);
	// A handler that asks for restarted calls does not restart a sleep.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sa.sa_flags = SA_RESTART;
	CHECK_OK(sigaction(SIGALRM, &sa, NULL));
	CHECK_OK(setitimer(ITIMER_REAL, &once, NULL));
	struct timespec rem = {0, 0};
	t0 = mono_us();
	CHECK_ERR(nanosleep(&longer, &rem), EINTR);
	long long slept = mono_us() - t0;
	CHECKF(slept < 2500000, "slept %lld us for 3 s", slept);
	// What is left is what the sleep did not use (a loaded host may
	// deliver the signal late, so the slept time is measured, not assumed).
	long long left = (long long)rem.tv_sec * 1000000 + rem.tv_nsec / 1000;
	CHECKF(left > 0 && left <= 3000000 && left >= 3000000 - slept - 100000,
	       "%d.%09d left of 3 s after %lld us", rem.tv_sec, rem.tv_nsec, slept);
	CHECK_EQ(alarms, 2);
}

// Processes that exit with their real timer armed (periodic, due within a
// tick, or far off) leave nothing behind that fires later.
static void case_exit_with_timer(void)
{
	struct clockinfo ci = clockrate();
	static const struct itimerval kinds[] = {
	    {{0, 1}, {0, 1}}, {{0, 0}, {0, 1}}, {{0, 0}, {100, 0}}, {{0, 20000}, {0, 20000}}};
	for (int round = 0; round < 10; round++) {
		for (int k = 0; k < T_COUNT(kinds); k++) {
			pid_t pid = fork();
			T_REQUIRE(pid >= 0);
			if (pid == 0) {
				signal(SIGALRM, SIG_IGN);
				struct itimerval it = kinds[k];
				if (setitimer(ITIMER_REAL, &it, NULL) != 0)
					_exit(2);
				long long t0 = mono_us();
				while (mono_us() - t0 < round * 1000000LL / ci.hz)
					;
				_exit(0);
			}
			int st = -1;
			CHECK_EQ(waitpid(pid, &st, 0), pid);
			CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child %d.%d status %#x",
			       round, k, st);
		}
	}
	// The wheel still runs this process's timer.
	catch_alarm();
	struct itimerval once = {{0, 0}, {0, 50000}};
	CHECK_OK(setitimer(ITIMER_REAL, &once, NULL));
	long long t0 = mono_us();
	while (alarms == 0 && mono_us() - t0 < SIGNAL_WAIT_US)
		;
	CHECK_EQ(alarms, 1);
}

// alarm() over the real timer: what was left comes back in seconds, 0
// cancels, and the signal comes when asked.
static void case_alarm(void)
{
	catch_alarm();
	alarm(0); // the case's own limit
	CHECK_EQ(alarm(30), 0u);
	unsigned left = alarm(5);
	CHECKF(left >= 29 && left <= 30, "%u s left of 30", left);
	left = alarm(0);
	CHECKF(left >= 4 && left <= 5, "%u s left of 5", left);
	CHECK_EQ(alarm(0), 0u);
	// Less than a second left still counts as pending.
	struct itimerval soon = {{0, 0}, {0, 300000}};
	CHECK_OK(setitimer(ITIMER_REAL, &soon, NULL));
	CHECK_EQ(alarm(0), 1u);
	long long t0 = mono_us();
	CHECK_EQ(alarm(1), 0u);
	while (alarms == 0 && mono_us() - t0 < SIGNAL_WAIT_US)
		spin();
	CHECK_EQ(alarms, 1);
	CHECKF(mono_us() - t0 >= 1000000, "SIGALRM after %lld us for 1 s", mono_us() - t0);
}

static long long adj_us(const struct timeval *tv)
{
	return (long long)tv->tv_sec * 1000000 + tv->tv_usec;
}

// adjtime slews the clock: 5 ms a second while more than a second is
// left, a remainder below 500 us at once; the old correction comes back
// with its microseconds non-negative. Only root may even read it.
static void case_adjtime(void)
{
	struct timeval old = {7, 7};
	struct timeval two = {2, 0}, cur;
	CHECK_OK(adjtime(NULL, &old));
	CHECKF(adj_us(&old) == 0, "a correction of %d.%06d before the case", old.tv_sec,
	       old.tv_usec);
	long long t0 = mono_us();
	CHECK_OK(adjtime(&two, &old));
	CHECK(old.tv_sec == 0 && old.tv_usec == 0);
	struct timespec d = {1, 500 * 1000 * 1000};
	nanosleep(&d, NULL);
	CHECK_OK(adjtime(NULL, &cur));
	long long taken = 2000000 - adj_us(&cur), secs = (mono_us() - t0) / 1000000 + 1;
	CHECKF(taken >= 5000 && taken <= 5000 * secs && taken % 5000 == 0,
	       "%lld us slewed of 2 s in %lld s (%d.%06d left)", taken, secs, cur.tv_sec,
	       cur.tv_usec);
	// Negative corrections read back with a borrowed second.
	struct timeval neg = {-1, 500000}, zero = {0, 0};
	CHECK_OK(adjtime(&neg, &old));
	CHECK(adj_us(&old) == adj_us(&cur) || adj_us(&cur) - adj_us(&old) <= 5000);
	CHECK_OK(adjtime(NULL, &cur));
	CHECKF(cur.tv_sec == -1 && cur.tv_usec >= 500000 && cur.tv_usec < 1000000,
	       "-0.5 s reads %d.%06d", cur.tv_sec, cur.tv_usec);
	// A small one goes at once, at the next second.
	struct timeval small = {0, 300};
	CHECK_OK(adjtime(&small, NULL));
	d.tv_sec = 2, d.tv_nsec = 200 * 1000 * 1000;
	nanosleep(&d, NULL);
	CHECK_OK(adjtime(&zero, &cur));
	CHECKF(cur.tv_sec == 0 && cur.tv_usec == 0, "300 us left %d.%06d", cur.tv_sec,
	       cur.tv_usec);
	CHECK_ERR(adjtime(&zero, (struct timeval *)4), EFAULT);
	CHECK_ERR(adjtime((struct timeval *)4, NULL), EFAULT);
	CHECK_OK(setuid(5));
	CHECK_ERR(adjtime(NULL, &cur), EPERM);
	CHECK_ERR(adjtime(&small, NULL), EPERM);
}

// Facilities this system leaves out still have their calls: real-time
// scheduling and processor sets answer ENOSYS (and log who tried, which
// goes to the console while nobody reads the log), and so does security
// audit.
int sched_yield(void);
int sched_setparam(int, const void *);
int sched_getparam(int, void *);
int sched_setscheduler(int, int, const void *);
int sched_getscheduler(int);
int sched_get_priority_max(int);
int sched_get_priority_min(int);
int sched_rr_get_interval(int, void *);
int cpuset(int *);
int cpuset_setid(int, long long, int);
int cpuset_getid(int, int, long long, int *);
int cpuset_getaffinity(int, int, long long, unsigned, void *);
int cpuset_setaffinity(int, int, long long, unsigned, const void *);
int audit(const void *, int);
int auditon(int, void *, int);
int getauid(void *);
int setauid(const void *);
int getaudit(void *);
int setaudit(const void *);
int getaudit_addr(void *, int);
int setaudit_addr(const void *, int);
int auditctl(const char *);

#define ABSENT(call)                                                           \
	do {                                                                   \
		errno = 0;                                                     \
		int rv_ = (call);                                              \
		CHECKF(rv_ == -1 && errno == ENOSYS, "%s: %d, errno %d", #call, \
		       rv_, errno);                                            \
	} while (0)

static void case_absent_facilities(void)
{
	char buf[64] = {0};
	int id = 0;
	// With the log device open the lines go to the message buffer, where
	// this program can read them back.
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECKF(klog >= 0, "open /dev/klog: %s", strerror(errno));
	ABSENT(sched_yield());
	ABSENT(sched_setparam(0, buf));
	ABSENT(sched_getparam(0, buf));
	ABSENT(sched_setscheduler(0, 0, buf));
	ABSENT(sched_getscheduler(0));
	ABSENT(sched_get_priority_max(0));
	ABSENT(sched_get_priority_min(0));
	ABSENT(sched_rr_get_interval(0, buf));
	ABSENT(cpuset(&id));
	ABSENT(cpuset_setid(0, 0, 0));
	ABSENT(cpuset_getid(0, 0, 0, &id));
	ABSENT(cpuset_getaffinity(0, 0, 0, 4, buf));
	ABSENT(cpuset_setaffinity(0, 0, 0, 4, buf));
	ABSENT(audit(buf, 4));
	ABSENT(auditon(0, buf, 4));
	ABSENT(getauid(buf));
	ABSENT(setauid(buf));
	ABSENT(getaudit(buf));
	ABSENT(setaudit(buf));
	ABSENT(getaudit_addr(buf, 4));
	ABSENT(setaudit_addr(buf, 4));
	ABSENT(auditctl("/"));

	// Only the calls of the scheduling and processor-set facilities say who
	// tried: this program by name, this process by id.
	char line[96];
	snprintf(line, sizeof line, "cmd time pid %d tried to use non-present sched_yield\n",
		 (int)getpid());
	CHECKF(msgbuf_has(line) == 1, "no \"%s\" in the message buffer", line);
	snprintf(line, sizeof line, "pid %d tried to use non-present audit", (int)getpid());
	CHECKF(msgbuf_has(line) == 0, "an audit call was logged");
	close(klog);
}

// The POSIX.1b options under their numbers, which the C library's sysconf
// asks for: p1003_1b is node 9, and the options 1 to 25 follow in the
// order of the standard's list. What start-up set: the page size, mapped
// files and shared memory objects, and "no limit" for the three
// asynchronous-I/O limits; the rest are 0. None can be written.
static void case_posix_options(void)
{
	static const char *const names[25] = {
	    "asynchronous_io", "mapped_files", "memlock", "memlock_range",
	    "memory_protection", "message_passing", "prioritized_io",
	    "priority_scheduling", "realtime_signals", "semaphores", "fsync",
	    "shared_memory_objects", "synchronized_io", "timers", "aio_listio_max",
	    "aio_max", "aio_prio_delta_max", "delaytimer_max", "mq_open_max",
	    "pagesize", "rtsig_max", "sem_nsems_max", "sem_value_max",
	    "sigqueue_max", "timer_max"};
	for (int n = 1; n <= 25; n++) {
		char name[64];
		int mib[4];
		size_t len = 4;
		snprintf(name, sizeof name, "p1003_1b.%s", names[n - 1]);
		CHECKF(sysctlnametomib(name, mib, &len) == 0 && len == 2 && mib[0] == 9 &&
			   mib[1] == n,
		       "%s: not {9, %d}", name, n);
		int want = 0;
		if (n == 20)
			want = 4096;
		else if (n == 2 || n == 12)
			want = 1;
		else if (n >= 15 && n <= 17)
			want = -1;
		int v = -7;
		len = sizeof v;
		int byno[2] = {9, n};
		CHECKF(sysctl(byno, 2, &v, &len, NULL, 0) == 0 && len == sizeof v && v == want,
		       "{9, %d} (%s) reads %d, not %d", n, names[n - 1], v, want);
		int one = 1;
		CHECKF(sysctl(byno, 2, NULL, NULL, &one, sizeof one) != 0, "%s was written", name);
	}
}

static void cp_times(const char *name, long v[5])
{
	size_t len = 5 * sizeof(long);
	memset(v, 0xff, len);
	CHECK_OK(sysctlbyname(name, v, &len, NULL, 0));
	CHECK_EQ((long)len, (long)(5 * sizeof(long)));
}

// The clocks' records: kern.clockrate's five words, and the CPU-state
// counters, global and of the one CPU, which each statistics tick raises
// together.
static void case_clock_records(void)
{
	struct clockinfo ci = clockrate();
	size_t len = 0;
	CHECK_OK(sysctlbyname("kern.clockrate", NULL, &len, NULL, 0));
	CHECK_EQ((long)len, 20L);
	CHECK_EQ(ci.tick, 1000000 / ci.hz);
	CHECK_EQ(ci.spare, 0);
	CHECK(ci.stathz > 0);
	CHECK(ci.profhz >= ci.stathz && ci.profhz % ci.stathz == 0);
	const char *names[] = {"kern.cp_time", "kern.pcpu_time"};
	for (int i = 0; i < 2; i++) {
		len = 0;
		CHECK_OK(sysctlbyname(names[i], NULL, &len, NULL, 0));
		CHECK_EQ((long)len, 20L);
	}
	// User work until a statistics tick charges it: the CPU's counters
	// lie between two readings of the global ones.
	long before[5], cpu[5], after[5];
	cp_times("kern.cp_time", before);
	volatile unsigned spin = 0;
	do {
		for (int k = 0; k < 100000; k++)
			spin++;
		cp_times("kern.pcpu_time", cpu);
		cp_times("kern.cp_time", after);
	} while (after[0] + after[1] == before[0] + before[1]);
	for (int s = 0; s < 5; s++) {
		CHECKF(before[s] <= cpu[s] && cpu[s] <= after[s], "state %d: %ld %ld %ld", s,
		       before[s], cpu[s], after[s]);
	}
	CHECK(after[2] + after[3] + after[4] >= before[2] + before[3] + before[4]);
}

static const struct t_case cases[] = {
    {"wall_clock", case_wall_clock},
    {"monotonic", case_monotonic},
    {"getres", case_getres},
    {"nanosleep", case_nanosleep},
    {"itimer_oneshot", case_itimer_oneshot},
    {"itimer_periodic", case_itimer_periodic},
    {"itimer_errors", case_itimer_errors},
    {"set_clock", case_set_clock},
    {"set_clock_unprivileged", case_set_clock_unprivileged},
    {"cpu_clocks", case_cpu_clocks},
    {"itimer_cpu", case_itimer_cpu},
    {"itimer_values", case_itimer_values},
    {"nanosleep_remainder", case_nanosleep_remainder},
    {"exit_with_timer", case_exit_with_timer},
    {"alarm", case_alarm},
    {"adjtime", case_adjtime},
    {"absent_facilities", case_absent_facilities},
    {"posix_options", case_posix_options},
    {"clock_records", case_clock_records},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
