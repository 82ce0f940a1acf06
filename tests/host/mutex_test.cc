// Lock classes, spin and sleep mutexes, Giant, mutex pools,
// with real blocking between cooperative threads (fake_threads.h).

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

// Checks kernel locking on the host by reading the lock word, recursion count, flags and console
// text directly after each step. Every test runs on one fixture that rebuilds the fake kernel and
// its locks first, and afterwards checks that no spin section or unowned release was left behind.
// Contested cases spawn cooperative threads, let them run until they block, then release from the
// test's own thread and compare the resulting order. The wrapper at the end of the file feeds the
// unowned-release counter that the fixture reads. In these tests a lower priority number is
// better: 50 beats the test thread's 100.
class Mutex : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		// locks_reset leaves Giant owned by thread0, so one release here lets the tests start with
		// it unowned.
		mtx_unlock(&Giant);
		// Cleared last, so nothing printed during the resets can end up in a test's exact console
		// comparison.
		fake::console.clear();
	}
	// The contested paths gave back the chain and contested locks.
	void TearDown() override
	{
		EXPECT_EQ(fake::spin_leaks, 0);
		EXPECT_EQ(fake::unowned_unlocks, 0);
		EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
	}
};

// The lock word of a mutex held once with no waiters is the bare thread pointer. MTX_RECURSED and
// MTX_CONTESTED are ORed into it, so tests build the other states from this value.
uintptr_t self() { return (uintptr_t)curthread; }

struct InitCase {
	int opts;
	int klass;      // index in lock_classes
	u_int flags;    // expected lock-object flags without the class bits
};

TEST_F(Mutex, InitMapsOptionsToClassAndFlags)
{
	const InitCase cases[] = {
	    {MTX_DEF, 1, LO_INITIALIZED | LO_WITNESS},
	    {MTX_SPIN, 0, LO_INITIALIZED | LO_WITNESS},
	    {MTX_QUIET, 1, LO_INITIALIZED | LO_WITNESS | LO_QUIET},
	    {MTX_RECURSE, 1, LO_INITIALIZED | LO_WITNESS | LO_RECURSABLE},
	    {MTX_NOWITNESS, 1, LO_INITIALIZED},
	    {MTX_DUPOK, 1, LO_INITIALIZED | LO_WITNESS | LO_DUPOK},
	    {MTX_NOPROFILE, 1, LO_INITIALIZED | LO_WITNESS | LO_NOPROFILE},
	    {MTX_SPIN | MTX_RECURSE | MTX_QUIET | MTX_NOWITNESS, 0,
	     LO_INITIALIZED | LO_RECURSABLE | LO_QUIET},
	};
	for (const auto &c : cases) {
		struct mtx m;
		// The garbage fill proves that mtx_init writes every field checked below, rather than
		// relying on memory that happened to be zero.
		memset(&m, 0xa5, sizeof(m));
		mtx_init(&m, "name", nullptr, c.opts);
		SCOPED_TRACE(c.opts);
		EXPECT_EQ(LO_CLASSINDEX(&m.lock_object), (u_int)c.klass);
		EXPECT_EQ(m.lock_object.lo_flags & ~LO_CLASSMASK, c.flags);
		EXPECT_EQ(m.mtx_lock, (uintptr_t)MTX_UNOWNED);
		EXPECT_EQ(m.mtx_recurse, 0u);
		EXPECT_STREQ(m.lock_object.lo_name, "name");
		// This compares pointers, not text: with a null type, the type must be the very string
		// given as the name.
		EXPECT_EQ(m.lock_object.lo_type, m.lock_object.lo_name);
		EXPECT_EQ(m.lock_object.lo_witness[0], nullptr); // zeroed
	}
	struct mtx t;
	mtx_init(&t, "n", "typed", 0);
	EXPECT_STREQ(t.lock_object.lo_type, "typed");
}

