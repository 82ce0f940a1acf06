// The time system calls' copy-in and copy-out rules over host memory
// (addresses in the first page fault): what is copied when a pointer is
// NULL, which errors copy a remainder out, and the privilege checks.

#include <gtest/gtest.h>

#include "fake_time.h"
#include "kern_fixture.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "sys/ucred.h"

extern "C" {
int k_gettimeofday(struct thread *, void *);
int k_settimeofday(struct thread *, void *);
int k_clock_gettime(struct thread *, void *);
int k_clock_getres(struct thread *, void *);
int k_nanosleep(struct thread *, void *);
int k_getitimer(struct thread *, void *);
int k_setitimer(struct thread *, void *);
}

namespace {

// Not NULL, so it gets past the "pointer given" tests and reaches the copy itself, which answers
// EFAULT.
void *const BAD = (void *)0x10;

struct TimeCalls : ::testing::Test {
	// The process and its statistics are static, one copy for the whole suite, so SetUp has to
	// clear both or timers armed by one case would show up in the next.
	alignas(16) static inline struct proc p;
	static inline struct pstats stats;
	struct ucred user{};
	int hz0 = 0, tick0 = 0;
	void SetUp() override
	{
		kfix::enter();
		// hz and tick are globals of the kernel code. They are saved here and put back in
		// TearDown; 100 ticks of 10000 microseconds make one second.
		hz0 = hz;
		tick0 = tick;
		hz = 100;
		tick = 10000;
		p = {};
		stats = {};
		// The mutex lives inside p, so it is initialised after p is cleared; the other order would
		// wipe it.
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		p.p_stats = &stats;
		kfix::thread().td_proc = &p;
		user.cr_ref = 1;
		// An ordinary user. Cases hang this credential on the thread to see EPERM, then set
		// td_ucred back to nullptr, with which the privileged calls succeed.
		user.cr_uid = user.cr_ruid = 1001;
	}
	void TearDown() override
	{
		kfix::thread().td_proc = nullptr;
		mtx_destroy(&p.p_mtx);
		hz = hz0;
		tick = tick0;
		kfix::leave();
	}
	struct thread *td() { return &kfix::thread(); }
};

TEST_F(TimeCalls, GettimeofdayCopiesWhatIsAskedFor)
{
	tz = {120, 1};
	// Negative start values make the range checks below fail if the call copies nothing out.
	struct timeval tv = {-1, -1};
	struct timezone z = {-5, -5};
	struct {
		void *tp, *tzp;
	} a = {nullptr, &z};
	EXPECT_EQ(k_gettimeofday(td(), &a), 0);
	EXPECT_EQ(z.tz_minuteswest, 120);
	EXPECT_EQ(z.tz_dsttime, 1);
	a = {&tv, nullptr};
	EXPECT_EQ(k_gettimeofday(td(), &a), 0);
	EXPECT_GE(tv.tv_usec, 0);
	EXPECT_LT(tv.tv_usec, 1000000);
	a = {BAD, nullptr};
	EXPECT_EQ(k_gettimeofday(td(), &a), EFAULT);
	a = {&tv, BAD};
	EXPECT_EQ(k_gettimeofday(td(), &a), EFAULT);

	// Setting needs privilege; the time zone alone may be set.
	struct timezone nz = {0, 0};
	// With no time given, the clock itself stays alone. The refused call must leave the zone at
	// 120, the privileged one brings it to 0.
	a = {nullptr, &nz};
	kfix::thread().td_ucred = &user;
	EXPECT_EQ(k_settimeofday(td(), &a), EPERM);
	EXPECT_EQ(tz.tz_minuteswest, 120);
	kfix::thread().td_ucred = nullptr;
	EXPECT_EQ(k_settimeofday(td(), &a), 0);
	EXPECT_EQ(tz.tz_minuteswest, 0);
	// 1000000 is the first microsecond count out of range (0 to 999999).
	struct timeval badtv = {5, 1000000};
	a = {&badtv, nullptr};
	EXPECT_EQ(k_settimeofday(td(), &a), EINVAL);
	a = {BAD, nullptr};
	EXPECT_EQ(k_settimeofday(td(), &a), EFAULT);
}

TEST_F(TimeCalls, ClockCallsCheckIdsAndPointers)
{
	struct timespec ts = {-1, -1};
	struct {
		int id;
		void *tp;
	} a = {99, nullptr};
	EXPECT_EQ(k_clock_getres(td(), &a), 0); // NULL: nothing to do, any id
	// The same bad id now has somewhere to write, so it is looked at and refused.
	a = {99, &ts};
	EXPECT_EQ(k_clock_getres(td(), &a), EINVAL);
	EXPECT_EQ(k_clock_gettime(td(), &a), EINVAL);
	EXPECT_EQ(ts.tv_sec, -1); // nothing copied
	// Id 4 is accepted, so the EFAULT comes from the copy-out.
	a = {4, BAD};
	EXPECT_EQ(k_clock_gettime(td(), &a), EFAULT);
	a = {4, &ts};
	EXPECT_EQ(k_clock_gettime(td(), &a), 0);
	EXPECT_GE(ts.tv_nsec, 0);
	EXPECT_LT(ts.tv_nsec, 1000000000);
	kfix::thread().td_ucred = &user;
	struct timespec set = {100, 0};
	EXPECT_EQ(kern_clock_settime(td(), 0, &set), EPERM);
	kfix::thread().td_ucred = nullptr;
}

// A bad request copies a zero remainder out, never stale memory; an
// unwritable remainder is refused before any sleep.
TEST_F(TimeCalls, NanosleepRemainderRules)
{
	// One nanosecond count past the valid range; 77 marks a remainder nobody wrote.
	struct timespec rq = {0, 1000000000}, rm = {77, 77};
	struct {
		void *rq, *rm;
	} a = {&rq, &rm};
	EXPECT_EQ(k_nanosleep(td(), &a), EINVAL);
	EXPECT_EQ(rm.tv_sec, 0);
	EXPECT_EQ(rm.tv_nsec, 0);
	rq = {0, 0};
	rm = {77, 77};
	EXPECT_EQ(k_nanosleep(td(), &a), 0);
	EXPECT_EQ(rm.tv_sec, 77); // success: untouched
	// The request is still the valid zero one, so the error can only come from the remainder
	// pointer.
	a = {&rq, BAD};
	EXPECT_EQ(k_nanosleep(td(), &a), EFAULT);
	a = {BAD, nullptr};
	EXPECT_EQ(k_nanosleep(td(), &a), EFAULT);
}

TEST_F(TimeCalls, ItimerCallsSwapAndReport)
{
	// The 3 microsecond interval is below a tick and is stored as 10000; the nines in ov show
	// whether the old record was written.
	struct itimerval nv = {{0, 3}, {2, 0}}, ov = {{9, 9}, {9, 9}};
	struct {
		u_int which;
		void *itv, *oitv;
	} s = {ITIMER_VIRTUAL, &nv, &ov};
	EXPECT_EQ(k_setitimer(td(), &s), 0);
	EXPECT_EQ(ov.it_value.tv_sec, 0); // it was off
	EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_value.tv_sec, 2);
	EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_interval.tv_usec, tick); // raised
	// Without a new record, setitimer reads into the old one.
	s = {ITIMER_VIRTUAL, nullptr, &ov};
	EXPECT_EQ(k_setitimer(td(), &s), 0);
	EXPECT_EQ(ov.it_value.tv_sec, 2);
	struct {
		u_int which;
		void *itv;
	} g = {ITIMER_VIRTUAL, &ov};
	// Cleared so that the 2 seconds checked next come from getitimer and not from the call before.
	ov = {};
	EXPECT_EQ(k_getitimer(td(), &g), 0);
	EXPECT_EQ(ov.it_value.tv_sec, 2);
	g = {3, &ov};
	EXPECT_EQ(k_getitimer(td(), &g), EINVAL);
	struct itimerval bad = {{0, 0}, {0, 1000000}};
	s = {ITIMER_PROF, &bad, &ov};
	EXPECT_EQ(k_setitimer(td(), &s), EINVAL);
	// A zero value clears the interval whatever it says.
	struct itimerval off = {{5, 5}, {0, 0}};
	// The stored interval is 10000 microseconds by now, so the zeros below show it was really
	// cleared, and not replaced by {5, 5}.
	s = {ITIMER_VIRTUAL, &off, nullptr};
	EXPECT_EQ(k_setitimer(td(), &s), 0);
	EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_interval.tv_sec, 0);
	EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_interval.tv_usec, 0);
}

