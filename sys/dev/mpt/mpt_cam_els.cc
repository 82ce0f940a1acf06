// Fibre Channel link services of a target-role port: receive buffers the
// IOC fills with PRLI, PRLO and ABTS frames, answered in place and posted
// again; the same handler completes the primitive sends of a link reset.

#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "cam/cam_ccb.h"

extern "C" {
uint32_t fc_els_handler_id = MPT_HANDLER_ID_NONE;
}

namespace {

constexpr int kElsBuffers = 64;
constexpr uint8_t FN_LS_BUFFER_POST = 0x0E, FN_LS_RESPONSE = 0x0F, FN_PRIMITIVE_SEND = 0x14;
constexpr uint16_t IOCSTATUS_INVALID_STATE = 0x0008;
constexpr uint8_t FN_TGT_MODE_ABORT = 0x0D, ABORT_EXACT_IO = 2;

uint32_t frame_bytes(const struct mpt_softc *mpt)
{
	return (uint32_t)mpt->request_frame_size * 4;
}

// The buffer's data area, after its request frame.
uint8_t *payload(const struct mpt_softc *mpt, struct mpt_request *req)
{
	return static_cast<uint8_t *>(req->req_vbuf) + frame_bytes(mpt);
}

void off_pending(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	req->state &= ~REQ_QUEUED;
	req->state |= REQ_DONE;
}

int ioindex_of(const struct mpt_softc *mpt, const struct mpt_request *req)
{
	for (int i = 0; mpt->els_cmd_ptrs != nullptr && i < kElsBuffers; i++)
		if (mpt->els_cmd_ptrs[i] == req)
			return i;
	return 0;
}

void repost(struct mpt_softc *mpt, struct mpt_request *req)
{
	off_pending(mpt, req);
	mpt_fc_post_els(mpt, req, ioindex_of(mpt, req));
}

void primitive_done(struct mpt_softc *mpt, struct mpt_request *req)
{
	off_pending(mpt, req);
	if (req->state & REQ_TIMEDOUT) {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "Sync Primitive Send Completed After Timeout\n");
		mpt_free_request(mpt, req);
	} else if (req->state & REQ_NEED_WAKEUP) {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "Sync Primitive Send Complete- Waking Waiter\n");
		wakeup(req);
	} else {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "Async Primitive Send Complete\n");
		mpt_free_request(mpt, req);
	}
}

void prli_accept(struct mpt_softc *mpt, uint8_t *p)
{
	mpt_wr4(p, 0, 0x14001002);
	mpt_wr4(p, 4, mpt_rd4(p, 4) | 0x10000);
	uint32_t w = 0x02000000;
	if (mpt->role & MPT_ROLE_TARGET)
		w = 0x12000000;
	if (mpt->role & MPT_ROLE_INITIATOR)
		w |= 0x20000000;
	mpt_wr4(p, 16, w);
}

// The command buffer an ABTS names is aborted on the IOC.
void abort_held(struct mpt_softc *mpt, struct mpt_request *buf, uint16_t rx_id)
{
	const struct mpt_tgt_state *tgt = mpt_tgt_state(mpt, buf);
	if ((tgt->reply_desc & 0x3FFF) == rx_id) {
		if (tgt->ccb != nullptr)
			mpt_prt(mpt, "CCB (%p): lun %u flags %x status %x\n", (void *)tgt->ccb,
				(u_int)tgt->ccb->ccb_h.target_lun, tgt->ccb->ccb_h.flags,
				tgt->ccb->ccb_h.status);
		mpt_prt(mpt, "target state 0x%x resid %u xfrd %u rpwrd %x nxfers %x\n", tgt->state,
			tgt->resid, tgt->bytes_xfered, tgt->reply_desc, tgt->local_nxfers >> 1);
	} else {
		mpt_lprt(mpt, MPT_PRT_ERROR,
			 "ABORT Mismatch: RX_ID received=0x%x; RX_ID in cmd=0x%x\n", rx_id,
			 tgt->reply_desc & 0x3FFF);
	}
	if (mpt_abort_target_cmd(mpt, buf) != 0)
		mpt_prt(mpt, "unable to start TargetAbort\n");
}

