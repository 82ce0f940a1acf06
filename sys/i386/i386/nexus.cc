// The root of the machine's device tree: the four resource spaces, memory
// mappings of memory resources and the connection of interrupt handlers.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/bus_sim.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pmap.h"
#include "i386/include/pmap_consts.h"

MALLOC_DEFINE(M_NEXUSDEV, "nexusdev", "Nexus device");

#define I386_BUS_SPACE_IO 0
#define I386_BUS_SPACE_MEM 1
// Highest line handled, inclusive.
#define NEXUS_MAX_IRQ 254

// Instance variables of a direct child of the nexus. The resource list records what the child was
// assigned, and default allocations are answered from it.
struct nexus_device {
	struct resource_list nx_resources;
};

// Valid only for devices whose instance variables the nexus set itself. For a device further down
// the tree the same pointer has another type, so check the parent first.
#define DEVTONX(dev) ((struct nexus_device *)device_get_ivars(dev))

extern "C" {
struct rman irq_rman, drq_rman, port_rman, mem_rman;
}

// Sets up the four resource managers before children can allocate from them. Interrupt sources
// have to be registered by then, because lines without one are left out. A failure panics, as no
// device could get resources afterwards.
static int nexus_probe(device_t dev)
{
	device_quiet(dev);

	irq_rman.rm_start = 0;
	irq_rman.rm_end = NEXUS_MAX_IRQ;
	irq_rman.rm_type = RMAN_ARRAY;
	irq_rman.rm_descr = "Interrupt request lines";
	if (rman_init(&irq_rman))
		panic("nexus_probe irq_rman");
	// Only lines with a registered source, one region per run of them.
	int run = -1;
	for (int irq = 0; irq <= NEXUS_MAX_IRQ + 1; irq++) {
		bool have = irq <= NEXUS_MAX_IRQ && intr_lookup_source(irq) != nullptr;
		if (have && run < 0)
			run = irq;
		if (!have && run >= 0) {
			if (rman_manage_region(&irq_rman, (u_long)run,
					       (u_long)irq - 1))
				panic("nexus_probe irq_rman add");
			run = -1;
		}
	}

	drq_rman.rm_start = 0;
	drq_rman.rm_end = 7;
	drq_rman.rm_type = RMAN_ARRAY;
	drq_rman.rm_descr = "DMA request lines";
	if (rman_init(&drq_rman) || rman_manage_region(&drq_rman, 0, 7))
		panic("nexus_probe drq_rman");

	port_rman.rm_start = 0;
	port_rman.rm_end = 0xffff;
	port_rman.rm_type = RMAN_ARRAY;
	port_rman.rm_descr = "I/O ports";
	if (rman_init(&port_rman) || rman_manage_region(&port_rman, 0, 0xffff))
		panic("nexus_probe port_rman");

	mem_rman.rm_start = 0;
	mem_rman.rm_end = ~0ul;
	mem_rman.rm_type = RMAN_ARRAY;
	mem_rman.rm_descr = "I/O memory addresses";
	if (rman_init(&mem_rman) || rman_manage_region(&mem_rman, 0, ~0ul))
		panic("nexus_probe mem_rman");
	return 0;
}

static int nexus_attach(device_t dev)
{
	// Probing lets the drivers add their children first. Attaching then works on the children that
	// exist.
	bus_generic_probe(dev);
	bus_generic_attach(dev);
	return 0;
}

static int nexus_print_child(device_t bus, device_t child)
{
	struct nexus_device *ndev = DEVTONX(child);
	int retval = bus_print_child_header(bus, child);
	if (ndev != nullptr) {
		struct resource_list *rl = &ndev->nx_resources;
		if (STAILQ_FIRST(rl) != nullptr)
			retval += printf(" at");
		retval += resource_list_print_type(rl, "port", SYS_RES_IOPORT,
						   "%#lx");
		retval += resource_list_print_type(rl, "iomem", SYS_RES_MEMORY,
						   "%#lx");
		retval += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
	}
	if (device_get_flags(child))
		retval += printf(" flags %#x", device_get_flags(child));
	retval += printf(" on motherboard\n");
	return retval;
}

static device_t nexus_add_child(device_t bus, int order, const char *name,
				int unit)
{
	struct nexus_device *ndev = (struct nexus_device *)malloc(
	    sizeof(*ndev), M_NEXUSDEV, M_NOWAIT | M_ZERO);
	// M_NOWAIT allows the allocation to fail, so null has to be handled.
	if (ndev == nullptr)
		return nullptr;
	resource_list_init(&ndev->nx_resources);
	device_t child = device_add_child_ordered(bus, order, name, unit);
	if (child == nullptr) {
		// The child owns the structure only once device_set_ivars has run. Until then it must be
		// freed here.
		free(ndev, M_NEXUSDEV);
		return nullptr;
	}
	device_set_ivars(child, ndev);
	return child;
}

