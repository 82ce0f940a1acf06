// Fusion-MPT target mode in the running kernel over a register model of a
// Fibre Channel IOC behind bus space (QEMU has no Fibre Channel adapter):
// command buffers posted and loaded, an INQUIRY to a LUN nobody serves
// answered with the no-device data and good status, a command handed to an
// accept-target-I/O CCB and answered through continue-target-I/O with
// data and status, and a task management reaching an immediate-notify CCB
// and acknowledged; the CCBs travel through CAM's transport.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_queue.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"
#include "i386/include/bus_sim.h"
#include "sys/bus.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

constexpr u_long MODEL_BASE = 0xC0DE0000;
constexpr uint32_t REQ_PHYS = 0x40000000, REPLY_PHYS = 0x50000000;
constexpr int NREPLY = 32;

// The IOC: a reply FIFO, free reply frames, the buffers posted and the
// target messages seen; each Target Assist and Status Send is done at once
// for its command buffer, each primitive send answered.
struct Model {
	struct mpt_softc *mpt;
	uint32_t replies[64];
	int rhead, rtail;
	uint32_t frees[NREPLY];
	int fhead, ftail;
	int posts;
	uint8_t last[2][64]; // the last two target messages: frame, then data
	int msgs;
};
Model model;

uint8_t *at(uint32_t pa)
{
	return model.mpt->request + (pa - REQ_PHYS);
}

void push(uint32_t desc)
{
	model.replies[model.rtail++ % 64] = desc;
}

void address_reply(uint8_t fn, uint32_t ctx)
{
	if (model.fhead == model.ftail)
		return;
	uint32_t pa = model.frees[model.fhead++ % NREPLY];
	uint8_t *r = model.mpt->reply + (pa - REPLY_PHYS);
	memset(r, 0, MPT_REPLY_SIZE);
	r[2] = 6;
	r[3] = fn;
	mpt_wr4(r, 8, ctx);
	push(0x80000000u | pa >> 1);
}

uint32_t model_read(void *, uint32_t off, int)
{
	switch (off) {
	case MPT_OFFSET_DOORBELL:
		return MPT_DB_STATE_RUNNING;
	case MPT_OFFSET_REPLY_Q:
		return model.rhead == model.rtail ? MPT_REPLY_EMPTY
						  : model.replies[model.rhead++ % 64];
	default:
		return 0;
	}
}

void model_write(void *, uint32_t off, int, uint32_t v)
{
	if (off == MPT_OFFSET_REPLY_Q) {
		model.frees[model.ftail++ % NREPLY] = v;
		return;
	}
	if (off != MPT_OFFSET_REQUEST_Q)
		return;
	uint8_t *f = at(v);
	uint32_t frame = model.mpt->request_frame_size * 4u;
	switch (f[3]) {
	case 0x0A:
		model.posts++;
		break;
	case 0x0B:
	case 0x0C:
		memcpy(model.last[0], f, 64);
		memcpy(model.last[1], f + frame, 64);
		model.msgs++;
		push(0x20000000u | (mpt_rd4(f, 12) & 0x03FFFFFFu));
		break;
	case 0x14:
		address_reply(0x14, mpt_rd4(f, 8));
		break;
	default:
		break;
	}
}

const struct bus_sim_ops model_ops = {model_read, model_write};

int completed;
void on_done(struct cam_periph *, union ccb *)
{
	completed++;
}

void run_completions()
{
	for (int i = 0; i < 100 && xpt_done_pending(); i++)
		camisr(nullptr);
}

void setup(union ccb *c, struct xpt_path *path, xpt_opcode fc)
{
	memset(c, 0, sizeof(*c));
	xpt_setup_ccb(&c->ccb_h, path, CAM_PRIORITY_NORMAL);
	c->ccb_h.func_code = fc;
	c->ccb_h.cbfcnp = on_done;
	c->ccb_h.timeout = 5000;
}

// A command from initiator 0x12 in buffer `ioindex`: FCP, big-endian
// data length.
void command(uint32_t ioindex, uint8_t lun, const uint8_t *cdb, int cdblen, uint32_t dl,
	     uint8_t tmf)
{
	struct mpt_softc *mpt = model.mpt;
	uint8_t *c = static_cast<uint8_t *>(mpt->tgt_cmd_ptrs[ioindex]->req_vbuf) +
		     mpt->request_frame_size * 4u;
	memset(c, 0, 36);
	c[1] = lun;
	c[10] = tmf;
	if (cdblen > 0)
		memcpy(c + 12, cdb, cdblen);
	c[28] = (uint8_t)(dl >> 24);
	c[29] = (uint8_t)(dl >> 16);
	c[30] = (uint8_t)(dl >> 8);
	c[31] = (uint8_t)dl;
	push(0x20000000u | 0x12u << 14 | ioindex);
	mpt_intr(mpt);
	run_completions();
}

