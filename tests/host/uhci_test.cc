// The UHCI schedule and transfers over a register model and a scripted TD
// memory: the frame list and skeleton uhci_init builds, data chains
// (lengths, toggles, force-short, short-packet detect), and how the
// finished TDs decide a transfer (short packet, stall against other
// errors, the SETUP CRC rule, lengths the TDs overstate).

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "bus_fixture.h"
#include "fake_bios.h"
#include "fake_bus_space.h"
#include "fake_physmem.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "usb_repeat_xfer.h"

#include "sys/callout.h"
#include "sys/kernel.h"
#include "dev/usb/uhcivar.h"
#include "dev/usb/usbdi.h"

extern "C" void busdma_host_init(void);

namespace {

constexpr uint32_t kBase = 0xc000;
constexpr int kMaxp = 8;

class UhciSched : public ::testing::Test {
protected:
	struct uhci_controller sc{};
	struct usbd_device dev{};
	usb_endpoint_descriptor_t ed{};
	struct usbd_endpoint ep{};
	struct uhci_pipe_state up{};
	std::map<uint32_t, uint32_t> reg;
	std::vector<std::pair<uint32_t, uint32_t>> log;
	int saved_cold = 0;
	bool pipe_open = false;
	usbd_status done_status = USBD_NOT_STARTED;
	int done_count = 0;

	void SetUp() override
	{
		kfix::enter();
		busdma_host_init();
		fake::physmem.active = true;
		saved_cold = cold;
		cold = 1;
		sc.iot = I386_BUS_SPACE_IO;
		sc.ioh = kBase;
		sc.sc_bus.usbrev = USBREV_1_0;
		sc.sc_addr = 1;
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) -> uint32_t {
			uint32_t off = a - kBase;
			if (off == UHCI_STS)
				return (reg[UHCI_CMD] & UHCI_CMD_RS) ? reg[UHCI_STS] : UHCI_STS_HCH;
			return reg[off];
		};
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			uint32_t off = a - kBase;
			log.emplace_back(off, v);
			if (off == UHCI_STS)
				reg[off] &= ~v;
			else
				reg[off] = off == UHCI_CMD ? (v & ~(uint32_t)UHCI_CMD_HCRESET) : v;
		};
		ASSERT_EQ(uhci_init(&sc), USBD_NORMAL_COMPLETION);
		dev.bus = &sc.sc_bus;
		dev.address = 2;
		dev.speed = USB_SPEED_FULL;
	}
	void TearDown() override
	{
		if (pipe_open)
			up.pipe.methods->close(&up.pipe);
		uhci_detach(&sc, 0);
		fake::bus_space.clear();
		fake::physmem.clear();
		cold = saved_cold;
		kfix::leave();
	}

	void open(uint8_t addr, uint8_t attr, int ival = USBD_DEFAULT_INTERVAL)
	{
		ed.bLength = 7;
		ed.bDescriptorType = UDESC_ENDPOINT;
		ed.bEndpointAddress = addr;
		ed.bmAttributes = attr;
		ed.bInterval = 8;
		USETW(ed.wMaxPacketSize, kMaxp);
		ep.edesc = &ed;
		up.pipe.device = &dev;
		up.pipe.endpoint = &ep;
		up.pipe.interval = ival;
		STAILQ_INIT(&up.pipe.queue);
		ASSERT_EQ(uhci_open(&up.pipe), USBD_NORMAL_COMPLETION);
		pipe_open = true;
	}

	static void cb(usbd_xfer_handle x, usbd_private_handle p, usbd_status s)
	{
		auto *self = static_cast<UhciSched *>(p);
		self->done_status = s;
		self->done_count++;
		(void)x;
	}

	usbd_xfer_handle start(uint32_t len, uint16_t flags, void *buf)
	{
		usbd_xfer_handle x = usbd_alloc_xfer(&dev);
		usbd_setup_xfer(x, &up.pipe, this, buf, len, flags, 0, cb);
		EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		return x;
	}

	// TDs on the controller's free list.
	int free_std_count()
	{
		int n = 0;
		for (struct uhci_std *p = sc.sc_freetds; p != nullptr; p = p->link)
			n++;
		return n;
	}

	static std::vector<struct uhci_std *> chain(usbd_xfer_handle x)
	{
		std::vector<struct uhci_std *> v;
		for (struct uhci_std *s = reinterpret_cast<uhci_transfer *>(x)->iinfo.stdstart;
		     s != nullptr; s = s->link)
			v.push_back(s);
		return v;
	}

	// What the controller leaves in a TD it retired: n bytes moved.
	static void retire(struct uhci_std *s, uint32_t n, uint32_t err = 0)
	{
		s->td.td_status = (s->td.td_status & ~(UHCI_TD_ACTIVE | 0x7ffu)) | ((n - 1) & 0x7ff) | err;
	}
};

