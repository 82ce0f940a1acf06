// Callouts, the time-outs under every timed sleep.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

std::vector<int> fired;
void note(void *arg) { fired.push_back((int)(intptr_t)arg); }

class Callout : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		fired.clear();
	}
};

TEST_F(Callout, InitForms)
{
	struct callout c;
	callout_init(&c, 1);
	EXPECT_EQ(c.c_mtx, nullptr);
	EXPECT_EQ(c.c_flags, CALLOUT_RETURNUNLOCKED);
	callout_init(&c, 0);
	EXPECT_EQ(c.c_mtx, &Giant);
	EXPECT_EQ(c.c_flags, 0);
	struct mtx m;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	callout_init_mtx(&c, &m, CALLOUT_RETURNUNLOCKED | CALLOUT_ACTIVE);
	EXPECT_EQ(c.c_mtx, &m);
	EXPECT_EQ(c.c_flags, CALLOUT_RETURNUNLOCKED);
}

TEST_F(Callout, ResetRunsAfterItsTicks)
{
	const int delays[] = {0, -5, 1, 3};
	const int when[] = {1, 1, 1, 3}; // 0 and negative count as 1
	for (int i = 0; i < 4; i++) {
		fake::locks_reset();
		mtx_unlock(&Giant);
		fired.clear();
		struct callout c;
		callout_init(&c, 1);
		EXPECT_EQ(callout_reset(&c, delays[i], note, (void *)(intptr_t)i), 0);
		EXPECT_TRUE(callout_pending(&c));
		EXPECT_TRUE(callout_active(&c));
		fake::tick(when[i] - 1);
		EXPECT_TRUE(fired.empty()) << i;
		fake::tick(1);
		EXPECT_EQ(fired, std::vector<int>{i});
		EXPECT_FALSE(callout_pending(&c));
		EXPECT_TRUE(callout_active(&c)); // softclock never clears it
	}
}

TEST_F(Callout, ResetAndStopResults)
{
	struct callout c;
	callout_init(&c, 1);
	EXPECT_EQ(callout_stop(&c), 0); // idle
	callout_reset(&c, 5, note, (void *)1);
	EXPECT_EQ(callout_reset(&c, 2, note, (void *)2), 1); // moved
	fake::tick(2);
	EXPECT_EQ(fired, std::vector<int>{2});
	callout_reset(&c, 2, note, (void *)3);
	EXPECT_EQ(callout_stop(&c), 1);
	EXPECT_FALSE(callout_active(&c));
	fake::tick(5);
	EXPECT_EQ(fired, std::vector<int>{2});
	EXPECT_EQ(callout_drain(&c), 0); // idle: returns at once
}

TEST_F(Callout, HandlerRunsUnderItsMutex)
{
	struct mtx m;
	bool owned = false;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	struct callout c;
	callout_init_mtx(&c, &m, 0);
	static bool *owned_p;
	static struct mtx *m_p;
	owned_p = &owned;
	m_p = &m;
	callout_reset(&c, 1, [](void *) { *owned_p = mtx_owned(m_p); }, nullptr);
	fake::tick();
	EXPECT_TRUE(owned);
	EXPECT_TRUE(mtx_unowned(&m));

	// Giant callouts run under Giant.
	struct callout g;
	callout_init(&g, 0);
	static bool giant;
	callout_reset(&g, 1, [](void *) { giant = mtx_owned(&Giant); }, nullptr);
	fake::tick();
	EXPECT_TRUE(giant);
	EXPECT_TRUE(mtx_unowned(&Giant));
}

