// The "mpt_cam" personality: each controller's port as a CAM SIM, its
// requests and the IOC's asynchronous events.
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"

#include "cam/cam.h"
#include "sys/malloc.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/errno.h"
#include "sys/systm.h"

#define MPT_EVENT_DATA 0x1C

extern "C" {
struct mpt_personality mpt_cam_personality = {
    "mpt_cam",     0,       0,
    nullptr,       mpt_cam_probe,
    mpt_cam_attach, mpt_cam_enable,
    mpt_cam_ready, mpt_cam_event,
    mpt_cam_ioc_reset, nullptr,
    mpt_cam_detach, nullptr,
};
}

namespace {

uint32_t effective_role(struct mpt_softc *mpt)
{
	return mpt_cam_role(mpt);
}

uint8_t max_phys_disks(struct mpt_softc *mpt)
{
	return mpt->ioc_page2 != nullptr && mpt->ioc_page2_len >= 12 ? mpt->ioc_page2[11] : 0;
}

void set_status(union ccb *ccb, uint32_t status)
{
	ccb->ccb_h.status &= ~(CAM_STATUS_MASK | CAM_SIM_QUEUED);
	ccb->ccb_h.status |= status;
}

void free_bus(struct mpt_softc *mpt, struct cam_sim **sim, struct xpt_path **path, bool last)
{
	if (*sim == nullptr)
		return;
	mpt->mpt_locked = 0;
	if (*path != nullptr) {
		xpt_free_path(*path);
		*path = nullptr;
	}
	xpt_bus_deregister(cam_sim_path(*sim));
	cam_sim_free(*sim, last ? 1 : 0);
	*sim = nullptr;
	mpt->mpt_locked = 1;
}

} // namespace

namespace {

// Every Fibre Channel port's link resets complete through the link-service
// handler (else their replies would name no handler); the receive buffers
// only with the target role.
int attach_link_services(struct mpt_softc *mpt, int *maxq)
{
	int error = mpt_register_handler(mpt, 0, mpt_fc_els_reply_handler, &fc_els_handler_id);
	if (error != 0 || !(effective_role(mpt) & MPT_ROLE_TARGET))
		return error;
	if (!mpt_add_els_buffers(mpt))
		return ENOMEM;
	*maxq -= mpt->els_cmds_allocated;
	// The command buffers themselves are posted once the IOC is enabled.
	return mpt_register_handler(mpt, 0, mpt_scsi_tgt_reply_handler, &mpt->scsi_tgt_handler_id);
}

} // namespace

namespace {

// The second bus, through which RAID members are reached by pass-through
// requests: same routines and queue as the port's own.
int attach_physdisk_bus(struct mpt_softc *mpt, int maxq, struct cam_devq *devq)
{
	mpt->phydisk_sim =
	    cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, mpt->unit, 1, maxq, devq);
	if (mpt->phydisk_sim == nullptr) {
		mpt_prt(mpt, "Unable to allocate Physical Disk CAM SIM!\n");
		return ENOMEM;
	}
	if (xpt_bus_register(mpt->phydisk_sim, 1) != CAM_SUCCESS) {
		mpt_prt(mpt, "Physical Disk Bus registration Failed!\n");
		cam_sim_free(mpt->phydisk_sim, 0);
		mpt->phydisk_sim = nullptr;
		return ENOMEM;
	}
	if (xpt_create_path(&mpt->phydisk_path, nullptr, cam_sim_path(mpt->phydisk_sim),
			    CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) != CAM_REQ_CMP) {
		mpt_prt(mpt, "Unable to allocate Physical Disk Path!\n");
		mpt->phydisk_path = nullptr;
		return ENOMEM;
	}
	return 0;
}

} // namespace

extern "C" int mpt_cam_probe(struct mpt_softc *mpt)
{
	uint32_t role = effective_role(mpt);
	if (role & (MPT_ROLE_INITIATOR | MPT_ROLE_TARGET))
		return 0;
	if (max_phys_disks(mpt) != 0)
		return 0;
	return ENODEV;
}

