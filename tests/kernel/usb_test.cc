// The USB core in the running kernel, on a software host controller: the
// bus's exploration thread finds the device already on the root hub, a
// status-change completion wakes it for a second one, the events reach the
// "usb" node, DMA memory comes from real bus-DMA tags, and detaching the
// bus ends the exploration and task threads.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "dev/usb/usb_bus.h"
#include "dev/usb/usbdivar.h"

namespace {

// ---- the software controller ----

struct kdev {
	uint8_t ddesc[18];
	const uint8_t *config;
	int configlen;
	bool hub;
};

const uint8_t hub_config[] = {9, 2, 25, 0, 1, 1, 0, 0xe0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0,
			      7, 5, 0x81, 3, 1, 0, 255};
const uint8_t dev_config[] = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xff, 0, 0, 0,
			      7, 5, 0x81, 2, 64, 0, 0};
const uint8_t hub_desc[] = {9, 0x29, 2, 0, 0, 5, 0, 0, 0xff};

kdev roothub_dev = {{18, 1, 0x10, 1, 9, 0, 0, 8, 0x09, 0x04, 0x5a, 0, 0, 1, 0, 0, 0, 1},
		    hub_config, sizeof(hub_config), true};
kdev child_dev[2] = {
	{{18, 1, 0x10, 1, 0, 0, 0, 8, 0x34, 0x12, 0x01, 0, 0, 1, 0, 0, 0, 1}, dev_config,
	 sizeof(dev_config), false},
	{{18, 1, 0x10, 1, 0, 0, 0, 8, 0x34, 0x12, 0x02, 0, 0, 1, 0, 0, 0, 1}, dev_config,
	 sizeof(dev_config), false},
};
// The two words a port reports over UR_GET_STATUS, and the device resolve() hands out for that
// port; dev is null while the port is empty.
struct kport {
	uint16_t status, change;
	kdev *dev;
} kports[2];
// The non-control transfer that k_start parked without an answer. There is one slot: the test
// takes the transfer from here to complete it by hand, and k_abort empties it.
usbd_xfer_handle intr_pending;

struct kbus {
	struct usbd_bus bus;
} kb;

// A device is found by the port it hangs on, not by its address; a port with no parent belongs to
// the root hub. Port numbers start at 1, so port 2 reads kports[1]. The result is null for an
// empty port, which k_start turns into a stall.
kdev *resolve(usbd_device_handle d)
{
	struct usbd_port *up = d->powersrc;
	if (up->parent == nullptr)
		return &roothub_dev;
	return kports[up->portno - 1].dev;
}

void port_request(const usb_device_request_t &r, uint8_t *data, uint32_t *len)
{
	int port = UGETW(r.wIndex);
	if (port < 1 || port > 2)
		return;
	kport &p = kports[port - 1];
	// Four bytes, low byte first, status before change: a status of 0x0103 goes out as 0x03, 0x01.
	if (r.bRequest == UR_GET_STATUS) {
		data[0] = (uint8_t)p.status;
		data[1] = (uint8_t)(p.status >> 8);
		data[2] = (uint8_t)p.change;
		data[3] = (uint8_t)(p.change >> 8);
		*len = 4;
		return;
	}
	// Any request other than a status read or a set counts as a clear.
	bool set = r.bRequest == UR_SET_FEATURE;
	switch (UGETW(r.wValue)) {
	case UHF_PORT_POWER:
		if (set)
			p.status |= UPS_PORT_POWER;
		break;
	case UHF_PORT_RESET:
		// A reset finishes within the request: the enable bit and the reset-change bit appear
		// together, so the next status read already shows it done. An empty port ignores it.
		if (set && (p.status & UPS_CURRENT_CONNECT_STATUS)) {
			p.status |= UPS_PORT_ENABLED;
			p.change |= UPS_C_PORT_RESET;
		}
		break;
	// Clearing a change bit acknowledges the event and leaves the status word alone.
	case UHF_C_PORT_CONNECTION:
		p.change &= ~UPS_C_CONNECT_STATUS;
		break;
	case UHF_C_PORT_RESET:
		p.change &= ~UPS_C_PORT_RESET;
		break;
	case UHF_C_PORT_ENABLE:
		p.change &= ~UPS_C_PORT_ENABLED;
		break;
	}
}

