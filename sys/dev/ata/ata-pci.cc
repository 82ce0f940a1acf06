// The PCI ATA controller "atapci" (identification by vendor, legacy or
// native set-up, the bus-master block, channel resources and interrupts)
// and the "ata" channel driver below it; the channel set-up the chip
// drivers share is in ata-pci-hw.cc.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/reboot.h"
#include "sys/systm.h"

// Drives a PCI ATA controller as a bus, "atapci", with one "ata" child for each channel. Probe
// lets the vendor's identification routine claim the chip; attach sets defaults, runs the chip's
// chipinit and then adds the channels. The channels ask their parent for ports and interrupts,
// which come from fixed legacy ranges or from the controller's own resources. Channel attach sets
// up DMA before the chip's allocate hook and the general ata_attach. Model flags in this_re alter
// DMA modes, polling and what survives a detach.
MALLOC_DEFINE(M_ATAPCI, "ata_pci", "ATA driver PCI");

namespace {

constexpr uint32_t RE_F_ATA_DMA_MASTER = 0x00020000u; // DMA on ata0's master
constexpr uint32_t RE_F_ATA_RETAIN = 0x20000000u;     // ata1 survives detach
// Tested against storage_flags, unlike the two bits above, which are tested against re_flags.
constexpr uint32_t RE_ATA_POLLED = 0x08;	      // ATA flag byte: polled completion

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(dev);
}

struct ata_channel *chan_of(device_t dev)
{
	return (struct ata_channel *)device_get_softc(dev);
}

// Without a model record every flag reads as clear.
bool model_flag(uint32_t bit)
{
	return this_re != nullptr && (this_re->re_flags & bit);
}

// Goes by the device unit, so it means ata1 and not the second channel of any controller. Probe
// then keeps the softc and detach keeps the DMA state, and the two must agree.
bool retained_unit(device_t dev)
{
	return model_flag(RE_F_ATA_RETAIN) && device_get_unit(dev) == 1;
}

struct vendor_ident {
	uint16_t vendor;
	int (*ident)(device_t);
};

// One entry per vendor: ata_pci_probe stops at the first match, so a second entry for the same
// vendor would not be tried.
constexpr vendor_ident vendor_idents[] = {
    {0x1002, ata_ati_ident},	  {0x100b, ata_national_ident}, {0x1022, ata_amd_ident},
    {0x1039, ata_sis_ident},	  {0x105a, ata_promise_ident},	{0x1078, ata_cyrix_ident},
    {0x1080, ata_cypress_ident},  {0x1095, ata_sii_ident},	{0x10b9, ata_ali_ident},
    {0x10de, ata_nvidia_ident},	  {0x1103, ata_highpoint_ident}, {0x1106, ata_via_ident},
    {0x1166, ata_serverworks_ident}, {0x1191, ata_acard_ident},	{0x11ab, ata_marvell_ident},
    {0x1283, ata_ite_ident},	  {0x197b, ata_jmicron_ident},	{0x8086, ata_intel_ident},
};

// The description is set after ata_generic_ident so that it replaces any set there. The negative
// result accepts the device but lets a driver that returns a value closer to zero win.
int fixed_generic(device_t dev, const char *desc)
{
	ata_generic_ident(dev);
	device_set_desc(dev, desc);
	return -10;
}