// softclock has taken the callout off the wheel but not yet its mutex;
// a stop by the mutex's holder cancels it.
TEST_F(Callout, StopWhileHoldingTheMutexCancelsTheDueCall)
{
	struct mtx m;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	struct callout c;
	callout_init_mtx(&c, &m, 0);
	callout_reset(&c, 1, note, (void *)7);
	int stopped = -1;
	fake::at_critical_exit(curthread, [&] {
		// The first outermost section left inside softclock is the
		// release of callout_lock before the handler's mutex.
		mtx_lock(&m);
		stopped = callout_stop(&c);
		mtx_unlock(&m);
	});
	fake::tick();
	EXPECT_EQ(stopped, 1);
	EXPECT_TRUE(fired.empty());
	EXPECT_FALSE(mtx_owned(&m));  // softclock let go of it again

	// A stop from code that does not hold the mutex cannot tell whether
	// the handler has started: it cancels nothing, and the handler runs.
	callout_reset(&c, 1, note, (void *)8);
	stopped = -1;
	fake::at_critical_exit(curthread, [&] { stopped = callout_stop(&c); });
	fake::tick();
	EXPECT_EQ(stopped, 0);
	EXPECT_EQ(fired, std::vector<int>{8});
}

// A callout that has run is off the wheel: armed again, in whatever
// order, each runs once more.
TEST_F(Callout, CalloutsThatRanCanBeArmedAgain)
{
	struct callout c[2];
	for (int i = 0; i < 2; i++) {
		callout_init(&c[i], 1);
		callout_reset(&c[i], 1, note, (void *)(intptr_t)i);
	}
	fake::tick();
	EXPECT_EQ(fired, (std::vector<int>{0, 1}));
	// Both back into the same bucket, on the next lap.
	callout_reset(&c[1], callwheelsize, note, (void *)1);
	callout_reset(&c[0], callwheelsize, note, (void *)0);
	fake::tick(callwheelsize);
	EXPECT_EQ(fired, (std::vector<int>{0, 1, 1, 0}));
}

// Moving a pending callout takes it out of its bucket alone: the others
// due at its old tick still run then.
TEST_F(Callout, ResetOfAPendingCalloutLeavesItsBucketWhole)
{
	struct callout c[3];
	for (int i = 0; i < 3; i++) {
		callout_init(&c[i], 1);
		callout_reset(&c[i], 3, note, (void *)(intptr_t)i);
	}
	EXPECT_EQ(callout_reset(&c[1], 6, note, (void *)1), 1);
	fake::tick(3);
	EXPECT_EQ(fired, (std::vector<int>{0, 2}));
	fake::tick(3);
	EXPECT_EQ(fired, (std::vector<int>{0, 2, 1}));
}

// A drain of a callout whose handler is running waits for the handler to
// return, and a reset made meanwhile (here by the handler re-arming its
// own callout) is refused. The handler, run by softclock in the test's
// own thread, gives the processor to the drainer and goes on once the
// drainer is waiting.
std::vector<std::string> order;
bool draining;
int reset_result;
bool pending_after_reset;
struct callout drained;

TEST_F(Callout, DrainWaitsForTheRunningHandlerAndRefusesResets)
{
	order.clear();
	draining = false;
	reset_result = -1;
	pending_after_reset = true;
	callout_init(&drained, 1);

	fake::KThread *drainer = fake::spawn("drainer", 90, [] {
		draining = true;
		order.push_back("drain");
		int r = callout_drain(&drained);
		order.push_back("drained " + std::to_string(r));
	});
	callout_reset(&drained, 1, [](void *) {
		order.push_back("handler");
		while (!draining)
			fake::yield();
		reset_result = callout_reset(&drained, 1, note, (void *)2);
		pending_after_reset = callout_pending(&drained);
		order.push_back("handler done");
	}, nullptr);
	fake::tick();
	fake::run();
	EXPECT_TRUE(fake::done(drainer));
	EXPECT_EQ(order, (std::vector<std::string>{"handler", "drain", "handler done",
						   "drained 0"}));
	EXPECT_EQ(reset_result, 0);
	EXPECT_FALSE(pending_after_reset);
	fake::tick(3);
	EXPECT_TRUE(fired.empty()); // the refused reset never runs

	// Once the drain is over the callout may be armed again, also by its
	// own handler.
	EXPECT_EQ(callout_reset(&drained, 1, note, (void *)3), 0);
	fake::tick();
	EXPECT_EQ(fired, std::vector<int>{3});
	callout_reset(&drained, 1, [](void *) {
		fired.push_back(4);
		if (fired.size() < 3)
			callout_reset(&drained, 1, note, (void *)5);
	}, nullptr);
	fake::tick(2);
	EXPECT_EQ(fired, (std::vector<int>{3, 4, 5}));
}

