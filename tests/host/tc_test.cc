// Timecounters: selection by quality and frequency, the wind-up's
// arithmetic, counter switches and clock steps, the shared page.

#include <gtest/gtest.h>

#include <cstring>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timepps.h"
#include "sys/timex.h"

namespace {

// A counter the test moves by hand.
struct FakeCounter {
	struct timecounter tc;
	u_int now;
};

u_int fake_read(struct timecounter *tc)
{
	return ((FakeCounter *)tc->tc_priv)->now;
}

void make(FakeCounter &f, const char *name, uint64_t freq, u_int mask, int quality)
{
	memset(&f, 0, sizeof(f));
	f.tc.tc_get_timecount = fake_read;
	f.tc.tc_counter_mask = mask;
	f.tc.tc_frequency = freq;
	f.tc.tc_name = name;
	f.tc.tc_quality = quality;
	f.tc.tc_priv = &f;
}

// Counters stay on the registration list for the whole program.
FakeCounter base, fast, slow;

int64_t ns(const struct bintime &bt)
{
	struct timespec ts;
	bintime2timespec(&bt, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t uptime_ns()
{
	struct bintime bt;
	binuptime(&bt);
	return ns(bt);
}

class Timecounter : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		hz = 100;
		tc_tick = 1;
		static bool registered;
		if (!registered) {
			make(base, "kt-base", 1000000, ~0u, 100000);
			tc_init(&base.tc);
			registered = true;
		}
		timecounter = &base.tc;
		tc_ticktock(); // hands on the base counter
		tc_ticktock();
	}
	void TearDown() override { mtx_unlock(&Giant); }
};

TEST_F(Timecounter, WindUpAdvancesByTheCountsRead)
{
	struct Case {
		u_int delta;        // counts of a 1 MHz counter
		int64_t want_ns;
	};
	const Case cases[] = {
	    {0, 0},
	    {1, 1000},
	    {999999, 999999000},
	    {1000000, 1000000000},
	    {1500001, 1500001000},  // a stall over a second: whole seconds first
	    {3999999, 3999999000},
	    {0xfffffff0u, 4294967280000LL}, // most of a wrap
	};
	for (const Case &c : cases) {
		int64_t before = uptime_ns();
		base.now += c.delta;
		// The precise read scales at most a second of counts by itself.
		if (c.delta < base.tc.tc_frequency) {
			EXPECT_NEAR((double)(uptime_ns() - before), (double)c.want_ns, 2)
			    << "before the wind-up, delta " << c.delta;
		}
		tc_ticktock();
		EXPECT_NEAR((double)(uptime_ns() - before), (double)c.want_ns, 2)
		    << "after the wind-up, delta " << c.delta;
		struct bintime cheap;
		getbinuptime(&cheap);
		EXPECT_NEAR((double)(ns(cheap) - before), (double)c.want_ns, 2);
	}
}

TEST_F(Timecounter, ASmallMaskWrapsHarmlessly)
{
	FakeCounter small;
	make(small, "kt-16bit", 10000, 0xffff, -1); // never chosen by itself
	tc_init(&small.tc);
	small.now = 0xfff0;
	timecounter = &small.tc;
	tc_ticktock();
	int64_t before = uptime_ns();
	for (int i = 0; i < 10; i++) {
		small.now = (small.now + 5000) & 0xffff; // half a second, wrapping
		tc_ticktock();
	}
	EXPECT_NEAR((double)(uptime_ns() - before), 5e9, 1000);
	timecounter = &base.tc;
	tc_ticktock();
	ASSERT_EQ(timecounters, &small.tc);
	timecounters = small.tc.tc_next;
}

TEST_F(Timecounter, SelectionByQualityThenFrequency)
{
	struct Case {
		const char *name;
		uint64_t freq;
		u_int mask;
		int quality;
		bool selected;
		int quality_after;
	};
	// The running counter has quality 100000, 1 MHz.
	const Case cases[] = {
	    {"kt-worse", 50000000, ~0u, 99999, false, 99999},
	    {"kt-slower", 999999, ~0u, 100000, false, 100000},
	    {"kt-same", 1000000, ~0u, 100000, true, 100000}, // the later wins
	    {"kt-negative", 1000000000, ~0u, -1, false, -1},
	    // Wraps 1.1 x 10^6 / 0xffff ~ 16 times a second at most: fine at
	    // 100 Hz; at 0xff it wraps faster than hardclock can follow.
	    {"kt-narrow", 1000000, 0xffff, 200000, true, 200000},
	    {"kt-toonarrow", 1000000, 0xff, 300000, false, -2000},
	};
	static FakeCounter counters[sizeof(cases) / sizeof(cases[0])];
	int i = 0;
	for (const Case &c : cases) {
		timecounter = &base.tc;
		FakeCounter &f = counters[i++];
		make(f, c.name, c.freq, c.mask, c.quality);
		tc_init(&f.tc);
		EXPECT_EQ(timecounter == &f.tc, c.selected) << c.name;
		EXPECT_EQ(f.tc.tc_quality, c.quality_after) << c.name;
		if (c.selected) {
			EXPECT_STREQ(f.tc.tc_name_copy, c.name);
		}
		EXPECT_EQ(timecounters, &f.tc) << "newest first";
	}
	timecounter = &base.tc;
	tc_ticktock();
}

TEST_F(Timecounter, SwitchingCountersNeverGoesBackwards)
{
	static bool made;
	if (!made) {
		make(fast, "kt-fast", 3000000000ull, ~0u, -5);
		make(slow, "kt-slow", 32768, ~0u, -5);
		tc_init(&fast.tc);
		tc_init(&slow.tc);
		made = true;
	}
	fast.now = 0x12345678;
	slow.now = 0xfedcba98;
	FakeCounter *seq[] = {&fast, &slow, &base, &fast, &base, &slow};
	int64_t last = uptime_ns();
	for (FakeCounter *next : seq) {
		timecounter = &next->tc;
		// Time moves on the old counter up to the wind-up that switches.
		for (FakeCounter *f : {&base, &fast, &slow})
			f->now += (u_int)(f->tc.tc_frequency / 100); // 10 ms each
		tc_ticktock();
		int64_t now = uptime_ns();
		EXPECT_GE(now, last) << next->tc.tc_name;
		EXPECT_EQ(tc_getfrequency(), next->tc.tc_frequency);
		last = now;
		// The new counter's own counts carry on from the switch.
		u_int counts = (u_int)(next->tc.tc_frequency / 10);
		next->now += counts;
		tc_ticktock();
		now = uptime_ns();
		// About 100 ms: exactly the counts given, at the counter's rate.
		EXPECT_NEAR((double)(now - last), counts * 1e9 / next->tc.tc_frequency, 1000)
		    << next->tc.tc_name;
		last = now;
	}
	timecounter = &base.tc;
	tc_ticktock();
}

// The clock interrupt lands inside a reader's counter read and switches
// counters; the reader then stalls while the old counter runs on.
FakeCounter old_tc, new_tc;
bool interrupt_armed;

u_int interrupted_read(struct timecounter *tc)
{
	FakeCounter *f = (FakeCounter *)tc->tc_priv;
	if (interrupt_armed) {
		interrupt_armed = false;
		timecounter = &new_tc.tc;
		tc_ticktock();
		f->now += 1000; // 1 ms more on the old counter
	}
	return f->now;
}

TEST_F(Timecounter, AReaderCaughtByACounterSwitchRetriesOnTheNewCounter)
{
	static bool made;
	if (!made) {
		make(old_tc, "kt-old", 1000000, ~0u, -5);
		make(new_tc, "kt-new", 1000000, ~0u, -5);
		old_tc.tc.tc_get_timecount = interrupted_read;
		tc_init(&old_tc.tc);
		tc_init(&new_tc.tc);
		made = true;
	}
	timecounter = &old_tc.tc;
	tc_ticktock();
	old_tc.now += 5000;
	interrupt_armed = true;
	struct bintime caught;
	binuptime(&caught);
	EXPECT_FALSE(interrupt_armed);
	// The old record would have carried the reader 1 ms past the new one.
	EXPECT_LE(ns(caught), uptime_ns());
	timecounter = &base.tc;
	tc_ticktock();
}

TEST_F(Timecounter, SettingTheClockMovesOnlyTheBootTime)
{
	base.now += 1000;
	tc_ticktock();
	int64_t up = uptime_ns();
	struct timespec ts = {1700000000, 250000000};
	tc_setclock(&ts);
	EXPECT_EQ(uptime_ns(), up);
	struct timespec wall;
	nanotime(&wall);
	EXPECT_EQ(wall.tv_sec, 1700000000);
	EXPECT_NEAR((double)wall.tv_nsec, 250000000, 2);
	EXPECT_EQ(time_second, 1700000000);
	struct timeval cheap;
	getmicrotime(&cheap);
	EXPECT_EQ(cheap.tv_sec, 1700000000);
	int64_t boot_ns = 1700000000250000000LL - up;
	EXPECT_EQ(boottime.tv_sec, (int32_t)(boot_ns / 1000000000));
	base.now += 2000000; // 2 s later
	tc_ticktock();
	getnanotime(&wall);
	EXPECT_EQ(wall.tv_sec, 1700000002);
}

// The published record itself: the shared page's copy links to the one
// after it, and the ring has ten.
struct timehands *published()
{
	alignas(8) static unsigned char page[128];
	memset(page, 0, sizeof(page));
	volatile u_int *gen = (volatile u_int *)(page + TC_SHARED_GEN_OFF);
	*gen = 1;
	ku_timehandp = (struct timehands *)(page + TC_SHARED_TH_OFF);
	ku_generationp = gen;
	tc_ticktock();
	struct timehands *th = ku_timehandp->th_next;
	ku_timehandp = nullptr;
	ku_generationp = nullptr;
	for (int i = 0; i < 9; i++)
		th = th->th_next;
	return th;
}

// The NTP adjustment scales the counts: a faster scale turns a stall just
// under a second into more than a second, and the product that overflows
// doing so carries its second.
TEST_F(Timecounter, AdjustmentScalesAndItsOverflowCarries)
{
	const int64_t ppm500 = (int64_t)500000 << 32; // 500 us per second, faster
	published()->th_adjustment = ppm500;
	base.now += 1;
	tc_ticktock();
	struct timehands *th = published();
	uint64_t plain = (((uint64_t)1 << 63) / base.tc.tc_frequency) * 2;
	EXPECT_GT((uint64_t)th->th_scale, plain);
	EXPECT_NEAR((double)(th->th_scale - plain) / (double)plain, 5e-4, 1e-6);
	int64_t before = uptime_ns();
	base.now += 999999; // 0.999999 s of counts, 1.0004995 s at that scale
	tc_ticktock();
	EXPECT_NEAR((double)(uptime_ns() - before), 1000499499.5, 1000);
	published()->th_adjustment = 0;
	base.now += 1;
	tc_ticktock();
	EXPECT_EQ((uint64_t)published()->th_scale, plain);
}

// A published generation is never 0, also when the count wraps.
TEST_F(Timecounter, GenerationSkipsZero)
{
	published()->th_next->th_generation = 0xffffffffu;
	base.now += 10;
	tc_ticktock();
	struct timehands *wrapped = published(); // one more wind-up: behind it now
	for (int i = 0; i < 9; i++)
		wrapped = wrapped->th_next;
	EXPECT_EQ(1u, (u_int)wrapped->th_generation);
	int64_t before = uptime_ns();
	base.now += 10;
	EXPECT_NEAR((double)(uptime_ns() - before), 10000, 2); // readers go on
}

// A leap second inserted by the discipline repeats the last second of
// the day: the boot time moves back by it, uptime does not.
TEST_F(Timecounter, InsertedLeapSecondMovesTheBootTime)
{
	int saved_state = time_state, saved_status = time_status;
	struct timespec ts = {86399, 500000000};
	tc_setclock(&ts);
	int32_t boot0 = boottime.tv_sec;
	time_status |= STA_INS;
	time_state = TIME_INS;
	int64_t up0 = uptime_ns();
	base.now += 1000000;
	tc_ticktock();
	EXPECT_NEAR((double)(uptime_ns() - up0), 1e9, 2);
	struct timespec wall;
	nanotime(&wall);
	EXPECT_EQ(86399, wall.tv_sec); // the second is repeated
	EXPECT_EQ(boot0 - 1, boottime.tv_sec);
	time_state = saved_state;
	time_status = saved_status;
}

// The 64-bit tick count carries each wrap of a narrow counter.
TEST_F(Timecounter, CpuTicksExtendANarrowCounter)
{
	FakeCounter small;
	make(small, "kt-ticks", 10000, 0xffff, -1);
	tc_init(&small.tc);
	small.now = 0xff00;
	timecounter = &small.tc;
	tc_ticktock();
	uint64_t a = cpu_ticks();
	small.now = 0x0100; // across the wrap
	uint64_t b = cpu_ticks();
	EXPECT_EQ(0x200u, b - a);
	small.now = 0xfffe;
	uint64_t c = cpu_ticks();
	EXPECT_EQ(0xfefeu, c - b);
	timecounter = &base.tc;
	tc_ticktock();
	ASSERT_EQ(timecounters, &small.tc);
	timecounters = small.tc.tc_next;
}

// Stepping the clock shows the new boot time on the shared page.
TEST_F(Timecounter, ClockStepReachesTheSharedPage)
{
	alignas(8) unsigned char page[128] = {};
	volatile u_int *gen = (volatile u_int *)(page + TC_SHARED_GEN_OFF);
	*gen = 1;
	ku_boottimep = (struct timeval *)(page + TC_SHARED_BOOTTIME_OFF);
	ku_generationp = gen;
	struct timespec ts = {1800000000, 0};
	tc_setclock(&ts);
	EXPECT_EQ(boottime.tv_sec, ku_boottimep->tv_sec);
	EXPECT_EQ(boottime.tv_usec, ku_boottimep->tv_usec);
	EXPECT_GT(boottime.tv_sec, 1700000000);
	ku_boottimep = nullptr;
	ku_generationp = nullptr;
}

TEST_F(Timecounter, SharedPageFollowsEveryWindUp)
{
	alignas(8) unsigned char page[128] = {};
	volatile u_int *gen = (volatile u_int *)(page + TC_SHARED_GEN_OFF);
	*gen = 1;
	ku_timecounterp = (struct timecounter *)(page + TC_SHARED_TC_OFF);
	ku_boottimep = (struct timeval *)(page + TC_SHARED_BOOTTIME_OFF);
	ku_timehandp = (struct timehands *)(page + TC_SHARED_TH_OFF);
	ku_generationp = gen;

	base.now += 12345;
	tc_ticktock();
	EXPECT_EQ(*gen, 2u);
	EXPECT_EQ(ku_timehandp->th_counter, &base.tc);
	EXPECT_EQ(ku_timehandp->th_offset_count, base.now);

	// A refresh that finds the word at 0 is another one in progress.
	*gen = 0;
	base.now += 1;
	tc_ticktock();
	EXPECT_EQ(*gen, 0u);
	EXPECT_NE(ku_timehandp->th_offset_count, base.now);

	// The word never wraps to 0.
	*gen = 0xffffffffu;
	tc_ticktock();
	EXPECT_EQ(*gen, 1u);
	EXPECT_EQ(ku_timehandp->th_offset_count, base.now);

	ku_timecounterp = nullptr;
	ku_boottimep = nullptr;
	ku_timehandp = nullptr;
	ku_generationp = nullptr;
}

TEST_F(Timecounter, HardwareSysctlChoosesByName)
{
	kfix::sysctl_tree();
	char name[32] = {};
	size_t len = sizeof(name);
	ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.timecounter.hardware", name, &len,
				      nullptr, 0, nullptr, 0),
		  0);
	EXPECT_STREQ(name, "kt-base");
	const char *unknown = "kt-nosuch";
	EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.timecounter.hardware", nullptr,
				      nullptr, unknown, strlen(unknown) + 1, nullptr, 0),
		  EINVAL);
	EXPECT_EQ(timecounter, &base.tc);
	FakeCounter other;
	make(other, "kt-other", 2000000, ~0u, -3);
	tc_init(&other.tc);
	const char *want = "kt-other";
	EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.timecounter.hardware", nullptr,
				      nullptr, want, strlen(want) + 1, nullptr, 0),
		  0);
	EXPECT_EQ(timecounter, &other.tc);
	// Taken up at the next wind-up, not before.
	EXPECT_EQ(tc_getfrequency(), 1000000u);
	tc_ticktock();
	EXPECT_EQ(tc_getfrequency(), 2000000u);
	char choice[512] = {};
	len = sizeof(choice);
	ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.timecounter.choice", choice, &len,
				      nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(std::string(choice, len).rfind("kt-other(-3) ", 0), 0u) << choice;
	EXPECT_NE(std::string(choice, len).find(" dummy(-1000000)"), std::string::npos);
	timecounter = &base.tc;
	tc_ticktock();
	// The registration list keeps a pointer to the local counter: drop it.
	ASSERT_EQ(timecounters, &other.tc);
	timecounters = other.tc.tc_next;
}

