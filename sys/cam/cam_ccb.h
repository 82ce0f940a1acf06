/*
 * Lays out the request block that passes between peripheral drivers, the transport and the SIMs,
 * and pins its shape with static assertions. A request is a union ccb: func_code in the header
 * tells which body follows, and the bodies overlay one another behind that same header. The
 * outcome comes back in the header's status word, while some bodies carry a further status of
 * their own. The asserted offsets hold with 4-byte pointers, so a change that moves one of them
 * stops the build instead of shifting data under user programs.
 */
#pragma once
// The CAM control block: a 96-byte header and a 512-byte body chosen by the
// function code. User programs hand whole CCBs through the transport and
// pass nodes, so every offset here is fixed.

#include "cam/cam.h"
#include "sys/callout.h"
#include "sys/queue.h"
#include "sys/time.h"

#include <stddef.h>

struct cam_periph;
struct cam_sim;
struct xpt_path;

// Function codes: 0x100 queued (completed by xpt_done), 0x200 allowed
// from peripheral nodes, 0x400 transport node only, 0x800 device-queued.
#define XPT_FC_QUEUED 0x100
#define XPT_FC_USER_CCB 0x200
#define XPT_FC_XPT_ONLY 0x400
// Two bits, 0x900. Compare the masked value with the whole constant: 0x708 has the queued bit set
// but is not device-queued.
#define XPT_FC_DEV_QUEUED (0x800 | XPT_FC_QUEUED)

// Fixed width: a user CCB may carry any code in this word.
typedef enum : uint32_t {
	// The low byte numbers the function and the bits above it are the XPT_FC flags. 0x714 is
	// function 0x14 with transport-only 0x400, user 0x200 and queued 0x100.
	XPT_NOP = 0x000,
	XPT_SCSI_CMD = 0x901,
	XPT_GET_DEVICE = 0x002,
	XPT_PERIPH_LIST = 0x003,
	XPT_PATH_INFO = 0x004,
	XPT_REL_SIMQ = 0x005,
	XPT_SET_ASYNC = 0x006,
	XPT_DEBUG_CTL = 0x00a,
	XPT_BUS_STATS = 0x00b,
	XPT_DEVICE_STATS = 0x00c,
	XPT_ABORT_CCB = 0x010,
	XPT_RESET_BUS = 0x411,
	XPT_RESET_DEV = 0x912,
	XPT_ONE_LUN_SCAN = 0x714,
	XPT_GET_TRANSFER = 0x015,
	XPT_SET_TRANSFER = 0x016,
	XPT_GEOMETRY = 0x017,
	XPT_WHOLE_BUS_SCAN = 0x708,
	XPT_MATCH_DEVICES = 0x409,
	XPT_ENGINE_INFO = 0x420,
	XPT_ENGINE_RUN = 0x921,
	XPT_TARGET_LUN_ENABLE = 0x030,
	XPT_TARGET_CMD = 0x931,
	XPT_TARGET_ACCEPT = 0x332,
	XPT_TARGET_CONTINUE = 0x933,
	XPT_TARGET_NOTIFY = 0x334,
	XPT_TARGET_NOTIFY_ACK = 0x035,
} xpt_opcode;

// Request flags (header offset 68).
#define CAM_CDB_POINTER 0x1
#define CAM_DIS_AUTOSENSE 0x20
// Direction is a two-bit value, not two separate flags. CAM_DIR_NONE sets both bits, so testing
// CAM_DIR_IN alone is also true for a request without data; mask first, then compare.
#define CAM_DIR_MASK 0xC0
#define CAM_DIR_IN 0x40
#define CAM_DIR_OUT 0x80
#define CAM_DIR_NONE 0xC0
#define CAM_DEV_QFRZDIS 0x400
#define CAM_DEV_QFREEZE 0x800
#define CAM_HIGH_POWER 0x1000
#define CAM_SENSE_PTR 0x2000
#define CAM_SENSE_PHYS 0x4000
#define CAM_TAG_ACTION_VALID 0x8000
#define CAM_PASS_ERR_RECOVER 0x10000
#define CAM_DATA_PHYS 0x200000
#define CAM_CDB_PHYS 0x400000

struct ccb_hdr;
union ccb;

typedef void (*ccb_callback_t)(struct cam_periph *, union ccb *);