// softclock has dequeued a callout with a mutex but not yet taken the
// mutex: a reset by the mutex's holder cancels that call (result 1) and
// the callout runs at its new time instead.
TEST_F(Callout, ResetOfTheCalloutAboutToRunCancelsIt)
{
	struct mtx m;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	struct callout c;
	callout_init_mtx(&c, &m, 0);
	callout_reset(&c, 1, note, (void *)7);
	int result = -1;
	fake::at_critical_exit(curthread, [&] {
		mtx_lock(&m);
		result = callout_reset(&c, 3, note, (void *)8);
		mtx_unlock(&m);
	});
	fake::tick();
	EXPECT_EQ(result, 1);
	EXPECT_TRUE(fired.empty());
	EXPECT_TRUE(callout_pending(&c));
	fake::tick(2);
	EXPECT_TRUE(fired.empty());
	fake::tick();
	EXPECT_EQ(fired, std::vector<int>{8});
}

TEST_F(Callout, LegacyTimeouts)
{
	struct callout_handle h;
	callout_handle_init(&h);
	EXPECT_EQ(h.callout, nullptr);
	untimeout(note, nullptr, h); // null handle: nothing

	h = timeout(note, (void *)1, 2);
	ASSERT_NE(h.callout, nullptr);
	EXPECT_TRUE(h.callout->c_flags & CALLOUT_LOCAL_ALLOC);
	untimeout(note, (void *)2, h); // another argument: left alone
	fake::tick(2);
	EXPECT_EQ(fired, std::vector<int>{1});
	EXPECT_EQ(h.callout->c_func, nullptr); // back on the free list

	h = timeout(note, (void *)3, 2);
	untimeout(note, (void *)3, h);
	fake::tick(3);
	EXPECT_EQ(fired, std::vector<int>{1});

	// A callout of the caller's own that has run stays out of the table's
	// free list, also when its handler cleared its active bit: the next
	// timeout gets a record of the table.
	static struct callout own;
	callout_init(&own, 1);
	callout_reset(&own, 1, [](void *) { callout_deactivate(&own); }, nullptr);
	fake::tick();
	h = timeout(note, (void *)6, 1);
	EXPECT_TRUE(h.callout >= callout && h.callout < callout + ncallout);
	untimeout(note, (void *)6, h);
	fired.clear();

	// The table's records are not MP-safe: their handlers run under Giant.
	static bool under_giant;
	under_giant = false;
	h = timeout([](void *) { under_giant = mtx_owned(&Giant) != 0; }, nullptr, 1);
	fake::tick();
	EXPECT_TRUE(under_giant);

	// The table has ncallout records.
	std::vector<struct callout_handle> hs;
	for (int i = 0; i < ncallout; i++)
		hs.push_back(timeout(note, (void *)9, 100));
	EXPECT_THROW(timeout(note, nullptr, 1), fake::Panic);
	panicstr = nullptr;
	mtx_unlock_spin(&callout_lock); // the panic left it held
}

TEST_F(Callout, LongBucketsAreWalkedInSteps)
{
	// 150 callouts due on later laps share the bucket of one due now.
	std::vector<struct callout> cs(151);
	for (int i = 0; i < 150; i++) {
		callout_init(&cs[i], 1);
		callout_reset(&cs[i], 1 + callwheelsize * (i + 1), note, (void *)100);
	}
	callout_init(&cs[150], 1);
	callout_reset(&cs[150], 1, note, (void *)1);
	fake::tick();
	EXPECT_EQ(fired, std::vector<int>{1});
	for (auto &c : cs)
		callout_stop(&c);
}

