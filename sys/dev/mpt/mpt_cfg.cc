// Fusion-MPT configuration pages, the configuration and event reply
// handlers and the core's events.
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_raid.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Carries configuration page requests to the IOC and handles the replies and events that come
// back. A page access takes a pool request, mpt_issue_cfg_req fills and sends it and waits, and
// mpt_config_reply_handler stores the status and header in that request before ending the wait. A
// caller fetches the header first, since page reads and writes take the page's identity from the
// first four bytes of the buffer. Events go to the enabled personalities and are acknowledged if
// asked; when no request is free, the reply frame itself is kept on ack_frames.
#define MPI_CONFIG_ACTION_PAGE_HEADER 0
#define MPI_CONFIG_ACTION_PAGE_READ_CURRENT 1
#define MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT 2
#define MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM 4
#define MPI_CONFIG_PAGETYPE_IOC 1
#define MPI_CONFIG_PAGEATTR_CHANGEABLE 0x10
#define MPI_CONFIG_PAGEATTR_PERSISTENT 0x20
// The flags fill the top byte of the dword and leave the lower 24 bits for the length.
#define MPI_SGE_FLAGS_IOC_TO_HOST 0xD1000000u
#define MPI_SGE_FLAGS_HOST_TO_IOC 0xD5000000u
// The page header has this same offset in the request and in the reply, which lets the reply
// handler copy it straight across.
#define MPT_CFG_HDR 0x14

namespace {

// Page data lies behind the request frame in the request's own area.
uint8_t *cfg_data(struct mpt_softc *mpt, struct mpt_request *req)
{
	// The frame size counts dwords: a value of 32 puts the data at byte 128. cfg_data_pa must use
	// the same offset, or the IOC and the driver would work on different memory.
	return static_cast<uint8_t *>(req->req_vbuf) + mpt->request_frame_size * 4;
}

bus_addr_t cfg_data_pa(struct mpt_softc *mpt, struct mpt_request *req)
{
	return req->req_pbuf + mpt->request_frame_size * 4u;
}

size_t cfg_room(struct mpt_softc *mpt)
{
	size_t frame = (size_t)mpt->request_frame_size * 4;
	// Both values are unsigned, so a frame as large as the area must yield 0 here instead of
	// wrapping to a huge room.
	return frame < MPT_REQUEST_AREA ? MPT_REQUEST_AREA - frame : 0;
}

// A wait that timed out leaves the request with the IOC: its late reply
// frees it. One that a reset ended finds it completed by the reset: it goes
// back to the pool.
bool cfg_wait_failed(struct mpt_softc *mpt, struct mpt_request *req, int error)
{
	// Once this function returns true the caller must not touch the request again, as it is either
	// back in the pool or still waiting for its late reply.
	if (error == EIO && !(req->state & REQ_QUEUED))
		mpt_free_request(mpt, req);
	return error != 0;
}

} // namespace

extern "C" int mpt_issue_cfg_req(struct mpt_softc *mpt, struct mpt_request *req, u_int Action,
				 u_int PageVersion, u_int PageLength, u_int PageNumber,
				 u_int PageType, uint32_t PageAddress, bus_addr_t addr,
				 bus_size_t len, int sleep_ok, int timeout_ms)
{
	void *f = req->req_vbuf;
	// Clearing the message first keeps leftovers of the request's previous use out of the fields
	// not set below.
	memset(f, 0, 40);
	mpt_wr1(f, 0, (uint8_t)Action);
	mpt_wr1(f, MPT_MSG_FUNCTION, MPI_FUNCTION_CONFIG);
	// The index lets the reply be matched to this request, and the handler bits route it to
	// mpt_config_reply_handler.
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | MPT_REPLY_HANDLER_CONFIG);
	mpt_wr1(f, 0x14, (uint8_t)PageVersion);
	mpt_wr1(f, 0x15, (uint8_t)PageLength);
	mpt_wr1(f, 0x16, (uint8_t)PageNumber);
	mpt_wr1(f, 0x17, (uint8_t)PageType);
	mpt_wr4(f, 0x18, PageAddress);
	// The direction follows the action: a 16-byte read gives 0xD1000010 and a 16-byte write
	// 0xD5000010. A header request passes length 0 and address 0.
	uint32_t fl = (len & 0xFFFFFF) | ((Action == MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT ||
					   Action == MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM)
					      ? MPI_SGE_FLAGS_HOST_TO_IOC
					      : MPI_SGE_FLAGS_IOC_TO_HOST);
	mpt_wr4(f, 0x1C, fl);
	mpt_wr4(f, 0x20, addr);
	mpt_check_doorbell(mpt);
	mpt_send_cmd(mpt, req);
	return mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, sleep_ok, timeout_ms);
}

