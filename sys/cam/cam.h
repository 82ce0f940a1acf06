#pragma once
// Identifiers, status codes and the small string helpers shared by the
// transport, the SIMs and the peripheral drivers.

#include "sys/types.h"

typedef u_int path_id_t;
typedef u_int target_id_t;
typedef u_int lun_id_t;

#define CAM_XPT_PATH_ID ((path_id_t)~0)
#define CAM_BUS_WILDCARD ((path_id_t)~0)
#define CAM_TARGET_WILDCARD ((target_id_t)~0)
#define CAM_LUN_WILDCARD ((lun_id_t)~0)

// The scheduling words every queued entry starts with.
struct queue_pinfo {
	uint32_t priority;   // lower is more urgent
	uint32_t generation; // insertion stamp, breaks ties
	int index;           // 1-based heap slot, or one of the indexes below
};
static_assert(sizeof(struct queue_pinfo) == 12);

#define CAM_UNQUEUED_INDEX -1
#define CAM_ACTIVE_INDEX -2
#define CAM_DONEQ_INDEX -3

#define CAM_PRIORITY_NORMAL 1
#define CAM_PRIORITY_BOOKKEEPING 5
#define CAM_PRIORITY_NONE ((uint32_t)-1)

typedef enum {
	CAM_REQ_INPROG = 0x00,
	CAM_REQ_CMP = 0x01,
	CAM_REQ_ABORTED = 0x02,
	CAM_UA_ABORT = 0x03,
	CAM_REQ_CMP_ERR = 0x04,
	CAM_BUSY = 0x05,
	CAM_REQ_INVALID = 0x06,
	CAM_PATH_INVALID = 0x07,
	CAM_DEV_NOT_THERE = 0x08,
	CAM_UA_TERMIO = 0x09,
	CAM_SEL_TIMEOUT = 0x0a,
	CAM_CMD_TIMEOUT = 0x0b,
	CAM_SCSI_STATUS_ERROR = 0x0c,
	CAM_MSG_REJECT_REC = 0x0d,
	CAM_SCSI_BUS_RESET = 0x0e,
	CAM_UNCOR_PARITY = 0x0f,
	CAM_AUTOSENSE_FAIL = 0x10,
	CAM_NO_HBA = 0x11,
	CAM_DATA_RUN_ERR = 0x12,
	CAM_UNEXP_BUSFREE = 0x13,
	CAM_SEQUENCE_FAIL = 0x14,
	CAM_CCB_LEN_ERR = 0x15,
	CAM_PROVIDE_FAIL = 0x16,
	CAM_BDR_SENT = 0x17,
	CAM_REQ_TERMIO = 0x18,
	CAM_UNREC_HBA_ERROR = 0x19,
	CAM_REQ_TOO_BIG = 0x1a,
	CAM_REQUEUE_REQ = 0x1b,
	CAM_IDE = 0x33,
	CAM_RESRC_UNAVAIL = 0x34,
	CAM_UNACKED_EVENT = 0x35,
	CAM_MESSAGE_RECV = 0x36,
	CAM_INVALID_CDB = 0x37,
	CAM_LUN_INVALID = 0x38,
	CAM_TID_INVALID = 0x39,
	CAM_FUNC_NOTAVAIL = 0x3a,
	CAM_NO_NEXUS = 0x3b,
	CAM_IID_INVALID = 0x3c,
	CAM_CDB_RECVD = 0x3d,
	CAM_LUN_ALRDY_ENA = 0x3e,
	CAM_SCSI_BUSY = 0x3f,

	CAM_DEV_QFRZN = 0x40,      // the device queue was frozen by this request
	CAM_AUTOSNS_VALID = 0x80,  // sense data valid
	CAM_RELEASE_SIMQ = 0x100,  // release the SIM queue once on completion
	CAM_SIM_QUEUED = 0x200,    // the SIM has taken the request

	CAM_STATUS_MASK = 0x3f,
} cam_status;

struct cam_status_entry {
	cam_status status_code;
	const char *status_text;
};

// Flags of cam_error_string / cam_error_print.
#define CAM_ESF_COMMAND 0x1
#define CAM_ESF_CAM_STATUS 0x2
#define CAM_ESF_PROTO_STATUS 0x4
#define CAM_ESF_ALL 0x7
#define CAM_EPF_NONE 0
#define CAM_EPF_MINIMAL 1
#define CAM_EPF_NORMAL 2
#define CAM_EPF_ALL 3
#define CAM_EPF_LEVEL_MASK 0xf

union ccb;

__BEGIN_DECLS
extern const struct cam_status_entry cam_status_table[];
extern const int num_cam_status_entries;

const struct cam_status_entry *cam_fetch_status_entry(cam_status status);
void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen);
int cam_strmatch(const uint8_t *str, const uint8_t *pattern, int str_len);
typedef int (cam_quirkmatch_t)(void *key, void *row);
void *cam_quirkmatch(void *key, void *table, int count, int row_size,
		     cam_quirkmatch_t *compare);
char *cam_error_string(union ccb *ccb, char *str, int str_len, int string_flags,
		       int print_flags);
void cam_error_print(union ccb *ccb, int string_flags, int print_flags);
__END_DECLS