// One pair of pointers shared by three list styles. A link can serve one list at a time, and it
// must be removed with the same macro family that inserted it.
union ccb_link {
	TAILQ_ENTRY(ccb_hdr) tqe;
	LIST_ENTRY(ccb_hdr) le;
	SLIST_ENTRY(ccb_hdr) sle;
};
static_assert(sizeof(union ccb_link) == 8);

// Scratch space for the block's current owner, seen as a pointer, an integer or bytes. The views
// share storage, so writing one replaces the others.
union ccb_priv_entry {
	void *ptr;
	u_long field;
	uint8_t bytes[4];
};

// The scheduling words come first, so a queue that handles queue_pinfo entries can hold headers
// directly. Three separate links let one block sit on a transport, a SIM and a peripheral list at
// the same time.
struct ccb_hdr {
	struct queue_pinfo pinfo;
	union ccb_link xpt_links;    // free list, per-device active list
	union ccb_link sim_links;    // completion queue
	union ccb_link periph_links; // a peripheral's private queues
	uint32_t retry_count;
	ccb_callback_t cbfcnp;
	xpt_opcode func_code;
	// The low six bits hold a cam_status code and the bits above hold flags. 0x4c is
	// CAM_SCSI_STATUS_ERROR with CAM_DEV_QFRZN, so mask with CAM_STATUS_MASK before comparing.
	uint32_t status;
	struct xpt_path *path;
	path_id_t path_id;
	target_id_t target_id;
	lun_id_t target_lun;
	uint32_t flags;
	union ccb_priv_entry periph_priv[2];
	union ccb_priv_entry sim_priv[2];
	uint32_t timeout; // milliseconds
	struct callout_handle timeout_ch;
};
// Bodies start right after the header, so its size is the base of the body offsets asserted below.
static_assert(sizeof(struct ccb_hdr) == 96);
static_assert(offsetof(struct ccb_hdr, xpt_links) == 12);
static_assert(offsetof(struct ccb_hdr, sim_links) == 20);
static_assert(offsetof(struct ccb_hdr, periph_links) == 28);
static_assert(offsetof(struct ccb_hdr, retry_count) == 36);
static_assert(offsetof(struct ccb_hdr, cbfcnp) == 40);
static_assert(offsetof(struct ccb_hdr, func_code) == 44);
static_assert(offsetof(struct ccb_hdr, status) == 48);
static_assert(offsetof(struct ccb_hdr, path) == 52);
static_assert(offsetof(struct ccb_hdr, path_id) == 56);
static_assert(offsetof(struct ccb_hdr, target_id) == 60);
static_assert(offsetof(struct ccb_hdr, target_lun) == 64);
static_assert(offsetof(struct ccb_hdr, flags) == 68);
static_assert(offsetof(struct ccb_hdr, periph_priv) == 72);
static_assert(offsetof(struct ccb_hdr, sim_priv) == 80);
static_assert(offsetof(struct ccb_hdr, timeout) == 88);
static_assert(offsetof(struct ccb_hdr, timeout_ch) == 92);

// Part of the layout: in ccb_scsiio the sense bytes start at 112, so this size puts sense_len at
// 144.
#define SSD_FULL_SIZE 32
#define IOCDBLEN 16

struct scsi_sense_data {
	uint8_t bytes[SSD_FULL_SIZE];
};

// The command bytes inline, or a pointer to them. The union does not record which form is in use;
// CAM_CDB_POINTER in the header flags does. A command longer than IOCDBLEN needs the pointer form.
union cdb_t {
	uint8_t *cdb_ptr;
	uint8_t cdb_bytes[IOCDBLEN];
};

// SCSI queue-tag messages.
#define MSG_SIMPLE_Q_TAG 0x20
#define MSG_HEAD_OF_Q_TAG 0x21
#define MSG_ORDERED_Q_TAG 0x22