extern "C" int mpt_read_cfg_header(struct mpt_softc *mpt, int PageType, int PageNumber,
				   uint32_t PageAddress, void *rslt, int sleep_ok, int timeout_ms)
{
	struct mpt_request *req = mpt_get_request(mpt, sleep_ok);
	if (req == nullptr) {
		mpt_prt(mpt, "mpt_read_cfg_header: Get request failed!\n");
		return ENOMEM;
	}
	int error = mpt_issue_cfg_req(mpt, req, MPI_CONFIG_ACTION_PAGE_HEADER, 0, 0,
				      (u_int)PageNumber, (u_int)PageType, PageAddress, 0, 0,
				      sleep_ok, timeout_ms);
	if (cfg_wait_failed(mpt, req, error)) {
		mpt_prt(mpt, "read_cfg_header timed out\n");
		return error == EIO ? EIO : ETIMEDOUT;
	}
	switch (req->ioc_status & MPI_IOCSTATUS_MASK) {
	case 0:
		// The reply handler has copied the header from the reply frame into the request, so it is
		// taken from there and no data buffer is involved.
		memcpy(rslt, static_cast<uint8_t *>(req->req_vbuf) + MPT_CFG_HDR, 4);
		error = 0;
		break;
	case MPI_IOCSTATUS_CONFIG_INVALID_PAGE:
		mpt_lprt(mpt, MPT_PRT_DEBUG, "Invalid Page Type %d Number %d Addr 0x%0x\n", PageType,
			 PageNumber, PageAddress);
		// A page the IOC does not have gets its own error and a debug message, which sets it apart
		// from a failed request.
		error = EINVAL;
		break;
	default:
		mpt_prt(mpt, "mpt_read_cfg_header: Config Info Status %x\n", req->ioc_status);
		error = EIO;
		break;
	}
	mpt_free_request(mpt, req);
	return error;
}

extern "C" int mpt_read_cfg_page(struct mpt_softc *mpt, int Action, uint32_t PageAddress,
				 void *hdr, size_t len, int sleep_ok, int timeout_ms)
{
	// The buffer serves both ways: its first four bytes must hold the page header on entry, and
	// the whole of it is overwritten with len bytes on success. The header's length byte counts
	// dwords, so 4 stands for 16 bytes.
	const uint8_t *h = static_cast<const uint8_t *>(hdr);
	// Neither the page the header names nor the copy may leave the area.
	if (len > cfg_room(mpt) || (size_t)h[1] * 4 > cfg_room(mpt)) {
		mpt_prt(mpt, "mpt_read_cfg_page: page of %zu bytes does not fit\n",
			len > (size_t)h[1] * 4 ? len : (size_t)h[1] * 4);
		return EIO;
	}
	struct mpt_request *req = mpt_get_request(mpt, sleep_ok);
	if (req == nullptr) {
		mpt_prt(mpt, "mpt_read_cfg_page: Get request failed!\n");
		return -1;
	}
	// The upper half of the type byte holds the page's attributes, which are masked off for a
	// read; the write below sends the byte whole.
	int error = mpt_issue_cfg_req(mpt, req, (u_int)Action, h[0], h[1], h[2], h[3] & 0x0F,
				      PageAddress, cfg_data_pa(mpt, req), len, sleep_ok,
				      timeout_ms);
	if (cfg_wait_failed(mpt, req, error)) {
		mpt_prt(mpt, "read_cfg_page(%d) timed out\n", Action);
		return -1;
	}
	if ((req->ioc_status & MPI_IOCSTATUS_MASK) != 0) {
		mpt_prt(mpt, "mpt_read_cfg_page: Config Info Status %x\n", req->ioc_status);
		mpt_free_request(mpt, req);
		return -1;
	}
	// The sync must come before the copy, so that the CPU sees what the device wrote into the
	// request area.
	bus_dmamap_sync(mpt->request_dmat, mpt->request_dmap, BUS_DMASYNC_POSTREAD);
	memcpy(hdr, cfg_data(mpt, req), len);
	mpt_free_request(mpt, req);
	return 0;
}

