// Storage of the interfaces that no class in this system implements; they
// are there for modules, whose calls reach the defaults.

#include "kern/acpi_if.h"
#include "kern/eisa_if.h"
#include "kern/usb_if.h"

// Without an ACPI namespace no device has an identifier to match.
extern "C" char *acpi_generic_id_probe(device_t bus __unused,
				       device_t dev __unused,
				       char **ids __unused)
{
	return nullptr;
}

EISA_IF_METHODS(KOBJ_IF_DEFINE_ONE)
USB_IF_METHODS(KOBJ_IF_DEFINE_ONE)
ACPI_IF_METHODS(KOBJ_IF_DEFINE_ONE, KOBJ_IF_DEFINE_ONE)
