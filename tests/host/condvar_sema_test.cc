// Condition variables and counting semaphores.

#include <gtest/gtest.h>

#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sema.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

namespace {

// These tests drive the condition variable and semaphore code with fake threads. A test spawns
// thread bodies, and fake::run() carries them on until they block or end, returning how many are
// still unfinished. The test's own thread then signals, posts or moves the clock, and a further
// run() lets the woken threads return from their waits. The bodies capture the test's locals by
// reference, so they have to finish before the test returns.
int signal_result;
// Installed as the sleep queue's signal check: 0 means no signal is pending, while an errno such
// as EINTR ends an interruptible wait with that value. The value is shared by all threads, so set
// it before they run.
int signal_hook(struct thread *) { return signal_result; }

class CondSema : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		// The reset leaves Giant owned by the test's thread; if it stayed so, a spawned thread
		// that locks Giant would block.
		mtx_unlock(&Giant);
		signal_result = 0;
		sleepq_signal_hook = signal_hook;
		panic_on_delay = 0;
		mtx_init(&m, "cv mtx", nullptr, MTX_DEF);
		cv_init(&cv, "cvdesc");
	}
	void TearDown() override
	{
		// The hook is a global pointer and would otherwise outlive this fixture.
		sleepq_signal_hook = nullptr;
		// The settings a case switched, put back even when it stopped
		// early.
		panic_on_delay = 0;
		cold = 0;
		panicstr = nullptr;
	}
	struct mtx m;
	struct cv cv;
};

TEST_F(CondSema, SignalWithoutWaitersDoesNothing)
{
	EXPECT_STREQ(cv_wmesg(&cv), "cvdesc");
	cv_signal(&cv);
	EXPECT_EQ(curthread->td_md.md_spinlock_count, 0); // chain lock let go
	cv_broadcast(&cv);
	EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
	EXPECT_EQ(cv.cv_waiters, 0);
	// A signal with nobody asleep must not leave a sleep queue behind for the channel.
	EXPECT_EQ(sleepq_lookup(&cv), nullptr);
}

TEST_F(CondSema, OneSignalWakesExactlyOne)
{
	int woken = 0;
	std::vector<fake::KThread *> ks;
	for (int i = 0; i < 2; i++)
		ks.push_back(fake::spawn("w", 150 + 10 * i, [&] {
			mtx_lock(&m);
			cv_wait(&cv, &m);
			EXPECT_TRUE(mtx_owned(&m));
			woken++;
			mtx_unlock(&m);
		}));
	// Both threads can reach the wait only because cv_wait releases the mutex while it sleeps.
	EXPECT_EQ(fake::run(), 2);
	EXPECT_EQ(cv.cv_waiters, 2);
	struct thread *td = TAILQ_FIRST(&sleepq_lookup(&cv)->sq_blocked[0]);
	EXPECT_STREQ(td->td_wmesg, "cvdesc");
	cv_signal(&cv);
	// The count falls in cv_signal itself, from 2 to 1, before the woken thread has run.
	EXPECT_EQ(cv.cv_waiters, 1);
	// The better-priority sleeper goes first, its priority left alone.
	EXPECT_FALSE(TD_ON_SLEEPQ(fake::td(ks[0])));
	EXPECT_TRUE(TD_ON_SLEEPQ(fake::td(ks[1])));
	EXPECT_EQ(fake::td(ks[0])->td_priority, 150);
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(woken, 1);
	cv_signal(&cv);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(woken, 2);
}

TEST_F(CondSema, BroadcastRaisesWorsePriorities)
{
	std::vector<fake::KThread *> ks;
	const int pri[] = {60, 80, 120, 200};
	for (int p : pri)
		ks.push_back(fake::spawn("w", p, [&] {
			mtx_lock(&m);
			cv_wait(&cv, &m);
			mtx_unlock(&m);
		}));
	fake::run();
	cv_broadcastpri(&cv, 80);
	EXPECT_EQ(cv.cv_waiters, 0);
	// Lower numbers are better, so 80 only improves a priority: 60 and 80 stay, 120 and 200 become
	// 80.
	const int want[] = {60, 80, 80, 80};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(fake::td(ks[i])->td_priority, want[i]);
	EXPECT_EQ(fake::run(), 0);
}

