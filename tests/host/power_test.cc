// Power-management hooks: one back end, suspend states, the profile and
// its change event.

#include <gtest/gtest.h>

#include "fakes.h"
#include "kern_fixture.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/power.h"

extern "C" {
extern int power_pm_type;
extern power_pm_fn_t power_pm_fn;
extern int power_profile_state;
}

namespace {
int calls;
int backend(u_long cmd, void *, ...)
{
	calls++;
	EXPECT_EQ(cmd, (u_long)POWER_CMD_SUSPEND);
	return 0;
}
int changes;
void on_change(void *, int) { changes++; }
} // namespace

TEST(Power, OneBackEnd)
{
	power_pm_type = POWER_PM_TYPE_NONE;
	power_pm_fn = nullptr;
	calls = 0;
	power_pm_suspend(POWER_SLEEP_STATE_SUSPEND); // no back end: nothing
	EXPECT_EQ(power_pm_get_type(), 255);
	EXPECT_EQ(power_pm_register(1, backend, nullptr), 0);
	EXPECT_EQ(power_pm_register(2, backend, nullptr), ENXIO);
	EXPECT_EQ(power_pm_get_type(), 1);
	EXPECT_EQ(power_pm_register(1, backend, nullptr), 0);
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
	if (!eventhandler_lists_initted)
		eventhandler_init(nullptr);
	power_profile_state = POWER_PROFILE_PERFORMANCE;
	changes = 0;
	eventhandler_tag tag =
	    EVENTHANDLER_REGISTER(power_profile_change, on_change, nullptr, 0);
	power_profile_set_state(POWER_PROFILE_PERFORMANCE);
	EXPECT_EQ(changes, 0);
	power_profile_set_state(POWER_PROFILE_ECONOMY);
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(power_profile_get_state(), POWER_PROFILE_ECONOMY);
	power_profile_set_state(POWER_PROFILE_ECONOMY);
	EXPECT_EQ(changes, 1);
	EVENTHANDLER_DEREGISTER(power_profile_change, tag);
	power_profile_state = POWER_PROFILE_PERFORMANCE;
	kfix::leave();
	fake::reset();
}
