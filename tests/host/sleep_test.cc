// Sleep queues and msleep/wakeup: handing queues
// along, Giant given up and retaken at depth, time-outs, signals, aborts
// and the maker's late wake-up report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

// Runs msleep, wakeup and the sleep queue calls beneath them on a fake scheduler, where threads
// advance only inside fake::run and time-outs only inside fake::tick. A case typically spawns a
// sleeper, runs it until it blocks, wakes, aborts or times it out from the test's own thread, and
// runs it again to collect what msleep returned. That split lets a case look at a thread between
// its wake-up and its next step. The value here is what the signal hook reports to interruptible
// sleeps; zero means no signal is pending.
int signal_result;
int signal_hook(struct thread *) { return signal_result; }

// Each case starts without Giant, which locks_reset leaves held by the test's thread, and with no
// signal pending. The checks at the end catch a path that returned the right value but left a spin
// lock held or released a lock it did not own.
class Sleep : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		fake::console.clear();
		signal_result = 0;
		sleepq_signal_hook = signal_hook;
		panic_on_delay = 0;
	}
	void TearDown() override
	{
		sleepq_signal_hook = nullptr;
		// The settings a case switched: later suites in this process
		// start from the defaults.
		panic_on_delay = 0;
		cold = 0;
		panicstr = nullptr;
		// Every path gave its spin locks back: the sleepers' and
		// the wakers'.
		EXPECT_EQ(fake::spin_leaks, 0);
		EXPECT_EQ(fake::unowned_unlocks, 0);
		EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
	}
};

int chan, chan2;

TEST_F(Sleep, BroadcastWakesBothAndEachLeavesWithAQueue)
{
	struct sleepqueue *own[2] = {};
	std::vector<fake::KThread *> ks;
	for (int i = 0; i < 2; i++)
		ks.push_back(fake::spawn("s", 150, [&, i] {
			// Read before msleep, because a sleeping thread has lent its queue away and its own
			// pointer is null.
			own[i] = curthread->td_sleepqueue;
			msleep(&chan, nullptr, 0, "both", 0);
		}));
	fake::run();
	// The channel needs one queue, so the second sleeper's goes to the free list. Each woken
	// thread takes one back, not necessarily the one it brought: here the two end up exchanged.
	struct sleepqueue *sq = sleepq_lookup(&chan);
	ASSERT_EQ(sq, own[0]); // the first sleeper lent its own
	EXPECT_EQ(LIST_FIRST(&sq->sq_free), own[1]);
	for (auto k : ks) {
		EXPECT_TRUE(TD_IS_SLEEPING(fake::td(k)));
		EXPECT_EQ(fake::td(k)->td_wchan, &chan);
		EXPECT_STREQ(fake::td(k)->td_wmesg, "both");
		EXPECT_EQ(fake::td(k)->td_sleepqueue, nullptr);
	}
	wakeup(&chan);
	EXPECT_EQ(sleepq_lookup(&chan), nullptr);
	for (auto k : ks) {
		EXPECT_TRUE(TD_ON_RUNQ(fake::td(k)));
		EXPECT_EQ(fake::td(k)->td_wchan, nullptr);
		EXPECT_EQ(fake::td(k)->td_wmesg, nullptr);
	}
	// The first woken took the spare, the last the channel's own.
	EXPECT_EQ(fake::td(ks[0])->td_sleepqueue, own[1]);
	EXPECT_EQ(fake::td(ks[1])->td_sleepqueue, own[0]);
	EXPECT_EQ(fake::run(), 0);
	// Waking a channel nobody sleeps on changes nothing and gives the
	// chain back.
	wakeup(&chan);
	wakeup_one(&chan2);
	EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
}