TEST_F(CondSema, TimedWaitTimesOutWithTheMutexHeld)
{
	// Starts at -1 so that a wait that never returned cannot pass for success or a time-out.
	int r = -1;
	bool held = false;
	fake::spawn("t", 150, [&] {
		mtx_lock(&m);
		r = cv_timedwait(&cv, &m, 5);
		held = mtx_owned(&m);
		mtx_unlock(&m);
	});
	fake::run();
	// The tick only makes the sleeper runnable; it takes the mutex back and returns in the next
	// run().
	fake::tick(5);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, EWOULDBLOCK);
	EXPECT_TRUE(held);
	EXPECT_EQ(cv.cv_waiters, 1); // a stale hint until a broadcast
	cv_signal(&cv);              // finds the queue empty
	EXPECT_EQ(cv.cv_waiters, 0);
}

TEST_F(CondSema, WaitGivesUpGiantAndTakesItBackFirst)
{
	int depth = -1;
	auto k = fake::spawn("g", 150, [&] {
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		mtx_lock(&m);
		cv_wait(&cv, &m);
		// mtx_recurse counts the locks beyond the first, so two nested locks read as 1 and give a
		// depth of 2.
		depth = (int)Giant.mtx_recurse + 1;
		EXPECT_TRUE(mtx_owned(&Giant));
		mtx_unlock(&m);
		mtx_unlock(&Giant);
		mtx_unlock(&Giant);
	});
	fake::run();
	// The wait has to drop both levels of Giant, not just one.
	EXPECT_TRUE(mtx_unowned(&Giant));
	mtx_lock(&m); // hold the mutex: it gets Giant, then blocks on us
	cv_signal(&cv);
	fake::run();
	// Owning Giant while blocked on the mutex shows the order of re-acquisition: Giant first, then
	// the mutex.
	EXPECT_EQ(mtx_owner(&Giant), fake::td(k));
	EXPECT_TRUE(TD_ON_LOCK(fake::td(k)));
	mtx_unlock(&m);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(depth, 2);
}

TEST_F(CondSema, SignalCatchingWaits)
{
	// The signal is already pending when the waits begin, so both return without a wake-up or a
	// tick.
	signal_result = EINTR;
	int r1 = 0, r2 = 0;
	fake::spawn("s", 150, [&] {
		mtx_lock(&m);
		r1 = cv_wait_sig(&cv, &m);
		r2 = cv_timedwait_sig(&cv, &m, 4);
		mtx_unlock(&m);
	});
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r1, EINTR);
	EXPECT_EQ(r2, EINTR);

	// With no signal pending, the same call has to end by its time-out.
	signal_result = 0;
	int r3 = -1;
	fake::spawn("t", 150, [&] {
		mtx_lock(&m);
		r3 = cv_timedwait_sig(&cv, &m, 4);
		mtx_unlock(&m);
	});
	fake::run();
	fake::tick(4);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r3, EWOULDBLOCK);
}

