// Recovery of SCSI I/O that outlives its CAM time-out: the time-out moves
// the request aside and wakes "mpt_recovery%d", which aborts it with a task
// management request and resets the IOC when the abort fails. Bus and
// device resets asked for by CAM use the same task management request.
#include "dev/mpt/mpt_cam_int.h"

#include "cam/cam_ccb.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/systm.h"

// Recovers commands that outlive their time-out and issues task management for resets. mpt_timeout
// moves a late request from the pending to the timeout list and wakes the recovery thread, which
// aborts the entries one at a time from the head. Aborts and resets share the single request
// tmf_req, so a sender waits for it to become free, and tmf_wait frees it again after the reply.
// When task management fails or gets no answer, the controller is reset.
#define MPT_PRIBIO 160
#define MPI_SCSITASKMGMT_RSP_TM_COMPLETE 0x00
#define MPI_SCSITASKMGMT_RSP_TM_SUCCEEDED 0x08

extern "C" {
uint32_t scsi_tmf_handler_id = MPT_HANDLER_ID_NONE;
}

extern "C" int mpt_spawn_recovery_thread(struct mpt_softc *mpt)
{
	return kthread_create(mpt_recovery_thread, mpt, &mpt->recovery_thread, 0, 0,
			      "mpt_recovery%d", mpt->unit);
}

extern "C" void mpt_terminate_recovery_thread(struct mpt_softc *mpt)
{
	// With no thread running, nobody would clear the pointer that the loop below waits on.
	if (mpt->recovery_thread == nullptr)
		return;
	// Set before the wakeup, since the thread looks at it as soon as it wakes.
	mpt->stop_recovery = 1;
	wakeup(mpt);
	// The thread needs the controller to finish. It clears recovery_thread as its last sign of
	// life, and the loop rechecks that after every wakeup. The caller gets mpt_locked back set.
	mpt->mpt_locked = 0;
	while (mpt->recovery_thread != nullptr)
		tsleep(&mpt->recovery_thread, MPT_PRIBIO, "thtrm", 0);
	mpt->mpt_locked = 1;
}

extern "C" void mpt_timeout(void *arg)
{
	union ccb *ccb = static_cast<union ccb *>(arg);
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(ccb->ccb_h.sim_priv[0].ptr);
	struct mpt_request *req = static_cast<struct mpt_request *>(ccb->ccb_h.sim_priv[1].ptr);
	mpt->mpt_locked = 1;
	mpt_prt(mpt, "request %p:%u timed out for ccb %p (req->ccb %p)\n", (void *)req,
		req->serno, (void *)ccb, (void *)req->ccb);
	// A request that has completed, or was never posted, is not on the pending list and is left
	// alone. Moving it marks it REQ_TIMEDOUT and gives the thread work.
	if ((req->state & REQ_QUEUED) && mpt_req_on_list(&mpt->request_pending_list, req)) {
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
		TAILQ_INSERT_TAIL(&mpt->request_timeout_list, req, links);
		req->state |= REQ_TIMEDOUT;
		wakeup(mpt);
	}
	mpt->mpt_locked = 0;
}

extern "C" void mpt_recovery_thread(void *arg)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	mtx_lock(&Giant);
	mpt->mpt_locked = 1;
	for (;;) {
		// The list is checked before sleeping, so time-outs that came in during the last round are
		// handled at once. tsleep gives up Giant while asleep, which lets others run.
		if (TAILQ_EMPTY(&mpt->request_timeout_list) && !mpt->stop_recovery) {
			mpt->mpt_locked = 0;
			tsleep(mpt, MPT_PRIBIO, "idle", 0);
			mpt->mpt_locked = 1;
		}
		// Checked ahead of the recovery, so a stop request wins even with timed-out requests still
		// listed.
		if (mpt->stop_recovery)
			break;
		mpt_recover_commands(mpt);
	}
	// Pointer first, then the wakeup: mpt_terminate_recovery_thread sleeps on this address and
	// ends its wait when it reads null.
	mpt->recovery_thread = nullptr;
	wakeup(&mpt->recovery_thread);
	mpt->mpt_locked = 0;
	mtx_unlock(&Giant);
	kthread_exit(0);
}

