#pragma once
// SCSI command builders, inquiry-data access and matching, and the rate
// conversions the transport needs.

#include "cam/cam_ccb.h"

struct scsi_inquiry_pattern;

// Operation codes.
#define TEST_UNIT_READY 0x00
#define INQUIRY 0x12
#define MODE_SENSE_6 0x1a
#define REQUEST_SENSE 0x03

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
#define SID_QUAL(inq) (((inq)[0] & 0xe0) >> 5)
#define SID_IS_REMOVABLE(inq) (((inq)[1] & 0x80) != 0)
#define SID_ANSI_REV(inq) ((inq)[2] & 0x07)
#define SID_ADDITIONAL_LENGTH(inq) ((inq)[4])
#define SID_Sync 0x10
#define SID_WBus16 0x20
#define SID_WBus32 0x40
#define SID_CmdQue_BYTE7 0x02
#define SID_BQue 0x80
#define SID_SPI_CLOCK_DT 0x04
#define SIP_MEDIA_REMOVABLE 0x1
#define SIP_MEDIA_FIXED 0x2
#define T_ANY 255

// Sense bytes (fixed format).
#define SSD_KEY(sense) ((sense)[2] & 0x0f)
#define SSD_KEY_NO_SENSE 0x0
#define SSD_KEY_NOT_READY 0x2
#define SSD_KEY_ILLEGAL_REQUEST 0x5
#define SSD_KEY_UNIT_ATTENTION 0x6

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
int scsi_inquiry_match(const uint8_t *inq_data, const struct scsi_inquiry_pattern *entry);
int scsi_static_inquiry_match(const uint8_t *inq_data,
			      const struct inline_inquiry_pattern *entry);
void scsi_print_inquiry(const uint8_t *inq_data);
u_int scsi_calc_syncsrate(u_int period_factor);
const char *scsi_status_string(uint8_t scsi_status);
__END_DECLS
