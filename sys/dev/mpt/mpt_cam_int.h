#pragma once
// What the CAM personality's files share: the SCSI I/O path, recovery and
// the handler ids.

#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_sgl.h"
#include "cam/cam.h"

// CCB flags and codes the adapter reads that CAM's header leaves out.
#ifndef CAM_SCATTER_VALID
#define CAM_SCATTER_VALID 0x10
#endif
#ifndef CAM_DIS_DISCONNECT
#define CAM_DIS_DISCONNECT 0x20000
#endif
#ifndef CAM_SG_LIST_PHYS
#define CAM_SG_LIST_PHYS 0x40000
#endif
#ifndef CAM_TIME_INFINITY
#define CAM_TIME_INFINITY 0xFFFFFFFFu
#endif
#ifndef MSG_ACA_TASK
#define MSG_ACA_TASK 0x24
#endif

#define MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK 1
#define MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET 3
#define MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS 4
#define MPI_SCSITASKMGMT_MSGFLAGS_LIP_RESET_OPTION 0x02
#define MPT_TMF_SIZE 52

union ccb;

extern "C" {
extern uint32_t scsi_io_handler_id;
extern uint32_t scsi_tmf_handler_id;

// Hands a CCB back to CAM with mpt_locked clear around the call.
void mpt_cam_done(struct mpt_softc *mpt, union ccb *ccb);

void mpt_start(struct cam_sim *sim, union ccb *ccb);
void mpt_map_ccb_data(struct mpt_softc *mpt, struct mpt_request *req, union ccb *ccb);
void mpt_execute_req(void *arg, bus_dma_segment_t *segs, int nseg, int error);
// mpt_execute_req's steps for a Target Assist: its command back in CAM
// (the request is about to be freed), or moving data.
void mpt_tgt_assist_undo(struct mpt_softc *mpt, struct mpt_request *req);
void mpt_tgt_assist_posted(struct mpt_softc *mpt, struct mpt_request *req);
int mpt_scsi_reply_frame_handler(struct mpt_softc *mpt, struct mpt_request *req,
				 void *reply_frame);

int mpt_spawn_recovery_thread(struct mpt_softc *mpt);
void mpt_terminate_recovery_thread(struct mpt_softc *mpt);
void mpt_timeout(void *arg);
void mpt_recovery_thread(void *arg);
void mpt_recover_commands(struct mpt_softc *mpt);
int mpt_scsi_send_tmf(struct mpt_softc *mpt, u_int type, u_int flags, u_int channel,
		      u_int target, u_int lun, u_int abort_ctx, int sleep_ok);
int mpt_bus_reset(struct mpt_softc *mpt, target_id_t tgt, lun_id_t lun, int sleep_ok);

// Fibre Channel link services (mpt_cam_els.cc).
extern uint32_t fc_els_handler_id;
int mpt_add_els_buffers(struct mpt_softc *mpt);
void mpt_fc_post_els(struct mpt_softc *mpt, struct mpt_request *req, int ioindex);
void mpt_fc_els_send_response(struct mpt_softc *mpt, struct mpt_request *req, const void *reply,
			      uint8_t length);
int mpt_fc_els_reply_handler(struct mpt_softc *mpt, struct mpt_request *req, uint32_t reply_desc,
			     void *reply_frame);
int mpt_fc_reset_link(struct mpt_softc *mpt, int dowait);
int mpt_abort_target_cmd(struct mpt_softc *mpt, struct mpt_request *cmd_req);
}

