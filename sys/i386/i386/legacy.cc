// The legacy bus: a PC without ACPI. It holds one "cpu" device per
// processor, the host bridges that attach through identification, and
// the "eisa" and "isa" buses; the "cpu" bus below it carries per-CPU
// drivers.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/pcpu.h"
#include "sys/rman.h"
#include "sys/smp.h"
#include "sys/systm.h"

// Builds the device tree of a PC on which no live ACPI device was found. legacy_identify puts one
// legacy device under the parent bus, legacy_probe gives way to ACPI, and legacy_attach adds the
// CPUs, lets child drivers find their own devices and then fills in a missing EISA or ISA bus.
// Data about a child travels as its ivars: the add-child methods allocate them, and the ivar,
// print and resource-list methods fetch them again. A small ISA driver at the end claims
// system-resource nodes and does nothing more with them.
MALLOC_DEFINE(M_LEGACYDEV, "legacydrv", "legacy system device");

#define LEGACY_IVAR_PCIBUS 0
#define CPU_IVAR_PCPU 1

struct legacy_device {
	int lg_pcibus;
};

#define DEVTOAT(dev) ((struct legacy_device *)device_get_ivars(dev))

static void legacy_identify(driver_t *, device_t parent)
{
	// A driver added to the root bus later identifies again.
	if (device_find_child(parent, "legacy", 0) != nullptr)
		return;
	if (BUS_ADD_CHILD(parent, 1, "legacy", 0) == nullptr)
		panic("legacy: could not attach");
}

static int legacy_probe(device_t dev)
{
	device_t acpi = devclass_get_device(devclass_find("acpi"), 0);
	// An acpi0 that exists but did not attach does not block the legacy tree.
	if (acpi != nullptr && device_is_alive(acpi))
		return ENXIO;
	device_set_desc(dev, "legacy system");
	device_quiet(dev);
	return 0;
}

static int legacy_attach(device_t dev)
{
	device_t child;

	for (int i = 0; i <= mp_maxid; i++) {
		// CPU ids may have gaps: with mp_maxid 2 and all_cpus 0x5, cpu0 and cpu2 are added. The
		// unit has to equal the CPU id, because cpu_add_child finds the per-CPU data by it.
		if (!(all_cpus & (1u << i)))
			continue;
		child = BUS_ADD_CHILD(dev, 0, "cpu", i);
		if (child == nullptr)
			panic("legacy_attach cpu");
		device_probe_and_attach(child);
	}

	// The generic probe lets drivers registered for this bus add children through their identify
	// methods, and the generic attach then probes and attaches those children. Both run before the
	// eisa and isa lookups, so that a bus already found behind a bridge is not added a second
	// time.
	bus_generic_probe(dev);
	bus_generic_attach(dev);

	if (devclass_get_device(devclass_find("eisa"), 0) == nullptr) {
		child = BUS_ADD_CHILD(dev, 0, "eisa", 0);
		if (child == nullptr)
			panic("legacy_attach eisa");
		device_probe_and_attach(child);
	}
	// Looked up only after eisa has had its attach, so an isa0 that appeared on the way counts as
	// well.
	if (devclass_get_device(devclass_find("isa"), 0) == nullptr) {
		child = BUS_ADD_CHILD(dev, 0, "isa", 0);
		if (child == nullptr)
			panic("legacy_attach isa");
		device_probe_and_attach(child);
	}
	return 0;
}

static int legacy_print_child(device_t bus, device_t child)
{
	struct legacy_device *atdev = DEVTOAT(child);
	int retval = bus_print_child_header(bus, child);
	// Bus 0 is a real bus number and gets printed; -1 marks a child that has none.
	if (atdev != nullptr && atdev->lg_pcibus != -1)
		retval += printf(" pcibus %d", atdev->lg_pcibus);
	retval += printf(" on motherboard\n");
	return retval;
}

// The ivars are allocated before the child, so running out of memory cannot leave a child without
// them. Null is returned for either failure, and the block is freed when the device could not be
// added.
static device_t legacy_add_child(device_t bus, int order, const char *name,
				 int unit)
{
	struct legacy_device *atdev = (struct legacy_device *)malloc(
	    sizeof(*atdev), M_LEGACYDEV, M_NOWAIT | M_ZERO);
	if (atdev == nullptr)
		return nullptr;
	// Needed in spite of M_ZERO, since a zero here would read as PCI bus 0.
	atdev->lg_pcibus = -1;
	device_t child = device_add_child_ordered(bus, order, name, unit);
	if (child == nullptr)
		free(atdev, M_LEGACYDEV);
	else
		device_set_ivars(child, atdev);
	return child;
}

// An unset bus number reads back as all ones, because -1 is widened to uintptr_t; a caller has to
// cast to int to see -1 again. A child without ivars gives ENOENT, the same as an unknown index.
static int legacy_read_ivar(device_t, device_t child, int which,
			    uintptr_t *result)
{
	struct legacy_device *atdev = DEVTOAT(child);
	if (which != LEGACY_IVAR_PCIBUS || atdev == nullptr)
		return ENOENT;
	*result = (uintptr_t)atdev->lg_pcibus;
	return 0;
}

static int legacy_write_ivar(device_t, device_t child, int which,
			     uintptr_t value)
{
	struct legacy_device *atdev = DEVTOAT(child);
	if (which != LEGACY_IVAR_PCIBUS || atdev == nullptr)
		return ENOENT;
	atdev->lg_pcibus = (int)value;
	return 0;
}

