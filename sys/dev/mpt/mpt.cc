// Fusion-MPT controller core: personalities, the request pool, the
// reply-handler registry, requests through the request queue and the
// interrupt routine. The core's own personality is mpt_core.cc.
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_raid.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

#define MPT_RE_HARD_DISK_ONLY 0x04u
#define MPT_PRIBIO 160

extern "C" {
struct mpt_personality *mpt_personalities[MPT_MAX_PERSONALITIES + 1];
struct mpt_softc_list mpt_tailq = TAILQ_HEAD_INITIALIZER(mpt_tailq);
mpt_reply_handler_t *mpt_reply_handlers[MPT_NUM_REPLY_HANDLERS];

int mpt_stdload(struct mpt_personality *) { return 0; }
int mpt_stdprobe(struct mpt_softc *) { return 0; }
int mpt_stdattach(struct mpt_softc *) { return 0; }
int mpt_stdenable(struct mpt_softc *) { return 0; }
void mpt_stdready(struct mpt_softc *) {}
int mpt_stdevent(struct mpt_softc *mpt, struct mpt_request *, void *msg)
{
	mpt_lprt(mpt, MPT_PRT_DEBUG, "mpt_stdevent: 0x%x\n", mpt_rd4(msg, 0x14));
	return 0;
}
void mpt_stdreset(struct mpt_softc *, int) {}
void mpt_stdshutdown(struct mpt_softc *) {}
void mpt_stddetach(struct mpt_softc *) {}
int mpt_stdunload(struct mpt_personality *) { return 0; }

}

namespace {

void fill_defaults(struct mpt_personality *p)
{
	if (p->load == nullptr)
		p->load = mpt_stdload;
	if (p->probe == nullptr)
		p->probe = mpt_stdprobe;
	if (p->attach == nullptr)
		p->attach = mpt_stdattach;
	if (p->enable == nullptr)
		p->enable = mpt_stdenable;
	if (p->ready == nullptr)
		p->ready = mpt_stdready;
	if (p->event == nullptr)
		p->event = mpt_stdevent;
	if (p->reset == nullptr)
		p->reset = mpt_stdreset;
	if (p->shutdown == nullptr)
		p->shutdown = mpt_stdshutdown;
	if (p->detach == nullptr)
		p->detach = mpt_stddetach;
	if (p->unload == nullptr)
		p->unload = mpt_stdunload;
}

bool attached(struct mpt_softc *mpt, struct mpt_personality *p)
{
	return p != nullptr && (mpt->mpt_pers_mask & (1u << p->id)) != 0;
}

} // namespace

extern "C" int mpt_modevent(module_t, int type, void *data)
{
	struct mpt_personality *pers = static_cast<struct mpt_personality *>(data);
	switch (type) {
	case MOD_LOAD: {
		int slot = -1;
		for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
			if (mpt_personalities[i] == nullptr) {
				slot = i;
				break;
			}
		}
		if (slot < 0)
			return ENOMEM;
		pers->id = (uint32_t)slot;
		mpt_personalities[slot] = pers;
		fill_defaults(pers);
		int error = pers->load(pers);
		if (error != 0)
			mpt_personalities[slot] = nullptr;
		return error;
	}
	case MOD_UNLOAD: {
		int error = pers->unload(pers);
		mpt_personalities[pers->id] = nullptr;
		return error;
	}
	case MOD_SHUTDOWN:
	case MOD_QUIESCE:
		return 0;
	default:
		return EINVAL;
	}
}

extern "C" int mpt_attach(struct mpt_softc *mpt)
{
	TAILQ_INSERT_TAIL(&mpt_tailq, mpt, links);
	for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
		struct mpt_personality *pers = mpt_personalities[i];
		if (pers == nullptr || pers->probe(mpt) != 0)
			continue;
		int error = pers->attach(mpt);
		if (error != 0) {
			mpt_detach(mpt);
			return error;
		}
		mpt->mpt_pers_mask |= 1u << pers->id;
		pers->use_count++;
	}
	for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
		struct mpt_personality *pers = mpt_personalities[i];
		if (!attached(mpt, pers))
			continue;
		int error = pers->enable(mpt);
		if (error != 0) {
			mpt_prt(mpt, "personality %s attached but would not enable (%d)\n",
				pers->name, error);
			mpt_detach(mpt);
			return error;
		}
	}
	if (this_re == nullptr || !(this_re->re_flags & MPT_RE_HARD_DISK_ONLY))
		hard_disk_only_config = 0;
	return 0;
}

