// PCI-PCI bridges ("pcib" on a PCI bus): bus numbers and windows, the
// "pci" bus behind, resource checks against the windows, configuration
// cycles, interrupt routing with the pin swizzle and MSI passed upward;
// and the bus number behind a chipset's host bridge.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"

// Drives a PCI-PCI bridge: attach reads its bus numbers and decode windows from configuration
// space into the softc, then adds a "pci" child numbered by the secondary bus. Later requests from
// behind the bridge are judged against that softc copy, not the registers, so it has to be filled
// before the child attaches. Resource requests are narrowed or refused here and then passed up,
// while configuration cycles, interrupt routing and MSI go to the bridge above, two levels up the
// device tree. With nested bridges each level repeats its step until a host bridge answers. A
// separate helper at the end finds the bus number behind known host bridge chips through a bare
// register reader.
static int pcib_probe(device_t dev)
{
	if ((pci_get_class(dev) == PCIC_BRIDGE &&
	     pci_get_subclass(dev) == PCIS_BRIDGE_PCI) ||
	    (pci_get_class(dev) == 0x0b && pci_get_subclass(dev) == 0x20)) {
		device_set_desc(dev, "PCI-PCI bridge");
		return -10000;
	}
	return ENXIO;
}

// A PCI-PCI bridge whose secondary bus a firmware table covers: the
// machine layer's bridge drivers differ only in the table and priority.
extern "C" int pcib_probe_covered(device_t dev, int (*covered)(int bus),
				  const char *desc, int result)
{
	// ENXIO means no match. On a match the caller's result becomes the probe priority, and newbus
	// picks the highest, so a result above -10000 beats the generic pcib_probe for the same
	// bridge.
	if (pci_get_class(dev) != PCIC_BRIDGE ||
	    pci_get_subclass(dev) != PCIS_BRIDGE_PCI)
		return ENXIO;
	int bus = (int)pci_read_config(dev, PCIR_SECBUS_1, 1);
	// Secondary bus 0 means no bus number has been programmed into the bridge, so the table is not
	// consulted for it.
	if (bus == 0 || !covered(bus))
		return ENXIO;
	device_set_desc(dev, desc);
	return result;
}

// The 8-bit registers hold address bits 15-12 in their high nibble. A low nibble of 1 announces
// 32-bit decoding, with bits 31-16 in the high register. Base 0xd1 with high half 0x0001 gives
// 0x1d000, and a 16-bit limit of 0xe0 gives 0xefff. The limit is the last port decoded, hence the
// OR with 0xfff.
static void pcib_read_io_window(device_t dev, struct pcib_softc *sc)
{
	uint32_t b = pci_read_config(dev, PCIR_IOBASEL_1, 1);
	uint32_t l = pci_read_config(dev, PCIR_IOLIMITL_1, 1);
	if ((b & 0xf) == 1)
		sc->io_base = ((pci_read_config(dev, PCIR_IOBASEH_1, 2) << 16) +
			       (b << 8)) & 0xfffff000;
	else
		sc->io_base = (b << 8) & 0xfffff000;
	if ((l & 0xf) == 1)
		sc->io_limit = ((pci_read_config(dev, PCIR_IOLIMITH_1, 2) << 16) +
				(l << 8)) | 0xfff;
	else
		sc->io_limit = (l << 8) | 0xfff;
}

// The registers hold address bits 31-20, so windows come in 1 MB steps: base and limit both 0xfeb0
// give 0xfeb00000-0xfebfffff. The low nibble of the prefetchable pair carries type bits, which the
// mask and the OR remove: limit 0xe7f1 becomes 0xe7ffffff. Just the low 32 bits of that window are
// kept.
static void pcib_read_mem_windows(device_t dev, struct pcib_softc *sc)
{
	sc->mem_base = (pci_read_config(dev, PCIR_MEMBASE_1, 2) << 16) &
		       0xfff00000;
	sc->mem_limit = (pci_read_config(dev, PCIR_MEMLIMIT_1, 2) << 16) |
			0xfffff;
	sc->pf_base = (pci_read_config(dev, PCIR_PMBASEL_1, 2) << 16) &
		      0xfff00000;
	sc->pf_limit = (pci_read_config(dev, PCIR_PMLIMITL_1, 2) << 16) |
		       0xfffff;
}

