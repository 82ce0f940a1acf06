// Storage of the PCI and PCI bridge interfaces' descriptors, and the two
// defaults that are not the error method.

#include "dev/pci/pci_if.h"
#include "dev/pci/pcib_if.h"
#include "dev/pci/pcivar.h"

// A bus that knows nothing of MSI offers no messages.
extern "C" int null_msi_count(device_t, device_t)
{
	return 0;
}

// A bridge without a routing table routes nothing: 255 is "no IRQ".
extern "C" int null_route_interrupt(device_t, device_t, int)
{
	return 255;
}

PCI_IF_METHODS(KOBJ_IF_DEFINE_ONE)
PCIB_IF_METHODS(KOBJ_IF_DEFINE_ONE)
