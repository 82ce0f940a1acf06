// Reader/writer locks. Holders never sleep here: a thread
// that must hold a lock for a while blocks on a gate mutex instead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

// Each case drives one lock from the test thread and, where it needs rivals, spawns threads that
// make progress only inside fake::run(). The checks read the raw lock word. In read mode bit 0 is
// set, each reader adds 0x10 and a queued writer adds 4, so 0x35 is three readers with a writer
// waiting, and 1 is unlocked. Under a writer the word is the owner's thread pointer plus flag
// bits.
class Rw : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		// Drops Giant, so that the test thread enters the case without it.
		mtx_unlock(&Giant);
		fake::console.clear();
		// Zeroed first because init keeps flag bits already in the object, as InitFlags shows with
		// LO_QUIET.
		memset(&rw, 0, sizeof(rw));
		rw_init(&rw, "rwl");
		// The test thread holds every gate, so a spawned thread that locks one blocks there until
		// the case unlocks it.
		for (auto &g : gate) {
			mtx_init(&g, "gate", nullptr, MTX_DEF);
			mtx_lock(&g);
		}
	}
	// Claiming and disowning turnstiles gave back every spin lock.
	void TearDown() override
	{
		EXPECT_EQ(fake::spin_leaks, 0);
		EXPECT_EQ(fake::unowned_unlocks, 0);
		EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
	}
	struct rwlock rw;
	struct mtx gate[4];
};

// The word of a lock this thread holds for writing, with no waiters and no recursion.
uintptr_t self() { return (uintptr_t)curthread; }

TEST_F(Rw, InitFlags)
{
	// The class bits are masked out here and checked through LOCK_CLASS instead.
	EXPECT_EQ(rw.lock_object.lo_flags & ~LO_CLASSMASK,
		  LO_INITIALIZED | 0x280000u | LO_WITNESS);
	EXPECT_EQ(LOCK_CLASS(&rw.lock_object), &lock_class_rw);
	EXPECT_EQ(rw.rw_lock, 1u);
	struct rwlock r;
	memset(&r, 0, sizeof(r));
	r.lock_object.lo_flags = LO_QUIET; // not cleared first
	rw_init_flags(&r, "f", RW_DUPOK | RW_NOWITNESS | RW_RECURSE | RW_SLEEPABLE);
	// LO_WITNESS is absent, unlike above, because RW_NOWITNESS was passed.
	EXPECT_EQ(r.lock_object.lo_flags & ~LO_CLASSMASK,
		  LO_INITIALIZED | 0x280000u | LO_QUIET | LO_DUPOK | 0x10u |
		      LO_SLEEPABLE);
	rw_destroy(&r);
	EXPECT_EQ(r.rw_lock, 6u);
	EXPECT_FALSE(rw_initialized(&r));
}

// The sole reader upgrades although a writer waits: it becomes the
// owner of the waiters' turnstile, and its release lets the writer in.
TEST_F(Rw, SoleReaderUpgradesPastAWaitingWriter)
{
	std::vector<std::string> trace;
	rw_rlock(&rw);
	auto w = fake::spawn("w", 150, [&] {
		rw_wlock(&rw);
		trace.push_back("writer");
		rw_wunlock(&rw);
	});
	fake::run();
	EXPECT_EQ(rw.rw_lock, 0x15u);
	ASSERT_EQ(1, rw_try_upgrade(&rw));
	// The upgrade swaps the reader's 0x11 for the thread pointer but carries the 4 over. Without
	// that bit the later release would not know that a writer has to be woken.
	EXPECT_EQ(rw.rw_lock, (uintptr_t)curthread | 0x4);
	struct turnstile *ts = turnstile_lookup(&rw.lock_object);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(ts->ts_owner, curthread);
	trace.push_back("upgraded");
	rw_wunlock(&rw);
	fake::run();
	EXPECT_TRUE(fake::done(w));
	EXPECT_EQ(trace, (std::vector<std::string>{"upgraded", "writer"}));
}