extern "C" void pcib_attach_common(device_t dev)
{
	struct pcib_softc *sc = (struct pcib_softc *)device_get_softc(dev);
	sc->dev = dev;
	sc->command = (uint16_t)pci_read_config(dev, PCIR_COMMAND, 1);
	sc->secondary_bus = (uint8_t)pci_read_config(dev, PCIR_SECBUS_1, 1);
	sc->subordinate_bus = (uint8_t)pci_read_config(dev, PCIR_SUBBUS_1, 1);
	sc->sec_status = (uint16_t)pci_read_config(dev, PCIR_SECSTAT_1, 2);
	sc->bridge_control = (uint16_t)pci_read_config(dev, PCIR_BRIDGECTL_1, 2);
	sc->sec_latency = (uint8_t)pci_read_config(dev, PCIR_SECLAT_1, 1);
	// Windows are read only if the command register enables that kind of decoding. Otherwise the
	// fields stay zero in a fresh softc, which window_open() takes as closed.
	if (sc->command & PCIM_CMD_PORTEN)
		pcib_read_io_window(dev, sc);
	if (sc->command & PCIM_CMD_MEMEN)
		pcib_read_mem_windows(dev, sc);
	uint32_t devid = pci_get_devid(dev);
	if (devid == 0x060513d7 || devid == 0x124b8086)
		sc->flags |= PCIB_SUBTRACTIVE;
	// This bridge reports its bus in register 0x41, and the value plus one replaces both bus
	// numbers read above: 0x00 gives bus 1. A reading of 0xff keeps the standard registers'
	// values. It has to happen before pcib_attach() numbers the child.
	if (devid == 0x12258086) {
		uint8_t busno = (uint8_t)pci_read_config(dev, 0x41, 1);
		if (busno != 0xff)
			sc->secondary_bus = sc->subordinate_bus =
			    (uint8_t)(busno + 1);
	}
	// The mask ignores bits 16-23, the low byte of the device ID, so one test covers a whole range
	// of devices. Programming interface 1 is the standard mark of a subtractive bridge.
	if ((devid & 0xff00ffff) == 0x24008086 || pci_get_progif(dev) == 1)
		sc->flags |= PCIB_SUBTRACTIVE;
	if (bootverbose) {
		device_printf(dev, "  secondary bus     %d\n", sc->secondary_bus);
		device_printf(dev, "  subordinate bus   %d\n",
			      sc->subordinate_bus);
		device_printf(dev, "  I/O decode        0x%x-0x%x\n", sc->io_base,
			      sc->io_limit);
		device_printf(dev, "  memory decode     0x%x-0x%x\n",
			      sc->mem_base, sc->mem_limit);
		device_printf(dev, "  prefetched decode 0x%x-0x%x\n",
			      sc->pf_base, sc->pf_limit);
		if (sc->flags & PCIB_SUBTRACTIVE)
			device_printf(dev, "  Subtractively decoded bridge.\n");
	}
}

extern "C" int pcib_attach(device_t dev)
{
	pcib_attach_common(dev);
	struct pcib_softc *sc = (struct pcib_softc *)device_get_softc(dev);
	// A bridge without a secondary bus number still attaches, but gets no child and so nothing
	// behind it is enumerated. bus_generic_attach() then probes the new "pci" bus, which may find
	// further bridges and recurse.
	if (sc->secondary_bus != 0 &&
	    device_add_child(dev, "pci", sc->secondary_bus) != nullptr)
		return bus_generic_attach(dev);
	return 0;
}

// The child bus learns its number here. It comes from the softc, so corrections made at attach or
// through pcib_write_ivar() are seen, which a fresh register read would miss.
extern "C" int pcib_read_ivar(device_t dev, device_t, int which,
			      uintptr_t *result)
{
	struct pcib_softc *sc = (struct pcib_softc *)device_get_softc(dev);
	if (which != PCIB_IVAR_BUS)
		return ENOENT;
	*result = sc->secondary_bus;
	return 0;
}

extern "C" int pcib_write_ivar(device_t dev, device_t, int which,
			       uintptr_t value)
{
	struct pcib_softc *sc = (struct pcib_softc *)device_get_softc(dev);
	if (which == PCIB_IVAR_BUS)
		sc->secondary_bus = (uint8_t)value;
	return ENOENT;
}