TEST_F(UhciSched, InitBuildsTheFrameListAndSkeleton)
{
	EXPECT_EQ(reg[UHCI_FLBASEADDR], (uint32_t)DMAADDR(&sc.sc_dma));
	EXPECT_EQ(reg[UHCI_INTR], (uint32_t)UHCI_INTR_ALL);
	EXPECT_EQ(reg[UHCI_CMD], (uint32_t)(UHCI_CMD_MAXP | UHCI_CMD_RS));
	for (int j = 0; j < UHCI_FRAMELIST_COUNT; j++)
		ASSERT_EQ(sc.sc_pframes[j], sc.sc_vframes[j % 128].htd->physaddr) << j;
	for (int i = 0; i < 128; i++) {
		struct uhci_frame_slot &f = sc.sc_vframes[i];
		EXPECT_EQ(f.htd->td.td_status, (uint32_t)UHCI_TD_IOS);
		EXPECT_EQ(f.htd->td.td_token, 0u);
		EXPECT_EQ(f.htd->td.td_link, f.hqh->physaddr | UHCI_PTR_QH);
		EXPECT_EQ(f.hqh->qh.qh_elink, (uint32_t)UHCI_PTR_T);
		EXPECT_EQ(f.hqh->qh.qh_hlink, sc.sc_lctl_start->physaddr | UHCI_PTR_QH);
		EXPECT_EQ(f.hqh->hlink, sc.sc_lctl_start);
	}
	EXPECT_EQ(sc.sc_lctl_start->qh.qh_hlink, sc.sc_hctl_start->physaddr | UHCI_PTR_QH);
	EXPECT_EQ(sc.sc_hctl_start->qh.qh_hlink, sc.sc_bulk_start->physaddr | UHCI_PTR_QH);
	EXPECT_EQ(sc.sc_bulk_start->qh.qh_hlink, sc.sc_last_qh->physaddr | UHCI_PTR_QH);
	EXPECT_EQ(sc.sc_last_qh->qh.qh_hlink, (uint32_t)UHCI_PTR_T);
	EXPECT_EQ(sc.sc_last_qh->qh.qh_elink, sc.sc_last_qh->elink->physaddr);
	EXPECT_EQ(sc.sc_last_qh->elink->td.td_link, (uint32_t)UHCI_PTR_T);
}

// Lengths, toggles and the next toggle of bulk chains, maxp 8.
TEST_F(UhciSched, BulkChainsCarryLengthsAndToggles)
{
	struct Row {
		uint32_t len;
		uint16_t flags;
		int toggle;
		std::vector<uint32_t> lens;
		int next;
	};
	const Row rows[] = {
	    {8, 0, 0, {8}, 1},
	    {16, 0, 0, {8, 8}, 0},
	    {17, 0, 1, {8, 8, 1}, 0},
	    {16, USBD_FORCE_SHORT_XFER, 0, {8, 8, 0}, 1},
	    {5, USBD_FORCE_SHORT_XFER, 1, {5}, 0},
	    {24, USBD_SHORT_XFER_OK, 1, {8, 8, 8}, 0},
	};
	open(UE_DIR_IN | 2, UE_BULK);
	for (const Row &r : rows) {
		SCOPED_TRACE(::testing::Message() << "len " << r.len << " flags " << r.flags);
		up.nexttoggle = r.toggle;
		std::vector<uint8_t> buf(r.len + 1);
		usbd_xfer_handle x = start(r.len, r.flags, buf.data());
		std::vector<struct uhci_std *> v = chain(x);
		ASSERT_EQ(v.size(), r.lens.size());
		EXPECT_EQ(up.nexttoggle, r.next);
		EXPECT_EQ(sc.sc_loops, 1u);
		EXPECT_EQ(sc.sc_last_qh->qh.qh_hlink, sc.sc_hctl_start->physaddr | UHCI_PTR_QH);
		EXPECT_EQ(sc.sc_bulk_end, up.u.bulk.sqh);
		EXPECT_EQ(up.u.bulk.sqh->qh.qh_elink, v[0]->physaddr);
		for (size_t i = 0; i < v.size(); i++) {
			uint32_t tok = v[i]->td.td_token;
			EXPECT_EQ(tok & 0xff, (uint32_t)UHCI_TD_PID_IN);
			EXPECT_EQ((tok >> 8) & 0x7f, 2u);
			EXPECT_EQ((tok >> 15) & 0xf, 2u);
			EXPECT_EQ(((tok >> 21) + 1) & 0x7ff, r.lens[i]) << i;
			EXPECT_EQ((int)((tok >> 19) & 1), (r.toggle + (int)i) & 1) << i;
			EXPECT_EQ(v[i]->td.td_buffer, (uint32_t)DMAADDR(&x->dmabuf, (uint32_t)i * kMaxp));
			uint32_t st = v[i]->td.td_status;
			EXPECT_TRUE(st & UHCI_TD_ACTIVE);
			EXPECT_EQ((st >> 27) & 3, 3u);
			EXPECT_EQ((st & UHCI_TD_SPD) != 0, (r.flags & USBD_SHORT_XFER_OK) != 0);
			EXPECT_EQ((st & UHCI_TD_IOC) != 0, i + 1 == v.size());
			EXPECT_EQ(v[i]->td.td_link & UHCI_PTR_VF, (uint32_t)UHCI_PTR_VF);
			EXPECT_EQ(v[i]->td.td_link & ~0xfu,
				  i + 1 < v.size() ? v[i + 1]->physaddr : 0u);
			EXPECT_EQ(v[i]->td.td_link & UHCI_PTR_T, i + 1 == v.size() ? 1u : 0u);
		}
		for (size_t i = 0; i < v.size(); i++)
			retire(v[i], r.lens[i]);
		done_count = 0;
		uhci_softintr(&sc);
		EXPECT_EQ(done_count, 1);
		EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
		EXPECT_EQ(x->actlen, r.len);
		EXPECT_EQ(sc.sc_loops, 0u);
		EXPECT_EQ(sc.sc_last_qh->qh.qh_hlink, (uint32_t)UHCI_PTR_T);
		EXPECT_EQ(sc.sc_bulk_end, sc.sc_bulk_start);
		usbd_free_xfer(x);
	}
}