extern "C" int mpt_detach(struct mpt_softc *mpt)
{
	for (int i = MPT_MAX_PERSONALITIES - 1; i >= 0; i--) {
		struct mpt_personality *pers = mpt_personalities[i];
		if (!attached(mpt, pers))
			continue;
		pers->detach(mpt);
		mpt->mpt_pers_mask &= ~(1u << pers->id);
		pers->use_count--;
	}
	struct mpt_softc *m;
	TAILQ_FOREACH(m, &mpt_tailq, links) {
		if (m == mpt) {
			TAILQ_REMOVE(&mpt_tailq, mpt, links);
			break;
		}
	}
	return 0;
}

extern "C" int mpt_shutdown(struct mpt_softc *mpt)
{
	for (int i = MPT_MAX_PERSONALITIES - 1; i >= 0; i--) {
		struct mpt_personality *pers = mpt_personalities[i];
		if (attached(mpt, pers))
			pers->shutdown(mpt);
	}
	return 0;
}

extern "C" void mpt_postattach(void *)
{
	struct mpt_softc *mpt;
	TAILQ_FOREACH(mpt, &mpt_tailq, links) {
		for (int i = 0; i < MPT_MAX_PERSONALITIES; i++) {
			struct mpt_personality *pers = mpt_personalities[i];
			if (attached(mpt, pers))
				pers->ready(mpt);
		}
	}
}

// Registry.
extern "C" int mpt_register_handler(struct mpt_softc *, int type, mpt_reply_handler_t *handler,
				    uint32_t *phandler_id)
{
	if (type != 0) {
		printf("mpt_register_handler unknown type %d\n", type);
		return EINVAL;
	}
	if (phandler_id == nullptr)
		return EINVAL;
	int free_cbi = -1;
	for (int cbi = MPT_NUM_REPLY_HANDLERS - 1; cbi >= 0; cbi--) {
		if (mpt_reply_handlers[cbi] == handler) {
			*phandler_id = MPT_CBI_TO_HID(cbi);
			return 0;
		}
		if (mpt_reply_handlers[cbi] == mpt_default_reply_handler)
			free_cbi = cbi;
	}
	if (free_cbi < 0)
		return ENOMEM;
	mpt_reply_handlers[free_cbi] = handler;
	*phandler_id = MPT_CBI_TO_HID(free_cbi);
	return 0;
}

extern "C" int mpt_deregister_handler(struct mpt_softc *, int type, mpt_reply_handler_t *handler,
				      uint32_t handler_id)
{
	if (type != 0) {
		printf("mpt_deregister_handler unknown type %d\n", type);
		return EINVAL;
	}
	if (handler_id > 0x1FFFFF)
		return ENOENT;
	u_int cbi = MPT_CBI(handler_id);
	if (mpt_reply_handlers[cbi] != handler)
		return ENOENT;
	mpt_reply_handlers[cbi] = mpt_default_reply_handler;
	return 0;
}

extern "C" int mpt_default_reply_handler(struct mpt_softc *mpt, struct mpt_request *req,
					 uint32_t reply_desc, void *reply_frame)
{
	mpt_prt(mpt, "Default Handler Called: req=%p:%u reply_descriptor=%x frame=%p\n",
		(void *)req, req != nullptr ? req->serno : 0, reply_desc, reply_frame);
	if (reply_frame != nullptr)
		mpt_dump_reply_frame(mpt, reply_frame);
	mpt_prt(mpt, "Reply Frame Ignored\n");
	return 1;
}

extern "C" int mpt_handshake_reply_handler(struct mpt_softc *, struct mpt_request *, uint32_t,
					   void *)
{
	return 1;
}

extern "C" void mpt_enable_ints(struct mpt_softc *mpt)
{
	mpt_write(mpt, MPT_OFFSET_INTR_MASK, MPT_INTR_DB_MASK);
}

extern "C" void mpt_disable_ints(struct mpt_softc *mpt)
{
	mpt_write(mpt, MPT_OFFSET_INTR_MASK, MPT_INTR_REPLY_MASK | MPT_INTR_DB_MASK);
}

extern "C" void mpt_check_doorbell(struct mpt_softc *mpt)
{
	uint32_t db = mpt_rd_db(mpt);
	if (MPT_STATE(db) != MPT_DB_STATE_RUNNING) {
		mpt_prt(mpt, "Device not running\n");
		mpt_print_db(db);
	}
}

