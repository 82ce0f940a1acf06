// Shared/exclusive locks: sx and the maker's yux lock.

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
#include "sys/sx.h"
#include "sys/systm.h"

namespace {

// Handed back for whatever thread asks: 0 lets an interruptible sleep go ahead, while an errno
// such as EINTR breaks it off.
int signal_result;
int signal_hook(struct thread *) { return signal_result; }

// Fixture that gives each test a fresh, unlocked sx and a current thread without Giant. The test
// body acts as one lock user; others are spawned and make progress when it calls fake::run(), so a
// check between two runs sees the lock at a known point.
class Sx : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		// The reset leaves Giant held by the current thread. It is dropped here because several
		// tests check that nobody owns it or have a spawned thread take it.
		mtx_unlock(&Giant);
		fake::console.clear();
		signal_result = 0;
		sleepq_signal_hook = signal_hook;
		sx_init(&sx, "sxlock");
	}
	// The hook is global, so it is cleared lest it answer for threads of tests outside this
	// fixture.
	void TearDown() override { sleepq_signal_hook = nullptr; }
	struct sx sx;
};

uintptr_t self() { return (uintptr_t)curthread; }

struct FlagCase {
	int opts;
	u_int flags; // without the class index
};

TEST_F(Sx, InitMapsOptions)
{
	const u_int base = LO_INITIALIZED | 0x380000;
	// Each row sets one option, so a wrong mapping points at its own bit. SX_NOWITNESS is the
	// inverted one: LO_WITNESS is on by default and the option takes it away.
	const FlagCase cases[] = {
	    {0, base | LO_WITNESS},
	    {SX_DUPOK, base | LO_WITNESS | LO_DUPOK},
	    {SX_NOPROFILE, base | LO_WITNESS | LO_NOPROFILE},
	    {SX_NOWITNESS, base},
	    {SX_QUIET, base | LO_WITNESS | LO_QUIET},
	    {SX_ADAPTIVESPIN, base | LO_WITNESS | 0x10},
	    {SX_RECURSE, base | LO_WITNESS | 0x20},
	};
	for (const auto &c : cases) {
		struct sx s;
		// Filling with junk makes the later checks prove that init sets the lock word and
		// recursion count itself, rather than relying on zeroed memory.
		memset(&s, 0x5a, sizeof(s));
		sx_init_flags(&s, "f", c.opts);
		EXPECT_EQ(s.lock_object.lo_flags & ~LO_CLASSMASK, c.flags) << c.opts;
		EXPECT_EQ(LOCK_CLASS(&s.lock_object), &lock_class_sx);
		EXPECT_EQ(s.sx_lock, (uintptr_t)SX_LOCK_UNLOCKED);
		EXPECT_EQ(s.sx_recurse, 0u);
	}
	sx_destroy(&sx);
	// A destroyed lock keeps a word of its own. Bit 0 is clear in 6, so it differs from the
	// unlocked 1 and from words with sharers such as 0x11.
	EXPECT_EQ(sx.sx_lock, 6u);
	EXPECT_FALSE(sx.lock_object.lo_flags & LO_INITIALIZED);
}

TEST_F(Sx, UncontendedWords)
{
	sx_slock(&sx);
	// Bit 0 marks shared mode and the sharer count starts at bit 4, so one sharer is 0x10 + 1 and
	// two are 0x20 + 1. Unlocked is simply shared mode with no sharers, which is 1.
	EXPECT_EQ(sx.sx_lock, 0x11u);
	sx_slock(&sx);
	EXPECT_EQ(sx.sx_lock, 0x21u);
	EXPECT_EQ(sx_try_xlock(&sx), 0);
	sx_sunlock(&sx);
	sx_sunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 1u);
	sx_xlock(&sx);
	// An exclusively held word is the owner's thread pointer, with the low bits left over for
	// flags.
	EXPECT_EQ(sx.sx_lock, self());
	EXPECT_TRUE(sx_xlocked(&sx));
	// Even the exclusive owner cannot add a share to its own lock; the try form reports 0 at once.
	EXPECT_EQ(sx_try_slock(&sx), 0);
	sx_xunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 1u);
	// The failed tries count here too: they must return without giving up the processor.
	EXPECT_EQ(fake::switches, 0);
}

