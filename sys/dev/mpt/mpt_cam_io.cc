// SCSI I/O CCBs as MPI SCSI IO requests: the frame, the data mapping and
// its scatter/gather list, and the CCB's completion from the IOC's reply.
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

extern "C" {

// Carries a SCSI I/O from CAM to the IOC and back. mpt_start takes a request, fills its frame and
// passes it to mpt_map_ccb_data, which reaches mpt_execute_req directly or as the busdma callback;
// that step adds the scatter/gather list, arms the time-out and posts the request.
// mpt_scsi_reply_handler stops the time-out, undoes the mapping, sets the CAM status and frees the
// request. Request and CCB find each other through req->ccb and sim_priv[1], so both links must
// stand before the mapping starts. Target Assists share the mapping and posting steps.
void mpt_cam_done(struct mpt_softc *mpt, union ccb *ccb)
{
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 0;
	xpt_done(ccb);
	mpt->mpt_locked = saved;
}
}

namespace {

// The status word keeps a code in its low bits and flags such as CAM_DEV_QFRZN above them, so the
// code alone is replaced and flags set earlier survive.
void set_low(union ccb *ccb, uint32_t status)
{
	ccb->ccb_h.status = (ccb->ccb_h.status & ~CAM_STATUS_MASK) | status;
}

// A code other than in-progress means the CCB was ended while its mapping waited; mpt_execute_req
// and execute_failed test this so as not to post it or overwrite its code.
bool in_progress(union ccb *ccb)
{
	return (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG;
}

void freeze_devq_once(union ccb *ccb)
{
	// The flag tells CAM that this CCB holds one freeze of the device queue. Freezing again for
	// the same CCB would add a count that its single release does not give back.
	if (!(ccb->ccb_h.status & CAM_DEV_QFRZN)) {
		xpt_freeze_devq(ccb->ccb_h.path, 1);
		ccb->ccb_h.status |= CAM_DEV_QFRZN;
	}
}

void freeze_simq_once(struct mpt_softc *mpt)
{
	// Many CCBs can meet the same shortage, but one freeze is taken for all of them, because the
	// next completion hands back a single release.
	if (!mpt->simq_frozen) {
		mpt->simq_frozen = 1;
		xpt_freeze_simq(mpt->sim, 1);
		mpt_lprt(mpt, MPT_PRT_DEBUG, "FREEZEQ\n");
	}
}

void free_locked(struct mpt_softc *mpt, struct mpt_request *req)
{
	// The busdma callback can come here with mpt_locked clear, so it is set for the free and then
	// put back as found.
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	mpt_free_request(mpt, req);
	mpt->mpt_locked = saved;
}

bool data_physical(union ccb *ccb)
{
	// Physical addresses come ready from CAM and no map is loaded for them, so callers use this to
	// skip the sync and unload.
	return (ccb->ccb_h.flags & (CAM_DATA_PHYS | CAM_SG_LIST_PHYS)) != 0;
}

uint32_t control_word(struct mpt_softc *mpt, union ccb *ccb)
{
	uint32_t control = 0;
	switch (ccb->ccb_h.flags & CAM_DIR_MASK) {
	case CAM_DIR_IN: control = MPI_SCSIIO_CONTROL_READ; break;
	case CAM_DIR_OUT: control = MPI_SCSIIO_CONTROL_WRITE; break;
	default: break;
	}
	// Without a valid tag action, SPI asks for an untagged command and other ports leave the queue
	// bits zero. A valid but unlisted tag action falls back to a simple queue tag.
	if (ccb->ccb_h.flags & CAM_TAG_ACTION_VALID) {
		switch (ccb->csio.tag_action) {
		case MSG_HEAD_OF_Q_TAG: control |= MPI_SCSIIO_CONTROL_HEADOFQ; break;
		case MSG_ORDERED_Q_TAG: control |= MPI_SCSIIO_CONTROL_ORDEREDQ; break;
		case MSG_ACA_TASK: control |= MPI_SCSIIO_CONTROL_ACAQ; break;
		default: control |= MPI_SCSIIO_CONTROL_SIMPLEQ; break;
		}
	} else if (mpt->is_spi) {
		control |= MPI_SCSIIO_CONTROL_UNTAGGED;
	}
	if (mpt->is_spi && (ccb->ccb_h.flags & CAM_DIS_DISCONNECT))
		control |= MPI_SCSIIO_CONTROL_NO_DISCONNECT;
	return control;
}

void fill_frame(struct mpt_softc *mpt, struct mpt_request *req, union ccb *ccb, uint8_t fn,
		uint8_t target)
{
	struct ccb_scsiio *csio = &ccb->csio;
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	// Clears the fixed part of the frame. The scatter/gather list behind it is written later by
	// mpt_execute_req.
	memset(f, 0, MPT_SCSIIO_CLEAR);
	mpt_wr1(f, MPT_MSG_FUNCTION, fn);
	mpt_wr1(f, MPT_SCSIIO_TARGET, target);
	mpt_wr1(f, MPT_SCSIIO_BUS, 0);
	// The IOC writes sense into the request's own buffer, so a larger sense_len from CAM is cut to
	// that buffer's size.
	mpt_wr1(f, MPT_SCSIIO_SENSE_LENGTH, csio->sense_len < MPT_SENSE_SIZE ? csio->sense_len
									     : MPT_SENSE_SIZE);
	// The index names the request and the handler id the routine for its reply. Recovery rebuilds
	// this same word to tell the IOC which command to abort, so the two must stay alike.
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | scsi_io_handler_id);
	mpt_put_lun(f + MPT_SCSIIO_LUN, ccb->ccb_h.target_lun);
	mpt_wr4(f, MPT_SCSIIO_CONTROL, control_word(mpt, ccb));
	const uint8_t *cdb = (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr
								    : csio->cdb_io.cdb_bytes;
	mpt_wr1(f, MPT_SCSIIO_CDB_LENGTH, csio->cdb_len);
	memcpy(f + MPT_SCSIIO_CDB, cdb, csio->cdb_len);
	mpt_wr4(f, MPT_SCSIIO_DATA_LENGTH, csio->dxfer_len);
	mpt_wr4(f, MPT_SCSIIO_SENSE_ADDR, (uint32_t)req->sense_pbuf);
}

void trace_start(struct mpt_softc *mpt, struct mpt_request *req, union ccb *ccb)
{
	const uint8_t *f = static_cast<const uint8_t *>(req->req_vbuf);
	// Keeps the direction bits alone; with the queue tag bits left in, the comparison with the
	// read value below would fail.
	uint32_t control = mpt_rd4(f, MPT_SCSIIO_CONTROL) & 0x03000000u;
	mpt_prt(mpt, "mpt_start: %s op 0x%x ",
		f[MPT_MSG_FUNCTION] == MPI_FUNCTION_SCSI_IO_REQUEST ? "SCSI_IO_REQUEST"
								    : "SCSI_IO_PASSTHRU",
		f[MPT_SCSIIO_CDB]);
	if (control != 0)
		mpt_prtc(mpt, "(%s %u byte%s ",
			 control == MPI_SCSIIO_CONTROL_READ ? "read" : "write", ccb->csio.dxfer_len,
			 ccb->csio.dxfer_len == 1 ? ")" : "s)");
	mpt_prtc(mpt, "tgt %u lun %u req %p:%u\n", ccb->ccb_h.target_id, ccb->ccb_h.target_lun,
		 (void *)req, req->serno);
}

// The error exit of mpt_execute_req.
void execute_failed(struct mpt_softc *mpt, struct mpt_request *req, union ccb *ccb, int error,
		    bool loaded, bool target)
{
	// Too many segments and lack of memory are expected results with CAM statuses of their own, so
	// they are not logged.
	if (error != EFBIG && error != ENOMEM)
		mpt_prt(mpt, "mpt_execute_req: err %d\n", error);
	if (loaded)
		bus_dmamap_unload(mpt->buffer_dmat, req->dmap);
	// If something else has already ended the CCB, its code stands and no queue is frozen.
	if (in_progress(ccb)) {
		freeze_devq_once(ccb);
		if (error == EFBIG) {
			set_low(ccb, CAM_REQ_TOO_BIG);
		} else if (error == ENOMEM) {
			// A memory shortage passes, so CAM is asked to send the CCB again and the SIM queue is
			// held until a completion releases it.
			freeze_simq_once(mpt);
			set_low(ccb, CAM_REQUEUE_REQ);
		} else {
			set_low(ccb, CAM_REQ_CMP_ERR);
		}
	}
	if (target)
		mpt_tgt_assist_undo(mpt, req);
	ccb->ccb_h.status &= ~CAM_SIM_QUEUED;
	mpt_cam_done(mpt, ccb);
	free_locked(mpt, req);
}

void dump_chain(struct mpt_softc *mpt, struct mpt_request *req)
{
	// The first frame is printed whole. Chained requests hold nothing but list elements, so they
	// are dumped from offset 0.
	mpt_print_request(req->req_vbuf);
	int i = 0;
	for (struct mpt_request *c = req->chain; c != nullptr; c = c->chain) {
		mpt_prt(mpt, "  Additional Chain Area %d\n", i++);
		mpt_dump_sgl(c->req_vbuf, 0);
	}
}

} // namespace

extern "C" void mpt_execute_req(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	struct mpt_request *req = static_cast<struct mpt_request *>(arg);
	union ccb *ccb = req->ccb;
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(ccb->ccb_h.sim_priv[0].ptr);
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	// True when busdma made the segments, which is when there is a map to sync and unload. A CCB
	// without data has nseg 0 and so counts as not loaded.
	bool loaded = nseg > 0 && !data_physical(ccb) && !(ccb->ccb_h.flags & CAM_SCATTER_VALID);
	// The limit itself is refused: with max_seg_cnt 40, 39 segments pass and 40 give EFBIG.
	if (error == 0 && (uint32_t)nseg >= mpt->max_seg_cnt)
		error = EFBIG;
	// The function byte picks where the list starts, so the caller must have filled the frame
	// before mapping the data.
	uint8_t fn = f[MPT_MSG_FUNCTION];
	uint32_t list_off = MPT_SCSIIO_SGL;
	bool target = false;
	if (fn == MPI_FUNCTION_TARGET_ASSIST) {
		list_off = MPT_TGT_ASSIST_SGL;
		target = true;
	} else if (fn != MPI_FUNCTION_SCSI_IO_REQUEST &&
		   fn != MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH) {
		mpt_prt(mpt, "bad fct 0x%x in mpt_execute_req\n", fn);
		error = EINVAL;
	}
	if (error != 0) {
		execute_failed(mpt, req, ccb, error, loaded, target);
		return;
	}
	// A diagnostic aid at debug verbosity and above: stale bytes behind the
	// list show in a dump.
	if (mpt->verbose >= MPT_PRT_DEBUG)
		memset(f + list_off, 0xFF, MPT_REQUEST_AREA - list_off);
	// CAM states the direction from the initiator's side. A target answering a read (CAM_DIR_IN)
	// therefore sends host memory out, the reverse of an initiator's own read.
	uint32_t dir = ccb->ccb_h.flags & CAM_DIR_MASK;
	// Outbound: the IOC reads host memory.
	bool out = target ? dir == CAM_DIR_IN : dir == CAM_DIR_OUT;
	uint32_t flags = MPI_SGE_FLAGS_SIMPLE_ELEMENT | (out ? MPI_SGE_FLAGS_HOST_TO_IOC : 0);
	if (nseg > 0 && loaded && req->dmap != nullptr)
		bus_dmamap_sync(mpt->buffer_dmat, req->dmap,
				out ? BUS_DMASYNC_PREWRITE : BUS_DMASYNC_PREREAD);
	error = mpt_sgl_fill(mpt, req, list_off, segs, nseg, flags);
	if (error != 0) {
		execute_failed(mpt, req, ccb, error, loaded, target);
		return;
	}
	// busdma may have called back long after mpt_start returned, and the CCB may have been ended
	// meanwhile. It is then completed with the code it has and never reaches the IOC.
	if (!in_progress(ccb)) {
		if (target)
			mpt_tgt_assist_undo(mpt, req);
		mpt_prt(mpt, "mpt_execute_req: I/O cancelled (status 0x%x)\n", ccb->ccb_h.status);
		if (loaded)
			bus_dmamap_unload(mpt->buffer_dmat, req->dmap);
		ccb->ccb_h.status &= ~CAM_SIM_QUEUED;
		mpt_cam_done(mpt, ccb);
		free_locked(mpt, req);
		return;
	}
	ccb->ccb_h.status |= CAM_SIM_QUEUED;
	// CAM gives milliseconds and timeout takes ticks: 60000 ms at hz 100 is 60000 * 100 / 1000 =
	// 6000 ticks.
	if (ccb->ccb_h.timeout != CAM_TIME_INFINITY)
		ccb->ccb_h.timeout_ch =
		    timeout(mpt_timeout, ccb, (int)((ccb->ccb_h.timeout * (u_int)hz) / 1000));
	else
		callout_handle_init(&ccb->ccb_h.timeout_ch);
	if (mpt->verbose > MPT_PRT_DEBUG)
		dump_chain(mpt, req);
	// Done before the send, because the target reply code chooses its step by this state and a
	// quick reply must find the buffer moving data.
	if (target)
		mpt_tgt_assist_posted(mpt, req);
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	mpt_send_cmd(mpt, req);
	mpt->mpt_locked = saved;
}

extern "C" void mpt_start(struct cam_sim *sim, union ccb *ccb)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(cam_sim_softc(sim));
	mpt->mpt_locked = 1;
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	// MPT_NOSLEEP makes an empty pool an ordinary outcome: the CCB goes back for a requeue and the
	// SIM queue stays frozen until some request completes.
	if (req == nullptr) {
		freeze_simq_once(mpt);
		ccb->ccb_h.status &= ~CAM_SIM_QUEUED;
		set_low(ccb, CAM_REQUEUE_REQ);
		mpt_cam_done(mpt, ccb);
		return;
	}
	mpt->mpt_locked = 0;
	// mpt_execute_req is given the request alone and mpt_timeout the CCB alone, so each has to
	// lead to the other.
	req->ccb = ccb;
	ccb->ccb_h.sim_priv[1].ptr = req;
	uint8_t fn = MPI_FUNCTION_SCSI_IO_REQUEST;
	uint8_t target = (uint8_t)ccb->ccb_h.target_id;
	if (sim == mpt->phydisk_sim) {
		// Member disks are reached by pass-through with the IOC's id.
		target_id_t tgt;
		// Nothing is mapped or armed yet, so a disk without a mapping needs just the CCB completed
		// and the request freed.
		if (mpt_map_physdisk(mpt, ccb, &tgt) != 0) {
			mpt->mpt_locked = 1;
			ccb->ccb_h.status &= ~CAM_SIM_QUEUED;
			set_low(ccb, CAM_DEV_NOT_THERE);
			mpt_cam_done(mpt, ccb);
			mpt_free_request(mpt, req);
			mpt->mpt_locked = 0;
			return;
		}
		fn = MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH;
		target = (uint8_t)tgt;
	}
	fill_frame(mpt, req, ccb, fn, target);
	// Prints at exactly this level; above it mpt_execute_req dumps the whole frame instead.
	if (mpt->verbose == MPT_PRT_DEBUG)
		trace_start(mpt, req, ccb);
	mpt_map_ccb_data(mpt, req, ccb);
}

