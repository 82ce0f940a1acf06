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
#include "cam/cam_xpt_internal.h"
#include "dev/mpt/mpt.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "i386/include/clock.h"
#include "sys/systm.h"
#include "i386/include/intr_machdep.h"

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
}

namespace {

int count(struct req_queue *q)
{
	int n = 0;
	struct mpt_request *r;
	TAILQ_FOREACH(r, q, links)
		n++;
	return n;
}

// The operational controller of this boot, under Giant (its interrupt
// thread waits while a case runs core code).
struct held {
	struct mpt_softc *mpt;
	held() : mpt(nullptr)
	{
		mtx_lock(&Giant);
		mpt = mpt_unit(0);
		if (mpt != nullptr)
			mpt->mpt_locked = 1;
	}
	~held()
	{
		if (mpt != nullptr)
			mpt->mpt_locked = 0;
		mtx_unlock(&Giant);
	}
};

// What stays out of the free list while the controller runs: the standing
// Event Notification request and the dedicated task-management request.
constexpr int MPT_HELD_REQUESTS = 2;

void path_info(struct mpt_softc *mpt, union ccb *ccb, uint32_t func)
{
	struct xpt_path *path;
	memset(ccb, 0, sizeof(*ccb));
	if (xpt_create_path(&path, nullptr, cam_sim_path(mpt->sim), 0, 0) != CAM_REQ_CMP)
		return;
	xpt_setup_ccb(&ccb->ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = (xpt_opcode)func;
	xpt_action(ccb);
	xpt_free_path(path);
}

} // namespace

// QEMU's SAS1068: MPI 1.5, 128 credits, 128-word frames (the driver uses
// 120 so frames end before the sense area), eight devices, a SAS port
// whose initiator id is 8 and which is an initiator only.
KTEST(mpt_facts_as_qemu_reports_them)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	KT_CHECK(mpt->is_sas && !mpt->is_fc && !mpt->is_spi);
	KT_CHECK_EQ(mpt->port_type, MPI_PORTTYPE_SAS);
	KT_CHECK_EQ(mpt->role, MPT_ROLE_INITIATOR);
	KT_CHECK(mpt->proto_flags & MPI_PORTFACTS_PROTOCOL_INITIATOR);
	KT_CHECK_EQ(mpt->request_frame_size, MPT_MAX_FRAME_WORDS);
	KT_CHECK_EQ(mpt->global_credits, 128);
	KT_CHECK_EQ(mpt->max_devices, 8);
	KT_CHECK_EQ(mpt->ini_id, 8);
	KT_CHECK(mpt->max_seg_cnt > 0);
	// Personalities: the core in slot 0, CAM in slot 1.
	KT_CHECK_EQ(mpt->mpt_pers_mask, 0x3u);
	KT_CHECK_EQ(mpt_core_personality.id, 0u);
	KT_CHECK_EQ(mpt_cam_personality.id, 1u);
	uint8_t facts[80];
	KT_CHECK_EQ(mpt_get_iocfacts(mpt, facts), 0);
	KT_CHECK_EQ(mpt_rd2(facts, 0x00), 0x0105);
	KT_CHECK_EQ(facts[3], MPI_FUNCTION_IOC_FACTS);
	KT_CHECK_EQ(mpt_rd4(facts, MPT_MSG_CONTEXT), MPT_REPLY_HANDLER_HANDSHAKE);
	uint8_t pf[40];
	KT_CHECK_EQ(mpt_get_portfacts(mpt, pf), 0);
	KT_CHECK_EQ(pf[0x15], MPI_PORTTYPE_SAS);
}

// Events on, every acknowledgement answered and its request back in the
// pool: only the standing request stays pending.
KTEST(mpt_events_acknowledged_and_requests_returned)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	mpt_intr(mpt);
	KT_CHECK_EQ(count(&mpt->request_pending_list), 1);
	struct mpt_request *ev = TAILQ_FIRST(&mpt->request_pending_list);
	KT_REQUIRE(ev != nullptr);
	KT_CHECK_EQ(mpt_rd1(ev->req_vbuf, MPT_MSG_FUNCTION), MPI_FUNCTION_EVENT_NOTIFICATION);
	KT_CHECK(LIST_EMPTY(&mpt->ack_frames));
	KT_CHECK_EQ(count(&mpt->request_free_list), MPT_MAX_REQUESTS - MPT_HELD_REQUESTS);
}

