// SCSI command builders, inquiry matching and printing, the sync-rate
// conversions and the bus-settle delay. The decoders and the error-action
// lookup are in scsi_sense.cc, the tables in scsi_tables.cc.

#include "cam/scsi/scsi_all.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Builds SCSI commands in a caller's CCB, matches and prints inquiry data, converts sync rates and
// keeps the bus-settle delay. The builders send nothing: they fill in the common fields through
// cam_fill_csio, clear the CDB, then set the opcode and the fields that differ from zero, so the
// caller still has to issue the CCB. Multi-byte CDB fields are big-endian and go through the put
// helpers. The inquiry matcher also serves the quirk table lookup, and the delay is checked in one
// place for both the boot tunable and the sysctl.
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
	// cam_fill_csio does not touch the CDB bytes, so leftovers from an earlier use of the CCB must
	// be cleared here.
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
	// The page code has meaning only for vital product data; without evpd the argument is ignored
	// and the byte stays 0.
	if (evpd) {
		cdb[1] |= SI_EVPD;
		cdb[2] = page_code;
	}
	// The allocation length is one byte in the six-byte form.
	cdb[4] = inq_len > 255 ? 255 : (uint8_t)inq_len;
}

namespace {

// A zeroed CDB of the given length in the CCB.
uint8_t *cdb_of(struct ccb_scsiio *csio, int len)
{
	// Clears the whole CDB area, not just len bytes, so that builders can skip fields that are
	// zero. It must therefore come before any byte is set.
	bzero(csio->cdb_io.cdb_bytes, sizeof(csio->cdb_io.cdb_bytes));
	csio->cdb_len = (uint8_t)len;
	return csio->cdb_io.cdb_bytes;
}

// Stores the low 16 bits, high byte first: 0x1234 becomes 12 34. Higher bits are dropped, so
// callers must keep the value below 65536.
void put16(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

void put64(uint8_t *p, uint64_t v)
{
	put32(p, (uint32_t)(v >> 32));
	put32(p + 4, (uint32_t)v);
}

// The six-byte form has one byte for the length: 255 still fits, 256 needs the ten-byte form. A
// minimum of 10 forces the long form for any length.
bool six_byte_form(int minimum_cmd_size, uint32_t len)
{
	return minimum_cmd_size < 10 && len < 256;
}

} // namespace

extern "C" void scsi_mode_sense_len(struct ccb_scsiio *csio, uint32_t retries,
				    ccb_callback_t cbfcnp, uint8_t tag_action, int dbd,
				    uint8_t page_code, uint8_t page, uint8_t *param_buf,
				    uint32_t param_len, int minimum_cmd_size, uint8_t sense_len,
				    uint32_t timeout)
{
	bool six = six_byte_form(minimum_cmd_size, param_len);
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len,
		      sense_len, six ? 6 : 10, timeout);
	uint8_t *cdb = cdb_of(csio, six ? 6 : 10);
	cdb[0] = six ? MODE_SENSE_6 : MODE_SENSE_10;
	if (dbd)
		cdb[1] |= SMS_DBD;
	// The page control bits and the page number share this byte, so page_code must come already
	// shifted into the top two bits.
	cdb[2] = page_code | page;
	if (six)
		cdb[4] = (uint8_t)param_len;
	else
		put16(cdb + 7, param_len);
}

extern "C" void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries,
				ccb_callback_t cbfcnp, uint8_t tag_action, int dbd,
				uint8_t page_code, uint8_t page, uint8_t *param_buf,
				uint32_t param_len, uint8_t sense_len, uint32_t timeout)
{
	// A minimum size of 0 leaves the choice between the six-byte and ten-byte forms to param_len
	// alone.
	scsi_mode_sense_len(csio, retries, cbfcnp, tag_action, dbd, page_code, page, param_buf,
			    param_len, 0, sense_len, timeout);
}

