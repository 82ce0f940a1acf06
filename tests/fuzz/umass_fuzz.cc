// USB mass storage under libFuzzer, over the host tests' kernel library,
// the fake host controller and CAM: a device whose descriptor, interface
// class, subclass, protocol and endpoints come from the input is offered to
// the driver (matching and attach), then a few SCSI commands go through CAM
// while every bulk and control answer (status wrappers, data, stalls,
// errors, claimed lengths) comes from the input too. Each command must end,
// with a residue inside its length and the wire idle again; detach frees
// every transfer.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus_fixture.h"
#include "fake_physmem.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "usb_fake_hc.h"

#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "dev/usb/umass.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
void busdma_host_init(void);
void xpt_module_init(void);
}

using namespace usbfake;

namespace {

// Every choice in a run is drawn from the front of this one stream, so adding or dropping a draw
// shifts the meaning of all later bytes. Once it is empty, byte() yields 0 and take() yields fewer
// bytes than asked, down to none.
struct Reader {
	const uint8_t *p;
	size_t n;
	uint8_t byte()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	uint16_t word()
	{
		// The low byte is read in its own statement, because the operands of | have no fixed order
		// of evaluation.
		uint16_t lo8 = byte();
		return (uint16_t)(lo8 | byte() << 8);
	}
	Bytes take(size_t k)
	{
		if (k > n)
			k = n;
		Bytes b(p, p + k);
		p += k;
		n -= k;
		return b;
	}
};

// The device's side of the wire: a well-behaved target unless the input
// says otherwise for a transfer.
struct Wire {
	// The same Reader that run_commands draws from, so commands and the device's answers to them
	// take turns on the input.
	Reader *r;
	uint32_t tag = 0, len = 0;
	// The phase the next bulk-in transfer is in: data owed for the last command, or its status
	// wrapper. Stalls and errors leave both flags alone, so a retry meets the same phase.
	bool in_data = false, csw_next = false;

	Reply csw()
	{
		uint8_t st = r->byte() % 4; // 3: an invalid status
		// One draw in three claims a residue of up to 65535, which may exceed the command's
		// length. An exhausted input gives status 0 and residue 0.
		uint32_t res = r->byte() % 3 == 0 ? r->word() : 0;
		Bytes b = {'U', 'S', 'B', 'S', lo(tag), hi(tag), (uint8_t)(tag >> 16),
			   (uint8_t)(tag >> 24), lo(res), hi(res), 0, 0, st};
		csw_next = false;
		return Reply::ok(b);
	}

	Reply data(uint8_t ep, const uint8_t *out, uint32_t n)
	{
		// Remainders 0 and 5 behave properly, so a device whose input has run out finishes its
		// commands normally.
		switch (r->byte() % 6) {
		case 1:
			return Reply::stall();
		case 2:
			if (ep & 0x80)
				return Reply::ok(r->take(r->byte() % 40));
			break;
		case 3: {
			// The claimed length is independent of the data: a 36-byte read with the word 0x0200
			// claims 512 bytes moved.
			Reply a = Reply::ok(Bytes(n, 0x5a));
			a.actlen = r->word();
			return a;
		}
		case 4:
			return Reply{USBD_IOERROR, {}, false, {}};
		default:
			break;
		}
		if (!(ep & 0x80)) {
			if (n == 31 && out != nullptr && memcmp(out, "USBC", 4) == 0) {
				tag = out[4] | out[5] << 8 | out[6] << 16 | (uint32_t)out[7] << 24;
				len = out[8] | out[9] << 8 | out[10] << 16 | (uint32_t)out[11] << 24;
				// A 36-byte inquiry has the direction bit set and a length of 36, so data comes
				// first and status after it. With no data, or with data going out, status is due
				// at once; an outgoing data block just sets csw_next again.
				in_data = (out[12] & 0x80) && len != 0;
				csw_next = !in_data;
			} else {
				csw_next = true;
			}
			return Reply::ok();
		}
		if (in_data) {
			in_data = false;
			csw_next = true;
			return Reply::ok(Bytes(n, 0x33));
		}
		// A 13-byte read gets a status wrapper even when none is due, that being the wrapper's
		// size.
		if (csw_next || n == 13)
			return csw();
		return Reply::ok(Bytes(n, 0x44)); // CBI data
	}

