// Chip set-up of the other vendors: the configuration bits each family
// needs before its channels run, the SATA windows and the PHY-only resets.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
int ata_highpoint_allocate(device_t dev);
int ata_acard_allocate(device_t dev);
int ata_acard_status(device_t dev);
int ata_nvidia_allocate(device_t dev);
int ata_nvidia_status(device_t dev);
void ata_nvidia_reset(device_t dev);
int ata_via_allocate(device_t dev);
void ata_via_reset(device_t dev);
int ata_sis_allocate(device_t dev);
void ata_sis_reset(device_t dev);
void ata_via_southbridge_fixup(device_t dev);
int ata_ali_allocate(device_t dev);
void ata_ali_reset(device_t dev);
}

namespace {

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(dev);
}

void cfg_set(device_t dev, int reg, uint32_t set, uint32_t clear, int width)
{
	pci_write_config(dev, reg, (pci_read_config(dev, reg, width) & ~clear) | set, width);
}

// Clears the interrupt-disable bit of the PCI command word.
void intx_on(device_t dev)
{
	cfg_set(dev, PCIR_COMMAND, 0, 0x0400, 2);
}

// The chip's own I/O window at rid 0x24.
bool sata_window(device_t dev, struct ata_pci_controller *ctlr, int type)
{
	ctlr->r_type2 = type;
	ctlr->r_rid2 = PCIR_BAR(5);
	// The type and rid are stored in the controller along with the window, so that it can be
	// released later. On failure r_res2 is null and the callers do not install the hooks that read
	// through it.
	ctlr->r_res2 = bus_alloc_resource(dev, type, &ctlr->r_rid2, 0, ~0ul, 1, RF_ACTIVE);
	return ctlr->r_res2 != nullptr;
}

// Shared by three SATA reset hooks: it enables the PHY and issues no task-file reset of its own.
void phy_only_reset(device_t dev)
{
	ata_sata_phy_enable((struct ata_channel *)device_get_softc(dev));
}

} // namespace

extern "C" int ata_amd_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	// Bit 1 of config_b turns the upper nibble of register 0x41 fully on or fully off; the lower
	// nibble is kept.
	if (ctlr->chip->config_b & 0x2)
		cfg_set(dev, 0x41, 0xf0, 0, 1);
	else
		cfg_set(dev, 0x41, 0, 0xf0, 1);
	ctlr->setmode = ata_via_family_setmode;
	return 0;
}

extern "C" int ata_nvidia_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	// Parallel parts finish here with the timing hook alone. They need neither the extra window
	// nor the SATA hooks.
	if (ctlr->chip->max_mode < ATA_SA150) {
		cfg_set(dev, 0x51, 0, 0xf0, 1);
		ctlr->setmode = ata_via_family_setmode;
		return 0;
	}
	// Bit 0 of a base address register is set for I/O space and clear for memory, so the chip
	// itself says which kind of window to ask for.
	int type = (pci_read_config(dev, PCIR_BAR(5), 1) & 1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
	if (sata_window(dev, ctlr, type)) {
		ctlr->allocate = ata_nvidia_allocate;
		ctlr->reset = ata_nvidia_reset;
		cfg_set(dev, 0x50, 0x04, 0, 1);
		// ata_nvidia_status picks its offset by the same test, and the two must agree.
		bus_size_t off = (ctlr->chip->config_b & 0x8) ? 0x440 : 0x10;
		bus_space_tag_t t = rman_get_bustag(ctlr->r_res2);
		bus_space_handle_t h = rman_get_bushandle(ctlr->r_res2);
		// Ones acknowledge, so 0xff drops old events of both channels. The next byte gets 0xdd,
		// which is bits 0, 2 and 3 in each nibble, the same three that the status routine
		// examines. Legacy interrupts are opened only after that.
		bus_space_write_1(t, h, off, 0xff);
		bus_space_write_1(t, h, off + 1, 0xdd);
		intx_on(dev);
	}
	// Chosen even when the window could not be had; the channels then run through whatever
	// allocate and reset hooks were in place before.
	ctlr->setmode = ata_sata_setmode;
	return 0;
}

