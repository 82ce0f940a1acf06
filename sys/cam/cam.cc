// CAM status texts, the string helpers behind inquiry matching and
// printing, and geometry.

#include "cam/cam.h"

#include "cam/cam_ccb.h"
#include "cam/cam_xpt.h"
#include "cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The root of every CAM knob.
SYSCTL_NODE(_kern, OID_AUTO, cam, CTLFLAG_RD, nullptr, "CAM Subsystem");

// Entries must stay in ascending code order, because cam_fetch_status_entry searches by halving.
// The codes jump from 0x1b to 0x33, so an index equals its code only up to 0x1b.
extern "C" const struct cam_status_entry cam_status_table[] = {
    {CAM_REQ_INPROG, "CCB request is in progress"},
    {CAM_REQ_CMP, "CCB request completed without error"},
    {CAM_REQ_ABORTED, "CCB request aborted by the host"},
    {CAM_UA_ABORT, "Unable to abort CCB request"},
    {CAM_REQ_CMP_ERR, "CCB request completed with an error"},
    {CAM_BUSY, "CAM subsytem is busy"},
    {CAM_REQ_INVALID, "CCB request was invalid"},
    {CAM_PATH_INVALID, "Supplied Path ID is invalid"},
    {CAM_DEV_NOT_THERE, "Device Not Present"},
    {CAM_UA_TERMIO, "Unable to terminate I/O CCB request"},
    {CAM_SEL_TIMEOUT, "Selection Timeout"},
    {CAM_CMD_TIMEOUT, "Command timeout"},
    {CAM_SCSI_STATUS_ERROR, "SCSI Status Error"},
    {CAM_MSG_REJECT_REC, "Message Reject Reveived"},
    {CAM_SCSI_BUS_RESET, "SCSI Bus Reset Sent/Received"},
    {CAM_UNCOR_PARITY, "Uncorrectable parity/CRC error"},
    {CAM_AUTOSENSE_FAIL, "Auto-Sense Retrieval Failed"},
    {CAM_NO_HBA, "No HBA Detected"},
    {CAM_DATA_RUN_ERR, "Data Overrun error"},
    {CAM_UNEXP_BUSFREE, "Unexpected Bus Free"},
    {CAM_SEQUENCE_FAIL, "Target Bus Phase Sequence Failure"},
    {CAM_CCB_LEN_ERR, "CCB length supplied is inadequate"},
    {CAM_PROVIDE_FAIL, "Unable to provide requested capability"},
    {CAM_BDR_SENT, "SCSI BDR Message Sent"},
    {CAM_REQ_TERMIO, "CCB request terminated by the host"},
    {CAM_UNREC_HBA_ERROR, "Unrecoverable Host Bus Adapter Error"},
    {CAM_REQ_TOO_BIG, "The request was too large for this host"},
    {CAM_REQUEUE_REQ, "Unconditionally Re-queue Request"},
    {CAM_IDE, "Initiator Detected Error Message Received"},
    {CAM_RESRC_UNAVAIL, "Resource Unavailable"},
    {CAM_UNACKED_EVENT, "Unacknowledged Event by Host"},
    {CAM_MESSAGE_RECV, "Message Received in Host Target Mode"},
    {CAM_INVALID_CDB, "Invalid CDB received in Host Target Mode"},
    {CAM_LUN_INVALID, "Invalid Lun"},
    {CAM_TID_INVALID, "Invalid Target ID"},
    {CAM_FUNC_NOTAVAIL, "Function Not Available"},
    {CAM_NO_NEXUS, "Nexus Not Established"},
    {CAM_IID_INVALID, "Invalid Initiator ID"},
    {CAM_CDB_RECVD, "CDB Received"},
    {CAM_LUN_ALRDY_ENA, "LUN Already Enabled for Target Mode"},
    {CAM_SCSI_BUSY, "SCSI Bus Busy"},
};
extern "C" const int num_cam_status_entries =
    sizeof(cam_status_table) / sizeof(cam_status_table[0]);
// 28 codes from 0x00 to 0x1b plus 13 from 0x33 to 0x3f make 41.
static_assert(sizeof(cam_status_table) / sizeof(cam_status_table[0]) == 41);