// Three readers park on their gates while holding the lock, and each gate opened takes 0x10 off
// the word: 0x35, 0x25, 0x15. Only the last release touches the waiting writer.
TEST_F(Rw, LastReaderWakesTheWriter)
{
	uintptr_t after_last = 0, writer_word = 0;
	// The index is captured by value, since the threads first run after the loop has ended.
	for (int i = 0; i < 3; i++)
		fake::spawn("r", 150, [&, i] {
			rw_rlock(&rw);
			mtx_lock(&gate[i]);
			mtx_unlock(&gate[i]);
			rw_runlock(&rw);
			// Read between the last release and the woken writer's turn. The expected 1 shows that
			// the lock is freed, not handed over: the writer has to take it itself.
			if (i == 2)
				after_last = rw.rw_lock;
		});
	fake::run();
	EXPECT_EQ(rw.rw_lock, 0x31u);
	auto w = fake::spawn("w", 150, [&] {
		rw_wlock(&rw);
		writer_word = rw.rw_lock;
		rw_wunlock(&rw);
	});
	fake::run();
	EXPECT_EQ(rw.rw_lock, 0x35u);
	struct turnstile *ts = turnstile_lookup(&rw.lock_object);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(ts->ts_owner, nullptr); // readers hold it: no owner
	EXPECT_EQ(turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE), fake::td(w));
	mtx_unlock(&gate[0]);
	fake::run();
	EXPECT_EQ(rw.rw_lock, 0x25u);
	mtx_unlock(&gate[1]);
	fake::run();
	EXPECT_EQ(rw.rw_lock, 0x15u);
	mtx_unlock(&gate[2]);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(after_last, 1u);
	// No waiter bit remains, as the only waiter is now the owner.
	EXPECT_EQ(writer_word, (uintptr_t)fake::td(w));
	EXPECT_EQ(rw.rw_lock, 1u);
}

TEST_F(Rw, WriterReleasePrefersReadersAndKeepsTheWritersBit)
{
	std::vector<std::string> trace;
	rw_wlock(&rw);
	for (int i = 0; i < 2; i++)
		fake::spawn("r", 150, [&, i] {
			rw_rlock(&rw);
			trace.push_back("r" + std::to_string(i));
			rw_runlock(&rw);
		});
	auto w = fake::spawn("w", 150, [&] {
		rw_wlock(&rw);
		trace.push_back("w");
		rw_wunlock(&rw);
	});
	fake::run();
	EXPECT_EQ(rw.rw_lock, self() | RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS);
	rw_wunlock(&rw);
	// Unlocked (1) with the writer's bit (4) kept. The writer still sleeps on the turnstile, and
	// this bit is what makes the last reader's release wake it.
	EXPECT_EQ(rw.rw_lock, 5u);
	EXPECT_TRUE(TD_ON_LOCK(fake::td(w)));
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{"r0", "r1", "w"}));
	EXPECT_EQ(rw.rw_lock, 1u);
}

TEST_F(Rw, WriterAtFiveClaimsTheTurnstile)
{
	rw_wlock(&rw);
	auto r = fake::spawn("r", 150, [&] { rw_rlock(&rw); rw_runlock(&rw); });
	auto w = fake::spawn("w", 60, [&] { rw_wlock(&rw); rw_wunlock(&rw); });
	fake::run();
	// A lower number is the better priority, so the writer's 60 improves on this thread's 100
	// while the reader's 150 would not.
	EXPECT_EQ(thread0.td_priority, 60); // lent by the writer
	rw_wunlock(&rw);
	EXPECT_EQ(rw.rw_lock, 5u);
	EXPECT_EQ(thread0.td_priority, 100);
	struct turnstile *ts = turnstile_lookup(&rw.lock_object);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(ts->ts_owner, nullptr);
	// Before the woken reader runs, we take it again at word 5.
	rw_wlock(&rw);
	// The bit stays because the writer is still queued, and the new owner must claim the turnstile
	// to be lent that writer's priority.
	EXPECT_EQ(rw.rw_lock, self() | RW_LOCK_WRITE_WAITERS);
	EXPECT_EQ(ts->ts_owner, curthread);
	EXPECT_EQ(thread0.td_priority, 60); // the best waiter's
	rw_wunlock(&rw);
	EXPECT_EQ(thread0.td_priority, 100);
	EXPECT_EQ(fake::run(), 0);
	(void)r;
	(void)w;
}

