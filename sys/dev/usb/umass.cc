// USB mass storage: matching, attach and detach, the Bulk-Only and CBI
// wire protocols as state machines over asynchronous transfers, and the
// command-set transforms. The CAM side (SIM actions, sense fetching) is
// in umass_cam.cc.

#include "dev/usb/umass.h"

#include "dev/qvthost/re_info.h"
#include "dev/usb/usbdivar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"

#define UT_WRITE_CLASS_INTERFACE (UT_WRITE | UT_CLASS | UT_INTERFACE)
#define UT_READ_CLASS_INTERFACE (UT_READ | UT_CLASS | UT_INTERFACE)
#define UT_READ_VENDOR_DEVICE (UT_READ | 0x40 | UT_DEVICE)
#define UMASS_DEVINFO_LEN 1024

static inline uint32_t getdw(const uByte *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void setdw(uByte *p, uint32_t v)
{
	p[0] = (uByte)v;
	p[1] = (uByte)(v >> 8);
	p[2] = (uByte)(v >> 16);
	p[3] = (uByte)(v >> 24);
}

extern "C" const struct umass_devdescr_t umass_devdescrs[] = {
	{0x0a17, PID_WILDCARD, RID_WILDCARD, 0x0204, 0x0002},
	{0x04cb, 0x0100, RID_WILDCARD, 0x0204, 0x0002},
	{0x05e3, 0x0702, RID_WILDCARD, 0x0101, 0x008c},
	{0x05e3, 0x0701, RID_WILDCARD, 0x0201, 0x008c},
	{0x05e3, 0x0700, RID_WILDCARD, 0x0101, 0x008c},
	{0x05e3, 0x0760, RID_WILDCARD, 0x0101, 0x0200},
	{0x04a4, 0x001e, RID_WILDCARD, 0x0204, 0x0400},
	{0x03f0, 0x0207, RID_WILDCARD, 0x0204, 0x0005},
	{0x149a, 0x2107, RID_WILDCARD, 0x0101, 0x0200},
	{0x05ab, 0x081a, RID_WILDCARD, 0x0202, 0x0025},
	{0x04bb, 0x0204, RID_WILDCARD, 0x0101, 0x0000},
	{0x04bb, 0x0206, RID_WILDCARD, 0x0101, 0x0000},
	{0x059b, 0x0001, RID_WILDCARD, 0x0101, 0x0001},
	{0x0789, 0x0033, RID_WILDCARD, 0x0100, 0x0000},
	{0x0789, 0x00b3, RID_WILDCARD, 0x0101, 0x0000},
	{0x0411, 0x001c, RID_WILDCARD, 0x0101, 0x008c},
	{0x07af, 0x0006, RID_WILDCARD, 0x0102, 0x0005},
	{0x22b8, 0x4810, RID_WILDCARD, 0x0101, 0x0908},
	{0x08ec, 0x0010, RID_WILDCARD, 0x0101, 0x0182},
	{0x08ec, 0x0011, RID_WILDCARD, 0x0201, 0x0000},
	{0x0aec, 0x3260, RID_WILDCARD, 0x0101, 0x0008},
	{0x07b4, 0x0102, RID_WILDCARD, 0x0101, 0x0200},
	{0x07c4, 0xa400, RID_WILDCARD, 0x0201, 0x0500},
	{0x04da, 0x0d0a, RID_WILDCARD, 0x0101, 0x0000},
	{0x04da, 0x0d0e, RID_WILDCARD, 0x0101, 0x0000},
	{0x093b, 0x0011, RID_WILDCARD, 0x0101, 0x0001},
	{0x0d7d, 0x1300, RID_WILDCARD, 0x0101, 0x0080},
	{0x0d7d, 0x1400, RID_WILDCARD, 0x0101, 0x0080},
	{0x0d7d, 0x1420, RID_WILDCARD, 0x0101, 0x0080},
	{0x0781, 0x7104, RID_WILDCARD, 0x0101, 0x0080},
	{0x0781, 0x7112, RID_WILDCARD, 0x0101, 0x0080},
	{0x0781, 0x7113, RID_WILDCARD, 0x0101, 0x0080},
	{0x0781, 0x5408, RID_WILDCARD, 0x0101, 0x4000},
	{0x0781, 0x5530, RID_WILDCARD, 0x0101, 0x4000},
	{0x04ce, 0x0002, RID_WILDCARD, 0x0201, 0x0400},
	{0x04e6, 0x0001, RID_WILDCARD, 0x0204, 0x0015},
	{0x066f, 0x8008, RID_WILDCARD, 0x0101, 0x0010},
	{0x07cc, 0x0330, RID_WILDCARD, 0x0101, 0x0080},
	{0x054c, 0x0010, 0x0500, 0x0802, 0x1000},
	{0x054c, 0x0010, 0x0600, 0x0802, 0x1000},
	{0x054c, 0x0010, RID_WILDCARD, 0x0802, 0x0000},
	{0x054c, 0x002e, RID_WILDCARD, 0x0802, 0x0000},
	{0x054c, 0x0032, RID_WILDCARD, 0x0802, 0x0000},
	{0x0a16, 0x9988, RID_WILDCARD, 0x0201, 0x0080},
	{0x090a, 0x1100, RID_WILDCARD, 0x0402, 0x0000},
	{0x126f, 0x1325, RID_WILDCARD, 0x0101, 0x0000},
	{0x1058, 0x0400, RID_WILDCARD, 0x0101, 0x008c},
	{0x094f, 0x0101, RID_WILDCARD, 0x0204, 0x0008},
	{VID_EOT, PID_EOT, RID_EOT, 0, 0},
};

devclass_t umass_devclass;

static void umass_led(int code)
{
	if (this_re != nullptr && this_re->usb_led != nullptr)
		this_re->usb_led(code);
}

static const char *umass_name(struct umass_softc *sc)
{
	return sc->sc_dev != nullptr ? device_get_nameunit(sc->sc_dev) : "umass";
}

// ---- matching ----

static int umass_match_class(struct umass_softc *sc, usbd_interface_handle iface)
{
	usb_interface_descriptor_t *id =
	    iface != nullptr ? usbd_get_interface_descriptor(iface) : nullptr;
	if (id == nullptr || id->bInterfaceClass != UICLASS_MASS)
		return ENXIO;
	switch (id->bInterfaceSubClass) {
	case UISUBCLASS_RBC:
		sc->proto |= UMASS_PROTO_RBC;
		break;
	case UISUBCLASS_SFF8020I:
	case UISUBCLASS_SFF8070I:
		sc->proto |= UMASS_PROTO_ATAPI;
		break;
	case UISUBCLASS_UFI:
		sc->proto |= UMASS_PROTO_UFI;
		break;
	case UISUBCLASS_SCSI:
		sc->proto |= UMASS_PROTO_SCSI;
		break;
	default:
		return ENXIO;
	}
	switch (id->bInterfaceProtocol) {
	case UIPROTO_MASS_CBI_I:
		sc->proto |= UMASS_PROTO_CBI_I;
		break;
	case UIPROTO_MASS_CBI:
		sc->proto |= UMASS_PROTO_CBI;
		break;
	case UIPROTO_MASS_BBB_OLD:
	case UIPROTO_MASS_BBB:
		sc->proto |= UMASS_PROTO_BBB;
		break;
	default:
		return ENXIO;
	}
	return -40;
}

extern "C" int umass_match_proto(struct umass_softc *sc, usbd_interface_handle iface,
				 usbd_device_handle udev)
{
	sc->sc_udev = udev;
	sc->proto = 0;
	sc->quirks = 0;
	usb_device_descriptor_t *dd = usbd_get_device_descriptor(udev);
	int vendor = UGETW(dd->idVendor), product = UGETW(dd->idProduct);
	int release = UGETW(dd->bcdDevice);
	if (vendor == 0x0781 && product == 0x5150) {
		sc->quirks |= FORCE_DRIVE_GEOMETRY;
	} else if (vendor == 0x057b && product == 0x0000) {
		if (release >= 0x0128)
			sc->proto = UMASS_PROTO_UFI | UMASS_PROTO_CBI_I;
		else
			sc->proto = UMASS_PROTO_UFI | UMASS_PROTO_CBI;
		if (release <= 0x0128)
			sc->quirks |= NO_TEST_UNIT_READY;
		sc->quirks |= RS_NO_CLEAR_UA | FLOPPY_SPEED;
		return -20;
	}
	for (const struct umass_devdescr_t *e = umass_devdescrs; e->vid != VID_EOT; e++) {
		if (e->vid == VID_WILDCARD && e->pid == PID_WILDCARD && e->rid == RID_WILDCARD) {
			printf("umass: ignoring invalid wildcard quirk\n");
			continue;
		}
		if ((e->vid != vendor && e->vid != VID_WILDCARD) ||
		    (e->pid != product && e->pid != PID_WILDCARD))
			continue;
		if (e->rid == RID_WILDCARD) {
			sc->proto = e->proto;
			sc->quirks = e->quirks;
			return -20;
		}
		if (e->rid == release) {
			sc->proto = e->proto;
			sc->quirks = e->quirks;
			return -10;
		}
	}
	return umass_match_class(sc, iface);
}

extern "C" int umass_match(device_t self)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	if (uaa == nullptr || uaa->iface == nullptr)
		return ENXIO;
	struct umass_softc scratch;
	bzero(&scratch, sizeof(scratch));
	return umass_match_proto(&scratch, uaa->iface, uaa->device);
}

