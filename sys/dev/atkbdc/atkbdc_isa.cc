// The keyboard controller on the ISA bus ("atkbdc"), the bus it offers its
// children, and the AT keyboard's attachment to it.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/atkbdc/atkbdreg.h"
#include "dev/qvthost/qvt_re.h"
#include "isa/isavar.h"

MALLOC_DEFINE(M_ATKBDDEV, "atkbddev", "AT Keyboard device");

struct atkbdc_device {
	struct resource_list resources;
	int rid;
	uint32_t vendorid;
	uint32_t serial;
	uint32_t logicalid;
	uint32_t compatid;
};

static devclass_t atkbdc_devclass;

static struct isa_pnp_id atkbdc_ids[] = {
    {isa_pnp_eisaid("PNP0303"), "Keyboard controller (i8042)"},
    {0, nullptr},
};

// The data and the command/status port, both or neither.
static int alloc_ports(device_t dev, struct resource **p0, struct resource **p1)
{
	int rid = 0;
	*p0 = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (*p0 == nullptr)
		return ENXIO;
	rid = 1;
	*p1 = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
	if (*p1 == nullptr) {
		bus_release_resource(dev, SYS_RES_IOPORT, 0, *p0);
		return ENXIO;
	}
	return 0;
}

static void release_ports(device_t dev, struct resource *p0, struct resource *p1)
{
	bus_release_resource(dev, SYS_RES_IOPORT, 0, p0);
	bus_release_resource(dev, SYS_RES_IOPORT, 1, p1);
}

static int atkbdc_isa_probe(device_t dev)
{
	if (this_re_has_no_kbdc()) {
		if (bootverbose)
			printf("Disabling Keyboard Controller: not supported on "
			       "this Routing Engine\n");
		return ENXIO;
	}
	int error = ISA_PNP_PROBE(device_get_parent(dev), dev, atkbdc_ids);
	if (error == ENXIO)
		return ENXIO;
	if (error == ENOENT &&
	    !(isa_get_ivar(dev, ISA_IVAR_CONFIGATTR) & ISACFGATTR_HINTS))
		return ENXIO;
	device_set_desc(dev, "Keyboard controller (i8042)");
	device_quiet(dev);
	u_long start, count;
	if (bus_get_resource(dev, SYS_RES_IOPORT, 0, &start, &count) != 0)
		return ENXIO;
	bus_set_resource(dev, SYS_RES_IOPORT, 0, start, 1);
	if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count) != 0)
		bus_set_resource(dev, SYS_RES_IOPORT, 1,
				 bus_get_resource_start(dev, SYS_RES_IOPORT, 0) +
				     KBD_STATUS_PORT,
				 1);
	struct resource *port0, *port1;
	if (alloc_ports(dev, &port0, &port1) != 0)
		return ENXIO;
	error = atkbdc_probe_unit(device_get_unit(dev), port0, port1);
	release_ports(dev, port0, port1);
	return error;
}

static int atkbdc_isa_attach(device_t dev)
{
	int unit = device_get_unit(dev);
	struct atkbdc_softc *sc = atkbdc_get_softc(unit);
	if (sc == nullptr)
		return ENOMEM;
	*(struct atkbdc_softc **)device_get_softc(dev) = sc;
	struct resource *port0, *port1;
	if (alloc_ports(dev, &port0, &port1) != 0)
		return ENXIO;
	int error = atkbdc_attach_unit(unit, sc, port0, port1);
	if (error) {
		release_ports(dev, port0, port1);
		return error;
	}
	bus_generic_probe(dev);
	bus_generic_attach(dev);
	return 0;
}

static device_t atkbdc_isa_add_child(device_t bus, int order, const char *name,
				     int unit)
{
	device_t child = device_add_child_ordered(bus, order, name, unit);
	if (child == nullptr)
		return nullptr;
	auto *ivar = static_cast<struct atkbdc_device *>(
	    malloc(sizeof(struct atkbdc_device), M_ATKBDDEV, M_NOWAIT | M_ZERO));
	if (ivar == nullptr) {
		device_delete_child(bus, child);
		return nullptr;
	}
	resource_list_init(&ivar->resources);
	ivar->rid = 0;
	if (isa_get_logicalid(bus) == 0) {
		int irq;
		if (resource_int_value(name, unit, "irq", &irq) == 0)
			resource_list_add(&ivar->resources, SYS_RES_IRQ, 0,
					  irq, irq, 1);
	} else {
		u_long start, count;
		if (bus_get_resource(bus, SYS_RES_IRQ, 0, &start, &count) == 0)
			resource_list_add(&ivar->resources, SYS_RES_IRQ, 0,
					  start, start, count);
	}
	if (this_re_has_no_kbdc() || resource_disabled(name, unit))
		device_disable(child);
	device_set_ivars(child, ivar);
	return child;
}

static struct resource_list *atkbdc_get_resource_list(device_t, device_t child)
{
	auto *ivar = static_cast<struct atkbdc_device *>(device_get_ivars(child));
	return &ivar->resources;
}

static int atkbdc_read_ivar(device_t, device_t child, int index,
			    uintptr_t *val)
{
	auto *ivar = static_cast<struct atkbdc_device *>(device_get_ivars(child));
	switch (index) {
	case KBDC_IVAR_PORT:
		*val = ivar->rid;
		return 0;
	case KBDC_IVAR_IRQ:
		*val = bus_get_resource_start(child, SYS_RES_IRQ, 0);
		return 0;
	case KBDC_IVAR_VENDORID:
		*val = ivar->vendorid;
		return 0;
	case KBDC_IVAR_SERIAL:
		*val = ivar->serial;
		return 0;
	}
	return ENOENT;
}