// IOC page 0 names the PCI function it sits on; a read-only page is not
// written; a page the IOC does not have is EINVAL; a page longer than the
// request's area left after its frame is refused.
KTEST(mpt_config_pages)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	uint8_t hdr[4];
	KT_REQUIRE(mpt_read_cfg_header(mpt, 1, 0, 0, hdr, MPT_NOSLEEP, 5000) == 0);
	KT_CHECK_EQ(hdr[2], 0);
	KT_CHECK_EQ(hdr[3] & 0x0F, 1);
	size_t len = (size_t)hdr[1] * 4;
	KT_REQUIRE(len >= 28 && len <= 64);
	uint8_t page[64] = {};
	memcpy(page, hdr, 4);
	KT_CHECK_EQ(mpt_read_cfg_page(mpt, 1, 0, page, len, MPT_NOSLEEP, 5000), 0);
	KT_CHECK_EQ(mpt_rd2(page, 12), pci_get_vendor(mpt->dev));
	KT_CHECK_EQ(mpt_rd2(page, 14), pci_get_device(mpt->dev));
	int free_before = count(&mpt->request_free_list);
	uint8_t ro[8] = {0, 2, 0, 0x01};
	KT_CHECK_EQ(mpt_write_cfg_page(mpt, 2, 0, ro, sizeof(ro), MPT_NOSLEEP, 5000), -1);
	KT_CHECK_EQ(count(&mpt->request_free_list), free_before);
	KT_CHECK_EQ(mpt_read_cfg_header(mpt, 1, 9, 0, hdr, MPT_NOSLEEP, 5000), EINVAL);
	uint8_t big[4] = {0, 9, 0, 1};
	KT_CHECK_EQ(mpt_read_cfg_page(mpt, 1, 0, big, 36, MPT_NOSLEEP, 5000), EIO);
	KT_CHECK_EQ(count(&mpt->request_free_list), free_before);
	// IOC page 2 (no RAID on QEMU's part, or no page): no physical-disk bus.
	KT_CHECK(mpt->phydisk_sim == nullptr);
}

