// The USB core on a fake host controller: transfers and their completion,
// pipes, the stall check, enumeration, configuration, strings, DMA memory,
// the hub driver's attach and exploration, and the "usb" nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fakes.h"
#include "fake_bios.h"
#include "fake_physmem.h"
#include "usb_fake_hc.h"

#include "dev/qvthost/re_info.h"
#include "dev/usb/hid.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/timetc.h"
#include "sys/poll.h"
#include "sys/vnode.h"

using namespace usbfake;

// Has to run before DMA memory is taken, so both the Usb fixture and the block test outside it
// call it right after entering the fake kernel.
extern "C" void busdma_host_init(void);
typedef void (*usb_test_exit_fn)(void *arg, struct proc *p);
// Declared here so that SignalRegistrations can raise process_exit itself and see the exiting
// process lose its signal registration.
EVENTHANDLER_DECLARE(process_exit, usb_test_exit_fn);

namespace {

// A driver for the tests: takes interfaces of vendor 0x1234 whose number is
// in claim, and whole devices of vendor 0x5678.
std::vector<int> claim;
// A null interface in the attach arguments marks an offer of the whole device. Vendor 0x5678 is
// taken at that point, before a configuration is chosen, but turned down when usegeneric is set.
// Otherwise the choice is by interface number, so with claim = {2} interfaces 0 and 1 get ENXIO
// and interface 2 gets 0.
int ufake_probe(device_t dev)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(dev));
	if (uaa == nullptr)
		return ENXIO;
	if (uaa->iface == nullptr)
		return uaa->vendor == 0x5678 && !uaa->usegeneric ? 0 : ENXIO;
	if (uaa->vendor != 0x1234)
		return ENXIO;
	for (int c : claim)
		if (c == uaa->ifaceno)
			return 0;
	return ENXIO;
}
// Counts attaches over the whole test program, as the fixture does not reset it.
// NoMemoryAfterAClaimKeepsTheDevice sets it to zero before use, and fail_second_uaa reads it to
// tell that the first interface has been claimed.
int ufake_attached;
int ufake_attach(device_t)
{
	ufake_attached++;
	return 0;
}
int ufake_detach(device_t) { return 0; }
// The pair of null pointers ends the table, so a new method has to go before it.
kobj_method_t ufake_methods[] = {KOBJMETHOD(device_probe, ufake_probe),
				 KOBJMETHOD(device_attach, ufake_attach),
				 KOBJMETHOD(device_detach, ufake_detach),
				 {nullptr, nullptr}};
struct kobj_class ufake_driver = {"ufake", ufake_methods, 0, nullptr, 0, nullptr};

kobj_method_t hc_methods[] = {{nullptr, nullptr}};
// A parent for the usb device and nothing more. It has no methods of its own, and attach() sets it
// on the device by hand. The bus reaches the usb driver through the child's ivars.
struct kobj_class hc_driver = {"ohci", hc_methods, 0, nullptr, 0, nullptr};

// The LED hook is a plain function pointer and can capture nothing, so its codes are gathered at
// namespace scope and SetUp empties them for the next test.
std::vector<int> led_codes;
void record_led(int code) { led_codes.push_back(code); }

// Gives a test a four-port full-speed root hub, the driver tables and a clean event queue and
// console, but attaches nothing. Tests call attach() themselves, which lets them replace or fill
// the root hub first. TearDown takes the device tree down and then checks that no transfer is
// left.
class Usb : public ::testing::Test {
protected:
	// The controller is built from this pointer in attach(), so a test that wants another speed or
	// port count assigns a new hub before it calls attach().
	std::shared_ptr<Device> root = make_hub(4);
	// The usb device's ivars point into this controller's bus. A test that attaches twice must
	// therefore delete the old device tree first, because attach() replaces the controller.
	std::unique_ptr<Controller> hc;
	// Set to null by tests that delete the tree themselves, which is how TearDown knows to leave
	// these devices alone.
	device_t hcdev = nullptr, usbdev = nullptr;
	devclass_t dc_ohci = nullptr, dc_usb = nullptr, dc_uhub = nullptr;
	int saved_cold = 0;
	const struct re_info_t *saved_re = nullptr;

	void SetUp() override
	{
		busfix::enter();
		busdma_host_init();
		fake::physmem.active = true; // bounce pages of the DMA tags
		saved_cold = cold;
		saved_re = this_re;
		// Cold makes the delays spin, so their length can be read from fake::delayed_us, and it
		// makes a full-speed bus leave its first exploration to usb_run_cold_explore().
		cold = 1;
		dc_ohci = devclass_create("ohci");
		dc_usb = devclass_create("usb");
		dc_uhub = devclass_create("uhub");
		// The driver tables mirror the tree: usb sits below the controller, the root hub below
		// usb, and below a hub sit both further hubs and the test driver.
		devclass_add_driver(dc_ohci, &usb_driver);
		devclass_add_driver(dc_usb, &uhub_driver);
		devclass_add_driver(dc_uhub, &uhub_driver);
		devclass_add_driver(dc_uhub, &ufake_driver);
		usb_devclass = devclass_find("usb");
		uhub_devclass = devclass_find("uhub");
		// Upwards, from port 1. ExplorationDirectionAndMessages turns this round, so it is set
		// here and again in TearDown.
		uhub_explore_direction = 1;
		// The claims, LED codes, events and console text are globals. Left over from an earlier
		// test, they could satisfy or spoil the checks of this one.
		claim.clear();
		led_codes.clear();
		usb_events_flush();
		fake::console.clear();
	}
	void TearDown() override
	{
		// Skipped where the test has detached the bus itself or where the attach was refused, as
		// for an unsupported revision.
		if (usbdev != nullptr && device_is_attached(usbdev)) {
			EXPECT_EQ(device_detach(usbdev), 0);
		}
		if (hcdev != nullptr)
			device_delete_child(root_bus, hcdev);
		// Counted only after the detach, since an attached bus still holds transfers of its own,
		// such as the root hub's interrupt transfer. The controller pointer is empty in a test
		// that made none.
		if (hc) {
			EXPECT_EQ(hc->live_xfers, 0) << "transfers left allocated";
		}
		// The drivers go in the reverse order of SetUp, and only once the devices that used them
		// are gone.
		devclass_delete_driver(dc_uhub, &ufake_driver);
		devclass_delete_driver(dc_uhub, &uhub_driver);
		devclass_delete_driver(dc_usb, &uhub_driver);
		devclass_delete_driver(dc_ohci, &usb_driver);
		usb_events_flush();
		usb_sigps_flush();
		uhub_explore_direction = 1;
		// ActivityHookSeesSubmitThenCompletion leaves this pointing at a record of its own, so the
		// old pointer is put back here.
		this_re = saved_re;
		cold = saved_cold;
		fake::physmem.clear();
		busfix::drain();
		kfix::leave();
	}

	// Builds the controller and its usb child and returns the result of the probe and attach. Zero
	// does not prove a working bus: when the root hub cannot be made the attach still gives 0,
	// with sc_dying set and no root hub. After ENXIO both device pointers stay set and still need
	// deleting.
	int attach(int rev = USBREV_1_1)
	{
		hc = std::make_unique<Controller>(root, rev);
		hcdev = device_add_child(root_bus, "ohci", -1);
		EXPECT_NE(hcdev, nullptr);
		device_set_driver(hcdev, &hc_driver);
		usbdev = device_add_child(hcdev, "usb", -1);
		// The ivars must be in place before the probe below, for they are how the driver finds its
		// bus.
		device_set_ivars(usbdev, &hc->bus);
		hc->bus.bdev = usbdev;
		return device_probe_and_attach(usbdev);
	}
	struct usb_softc *sc() { return static_cast<struct usb_softc *>(device_get_softc(usbdev)); }
	usbd_device_handle roothub() { return hc->bus.root_hub; }
	// Raises the flag that a hub's status pipe would raise and runs the discovery at once in the
	// caller. On a dying bus nothing is explored and the flag stays 1.
	void explore()
	{
		hc->bus.needs_explore = 1;
		usb_discover(sc());
	}
	// Ports count from 1 and the array from 0, so port 3 is ports[2]. The handle must have a hub
	// record, so tests check hub before they look below an external hub.
	usbd_device_handle at(usbd_device_handle hub, int port)
	{
		return hub->hub->ports[port - 1].device;
	}
	// Searches everything printed since the last clear. A test clears the console before the step
	// it is interested in, or an older message would answer for a new one.
	bool said(const std::string &s) { return fake::console.find(s) != std::string::npos; }
	// Counts logged requests by type, request and value, where a negative value matches them all.
	// The index is not compared, so the same port request sent for two ports of a hub counts as
	// two.
	static int count(const Device &d, uint8_t type, uint8_t req, int value = -1)
	{
		int n = 0;
		for (const Req &r : d.log)
			if (r.type == type && r.request == req && (value < 0 || r.value == value))
				n++;
		return n;
	}
	// Enumerates dev on port 1 of the root hub.
	usbd_device_handle enumerate(std::shared_ptr<Device> dev, int port = 1)
	{
		plug(*root, port, dev);
		explore();
		// Null when the port ended up without a device, which is what the refusal tests check for.
		return at(roothub(), port);
	}
	// Reads one event from the event node. IO_NDELAY makes an empty queue return an error instead
	// of waiting, so loops can drain the queue until the result is non-zero. Other lengths exist
	// for the refusal checks, which pass a null event.
	int read_event(struct usb_event *ue, size_t len = sizeof(struct usb_event))
	{
		std::vector<char> buf(len);
		struct iovec iov = {buf.data(), len};
		struct uio uio = {&iov, 1, 0, (int)len, UIO_SYSSPACE, UIO_READ, curthread};
		struct cdev *dev = devfs_find("usb");
		int error = dev->si_devsw->d_read(dev, &uio, IO_NDELAY);
		// Copied only after success, so a refused read of an odd length does not touch the
		// caller's event.
		if (error == 0 && ue != nullptr)
			memcpy(ue, buf.data(), sizeof(*ue));
		return error;
	}
	// Empties the queue and returns the types in order. Some tests call it for the emptying alone,
	// to drop the events of the attach.
	std::vector<int> event_types()
	{
		std::vector<int> t;
		struct usb_event ue;
		while (read_event(&ue) == 0)
			t.push_back(ue.ue_type);
		return t;
	}
	// Calls the bus node's ioctl entry directly. It needs an attached bus, and the calling process
	// is that of curthread, which UsbNodes replaces to watch for signals.
	int bus_ioctl(u_long cmd, void *data)
	{
		struct cdev *dev = sc()->sc_usbdev;
		return dev->si_devsw->d_ioctl(dev, cmd, (caddr_t)data, 0, curthread);
	}
};

// ---- transfers ----

// A full-speed device with bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83.
std::shared_ptr<Device> bulk_device()
{
	// The order of the endpoints matters: tests reach 0x81, 0x02 and 0x83 as endpoints[0], [1] and
	// [2] of the interface.
	return make_device(0x1234, 0x0001,
			   {{0, 0, 0xff, 0,
			     {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}, {0x83, UE_INTERRUPT, 8, 10}}}});
}

// Puts the bulk device on port 1 of an attached bus and keeps its device and interface handles.
// Pipes from open() and transfers from xfer() are recorded and released in TearDown, so tests do
// not free them.
class UsbXfer : public Usb {
protected:
	std::shared_ptr<Device> dev = bulk_device();
	usbd_device_handle udev = nullptr;
	usbd_interface_handle iface = nullptr;
	// Closed in TearDown. A test that closes one of these pipes for good must take it out of the
	// list as well.
	std::vector<usbd_pipe_handle> opened;
	std::vector<usbd_xfer_handle> xfers;

	void SetUp() override
	{
		Usb::SetUp();
		ASSERT_EQ(attach(), 0);
		udev = enumerate(dev);
		ASSERT_NE(udev, nullptr);
		ASSERT_EQ(usbd_device2interface_handle(udev, 0, &iface), USBD_NORMAL_COMPLETION);
	}
	void TearDown() override
	{
		// Abort comes before close, because a close with transfers still queued is refused. The
		// transfers are freed after the pipes that may hold them, and both are gone before the
		// base fixture counts what is left.
		for (usbd_pipe_handle p : opened) {
			usbd_abort_pipe(p);
			usbd_close_pipe(p);
		}
		for (usbd_xfer_handle x : xfers)
			usbd_free_xfer(x);
		Usb::TearDown();
	}
	usbd_pipe_handle open(uint8_t ep)
	{
		usbd_pipe_handle p = nullptr;
		EXPECT_EQ(usbd_open_pipe(iface, ep, 0, &p), USBD_NORMAL_COMPLETION);
		opened.push_back(p);
		return p;
	}
	// The transfer belongs to the fixture. One transfer may be set up again and again within a
	// test, but freeing it there would free it twice.
	usbd_xfer_handle xfer()
	{
		usbd_xfer_handle x = usbd_alloc_xfer(udev);
		xfers.push_back(x);
		return x;
	}
};