// Binary search over cam_status_table. For status 0x4c the mask leaves 0x0c, and the probes at 20,
// 9, 14 and 11 close in on entry 12. A code in the gap, such as 0x20, yields null, so callers must
// check the result.
extern "C" const struct cam_status_entry *cam_fetch_status_entry(cam_status status)
{
	u_int code = status & CAM_STATUS_MASK;
	int lo = 0, hi = num_cam_status_entries - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		u_int c = cam_status_table[mid].status_code;
		if (c == code)
			return &cam_status_table[mid];
		if (c < code)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	return nullptr;
}

// Copies a padded, counted field as printable text. Leading spaces and trailing spaces or NULs are
// dropped first, so a blank field gives an empty string.
extern "C" void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen)
{
	while (srclen > 0 && src[0] == ' ') {
		src++;
		srclen--;
	}
	while (srclen > 0 && (src[srclen - 1] == ' ' || src[srclen - 1] == '\0'))
		srclen--;
	// Stopping at one remaining byte reserves room for the terminating NUL.
	while (srclen > 0 && dstlen > 1) {
		uint8_t c = *src;
		if (c >= 0x20 && c <= 0x7f) {
			*dst++ = c;
			dstlen--;
		} else if (dstlen > 4) {
			*dst++ = '\\';
			*dst++ = (uint8_t)(((c >> 6) & 0x3) + '0');
			*dst++ = (uint8_t)(((c >> 3) & 0x7) + '0');
			*dst++ = (uint8_t)((c & 0x7) + '0');
			// An escape takes four bytes and needs a fifth for the NUL, hence the test above. Byte
			// 0x1b becomes \033; with less room it shrinks to a single question mark.
			dstlen -= 4;
		} else {
			*dst++ = '?';
			dstlen--;
		}
		src++;
		srclen--;
	}
	if (dstlen > 0)
		*dst = '\0';
}

// Returns 0 for a match and nonzero for a mismatch, like a comparison function. "ST318 " with
// length 6 matches "ST3*", while plain "ST3" leaves "18 " over and returns 3.
extern "C" int cam_strmatch(const uint8_t *str, const uint8_t *pattern, int str_len)
{
	while (*pattern != '\0' && str_len > 0) {
		if (*pattern == '*')
			return 0;
		// A question mark stands for one character but not for a space, so it cannot match
		// padding.
		if (*pattern != *str && (*pattern != '?' || *str == ' '))
			return 1;
		pattern++;
		str++;
		str_len--;
	}
	while (str_len > 0 && *str == ' ') {
		str++;
		str_len--;
	}
	return str_len;
}

// Returns the first row for which compare gives 0, so specific rows must come before general ones.
// The row type is unknown here, so row_size gives the stride in bytes.
extern "C" void *cam_quirkmatch(void *key, void *table, int count, int row_size,
				cam_quirkmatch_t *compare)
{
	for (int i = 0; i < count; i++) {
		void *row = (uint8_t *)table + i * row_size;
		if (compare(key, row) == 0)
			return row;
	}
	return nullptr;
}

extern "C" void cam_calc_geometry(struct ccb_calc_geometry *ccg, int extended)
{
	uint32_t secs_per_cylinder;
	// Blocks above 1 MB count whole megabytes per block (the divisor was 0).
	uint32_t per_mb = ccg->block_size == 0 ? 0 : 1048576 / ccg->block_size;
	// A block size of 0 ends up here as 0 MB and so takes the small geometry.
	uint32_t size_mb = per_mb != 0 ? (uint32_t)(ccg->volume_size / per_mb)
				       : (uint32_t)(ccg->volume_size * (ccg->block_size >> 20));
	if (size_mb > 1024 && extended) {
		ccg->heads = 255;
		ccg->secs_per_track = 63;
	} else {
		ccg->heads = 64;
		ccg->secs_per_track = 32;
	}
	secs_per_cylinder = ccg->heads * ccg->secs_per_track;
	// Whole cylinders; the remainder is dropped. With 512-byte blocks, 4194304 blocks are 2048 MB,
	// so extended geometry has 255 * 63 = 16065 sectors per cylinder and 261 cylinders.
	ccg->cylinders = (uint32_t)(ccg->volume_size / secs_per_cylinder);
	ccg->ccb_h.status = CAM_REQ_CMP;
}
