// The time calls on the machine: the wall clock against the date QEMU's
// RTC was started at, the secure-level rules for stepping it, sleeping
// (never short, the rest reported when interrupted) and the real timer.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "sys/posix4.h"
#include "sys/smp.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/thr.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"

namespace {

int64_t ts_ns(const struct timespec &ts)
{
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Puts the wall clock back where it would be had no test stepped it.
struct ClockKeeper {
	struct timespec wall0, up0;
	ClockKeeper()
	{
		nanotime(&wall0);
		nanouptime(&up0);
	}
	~ClockKeeper()
	{
		struct timespec up;
		nanouptime(&up);
		int64_t ns = ts_ns(wall0) + ts_ns(up) - ts_ns(up0);
		struct timespec ts = {(int32_t)(ns / 1000000000), (int32_t)(ns % 1000000000)};
		tc_setclock(&ts);
		resettodr();
	}
};

} // namespace

KTEST(clock_gettime_matches_the_emulator_date)
{
	const char *e = ktest_getenv("ktest.rtc_epoch");
	if (e == nullptr)
		KT_SKIP("the RTC holds no known date here");
	int32_t want = (int32_t)strtoul(e, nullptr, 0);
	inittodr(0);
	struct timespec ts, up, res;
	KT_CHECK_EQ(kern_clock_gettime(curthread, CLOCK_REALTIME, &ts), 0);
	KT_CHECK(ts.tv_sec >= want && ts.tv_sec < want + 120);
	KT_CHECK(ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000);
	KT_CHECK_EQ(kern_clock_gettime(curthread, CLOCK_MONOTONIC, &up), 0);
	KT_CHECK(up.tv_sec < 120); // uptime, not the date
	KT_CHECK_EQ(kern_clock_gettime(curthread, 3, &up), EINVAL);
	KT_CHECK_EQ(kern_clock_getres(curthread, CLOCK_REALTIME, &res), 0);
	KT_CHECK_EQ(res.tv_nsec, (int32_t)(1000000000 / timecounter->tc_frequency + 1));
	// The leap and discipline state reads the same clock.
	struct ntptimeval ntv;
	kern_ntp_gettime(&ntv);
	KT_CHECK(ntv.time.tv_sec >= want && ntv.time.tv_sec < want + 120);
}

namespace {
// Now, early enough in its second that a call made next still sees it.
struct timeval early_in_a_second()
{
	struct timeval now;
	for (;;) {
		microtime(&now);
		if (now.tv_usec < 900000)
			return now;
		pause("ktsec", 1);
	}
}
} // namespace

// Above secure level 1 the clock steps forward at most a second, once a
// second, and back to no more than a second before the latest time shown.
KTEST(clock_settime_secure_level_rules)
{
	ClockKeeper keep;
	int level0 = securelevel;
	struct timeval now, tv;

	securelevel = 2;
	// A forward step of an earlier case may still own this second.
	int error = 0;
	for (int tries = 0; tries < 3; tries++) {
		now = early_in_a_second();
		tv = {now.tv_sec + 10, 0};
		if ((error = settime(curthread, &tv)) != EPERM)
			break;
		pause("ktsec", hz);
	}
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(tv.tv_sec, now.tv_sec + 1); // clamped
	microtime(&now);
	KT_CHECK_EQ(now.tv_sec, tv.tv_sec);
	struct timespec ts = {now.tv_sec + 1, 0};
	KT_CHECK_EQ(kern_clock_settime(curthread, CLOCK_REALTIME, &ts), EPERM);
	microtime(&now);
	KT_CHECK_EQ(now.tv_sec, tv.tv_sec); // not stepped

	tv = {now.tv_sec - 10, 0};
	KT_CHECK_EQ(settime(curthread, &tv), 0);
	KT_CHECK_EQ(tv.tv_sec, now.tv_sec - 1);
	microtime(&now);
	KT_CHECK_EQ(now.tv_sec, tv.tv_sec);

	// Level 1: any step.
	securelevel = 1;
	tv = {now.tv_sec + 100, 0};
	KT_CHECK_EQ(settime(curthread, &tv), 0);
	KT_CHECK_EQ(tv.tv_sec, now.tv_sec + 100);
	microtime(&now);
	KT_CHECK_EQ(now.tv_sec, tv.tv_sec);
	securelevel = level0;

	ts = {0, 1000000000};
	KT_CHECK_EQ(kern_clock_settime(curthread, CLOCK_REALTIME, &ts), EINVAL);
	ts = {0, 0};
	KT_CHECK_EQ(kern_clock_settime(curthread, CLOCK_MONOTONIC, &ts), EINVAL);
	tv = {0, 1000000};
	KT_CHECK_EQ(kern_settimeofday(curthread, &tv, nullptr), EINVAL);
	struct timezone z = {-60, 1};
	KT_CHECK_EQ(kern_settimeofday(curthread, nullptr, &z), 0);
	KT_CHECK_EQ(tz.tz_minuteswest, -60);
	tz = {0, 0};
}

// The limits at secure level 2, at their edges: a step back to more than a
// second before the latest time shown takes that second less one and keeps
// its microseconds; a step forward of more than a second becomes one of a
// second, a shorter one stands. Every step also reaches the machine's clock.
KTEST(clock_settime_secure_level_edges)
{
	ClockKeeper keep;
	int level0 = securelevel;
	struct timeval now, tv;

	// Back first, while the clock shows no step of this test.
	securelevel = 2;
	// Far back: the latest time shown, less a second, tells that time.
	microtime(&now);
	tv = {now.tv_sec - 100, 0};
	KT_CHECK_EQ(settime(curthread, &tv), 0);
	int32_t latest = tv.tv_sec + 1;
	KT_CHECK(latest >= now.tv_sec && latest <= now.tv_sec + 2);
	// Just over a second before it is clamped too, its microseconds kept.
	tv = {latest - 2, 999999};
	KT_CHECK_EQ(settime(curthread, &tv), 0);
	KT_CHECK_EQ(tv.tv_sec, latest - 1);
	KT_CHECK_EQ(tv.tv_usec, 999999);
	// An earlier forward step may still own this second.
	int error = 0;
	for (int tries = 0; tries < 3; tries++) {
		now = early_in_a_second();
		tv = {now.tv_sec + 2, 0};
		if ((error = settime(curthread, &tv)) != EPERM)
			break;
		pause("ktsec", hz);
	}
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(tv.tv_sec, now.tv_sec + 1); // less than 2 s became 1
	int32_t stepped = tv.tv_sec;
	do
		pause("ktsec", hz / 10 + 1);
	while (microtime(&now), now.tv_sec == stepped);
	now = early_in_a_second();
	struct timeval want = {now.tv_sec, now.tv_usec + 90000};
	tv = want;
	KT_CHECK_EQ(settime(curthread, &tv), 0);
	KT_CHECK(tv.tv_sec == want.tv_sec && tv.tv_usec == want.tv_usec); // stands
	securelevel = level0;

	// The step was written to the RTC: reading it back gives the stepped
	// date, not the one the clock is put back to without writing it.
	microtime(&now);
	tv = {now.tv_sec + 100, 0};
	KT_CHECK_EQ(settime(curthread, &tv), 0);
	struct timespec back = {now.tv_sec, 0};
	tc_setclock(&back);
	inittodr(0);
	microtime(&now);
	KT_CHECK(now.tv_sec >= tv.tv_sec && now.tv_sec <= tv.tv_sec + 5);
}

// ---- Sleeping and the real timer, in a process of their own -------------

namespace {
struct sleeper {
	struct timespec rq, rm;
	int error;
	int64_t slept_ns;
	volatile int done;
};
sleeper sl;

void sleeper_body(void *)
{
	struct timespec t0, t1;
	nanouptime(&t0);
	sl.error = kern_nanosleep(curthread, &sl.rq, &sl.rm);
	nanouptime(&t1);
	sl.slept_ns = ts_ns(t1) - ts_ns(t0);
	sl.done = 1;
	kthread_exit(0);
}

bool run_sleeper(struct timespec rq, bool interrupt)
{
	sl = {};
	sl.rq = rq;
	sl.rm = {-1, -1};
	struct proc *p = nullptr;
	if (kthread_create(sleeper_body, nullptr, &p, 0, 0, "ktnanslp") != 0)
		return false;
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	if (interrupt) {
		// Once it sleeps, interrupt the sleep as a signal would.
		for (int i = 0; i < 10 * hz && !sl.done; i++) {
			mtx_lock_spin(&sched_lock);
			bool asleep = td->td_wchan != nullptr && td->td_wmesg != nullptr &&
				      strcmp(td->td_wmesg, "nanslp") == 0;
			if (asleep) {
				sleepq_abort(td, ERESTART);
				mtx_unlock_spin(&sched_lock);
				break;
			}
			mtx_unlock_spin(&sched_lock);
			pause("ktwait", 1);
		}
	}
	for (int i = 0; i < 20 * hz && !sl.done; i++)
		pause("ktwait", 1);
	return sl.done;
}
} // namespace

// These run where guest time follows the instruction count (the
// configurations with "ktest.threads"), so host load cannot move a tick.
KTEST(clock_nanosleep_never_short_and_reports_the_rest)
{
	if (ktest_getenv("ktest.threads") == nullptr)
		KT_SKIP("needs ktest.threads");
	int cold_was = cold;
	cold = 0;
	struct {
		struct timespec rq;
		int error;
	} rows[] = {{{0, 0}, 0}, {{0, 1000000000}, EINVAL}, {{0, -1}, EINVAL},
		    {{-1, 0}, 0}, {{0, 1}, 0}, {{0, 30000000}, 0}, {{0, 123456789}, 0}};
	for (auto &r : rows) {
		KT_REQUIRE(run_sleeper(r.rq, false));
		KT_CHECK_EQ(sl.error, r.error);
		if (r.error == 0 && ts_ns(r.rq) > 0)
			KT_CHECK(sl.slept_ns >= ts_ns(r.rq));
		KT_CHECK_EQ(sl.rm.tv_sec, -1); // no remainder without an error
	}

	// Interrupted: EINTR and what was left of the five seconds.
	KT_REQUIRE(run_sleeper({5, 0}, true));
	KT_CHECK_EQ(sl.error, EINTR);
	KT_CHECK(sl.slept_ns < 5000000000LL);
	KT_CHECK(sl.rm.tv_sec >= 0 && ts_ns(sl.rm) <= 5000000000LL);
	KT_CHECK(sl.rm.tv_nsec >= 0 && sl.rm.tv_nsec < 1000000000);
	int64_t total = sl.slept_ns + ts_ns(sl.rm);
	int64_t slack = 3 * (int64_t)tick * 1000; // the rest reads a tick-old uptime
	KT_CHECK(total > 5000000000LL - slack && total < 5000000000LL + slack);
	cold = cold_was;
}

namespace {
struct timer_result {
	int set_error, get_error, bad_which, bad_value;
	struct itimerval got, after_shot, periodic;
	int alarm_shot, alarm_periodic;
	volatile int done;
};
timer_result tr;

bool timer_running(struct proc *p)
{
	PROC_LOCK(p);
	bool on = p->p_realtimer.it_value.tv_sec != 0 || p->p_realtimer.it_value.tv_usec != 0;
	PROC_UNLOCK(p);
	return on;
}

bool alarm_pending(struct proc *p)
{
	// Posted to the thread, which does not block it.
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	PROC_LOCK(p);
	bool pending = SIGISMEMBER(p->p_siglist, SIGALRM) ||
		       SIGISMEMBER(td->td_siglist, SIGALRM);
	SIGDELSET(p->p_siglist, SIGALRM);
	SIGDELSET(td->td_siglist, SIGALRM);
	PROC_UNLOCK(p);
	return pending;
}

void timer_body(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct itimerval it = {{0, 0}, {0, 500000}}, old;

	tr.set_error = kern_setitimer(td, ITIMER_REAL, &it, &old);
	tr.get_error = kern_getitimer(td, ITIMER_REAL, &tr.got);
	it = {{0, 0}, {0, 0}};
	kern_setitimer(td, ITIMER_REAL, &it, &old); // off again
	tr.bad_which = kern_getitimer(td, 3, &old);
	it = {{0, 0}, {0, 1000000}};
	tr.bad_value = kern_setitimer(td, ITIMER_REAL, &it, &old);

	// A one-shot: SIGALRM, then the timer is off.
	it = {{0, 0}, {0, 1}}; // raised to a tick
	kern_setitimer(td, ITIMER_REAL, &it, &old);
	for (int i = 0; i < 5 * hz && timer_running(p); i++)
		pause("ktalrm", 1);
	kern_getitimer(td, ITIMER_REAL, &tr.after_shot);
	tr.alarm_shot = alarm_pending(p);

	// Periodic: it keeps running after each signal.
	it = {{0, 20000}, {0, 20000}};
	kern_setitimer(td, ITIMER_REAL, &it, &old);
	pause("ktalrm", hz / 5);
	kern_getitimer(td, ITIMER_REAL, &tr.periodic);
	tr.alarm_periodic = alarm_pending(p);
	it = {{0, 0}, {0, 0}};
	kern_setitimer(td, ITIMER_REAL, &it, &old);
	tr.done = 1;
	kthread_exit(0);
}
} // namespace

KTEST(clock_real_interval_timer)
{
	if (ktest_getenv("ktest.threads") == nullptr)
		KT_SKIP("needs ktest.threads");
	int cold_was = cold;
	cold = 0;
	tr = {};
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(timer_body, nullptr, &p, 0, 0, "ktitimer") == 0);
	for (int i = 0; i < 20 * hz && !tr.done; i++)
		pause("ktwait", 1);
	KT_REQUIRE(tr.done);
	KT_CHECK_EQ(tr.set_error, 0);
	KT_CHECK_EQ(tr.get_error, 0);
	// Just under half a second is left.
	KT_CHECK_EQ(tr.got.it_value.tv_sec, 0);
	KT_CHECK(tr.got.it_value.tv_usec <= 500000 && tr.got.it_value.tv_usec > 400000);
	KT_CHECK_EQ(tr.bad_which, EINVAL);
	KT_CHECK_EQ(tr.bad_value, EINVAL);
	KT_CHECK(tr.alarm_shot);
	KT_CHECK_EQ(tr.after_shot.it_value.tv_sec, 0);
	KT_CHECK_EQ(tr.after_shot.it_value.tv_usec, 0);
	KT_CHECK(tr.alarm_periodic);
	KT_CHECK_EQ(tr.periodic.it_interval.tv_usec, 20000);
	KT_CHECK(tr.periodic.it_value.tv_sec == 0 && tr.periodic.it_value.tv_usec >= 0 &&
		 tr.periodic.it_value.tv_usec <= 20000);
	cold = cold_was;
}