extern "C" int mpt_write_cfg_page(struct mpt_softc *mpt, int Action, uint32_t PageAddress,
				  void *hdr, size_t len, int sleep_ok, int timeout_ms)
{
	const uint8_t *h = static_cast<const uint8_t *>(hdr);
	// The attributes come from the header in the caller's buffer, so a page whose header was not
	// fetched first is turned away here, before a request is taken.
	u_int attr = h[3] & 0xF0;
	if (attr != MPI_CONFIG_PAGEATTR_CHANGEABLE && attr != MPI_CONFIG_PAGEATTR_PERSISTENT) {
		mpt_prt(mpt, "page type 0x%x not changeable\n", h[3] & 0x0F);
		return -1;
	}
	if (len > cfg_room(mpt) || (size_t)h[1] * 4 > cfg_room(mpt)) {
		mpt_prt(mpt, "mpt_write_cfg_page: page of %zu bytes does not fit\n", len);
		return EIO;
	}
	struct mpt_request *req = mpt_get_request(mpt, sleep_ok);
	if (req == nullptr)
		return -1;
	// The data has to be in the request area before the command is sent, because the IOC fetches
	// it from there.
	memcpy(cfg_data(mpt, req), hdr, len);
	int error = mpt_issue_cfg_req(mpt, req, (u_int)Action, h[0], h[1], h[2], h[3], PageAddress,
				      cfg_data_pa(mpt, req), len, sleep_ok, timeout_ms);
	if (cfg_wait_failed(mpt, req, error)) {
		mpt_prt(mpt, "mpt_write_cfg_page timed out\n");
		return -1;
	}
	if ((req->ioc_status & MPI_IOCSTATUS_MASK) != 0) {
		mpt_prt(mpt, "mpt_write_cfg_page: Config Info Status %x\n", req->ioc_status);
		mpt_free_request(mpt, req);
		return -1;
	}
	mpt_free_request(mpt, req);
	return 0;
}

extern "C" int mpt_config_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
					uint32_t, void *reply_frame)
{
	if (req == nullptr)
		return 1;
	// A reply for a request the driver never sent changes nothing.
	if (!(req->state & REQ_QUEUED))
		return 1;
	// The reset's completion took it off the list already.
	if (mpt_req_on_list(&mpt->request_pending_list, req))
		TAILQ_REMOVE(&mpt->request_pending_list, req, links);
	// Status and header are stored before REQ_DONE is set, since the waiter reads both as soon as
	// its wait ends.
	if (reply_frame != nullptr) {
		req->ioc_status = mpt_rd2(reply_frame, MPT_MSG_IOCSTATUS);
		memcpy(static_cast<uint8_t *>(req->req_vbuf) + MPT_CFG_HDR,
		       static_cast<uint8_t *>(reply_frame) + MPT_CFG_HDR, 4);
	}
	req->state &= ~REQ_QUEUED;
	req->state |= REQ_DONE;
	// A sleeping waiter is woken and frees the request itself. After a timeout nobody is waiting,
	// so the request is freed here. A waiter that polls has neither flag set and finds REQ_DONE on
	// its own.
	if (req->state & REQ_NEED_WAKEUP)
		wakeup(req);
	else if (req->state & REQ_TIMEDOUT)
		mpt_free_request(mpt, req);
	return 1;
}

