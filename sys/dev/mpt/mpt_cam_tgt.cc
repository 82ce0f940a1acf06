// Target mode on a Fibre Channel port with the target role: command
// buffers posted to the IOC for remote initiators' commands, handed to a
// CAM target driver's accept-target-I/O and immediate-notify CCBs or
// answered here for LUNs nobody serves, data and status moved for its
// continue-target-I/O CCBs, and the Target Mode Abort an ABTS asks for.

#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"

#include "cam/cam_ccb.h"
#include "cam/cam_xpt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Runs the target side of the port as a state machine kept in each command buffer. A posted buffer
// becomes LOADED, a command arriving in it goes to a CAM target driver or is answered here, and
// the driver's continue CCBs turn into Target Assist and Status Send requests. The replies move
// the state on, and once the status is out the buffer is posted again under the same index. The
// reply word ties a request to its buffer, and the CAM tag ties a CCB to the command, so both must
// be matched before a buffer is touched.
constexpr uint8_t FN_TGT_CMD_BUFFER_POST = 0x0A, FN_TGT_ASSIST = 0x0B, FN_TGT_STATUS_SEND = 0x0C,
		  FN_TGT_MODE_ABORT = 0x0D;
constexpr uint8_t ABORT_EXACT_IO = 2;

// Task management as the driver names it, and the CAM message each gives.
constexpr int TM_ABORT_TASK_SET = 1234, TM_CLEAR_TASK_SET = 1235, TM_TARGET_RESET = 1236,
	      TM_CLEAR_ACA = 1237, TM_TERMINATE_TASK = 1238, TM_NONE = 5678;
constexpr uint32_t CAM_NOTIFY_RECEIVED = 0x76;
constexpr uint8_t SCSI_STATUS_CHECK = 0x02, SCSI_STATUS_BUSY = 0x08, SCSI_STATUS_QFULL = 0x28;
// Or'd into the response word whose low byte is the SCSI status.
constexpr uint32_t FCP_RESID_UNDER = 0x800, FCP_SNS_LEN_VALID = 0x200;
constexpr uint32_t FCP_RSP_LEN = 64;
// Returned for an addressing form decode_lun does not handle. mpt_scsi_tgt_atio keeps it from the
// wildcard listener as well, so such a command is answered locally.
constexpr lun_id_t LUN_NOBODY = 0xFFFF;

uint32_t frame_bytes(const struct mpt_softc *mpt)
{
	// request_frame_size counts 32-bit words: 32 of them are 128 bytes.
	return (uint32_t)mpt->request_frame_size * 4;
}

// Where a request's own payload (local data, the FCP response) lies:
// after the frame, but never past the request's 512 bytes.
uint32_t data_off(const struct mpt_softc *mpt)
{
	// A 128-byte frame puts the payload at 128. A 480-byte frame would leave 32 bytes, too few for
	// the response, so the payload moves back to 512 - 64 = 448.
	uint32_t off = frame_bytes(mpt);
	return off < MPT_REQUEST_AREA - FCP_RSP_LEN ? off : MPT_REQUEST_AREA - FCP_RSP_LEN;
}

const uint8_t *command_of(struct mpt_softc *mpt, struct mpt_request *req)
{
	// The same place mpt_post_target_command gives the IOC to write the command to; change both
	// together.
	return static_cast<const uint8_t *>(req->req_vbuf) + frame_bytes(mpt);
}

uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

// Offsets of the received command by port type.
unsigned lun_at(const struct mpt_softc *mpt)
{
	return mpt->is_fc ? 0 : mpt->is_sas ? 8 : 4;
}

unsigned cdb_at(const struct mpt_softc *mpt)
{
	return mpt->is_fc ? 12 : 20;
}

uint16_t queue_tag(const struct mpt_softc *mpt, const uint8_t *cmd)
{
	// Fibre Channel commands carry no queue tag here, so the frames get 0.
	if (mpt->is_fc)
		return 0;
	return mpt_rd2(cmd, mpt->is_sas ? 4 : 2);
}

lun_id_t decode_lun(struct mpt_softc *mpt, const uint8_t *lun)
{
	// The top two bits of byte 0 choose the addressing form: 0 takes the second byte, 1 a 14-bit
	// number. Bytes 0x41 0x05 give 0x01 << 8 | 0x05, LUN 261.
	switch (lun[0] >> 6) {
	case 0:
		return lun[1];
	case 1:
		return (lun_id_t)(lun[0] & 0x3F) << 8 | lun[1];
	default:
		mpt_lprt(mpt, MPT_PRT_ERROR, "cannot handle this type lun\n");
		return LUN_NOBODY;
	}
}

struct mpt_tgt_resource *resource_of(struct mpt_softc *mpt, lun_id_t lun)
{
	// A LUN past the table gives null; callers either check for that or have checked the LUN
	// beforehand.
	if (lun == CAM_LUN_WILDCARD)
		return &mpt->trt_wildcard;
	return lun < MPT_MAX_LUNS ? &mpt->trt[lun] : nullptr;
}

void set_status(union ccb *ccb, uint32_t status)
{
	// Clears the queued flag together with the code, since each CCB passed here is about to leave
	// the SIM. Other flags, such as CAM_SENT_SENSE, stay.
	ccb->ccb_h.status &= ~(CAM_STATUS_MASK | CAM_SIM_QUEUED);
	ccb->ccb_h.status |= status;
}

void freeze_simq_once(struct mpt_softc *mpt)
{
	if (mpt->simq_frozen)
		return;
	mpt->simq_frozen = 1;
	// The simq_frozen mark is kept even without a SIM, so the pairing with thaw_with holds.
	if (mpt->sim != nullptr)
		xpt_freeze_simq(mpt->sim, 1);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "FREEZEQ\n");
}

void thaw_with(struct mpt_softc *mpt, union ccb *ccb)
{
	if (!mpt->simq_frozen)
		return;
	// The release travels on the CCB, so this has to run before that CCB is handed to
	// mpt_cam_done.
	ccb->ccb_h.status |= CAM_RELEASE_SIMQ;
	mpt->simq_frozen = 0;
	mpt_lprt(mpt, MPT_PRT_DEBUG, "THAWQ\n");
}

// Off whichever list holds it (a time-out moves a request aside).
void off_pending(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	else if (mpt_req_on_list(&mpt->request_timeout_list, req))
		TAILQ_REMOVE(&mpt->request_timeout_list, req, links);
	req->state &= ~REQ_QUEUED;
	req->state |= REQ_DONE;
}

void release_req(struct mpt_softc *mpt, struct mpt_request *req)
{
	// The request leaves its list before it is freed, because the same links field may be used
	// again once it is back in the pool.
	off_pending(mpt, req);
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	mpt_free_request(mpt, req);
	mpt->mpt_locked = saved;
}

// The reply names its request by the IOC's context: only a request this
// handler sent goes back to the pool, never a command buffer or a free one.
bool in_use(struct mpt_softc *mpt, struct mpt_request *req)
{
	// MPT_REQ_LOCKED marks the command buffers, which stay allocated and are posted again instead
	// of freed.
	if (req->state & (MPT_REQ_LOCKED | REQ_FREE)) {
		mpt_prt(mpt, "target reply for request %u not in use\n", req->index);
		return false;
	}
	return true;
}

bool data_mapped(union ccb *ccb)
{
	// Matches the test for a loaded map in mpt_execute_req, which did the load that unload_data
	// undoes.
	uint32_t flags = ccb->ccb_h.flags;
	return (flags & CAM_DIR_MASK) != CAM_DIR_NONE &&
	       !(flags & (CAM_DATA_PHYS | CAM_SG_LIST_PHYS | CAM_SCATTER_VALID));
}

