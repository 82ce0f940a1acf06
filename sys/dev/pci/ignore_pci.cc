// A device that must stay without a driver: claimed with a low bid and
// kept quiet.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "dev/pci/pcivar.h"

extern "C" int ignore_pci_probe(device_t dev)
{
	if (pci_get_devid(dev) != 0x10001042)
		return ENXIO;
	device_set_desc(dev, "ignored");
	device_quiet(dev);
	return -10000;
}

static kobj_method_t ignore_pci_methods[] = {
    KOBJMETHOD(device_probe, ignore_pci_probe),
    KOBJMETHOD(device_attach, bus_generic_attach),
    {nullptr, nullptr}};

static struct kobj_class ignore_pci_driver = {
    "ignore_pci", ignore_pci_methods, 0, nullptr, 0, nullptr};
static devclass_t ignore_pci_devclass;
DRIVER_MODULE(ignore_pci, pci, ignore_pci_driver, ignore_pci_devclass, nullptr,
	      nullptr);