// A bridge closes a window by programming the base above the limit, as in 0xfff00000-0x000fffff.
// Base 0 also counts as closed, because registers left at zero would otherwise decode to a window
// such as 0-0xfff.
static bool window_open(uint32_t base, uint32_t limit)
{
	return base != 0 && base < limit;
}

extern "C" int pcib_is_io_open(struct pcib_softc *sc)
{
	return window_open(sc->io_base, sc->io_limit);
}

extern "C" int pcib_is_nonprefetch_open(struct pcib_softc *sc)
{
	return window_open(sc->mem_base, sc->mem_limit);
}

extern "C" int pcib_is_prefetch_open(struct pcib_softc *sc)
{
	return window_open(sc->pf_base, sc->pf_limit);
}

// Clips the range to the window in place. A range that misses the window ends up reversed, and
// callers depend on that to detect it: 0x100-0x1ff against 0xd000-0xdfff becomes 0xd000-0x1ff.
static void narrow(u_long *start, u_long *end, uint32_t base, uint32_t limit)
{
	if (*start < base)
		*start = base;
	if (*end > limit)
		*end = limit;
}

// Decides an I/O request against the window; false refuses it.
extern "C" int pcib_check_io(struct pcib_softc *sc, device_t child,
			     u_long *start, u_long *end)
{
	// With VGA forwarding enabled the bridge also passes the legacy VGA ports, wherever its window
	// lies.
	bool ok = (*start >= sc->io_base && *end <= sc->io_limit) ||
		  ((sc->bridge_control & PCIB_BCR_VGA_ENABLE) &&
		   ((*start >= 0x3b0 && *end <= 0x3bb) ||
		    (*start >= 0x3c0 && *end <= 0x3df)));
	// A subtractive bridge also forwards cycles nobody else claims, so a range outside the window
	// is acceptable. Only a request overhanging the window at both ends is narrowed: with a window
	// of 0xd000-0xdfff, 0-0xffffffff becomes the window, while 0x100-0x1ff passes unchanged.
	if (sc->flags & PCIB_SUBTRACTIVE) {
		if (*start < sc->io_base && *end > sc->io_limit)
			narrow(start, end, sc->io_base, sc->io_limit);
		ok = true;
	} else if (!ok) {
		narrow(start, end, sc->io_base, sc->io_limit);
		ok = *start < *end;
	}
	if (*end < *start) {
		device_printf(sc->dev, "ioport: end (%lx) < start (%lx)\n", *end,
			      *start);
		ok = false;
	}
	if (!ok) {
		device_printf(sc->dev,
			      "%s requested unsupported I/O range "
			      "0x%lx-0x%lx (decoding 0x%x-0x%x)\n",
			      device_get_nameunit(child), *start, *end,
			      sc->io_base, sc->io_limit);
		return 0;
	}
	if (bootverbose)
		device_printf(sc->dev,
			      "%s requested I/O range 0x%lx-0x%lx: in range\n",
			      device_get_nameunit(child), *start, *end);
	return 1;
}

static bool in_window(u_long start, u_long end, uint32_t base, uint32_t limit)
{
	return window_open(base, limit) && start >= base && end <= limit;
}

