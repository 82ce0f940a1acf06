// Intel 8255x PCI configuration access for the node's ioctls; absent from
// builds without the PCI side.

#include "dev/fxp/if_fxp.h"
#include "dev/pci/pcivar.h"

extern "C" {

uint32_t fxp_pci_cfg_read(device_t dev, int reg)
{
	return pci_read_config(dev, reg, 4);
}

void fxp_pci_cfg_write(device_t dev, int reg, uint32_t value)
{
	pci_write_config(dev, reg, value, 4);
}

} // extern "C"
