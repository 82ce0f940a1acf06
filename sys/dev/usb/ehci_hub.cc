// The EHCI root hub: the ports made to look like a high-speed hub,
// answered from the port registers; port resets that hand full- and
// low-speed devices to the companion controllers; port-change reports
// from the interrupt (paced by the controller's interrupt code); suspend
// and resume.
#include "dev/usb/ehcivar.h"
#include "dev/usb/uhcivar.h"

#include "sys/kernel.h"
#include "sys/systm.h"

// Template only: ehci_root_desc copies it and puts the controller's vendor id into bytes 8 and 9
// of the copy.
static const uint8_t ehci_devd[18] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x00,
				      0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
static const uint8_t ehci_odevd[10] = {0x0a, 0x06, 0x00, 0x02, 0x09,
				       0x00, 0x00, 0x40, 0x01, 0x00};
// ehci_config_desc overwrites byte 1 in the reply, so one table serves both configuration types.
static const uint8_t ehci_confd[9] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x40, 0x00};
static const uint8_t ehci_ifcd[9] = {0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00};
static const uint8_t ehci_endpd[7] = {0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xff};

// The cast works only while sc_bus is the first member of ehci_controller, because the device's
// bus pointer is taken as the controller's own address.
static struct ehci_controller *ehci_sc(usbd_xfer_handle xfer)
{
	return reinterpret_cast<struct ehci_controller *>(xfer->pipe->device->bus);
}

// bdev is null until the "usb" child is added and again once detach has removed it; the fixed name
// covers messages printed then.
static const char *ehci_hname(struct ehci_controller *sc)
{
	return sc->sc_bus.bdev != nullptr ? device_get_nameunit(sc->sc_bus.bdev) : "ehci";
}

static int ehci_min(int a, int b)
{
	return a < b ? a : b;
}

// The string rules are the UHCI root hub's.
extern "C" int ehci_str(usb_string_descriptor_t *p, int l, const char *s)
{
	return uhci_str(p, l, s);
}

static uint32_t ehci_port_read(struct ehci_controller *sc, int index)
{
	return EOREAD4(sc, EHCI_PORTSC(index));
}

// The value to write back: the write-one-to-clear change bits left out.
static uint32_t ehci_port_keep(struct ehci_controller *sc, int index)
{
	return ehci_port_read(sc, index) & ~(uint32_t)EHCI_PS_CLEAR;
}

// Setting the port-owner bit routes the port to a companion controller. ehci_port_reset does this
// in two cases: low speed seen before the reset, or a port still disabled after it.
extern "C" void ehci_disown(struct ehci_controller *sc, int index, int lowspeed)
{
	(void)lowspeed;
	EOWRITE4(sc, EHCI_PORTSC(index), ehci_port_keep(sc, index) | EHCI_PS_PO);
}

// Ports count from 1, so 0 is refused as well as sc_noport + 1. The handlers check this before
// they compute a register offset from the index.
static bool ehci_valid_port(struct ehci_controller *sc, int index)
{
	return index >= 1 && index <= sc->sc_noport;
}

// Sleeps for about 252 ms when it drives a reset. Handing the port to a companion also counts as
// success, but leaves sc_isreset alone, so it reports no finished reset.
static usbd_status ehci_port_reset(struct ehci_controller *sc, int index)
{
	const bus_size_t port = EHCI_PORTSC(index);
	uint32_t v = ehci_port_keep(sc, index);
	if (EHCI_PS_IS_LOWSPEED(v)) {
		ehci_disown(sc, index, 1);
		return USBD_NORMAL_COMPLETION;
	}
	// Enable must be off in the same write that starts the reset; the controller itself sets it
	// again if a high-speed device answers.
	v &= ~(uint32_t)(EHCI_PS_PE | EHCI_PS_PR);
	EOWRITE4(sc, port, v | EHCI_PS_PR);
	usb_delay_ms(&sc->sc_bus, 250);
	// The controller may have gone away during the sleep, so its registers are not touched again
	// before this check.
	if (sc->sc_dying)
		return USBD_IOERROR;
	// v has the reset bit clear, so writing it ends the reset. With NORESTERM set the bit is
	// expected to drop by itself, and the check below catches it if it does not.
	if (!(sc->sc_flags & EHCI_SCFLG_NORESTERM))
		EOWRITE4(sc, port, v);
	usb_delay_ms(&sc->sc_bus, 2);
	if (sc->sc_dying)
		return USBD_IOERROR;
	v = ehci_port_read(sc, index);
	if (v & EHCI_PS_PR) {
		printf("%s: port reset timeout\n", ehci_hname(sc));
		return USBD_TIMEOUT;
	}
	if (!(v & EHCI_PS_PE)) {
		// Not a high-speed device: the companion takes the port.
		ehci_disown(sc, index, 0);
		return USBD_NORMAL_COMPLETION;
	}
	// The port register has no "reset finished" change bit, so this flag stands in for one:
	// ehci_port_status reports it and clearing feature 20 drops it.
	sc->sc_isreset = 1;
	return USBD_NORMAL_COMPLETION;
}