// The SIM "mpt" answers path inquiry and transfer settings for a SAS port;
// bad CDBs and unknown functions complete with CAM_REQ_INVALID.
KTEST(mpt_cam_bus_and_path_inquiry)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr && mpt->sim != nullptr && mpt->path != nullptr);
	KT_CHECK_STREQ(cam_sim_name(mpt->sim), "mpt");
	KT_CHECK_EQ(cam_sim_unit(mpt->sim), 0u);
	// Openings: one untagged; tagged, the IOC's credits (at most 512) less
	// the one request task management keeps off the free list for good.
	int credits = mpt->global_credits < MPT_MAX_REQUESTS ? mpt->global_credits : MPT_MAX_REQUESTS;
	KT_CHECK_EQ(mpt->sim->max_dev_openings, 1);
	KT_CHECK_EQ(mpt->sim->max_tagged_dev_openings, credits - 1);
	KT_REQUIRE(mpt->tmf_req != nullptr);
	KT_CHECK_EQ(mpt->tmf_req->state, REQ_FREE);
	bool tmf_free = false;
	struct mpt_request *r;
	TAILQ_FOREACH(r, &mpt->request_free_list, links)
		tmf_free |= r == mpt->tmf_req;
	KT_CHECK(!tmf_free);
	KT_CHECK(mpt->recovery_thread != nullptr);
	union ccb ccb;
	path_info(mpt, &ccb, XPT_PATH_INFO);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(ccb.cpi.version_num, 1);
	KT_CHECK_EQ(ccb.cpi.max_target, 7u);
	KT_CHECK_EQ(ccb.cpi.max_lun, 7u);
	KT_CHECK_EQ(ccb.cpi.initiator_id, 8u);
	KT_CHECK_EQ(ccb.cpi.hba_misc, PIM_NOBUSRESET);
	KT_CHECK_EQ(ccb.cpi.hba_inquiry, PI_TAG_ABLE);
	KT_CHECK_EQ(ccb.cpi.target_sprt, 0);
	KT_CHECK_EQ(ccb.cpi.base_transfer_speed, 300000u);
	KT_CHECK_STREQ(ccb.cpi.sim_vid, "Kestova");
	KT_CHECK_STREQ(ccb.cpi.hba_vid, "LSI");
	KT_CHECK_STREQ(ccb.cpi.dev_name, "mpt");
	KT_CHECK_EQ(ccb.cpi.bus_id, 0u);
	// A SAS port: disconnection and tags, no parallel-SCSI pages.
	path_info(mpt, &ccb, XPT_GET_TRANSFER);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(ccb.cts.valid, (uint32_t)(CCB_TRANS_DISC_VALID | CCB_TRANS_TQ_VALID));
	KT_CHECK_EQ(ccb.cts.flags, (uint32_t)(CCB_TRANS_DISC_ENB | CCB_TRANS_TAG_ENB));
	path_info(mpt, &ccb, XPT_SET_TRANSFER);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	int free_before = count(&mpt->request_free_list);
	struct xpt_path *path;
	KT_REQUIRE(xpt_create_path(&path, nullptr, cam_sim_path(mpt->sim), 0, 0) == CAM_REQ_CMP);
	memset(&ccb, 0, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_SCSI_CMD;
	ccb.ccb_h.flags = CAM_DIR_NONE;
	ccb.csio.cdb_len = 17;
	mpt_action(mpt->sim, &ccb);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_INVALID);
	KT_CHECK_EQ(count(&mpt->request_free_list), free_before);
	memset(&ccb, 0, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_GEOMETRY;
	ccb.ccg.block_size = 512;
	ccb.ccg.volume_size = 2048;
	mpt_action(mpt->sim, &ccb);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK(ccb.ccg.heads > 0 && ccb.ccg.secs_per_track > 0);
	ccb.ccg.block_size = 0;
	ccb.ccb_h.status = 0;
	mpt_action(mpt->sim, &ccb);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_INVALID);
	ccb.ccb_h.func_code = (xpt_opcode)0x7F;
	mpt_action(mpt->sim, &ccb);
	KT_CHECK_EQ(ccb.ccb_h.status, CAM_REQ_INVALID);
	xpt_free_path(path);
}

namespace {

int tgt_completed;
void tgt_done(struct cam_periph *, union ccb *)
{
	tgt_completed++;
}

// The transport's completion queue run here, so a case sees its CCBs back.
void run_completions()
{
	for (int i = 0; i < 100 && xpt_done_pending(); i++)
		camisr(nullptr);
}

void tgt_setup(union ccb *c, struct xpt_path *path, xpt_opcode fc)
{
	memset(c, 0, sizeof(*c));
	xpt_setup_ccb(&c->ccb_h, path, CAM_PRIORITY_NORMAL);
	c->ccb_h.func_code = fc;
	c->ccb_h.cbfcnp = tgt_done;
	c->ccb_h.timeout = 5000;
}

} // namespace

