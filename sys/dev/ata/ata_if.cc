// Storage of the ATA channel interface's descriptors and its defaults.

#include "dev/ata/ata_if.h"
#include "dev/ata/ata-all.h"

// No sharing: the asking channel always holds the controller.
extern "C" int ata_null_locking(device_t dev, int)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	return ch->unit;
}

extern "C" void ata_null_setmode(device_t, device_t child)
{
	auto *atadev = (struct ata_device *)device_get_softc(child);
	atadev->mode = ata_limit_mode(child, atadev->mode, ATA_PIO_MAX);
}

// The task-file reset of the request half; until it is linked in a
// channel finds no devices.
extern "C" void ata_default_reset(device_t dev)
{
	if (ata_generic_reset != nullptr) {
		ata_generic_reset(dev);
		return;
	}
	((struct ata_channel *)device_get_softc(dev))->devices = 0;
}

ATA_IF_METHODS(KOBJ_IF_DEFINE_ONE)
