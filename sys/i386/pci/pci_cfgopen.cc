// The first use of configuration space: the access mechanism, the PCI
// BIOS's version and, from 2.10 on, its interrupt routing table, then the
// memory-mapped space where the memory controller offers it. Kept above
// the access paths, which the routing table's code reads through.

#include "sys/types.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/segments.h"

extern "C" int pcibios_get_version(void)
{
	struct bios_regs args;

	if (PCIbios.ventry == 0) {
		if (bootverbose)
			printf("pcibios: No call entry point\n");
		return 0;
	}
	args.eax = 0xb101; // PCI BIOS present
	if (bios32(&args, PCIbios.ventry, GSEL(GCODE_SEL, SEL_KPL))) {
		if (bootverbose)
			printf("pcibios: BIOS_PRESENT call failed\n");
		return 0;
	}
	if (args.edx != 0x20494350) {
		if (bootverbose)
			printf("pcibios: BIOS_PRESENT didn't return 'PCI ' in edx\n");
		return 0;
	}
	return (int)(args.ebx & 0xffff);
}

extern "C" int pci_cfgregopen(void)
{
	if (cfg_opened)
		return 1;
	if (pcireg_cfgopen() == 0)
		return 0;

	int v = pcibios_get_version();
	if (v > 0 && bootverbose)
		printf("pcibios: BIOS version %x.%02x\n", (v & 0xff00) >> 8,
		       v & 0xff);
	mtx_init(&pcicfg_mtx, "pcicfg", nullptr, MTX_SPIN);
	cfg_opened = 1;
	if (v > 0x20f)
		pci_pir_open();

	// Two memory controllers expose the memory-mapped space.
	uint32_t vid = pci_cfgregread(0, 0, 0, PCIR_DEVVENDOR, 2);
	uint32_t did = pci_cfgregread(0, 0, 0, PCIR_DEVVENDOR + 2, 2);
	if (vid == 0x8086) {
		if (did == 0x3590) {
			pciebar = pci_cfgregread(0, 0, 0, 0xce, 2) << 16;
			pciereg_cfgopen();
		} else if (did == 0x2580) {
			pciebar = pci_cfgregread(0, 0, 0, 0x48, 4);
			pciereg_cfgopen();
		}
	}
	return 1;
}