// Like pcib_check_io(), but with two windows to choose from. Returns 1 with *start and *end
// possibly narrowed, or 0 to refuse. The count is not seen here, so a narrowed range may still be
// too small for the request.
extern "C" int pcib_check_mem(struct pcib_softc *sc, device_t child,
			      u_long *start, u_long *end, u_int flags)
{
	// A range wholly inside either open window is accepted whatever its RF_PREFETCHABLE flag says;
	// the flag matters only when narrowing is needed. The last clause admits legacy VGA memory,
	// 0xa0000-0xbffff.
	bool ok = in_window(*start, *end, sc->mem_base, sc->mem_limit) ||
		  in_window(*start, *end, sc->pf_base, sc->pf_limit) ||
		  ((sc->bridge_control & PCIB_BCR_VGA_ENABLE) &&
		   *start > 0x9ffff && *end < 0xc0000);
	if (sc->flags & PCIB_SUBTRACTIVE) {
		// The windows are tried in turn, so a wildcard request is clipped to the first one. With
		// windows 0xfeb00000-0xfebfffff and 0xe0000000-0xe7ffffff, 0-0xffffffff becomes the first,
		// and the second test then fails because the start is already above 0xe0000000.
		if (*start < sc->mem_base && *end > sc->mem_limit)
			narrow(start, end, sc->mem_base, sc->mem_limit);
		if (*start < sc->pf_base && *end > sc->pf_limit)
			narrow(start, end, sc->pf_base, sc->pf_limit);
		ok = true;
	} else if (!ok) {
		// The request is narrowed only to the window matching its flag. A prefetchable request is
		// refused when the prefetchable window is closed, even if the other one is open.
		if ((flags & RF_PREFETCHABLE) && pcib_is_prefetch_open(sc)) {
			narrow(start, end, sc->pf_base, sc->pf_limit);
			ok = true;
		} else if (!(flags & RF_PREFETCHABLE) &&
			   pcib_is_nonprefetch_open(sc)) {
			narrow(start, end, sc->mem_base, sc->mem_limit);
			ok = true;
		}
	}
	// This catches requests that were reversed on entry and those narrow() reversed because they
	// miss the window, for which ok was already set above.
	if (*end < *start) {
		device_printf(sc->dev, "memory: end (%lx) < start (%lx)\n", *end,
			      *start);
		ok = false;
	}
	if (!ok) {
		if (bootverbose)
			device_printf(sc->dev,
				      "%s requested unsupported memory range "
				      "0x%lx-0x%lx (decoding 0x%x-0x%x, "
				      "0x%x-0x%x)\n",
				      device_get_nameunit(child), *start, *end,
				      sc->mem_base, sc->mem_limit, sc->pf_base,
				      sc->pf_limit);
		return 0;
	}
	if (bootverbose)
		device_printf(sc->dev,
			      "%s requested memory range 0x%lx-0x%lx: good\n",
			      device_get_nameunit(child), *start, *end);
	return 1;
}

// The checks modify the local start and end, so the parent is asked for the narrowed range.
// Resource types other than ports and memory go up unchecked.
extern "C" struct resource *pcib_alloc_resource(device_t dev, device_t child,
						int type, int *rid,
						u_long start, u_long end,
						u_long count, u_int flags)
{
	struct pcib_softc *sc = (struct pcib_softc *)device_get_softc(dev);
	if (type == SYS_RES_IOPORT && pcib_is_io_open(sc)) {
		if (!pcib_check_io(sc, child, &start, &end))
			return nullptr;
	} else if (type == SYS_RES_MEMORY) {
		if (!pcib_check_mem(sc, child, &start, &end, flags))
			return nullptr;
	}
	return bus_generic_alloc_resource(dev, child, type, rid, start, end,
					  count, flags);
}

extern "C" int pcib_maxslots(device_t)
{
	return PCI_SLOTMAX;
}

// The parent of dev is the PCI bus it sits on, and the parent of that is the bridge above. Bus,
// slot and function pass through unchanged because b is a system-wide bus number, not one relative
// to this bridge.
extern "C" uint32_t pcib_read_config(device_t dev, u_int b, u_int s, u_int f,
				     u_int reg, int width)
{
	return PCIB_READ_CONFIG(device_get_parent(device_get_parent(dev)), b, s,
				f, reg, width);
}

extern "C" void pcib_write_config(device_t dev, u_int b, u_int s, u_int f,
				  u_int reg, uint32_t val, int width)
{
	PCIB_WRITE_CONFIG(device_get_parent(device_get_parent(dev)), b, s, f,
			  reg, val, width);
}

// Pins count from 1 (INTA) to 4 (INTD), so the sum is made zero-based for the modulo and then
// raised again. Slot 3 with INTB gives ((3 + 2 - 1) & 3) + 1 = 1, INTA. Slot 0 keeps its pin.
extern "C" int pcib_swizzle(int slot, int pin)
{
	return ((slot + pin - 1) & 3) + 1;
}

extern "C" int pcib_route_interrupt(device_t pcib, device_t dev, int pin)
{
	int parent_intpin = pcib_swizzle(pci_get_slot(dev), pin);
	device_t bus = device_get_parent(pcib);
	// The bridge passes itself as the device, so the next bridge up swizzles with this bridge's
	// slot and the pin computed here. Passing dev instead would apply the wrong slot.
	int intnum = PCIB_ROUTE_INTERRUPT(device_get_parent(bus), pcib,
					  parent_intpin);
	// An answer of 255 stands for no route and is returned without a message. The message names
	// the device's own pin, not the swizzled one.
	if (intnum != 255 && bootverbose)
		device_printf(pcib, "slot %d INT%c is routed to irq %d\n",
			      pci_get_slot(dev), 'A' + pin - 1, intnum);
	return intnum;
}

