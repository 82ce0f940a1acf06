// Resources of PCI functions: BAR sizing at enumeration, the legacy ATA
// ranges, extra BARs of a few chipsets, the legacy interrupt, allocation
// for children with lazy BAR allocation, and deleting a resource.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"

// Sizes a function's BARs, reserves their address ranges and keeps what it learns in the resource
// list of the child's record, reached through its ivars. At enumeration pci_add_resources runs
// pci_add_map over the BARs, or pci_ata_maps for an IDE controller, and routes the interrupt. A
// BAR skipped there gets no list entry, and that absence makes pci_alloc_resource size and place
// it through pci_alloc_map when a driver asks. The list entry, the BAR register and the cached irq
// describe one state, so a change to one has to be carried to the others.
#define DINFO(child) ((struct pci_devinfo *)device_get_ivars(child))

struct pci_quirk {
	uint32_t devid;   // vendor | device << 16
	int type;
	// For PCI_QUIRK_MAP_REG, the config offset of a register to be sized like a BAR.
	int arg1;
	int arg2;
};
static_assert(sizeof(struct pci_quirk) == 16);
#define PCI_QUIRK_MAP_REG 1

// The walk in pci_add_resources stops at devid 0, so the zero row must stay last.
static const struct pci_quirk pci_quirks[] = {
    {0x71138086, PCI_QUIRK_MAP_REG, 0x90, 0},
    {0x719b8086, PCI_QUIRK_MAP_REG, 0x90, 0},
    {0x02001166, PCI_QUIRK_MAP_REG, 0x90, 0},
    {0, 0, 0, 0}};

// Returns how many BAR slots the register takes, 2 for a 64-bit BAR and 1 otherwise, even when
// nothing is reserved: pci_add_resources advances its index by it.
extern "C" int pci_add_map(device_t pcib, device_t bus, device_t dev, int b,
			   int s, int f, int reg, struct resource_list *rl,
			   int force, int prefetch)
{
	uint32_t map = PCIB_READ_CONFIG(pcib, b, s, f, reg, 4);
	// Address bits the device does not decode keep their value when ones are written, which
	// reveals the size. The old value goes back at once, as the BAR claims a bogus address in
	// between.
	PCIB_WRITE_CONFIG(pcib, b, s, f, reg, 0xffffffff, 4);
	uint32_t testval = PCIB_READ_CONFIG(pcib, b, s, f, reg, 4);
	PCIB_WRITE_CONFIG(pcib, b, s, f, reg, map, 4);
	int mtype = pci_maptype(map);
	if (bootverbose)
		printf("%s at %02x.%02x.%02x reg %x, map %x, type %x\n",
		       "pci_add_map", b, s, f, reg, map, mtype);
	int type = (mtype & 1) ? SYS_RES_MEMORY : SYS_RES_IOPORT;
	if ((mtype & 5) == 0)
		printf("Error at %02x.%02x.%02x reg %x, wrong bar type.  map "
		       "%x, type %x\n",
		       b, s, f, reg, map, mtype);
	int ln2size = pci_mapsize(testval);
	int ln2range = pci_maprange(testval);
	int barlen = ln2range == 64 ? 2 : 1;
	// Not a usable BAR: both low bits set, a memory range under 16 bytes or a port range under 4.
	if ((testval & 3) == 3 ||
	    (type == SYS_RES_MEMORY && ln2size <= 3) ||
	    (type == SYS_RES_IOPORT && ln2size <= 1))
		return barlen;
	uint64_t base = pci_mapbase(map);
	// Only the low half was probed with ones; the high half is just read, to complete the address.
	if (ln2range == 64)
		base |= (uint64_t)PCIB_READ_CONFIG(pcib, b, s, f, reg + 4, 4)
			<< 32;
	uint16_t cmd = (uint16_t)PCIB_READ_CONFIG(pcib, b, s, f, PCIR_COMMAND, 2);
	uint16_t decode = type == SYS_RES_IOPORT ? PCIM_CMD_PORTEN : PCIM_CMD_MEMEN;
	if (bootverbose)
		printf("\tmap[%02x]: type %x, range %2d, base %08x, size %2d%s",
		       reg, mtype, ln2range, (uint32_t)base, ln2size,
		       (cmd & decode) ? ", enabled\n"
		       : type == SYS_RES_IOPORT ? ", port disabled\n"
						: ", memory disabled\n");
	// Without force, a BAR with no address, or one the probe did not change, is left for
	// pci_alloc_map.
	if (!force && (base == 0 || testval == map))
		return barlen;
	// Decoding that is off is turned on only if pci_enable_io_modes allows it; force does not
	// override this.
	if ((cmd & decode) == 0) {
		if (!pci_enable_io_modes)
			return barlen;
		PCIB_WRITE_CONFIG(pcib, b, s, f, PCIR_COMMAND, cmd | decode, 2);
	}
	u_long count = 1ul << ln2size;
	u_long start = 0, end = ~0ul;
	// A 64-bit BAR the firmware put above 4 GB is out of this kernel's
	// reach (its start would be cut to the low half): it is placed anew,
	// as an unassigned one is.
	bool reachable = (base >> 32) == 0;
	// An address already assigned is requested exactly: base 0xfebf0000 with ln2size 12 gives
	// count 0x1000 and end 0xfebf0fff. Otherwise the range stays 0 to ~0 and any place will do.
	if (base != 0 && reachable && base != pci_mapbase(testval)) {
		start = (u_long)base;
		end = (u_long)base + count - 1;
	}
	// resource_list_alloc works from the list entry, so the entry is added before it. If the
	// allocation fails the entry stays, without a resource, and the BAR keeps its old value.
	resource_list_add(rl, type, reg, start, end, count);
	int rid = reg;
	struct resource *res = resource_list_alloc(
	    rl, bus, dev, type, &rid, start, end, count,
	    prefetch ? RF_PREFETCHABLE : 0);
	if (res != nullptr) {
		pci_write_config(dev, reg, (uint32_t)rman_get_start(res), 4);
		// The start granted fits the low register, so a stale high half would move the BAR
		// elsewhere.
		if (ln2range == 64)
			pci_write_config(dev, reg + 4, 0, 4);
	}
	return barlen;
}

