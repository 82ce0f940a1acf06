// Intel ATA chips: set-up by chip kind, the channel allocation of the
// task-file chips and the SATA port reset in task-file mode.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
// Sets up Intel controllers by filling in the controller's hooks. ata_intel_chipinit picks the
// set-up from the PCI id, the top mode and config_a. The stored hooks later work on one channel:
// allocate prepares its registers and flags, and reset brings its port up. The 31244 in its own
// mode also replaces the status and command hooks, because its registers sit in a memory window
// and take 48-bit commands as 16-bit writes.
int ata_intel_allocate(device_t dev);
void ata_intel_reset(device_t dev);
void ata_intel_old_setmode(device_t dev, int mode);
int ata_intel_31244_allocate(device_t dev);
void ata_intel_31244_reset(device_t dev);
int ata_intel_31244_status(device_t dev);
int ata_intel_31244_command(struct ata_request *request);
}

namespace {

// Clears the interrupt-disable bit of the PCI command word.
void enable_intx(device_t dev)
{
	// Reads and writes back the word so its other bits survive: 0x0407 becomes 0x0007.
	pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) & ~0x0400u, 2);
}

int intel_31244_init(device_t dev, struct ata_pci_controller *ctlr)
{
	// For the IDE subclass only setmode changes and the hooks already in the controller stay;
	// otherwise BAR 0 is mapped, which ata_intel_31244_allocate relies on.
	if (pci_get_subclass(dev) != PCIS_STORAGE_IDE) {
		ctlr->r_type2 = SYS_RES_MEMORY;
		ctlr->r_rid2 = PCIR_BAR(0);
		ctlr->r_res2 = bus_alloc_resource(dev, ctlr->r_type2, &ctlr->r_rid2, 0, ~0ul, 1,
						  RF_ACTIVE);
		if (ctlr->r_res2 == nullptr)
			return ENXIO;
		ctlr->channels = 4;
		ctlr->allocate = ata_intel_31244_allocate;
		ctlr->reset = ata_intel_31244_reset;
	}
	ctlr->setmode = ata_sata_setmode;
	return 0;
}

} // namespace

extern "C" int ata_intel_chipinit(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	const struct ata_chip_id *chip = ctlr->chip;
	if (chip->pci_id == 0x12308086) {
		ctlr->setmode = ata_intel_old_setmode;
		return 0;
	}
	if (chip->pci_id == 0x32008086)
		return intel_31244_init(dev, ctlr);
	if (chip->max_mode < ATA_SA150) {
		ctlr->allocate = ata_intel_allocate;
		ctlr->setmode = ata_intel_new_setmode;
		return 0;
	}
	pci_write_config(dev, 0x92, pci_read_config(dev, 0x92, 2) | 0x0f, 2);
	ctlr->allocate = ata_intel_allocate;
	ctlr->reset = ata_intel_reset;
	// setmode is stored after this call, so ata_sata_setmode holds whatever the AHCI set-up wrote
	// there.
	if (chip->config_a == 1 && ata_ahci_enable(dev, 1))
		return ENXIO;
	ctlr->setmode = ata_sata_setmode;
	enable_intx(dev);
	return 0;
}

extern "C" int ata_intel_allocate(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev))
		return ENXIO;
	ch->flags |= ATA_CH_ALWAYS_DMASTAT;
	return 0;
}

