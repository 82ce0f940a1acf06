#pragma once
// The USB driver interface: a hub asks a device's driver to configure the
// device again. No driver here implements it; calls reach the default.

#include "sys/bus.h"
#include "sys/kobj.h"

#define USB_IF_METHODS(M)                                                      \
	M(int, USB_RECONFIGURE, usb_reconfigure, (device_t dev), (dev),        \
	  kobj_error_method)

USB_IF_METHODS(KOBJ_IF_DECL_ONE)