TEST_F(UsbXfer, ZeroLengthMovesNothingAndShortReadsFollowTheFlag)
{
	usbd_pipe_handle in = open(0x81), out = open(0x02);
	int blocks = usb_mem_free_blocks();
	// The device answers with three bytes whatever length is asked for, so the eight-byte reads
	// below come up short.
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::ok({1, 2, 3}); };
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, out, nullptr, nullptr, 0, USBD_SYNCHRONOUS, 0, nullptr);
	int allocms = hc->allocms;
	EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
	// With no bytes to move, neither automatic nor caller-owned DMA memory may be attached to the
	// transfer, and the free block count and the controller's allocation count stay as they were.
	EXPECT_EQ(x->rqflags & (URQ_AUTO_DMABUF | URQ_DEV_DMABUF), 0);
	EXPECT_EQ(usb_mem_free_blocks(), blocks);
	EXPECT_EQ(hc->allocms, allocms) << "DMA memory for no bytes";

	struct Case {
		uint16_t flags;
		usbd_status want;
	} cases[] = {{0, USBD_SHORT_XFER}, {USBD_SHORT_XFER_OK, USBD_NORMAL_COMPLETION}};
	for (const Case &c : cases) {
		// The filler shows how far the copy goes: bytes 0 to 2 become 1, 2, 3 and byte 3 must
		// still be 0xee. The three bytes are delivered even when the status is USBD_SHORT_XFER.
		uint8_t buf[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
		usbd_setup_xfer(x, in, nullptr, buf, sizeof(buf), c.flags | USBD_SYNCHRONOUS, 0,
				nullptr);
		EXPECT_EQ(usbd_transfer(x), c.want) << c.flags;
		EXPECT_EQ(x->actlen, 3u);
		EXPECT_EQ(buf[0], 1);
		EXPECT_EQ(buf[2], 3);
		EXPECT_EQ(buf[3], 0xee);
		EXPECT_EQ(x->rqflags & URQ_AUTO_DMABUF, 0) << "DMA memory kept";
	}
	// Without copying the bytes stay in the DMA buffer the caller owns.
	uint8_t caller[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
	// Memory allocated this way belongs to the transfer and is kept across it, unlike the
	// automatic memory checked above.
	auto *dma = static_cast<uint8_t *>(usbd_alloc_buffer(x, sizeof(caller)));
	ASSERT_NE(dma, nullptr);
	usbd_setup_xfer(x, in, nullptr, caller, sizeof(caller),
			USBD_NO_COPY | USBD_SHORT_XFER_OK | USBD_SYNCHRONOUS, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(x->actlen, 3u);
	EXPECT_EQ(dma[0], 1);
	EXPECT_EQ(dma[2], 3);
	EXPECT_EQ(caller[0], 0xee);
}

TEST_F(UsbXfer, ActivityHookSeesSubmitThenCompletion)
{
	// Static because this_re goes on pointing at it after the test body has returned, until
	// TearDown restores the old pointer.
	static struct re_info_t rec;
	// Starts from the present record, so that the other fields keep their values and only the LED
	// hook changes. The device was enumerated before the hook went in, so those transfers are not
	// in led_codes.
	rec = this_re != nullptr ? *this_re : re_info_t{};
	rec.usb_led = record_led;
	this_re = &rec;
	usbd_pipe_handle in = open(0x81);
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::ok({1}); };
	uint8_t b[1];
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, in, nullptr, b, 1, USBD_SYNCHRONOUS, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
	// Code 3 comes with the submission and code 2 with the completion, one of each for the one
	// transfer.
	EXPECT_EQ(led_codes, (std::vector<int>{3, 2}));
}

TEST_F(UsbXfer, AControllerClaimingTooMuchIsCutToTheBuffer)
{
	usbd_pipe_handle in = open(0x81);
	dev->data = [](uint8_t, const uint8_t *, uint32_t) {
		Reply r = Reply::ok({7, 7, 7, 7});
		// The reply holds four bytes but reports 4096. If the length were believed, the copy into
		// the four-byte buffer would run 4092 bytes past its end.
		r.actlen = 4096;
		return r;
	};
	std::vector<uint8_t> buf(4);
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, in, nullptr, buf.data(), 4, USBD_SYNCHRONOUS, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(buf[3], 7);
}

// Cancelled and timed-out transfers stop an interface pipe's queue but not
// a default pipe's.
TEST_F(UsbXfer, ErredTransfersStopOnlyInterfacePipes)
{
	for (int defpipe = 0; defpipe < 2; defpipe++) {
		SCOPED_TRACE(defpipe ? "default pipe" : "interface pipe");
		usbd_pipe_handle p = defpipe ? udev->default_pipe : open(0x81);
		// One NAK is handed out and then data. The first transfer stays pending in the controller,
		// and whichever is started next is answered at once with the byte 5.
		int naks = 1;
		dev->data = [&](uint8_t, const uint8_t *, uint32_t) {
			return naks-- > 0 ? Reply::naks() : Reply::ok({5});
		};
		dev->control = [&](const Req &r, const uint8_t *) -> std::optional<Reply> {
			// Only the test's own request is answered here. For the rest an empty optional leaves
			// the reply to the fake device.
			if (r.request != 0x42)
				return std::nullopt;
			return naks-- > 0 ? Reply::naks() : Reply::ok({5});
		};
		uint8_t b1[1], b2[1], b3[1];
		usb_device_request_t req = {UT_READ | UT_CLASS | UT_DEVICE, 0x42, {0, 0}, {0, 0}, {1, 0}};
		usbd_xfer_handle x1 = xfer(), x2 = xfer(), x3 = xfer();
		// All three transfers are set up alike. The default pipe needs its own set-up call because
		// its transfers carry a request.
		for (auto [x, b] : {std::pair{x1, b1}, {x2, b2}, {x3, b3}}) {
			if (defpipe)
				usbd_setup_default_xfer(x, udev, nullptr, 0, &req, b, 1, 0, nullptr);
			else
				usbd_setup_xfer(x, p, nullptr, b, 1, 0, 0, nullptr);
		}
		EXPECT_EQ(usbd_transfer(x1), USBD_IN_PROGRESS);
		// Queued behind the first one, which still occupies the pipe, and so not yet given to the
		// controller.
		EXPECT_EQ(usbd_transfer(x2), USBD_IN_PROGRESS);
		int starts = hc->starts;
		// The first one times out in the controller.
		hc->forget(x1);
		// Plays the part of a controller reporting a time-out: the status is written first and
		// then the completion is run, which reads it.
		x1->status = USBD_TIMEOUT;
		usb_transfer_complete(x1);
		EXPECT_TRUE(x1->done);
		if (defpipe) {
			// On the default pipe the next transfer starts from within that completion. Device
			// requests share this pipe, and one lost request must not hold up those behind it.
			EXPECT_EQ(hc->starts, starts + 1);
			EXPECT_TRUE(x2->done);
			EXPECT_EQ(x2->status, USBD_NORMAL_COMPLETION);
			continue;
		}
		// An interface pipe stands still instead, with running at 0 and the second transfer still
		// queued, which leaves its driver the chance to clear the error first.
		EXPECT_EQ(hc->starts, starts) << "next started after a time-out";
		EXPECT_FALSE(x2->done);
		EXPECT_EQ(p->running, 0);
		// The next submission starts the queue again, from its head.
		EXPECT_EQ(usbd_transfer(x3), USBD_IN_PROGRESS);
		// Submitting the third transfer restarted the pipe. The second went first and, with the
		// NAK used up, both completed during that one call.
		EXPECT_TRUE(x2->done);
		EXPECT_TRUE(x3->done);
		EXPECT_EQ(x2->status, USBD_NORMAL_COMPLETION);
	}
	dev->control = nullptr;
}

TEST_F(UsbXfer, RepeatPipesCallBackBeforeDoneAndKeepTheirTransfer)
{
	// Static, since the recording callbacks are plain function pointers and cannot capture a
	// local.
	static std::vector<std::string> order;
	order.clear();
	// A copy of the controller's pipe methods in which only done is replaced. It is put on the
	// pipe after the open and taken off before the close, so both of those run with the real
	// table.
	struct usbd_pipe_methods m = *Controller::pipe_methods();
	m.done = [](usbd_xfer_handle) { order.push_back("done"); };
	auto cb = [](usbd_xfer_handle, usbd_private_handle, usbd_status s) {
		order.push_back(std::string("cb ") + usbd_errstr(s));
	};
	// A NAK keeps the interrupt transfer pending in the controller, where fire() can complete it
	// with chosen bytes.
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::naks(); };
	uint8_t buf[8];
	usbd_pipe_handle ip = nullptr;
	ASSERT_EQ(usbd_open_pipe_intr(iface, 0x83, USBD_SHORT_XFER_OK, &ip, nullptr, buf,
				      sizeof(buf), cb, 10),
		  USBD_NORMAL_COMPLETION);
	ip->methods = &m;
	usbd_xfer_handle x = ip->intrxfer;
	ASSERT_TRUE(hc->fire(x, {1, 2}));
	ASSERT_TRUE(hc->fire(x, {3}));
	// For a completion on a repeating pipe the callback runs first and done after it. The driver
	// must be able to read the data before the transfer is made ready for the next round.
	EXPECT_EQ(order, (std::vector<std::string>{"cb NORMAL_COMPLETION", "done",
						   "cb NORMAL_COMPLETION", "done"}));
	EXPECT_EQ(buf[0], 3);
	EXPECT_EQ(STAILQ_FIRST(&ip->queue), x) << "a repeating transfer stays queued";
	// An exclusive opener is refused while it is open.
	usbd_pipe_handle again = nullptr;
	EXPECT_EQ(usbd_open_pipe(iface, 0x83, USBD_EXCLUSIVE_USE, &again), USBD_IN_USE);
	order.clear();
	usbd_abort_pipe(ip);
	// On an abort the order turns round: done comes first, then the callback with the cancelled
	// status.
	EXPECT_EQ(order, (std::vector<std::string>{"done", "cb CANCELLED"}));
	ip->methods = Controller::pipe_methods();
	EXPECT_EQ(usbd_close_pipe(ip), USBD_NORMAL_COMPLETION);
	// The transfer that the interrupt open allocated went with the pipe, so the test has nothing
	// of its own to free.
	EXPECT_EQ(hc->live_xfers, 1) << "only the fixture's default-pipe transfers remain";
}

TEST_F(UsbXfer, ClosingAPipeWithQueuedTransfersIsRefusedAndOpensCount)
{
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::naks(); };
	// Opening an endpoint twice gives two separate pipes that share one endpoint record, whose
	// count is then 2.
	usbd_pipe_handle a = open(0x81), b = open(0x81);
	EXPECT_NE(a, b);
	EXPECT_EQ(a->endpoint->refcnt, 2);
	usbd_pipe_handle ex = nullptr;
	// Exclusive use is refused for an endpoint that is already open, even though the earlier opens
	// were shared. Endpoint 0x05, which the interface does not have, gives a bad address instead.
	EXPECT_EQ(usbd_open_pipe(iface, 0x81, USBD_EXCLUSIVE_USE, &ex), USBD_IN_USE);
	EXPECT_EQ(usbd_open_pipe(iface, 0x05, 0, &ex), USBD_BAD_ADDRESS);
	uint8_t buf[1];
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, a, nullptr, buf, 1, 0, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	a->refcnt++; // a second holder
	int closes = hc->closes;
	// With two holders the first close just drops a reference. The second would be the last, but
	// it finds the queued transfer and is refused before the controller's close is called.
	EXPECT_EQ(usbd_close_pipe(a), USBD_NORMAL_COMPLETION) << "only a reference dropped";
	EXPECT_EQ(usbd_close_pipe(a), USBD_PENDING_REQUESTS);
	EXPECT_EQ(hc->closes, closes);
	usbd_abort_pipe(a);
	EXPECT_EQ(x->status, USBD_CANCELLED);
	// Put back to one holder, so that the next close is again the last one and, with the queue now
	// empty, goes through.
	a->refcnt = 1;
	EXPECT_EQ(usbd_close_pipe(a), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(hc->closes, closes + 1) << "the controller's close";
	// Pipe a was opened first and is closed now. Left in the list, TearDown would abort and close
	// it a second time.
	opened.erase(opened.begin());
	EXPECT_EQ(b->endpoint->refcnt, 1);
	// Submissions during an abort are refused.
	b->aborting = 1;
	usbd_setup_xfer(x, b, nullptr, buf, 1, 0, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_CANCELLED);
	// Cleared again so that the pipe is in its ordinary state when TearDown aborts and closes it.
	b->aborting = 0;
}

TEST_F(UsbXfer, AStalledRequestChecksAndClearsTheHalt)
{
	// The first round has the device report a halted endpoint, the second an endpoint that is not
	// halted. The clear request must follow in the first round only.
	for (uint16_t halted : {1, 0}) {
		dev->log.clear();
		dev->ep_halt = halted;
		dev->control = [](const Req &r, const uint8_t *) -> std::optional<Reply> {
			if (r.request == 0x77)
				return Reply::stall();
			return std::nullopt;
		};
		usb_device_request_t req = {UT_WRITE | UT_CLASS | UT_DEVICE, 0x77, {0, 0}, {0, 0}, {0, 0}};
		EXPECT_EQ(usbd_do_request(udev, &req, nullptr), USBD_STALLED);
		ASSERT_GE(dev->log.size(), 2u);
		// Entry 0 is the stalled request itself. Entry 1 asks for the status of endpoint 0: type
		// 0x82 is a standard read addressed to an endpoint, and two bytes come back.
		const Req &gs = dev->log[1];
		EXPECT_EQ(gs.type, 0x82);
		EXPECT_EQ(gs.request, UR_GET_STATUS);
		EXPECT_EQ(gs.value, 0);
		EXPECT_EQ(gs.index, 0);
		EXPECT_EQ(gs.length, 2);
		EXPECT_EQ(count(*dev, 0x02, UR_CLEAR_FEATURE), halted ? 1 : 0);
		if (halted) {
			ASSERT_GE(dev->log.size(), 3u);
			// Type 0x02 is the matching write to an endpoint. The halt feature is cleared on index
			// 0, the default pipe's endpoint, and no data follow.
			const Req &cf = dev->log[2];
			EXPECT_EQ(cf.type, 0x02);
			EXPECT_EQ(cf.request, UR_CLEAR_FEATURE);
			EXPECT_EQ(cf.value, UF_ENDPOINT_HALT);
			EXPECT_EQ(cf.index, 0);
			EXPECT_EQ(cf.length, 0);
		}
	}
	dev->control = nullptr;
}

TEST_F(UsbXfer, PolledSynchronousTransferLeftUnfinishedStopsTheSystem)
{
	usbd_pipe_handle in = open(0x81);
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::naks(); };
	uint8_t b[1];
	usbd_xfer_handle x = xfer();
	// No time-out is set here, so against a device that only NAKs this transfer cannot end by
	// itself.
	usbd_setup_xfer(x, in, nullptr, b, 1, USBD_SYNCHRONOUS, 0, nullptr);
	hc->bus.use_polling++;
	// The fake kernel turns a panic into this exception. Polling waits without sleeping, and a
	// synchronous transfer still in progress afterwards has no valid result to return.
	EXPECT_THROW(usbd_transfer(x), fake::Panic);
	// Taken back by hand, since the exception left usbd_transfer() early. The transfer is still
	// queued too, hence the abort before it is set up again.
	hc->bus.use_polling--;
	// With a time-out the NAKing transfer ends as TIMEOUT.
	usbd_abort_pipe(in);
	usbd_setup_xfer(x, in, nullptr, b, 1, USBD_SYNCHRONOUS, 100, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_TIMEOUT);
}

TEST_F(UsbXfer, BlockingBulkTransfersAndTheirStallClear)
{
	usbd_pipe_handle in = open(0x81);
	int calls = 0;
	dev->data = [&](uint8_t, const uint8_t *, uint32_t) {
		// The first transfer gets two bytes and the later ones a stall, which gives a success and
		// then a failure on one pipe.
		return ++calls == 1 ? Reply::ok({9, 8}) : Reply::stall();
	};
	uint8_t buf[4];
	// Both ways: on entry the size of the buffer, on return the number of bytes moved. Here 4
	// becomes 2, and after the stall 4 becomes 0, so it is set again before the second call.
	uint32_t size = sizeof(buf);
	usbd_xfer_handle x = xfer();
	EXPECT_EQ(usbd_bulk_transfer(x, in, USBD_SHORT_XFER_OK, 1000, buf, &size, "ubt"),
		  USBD_NORMAL_COMPLETION);
	EXPECT_EQ(size, 2u);
	EXPECT_EQ(buf[1], 8);
	dev->log.clear();
	size = sizeof(buf);
	EXPECT_EQ(usbd_intr_transfer(x, in, 0, 1000, buf, &size, "uit"), USBD_STALLED);
	EXPECT_EQ(size, 0u);
	// The endpoint's halt is cleared on the device.
	ASSERT_EQ(dev->log.size(), 1u);
	// One request went out and it is the clear itself. Unlike a stall on the default pipe, no
	// status is asked for first. Index 0x81 names the endpoint with its direction bit.
	EXPECT_EQ(dev->log[0].type, UT_WRITE_ENDPOINT);
	EXPECT_EQ(dev->log[0].index, 0x81);
}

// Clearing a stall resets the pipe's toggle before the device is told, in
// both forms: the device starts its endpoint again at DATA0.
TEST_F(UsbXfer, ClearingAStallResetsTheToggleFirst)
{
	usbd_pipe_handle in = open(0x81);
	for (int async = 0; async < 2; async++) {
		SCOPED_TRACE(async ? "async" : "sync");
		// Both sides start out of step, with DATA1 remembered for the endpoint on the host and a
		// halt on the device, so that a call which did nothing would be noticed.
		in->endpoint->savedtoggle = 1;
		dev->ep_halt = 1;
		dev->log.clear();
		EXPECT_EQ(async ? usbd_clear_endpoint_stall_async(in) : usbd_clear_endpoint_stall(in),
			  USBD_NORMAL_COMPLETION);
		EXPECT_EQ(in->endpoint->savedtoggle, 0);
		ASSERT_EQ(dev->log.size(), 1u);
		EXPECT_EQ(dev->log[0].type, UT_WRITE_ENDPOINT);
		EXPECT_EQ(dev->log[0].request, UR_CLEAR_FEATURE);
		EXPECT_EQ(dev->log[0].value, UF_ENDPOINT_HALT);
		EXPECT_EQ(dev->log[0].index, 0x81);
		EXPECT_EQ(dev->ep_halt, 0);
	}
}

// Refused submissions leave nothing allocated (the fixture checks that no
// transfer is left behind) and a start error stops the pipe.
TEST_F(UsbXfer, RefusedSubmissionsFreeWhatTheyTook)
{
	hc->fail_allocm = true;
	uint8_t b[4];
	// The fields are little-endian byte pairs: value {0, 1} is 0x0100, the device descriptor, and
	// length {4, 0} is 4.
	usb_device_request_t req = {UT_READ_DEVICE, UR_GET_DESCRIPTOR, {0, 1}, {0, 0}, {4, 0}};
	EXPECT_EQ(usbd_do_request_async(udev, &req, b), USBD_NOMEM);
	usbd_pipe_handle ip = nullptr;
	EXPECT_EQ(usbd_open_pipe_intr(iface, 0x83, 0, &ip, nullptr, b, sizeof(b), nullptr, 10),
		  USBD_NOMEM);
	// A failed open leaves the caller's handle null, and the endpoint must not count as open.
	// Otherwise a later exclusive open or a change of setting would be refused.
	EXPECT_EQ(ip, nullptr);
	usbd_interface_handle i0 = iface;
	EXPECT_EQ(i0->endpoints[2].refcnt, 0) << "the interrupt pipe stays open";
	EXPECT_TRUE(LIST_EMPTY(&i0->pipes));
	hc->fail_allocm = false;

	// A transfer the controller refuses gives back the DMA memory taken
	// for it; one with memory of its own keeps that.
	usbd_pipe_handle in = open(0x81);
	// Only the transfer method refuses. The opening has already gone through the real table, and
	// DMA memory is obtained before the method is called.
	struct usbd_pipe_methods refuse = *Controller::pipe_methods();
	refuse.transfer = [](usbd_xfer_handle) { return USBD_IOERROR; };
	in->methods = &refuse;
	usbd_xfer_handle r = xfer();
	usbd_setup_xfer(r, in, nullptr, b, sizeof(b), 0, 0, nullptr);
	// Both counters must move by exactly one: the memory taken for the refused transfer is given
	// back in the same call, and its flag is cleared.
	int allocms = hc->allocms, freems = hc->freems;
	EXPECT_EQ(usbd_transfer(r), USBD_IOERROR);
	EXPECT_EQ(hc->allocms, allocms + 1);
	EXPECT_EQ(hc->freems, freems + 1);
	EXPECT_EQ(r->rqflags & URQ_AUTO_DMABUF, 0);
	// Now the transfer has memory of its own. The same refusal must free nothing and must leave
	// URQ_DEV_DMABUF set, as the caller still uses that buffer.
	ASSERT_NE(usbd_alloc_buffer(r, sizeof(b)), nullptr);
	freems = hc->freems;
	EXPECT_EQ(usbd_transfer(r), USBD_IOERROR);
	EXPECT_EQ(hc->freems, freems);
	EXPECT_NE(r->rqflags & URQ_DEV_DMABUF, 0);
	// The replacement table is a local, so the pipe goes back to the controller's table before the
	// body ends.
	in->methods = Controller::pipe_methods();

	// A start that fails is reported and the pipe no longer runs.
	struct usbd_pipe_methods m = *Controller::pipe_methods();
	m.start = [](usbd_xfer_handle) { return USBD_IOERROR; };
	in->methods = &m;
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, in, nullptr, nullptr, 0, 0, 0, nullptr);
	fake::console.clear();
	// The queue is put together by hand so that usbd_start_next() can be called directly, without
	// a submission around it.
	in->running = 1;
	STAILQ_INSERT_TAIL(&in->queue, x, next);
	usbd_start_next(in);
	// The message carries the status as a number, where 13 is USBD_IOERROR.
	EXPECT_TRUE(said("usbd_start_next: error=13\n"));
	EXPECT_EQ(in->running, 0);
	// A failed start leaves the transfer at the head of the queue. It was inserted by hand and is
	// removed by hand, so that TearDown finds the pipe empty.
	STAILQ_REMOVE_HEAD(&in->queue, next);
	in->methods = Controller::pipe_methods();
}

