// PCI-ISA bridges ("isab" on pci): the bridges that report their class
// and those known to report a wrong subclass; chipset bridges through
// which the platform reaches the BIOS flash become bios_dev.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

extern "C" {
device_t bios_dev;
int isab_attach(device_t dev);
}
// The platform's watchdog re-arm, when it has one.
extern void (*dogreset)(int) __attribute__((weak));

// Bridges whose subclass is not PCI-ISA (vendor | device << 16).
static const uint32_t isab_wrong_subclass[] = {
    0x00001078, 0x00011033, 0x00061004, 0x00081039, 0x002c1033, 0x003b1033,
    0x01001078, 0x02001166, 0x04848086, 0x05861106, 0x05961106, 0x06861106,
    0x122e8086, 0x153310b9, 0x154310b9, 0x24108086, 0x24208086, 0x24408086,
    0x70008086, 0x71108086, 0x71988086, 0x886a1060, 0xc7001045};
static_assert(sizeof(isab_wrong_subclass) / sizeof(uint32_t) == 23);

// Chipset bridges that carry the BIOS flash, SPI and GPIO.
static const uint32_t isab_bios_bridges[] = {
    0x24408086, 0x24808086, 0x24c08086, 0x24d08086, 0x25a18086, 0x26408086,
    0x27b98086, 0x29168086, 0x3b008086, 0x3b148086, 0x71108086};
static_assert(sizeof(isab_bios_bridges) / sizeof(uint32_t) == 11);

static bool isab_listed(const uint32_t *tab, size_t n, uint32_t id)
{
	for (size_t i = 0; i < n; i++)
		if (tab[i] == id)
			return true;
	return false;
}

extern "C" int isab_probe(device_t dev)
{
	uint32_t id = pci_get_devid(dev);
	bool matched = false;
	if (pci_get_class(dev) == PCIC_BRIDGE &&
	    pci_get_subclass(dev) == PCIS_BRIDGE_ISA) {
		matched = true;
	} else if (isab_listed(isab_wrong_subclass,
			       sizeof(isab_wrong_subclass) / sizeof(uint32_t),
			       id)) {
		matched = true;
		if (bootverbose)
			printf("PCI-ISA bridge with incorrect subclass 0x%x\n",
			       pci_get_subclass(dev));
	}
	if (isab_listed(isab_bios_bridges,
			sizeof(isab_bios_bridges) / sizeof(uint32_t), id)) {
		bios_dev = dev;
		if (&dogreset != nullptr && dogreset != nullptr)
			dogreset(-1);
	}
	if (!matched)
		return ENXIO;
	device_set_desc(dev, "PCI-ISA bridge");
	return -10000;
}

// The ISA bus below the bridge.
extern "C" __attribute__((weak)) int isab_attach(device_t dev)
{
	if (device_add_child(dev, "isa", 0) == nullptr)
		return ENXIO;
	return bus_generic_attach(dev);
}

static kobj_method_t isab_methods[] = {
    KOBJMETHOD(device_probe, isab_probe),
    KOBJMETHOD(device_attach, isab_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    {nullptr, nullptr}};

static struct kobj_class isab_driver = {"isab", isab_methods, 0, nullptr, 0,
					nullptr};
static devclass_t isab_devclass;
DRIVER_MODULE(isab, pci, isab_driver, isab_devclass, nullptr, nullptr);
