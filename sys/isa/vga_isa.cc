// The VGA adapter on the ISA bus ("vga"): probe and attach through the VGA
// driver, and the adapter's register state kept across suspend.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/fb/vgareg.h"
#include "isa/isavar.h"

struct isavga_softc {
	video_adapter_t *adp;
	void *state_buf;
	video_adapter_t probed;
	struct resource *port;
	struct resource *mem;
};

static devclass_t isavga_devclass;

static void isavga_identify(driver_t *, device_t parent)
{
	if (device_find_child(parent, "vga", 0) == nullptr)
		BUS_ADD_CHILD(parent, 30, "vga", 0);
}

static int isavga_probe(device_t dev)
{
	// Only its own node: a nameless one is some other device.
	if (isa_get_ivar(dev, ISA_IVAR_VENDORID) != 0 || device_get_name(dev) == nullptr ||
	    strcmp(device_get_name(dev), "vga") != 0)
		return ENXIO;
	device_set_desc(dev, "Generic ISA VGA");
	auto *sc = static_cast<struct isavga_softc *>(device_get_softc(dev));
	int error = vga_probe_unit(device_get_unit(dev), &sc->probed,
				   (int)device_get_flags(dev));
	if (error)
		return error;
	bus_set_resource(dev, SYS_RES_IOPORT, 0, (u_long)sc->probed.va_io_base,
			 (u_long)sc->probed.va_io_size);
	bus_set_resource(dev, SYS_RES_MEMORY, 0, (u_long)sc->probed.va_mem_base,
			 (u_long)sc->probed.va_mem_size);
	return 0;
}

static int isavga_attach(device_t dev)
{
	auto *sc = static_cast<struct isavga_softc *>(device_get_softc(dev));
	int rid = 0;
	sc->port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 0,
				      RF_ACTIVE | RF_SHAREABLE);
	rid = 0;
	sc->mem = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0ul, 0,
				     RF_ACTIVE | RF_SHAREABLE);
	// The registry keeps the driver's own adapter record (the console
	// may have registered it already), not the probe's copy.
	vga_configure(0);
	int unit = device_get_unit(dev);
	sc->adp = vid_get_adapter(vid_find_adapter(sc->probed.va_name, unit));
	if (sc->adp == nullptr)
		return ENXIO;
	return vga_attach_unit(unit, sc->adp, (int)device_get_flags(dev));
}

static int isavga_suspend(device_t dev)
{
	auto *sc = static_cast<struct isavga_softc *>(device_get_softc(dev));
	int error = bus_generic_suspend(dev);
	if (error)
		return error;
	if (sc->state_buf != nullptr) {
		free(sc->state_buf, M_TEMP);
		sc->state_buf = nullptr;
	}
	if (sc->adp == nullptr)
		return 0;
	video_switch_t *sw = vidsw[sc->adp->va_index];
	int nbytes = (*sw->save_state)(sc->adp, nullptr, 0);
	if (nbytes <= 0)
		return 0;
	sc->state_buf = malloc((unsigned long)nbytes, M_TEMP, M_NOWAIT | M_ZERO);
	if (sc->state_buf == nullptr)
		return 0;
	if (bootverbose)
		device_printf(dev, "saving %d bytes of video state\n", nbytes);
	if ((*sw->save_state)(sc->adp, sc->state_buf, (size_t)nbytes) != 0) {
		device_printf(dev, "failed to save state (nbytes=%d)\n", nbytes);
		free(sc->state_buf, M_TEMP);
		sc->state_buf = nullptr;
	}
	return 0;
}

static int isavga_resume(device_t dev)
{
	auto *sc = static_cast<struct isavga_softc *>(device_get_softc(dev));
	if (sc->state_buf != nullptr) {
		if ((*vidsw[sc->adp->va_index]->load_state)(sc->adp, sc->state_buf) != 0)
			device_printf(dev, "failed to reload state\n");
		free(sc->state_buf, M_TEMP);
		sc->state_buf = nullptr;
	}
	bus_generic_resume(dev);
	return 0;
}

static kobj_method_t isavga_methods[] = {
    KOBJMETHOD(device_identify, isavga_identify),
    KOBJMETHOD(device_probe, isavga_probe),
    KOBJMETHOD(device_attach, isavga_attach),
    KOBJMETHOD(device_suspend, isavga_suspend),
    KOBJMETHOD(device_resume, isavga_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    {nullptr, nullptr}};

static struct kobj_class isavga_driver = {"vga", isavga_methods,
					  sizeof(struct isavga_softc), nullptr, 0, nullptr};

DRIVER_MODULE(vga, isa, isavga_driver, isavga_devclass, nullptr, nullptr);