// While the bus is polled a completion clears the pipe's running flag, and
// turning polling on runs the soft interrupt once.
TEST_F(UsbXfer, PollingClearsRunningAndRunsTheSoftInterrupt)
{
	static int softs;
	softs = 0;
	// A copy of the bus methods with the soft interrupt counted. The counter is static because the
	// function cannot capture, and the saved table goes back at the end, as this copy is a local.
	struct usbd_bus_methods bm = *hc->bus.methods;
	bm.soft_intr = [](void *) { softs++; };
	const struct usbd_bus_methods *saved = hc->bus.methods;
	hc->bus.methods = &bm;
	usbd_set_polling(udev, 1);
	EXPECT_EQ(softs, 1);
	usbd_set_polling(udev, 1);
	EXPECT_EQ(softs, 2);
	// Polling nests. Two calls turn it on and the first call to turn it off still leaves one
	// holder, so the soft interrupt runs a third time. The second one ends polling and adds
	// nothing.
	usbd_set_polling(udev, 0);
	EXPECT_EQ(softs, 3) << "still polled";
	usbd_set_polling(udev, 0);
	EXPECT_EQ(softs, 3) << "no longer polled";

	// A repeating pipe keeps its head; its running flag is what polling resets.
	usbd_pipe_handle in = open(0x81);
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, in, nullptr, nullptr, 0, 0, 0, nullptr);
	// With repeat set the completion leaves the transfer at the head of the queue, so the check on
	// running does not depend on an emptied queue.
	in->repeat = 1;
	in->running = 1;
	STAILQ_INSERT_TAIL(&in->queue, x, next);
	hc->bus.use_polling = 1;
	x->status = USBD_NORMAL_COMPLETION;
	usb_transfer_complete(x);
	EXPECT_EQ(in->running, 0);
	hc->bus.use_polling = 0;
	// The flag and the queue entry were set by hand. They are undone so that TearDown meets an
	// ordinary, empty pipe.
	in->repeat = 0;
	STAILQ_REMOVE_HEAD(&in->queue, next);
	hc->bus.methods = saved;
}

TEST_F(UsbXfer, DescriptorLookupsAndTheirRefusals)
{
	// An endpoint record without its descriptor is an I/O error.
	usb_endpoint_descriptor_t *saved = iface->endpoints[0].edesc;
	// The damaged record is the first one, while endpoint 0x02 is the second. The open looks
	// through the records in order and must stop with an error at the missing descriptor instead
	// of reading through it.
	iface->endpoints[0].edesc = nullptr;
	usbd_pipe_handle p = nullptr;
	EXPECT_EQ(usbd_open_pipe(iface, 0x02, 0, &p), USBD_IOERROR);
	iface->endpoints[0].edesc = saved;

	EXPECT_EQ(usbd_interface2endpoint_descriptor(iface, 2)->bEndpointAddress, 0x83);
	EXPECT_EQ(usbd_interface2endpoint_descriptor(iface, 3), nullptr);
	EXPECT_EQ(usbd_get_endpoint_descriptor(iface, 0x02), iface->endpoints[1].edesc);
	// The direction bit is part of the address, so 0x82 does not find the OUT endpoint 0x02. Index
	// 3 fails above because the interface has indexes 0 to 2.
	EXPECT_EQ(usbd_get_endpoint_descriptor(iface, 0x82), nullptr);

	// A configuration descriptor read that answers with another type.
	dev->control = [](const Req &r, const uint8_t *) -> std::optional<Reply> {
		// The high byte of the value names the descriptor type. The reply has the right length but
		// says it is a device descriptor, and the read must reject it on that byte.
		if (r.request == UR_GET_DESCRIPTOR && (r.value >> 8) == UDESC_CONFIG)
			return Reply::ok({9, UDESC_DEVICE, 32, 0, 1, 1, 0, 0x80, 50});
		return std::nullopt;
	};
	usb_config_descriptor_t cd;
	EXPECT_EQ(usbd_get_config_desc(udev, 0, &cd), USBD_INVAL);
	dev->control = nullptr;
	EXPECT_EQ(usbd_get_config_desc(udev, 0, &cd), USBD_NORMAL_COMPLETION);

	// Set-up clears what an earlier control request left; no buffer of
	// its own means none to hand out.
	usbd_xfer_handle x = xfer();
	usb_device_request_t req = {UT_READ_DEVICE, UR_GET_STATUS, {0, 0}, {0, 0}, {2, 0}};
	uint8_t st[2];
	usbd_setup_default_xfer(x, udev, nullptr, 0, &req, st, 2, 0, nullptr);
	EXPECT_EQ(x->rqflags & URQ_REQUEST, URQ_REQUEST);
	// The same transfer, used before for a control request, is set up for a bulk pipe. A request
	// flag left standing would mark it as a control transfer with a stale request.
	usbd_setup_xfer(x, open(0x81), nullptr, st, 2, 0, 0, nullptr);
	EXPECT_EQ(x->rqflags & URQ_REQUEST, 0);
	EXPECT_EQ(usbd_get_buffer(x), nullptr);
	void *b = usbd_alloc_buffer(x, 64);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(usbd_get_buffer(x), b);
	usbd_free_buffer(x);
	EXPECT_EQ(usbd_get_buffer(x), nullptr);
}

// The iterator's ends: a set that ends exactly, one with a few stray bytes,
// one whose last descriptor reaches one byte past wTotalLength.
TEST(UsbDescIter, EndsAndBrokenDescriptors)
{
	// The first set is 9 + 4 = 13 bytes and yields both descriptors. The second claims 5 with 4
	// left and the fourth claims 0, which would never advance. In the third, 3 bytes are left and
	// are refused although their length byte says 3. All but the first yield just the 9-byte
	// header.
	struct Case {
		std::vector<uint8_t> bytes; // wTotalLength is the size
		int yields;
		const char *msg;
	} cases[] = {
	    {{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 4, 0x24, 1, 0}, 2, nullptr},
	    {{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 5, 0x24, 1, 0}, 1, "descriptor length too large"},
	    {{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 3, 0x24, 1}, 1, "bad descriptor"},
	    {{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 0, 0x24, 1, 0}, 1, "descriptor length = 0"},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.bytes.size());
		// Only the low byte of the total is written. That is enough, since the sets are far below
		// 256 bytes.
		c.bytes[2] = (uint8_t)c.bytes.size();
		struct usbd_device d = {};
		d.cdesc = reinterpret_cast<usb_config_descriptor_t *>(c.bytes.data());
		struct usbd_desc_iter it;
		usb_desc_iter_init(&d, &it);
		fake::console.clear();
		int n = 0;
		while (usb_desc_iter_next(&it) != nullptr)
			n++;
		EXPECT_EQ(n, c.yields);
		if (c.msg == nullptr)
			EXPECT_EQ(fake::console, "");
		else
			EXPECT_EQ(fake::console, std::string("usb_desc_iter_next: ") + c.msg + "\n");
	}
	fake::console.clear();
}

// Cold or polled delays spin one millisecond more than asked.
TEST(UsbDelay, ColdDelaysSpin)
{
	int saved = cold;
	cold = 1;
	// The bus is zeroed and so not polled, which leaves cold as the reason for the delay to spin.
	struct usbd_bus bus = {};
	uint64_t t0 = fake::delayed_us;
	usb_delay_ms(&bus, 10);
	// Ten milliseconds asked for and one more added: 11 * 1000 us.
	EXPECT_EQ(fake::delayed_us - t0, 11000u);
	cold = saved;
}

TEST(UsbRatecheck, OncePerSecond)
{
	int32_t saved = time_second;
	time_second = 100;
	// A value that no current second equals, so the first call passes and stores 100. A second
	// call within second 100 is refused, and at 101 the next one passes.
	int last = -1;
	EXPECT_EQ(usbd_ratecheck(&last), 1);
	EXPECT_EQ(last, 100);
	EXPECT_EQ(usbd_ratecheck(&last), 0);
	time_second = 101;
	EXPECT_EQ(usbd_ratecheck(&last), 1);
	time_second = saved;
}

