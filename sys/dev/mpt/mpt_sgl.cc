// The 32-bit scatter/gather lists of SCSI I/O and Target Assist requests
// and the IOCStatus evaluation of SCSI I/O replies: the parts of the I/O
// path that need no CAM, shared with the host tests.
#include "dev/mpt/mpt_sgl.h"

#include "sys/errno.h"
#include "sys/systm.h"

// The handler id in every SCSI I/O request's context, registered by the
// CAM attach; below the I/O path and its recovery, which both stamp it.
extern "C" {
uint32_t scsi_io_handler_id = MPT_HANDLER_ID_NONE;
}

namespace {

void put_simple(uint8_t *at, const bus_dma_segment_t *seg, uint32_t flags)
{
	mpt_wr4(at, 0, (flags << 24) | (uint32_t)(seg->ds_len & MPI_SGE_LENGTH_MASK));
	mpt_wr4(at, 4, (uint32_t)seg->ds_addr);
}

// Places elements [from, from + count) at `at`; the last one ends this
// list segment, and the buffer's last one ends the list too.
void put_run(uint8_t *at, const bus_dma_segment_t *segs, int from, int count, int nseg,
	     uint32_t flags)
{
	for (int i = 0; i < count; i++) {
		uint32_t f = flags;
		if (i == count - 1)
			f |= MPI_SGE_FLAGS_LAST_ELEMENT;
		if (from + i == nseg - 1)
			f |= MPI_SGE_FLAGS_END_OF_BUFFER | MPI_SGE_FLAGS_END_OF_LIST;
		put_simple(at + 8 * i, &segs[from + i], f);
	}
}

struct chain_space {
	struct mpt_request *owner; // the request whose area holds the slot
	uint32_t next_off;	   // the next slot's offset in that area
	uint32_t limit;		   // where lists in that area must end
};

// The next slot for a chained list of up to `bytes` bytes: the I/O
// request's own area up to its sense buffer, then borrowed requests.
uint8_t *next_slot(struct mpt_softc *mpt, struct mpt_request *first, chain_space *cs,
		   uint32_t bytes, bus_addr_t *pa)
{
	uint32_t fs = mpt->request_frame_size * 4u;
	if (cs->next_off + bytes > cs->limit) {
		int saved = mpt->mpt_locked;
		mpt->mpt_locked = 1;
		struct mpt_request *nrq = mpt_get_request(mpt, MPT_NOSLEEP);
		mpt->mpt_locked = saved;
		if (nrq == nullptr)
			return nullptr;
		struct mpt_request **tail = &first->chain;
		while (*tail != nullptr)
			tail = &(*tail)->chain;
		*tail = nrq;
		if (mpt->verbose >= MPT_PRT_DEBUG)
			memset(nrq->req_vbuf, 0xFF, MPT_REQUEST_AREA);
		cs->owner = nrq;
		cs->next_off = 0;
		cs->limit = MPT_REQUEST_AREA;
	}
	uint8_t *at = static_cast<uint8_t *>(cs->owner->req_vbuf) + cs->next_off;
	*pa = cs->owner->req_pbuf + cs->next_off;
	cs->next_off += fs;
	return at;
}

void put_chain(uint8_t *at, uint32_t length, uint32_t next_chain_off, bus_addr_t pa)
{
	mpt_wr2(at, 0, (uint16_t)length);
	mpt_wr1(at, 2, (uint8_t)next_chain_off);
	mpt_wr1(at, 3, MPI_SGE_FLAGS_CHAIN_ELEMENT);
	mpt_wr4(at, 4, (uint32_t)pa);
}

} // namespace

