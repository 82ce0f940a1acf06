// Turnstiles: handing turnstiles along, priority propagation
// through chains of owners, and the no-block window.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

class Turnstile : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
	}
	// Threads a case leaves blocked or panicked go with their turnstiles.
	void TearDown() override
	{
		// Every path gave its chain and contested locks back, the
		// blocked threads' and the wakers'.
		EXPECT_EQ(fake::spin_leaks, 0);
		EXPECT_EQ(fake::unowned_unlocks, 0);
		EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
		fake::reset();
		fake::locks_reset();
	}
};

int count_free(struct turnstile *ts)
{
	int n = 0;
	struct turnstile *t;
	LIST_FOREACH(t, &ts->ts_free, ts_hash)
		n++;
	return n;
}

TEST_F(Turnstile, OneWaiterGetsItsOwnTurnstileBack)
{
	struct mtx m;
	struct turnstile *own = nullptr;
	mtx_init(&m, "one", nullptr, MTX_DEF);
	mtx_lock(&m);
	auto k = fake::spawn("w", 150, [&] {
		own = curthread->td_turnstile;
		mtx_lock(&m);
		mtx_unlock(&m);
	});
	fake::run();
	struct turnstile *ts = turnstile_lookup(&m.lock_object);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(ts, own); // the first waiter lent its own
	EXPECT_EQ(fake::td(k)->td_turnstile, nullptr);
	EXPECT_EQ(fake::td(k)->td_blocked, ts);
	EXPECT_STREQ(fake::td(k)->td_lockname, "one");
	EXPECT_EQ(ts->ts_owner, curthread);
	EXPECT_EQ(LIST_FIRST(&curthread->td_contested), ts);
	mtx_unlock(&m);
	EXPECT_EQ(turnstile_lookup(&m.lock_object), nullptr);
	EXPECT_EQ(fake::td(k)->td_turnstile, own);
	EXPECT_TRUE(LIST_EMPTY(&curthread->td_contested));
	fake::run();
	EXPECT_TRUE(fake::done(k));
}

TEST_F(Turnstile, BroadcastHandsSparesFirstAndTheLocksOwnLast)
{
	struct mtx m;
	std::vector<fake::KThread *> ks;
	mtx_init(&m, "three", nullptr, MTX_DEF);
	mtx_lock(&m);
	const int pri[] = {160, 140, 150};
	for (int p : pri)
		ks.push_back(fake::spawn("w", p, [&] {
			mtx_lock(&m);
			mtx_unlock(&m);
		}));
	fake::run();
	struct turnstile *ts = turnstile_lookup(&m.lock_object);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(count_free(ts), 2);
	// Sorted by priority, better first.
	std::vector<int> order;
	struct thread *td;
	TAILQ_FOREACH(td, &ts->ts_blocked[TS_EXCLUSIVE_QUEUE], td_lockq)
		order.push_back(td->td_priority);
	EXPECT_EQ(order, (std::vector<int>{140, 150, 160}));
	EXPECT_EQ(turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE)->td_priority, 140);
	EXPECT_EQ(turnstile_empty_queue(ts, TS_SHARED_QUEUE), 1);

	std::set<struct turnstile *> spares;
	struct turnstile *t;
	LIST_FOREACH(t, &ts->ts_free, ts_hash)
		spares.insert(t);

	turnstile_lock(&m.lock_object);
	turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
	std::vector<struct thread *> woken;
	TAILQ_FOREACH(td, &ts->ts_pending, td_lockq)
		woken.push_back(td);
	ASSERT_EQ(woken.size(), 3u);
	EXPECT_TRUE(spares.count(woken[0]->td_turnstile));
	EXPECT_TRUE(spares.count(woken[1]->td_turnstile));
	EXPECT_NE(woken[0]->td_turnstile, woken[1]->td_turnstile);
	EXPECT_EQ(woken[2]->td_turnstile, ts);
	EXPECT_EQ(turnstile_lookup(&m.lock_object), nullptr);
	m.mtx_lock = MTX_UNOWNED;
	turnstile_unpend_queue(ts, TS_EXCLUSIVE_QUEUE);
	for (auto w : woken)
		EXPECT_TRUE(TD_ON_RUNQ(w));
	EXPECT_EQ(fake::run(), 0);
}