TEST_F(Timecounter, PpsEventAfterACounterChangeRecordsCountsOnly)
{
	struct pps_state pps = {};
	pps.ppscap = PPS_CAPTUREASSERT;
	pps_init(&pps);
	EXPECT_EQ(pps.ppscap, PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);

	base.now += 500;
	pps_capture(&pps);
	pps_event(&pps, PPS_CAPTUREASSERT);
	EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);
	EXPECT_EQ(pps.ppscount[0], base.now);
	EXPECT_EQ(pps.ppscount[2], base.now);

	// The next edge is timestamped: wall clock at the captured count, plus
	// the asked-for offset, normalised either way.
	struct Case {
		int32_t off_sec, off_nsec;
		int64_t want_shift_ns;
	};
	const Case cases[] = {{0, 0, 0}, {0, -300000, -300000}, {1, 999999999, 1999999999}};
	for (const Case &c : cases) {
		pps.ppsparam.mode = PPS_CAPTUREASSERT | (c.off_sec || c.off_nsec ? PPS_OFFSETASSERT : 0);
		pps.ppsparam.assert_off_tu.tspec.tv_sec = c.off_sec;
		pps.ppsparam.assert_off_tu.tspec.tv_nsec = c.off_nsec;
		base.now += 250000; // 0.25 s
		pps_capture(&pps);
		struct timespec wall;
		nanotime(&wall);
		base.now += 1000;   // the event is processed a little later
		pps_seq_t seq = pps.ppsinfo.assert_sequence;
		pps_event(&pps, PPS_CAPTUREASSERT);
		EXPECT_EQ(pps.ppsinfo.assert_sequence, seq + 1);
		const struct timespec &ts = pps.ppsinfo.assert_tu.tspec;
		EXPECT_GE(ts.tv_nsec, 0);
		EXPECT_LT(ts.tv_nsec, 1000000000);
		int64_t got = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
		int64_t want = (int64_t)wall.tv_sec * 1000000000 + wall.tv_nsec + c.want_shift_ns;
		EXPECT_NEAR((double)(got - want), 0, 2) << c.off_sec << "." << c.off_nsec;
	}

	// A capture whose hands were rewritten since is dropped.
	pps_capture(&pps);
	tc_ticktock();
	tc_ticktock();
	pps_seq_t seq = pps.ppsinfo.assert_sequence;
	for (int i = 0; i < 10; i++)
		tc_ticktock(); // the ring comes round again
	pps_event(&pps, PPS_CAPTUREASSERT);
	EXPECT_EQ(pps.ppsinfo.assert_sequence, seq);
}