// Body of a SCSI command: the data buffer, the command bytes, and room for the SCSI status and
// sense data that come back.
struct ccb_scsiio {
	struct ccb_hdr ccb_h;
	union ccb *next_ccb;
	uint8_t *req_map;
	uint8_t *data_ptr;
	uint32_t dxfer_len;
	struct scsi_sense_data sense_data;
	uint8_t sense_len;
	uint8_t cdb_len;
	uint16_t sglist_cnt;
	uint8_t scsi_status;
	uint8_t sense_resid;
	// Fills offsets 150 and 151 so that resid falls on 152.
	uint16_t pad0;
	// Bytes of dxfer_len that were not transferred.
	uint32_t resid;
	union cdb_t cdb_io;
	uint8_t *msg_ptr;
	uint16_t msg_len;
	uint8_t tag_action;
	uint8_t pad1;
	uint32_t tag_id;
	uint32_t init_id;
};
static_assert(offsetof(struct ccb_scsiio, data_ptr) == 104);
static_assert(offsetof(struct ccb_scsiio, dxfer_len) == 108);
static_assert(offsetof(struct ccb_scsiio, sense_data) == 112);
static_assert(offsetof(struct ccb_scsiio, sense_len) == 144);
static_assert(offsetof(struct ccb_scsiio, cdb_len) == 145);
static_assert(offsetof(struct ccb_scsiio, scsi_status) == 148);
static_assert(offsetof(struct ccb_scsiio, sense_resid) == 149);
static_assert(offsetof(struct ccb_scsiio, resid) == 152);
static_assert(offsetof(struct ccb_scsiio, cdb_io) == 156);
static_assert(offsetof(struct ccb_scsiio, tag_action) == 178);

#define CAM_SERIAL_NUM_MAX 252 // stored bytes; the field keeps a NUL after them

// Fills the whole body: 256 inquiry bytes, 253 serial bytes, one length byte and two of padding
// make 512. Nothing can be added here without growing the union.
struct ccb_getdev {
	struct ccb_hdr ccb_h;
	uint8_t inq_data[256];
	uint8_t serial_num[253];
	uint8_t serial_num_len;
	uint8_t pad[2];
};
static_assert(offsetof(struct ccb_getdev, inq_data) == 96);
static_assert(offsetof(struct ccb_getdev, serial_num) == 352);
static_assert(offsetof(struct ccb_getdev, serial_num_len) == 605);

#define DEV_IDLEN 16

typedef enum {
	CAM_GDEVLIST_LAST_DEVICE = 0,
	CAM_GDEVLIST_LIST_CHANGED = 1,
	CAM_GDEVLIST_MORE_DEVS = 2,
	CAM_GDEVLIST_ERROR = 3,
} ccb_getdevlist_status_e;

// One step of a walk over the peripherals attached to a device. The caller sends back index and
// generation to get the next entry, and a changed generation shows that the list moved in between.
struct ccb_getdevlist {
	struct ccb_hdr ccb_h;
	char periph_name[DEV_IDLEN];
	uint32_t unit_number;
	uint32_t generation;
	uint32_t index;
	// Holds a ccb_getdevlist_status_e and is separate from the header's status, which tells
	// whether the request itself worked.
	uint32_t status;
};
static_assert(offsetof(struct ccb_getdevlist, periph_name) == 96);
static_assert(offsetof(struct ccb_getdevlist, unit_number) == 112);
static_assert(offsetof(struct ccb_getdevlist, generation) == 116);
static_assert(offsetof(struct ccb_getdevlist, index) == 120);
static_assert(offsetof(struct ccb_getdevlist, status) == 124);

// Adapter abilities (hba_inquiry) and flags (hba_misc).
#define PI_TAG_ABLE 0x02
#define PI_SDTR_ABLE 0x10
#define PI_WIDE_16 0x20
#define PI_WIDE_32 0x40
// The union of the synchronous bit 0x10 and the wide bits 0x20 and 0x40. A nonzero result after
// masking means the adapter can negotiate at least one of them.
#define PI_NEGOTIATES 0x70
#define PIM_SEQSCAN 0x04
#define PIM_NO_6_BYTE 0x08
#define PIM_NOBUSRESET 0x10
#define PIM_NOINITIATOR 0x20

#define SIM_IDLEN 16
#define HBA_IDLEN 16