extern "C" int mpt_cam_attach(struct mpt_softc *mpt)
{
	TAILQ_INIT(&mpt->request_timeout_list);
	int maxq = mpt->global_credits < MPT_MAX_REQUESTS ? mpt->global_credits : MPT_MAX_REQUESTS;
	int error = mpt_register_handler(mpt, 0, mpt_scsi_reply_handler, &scsi_io_handler_id);
	if (error == 0)
		error = mpt_register_handler(mpt, 0, mpt_scsi_tmf_reply_handler,
					     &scsi_tmf_handler_id);
	if (error != 0) {
		mpt_cam_detach(mpt);
		return error;
	}

	mpt->tmf_req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (mpt->tmf_req == nullptr) {
		mpt_prt(mpt, "Unable to allocate dedicated TMF request!\n");
		mpt_cam_detach(mpt);
		return ENOMEM;
	}
	// Held for task management: off the free list for good.
	mpt->tmf_req->state = REQ_FREE;
	if (mpt_spawn_recovery_thread(mpt) != 0) {
		mpt_prt(mpt, "Unable to spawn recovery thread!\n");
		mpt_cam_detach(mpt);
		return ENOMEM;
	}

	if (mpt->is_fc) {
		error = attach_link_services(mpt, &maxq);
		if (error != 0) {
			mpt_cam_detach(mpt);
			return error;
		}
	}
	mpt->mpt_locked = 0;
	maxq -= 1;
	if (maxq < 1)
		maxq = 1;
	struct cam_devq *devq = cam_simq_alloc((uint32_t)maxq);
	if (devq == nullptr) {
		mpt_prt(mpt, "Unable to allocate CAM SIMQ!\n");
		mpt->mpt_locked = 1;
		mpt_cam_detach(mpt);
		return ENOMEM;
	}
	mpt->sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, mpt->unit, 1, maxq, devq);
	if (mpt->sim == nullptr) {
		mpt_prt(mpt, "Unable to allocate CAM SIM!\n");
		cam_simq_free(devq);
		mpt->mpt_locked = 1;
		mpt_cam_detach(mpt);
		return ENOMEM;
	}
	if (xpt_bus_register(mpt->sim, 0) != CAM_SUCCESS) {
		mpt_prt(mpt, "Bus registration Failed!\n");
		cam_sim_free(mpt->sim, 1);
		mpt->sim = nullptr;
		mpt->mpt_locked = 1;
		mpt_cam_detach(mpt);
		return ENOMEM;
	}
	if (xpt_create_path(&mpt->path, nullptr, cam_sim_path(mpt->sim), CAM_TARGET_WILDCARD,
			    CAM_LUN_WILDCARD) != CAM_REQ_CMP) {
		mpt_prt(mpt, "Unable to allocate Path!\n");
		mpt->path = nullptr;
		mpt->mpt_locked = 1;
		mpt_cam_detach(mpt);
		return ENOMEM;
	}
	if (max_phys_disks(mpt) == 0) {
		mpt->mpt_locked = 1;
		return 0;
	}
	error = attach_physdisk_bus(mpt, maxq, devq);
	mpt->mpt_locked = 1;
	if (error != 0) {
		mpt_cam_detach(mpt);
		return error;
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG, "attached cam\n");
	return 0;
}

namespace {

// A SCSI I/O the controller still holds at detach keeps its CCB's time-out
// armed; once the controller is freed it would fire on freed memory.
void disarm_held_ccbs(struct req_queue *list)
{
	struct mpt_request *req;
	TAILQ_FOREACH(req, list, links)
		if (req->ccb != nullptr)
			untimeout(mpt_timeout, req->ccb, req->ccb->ccb_h.timeout_ch);
}

} // namespace

extern "C" void mpt_cam_detach(struct mpt_softc *mpt)
{
	mpt_terminate_recovery_thread(mpt);
	disarm_held_ccbs(&mpt->request_pending_list);
	disarm_held_ccbs(&mpt->request_timeout_list);
	if (scsi_io_handler_id != MPT_HANDLER_ID_NONE)
		mpt_deregister_handler(mpt, 0, mpt_scsi_reply_handler, scsi_io_handler_id);
	if (scsi_tmf_handler_id != MPT_HANDLER_ID_NONE)
		mpt_deregister_handler(mpt, 0, mpt_scsi_tmf_reply_handler, scsi_tmf_handler_id);
	if (mpt->is_fc && fc_els_handler_id != MPT_HANDLER_ID_NONE)
		mpt_deregister_handler(mpt, 0, mpt_fc_els_reply_handler, fc_els_handler_id);
	mpt_tgt_flush_resources(mpt);
	if (mpt->scsi_tgt_handler_id != MPT_HANDLER_ID_NONE) {
		mpt_deregister_handler(mpt, 0, mpt_scsi_tgt_reply_handler, mpt->scsi_tgt_handler_id);
		mpt->scsi_tgt_handler_id = MPT_HANDLER_ID_NONE;
	}
	// The buffers themselves stay with the request pool the core frees.
	free(mpt->tgt_cmd_ptrs, M_DEVBUF);
	mpt->tgt_cmd_ptrs = nullptr;
	mpt->tgt_cmds_allocated = 0;
	free(mpt->els_cmd_ptrs, M_DEVBUF);
	mpt->els_cmd_ptrs = nullptr;
	mpt->els_cmds_allocated = 0;
	if (mpt->tmf_req != nullptr) {
		mpt->tmf_req->state = REQ_ALLOCATED;
		mpt_free_request(mpt, mpt->tmf_req);
		mpt->tmf_req = nullptr;
	}
	free_bus(mpt, &mpt->sim, &mpt->path, mpt->phydisk_sim == nullptr);
	free_bus(mpt, &mpt->phydisk_sim, &mpt->phydisk_path, true);
}

