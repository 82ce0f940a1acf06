// Transfers through QEMU's UHCI to QEMU's own USB devices (the "uhci-pc"
// and "uhci-q35" boots of run.py): behind a usb-hub a usb-storage, a
// usb-serial over a null chardev and a usb-audio, and a usb-kbd on the
// second root port. None has a driver, so the cases open the pipes
// themselves on the configured, driverless devices.

#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "dev/usb/uhcivar.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "uhci_fixture.h"
#include "umass_away.h"

namespace {

bool with_uhci_devices()
{
	int on = 0;
	return getenv_int("ktest.uhci_devs", &on) && on;
}

int endpoint(usbd_interface_handle iface, int dir, int type)
{
	uint8_t n = 0;
	usbd_endpoint_count(iface, &n);
	for (int i = 0; i < n; i++) {
		usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(iface, (uint8_t)i);
		if (ed != nullptr && UE_GET_DIR(ed->bEndpointAddress) == dir &&
		    UE_GET_XFERTYPE(ed->bmAttributes) == type)
			return ed->bEndpointAddress;
	}
	return -1;
}

// An open pipe and one transfer record on it, both given back at the end
// of the case.
struct pipe_and_xfer {
	usbd_pipe_handle pipe = nullptr;
	usbd_xfer_handle xfer = nullptr;
	int open(usbd_device_handle dev, usbd_interface_handle iface, int addr)
	{
		if (addr < 0 || usbd_open_pipe(iface, (uint8_t)addr, USBD_EXCLUSIVE_USE, &pipe) != 0)
			return 0;
		xfer = usbd_alloc_xfer(dev);
		return xfer != nullptr;
	}
	int toggle() const { return reinterpret_cast<struct uhci_pipe_state *>(pipe)->nexttoggle; }
	~pipe_and_xfer()
	{
		if (xfer != nullptr)
			usbd_free_xfer(xfer);
		if (pipe != nullptr) {
			usbd_abort_pipe(pipe);
			usbd_close_pipe(pipe);
		}
	}
};

// Packets a transfer of n bytes puts on the wire (a zero-length one too).
int packets(uint32_t n, uint32_t maxp, bool zlp)
{
	return (int)((n + maxp - 1) / maxp) + (n == 0 || (zlp && n % maxp == 0) ? 1 : 0);
}

// An asynchronous transfer's end as its callback saw it.
struct seen_end {
	int done;
	usbd_status status;
	uint32_t actlen;
	char thread[MAXCOMLEN + 1];
};

void note_end(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status)
{
	auto *s = static_cast<struct seen_end *>(priv);
	s->status = status;
	s->actlen = xfer->actlen;
	strlcpy(s->thread, curthread->td_proc->p_comm, sizeof(s->thread));
	s->done = 1;
	wakeup(s);
}

void wait_end(struct seen_end *s, int seconds)
{
	for (int i = 0; i < seconds * 10 && !s->done; i++)
		tsleep(s, 20, "ktuend", hz / 10);
}

// ---- Bulk-Only mass storage, raw ----

struct bot_link {
	pipe_and_xfer in, out;
	uint32_t tag = 0x1000;
	int maxp_in = 0;
	int open(usbd_device_handle dev)
	{
		usbd_interface_handle iface;
		if (usbd_device2interface_handle(dev, 0, &iface) != 0)
			return 0;
		int ein = endpoint(iface, UE_DIR_IN, UE_BULK);
		int eout = endpoint(iface, 0, UE_BULK);
		if (!in.open(dev, iface, ein) || !out.open(dev, iface, eout))
			return 0;
		maxp_in = UGETW(in.pipe->endpoint->edesc->wMaxPacketSize);
		return maxp_in > 0;
	}
};

void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

usbd_status bulk(pipe_and_xfer &px, void *buf, uint32_t *len, uint16_t flags)
{
	return usbd_bulk_transfer(px.xfer, px.pipe, flags, 5000, buf, len, "ktbulk");
}

// The image run.py gives the usb-storage: byte i of block b.
uint8_t image_byte(uint32_t b, uint32_t i)
{
	return (uint8_t)(b * 13 + i * 7 + (b >> 3));
}

} // namespace

