// The UHCI root hub: the two ports made to look like a USB hub, answered
// from the port registers; port changes reported by polling on a timer,
// with the port-2 missed-connection detector; suspend and resume.
#include "dev/usb/uhcivar.h"

#include "i386/include/clock.h"
#include "sys/kernel.h"
#include "sys/systm.h"

// Serves the root hub in software: control requests are decoded and finished inside their start
// routine, while the one interrupt transfer stays pending until a timer poll finds a port change.
// The timer handle, its interval and the pending transfer live in the controller record, where
// opening, closing, suspend and resume all use them. Port writes mask the value read first,
// because the change bits are cleared by writing them as one. uhci_power stops the polling before
// it halts the controller and restarts it once the controller runs again.
int usb_want_missed_connections_workaround;
// Counts polls that found port 2 with low byte 0x80. A low byte of 0x95 or a delivered report sets
// it back to zero; other values leave it as it is.
int disconnect;

// Template only: uhci_root_desc copies it and puts the controller's PCI vendor ID into bytes 8 and
// 9 of the copy.
static const uint8_t uhci_devd[18] = {0x12, 0x01, 0x00, 0x01, 0x09, 0x00, 0x00, 0x40,
				      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02,
				      0x00, 0x01};
static const uint8_t uhci_confd[9] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x40, 0x00};
static const uint8_t uhci_ifcd[9] = {0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00};
static const uint8_t uhci_endpd[7] = {0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xff};
static const uint8_t uhci_hubd_piix[9] = {0x09, 0x29, 0x02, 0x0a, 0x00, 0x32, 0x00, 0x00, 0x00};

static struct uhci_controller *uhci_sc(usbd_xfer_handle xfer)
{
	// The cast holds because sc_bus is the first member of uhci_controller, so both have the same
	// address.
	return reinterpret_cast<struct uhci_controller *>(xfer->pipe->device->bus);
}

static int uhci_min(int a, int b)
{
	return a < b ? a : b;
}

// Writes at most l bytes and returns how many were written. For "UHCI root hub" (13 characters)
// bLength is 28; with l = 10 the header takes 2 bytes, four characters take 8, and 10 is returned.
extern "C" int uhci_str(usb_string_descriptor_t *p, int l, const char *s)
{
	if (l == 0)
		return 0;
	// The full length goes in even when the text is cut short, so the requester can learn how much
	// to ask for.
	p->bLength = (uByte)(2 * strlen(s) + 2);
	if (l == 1)
		return 1;
	p->bDescriptorType = UDESC_STRING;
	l -= 2;
	int i;
	// A character needs two bytes, so an odd byte left at the end stays unused.
	for (i = 0; s[i] != '\0' && l > 1; i++, l -= 2)
		USETW2(p->bString[i], 0, (uint8_t)s[i]);
	return 2 * i + 2;
}

static bus_size_t uhci_port_reg(int index)
{
	// Every index but 1 selects port 2, so callers check for 1 or 2 first.
	return index == 1 ? UHCI_PORTSC1 : UHCI_PORTSC2;
}

static uint16_t uhci_keep(uint16_t x)
{
	return x & UHCI_PORTSC_KEEP;
}

// Blocks for 300 to 700 ms or slightly more: 250 ms of reset, then one to nine rounds of 50 ms
// waiting for the port to come up enabled. USBD_TIMEOUT means that all nine rounds ran out.
extern "C" usbd_status uhci_portreset(struct uhci_controller *sc, int index)
{
	if (index != 1 && index != 2)
		return USBD_IOERROR;
	bus_size_t port = uhci_port_reg(index);
	UWRITE2(sc, port, uhci_keep(UREAD2(sc, port)) | UHCI_PORTSC_PR);
	usb_delay_ms(&sc->sc_bus, 250);
	// 0x1044 is UHCI_PORTSC_KEEP without PR, so this write ends the reset and acknowledges no
	// change bit.
	UWRITE2(sc, port, UREAD2(sc, port) & 0x1044);
	DELAY(100);
	UWRITE2(sc, port, uhci_keep(UREAD2(sc, port)) | UHCI_PORTSC_PE);
	int lim;
	for (lim = 0; lim < 9; lim++) {
		usb_delay_ms(&sc->sc_bus, 50);
		uint16_t x = UREAD2(sc, port);
		// With no device connected the loop ends early and the reset still counts as complete; the
		// caller sees the empty port in the port status.
		if (!(x & UHCI_PORTSC_CCS))
			break;
		// Pending changes are acknowledged by writing them back as ones. PE is then judged in a
		// later round, from a fresh read.
		if (x & (UHCI_PORTSC_POEDC | UHCI_PORTSC_CSC)) {
			UWRITE2(sc, port,
				uhci_keep(x) | (x & (UHCI_PORTSC_POEDC | UHCI_PORTSC_CSC)));
			continue;
		}
		if (x & UHCI_PORTSC_PE)
			break;
		UWRITE2(sc, port, uhci_keep(x) | UHCI_PORTSC_PE);
	}
	if (lim == 9)
		return USBD_TIMEOUT;
	// The port register has no reset-change bit, so this flag supplies UPS_C_PORT_RESET until
	// feature 20 is cleared.
	sc->sc_isreset = 1;
	return USBD_NORMAL_COMPLETION;
}

