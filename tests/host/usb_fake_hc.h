/*
 * Plays the part of host controller and devices, so USB stack code runs without hardware. The
 * stack enters through the static table functions, which recover the Controller from the bus
 * pointer; run then resolves the device, asks answer for a Reply and completes the transfer from
 * it. Control requests are logged, offered to the device's control hook and, if the hook declines,
 * handled by std_request, which passes a hub's class requests to hub_request. Port state is
 * shared: plug, unplug and hub_request change it, status requests report it, and resolve follows
 * it to find devices.
 */
#pragma once
// A fake USB host controller for host tests and fuzzers: it implements the
// bus and pipe operation tables over scripted devices. Transfers finish
// inside the controller's start operation, as a polled controller's do,
// unless the device NAKs: then they stay in the controller until aborted
// (or, with a time-out, finish at once with TIMEOUT, no time being modelled).
// A request from a device record is routed to its scripted device by the
// port it hangs on, so devices at the default address need no bookkeeping.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dev/usb/usb_bus.h"
#include "dev/usb/usbdivar.h"

namespace usbfake {

using Bytes = std::vector<uint8_t>;

// The default is an empty success. When nak is set, status is ignored: run either parks the
// transfer or replaces the status with USBD_TIMEOUT.
struct Reply {
	usbd_status status = USBD_NORMAL_COMPLETION;
	Bytes data;       // IN data (cut to the transfer's length)
	bool nak = false; // never answers
	// Claimed length when it differs from the data (a lying controller).
	std::optional<uint32_t> actlen;
	static Reply stall() { return Reply{USBD_STALLED, {}, false, {}}; }
	static Reply naks() { return Reply{USBD_NORMAL_COMPLETION, {}, true, {}}; }
	static Reply ok(Bytes d = {}) { return Reply{USBD_NORMAL_COMPLETION, d, false, {}}; }
};

// The setup packet decoded to host byte order, so hooks can compare plain numbers.
struct Req {
	uint8_t type, request;
	uint16_t value, index, length;
	int addr; // the device record's address when sent
};

// Port points to a Device and Device holds Ports by value, so this name has to be known first.
struct Device;

struct Port {
	uint16_t status = 0, change = 0;
	std::shared_ptr<Device> dev;
	// Readings handed out before the live state, front first.
	std::deque<std::pair<uint16_t, uint16_t>> script;
	// The reset request still succeeds, but neither the enabled bit nor the reset change bit
	// appears.
	bool reset_never_done = false;
};

// A non-empty hubdesc is what makes a device behave as a hub; ports alone has no effect on class
// requests.
struct Device {
	Bytes ddesc;
	// Looked up by descriptor index from 0, not by the configuration value inside the descriptor.
	std::vector<Bytes> configs;
	// Keyed by string index alone; the language asked for is not looked at.
	std::map<int, Bytes> strings;
	int speed = USB_SPEED_FULL;
	// Number of SET_ADDRESS requests still to be stalled, counted down by std_request.
	int set_address_failures = 0;
	bool self_powered = false;
	// One status word shared by every endpoint: clearing a feature on any of them zeroes it.
	uint16_t ep_halt = 0;
	// Records of what the host set. Neither takes part in routing, and a completed port reset puts
	// address back to 0.
	int address = 0, config = 0;
	// A hub.
	Bytes hubdesc;
	std::vector<Port> ports; // index 0 = port 1
	// Matters only for a hub with no data hook. When false, its interrupt transfer returns the
	// byte 0x02, whose bit 1 stands for port 1.
	bool intr_nak = true;
	// Consulted first for control requests; nullopt goes on to the script.
	std::function<std::optional<Reply>(const Req &, const uint8_t *out)> control;
	// Data endpoints (non-zero addresses): the answer to each transfer.
	std::function<Reply(uint8_t ep, const uint8_t *out, uint32_t len)> data;
	std::vector<Req> log;
};

// USB words travel low byte first: 0x1234 is sent as lo 0x34, then hi 0x12.
inline uint8_t lo(unsigned v) { return (uint8_t)v; }
inline uint8_t hi(unsigned v) { return (uint8_t)(v >> 8); }

inline Bytes device_desc(uint16_t vendor, uint16_t product, uint8_t cls = 0,
			 uint8_t mps = 8, uint8_t nconf = 1, uint16_t bcd = 0x0100,
			 uint8_t proto = 0, uint8_t imanu = 0, uint8_t iprod = 0,
			 uint8_t iser = 0)
{
	return {18, 1, 0x10, 0x01, cls, 0, proto, mps, lo(vendor), hi(vendor),
		lo(product), hi(product), lo(bcd), hi(bcd), imanu, iprod, iser, nconf};
}

// Bit 7 of addr is the direction, so 0x81 is IN endpoint 1.
struct Ep {
	uint8_t addr, attr;
	uint16_t mps;
	uint8_t ival;
};
struct Iface {
	uint8_t number, alt, cls, subcls;
	std::vector<Ep> eps;
};

// A configuration set: header, interfaces and their endpoints.
inline Bytes config_desc(uint8_t value, const std::vector<Iface> &ifs,
			 uint8_t attrs = 0x80, uint8_t maxpower = 50)
{
	// Bytes 2 to 4, total length and interface count, stay zero until everything has been
	// appended.
	Bytes b = {9, 2, 0, 0, 0, value, 0, attrs, maxpower};
	uint8_t nif = 0;
	for (const Iface &i : ifs) {
		// Alternate settings repeat an interface number, so only setting 0 counts as an interface.
		if (i.alt == 0)
			nif++;
		Bytes d = {9, 4, i.number, i.alt, (uint8_t)i.eps.size(), i.cls, i.subcls, 0, 0};
		b.insert(b.end(), d.begin(), d.end());
		for (const Ep &e : i.eps) {
			Bytes ed = {7, 5, e.addr, e.attr, lo(e.mps), hi(e.mps), e.ival};
			b.insert(b.end(), ed.begin(), ed.end());
		}
	}
	// One interface with one endpoint gives 9 + 9 + 7 = 25 bytes, so b[2] is 25 and b[3] is 0.
	b[2] = lo((unsigned)b.size());
	b[3] = hi((unsigned)b.size());
	b[4] = nif;
	return b;
}

inline Bytes string_desc(const std::u16string &s)
{
	// The length must fit one byte, so s may hold at most 126 code units (2 + 252 = 254). Two
	// units give length 6.
	Bytes b = {(uint8_t)(2 + 2 * s.size()), 3};
	for (char16_t c : s) {
		b.push_back(lo(c));
		b.push_back(hi(c));
	}
	return b;
}

inline Bytes hub_desc(uint8_t nports, uint8_t removable_mask = 0, uint16_t chars = 0,
		      uint8_t pwrgood = 5)
{
	Bytes b = {(uint8_t)(9 + (nports + 1) / 8), 0x29, nports, lo(chars), hi(chars),
		   pwrgood, 0};
	// This byte covers ports 1 to 7, bit 0 being reserved. From 8 ports up the loop adds zero
	// bytes, which mark the higher ports removable.
	b.push_back(removable_mask);
	for (int i = 1; i <= nports / 8; i++)
		b.push_back(0);
	b.push_back(0xff);
	return b;
}

inline std::shared_ptr<Device> make_hub(int nports, int speed = USB_SPEED_FULL,
					uint8_t proto = 0, bool self = true)
{
	auto d = std::make_shared<Device>();
	d->ddesc = device_desc(0x0409, 0x005a, UDCLASS_HUB, speed == USB_SPEED_HIGH ? 64 : 8,
			       1, 0x0100, proto);
	// Bit 6 of the attributes says self-powered (0xe0 against 0xa0). It is set from the same
	// argument as self_powered below, so descriptor and device status agree.
	d->configs = {config_desc(1, {{0, 0, 9, 0, {{0x81, UE_INTERRUPT, 1, 255}}}},
				  self ? 0xe0 : 0xa0, 50)};
	d->hubdesc = hub_desc((uint8_t)nports);
	// Ports start unpowered and empty. plug and unplug index this vector with port - 1, so valid
	// port numbers are 1 to nports.
	d->ports.resize((size_t)nports);
	d->speed = speed;
	d->self_powered = self;
	return d;
}

inline std::shared_ptr<Device> make_device(uint16_t vendor, uint16_t product,
					   std::vector<Iface> ifs = {{0, 0, 0xff, 0, {}}},
					   int speed = USB_SPEED_FULL)
{
	auto d = std::make_shared<Device>();
	d->ddesc = device_desc(vendor, product, 0, speed == USB_SPEED_HIGH ? 64 : 8);
	d->configs = {config_desc(1, ifs)};
	d->speed = speed;
	return d;
}

// Connects dev on port (1-based) of hub: connection and its change bit.
inline void plug(Device &hub, int port, std::shared_ptr<Device> dev)
{
	Port &p = hub.ports[(size_t)port - 1];
	p.dev = dev;
	p.status |= UPS_CURRENT_CONNECT_STATUS;
	// Clear both speed bits first, or a high-speed device replacing a low-speed one would show
	// both. Full speed is shown by neither bit.
	p.status &= ~(UPS_LOW_SPEED | UPS_HIGH_SPEED);
	if (dev->speed == USB_SPEED_LOW)
		p.status |= UPS_LOW_SPEED;
	if (dev->speed == USB_SPEED_HIGH)
		p.status |= UPS_HIGH_SPEED;
	p.change |= UPS_C_CONNECT_STATUS;
}

inline void unplug(Device &hub, int port)
{
	Port &p = hub.ports[(size_t)port - 1];
	// From here resolve finds nothing on this port, so transfers to the old device record, or to
	// anything below it, end with USBD_IOERROR.
	p.dev.reset();
	p.status &= ~(UPS_CURRENT_CONNECT_STATUS | UPS_PORT_ENABLED);
	p.change |= UPS_C_CONNECT_STATUS;
}


// The controller record begins with the bus, as the real ones do.
struct Controller {
	// Must stay the first member, and the class must gain no virtual functions: of() casts a bus
	// pointer straight to a Controller.
	struct usbd_bus bus;
	std::shared_ptr<Device> root;
	// Transfers allocated minus transfers freed; a test can expect 0 at its end to catch leaks.
	int live_xfers = 0;
	int starts = 0;
	// Pointers are borrowed. An entry has to leave through fire or forget before its transfer is
	// freed.
	std::vector<usbd_xfer_handle> pending; // NAKed, still in the controller
	bool fail_allocx = false;
	bool fail_allocm = false;
	int allocms = 0, freems = 0;   // DMA memory asked for and given back
	int closes = 0;                // pipes closed

