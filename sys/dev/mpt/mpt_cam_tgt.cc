// Target mode on a Fibre Channel port with the target role: command
// buffers posted to the IOC for remote initiators' commands, their replies
// and the Target Mode Abort an ABTS asks for.

#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t FN_TGT_CMD_BUFFER_POST = 0x0A, FN_TGT_ASSIST = 0x0B, FN_TGT_STATUS_SEND = 0x0C,
		  FN_TGT_MODE_ABORT = 0x0D;
constexpr uint8_t ABORT_EXACT_IO = 2;

uint32_t frame_bytes(const struct mpt_softc *mpt)
{
	return (uint32_t)mpt->request_frame_size * 4;
}

void off_pending(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	req->state &= ~REQ_QUEUED;
	req->state |= REQ_DONE;
}

// The reply names its request by the IOC's context: only a request this
// handler sent goes back to the pool, never a command buffer or a free one.
void done_and_freed(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (req->state & (MPT_REQ_LOCKED | REQ_FREE)) {
		mpt_prt(mpt, "target reply for request %u not in use\n", req->index);
		return;
	}
	off_pending(mpt, req);
	mpt_free_request(mpt, req);
}

// A received command the driver does not serve yet goes back to the IOC
// as an empty buffer, so the pool of posted buffers never drains.
void not_served(struct mpt_softc *mpt, struct mpt_request *req, uint32_t desc)
{
	const uint8_t *cmd = static_cast<const uint8_t *>(req->req_vbuf) + frame_bytes(mpt);
	mpt_prt(mpt, "target command 0x%x not served, buffer %u posted again\n",
		mpt->is_fc ? cmd[12] : cmd[20], desc & 0x3FFF);
	off_pending(mpt, req);
	mpt_post_target_command(mpt, req, (int)(desc & 0x3FFF));
}

int context_reply(struct mpt_softc *mpt, struct mpt_request *req, uint32_t desc)
{
	struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, req);
	switch (tgt->state) {
	case TGT_STATE_NIL:
		tgt->state = TGT_STATE_LOADED;
		break;
	case TGT_STATE_LOADED:
		not_served(mpt, req, desc);
		break;
	default:
		mpt_prt(mpt, "Unknown Target State 0x%x in Context Reply Function\n", tgt->state);
		break;
	}
	return 1;
}

int address_reply(struct mpt_softc *mpt, struct mpt_request *req, const uint8_t *r)
{
	uint16_t status = mpt_rd2(r, MPT_MSG_IOCSTATUS) & MPI_IOCSTATUS_MASK;
	mpt_lprt(mpt, status != 0 ? MPT_PRT_ERROR : MPT_PRT_DEBUG1,
		 "SCSI_TGT REPLY: req=%p:%u reply=%p func=%x IOCstatus 0x%x\n", (void *)req,
		 req->serno, (const void *)r, r[3], status);
	switch (r[3]) {
	case FN_TGT_CMD_BUFFER_POST:
		if (status == 0 && (req->state & MPT_REQ_LOCKED)) {
			req->serno = mpt->sequence++;
			if (req->serno == 0)
				req->serno = mpt->sequence++;
			mpt_tgt_state(mpt, req)->state = TGT_STATE_LOADED;
		}
		break;
	case FN_TGT_ASSIST:
		mpt_prt(mpt, "target assist completion\n");
		done_and_freed(mpt, req);
		break;
	case FN_TGT_STATUS_SEND:
		mpt_prt(mpt, "status send completion\n");
		done_and_freed(mpt, req);
		break;
	case FN_TGT_MODE_ABORT:
		mpt_prt(mpt, "ABORT RX_ID 0x%x Complete; status 0x%x cnt %u\n",
			mpt_rd4(req->req_vbuf, 12) & 0x3FFF, status, mpt_rd4(r, 0x14));
		done_and_freed(mpt, req);
		break;
	default:
		mpt_prt(mpt, "Unknown Target Address Reply Function code: 0x%x\n", r[3]);
		break;
	}
	return 1;
}

} // namespace

extern "C" struct mpt_tgt_state *mpt_tgt_state(struct mpt_softc *mpt, struct mpt_request *req)
{
	return reinterpret_cast<struct mpt_tgt_state *>(static_cast<uint8_t *>(req->req_vbuf) +
							 frame_bytes(mpt) - sizeof(struct mpt_tgt_state));
}

extern "C" uint32_t mpt_tgt_tag(struct mpt_softc *mpt, struct mpt_request *req, uint32_t ioindex)
{
	uint32_t tag = ioindex << 18 | ((uint32_t)mpt->sequence & 0x3F) << 12 | (req->index & 0xFFFu);
	mpt->sequence++;
	return tag;
}

extern "C" void mpt_post_target_command(struct mpt_softc *mpt, struct mpt_request *req, int ioindex)
{
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	memset(f, 0, MPT_REQUEST_AREA);
	mpt_tgt_state(mpt, req)->state = TGT_STATE_LOADING;
	f[1] = 1;
	f[3] = FN_TGT_CMD_BUFFER_POST;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | mpt->scsi_tgt_handler_id);
	mpt_wr2(f, 12, (uint16_t)ioindex);
	mpt_wr4(f, 16, (uint32_t)req->req_pbuf + frame_bytes(mpt));
	mpt_check_doorbell(mpt);
	mpt_send_cmd(mpt, req);
}

extern "C" int mpt_add_target_commands(struct mpt_softc *mpt)
{
	if (mpt->tgt_cmd_ptrs != nullptr)
		return 1;
	int max = mpt->max_tgtcmds < 256 ? mpt->max_tgtcmds : 256;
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
		req->state |= MPT_REQ_LOCKED;
		mpt->tgt_cmd_ptrs[i] = req;
		mpt_post_target_command(mpt, req, i);
	}
	if (i == 0) {
		mpt_lprt(mpt, MPT_PRT_ERROR, "could not add any target bufs\n");
		free(mpt->tgt_cmd_ptrs, M_DEVBUF);
		mpt->tgt_cmd_ptrs = nullptr;
		return 0;
	}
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
	if (reply_frame == nullptr)
		return context_reply(mpt, req, reply_desc);
	return address_reply(mpt, req, static_cast<const uint8_t *>(reply_frame));
}

extern "C" int mpt_abort_target_cmd(struct mpt_softc *mpt, struct mpt_request *cmd_req)
{
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (req == nullptr)
		return -1;
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	memset(f, 0, 20);
	f[0] = ABORT_EXACT_IO;
	f[3] = FN_TGT_MODE_ABORT;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | mpt->scsi_tgt_handler_id);
	mpt_wr4(f, 12, mpt_tgt_state(mpt, cmd_req)->reply_desc);
	if (mpt->is_fc || mpt->is_sas) {
		mpt_check_doorbell(mpt);
		mpt_send_cmd(mpt, req);
		return 0;
	}
	// Parallel SCSI takes the abort by handshake; its reply comes that way too.
	int error = mpt_send_handshake_cmd(mpt, 20, f);
	mpt_free_request(mpt, req);
	return error;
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