// Target-mode CCBs through the transport on the running controller (a SAS
// port, so no commands arrive): a LUN enabled and disabled, bad LUNs
// refused, an accept-target-I/O CCB left with the SIM and withdrawn by the
// transport's abort, a continue-target-I/O naming no command failed
// through the device queue.
KTEST(mpt_target_ccbs_through_cam)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr && mpt->sim != nullptr);
	struct xpt_path *path;
	KT_REQUIRE(xpt_create_path(&path, nullptr, cam_sim_path(mpt->sim), 0, 2) == CAM_REQ_CMP);
	static union ccb en, atio, ab, ctio;
	tgt_setup(&en, path, XPT_TARGET_LUN_ENABLE);
	en.cel.enable = 1;
	xpt_action(&en);
	KT_CHECK_EQ(en.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK(mpt->tgt_enabled && mpt->trt[2].enabled);
	tgt_setup(&atio, path, XPT_TARGET_ACCEPT);
	tgt_completed = 0;
	xpt_action(&atio);
	run_completions();
	KT_CHECK_EQ(tgt_completed, 0);
	KT_CHECK_EQ(atio.ccb_h.status, (uint32_t)(CAM_REQ_INPROG | CAM_SIM_QUEUED));
	KT_CHECK(TAILQ_FIRST(&mpt->trt[2].atios) == &atio.ccb_h);
	tgt_setup(&ab, path, XPT_ABORT_CCB);
	ab.cab.abort_ccb = &atio;
	xpt_action(&ab);
	run_completions();
	KT_CHECK_EQ(ab.ccb_h.status, CAM_REQ_CMP);
	KT_CHECK_EQ(tgt_completed, 1);
	KT_CHECK_EQ(atio.ccb_h.status, CAM_REQ_ABORTED);
	KT_CHECK(TAILQ_EMPTY(&mpt->trt[2].atios));
	// No command buffers on this port: the tag names nothing.
	tgt_setup(&ctio, path, XPT_TARGET_CONTINUE);
	ctio.ccb_h.flags = CAM_DIR_NONE | CAM_SEND_STATUS;
	ctio.csio.tag_id = 3u << 18;
	xpt_action(&ctio);
	run_completions();
	KT_CHECK_EQ(tgt_completed, 2);
	KT_CHECK_EQ(ctio.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP_ERR);
	en.cel.enable = 0;
	xpt_action(&en);
	KT_CHECK_EQ(en.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK(!mpt->tgt_enabled && !mpt->trt[2].enabled);
	struct xpt_path *far;
	KT_REQUIRE(xpt_create_path(&far, nullptr, cam_sim_path(mpt->sim), 1, 2) == CAM_REQ_CMP);
	tgt_setup(&en, far, XPT_TARGET_LUN_ENABLE);
	en.cel.enable = 1;
	xpt_action(&en);
	KT_CHECK_EQ(en.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP_ERR);
	KT_CHECK(!mpt->tgt_enabled);
	xpt_free_path(far);
	xpt_free_path(path);
}

// dev.mpt.0.debug (read-write) and dev.mpt.0.role (read-only).
KTEST(mpt_sysctls)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	struct mpt_softc *mpt = mpt_unit(0);
	KT_REQUIRE(mpt != nullptr);
	int v = -1;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "dev.mpt.0.role", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, 1);
	len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "dev.mpt.0.debug", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ((uint32_t)v, mpt->verbose);
	int nv = (int)mpt->verbose, saved = nv;
	nv = 5;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "dev.mpt.0.debug", nullptr, nullptr, &nv, sizeof(nv), nullptr, 0), 0);
	KT_CHECK_EQ(mpt->verbose, 5u);
	int two = 2;
	KT_CHECK(kernel_sysctlbyname(curthread, "dev.mpt.0.role", nullptr, nullptr, &two, sizeof(two), nullptr, 0) != 0);
	KT_CHECK_EQ(mpt->role, 1u);
	mpt->verbose = (uint32_t)saved;
}

// A soft reset with re-initialisation: a request the IOC had not answered
// completes with IOCStatus 0x0008, the standing event request is replaced,
// and the controller runs again with its reply frames and events.
KTEST(mpt_soft_reset_completes_pending)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	uint32_t resets = mpt->reset_cnt;
	// A Port Enable that stays unanswered: the reset comes before any poll.
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	KT_REQUIRE(req != nullptr);
	memset(req->req_vbuf, 0, 64);
	mpt_wr1(req->req_vbuf, MPT_MSG_FUNCTION, MPI_FUNCTION_PORT_ENABLE);
	mpt_wr4(req->req_vbuf, MPT_MSG_CONTEXT, req->index | MPT_REPLY_HANDLER_CONFIG);
	mpt_send_cmd(mpt, req);
	KT_CHECK_EQ(mpt_reset(mpt, 1), 0);
	KT_CHECK_EQ(mpt->reset_cnt, resets + 1);
	KT_CHECK(req->state & REQ_DONE);
	KT_CHECK_EQ(req->ioc_status, MPI_IOCSTATUS_INVALID_STATE);
	mpt_free_request(mpt, req);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_RUNNING);
	for (int i = 0; i < 100; i++) {
		DELAY(1000);
		mpt_intr(mpt);
	}
	KT_CHECK_EQ(count(&mpt->request_pending_list), 1);
	KT_CHECK_EQ(count(&mpt->request_free_list), MPT_MAX_REQUESTS - MPT_HELD_REQUESTS);
	// Configuration requests go through the new reply frames.
	uint8_t hdr[4];
	KT_CHECK_EQ(mpt_read_cfg_header(mpt, 1, 0, 0, hdr, MPT_NOSLEEP, 5000), 0);
}