// ---- transfers ----

static usbd_status umass_setup_transfer(struct umass_softc *sc, usbd_pipe_handle pipe,
					void *buffer, int buflen, int flags,
					usbd_xfer_handle xfer)
{
	usbd_setup_xfer(xfer, pipe, sc, buffer, (uint32_t)buflen, (uint16_t)flags,
			(uint32_t)sc->timeout, sc->state);
	usbd_status err = usbd_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS)
		return err;
	return USBD_NORMAL_COMPLETION;
}

static usbd_status umass_setup_ctrl_transfer(struct umass_softc *sc, usb_device_request_t *req,
					     void *buffer, int buflen, usbd_xfer_handle xfer)
{
	usbd_setup_default_xfer(xfer, sc->sc_udev, sc, (uint32_t)sc->timeout, req, buffer,
				(uint32_t)buflen, 0, sc->state);
	usbd_status err = usbd_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS)
		return err;
	return USBD_NORMAL_COMPLETION;
}

static usbd_status umass_clear_endpoint_stall(struct umass_softc *sc, uint8_t endpt,
					      usbd_pipe_handle pipe, int state,
					      usbd_xfer_handle xfer)
{
	usbd_clear_endpoint_toggle(pipe);
	sc->transfer_state.state = state;
	sc->request.bmRequestType = UT_WRITE_ENDPOINT;
	sc->request.bRequest = UR_CLEAR_FEATURE;
	USETW(sc->request.wValue, UF_ENDPOINT_HALT);
	USETW(sc->request.wIndex, endpt);
	USETW(sc->request.wLength, 0);
	return umass_setup_ctrl_transfer(sc, &sc->request, nullptr, 0, xfer);
}