TEST_F(Sleep, SignalWakesTheEarliestOfTheBest)
{
	std::vector<int> woke;
	// A lower number is a better priority. Threads 1 and 2 tie at 80 and thread 1 slept first, so
	// the order is 1, 2, 0.
	const int pri[] = {100, 80, 80};
	for (int i = 0; i < 3; i++)
		fake::spawn("s", pri[i], [&, i] {
			msleep(&chan, nullptr, 0, "one", 0);
			woke.push_back(i);
		});
	fake::run();
	wakeup_one(&chan);
	fake::run();
	EXPECT_EQ(woke, (std::vector<int>{1}));
	wakeup_one(&chan);
	fake::run();
	EXPECT_EQ(woke, (std::vector<int>{1, 2}));
	wakeup_one(&chan);
	fake::run();
	EXPECT_EQ(woke, (std::vector<int>{1, 2, 0}));
	wakeup_one(&chan); // nobody left: nothing happens
	EXPECT_EQ(sleepq_lookup(&chan), nullptr);
}

// Giant is given up completely, whatever the depth, and taken back to the
// same depth before the interlock.
TEST_F(Sleep, GiantIsGivenUpAndRetakenAtDepth)
{
	struct mtx il;
	int depth_after = -1, giant_while_asleep = -1;
	bool il_after = false;
	mtx_init(&il, "interlock", nullptr, MTX_DEF);
	auto k = fake::spawn("g", 150, [&] {
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		mtx_lock(&il);
		msleep(&chan, &il, 0, "giant", 0);
		// The recursion count excludes the first hold: three locks give a count of 2, so the depth
		// is 3.
		depth_after = mtx_owned(&Giant) ? (int)Giant.mtx_recurse + 1 : 0;
		il_after = mtx_owned(&il);
		mtx_unlock(&il);
		for (int i = 0; i < 3; i++)
			mtx_unlock(&Giant);
	});
	fake::run();
	EXPECT_TRUE(TD_IS_SLEEPING(fake::td(k)));
	EXPECT_TRUE(mtx_unowned(&Giant));
	EXPECT_TRUE(mtx_unowned(&il));
	// Another thread can take Giant while it sleeps.
	mtx_lock(&Giant);
	giant_while_asleep = mtx_owned(&Giant);
	wakeup(&chan);
	// Taking the interlock first would mean holding it while waiting for Giant, so the thread must
	// be found blocked on Giant.
	fake::run(); // it blocks on Giant before touching the interlock
	EXPECT_TRUE(TD_ON_LOCK(fake::td(k)));
	EXPECT_EQ(fake::td(k)->td_blocked->ts_lockobj, &Giant.lock_object);
	mtx_unlock(&Giant);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(giant_while_asleep, 1);
	EXPECT_EQ(depth_after, 3);
	EXPECT_TRUE(il_after);
}

TEST_F(Sleep, GiantAsTheInterlock)
{
	int depth_after = -1;
	fake::spawn("g", 150, [&] {
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		// Giant is both the interlock and the lock that is dropped anyway, so it must not be
		// released or retaken once too often: depth 2 going in is depth 2 coming out.
		msleep(&chan, &Giant, 0, "gi", 0);
		depth_after = mtx_owned(&Giant) ? (int)Giant.mtx_recurse + 1 : 0;
		mtx_unlock(&Giant);
		mtx_unlock(&Giant);
	});
	fake::run();
	EXPECT_TRUE(mtx_unowned(&Giant));
	wakeup(&chan);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(depth_after, 2);
}

TEST_F(Sleep, DropLeavesTheInterlockReleased)
{
	struct mtx il;
	// Starts as true, so the final check also fails if the sleeper never gets past msleep.
	bool held = true;
	mtx_init(&il, "il", nullptr, MTX_DEF);
	fake::spawn("d", 150, [&] {
		mtx_lock(&il);
		msleep(&chan, &il, PDROP, "drop", 0);
		held = mtx_owned(&il);
	});
	fake::run();
	wakeup(&chan);
	fake::run();
	EXPECT_FALSE(held);
	EXPECT_TRUE(mtx_unowned(&il));
}

