// The serial driver on PCI and CardBus: the serial and modem cards it
// knows, each with the configuration register of its UART's port.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "dev/pci/pcivar.h"
#include "dev/sio/siovar.h"

struct sio_pci_id {
	uint32_t type;  // device << 16 | vendor
	const char *desc;
	int rid;
};

static const struct sio_pci_id pci_ids[] = {
    {0x100812b9, "3COM PCI FaxModem", 0x10},
    {0x2000131f, "CyberSerial (1-port) 16550", 0x10},
    {0x01101407, "Koutech IOFLEX-2S PCI Dual Port Serial", 0x10},
    {0x01111407, "Koutech IOFLEX-2S PCI Dual Port Serial", 0x10},
    {0x048011c1, "Lucent kermit based PCI Modem", 0x14},
    {0x95211415, "Oxford Semiconductor PCI Dual Port Serial", 0x10},
    {0x7101135e, "SeaLevel Ultra 530.PCI Single Port Serial", 0x18},
    {0x0000151f, "SmartLink 5634PCV SurfRider", 0x10},
    {0x0103115d, "Xircom Cardbus modem", 0x10},
    {0x432214e4, "Broadcom 802.11g/GPRS CardBus (Serial)", 0x10},
    {0x01c0135c, "Quatech SSCLP-200/300", 0x18},
};

static const struct sio_pci_id *sio_pci_lookup(device_t dev)
{
	uint32_t type = pci_get_devid(dev);
	for (const struct sio_pci_id &id : pci_ids)
		if (id.type == type)
			return &id;
	return nullptr;
}

extern "C" int sio_pci_probe(device_t dev)
{
	const struct sio_pci_id *id = sio_pci_lookup(dev);
	if (id == nullptr)
		return ENXIO;
	device_set_desc(dev, id->desc);
	return sioprobe(dev, id->rid, 0ul, 0);
}

// The hinted ports keep their unit numbers whatever the bus order: a card
// that took one of them moves to the first free unit past them.
static void sio_pci_move_unit(device_t dev)
{
	int hinted = 0;
	int port;
	while (resource_int_value("sio", hinted, "port", &port) == 0 && port > 0)
		hinted++;
	if (device_get_unit(dev) >= hinted)
		return;
	devclass_t dc = device_get_devclass(dev);
	int unit = hinted;
	while (devclass_get_device(dc, unit) != nullptr)
		unit++;
	device_printf(dev, "moving to sio%d\n", unit);
	if (device_set_unit(dev, unit) != 0)
		device_printf(dev, "error moving device %d\n", unit);
}

extern "C" int sio_pci_attach(device_t dev)
{
	const struct sio_pci_id *id = sio_pci_lookup(dev);
	if (id == nullptr)
		return ENXIO;
	sio_pci_move_unit(dev);
	return sioattach(dev, id->rid, 0ul);
}

static kobj_method_t sio_pci_methods[] = {
    KOBJMETHOD(device_probe, sio_pci_probe),
    KOBJMETHOD(device_attach, sio_pci_attach),
    KOBJMETHOD(device_detach, siodetach),
    {nullptr, nullptr}};

static struct kobj_class sio_pci_driver = {"sio", sio_pci_methods, 0, nullptr,
					   0, nullptr};

DRIVER_MODULE(sio, pci, sio_pci_driver, sio_devclass, nullptr, nullptr);
DRIVER_MODULE(sio, cardbus, sio_pci_driver, sio_devclass, nullptr, nullptr);
