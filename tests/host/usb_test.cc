// The USB core on a fake host controller: transfers and their completion,
// pipes, the stall check, enumeration, configuration, strings, DMA memory,
// the hub driver's attach and exploration, and the "usb" nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fakes.h"
#include "fake_physmem.h"
#include "usb_fake_hc.h"

#include "dev/qvthost/re_info.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/vnode.h"

using namespace usbfake;

extern "C" void busdma_host_init(void);

namespace {

// A driver for the tests: takes interfaces of vendor 0x1234 whose number is
// in claim, and whole devices of vendor 0x5678.
std::vector<int> claim;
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
int ufake_attach(device_t) { return 0; }
int ufake_detach(device_t) { return 0; }
kobj_method_t ufake_methods[] = {KOBJMETHOD(device_probe, ufake_probe),
				 KOBJMETHOD(device_attach, ufake_attach),
				 KOBJMETHOD(device_detach, ufake_detach),
				 {nullptr, nullptr}};
struct kobj_class ufake_driver = {"ufake", ufake_methods, 0, nullptr, 0, nullptr};

kobj_method_t hc_methods[] = {{nullptr, nullptr}};
struct kobj_class hc_driver = {"ohci", hc_methods, 0, nullptr, 0, nullptr};

std::vector<int> led_codes;
void record_led(int code) { led_codes.push_back(code); }

class Usb : public ::testing::Test {
protected:
	std::shared_ptr<Device> root = make_hub(4);
	std::unique_ptr<Controller> hc;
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
		cold = 1;
		dc_ohci = devclass_create("ohci");
		dc_usb = devclass_create("usb");
		dc_uhub = devclass_create("uhub");
		devclass_add_driver(dc_ohci, &usb_driver);
		devclass_add_driver(dc_usb, &uhub_driver);
		devclass_add_driver(dc_uhub, &uhub_driver);
		devclass_add_driver(dc_uhub, &ufake_driver);
		usb_devclass = devclass_find("usb");
		uhub_devclass = devclass_find("uhub");
		uhub_explore_direction = 1;
		claim.clear();
		led_codes.clear();
		usb_events_flush();
		fake::console.clear();
	}
	void TearDown() override
	{
		if (usbdev != nullptr && device_is_attached(usbdev)) {
			EXPECT_EQ(device_detach(usbdev), 0);
		}
		if (hcdev != nullptr)
			device_delete_child(root_bus, hcdev);
		if (hc) {
			EXPECT_EQ(hc->live_xfers, 0) << "transfers left allocated";
		}
		devclass_delete_driver(dc_uhub, &ufake_driver);
		devclass_delete_driver(dc_uhub, &uhub_driver);
		devclass_delete_driver(dc_usb, &uhub_driver);
		devclass_delete_driver(dc_ohci, &usb_driver);
		usb_events_flush();
		usb_sigps_flush();
		uhub_explore_direction = 1;
		this_re = saved_re;
		cold = saved_cold;
		fake::physmem.clear();
		busfix::drain();
		kfix::leave();
	}

	int attach(int rev = USBREV_1_1)
	{
		hc = std::make_unique<Controller>(root, rev);
		hcdev = device_add_child(root_bus, "ohci", -1);
		EXPECT_NE(hcdev, nullptr);
		device_set_driver(hcdev, &hc_driver);
		usbdev = device_add_child(hcdev, "usb", -1);
		device_set_ivars(usbdev, &hc->bus);
		hc->bus.bdev = usbdev;
		return device_probe_and_attach(usbdev);
	}
	struct usb_softc *sc() { return static_cast<struct usb_softc *>(device_get_softc(usbdev)); }
	usbd_device_handle roothub() { return hc->bus.root_hub; }
	void explore()
	{
		hc->bus.needs_explore = 1;
		usb_discover(sc());
	}
	usbd_device_handle at(usbd_device_handle hub, int port)
	{
		return hub->hub->ports[port - 1].device;
	}
	bool said(const std::string &s) { return fake::console.find(s) != std::string::npos; }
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
		return at(roothub(), port);
	}
	int read_event(struct usb_event *ue, size_t len = sizeof(struct usb_event))
	{
		std::vector<char> buf(len);
		struct iovec iov = {buf.data(), len};
		struct uio uio = {&iov, 1, 0, (int)len, UIO_SYSSPACE, UIO_READ, curthread};
		struct cdev *dev = devfs_find("usb");
		int error = dev->si_devsw->d_read(dev, &uio, IO_NDELAY);
		if (error == 0 && ue != nullptr)
			memcpy(ue, buf.data(), sizeof(*ue));
		return error;
	}
	std::vector<int> event_types()
	{
		std::vector<int> t;
		struct usb_event ue;
		while (read_event(&ue) == 0)
			t.push_back(ue.ue_type);
		return t;
	}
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
	return make_device(0x1234, 0x0001,
			   {{0, 0, 0xff, 0,
			     {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}, {0x83, UE_INTERRUPT, 8, 10}}}});
}

