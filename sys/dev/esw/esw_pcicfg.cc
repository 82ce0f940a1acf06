// Switch driver: PCI configuration access of the attached chip, for the
// node's ioctls and the chip's identification; apart from the PCI side so
// builds without it supply their own.

#include "dev/esw/esw.h"
#include "dev/pci/pcivar.h"

extern "C" {

uint32_t esw_pci_cfg_read(int offset)
{
	return pci_read_config(static_cast<device_t>(bcm56xx_scp->dev), offset, 4);
}

void esw_pci_cfg_write(int offset, uint32_t value)
{
	pci_write_config(static_cast<device_t>(bcm56xx_scp->dev), offset, value, 4);
}

} // extern "C"