// The channel's command (rid 0) or control (rid 1) block on the PCI bus:
// the fixed ranges of legacy mode, else the channel's base address
// registers.
struct resource *channel_io(device_t dev, device_t child, int unit, int *rid, u_long start,
			    u_long end, u_long count, u_int flags)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	bool cmd = *rid == 0;
	// the PCI bus may already list the compatibility ranges as the
	// function's base address registers
	int barrid = (cmd ? PCIR_BAR(0) : PCIR_BAR(1)) + 8 * unit;
	if (ctlr->legacy) {
		struct resource *res = BUS_ALLOC_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT,
							  &barrid, 0, ~0ul, cmd ? 8 : 1, flags);
		if (res != nullptr)
			return res;
		// For example, the control block of unit 1 is the single port 0x376, and the command block
		// of unit 0 is 0x1f0 to 0x1f7.
		start = cmd ? (unit ? 0x170 : 0x1f0) : (unit ? 0x376 : 0x3f6);
		count = cmd ? 8 : 1;
		end = start + count - 1;
		// The fixed range is allocated for the child under its own rid, while the base address
		// register above is allocated for the controller. ata_pci_release_resource has to tell the
		// two apart.
		return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, SYS_RES_IOPORT, rid, start,
					  end, count, flags);
	}
	// Each channel uses two registers of four bytes, hence the step of 8: the command block of
	// unit 1 is at 0x10 + 8 = 0x18, its control block at 0x14 + 8 = 0x1c.
	int myrid = (cmd ? PCIR_BAR(0) : PCIR_BAR(1)) + 8 * unit;
	return BUS_ALLOC_RESOURCE(device_get_parent(dev), dev, SYS_RES_IOPORT, &myrid, start, end,
				  count, flags);
}

int myrid_of(int rid, int unit)
{
	return (rid == 0 ? PCIR_BAR(0) : PCIR_BAR(1)) + 8 * unit;
}

int channel_unit(device_t child)
{
	struct ata_channel *ch = chan_of(child);
	return ch != nullptr ? ch->unit : 0;
}

// Unit of the channel at `index`: the compatibility units 0 and 1, the
// index of a RAID-class function, else the first free one from 2.
int child_unit(device_t dev, int index, int *next_free)
{
	uint8_t progif = pci_get_progif(dev);
	// Bit 7 of the interface byte marks a bus master, bit 0 a native first channel and bit 2 a
	// native second one. With 0x8a the channels become units 0 and 1; with 0x8f both take free
	// units from 2 up.
	if (index == 0 && (progif & 0x81) == 0x80)
		return 0;
	if (index == 1 && (progif & 0x84) == 0x80)
		return 1;
	if (pci_get_subclass(dev) == 0x80 && progif == 0)
		return index;
	devclass_t dc = devclass_find("ata");
	// The caller keeps next_free across its channels, so a number handed out here is not offered
	// to the next one.
	while (dc != nullptr && devclass_get_device(dc, *next_free) != nullptr)
		(*next_free)++;
	return (*next_free)++;
}

} // namespace

extern "C" int ata_pci_probe(device_t dev)
{
	if (pci_get_class(dev) != PCIC_STORAGE)
		return ENXIO;
	uint16_t vendor = pci_get_vendor(dev), device = pci_get_device(dev);
	for (const auto &v : vendor_idents) {
		if (v.vendor != vendor)
			continue;
		// A vendor's routine that declines does not end the probe: the fixed entries and the
		// generic IDE match below still get their turn.
		if (v.ident(dev) == 0) {
			if (vendor == 0x1166)
				ata_delay_select = 4;
			return -10;
		}
		break;
	}
	if (vendor == 0x1042 && (device == 0x1000 || device == 0x1001))
		return fixed_generic(dev, "RZ 100? ATA controller !WARNING! data loss/corruption risk");
	if (vendor == 0x16ca && device == 0x0001)
		return fixed_generic(dev, "Cenatek Rocket Drive controller");
	if (pci_get_subclass(dev) == PCIS_STORAGE_IDE && ata_generic_ident(dev) == 0)
		return -10;
	return ENXIO;
}

namespace {
// Compatibility mode: a master device not native on both channels.
int ata_legacy(device_t dev)
{
	uint8_t progif = pci_get_progif(dev);
	// 0x8a and 0x8b count as legacy, since at least one channel is not native; 0x8f is native, and
	// 0x0a is not legacy because the master bit is clear.
	return (progif & 0x80) && (progif & 0x05) != 0x05;
}
} // namespace