TEST_F(Rw, DowngradeLeavesNoOwner)
{
	rw_wlock(&rw);
	rw_downgrade(&rw);
	EXPECT_EQ(rw.rw_lock, 0x11u);
	rw_runlock(&rw);

	rw_wlock(&rw);
	auto w = fake::spawn("w", 150, [&] { rw_wlock(&rw); rw_wunlock(&rw); });
	fake::run();
	struct turnstile *ts = turnstile_lookup(&rw.lock_object);
	EXPECT_EQ(ts->ts_owner, curthread);
	rw_downgrade(&rw);
	EXPECT_EQ(rw.rw_lock, 0x15u);
	EXPECT_EQ(ts->ts_owner, nullptr);
	// The thread's list of contested turnstiles must be empty too, or it would go on being lent
	// priority for a lock it merely reads.
	EXPECT_TRUE(LIST_EMPTY(&curthread->td_contested));
	rw_runlock(&rw);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(w));

	// With readers waiting they are woken.
	rw_wlock(&rw);
	int got = 0;
	fake::spawn("r", 150, [&] { rw_rlock(&rw); got = 1; rw_runlock(&rw); });
	fake::run();
	rw_downgrade(&rw);
	// One reader, not two: the woken thread has yet to run and take its own share.
	EXPECT_EQ(rw.rw_lock, 0x11u);
	fake::run();
	// The reader got in and out while this thread still held its read lock.
	EXPECT_EQ(got, 1);
	rw_runlock(&rw);
	EXPECT_EQ(rw.rw_lock, 1u);
}

// A writer lent a waiting writer's priority gives it back when it
// downgrades: as a reader it no longer owns the waiters' turnstile.
TEST_F(Rw, DowngradeGivesBackTheLentPriority)
{
	ASSERT_EQ(thread0.td_priority, 100);
	rw_wlock(&rw);
	auto w = fake::spawn("w", 60, [&] { rw_wlock(&rw); rw_wunlock(&rw); });
	fake::run();
	EXPECT_EQ(thread0.td_priority, 60);
	rw_downgrade(&rw);
	EXPECT_EQ(thread0.td_priority, 100);
	rw_runlock(&rw);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(w));
}

TEST_F(Rw, TryLocksAndRecursion)
{
	EXPECT_EQ(rw_try_rlock(&rw), 1);
	EXPECT_EQ(rw_try_rlock(&rw), 1);
	EXPECT_EQ(rw.rw_lock, 0x21u);
	// Two readers hold the lock, so neither can become the sole owner; after one release the same
	// call succeeds.
	EXPECT_EQ(rw_try_upgrade(&rw), 0);
	rw_runlock(&rw);
	EXPECT_EQ(rw_try_wlock(&rw), 0);
	EXPECT_EQ(rw_try_upgrade(&rw), 1);
	EXPECT_EQ(rw.rw_lock, self());
	EXPECT_TRUE(rw_wowned(&rw));
	EXPECT_EQ(rw_try_rlock(&rw), 0);
	EXPECT_EQ(rw_try_wlock(&rw), 0); // no RW_RECURSE
	rw_wlock(&rw);                   // the hard path recurses
	EXPECT_EQ(rw.rw_lock, self() | RW_LOCK_RECURSED);
	EXPECT_THROW(rw_downgrade(&rw), fake::Panic);
	// Clears the mark left by the caught panic, so the rest of the case runs as in a live kernel.
	panicstr = nullptr;
	rw_wunlock(&rw);
	EXPECT_EQ(rw.rw_lock, self());
	rw_wunlock(&rw);
	EXPECT_EQ(rw.rw_lock, 1u);

	struct rwlock r;
	rw_init_flags(&r, "rec", RW_RECURSE);
	rw_wlock(&r);
	EXPECT_EQ(rw_try_wlock(&r), 1);
	// Counts only the extra acquisitions: two write locks give 1.
	EXPECT_EQ(r.rw_recurse, 1u);
	// Marked recursed, so that the first release only counts down.
	EXPECT_EQ(r.rw_lock, self() | RW_LOCK_RECURSED);
	rw_wunlock(&r);
	EXPECT_TRUE(rw_wowned(&r));
	EXPECT_EQ(r.rw_lock, self());
	EXPECT_EQ(r.rw_recurse, 0u);
	rw_wunlock(&r);
	EXPECT_EQ(r.rw_lock, 1u);
}

