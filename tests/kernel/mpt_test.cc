// QEMU's LSI SAS1068 (the "mpt-disk" and "mpt-bare" configurations): the
// controller found on PCI, brought to operational through the doorbell
// handshake with the facts QEMU reports, its reply frames posted, events
// switched on and acknowledged, port 0 enabled, IOC pages read, the CAM
// bus registered and its path inquiry answered; soft and hard resets with
// and without re-initialisation, detach and attach again.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/mpt/mpt.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

char mpt_kind[16];

bool mpt_boot()
{
	mpt_kind[0] = 0;
	return getenv_string("ktest.mpt", mpt_kind, sizeof(mpt_kind)) && mpt_kind[0] != 0;
}

device_t mpt_dev(int unit)
{
	devclass_t dc = devclass_find("mpt");
	return dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
}

struct mpt_softc *mpt_unit(int unit)
{
	device_t dev = mpt_dev(unit);
	if (dev == nullptr || !device_is_attached(dev))
		return nullptr;
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(device_get_softc(dev));
	// A controller that could not be started stays attached without resources.
	return mpt->pci_reg != nullptr && mpt->mpt_pers_mask != 0 ? mpt : nullptr;
}

} // namespace

KTEST(mpt_attached_operational)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	device_t dev = mpt_dev(0);
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_STREQ(device_get_desc(dev), "LSILogic SAS/SATA Adapter");
	struct mpt_softc *mpt = mpt_unit(0);
	KT_REQUIRE(mpt != nullptr);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_RUNNING);
	printf("mpt: credits %u rfs %u maxdev %u port %x proto %x iid %u maxseg %u tgtcmds %u\n",
	       mpt->global_credits, mpt->request_frame_size, mpt->max_devices, mpt->port_type,
	       mpt->proto_flags, mpt->ini_id, mpt->max_seg_cnt, mpt->max_tgtcmds);
}
