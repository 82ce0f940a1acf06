// The ISA bus: legacy devices with a resource list each and, for PnP
// nodes, their vendor, logical and compatible ids and their alternative
// configurations, from which resources are assigned. Children are probed
// at the end of boot-time configuration, not when the bus attaches:
// non-PnP devices first, then the PnP devices that can be placed.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "isa/isavar.h"

// Keeps the state of each ISA child in its ivars and turns PnP configurations into concrete
// resources. Entries gathered by isa_add_config_method are walked by isa_assign_resources, whose
// finders test each place by really allocating it; the first complete placement goes to the
// child's callback. The chosen places stay in the child's resource list, where its driver
// allocates them and isa_claim_resources then takes what the driver left. isa_driver_added does
// nothing until isa_probe_children has finished and set isa_running.
MALLOC_DEFINE(M_ISADEV, "isadev", "ISA device");

ISA_IF_METHODS(KOBJ_IF_DEFINE_ONE)

struct isa_config_entry {
	TAILQ_ENTRY(isa_config_entry) ice_link;
	// Lower values are tried first, since the list is kept in ascending order.
	int ice_priority;
	struct isa_config ice_config;
};
TAILQ_HEAD(isa_config_list, isa_config_entry);

// Ivars of each direct child of the bus, zeroed and attached by isa_add_child. An empty id_configs
// is what the probing code takes as "not PnP"; isa_pnp_probe_method goes by id_vendorid instead.
struct isa_device {
	struct resource_list id_resources;
	uint32_t id_vendorid;   // 0: not a PnP device
	uint32_t id_serial;
	uint32_t id_logicalid;
	uint32_t id_compatid;
	struct isa_config_list id_configs;
	// Called with 1 and the chosen configuration to switch the device on, or with 0 and a zeroed
	// one to switch it off. A null callback makes isa_assign_resources fail.
	isa_config_cb *id_config_cb;
	void *id_config_arg;
	// ISACFGATTR_MULTI in here is recomputed each time a configuration is added.
	uint32_t id_config_attr;
};

// Valid only for children of the ISA bus; the ivars of a device further down belong to another
// bus.
#define DEVTOISA(dev) ((struct isa_device *)device_get_ivars(dev))

extern "C" {
device_t isa_bus_device;
int isa_running;
}

// Empty hook, called from isa_probe.
extern "C" void isa_init(device_t dev __unused)
{
}

static int isa_probe(device_t dev)
{
	device_set_desc(dev, "ISA bus");
	isa_init(dev);
	return 0;
}

// Only records the bus device. Children wait for isa_probe_children, so that non-PnP devices can
// take their fixed resources before PnP devices are placed around them.
static int isa_attach(device_t dev)
{
	isa_bus_device = dev;
	return 0;
}

// Take every entry of the list that holds no resource yet (the entry's
// own range), so that no other device gets it.
static void isa_claim_resources(device_t dev, device_t child)
{
	struct resource_list *rl = &DEVTOISA(child)->id_resources;
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, rl, link) {
		// Already allocated, usually by the child's own driver, so it is left alone.
		if (rle->res != nullptr)
			continue;
		// The allocation takes the rid by pointer; the copy keeps the list entry's own rid out of
		// its reach.
		int rid = rle->rid;
		// The range 0 to ~0 means "default", which makes the resource list use the start, end and
		// count stored in the entry. A failed allocation is ignored and leaves the entry without a
		// resource.
		resource_list_alloc(rl, dev, child, rle->type, &rid, 0, ~0ul, 1, 0);
	}
}

// Give back whatever the list holds, before a new placement.
static void isa_release_all(device_t dev, device_t child)
{
	struct resource_list *rl = &DEVTOISA(child)->id_resources;
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, rl, link) {
		if (rle->res != nullptr)
			resource_list_release(rl, dev, child, rle->type, rle->rid,
					      rle->res);
	}
}

