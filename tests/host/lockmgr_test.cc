// lockmgr locks: modes, upgrades, recursion, draining and
// the preference for exclusive requests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Runs each kind of lockmgr request against a fresh lock and checks the return value together with
// the lock's flags, counts and recorded holder. Contention is played out with threads started by
// fake::spawn, which proceed when the test calls fake::run and park on the channels in go until
// wakeup names them. A result variable starts at -1, so a value still at -1 after a run means the
// call has not returned. Set-up resets the fakes before it initialises the lock, and tear-down
// looks just at the interlock, so a case may end with lk still held.
class Lockmgr : public ::testing::Test {
protected:
	// The test thread must own Giant once the locks are reset, because it is unlocked here and the
	// cases run without it. The lock gets no timeout and no flags, so a case that needs either
	// sets lk_timo or calls lockinit again.
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		fake::console.clear();
		lockinit(&lk, PVM, "lkwait", 0, 0);
	}
	// Every path took the interlock it gave back, and gave back every
	// interlock it took.
	void TearDown() override
	{
		EXPECT_EQ(fake::unowned_unlocks, 0);
		EXPECT_TRUE(mtx_unowned(lk.lk_interlock));
	}
	// The default argument is evaluated at each call, so inside a spawned thread curthread is that
	// thread and not the test's own.
	int lm(u_int flags, struct thread *td = curthread)
	{
		return lockmgr(&lk, flags, nullptr, td);
	}
	// Returns the panic's text, or an empty string when f does not panic, so a comparison with the
	// expected message fails in that case too.
	std::string panic_msg(std::function<void()> f)
	{
		std::string m;
		try {
			f();
		} catch (const fake::Panic &p) {
			m = p.what();
		}
		// While panicstr is set lockmgr returns 0 and locks nothing, so a leftover value would
		// make the rest of the case succeed without touching the lock.
		panicstr = nullptr;
		// The panic left the interlock held.
		if (mtx_owned(lk.lk_interlock))
			mtx_unlock(lk.lk_interlock);
		return m;
	}
	struct lock lk;
};

// Only the addresses serve, as sleep channels; the values are not read. Separate elements let a
// test wake one sleeper and leave another parked.
int go[4];

TEST_F(Lockmgr, InitTakesPoolInterlocksRoundRobin)
{
	struct lock a, b;
	// The flags mix two that lockinit keeps with bits it must drop: lk_flags ends up as just
	// LK_CANRECURSE | LK_NOWAIT.
	lockinit(&a, PVM | PCATCH, "a", 7, LK_CANRECURSE | LK_NOWAIT | 0x1000 | 0x3);
	lockinit(&b, PVM, "b", 0, 0);
	struct mtx *ary = mtxpool_lockbuilder->mtx_pool_ary;
	// The mask makes the index wrap within 128 entries: if a has entry 5, b has 6, and if a has
	// 127, b has (127 + 1) & 127 = 0.
	EXPECT_EQ(b.lk_interlock, &ary[((a.lk_interlock - ary) + 1) & 127]);
	EXPECT_EQ(a.lk_flags, LK_CANRECURSE | LK_NOWAIT);
	EXPECT_EQ(a.lk_prio, PVM | PCATCH);
	EXPECT_EQ(a.lk_timo, 7);
	EXPECT_STREQ(a.lk_wmesg, "a");
	EXPECT_EQ(a.lk_lockholder, LK_NOPROC);
	EXPECT_EQ(a.lk_newlock, nullptr);
	EXPECT_EQ(lockcount(&a), 0);
	lockdestroy(&a);
}