static kobj_method_t legacy_methods[] = {
    KOBJMETHOD(device_identify, legacy_identify),
    KOBJMETHOD(device_probe, legacy_probe),
    KOBJMETHOD(device_attach, legacy_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, legacy_print_child),
    KOBJMETHOD(bus_add_child, legacy_add_child),
    KOBJMETHOD(bus_read_ivar, legacy_read_ivar),
    KOBJMETHOD(bus_write_ivar, legacy_write_ivar),
    KOBJMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    {nullptr, nullptr}};

static struct kobj_class legacy_driver = {"legacy", legacy_methods, 1,
					  nullptr, 0, nullptr};
static devclass_t legacy_devclass;

DRIVER_MODULE(legacy, nexus, legacy_driver, legacy_devclass, nullptr, nullptr);

// The "cpu" bus.

struct cpu_device {
	// Embedded in the ivars, so the pointer from cpu_get_rlist is good only as long as this block
	// is.
	struct resource_list cd_rl;
	// Null if pcpu_find knew no CPU with the parent's unit number; cpu_read_ivar then succeeds and
	// hands back a null pointer.
	struct pcpu *cd_pcpu;
};

static device_t cpu_add_child(device_t bus, int order, const char *name,
			      int unit)
{
	struct cpu_device *cd = (struct cpu_device *)malloc(
	    sizeof(*cd), M_DEVBUF, M_NOWAIT | M_ZERO);
	if (cd == nullptr)
		return nullptr;
	resource_list_init(&cd->cd_rl);
	// The bus here is a cpu device whose unit is the CPU id, so a child of cpu1 gets the data of
	// CPU 1.
	struct pcpu *pc = pcpu_find((u_int)device_get_unit(bus));
	cd->cd_pcpu = pc;
	device_t child = device_add_child_ordered(bus, order, name, unit);
	if (child != nullptr) {
		// There is one pc_device per CPU, so the child added last replaces an earlier one.
		if (pc != nullptr)
			pc->pc_device = child;
		device_set_ivars(child, cd);
	} else {
		free(cd, M_DEVBUF);
	}
	return child;
}

static int cpu_read_ivar(device_t, device_t child, int index,
			 uintptr_t *result)
{
	struct cpu_device *cpdev = (struct cpu_device *)device_get_ivars(child);
	if (index != CPU_IVAR_PCPU || cpdev == nullptr)
		return ENOENT;
	*result = (uintptr_t)cpdev->cd_pcpu;
	return 0;
}

// The bus_generic_rl_ methods in the table below reach a child's resources through this method.
static struct resource_list *cpu_get_rlist(device_t, device_t child)
{
	struct cpu_device *cpdev = (struct cpu_device *)device_get_ivars(child);
	return cpdev != nullptr ? &cpdev->cd_rl : nullptr;
}

static kobj_method_t cpu_methods[] = {
    KOBJMETHOD(device_probe, bus_generic_probe),
    KOBJMETHOD(device_attach, bus_generic_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_add_child, cpu_add_child),
    KOBJMETHOD(bus_read_ivar, cpu_read_ivar),
    KOBJMETHOD(bus_get_resource_list, cpu_get_rlist),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    {nullptr, nullptr}};

static struct kobj_class cpu_driver = {"cpu", cpu_methods, 1, nullptr, 0,
				       nullptr};
static devclass_t cpu_devclass;

// With legacy as the parent, this driver can attach to the cpu children that legacy_attach adds.
DRIVER_MODULE(cpu, legacy, cpu_driver, cpu_devclass, nullptr, nullptr);

// The motherboard's system-resource PnP nodes: claimed quietly so they do
// not show up as unknown; what they describe is the machine's own.

#include "isa/isavar.h"

static struct isa_pnp_id sysresource_ids[] = {
    {isa_pnp_eisaid("PNP0C01"), "System Memory"},
    {isa_pnp_eisaid("PNP0C02"), "System Resource"},
    {0, nullptr},
};
// The three letters pack into five bits each, with A as 1: P, N, P are 16, 14, 16, which makes
// 0x41d0. Followed by 0x0c01 and read as a little-endian word, that is 0x010cd041.
static_assert(isa_pnp_eisaid("PNP0C01") == 0x010cd041);
static_assert(isa_pnp_eisaid("PNP0C02") == 0x020cd041);

static int sysresource_probe(device_t dev)
{
	int result = ISA_PNP_PROBE(device_get_parent(dev), dev, sysresource_ids);
	// Zero or a negative value is a match with its priority; a positive value is an errno, passed
	// on unchanged so that the device stays open to other drivers.
	if (result <= 0)
		device_quiet(dev);
	return result;
}

// Holds the device without allocating its resources.
static int sysresource_attach(device_t)
{
	return 0;
}

static kobj_method_t sysresource_methods[] = {
    KOBJMETHOD(device_probe, sysresource_probe),
    KOBJMETHOD(device_attach, sysresource_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};

static struct kobj_class sysresource_driver = {"sysresource", sysresource_methods, 1,
					       nullptr, 0, nullptr};
static devclass_t sysresource_devclass;

DRIVER_MODULE(sysresource, isa, sysresource_driver, sysresource_devclass, nullptr,
	      nullptr);