// A legacy ATA channel's fixed range, taken at once.
static void pci_ata_legacy(device_t bus, device_t dev,
			   struct resource_list *rl, int rid, u_long start,
			   u_long count)
{
	resource_list_add(rl, SYS_RES_IOPORT, rid, start, start + count - 1,
			  count);
	resource_list_alloc(rl, bus, dev, SYS_RES_IOPORT, &rid, start,
			    start + count - 1, count, 0);
}

// Each channel is either in native mode, using two BARs of its own, or in legacy mode at fixed
// ports; BARs 4 and 5 are probed in both cases.
static void pci_ata_maps(device_t pcib, device_t bus, device_t dev, int b,
			 int s, int f, struct resource_list *rl, int force,
			 uint32_t prefetchmask)
{
	uint8_t progif = (uint8_t)PCIB_READ_CONFIG(pcib, b, s, f, PCIR_PROGIF, 1);
	static const struct {
		// Set in the programming interface byte when the channel uses its BARs.
		uint8_t bit;
		u_long cmd, ctl;
		int reg;
	} ch[2] = {{PCIP_STORAGE_IDE_MODEPRIM, 0x1f0, 0x3f6, PCIR_BAR(0)},
		   {PCIP_STORAGE_IDE_MODESEC, 0x170, 0x376, PCIR_BAR(2)}};
	for (int i = 0; i < 2; i++) {
		int reg = ch[i].reg;
		if (progif & ch[i].bit) {
			// Mask bit 2 * i + j is the BAR number: the second BAR of channel 1 is bit 3.
			for (int j = 0; j < 2; j++)
				pci_add_map(pcib, bus, dev, b, s, f, reg + 4 * j,
					    rl, force,
					    prefetchmask & (1u << (2 * i + j)));
		} else {
			// Eight command ports, 0x1f0 to 0x1f7 on the primary channel, and one control port,
			// 0x3f6, listed under the rids the BARs would have had.
			pci_ata_legacy(bus, dev, rl, reg, ch[i].cmd, 8);
			pci_ata_legacy(bus, dev, rl, reg + 4, ch[i].ctl, 1);
		}
	}
	pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(4), rl, force,
		    prefetchmask & (1u << 4));
	pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(5), rl, force,
		    prefetchmask & (1u << 5));
}

// Bit i of prefetchmask marks BAR i as prefetchable; force is handed on to pci_add_map.
extern "C" void pci_add_resources(device_t bus, device_t dev, int force,
				  uint32_t prefetchmask)
{
	device_t pcib = device_get_parent(bus);
	struct pci_devinfo *dinfo = DINFO(dev);
	struct pci_cfg *cfg = &dinfo->cfg;
	struct resource_list *rl = &dinfo->resources;
	int b = cfg->bus, s = cfg->slot, f = cfg->func;
	if (cfg->baseclass == PCIC_STORAGE && cfg->subclass == PCIS_STORAGE_IDE &&
	    (cfg->prog_if & PCIP_STORAGE_IDE_MASTERDEV)) {
		pci_ata_maps(pcib, bus, dev, b, s, f, rl, force, prefetchmask);
	} else {
		// A 64-bit BAR at index 0 returns 2, so index 1, its upper half, is never probed as a BAR.
		for (int i = 0; i < cfg->bar_count;)
			i += pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(i),
					 rl, force, prefetchmask & (1u << i));
	}
	uint32_t devid = (uint32_t)cfg->device << 16 | cfg->vendor;
	for (const struct pci_quirk *q = pci_quirks; q->devid != 0; q++) {
		if (q->devid == devid && q->type == PCI_QUIRK_MAP_REG)
			pci_add_map(pcib, bus, dev, b, s, f, q->arg1, rl, force,
				    0);
	}
	// An irq of 255 means none was set; routing then waits until a driver asks for rid 0.
	if (cfg->intpin > 0 && PCI_INTERRUPT_VALID(cfg->irq))
		pci_assign_interrupt(bus, dev, 1);
}

