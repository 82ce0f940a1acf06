// Power states of PCI functions, saving and restoring their configuration,
// suspend and resume of the bus, re-probing when a driver arrives, and the
// descriptions of functions no driver took (from the preloaded vendor
// file or the class table).

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"

// Moves PCI functions between power states and keeps a copy of their configuration in the pci_cfg
// of each child's ivars, which this macro reaches. Saving fills that copy from the hardware and
// may then power the function down; restoring powers it up and writes the copy back, so a save has
// to come before the restore that relies on it. Suspend and resume apply the pair to the children
// of a bus. Functions without a driver are described on the console, powered down if the policy
// says so, and restored for another probe when a driver arrives.
#define DINFO(child) ((struct pci_devinfo *)device_get_ivars(child))

// A function without the power management capability has no state register and is reported as D0,
// fully on.
extern "C" int pci_get_powerstate_method(device_t, device_t child)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	if (cfg->pm_caps == 0)
		return PCI_POWERSTATE_D0;
	return (int)(pci_read_config(child, cfg->pm_csr_reg, 2) &
		     PCIM_PSTAT_DMASK);
}

// Returns 0 on success or if the state already holds, EOPNOTSUPP if the function lacks power
// management or the wanted state, and EINVAL for an unknown state. The refusals come before the
// register write, so the function then stays as it was.
extern "C" int pci_set_powerstate_method(device_t, device_t child, int state)
{
	struct pci_cfg *cfg = &DINFO(child)->cfg;
	if (cfg->pm_caps == 0)
		return EOPNOTSUPP;
	int oldstate = pci_get_powerstate(child);
	if (oldstate == state)
		return 0;
	// The pause in microseconds depends on the deeper of the two states, so leaving a state costs
	// as much as entering it: D0 to D3 and D3 to D0 both wait 10000, D1 to D2 waits 200, and D0 to
	// D1 does not wait.
	int highest = oldstate > state ? oldstate : state;
	int delay = highest == PCI_POWERSTATE_D3 ? 10000
		    : highest == PCI_POWERSTATE_D2 ? 200
						   : 0;
	// The state field is cleared and the other bits of the register are kept. D0 is the value 0,
	// so its case below has nothing to add.
	uint16_t status = (uint16_t)(pci_read_config(child, cfg->pm_csr_reg, 2) &
				     ~PCIM_PSTAT_DMASK);
	switch (state) {
	case PCI_POWERSTATE_D0:
		break;
	case PCI_POWERSTATE_D1:
		if ((cfg->pm_caps & PCIM_PCAP_D1SUPP) == 0)
			return EOPNOTSUPP;
		status |= 1;
		break;
	case PCI_POWERSTATE_D2:
		if ((cfg->pm_caps & PCIM_PCAP_D2SUPP) == 0)
			return EOPNOTSUPP;
		status |= 2;
		break;
	case PCI_POWERSTATE_D3:
		status |= 3;
		break;
	default:
		return EINVAL;
	}
	if (bootverbose)
		printf("pci%d:%d:%d: Transition from D%d to D%d\n", cfg->bus,
		       cfg->slot, cfg->func, oldstate, state);
	pci_write_config(child, cfg->pm_csr_reg, status, 2);
	// The function may not respond properly until the transition has settled. Callers such as
	// pci_cfg_restore() access its registers straight after this returns, so the wait belongs
	// here.
	if (delay)
		DELAY(delay);
	return 0;
}

// Whether the power-down policy leaves a function of this class powered.
extern "C" int pci_power_keeps(int policy, int baseclass)
{
	// Policy 0 keeps everything on, 1 spares these classes and storage, 2 spares only these
	// classes, and any other value spares nothing. A disk controller therefore stays on under 1
	// but not under 2.
	bool kept_class = baseclass == PCIC_DISPLAY || baseclass == PCIC_MEMORY ||
			  baseclass == PCIC_BASEPERIPH;
	switch (policy) {
	case 0:
		return 1;
	case 1:
		return kept_class || baseclass == PCIC_STORAGE;
	case 2:
		return kept_class;
	}
	return 0;
}