// Runs in a fixed order: let drivers identify devices, switch all configurable PnP devices off,
// probe the non-PnP devices, then place and probe the PnP ones. Switching off first keeps PnP
// devices from answering at addresses that a non-PnP probe is about to touch.
extern "C" void isa_probe_children(device_t dev)
{
	device_t *children;
	int nchildren;

	// Gives the drivers their chance to add children, so it must come before the child list is
	// fetched.
	bus_generic_probe(dev);
	if (device_get_children(dev, &children, &nchildren) != 0)
		return;

	if (bootverbose)
		printf("isa_probe_children: disabling PnP devices\n");
	struct isa_config *cfg = (struct isa_config *)malloc(
	    sizeof(*cfg), M_TEMP, M_NOWAIT | M_ZERO);
	for (int i = 0; i < nchildren && cfg != nullptr; i++) {
		struct isa_device *idev = DEVTOISA(children[i]);
		if (idev->id_config_cb != nullptr) {
			// Cleared for every device, as the previous callback was given a writable pointer to
			// it.
			bzero(cfg, sizeof(*cfg));
			idev->id_config_cb(idev->id_config_arg, cfg, 0);
		}
	}
	// Without the scratch configuration nothing is probed, and isa_running stays 0.
	if (cfg == nullptr) {
		free(children, M_TEMP);
		return;
	}
	free(cfg, M_TEMP);

	if (bootverbose)
		printf("isa_probe_children: probing non-PnP devices\n");
	for (int i = 0; i < nchildren; i++) {
		device_t child = children[i];
		// Children that are already past DS_NOTPRESENT, for example attached during
		// identification, are not probed again.
		if (TAILQ_EMPTY(&DEVTOISA(child)->id_configs) &&
		    device_get_state(child) == DS_NOTPRESENT)
			device_probe_and_attach(child);
	}

	if (bootverbose)
		printf("isa_probe_children: probing PnP devices\n");
	for (int i = 0; i < nchildren; i++) {
		device_t child = children[i];
		if (TAILQ_EMPTY(&DEVTOISA(child)->id_configs))
			continue;
		// On failure the child has been disabled by isa_assign_resources and is not probed at all.
		if (isa_assign_resources(child)) {
			device_probe_and_attach(child);
			// Done whether or not a driver attached: the device is switched on and decodes these
			// ranges, so they must not be given to a later device.
			isa_claim_resources(dev, child);
		}
	}
	free(children, M_TEMP);
	// Set last, so that isa_driver_added does not probe children while the boot-time pass is still
	// under way.
	isa_running = 1;
}

static device_t isa_add_child(device_t dev, int order, const char *name,
			      int unit)
{
	// Allocated before the child is created, so that running out of memory leaves no device
	// without ivars on the bus.
	struct isa_device *idev = (struct isa_device *)malloc(
	    sizeof(*idev), M_ISADEV, M_NOWAIT | M_ZERO);
	if (idev == nullptr)
		return nullptr;
	device_t child = device_add_child_ordered(dev, order, name, unit);
	if (child == nullptr) {
		free(idev, M_ISADEV);
		return nullptr;
	}
	resource_list_init(&idev->id_resources);
	TAILQ_INIT(&idev->id_configs);
	device_set_ivars(child, idev);
	return child;
}

static int isa_print_all_resources(device_t dev)
{
	struct resource_list *rl = &DEVTOISA(dev)->id_resources;
	int retval = 0;

	// The " at" is printed only when there is a resource or flag to follow it.
	if (STAILQ_FIRST(rl) != nullptr || device_get_flags(dev) != 0)
		retval += printf(" at");
	retval += resource_list_print_type(rl, "port", SYS_RES_IOPORT, "%#lx");
	retval += resource_list_print_type(rl, "iomem", SYS_RES_MEMORY, "%#lx");
	retval += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
	retval += resource_list_print_type(rl, "drq", SYS_RES_DRQ, "%ld");
	if (device_get_flags(dev) != 0)
		retval += printf(" flags %#x", device_get_flags(dev));
	return retval;
}