// Picks the irq in a fixed order: a valid tunable, then the routed one, then the cached one. With
// force_route 0 a valid cached irq spares the routing call.
extern "C" void pci_assign_interrupt(device_t bus, device_t dev,
				     int force_route)
{
	struct pci_devinfo *dinfo = DINFO(dev);
	struct pci_cfg *cfg = &dinfo->cfg;
	if (cfg->intpin == 0)
		return;
	char tunable_name[64];
	int irq = PCI_INVALID_IRQ;
	// Pin 1 becomes 'A': bus 0, slot 5 reads hw.pci0.5.INTA.irq.
	snprintf(tunable_name, sizeof(tunable_name), "hw.pci%d.%d.INT%c.irq",
		 cfg->bus, cfg->slot, cfg->intpin + 'A' - 1);
	// Only 1 to 254 count as an override; other values fall through to routing.
	if (TUNABLE_INT_FETCH(tunable_name, &irq) && (irq >= 255 || irq <= 0))
		irq = PCI_INVALID_IRQ;
	if (!PCI_INTERRUPT_VALID(irq) &&
	    (force_route || !PCI_INTERRUPT_VALID(cfg->irq)))
		irq = PCI_ASSIGN_INTERRUPT(bus, dev);
	if (!PCI_INTERRUPT_VALID(irq))
		irq = cfg->irq;
	if (!PCI_INTERRUPT_VALID(irq))
		return;
	// Cache and interrupt line register are changed together, so later readers of either agree.
	if (irq != cfg->irq) {
		cfg->irq = (uint8_t)irq;
		pci_write_config(dev, PCIR_INTLINE, (uint32_t)irq, 1);
	}
	resource_list_add(&dinfo->resources, SYS_RES_IRQ, 0, (u_long)irq,
			  (u_long)irq, 1);
}

extern "C" int pci_assign_interrupt_method(device_t dev, device_t child)
{
	return PCIB_ROUTE_INTERRUPT(device_get_parent(dev), child,
				    DINFO(child)->cfg.intpin);
}

// Sizes a BAR the enumeration skipped and allocates it now.
extern "C" struct resource *pci_alloc_map(device_t dev, device_t child,
					  int type, int *rid, u_long start,
					  u_long end, u_long count,
					  u_int flags)
{
	struct pci_devinfo *dinfo = DINFO(child);
	struct resource_list *rl = &dinfo->resources;
	struct resource *res = nullptr;
	// Kept for the exit path, which puts it back if no range is obtained.
	uint32_t map = pci_read_config(child, *rid, 4);
	pci_write_config(child, *rid, 0xffffffff, 4);
	uint32_t testval = pci_read_config(child, *rid, 4);
	// No address bit took the ones, so there is no BAR to place.
	if (pci_mapbase(testval) == 0)
		goto out;
	if (pci_maptype(testval) & 1) {
		if (type != SYS_RES_MEMORY) {
			if (bootverbose)
				device_printf(dev,
					      "child %s requested type %d for "
					      "rid %#x, but the BAR says it is "
					      "an memio\n",
					      device_get_nameunit(child), type,
					      *rid);
			goto out;
		}
	} else if (type != SYS_RES_IOPORT) {
		if (bootverbose)
			device_printf(dev,
				      "child %s requested type %d for rid %#x,"
				      " but the BAR says it is an ioport\n",
				      device_get_nameunit(child), type, *rid);
		goto out;
	}
	{
		int mapsize = pci_mapsize(testval);
		// The BAR's real size replaces the caller's count, since the device decodes all of it.
		count = 1ul << mapsize;
		// A BAR can only sit at a multiple of its size, so a weaker alignment is raised: mapsize
		// 12 demands 4096 bytes.
		if (RF_ALIGNMENT(flags) < (u_int)mapsize)
			flags = (flags & ~RF_ALIGNMENT_MASK) |
				RF_ALIGNMENT_LOG2(mapsize);
		res = BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type,
					 rid, start, end, count, flags);
		if (res == nullptr) {
			device_printf(child,
				      "%#lx bytes of rid %#x res %d failed "
				      "(%#lx, %#lx).\n",
				      count, *rid, type, start, end);
			goto out;
		}
		// Added only after success: a failed attempt leaves no entry, and the next request sizes
		// the BAR again.
		resource_list_add(rl, type, *rid, start, end, count);
		struct resource_list_entry *rle =
		    resource_list_find(rl, type, *rid);
		if (rle == nullptr)
			panic("pci_alloc_map: unexpectedly can't find resource.");
		rle->res = res;
		// The entry was added with the caller's window; it must hold the range really granted.
		rle->start = rman_get_start(res);
		rle->end = rman_get_end(res);
		rle->count = count;
		if (bootverbose)
			device_printf(child,
				      "Lazy allocation of %#lx bytes rid %#x "
				      "type %d at %#lx\n",
				      count, *rid, type, rman_get_start(res));
		map = (uint32_t)rman_get_start(res);
	}