extern "C" void pci_cfg_save(device_t dev, struct pci_devinfo *dinfo,
			     int setstate)
{
	struct pci_cfg *cfg = &dinfo->cfg;
	// Only header type 0 has this register layout. Bridges use the same offsets for bus numbers
	// and windows, so they are neither saved nor powered down here.
	if (cfg->hdrtype != 0)
		return;
	for (int i = 0; i < cfg->bar_count; i++)
		cfg->bar_saved[i] = pci_read_config(dev, PCIR_BAR(i), 4);
	cfg->rom_saved = pci_read_config(dev, PCIR_BIOS, 4);
	cfg->subvendor = (uint16_t)pci_read_config(dev, PCIR_SUBVEND_0, 2);
	cfg->subdevice = (uint16_t)pci_read_config(dev, PCIR_SUBDEV_0, 2);
	cfg->vendor = (uint16_t)pci_read_config(dev, PCIR_VENDOR, 2);
	cfg->device = (uint16_t)pci_read_config(dev, PCIR_DEVICE, 2);
	cfg->cmdreg = (uint16_t)pci_read_config(dev, PCIR_COMMAND, 2);
	cfg->irq = (uint8_t)pci_read_config(dev, PCIR_INTLINE, 1);
	cfg->intpin = (uint8_t)pci_read_config(dev, PCIR_INTPIN, 1);
	cfg->mingnt = (uint8_t)pci_read_config(dev, PCIR_MINGNT, 1);
	cfg->maxlat = (uint8_t)pci_read_config(dev, PCIR_MAXLAT, 1);
	cfg->cachelnsz = (uint8_t)pci_read_config(dev, PCIR_CACHELNSZ, 1);
	cfg->lattimer = (uint8_t)pci_read_config(dev, PCIR_LATTIMER, 1);
	cfg->baseclass = (uint8_t)pci_read_config(dev, PCIR_CLASS, 1);
	cfg->subclass = (uint8_t)pci_read_config(dev, PCIR_SUBCLASS, 1);
	cfg->prog_if = (uint8_t)pci_read_config(dev, PCIR_PROGIF, 1);
	cfg->revid = (uint8_t)pci_read_config(dev, PCIR_REVID, 1);
	// The copy has to be complete before this point, since a function can lose its configuration
	// in D3. Suspend passes setstate 0 and stops here; otherwise the policy is applied to the base
	// class just read.
	if (setstate == 0 || pci_power_keeps(pci_do_power_nodriver,
					     cfg->baseclass))
		return;
	// A function in D1 or D2 is first brought to D0, so that D3 is entered from D0. One already in
	// D3 is left alone by both tests.
	int ps = pci_get_powerstate(dev);
	if (ps != PCI_POWERSTATE_D0 && ps != PCI_POWERSTATE_D3)
		pci_set_powerstate(dev, PCI_POWERSTATE_D0);
	if (pci_get_powerstate(dev) != PCI_POWERSTATE_D3)
		pci_set_powerstate(dev, PCI_POWERSTATE_D3);
}

extern "C" void pci_cfg_restore(device_t dev, struct pci_devinfo *dinfo)
{
	struct pci_cfg *cfg = &dinfo->cfg;
	if (cfg->hdrtype != 0)
		return;
	// Power comes first: registers written in D3 would not survive the return to D0.
	// pci_set_powerstate() has also waited out the transition by the time the writes begin.
	if (pci_get_powerstate(dev) != PCI_POWERSTATE_D0)
		pci_set_powerstate(dev, PCI_POWERSTATE_D0);
	for (int i = 0; i < cfg->bar_count; i++)
		pci_write_config(dev, PCIR_BAR(i), cfg->bar_saved[i], 4);
	pci_write_config(dev, PCIR_BIOS, cfg->rom_saved, 4);
	// The command register follows the BARs because it turns on address decoding. Written earlier,
	// it could make the function answer at stale addresses.
	pci_write_config(dev, PCIR_COMMAND, cfg->cmdreg, 2);
	pci_write_config(dev, PCIR_INTLINE, cfg->irq, 1);
	pci_write_config(dev, PCIR_INTPIN, cfg->intpin, 1);
	pci_write_config(dev, PCIR_MINGNT, cfg->mingnt, 1);
	pci_write_config(dev, PCIR_MAXLAT, cfg->maxlat, 1);
	pci_write_config(dev, PCIR_CACHELNSZ, cfg->cachelnsz, 1);
	pci_write_config(dev, PCIR_LATTIMER, cfg->lattimer, 1);
	pci_write_config(dev, PCIR_PROGIF, cfg->prog_if, 1);
	pci_write_config(dev, PCIR_REVID, cfg->revid, 1);
	// Only functions with an MSI capability have message state to put back.
	if (cfg->msi_cap_offset != 0)
		pci_resume_msi(dev);
}