// The request pool.
extern "C" void mpt_pool_init(struct mpt_softc *mpt)
{
	LIST_INIT(&mpt->ack_frames);
	TAILQ_INIT(&mpt->request_free_list);
	TAILQ_INIT(&mpt->request_pending_list);
	TAILQ_INIT(&mpt->request_timeout_list);
	for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
		struct mpt_request *req = &mpt->request_pool[i];
		req->state = REQ_ALLOCATED;
		mpt_free_request(mpt, req);
	}
}

namespace {

void new_serial(struct mpt_softc *mpt, struct mpt_request *req)
{
	req->serno = mpt->sequence++;
	if (req->serno == 0)
		req->serno = mpt->sequence++;
}

void clear_frame(struct mpt_request *req, size_t len)
{
	memset(req->req_vbuf, 0, len);
}

} // namespace

extern "C" struct mpt_request *mpt_get_request(struct mpt_softc *mpt, int sleep_ok)
{
	for (;;) {
		struct mpt_request *req = TAILQ_FIRST(&mpt->request_free_list);
		if (req != nullptr) {
			TAILQ_REMOVE(&mpt->request_free_list, req, links);
			req->state = REQ_ALLOCATED;
			req->chain = nullptr;
			new_serial(mpt, req);
			return req;
		}
		if (!sleep_ok)
			return nullptr;
		mpt->getreq_waiting = 1;
		mpt->mpt_locked = 0;
		tsleep(&mpt->request_free_list, MPT_PRIBIO, "mptgreq", 0);
		mpt->mpt_locked = 1;
	}
}

extern "C" void mpt_send_cmd(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (mpt->verbose > MPT_PRT_DEBUG2)
		mpt_dump_request(mpt, req);
	bus_dmamap_sync(mpt->request_dmat, mpt->request_dmap, BUS_DMASYNC_PREWRITE);
	req->state |= REQ_QUEUED;
	TAILQ_INSERT_HEAD(&mpt->request_pending_list, req, links);
	mpt_write(mpt, MPT_OFFSET_REQUEST_Q, req->req_pbuf);
}

extern "C" void mpt_free_request(struct mpt_softc *mpt, struct mpt_request *req)
{
	if (req == nullptr || req->index >= MPT_MAX_REQUESTS ||
	    req != &mpt->request_pool[req->index])
		panic("mpt_free_request bad req ptr\n");
	struct mpt_request *nxt = req->chain;
	if (nxt != nullptr) {
		req->chain = nullptr;
		mpt_free_request(mpt, nxt);
	}
	req->ccb = nullptr;
	struct mpt_evtf_record *record = LIST_FIRST(&mpt->ack_frames);
	if (record != nullptr) {
		LIST_REMOVE(record, links);
		req->state = REQ_ALLOCATED;
		new_serial(mpt, req);
		mpt_send_event_ack(mpt, req, record->reply, record->context);
		bus_addr_t off = (bus_addr_t)(reinterpret_cast<uint8_t *>(record) - mpt->reply);
		mpt_write(mpt, MPT_OFFSET_REPLY_Q, mpt->reply_phys + off);
		return;
	}
	req->serno = 0;
	req->state = REQ_FREE;
	TAILQ_INSERT_TAIL(&mpt->request_free_list, req, links);
	if (mpt->getreq_waiting) {
		mpt->getreq_waiting = 0;
		wakeup(&mpt->request_free_list);
	}
}

extern "C" int mpt_wait_req(struct mpt_softc *mpt, struct mpt_request *req, int state, int mask,
			    int sleep_ok, int time_ms)
{
	int timeout;
	if (sleep_ok) {
		timeout = (time_ms * hz) / 1000;
		// A limit shorter than a tick is one tick, not none.
		if (time_ms != 0 && timeout == 0)
			timeout = 1;
	} else
		timeout = time_ms * 2;
	req->state |= REQ_NEED_WAKEUP;
	uint32_t saved_cnt = mpt->reset_cnt;
	bool spent = false;
	while (((req->state & ~REQ_NEED_WAKEUP) & mask) != state && mpt->reset_cnt == saved_cnt) {
		if (sleep_ok) {
			mpt->mpt_locked = 0;
			int error = tsleep(req, MPT_PRIBIO, "mptreq", timeout);
			mpt->mpt_locked = 1;
			if (error == EWOULDBLOCK) {
				spent = true;
				break;
			}
		} else {
			if (time_ms != 0 && --timeout < 0) {
				spent = true;
				break;
			}
			DELAY(500);
			mpt_intr(mpt);
		}
	}
	req->state &= ~REQ_NEED_WAKEUP;
	if (mpt->reset_cnt != saved_cnt)
		return EIO;
	if (time_ms != 0 && spent) {
		req->state |= REQ_TIMEDOUT;
		mpt_prt(mpt, "mpt_wait_req(%x) timed out\n", mpt_rd1(req->req_vbuf, MPT_MSG_FUNCTION));
		return ETIMEDOUT;
	}
	return 0;
}