// While cold is set nothing may block: msleep returns 0 without a context switch. It still honours
// the interlock rule, keeping the lock held, or releasing it under PDROP.
TEST_F(Sleep, ColdReturnsAtOnce)
{
	struct mtx il;
	mtx_init(&il, "il", nullptr, MTX_DEF);
	cold = 1;
	mtx_lock(&il);
	EXPECT_EQ(msleep(&chan, &il, 0, "cold", 0), 0);
	EXPECT_TRUE(mtx_owned(&il));
	EXPECT_EQ(msleep(&chan, &il, PDROP, "cold", 0), 0);
	EXPECT_TRUE(mtx_unowned(&il));
	EXPECT_EQ(fake::switches, 0);
	cold = 0;
}

TEST_F(Sleep, PriorityByteIsAppliedOnTheWayToSleep)
{
	auto k = fake::spawn("p", 150, [&] { msleep(&chan, nullptr, 90, "pri", 0); });
	fake::run();
	// The 90 passed to msleep replaces the 150 the thread was spawned with, in the base priority
	// too, so it is not a temporary loan.
	EXPECT_EQ(fake::td(k)->td_priority, 90);
	EXPECT_EQ(fake::td(k)->td_base_pri, 90);
	wakeup(&chan);
	fake::run();
}

// One ordering of wake-up and time-out for a sleep of 10 ticks. A result of -100 is the initial
// value and means that msleep has not returned.
struct TimeoutCase {
	const char *what;
	bool wake_first;   // wakeup before the ticks pass
	bool tick_before_run; // the time-out runs before the woken thread does
	int ticks;
	int result;
};