// The toggle a bulk pipe leaves at close is where the next open starts;
// clearing it starts at DATA0. An abort stops every TD of the chain, and
// the completion check passes over a transfer its abort owns.
TEST_F(UhciSched, TogglesAcrossCloseClearAndAborts)
{
	ep.savedtoggle = 1;
	open(UE_DIR_IN | 2, UE_BULK);
	EXPECT_EQ(up.nexttoggle, 1) << "taken from the endpoint";
	uint8_t buf[24];
	usbd_xfer_handle x = start(24, 0, buf);
	EXPECT_EQ(up.nexttoggle, 0);
	std::vector<struct uhci_std *> v = chain(x);
	ASSERT_EQ(v.size(), 3u);
	// Owned by an abort: the check leaves it alone even when it looks done.
	x->status = USBD_CANCELLED;
	for (struct uhci_std *s : v)
		retire(s, kMaxp);
	uhci_softintr(&sc);
	EXPECT_EQ(done_count, 0);
	x->status = USBD_IN_PROGRESS;
	for (struct uhci_std *s : v)
		s->td.td_status |= UHCI_TD_ACTIVE;
	usbd_abort_pipe(&up.pipe);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_CANCELLED);
	for (struct uhci_std *s : v)
		EXPECT_EQ(s->td.td_status & (UHCI_TD_ACTIVE | UHCI_TD_IOC), 0u);
	usbd_free_xfer(x);
	up.nexttoggle = 1;
	ep.savedtoggle = 0;
	up.pipe.methods->close(&up.pipe);
	pipe_open = false;
	EXPECT_EQ(ep.savedtoggle, 1);
	ep.savedtoggle = 0;
	open(UE_DIR_IN | 2, UE_BULK);
	up.nexttoggle = 1;
	up.pipe.methods->cleartoggle(&up.pipe);
	EXPECT_EQ(up.nexttoggle, 0);
}

// A polled transfer is waited for timeout + 1 milliseconds, without a
// timer, then finished from what its TDs show.
TEST_F(UhciSched, PolledTransfersWaitTheirTimeWithoutATimer)
{
	open(UE_DIR_IN | 2, UE_BULK);
	sc.sc_bus.use_polling = 1;
	uint8_t buf[8];
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usbd_setup_xfer(x, &up.pipe, this, buf, 8, USBD_SHORT_XFER_OK, 5, cb);
	uint64_t t0 = fake::delayed_us;
	EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	// Six passes of a 1 ms delay, each spinning 2 ms while polled (and the
	// few microseconds of taking the queue head out).
	EXPECT_GE(fake::delayed_us - t0, 12000u);
	EXPECT_LT(fake::delayed_us - t0, 12100u);
	EXPECT_FALSE(callout_pending(&x->timeout_handle));
	EXPECT_EQ(done_count, 1);
	sc.sc_bus.use_polling = 0;
	usbd_free_xfer(x);
}

