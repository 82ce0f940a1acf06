// Interrupt-driven configuration hooks: order, hooks added and withdrawn
// while the hooks run, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/kernel.h"

namespace {

std::vector<std::string> calls;

struct Hook {
	struct intr_config_hook h{};
	std::string name;
	std::vector<Hook *> withdraw; // hooks this one withdraws when run
	Hook *establish = nullptr;    // a hook this one establishes when run
};

void hook_fn(void *arg)
{
	Hook *me = (Hook *)arg;
	calls.push_back(me->name);
	if (me->establish != nullptr)
		config_intrhook_establish(&me->establish->h);
	for (Hook *w : me->withdraw) {
		config_intrhook_disestablish(&w->h);
		// Withdrawn hooks may be freed at once.
		if (w != me)
			memset(&w->h, 0xa5, sizeof(w->h));
	}
}

void init(Hook &k, const char *name)
{
	k.name = name;
	k.h.ich_func = hook_fn;
	k.h.ich_arg = &k;
}

class Hooks : public ::testing::Test {
protected:
	int saved_cold;
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		calls.clear();
		saved_cold = cold;
	}
	void TearDown() override
	{
		cold = saved_cold;
		kfix::leave();
	}
};

TEST_F(Hooks, ColdHooksRunInOrderAtTheStartUpStep)
{
	Hook a, b;
	init(a, "a");
	init(b, "b");
	a.withdraw = {&a};
	b.withdraw = {&b};
	cold = 1;
	EXPECT_EQ(config_intrhook_establish(&a.h), 0);
	EXPECT_EQ(config_intrhook_establish(&b.h), 0);
	EXPECT_TRUE(calls.empty());
	run_interrupt_driven_config_hooks(nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Hooks, AHookAddedDuringTheWalkRunsOnceInTheSameWalk)
{
	Hook a, b;
	init(a, "a");
	init(b, "b");
	a.establish = &b;
	a.withdraw = {&a};
	b.withdraw = {&b};
	// Not cold: the hooks run at once, and a's establishing b must not
	// start a second walk that runs a again.
	cold = 0;
	EXPECT_EQ(config_intrhook_establish(&a.h), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Hooks, AWithdrawnSuccessorIsNeverCalled)
{
	Hook a, b, c;
	init(a, "a");
	init(b, "b");
	init(c, "c");
	a.withdraw = {&b, &a}; // b is withdrawn and scribbled over
	c.withdraw = {&c};
	cold = 1;
	config_intrhook_establish(&a.h);
	config_intrhook_establish(&b.h);
	cold = 0;
	config_intrhook_establish(&c.h);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

// The same with the withdrawing hook still established when the walk
// moves on (a later hook withdraws it): nothing else re-aims the walk.
TEST_F(Hooks, AWithdrawnSuccessorIsSkippedWhileTheWithdrawerStays)
{
	Hook a, b, c;
	init(a, "a");
	init(b, "b");
	init(c, "c");
	a.withdraw = {&b};
	c.withdraw = {&a, &c};
	cold = 1;
	config_intrhook_establish(&a.h);
	config_intrhook_establish(&b.h);
	config_intrhook_establish(&c.h);
	run_interrupt_driven_config_hooks(nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

// The start-up step sleeps until the last hook is withdrawn, here from
// another context after the walk, and goes on at that withdrawal.
TEST(HooksWait, StartUpWaitsForTheLastWithdrawal)
{
	fake::reset();
	fake::locks_reset();
	mtx_unlock(&Giant);
	calls.clear();
	int saved_cold = cold;
	Hook a, b;
	init(a, "a");
	init(b, "b");
	a.withdraw = {&a};
	cold = 1;
	config_intrhook_establish(&a.h);
	config_intrhook_establish(&b.h);
	cold = 0; // the step runs after autoconfiguration ended cold
	fake::KThread *startup = fake::spawn("startup", 100, [] {
		run_interrupt_driven_config_hooks(nullptr);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
	EXPECT_FALSE(fake::done(startup));
	config_intrhook_disestablish(&b.h);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(startup));
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
	cold = saved_cold;
}

TEST_F(Hooks, DoubleEstablishAndUnknownWithdrawAreRefused)
{
	Hook a;
	init(a, "a");
	cold = 1;
	EXPECT_EQ(config_intrhook_establish(&a.h), 0);
	fake::console.clear();
	EXPECT_EQ(config_intrhook_establish(&a.h), 1);
	EXPECT_EQ(fake::console, "config_intrhook_establish: establishing an "
				 "already established hook.\n");
	config_intrhook_disestablish(&a.h);
	EXPECT_THROW(config_intrhook_disestablish(&a.h), fake::Panic);
}

} // namespace
