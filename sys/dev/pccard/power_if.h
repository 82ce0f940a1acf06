#pragma once
// Socket power, offered by a card bridge to the bus of its card.

#include "sys/bus.h"

#define POWER_IF_METHODS(M)                                                    \
	M(int, POWER_ENABLE_SOCKET, power_enable_socket,                       \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(void, POWER_DISABLE_SOCKET, power_disable_socket,                    \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)

POWER_IF_METHODS(KOBJ_IF_DECL_ONE)
