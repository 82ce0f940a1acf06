// The ATA chip code on QEMU's own controllers: the PIIX3 IDE function of
// the pc machine and the ICH9 AHCI function of q35 are identified; on q35
// the AHCI host is enabled and each port brought up, finding a disk on
// port 0, a CD drive on port 1 and nothing on port 2 ("ktest.ata" names
// the machine).

#include "dev/ata/ata-pci.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"
#include "vm/vm_extern.h"

namespace {

bool on(const char *machine)
{
	const char *v = ktest_getenv("ktest.ata");
	return v != nullptr && !strcmp(v, machine);
}

device_t find_function(uint32_t devid)
{
	devclass_t dc = devclass_find("pci");
	device_t bus = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	device_t *children;
	int n;
	if (bus == nullptr || device_get_children(bus, &children, &n))
		return nullptr;
	device_t found = nullptr;
	for (int i = 0; i < n && found == nullptr; i++)
		if (pci_get_devid(children[i]) == devid)
			found = children[i];
	free(children, M_TEMP);
	return found;
}

// Identifies the function on a controller record of the test's own;
// the function has no driver, so its softc is free.
struct Ident {
	device_t dev = nullptr;
	struct ata_pci_controller ctlr = {};
	int error = ENXIO;
	explicit Ident(uint32_t devid)
	{
		dev = find_function(devid);
		if (dev == nullptr)
			return;
		ctlr.dev = dev;
		// a name, as "atapci" would give it, for its interrupt
		if (device_get_name(dev) == nullptr)
			device_set_devclass(dev, "atapci");
		device_set_softc(dev, &ctlr);
		error = ata_intel_ident(dev);
	}
	~Ident()
	{
		if (dev != nullptr)
			device_set_softc(dev, nullptr);
	}
};

} // namespace

KTEST(ata_piix3_identified)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	Ident id(0x70108086);
	KT_REQUIRE(id.dev != nullptr);
	KT_CHECK_EQ(id.error, 0);
	KT_CHECK_STREQ(device_get_desc(id.dev), "Intel PIIX3 WDMA2 controller");
	KT_CHECK(id.ctlr.chip != nullptr && id.ctlr.chip->max_mode == ATA_WDMA2);
	KT_CHECK(id.ctlr.chipinit == ata_intel_chipinit);
}

namespace {

constexpr int kPorts = 3;

// One channel per port below the controller, with its work area.
struct Port {
	device_t dev = nullptr;
	struct ata_channel ch = {};
	struct ata_dma dma = {};
};

// Ports not yet set up have nothing to acknowledge.
void port_intr(void *arg)
{
	auto *p = (Port *)arg;
	if (p->dev != nullptr && device_get_softc(p->dev) == &p->ch && p->ch.hw.status != nullptr)
		(void)ata_ahci_status(p->dev);
}

} // namespace

KTEST(ata_ich9_ahci_ports)
{
	if (!on("q35"))
		KT_SKIP("q35 only");
	Ident id(0x29228086);
	KT_REQUIRE(id.dev != nullptr);
	KT_CHECK_EQ(id.error, 0);
	KT_CHECK_STREQ(device_get_desc(id.dev), "Intel ICH9 SATA300 controller");
	KT_REQUIRE(id.ctlr.chip != nullptr && id.ctlr.chipinit != nullptr);
	static Port ports[kPorts];
	// the shared interrupt reaches the ports' status routine, which
	// acknowledges what the resets raise
	for (int i = 0; i < kPorts; i++)
		id.ctlr.interrupt[i] = {port_intr, &ports[i]};
	KT_REQUIRE(id.ctlr.chipinit(id.dev) == 0);
	KT_CHECK_EQ(id.ctlr.channels, 6); // QEMU's six ports
	KT_CHECK(id.ctlr.allocate == ata_ahci_allocate);
	KT_CHECK(id.ctlr.reset == ata_ahci_reset);
	KT_CHECK(id.ctlr.setmode == ata_sata_setmode);
	const int want[kPorts] = {ATA_ATA_MASTER, ATA_ATAPI_MASTER, 0};
	for (int i = 0; i < kPorts; i++) {
		Port &p = ports[i];
		p.dev = device_add_child(id.dev, nullptr, -1);
		KT_REQUIRE(p.dev != nullptr);
		p.ch.unit = i;
		p.ch.dev = p.dev;
		p.dma.work = contigmalloc(ATA_DMA_WORK_SIZE, M_TEMP, M_ZERO, 0, 0xffffffffu,
					  ATA_DMA_WORK_SIZE, 0);
		KT_REQUIRE(p.dma.work != nullptr);
		p.dma.work_bus = vtophys(p.dma.work);
		p.ch.dma = &p.dma;
		device_set_softc(p.dev, &p.ch);
		KT_CHECK_EQ(id.ctlr.allocate(p.dev), 0);
		KT_CHECK(p.ch.hw.status == ata_ahci_status);
		KT_CHECK_EQ(p.ch.regs[ATA_SSTATUS].offset, 0x128 + 0x80 * i);
		id.ctlr.reset(p.dev);
		KT_CHECK_EQ(p.ch.devices, want[i]);
		uint32_t sstatus = ATA_IDX_INL(&p.ch, ATA_SSTATUS) & 0xfff;
		KT_CHECK(want[i] ? sstatus == 0x113 || sstatus == 0x123 : sstatus == 0);
	}
	// quiet the host again: interrupts off, every port stopped
	bus_space_tag_t t = rman_get_bustag(id.ctlr.r_res2);
	bus_space_handle_t h = rman_get_bushandle(id.ctlr.r_res2);
	bus_space_write_4(t, h, 0x04, bus_space_read_4(t, h, 0x04) & ~0x2u);
	for (int i = 0; i < kPorts; i++) {
		bus_space_write_4(t, h, 0x118 + 0x80 * i, 0);
		bus_space_write_4(t, h, 0x114 + 0x80 * i, 0);
	}
	bus_teardown_intr(id.dev, id.ctlr.irq_resource, id.ctlr.handle);
	bus_release_resource(id.dev, SYS_RES_IRQ, 0, id.ctlr.irq_resource);
	bus_release_resource(id.dev, id.ctlr.r_type2, id.ctlr.r_rid2, id.ctlr.r_res2);
	for (int i = 0; i < kPorts; i++) {
		device_set_softc(ports[i].dev, nullptr);
		device_delete_child(id.dev, ports[i].dev);
		contigfree(ports[i].dma.work, ATA_DMA_WORK_SIZE, M_TEMP);
	}
}
