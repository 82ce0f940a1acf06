// USB mass storage as a CAM host adapter: one SIM "umass-sim" per device,
// its actions, the completion of commands with sense fetching and the
// unit-attention quirk, the delayed bus scan after attach, and polling.

#include "dev/usb/umass.h"

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "dev/usb/usbdivar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#define OP_TEST_UNIT_READY 0x00
#define OP_INQUIRY 0x12
#define OP_READ_CAPACITY 0x25
#define SENSE_KEY_NO_SENSE 0x0
#define SENSE_KEY_ILLEGAL_REQUEST 0x5
#define SENSE_KEY_UNIT_ATTENTION 0x6
#define STATUS_CHECK_COND 0x02

// Answered for an INQUIRY to a device that cannot take one.
static const unsigned char fake_inq_data[36] = {0x00, 0x80, 0x02, 0x02, 31};
static_assert(sizeof(fake_inq_data) == 36);

// Finds the command bytes wherever the ccb keeps them, behind a pointer or inline. In the pointer
// case the result may be null, so umass_scsi_io checks it before use.
static const uint8_t *ccb_cdb(union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	return (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr
						    : csio->cdb_io.cdb_bytes;
}

// CAM_AUTOSNS_VALID tells the peripheral driver that sense_data is already filled, so the caller
// must have stored the sense before completing the ccb.
static void set_check_condition(union ccb *ccb)
{
	ccb->csio.scsi_status = STATUS_CHECK_COND;
	ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
}

// ---- the SIM's registration and the bus scan ----

extern "C" int umass_cam_attach_sim(struct umass_softc *sc)
{
	// A queue of one, with one untagged transaction and no tagged ones below, matches the single
	// transfer_state.
	struct cam_devq *devq = cam_simq_alloc(1);
	if (devq == nullptr)
		return ENOMEM;
	int unit = device_get_unit(sc->sc_dev);
	sc->umass_sim = cam_sim_alloc(umass_cam_action, umass_cam_poll, "umass-sim", sc,
				      (uint32_t)unit, 1, 0, devq);
	if (sc->umass_sim == nullptr) {
		// No SIM has taken over the queue yet, so it is freed by itself. After this point
		// cam_sim_free with 1 releases both.
		cam_simq_free(devq);
		return ENOMEM;
	}
	if (xpt_bus_register(sc->umass_sim, (uint32_t)unit) != CAM_SUCCESS) {
		cam_sim_free(sc->umass_sim, 1);
		// A null umass_sim marks the adapter as not registered, which umass_cam_detach_sim relies
		// on to return early.
		sc->umass_sim = nullptr;
		return ENOMEM;
	}
	return 0;
}

// The scan runs asynchronously, so the path and the ccb made by umass_cam_rescan can be released
// only here.
static void umass_cam_rescan_callback(struct cam_periph *, union ccb *ccb)
{
	xpt_free_path(ccb->ccb_h.path);
	xpt_free_ccb(ccb);
}

extern "C" void umass_cam_rescan(void *addr)
{
	auto *sc = static_cast<struct umass_softc *>(addr);
	// Runs from a callout, where sleeping is not allowed, hence the nowait form. If no ccb is
	// available the scan is simply not started.
	union ccb *ccb = xpt_alloc_ccb_nowait();
	if (ccb == nullptr)
		return;
	struct xpt_path *path;
	if (xpt_create_path(&path, xpt_periph, cam_sim_path(sc->umass_sim), CAM_TARGET_WILDCARD,
			    CAM_LUN_WILDCARD) != CAM_REQ_CMP) {
		// No scan was queued, so the completion callback will not run and the ccb has to be
		// released here.
		xpt_free_ccb(ccb);
		return;
	}
	xpt_setup_ccb(&ccb->ccb_h, path, CAM_PRIORITY_BOOKKEEPING);
	ccb->ccb_h.func_code = XPT_WHOLE_BUS_SCAN;
	ccb->ccb_h.cbfcnp = umass_cam_rescan_callback;
	ccb->crcn.flags = 0;
	xpt_action(ccb);
}

extern "C" void umass_cam_attach(struct umass_softc *sc)
{
	if (bootverbose)
		printf("%s:%d:%d:%d: Attached to scbus%d\n", device_get_nameunit(sc->sc_dev),
		       cam_sim_path(sc->umass_sim), device_get_unit(sc->sc_dev), -1,
		       cam_sim_path(sc->umass_sim));
	if (!cold) {
		// The delay is in milliseconds and becomes ticks below: 200 ms at hz = 100 gives 20 ticks.
		// While the kernel is still cold no scan is scheduled here.
		int ms = (sc->quirks & SLOW_RESCAN) ? 2000 : 200;
		callout_reset(&sc->cam_scsi_rescan_ch, ms * hz / 1000, umass_cam_rescan, sc);
	}
}

extern "C" int umass_cam_detach_sim(struct umass_softc *sc)
{
	if (sc->umass_sim == nullptr)
		return 0;
	// From here on the SIM answers without the soft state, which goes.
	sc->umass_sim->softc = nullptr;
	// On failure the SIM stays allocated and umass_sim stays set, but its softc is already null,
	// so requests that still arrive take the detached branch of umass_cam_action.
	if (xpt_bus_deregister(cam_sim_path(sc->umass_sim)) == 0)
		return EBUSY;
	cam_sim_free(sc->umass_sim, 1);
	sc->umass_sim = nullptr;
	return 0;
}

// ---- actions ----

static void umass_path_inquiry(struct umass_softc *sc, struct cam_sim *sim, union ccb *ccb)
{
	struct ccb_pathinq *cpi = &ccb->cpi;
	cpi->version_num = 1;
	cpi->hba_inquiry = 0;
	cpi->target_sprt = 0;
	cpi->hba_misc = PIM_NO_6_BYTE;
	cpi->hba_eng_cnt = 0;
	cpi->max_target = UMASS_SCSIID_MAX;
	cpi->initiator_id = UMASS_SCSIID_HOST;
	strlcpy(cpi->sim_vid, "Kestova", SIM_IDLEN);
	strlcpy(cpi->hba_vid, "USB SCSI", HBA_IDLEN);
	strlcpy(cpi->dev_name, cam_sim_name(sim), DEV_IDLEN);
	cpi->unit_number = cam_sim_unit(sim);
	// A detached SIM can still be asked about its path, so this branch uses only what the SIM
	// itself knows.
	if (sc == nullptr) {
		cpi->max_lun = 0;
		cpi->bus_id = cam_sim_unit(sim);
		cpi->base_transfer_speed = 0;
	} else {
		cpi->max_lun = (uint32_t)sc->maxlun;
		cpi->bus_id = (uint32_t)device_get_unit(sc->sc_dev);
		// Speeds are in kilobytes per second. The floppy quirk is tested first and so overrides
		// the speed of the bus.
		if (sc->quirks & FLOPPY_SPEED)
			cpi->base_transfer_speed = UMASS_FLOPPY_TRANSFER_SPEED;
		else if (usbd_get_speed(sc->sc_udev) == USB_SPEED_HIGH)
			cpi->base_transfer_speed = UMASS_HIGH_TRANSFER_SPEED;
		else
			cpi->base_transfer_speed = UMASS_FULL_TRANSFER_SPEED;
	}
	ccb->ccb_h.status = CAM_REQ_CMP;
}

static void umass_geometry(struct umass_softc *sc, union ccb *ccb)
{
	struct ccb_calc_geometry *ccg = &ccb->ccg;
	if (sc->proto & UMASS_PROTO_UFI) {
		ccg->heads = 2;
		// Floppy layouts with 2 heads and 80 cylinders: 2 * 18 * 80 = 2880 sectors, and 2 * 9 * 80
		// = 1440 for the other case.
		ccg->secs_per_track = ccg->volume_size == 2880 ? 18 : 9;
		ccg->cylinders = 80;
		ccb->ccb_h.status = CAM_REQ_CMP;
		return;
	}
	cam_calc_geometry(ccg, 1);
}

static void umass_reset_device(struct umass_softc *sc, union ccb *ccb)
{
	// A reset shares transfer_state with commands, so starting one now would overwrite the
	// callback and ccb of the command in progress.
	if (sc->transfer_state.state != TSTATE_IDLE) {
		ccb->ccb_h.status = CAM_SCSI_BUSY;
		xpt_done(ccb);
		return;
	}
	ccb->ccb_h.status = CAM_REQ_INPROG;
	struct umass_transfer *t = &sc->transfer_state;
	t->dir = DIR_NONE;
	t->data = nullptr;
	t->datalen = 0;
	t->actlen = 0;
	// The reset finishes through the same callback as a command. STATUS_CMD_OK is the status
	// handed to the reset hook, and umass_cam_cb turns it into CAM_REQ_CMP.
	t->callback = umass_cam_cb;
	t->priv = ccb;
	sc->reset(sc, STATUS_CMD_OK);
}

// A SCSI command: answered locally, refused, or started on the wire.
static void umass_scsi_io(struct umass_softc *sc, union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	// Checked before anything else because the transform below writes to cam_scsi_command, which
	// the running command may still be using.
	if (sc->transfer_state.state != TSTATE_IDLE) {
		ccb->ccb_h.status = CAM_SCSI_BUSY;
		xpt_done(ccb);
		return;
	}
	int dir = DIR_NONE;
	if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_IN)
		dir = DIR_IN;
	else if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_OUT)
		dir = DIR_OUT;
	ccb->ccb_h.status = CAM_SIM_QUEUED;
	auto *cmd = const_cast<unsigned char *>(ccb_cdb(ccb));
	if (cmd == nullptr || csio->cdb_len == 0 || csio->cdb_len > IOCDBLEN) {
		ccb->ccb_h.status = CAM_REQ_INVALID;
		xpt_done(ccb);
		return;
	}
	unsigned char *rcmd = sc->cam_scsi_command;
	int rcmdlen = sizeof(sc->cam_scsi_command);
	int r = sc->transform(sc, cmd, csio->cdb_len, &rcmd, &rcmdlen);
	// 0 means the command set cannot express this command. Any other value but 1 means there is
	// nothing to send, and the request counts as done.
	if (r != 1) {
		ccb->ccb_h.status = r == 0 ? CAM_REQ_INVALID : CAM_REQ_CMP;
		xpt_done(ccb);
		return;
	}
	// Has to come before the plain NO_INQUIRY case, or a request for a vital product data page
	// would be answered with standard inquiry data.
	if ((sc->quirks & (NO_INQUIRY | NO_INQUIRY_EVPD)) && cmd[0] == OP_INQUIRY &&
	    (cmd[1] & 0x01)) {
		bzero(&csio->sense_data, sizeof(csio->sense_data));
		csio->sense_data.bytes[0] = 0x70;
		csio->sense_data.bytes[2] = SENSE_KEY_ILLEGAL_REQUEST;
		// Additional sense length: 10 bytes follow byte 7, so the fixed-format sense is 8 + 10 =
		// 18 bytes long.
		csio->sense_data.bytes[7] = 10;
		csio->sense_data.bytes[12] = 0x24;
		set_check_condition(ccb);
		xpt_done(ccb);
		return;
	}
	if ((sc->quirks & NO_INQUIRY) && cmd[0] == OP_INQUIRY) {
		// Copies no more than the caller's buffer takes and reports the rest as residue: a
		// 255-byte request gets 36 bytes and a resid of 219, a 20-byte one gets 20 and 0.
		uint32_t n = csio->dxfer_len < sizeof(fake_inq_data) ? csio->dxfer_len
								     : sizeof(fake_inq_data);
		bcopy(fake_inq_data, csio->data_ptr, n);
		csio->resid = csio->dxfer_len - n;
		csio->scsi_status = 0;
		ccb->ccb_h.status = CAM_REQ_CMP;
		xpt_done(ccb);
		return;
	}
	// Never more than the request's own buffer.
	if ((sc->quirks & FORCE_SHORT_INQUIRY) && cmd[0] == OP_INQUIRY && csio->dxfer_len > 36)
		csio->dxfer_len = 36;
	// From here the ccb belongs to the transfer and is completed by umass_cam_cb or one of the
	// callbacks it leads to, not by this function.
	sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, csio->data_ptr,
		     (int)csio->dxfer_len, dir, ccb->ccb_h.timeout, umass_cam_cb, ccb);
}