// The command ends: idle again, the callback told.
static void umass_finish(struct umass_softc *sc, int residue, int status)
{
	struct umass_transfer *t = &sc->transfer_state;
	t->state = TSTATE_IDLE;
	if (t->callback != nullptr)
		t->callback(sc, t->priv, residue, status);
}

// The end of a reset sequence: the command (when there is one) gets the
// status recorded when the reset began.
static void umass_reset_done(struct umass_softc *sc)
{
	struct umass_transfer *t = &sc->transfer_state;
	t->state = TSTATE_IDLE;
	if (t->priv != nullptr && t->callback != nullptr)
		t->callback(sc, t->priv, t->datalen, t->status);
}

static void umass_record(struct umass_softc *sc, void *data, int datalen, int dir,
			 u_int timeout, umass_callback cb, void *priv)
{
	struct umass_transfer *t = &sc->transfer_state;
	t->dir = dir;
	t->data = data;
	t->datalen = datalen;
	t->actlen = 0;
	t->callback = cb;
	t->priv = priv;
	t->status = 0;
	sc->timeout = (int)timeout + UMASS_TIMEOUT;
}

// A device marked gone ends its command at once.
static bool umass_gone(struct umass_softc *sc)
{
	if (!(sc->flags & UMASS_FLAGS_GONE))
		return false;
	umass_finish(sc, sc->transfer_state.datalen, STATUS_CMD_FAILED);
	return true;
}

// ---- Bulk-Only ----

extern "C" void umass_bbb_reset(struct umass_softc *sc, int status)
{
	sc->transfer_state.status = status;
	sc->transfer_state.state = TSTATE_BBB_RESET1;
	sc->request.bmRequestType = UT_WRITE_CLASS_INTERFACE;
	sc->request.bRequest = UR_BBB_RESET;
	USETW(sc->request.wValue, 0);
	USETW(sc->request.wIndex, sc->ifaceno);
	USETW(sc->request.wLength, 0);
	if (umass_setup_ctrl_transfer(sc, &sc->request, nullptr, 0,
				      sc->transfer_xfer[XFER_BBB_RESET1]) != USBD_NORMAL_COMPLETION)
		umass_reset_done(sc);
}