// From the ready state a soft reset is refused and the reset goes on to
// the diagnostic register's adapter reset; the IOC comes back ready and
// then operational.
KTEST(mpt_hard_reset_brings_it_back)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	KT_REQUIRE(mpt_soft_reset(mpt) == MPT_OK);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_READY);
	KT_CHECK_EQ(mpt_soft_reset(mpt), MPT_FAIL);
	mpt_hard_reset(mpt);
	KT_CHECK_EQ(mpt_wait_state(mpt, MPT_DB_STATE_READY), MPT_OK);
	KT_CHECK_EQ(mpt_read(mpt, MPT_OFFSET_DIAGNOSTIC) & MPI_DIAG_RESET_ADAPTER, 0u);
	uint32_t resets = mpt->reset_cnt;
	KT_CHECK_EQ(mpt_reset(mpt, 1), 0);
	KT_CHECK_EQ(mpt->reset_cnt, resets + 1);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_RUNNING);
	for (int i = 0; i < 100; i++) {
		DELAY(1000);
		mpt_intr(mpt);
	}
	KT_CHECK_EQ(count(&mpt->request_pending_list), 1);
	KT_CHECK_EQ(count(&mpt->request_free_list), MPT_MAX_REQUESTS - MPT_HELD_REQUESTS);
	uint8_t hdr[4];
	KT_CHECK_EQ(mpt_read_cfg_header(mpt, 1, 0, 0, hdr, MPT_NOSLEEP, 5000), 0);
}

// Detach gives back the bus, the interrupt and the DMA areas and leaves the
// IOC reset; attach again brings it up with its CAM bus.
KTEST(mpt_detach_and_attach_again)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	device_t dev = mpt_dev(0);
	KT_REQUIRE(dev != nullptr && mpt_unit(0) != nullptr);
	// The command line's hints are seen from here: the "disk" boot's
	// debug=6 and role=2, the "bare" boot's disable=1.
	bool disk = strcmp(mpt_kind, "disk") == 0;
	int saved = hintmode;
	mtx_lock(&Giant);
	KT_CHECK_EQ(device_detach(dev), 0);
	KT_CHECK(!device_is_attached(dev));
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	KT_CHECK_EQ(device_probe_and_attach(dev), 0);
	if (!disk) {
		// Disabled: attached, but with no resources and no core state.
		KT_CHECK(device_is_attached(dev));
		struct mpt_softc *off = static_cast<struct mpt_softc *>(device_get_softc(dev));
		KT_CHECK(off->disabled);
		KT_CHECK(off->pci_reg == nullptr && off->pci_irq == nullptr && off->reply == nullptr);
		KT_CHECK_EQ(off->mpt_pers_mask, 0u);
		KT_CHECK(mpt_unit(0) == nullptr);
		KT_CHECK_EQ(device_detach(dev), 0);
		hintmode = saved;
		checkmethod = 1;
		KT_CHECK_EQ(device_probe_and_attach(dev), 0);
	}
	hintmode = saved;
	checkmethod = 1;
	mtx_unlock(&Giant);
	struct mpt_softc *mpt = mpt_unit(0);
	KT_REQUIRE(mpt != nullptr);
	KT_CHECK_EQ(mpt->verbose, disk ? 6u : (bootverbose ? 4u : 3u));
	KT_CHECK_EQ((bool)mpt->use_cfg_role, disk);
	KT_CHECK_EQ(mpt->cfg_role, disk ? 2u : 0u);
	KT_CHECK(!mpt->disabled);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_RUNNING);
	KT_CHECK(mpt->sim != nullptr && mpt->path != nullptr);
	mtx_lock(&Giant);
	union ccb ccb;
	path_info(mpt, &ccb, XPT_PATH_INFO);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(ccb.cpi.initiator_id, 8u);
}

