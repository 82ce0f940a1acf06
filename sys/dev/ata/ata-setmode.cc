// Parallel ATA transfer modes: the shared steps (clip the wish, check the
// cable, SET FEATURES), the timing index and every member's timing
// registers; the controller's shared interrupt and the simple set-ups
// that only choose a member.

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

// A disk's parent is its channel and the channel's parent is the controller. The helpers here
// therefore expect the disk's device_t; a channel passed instead would land one level too high.
device_t controller_of(device_t dev)
{
	return device_get_parent(device_get_parent(dev));
}

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(controller_of(dev));
}

// Numbers the disks across the channels: the slave on unit 1 gives (1 << 1) + 1 = 3. The register
// offsets and shifts in the routines below are built from this number.
int devno_of(device_t dev)
{
	return (channel_of(dev)->unit << 1) + (atadev_of(dev)->unit == ATA_MASTER ? 0 : 1);
}

// SET FEATURES, set transfer mode; the result is told when booting
// verbosely. Without the request queue nothing reaches the device.
int controlcmd_mode(device_t dev, int mode)
{
	return ata_controlcmd != nullptr ? ata_controlcmd(dev, 0xef, 0x03, 0, (uint16_t)mode)
					 : ENXIO;
}

} // namespace

// The setmode routines in this file send their command through this pointer, so replacing it
// redirects them together. It has to point at a function at all times, since send_mode calls it
// unconditionally.
int (*ata_setmode_command)(device_t dev, int mode) = controlcmd_mode;

namespace {

int send_mode(device_t dev, int mode)
{
	return ata_setmode_command(dev, mode);
}

// Returns the device's answer unchanged. Callers stop on a nonzero value, so atadev->mode keeps
// the last mode that was accepted.
int set_features(device_t dev, int mode, const char *chip)
{
	int error = send_mode(dev, mode);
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

// Folds the three mode families into one table index: PIO0-4 become 0-4, WDMA0-2 become 5-7 and
// UDMA0-6 become 8-14. UDMA2, for instance, gives 2 + 8 = 10. The timing tables below depend on
// this order, and a table of eight entries ends at WDMA2.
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

// Bit 13 of IDENTIFY word 93 is the device's own view of the cable. UDMA5 with the bit clear comes
// back as UDMA2; modes up to UDMA2 pass unchecked because they run on a 40-wire cable.
extern "C" int ata_check_80pin(device_t dev, int mode)
{
	if (mode > ATA_UDMA2 && !(atadev_of(dev)->identify_data[93] & 0x2000)) {
		ata_print_cable(dev, "device");
		return ATA_UDMA2;
	}
	return mode;
}

// The channel's devices mask has separate bits for an ATAPI master and an ATAPI slave, so the unit
// decides which bit counts. An ATAPI neighbour on the same cable does not make this device ATAPI.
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

// The controller's shared interrupt, which every chip set-up takes first.
extern "C" int ata_setup_interrupt(device_t dev)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(dev);
	// In legacy mode no shared interrupt is taken, and this counts as success, so the chip set-up
	// goes on.
	if (ctlr->legacy)
		return 0;
	int rid = 0;
	ctlr->irq_resource = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
						RF_SHAREABLE | RF_ACTIVE);
	if (ctlr->irq_resource == nullptr) {
		device_printf(dev, "unable to map interrupt\n");
		return ENXIO;
	}
	// INTR_MPSAFE means the handler is called without Giant, so the channel functions reached from
	// ata_generic_intr have to do their own locking.
	if (bus_setup_intr(dev, ctlr->irq_resource, INTR_TYPE_BIO | INTR_MPSAFE | INTR_ENTROPY,
			   ata_generic_intr, ctlr, &ctlr->handle)) {
		device_printf(dev, "unable to setup interrupt\n");
		return ENXIO;
	}
	return 0;
}