namespace {

// SATA status, error and control of a channel at `base` in the chip's
// window.
void sata_regs(struct ata_channel *ch, struct resource *res, int base)
{
	ch->regs[ATA_SSTATUS] = {res, base};
	ch->regs[ATA_SERROR] = {res, base + 4};
	ch->regs[ATA_SCONTROL] = {res, base + 8};
	ch->flags |= ATA_CH_NO_SLAVE;
}

// Folds a missing generic allocator and a failing one into the same ENXIO.
int pci_allocate(device_t dev)
{
	return ata_pci_allocate != nullptr && ata_pci_allocate(dev) == 0 ? 0 : ENXIO;
}

} // namespace

extern "C" int ata_nvidia_allocate(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (pci_allocate(dev))
		return ENXIO;
	// Channels are 0x40 apart, so unit 1 has its SATA status at 0x40, error at 0x44 and control at
	// 0x48.
	sata_regs(ch, ctlr->r_res2, ch->unit << 6);
	ch->hw.status = ata_nvidia_status;
	return 0;
}

// Each channel owns a nibble of the shared status byte: bit 0 its
// interrupt, bit 2 a device arrived, bit 3 a device left.
extern "C" int ata_nvidia_status(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	bus_size_t off = (ctlr->chip->config_b & 0x8) ? 0x440 : 0x10;
	bus_space_tag_t t = rman_get_bustag(ctlr->r_res2);
	bus_space_handle_t h = rman_get_bushandle(ctlr->r_res2);
	// Unit 1 uses the upper nibble: a byte of 0x50 shifts down to 5, which means an interrupt
	// together with a device that arrived.
	int shift = ch->unit << 2;
	uint8_t status = (uint8_t)(bus_space_read_1(t, h, off) >> shift);
	// An arrival counts only while the departure bit is clear; with both set the event is queued
	// as a departure.
	if ((status & 0x0c) == 0x04)
		ata_sata_queue_event(dev, 1);
	else if (status & 0x08)
		ata_sata_queue_event(dev, 0);
	// Only this channel's nibble is acknowledged, 0xf0 for unit 1, so events of the other channel
	// are still there when its turn comes. The byte has to be read first, as this write clears
	// what it reported.
	bus_space_write_1(t, h, off, (uint8_t)(0x0f << shift));
	return status & 0x01;
}

extern "C" int ata_via_allocate(device_t dev)
{
	device_t parent = device_get_parent(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(parent);
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	// Two layouts exist. Chips with bit 0x40 have one I/O window per channel, unit 1 at BAR 1, and
	// the register table is filled in by hand; the others go through the generic PCI allocation.
	// Both then get their SATA registers below.
	if (ctlr->chip->config_b & 0x40) {
		// a task-file window of its own per channel
		int rid = PCIR_BAR(0) + (ch->unit << 2);
		struct resource *io =
		    bus_alloc_resource(parent, SYS_RES_IOPORT, &rid, 0, ~0ul, 8, RF_ACTIVE);
		if (io == nullptr)
			return ENXIO;
		for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
			ch->regs[i] = {io, i};
		ch->regs[ATA_CONTROL] = {io, 10};
		ch->regs[ATA_IDX_ADDR] = {io, 0};
		for (int i = ATA_BMCMD_PORT; i <= ATA_BMDTP_PORT; i++)
			ch->regs[i] = {ctlr->r_res1, i - ATA_BMCMD_PORT};
		ata_default_registers(dev);
		if (ata_pci_hw != nullptr)
			ata_pci_hw(dev);
	} else if (pci_allocate(dev)) {
		return ENXIO;
	}
	// Here config_a is a shift, not a design number: 6 puts channel 1 at 0x40, and 7 puts it at
	// 0x80.
	sata_regs(ch, ctlr->r_res2, ch->unit << ctlr->chip->config_a);
	return 0;
}

extern "C" int ata_sis_allocate(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (pci_allocate(dev))
		return ENXIO;
	// The identifier has the device in its upper half and the vendor in the lower. This part
	// spaces its channels 0x20 apart, the others 0x40.
	bool is182 = ctlr->chip->pci_id == 0x01821039;
	sata_regs(ch, ctlr->r_res2, ch->unit << (is182 ? 5 : 6));
	return 0;
}

extern "C" void ata_nvidia_reset(device_t dev)
{
	phy_only_reset(dev);
}

extern "C" int ata_via_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	// SATA parts leave before the timing registers below are touched. Their own allocate and reset
	// hooks depend on the window, while the mode hook is set either way.
	if (ctlr->chip->max_mode > ATA_UDMA6) {
		if (sata_window(dev, ctlr, SYS_RES_IOPORT)) {
			ctlr->allocate = ata_via_allocate;
			ctlr->reset = ata_via_reset;
			intx_on(dev);
		}
		ctlr->setmode = ata_sata_setmode;
		return 0;
	}
	if (ctlr->chip->config_b & 0x10)
		pci_write_config(dev, 0x50, 0x030b030b, 4);
	if (ctlr->chip->config_b & 0x20)
		ata_via_southbridge_fixup(dev);
	// The clear mask is written as the complement of what is kept. Here bits 7 and 4 survive and
	// the rest becomes 0x2a, so 0xff turns into 0xba.
	cfg_set(dev, 0x43, 0x2a, ~0x90u & 0xff, 1);
	cfg_set(dev, 0x44, 0x08, 0, 1);
	// Bits 2 and 3 are kept and the upper nibble is set: 0xff turns into 0xfc.
	cfg_set(dev, 0x46, 0xf0, ~0x0cu & 0xff, 1);
	pci_write_config(dev, 0x60, 0x200, 2);
	pci_write_config(dev, 0x68, 0x200, 2);
	ctlr->setmode = ata_via_family_setmode;
	return 0;
}

