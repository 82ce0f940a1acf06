/*
 * Describes the interface once, as a macro list, and lets different expansions produce the code.
 * Here the list is expanded with KOBJ_IF_DECL_ONE to declare the methods; pci_if.cc expands the
 * same list with KOBJ_IF_DEFINE_ONE to give them storage, so the two cannot drift apart. A driver
 * fills in its side through KOBJMETHOD entries such as those in pci.cc.
 */
#pragma once
// The PCI interface: what a PCI bus offers its children. One line per
// method, in descriptor order; the first argument is the bus, the second
// the child it acts for.

#include "sys/bus.h"

// The columns are the return type, the name callers use, the descriptor name used in KOBJMETHOD,
// the parameters, the same parameters as call arguments, and the default for a bus without the
// method. A new method needs one more entry, with both parenthesised lists in the same order.
// PCI_MSI_COUNT has its own default because kobj_error_method returns an errno, and ENXIO, which
// is 6, would read as six available messages.
#define PCI_IF_METHODS(M)                                                      \
	M(uint32_t, PCI_READ_CONFIG, pci_read_config,                          \
	  (device_t dev, device_t child, int reg, int width),                  \
	  (dev, child, reg, width), kobj_error_method)                         \
	M(void, PCI_WRITE_CONFIG, pci_write_config,                            \
	  (device_t dev, device_t child, int reg, uint32_t val, int width),    \
	  (dev, child, reg, val, width), kobj_error_method)                    \
	M(int, PCI_GET_POWERSTATE, pci_get_powerstate,                         \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(int, PCI_SET_POWERSTATE, pci_set_powerstate,                         \
	  (device_t dev, device_t child, int state), (dev, child, state),      \
	  kobj_error_method)                                                   \
	M(int, PCI_ENABLE_BUSMASTER, pci_enable_busmaster,                     \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(int, PCI_DISABLE_BUSMASTER, pci_disable_busmaster,                   \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(int, PCI_ENABLE_IO, pci_enable_io,                                   \
	  (device_t dev, device_t child, int space), (dev, child, space),      \
	  kobj_error_method)                                                   \
	M(int, PCI_DISABLE_IO, pci_disable_io,                                 \
	  (device_t dev, device_t child, int space), (dev, child, space),      \
	  kobj_error_method)                                                   \
	M(int, PCI_ASSIGN_INTERRUPT, pci_assign_interrupt,                     \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(int, PCI_FIND_EXTCAP, pci_find_extcap,                               \
	  (device_t dev, device_t child, int capability, int *capreg),         \
	  (dev, child, capability, capreg), kobj_error_method)                 \
	M(int, PCI_ALLOC_MSI, pci_alloc_msi,                                   \
	  (device_t dev, device_t child, int *count), (dev, child, count),     \
	  kobj_error_method)                                                   \
	M(int, PCI_RELEASE_MSI, pci_release_msi,                               \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(int, PCI_MSI_COUNT, pci_msi_count, (device_t dev, device_t child),   \
	  (dev, child), null_msi_count)

// C linkage has to match the extern "C" definition in pci_if.cc.
__BEGIN_DECLS
int null_msi_count(device_t dev, device_t child);
__END_DECLS

PCI_IF_METHODS(KOBJ_IF_DECL_ONE)
