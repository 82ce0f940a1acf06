// Time calls and interval timers from user space: the wall clock against
// the date the boot gave the machine's clock (RTC_BASE), the monotonic
// clock, resolutions, nanosleep's lower bound and argument checks, and
// ITIMER_REAL delivering SIGALRM.

#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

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
	CHECKF(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec > 0 &&
		   cur.it_value.tv_usec <= 150000,
	       "remaining %d.%06d", cur.it_value.tv_sec, cur.it_value.tv_usec);
	CHECK(cur.it_interval.tv_sec == 0 && cur.it_interval.tv_usec == 0);
	while (alarms == 0 && mono_us() - t0 < 5000000)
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
	while (alarms < 4 && mono_us() - t0 < 5000000)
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
}

static const struct t_case cases[] = {
    {"wall_clock", case_wall_clock},
    {"monotonic", case_monotonic},
    {"getres", case_getres},
    {"nanosleep", case_nanosleep},
    {"itimer_oneshot", case_itimer_oneshot},
    {"itimer_periodic", case_itimer_periodic},
    {"itimer_errors", case_itimer_errors},
    {"absent_facilities", case_absent_facilities},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