namespace {
// A host that held the machine back and then delivered the missed clock
// interrupts in a burst: the interrupts are held off while the timecounter
// runs on, then the missed hardclock calls come at once.  A timer armed
// while the ticks lag, from the callout or from the call, runs out early.
struct burst_result {
	int lag;
	int64_t oneshot_ns, periodic_ns[4];
	volatile int done;
};
burst_result br;

// Ticks now behind the uptime after holding the clock off for us.
int hold_clock_off(int us)
{
	struct timespec u0, u1;
	int t0 = ticks;
	nanouptime(&u0);
	u_int s = intr_disable();
	DELAY(us);
	intr_restore(s); // the one interrupt the controller kept comes now
	nanouptime(&u1);
	int lag = (int)((ts_ns(u1) - ts_ns(u0)) / ((int64_t)tick * 1000)) - (ticks - t0);
	return lag > 0 ? lag : 0;
}

void deliver_ticks(int n)
{
	struct trapframe kernel_frame = {};
	kernel_frame.tf_cs = 0x08;
	u_int s = intr_disable();
	while (n-- > 0)
		hardclock(&kernel_frame);
	intr_restore(s);
}

// The missed ticks; when the real timer falls due among them, its callout
// runs (and re-arms) while the rest still lag.
void catch_up(struct proc *p, int lag)
{
	struct callout *c = &p->p_itcallout;
	int due = c->c_time - ticks;
	if (callout_pending(c) && due > 0 && due < lag) {
		deliver_ticks(due);
		pause("ktburst", 1);
		lag -= due;
	}
	deliver_ticks(lag);
}

// Nanoseconds from t0 until the next SIGALRM, -1 when none in ten seconds.
int64_t next_alarm(const struct timespec &t0)
{
	struct timespec t1;
	for (int i = 0; i < 10 * hz; i++) {
		if (alarm_pending(curthread->td_proc)) {
			nanouptime(&t1);
			return ts_ns(t1) - ts_ns(t0);
		}
		pause("ktalrm", 1);
	}
	return -1;
}

void timer_off(struct thread *td)
{
	struct itimerval it = {{0, 0}, {0, 0}}, old;
	kern_setitimer(td, ITIMER_REAL, &it, &old);
	alarm_pending(td->td_proc);
}

void burst_body(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct timespec t0;

	// Armed from lagging ticks.
	struct itimerval it = {{0, 0}, {0, 200000}}, old;
	int lag = br.lag = hold_clock_off(150000);
	nanouptime(&t0);
	kern_setitimer(td, ITIMER_REAL, &it, &old);
	catch_up(p, lag);
	br.oneshot_ns = next_alarm(t0);
	timer_off(td);

	// Re-armed by the callout while the ticks lag: the second period comes
	// late, the third must still wait for its time.
	it = {{0, 50000}, {0, 50000}};
	nanouptime(&t0);
	kern_setitimer(td, ITIMER_REAL, &it, &old);
	br.periodic_ns[0] = next_alarm(t0);
	DELAY(40000);
	catch_up(p, hold_clock_off(30000));
	for (int k = 1; k < 4; k++)
		br.periodic_ns[k] = next_alarm(t0);
	timer_off(td);
	br.done = 1;
	kthread_exit(0);
}
} // namespace