extern "C" int ata_pci_attach(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	ctlr->dev = dev;
	ctlr->legacy = ata_legacy(dev);
	if (ctlr->legacy)
		ctlr->channels = 2;
	else
		ctlr->channels = (pci_read_config(dev, PCIR_BAR(2), 4) & ~0x03u) ? 2 : 1;
	// These defaults, like the channel count, must come before chipinit, which may replace them
	// with the chip's own.
	ctlr->allocate = ata_pci_allocate;
	ctlr->dmainit = ata_pci_dmainit;
	uint32_t cmd = pci_read_config(dev, PCIR_COMMAND, 2);
	if (!(cmd & PCIM_CMD_BUSMASTEREN)) {
		pci_write_config(dev, PCIR_COMMAND, cmd | PCIM_CMD_BUSMASTEREN, 2);
		// Read back to see whether the bit stuck; the bus-master block is claimed only if it did.
		cmd = pci_read_config(dev, PCIR_COMMAND, 2);
	}
	if (cmd & PCIM_CMD_BUSMASTEREN) {
		ctlr->r_type1 = SYS_RES_IOPORT;
		// Config offset 0x20 is base address register 4, the bus-master block. If the allocation
		// fails, r_res1 stays null and ata_pci_allocate leaves those registers unmapped.
		ctlr->r_rid1 = 0x20;
		ctlr->r_res1 = bus_alloc_resource(dev, ctlr->r_type1, &ctlr->r_rid1, 0, ~0ul, 1,
						  RF_ACTIVE);
	}
	// The identification routine must have set chipinit, or attach fails. It runs before the
	// children are added because it may change the channel count.
	if (ctlr->chipinit == nullptr || ctlr->chipinit(dev))
		return ENXIO;
	// Units 0 and 1 are left for the compatibility channels.
	int next_free = 2;
	for (int i = 0; i < ctlr->channels; i++)
		if (device_add_child(dev, "ata", child_unit(dev, i, &next_free)) == nullptr)
			device_printf(dev, "failed to add ata child device\n");
	bus_generic_attach(dev);
	return 0;
}

extern "C" int ata_pci_detach(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	device_t *children;
	int n;
	if (!device_get_children(dev, &children, &n)) {
		// The channels go first, while the interrupt and registers they use still exist.
		for (int i = 0; i < n; i++)
			device_delete_child(dev, children[i]);
		// device_get_children allocates the array and leaves it to the caller to free.
		free(children, M_TEMP);
	}
	// The handler is removed before the register windows are released, so it cannot run against
	// registers that are gone.
	if (ctlr->irq_resource != nullptr) {
		bus_teardown_intr(dev, ctlr->irq_resource, ctlr->handle);
		bus_release_resource(dev, SYS_RES_IRQ, 0, ctlr->irq_resource);
		ctlr->irq_resource = nullptr;
	}
	if (ctlr->r_res2 != nullptr)
		bus_release_resource(dev, ctlr->r_type2, ctlr->r_rid2, ctlr->r_res2);
	if (ctlr->r_res1 != nullptr)
		bus_release_resource(dev, ctlr->r_type1, ctlr->r_rid1, ctlr->r_res1);
	ctlr->r_res1 = ctlr->r_res2 = nullptr;
	return 0;
}

extern "C" struct resource *ata_pci_alloc_resource(device_t dev, device_t child, int type,
						   int *rid, u_long start, u_long end,
						   u_long count, u_int flags)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	int unit = channel_unit(child);
	if (type == SYS_RES_IOPORT && (*rid == 0 || *rid == 1))
		return channel_io(dev, child, unit, rid, start, end, count, flags);
	if (type == SYS_RES_IRQ && *rid == 0) {
		if (!ctlr->legacy)
			return ctlr->irq_resource;
		u_long irq = unit == 0 ? 14 : 15;
		return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, SYS_RES_IRQ, rid, irq, irq,
					  1, flags);
	}
	return nullptr;
}

extern "C" int ata_pci_release_resource(device_t dev, device_t child, int type, int rid,
					struct resource *r)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	int unit = channel_unit(child);
	if (type == SYS_RES_IOPORT) {
		if (rid != 0 && rid != 1)
			return ENOENT;
		// A legacy range may have come from either path of channel_io. If its start differs from
		// that of the controller's register, it is the fixed range and goes back under the child's
		// name.
		if (ctlr->legacy && rman_get_start(r) != bus_get_resource_start(dev, type, myrid_of(rid, unit)))
			return BUS_RELEASE_RESOURCE(device_get_parent(dev), child, type, rid, r);
		int myrid = (rid == 0 ? PCIR_BAR(0) : PCIR_BAR(1)) + 8 * unit;
		return BUS_RELEASE_RESOURCE(device_get_parent(dev), dev, type, myrid, r);
	}
	if (type == SYS_RES_IRQ) {
		if (rid != 0)
			return ENOENT;
		// The shared interrupt belongs to the controller and is released in ata_pci_detach.
		if (!ctlr->legacy)
			return 0;
		return BUS_RELEASE_RESOURCE(device_get_parent(dev), child, type, rid, r);
	}
	return EINVAL;
}