static int isa_print_child(device_t bus, device_t dev)
{
	int retval = bus_print_child_header(bus, dev);
	retval += isa_print_all_resources(dev);
	retval += bus_print_child_footer(bus, dev);
	return retval;
}

static void isa_probe_nomatch(device_t bus, device_t dev)
{
	if (bootverbose) {
		bus_print_child_header(bus, dev);
		printf(" failed to probe");
		isa_print_all_resources(dev);
		bus_print_child_footer(bus, dev);
	}
}

// The n-th entry of one type, in rid order; its start (or size) or the
// absent value.
static uintptr_t isa_nth(struct isa_device *idev, int type, int n, bool size,
			 uintptr_t absent)
{
	// n is matched as the rid itself, not as a position: with entries at rids 0 and 2, asking for
	// 1 gives the absent value.
	struct resource_list_entry *rle =
	    resource_list_find(&idev->id_resources, type, n);
	if (rle == nullptr)
		return absent;
	return size ? rle->count : rle->start;
}

// A missing resource is not an error: the call returns 0 with a start of -1 or a size of 0. Only
// an unknown ivar gives ENOENT.
static int isa_read_ivar(device_t, device_t child, int which,
			 uintptr_t *result)
{
	struct isa_device *idev = DEVTOISA(child);

	switch (which) {
	case ISA_IVAR_PORT_0:
	case ISA_IVAR_PORT_1:
		*result = isa_nth(idev, SYS_RES_IOPORT, which - ISA_IVAR_PORT_0,
				  false, (uintptr_t)-1);
		break;
	case ISA_IVAR_PORTSIZE_0:
	case ISA_IVAR_PORTSIZE_1:
		*result = isa_nth(idev, SYS_RES_IOPORT,
				  which - ISA_IVAR_PORTSIZE_0, true, 0);
		break;
	case ISA_IVAR_MADDR_0:
	case ISA_IVAR_MADDR_1:
		*result = isa_nth(idev, SYS_RES_MEMORY, which - ISA_IVAR_MADDR_0,
				  false, (uintptr_t)-1);
		break;
	case ISA_IVAR_MEMSIZE_0:
	case ISA_IVAR_MEMSIZE_1:
		*result = isa_nth(idev, SYS_RES_MEMORY,
				  which - ISA_IVAR_MEMSIZE_0, true, 0);
		break;
	case ISA_IVAR_IRQ_0:
	case ISA_IVAR_IRQ_1:
		*result = isa_nth(idev, SYS_RES_IRQ, which - ISA_IVAR_IRQ_0,
				  false, (uintptr_t)-1);
		break;
	case ISA_IVAR_DRQ_0:
	case ISA_IVAR_DRQ_1:
		*result = isa_nth(idev, SYS_RES_DRQ, which - ISA_IVAR_DRQ_0,
				  false, (uintptr_t)-1);
		break;
	case ISA_IVAR_VENDORID:
		*result = idev->id_vendorid;
		break;
	case ISA_IVAR_SERIAL:
		*result = idev->id_serial;
		break;
	case ISA_IVAR_LOGICALID:
		*result = idev->id_logicalid;
		break;
	case ISA_IVAR_COMPATID:
		*result = idev->id_compatid;
		break;
	case ISA_IVAR_CONFIGATTR:
		*result = idev->id_config_attr;
		break;
	default:
		return ENOENT;
	}
	return 0;
}