// The walk lets interrupts in after 100 elements of later laps: a reset
// made then is seen by the rest of the walk, and one that moves the very
// element the walk resumes at does not lose the rest of the bucket.
TEST_F(Callout, InterruptsGetInDuringALongWalk)
{
	for (int moved : {150, 100}) {
		SCOPED_TRACE(moved);
		fired.clear();
		std::vector<struct callout> cs(151);
		for (int i = 0; i < 150; i++) {
			callout_init(&cs[i], 1);
			callout_reset(&cs[i], 1 + callwheelsize * (i + 1), note, (void *)100);
		}
		callout_init(&cs[150], 1);
		callout_reset(&cs[150], 1, note, (void *)1);
		fake::at_critical_exit(curthread, [&] {
			callout_reset(&cs[moved], 3, note, (void *)2);
		});
		fake::tick();
		if (moved == 150)
			EXPECT_TRUE(fired.empty()); // moved before the walk reached it
		else
			EXPECT_EQ(fired, std::vector<int>{1});
		fake::tick(3);
		EXPECT_EQ(fired.back(), 2);
		for (auto &c : cs)
			callout_stop(&c);
	}
}

// A stop made while the walk lets interrupts in, of the element the walk
// resumes at, does not lose the rest of the bucket either: a legacy record
// stopped then goes back to the free list, whose link the walk must not
// follow.
TEST_F(Callout, StopDuringALongWalkKeepsTheRestOfTheBucket)
{
	std::vector<struct callout> cs(151);
	struct callout_handle h;
	for (int i = 0; i < 150; i++) {
		if (i == 100) {
			h = timeout(note, (void *)100, 1 + callwheelsize * (i + 1));
			continue;
		}
		callout_init(&cs[i], 1);
		callout_reset(&cs[i], 1 + callwheelsize * (i + 1), note, (void *)100);
	}
	callout_init(&cs[150], 1);
	callout_reset(&cs[150], 1, note, (void *)1);
	fake::at_critical_exit(curthread, [&] { untimeout(note, (void *)100, h); });
	fake::tick();
	EXPECT_EQ(fired, std::vector<int>{1});
	for (int i = 0; i < 151; i++)
		if (i != 100)
			callout_stop(&cs[i]);
}

// Handlers run with sleeping forbidden; the post-handler hook runs after
// each handler that ran under Giant; the averages follow what ran.
int hook_calls;
bool nosleep_seen;
void check_nosleep(void *) { nosleep_seen = (curthread->td_pflags & TDP_NOSLEEPING) != 0; }
void hook() { hook_calls++; }

