// QEMU's USB keyboard and tablet on the PIIX3 UHCI (the "hid-uhci"
// configuration): their report descriptors read with usbd_read_report_desc
// and parsed, item by item against an independent decoder's reading of
// the same bytes (tests/host/hid_ref.py), and the HID class requests
// answered by the devices.

#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "dev/usb/hid.h"
#include "dev/usb/uhcivar.h"
#include "hid_ref.h"

namespace {

// A missing ktest.hid and one set to 0 both give false, so either boot skips the cases.
bool with_hid()
{
	int on = 0;
	return getenv_int("ktest.hid", &on) && on;
}

// Only its address matters, as a sleep channel; nothing here wakes it, so the sleeps in wait_hid
// run to their timeout.
int wait_chan;

// Null until unit 0 has attached; the softc is read only after that test. The result points into
// the softc.
struct usbd_bus *uhci_bus()
{
	devclass_t dc = devclass_find("uhci");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (dev == nullptr || !device_is_attached(dev))
		return nullptr;
	return &static_cast<struct uhci_controller *>(device_get_softc(dev))->sc_bus;
}

// The null tests run from the outside in, so an empty slot or a half-configured device gives
// false. Only interface 0 is looked at; class 3 is HID.
bool is_hid(usbd_device_handle d)
{
	return d != nullptr && d->ifaces != nullptr && d->ifaces[0].idesc != nullptr &&
	       d->ifaces[0].idesc->bInterfaceClass == 3;
}

// Both HID devices configured, waiting for exploration to get there.
int wait_hid(struct usbd_bus *bus)
{
	int n = 0;
	for (int tries = 0; tries < 100; tries++) {
		// Counted afresh on each pass, or a device already seen would be added again.
		n = 0;
		for (int a = 1; a < USB_MAX_DEVICES; a++)
			n += is_hid(bus->devices[a]);
		if (n >= 2)
			break;
		// The added tick keeps the timeout from being 0, which would mean no timeout. With hz at
		// 100 this sleeps 11 ticks, so 100 tries last about 11 seconds.
		tsleep(&wait_chan, 0, "kthid", hz / 10 + 1);
	}
	return n;
}

// The length is compared first, so memcmp stays within the reference bytes. A single differing
// byte gives null.
const struct hid_ref_desc *ref_of(const uint8_t *d, int n)
{
	for (const auto &r : hid_ref_descs)
		if (r.len == n && memcmp(r.bytes, d, (size_t)n) == 0)
			return &r;
	return nullptr;
}

// The parser's items against the decoder's, every kind set; 0 when they agree.
int differences(const struct hid_ref_desc *r, const uint8_t *d, int n)
{
	int bad = 0;
	for (const auto &p : r->parses) {
		struct hid_data *s = hid_start_parse(d, n, p.kindset);
		struct hid_item h;
		int i = 0;
		for (; hid_get_item(s, &h); i++) {
			// Surplus items are counted but not compared, since p.items ends at nitems. With 3
			// expected and 5 parsed, two are added here and one more after the loop.
			if (i >= p.nitems) {
				bad++;
				continue;
			}
			const struct hid_ref_item &w = p.items[i];
			if ((int)h.kind != w.kind || h.usage != w.usage || h.report_ID != w.rid ||
			    h.collevel != w.level || h.loc.size != w.size ||
			    h.loc.count != w.count || h.loc.pos != w.pos ||
			    h.logical_minimum != w.lmin || h.logical_maximum != w.lmax ||
			    (w.kind <= hid_feature && h.flags != w.flags)) {
				printf("%s kinds %d item %d: kind %d usage %#x pos %d size %d\n",
				       r->name, p.kindset, i, (int)h.kind, (unsigned)h.usage,
				       h.loc.pos, h.loc.size);
				bad++;
			}
		}
		hid_end_parse(s);
		bad += i != p.nitems;
	}
	for (int k = 0; k < 3; k++) {
		uint8_t id = 0;
		// The call fills id before the right side of || reads it; a wrong size and a wrong ID
		// together add only one.
		bad += hid_report_size(d, n, (enum hid_kind)k, &id) != r->size[k] || id != r->id[k];
	}
	return bad;
}

void dump(const uint8_t *d, int n)
{
	printf("hid-desc %d:", n);
	for (int i = 0; i < n; i++)
		printf(" %02x", d[i]);
	printf("\n");
}

} // namespace