void unload_data(struct mpt_softc *mpt, struct mpt_request *req, union ccb *ccb)
{
	if (!data_mapped(ccb) || req->dmap == nullptr)
		return;
	// CAM_DIR_IN is a read by the initiator, so the IOC read host memory and the closing sync is
	// the one for a write.
	bool in = (ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_IN;
	bus_dmamap_sync(mpt->buffer_dmat, req->dmap,
			in ? BUS_DMASYNC_POSTWRITE : BUS_DMASYNC_POSTREAD);
	bus_dmamap_unload(mpt->buffer_dmat, req->dmap);
}

void incr_nxfers(struct mpt_tgt_state *tgt)
{
	// The count lives in bits 31..1, so adding 2 raises it by one and leaves the local bit: 1
	// becomes 3, one transfer and still local.
	tgt->local_nxfers += 2;
}

// The buffer a CAM tag names, if the tag is still the command's.
struct mpt_request *buffer_of_tag(struct mpt_softc *mpt, uint32_t tag)
{
	// The top 14 bits are the buffer's index, as mpt_tgt_tag packs them. The full tag is compared
	// as well, because the index alone would also match a later command in the same buffer.
	uint32_t idx = tag >> 18;
	if (mpt->tgt_cmd_ptrs == nullptr || idx >= (uint32_t)mpt->tgt_cmds_allocated)
		return nullptr;
	struct mpt_request *buf = mpt->tgt_cmd_ptrs[idx];
	if (buf == nullptr || mpt_tgt_state(mpt, buf)->tag_id != tag)
		return nullptr;
	return buf;
}

void repost(struct mpt_softc *mpt, struct mpt_request *buf, uint32_t desc)
{
	// Posting clears the whole frame, the state included, so the buffer must have let go of its
	// request and CCB before this. The low 14 bits of the reply word give the index it had.
	off_pending(mpt, buf);
	mpt_tgt_state(mpt, buf)->local_nxfers &= ~1u;
	mpt_post_target_command(mpt, buf, (int)(desc & 0x3FFF));
}

// Builds and posts a Target Status Send with the request given.
void send_status(struct mpt_softc *mpt, union ccb *ccb, struct mpt_request *buf, uint8_t status,
		 const uint8_t *sense_data, struct mpt_request *req);

// A data move finished (state 5).
void data_done(struct mpt_softc *mpt, struct mpt_request *buf, struct mpt_tgt_state *tgt)
{
	struct mpt_request *req = tgt->req;
	if (req == nullptr)
		panic("mpt: turbo target reply with null associated request moving data");
	union ccb *ccb = tgt->ccb;
	// A null CCB is legal just for data sent by mpt_scsi_tgt_local, which sets the local bit. A
	// GOOD status then finishes that command.
	if (ccb == nullptr) {
		if (!(tgt->local_nxfers & 1))
			panic("mpt: turbo target reply with null associated ccb moving data");
		mpt_lprt(mpt, MPT_PRT_DEBUG, "TARGET_ASSIST local done\n");
		release_req(mpt, req);
		tgt->req = nullptr;
		// Back with the driver: a status that cannot start leaves no
		// move outstanding.
		tgt->state = TGT_STATE_IN_CAM;
		mpt_scsi_tgt_status(mpt, nullptr, buf, 0, nullptr);
		return;
	}
	tgt->ccb = nullptr;
	incr_nxfers(tgt);
	// The time-out is stopped before the request is freed, as mpt_timeout follows the CCB to the
	// request.
	untimeout(mpt_timeout, ccb, ccb->ccb_h.timeout_ch);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "TARGET_ASSIST %p (req %p:%u) done tag 0x%x\n", (void *)ccb,
		 (void *)req, req->serno, ccb->csio.tag_id);
	// The map belongs to the request, so it is unloaded before the request returns to the pool.
	unload_data(mpt, req, ccb);
	release_req(mpt, req);
	tgt->req = nullptr;
	tgt->state = TGT_STATE_IN_CAM;
	// This CCB asked for data and status together. It is not completed yet: it moves on to the
	// Status Send, and status_done completes it.
	if (ccb->ccb_h.flags & CAM_SEND_STATUS) {
		uint8_t sense[SSD_FULL_SIZE];
		const uint8_t *sp = nullptr;
		if (ccb->ccb_h.flags & CAM_SEND_SENSE) {
			// fcp_response copies SSD_FULL_SIZE bytes whatever the driver supplied, so a shorter
			// sense is padded with zeros.
			memset(sense, 0, sizeof(sense));
			size_t n = ccb->csio.sense_len < SSD_FULL_SIZE ? ccb->csio.sense_len
									: SSD_FULL_SIZE;
			memcpy(sense, ccb->csio.sense_data.bytes, n);
			sp = sense;
		}
		// Taken here and not through mpt_scsi_tgt_status, because on a shortage the CCB has to be
		// changed before it goes back to CAM.
		struct mpt_request *sreq = mpt_get_request(mpt, MPT_NOSLEEP);
		if (sreq == nullptr) {
			// Its data has gone: the CCB CAM sends again carries the
			// status alone, else the same bytes would go out again at
			// the next offset.
			ccb->csio.dxfer_len = 0;
			freeze_simq_once(mpt);
			set_status(ccb, CAM_REQUEUE_REQ);
			mpt_cam_done(mpt, ccb);
			return;
		}
		send_status(mpt, ccb, buf, ccb->csio.scsi_status, sp, sreq);
		return;
	}
	set_status(ccb, CAM_REQ_CMP);
	thaw_with(mpt, ccb);
	mpt_cam_done(mpt, ccb);
}

// The status went out (states 6 and 7): the buffer goes back to the IOC.
void status_done(struct mpt_softc *mpt, struct mpt_request *buf, struct mpt_tgt_state *tgt,
		 uint32_t desc)
{
	struct mpt_request *req = tgt->req;
	if (req == nullptr)
		panic("mpt: turbo target reply with null associated request sending status");
	union ccb *ccb = tgt->ccb;
	if (ccb != nullptr) {
		tgt->ccb = nullptr;
		// The state must be read before the repost below, which resets it.
		if (tgt->state == TGT_STATE_MOVING_DATA_AND_STATUS)
			incr_nxfers(tgt);
		untimeout(mpt_timeout, ccb, ccb->ccb_h.timeout_ch);
		// set_status further down leaves this flag in place, so the driver learns that its sense
		// went out with the status.
		if (ccb->ccb_h.flags & CAM_SEND_SENSE)
			ccb->ccb_h.status |= CAM_SENT_SENSE;
		mpt_lprt(mpt, MPT_PRT_DEBUG, "TARGET_STATUS tag %x sts %x flgs %x req %p\n",
			 ccb->csio.tag_id, ccb->ccb_h.status, ccb->ccb_h.flags, (void *)req);
		set_status(ccb, CAM_REQ_CMP);
	} else {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "TARGET_STATUS non-CAM for  req %p:%u\n", (void *)req,
			 req->serno);
	}
	// The request is freed and the buffer posted before the CCB is completed, so both are
	// available again by the time CAM hears of it.
	release_req(mpt, req);
	tgt->req = nullptr;
	repost(mpt, buf, desc);
	if (ccb != nullptr) {
		thaw_with(mpt, ccb);
		mpt_cam_done(mpt, ccb);
	}
}