// What the interrupt handler says of the status it finds.
TEST_F(UhciSched, InterruptStatusMessages)
{
	kobj_init_mutex(nullptr);
	if (!mtx_initialized(&devmtx))
		mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	if (root_bus == nullptr)
		root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
	device_t usb = device_add_child(root_bus, "usb", -1);
	ASSERT_NE(usb, nullptr);
	sc.sc_bus.bdev = usb;
	std::string name = device_get_nameunit(usb);
	struct Case {
		uint16_t sts;
		uint8_t suspend;
		const char *line;
		int ret;
	} cases[] = {
	    {UHCI_STS_USBINT, 1, ": interrupt while not operating ignored\n", 0},
	    {UHCI_STS_HSE, 0, ": host system error\n", 1},
	    {UHCI_STS_HCPE, 0, ": host controller process error\n", 1},
	    {UHCI_STS_HCH, 0, ": host controller halted\n", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		fake::console.clear();
		reg[UHCI_STS] = c.sts;
		sc.sc_suspend = c.suspend;
		EXPECT_EQ(uhci_intr1(&sc), c.ret);
		EXPECT_EQ(fake::console, name + c.line);
		EXPECT_EQ(reg[UHCI_STS] & c.sts, c.suspend || c.sts != UHCI_STS_HCH ? 0u : c.sts)
			<< "acknowledged";
	}
	EXPECT_EQ(sc.sc_dying, 1);
	// Halted again: no second message.
	fake::console.clear();
	reg[UHCI_STS] = UHCI_STS_HCH;
	uhci_intr1(&sc);
	EXPECT_EQ(fake::console, "");
	sc.sc_dying = 0;
	sc.sc_suspend = 0;
	reg[UHCI_STS] = 0;

	// The chain builder's and the interrupt open's refusals.
	ed.bInterval = 0;
	ed.bLength = 7;
	ed.bEndpointAddress = UE_DIR_IN | 1;
	ed.bmAttributes = UE_INTERRUPT;
	ep.edesc = &ed;
	up.pipe.device = &dev;
	up.pipe.endpoint = &ep;
	up.pipe.interval = USBD_DEFAULT_INTERVAL;
	STAILQ_INIT(&up.pipe.queue);
	fake::console.clear();
	USETW(ed.wMaxPacketSize, 0);
	struct uhci_std *a, *b;
	usb_dma_t dma{};
	EXPECT_EQ(uhci_alloc_std_chain(&up, &sc, 8, 1, 0, &dma, &a, &b), USBD_INVAL);
	EXPECT_EQ(fake::console, "uhci_alloc_std_chain: maxp=0\n");
	fake::console.clear();
	USETW(ed.wMaxPacketSize, kMaxp);
	EXPECT_EQ(uhci_open(&up.pipe), USBD_INVAL);
	EXPECT_EQ(fake::console, "uhci_setintr: 0 interval\n");
	sc.sc_bus.bdev = nullptr;
	device_delete_child(root_bus, usb);
}

// Three 8-byte IN TDs, some retired as the script says: when the transfer
// is seen done, its status, length and the pipe's next toggle.
TEST_F(UhciSched, FinishedTdsDecideTheTransfer)
{
	struct Step {
		uint32_t n, err;
	};
	struct Row {
		const char *name;
		std::vector<Step> steps; // TDs retired in order, the rest stay active
		usbd_status status;
		uint32_t actlen;
		int next; // -1: the chain's own next toggle
	};
	const Row rows[] = {
	    {"all full", {{8, 0}, {8, 0}, {8, 0}}, USBD_NORMAL_COMPLETION, 24, -1},
	    {"short second", {{8, 0}, {3, 0}}, USBD_NORMAL_COMPLETION, 11, 1},
	    {"stall first", {{0, UHCI_TD_STALLED}}, USBD_STALLED, 0, 0},
	    {"stall with crc", {{0, UHCI_TD_STALLED | UHCI_TD_CRCTO}}, USBD_IOERROR, 0, 0},
	    {"babble last", {{8, 0}, {8, 0}, {8, UHCI_TD_BABBLE}}, USBD_IOERROR, 24, -1},
	    {"overstated", {{8, 0}, {8, 0}, {1023, 0}}, USBD_NORMAL_COMPLETION, 24, -1},
	};
	open(UE_DIR_IN | 2, UE_BULK);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		up.nexttoggle = 1;
		uint8_t buf[24];
		usbd_xfer_handle x = start(24, USBD_SHORT_XFER_OK, buf);
		int chain_next = up.nexttoggle;
		std::vector<struct uhci_std *> v = chain(x);
		ASSERT_EQ(v.size(), 3u);
		done_count = 0;
		for (size_t i = 0; i < r.steps.size(); i++) {
			uhci_softintr(&sc);
			EXPECT_EQ(done_count, 0) << "done before TD " << i << " retired";
			retire(v[i], r.steps[i].n, r.steps[i].err);
		}
		uhci_softintr(&sc);
		ASSERT_EQ(done_count, 1);
		EXPECT_EQ(done_status, r.status);
		EXPECT_EQ(x->actlen, r.actlen);
		EXPECT_EQ(up.nexttoggle, r.next < 0 ? chain_next : r.next);
		usbd_free_xfer(x);
	}
}

