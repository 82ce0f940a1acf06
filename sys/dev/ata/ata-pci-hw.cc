// The PCI channel set-up every chip driver builds on: the task-file and
// bus-master registers, the bus-master DMA engine and the interrupt status
// that asks the engine before the device.

#include "dev/ata/ata-pci.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/reboot.h"
#include "sys/systm.h"

namespace {

// Sets up a PCI channel's registers and drives its bus-master DMA engine. ata_pci_allocate maps
// the registers and installs ata_pci_status; ata_pci_dmainit installs the start, stop and reset
// hooks. Start and stop keep ATA_DMA_ACTIVE in the channel's DMA flags, and the status check reads
// that flag to decide whether to ask the engine.
struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(dev);
}

struct ata_channel *chan_of(device_t dev)
{
	return (struct ata_channel *)device_get_softc(dev);
}

} // namespace

extern "C" int ata_pci_allocate(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(device_get_parent(dev));
	struct ata_channel *ch = chan_of(dev);
	int rid = 0;
	struct resource *io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 8, RF_ACTIVE);
	if (io == nullptr)
		return ENXIO;
	// The control register is at the very start of the legacy range, but at byte 2 of the block a
	// native base address register maps.
	if (ata_taskfile_registers(dev, io, ctlr->legacy ? 0 : 2) != 0)
		return ENXIO;
	if (ctlr->r_res1 != nullptr) {
		for (int i = ATA_BMCMD_PORT; i <= ATA_BMDTP_PORT; i++) {
			ch->regs[i].res = ctlr->r_res1;
			// Each channel has eight bytes of the block, so unit 1 starts at offset 8.
			ch->regs[i].offset = (i - ATA_BMCMD_PORT) + ch->unit * 8;
		}
	}
	ata_pci_hw(dev);
	return 0;
}

extern "C" void ata_pci_hw(device_t dev)
{
	ata_generic_hw(dev);
	// Set after ata_generic_hw so that this status routine is the one that stays.
	chan_of(dev)->hw.status = ata_pci_status;
}

extern "C" int ata_pci_dmastart(device_t dev)
{
	struct ata_channel *ch = chan_of(device_get_parent(dev));
	// Interrupt and error are cleared by writing ones; a stale bit would be taken for this
	// transfer's.
	ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT,
		     ATA_IDX_INB(ch, ATA_BMSTAT_PORT) | ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ERROR);
	ATA_IDX_OUTL(ch, ATA_BMDTP_PORT, (uint32_t)ch->dma->sg_bus);
	ch->dma->flags |= ATA_DMA_ACTIVE;
	// The bit names the engine's view: reading the device means writing memory.
	uint32_t cmd = ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~ATA_BMCMD_WRITE_READ;
	if (ch->dma->flags & ATA_DMA_READ)
		cmd |= ATA_BMCMD_WRITE_READ;
	ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, cmd | ATA_BMCMD_START_STOP);
	return 0;
}

extern "C" int ata_pci_dmastop(device_t dev)
{
	struct ata_channel *ch = chan_of(device_get_parent(dev));
	ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~ATA_BMCMD_START_STOP);
	ch->dma->flags &= ~ATA_DMA_ACTIVE;
	// Read before the next write clears the bits being returned.
	int error = ATA_IDX_INB(ch, ATA_BMSTAT_PORT) & ATA_BMSTAT_MASK;
	ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ERROR);
	return error;
}

// Takes the channel itself, while start and stop take a device below it.
extern "C" void ata_pci_dmareset(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~ATA_BMCMD_START_STOP);
	ch->dma->flags &= ~ATA_DMA_ACTIVE;
	ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ERROR);
	ch->dma->unload(dev);
}

extern "C" void ata_pci_dmainit(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	ata_dmainit(dev);
	if (ch->dma != nullptr) {
		ch->dma->start = ata_pci_dmastart;
		ch->dma->stop = ata_pci_dmastop;
		ch->dma->reset = ata_pci_dmareset;
	}
}

extern "C" int ata_pci_status(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	struct ata_pci_controller *ctlr = ctlr_of(device_get_parent(dev));
	if ((dumping || !ctlr->legacy) && ch->dma != nullptr && ch->regs[ATA_BMSTAT_PORT].res &&
	    ((ch->dma->flags & ATA_DMA_ACTIVE) || (ch->flags & ATA_CH_ALWAYS_DMASTAT))) {
		int bmstat = ATA_IDX_INB(ch, ATA_BMSTAT_PORT) & ATA_BMSTAT_MASK;
		if (!(bmstat & ATA_BMSTAT_INTERRUPT))
			return 0;
		// The error bit is written as zero, which leaves it set for ata_pci_dmastop to report.
		ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, bmstat & ~ATA_BMSTAT_ERROR);
		DELAY(1);
	}
	// Reading the alternate status does not acknowledge the device's interrupt.
	if (ATA_IDX_INB(ch, ATA_ALTSTAT) & ATA_S_BUSY) {
		DELAY(100);
		if (ATA_IDX_INB(ch, ATA_ALTSTAT) & ATA_S_BUSY)
			return 0;
	}
	return 1;
}