int context_reply(struct mpt_softc *mpt, struct mpt_request *req, uint32_t desc)
{
	// Only the IOC's target contexts name command buffers.
	if (MPI_CONTEXT_REPLY_TYPE(desc) != 1 || !(req->state & MPT_REQ_LOCKED)) {
		mpt_prt(mpt, "target context reply 0x%x names no command buffer\n", desc);
		return 1;
	}
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, req);
	// The descriptor names the command buffer, not the request that did the work, so the buffer's
	// state alone tells what has just finished.
	switch (tgt->state) {
	case TGT_STATE_NIL:
		tgt->state = TGT_STATE_LOADED;
		break;
	// A context reply for a loaded buffer means that a command has been written into it.
	case TGT_STATE_LOADED:
		mpt_scsi_tgt_atio(mpt, req, desc);
		break;
	case TGT_STATE_MOVING_DATA:
		data_done(mpt, req, tgt);
		break;
	case TGT_STATE_MOVING_DATA_AND_STATUS:
	case TGT_STATE_SENDING_STATUS:
		status_done(mpt, req, tgt, desc);
		break;
	default:
		mpt_prt(mpt, "Unknown Target State 0x%x in Context Reply Function\n", tgt->state);
		break;
	}
	return 1;
}

// A Target Assist or Status Send the IOC ended with an error: its command
// buffer lets go of the request, the CAM request working on it fails, and
// the buffer goes back to the IOC (after a reset the ready hook posts it).
void ended_by_ioc(struct mpt_softc *mpt, struct mpt_request *req, uint16_t status)
{
	// If the buffer no longer points at this request, there is no command to fail; the caller
	// still frees the request.
	struct mpt_request *buf = mpt_tgt_owning_buffer(mpt, req);
	if (buf == nullptr)
		return;
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	union ccb *ccb = tgt->ccb;
	// Both links go before the buffer is posted again or the CCB completed, so neither can lead
	// back to the ended request.
	tgt->req = nullptr;
	tgt->ccb = nullptr;
	if (ccb != nullptr) {
		untimeout(mpt_timeout, ccb, ccb->ccb_h.timeout_ch);
		// A Status Send has no mapped data, though its CCB may describe some from the data move
		// before it. Unloading is therefore tied to the function in the frame.
		if (mpt_rd1(req->req_vbuf, MPT_MSG_FUNCTION) == FN_TGT_ASSIST)
			unload_data(mpt, req, ccb);
		set_status(ccb, CAM_REQ_CMP_ERR);
		thaw_with(mpt, ccb);
	}
	if (status == MPI_IOCSTATUS_INVALID_STATE)
		tgt->state = TGT_STATE_NIL;
	else
		repost(mpt, buf, tgt->reply_desc);
	if (ccb != nullptr)
		mpt_cam_done(mpt, ccb);
}

// An address reply ends a Target Assist or Status Send as well: success
// as its command buffer's context reply would, an error as above. True
// when the request went back with its buffer's step.
bool address_done(struct mpt_softc *mpt, struct mpt_request *req, uint16_t status)
{
	// False leaves the request with the caller to free, here because no buffer claims it.
	struct mpt_request *buf = mpt_tgt_owning_buffer(mpt, req);
	if (buf == nullptr)
		return false;
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	if (status == 0 && tgt->state == TGT_STATE_MOVING_DATA) {
		data_done(mpt, buf, tgt);
		return true;
	}
	if (status == 0 && (tgt->state == TGT_STATE_MOVING_DATA_AND_STATUS ||
			    tgt->state == TGT_STATE_SENDING_STATUS)) {
		status_done(mpt, buf, tgt, tgt->reply_desc);
		return true;
	}
	// Success in a state that expects none is handled as a failure. The mask stands in as a
	// non-zero status other than MPI_IOCSTATUS_INVALID_STATE, so the buffer is posted again.
	ended_by_ioc(mpt, req, status != 0 ? status : MPI_IOCSTATUS_MASK);
	return false;
}

int address_reply(struct mpt_softc *mpt, struct mpt_request *req, const uint8_t *r)
{
	uint16_t status = mpt_rd2(r, MPT_MSG_IOCSTATUS) & MPI_IOCSTATUS_MASK;
	mpt_lprt(mpt, status != 0 ? MPT_PRT_ERROR : MPT_PRT_DEBUG1,
		 "SCSI_TGT REPLY: req=%p:%u reply=%p func=%x IOCstatus 0x%x\n", (void *)req,
		 req->serno, (const void *)r, r[3], status);
	switch (r[3]) {
	case FN_TGT_CMD_BUFFER_POST:
		// The reply to a post says the buffer is with the IOC and may receive a command. Each
		// loading gets a new serial number, with 0 skipped on wrap.
		if (status == 0 && (req->state & MPT_REQ_LOCKED)) {
			req->serno = mpt->sequence++;
			if (req->serno == 0)
				req->serno = mpt->sequence++;
			mpt_tgt_state(mpt, req)->state = TGT_STATE_LOADED;
		}
		break;
	case FN_TGT_ASSIST:
	case FN_TGT_STATUS_SEND:
		mpt_prt(mpt, r[3] == FN_TGT_ASSIST ? "target assist completion\n"
						   : "status send completion\n");
		if (!in_use(mpt, req))
			break;
		// On true, data_done or status_done has released the request already, and a second release
		// would free it twice.
		if (!address_done(mpt, req, status))
			release_req(mpt, req);
		break;
	case FN_TGT_MODE_ABORT:
		mpt_prt(mpt, "ABORT RX_ID 0x%x Complete; status 0x%x cnt %u\n",
			mpt_rd4(req->req_vbuf, 12) & 0x3FFF, status, mpt_rd4(r, 0x14));
		if (in_use(mpt, req))
			release_req(mpt, req);
		break;
	default:
		mpt_prt(mpt, "Unknown Target Address Reply Function code: 0x%x\n", r[3]);
		break;
	}
	return 1;
}

// Target Assist header: function, context, queue tag, reply word, LUN.
uint8_t *assist_frame(struct mpt_softc *mpt, struct mpt_request *req, struct mpt_request *buf,
		      lun_id_t lun)
{
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	// Covers the header and one 8-byte list element, which is all a local reply uses.
	memset(f, 0, MPT_TGT_ASSIST_SGL + 8);
	f[3] = FN_TGT_ASSIST;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | mpt->scsi_tgt_handler_id);
	mpt_wr2(f, 4, queue_tag(mpt, command_of(mpt, buf)));
	// Tells the IOC which command this serves, and lets mpt_tgt_owning_buffer find the buffer from
	// the request alone.
	mpt_wr4(f, 12, mpt_tgt_state(mpt, buf)->reply_desc);
	mpt_put_lun(f + 16, lun);
	return f;
}

// CDB bytes by the opcode's group.
uint8_t cdb_length(uint8_t opcode)
{
	// The group is the top three bits: 0x12 is group 0 with 6 bytes, 0x28 group 1 with 10, 0xA0
	// group 5 with 12, and 0x88 group 4 falls to 16.
	switch (opcode >> 5) {
	case 0: return 6;
	case 1:
	case 2: return 10;
	case 5: return 12;
	default: return 16;
	}
}

// A command for a LUN nobody serves: INQUIRY says no device, REQUEST
// SENSE gives the sense, anything else CHECK CONDITION.
void unmanaged(struct mpt_softc *mpt, struct mpt_request *req, const uint8_t *cdb,
	       lun_id_t lun, uint32_t ioindex)
{
	static const uint8_t no_device[8] = {0x7F, 0x00, 0x04, 0x12, 0x00, 0x00, 0x00, 0x00};
	mpt_prt(mpt, "CMD 0x%x to unmanaged lun %u\n", cdb[0], lun);
	uint8_t sense[SSD_FULL_SIZE];
	memset(sense, 0, sizeof(sense));
	sense[0] = 0xF0;
	sense[2] = 0x05;
	sense[7] = 8;
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, req);
	tgt->tag_id = mpt_tgt_tag(mpt, req, ioindex);
	switch (cdb[0]) {
	case 0x12:
		// Just the plain INQUIRY gets data. One with any bit set in byte 1 gets CHECK CONDITION
		// with the sense below.
		if (cdb[1] == 0) {
			mpt_prt(mpt, "local inquiry\n");
			mpt_scsi_tgt_local(mpt, req, lun, 1, no_device, sizeof(no_device));
			return;
		}
		sense[12] = 0x26;
		sense[13] = 0x01;
		break;
	case 0xA0:
		sense[12] = 0x26;
		break;
	case 0x03:
		// The sense is here the command's data and not its status, so its key is cleared; the
		// local data path ends with a GOOD status.
		sense[2] = 0;
		mpt_prt(mpt, "local request sense\n");
		mpt_scsi_tgt_local(mpt, req, lun, 1, sense, sizeof(sense));
		return;
	default:
		sense[12] = 0x25;
		break;
	}
	mpt_scsi_tgt_status(mpt, nullptr, req, SCSI_STATUS_CHECK, sense);
}

