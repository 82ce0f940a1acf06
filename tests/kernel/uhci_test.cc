// QEMU's UHCI (the "uhci-pc" and "uhci-q35" boots): detach takes all
// three of the controller's handlers off its interrupt line, also with
// driverless devices behind a hub on the bus, and attaching again brings
// the bus back with its root hub, the controller running and the devices
// found again.

#include "sys/bus.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "dev/usb/uhcivar.h"
#include "i386/include/intr_machdep.h"
#include "uhci_fixture.h"
#include "umass_away.h"

namespace {

bool with_uhci(const char *what)
{
	int on = 0;
	return getenv_int(what, &on) && on;
}

int handlers_of(int irq, void *arg)
{
	struct intsrc *isrc = intr_lookup_source(irq);
	if (isrc == nullptr || isrc->is_event == nullptr)
		return 0;
	int n = 0;
	struct intr_handler *ih;
	TAILQ_FOREACH(ih, &isrc->is_event->ie_handlers, ih_next)
		n += ih->ih_argument == arg;
	return n;
}

} // namespace

KTEST(uhci_detach_takes_every_handler_off_the_line)
{
	if (!with_uhci("ktest.uhci"))
		KT_SKIP("no UHCI controller in this boot");
	// QEMU's storage and hub: a driverless device and the hub holding it.
	umass_away away;
	bool devices = with_uhci("ktest.uhci_devs");
	if (devices) {
		struct uhci_controller *sc;
		giant_held g;
		usbd_device_handle d = find_dev(&sc, QEMU_VENDOR, STORAGE);
		KT_REQUIRE(d != nullptr && d->myhub != nullptr && d->myhub != sc->sc_bus.root_hub);
		KT_CHECK(!device_is_attached(d->subdevs[0]));
	}
	devclass_t dc = devclass_find("uhci");
	KT_REQUIRE(dc != nullptr);
	device_t dev = devclass_get_device(dc, 0);
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	auto *sc = static_cast<struct uhci_controller *>(device_get_softc(dev));
	int irq = (int)rman_get_start(sc->irq_res);
	KT_CHECK_EQ(handlers_of(irq, sc), 3);
	mtx_lock(&Giant);
	int e = device_detach(dev);
	mtx_unlock(&Giant);
	KT_REQUIRE(e == 0);
	KT_CHECK_EQ(handlers_of(irq, sc), 0);
	KT_CHECK(sc->irq_res == nullptr && sc->io_res == nullptr);
	mtx_lock(&Giant);
	e = device_probe_and_attach(dev);
	mtx_unlock(&Giant);
	KT_REQUIRE(e == 0);
	sc = static_cast<struct uhci_controller *>(device_get_softc(dev));
	KT_CHECK_EQ(handlers_of((int)rman_get_start(sc->irq_res), sc), 3);
	KT_REQUIRE(sc->sc_bus.bdev != nullptr);
	KT_CHECK(device_is_attached(sc->sc_bus.bdev));
	KT_CHECK(sc->sc_bus.root_hub != nullptr);
	// The controller runs again: its frame counter moves.
	uint16_t f0 = UREAD2(sc, UHCI_FRNUM);
	nap(hz / 10 + 1);
	KT_CHECK(UREAD2(sc, UHCI_FRNUM) != f0);
	if (devices) {
		giant_held g;
		// Found again behind the hub; the new record answers.
		usbd_device_handle d = find_dev(&sc, QEMU_VENDOR, STORAGE);
		KT_REQUIRE(d != nullptr);
		usb_device_descriptor_t dd;
		KT_CHECK_EQ(usbd_get_device_desc(d, &dd), USBD_NORMAL_COMPLETION);
		KT_CHECK_EQ(UGETW(dd.idVendor), QEMU_VENDOR);
	}
}