// Sleep channels for parking threads while they hold a lock. Only the addresses matter; threads
// parked at the same time use different elements, so a wakeup lets just one go on.
int go[4];

TEST_F(Sx, LastReaderHandsOverToTheWaitingWriter)
{
	uintptr_t after_r1 = 0, after_r2 = 0, writer_word = 0;
	fake::spawn("r1", 150, [&] {
		sx_slock(&sx);
		msleep(&go[0], nullptr, 0, "hold", 0);
		sx_sunlock(&sx);
		// Read straight after the release, before the writer has had a chance to run and change
		// the word.
		after_r1 = sx.sx_lock;
	});
	fake::spawn("r2", 150, [&] {
		sx_slock(&sx);
		msleep(&go[1], nullptr, 0, "hold", 0);
		sx_sunlock(&sx);
		after_r2 = sx.sx_lock;
	});
	fake::run();
	EXPECT_EQ(sx.sx_lock, 0x21u);
	auto w = fake::spawn("w", 150, [&] {
		sx_xlock(&sx);
		writer_word = sx.sx_lock;
		sx_xunlock(&sx);
	});
	fake::run();
	// The two sharers' 0x21 plus 4, the bit that says a writer is waiting.
	EXPECT_EQ(sx.sx_lock, 0x25u);
	EXPECT_EQ(fake::td(w)->td_wchan, &sx);
	EXPECT_STREQ(fake::td(w)->td_wmesg, "sxlock");
	// Writers and readers sleep on the same channel but in separate queues, which lets a release
	// wake one kind and leave the other asleep.
	EXPECT_EQ(fake::td(w)->td_sqqueue, SQ_EXCLUSIVE_QUEUE);
	wakeup(&go[0]);
	fake::run();
	// One sharer is left and the writer bit stays: 0x25 - 0x10 = 0x15. A release that isn't the
	// last wakes nobody.
	EXPECT_EQ(after_r1, 0x15u);
	EXPECT_TRUE(TD_IS_SLEEPING(fake::td(w)));
	wakeup(&go[1]);
	EXPECT_EQ(fake::run(), 0);
	// Ownership is not passed on directly. The word goes back to 1 and the woken writer has to
	// take the lock itself.
	EXPECT_EQ(after_r2, 1u); // stored 1 and woke the writer
	EXPECT_EQ(writer_word, (uintptr_t)fake::td(w));
	EXPECT_EQ(sx.sx_lock, 1u);
}

TEST_F(Sx, ExclusiveReleasePrefersReaders)
{
	std::vector<std::string> trace;
	sx_xlock(&sx);
	auto r = fake::spawn("r", 150, [&] {
		sx_slock(&sx);
		trace.push_back("reader");
		sx_sunlock(&sx);
	});
	auto w = fake::spawn("w", 150, [&] {
		sx_xlock(&sx);
		trace.push_back("writer");
		sx_xunlock(&sx);
	});
	fake::run();
	EXPECT_EQ(sx.sx_lock, self() | SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS);
	EXPECT_EQ(fake::td(r)->td_sqqueue, SQ_SHARED_QUEUE);
	// Both queues are occupied at this point. Only the readers are woken, and the exclusive bit
	// must survive in the word, or the next release would not know of the sleeping writer.
	sx_xunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 5u); // unlocked, writers still waiting
	EXPECT_TRUE(TD_ON_RUNQ(fake::td(r)));
	EXPECT_TRUE(TD_IS_SLEEPING(fake::td(w)));
	EXPECT_EQ(fake::run(), 0);
	// The main thread does nothing more to the lock, so it is the reader's release, as last
	// sharer, that wakes the writer.
	EXPECT_EQ(trace, (std::vector<std::string>{"reader", "writer"}));
	EXPECT_EQ(sx.sx_lock, 1u);
}