	std::optional<Reply> control(const Req &q, const uint8_t *)
	{
		// Returning before the draw means enumeration consumes no input. Standard writes to an
		// endpoint, such as clearing a halt, do go on to the draw.
		if ((q.type & 0x60) == 0 && !(q.type == UT_WRITE_ENDPOINT))
			return std::nullopt; // enumeration stays standard
		switch (r->byte() % 5) {
		case 1:
			return Reply::stall();
		case 2:
			return Reply{USBD_IOERROR, {}, false, {}};
		default:
			break;
		}
		if (q.type == 0xa1 && q.request == 0xfe)
			return Reply::ok({(uint8_t)(r->byte() % 3)});
		// A CBI command arrives here without a wrapper, so a phase left from an earlier one is
		// dropped.
		if (q.type == 0x21 && q.request == 0x00)
			in_data = false, csw_next = false;
		return std::nullopt;
	}
};

kobj_method_t hc_methods[] = {{nullptr, nullptr}};
struct kobj_class hc_driver = {"ohci", hc_methods, 0, nullptr, 0, nullptr};

bool done_flag;
void mark_done(struct cam_periph *, union ccb *)
{
	done_flag = true;
}

// The bound turns completions that keep queueing more work into a return rather than a hang.
void pump()
{
	for (int i = 0; i < 10000 && xpt_done_pending(); i++)
		camisr(nullptr);
}

void command(struct umass_softc *sc, Reader &r, const uint8_t *cdb, uint8_t cdblen,
	     uint32_t dir, uint32_t len, xpt_opcode fc = XPT_SCSI_CMD)
{
	// Shared by all commands; the largest transfer asked for, 4096 bytes, fits.
	static uint8_t buf[8192];
	struct xpt_path *path;
	if (xpt_create_path(&path, nullptr, cam_sim_path(sc->umass_sim), 0, r.byte() % 2) !=
	    CAM_REQ_CMP)
		return;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = fc;
	ccb->ccb_h.flags = dir;
	ccb->ccb_h.timeout = 1000;
	ccb->ccb_h.cbfcnp = mark_done;
	ccb->csio.cdb_len = cdblen;
	memcpy(ccb->csio.cdb_io.cdb_bytes, cdb, cdblen);
	ccb->csio.data_ptr = len ? buf : nullptr;
	ccb->csio.dxfer_len = len;
	// An odd byte asks for full sense; an even one draws a second byte as the length, 0 to 255.
	ccb->csio.sense_len = (uint8_t)(r.byte() % 2 ? SSD_FULL_SIZE : r.byte());
	// Cleared before the action, since the completion may run inside xpt_action.
	done_flag = false;
	xpt_action(ccb);
	pump();
	if (!done_flag)
		abort(); // a command that never ends
	if (fc == XPT_SCSI_CMD && ccb->csio.resid > ccb->csio.dxfer_len)
		abort();
	if (sc->transfer_state.state != TSTATE_IDLE)
		abort();
	xpt_free_ccb(ccb);
	xpt_free_path(path);
}

void run_commands(struct umass_softc *sc, Reader &r)
{
	static const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	static const uint8_t evpd[6] = {0x12, 1, 0x80, 0, 64, 0};
	static const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
	static const uint8_t readcap[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	// The block count in the command must agree with the length given to command(): 8 blocks of
	// 512 are 4096 bytes, and write10's 2 are 1024.
	static const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
	static const uint8_t write10[10] = {0x2a, 0, 0, 0, 0, 4, 0, 0, 2, 0};
	static const uint8_t sync[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	for (int i = 0; i < 8 && r.n != 0; i++) {
		switch (r.byte() % 8) {
		case 0:
			command(sc, r, inquiry, 6, CAM_DIR_IN, 36);
			break;
		case 1:
			command(sc, r, evpd, 6, CAM_DIR_IN, 64);
			break;
		case 2:
			command(sc, r, tur, 6, CAM_DIR_NONE, 0);
			break;
		case 3:
			command(sc, r, readcap, 10, CAM_DIR_IN, 8);
			break;
		case 4:
			command(sc, r, read10, 10, CAM_DIR_IN, 4096);
			break;
		case 5:
			command(sc, r, write10, 10, CAM_DIR_OUT, 1024);
			break;
		case 6:
			command(sc, r, sync, 10, CAM_DIR_NONE, 0);
			break;
		default:
			command(sc, r, tur, 0, CAM_DIR_NONE, 0, XPT_RESET_DEV);
			break;
		}
	}
}

// Devices the table or the special vendors know, and a class device.
const uint16_t known[][3] = {{0x1d6b, 0x0104, 0x0100}, {0x22b8, 0x4810, 0x0100},
			     {0x05e3, 0x0760, 0x0100}, {0x057b, 0x0000, 0x0128},
			     {0x054c, 0x0010, 0x0500}, {0x04a4, 0x001e, 0x0100},
			     {0x0789, 0x0033, 0x0100}, {0x066f, 0x8008, 0x0100}};

std::shared_ptr<Device> fuzzed_msd(Reader &r)
{
	uint8_t pick = r.byte();
	uint16_t vid, pid, rel;
	if (pick & 0x80) {
		vid = r.word();
		pid = r.word();
		rel = r.word();
	} else {
		const uint16_t *k = known[pick % (sizeof(known) / sizeof(known[0]))];
		vid = k[0], pid = k[1], rel = k[2];
	}
	// Three draws in four give the mass storage class, so most inputs get as far as matching on
	// subclass and protocol.
	uint8_t cls = r.byte() % 4 == 0 ? r.byte() : 8;
	uint8_t sub = r.byte() % 8, proto = r.byte();
	std::vector<Ep> eps;
	int neps = r.byte() % 4 == 0 ? r.byte() % 5 : 2;
	for (int i = 0; i < neps; i++) {
		// Even the usual pair of endpoints has each member replaced by an arbitrary one when its
		// draw is a multiple of 4.
		if (neps == 2 && r.byte() % 4 != 0)
			eps.push_back(i == 0 ? Ep{0x81, UE_BULK, 64, 0} : Ep{0x02, UE_BULK, 64, 0});
		else
			eps.push_back(Ep{r.byte(), (uint8_t)(r.byte() & 3), (uint16_t)(r.word() & 0x7ff),
					 r.byte()});
	}
	auto d = make_device(vid, pid, {{0, 0, cls, sub, eps}},
			     (r.byte() & 1) ? USB_SPEED_HIGH : USB_SPEED_FULL);
	// Byte 7 of the interface descriptor, which follows the 9-byte configuration descriptor, is
	// the protocol.
	d->configs[0][9 + 7] = proto;
	d->ddesc[12] = lo(rel);
	d->ddesc[13] = hi(rel);
	return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Drivers and classes are registered once per process; the device tree below is built and torn
	// down on every run.
	static bool ready;
	static devclass_t dc_ohci, dc_usb, dc_uhub;
	if (!ready) {
		busfix::enter();
		busdma_host_init();
		xpt_module_init();
		dc_ohci = devclass_create("ohci");
		dc_usb = devclass_create("usb");
		dc_uhub = devclass_create("uhub");
		devclass_add_driver(dc_ohci, &usb_driver);
		devclass_add_driver(dc_usb, &uhub_driver);
		devclass_add_driver(dc_uhub, &uhub_driver);
		devclass_add_driver(dc_uhub, &umass_driver);
		usb_devclass = devclass_find("usb");
		uhub_devclass = devclass_find("uhub");
		umass_devclass = devclass_find("umass");
		ready = true;
	}
	fake::physmem.active = true;
	fake::console.clear();
	cold = 1;
	Reader r{data, size};
	auto root = make_hub(1);
	auto dev = fuzzed_msd(r);
	Wire wire{&r};
	// Both callbacks refer to locals of this function, so the bus must be detached before it
	// returns.
	dev->data = [&wire](uint8_t ep, const uint8_t *out, uint32_t n) {
		return wire.data(ep, out, n);
	};
	dev->control = [&wire](const Req &q, const uint8_t *out) { return wire.control(q, out); };
	plug(*root, 1, dev);

	Controller hc(root, USBREV_2_0);
	device_t hcdev = device_add_child(root_bus, "ohci", -1);
	device_set_driver(hcdev, &hc_driver);
	device_t usbdev = device_add_child(hcdev, "usb", -1);
	// The bus must be in place before the probe below, which attaches the driver to it.
	device_set_ivars(usbdev, &hc.bus);
	hc.bus.bdev = usbdev;
	if (device_probe_and_attach(usbdev) == 0) {
		auto *usc = static_cast<struct usb_softc *>(device_get_softc(usbdev));
		hc.bus.needs_explore = 1;
		usb_discover(usc);
		// Port 1 is index 0. The slot may be empty, or the device unclaimed, when the input's
		// descriptors suit no driver; the commands are then skipped but the teardown still runs.
		usbd_device_handle ud = hc.bus.root_hub->hub->ports[0].device;
		if (ud != nullptr && ud->subdevs != nullptr && ud->subdevs[0] != nullptr &&
		    device_is_attached(ud->subdevs[0]) &&
		    strcmp(device_get_name(ud->subdevs[0]), "umass") == 0) {
			auto *sc = static_cast<struct umass_softc *>(device_get_softc(ud->subdevs[0]));
			if (sc->transfer_state.state != TSTATE_IDLE || sc->umass_sim == nullptr)
				abort();
			run_commands(sc, r);
		}
		device_detach(usbdev);
		// Delivers completions the detach has queued, before the controller goes.
		pump();
	}
	device_delete_child(root_bus, hcdev);
	usb_events_flush();
	fake::physmem.clear();
	// Counted only after the children are deleted and events flushed, so a transfer still live
	// here was leaked.
	if (hc.live_xfers != 0)
		abort();
	return 0;
}
