// PCI bus operations for the chassis code and for diagnosis: the upstream
// bridge of a bus, detaching a bus with its children and records,
// re-initialising a reset function, and "show pciregs".

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"

#ifndef HOST_TEST
#include "ddb/ddb.h"
#endif

// Serves callers that work on whole buses or on the list of functions, not on behalf of a child's
// driver. Removal runs from pci_detach through pci_delete_children and pci_delete_child to
// pci_freecfg, so drivers let go first, then devices disappear, then records. The other entry
// points walk or search pci_devq: one finds the bridge above a bus, one writes recorded values
// back into a function that lost them, one prints the list. Nothing here takes a lock, so the list
// must not change during a walk.
#define DINFO(child) ((struct pci_devinfo *)device_get_ivars(child))


// Returns a pointer into the bridge's record, valid as long as that record is on the list, or
// nullptr if no bridge matches.
extern "C" struct pci_cfg *pci_devlist_get_parent(struct pci_cfg *cfg)
{
	struct pci_devinfo *dinfo = STAILQ_FIRST(&pci_devq);
	for (uint32_t i = 0; dinfo != nullptr && i < pci_numdevs;
	     i++, dinfo = STAILQ_NEXT(dinfo, next)) {
		struct pci_cfg *c = &dinfo->cfg;
		if (c->baseclass != PCIC_BRIDGE)
			continue;
		// Bus 0 hangs off the host bridge, which has no secondary bus register to compare. For
		// another bus, say 2, the match is the PCI-PCI bridge whose secondary bus register reads 2
		// at this moment, so renumbering is seen.
		if (cfg->bus == 0) {
			if (c->subclass == PCIS_BRIDGE_HOST && c->bus == 0)
				return c;
		} else if (c->subclass == PCIS_BRIDGE_PCI &&
			   pci_cfgregread(c->bus, c->slot, c->func,
					  PCIR_SECBUS_1, 1) == cfg->bus) {
			return c;
		}
	}
	return nullptr;
}

extern "C" int pci_delete_child(device_t dev, device_t child)
{
	// Fetched first because the ivars cannot be read once the device is deleted.
	struct pci_devinfo *dinfo = DINFO(child);
	resource_list_purge(&dinfo->resources);
	int error = device_delete_child(dev, child);
	// The record is kept when the delete fails, because the surviving child still points to it.
	if (error) {
		printf("%s: failed to delete child, bus %s, child %s\n",
		       "pci_delete_child", device_get_nameunit(dev),
		       device_get_nameunit(child));
		return error;
	}
	pci_freecfg(dinfo);
	return 0;
}

extern "C" int pci_delete_children(device_t dev)
{
	device_t *devlist;
	int numdevs;
	int error = device_get_children(dev, &devlist, &numdevs);
	if (error)
		return error;
	if (bootverbose)
		device_printf(dev, "%s: numdevs %x\n", "pci_delete_children",
			      numdevs);
	for (int i = 0; i < numdevs; i++) {
		// Stops at the first failure; children handled before it are already gone, and the error
		// goes back to pci_detach.
		error = pci_delete_child(dev, devlist[i]);
		if (error) {
			printf("%s: Failed to delete %s, Abort deleting\n",
			       "pci_delete_children",
			       device_get_nameunit(devlist[i]));
			break;
		}
	}
	// device_get_children allocates the array for its caller, so it is freed after an aborted loop
	// too.
	free(devlist, M_TEMP);
	return error;
}

extern "C" int pci_detach(device_t dev)
{
	if (bootverbose)
		printf("%s: detaching bus=0x%x\n", "pci_detach",
		       pcib_get_bus(dev));
	// Drivers must release their devices before these are deleted. If one refuses, the devices and
	// records stay as they are.
	int error = bus_generic_detach(dev);
	if (error) {
		printf("%s: Failed in bus_generic_detach. dev=%s, ret=%d\n",
		       "pci_detach", device_get_nameunit(dev), error);
		return error;
	}
	error = pci_delete_children(dev);
	if (error)
		printf("%s: Failed in pci_delete_children. dev=%s\n",
		       "pci_detach", device_get_nameunit(dev));
	return error;
}