// GET_DESCRIPTOR; the bytes answered through *totlen.
static usbd_status uhci_root_desc(struct uhci_controller *sc, int value, int len,
				  uint8_t *buf, int *totlen)
{
	int index = value & 0xff;
	switch (value >> 8) {
	case UDESC_DEVICE: {
		if (index != 0)
			return USBD_IOERROR;
		uint8_t d[18];
		memcpy(d, uhci_devd, sizeof(d));
		// Low byte first: vendor 0x8086 is stored as 0x86, 0x80.
		d[8] = (uint8_t)sc->sc_id_vendor;
		d[9] = (uint8_t)(sc->sc_id_vendor >> 8);
		*totlen = uhci_min(len, 18);
		memcpy(buf, d, (size_t)*totlen);
		return USBD_NORMAL_COMPLETION;
	}
	case UDESC_CONFIG: {
		if (index != 0)
			return USBD_IOERROR;
		// The three descriptors go out back to back, cut at len. A len of 12 gives n = 9, m = 3, k
		// = 0; a len of 255 gives the full 9 + 9 + 7 = 25 bytes.
		int n = uhci_min(len, 9);
		memcpy(buf, uhci_confd, (size_t)n);
		int m = uhci_min(len - n, 9);
		memcpy(buf + n, uhci_ifcd, (size_t)m);
		int k = uhci_min(len - n - m, 7);
		memcpy(buf + n + m, uhci_endpd, (size_t)k);
		*totlen = n + m + k;
		return USBD_NORMAL_COMPLETION;
	}
	case UDESC_STRING: {
		if (len == 0)
			return USBD_NORMAL_COMPLETION;
		auto *sd = reinterpret_cast<usb_string_descriptor_t *>(buf);
		// An index other than 1 or 2 still succeeds, with this single zero byte as the answer.
		buf[0] = 0;
		*totlen = 1;
		if (index == 1)
			*totlen = uhci_str(sd, len, sc->sc_vendor);
		else if (index == 2)
			*totlen = uhci_str(sd, len, "UHCI root hub");
		return USBD_NORMAL_COMPLETION;
	}
	default:
		return USBD_IOERROR;
	}
}

static usbd_status uhci_port_status(struct uhci_controller *sc, int index, int len,
				    uint8_t *buf, int *totlen)
{
	if ((index != 1 && index != 2) || len != 4)
		return USBD_IOERROR;
	// One read feeds both words, so status and change describe the same moment.
	uint16_t x = UREAD2(sc, uhci_port_reg(index));
	unsigned status = UPS_PORT_POWER, change = 0;
	if (x & UHCI_PORTSC_CCS)
		status |= UPS_CURRENT_CONNECT_STATUS;
	if (x & UHCI_PORTSC_CSC)
		change |= UPS_C_CONNECT_STATUS;
	if (x & UHCI_PORTSC_PE)
		status |= UPS_PORT_ENABLED;
	if (x & UHCI_PORTSC_POEDC)
		change |= UPS_C_PORT_ENABLED;
	if (x & UHCI_PORTSC_OCI)
		status |= 0x0008;
	if (x & UHCI_PORTSC_OCIC)
		change |= 0x0008;
	if (x & UHCI_PORTSC_SUSP)
		status |= UPS_SUSPEND;
	if (x & UHCI_PORTSC_LSDA)
		status |= UPS_LOW_SPEED;
	if (sc->sc_isreset)
		change |= UPS_C_PORT_RESET;
	usb_port_status_t ps;
	USETW(ps.wPortStatus, status);
	USETW(ps.wPortChange, change);
	memcpy(buf, &ps, sizeof(ps));
	*totlen = 4;
	return USBD_NORMAL_COMPLETION;
}

