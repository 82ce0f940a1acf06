// Parallel ATA transfer modes: the shared steps (clip the wish, check the
// cable, SET FEATURES), the timing index and the members built so far:
// the generic chips, the VIA/AMD/nVidia family and Intel's PIIX3 and
// later; the generic set-up that installs the first.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

extern "C" {
void ata_generic_setmode(device_t dev, int mode);
void ata_via_family_setmode(device_t dev, int mode);
void ata_intel_new_setmode(device_t dev, int mode);
}

namespace {

struct ata_device *atadev_of(device_t dev)
{
	return (struct ata_device *)device_get_softc(dev);
}

struct ata_channel *channel_of(device_t dev)
{
	return (struct ata_channel *)device_get_softc(device_get_parent(dev));
}

device_t controller_of(device_t dev)
{
	return device_get_parent(device_get_parent(dev));
}

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(controller_of(dev));
}

int devno_of(device_t dev)
{
	return (channel_of(dev)->unit << 1) + (atadev_of(dev)->unit == ATA_MASTER ? 0 : 1);
}

// SET FEATURES, set transfer mode; the result is told when booting
// verbosely. Without the request queue nothing reaches the device.
int set_features(device_t dev, int mode, const char *chip)
{
	int error = ata_controlcmd != nullptr ? ata_controlcmd(dev, 0xef, 0x03, 0, (uint16_t)mode)
					      : ENXIO;
	if (bootverbose)
		device_printf(dev, "%ssetting %s on %s chip\n", error ? "FAILURE " : "",
			      ata_mode2str(mode), chip);
	return error;
}

const char *chip_name(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	return ctlr->chip != nullptr ? ctlr->chip->chip_name : "generic";
}

} // namespace

extern "C" int ata_mode2idx(int mode)
{
	if ((mode & ATA_DMA_MASK) == ATA_UDMA0)
		return (mode & ATA_MODE_MASK) + 8;
	if ((mode & ATA_DMA_MASK) == ATA_WDMA0)
		return (mode & ATA_MODE_MASK) + 5;
	return (mode & ATA_MODE_MASK) - ATA_PIO0;
}

extern "C" void ata_print_cable(device_t dev, const char *who)
{
	device_printf(dev, "DMA limited to UDMA33, %s found non-ATA66 cable\n", who);
}

extern "C" int ata_check_80pin(device_t dev, int mode)
{
	if (mode > ATA_UDMA2 && !(atadev_of(dev)->identify_data[93] & 0x2000)) {
		ata_print_cable(dev, "device");
		return ATA_UDMA2;
	}
	return mode;
}

extern "C" int ata_atapi(device_t dev)
{
	struct ata_device *atadev = atadev_of(dev);
	int devices = channel_of(dev)->devices;
	return (atadev->unit == ATA_MASTER && (devices & ATA_ATAPI_MASTER)) ||
	       (atadev->unit == ATA_SLAVE && (devices & ATA_ATAPI_SLAVE));
}

extern "C" void ata_generic_setmode(device_t dev, int mode)
{
	mode = ata_limit_mode(dev, mode, ATA_UDMA4);
	mode = ata_check_80pin(dev, mode);
	if (set_features(dev, mode, "generic") == 0)
		atadev_of(dev)->mode = mode;
}

extern "C" int ata_generic_chipinit(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	ctlr->setmode = ata_generic_setmode;
	return 0;
}

namespace {

const uint8_t via_pio[] = {0xa8, 0x65, 0x42, 0x22, 0x20, 0x42, 0x22, 0x20};
const uint8_t via_udma[5][7] = {
    {0xc2, 0xc1, 0xc0, 0x00, 0x00, 0x00, 0x00}, {0xee, 0xec, 0xea, 0xe9, 0xe8, 0x00, 0x00},
    {0xf7, 0xf6, 0xf4, 0xf2, 0xf1, 0xf0, 0x00}, {0xf7, 0xf7, 0xf6, 0xf4, 0xf2, 0xf1, 0xf0},
    {0xc2, 0xc1, 0xc0, 0xc4, 0xc5, 0xc6, 0xc7}};

} // namespace