extern "C" int ata_pci_setup_intr(device_t dev, device_t child, struct resource *irq, int flags,
				  driver_intr_t *function, void *argument, void **cookiep)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	// In legacy mode each channel hooks its own line on the parent bus. In native mode the handler
	// is only recorded by unit, because the line belongs to the controller.
	if (ctlr->legacy)
		return BUS_SETUP_INTR(device_get_parent(dev), child, irq, flags, function, argument,
				      cookiep);
	int unit = channel_unit(child);
	// Guards the index into the interrupt table: only units 0 to 7 are accepted.
	if (unit < 0 || unit >= 8)
		return EINVAL;
	ctlr->interrupt[unit].function = function;
	ctlr->interrupt[unit].argument = argument;
	*cookiep = ctlr;
	return 0;
}

extern "C" int ata_pci_teardown_intr(device_t dev, device_t child, struct resource *irq,
				     void *cookie)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ctlr->legacy)
		return BUS_TEARDOWN_INTR(device_get_parent(dev), child, irq, cookie);
	// The native path finds the slot by the child's unit and does not need the cookie.
	int unit = channel_unit(child);
	if (unit < 0 || unit >= 8)
		return EINVAL;
	ctlr->interrupt[unit].function = nullptr;
	ctlr->interrupt[unit].argument = nullptr;
	return 0;
}

// The channel driver below "atapci".

extern "C" int ata_pcichannel_probe(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	// Must come before any field is set. A retained channel keeps its old contents, including the
	// DMA state that detach left in place.
	if (!retained_unit(dev))
		bzero(ch, sizeof(*ch));
	device_t *children;
	int n;
	if (device_get_children(device_get_parent(dev), &children, &n))
		return ENXIO;
	// The channel's unit is its position under the controller, not its device number: ata2 and
	// ata3 on one native controller are channels 0 and 1. Ports and register offsets are worked
	// out from it.
	for (int i = 0; i < n; i++)
		if (children[i] == dev)
			ch->unit = i;
	free(children, M_TEMP);
	char buf[32];
	snprintf(buf, sizeof(buf), "ATA channel %d", ch->unit);
	// The copying form is needed because buf is on the stack.
	device_set_desc_copy(dev, buf);
	return ata_probe(dev);
}

extern "C" int ata_pcichannel_attach(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(device_get_parent(dev));
	struct ata_channel *ch = chan_of(dev);
	ch->dev = dev;
	if (this_re != nullptr && (this_re->storage_flags & RE_ATA_POLLED))
		ch->polled = 1;
	// A retained channel arrives with dma set and skips this, and a tag already present likewise
	// skips the allocation below.
	if (ctlr->dmainit != nullptr && ch->dma == nullptr)
		ctlr->dmainit(dev);
	if (ch->dma != nullptr && ch->dma->alloc != nullptr && ch->dma->dmatag == nullptr)
		ch->dma->alloc(dev);
	// Runs after the DMA set-up because a chip's allocate hook may need the work buffer, as the
	// one in ata-marvell.cc does.
	int error = ctlr->allocate != nullptr ? ctlr->allocate(dev) : ENXIO;
	if (error)
		return error;
	return ata_attach(dev);
}

extern "C" int ata_pcichannel_detach(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	// If the general detach refuses, the DMA state stays whole and the channel can go on working.
	int error = ata_detach(dev);
	if (error)
		return error;
	if (!retained_unit(dev) && ch->dma != nullptr) {
		// The free hook works through ch->dma, so it must run before the structure itself is
		// freed.
		if (ch->dma->free != nullptr)
			ch->dma->free(dev);
		free(ch->dma, M_ATADMA);
		ch->dma = nullptr;
	}
	return 0;
}

