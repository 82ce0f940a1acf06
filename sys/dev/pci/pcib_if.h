/*
 * Keeps the whole bridge interface in one macro list, which the last line expands with
 * KOBJ_IF_DECL_ONE into the declarations. Another expansion of the same list with a different M
 * sees the same methods in the same order, so adding, moving or changing a row affects all of
 * them.
 */
#pragma once
// The PCI bridge interface: what a bridge (host, PCI-PCI, CardBus) offers
// the PCI bus below it. One line per method, in descriptor order.

#include "sys/bus.h"

// Each row gives M the return type, the calling macro, the method's name, the parameter list, the
// same arguments for passing on, and the default used when a bridge driver supplies no method.
// Parameters and arguments must agree in order.
#define PCIB_IF_METHODS(M)                                                     \
	M(int, PCIB_MAXSLOTS, pcib_maxslots, (device_t dev), (dev),            \
	  kobj_error_method)                                                   \
	M(uint32_t, PCIB_READ_CONFIG, pcib_read_config,                        \
	  (device_t dev, u_int bus, u_int slot, u_int func, u_int reg,         \
	   int width),                                                         \
	  (dev, bus, slot, func, reg, width), kobj_error_method)               \
	M(void, PCIB_WRITE_CONFIG, pcib_write_config,                          \
	  (device_t dev, u_int bus, u_int slot, u_int func, u_int reg,         \
	   uint32_t value, int width),                                         \
	  (dev, bus, slot, func, reg, value, width), kobj_error_method)        \
	M(int, PCIB_ROUTE_INTERRUPT, pcib_route_interrupt,                     \
	  (device_t pcib, device_t dev, int pin), (pcib, dev, pin),            \
	  null_route_interrupt)                                                \
	M(int, PCIB_ALLOC_MSI, pcib_alloc_msi,                                 \
	  (device_t pcib, device_t dev, int count, int maxcount, int *irqs),   \
	  (pcib, dev, count, maxcount, irqs), kobj_error_method)               \
	M(int, PCIB_RELEASE_MSI, pcib_release_msi,                             \
	  (device_t pcib, device_t dev, int count, int *irqs),                 \
	  (pcib, dev, count, irqs), kobj_error_method)                         \
	M(int, PCIB_MAP_MSI, pcib_map_msi,                                     \
	  (device_t pcib, device_t dev, int irq, uint64_t *addr,               \
	   uint32_t *data),                                                    \
	  (pcib, dev, irq, addr, data), kobj_error_method)

// Declared ahead of the expansion, with C linkage, because the list names it as the default for
// PCIB_ROUTE_INTERRUPT.
__BEGIN_DECLS
int null_route_interrupt(device_t pcib, device_t dev, int pin);
__END_DECLS

PCIB_IF_METHODS(KOBJ_IF_DECL_ONE)
