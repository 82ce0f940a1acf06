#pragma once
// Power-management hooks: one back end may register to put the machine to
// sleep; the system power profile with its change event.

#include "sys/types.h"
#include "sys/eventhandler.h"

#define POWER_PM_TYPE_NONE 255

#define POWER_CMD_SUSPEND 0

#define POWER_SLEEP_STATE_STANDBY 0
#define POWER_SLEEP_STATE_SUSPEND 1
#define POWER_SLEEP_STATE_HIBERNATE 2

#define POWER_PROFILE_PERFORMANCE 0
#define POWER_PROFILE_ECONOMY 1

typedef int (*power_pm_fn_t)(u_long cmd, void *arg, ...);

typedef void (*power_profile_change_hook)(void *arg, int unused);
EVENTHANDLER_DECLARE(power_profile_change, power_profile_change_hook);

__BEGIN_DECLS
int power_pm_register(int pm_type, power_pm_fn_t pm_fn, void *pm_arg);
int power_pm_get_type(void);
void power_pm_suspend(int state);
int power_profile_get_state(void);
void power_profile_set_state(int state);
__END_DECLS
