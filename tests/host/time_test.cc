// The interval-timer helpers, the rate limiters, clock resolutions and the
// absent facilities' answers: the POSIX.1b option table, the not-present
// calls and the one-processor rendezvous.

#include <gtest/gtest.h>

#include <string>

#include "fake_threads.h"
#include "fake_time.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/posix4.h"
#include "sys/smp.h"
#include "sys/time.h"
#include "sys/timetc.h"

namespace {

// Scope guard for the clock globals: the initialisers save the old values before the body sets hz
// and tick, and the destructor restores them even when an ASSERT leaves the case early. ticks is
// saved but not set, so a case may move it freely.
struct Tick {
	Tick(int h) : hz0(hz), tick0(tick), ticks0(ticks)
	{
		hz = h;
		// The two must agree: 100 ticks a second give 10000 microseconds a tick.
		tick = 1000000 / h;
	}
	~Tick()
	{
		hz = hz0;
		tick = tick0;
		ticks = ticks0;
	}
	int hz0, tick0, ticks0;
};

TEST(ItimerTest, FixChecksAndRaisesToATick)
{
	Tick t(100);
	// Only a value below one tick with zero seconds is raised; {0, 10001} is not rounded to a
	// multiple of the tick. 100000000 seconds is the largest accepted count, and a refused value
	// comes back unchanged.
	struct {
		struct timeval in;
		int error;
		struct timeval out;
	} rows[] = {
	    {{0, 0}, 0, {0, 0}},
	    {{0, 1}, 0, {0, 10000}},         // below a tick: a tick
	    {{0, 9999}, 0, {0, 10000}},
	    {{0, 10001}, 0, {0, 10001}},
	    {{1, 1}, 0, {1, 1}},             // whole seconds: kept
	    {{100000000, 999999}, 0, {100000000, 999999}},
	    {{100000001, 0}, EINVAL, {100000001, 0}},
	    {{-1, 0}, EINVAL, {-1, 0}},
	    {{0, -1}, EINVAL, {0, -1}},
	    {{0, 1000000}, EINVAL, {0, 1000000}},
	};
	for (auto &r : rows) {
		struct timeval tv = r.in;
		EXPECT_EQ(itimerfix(&tv), r.error) << r.in.tv_sec << "." << r.in.tv_usec;
		EXPECT_EQ(tv.tv_sec, r.out.tv_sec);
		EXPECT_EQ(tv.tv_usec, r.out.tv_usec);
	}
}

TEST(ItimerTest, DecrBorrowsExpiresAndCarriesTheExcess)
{
	// ret is 1 while the timer still runs and 0 when it expires. On expiry the value is reloaded
	// from the interval less the overshoot: 3000 us left and a step of 10000 overshoot by 7000, so
	// an interval of 50000 gives 43000. The interval is added just once, so one of 5000 ends at
	// -2000 us, written {-1, 998000}.
	struct {
		struct itimerval in;
		int usec, ret;
		struct itimerval out;
	} rows[] = {
	    {{{0, 0}, {1, 5000}}, 10000, 1, {{0, 0}, {0, 995000}}},      // borrow
	    {{{0, 0}, {0, 20000}}, 10000, 1, {{0, 0}, {0, 10000}}},
	    {{{0, 0}, {0, 10000}}, 10000, 0, {{0, 0}, {0, 0}}},          // one shot
	    {{{0, 0}, {0, 3000}}, 10000, 0, {{0, 0}, {0, 0}}},
	    {{{0, 50000}, {0, 10000}}, 10000, 0, {{0, 50000}, {0, 50000}}},
	    {{{0, 50000}, {0, 3000}}, 10000, 0, {{0, 50000}, {0, 43000}}}, // excess
	    {{{1, 0}, {0, 3000}}, 10000, 0, {{1, 0}, {0, 993000}}},      // borrows
	    {{{0, 5000}, {0, 3000}}, 10000, 0, {{0, 5000}, {-1, 998000}}},
	    {{{0, 0}, {1, 0}}, 10000, 1, {{0, 0}, {0, 990000}}},
	};
	for (auto &r : rows) {
		struct itimerval it = r.in;
		EXPECT_EQ(itimerdecr(&it, r.usec), r.ret);
		EXPECT_EQ(it.it_value.tv_sec, r.out.it_value.tv_sec);
		EXPECT_EQ(it.it_value.tv_usec, r.out.it_value.tv_usec);
		EXPECT_EQ(it.it_interval.tv_sec, r.out.it_interval.tv_sec);
		EXPECT_EQ(it.it_interval.tv_usec, r.out.it_interval.tv_usec);
	}
}

TEST(ItimerTest, TimevalArithmeticNormalises)
{
	// 1.9 s + 0.2 s = 2.1 s, less 1.3 s = 0.8 s, less 1.3 s again = -0.5 s. Microseconds stay
	// within 0 to 999999, so the negative result is {-1, 500000}.
	struct timeval a = {1, 900000}, b = {0, 200000};
	timevaladd(&a, &b);
	EXPECT_EQ(a.tv_sec, 2);
	EXPECT_EQ(a.tv_usec, 100000);
	b = {1, 300000};
	timevalsub(&a, &b);
	EXPECT_EQ(a.tv_sec, 0);
	EXPECT_EQ(a.tv_usec, 800000);
	timevalsub(&a, &b);
	EXPECT_EQ(a.tv_sec, -1);
	EXPECT_EQ(a.tv_usec, 500000);
	// The low word of y's seconds is 4: -3 + 4 = 1, and 999999 + 1 microseconds carry one more,
	// giving 2. The 5 in the high word has no effect.
	struct timeval64 x = {-3, 999999}, y = {((int64_t)5 << 32) | 4, 1};
	timevaladd64(&x, &y);
	EXPECT_EQ(x.tv_sec, 2);   // only the low words add
	EXPECT_EQ(x.tv_usec, 0);
	// Here the microseconds fall to -1, so a second is borrowed: -1 becomes -2 with 999999.
	x = {-1, 0};
	y = {0, -1};
	timevaladd64(&x, &y);
	EXPECT_EQ(x.tv_sec, -2);  // stored sign-extended
	EXPECT_EQ(x.tv_usec, 999999);
}

// A periodic real timer that fires long after its expiry (the machine was
// held back) signals once and skips the periods it missed; one that fires
// before its expiry uptime (ticks delivered in a burst) waits out the rest.
TEST(ItimerTest, RealTimerSkipsMissedPeriods)
{
	fake::reset();
	fake::locks_reset();
	mtx_unlock(&Giant);
	Tick t(100);
	int64_t saved = fake::uptime_us;
	struct proc p{};
	mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
	callout_init_mtx(&p.p_itcallout, &p.p_mtx, 0);
	p.p_realtimer.it_interval = {0, 100000};
	p.p_realtimer.it_value = {1, 0};
	// The expiry was at 1.0 s with a 0.1 s period. At 1.35 s the expiries at 1.1, 1.2 and 1.3 are
	// past too, so the next one is 1.4 s.
	fake::uptime_us = 1350000;
	realitexpire(&p);
	EXPECT_TRUE(SIGISMEMBER(p.p_siglist, SIGALRM));
	EXPECT_EQ(1, p.p_realtimer.it_value.tv_sec);
	EXPECT_EQ(400000, p.p_realtimer.it_value.tv_usec);
	EXPECT_TRUE(callout_pending(&p.p_itcallout));
	// Both traces of the first firing are removed, so what is checked next is the second call's
	// doing.
	SIGDELSET(p.p_siglist, SIGALRM);
	callout_stop(&p.p_itcallout);
	fake::uptime_us = 1390000; // early: no signal, the value stays, armed again
	realitexpire(&p);
	EXPECT_FALSE(SIGISMEMBER(p.p_siglist, SIGALRM));
	EXPECT_EQ(400000, p.p_realtimer.it_value.tv_usec);
	EXPECT_TRUE(callout_pending(&p.p_itcallout));
	// p is a local: its callout must be off the queue before the mutex and the process go away.
	callout_stop(&p.p_itcallout);
	mtx_destroy(&p.p_mtx);
	fake::uptime_us = saved;
}

// The real timer is held as its expiry uptime and read back as the time
// left: never negative once the expiry has passed, and the same through
// getitimer and as setitimer's old record.
TEST(ItimerTest, RealTimerReadsAsTimeLeft)
{
	fake::reset();
	fake::locks_reset();
	mtx_unlock(&Giant);
	Tick t(100);
	int64_t saved = fake::uptime_us;
	struct proc p{};
	struct thread td{};
	td.td_proc = &p;
	mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
	callout_init_mtx(&p.p_itcallout, &p.p_mtx, 0);
	// The expiry is at 1.0 s uptime, so at 0.7 s 300000 us are left, at 0.999999 s one, and from
	// 1.0 s on zero.
	struct {
		int64_t now_us;
		int32_t left_sec, left_usec;
	} rows[] = {{700000, 0, 300000}, {999999, 0, 1}, {1000000, 0, 0},
		    {1200000, 0, 0}, {0, 1, 0}, {3500000, 0, 0}};
	for (auto &r : rows) {
		for (bool via_set : {false, true}) {
			// Set again on each pass, because the setitimer path turns the timer off.
			p.p_realtimer.it_interval = {0, 100000};
			p.p_realtimer.it_value = {1, 0};
			fake::uptime_us = r.now_us;
			struct itimerval got{};
			if (via_set) {
				// A zero new value disarms the timer, while got still receives what was left
				// before that.
				struct itimerval off{};
				ASSERT_EQ(kern_setitimer(&td, ITIMER_REAL, &off, &got), 0);
				EXPECT_FALSE(timerisset(&p.p_realtimer.it_value));
			} else {
				ASSERT_EQ(kern_getitimer(&td, ITIMER_REAL, &got), 0);
			}
			EXPECT_EQ(got.it_value.tv_sec, r.left_sec) << r.now_us << " " << via_set;
			EXPECT_EQ(got.it_value.tv_usec, r.left_usec) << r.now_us << " " << via_set;
			EXPECT_EQ(got.it_interval.tv_usec, 100000);
		}
	}
	callout_stop(&p.p_itcallout);
	mtx_destroy(&p.p_mtx);
	fake::uptime_us = saved;
}

TEST(RateTest, RatecheckPassesOncePerInterval)
{
	int64_t saved = fake::uptime_us;
	struct timeval last = {0, 0}, min = {1, 0};
	fake::uptime_us = 500000; // a zero stamp passes even so early
	// The rows share one stamp. 1499999 is 999999 us after the pass at 500000 and is refused;
	// 1500000 is a full interval and passes. A refused call must not move the stamp, or 1500000
	// would be measured from 1499999 and fail.
	struct {
		int64_t now;
		int pass;
	} rows[] = {{500000, 1}, {500001, 0}, {1499999, 0}, {1500000, 1},
		    {2000000, 0}, {2500000, 1}, {9000000, 1}};
	for (auto &r : rows) {
		fake::uptime_us = r.now;
		EXPECT_EQ(ratecheck(&last, &min), r.pass) << r.now;
	}
	EXPECT_EQ(last.tv_sec, 9);
	EXPECT_EQ(last.tv_usec, 0);
	fake::uptime_us = saved;
}

// A maximum m above 1 lets m - 1 through in each second (the window's
// first event, then while the count is below m); 1 lets one through, 0
// none, a negative maximum all; the next second starts over.
TEST(RateTest, PpsratecheckLetsOneLessThanTheMaximumThrough)
{
	Tick t(100);
	struct {
		int max, passed_first, passed_second;
	} rows[] = {{5, 4, 4}, {1, 1, 1}, {2, 1, 1}, {3, 2, 2}, {0, 0, 0}, {-1, 12, 12}};
	for (auto &r : rows) {
		// The stamp and the count are fresh for each maximum but carry from the first window to
		// the second, which is how the restart gets tested.
		struct timeval last = {0, 0};
		int cur = 0, passed[2] = {0, 0};
		for (int window = 0; window < 2; window++) {
			// The windows begin at ticks 1000 and 1100, exactly one second apart at hz 100.
			ticks = 1000 + window * hz;
			for (int i = 0; i < 12; i++) {
				passed[window] += ppsratecheck(&last, &cur, r.max);
				// The twelfth call comes 55 ticks after the window opens, short of the 100 that
				// would begin a new one.
				ticks += 5; // all within the second
			}
		}
		EXPECT_EQ(passed[0], r.passed_first) << r.max;
		EXPECT_EQ(passed[1], r.passed_second) << r.max;
	}
}

// Always zero: the resolution is worked out from the frequency, so no reading matters.
u_int counter_read(struct timecounter *) { return 0; }

TEST(ClockTest, ResolutionFromTheCounterAndTheTick)
{
	kfix::enter();
	Tick t(100);
	struct timecounter tc = {};
	tc.tc_get_timecount = counter_read;
	tc.tc_counter_mask = ~0u;
	tc.tc_frequency = 1000000;
	tc.tc_name = "one-mhz";
	// The global will point at a local counter, so it has to be put back before the case ends.
	struct timecounter *saved = timecounter;
	timecounter = &tc;
	// Ids 0 and 4 follow the counter: 1000000000 / 1000000 + 1 = 1001, the extra one being added
	// even to an exact quotient. Ids 1 and 2 follow hz: 1000000000 / 100 = 10000000, with nothing
	// added.
	struct {
		int id, error, nsec;
	} rows[] = {{0, 0, 1001}, {4, 0, 1001}, {1, 0, 10000000}, {2, 0, 10000000},
		    {3, EINVAL, 0}, {5, EINVAL, 0}, {-1, EINVAL, 0}};
	for (auto &r : rows) {
		struct timespec ts = {7, 7};
		EXPECT_EQ(kern_clock_getres(&kfix::thread(), r.id, &ts), r.error) << r.id;
		if (r.error == 0) {
			EXPECT_EQ(ts.tv_sec, 0);
			EXPECT_EQ(ts.tv_nsec, r.nsec) << r.id;
		}
	}
	tc.tc_frequency = 1193182; // the i8254
	struct timespec ts;
	EXPECT_EQ(kern_clock_getres(&kfix::thread(), 0, &ts), 0);
	// 1000000000 / 1193182 is 838 and a fraction; cut to 838, plus one.
	EXPECT_EQ(ts.tv_nsec, 839);
	// Only hz changes, tick stays at 10000, so the answer must come from hz: 1000000000 / 1024 =
	// 976562.5. The guard restores hz at the end.
	hz = 1024;
	EXPECT_EQ(kern_clock_getres(&kfix::thread(), 1, &ts), 0);
	EXPECT_EQ(ts.tv_nsec, 976563); // rounded up
	timecounter = saved;
	kfix::leave();
}

TEST(AbsentTest, PosixOptionTable)
{
	// Options are numbered from 1 and stored at index n - 1, so 0 would reach the element before
	// the table. Numbers out of range must be neither stored nor reported as set.
	for (int n : {0, 26, -1, 1000}) {
		p31b_setcfg(n, 9); // ignored
		EXPECT_EQ(p31b_getcfg(n), 0) << n;
		EXPECT_EQ(p31b_iscfg(n), 0) << n;
	}
	// p31b_setcfg changes the value and its "initialised" mark, so both are kept for restoring.
	int saved = facility[CTL_P1003_1B_TIMERS - 1];
	int saved_set = facility_initialized[CTL_P1003_1B_TIMERS - 1];
	p31b_setcfg(CTL_P1003_1B_TIMERS, 200112);
	EXPECT_EQ(p31b_getcfg(CTL_P1003_1B_TIMERS), 200112);
	EXPECT_EQ(p31b_iscfg(CTL_P1003_1B_TIMERS), 1);
	facility[CTL_P1003_1B_TIMERS - 1] = saved;
	facility_initialized[CTL_P1003_1B_TIMERS - 1] = saved_set;
	EXPECT_EQ(sched_attach(), 0);

	// The nodes read the table; the first one reads the asynchronous-I/O
	// version instead.
	kfix::enter();
	kfix::sysctl_tree();
	int saved_page = facility[CTL_P1003_1B_PAGESIZE - 1];
	facility[CTL_P1003_1B_PAGESIZE - 1] = 4096;
	facility[CTL_P1003_1B_ASYNCHRONOUS_IO - 1] = 55;
	struct {
		const char *name;
		int value;
	} rows[] = {{"p1003_1b.pagesize", 4096}, {"p1003_1b.asynchronous_io", 0},
		    {"p1003_1b.timer_max", 0}};
	for (auto &r : rows) {
		// A value no row expects, so a node that writes nothing out is noticed.
		int v = -7;
		size_t len = sizeof(v);
		ASSERT_EQ(kernel_sysctlbyname(&kfix::thread(), r.name, &v, &len, nullptr,
					      0, nullptr, 0), 0) << r.name;
		EXPECT_EQ(v, r.value) << r.name;
	}
	int one = 1;
	// No old value is asked for, just a new one offered: the node has to refuse the write.
	EXPECT_NE(kernel_sysctlbyname(&kfix::thread(), "p1003_1b.pagesize", nullptr,
				      nullptr, &one, sizeof(one), nullptr, 0), 0);
	facility[CTL_P1003_1B_PAGESIZE - 1] = saved_page;
	facility[CTL_P1003_1B_ASYNCHRONOUS_IO - 1] = 0;
	kfix::leave();
}

TEST(AbsentTest, NotPresentCallsLogWhoTried)
{
	fake::reset();
	alignas(16) static struct proc p;
	// Static storage outlives a run, so the process and the thread are cleared each time the case
	// starts.
	p = {};
	strlcpy(p.p_comm, "ntpd", sizeof(p.p_comm));
	p.p_pid = 321;
	alignas(16) static struct thread td;
	td = {};
	td.td_proc = &p;
	EXPECT_EQ(sched_yield(&td, nullptr), ENOSYS);
	// Name and pid come from the calling thread's process. The line is searched for, so other
	// console text does no harm.
	EXPECT_NE(fake::console.find("cmd ntpd pid 321 tried to use non-present sched_yield\n"),
		  std::string::npos)
	    << fake::console;
	fake::reset();
}

// Each step appends its letter and the number its argument points at, so the trace shows the
// order, the count and that the argument was passed on.
std::string rv_trace;
void rv_setup(void *a) { rv_trace += "s" + std::to_string(*(int *)a); }
void rv_action(void *a) { rv_trace += "a" + std::to_string(*(int *)a); }
void rv_teardown(void *a) { rv_trace += "t" + std::to_string(*(int *)a); }

TEST(AbsentTest, RendezvousRunsEachStepOnce)
{
	int arg = 4;
	rv_trace.clear();
	// A step given as nullptr is skipped and the others still run.
	smp_rendezvous(nullptr, rv_action, nullptr, &arg);
	EXPECT_EQ(rv_trace, "a4");
	rv_trace.clear();
	// The map has only bit 3 set, yet every step runs, once and in the order setup, action,
	// teardown.
	smp_rendezvous_selected(0x8, rv_setup, rv_action, rv_teardown, &arg);
	EXPECT_EQ(rv_trace, "s4a4t4");
	rv_trace.clear();
	smp_rendezvous(nullptr, nullptr, nullptr, &arg);
	EXPECT_EQ(rv_trace, "");
}

} // namespace