void hand_to_atio(struct mpt_softc *mpt, struct mpt_request *req, struct mpt_tgt_resource *res,
		  lun_id_t lun, const uint8_t *cdb, uint32_t desc, int tag_action, uint32_t itag)
{
	struct ccb_hdr *h = TAILQ_FIRST(&res->atios);
	if (h == nullptr) {
		// Either status ends the command at once and frees the buffer for the next, so a driver
		// that has run out of CCBs does not tie up buffers.
		mpt_lprt(mpt, MPT_PRT_WARN, "no ATIOs for lun %u- sending back %s\n", lun,
			 mpt->tgt_enabled ? "QUEUE FULL" : "BUSY");
		mpt_scsi_tgt_status(mpt, nullptr, req,
				    mpt->tgt_enabled ? SCSI_STATUS_QFULL : SCSI_STATUS_BUSY, nullptr);
		return;
	}
	TAILQ_REMOVE(&res->atios, h, sim_links.tqe);
	union ccb *ccb = reinterpret_cast<union ccb *>(h);
	struct ccb_accept_tio *atio = &ccb->atio;
	mpt_lprt(mpt, MPT_PRT_DEBUG1, "Get FREE ATIO %p lun %d\n", (void *)ccb, (int)lun);
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, req);
	// While queued, the CCB had no softc in this slot; see mpt_tgt_queue_ccb.
	h->sim_priv[0].ptr = mpt;
	h->status = CAM_CDB_RECVD;
	h->target_lun = lun;
	atio->sense_len = 0;
	// The reply word holds the buffer index in bits 13..0 and the initiator in the 12 bits above:
	// 0x1C003 is buffer 3, initiator 7.
	atio->init_id = (desc >> 14) & 0xFFF;
	atio->cdb_len = cdb_length(cdb[0]);
	memcpy(atio->cdb_io.cdb_bytes, cdb, atio->cdb_len);
	// Kept in the buffer and given to the driver. Its continue CCBs must bring the same tag back,
	// or buffer_of_tag finds nothing.
	tgt->tag_id = mpt_tgt_tag(mpt, req, desc & 0x3FFF);
	atio->tag_id = tgt->tag_id;
	// No tag action leaves the flags as mpt_tgt_queue_ccb cleared them, so the driver sees an
	// untagged command.
	if (tag_action != 0) {
		atio->tag_action = (uint8_t)tag_action;
		h->flags = CAM_TAG_ACTION_VALID;
	}
	if (mpt->verbose >= MPT_PRT_DEBUG) {
		mpt_prt(mpt, "START_CCB %p for lun %u CDB=<", (void *)ccb, lun);
		for (int i = 0; i < atio->cdb_len; i++)
			mpt_prtc(mpt, "%02x%c", cdb[i], i == atio->cdb_len - 1 ? '>' : ' ');
		mpt_prtc(mpt, " itag %x tag %x rdesc %x dl=%u\n", itag, tgt->tag_id, desc,
			 tgt->resid);
	}
	mpt_cam_done(mpt, ccb);
}

uint8_t cam_message(int fc)
{
	switch (fc) {
	case TM_ABORT_TASK_SET:
	case TM_TERMINATE_TASK: return 0x0D;
	case TM_CLEAR_TASK_SET: return 0x0E;
	case TM_TARGET_RESET: return 0x0C;
	case TM_CLEAR_ACA: return 0x16;
	default: return 0x08;
	}
}

bool queued_on(struct mpt_ccb_list *list, struct ccb_hdr *h)
{
	// A plain walk of the list. Inserting an entry that is already linked would corrupt the queue,
	// hence the check before each insert.
	struct ccb_hdr *e;
	TAILQ_FOREACH(e, list, sim_links.tqe)
		if (e == h)
			return true;
	return false;
}

// A target driver may have handed the notify in again before its
// acknowledgement: it is queued once only.
bool inot_queued(struct mpt_softc *mpt, struct ccb_hdr *h)
{
	// Looks through all lists, not just the one of the CCB's LUN.
	if (queued_on(&mpt->trt_wildcard.inots, h))
		return true;
	for (int i = 0; i < MPT_MAX_LUNS; i++)
		if (queued_on(&mpt->trt[i].inots, h))
			return true;
	return false;
}

// The acknowledgement of a task-management notify: the task-management
// command is answered (its buffer goes back to the IOC once the status is
// out) and the immediate-notify CCB waits for the next one again.
void notify_ack(struct mpt_softc *mpt, union ccb *ack)
{
	uint32_t tag = ack->cna.tag_id;
	struct mpt_request *buf = buffer_of_tag(mpt, tag);
	struct mpt_tgt_state *tgt = buf != nullptr ? mpt_tgt_state(mpt, buf) : nullptr;
	union ccb *inot = tgt != nullptr ? tgt->ccb : nullptr;
	// A command in CAM normally has no CCB in its state; mpt_scsi_tgt_tsk_mgmt leaves one there.
	// This test therefore tells a waiting notify from an ordinary command or an old tag.
	if (inot == nullptr || tgt->state != TGT_STATE_IN_CAM ||
	    inot->ccb_h.func_code != XPT_TARGET_NOTIFY) {
		mpt_prt(mpt, "notify ack for tag 0x%x names no notify\n", tag);
		set_status(ack, CAM_REQ_INVALID);
		return;
	}
	// Cleared before the status is sent, so that the status counts as one without a CCB and
	// status_done does not complete the notify a second time.
	tgt->ccb = nullptr;
	struct mpt_tgt_resource *res = resource_of(mpt, inot->ccb_h.target_lun);
	if (res != nullptr && !inot_queued(mpt, &inot->ccb_h)) {
		inot->ccb_h.status = CAM_REQ_INPROG | CAM_SIM_QUEUED;
		TAILQ_INSERT_TAIL(&res->inots, &inot->ccb_h, sim_links.tqe);
	}
	mpt_scsi_tgt_status(mpt, nullptr, buf, 0, nullptr);
	set_status(ack, CAM_REQ_CMP);
}

// The checks the enable and disable share; false for a target or LUN
// this port cannot serve.
bool lun_ok(target_id_t tgt, lun_id_t lun)
{
	// Passing this guarantees that resource_of gives an entry, which the enable and disable calls
	// use without a check.
	if (tgt == CAM_TARGET_WILDCARD && lun == CAM_LUN_WILDCARD)
		return true;
	return lun < MPT_MAX_LUNS && (tgt == 0 || tgt == CAM_TARGET_WILDCARD);
}

} // namespace

extern "C" uint32_t mpt_tgt_tag(struct mpt_softc *mpt, struct mpt_request *req, uint32_t ioindex)
{
	// Index 3, sequence 5 and request 0x21 give 0xC0000 | 0x5000 | 0x21 = 0xC5021. The sequence
	// bits make two commands in one buffer differ, though six bits repeat after 64 steps.
	uint32_t tag = ioindex << 18 | ((uint32_t)mpt->sequence & 0x3F) << 12 | (req->index & 0xFFFu);
	mpt->sequence++;
	return tag;
}