TEST_F(Timecounter, PpsIoctls)
{
	// The kernel's number: the host's <cerrno> has another.
	constexpr int KERN_EOPNOTSUPP = 45;
	struct pps_state pps = {};
	pps.ppscap = PPS_CAPTUREASSERT;
	pps_init(&pps);
	struct pps_params pp = {};
	pp.mode = PPS_CAPTURECLEAR; // not a capability
	EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, (caddr_t)&pp, &pps), EINVAL);
	pp.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
	EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, (caddr_t)&pp, &pps), 0);
	struct pps_params got = {};
	EXPECT_EQ(pps_ioctl(PPS_IOC_GETPARAMS, (caddr_t)&got, &pps), 0);
	EXPECT_EQ(got.api_version, PPS_API_VERS_1);
	EXPECT_EQ(got.mode, pp.mode);
	int cap = 0;
	EXPECT_EQ(pps_ioctl(PPS_IOC_GETCAP, (caddr_t)&cap, &pps), 0);
	EXPECT_EQ(cap, pps.ppscap);
	struct pps_fetch_args fa = {};
	fa.tsformat = 2;
	EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, (caddr_t)&fa, &pps), EINVAL);
	fa.tsformat = PPS_TSFMT_TSPEC;
	fa.timeout.tv_nsec = 1;
	EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, (caddr_t)&fa, &pps), KERN_EOPNOTSUPP);
	fa.timeout.tv_nsec = 0;
	pps.ppsinfo.assert_sequence = 7;
	EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, (caddr_t)&fa, &pps), 0);
	EXPECT_EQ(fa.pps_info_buf.assert_sequence, 7u);
	EXPECT_EQ(fa.pps_info_buf.current_mode, pp.mode);
	struct pps_kcbind_args kc = {};
	EXPECT_EQ(pps_ioctl(PPS_IOC_KCBIND, (caddr_t)&kc, &pps), KERN_EOPNOTSUPP);
	EXPECT_EQ(pps_ioctl(PPS_IOC_CREATE, nullptr, &pps), 0);
	EXPECT_EQ(pps_ioctl(PPS_IOC_DESTROY, nullptr, &pps), 0);
	EXPECT_EQ(pps_ioctl(0x12345678, nullptr, &pps), -3);
}

} // namespace
