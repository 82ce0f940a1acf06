// Storage of the device and bus interfaces' descriptors and default
// entries, and the defaults that belong to no bus.

#include "sys/bus.h"
#include "sys/errno.h"

extern "C" int null_shutdown(device_t dev __unused)
{
	return 0;
}

extern "C" int null_suspend(device_t dev __unused)
{
	return 0;
}

extern "C" int null_resume(device_t dev __unused)
{
	return 0;
}

extern "C" int null_quiesce(device_t dev __unused)
{
	return EOPNOTSUPP;
}

extern "C" struct resource *null_alloc_resource(device_t, device_t, int, int *,
						u_long, u_long, u_long, u_int)
{
	return nullptr;
}

DEVICE_IF_METHODS(KOBJ_IF_DEFINE_ONE, KOBJ_IF_DEFINE_ONE)
BUS_IF_METHODS(KOBJ_IF_DEFINE_ONE)