extern "C" void umass_cam_action(struct cam_sim *sim, union ccb *ccb)
{
	auto *sc = static_cast<struct umass_softc *>(cam_sim_softc(sim));
	uint32_t fc = ccb->ccb_h.func_code;
	if (sc != nullptr && (sc->flags & UMASS_FLAGS_GONE)) {
		ccb->ccb_h.status = CAM_TID_INVALID;
		xpt_done(ccb);
		return;
	}
	// Requests that need the soft state are refused here, since the handlers in the second switch
	// dereference sc without checking it.
	if (sc == nullptr) {
		switch (fc) {
		case XPT_SCSI_CMD:
		case XPT_RESET_DEV:
		case XPT_GET_TRANSFER:
		case XPT_SET_TRANSFER:
		case XPT_GEOMETRY:
			printf("%s:%d:%d:%d:func_code 0x%04x: Invalid target (target needed)\n",
			       "umass-sim", cam_sim_path(sim), ccb->ccb_h.target_id,
			       ccb->ccb_h.target_lun, fc);
			ccb->ccb_h.status = CAM_TID_INVALID;
			xpt_done(ccb);
			return;
		case XPT_NOP:
		case XPT_PATH_INFO:
			// Questions about the bus as a whole use the wildcard target and can still be
			// answered. One aimed at a particular target cannot.
			if (ccb->ccb_h.target_id != CAM_TARGET_WILDCARD) {
				ccb->ccb_h.status = CAM_TID_INVALID;
				xpt_done(ccb);
				return;
			}
			break;
		default:
			break;
		}
	}
	switch (fc) {
	case XPT_SCSI_CMD:
		// The two cases that return, this one and XPT_RESET_DEV, leave xpt_done to their helpers
		// or callbacks. Breaking out instead would complete the ccb twice.
		umass_scsi_io(sc, ccb);
		return;
	case XPT_PATH_INFO:
		umass_path_inquiry(sc, sim, ccb);
		break;
	case XPT_NOP:
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case XPT_GET_TRANSFER:
		// With no valid bits set, the caller learns that there are no transfer settings to report.
		ccb->cts.valid = 0;
		ccb->cts.flags = 0;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case XPT_GEOMETRY:
		umass_geometry(sc, ccb);
		break;
	case XPT_RESET_DEV:
		umass_reset_device(sc, ccb);
		return;
	default:
		ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
		break;
	}
	xpt_done(ccb);
}

