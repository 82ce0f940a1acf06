// Finding the BMC: the SMBIOS description read once per boot, and the ISA
// driver that attaches an interface at the address it gives.
#include "dev/ctlboard/ipmi.h"

#include "i386/include/bios.h"
#include "i386/include/bus.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "isa/isavar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

struct ipmi_get_info ipmi_info;
int ipmi_probed;   // 0 not yet, 1 in progress, 2 done
struct mtx ipmi_info_mtx;
MTX_SYSINIT(ipmi_info, &ipmi_info_mtx, "ipmi info", MTX_DEF);

} // namespace

extern "C" void ipmi_smbios_probe(struct ipmi_get_info *info)
{
	memset(info, 0, sizeof(*info));
	uint32_t pa;
	uint16_t len, n;
	auto *area = reinterpret_cast<const uint8_t *>(BIOS_PADDRTOVADDR(0xf0000));
	if (!ipmi_smbios_entry(area, 0x10000, &pa, &len, &n) || len == 0)
		return;
	if ((uint64_t)pa + len <= KERNLOAD) {
		smbios_run_table(reinterpret_cast<const uint8_t *>(BIOS_PADDRTOVADDR(pa)), len, n,
				 info);
		return;
	}
	auto va = reinterpret_cast<vm_offset_t>(pmap_mapdev(pa, len));
	if (va == 0)
		return;
	smbios_run_table(reinterpret_cast<const uint8_t *>(va), len, n, info);
	pmap_unmapdev(va, len);
}

extern "C" int ipmi_smbios_identify(struct ipmi_get_info *info)
{
	mtx_lock(&ipmi_info_mtx);
	if (ipmi_probed == 0) {
		ipmi_probed = 1;
		mtx_unlock(&ipmi_info_mtx);
		struct ipmi_get_info found;
		ipmi_smbios_probe(&found);
		mtx_lock(&ipmi_info_mtx);
		ipmi_info = found;
		ipmi_probed = 2;
		wakeup(&ipmi_info);
	}
	while (ipmi_probed == 1)
		msleep(&ipmi_info, &ipmi_info_mtx, 0, "ipmi info", 0);
	*info = ipmi_info;
	mtx_unlock(&ipmi_info_mtx);
	return info->iface_type != 0;
}

namespace {

void ipmi_isa_identify(driver_t *, device_t parent)
{
	struct ipmi_get_info info;
	if (!ipmi_smbios_identify(&info) || info.iface_type == SSIF_MODE ||
	    device_find_child(parent, "ipmi", -1) != nullptr)
		return;
	// The board whose interface sits in a PCI BAR: the PCI driver's.
	uint32_t id = pci_cfgregread(0, 4, 2, 0, 4);
	if (ipmi_pci_match((uint16_t)id, (uint16_t)(id >> 16)) != nullptr)
		return;
	BUS_ADD_CHILD(parent, 0, "ipmi", -1);
}

int ipmi_isa_probe(device_t dev)
{
	if (isa_get_logicalid(dev) != 0)
		return ENXIO;
	// Only the node identify added: nameless hint children are others'.
	if (device_get_name(dev) == nullptr || strcmp(device_get_name(dev), "ipmi") != 0)
		return ENXIO;
	device_set_desc(dev, "IPMI System Interface");
	return 0;
}

int ipmi_isa_fail(device_t dev, int error)
{
	ipmi_release_resources(dev);
	return error;
}

int ipmi_isa_alloc_io(device_t dev, struct ipmi_softc *sc, const struct ipmi_get_info &info,
		      int count)
{
	int parts = info.offset == 1 ? 1 : count;
	u_long size = info.offset == 1 ? (u_long)count : 1;
	for (int i = 0; i < parts; i++) {
		int rid = i;
		u_long start = (u_long)info.address + (u_long)(i * info.offset);
		bus_set_resource(dev, sc->ipmi_io_type, rid, start, size);
		sc->ipmi_io_res[i] = bus_alloc_resource(dev, sc->ipmi_io_type, &rid, start,
							start + size - 1, size, RF_ACTIVE);
		if (sc->ipmi_io_res[i] == nullptr) {
			device_printf(dev, "couldn't configure I/O resource\n");
			return ENXIO;
		}
	}
	return 0;
}

int ipmi_isa_attach(device_t dev)
{
	auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
	struct ipmi_get_info info;
	if (!ipmi_smbios_identify(&info))
		return ENXIO;
	if (ipmi_attached)
		return EBUSY;
	const char *mode;
	int count;
	switch (info.iface_type) {
	case KCS_MODE: mode = "KCS"; count = 2; break;
	case SMIC_MODE: mode = "SMIC"; count = 3; break;
	case BT_MODE:
		device_printf(dev, "BT mode is unsupported\n");
		return ENXIO;
	default:
		return ENXIO;
	}
	sc->ipmi_dev = dev;
	device_printf(dev, "%s mode found at %s 0x%jx alignment 0x%x on %s\n", mode,
		      info.io_mode ? "io" : "mem", (uintmax_t)info.address, info.offset,
		      device_get_name(device_get_parent(dev)));
	sc->ipmi_io_type = info.io_mode ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	sc->ipmi_io_spacing = info.offset;
	sc->ipmi_io_rid = 0;
	int error = ipmi_isa_alloc_io(dev, sc, info, count);
	if (error)
		return ipmi_isa_fail(dev, error);
	if (info.irq != 0) {
		sc->ipmi_irq_rid = 0;
		bus_set_resource(dev, SYS_RES_IRQ, 0, (u_long)info.irq, 1);
		sc->ipmi_irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->ipmi_irq_rid, 0, ~0ul, 1,
						      RF_SHAREABLE | RF_ACTIVE);
	}
	error = info.iface_type == KCS_MODE ? ipmi_kcs_attach(sc) : ipmi_smic_attach(sc);
	if (error == 0)
		error = ipmi_attach(dev);
	return error ? ipmi_isa_fail(dev, error) : 0;
}

kobj_method_t ipmi_isa_methods[] = {KOBJMETHOD(device_identify, ipmi_isa_identify),
				    KOBJMETHOD(device_probe, ipmi_isa_probe),
				    KOBJMETHOD(device_attach, ipmi_isa_attach),
				    KOBJMETHOD(device_detach, ipmi_detach),
				    {nullptr, nullptr}};
struct kobj_class ipmi_isa_driver = {"ipmi", ipmi_isa_methods, sizeof(struct ipmi_softc),
				     nullptr, 0, nullptr};
devclass_t ipmi_devclass;

} // namespace

DRIVER_MODULE(ipmi_isa, isa, ipmi_isa_driver, ipmi_devclass, nullptr, nullptr);