// Messages through the request queue.
extern "C" int mpt_send_port_enable(struct mpt_softc *mpt, int port)
{
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (req == nullptr)
		return -1;
	clear_frame(req, (size_t)mpt->request_frame_size * 4);
	void *f = req->req_vbuf;
	mpt_wr1(f, MPT_MSG_FUNCTION, MPI_FUNCTION_PORT_ENABLE);
	mpt_wr1(f, 6, (uint8_t)port);
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | MPT_REPLY_HANDLER_CONFIG);
	mpt_check_doorbell(mpt);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "enabling port %d\n", port);
	mpt_send_cmd(mpt, req);
	int error = mpt_wait_req(mpt, req, REQ_DONE, REQ_DONE, MPT_NOSLEEP,
				 mpt->is_spi ? 3000 : 30000);
	if (error != 0) {
		mpt_prt(mpt, "port %d enable timed out\n", port);
		return -1;
	}
	mpt_free_request(mpt, req);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "enabled port %d\n", port);
	return 0;
}

extern "C" int mpt_send_event_request(struct mpt_softc *mpt, int onoff)
{
	struct mpt_request *req = mpt_get_request(mpt, MPT_NOSLEEP);
	if (req == nullptr)
		return ENOMEM;
	clear_frame(req, 12);
	void *f = req->req_vbuf;
	mpt_wr1(f, 0, (uint8_t)onoff);
	mpt_wr1(f, MPT_MSG_FUNCTION, MPI_FUNCTION_EVENT_NOTIFICATION);
	mpt_wr4(f, MPT_MSG_CONTEXT, req->index | MPT_REPLY_HANDLER_EVENTS);
	mpt_check_doorbell(mpt);
	mpt_lprt(mpt, MPT_PRT_DEBUG, "%sabling async events\n", onoff ? "en" : "dis");
	// Every event reply carries this request's context: it stays pending.
	mpt_send_cmd(mpt, req);
	return 0;
}

extern "C" int mpt_send_event_ack(struct mpt_softc *mpt, struct mpt_request *ack_req,
				  void *reply, uint32_t context)
{
	clear_frame(ack_req, 20);
	void *f = ack_req->req_vbuf;
	mpt_wr1(f, MPT_MSG_FUNCTION, MPI_FUNCTION_EVENT_ACK);
	mpt_wr4(f, MPT_MSG_CONTEXT, context);
	mpt_wr4(f, 12, mpt_rd4(reply, 0x14));
	mpt_wr4(f, 16, mpt_rd4(reply, 0x18));
	mpt_check_doorbell(mpt);
	mpt_send_cmd(mpt, ack_req);
	return 0;
}

extern "C" void mpt_complete_request_chain(struct mpt_softc *mpt, struct req_queue *chain,
					   u_int iocstatus)
{
	// Room for every field a handler reads from an event or config reply.
	uint8_t frame[64];
	memset(frame, 0, sizeof(frame));
	mpt_wr1(frame, MPT_MSG_LENGTH, 20);
	mpt_wr2(frame, MPT_MSG_IOCSTATUS, (uint16_t)iocstatus);
	struct mpt_request *req;
	while ((req = TAILQ_FIRST(chain)) != nullptr) {
		TAILQ_REMOVE(chain, req, links);
		uint32_t ctx = mpt_rd4(req->req_vbuf, MPT_MSG_CONTEXT);
		mpt_wr1(frame, MPT_MSG_FUNCTION, mpt_rd1(req->req_vbuf, MPT_MSG_FUNCTION));
		mpt_wr4(frame, MPT_MSG_CONTEXT, ctx);
		mpt_reply_handlers[MPT_CBI(ctx)](mpt, req, ctx, frame);
	}
}

// Interrupts.
#define MPT_INTR_MAX_PASSES 1000
// Set by a bad target context: one more descriptor at most.
#define MPT_INTR_LAST_PASS (MPT_INTR_MAX_PASSES - 1)