extern "C" void umass_bbb_transfer(struct umass_softc *sc, int lun, void *cmd, int cmdlen,
				   void *data, int datalen, int dir, u_int timeout,
				   umass_callback cb, void *priv)
{
	umass_record(sc, data, datalen, dir, timeout, cb, priv);
	if (cmdlen < 0 || cmdlen > CBWCDBLENGTH)
		cmdlen = CBWCDBLENGTH;
	setdw(sc->cbw.dCBWSignature, CBWSIGNATURE);
	setdw(sc->cbw.dCBWTag, getdw(sc->cbw.dCBWTag) + 1);
	setdw(sc->cbw.dCBWDataTransferLength, (uint32_t)datalen);
	sc->cbw.bCBWFlags = dir == DIR_IN ? CBWFLAGS_IN : CBWFLAGS_OUT;
	sc->cbw.bCBWLUN = (uByte)lun;
	sc->cbw.bCDBLength = (uByte)cmdlen;
	bzero(sc->cbw.CBWCDB, sizeof(sc->cbw.CBWCDB));
	bcopy(cmd, sc->cbw.CBWCDB, (size_t)cmdlen);
	sc->transfer_state.state = TSTATE_BBB_COMMAND;
	if (umass_setup_transfer(sc, sc->bulkout_pipe, &sc->cbw, UMASS_BBB_CBW_SIZE, 0,
				 sc->transfer_xfer[XFER_BBB_CBW]) != USBD_NORMAL_COMPLETION)
		umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

static void umass_bbb_read_csw(struct umass_softc *sc, bool second)
{
	sc->transfer_state.state = second ? TSTATE_BBB_STATUS2 : TSTATE_BBB_STATUS1;
	if (umass_setup_transfer(sc, sc->bulkin_pipe, &sc->csw, UMASS_BBB_CSW_SIZE, 0,
				 sc->transfer_xfer[second ? XFER_BBB_CSW2 : XFER_BBB_CSW1]) !=
	    USBD_NORMAL_COMPLETION)
		umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

extern "C" int umass_bbb_check_csw(struct umass_softc *sc, int *residue)
{
	struct umass_transfer *t = &sc->transfer_state;
	uint32_t sig = getdw(sc->csw.dCSWSignature);
	if ((sc->quirks & WRONG_CSWSIG) &&
	    (sig == CSWSIGNATURE_OLYMPUS_C1 || sig == CSWSIGNATURE_IMAGINATION_DBX1)) {
		sig = CSWSIGNATURE;
		setdw(sc->csw.dCSWSignature, sig);
	}
	uint32_t res = getdw(sc->csw.dCSWDataResidue);
	if (res == 0 && t->datalen != t->actlen)
		res = (uint32_t)(t->datalen - t->actlen);
	uint32_t tag = getdw(sc->csw.dCSWTag), want = getdw(sc->cbw.dCBWTag);
	if (sig != CSWSIGNATURE) {
		printf("%s: Invalid CSW: sig 0x%08x should be 0x%08x\n", umass_name(sc), sig,
		       CSWSIGNATURE);
		return -1;
	}
	if (tag != want) {
		printf("%s: Invalid CSW: tag %d should be %d\n", umass_name(sc), (int)tag,
		       (int)want);
		return -1;
	}
	if (sc->csw.bCSWStatus > CSWSTATUS_PHASE) {
		printf("%s: Invalid CSW: status %d > %d\n", umass_name(sc), sc->csw.bCSWStatus,
		       CSWSTATUS_PHASE);
		return -1;
	}
	if (sc->csw.bCSWStatus == CSWSTATUS_PHASE) {
		printf("%s: Phase Error, residue = %d\n", umass_name(sc), (int)res);
		return -1;
	}
	// A controller claiming more than was asked for is a device fault:
	// the device is reset, nothing stops.
	if (t->actlen > t->datalen || t->actlen < 0) {
		printf("%s: transferred %db instead of %db\n", umass_name(sc), t->actlen,
		       t->datalen);
		return -1;
	}
	// A residue above the length would tell CAM of bytes never asked for.
	if (res > (uint32_t)t->datalen)
		res = (uint32_t)t->datalen;
	*residue = (int)res;
	return sc->csw.bCSWStatus;
}

static void umass_bbb_data_done(struct umass_softc *sc, usbd_xfer_handle xfer, usbd_status err)
{
	struct umass_transfer *t = &sc->transfer_state;
	if (t->dir == DIR_IN || t->dir == DIR_OUT) {
		uint32_t n;
		usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
		t->actlen = (int)n;
	}
	if (err == USBD_STALLED && t->dir != DIR_NONE) {
		bool in = t->dir == DIR_IN;
		if (umass_clear_endpoint_stall(sc, in ? sc->bulkin : sc->bulkout,
					       in ? sc->bulkin_pipe : sc->bulkout_pipe,
					       TSTATE_BBB_DCLEAR,
					       sc->transfer_xfer[XFER_BBB_DCLEAR]) !=
		    USBD_NORMAL_COMPLETION)
			umass_bbb_reset(sc, STATUS_WIRE_FAILED);
		return;
	}
	if (err != USBD_NORMAL_COMPLETION) {
		umass_bbb_reset(sc, STATUS_WIRE_FAILED);
		return;
	}
	umass_bbb_read_csw(sc, false);
}

static void umass_bbb_start_data(struct umass_softc *sc, usbd_xfer_handle xfer)
{
	struct umass_transfer *t = &sc->transfer_state;
	t->state = TSTATE_BBB_DATA;
	usbd_status err = USBD_NORMAL_COMPLETION;
	if (t->dir == DIR_IN)
		err = umass_setup_transfer(sc, sc->bulkin_pipe, t->data, t->datalen,
					   USBD_SHORT_XFER_OK, sc->transfer_xfer[XFER_BBB_DATA]);
	else if (t->dir == DIR_OUT)
		err = umass_setup_transfer(sc, sc->bulkout_pipe, t->data, t->datalen, 0,
					   sc->transfer_xfer[XFER_BBB_DATA]);
	else {
		umass_bbb_data_done(sc, xfer, USBD_NORMAL_COMPLETION);
		return;
	}
	if (err != USBD_NORMAL_COMPLETION)
		umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

static void umass_bbb_status_done(struct umass_softc *sc, usbd_status err)
{
	struct umass_transfer *t = &sc->transfer_state;
	if (err != USBD_NORMAL_COMPLETION) {
		if (t->state == TSTATE_BBB_STATUS1) {
			if (umass_clear_endpoint_stall(sc, sc->bulkin, sc->bulkin_pipe,
						       TSTATE_BBB_SCLEAR,
						       sc->transfer_xfer[XFER_BBB_SCLEAR]) !=
			    USBD_NORMAL_COMPLETION)
				umass_bbb_reset(sc, STATUS_WIRE_FAILED);
		} else {
			umass_bbb_reset(sc, STATUS_WIRE_FAILED);
		}
		return;
	}
	int residue = 0;
	int st = umass_bbb_check_csw(sc, &residue);
	if (st < 0)
		umass_bbb_reset(sc, STATUS_WIRE_FAILED);
	else
		umass_finish(sc, residue, st == CSWSTATUS_FAILED ? STATUS_CMD_FAILED : STATUS_CMD_OK);
}

static void umass_bbb_reset_step(struct umass_softc *sc, usbd_status err)
{
	struct umass_transfer *t = &sc->transfer_state;
	usbd_status e = USBD_NORMAL_COMPLETION;
	switch (t->state) {
	case TSTATE_BBB_RESET1:
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: BBB reset failed, %s\n", umass_name(sc), usbd_errstr(err));
		e = umass_clear_endpoint_stall(sc, sc->bulkin, sc->bulkin_pipe, TSTATE_BBB_RESET2,
					       sc->transfer_xfer[XFER_BBB_RESET2]);
		break;
	case TSTATE_BBB_RESET2:
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: BBB bulk-in clear stall failed, %s\n", umass_name(sc),
			       usbd_errstr(err));
		e = umass_clear_endpoint_stall(sc, sc->bulkout, sc->bulkout_pipe,
					       TSTATE_BBB_RESET3,
					       sc->transfer_xfer[XFER_BBB_RESET3]);
		break;
	default:
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: BBB bulk-out clear stall failed, %s\n", umass_name(sc),
			       usbd_errstr(err));
		umass_reset_done(sc);
		return;
	}
	// A step that cannot be sent ends the sequence rather than hanging it.
	if (e != USBD_NORMAL_COMPLETION)
		umass_reset_done(sc);
}

extern "C" void umass_bbb_state(usbd_xfer_handle xfer, usbd_private_handle priv,
				usbd_status err)
{
	auto *sc = static_cast<struct umass_softc *>(priv);
	if (umass_gone(sc))
		return;
	switch (sc->transfer_state.state) {
	case TSTATE_BBB_COMMAND:
		if (err != USBD_NORMAL_COMPLETION)
			umass_bbb_reset(sc, STATUS_WIRE_FAILED);
		else
			umass_bbb_start_data(sc, xfer);
		return;
	case TSTATE_BBB_DATA:
		umass_bbb_data_done(sc, xfer, err);
		return;
	case TSTATE_BBB_DCLEAR:
	case TSTATE_BBB_SCLEAR:
		if (err != USBD_NORMAL_COMPLETION)
			umass_bbb_reset(sc, STATUS_WIRE_FAILED);
		else
			umass_bbb_read_csw(sc, sc->transfer_state.state == TSTATE_BBB_SCLEAR);
		return;
	case TSTATE_BBB_STATUS1:
	case TSTATE_BBB_STATUS2:
		umass_bbb_status_done(sc, err);
		return;
	case TSTATE_BBB_RESET1:
	case TSTATE_BBB_RESET2:
	case TSTATE_BBB_RESET3:
		umass_bbb_reset_step(sc, err);
		return;
	default:
		panic("%s: Unknown state %d", umass_name(sc), sc->transfer_state.state);
	}
}

// ---- Control/Bulk/Interrupt ----

static usbd_status umass_cbi_adsc(struct umass_softc *sc, void *buffer, int buflen,
				  usbd_xfer_handle xfer)
{
	sc->request.bmRequestType = UT_WRITE_CLASS_INTERFACE;
	sc->request.bRequest = UR_CBI_ADSC;
	USETW(sc->request.wValue, 0);
	USETW(sc->request.wIndex, sc->ifaceno);
	USETW(sc->request.wLength, buflen);
	return umass_setup_ctrl_transfer(sc, &sc->request, buffer, buflen, xfer);
}

extern "C" void umass_cbi_reset(struct umass_softc *sc, int status)
{
	sc->transfer_state.status = status;
	sc->transfer_state.state = TSTATE_CBI_RESET1;
	sc->cbl[0] = 0x1d;
	sc->cbl[1] = 0x04;
	for (int i = 2; i < 12; i++)
		sc->cbl[i] = 0xff;
	if (umass_cbi_adsc(sc, sc->cbl, 12, sc->transfer_xfer[XFER_CBI_RESET1]) !=
	    USBD_NORMAL_COMPLETION)
		umass_reset_done(sc);
}

extern "C" void umass_cbi_transfer(struct umass_softc *sc, int, void *cmd, int cmdlen,
				   void *data, int datalen, int dir, u_int timeout,
				   umass_callback cb, void *priv)
{
	umass_record(sc, data, datalen, dir, timeout, cb, priv);
	sc->transfer_state.state = TSTATE_CBI_COMMAND;
	if (umass_cbi_adsc(sc, cmd, cmdlen, sc->transfer_xfer[XFER_CBI_CB]) !=
	    USBD_NORMAL_COMPLETION)
		umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

static void umass_cbi_command_done(struct umass_softc *sc, usbd_status err)
{
	struct umass_transfer *t = &sc->transfer_state;
	if (err == USBD_STALLED) {
		umass_finish(sc, t->datalen, STATUS_CMD_FAILED);
		return;
	}
	if (err != USBD_NORMAL_COMPLETION) {
		umass_cbi_reset(sc, STATUS_WIRE_FAILED);
		return;
	}
	t->state = TSTATE_CBI_DATA;
	usbd_status e;
	if (t->dir == DIR_IN)
		e = umass_setup_transfer(sc, sc->bulkin_pipe, t->data, t->datalen,
					 USBD_SHORT_XFER_OK, sc->transfer_xfer[XFER_CBI_DATA]);
	else if (t->dir == DIR_OUT)
		e = umass_setup_transfer(sc, sc->bulkout_pipe, t->data, t->datalen, 0,
					 sc->transfer_xfer[XFER_CBI_DATA]);
	else {
		umass_finish(sc, 0, STATUS_CMD_UNKNOWN);
		return;
	}
	if (e != USBD_NORMAL_COMPLETION)
		umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

static void umass_cbi_data_done(struct umass_softc *sc, usbd_xfer_handle xfer, usbd_status err)
{
	struct umass_transfer *t = &sc->transfer_state;
	uint32_t n;
	usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
	t->actlen = (int)n;
	if (err == USBD_STALLED) {
		bool in = t->dir == DIR_IN;
		if (umass_clear_endpoint_stall(sc, in ? sc->bulkin : sc->bulkout,
					       in ? sc->bulkin_pipe : sc->bulkout_pipe,
					       TSTATE_CBI_DCLEAR,
					       sc->transfer_xfer[XFER_CBI_DCLEAR]) !=
		    USBD_NORMAL_COMPLETION)
			umass_cbi_reset(sc, STATUS_WIRE_FAILED);
		return;
	}
	if (err != USBD_NORMAL_COMPLETION) {
		umass_cbi_reset(sc, STATUS_WIRE_FAILED);
		return;
	}
	int residue = t->actlen <= t->datalen ? t->datalen - t->actlen : 0;
	umass_finish(sc, residue, STATUS_CMD_UNKNOWN);
}

static void umass_cbi_reset_step(struct umass_softc *sc, usbd_status err)
{
	struct umass_transfer *t = &sc->transfer_state;
	usbd_status e = USBD_NORMAL_COMPLETION;
	switch (t->state) {
	case TSTATE_CBI_RESET1:
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: CBI reset failed, %s\n", umass_name(sc), usbd_errstr(err));
		e = umass_clear_endpoint_stall(sc, sc->bulkin, sc->bulkin_pipe, TSTATE_CBI_RESET2,
					       sc->transfer_xfer[XFER_CBI_RESET2]);
		break;
	case TSTATE_CBI_RESET2:
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: CBI bulk-in stall clear failed, %s\n", umass_name(sc),
			       usbd_errstr(err));
		e = umass_clear_endpoint_stall(sc, sc->bulkout, sc->bulkout_pipe,
					       TSTATE_CBI_RESET3,
					       sc->transfer_xfer[XFER_CBI_RESET3]);
		break;
	default:
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: CBI bulk-out stall clear failed, %s\n", umass_name(sc),
			       usbd_errstr(err));
		umass_reset_done(sc);
		return;
	}
	if (e != USBD_NORMAL_COMPLETION)
		umass_reset_done(sc);
}

extern "C" void umass_cbi_state(usbd_xfer_handle xfer, usbd_private_handle priv,
				usbd_status err)
{
	auto *sc = static_cast<struct umass_softc *>(priv);
	if (umass_gone(sc))
		return;
	struct umass_transfer *t = &sc->transfer_state;
	switch (t->state) {
	case TSTATE_CBI_COMMAND:
		umass_cbi_command_done(sc, err);
		return;
	case TSTATE_CBI_DATA:
		umass_cbi_data_done(sc, xfer, err);
		return;
	case TSTATE_CBI_DCLEAR:
		if (err != USBD_NORMAL_COMPLETION) {
			printf("%s: CBI bulk-in/out stall clear failed, %s\n", umass_name(sc),
			       usbd_errstr(err));
			umass_cbi_reset(sc, STATUS_WIRE_FAILED);
		} else {
			umass_finish(sc, t->datalen, STATUS_CMD_FAILED);
		}
		return;
	case TSTATE_CBI_RESET1:
	case TSTATE_CBI_RESET2:
	case TSTATE_CBI_RESET3:
		umass_cbi_reset_step(sc, err);
		return;
	default:
		panic("%s: Unknown state %d", umass_name(sc), t->state);
	}
}

// ---- command transforms ----

#define OP_TEST_UNIT_READY 0x00
#define OP_INQUIRY 0x12
#define OP_START_STOP_UNIT 0x1b
#define OP_PREVENT_ALLOW 0x1e
#define OP_SYNCHRONIZE_CACHE 0x35

static bool op_in(unsigned char op, const unsigned char *list, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == op)
			return true;
	return false;
}

