// Device configuration at start-up: the root device, the whole tree, and
// the end of boot-time configuration (cold cleared).

#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"

#include "isa/isavar.h"

// Later subsystems: the console's second stage and the chassis's record of
// the boot device.
extern "C" {
void cninit_finish(void) __attribute__((weak));
void vemor_determine_currbootdev(void) __attribute__((weak));
}

extern "C" void configure_first(void *dummy __unused)
{
	device_add_child(root_bus, "nexus", 0);
}

extern "C" void configure(void *dummy __unused)
{
	enable_intr();
	root_bus_configure();
	if (isa_bus_device != nullptr)
		isa_probe_children(isa_bus_device);
}

extern "C" void configure_final(void *dummy __unused)
{
	if (cninit_finish != nullptr)
		cninit_finish();
	if (bootverbose)
		printf("Device configuration finished.\n");
	if (vemor_determine_currbootdev != nullptr)
		vemor_determine_currbootdev();
	cold = 0;
}

SYSINIT(configure1, SI_SUB_CONFIGURE, SI_ORDER_FIRST, configure_first, nullptr);
SYSINIT(configure2, SI_SUB_CONFIGURE, SI_ORDER_THIRD, configure, nullptr);
SYSINIT(configure3, SI_SUB_CONFIGURE, SI_ORDER_ANY, configure_final, nullptr);