extern "C" void mpt_post_target_command(struct mpt_softc *mpt, struct mpt_request *req, int ioindex)
{
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	// Wipes the old command and its state along with the frame, so the previous tag no longer
	// matches this buffer. The state must be set after this.
	memset(f, 0, MPT_REQUEST_AREA);
	mpt_tgt_state(mpt, req)->state = TGT_STATE_LOADING;
	f[1] = 1;
	f[3] = FN_TGT_CMD_BUFFER_POST;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | mpt->scsi_tgt_handler_id);
	mpt_wr2(f, 12, (uint16_t)ioindex);
	// Bus address just behind the frame, where command_of reads the command.
	mpt_wr4(f, 16, (uint32_t)req->req_pbuf + frame_bytes(mpt));
	mpt_check_doorbell(mpt);
	mpt_send_cmd(mpt, req);
}

extern "C" int mpt_add_target_commands(struct mpt_softc *mpt)
{
	// mpt_cam_ready runs again after each reset. The buffers exist by then and were posted by
	// mpt_cam_repost_buffers, so this reports success.
	if (mpt->tgt_cmd_ptrs != nullptr)
		return 1;
	// The frame holds the post and, in its last 32 bytes, the command's
	// state; after it the IOC writes a command of up to 36 bytes, and a
	// status takes a 64-byte response there.
	if (frame_bytes(mpt) < 64 || MPT_REQUEST_AREA - frame_bytes(mpt) < FCP_RSP_LEN) {
		mpt_prt(mpt, "request frames of %u bytes cannot hold target commands\n",
			frame_bytes(mpt));
		return 0;
	}
	int max = mpt->max_tgtcmds < 256 ? mpt->max_tgtcmds : 256;
	// At least one entry is asked for, so a limit of 0 does not turn into a zero-sized allocation.
	mpt->tgt_cmd_ptrs = static_cast<struct mpt_request **>(
	    malloc(sizeof(struct mpt_request *) * (max > 0 ? max : 1), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (mpt->tgt_cmd_ptrs == nullptr) {
		mpt_prt(mpt, "mpt_add_target_commands: could not allocate cmd ptrs\n");
		return 0;
	}
	int i;
	for (i = 0; i < max; i++) {
		struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
		if (req == nullptr)
			break;
		// Marks the request as a command buffer. Context replies are accepted for marked requests
		// alone, and in_use refuses to free them.
		req->state |= MPT_REQ_LOCKED;
		mpt->tgt_cmd_ptrs[i] = req;
		mpt_post_target_command(mpt, req, i);
	}
	// Freeing the array and clearing the pointer lets a later mpt_cam_ready try again from the
	// start.
	if (i == 0) {
		mpt_lprt(mpt, MPT_PRT_ERROR, "could not add any target bufs\n");
		free(mpt->tgt_cmd_ptrs, M_DEVBUF);
		mpt->tgt_cmd_ptrs = nullptr;
		return 0;
	}
	// Fewer buffers than wanted is still a success; index checks elsewhere use this count and not
	// the array's size.
	mpt->tgt_cmds_allocated = i;
	if (i < max)
		mpt_lprt(mpt, MPT_PRT_INFO, "added %d of %d target bufs\n", i, max);
	return i;
}

// A reset hands every posted buffer back and the IOC forgets them: once it
// runs again, the link-service and command buffers off the pending list go
// back under their own indexes.
extern "C" int mpt_cam_repost_buffers(struct mpt_softc *mpt)
{
	int n = 0;
	for (int i = 0; mpt->els_cmd_ptrs != nullptr && i < mpt->els_cmds_allocated; i++) {
		struct mpt_request *req = mpt->els_cmd_ptrs[i];
		// A buffer still on the pending list is with the IOC, and posting it twice would give one
		// piece of memory to two commands.
		if (req != nullptr && !mpt_req_on_list(&mpt->request_pending_list, req)) {
			mpt_fc_post_els(mpt, req, i);
			n++;
		}
	}
	for (int i = 0; mpt->tgt_cmd_ptrs != nullptr && i < mpt->tgt_cmds_allocated; i++) {
		struct mpt_request *req = mpt->tgt_cmd_ptrs[i];
		if (req != nullptr && !mpt_req_on_list(&mpt->request_pending_list, req)) {
			mpt_post_target_command(mpt, req, i);
			n++;
		}
	}
	return n;
}

// Runs once the IOC is enabled, at attach and again after each reset that
// brings it back; the caller's ownership of the controller is kept.
extern "C" void mpt_cam_ready(struct mpt_softc *mpt)
{
	if (!mpt->is_fc || !(mpt_cam_role(mpt) & MPT_ROLE_TARGET))
		return;
	int locked = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	(void)mpt_cam_repost_buffers(mpt);
	if (mpt_add_target_commands(mpt) == 0)
		mpt_prt(mpt, "failed to add target commands\n");
	mpt->mpt_locked = locked;
}

extern "C" int mpt_scsi_tgt_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
					  uint32_t reply_desc, void *reply_frame)
{
	if (req == nullptr)
		return 1;
	// A context reply has all its information in the descriptor; an address reply brings a frame
	// with a function and status.
	if (reply_frame == nullptr)
		return context_reply(mpt, req, reply_desc);
	return address_reply(mpt, req, static_cast<const uint8_t *>(reply_frame));
}

extern "C" void mpt_tgt_dump_tgt_state(struct mpt_softc *mpt, struct mpt_request *req)
{
	const struct mpt_tgt_state *t = mpt_tgt_state(mpt, req);
	mpt_prt(mpt,
		"req %p:%u tgt:rdesc 0x%x resid %u xfrd %u ccb %p treq %p nx %d tag 0x%08x "
		"state=%d\n",
		(void *)req, req->serno, t->reply_desc, t->resid, t->bytes_xfered,
		(void *)(uintptr_t)t->ccb, (void *)(uintptr_t)t->req, (int)(t->local_nxfers >> 1),
		t->tag_id, (int)t->state);
}

extern "C" void mpt_tgt_dump_req_state(struct mpt_softc *mpt, struct mpt_request *req)
{
	mpt_prt(mpt, "req %p:%u index %u (%x) state %x\n", (void *)req, req->serno, req->index,
		req->index, req->state);
	mpt_tgt_dump_tgt_state(mpt, req);
}

// A new command in a loaded buffer: to an accept-target-I/O CCB of its
// LUN, to an immediate-notify CCB for task management, or answered here.
extern "C" void mpt_scsi_tgt_atio(struct mpt_softc *mpt, struct mpt_request *req,
				  uint32_t reply_desc)
{
	// The IOC wrote the command by DMA, so the sync must come before the CPU reads any of it.
	bus_dmamap_sync(mpt->request_dmat, mpt->request_dmap, BUS_DMASYNC_POSTREAD);
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, req);
	if (tgt->state != TGT_STATE_LOADED) {
		mpt_tgt_dump_tgt_state(mpt, req);
		panic("bad target state in mpt_scsi_tgt_atio");
	}
	// Drops what the last command left, such as its byte count, tag and CCB. The state and reply
	// word are then set anew, and every later step relies on them.
	memset(tgt, 0, sizeof(*tgt));
	tgt->state = TGT_STATE_IN_CAM;
	tgt->reply_desc = reply_desc;
	const uint8_t *cmd = command_of(mpt, req);
	int fc = TM_NONE, tag_action = 0;
	uint32_t itag;
	if (mpt->is_fc) {
		// Each task management function is one bit, and 0 is an ordinary command. Several bits at
		// once match no case and get an empty answer.
		switch (cmd[10]) {
		case 0x00:
			tag_action = cmd[9] == 1   ? MSG_HEAD_OF_Q_TAG
				     : cmd[9] == 2 ? MSG_ORDERED_Q_TAG
						   : MSG_SIMPLE_Q_TAG;
			break;
		case 0x02: fc = TM_ABORT_TASK_SET; break;
		case 0x04: fc = TM_CLEAR_TASK_SET; break;
		case 0x20: fc = TM_TARGET_RESET; break;
		case 0x40: fc = TM_CLEAR_ACA; break;
		case 0x80: fc = TM_TERMINATE_TASK; break;
		default:
			mpt_prt(mpt, "CORRUPTED TASK MGMT BITS: 0x%x\n", cmd[10]);
			mpt_scsi_tgt_status(mpt, nullptr, req, 0, nullptr);
			return;
		}
		// The length the initiator expects, sent big-endian. It limits later data moves and is
		// reported as the residual.
		tgt->resid = be32(cmd + 28);
		itag = (uint32_t)cmd[34] << 8 | cmd[35];
	} else {
		itag = queue_tag(mpt, cmd);
	}
	const uint8_t *cdb = cmd + cdb_at(mpt);
	lun_id_t lun = decode_lun(mpt, cmd + lun_at(mpt));
	struct mpt_tgt_resource *res = nullptr;
	// An enabled LUN takes its own commands, ahead of the wildcard listener that gets the rest.
	if (lun < MPT_MAX_LUNS && mpt->tgt_enabled && mpt->trt[lun].enabled)
		res = &mpt->trt[lun];
	else if (mpt->tgt_wildcard && lun != LUN_NOBODY)
		res = &mpt->trt_wildcard;
	if (res == nullptr) {
		if (fc != TM_NONE) {
			mpt_prt(mpt, "task mgmt function %x but no listener\n", fc);
			mpt_scsi_tgt_status(mpt, nullptr, req, 0, nullptr);
		} else {
			unmanaged(mpt, req, cdb, lun, reply_desc & 0x3FFF);
		}
		return;
	}
	if (fc != TM_NONE) {
		mpt_scsi_tgt_tsk_mgmt(mpt, req, fc, res, (reply_desc >> 14) & 0xFFF);
		return;
	}
	hand_to_atio(mpt, req, res, lun, cdb, reply_desc, tag_action, itag);
}