TEST_F(Mutex, ClassTableAndLockInit)
{
	EXPECT_EQ(lock_classes[0], &lock_class_mtx_spin);
	EXPECT_EQ(lock_classes[1], &lock_class_mtx_sleep);
	EXPECT_EQ(lock_classes[2], &lock_class_sx);
	EXPECT_EQ(lock_classes[3], &lock_class_rw);
	// The remaining slots of the 16-entry table must stay null. ShowLock uses one of them, index
	// 9, as its unknown class.
	for (int i = 4; i < 16; i++)
		EXPECT_EQ(lock_classes[i], nullptr);
	EXPECT_STREQ(lock_class_mtx_spin.lc_name, "spin mutex");
	EXPECT_STREQ(lock_class_mtx_sleep.lc_name, "sleep mutex");

	// A class not in the table leaves the index bits alone.
	struct lock_class stranger = {"stranger", 0, nullptr};
	struct lock_object lo = {};
	// Index 3 is seeded because it differs from 0, the spin class. If lock_init overwrote the
	// index bits for an unlisted class, the change would show.
	lo.lo_flags = 3u << LO_CLASSSHIFT;
	lock_init(&lo, &stranger, "x", nullptr, LO_QUIET);
	EXPECT_EQ(lo.lo_flags, (3u << LO_CLASSSHIFT) | LO_QUIET | LO_INITIALIZED);
	// Destroying clears only LO_INITIALIZED; the class index and LO_QUIET survive.
	lock_destroy(&lo);
	EXPECT_EQ(lo.lo_flags, (3u << LO_CLASSSHIFT) | LO_QUIET);
}

TEST_F(Mutex, SleepMutexRecursesOnTheSlowPath)
{
	struct mtx m;
	mtx_init(&m, "r", nullptr, MTX_DEF);
	mtx_lock(&m);
	EXPECT_EQ(m.mtx_lock, self());
	mtx_lock(&m); // no recursion option: the lock path recurses anyway
	// The extra bit makes the word differ from the bare owner, so the compare-and-exchange on
	// release fails and the slow path drops the count instead of freeing the mutex.
	EXPECT_EQ(m.mtx_lock, self() | MTX_RECURSED);
	EXPECT_EQ(m.mtx_recurse, 1u);
	EXPECT_TRUE(mtx_recursed(&m));
	mtx_unlock(&m);
	EXPECT_EQ(m.mtx_lock, self()); // still owned
	EXPECT_EQ(m.mtx_recurse, 0u);
	mtx_unlock(&m);
	EXPECT_EQ(m.mtx_lock, (uintptr_t)MTX_UNOWNED);
	// A thread that takes its own mutex again must recurse, not block on itself, so no switch may
	// have happened.
	EXPECT_EQ(fake::switches, 0);
}

// The function forms (the VM map's locks take them) keep the word as the
// inline forms do: the owner, the recursion bit and count, then unowned.
TEST_F(Mutex, FunctionFormsKeepTheWordLikeTheInlineOnes)
{
	struct Form {
		const char *what;
		void (*lock)(struct mtx *);
		void (*unlock)(struct mtx *);
	} forms[] = {
	    {"inline", [](struct mtx *m) { mtx_lock(m); }, [](struct mtx *m) { mtx_unlock(m); }},
	    {"function", [](struct mtx *m) { _mtx_lock_flags(m, 0, __FILE__, __LINE__); },
	     [](struct mtx *m) { _mtx_unlock_flags(m, 0, __FILE__, __LINE__); }},
	};
	for (const auto &f : forms) {
		SCOPED_TRACE(f.what);
		struct mtx m;
		mtx_init(&m, "f", nullptr, MTX_DEF | MTX_RECURSE);
		f.lock(&m);
		EXPECT_EQ(m.mtx_lock, self());
		f.lock(&m);
		EXPECT_EQ(m.mtx_lock, self() | MTX_RECURSED);
		EXPECT_EQ(m.mtx_recurse, 1u);
		f.unlock(&m);
		EXPECT_EQ(m.mtx_lock, self());
		EXPECT_EQ(m.mtx_recurse, 0u);
		f.unlock(&m);
		EXPECT_EQ(m.mtx_lock, (uintptr_t)MTX_UNOWNED);
		mtx_destroy(&m);
	}
	EXPECT_EQ(fake::switches, 0);
}

