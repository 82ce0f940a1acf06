#pragma once
// The device interface: what every driver may implement. One line per
// method, in descriptor order (see KOBJ_IF_DECL_ONE in sys/kobj.h).

#define DEVICE_IF_METHODS(M, MC)                                               \
	M(int, DEVICE_PROBE, device_probe, (device_t dev), (dev),              \
	  kobj_error_method)                                                   \
	MC(void, DEVICE_IDENTIFY, device_identify,                             \
	   (driver_t * driver, device_t parent), (driver, parent),             \
	   kobj_error_method)                                                  \
	M(int, DEVICE_ATTACH, device_attach, (device_t dev), (dev),            \
	  kobj_error_method)                                                   \
	M(int, DEVICE_DETACH, device_detach, (device_t dev), (dev),            \
	  kobj_error_method)                                                   \
	M(int, DEVICE_SHUTDOWN, device_shutdown, (device_t dev), (dev),        \
	  null_shutdown)                                                       \
	M(int, DEVICE_SUSPEND, device_suspend, (device_t dev), (dev),          \
	  null_suspend)                                                        \
	M(int, DEVICE_RESUME, device_resume, (device_t dev), (dev),            \
	  null_resume)                                                         \
	M(int, DEVICE_QUIESCE, device_quiesce, (device_t dev), (dev),          \
	  null_quiesce)

__BEGIN_DECLS
int null_shutdown(device_t dev);
int null_suspend(device_t dev);
int null_resume(device_t dev);
int null_quiesce(device_t dev);
__END_DECLS

DEVICE_IF_METHODS(KOBJ_IF_DECL_ONE, KOBJ_IF_DECL_CLASS)
