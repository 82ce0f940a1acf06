// Storage of the card and socket-power interfaces' descriptors.

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "sys/errno.h"

CARD_IF_METHODS(KOBJ_IF_DEFINE_ONE)
POWER_IF_METHODS(KOBJ_IF_DEFINE_ONE)

// A bus without product tables matches nothing.
extern "C" const struct pccard_product *card_null_product_lookup(
    device_t, device_t, const struct pccard_product *, size_t,
    pccard_product_match_fn *)
{
	return nullptr;
}

// Up to the root, which has no one to ask.
extern "C" int null_do_probe(device_t bus, device_t dev)
{
	device_t parent = device_get_parent(bus);
	return parent != nullptr ? CARD_COMPAT_DO_PROBE(parent, dev) : ENXIO;
}

extern "C" int null_do_attach(device_t bus, device_t dev)
{
	device_t parent = device_get_parent(bus);
	return parent != nullptr ? CARD_COMPAT_DO_ATTACH(parent, dev) : ENXIO;
}