TEST_F(Sleep, TimedSleep)
{
	const TimeoutCase cases[] = {
	    {"time-out fires", false, true, 10, EWOULDBLOCK},
	    {"not yet due", false, true, 9, -100},
	    {"woken first", true, false, 0, 0},
	    {"woken, then the time-out runs late", true, true, 10, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake::locks_reset();
		mtx_unlock(&Giant);
		int result = -100;
		auto k = fake::spawn("t", 150, [&] {
			result = msleep(&chan, nullptr, 0, "timo", 10);
		});
		fake::run();
		EXPECT_EQ(fake::td(k)->td_slp_timo, 10);
		if (c.wake_first)
			wakeup(&chan);
		// Ticking before the woken thread runs creates the race of the last row: the time-out
		// fires at tick 10 on a thread that is already awake. It may only leave a mark, and msleep
		// must still return 0.
		if (c.tick_before_run)
			fake::tick(c.ticks);
		if (c.wake_first && c.tick_before_run) {
			// The late time-out found the thread already woken.
			EXPECT_TRUE(fake::td(k)->td_flags & TDF_TIMOFAIL);
		}
		fake::run();
		EXPECT_EQ(result, c.result);
		// msleep has to consume both flags on its way out, or the thread's next sleep would start
		// with a stale result.
		EXPECT_FALSE(fake::td(k)->td_flags & (TDF_TIMEOUT | TDF_TIMOFAIL));
		// Only the row with 9 ticks is still asleep here. It must finish now, because it writes to
		// this iteration's result.
		if (!fake::done(k)) {
			wakeup(&chan);
			fake::run();
		}
	}
}

// Nobody wakes a pause, so its normal end is the time-out and EWOULDBLOCK is the expected value.
// After 2 of the 3 ticks it must still be asleep.
TEST_F(Sleep, PauseSleepsForItsTicks)
{
	int r = -1;
	fake::spawn("p", 150, [&] { r = pause("pause", 3); });
	fake::run();
	fake::tick(2);
	fake::run();
	EXPECT_EQ(r, -1);
	fake::tick(1);
	fake::run();
	EXPECT_EQ(r, EWOULDBLOCK);
}

// The hook reports the signal while the thread is already queued but has not switched away. msleep
// then has to undo the queueing: the channel disappears, the thread gets a queue back and the
// interlock is held again.
TEST_F(Sleep, PendingSignalBreaksTheSleepAtOnce)
{
	const int results[] = {EINTR, ERESTART};
	for (int want : results) {
		struct mtx il;
		mtx_init(&il, "il", nullptr, MTX_DEF);
		signal_result = want;
		int r = 0;
		bool held = false, has_sq = false;
		auto k = fake::spawn("sig", 150, [&] {
			mtx_lock(&il);
			r = msleep(&chan, &il, PCATCH, "sig", 0);
			held = mtx_owned(&il);
			has_sq = curthread->td_sleepqueue != nullptr;
			mtx_unlock(&il);
		});
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(r, want);
		EXPECT_TRUE(held);
		EXPECT_EQ(fake::td(k)->td_swvoltick, 0); // never slept
		EXPECT_EQ(sleepq_lookup(&chan), nullptr);
		EXPECT_EQ(fake::td(k)->td_wchan, nullptr);
		EXPECT_TRUE(has_sq);
	}
}

TEST_F(Sleep, SignalWithTimeoutHasPrecedence)
{
	signal_result = EINTR;
	int r = 0;
	fake::spawn("sig", 150, [&] { r = msleep(&chan, nullptr, PCATCH, "st", 5); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, EINTR);
	fake::tick(10); // the stopped time-out never fires
}

TEST_F(Sleep, AbortBreaksAnInterruptibleSleep)
{
	int r = 0;
	auto k = fake::spawn("ab", 150, [&] { r = msleep(&chan, nullptr, PCATCH, "ab", 0); });
	fake::run();
	EXPECT_TRUE(fake::td(k)->td_flags & TDF_SINTR);
	// sleepq_abort is called with sched_lock held. The value given to it becomes the return value
	// of msleep.
	mtx_lock_spin(&sched_lock);
	sleepq_abort(fake::td(k), ERESTART);
	mtx_unlock_spin(&sched_lock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, ERESTART);
	EXPECT_FALSE(fake::td(k)->td_flags & (TDF_SINTR | TDF_SLEEPABORT));
}

TEST_F(Sleep, InterruptedFlagReturnsTheInterruptValue)
{
	int r = 0;
	auto k = fake::spawn("in", 150, [&] {
		// The thread marks itself as interrupted before it sleeps. No signal is pending, so EINTR
		// can only come from td_intrval.
		curthread->td_flags |= TDF_INTERRUPT;
		curthread->td_intrval = EINTR;
		r = msleep(&chan, nullptr, PCATCH, "in", 0);
	});
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, EINTR);
	EXPECT_TRUE(fake::td(k)->td_flags & TDF_INTERRUPT); // the flag stays
}

TEST_F(Sleep, RemoveTakesAThreadOffItsChannel)
{
	int r = -1;
	auto k = fake::spawn("rm", 150, [&] { r = msleep(&chan, nullptr, 0, "rm", 0); });
	fake::run();
	// The channel argument is a guard: a thread that sleeps elsewhere stays where it is. With the
	// right channel, the sleeper sees an ordinary wake-up and returns 0.
	sleepq_remove(fake::td(k), &chan2); // not its channel: nothing
	EXPECT_TRUE(TD_IS_SLEEPING(fake::td(k)));
	sleepq_remove(fake::td(k), &chan);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, 0);
}

TEST_F(Sleep, SpinInterlock)
{
	struct mtx s;
	int r = -1;
	bool held = false;
	mtx_init(&s, "spin il", nullptr, MTX_SPIN);
	fake::spawn("sp", 150, [&] {
		mtx_lock_spin(&s);
		r = msleep_spin(&chan, &s, "spin", 0);
		// Compares the raw lock word with the thread pointer, so it also requires that no flag
		// bits are set.
		held = s.mtx_lock == (uintptr_t)curthread;
		mtx_unlock_spin(&s);
	});
	fake::run();
	EXPECT_TRUE(mtx_unowned(&s));
	wakeup(&chan);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, 0);
	EXPECT_TRUE(held);
}

// A wake-up is late when more ticks have passed than the time-out plus the process's tolerance of
// 400. With a time-out of 100 the limit is 500: 501 is reported, 500 is not.
struct LateCase {
	int elapsed;   // ticks between going to sleep and the wake-up
	int timo;      // the sleep's time-out
	bool reported;
};

