// Chipset corrections made while probing: the driver never attaches, so
// the function stays free for others.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "dev/pci/pcivar.h"

// The 82440FX (Natoma) must not run in SMP mode on a uniprocessor.
static void fixup_pci_natoma(device_t dev)
{
	uint16_t v = (uint16_t)pci_read_config(dev, 0x50, 2);
	if (v & 0x8000)
		return;
	printf("Correcting Natoma config for non-SMP\n");
	pci_write_config(dev, 0x50, v | 0x8000, 2);
}

extern "C" int fixup_pci_probe(device_t dev)
{
	if (pci_get_devid(dev) == 0x12378086)
		fixup_pci_natoma(dev);
	return ENXIO;
}

static kobj_method_t fixup_pci_methods[] = {
    KOBJMETHOD(device_probe, fixup_pci_probe),
    KOBJMETHOD(device_attach, bus_generic_attach),
    {nullptr, nullptr}};

static struct kobj_class fixup_pci_driver = {"fixup_pci", fixup_pci_methods, 0,
					     nullptr, 0, nullptr};
static devclass_t fixup_pci_devclass;
DRIVER_MODULE(fixup_pci, pci, fixup_pci_driver, fixup_pci_devclass, nullptr,
	      nullptr);
