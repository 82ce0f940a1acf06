#pragma once
// The PCI bus as its children and the rest of the kernel see it: the
// record of one function, the instance variables and the wrappers that
// reach the bus's methods.

#include "sys/bus.h"
#include "sys/pciio.h"
#include "sys/queue.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pcib_if.h"

// The configuration part of a function's record.
struct pci_cfg {
	device_t child;
	uint32_t bar_saved[6];   // BARs as the configuration save found them
	uint32_t rom_saved;
	uint16_t subvendor;
	uint16_t subdevice;
	uint16_t vendor;
	uint16_t device;
	uint16_t cmdreg;
	uint16_t statreg;
	uint8_t baseclass;       // the class byte ("class" is a keyword here)
	uint8_t subclass;
	uint8_t prog_if;
	uint8_t revid;
	uint8_t hdrtype;
	uint8_t cachelnsz;
	uint8_t intpin;
	uint8_t irq;
	uint8_t mingnt;
	uint8_t maxlat;
	uint8_t lattimer;
	uint8_t mfdev;
	uint8_t bar_count;
	uint8_t bus;
	uint8_t slot;
	uint8_t func;
	// Power management: pm_caps 0 = none.
	uint16_t pm_caps;
	uint8_t pm_csr_reg;
	uint8_t pm_bridge_reg;
	uint8_t pm_data_reg;
	// MSI: msi_cap_offset 0 = none.
	uint16_t msi_control;
	uint8_t msi_cap_offset;
	uint8_t msi_max_messages;
	int32_t msi_allocated;
	uint64_t msi_address;
	uint16_t msi_data_value;
	uint32_t msi_handler_count;
};
typedef struct pci_cfg pcicfgregs;

// One function the bus found; on pci_devq from reading to freeing.
struct pci_devinfo {
	STAILQ_ENTRY(pci_devinfo) next;
	struct resource_list resources;
	struct pci_cfg cfg;
	struct pci_conf conf;
};
STAILQ_HEAD(devlist, pci_devinfo);

__BEGIN_DECLS
extern struct devlist pci_devq;
extern uint32_t pci_numdevs;
extern uint32_t pci_generation;
__END_DECLS

// Instance variables of a PCI child.
enum pci_device_ivars {
	PCI_IVAR_SUBVENDOR = 0,
	PCI_IVAR_SUBDEVICE = 1,
	PCI_IVAR_VENDOR = 2,
	PCI_IVAR_DEVICE = 3,
	PCI_IVAR_DEVID = 4,
	PCI_IVAR_CLASS = 5,
	PCI_IVAR_SUBCLASS = 6,
	PCI_IVAR_PROGIF = 7,
	PCI_IVAR_REVID = 8,
	PCI_IVAR_INTPIN = 9,
	PCI_IVAR_IRQ = 10,
	PCI_IVAR_BUS = 11,
	PCI_IVAR_SLOT = 12,
	PCI_IVAR_FUNCTION = 13,
	PCI_IVAR_ETHADDR = 14,
	PCI_IVAR_CMDREG = 15,
	PCI_IVAR_CACHELNSZ = 16,
	PCI_IVAR_MINGNT = 17,
	PCI_IVAR_MAXLAT = 18,
	PCI_IVAR_LATTIMER = 19,
};

// Instance variables of a PCI bridge, read by the bus below it.
enum pcib_device_ivars {
	PCIB_IVAR_BUS = 0,
};

#define PCI_INVALID_IRQ 255
#define PCI_INTERRUPT_VALID(x) ((x) != PCI_INVALID_IRQ)

// Power states.
#define PCI_POWERSTATE_D0 0
#define PCI_POWERSTATE_D1 1
#define PCI_POWERSTATE_D2 2
#define PCI_POWERSTATE_D3 3
#define PCI_POWERSTATE_UNKNOWN -1

