// The "ad" state as the layers below the disk see it: its disk-class
// record and its boot-list unit, so that the channel need not reach up
// into the driver to drop a lost disk from the boot list.

#include "dev/ata/ata-all.h"
#include "dev/ata/ata-disk.h"

namespace {

struct ad_state *adp_of(device_t dev)
{
	return (struct ad_state *)device_get_ivars(dev);
}

} // namespace

extern "C" struct disk *ad_get_disk(device_t dev)
{
	struct ad_state *adp = dev != nullptr ? adp_of(dev) : nullptr;
	return adp != nullptr ? adp->disk : nullptr;
}

extern "C" int ata_disk_lun(device_t dev)
{
	struct ad_state *adp = dev != nullptr ? adp_of(dev) : nullptr;
	return adp != nullptr ? adp->lun : -1;
}