// Polls the bus of the SIM's own stick: sticks may sit on different
// controllers. No soft state (detached): nothing to poll.
extern "C" void umass_cam_poll(struct cam_sim *sim)
{
	auto *sc = static_cast<struct umass_softc *>(cam_sim_softc(sim));
	if (sc != nullptr && sc->iface != nullptr)
		usbd_dopoll(sc->iface);
}

// ---- completions ----

static void umass_fetch_sense(struct umass_softc *sc, union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	uint8_t len = csio->sense_len < sizeof(csio->sense_data) ? csio->sense_len
								 : (uint8_t)sizeof(csio->sense_data);
	// Cleared first so that bytes the device does not send read as zero rather than as stale data.
	bzero(&csio->sense_data, sizeof(csio->sense_data));
	sc->cam_scsi_sense[4] = len;
	unsigned char *rcmd = sc->cam_scsi_command2;
	int rcmdlen = sizeof(sc->cam_scsi_command2);
	// Each transform must accept REQUEST SENSE, because without it a failed command has no way to
	// be explained to CAM.
	if (sc->transform(sc, sc->cam_scsi_sense, sizeof(sc->cam_scsi_sense), &rcmd, &rcmdlen) != 1)
		panic("transform(REQUEST_SENSE) failed");
	sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, &csio->sense_data, len, DIR_IN,
		     ccb->ccb_h.timeout, umass_cam_sense_cb, ccb);
}