static struct rman *nexus_rman(int type)
{
	switch (type) {
	case SYS_RES_IRQ:
		return &irq_rman;
	case SYS_RES_DRQ:
		return &drq_rman;
	case SYS_RES_IOPORT:
		return &port_rman;
	case SYS_RES_MEMORY:
		return &mem_rman;
	default:
		return nullptr;
	}
}

static struct resource *nexus_alloc_resource(device_t bus, device_t child,
					     int type, int *rid, u_long start,
					     u_long end, u_long count,
					     u_int flags)
{
	// Remembered separately because the flag is removed before the reservation. Activation needs
	// the bus tag, which can be set only once the range is known.
	int needactivate = flags & RF_ACTIVE;

	// The full range with a count of 1 is the request for "whatever was assigned". It is replaced
	// by the range recorded in the child's list under this type and rid, and fails if there is
	// none.
	if (start == 0ul && end == ~0ul && count == 1) {
		// Only the root bus's own children have a list here.
		if (device_get_parent(child) != bus || DEVTONX(child) == nullptr)
			return nullptr;
		struct resource_list_entry *rle = resource_list_find(
		    &DEVTONX(child)->nx_resources, type, *rid);
		if (rle == nullptr)
			return nullptr;
		start = rle->start;
		end = rle->end;
		count = rle->count;
	}
	flags &= ~RF_ACTIVE;

	struct rman *rm = nexus_rman(type);
	if (rm == nullptr)
		return nullptr;
	struct resource *rv = rman_reserve_resource(rm, start, end, count,
						    flags, child);
	if (rv == nullptr)
		return nullptr;
	rman_set_rid(rv, *rid);
	// A negative result means that no register model covers the range and the ordinary tags apply.
	int sim = bus_sim_tag(type, rman_get_start(rv), rman_get_size(rv));
	if (sim >= 0) {
		// A register model answers here: the handle is the bus address.
		rman_set_bustag(rv, (bus_space_tag_t)sim);
		rman_set_bushandle(rv, (bus_space_handle_t)rman_get_start(rv));
	} else if (type == SYS_RES_MEMORY) {
		// No handle yet: for memory it is the virtual address, which exists only after activation.
		rman_set_bustag(rv, I386_BUS_SPACE_MEM);
	} else if (type == SYS_RES_IOPORT) {
		rman_set_bustag(rv, I386_BUS_SPACE_IO);
		rman_set_bushandle(rv, (bus_space_handle_t)rman_get_start(rv));
	}
	if (needactivate) {
		if (bus_activate_resource(child, type, *rid, rv)) {
			// The caller gets no pointer on failure, so the reservation must be given back here or
			// the range would stay taken.
			rman_release_resource(rv);
			return nullptr;
		}
	}
	return rv;
}

static int nexus_activate_resource(device_t, device_t, int type, int,
				   struct resource *r)
{
	// Modelled memory gets a shadow address instead of a mapping. Its tag also keeps it out of the
	// branch below.
	if (rman_get_bustag(r) == I386_BUS_SPACE_SIM_MEM)
		rman_set_virtual(r, bus_sim_shadow(type, rman_get_start(r)));
	if (type == SYS_RES_MEMORY && rman_get_bustag(r) == I386_BUS_SPACE_MEM) {
		vm_paddr_t paddr = (vm_paddr_t)rman_get_start(r);
		char *vaddr;
		if (rman_get_end(r) > 0xfffff) {
			// Mappings start on a page boundary. For address 0xfebf1234 and size 0x100 the offset
			// is 0x234, so 0x334 bytes are mapped from 0xfebf1000 and the offset is added back to
			// the result.
			vm_offset_t poffs = paddr & PAGE_MASK;
			vaddr = (char *)pmap_mapdev(paddr - poffs,
						    rman_get_size(r) + poffs) +
				poffs;
		} else {
			// Low memory has its fixed kernel mapping.
			vaddr = (char *)(uintptr_t)(KERNBASE + paddr);
		}
		rman_set_virtual(r, vaddr);
		rman_set_bushandle(r, (bus_space_handle_t)(uintptr_t)vaddr);
	}
	return rman_activate_resource(r);
}

// Undoes the activation according to how the address was obtained. Memory ending at or below
// 0xfffff keeps its fixed mapping and is not unmapped. Clearing the address keeps a second call
// from unmapping again.
static int nexus_deactivate_resource(device_t, device_t, int type, int,
				     struct resource *r)
{
	if (rman_get_bustag(r) == I386_BUS_SPACE_SIM_MEM)
		rman_set_virtual(r, nullptr);
	else if (type == SYS_RES_MEMORY && rman_get_end(r) > 0xfffff &&
		 rman_get_virtual(r) != nullptr) {
		pmap_unmapdev((vm_offset_t)rman_get_virtual(r), rman_get_size(r));
		rman_set_virtual(r, nullptr);
	}
	return rman_deactivate_resource(r);
}

