// Intel ATA chips: set-up by chip kind, the channel allocation of the
// task-file chips and the SATA port reset in task-file mode.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
int ata_intel_allocate(device_t dev);
void ata_intel_reset(device_t dev);
void ata_intel_old_setmode(device_t dev, int mode);
int ata_intel_31244_allocate(device_t dev) __weak_symbol;
void ata_intel_31244_reset(device_t dev) __weak_symbol;
}

namespace {

// Clears the interrupt-disable bit of the PCI command word.
void enable_intx(device_t dev)
{
	pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) & ~0x0400u, 2);
}

int intel_31244_init(device_t dev, struct ata_pci_controller *ctlr)
{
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
		mask = 5 << ch->unit;
	} else if (!(pci_read_config(parent, 0x90, 1) & 0x04)) {
		ch->flags |= ATA_CH_NO_SLAVE;
		mask = 1 << ch->unit;
	} else {
		mask = 3;
	}
	uint32_t enables = pci_read_config(parent, 0x92, 2);
	pci_write_config(parent, 0x92, enables & ~(uint32_t)mask, 2);
	ata_udelay(10);
	pci_write_config(parent, 0x92, enables | (uint32_t)mask, 2);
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
