// Pure helpers of the PCI bus over configuration values: BAR decoding and
// the capability walk (fuzzed on the host).

#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"

// Class of a BAR by its low 4 bits: 1 memory, 2 prefetchable, 4 I/O.
static const uint8_t pci_maptype_tab[16] = {1, 4, 1, 0, 1, 4, 0, 0,
					    3, 4, 3, 0, 3, 4, 0, 0};

extern "C" int pci_maptype(uint32_t mapreg)
{
	return pci_maptype_tab[mapreg & 0xf];
}

extern "C" uint32_t pci_mapbase(uint32_t mapreg)
{
	return (mapreg & 1) ? (mapreg & ~0x3u) : (mapreg & ~0xfu);
}

extern "C" int pci_mapsize(uint32_t testval)
{
	uint32_t base = pci_mapbase(testval);
	return base == 0 ? 0 : __builtin_ctz(base);
}

extern "C" int pci_maprange(uint32_t mapreg)
{
	switch (mapreg & 7) {
	case 0:
	case 1:
	case 5:
		return 32;
	case 2:
		return 20;
	case 4:
		return 64;
	}
	return 0;
}

// Walks the capability list through a reader of configuration bytes.
// The walk stops at a pointer below 0x40, above 0xfc or already seen, and
// after PCI_MAXCAPS capabilities, so a list pointing back on itself ends
// and no read leaves the 256-byte space.
extern "C" void pci_walk_extcap(const struct pci_cfgreader *rd,
				struct pci_cfg *cfg)
{
	int ptrreg;
	switch (cfg->hdrtype) {
	case 0:
	case 1:
		ptrreg = PCIR_CAP_PTR;
		break;
	case 2:
		ptrreg = PCIR_CAP_PTR_2;
		break;
	default:
		return;
	}
	uint8_t seen[256 / 8] = {};
	int ptr = (int)rd->read(rd->arg, ptrreg, 1);
	for (int n = 0; ptr != 0 && n < PCI_MAXCAPS; n++) {
		if (ptr > 255) {
			printf("illegal PCI extended capability offset %d\n",
			       ptr);
			return;
		}
		// Below the header, already seen, or too near the end for its
		// 4-byte header: the list is broken, stop here.
		if (ptr < 0x40 || ptr > 0xfc ||
		    (seen[ptr / 8] & (1 << (ptr % 8))) != 0)
			return;
		seen[ptr / 8] |= (uint8_t)(1 << (ptr % 8));
		int nextptr = (int)rd->read(rd->arg, ptr + 1, 1);
		switch (rd->read(rd->arg, ptr, 1)) {
		case PCIY_PMG:
			// Its registers must lie inside the space: at 0xfc the
			// status register's offset would wrap to 0 and its writes
			// reach the identification words.
			if (cfg->pm_caps != 0 || ptr > 256 - 8)
				break;
			cfg->pm_caps = (uint16_t)rd->read(
			    rd->arg, ptr + PCIR_POWER_CAP, 2);
			cfg->pm_csr_reg = (uint8_t)(ptr + 4);
			cfg->pm_bridge_reg = (uint8_t)(ptr + 6);
			if (nextptr - ptr > 7)
				cfg->pm_data_reg = (uint8_t)(ptr + 7);
			break;
		case PCIY_MSI: {
			uint16_t ctrl = (uint16_t)rd->read(rd->arg, ptr + PCIR_MSI_CTRL, 2);
			// Likewise the address and data words (the data at 12
			// with a 64-bit address).
			if (ptr + ((ctrl & PCIM_MSICTRL_64BIT) ? 14 : 10) > 256)
				break;
			cfg->msi_cap_offset = (uint8_t)ptr;
			cfg->msi_control = ctrl;
			cfg->msi_data_value =
			    (cfg->msi_control & PCIM_MSICTRL_64BIT) ? 12 : 8;
			cfg->msi_max_messages = (uint8_t)(
			    1 << ((cfg->msi_control & PCIM_MSICTRL_MMC_MASK) >> 1));
			break;
		}
		}
		ptr = nextptr;
	}
}