static int nexus_release_resource(device_t, device_t child, int type, int rid,
				  struct resource *r)
{
	// An active resource has to lose its mapping before its range can be handed to someone else.
	// If deactivation fails, the resource stays reserved.
	if (rman_get_flags(r) & RF_ACTIVE) {
		int error = bus_deactivate_resource(child, type, rid, r);
		if (error)
			return error;
	}
	return rman_release_resource(r);
}

static int nexus_setup_intr(device_t, device_t child, struct resource *irq,
			    int flags, driver_intr_t *intr, void *arg,
			    void **cookiep)
{
	if (irq == nullptr)
		panic("nexus_setup_intr: NULL irq resource!");
	*cookiep = nullptr;
	// A line that was not allocated as shareable must not get a second handler, so the handler is
	// registered as exclusive.
	if ((rman_get_flags(irq) & RF_SHAREABLE) == 0)
		flags |= INTR_EXCL;
	// The line is activated before the handler is added, and on failure the cookie stays null.
	int error = rman_activate_resource(irq);
	if (error)
		return error;
	return intr_add_handler(device_get_nameunit(child),
				(int)rman_get_start(irq), intr, arg, flags,
				cookiep);
}

static int nexus_teardown_intr(device_t, device_t, struct resource *,
			       void *ih)
{
	// The cookie from the setup identifies the handler, so the resource itself is not needed.
	return intr_remove_handler(ih);
}

static int nexus_config_intr(device_t, int irq, int trig, int pol)
{
	return intr_config_intr(irq, trig, pol);
}

static struct resource_list *nexus_get_reslist(device_t, device_t child)
{
	struct nexus_device *ndev = DEVTONX(child);
	// Null for a child without instance variables, so callers must be ready for it.
	return ndev != nullptr ? &ndev->nx_resources : nullptr;
}

static int nexus_set_resource(device_t, device_t child, int type, int rid,
			      u_long start, u_long count)
{
	struct nexus_device *ndev = DEVTONX(child);
	if (ndev == nullptr)
		return EINVAL;
	// The end is inclusive: start 0x3f8 with count 8 gives 0x3ff. This is the entry a later
	// default allocation finds.
	resource_list_add(&ndev->nx_resources, type, rid, start,
			  start + count - 1, count);
	return 0;
}

static int nexus_get_resource(device_t, device_t child, int type, int rid,
			      u_long *startp, u_long *countp)
{
	struct nexus_device *ndev = DEVTONX(child);
	struct resource_list_entry *rle =
	    ndev != nullptr ? resource_list_find(&ndev->nx_resources, type, rid)
			    : nullptr;
	// A child without a list and a child without this entry are reported alike. Either output
	// pointer may be null if the caller does not want that value.
	if (rle == nullptr)
		return ENOENT;
	if (startp != nullptr)
		*startp = rle->start;
	if (countp != nullptr)
		*countp = rle->count;
	return 0;
}

static void nexus_delete_resource(device_t, device_t child, int type, int rid)
{
	struct nexus_device *ndev = DEVTONX(child);
	// Deleting from a child without a list does nothing.
	if (ndev != nullptr)
		resource_list_delete(&ndev->nx_resources, type, rid);
}

// Maps the device and bus interface methods to the functions above. The null pair ends the table
// and must stay last.
static kobj_method_t nexus_methods[] = {
    KOBJMETHOD(device_probe, nexus_probe),
    KOBJMETHOD(device_attach, nexus_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, nexus_print_child),
    KOBJMETHOD(bus_add_child, nexus_add_child),
    KOBJMETHOD(bus_alloc_resource, nexus_alloc_resource),
    KOBJMETHOD(bus_release_resource, nexus_release_resource),
    KOBJMETHOD(bus_activate_resource, nexus_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, nexus_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, nexus_setup_intr),
    KOBJMETHOD(bus_teardown_intr, nexus_teardown_intr),
    KOBJMETHOD(bus_config_intr, nexus_config_intr),
    KOBJMETHOD(bus_get_resource_list, nexus_get_reslist),
    KOBJMETHOD(bus_set_resource, nexus_set_resource),
    KOBJMETHOD(bus_get_resource, nexus_get_resource),
    KOBJMETHOD(bus_delete_resource, nexus_delete_resource),
    {nullptr, nullptr}};

static struct kobj_class nexus_driver = {"nexus", nexus_methods, 1, nullptr,
					 0, nullptr};
static devclass_t nexus_devclass;

// Attaches the driver directly below the root device, which makes it the parent of the rest of the
// tree.
DRIVER_MODULE(nexus, root, nexus_driver, nexus_devclass, nullptr, nullptr);