struct ccb_pathinq {
	struct ccb_hdr ccb_h;
	uint8_t version_num;
	uint8_t hba_inquiry;
	uint8_t target_sprt;
	uint8_t hba_misc;
	uint16_t hba_eng_cnt;
	// Fourteen bytes from offset 102 bring max_target to its aligned place at 116.
	uint8_t vuhba_flags[14];
	uint32_t max_target;
	uint32_t max_lun;
	uint32_t async_flags;
	path_id_t hpath_id;
	target_id_t initiator_id;
	char sim_vid[SIM_IDLEN];
	char hba_vid[HBA_IDLEN];
	char dev_name[DEV_IDLEN];
	uint32_t unit_number;
	uint32_t bus_id;
	uint32_t base_transfer_speed;
};
static_assert(offsetof(struct ccb_pathinq, hba_inquiry) == 97);
static_assert(offsetof(struct ccb_pathinq, hba_misc) == 99);
static_assert(offsetof(struct ccb_pathinq, max_target) == 116);
static_assert(offsetof(struct ccb_pathinq, max_lun) == 120);
static_assert(offsetof(struct ccb_pathinq, initiator_id) == 132);
static_assert(offsetof(struct ccb_pathinq, sim_vid) == 136);
static_assert(offsetof(struct ccb_pathinq, hba_vid) == 152);
static_assert(offsetof(struct ccb_pathinq, dev_name) == 168);
static_assert(offsetof(struct ccb_pathinq, unit_number) == 184);
static_assert(offsetof(struct ccb_pathinq, bus_id) == 188);
static_assert(offsetof(struct ccb_pathinq, base_transfer_speed) == 192);

// Release flags of XPT_REL_SIMQ.
#define RELSIM_ADJUST_OPENINGS 0x1
#define RELSIM_RELEASE_AFTER_TIMEOUT 0x2
#define RELSIM_RELEASE_AFTER_CMDCMPLT 0x4
#define RELSIM_RELEASE_AFTER_QEMPTY 0x8

// release_flags says which arguments count: openings goes with RELSIM_ADJUST_OPENINGS and
// release_timeout with RELSIM_RELEASE_AFTER_TIMEOUT.
struct ccb_relsim {
	struct ccb_hdr ccb_h;
	uint32_t release_flags;
	uint32_t openings;
	uint32_t release_timeout;
	uint32_t qfrozen_cnt;
};
static_assert(offsetof(struct ccb_relsim, qfrozen_cnt) == 108);

// A function type, not a pointer type like ccb_callback_t, which is why the field in ccb_setasync
// is declared with a star.
typedef void ac_callback_t(void *softc, uint32_t code, struct xpt_path *path, void *args);

// Async events.
typedef enum {
	// Each event has a bit of its own, so event_enable can join several: 0x180 asks for both found
	// and lost devices.
	ev_bus_reset = 0x001,
	ev_device_reset = 0x010,
	ev_path_registered = 0x020,
	ev_path_deregistered = 0x040,
	ev_found_device = 0x080,
	ev_lost_device = 0x100,
	ev_transfer_negotiation = 0x200,
	ev_inquiry_changed = 0x400,
} ac_code;

struct ccb_setasync {
	struct ccb_hdr ccb_h;
	uint32_t event_enable;
	ac_callback_t *callback;
	void *callback_arg;
};
static_assert(offsetof(struct ccb_setasync, callback_arg) == 104);

// Transfer settings: valid mask and flags.
#define CCB_TRANS_SYNC_RATE_VALID 0x1
#define CCB_TRANS_SYNC_OFFSET_VALID 0x2
#define CCB_TRANS_BUS_WIDTH_VALID 0x4
#define CCB_TRANS_DISC_VALID 0x8
#define CCB_TRANS_TQ_VALID 0x10
// From here to CCB_TRANS_TAG_ENB the bits belong in flags, while the _VALID bits above belong in
// valid. The numbers overlap: 0x4 means bus width in one word and disconnection in the other.
#define CCB_TRANS_CURRENT_SETTINGS 0x1
#define CCB_TRANS_USER_SETTINGS 0x2
#define CCB_TRANS_DISC_ENB 0x4
#define CCB_TRANS_TAG_ENB 0x8
// The width codes are powers of two over 8 bits: 8 << code gives 8, 16 and 32.
#define MSG_EXT_WDTR_BUS_8_BIT 0
#define MSG_EXT_WDTR_BUS_16_BIT 1
#define MSG_EXT_WDTR_BUS_32_BIT 2