// A control read: SETUP, two data TDs, status OUT; a SETUP that stalled
// with its CRC bit set is a stall, not an I/O error.
TEST_F(UhciSched, ControlStagesAndTheSetupCrcRule)
{
	open(USB_CONTROL_ENDPOINT, UE_CONTROL);
	const uint32_t crc_bits[] = {0, UHCI_TD_CRCTO};
	for (uint32_t extra : crc_bits) {
		SCOPED_TRACE(extra);
		usb_device_request_t req;
		req.bmRequestType = UT_READ;
		req.bRequest = 6;
		USETW(req.wValue, 0x0100);
		USETW(req.wIndex, 0);
		USETW(req.wLength, 12);
		uint8_t buf[12];
		usbd_xfer_handle x = usbd_alloc_xfer(&dev);
		usbd_setup_default_xfer(x, &dev, this, 0, &req, buf, 12, 0, cb);
		x->pipe = &up.pipe;
		ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		std::vector<struct uhci_std *> v = chain(x);
		ASSERT_EQ(v.size(), 4u);
		EXPECT_EQ(v[0]->td.td_token & 0xff, (uint32_t)UHCI_TD_PID_SETUP);
		EXPECT_EQ(((v[0]->td.td_token >> 21) + 1) & 0x7ff, 8u);
		EXPECT_EQ((v[1]->td.td_token >> 19) & 1, 1u);
		EXPECT_EQ((v[2]->td.td_token >> 19) & 1, 0u);
		EXPECT_EQ(v[3]->td.td_token & 0xff, (uint32_t)UHCI_TD_PID_OUT);
		EXPECT_EQ((v[3]->td.td_token >> 19) & 1, 1u);
		EXPECT_EQ(v[3]->td.td_token >> 21, 0x7ffu);
		EXPECT_TRUE(v[3]->td.td_status & UHCI_TD_IOC);
		EXPECT_EQ(sc.sc_hctl_end, up.u.ctl.sqh);
		done_count = 0;
		retire(v[0], 0, UHCI_TD_STALLED | extra);
		uhci_softintr(&sc);
		ASSERT_EQ(done_count, 1);
		EXPECT_EQ(done_status, USBD_STALLED);
		EXPECT_EQ(sc.sc_hctl_end, sc.sc_hctl_start);
		usbd_free_xfer(x);
	}
}

// Interval 1 hangs a QH in every slot, 128 one; a second pipe's phase
// avoids the loaded slots.
TEST_F(UhciSched, InterruptQhsFollowTheLeastLoad)
{
	for (int s = 0; s < 128; s++)
		sc.sc_vframes[s].bandwidth = (u_int)(s % 4 == 0 ? 2 : s % 4 == 1 ? 1 : 0);
	EXPECT_EQ(uhci_intr_phase(&sc, 4, 32), 2);
	EXPECT_EQ(uhci_intr_phase(&sc, 1, 128), 0);
	for (int s = 0; s < 128; s++)
		sc.sc_vframes[s].bandwidth = 0;
	open(UE_DIR_IN | 1, UE_INTERRUPT, 1);
	EXPECT_EQ(up.u.intr.npoll, 128);
	for (int s = 0; s < 128; s++)
		EXPECT_EQ(sc.sc_vframes[s].bandwidth, 1u) << s;
}

TEST_F(UhciSched, AbortAndCloseOfAnInterruptPipeFreeItsTransfer)
{
	expect_abort_and_close_free_the_repeat_transfer(&dev);
}

