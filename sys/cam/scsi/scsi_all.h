/*
 * Gives the SCSI layer and its peripheral drivers one set of command numbers, byte accessors,
 * builders and table layouts. A driver has a builder fill its ccb_scsiio, sends the CCB itself,
 * and then reads the reply through the SID_ and SSD_ macros. Those macros index raw bytes and
 * check no length, so the caller must know that the bytes arrived. For a failed command the sense
 * key and the additional codes select rows that pair a text with a packed recovery action, and
 * quirk rows are keyed by the inquiry data of a device.
 */
#pragma once
// SCSI command builders, the sense-key, additional-sense and operation-code
// tables with the recovery each asks for, the decoders that print a failed
// command, inquiry matching, rate conversions and the bus-settle delay.

#include "cam/cam_ccb.h"

// A quirk-table key: device type (255 any), media bits, and the
// cam_strmatch patterns of the identification strings.
struct scsi_inquiry_pattern {
	uint8_t type;
	uint8_t media_type;
	const char *vendor;
	const char *product;
	const char *revision;
};
// With 4-byte pointers the row is 2 bytes, 2 of padding and 3 pointers: 2 + 2 + 12 = 16. With
// another pointer size the first operand is true and nothing is checked.
static_assert(sizeof(void *) != 4 || sizeof(struct scsi_inquiry_pattern) == 16);
struct sbuf;

#define SSS_FLAG_PRINT_COMMAND 0x1

// Operation codes.
#define TEST_UNIT_READY 0x00
#define REQUEST_SENSE 0x03
#define READ_6 0x08
#define WRITE_6 0x0a
#define INQUIRY 0x12
#define MODE_SELECT_6 0x15
#define MODE_SENSE_6 0x1a
#define START_STOP_UNIT 0x1b
#define PREVENT_ALLOW 0x1e
#define READ_CAPACITY 0x25
#define READ_10 0x28
#define WRITE_10 0x2a
#define SYNCHRONIZE_CACHE 0x35
#define LOG_SELECT 0x4c
#define LOG_SENSE 0x4d
#define MODE_SELECT_10 0x55
#define MODE_SENSE_10 0x5a
#define READ_16 0x88
#define WRITE_16 0x8a
#define SERVICE_ACTION_IN 0x9e
#define REPORT_LUNS 0xa0
#define READ_12 0xa8
#define WRITE_12 0xaa
// Goes into byte 1 of a SERVICE_ACTION_IN CDB, where it selects READ CAPACITY (16); opcode 0x9e
// alone does not name a command.
#define SRC16_SERVICE_ACTION 0x10

#define SSS_START 0x01
#define SSS_LOEJ 0x02
// Has the value of SSS_START without a clash: in START STOP UNIT the immediate bit is in byte 1
// and the start bit in byte 4.
#define SSS_IMMED 0x01
#define PR_PREVENT 0x01
#define PR_ALLOW 0x00

#define SI_EVPD 0x01
#define SVPD_UNIT_SERIAL_NUMBER 0x80
#define SMS_PAGE_CTRL_CURRENT 0x00
#define SMS_CONTROL_MODE_PAGE 0x0a
#define SMS_DBD 0x08

#define SHORT_INQUIRY_LENGTH 36
#define SSD_MIN_SIZE 18

// SCSI status bytes.
#define SCSI_STATUS_OK 0x00
#define SCSI_STATUS_CHECK_COND 0x02
#define SCSI_STATUS_BUSY 0x08
#define SCSI_STATUS_QUEUE_FULL 0x28

// Inquiry bytes.
#define SID_TYPE(inq) ((inq)[0] & 0x1f)
// Byte 0 packs two fields: 0x7f gives qualifier 3 here and type 0x1f from SID_TYPE.
#define SID_QUAL(inq) (((inq)[0] & 0xe0) >> 5)
#define SID_IS_REMOVABLE(inq) (((inq)[1] & 0x80) != 0)
#define SID_ANSI_REV(inq) ((inq)[2] & 0x07)
// Counts the bytes after byte 4, so the full length is this plus 5: 31 stands for the 36 bytes of
// SHORT_INQUIRY_LENGTH.
#define SID_ADDITIONAL_LENGTH(inq) ((inq)[4])
#define SID_Sync 0x10
#define SID_WBus16 0x20
#define SID_WBus32 0x40
#define SID_CmdQue_BYTE7 0x02
#define SID_BQue 0x80
#define SID_SPI_CLOCK_DT 0x04
// Separate bits, so that one pattern can name both kinds of media with 0x3.
#define SIP_MEDIA_REMOVABLE 0x1
#define SIP_MEDIA_FIXED 0x2
// Cannot collide with a real type, since SID_TYPE yields 0 to 31.
#define T_ANY 255