// The FCP response's big-endian third dword: status and flags.
uint32_t fcp_status()
{
	const uint8_t *p = model.last[1];
	return (uint32_t)p[8] << 24 | (uint32_t)p[9] << 16 | (uint32_t)p[10] << 8 | p[11];
}

struct Rig {
	device_t dev = nullptr;
	struct mpt_softc *mpt = nullptr;
	struct xpt_path *path = nullptr;
	bool ok = false;
	Rig()
	{
		dev = device_add_child(root_bus, "mpttgt", -1);
		if (dev == nullptr)
			return;
		mpt = static_cast<struct mpt_softc *>(malloc(sizeof(*mpt), M_DEVBUF, M_WAITOK | M_ZERO));
		memset(&model, 0, sizeof(model));
		model.mpt = mpt;
		mpt->dev = dev;
		mpt->verbose = MPT_PRT_WARN;
		mpt->pci_st = I386_BUS_SPACE_SIM_MEM;
		mpt->pci_sh = MODEL_BASE;
		mpt->request = static_cast<uint8_t *>(malloc(MPT_REQ_MEM_SIZE, M_DEVBUF, M_WAITOK | M_ZERO));
		mpt->request_phys = REQ_PHYS;
		mpt->reply = static_cast<uint8_t *>(malloc(MPT_REPLY_AREA, M_DEVBUF, M_WAITOK | M_ZERO));
		mpt->reply_phys = REPLY_PHYS;
		mpt->request_pool = static_cast<struct mpt_request *>(
		    malloc(MPT_MAX_REQUESTS * sizeof(struct mpt_request), M_DEVBUF, M_WAITOK | M_ZERO));
		for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
			struct mpt_request *r = &mpt->request_pool[i];
			r->index = (uint16_t)i;
			r->req_vbuf = mpt->request + i * MPT_REQUEST_AREA;
			r->req_pbuf = REQ_PHYS + i * MPT_REQUEST_AREA;
			r->sense_vbuf = static_cast<uint8_t *>(r->req_vbuf) + MPT_SENSE_OFFSET;
			r->sense_pbuf = r->req_pbuf + MPT_SENSE_OFFSET;
		}
		for (int i = 0; i < NREPLY; i++)
			model.frees[model.ftail++] = REPLY_PHYS + i * MPT_REPLY_SIZE;
		mpt_pool_init(mpt);
		mpt_tgt_resources_init(mpt);
		TAILQ_INIT(&mpt->request_timeout_list);
		mpt->request_frame_size = 32;
		mpt->is_fc = 1;
		mpt->role = MPT_ROLE_TARGET;
		mpt->max_tgtcmds = 8;
		mpt->max_seg_cnt = 64;
		mpt->scsi_tgt_handler_id = MPT_HANDLER_ID_NONE;
		if (bus_sim_register(SYS_RES_MEMORY, MODEL_BASE, 0x100, &model_ops, nullptr,
				     nullptr) != 0)
			return;
		if (mpt_register_handler(mpt, 0, mpt_scsi_tgt_reply_handler,
					 &mpt->scsi_tgt_handler_id) != 0 ||
		    mpt_register_handler(mpt, 0, mpt_fc_els_reply_handler, &fc_els_handler_id) != 0)
			return;
		struct cam_devq *devq = cam_simq_alloc(16);
		if (devq == nullptr)
			return;
		mpt->sim = cam_sim_alloc(mpt_action, mpt_poll, "mpt", mpt, 9, 1, 16, devq);
		if (mpt->sim == nullptr || xpt_bus_register(mpt->sim, 0) != 0)
			return;
		if (xpt_create_path(&path, nullptr, cam_sim_path(mpt->sim), 0, 3) != CAM_REQ_CMP)
			return;
		ok = true;
	}
	~Rig()
	{
		if (mpt == nullptr)
			return;
		mpt_tgt_flush_resources(mpt);
		run_completions();
		if (path != nullptr)
			xpt_free_path(path);
		if (mpt->sim != nullptr) {
			xpt_bus_deregister(cam_sim_path(mpt->sim));
			cam_sim_free(mpt->sim, 1);
		}
		if (mpt->scsi_tgt_handler_id != MPT_HANDLER_ID_NONE)
			mpt_deregister_handler(mpt, 0, mpt_scsi_tgt_reply_handler,
					       mpt->scsi_tgt_handler_id);
		if (fc_els_handler_id != MPT_HANDLER_ID_NONE)
			mpt_deregister_handler(mpt, 0, mpt_fc_els_reply_handler, fc_els_handler_id);
		fc_els_handler_id = MPT_HANDLER_ID_NONE;
		bus_sim_unregister(SYS_RES_MEMORY, MODEL_BASE);
		free(mpt->tgt_cmd_ptrs, M_DEVBUF);
		free(mpt->request_pool, M_DEVBUF);
		free(mpt->reply, M_DEVBUF);
		free(mpt->request, M_DEVBUF);
		free(mpt, M_DEVBUF);
		device_delete_child(root_bus, dev);
	}
};

} // namespace