static void start_unit(unsigned char *out)
{
	out[0] = OP_START_STOP_UNIT;
	out[4] = 1;
}

extern "C" int umass_scsi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
				    unsigned char **rcmd, int *rcmdlen)
{
	switch (cmd[0]) {
	case OP_TEST_UNIT_READY:
		if (sc->quirks & NO_TEST_UNIT_READY) {
			bzero(*rcmd, 16);
			start_unit(*rcmd);
			*rcmdlen = 6;
			return 1;
		}
		break;
	case OP_INQUIRY:
		if (sc->quirks & FORCE_SHORT_INQUIRY) {
			bcopy(cmd, *rcmd, (size_t)cmdlen);
			*rcmdlen = cmdlen;
			(*rcmd)[4] = 36;
			return 1;
		}
		break;
	case OP_PREVENT_ALLOW:
	case OP_SYNCHRONIZE_CACHE:
		return -1;
	default:
		break;
	}
	*rcmd = cmd;
	*rcmdlen = cmdlen;
	return 1;
}

// ATAPI and UFI: 12-byte commands, zero-filled.
static int umass_12byte(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
			unsigned char **rcmd, int *rcmdlen, const unsigned char *ok, size_t nok,
			const char *kind)
{
	*rcmdlen = 12;
	bzero(*rcmd, 12);
	if (cmd[0] == OP_TEST_UNIT_READY && (sc->quirks & NO_TEST_UNIT_READY)) {
		start_unit(*rcmd);
		return 1;
	}
	if (!op_in(cmd[0], ok, nok)) {
		printf("%s: Unsupported %s command 0x%02x\n", umass_name(sc), kind, cmd[0]);
		return 0;
	}
	bcopy(cmd, *rcmd, (size_t)(cmdlen < 12 ? cmdlen : 12));
	return 1;
}