// Sense bytes (fixed format).
#define SSD_CURRENT_ERROR 0x70
// Reports the failure of an earlier command, so its key must not be blamed on the command that
// returned it.
#define SSD_DEFERRED_ERROR 0x71
// Drops the top bit, SSD_ERRCODE_VALID, before a comparison: 0xf0 and 0x70 both give
// SSD_CURRENT_ERROR.
#define SSD_ERRCODE(sense) ((sense)[0] & 0x7f)
#define SSD_ERRCODE_VALID 0x80
#define SSD_ILI 0x20
#define SSD_SCS_VALID 0x80
// Masks off the flag bits that share byte 2: with SSD_ILI set, 0x25 still gives
// SSD_KEY_ILLEGAL_REQUEST.
#define SSD_KEY(sense) ((sense)[2] & 0x0f)
#define SSD_KEY_NO_SENSE 0x0
#define SSD_KEY_NOT_READY 0x2
#define SSD_KEY_RECOVERED_ERROR 0x1
#define SSD_KEY_MEDIUM_ERROR 0x3
#define SSD_KEY_HARDWARE_ERROR 0x4
#define SSD_KEY_ILLEGAL_REQUEST 0x5
#define SSD_KEY_UNIT_ATTENTION 0x6
#define SSD_KEY_DATA_PROTECT 0x7
#define SSD_KEY_BLANK_CHECK 0x8

// A recovery_action: errno in bits 0-7, modifiers, the action kind in
// bits 16-23.
typedef uint32_t scsi_sense_action;
// The kinds are numbers and not flags: SS_RETRY | SS_FAIL would read as SS_START. Mask with
// SS_MASK and compare for equality.
#define SS_NOP 0x000000
#define SS_RETRY 0x010000
#define SS_FAIL 0x020000
#define SS_START 0x030000
#define SS_TUR 0x040000
#define SS_REQSENSE 0x050000
#define SS_MASK 0xff0000
#define SS_ERRMASK 0xff
#define SSQ_DECREMENT_COUNT 0x0100
#define SSQ_MANY 0x0200
#define SSQ_RANGE 0x0400
#define SSQ_PRINT_SENSE 0x0800
// Works out to 0x010905: SS_MASK leaves SS_RETRY, SS_ERRMASK leaves errno 5 (EIO), and 0x0900
// holds the two modifiers.
#define SS_RDEF (SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | 5)

struct sense_key_row {
	uint8_t sense_key;
	uint8_t pad[3];
	scsi_sense_action action;
	const char *desc;
};

// Keyed by the pair asc and ascq, since the qualifier has a meaning only together with its code.
struct asc_row {
	uint8_t asc;
	uint8_t ascq;
	uint8_t pad[2];
	scsi_sense_action action;
	const char *desc;
};

// Ties a device pattern to its own sense-key and ASC rows. The two counts are the lengths of the
// arrays behind the pointers and must change with them.
struct sense_quirk_row {
	struct scsi_inquiry_pattern inq_pat;
	int num_sense_keys;
	int num_ascs;
	const struct sense_key_row *sense_key_info;
	const struct asc_row *asc_info;
};

struct op_code_row {
	uint8_t opcode;
	uint8_t pad;
	uint16_t opmask;
	const char *desc;
};

struct op_quirk_row {
	struct scsi_inquiry_pattern inq_pat;
	int num_ops;
	const struct op_code_row *op_table;
};

// Sizes with 4-byte pointers: 1 + 3 + 4 + 4 = 12 for a key row, 1 + 1 + 2 + 4 + 4 = 12 for an ASC
// row, 16 + 4 * 4 = 32 for a quirk row and 1 + 1 + 2 + 4 = 8 for an opcode row.
static_assert(sizeof(void *) != 4 || sizeof(struct sense_key_row) == 12);
static_assert(sizeof(void *) != 4 || sizeof(struct asc_row) == 12);
static_assert(sizeof(void *) != 4 || sizeof(struct sense_quirk_row) == 32);
static_assert(sizeof(void *) != 4 || sizeof(struct op_code_row) == 8);

// The extent in the declaration of asc_table; adding or removing a row means changing this number
// too.
#define SCSI_ASC_ROWS 323
#define SCSI_OP_ROWS 159
#define SCSI_MIN_DELAY 100

__BEGIN_DECLS
void cam_fill_csio(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		   uint32_t flags, uint8_t tag_action, uint8_t *data_ptr, uint32_t dxfer_len,
		   uint8_t sense_len, uint8_t cdb_len, uint32_t timeout);
void scsi_test_unit_ready(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			  uint8_t tag_action, uint8_t sense_len, uint32_t timeout);
void scsi_inquiry(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		  uint8_t tag_action, uint8_t *inq_buf, uint32_t inq_len, int evpd,
		  uint8_t page_code, uint8_t sense_len, uint32_t timeout);
void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		     uint8_t tag_action, int dbd, uint8_t page_code, uint8_t page,
		     uint8_t *param_buf, uint32_t param_len, uint8_t sense_len, uint32_t timeout);
