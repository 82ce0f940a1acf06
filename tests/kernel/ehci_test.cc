// QEMU's EHCI controllers (the "ehci-q35" and "ehci-pc" configurations):
// q35's ICH9 EHCI with its three UHCI companions in one slot, a high-speed
// usb-storage, a high-speed usb-tablet and a full-speed usb-kbd (QEMU makes both HID devices high-speed unless told usb_version=1). The
// companions recorded, the keyboard handed to a companion, the storage
// device driven with bulk-only commands over bulk pipes (reads compared
// with the pattern run.py wrote into the image, a write read back), the
// tablet's report descriptor over EHCI control transfers, an interrupt
// transfer timed out and one aborted mid-QH, detach and attach again.

#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "dev/usb/ehcivar.h"
#include "dev/usb/hid.h"
#include "dev/usb/usb_bus.h"
#include "dev/usb/uhcivar.h"
#include "hid_ref.h"
#include "umass_away.h"

namespace {

// "q35" or "pc" from ktest.ehci.
char ehci_machine[16];

bool ehci_boot()
{
	ehci_machine[0] = 0;
	return getenv_string("ktest.ehci", ehci_machine, sizeof(ehci_machine)) && ehci_machine[0] != 0;
}

// A boot whose EHCI cases run (the hint configuration has its own).
bool with_ehci()
{
	return ehci_boot() && strcmp(ehci_machine, "hint") != 0;
}

bool q35()
{
	return strcmp(ehci_machine, "q35") == 0;
}

int wait_chan;

void pause_ms(int ms)
{
	tsleep(&wait_chan, 0, "ktehci", ms * hz / 1000 + 1);
}

struct ehci_controller *ehci_unit(int unit)
{
	devclass_t dc = devclass_find("ehci");
	device_t dev = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
	if (dev == nullptr || !device_is_attached(dev))
		return nullptr;
	return static_cast<struct ehci_controller *>(device_get_softc(dev));
}

usbd_device_handle find_on(struct usbd_bus *bus, uint16_t vendor, uint16_t product, int speed)
{
	for (int a = 1; a < USB_MAX_DEVICES; a++) {
		usbd_device_handle d = bus->devices[a];
		if (d != nullptr && d->ifaces != nullptr && UGETW(d->ddesc.idVendor) == vendor &&
		    UGETW(d->ddesc.idProduct) == product && (speed == 0 || d->speed == speed))
			return d;
	}
	return nullptr;
}

// Waits for exploration to configure the device.
usbd_device_handle wait_on(struct usbd_bus *bus, uint16_t vendor, uint16_t product, int speed)
{
	for (int tries = 0; tries < 100; tries++) {
		usbd_device_handle d = find_on(bus, vendor, product, speed);
		if (d != nullptr)
			return d;
		pause_ms(100);
	}
	return nullptr;
}

const uint16_t QEMU_VENDOR = 0x46f4, MSD_PRODUCT = 0x0001;
const uint16_t HID_VENDOR = 0x0627, KBD_PRODUCT = 0x0001;

// ---- bulk-only transport over two bulk pipes ----

struct bot {
	usbd_device_handle dev;
	usbd_pipe_handle in, out;
	usbd_xfer_handle xfer;
	uint32_t tag;
};

// The driver taken away may have left the device inside a command (CAM
// was still probing the disk): a Bulk-Only reset and both halts cleared
// put it back to waiting for a command wrapper.
bool bot_reset(struct bot *b, usbd_interface_handle iface)
{
	usb_device_request_t req;
	req.bmRequestType = UT_WRITE_CLASS_INTERFACE;
	req.bRequest = 0xff;
	USETW(req.wValue, 0);
	USETW(req.wIndex, iface->idesc->bInterfaceNumber);
	USETW(req.wLength, 0);
	return usbd_do_request(b->dev, &req, nullptr) == USBD_NORMAL_COMPLETION &&
	       usbd_clear_endpoint_stall(b->in) == USBD_NORMAL_COMPLETION &&
	       usbd_clear_endpoint_stall(b->out) == USBD_NORMAL_COMPLETION;
}

bool bot_open(struct bot *b, usbd_device_handle dev)
{
	b->dev = dev;
	b->in = b->out = nullptr;
	b->tag = 1;
	usbd_interface_handle iface = &dev->ifaces[0];
	for (int i = 0; i < iface->idesc->bNumEndpoints; i++) {
		usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(iface, (uint8_t)i);
		if ((ed->bmAttributes & UE_XFERTYPE) != UE_BULK)
			continue;
		usbd_pipe_handle *p = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? &b->in : &b->out;
		if (usbd_open_pipe(iface, ed->bEndpointAddress, 0, p) != USBD_NORMAL_COMPLETION)
			return false;
	}
	b->xfer = usbd_alloc_xfer(dev);
	if (b->in == nullptr || b->out == nullptr || b->xfer == nullptr)
		return false;
	return bot_reset(b, iface);
}

void bot_close(struct bot *b)
{
	if (b->xfer != nullptr)
		usbd_free_xfer(b->xfer);
	if (b->in != nullptr)
		usbd_close_pipe(b->in);
	if (b->out != nullptr)
		usbd_close_pipe(b->out);
}

// One command: wrapper out, data in or out, status in. 0 on a good status.
int bot_cmd(struct bot *b, const uint8_t *cdb, int cdblen, void *data, uint32_t len, bool in)
{
	uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
	uint32_t tag = b->tag++;
	memcpy(cbw + 4, &tag, 4);
	memcpy(cbw + 8, &len, 4);
	cbw[12] = in ? 0x80 : 0;
	cbw[14] = (uint8_t)cdblen;
	memcpy(cbw + 15, cdb, (size_t)cdblen);
	uint32_t n = sizeof(cbw);
	if (usbd_bulk_transfer(b->xfer, b->out, 0, 5000, cbw, &n, "ktbot") != USBD_NORMAL_COMPLETION)
		return -1;
	if (len != 0) {
		n = len;
		usbd_status e = usbd_bulk_transfer(b->xfer, in ? b->in : b->out,
						   in ? USBD_SHORT_XFER_OK : 0, 5000, data, &n, "ktbot");
		if (e != USBD_NORMAL_COMPLETION || n != len)
			return -2;
	}
	uint8_t csw[13];
	n = sizeof(csw);
	if (usbd_bulk_transfer(b->xfer, b->in, 0, 5000, csw, &n, "ktbot") != USBD_NORMAL_COMPLETION ||
	    n != 13)
		return -3;
	uint32_t sig, ctag;
	memcpy(&sig, csw, 4);
	memcpy(&ctag, csw + 4, 4);
	if (sig != 0x53425355 || ctag != tag)
		return -4;
	return csw[12];
}

int rw10(struct bot *b, bool rd, uint32_t lba, uint16_t count, void *buf)
{
	uint8_t cdb[10] = {(uint8_t)(rd ? 0x28 : 0x2a), 0, (uint8_t)(lba >> 24),
			   (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
			   (uint8_t)(count >> 8), (uint8_t)count, 0};
	return bot_cmd(b, cdb, 10, buf, count * 512u, rd);
}

// The image's pattern (run.py writes the same): byte j of block i.
uint8_t pattern(uint32_t i, uint32_t j)
{
	return (uint8_t)(i * 7 + j * 13 + (j >> 8));
}

} // namespace

// The "ehci-hint" configuration: pc's usb-ehci (no devices) with
// hint.ehci.0.disabled=1 on the command line, which start-up's static
// hints do not see. Detached, then probed again with the command line's
// hints: the hint keeps unit 0 unattached; without them it attaches
// again with its root hub, and the controller runs.
KTEST(ehci_disabled_hint_and_attach_again)
{
	if (!ehci_boot() || strcmp(ehci_machine, "hint") != 0)
		KT_SKIP("no hinted EHCI in this boot");
	devclass_t dc = devclass_find("ehci");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	KT_REQUIRE(dev != nullptr && device_is_attached(dev));
	int saved = hintmode;
	mtx_lock(&Giant);
	KT_CHECK_EQ(device_detach(dev), 0);
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	KT_CHECK(device_probe_and_attach(dev) != 0);
	KT_CHECK(!device_is_attached(dev));
	KT_CHECK(ehci_unit(0) == nullptr);
	KT_CHECK(device_get_driver(dev) == nullptr);
	hintmode = saved;
	checkmethod = 1;
	KT_CHECK_EQ(device_probe_and_attach(dev), 0);
	mtx_unlock(&Giant);
	struct ehci_controller *sc = ehci_unit(0);
	KT_REQUIRE(sc != nullptr);
	KT_CHECK(sc->sc_flags & EHCI_SCFLG_DONEINIT);
	KT_CHECK(sc->sc_bus.root_hub != nullptr);
	KT_CHECK(!(EOREAD4(sc, EHCI_USBSTS) & EHCI_STS_HCH));
	KT_CHECK_EQ(EOREAD4(sc, EHCI_CONFIGFLAG), 1u);
}

KTEST(ehci_companions_of_the_slot)
{
	if (!with_ehci())
		KT_SKIP("no EHCI controller in this boot");
	struct ehci_controller *sc = ehci_unit(0);
	KT_REQUIRE(sc != nullptr);
	KT_CHECK(sc->sc_flags & EHCI_SCFLG_DONEINIT);
	KT_CHECK_EQ(sc->sc_bus.usbrev, USBREV_2_0);
	KT_CHECK_STREQ(sc->sc_vendor, "Intel");
	if (!q35()) {
		KT_CHECK_EQ(sc->sc_ncomp, 0);
		return;
	}
	// ICH9: three companions of two ports each, in the parent's order.
	KT_CHECK_EQ(sc->sc_noport, 6);
	KT_CHECK_EQ(sc->sc_ncomp, 3);
	KT_CHECK_EQ(sc->sc_npcomp, 2);
	for (int i = 0; i < sc->sc_ncomp && i < 3; i++) {
		device_t uhci = device_get_parent(sc->sc_comps[i]->sc_dev);
		KT_CHECK_STREQ(device_get_name(uhci), "uhci");
		KT_CHECK_EQ(device_get_unit(uhci), i);
	}
}

KTEST(ehci_full_speed_keyboard_goes_to_a_companion)
{
	if (!with_ehci() || !q35())
		KT_SKIP("no companions in this boot");
	struct ehci_controller *sc = ehci_unit(0);
	KT_REQUIRE(sc != nullptr);
	usbd_device_handle kbd = nullptr;
	for (int tries = 0; tries < 100 && kbd == nullptr; tries++) {
		for (int i = 0; i < sc->sc_ncomp && kbd == nullptr; i++)
			kbd = find_on(sc->sc_comps[i]->sc_bus, HID_VENDOR, KBD_PRODUCT, USB_SPEED_FULL);
		if (kbd == nullptr)
			pause_ms(100);
	}
	if (kbd == nullptr) {
		for (int i = 1; i <= sc->sc_noport; i++)
			printf("ehci port %d: %#x\n", i, EOREAD4(sc, EHCI_PORTSC(i)));
		for (int i = 0; i < sc->sc_ncomp; i++) {
			auto *u = reinterpret_cast<struct uhci_controller *>(sc->sc_comps[i]->sc_bus);
			printf("uhci %d ports %#x %#x\n", i, UREAD2(u, UHCI_PORTSC1), UREAD2(u, UHCI_PORTSC2));
			for (int a = 1; a < USB_MAX_DEVICES; a++)
				if (u->sc_bus.devices[a] != nullptr)
					printf("  addr %d %04x:%04x speed %d\n", a,
					       UGETW(u->sc_bus.devices[a]->ddesc.idVendor),
					       UGETW(u->sc_bus.devices[a]->ddesc.idProduct),
					       u->sc_bus.devices[a]->speed);
		}
	}
	KT_REQUIRE(kbd != nullptr);
	KT_CHECK(find_on(&sc->sc_bus, HID_VENDOR, KBD_PRODUCT, USB_SPEED_FULL) == nullptr);
	// Its EHCI port (2) belongs to the companion now.
	KT_CHECK(EOREAD4(sc, EHCI_PORTSC(2)) & EHCI_PS_PO);
	KT_CHECK(!(EOREAD4(sc, EHCI_PORTSC(1)) & EHCI_PS_PO));
}

KTEST(ehci_bulk_storage_reads_and_writes)
{
	umass_away away;
	if (!with_ehci())
		KT_SKIP("no EHCI controller in this boot");
	struct ehci_controller *sc = ehci_unit(0);
	KT_REQUIRE(sc != nullptr);
	usbd_device_handle msd = wait_on(&sc->sc_bus, QEMU_VENDOR, MSD_PRODUCT, USB_SPEED_HIGH);
	KT_REQUIRE(msd != nullptr);
	mtx_lock(&Giant);
	struct bot b;
	bool opened = bot_open(&b, msd);
	KT_CHECK(opened);
	if (opened) {
		uint8_t inq[36];
		const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
		KT_CHECK_EQ(bot_cmd(&b, inquiry, 6, inq, sizeof(inq), true), 0);
		KT_CHECK(memcmp(inq + 8, "QEMU    ", 8) == 0);
		// 20 blocks: qTDs of 4096, 4096 and 2048 bytes.
		static uint8_t buf[20 * 512];
		KT_CHECK_EQ(rw10(&b, true, 0, 20, buf), 0);
		int bad = 0;
		for (uint32_t i = 0; i < 20; i++)
			for (uint32_t j = 0; j < 512; j++)
				bad += buf[i * 512 + j] != pattern(i, j);
		KT_CHECK_EQ(bad, 0);
		// Written at block 100 and read back.
		for (uint32_t j = 0; j < 4 * 512; j++)
			buf[j] = (uint8_t)(0xa5 ^ j);
		KT_CHECK_EQ(rw10(&b, false, 100, 4, buf), 0);
		memset(buf, 0, 4 * 512);
		KT_CHECK_EQ(rw10(&b, true, 100, 4, buf), 0);
		bad = 0;
		for (uint32_t j = 0; j < 4 * 512; j++)
			bad += buf[j] != (uint8_t)(0xa5 ^ j);
		KT_CHECK_EQ(bad, 0);
	}
	bot_close(&b);
	mtx_unlock(&Giant);
}

KTEST(ehci_tablet_descriptor_and_interrupt_pipe)
{
	if (!with_ehci() || !q35())
		KT_SKIP("no high-speed tablet in this boot");
	struct ehci_controller *sc = ehci_unit(0);
	KT_REQUIRE(sc != nullptr);
	usbd_device_handle tab = nullptr;
	for (int tries = 0; tries < 100 && tab == nullptr; tries++) {
		for (int a = 1; a < USB_MAX_DEVICES && tab == nullptr; a++) {
			usbd_device_handle d = sc->sc_bus.devices[a];
			if (d != nullptr && d->ifaces != nullptr && d->speed == USB_SPEED_HIGH &&
			    UGETW(d->ddesc.idVendor) == HID_VENDOR &&
			    d->ifaces[0].idesc->bInterfaceProtocol != 1)
				tab = d;
		}
		if (tab == nullptr)
			pause_ms(100);
	}
	KT_REQUIRE(tab != nullptr);
	usbd_interface_handle iface = &tab->ifaces[0];
	mtx_lock(&Giant);
	void *desc = nullptr;
	int size = 0;
	KT_CHECK_EQ(usbd_read_report_desc(iface, &desc, &size, M_TEMP), USBD_NORMAL_COMPLETION);
	if (desc != nullptr) {
		const struct hid_ref_desc *r = nullptr;
		for (const auto &d : hid_ref_descs)
			if (strcmp(d.name, "qemu_tablet") == 0)
				r = &d;
		bool same = r != nullptr && r->len == size && memcmp(r->bytes, desc, (size_t)size) == 0;
		if (!same) {
			printf("tablet %d:", size);
			for (int i = 0; i < size; i++)
				printf(" %02x", static_cast<uint8_t *>(desc)[i]);
			printf("\n");
		}
		KT_CHECK(same);
		free(desc, M_TEMP);
	}
	usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(iface, 0);
	KT_REQUIRE(ed != nullptr && (ed->bmAttributes & UE_XFERTYPE) == UE_INTERRUPT);
	usbd_pipe_handle pipe = nullptr;
	KT_CHECK_EQ(usbd_open_pipe(iface, ed->bEndpointAddress, 0, &pipe), USBD_NORMAL_COMPLETION);
	if (pipe != nullptr) {
		auto *ep = reinterpret_cast<struct ehci_pipe_state *>(pipe);
		KT_CHECK(ep->sqh->islot >= 0 && ep->sqh->islot < EHCI_INTRQHS);
		// A still tablet answers nothing: the time-out ends the transfer.
		usbd_xfer_handle x = usbd_alloc_xfer(tab);
		uint8_t rep[8];
		uint32_t n = sizeof(rep);
		KT_CHECK_EQ(usbd_intr_transfer(x, pipe, USBD_SHORT_XFER_OK, 300, rep, &n, "ktint"),
			    USBD_TIMEOUT);
		// Aborted while the controller works on it: the QH is left idle.
		usbd_setup_xfer(x, pipe, nullptr, rep, sizeof(rep), USBD_SHORT_XFER_OK, 0, nullptr);
		KT_CHECK_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		pause_ms(50);
		usbd_abort_pipe(pipe);
		KT_CHECK_EQ(x->status, USBD_CANCELLED);
		KT_CHECK_EQ(ep->sqh->qh.qh_curqtd, 0u);
		KT_CHECK(ep->sqh->qh.qh_qtd.qtd_next & EHCI_LINK_TERMINATE);
		usbd_free_xfer(x);
		usbd_close_pipe(pipe);
	}
	mtx_unlock(&Giant);
}