// The answer to a control request; false for a stall.
bool control(kdev *d, const usb_device_request_t &r, uint8_t *data, uint32_t *len)
{
	*len = 0;
	// The descriptor type is the high byte of wValue: 0x0200 asks for type 2, a configuration. The
	// index in the low byte is not looked at.
	int type = UGETW(r.wValue) >> 8;
	if (r.bmRequestType == UT_READ_DEVICE && r.bRequest == UR_GET_DESCRIPTOR) {
		const uint8_t *src = type == UDESC_DEVICE ? d->ddesc : d->config;
		// Other descriptor types get length 0 and so a stall. The length is always the full one;
		// k_start cuts it to what was asked for.
		int n = type == UDESC_DEVICE ? 18 : type == UDESC_CONFIG ? d->configlen : 0;
		if (n == 0)
			return false;
		*len = (uint32_t)n;
		memcpy(data, src, (size_t)n);
		return true;
	}
	if (r.bmRequestType == UT_READ_CLASS_DEVICE && d->hub) {
		*len = sizeof(hub_desc);
		memcpy(data, hub_desc, sizeof(hub_desc));
		return true;
	}
	if ((r.bmRequestType == UT_READ_CLASS_OTHER || r.bmRequestType == UT_WRITE_CLASS_OTHER) &&
	    d->hub) {
		port_request(r, data, len);
		return true;
	}
	if (r.bmRequestType == UT_READ_DEVICE && r.bRequest == UR_GET_STATUS) {
		data[0] = d->hub ? 1 : 0;
		data[1] = 0;
		*len = 2;
		return true;
	}
	// Standard writes to the device, such as setting its address, succeed without being recorded,
	// since resolve() needs no address. Whatever is left stalls.
	return r.bmRequestType == UT_WRITE_DEVICE;
}

// Control requests are answered and completed before this returns, yet the return value is still
// USBD_IN_PROGRESS: the outcome travels through xfer->status and the completion.
usbd_status k_start(usbd_xfer_handle xfer)
{
	kdev *d = resolve(xfer->pipe->device);
	if (!(xfer->rqflags & URQ_REQUEST)) {
		intr_pending = xfer; // a hub's status pipe: answers later
		return USBD_IN_PROGRESS;
	}
	// Holds a whole reply before it is trimmed, so it must fit the longest one (25 bytes) even
	// when the host asks for less.
	static uint8_t reply[256];
	uint32_t n = 0;
	bool ok = d != nullptr && control(d, xfer->request, reply, &n);
	// A request for the first 8 bytes of the 18-byte device descriptor has n cut from 18 to 8, and
	// actlen reports 8.
	if (n > xfer->length)
		n = xfer->length;
	if (n != 0 && usbd_xfer_isread(xfer))
		memcpy(KERNADDR(&xfer->dmabuf), reply, n);
	xfer->actlen = usbd_xfer_isread(xfer) ? n : xfer->length;
	xfer->status = ok ? USBD_NORMAL_COMPLETION : USBD_STALLED;
	usb_transfer_complete(xfer);
	return USBD_IN_PROGRESS;
}
usbd_status k_transfer(usbd_xfer_handle xfer)
{
	usbd_status err = usb_insert_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return k_start(STAILQ_FIRST(&xfer->pipe->queue));
}
void k_abort(usbd_xfer_handle xfer)
{
	// Forget the parked transfer before completing it, so that it cannot be completed a second
	// time from the slot.
	if (intr_pending == xfer)
		intr_pending = nullptr;
	xfer->status = USBD_CANCELLED;
	usb_transfer_complete(xfer);
}
void k_close(usbd_pipe_handle) {}
void k_toggle(usbd_pipe_handle) {}
void k_done(usbd_xfer_handle) {}
const struct usbd_pipe_methods k_pipe = {k_transfer, k_start, k_abort, k_close, k_toggle, k_done};

// Every pipe gets the same methods; k_start tells control pipes from the others by URQ_REQUEST.
usbd_status k_open(usbd_pipe_handle pipe)
{
	pipe->methods = &k_pipe;
	return USBD_NORMAL_COMPLETION;
}
void k_soft(void *) {}
void k_poll(struct usbd_bus *) {}
usbd_status k_allocm(struct usbd_bus *b, usb_dma_t *dma, uint32_t size)
{
	return (usbd_status)usb_allocmem(b, size, 0, dma);
}
void k_freem(struct usbd_bus *b, usb_dma_t *dma) { usb_freemem(b, dma); }
// Raised by k_allocx and lowered by k_freex; it must be back at 0 once the bus is detached.
int live_xfers;
usbd_xfer_handle k_allocx(struct usbd_bus *)
{
	live_xfers++;
	return static_cast<usbd_xfer_handle>(
		malloc(sizeof(struct usbd_xfer), M_USBHC, M_NOWAIT | M_ZERO));
}
void k_freex(struct usbd_bus *, usbd_xfer_handle x)
{
	live_xfers--;
	free(x, M_USBHC);
}
const struct usbd_bus_methods k_bus = {k_open, k_soft, k_poll, k_allocm, k_freem, k_allocx, k_freex};

kobj_method_t hc_methods[] = {{nullptr, nullptr}};
struct kobj_class hc_driver = {"ohci", hc_methods, 0, nullptr, 0, nullptr};