	// The scripted device behind a device record, found through its port.
	Device *resolve(usbd_device_handle d)
	{
		struct usbd_port *up = d->powersrc;
		// No parent means the top of the tree. For port 2 of a hub on root port 1, the recursion
		// returns root, then its ports[0] device, then that hub's ports[1] device.
		if (up == nullptr || up->parent == nullptr)
			return root.get();
		Device *hub = resolve(up->parent);
		if (hub == nullptr || up->portno < 1 || up->portno > hub->ports.size())
			return nullptr;
		return hub->ports[up->portno - 1].dev.get();
	}

	Reply hub_request(Device &d, const Req &r)
	{
		if (r.type == UT_READ_CLASS_DEVICE && r.request == UR_GET_DESCRIPTOR)
			return Reply::ok(d.hubdesc);
		// The descriptor request is handled above because its index is no port number. Index 0,
		// the hub itself, stalls here.
		if (r.index < 1 || r.index > d.ports.size())
			return Reply::stall();
		Port &p = d.ports[r.index - 1];
		if (r.type == UT_READ_CLASS_OTHER && r.request == UR_GET_STATUS) {
			if (!p.script.empty()) {
				// A scripted reading overwrites the live state, so the last one remains in force
				// once the script is empty, and later feature requests modify it.
				p.status = p.script.front().first;
				p.change = p.script.front().second;
				p.script.pop_front();
			}
			return Reply::ok({lo(p.status), hi(p.status), lo(p.change), hi(p.change)});
		}
		// Any request other than SET_FEATURE that reaches the switch acts as a clear.
		bool set = r.request == UR_SET_FEATURE;
		switch (r.value) {
		case UHF_PORT_POWER:
			if (set)
				p.status |= UPS_PORT_POWER;
			break;
		case UHF_PORT_RESET:
			// Reset completes at once and enables the port, but only with the connect bit set.
			if (set && (p.status & UPS_CURRENT_CONNECT_STATUS) && !p.reset_never_done) {
				p.status |= UPS_PORT_ENABLED;
				p.change |= UPS_C_PORT_RESET;
				// A scripted reading can set the connect bit on a port with no device.
				if (p.dev)
					p.dev->address = 0;
			}
			break;
		case UHF_PORT_ENABLE:
			if (!set)
				p.status &= ~UPS_PORT_ENABLED;
			break;
		case UHF_C_PORT_CONNECTION:
			p.change &= ~UPS_C_CONNECT_STATUS;
			break;
		case UHF_C_PORT_ENABLE:
			p.change &= ~UPS_C_PORT_ENABLED;
			break;
		case UHF_C_PORT_RESET:
			p.change &= ~UPS_C_PORT_RESET;
			break;
		}
		// Features without a case above succeed and change nothing.
		return Reply::ok();
	}