static usbd_status ehci_port_clear(struct ehci_controller *sc, int index, int feature)
{
	if (!ehci_valid_port(sc, index))
		return USBD_IOERROR;
	const bus_size_t port = EHCI_PORTSC(index);
	// v has every change bit zeroed, so the writes below acknowledge a change only where a case
	// adds its bit. Clearing feature 16, for example, writes back CSC alone and leaves a pending
	// PEC or OCC set.
	uint32_t v = ehci_port_keep(sc, index);
	switch (feature) {
	case 1:
		EOWRITE4(sc, port, v & ~(uint32_t)EHCI_PS_PE);
		break;
	case 2:
		EOWRITE4(sc, port, v & ~(uint32_t)EHCI_PS_SUSP);
		break;
	case 8:
		EOWRITE4(sc, port, v & ~(uint32_t)EHCI_PS_PP);
		break;
	case 16:
		EOWRITE4(sc, port, v | EHCI_PS_CSC);
		break;
	case 17:
		EOWRITE4(sc, port, v | EHCI_PS_PEC);
		break;
	case 19:
		EOWRITE4(sc, port, v | EHCI_PS_OCC);
		break;
	case 20:
		sc->sc_isreset = 0;
		break;
	case 22:
		EOWRITE4(sc, port, v & ~(uint32_t)EHCI_PS_PIC);
		break;
	// Accepted without effect, so that a hub driver clearing these does not get an error.
	case 18:
	case 21:
		break;
	default:
		return USBD_IOERROR;
	}
	return USBD_NORMAL_COMPLETION;
}

static usbd_status ehci_port_set(struct ehci_controller *sc, int index, int feature)
{
	if (!ehci_valid_port(sc, index))
		return USBD_IOERROR;
	const bus_size_t port = EHCI_PORTSC(index);
	uint32_t v = ehci_port_keep(sc, index);
	switch (feature) {
	case 1:
		EOWRITE4(sc, port, v | EHCI_PS_PE);
		break;
	case 2:
		EOWRITE4(sc, port, v | EHCI_PS_SUSP);
		break;
	// Unlike the other features this one sleeps, and it can return USBD_TIMEOUT.
	case 4:
		return ehci_port_reset(sc, index);
	case 8:
		EOWRITE4(sc, port, v | EHCI_PS_PP);
		break;
	case 22:
		EOWRITE4(sc, port, v | EHCI_PS_PIC);
		break;
	case 21:
		break;
	default:
		return USBD_IOERROR;
	}
	return USBD_NORMAL_COMPLETION;
}

static usbd_status ehci_port_status(struct ehci_controller *sc, int index, int len,
				    uint8_t *buf, int *totlen)
{
	if (!ehci_valid_port(sc, index) || len != 4)
		return USBD_IOERROR;
	// Read raw, not through ehci_port_keep, because the change bits are part of the answer.
	uint32_t v = ehci_port_read(sc, index);
	// High speed is reported unconditionally, since full- and low-speed devices are handed to the
	// companions. A port with CS, PE, PP and CSC set thus gives connected, enabled, powered and
	// high speed, with a connect change.
	unsigned status = UPS_HIGH_SPEED, change = 0;
	const struct {
		uint32_t bit;
		unsigned status;
	} smap[] = {{EHCI_PS_CS, UPS_CURRENT_CONNECT_STATUS},
		    {EHCI_PS_PE, UPS_PORT_ENABLED},
		    {EHCI_PS_SUSP, UPS_SUSPEND},
		    {EHCI_PS_OCA, 0x0008},
		    {EHCI_PS_PR, 0x0010},
		    {EHCI_PS_PP, UPS_PORT_POWER}};
	for (const auto &m : smap)
		if (v & m.bit)
			status |= m.status;
	if (v & EHCI_PS_CSC)
		change |= UPS_C_CONNECT_STATUS;
	if (v & EHCI_PS_PEC)
		change |= UPS_C_PORT_ENABLED;
	if (v & EHCI_PS_OCC)
		change |= 0x0008;
	if (sc->sc_isreset)
		change |= UPS_C_PORT_RESET;
	usb_port_status_t ps;
	USETW(ps.wPortStatus, status);
	USETW(ps.wPortChange, change);
	memcpy(buf, &ps, sizeof(ps));
	*totlen = 4;
	return USBD_NORMAL_COMPLETION;
}

