// ATA chip identification: matching a controller, or its companion
// bridge, against the chip tables, and the description of each vendor.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Recognises an ATA controller by its PCI id and lowest accepted revision, or by the south bridge
// beside it, and readies it for its vendor's start-up code. The ident entry points find a table
// row, set the device description, and leave the row and a chipinit function in the controller's
// softc; a claimed device gives 0, a refused one ENXIO. Plain vendors go through table_ident or
// fixed_ident, while VIA, HighPoint, Promise and SiS add steps of their own. Dual-chip Promise
// cards pass an interrupt range from one call to the next, so slot 1 has to be identified before
// slot 2.
bool matches(device_t dev, const struct ata_chip_id *idx)
{
	return pci_get_devid(dev) == idx->pci_id && pci_get_revid(dev) >= idx->min_revision;
}

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(dev);
}

// The row is kept by pointer, so it must be in memory that outlives the probe. It is null for
// controllers identified without a table, and code using ctlr->chip has to allow for that.
void set_chip(device_t dev, struct ata_chip_id *idx, int (*chipinit)(device_t))
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	ctlr->chip = idx;
	ctlr->chipinit = chipinit;
}

// "<vendor format>" filled with the chip's name and best mode.
void describe(device_t dev, const char *fmt, const char *name, int mode)
{
	char buf[128];
	snprintf(buf, sizeof(buf), fmt, name, ata_mode2str(mode));
	// The text is built on the stack, so the device must take a copy; fixed_ident can hand over
	// its string literal directly.
	device_set_desc_copy(dev, buf);
}

int table_ident(device_t dev, struct ata_chip_id *table, const char *fmt,
		int (*chipinit)(device_t))
{
	struct ata_chip_id *idx = ata_match_chip(dev, table);
	if (idx == nullptr)
		return ENXIO;
	describe(dev, fmt, idx->chip_name, idx->max_mode);
	set_chip(dev, idx, chipinit);
	return 0;
}

int fixed_ident(device_t dev, uint32_t id, const char *desc, int (*chipinit)(device_t))
{
	if (pci_get_devid(dev) != id)
		return ENXIO;
	device_set_desc(dev, desc);
	set_chip(dev, nullptr, chipinit);
	return 0;
}

// The bridge above the controller's bus when it is itself a PCI device.
device_t upper_bridge(device_t dev)
{
	// Walks three levels up: the controller's bus, the bridge that makes that bus, and the bus the
	// bridge sits on. Only if that last one is named "pci" may the bridge be asked for PCI
	// registers, as bridge_is does; a host bridge gives null.
	device_t bus = device_get_parent(dev);
	device_t bridge = bus ? device_get_parent(bus) : nullptr;
	device_t above = bridge ? device_get_parent(bridge) : nullptr;
	if (above == nullptr || device_get_devclass(above) == nullptr ||
	    strcmp(device_get_name(above), "pci") != 0)
		return nullptr;
	return bridge;
}

bool bridge_is(device_t bridge, uint32_t id)
{
	return bridge != nullptr && pci_get_class(bridge) == PCIC_BRIDGE &&
	       pci_get_devid(bridge) == id;
}

// The interrupt range of the first chip of a dual-chip Promise card, kept
// for the second chip.
u_long promise_irq_start, promise_irq_count;

// Dual-chip cards: the chip in slot 1 shares its interrupt with the one in
// slot 2, which then serves channels 2 and 3.
const char *promise_dual(device_t dev)
{
	device_t bridge = upper_bridge(dev);
	// Without one of these two bridges the chip is not on a dual card, and a range left from an
	// earlier card is dropped so that an unrelated chip in slot 2 cannot pick it up.
	if (!bridge_is(bridge, 0x00221011) && !bridge_is(bridge, 0x00231011)) {
		promise_irq_start = promise_irq_count = 0;
		return "";
	}
	if (pci_get_slot(dev) == 1) {
		bus_get_resource(dev, SYS_RES_IRQ, 0, &promise_irq_start, &promise_irq_count);
		return " (channel 0+1)";
	}
	// A zero start means that no first chip was seen, and slot 2 then keeps its own interrupt. The
	// range is cleared once used, so the next card starts afresh.
	if (pci_get_slot(dev) == 2 && promise_irq_start != 0) {
		bus_set_resource(dev, SYS_RES_IRQ, 0, promise_irq_start, promise_irq_count);
		promise_irq_start = promise_irq_count = 0;
		return " (channel 2+3)";
	}
	promise_irq_start = promise_irq_count = 0;
	return "";
}