// H blocks on m2 held by M, which is blocked on m1 held by L, which is
// blocked on gate held by thread 0: all three owners get H's priority.
// When they release, each falls back to the best waiter of what it still
// owns, or to its base priority.
TEST_F(Turnstile, PriorityPropagatesThroughAChainOfOwners)
{
	struct mtx gate, m1, m2, m3;
	int l_after_m1 = -1, l_after_m3 = -1, m_after_m2 = -1;
	mtx_init(&gate, "gate", nullptr, MTX_DEF);
	mtx_init(&m1, "m1", nullptr, MTX_DEF);
	mtx_init(&m2, "m2", nullptr, MTX_DEF);
	mtx_init(&m3, "m3", nullptr, MTX_DEF);
	mtx_lock(&gate);

	auto L = fake::spawn("L", 200, [&] {
		mtx_lock(&m1);
		mtx_lock(&m3);
		mtx_lock(&gate);
		mtx_unlock(&gate);
		mtx_unlock(&m1);
		l_after_m1 = curthread->td_priority;
		mtx_unlock(&m3);
		l_after_m3 = curthread->td_priority;
	});
	fake::run();
	auto M = fake::spawn("M", 150, [&] {
		mtx_lock(&m2);
		mtx_lock(&m1);
		mtx_unlock(&m1);
		mtx_unlock(&m2);
		m_after_m2 = curthread->td_priority;
	});
	fake::run();
	EXPECT_EQ(fake::td(L)->td_priority, 150);
	EXPECT_EQ(thread0.td_priority, 100); // already better than 150
	auto W = fake::spawn("W", 120, [&] {
		mtx_lock(&m3);
		mtx_unlock(&m3);
	});
	fake::run();
	EXPECT_EQ(fake::td(L)->td_priority, 120);
	EXPECT_EQ(thread0.td_priority, 100);
	auto H = fake::spawn("H", 50, [&] {
		mtx_lock(&m2);
		mtx_unlock(&m2);
	});
	fake::run();
	EXPECT_EQ(fake::td(M)->td_priority, 50);
	EXPECT_EQ(fake::td(L)->td_priority, 50);
	EXPECT_EQ(thread0.td_priority, 50);
	EXPECT_TRUE(fake::td(M)->td_flags & TDF_BORROWING);
	EXPECT_TRUE(thread0.td_flags & TDF_BORROWING);
	EXPECT_EQ(fake::td(M)->td_base_pri, 150);
	EXPECT_EQ(fake::td(L)->td_base_pri, 200);

	mtx_unlock(&gate);
	EXPECT_EQ(thread0.td_priority, 100);
	EXPECT_FALSE(thread0.td_flags & TDF_BORROWING);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(l_after_m1, 120); // W still waits on m3
	EXPECT_EQ(l_after_m3, 200);
	EXPECT_EQ(m_after_m2, 150);
	for (auto k : {L, M, W, H})
		EXPECT_EQ(fake::panic_of(k), "");
}

TEST_F(Turnstile, AdjustResortsAndPropagatesARaisedWaiter)
{
	struct mtx m;
	std::vector<int> order;
	mtx_init(&m, "adj", nullptr, MTX_DEF);
	mtx_lock(&m);
	auto a = fake::spawn("a", 150, [&] { mtx_lock(&m); mtx_unlock(&m); });
	auto b = fake::spawn("b", 160, [&] { mtx_lock(&m); mtx_unlock(&m); });
	fake::run();
	struct turnstile *ts = turnstile_lookup(&m.lock_object);
	EXPECT_EQ(turnstile_head_queue(ts, 0), fake::td(a));
	// b's priority is raised while it waits: it moves to the head and
	// lends the new priority to the owner.
	mtx_lock_spin(&sched_lock);
	sched_prio(fake::td(b), 60);
	mtx_unlock_spin(&sched_lock);
	EXPECT_EQ(turnstile_head_queue(ts, 0), fake::td(b));
	EXPECT_EQ(thread0.td_priority, 60);
	struct thread *td;
	TAILQ_FOREACH(td, &ts->ts_blocked[0], td_lockq)
		order.push_back(td->td_priority);
	EXPECT_EQ(order, (std::vector<int>{60, 150}));
	mtx_unlock(&m);
	EXPECT_EQ(thread0.td_priority, 100);
	EXPECT_EQ(fake::run(), 0);
}