namespace {

bool on_pending(struct mpt_softc *mpt, struct mpt_request *req)
{
	return mpt_req_on_list(&mpt->request_pending_list, req);
}

bool held(struct mpt_softc *mpt, struct mpt_evtf_record *evtf)
{
	struct mpt_evtf_record *r;
	// Compares addresses, as a held record lives inside the reply frame itself.
	LIST_FOREACH(r, &mpt->ack_frames, links)
		if (r == evtf)
			return true;
	return false;
}

// An Event Ack request goes back to the pool once its reply (or a reset)
// arrives. Its context is the acknowledged event's, so the reply names the
// standing Event Notification request: the oldest pending acknowledgement
// with that context is the one answered.
void ack_answered(struct mpt_softc *mpt, struct mpt_request *req, uint32_t ctx)
{
	if (req != nullptr && mpt_rd1(req->req_vbuf, MPT_MSG_FUNCTION) == MPI_FUNCTION_EVENT_ACK) {
		// A request that is no longer queued has been dealt with already; freeing it again would
		// put it in the pool twice.
		if (!(req->state & REQ_QUEUED))
			return;
		// From the reset's completion: the record itself, already off the list.
		if (on_pending(mpt, req))
			TAILQ_REMOVE(&mpt->request_pending_list, req, links);
		mpt_free_request(mpt, req);
		return;
	}
	struct mpt_request *r;
	TAILQ_FOREACH_REVERSE(r, &mpt->request_pending_list, req_queue, links) {
		if (mpt_rd1(r->req_vbuf, MPT_MSG_FUNCTION) == MPI_FUNCTION_EVENT_ACK &&
		    mpt_rd4(r->req_vbuf, MPT_MSG_CONTEXT) == ctx) {
			// Removing an entry inside the walk works because the function returns before the loop
			// would follow its links.
			TAILQ_REMOVE(&mpt->request_pending_list, r, links);
			mpt_free_request(mpt, r);
			return;
		}
	}
}

int event_notify(struct mpt_softc *mpt, struct mpt_request *req, uint8_t *msg)
{
	// The reset's completion of the standing request carries no event: the
	// request goes back to the pool, the re-enable after the reset posts a
	// new one.
	if (req != nullptr && (req->state & REQ_QUEUED) &&
	    (mpt_rd2(msg, MPT_MSG_IOCSTATUS) & MPI_IOCSTATUS_MASK) == MPI_IOCSTATUS_INVALID_STATE &&
	    !on_pending(mpt, req)) {
		mpt_free_request(mpt, req);
		return 1;
	}
	int handled = 0;
	bool any = false;
	for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
		struct mpt_personality *pers = mpt_personalities[i];
		if (pers == nullptr || !(mpt->mpt_pers_mask & (1u << pers->id)))
			continue;
		any = true;
		// Each enabled personality sees the event, even if an earlier one has handled it; the sum
		// just decides whether a message is logged.
		handled += pers->event(mpt, req, msg);
	}
	uint32_t event = mpt_rd4(msg, 0x14);
	bool ack = msg[6] != 0;
	if (handled == 0) {
		if (!any)
			mpt_lprt(mpt, MPT_PRT_INFO,
				 "No Handlers For Any Event Notify Frames. Event %#x (ACK %sequired).\n",
				 event, ack ? "r" : "not r");
		else
			mpt_lprt(mpt, MPT_PRT_WARN,
				 "Unhandled Event Notify Frame. Event %#x (ACK %sequired).\n", event,
				 ack ? "r" : "not r");
	}
	if (!ack)
		return 1;
	// With a standing request the context is rebuilt from its index and the event handler's bits;
	// otherwise the one in the message is echoed.
	uint32_t context = req != nullptr ? req->index | MPT_REPLY_HANDLER_EVENTS
					  : mpt_rd4(msg, MPT_MSG_CONTEXT);
	struct mpt_request *ack_req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (ack_req != nullptr) {
		mpt_send_event_ack(mpt, ack_req, msg, context);
		return 1;
	}
	// With no request free, the acknowledgement is put off and the frame's own memory becomes the
	// list record, so nothing has to be allocated.
	struct mpt_evtf_record *evtf = reinterpret_cast<struct mpt_evtf_record *>(msg);
	// A frame the IOC names twice is held once.
	if (held(mpt, evtf))
		return 0;
	// The context is saved with the frame because the request it was built from is not at hand
	// when the list is worked through later.
	evtf->context = context;
	LIST_INSERT_HEAD(&mpt->ack_frames, evtf, links);
	// The 0 says that the frame is still in use; the paths that are done with it return 1.
	return 0;
}

} // namespace