namespace {

// Waits for the task management reply; the status and response it got,
// with tmf_req free again. False when none came in time.
bool tmf_wait(struct mpt_softc *mpt, int sleep_ok, int ms, uint16_t *status, uint16_t *response)
{
	// On a time-out the two results are stale, and callers look at them just on a true return.
	// Freeing the request also drops REQ_QUEUED, so a late reply is ignored by the reply handler.
	int error = mpt_wait_req(mpt, mpt->tmf_req, REQ_DONE, REQ_DONE, sleep_ok, ms);
	*status = mpt->tmf_req->ioc_status;
	*response = mpt->tmf_req->response_code;
	mpt->tmf_req->state = REQ_FREE;
	// A second sender may wait for the request.
	wakeup(mpt->tmf_req);
	return error == 0;
}

bool tmf_response_ok(uint16_t response)
{
	return response == MPI_SCSITASKMGMT_RSP_TM_COMPLETE ||
	       response == MPI_SCSITASKMGMT_RSP_TM_SUCCEEDED;
}

void abort_one(struct mpt_softc *mpt, struct mpt_request *req)
{
	union ccb *ccb = req->ccb;
	uint8_t fn = mpt_rd1(req->req_vbuf, MPT_MSG_FUNCTION);
	mpt_prt(mpt, "attempting to abort req %p:%u function %x\n", (void *)req, req->serno, fn);
	// Without a CCB there is no target or LUN to address an abort to, so a reset is the one way
	// left to clear the request.
	if (ccb == nullptr) {
		mpt_prt(mpt, "null ccb in timed out request. Resetting Controller.\n");
		mpt_reset(mpt, 1);
		return;
	}
	// Set before the abort goes out, because the aborted command's reply can complete the CCB
	// while tmf_wait is still waiting.
	ccb->ccb_h.status = (ccb->ccb_h.status & ~CAM_STATUS_MASK) | CAM_CMD_TIMEOUT;
	// The abort context below is built with the SCSI I/O handler id, so it fits these two
	// functions alone. Anything else returns to the pending list, which also takes it off the head
	// of the list being worked through.
	if (fn != MPI_FUNCTION_SCSI_IO_REQUEST && fn != MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH) {
		mpt_prt(mpt, "just putting it back on the pend q\n");
		TAILQ_REMOVE(&mpt->request_timeout_list, req, links);
		TAILQ_INSERT_HEAD(&mpt->request_pending_list, req, links);
		return;
	}
	// mpt_scsi_send_tmf has already reset the controller on each of its failures, so nothing more
	// is done here.
	if (mpt_scsi_send_tmf(mpt, MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, 0, 0,
			      ccb->ccb_h.target_id, ccb->ccb_h.target_lun,
			      req->index | scsi_io_handler_id, 1) != 0)
		return;
	uint16_t status, response;
	if (!tmf_wait(mpt, 1, 500, &status, &response)) {
		mpt_prt(mpt, "mpt_recover_commands: abort timed-out. Resetting controller\n");
		// The caller's loop takes the list head again and again, so each way out relies on the
		// request leaving the list, by its own reply or through the reset.
		mpt_reset(mpt, 1);
	} else if (status & MPI_IOCSTATUS_MASK) {
		mpt_prt(mpt, "mpt_recover_commands: IOC Status 0x%x. Resetting controller.\n",
			status);
		mpt_reset(mpt, 1);
	} else if (!tmf_response_ok(response)) {
		mpt_prt(mpt, "mpt_recover_commands: TMF Response 0x%x. Resetting controller.\n",
			response);
		mpt_reset(mpt, 1);
	} else {
		mpt_prt(mpt, "abort of req %p:%u completed\n", (void *)req, req->serno);
		// The aborted request's own reply removes it; an IOC that gave
		// none leaves it, and a reset completes it.
		if (TAILQ_FIRST(&mpt->request_timeout_list) == req) {
			mpt_prt(mpt, "mpt_recover_commands: no reply for the aborted req. "
				     "Resetting controller.\n");
			mpt_reset(mpt, 1);
		}
	}
}

} // namespace

extern "C" void mpt_recover_commands(struct mpt_softc *mpt)
{
	if (TAILQ_EMPTY(&mpt->request_timeout_list)) {
		mpt_prt(mpt, "mpt_recover_commands: no requests.\n");
		return;
	}
	// Runs the interrupt handler by hand to collect replies whose interrupt never came. If that
	// empties the list, the commands were fine and interrupts are turned on again.
	mpt_intr(mpt);
	if (TAILQ_EMPTY(&mpt->request_timeout_list)) {
		mpt_prt(mpt, "Timedout requests already complete. Interrupts may not be "
			     "functioning.\n");
		mpt_enable_ints(mpt);
		return;
	}
	struct mpt_request *req;
	// The head is read afresh each time, since replies handled during an abort's wait can remove
	// other entries too.
	while ((req = TAILQ_FIRST(&mpt->request_timeout_list)) != nullptr)
		abort_one(mpt, req);
}

