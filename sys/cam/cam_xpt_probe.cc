// The probe peripheral: reads a lun's inquiry data, control mode page and
// serial number, tells new, changed and unchanged units apart, negotiates
// transfer settings and announces new units. Also the transfer-setting
// rules, tagged-queuing switches and the attachment announcement.

#include "cam/cam_xpt.h"

#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/md5.h"
#include "sys/systm.h"

namespace {

// Probes a lun as a state machine held in softc->action: probestart builds the command for the
// current state, probedone handles the answer, and next_state gives the CCB back and schedules the
// following step. The steps run from an optional test unit ready through inquiry, mode sense and
// serial number to a last test unit ready for negotiation. probe_end completes the request at the
// head of softc->request_ccbs, then starts on the next one or drops the peripheral. The remaining
// code limits transfer settings to what device and adapter can do, switches tagged queuing behind
// a frozen queue, and prints attachments.
void probe_periph_init(void) {}

constexpr uint32_t PROBE_RETRIES = 4;
constexpr uint32_t PROBE_TIMEOUT = 60000;
constexpr int MODE_BUF_LEN = 20;
constexpr int SERIAL_BUF_LEN = 255;

void digest_of(struct xpt_device *dev, uint8_t out[16])
{
	// The whole inq_data array is hashed, whatever length the device returned. The serial number
	// is added only when there is one, so gaining or losing it changes the digest too.
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, dev->inq_data, sizeof(dev->inq_data));
	if (dev->serial_num_len > 0)
		MD5Update(&ctx, dev->serial_num, dev->serial_num_len);
	MD5Final(out, &ctx);
}