// Features 1, 2 and 4 switch a state off by writing the kept bits without it. Features 16, 17 and
// 19 acknowledge a change by writing its bit as one. Feature 20 touches only the software flag.
static usbd_status uhci_port_clear(struct uhci_controller *sc, int index, int feature)
{
	if (index != 1 && index != 2)
		return USBD_IOERROR;
	bus_size_t port = uhci_port_reg(index);
	uint16_t x = UREAD2(sc, port), m = uhci_keep(x);
	switch (feature) {
	case 1:
		// UHCI_PORTSC_KEEP without PE.
		UWRITE2(sc, port, x & 0x1240);
		return USBD_NORMAL_COMPLETION;
	case 2:
		// UHCI_PORTSC_KEEP without SUSP.
		UWRITE2(sc, port, x & 0x0244);
		return USBD_NORMAL_COMPLETION;
	case 4:
		UWRITE2(sc, port, x & 0x1044);
		return USBD_NORMAL_COMPLETION;
	case 16:
		UWRITE2(sc, port, m | UHCI_PORTSC_CSC);
		return USBD_NORMAL_COMPLETION;
	case 17:
		UWRITE2(sc, port, m | UHCI_PORTSC_POEDC);
		return USBD_NORMAL_COMPLETION;
	case 19:
		UWRITE2(sc, port, m | UHCI_PORTSC_OCIC);
		return USBD_NORMAL_COMPLETION;
	case 20:
		sc->sc_isreset = 0;
		return USBD_NORMAL_COMPLETION;
	default:
		return USBD_IOERROR;
	}
}

static usbd_status uhci_port_set(struct uhci_controller *sc, int index, int feature)
{
	if (index != 1 && index != 2)
		return USBD_IOERROR;
	bus_size_t port = uhci_port_reg(index);
	uint16_t m = uhci_keep(UREAD2(sc, port));
	switch (feature) {
	case 1:
		UWRITE2(sc, port, m | UHCI_PORTSC_PE);
		return USBD_NORMAL_COMPLETION;
	case 2:
		UWRITE2(sc, port, m | UHCI_PORTSC_SUSP);
		return USBD_NORMAL_COMPLETION;
	case 4:
		return uhci_portreset(sc, index);
	// Accepted without a register write; uhci_port_status reports port power as on at all times.
	case 8:
		return USBD_NORMAL_COMPLETION;
	default:
		return USBD_IOERROR;
	}
}

// One byte or two of a fixed answer when the length allows it.
static usbd_status uhci_root_request(struct uhci_controller *sc, int key, int value,
				     int index, int len, uint8_t *buf, int *totlen)
{
	usbd_status st;
	// Requests common to root hubs are settled here, with the hub's address and configuration kept
	// in sc_addr and sc_conf. Only what this call leaves over reaches the switch.
	if (usb_root_common_request(key, value, len, buf, totlen, &sc->sc_addr, &sc->sc_conf,
				    &st))
		return st;
	switch (key) {
	case 0x8006:
		return uhci_root_desc(sc, value, len, buf, totlen);
	case 0x2301:
		return uhci_port_clear(sc, index, value);
	case 0x2303:
		return uhci_port_set(sc, index, value);
	case 0xa006:
		if ((value & 0xff) != 0)
			return USBD_IOERROR;
		*totlen = uhci_min(len, (int)sizeof(uhci_hubd_piix));
		memcpy(buf, uhci_hubd_piix, (size_t)*totlen);
		return USBD_NORMAL_COMPLETION;
	case 0xa300:
		return uhci_port_status(sc, index, len, buf, totlen);
	case 0xa302:
		if (index != 1 && index != 2)
			return USBD_IOERROR;
		if (len > 0) {
			// A port value of 0x95 masks to 0x10 and is returned as 1.
			buf[0] = (uint8_t)((UREAD2(sc, uhci_port_reg(index)) & UHCI_PORTSC_LS) >>
					   UHCI_PORTSC_LS_SHIFT);
			*totlen = 1;
		}
		return USBD_NORMAL_COMPLETION;
	default:
		return USBD_IOERROR;
	}
}