	Reply std_request(Device &d, const Req &r)
	{
		if (r.type == UT_READ_DEVICE && r.request == UR_GET_DESCRIPTOR) {
			// The high byte is the descriptor type, the low byte its index: 0x0302 asks for string
			// 2.
			int type = r.value >> 8, idx = r.value & 0xff;
			// Descriptors are returned whole; run cuts them to the requested length.
			if (type == UDESC_DEVICE)
				return Reply::ok(d.ddesc);
			if (type == UDESC_CONFIG && idx < (int)d.configs.size())
				return Reply::ok(d.configs[(size_t)idx]);
			if (type == UDESC_STRING && d.strings.count(idx))
				return Reply::ok(d.strings[idx]);
			return Reply::stall();
		}
		if (r.type == UT_WRITE_DEVICE && r.request == UR_SET_ADDRESS) {
			if (d.set_address_failures > 0) {
				d.set_address_failures--;
				return Reply::stall();
			}
			d.address = r.value;
			return Reply::ok();
		}
		if (r.type == UT_WRITE_DEVICE && r.request == UR_SET_CONFIG) {
			d.config = r.value;
			return Reply::ok();
		}
		if (r.type == UT_READ_DEVICE && r.request == UR_GET_STATUS)
			return Reply::ok({(uint8_t)(d.self_powered ? 1 : 0), 0});
		if (r.type == UT_READ_ENDPOINT && r.request == UR_GET_STATUS)
			return Reply::ok({lo(d.ep_halt), hi(d.ep_halt)});
		if (r.type == UT_WRITE_ENDPOINT && r.request == UR_CLEAR_FEATURE) {
			d.ep_halt = 0;
			return Reply::ok();
		}
		// Mask 0x60 selects the request-type bits. Class requests to a device that is no hub fall
		// through and stall.
		if ((r.type & 0x60) == UT_CLASS && !d.hubdesc.empty())
			return hub_request(d, r);
		// Reads get zeros of the requested length; for writes run ignores the data.
		if (r.type == UT_WRITE_INTERFACE || r.type == UT_READ_INTERFACE)
			return Reply::ok(Bytes(r.length, 0));
		return Reply::stall();
	}

