// UHCI controller register sequences: global reset, controller reset and
// run/stop, with their delays and limits. Below the controller and its
// root hub, which both reset and stop it.
#include "dev/usb/uhcivar.h"

#include "sys/systm.h"

extern "C" void uhci_globalreset(struct uhci_controller *sc)
{
	UWRITE2(sc, UHCI_CMD, UHCI_CMD_GRESET);
	usb_delay_ms(&sc->sc_bus, 100);
	UWRITE2(sc, UHCI_CMD, 0);
}

extern "C" void uhci_reset(struct uhci_controller *sc)
{
	UWRITE2(sc, UHCI_CMD, UHCI_CMD_HCRESET);
	for (int n = 0; n < 100; n++) {
		if (!(UREAD2(sc, UHCI_CMD) & UHCI_CMD_HCRESET))
			return;
		usb_delay_ms(&sc->sc_bus, 1);
	}
	printf("%s: controller did not reset\n", device_get_nameunit(sc->sc_bus.bdev));
}

extern "C" usbd_status uhci_run(struct uhci_controller *sc, int run)
{
	uint16_t cmd = UREAD2(sc, UHCI_CMD);
	cmd = run ? (uint16_t)(cmd | UHCI_CMD_RS) : (uint16_t)(cmd & ~UHCI_CMD_RS);
	UWRITE2(sc, UHCI_CMD, cmd);
	for (int n = 0; n < 10; n++) {
		int halted = UREAD2(sc, UHCI_STS) & UHCI_STS_HCH;
		if (run ? !halted : halted)
			return USBD_NORMAL_COMPLETION;
		usb_delay_ms(&sc->sc_bus, 1);
	}
	printf("%s: cannot %s\n", device_get_nameunit(sc->sc_bus.bdev),
	       run ? "start" : "stop");
	return USBD_IOERROR;
}
