// The USB request encoders and the records user space reads, against a
// second transcription packed with Python's struct (usb_ref.py).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "fake_physmem.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "usb_fake_hc.h"
#include "usb_ref.h"

using namespace usbfake;

extern "C" void busdma_host_init(void);

namespace {

// Sets up one device record with a working default pipe and no enumeration. Its port has no
// parent, so the controller resolves it to root, which here is dev itself and not a hub.
class UsbRef : public ::testing::Test {
protected:
	std::shared_ptr<Device> dev = make_device(0x1234, 0x0001);
	std::unique_ptr<Controller> hc;
	struct usbd_port port{};
	struct usbd_device *udev = nullptr;
	// The latest control request, put back into its eight wire bytes.
	usb_device_request_t last{};
	int saved_cold = 0;

	void SetUp() override
	{
		kfix::enter();
		busdma_host_init();
		fake::physmem.active = true;
		// cold is global, so the old value is kept for TearDown to restore.
		saved_cold = cold;
		cold = 1;
		hc = std::make_unique<Controller>(dev);
		// This hook answers every control request, so std_request never runs here. USETW undoes
		// the decoding done in answer, and the zero reply has the full requested length, so reads
		// do not come up short.
		dev->control = [this](const Req &r, const uint8_t *) -> std::optional<Reply> {
			last.bmRequestType = r.type;
			last.bRequest = r.request;
			USETW(last.wValue, r.value);
			USETW(last.wIndex, r.index);
			USETW(last.wLength, r.length);
			return Reply::ok(Bytes(r.length, 0));
		};
		udev = new usbd_device();
		udev->bus = &hc->bus;
		udev->powersrc = &port;
		udev->quirks = &usbd_no_quirk;
		// Endpoint 0 has no descriptor from the device; the record's own copy, with 8-byte
		// packets, stands in and must be filled before the pipe is set up.
		udev->def_ep.edesc = &udev->def_ep_desc;
		udev->def_ep_desc.bLength = 7;
		udev->def_ep_desc.bDescriptorType = UDESC_ENDPOINT;
		USETW(udev->def_ep_desc.wMaxPacketSize, 8);
		ASSERT_EQ(usbd_setup_pipe(udev, nullptr, &udev->def_ep, -1, &udev->default_pipe),
			  USBD_NORMAL_COMPLETION);
	}
	void TearDown() override
	{
		// The pipe refers to udev, so it goes first. Its transfers must be gone by the live_xfers
		// check, which still needs hc.
		usbd_kill_pipe(udev->default_pipe);
		delete udev;
		EXPECT_EQ(hc->live_xfers, 0);
		cold = saved_cold;
		fake::physmem.clear();
		kfix::leave();
	}
};

TEST_F(UsbRef, RequestEncoders)
{
	uint8_t buf[512];
	usb_endpoint_descriptor_t ed = {7, 5, 0, UE_BULK, {64, 0}, 0};
	struct usbd_endpoint ep = {&ed, 0, 0};
	// This pipe is built by hand and never opened. It only supplies a device and an endpoint
	// address to the two stall encoders.
	struct usbd_pipe pipe{};
	pipe.device = udev;
	pipe.endpoint = &ep;
	pipe.methods = Controller::pipe_methods();
	using Call = std::function<void(const int *)>;
	// Keys match the encoder names in the reference rows; each lambda takes from the row's four
	// arguments those it needs.
	std::map<std::string, Call> calls = {
		{"get_desc", [&](const int *a) { usbd_get_desc(udev, a[0], a[1], a[2], buf); }},
		{"get_device_desc",
		 [&](const int *) { usbd_get_device_desc(udev, (usb_device_descriptor_t *)buf); }},
		{"get_config_desc",
		 [&](const int *a) { usbd_get_config_desc(udev, a[0], (usb_config_descriptor_t *)buf); }},
		{"get_config_desc_full",
		 [&](const int *a) { usbd_get_config_desc_full(udev, a[0], buf, a[1]); }},
		{"get_device_status",
		 [&](const int *) { usbd_get_device_status(udev, (usb_status_t *)buf); }},
		{"get_hub_status", [&](const int *) { usbd_get_hub_status(udev, buf); }},
		{"get_port_status",
		 [&](const int *a) { usbd_get_port_status(udev, a[0], (usb_port_status_t *)buf); }},
		{"set_address", [&](const int *a) { usbd_set_address(udev, a[0]); }},
		{"get_config", [&](const int *) { usbd_get_config(udev, buf); }},
		{"set_hub_feature", [&](const int *a) { usbd_set_hub_feature(udev, a[0]); }},
		{"clear_hub_feature", [&](const int *a) { usbd_clear_hub_feature(udev, a[0]); }},
		{"set_port_feature", [&](const int *a) { usbd_set_port_feature(udev, a[0], a[1]); }},
		{"clear_port_feature",
		 [&](const int *a) { usbd_clear_port_feature(udev, a[0], a[1]); }},
		{"get_report_descriptor",
		 [&](const int *a) { usbd_get_report_descriptor(udev, a[0], a[1], buf); }},
		{"set_config", [&](const int *a) { usbd_set_config(udev, a[0]); }},
		{"clear_endpoint_stall",
		 [&](const int *a) {
			 // The row chooses the endpoint, so the shared descriptor is changed before each call.
			 ed.bEndpointAddress = (uint8_t)a[0];
			 usbd_clear_endpoint_stall(&pipe);
		 }},
		{"clear_endpoint_stall_async",
		 [&](const int *a) {
			 ed.bEndpointAddress = (uint8_t)a[0];
			 // Nothing has to be waited for: the controller finishes the transfer inside its
			 // start, so last is already filled on return.
			 usbd_clear_endpoint_stall_async(&pipe);
		 }},
	};
	// With an empty table the loop would pass without checking anything.
	ASSERT_GT(usb_req_refs_count, 0);
	for (int i = 0; i < usb_req_refs_count; i++) {
		const usb_req_ref &r = usb_req_refs[i];
		SCOPED_TRACE(r.encoder);
		ASSERT_TRUE(calls.count(r.encoder));
		// The filler keeps an encoder that sends nothing from passing on the previous row's bytes.
		memset(&last, 0xcc, sizeof(last));
		calls[r.encoder](r.args);
		EXPECT_EQ(memcmp(&last, r.bytes, 8), 0);
	}
}

TEST(UsbRecords, DeviceInfoAndEventsAsPacked)
{
	struct usb_device_info di;
	// The whole record is compared, so padding and unused string bytes must be zero.
	memset(&di, 0, sizeof(di));
	di.udi_bus = 3;
	di.udi_addr = 0x41;
	di.udi_cookie = 0x11223344;
	strcpy(di.udi_product, "Widget");
	strcpy(di.udi_vendor, "Acme");
	strcpy(di.udi_release, "2.13");
	di.udi_productNo = 0xbeef;
	di.udi_vendorNo = 0x1234;
	di.udi_releaseNo = 0x0213;
	di.udi_class = 9;
	di.udi_subclass = 1;
	di.udi_protocol = 2;
	di.udi_config = 7;
	di.udi_speed = 3;
	di.udi_power = -5;
	di.udi_nports = 0x01020304;
	strcpy(di.udi_devnames[0], "uhub4");
	strcpy(di.udi_devnames[1], "ufake12");
	// Fifteen letters and the terminator fill a 16-byte slot exactly, while slot 2 stays empty, so
	// a wrong slot size or position shows.
	memcpy(di.udi_devnames[3], "abcdefghijklmno", 16);
	for (int i = 0; i < 16; i++)
		di.udi_ports[i] = (uint8_t)(0xf0 + i);
	EXPECT_EQ(memcmp(&di, usb_devinfo_ref, 372), 0);

	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	ue.ue_type = 3;
	ue.ue_sec = 1700000000;
	ue.ue_nsec = 123456000;
	ue.u.ue_device = di;
	EXPECT_EQ(memcmp(&ue, usb_event_devinfo_ref, 384), 0);
	// Both kinds of event share the union, and bytes left from the larger device record would
	// break the comparison.
	memset(&ue, 0, sizeof(ue));
	ue.ue_type = 5;
	ue.ue_sec = 7;
	ue.ue_nsec = 8000;
	ue.u.ue_driver.ue_cookie = 0xcafef00d;
	strcpy(ue.u.ue_driver.ue_devname, "umass0");
	EXPECT_EQ(memcmp(&ue, usb_event_driver_ref, 384), 0);

	struct usb_ctl_request cr;
	memset(&cr, 0, sizeof(cr));
	cr.ucr_addr = 17;
	// The words are written as byte pairs, low byte first: value 0x0100, index 0, length 18.
	cr.ucr_request = {0xc0, 6, {0x00, 0x01}, {0, 0}, {18, 0}};
	cr.ucr_data = (void *)(uintptr_t)0x08049000;
	cr.ucr_flags = 4;
	cr.ucr_actlen = 18;
	// The 24 bytes hold only with 4-byte pointers: 4 + 8 + 4 + 4 + 4.
	ASSERT_EQ(sizeof(cr), 24u);
	EXPECT_EQ(memcmp(&cr, usb_ctlreq_ref, 24), 0);
	struct usb_device_stats st = {{11, 22, 33, 44}};
	EXPECT_EQ(memcmp(&st, usb_stats_ref, 16), 0);
	// The ioctl number includes the record size: 0x18 is 24 here and 0x174 is 372 below, so a
	// change of layout size also changes the number.
	EXPECT_EQ(USB_REQUEST, 0xc0185501u);
	EXPECT_EQ(USB_DEVICEINFO, 0xc1745504u);
}

TEST(UsbRecords, QuirkTableAsTranscribed)
{
	int n = 0;
	// Vendor 0 marks the end of the table, so no real row may use it.
	while (usb_quirks[n].idVendor != 0)
		n++;
	ASSERT_EQ(n, usb_quirk_refs_count);
	for (int i = 0; i < n; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(usb_quirks[i].idVendor, usb_quirk_refs[i].vendor);
		EXPECT_EQ(usb_quirks[i].idProduct, usb_quirk_refs[i].product);
		EXPECT_EQ(usb_quirks[i].bcdDevice, usb_quirk_refs[i].release);
		EXPECT_EQ(usb_quirks[i].quirks.uq_flags, usb_quirk_refs[i].flags);
	}
	// The end entry is what a failed lookup returns, so its flags must be zero.
	EXPECT_EQ(usb_quirks[n].quirks.uq_flags, 0u);
	// Lookup: exact release, any release, and the end entry's zero flags.
	usb_device_descriptor_t d{};
	auto set = [&](unsigned v, unsigned p, unsigned r) {
		USETW(d.idVendor, v);
		USETW(d.idProduct, p);
		USETW(d.bcdDevice, r);
		return usbd_find_quirk(&d)->uq_flags;
	};
	EXPECT_EQ(set(0x1608, 0x0001, 0x0094), 0x0002u);
	// One release later the row no longer matches and the end entry answers.
	EXPECT_EQ(set(0x1608, 0x0001, 0x0095), 0u);
	EXPECT_EQ(set(0x03f0, 0x0212, 0x1234), 0x2000u);
	// Two rows fit this device and the earlier one wins, so the order of rows matters.
	EXPECT_EQ(set(0x04fa, 0x4201, 0x00a2), 0x0010u) << "the first of two entries";
}

} // namespace