extern "C" int umass_atapi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
				     unsigned char **rcmd, int *rcmdlen)
{
	static const unsigned char ok[] = {
	    0x00, 0x01, 0x03, 0x12, 0x1b, 0x1d, 0x1e, 0x25, 0x28, 0x2a, 0x2b, 0x35, 0x3c,
	    0x42, 0x43, 0x44, 0x47, 0x48, 0x49, 0x4b, 0x51, 0x52, 0x54, 0x55, 0x59, 0x5a,
	    0x5b, 0x5c, 0x5d, 0xa1, 0xa5, 0xa6, 0xad, 0xbb, 0xe5};
	int r = umass_12byte(sc, cmd, cmdlen, rcmd, rcmdlen, ok, sizeof(ok), "ATAPI");
	if (r == 1 && cmd[0] == OP_INQUIRY && (sc->quirks & FORCE_SHORT_INQUIRY))
		(*rcmd)[4] = 36;
	return r;
}

extern "C" int umass_ufi_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
				   unsigned char **rcmd, int *rcmdlen)
{
	static const unsigned char ok[] = {0x00, 0x01, 0x03, 0x04, 0x12, 0x1b, 0x1d,
					   0x1e, 0x23, 0x25, 0x28, 0x2a, 0x2b, 0x2e,
					   0x2f, 0x55, 0x5a, 0xa8, 0xaa};
	return umass_12byte(sc, cmd, cmdlen, rcmd, rcmdlen, ok, sizeof(ok), "UFI");
}