// The SiS 5513's own function hides a 96x or 961 south bridge: its real
// device id shows while a config bit is flipped. Updates the entry; the
// description when one was found.
bool sis_special(device_t dev, struct ata_chip_id *idx)
{
	uint8_t r57 = (uint8_t)pci_read_config(dev, 0x57, 1);
	// Bit 7 is cleared just long enough to read the id register again; the old value goes back
	// before the result is acted on.
	pci_write_config(dev, 0x57, r57 & 0x7f, 1);
	bool is96x = pci_read_config(dev, 0x00, 4) == 0x55181039;
	pci_write_config(dev, 0x57, r57, 1);
	if (is96x) {
		idx->config_a = 3;
		idx->max_mode = ATA_UDMA6;
		// This format has one %s, so the mode text travels in the name argument and the trailing
		// mode is ignored.
		describe(dev, "SiS 962/963 %s controller", ata_mode2str(idx->max_mode), 0);
		return true;
	}
	uint8_t r4a = (uint8_t)pci_read_config(dev, 0x4a, 1);
	pci_write_config(dev, 0x4a, r4a | 0x10, 1);
	bool is961 = pci_read_config(dev, 0x00, 4) == 0x55171039;
	// Bit 4 of 0x4a stays set during the bridge lookup and is restored below on both outcomes. A
	// bridge of revision 0x10 or later in the controller's own slot gives UDMA6 and config_a 4; an
	// earlier one gives UDMA5 and 5.
	if (is961) {
		struct ata_chip_id rev10[] = {{0x00081039, 0x10, 0, 0, 0, "961"}, {}};
		bool fast = ata_find_chip(dev, rev10, pci_get_slot(dev)) != nullptr;
		idx->config_a = fast ? 4 : 5;
		idx->max_mode = fast ? ATA_UDMA6 : ATA_UDMA5;
		describe(dev, "SiS 961 %s controller", ata_mode2str(idx->max_mode), 0);
	}
	pci_write_config(dev, 0x4a, r4a, 1);
	return is961;
}

} // namespace

extern "C" struct ata_chip_id *ata_match_chip(device_t dev, struct ata_chip_id *index)
{
	// The first fitting row wins and revisions are minimums, so rows sharing an id must run from
	// the highest revision down. A zero id ends the table.
	for (; index->pci_id != 0; index++)
		if (matches(dev, index))
			return index;
	return nullptr;
}

// Searches the controller's sibling devices instead of the controller itself. A slot of zero or
// more must match exactly, while a negative one is an upper limit: -7 accepts slots 0 to 7. Table
// order outranks bus order, since each row is tried on all siblings before the next row.
extern "C" struct ata_chip_id *ata_find_chip(device_t dev, struct ata_chip_id *index, int slot)
{
	device_t *children;
	int nchildren;
	if (device_get_children(device_get_parent(dev), &children, &nchildren))
		return nullptr;
	struct ata_chip_id *found = nullptr;
	for (; index->pci_id != 0 && found == nullptr; index++) {
		for (int i = 0; i < nchildren && found == nullptr; i++) {
			int s = pci_get_slot(children[i]);
			bool at = slot >= 0 ? s == slot : s <= -slot;
			if (at && matches(children[i], index))
				found = index;
		}
	}
	free(children, M_TEMP);
	return found;
}

extern "C" int ata_generic_ident(device_t dev)
{
	// Accepts any device unseen, so it is of use only after the vendor checks have refused.
	device_set_desc(dev, "GENERIC ATA controller");
	set_chip(dev, nullptr, ata_generic_chipinit);
	return 0;
}

extern "C" int ata_acard_ident(device_t dev)
{
	return table_ident(dev, ata_acard_ids, "Acard %s %s controller", ata_acard_chipinit);
}

extern "C" int ata_ali_ident(device_t dev)
{
	return table_ident(dev, ata_ali_ids, "AcerLabs %s %s controller", ata_ali_chipinit);
}

extern "C" int ata_amd_ident(device_t dev)
{
	return table_ident(dev, ata_amd_ids, "AMD %s %s controller", ata_amd_chipinit);
}

extern "C" int ata_ati_ident(device_t dev)
{
	if (table_ident(dev, ata_ati_ids, "ATI %s %s controller", ata_ati_chipinit))
		return ENXIO;
	// table_ident has succeeded here, so ctlr->chip is set and can be read.
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ctlr->chip->config_a & 1) // the SATA parts are Silicon Image cores
		ctlr->chipinit = ata_sii_chipinit;
	return 0;
}

extern "C" int ata_ite_ident(device_t dev)
{
	return table_ident(dev, ata_ite_ids, "ITE %s %s controller", ata_ite_chipinit);
}

