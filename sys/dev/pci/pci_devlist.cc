// The PCI functions' records on the one global list with its lookups, the
// verbose description of a record, and the bus's tunables: below the bus
// driver and its parts (resources, power, MSI, the chassis code, the
// "pci" node), which all read them.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

extern "C" {
// Holds the state shared by the PCI code: the list of records, its two counters and the settings.
// pci_read_device appends to the list and pci_freecfg takes records off; both update the counters
// by hand, so code that changes the list must do the same. The lookups walk from the head and
// return the first match or nullptr.
struct devlist pci_devq = STAILQ_HEAD_INITIALIZER(pci_devq);
// Must equal the length of pci_devq, because the walks in pci_chassis.cc stop at this count as
// well as at the end of the list.
uint32_t pci_numdevs;
// Goes up on insertion and on removal, so a changed value tells a reader that the list is no
// longer the one it saw, even if the count is the same.
uint32_t pci_generation;
int pci_enable_io_modes = 1;
int pci_do_power_nodriver;
int pci_do_power_resume = 1;
int pci_do_msi = 1;
char *pci_vendordata;
size_t pci_vendordata_size;
}

// Unlinks and frees a record; the caller's pointer is dead after 0 is returned. A record not on
// the list gives ENOENT and is not freed.
extern "C" int pci_freecfg(struct pci_devinfo *dinfo)
{
	// pp points to the link that leads to the current record, so removing the head needs no
	// special case.
	struct pci_devinfo **pp = &STAILQ_FIRST(&pci_devq);
	while (*pp != nullptr && *pp != dinfo)
		pp = &STAILQ_NEXT(*pp, next);
	if (*pp == nullptr)
		return ENOENT;
	*pp = STAILQ_NEXT(dinfo, next);
	// If the last record went away, the tail pointer still refers to its link field. Without this
	// the next insertion at the tail would write into freed memory.
	if (*pp == nullptr)
		pci_devq.stqh_last = pp;
	free(dinfo, M_DEVBUF);
	pci_generation++;
	pci_numdevs--;
	return 0;
}

extern "C" void pci_print_verbose(struct pci_devinfo *dinfo)
{
	if (!bootverbose)
		return;
	struct pci_cfg *cfg = &dinfo->cfg;
	printf("found->\tvendor=0x%04x, dev=0x%04x, revid=0x%02x\n",
	       cfg->vendor, cfg->device, cfg->revid);
	printf("\tbus=%d, slot=%d, func=%d\n", cfg->bus, cfg->slot, cfg->func);
	printf("\tclass=%02x-%02x-%02x, hdrtype=0x%02x, mfdev=%d\n",
	       cfg->baseclass, cfg->subclass, cfg->prog_if, cfg->hdrtype,
	       cfg->mfdev);
	printf("\tcmdreg=0x%04x, statreg=0x%04x, cachelnsz=%d (dwords)\n",
	       cfg->cmdreg, cfg->statreg, cfg->cachelnsz);
	// The latency timer counts bus clocks of about 30 ns, the other two count units of 250 ns:
	// 0x20 prints as 960 ns, a mingnt of 4 as 1000 ns.
	printf("\tlattimer=0x%02x (%d ns), mingnt=0x%02x (%d ns), "
	       "maxlat=0x%02x (%d ns)\n",
	       cfg->lattimer, cfg->lattimer * 30, cfg->mingnt,
	       cfg->mingnt * 250, cfg->maxlat, cfg->maxlat * 250);
	// Pin 1 prints as a, pin 4 as d; 0 means that the function uses no interrupt pin.
	if (cfg->intpin > 0)
		printf("\tintpin=%c, irq=%d\n", cfg->intpin + 'a' - 1, cfg->irq);
	// The current state is read from the hardware through the child, so the child must exist and
	// have its ivars.
	if (cfg->pm_caps != 0 && cfg->child != nullptr) {
		int status = (int)pci_read_config(cfg->child, cfg->pm_csr_reg, 2);
		printf("\tpowerspec %d  supports D0%s%s D3  current D%d\n",
		       cfg->pm_caps & 7,
		       (cfg->pm_caps & PCIM_PCAP_D1SUPP) ? " D1" : "",
		       (cfg->pm_caps & PCIM_PCAP_D2SUPP) ? " D2" : "",
		       status & PCIM_PSTAT_DMASK);
	}
	if (cfg->msi_cap_offset != 0)
		printf("\tMSI supports %d message%s%s%s\n",
		       cfg->msi_max_messages,
		       cfg->msi_max_messages == 1 ? "" : "s",
		       (cfg->msi_control & PCIM_MSICTRL_64BIT) ? ", 64 bit" : "",
		       (cfg->msi_control & PCIM_MSICTRL_VECTOR) ? ", vector masks"
								: "");
}

// nullptr can mean no such function or a record that has no device yet.
extern "C" device_t pci_find_bsf(uint8_t bus, uint8_t slot, uint8_t func)
{
	struct pci_devinfo *dinfo;
	STAILQ_FOREACH(dinfo, &pci_devq, next) {
		if (dinfo->cfg.bus == bus && dinfo->cfg.slot == slot &&
		    dinfo->cfg.func == func)
			return dinfo->cfg.child;
	}
	return nullptr;
}

// With several identical cards this returns the one enumerated first.
extern "C" device_t pci_find_device(uint16_t vendor, uint16_t device)
{
	struct pci_devinfo *dinfo;
	STAILQ_FOREACH(dinfo, &pci_devq, next) {
		if (dinfo->cfg.vendor == vendor && dinfo->cfg.device == device)
			return dinfo->cfg.child;
	}
	return nullptr;
}

// Returns the record itself, for callers such as pci_confreinit that need the saved values and not
// the device.
extern "C" struct pci_devinfo *pci_find_dinfo(uint8_t bus, uint8_t slot,
					      uint8_t func)
{
	struct pci_devinfo *dinfo;
	STAILQ_FOREACH(dinfo, &pci_devq, next) {
		if (dinfo->cfg.bus == bus && dinfo->cfg.slot == slot &&
		    dinfo->cfg.func == func)
			return dinfo;
	}
	return nullptr;
}