extern "C" int umass_rbc_transform(struct umass_softc *sc, unsigned char *cmd, int cmdlen,
				   unsigned char **rcmd, int *rcmdlen)
{
	static const unsigned char ok[] = {0x00, 0x03, 0x12, 0x1b, 0x1e, 0x25, 0x28,
					   0x2a, 0x2f, 0x35, 0x3b, 0x55, 0x5a};
	if (!op_in(cmd[0], ok, sizeof(ok))) {
		printf("%s: Unsupported RBC command 0x%02x", umass_name(sc), cmd[0]);
		printf("\n");
		return 0;
	}
	if ((sc->quirks & RBC_PAD_TO_12) && cmdlen < 12) {
		bcopy(cmd, *rcmd, (size_t)cmdlen);
		bzero(*rcmd + cmdlen, (size_t)(12 - cmdlen));
		*rcmdlen = 12;
	} else {
		*rcmd = cmd;
		*rcmdlen = cmdlen;
	}
	return 1;
}

// ---- attach and detach ----

static void umass_init_shuttle(struct umass_softc *sc)
{
	usb_device_request_t req;
	uint8_t status[2] = {0, 0};
	req.bmRequestType = UT_READ_VENDOR_DEVICE;
	req.bRequest = 1;
	USETW(req.wValue, 0);
	USETW(req.wIndex, sc->ifaceno);
	USETW(req.wLength, sizeof(status));
	(void)usbd_do_request(sc->sc_udev, &req, status);
}

static int umass_get_max_lun(struct umass_softc *sc)
{
	usb_device_request_t req;
	uint8_t buf = 0;
	req.bmRequestType = UT_READ_CLASS_INTERFACE;
	req.bRequest = UR_BBB_GET_MAX_LUN;
	USETW(req.wValue, 0);
	USETW(req.wIndex, sc->ifaceno);
	USETW(req.wLength, 1);
	usbd_status err = usbd_do_request(sc->sc_udev, &req, &buf);
	if (err != USBD_NORMAL_COMPLETION) {
		kern_log(LOG_DEBUG, "%s: Get Max Lun not supported (%s)\n", umass_name(sc),
			 usbd_errstr(err));
		return 0;
	}
	return buf;
}

// The interface's bulk endpoints: ENXIO when a descriptor is missing or
// either direction has none.
static int umass_find_endpoints(struct umass_softc *sc)
{
	usb_interface_descriptor_t *id = usbd_get_interface_descriptor(sc->iface);
	for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
		usb_endpoint_descriptor_t *ed =
		    usbd_interface2endpoint_descriptor(sc->iface, (uint8_t)i);
		if (ed == nullptr) {
			printf("%s: could not read endpoint descriptor\n", umass_name(sc));
			return ENXIO;
		}
		if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
			continue;
		if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
			sc->bulkin = ed->bEndpointAddress;
		else
			sc->bulkout = ed->bEndpointAddress;
	}
	if (sc->bulkin == 0 || sc->bulkout == 0) {
		printf("%s: endpoint not found %u/%u\n", umass_name(sc), sc->bulkin, sc->bulkout);
		return ENXIO;
	}
	return 0;
}

static int umass_open(struct umass_softc *sc)
{
	if (usbd_open_pipe(sc->iface, sc->bulkout, USBD_EXCLUSIVE_USE, &sc->bulkout_pipe) !=
	    USBD_NORMAL_COMPLETION) {
		sc->bulkout_pipe = nullptr;
		return ENXIO;
	}
	if (usbd_open_pipe(sc->iface, sc->bulkin, USBD_EXCLUSIVE_USE, &sc->bulkin_pipe) !=
	    USBD_NORMAL_COMPLETION) {
		sc->bulkin_pipe = nullptr;
		return ENXIO;
	}
	sc->transfer_state.state = TSTATE_ATTACH;
	for (int i = 0; i < XFER_NR; i++) {
		sc->transfer_xfer[i] = usbd_alloc_xfer(sc->sc_udev);
		if (sc->transfer_xfer[i] == nullptr)
			return ENXIO;
	}
	return 0;
}