// CBW, data and CSW through the two bulk pipes: INQUIRY, READ(10) of the
// image run.py wrote, and an INQUIRY read into a buffer four packets long
// that ends short after one. After each transfer a pipe's next toggle is
// what the packets counted here say: the short one advances it by the
// one packet that came, not the four TDs the chain had.
KTEST(uhci_bulk_only_storage_keeps_its_toggles)
{
	umass_away away;
	if (!with_uhci_devices())
		KT_SKIP("no USB devices in this boot");
	giant_held g;
	struct uhci_controller *sc;
	usbd_device_handle dev = find_dev(&sc, QEMU_VENDOR, STORAGE);
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_EQ(dev->speed, USB_SPEED_FULL);
	bot_link l;
	KT_REQUIRE(l.open(dev));
	int tin = l.in.toggle(), tout = l.out.toggle();
	struct step {
		uint8_t cdb[10];
		uint8_t cdblen;
		uint32_t want;     // data bytes the device sends
		uint32_t buflen;   // the IN transfer's length
		uint32_t block;    // READ(10): the first block, checked
	};
	static const struct step steps[] = {
		{{0x12, 0, 0, 0, 36, 0}, 6, 36, 36, 0},
		{{0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 10, 1024, 1024, 5},
		{{0x28, 0, 0, 0, 0, 63, 0, 0, 1, 0}, 10, 512, 512, 63},
		{{0x12, 0, 0, 0, 36, 0}, 6, 36, 256, 0},
		{{0x28, 0, 0, 0, 0, 1, 0, 0, 3, 0}, 10, 1536, 1536, 1},
	};
	static uint8_t data[2048];
	for (const struct step &s : steps) {
		uint8_t cbw[31] = {};
		put32(cbw, 0x43425355);
		put32(cbw + 4, ++l.tag);
		put32(cbw + 8, s.want);
		cbw[12] = 0x80;
		cbw[14] = s.cdblen;
		memcpy(cbw + 15, s.cdb, s.cdblen);
		uint32_t n = sizeof(cbw);
		KT_CHECK_EQ(bulk(l.out, cbw, &n, 0), USBD_NORMAL_COMPLETION);
		tout ^= packets(n, 64, false) & 1;
		KT_CHECK_EQ(l.out.toggle(), tout);
		memset(data, 0xee, sizeof(data));
		n = s.buflen;
		KT_CHECK_EQ(bulk(l.in, data, &n, USBD_SHORT_XFER_OK), USBD_NORMAL_COMPLETION);
		KT_CHECK_EQ(n, s.want);
		tin ^= packets(n, (uint32_t)l.maxp_in, false) & 1;
		KT_CHECK_EQ(l.in.toggle(), tin);
		if (s.cdb[0] == 0x12) {
			KT_CHECK_EQ(data[0] & 0x1f, 0);            // direct access
			KT_CHECK(memcmp(data + 8, "QEMU    ", 8) == 0);
			KT_CHECK_EQ(data[n < sizeof(data) ? n : 0], 0xee); // no byte past the end
		} else {
			int bad = 0;
			for (uint32_t i = 0; i < n; i++)
				bad += data[i] != image_byte(s.block + i / 512, i % 512);
			KT_CHECK_EQ(bad, 0);
		}
		uint8_t csw[13];
		n = sizeof(csw);
		KT_CHECK_EQ(bulk(l.in, csw, &n, USBD_SHORT_XFER_OK), USBD_NORMAL_COMPLETION);
		KT_CHECK_EQ(n, 13);
		tin ^= 1;
		KT_CHECK_EQ(l.in.toggle(), tin);
		KT_CHECK_EQ(get32(csw), 0x53425355);
		KT_CHECK_EQ(get32(csw + 4), l.tag);
		KT_CHECK_EQ(get32(csw + 8), 0);
		KT_CHECK_EQ(csw[12], 0);
	}
	// Closing keeps the toggles in the endpoints for the next opener.
}

// A bulk IN on the usb-serial, whose null chardev has nothing to send, so
// the device NAKs: the transfer ends with TIMEOUT, finished in the USB
// task thread. On the OUT endpoint the force-short flag adds a
// zero-length packet to an exact multiple of the packet size only.
KTEST(uhci_serial_read_times_out_and_write_forces_short)
{
	if (!with_uhci_devices())
		KT_SKIP("no USB devices in this boot");
	giant_held g;
	struct uhci_controller *sc;
	usbd_device_handle dev = find_dev(&sc, FTDI_VENDOR, FTDI_SERIAL);
	KT_REQUIRE(dev != nullptr);
	usbd_interface_handle iface;
	KT_REQUIRE(usbd_device2interface_handle(dev, 0, &iface) == 0);
	pipe_and_xfer in, out;
	KT_REQUIRE(in.open(dev, iface, endpoint(iface, UE_DIR_IN, UE_BULK)));
	KT_REQUIRE(out.open(dev, iface, endpoint(iface, 0, UE_BULK)));
	static uint8_t buf[256];
	struct seen_end end = {};
	int t0 = ticks;
	usbd_setup_xfer(in.xfer, in.pipe, &end, buf, 64, USBD_SHORT_XFER_OK, 300, note_end);
	KT_CHECK_EQ(usbd_transfer(in.xfer), USBD_IN_PROGRESS);
	wait_end(&end, 30);
	KT_REQUIRE(end.done);
	KT_CHECK_EQ(end.status, USBD_TIMEOUT);
	KT_CHECK_EQ(end.actlen, 0);
	KT_CHECK_STREQ(end.thread, "usbtask");
	KT_CHECK(ticks - t0 >= 300 * hz / 1000);
	// The pipe still works after the time-out.
	int maxp = UGETW(out.pipe->endpoint->edesc->wMaxPacketSize);
	KT_REQUIRE(maxp > 0 && 2 * maxp <= (int)sizeof(buf));
	struct {
		uint32_t len;
		uint16_t flags;
	} writes[] = {
		{(uint32_t)maxp, 0},
		{(uint32_t)maxp, USBD_FORCE_SHORT_XFER},
		{(uint32_t)(2 * maxp), USBD_FORCE_SHORT_XFER},
		{(uint32_t)(maxp + 3), USBD_FORCE_SHORT_XFER},
		{(uint32_t)(maxp / 2), 0},
	};
	int t = out.toggle();
	for (auto &w : writes) {
		uint32_t n = w.len;
		KT_CHECK_EQ(bulk(out, buf, &n, w.flags), USBD_NORMAL_COMPLETION);
		KT_CHECK_EQ(n, w.len);
		t ^= packets(w.len, (uint32_t)maxp, w.flags & USBD_FORCE_SHORT_XFER) & 1;
		KT_CHECK_EQ(out.toggle(), t);
	}
}

namespace {

struct abort_run {
	usbd_pipe_handle pipe;
	int done;
};

void abort_thread(void *arg)
{
	auto *r = static_cast<struct abort_run *>(arg);
	mtx_lock(&Giant);
	usbd_abort_pipe(r->pipe);
	r->done = 1;
	wakeup(r);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

// Waits, a tick at a time, for the transfer's abort to be in its wait for
// the hardware; 0 when the transfer ended first.
int caught_aborting(usbd_xfer_handle xfer, struct seen_end *end)
{
	auto *ux = reinterpret_cast<struct uhci_transfer *>(xfer);
	for (int i = 0; i < 10 * hz && !end->done; i++) {
		if (ux->uhci_xfer_flags & UHCI_XFER_ABORTING)
			return 1;
		nap(1);
	}
	return 0;
}

} // namespace

// Both ways round on a NAKing bulk IN. A time-out's abort caught in its
// wait for the hardware, then an abort of the pipe: the pipe's abort
// waits for the first to finish and its CANCELLED stands. An abort of the
// pipe caught in its wait, then the time-out task: it returns at once,
// leaving the abort running, and CANCELLED stands.
KTEST(uhci_abort_races_a_time_out)
{
	if (!with_uhci_devices())
		KT_SKIP("no USB devices in this boot");
	giant_held g;
	struct uhci_controller *sc;
	usbd_device_handle dev = find_dev(&sc, FTDI_VENDOR, FTDI_SERIAL);
	KT_REQUIRE(dev != nullptr);
	usbd_interface_handle iface;
	KT_REQUIRE(usbd_device2interface_handle(dev, 0, &iface) == 0);
	pipe_and_xfer in;
	KT_REQUIRE(in.open(dev, iface, endpoint(iface, UE_DIR_IN, UE_BULK)));
	static uint8_t buf[64];
	auto *ux = reinterpret_cast<struct uhci_transfer *>(in.xfer);

	struct seen_end end = {};
	usbd_setup_xfer(in.xfer, in.pipe, &end, buf, sizeof(buf), USBD_SHORT_XFER_OK, 20, note_end);
	KT_REQUIRE(usbd_transfer(in.xfer) == USBD_IN_PROGRESS);
	KT_REQUIRE(caught_aborting(in.xfer, &end));
	KT_CHECK_EQ(in.xfer->status, USBD_TIMEOUT);
	usbd_abort_pipe(in.pipe);
	KT_CHECK(end.done);  // the pipe's abort returned after the end
	KT_CHECK_EQ(end.status, USBD_CANCELLED);
	KT_CHECK_STREQ(end.thread, "usbtask");
	KT_CHECK_EQ(ux->uhci_xfer_flags, 0);

	end = {};
	usbd_setup_xfer(in.xfer, in.pipe, &end, buf, sizeof(buf), USBD_SHORT_XFER_OK,
			USBD_NO_TIMEOUT, note_end);
	KT_REQUIRE(usbd_transfer(in.xfer) == USBD_IN_PROGRESS);
	struct abort_run run = {in.pipe, 0};
	KT_REQUIRE(kthread_create(abort_thread, &run, nullptr, 0, 0, "ktuhciab") == 0);
	KT_REQUIRE(caught_aborting(in.xfer, &end));
	uhci_timeout_task(in.xfer);
	KT_CHECK(ux->uhci_xfer_flags & UHCI_XFER_ABORTING);
	KT_CHECK(!end.done);
	KT_CHECK_EQ(in.xfer->status, USBD_CANCELLED);
	for (int i = 0; i < 100 && !run.done; i++)
		tsleep(&run, 20, "ktuhab", hz / 10);
	KT_REQUIRE(run.done);
	KT_CHECK(end.done);
	KT_CHECK_EQ(end.status, USBD_CANCELLED);
	KT_CHECK_STREQ(end.thread, "ktuhciab");
}

// Isochronous OUT frames to the usb-audio's streaming interface (alternate
// setting 1), several transfers one after the other: each completes with
// every frame's length as the TDs report it, and the device got the
// frames in order with their lengths and bytes (run.py checks its packet
// capture).
KTEST(uhci_isochronous_frames_to_usb_audio)
{
	if (!with_uhci_devices())
		KT_SKIP("no USB devices in this boot");
	giant_held g;
	struct uhci_controller *sc;
	usbd_device_handle dev = find_dev(&sc, QEMU_VENDOR, AUDIO);
	KT_REQUIRE(dev != nullptr);
	usbd_interface_handle iface = nullptr;
	int ep = -1;
	uint8_t nif = 0;
	usbd_interface_count(dev, &nif);
	for (int i = 0; i < nif && ep < 0; i++) {
		if (usbd_device2interface_handle(dev, (uint8_t)i, &iface) != 0 ||
		    usbd_get_no_alts(dev->cdesc, iface->idesc->bInterfaceNumber) < 2)
			continue;
		KT_REQUIRE(usbd_set_interface(iface, 1) == 0);
		ep = endpoint(iface, 0, UE_ISOCHRONOUS);
	}
	KT_REQUIRE(ep >= 0);
	pipe_and_xfer out;
	KT_REQUIRE(out.open(dev, iface, ep));
	uint32_t maxp = UGETW(out.pipe->endpoint->edesc->wMaxPacketSize) & 0x7ff;
	KT_REQUIRE(maxp >= 8);
	// Every frame names itself (0xa5, round, frame, length) and carries a
	// pattern after that; run.py reads the frames back from the device's
	// packet capture. Round 3 mixes lengths, so each frame's buffer offset
	// is the sum of the lengths before it.
	constexpr int FRAMES = 12, ROUNDS = 4;
	uint16_t fr[FRAMES];
	uint8_t *buf = static_cast<uint8_t *>(usbd_alloc_buffer(out.xfer, FRAMES * maxp));
	KT_REQUIRE(buf != nullptr);
	for (int round = 0; round < ROUNDS; round++) {
		static const uint16_t mixed[FRAMES] = {192, 96, 192, 8, 150, 192, 5, 192, 191, 64, 192, 100};
		uint32_t at = 0;
		for (int i = 0; i < FRAMES; i++) {
			fr[i] = round == 3 ? (uint16_t)(mixed[i] < maxp ? mixed[i] : maxp) : (uint16_t)maxp;
			uint8_t *f = buf + at;
			f[0] = 0xa5;
			f[1] = (uint8_t)round;
			f[2] = (uint8_t)i;
			f[3] = (uint8_t)fr[i];
			f[4] = (uint8_t)(fr[i] >> 8);
			for (uint32_t j = 5; j < fr[i]; j++)
				f[j] = (uint8_t)(round * 7 + i * 11 + j);
			at += fr[i];
		}
		uint16_t want[FRAMES];
		memcpy(want, fr, sizeof(want));
		struct seen_end end = {};
		usbd_setup_isoc_xfer(out.xfer, out.pipe, &end, fr, FRAMES, USBD_NO_COPY, note_end);
		usbd_status st = usbd_transfer(out.xfer);
		KT_CHECK(st == USBD_NORMAL_COMPLETION || st == USBD_IN_PROGRESS);
		wait_end(&end, 10);
		KT_REQUIRE(end.done);
		KT_CHECK_EQ(end.status, USBD_NORMAL_COMPLETION);
		for (int i = 0; i < FRAMES; i++)
			KT_CHECK_EQ(fr[i], want[i]);
		KT_CHECK_EQ(end.actlen, at);
		// The audio stream drains at its rate; the next round waits for it.
		nap(FRAMES * hz / 1000 + 2);
	}
	auto *up = reinterpret_cast<struct uhci_pipe_state *>(out.pipe);
	KT_CHECK_EQ(up->u.iso.inuse, 0);
	usbd_set_interface(iface, 0);
}

namespace {

struct kbd_seen {
	int reports;
	int pressed_a;
	int released_after;
};

void kbd_report(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status)
{
	auto *k = static_cast<struct kbd_seen *>(priv);
	if (status != USBD_NORMAL_COMPLETION || xfer->actlen < 8)
		return;
	auto *r = static_cast<const uint8_t *>(xfer->buffer);
	k->reports++;
	bool a = false, none = true;
	for (int i = 2; i < 8; i++) {
		a |= r[i] == 0x04;
		none &= r[i] == 0;
	}
	if (a && r[0] == 0)
		k->pressed_a = 1;
	else if (none && k->pressed_a)
		k->released_after = 1;
	wakeup(k);
}

} // namespace

// The usb-kbd's interrupt pipe: run.py types "sendkey a" at QEMU's monitor
// on the line below; the repeating transfer brings the boot report with
// usage 0x04 and then the release.
KTEST(uhci_keyboard_boot_report_from_the_monitor)
{
	if (!with_uhci_devices())
		KT_SKIP("no USB devices in this boot");
	giant_held g;
	struct uhci_controller *sc;
	usbd_device_handle dev = find_dev(&sc, KBD_VENDOR, KBD);
	KT_REQUIRE(dev != nullptr);
	usbd_interface_handle iface;
	KT_REQUIRE(usbd_device2interface_handle(dev, 0, &iface) == 0);
	int ep = endpoint(iface, UE_DIR_IN, UE_INTERRUPT);
	KT_REQUIRE(ep >= 0);
	// Boot protocol (SET_PROTOCOL 0), as a boot keyboard is driven.
	usb_device_request_t req = {};
	req.bmRequestType = UT_WRITE | UT_CLASS | UT_INTERFACE;
	req.bRequest = 0x0b;
	USETW(req.wIndex, iface->idesc->bInterfaceNumber);
	KT_CHECK_EQ(usbd_do_request(dev, &req, nullptr), USBD_NORMAL_COMPLETION);
	static uint8_t report[8];
	struct kbd_seen k = {};
	usbd_pipe_handle pipe = nullptr;
	KT_REQUIRE(usbd_open_pipe_intr(iface, (uint8_t)ep, USBD_SHORT_XFER_OK, &pipe, &k,
				       report, sizeof(report), kbd_report,
				       USBD_DEFAULT_INTERVAL) == 0);
	printf("ktest: press a on the USB keyboard\n");
	for (int i = 0; i < 600 && !k.released_after; i++)
		tsleep(&k, 20, "ktukbd", hz / 10);
	usbd_abort_pipe(pipe);
	usbd_close_pipe(pipe);
	KT_CHECK(k.pressed_a);
	KT_CHECK(k.released_after);
	KT_CHECK(k.reports >= 2);
}

// The controller suspended and resumed with the devices attached. The
// resume's global reset resets the devices too (QEMU's as a real bus's),
// so the hubs find them again as new records; each then answers a
// request and the storage a command.
KTEST(uhci_suspend_resume_with_devices)
{
	umass_away away;
	if (!with_uhci_devices())
		KT_SKIP("no USB devices in this boot");
	giant_held g;
	struct uhci_controller *sc;
	static const uint16_t ids[][2] = {{QEMU_VENDOR, STORAGE}, {FTDI_VENDOR, FTDI_SERIAL},
					  {QEMU_VENDOR, AUDIO}, {KBD_VENDOR, KBD}};
	uint32_t before[4];
	for (int i = 0; i < 4; i++) {
		usbd_device_handle d = find_dev(&sc, ids[i][0], ids[i][1]);
		KT_REQUIRE(d != nullptr);
		before[i] = d->cookie;
	}
	device_t self = sc->sc_bus.bdev != nullptr ? device_get_parent(sc->sc_bus.bdev) : nullptr;
	KT_REQUIRE(self != nullptr);
	KT_CHECK_EQ(DEVICE_SUSPEND(self), 0);
	KT_CHECK(sc->sc_suspend != 0);
	KT_CHECK(UREAD2(sc, UHCI_CMD) & UHCI_CMD_EGSM);
	KT_CHECK_EQ(DEVICE_RESUME(self), 0);
	KT_CHECK_EQ(sc->sc_suspend, 0);
	KT_CHECK(!(UREAD2(sc, UHCI_STS) & UHCI_STS_HCH));
	for (int i = 0; i < 4; i++) {
		usbd_device_handle d = find_dev(&sc, ids[i][0], ids[i][1], &before[i]);
		KT_REQUIRE(d != nullptr);
		usb_device_descriptor_t dd;
		KT_CHECK_EQ(usbd_get_device_desc(d, &dd), USBD_NORMAL_COMPLETION);
		KT_CHECK_EQ(UGETW(dd.idProduct), ids[i][1]);
	}
	usbd_device_handle dev = find_dev(&sc, QEMU_VENDOR, STORAGE, &before[0]);
	KT_REQUIRE(dev != nullptr);
	bot_link l;
	KT_REQUIRE(l.open(dev));
	uint8_t cbw[31] = {};
	put32(cbw, 0x43425355);
	put32(cbw + 4, 77);
	put32(cbw + 8, 0);
	cbw[14] = 6;  // TEST UNIT READY
	uint32_t n = sizeof(cbw);
	KT_CHECK_EQ(bulk(l.out, cbw, &n, 0), USBD_NORMAL_COMPLETION);
	uint8_t csw[13];
	n = sizeof(csw);
	KT_CHECK_EQ(bulk(l.in, csw, &n, USBD_SHORT_XFER_OK), USBD_NORMAL_COMPLETION);
	KT_CHECK_EQ(n, 13);
	KT_CHECK_EQ(get32(csw + 4), 77);
}
