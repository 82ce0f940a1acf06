// QEMU's PIIX3 UHCI (the "uhci-pc" configuration): detach takes all three
// of the controller's handlers off its interrupt line, and attaching again
// brings the bus back with its root hub and the controller running.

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

namespace {

bool with_uhci()
{
	int on = 0;
	return getenv_int("ktest.uhci", &on) && on;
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

int wait_chan;

} // namespace

KTEST(uhci_detach_takes_every_handler_off_the_line)
{
	if (!with_uhci())
		KT_SKIP("no UHCI controller in this boot");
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
	tsleep(&wait_chan, 0, "ktuhci", hz / 10 + 1);
	KT_CHECK(UREAD2(sc, UHCI_FRNUM) != f0);
}
