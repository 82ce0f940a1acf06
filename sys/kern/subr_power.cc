// Power-management hooks. No back end is part of the kernel; a loadable one
// registers here, and callers cope with its absence.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/power.h"
#include "sys/systm.h"

extern "C" {
int power_pm_type = POWER_PM_TYPE_NONE;
power_pm_fn_t power_pm_fn;
void *power_pm_arg;
int power_profile_state = POWER_PROFILE_PERFORMANCE;
}

// A second back end of another type is refused; the same type replaces
// the function and its argument.
extern "C" int power_pm_register(int pm_type, power_pm_fn_t pm_fn, void *pm_arg)
{
	if (power_pm_type != POWER_PM_TYPE_NONE && power_pm_type != pm_type)
		return ENXIO;
	power_pm_type = pm_type;
	power_pm_fn = pm_fn;
	power_pm_arg = pm_arg;
	return 0;
}

extern "C" int power_pm_get_type(void)
{
	return power_pm_type;
}

extern "C" void power_pm_suspend(int state)
{
	if (power_pm_fn == nullptr)
		return;
	if (state != POWER_SLEEP_STATE_STANDBY && state != POWER_SLEEP_STATE_SUSPEND &&
	    state != POWER_SLEEP_STATE_HIBERNATE)
		return;
	power_pm_fn(POWER_CMD_SUSPEND, power_pm_arg, state);
}

extern "C" int power_profile_get_state(void)
{
	return power_profile_state;
}

extern "C" void power_profile_set_state(int state)
{
	if (state == power_profile_state)
		return;
	power_profile_state = state;
	if (bootverbose)
		printf("system power profile changed to '%s'\n",
		       state == POWER_PROFILE_PERFORMANCE ? "performance" : "economy");
	EVENTHANDLER_INVOKE(power_profile_change, 0);
}