struct TryCase {
	const char *what;
	int opts;
	bool held_by_me, held_by_other;
	// 1 when the try takes or recurses on the mutex, 0 when it refuses; mtx_trylock is compared
	// with it exactly.
	int result;
	u_int recurse_after;
};

TEST_F(Mutex, Trylock)
{
	const TryCase cases[] = {
	    {"free", MTX_DEF, false, false, 1, 0},
	    {"mine, recursion allowed", MTX_RECURSE, true, false, 1, 1},
	    {"mine, no recursion", MTX_DEF, true, false, 0, 0},
	    {"another's", MTX_RECURSE, false, true, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct mtx m;
		mtx_init(&m, "try", nullptr, c.opts);
		if (c.held_by_me)
			mtx_lock(&m);
		fake::KThread *other = nullptr;
		if (c.held_by_other) {
			// The holder finishes without releasing, so the mutex still belongs to another thread
			// when the try is made.
			other = fake::spawn("holder", 120, [&] { mtx_lock(&m); });
			fake::run();
		}
		// A refused try must leave this word exactly as it was, with no contested bit added. A
		// recursive success may add only MTX_RECURSED.
		uintptr_t before = m.mtx_lock;
		EXPECT_EQ(mtx_trylock(&m), c.result);
		EXPECT_EQ(m.mtx_recurse, c.recurse_after);
		if (c.result && c.held_by_me) {
			EXPECT_EQ(m.mtx_lock, before | MTX_RECURSED);
		} else if (!c.result) {
			EXPECT_EQ(m.mtx_lock, before);
		}
		(void)other;
	}
}

TEST_F(Mutex, SpinMutexDisablesInterruptsAndCountsRecursion)
{
	struct mtx s;
	mtx_init(&s, "spin", nullptr, MTX_SPIN | MTX_RECURSE);
	EXPECT_TRUE(fake::intr_enabled);
	mtx_lock_spin(&s);
	EXPECT_FALSE(fake::intr_enabled);
	EXPECT_EQ(curthread->td_critnest, 1);
	EXPECT_EQ(s.mtx_lock, self()); // exactly the thread
	mtx_lock_spin(&s);
	EXPECT_EQ(s.mtx_lock, self()); // recursion only counts
	EXPECT_EQ(s.mtx_recurse, 1u);
	// Recursion deepens the critical nesting too, so each lock needs its own unlock before the
	// nesting returns to 0.
	EXPECT_EQ(curthread->td_critnest, 2);
	mtx_unlock_spin(&s);
	EXPECT_EQ(s.mtx_lock, self());
	// The inner release only lowers the counts. Interrupts must stay off until the outer one gives
	// the mutex up.
	EXPECT_FALSE(fake::intr_enabled);
	mtx_unlock_spin(&s);
	EXPECT_EQ(s.mtx_lock, (uintptr_t)MTX_UNOWNED);
	EXPECT_TRUE(fake::intr_enabled);
	EXPECT_EQ(curthread->td_critnest, 0);
}

TEST_F(Mutex, DestroyMarksTheWordAndLeavesASpinSection)
{
	struct mtx m, s;
	mtx_init(&m, "d", nullptr, MTX_DEF);
	mtx_destroy(&m);
	EXPECT_EQ(m.mtx_lock, (uintptr_t)MTX_DESTROYED);
	// The literal pins the encoding: changing the constant would still pass the symbolic check
	// above but fail here.
	EXPECT_EQ(m.mtx_lock, 6u);
	EXPECT_FALSE(mtx_initialized(&m));

	mtx_init(&s, "ds", nullptr, MTX_SPIN);
	mtx_lock_spin(&s);
	EXPECT_FALSE(fake::intr_enabled);
	// Destroying a held spin mutex also has to leave its spin section. Otherwise interrupts stay
	// off and the spin count checked in TearDown stays above 0.
	mtx_destroy(&s);
	EXPECT_TRUE(fake::intr_enabled);
	EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
	EXPECT_EQ(s.mtx_lock, 6u);
}

TEST_F(Mutex, ContestedReleaseWakesEveryWaiter)
{
	struct mtx m;
	std::vector<int> got;
	std::vector<fake::KThread *> ks;
	mtx_init(&m, "c", nullptr, MTX_DEF);
	mtx_lock(&m);
	for (int i = 0; i < 3; i++)
		ks.push_back(fake::spawn("w", 150 + i, [&, i] {
			mtx_lock(&m);
			got.push_back(i);
			mtx_unlock(&m);
		}));
	// The 3 is the waiters still blocked on the mutex; the later run returns 0 once all of them
	// have finished.
	EXPECT_EQ(fake::run(), 3);
	EXPECT_EQ(m.mtx_lock, self() | MTX_CONTESTED);
	for (auto k : ks)
		EXPECT_TRUE(TD_ON_LOCK(fake::td(k)));

	// The waiters are worse than us: we go on after the release, and all
	// three are runnable at once.
	mtx_unlock(&m);
	// The release frees the word instead of passing ownership to a waiter, so the woken threads
	// have to compete for it.
	EXPECT_EQ(m.mtx_lock, (uintptr_t)MTX_UNOWNED);
	EXPECT_EQ(turnstile_lookup(&m.lock_object), nullptr);
	for (auto k : ks) {
		EXPECT_FALSE(TD_ON_LOCK(fake::td(k)));
		EXPECT_TRUE(TD_ON_RUNQ(fake::td(k)));
	}
	EXPECT_EQ(fake::run(), 0);
	// The priorities were 150, 151 and 152, so the best waiter gets the mutex first.
	EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// At file scope because thread a's body needs b's handle, yet a is spawned before b exists. It
// must be set before the first run.
fake::KThread *b_;

TEST_F(Mutex, FirstWokenTakesItTheOthersBlockAgain)
{
	struct mtx m;
	int blocks_again = 0;
	mtx_init(&m, "c", nullptr, MTX_DEF);
	mtx_lock(&m);
	auto a = fake::spawn("a", 150, [&] {
		mtx_lock(&m);
		// b was woken too: let it run, it blocks on us again.
		fake::yield();
		EXPECT_TRUE(TD_ON_LOCK(fake::td(b_)));
		mtx_unlock(&m);
	});
	auto b = fake::spawn("b", 150, [&] {
		mtx_lock(&m);
		mtx_unlock(&m);
	});
	b_ = b;
	fake::run();
	// Taken after b has blocked once, so any growth from here on comes from blocking again after
	// the release.
	int before = fake::td(b)->td_swvoltick;
	mtx_unlock(&m);
	fake::run();
	blocks_again = fake::td(b)->td_swvoltick - before;
	EXPECT_TRUE(fake::done(a));
	EXPECT_TRUE(fake::done(b));
	EXPECT_GE(blocks_again, 1);
}

TEST_F(Mutex, ReleaseToABetterWaiterSwitchesAtOnce)
{
	struct mtx m;
	std::vector<std::string> trace;
	mtx_init(&m, "p", nullptr, MTX_DEF);
	mtx_lock(&m);
	fake::spawn("urgent", 50, [&] {
		mtx_lock(&m);
		trace.push_back("urgent has it");
		mtx_unlock(&m);
	});
	fake::run();
	// While it waits it lends us its priority.
	EXPECT_EQ(curthread->td_priority, 50);
	// The switch happens inside this call: the urgent thread takes the mutex, records its line and
	// releases before mtx_unlock returns.
	mtx_unlock(&m);
	trace.push_back("releaser goes on");
	// The lent priority ends with the release, which takes the thread from 50 back to its own 100.
	EXPECT_EQ(curthread->td_priority, 100);
	EXPECT_EQ(trace, (std::vector<std::string>{"urgent has it", "releaser goes on"}));
}

// A waiter of the releaser's own priority is woken but does not take the
// processor: the releaser goes on first.
TEST_F(Mutex, ReleaseToAnEqualWaiterGoesOn)
{
	struct mtx m;
	std::vector<std::string> trace;
	mtx_init(&m, "e", nullptr, MTX_DEF);
	mtx_lock(&m);
	// Reading the priority from curthread keeps this a true tie. Together with the 50 against 100
	// case it shows that only a strictly better waiter takes the processor at once.
	fake::spawn("equal", curthread->td_priority, [&] {
		mtx_lock(&m);
		trace.push_back("equal has it");
		mtx_unlock(&m);
	});
	fake::run();
	mtx_unlock(&m);
	trace.push_back("releaser goes on");
	fake::run();
	EXPECT_EQ(trace, (std::vector<std::string>{"releaser goes on", "equal has it"}));
}

// Inside a critical section the releaser keeps the processor; the better
// waiter runs once the section ends.
TEST_F(Mutex, ReleaseInsideACriticalSectionDoesNotSwitch)
{
	struct mtx m;
	std::vector<std::string> trace;
	mtx_init(&m, "pc", nullptr, MTX_DEF);
	mtx_lock(&m);
	fake::spawn("urgent", 50, [&] {
		mtx_lock(&m);
		trace.push_back("urgent has it");
		mtx_unlock(&m);
	});
	fake::run();
	critical_enter();
	mtx_unlock(&m);
	trace.push_back("releaser goes on");
	critical_exit();
	// The order holds whether the waiter runs inside critical_exit or only here, since the
	// releaser has already recorded its line.
	fake::run();
	EXPECT_EQ(trace, (std::vector<std::string>{"releaser goes on", "urgent has it"}));
}

TEST_F(Mutex, MutexInitSetsUpTheSystemMutexes)
{
	// locks_reset ran mutex_init; SetUp released Giant once.
	fake::locks_reset();
	EXPECT_EQ(mtx_owner(&Giant), &thread0);
	EXPECT_EQ(Giant.mtx_recurse, 0u);
	EXPECT_STREQ(mtx_name(&Giant), "Giant");
	EXPECT_EQ(LOCK_CLASS(&Giant.lock_object), &lock_class_mtx_sleep);
	EXPECT_TRUE(Giant.lock_object.lo_flags & LO_RECURSABLE);
	EXPECT_STREQ(mtx_name(&sched_lock), "sched lock");
	EXPECT_EQ(LOCK_CLASS(&sched_lock.lock_object), &lock_class_mtx_spin);
	EXPECT_TRUE(sched_lock.lock_object.lo_flags & LO_RECURSABLE);
	EXPECT_STREQ(mtx_name(&proc0.p_mtx), "process lock");
	EXPECT_TRUE(proc0.p_mtx.lock_object.lo_flags & LO_DUPOK);
	EXPECT_EQ(LOCK_CLASS(&proc0.p_mtx.lock_object), &lock_class_mtx_sleep);
	EXPECT_STREQ(mtx_name(&devmtx), "cdev");
	EXPECT_NE(thread0.td_turnstile, nullptr);
	EXPECT_TRUE(LIST_EMPTY(&thread0.td_contested));
	// Giant recurses.
	mtx_lock(&Giant);
	EXPECT_EQ(Giant.mtx_recurse, 1u);
	mtx_unlock(&Giant);
	// Two releases are needed: the first undoes the recursion, this one the hold that locks_reset
	// took for thread0.
	mtx_unlock(&Giant);
	EXPECT_TRUE(mtx_unowned(&Giant));
}

struct AssertCase {
	int what;
	bool own, recurse;
	const char *panic; // null: passes
};

TEST_F(Mutex, AssertPanicsNameTheMutex)
{
	const AssertCase cases[] = {
	    {MA_OWNED, true, false, nullptr},
	    {MA_OWNED, false, false, "mutex a not owned at"},
	    {MA_NOTOWNED, false, false, nullptr},
	    {MA_NOTOWNED, true, false, "mutex a owned at"},
	    {MA_OWNED | MA_RECURSED, true, false, "mutex a unrecursed at"},
	    {MA_OWNED | MA_NOTRECURSED, true, true, "mutex a recursed at"},
	    {MA_OWNED | MA_RECURSED, true, true, nullptr},
	};
	for (const auto &c : cases) {
		struct mtx m;
		mtx_init(&m, "a", nullptr, MTX_DEF);
		if (c.own)
			mtx_lock(&m);
		// This works on a plain MTX_DEF mutex because the lock path recurses without the option.
		if (c.recurse)
			mtx_lock(&m);
		std::string msg;
		try {
			mtx_assert(&m, c.what);
		} catch (const fake::Panic &p) {
			msg = p.what();
		}
		// A panicking row would otherwise leave the panic state set for the rows after it.
		panicstr = nullptr;
		// rfind from position 0 can match only at the start, so this is a prefix test; whatever
		// follows "at" in the message is not compared.
		if (c.panic == nullptr)
			EXPECT_EQ(msg, "") << c.what;
		else
			EXPECT_EQ(msg.rfind(c.panic, 0), 0u) << msg;
	}
}

TEST_F(Mutex, SysinitRecordInitialisesAtTheLockStep)
{
	static struct mtx statmtx;
	static struct mtx_args args = {&statmtx, "static one", MTX_SPIN};
	static struct sysinit rec = {SI_SUB_LOCK, SI_ORDER_MIDDLE,
				     (sysinit_cfunc_t)(void (*)(void *))mtx_sysinit,
				     &args};
	// Calling the record by hand does what startup does at that step: the function receives its
	// own argument block.
	rec.func(rec.udata);
	EXPECT_STREQ(mtx_name(&statmtx), "static one");
	EXPECT_EQ(LOCK_CLASS(&statmtx.lock_object), &lock_class_mtx_spin);
	EXPECT_TRUE(mtx_unowned(&statmtx));
	EXPECT_EQ(SI_SUB_LOCK, 0x1b00000u);
}

// MTX_SYSINIT itself: the record it declares.
struct mtx declared_mtx;
// The first argument is pasted into the generated names, giving declared_mtx_args and
// declared_mtx_sysinit_sys_init, which the next test uses.
MTX_SYSINIT(declared, &declared_mtx, "declared", MTX_DEF | MTX_RECURSE);

TEST_F(Mutex, MtxSysinitDeclaresTheRecord)
{
	EXPECT_EQ(declared_mtx_sysinit_sys_init.subsystem, (uint32_t)SI_SUB_LOCK);
	EXPECT_EQ(declared_mtx_sysinit_sys_init.order, (uint32_t)SI_ORDER_MIDDLE);
	EXPECT_EQ(declared_mtx_sysinit_sys_init.udata, &declared_mtx_args);
	declared_mtx_sysinit_sys_init.func(declared_mtx_sysinit_sys_init.udata);
	EXPECT_STREQ(mtx_name(&declared_mtx), "declared");
	EXPECT_TRUE(declared_mtx.lock_object.lo_flags & LO_RECURSABLE);
}

TEST_F(Mutex, PoolSizeMustBeAPowerOfTwo)
{
	const int sizes[] = {0, -1, 100};
	for (int n : sizes) {
		fake::console.clear();
		struct mtx_pool *p = mtx_pool_create("odd", n, MTX_DEF);
		EXPECT_EQ(fake::console, "WARNING: odd pool size is not a power of 2.\n");
		EXPECT_EQ(p->mtx_pool_size, 128);
		EXPECT_EQ(p->mtx_pool_mask, 127);
		// The shift is 32 minus the log2 of the size: 128 is 2 to the 7th, giving 25, and the
		// 16-mutex pool below gives 28.
		EXPECT_EQ(p->mtx_pool_shift, 25);
		mtx_pool_destroy(&p);
		EXPECT_EQ(p, nullptr);
	}
	fake::console.clear();
	struct mtx_pool *p = mtx_pool_create("even", 16, MTX_SPIN);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(p->mtx_pool_size, 16);
	EXPECT_EQ(p->mtx_pool_shift, 28);
	// Index 15 is the last of the 16, so this also shows that creation initialised the whole
	// array.
	EXPECT_EQ(LOCK_CLASS(&p->mtx_pool_ary[15].lock_object), &lock_class_mtx_spin);
	EXPECT_STREQ(mtx_name(&p->mtx_pool_ary[15]), "even");
	mtx_pool_destroy(&p);
}

TEST_F(Mutex, PoolFindHashesAndAllocCycles)
{
	struct mtx_pool *p = mtxpool_sleep;
	int objs[8];
	for (auto &o : objs) {
		struct mtx *m = mtx_pool_find(p, &o);
		EXPECT_EQ(m, mtx_pool_find(p, &o));
		// The product wraps to 32 bits and the shift by 25 keeps its top 7, an index from 0 to
		// 127.
		uint32_t idx = ((uint32_t)(uintptr_t)&o * 0x9E3779B9u) >> 25;
		EXPECT_EQ(m, &p->mtx_pool_ary[idx & 127]);
	}
	std::vector<struct mtx *> seen;
	// Read rather than assumed to be 0, because the pool may have handed out mutexes already.
	int start = p->mtx_pool_next;
	for (int i = 0; i < 128; i++)
		seen.push_back(mtx_pool_alloc(p));
	for (int i = 0; i < 128; i++)
		EXPECT_EQ(seen[i], &p->mtx_pool_ary[(start + i) & 127]);
	EXPECT_EQ(mtx_pool_alloc(p), seen[0]);
}

// Pools of every power of two, the smallest included: a new pool hands
// out its mutex 0 first, and find takes the top bits of the product.
TEST_F(Mutex, SmallPoolsHashAndStartAtTheirFirstMutex)
{
	const struct {
		int size, shift;
	} pools[] = {{1, 32}, {2, 31}, {4, 30}, {128, 25}};
	for (const auto &c : pools) {
		SCOPED_TRACE(c.size);
		fake::console.clear();
		struct mtx_pool *p = mtx_pool_create("small", c.size, MTX_DEF);
		EXPECT_EQ(fake::console, "");
		ASSERT_EQ(p->mtx_pool_size, c.size);
		EXPECT_EQ(p->mtx_pool_shift, c.shift);
		EXPECT_EQ(mtx_pool_alloc(p), &p->mtx_pool_ary[0]);
		std::vector<bool> hit((size_t)c.size);
		for (uint32_t a = 0x1000; a < 0x1000 + 64 * 4; a += 4) {
			// Widened to 64 bits because a pool of one shifts by 32, which is undefined for a
			// 32-bit value. Here it gives 0, the only index.
			uint64_t top = ((uint64_t)(uint32_t)(a * 0x9E3779B9u)) >> c.shift;
			struct mtx *m = mtx_pool_find(p, (void *)(uintptr_t)a);
			EXPECT_EQ(m, &p->mtx_pool_ary[top & (uint64_t)(c.size - 1)]) << std::hex << a;
			hit[(size_t)(m - p->mtx_pool_ary)] = true;
		}
		// The 64 addresses must reach every mutex of a small pool, but they cannot cover all 128
		// of the largest, so that size is left out.
		if (c.size <= 4)
			EXPECT_EQ(std::count(hit.begin(), hit.end(), true), c.size);
		mtx_pool_destroy(&p);
	}
}

TEST_F(Mutex, TheTwoSystemPools)
{
	ASSERT_NE(mtxpool_lockbuilder, nullptr);
	EXPECT_EQ(mtxpool_lockbuilder->mtx_pool_size, 128);
	struct mtx *m = &mtxpool_lockbuilder->mtx_pool_ary[127];
	EXPECT_STREQ(mtx_name(m), "lockbuilder mtxpool");
	// Masking both flags checks two things at once: LO_QUIET is set and LO_WITNESS is not.
	EXPECT_EQ(m->lock_object.lo_flags & (LO_QUIET | LO_WITNESS), (u_int)LO_QUIET);
	EXPECT_EQ(LOCK_CLASS(&m->lock_object), &lock_class_mtx_sleep);
	ASSERT_NE(mtxpool_sleep, nullptr);
	EXPECT_STREQ(mtx_name(&mtxpool_sleep->mtx_pool_ary[0]), "sleep mtxpool");
	EXPECT_TRUE(mtxpool_sleep->mtx_pool_ary[0].lock_object.lo_flags & LO_WITNESS);
	EXPECT_EQ(SI_SUB_MTX_POOL_STATIC, 0x900000u);
	// Both pool steps lie below SI_SUB_LOCK at 0x1b00000, so the pools exist before the
	// MTX_SYSINIT records run.
	EXPECT_EQ(SI_SUB_MTX_POOL_DYNAMIC, 0x1ac0000u);
}

TEST_F(Mutex, ShowLock)
{
	struct mtx m;
	mtx_init(&m, "shown", "kind", MTX_DEF | MTX_RECURSE | MTX_DUPOK);
	fake::console.clear();
	db_show_lock(&m.lock_object);
	EXPECT_EQ(fake::console, " class: sleep mutex\n name: shown\n type: kind\n"
				 " flags: {DEF, RECURSE, DUPOK}\n state: {UNOWNED}\n");

	mtx_lock(&m);
	mtx_lock(&m);
	fake::spawn("waiter", 150, [&] { mtx_lock(&m); });
	// The waiter blocks here, which adds CONTESTED to the owned and recursed state printed next.
	fake::run();
	fake::console.clear();
	db_show_mtx(&m.lock_object);
	char want[256];
	snprintf(want, sizeof(want),
		 " flags: {DEF, RECURSE, DUPOK}\n state: {OWNED, CONTESTED, RECURSED}\n"
		 " owner: %p (tid 0, pid 0, \"swapper\")\n recursed: 1\n",
		 (void *)curthread);
	EXPECT_EQ(fake::console, want);

	struct mtx s;
	mtx_init(&s, "spun", nullptr, MTX_SPIN);
	fake::console.clear();
	db_show_lock(&s.lock_object);
	EXPECT_EQ(fake::console, " class: spin mutex\n name: spun\n flags: {SPIN}\n"
				 " state: {UNOWNED}\n");

	// A type that only repeats the name is not shown.
	static char same[] = "spun";
	struct mtx t;
	// The array holds the same text at an address of its own, so the type has to be compared by
	// content, not by pointer.
	mtx_init(&t, "spun", same, MTX_SPIN);
	fake::console.clear();
	db_show_lock(&t.lock_object);
	EXPECT_EQ(fake::console, " class: spin mutex\n name: spun\n flags: {SPIN}\n"
				 " state: {UNOWNED}\n");

	struct lock_object lo = {};
	lo.lo_flags = 9u << LO_CLASSSHIFT;
	fake::console.clear();
	db_show_lock(&lo);
	EXPECT_EQ(fake::console, "Unknown lock class\n");
}

} // namespace

// Every sleep-mutex release by a thread that does not own the mutex (or of
// an unowned one) fails the owner compare-and-exchange and lands here; the
// host test program links with -Wl,--wrap=_mtx_unlock_sleep, and the
// fixtures of the lock cases check fake::unowned_unlocks.
extern "C" void __real__mtx_unlock_sleep(struct mtx *m, int opts, const char *file,
					 int line);
// The linker sends calls to _mtx_unlock_sleep here and binds the __real_ name to the kernel's
// function. Recursed and contested releases by the owner also arrive and are not counted.
extern "C" void __wrap__mtx_unlock_sleep(struct mtx *m, int opts, const char *file,
					 int line)
{
	// Checked before forwarding, because the real release changes the owner.
	if (mtx_owner(m) != curthread)
		fake::unowned_unlocks++;
	__real__mtx_unlock_sleep(m, opts, file, line);
}
