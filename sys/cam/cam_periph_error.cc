// Recovery of failed commands shared by the peripheral drivers: CAM status,
// SCSI status and sense data become a retry, a recovery command (start
// unit, test unit ready, request sense) sent in the failed CCB's place, or
// an errno; and the error printer that reports them.

#include "cam/cam_periph.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

namespace {

// Filled in by the status handlers and used by cam_periph_error: the first three fields become
// arguments of cam_release_devq, and text is the message to print. All zeros ask for a plain
// release without delay.
struct recovery {
	uint32_t relsim_flags;
	uint32_t openings;
	uint32_t timeout;
	const char *text;
};

// Spends one retry and asks for a resend with -1. With retry_count 2, two failures are resent and
// the third gives EIO.
int counted_retry(union ccb *ccb, recovery *r)
{
	if (ccb->ccb_h.retry_count > 0) {
		ccb->ccb_h.retry_count--;
		return -1;
	}
	r->text = "Retries Exausted";
	return EIO;
}

void verbose(const char *msg)
{
	if (bootverbose)
		printf("%s", msg);
}

const uint8_t *cdb_of(union ccb *ccb)
{
	// The flag tells which member of the union holds the command, so it has to be tested before
	// either is read.
	return (ccb->ccb_h.flags & CAM_CDB_POINTER) ? ccb->csio.cdb_io.cdb_ptr
						   : ccb->csio.cdb_io.cdb_bytes;
}

// inq must have room for 256 bytes. If the lookup fails it stays all zeros, and start_recovery
// then treats the device as not removable.
void device_inquiry(struct xpt_path *path, uint8_t *inq)
{
	union ccb cgd;
	bzero(&cgd, sizeof(cgd));
	bzero(inq, 256);
	xpt_setup_ccb(&cgd.ccb_h, path, CAM_PRIORITY_NORMAL);
	cgd.ccb_h.func_code = XPT_GET_DEVICE;
	xpt_action(&cgd);
	if (cgd.ccb_h.status == CAM_REQ_CMP)
		bcopy(cgd.cgd.inq_data, inq, 256);
}

// Turns the failed CCB into the recovery command the action asks for.
int start_recovery(union ccb *ccb, scsi_sense_action action, const uint8_t *inq,
		   union ccb *save_ccb, recovery *r)
{
	// From here on the failed command survives only in save_ccb, because the scsi_ helpers rebuild
	// this CCB in place.
	struct ccb_scsiio *csio = &ccb->csio;
	switch (action & SS_MASK) {
	case SS_START:
		// Removable devices also get the load/eject bit. camperiphdone can clear it and resend if
		// the device rejects the command.
		scsi_start_stop(csio, 1, camperiphdone, MSG_SIMPLE_Q_TAG, 1,
				SID_IS_REMOVABLE(inq) ? 1 : 0, 0, SSD_FULL_SIZE, 50000);
		r->text = "Attempting to Start Unit";
		break;
	case SS_TUR:
		if (action & SSQ_MANY) {
			// The count of 120 drives the polling in camperiphdone, which resends while more than
			// 1 is left: 120 sends in all if the device stays unready. The count of 1 in the other
			// branch allows a single test.
			scsi_test_unit_ready(csio, 120, camperiphdone, MSG_SIMPLE_Q_TAG,
					     SSD_FULL_SIZE, 5000);
			r->text = "Polling device for readiness";
		} else {
			scsi_test_unit_ready(csio, 1, camperiphdone, MSG_SIMPLE_Q_TAG,
					     SSD_FULL_SIZE, 5000);
			r->text = "Testing device for readiness";
		}
		r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
		r->timeout = 500;
		break;
	case SS_REQSENSE:
		// The sense lands directly in the saved CCB, so copying that back in camperiphdone
		// restores the command together with its sense data.
		scsi_request_sense(csio, 1, camperiphdone, &save_ccb->csio.sense_data,
				   SSD_FULL_SIZE, 0, SSD_FULL_SIZE, 5000);
		break;
	default:
		panic("Unhandled error action %x", action);
	}
	// A lower number is more urgent, so 0 puts the recovery command ahead of ordinary work. These
	// header changes follow the helpers, which set the flags themselves. The requested queue
	// freeze holds other commands back and is matched by the last release in camperiphdone.
	ccb->ccb_h.pinfo.priority = 0;
	ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
	// camperiphdone finds the original command through this pointer.
	ccb->ccb_h.periph_priv[0].ptr = save_ccb;
	return -1;
}

// Picks an action from the sense data, charges a retry if the action asks for it, saves the CCB if
// a recovery command is needed, and only then acts. Returns 0, -1 for a resend, or an errno.
int sense_error(union ccb *ccb, uint32_t sense_flags, union ccb *save_ccb, recovery *r)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	// Another command's recovery is under way, so this one is resent without spending a retry and
	// without touching the save area.
	if (periph != nullptr && (periph->flags & CAM_PERIPH_RECOVERY_INPROG))
		return -1;
	uint8_t inq[256];
	device_inquiry(ccb->ccb_h.path, inq);
	bool sense_valid = (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0;
	// Valid sense data selects the action. Without it the sense is requested explicitly, unless
	// the CCB disabled autosense; then a counted retry ending in EIO is all that is left.
	scsi_sense_action action;
	if (sense_valid)
		action = scsi_error_action(&ccb->csio, inq, sense_flags);
	else if (!(ccb->ccb_h.flags & CAM_DIS_AUTOSENSE))
		action = SS_REQSENSE;
	else
		action = SS_RETRY | SSQ_DECREMENT_COUNT | EIO;
	int error = (int)(action & SS_ERRMASK);
	bool act = true;
	// With no retries left nothing more is sent, and the errno packed into the action becomes the
	// result.
	if (action & SSQ_DECREMENT_COUNT) {
		if (ccb->ccb_h.retry_count == 0) {
			r->text = "Retries Exhausted";
			act = false;
		} else {
			ccb->ccb_h.retry_count--;
		}
	}
	union ccb *print_ccb = ccb;
	if (act) {
		uint32_t kind = action & SS_MASK;
		if (kind == SS_START || kind == SS_TUR || kind == SS_REQSENSE) {
			if (save_ccb == nullptr || periph == nullptr) {
				r->text = "No recovery CCB supplied";
				// Without the sense nothing says the command worked.
				if (kind == SS_REQSENSE)
					error = EIO;
				act = false;
			} else {
				// The copy must precede start_recovery, which overwrites ccb. It also follows the
				// retry decrement, so the restored command keeps the reduced count.
				bcopy(ccb, save_ccb, sizeof(union ccb));
				// That freeze is released by this recovery step.
				save_ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
				periph->flags |= CAM_PERIPH_RECOVERY_INPROG;
				// By the time the error is printed, ccb holds the recovery command; the failing
				// CDB and its sense are in the copy.
				print_ccb = save_ccb;
			}
		}
	}
	if (act) {
		switch (action & SS_MASK) {
		case SS_NOP:
			error = 0;
			r->text = "No Recovery Action Needed";
			break;
		case SS_RETRY:
			error = -1;
			r->text = "Retrying Command (per Sense Data)";
			break;
		case SS_FAIL:
			r->text = "Unretryable error";
			break;
		default:
			error = start_recovery(ccb, action, inq, save_ccb, r);
			break;
		}
	}
	if ((action & SSQ_PRINT_SENSE) && sense_valid) {
		cam_error_print(print_ccb, CAM_ESF_ALL, CAM_EPF_ALL);
		xpt_print_path(ccb->ccb_h.path);
		if (bootverbose)
			scsi_sense_print(&print_ccb->csio);
		printf("%s\n", r->text != nullptr ? r->text : "Unretryable Error");
	}
	return error;
}

// Returns 0 with the release parameters filled in, or 1 when the statistics are unavailable or
// nothing is active. In that last case no completion could come to release the queue, so the
// caller falls back to its busy handling.
int queue_full(union ccb *ccb, recovery *r)
{
	union ccb cgds;
	bzero(&cgds, sizeof(cgds));
	xpt_setup_ccb(&cgds.ccb_h, ccb->ccb_h.path, CAM_PRIORITY_NORMAL);
	cgds.ccb_h.func_code = XPT_DEVICE_STATS;
	xpt_action(&cgds);
	if (cgds.ccb_h.status != CAM_REQ_CMP || cgds.cgds.dev_active <= 0)
		return 1;
	// The commands still active become the new limit, but not below mintags. With 20 active, 12
	// openings and mintags 2, 20 < 32 lowers the limit to 20. With 1 active, 1 opening and mintags
	// 2, 2 < 2 fails, so the queue just waits for a completion.
	int openings = cgds.cgds.dev_active;
	if (openings < cgds.cgds.mintags)
		openings = cgds.cgds.mintags;
	r->openings = (uint32_t)openings;
	r->relsim_flags = openings < cgds.cgds.dev_active + cgds.cgds.dev_openings
			      ? RELSIM_ADJUST_OPENINGS
			      : RELSIM_RELEASE_AFTER_CMDCMPLT;
	r->timeout = 0;
	verbose("Queue Full\n");
	return 0;
}

int scsi_status_error(union ccb *ccb, uint32_t sense_flags, union ccb *save_ccb, recovery *r)
{
	switch (ccb->csio.scsi_status) {
	case 0x00:
	case 0x04:
	case 0x10:
	case 0x14:
		return 0;
	case 0x02:
	case 0x22:
		return sense_error(ccb, sense_flags, save_ccb, r);
	case 0x18:
		xpt_print_path(ccb->ccb_h.path);
		printf("Reservation Conflict\n");
		return EIO;
	case SCSI_STATUS_QUEUE_FULL:
		// A queue-full resend leaves retry_count alone; only the fall through to busy spends a
		// retry.
		if (queue_full(ccb, r) == 0)
			return -1;
		[[fallthrough]];
	case SCSI_STATUS_BUSY:
		verbose("Device Busy\n");
		if (ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT | RELSIM_RELEASE_AFTER_CMDCMPLT;
			r->timeout = 1000;
			return -1;
		}
		return EIO;
	default:
		xpt_print_path(ccb->ccb_h.path);
		printf("SCSI Status 0x%x\n", ccb->csio.scsi_status);
		return EIO;
	}
}

// Codes for which sending the same CCB again cannot help. status_error turns them into EINVAL
// before it looks at the retry count.
bool invalid_request(uint32_t code)
{
	switch (code) {
	case CAM_REQ_INVALID:
	case CAM_PATH_INVALID:
	case CAM_DEV_NOT_THERE:
	case CAM_NO_HBA:
	case CAM_PROVIDE_FAIL:
	case CAM_REQ_TOO_BIG:
	case CAM_LUN_INVALID:
	case CAM_TID_INVALID:
		return true;
	default:
		return false;
	}
}

int selection_timeout(union ccb *ccb, uint32_t camflags, recovery *r)
{
	if ((camflags & CAM_RETRY_SELTO) && ccb->ccb_h.retry_count > 0) {
		ccb->ccb_h.retry_count--;
		verbose("Selection Timeout\n");
		r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
		r->timeout = (uint32_t)periph_selto_delay;
		return -1;
	}
	// No retry is wanted or left, so the device is reported lost. The wildcard lun makes the event
	// cover the whole target, not just the lun that failed. ENXIO is returned even if the path
	// cannot be created.
	struct xpt_path *newpath;
	if (xpt_create_path(&newpath, xpt_path_periph(ccb->ccb_h.path),
			    xpt_path_path_id(ccb->ccb_h.path), xpt_path_target_id(ccb->ccb_h.path),
			    CAM_LUN_WILDCARD) == CAM_REQ_CMP) {
		xpt_async(ev_lost_device, newpath, nullptr);
		xpt_free_path(newpath);
	}
	return ENXIO;
}

// Maps the CAM status to 0 (done), -1 (resend) or an errno. It only decides and fills in r;
// cam_periph_error does the resubmitting and the queue release.
int status_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags, union ccb *save_ccb,
		 recovery *r)
{
	uint32_t code = ccb->ccb_h.status & CAM_STATUS_MASK;
	switch (code) {
	case CAM_REQ_CMP:
		return 0;
	case CAM_UA_ABORT:
	case CAM_UA_TERMIO:
	case CAM_MSG_REJECT_REC:
		return EIO;
	case CAM_REQ_CMP_ERR:
		verbose("Request completed with CAM_REQ_CMP_ERR\n");
		return counted_retry(ccb, r);
	case CAM_UNEXP_BUSFREE:
		verbose("Unexpected Bus Free\n");
		return counted_retry(ccb, r);
	case CAM_UNCOR_PARITY:
		verbose("Uncorrected Parity Error\n");
		return counted_retry(ccb, r);
	case CAM_DATA_RUN_ERR:
		verbose("Data Overrun\n");
		return counted_retry(ccb, r);
	case CAM_CMD_TIMEOUT:
		verbose("Command timed out\n");
		return counted_retry(ccb, r);
	case CAM_SCSI_STATUS_ERROR:
		return scsi_status_error(ccb, sense_flags, save_ccb, r);
	case CAM_AUTOSENSE_FAIL:
		xpt_print_path(ccb->ccb_h.path);
		printf("AutoSense Failed\n");
		return EIO;
	case CAM_SEL_TIMEOUT:
		return selection_timeout(ccb, camflags, r);
	// Bus resets, device resets and requeue requests are resent without using up a retry, unlike
	// the counted failures above.
	case CAM_SCSI_BUS_RESET:
		verbose("Bus Reset issued\n");
		return -1;
	case CAM_BDR_SENT:
		verbose("Bus Device Reset sent\n");
		return -1;
	case CAM_REQUEUE_REQ:
		verbose("Request Requeued\n");
		return -1;
	case CAM_RESRC_UNAVAIL:
		// Set first so that the busy case below keeps it. If this delay is configured as 0, the
		// busy delay applies instead. Both cases then go on to the default branch and spend a
		// retry.
		r->timeout = (uint32_t)periph_noresrc_delay;
		[[fallthrough]];
	case CAM_BUSY:
		if (r->timeout == 0)
			r->timeout = (uint32_t)periph_busy_delay;
		r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
		[[fallthrough]];
	default:
		if (invalid_request(code))
			return EINVAL;
		if (ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			if (bootverbose)
				printf("CAM Status 0x%x\n", code);
			return -1;
		}
		r->text = "Retries Exhausted";
		return EIO;
	}
}