// The real timer waits out its time on the uptime even when the ticks it
// was armed from lagged behind and then caught up in a burst.
KTEST(clock_real_timer_waits_out_a_tick_burst)
{
	if (ktest_getenv("ktest.threads") == nullptr)
		KT_SKIP("needs ktest.threads");
	if (strcmp(timecounter->tc_name, "i8254") == 0)
		KT_SKIP("the i8254 counter stops with its interrupt");
	if (mp_ncpus > 1)
		KT_SKIP("another processor would keep the ticks going");
	int cold_was = cold;
	cold = 0;
	br = {};
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(burst_body, nullptr, &p, 0, 0, "ktburst") == 0);
	for (int i = 0; i < 60 * hz && !br.done; i++)
		pause("ktwait", 1);
	KT_REQUIRE(br.done);
	printf("  ticks lagged %d; alarms after %lld us, and %lld %lld %lld %lld us\n", br.lag,
	       (long long)br.oneshot_ns / 1000, (long long)br.periodic_ns[0] / 1000,
	       (long long)br.periodic_ns[1] / 1000, (long long)br.periodic_ns[2] / 1000,
	       (long long)br.periodic_ns[3] / 1000);
	KT_CHECK(br.lag >= 100000 / tick); // else no burst was made
	KT_CHECK(br.oneshot_ns >= 200000000LL);
	// Each alarm has a period of its own: the k-th is not before k periods.
	for (int k = 0; k < 4; k++)
		KT_CHECK(br.periodic_ns[k] >= (k + 1) * 50000000LL);
	cold = cold_was;
}