// ABTS: the command it names is aborted when target mode still holds it;
// answered with a basic accept either way.
void abts(struct mpt_softc *mpt, struct mpt_request *req, const uint8_t *reply)
{
	uint16_t rx_id = mpt_rd2(reply, 0x2C), ox_id = mpt_rd2(reply, 0x2E);
	mpt_prt(mpt, "ELS: ABTS OX_ID 0x%x RX_ID 0x%x from 0x%08x%08x\n", ox_id, rx_id,
		mpt_rd4(reply, 0x34), mpt_rd4(reply, 0x38));
	int slots = mpt->max_tgtcmds < 256 ? mpt->max_tgtcmds : 256;
	if (rx_id >= slots)
		mpt_prt(mpt, "Bad RX_ID 0x%x\n", rx_id);
	else if (mpt->tgt_cmd_ptrs == nullptr)
		mpt_prt(mpt, "No TGT CMD PTRS\n");
	if (rx_id >= slots || mpt->tgt_cmd_ptrs == nullptr || rx_id >= mpt->tgt_cmds_allocated ||
	    mpt->tgt_cmd_ptrs[rx_id] == nullptr)
		mpt_prt(mpt, "no back pointer for RX_ID 0x%x\n", rx_id);
	else
		abort_held(mpt, mpt->tgt_cmd_ptrs[rx_id], rx_id);
	uint8_t *p = payload(mpt, req);
	memset(p, 0, 20);
	uint32_t ids = (uint32_t)ox_id << 16 | rx_id;
	mpt_wr4(p, 4, __builtin_bswap32(ids));
	mpt_wr4(p, 8, 0xFFFF0000);
}

// A received frame (a buffer-post reply that carries one).
void received(struct mpt_softc *mpt, struct mpt_request *req, const uint8_t *reply)
{
	uint32_t rctl = mpt_rd4(reply, 0x1C) >> 24, type = mpt_rd4(reply, 0x24) >> 24;
	uint8_t *p = payload(mpt, req);
	uint8_t cmd = p[0];
	if (type == 1 && rctl == 0x22) {
		if (cmd == 0x20) {
			mpt_prt(mpt, "PRLI from 0x%08x%08x\n", mpt_rd4(reply, 0x34), mpt_rd4(reply, 0x38));
			prli_accept(mpt, p);
		} else if (cmd == 0x21) {
			memset(p, 0, 20);
			mpt_wr4(p, 0, 0x14001002);
			mpt_wr4(p, 4, 0x00010008);
			mpt_prt(mpt, "PRLO from 0x%08x%08x\n", mpt_rd4(reply, 0x34), mpt_rd4(reply, 0x38));
		} else {
			mpt_prt(mpt, "ELS TYPE 1 COMMAND: %x\n", cmd);
			repost(mpt, req);
			return;
		}
		off_pending(mpt, req);
		mpt_fc_els_send_response(mpt, req, reply, 20);
	} else if (type == 0 && rctl == 0x81) {
		abts(mpt, req, reply);
		off_pending(mpt, req);
		mpt_fc_els_send_response(mpt, req, reply, 12);
	} else {
		mpt_prt(mpt, "ELS: RCTL %x TYPE %x CMD %x\n", rctl, type, cmd);
		repost(mpt, req);
	}
}

} // namespace

// A Target Mode Abort of the command a buffer holds (an ABTS asked for it).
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

extern "C" void mpt_fc_post_els(struct mpt_softc *mpt, struct mpt_request *req, int ioindex)
{
	uint8_t *f = static_cast<uint8_t *>(req->req_vbuf);
	memset(f, 0, 32);
	f[1] = 1;
	f[3] = FN_LS_BUFFER_POST;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | fc_els_handler_id);
	f[13] = 4;
	mpt_wr4(f, 16, (uint32_t)ioindex);
	mpt_wr4(f, 20, 0xD5000000u | (MPT_REQUEST_AREA - frame_bytes(mpt)));
	mpt_wr4(f, 24, (uint32_t)req->req_pbuf + frame_bytes(mpt));
	mpt_lprt(mpt, MPT_PRT_DEBUG, "add ELS index %d ioindex %d for %p:%u\n", req->index,
		 ioindex, (void *)req, req->serno);
	mpt_send_cmd(mpt, req);
}

extern "C" void mpt_fc_els_send_response(struct mpt_softc *mpt, struct mpt_request *req,
					 const void *reply, uint8_t length)
{
	auto *f = static_cast<uint8_t *>(req->req_vbuf);
	const auto *r = static_cast<const uint8_t *>(reply);
	memset(f, 0, 48);
	f[1] = length;
	f[3] = FN_LS_RESPONSE;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | fc_els_handler_id);
	memcpy(f + 12, r + 0x1C, 24);
	if (r[0x1F] == 0x81)   // ABTS: the basic accept's R_CTL
		f[15] = (uint8_t)(r[0x1F] + 3);
	mpt_wr4(f, 0x24, 0xD5000000u | length);
	mpt_wr4(f, 0x28, (uint32_t)req->req_pbuf + frame_bytes(mpt));
	mpt_send_cmd(mpt, req);
}

