// Broadcom BCM5700 driver: PCI configuration access, below the engine
// (the memory window, the reset's saved registers) and the node's ioctls.

#include "dev/bcm/if_bcmvar.h"
#include "dev/pci/pcivar.h"

extern "C" {

uint32_t b5700_cfg_read(struct b5700_softc *sc, int reg)
{
	return pci_read_config(sc->dev, reg, 4);
}

void b5700_cfg_write(struct b5700_softc *sc, int reg, uint32_t v)
{
	pci_write_config(sc->dev, reg, v, 4);
}

} // extern "C"
