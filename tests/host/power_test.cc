// Power-management hooks: one back end, suspend states, the profile and
// its change event.

#include <gtest/gtest.h>

#include "fakes.h"
#include "kern_fixture.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/power.h"
#include "sys/systm.h"

extern "C" {
// The tests write this state directly, both to start from a known point and to put it back for
// whatever runs later in the same process.
extern int power_pm_type;
extern power_pm_fn_t power_pm_fn;
extern int power_profile_state;
}

namespace {
int calls;
// Counts the suspend requests that get through and checks each carries the suspend command; the
// variadic state argument is not examined.
int backend(u_long cmd, void *, ...)
{
	calls++;
	EXPECT_EQ(cmd, (u_long)POWER_CMD_SUSPEND);
	return 0;
}
int changes;
void *change_arg;
int change_value = -1;
void on_change(void *arg, int v)
{
	changes++;
	change_arg = arg;
	change_value = v;
}
} // namespace

TEST(Power, OneBackEnd)
{
	power_pm_type = POWER_PM_TYPE_NONE;
	power_pm_fn = nullptr;
	calls = 0;
	power_pm_suspend(POWER_SLEEP_STATE_SUSPEND); // no back end: nothing
	EXPECT_EQ(power_pm_get_type(), 255);
	EXPECT_EQ(power_pm_register(1, backend, nullptr), 0);
	// A second type is refused with ENXIO and the first stays registered, while registering the
	// same type again succeeds.
	EXPECT_EQ(power_pm_register(2, backend, nullptr), ENXIO);
	EXPECT_EQ(power_pm_get_type(), 1);
	EXPECT_EQ(power_pm_register(1, backend, nullptr), 0);
	// Five states are requested but only three reach the back end, so the other two must be
	// dropped before the call.
	for (int s : {0, 1, 2, 3, -1})
		power_pm_suspend(s);
	EXPECT_EQ(calls, 3);
	power_pm_type = POWER_PM_TYPE_NONE;
	power_pm_fn = nullptr;
}

TEST(Power, ProfileChangeAnnouncedOnlyOnChange)
{
	fake::reset();
	kfix::enter();
	// The handler lists are shared by the whole process, so they are set up only if nothing has
	// done so yet.
	if (!eventhandler_lists_initted)
		eventhandler_init(nullptr);
	power_profile_state = POWER_PROFILE_PERFORMANCE;
	changes = 0;
	static int mine;
	eventhandler_tag tag =
	    EVENTHANDLER_REGISTER(power_profile_change, on_change, &mine, 0);
	power_profile_set_state(POWER_PROFILE_PERFORMANCE);
	EXPECT_EQ(changes, 0);
	fake::console.clear();
	power_profile_set_state(POWER_PROFILE_ECONOMY);
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(change_arg, &mine); // its registration argument and 0
	EXPECT_EQ(change_value, 0);
	EXPECT_EQ(fake::console, ""); // said only when booting verbosely
	EXPECT_EQ(power_profile_get_state(), POWER_PROFILE_ECONOMY);
	power_profile_set_state(POWER_PROFILE_ECONOMY);
	EXPECT_EQ(changes, 1);
	bootverbose = 1;
	// The value 7 is announced as 'economy', and repeating it prints nothing. Two of the three
	// rows are changes, taking the count from 1 to 3.
	struct {
		int state;
		const char *said;
	} rows[] = {{POWER_PROFILE_PERFORMANCE, "system power profile changed to 'performance'\n"},
		    {7, "system power profile changed to 'economy'\n"},
		    {7, ""}};
	for (auto &r : rows) {
		fake::console.clear();
		power_profile_set_state(r.state);
		EXPECT_EQ(fake::console, r.said) << r.state;
	}
	bootverbose = 0;
	EXPECT_EQ(changes, 3);
	// The handler must go before the test ends, or later profile changes would still call it.
	EVENTHANDLER_DEREGISTER(power_profile_change, tag);
	power_profile_state = POWER_PROFILE_PERFORMANCE;
	kfix::leave();
	fake::reset();
}