// Completes the transfer before returning, for failed requests too, so their outcome is in
// xfer->status and the return value is USBD_IN_PROGRESS. Only a dying controller is refused
// without completion.
static usbd_status uhci_root_ctrl_start(usbd_xfer_handle xfer)
{
	struct uhci_controller *sc = uhci_sc(xfer);
	if (sc->sc_dying)
		return USBD_IOERROR;
	const usb_device_request_t *req = &xfer->request;
	// Type 0x23 with request 0x03 gives key 0x2303, the form the switch in uhci_root_request uses.
	int key = req->bmRequestType << 8 | req->bRequest;
	int len = UGETW(req->wLength);
	// Never more than the transfer's buffer holds.
	if ((uint32_t)len > xfer->length)
		len = (int)xfer->length;
	// With no data stage nothing is written; the answers still take a buffer.
	uint8_t none[4];
	uint8_t *buf = len != 0 ? static_cast<uint8_t *>(KERNADDR(&xfer->dmabuf)) : none;
	int totlen = 0;
	usbd_status err = uhci_root_request(sc, key, UGETW(req->wValue), UGETW(req->wIndex),
					    len, buf, &totlen);
	if (err == USBD_NORMAL_COMPLETION)
		xfer->actlen = (uint32_t)totlen;
	xfer->status = err;
	usb_transfer_complete(xfer);
	return USBD_IN_PROGRESS;
}

// Answers with one byte in which bit 1 stands for port 1 and bit 2 for port 2. The transfer is
// completed only when a bit is set.
extern "C" void uhci_poll_hub(void *addr)
{
	auto xfer = static_cast<usbd_xfer_handle>(addr);
	struct uhci_controller *sc = uhci_sc(xfer);
	// Rearmed before anything else, so polling goes on after the early return below.
	callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, xfer);
	uint8_t *p = static_cast<uint8_t *>(KERNADDR(&xfer->dmabuf));
	p[0] = 0;
	if (UREAD2(sc, UHCI_PORTSC1) & (UHCI_PORTSC_CSC | UHCI_PORTSC_OCIC))
		p[0] |= 1 << 1;
	uint16_t x2 = UREAD2(sc, UHCI_PORTSC2);
	if (x2 & UHCI_PORTSC_CSC)
		p[0] |= 1 << 2;
	uint8_t b = (uint8_t)x2;
	// Starting from zero, the first two polls with 0x80 only raise the count to 2; the third finds
	// it above 1 and reports a change on port 2 although CSC is clear.
	if (b == 0x80) {
		if (disconnect > 1)
			p[0] |= 1 << 2;
		disconnect++;
	} else if (b == 0x95) {
		disconnect = 0;
	}
	if (p[0] == 0)
		return;
	disconnect = 0;
	xfer->actlen = 1;
	xfer->status = USBD_NORMAL_COMPLETION;
	sc->sc_bus.intr_context++;
	usb_transfer_complete(xfer);
	sc->sc_bus.intr_context--;
	// Takes the controller through a reset and a full suspend and resume. uhci_power stops the
	// poll timer and arms it again on the way.
	if (b == 0x80 && usb_want_missed_connections_workaround) {
		uhci_reset(sc);
		uhci_power(1, sc);
		uhci_power(0, sc);
	}
}

static usbd_status uhci_root_intr_start(usbd_xfer_handle xfer)
{
	struct uhci_controller *sc = uhci_sc(xfer);
	if (sc->sc_dying)
		return USBD_IOERROR;
	int ival = xfer->pipe->endpoint->edesc->bInterval;
	// Milliseconds to clock ticks, rounded down: 255 ms at hz = 100 gives 25 ticks.
	sc->sc_ival = ival * hz / 1000;
	callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, xfer);
	sc->sc_intr_xfer = xfer;
	return USBD_IN_PROGRESS;
}

