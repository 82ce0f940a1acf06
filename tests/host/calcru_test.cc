// The split of precise run time into user and system time by the tick
// samples.

#include <gtest/gtest.h>

#include <random>

#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/mutex.h"
#include "kern_fixture.h"

extern "C" {
void calcru1(struct proc *p, struct rusage_ext *ruxp, struct timeval *up,
	     struct timeval *sp);
void ruadd(struct rusage *ru, struct rusage_ext *rux, struct rusage *ru2,
	   struct rusage_ext *rux2);
}

namespace {

uint64_t us(const struct timeval &tv)
{
	return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

void set_runtime(struct rusage_ext &rux, uint64_t usec)
{
	rux.rux_runtime.sec = (time_t)(usec / 1000000);
	// A fraction a little above the microseconds, so truncation gives them.
	rux.rux_runtime.frac = (((usec % 1000000) << 32) / 1000000 + 1) << 32;
}

TEST(Calcru, UnsampledTimeIsSystemTime)
{
	struct proc p{};
	struct rusage_ext rux{};
	struct timeval u, s;
	set_runtime(rux, 2500000);
	calcru1(&p, &rux, &u, &s);
	EXPECT_EQ(us(u), 0u);
	EXPECT_EQ(us(s), 2500000u);
}

TEST(Calcru, SplitFollowsTheTicks)
{
	struct proc p{};
	struct rusage_ext rux{};
	struct timeval u, s;
	set_runtime(rux, 4000000);
	rux.rux_uticks = 3;
	rux.rux_sticks = 1;
	calcru1(&p, &rux, &u, &s);
	EXPECT_EQ(us(u), 3000000u);
	EXPECT_EQ(us(s), 1000000u);
	EXPECT_EQ(rux.rux_iu, 0u);
}

// Random growth of run time and ticks: no reported part ever falls, and
// the three parts add up to the run time.
TEST(Calcru, ReportedTimesNeverFall)
{
	std::mt19937_64 rng(26);
	for (int run = 0; run < 50; run++) {
		struct proc p{};
		struct rusage_ext rux{};
		uint64_t total = 0;
		uint64_t pu = 0, ps = 0, pi = 0;
		for (int step = 0; step < 40; step++) {
			total += rng() % 3000000;
			rux.rux_uticks += rng() % 50;
			rux.rux_sticks += rng() % 50;
			rux.rux_iticks += rng() % 5;
			set_runtime(rux, total);
			struct timeval u, s;
			calcru1(&p, &rux, &u, &s);
			ASSERT_GE(rux.rux_uu, pu);
			ASSERT_GE(rux.rux_su, ps);
			ASSERT_GE(rux.rux_iu, pi);
			ASSERT_EQ(rux.rux_uu + rux.rux_su + rux.rux_iu, total);
			ASSERT_EQ(us(u), rux.rux_uu);
			ASSERT_EQ(us(s), rux.rux_su);
			pu = rux.rux_uu;
			ps = rux.rux_su;
			pi = rux.rux_iu;
		}
	}
}

// Past 2^32 ticks x × r no longer fits 64 bits; the split stays exact.
TEST(Calcru, HugeTickCountsSplitExactly)
{
	struct proc p{};
	struct rusage_ext rux{};
	struct timeval u, s;
	// A year and more of CPU at 128 Hz, a third of it in user mode.
	uint64_t tt = (1ull << 33) + 3;
	rux.rux_uticks = tt / 3;
	rux.rux_sticks = tt - tt / 3;
	uint64_t tu = tt / 128 * 1000000 + 999999;
	set_runtime(rux, tu);
	calcru1(&p, &rux, &u, &s);
	long double approx = (long double)tu * (long double)(tt / 3) / (long double)tt;
	EXPECT_NEAR((long double)us(u), approx, 2.0L);
	EXPECT_EQ(rux.rux_uu + rux.rux_su + rux.rux_iu, tu);
	EXPECT_LE(rux.rux_iu, 1u); // only the rounding left over
}

TEST(Calcru, RuaddSumsAndKeepsTheLargestResidentSize)
{
	struct rusage a{}, b{};
	struct rusage_ext ra{}, rb{};
	a.ru_maxrss = 10;
	b.ru_maxrss = 30;
	a.ru_minflt = 1;
	b.ru_minflt = 2;
	a.ru_nivcsw = 5;
	b.ru_nivcsw = 6;
	ra.rux_uticks = 1;
	rb.rux_uticks = 2;
	rb.rux_runtime.sec = 3;
	ruadd(&a, &ra, &b, &rb);
	EXPECT_EQ(a.ru_maxrss, 30);
	EXPECT_EQ(a.ru_minflt, 3);
	EXPECT_EQ(a.ru_nivcsw, 11);
	EXPECT_EQ(ra.rux_uticks, 3u);
	EXPECT_EQ(ra.rux_runtime.sec, 3);
}

} // namespace

namespace {
// On the process record: a copy is split and only the three reported
// times are written back.
TEST(Calcru, ProcessRecordKeepsOnlyTheReportedTimes)
{
	kfix::enter();
	if (!mtx_initialized(&sched_lock))
		mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
	struct proc p{};
	mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	TAILQ_INIT(&p.p_threads);
	set_runtime(p.p_rux, 3000000);
	p.p_rux.rux_uticks = 2;
	p.p_rux.rux_sticks = 1;
	struct bintime before = p.p_rux.rux_runtime;
	struct timeval u, s;
	PROC_LOCK(&p);
	calcru(&p, &u, &s);
	PROC_UNLOCK(&p);
	EXPECT_EQ(us(u), 2000000u);
	EXPECT_EQ(us(s), 1000000u);
	EXPECT_EQ(p.p_rux.rux_uu, 2000000u);
	EXPECT_EQ(p.p_rux.rux_su, 1000000u);
	EXPECT_EQ(p.p_rux.rux_runtime.sec, before.sec);
	EXPECT_EQ(p.p_rux.rux_runtime.frac, before.frac);
	// The samples shift towards system time: user time is held.
	p.p_rux.rux_sticks = 5;
	PROC_LOCK(&p);
	calcru(&p, &u, &s);
	PROC_UNLOCK(&p);
	EXPECT_EQ(us(u), 2000000u);
	EXPECT_EQ(us(s), 1000000u);
	mtx_destroy(&p.p_mtx);
	kfix::leave();
}
} // namespace