static int isa_write_ivar(device_t, device_t child, int which,
			  uintptr_t value)
{
	struct isa_device *idev = DEVTOISA(child);

	switch (which) {
	// The case range relies on the port, memory, IRQ and DRQ ivar numbers, sizes included, lying
	// between these two.
	case ISA_IVAR_PORT_0 ... ISA_IVAR_DRQ_1:
		return EINVAL;   // resources go through the resource list
	case ISA_IVAR_VENDORID:
		idev->id_vendorid = (uint32_t)value;
		break;
	case ISA_IVAR_SERIAL:
		idev->id_serial = (uint32_t)value;
		break;
	case ISA_IVAR_LOGICALID:
		idev->id_logicalid = (uint32_t)value;
		break;
	case ISA_IVAR_COMPATID:
		idev->id_compatid = (uint32_t)value;
		break;
	case ISA_IVAR_CONFIGATTR:
		idev->id_config_attr = (uint32_t)value;
		break;
	default:
		return ENOENT;
	}
	return 0;
}

// The driver gives its resources back on detach, but a PnP device still decodes them. Reserving
// them again keeps other devices away until isa_driver_added makes a new placement.
static void isa_child_detached(device_t dev, device_t child)
{
	if (!TAILQ_EMPTY(&DEVTOISA(child)->id_configs))
		isa_claim_resources(dev, child);
}

static void isa_driver_added(device_t dev, driver_t *driver)
{
	device_t *children;
	int nchildren;

	// Before that point isa_probe_children will offer every child to the drivers anyway.
	if (!isa_running)
		return;
	// May add children, so the list is fetched only afterwards.
	DEVICE_IDENTIFY(driver, dev);
	if (device_get_children(dev, &children, &nchildren) != 0)
		return;
	for (int i = 0; i < nchildren; i++) {
		device_t child = children[i];
		struct isa_device *idev = DEVTOISA(child);
		// Devices in use keep their resources. Disabled ones include those that
		// isa_assign_resources could not place, so these are not retried.
		if (device_get_state(child) != DS_NOTPRESENT ||
		    !device_is_enabled(child))
			continue;
		// Reservations left by isa_claim_resources must go first: the finders delete the list
		// entries, and the device's own old range would otherwise look taken.
		isa_release_all(dev, child);
		// Non-PnP children have nothing to place and go straight to the probe with the list they
		// have.
		bool pnp = !TAILQ_EMPTY(&idev->id_configs);
		if (pnp && !isa_assign_resources(child))
			continue;
		device_probe_and_attach(child);
		if (pnp)
			isa_claim_resources(dev, child);
	}
	free(children, M_TEMP);
}

// The ISA bus handles no interrupts itself; the request goes to its parent with the original child
// unchanged.
static int isa_setup_intr(device_t bus, device_t child, struct resource *r,
			  int flags, driver_intr_t *intr, void *arg,
			  void **cookiep)
{
	return BUS_SETUP_INTR(device_get_parent(bus), child, r, flags, intr,
			      arg, cookiep);
}

static int isa_teardown_intr(device_t bus, device_t child, struct resource *r,
			     void *cookie)
{
	return BUS_TEARDOWN_INTR(device_get_parent(bus), child, r, cookie);
}

// Used by the generic get and delete methods in isa_methods to reach the list.
static struct resource_list *isa_get_resource_list(device_t, device_t child)
{
	struct isa_device *idev = DEVTOISA(child);
	return idev != nullptr ? &idev->id_resources : nullptr;
}

// SYS_RES_IRQ and SYS_RES_IOPORT serve as the lowest and highest accepted type numbers. One rid
// limit, ISA_NPORT, covers all types, and the finders clear the same span of rids.
static bool isa_res_ok(int type, int rid)
{
	return type >= SYS_RES_IRQ && type <= SYS_RES_IOPORT && rid >= 0 &&
	       rid < ISA_NPORT;
}