extern "C" void mpt_cam_ioc_reset(struct mpt_softc *mpt, int)
{
	mpt_complete_request_chain(mpt, &mpt->request_timeout_list, MPI_IOCSTATUS_INVALID_STATE);
	if (mpt->path != nullptr) {
		mpt->mpt_locked = 0;
		xpt_async(ev_bus_reset, mpt->path, nullptr);
		mpt->mpt_locked = 1;
	}
}

extern "C" void mpt_poll(struct cam_sim *sim)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(cam_sim_softc(sim));
	mpt->mpt_locked = 1;
	mpt_intr(mpt);
	mpt->mpt_locked = 0;
}

extern "C" void mpt_calc_geometry(union ccb *ccb)
{
	cam_calc_geometry(&ccb->ccg, 1);
}

namespace {

void bus_reset_announce(struct mpt_softc *mpt)
{
	if (mpt->path == nullptr)
		return;
	mpt->mpt_locked = 0;
	xpt_async(ev_bus_reset, mpt->path, nullptr);
	mpt->mpt_locked = 1;
}

void loop_state(struct mpt_softc *mpt, const uint8_t *data)
{
	uint32_t d0 = mpt_rd4(data, 0);
	u_int type = (d0 >> 16) & 0xff, c3 = (d0 >> 8) & 0xff, c4 = d0 & 0xff;
	u_int port = data[5];
	switch (type) {
	case 1:
		mpt_prt(mpt, "Port 0x%x: FC LinkEvent: LIP(%02x,%02x) (Loop Initialization)\n", port,
			c3, c4);
		if (c3 == 0xF7) {
			if (c4 == 0xF7)
				mpt_prt(mpt, "Device needs AL_PA\n");
			else
				mpt_prt(mpt, "Device %02x doesn't like FC performance\n", c4);
		} else if (c3 == 0xF8) {
			if (c4 == 0xF7)
				mpt_prt(mpt, "Device had loop failure at its receiver prior to "
					     "acquiring AL_PA\n");
			else
				mpt_prt(mpt, "Device %02x detected loop failure at its receiver\n",
					c4);
		} else {
			mpt_prt(mpt, "Device %02x requests that device %02x reset itself\n", c4, c3);
		}
		break;
	case 2:
		mpt_prt(mpt, "Port 0x%x: FC LinkEvent: LPE(%02x,%02x) (Loop Port Enable)\n", port, c3,
			c4);
		break;
	case 3:
		mpt_prt(mpt, "Port 0x%x: FC LinkEvent: LPB(%02x,%02x) (Loop Port Bypass)\n", port, c3,
			c4);
		break;
	default:
		mpt_prt(mpt, "Port 0x%x: FC LinkEvent: Unknown FC event (%02x %02x %02x)\n", port, type,
			c3, c4);
		break;
	}
}

void queue_full(struct mpt_softc *mpt, const uint8_t *data)
{
	u_int bus = data[1], target = data[0];
	u_int depth = mpt_rd2(data, 2);
	mpt_prt(mpt, "QUEUE FULL EVENT: Bus 0x%02x Target 0x%02x Depth %d\n", bus, target, depth);
	struct cam_sim *sim = mpt->phydisk_sim != nullptr ? mpt->phydisk_sim : mpt->sim;
	if (sim == nullptr)
		return;
	mpt->mpt_locked = 0;
	for (u_int lun = 0; lun < 256; lun++) {
		struct xpt_path *tmppath;
		if (xpt_create_path(&tmppath, nullptr, cam_sim_path(sim), target, lun) !=
		    CAM_REQ_CMP) {
			mpt_prt(mpt, "unable to create a path to send XPT_REL_SIMQ");
			break;
		}
		union ccb crs;
		memset(&crs, 0, sizeof(crs));
		xpt_setup_ccb(&crs.ccb_h, tmppath, 5);
		crs.ccb_h.func_code = XPT_REL_SIMQ;
		crs.crs.release_flags = RELSIM_ADJUST_OPENINGS;
		crs.crs.openings = depth > 0 ? depth - 1 : 0;
		xpt_action(&crs);
		if ((crs.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
			mpt_prt(mpt, "XPT_REL_SIMQ failed\n");
		xpt_free_path(tmppath);
	}
	mpt->mpt_locked = 1;
}

} // namespace

extern "C" int mpt_cam_event(struct mpt_softc *mpt, struct mpt_request *, void *vmsg)
{
	const uint8_t *msg = static_cast<const uint8_t *>(vmsg);
	const uint8_t *data = msg + MPT_EVENT_DATA;
	uint32_t event = mpt_rd4(msg, 0x14);
	switch (event) {
	case 0x03:
		mpt_prt(mpt, "UNIT ATTENTION: Bus: 0x%02x TargetID: 0x%02x\n", data[1], data[0]);
		break;
	case 0x04:
		mpt_prt(mpt, "IOC Generated Bus Reset Port: %d\n", data[1]);
		bus_reset_announce(mpt);
		break;
	case 0x05:
		mpt_prt(mpt, "External Bus Reset Detected\n");
		bus_reset_announce(mpt);
		break;
	case 0x06:
		mpt_prt(mpt, "Rescan Port: %d\n", data[1]);
		break;
	case 0x07:
		mpt_prt(mpt, "Port %d: LinkState: %s\n", data[5], data[0] != 0 ? "Active" : "Failed");
		break;
	case 0x08:
		loop_state(mpt, data);
		break;
	case 0x09:
		mpt_prt(mpt, "FC Logout Port: %d N_PortID: %02x\n", data[5], mpt_rd4(data, 0));
		break;
	case 0x0A:
		mpt_lprt(mpt, MPT_PRT_DEBUG, "mpt_cam_event: MPI_EVENT_EVENT_CHANGE\n");
		break;
	case 0x0E:
		queue_full(mpt, data);
		break;
	case 0x0F:
		mpt_lprt(mpt, MPT_PRT_DEBUG, "mpt_cam_event: SAS_DEVICE_STATUS_CHANGE\n");
		break;
	case 0x10:
		mpt_lprt(mpt, MPT_PRT_DEBUG, "mpt_cam_event: MPI_EVENT_SAS_SES\n");
		break;
	default:
		mpt_lprt(mpt, MPT_PRT_WARN, "mpt_cam_event: 0x%x\n", event);
		return 0;
	}
	return 1;
}

namespace {

void path_inquiry(struct mpt_softc *mpt, struct cam_sim *sim, union ccb *ccb)
{
	struct ccb_pathinq *cpi = &ccb->cpi;
	cpi->version_num = 1;
	cpi->target_sprt = 0;
	cpi->hba_eng_cnt = 0;
	cpi->max_target = mpt->max_devices == 0 ? 255 : (uint32_t)mpt->max_devices - 1;
	if (mpt->is_spi && cpi->max_target > 15)
		cpi->max_target = 15;
	cpi->max_lun = 7;
	cpi->initiator_id = mpt->ini_id;
	cpi->bus_id = cam_sim_bus(sim);
	if (mpt->is_fc) {
		cpi->hba_misc = PIM_NOBUSRESET;
		cpi->base_transfer_speed = mpt->mpt_fcport_speed * 100000;
		cpi->hba_inquiry = PI_TAG_ABLE;
	} else if (mpt->is_sas) {
		cpi->hba_misc = PIM_NOBUSRESET;
		cpi->base_transfer_speed = 300000;
		cpi->hba_inquiry = PI_TAG_ABLE;
	} else {
		cpi->hba_misc = PIM_SEQSCAN;
		cpi->base_transfer_speed = 3300;
		cpi->hba_inquiry = PI_TAG_ABLE | PI_SDTR_ABLE | PI_WIDE_16;
	}
	if (sim == mpt->phydisk_sim) {
		cpi->hba_misc |= PIM_NOBUSRESET;
		cpi->max_target = max_phys_disks(mpt) > 0 ? max_phys_disks(mpt) - 1u : 0;
		cpi->initiator_id = max_phys_disks(mpt);
		cpi->max_lun = 0;
	}
	if (!(mpt->role & MPT_ROLE_INITIATOR))
		cpi->hba_misc |= PIM_NOINITIATOR;
	if (mpt->is_fc && (mpt->role & MPT_ROLE_TARGET))
		cpi->target_sprt = 0xB0;
	strlcpy(cpi->sim_vid, "Kestova", sizeof(cpi->sim_vid));
	strlcpy(cpi->hba_vid, "LSI", sizeof(cpi->hba_vid));
	strlcpy(cpi->dev_name, cam_sim_name(sim), sizeof(cpi->dev_name));
	cpi->unit_number = cam_sim_unit(sim);
	set_status(ccb, CAM_REQ_CMP);
}

// Requests on the physical-disk bus other than path inquiry and resets
// name a member disk the IOC knows.
bool physdisk_mapped(struct mpt_softc *mpt, union ccb *ccb)
{
	switch (ccb->ccb_h.func_code) {
	case XPT_PATH_INFO:
	case XPT_RESET_BUS:
	case XPT_RESET_DEV:
		return true;
	default:
		target_id_t tgt;
		return mpt_map_physdisk(mpt, ccb, &tgt) == 0;
	}
}

} // namespace

extern "C" void mpt_action(struct cam_sim *sim, union ccb *ccb)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(cam_sim_softc(sim));
	ccb->ccb_h.sim_priv[0].ptr = mpt;
	mpt->mpt_locked = 1;
	if (sim == mpt->phydisk_sim && !physdisk_mapped(mpt, ccb)) {
		set_status(ccb, CAM_DEV_NOT_THERE);
		mpt_cam_done(mpt, ccb);
		mpt->mpt_locked = 0;
		return;
	}
	switch (ccb->ccb_h.func_code) {
	case XPT_SCSI_CMD:
		if ((ccb->ccb_h.flags & CAM_CDB_PHYS) || ccb->csio.cdb_len > 16) {
			set_status(ccb, CAM_REQ_INVALID);
			break;
		}
		ccb->csio.scsi_status = 0;
		mpt_start(sim, ccb);
		mpt->mpt_locked = 0;
		return;
	case XPT_RESET_BUS:
	case XPT_RESET_DEV:
		mpt_lprt(mpt, MPT_PRT_DEBUG,
			 ccb->ccb_h.func_code == XPT_RESET_BUS ? "XPT_RESET_BUS\n" : "XPT_RESET_DEV\n");
		mpt->mpt_locked = 1;
		mpt_bus_reset(mpt, ccb->ccb_h.target_id, ccb->ccb_h.target_lun, 0);
		mpt->mpt_locked = 0;
		set_status(ccb, CAM_REQ_CMP);
		break;
	case XPT_ABORT_CCB: {
		union ccb *victim = ccb->cab.abort_ccb;
		u_int fc = victim != nullptr ? (u_int)victim->ccb_h.func_code : 0u;
		if (fc == XPT_TARGET_ACCEPT || fc == XPT_TARGET_NOTIFY) {
			ccb->ccb_h.status = (uint32_t)mpt_abort_target_ccb(mpt, ccb);
		} else if (fc == XPT_TARGET_CONTINUE) {
			mpt_prt(mpt, "cannot abort active CTIOs yet\n");
			ccb->ccb_h.status = CAM_UA_ABORT;
		} else if (fc == XPT_SCSI_CMD) {
			ccb->ccb_h.status = CAM_UA_ABORT;
		} else {
			ccb->ccb_h.status = CAM_REQ_INVALID;
		}
		break;
	}
	case XPT_SET_TRANSFER:
		mpt_set_transfer(mpt, ccb);
		break;
	case XPT_GET_TRANSFER:
		mpt_get_transfer(mpt, ccb);
		break;
	case XPT_GEOMETRY:
		if (ccb->ccg.block_size == 0) {
			set_status(ccb, CAM_REQ_INVALID);
			break;
		}
		mpt_calc_geometry(ccb);
		break;
	case XPT_PATH_INFO:
		path_inquiry(mpt, sim, ccb);
		break;
	case XPT_TARGET_LUN_ENABLE: {
		int error = ccb->cel.enable
				? mpt_enable_lun(mpt, ccb->ccb_h.target_id, ccb->ccb_h.target_lun)
				: mpt_disable_lun(mpt, ccb->ccb_h.target_id, ccb->ccb_h.target_lun);
		set_status(ccb, error != 0 ? CAM_REQ_CMP_ERR : CAM_REQ_CMP);
		break;
	}
	case XPT_TARGET_NOTIFY_ACK:
	case XPT_TARGET_ACCEPT:
	case XPT_TARGET_NOTIFY:
		if (mpt_tgt_queue_ccb(mpt, ccb))
			break;
		mpt->mpt_locked = 0;
		return;
	case XPT_TARGET_CONTINUE:
		mpt_target_start_io(mpt, ccb);
		mpt->mpt_locked = 0;
		return;
	default:
		ccb->ccb_h.status = CAM_REQ_INVALID;
		break;
	}
	mpt_cam_done(mpt, ccb);
	mpt->mpt_locked = 0;
}