TEST_F(TimeCalls, NtpCallsCopyTheirRecords)
{
	struct timex tx = {};
	tx.modes = 0;
	struct {
		void *tp;
	} a = {&tx};
	EXPECT_EQ(ntp_adjtime(td(), &a), 0);
	EXPECT_EQ(tx.tolerance, 32500000);
	a = {BAD};
	EXPECT_EQ(ntp_adjtime(td(), &a), EFAULT);
	struct ntptimeval ntv;
	// Bytes of 0xee make a signed field negative, so an uncopied tv_nsec fails the last check on
	// this record.
	memset(&ntv, 0xee, sizeof(ntv));
	a = {&ntv};
	EXPECT_EQ(ntp_gettime(td(), &a), 0);
	EXPECT_EQ(ntv.maxerror, time_maxerror);
	EXPECT_GE(ntv.time.tv_nsec, 0);

	// -1 s plus 250000 us is -1000000 + 250000 = -750000 us, the single number the kernel keeps.
	struct timeval d = {-1, 250000}, od = {7, 7};
	struct {
		void *delta, *olddelta;
	} b = {&d, &od};
	EXPECT_EQ(adjtime(td(), &b), 0);
	EXPECT_EQ(time_adjtime, -750000);
	b = {nullptr, &od};
	EXPECT_EQ(adjtime(td(), &b), 0);
	EXPECT_EQ(od.tv_sec, -1); // microseconds made non-negative
	EXPECT_EQ(od.tv_usec, 250000);
	kfix::thread().td_ucred = &user;
	// The delta is still NULL here: even just reading the pending adjustment needs privilege.
	EXPECT_EQ(adjtime(td(), &b), EPERM);
	kfix::thread().td_ucred = nullptr;
	// The pending adjustment is global and would otherwise carry over into later cases.
	time_adjtime = 0;
}

} // namespace