TEST_F(Callout, HandlerMarkerHookAndAverages)
{
	struct callout mp, g;
	callout_init(&mp, 1);
	callout_init(&g, 0);
	EXPECT_EQ(tarno_register_postto_fn(hook), hook);
	hook_calls = 0;
	callout_reset(&mp, 1, check_nosleep, nullptr);
	fake::tick();
	EXPECT_TRUE(nosleep_seen);
	EXPECT_FALSE(curthread->td_pflags & TDP_NOSLEEPING);
	EXPECT_EQ(0, hook_calls); // an MP-safe handler: no Giant held
	callout_reset(&g, 1, note, (void *)5);
	fake::tick();
	EXPECT_EQ(1, hook_calls);
	tarno_register_postto_fn(nullptr);

	kfix::sysctl_tree();
	int depth0 = 0, mp0 = 0;
	size_t len = sizeof(int);
	ASSERT_EQ(0, kernel_sysctlbyname(curthread, "debug.to_avg_depth", &depth0, &len, nullptr,
					 0, nullptr, 0));
	ASSERT_EQ(0, kernel_sysctlbyname(curthread, "debug.to_avg_mpcalls", &mp0, &len, nullptr,
					 0, nullptr, 0));
	std::vector<struct callout> cs(4);
	for (auto &c : cs) {
		callout_init(&c, 1);
		callout_reset(&c, 1, note, nullptr);
	}
	fake::tick();
	int depth1 = 0, mp1 = 0;
	ASSERT_EQ(0, kernel_sysctlbyname(curthread, "debug.to_avg_depth", &depth1, &len, nullptr,
					 0, nullptr, 0));
	ASSERT_EQ(0, kernel_sysctlbyname(curthread, "debug.to_avg_mpcalls", &mp1, &len, nullptr,
					 0, nullptr, 0));
	EXPECT_EQ(depth0 + ((4 * 1000 - depth0) >> 8), depth1);
	EXPECT_EQ(mp0 + ((4 * 1000 - mp0) >> 8), mp1);

	// Giant's callouts and other mutexes' are counted apart.
	auto avg = [&](const char *name) {
		int v = -1;
		size_t l = sizeof(v);
		EXPECT_EQ(0, kernel_sysctlbyname(curthread, name, &v, &l, nullptr, 0, nullptr, 0));
		return v;
	};
	int g0 = avg("debug.to_avg_gcalls"), m0 = avg("debug.to_avg_mtxcalls");
	struct mtx m;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	std::vector<struct callout> gs(2), ms(3);
	for (auto &c : gs) {
		callout_init(&c, 0);
		callout_reset(&c, 1, note, nullptr);
	}
	for (auto &c : ms) {
		callout_init_mtx(&c, &m, 0);
		callout_reset(&c, 1, note, nullptr);
	}
	fake::tick();
	EXPECT_EQ(g0 + ((2 * 1000 - g0) >> 8), avg("debug.to_avg_gcalls"));
	EXPECT_EQ(m0 + ((3 * 1000 - m0) >> 8), avg("debug.to_avg_mtxcalls"));

	// One call of each kind on every tick for long: each average settles
	// near one call, between 745 (rising, a step of (1000 - a) >> 8 is 0
	// once 1000 - a is below 256) and 1000 (falling from above).
	static struct callout every[3];
	static struct mtx em;
	mtx_init(&em, "cm", nullptr, MTX_DEF);
	callout_init(&every[0], 1);
	callout_init(&every[1], 0);
	callout_init_mtx(&every[2], &em, 0);
	for (auto &c : every)
		callout_reset(&c, 1, [](void *a) {
			callout_reset((struct callout *)a, 1, ((struct callout *)a)->c_func, a);
		}, &c);
	for (int i = 0; i < 1500; i++)
		fake::tick();
	for (auto &c : every)
		callout_stop(&c);
	for (const char *name : {"debug.to_avg_mpcalls", "debug.to_avg_gcalls",
				 "debug.to_avg_mtxcalls"}) {
		int v = avg(name);
		EXPECT_TRUE(v >= 745 && v <= 1000) << name << " " << v;
	}
	// They are read-only.
	int one = 1;
	EXPECT_NE(0, kernel_sysctlbyname(curthread, "debug.to_avg_depth", nullptr, nullptr, &one,
					 sizeof(one), nullptr, 0));
	EXPECT_NE(0, kernel_sysctlbyname(curthread, "debug.to_avg_gcalls", nullptr, nullptr,
					 &one, sizeof(one), nullptr, 0));
}

// A handler that releases its mutex itself (return-unlocked) is not
// followed by a second release.
TEST_F(Callout, ReturnUnlockedHandlerReleasesItsOwnMutex)
{
	static struct mtx m;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	static bool held;
	held = false;
	struct callout c;
	callout_init_mtx(&c, &m, CALLOUT_RETURNUNLOCKED);
	callout_reset(&c, 1, [](void *) {
		held = mtx_owned(&m) != 0;
		mtx_unlock(&m);
	}, nullptr);
	fake::tick();
	EXPECT_TRUE(held);
	EXPECT_FALSE(mtx_owned(&m));
	mtx_lock(&m);  // free for anyone
	mtx_unlock(&m);
}

// A handler stopping its own callout while it runs (its mutex held, the
// call under way) has nothing to cancel.
TEST_F(Callout, StopFromTheRunningHandlerCancelsNothing)
{
	static struct mtx m;
	mtx_init(&m, "cm", nullptr, MTX_DEF);
	static struct callout c;
	static int stopped;
	stopped = -1;
	callout_init_mtx(&c, &m, 0);
	callout_reset(&c, 1, [](void *) { stopped = callout_stop(&c); }, nullptr);
	fake::tick();
	EXPECT_EQ(stopped, 0);
}

} // namespace