// Configuration or other-speed configuration: its type in byte 1.
static int ehci_config_desc(int type, int len, uint8_t *buf)
{
	// The three descriptors are laid end to end and cut at len: 255 gives 9 + 9 + 7 = 25 bytes, 12
	// gives 9 + 3 + 0. A short len leaves the later counts at 0, never negative.
	int n = ehci_min(len, 9);
	memcpy(buf, ehci_confd, (size_t)n);
	if (n > 1)
		buf[1] = (uint8_t)type;
	int m = ehci_min(len - n, 9);
	memcpy(buf + n, ehci_ifcd, (size_t)m);
	int k = ehci_min(len - n - m, 7);
	memcpy(buf + n + m, ehci_endpd, (size_t)k);
	return n + m + k;
}

static usbd_status ehci_root_desc(struct ehci_controller *sc, int value, int len, uint8_t *buf,
				  int *totlen)
{
	// The high byte of value is the type and the low byte the index: 0x0302 asks for string 2,
	// "EHCI root hub".
	int type = value >> 8, index = value & 0xff;
	if (type != UDESC_STRING && index != 0)
		return USBD_IOERROR;
	switch (type) {
	case UDESC_DEVICE: {
		uint8_t d[18];
		memcpy(d, ehci_devd, sizeof(d));
		d[8] = (uint8_t)sc->sc_id_vendor;
		d[9] = (uint8_t)(sc->sc_id_vendor >> 8);
		*totlen = ehci_min(len, 18);
		memcpy(buf, d, (size_t)*totlen);
		return USBD_NORMAL_COMPLETION;
	}
	case UDESC_CONFIG:
	case 7: // other-speed configuration
		*totlen = ehci_config_desc(type, len, buf);
		return USBD_NORMAL_COMPLETION;
	case 6: // device qualifier
		*totlen = ehci_min(len, 10);
		memcpy(buf, ehci_odevd, (size_t)*totlen);
		return USBD_NORMAL_COMPLETION;
	case UDESC_STRING: {
		if (len == 0)
			return USBD_NORMAL_COMPLETION;
		auto *sd = reinterpret_cast<usb_string_descriptor_t *>(buf);
		// This one-byte answer stands for a string index above 2, which is therefore not an error.
		// It needs the len check above, as it writes a byte.
		buf[0] = 0;
		*totlen = 1;
		if (index == 0)
			*totlen = ehci_str(sd, len, "\001");
		else if (index == 1)
			*totlen = ehci_str(sd, len, sc->sc_vendor);
		else if (index == 2)
			*totlen = ehci_str(sd, len, "EHCI root hub");
		return USBD_NORMAL_COMPLETION;
	}
	default:
		return USBD_IOERROR;
	}
}

static usbd_status ehci_hub_desc(struct ehci_controller *sc, int len, uint8_t *buf, int *totlen)
{
	uint8_t d[40] = {9, 0x29};
	int nports = sc->sc_noport;
	// The length grows by 2 for every 8 ports begun: 4 ports give 11, 10 ports give 13. It also
	// caps the copy, so a caller with a larger buffer gets just the descriptor.
	d[0] = (uint8_t)(9 + 2 * ((nports + 7) / 8));
	d[2] = (uint8_t)nports;
	d[3] = EHCI_HCS_PPC(EREAD4(sc, EHCI_HCSPARAMS)) ? 0x01 : 0x80;
	d[4] = 0;
	d[5] = 200;
	d[6] = 0;
	*totlen = ehci_min(len, d[0]);
	memcpy(buf, d, (size_t)*totlen);
	return USBD_NORMAL_COMPLETION;
}

// One or two bytes of a fixed answer when the length allows it.
extern "C" usbd_status ehci_root_request(struct ehci_controller *sc, int key, int value,
					 int index, int len, uint8_t *buf, int *totlen)
{
	usbd_status st;
	// Requests common to root hubs are tried first; a true return means the request was dealt with
	// and st holds its result.
	if (usb_root_common_request(key, value, len, buf, totlen, &sc->sc_addr, &sc->sc_conf,
				    &st))
		return st;
	switch (key) {
	// These succeed with no work done and no data returned.
	case 0x2308:
	case 0x2309:
	case 0x230b:
	case 0xa30a:
		return USBD_NORMAL_COMPLETION;
	case 0x8006:
		return ehci_root_desc(sc, value, len, buf, totlen);
	case 0x2301:
		return ehci_port_clear(sc, index, value);
	case 0x2303:
		return ehci_port_set(sc, index, value);
	case 0xa006:
		if ((value & 0xff) != 0)
			return USBD_IOERROR;
		return ehci_hub_desc(sc, len, buf, totlen);
	case 0xa300:
		return ehci_port_status(sc, index, len, buf, totlen);
	default:
		return USBD_IOERROR;
	}
}