// An isochronous OUT pipe hangs one TD behind every frame's dummy; three
// frames go in at frame number + 3, complete when the last one is retired
// with the lengths the TDs report, and closing unhooks every TD.
TEST_F(UhciSched, IsochronousFramesEnterTheFrameList)
{
	open(3, UE_ISOCHRONOUS);
	for (int i = 0; i < 128; i++) {
		struct uhci_std *d = sc.sc_vframes[i].htd;
		ASSERT_EQ(d->link, up.u.iso.stds[i]);
		EXPECT_EQ(d->td.td_link, up.u.iso.stds[i]->physaddr);
		EXPECT_EQ(up.u.iso.stds[i]->td.td_link, sc.sc_vframes[i].hqh->physaddr | UHCI_PTR_QH);
		EXPECT_EQ(up.u.iso.stds[i]->td.td_status, (uint32_t)UHCI_TD_IOS);
	}
	reg[UHCI_FRNUM] = 126;
	uint16_t fr[3] = {10, 0, 5};
	uint8_t buf[15] = {};
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usbd_setup_isoc_xfer(x, &up.pipe, this, fr, 3, USBD_SHORT_XFER_OK, cb);
	x->buffer = buf;
	EXPECT_EQ(usbd_transfer(x), USBD_INVAL) << "frames without a DMA buffer";
	ASSERT_NE(usbd_alloc_buffer(x, sizeof(buf)), nullptr);
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	const int frames[3] = {1, 2, 3};
	uint32_t offs = 0;
	for (int i = 0; i < 3; i++) {
		struct uhci_std *t = up.u.iso.stds[frames[i]];
		EXPECT_EQ(t->td.td_status, 0x028003ffu | (i == 2 ? UHCI_TD_IOC : 0u)) << i;
		EXPECT_EQ(t->td.td_token, UHCI_TD_SET_MAXLEN(fr[i]) | UHCI_TD_SET_ENDPT(3) |
					      UHCI_TD_SET_DEVADDR(2) | UHCI_TD_PID_OUT) << i;
		EXPECT_EQ(t->td.td_buffer, (uint32_t)DMAADDR(&x->dmabuf, offs)) << i;
		offs += fr[i];
	}
	EXPECT_EQ(up.u.iso.inuse, 3);
	retire(up.u.iso.stds[1], 10);
	retire(up.u.iso.stds[2], 0);
	done_count = 0;
	uhci_softintr(&sc);
	EXPECT_EQ(done_count, 0) << "done before the last frame";
	retire(up.u.iso.stds[3], 4);
	uhci_softintr(&sc);
	ASSERT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
	EXPECT_EQ(fr[0], 10);
	EXPECT_EQ(fr[1], 0);
	EXPECT_EQ(fr[2], 4);
	EXPECT_EQ(x->actlen, 14u);
	EXPECT_EQ(up.u.iso.inuse, 0);
	usbd_free_xfer(x);
	up.pipe.methods->close(&up.pipe);
	pipe_open = false;
	for (int i = 0; i < 128; i++) {
		EXPECT_EQ(sc.sc_vframes[i].htd->link, nullptr);
		EXPECT_EQ(sc.sc_vframes[i].htd->td.td_link, sc.sc_vframes[i].hqh->physaddr | UHCI_PTR_QH);
	}
}

} // namespace

namespace {

// A callout wheel of this case's own: the time-out is armed, never run.
void own_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

// A transfer that finishes lets go of its time-out and of an abort task
// already queued for it, so neither aborts it afterwards.
TEST_F(UhciSched, AFinishedTransferDropsItsTimerAndAbortTask)
{
	own_wheel();
	open(UE_DIR_IN | 2, UE_BULK);
	uint8_t buf[8];
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usbd_setup_xfer(x, &up.pipe, this, buf, sizeof(buf), USBD_SHORT_XFER_OK, 1000, cb);
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	EXPECT_TRUE(callout_pending(&x->timeout_handle));
	struct usb_task *task = &reinterpret_cast<uhci_transfer *>(x)->abort_task;
	usb_add_task(&dev, task);
	ASSERT_TRUE(task->onqueue);
	retire(chain(x)[0], 8);
	done_count = 0;
	// The transfer interrupt finds it: acknowledged, counted, completed.
	kobj_init_mutex(nullptr);
	if (!mtx_initialized(&devmtx))
		mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	if (root_bus == nullptr)
		root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
	device_t usb = device_add_child(root_bus, "usb", -1);
	ASSERT_NE(usb, nullptr);
	sc.sc_bus.bdev = usb;
	reg[UHCI_STS] = UHCI_STS_USBINT;
	uint32_t intrs = sc.sc_bus.no_intrs;
	EXPECT_EQ(uhci_intr1(&sc), 1);
	EXPECT_EQ(sc.sc_bus.no_intrs, intrs + 1);
	EXPECT_EQ(reg[UHCI_STS], 0u);
	sc.sc_bus.bdev = nullptr;
	device_delete_child(root_bus, usb);
	ASSERT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
	EXPECT_FALSE(callout_pending(&x->timeout_handle));
	EXPECT_FALSE(task->onqueue);
	usbd_free_xfer(x);
}

// An interrupt before the bus device exists is not the driver's to take:
// every status bit is cleared, the controller stopped and its interrupts
// masked.
TEST_F(UhciSched, AnInterruptBeforeAttachStopsTheController)
{
	ASSERT_EQ(sc.sc_bus.bdev, nullptr);
	ASSERT_TRUE(reg[UHCI_CMD] & UHCI_CMD_RS);
	reg[UHCI_STS] = UHCI_STS_USBINT | UHCI_STS_RD;
	EXPECT_EQ(uhci_intr1(&sc), 0);
	EXPECT_FALSE(reg[UHCI_CMD] & UHCI_CMD_RS);
	EXPECT_EQ(reg[UHCI_INTR], 0u);
	bool cleared_all = false;
	for (const auto &w : log)
		cleared_all |= w.first == UHCI_STS && w.second == 0xffff;
	EXPECT_TRUE(cleared_all);
	EXPECT_EQ(reg[UHCI_STS], 0u);
}

} // namespace