// A field or enable flag has meaning only if its bit in valid is set; CCB_TRANS_DISC_VALID covers
// CCB_TRANS_DISC_ENB and CCB_TRANS_TQ_VALID covers CCB_TRANS_TAG_ENB.
struct ccb_trans_settings {
	struct ccb_hdr ccb_h;
	uint32_t valid;
	uint32_t flags;
	uint32_t sync_period;
	uint32_t sync_offset;
	uint32_t bus_width;
};
static_assert(offsetof(struct ccb_trans_settings, bus_width) == 112);

// block_size and volume_size, the latter counted in blocks, go in; cam_calc_geometry fills in the
// rest. heads and secs_per_track are single bytes, so 255 is the largest value either can report.
struct ccb_calc_geometry {
	struct ccb_hdr ccb_h;
	uint32_t block_size;
	uint32_t cylinders;
	uint64_t volume_size;
	uint8_t heads;
	uint8_t secs_per_track;
};
static_assert(offsetof(struct ccb_calc_geometry, volume_size) == 104);
static_assert(offsetof(struct ccb_calc_geometry, heads) == 112);
static_assert(offsetof(struct ccb_calc_geometry, secs_per_track) == 113);

struct ccb_getdevstats {
	struct ccb_hdr ccb_h;
	int dev_openings;
	int dev_active;
	int devq_openings;
	int devq_queued;
	int held;
	int maxtags;
	int mintags;
	struct timeval last_reset;
};
static_assert(offsetof(struct ccb_getdevstats, last_reset) == 124);

struct ccb_pathstats {
	struct ccb_hdr ccb_h;
	struct timeval last_reset;
};
static_assert(offsetof(struct ccb_pathstats, last_reset) == 96);

struct ccb_abort {
	struct ccb_hdr ccb_h;
	union ccb *abort_ccb;
};
static_assert(offsetof(struct ccb_abort, abort_ccb) == 96);

#define CAM_EXPECT_INQ_CHANGE 0x1

// CAM_EXPECT_INQ_CHANGE goes in this flags word at offset 96, not in the header's flags at 68.
struct ccb_rescan {
	struct ccb_hdr ccb_h;
	uint32_t flags;
};
static_assert(offsetof(struct ccb_rescan, flags) == 96);

// Device-match patterns and results.
typedef enum {
	DEV_MATCH_PERIPH = 0,
	DEV_MATCH_DEVICE = 1,
	DEV_MATCH_BUS = 2,
} dev_match_type;

#define PERIPH_MATCH_PATH 0x1
#define PERIPH_MATCH_TARGET 0x2
#define PERIPH_MATCH_LUN 0x4
#define PERIPH_MATCH_NAME 0x8
#define PERIPH_MATCH_UNIT 0x10
// All five bits above joined; a new periph criterion has to be added here as well.
#define PERIPH_MATCH_ANY 0x1f

struct periph_match_pattern {
	char periph_name[DEV_IDLEN];
	uint32_t unit_number;
	path_id_t path_id;
	target_id_t target_id;
	lun_id_t target_lun;
	uint32_t flags;
};

#define SID_VENDOR_SIZE 8
#define SID_PRODUCT_SIZE 16
#define SID_REVISION_SIZE 4

// Each string has one byte more than its inquiry field, for the NUL. With two type bytes that
// makes 2 + 9 + 17 + 5 = 33.
struct inline_inquiry_pattern {
	uint8_t type;
	uint8_t media_type;
	char vendor[SID_VENDOR_SIZE + 1];
	char product[SID_PRODUCT_SIZE + 1];
	char revision[SID_REVISION_SIZE + 1];
};
static_assert(sizeof(struct inline_inquiry_pattern) == 33);

#define DEV_MATCH_PATH 0x1
#define DEV_MATCH_TARGET 0x2
#define DEV_MATCH_LUN 0x4
#define DEV_MATCH_INQUIRY 0x8
#define DEV_MATCH_ANY 0xf

struct device_match_pattern {
	path_id_t path_id;
	target_id_t target_id;
	lun_id_t target_lun;
	struct inline_inquiry_pattern inq_pat;
	uint32_t flags;
};
// Three ids and the 33-byte pattern end at 45, and three bytes of alignment padding bring flags to
// 48.
static_assert(offsetof(struct device_match_pattern, flags) == 48);

#define BUS_MATCH_PATH 0x1
#define BUS_MATCH_NAME 0x2
#define BUS_MATCH_UNIT 0x4
#define BUS_MATCH_BUS_ID 0x8
#define BUS_MATCH_ANY 0xf

