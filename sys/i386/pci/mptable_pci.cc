// The host and PCI-PCI bridges the MP table describes: with the APIC in
// use their interrupts route through the table's entries instead of $PIR.

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "i386/include/pci_cfgreg.h"
#include "dev/pci/pcib_private.h"

extern "C" {
// Offers two bridge drivers, both named pcib: one for host bridges on the legacy bus, one for
// PCI-PCI bridges on a pci bus. Both probes rely on mptable_pci_probe_table to tell whether the
// table knows a bus, and both method tables send interrupt routing to mptable_pci_route_interrupt.
// The host bridge borrows its configuration access and resource allocation from the legacy_pcib
// functions, while the PCI-PCI bridge takes its remaining methods from PCIB_BRIDGE_METHODS.
int mptable_pci_probe_table(int bus);
int mptable_pci_route_interrupt(device_t pcib, device_t dev, int pin);
int legacy_pcib_read_ivar(device_t dev, device_t child, int which,
			  uintptr_t *result);
int legacy_pcib_write_ivar(device_t dev, device_t child, int which,
			   uintptr_t value);
struct resource *legacy_pcib_alloc_resource(device_t dev, device_t child,
					    int type, int *rid, u_long start,
					    u_long end, u_long count,
					    u_int flags);
int legacy_pcib_maxslots(device_t dev);
uint32_t legacy_pcib_read_config(device_t dev, u_int bus, u_int slot,
				 u_int func, u_int reg, int bytes);
void legacy_pcib_write_config(device_t dev, u_int bus, u_int slot, u_int func,
			      u_int reg, uint32_t data, int bytes);
}

// Asks the parent for instance variable 0 of this device and uses it as the bus number; -1 means
// the read failed.
static int legacy_bus_number(device_t dev)
{
	uintptr_t bus = 0;
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &bus) != 0)
		return -1;
	return (int)bus;
}

extern "C" int mptable_hostb_probe(device_t dev)
{
	// A zero here ends the probe before the table is consulted.
	if (pci_cfgregopen() == 0)
		return ENXIO;
	if (mptable_pci_probe_table(legacy_bus_number(dev)) != 0)
		return ENXIO;
	device_set_desc(dev, "MPTable Host-PCI bridge");
	return 0;
}

extern "C" int mptable_hostb_attach(device_t dev)
{
	// The child's unit number is the bus number, so bus 2 becomes pci2. It must be added first,
	// because bus_generic_attach probes and attaches the children that exist by then.
	device_add_child(dev, "pci", legacy_bus_number(dev));
	return bus_generic_attach(dev);
}

// mptable_pci_probe_table reports a match as 0; this turns it into 1 for use as a predicate.
static int mptable_covers(int bus) { return mptable_pci_probe_table(bus) == 0; }

// The PCI-PCI bridge the table describes.
extern "C" int mptable_pcib_probe(device_t dev)
{
	return pcib_probe_covered(dev, mptable_covers, "MPTable PCI-PCI bridge",
				  -1000);
}

static kobj_method_t mptable_pcib_methods[] = {
    KOBJMETHOD(device_probe, mptable_pcib_probe),
    KOBJMETHOD(pcib_route_interrupt, mptable_pci_route_interrupt),
    PCIB_BRIDGE_METHODS,
    {nullptr, nullptr}};

// The softc is a whole pcib_softc here, while the host bridge driver below asks for a single byte,
// as its own probe and attach store nothing there.
static struct kobj_class mptable_pcib_driver = {
    "pcib", mptable_pcib_methods, sizeof(struct pcib_softc), nullptr, 0,
    nullptr};
DRIVER_MODULE(mptable_pcib, pci, mptable_pcib_driver, pcib_devclass, nullptr,
	      nullptr);

static kobj_method_t mptable_hostb_methods[] = {
    KOBJMETHOD(device_probe, mptable_hostb_probe),
    KOBJMETHOD(device_attach, mptable_hostb_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, legacy_pcib_read_ivar),
    KOBJMETHOD(bus_write_ivar, legacy_pcib_write_ivar),
    KOBJMETHOD(bus_alloc_resource, legacy_pcib_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pcib_maxslots, legacy_pcib_maxslots),
    KOBJMETHOD(pcib_read_config, legacy_pcib_read_config),
    KOBJMETHOD(pcib_write_config, legacy_pcib_write_config),
    KOBJMETHOD(pcib_route_interrupt, mptable_pci_route_interrupt),
    {nullptr, nullptr}};

static struct kobj_class mptable_hostb_driver = {"pcib", mptable_hostb_methods,
						 1, nullptr, 0, nullptr};
static devclass_t hostb_devclass;
// Registers on the legacy bus with a device class of its own, whereas the PCI-PCI driver uses
// pcib_devclass.
DRIVER_MODULE(mptable_pcib, legacy, mptable_hostb_driver, hostb_devclass,
	      nullptr, nullptr);