int wait_chan;
// Polls once per tick, as nothing wakes wait_chan: 10 seconds at hz 100 is at most 1000 sleeps.
// The condition is tested once more after the last one.
template <typename F> bool wait_for(F cond, int seconds)
{
	for (int i = 0; i < seconds * hz && !cond(); i++)
		tsleep(&wait_chan, 0, "ktusb", 1);
	return cond();
}

// IO_NDELAY makes an empty queue return an error instead of sleeping, which is what ends the
// draining loop in the test.
int read_event(struct cdev *ev, struct usb_event *ue)
{
	struct iovec iov = {ue, sizeof(*ue)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(*ue), UIO_SYSSPACE, UIO_READ, curthread};
	return ev->si_devsw->d_read(ev, &uio, IO_NDELAY);
}

} // namespace

KTEST(usb_threads_explore_a_software_bus)
{
	memset(&kb, 0, sizeof(kb));
	memset(kports, 0, sizeof(kports));
	intr_pending = nullptr;
	kb.bus.methods = &k_bus;
	kb.bus.pipe_size = sizeof(struct usbd_pipe);
	kb.bus.usbrev = USBREV_1_1;
	kports[0] = {UPS_CURRENT_CONNECT_STATUS, UPS_C_CONNECT_STATUS, &child_dev[0]};
	kports[1] = {0, 0, nullptr};

	device_t hc = device_add_child(root_bus, "ohci", -1);
	KT_REQUIRE(hc != nullptr);
	device_set_driver(hc, &hc_driver);
	device_t usb = device_add_child(hc, "usb", -1);
	KT_REQUIRE(usb != nullptr);
	// The bus driver gets its usbd_bus through the ivars, so they must be set, and the bus filled
	// in, before the probe.
	device_set_ivars(usb, &kb.bus);
	kb.bus.bdev = usb;
	KT_REQUIRE(device_probe_and_attach(usb) == 0);
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(usb));
	KT_CHECK(sc->sc_event_thread != nullptr);
	KT_REQUIRE(kb.bus.root_hub != nullptr);
	KT_CHECK_EQ(kb.bus.root_hub->address, 1);

	struct cdev *ev = devfs_find("usb");
	KT_REQUIRE(ev != nullptr);
	// Opened only after the attach, yet the attach events are expected below: they have to be
	// queued without a reader.
	KT_CHECK_EQ(ev->si_devsw->d_open(ev, 0, 0, curthread), 0);

	// The thread explores on its own after its first wait.
	KT_CHECK(wait_for([] { return kb.bus.devices[2] != nullptr; }, 10));
	// A status change wakes it for a device on port 2.
	kports[1].status |= UPS_CURRENT_CONNECT_STATUS;
	kports[1].change |= UPS_C_CONNECT_STATUS;
	kports[1].dev = &child_dev[1];
	KT_REQUIRE(intr_pending != nullptr);
	usbd_xfer_handle x = intr_pending;
	intr_pending = nullptr;
	// One byte is reported but the buffer is not filled; the port's new state is read through
	// port_request, so kports[1] had to be updated first.
	x->actlen = 1;
	x->status = USBD_NORMAL_COMPLETION;
	usb_transfer_complete(x);
	// k_done does not re-arm the transfer, so it is put back by hand as the outstanding one.
	intr_pending = x;
	KT_CHECK(wait_for([] { return kb.bus.devices[3] != nullptr; }, 10));
	// The product number shows that this is child_dev[1] and not the first device found again.
	if (kb.bus.devices[3] != nullptr)
		KT_CHECK_EQ(UGETW(kb.bus.devices[3]->ddesc.idProduct), 2);

	// The three device attaches are the root hub and the two devices on its ports; the limit of 16
	// only bounds the loop.
	int types[16], n = 0;
	struct usb_event ue;
	while (n < 16 && read_event(ev, &ue) == 0)
		types[n++] = ue.ue_type;
	KT_CHECK_EQ(n, 5);
	KT_CHECK_EQ(types[0], USB_EVENT_CTRLR_ATTACH);
	KT_CHECK_EQ(types[1], USB_EVENT_DRIVER_ATTACH);
	KT_CHECK_EQ(types[2], USB_EVENT_DEVICE_ATTACH);
	KT_CHECK_EQ(types[3], USB_EVENT_DEVICE_ATTACH);
	KT_CHECK_EQ(types[4], USB_EVENT_DEVICE_ATTACH);
	ev->si_devsw->d_close(ev, 0, 0, curthread);

	// Detach ends both threads well before their 60-second limits.
	char node[16];
	snprintf(node, sizeof(node), "usb%d", device_get_unit(usb));
	KT_CHECK(devfs_find(node) != nullptr);
	int start = ticks;
	KT_CHECK_EQ(device_detach(usb), 0);
	KT_CHECK(ticks - start < 10 * hz);
	KT_CHECK(devfs_find(node) == nullptr);
	KT_CHECK_EQ(live_xfers, 0);
	device_delete_child(root_bus, hc);
}