extern "C" int mpt_sgl_fill(struct mpt_softc *mpt, struct mpt_request *req, uint32_t list_off,
			    const bus_dma_segment_t *segs, int nseg, uint32_t flags)
{
	uint8_t *frame = static_cast<uint8_t *>(req->req_vbuf);
	if (nseg <= 0) {
		mpt_wr4(frame, list_off, MPI_SGE_EMPTY);
		mpt_wr4(frame, list_off + 4, 0);
		return 0;
	}
	uint32_t fs = mpt->request_frame_size * 4u;
	// A frame must hold its header and a chain element at least.
	if (fs < 48 + 8 || fs < list_off + 8)
		return EINVAL;
	int nfirst = (int)((fs - 48) / 12);
	// A frame of 56 bytes holds the chain element and nothing beside it
	// (by the formula none, and the chain element went over the header).
	if (nfirst < 1)
		nfirst = 1;
	if (nseg < nfirst) {
		put_run(frame + list_off, segs, 0, nseg, nseg, flags);
		return 0;
	}
	int placed = nfirst - 1;
	put_run(frame + list_off, segs, 0, placed, nseg, flags);
	uint32_t chain_off = list_off + 8u * (uint32_t)placed;
	mpt_wr1(frame, MPT_MSG_LENGTH, (uint8_t)(chain_off / 4));
	uint8_t *chain = frame + chain_off;
	int nmax = (int)(fs / 12);
	// Chained lists end before the sense buffer at byte 480.
	chain_space cs = {req, fs, MPT_SENSE_OFFSET};
	while (placed < nseg) {
		int remaining = nseg - placed;
		bool last = remaining <= nmax;
		uint32_t bytes = 8u * (uint32_t)(last ? remaining : nmax);
		bus_addr_t pa = 0;
		uint8_t *list = next_slot(mpt, req, &cs, bytes, &pa);
		if (list == nullptr)
			return ENOMEM;
		put_chain(chain, bytes, last ? 0 : (uint32_t)(nmax - 1) * 2, pa);
		int count = last ? remaining : nmax - 1;
		put_run(list, segs, placed, count, nseg, flags);
		placed += count;
		chain = list + 8 * count;
	}
	return 0;
}

extern "C" struct mpt_io_verdict mpt_scsi_io_status(uint16_t ioc_status, uint8_t scsi_state,
						    uint8_t scsi_status, uint32_t transfer_count,
						    uint32_t ccb_status)
{
	struct mpt_io_verdict v = {0, 0, false};
	bool in_progress = (ccb_status & 0x3F) == 0x00;
	bool success = false;
	switch (ioc_status & MPI_IOCSTATUS_MASK) {
	case 0x0049:
		if (transfer_count == 0)
			v.status = 0x0F;
		else
			success = true;
		break;
	case 0x0000:
	case 0x0040:
	case 0x0045:
		success = true;
		break;
	case 0x0044: v.status = 0x12; break;
	case 0x0046: v.status = 0x0F; break;
	case 0x0043: v.status = 0x0A; break;
	case 0x0047: v.status = 0x14; break;
	case 0x0041: v.status = 0x07; break;
	case 0x0042: v.status = 0x39; break;
	case 0x004A: v.status = 0x09; v.whole = true; break;
	case 0x0008:
	case 0x004C: v.status = 0x0E; v.whole = true; break;
	case 0x0048:
	case 0x004B: v.status = in_progress ? 0x18 : (ccb_status & 0x3F); break;
	case 0x0006: v.status = 0x34; break;
	case 0x0002: v.status = 0x05; break;
	default: v.status = 0x19; v.whole = true; break;
	}
	if (success) {
		if (scsi_state & MPI_SCSI_STATE_NO_SCSI_STATUS) {
			v.status = 0x13;
		} else if (scsi_status != 0) {
			v.store_scsi_status = true;
			v.status = (scsi_state & MPI_SCSI_STATE_AUTOSENSE_FAILED) ? 0x10 : 0x0C;
		} else if (scsi_state & MPI_SCSI_STATE_RESPONSE_INFO_VALID) {
			v.status = 0x04;
		} else {
			v.status = 0x01;
		}
	}
	return v;
}