// The platform has no power device ("acpi"); suspend and resume only save
// and restore.
extern "C" int pci_suspend(device_t dev)
{
	device_t *devlist;
	int numdevs;
	int error = device_get_children(dev, &devlist, &numdevs);
	if (error)
		return error;
	// Saved before the children suspend, while their configuration is still the working one.
	// Setstate 0 leaves them powered, because their drivers still have to reach the hardware in
	// bus_generic_suspend().
	for (int i = 0; i < numdevs; i++)
		pci_cfg_save(devlist[i], DINFO(devlist[i]), 0);
	error = bus_generic_suspend(dev);
	// device_get_children() allocates the array and the caller owns it, so it is freed whether or
	// not the suspend succeeded.
	free(devlist, M_TEMP);
	return error;
}

extern "C" int pci_resume(device_t dev)
{
	device_t *devlist;
	int numdevs;
	int error = device_get_children(dev, &devlist, &numdevs);
	if (error)
		return error;
	// The reverse order of pci_suspend(): each child has its configuration back before
	// bus_generic_resume() lets the drivers touch it.
	for (int i = 0; i < numdevs; i++)
		pci_cfg_restore(devlist[i], DINFO(devlist[i]));
	free(devlist, M_TEMP);
	return bus_generic_resume(dev);
}

extern "C" void pci_driver_added(device_t dev, driver_t *driver)
{
	if (bootverbose)
		device_printf(dev, "driver added\n");
	// Called before the children are listed, so that any child the driver adds here is in the list
	// too.
	DEVICE_IDENTIFY(driver, dev);
	device_t *devlist;
	int numdevs;
	if (device_get_children(dev, &devlist, &numdevs) != 0)
		return;
	for (int i = 0; i < numdevs; i++) {
		device_t child = devlist[i];
		// Only children that no driver has claimed are probed again; attached ones keep running
		// undisturbed.
		if (device_get_state(child) != DS_NOTPRESENT)
			continue;
		struct pci_devinfo *dinfo = DINFO(child);
		pci_print_verbose(dinfo);
		if (bootverbose)
			printf("pci%d:%d:%d: reprobing on driver added\n",
			       dinfo->cfg.bus, dinfo->cfg.slot, dinfo->cfg.func);
		// pci_probe_nomatch() may have left the function in D3, where a probe could not use it, so
		// it is powered and restored first. If no driver takes it, it is saved and powered down
		// again as the policy allows.
		pci_cfg_restore(child, dinfo);
		if (device_probe_and_attach(child) != 0)
			pci_cfg_save(child, dinfo, 1);
	}
	free(devlist, M_TEMP);
}

// ---- descriptions of functions without a driver ----

struct pci_nomatch {
	// A subclass of -1 marks the row that names the class as a whole. Values are decimal, so class
	// 0x0c is 12 here.
	int class_, subclass;
	const char *desc;
};

