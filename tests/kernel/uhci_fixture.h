#pragma once
// The UHCI kernel cases' view of the bus: the controller, QEMU's devices
// by their ids once explored, and Giant held for a case's USB calls.

#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "dev/usb/uhcivar.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdivar.h"

namespace {

struct giant_held {
	giant_held() { mtx_lock(&Giant); }
	~giant_held() { mtx_unlock(&Giant); }
};

int uhci_wait_chan;

inline void nap(int ticks)
{
	// Priority 20: woken together with a USB thread, the case runs first.
	tsleep(&uhci_wait_chan, 20, "ktuhci", ticks);
}

inline struct uhci_controller *the_uhci()
{
	devclass_t dc = devclass_find("uhci");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (dev == nullptr || !device_is_attached(dev))
		return nullptr;
	return static_cast<struct uhci_controller *>(device_get_softc(dev));
}

// QEMU's devices by vendor and product.
constexpr uint16_t QEMU_VENDOR = 0x46f4;
constexpr uint16_t STORAGE = 0x0001, AUDIO = 0x0002;
constexpr uint16_t FTDI_VENDOR = 0x0403, FTDI_SERIAL = 0x6001;
constexpr uint16_t KBD_VENDOR = 0x0627, KBD = 0x0001;

inline usbd_device_handle lookup(struct uhci_controller *sc, uint16_t vendor, uint16_t product,
				 const uint32_t *stale)
{
	for (int a = 1; a < USB_MAX_DEVICES; a++) {
		usbd_device_handle d = sc->sc_bus.devices[a];
		if (d != nullptr && UGETW(d->ddesc.idVendor) == vendor &&
		    UGETW(d->ddesc.idProduct) == product && d->subdevs != nullptr &&
		    d->cdesc != nullptr && (stale == nullptr || d->cookie != *stale))
			return d;
	}
	return nullptr;
}

// The device once the exploration has configured it (it may be coming
// back from a detach or resume of an earlier case): up to a minute. With
// stale, a record other than the one of that cookie.
inline usbd_device_handle find_dev(struct uhci_controller **scp, uint16_t vendor, uint16_t product,
				   const uint32_t *stale = nullptr)
{
	for (int i = 0; i < 600; i++) {
		*scp = the_uhci();
		usbd_device_handle d = *scp != nullptr ? lookup(*scp, vendor, product, stale) : nullptr;
		if (d != nullptr)
			return d;
		nap(hz / 10);
	}
	return nullptr;
}

} // namespace