// A signal that arrives while the thread sleeps reaches it only through
// the interruptible mark; the plain forms must not carry it.
TEST_F(CondSema, SignalArrivingDuringTheSleep)
{
	// The wrappers give the four waits one signature; cv_wait has no result, so its wrapper
	// returns 0. No ticks pass here, so the time-outs of 50 cannot end a wait.
	struct {
		const char *name;
		int (*wait)(struct cv *, struct mtx *);
		bool interruptible;
	} cases[] = {
	    {"wait", [](struct cv *c, struct mtx *mp) { cv_wait(c, mp); return 0; }, false},
	    {"wait_sig", [](struct cv *c, struct mtx *mp) { return cv_wait_sig(c, mp); }, true},
	    {"timedwait", [](struct cv *c, struct mtx *mp) { return cv_timedwait(c, mp, 50); },
	     false},
	    {"timedwait_sig",
	     [](struct cv *c, struct mtx *mp) { return cv_timedwait_sig(c, mp, 50); }, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int r = -1;
		bool held = false;
		auto k = fake::spawn("s", 150, [&] {
			mtx_lock(&m);
			r = c.wait(&cv, &m);
			held = mtx_owned(&m);
			mtx_unlock(&m);
		});
		EXPECT_EQ(fake::run(), 1);
		struct thread *td = fake::td(k);
		ASSERT_TRUE(TD_ON_SLEEPQ(td));
		EXPECT_EQ(td->td_wchan, (void *)&cv);
		EXPECT_EQ(!!(td->td_flags & TDF_SINTR), c.interruptible);
		if (c.interruptible) {
			// What signal delivery does for a sleeper so marked.
			mtx_lock_spin(&sched_lock);
			// The hook reports 0 in this test, so ERESTART can only have come from this abort.
			sleepq_abort(td, ERESTART);
			mtx_unlock_spin(&sched_lock);
			EXPECT_EQ(fake::run(), 0);
			EXPECT_EQ(r, ERESTART);
		} else {
			cv_broadcast(&cv);
			EXPECT_EQ(fake::run(), 0);
			EXPECT_EQ(r, 0);
		}
		EXPECT_TRUE(held);
		cv.cv_waiters = 0; // the aborted sleeper leaves a stale hint
	}
}

// The late wake-up report measures against the wait's own time-out; a wait
// without one is never late.
TEST_F(CondSema, LateWakeupReportOnlyForTimedWaits)
{
	struct {
		int timo, elapsed;
		// The limit is the time-out plus the tolerance of 400: for a time-out of 100, 501 ticks
		// exceed 500 and are reported, but exactly 500 are not.
		bool reported;
	} cases[] = {{100, 501, true}, {100, 500, false}, {0, 10000, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.timo);
		fake::console.clear();
		ticks = 1000;
		auto k = fake::spawn("late", 150, [&] {
			curthread->td_proc->p_sleep_tolerance = 400;
			mtx_lock(&m);
			if (c.timo != 0)
				cv_timedwait(&cv, &m, c.timo);
			else
				cv_wait(&cv, &m);
			mtx_unlock(&m);
		});
		fake::run();
		// Raising ticks directly leaves the time-out callout unfired, so the signal below is what
		// ends the wait.
		ticks += c.elapsed; // the clock ran without softclock
		cv_signal(&cv);
		// Checked before the sleeper runs again, so the report has to come from the wake-up
		// itself.
		EXPECT_EQ(fake::console.find("TARNO-late wakeup thread=") != std::string::npos,
			  c.reported)
		    << fake::console;
		(void)k;
		fake::run();
		cv.cv_waiters = 0;
	}
	fake::console.clear();
}

// After a panic the debugger and the dump code must not block.
TEST_F(CondSema, WaitAfterAPanicReturnsAtOnce)
{
	mtx_lock(&m);
	panicstr = "test";
	// Called on the test's own thread, with nobody to wake it: the wait must return 0 without
	// sleeping and with the mutex still held.
	EXPECT_EQ(cv_timedwait_sig(&cv, &m, 5), 0);
	EXPECT_EQ(cv_wait_sig(&cv, &m), 0);
	cv_wait(&cv, &m);
	panicstr = nullptr;
	EXPECT_TRUE(mtx_owned(&m));
	mtx_unlock(&m);
	EXPECT_EQ(cv.cv_waiters, 0);
	EXPECT_EQ(sleepq_lookup(&cv), nullptr);
}

TEST_F(CondSema, ColdWaitReturnsAtOnce)
{
	cold = 1;
	mtx_lock(&m);
	EXPECT_EQ(cv_timedwait(&cv, &m, 5), 0);
	cv_wait(&cv, &m);
	EXPECT_TRUE(mtx_owned(&m));
	mtx_unlock(&m);
	cold = 0;
	EXPECT_EQ(cv.cv_waiters, 0);
}

TEST_F(CondSema, SemaphoreInit)
{
	struct sema s;
	sema_init(&s, 2, "sem");
	EXPECT_STREQ(s.sema_mtx.lock_object.lo_name, "sem");
	EXPECT_STREQ(s.sema_mtx.lock_object.lo_type, "sema backing lock");
	// One comparison checks two flags: LO_QUIET must be set and LO_WITNESS clear.
	EXPECT_EQ(s.sema_mtx.lock_object.lo_flags & (LO_QUIET | LO_WITNESS),
		  (u_int)LO_QUIET);
	EXPECT_STREQ(s.sema_cv.cv_description, "sem");
	EXPECT_EQ(sema_value(&s), 2);
	// sema_trywait returns 1 on success and 0 on failure, unlike the errno results of the timed
	// wait. The initial count of 2 allows two successes, then a post allows one more.
	EXPECT_EQ(sema_trywait(&s), 1);
	EXPECT_EQ(sema_trywait(&s), 1);
	EXPECT_EQ(sema_trywait(&s), 0);
	sema_post(&s);
	EXPECT_EQ(sema_trywait(&s), 1);
	EXPECT_EQ(sema_value(&s), 0);
	sema_destroy(&s);
	EXPECT_EQ(s.sema_mtx.mtx_lock, (uintptr_t)MTX_DESTROYED);
}

// Every operation works under the semaphore's mutex and lets it go.
TEST_F(CondSema, SemaphoreOperationsTakeTheMutex)
{
	struct {
		const char *name;
		void (*op)(struct sema *);
	} cases[] = {
	    {"post", [](struct sema *s) { sema_post(s); }},
	    {"wait", [](struct sema *s) { sema_wait(s); }},
	    {"timedwait", [](struct sema *s) { EXPECT_EQ(sema_timedwait(s, 5), 0); }},
	    {"trywait", [](struct sema *s) { EXPECT_EQ(sema_trywait(s), 1); }},
	    {"value", [](struct sema *s) { EXPECT_EQ(sema_value(s), 1); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sema s;
		// A count of 1 lets the three waiting forms succeed without sleeping, so only the mutex
		// can hold them up.
		sema_init(&s, 1, "sem");
		bool done = false;
		mtx_lock(&s.sema_mtx);
		auto k = fake::spawn("op", 150, [&] {
			c.op(&s);
			done = true;
		});
		EXPECT_EQ(fake::run(), 1);
		EXPECT_FALSE(done);
		// Blocked on the lock rather than asleep on the condition variable.
		EXPECT_TRUE(TD_ON_LOCK(fake::td(k)));
		mtx_unlock(&s.sema_mtx);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_TRUE(done);
		EXPECT_TRUE(mtx_unowned(&s.sema_mtx));
		sema_destroy(&s);
	}
}

TEST_F(CondSema, SemaphoreWaitBlocksUntilPost)
{
	struct sema s;
	int got = 0;
	sema_init(&s, 0, "sem");
	for (int i = 0; i < 2; i++)
		fake::spawn("w", 150, [&] {
			sema_wait(&s);
			got++;
		});
	EXPECT_EQ(fake::run(), 2);
	EXPECT_EQ(s.sema_waiters, 2);
	sema_post(&s);
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(got, 1);
	sema_post(&s);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, 2);
	// Each woken waiter consumed the unit posted for it, so none is left over.
	EXPECT_EQ(sema_value(&s), 0);
	EXPECT_EQ(s.sema_waiters, 0);
}

TEST_F(CondSema, SemaphoreTimedWait)
{
	struct sema s;
	sema_init(&s, 0, "sem");
	int r = -1;
	fake::spawn("t", 150, [&] { r = sema_timedwait(&s, 3); });
	fake::run();
	fake::tick(3);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, EWOULDBLOCK);

	// The unit arrives exactly when the time-out fires: it is taken.
	r = -1;
	fake::spawn("t", 150, [&] { r = sema_timedwait(&s, 3); });
	fake::run();
	fake::tick(3);
	// The time-out has fired but the thread has not run yet. Once it runs, it must look at the
	// count again and return 0 rather than EWOULDBLOCK.
	sema_post(&s);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(sema_value(&s), 0);

	sema_post(&s);
	EXPECT_EQ(sema_timedwait(&s, 3), 0); // no wait needed
}

} // namespace