extern "C" void mpt_scsi_tgt_tsk_mgmt(struct mpt_softc *mpt, struct mpt_request *req, int fc,
				      struct mpt_tgt_resource *res, uint32_t init_id)
{
	struct ccb_hdr *h = TAILQ_FIRST(&res->inots);
	// With no notify CCB waiting, BUSY ends the function here and the buffer returns to the IOC.
	if (h == nullptr) {
		mpt_lprt(mpt, MPT_PRT_WARN, "no INOTSs- sending back BSY\n");
		mpt_scsi_tgt_status(mpt, nullptr, req, SCSI_STATUS_BUSY, nullptr);
		return;
	}
	TAILQ_REMOVE(&res->inots, h, sim_links.tqe);
	union ccb *ccb = reinterpret_cast<union ccb *>(h);
	struct ccb_immed_notify *inot = &ccb->cin;
	mpt_lprt(mpt, MPT_PRT_DEBUG1, "Get FREE INOT %p lun %d\n", (void *)ccb,
		 (int)h->target_lun);
	memset(&inot->sense_data, 0, sizeof(inot->sense_data));
	inot->sense_len = 0;
	memset(inot->message_args, 0, sizeof(inot->message_args));
	inot->initiator_id = init_id;
	inot->message_args[0] = cam_message(fc);
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, req);
	// Keeping the CCB in the state is what lets notify_ack recognise the command, and the buffer
	// stays out of use until that acknowledgement.
	tgt->ccb = ccb;
	// The acknowledgement finds the command again by this tag.
	tgt->tag_id = mpt_tgt_tag(mpt, req, tgt->reply_desc & 0x3FFF);
	inot->tag_id = tgt->tag_id;
	h->status = CAM_NOTIFY_RECEIVED;
	mpt_cam_done(mpt, ccb);
}

extern "C" void mpt_scsi_tgt_local(struct mpt_softc *mpt, struct mpt_request *buf, lun_id_t lun,
				   int send, const uint8_t *data, size_t length)
{
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	// A Fibre Channel initiator said how much it takes: never more.
	if (mpt->is_fc && length > tgt->resid)
		length = tgt->resid;
	// Nothing to send, for example when the initiator expects 0 bytes, so the command goes
	// straight to its status.
	if (length == 0) {
		mpt_scsi_tgt_status(mpt, nullptr, buf, 0, nullptr);
		return;
	}
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (req == nullptr) {
		mpt_prt(mpt, "out of resources- dropping local response\n");
		return;
	}
	// Tells data_done that the missing CCB is intended; without this bit it panics.
	tgt->local_nxfers |= 1;
	uint8_t *f = assist_frame(mpt, req, buf, lun);
	mpt_wr4(f, 24, 0);
	mpt_wr4(f, 28, (uint32_t)length);
	uint32_t off = data_off(mpt);
	size_t n = length < frame_bytes(mpt) ? length : frame_bytes(mpt);
	if (n > MPT_REQUEST_AREA - off)
		n = MPT_REQUEST_AREA - off;
	memcpy(static_cast<uint8_t *>(req->req_vbuf) + off, data, n);
	// The one element is the whole list, so it carries all three end marks.
	uint32_t flags = MPI_SGE_FLAGS_LAST_ELEMENT | MPI_SGE_FLAGS_END_OF_BUFFER |
			 MPI_SGE_FLAGS_END_OF_LIST | MPI_SGE_FLAGS_SIMPLE_ELEMENT;
	if (send) {
		flags |= MPI_SGE_FLAGS_HOST_TO_IOC;
		f[1] = 0x01;
	}
	// Flags fill the top byte of the word and the length the 24 bits below.
	mpt_wr4(f, MPT_TGT_ASSIST_SGL, flags << 24 | (uint32_t)length);
	mpt_wr4(f, MPT_TGT_ASSIST_SGL + 4, (uint32_t)req->req_pbuf + off);
	tgt->resid = 0;
	tgt->bytes_xfered = (uint32_t)length;
	tgt->ccb = nullptr;
	tgt->req = req;
	// Set before the send, because the reply is handled according to this state.
	tgt->state = TGT_STATE_MOVING_DATA;
	mpt_send_cmd(mpt, req);
}

namespace {

// The FCP response: every dword from the third on goes out byte-reversed,
// the sense bytes included.
void fcp_response(struct mpt_softc *mpt, uint8_t *out, const struct mpt_tgt_state *tgt,
		  uint8_t status, const uint8_t *sense)
{
	uint8_t rsp[FCP_RSP_LEN];
	memset(rsp, 0, sizeof(rsp));
	// A CHECK CONDITION (0x02) with a residual and sense makes 0xA02, which goes out at offset 8
	// as 00 00 0A 02.
	uint32_t w2 = status;
	if (tgt->resid != 0)
		w2 |= FCP_RESID_UNDER;
	mpt_wr4(rsp, 12, tgt->resid);
	if (status == SCSI_STATUS_CHECK) {
		w2 |= FCP_SNS_LEN_VALID;
		mpt_wr4(rsp, 16, SSD_FULL_SIZE);
		// Sense starts at byte 32 of the 64-byte response, so SSD_FULL_SIZE must not exceed 32.
		if (sense != nullptr)
			memcpy(rsp + 32, sense, SSD_FULL_SIZE);
		else
			mpt_prt(mpt, "mpt_scsi_tgt_status: CHECK CONDITION but no sense data?\n");
	}
	mpt_wr4(rsp, 8, w2);
	memset(out, 0, FCP_RSP_LEN);
	for (unsigned i = 8; i < FCP_RSP_LEN; i += 4)
		put_be32(out + i, mpt_rd4(rsp, i));
}

} // namespace