extern "C" void scsi_mode_select_len(struct ccb_scsiio *csio, uint32_t retries,
				     ccb_callback_t cbfcnp, uint8_t tag_action,
				     int scsi_page_fmt, int save_pages, uint8_t *param_buf,
				     uint32_t param_len, int minimum_cmd_size, uint8_t sense_len,
				     uint32_t timeout)
{
	bool six = six_byte_form(minimum_cmd_size, param_len);
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len,
		      sense_len, six ? 6 : 10, timeout);
	uint8_t *cdb = cdb_of(csio, six ? 6 : 10);
	cdb[0] = six ? MODE_SELECT_6 : MODE_SELECT_10;
	// Bit 4 says that the parameter data is in the standard page format; bit 0, below, asks the
	// device to save the pages.
	if (scsi_page_fmt)
		cdb[1] |= 0x10;
	if (save_pages)
		cdb[1] |= 0x01;
	if (six)
		cdb[4] = (uint8_t)param_len;
	else
		put16(cdb + 7, param_len);
}

extern "C" void scsi_mode_select(struct ccb_scsiio *csio, uint32_t retries,
				 ccb_callback_t cbfcnp, uint8_t tag_action, int scsi_page_fmt,
				 int save_pages, uint8_t *param_buf, uint32_t param_len,
				 uint8_t sense_len, uint32_t timeout)
{
	scsi_mode_select_len(csio, retries, cbfcnp, tag_action, scsi_page_fmt, save_pages,
			     param_buf, param_len, 0, sense_len, timeout);
}

extern "C" void scsi_request_sense(struct ccb_scsiio *csio, uint32_t retries,
				   ccb_callback_t cbfcnp, void *data_ptr, uint8_t dxfer_len,
				   uint8_t tag_action, uint8_t sense_len, uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, (uint8_t *)data_ptr,
		      dxfer_len, sense_len, 6, timeout);
	uint8_t *cdb = cdb_of(csio, 6);
	cdb[0] = REQUEST_SENSE;
	// dxfer_len is a uint8_t, so it fits the one-byte allocation length without a check.
	cdb[4] = dxfer_len;
}

extern "C" void scsi_log_sense(struct ccb_scsiio *csio, uint32_t retries,
			       ccb_callback_t cbfcnp, uint8_t tag_action, uint8_t page_code,
			       uint8_t page, int save_pages, int ppc, uint32_t paramptr,
			       uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
			       uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len,
		      sense_len, 10, timeout);
	uint8_t *cdb = cdb_of(csio, 10);
	cdb[0] = LOG_SENSE;
	if (save_pages)
		cdb[1] |= 0x01;
	if (ppc)
		cdb[1] |= 0x02;
	cdb[2] = page_code | page;
	// The parameter pointer is a 16-bit field, so only the low half of paramptr is sent. The
	// length follows it in bytes 7 and 8.
	put16(cdb + 5, paramptr);
	put16(cdb + 7, param_len);
}

extern "C" void scsi_log_select(struct ccb_scsiio *csio, uint32_t retries,
				ccb_callback_t cbfcnp, uint8_t tag_action, uint8_t page_code,
				int save_pages, int pc_reset, uint8_t *param_buf,
				uint32_t param_len, uint8_t sense_len, uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len,
		      sense_len, 10, timeout);
	uint8_t *cdb = cdb_of(csio, 10);
	cdb[0] = LOG_SELECT;
	if (save_pages)
		cdb[1] |= 0x01;
	if (pc_reset)
		cdb[1] |= 0x02;
	cdb[2] = page_code & 0x3f;
	put16(cdb + 7, param_len);
}

extern "C" void scsi_prevent(struct ccb_scsiio *csio, uint32_t retries, ccb_callback_t cbfcnp,
			     uint8_t tag_action, uint8_t action, uint8_t sense_len,
			     uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6,
		      timeout);
	uint8_t *cdb = cdb_of(csio, 6);
	cdb[0] = PREVENT_ALLOW;
	cdb[4] = action;
}