extern "C" void ata_via_reset(device_t dev)
{
	phy_only_reset(dev);
}

// South bridges whose PCI buffering corrupts IDE data unless corrected.
extern "C" void ata_via_southbridge_fixup(device_t dev)
{
	device_t *children;
	int n;
	// The bridge is looked for among the devices on the controller's own bus. If the list cannot
	// be had there is nothing to free, and the correction is skipped without failing the set-up.
	if (device_get_children(device_get_parent(dev), &children, &n))
		return;
	for (int i = 0; i < n; i++) {
		uint32_t id = pci_get_devid(children[i]);
		if (id != 0x03051106 && id != 0x03911106 && id != 0x31021106 && id != 0x31121106)
			continue;
		uint8_t reg76 = (uint8_t)pci_read_config(children[i], 0x76, 1);
		// Only the upper nibble of 0x76 is tested and replaced, so 0x2a becomes 0xda. A bridge
		// that already has 0xd there is left alone and nothing is logged.
		if ((reg76 & 0xf0) != 0xd0) {
			device_printf(dev, "Correcting VIA config for southbridge data corruption bug\n");
			pci_write_config(children[i], 0x75, 0x80, 1);
			pci_write_config(children[i], 0x76, (reg76 & 0x0f) | 0xd0, 1);
		}
		// The search ends at the first matching bridge, whether or not it had to be corrected.
		break;
	}
	// The array returned by device_get_children belongs to the caller, so the loop leaves by break
	// rather than by return.
	free(children, M_TEMP);
}

extern "C" int ata_sis_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	// Value 2 is the SATA kind and returns on its own. Values 3 to 8 differ in the configuration
	// bits they need and then share one mode hook. A value not listed, such as 1, is refused.
	switch (ctlr->chip->config_a) {
	case 2:
		if (sata_window(dev, ctlr, SYS_RES_IOPORT)) {
			ctlr->allocate = ata_sis_allocate;
			ctlr->reset = ata_sis_reset;
			intx_on(dev);
		}
		ctlr->setmode = ata_sata_setmode;
		return 0;
	case 3:
		cfg_set(dev, 0x50, 0x0008, 0, 2);
		cfg_set(dev, 0x52, 0x0008, 0, 2);
		break;
	case 4:
	case 5:
		cfg_set(dev, 0x49, 0, 0x01, 1);
		break;
	case 6:
	case 7:
		cfg_set(dev, 0x52, 0, 0x04, 1);
		break;
	case 8:
		break;
	default:
		return ENXIO;
	}
	ctlr->setmode = ata_sis_setmode;
	return 0;
}

extern "C" void ata_sis_reset(device_t dev)
{
	phy_only_reset(dev);
}


