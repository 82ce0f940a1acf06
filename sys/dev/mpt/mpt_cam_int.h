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
void mpt_execute_req(void *arg, bus_dma_segment_t *segs, int nseg, int error);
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
}