TEST_F(Lockmgr, SharedExclusiveAndStatus)
{
	EXPECT_EQ(lockstatus(&lk, curthread), 0);
	EXPECT_EQ(lm(LK_SHARED), 0);
	EXPECT_EQ(lm(LK_SHARED), 0);
	// One thread's two shared requests count as two, so it takes two releases before
	// LK_SHARE_NONZERO clears.
	EXPECT_EQ(lk.lk_sharecount, 2);
	EXPECT_EQ(lk.lk_flags, LK_SHARE_NONZERO);
	EXPECT_EQ(lockstatus(&lk, curthread), LK_SHARED);
	EXPECT_EQ(lockcount(&lk), 2);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	EXPECT_EQ(lk.lk_flags, 0);
	EXPECT_EQ(lm(LK_EXCLUSIVE), 0);
	EXPECT_EQ(lk.lk_flags, LK_HAVE_EXCL);
	EXPECT_EQ(lk.lk_lockholder, curthread);
	EXPECT_EQ(lockstatus(&lk, curthread), LK_EXCLUSIVE);
	EXPECT_EQ(lockstatus(&lk, nullptr), LK_EXCLUSIVE);
	// A zeroed thread is enough here, since the status depends on which thread is compared with
	// the holder.
	struct thread other = {};
	EXPECT_EQ(lockstatus(&lk, &other), LK_EXCLOTHER);
	EXPECT_EQ(lockstatus(&lk, &other), 8);
	EXPECT_EQ(lm(LK_DOWNGRADE), 0);
	EXPECT_EQ(lk.lk_sharecount, 1);
	EXPECT_EQ(lk.lk_flags, LK_SHARE_NONZERO);
	EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	EXPECT_EQ(lk.lk_flags, 0);
}

TEST_F(Lockmgr, ExclusiveHolderAskingForSharedDowngradesEverything)
{
	lockinit(&lk, PVM, "lk", 0, LK_CANRECURSE);
	EXPECT_EQ(lm(LK_EXCLUSIVE), 0);
	EXPECT_EQ(lm(LK_EXCLUSIVE), 0);
	EXPECT_EQ(lk.lk_exclusivecount, 2);
	// The holder's own shared request does not block on its exclusive hold. Both exclusive counts
	// become shares and the request adds one: 2 + 1 = 3.
	EXPECT_EQ(lm(LK_SHARED), 0);
	EXPECT_EQ(lk.lk_sharecount, 3);
	EXPECT_EQ(lk.lk_exclusivecount, 0);
	EXPECT_EQ(lk.lk_flags & LK_HAVE_EXCL, 0);
}

TEST_F(Lockmgr, RecursionRules)
{
	EXPECT_EQ(lm(LK_EXCLUSIVE), 0);
	EXPECT_EQ(panic_msg([&] { lm(LK_EXCLUSIVE); }), "lockmgr: locking against myself");
	// With LK_NOWAIT the same self-deadlock is reported as EBUSY instead of a panic.
	EXPECT_EQ(lm(LK_EXCLUSIVE | LK_NOWAIT), EBUSY);
	// The lock was initialised without LK_CANRECURSE, so this shows that the flag on a single
	// request is enough. The count goes to 2, and the first release leaves the thread as holder
	// with 1.
	EXPECT_EQ(lm(LK_EXCLUSIVE | LK_CANRECURSE), 0);
	EXPECT_EQ(lk.lk_exclusivecount, 2);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	EXPECT_EQ(lk.lk_exclusivecount, 1);
	EXPECT_EQ(lk.lk_lockholder, curthread);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	EXPECT_EQ(lk.lk_flags, 0);
	EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);

	// The kernel (null thread) may take it twice without recursion.
	EXPECT_EQ(lm(LK_EXCLUSIVE, nullptr), 0);
	// A null thread is recorded as LK_KERNPROC, and the release passes null again to match that
	// holder.
	EXPECT_EQ(lk.lk_lockholder, LK_KERNPROC);
	EXPECT_EQ(lm(LK_RELEASE, nullptr), 0);
}