struct bus_match_pattern {
	path_id_t path_id;
	char dev_name[DEV_IDLEN];
	uint32_t unit_number;
	uint32_t bus_id;
	uint32_t flags;
};
static_assert(offsetof(struct bus_match_pattern, flags) == 28);

// type holds a dev_match_type and selects the union member. The device pattern is the largest at
// 52 bytes, which with type gives 56 and sets the stride of a pattern array.
struct dev_match_pattern {
	uint32_t type;
	union {
		struct periph_match_pattern periph_pattern;
		struct device_match_pattern device_pattern;
		struct bus_match_pattern bus_pattern;
	} pattern;
};
static_assert(sizeof(struct dev_match_pattern) == 56);
static_assert(offsetof(struct dev_match_pattern, pattern) == 4);

struct periph_match_result {
	char periph_name[DEV_IDLEN];
	uint32_t unit_number;
	path_id_t path_id;
	target_id_t target_id;
	lun_id_t target_lun;
};

#define DEV_RESULT_UNCONFIGURED 0x1

struct device_match_result {
	path_id_t path_id;
	target_id_t target_id;
	lun_id_t target_lun;
	uint8_t inq_data[256];
	uint32_t flags;
};

struct bus_match_result {
	path_id_t path_id;
	char dev_name[DEV_IDLEN];
	uint32_t unit_number;
	uint32_t bus_id;
};

// Tagged in the same way as the pattern. The device result, with its 256 inquiry bytes, sets the
// size, so a short bus result takes 276 bytes too.
struct dev_match_result {
	uint32_t type;
	union {
		struct periph_match_result periph_result;
		struct device_match_result device_result;
		struct bus_match_result bus_result;
	} result;
};
static_assert(sizeof(struct dev_match_result) == 276);
static_assert(offsetof(struct dev_match_result, result.periph_result.target_lun) == 32);
static_assert(offsetof(struct dev_match_result, result.device_result.inq_data) == 16);
static_assert(offsetof(struct dev_match_result, result.device_result.flags) == 272);
static_assert(offsetof(struct dev_match_result, result.bus_result.bus_id) == 28);

// Close to ccb_getdevlist_status_e but not interchangeable: error is 4 here and 3 there.
typedef enum {
	CAM_DEV_MATCH_LAST = 0,
	CAM_DEV_MATCH_MORE = 1,
	CAM_DEV_MATCH_LIST_CHANGED = 2,
	CAM_DEV_MATCH_ERROR = 4,
} ccb_dev_match_status;

// Position types: the levels reached, and the walk.
#define CAM_DEV_POS_NONE 0x000
#define CAM_DEV_POS_BUS 0x001
#define CAM_DEV_POS_TARGET 0x002
#define CAM_DEV_POS_DEVICE 0x004
#define CAM_DEV_POS_PERIPH 0x008
#define CAM_DEV_POS_PDPTR 0x010
// Selects the kind of walk, while the low bits tell how deep it got. 0x107 is a CAM_DEV_POS_EDT
// walk that has reached a bus, target and device.
#define CAM_DEV_POS_TYPEMASK 0xf00
#define CAM_DEV_POS_EDT 0x100
#define CAM_DEV_POS_PDRV 0x200

// These four values are indexes into ccb_dev_position.generations, not bits.
#define CAM_BUS_GENERATION 0x00
#define CAM_TARGET_GENERATION 0x01
#define CAM_DEV_GENERATION 0x02
#define CAM_PERIPH_GENERATION 0x03

struct ccb_dm_cookie {
	void *bus;
	void *target;
	void *device;
	void *periph;
	void *pdrv;
};

// Where a match walk stopped. A caller whose result buffer filled up passes it back unchanged to
// continue, and the generations reveal whether a list changed meanwhile.
struct ccb_dev_position {
	uint32_t generations[4];
	uint32_t position_type;
	struct ccb_dm_cookie cookie;
};