// Target mode (mpt_cam_tgt.cc). A command buffer's state lives in the last
// bytes of its request frame.
enum {
	TGT_STATE_NIL = 0,
	TGT_STATE_LOADING = 1,
	TGT_STATE_LOADED = 2,
	TGT_STATE_IN_CAM = 3,
	TGT_STATE_SETTING_UP_FOR_DATA = 4,
	TGT_STATE_MOVING_DATA = 5,
	TGT_STATE_MOVING_DATA_AND_STATUS = 6,
	TGT_STATE_SENDING_STATUS = 7,
};
// The roles the port runs with (the NVRAM's once chosen).
static inline uint32_t mpt_cam_role(const struct mpt_softc *mpt)
{
	return mpt->use_cfg_role ? mpt->cfg_role : mpt->role;
}
struct mpt_tgt_state {
	uint32_t reply_desc;
	uint32_t resid;
	uint32_t bytes_xfered;
	union ccb *ccb;
	struct mpt_request *req;
	uint32_t local_nxfers; // bit 0 is_local, bits 31..1 nxfers
	uint32_t tag_id;
	uint32_t state;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct mpt_tgt_state) == 32);
#endif
// A command buffer's state, in the last bytes of its request frame.
static inline struct mpt_tgt_state *mpt_tgt_state(struct mpt_softc *mpt, struct mpt_request *req)
{
	return reinterpret_cast<struct mpt_tgt_state *>(static_cast<uint8_t *>(req->req_vbuf) +
							 (uint32_t)mpt->request_frame_size * 4 -
							 sizeof(struct mpt_tgt_state));
}
// The command buffer a Target Assist or Status Send works for, by the
// reply word it carries, if the buffer still holds it.
static inline struct mpt_request *mpt_tgt_owning_buffer(struct mpt_softc *mpt,
							 struct mpt_request *req)
{
	uint32_t idx = mpt_rd4(req->req_vbuf, 12) & 0x3FFF;
	if (mpt->tgt_cmd_ptrs == nullptr || idx >= (uint32_t)mpt->tgt_cmds_allocated)
		return nullptr;
	struct mpt_request *buf = mpt->tgt_cmd_ptrs[idx];
	if (buf == nullptr || mpt_tgt_state(mpt, buf)->req != req)
		return nullptr;
	return buf;
}
extern "C" {
uint32_t mpt_tgt_tag(struct mpt_softc *mpt, struct mpt_request *req, uint32_t ioindex);
void mpt_post_target_command(struct mpt_softc *mpt, struct mpt_request *req, int ioindex);
int mpt_add_target_commands(struct mpt_softc *mpt);
int mpt_cam_repost_buffers(struct mpt_softc *mpt);
int mpt_scsi_tgt_reply_handler(struct mpt_softc *mpt, struct mpt_request *req, uint32_t reply_desc,
			       void *reply_frame);
int mpt_abort_target_ccb(struct mpt_softc *mpt, union ccb *ccb);
void mpt_tgt_flush_resources(struct mpt_softc *mpt);
int mpt_enable_lun(struct mpt_softc *mpt, target_id_t tgt, lun_id_t lun);
int mpt_disable_lun(struct mpt_softc *mpt, target_id_t tgt, lun_id_t lun);
// An accept-target-I/O, immediate-notify or notify-acknowledge CCB from
// the action routine: 1 when it is to be completed now.
int mpt_tgt_queue_ccb(struct mpt_softc *mpt, union ccb *ccb);
void mpt_target_start_io(struct mpt_softc *mpt, union ccb *ccb);
void mpt_scsi_tgt_atio(struct mpt_softc *mpt, struct mpt_request *req, uint32_t reply_desc);
void mpt_scsi_tgt_tsk_mgmt(struct mpt_softc *mpt, struct mpt_request *req, int fc,
			   struct mpt_tgt_resource *res, uint32_t init_id);
void mpt_scsi_tgt_local(struct mpt_softc *mpt, struct mpt_request *req, lun_id_t lun,
			int send, const uint8_t *data, size_t length);
void mpt_scsi_tgt_status(struct mpt_softc *mpt, union ccb *ccb, struct mpt_request *cmd_req,
			 uint8_t status, const uint8_t *sense_data);
void mpt_tgt_dump_req_state(struct mpt_softc *mpt, struct mpt_request *req);
void mpt_tgt_dump_tgt_state(struct mpt_softc *mpt, struct mpt_request *req);
}
