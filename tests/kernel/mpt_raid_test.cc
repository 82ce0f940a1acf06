// Integrated RAID on a Fusion-MPT controller that QEMU cannot give: a
// register-level IOC model behind bus space's model hook (the doorbell
// handshake, request and reply queues, configuration pages, RAID actions,
// member disks answering INQUIRY through pass-through) under a controller
// record with real DMA areas, attached through mpt_attach: core, CAM (both
// buses) and RAID personalities with its thread "mpt_raid7".
// A RAID-1 volume of two member disks and a hot spare: the refresh the
// thread runs at attach, the physical-disk bus released after it and
// rescanned (member disks reached as pass-through with the IOC's ids and
// taken by "pass" alone, nothing for the other targets), events that wake
// the thread, the dev.mptraidm.0 settings with their ranges and the
// actions they send.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_queue.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"
#include "i386/include/bus_sim.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "cam/cam_periph.h"
#include "dev/qvthost/qvt_product.h"
#include "mpt_ioc_model.h"

namespace {

constexpr u_long MODEL_BASE = 0xd7000000;
using mptm::m;
using mptm::passthrough_to;

// Interrupts: a (Giant) callout polls the model every tick.
struct callout intr_co;
bool intr_on;

void intr_tick(void *arg)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	mpt_intr(mpt);
	mpt->mpt_locked = saved;
	if (intr_on)
		callout_reset(&intr_co, 1, intr_tick, arg);
}

int wait_chan;

// Sleeps a tick at a time (Giant dropped) until cond holds or about ten
// seconds of ticks passed.
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 10 * hz && !cond(); i++)
		tsleep(&wait_chan, 0, "mptrw", 1);
	return cond();
}


int sysctl_int(const char *leaf, int *out, const int *in)
{
	char name[64];
	snprintf(name, sizeof(name), "dev.mptraidm.%d.%s", 0, leaf);
	size_t len = sizeof(int);
	return kernel_sysctlbyname(curthread, name, out, out != nullptr ? &len : nullptr, in,
				   in != nullptr ? sizeof(int) : 0, nullptr, 0);
}

int sysctl_str(const char *leaf, const char *in)
{
	char name[64];
	snprintf(name, sizeof(name), "dev.mptraidm.%d.%s", 0, leaf);
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, in, strlen(in), nullptr, 0);
}

u_int log_mark()
{
	return msgbufp->msg_wseq;
}

bool logged_since(u_int mark, const char *text)
{
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, mark);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, mark + i)];
	buf[n] = '\0';
	bool found = strstr(buf, text) != nullptr;
	free(buf, M_TEMP);
	return found;
}

void held_done(struct cam_periph *, union ccb *) {}

// Member disks 0..2 of the physical-disk bus with a pass-through
// peripheral.
int members_passed(struct mpt_softc *mpt)
{
	int n = 0;
	for (target_id_t t = 0; t < 3; t++) {
		struct xpt_path *p = nullptr;
		if (xpt_create_path(&p, nullptr, cam_sim_path(mpt->phydisk_sim), t, 0) != CAM_REQ_CMP)
			continue;
		n += cam_periph_find(p, "pass") != nullptr;
		xpt_free_path(p);
	}
	return n;
}

// The controller record as the PCI front end leaves it for mpt_attach:
// windows, DMA areas and the pool, the settings' defaults.
struct mpt_softc *make_controller(device_t dev)
{
	auto *mpt = static_cast<struct mpt_softc *>(malloc(sizeof(struct mpt_softc), M_DEVBUF,
							    M_WAITOK | M_ZERO));
	mpt->dev = dev;
	mpt->unit = 7;
	mpt->verbose = MPT_PRT_WARN;
	mpt->pci_st = I386_BUS_SPACE_SIM_MEM;
	mpt->pci_sh = MODEL_BASE;
	mpt->is_sas = 1;
	mpt->raid_mwce_setting = MPT_RAID_MWCE_NC;
	mpt->raid_queue_depth = 128;
	if (mpt_dma_mem_alloc(mpt) != 0) {
		free(mpt, M_DEVBUF);
		return nullptr;
	}
	return mpt;
}

} // namespace