TEST_F(UsbXfer, AlternateSettings)
{
	// Interface 0 has two settings with different endpoints, interface 1 has one setting and none.
	// That is three interface descriptors for two interfaces.
	auto alt = make_device(0x1234, 0x0050,
			       {{0, 0, 0xff, 0, {{0x81, UE_BULK, 64, 0}}},
				{0, 1, 0xff, 0, {{0x82, UE_ISOCHRONOUS, 512, 1}, {0x03, UE_BULK, 64, 0}}},
				{1, 0, 0xfe, 0, {}}});
	// On port 2, because the fixture's own device holds port 1.
	usbd_device_handle d = enumerate(alt, 2);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(usbd_get_no_alts(d->cdesc, 0), 2);
	EXPECT_EQ(usbd_get_no_alts(d->cdesc, 1), 1);
	// The arguments are interface, setting and endpoint index. Setting 1 of interface 0 has
	// indexes 0 and 1, so index 2 finds nothing.
	EXPECT_EQ(usbd_find_edesc(d->cdesc, 0, 1, 1)->bEndpointAddress, 0x03);
	EXPECT_EQ(usbd_find_edesc(d->cdesc, 0, 1, 2), nullptr);
	EXPECT_EQ(usbd_find_idesc(d->cdesc, 1, 0)->bInterfaceClass, 0xfe);
	usbd_interface_handle i0 = &d->ifaces[0];
	usbd_pipe_handle p;
	ASSERT_EQ(usbd_open_pipe(i0, 0x81, 0, &p), USBD_NORMAL_COMPLETION);
	// A change of setting replaces the endpoint records, which an open pipe still points to. It is
	// refused until the pipe is closed.
	EXPECT_EQ(usbd_set_interface(i0, 1), USBD_IN_USE);
	EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
	alt->log.clear();
	ASSERT_EQ(usbd_set_interface(i0, 1), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(i0->idesc->bAlternateSetting, 1);
	EXPECT_EQ(usbd_get_endpoint_descriptor(i0, 0x82)->bmAttributes, UE_ISOCHRONOUS);
	// The endpoints of setting 0 are gone together with it. Only those of the setting in force can
	// be looked up.
	EXPECT_EQ(usbd_get_endpoint_descriptor(i0, 0x81), nullptr);
	ASSERT_EQ(alt->log.size(), 1u);
	EXPECT_EQ(alt->log[0].type, UT_WRITE_INTERFACE);
	EXPECT_EQ(alt->log[0].request, UR_SET_INTERFACE);
	EXPECT_EQ(alt->log[0].value, 1);
	// No such setting: the old one stays.
	EXPECT_EQ(usbd_set_interface(i0, 5), USBD_INVAL);
	// The refused change must leave the interface usable: it is still in setting 1 and endpoint
	// index 1 is still 0x03.
	EXPECT_EQ(i0->altindex, 1);
	EXPECT_EQ(usbd_interface2endpoint_descriptor(i0, 1)->bEndpointAddress, 0x03);
	const usb_descriptor_t *ed = usb_find_desc(d, UDESC_ENDPOINT, -1);
	ASSERT_NE(ed, nullptr);
	uint8_t n = 0;
	EXPECT_EQ(usbd_interface_count(d, &n), USBD_NORMAL_COMPLETION);
	// Interfaces are counted, not settings, so the answer is 2 and the highest valid index is 1.
	EXPECT_EQ(n, 2);
	usbd_interface_handle ih;
	EXPECT_EQ(usbd_device2interface_handle(d, 2, &ih), USBD_INVAL);
}

TEST_F(UsbXfer, TasksRunOnceInOrder)
{
	static std::vector<int> ran;
	ran.clear();
	struct usb_task a, b;
	// The arguments are allocated here and stay with the test. The task queue just passes the
	// pointer on, so they are deleted at the end.
	usb_init_task(&a, [](void *arg) { ran.push_back(*(int *)arg); }, new int(1));
	usb_init_task(&b, [](void *arg) { ran.push_back(*(int *)arg); }, new int(2));
	usb_add_task(udev, &a);
	usb_add_task(udev, &b);
	usb_add_task(udev, &a); // already queued
	usb_rem_task(udev, &b);
	EXPECT_FALSE(b.onqueue);
	while (usb_run_task())
		;
	// Task a was added twice but ran once, and b was taken off before the queue was run.
	EXPECT_EQ(ran, (std::vector<int>{1}));
	EXPECT_FALSE(a.onqueue);
	delete (int *)a.arg;
	delete (int *)b.arg;
}

TEST(UsbErrstr, NamesAndNumbers)
{
	EXPECT_STREQ(usbd_errstr(USBD_NORMAL_COMPLETION), "NORMAL_COMPLETION");
	EXPECT_STREQ(usbd_errstr(USBD_INTERRUPTED), "INTERRUPTED");
	EXPECT_STREQ(usbd_errstr((usbd_status)19), "19");
	// The number is cut to four digits, so 100000 reads 1000. The text is meant for messages, and
	// a larger number cannot be told from it.
	EXPECT_STREQ(usbd_errstr((usbd_status)100000), "1000");
}

TEST(UsbMatch, VendorAndAnyProduct)
{
	struct E {
		uint16_t v, p;
		int tag;
	} tbl[] = {{1, 2, 0}, {3, 0xffff, 1}, {3, 4, 2}};
	auto *e = static_cast<const E *>(usb_match_device(tbl, 3, sizeof(E), 3, 4));
	ASSERT_NE(e, nullptr);
	// The table is searched from the front. For vendor 3 and product 4 the entry with product
	// 0xffff comes first and wins over the exact one behind it, so special entries belong before
	// general ones.
	EXPECT_EQ(e->tag, 1);
	EXPECT_EQ(usb_match_device(tbl, 3, sizeof(E), 1, 3), nullptr);
}

// ---- DMA memory ----

TEST(UsbMem, WholeBlocksAndFragments)
{
	kfix::enter();
	busdma_host_init();
	fake::physmem.active = true;
	usb_dma_t a, b, c;
	// Fragments end at 64 bytes. One byte more takes a whole block, whose length is then the full
	// 4096 and not the 65 asked for.
	ASSERT_EQ(usb_allocmem(nullptr, 65, 0, &a), 0);
	EXPECT_TRUE(a.block->fullblock);
	EXPECT_EQ(a.len, 4096u);
	EXPECT_EQ(a.offs, 0u);
	ASSERT_EQ(usb_allocmem(nullptr, 64, 64, &b), 0);
	EXPECT_FALSE(b.block->fullblock);
	EXPECT_EQ(b.len, 64u);
	EXPECT_EQ(b.offs % 64, 0u);
	EXPECT_EQ((uintptr_t)KERNADDR(&b) % 64, 0u);
	ASSERT_EQ(usb_allocmem(nullptr, 8, 128, &c), 0) << "alignment above 64 takes a block";
	EXPECT_TRUE(c.block->fullblock);
	int before = usb_mem_free_blocks();
	struct usb_dma_block *blk = a.block;
	usb_freemem(nullptr, &a);
	// A freed whole block is not returned to the system but joins the free blocks, where the next
	// request can find it.
	EXPECT_EQ(usb_mem_free_blocks(), before + 1);
	// Reused for a request that fits and is not under half its size.
	ASSERT_EQ(usb_allocmem(nullptr, 3000, 0, &a), 0);
	// 3000 bytes fit in the free 4096-byte block and are more than half of it, 2048, so the block
	// is used again.
	EXPECT_EQ(a.block, blk);
	void *frag = KERNADDR(&b);
	usb_freemem(nullptr, &b);
	ASSERT_EQ(usb_allocmem(nullptr, 1, 0, &b), 0);
	EXPECT_EQ(KERNADDR(&b), frag) << "the freed fragment comes back first";
	// One byte was asked for, but a fragment has 64 bytes. Writing them all before the frees shows
	// that the memory is really there.
	memset(KERNADDR(&b), 0xa5, 64);
	usb_freemem(nullptr, &a);
	usb_freemem(nullptr, &b);
	usb_freemem(nullptr, &c);
	fake::physmem.clear();
	kfix::leave();
}

// ---- enumeration ----

TEST_F(Usb, RootHubAndADeviceEnumerate)
{
	ASSERT_EQ(attach(), 0);
	EXPECT_TRUE(said("usb0: USB revision 1.1\n"));
	ASSERT_NE(roothub(), nullptr);
	EXPECT_EQ(roothub()->address, 1);
	EXPECT_EQ(roothub()->speed, USB_SPEED_FULL);
	EXPECT_TRUE(said("4 ports with 4 removable, self powered"));
	// The root hub is explored by the cold-start step.
	plug(*root, 2, make_device(0x1234, 0x0002));
	usb_run_cold_explore();
	usbd_device_handle d = at(roothub(), 2);
	ASSERT_NE(d, nullptr);
	// Addresses are given out from the lowest free one. The root hub has 1, so the first device
	// gets 2, and the bus keeps its handle in devices[2].
	EXPECT_EQ(d->address, 2);
	EXPECT_EQ(hc->bus.devices[2], d);
	EXPECT_EQ(d->depth, 1);
	EXPECT_NE(d->cookie, roothub()->cookie);
	EXPECT_EQ(d->power, 100);
	EXPECT_EQ(UGETW(d->def_ep_desc.wMaxPacketSize), 8);
	// The fake device's own view: the address did arrive there and was not just recorded by the
	// host.
	EXPECT_EQ(root->ports[1].dev->address, 2);
	// Unplugged: the device goes, its address is free again.
	unplug(*root, 2);
	explore();
	EXPECT_EQ(at(roothub(), 2), nullptr);
	EXPECT_EQ(hc->bus.devices[2], nullptr);
	EXPECT_TRUE(said("unknown: at uhub0 port 2 (addr 2) disconnected\n")) << fake::console;
}

TEST_F(Usb, TheRevisionChoosesTheRootSpeed)
{
	struct Case {
		int rev;
		int err, speed;
		const char *text;
	} cases[] = {{USBREV_1_0, 0, USB_SPEED_FULL, "USB revision 1.0\n"},
		     {USBREV_2_0, 0, USB_SPEED_HIGH, "USB revision 2.0\n"},
		     {USBREV_PRE_1_0, ENXIO, 0, "USB revision pre 1.0, not supported\n"},
		     {USBREV_UNKNOWN, ENXIO, 0, "USB revision unknown, not supported\n"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		fake::console.clear();
		// The hub is built anew for each revision, so that its speed agrees with the controller,
		// and this comes before attach(), which hands it over.
		root = make_hub(2, c.rev == USBREV_2_0 ? USB_SPEED_HIGH : USB_SPEED_FULL);
		EXPECT_EQ(attach(c.rev), c.err);
		EXPECT_TRUE(said(c.text)) << fake::console;
		if (c.err == 0) {
			EXPECT_EQ(roothub()->speed, c.speed);
			EXPECT_EQ(device_detach(usbdev), 0);
		}
		device_delete_child(root_bus, hcdev);
		// The tree was deleted here, so the pointers are cleared for the next round and for
		// TearDown.
		hcdev = usbdev = nullptr;
	}
}

// While cold a full-speed bus waits for the cold-start step, which
// explores it polled; a high-speed bus explores its root hub at attach.
// Discovery does nothing on a dying bus.
TEST_F(Usb, ColdExplorationIsPolledAndDiscoveryStopsWhenDying)
{
	for (int rev : {USBREV_1_1, USBREV_2_0}) {
		SCOPED_TRACE(rev);
		root = make_hub(2, rev == USBREV_2_0 ? USB_SPEED_HIGH : USB_SPEED_FULL);
		plug(*root, 1, make_device(0x1234, 0x0050,
					   {{0, 0, 0xff, 0, {}}},
					   rev == USBREV_2_0 ? USB_SPEED_HIGH : USB_SPEED_FULL));
		ASSERT_EQ(attach(rev), 0);
		EXPECT_EQ(at(roothub(), 1) != nullptr, rev == USBREV_2_0);
		// Holds what the replaced explore method saw. It and the real method are static because
		// the replacement is a plain function pointer. A value of -1 means that the method was not
		// called.
		static int polled;
		polled = -1;
		static usbd_status (*real)(usbd_device_handle);
		real = roothub()->hub->explore;
		roothub()->hub->explore = [](usbd_device_handle d) {
			polled = d->bus->use_polling;
			return real(d);
		};
		usb_run_cold_explore();
		// At full speed the cold step explores with the bus polled once. At high speed the attach
		// has already explored, so the step does not call the method again and the value stays -1.
		EXPECT_EQ(polled, rev == USBREV_2_0 ? -1 : 1);
		EXPECT_EQ(hc->bus.use_polling, 0);
		ASSERT_NE(at(roothub(), 1), nullptr);
		sc()->sc_dying = 1;
		polled = -1;
		explore();
		EXPECT_EQ(polled, -1);
		// The flag is left set, so the request to explore is not lost but just not served.
		EXPECT_EQ(hc->bus.needs_explore, 1);
		sc()->sc_dying = 0;
		// The dying mark and the method are both restored before the detach, which then sees an
		// ordinary hub.
		roothub()->hub->explore = real;
		EXPECT_EQ(device_detach(usbdev), 0);
		device_delete_child(root_bus, hcdev);
		hcdev = usbdev = nullptr;
	}
}

// A root hub that cannot be made leaves a dying bus that still attached.
TEST_F(Usb, ARootHubProblemLeavesADyingBus)
{
	// Fifteen refusals use up the attempts to set an address, as the table in
	// RefusedSetAddressResetsThePortEveryFourthTime shows: 14 still succeed and 15 do not.
	root->set_address_failures = 15;
	fake::console.clear();
	EXPECT_EQ(attach(), 0);
	// The number is the status USBD_SET_ADDR_FAILED, which is 10. The attach still returns 0, so
	// callers have to look at sc_dying.
	EXPECT_TRUE(said("usb0: root hub problem, error=10\n")) << fake::console;
	EXPECT_EQ(sc()->sc_dying, 1);
	EXPECT_EQ(roothub(), nullptr);
}

TEST_F(Usb, TheLastFreeAddressAndThe128thDevice)
{
	ASSERT_EQ(attach(), 0);
	// Occupies addresses 2 to 126. The root hub has 1, which leaves 127 for the first device and
	// nothing for the second.
	static struct usbd_device dummy;
	for (int a = 2; a < 127; a++)
		hc->bus.devices[a] = &dummy;
	usbd_device_handle d = enumerate(make_device(0x1234, 0x0003), 1);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->address, 127);
	fake::console.clear();
	plug(*root, 2, make_device(0x1234, 0x0004));
	explore();
	EXPECT_EQ(at(roothub(), 2), nullptr);
	EXPECT_TRUE(said("usb0: No free USB addresses, new device ignored.\n")) << fake::console;
	EXPECT_TRUE(said("device problem (NO_ADDR), disabling port 2")) << fake::console;
	for (int a = 2; a < 127; a++)
		hc->bus.devices[a] = nullptr;
}

TEST_F(Usb, RefusedSetAddressResetsThePortEveryFourthTime)
{
	ASSERT_EQ(attach(), 0);
	// Every fourth refusal resets the port again. Four refusals make one extra reset, and 14 pass
	// 4, 8 and 12 and make three. After 15 the attempts are used up.
	struct Case {
		int failures;
		bool ok;
		int extra_resets;
	} cases[] = {{4, true, 1}, {14, true, 3}, {15, false, 3}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.failures);
		// Cleared because the resets are counted per case. The first of them is the reset that
		// belongs to a newly connected port.
		root->log.clear();
		fake::console.clear();
		auto dev = make_device(0x1234, 0x0005);
		dev->set_address_failures = c.failures;
		usbd_device_handle d = enumerate(dev, 3);
		EXPECT_EQ(d != nullptr, c.ok);
		EXPECT_EQ(count(*root, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET),
			  1 + c.extra_resets);
		if (!c.ok) {
			EXPECT_TRUE(said("device problem (SET_ADDR_FAILED), disabling port 3"));
			EXPECT_EQ(count(*root, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_PORT_ENABLE), 1);
			// Addresses must not leak when an enumeration fails. Each failure would otherwise use
			// up one of the 127.
			for (int a = 2; a < USB_MAX_DEVICES; a++)
				EXPECT_EQ(hc->bus.devices[a], nullptr);
		}
		unplug(*root, 3);
		explore();
	}
}

// A port reset ends when the reset change shows (and is cleared), when the
// device goes away meanwhile, or after ten readings without the change.
TEST_F(Usb, PortResetsEndOnTheChangeOnDisconnectOrAfterTenReadings)
{
	ASSERT_EQ(attach(), 0);
	auto hub = make_hub(3);
	usbd_device_handle h = enumerate(hub, 1);
	ASSERT_NE(h, nullptr);
	// The port states are written directly and not explored, so the reset can be called by itself
	// without a device being enumerated behind the hub.
	hub->ports[0].status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER;
	hub->ports[1].status = UPS_PORT_POWER; // nothing there
	hub->ports[2].status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER;
	hub->ports[2].reset_never_done = true;
	struct Case {
		int port;
		usbd_status want;
		int readings, clears;
	} cases[] = {{1, USBD_NORMAL_COMPLETION, 1, 1},
		     {2, USBD_NORMAL_COMPLETION, 1, 0},
		     {3, USBD_TIMEOUT, 10, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.port);
		hub->log.clear();
		usb_port_status_t ps;
		// The waits are measured on the fake clock. Port 1 takes 51000 + 251000 = 302000 us, port
		// 2 ends after one reading at 51000, and port 3 uses ten readings, 510000.
		uint64_t t0 = fake::delayed_us;
		EXPECT_EQ(usbd_reset_port(h, c.port, &ps), c.want);
		// 50 ms before each reading, 250 ms of recovery after the
		// clear; cold, each wait spins a millisecond more.
		EXPECT_EQ(fake::delayed_us - t0,
			  (uint64_t)c.readings * 51000u + (uint64_t)c.clears * 251000u);
		EXPECT_EQ(count(*hub, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET), 1);
		EXPECT_EQ(count(*hub, UT_READ_CLASS_OTHER, UR_GET_STATUS), c.readings);
		EXPECT_EQ(count(*hub, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_C_PORT_RESET),
			  c.clears);
	}
	EXPECT_EQ(hub->ports[0].change & UPS_C_PORT_RESET, 0);
}

// Self power comes from the configuration's attributes, asked of the device
// (or, with the hub quirk, of its hub descriptor) only when both bits are
// set; a refused question means bus powered.
TEST_F(Usb, SelfPowerFromTheAttributesTheDeviceOrItsHubDescriptor)
{
	ASSERT_EQ(attach(), 0);
	struct Case {
		uint16_t vendor, product, release;
		uint8_t attrs;
		bool dev_self, stall_status;
		uint16_t hubchars; // with a hub descriptor when non-zero
		bool want;
	} cases[] = {
	    {0x1234, 0x0020, 0x0100, 0x80, true, false, 0, false},
	    {0x1234, 0x0021, 0x0100, 0x40, false, false, 0, true},
	    {0x1234, 0x0022, 0x0100, 0xc0, true, false, 0, true},
	    {0x1234, 0x0023, 0x0100, 0xc0, false, false, 0, false},
	    {0x1234, 0x0024, 0x0100, 0xc0, true, true, 0, false},
	    {0x0711, 0x0100, 0x0102, 0xc0, true, false, 0, false},   // bus-powered quirk
	    {0x0711, 0x0100, 0x0102, 0x40, true, false, 0, false},   // bus-powered quirk
	    {0x0451, 0x1446, 0x0110, 0xc0, false, false, 0x0001, true}, // hub quirk
	    {0x0451, 0x1446, 0x0110, 0xc0, true, false, 0x0002, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product << " attrs "
						<< (int)c.attrs);
		auto dev = make_device(c.vendor, c.product);
		// Bytes 12 and 13 of the device descriptor hold the release, low byte first. Quirks are
		// looked up by vendor, product and release, so the last rows need the exact number.
		dev->ddesc[12] = lo(c.release);
		dev->ddesc[13] = hi(c.release);
		// Only the attributes differ between the cases. The current of 50 units is 100 mA, well
		// inside the port's budget.
		dev->configs = {config_desc(1, {{0, 0, 0xff, 0, {}}}, c.attrs, 50)};
		dev->self_powered = c.dev_self;
		if (c.hubchars != 0)
			dev->hubdesc = hub_desc(2, 0, c.hubchars);
		// Copied, so that the handler holds its own value and does not refer to the loop's case.
		bool stall = c.stall_status;
		dev->control = [stall](const Req &r, const uint8_t *) -> std::optional<Reply> {
			if (stall && r.type == UT_READ_DEVICE && r.request == UR_GET_STATUS)
				return Reply::stall();
			return std::nullopt;
		};
		usbd_device_handle d = enumerate(dev, 2);
		ASSERT_NE(d, nullptr);
		// In the hub quirk rows the hub descriptor overrules the device: with characteristics
		// 0x0001 it is self powered though its status says no, and with 0x0002 it is not though
		// its status says yes.
		EXPECT_EQ(d->self_powered != 0, c.want);
		bool asked = count(*dev, UT_READ_DEVICE, UR_GET_STATUS) > 0 ||
			     count(*dev, UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR) > 0;
		// A question is expected only when both power bits are set. With one bit the attributes
		// answer by themselves, and the quirk for vendor 0x0711 settles the matter without asking.
		EXPECT_EQ(asked, (c.attrs & 0xc0) == 0xc0 && c.vendor != 0x0711);
		unplug(*root, 2);
		explore();
	}
}