class UsbXfer : public Usb {
protected:
	std::shared_ptr<Device> dev = bulk_device();
	usbd_device_handle udev = nullptr;
	usbd_interface_handle iface = nullptr;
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
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::ok({1, 2, 3}); };
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, out, nullptr, nullptr, 0, USBD_SYNCHRONOUS, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(x->rqflags & (URQ_AUTO_DMABUF | URQ_DEV_DMABUF), 0);
	EXPECT_EQ(usb_mem_free_blocks(), blocks);

	struct Case {
		uint16_t flags;
		usbd_status want;
	} cases[] = {{0, USBD_SHORT_XFER}, {USBD_SHORT_XFER_OK, USBD_NORMAL_COMPLETION}};
	for (const Case &c : cases) {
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
}

TEST_F(UsbXfer, ActivityHookSeesSubmitThenCompletion)
{
	static struct re_info_t rec;
	rec = this_re != nullptr ? *this_re : re_info_t{};
	rec.usb_led = record_led;
	this_re = &rec;
	usbd_pipe_handle in = open(0x81);
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::ok({1}); };
	uint8_t b[1];
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, in, nullptr, b, 1, USBD_SYNCHRONOUS, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(led_codes, (std::vector<int>{3, 2}));
}

TEST_F(UsbXfer, AControllerClaimingTooMuchIsCutToTheBuffer)
{
	usbd_pipe_handle in = open(0x81);
	dev->data = [](uint8_t, const uint8_t *, uint32_t) {
		Reply r = Reply::ok({7, 7, 7, 7});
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
		int naks = 1;
		dev->data = [&](uint8_t, const uint8_t *, uint32_t) {
			return naks-- > 0 ? Reply::naks() : Reply::ok({5});
		};
		dev->control = [&](const Req &r, const uint8_t *) -> std::optional<Reply> {
			if (r.request != 0x42)
				return std::nullopt;
			return naks-- > 0 ? Reply::naks() : Reply::ok({5});
		};
		uint8_t b1[1], b2[1], b3[1];
		usb_device_request_t req = {UT_READ | UT_CLASS | UT_DEVICE, 0x42, {0, 0}, {0, 0}, {1, 0}};
		usbd_xfer_handle x1 = xfer(), x2 = xfer(), x3 = xfer();
		for (auto [x, b] : {std::pair{x1, b1}, {x2, b2}, {x3, b3}}) {
			if (defpipe)
				usbd_setup_default_xfer(x, udev, nullptr, 0, &req, b, 1, 0, nullptr);
			else
				usbd_setup_xfer(x, p, nullptr, b, 1, 0, 0, nullptr);
		}
		EXPECT_EQ(usbd_transfer(x1), USBD_IN_PROGRESS);
		EXPECT_EQ(usbd_transfer(x2), USBD_IN_PROGRESS);
		int starts = hc->starts;
		// The first one times out in the controller.
		hc->forget(x1);
		x1->status = USBD_TIMEOUT;
		usb_transfer_complete(x1);
		EXPECT_TRUE(x1->done);
		if (defpipe) {
			EXPECT_EQ(hc->starts, starts + 1);
			EXPECT_TRUE(x2->done);
			EXPECT_EQ(x2->status, USBD_NORMAL_COMPLETION);
			continue;
		}
		EXPECT_EQ(hc->starts, starts) << "next started after a time-out";
		EXPECT_FALSE(x2->done);
		EXPECT_EQ(p->running, 0);
		// The next submission starts the queue again, from its head.
		EXPECT_EQ(usbd_transfer(x3), USBD_IN_PROGRESS);
		EXPECT_TRUE(x2->done);
		EXPECT_TRUE(x3->done);
		EXPECT_EQ(x2->status, USBD_NORMAL_COMPLETION);
	}
	dev->control = nullptr;
}