extern "C" void ata_via_family_setmode(device_t dev, int mode)
{
	device_t parent = controller_of(dev);
	const struct ata_chip_id *chip = ctlr_of(dev)->chip;
	int devno = devno_of(dev);
	int reg = 0x53 - devno + ((chip->config_b & 0x4) ? 0x10 : 0);
	mode = ata_limit_mode(dev, mode, chip->max_mode);
	if (chip->config_b & 0x1) { // AMD 768 and 8111 tell the cable themselves
		if (mode > ATA_UDMA2 && !(pci_read_config(parent, 0x42, 1) & (1 << devno))) {
			ata_print_cable(dev, "controller");
			mode = ATA_UDMA2;
		}
	} else {
		mode = ata_check_80pin(dev, mode);
	}
	int idx = ata_mode2idx(mode);
	if (chip->config_a != 3)
		pci_write_config(parent, reg - 8, idx < 8 ? via_pio[idx] : 0x20, 1);
	if (set_features(dev, mode, chip->chip_name) != 0)
		return;
	bool udma = mode >= ATA_UDMA0;
	int row = chip->config_a >= 0 && chip->config_a <= 4 ? chip->config_a : 0;
	pci_write_config(parent, reg, udma ? via_udma[row][mode & ATA_MODE_MASK] : 0x8b, 1);
	atadev_of(dev)->mode = mode;
}

extern "C" void ata_intel_new_setmode(device_t dev, int mode)
{
	device_t parent = controller_of(dev);
	struct ata_device *atadev = atadev_of(dev);
	struct ata_channel *ch = channel_of(dev);
	int devno = devno_of(dev);
	uint32_t reg40 = pci_read_config(parent, 0x40, 4);
	uint32_t reg44 = pci_read_config(parent, 0x44, 1);
	uint32_t reg48 = pci_read_config(parent, 0x48, 1);
	uint32_t reg4a = pci_read_config(parent, 0x4a, 2);
	uint32_t reg54 = pci_read_config(parent, 0x54, 2);
	mode = ata_limit_mode(dev, mode, ctlr_of(dev)->chip->max_mode);
	if (mode > ATA_UDMA2 && !(reg54 & (0x10u << devno))) {
		ata_print_cable(dev, "controller");
		mode = ATA_UDMA2;
	}
	if (mode >= ATA_WDMA0 && set_features(dev, mode, chip_name(dev)) != 0)
		return;
	uint32_t field = 3u << (devno << 2);
	if (mode >= ATA_UDMA0) {
		pci_write_config(parent, 0x48, reg48 | (1u << devno), 1);
		pci_write_config(parent, 0x4a,
				 (reg4a & ~field) | ((uint32_t)(2 - (mode & 1)) << (devno << 2)), 2);
	} else {
		pci_write_config(parent, 0x48, reg48 & ~(1u << devno), 1);
		pci_write_config(parent, 0x4a, reg4a & ~field, 2);
	}
	reg54 |= 0x0400;
	reg54 = mode >= ATA_UDMA2 ? reg54 | (1u << devno) : reg54 & ~(1u << devno);
	reg54 = mode >= ATA_UDMA5 ? reg54 | (0x1000u << devno) : reg54 & ~(0x1000u << devno);
	pci_write_config(parent, 0x54, reg54, 2);
	static const uint32_t timings[] = {0x00, 0x00, 0x10, 0x21, 0x23, 0x10, 0x21, 0x23};
	int idx = ata_mode2idx(mode);
	uint32_t value = idx >= 0 && idx < 8 ? timings[idx] : 0x23;
	reg40 = (reg40 & 0xff00ff00) | 0x40774077;
	int half = ch->unit ? 16 : 0;
	if (atadev->unit == ATA_MASTER) {
		reg40 = (reg40 & ~(0x3300u << half)) | ((value << 8) << half);
	} else {
		uint32_t nibble = ((value & 0x30) >> 2) | (value & 0x03);
		reg44 = ch->unit ? (reg44 & 0x0f) | (nibble << 4) : (reg44 & 0xf0) | nibble;
	}
	pci_write_config(parent, 0x40, reg40, 4);
	pci_write_config(parent, 0x44, reg44, 1);
	atadev->mode = mode;
}

// JMicron: SATA ports as SATA, the parallel channel capped by its cable
// strap (config byte 0x40 bit 3).
extern "C" void ata_jmicron_setmode(device_t dev, int mode)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (channel_of(dev)->unit < ctlr->chip->config_a) {
		ata_sata_setmode(dev, mode);
		return;
	}
	int cap = (pci_read_config(controller_of(dev), 0x40, 1) & 0x08) ? ATA_UDMA2 : ATA_UDMA6;
	mode = ata_limit_mode(dev, mode, cap);
	if (set_features(dev, mode, ctlr->chip->chip_name) == 0)
		atadev_of(dev)->mode = mode;
}