// Puts a function back in working order after a reset, from its record. It returns 0 when done or
// when there is nothing to do, and ENODEV for a function that is not on the list.
extern "C" int pci_confreinit(struct pcisel *sel)
{
	if (sel == nullptr)
		return EINVAL;
	struct pci_devinfo *dinfo =
	    pci_find_dinfo(sel->pc_bus, sel->pc_dev, sel->pc_func);
	if (dinfo == nullptr)
		return ENODEV;
	struct pci_cfg *cfg = &dinfo->cfg;
	int b = cfg->bus, s = cfg->slot, f = cfg->func;
	uint32_t cmd = pci_cfgregread(b, s, f, PCIR_COMMAND, 2);
	// Decoding still enabled means that the function kept its configuration. It also makes sure
	// that the BARs probed below are not decoding while they hold all ones.
	if (cmd & (PCIM_CMD_PORTEN | PCIM_CMD_MEMEN))
		return 0;
	for (int i = 0; i < cfg->bar_count; i++) {
		int reg = PCIR_BAR(i);
		uint32_t map = pci_cfgregread(b, s, f, reg, 4);
		// All ones means that the function no longer answers, so nothing more is written.
		if (map == 0xffffffff)
			return 1;
		// Writing ones and reading back shows the type bits and the size mask; the old value is
		// put back at once.
		pci_cfgregwrite(b, s, f, reg, 0xffffffff, 4);
		uint32_t testval = pci_cfgregread(b, s, f, reg, 4);
		pci_cfgregwrite(b, s, f, reg, map, 4);
		// Only BARs of a single register are handled. Low bits 100, as in 0xfffff004, mark a
		// 64-bit one.
		if (pci_maprange(testval) == 64)
			return EINVAL;
		// pci_maptype sets bit 0 for memory only: 0xfffff008 gives 3 and is memory, 0xffffffe1
		// gives 4 and is a port range.
		int type = (pci_maptype(testval) & 1) ? SYS_RES_MEMORY
						      : SYS_RES_IOPORT;
		struct resource_list_entry *rle =
		    resource_list_find(&dinfo->resources, type, reg);
		// The entry's start is the address assigned earlier. A BAR without an entry keeps the
		// value it had.
		if (rle != nullptr)
			pci_cfgregwrite(b, s, f, reg, (uint32_t)rle->start, 4);
	}
	pci_cfgregwrite(b, s, f, PCIR_SUBVEND_0, cfg->subvendor, 2);
	pci_cfgregwrite(b, s, f, PCIR_SUBDEV_0, cfg->subdevice, 2);
	pci_cfgregwrite(b, s, f, PCIR_INTLINE, cfg->irq, 1);
	pci_cfgregwrite(b, s, f, PCIR_CACHELNSZ, cfg->cachelnsz, 1);
	pci_cfgregwrite(b, s, f, PCIR_LATTIMER, cfg->lattimer, 1);
	// Comes last so that decoding is switched on only when the BARs hold their addresses again.
	pci_cfgregwrite(b, s, f, PCIR_COMMAND, cfg->cmdreg, 2);
	return 0;
}

// One line per function; "none" and a running number for those without
// a named driver.
extern "C" void pci_dump_list(int (*out)(const char *, ...),
			      const int *quit)
{
	int none_count = 0;
	struct pci_devinfo *dinfo = STAILQ_FIRST(&pci_devq);
	// quit is polled before each record, letting a pager end the listing early; nullptr means that
	// it runs to the end.
	for (uint32_t i = 0; dinfo != nullptr && i < pci_numdevs &&
			     (quit == nullptr || !*quit);
	     i++, dinfo = STAILQ_NEXT(dinfo, next)) {
		const char *name = nullptr;
		int unit = 0;
		// A record has no child between pci_read_device and pci_add_child, and a child has no name
		// until a driver takes it. Both are listed as none0, none1 and so on.
		if (dinfo->cfg.child != nullptr) {
			name = device_get_name(dinfo->cfg.child);
			unit = device_get_unit(dinfo->cfg.child);
		}
		if (name == nullptr) {
			name = "none";
			unit = none_count++;
		}
		struct pci_conf *p = &dinfo->conf;
		out("%s%d@pci%d:%d:%d:\tclass=0x%06x card=0x%08x chip=0x%08x "
		    "rev=0x%02x hdr=0x%02x\n",
		    name, unit, p->pc_sel.pc_bus, p->pc_sel.pc_dev,
		    p->pc_sel.pc_func,
		    (p->pc_class << 16) | (p->pc_subclass << 8) | p->pc_progif,
		    (uint32_t)p->pc_subdevice << 16 | p->pc_subvendor,
		    (uint32_t)p->pc_device << 16 | p->pc_vendor, p->pc_revid,
		    p->pc_hdr);
	}
}

#ifndef HOST_TEST
DB_SHOW_COMMAND(pciregs, db_pci_dump)
{
	// A quit left over from an earlier command would end the listing before its first line.
	db_pager_quit = 0;
	db_setup_paging(db_simple_pager, &db_pager_quit, (int)db_lines_per_page);
	pci_dump_list(db_printf, &db_pager_quit);
}
#endif