KTEST(mptraid_model_volume_disks_and_physdisk_bus)
{
	mtx_lock(&Giant);
	mptm::reset();
	KT_REQUIRE(m.scratch != 0);
	KT_REQUIRE(bus_sim_register(SYS_RES_MEMORY, MODEL_BASE, 0x100, &mptm::ops, nullptr,
				    nullptr) == 0);
	device_t dev = device_add_child(root_bus, "mptraidm", 0);
	KT_REQUIRE(dev != nullptr);
	device_sysctl_init(dev);
	struct mpt_softc *mpt = make_controller(dev);
	KT_REQUIRE(mpt != nullptr);
	mptm::install_pages(0);
	callout_init(&intr_co, 0);
	intr_on = true;
	callout_reset(&intr_co, 1, intr_tick, mpt);
	u_int mark = log_mark();
	// Core, CAM and RAID personalities in their slots, all attached: the
	// IOC brought up, IOC pages 2 and 3 sizing the tables, both buses,
	// the thread.
	int hdo = hard_disk_only_config;
	mpt->mpt_locked = 1;
	KT_REQUIRE(mpt_attach(mpt) == 0);
	hard_disk_only_config = hdo;
	KT_CHECK(mpt_personalities[2] == &mpt_raid_personality);
	KT_CHECK_EQ(mpt->mpt_pers_mask, 0x7);
	KT_CHECK_EQ(mpt->raid_max_volumes, 2);
	KT_CHECK_EQ(mpt->raid_max_disks, 6);
	KT_CHECK(mpt->phydisk_sim != nullptr);
	KT_CHECK(mpt->raid_thread != nullptr);
	mpt->mpt_locked = 0;

	// The thread's first refresh announces the volume and its disks, lets
	// the physical-disk bus go and rescans it: the three member disks get
	// pass-through requests with the IOC's ids, nothing else is sent.
	KT_CHECK(wait_for([&] {
		return passthrough_to(2) > 0 && passthrough_to(3) > 0 && passthrough_to(4) > 0;
	}));
	KT_CHECK(wait_for([&] { return mpt->raid_rescan == 0; }));
	KT_CHECK(mpt->raid_volumes[0].flags & RVOL_ANNOUNCED);
	for (int i = 0; i < 3; i++)
		KT_CHECK(mpt->raid_disks[i].flags & RDISK_ANNOUNCED);
	KT_CHECK_EQ(mpt->phydisk_sim->devq->send_queue.qfrozen_cnt, 0);
	for (int i = 0; i < m.nscsi; i++) {
		KT_CHECK_EQ(m.scsi[i].function, MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH);
		KT_CHECK(m.scsi[i].target >= 2 && m.scsi[i].target <= 4);
	}
	// Let the probes of the scan end: each member gets its peripheral.
	KT_CHECK(wait_for([&] { return members_passed(mpt) == 3; }));
	KT_CHECK(logged_since(mark, "mptraidm0:vol0(mptraidm0:0:0): RAID-1 - Optimal"));
	KT_CHECK(logged_since(mark, "(mptraidm0:vol0:1): Physical (mptraidm0:0:3), Pass-thru "
				    "(mptraidm0:1:1)"));
	KT_CHECK(logged_since(mark, "(mptraidm0:0:4): Member of Hot Spare Pool: 0"));
	KT_CHECK_EQ(mpt_is_raid_volume(mpt, 0), 1);

	// The members found by the scan say "no peripheral type": the
	// pass-through driver takes each of them, the disk driver none.
	for (target_id_t t = 0; t < 6; t++) {
		struct xpt_path *p = nullptr;
		KT_REQUIRE(xpt_create_path(&p, nullptr, cam_sim_path(mpt->phydisk_sim), t, 0) ==
			   CAM_REQ_CMP);
		bool member = t < 3;
		KT_CHECK_EQ(cam_periph_find(p, "pass") != nullptr, member);
		KT_CHECK(cam_periph_find(p, "da") == nullptr);
		if (member) {
			union ccb *g = xpt_alloc_ccb();
			xpt_setup_ccb(&g->ccb_h, p, 5);
			g->ccb_h.func_code = XPT_GET_DEVICE;
			xpt_action(g);
			KT_CHECK_EQ(g->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
			KT_CHECK_EQ(g->cgd.inq_data[0], 0x1F);
			KT_CHECK_EQ(memcmp(g->cgd.inq_data + 16, "RAID member", 11), 0);
			xpt_free_ccb(g);
		}
		xpt_free_path(p);
	}

	// The physical-disk bus: targets below MaxPhysDisks, its initiator id
	// MaxPhysDisks, one LUN.
	struct xpt_path *path = nullptr;
	KT_REQUIRE(xpt_create_path(&path, nullptr, cam_sim_path(mpt->phydisk_sim), 0, 0) ==
		   CAM_REQ_CMP);
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, path, 5);
	ccb->ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(ccb);
	KT_CHECK_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(ccb->cpi.max_target, 5);
	KT_CHECK_EQ(ccb->cpi.initiator_id, 6);
	KT_CHECK_EQ(ccb->cpi.max_lun, 0);
	xpt_free_ccb(ccb);
	xpt_free_path(path);

	// A status event wakes the thread, which finds the volume degraded.
	mptm::install_pages(1);
	uint8_t ev[64] = {};
	ev[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
	mpt_wr4(ev, 0x14, 0x0B);
	ev[0x1E] = 3;
	ev[0x1F] = 0xFF;
	mark = log_mark();
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_raid_event(mpt, nullptr, ev), 1);
	mpt->mpt_locked = 0;
	KT_CHECK(wait_for([&] { return mpt->raid_nonopt_volumes == 1; }));
	int v = -1;
	KT_CHECK_EQ(sysctl_int("nonoptimal_volumes", &v, nullptr), 0);
	KT_CHECK_EQ(v, 1);
	KT_CHECK(logged_since(mark, "mptraidm0:vol0(mptraidm0:0:0): Volume Status Changed"));
	KT_CHECK(logged_since(mark, "mptraidm0:vol0(mptraidm0:0:0): RAID-1 - Degraded"));
	// A member's settings changed: the bus is scanned again.
	int before = passthrough_to(3);
	ev[0x1E] = 7;
	ev[0x1F] = 1;
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_raid_event(mpt, nullptr, ev), 1);
	mpt->mpt_locked = 0;
	KT_CHECK(wait_for([&] { return passthrough_to(3) > before; }));

	// Settings: out-of-range values refused, accepted ones sent.
	const struct {
		const char *leaf;
		int value, error;
	} rows[] = {{"vol_queue_depth", 0, EINVAL},   {"vol_queue_depth", 256, EINVAL},
		    {"vol_queue_depth", 64, 0},       {"vol_resync_rate", 256, EINVAL},
		    {"vol_resync_rate", -1, EINVAL},  {"vol_resync_rate", 200, 0}};
	for (const auto &r : rows) {
		int now = -1, after = -1;
		KT_CHECK_EQ(sysctl_int(r.leaf, &now, nullptr), 0);
		KT_CHECK_EQ(sysctl_int(r.leaf, nullptr, &r.value), r.error);
		KT_CHECK_EQ(sysctl_int(r.leaf, &after, nullptr), 0);
		KT_CHECK_EQ(after, r.error == 0 ? r.value : now);
	}
	// Rate 200 on a volume without a rate of its own: high priority.
	KT_CHECK(m.nactions >= 1);
	KT_CHECK_EQ(m.actions[m.nactions - 1].action, 0x08);
	KT_CHECK_EQ(m.actions[m.nactions - 1].data & 0x0008, 0x0008);
	KT_CHECK_EQ(sysctl_str("vol_member_wce", "Sometimes"), EINVAL);
	int acts = m.nactions;
	KT_CHECK_EQ(sysctl_str("vol_member_wce", "Off"), 0);
	KT_CHECK_EQ(m.nactions, acts + 1);
	KT_CHECK_EQ(m.actions[m.nactions - 1].data & 0x0001, 0);
	KT_CHECK_EQ(mpt_rd2(mpt->raid_volumes[0].config_page, 12) & 0x0001, 0);

	// A request the IOC still holds when the controller goes (its replies
	// stopped): its CCB's time-out goes with the controller.
	callout_stop(&intr_co);
	struct xpt_path *held = nullptr;
	KT_REQUIRE(xpt_create_path(&held, nullptr, cam_sim_path(mpt->phydisk_sim), 0, 0) ==
		   CAM_REQ_CMP);
	union ccb *io = xpt_alloc_ccb();
	xpt_setup_ccb(&io->ccb_h, held, 5);
	io->ccb_h.func_code = XPT_SCSI_CMD;
	io->ccb_h.flags = CAM_DIR_NONE;
	io->ccb_h.timeout = 60000;
	io->ccb_h.cbfcnp = held_done;
	io->csio.cdb_len = 6; // TEST UNIT READY
	xpt_action(io);
	KT_CHECK(wait_for([&] { return (io->ccb_h.status & CAM_SIM_QUEUED) != 0; }));
	struct callout *armed = io->ccb_h.timeout_ch.callout;
	auto still_armed = [&] {
		return armed != nullptr && armed->c_func == mpt_timeout && armed->c_arg == io &&
		       callout_pending(armed);
	};
	KT_CHECK(still_armed());

	// Detach stops the thread, frees both buses and the RAID data.
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_detach(mpt), 0);
	KT_CHECK(!still_armed());
	KT_CHECK_EQ(mpt->mpt_pers_mask, 0);
	KT_CHECK(mpt->raid_thread == nullptr);
	KT_CHECK(mpt->phydisk_sim == nullptr);
	KT_CHECK(mpt->raid_volumes == nullptr && mpt->ioc_page2 == nullptr);
	intr_on = false;
	callout_stop(&intr_co);
	mpt->mpt_locked = 0;
	mpt_dma_mem_free(mpt);
	free(mpt->request_pool, M_DEVBUF);
	free(mpt, M_DEVBUF);
	xpt_free_ccb(io);
	xpt_free_path(held);
	device_delete_child(root_bus, dev);
	bus_sim_unregister(SYS_RES_MEMORY, MODEL_BASE);
	mtx_unlock(&Giant);
}