TEST_F(UsbXfer, RepeatPipesCallBackBeforeDoneAndKeepTheirTransfer)
{
	static std::vector<std::string> order;
	order.clear();
	struct usbd_pipe_methods m = *Controller::pipe_methods();
	m.done = [](usbd_xfer_handle) { order.push_back("done"); };
	auto cb = [](usbd_xfer_handle, usbd_private_handle, usbd_status s) {
		order.push_back(std::string("cb ") + usbd_errstr(s));
	};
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
	EXPECT_EQ(order, (std::vector<std::string>{"cb NORMAL_COMPLETION", "done",
						   "cb NORMAL_COMPLETION", "done"}));
	EXPECT_EQ(buf[0], 3);
	EXPECT_EQ(STAILQ_FIRST(&ip->queue), x) << "a repeating transfer stays queued";
	// An exclusive opener is refused while it is open.
	usbd_pipe_handle again = nullptr;
	EXPECT_EQ(usbd_open_pipe(iface, 0x83, USBD_EXCLUSIVE_USE, &again), USBD_IN_USE);
	order.clear();
	usbd_abort_pipe(ip);
	EXPECT_EQ(order, (std::vector<std::string>{"done", "cb CANCELLED"}));
	ip->methods = Controller::pipe_methods();
	EXPECT_EQ(usbd_close_pipe(ip), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(hc->live_xfers, 1) << "only the fixture's default-pipe transfers remain";
}

TEST_F(UsbXfer, ClosingAPipeWithQueuedTransfersIsRefusedAndOpensCount)
{
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::naks(); };
	usbd_pipe_handle a = open(0x81), b = open(0x81);
	EXPECT_NE(a, b);
	EXPECT_EQ(a->endpoint->refcnt, 2);
	usbd_pipe_handle ex = nullptr;
	EXPECT_EQ(usbd_open_pipe(iface, 0x81, USBD_EXCLUSIVE_USE, &ex), USBD_IN_USE);
	EXPECT_EQ(usbd_open_pipe(iface, 0x05, 0, &ex), USBD_BAD_ADDRESS);
	uint8_t buf[1];
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, a, nullptr, buf, 1, 0, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	a->refcnt++; // a second holder
	EXPECT_EQ(usbd_close_pipe(a), USBD_NORMAL_COMPLETION) << "only a reference dropped";
	EXPECT_EQ(usbd_close_pipe(a), USBD_PENDING_REQUESTS);
	usbd_abort_pipe(a);
	EXPECT_EQ(x->status, USBD_CANCELLED);
	a->refcnt = 1;
	EXPECT_EQ(usbd_close_pipe(a), USBD_NORMAL_COMPLETION);
	opened.erase(opened.begin());
	EXPECT_EQ(b->endpoint->refcnt, 1);
	// Submissions during an abort are refused.
	b->aborting = 1;
	usbd_setup_xfer(x, b, nullptr, buf, 1, 0, 0, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_CANCELLED);
	b->aborting = 0;
}

TEST_F(UsbXfer, AStalledRequestChecksAndClearsTheHalt)
{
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
		const Req &gs = dev->log[1];
		EXPECT_EQ(gs.type, 0x82);
		EXPECT_EQ(gs.request, UR_GET_STATUS);
		EXPECT_EQ(gs.length, 2);
		EXPECT_EQ(count(*dev, 0x02, UR_CLEAR_FEATURE), halted ? 1 : 0);
	}
	dev->control = nullptr;
}

TEST_F(UsbXfer, PolledSynchronousTransferLeftUnfinishedStopsTheSystem)
{
	usbd_pipe_handle in = open(0x81);
	dev->data = [](uint8_t, const uint8_t *, uint32_t) { return Reply::naks(); };
	uint8_t b[1];
	usbd_xfer_handle x = xfer();
	usbd_setup_xfer(x, in, nullptr, b, 1, USBD_SYNCHRONOUS, 0, nullptr);
	hc->bus.use_polling++;
	EXPECT_THROW(usbd_transfer(x), fake::Panic);
	hc->bus.use_polling--;
	// With a time-out the NAKing transfer ends as TIMEOUT.
	usbd_abort_pipe(in);
	usbd_setup_xfer(x, in, nullptr, b, 1, USBD_SYNCHRONOUS, 100, nullptr);
	EXPECT_EQ(usbd_transfer(x), USBD_TIMEOUT);
}

TEST(UsbErrstr, NamesAndNumbers)
{
	EXPECT_STREQ(usbd_errstr(USBD_NORMAL_COMPLETION), "NORMAL_COMPLETION");
	EXPECT_STREQ(usbd_errstr(USBD_INTERRUPTED), "INTERRUPTED");
	EXPECT_STREQ(usbd_errstr((usbd_status)19), "19");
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
	EXPECT_EQ(usb_mem_free_blocks(), before + 1);
	// Reused for a request that fits and is not under half its size.
	ASSERT_EQ(usb_allocmem(nullptr, 3000, 0, &a), 0);
	EXPECT_EQ(a.block, blk);
	void *frag = KERNADDR(&b);
	usb_freemem(nullptr, &b);
	ASSERT_EQ(usb_allocmem(nullptr, 1, 0, &b), 0);
	EXPECT_EQ(KERNADDR(&b), frag) << "the freed fragment comes back first";
	memset(KERNADDR(&b), 0xa5, 64);
	usb_freemem(nullptr, &a);
	usb_freemem(nullptr, &b);
	usb_freemem(nullptr, &c);
	fake::physmem.clear();
	kfix::leave();
}

} // namespace