extern "C" void scsi_start_stop(struct ccb_scsiio *csio, uint32_t retries,
				ccb_callback_t cbfcnp, uint8_t tag_action, int start,
				int load_eject, int immediate, uint8_t sense_len, uint32_t timeout)
{
	// Only a start is marked as high power, since spinning up is what draws the extra current; a
	// stop goes out unmarked.
	uint32_t flags = CAM_DIR_NONE | (start ? CAM_HIGH_POWER : 0);
	cam_fill_csio(csio, retries, cbfcnp, flags, tag_action, nullptr, 0, sense_len, 6,
		      timeout);
	uint8_t *cdb = cdb_of(csio, 6);
	cdb[0] = START_STOP_UNIT;
	if (immediate)
		cdb[1] |= SSS_IMMED;
	if (start)
		cdb[4] |= SSS_START;
	if (load_eject)
		cdb[4] |= SSS_LOEJ;
}

extern "C" void scsi_read_capacity(struct ccb_scsiio *csio, uint32_t retries,
				   ccb_callback_t cbfcnp, uint8_t tag_action, uint8_t *rcap_buf,
				   uint8_t sense_len, uint32_t timeout)
{
	// The reply is always 8 bytes, the last block address and the block length at 4 bytes each, so
	// rcap_buf must hold at least that.
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 8, sense_len, 10,
		      timeout);
	uint8_t *cdb = cdb_of(csio, 10);
	cdb[0] = READ_CAPACITY;
}

extern "C" void scsi_read_capacity_16(struct ccb_scsiio *csio, uint32_t retries,
				      ccb_callback_t cbfcnp, uint8_t tag_action, uint64_t lba,
				      int reladr, int pmi, uint8_t *rcap_buf, uint8_t sense_len,
				      uint32_t timeout)
{
	(void)reladr;
	(void)pmi;
	// 12 bytes cover an 8-byte last block address and a 4-byte block length. The same 12 is put in
	// the CDB as the allocation length, and the two must agree.
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 12, sense_len, 16,
		      timeout);
	uint8_t *cdb = cdb_of(csio, 16);
	cdb[0] = SERVICE_ACTION_IN;
	cdb[1] = SRC16_SERVICE_ACTION;
	put64(cdb + 2, lba);
	put32(cdb + 10, 12);
}

extern "C" void scsi_synchronize_cache(struct ccb_scsiio *csio, uint32_t retries,
				       ccb_callback_t cbfcnp, uint8_t tag_action,
				       uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len,
				       uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 10,
		      timeout);
	uint8_t *cdb = cdb_of(csio, 10);
	cdb[0] = SYNCHRONIZE_CACHE;
	put32(cdb + 2, begin_lba);
	// In this command a count of 0 means everything from begin_lba to the end of the medium.
	put16(cdb + 7, lb_count);
}

extern "C" void scsi_report_luns(struct ccb_scsiio *csio, uint32_t retries,
				 ccb_callback_t cbfcnp, uint8_t tag_action, uint8_t select_report,
				 uint8_t *rpl_buf, uint32_t alloc_len, uint8_t sense_len,
				 uint32_t timeout)
{
	cam_fill_csio(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rpl_buf, alloc_len,
		      sense_len, 12, timeout);
	uint8_t *cdb = cdb_of(csio, 12);
	cdb[0] = REPORT_LUNS;
	cdb[2] = select_report;
	put32(cdb + 6, alloc_len);
}