namespace {

// An abort stops the time-out, takes back a queued abort task, retires
// every TD, gives the controller 2 ms to leave them and completes the
// transfer with the abort's status; on a dying controller it completes at
// once.
TEST_F(UhciSched, AbortsLetGoOfTimerTaskAndTds)
{
	own_wheel();
	open(UE_DIR_IN | 2, UE_BULK);
	for (bool dying : {false, true}) {
		SCOPED_TRACE(dying);
		uint8_t buf[24];
		usbd_xfer_handle x = usbd_alloc_xfer(&dev);
		usbd_setup_xfer(x, &up.pipe, this, buf, sizeof(buf), 0, 1000, cb);
		ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		std::vector<struct uhci_std *> tds = chain(x);
		ASSERT_EQ(tds.size(), 3u);
		struct usb_task *task = &reinterpret_cast<uhci_transfer *>(x)->abort_task;
		usb_add_task(&dev, task);
		sc.sc_dying = dying;
		done_count = 0;
		uint64_t t0 = fake::delayed_us;
		uhci_abort_xfer(x, USBD_CANCELLED);
		ASSERT_EQ(done_count, 1);
		EXPECT_EQ(done_status, USBD_CANCELLED);
		EXPECT_FALSE(callout_pending(&x->timeout_handle));
		EXPECT_FALSE(task->onqueue);
		if (!dying) {
			EXPECT_GE(fake::delayed_us - t0, 2000u);
			for (struct uhci_std *t : tds)
				EXPECT_EQ(t->td.td_status & (UHCI_TD_ACTIVE | UHCI_TD_IOC), 0u);
		}
		EXPECT_EQ(reinterpret_cast<uhci_transfer *>(x)->uhci_xfer_flags, 0u);
		sc.sc_dying = 0;
		usbd_free_xfer(x);
	}
}

} // namespace

namespace {

// Without a data stage the setup TD leads straight to the status TD, an
// IN; the request's 8 bytes are in the pipe's request buffer and the QH
// starts at the setup TD.
TEST_F(UhciSched, ControlWithoutDataStage)
{
	open(USB_CONTROL_ENDPOINT, UE_CONTROL);
	usb_device_request_t req;
	req.bmRequestType = UT_WRITE;
	req.bRequest = 9;
	USETW(req.wValue, 1);
	USETW(req.wIndex, 0x1234);
	USETW(req.wLength, 0);
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usbd_setup_default_xfer(x, &dev, this, 0, &req, nullptr, 0, 0, cb);
	x->pipe = &up.pipe;
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	std::vector<struct uhci_std *> v = chain(x);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0]->td.td_token & 0xff, (uint32_t)UHCI_TD_PID_SETUP);
	EXPECT_EQ(v[0]->td.td_link, v[1]->physaddr | UHCI_PTR_VF);
	EXPECT_EQ(v[1]->td.td_token & 0xff, (uint32_t)UHCI_TD_PID_IN);
	EXPECT_EQ((v[1]->td.td_token >> 19) & 1, 1u);
	EXPECT_EQ(memcmp(KERNADDR(&up.u.ctl.reqdma), &req, sizeof(req)), 0);
	EXPECT_EQ(v[0]->td.td_buffer, (uint32_t)DMAADDR(&up.u.ctl.reqdma));
	EXPECT_EQ(up.u.ctl.sqh->qh.qh_elink, v[0]->physaddr);
	EXPECT_EQ(up.u.ctl.sqh->elink, v[0]);
	done_count = 0;
	retire(v[0], 8);
	retire(v[1], 0);
	uhci_softintr(&sc);
	ASSERT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
	usbd_free_xfer(x);
}