// The CCB's data for the request's list, as a SCSI I/O or a
// continue-target-I/O carries it; mpt_execute_req finishes.
extern "C" void mpt_map_ccb_data(struct mpt_softc *mpt, struct mpt_request *req, union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	uint32_t flags = ccb->ccb_h.flags;
	// Tested first, so that a CCB without data ignores whatever its other data flags say.
	if ((flags & CAM_DIR_MASK) == CAM_DIR_NONE) {
		mpt_execute_req(req, nullptr, 0, 0);
	} else if (flags & CAM_SCATTER_VALID) {
		// data_ptr is here the segment array itself. A scatter list of virtual addresses is not
		// supported: EFAULT takes it through execute_failed to CAM_REQ_CMP_ERR.
		if (flags & CAM_SG_LIST_PHYS)
			mpt_execute_req(req, reinterpret_cast<bus_dma_segment_t *>(csio->data_ptr),
					csio->sglist_cnt, 0);
		else
			mpt_execute_req(req, nullptr, 0, EFAULT);
	} else if (flags & CAM_DATA_PHYS) {
		bus_dma_segment_t seg;
		seg.ds_addr = (bus_addr_t)(uintptr_t)csio->data_ptr;
		seg.ds_len = csio->dxfer_len;
		mpt_execute_req(req, &seg, 1, 0);
	} else {
		// The callback may run before this returns, or later when busdma was short of resources
		// and returned EINPROGRESS.
		int error = bus_dmamap_load(mpt->buffer_dmat, req->dmap, csio->data_ptr,
					    csio->dxfer_len, mpt_execute_req, req, 0);
		if (error == EINPROGRESS) {
			// Holds back later CCBs so they do not overtake the waiting one. This freeze is apart
			// from simq_frozen: the flag on this CCB releases it when the CCB completes.
			xpt_freeze_simq(mpt->sim, 1);
			ccb->ccb_h.status |= CAM_RELEASE_SIMQ;
		}
	}
}