TEST_F(Lockmgr, UpgradeWaitsForTheOtherSharer)
{
	int up = -1;
	fake::spawn("a", 150, [&] {
		lm(LK_SHARED);
		msleep(&go[0], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	auto u = fake::spawn("u", 150, [&] {
		lm(LK_SHARED);
		up = lm(LK_UPGRADE);
	});
	fake::run();
	EXPECT_EQ(up, -1);
	EXPECT_EQ(lk.lk_flags & LK_WANT_UPGRADE, LK_WANT_UPGRADE);
	// Two threads held shares; asking for the upgrade gave up u's own, so the 1 left belongs to a
	// and is what u waits for.
	EXPECT_EQ(lk.lk_sharecount, 1);
	EXPECT_EQ(lockwaiters(&lk), 1);
	wakeup(&go[0]);
	// The run returns how many threads are still unfinished, so 0 shows that both a and u came to
	// their end.
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(up, 0);
	EXPECT_EQ(lk.lk_lockholder, fake::td(u));
	EXPECT_EQ(lk.lk_exclusivecount, 1);
	EXPECT_EQ(lk.lk_flags, LK_HAVE_EXCL);
}

TEST_F(Lockmgr, UpgradeMisuseAndExclusiveUpgradeRace)
{
	// The panics must leave the lock's state as it was, because the same lock is used again
	// straight after each of them.
	EXPECT_EQ(panic_msg([&] { lm(LK_UPGRADE); }), "lockmgr: upgrade without shared");
	lm(LK_EXCLUSIVE);
	EXPECT_EQ(panic_msg([&] { lm(LK_UPGRADE); }), "lockmgr: upgrade exclusive lock");
	lm(LK_RELEASE);

	// Another upgrade is wanted: an exclusive upgrade loses at once.
	lm(LK_SHARED);
	lm(LK_SHARED);
	// Set by hand to stand for a pending upgrade, with no thread behind it, so it has to be
	// cleared by hand before the next upgrade.
	lk.lk_flags |= LK_WANT_UPGRADE;
	EXPECT_EQ(lm(LK_EXCLUPGRADE), EBUSY);
	// The failed request still costs its share, 2 down to 1. A caller that gets EBUSY from an
	// upgrade no longer has the hold it came with.
	EXPECT_EQ(lk.lk_sharecount, 1);
	lk.lk_flags &= ~LK_WANT_UPGRADE;
	EXPECT_EQ(lm(LK_UPGRADE | LK_NOWAIT), 0); // the sole sharer
	EXPECT_EQ(lk.lk_lockholder, curthread);
	lm(LK_RELEASE);

	lm(LK_SHARED);
	lm(LK_SHARED);
	EXPECT_EQ(lm(LK_UPGRADE | LK_NOWAIT), EBUSY); // another sharer remains
	EXPECT_EQ(lk.lk_sharecount, 1);
}

// The losing exclusive upgrade gives up the last shared reference: the
// upgrade that waits for it must be woken, or it sleeps forever.
TEST_F(Lockmgr, ExclusiveUpgradeLoserWakesTheWaitingUpgrade)
{
	int up = -1;
	lm(LK_SHARED);
	auto u = fake::spawn("u", 150, [&] {
		lm(LK_SHARED);
		up = lm(LK_UPGRADE);
	});
	fake::run();
	EXPECT_EQ(up, -1);
	EXPECT_EQ(lk.lk_flags & LK_WANT_UPGRADE, LK_WANT_UPGRADE);
	// The count was 2, fell to 1 when u began to upgrade, and falls to 0 here, which is the moment
	// u can proceed.
	EXPECT_EQ(lm(LK_EXCLUPGRADE), EBUSY);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(up, 0);
	EXPECT_EQ(lk.lk_lockholder, fake::td(u));
	EXPECT_EQ(lk.lk_flags, LK_HAVE_EXCL);
}

TEST_F(Lockmgr, SharedRequestsWaitBehindAnExclusiveOne)
{
	int b_got = -1;
	fake::spawn("a", 150, [&] {
		lm(LK_SHARED);
		msleep(&go[0], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	// Lets a take its share before w exists; otherwise w could get the lock at once and there
	// would be no waiting exclusive request to queue behind.
	fake::run();
	auto w = fake::spawn("w", 150, [&] {
		lm(LK_EXCLUSIVE);
		msleep(&go[1], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	fake::run();
	EXPECT_EQ(lk.lk_flags & LK_WANT_EXCL, LK_WANT_EXCL);
	auto b = fake::spawn("b", 150, [&] {
		b_got = lm(LK_SHARED);
		lm(LK_RELEASE);
	});
	fake::run();
	EXPECT_EQ(b_got, -1); // waits for the exclusive request
	// The kernel and a thread with deadlock treatment pass.
	EXPECT_EQ(lm(LK_SHARED, nullptr), 0);
	// Without this flag the request would queue behind w as b does. It is cleared again so that
	// the LK_NOWAIT request below is treated as an ordinary one.
	curthread->td_pflags |= TDP_DEADLKTREAT;
	EXPECT_EQ(lm(LK_SHARED), 0);
	curthread->td_pflags &= ~TDP_DEADLKTREAT;
	EXPECT_EQ(lm(LK_SHARED | LK_NOWAIT), EBUSY);
	// The shares are a's, the kernel's and this thread's; the refused request added none. The two
	// releases below leave a's alone, so waking a lets w in.
	EXPECT_EQ(lk.lk_sharecount, 3);
	lm(LK_RELEASE);
	lm(LK_RELEASE);
	wakeup(&go[0]);
	fake::run();
	EXPECT_EQ(lk.lk_lockholder, fake::td(w));
	// When w releases, b finally gets its share, and b's own release leaves the flags at 0.
	wakeup(&go[1]);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(b_got, 0);
	EXPECT_EQ(lk.lk_flags, 0);
	(void)b;
}

TEST_F(Lockmgr, NoWaitSleepFailAndTimeouts)
{
	fake::spawn("a", 150, [&] {
		lm(LK_EXCLUSIVE);
		msleep(&go[0], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	fake::run();
	EXPECT_EQ(lm(LK_EXCLUSIVE | LK_NOWAIT), EBUSY);
	EXPECT_EQ(lm(LK_SHARED | LK_NOWAIT), EBUSY);
	int sf = -1, to = -1;
	fake::spawn("sf", 150, [&] { sf = lm(LK_SHARED | LK_SLEEPFAIL); });
	fake::spawn("to", 150, [&] {
		struct lock *l = &lk;
		l->lk_timo = 5;
		// The lock's timeout of 5 ends only a sleep whose request carries LK_TIMELOCK. After five
		// ticks this thread has its error, while sf, without that flag, still sleeps.
		to = lm(LK_EXCLUSIVE | LK_TIMELOCK);
	});
	fake::run();
	fake::tick(5);
	fake::run();
	EXPECT_EQ(to, EWOULDBLOCK);
	EXPECT_EQ(sf, -1);
	wakeup(&go[0]);
	EXPECT_EQ(fake::run(), 0);
	// The lock was free by then, but LK_SLEEPFAIL makes a request that had to sleep return an
	// error instead of the lock.
	EXPECT_EQ(sf, ENOLCK); // slept, then failed
	EXPECT_EQ(lk.lk_flags, 0);
	EXPECT_EQ(lk.lk_waitcount, 0);
}

TEST_F(Lockmgr, DrainFreeLockAndDrainWaitingForAHolder)
{
	EXPECT_EQ(lm(LK_DRAIN), 0);
	EXPECT_EQ(lk.lk_flags, 0x140000);
	EXPECT_EQ(lk.lk_lockholder, curthread);
	EXPECT_EQ(lockstatus(&lk, curthread), LK_EXCLUSIVE);
	EXPECT_EQ(lockcount(&lk), 1);
	// The drain made this thread the holder, so draining again would mean waiting for itself.
	EXPECT_EQ(panic_msg([&] { lm(LK_DRAIN); }), "lockmgr: draining against myself");

	// Starts over with an unheld lock, as the first half left this one drained.
	lockinit(&lk, PVM, "lk", 0, 0);
	fake::spawn("a", 150, [&] {
		lm(LK_EXCLUSIVE);
		msleep(&go[0], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	fake::run();
	EXPECT_EQ(lm(LK_DRAIN | LK_NOWAIT), EBUSY);
	int d = -1;
	auto dr = fake::spawn("d", 150, [&] { d = lm(LK_DRAIN); });
	fake::run();
	// The drainer sleeps on the address of lk_flags, and LK_WAITDRAIN records that it is there.
	EXPECT_EQ(fake::td(dr)->td_wchan, &lk.lk_flags);
	EXPECT_TRUE(lk.lk_flags & LK_WAITDRAIN);
	wakeup(&go[0]);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(d, 0);
	EXPECT_EQ(lk.lk_flags, LK_DRAINING | LK_HAVE_EXCL);
	EXPECT_EQ(lk.lk_lockholder, fake::td(dr));
}

// A drain that has slept keeps the behaviour flags: a time-out gives the
// sleep's error and fail-after-sleep gives ENOLCK, and neither drains.
// An exclusive request that gives up clears its wanted bit and wakes the
// sharers that queued behind it, though the first sharer still holds.
TEST_F(Lockmgr, AnExclusiveRequestThatTimesOutLetsTheSharersIn)
{
	lk.lk_timo = 2;
	fake::spawn("a", 150, [&] {
		lm(LK_SHARED);
		msleep(&go[0], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	fake::run();
	int x = -1, s = -1;
	fake::spawn("x", 150, [&] { x = lm(LK_EXCLUSIVE | LK_TIMELOCK); });
	fake::run();
	EXPECT_EQ(lk.lk_flags & LK_WANT_EXCL, LK_WANT_EXCL);
	fake::spawn("s", 150, [&] {
		s = lm(LK_SHARED);
		lm(LK_RELEASE);
	});
	fake::run();
	EXPECT_EQ(s, -1); // behind the exclusive request
	fake::tick(2);
	EXPECT_EQ(fake::run(), 1); // only the first sharer is left
	EXPECT_EQ(x, EWOULDBLOCK);
	EXPECT_EQ(s, 0);
	// By now s has both taken and released its share, so the one left is a's.
	EXPECT_EQ(lk.lk_sharecount, 1);
	wakeup(&go[0]);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(lk.lk_flags, 0);
}

TEST_F(Lockmgr, DrainTimeoutAndSleepFail)
{
	lk.lk_timo = 3;
	fake::spawn("a", 150, [&] {
		lm(LK_SHARED);
		msleep(&go[0], nullptr, 0, "hold", 0);
		lm(LK_RELEASE);
	});
	fake::run();
	int timed = -1, failed = -1;
	fake::spawn("timed", 150, [&] { timed = lm(LK_DRAIN | LK_TIMELOCK); });
	fake::run();
	fake::tick(3);
	fake::run();
	EXPECT_EQ(timed, EWOULDBLOCK);
	// The timed-out drain must leave neither bit behind, since a still holds its share and the
	// next drain starts from this state.
	EXPECT_EQ(lk.lk_flags & (LK_DRAINING | LK_HAVE_EXCL), 0);
	fake::spawn("failed", 150, [&] { failed = lm(LK_DRAIN | LK_SLEEPFAIL); });
	fake::run();
	EXPECT_EQ(failed, -1);
	// The last share goes away and the lock is free to drain, yet the request fails because it
	// slept.
	wakeup(&go[0]);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(failed, ENOLCK); // slept, then failed
	EXPECT_EQ(lk.lk_flags & (LK_DRAINING | LK_HAVE_EXCL), 0);
	EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);
}

TEST_F(Lockmgr, ProtocolPanics)
{
	struct thread other = {};
	lm(LK_EXCLUSIVE);
	std::string m = panic_msg([&] { lm(LK_RELEASE, &other); });
	char want[128];
	// The expected text is built at run time because it holds two addresses: the thread that asked
	// first, then the actual holder.
	snprintf(want, sizeof(want),
		 "lockmgr: thread %p, not exclusive lock holder %p unlocking",
		 (void *)&other, (void *)curthread);
	EXPECT_EQ(m, want);
	// Starts as true so that the test also fails if no panic comes.
	bool held_at_panic = true;
	// Caught here and not through panic_msg, which would unlock a held interlock and hide the
	// state this checks.
	try {
		lm(9);
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "lockmgr: unknown locktype request 9");
		held_at_panic = !mtx_unowned(lk.lk_interlock);
	}
	panicstr = nullptr;
	EXPECT_FALSE(held_at_panic); // released before the panic
}

TEST_F(Lockmgr, InterlockFlagsAndAfterPanic)
{
	struct mtx il;
	mtx_init(&il, "caller's", nullptr, MTX_DEF);
	mtx_lock(&il);
	// LK_INTERLOCK hands over a mutex the caller already holds, and lockmgr gives it back
	// unlocked.
	EXPECT_EQ(lockmgr(&lk, LK_SHARED | LK_INTERLOCK, &il, curthread), 0);
	EXPECT_TRUE(mtx_unowned(&il));
	mtx_lock(lk.lk_interlock);
	// LK_INTERNAL says the caller already holds the lock's own interlock, so lockmgr does not take
	// it, but it still returns with it released.
	EXPECT_EQ(lockmgr(&lk, LK_RELEASE | LK_INTERNAL, nullptr, curthread), 0);
	EXPECT_FALSE(mtx_owned(lk.lk_interlock));
	EXPECT_EQ(lk.lk_flags, 0);

	panicstr = "test";
	EXPECT_EQ(lm(LK_EXCLUSIVE), 0);
	EXPECT_EQ(lk.lk_flags, 0); // nothing is locked after a panic
	EXPECT_FALSE(mtx_owned(lk.lk_interlock));
	panicstr = nullptr;
}

// Without LK_INTERNAL a request takes the lock's interlock first, so it
// waits while another thread holds it.
TEST_F(Lockmgr, ARequestWaitsForTheInterlock)
{
	int got = -1;
	mtx_lock(lk.lk_interlock);
	fake::spawn("r", 150, [&] {
		got = lm(LK_SHARED);
		// Checked inside the thread, because mtx_owned asks about the thread that calls it.
		EXPECT_FALSE(mtx_owned(lk.lk_interlock));
	});
	fake::run();
	EXPECT_EQ(got, -1);
	EXPECT_EQ(lk.lk_sharecount, 0);
	mtx_unlock(lk.lk_interlock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, 0);
	EXPECT_EQ(lk.lk_sharecount, 1);
}

// A no-sharing lock turns shared requests into exclusive ones; the other
// request types keep their meaning.
TEST_F(Lockmgr, NoShareMakesSharedRequestsExclusive)
{
	lockinit(&lk, PVM, "excl", 0, LK_NOSHARE);
	EXPECT_EQ(lm(LK_SHARED), 0);
	EXPECT_EQ(lockstatus(&lk, curthread), LK_EXCLUSIVE);
	EXPECT_EQ(lk.lk_lockholder, curthread);
	EXPECT_EQ(lk.lk_sharecount, 0);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	// LK_NOSHARE lives in lk_flags beside the state bits, so an idle lock of this kind does not
	// read as 0.
	EXPECT_EQ(lk.lk_flags, LK_NOSHARE);
	EXPECT_EQ(lockstatus(&lk, curthread), 0);
	EXPECT_EQ(lm(LK_EXCLUSIVE), 0);
	// An explicit downgrade still yields a real shared hold on such a lock; only the request for
	// LK_SHARED is converted.
	EXPECT_EQ(lm(LK_DOWNGRADE), 0);
	EXPECT_EQ(lockstatus(&lk, curthread), LK_SHARED);
	EXPECT_EQ(lm(LK_RELEASE), 0);
	EXPECT_EQ(lk.lk_flags, LK_NOSHARE);
}

// A downgrade lets the sharers that waited for the exclusive holder in.
TEST_F(Lockmgr, DowngradeWakesTheWaitingSharers)
{
	int got = -1;
	lm(LK_EXCLUSIVE);
	fake::spawn("s", 150, [&] { got = lm(LK_SHARED); });
	fake::run();
	EXPECT_EQ(got, -1);
	EXPECT_EQ(lm(LK_DOWNGRADE), 0);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, 0);
	// One share is the downgraded hold and the other belongs to s, which ends without releasing
	// it.
	EXPECT_EQ(lk.lk_sharecount, 2);
	EXPECT_EQ(lk.lk_lockholder, LK_NOPROC);
}

TEST_F(Lockmgr, PrintInfo)
{
	lm(LK_SHARED);
	lockmgr_printinfo(&lk);
	EXPECT_EQ(fake::console, " lock type lkwait: SHARED (count 1)");
	lm(LK_RELEASE);
	lm(LK_EXCLUSIVE);
	// This waiter is what adds "with 1 pending" to the text; it must be run into its sleep before
	// the print.
	fake::spawn("w", 150, [&] { lm(LK_SHARED); lm(LK_RELEASE); });
	fake::run();
	fake::console.clear();
	lockmgr_printinfo(&lk);
	char want[160];
	snprintf(want, sizeof(want),
		 " lock type lkwait: EXCL (count 1) by thread %p (pid 0) with 1 pending",
		 (void *)curthread);
	EXPECT_EQ(fake::console, want);
	lm(LK_RELEASE);
	EXPECT_EQ(fake::run(), 0);
}

TEST_F(Lockmgr, TransferMovesTheWaiters)
{
	struct lock to;
	lockinit(&to, PVM, "to", 0, 0);
	// Nobody waits: nothing moves and the lock is left as it was.
	transferlockers(&lk, &to);
	EXPECT_EQ(lk.lk_newlock, nullptr);
	EXPECT_TRUE(mtx_unowned(lk.lk_interlock));
	int got = -1;
	lm(LK_EXCLUSIVE);
	auto w = fake::spawn("w", 150, [&] {
		// It asks for lk but is granted the lock named to, so a waiter's request can succeed on a
		// different lock than the one it named.
		got = lm(LK_EXCLUSIVE);
		EXPECT_EQ(to.lk_lockholder, curthread); // it got the new lock
	});
	fake::run();
	EXPECT_EQ(lk.lk_waitcount, 1);
	auto x = fake::spawn("xfer", 150, [&] { transferlockers(&lk, &to); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, 0);
	EXPECT_EQ(lk.lk_newlock, nullptr);
	EXPECT_EQ(lk.lk_waitcount, 0);
	// The old lock was not released at any point, so w can only have got through by the transfer.
	EXPECT_EQ(lk.lk_lockholder, curthread);
	(void)w;
	(void)x;
}

} // namespace