static struct resource *isa_alloc_resource(device_t bus, device_t child,
					   int type, int *rid, u_long start,
					   u_long end, u_long count,
					   u_int flags)
{
	bool isdefault = start == 0ul && end == ~0ul;

	// A request from deeper in the tree is passed up, since that child's ivars are not a struct
	// isa_device.
	if (device_get_parent(child) != bus)
		return BUS_ALLOC_RESOURCE(device_get_parent(bus), child, type,
					  rid, start, end, count, flags);
	struct resource_list *rl = &DEVTOISA(child)->id_resources;
	// An explicit range for an unknown rid creates the entry on the fly. A default request needs
	// an existing entry, because it has no range of its own to record.
	if (!isdefault && resource_list_find(rl, type, *rid) == nullptr) {
		if (!isa_res_ok(type, *rid))
			return nullptr;
		resource_list_add(rl, type, *rid, start, end, count);
	}
	return resource_list_alloc(rl, bus, child, type, rid, start, end, count,
				   flags);
}

static int isa_release_resource(device_t bus, device_t child, int type,
				int rid, struct resource *r)
{
	struct isa_device *idev = DEVTOISA(child);
	return resource_list_release(&idev->id_resources, bus, child, type, rid,
				     r);
}

// Records a range without allocating it. The end is inclusive: start 0x3f8 with count 8 is stored
// as 0x3f8 to 0x3ff.
static int isa_set_resource(device_t, device_t child, int type, int rid,
			    u_long start, u_long count)
{
	struct isa_device *idev = DEVTOISA(child);

	if (!isa_res_ok(type, rid))
		return EINVAL;
	resource_list_add(&idev->id_resources, type, rid, start,
			  start + count - 1, count);
	return 0;
}

// Matches the child against a driver's id table, which ends at an ip_id of 0. ENOENT means the
// child has no PnP identity, so a driver may still probe it by other means; ENXIO means it has one
// that is not in the table.
static int isa_pnp_probe_method(device_t, device_t child,
				struct isa_pnp_id *ids)
{
	struct isa_device *idev = DEVTOISA(child);

	if (idev->id_vendorid == 0)
		return ENOENT;
	for (; ids != nullptr && ids->ip_id != 0; ids++) {
		// Either id is enough, and the first matching table entry supplies the description.
		if (idev->id_logicalid == ids->ip_id ||
		    idev->id_compatid == ids->ip_id) {
			if (ids->ip_desc != nullptr)
				device_set_desc(child, ids->ip_desc);
			return 0;
		}
	}
	return ENXIO;
}

// More than one choice exists unless there is exactly one configuration
// whose every range has one place and whose every mask one bit.
static bool isa_range_fixed(const struct isa_range *r)
{
	// Start 0x300, size 8 and end 0x307 give 0x308 on both sides, so there is one place; with end
	// 0x30f there is room to move. An unused range of size 0 counts as fixed.
	return r->ir_size == 0 || r->ir_start + r->ir_size == r->ir_end + 1;
}

// Clearing the lowest set bit leaves 0 for a single bit: 0x20 & 0x1f is 0, but 0x28 & 0x27 is
// 0x20. An empty mask counts as fixed.
static bool isa_mask_fixed(uint32_t mask) { return (mask & (mask - 1)) == 0; }

static bool isa_config_fixed(const struct isa_config *c)
{
	for (int i = 0; i < c->ic_nmem; i++)
		if (!isa_range_fixed(&c->ic_mem[i]))
			return false;
	for (int i = 0; i < c->ic_nport; i++)
		if (!isa_range_fixed(&c->ic_port[i]))
			return false;
	for (int i = 0; i < c->ic_nirq; i++)
		if (!isa_mask_fixed(c->ic_irqmask[i]))
			return false;
	for (int i = 0; i < c->ic_ndrq; i++)
		if (!isa_mask_fixed(c->ic_drqmask[i]))
			return false;
	return true;
}

// Stores a copy of the configuration, so the caller may reuse its own. Returns ENOMEM with the
// list unchanged if there is no memory.
static int isa_add_config_method(device_t, device_t child, int priority,
				 struct isa_config *config)
{
	struct isa_device *idev = DEVTOISA(child);
	struct isa_config_entry *newice = (struct isa_config_entry *)malloc(
	    sizeof(*newice), M_DEVBUF, M_NOWAIT);
	if (newice == nullptr)
		return ENOMEM;
	newice->ice_priority = priority;
	newice->ice_config = *config;