// Unlike a routed pin, dev goes up unchanged, since a message needs no swizzle. PCIB_DISABLE_MSI
// on this bridge stops the request before anything is allocated above, and so covers every device
// behind it.
extern "C" int pcib_alloc_msi(device_t pcib, device_t dev, int count,
			      int maxcount, int *irqs)
{
	struct pcib_softc *sc = (struct pcib_softc *)device_get_softc(pcib);
	if (sc->flags & PCIB_DISABLE_MSI)
		return ENXIO;
	device_t bus = device_get_parent(pcib);
	return PCIB_ALLOC_MSI(device_get_parent(bus), dev, count, maxcount,
			      irqs);
}

extern "C" int pcib_release_msi(device_t pcib, device_t dev, int count,
				int *irqs)
{
	device_t bus = device_get_parent(pcib);
	return PCIB_RELEASE_MSI(device_get_parent(bus), dev, count, irqs);
}

extern "C" int pcib_map_msi(device_t pcib, device_t dev, int irq,
			    uint64_t *addr, uint32_t *data)
{
	device_t bus = device_get_parent(pcib);
	return PCIB_MAP_MSI(device_get_parent(bus), dev, irq, addr, data);
}

// The entry with null fields ends the table. The class below gives the softc size, from which
// newbus allocates the structure that device_get_softc() returns.
static kobj_method_t pcib_methods[] = {
    KOBJMETHOD(device_probe, pcib_probe),
    KOBJMETHOD(pcib_route_interrupt, pcib_route_interrupt),
    PCIB_BRIDGE_METHODS,
    {nullptr, nullptr}};

struct kobj_class pcib_driver = {
    "pcib", pcib_methods, sizeof(struct pcib_softc), nullptr, 0, nullptr};
devclass_t pcib_devclass;

// Registered under "pci", while pcib_attach() adds a "pci" child; this mutual nesting lets bridges
// behind bridges be found.
DRIVER_MODULE(pcib, pci, pcib_driver, pcib_devclass, nullptr, nullptr);

// Works from a reader function, so no device_t is needed. Returns 1 for a chip listed here and 0
// for others, in which case *busnum is not written.
extern "C" int host_pcib_get_busno(pci_read_config_fn *read, int bus, int slot,
				   int func, uint8_t *busnum)
{
	// The 4-byte read has the vendor in the low half and the device in the high half, so
	// 0x12258086 is device 0x1225 of vendor 0x8086.
	uint32_t id = read(bus, slot, func, PCIR_DEVVENDOR, 4);
	switch (id) {
	case 0x00051166: case 0x00061166: case 0x00081166: case 0x00091166:
	case 0x00101166: case 0x00111166: case 0x00171166: case 0x01011166:
	case 0x02011166: case 0x010f1014: case 0x03021014:
		*busnum = (uint8_t)read(bus, slot, func, 0x44, 1);
		return 1;
	case 0x12258086:
		*busnum = (uint8_t)bus;
		return 1;
	case 0x60100e11:
		*busnum = (uint8_t)read(bus, slot, func, 0xc8, 1);
		return 1;
	case 0x84c48086:
		*busnum = (uint8_t)read(bus, slot, func, 0x4a, 1);
		return 1;
	case 0x84cb8086:
		// The bus numbers for these slots are kept in registers of slot 0x10 on the same bus, not
		// in the function being asked about. Slots 0x13 and 0x15 add one to the register: 2 in
		// 0xd1 gives bus 3.
		switch (slot) {
		case 0x12:
			*busnum = (uint8_t)read(bus, 0x10, func, 0xd0, 1);
			break;
		case 0x13:
			*busnum = (uint8_t)(read(bus, 0x10, func, 0xd1, 1) + 1);
			break;
		case 0x14:
			*busnum = (uint8_t)read(bus, 0x10, func, 0xd3, 1);
			break;
		case 0x15:
			*busnum = (uint8_t)(read(bus, 0x10, func, 0xd4, 1) + 1);
			break;
		}
		return 1;
	}
	return 0;
}