static int atkbdc_write_ivar(device_t, device_t child, int index, uintptr_t val)
{
	auto *ivar = static_cast<struct atkbdc_device *>(device_get_ivars(child));
	switch (index) {
	case KBDC_IVAR_PORT:
		ivar->rid = val;
		return 0;
	case KBDC_IVAR_IRQ:
		bus_set_resource(child, SYS_RES_IRQ, 0, val, 1);
		return 0;
	case KBDC_IVAR_VENDORID:
		ivar->vendorid = val;
		return 0;
	case KBDC_IVAR_SERIAL:
		ivar->serial = val;
		return 0;
	}
	return ENOENT;
}

static int atkbdc_print_child(device_t bus, device_t dev)
{
	int retval = bus_print_child_header(bus, dev);
	uint32_t flags = device_get_flags(dev);
	if (flags != 0)
		retval += printf(" flags 0x%x", flags);
	u_long irq = bus_get_resource_start(dev, SYS_RES_IRQ, 0);
	if (irq != 0)
		retval += printf(" irq %ld", irq);
	retval += bus_print_child_footer(bus, dev);
	return retval;
}

static kobj_method_t atkbdc_isa_methods[] = {
    KOBJMETHOD(device_probe, atkbdc_isa_probe),
    KOBJMETHOD(device_attach, atkbdc_isa_attach),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_add_child, atkbdc_isa_add_child),
    KOBJMETHOD(bus_print_child, atkbdc_print_child),
    KOBJMETHOD(bus_read_ivar, atkbdc_read_ivar),
    KOBJMETHOD(bus_write_ivar, atkbdc_write_ivar),
    KOBJMETHOD(bus_get_resource_list, atkbdc_get_resource_list),
    KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    {nullptr, nullptr}};

static struct kobj_class atkbdc_isa_driver = {
    "atkbdc", atkbdc_isa_methods, sizeof(struct atkbdc_softc *), nullptr, 0,
    nullptr};

DRIVER_MODULE(atkbdc, isa, atkbdc_isa_driver, atkbdc_devclass, nullptr, nullptr);
DRIVER_MODULE(atkbdc, acpi, atkbdc_isa_driver, atkbdc_devclass, nullptr, nullptr);

// The AT keyboard as the controller's child.

struct atkbd_softc {
	keyboard_t *kbd;
	struct resource *intr;
	void *ih;
};

static devclass_t atkbd_devclass;

static void atkbd_isa_identify(driver_t *, device_t bus)
{
	if (device_find_child(bus, ATKBD_DRIVER_NAME, -1) == nullptr)
		BUS_ADD_CHILD(bus, 0, ATKBD_DRIVER_NAME, device_get_unit(bus));
}

static int atkbd_isa_probe(device_t dev)
{
	device_set_desc(dev, "AT Keyboard");
	int rid = 0;
	struct resource *res = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul,
						  1, RF_SHAREABLE | RF_ACTIVE);
	if (res == nullptr) {
		if (bootverbose)
			device_printf(dev, "unable to allocate IRQ\n");
		return ENXIO;
	}
	u_long irq = rman_get_start(res);
	bus_release_resource(dev, SYS_RES_IRQ, rid, res);
	return atkbd_probe_unit(device_get_unit(dev),
				device_get_unit(device_get_parent(dev)), irq,
				device_get_flags(dev));
}

static void atkbdintr(void *arg)
{
	auto *kbd = static_cast<keyboard_t *>(arg);
	kbdsw[kbd->kb_index]->intr(kbd, nullptr);
}

static int atkbd_isa_attach(device_t dev)
{
	auto *sc = static_cast<struct atkbd_softc *>(device_get_softc(dev));
	u_long irq = bus_get_resource_start(dev, SYS_RES_IRQ, 0);
	int error = atkbd_attach_unit(device_get_unit(dev), &sc->kbd,
				      device_get_unit(device_get_parent(dev)),
				      irq, device_get_flags(dev));
	if (error)
		return error;
	int rid = 0;
	sc->intr = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1,
				      RF_SHAREABLE | RF_ACTIVE);
	if (sc->intr == nullptr)
		return ENXIO;
	error = bus_setup_intr(dev, sc->intr, INTR_TYPE_TTY, atkbdintr, sc->kbd,
			       &sc->ih);
	if (error)
		bus_release_resource(dev, SYS_RES_IRQ, rid, sc->intr);
	return error;
}

static int atkbd_isa_resume(device_t dev)
{
	auto *sc = static_cast<struct atkbd_softc *>(device_get_softc(dev));
	keyboard_t *kbd = sc->kbd;
	if (kbd == nullptr)
		return 0;
	kbd->kb_flags &= ~KB_INITIALIZED;
	int args[2] = {device_get_unit(device_get_parent(dev)),
		       (int)bus_get_resource_start(dev, SYS_RES_IRQ, 0)};
	int error = (*kbdsw[kbd->kb_index]->init)(device_get_unit(dev), &sc->kbd,
						  args, device_get_flags(dev));
	(*kbdsw[kbd->kb_index]->clear_state)(kbd);
	return error;
}

static kobj_method_t atkbd_isa_methods[] = {
    KOBJMETHOD(device_identify, atkbd_isa_identify),
    KOBJMETHOD(device_probe, atkbd_isa_probe),
    KOBJMETHOD(device_attach, atkbd_isa_attach),
    KOBJMETHOD(device_resume, atkbd_isa_resume),
    {nullptr, nullptr}};

static struct kobj_class atkbd_atkbdc_driver = {
    ATKBD_DRIVER_NAME, atkbd_isa_methods, sizeof(struct atkbd_softc), nullptr,
    0, nullptr};

DRIVER_MODULE(atkbd, atkbdc, atkbd_atkbdc_driver, atkbd_devclass, nullptr, nullptr);