extern "C" int mpt_add_els_buffers(struct mpt_softc *mpt)
{
	if (!mpt->is_fc)
		return 1;
	if (mpt->els_cmds_allocated != 0)
		return 1;
	mpt->els_cmd_ptrs = static_cast<struct mpt_request **>(
	    malloc(sizeof(struct mpt_request *) * kElsBuffers, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (mpt->els_cmd_ptrs == nullptr)
		return 0;
	int i;
	for (i = 0; i < kElsBuffers; i++) {
		struct mpt_request *req = mpt_get_request(mpt, 0);
		if (req == nullptr) {
			if (i == 0) {
				mpt_prt(mpt, "unable to add ELS buffer resources\n");
				free(mpt->els_cmd_ptrs, M_DEVBUF);
				mpt->els_cmd_ptrs = nullptr;
				return 0;
			}
			break;
		}
		req->state |= MPT_REQ_LOCKED;
		mpt->els_cmd_ptrs[i] = req;
		mpt_fc_post_els(mpt, req, i);
	}
	if (i < kElsBuffers)
		mpt_lprt(mpt, MPT_PRT_INFO, "only added %d of %d  ELS buffers\n", i, kElsBuffers);
	mpt->els_cmds_allocated = (uint16_t)i;
	return 1;
}

extern "C" int mpt_fc_els_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
					uint32_t reply_desc, void *reply_frame)
{
	const auto *r = static_cast<const uint8_t *>(reply_frame);
	if (r == nullptr || req == nullptr)
		return 1;
	uint8_t fn = r[3];
	uint16_t status = mpt_rd2(r, MPT_MSG_IOCSTATUS) & MPI_IOCSTATUS_MASK;
	mpt_lprt(mpt, MPT_PRT_DEBUG, "FC_ELS Complete: req %p:%u, reply %p function %x\n",
		 (void *)req, req->serno, reply_frame, fn);
	// A reset hands back every posted request with a frame of its own (the
	// descriptor is the bare context): not the IOC saying it is in an
	// invalid state, so the controller stays enabled. The buffers stay off
	// the pending list; a primitive send is completed.
	if (status != 0 && !(reply_desc & MPI_ADDRESS_REPLY_A_BIT)) {
		if (fn == FN_PRIMITIVE_SEND)
			primitive_done(mpt, req);
		else
			off_pending(mpt, req);
		return 1;
	}
	if (status != 0) {
		mpt_prt(mpt, "ELS REPLY STATUS 0x%x for Function %x\n", status, fn);
		if (status == IOCSTATUS_INVALID_STATE)
			mpt->disabled = 1;
		return 1;
	}
	if (fn == FN_LS_RESPONSE) {
		repost(mpt, req);
		return 1;
	}
	if (fn == FN_PRIMITIVE_SEND) {
		primitive_done(mpt, req);
		return 1;
	}
	if (fn != FN_LS_BUFFER_POST) {
		mpt_prt(mpt, "unexpected ELS_REPLY: Function 0x%x Flags %x Length %d Message Flags %x\n",
			fn, r[0], r[2], r[7]);
		return 1;
	}
	if (r[2] <= 5) {
		mpt_lprt(mpt, MPT_PRT_DEBUG, "RECV'd ACK of FC_ELS buf post %p:%u\n", (void *)req,
			 req->serno);
		return 1;
	}
	if (r[0] & 0x80) {
		mpt_prt(mpt, "ELS_REPLY: response unneeded\n");
		return 1;
	}
	// The index comes from the IOC: one past the table names no buffer.
	uint32_t ioindex = mpt_rd4(r, 0x18);
	struct mpt_request *buf = mpt->els_cmd_ptrs != nullptr && ioindex < kElsBuffers
				      ? mpt->els_cmd_ptrs[ioindex]
				      : nullptr;
	if (buf == nullptr) {
		mpt_prt(mpt, "ELS_REPLY: no buffer at index %u\n", ioindex);
		return 1;
	}
	received(mpt, buf, r);
	return 1;
}

extern "C" int mpt_fc_reset_link(struct mpt_softc *mpt, int dowait)
{
	struct mpt_request *req = mpt_get_request(mpt, 0);
	if (req == nullptr)
		return ENOMEM;
	auto *f = static_cast<uint8_t *>(req->req_vbuf);
	memset(f, 0, 16);
	f[0] = 0x04;   // reset link
	f[3] = FN_PRIMITIVE_SEND;
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | fc_els_handler_id);
	mpt_send_cmd(mpt, req);
	if (!dowait)
		return 0;
	int error = mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, 0, 60000);
	if (error == 0)
		mpt_free_request(mpt, req);
	return error;
}