namespace {

// The virtual frame of an address reply, or none when the IOC names a
// frame outside the reply area.
uint8_t *reply_frame_of(struct mpt_softc *mpt, uint32_t desc)
{
	uint32_t pa = desc << 1;
	if (pa < mpt->reply_phys || pa - mpt->reply_phys > MPT_REPLY_AREA - MPT_REPLY_SIZE ||
	    (pa - mpt->reply_phys) % 4 != 0)
		return nullptr;
	return mpt->reply + (pa - mpt->reply_phys);
}

// Never lowers the count: a run of bad contexts still ends the loop.
void last_pass(int *ntrips)
{
	if (*ntrips < MPT_INTR_LAST_PASS)
		*ntrips = MPT_INTR_LAST_PASS;
}

// The context of a target-mode context reply, or false to skip it.
bool target_context(struct mpt_softc *mpt, uint32_t desc, uint32_t *ctx, int *ntrips)
{
	if (mpt->tgt_cmd_ptrs == nullptr) {
		mpt_prt(mpt, "mpt_intr: no target cmd ptrs\n");
		return false;
	}
	u_int idx = desc & 0x3FFF;
	if (idx >= (u_int)mpt->tgt_cmds_allocated) {
		mpt_prt(mpt, "mpt_intr: bad tgt cmd ctxt %u\n", idx);
		last_pass(ntrips);
		return false;
	}
	struct mpt_request *req = mpt->tgt_cmd_ptrs[idx];
	if (req == nullptr) {
		mpt_prt(mpt, "no request backpointer at index %u", idx);
		last_pass(ntrips);
		return false;
	}
	*ctx = req->index | mpt->scsi_tgt_handler_id;
	return true;
}

} // namespace

extern "C" void mpt_intr(void *arg)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	int ntrips = 0;
	mpt_lprt(mpt, MPT_PRT_DEBUG2, "enter mpt_intr\n");
	uint32_t desc;
	while ((desc = mpt_read(mpt, MPT_OFFSET_REPLY_Q)) != MPT_REPLY_EMPTY) {
		uint8_t *frame = nullptr;
		uint32_t ctx = 0;
		bool handle = true;
		if (desc & MPI_ADDRESS_REPLY_A_BIT) {
			frame = reply_frame_of(mpt, desc);
			if (frame == nullptr) {
				mpt_prt(mpt, "mpt_intr: reply frame 0x%x outside the reply area\n",
					desc << 1);
				handle = false;
			} else {
				bus_dmamap_sync(mpt->reply_dmat, mpt->reply_dmap, BUS_DMASYNC_POSTREAD);
				ctx = mpt_rd4(frame, MPT_MSG_CONTEXT);
			}
		} else {
			mpt_lprt(mpt, MPT_PRT_DEBUG1, "Context Reply: 0x%08x\n", desc);
			switch (MPI_CONTEXT_REPLY_TYPE(desc)) {
			case 0:
				ctx = desc & 0x1FFFFFFF;
				break;
			case 1:
				handle = target_context(mpt, desc, &ctx, &ntrips);
				break;
			case 2:
				mpt_prt(mpt, "LAN CONTEXT REPLY: 0x%08x\n", desc);
				handle = false;
				break;
			default:
				mpt_prt(mpt, "Context Reply 0x%08x?\n", MPI_CONTEXT_REPLY_TYPE(desc));
				handle = false;
				break;
			}
		}
		if (handle) {
			struct mpt_request *req = mpt_req_of(mpt, ctx);
			if (req == nullptr)
				mpt_prt(mpt, "WARN: mpt_intr index == %d (reply_desc == 0x%x)\n",
					MPT_REQUEST_INDEX(ctx), desc);
			int free_rf = mpt_reply_handlers[MPT_CBI(ctx)](mpt, req, desc, frame);
			if (frame != nullptr && free_rf)
				mpt_write(mpt, MPT_OFFSET_REPLY_Q, desc << 1);
		}
		if (mpt->disabled) {
			mpt_disable_ints(mpt);
			break;
		}
		if (++ntrips > MPT_INTR_MAX_PASSES)
			break;
	}
	mpt_lprt(mpt, MPT_PRT_DEBUG2, "exit mpt_intr\n");
}

extern "C" void mpt_map_rquest(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	mpt_map_info *map_info = static_cast<mpt_map_info *>(arg);
	map_info->error = error;
	map_info->phys = nseg > 0 ? segs[0].ds_addr : 0;
}