extern "C" int ata_ali_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	// The family is picked by config_b. For the SATA kind config_a is the number of channels; the
	// default case needs no allocate or reset hook of its own.
	switch (ctlr->chip->config_b) {
	case 4: // SATA
		ctlr->channels = ctlr->chip->config_a;
		ctlr->allocate = ata_ali_sata_allocate;
		ctlr->setmode = ata_sata_setmode;
		intx_on(dev);
		return 0;
	case 2:
		ctlr->allocate = ata_ali_allocate;
		ctlr->reset = ata_ali_reset;
		cfg_set(dev, 0x4a, 0x20, 0, 1);
		cfg_set(dev, 0x4b, 0x09, 0, 1);
		cfg_set(dev, 0x53, 0x01, 0, 1);
		// 28-bit addressing reaches 2^28 sectors of 512 bytes, about 137 GB, and requests beyond
		// that need 48-bit commands. ata_ali_allocate makes the same revision test to set the
		// channel flag, so the message and the behaviour must change together.
		if (pci_get_revid(dev) <= 0xc4)
			device_printf(dev, "using PIO transfers above 137GB as workaround for 48bit "
					   "DMA access bug, expect reduced performance\n");
		ctlr->setmode = ata_ali_setmode;
		return 0;
	default:
		cfg_set(dev, 0x53, 0x03, 0, 1);
		ctlr->setmode = ata_ali_setmode;
		return 0;
	}
}

// Revisions up to 0xc4 corrupt 48-bit DMA: such requests go by PIO.
extern "C" int ata_ali_allocate(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev))
		return ENXIO;
	if (pci_get_revid(device_get_parent(dev)) <= 0xc4)
		ch->flags |= ATA_CH_NO_48BIT_DMA;
	return 0;
}

// Revisions 0xc2 and 0xc3 also cycle the channel's bit in the south
// bridge after the reset.
extern "C" void ata_ali_reset(device_t dev)
{
	device_t parent = device_get_parent(dev);
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	// The ordinary reset runs for all revisions and comes before the bridge bit is touched.
	ata_default_reset(dev);
	uint8_t rev = (uint8_t)pci_get_revid(parent);
	if (rev != 0xc2 && rev != 0xc3)
		return;
	device_t *children;
	int n;
	// The bridge sits beside the controller, so the search starts from the controller's parent,
	// two levels above the channel.
	if (device_get_children(device_get_parent(parent), &children, &n))
		return;
	for (int i = 0; i < n; i++) {
		if (pci_get_devid(children[i]) != 0x153310b9)
			continue;
		// Channel 0 has bit 2 (0x04) and channel 1 bit 3 (0x08). It is cleared and then set, in
		// that order, so the channel ends up switched on again; the neighbour's bit goes back as
		// read.
		uint32_t bit = 4u << ch->unit;
		cfg_set(children[i], 0x58, 0, bit, 1);
		cfg_set(children[i], 0x58, bit, 0, 1);
		break;
	}
	free(children, M_TEMP);
}

extern "C" int ata_serverworks_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	if (ctlr->chip->config_a == 0) {
		device_t *children;
		int n;
		if (!device_get_children(device_get_parent(dev), &children, &n)) {
			// There is no break here: all matching devices on the bus get bit 0x4000 set and
			// 0x2000 cleared. If the list cannot be had, set-up carries on without it.
			for (int i = 0; i < n; i++)
				if (pci_get_devid(children[i]) == 0x02001166)
					cfg_set(children[i], 0x64, 0x4000, 0x2000, 4);
			free(children, M_TEMP);
		}
	} else {
		// Value 2 of config_a sets the two lowest bits, other non-zero values set bit 1 alone; bit
		// 6 is cleared in both cases.
		cfg_set(dev, 0x5a, ctlr->chip->config_a == 2 ? 3 : 2, 0x40, 1);
	}
	ctlr->setmode = ata_serverworks_setmode;
	return 0;
}

extern "C" int ata_ite_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	cfg_set(dev, 0x50, 0, 0x83, 1);
	pci_write_config(dev, 0x54, 0x31, 1);
	pci_write_config(dev, 0x56, 0x31, 1);
	ctlr->setmode = ata_ite_setmode;
	return 0;
}

extern "C" int ata_highpoint_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	if (ctlr->chip->config_b == 1) {
		cfg_set(dev, 0x51, 0, 0x80, 1);
	} else {
		cfg_set(dev, 0x51, 0, 0x03, 1);
		cfg_set(dev, 0x55, 0, 0x03, 1);
		cfg_set(dev, 0x5a, 0, 0x10, 1);
		// Above 1 the register gets the fixed value 0x22. Otherwise only bit 0 of the old value is
		// kept and 0x20 is added, so 0xff becomes 0x21.
		if (ctlr->chip->config_a > 1)
			pci_write_config(dev, 0x5b, 0x22, 1);
		else
			cfg_set(dev, 0x5b, 0x20, ~0x01u & 0xff, 1);
	}
	ctlr->allocate = ata_highpoint_allocate;
	ctlr->setmode = ata_highpoint_setmode;
	return 0;
}