extern "C" int mpt_scsi_send_tmf(struct mpt_softc *mpt, u_int type, u_int flags, u_int channel,
				 u_int target, u_int lun, u_int abort_ctx, int sleep_ok)
{
	struct mpt_request *tmf = mpt->tmf_req;
	// There is one task management request for the controller. A sender waits up to 20 seconds for
	// the previous one, and a request stuck that long means a reset.
	if (mpt_wait_req(mpt, tmf, REQ_FREE, REQ_FREE, sleep_ok, 20000) != 0) {
		mpt_reset(mpt, 1);
		return ETIMEDOUT;
	}
	tmf->serno = mpt->sequence++;
	// Serial number 0 is skipped when the counter wraps.
	if (tmf->serno == 0)
		tmf->serno = mpt->sequence++;
	tmf->state = REQ_ALLOCATED | REQ_QUEUED;
	uint8_t *f = static_cast<uint8_t *>(tmf->req_vbuf);
	memset(f, 0, MPT_TMF_SIZE);
	f[0] = (uint8_t)target;
	f[1] = (uint8_t)channel;
	f[MPT_MSG_FUNCTION] = MPI_FUNCTION_SCSI_TASK_MGMT;
	f[5] = (uint8_t)type;
	f[7] = (uint8_t)flags;
	uint32_t ctx = tmf->index | scsi_tmf_handler_id;
	mpt_wr4(f, MPT_MSG_CONTEXT, ctx);
	mpt_put_lun(f + 12, lun);
	// The context of the command to abort, 0 for resets. It is the last word of the frame: 48 + 4
	// is MPT_TMF_SIZE.
	mpt_wr4(f, 48, abort_ctx);
	mpt_lprt(mpt, MPT_PRT_INFO, "Issuing TMF %p:%u with MsgContext of 0x%x\n", (void *)tmf,
		 tmf->serno, ctx);
	if (mpt->verbose > MPT_PRT_DEBUG)
		mpt_print_request(f);
	// Listed before the send, because the reply can be handled before the handshake call returns.
	TAILQ_INSERT_HEAD(&mpt->request_pending_list, tmf, links);
	int error = mpt_send_handshake_cmd(mpt, MPT_TMF_SIZE, f);
	if (error != MPT_OK) {
		// The request may already have been taken off the list during the handshake, and removing
		// it twice would corrupt the list.
		if (mpt_req_on_list(&mpt->request_pending_list, tmf))
			TAILQ_REMOVE(&mpt->request_pending_list, tmf, links);
		tmf->state = REQ_FREE;
		mpt_reset(mpt, 1);
		return error != 0 ? error : EIO;
	}
	return 0;
}

extern "C" int mpt_scsi_tmf_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
					  uint32_t, void *reply_frame)
{
	// Only the dedicated request carries task management.
	if (req == nullptr || req != mpt->tmf_req || !(req->state & REQ_QUEUED))
		return 1;
	if (reply_frame != nullptr) {
		req->ioc_status = mpt_rd2(reply_frame, MPT_MSG_IOCSTATUS);
		req->response_code = mpt_rd1(reply_frame, 4);
	} else {
		// A reply without a frame reports success, so the fields tmf_wait reads are filled in to
		// say so.
		req->ioc_status = 0;
		req->response_code = MPI_SCSITASKMGMT_RSP_TM_COMPLETE;
	}
	mpt_lprt(mpt, MPT_PRT_INFO, "TMF complete: req %p:%u status 0x%x\n", (void *)req,
		 req->serno, req->ioc_status);
	if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	req->state &= ~REQ_QUEUED;
	if (req->state & REQ_NEED_WAKEUP) {
		// A sleeping sender reads the results first and sets the request free itself in tmf_wait.
		req->state |= REQ_DONE;
		wakeup(req);
	} else {
		req->state = REQ_FREE;
	}
	return 1;
}

extern "C" int mpt_bus_reset(struct mpt_softc *mpt, target_id_t tgt, lun_id_t lun, int sleep_ok)
{
	// A bus reset needs both wildcards. Any other pair becomes a target reset, with a wildcard
	// target or LUN sent as 0.
	bool bus = tgt == CAM_TARGET_WILDCARD && lun == CAM_LUN_WILDCARD;
	u_int type = bus ? MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS
			 : MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET;
	u_int flags = mpt->is_fc ? MPI_SCSITASKMGMT_MSGFLAGS_LIP_RESET_OPTION : 0;
	int error = mpt_scsi_send_tmf(mpt, type, flags, 0, tgt == CAM_TARGET_WILDCARD ? 0 : tgt,
				      lun == CAM_LUN_WILDCARD ? 0 : lun, 0, sleep_ok);
	if (error != 0) {
		mpt_prt(mpt, "mpt_bus_reset: mpt_scsi_send_tmf returned %d\n", error);
		return EIO;
	}
	uint16_t status, response;
	// A reset gets 5 seconds where an abort gets half a second. Every failure from here on resets
	// the controller before returning an error.
	if (!tmf_wait(mpt, sleep_ok, 5000, &status, &response)) {
		mpt_prt(mpt, "mpt_bus_reset: Reset timed-out. Resetting controller.\n");
		mpt_reset(mpt, 1);
		return ETIMEDOUT;
	}
	if (status & MPI_IOCSTATUS_MASK) {
		mpt_prt(mpt, "mpt_bus_reset: TMF IOC Status 0x%x. Resetting controller.\n", status);
		mpt_reset(mpt, 1);
		return EIO;
	}
	if (!tmf_response_ok(response)) {
		mpt_prt(mpt, "mpt_bus_reset: TMF Response 0x%x. Resetting controller.\n", response);
		mpt_reset(mpt, 1);
		return EIO;
	}
	return 0;
}