	Reply answer(usbd_xfer_handle xfer, Device *d)
	{
		if (d == nullptr)
			return Reply{USBD_IOERROR, {}, false, {}};
		uint8_t ep = xfer->pipe->endpoint->edesc->bEndpointAddress;
		// The buffer is passed for IN transfers too, where its contents mean nothing yet; it is
		// null for zero length.
		const uint8_t *out = xfer->length ? (const uint8_t *)KERNADDR(&xfer->dmabuf)
						  : nullptr;
		if (xfer->rqflags & URQ_REQUEST) {
			const usb_device_request_t &q = xfer->request;
			Req r{q.bmRequestType, q.bRequest, UGETW(q.wValue), UGETW(q.wIndex),
			      UGETW(q.wLength), xfer->pipe->device->address};
			// Logged before the hook runs, so requests that are refused show up as well.
			d->log.push_back(r);
			if (d->control) {
				std::optional<Reply> a = d->control(r, out);
				if (a)
					return *a;
			}
			return std_request(*d, r);
		}
		if (d->data)
			return d->data(ep, out, xfer->length);
		if (!d->hubdesc.empty() && d->intr_nak)
			return Reply::naks();
		return Reply::ok(Bytes(1, 0x02));
	}

	// Runs the head transfer; IN_PROGRESS always, as the hardware would.
	usbd_status run(usbd_xfer_handle xfer)
	{
		starts++;
		Reply a = answer(xfer, resolve(xfer->pipe->device));
		// A zero timeout means wait without limit, so the transfer stays parked until fire or
		// p_abort.
		if (a.nak && xfer->timeout == 0) {
			pending.push_back(xfer);
			return USBD_IN_PROGRESS;
		}
		if (a.nak)
			a.status = USBD_TIMEOUT;
		uint32_t n = (uint32_t)a.data.size();
		// An 18-byte descriptor read with length 8 copies 8 bytes, so the buffer is never overrun.
		if (n > xfer->length)
			n = xfer->length;
		if (n != 0 && usbd_xfer_isread(xfer))
			memcpy(KERNADDR(&xfer->dmabuf), a.data.data(), n);
		// A claimed length wins even on failure and may exceed what was copied. Otherwise reads
		// report the bytes copied, writes their full length, and failures 0.
		xfer->actlen = a.actlen ? *a.actlen : (usbd_xfer_isread(xfer) ? n : xfer->length);
		if (a.status != USBD_NORMAL_COMPLETION && !a.actlen)
			xfer->actlen = 0;
		// Status and actlen must both be set before completion hands the transfer back.
		xfer->status = a.status;
		usb_transfer_complete(xfer);
		return USBD_IN_PROGRESS;
	}