// The line is shared, so each registered channel is asked in turn. A non-null argument marks an
// entry as in use, and its function must be in place by then. The bound of 8 holds even if the
// controller reports more channels.
extern "C" void ata_generic_intr(void *data)
{
	auto *ctlr = (struct ata_pci_controller *)data;
	for (int i = 0; i < ctlr->channels && i < 8; i++)
		if (ctlr->interrupt[i].argument != nullptr)
			ctlr->interrupt[i].function(ctlr->interrupt[i].argument);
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
// The row comes from config_a and the column from the UDMA number. Trailing zeros fill rows whose
// chips stop earlier: row 0 ends at UDMA2, so the chip's max_mode must keep the mode inside its
// row.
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
	// The per-device registers run downwards: device 0 uses 0x53 and device 3 uses 0x50. Chips
	// with config_b bit 2 have them 0x10 higher, at 0x63 to 0x60. The PIO and WDMA timing sits 8
	// below each.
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
	// This timing is written before the device is asked, so it stays even if the device refuses
	// the mode. Ultra DMA modes have an index of 8 or more and take 0x20, the same value as PIO4
	// and WDMA2.
	if (chip->config_a != 3)
		pci_write_config(parent, reg - 8, idx < 8 ? via_pio[idx] : 0x20, 1);
	if (set_features(dev, mode, chip->chip_name) != 0)
		return;
	bool udma = mode >= ATA_UDMA0;
	int row = chip->config_a >= 0 && chip->config_a <= 4 ? chip->config_a : 0;
	// Written only after the device has accepted, so both ends change together. Modes below Ultra
	// DMA store the fixed value 0x8b instead of a table entry.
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
	// Bits 4 to 7 of register 0x54 report the cable, one bit per device. Device 2 is tested with
	// 0x40.
	if (mode > ATA_UDMA2 && !(reg54 & (0x10u << devno))) {
		ata_print_cable(dev, "controller");
		mode = ATA_UDMA2;
	}
	// PIO modes skip the command: only the chip's timings change, and the device has no chance to
	// refuse.
	if (mode >= ATA_WDMA0 && set_features(dev, mode, chip_name(dev)) != 0)
		return;
	// Each device owns a nibble in register 0x4a, of which the low two bits are used. For device 2
	// the mask is 3 << 8 = 0x300.
	uint32_t field = 3u << (devno << 2);
	if (mode >= ATA_UDMA0) {
		pci_write_config(parent, 0x48, reg48 | (1u << devno), 1);
		// Even modes store 2 and odd modes store 1, so UDMA4 and UDMA2 look alike here. The bits
		// set in register 0x54 further down tell such modes apart.
		pci_write_config(parent, 0x4a,
				 (reg4a & ~field) | ((uint32_t)(2 - (mode & 1)) << (devno << 2)), 2);
	} else {
		pci_write_config(parent, 0x48, reg48 & ~(1u << devno), 1);
		pci_write_config(parent, 0x4a, reg4a & ~field, 2);
	}
	reg54 |= 0x0400;
	// Bits 0 to 3 are set from UDMA2 upwards and bits 12 to 15 from UDMA5 upwards, one per device.
	// Both are cleared for slower modes, so nothing is left over from an earlier, faster setting.
	reg54 = mode >= ATA_UDMA2 ? reg54 | (1u << devno) : reg54 & ~(1u << devno);
	reg54 = mode >= ATA_UDMA5 ? reg54 | (0x1000u << devno) : reg54 & ~(0x1000u << devno);
	pci_write_config(parent, 0x54, reg54, 2);
	static const uint32_t timings[] = {0x00, 0x00, 0x10, 0x21, 0x23, 0x10, 0x21, 0x23};
	int idx = ata_mode2idx(mode);
	uint32_t value = idx >= 0 && idx < 8 ? timings[idx] : 0x23;
	// Bytes 0 and 2 become 0x77 and bits 14 and 30 are set, for both channels at once. The other
	// bits of bytes 1 and 3 survive, which keeps the timing of the neighbour channel.
	reg40 = (reg40 & 0xff00ff00) | 0x40774077;
	int half = ch->unit ? 16 : 0;
	if (atadev->unit == ATA_MASTER) {
		// The master's timing goes into the upper byte of its channel's half. A value of 0x23
		// becomes 0x2300 for unit 0 and 0x23000000 for unit 1; the mask 0x3300 covers just these
		// two fields.
		reg40 = (reg40 & ~(0x3300u << half)) | ((value << 8) << half);
	} else {
		// The slave's two fields are packed into four bits: 0x23 gives 0x8 | 0x3 = 0xb. Unit 1
		// uses the high nibble of register 0x44 and unit 0 the low one, and the other nibble is
		// kept.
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
	// config_a is the number of SATA ports, which come first in the unit numbering. With 2, units
	// 0 and 1 take the SATA path and unit 2 is handled as parallel.
	if (channel_of(dev)->unit < ctlr->chip->config_a) {
		ata_sata_setmode(dev, mode);
		return;
	}
	int cap = (pci_read_config(controller_of(dev), 0x40, 1) & 0x08) ? ATA_UDMA2 : ATA_UDMA6;
	mode = ata_limit_mode(dev, mode, cap);
	if (set_features(dev, mode, ctlr->chip->chip_name) == 0)
		atadev_of(dev)->mode = mode;
}

namespace {

bool is_slave(device_t dev)
{
	return atadev_of(dev)->unit != ATA_MASTER;
}

// The chip's own cable strap: above UDMA33 only with the 80-wire cable.
int controller_cable(device_t dev, int mode, bool absent)
{
	if (mode > ATA_UDMA2 && absent) {
		ata_print_cable(dev, "controller");
		return ATA_UDMA2;
	}
	return mode;
}

// Replaces `bits` of a config register with `value`.
void cfg_field(device_t pci, int reg, int width, uint32_t bits, uint32_t value)
{
	pci_write_config(pci, reg, (pci_read_config(pci, reg, width) & ~bits) | (value & bits), width);
}

// Returns null for an index outside the table on either side. Callers then skip the register
// write, so the chip keeps its earlier timing.
const uint32_t *row_or_null(const uint32_t *table, int entries, int idx)
{
	return idx >= 0 && idx < entries ? &table[idx] : nullptr;
}

// The chips whose DMA engine cannot cross 64 KB in one transfer.
void short_dma(device_t dev)
{
	struct ata_channel *ch = channel_of(dev);
	if (ch->dma != nullptr) {
		ch->dma->alignment = 16;
		// 0xfc00 is 64512 bytes, 1 KB short of 64 KB. The limit is set on the channel and so
		// applies to both of its devices.
		ch->dma->max_iosize = 0xfc00;
	}
}

void say_outcome(device_t dev, int error, int mode, const char *chip)
{
	if (bootverbose)
		device_printf(dev, "%s setting %s on %s chip\n", error ? "failed" : "success",
			      ata_mode2str(mode), chip);
}

const uint8_t sw_pio[] = {0x5d, 0x47, 0x34, 0x22, 0x20, 0x34, 0x22, 0x20};
const uint8_t sw_dma[] = {0x77, 0x21, 0x20};

// ServerWorks and the ATI parallel functions share one register layout.
bool serverworks_program(device_t dev, int mode)
{
	device_t pci = controller_of(dev);
	int devno = devno_of(dev);
	mode = ata_limit_mode(dev, mode, ctlr_of(dev)->chip->max_mode);
	mode = ata_check_80pin(dev, mode);
	if (set_features(dev, mode, chip_name(dev)) != 0)
		return false;
	// Timing bytes are swapped within each channel: devices 0, 1, 2 and 3 use shifts 8, 0, 24 and
	// 16.
	int lane = (devno ^ 1) << 3;
	int idx = ata_mode2idx(mode);
	cfg_field(pci, 0x40, 4, 0xffu << lane, (uint32_t)(idx < 8 ? sw_pio[idx] : 0x20) << lane);
	if (mode >= ATA_UDMA0) {
		// The UDMA number goes into the device's nibble before the enable bit in 0x54 is set.
		// UDMA5 on device 2 stores 5 << 8 = 0x500.
		cfg_field(pci, 0x56, 2, 0xfu << (devno << 2), (uint32_t)(mode & 0xf) << (devno << 2));
		cfg_field(pci, 0x54, 1, 1u << devno, 1u << devno);
		cfg_field(pci, 0x44, 4, 0xffu << lane, 0x20u << lane);
	} else {
		// The Ultra DMA enable bit has to be cleared for slower modes, or the one from an earlier
		// setting would stay. For PIO the DMA timing byte in 0x44 is left as it was.
		cfg_field(pci, 0x54, 1, 1u << devno, 0);
		if (mode >= ATA_WDMA0)
			cfg_field(pci, 0x44, 4, 0xffu << lane,
				  (uint32_t)sw_dma[(mode & 0xf) % 3] << lane);
	}
	atadev_of(dev)->mode = mode;
	return true;
}

} // namespace


extern "C" void ata_serverworks_setmode(device_t dev, int mode)
{
	serverworks_program(dev, mode);
}

extern "C" void ata_ati_setmode(device_t dev, int mode)
{
	if (!serverworks_program(dev, mode))
		return;
	// The shared routine may have lowered the wish, so the mode it recorded is used here, not the
	// argument. PIO4 on device 1 stores 4 << 4 = 0x40 in register 0x4a; DMA modes leave that
	// register alone.
	int set = atadev_of(dev)->mode;
	if (set < ATA_WDMA0) {
		int shift = devno_of(dev) << 2;
		cfg_field(controller_of(dev), 0x4a, 2, 0xfu << shift,
			  (uint32_t)((set - ATA_PIO0) & 0xf) << shift);
	}
}

extern "C" void ata_ite_setmode(device_t dev, int mode)
{
	static const uint8_t udma[] = {0x44, 0x42, 0x31, 0x21, 0x11, 0xa2, 0x91};
	static const uint8_t pio[] = {0xaa, 0xa3, 0xa1, 0x33, 0x31, 0x88, 0x32, 0x31};
	device_t pci = controller_of(dev);
	int channel = channel_of(dev)->unit;
	int devno = devno_of(dev);
	mode = ata_limit_mode(dev, mode, ATA_UDMA6);
	// A set bit means the 80-wire cable is absent: bit 2 for channel 0 and bit 3 for channel 1.
	mode = controller_cable(dev, mode, pci_read_config(pci, 0x40, 2) & (channel ? 0x08 : 0x04));
	int error = send_mode(dev, mode);
	say_outcome(dev, error, mode, "ITE8212F");
	if (error)
		return;
	// Bits 3 to 6 switch Ultra DMA off, one per device, so the bit is cleared for UDMA and set for
	// the rest. Device 3 has 0x40.
	uint32_t disable = 1u << (3 + devno);
	if (mode >= ATA_UDMA0) {
		cfg_field(pci, 0x50, 1, disable, 0);
		pci_write_config(pci, 0x56 + (channel << 2) + (is_slave(dev) ? 1 : 0),
				 udma[mode & ATA_MODE_MASK], 1);
	} else {
		cfg_field(pci, 0x50, 1, disable, disable);
		// master and slave share the timing: it follows the slower one
		int reg = 0x54 + (channel << 2);
		uint8_t want = pio[ata_mode2idx(mode)];
		// The larger byte counts as the slower one. If the register holds 0xa3 and this device
		// wants 0x31, nothing is written, so the partner keeps a timing it can follow.
		if (pci_read_config(pci, reg, 1) < want)
			pci_write_config(pci, reg, want, 1);
	}
	atadev_of(dev)->mode = mode;
}

namespace {

// By mode index (PIO0-4, WDMA0-2, UDMA0-6), columns by chip type.
const uint32_t hpt_timings[15][4] = {
    {0x40d0a7aa, 0x06914e57, 0x0d029d5e, 0x0ac1f48a}, {0x40d0a7a3, 0x06914e43, 0x0d029d26, 0x0ac1f465},
    {0x40d0a753, 0x06514e33, 0x0c829ca6, 0x0a81f454}, {0x40c8a742, 0x06514e22, 0x0c829c84, 0x0a81f443},
    {0x40c8a731, 0x06514e21, 0x0c829c62, 0x0a81f442}, {0x20c8a797, 0x26514e97, 0x2c82922e, 0x228082ea},
    {0x20c8a732, 0x26514e33, 0x2c829266, 0x22808254}, {0x20c8a731, 0x26514e21, 0x2c829262, 0x22808242},
    {0x10c8a731, 0x16514e31, 0x1c829c62, 0x121882ea}, {0x10cba731, 0x164d4e31, 0x1c9a9c62, 0x12148254},
    {0x10caa731, 0x16494e31, 0x1c929c62, 0x120c8242}, {0x10cfa731, 0x166d4e31, 0x1c8e9c62, 0x128c8242},
    {0x10c9a731, 0x16454e31, 0x1c8a9c62, 0x12ac8242}, {0x00000000, 0x16454e31, 0x1c8a9c62, 0x12848242},
    {0x00000000, 0x00000000, 0x1c869c62, 0x12808242}};

} // namespace

extern "C" int ata_highpoint_check_80pin(device_t dev, int mode)
{
	device_t pci = controller_of(dev);
	int channel = channel_of(dev)->unit;
	// On chips with config_a 3 the second channel's cable bit can be read only while bit 2 of
	// register 0x57 is set. The bit goes back to 0 right after the read, before the result is
	// used.
	bool select = ctlr_of(dev)->chip->config_a == 3 && channel == 1;
	if (select)
		cfg_field(pci, 0x57, 1, 0x04, 0x04);
	bool absent = pci_read_config(pci, 0x5a, 1) & (channel ? 0x01 : 0x02);
	if (select)
		cfg_field(pci, 0x57, 1, 0x04, 0);
	return controller_cable(dev, mode, absent);
}

extern "C" void ata_highpoint_setmode(device_t dev, int mode)
{
	const struct ata_chip_id *chip = ctlr_of(dev)->chip;
	mode = ata_limit_mode(dev, mode, chip->max_mode);
	if (chip->config_a == 0 && ata_atapi(dev))
		mode = ata_limit_mode(dev, mode, ATA_PIO_MAX);
	mode = ata_highpoint_check_80pin(dev, mode);
	int error = send_mode(dev, mode > ATA_UDMA5 ? ATA_UDMA5 : mode);
	if (bootverbose)
		device_printf(dev, "%ssetting %s on HighPoint chip\n", error ? "FAILURE " : "",
			      ata_mode2str(mode));
	// A mode the device refused is not kept: neither it nor the chip
	// would run it.
	if (error)
		return;
	// Each device has a 32-bit timing register, from 0x40 for device 0 to 0x4c for device 3. The
	// row is the mode index and the column is config_a; values outside the table leave the
	// register unchanged.
	int idx = ata_mode2idx(mode);
	if (idx >= 0 && idx < 15 && chip->config_a >= 0 && chip->config_a < 4)
		pci_write_config(controller_of(dev), 0x40 + (devno_of(dev) << 2),
				 hpt_timings[idx][chip->config_a], 4);
	atadev_of(dev)->mode = mode;
}

extern "C" void ata_cypress_setmode(device_t dev, int mode)
{
	mode = ata_limit_mode(dev, mode, ATA_WDMA2);
	// WDMA2 is the one mode programmed here. If the limit gives anything else, the device, the
	// chip and the recorded mode all stay as they were.
	if (mode != ATA_WDMA2)
		return;
	int error = send_mode(dev, mode);
	if (bootverbose)
		device_printf(dev, "%ssetting WDMA2 on Cypress chip\n", error ? "FAILURE " : "");
	if (error)
		return;
	pci_write_config(controller_of(dev), channel_of(dev)->unit ? 0x4e : 0x4c, 0x2020, 2);
	atadev_of(dev)->mode = mode;
}

extern "C" void ata_cyrix_setmode(device_t dev, int mode)
{
	static const uint32_t pio[] = {0x00009172, 0x00012171, 0x00020080, 0x00032010, 0x00040010};
	static const uint32_t wdma[] = {0x00077771, 0x00012121, 0x00002020};
	static const uint32_t udma[] = {0x00921250, 0x00911140, 0x00911030};
	short_dma(dev);
	mode = ata_limit_mode(dev, mode, ATA_UDMA2);
	if (set_features(dev, mode, "Cyrix") != 0)
		return;
	struct resource *bm = ctlr_of(dev)->r_res1;
	int devno = devno_of(dev);
	int m = mode & ATA_MODE_MASK;
	// The masked PIO value still contains the ATA_PIO0 offset, so it is subtracted before the
	// lookup. The DMA families start at 0 and need no correction.
	const uint32_t *v = mode >= ATA_UDMA0 ? row_or_null(udma, 3, m)
			    : mode >= ATA_WDMA0 ? row_or_null(wdma, 3, m)
						: row_or_null(pio, 5, m - ATA_PIO0);
	// These timings live in the mapped resource, not in config space. Each device has 8 bytes, PIO
	// at 0x20 and DMA at 0x24, so a DMA mode on device 1 writes offset 0x2c.
	if (bm != nullptr && v != nullptr)
		bus_space_write_4(rman_get_bustag(bm), rman_get_bushandle(bm),
				  (mode >= ATA_WDMA0 ? 0x24 : 0x20) + (devno << 3), *v);
	atadev_of(dev)->mode = mode;
}

extern "C" void ata_national_setmode(device_t dev, int mode)
{
	static const uint32_t wdma[] = {0x80077771, 0x80012121, 0x80002020};
	static const uint32_t udma[] = {0x80921250, 0x80911140, 0x80911030};
	static const uint32_t pio[] = {0x9172d132, 0x21717121, 0x00803020, 0x20102010, 0x00100010,
				       0x00803020, 0x20102010, 0x00100010, 0x00100010, 0x00100010,
				       0x00100010};
	device_t pci = controller_of(dev);
	int devno = devno_of(dev);
	short_dma(dev);
	mode = ata_limit_mode(dev, mode, ATA_UDMA2);
	int error = send_mode(dev, mode);
	say_outcome(dev, error, mode, "National");
	if (error)
		return;
	int dma = 0x44 + (devno << 3);
	int m = mode & ATA_MODE_MASK;
	// The DMA entries all have bit 31 set. For PIO that bit is added to whatever the register
	// holds, so the previous DMA timing remains.
	if (mode >= ATA_UDMA0)
		pci_write_config(pci, dma, udma[m % 3], 4);
	else if (mode >= ATA_WDMA0)
		pci_write_config(pci, dma, wdma[m % 3], 4);
	else
		pci_write_config(pci, dma, pci_read_config(pci, dma, 4) | 0x80000000u, 4);
	// The PIO register is written for DMA modes too, which is why the table has eleven entries:
	// UDMA2, the highest mode allowed here, has index 10.
	const uint32_t *v = row_or_null(pio, 11, ata_mode2idx(mode));
	if (v != nullptr)
		pci_write_config(pci, 0x40 + (devno << 3), *v, 4);
	atadev_of(dev)->mode = mode;
}

namespace {

// Acard: below WDMA2 the chip is left as the BIOS set it. The field per
// device is `width` bits wide in the register `reg`.
void acard_program(device_t dev, int mode, bool cable, int reg, int regwidth, int width)
{
	mode = ata_limit_mode(dev, mode, ctlr_of(dev)->chip->max_mode);
	// An ATAPI device is cut down to PIO, which then ends at the WDMA2 test below: no command is
	// sent and no register is touched.
	if (ata_atapi(dev))
		mode = ata_limit_mode(dev, mode, ATA_PIO_MAX);
	if (cable)
		mode = ata_check_80pin(dev, mode);
	if (mode < ATA_WDMA2)
		return;
	if (set_features(dev, mode, chip_name(dev)) != 0)
		return;
	int shift = devno_of(dev) * width;
	uint32_t field = ((1u << width) - 1) << shift;
	// Ultra DMA mode n is stored as n + 1, which leaves 0 for WDMA2. With 4-bit fields, UDMA5 on
	// device 2 becomes 6 << 8 = 0x600. The field must be wide enough for max_mode plus one.
	uint32_t value = mode >= ATA_UDMA0 ? (uint32_t)((mode & ATA_MODE_MASK) + 1) << shift : 0;
	cfg_field(controller_of(dev), reg, regwidth, field, value);
	atadev_of(dev)->mode = mode;
}

} // namespace

extern "C" void ata_acard_850_setmode(device_t dev, int mode)
{
	// No cable check is asked for: a 2-bit field holds at most 3, which is UDMA2, and the check
	// changes only modes above that.
	acard_program(dev, mode, false, 0x54, 1, 2);
}

extern "C" void ata_acard_86X_setmode(device_t dev, int mode)
{
	acard_program(dev, mode, true, 0x44, 2, 4);
}

extern "C" void ata_ali_setmode(device_t dev, int mode)
{
	static const uint8_t udma[] = {0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x0f, 0x0d};
	static const uint32_t pio[] = {0x006d0003, 0x00580002, 0x00440001, 0x00330001,
				       0x00310001, 0x00440001, 0x00330001, 0x00310001};
	device_t pci = controller_of(dev);
	struct ata_channel *ch = channel_of(dev);
	const struct ata_chip_id *chip = ctlr_of(dev)->chip;
	mode = ata_limit_mode(dev, mode, chip->max_mode);
	if (chip->config_b & 0x2)
		mode = controller_cable(dev, mode, pci_read_config(pci, 0x4a, 1) & (1 << ch->unit));
	else
		mode = ata_check_80pin(dev, mode);
	if (chip->config_b & 0x1) {
		ch->flags |= ATA_CH_ATAPI_DMA_RO;
		// Two ATAPI devices on one channel are both held to PIO. This comes before the command, so
		// the device is told the reduced mode.
		if ((ch->devices & ATA_ATAPI_MASTER) && (ch->devices & ATA_ATAPI_SLAVE)) {
			device_printf(dev, "two atapi devices on this channel, no DMA\n");
			mode = ata_limit_mode(dev, mode, ATA_PIO_MAX);
		}
	}
	if (set_features(dev, mode, chip_name(dev)) != 0)
		return;
	int shift = devno_of(dev) << 2;
	int timing = 0x58 + (ch->unit << 2);
	if (mode >= ATA_UDMA0) {
		uint32_t u = udma[mode & ATA_MODE_MASK];
		// Two nibbles, 16 bits apart, belong to each device: the lower gets 5 and the upper the
		// UDMA value. UDMA5 on device 1 gives 0x000f0005 << 4 = 0x00f00050.
		cfg_field(pci, 0x54, 4, 0x000f000fu << shift, ((u << 16) | 5) << shift);
		pci_write_config(pci, timing, 0x00310001, 4);
	} else {
		// Every UDMA entry has bit 3 of its nibble set, so clearing that bit takes the device out
		// of Ultra DMA. The nibble's other three bits stay.
		cfg_field(pci, 0x54, 4, 0x0008000fu << shift, 0);
		const uint32_t *v = row_or_null(pio, 8, ata_mode2idx(mode));
		if (v != nullptr)
			pci_write_config(pci, timing, *v, 4);
	}
	atadev_of(dev)->mode = mode;
}

namespace {

const uint32_t sis_type3[] = {0x28269008, 0x0c266008, 0x04263008, 0x0c0a3008, 0x05093008,
			      0x22196008, 0x0c0a3008, 0x05093008, 0x050939fc, 0x050936ac,
			      0x0509347c, 0x0509325c, 0x0509323c, 0x0509322c, 0x0509321c};
const uint32_t sis_type4[] = {0xcb,   0x67,   0x44,   0x33,   0x31,   0x44,   0x33,  0x31,
			      0x8f31, 0x8a31, 0x8731, 0x8531, 0x8331, 0x8231, 0x8131};
// Types 5 and 6 have 14 entries, ending at UDMA5, while types 3 and 4 have 15 and reach UDMA6. The
// entry count given to row_or_null has to match the table.
const uint32_t sis_type5[] = {0xcb,   0x67,   0x44,   0x33,   0x31,   0x44,  0x33,
			      0x31,   0x8b31, 0x8731, 0x8531, 0x8431, 0x8231, 0x8131};
const uint32_t sis_type6[] = {0x0c0b, 0x0607, 0x0404, 0x0303, 0x0301, 0x0404, 0x0303,
			      0x0301, 0xf301, 0xd301, 0xb301, 0xa301, 0x9301, 0x8301};

} // namespace

extern "C" void ata_sis_setmode(device_t dev, int mode)
{
	device_t pci = controller_of(dev);
	int channel = channel_of(dev)->unit;
	const struct ata_chip_id *chip = ctlr_of(dev)->chip;
	int type = chip->config_a;
	mode = ata_limit_mode(dev, mode, chip->max_mode);
	// Type 3 reports a missing cable in bit 15 of a 16-bit register per channel. The cast to
	// int16_t turns that bit into the sign, so a negative value means absent.
	bool absent = type == 3 ? (int16_t)pci_read_config(pci, channel ? 0x52 : 0x50, 2) < 0
				: (pci_read_config(pci, 0x48, 1) & (channel ? 0x20 : 0x10)) != 0;
	mode = controller_cable(dev, mode, absent);
	if (set_features(dev, mode, chip_name(dev)) != 0)
		return;
	int devno = devno_of(dev);
	int idx = ata_mode2idx(mode);
	const uint32_t *v = nullptr;
	if (type == 3) {
		v = row_or_null(sis_type3, 15, idx);
		// On type 3 the timing registers can sit at one of two places, and bit 6 of register 0x57
		// says which. Device 3 is at 0x7c or 0x4c.
		int base = (pci_read_config(pci, 0x57, 1) & 0x40) ? 0x70 : 0x40;
		if (v != nullptr)
			pci_write_config(pci, base + (devno << 2), *v, 4);
	} else {
		v = type == 4 ? row_or_null(sis_type4, 15, idx)
		  : type == 5 ? row_or_null(sis_type5, 14, idx)
			      : row_or_null(sis_type6, 14, idx);
		// The other types use 16-bit registers two bytes apart, so device 3 is at 0x46.
		if (v != nullptr)
			pci_write_config(pci, 0x40 + (devno << 1), *v, 2);
	}
	atadev_of(dev)->mode = mode;
}

// SiI 0680: a per-device mode field (3 UDMA, 2 WDMA, 1 PIO) and the timing
// register of that kind.
extern "C" void ata_sii_setmode(device_t dev, int mode)
{
	static const uint32_t udma[] = {0x0f, 0x0b, 0x07, 0x05, 0x03, 0x02, 0x01};
	static const uint32_t wdma[] = {0x2208, 0x10c2, 0x10c1};
	static const uint32_t pio[] = {0x328a, 0x2283, 0x1104, 0x10c3, 0x10c1};
	device_t pci = controller_of(dev);
	const struct ata_chip_id *chip = ctlr_of(dev)->chip;
	int channel = channel_of(dev)->unit;
	mode = ata_limit_mode(dev, mode, chip->max_mode);
	if (chip->config_b & 0x2)
		mode = controller_cable(dev, mode,
					pci_read_config(pci, 0x79, 1) & (channel ? 0x02 : 0x01));
	else
		mode = ata_check_80pin(dev, mode);
	if (set_features(dev, mode, chip->chip_name) != 0)
		return;
	// Channels lie 16 bytes apart and the slave 2 bytes after the master. For the slave on channel
	// 1 this is 0x12, which puts its UDMA register at 0xbe, WDMA at 0xba and PIO at 0xb6.
	int u = (channel << 4) | (is_slave(dev) ? 2 : 0);
	int m = mode & ATA_MODE_MASK;
	uint32_t kind;
	if (mode >= ATA_UDMA0) {
		kind = 3;
		if (const uint32_t *v = row_or_null(udma, 7, m))
			cfg_field(pci, 0xac + u, 1, 0x3f, *v);
	} else if (mode >= ATA_WDMA0) {
		kind = 2;
		if (const uint32_t *v = row_or_null(wdma, 3, m))
			pci_write_config(pci, 0xa8 + u, *v, 2);
	} else {
		kind = 1;
		if (const uint32_t *v = row_or_null(pio, 5, mode - ATA_PIO0))
			pci_write_config(pci, 0xa4 + u, *v, 2);
	}
	int shift = is_slave(dev) ? 4 : 0;
	// The kind is selected last, when its timing is already in place. For the slave on channel 1,
	// UDMA writes 3 << 4 = 0x30 into register 0x84 and leaves the master's field alone.
	cfg_field(pci, 0x80 + (channel << 2), 1, 3u << shift, kind << shift);
	atadev_of(dev)->mode = mode;
}

// CMD 646/648/649: a timing byte per device below Ultra DMA, the device's
// bits of the channel's Ultra DMA control byte otherwise.
extern "C" void ata_cmd_setmode(device_t dev, int mode)
{
	static const uint32_t timing[] = {0xa9, 0x57, 0x44, 0x32, 0x3f, 0x87, 0x32, 0x3f};
	static const uint8_t udma[6][2] = {{0x31, 0xc2}, {0x21, 0x82}, {0x11, 0x42},
					   {0x25, 0x8a}, {0x15, 0x4a}, {0x05, 0x0a}};
	device_t pci = controller_of(dev);
	const struct ata_chip_id *chip = ctlr_of(dev)->chip;
	int channel = channel_of(dev)->unit;
	int devno = devno_of(dev);
	bool slave = is_slave(dev);
	mode = ata_limit_mode(dev, mode, chip->max_mode);
	mode = ata_check_80pin(dev, mode);
	if (set_features(dev, mode, chip->chip_name) != 0)
		return;
	int ureg = channel ? 0x7b : 0x73;
	// The two masks share no bit and together fill the byte, so changing one device never disturbs
	// the other's Ultra DMA setting.
	uint32_t bits = slave ? 0xca : 0x35;
	int m = mode & ATA_MODE_MASK;
	if (mode >= ATA_UDMA0) {
		if (m < 6)
			cfg_field(pci, ureg, 1, bits, udma[m][slave ? 1 : 0]);
	} else {
		// The timing bytes are at 0x54, 0x56 and 0x58, but the fourth is at 0x5b, outside the step
		// of two.
		if (const uint32_t *v = row_or_null(timing, 8, ata_mode2idx(mode)))
			pci_write_config(pci, devno == 3 ? 0x5b : 0x54 + (devno << 1), *v, 1);
		// Clears this device's Ultra DMA bits, which an earlier UDMA mode may have left set.
		cfg_field(pci, ureg, 1, bits, 0);
	}
	atadev_of(dev)->mode = mode;
}