out:
	// Every path ends here, as the register still holds the probe's ones. It gets the new address,
	// or its old value on failure.
	pci_write_config(child, *rid, map, 4);
	return res;
}

extern "C" struct resource *pci_alloc_resource(device_t dev, device_t child,
					       int type, int *rid,
					       u_long start, u_long end,
					       u_long count, u_int flags)
{
	// A request from deeper in the tree has no record here and goes up unchanged.
	if (device_get_parent(child) != dev)
		return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type,
					  rid, start, end, count, flags);
	struct pci_devinfo *dinfo = DINFO(child);
	struct pci_cfg *cfg = &dinfo->cfg;
	struct resource_list *rl = &dinfo->resources;
	switch (type) {
	case SYS_RES_IRQ:
		// While MSI messages are allocated, the legacy interrupt at rid 0 is refused.
		if (*rid == 0 && cfg->msi_allocated > 0)
			return nullptr;
		if (*rid == 0 && !PCI_INTERRUPT_VALID(cfg->irq) &&
		    cfg->intpin != 0)
			pci_assign_interrupt(dev, child, 0);
		break;
	case SYS_RES_IOPORT:
	case SYS_RES_MEMORY:
		if (*rid < PCIR_BAR(cfg->bar_count)) {
			// Decoding for the space is enabled before the range is handed out; if that fails, so
			// does the request.
			if (PCI_ENABLE_IO(dev, child, type) != 0)
				return nullptr;
			if (resource_list_find(rl, type, *rid) == nullptr)
				return pci_alloc_map(dev, child, type, rid,
						     start, end, count, flags);
		}
		break;
	}
	struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
	// Already reserved, usually at enumeration: the caller gets that range whatever start, end and
	// count it passed. A failed activation returns null but leaves the reservation in the entry.
	if (rle != nullptr && rle->res != nullptr) {
		if (bootverbose)
			device_printf(child,
				      "Reserved %#lx bytes for rid %#x type %d "
				      "at %#lx\n",
				      rman_get_size(rle->res), *rid, type,
				      rman_get_start(rle->res));
		if ((flags & RF_ACTIVE) &&
		    bus_activate_resource(child, type, *rid, rle->res) != 0)
			return nullptr;
		return rle->res;
	}
	return resource_list_alloc(rl, dev, child, type, rid, start, end, count,
				   flags);
}

extern "C" void pci_delete_resource(device_t dev, device_t child, int type,
				    int rid)
{
	if (device_get_parent(child) != dev)
		return;
	struct resource_list *rl = &DINFO(child)->resources;
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		return;
	if (rle->res != nullptr) {
		// Deletion goes on only if the bus itself holds the range and it is inactive.
		if (rman_get_device(rle->res) != dev ||
		    (rman_get_flags(rle->res) & RF_ACTIVE)) {
			device_printf(dev,
				      "delete_resource: Resource still owned "
				      "by child, oops. (type=%d, rid=%d, "
				      "addr=%lx)\n",
				      rle->type, rle->rid,
				      rman_get_start(rle->res));
			return;
		}
		// The BAR is cleared before the release, so the device no longer claims an address that
		// may go to another.
		if (type == SYS_RES_IOPORT || type == SYS_RES_MEMORY)
			pci_write_config(child, rid, 0, 4);
		bus_release_resource(dev, type, rid, rle->res);
		// resource_list_delete panics on an entry that still holds a resource.
		rle->res = nullptr;
	}
	resource_list_delete(rl, type, rid);
	pci_write_config(child, rid, 0, 4);
	BUS_DELETE_RESOURCE(device_get_parent(dev), child, type, rid);
}