extern "C" void umass_cam_cb(struct umass_softc *sc, void *priv, int residue, int status)
{
	auto *ccb = static_cast<union ccb *>(priv);
	if (sc->flags & UMASS_FLAGS_GONE) {
		ccb->ccb_h.status = CAM_TID_INVALID;
		xpt_done(ccb);
		return;
	}
	// Only a SCSI request has a resid field. A device reset also ends here, with a ccb of another
	// type.
	if (ccb->ccb_h.func_code == XPT_SCSI_CMD)
		ccb->csio.resid = (uint32_t)residue;
	switch (status) {
	case STATUS_CMD_OK:
		ccb->ccb_h.status = CAM_REQ_CMP;
		xpt_done(ccb);
		return;
	case STATUS_CMD_UNKNOWN:
	case STATUS_CMD_FAILED:
		// The ccb is not completed yet: umass_cam_sense_cb does that once the sense data has
		// arrived.
		if (ccb->ccb_h.func_code == XPT_SCSI_CMD) {
			umass_fetch_sense(sc, ccb);
			return;
		}
		if (ccb->ccb_h.func_code != XPT_RESET_DEV)
			panic("umass_cam_cb called for func_code %d", ccb->ccb_h.func_code);
		// A failed reset has no sense to fetch, so it ends with a plain error.
		ccb->ccb_h.status = CAM_REQ_CMP_ERR;
		xpt_done(ccb);
		return;
	case STATUS_WIRE_FAILED:
		ccb->ccb_h.status = CAM_REQ_CMP_ERR;
		xpt_done(ccb);
		return;
	default:
		panic("%s: Unknown status %d in umass_cam_cb", device_get_nameunit(sc->sc_dev),
		      status);
	}
}