TEST_F(Sleep, LateWakeupReport)
{
	const LateCase cases[] = {
	    {501, 100, true},
	    {500, 100, false},
	    {10000, 0, false}, // a sleep without time-out is never reported
	};
	for (const auto &c : cases) {
		fake::locks_reset();
		mtx_unlock(&Giant);
		fake::console.clear();
		// A fixed start makes the message predictable: the first row goes to sleep at 1000 (0x3e8)
		// and is woken at 1501 (0x5dd).
		ticks = 1000;
		auto k = fake::spawn("late", 150, [&] {
			curthread->td_proc->p_sleep_tolerance = 400;
			msleep(&chan, nullptr, 0, "late", c.timo);
		});
		fake::run();
		// Going through fake::tick would fire the time-out at 100 ticks and end the sleep before
		// the late wake-up.
		ticks += c.elapsed; // the clock ran without softclock
		wakeup(&chan);
		char want[256];
		snprintf(want, sizeof(want),
			 "TARNO-late wakeup thread=%psleep_time=0x%x timeout=0x%x  "
			 "delay_tolerance=0x190 currtime0x%x",
			 (void *)fake::td(k), 1000, c.timo, 1000 + c.elapsed);
		EXPECT_EQ(fake::console, c.reported ? want : "") << c.elapsed;
		fake::run();
	}
}

TEST_F(Sleep, LateWakeupPanicsWhenAsked)
{
	panic_on_delay = 1;
	auto k = fake::spawn("late", 150, [&] {
		curthread->td_proc->p_sleep_tolerance = 1;
		msleep(&chan, nullptr, 0, "late", 1);
	});
	fake::run();
	// The limit is time-out 1 plus tolerance 1, so 3 elapsed ticks are one too many.
	ticks += 3;
	std::string msg;
	try {
		wakeup(&chan);
	} catch (const fake::Panic &p) {
		msg = p.what();
	}
	EXPECT_EQ(msg.rfind("TARNO-late wakeup thread=", 0), 0u) << msg;
	(void)k;
	// The panic left the chain lock and sched_lock held.
	fake::locks_reset();
	mtx_unlock(&Giant);
}

// The debugger command accepts the address of either the channel or its queue and must print the
// same text for both. An address that matches neither gets the one-line refusal.
TEST_F(Sleep, ShowSleepqByChannelOrQueue)
{
	auto k = fake::spawn("shown", 150, [&] { msleep(&chan, nullptr, 0, "show", 0); });
	fake::run();
	struct sleepqueue *sq = sleepq_lookup(&chan);
	char want[256];
	snprintf(want, sizeof(want),
		 "Wait channel: %p\nBlocked threads:\n\nQueue[0]:\n"
		 "\t%p (tid %d, pid %d, \"shown\")\n\nQueue[1]:\n\tempty\n",
		 (void *)&chan, (void *)fake::td(k), fake::td(k)->td_tid,
		 fake::td(k)->td_proc->p_pid);
	fake::console.clear();
	db_show_sleepq(&chan);
	EXPECT_EQ(fake::console, want);
	fake::console.clear();
	db_show_sleepq(sq);
	EXPECT_EQ(fake::console, want);
	fake::console.clear();
	db_show_sleepq(&chan2);
	snprintf(want, sizeof(want), "Unable to locate a sleep queue via %p\n",
		 (void *)&chan2);
	EXPECT_EQ(fake::console, want);
	wakeup(&chan);
	fake::run();
}

TEST_F(Sleep, SetrunnableRules)
{
	struct proc zp = {};
	struct thread td = {};
	td.td_proc = &zp;
	zp.p_stat = PRS_ZOMBIE;
	mtx_lock_spin(&sched_lock);
	EXPECT_THROW(setrunnable(&td), fake::Panic);
	// Cleared after each caught panic, so that the next step does not run as if the system were
	// already going down.
	panicstr = nullptr;
	zp.p_stat = 0;
	// 7 is no valid thread state, so setrunnable prints the value and then panics. The printed
	// line is checked at the end.
	td.td_state = 7;
	try {
		setrunnable(&td);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "setrunnable(2)");
	}
	panicstr = nullptr;
	mtx_unlock_spin(&sched_lock);
	EXPECT_NE(fake::console.find("state is 0x7"), std::string::npos);
}

} // namespace
