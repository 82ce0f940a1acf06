#pragma once
// The EISA bus interface: what an EISA bus offers the drivers of its
// slots. This system has no EISA bus; a module's calls reach the defaults.

#include "sys/bus.h"
#include "sys/kobj.h"

#define EISA_IF_METHODS(M)                                                     \
	M(int, EISA_ADD_INTR, eisa_add_intr, (device_t dev, int irq, int trigger), \
	  (dev, irq, trigger), kobj_error_method)                              \
	M(int, EISA_ADD_IOSPACE, eisa_add_iospace,                             \
	  (device_t dev, u_long iobase, u_long size, int flags),               \
	  (dev, iobase, size, flags), kobj_error_method)                       \
	M(int, EISA_ADD_MSPACE, eisa_add_mspace,                               \
	  (device_t dev, u_long mbase, u_long size, int flags),                \
	  (dev, mbase, size, flags), kobj_error_method)

EISA_IF_METHODS(KOBJ_IF_DECL_ONE)