namespace {
// A timed sleep begun while the ticks lag, woken by the burst.
struct burst_sleep {
	int (*sleep)(struct thread *td, struct timespec *ts);
	int error;
	int64_t slept_ns;
	volatile int started, done;
};
burst_sleep bs;

int nanosleep_for(struct thread *td, struct timespec *ts)
{
	struct timespec rm;
	return kern_nanosleep(td, ts, &rm);
}

int thr_suspend_for(struct thread *td, struct timespec *ts)
{
	return kern_thr_suspend(td, ts);
}

void burst_sleeper_body(void *)
{
	struct timespec rq = {0, 200000000}, t0, t1;
	bs.started = 1;
	nanouptime(&t0);
	bs.error = bs.sleep(curthread, &rq);
	nanouptime(&t1);
	bs.slept_ns = ts_ns(t1) - ts_ns(t0);
	bs.done = 1;
	kthread_exit(0);
}

bool asleep(struct thread *td)
{
	mtx_lock_spin(&sched_lock);
	bool on = td->td_wchan != nullptr;
	mtx_unlock_spin(&sched_lock);
	return on;
}
} // namespace

// Timed sleeps users measure: armed from lagging ticks, they still last
// their time on the uptime.
KTEST(clock_timed_sleeps_wait_out_a_tick_burst)
{
	if (ktest_getenv("ktest.threads") == nullptr)
		KT_SKIP("needs ktest.threads");
	if (strcmp(timecounter->tc_name, "i8254") == 0)
		KT_SKIP("the i8254 counter stops with its interrupt");
	if (mp_ncpus > 1)
		KT_SKIP("another processor would keep the ticks going");
	int cold_was = cold;
	cold = 0;
	struct {
		const char *name;
		int (*sleep)(struct thread *, struct timespec *);
		int error;
	} rows[] = {{"nanosleep", nanosleep_for, 0}, {"thr_suspend", thr_suspend_for, ETIMEDOUT}};
	for (auto &r : rows) {
		bs = {};
		bs.sleep = r.sleep;
		int lag = hold_clock_off(150000);
		struct proc *p = nullptr;
		KT_REQUIRE(kthread_create(burst_sleeper_body, nullptr, &p, 0, 0, "ktbsleep") == 0);
		struct thread *td = TAILQ_FIRST(&p->p_threads);
		for (int i = 0; i < 10 * hz && !(bs.started && asleep(td)); i++)
			pause("ktwait", 1);
		deliver_ticks(lag);
		for (int i = 0; i < 20 * hz && !bs.done; i++)
			pause("ktwait", 1);
		KT_REQUIRE(bs.done);
		printf("  %s of 200 ms: %lld us after %d ticks caught up\n", r.name,
		       (long long)bs.slept_ns / 1000, lag);
		KT_CHECK(lag >= 100000 / tick);
		KT_CHECK_EQ(bs.error, r.error);
		KT_CHECK(bs.slept_ns >= 200000000LL);
	}
	cold = cold_was;
}