// Runs the request to its end and completes the transfer before returning. USBD_IN_PROGRESS is
// returned even so, and the real result is in xfer->status; only a dying controller is refused
// without completion.
static usbd_status ehci_root_ctrl_start(usbd_xfer_handle xfer)
{
	struct ehci_controller *sc = ehci_sc(xfer);
	if (sc->sc_dying)
		return USBD_IOERROR;
	const usb_device_request_t *req = &xfer->request;
	// Both request bytes go into one switch key: type 0xa3 with request 0x00 becomes 0xa300, port
	// status.
	int key = req->bmRequestType << 8 | req->bRequest;
	int len = UGETW(req->wLength);
	// Never more than the transfer's buffer holds.
	if ((uint32_t)len > xfer->length)
		len = (int)xfer->length;
	// With no data to move, the handlers still get a valid pointer and the DMA buffer is not
	// looked up.
	uint8_t none[4];
	uint8_t *buf = len != 0 ? static_cast<uint8_t *>(KERNADDR(&xfer->dmabuf)) : none;
	int totlen = 0;
	usbd_status err = ehci_root_request(sc, key, UGETW(req->wValue), UGETW(req->wIndex), len,
					    buf, &totlen);
	xfer->actlen = err == USBD_NORMAL_COMPLETION ? (uint32_t)totlen : 0;
	// A reset timeout keeps its own code; other failures are folded into USBD_IOERROR.
	xfer->status = err == USBD_NORMAL_COMPLETION || err == USBD_TIMEOUT ? err : USBD_IOERROR;
	usb_transfer_complete(xfer);
	return USBD_IN_PROGRESS;
}

// ---- port changes ----

extern "C" void ehci_pcd(struct ehci_controller *sc, usbd_xfer_handle xfer)
{
	// With no transfer to complete, the change bits simply stay set in the port registers.
	if (xfer == nullptr)
		return;
	auto *p = static_cast<uint8_t *>(KERNADDR(&xfer->dmabuf));
	// Bit 0 belongs to the hub itself, so a 1-byte buffer covers ports 1 to 7. A zero length gives
	// -1 and the loop does not run.
	int m = ehci_min(sc->sc_noport, (int)xfer->length * 8 - 1);
	memset(p, 0, xfer->length);
	// Port 3 sets bit 3 of byte 0, port 9 bit 1 of byte 1. The changes are only read here; they
	// last until ehci_port_clear acknowledges them.
	for (int i = 1; i <= m; i++)
		if (ehci_port_read(sc, i) & EHCI_PS_CLEAR)
			p[i / 8] |= (uint8_t)(1 << (i % 8));
	xfer->actlen = xfer->length;
	xfer->status = USBD_NORMAL_COMPLETION;
	usb_transfer_complete(xfer);
}

// Only parks the transfer; no data is ready until a port changes, and ehci_pcd then completes it.
static usbd_status ehci_root_intr_start(usbd_xfer_handle xfer)
{
	struct ehci_controller *sc = ehci_sc(xfer);
	if (sc->sc_dying)
		return USBD_IOERROR;
	sc->sc_intrxfer = xfer;
	return USBD_IN_PROGRESS;
}

static void ehci_root_intr_close(usbd_pipe_handle pipe)
{
	reinterpret_cast<struct ehci_controller *>(pipe->device->bus)->sc_intrxfer = nullptr;
}

// The pipe keeps its repeat transfer: closing the pipe frees it, and a
// hub driver aborts before it closes.
static void ehci_root_intr_abort(usbd_xfer_handle xfer)
{
	// Forgotten before it is completed, so that a later port change cannot find it here and
	// complete it twice.
	ehci_sc(xfer)->sc_intrxfer = nullptr;
	xfer->status = USBD_CANCELLED;
	usb_transfer_complete(xfer);
}

// Control transfers finish inside their start method, which leaves nothing for an abort to do.
const struct usbd_pipe_methods ehci_root_ctrl_methods = {
	ehci_queue_and_start, ehci_root_ctrl_start, ehci_noop_xfer,
	ehci_noop_pipe,       ehci_noop_pipe,       ehci_noop_xfer};