static inline uintptr_t pci_ivar(device_t dev, int which)
{
	uintptr_t v = 0;
	BUS_READ_IVAR(device_get_parent(dev), dev, which, &v);
	return v;
}

#define PCI_ACCESSOR(var, ivar, type)                                          \
	static inline type pci_get_##var(device_t dev)                         \
	{                                                                      \
		return (type)pci_ivar(dev, PCI_IVAR_##ivar);                   \
	}
PCI_ACCESSOR(subvendor, SUBVENDOR, uint16_t)
PCI_ACCESSOR(subdevice, SUBDEVICE, uint16_t)
PCI_ACCESSOR(vendor, VENDOR, uint16_t)
PCI_ACCESSOR(device, DEVICE, uint16_t)
PCI_ACCESSOR(devid, DEVID, uint32_t)
PCI_ACCESSOR(class, CLASS, uint8_t)
PCI_ACCESSOR(subclass, SUBCLASS, uint8_t)
PCI_ACCESSOR(progif, PROGIF, uint8_t)
PCI_ACCESSOR(revid, REVID, uint8_t)
PCI_ACCESSOR(intpin, INTPIN, uint8_t)
PCI_ACCESSOR(irq, IRQ, uint8_t)
PCI_ACCESSOR(bus, BUS, uint8_t)
PCI_ACCESSOR(slot, SLOT, uint8_t)
PCI_ACCESSOR(function, FUNCTION, uint8_t)
PCI_ACCESSOR(cmdreg, CMDREG, uint16_t)
PCI_ACCESSOR(cachelnsz, CACHELNSZ, uint8_t)
PCI_ACCESSOR(mingnt, MINGNT, uint8_t)
PCI_ACCESSOR(maxlat, MAXLAT, uint8_t)
PCI_ACCESSOR(lattimer, LATTIMER, uint8_t)
#undef PCI_ACCESSOR

static inline uint32_t pcib_get_bus(device_t dev)
{
	uintptr_t v = 0;
	BUS_READ_IVAR(device_get_parent(dev), dev, PCIB_IVAR_BUS, &v);
	return (uint32_t)v;
}

// What a child's driver calls; each goes to the bus the child sits on.
static inline uint32_t pci_read_config(device_t dev, int reg, int width)
{
	return PCI_READ_CONFIG(device_get_parent(dev), dev, reg, width);
}
static inline void pci_write_config(device_t dev, int reg, uint32_t val,
				    int width)
{
	PCI_WRITE_CONFIG(device_get_parent(dev), dev, reg, val, width);
}
static inline int pci_enable_busmaster(device_t dev)
{
	return PCI_ENABLE_BUSMASTER(device_get_parent(dev), dev);
}
static inline int pci_disable_busmaster(device_t dev)
{
	return PCI_DISABLE_BUSMASTER(device_get_parent(dev), dev);
}
static inline int pci_enable_io(device_t dev, int space)
{
	return PCI_ENABLE_IO(device_get_parent(dev), dev, space);
}
static inline int pci_disable_io(device_t dev, int space)
{
	return PCI_DISABLE_IO(device_get_parent(dev), dev, space);
}
static inline int pci_get_powerstate(device_t dev)
{
	return PCI_GET_POWERSTATE(device_get_parent(dev), dev);
}
static inline int pci_set_powerstate(device_t dev, int state)
{
	return PCI_SET_POWERSTATE(device_get_parent(dev), dev, state);
}
static inline int pci_find_extcap(device_t dev, int capability, int *capreg)
{
	return PCI_FIND_EXTCAP(device_get_parent(dev), dev, capability, capreg);
}
static inline int pci_alloc_msi(device_t dev, int *count)
{
	return PCI_ALLOC_MSI(device_get_parent(dev), dev, count);
}
static inline int pci_release_msi(device_t dev)
{
	return PCI_RELEASE_MSI(device_get_parent(dev), dev);
}
static inline int pci_msi_count(device_t dev)
{
	return PCI_MSI_COUNT(device_get_parent(dev), dev);
}