void scsi_mode_sense_len(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			 uint8_t tag_action, int dbd, uint8_t page_code, uint8_t page,
			 uint8_t *param_buf, uint32_t param_len, int minimum_cmd_size,
			 uint8_t sense_len, uint32_t timeout);
void scsi_mode_select(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		      uint8_t tag_action, int scsi_page_fmt, int save_pages, uint8_t *param_buf,
		      uint32_t param_len, uint8_t sense_len, uint32_t timeout);
void scsi_mode_select_len(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			  uint8_t tag_action, int scsi_page_fmt, int save_pages,
			  uint8_t *param_buf, uint32_t param_len, int minimum_cmd_size,
			  uint8_t sense_len, uint32_t timeout);
void scsi_request_sense(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			void *data_ptr, uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len,
			uint32_t timeout);
void scsi_log_sense(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		    uint8_t tag_action, uint8_t page_code, uint8_t page, int save_pages,
		    int ppc, uint32_t paramptr, uint8_t *param_buf, uint32_t param_len,
		    uint8_t sense_len, uint32_t timeout);
void scsi_log_select(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		     uint8_t tag_action, uint8_t page_code, int save_pages, int pc_reset,
		     uint8_t *param_buf, uint32_t param_len, uint8_t sense_len, uint32_t timeout);
void scsi_prevent(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		  uint8_t tag_action, uint8_t action, uint8_t sense_len, uint32_t timeout);
void scsi_start_stop(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		     uint8_t tag_action, int start, int load_eject, int immediate,
		     uint8_t sense_len, uint32_t timeout);
// rcap_buf comes without a length argument. The caller supplies room for 8 bytes, the last block
// and the block length, and keeps the buffer until the command is done.
void scsi_read_capacity(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			uint8_t tag_action, uint8_t *rcap_buf, uint8_t sense_len,
			uint32_t timeout);
void scsi_read_capacity_16(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			   uint8_t tag_action, uint64_t lba, int reladr, int pmi,
			   uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout);
// begin_lba 0 with lb_count 0 covers the whole medium, because a count of 0 means up to the last
// block.
void scsi_synchronize_cache(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			    uint8_t tag_action, uint32_t begin_lba, uint16_t lb_count,
			    uint8_t sense_len, uint32_t timeout);
void scsi_report_luns(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		      uint8_t tag_action, uint8_t select_report, uint8_t *rpl_buf,
		      uint32_t alloc_len, uint8_t sense_len, uint32_t timeout);
// minimum_cmd_size is a lower bound for the CDB length. block_count and dxfer_len describe the
// same transfer and must agree: 128 blocks of 512 bytes go with 65536.
void scsi_read_write(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
		     uint8_t tag_action, int readop, uint8_t byte2, int minimum_cmd_size,
		     uint64_t lba, uint32_t block_count, uint8_t *data_ptr, uint32_t dxfer_len,
		     uint8_t sense_len, uint32_t timeout);

// Sixteen rows match the sixteen values of the 4-bit sense key.
extern const struct sense_key_row sense_key_table[16];
extern const struct asc_row asc_table[SCSI_ASC_ROWS];
extern const struct sense_quirk_row sense_quirk_table[2];
extern const struct op_code_row scsi_op_codes[SCSI_OP_ROWS];
extern const struct op_code_row plextor_cd_ops[1];
extern const struct op_quirk_row scsi_op_quirk_table[1];

scsi_sense_action scsi_error_action(struct ccb_scsiio *csio, const uint8_t *inq_data,
				    uint32_t sense_flags);
void fetchtableentries(int sense_key, int asc, int ascq, const uint8_t *inq_data,
		       const struct sense_key_row **sense_entry,
		       const struct asc_row **asc_entry);
void scsi_sense_desc(int sense_key, int asc, int ascq, const uint8_t *inq_data,
		     const char **sense_key_desc, const char **asc_desc);
const char *scsi_op_desc(uint16_t opcode, const uint8_t *inq_data);
char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len);
int scsi_command_string(struct ccb_scsiio *csio, struct sbuf *sb);
int scsi_sense_sbuf(struct ccb_scsiio *csio, struct sbuf *sb, uint32_t flags);
void scsi_sense_print(struct ccb_scsiio *csio);
char *scsi_sense_string(struct ccb_scsiio *csio, char *str, int str_len);
u_int scsi_calc_syncparam(u_int period);
int set_scsi_delay(int delay);
void init_scsi_delay(void);
// Returns 0 for a match, as a comparison function does; a nonzero result means that the row does
// not apply.
int scsi_inquiry_match(const uint8_t *inq_data, const struct scsi_inquiry_pattern *entry);
int scsi_static_inquiry_match(const uint8_t *inq_data,
			      const struct inline_inquiry_pattern *entry);
void scsi_print_inquiry(const uint8_t *inq_data);
u_int scsi_calc_syncsrate(u_int period_factor);
const char *scsi_status_string(struct ccb_scsiio *csio);
__END_DECLS