KTEST(mpttgt_scripted_ioc_through_cam)
{
	static union ccb en, atio, ctio, inot, ack;
	mtx_lock(&Giant);
	{
		Rig rig;
		struct mpt_softc *mpt = rig.mpt;
		KT_REQUIRE(rig.ok);
		mpt->mpt_locked = 1;
		KT_CHECK_EQ(mpt_add_target_commands(mpt), 8);
		KT_CHECK_EQ(model.posts, 8);
		for (int i = 0; i < 8; i++)
			address_reply(0x0A, mpt->tgt_cmd_ptrs[i]->index | mpt->scsi_tgt_handler_id);
		mpt_intr(mpt);
		for (int i = 0; i < 8; i++)
			KT_CHECK_EQ(mpt_tgt_state(mpt, mpt->tgt_cmd_ptrs[i])->state,
				    (uint32_t)TGT_STATE_LOADED);

		// Nobody serves LUN 5: the no-device data, good status, the
		// buffer posted again.
		static const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
		command(0, 5, inquiry, 6, 36, 0);
		KT_CHECK_EQ(model.msgs, 2);
		KT_CHECK_EQ(model.last[0][3], 0x0C);
		KT_CHECK_EQ(fcp_status(), 0u);
		KT_CHECK_EQ(model.posts, 9);

		// LUN 3 enabled (a link reset), a command handed to its
		// accept-target-I/O CCB.
		mpt->mpt_locked = 0;
		setup(&en, rig.path, XPT_TARGET_LUN_ENABLE);
		en.cel.enable = 1;
		xpt_action(&en);
		KT_CHECK_EQ(en.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
		mpt_intr(mpt); // the link reset's answer
		setup(&atio, rig.path, XPT_TARGET_ACCEPT);
		completed = 0;
		xpt_action(&atio);
		static const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0};
		command(1, 3, read10, 10, 512, 0);
		KT_CHECK_EQ(completed, 1);
		KT_CHECK_EQ(atio.ccb_h.status, CAM_CDB_RECVD);
		KT_CHECK_EQ(atio.atio.cdb_len, 10);
		KT_CHECK_EQ(atio.atio.init_id, 0x12u);
		KT_CHECK_EQ(atio.atio.tag_id >> 18, 1u);

		// Continue target I/O through the device queue: 512 bytes to
		// the initiator, then good status; the buffer goes back.
		setup(&ctio, rig.path, XPT_TARGET_CONTINUE);
		ctio.ccb_h.flags = CAM_DIR_IN | CAM_DATA_PHYS | CAM_SEND_STATUS;
		ctio.csio.tag_id = atio.atio.tag_id;
		ctio.csio.data_ptr = reinterpret_cast<uint8_t *>((uintptr_t)0x12340000);
		ctio.csio.dxfer_len = 512;
		int msgs = model.msgs;
		xpt_action(&ctio);
		KT_CHECK_EQ(model.msgs, msgs + 1);
		KT_CHECK_EQ(model.last[0][3], 0x0B);
		KT_CHECK_EQ(mpt_rd4(model.last[0], 28), 512u);
		KT_CHECK_EQ(mpt_rd4(model.last[0], 32), 0xD5000000u | 512);
		KT_CHECK_EQ(mpt_rd4(model.last[0], 36), 0x12340000u);
		mpt_intr(mpt); // data done: the status goes out
		KT_CHECK_EQ(model.msgs, msgs + 2);
		KT_CHECK_EQ(model.last[0][3], 0x0C);
		KT_CHECK_EQ(fcp_status(), 0u);
		mpt_intr(mpt); // status done
		run_completions();
		KT_CHECK_EQ(completed, 2);
		KT_CHECK_EQ(ctio.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
		KT_CHECK_EQ(model.posts, 10);

		// A target reset to an immediate-notify CCB, acknowledged: good
		// status for it and the notify armed again.
		setup(&inot, rig.path, XPT_TARGET_NOTIFY);
		xpt_action(&inot);
		command(2, 3, nullptr, 0, 0, 0x20);
		KT_CHECK_EQ(completed, 3);
		KT_CHECK_EQ(inot.ccb_h.status, 0x76u);
		KT_CHECK_EQ(inot.cin.message_args[0], 0x0C);
		setup(&ack, rig.path, XPT_TARGET_NOTIFY_ACK);
		ack.cna.tag_id = inot.cin.tag_id;
		xpt_action(&ack);
		KT_CHECK_EQ(ack.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
		KT_CHECK_EQ(fcp_status(), 0u);
		mpt_intr(mpt);
		KT_CHECK_EQ(model.posts, 11);
		KT_CHECK_EQ(inot.ccb_h.status, (uint32_t)(CAM_REQ_INPROG | CAM_SIM_QUEUED));
		en.cel.enable = 0;
		xpt_action(&en);
		mpt_intr(mpt);
		mpt->mpt_locked = 0;
	}
	mtx_unlock(&Giant);
}