// Loads on every offset: the least one wins, a tie goes to the first;
// the QHs of a new pipe hang with nothing to fetch.
TEST_F(UhciSched, InterruptPhaseUnderLoadAndIdleQhs)
{
	for (int s = 0; s < 128; s++)
		sc.sc_vframes[s].bandwidth = (u_int)(s % 4 == 0 ? 3 : s % 4 == 1 ? 1 : s % 4 == 2 ? 2 : 5);
	EXPECT_EQ(uhci_intr_phase(&sc, 4, 32), 1);
	// Offsets 0 and 1 tie at 33; 2 and 3 carry 64.
	for (int s = 0; s < 128; s++)
		sc.sc_vframes[s].bandwidth = (u_int)(s % 4 < 2 ? 1 : 2);
	sc.sc_vframes[0].bandwidth = 2;
	sc.sc_vframes[5].bandwidth = 2;
	EXPECT_EQ(uhci_intr_phase(&sc, 4, 32), 0);
	for (int s = 0; s < 128; s++)
		sc.sc_vframes[s].bandwidth = 0;
	open(UE_DIR_IN | 1, UE_INTERRUPT, 16);
	ASSERT_EQ(up.u.intr.npoll, 8);
	for (int i = 0; i < up.u.intr.npoll; i++) {
		EXPECT_EQ(up.u.intr.qhs[i]->qh.qh_elink, (uint32_t)UHCI_PTR_T) << i;
		EXPECT_EQ(up.u.intr.qhs[i]->elink, nullptr) << i;
		EXPECT_EQ(up.u.intr.qhs[i]->pos, 16 * i) << i;
	}
}

// A repeating interrupt transfer gets a fresh chain under every QH after
// each completion and stays in progress; once the pipe is aborted it ends
// cancelled and the QHs are left empty.
TEST_F(UhciSched, ARepeatingInterruptTransferIsRebuiltUntilAborted)
{
	open(UE_DIR_IN | 1, UE_INTERRUPT, 64);
	ASSERT_EQ(up.u.intr.npoll, 2);
	uint8_t buf[8];
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usbd_setup_xfer(x, &up.pipe, this, buf, sizeof(buf), USBD_SHORT_XFER_OK, 0, cb);
	up.pipe.intrxfer = x;
	up.pipe.repeat = 1;
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	for (int round = 1; round <= 2; round++) {
		SCOPED_TRACE(round);
		int free_tds = free_std_count();
		std::vector<struct uhci_std *> v = chain(x);
		ASSERT_EQ(v.size(), 1u);
		retire(v[0], 2);
		uhci_softintr(&sc);
		ASSERT_EQ(done_count, round);
		EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
		EXPECT_EQ(x->status, USBD_IN_PROGRESS);
		std::vector<struct uhci_std *> again = chain(x);
		ASSERT_EQ(again.size(), 1u);
		EXPECT_TRUE(again[0]->td.td_status & UHCI_TD_ACTIVE);
		EXPECT_TRUE(again[0]->td.td_status & UHCI_TD_IOC);
		for (int i = 0; i < up.u.intr.npoll; i++)
			EXPECT_EQ(up.u.intr.qhs[i]->qh.qh_elink, again[0]->physaddr) << i;
		EXPECT_EQ(STAILQ_FIRST(&up.pipe.queue), x);
		EXPECT_EQ(free_std_count(), free_tds) << "the old chain back in the pool";
	}
	usbd_abort_pipe(&up.pipe);
	EXPECT_EQ(done_count, 3);
	EXPECT_EQ(done_status, USBD_CANCELLED);
	EXPECT_TRUE(chain(x).empty());
	for (int i = 0; i < up.u.intr.npoll; i++)
		EXPECT_EQ(up.u.intr.qhs[i]->qh.qh_elink, (uint32_t)UHCI_PTR_T) << i;
	up.pipe.intrxfer = nullptr;

	// Once, not repeating: the TD goes back to the pool and nothing
	// stays hung.
	int free_tds = free_std_count();
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	EXPECT_EQ(free_std_count(), free_tds - 1);
	retire(chain(x)[0], 2);
	uhci_softintr(&sc);
	EXPECT_EQ(done_count, 4);
	EXPECT_EQ(x->status, USBD_NORMAL_COMPLETION);
	EXPECT_TRUE(chain(x).empty());
	EXPECT_EQ(free_std_count(), free_tds);
	struct uhci_xfer_track *ii;
	LIST_FOREACH(ii, &sc.sc_intrhead, list)
		EXPECT_NE(ii->xfer, x) << "still on the active list";
	for (int i = 0; i < up.u.intr.npoll; i++)
		EXPECT_EQ(up.u.intr.qhs[i]->qh.qh_elink, (uint32_t)UHCI_PTR_T) << i;
	usbd_free_xfer(x);
}

} // namespace