// The recovery command is over: the failed command goes again.
void restore(struct cam_periph *periph, union ccb *done_ccb, union ccb *saved)
{
	// Brings back the original callback, flags, CDB and retry count in one go. sense_error cleared
	// CAM_DEV_QFRZN in the copy, so the restored CCB does not claim a freeze that was already
	// released.
	bcopy(saved, done_ccb, sizeof(union ccb));
	periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
}

} // namespace

// Decides the fate of a failed CCB and, for -1, resubmits it. For 0 and -1 it also releases the
// device queue if this CCB froze it. For an errno CAM_DEV_QFRZN stays set, and the release is left
// to the caller.
extern "C" int cam_periph_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags,
				union ccb *save_ccb)
{
	recovery r = {0, 0, 0, nullptr};
	// Taken before status_error, which may rebuild the CCB. It silences the message for selection
	// timeouts that the caller did not want retried.
	bool selto = (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SEL_TIMEOUT &&
		     !(camflags & CAM_RETRY_SELTO);
	int error = status_error(ccb, camflags, sense_flags, save_ccb, &r);
	bool frozen = false;
	if (error == 0 || error == -1) {
		frozen = (ccb->ccb_h.status & CAM_DEV_QFRZN) != 0;
		ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
	}
	// The path and the freeze state are read before xpt_action, since the CCB may complete and be
	// reused once it is submitted.
	struct xpt_path *path = ccb->ccb_h.path;
	if (error == -1) {
		if (r.text == nullptr)
			r.text = "Retrying Command";
		xpt_action(ccb);
	}
	// Released after the resubmission, so the retried command is already queued when the device
	// starts taking work again.
	if (frozen)
		cam_release_devq(path, r.relsim_flags, r.openings, r.timeout, 0);
	if (error != 0 && bootverbose && !selto) {
		if (error != -1) {
			xpt_print_path(path);
			printf("error %d\n", error);
		}
		xpt_print_path(path);
		printf("%s\n", r.text != nullptr ? r.text : "Unretryable Error");
	}
	return error;
}

// Completion routine of the recovery commands built by start_recovery. It either resends the
// recovery command, puts the original back and resends that, or hands the original with fresh
// sense data to its own completion routine.
extern "C" void camperiphdone(struct cam_periph *periph, union ccb *done_ccb)
{
	auto *saved = (union ccb *)done_ccb->ccb_h.periph_priv[0].ptr;
	struct xpt_path *path = done_ccb->ccb_h.path;
	// This releases a freeze reported with the completion; the call near the end releases the one
	// requested through CAM_DEV_QFREEZE.
	if (done_ccb->ccb_h.status & CAM_DEV_QFRZN) {
		done_ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
		cam_release_devq(path, 0, 0, 0, 0);
	}
	uint32_t relsim_flags = 0, timeout = 0;
	bool own_completion = false;
	bool scsi = done_ccb->ccb_h.func_code == XPT_SCSI_CMD;
	// Read now because restore overwrites the CDB with that of the original command.
	uint8_t op = scsi ? cdb_of(done_ccb)[0] : 0;
	switch (done_ccb->ccb_h.status & CAM_STATUS_MASK) {
	case CAM_REQ_CMP:
		if (scsi && op == START_STOP_UNIT)
			xpt_async(ev_inquiry_changed, path, nullptr);
		// A nonzero sense key explains the original failure, so the command is not resent: its
		// sense is marked valid before the copy back, and its own callback gets it. With key 0
		// there is nothing to report, and the command goes out again.
		if (scsi && op == REQUEST_SENSE && SSD_KEY(saved->csio.sense_data.bytes) != 0) {
			saved->ccb_h.status |= CAM_AUTOSNS_VALID;
			restore(periph, done_ccb, saved);
			own_completion = true;
			break;
		}
		restore(periph, done_ccb, saved);
		xpt_action(done_ccb);
		break;
	case CAM_SCSI_STATUS_ERROR:
		if (scsi && (done_ccb->ccb_h.status & CAM_AUTOSNS_VALID)) {
			uint8_t inq[256];
			device_inquiry(path, inq);
			scsi_sense_action action = scsi_error_action(&done_ccb->csio, inq, 0);
			const uint8_t *s = done_ccb->csio.sense_data.bytes;
			uint8_t *cdb = done_ccb->csio.cdb_io.cdb_bytes;
			// Byte 7 holds the additional sense length, so more than 5 is needed for bytes 12 and
			// 13 to be present (7 + 6 = 13). On this sense pair the load/eject bit is dropped and
			// the start is sent again. The edit is made in place, hence the test for an inline
			// CDB.
			if (op == START_STOP_UNIT && !(done_ccb->ccb_h.flags & CAM_CDB_POINTER) &&
			    (cdb[4] & SSS_LOEJ) && s[7] > 5 && s[12] == 0x24 && s[13] == 0x00 &&
			    done_ccb->ccb_h.retry_count > 0) {
				cdb[4] &= ~SSS_LOEJ;
				xpt_action(done_ccb);
			} else if (done_ccb->ccb_h.retry_count > 1 && (action & SS_MASK) != SS_FAIL) {
				// Spaces out the polling: the resent command waits behind the frozen queue until
				// the timeout. The test is for more than 1 because the count drops after each
				// round.
				relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
				timeout = 500;
				xpt_action(done_ccb);
			} else {
				// Recovery has failed or run out of tries. The original is sent once more and its
				// own outcome decides what happens next.
				restore(periph, done_ccb, saved);
				xpt_action(done_ccb);
			}
			break;
		}
		[[fallthrough]];
	default:
		restore(periph, done_ccb, saved);
		xpt_action(done_ccb);
		break;
	}
	// Applies to whichever CCB is now in done_ccb. An original restored with 3 retries continues
	// with 2, so recovery rounds use up its count as well.
	if (done_ccb->ccb_h.retry_count > 0)
		done_ccb->ccb_h.retry_count--;
	cam_release_devq(path, relsim_flags, 0, timeout, 0);
	if (own_completion)
		done_ccb->ccb_h.cbfcnp(periph, done_ccb);
}

// Builds the message in str and returns it, or null for a null CCB, a null buffer or a length that
// is not positive.
extern "C" char *cam_error_string(union ccb *ccb, char *str, int str_len, int string_flags,
				  int print_flags)
{
	if (ccb == nullptr || str == nullptr || str_len <= 0)
		return nullptr;
	char path_str[64];
	struct sbuf sb;
	bool scsi = ccb->ccb_h.func_code == XPT_SCSI_CMD;
	if (scsi) {
		// For SCSI commands these levels all add the status line. They differ further down, where
		// sense data needs at least CAM_EPF_NORMAL.
		switch (print_flags & CAM_EPF_LEVEL_MASK) {
		case CAM_EPF_MINIMAL:
			string_flags |= CAM_ESF_PROTO_STATUS;
			break;
		case CAM_EPF_NORMAL:
		case CAM_EPF_ALL:
			string_flags |= CAM_ESF_PROTO_STATUS;
			break;
		default:
			break;
		}
	}
	xpt_path_string(ccb->ccb_h.path, path_str, sizeof(path_str));
	// With flags 0 the sbuf writes into str and does not grow, so longer output is cut off at
	// str_len.
	sbuf_new(&sb, str, str_len, 0);
	if ((string_flags & CAM_ESF_COMMAND) && scsi) {
		// A CDB given by physical address cannot be read through its pointer, so the command line
		// is left out.
		if (!(ccb->ccb_h.flags & CAM_CDB_PHYS)) {
			sbuf_cat(&sb, path_str);
			scsi_command_string(&ccb->csio, &sb);
			sbuf_printf(&sb, "\n");
		}
	}
	if (string_flags & CAM_ESF_CAM_STATUS) {
		const struct cam_status_entry *e =
		    cam_fetch_status_entry((cam_status)ccb->ccb_h.status);
		sbuf_cat(&sb, path_str);
		if (e != nullptr)
			sbuf_printf(&sb, "CAM Status: %s\n", e->status_text);
		else
			sbuf_printf(&sb, "CAM Status: Unknown (%#x)\n", ccb->ccb_h.status);
	}
	if ((string_flags & CAM_ESF_PROTO_STATUS) && scsi &&
	    (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR) {
		sbuf_cat(&sb, path_str);
		sbuf_printf(&sb, "SCSI Status: %s\n", scsi_status_string(&ccb->csio));
		// Sense is decoded only for a check condition with valid autosense; otherwise the buffer
		// may hold nothing meaningful.
		if ((print_flags & CAM_EPF_LEVEL_MASK) >= CAM_EPF_NORMAL &&
		    ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
		    (ccb->ccb_h.status & CAM_AUTOSNS_VALID)) {
			scsi_sense_sbuf(&ccb->csio, &sb, 0);
		}
	}
	sbuf_finish(&sb);
	return sbuf_data(&sb);
}

extern "C" void cam_error_print(union ccb *ccb, int string_flags, int print_flags)
{
	// Messages longer than this buffer are truncated.
	char str[512];
	if (cam_error_string(ccb, str, sizeof(str), string_flags, print_flags) != nullptr)
		printf("%s", str);
}