// Uses the shortest form that can hold the request and is not below minimum_cmd_size. With a
// minimum of 0 and byte2 0, 8 blocks at 0x1FFFFF take six bytes, the same at 0x200000 take ten,
// 65536 blocks take twelve, and an address of 2^32 or more takes sixteen. A byte2 other than 0
// rules out the six-byte form, which has no place for it.
extern "C" void scsi_read_write(struct ccb_scsiio *csio, uint32_t retries,
				ccb_callback_t cbfcnp, uint8_t tag_action, int readop,
				uint8_t byte2, int minimum_cmd_size, uint64_t lba,
				uint32_t block_count, uint8_t *data_ptr, uint32_t dxfer_len,
				uint8_t sense_len, uint32_t timeout)
{
	uint8_t *cdb;
	int len;
	// A zero count cannot be said in six bytes: there it means 256 blocks.
	if (minimum_cmd_size < 10 && lba < (1u << 21) && block_count > 0 && block_count < 256 &&
	    byte2 == 0) {
		cdb = cdb_of(csio, len = 6);
		cdb[0] = readop ? READ_6 : WRITE_6;
		// The address has 21 bits here, the top five in the low part of byte 1: 0x123456 is stored
		// as 12 34 56.
		cdb[1] = (uint8_t)((lba >> 16) & 0x1f);
		cdb[2] = (uint8_t)(lba >> 8);
		cdb[3] = (uint8_t)lba;
		cdb[4] = (uint8_t)block_count;
	} else if (minimum_cmd_size < 12 && block_count < 65536 && lba < (1ull << 32)) {
		cdb = cdb_of(csio, len = 10);
		cdb[0] = readop ? READ_10 : WRITE_10;
		cdb[1] = byte2;
		put32(cdb + 2, (uint32_t)lba);
		put16(cdb + 7, block_count);
	} else if (minimum_cmd_size < 16 && lba < (1ull << 32)) {
		cdb = cdb_of(csio, len = 12);
		cdb[0] = readop ? READ_12 : WRITE_12;
		cdb[1] = byte2;
		put32(cdb + 2, (uint32_t)lba);
		put32(cdb + 6, block_count);
	} else {
		cdb = cdb_of(csio, len = 16);
		cdb[0] = readop ? READ_16 : WRITE_16;
		cdb[1] = byte2;
		put64(cdb + 2, lba);
		put32(cdb + 10, block_count);
	}
	// Can follow the CDB work because it leaves the CDB bytes alone; it sets cdb_len to the same
	// value as cdb_of did.
	cam_fill_csio(csio, retries, cbfcnp, readop ? CAM_DIR_IN : CAM_DIR_OUT, tag_action,
		      data_ptr, dxfer_len, sense_len, (uint8_t)len, timeout);
}

namespace {

// The device's removable bit picks which bit of the mask must be set, so a mask of 0 fits nothing.
bool media_fits(const uint8_t *inq, uint8_t media)
{
	return SID_IS_REMOVABLE(inq) ? (media & SIP_MEDIA_REMOVABLE) != 0
				     : (media & SIP_MEDIA_FIXED) != 0;
}

bool ids_match(const uint8_t *inq, const char *vendor, const char *product, const char *rev)
{
	// In standard inquiry data the vendor starts at byte 8, the product at 16 and the revision at
	// 32. The fields are not null-terminated, hence the explicit sizes.
	return cam_strmatch(inq + 8, (const uint8_t *)vendor, SID_VENDOR_SIZE) == 0 &&
	       cam_strmatch(inq + 16, (const uint8_t *)product, SID_PRODUCT_SIZE) == 0 &&
	       cam_strmatch(inq + 32, (const uint8_t *)rev, SID_REVISION_SIZE) == 0;
}

} // namespace

// Returns 0 on a match and -1 otherwise, like a comparison, so the result must not be read as a
// boolean. The cheap type and media tests come before the strings.
extern "C" int scsi_inquiry_match(const uint8_t *inq, const struct scsi_inquiry_pattern *entry)
{
	if ((entry->type == T_ANY || entry->type == SID_TYPE(inq)) &&
	    media_fits(inq, entry->media_type) &&
	    ids_match(inq, entry->vendor, entry->product, entry->revision))
		return 0;
	return -1;
}

// The same test for a different pattern struct. A change to the matching rules has to be made in
// both functions.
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

// Indexed by the five-bit device type. With 32 entries every possible type is in bounds, and the
// ones without a name are null, which scsi_print_inquiry prints as "unknown".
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
// Must stay sorted by rising period, because scsi_calc_syncparam takes the first entry that is
// long enough.
const syncrate scsi_syncrates[] = {{8, 625}, {9, 1250}, {10, 2500}, {11, 3030}, {12, 5000}};

} // namespace