// Descriptor reads are tried three times; a configuration is found by its
// value; a budget overrun prints only when asked to; a device no driver
// takes goes back to its first configuration.
TEST_F(Usb, ConfigurationReadsValuesAndBudgets)
{
	ASSERT_EQ(attach(), 0);
	auto dev = make_device(0x1234, 0x0030);
	// Byte 17 is the number of configurations. Their values 5 and 7 differ from their indexes 0
	// and 1, so a mix-up of the two would show.
	dev->ddesc[17] = 2;
	dev->configs = {config_desc(5, {{0, 0, 0xff, 0, {}}}),
			config_desc(7, {{0, 0, 0xfe, 0, {}}})};
	// Two failures each, so the third and last attempt succeeds. The counters then go 2, 1, 0, -1,
	// and a value below zero proves that the third read took place.
	int dev_fails = 2, conf_fails = 2;
	dev->control = [&](const Req &r, const uint8_t *) -> std::optional<Reply> {
		if (r.type == UT_READ_DEVICE && r.request == UR_GET_DESCRIPTOR) {
			// Only the full 18-byte read fails. The shorter first read of the descriptor, made to
			// learn the packet size, is let through.
			if ((r.value >> 8) == UDESC_DEVICE && r.length == 18 && dev_fails-- > 0)
				return Reply::stall();
			// More than nine bytes means the read of the whole set, so the read of its header is
			// not disturbed.
			if ((r.value >> 8) == UDESC_CONFIG && r.length > 9 && conf_fails-- > 0)
				return Reply::stall();
		}
		return std::nullopt;
	};
	usbd_device_handle d = enumerate(dev, 2);
	ASSERT_NE(d, nullptr);
	EXPECT_LT(dev_fails, 0);
	EXPECT_LT(conf_fails, 0);
	// No driver: after both configurations were tried the generic attempt
	// runs in the first one again.
	EXPECT_EQ(d->config, 5);
	EXPECT_EQ(dev->config, 5);
	EXPECT_EQ(usbd_set_config_no(d, 7, 1), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(d->config, 7);
	EXPECT_EQ(d->ifaces[0].idesc->bInterfaceClass, 0xfe);
	EXPECT_EQ(usbd_set_config_no(d, 8, 1), USBD_INVAL);
	dev->configs.push_back(config_desc(9, {{0, 0, 0xfd, 0, {}}}, 0x80, 255));
	// The host works from the copy of the descriptor made at enumeration. The count is raised
	// there too, or the added configuration would not be looked at.
	d->ddesc.bNumConfigurations = 3;
	fake::console.clear();
	// The last argument asks for messages. With 0 the refusal is silent, with 1 it prints the line
	// checked below, where 255 units of 2 mA make the 510 mA.
	EXPECT_EQ(usbd_set_config_no(d, 9, 0), USBD_NO_POWER);
	EXPECT_EQ(fake::console, "");
	// The refused configuration leaves the device unconfigured. The old one was released before
	// the new one was tried.
	EXPECT_EQ(d->config, 0);
	EXPECT_EQ(usbd_set_config_no(d, 9, 1), USBD_NO_POWER);
	EXPECT_EQ(fake::console, "usb0: device addr 2 (config 9) exceeds power budget, 510 mA > 500 mA\n");
	EXPECT_EQ(usbd_set_config_no(d, 5, 1), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(usbd_set_config_no(d, 0, 1), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(dev->config, 0);
	// Value 0 deselects: the device is told so and the host lets go of the descriptor set.
	EXPECT_EQ(d->cdesc, nullptr);
	dev->control = nullptr;

	// A configuration that cannot be read ends the device, with a message.
	auto bad = make_device(0x1234, 0x0031);
	bad->control = [](const Req &r, const uint8_t *) -> std::optional<Reply> {
		if (r.request == UR_GET_DESCRIPTOR && (r.value >> 8) == UDESC_CONFIG)
			return Reply::stall();
		return std::nullopt;
	};
	fake::console.clear();
	EXPECT_EQ(enumerate(bad, 3), nullptr);
	EXPECT_TRUE(said(": port 3, set config at addr 3 failed\n")) << fake::console;
	dev->control = nullptr;
}

TEST(UsbDescSearch, EndpointsStopAtTheCountAndAtTheNextInterface)
{
	// Interface 0 claims one endpoint but is followed by two; interface 1
	// claims two but has one before interface 2.
	Bytes cd = {9, 2, 0, 0, 3, 1, 0, 0x80, 50,
		    9, 4, 0, 0, 1, 0xff, 0, 0, 0,
		    7, 5, 0x81, 2, 64, 0, 0,
		    7, 5, 0x02, 2, 64, 0, 0,
		    9, 4, 1, 0, 2, 0xff, 0, 0, 0,
		    7, 5, 0x83, 3, 8, 0, 10,
		    9, 4, 2, 0, 1, 0xff, 0, 0, 0,
		    7, 5, 0x84, 3, 8, 0, 10};
	// Fills in the total length once the bytes are counted. The search depends on it to know where
	// the set ends.
	cd[2] = (uint8_t)cd.size();
	auto *c = reinterpret_cast<usb_config_descriptor_t *>(cd.data());
	ASSERT_NE(usbd_find_edesc(c, 0, 0, 0), nullptr);
	EXPECT_EQ(usbd_find_edesc(c, 0, 0, 0)->bEndpointAddress, 0x81);
	// A second endpoint does follow in the bytes, but interface 0 declares just one, and the
	// declared count is the limit.
	EXPECT_EQ(usbd_find_edesc(c, 0, 0, 1), nullptr);
	ASSERT_NE(usbd_find_edesc(c, 1, 0, 0), nullptr);
	EXPECT_EQ(usbd_find_edesc(c, 1, 0, 0)->bEndpointAddress, 0x83);
	// Here the count allows two, but the next interface begins after the first endpoint. Going on
	// would return 0x84, which belongs to interface 2.
	EXPECT_EQ(usbd_find_edesc(c, 1, 0, 1), nullptr);
	EXPECT_EQ(usbd_find_edesc(c, 2, 0, 0)->bEndpointAddress, 0x84);
	EXPECT_EQ(usbd_find_edesc(c, 3, 0, 0), nullptr);
}

// Strings: the broken-strings quirk asks nothing; a language list shorter
// than one entry means language 0; a first reply under two bytes is short.
TEST_F(Usb, StringQuirksLanguagesAndShortReplies)
{
	ASSERT_EQ(attach(), 0);
	auto dev = make_device(0x1234, 0x0040);
	// Only the two-byte header and no language entry. String 2 is worse, a single byte that does
	// not even hold a header.
	dev->strings[0] = {2, 3};
	dev->strings[1] = string_desc(u"ok");
	dev->strings[2] = {4};
	usbd_device_handle d = enumerate(dev, 2);
	ASSERT_NE(d, nullptr);
	char buf[128];
	static const struct usbd_quirks broken = {UQ_NO_STRINGS};
	const struct usbd_quirks *saved = d->quirks;
	d->quirks = &broken;
	dev->log.clear();
	EXPECT_EQ(usbd_get_string(d, 1, buf), USBD_STALLED);
	// The quirk is decided on the host, so the device gets no request at all, although the result
	// looks like a stall.
	EXPECT_TRUE(dev->log.empty());
	d->quirks = saved;
	// Forgets the language, so that the next call has to read the list from the device again.
	d->langid = -1;
	dev->log.clear();
	EXPECT_EQ(usbd_get_string(d, 1, buf), USBD_NORMAL_COMPLETION);
	EXPECT_STREQ(buf, "ok");
	EXPECT_EQ(d->langid, 0);
	ASSERT_FALSE(dev->log.empty());
	// Type 3 in the high byte and string 1 in the low byte. The index field carries the language,
	// which is 0 here.
	EXPECT_EQ(dev->log.back().value, 0x0301);
	EXPECT_EQ(dev->log.back().index, 0);
	usb_string_descriptor_t sd;
	int size = 0;
	EXPECT_EQ(usbd_get_string_desc(d, 2, 0, &sd, &size), USBD_SHORT_XFER);
	// The texts: interface class on request, the hub's port states.
	usbd_devinfo(d, 2, buf);
	EXPECT_NE(std::string(buf).find(", iclass 255/0"), std::string::npos) << buf;
	EXPECT_EQ(std::string(buf).find(", class "), std::string::npos) << buf;
	usbd_devinfo(d, 1, buf);
	EXPECT_NE(std::string(buf).find(", class 0/0, rev 1.10/1.00, addr 2"), std::string::npos)
		<< buf;
	struct Port {
		uint16_t status;
		// The strongest state wins: enabled before suspended, suspended before powered, and
		// powered before disabled. The first row has all three bits and is still reported as
		// enabled.
		uint8_t want;
	} ports[] = {{UPS_PORT_ENABLED | UPS_SUSPEND | UPS_PORT_POWER, 0xff},
		     {UPS_SUSPEND | UPS_PORT_POWER, 0xfe},
		     {UPS_PORT_POWER, 0xfd},
		     {0, 0xfc}};
	usbd_device_handle rh = roothub();
	for (int i = 0; i < 4; i++)
		if (i != 1)
			USETW(rh->hub->ports[i].status.wPortStatus, ports[i].status);
	struct usb_device_info di;
	usbd_fill_deviceinfo(rh, &di, 0);
	EXPECT_EQ(di.udi_nports, 4);
	// An occupied port reports the address of its device. The other ports report their state with
	// codes from 0xfc upwards, which no device address can reach.
	EXPECT_EQ(di.udi_ports[1], 2) << "the device's address";
	for (int i : {0, 2, 3})
		EXPECT_EQ(di.udi_ports[i], ports[i].want) << i;
	// The first port again without its enabled bit, which now reads as suspended.
	USETW(rh->hub->ports[0].status.wPortStatus, ports[1].status);
	usbd_fill_deviceinfo(rh, &di, 0);
	EXPECT_EQ(di.udi_ports[0], 0xfe);
}

TEST_F(Usb, DeviceDescriptorChecks)
{
	root = make_hub(4, USB_SPEED_HIGH);
	ASSERT_EQ(attach(USBREV_2_0), 0);
	// A high-speed device saying 8 gets 64; its bulk endpoint 512.
	auto hs = make_device(0x1234, 0x0006, {{0, 0, 0xff, 0, {{0x81, UE_BULK, 64, 0}}}},
			      USB_SPEED_HIGH);
	// Byte 7 is the packet size of endpoint 0. At high speed it must be 64, so the 8 is corrected,
	// just as the bulk endpoint's 64 is raised to 512.
	hs->ddesc[7] = 8;
	usbd_device_handle d = enumerate(hs, 1);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(UGETW(d->def_ep_desc.wMaxPacketSize), 64);
	EXPECT_EQ(UGETW(d->ifaces[0].endpoints[0].edesc->wMaxPacketSize), 512);
	// A device straight on a high-speed root hub has that hub's port as its own high-speed port.
	EXPECT_EQ(d->myhsport, &roothub()->hub->ports[0]);

	struct Case {
		const char *what;
		int speed;
		// Damages a good device descriptor in one byte, so each refusal has a single cause.
		std::function<void(Bytes &)> spoil;
	} cases[] = {{"packet size 0", USB_SPEED_FULL, [](Bytes &b) { b[7] = 0; }},
		     {"type", USB_SPEED_FULL, [](Bytes &b) { b[1] = 2; }},
		     {"length", USB_SPEED_FULL, [](Bytes &b) { b[0] = 17; }}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fake::console.clear();
		auto dev = make_device(0x1234, 0x0007);
		c.spoil(dev->ddesc);
		EXPECT_EQ(enumerate(dev, 2), nullptr);
		EXPECT_TRUE(said("device problem (INVAL), disabling port 2")) << fake::console;
		unplug(*root, 2);
		explore();
	}
}

TEST_F(Usb, PowerBudgetOfABusPoweredHub)
{
	ASSERT_EQ(attach(), 0);
	auto hub = make_hub(2, USB_SPEED_FULL, 0, false);
	usbd_device_handle h = enumerate(hub, 1);
	ASSERT_NE(h, nullptr);
	ASSERT_NE(h->hub, nullptr);
	// A bus-powered hub can pass on just 100 mA to each port, against the 500 mA of the root hub.
	EXPECT_EQ(h->hub->ports[0].power, 100);
	auto dev = make_device(0x1234, 0x0008);
	// 250 units of 2 mA are 500 mA, too much for this port though a root port would have allowed
	// it.
	dev->configs = {config_desc(1, {{0, 0, 0xff, 0, {}}}, 0x80, 250)};
	fake::console.clear();
	plug(*hub, 1, dev);
	explore();
	EXPECT_EQ(at(h, 1), nullptr);
	EXPECT_TRUE(said("usb0: device addr 3 (config 1) exceeds power budget, 500 mA > 100 mA\n"))
		<< fake::console;
	EXPECT_TRUE(said("device problem (NO_POWER)"));
	// A bus-powered hub behind it is refused as well.
	fake::console.clear();
	plug(*hub, 2, make_hub(2, USB_SPEED_FULL, 0, false));
	explore();
	EXPECT_TRUE(said("bus powered hub connected to bus powered hub, ignored\n")) << fake::console;
	ASSERT_NE(at(h, 2), nullptr) << "the device stays, without a hub driver";
	EXPECT_EQ(at(h, 2)->hub, nullptr);
}

TEST_F(Usb, BrokenConfigurationsLeaveTheDeviceUnconfigured)
{
	ASSERT_EQ(attach(), 0);
	auto dev = make_device(0x1234, 0x0009, {{0, 0, 0xff, 0, {{0x81, UE_BULK, 64, 0}}}});
	// The second configuration is the one spoiled below, while the first stays good and lets the
	// device enumerate.
	dev->ddesc[17] = 2;
	dev->configs.push_back(config_desc(2, {{0, 0, 0xff, 0, {}}}));
	usbd_device_handle d = enumerate(dev, 1);
	ASSERT_NE(d, nullptr);
	// The totals agree with the bytes, so it is the contents that fail: 9 + 9 + 7 = 25, then two
	// zero bytes more, or another interface descriptor where the second endpoint should be.
	struct Case {
		const char *why;
		Bytes set;
	} cases[] = {
		// Two endpoints promised, one present.
		{"out of data", {9, 2, 25, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
				 7, 5, 0x81, 2, 64, 0, 0}},
		{"0 length", {9, 2, 27, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
			      7, 5, 0x81, 2, 64, 0, 0, 0, 0}},
		{"iface desc", {9, 2, 34, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
				7, 5, 0x81, 2, 64, 0, 0, 9, 4, 1, 0, 0, 0, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		fake::console.clear();
		// The set is read from the device on each selection, so exchanging it here is enough.
		dev->configs[1] = c.set;
		EXPECT_EQ(usbd_set_config_index(d, 1, 1), USBD_INVAL);
		EXPECT_TRUE(said(std::string("usbd_fill_iface_data: bad descriptor(s): ") + c.why))
			<< fake::console;
		// Nothing half built may remain. With the value, the set and the interfaces all cleared, a
		// later selection starts afresh, as the one below does.
		EXPECT_EQ(d->config, 0);
		EXPECT_EQ(d->cdesc, nullptr);
		EXPECT_EQ(d->ifaces, nullptr);
	}
	// A set shorter than its header, or one whose full read says another
	// length, is refused before it is walked.
	dev->configs[1] = {9, 2, 4, 0, 1, 2, 0, 0x80, 50};
	// Nine bytes are sent but the total says 4, less than the header itself, so nothing of the set
	// can be trusted for a walk.
	EXPECT_EQ(usbd_set_config_index(d, 1, 0), USBD_INVAL);
	EXPECT_EQ(usbd_set_config_index(d, 0, 0), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(d->config, 1);
	// An open pipe keeps the configuration.
	usbd_pipe_handle p;
	ASSERT_EQ(usbd_open_pipe(&d->ifaces[0], 0x81, 0, &p), USBD_NORMAL_COMPLETION);
	// Refused even though the same configuration is selected again, because a selection frees the
	// interface records that the pipe refers to.
	EXPECT_EQ(usbd_set_config_index(d, 0, 0), USBD_IN_USE);
	EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
}

// A set whose configuration value is 0 is held all the same: selecting
// again releases it, and an open pipe on it still refuses the change.
TEST_F(Usb, AConfigurationValuedZeroIsReleasedAndGuardedLikeAnyOther)
{
	ASSERT_EQ(attach(), 0);
	auto dev = make_device(0x1234, 0x000a, {{0, 0, 0xff, 0, {{0x81, UE_BULK, 64, 0}}}});
	dev->configs = {config_desc(0, {{0, 0, 0xff, 0, {{0x81, UE_BULK, 64, 0}}}})};
	usbd_device_handle d = enumerate(dev, 1);
	ASSERT_NE(d, nullptr);
	// The held set, not the value, tells whether the device is configured. The value is 0 in both
	// states here.
	ASSERT_NE(d->cdesc, nullptr);
	EXPECT_EQ(d->config, 0);
	// Each selection replaces the held set (the leak check sees a lost one).
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(usbd_set_config_index(d, 0, 0), USBD_NORMAL_COMPLETION);
	usbd_pipe_handle p;
	ASSERT_EQ(usbd_open_pipe(&d->ifaces[0], 0x81, 0, &p), USBD_NORMAL_COMPLETION);
	// Freeing the interfaces under the open pipe would leave it dangling.
	ASSERT_EQ(usbd_set_config_index(d, 0, 0), USBD_IN_USE);
	EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
	// Releases the configuration without choosing another one, so the set and the interfaces are
	// both gone afterwards.
	EXPECT_EQ(usbd_set_config_index(d, USB_CONFIG_ANY, 0), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(d->cdesc, nullptr);
	EXPECT_EQ(d->ifaces, nullptr);
}

TEST_F(Usb, StringsWithAndWithoutTheSwapQuirk)
{
	ASSERT_EQ(attach(), 0);
	// Units up to 0xff are kept as they are. 0x263a uses both bytes and becomes a question mark
	// either way. 0x4100 has an empty low byte, and only with the swap quirk is it read as 0x41,
	// the letter A.
	std::u16string text = u"Ab\u263a\u4100";
	struct Case {
		uint16_t vendor, product, release;
		const char *want;
	} cases[] = {{0x1234, 0x0010, 0x0100, "Ab??"}, {0x1608, 0x0001, 0x0094, "Ab?A"}};
	int port = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.want);
		auto dev = make_device(c.vendor, c.product);
		dev->ddesc[12] = lo(c.release);
		dev->ddesc[13] = hi(c.release);
		dev->strings[0] = {4, 3, 0x09, 0x04};
		dev->strings[1] = string_desc(text);
		usbd_device_handle d = enumerate(dev, port++);
		ASSERT_NE(d, nullptr);
		char buf[128];
		EXPECT_EQ(usbd_get_string(d, 1, buf), USBD_NORMAL_COMPLETION);
		EXPECT_STREQ(buf, c.want);
		// The list's entry 0x09, 0x04 is little-endian and was stored at the first string read.
		EXPECT_EQ(d->langid, 0x0409);
		// Index 0 in a descriptor means that there is no string. The buffer is emptied as well, so
		// a caller that ignores the status prints nothing stale.
		EXPECT_EQ(usbd_get_string(d, 0, buf), USBD_INVAL);
		EXPECT_STREQ(buf, "");
	}
	// A descriptor claiming 255 bytes is read into its 254-byte record.
	auto dev = make_device(0x1234, 0x0011);
	Bytes big(255, 'x');
	big[0] = 255;
	big[1] = 3;
	dev->strings[2] = big;
	usbd_device_handle d = enumerate(dev, 3);
	ASSERT_NE(d, nullptr);
	char buf[128];
	EXPECT_EQ(usbd_get_string(d, 2, buf), USBD_NORMAL_COMPLETION);
	// The record has 254 bytes, 2 of them header, which leaves 252 / 2 = 126 characters. With the
	// closing zero the text needs 127 of the 128 bytes.
	EXPECT_EQ(strlen(buf), 126u);
	// Without strings the texts fall back to the numbers.
	struct usb_device_info di;
	usbd_fill_deviceinfo(d, &di, 1);
	EXPECT_STREQ(di.udi_vendor, "vendor 0x1234");
	EXPECT_STREQ(di.udi_product, "product 0x0011");
}

TEST_F(Usb, InterfaceDriversAndTheGenericFallback)
{
	ASSERT_EQ(attach(), 0);
	// Only interface 2 has a driver, so the list of children must close up and not keep gaps for
	// interfaces 0 and 1.
	claim = {2};
	auto dev = make_device(0x1234, 0x0012,
			       {{0, 0, 0xff, 1, {}}, {1, 0, 0xff, 2, {}}, {2, 0, 0xfe, 3, {}}});
	// Byte 16 is the index of the serial number string, which has to appear in the plug-and-play
	// text below.
	dev->ddesc[16] = 3;
	dev->strings[0] = {4, 3, 0x09, 0x04};
	dev->strings[3] = string_desc(u"SN42");
	usbd_device_handle d = enumerate(dev, 3);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(d->subdevs, nullptr);
	ASSERT_NE(d->subdevs[0], nullptr);
	EXPECT_EQ(d->subdevs[1], nullptr);
	EXPECT_STREQ(device_get_name(d->subdevs[0]), "ufake");
	device_t hub = device_get_parent(d->subdevs[0]);
	char loc[64], pnp[256];
	EXPECT_EQ(BUS_CHILD_LOCATION_STR(hub, d->subdevs[0], loc, sizeof(loc)), 0);
	// The port in this text counts from 0, so port 3 of the hub reads port=2. The interface is the
	// device's own number for it.
	EXPECT_STREQ(loc, "port=2 interface=2");
	EXPECT_EQ(BUS_CHILD_PNPINFO_STR(hub, d->subdevs[0], pnp, sizeof(pnp)), 0);
	EXPECT_STREQ(pnp, "vendor=0x1234 product=0x0012 devclass=0x00 devsubclass=0x00 "
			  "release=0x0100 sernum=\"SN42\" intclass=0xfe intsubclass=0x03");
	// Cut to the caller's buffer, the interface part too.
	std::string whole = pnp;
	size_t base = whole.find(" intclass");
	// Room for the base text, five characters of the interface part and the closing zero. The
	// result must be cut exactly there, without an error.
	std::vector<char> small(base + 6, 'x');
	EXPECT_EQ(BUS_CHILD_PNPINFO_STR(hub, d->subdevs[0], small.data(), small.size()), 0);
	EXPECT_EQ(std::string(small.data()), whole.substr(0, base + 5));
	EXPECT_EQ(BUS_CHILD_LOCATION_STR(hub, hub, loc, sizeof(loc)), 0);
	EXPECT_STREQ(loc, "");
	struct usb_device_info di;
	usbd_fill_deviceinfo(d, &di, 0);
	EXPECT_STREQ(di.udi_devnames[0], device_get_nameunit(d->subdevs[0]));
	EXPECT_STREQ(di.udi_devnames[1], "");

	// A whole-device driver takes it before any configuration is chosen.
	usbd_device_handle w = enumerate(make_device(0x5678, 0x0001), 1);
	ASSERT_NE(w, nullptr);
	// No configuration was selected, since the driver took the device as a whole. Choosing one is
	// then up to that driver.
	EXPECT_EQ(w->config, 0);
	EXPECT_EQ(BUS_CHILD_LOCATION_STR(hub, w->subdevs[0], loc, sizeof(loc)), 0);
	EXPECT_STREQ(loc, "port=0");
	// The first port's child, whole-device and without a serial number.
	EXPECT_EQ(BUS_CHILD_PNPINFO_STR(hub, w->subdevs[0], pnp, sizeof(pnp)), 0);
	EXPECT_STREQ(pnp, "vendor=0x5678 product=0x0001 devclass=0x00 devsubclass=0x00 "
			  "release=0x0100 sernum=\"\"");
	// Not a child of any port: empty.
	memset(pnp, 'x', sizeof(pnp));
	EXPECT_EQ(BUS_CHILD_PNPINFO_STR(hub, hub, pnp, sizeof(pnp)), 0);
	EXPECT_STREQ(pnp, "");
	// No driver at all: configured, offered to a generic driver, kept.
	usbd_device_handle g = enumerate(make_device(0x4321, 0x0001), 2);
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(g->config, 1);
	ASSERT_NE(g->subdevs[0], nullptr);
	// A child device exists but has no driver. It was offered as a whole, by its interfaces and
	// once more as generic, and the attach arguments still show that last offer.
	EXPECT_FALSE(device_is_attached(g->subdevs[0]));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(g->subdevs[0]));
	EXPECT_EQ(uaa->usegeneric, 1);
}

// Out of memory for the next interface's attach arguments after one was
// claimed: the device stays with the driver it has.
int uaa_fail_state;
// Fails one chosen allocation. In state 0 it waits for the first request of the size of the attach
// arguments made after a driver has attached, and then sets the budget to 0. In state 1 the next
// call lifts the limit and ends in state 2. It installs itself again after each call except that
// last one.
void fail_second_uaa(unsigned long size)
{
	if (uaa_fail_state == 1) {
		fake::malloc_budget = -1;
		uaa_fail_state = 2;
		return;
	}
	if (size == sizeof(struct usb_attach_arg) && ufake_attached > 0) {
		fake::malloc_budget = 0;
		uaa_fail_state = 1;
	}
	fake::malloc_hook = fail_second_uaa;
}

TEST_F(Usb, NoMemoryAfterAClaimKeepsTheDevice)
{
	ASSERT_EQ(attach(), 0);
	claim = {0, 1};
	// The hook takes a non-zero count as the sign of a claimed interface, so a count left by an
	// earlier test would make it strike too early.
	ufake_attached = 0;
	uaa_fail_state = 0;
	auto dev = make_device(0x1234, 0x0060, {{0, 0, 0xff, 0, {}}, {1, 0, 0xff, 0, {}}});
	plug(*root, 1, dev);
	fake::malloc_hook = fail_second_uaa;
	explore();
	// Removed here in any case, so that a hook still waiting, or a limit still in force, cannot
	// reach the steps after it.
	fake::malloc_hook = nullptr;
	fake::malloc_budget = -1;
	// Proves that the failure was really injected and lifted again. In any other state the checks
	// below would say nothing.
	EXPECT_EQ(uaa_fail_state, 2);
	usbd_device_handle d = at(roothub(), 1);
	ASSERT_NE(d, nullptr) << fake::console;
	EXPECT_EQ(ufake_attached, 1);
	ASSERT_NE(d->subdevs, nullptr);
	EXPECT_TRUE(device_is_attached(d->subdevs[0]));
	// The list of children ends after the first one, though interface 1 would have been claimed as
	// well.
	EXPECT_EQ(d->subdevs[1], nullptr);
	unplug(*root, 1);
	explore();
	EXPECT_EQ(hc->bus.devices[2], nullptr);
}

// ---- the hub driver ----

TEST_F(Usb, HubDescriptorReadsAndWording)
{
	ASSERT_EQ(attach(), 0);
	struct Case {
		int ports;
		// The first read of nine bytes is enough up to seven ports. Beyond that the bitmap of
		// removable ports grows: 8 and 14 ports need 10 bytes, 15 need 11, and 255 ask for 40.
		int second_len; // 0: read once
		const char *line;
	} cases[] = {{1, 0, "uhub1: 1 port with 1 removable, self powered\n"},
		     {2, 0, "uhub1: 2 ports with 2 removable, self powered\n"},
		     {7, 0, "uhub1: 7 ports with 7 removable, self powered\n"},
		     {14, 10, "uhub1: 14 ports with 14 removable, self powered\n"},
		     {15, 11, "uhub1: 15 ports with 15 removable, self powered\n"},
		     {8, 10, "uhub1: 8 ports with 8 removable, self powered\n"},
		     {255, 40, "uhub1: 255 ports with 255 removable, self powered\n"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ports);
		fake::console.clear();
		auto hub = make_hub(c.ports);
		// Padded, so that the longest second read still finds bytes to return.
		hub->hubdesc.resize(40, 0);
		usbd_device_handle h = enumerate(hub, 2);
		ASSERT_NE(h, nullptr);
		std::vector<int> lens;
		for (const Req &r : hub->log)
			if (r.type == UT_READ_CLASS_DEVICE && r.request == UR_GET_DESCRIPTOR) {
				lens.push_back(r.length);
				EXPECT_EQ(r.value, 0x2900) << "an external hub is asked for type 0x29";
				EXPECT_EQ(r.index, 0);
			}
		std::vector<int> want = {9};
		if (c.second_len)
			want.push_back(c.second_len);
		EXPECT_EQ(lens, want);
		EXPECT_TRUE(said(c.line)) << fake::console;
		unplug(*root, 2);
		explore();
	}
	// The root hub (address 1) asks with descriptor type 0.
	int root_reads = 0;
	for (const Req &r : root->log)
		if (r.type == UT_READ_CLASS_DEVICE && r.request == UR_GET_DESCRIPTOR) {
			EXPECT_EQ(r.value, 0);
			root_reads++;
		}
	// One read is enough for its four ports. The root hub's log is not cleared in this test and
	// still holds the requests of the attach.
	EXPECT_EQ(root_reads, 1);
}

TEST_F(Usb, HubDepthFiveEnumeratesDepthSixIsRefused)
{
	ASSERT_EQ(attach(), 0);
	std::shared_ptr<Device> parent = root;
	// Walks down in step with parent: one is the host's handle, the other the fake hub, and both
	// must name the same hub when the next one is plugged in.
	usbd_device_handle ph = roothub();
	for (int depth = 1; depth <= 5; depth++) {
		auto hub = make_hub(2);
		plug(*parent, 1, hub);
		explore();
		ph = at(ph, 1);
		ASSERT_NE(ph, nullptr) << depth;
		ASSERT_NE(ph->hub, nullptr) << depth;
		EXPECT_EQ(ph->depth, depth);
		parent = hub;
	}
	usbd_device_handle leaf = nullptr;
	plug(*parent, 2, make_device(0x1234, 0x0013));
	explore();
	leaf = at(ph, 2);
	ASSERT_NE(leaf, nullptr);
	// The limit applies to hubs. An ordinary device below the fifth hub, at depth 6, is still
	// accepted.
	EXPECT_EQ(leaf->depth, 6);
	// A hub that arrives with a device on it: both in one exploration.
	auto carrier = make_hub(2);
	plug(*carrier, 2, make_device(0x1234, 0x0015));
	plug(*root, 2, carrier);
	explore();
	ASSERT_NE(at(roothub(), 2), nullptr);
	ASSERT_NE(at(roothub(), 2)->hub, nullptr);
	EXPECT_NE(at(at(roothub(), 2), 2), nullptr);
	unplug(*root, 2);
	explore();
	fake::console.clear();
	plug(*parent, 1, make_hub(2));
	explore();
	EXPECT_TRUE(said("hub depth (5) exceeded, hub ignored\n")) << fake::console;
	ASSERT_NE(at(ph, 1), nullptr);
	// The sixth hub stays as a device without a hub driver, so nothing below it could be explored.
	EXPECT_EQ(at(ph, 1)->hub, nullptr);
	// Taking the chain down at the top frees everything below.
	unplug(*root, 1);
	explore();
	EXPECT_EQ(at(roothub(), 1), nullptr);
	for (int a = 2; a < USB_MAX_DEVICES; a++)
		EXPECT_EQ(hc->bus.devices[a], nullptr) << a;
}

TEST_F(Usb, EnableErrorsRestartAPortFiveTimes)
{
	ASSERT_EQ(attach(), 0);
	auto dev = make_device(0x1234, 0x0014);
	dev->set_address_failures = 1000; // never gets on
	Port &p = root->ports[0];
	// Connected by hand and not with plug(), because each round writes the port's status and
	// change bits itself.
	p.dev = dev;
	std::vector<std::string> lines;
	// Round 1 tries to enumerate without a port message. Rounds 2 to 5 print the restart line and
	// try again. From round 6 on both lines appear and the device is left alone, so "device
	// problem" is missing.
	for (int round = 1; round <= 7; round++) {
		fake::console.clear();
		// Connected, not enabled, enable changed: a port error.
		p.status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER;
		p.change = UPS_C_PORT_ENABLED;
		explore();
		std::string restart = "uhub0: port error, restarting port 1\n";
		std::string giveup = "uhub0: port error, giving up port 1\n";
		EXPECT_EQ(said(restart), round >= 2) << round;
		EXPECT_EQ(said(giveup), round >= 6) << round;
		EXPECT_EQ(said("device problem"), round <= 5) << round;
	}
	// The change bit is cleared even for a port that was given up, or the hub would go on
	// reporting it.
	EXPECT_EQ(p.change & UPS_C_PORT_ENABLED, 0) << "C_PORT_ENABLE cleared";
	// An enabled port reporting an enable change is only reported.
	fake::console.clear();
	p.status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER | UPS_PORT_ENABLED;
	p.change = UPS_C_PORT_ENABLED;
	explore();
	EXPECT_TRUE(said("uhub0: illegal enable change, port 1\n")) << fake::console;
	EXPECT_FALSE(said("device problem")) << "no reconnection: " << fake::console;
	// A hub on a port with such a change is still explored below.
	auto below = make_hub(2);
	p.status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER;
	p.change = 0;
	unplug(*root, 1);
	explore();
	plug(*root, 1, below);
	explore();
	ASSERT_NE(at(roothub(), 1), nullptr);
	ASSERT_NE(at(roothub(), 1)->hub, nullptr);
	plug(*below, 1, make_device(0x1234, 0x0016));
	// The same odd state as before, but with a hub on the port. The message must not end the visit
	// before the hub's own ports have been explored.
	p.status |= UPS_PORT_ENABLED;
	p.change = UPS_C_PORT_ENABLED;
	explore();
	EXPECT_NE(at(at(roothub(), 1), 1), nullptr) << fake::console;
	unplug(*root, 1);
	explore();
	p.dev = dev;
	// A successful enumeration sets the count back.
	dev->set_address_failures = 0;
	p.status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER;
	// A connection change, not an enable change, so this goes the ordinary way of a new device.
	// Its success puts the restart count back to 0.
	p.change = UPS_C_CONNECT_STATUS;
	explore();
	ASSERT_NE(at(roothub(), 1), nullptr);
	EXPECT_EQ(roothub()->hub->ports[0].restartcnt, 0);
}

TEST_F(Usb, ExplorationDirectionAndMessages)
{
	// Set before the attach, so the whole test walks downwards. The fixture puts it back.
	uhub_explore_direction = -1;
	ASSERT_EQ(attach(), 0);
	for (int port = 1; port <= 4; port++)
		plug(*root, port, make_device(0x1234, (uint16_t)(0x20 + port)));
	root->ports[2].reset_never_done = true;
	root->ports[1].status &= ~UPS_PORT_POWER;
	fake::console.clear();
	explore();
	ASSERT_NE(at(roothub(), 4), nullptr);
	// Going down, port 4 gets address 2, port 3 fails in its reset before it takes an address,
	// port 2 gets 3 and port 1 gets 4.
	EXPECT_EQ(at(roothub(), 4)->address, 2) << "port 4 first";
	EXPECT_EQ(at(roothub(), 1)->address, 4);
	EXPECT_EQ(at(roothub(), 3), nullptr);
	EXPECT_TRUE(said("uhub0: port 3 reset failed\n")) << fake::console;
	// Missing power is reported but does not stop the port. Its device takes the address between
	// those of ports 4 and 1.
	EXPECT_TRUE(said("uhub0: strange, connected port 2 has no power\n")) << fake::console;
	// Downwards the walk ends at port 1: no port 0 is asked for.
	for (const Req &r : root->log)
		EXPECT_FALSE(r.type == UT_READ_CLASS_OTHER && r.request == UR_GET_STATUS && r.index == 0);
}

// Hubs refused at attach: a status endpoint that is not an interrupt
// endpoint, no ports. A port that cannot be powered is reported and the
// hub goes on.
TEST_F(Usb, HubAttachRefusalsAndPowerFailures)
{
	ASSERT_EQ(attach(), 0);
	struct Case {
		const char *line;
		bool hub;
	} cases[] = {{"uhub1: bad interrupt endpoint\n", false},
		     {"uhub1: no ports, hub ignored\n", false},
		     {"uhub1: port 2 power on failed, STALLED\n", true}};
	// Also chooses the case: the first spoils the endpoint, the second the descriptor, the third
	// one port's power. The hub is unplugged after each case, so the next one is uhub1 again.
	int port = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		auto hub = make_hub(2);
		if (port == 1)
			hub->configs = {config_desc(1, {{0, 0, 9, 0, {{0x81, UE_BULK, 64, 0}}}}, 0xe0)};
		if (port == 2) {
			// The descriptor and the fake's own port list must agree, so both are emptied.
			hub->hubdesc = hub_desc(0);
			hub->ports.clear();
		}
		if (port == 3)
			hub->control = [](const Req &r, const uint8_t *) -> std::optional<Reply> {
				if (r.request == UR_SET_FEATURE && r.value == UHF_PORT_POWER && r.index == 2)
					return Reply::stall();
				return std::nullopt;
			};
		fake::console.clear();
		usbd_device_handle h = enumerate(hub, port);
		ASSERT_NE(h, nullptr) << "the device stays";
		// A refused hub keeps its device handle but has no hub record. A power failure on one port
		// is not a refusal.
		EXPECT_EQ(h->hub != nullptr, c.hub);
		EXPECT_TRUE(said(c.line)) << fake::console;
		unplug(*root, port);
		explore();
		port++;
	}
}

// Port changes: enable and connection change together reconnect; a
// connection change on an occupied port disconnects and clears the change
// twice; a device gone after the reset is not enumerated; a low-speed
// status enumerates at low speed. A stalled status pipe gets its halt
// cleared, and the hub's detach posts its driver event.
TEST_F(Usb, PortChangesAndTheStatusPipe)
{
	ASSERT_EQ(attach(), 0);
	auto hubd = make_hub(3);
	usbd_device_handle h = enumerate(hubd, 1);
	ASSERT_NE(h, nullptr);
	ASSERT_NE(h->hub, nullptr);
	plug(*hubd, 1, make_device(0x1234, 0x0060));
	explore();
	usbd_device_handle d = at(h, 1);
	ASSERT_NE(d, nullptr);
	// A device enumerated again may get the old address back. The cookie tells the new device from
	// the old one.
	uint32_t cookie = d->cookie;

	Port &p1 = hubd->ports[0];
	p1.change = UPS_C_PORT_ENABLED | UPS_C_CONNECT_STATUS;
	hubd->log.clear();
	explore();
	ASSERT_NE(at(h, 1), nullptr);
	EXPECT_NE(at(h, 1)->cookie, cookie) << "enumerated again";
	EXPECT_EQ(count(*hubd, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_C_PORT_ENABLE), 1);
	EXPECT_EQ(count(*hubd, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_C_PORT_CONNECTION), 2);

	hubd->log.clear();
	p1.change = UPS_C_CONNECT_STATUS;
	explore();
	EXPECT_EQ(count(*hubd, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_C_PORT_CONNECTION), 2);

	// Port 2: connected when read, gone by the time the reset is done.
	auto gone = make_device(0x1234, 0x0061);
	plug(*hubd, 2, gone);
	Port &p2 = hubd->ports[1];
	p2.status |= UPS_PORT_POWER;
	// What the port reports in successive readings: connected with a change, then reset done, then
	// empty. The last reading, taken after the reset, must be looked at before the device is
	// spoken to.
	p2.script = {{UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER, UPS_C_CONNECT_STATUS},
		     {UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER | UPS_PORT_ENABLED, UPS_C_PORT_RESET},
		     {UPS_PORT_POWER, 0}};
	fake::console.clear();
	explore();
	EXPECT_EQ(at(h, 2), nullptr);
	EXPECT_FALSE(said("device problem")) << fake::console;
	EXPECT_TRUE(gone->log.empty()) << "nothing asked of a device that left";
	// Without the script the port reports its plain status again, so the later explorations see
	// nothing new on it.
	p2.script.clear();
	p2.change = 0;

	// Port 3: low speed, and no power reported.
	auto slow = make_device(0x1234, 0x0062, {{0, 0, 0xff, 0, {}}}, USB_SPEED_LOW);
	plug(*hubd, 3, slow);
	hubd->ports[2].status &= ~UPS_PORT_POWER;
	fake::console.clear();
	explore();
	ASSERT_NE(at(h, 3), nullptr);
	EXPECT_EQ(at(h, 3)->speed, USB_SPEED_LOW);
	EXPECT_TRUE(said("uhub1: strange, connected port 3 has no power\n")) << fake::console;

	// The status pipe stalls: its endpoint's halt is cleared.
	usbd_pipe_handle ip = nullptr;
	usbd_interface_handle hif;
	ASSERT_EQ(usbd_device2interface_handle(h, 0, &hif), USBD_NORMAL_COMPLETION);
	// The first pipe in the interface's list is the one the hub driver opened for its status
	// endpoint.
	LIST_FOREACH(ip, &hif->pipes, next)
		break;
	ASSERT_NE(ip, nullptr);
	hubd->log.clear();
	hubd->ep_halt = 1;
	ip->intrxfer->status = USBD_STALLED;
	// Calls the driver's callback directly, without a completion, so that just its handling of the
	// stall is tested.
	ip->intrxfer->callback(ip->intrxfer, ip->intrxfer->priv, USBD_STALLED);
	EXPECT_EQ(count(*hubd, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT), 1);
	EXPECT_EQ(hubd->log.back().index, 0x81);

	// The hub driver goes (the device stays): its driver-detach event.
	usb_events_flush();
	ASSERT_NE(h->subdevs, nullptr);
	// Detaches the driver alone. The device handle h stays valid, which is why its cookie can
	// still be compared below.
	ASSERT_EQ(device_detach(h->subdevs[0]), 0);
	EXPECT_EQ(h->hub, nullptr);
	bool hub_driver_detach = false;
	struct usb_event ue;
	while (read_event(&ue) == 0)
		if (ue.ue_type == USB_EVENT_DRIVER_DETACH && ue.u.ue_driver.ue_cookie == h->cookie)
			hub_driver_detach = true;
	EXPECT_TRUE(hub_driver_detach);
}

// The HID class requests as they go on the wire, the HID descriptor search
// (it ends at the next interface and at the end of the set) and reading the
// report descriptor.
TEST_F(Usb, HidClassRequestsAndDescriptors)
{
	ASSERT_EQ(attach(), 0);
	auto dev = make_device(0x1234, 0x0070);
	// Interface 0 has a HID descriptor with a report of 63 bytes. Interface 1 has none and is
	// followed at once by interface 2 with one of 40. Interface 3 has one of 50 that the shortened
	// total cuts off.
	Bytes cd = {9, 2, 0, 0, 4, 1, 0, 0x80, 50,
		    9, 4, 0, 0, 0, 3, 1, 1, 0,
		    9, 0x21, 0x10, 0x01, 0, 1, 0x22, 63, 0,
		    9, 4, 1, 0, 0, 3, 0, 0, 0,
		    9, 4, 2, 0, 0, 3, 0, 0, 0,
		    9, 0x21, 0x10, 0x01, 0, 1, 0x22, 40, 0,
		    9, 4, 3, 0, 0, 3, 0, 0, 0,
		    9, 0x21, 0x10, 0x01, 0, 1, 0x22, 50, 0};
	cd[2] = (uint8_t)(cd.size() - 1); // the last descriptor runs one byte past the set
	dev->configs = {cd};
	usbd_device_handle d = enumerate(dev, 2);
	ASSERT_NE(d, nullptr);
	ASSERT_EQ(d->config, 1);
	usbd_interface_handle if0, if1, if2, if3;
	ASSERT_EQ(usbd_device2interface_handle(d, 0, &if0), USBD_NORMAL_COMPLETION);
	ASSERT_EQ(usbd_device2interface_handle(d, 1, &if1), USBD_NORMAL_COMPLETION);
	ASSERT_EQ(usbd_device2interface_handle(d, 2, &if2), USBD_NORMAL_COMPLETION);
	ASSERT_EQ(usbd_device2interface_handle(d, 3, &if3), USBD_NORMAL_COMPLETION);
	ASSERT_NE(usbd_get_hid_descriptor(if0), nullptr);
	EXPECT_EQ(usbd_get_hid_descriptor(if1), nullptr) << "interface 2's is not its own";
	ASSERT_NE(usbd_get_hid_descriptor(if2), nullptr);
	// The length of 40 proves that interface 2 found its own descriptor and not the one of
	// interface 0.
	EXPECT_EQ(UGETW(usbd_get_hid_descriptor(if2)->descrs[0].wDescriptorLength), 40);
	EXPECT_EQ(usbd_get_hid_descriptor(if3), nullptr) << "past the end of the set";

	void *desc = nullptr;
	int size = 0;
	dev->log.clear();
	ASSERT_EQ(usbd_read_report_desc(if0, &desc, &size, M_TEMP), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(size, 63);
	ASSERT_EQ(dev->log.size(), 1u);
	EXPECT_EQ(dev->log[0].type, UT_READ_INTERFACE);
	// Type 0x22, the report descriptor, in the high byte and index 0 in the low byte. The length
	// comes from the HID descriptor.
	EXPECT_EQ(dev->log[0].value, 0x2200);
	EXPECT_EQ(dev->log[0].length, 63);
	// The buffer was allocated by the call with the type given to it, so the caller frees it with
	// that same type.
	free(desc, M_TEMP);
	EXPECT_EQ(usbd_read_report_desc(if1, &desc, &size, M_TEMP), USBD_IOERROR);
	dev->control = [](const Req &r, const uint8_t *) -> std::optional<Reply> {
		if (r.type == UT_READ_INTERFACE && r.request == UR_GET_DESCRIPTOR)
			return Reply::stall();
		return std::nullopt;
	};
	// Made non-null first. After the failure it must be null, so that a caller has no stale
	// pointer to free.
	desc = &size;
	EXPECT_EQ(usbd_read_report_desc(if0, &desc, &size, M_TEMP), USBD_STALLED);
	EXPECT_EQ(desc, nullptr);
	dev->control = nullptr;

	uint8_t buf[8] = {};
	// Values are packed with the first argument in the high byte: idle 0x12 for report 3 is
	// 0x1203, and report type 1 with number 4 is 0x0104.
	struct Case {
		const char *name;
		std::function<usbd_status()> call;
		uint8_t type, request;
		uint16_t value, length;
	} cases[] = {
	    {"set idle", [&] { return usbd_set_idle(if1, 0x12, 3); }, 0x21, 10, 0x1203, 0},
	    {"get report", [&] { return usbd_get_report(if1, 1, 4, buf, 5); }, 0xa1, 1, 0x0104, 5},
	    {"set report", [&] { return usbd_set_report(if1, 2, 5, buf, 6); }, 0x21, 9, 0x0205, 6},
	    {"set report async", [&] { return usbd_set_report_async(if1, 3, 6, buf, 7); }, 0x21, 9,
	     0x0306, 7},
	    {"set protocol", [&] { return usbd_set_protocol(if1, 1); }, 0x21, 11, 1, 0},
	    {"get protocol", [&] { return usbd_get_protocol(if1, buf); }, 0xa1, 3, 0, 1},
	};
	dev->control = [](const Req &r, const uint8_t *) -> std::optional<Reply> {
		// Class requests are answered with as many zero bytes as they ask for. The others go to
		// the fake device's own handling.
		if ((r.type & 0x60) == UT_CLASS)
			return Reply::ok(Bytes(r.length, 0));
		return std::nullopt;
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		dev->log.clear();
		EXPECT_EQ(c.call(), USBD_NORMAL_COMPLETION);
		ASSERT_EQ(dev->log.size(), 1u);
		const Req &r = dev->log[0];
		EXPECT_EQ(r.type, c.type);
		EXPECT_EQ(r.request, c.request);
		EXPECT_EQ(r.value, c.value);
		EXPECT_EQ(r.index, 1) << "the interface number";
		EXPECT_EQ(r.length, c.length);
	}
	dev->control = nullptr;
	// An interface record without its descriptor.
	struct usbd_interface none = *if1;
	none.idesc = nullptr;
	EXPECT_EQ(usbd_set_idle(&none, 0, 0), USBD_IOERROR);
	EXPECT_EQ(usbd_set_report_async(&none, 0, 0, buf, 1), USBD_IOERROR);
	EXPECT_EQ(usbd_read_report_desc(&none, &desc, &size, M_TEMP), USBD_INVAL);
}

TEST_F(Usb, TransactionTranslatorsOfHighSpeedHubs)
{
	root = make_hub(2, USB_SPEED_HIGH);
	ASSERT_EQ(attach(USBREV_2_0), 0);
	struct Case {
		uint8_t proto;
		const char *line;
		bool shared;
	} cases[] = {{1, "uhub1: single transaction translator\n", true},
		     {2, "uhub1: multiple transaction translators\n", false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.proto);
		fake::console.clear();
		usbd_device_handle h = enumerate(make_hub(3, USB_SPEED_HIGH, c.proto), 1);
		ASSERT_NE(h, nullptr);
		ASSERT_NE(h->hub, nullptr);
		EXPECT_TRUE(said(c.line)) << fake::console;
		ASSERT_NE(h->hub->ports[0].tt, nullptr);
		// With a single translator ports 1 and 3 share it. With multiple translators each of the
		// two has its own.
		EXPECT_EQ(h->hub->ports[0].tt == h->hub->ports[2].tt, c.shared);
		EXPECT_EQ(h->hub->ports[0].tt->hub, h->hub);
		// A full-speed device behind it is reached through its port.
		auto hub_dev = root->ports[0].dev;
		plug(*hub_dev, 2, make_device(0x1234, 0x0030));
		explore();
		ASSERT_NE(at(h, 2), nullptr);
		// The device runs at full speed, so its high-speed port is the port of the hub above it,
		// here port 2, which is ports[1].
		EXPECT_EQ(at(h, 2)->myhsport, &h->hub->ports[1]);
		unplug(*root, 1);
		explore();
	}
}

TEST_F(Usb, TheStatusPipeFlagsTheBusForExploration)
{
	ASSERT_EQ(attach(), 0);
	ASSERT_EQ(hc->pending.size(), 1u) << "the root hub's interrupt transfer";
	usbd_xfer_handle x = hc->pending[0];
	hc->bus.needs_explore = 0;
	// Bit 1 of the status bitmap stands for port 1. The transfer's callback only raises the flag
	// and leaves the exploring to the discovery.
	ASSERT_TRUE(hc->fire(x, {0x02}));
	EXPECT_EQ(hc->bus.needs_explore, 1);
	// A stall clears the endpoint's halt asynchronously.
	root->log.clear();
	// Taken from the controller first, as a real one would no longer hold a transfer that it
	// reports as ended.
	hc->forget(x);
	x->status = USBD_STALLED;
	usb_transfer_complete(x);
	EXPECT_EQ(count(*root, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE), 1);
	EXPECT_EQ(root->log.back().index, 0x81);
	// The repeating transfer is still queued on its pipe, so the controller gets it back before
	// TearDown cancels it.
	hc->pending.push_back(x);
}

// ---- the event queue and the nodes ----

class UsbNodes : public Usb {
protected:
	// Stands for the process that uses the nodes. Signals posted to it just collect in its list,
	// where pending() looks for them.
	struct proc p{};
	struct proc *saved_proc = nullptr;
	void SetUp() override
	{
		Usb::SetUp();
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		saved_proc = kfix::thread().td_proc;
		// From here on curthread belongs to this process, so signal registrations and asynchronous
		// mode are recorded for it.
		kfix::thread().td_proc = &p;
		ASSERT_EQ(attach(), 0);
		struct cdev *ev = devfs_find("usb");
		ASSERT_NE(ev, nullptr);
		ASSERT_EQ(ev->si_devsw->d_open(ev, 0, 0, curthread), 0);
	}
	void TearDown() override
	{
		struct cdev *ev = devfs_find("usb");
		if (ev != nullptr)
			ev->si_devsw->d_close(ev, 0, 0, curthread);
		// The registrations point to the process held in this fixture, so they have to go before
		// it does.
		usb_sigps_flush();
		Usb::TearDown();
		kfix::thread().td_proc = saved_proc;
		mtx_destroy(&p.p_mtx);
	}
	// Queues a driver event from a throw-away device in which only the cookie is set. That cookie
	// is what the tests tell events apart by.
	void post_driver_event(uint32_t cookie, int type = USB_EVENT_DRIVER_ATTACH)
	{
		struct usbd_device d{};
		d.cookie = cookie;
		usbd_add_drv_event(type, &d, usbdev);
	}
	bool pending(int sig) { return SIGISMEMBER(p.p_siglist, sig); }
	void clear_signals() { SIGEMPTYSET(p.p_siglist); }
};

TEST_F(UsbNodes, AttachEventsAndTheirRecords)
{
	struct usb_event ue;
	ASSERT_EQ(read_event(&ue), 0);
	EXPECT_EQ(ue.ue_type, USB_EVENT_CTRLR_ATTACH);
	EXPECT_EQ(ue.u.ue_ctrlr.ue_bus, 0);
	ASSERT_EQ(read_event(&ue), 0);
	// The driver's event comes before that of its device, because the device is announced only
	// once its drivers have attached.
	EXPECT_EQ(ue.ue_type, USB_EVENT_DRIVER_ATTACH);
	EXPECT_EQ(ue.u.ue_driver.ue_cookie, roothub()->cookie);
	EXPECT_STREQ(ue.u.ue_driver.ue_devname, "uhub0");
	ASSERT_EQ(read_event(&ue), 0);
	EXPECT_EQ(ue.ue_type, USB_EVENT_DEVICE_ATTACH);
	EXPECT_EQ(ue.u.ue_device.udi_addr, 1);
	EXPECT_EQ(ue.u.ue_device.udi_nports, 4);
	EXPECT_STREQ(ue.u.ue_device.udi_devnames[0], "uhub0");
	// The time stamp has the resolution of microseconds.
	EXPECT_EQ(ue.ue_nsec % 1000, 0u);
	EXPECT_EQ(read_event(&ue), 35) << "EWOULDBLOCK";
	// A device coming and going.
	enumerate(make_device(0x1234, 0x0040), 2);
	unplug(*root, 2);
	explore();
	// No driver takes this device, so there are no driver events between its coming and going.
	EXPECT_EQ(event_types(), (std::vector<int>{USB_EVENT_DEVICE_ATTACH, USB_EVENT_DEVICE_DETACH}));
}

TEST_F(UsbNodes, ReadsAreWholeEventsAndTheQueueKeepsTheLatestHundred)
{
	usb_events_flush();
	for (uint32_t i = 1; i <= 101; i++)
		post_driver_event(i);
	// The 101st event pushes out the oldest one, so the reader sees cookies 2 to 101.
	EXPECT_EQ(usb_nevents, 100);
	// An event has 384 bytes. One byte less or more is refused, and the refused read takes nothing
	// from the queue.
	EXPECT_EQ(read_event(nullptr, 383), EINVAL);
	EXPECT_EQ(read_event(nullptr, 385), EINVAL);
	std::vector<uint32_t> cookies;
	struct usb_event ue;
	while (read_event(&ue) == 0)
		cookies.push_back(ue.u.ue_driver.ue_cookie);
	ASSERT_EQ(cookies.size(), 100u);
	EXPECT_EQ(cookies.front(), 2u);
	EXPECT_EQ(cookies.back(), 101u);
	// The event node is exclusive.
	struct cdev *ev = devfs_find("usb");
	EXPECT_EQ(ev->si_devsw->d_open(ev, 0, 0, curthread), EBUSY);
	ev->si_devsw->d_close(ev, 0, 0, curthread);
	EXPECT_EQ(ev->si_devsw->d_open(ev, 0, 0, curthread), 0);
	// Poll: readable only with events queued.
	EXPECT_EQ(ev->si_devsw->d_poll(ev, POLLIN | POLLRDNORM, curthread), 0);
	post_driver_event(7);
	// Writing is never offered, so POLLOUT is missing from the answer although it was asked for.
	EXPECT_EQ(ev->si_devsw->d_poll(ev, POLLIN | POLLRDNORM | POLLOUT, curthread),
		  POLLIN | POLLRDNORM);
}

TEST_F(UsbNodes, ADeviceDetachTakesItsQueuedDriverEventsOnly)
{
	usb_events_flush();
	post_driver_event(7);
	post_driver_event(8);
	post_driver_event(7, USB_EVENT_DRIVER_DETACH);
	struct usbd_device d{};
	// A device event fills a whole information record, so more of the device must be present than
	// for a driver event.
	d.bus = &hc->bus;
	d.cookie = 7;
	d.address = 9;
	d.quirks = &usbd_no_quirk;
	usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, &d);
	// A driver-detach event purges nothing.
	post_driver_event(8, USB_EVENT_DRIVER_DETACH);
	usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, &d);
	std::vector<std::pair<int, uint32_t>> got;
	struct usb_event ue;
	// Types from 5 on are driver events. The two kinds keep their cookie in different members of
	// the union, so the type has to be looked at first.
	while (read_event(&ue) == 0)
		got.push_back({ue.ue_type, ue.ue_type >= 5 ? ue.u.ue_driver.ue_cookie
						  : ue.u.ue_device.udi_cookie});
	// Queued were (5,7), (5,8), (6,7), (3,7) and (6,8). The device detach with cookie 7 removes
	// (5,7) and (6,7), keeps the device's own attach event (3,7), and adds (4,7) at the end.
	EXPECT_EQ(got, (std::vector<std::pair<int, uint32_t>>{{5, 8}, {3, 7}, {6, 8}, {4, 7}}));
}

TEST_F(UsbNodes, ControlRequestsThroughTheBusNode)
{
	auto dev = make_device(0x1234, 0x0041);
	Bytes seen;
	dev->control = [&](const Req &r, const uint8_t *out) -> std::optional<Reply> {
		if (r.request == 0x51)
			return Reply::ok(Bytes(r.length, 0x5a));
		if (r.request == 0x52)
			return Reply::ok({1, 2, 3});
		if (r.request == 0x53) {
			seen.assign(out, out + r.length);
			return Reply::ok();
		}
		return std::nullopt;
	};
	ASSERT_NE(enumerate(dev, 1), nullptr);
	// One byte more than the largest request, so that a write past the end would show in the last
	// byte.
	std::vector<uint8_t> ubuf(32768 + 1, 0xee);
	struct usb_ctl_request ur{};
	// Builds a fresh request on each call but leaves the data buffer as it is. The results, such
	// as ucr_actlen, are read from ur afterwards.
	auto req = [&](int addr, uint8_t type, uint8_t rq, int len, int flags) {
		ur = {};
		ur.ucr_addr = addr;
		ur.ucr_request.bmRequestType = type;
		ur.ucr_request.bRequest = rq;
		USETW(ur.ucr_request.wLength, (unsigned)len);
		ur.ucr_data = ubuf.data();
		ur.ucr_flags = flags;
		return bus_ioctl(USB_REQUEST, &ur);
	};
	EXPECT_EQ(req(2, 0xc0, 0x51, 32768, 0), 0);
	EXPECT_EQ(ur.ucr_actlen, 32768);
	EXPECT_EQ(ubuf[32767], 0x5a);
	EXPECT_EQ(ubuf[32768], 0xee);
	// 32768 bytes is the limit and one more is refused. Address 0, an unused address and one
	// beyond 127 are refused with the same error.
	EXPECT_EQ(req(2, 0xc0, 0x51, 32769, 0), EINVAL);
	EXPECT_EQ(req(0, 0xc0, 0x51, 8, 0), EINVAL);
	EXPECT_EQ(req(5, 0xc0, 0x51, 8, 0), EINVAL);
	EXPECT_EQ(req(128, 0xc0, 0x51, 8, 0), EINVAL);
	// A short reply: an error unless allowed, and with the no-copy flag
	// the data still arrive and the rest is zero.
	std::fill(ubuf.begin(), ubuf.end(), 0xee);
	EXPECT_EQ(req(2, 0xc0, 0x52, 16, 0), EIO);
	EXPECT_EQ(req(2, 0xc0, 0x52, 16, USBD_SHORT_XFER_OK | USBD_NO_COPY), 0);
	EXPECT_EQ(ur.ucr_actlen, 3);
	EXPECT_EQ(ubuf[0], 1);
	EXPECT_EQ(ubuf[2], 3);
	// Zero and not the 0xee of before: the full 16 bytes are copied out, and those the device did
	// not send read as zero.
	EXPECT_EQ(ubuf[3], 0);
	EXPECT_EQ(ubuf[15], 0);
	// OUT data are copied in first.
	ubuf[0] = 0x11;
	ubuf[3] = 0x44;
	EXPECT_EQ(req(2, 0x40, 0x53, 4, 0), 0);
	// Bytes 1 and 2 are left from the read before, which shows that the data come from the
	// caller's buffer as it stands.
	EXPECT_EQ(seen, (Bytes{0x11, 2, 3, 0x44}));
	EXPECT_EQ(bus_ioctl(USB_DISCOVER, nullptr), 0);
	EXPECT_EQ(bus_ioctl(0x12345678, nullptr), EINVAL);
}

TEST_F(UsbNodes, DeviceInformationAndStatistics)
{
	struct usb_device_info di{};
	for (int addr : {0, 128, 255}) {
		di.udi_addr = (uint8_t)addr;
		EXPECT_EQ(bus_ioctl(USB_DEVICEINFO, &di), EINVAL) << addr;
	}
	di.udi_addr = 5;
	// An address in range without a device is a different error from one out of range.
	EXPECT_EQ(bus_ioctl(USB_DEVICEINFO, &di), ENXIO);
	auto dev = make_device(0x1234, 0x0042);
	// Bytes 14 and 15 are the string indexes of the maker and the product.
	dev->ddesc[14] = 1;
	dev->ddesc[15] = 2;
	dev->strings[0] = {4, 3, 0x09, 0x04};
	dev->strings[1] = string_desc(u"  Acme ");
	dev->strings[2] = string_desc(u"Widget");
	ASSERT_NE(enumerate(dev, 3), nullptr);
	di.udi_addr = 2;
	ASSERT_EQ(bus_ioctl(USB_DEVICEINFO, &di), 0);
	// The blanks around the name are trimmed away.
	EXPECT_STREQ(di.udi_vendor, "Acme");
	EXPECT_STREQ(di.udi_product, "Widget");
	EXPECT_STREQ(di.udi_release, "1.00");
	EXPECT_EQ(di.udi_vendorNo, 0x1234);
	EXPECT_EQ(di.udi_productNo, 0x0042);
	EXPECT_EQ(di.udi_config, 1);
	EXPECT_EQ(di.udi_speed, USB_SPEED_FULL);
	EXPECT_EQ(di.udi_power, 100);
	EXPECT_EQ(di.udi_nports, 0);
	di.udi_addr = 1;
	ASSERT_EQ(bus_ioctl(USB_DEVICEINFO, &di), 0);
	EXPECT_EQ(di.udi_nports, 4);
	EXPECT_EQ(di.udi_power, 0) << "self powered";
	EXPECT_EQ(di.udi_ports[2], 2) << "the address on port 3";
	EXPECT_EQ(di.udi_ports[0], USB_PORT_POWERED);
	// Only the first four entries belong to ports. The rest of the array stays zero.
	EXPECT_EQ(di.udi_ports[4], 0);
	char text[1024];
	usbd_devinfo(hc->bus.devices[2], 1, text);
	EXPECT_STREQ(text, "Acme Widget, class 0/0, rev 1.10/1.00, addr 2");

	struct usb_device_stats st{};
	ASSERT_EQ(bus_ioctl(USB_DEVICESTATS, &st), 0);
	// A baseline. Asking for the device information reads strings over the control pipe, so the
	// count must be higher after the next query.
	uint32_t ctl = st.uds_requests[UE_CONTROL];
	EXPECT_GT(ctl, 10u);
	di.udi_addr = 2;
	bus_ioctl(USB_DEVICEINFO, &di);
	ASSERT_EQ(bus_ioctl(USB_DEVICESTATS, &st), 0);
	EXPECT_GT(st.uds_requests[UE_CONTROL], ctl);
}

// Only attach events ask the device for its strings; a detach event is
// made from what the record holds.
TEST_F(UsbNodes, DetachEventsAskTheDeviceNothing)
{
	// Drops the events of the attach, so that the one read below is the one posted there.
	event_types();
	auto dev = make_device(0x1234, 0x0042);
	dev->ddesc[14] = 1;
	dev->strings[0] = {4, 3, 0x09, 0x04};
	dev->strings[1] = string_desc(u"Maker");
	usbd_device_handle d = enumerate(dev, 2);
	ASSERT_NE(d, nullptr);
	event_types();
	struct Case {
		int type;
		const char *vendor;
		bool asks;
	} cases[] = {{USB_EVENT_DEVICE_ATTACH, "Maker", true},
		     {USB_EVENT_DEVICE_DETACH, "vendor 0x1234", false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		// Cleared for each case, since the enumeration and the first case have already asked for
		// descriptors.
		dev->log.clear();
		usbd_add_dev_event(c.type, d);
		struct usb_event ue;
		ASSERT_EQ(read_event(&ue), 0);
		EXPECT_EQ(ue.ue_type, c.type);
		EXPECT_STREQ(ue.u.ue_device.udi_vendor, c.vendor);
		EXPECT_EQ(count(*dev, UT_READ_DEVICE, UR_GET_DESCRIPTOR) > 0, c.asks);
	}
}

// The event node's asynchronous mode does not outlive a close and open.
TEST_F(UsbNodes, ReopeningTheEventNodeEndsAsynchronousMode)
{
	struct cdev *ev = devfs_find("usb");
	int on = 1;
	ASSERT_EQ(ev->si_devsw->d_ioctl(ev, FIOASYNC, (caddr_t)&on, 0, curthread), 0);
	// The fixture has the node open already, so it must be closed before it can be opened again.
	EXPECT_EQ(ev->si_devsw->d_open(ev, 0, 0, curthread), EBUSY);
	ev->si_devsw->d_close(ev, 0, 0, curthread);
	// Set while closed, then opened: the open clears it.
	ASSERT_EQ(ev->si_devsw->d_ioctl(ev, FIOASYNC, (caddr_t)&on, 0, curthread), 0);
	ASSERT_EQ(ev->si_devsw->d_open(ev, 0, 0, curthread), 0);
	clear_signals();
	post_driver_event(7);
	EXPECT_FALSE(pending(SIGIO));
}

// Detaching the bus posts the controller's detach event last (read once
// a new bus has made the event node again).
TEST_F(UsbNodes, BusDetachPostsTheControllerEvent)
{
	event_types();
	ASSERT_EQ(device_detach(usbdev), 0);
	// The event node went with its last bus, so the event can be read only after another attach
	// has made the node again.
	device_delete_child(root_bus, hcdev);
	hcdev = usbdev = nullptr;
	ASSERT_EQ(attach(), 0);
	std::vector<int> t = event_types();
	auto first_attach = std::find(t.begin(), t.end(), USB_EVENT_CTRLR_ATTACH);
	ASSERT_NE(first_attach, t.begin());
	// The entry just before the new controller's attach is the old one's detach, so nothing of the
	// old bus was posted after it.
	EXPECT_EQ(first_attach[-1], USB_EVENT_CTRLR_DETACH);
	EXPECT_EQ(std::count(t.begin(), first_attach, USB_EVENT_CTRLR_DETACH), 1);
}

TEST_F(UsbNodes, SignalRegistrations)
{
	// Just outside the valid range on both sides. Signals 30 and 31 below are accepted.
	int bad[] = {0, -1, 32, 128};
	for (int s : bad)
		EXPECT_EQ(bus_ioctl(USB_SETSIGNO, &s), EINVAL) << s;
	int s30 = 30, s31 = 31;
	ASSERT_EQ(bus_ioctl(USB_SETSIGNO, &s30), 0);
	ASSERT_EQ(bus_ioctl(USB_SETSIGNO, &s31), 0);
	clear_signals();
	post_driver_event(1);
	EXPECT_TRUE(pending(31));
	// A process has one registration, and the second call replaced signal 30 by 31.
	EXPECT_FALSE(pending(30));
	EXPECT_FALSE(pending(SIGIO));
	// Asynchronous mode of the event node adds SIGIO.
	struct cdev *ev = devfs_find("usb");
	int on = 1;
	ASSERT_EQ(ev->si_devsw->d_ioctl(ev, FIOASYNC, (caddr_t)&on, 0, curthread), 0);
	EXPECT_EQ(ev->si_devsw->d_ioctl(ev, FIONBIO, (caddr_t)&on, 0, curthread), 0);
	EXPECT_EQ(ev->si_devsw->d_ioctl(ev, USB_DEVICEINFO, (caddr_t)&on, 0, curthread), EINVAL);
	clear_signals();
	post_driver_event(2);
	EXPECT_TRUE(pending(SIGIO));
	int off = 0;
	// Turned off before the exit is raised, so the exit itself is tested on the registered signal
	// 31.
	ASSERT_EQ(ev->si_devsw->d_ioctl(ev, FIOASYNC, (caddr_t)&off, 0, curthread), 0);
	// The process exits: nothing more for it.
	{
		FAKE_EVENTHANDLER_SCOPE;
		EVENTHANDLER_INVOKE(process_exit, &p);
	}
	clear_signals();
	post_driver_event(3);
	EXPECT_FALSE(pending(31));
	EXPECT_FALSE(pending(SIGIO));
}

TEST_F(UsbNodes, BusNodeOpenAndRead)
{
	struct cdev *bn = sc()->sc_usbdev;
	EXPECT_EQ(bn->si_devsw->d_open(bn, 0, 0, curthread), 0);
	char buf[4];
	struct iovec iov = {buf, sizeof(buf)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, curthread};
	EXPECT_EQ(bn->si_devsw->d_read(bn, &uio, 0), ENODEV);
	EXPECT_EQ(bn->si_devsw->d_poll(bn, POLLIN, curthread), 0);
	// A node with the same entry points but the number of a bus that does not exist.
	struct cdev other{};
	other.si_devsw = bn->si_devsw;
	other.si_drv0 = 7;
	EXPECT_EQ(bn->si_devsw->d_open(&other, 0, 0, curthread), ENXIO);
	sc()->sc_dying = 1;
	EXPECT_EQ(bn->si_devsw->d_open(bn, 0, 0, curthread), EIO);
	int s = 5;
	EXPECT_EQ(bus_ioctl(USB_SETSIGNO, &s), EIO);
	// The mark was set by hand and is taken back, so that TearDown detaches an ordinary bus.
	sc()->sc_dying = 0;
}

} // namespace
