/*
 * Ties together what PCI-PCI bridge drivers have in common: one state structure per bridge, a
 * macro with the shared method table entries, and the prototypes of the functions those entries
 * name. A driver puts PCIB_BRIDGE_METHODS in its table and adds its own probe and interrupt
 * routing. The window checks take the state directly, while the bus and bridge methods start from
 * a device_t.
 */
#pragma once
// The PCI-PCI bridge's instance data and the operations the machine
// layer's host bridges share with it.

#include "sys/bus.h"
#include "dev/pci/pcivar.h"

// Separate bits, so a bridge can carry both.
#define PCIB_SUBTRACTIVE 0x1
#define PCIB_DISABLE_MSI 0x2

// Holds the bridge's bus numbers and its three address windows, in the form the shared functions
// work on.
struct pci_bridge_state {
	device_t dev;
	uint32_t flags;
	uint16_t command;
	// The bus directly below; with subordinate_bus it bounds the buses behind the bridge.
	// Secondary 2 and subordinate 4 cover buses 2, 3 and 4.
	uint8_t secondary_bus;
	uint8_t subordinate_bus;
	// Base and limit of a window belong together: by the PCI bridge rules, a base above its limit
	// means the window is closed.
	uint32_t pf_base;
	uint32_t pf_limit;
	uint32_t mem_base;
	uint32_t mem_limit;
	uint32_t io_base;
	uint32_t io_limit;
	uint16_t sec_status;
	uint16_t bridge_control;
	uint8_t sec_latency;
};
// The size holds with 4-byte pointers: 12 bytes up to subordinate_bus, 24 for the windows, 5 for
// the rest, padded from 41 to 44.
static_assert(sizeof(struct pci_bridge_state) == 44);
// Lets the prototypes below say struct pcib_softc for the same type.
#define pcib_softc pci_bridge_state

// Takes plain bus, slot and function numbers, so it needs no device_t.
typedef uint32_t pci_read_config_fn(int b, int s, int f, int reg, int width);

// Every method of a PCI-PCI bridge but probe and interrupt routing, which
// the machine layer's bridges ($PIR, MP table) bring themselves.
#define PCIB_BRIDGE_METHODS                                                   \
	KOBJMETHOD(device_attach, pcib_attach),                                \
	    KOBJMETHOD(device_detach, bus_generic_detach),                     \
	    KOBJMETHOD(device_shutdown, bus_generic_shutdown),                 \
	    KOBJMETHOD(device_suspend, bus_generic_suspend),                   \
	    KOBJMETHOD(device_resume, bus_generic_resume),                     \
	    KOBJMETHOD(bus_print_child, bus_generic_print_child),              \
	    KOBJMETHOD(bus_read_ivar, pcib_read_ivar),                         \
	    KOBJMETHOD(bus_write_ivar, pcib_write_ivar),                       \
	    KOBJMETHOD(bus_alloc_resource, pcib_alloc_resource),               \
	    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),    \
	    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),  \
	    KOBJMETHOD(bus_deactivate_resource,                                \
		       bus_generic_deactivate_resource),                       \
	    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),                \
	    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),          \
	    KOBJMETHOD(pcib_maxslots, pcib_maxslots),                          \
	    KOBJMETHOD(pcib_read_config, pcib_read_config),                    \
	    KOBJMETHOD(pcib_write_config, pcib_write_config),                  \
	    KOBJMETHOD(pcib_alloc_msi, pcib_alloc_msi),                        \
	    KOBJMETHOD(pcib_release_msi, pcib_release_msi),                    \
	    KOBJMETHOD(pcib_map_msi, pcib_map_msi)

__BEGIN_DECLS
extern struct kobj_class pcib_driver;
extern devclass_t pcib_devclass;
void pcib_attach_common(device_t dev);
int pcib_attach(device_t dev);
int pcib_probe_covered(device_t dev, int (*covered)(int bus), const char *desc,
		       int result);
int pcib_read_ivar(device_t dev, device_t child, int which, uintptr_t *result);
int pcib_write_ivar(device_t dev, device_t child, int which, uintptr_t value);
struct resource *pcib_alloc_resource(device_t dev, device_t child, int type,
				     int *rid, u_long start, u_long end,
				     u_long count, u_int flags);
int pcib_is_io_open(struct pcib_softc *sc);
int pcib_is_nonprefetch_open(struct pcib_softc *sc);
int pcib_is_prefetch_open(struct pcib_softc *sc);
// start and end go by address, so the range can be adjusted in the caller's variables.
int pcib_check_io(struct pcib_softc *sc, device_t child, u_long *start,
		  u_long *end);
int pcib_check_mem(struct pcib_softc *sc, device_t child, u_long *start,
		   u_long *end, u_int flags);
int pcib_maxslots(device_t dev);
uint32_t pcib_read_config(device_t dev, u_int b, u_int s, u_int f, u_int reg,
			  int width);
void pcib_write_config(device_t dev, u_int b, u_int s, u_int f, u_int reg,
		       uint32_t val, int width);
int pcib_swizzle(int slot, int pin);
// Not part of PCIB_BRIDGE_METHODS: a table that lists no routing method falls back to
// null_route_interrupt.
int pcib_route_interrupt(device_t pcib, device_t dev, int pin);
int pcib_alloc_msi(device_t pcib, device_t dev, int count, int maxcount,
		   int *irqs);
int pcib_release_msi(device_t pcib, device_t dev, int count, int *irqs);
int pcib_map_msi(device_t pcib, device_t dev, int irq, uint64_t *addr,
		 uint32_t *data);
// Works through the reader it is given; the bus number comes back through busnum, apart from the
// return value.
int host_pcib_get_busno(pci_read_config_fn *read, int bus, int slot, int func,
			uint8_t *busnum);
__END_DECLS