// The end is marked by the null description, not by class 0, which has rows of its own. A new row
// changes the count in the assertion below.
static const struct pci_nomatch pci_nomatch_tab[] = {
    {0, -1, "old"}, {0, 0, "non-VGA display device"},
    {0, 1, "VGA-compatible display device"}, {1, -1, "mass storage"},
    {1, 0, "SCSI"}, {1, 1, "ATA"}, {1, 2, "floppy disk"}, {1, 3, "IPI"},
    {1, 4, "RAID"}, {2, -1, "network"}, {2, 0, "ethernet"},
    {2, 1, "token ring"}, {2, 2, "fddi"}, {2, 3, "ATM"}, {2, 4, "ISDN"},
    {3, -1, "display"}, {3, 0, "VGA"}, {3, 1, "XGA"}, {3, 2, "3D"},
    {4, -1, "multimedia"}, {4, 0, "video"}, {4, 1, "audio"},
    {4, 2, "telephony"}, {5, -1, "memory"}, {5, 0, "RAM"}, {5, 1, "flash"},
    {6, -1, "bridge"}, {6, 0, "HOST-PCI"}, {6, 1, "PCI-ISA"},
    {6, 2, "PCI-EISA"}, {6, 3, "PCI-MCA"}, {6, 4, "PCI-PCI"},
    {6, 5, "PCI-PCMCIA"}, {6, 6, "PCI-NuBus"}, {6, 7, "PCI-CardBus"},
    {6, 8, "PCI-RACEway"}, {7, -1, "simple comms"}, {7, 0, "UART"},
    {7, 1, "parallel port"}, {7, 2, "multiport serial"},
    {7, 3, "generic modem"}, {8, -1, "base peripheral"},
    {8, 0, "interrupt controller"}, {8, 1, "DMA controller"},
    {8, 2, "timer"}, {8, 3, "realtime clock"},
    {8, 4, "PCI hot-plug controller"}, {9, -1, "input device"},
    {9, 0, "keyboard"}, {9, 1, "digitizer"}, {9, 2, "mouse"},
    {9, 3, "scanner"}, {9, 4, "gameport"}, {10, -1, "docking station"},
    {11, -1, "processor"}, {12, -1, "serial bus"}, {12, 0, "FireWire"},
    {12, 1, "AccessBus"}, {12, 2, "SSA"}, {12, 3, "USB"},
    {12, 4, "Fibre Channel"}, {12, 5, "SMBus"},
    {13, -1, "wireless controller"}, {13, 0, "iRDA"}, {13, 1, "IR"},
    {13, 16, "RF"}, {14, -1, "intelligent I/O controller"}, {14, 0, "I2O"},
    {15, -1, "satellite communication"}, {15, 1, "sat TV"},
    {15, 2, "sat audio"}, {15, 3, "sat voice"}, {15, 4, "sat data"},
    {16, -1, "encrypt/decrypt"}, {16, 0, "network/computer crypto"},
    {16, 16, "entertainment crypto"}, {17, -1, "dasp"},
    {17, 0, "DPIO module"}, {0, 0, nullptr}};
static_assert(sizeof(pci_nomatch_tab) / sizeof(pci_nomatch_tab[0]) == 79);   // 78 rows and the end

extern "C" void pci_probe_nomatch(device_t dev, device_t child)
{
	char *desc = pci_describe_device(child);
	if (desc != nullptr) {
		device_printf(dev, "<%s>", desc);
		// The description is an allocated string that belongs to the caller.
		free(desc, M_DEVBUF);
	} else {
		const char *cp = "unknown", *scp = nullptr;
		int cls = pci_get_class(child), sub = pci_get_subclass(child);
		// The whole table is scanned, so class and subclass rows may come in any order. Class 1
		// subclass 1 prints "mass storage, ATA", class 2 with an unlisted subclass prints just
		// "network", and an unlisted class prints "unknown".
		for (const struct pci_nomatch *p = pci_nomatch_tab;
		     p->desc != nullptr; p++) {
			if (p->class_ != cls)
				continue;
			if (p->subclass == -1)
				cp = p->desc;
			else if (p->subclass == sub)
				scp = p->desc;
		}
		device_printf(dev, "<%s%s%s>", cp, scp ? ", " : "",
			      scp ? scp : "");
	}
	printf(" at device %d.%d (no driver attached)\n", pci_get_slot(child),
	       pci_get_function(child));
	// With a nonzero policy the configuration is saved so that pci_driver_added() can restore it,
	// even for a class that pci_power_keeps() then leaves on.
	if (pci_do_power_nodriver)
		pci_cfg_save(child, DINFO(child), 1);
}

extern "C" char *pci_describe_device(device_t dev)
{
	return pci_describe_ids(pci_get_vendor(dev), pci_get_device(dev));
}

extern "C" void pci_load_vendor_data(void)
{
	caddr_t vendordata = preload_search_by_type("pci_vendor_data");
	if (vendordata == nullptr)
		return;
	caddr_t *addr = (caddr_t *)preload_search_info(vendordata, MODINFO_ADDR);
	size_t *size = (size_t *)preload_search_info(vendordata, MODINFO_SIZE);
	// Both records are needed: without a size the data could not be bounded, so the globals stay
	// unchanged if either is missing. The pointer refers to the preloaded file itself, not a copy,
	// so that memory has to stay in place.
	if (addr != nullptr && size != nullptr) {
		pci_vendordata = *addr;
		pci_vendordata_size = *size;
	}
}
