// The SCSI commands the transport sends while probing, inquiry matching
// and printing, and the synchronous-rate table.

#include "cam/scsi/scsi_all.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" void cam_fill_csio(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			      uint32_t flags, uint8_t tag_action, uint8_t *data_ptr,
			      uint32_t dxfer_len, uint8_t sense_len, uint8_t cdb_len,
			      uint32_t timeout)
{
	csio->ccb_h.func_code = XPT_SCSI_CMD;
	csio->ccb_h.flags = flags;
	csio->ccb_h.retry_count = retries;
	csio->ccb_h.cbfcnp = cbfcnp;
	csio->ccb_h.timeout = timeout;
	csio->data_ptr = data_ptr;
	csio->dxfer_len = dxfer_len;
	csio->sense_len = sense_len;
	csio->cdb_len = cdb_len;
	csio->tag_action = tag_action;
}

extern "C" void scsi_test_unit_ready(struct ccb_scsiio *csio, uint32_t retries,
				     ccb_callback_t cbfcnp, uint8_t tag_action, uint8_t sense_len,
				     uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6,
		      timeout);
	bzero(csio->cdb_io.cdb_bytes, 6);
	csio->cdb_io.cdb_bytes[0] = TEST_UNIT_READY;
}

extern "C" void scsi_inquiry(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			     uint8_t tag_action, uint8_t *inq_buf, uint32_t inq_len, int evpd,
			     uint8_t page_code, uint8_t sense_len, uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, inq_buf, inq_len, sense_len,
		      6, timeout);
	uint8_t *cdb = csio->cdb_io.cdb_bytes;
	bzero(cdb, 6);
	cdb[0] = INQUIRY;
	if (evpd) {
		cdb[1] |= SI_EVPD;
		cdb[2] = page_code;
	}
	// The allocation length is one byte in the six-byte form.
	cdb[4] = inq_len > 255 ? 255 : (uint8_t)inq_len;
}

extern "C" void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries,
				ccb_callback_t cbfcnp, uint8_t tag_action, int dbd,
				uint8_t page_code, uint8_t page, uint8_t *param_buf,
				uint32_t param_len, uint8_t sense_len, uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len,
		      sense_len, 6, timeout);
	uint8_t *cdb = csio->cdb_io.cdb_bytes;
	bzero(cdb, 6);
	cdb[0] = MODE_SENSE_6;
	if (dbd)
		cdb[1] |= SMS_DBD;
	cdb[2] = page_code | page;
	cdb[4] = param_len > 255 ? 255 : (uint8_t)param_len;
}

namespace {

bool media_fits(const uint8_t *inq, uint8_t media)
{
	return SID_IS_REMOVABLE(inq) ? (media & SIP_MEDIA_REMOVABLE) != 0
				     : (media & SIP_MEDIA_FIXED) != 0;
}

bool ids_match(const uint8_t *inq, const char *vendor, const char *product, const char *rev)
{
	return cam_strmatch(inq + 8, (const uint8_t *)vendor, SID_VENDOR_SIZE) == 0 &&
	       cam_strmatch(inq + 16, (const uint8_t *)product, SID_PRODUCT_SIZE) == 0 &&
	       cam_strmatch(inq + 32, (const uint8_t *)rev, SID_REVISION_SIZE) == 0;
}

} // namespace

extern "C" int scsi_inquiry_match(const uint8_t *inq, const struct scsi_inquiry_pattern *entry)
{
	if ((entry->type == T_ANY || entry->type == SID_TYPE(inq)) &&
	    media_fits(inq, entry->media_type) &&
	    ids_match(inq, entry->vendor, entry->product, entry->revision))
		return 0;
	return -1;
}

extern "C" int scsi_static_inquiry_match(const uint8_t *inq,
					 const struct inline_inquiry_pattern *entry)
{
	if ((entry->type == T_ANY || entry->type == SID_TYPE(inq)) &&
	    media_fits(inq, entry->media_type) &&
	    ids_match(inq, entry->vendor, entry->product, entry->revision))
		return 0;
	return -1;
}

namespace {

const char *const type_names[32] = {
    "Direct Access", "Sequential Access", "Printer", "Processor", "Worm", "CD-ROM",
    "Scanner", "Optical", "Changer", "Communication", nullptr, nullptr, "Storage Array",
    "Enclosure Services", "Simplified Direct Access", "Optical Card Read/Write",
};

const char *qual_text(int q)
{
	switch (q) {
	case 0:
		return "";
	case 1:
		return "(offline)";
	case 2:
		return "(reserved qualifier)";
	default:
		return "(lun not supported)";
	}
}

struct syncrate {
	u_int period_factor;
	u_int period; // 10 ps units
};
const syncrate scsi_syncrates[] = {{8, 625}, {9, 1250}, {10, 2500}, {11, 3030}, {12, 5000}};

} // namespace

extern "C" void scsi_print_inquiry(const uint8_t *inq)
{
	uint8_t vendor[16], product[48], revision[16];
	char rstr[4];
	cam_strvis(vendor, inq + 8, SID_VENDOR_SIZE, sizeof(vendor));
	cam_strvis(product, inq + 16, SID_PRODUCT_SIZE, sizeof(product));
	cam_strvis(revision, inq + 32, SID_REVISION_SIZE, sizeof(revision));
	const char *dtype = type_names[SID_TYPE(inq)];
	if (dtype == nullptr)
		dtype = "unknown";
	if (SID_ANSI_REV(inq) == 1)
		strlcpy(rstr, "CCS", sizeof(rstr));
	else
		snprintf(rstr, sizeof(rstr), "%d", SID_ANSI_REV(inq));
	printf("<%s %s %s> %s %s SCSI-%s device %s\n", vendor, product, revision,
	       SID_IS_REMOVABLE(inq) ? "Removable" : "Fixed", dtype, rstr,
	       qual_text(SID_QUAL(inq)));
}

extern "C" u_int scsi_calc_syncsrate(u_int period_factor)
{
	if (period_factor == 0)
		return 3300;
	for (const syncrate &r : scsi_syncrates)
		if (r.period_factor == period_factor)
			return 100000000 / r.period;
	return 10000000 / (period_factor * 40);
}

extern "C" const char *scsi_status_string(uint8_t scsi_status)
{
	switch (scsi_status) {
	case 0x00:
		return "OK";
	case 0x02:
		return "Check Condition";
	case 0x04:
		return "Condition Met";
	case 0x08:
		return "Busy";
	case 0x10:
		return "Intermediate";
	case 0x14:
		return "Intermediate-Condition Met";
	case 0x18:
		return "Reservation Conflict";
	case 0x22:
		return "Command Terminated";
	case 0x28:
		return "Queue Full";
	case 0x30:
		return "ACA Active";
	case 0x40:
		return "Task Aborted";
	default:
		return "Unknown";
	}
}
int scsi_delay = 5000;