extern "C" int ata_pcichannel_locking(device_t dev, int mode)
{
	struct ata_pci_controller *ctlr = ctlr_of(device_get_parent(dev));
	if (ctlr->locking != nullptr)
		return ctlr->locking(dev, mode);
	// Without a chip hook the answer is the channel's own unit, whatever the mode.
	return chan_of(dev)->unit;
}

extern "C" void ata_pcichannel_reset(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(device_get_parent(dev));
	struct ata_channel *ch = chan_of(dev);
	// DMA is stopped and its mapping dropped before the hardware reset, so that no transfer is
	// left running into memory already given back.
	if (ch->dma != nullptr) {
		if (ch->dma->reset != nullptr)
			ch->dma->reset(dev);
		if (ch->dma->unload != nullptr)
			ch->dma->unload(dev);
	}
	if (ctlr->reset != nullptr)
		ctlr->reset(dev);
	else
		ata_generic_reset(dev);
}

extern "C" void ata_pcichannel_setmode(device_t parent, device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(device_get_parent(parent));
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	int mode = atadev->mode;
	if (ctlr->setmode == nullptr) {
		// Without a chip hook to program timings, the mode is held to PIO.
		atadev->mode = ata_limit_mode(dev, mode, ATA_PIO_MAX);
		return;
	}
	// PIO is set first in every case, so a device barred from DMA below is still left in a working
	// mode.
	ctlr->setmode(dev, ATA_PIO_MAX);
	// Holds the master on ata0 to PIO when a model record exists and lacks the DMA flag; with no
	// record nothing is held back.
	bool pio_master = atadev->unit == ATA_MASTER && device_get_unit(parent) == 0 &&
			  this_re != nullptr && !model_flag(RE_F_ATA_DMA_MASTER);
	if (mode > ATA_PIO_MAX && !pio_master)
		ctlr->setmode(dev, mode);
}

namespace {

// The null pair ends the method table and must stay last.
kobj_method_t ata_pci_methods[] = {
    KOBJMETHOD(device_probe, ata_pci_probe),
    KOBJMETHOD(device_attach, ata_pci_attach),
    KOBJMETHOD(device_detach, ata_pci_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_alloc_resource, ata_pci_alloc_resource),
    KOBJMETHOD(bus_release_resource, ata_pci_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, ata_pci_setup_intr),
    KOBJMETHOD(bus_teardown_intr, ata_pci_teardown_intr),
    {nullptr, nullptr}};

// The size given here is that of the softc the bus code allocates for each controller, which
// ctlr_of returns.
struct kobj_class ata_pci_driver = {"atapci", ata_pci_methods,
				    sizeof(struct ata_pci_controller), nullptr, 0, nullptr};
devclass_t ata_pci_devclass;

kobj_method_t ata_pcichannel_methods[] = {
    KOBJMETHOD(device_probe, ata_pcichannel_probe),
    KOBJMETHOD(device_attach, ata_pcichannel_attach),
    KOBJMETHOD(device_detach, ata_pcichannel_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, ata_suspend),
    KOBJMETHOD(device_resume, ata_resume),
    KOBJMETHOD(ata_setmode, ata_pcichannel_setmode),
    KOBJMETHOD(ata_locking, ata_pcichannel_locking),
    KOBJMETHOD(ata_reset, ata_pcichannel_reset),
    {nullptr, nullptr}};

// The name must stay "ata": ata_pci_attach adds its children under it, and child_unit looks up the
// device class by it.
struct kobj_class ata_pcichannel_driver = {"ata", ata_pcichannel_methods,
					   sizeof(struct ata_channel), nullptr, 0, nullptr};

} // namespace

DRIVER_MODULE(atapci, pci, ata_pci_driver, ata_pci_devclass, nullptr, nullptr);
MODULE_DEPEND(atapci, ata, 1, 1, 1);
// Registers the channel driver below atapci, in the ata_devclass that is defined outside this
// driver.
DRIVER_MODULE(ata, atapci, ata_pcichannel_driver, ata_devclass, nullptr, nullptr);