extern "C" int mpt_scsi_reply_frame_handler(struct mpt_softc *mpt, struct mpt_request *req,
					    void *reply_frame)
{
	union ccb *ccb = req->ccb;
	struct ccb_scsiio *csio = &ccb->csio;
	const uint8_t *r = static_cast<const uint8_t *>(reply_frame);
	if (mpt->verbose >= MPT_PRT_DEBUG1)
		mpt_dump_reply_frame(mpt, reply_frame);
	uint16_t ioc_status = mpt_rd2(r, MPT_MSG_IOCSTATUS);
	uint8_t state = r[MPT_SCSIIO_REPLY_SCSI_STATE];
	// A transfer of 4096 bytes with a count of 512 leaves a residual of 3584; a count above the
	// request gives 0, not a wrapped value.
	uint32_t count = mpt_rd4(r, MPT_SCSIIO_REPLY_TRANSFER_COUNT);
	// The IOC's counts are bounded by what was asked for.
	csio->resid = count < csio->dxfer_len ? csio->dxfer_len - count : 0;
	if ((state & MPI_SCSI_STATE_AUTOSENSE_VALID) &&
	    !(ccb->ccb_h.flags & (CAM_SENSE_PTR | CAM_SENSE_PHYS))) {
		uint32_t len = csio->sense_len < sizeof(csio->sense_data) ? csio->sense_len
									  : sizeof(csio->sense_data);
		uint32_t got = mpt_rd4(r, MPT_SCSIIO_REPLY_SENSE_COUNT);
		// The copy is bounded by what CAM asked for, by the CCB's own sense area and by what the
		// IOC reports. With sense_len 32 and 18 bytes reported, 18 are copied and sense_resid is
		// 14.
		uint32_t n = got < len ? got : len;
		ccb->ccb_h.status |= CAM_AUTOSNS_VALID;
		csio->sense_resid = (uint8_t)(csio->sense_len - n);
		memcpy(&csio->sense_data, req->sense_vbuf, n);
	}
	// Comes after the sense copy, so the status passed in already shows whether sense is valid.
	struct mpt_io_verdict v = mpt_scsi_io_status(ioc_status, state,
						     r[MPT_SCSIIO_REPLY_SCSI_STATUS], count,
						     ccb->ccb_h.status);
	if (v.store_scsi_status)
		csio->scsi_status = r[MPT_SCSIIO_REPLY_SCSI_STATUS];
	if (v.whole)
		ccb->ccb_h.status = v.status;
	else
		set_low(ccb, v.status);
	// Must follow the status store: a whole-word store after it would wipe CAM_DEV_QFRZN and the
	// freeze would be forgotten.
	if (v.status != CAM_REQ_CMP)
		freeze_devq_once(ccb);
	return 1;
}

