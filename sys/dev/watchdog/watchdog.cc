// The watchdog node "fido": a user-space daemon pats every registered
// watchdog through it.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/watchdog.h"

static struct cdev *wd_dev;

extern "C" {
d_ioctl_t wd_ioctl;
int watchdog_modevent(module_t mod, int type, void *data);
}

extern "C" int wd_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *)
{
	if (cmd != WDIOCPATPAT)
		return ENOIOCTL;
	u_int u = *(u_int *)data;
	if (u & ~(WD_ACTIVE | WD_PASSIVE | WD_INTERVAL))
		return EINVAL;
	// One mode or neither may be given, but not both at once.
	if ((u & (WD_ACTIVE | WD_PASSIVE)) == (WD_ACTIVE | WD_PASSIVE))
		return EINVAL;
	// Clears the mode bits along with the interval, so handlers see a plain 0 rather than a mode
	// without a timeout.
	if ((u & WD_INTERVAL) == WD_TO_NEVER)
		u = 0;
	// Stays so unless some watchdog takes the pat.
	int error = EOPNOTSUPP;
	// Handlers run before this returns and share the one error variable, so its address on the
	// stack stays valid and the last one to write it sets the result.
	EVENTHANDLER_INVOKE(watchdog_list, u, &error);
	return error;
}

static struct cdevsw wd_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = 0,
	.d_name = "watchdog",
	.d_ioctl = wd_ioctl,
};

extern "C" int watchdog_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		wd_dev = make_dev(&wd_cdevsw, 0, 0, 0, 0600, "fido");
		return 0;
	case MOD_UNLOAD:
		// The node leads to wd_ioctl through wd_cdevsw, so it has to go before the module's code
		// does.
		destroy_dev(wd_dev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t watchdog_mod = {"watchdog", watchdog_modevent, nullptr};
DECLARE_MODULE(watchdog, watchdog_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