// A waiter whose priority changes moves only when it passes a neighbour:
// among equal priorities the earlier arrival stays ahead, and one that
// becomes the worst goes to the tail.
TEST_F(Turnstile, AdjustKeepsArrivalOrderAmongEquals)
{
	struct Case {
		const char *what;
		std::vector<int> pri; // the waiters in arrival order
		int who;              // the one whose priority changes
		int to;
		std::vector<int> want; // arrival numbers, head first
	} cases[] = {
	    {"worse, equal to the next", {150, 155, 160, 160}, 1, 160, {0, 1, 2, 3}},
	    {"worse, past equals", {150, 155, 160, 165, 165}, 1, 165, {0, 2, 3, 4, 1}},
	    {"worse than every other", {150, 155, 160}, 0, 170, {1, 2, 0}},
	    {"better, equal to the one before", {150, 155, 160}, 1, 150, {0, 1, 2}},
	    {"better than every other", {150, 155, 160}, 2, 140, {2, 0, 1}},
	    {"better, past equals", {150, 150, 160}, 2, 150, {0, 1, 2}},
	    {"the last, better than the one before", {150, 155, 160}, 2, 152, {0, 2, 1}},
	    // Unchanged: only the order the waiters queued in.
	    {"queued behind equals, ahead of worse", {160, 150, 150}, 0, 160, {1, 2, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		struct mtx m;
		mtx_init(&m, "order", nullptr, MTX_DEF);
		mtx_lock(&m);
		std::vector<fake::KThread *> ks;
		for (size_t i = 0; i < c.pri.size(); i++) {
			ks.push_back(fake::spawn("w", c.pri[i], [&] {
				mtx_lock(&m);
				mtx_unlock(&m);
			}));
			fake::run(); // one at a time: arrival order is spawn order
		}
		struct turnstile *ts = turnstile_lookup(&m.lock_object);
		ASSERT_NE(ts, nullptr);
		mtx_lock_spin(&sched_lock);
		sched_prio(fake::td(ks[c.who]), (u_char)c.to);
		mtx_unlock_spin(&sched_lock);
		std::vector<int> got;
		struct thread *td;
		TAILQ_FOREACH(td, &ts->ts_blocked[TS_EXCLUSIVE_QUEUE], td_lockq) {
			for (size_t i = 0; i < ks.size(); i++)
				if (fake::td(ks[i]) == td)
					got.push_back((int)i);
		}
		EXPECT_EQ(got, c.want);
		mtx_unlock(&m);
		EXPECT_EQ(fake::run(), 0);
	}
}

// The first waiter of a turnstile is the better of the two queue heads,
// so a blocked reader keeps its priority lent to the writer that owns the
// lock while the writer gives up another lock.
TEST_F(Turnstile, ABlockedReaderStaysLentAcrossAnotherRelease)
{
	struct lock_object lo = {};
	struct mtx m;
	lock_init(&lo, &lock_class_rw, "rd", nullptr, 0);
	mtx_init(&m, "other", nullptr, MTX_DEF);
	mtx_lock(&m);
	auto r = fake::spawn("reader", 60, [&] {
		turnstile_lock(&lo);
		turnstile_wait_queue(&lo, &thread0, TS_SHARED_QUEUE);
	});
	fake::run();
	EXPECT_EQ(thread0.td_priority, 60);
	auto w = fake::spawn("w", 150, [&] { mtx_lock(&m); mtx_unlock(&m); });
	fake::run();
	mtx_unlock(&m); // recomputes what thread 0 is lent
	EXPECT_EQ(thread0.td_priority, 60);
	EXPECT_EQ(fake::run(), 1); // the reader still waits
	struct turnstile *ts = turnstile_lookup(&lo);
	ASSERT_NE(ts, nullptr);
	turnstile_lock(&lo);
	turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
	turnstile_unpend_queue(ts, TS_SHARED_QUEUE);
	EXPECT_EQ(thread0.td_priority, 100);
	EXPECT_EQ(fake::run(), 0);
	(void)r;
	(void)w;
}

TEST_F(Turnstile, AnOwnerAsleepIsFatal)
{
	struct mtx m;
	int chan;
	mtx_init(&m, "held", nullptr, MTX_DEF);
	auto sleeper = fake::spawn("sleeper", 150, [&] {
		mtx_lock(&m);
		msleep(&chan, nullptr, 0, "nap", 0);
	});
	fake::run();
	EXPECT_TRUE(TD_IS_SLEEPING(fake::td(sleeper)));
	auto victim = fake::spawn("victim", 100, [&] { mtx_lock(&m); });
	fake::run();
	EXPECT_EQ(fake::panic_of(victim), "sleeping thread");
	char want[128];
	snprintf(want, sizeof(want),
		 "Sleeping thread (tid %d, pid %d) owns a non-sleepable lock\n",
		 fake::td(sleeper)->td_tid, fake::td(sleeper)->td_proc->p_pid);
	EXPECT_NE(fake::console.find(want), std::string::npos);
}

TEST_F(Turnstile, NullOwnerOnTheSharedQueueIsCounted)
{
	struct lock_object lo = {};
	lock_init(&lo, &lock_class_rw, "anon", nullptr, 0);
	u_int before = turnstile_nullowners;
	auto k = fake::spawn("reader", 150, [&] {
		turnstile_lock(&lo);
		turnstile_wait_queue(&lo, nullptr, TS_SHARED_QUEUE);
	});
	fake::run();
	EXPECT_EQ(turnstile_nullowners, before + 1);
	struct turnstile *ts = turnstile_lookup(&lo);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(ts->ts_owner, nullptr);
	EXPECT_EQ(turnstile_head_queue(ts, TS_SHARED_QUEUE), fake::td(k));
	turnstile_lock(&lo);
	EXPECT_EQ(turnstile_signal_queue(ts, TS_SHARED_QUEUE), 1);
	EXPECT_EQ(fake::td(k)->td_turnstile, ts);
	EXPECT_EQ(turnstile_lookup(&lo), nullptr); // it left the chain
	turnstile_unpend_queue(ts, TS_SHARED_QUEUE);
	EXPECT_EQ(fake::run(), 0);
}

TEST_F(Turnstile, OnlySharedWaitsWithoutAnOwnerAreCounted)
{
	struct Case {
		bool owned;
		int queue;
		u_int counted;
	} cases[] = {
	    {false, TS_SHARED_QUEUE, 1},
	    {true, TS_SHARED_QUEUE, 0},
	    {false, TS_EXCLUSIVE_QUEUE, 0},
	    {true, TS_EXCLUSIVE_QUEUE, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "owned " << c.owned << " queue " << c.queue);
		struct lock_object lo = {};
		lock_init(&lo, &lock_class_rw, "count", nullptr, 0);
		u_int before = turnstile_nullowners;
		fake::spawn("w", 150, [&] {
			turnstile_lock(&lo);
			turnstile_wait_queue(&lo, c.owned ? &thread0 : nullptr, c.queue);
		});
		fake::run();
		EXPECT_EQ(turnstile_nullowners - before, c.counted);
		struct turnstile *ts = turnstile_lookup(&lo);
		ASSERT_NE(ts, nullptr);
		turnstile_lock(&lo);
		EXPECT_EQ(turnstile_signal_queue(ts, c.queue), 1);
		turnstile_unpend_queue(ts, c.queue);
		EXPECT_EQ(fake::run(), 0);
	}
}

TEST_F(Turnstile, SignalGivesASpareWhileOthersWait)
{
	struct lock_object lo = {};
	lock_init(&lo, &lock_class_mtx_sleep, "sig", nullptr, 0);
	std::vector<fake::KThread *> ks;
	for (int i = 0; i < 2; i++)
		ks.push_back(fake::spawn("w", 150, [&] {
			turnstile_lock(&lo);
			turnstile_wait_queue(&lo, &thread0, TS_EXCLUSIVE_QUEUE);
		}));
	fake::run();
	struct turnstile *ts = turnstile_lookup(&lo);
	turnstile_lock(&lo);
	EXPECT_EQ(count_free(ts), 1);
	EXPECT_EQ(turnstile_signal_queue(ts, 0), 0);
	EXPECT_NE(fake::td(ks[0])->td_turnstile, ts);
	EXPECT_NE(fake::td(ks[0])->td_turnstile, nullptr);
	EXPECT_EQ(count_free(ts), 0); // the spare left the free list
	EXPECT_EQ(turnstile_lookup(&lo), ts);
	EXPECT_EQ(turnstile_signal_queue(ts, 0), 1);
	EXPECT_EQ(fake::td(ks[1])->td_turnstile, ts);
	turnstile_unpend_queue(ts, 0);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(thread0.td_priority, 100);
}

// The waiter is interrupted just after it released the chain lock and
// before it switched away; a release in that window wakes it, and it
// returns without sleeping.
TEST_F(Turnstile, WokenInTheWindowDoesNotBlock)
{
	struct mtx m;
	bool got = false;
	mtx_init(&m, "window", nullptr, MTX_DEF);
	mtx_lock(&m);
	auto k = fake::spawn("w", 150, [&] {
		struct thread *me = curthread;
		int nest = 0;
		// Interrupt at the end of the outermost section: that is the
		// release of the chain lock inside turnstile_wait_queue.
		fake::at_critical_exit(me, [&] {
			nest = me->td_critnest;
			EXPECT_EQ(me->td_turnstile, nullptr); // on the queue
			EXPECT_FALSE(TD_ON_LOCK(me));          // not yet blocked
			// The owner releases it now (as _mtx_unlock_sleep).
			turnstile_lock(&m.lock_object);
			struct turnstile *ts = turnstile_lookup(&m.lock_object);
			turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
			m.mtx_lock = MTX_UNOWNED;
			turnstile_unpend_queue(ts, TS_EXCLUSIVE_QUEUE);
			EXPECT_TRUE(me->td_flags & TDF_TSNOBLOCK);
		});
		int sw = me->td_swvoltick;
		mtx_lock(&m);
		got = mtx_owned(&m);
		EXPECT_EQ(me->td_swvoltick, sw); // never switched away
		EXPECT_FALSE(me->td_flags & TDF_TSNOBLOCK);
		EXPECT_NE(me->td_turnstile, nullptr);
		mtx_unlock(&m);
		(void)nest;
	});
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(got);
	EXPECT_EQ(fake::panic_of(k), "");
}

} // namespace