KTEST(hid_report_descriptors_of_qemu_devices)
{
	if (!with_hid())
		KT_SKIP("no HID devices in this boot");
	struct usbd_bus *bus = uhci_bus();
	KT_REQUIRE(bus != nullptr);
	KT_REQUIRE(wait_hid(bus) >= 2);
	int kbd = 0, tablet = 0;
	// Held across the requests to the devices; each path through the loop must reach the unlock
	// below.
	mtx_lock(&Giant);
	for (int a = 1; a < USB_MAX_DEVICES; a++) {
		usbd_device_handle d = bus->devices[a];
		if (d == nullptr || d->ifaces == nullptr)
			continue;
		void *desc = nullptr;
		int size = 0;
		// Asked of non-HID devices too, since the refusal is checked as well.
		usbd_status err = usbd_read_report_desc(&d->ifaces[0], &desc, &size, M_TEMP);
		if (!is_hid(d)) {
			// A hub has no HID descriptor.
			KT_CHECK_EQ(err, USBD_IOERROR);
			continue;
		}
		KT_CHECK_EQ(err, USBD_NORMAL_COMPLETION);
		// A failed check does not leave the loop, so this keeps desc from being used or freed
		// after an error.
		if (err != USBD_NORMAL_COMPLETION)
			continue;
		auto *bytes = static_cast<const uint8_t *>(desc);
		const struct hid_ref_desc *r = ref_of(bytes, size);
		if (r == nullptr) {
			// QEMU's descriptors changed: capture them into hid_ref.py again.
			dump(bytes, size);
			KT_CHECK(r != nullptr);
		} else {
			KT_CHECK_EQ(differences(r, bytes, size), 0);
			kbd += strcmp(r->name, "qemu_kbd") == 0;
			tablet += strcmp(r->name, "qemu_tablet") == 0;
		}
		free(desc, M_TEMP);
	}
	mtx_unlock(&Giant);
	// wait_hid accepts any two HID devices; these counts demand one of each.
	KT_CHECK_EQ(kbd, 1);
	KT_CHECK_EQ(tablet, 1);
}

KTEST(hid_class_requests_answered_by_the_keyboard)
{
	if (!with_hid())
		KT_SKIP("no HID devices in this boot");
	struct usbd_bus *bus = uhci_bus();
	KT_REQUIRE(bus != nullptr);
	KT_REQUIRE(wait_hid(bus) >= 2);
	usbd_interface_handle kif = nullptr;
	for (int a = 1; a < USB_MAX_DEVICES && kif == nullptr; a++)
		if (is_hid(bus->devices[a]) && bus->devices[a]->ifaces[0].idesc->bInterfaceProtocol == 1)
			kif = &bus->devices[a]->ifaces[0];
	KT_REQUIRE(kif != nullptr);
	mtx_lock(&Giant);
	usb_hid_descriptor_t *hd = usbd_get_hid_descriptor(kif);
	// Nine bytes are six fixed ones plus three for one subordinate descriptor.
	KT_CHECK(hd != nullptr && hd->bDescriptorType == UDESC_HID && hd->bLength >= 9);
	KT_CHECK_EQ(usbd_set_idle(kif, 0, 0), USBD_NORMAL_COMPLETION);
	// Neither protocol value, so a get that stores nothing fails the check.
	uint8_t proto = 0xee;
	KT_CHECK_EQ(usbd_set_protocol(kif, 0), USBD_NORMAL_COMPLETION);
	KT_CHECK_EQ(usbd_get_protocol(kif, &proto), USBD_NORMAL_COMPLETION);
	KT_CHECK_EQ(proto, 0);
	// Protocol 1, the report protocol, comes last and is what the keyboard is left in.
	KT_CHECK_EQ(usbd_set_protocol(kif, 1), USBD_NORMAL_COMPLETION);
	KT_CHECK_EQ(usbd_get_protocol(kif, &proto), USBD_NORMAL_COMPLETION);
	KT_CHECK_EQ(proto, 1);
	// An input report with no key down: eight zero bytes.
	uint8_t rep[8];
	// Filled with nonzero bytes so that the zeros counted below must come from the keyboard's
	// answer.
	memset(rep, 0xee, sizeof(rep));
	KT_CHECK_EQ(usbd_get_report(kif, 1, 0, rep, sizeof(rep)), USBD_NORMAL_COMPLETION);
	int nonzero = 0;
	for (uint8_t b : rep)
		nonzero += b != 0;
	KT_CHECK_EQ(nonzero, 0);
	mtx_unlock(&Giant);
}