// Patterns and results live in separate buffers that this body points to. The buffer lengths are
// in bytes and the num_ fields count entries, so a match buffer of 2760 bytes holds 10 results of
// 276.
struct ccb_dev_match {
	struct ccb_hdr ccb_h;
	uint32_t status;
	uint32_t num_patterns;
	uint32_t pattern_buf_len;
	struct dev_match_pattern *patterns;
	uint32_t num_matches;
	uint32_t match_buf_len;
	struct dev_match_result *matches;
	struct ccb_dev_position pos;
};
static_assert(offsetof(struct ccb_dev_match, num_patterns) == 100);
static_assert(offsetof(struct ccb_dev_match, pattern_buf_len) == 104);
static_assert(offsetof(struct ccb_dev_match, patterns) == 108);
static_assert(offsetof(struct ccb_dev_match, num_matches) == 112);
static_assert(offsetof(struct ccb_dev_match, match_buf_len) == 116);
static_assert(offsetof(struct ccb_dev_match, matches) == 120);
static_assert(offsetof(struct ccb_dev_match, pos.position_type) == 140);
static_assert(offsetof(struct ccb_dev_match, pos.cookie) == 144);
static_assert(offsetof(struct ccb_dev_match, pos.cookie.pdrv) == 160);

// Target mode: a LUN enabled or disabled, a command received (accept
// target I/O), a task-management event (immediate notify) and its
// acknowledgement. A continue-target-I/O request is a SCSI I/O body whose
// tag names the command and whose flags may ask for status and sense.
#define CAM_SEND_SENSE 0x08000000
#define CAM_SEND_STATUS 0x40000000
// The same value as CAM_SEND_STATUS but for another word: that one is a request in flags, this one
// a report in status.
#define CAM_SENT_SENSE 0x40000000 // status word: the sense went out

struct ccb_en_lun {
	struct ccb_hdr ccb_h;
	uint16_t grp6_len;
	uint16_t grp7_len;
	uint8_t enable;
};
static_assert(offsetof(struct ccb_en_lun, enable) == 100);

// Has an 8-bit flags field of its own at offset 97, distinct from ccb_h.flags. tag_id is what a
// later continue request repeats to name this command.
struct ccb_accept_tio {
	struct ccb_hdr ccb_h;
	uint8_t cdb_len;
	uint8_t flags;
	uint8_t tag_action;
	uint8_t sense_len;
	uint32_t tag_id;
	uint32_t init_id;
	union cdb_t cdb_io;
	struct scsi_sense_data sense_data;
};
static_assert(offsetof(struct ccb_accept_tio, tag_id) == 100);
static_assert(offsetof(struct ccb_accept_tio, init_id) == 104);
static_assert(offsetof(struct ccb_accept_tio, cdb_io) == 108);
static_assert(offsetof(struct ccb_accept_tio, sense_data) == 124);

struct ccb_immed_notify {
	struct ccb_hdr ccb_h;
	uint32_t initiator_id;
	uint32_t tag_id; // what an acknowledgement names
	// Seven bytes here and the one of sense_len make eight, which puts sense_data at 112.
	uint8_t message_args[7];
	uint8_t sense_len;
	struct scsi_sense_data sense_data;
};
static_assert(offsetof(struct ccb_immed_notify, message_args) == 104);
static_assert(offsetof(struct ccb_immed_notify, sense_len) == 111);
static_assert(offsetof(struct ccb_immed_notify, sense_data) == 112);

struct ccb_notify_ack {
	struct ccb_hdr ccb_h;
	uint32_t tag_id; // the immediate notify's
	uint8_t event;
};
static_assert(offsetof(struct ccb_notify_ack, event) == 100);

// Every structure member begins with ccb_h, so the header can be read through any of them before
// the function code is known.
union ccb {
	struct ccb_hdr ccb_h;
	struct ccb_scsiio csio;
	struct ccb_getdev cgd;
	struct ccb_getdevlist cgdl;
	struct ccb_pathinq cpi;
	struct ccb_relsim crs;
	struct ccb_setasync csa;
	struct ccb_trans_settings cts;
	struct ccb_calc_geometry ccg;
	struct ccb_getdevstats cgds;
	struct ccb_pathstats cpis;
	struct ccb_abort cab;
	struct ccb_rescan crcn;
	struct ccb_dev_match cdm;
	struct ccb_en_lun cel;
	struct ccb_accept_tio atio;
	struct ccb_immed_notify cin;
	struct ccb_notify_ack cna;
	// Fixes the size at 96 + 512 bytes whatever the largest body is. A body beyond 512 bytes would
	// enlarge the union and trip the assertion below.
	uint8_t whole[608];
};
static_assert(sizeof(union ccb) == 608);