	struct isa_config_entry *ice;
	TAILQ_FOREACH(ice, &idev->id_configs, ice_link) {
		// Stops at the first strictly greater priority, so equal ones keep their order of arrival:
		// adding 1 to a list of 1 and 3 puts it between them.
		if (ice->ice_priority > priority)
			break;
	}
	if (ice != nullptr)
		TAILQ_INSERT_BEFORE(ice, newice, ice_link);
	else
		TAILQ_INSERT_TAIL(&idev->id_configs, newice, ice_link);

	struct isa_config_entry *first = TAILQ_FIRST(&idev->id_configs);
	// first is never null here, as an entry has just been inserted. Having no successor means it
	// is the only one.
	if (TAILQ_NEXT(first, ice_link) == nullptr &&
	    isa_config_fixed(&first->ice_config))
		idev->id_config_attr &= ~ISACFGATTR_MULTI;
	else
		idev->id_config_attr |= ISACFGATTR_MULTI;
	return 0;
}

static void isa_set_config_callback_method(device_t, device_t child,
					   isa_config_cb *fn, void *arg)
{
	struct isa_device *idev = DEVTOISA(child);
	idev->id_config_cb = fn;
	idev->id_config_arg = arg;
}

// Try one entry at a candidate place: set it in the child's list and
// allocate it; the resources found are released again after the search.
static struct resource *isa_try(device_t child, int type, int rid,
				u_long start, u_long size, u_int flags)
{
	// The range is stored in the list entry, and the default range below then makes the allocation
	// use exactly that. Null means the place is taken or otherwise refused.
	bus_set_resource(child, type, rid, start, size);
	int r = rid;
	return bus_alloc_resource(child, type, &r, 0, ~0ul, 1, flags);
}

static u_int isa_align_flags(uint32_t align)
{
	// The flag wants a power of two as its exponent: an alignment of 8 gives 3. The builtin is
	// undefined for 0, which the comparison excludes.
	return align > 1 ? RF_ALIGNMENT_LOG2(__builtin_ctz(align)) : 0;
}

// Place ranges of one type (memory or ports) of a configuration.
static int isa_find_ranges(struct isa_config *config, struct isa_config *result,
			   device_t child, int type)
{
	bool mem = type == SYS_RES_MEMORY;
	const struct isa_range *in = mem ? config->ic_mem : config->ic_port;
	struct isa_range *out = mem ? result->ic_mem : result->ic_port;
	int n = mem ? config->ic_nmem : config->ic_nport;
	struct resource *res[ISA_NMEM] = {};
	int success = 1;

	// Drops entries left by an earlier configuration, which may have used more rids than this one.
	for (int rid = 0; rid < ISA_NPORT; rid++)
		bus_delete_resource(child, type, rid);
	if (mem)
		result->ic_nmem = n;
	else
		result->ic_nport = n;
	for (int i = 0; i < n && i < ISA_NMEM; i++) {
		// An unused slot keeps its index, so later ranges keep their rids; no list entry is made
		// for it.
		if (in[i].ir_size == 0) {
			out[i] = {0, 0, 0, 0};
			continue;
		}
		// An alignment of 0 would never move the start on.
		uint32_t align = in[i].ir_align ? in[i].ir_align : 1;
		// Highest start that still fits. For 0x200 to 0x20f with size 8 and alignment 4 it is
		// 0x208, so 0x200, 0x204 and 0x208 are tried. 64-bit arithmetic keeps an end of 0xffffffff
		// from wrapping to 0.
		uint64_t last = (uint64_t)in[i].ir_end + 1 - in[i].ir_size;
		bool found = false;
		// The size test guards against last having wrapped below zero when the size exceeds end +
		// 1. The 64-bit start can step past 0xffffffff and end the loop.
		for (uint64_t start = in[i].ir_start;
		     in[i].ir_size <= (uint64_t)in[i].ir_end + 1 && start <= last &&
		     start <= 0xffffffffu;
		     start += align) {
			res[i] = isa_try(child, type, i, (u_long)start, in[i].ir_size,
					 isa_align_flags(align));
			if (res[i] != nullptr) {
				out[i] = {(uint32_t)start,
					  (uint32_t)(start + in[i].ir_size - 1),
					  in[i].ir_size, align};
				found = true;
				break;
			}
		}
		if (!found)
			success = 0;
	}
	// Held until now so that two ranges of one configuration cannot be given the same place.
	// Releasing frees the resource but leaves the list entry, which is how the choice reaches the
	// driver.
	for (int i = 0; i < n && i < ISA_NMEM; i++)
		if (res[i] != nullptr)
			bus_release_resource(child, type, i, res[i]);
	return success;
}