namespace {

int scsi_pending(struct mpt_softc *mpt)
{
	int n = 0;
	struct mpt_request *r;
	TAILQ_FOREACH(r, &mpt->request_pending_list, links)
		n += mpt_rd1(r->req_vbuf, MPT_MSG_FUNCTION) == MPI_FUNCTION_SCSI_IO_REQUEST;
	return n;
}

// Lets the disk's outstanding I/O finish (Giant dropped while waiting).
void quiesce(struct mpt_softc *mpt)
{
	static int chan;
	for (int i = 0; i < 100 && scsi_pending(mpt) != 0; i++) {
		mpt->mpt_locked = 0;
		tsleep(&chan, 0, "mptq", hz / 20 + 1);
		mpt->mpt_locked = 1;
	}
}

// The interrupt counter of "mpt0".
u_long *mpt_intr_count()
{
	for (int i = 0; i < intrcnt_index; i++)
		if (strstr(intrnames + i * INTRNAME_LEN, "mpt0") != nullptr)
			return &intrcnt[i];
	return nullptr;
}

} // namespace

// A sleeping configuration read: the reply comes through the controller's
// interrupt (the interrupt thread takes Giant while the reader sleeps).
KTEST(mpt_config_read_sleeps_for_the_interrupt)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	quiesce(mpt);
	uint8_t hdr[4] = {};
	int free_before = count(&mpt->request_free_list);
	u_long *taken = mpt_intr_count();
	KT_REQUIRE(taken != nullptr);
	u_long before = *taken;
	KT_CHECK_EQ(mpt_read_cfg_header(mpt, 1, 0, 0, hdr, MPT_WAITOK, 5000), 0);
	KT_CHECK(*taken > before);
	KT_CHECK_EQ(hdr[3] & 0x0F, 1);
	KT_CHECK(hdr[1] != 0);
	KT_CHECK_EQ(count(&mpt->request_free_list), free_before);
	KT_CHECK_EQ(mpt->mpt_locked, 1);
}

namespace {

int cam_event(struct mpt_softc *mpt, uint32_t event, uint32_t d0, uint32_t d1)
{
	uint8_t frame[64] = {};
	frame[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
	mpt_wr4(frame, 0x14, event);
	mpt_wr4(frame, 0x1C, d0);
	mpt_wr4(frame, 0x20, d1);
	return mpt_cam_event(mpt, nullptr, frame);
}

} // namespace

// The CAM personality's events: the listed ones handled (bus resets
// announced, a queue-full event adjusting the openings of every LUN of the
// target through CAM), others left to the core.
KTEST(mpt_cam_events)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr && mpt->path != nullptr);
	const struct {
		uint32_t event, d0, d1;
		int handled;
	} cases[] = {
	    {0x03, 0x0102, 0, 1}, {0x04, 0x0100, 0, 1},     {0x05, 0, 0, 1},
	    {0x06, 0x0100, 0, 1}, {0x07, 1, 0x0200, 1},     {0x08, 0x01f7f7, 0x0100, 1},
	    {0x08, 0x02f801, 0, 1}, {0x08, 0x09aabb, 0, 1}, {0x09, 0x123456, 0x0100, 1},
	    {0x0A, 0, 0, 1},      {0x0E, 0x00080001, 0, 1}, {0x0F, 0, 0, 1},
	    {0x10, 0, 0, 1},      {0x0B, 0, 0, 0},          {0x42, 0, 0, 0},
	};
	for (const auto &c : cases)
		KT_CHECK_EQ(cam_event(mpt, c.event, c.d0, c.d1), c.handled);
	KT_CHECK_EQ(mpt->mpt_locked, 1);
	// The core's own: log data, none, event change, SAS device status.
	uint8_t frame[64] = {};
	mpt_wr4(frame, 0x14, 0x01);
	mpt_wr2(frame, 0, 2);
	KT_CHECK_EQ(mpt_core_event(mpt, nullptr, frame), 1);
	mpt_wr4(frame, 0x14, 0x0F);
	KT_CHECK_EQ(mpt_core_event(mpt, nullptr, frame), 1);
	mpt_wr4(frame, 0x14, 0x03);
	KT_CHECK_EQ(mpt_core_event(mpt, nullptr, frame), 0);
}