TEST_F(Sx, UpgradeOnlyForTheSoleSharer)
{
	sx_slock(&sx);
	sx_slock(&sx);
	// Shares are counted, not tied to threads. Both belong to this thread, yet a count of 2 is
	// enough to refuse the upgrade.
	EXPECT_EQ(sx_try_upgrade(&sx), 0);
	sx_sunlock(&sx);
	EXPECT_EQ(sx_try_upgrade(&sx), 1);
	EXPECT_EQ(sx.sx_lock, self());
	sx_downgrade(&sx);
	EXPECT_EQ(sx.sx_lock, 0x11u);
	sx_sunlock(&sx);

	// A sole sharer with a writer waiting keeps the writer's bit.
	sx_slock(&sx);
	sx.sx_lock = 0x15; // as if a writer slept
	EXPECT_EQ(sx_try_upgrade(&sx), 1);
	EXPECT_EQ(sx.sx_lock, self() | SX_LOCK_EXCLUSIVE_WAITERS);
	// No writer really sleeps, so the made-up bit is removed before the release.
	sx.sx_lock = self();
	sx_xunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 1u);
}

TEST_F(Sx, DowngradeWakesTheReaders)
{
	sx_xlock(&sx);
	int got = 0;
	fake::spawn("r", 150, [&] {
		sx_slock(&sx);
		got = 1;
		msleep(&go[0], nullptr, 0, "hold", 0);
		sx_sunlock(&sx);
	});
	fake::run();
	EXPECT_EQ(sx.sx_lock, self() | SX_LOCK_SHARED_WAITERS);
	sx_downgrade(&sx);
	// The old owner becomes the first sharer and the waiting bit is gone. The reader has been
	// woken but hasn't run yet, so it isn't counted.
	EXPECT_EQ(sx.sx_lock, 0x11u);
	fake::run();
	EXPECT_EQ(got, 1);
	// Both hold the lock together now, which shows the downgrade never let go of it in between.
	EXPECT_EQ(sx.sx_lock, 0x21u);
	sx_sunlock(&sx);
	wakeup(&go[0]);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(sx.sx_lock, 1u);
}

TEST_F(Sx, RecursionAndTryXlock)
{
	sx_xlock(&sx);
	sx_xlock(&sx); // the hard path always accepts recursion
	EXPECT_EQ(sx.sx_lock, self() | SX_LOCK_RECURSED);
	// Counts the extra holds, not all of them: two acquisitions give 1.
	EXPECT_EQ(sx.sx_recurse, 1u);
	EXPECT_THROW(sx_downgrade(&sx), fake::Panic);
	// Clears the mark of the expected panic, so that the calls that follow run as in a healthy
	// kernel.
	panicstr = nullptr;
	// Unlike the plain sx_xlock above, the try form honours the option and refuses the owner.
	EXPECT_EQ(sx_try_xlock(&sx), 0); // no SX_RECURSE
	sx_xunlock(&sx);
	// The first release only undoes the recursion, flag included; the second one frees the lock.
	EXPECT_EQ(sx.sx_lock, self());
	sx_xunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 1u);

	struct sx r;
	sx_init_flags(&r, "rec", SX_RECURSE);
	EXPECT_EQ(sx_try_xlock(&r), 1);
	EXPECT_EQ(sx_try_xlock(&r), 1);
	EXPECT_EQ(r.sx_lock, self() | SX_LOCK_RECURSED);
	EXPECT_EQ(r.sx_recurse, 1u);
	sx_xunlock(&r);
	sx_xunlock(&r);
	EXPECT_EQ(r.sx_lock, 1u);
}