void probeschedule(struct cam_periph *periph)
{
	auto *softc = (struct probe_context *)periph->softc;
	// The request being served stays at the head of the list until probe_end removes it. The list
	// must not be empty here, since the request's flags and priority are read below.
	union ccb *ccb = (union ccb *)TAILQ_FIRST(&softc->request_ccbs);
	struct xpt_device *dev = periph->path->device;
	union ccb cpi;
	bzero(&cpi, sizeof(cpi));
	xpt_setup_ccb(&cpi.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	cpi.ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(&cpi);
	// A configured lun 0 gets a test unit ready first, because SCSI devices do not report a
	// pending unit attention in answer to an inquiry. A failure of that command does not end the
	// probe: probedone goes on to the inquiry.
	if ((dev->flags & CAM_DEV_UNCONFIGURED) || dev->lun_id != 0) {
		softc->action = PROBE_INQUIRY;
		// An adapter that does no bus reset may leave earlier transfer settings in force, so the
		// user settings are requested before the first inquiry goes out.
		if ((cpi.cpi.hba_inquiry & PI_NEGOTIATES) && (cpi.cpi.hba_misc & PIM_NOBUSRESET))
			proberequestdefaultnegotiation(periph);
	} else {
		softc->action = PROBE_TUR;
	}
	// One softc can serve several queued requests, so the flag has to be cleared as well as set.
	// Otherwise one request's choice would carry over to the next.
	if (ccb->crcn.flags & CAM_EXPECT_INQ_CHANGE)
		softc->flags |= PROBE_NO_ANNOUNCE;
	else
		softc->flags &= ~PROBE_NO_ANNOUNCE;
	xpt_schedule(periph, ccb->ccb_h.pinfo.priority);
}

void next_state(struct cam_periph *periph, union ccb *done_ccb, probe_action action)
{
	auto *softc = (struct probe_context *)periph->softc;
	// The priority is read first because the CCB must not be touched once it is released. The
	// action has to be in place before scheduling, since probestart switches on it.
	uint32_t prio = done_ccb->ccb_h.pinfo.priority;
	softc->action = action;
	xpt_release_ccb(done_ccb);
	xpt_schedule(periph, prio);
}

void probe_end(struct cam_periph *periph, union ccb *done_ccb)
{
	auto *softc = (struct probe_context *)periph->softc;
	xpt_release_ccb(done_ccb);
	struct ccb_hdr *req = TAILQ_FIRST(&softc->request_ccbs);
	// The request is unlinked before xpt_done, which hands it back to its owner: the list link
	// lies in the request's own header.
	TAILQ_REMOVE(&softc->request_ccbs, req, periph_links.tqe);
	req->status = CAM_REQ_CMP;
	xpt_done((union ccb *)req);
	if (TAILQ_EMPTY(&softc->request_ccbs)) {
		// The release gives back the reference taken in proberegister. The softc may be freed with
		// the peripheral, so nothing may use either of them after this.
		cam_periph_invalidate(periph);
		cam_periph_release(periph);
	} else {
		probeschedule(periph);
	}
}

uint32_t status_of(union ccb *ccb)
{
	return ccb->ccb_h.status & CAM_STATUS_MASK;
}

// A failed command can leave the device queue frozen once. Without the matching release the next
// probe command would stay in the queue.
void release_if_frozen(union ccb *ccb)
{
	if (ccb->ccb_h.status & CAM_DEV_QFRZN)
		xpt_release_devq(ccb->ccb_h.path, 1, 1);
}

// Byte 3 of the control mode page, when the answer holds it.
void take_control_page(struct xpt_device *dev, union ccb *ccb)
{
	const uint8_t *buf = ccb->csio.data_ptr;
	uint32_t got = ccb->csio.dxfer_len;
	if (ccb->csio.resid < got)
		got -= ccb->csio.resid;
	else
		got = 0;
	if (got < 4)
		return;
	// Byte 3 of the mode header is the length of the block descriptors that stand before the page.
	// With 8 bytes of descriptors the offset is 4 + 8 + 3 = 15, so at least 16 bytes must have
	// arrived. If the answer is shorter, queue_flags keeps its old value.
	uint32_t at = 4u + buf[3] + 3u;
	if (at < got && at < (uint32_t)MODE_BUF_LEN)
		dev->queue_flags = buf[at];
}

// The serial number page: never more than was received, nor than the
// device-query CCB can carry.
void take_serial(struct xpt_device *dev, union ccb *ccb)
{
	const uint8_t *buf = ccb->csio.data_ptr;
	uint32_t got = ccb->csio.dxfer_len;
	got = ccb->csio.resid < got ? got - ccb->csio.resid : 0;
	if (got <= 4)
		return;
	// The page is a 4-byte header followed by buf[3] bytes of serial number. If it claims 20 bytes
	// but only 16 arrived in all, 12 are taken.
	uint32_t len = buf[3];
	if (len > got - 4)
		len = got - 4;
	if (len > CAM_SERIAL_NUM_MAX)
		len = CAM_SERIAL_NUM_MAX;
	if (len == 0)
		return;
	// The extra byte is for the terminator, which serial_num_len does not count. The caller must
	// have freed the previous number, as serial_done does; if this allocation fails the unit is
	// left without one.
	dev->serial_num = (uint8_t *)malloc(len + 1, M_CAMXPT, M_NOWAIT);
	if (dev->serial_num == nullptr)
		return;
	bcopy(buf + 4, dev->serial_num, len);
	dev->serial_num[len] = '\0';
	dev->serial_num_len = (uint8_t)len;
}

void inquiry_done(struct cam_periph *periph, union ccb *done_ccb)
{
	auto *softc = (struct probe_context *)periph->softc;
	struct xpt_path *path = done_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	if (status_of(done_ccb) == CAM_REQ_CMP) {
		const uint8_t *inq = dev->inq_data;
		dev->flags |= CAM_DEV_INQUIRY_DATA_VALID;
		// Qualifier zero means that a unit is connected. Any other value drops to the end of the
		// method and is treated like an inquiry that failed for good.
		if (SID_QUAL(inq) == 0) {
			uint8_t len = (uint8_t)(SID_ADDITIONAL_LENGTH(inq) + 5);
			// The first inquiry asks only for the short form, and a second one follows when the
			// device says that it holds more. Testing the action as well keeps the full inquiry
			// from being sent again after its own answer.
			if (softc->action == PROBE_INQUIRY && len > SHORT_INQUIRY_LENGTH) {
				next_state(periph, done_ccb, PROBE_FULL_INQUIRY);
				return;
			}
			// This has to come before the serial number step, where probestart reads dev->quirk to
			// decide whether to ask for that page.
			xpt_find_quirk(dev);
			probe_action next =
			    xpt_device_supports_tags(inq) ? PROBE_MODE_SENSE : PROBE_SERIAL_NUM;
			dev->flags &= ~CAM_DEV_UNCONFIGURED;
			next_state(periph, done_ccb, next);
			return;
		}
	} else {
		uint32_t sf = SF_RETRY_UA | (dev->lun_id != 0 ? SF_QUIET_IR : 0);
		// A result of -1 means that the command is being retried. The CCB and its buffer are then
		// still in use, so the method must return without releasing them or changing state. The
		// other callers of cam_periph_error here follow the same rule.
		if (cam_periph_error(done_ccb, 0, sf, &softc->saved_ccb) == -1)
			return;
		release_if_frozen(done_ccb);
	}
	// Only a unit that was configured before is reported as lost. A lun that never answered ends
	// its probe without an event.
	if (!(dev->flags & CAM_DEV_UNCONFIGURED))
		xpt_async(ev_lost_device, path, nullptr);
	probe_end(periph, done_ccb);
}

void serial_done(struct cam_periph *periph, union ccb *done_ccb)
{
	auto *softc = (struct probe_context *)periph->softc;
	struct xpt_path *path = done_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	uint8_t *serial_buf = done_ccb->csio.data_ptr;
	// A null buffer means that no command was sent, so the status says nothing. For a real failure
	// the retry check comes before the old serial number is freed, which leaves the device record
	// untouched while the command runs again.
	if (serial_buf != nullptr && status_of(done_ccb) != CAM_REQ_CMP) {
		if (cam_periph_error(done_ccb, 0, SF_RETRY_UA | SF_NO_PRINT, &softc->saved_ccb) ==
		    -1)
			return;
		release_if_frozen(done_ccb);
	}
	// The old number goes even when no new one can be read. The digest further down reads the
	// number from the device, so it has to be computed after take_serial has run.
	free(dev->serial_num, M_CAMXPT);
	dev->serial_num = nullptr;
	dev->serial_num_len = 0;
	if (serial_buf != nullptr) {
		if (status_of(done_ccb) == CAM_REQ_CMP && serial_buf[3] > 0)
			take_serial(dev, done_ccb);
		free(serial_buf, M_TEMP);
		done_ccb->csio.data_ptr = nullptr;
	}
	// Without PROBE_INQUIRY_CKSUM there is no earlier digest to compare with, so the unit counts
	// as new. When PROBE_NO_ANNOUNCE is set a difference still leads to negotiation, but no
	// lost-device event is sent.
	bool changed = true;
	if (softc->flags & PROBE_INQUIRY_CKSUM) {
		uint8_t digest[16];
		digest_of(dev, digest);
		if (bcmp(digest, softc->digest, sizeof(digest)) == 0)
			changed = false;
		else if (!(softc->flags & PROBE_NO_ANNOUNCE))
			xpt_async(ev_lost_device, path, nullptr);
	}
	if (!changed) {
		probe_end(periph, done_ccb);
		return;
	}
	// Requested settings take effect along with a command, and the test unit ready of the next
	// state supplies one.
	proberequestdefaultnegotiation(periph);
	next_state(periph, done_ccb, PROBE_TUR_FOR_NEGOTIATION);
}

} // namespace