extern "C" int ata_highpoint_allocate(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev))
		return ENXIO;
	ch->flags |= ATA_CH_ALWAYS_DMASTAT;
	return 0;
}

extern "C" int ata_acard_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	ctlr->allocate = ata_acard_allocate;
	if (ctlr->chip->config_a == 1) {
		ctlr->setmode = ata_acard_850_setmode;
		// The serializing lock goes with this kind only, and ata_acard_status queries it under the
		// same config_a test. Dropping it here would leave that query without a holder to name.
		ctlr->locking = ata_serialize;
	} else {
		ctlr->setmode = ata_acard_86X_setmode;
	}
	return 0;
}

// JMicron: AHCI ports first, then the parallel channels, which the PCI
// front end numbers from 0 again. A chip whose AHCI window cannot be had
// still counts its ports; they then fail their allocation.
namespace {

// Units below config_a are AHCI ports: with config_a 2 and config_b 1, units 0 and 1 are AHCI and
// unit 2 is the parallel channel. The test needs the channel's real number, so it must not be used
// while ata_jmicron_allocate has it changed.
bool jmicron_port(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	return ch->unit < ctlr->chip->config_a;
}

} // namespace

extern "C" {
int ata_jmicron_allocate(device_t dev);
void ata_jmicron_reset(device_t dev);
void ata_jmicron_dmainit(device_t dev);
void ata_jmicron_setmode(device_t dev, int mode);
}

extern "C" int ata_jmicron_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	pci_write_config(dev, 0x40, 0x80c0a131, 4);
	pci_write_config(dev, 0x80, 0x01200000, 4);
	if (ata_ahci_enable(dev, 0))
		return ENXIO;
	// The AHCI window can be missing although ata_ahci_enable reported success, and interrupts are
	// opened only when it is there.
	if (ctlr->r_res2 != nullptr)
		intx_on(dev);
	ctlr->allocate = ata_jmicron_allocate;
	ctlr->reset = ata_jmicron_reset;
	ctlr->dmainit = ata_jmicron_dmainit;
	ctlr->setmode = ata_jmicron_setmode;
	ctlr->channels = ctlr->chip->config_a + ctlr->chip->config_b;
	return 0;
}

extern "C" int ata_jmicron_allocate(device_t dev)
{
	if (jmicron_port(dev))
		return ata_ahci_allocate(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	int unit = ch->unit;
	// The generic allocator expects parallel channels counted from 0, so with config_a 2 unit 2
	// becomes 0 for the length of the call. The number is restored on failure as well, because the
	// reset and DMA hooks tell the channel kinds apart by it.
	ch->unit -= ctlr->chip->config_a;
	int error = ata_pci_allocate != nullptr ? ata_pci_allocate(dev) : ENXIO;
	ch->unit = unit;
	return error;
}

extern "C" void ata_jmicron_reset(device_t dev)
{
	if (jmicron_port(dev))
		ata_ahci_reset(dev);
	else
		ata_default_reset(dev);
}

extern "C" void ata_jmicron_dmainit(device_t dev)
{
	if (jmicron_port(dev))
		ata_ahci_dmainit(dev);
	else if (ata_pci_dmainit != nullptr)
		ata_pci_dmainit(dev);
}

extern "C" int ata_acard_allocate(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev))
		return ENXIO;
	// Set after the generic allocation, so that this routine is the one called for the channel's
	// interrupts.
	ch->hw.status = ata_acard_status;
	return 0;
}