// A port off/on cycle, then a wait for the ports to show present.
extern "C" void ata_intel_reset(device_t dev)
{
	device_t parent = device_get_parent(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(parent);
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	int mask;
	if (ctlr->chip->config_a == 1) {
		// Two port bits per channel: unit 0 gives 0x5 and unit 1 gives 0xa.
		mask = 5 << ch->unit;
	} else if (!(pci_read_config(parent, 0x90, 1) & 0x04)) {
		// With a single port bit for the channel there is no second drive to look for.
		ch->flags |= ATA_CH_NO_SLAVE;
		mask = 1 << ch->unit;
	} else {
		mask = 3;
	}
	uint32_t enables = pci_read_config(parent, 0x92, 2);
	pci_write_config(parent, 0x92, enables & ~(uint32_t)mask, 2);
	ata_udelay(10);
	pci_write_config(parent, 0x92, enables | (uint32_t)mask, 2);
	// The present bits sit four above the enable bits: for mask 5 the loop waits for 0x50 in the
	// register and a status other than 0xff. After 100 tries the default reset runs anyway.
	for (int i = 0; i < 100; i++) {
		uint32_t present = pci_read_config(parent, 0x92, 2) >> 4;
		if ((present & (uint32_t)mask) == (uint32_t)mask && ATA_IDX_INB(ch, ATA_STATUS) != 0xff)
			break;
		ata_udelay(10000);
	}
	ata_default_reset(dev);
}

// The first PIIX cannot be programmed: the device keeps its mode.
extern "C" void ata_intel_old_setmode(device_t, int)
{
}

// The 31244 in its own mode: every register of a channel in the memory
// window, one SATA port per channel.
extern "C" int ata_intel_31244_allocate(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	// Channel blocks are 0x200 bytes apart: unit 0 starts at 0x200, unit 3 at 0x800.
	int c = 0x200 + 0x200 * ch->unit;
	const struct {
		int reg, off;
	} slots[] = {{ATA_DATA, 0},	    {ATA_FEATURE, 6},	   {ATA_COUNT, 8},
		     {ATA_SECTOR, 12},	    {ATA_CYL_LSB, 16},	   {ATA_CYL_MSB, 20},
		     {ATA_DRIVE, 24},	    {ATA_COMMAND, 29},	   {ATA_ERROR, 4},
		     {ATA_IREASON, 8},	    {ATA_STATUS, 28},	   {ATA_ALTSTAT, 40},
		     {ATA_CONTROL, 41},	    {ATA_SSTATUS, 0x100},  {ATA_SERROR, 0x104},
		     {ATA_SCONTROL, 0x108}, {ATA_BMCMD_PORT, 0x70}, {ATA_BMSTAT_PORT, 0x72},
		     {ATA_BMDTP_PORT, 0x74}};
	// Gives every register a resource first, so one that slots does not list points at the start
	// of the block.
	for (auto &r : ch->regs)
		r = {ctlr->r_res2, c};
	for (const auto &s : slots)
		ch->regs[s.reg] = {ctlr->r_res2, c + s.off};
	ch->flags |= ATA_CH_NO_SLAVE;
	if (ata_pci_hw != nullptr)
		ata_pci_hw(dev);
	// Set after ata_pci_hw, so these two stay in place whatever it stored.
	ch->hw.status = ata_intel_31244_status;
	ch->hw.command = ata_intel_31244_command;
	bus_space_tag_t t = rman_get_bustag(ctlr->r_res2);
	bus_space_handle_t h = rman_get_bushandle(ctlr->r_res2);
	// Sets one bit per channel, eight apart, and keeps the rest: unit 2 sets bit 16.
	bus_space_write_4(t, h, 4, bus_space_read_4(t, h, 4) | (1u << ((ch->unit & 3) << 3)));
	return 0;
}

extern "C" int ata_intel_31244_status(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	uint32_t status = ATA_IDX_INL(ch, ATA_SSTATUS);
	uint32_t error = ATA_IDX_INL(ch, ATA_SERROR);
	if (error) {
		// Writing the bits back clears them, so the same event is not queued again at the next
		// status call.
		ATA_IDX_OUTL(ch, ATA_SERROR, error);
		if (error & 0x10000)
			ata_sata_queue_event(dev, (status & 0xfff) == 0x113);
	}
	return ata_pci_status != nullptr ? ata_pci_status(dev) : 0;
}

// 48-bit commands go out in 16-bit pairs: the high byte the register's
// previous contents.
extern "C" int ata_intel_31244_command(struct ata_request *request)
{
	auto *atadev = (struct ata_device *)device_get_softc(request->dev);
	if (!(atadev->flags & ATA_D_48BIT_ACTIVE))
		return ata_generic_command != nullptr ? ata_generic_command(request) : ENXIO;
	auto *ch = (struct ata_channel *)device_get_softc(request->parent);
	uint64_t lba = request->u.ata.lba;
	auto pair = [](uint64_t hi, uint64_t lo) { return (uint32_t)((hi & 0xff) << 8 | (lo & 0xff)); };
	ata_idx_out(ch, ATA_DRIVE, 1, 0xe0 | (uint32_t)atadev->unit);
	ata_idx_out(ch, ATA_CONTROL, 1, 0x08);
	ata_idx_out(ch, ATA_FEATURE, 2, request->u.ata.feature);
	ata_idx_out(ch, ATA_COUNT, 2, request->u.ata.count);
	// With lba 0x0123456789ab the three pairs are 0x45ab, 0x2389 and 0x0167.
	ata_idx_out(ch, ATA_SECTOR, 2, pair(lba >> 24, lba));
	ata_idx_out(ch, ATA_CYL_LSB, 2, pair(lba >> 32, lba >> 8));
	ata_idx_out(ch, ATA_CYL_MSB, 2, pair(lba >> 40, lba >> 16));
	// Comes last because writing it starts the command with whatever the other registers hold.
	ata_idx_out(ch, ATA_COMMAND, 1, request->u.ata.command);
	return 0;
}

extern "C" void ata_intel_31244_reset(device_t dev)
{
	ata_sata_phy_enable((struct ata_channel *)device_get_softc(dev));
}