extern "C" void umass_cam_sense_cb(struct umass_softc *sc, void *priv, int, int status)
{
	auto *ccb = static_cast<union ccb *>(priv);
	struct ccb_scsiio *csio = &ccb->csio;
	if ((sc->flags & UMASS_FLAGS_GONE) || status == STATUS_WIRE_FAILED) {
		ccb->ccb_h.status = CAM_AUTOSENSE_FAIL;
		xpt_done(ccb);
		return;
	}
	// The sense key is the low nibble of byte 2; the high nibble holds flags. 0x86 therefore gives
	// key 6, unit attention.
	int key = csio->sense_data.bytes[2] & 0x0f;
	unsigned char op = ccb_cdb(ccb)[0];
	bool ua_quirk = (sc->quirks & RS_NO_CLEAR_UA) != 0;
	// No Sense means the device has no error to report, so the command counts as completed
	// whatever the quirks are.
	if ((ua_quirk && op == OP_INQUIRY && key == SENSE_KEY_UNIT_ATTENTION) ||
	    key == SENSE_KEY_NO_SENSE) {
		ccb->ccb_h.status = CAM_REQ_CMP;
	} else if (ua_quirk && op == OP_READ_CAPACITY && key == SENSE_KEY_UNIT_ATTENTION) {
		set_check_condition(ccb);
		// The sense fetch has finished, so cam_scsi_command2 is free for the next command. The ccb
		// is held back until TEST UNIT READY ends, so a retry by CAM comes after it.
		unsigned char *rcmd = sc->cam_scsi_command2;
		int rcmdlen = sizeof(sc->cam_scsi_command2);
		if (sc->transform(sc, sc->cam_scsi_test_unit_ready,
				  sizeof(sc->cam_scsi_test_unit_ready), &rcmd, &rcmdlen) != 1)
			panic("transform(TEST_UNIT_READY) failed");
		sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, nullptr, 0, DIR_NONE,
			     ccb->ccb_h.timeout, umass_cam_quirk_cb, ccb);
		return;
	} else {
		set_check_condition(ccb);
	}
	xpt_done(ccb);
}

// The outcome of the TEST UNIT READY is ignored: the ccb still reports the READ CAPACITY error,
// with the sense data fetched earlier.
extern "C" void umass_cam_quirk_cb(struct umass_softc *sc, void *priv, int, int)
{
	auto *ccb = static_cast<union ccb *>(priv);
	if (sc->flags & UMASS_FLAGS_GONE) {
		ccb->ccb_h.status = CAM_TID_INVALID;
	} else {
		set_check_condition(ccb);
	}
	xpt_done(ccb);
}