// The configuration registers saved at attach are written back.
KTEST(mpt_config_registers_restored)
{
	if (!mpt_boot())
		KT_SKIP("no mptsas1068 in this boot");
	held h;
	struct mpt_softc *mpt = h.mpt;
	KT_REQUIRE(mpt != nullptr);
	device_t dev = mpt->dev;
	KT_CHECK_EQ(mpt->pci_cfg.IO_BAR, pci_read_config(dev, 0x10, 4));
	KT_CHECK_EQ(mpt->pci_cfg.Mem0_BAR[0], pci_read_config(dev, 0x14, 4));
	KT_CHECK_EQ(mpt->pci_cfg.IntLine, pci_read_config(dev, 0x3C, 1));
	// Bus mastering and memory decoding stay on from attach.
	KT_CHECK_EQ(mpt->pci_cfg.Command & 0x06, 0x06);
	uint16_t lt = mpt->pci_cfg.LatencyTimer_LineSize;
	pci_write_config(dev, 0x0C, (uint16_t)(lt ^ 0x1000), 2);
	uint8_t line = mpt->pci_cfg.IntLine;
	pci_write_config(dev, 0x3C, (uint8_t)(line ^ 1), 1);
	mpt_set_config_regs(mpt);
	KT_CHECK_EQ(pci_read_config(dev, 0x0C, 2), lt);
	KT_CHECK_EQ(pci_read_config(dev, 0x3C, 1), line);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_RUNNING);
}

namespace {

// The controllers the driver claims, typed again from the product list:
// first and last id of each run, its description and its port kind
// (0 parallel SCSI, 1 SAS, 2 Fibre Channel).
struct mpt_id_row {
	uint16_t first, last;
	const char *desc;
	int port;
};
const mpt_id_row mpt_claimed[] = {
    {0x0030, 0x0031, "LSILogic 1030 Ultra4 Adapter", 0},
    {0x0050, 0x0051, "LSILogic SAS/SATA Adapter", 1},
    {0x0054, 0x0061, "LSILogic SAS/SATA Adapter", 1},
    {0x0620, 0x0620, "LSILogic FC909 FC Adapter", 2},
    {0x0621, 0x0621, "LSILogic FC909A FC Adapter", 2},
    {0x0622, 0x0623, "Dual LSILogic FC929 FC Adapter", 2},
    {0x0624, 0x0625, "LSILogic FC919 FC Adapter", 2},
    {0x0626, 0x0627, "Dual LSILogic FC929X 2Gb/s FC PCI-X Adapter", 0},
    {0x0628, 0x0629, "LSILogic FC919 FC PCI-X Adapter", 2},
    {0x0640, 0x0641, "Dual LSILogic FC7X04X 4Gb/s FC PCI-X Adapter", 2},
    {0x0646, 0x0647, "Dual LSILogic FC7X04X 4Gb/s FC PCI-Express Adapter", 2},
};

const mpt_id_row *mpt_claimed_row(uint32_t id)
{
	for (const auto &r : mpt_claimed)
		if (id >= r.first && id <= r.last)
			return &r;
	return nullptr;
}

} // namespace

// Every device id of the vendor's storage range: the listed ones get
// their description and port kind, every other (0x0052 and 0x0053
// among them) none.
KTEST(mpt_pci_ids_described_and_classed)
{
	for (uint32_t id = 0; id < 0x1000; id++) {
		const mpt_id_row *r = mpt_claimed_row(id);
		const char *desc = mpt_pci_desc((uint16_t)id);
		if (r == nullptr) {
			if (desc != nullptr)
				ktest_fail(kt__, __FILE__, __LINE__, "0x%04x claimed as \"%s\"", id,
					   desc);
			continue;
		}
		if (desc == nullptr || strcmp(desc, r->desc) != 0)
			ktest_fail(kt__, __FILE__, __LINE__, "0x%04x described \"%s\", not \"%s\"",
				   id, desc != nullptr ? desc : "(none)", r->desc);
		if (mpt_pci_port_type((uint16_t)id) != r->port)
			ktest_fail(kt__, __FILE__, __LINE__, "0x%04x port kind %d, not %d", id,
				   mpt_pci_port_type((uint16_t)id), r->port);
	}
}