extern "C" void scsi_print_inquiry(const uint8_t *inq)
{
	uint8_t vendor[16], product[48], revision[16];
	// Room for "CCS" and its terminator; a revision is a single digit.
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

// Turns a sync period factor into a rate in kHz. Factor 10 is in the table at 2500, giving
// 100000000 / 2500 = 40000. Factor 25 is not, and counts in steps of 4 ns: 10000000 / (25 * 40) =
// 10000.
extern "C" u_int scsi_calc_syncsrate(u_int period_factor)
{
	// Handled first, since 0 is not in the table and would be a divisor below.
	if (period_factor == 0)
		return 3300;
	for (const syncrate &r : scsi_syncrates)
		if (r.period_factor == period_factor)
			return 100000000 / r.period;
	return 10000000 / (period_factor * 40);
}

// The way back, from a period to a factor. 250 (25 ns) becomes 2500 and gives 10; 260 becomes 2600
// and is rounded up to the slower 3030, factor 11; 1000 (100 ns) becomes 10000, is past the table,
// and gives 10000 / 400 = 25. A period of 0 returns all ones.
extern "C" u_int scsi_calc_syncparam(u_int period)
{
	if (period == 0)
		return 0xFFFFFFFF;
	// The table is in 10 ps units, the argument in tenths of a nanosecond.
	uint64_t p = (uint64_t)period * 10;
	for (const syncrate &r : scsi_syncrates)
		if (r.period >= p)
			return r.period_factor;
	return (u_int)(p / 400);
}

extern "C" const char *scsi_status_string(struct ccb_scsiio *csio)
{
	// One buffer shared by all callers: text for an unknown status holds only until the next
	// unknown one is formatted, so use it at once.
	static char unknown[64];
	switch (csio->scsi_status) {
	case 0x00:
		return "OK";
	case 0x02:
		return "Check Condition";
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
		snprintf(unknown, sizeof(unknown), "Unknown %#x", csio->scsi_status);
		return unknown;
	}
}

extern "C" {
// In milliseconds. Go through set_scsi_delay to change it, so that the minimum is kept.
int scsi_delay = 5000;
}

// 0 asks for the minimum. Any other value below SCSI_MIN_DELAY, negative ones included, gives
// EINVAL and leaves the current delay as it was.
extern "C" int set_scsi_delay(int delay)
{
	if (delay == 0) {
		printf("cam: using minimum scsi_delay (%dms)\n", SCSI_MIN_DELAY);
		delay = SCSI_MIN_DELAY;
	}
	if (delay < SCSI_MIN_DELAY)
		return EINVAL;
	scsi_delay = delay;
	return 0;
}

extern "C" void init_scsi_delay(void)
{
	// Stays in force if the tunable is not set.
	int delay = 5000;
	TUNABLE_INT_FETCH("kern.cam.scsi_delay", &delay);
	if (set_scsi_delay(delay) != 0) {
		printf("cam: invalid value for tunable kern.cam.scsi_delay\n");
		scsi_delay = 5000;
	}
}
static void scsi_delay_boot(void *)
{
	init_scsi_delay();
}
// Runs at the tunables stage of boot, well before xpt_config reads the delay.
SYSINIT(scsi_delay, SI_SUB_TUNABLES, SI_ORDER_ANY, scsi_delay_boot, nullptr);

static int sysctl_scsi_delay(SYSCTL_HANDLER_ARGS)
{
	int delay = scsi_delay;
	int error = sysctl_handle_int(oidp, &delay, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Reads have already returned above. A write of 0 stores the minimum, so reading back can show
	// a different number from the one written.
	return set_scsi_delay(delay);
}
SYSCTL_DECL(_kern_cam);
SYSCTL_PROC(_kern_cam, OID_AUTO, scsi_delay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_scsi_delay, "I",
	    "Delay to allow devices to settle after a SCSI bus reset (ms)");