// Place masks of one type (interrupt lines or DMA channels).
static int isa_find_masks(struct isa_config *config, struct isa_config *result,
			  device_t child, int type)
{
	bool irq = type == SYS_RES_IRQ;
	const uint32_t *in = irq ? config->ic_irqmask : config->ic_drqmask;
	uint32_t *out = irq ? result->ic_irqmask : result->ic_drqmask;
	int n = irq ? config->ic_nirq : config->ic_ndrq;
	struct resource *res[ISA_NIRQ] = {};
	int success = 1;

	for (int rid = 0; rid < ISA_NPORT; rid++)
		bus_delete_resource(child, type, rid);
	if (irq)
		result->ic_nirq = n;
	else
		result->ic_ndrq = n;
	for (int i = 0; i < n && i < ISA_NIRQ; i++) {
		if (in[i] == 0) {
			out[i] = 0;
			continue;
		}
		bool found = false;
		// Lowest line first: mask 0x28 tries 3, then 5, and a success on 5 is reported as 0x20.
		// Each line is allocated as a range of length 1.
		for (int bit = 0; bit < 32; bit++) {
			if (!(in[i] & (1u << bit)))
				continue;
			res[i] = isa_try(child, type, i, (u_long)bit, 1, 0);
			if (res[i] != nullptr) {
				out[i] = 1u << bit;
				found = true;
				break;
			}
		}
		if (!found)
			success = 0;
	}
	// Released only after the whole search, so that two masks that overlap end up on different
	// lines.
	for (int i = 0; i < n && i < ISA_NIRQ; i++)
		if (res[i] != nullptr)
			bus_release_resource(child, type, i, res[i]);
	return success;
}

extern "C" int isa_find_memory(device_t child, struct isa_config *config,
			       struct isa_config *result)
{
	return isa_find_ranges(config, result, child, SYS_RES_MEMORY);
}

extern "C" int isa_find_port(device_t child, struct isa_config *config,
			     struct isa_config *result)
{
	return isa_find_ranges(config, result, child, SYS_RES_IOPORT);
}

extern "C" int isa_find_irq(device_t child, struct isa_config *config,
			    struct isa_config *result)
{
	return isa_find_masks(config, result, child, SYS_RES_IRQ);
}

extern "C" int isa_find_drq(device_t child, struct isa_config *config,
			    struct isa_config *result)
{
	return isa_find_masks(config, result, child, SYS_RES_DRQ);
}