TEST_F(Sx, SleepingWaiterGivesUpGiant)
{
	// Captureless lambdas give both modes the same pointer types, so one body can test the two
	// sleeping paths.
	struct Case {
		const char *name;
		void (*lock)(struct sx *);
		void (*unlock)(struct sx *);
		bool shared;
	};
	const Case cases[] = {
	    {"writer", [](struct sx *s) { sx_xlock(s); },
	     [](struct sx *s) { sx_xunlock(s); }, false},
	    {"reader", [](struct sx *s) { sx_slock(s); },
	     [](struct sx *s) { sx_sunlock(s); }, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sx_init(&sx, "sxlock");
		int depth = -1;
		sx_xlock(&sx);
		auto k = fake::spawn("g", 150, [&] {
			mtx_lock(&Giant);
			// Taken twice, since a waiter that gave Giant up must get it back at the same depth. A
			// recursion count of 1 plus 1 is the depth of 2 expected below.
			mtx_lock(&Giant);
			c.lock(&sx);
			depth = (int)Giant.mtx_recurse + 1;
			c.unlock(&sx);
			mtx_unlock(&Giant);
			mtx_unlock(&Giant);
		});
		fake::run();
		EXPECT_TRUE(TD_ON_SLEEPQ(fake::td(k)));
		EXPECT_TRUE(mtx_unowned(&Giant));
		// Holding Giant here stops the waiter between its two steps, which makes their order
		// visible: it gets the sx first and then blocks on Giant.
		mtx_lock(&Giant);
		sx_xunlock(&sx);
		fake::run(); // it owns the sx now and waits for Giant
		EXPECT_EQ(sx.sx_lock, c.shared ? (uintptr_t)0x11 : (uintptr_t)fake::td(k));
		EXPECT_TRUE(TD_ON_LOCK(fake::td(k)));
		mtx_unlock(&Giant);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(depth, 2);
		EXPECT_EQ(sx.sx_lock, 1u);
	}
}

TEST_F(Sx, InterruptibleWaitFailsWithoutTheLock)
{
	// The hook answers as if a signal were already pending, so both waiters give up and finish in
	// a single run.
	signal_result = EINTR;
	sx_xlock(&sx);
	int rx = 0, rs = 0;
	fake::spawn("x", 150, [&] { rx = sx_xlock_sig(&sx); });
	fake::spawn("s", 150, [&] { rs = sx_slock_sig(&sx); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(rx, EINTR);
	EXPECT_EQ(rs, EINTR);
	// SX_OWNER strips the flag bits, which the two waiters set before they failed.
	EXPECT_EQ(SX_OWNER(sx.sx_lock), self());
	sx_xunlock(&sx);
	// The failed waiters' bits stay until the next release finds no one.
	EXPECT_EQ(sx.sx_lock, 5u);
	sx_xlock(&sx);
	// Taking a free lock whose word is 5 carries the writer bit over into the owner's word, so
	// this release is the one that looks for a writer, finds none and clears the bit.
	EXPECT_EQ(sx.sx_lock, self() | SX_LOCK_EXCLUSIVE_WAITERS);
	sx_xunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 1u);
}

// A signal posted while a waiter sleeps breaks only the interruptible forms,
// which come back with its error and without the lock.
TEST_F(Sx, SignalDuringTheSleepBreaksOnlyInterruptibleWaits)
{
	struct Case {
		const char *name;
		int (*lock)(struct sx *);
		bool interruptible;
	};
	const Case cases[] = {
	    {"xlock_sig", [](struct sx *s) { return sx_xlock_sig(s); }, true},
	    {"slock_sig", [](struct sx *s) { return sx_slock_sig(s); }, true},
	    {"xlock", [](struct sx *s) { sx_xlock(s); return 0; }, false},
	    {"slock", [](struct sx *s) { sx_slock(s); return 0; }, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sx_init(&sx, "sxlock");
		sx_xlock(&sx);
		int r = -1;
		uintptr_t word_after = 0;
		auto k = fake::spawn("s", 150, [&] {
			r = c.lock(&sx);
			word_after = sx.sx_lock;
			// sx_unlock works for either mode, so one body serves all four cases. After an error
			// there is nothing to release.
			if (r == 0)
				sx_unlock(&sx);
		});
		EXPECT_EQ(fake::run(), 1);
		struct thread *td = fake::td(k);
		ASSERT_TRUE(TD_ON_SLEEPQ(td));
		EXPECT_EQ(!!(td->td_flags & TDF_SINTR), c.interruptible);
		if (c.interruptible) {
			// The abort is made under sched_lock, as the thread's sleep state is being changed
			// from outside.
			mtx_lock_spin(&sched_lock);
			sleepq_abort(td, ERESTART);
			mtx_unlock_spin(&sched_lock);
			EXPECT_EQ(fake::run(), 0);
			EXPECT_EQ(r, ERESTART);
			EXPECT_EQ(SX_OWNER(sx.sx_lock), self());
		}
		sx_xunlock(&sx);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_FALSE(TD_ON_SLEEPQ(td));
		if (!c.interruptible) {
			EXPECT_EQ(r, 0);
			// With the flags masked off, what remains is an owner pointer or a sharer count, and
			// nonzero means the lock really was held.
			EXPECT_NE(word_after & ~(uintptr_t)SX_LOCK_FLAGMASK, 0u);
		}
		// Only the holder part is compared, because a waiter that was broken off can leave its
		// waiting bit behind.
		EXPECT_EQ(sx.sx_lock & ~(uintptr_t)SX_LOCK_FLAGMASK, 0u);
	}
}

// Every way of getting the lock through the interruptible forms reports
// success; try_slock adds one sharer.
TEST_F(Sx, SignalFormsReportSuccessOnEveryPath)
{
	// Fast paths.
	EXPECT_EQ(sx_xlock_sig(&sx), 0);
	EXPECT_EQ(sx.sx_lock, self());
	sx_xunlock(&sx);
	EXPECT_EQ(sx_slock_sig(&sx), 0);
	EXPECT_EQ(sx.sx_lock, 0x11u);
	EXPECT_EQ(sx_try_slock(&sx), 1);
	EXPECT_EQ(sx.sx_lock, 0x21u);
	sx_sunlock(&sx);
	sx_sunlock(&sx);
	EXPECT_EQ(sx_try_slock(&sx), 1);
	EXPECT_EQ(sx.sx_lock, 0x11u);
	sx_sunlock(&sx);

	// Hard paths: a writer and a reader that sleep and then get it, and a
	// writer that finds the lock free with writers still waiting (5).
	// Neither comes back holding Giant, which it never had.
	int rx = -1, rs = -1;
	// These start out true so that a thread that never gets as far as the check makes the test
	// fail.
	bool gx = true, gs = true;
	sx_xlock(&sx);
	fake::spawn("x", 150, [&] {
		rx = sx_xlock_sig(&sx);
		gx = mtx_owned(&Giant);
		sx_xunlock(&sx);
	});
	fake::spawn("s", 150, [&] {
		rs = sx_slock_sig(&sx);
		gs = mtx_owned(&Giant);
		sx_sunlock(&sx);
	});
	fake::run();
	sx_xunlock(&sx);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(rx, 0);
	EXPECT_EQ(rs, 0);
	EXPECT_FALSE(gx);
	EXPECT_FALSE(gs);
	EXPECT_TRUE(mtx_unowned(&Giant));
	EXPECT_EQ(sx.sx_lock, 1u);
	// Neither that path nor recursion leaves the chain's spin lock held.
	const int crit = curthread->td_critnest;
	// The quick attempt expects exactly 1, so a word of 5 forces the hard path although nobody
	// holds the lock.
	sx.sx_lock = 5; // as a broken-off writer leaves it
	EXPECT_EQ(sx_xlock_sig(&sx), 0);
	EXPECT_EQ(sx.sx_lock, self() | SX_LOCK_EXCLUSIVE_WAITERS);
	EXPECT_EQ(curthread->td_critnest, crit);
	EXPECT_EQ(sx_xlock_sig(&sx), 0); // recursion
	EXPECT_EQ(sx.sx_recurse, 1u);
	EXPECT_EQ(curthread->td_critnest, crit);
	sx_xunlock(&sx);
	sx_xunlock(&sx);
	EXPECT_EQ(sx.sx_lock, 1u);
	EXPECT_EQ(curthread->td_critnest, crit);
}

// Waking lends no priority: woken threads keep their own.
TEST_F(Sx, WokenThreadsKeepTheirPriority)
{
	struct Case {
		const char *name;
		void (*release)(struct sx *);
	};
	const Case cases[] = {
	    {"xunlock", [](struct sx *s) { sx_xunlock(s); }},
	    {"downgrade", [](struct sx *s) { sx_downgrade(s); sx_sunlock(s); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sx_init(&sx, "sxlock");
		sx_xlock(&sx);
		auto k = fake::spawn("r", 150, [&] {
			sx_slock(&sx);
			// Parks the reader with its share, so that it is still around after the release under
			// test.
			msleep(&go[2], nullptr, 0, "hold", 0);
			sx_sunlock(&sx);
		});
		fake::run();
		ASSERT_TRUE(TD_ON_SLEEPQ(fake::td(k)));
		c.release(&sx);
		// Checked before the woken thread runs, while a lent priority would still show.
		EXPECT_EQ(fake::td(k)->td_priority, 150);
		fake::run();
		wakeup(&go[2]);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(sx.sx_lock, 1u);
	}
	// The last sharer waking a writer.
	sx_slock(&sx);
	auto w = fake::spawn("w", 150, [&] {
		sx_xlock(&sx);
		sx_xunlock(&sx);
	});
	fake::run();
	sx_sunlock(&sx);
	EXPECT_EQ(fake::td(w)->td_priority, 150);
	EXPECT_EQ(fake::run(), 0);
}

TEST_F(Sx, Show)
{
	// Each call starts from an empty console, so the result holds that call's output alone.
	auto show = [&] {
		fake::console.clear();
		db_show_sx(&sx.lock_object);
		return fake::console;
	};
	EXPECT_EQ(show(), " state: UNLOCKED\n waiters: none\n");
	sx_slock(&sx);
	sx_slock(&sx);
	EXPECT_EQ(show(), " state: SLOCK: 2\n waiters: none\n");
	sx_sunlock(&sx);
	sx_sunlock(&sx);
	sx_xlock(&sx);
	sx_xlock(&sx);
	// One sleeper of each kind, so that both queues appear in the waiters line.
	auto k = fake::spawn("w", 150, [&] { sx_xlock(&sx); sx_xunlock(&sx); });
	fake::spawn("r", 150, [&] { sx_slock(&sx); sx_sunlock(&sx); });
	fake::run();
	char want[256];
	snprintf(want, sizeof(want),
		 " state: XLOCK: %p (tid 0, pid 0, \"swapper\")\n recursed: 1\n"
		 " waiters: exclusive and shared\n",
		 (void *)curthread);
	EXPECT_EQ(show(), want);

	struct thread *owner = nullptr;
	fake::console.clear();
	// Returns 1 and fills in the owner only if the thread is blocked on an sx; the running thread
	// below gives 0.
	EXPECT_EQ(sx_chain(fake::td(k), &owner), 1);
	EXPECT_EQ(owner, curthread);
	EXPECT_EQ(fake::console, "blocked on sx \"sxlock\" XLOCK\n");
	EXPECT_EQ(sx_chain(curthread, &owner), 0);
	// A thread with a wait message but no channel.
	auto o = fake::spawn("o", 150, [&] { msleep(&go[3], nullptr, 0, "hold", 0); });
	fake::run();
	struct thread *otd = fake::td(o);
	fake::console.clear();
	void *saved_chan = otd->td_wchan;
	// The channel is removed just for this call and restored afterwards, since the wakeup needs
	// the thread in its proper state. With no channel there is no lock to look at, and nothing may
	// be printed.
	otd->td_wchan = nullptr;
	EXPECT_EQ(sx_chain(otd, &owner), 0);
	otd->td_wchan = saved_chan;
	EXPECT_EQ(fake::console, "");
	wakeup(&go[3]);
	fake::run();

	sx_xunlock(&sx);
	sx_xunlock(&sx);
	EXPECT_EQ(fake::run(), 0);
	sx_destroy(&sx);
	EXPECT_EQ(show(), " state: DESTROYED\n");
}

struct sx declared_sx;
SX_SYSINIT(declared, &declared_sx, "declared sx");

TEST_F(Sx, SysinitRecord)
{
	EXPECT_EQ(declared_sx_sysinit_sys_init.subsystem, (uint32_t)SI_SUB_LOCK);
	EXPECT_EQ(declared_sx_sysinit_sys_init.order, (uint32_t)SI_ORDER_MIDDLE);
	// Runs the record by hand, with its own argument, to show that the pair really builds the
	// lock.
	declared_sx_sysinit_sys_init.func(declared_sx_sysinit_sys_init.udata);
	EXPECT_STREQ(declared_sx.lock_object.lo_name, "declared sx");
	EXPECT_EQ(declared_sx.sx_lock, 1u);
}

TEST_F(Sx, Assert)
{
	sx_assert(&sx, SA_UNLOCKED);
	EXPECT_THROW(sx_assert(&sx, SA_LOCKED), fake::Panic);
	panicstr = nullptr;
	sx_slock(&sx);
	sx_assert(&sx, SA_SLOCKED);
	sx_assert(&sx, SA_LOCKED);
	EXPECT_THROW(sx_assert(&sx, SA_XLOCKED), fake::Panic);
	panicstr = nullptr;
	sx_sunlock(&sx);
	sx_xlock(&sx);
	sx_assert(&sx, SA_XLOCKED | SA_NOTRECURSED);
	sx_assert(&sx, SA_LOCKED);
	// The lock is held exclusively, but once only, so asking for recursion must still panic.
	EXPECT_THROW(sx_assert(&sx, SA_XLOCKED | SA_RECURSED), fake::Panic);
	panicstr = nullptr;
	sx_xunlock(&sx);
}

// The yux lock keeps separate holder and waiter counts behind a spin mutex instead of packing them
// into one word. Its tests need the same clean threads and Giant, so they reuse the fixture.
class Yux : public Sx {};

TEST_F(Yux, ReaderWaitsBehindAWaitingWriter)
{
	struct yux y;
	std::vector<std::string> trace;
	yux_init(&y);
	EXPECT_STREQ(y.yux_mtx.lock_object.lo_name, "qvt spin mutex");
	EXPECT_EQ(LOCK_CLASS(&y.yux_mtx.lock_object), &lock_class_mtx_spin);
	fake::spawn("r1", 150, [&] {
		yux_slock(&y);
		trace.push_back("r1 in");
		msleep(&go[0], nullptr, 0, "hold", 0);
		trace.push_back("r1 out");
		yux_sunlock(&y);
	});
	fake::run();
	auto w = fake::spawn("w", 150, [&] {
		yux_xlock(&y);
		trace.push_back("w in");
		yux_xlock(&y); // the owner recurses without the mutex
		EXPECT_EQ(y.yux_excl_count, 2);
		yux_xunlock(&y);
		trace.push_back("w out");
		yux_xunlock(&y);
	});
	fake::run();
	EXPECT_EQ(y.yux_excl_waiters, 1);
	EXPECT_STREQ(fake::td(w)->td_wmesg, "YUX wait x");
	// Only a reader holds the lock, so r2 could share it; the waiting writer is what holds it
	// back, and keeps a stream of readers from starving that writer.
	auto r2 = fake::spawn("r2", 150, [&] {
		yux_slock(&y);
		trace.push_back("r2 in");
		yux_sunlock(&y);
	});
	fake::run();
	EXPECT_STREQ(fake::td(r2)->td_wmesg, "YUX wait s");
	EXPECT_EQ(y.yux_shared_waiters, 1);
	wakeup(&go[0]);
	EXPECT_EQ(fake::run(), 0);
	// "w out" is recorded between the writer's two releases, so r2 coming after it shows that the
	// first release let nobody in.
	EXPECT_EQ(trace, (std::vector<std::string>{"r1 in", "r1 out", "w in", "w out",
						   "r2 in"}));
	EXPECT_EQ(y.yux_shared_count, 0);
	EXPECT_EQ(y.yux_excl_count, 0);
	EXPECT_EQ(y.yux_owner, nullptr);
	EXPECT_EQ(y.yux_excl_waiters, 0);
	EXPECT_EQ(y.yux_shared_waiters, 0);
}

TEST_F(Yux, NoWaitByteLetsAReaderPass)
{
	struct yux y;
	yux_init(&y);
	y.yux_excl_waiters = 1; // as if a writer waited
	// With this byte clear the reader would sleep behind a writer that doesn't exist, and nothing
	// would wake it.
	curthread->td_yux_nowait = 1;
	yux_slock(&y);
	EXPECT_EQ(y.yux_shared_count, 1);
	EXPECT_TRUE(mtx_unowned(&y.yux_mtx));
	// The current thread outlives this lock, so the byte must not stay set for later waits.
	curthread->td_yux_nowait = 0;
	y.yux_excl_waiters = 0;
	yux_sunlock(&y);
}

TEST_F(Yux, ConsistencyPanics)
{
	struct yux y;
	// Returns the text of the panic that the call raises, or an empty string if there is none, and
	// clears panicstr so the next case starts afresh.
	auto msg = [](std::function<void()> f) {
		std::string m;
		try {
			f();
		} catch (const fake::Panic &p) {
			m = p.what();
		}
		panicstr = nullptr;
		return m;
	};
	EXPECT_EQ(msg([] { yux_init(nullptr); }), "yux_init, sx null\n");
	yux_init(&y);
	y.yux_shared_count = 2;
	EXPECT_EQ(msg([&] { yux_xunlock(&y); }), "illegal sx count 2 for xunlock\n");
	EXPECT_TRUE(fake::intr_enabled); // the spin mutex was released first
	// Sharers and an exclusive count at once can't arise from normal use; the shared release must
	// notice the 3 and stop.
	y.yux_shared_count = 1;
	y.yux_excl_count = 3;
	EXPECT_EQ(msg([&] { yux_sunlock(&y); }), "Illegal yux_xount 3\n");
	EXPECT_TRUE(fake::intr_enabled);
}

} // namespace

// A yux waiter sleeps without Giant or the spin mutex, takes Giant back as
// deep as it held it, and is woken without lent priority.
TEST_F(Yux, WaiterGivesUpGiantAndKeepsItsPriority)
{
	struct yux y;
	yux_init(&y);
	yux_xlock(&y);
	int depth = -1;
	auto k = fake::spawn("g", 150, [&] {
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		yux_slock(&y);
		depth = (int)Giant.mtx_recurse + 1;
		yux_sunlock(&y);
		mtx_unlock(&Giant);
		mtx_unlock(&Giant);
	});
	fake::run();
	ASSERT_TRUE(TD_ON_SLEEPQ(fake::td(k)));
	EXPECT_STREQ(fake::td(k)->td_wmesg, "YUX wait s");
	EXPECT_TRUE(mtx_unowned(&Giant));
	EXPECT_TRUE(mtx_unowned(&y.yux_mtx));
	yux_xunlock(&y);
	EXPECT_EQ(fake::td(k)->td_priority, 150);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(depth, 2);
	EXPECT_TRUE(mtx_unowned(&Giant));
	EXPECT_EQ(y.yux_shared_count, 0);
}

// The owner's recursion: only the last release frees the lock; no call
// comes back holding the spin mutex.
TEST_F(Yux, RecursedWriterFreesOnTheLastRelease)
{
	struct yux y;
	yux_init(&y);
	yux_xlock(&y);
	EXPECT_TRUE(mtx_unowned(&y.yux_mtx));
	yux_xlock(&y);
	EXPECT_EQ(y.yux_excl_count, 2);
	yux_xunlock(&y);
	// The first release lowers the count from 2 to 1 and must leave the owner in place, or the
	// second would come from a thread that no longer owns the lock.
	EXPECT_EQ(y.yux_owner, curthread);
	EXPECT_EQ(y.yux_excl_count, 1);
	EXPECT_TRUE(mtx_unowned(&y.yux_mtx));
	yux_xunlock(&y);
	EXPECT_EQ(y.yux_owner, nullptr);
	EXPECT_EQ(y.yux_excl_count, 0);
	// A shared round trip by the same thread shows that the freed lock keeps no trace of its
	// writer.
	yux_slock(&y);
	yux_sunlock(&y);
	EXPECT_TRUE(mtx_unowned(&y.yux_mtx));
	EXPECT_EQ(y.yux_shared_count, 0);
}
