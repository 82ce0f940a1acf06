// The serial driver on the PC Card bus: any card function that calls
// itself serial, at a low bid so that a card's own driver wins.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/pccardvar.h"
#include "dev/sio/siovar.h"

extern "C" int sio_pccard_match(device_t dev)
{
	uintptr_t fcn = (uintptr_t)PCCARD_FUNCTION_UNSPEC;
	int error = BUS_READ_IVAR(device_get_parent(dev), dev,
				  PCCARD_IVAR_FUNCTION, &fcn);
	if (error != 0)
		return error;
	if ((int)fcn == PCCARD_FUNCTION_SERIAL)
		return -100;
	return ENXIO;
}

// The full register tests would fail on cards whose identification
// shows transmit ready falsely; the probe only looks for that quirk.
extern "C" int sio_pccard_probe(device_t dev)
{
	return sioprobe(dev, 0, 0ul, 1);
}

extern "C" int sio_pccard_attach(device_t dev)
{
	return sioattach(dev, 0, 0ul);
}

static kobj_method_t sio_pccard_methods[] = {
    KOBJMETHOD(device_probe, pccard_compat_probe),
    KOBJMETHOD(device_attach, pccard_compat_attach),
    KOBJMETHOD(device_detach, siodetach),
    KOBJMETHOD(card_compat_match, sio_pccard_match),
    KOBJMETHOD(card_compat_probe, sio_pccard_probe),
    KOBJMETHOD(card_compat_attach, sio_pccard_attach),
    {nullptr, nullptr}};

static struct kobj_class sio_pccard_driver = {"sio", sio_pccard_methods, 0,
					      nullptr, 0, nullptr};

DRIVER_MODULE(sio, pccard, sio_pccard_driver, sio_devclass, nullptr, nullptr);