// The ATP850's channels share one interrupt and take turns: only the
// channel holding the controller answers.
extern "C" int ata_acard_status(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ctlr->chip->config_a == 1 && ATA_LOCKING(dev, ATA_LOCK_QUERY) != ch->unit)
		return 0;
	if (ch->dma != nullptr && (ch->dma->flags & 0x4)) {
		uint32_t bmstat = ATA_IDX_INB(ch, ATA_BMSTAT_PORT);
		// Bit 2 is the bus master's interrupt and bit 0 its activity. The interrupt is taken only
		// once the engine has stopped, so 0x05 is turned away and 0x04 accepted.
		if ((bmstat & 0x05) != 0x04)
			return 0;
		// Writing bit 2 back acknowledges the interrupt. The error bit, 0x02, is left out of the
		// value and so is not cleared here. The start bit is dropped next, before the drive's
		// status is read.
		ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, bmstat & 0x05);
		ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~0x01u);
		ata_udelay(1);
	}
	// Bit 7 is the drive's busy bit. The alternate status is read because, unlike the main one, it
	// does not acknowledge the drive's interrupt.
	if (!(ATA_IDX_INB(ch, ATA_ALTSTAT) & 0x80))
		return 1;
	// A drive still busy gets one more chance after 100 microseconds; if the bit stands then, the
	// interrupt is not claimed.
	ata_udelay(100);
	return !(ATA_IDX_INB(ch, ATA_ALTSTAT) & 0x80);
}

// One channel per port: the task file and control register at the
// port's pair of the first four windows, the bus-master registers at
// its eighth of the controller's window.
extern "C" int ata_ali_sata_allocate(device_t dev)
{
	device_t parent = device_get_parent(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(parent);
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	// Even units use BARs 0 and 1, odd units BARs 2 and 3; units 2 and 3 take the upper part of
	// the same windows. Unit 3 thus has its task file at 8 in BAR 2, control at 6 in BAR 3 and bus
	// master at 0x18.
	int odd = ch->unit & 1;
	int rid_io = odd ? PCIR_BAR(2) : PCIR_BAR(0);
	int rid_ctl = odd ? PCIR_BAR(3) : PCIR_BAR(1);
	struct resource *io =
	    bus_alloc_resource(parent, SYS_RES_IOPORT, &rid_io, 0, ~0ul, 1, RF_ACTIVE);
	if (io == nullptr)
		return ENXIO;
	struct resource *ctl =
	    bus_alloc_resource(parent, SYS_RES_IOPORT, &rid_ctl, 0, ~0ul, 1, RF_ACTIVE);
	if (ctl == nullptr) {
		// Failing the control window, the task-file window must be given back, as the channel
		// keeps no other record of it yet.
		bus_release_resource(parent, SYS_RES_IOPORT, rid_io, io);
		return ENXIO;
	}
	int high = ch->unit > 1;
	for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
		ch->regs[i] = {io, i + (high ? 8 : 0)};
	ch->regs[ATA_CONTROL] = {ctl, high ? 6 : 2};
	ch->regs[ATA_IDX_ADDR] = {io, 0};
	ata_default_registers(dev);
	// Without the controller's bus-master window these entries are left as they were, and the
	// allocation still succeeds.
	if (ctlr->r_res1 != nullptr)
		for (int i = ATA_BMCMD_PORT; i <= ATA_BMDTP_PORT; i++)
			ch->regs[i] = {ctlr->r_res1, (ch->unit << 3) + (i - ATA_BMCMD_PORT)};
	ch->flags |= ATA_CH_NO_SLAVE;
	if (ata_pci_hw != nullptr)
		ata_pci_hw(dev);
	return 0;
}

namespace {

// For chips that need no configuration bits at set-up: the interrupt is arranged first, and the
// mode hook is installed only if that worked.
int simple_chipinit(device_t dev, void (*setmode)(device_t, int))
{
	if (ata_setup_interrupt(dev))
		return ENXIO;
	ctlr_of(dev)->setmode = setmode;
	return 0;
}

} // namespace

extern "C" int ata_ati_chipinit(device_t dev)
{
	return simple_chipinit(dev, ata_ati_setmode);
}

extern "C" int ata_national_chipinit(device_t dev)
{
	return simple_chipinit(dev, ata_national_setmode);
}

extern "C" int ata_cypress_chipinit(device_t dev)
{
	return simple_chipinit(dev, ata_cypress_setmode);
}

// The 5530 is timed through its bus-master window; without one it runs
// as a generic chip.
extern "C" int ata_cyrix_chipinit(device_t dev)
{
	if (ata_setup_interrupt(dev))
		return ENXIO;
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	ctlr->setmode = ctlr->r_res1 != nullptr ? ata_cyrix_setmode : ata_generic_setmode;
	return 0;
}