static void uhci_root_intr_close(usbd_pipe_handle pipe)
{
	auto *sc = reinterpret_cast<struct uhci_controller *>(pipe->device->bus);
	callout_stop(&sc->sc_poll_handle);
	sc->sc_intr_xfer = nullptr;
}

// The pipe keeps its repeat transfer: closing the pipe frees it.
static void uhci_root_intr_abort(usbd_xfer_handle xfer)
{
	// The timer is stopped before the completion so that a later poll does not complete the same
	// transfer again.
	uhci_root_intr_close(xfer->pipe);
	xfer->status = USBD_CANCELLED;
	usb_transfer_complete(xfer);
}

static void uhci_noop_xfer(usbd_xfer_handle) {}

// Control transfers finish inside their start routine, which leaves nothing for abort or close to
// undo.
const struct usbd_pipe_methods uhci_root_ctrl_methods = {
	uhci_queue_and_start, uhci_root_ctrl_start, uhci_noop_xfer,
	uhci_noop_pipe,       uhci_noop_pipe,       uhci_noop_xfer};
const struct usbd_pipe_methods uhci_root_intr_methods = {
	uhci_queue_and_start, uhci_root_intr_start, uhci_root_intr_abort,
	uhci_root_intr_close, uhci_noop_pipe,       uhci_noop_xfer};

static void uhci_suspend(struct uhci_controller *sc, uint16_t cmd, int why)
{
	if (sc->sc_intr_xfer != nullptr)
		callout_stop(&sc->sc_poll_handle);
	sc->sc_bus.use_polling++;
	uhci_run(sc, 0);
	// Read after the stop, when the frame counter no longer advances; uhci_resume writes both
	// values back after its resets.
	sc->sc_saved_frnum = UREAD2(sc, UHCI_FRNUM);
	sc->sc_saved_sof = UREAD1(sc, UHCI_SOF);
	UWRITE2(sc, UHCI_INTR, 0);
	UWRITE2(sc, UHCI_CMD, cmd | UHCI_CMD_EGSM);
	usb_delay_ms(&sc->sc_bus, 50);
	sc->sc_suspend = (uint8_t)why;
	sc->sc_bus.use_polling--;
}

// Rebuilds the controller from reset: the resets clear its registers, so frame list base, frame
// number and SOF value are restored before it runs. Interrupts are enabled just ahead of the
// start.
static void uhci_resume(struct uhci_controller *sc, uint16_t cmd)
{
	sc->sc_bus.use_polling++;
	sc->sc_suspend = 0;
	UWRITE2(sc, UHCI_INTR, 0);
	uhci_globalreset(sc);
	uhci_reset(sc);
	if (cmd & UHCI_CMD_RS)
		uhci_run(sc, 0);
	uhci_globalreset(sc);
	uhci_reset(sc);
	if (sc->sc_dma.block != nullptr)
		UWRITE4(sc, UHCI_FLBASEADDR, DMAADDR(&sc->sc_dma));
	UWRITE2(sc, UHCI_FRNUM, sc->sc_saved_frnum);
	UWRITE1(sc, UHCI_SOF, sc->sc_saved_sof);
	// Resume signalling is held for 250 ms, then ended by the next command write.
	UWRITE2(sc, UHCI_CMD, cmd | UHCI_CMD_FGR);
	usb_delay_ms(&sc->sc_bus, 250);
	UWRITE2(sc, UHCI_CMD, cmd & ~UHCI_CMD_EGSM);
	UWRITE2(sc, UHCI_INTR, UHCI_INTR_ALL);
	UWRITE2(sc, UHCI_CMD, UHCI_CMD_MAXP);
	uhci_run(sc, 1);
	usb_delay_ms(&sc->sc_bus, 50);
	sc->sc_bus.use_polling--;
	// Polling restarts only if a hub interrupt transfer was pending; otherwise
	// uhci_root_intr_start arms the timer later.
	if (sc->sc_intr_xfer != nullptr)
		callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, sc->sc_intr_xfer);
}

extern "C" void uhci_power(int why, void *v)
{
	auto *sc = static_cast<struct uhci_controller *>(v);
	// Read before either path changes the register, since the resets in uhci_resume would wipe it.
	uint16_t cmd = UREAD2(sc, UHCI_CMD);
	if (why != 0)
		uhci_suspend(sc, cmd, why);
	else
		uhci_resume(sc, cmd);
}
