// ISA children from the boot hints: one for every device the hints place
// on this bus, with the resources they give, added before the bus probes.

#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "isa/isavar.h"

// Searches the boot hints twice for each bus, first under the bus's own name and unit, then under
// plain "isa", and adds a child for every match except atkbd. The child has to exist first,
// because its resources, disabled state and hint mark are all set on the device the add returns.
// Identify is the driver's one method.
#define ISA_ORDER_SENSITIVE 20
#define ISA_ORDER_SPECULATIVE 30

extern "C" void isahint_add_device(device_t parent, const char *name, int unit)
{
	int sensitive, start, count, t;

	sensitive = 0;
	// The unit's own hint wins; the name-wide one (unit -1) is read only when that lookup fails.
	if (resource_int_value(name, unit, "sensitive", &sensitive) != 0)
		resource_int_value(name, -1, "sensitive", &sensitive);
	int order = sensitive ? ISA_ORDER_SENSITIVE : ISA_ORDER_SPECULATIVE;
	device_t child = BUS_ADD_CHILD(parent, order, name, unit);
	if (child == nullptr)
		return;

	start = count = 0;
	resource_int_value(name, unit, "port", &start);
	resource_int_value(name, unit, "portsize", &count);
	// Either value is enough: port 0x3f8 without a portsize is recorded with count 0.
	if (start > 0 || count > 0)
		bus_set_resource(child, SYS_RES_IOPORT, 0, (u_long)start,
				 (u_long)count);

	// Cleared again so that a missing maddr or msize does not inherit the port values.
	start = count = 0;
	resource_int_value(name, unit, "maddr", &start);
	resource_int_value(name, unit, "msize", &count);
	if (start > 0 || count > 0)
		bus_set_resource(child, SYS_RES_MEMORY, 0, (u_long)start,
				 (u_long)count);

	if (resource_int_value(name, unit, "irq", &start) == 0 && start > 0)
		bus_set_resource(child, SYS_RES_IRQ, 0, (u_long)start, 1);
	// Channel 0 is accepted here, whereas irq 0 above is ignored.
	if (resource_int_value(name, unit, "drq", &start) == 0 && start >= 0)
		bus_set_resource(child, SYS_RES_DRQ, 0, (u_long)start, 1);

	if (resource_disabled(name, unit))
		device_disable(child);

	// Read first so that bits already set survive: 0x4 becomes 0xc.
	t = (int)isa_get_ivar(child, ISA_IVAR_CONFIGATTR);
	isa_set_ivar(child, ISA_IVAR_CONFIGATTR, (uint32_t)(t | ISACFGATTR_HINTS));
}

extern "C" void isahint_identify(driver_t *driver __unused, device_t parent)
{
	char buf[32];
	const char *dname;
	int i, dunit;

	// Devices at this bus by its name and unit, then those at any "isa".
	snprintf(buf, sizeof(buf), "isa%d", device_get_unit(parent));
	i = 0;
	while (resource_find_match(&i, &dname, &dunit, "at", buf) == 0) {
		if (strcmp(dname, "atkbd") == 0)
			continue;
		isahint_add_device(parent, dname, dunit);
	}
	// The lookup keeps its position in i, so the second search must restart from 0.
	i = 0;
	while (resource_find_match(&i, &dname, &dunit, "at", "isa") == 0) {
		if (strcmp(dname, "atkbd") == 0)
			continue;
		isahint_add_device(parent, dname, dunit);
	}
}

static kobj_method_t isahint_methods[] = {
    KOBJMETHOD(device_identify, isahint_identify),
    {nullptr, nullptr}};

static struct kobj_class isahint_driver = {"hint", isahint_methods, 1, nullptr,
					   0, nullptr};
static devclass_t hint_devclass;

DRIVER_MODULE(isahint, isa, isahint_driver, hint_devclass, nullptr, nullptr);