namespace {

// INQUIRY data of hidden RAID members says "no peripheral type", so only
// pass-through drivers take them.
void hide_passthru_member(struct mpt_request *req, union ccb *ccb)
{
	// Limited to a standard INQUIRY (opcode 0x12, vital-product bit clear) whose buffer the CPU
	// can address. The device type is the low five bits of byte 0, so a disk's 0x00 becomes 0x1F
	// and the top three bits stay.
	const uint8_t *f = static_cast<const uint8_t *>(req->req_vbuf);
	const uint8_t *cdb = f + MPT_SCSIIO_CDB;
	if (f[MPT_MSG_FUNCTION] != MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH || cdb[0] != 0x12 ||
	    (cdb[1] & 1) || ccb->csio.dxfer_len == 0 || data_physical(ccb) ||
	    (ccb->ccb_h.flags & CAM_SCATTER_VALID))
		return;
	ccb->csio.data_ptr[0] |= 0x1F;
}

} // namespace

extern "C" int mpt_scsi_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
				      uint32_t, void *reply_frame)
{
	if (req == nullptr)
		return 1;
	if (req->state == REQ_FREE) {
		mpt_prt(mpt, "mpt_scsi_reply_handler: req already free\n");
		return 1;
	}
	union ccb *ccb = req->ccb;
	if (ccb == nullptr) {
		mpt_prt(mpt, "mpt_scsi_reply_handler: req %p:%u with no ccb\n", (void *)req,
			req->serno);
		return 1;
	}
	// Stopped first, so that the time-out cannot fire on a request that is about to be freed.
	untimeout(mpt_timeout, ccb, ccb->ccb_h.timeout_ch);
	ccb->ccb_h.status &= ~CAM_SIM_QUEUED;
	uint32_t dir = ccb->ccb_h.flags & CAM_DIR_MASK;
	// The same test as for a loaded map in mpt_execute_req; the two must agree, or a map would
	// leak or be unloaded without a load. For a read, the sync also has to precede the CPU's
	// change to INQUIRY data below.
	if (dir != CAM_DIR_NONE && !data_physical(ccb) && !(ccb->ccb_h.flags & CAM_SCATTER_VALID)) {
		bus_dmamap_sync(mpt->buffer_dmat, req->dmap,
				dir == CAM_DIR_IN ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
		bus_dmamap_unload(mpt->buffer_dmat, req->dmap);
	}
	if (reply_frame != nullptr) {
		mpt_scsi_reply_frame_handler(mpt, req, reply_frame);
	} else {
		// No reply frame means the command ended without anything to report, so all data moved and
		// the status is good.
		ccb->csio.resid = 0;
		ccb->csio.scsi_status = 0;
		set_low(ccb, CAM_REQ_CMP);
	}
	if (mpt->simq_frozen) {
		// This CCB carries the release of the freeze taken in freeze_simq_once, so the flag has to
		// be set before mpt_cam_done.
		ccb->ccb_h.status |= CAM_RELEASE_SIMQ;
		mpt->simq_frozen = 0;
		mpt_lprt(mpt, MPT_PRT_DEBUG, "THAWQ\n");
	}
	if (dir == CAM_DIR_IN)
		hide_passthru_member(req, ccb);
	if (mpt->verbose == MPT_PRT_DEBUG)
		mpt_prt(mpt, "mpt_scsi_reply_handler: %p:%u complete\n", (void *)req, req->serno);
	mpt_cam_done(mpt, ccb);
	// A reset's completion of the list took it off already.
	// Recovery may have put a timed-out request back on the pending list.
	if (req->state & REQ_TIMEDOUT)
		mpt_prt(mpt, "completing timedout/aborted req %p:%u\n", (void *)req, req->serno);
	if (mpt_req_on_list(&mpt->request_timeout_list, req))
		TAILQ_REMOVE(&mpt->request_timeout_list, req, links);
	else if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	mpt_free_request(mpt, req);
	return 1;
}

extern "C" void mpt_tgt_assist_undo(struct mpt_softc *mpt, struct mpt_request *req)
{
	// No owner means the command buffer no longer points at this request, so there is nothing to
	// take back.
	struct mpt_request *buf = mpt_tgt_owning_buffer(mpt, req);
	if (buf == nullptr)
		return;
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	// A requeued request moves the same bytes again.
	uint32_t len = mpt_rd4(req->req_vbuf, 28);
	// Reverses start_data: a 4096-byte move begun at offset 4096 had raised bytes_xfered to 8192,
	// and it returns to 4096. The residual is restored on Fibre Channel alone because it was
	// reduced there alone.
	tgt->bytes_xfered -= len;
	if (mpt->is_fc)
		tgt->resid += len;
	tgt->req = nullptr;
	tgt->ccb = nullptr;
	tgt->state = TGT_STATE_IN_CAM;
}

extern "C" void mpt_tgt_assist_posted(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (struct mpt_request *buf = mpt_tgt_owning_buffer(mpt, req))
		mpt_tgt_state(mpt, buf)->state = TGT_STATE_MOVING_DATA;
}