	// Finishes a transfer left NAKing (an interrupt pipe firing).
	bool fire(usbd_xfer_handle xfer, Bytes data)
	{
		for (size_t i = 0; i < pending.size(); i++)
			if (pending[i] == xfer) {
				// Removed before completion: if completion starts another transfer, run may append
				// to pending.
				pending.erase(pending.begin() + (long)i);
				uint32_t n = std::min<uint32_t>((uint32_t)data.size(), xfer->length);
				memcpy(KERNADDR(&xfer->dmabuf), data.data(), n);
				xfer->actlen = n;
				xfer->status = USBD_NORMAL_COMPLETION;
				usb_transfer_complete(xfer);
				// A repeating pipe keeps its transfer, so it is parked again for the next fire.
				if (xfer->pipe->repeat)
					pending.push_back(xfer);
				return true;
			}
		return false;
	}

	// Does nothing for a transfer that is not pending.
	void forget(usbd_xfer_handle xfer)
	{
		for (size_t i = 0; i < pending.size(); i++)
			if (pending[i] == xfer) {
				pending.erase(pending.begin() + (long)i);
				return;
			}
	}

	// ---- the operation tables ----
	static Controller *of(struct usbd_bus *b) { return reinterpret_cast<Controller *>(b); }
	static Controller *of(usbd_xfer_handle x) { return of(x->pipe->device->bus); }

	static usbd_status p_transfer(usbd_xfer_handle xfer)
	{
		usbd_status err = usb_insert_transfer(xfer);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		// Only a normal result from the insert starts the pipe, and it starts the queue's head;
		// any other result goes back to the caller.
		return p_start(STAILQ_FIRST(&xfer->pipe->queue));
	}
	static usbd_status p_start(usbd_xfer_handle xfer)
	{
		return of(xfer)->run(xfer);
	}
	static void p_abort(usbd_xfer_handle xfer)
	{
		// Dropped first, so pending never keeps a transfer that has been completed as cancelled.
		of(xfer)->forget(xfer);
		xfer->status = USBD_CANCELLED;
		usb_transfer_complete(xfer);
	}
	static void p_close(usbd_pipe_handle pipe) { of(pipe->device->bus)->closes++; }
	static void p_cleartoggle(usbd_pipe_handle pipe) { pipe->endpoint->savedtoggle = 0; }
	static void p_done(usbd_xfer_handle) {}

	static const struct usbd_pipe_methods *pipe_methods()
	{
		// Initialised by position: the order must match the fields of usbd_pipe_methods.
		static const struct usbd_pipe_methods m = {p_transfer, p_start, p_abort,
							   p_close, p_cleartoggle, p_done};
		return &m;
	}

	static usbd_status b_open_pipe(usbd_pipe_handle pipe)
	{
		// Every pipe gets the same table, so the root hub is scripted like any other device.
		pipe->methods = pipe_methods();
		return USBD_NORMAL_COMPLETION;
	}
	static void b_soft_intr(void *) {}
	static void b_poll(struct usbd_bus *) {}
	static usbd_status b_allocm(struct usbd_bus *b, usb_dma_t *dma, uint32_t size)
	{
		// Refused requests are not counted in allocms.
		if (of(b)->fail_allocm)
			return USBD_NOMEM;
		of(b)->allocms++;
		return (usbd_status)usb_allocmem(b, size, 0, dma);
	}
	static void b_freem(struct usbd_bus *b, usb_dma_t *dma)
	{
		of(b)->freems++;
		usb_freemem(b, dma);
	}
	static usbd_xfer_handle b_allocx(struct usbd_bus *b)
	{
		if (of(b)->fail_allocx)
			return nullptr;
		of(b)->live_xfers++;
		// The parentheses zero the record; b_freex pairs this with delete.
		return new usbd_xfer();
	}
	static void b_freex(struct usbd_bus *b, usbd_xfer_handle x)
	{
		of(b)->live_xfers--;
		delete x;
	}
	static const struct usbd_bus_methods *bus_methods()
	{
		static const struct usbd_bus_methods m = {b_open_pipe, b_soft_intr, b_poll,
							  b_allocm, b_freem, b_allocx, b_freex};
		return &m;
	}

	explicit Controller(std::shared_ptr<Device> roothub, int rev = USBREV_1_1)
	{
		memset(&bus, 0, sizeof(bus));
		bus.methods = bus_methods();
		// Pipes carry no controller-private part, so the plain record size is enough.
		bus.pipe_size = sizeof(struct usbd_pipe);
		bus.usbrev = rev;
		root = roothub;
	}
};

} // namespace usbfake