// The same priority 50 waiter is queued twice. A writer's word names a thread to lend to, while a
// reader's word is only a count.
TEST_F(Rw, ReaderLendsNothingWriterOwnerGetsPriority)
{
	rw_wlock(&rw);
	fake::spawn("h", 50, [&] { rw_rlock(&rw); rw_runlock(&rw); });
	fake::run();
	EXPECT_EQ(thread0.td_priority, 50);
	rw_wunlock(&rw);
	EXPECT_EQ(thread0.td_priority, 100);
	EXPECT_EQ(fake::run(), 0);

	rw_rlock(&rw);
	fake::spawn("h", 50, [&] { rw_wlock(&rw); rw_wunlock(&rw); });
	fake::run();
	EXPECT_EQ(thread0.td_priority, 100); // readers are not tracked
	rw_runlock(&rw);
	EXPECT_EQ(fake::run(), 0);
}

TEST_F(Rw, Show)
{
	// Clears the console first, so the returned text is this one dump.
	auto show = [&] {
		fake::console.clear();
		db_show_rwlock(&rw.lock_object);
		return fake::console;
	};
	EXPECT_EQ(show(), " state: UNLOCKED\n waiters: none\n");
	rw_rlock(&rw);
	rw_rlock(&rw);
	EXPECT_EQ(show(), " state: RLOCK: 2 locks\n waiters: none\n");
	fake::spawn("w", 150, [&] { rw_wlock(&rw); rw_wunlock(&rw); });
	fake::run();
	EXPECT_EQ(show(), " state: RLOCK: 2 locks\n waiters: writers\n");
	rw_runlock(&rw);
	rw_runlock(&rw);
	fake::run();
	rw_wlock(&rw);
	rw_wlock(&rw);
	fake::spawn("r", 150, [&] { rw_rlock(&rw); rw_runlock(&rw); });
	fake::run();
	char want[256];
	snprintf(want, sizeof(want),
		 " state: WLOCK: %p (tid 0, pid 0, \"swapper\")\n recursed: 1\n"
		 " waiters: readers\n",
		 (void *)curthread);
	EXPECT_EQ(show(), want);
	rw_wunlock(&rw);
	rw_wunlock(&rw);
	// Lets the waiting reader finish, since a lock must be free before it is destroyed.
	fake::run();
	rw_destroy(&rw);
	EXPECT_EQ(show(), " state: DESTROYED\n");
}

// An assertion that holds returns quietly and one that fails panics. RA_LOCKED is met by a write
// hold, while RA_WLOCKED refuses a read hold.
TEST_F(Rw, Assert)
{
	rw_assert(&rw, RA_UNLOCKED);
	EXPECT_THROW(rw_assert(&rw, RA_LOCKED), fake::Panic);
	panicstr = nullptr;
	rw_rlock(&rw);
	rw_assert(&rw, RA_RLOCKED);
	EXPECT_THROW(rw_assert(&rw, RA_WLOCKED), fake::Panic);
	panicstr = nullptr;
	rw_runlock(&rw);
	rw_wlock(&rw);
	rw_assert(&rw, RA_WLOCKED);
	rw_assert(&rw, RA_LOCKED);
	rw_wunlock(&rw);
}

} // namespace