const struct usbd_pipe_methods ehci_root_intr_methods = {
	ehci_queue_and_start, ehci_root_intr_start, ehci_root_intr_abort,
	ehci_root_intr_close, ehci_noop_pipe,       ehci_noop_xfer};

// ---- suspend and resume ----

static bool ehci_wait_sts(struct ehci_controller *sc, uint32_t mask, uint32_t want)
{
	for (int i = 0; i < 100; i++) {
		if ((EOREAD4(sc, EHCI_USBSTS) & mask) == want)
			return true;
		usb_delay_ms(&sc->sc_bus, 1);
	}
	return false;
}

static void ehci_suspend(struct ehci_controller *sc)
{
	for (int i = 1; i <= sc->sc_noport; i++) {
		uint32_t v = ehci_port_read(sc, i);
		// Ports owned by a companion, or not enabled, are left alone.
		if ((v & (EHCI_PS_PO | EHCI_PS_PE)) == EHCI_PS_PE)
			EOWRITE4(sc, EHCI_PORTSC(i), (v & ~(uint32_t)EHCI_PS_CLEAR) | EHCI_PS_SUSP);
	}
	// Saved with the schedule and run bits as they were, because ehci_resume writes this value
	// back to restart the controller. Resume therefore depends on a suspend before it.
	sc->sc_cmd = EOREAD4(sc, EHCI_USBCMD);
	// The schedules are stopped and seen idle first; the run bit is dropped only after that.
	EOWRITE4(sc, EHCI_USBCMD, sc->sc_cmd & ~(uint32_t)(EHCI_CMD_ASE | EHCI_CMD_PSE));
	if (!ehci_wait_sts(sc, EHCI_STS_PSS | EHCI_STS_ASS, 0))
		printf("%s: reset timeout\n", ehci_hname(sc));
	EOWRITE4(sc, EHCI_USBCMD,
		 sc->sc_cmd & ~(uint32_t)(EHCI_CMD_ASE | EHCI_CMD_PSE | EHCI_CMD_RS));
	if (!ehci_wait_sts(sc, EHCI_STS_HCH, EHCI_STS_HCH))
		printf("%s: config timeout\n", ehci_hname(sc));
}

static void ehci_resume(struct ehci_controller *sc)
{
	// The registers may have lost their contents during the sleep, while the schedules are still
	// in memory. Their addresses go back in before the run bit is set.
	EOWRITE4(sc, EHCI_CTRLDSSEGMENT, 0);
	EOWRITE4(sc, EHCI_PERIODICLISTBASE, (uint32_t)DMAADDR(&sc->sc_fldma));
	EOWRITE4(sc, EHCI_ASYNCLISTADDR, sc->sc_async_head->physaddr | EHCI_LINK_QH);
	EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
	// One bit per port number, so port 2 is 0x4. The second loop thereby ends resume signalling
	// only on ports where the first began it.
	uint32_t resumed = 0;
	for (int i = 1; i <= sc->sc_noport; i++) {
		uint32_t v = ehci_port_read(sc, i);
		if ((v & (EHCI_PS_PO | EHCI_PS_SUSP)) == EHCI_PS_SUSP) {
			EOWRITE4(sc, EHCI_PORTSC(i), (v & ~(uint32_t)EHCI_PS_CLEAR) | EHCI_PS_FPR);
			resumed |= 1u << i;
		}
	}
	if (resumed) {
		// Resume signalling must last at least 20 ms on the bus, and software has to end it. One
		// wait serves all the ports.
		usb_delay_ms(&sc->sc_bus, 50);
		for (int i = 1; i <= sc->sc_noport; i++)
			if (resumed & (1u << i))
				EOWRITE4(sc, EHCI_PORTSC(i),
					 ehci_port_read(sc, i) & ~(uint32_t)(EHCI_PS_CLEAR | EHCI_PS_FPR));
	}
	EOWRITE4(sc, EHCI_USBCMD, sc->sc_cmd);
	if (!ehci_wait_sts(sc, EHCI_STS_HCH, 0))
		printf("%s: config timeout\n", ehci_hname(sc));
	usb_delay_ms(&sc->sc_bus, 50);
}

extern "C" void ehci_power(int why, void *v)
{
	auto *sc = static_cast<struct ehci_controller *>(v);
	// 1 suspends and 0 resumes; other values are ignored.
	if (why != 0 && why != 1)
		return;
	// Makes the delays below busy-wait instead of sleeping. It is a counter, so a caller that
	// already polls is still polling afterwards.
	sc->sc_bus.use_polling++;
	if (why == 1)
		ehci_suspend(sc);
	else
		ehci_resume(sc);
	sc->sc_bus.use_polling--;
}