static void umass_choose_ops(struct umass_softc *sc)
{
	if (sc->proto & UMASS_PROTO_BBB) {
		sc->reset = umass_bbb_reset;
		sc->transfer = umass_bbb_transfer;
		sc->state = umass_bbb_state;
	} else {
		sc->reset = umass_cbi_reset;
		sc->transfer = umass_cbi_transfer;
		sc->state = umass_cbi_state;
	}
	if (sc->proto & UMASS_PROTO_SCSI)
		sc->transform = umass_scsi_transform;
	else if (sc->proto & UMASS_PROTO_UFI)
		sc->transform = umass_ufi_transform;
	else if (sc->proto & UMASS_PROTO_ATAPI)
		sc->transform = umass_atapi_transform;
	else
		sc->transform = umass_rbc_transform;
}

static int umass_fail(device_t self, int error)
{
	umass_detach(self);
	return error;
}

extern "C" int umass_attach(device_t self)
{
	auto *sc = static_cast<struct umass_softc *>(device_get_softc(self));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	umass_led(0);
	sc->sc_dev = self;
	char *devinfo = static_cast<char *>(malloc(UMASS_DEVINFO_LEN, M_TEMP, M_WAITOK | M_ZERO));
	usbd_devinfo(uaa->device, 0, devinfo);
	device_set_desc_copy(self, devinfo);
	device_printf(self, "%s\n", devinfo);
	free(devinfo, M_TEMP);
	sc->iface = uaa->iface;
	sc->ifaceno = uaa->ifaceno;
	sc->timeout = UMASS_TIMEOUT;
	callout_init(&sc->cam_scsi_rescan_ch, 0);
	(void)umass_match_proto(sc, sc->iface, uaa->device);
	if (sc->proto & UMASS_PROTO_CBI_I)
		sc->proto = (uint16_t)((sc->proto & ~UMASS_PROTO_CBI_I) | UMASS_PROTO_CBI);
	// A table entry naming a command set but no wire protocol has no
	// transport to run its commands on.
	if (!(sc->proto & (UMASS_PROTO_BBB | UMASS_PROTO_CBI)) ||
	    !(sc->proto & UMASS_PROTO_COMMAND)) {
		device_printf(self, "no wire protocol for protocol 0x%04x\n", sc->proto);
		return umass_fail(self, ENXIO);
	}
	if ((sc->quirks & ALT_IFACE_1) &&
	    usbd_set_interface(sc->iface, 1) != USBD_NORMAL_COMPLETION)
		return umass_fail(self, ENXIO);
	int error = umass_find_endpoints(sc);
	if (error == 0)
		error = umass_open(sc);
	if (error != 0)
		return umass_fail(self, ENXIO);
	umass_choose_ops(sc);
	if (sc->quirks & SHUTTLE_INIT)
		umass_init_shuttle(sc);
	if ((sc->proto & UMASS_PROTO_BBB) && !(sc->quirks & NO_GETMAXLUN))
		sc->maxlun = umass_get_max_lun(sc);
	else
		sc->maxlun = 0;
	bzero(sc->cam_scsi_sense, sizeof(sc->cam_scsi_sense));
	sc->cam_scsi_sense[0] = 0x03;
	bzero(sc->cam_scsi_test_unit_ready, sizeof(sc->cam_scsi_test_unit_ready));
	error = umass_cam_attach_sim(sc);
	if (error != 0)
		return umass_fail(self, error);
	umass_cam_attach(sc);
	sc->transfer_state.state = TSTATE_IDLE;
	return 0;
}

extern "C" int umass_detach(device_t self)
{
	auto *sc = static_cast<struct umass_softc *>(device_get_softc(self));
	umass_led(1);
	sc->flags |= UMASS_FLAGS_GONE;
	if (sc->sc_udev != nullptr)
		usbd_abort_default_pipe(sc->sc_udev);
	if (sc->bulkout_pipe != nullptr)
		usbd_abort_pipe(sc->bulkout_pipe);
	if (sc->bulkin_pipe != nullptr)
		usbd_abort_pipe(sc->bulkin_pipe);
	if (sc->intrin_pipe != nullptr)
		usbd_abort_pipe(sc->intrin_pipe);
	callout_drain(&sc->cam_scsi_rescan_ch);
	int error = 0;
	if (sc->proto & UMASS_PROTO_COMMAND)
		error = umass_cam_detach_sim(sc);
	for (int i = 0; i < XFER_NR; i++)
		if (sc->transfer_xfer[i] != nullptr) {
			usbd_free_xfer(sc->transfer_xfer[i]);
			sc->transfer_xfer[i] = nullptr;
		}
	if (sc->bulkout_pipe != nullptr) {
		usbd_close_pipe(sc->bulkout_pipe);
		sc->bulkout_pipe = nullptr;
	}
	if (sc->bulkin_pipe != nullptr) {
		usbd_close_pipe(sc->bulkin_pipe);
		sc->bulkin_pipe = nullptr;
	}
	if (sc->intrin_pipe != nullptr) {
		usbd_close_pipe(sc->intrin_pipe);
		sc->intrin_pipe = nullptr;
	}
	return error;
}

static kobj_method_t umass_methods[] = {KOBJMETHOD(device_probe, umass_match),
					KOBJMETHOD(device_attach, umass_attach),
					KOBJMETHOD(device_detach, umass_detach),
					{nullptr, nullptr}};

struct kobj_class umass_driver = {"umass", umass_methods, sizeof(struct umass_softc), nullptr,
				  0, nullptr};

DRIVER_MODULE(umass, uhub, umass_driver, umass_devclass, usbd_driver_load, nullptr);
