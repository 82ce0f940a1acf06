// The PCI attachments of the IPMI driver: boards known by their ids, whose
// interface the SMBIOS describes and sits in BAR 0, and any function of
// the IPMI class (KCS with its register spacing probed in the BAR, or SMIC).
#include "dev/ctlboard/ipmi.h"

#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

constexpr int IPMI_BAR = 0x10;

int ipmi_pci_fail(device_t dev, int error)
{
	ipmi_release_resources(dev);
	return error;
}

} // namespace

extern "C" int ipmi_pci_probe(device_t dev)
{
	if (ipmi_attached)
		return ENXIO;
	const char *desc = ipmi_pci_match(pci_get_vendor(dev), pci_get_device(dev));
	if (desc == nullptr)
		return ENXIO;
	device_set_desc(dev, desc);
	return 0;
}

extern "C" int ipmi_pci_attach(device_t dev)
{
	auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
	sc->ipmi_dev = dev;
	struct ipmi_get_info info;
	if (!ipmi_smbios_identify(&info))
		return ENXIO;
	const char *mode;
	switch (info.iface_type) {
	case KCS_MODE: mode = "KCS"; break;
	case SMIC_MODE: mode = "SMIC"; break;
	case BT_MODE:
		device_printf(dev, "BT mode is unsupported\n");
		return ENXIO;
	default:
		device_printf(dev, "No IPMI interface found\n");
		return ENXIO;
	}
	device_printf(dev, "%s mode found at %s 0x%jx alignment 0x%x on %s\n", mode,
		      info.io_mode ? "io" : "mem", (uintmax_t)info.address, info.offset,
		      device_get_name(device_get_parent(dev)));
	sc->ipmi_io_rid = IPMI_BAR;
	sc->ipmi_io_type = info.io_mode ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	int rid = IPMI_BAR;
	sc->ipmi_io_res[0] = bus_alloc_resource(dev, sc->ipmi_io_type, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (sc->ipmi_io_res[0] == nullptr) {
		device_printf(dev, "couldn't configure pci io res\n");
		return ENXIO;
	}
	sc->ipmi_io_spacing = info.offset;
	sc->ipmi_irq_rid = 0;
	sc->ipmi_irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->ipmi_irq_rid, 0, ~0ul, 1,
					      RF_SHAREABLE | RF_ACTIVE);
	int error = info.iface_type == KCS_MODE ? ipmi_kcs_attach(sc) : ipmi_smic_attach(sc);
	if (error == 0)
		error = ipmi_attach(dev);
	return error ? ipmi_pci_fail(dev, error) : 0;
}

extern "C" int ipmi2_pci_probe(device_t dev)
{
	if (pci_get_class(dev) != 0x0c || pci_get_subclass(dev) != 0x07)
		return ENXIO;
	device_set_desc(dev, "IPMI System Interface");
	return -100;   // the generic match
}

extern "C" int ipmi2_pci_attach(device_t dev)
{
	auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
	sc->ipmi_dev = dev;
	int iface = pci_get_progif(dev);
	if (iface == 2) {
		device_printf(dev, "BT interface unsupported\n");
		return ENXIO;
	}
	if (iface != 0 && iface != 1) {
		device_printf(dev, "Unsupported interface: %d\n", iface);
		return ENXIO;
	}
	sc->ipmi_io_rid = IPMI_BAR;
	sc->ipmi_io_type = (pci_read_config(dev, IPMI_BAR, 4) & 1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	sc->ipmi_io_spacing = 1;
	int rid = IPMI_BAR;
	sc->ipmi_io_res[0] = bus_alloc_resource(dev, sc->ipmi_io_type, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (sc->ipmi_io_res[0] == nullptr) {
		device_printf(dev, "couldn't map ports/memory\n");
		return ENXIO;
	}
	sc->ipmi_irq_rid = 0;
	sc->ipmi_irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->ipmi_irq_rid, 0, ~0ul, 1,
					      RF_SHAREABLE | RF_ACTIVE);
	int error;
	if (iface == 1) {
		device_printf(dev, "using KSC interface\n");
		if (!ipmi_kcs_probe_align(sc)) {
			device_printf(dev, "Unable to determine alignment\n");
			return ipmi_pci_fail(dev, ENXIO);
		}
		error = ipmi_kcs_attach(sc);
	} else {
		device_printf(dev, "using SMIC interface\n");
		error = ipmi_smic_attach(sc);
	}
	if (error == 0)
		error = ipmi_attach(dev);
	return error ? ipmi_pci_fail(dev, error) : 0;
}

namespace {

kobj_method_t ipmi_pci_methods[] = {KOBJMETHOD(device_probe, ipmi_pci_probe),
				    KOBJMETHOD(device_attach, ipmi_pci_attach),
				    KOBJMETHOD(device_detach, ipmi_detach),
				    {nullptr, nullptr}};
struct kobj_class ipmi_pci_driver = {"ipmi", ipmi_pci_methods, sizeof(struct ipmi_softc),
				     nullptr, 0, nullptr};
devclass_t ipmi_pci_devclass;

kobj_method_t ipmi2_methods[] = {KOBJMETHOD(device_probe, ipmi2_pci_probe),
				 KOBJMETHOD(device_attach, ipmi2_pci_attach),
				 KOBJMETHOD(device_detach, ipmi_detach),
				 {nullptr, nullptr}};
struct kobj_class ipmi2_pci_driver = {"ipmi", ipmi2_methods, sizeof(struct ipmi_softc), nullptr,
				      0, nullptr};
devclass_t ipmi2_devclass;

} // namespace

DRIVER_MODULE(ipmi_pci, pci, ipmi_pci_driver, ipmi_pci_devclass, nullptr, nullptr);
DRIVER_MODULE(ipmi2_pci, pci, ipmi2_pci_driver, ipmi2_devclass, nullptr, nullptr);