extern "C" void mpt_scsi_tgt_status(struct mpt_softc *mpt, union ccb *ccb,
				    struct mpt_request *buf, uint8_t status,
				    const uint8_t *sense_data)
{
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (req == nullptr) {
		// Holds back new CCBs until a completion, which frees a request, thaws the queue.
		freeze_simq_once(mpt);
		if (ccb != nullptr) {
			set_status(ccb, CAM_REQUEUE_REQ);
			mpt_cam_done(mpt, ccb);
		} else {
			mpt_prt(mpt, "could not allocate status request- dropping\n");
		}
		return;
	}
	send_status(mpt, ccb, buf, status, sense_data, req);
}

namespace {

void send_status(struct mpt_softc *mpt, union ccb *ccb, struct mpt_request *buf, uint8_t status,
		 const uint8_t *sense_data, struct mpt_request *req)
{
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	req->ccb = ccb;
	// mpt_timeout gets the CCB alone and finds the controller and request through these two slots.
	if (ccb != nullptr) {
		ccb->ccb_h.sim_priv[0].ptr = mpt;
		ccb->ccb_h.sim_priv[1].ptr = req;
	}
	// The buffer's links and state must be in place before the send, as status_done works from
	// them. A null CCB marks a status sent by the driver itself.
	tgt->ccb = ccb;
	tgt->req = req;
	tgt->state = TGT_STATE_SENDING_STATUS;
	const uint8_t *cmd = command_of(mpt, buf);
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	memset(f, 0, 36);
	f[3] = FN_TGT_STATUS_SEND;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | mpt->scsi_tgt_handler_id);
	mpt_wr4(f, 12, tgt->reply_desc);
	// The LUN is returned in the eight bytes it arrived in, not rebuilt from the decoded number.
	memcpy(f + 16, cmd + lun_at(mpt), 8);
	uint32_t off = data_off(mpt);
	uint8_t *data = f + off;
	if (mpt->is_fc) {
		// On Fibre Channel a response goes out for every status, GOOD included, since it also
		// carries the residual.
		fcp_response(mpt, data, tgt, status, sense_data);
		mpt_wr4(f, 24, 0xD5000000u | FCP_RSP_LEN);
		mpt_wr4(f, 28, (uint32_t)req->req_pbuf + off);
	} else {
		if (mpt->is_spi) {
			f[0] = status;
			mpt_wr2(f, 4, queue_tag(mpt, cmd));
		}
		if (status != 0) {
			mpt_wr4(f, 24, 0xD5000000u);
			mpt_wr4(f, 28, (uint32_t)req->req_pbuf + off);
		} else {
			f[7] = 0x01;
		}
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG, "STATUS_CCB %p (wit%s sense) tag %x req %p:%u resid %u\n",
		 (void *)ccb, sense_data != nullptr ? "h" : "hout",
		 ccb != nullptr ? ccb->csio.tag_id : 0xFFFFFFFFu, (void *)req, req->serno,
		 tgt->resid);
	if (ccb != nullptr) {
		// Replaces the whole word, so the code is in-progress again and flags from an earlier pass
		// are gone.
		ccb->ccb_h.status = CAM_SIM_QUEUED;
		// A status gets a fixed 60 seconds, whatever time-out the CCB asks for.
		ccb->ccb_h.timeout_ch = timeout(mpt_timeout, ccb, 60 * hz);
	}
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	mpt_send_cmd(mpt, req);
	mpt->mpt_locked = saved;
}

// A continue-target-I/O with data for a command in CAM: a Target Assist
// for what the command still expects.
void start_data(struct mpt_softc *mpt, union ccb *ccb, struct mpt_request *buf,
		struct mpt_tgt_state *tgt)
{
	struct ccb_scsiio *csio = &ccb->csio;
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (req == nullptr) {
		freeze_simq_once(mpt);
		set_status(ccb, CAM_REQUEUE_REQ);
		mpt_cam_done(mpt, ccb);
		return;
	}
	// Leaves the code at in-progress, which mpt_execute_req requires before it will post the
	// request.
	ccb->ccb_h.status = CAM_SIM_QUEUED;
	req->ccb = ccb;
	ccb->ccb_h.sim_priv[0].ptr = mpt;
	ccb->ccb_h.sim_priv[1].ptr = req;
	tgt->ccb = ccb;
	tgt->req = req;
	uint8_t *f = assist_frame(mpt, req, buf, ccb->ccb_h.target_lun);
	uint32_t len = csio->dxfer_len;
	// Only Fibre Channel says how much the command expects.
	if (mpt->is_fc) {
		if (len > tgt->resid)
			len = tgt->resid;
		// Reserved now and not at completion; mpt_tgt_assist_undo adds it back if the request
		// never starts. With 4096 bytes still expected, an 8192-byte CCB counts as 4096 and the
		// residual becomes 0.
		tgt->resid -= len;
	}
	// The offset is the total before this move: two moves of 4096 bytes go to offsets 0 and 4096.
	mpt_wr4(f, 24, tgt->bytes_xfered);
	mpt_wr4(f, 28, len);
	tgt->bytes_xfered += len;
	if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_IN)
		f[1] = 0x01;
	// Holds while the data is being mapped; mpt_tgt_assist_posted changes it just before the send.
	tgt->state = TGT_STATE_SETTING_UP_FOR_DATA;
	mpt_lprt(mpt, MPT_PRT_DEBUG,
		 "DATA_CCB %p tag %x %u bytes %u resid flg %x req %p:%u nxtstate=%d\n",
		 (void *)ccb, csio->tag_id, len, tgt->resid, ccb->ccb_h.flags, (void *)req,
		 req->serno, TGT_STATE_MOVING_DATA);
	// mpt_execute_req may run inside this call and sets mpt_locked itself around the send.
	mpt->mpt_locked = 0;
	mpt_map_ccb_data(mpt, req, ccb);
	mpt->mpt_locked = 1;
}

void bad_start(struct mpt_softc *mpt, union ccb *ccb, struct mpt_request *buf)
{
	mpt_prt(mpt, "ccb %p flags 0x%x tag 0x%08x had bad request starting I/O\n", (void *)ccb,
		ccb->ccb_h.flags, ccb->csio.tag_id);
	// The state is dumped when the tag did name a buffer but that buffer was in the wrong state.
	if (buf != nullptr)
		mpt_tgt_dump_req_state(mpt, buf);
	set_status(ccb, CAM_REQ_CMP_ERR);
	mpt_cam_done(mpt, ccb);
}

} // namespace