struct periph_driver probe_driver = {probe_periph_init, "probe", {}, 0};

extern "C" uint32_t proberegister(struct cam_periph *periph, void *arg)
{
	auto *request_ccb = (union ccb *)arg;
	if (periph == nullptr) {
		printf("proberegister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	if (request_ccb == nullptr) {
		printf("proberegister: no probe CCB, can't register device\n");
		return CAM_REQ_CMP_ERR;
	}
	auto *softc = (struct probe_context *)malloc(sizeof(struct probe_context), M_TEMP, M_NOWAIT | M_ZERO);
	if (softc == nullptr) {
		printf("proberegister: Unable to probe new device. Unable to allocate softc\n");
		return CAM_REQ_CMP_ERR;
	}
	TAILQ_INIT(&softc->request_ccbs);
	TAILQ_INSERT_TAIL(&softc->request_ccbs, &request_ccb->ccb_h, periph_links.tqe);
	softc->flags = 0;
	// The softc and its request list must be complete before probeschedule runs, since it reads
	// both. The reference acquired next keeps the peripheral until probe_end finds the list empty.
	periph->softc = softc;
	cam_periph_acquire(periph);
	// Gives the bus time to settle after its last reset before the first command is sent.
	cam_periph_freeze_after_event(periph, &periph->path->bus->last_reset, (u_int)scsi_delay);
	probeschedule(periph);
	return CAM_REQ_CMP;
}

extern "C" void probecleanup(struct cam_periph *periph)
{
	free(periph->softc, M_TEMP);
}

extern "C" void proberequestdefaultnegotiation(struct cam_periph *periph)
{
	union ccb cts;
	bzero(&cts, sizeof(cts));
	xpt_setup_ccb(&cts.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	cts.ccb_h.func_code = XPT_GET_TRANSFER;
	cts.cts.flags = CCB_TRANS_USER_SETTINGS;
	xpt_action(&cts);
	// The same CCB is turned round: the user settings just read, with their valid bits, are
	// written back as the current ones. Only the function code and the flag that says which set is
	// meant have to change.
	cts.ccb_h.func_code = XPT_SET_TRANSFER;
	cts.cts.flags &= ~CCB_TRANS_USER_SETTINGS;
	cts.cts.flags |= CCB_TRANS_CURRENT_SETTINGS;
	xpt_action(&cts);
}

extern "C" void probestart(struct cam_periph *periph, union ccb *start_ccb)
{
	auto *softc = (struct probe_context *)periph->softc;
	struct ccb_scsiio *csio = &start_ccb->csio;
	struct xpt_device *dev = periph->path->device;
	switch (softc->action) {
	case PROBE_TUR:
	// Both states send the same command. probedone tells them apart by softc->action: one goes on
	// to the inquiry, the other finishes the probe.
	case PROBE_TUR_FOR_NEGOTIATION:
		scsi_test_unit_ready(csio, PROBE_RETRIES, probedone, MSG_SIMPLE_Q_TAG,
				     SSD_FULL_SIZE, PROBE_TIMEOUT);
		break;
	case PROBE_INQUIRY:
	case PROBE_FULL_INQUIRY: {
		if (!(dev->flags & CAM_DEV_UNCONFIGURED)) {
			digest_of(dev, softc->digest);
			softc->flags |= PROBE_INQUIRY_CKSUM;
			if (dev->serial_num_len > 0)
				softc->flags |= PROBE_SERIAL_CKSUM;
		} else {
			softc->flags &= ~(PROBE_INQUIRY_CKSUM | PROBE_SERIAL_CKSUM);
		}
		uint32_t len = SHORT_INQUIRY_LENGTH;
		if (softc->action == PROBE_FULL_INQUIRY) {
			// The additional length does not count the first five bytes. A value of 92 gives 97,
			// which is rounded up to the even 98 and then held to the size of the buffer.
			len = SID_ADDITIONAL_LENGTH(dev->inq_data) + 5u;
			len = (len + 1) & ~1u;
			if (len > sizeof(dev->inq_data))
				len = sizeof(dev->inq_data);
		}
		scsi_inquiry(csio, PROBE_RETRIES, probedone, MSG_SIMPLE_Q_TAG, dev->inq_data, len, 0,
			     0, SSD_MIN_SIZE, PROBE_TIMEOUT);
		break;
	}
	case PROBE_MODE_SENSE: {
		// The buffer travels in the CCB's data_ptr and is freed by probedone once the command is
		// over.
		auto *mode_buf = (uint8_t *)malloc(MODE_BUF_LEN, M_TEMP, M_NOWAIT | M_ZERO);
		if (mode_buf != nullptr) {
			scsi_mode_sense(csio, PROBE_RETRIES, probedone, MSG_SIMPLE_Q_TAG, 0,
					SMS_PAGE_CTRL_CURRENT, SMS_CONTROL_MODE_PAGE, mode_buf,
					MODE_BUF_LEN, SSD_FULL_SIZE, PROBE_TIMEOUT);
			break;
		}
		xpt_print_path(periph->path);
		printf("Unable to mode sense control page - malloc failure\n");
		// The action must change before the fall through. probedone dispatches on it and would
		// otherwise read the serial number answer as a mode page.
		softc->action = PROBE_SERIAL_NUM;
		[[fallthrough]];
	}
	case PROBE_SERIAL_NUM: {
		uint8_t *serial_buf = nullptr;
		if (!(dev->quirk->quirks & CAM_QUIRK_NOSERIAL))
			serial_buf = (uint8_t *)malloc(SERIAL_BUF_LEN, M_TEMP, M_NOWAIT | M_ZERO);
		if (serial_buf == nullptr) {
			// With no command to send, probedone is called directly and the null data_ptr tells
			// serial_done to skip status and buffer. The return is needed because the CCB may have
			// been released by then and must not reach xpt_action.
			csio->data_ptr = nullptr;
			probedone(periph, start_ccb);
			return;
		}
		scsi_inquiry(csio, PROBE_RETRIES, probedone, MSG_SIMPLE_Q_TAG, serial_buf,
			     SERIAL_BUF_LEN, 1, SVPD_UNIT_SERIAL_NUMBER, SSD_MIN_SIZE, PROBE_TIMEOUT);
		break;
	}
	}
	xpt_action(start_ccb);
}

extern "C" void probedone(struct cam_periph *periph, union ccb *done_ccb)
{
	auto *softc = (struct probe_context *)periph->softc;
	struct xpt_path *path = done_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	switch (softc->action) {
	case PROBE_TUR:
		if (status_of(done_ccb) != CAM_REQ_CMP) {
			if (cam_periph_error(done_ccb, 0, SF_NO_PRINT, nullptr) == -1)
				return;
			release_if_frozen(done_ccb);
		}
		next_state(periph, done_ccb, PROBE_INQUIRY);
		return;
	case PROBE_INQUIRY:
	case PROBE_FULL_INQUIRY:
		inquiry_done(periph, done_ccb);
		return;
	case PROBE_MODE_SENSE:
		if (status_of(done_ccb) == CAM_REQ_CMP) {
			take_control_page(dev, done_ccb);
		} else {
			if (cam_periph_error(done_ccb, 0, SF_RETRY_UA | SF_NO_PRINT,
					     &softc->saved_ccb) == -1)
				return;
			release_if_frozen(done_ccb);
		}
		// Reached on success and on final failure alike. The retry return above leaves the buffer
		// alone, since the repeated command still writes into it.
		free(done_ccb->csio.data_ptr, M_TEMP);
		done_ccb->csio.data_ptr = nullptr;
		next_state(periph, done_ccb, PROBE_SERIAL_NUM);
		return;
	case PROBE_SERIAL_NUM:
		serial_done(periph, done_ccb);
		return;
	case PROBE_TUR_FOR_NEGOTIATION:
		// The outcome of this command is not examined, because it was sent only to let negotiation
		// happen. A queue that it left frozen must still be released.
		release_if_frozen(done_ccb);
		dev->flags &= ~CAM_DEV_UNCONFIGURED;
		if (!(softc->flags & PROBE_NO_ANNOUNCE)) {
			// The finished CCB is reused for a device query whose answer goes to the event's
			// listeners. probe_end releases it, so that call has to come after xpt_async.
			xpt_setup_ccb(&done_ccb->ccb_h, path, CAM_PRIORITY_NORMAL);
			done_ccb->ccb_h.func_code = XPT_GET_DEVICE;
			xpt_action(done_ccb);
			xpt_async(ev_found_device, path, done_ccb);
		}
		probe_end(periph, done_ccb);
		return;
	}
}

namespace {

void get_current_settings(struct xpt_path *path, union ccb *cts)
{
	bzero(cts, sizeof(*cts));
	xpt_setup_ccb(&cts->ccb_h, path, CAM_PRIORITY_NORMAL);
	cts->ccb_h.func_code = XPT_GET_TRANSFER;
	cts->cts.flags = CCB_TRANS_CURRENT_SETTINGS;
	xpt_action(cts);
}

void path_info(struct xpt_path *path, union ccb *cpi)
{
	bzero(cpi, sizeof(*cpi));
	xpt_setup_ccb(&cpi->ccb_h, path, CAM_PRIORITY_NORMAL);
	cpi->ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(cpi);
}

// Fills in what the caller did not specify, so that limit_request can judge a complete set. The
// valid bits are left alone and still show what was asked for; in flags only the disconnection and
// tag bits are merged.
void take_current(struct ccb_trans_settings *cts, const struct ccb_trans_settings *cur)
{
	if (!(cts->valid & CCB_TRANS_SYNC_RATE_VALID))
		cts->sync_period = cur->sync_period;
	if (!(cts->valid & CCB_TRANS_SYNC_OFFSET_VALID))
		cts->sync_offset = cur->sync_offset;
	if (!(cts->valid & CCB_TRANS_BUS_WIDTH_VALID))
		cts->bus_width = cur->bus_width;
	if (!(cts->valid & CCB_TRANS_DISC_VALID))
		cts->flags = (cts->flags & ~CCB_TRANS_DISC_ENB) | (cur->flags & CCB_TRANS_DISC_ENB);
	if (!(cts->valid & CCB_TRANS_TQ_VALID))
		cts->flags = (cts->flags & ~CCB_TRANS_TAG_ENB) | (cur->flags & CCB_TRANS_TAG_ENB);
}

void limit_request(struct ccb_trans_settings *cts, struct xpt_device *device,
		   const struct ccb_pathinq *cpi)
{
	const uint8_t *inq = device->inq_data;
	bool inq_valid = (device->flags & CAM_DEV_INQUIRY_DATA_VALID) != 0;
	// Asynchronous transfer is written as period and offset both zero, so either one being zero
	// clears the other. Until valid inquiry data exists, only the request and the adapter's
	// abilities are considered.
	if ((inq_valid && !(inq[7] & SID_Sync)) || !(cpi->hba_inquiry & PI_SDTR_ABLE) ||
	    cts->sync_offset == 0 || cts->sync_period == 0) {
		cts->sync_period = 0;
		cts->sync_offset = 0;
	} else if (inq_valid && !(inq[56] & SID_SPI_CLOCK_DT) && cts->sync_period <= 9) {
		// Without the clocking bit a requested period of 8 becomes 10, while 12 stays as it is.
		cts->sync_period = 10;
	}
	// The width starts at 8 bits and is raised only as far as both sides allow. A 32-bit request
	// on an adapter that can do just 16 bits becomes 16, provided the device supports that.
	uint32_t width = MSG_EXT_WDTR_BUS_8_BIT;
	if (cts->bus_width == MSG_EXT_WDTR_BUS_32_BIT && (cpi->hba_inquiry & PI_WIDE_32) &&
	    (!inq_valid || (inq[7] & SID_WBus32)))
		width = MSG_EXT_WDTR_BUS_32_BIT;
	else if ((cts->bus_width == MSG_EXT_WDTR_BUS_32_BIT ||
		  cts->bus_width == MSG_EXT_WDTR_BUS_16_BIT) &&
		 (cpi->hba_inquiry & PI_WIDE_16) && (!inq_valid || (inq[7] & SID_WBus16)))
		width = MSG_EXT_WDTR_BUS_16_BIT;
	cts->bus_width = width;
	// Tagged commands depend on disconnection, so switching it off switches tags off too. The
	// valid bit is forced so that xpt_set_transfer_settings acts on this even when the caller did
	// not mention tags.
	if (!(cts->flags & CCB_TRANS_DISC_ENB)) {
		cts->flags &= ~CCB_TRANS_TAG_ENB;
		cts->valid |= CCB_TRANS_TQ_VALID;
	}
	if ((cts->valid & CCB_TRANS_TQ_VALID) && (cts->flags & CCB_TRANS_TAG_ENB)) {
		bool ok = (cpi->hba_inquiry & PI_TAG_ABLE) && xpt_device_supports_tags(inq) &&
			  !(device->queue_flags & SCP_QUEUE_DQUE) && device->quirk->mintags != 0;
		if (!ok)
			cts->flags &= ~CCB_TRANS_TAG_ENB;
	}
}

// Pairs with a single xpt_freeze_devq by the caller. The freeze is dropped only after the
// outstanding commands have drained, which keeps tagged and untagged commands from overlapping.
void issue_release_when_empty(struct xpt_path *path)
{
	union ccb crs;
	bzero(&crs, sizeof(crs));
	xpt_setup_ccb(&crs.ccb_h, path, CAM_PRIORITY_NORMAL);
	crs.ccb_h.func_code = XPT_REL_SIMQ;
	crs.crs.release_flags = RELSIM_RELEASE_AFTER_QEMPTY;
	xpt_action(&crs);
}

} // namespace

extern "C" void xpt_set_transfer_settings(struct ccb_trans_settings *cts,
					  struct xpt_device *device, int async_update)
{
	if (device == nullptr) {
		cts->ccb_h.status = CAM_PATH_INVALID;
		xpt_done((union ccb *)cts);
		return;
	}
	struct xpt_target *target = device->target;
	struct xpt_path dpath;
	if (xpt_compile_path(&dpath, nullptr, target->bus->path_id, target->target_id,
			     device->lun_id) != CAM_REQ_CMP) {
		cts->ccb_h.status = CAM_RESRC_UNAVAIL;
		return;
	}
	// With async_update set the request is neither limited here nor passed to the adapter further
	// down; only the device's own tag state is changed.
	if (!async_update) {
		union ccb cpi, cur;
		path_info(&dpath, &cpi);
		get_current_settings(&dpath, &cur);
		take_current(cts, &cur.cts);
		limit_request(cts, device, &cpi.cpi);
	}
	bool release_when_empty = false;
	if (cts->valid & CCB_TRANS_TQ_VALID) {
		if (cts->flags & CCB_TRANS_TAG_ENB) {
			// Tags do not start at once. The flag and the counter put them off for a number of
			// commands so that negotiation can happen untagged, and xpt_start_tags makes the
			// switch. A request that comes during the delay starts the count again.
			if (!(device->inq_flags & SID_CmdQue)) {
				device->flags |= CAM_DEV_TAG_AFTER_COUNT;
				device->tag_delay_count = CAM_TAG_DELAY_COUNT;
			}
		} else if ((device->inq_flags & SID_CmdQue) ||
			   (device->flags & CAM_DEV_TAG_AFTER_COUNT)) {
			// The freeze comes before the tag state changes, so that no untagged command is
			// started while tagged ones are still outstanding.
			xpt_freeze_devq(&dpath, 1);
			device->inq_flags &= ~SID_CmdQue;
			// The delay ends before the resize, which would otherwise
			// keep the untagged count as the tagged openings to return to.
			device->flags &= ~CAM_DEV_TAG_AFTER_COUNT;
			device->tag_delay_count = 0;
			xpt_dev_ccbq_resize(&dpath, target->bus->sim->max_dev_openings);
			release_when_empty = true;
		}
	}
	if (!async_update) {
		if ((device->inq_flags & SID_CmdQue) &&
		    (cts->valid & (CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_SYNC_OFFSET_VALID |
				   CCB_TRANS_BUS_WIDTH_VALID)))
			xpt_toggle_tags(&dpath);
		struct cam_sim *sim = cts->ccb_h.path->bus->sim;
		sim->sim_action(sim, (union ccb *)cts);
	}
	// Done after the adapter has been handed the request, so held commands do not start flowing
	// before it has seen the new settings.
	if (release_when_empty)
		issue_release_when_empty(&dpath);
	xpt_release_path(&dpath);
}

extern "C" void xpt_start_tags(struct xpt_path *path)
{
	struct xpt_device *dev = path->device;
	dev->flags &= ~CAM_DEV_TAG_AFTER_COUNT;
	// As in the switch to untagged, the queue is frozen before the tag bit and the openings
	// change, and is released only once it has drained.
	xpt_freeze_devq(path, 1);
	dev->inq_flags |= SID_CmdQue;
	// Zero means that no earlier count was saved. The smaller of the quirk's and the adapter's
	// limit is used then: 255 and 64 give 64.
	u_int newopenings = dev->tag_saved_openings;
	if (newopenings == 0) {
		newopenings = dev->quirk->maxtags;
		u_int simtags = (u_int)path->bus->sim->max_tagged_dev_openings;
		if (simtags < newopenings)
			newopenings = simtags;
	}
	xpt_dev_ccbq_resize(path, (int)newopenings);
	issue_release_when_empty(path);
}

extern "C" void xpt_toggle_tags(struct xpt_path *path)
{
	struct xpt_device *dev = path->device;
	if (!(dev->flags & CAM_DEV_TAG_AFTER_COUNT))
		return;
	union ccb cts;
	bzero(&cts, sizeof(cts));
	xpt_setup_ccb(&cts.ccb_h, path, CAM_PRIORITY_NORMAL);
	cts.cts.valid = CCB_TRANS_TQ_VALID;
	cts.cts.flags = 0;
	// The first call turns tags off and clears the running delay, and the second sets it up again
	// with a full count. Passing 1 for async_update keeps both calls away from the adapter.
	xpt_set_transfer_settings(&cts.cts, dev, 1);
	cts.cts.flags = CCB_TRANS_TAG_ENB;
	xpt_set_transfer_settings(&cts.cts, dev, 1);
}

extern "C" int xptpassannouncefunc(struct xpt_device *device, void *)
{
	// The pass peripheral is announced only when it is the sole one on the unit. The return value
	// is 1 whether or not anything was printed.
	struct cam_periph *periph = SLIST_FIRST(&device->periphs);
	if (periph != nullptr && SLIST_NEXT(periph, periph_links) == nullptr &&
	    strcmp(periph->periph_name, "pass") == 0)
		xpt_announce_periph(periph, nullptr);
	return 1;
}

namespace {

void announce_speed(struct cam_periph *periph, union ccb *cts, bool tags)
{
	const char *name = periph->periph_name;
	u_int unit = periph->unit_number;
	struct ccb_trans_settings *s = &cts->cts;
	bool sync = (s->valid & CCB_TRANS_SYNC_OFFSET_VALID) && s->sync_offset != 0;
	u_int speed;
	if (sync) {
		speed = scsi_calc_syncsrate(s->sync_period);
	} else {
		union ccb cpi;
		path_info(periph->path, &cpi);
		speed = cpi.cpi.base_transfer_speed;
	}
	// The width code is used as a shift: a rate of 20000 at width 1 becomes 40000 and prints as
	// 40.000MB/s. A result below 1000 is printed in KB/s instead.
	if (s->valid & CCB_TRANS_BUS_WIDTH_VALID)
		speed <<= s->bus_width;
	if (speed >= 1000)
		printf("%s%d: %d.%03dMB/s transfers", name, unit, speed / 1000, speed % 1000);
	else
		printf("%s%d: %dKB/s transfers", name, unit, speed);
	if (sync) {
		u_int freq = scsi_calc_syncsrate(s->sync_period);
		printf(" (%d.%03dMHz, offset %d", freq / 1000, freq % 1000, s->sync_offset);
	}
	// The bracket is opened by whichever part prints first and closed by the last, giving for
	// instance (20.000MHz, offset 8, 16bit). For a synchronous 8-bit device the final branch
	// closes it.
	if ((s->valid & CCB_TRANS_BUS_WIDTH_VALID) && s->bus_width > 0) {
		printf(sync ? ", " : " (");
		printf("%dbit)", 8 * (1 << s->bus_width));
	} else if (sync) {
		printf(")");
	}
	if (tags)
		printf(", Tagged Queueing Enabled");
	printf("\n");
}

} // namespace

extern "C" void xpt_announce_periph(struct cam_periph *periph, char *announce_string)
{
	struct xpt_path *path = periph->path;
	struct cam_sim *sim = path->bus->sim;
	struct xpt_device *dev = path->device;
	const char *name = periph->periph_name;
	u_int unit = periph->unit_number;
	printf("%s%d at %s%d bus %d target %d lun %d\n", name, unit, sim->sim_name,
	       sim->unit_number, sim->bus_id, path->target->target_id, dev->lun_id);
	printf("%s%d: ", name, unit);
	scsi_print_inquiry(dev->inq_data);
	// take_serial stores a terminator after the number, and the format also limits the output to
	// 60 characters.
	if (bootverbose && dev->serial_num_len > 0)
		printf("%s%d: Serial Number %.60s\n", name, unit, (const char *)dev->serial_num);
	// Tags count as enabled while their start is still being delayed, although SID_CmdQue is not
	// set yet at that point.
	bool tags = (dev->inq_flags & SID_CmdQue) || (dev->flags & CAM_DEV_TAG_AFTER_COUNT);
	union ccb cts;
	get_current_settings(path, &cts);
	// The tag notice is normally the tail of the speed line. When the settings cannot be read
	// there is no such line, so the notice gets one of its own.
	if ((cts.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP)
		announce_speed(periph, &cts, tags);
	else if (tags)
		printf("%s%d: Tagged Queueing Enabled\n", name, unit);
	if (announce_string != nullptr)
		printf("%s%d: %s\n", name, unit, announce_string);
}
