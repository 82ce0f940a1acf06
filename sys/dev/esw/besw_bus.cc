// Newer switch chips ("besw"): what the unit code takes from the bus side,
// apart from the PCI attach so builds without it supply their own:
// configuration-space access and the LAG start-up's settle wait.

#include "dev/esw/besw.h"
#include "dev/pci/pcivar.h"
#include "sys/systm.h"

static int lag_chan;

extern "C" {

uint32_t bcm_pci_cfg_read(struct bcm_softc *sc, int offset)
{
	return pci_read_config(static_cast<device_t>(sc->dev), offset, 4);
}

void bcm_pci_cfg_write(struct bcm_softc *sc, int offset, uint32_t value)
{
	pci_write_config(static_cast<device_t>(sc->dev), offset, value, 4);
}

// Nothing wakes it: the fabric's links settle in the meantime.
void bcm_lag_wait(void) { tsleep(&lag_chan, 0, "bcm_lag_init", 60000); }

} // extern "C"