extern "C" int mpt_event_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
				       uint32_t, void *reply_frame)
{
	// Without a frame there is no function code to dispatch on, so the reply is logged and
	// dropped.
	if (reply_frame == nullptr) {
		mpt_prt(mpt, "Event Handler: req %p:%u - Unexpected NULL reply\n", (void *)req,
			req != nullptr ? req->serno : 0);
		return 1;
	}
	uint8_t *msg = static_cast<uint8_t *>(reply_frame);
	switch (msg[MPT_MSG_FUNCTION]) {
	case MPI_FUNCTION_EVENT_NOTIFICATION:
		return event_notify(mpt, req, msg);
	case MPI_FUNCTION_EVENT_ACK:
		ack_answered(mpt, req, mpt_rd4(msg, MPT_MSG_CONTEXT));
		break;
	case MPI_FUNCTION_PORT_ENABLE:
		mpt_lprt(mpt, MPT_PRT_DEBUG, "enable port reply\n");
		break;
	default:
		mpt_prt(mpt, "unknown event function: %x\n", msg[MPT_MSG_FUNCTION]);
		break;
	}
	return 1;
}

extern "C" int mpt_core_event(struct mpt_softc *mpt, struct mpt_request *, void *vmsg)
{
	const uint8_t *msg = static_cast<const uint8_t *>(vmsg);
	// The low byte of the dword selects the event. A return of 1 counts as handled in
	// event_notify, and 0 leaves the event to the other personalities or to its warning.
	uint32_t event = mpt_rd4(msg, 0x14);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "mpt_core_event: 0x%x\n", event & 0xFF);
	switch (event & 0xFF) {
	case 0x00:
	case 0x0A:
	case 0x0F:
		return 1;
	case 0x01: {
		mpt_prt(mpt, "EvtLogData: IOCLogInfo: 0x%08x\n", mpt_rd4(msg, MPT_MSG_IOCLOGINFO));
		mpt_prt(mpt, "\tEvtLogData: Event Data:");
		// The data dwords that lie inside the reply frame.
		u_int n = mpt_rd2(msg, 0);
		// The count in the frame may exceed what a frame can hold. The data starts at 0x1C, so the
		// loop stops at the whole dwords left between there and MPT_REPLY_SIZE.
		u_int room = (MPT_REPLY_SIZE - 0x1C) / 4;
		for (u_int i = 0; i < n && i < room; i++)
			mpt_prtc(mpt, "  %08x", mpt_rd4(msg, 0x1C + i * 4));
		mpt_prtc(mpt, "\n");
		return 1;
	}
	default:
		return 0;
	}
}