// After start-up: the option table as the standard settings left it, the
// absent calls in their slots (ENOSYS without SIGSYS), the clock
// discipline unsynchronised, the counters' lock made.
KTEST(absent_facilities_after_start_up)
{
	struct {
		const char *name;
		int value;
	} rows[] = {{"p1003_1b.pagesize", 4096}, {"p1003_1b.aio_max", -1},
		    {"p1003_1b.aio_listio_max", -1}, {"p1003_1b.aio_prio_delta_max", -1},
		    {"p1003_1b.mapped_files", 1}, {"p1003_1b.shared_memory_objects", 1},
		    {"p1003_1b.timers", 0}};
	for (auto &r : rows) {
		int v = -7;
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, r.name, &v, &len, nullptr, 0,
						nullptr, 0), 0);
		KT_CHECK_EQ(v, r.value);
	}
	KT_CHECK_EQ(p31b_getcfg(0), 0);
	KT_CHECK_EQ(p31b_getcfg(26), 0);

	struct proc *p = curthread->td_proc;
	// sched_yield, cpuset_setaffinity, audit, auditctl
	static const int absent[] = {331, 488, 445, 453};
	for (int n : absent) {
		KT_CHECK(sysent[n].sy_call != nosys);
		KT_CHECK_EQ(sysent[n].sy_call(curthread, nullptr), ENOSYS);
	}
	PROC_LOCK(p);
	KT_CHECK(!SIGISMEMBER(p->p_siglist, SIGSYS));
	KT_CHECK(!SIGISMEMBER(curthread->td_siglist, SIGSYS));
	PROC_UNLOCK(p);

	struct timex tx = {};
	KT_CHECK_EQ(kern_ntp_adjtime(curthread, &tx), 0);
	KT_CHECK_EQ(curthread->td_retval[0], TIME_ERROR);
	KT_CHECK(tx.status & STA_UNSYNC);
	KT_CHECK_STREQ(pmc_sx.lock_object.lo_name, "pmc-sx");
	KT_CHECK_EQ(pmc_sx.lock_object.lo_flags & LO_WITNESS, 0);
	KT_CHECK_EQ(mp_ncpus, 1);
}