extern "C" void mpt_target_start_io(struct mpt_softc *mpt, union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	ccb->ccb_h.sim_priv[0].ptr = mpt;
	// A tag of a command that has gone (its buffer posted again) names
	// someone else's command now.
	struct mpt_request *buf = buffer_of_tag(mpt, csio->tag_id);
	if (buf == nullptr) {
		bad_start(mpt, ccb, nullptr);
		return;
	}
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	switch (tgt->state) {
	case TGT_STATE_IN_CAM:
		// Data comes first. A CCB that also asks for status gets it from data_done once the data
		// has moved.
		if (csio->dxfer_len != 0) {
			start_data(mpt, ccb, buf, tgt);
		} else if (ccb->ccb_h.flags & CAM_SEND_STATUS) {
			uint8_t sense[SSD_FULL_SIZE];
			const uint8_t *sp = nullptr;
			if (ccb->ccb_h.flags & CAM_SEND_SENSE) {
				memset(sense, 0, sizeof(sense));
				memcpy(sense, csio->sense_data.bytes,
				       csio->sense_len < SSD_FULL_SIZE ? csio->sense_len
								       : SSD_FULL_SIZE);
				sp = sense;
			}
			mpt_scsi_tgt_status(mpt, ccb, buf, csio->scsi_status, sp);
		} else {
			mpt_lprt(mpt, MPT_PRT_DEBUG,
				 "Meaningless STATUS CCB (%p): flags %x status %x resid %d "
				 "bytes_xfered %u\n",
				 (void *)ccb, ccb->ccb_h.flags, ccb->ccb_h.status, csio->resid,
				 tgt->bytes_xfered);
			// With neither data nor status there is nothing to do, so the CCB is completed as
			// good.
			set_status(ccb, CAM_REQ_CMP);
			mpt_cam_done(mpt, ccb);
		}
		break;
	case TGT_STATE_MOVING_DATA:
		set_status(ccb, CAM_REQUEUE_REQ);
		// The completion of the move under way releases the queue; a
		// local move has no CAM request, so the next completion does.
		if (tgt->ccb != nullptr) {
			// This freeze is separate from simq_frozen and is paid back by the flag put on the CCB
			// whose data is moving.
			if (mpt->sim != nullptr)
				xpt_freeze_simq(mpt->sim, 1);
			tgt->ccb->ccb_h.status |= CAM_RELEASE_SIMQ;
		} else {
			freeze_simq_once(mpt);
		}
		mpt_cam_done(mpt, ccb);
		break;
	default:
		bad_start(mpt, ccb, buf);
		break;
	}
}

extern "C" int mpt_enable_lun(struct mpt_softc *mpt, target_id_t tgt, lun_id_t lun)
{
	if (!lun_ok(tgt, lun))
		return EINVAL;
	if (tgt == CAM_TARGET_WILDCARD && lun == CAM_LUN_WILDCARD)
		mpt->tgt_wildcard = 1;
	// The first LUN enabled resets the Fibre Channel link; later ones find tgt_enabled set and
	// leave the link alone.
	if (!mpt->tgt_enabled) {
		if (mpt->is_fc)
			(void)mpt_fc_reset_link(mpt, 0);
		mpt->tgt_enabled = 1;
	}
	resource_of(mpt, lun)->enabled = 1;
	return 0;
}

extern "C" int mpt_disable_lun(struct mpt_softc *mpt, target_id_t tgt, lun_id_t lun)
{
	if (!lun_ok(tgt, lun))
		return EINVAL;
	if (tgt == CAM_TARGET_WILDCARD && lun == CAM_LUN_WILDCARD)
		mpt->tgt_wildcard = 0;
	resource_of(mpt, lun)->enabled = 0;
	// Target mode stays on while any LUN is still enabled, and after that while the wildcard is.
	// When the last one goes, the link is reset again.
	for (int i = 0; i < MPT_MAX_LUNS; i++)
		if (mpt->trt[i].enabled)
			return 0;
	if (!mpt->tgt_wildcard && mpt->tgt_enabled) {
		if (mpt->is_fc)
			(void)mpt_fc_reset_link(mpt, 0);
		mpt->tgt_enabled = 0;
	}
	return 0;
}

extern "C" int mpt_tgt_queue_ccb(struct mpt_softc *mpt, union ccb *ccb)
{
	struct ccb_hdr *h = &ccb->ccb_h;
	h->sim_priv[0].ptr = nullptr;
	h->sim_priv[1].ptr = mpt;
	// hand_to_atio sets flags for a tagged command alone, so a tag flag from the CCB's last use
	// would otherwise remain.
	h->flags = 0;
	lun_id_t lun = h->target_lun;
	// A wildcard LUN goes with a wildcard target alone. After this check resource_of cannot return
	// null, and the switch below depends on that.
	if ((lun == CAM_LUN_WILDCARD && h->target_id != CAM_TARGET_WILDCARD) ||
	    (lun != CAM_LUN_WILDCARD && lun >= MPT_MAX_LUNS)) {
		set_status(ccb, CAM_REQ_INVALID);
		return 1;
	}
	struct mpt_tgt_resource *res = resource_of(mpt, lun);
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	int complete = 0;
	switch (h->func_code) {
	case XPT_TARGET_ACCEPT:
		if (!queued_on(&res->atios, h))
			TAILQ_INSERT_TAIL(&res->atios, h, sim_links.tqe);
		mpt_lprt(mpt, MPT_PRT_DEBUG1, "Put FREE ATIO %p lun %d\n", (void *)ccb, (int)lun);
		break;
	case XPT_TARGET_NOTIFY:
		if (!queued_on(&res->inots, h))
			TAILQ_INSERT_TAIL(&res->inots, h, sim_links.tqe);
		mpt_lprt(mpt, MPT_PRT_DEBUG1, "Put FREE INOT lun %d\n", (int)lun);
		break;
	default:
		// Whatever is neither an accept nor a notify is treated as an acknowledgement. notify_ack
		// sets its final status, so the in-progress status below must not overwrite it.
		mpt_prt(mpt, "Got Notify ACK\n");
		notify_ack(mpt, ccb);
		complete = 1;
		break;
	}
	mpt->mpt_locked = saved;
	// In progress and the SIM's: the transport's abort then asks the SIM.
	if (!complete)
		h->status = CAM_REQ_INPROG | CAM_SIM_QUEUED;
	return complete;
}

extern "C" int mpt_abort_target_ccb(struct mpt_softc *mpt, union ccb *ccb)
{
	union ccb *victim = ccb->cab.abort_ccb;
	// The list is chosen by the abort CCB's own LUN, so a victim queued under another LUN is
	// reported as not found.
	struct mpt_tgt_resource *res = resource_of(mpt, ccb->ccb_h.target_lun);
	struct mpt_ccb_list *list;
	switch (victim->ccb_h.func_code) {
	case XPT_TARGET_ACCEPT:
		list = res != nullptr ? &res->atios : nullptr;
		break;
	case XPT_TARGET_NOTIFY:
		list = res != nullptr ? &res->inots : nullptr;
		break;
	default:
		return CAM_REQ_INVALID;
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG, "aborting ccb %p\n", (void *)victim);
	// A CCB already handed to the target driver is no longer queued and cannot be aborted here.
	if (list == nullptr || !queued_on(list, &victim->ccb_h)) {
		mpt_prt(mpt, "mpt_abort_tgt_ccb: CCB %p not found\n", (void *)victim);
		return CAM_PATH_INVALID;
	}
	TAILQ_REMOVE(list, &victim->ccb_h, sim_links.tqe);
	victim->ccb_h.status = CAM_REQ_ABORTED;
	mpt_cam_done(mpt, victim);
	return CAM_REQ_CMP;
}

// A detach gives the target driver back every resource CCB still queued.
extern "C" void mpt_tgt_flush_resources(struct mpt_softc *mpt)
{
	// Starts at -1 so that the wildcard entry is emptied in the same loop as the LUNs.
	for (int i = -1; i < MPT_MAX_LUNS; i++) {
		struct mpt_tgt_resource *res = i < 0 ? &mpt->trt_wildcard : &mpt->trt[i];
		struct mpt_ccb_list *lists[2] = {&res->atios, &res->inots};
		for (struct mpt_ccb_list *list : lists) {
			struct ccb_hdr *h;
			while ((h = TAILQ_FIRST(list)) != nullptr) {
				// Unlinked before its completion, and the loop reads the head again, so it never
				// follows a link in a CCB that CAM already has.
				TAILQ_REMOVE(list, h, sim_links.tqe);
				h->status = CAM_REQ_ABORTED;
				mpt_cam_done(mpt, reinterpret_cast<union ccb *>(h));
			}
		}
		res->enabled = 0;
	}
}