// Returns 1 once a configuration has been placed and the device switched on through its callback,
// otherwise 0 with the device switched off and disabled. The child must hold no resources on
// entry, because the finders rebuild its list.
extern "C" int isa_assign_resources(device_t child)
{
	struct isa_device *idev = DEVTOISA(child);
	const char *reason = "Empty ISA id_configs";
	// Receives the finders' results; the stored entries stay untouched and can be tried again on a
	// later placement.
	struct isa_config *cfg = (struct isa_config *)malloc(
	    sizeof(*cfg), M_DEVBUF, M_NOWAIT | M_ZERO);
	if (cfg == nullptr)
		return 0;

	struct isa_config_entry *ice;
	TAILQ_FOREACH(ice, &idev->id_configs, ice_link) {
		if (!isa_find_memory(child, &ice->ice_config, cfg)) {
			// Only the reason from the last configuration tried ends up in the message.
			reason = "memory";
			continue;
		}
		if (!isa_find_port(child, &ice->ice_config, cfg)) {
			reason = "port";
			continue;
		}
		if (!isa_find_irq(child, &ice->ice_config, cfg)) {
			reason = "irq";
			continue;
		}
		if (!isa_find_drq(child, &ice->ice_config, cfg)) {
			reason = "drq";
			continue;
		}
		if (idev->id_config_cb != nullptr) {
			idev->id_config_cb(idev->id_config_arg, cfg, 1);
			free(cfg, M_DEVBUF);
			return 1;
		}
		reason = "no callback";
	}

	bus_print_child_header(device_get_parent(child), child);
	printf(" can't assign resources (%s)\n", reason);
	if (bootverbose)
		isa_print_child(device_get_parent(child), child);
	// The scratch may hold parts of a failed placement, and switching off takes an empty
	// configuration.
	bzero(cfg, sizeof(*cfg));
	if (idev->id_config_cb != nullptr)
		idev->id_config_cb(idev->id_config_arg, cfg, 0);
	// Keeps isa_driver_added from trying this child again.
	device_disable(child);
	free(cfg, M_DEVBUF);
	return 0;
}

// The PCI-ISA bridge: its ISA bus below it.
extern "C" int isab_attach(device_t dev)
{
	device_t child = device_add_child(dev, "isa", 0);
	if (child == nullptr)
		return ENXIO;
	// Probes and attaches the new child, which finds isa_driver through its registration under
	// isab.
	return bus_generic_attach(dev);
}

// Getting and deleting resources use the generic list versions through isa_get_resource_list,
// while activation is passed on to the parent. The null pair ends the table.
static kobj_method_t isa_methods[] = {
    KOBJMETHOD(device_probe, isa_probe),
    KOBJMETHOD(device_attach, isa_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_add_child, isa_add_child),
    KOBJMETHOD(bus_print_child, isa_print_child),
    KOBJMETHOD(bus_probe_nomatch, isa_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, isa_read_ivar),
    KOBJMETHOD(bus_write_ivar, isa_write_ivar),
    KOBJMETHOD(bus_child_detached, isa_child_detached),
    KOBJMETHOD(bus_driver_added, isa_driver_added),
    KOBJMETHOD(bus_setup_intr, isa_setup_intr),
    KOBJMETHOD(bus_teardown_intr, isa_teardown_intr),
    KOBJMETHOD(bus_get_resource_list, isa_get_resource_list),
    KOBJMETHOD(bus_alloc_resource, isa_alloc_resource),
    KOBJMETHOD(bus_release_resource, isa_release_resource),
    KOBJMETHOD(bus_set_resource, isa_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(isa_pnp_probe, isa_pnp_probe_method),
    KOBJMETHOD(isa_add_config, isa_add_config_method),
    KOBJMETHOD(isa_set_config_callback, isa_set_config_callback_method),
    {nullptr, nullptr}};

// The softc size is a nominal 1: the bus keeps its state in globals and in its children's ivars.
static struct kobj_class isa_driver = {"isa", isa_methods, 1, nullptr, 0,
				       nullptr};
static devclass_t isa_devclass;

DRIVER_MODULE(isa, legacy, isa_driver, isa_devclass, nullptr, nullptr);
// Below a PCI-ISA or EISA bridge when there is one; legacy adds it otherwise.
DRIVER_MODULE(isa, isab, isa_driver, isa_devclass, nullptr, nullptr);
DRIVER_MODULE(isa, eisab, isa_driver, isa_devclass, nullptr, nullptr);