extern "C" int ata_jmicron_ident(device_t dev)
{
	return table_ident(dev, ata_jmicron_ids, "JMicron %s %s controller",
			   ata_jmicron_chipinit);
}

extern "C" int ata_marvell_ident(device_t dev)
{
	return table_ident(dev, ata_marvell_ids, "Marvell %s %s controller",
			   ata_marvell_chipinit);
}

extern "C" int ata_nvidia_ident(device_t dev)
{
	return table_ident(dev, ata_nvidia_ids, "nVidia %s %s controller", ata_nvidia_chipinit);
}

extern "C" int ata_serverworks_ident(device_t dev)
{
	return table_ident(dev, ata_serverworks_ids, "ServerWorks %s %s controller",
			   ata_serverworks_chipinit);
}

extern "C" int ata_sii_ident(device_t dev)
{
	return table_ident(dev, ata_sii_ids, "%s %s controller", ata_sii_chipinit);
}

extern "C" int ata_intel_ident(device_t dev)
{
	return table_ident(dev, ata_intel_ids, "Intel %s %s controller", ata_intel_chipinit);
}

extern "C" int ata_national_ident(device_t dev)
{
	return fixed_ident(dev, 0x0502100b, "National Geode SC1100 ATA33 controller",
			   ata_national_chipinit);
}

extern "C" int ata_cyrix_ident(device_t dev)
{
	return fixed_ident(dev, 0x01021078, "Cyrix 5530 ATA33 controller", ata_cyrix_chipinit);
}

extern "C" int ata_cypress_ident(device_t dev)
{
	if (pci_get_function(dev) != 1 || pci_get_subclass(dev) != PCIS_STORAGE_IDE)
		return ENXIO;
	return fixed_ident(dev, 0xc6931080, "Cypress 82C693 ATA controller", ata_cypress_chipinit);
}

extern "C" int ata_via_ident(device_t dev)
{
	// This id does not tell the chips apart, so the south bridge decides. The limit of -99 admits
	// every PCI slot, as slot numbers end at 31.
	struct ata_chip_id *idx = pci_get_devid(dev) == 0x05711106
				      ? ata_find_chip(dev, ata_via_southbridge_ids, -99)
				      : ata_match_chip(dev, ata_via_ids);
	if (idx == nullptr)
		return ENXIO;
	describe(dev, "VIA %s %s controller", idx->chip_name, idx->max_mode);
	set_chip(dev, idx, ata_via_chipinit);
	return 0;
}

extern "C" int ata_highpoint_ident(device_t dev)
{
	struct ata_chip_id *idx = ata_match_chip(dev, ata_highpoint_ids);
	if (idx == nullptr)
		return ENXIO;
	char name[64];
	// The name is copied because the suffix must not be written into the shared table.
	strlcpy(name, idx->chip_name, sizeof(name));
	if (idx->config_a == 3) // the four-channel chip, one function per pair
		strlcat(name, pci_get_function(dev) == 0 ? " (channel 0+1)" : " (channel 2+3)",
			sizeof(name));
	describe(dev, "HighPoint %s %s controller", name, idx->max_mode);
	set_chip(dev, idx, ata_highpoint_chipinit);
	return 0;
}

extern "C" int ata_promise_ident(device_t dev)
{
	struct ata_chip_id *idx = ata_match_chip(dev, ata_promise_ids);
	if (idx == nullptr)
		return ENXIO;
	// behind the intelligent RAID card's bridge the chip is the card's
	if ((idx->config_b & 0x4) && bridge_is(upper_bridge(dev), 0x09628086))
		return ENXIO;
	char name[64];
	snprintf(name, sizeof(name), "Promise %s", idx->chip_name);
	if (idx->config_b & 0x1)
		strlcat(name, promise_dual(dev), sizeof(name));
	describe(dev, "%s %s controller", name, idx->max_mode);
	set_chip(dev, idx, ata_promise_chipinit);
	return 0;
}

extern "C" int ata_sis_ident(device_t dev)
{
	// The negated slot accepts siblings up to the controller's own slot: a controller in slot 2
	// looks at slots 0 to 2.
	struct ata_chip_id *idx = ata_find_chip(dev, ata_sis_ids, -pci_get_slot(dev));
	if (idx == nullptr)
		return ENXIO;
	// sis_special runs only for rows with config_b set, and when it finds a bridge it has already
	// written the description and changed the row, so the table text is skipped.
	if (!(idx->config_b && sis_special(dev, idx)))
		describe(dev, "SiS %s %s controller", idx->chip_name, idx->max_mode);
	set_chip(dev, idx, ata_sis_chipinit);
	return 0;
}
