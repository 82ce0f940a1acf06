// The example module: says so on the console when it is loaded and
// unloaded, and counts its loads in the sysctl debug.hello_loads.

#include "sys/types.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static int hello_loads;
SYSCTL_INT(_debug, OID_AUTO, hello_loads, CTLFLAG_RD, &hello_loads, 0,
	   "Times the hello module was loaded");

static int hello_event(module_t mod __unused, int what, void *arg __unused)
{
	switch (what) {
	case MOD_LOAD:
		hello_loads++;
		printf("hello: loaded\n");
		return 0;
	case MOD_UNLOAD:
		printf("hello: unloaded\n");
		return 0;
	default:
		return 0;
	}
}

static moduledata_t hello_mod = {"hello", hello_event, nullptr};
DECLARE_MODULE(hello, hello_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(hello, 1);
