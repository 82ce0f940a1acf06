// The EHCI driver over a register model and its own descriptor memory,
// against a second transcription (ehci_ref.py): the interrupt tree and
// frame list ehci_init builds, qTD chains, queue-head endpoint words, the
// root hub's answers and port features; then transfers the test retires
// by hand: a control request without data, a short read, stalls, the
// abort of a transfer the controller works on, an interrupt blocked once,
// and port resets handing full- and low-speed devices to the companion.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ehci_ref.h"
#include "fake_bios.h"
#include "fake_bus_space.h"
#include "fake_physmem.h"
#include "usb_repeat_xfer.h"
#include "bus_fixture.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/callout.h"
#include "sys/kernel.h"
#include "dev/usb/ehcivar.h"
#include "dev/usb/usb_bus.h"
#include "sys/bus.h"
#include "dev/usb/usbdi.h"

extern "C" void busdma_host_init(void);
extern "C" void arc4_init(const void *dummy);
extern "C" struct mtx arc4_mtx;

namespace {

constexpr uint32_t kBase = 0xfebf0000;
constexpr uint32_t kOp = 0x20; // capability length
void lock_pool();
void fresh_wheel();

class Ehci : public ::testing::Test {
protected:
	struct ehci_controller sc{};
	std::map<uint32_t, uint32_t> reg; // operational registers
	std::vector<std::pair<uint32_t, uint32_t>> log;
	std::vector<uint64_t> log_at; // fake::delayed_us at each write
	uint32_t hcsparams = 4 | 0x10; // 4 ports, port power control
	bool port_hs[16] = {};
	int saved_cold = 0;

	void SetUp() override
	{
		kfix::enter();
		lock_pool();
		fresh_wheel();
		busdma_host_init();
		fake::physmem.active = true;
		saved_cold = cold;
		cold = 1;
		fake::console.clear();
		sc.iot = I386_BUS_SPACE_MEM;
		sc.ioh = kBase;
		fake::bus_space.read = [this](uint32_t, uint32_t a, int w) -> uint32_t {
			uint32_t off = a - kBase;
			if (off < kOp) {
				uint32_t caps[3] = {kOp | 0x0100u << 16, hcsparams, 0};
				uint32_t word = caps[off / 4];
				return w == 1 ? (word >> (8 * (off % 4))) & 0xff
				     : w == 2 ? (word >> (8 * (off % 4))) & 0xffff
					      : word;
			}
			off -= kOp;
			if (off == EHCI_USBSTS)
				return reg[off] | ((reg[EHCI_USBCMD] & EHCI_CMD_RS) ? 0 : EHCI_STS_HCH);
			return reg[off];
		};
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			uint32_t off = a - kBase - kOp;
			log.emplace_back(off, v);
			log_at.push_back(fake::delayed_us);
			if (off == EHCI_USBSTS)
				reg[off] &= ~v;
			else if (off == EHCI_USBCMD)
				reg[off] = v & ~(uint32_t)(EHCI_CMD_HCRESET | EHCI_CMD_IAAD);
			else if (off >= EHCI_PORTSC(1) && off <= EHCI_PORTSC(15))
				port_write((int)(off - 0x40) / 4, v);
			else
				reg[off] = v;
		};
		ASSERT_EQ(ehci_init(&sc), USBD_NORMAL_COMPLETION);
		sc.sc_addr = 1;
	}
	void TearDown() override
	{
		ehci_detach(&sc, 0);
		fake::bus_space.clear();
		fake::physmem.clear();
		cold = saved_cold;
		kfix::leave();
	}

	// A port register: change bits clear by writing one; a reset that ends
	// enables the port only for a high-speed device.
	void port_write(int n, uint32_t v)
	{
		uint32_t &r = reg[EHCI_PORTSC(n)];
		uint32_t changes = r & EHCI_PS_CLEAR & ~v;
		bool was_reset = r & EHCI_PS_PR;
		r = (v & ~(uint32_t)EHCI_PS_CLEAR) | changes;
		if (was_reset && !(v & EHCI_PS_PR) && port_hs[n])
			r |= EHCI_PS_PE;
	}
	uint32_t &port(int n) { return reg[EHCI_PORTSC(n)]; }
	bool said(const std::string &s) { return fake::console.find(s) != std::string::npos; }
};

// The doorbell lock takes its interlock from the static pool; both are
// made by start-up steps the host tests do not run.
void lock_pool()
{
	if (mtxpool_lockbuilder == nullptr)
		mtx_pool_setup_static(nullptr);
	// Interrupt pipes take a random position, from arc4random.
	if (!(arc4_mtx.lock_object.lo_flags & LO_INITIALIZED))
		arc4_init(nullptr);
}

// A callout wheel of this suite's own: time-outs and the port-change
// pacing are armed, and never run unless a case runs them.
void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

// ---- the schedule ----

TEST_F(Ehci, InitBuildsTheTreeTheFrameListAndTheAsyncRing)
{
	EXPECT_TRUE(said("EHCI version 1.0"));
	ASSERT_EQ(sc.sc_flsize, 1024u);
	EXPECT_EQ(sc.sc_noport, 4);
	for (int f = 0; f < 1024; f++)
		ASSERT_EQ(sc.sc_flist[f],
			  sc.sc_islots[ehci_ref_frame_slot[f]].sqh->physaddr | EHCI_LINK_QH) << f;
	for (int i = 0; i < EHCI_INTRQHS; i++) {
		struct ehci_sqh *s = sc.sc_islots[i].sqh;
		int n = ehci_ref_slot_next[i];
		ASSERT_EQ(s->qh.qh_link, n < 0 ? (uint32_t)EHCI_LINK_TERMINATE
					       : sc.sc_islots[n].sqh->physaddr | EHCI_LINK_QH) << i;
		ASSERT_EQ(s->qh.qh_endp, 0x2000u);
		ASSERT_EQ(s->qh.qh_endphub, 0x40000000u);
		ASSERT_EQ(s->qh.qh_qtd.qtd_status, (uint32_t)EHCI_QTD_HALTED);
	}
	struct ehci_sqh *h = sc.sc_async_head;
	EXPECT_EQ(h->qh.qh_endp, 0xa000u);
	EXPECT_EQ(h->qh.qh_link, h->physaddr | EHCI_LINK_QH);
	EXPECT_EQ(reg[EHCI_ASYNCLISTADDR], h->physaddr | EHCI_LINK_QH);
	EXPECT_EQ(reg[EHCI_PERIODICLISTBASE], (uint32_t)DMAADDR(&sc.sc_fldma));
	EXPECT_EQ(reg[EHCI_USBINTR], 0x37u);
	EXPECT_EQ(reg[EHCI_USBCMD], 0x00020031u);
	EXPECT_EQ(reg[EHCI_CONFIGFLAG], 1u);
}

TEST(EhciInit, FrameListSizeFromTheCommandAndItsRefusal)
{
	struct Row {
		uint32_t fls;
		usbd_status want;
		u_int size;
	} rows[] = {{0, USBD_NORMAL_COMPLETION, 1024}, {1, USBD_NORMAL_COMPLETION, 512},
		    {2, USBD_NORMAL_COMPLETION, 256}, {3, USBD_IOERROR, 0}};
	for (const Row &r : rows) {
		kfix::enter();
		lock_pool();
		busdma_host_init();
		fake::physmem.active = true;
		int saved = cold;
		cold = 1;
		struct ehci_controller sc{};
		sc.iot = I386_BUS_SPACE_MEM;
		sc.ioh = kBase;
		uint32_t cmd = 0;
		fake::bus_space.read = [&](uint32_t, uint32_t a, int w) -> uint32_t {
			uint32_t off = a - kBase;
			if (off == 0)
				return w == 1 ? kOp : kOp | 0x0100u << 16;
			if (off == 4)
				return 2;
			if (off == kOp + EHCI_USBCMD)
				return cmd | r.fls << 2;
			if (off == kOp + EHCI_USBSTS)
				return (cmd & 1) ? 0 : EHCI_STS_HCH;
			return 0;
		};
		fake::bus_space.write = [&](uint32_t, uint32_t a, int, uint32_t v) {
			if (a - kBase == kOp + EHCI_USBCMD)
				cmd = v & ~(uint32_t)(EHCI_CMD_HCRESET | 0xc);
		};
		EXPECT_EQ(ehci_init(&sc), r.want) << r.fls;
		EXPECT_EQ(sc.sc_flsize, r.size);
		if (r.want == USBD_NORMAL_COMPLETION)
			ehci_detach(&sc, 0);
		fake::bus_space.clear();
		fake::physmem.clear();
		cold = saved;
		kfix::leave();
	}
}

class EhciPipe : public Ehci {
protected:
	struct usbd_device hub{};
	struct usbd_port hsport{};
	struct usbd_device dev{};
	usb_endpoint_descriptor_t ed{};
	struct usbd_endpoint ep{};
	struct ehci_pipe_state ps{};
	bool pipe_open = false;
	usbd_status done_status = USBD_NOT_STARTED;
	int done_count = 0;

	void SetUp() override
	{
		Ehci::SetUp();
		dev.bus = &sc.sc_bus;
		dev.address = 2;
		dev.speed = USB_SPEED_HIGH;
		dev.default_pipe = nullptr;
	}
	void TearDown() override
	{
		if (pipe_open)
			ps.pipe.methods->close(&ps.pipe);
		Ehci::TearDown();
	}
	usbd_status open(uint8_t addr, uint8_t attr, unsigned mps, uint8_t ival = 8)
	{
		ed.bLength = 7;
		ed.bDescriptorType = UDESC_ENDPOINT;
		ed.bEndpointAddress = addr;
		ed.bmAttributes = attr;
		ed.bInterval = ival;
		USETW(ed.wMaxPacketSize, mps);
		ep.edesc = &ed;
		ps.pipe.device = &dev;
		ps.pipe.endpoint = &ep;
		ps.pipe.interval = USBD_DEFAULT_INTERVAL;
		STAILQ_INIT(&ps.pipe.queue);
		usbd_status e = ehci_open(&ps.pipe);
		pipe_open = e == USBD_NORMAL_COMPLETION;
		return e;
	}
	static void cb(usbd_xfer_handle, usbd_private_handle p, usbd_status s)
	{
		auto *self = static_cast<EhciPipe *>(p);
		self->done_status = s;
		self->done_count++;
	}
	usbd_xfer_handle start(uint32_t len, uint16_t flags, void *buf)
	{
		usbd_xfer_handle x = usbd_alloc_xfer(&dev);
		usbd_setup_xfer(x, &ps.pipe, this, buf, len, flags, 0, cb);
		EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		return x;
	}
	static std::vector<struct ehci_sqtd *> chain(struct ehci_sqtd *s, struct ehci_sqtd *end)
	{
		std::vector<struct ehci_sqtd *> v;
		for (; s != nullptr; s = s->nextqtd) {
			v.push_back(s);
			if (s == end)
				break;
		}
		return v;
	}
	static std::vector<struct ehci_sqtd *> chain(usbd_xfer_handle x)
	{
		auto *ex = reinterpret_cast<struct ehci_transfer *>(x);
		return chain(ex->sqtdstart, ex->sqtdend);
	}
	// What the controller leaves in a qTD it retired: left bytes not moved.
	static void retire(struct ehci_sqtd *s, uint32_t left, uint32_t err = 0)
	{
		s->qtd.qtd_status = (s->qtd.qtd_status & ~(EHCI_QTD_ACTIVE | (0x7fffu << 16))) |
				    EHCI_QTD_SET_BYTES(left) | err;
	}
};

TEST_F(EhciPipe, ChainsAsTranscribed)
{
	usb_dma_t dma;
	ASSERT_EQ(usb_allocmem(&sc.sc_bus, 4 * 4096, 4096, &dma), USBD_NORMAL_COMPLETION);
	ASSERT_EQ(DMAADDR(&dma) & 0xfff, 0u);
	for (const auto &c : ehci_ref_chains) {
		SCOPED_TRACE(c.name);
		ed.bEndpointAddress = 0x81;
		ed.bmAttributes = UE_BULK;
		USETW(ed.wMaxPacketSize, c.mps);
		ep.edesc = &ed;
		ps.pipe.device = &dev;
		ps.pipe.endpoint = &ep;
		ps.nexttoggle = c.toggle_in;
		struct usbd_xfer x{};
		x.dmabuf = dma;
		x.dmabuf.offs += c.offset;
		struct ehci_sqtd *first, *last;
		ASSERT_EQ(ehci_alloc_sqtd_chain(&ps, &sc, c.length, 1, &x, &first, &last),
			  USBD_NORMAL_COMPLETION);
		std::vector<struct ehci_sqtd *> v = chain(first, last);
		ASSERT_EQ((int)v.size(), c.nqtd);
		ASSERT_EQ(v.back(), last);
		uint32_t addr = (uint32_t)DMAADDR(&x.dmabuf);
		for (int i = 0; i < c.nqtd; i++) {
			uint32_t st = v[(size_t)i]->qtd.qtd_status;
			EXPECT_EQ(EHCI_QTD_GET_BYTES(st), c.bytes[i]) << i;
			EXPECT_EQ(v[(size_t)i]->len, c.bytes[i]) << i;
			EXPECT_EQ((int)EHCI_QTD_GET_TOGGLE(st), c.toggles[i]) << i;
			EXPECT_EQ(EHCI_QTD_GET_PID(st), (uint32_t)EHCI_QTD_PID_IN);
			EXPECT_EQ(EHCI_QTD_GET_CERR(st), 3u);
			EXPECT_EQ((st & EHCI_QTD_IOC) != 0, i == c.nqtd - 1) << i;
			// A zero-length transfer has no buffer.
			EXPECT_EQ(v[(size_t)i]->qtd.qtd_buffer[0], c.length != 0 ? addr : 0) << i;
			uint32_t base = (uint32_t)DMAADDR(&dma);
			for (int b = 0; b < 4; b++)
				EXPECT_EQ(v[(size_t)i]->qtd.qtd_buffer[b + 1],
					  c.pages[i][b] < 0 ? 0u : base + (uint32_t)c.pages[i][b])
				    << i << "/" << b + 1;
			uint32_t link = i + 1 < c.nqtd ? v[(size_t)i + 1]->physaddr
						       : (uint32_t)EHCI_LINK_TERMINATE;
			EXPECT_EQ(v[(size_t)i]->qtd.qtd_next, link);
			EXPECT_EQ(v[(size_t)i]->qtd.qtd_altnext, link);
			addr += c.bytes[i];
		}
		EXPECT_EQ(ps.nexttoggle, c.toggle_out);
		ehci_free_sqtd_chain(&sc, first, nullptr);
	}
	usb_freemem(&sc.sc_bus, &dma);
}

TEST_F(EhciPipe, QueueHeadWordsAsTranscribed)
{
	for (const auto &o : ehci_ref_opens) {
		SCOPED_TRACE(o.name);
		hub.address = (uint8_t)o.hubaddr;
		hsport.parent = &hub;
		hsport.portno = (uint8_t)o.hubport;
		dev.myhsport = &hsport;
		dev.speed = (uint8_t)o.speed;
		dev.address = (uint8_t)o.addr;
		ASSERT_EQ(open((uint8_t)o.ep, (uint8_t)o.type, (unsigned)o.mps), USBD_NORMAL_COMPLETION);
		struct ehci_sqh *sqh = ps.sqh;
		EXPECT_EQ(sqh->qh.qh_endp, o.endp);
		EXPECT_EQ(sqh->qh.qh_endphub, o.endphub);
		if (o.type == UE_INTERRUPT)
			EXPECT_EQ(sc.sc_islots[sqh->islot].sqh->next, sqh);
		else
			EXPECT_EQ(sc.sc_async_head->next, sqh);
		ps.pipe.methods->close(&ps.pipe);
		pipe_open = false;
		EXPECT_EQ(sc.sc_async_head->next, sc.sc_async_head);
		EXPECT_EQ(sc.sc_async_head->qh.qh_link, sc.sc_async_head->physaddr | EHCI_LINK_QH);
	}
}

TEST_F(EhciPipe, IntervalsToTreeLevels)
{
	struct Row {
		int speed;
		uint8_t binterval;
		int level;
	} rows[] = {{USB_SPEED_FULL, 1, 0},  {USB_SPEED_FULL, 10, 3}, {USB_SPEED_FULL, 255, 7},
		    {USB_SPEED_LOW, 64, 6},   {USB_SPEED_HIGH, 4, 0},  {USB_SPEED_HIGH, 8, 4},
		    {USB_SPEED_HIGH, 11, 7}, {USB_SPEED_HIGH, 6, 2}};
	for (const Row &r : rows) {
		dev.speed = (uint8_t)r.speed;
		hsport.parent = &hub;
		dev.myhsport = &hsport;
		ASSERT_EQ(open(0x81, UE_INTERRUPT, 8, r.binterval), USBD_NORMAL_COMPLETION);
		int slot = ps.sqh->islot;
		EXPECT_TRUE((1 << r.level) - 1 <= slot && slot < (1 << (r.level + 1)) - 1)
		    << r.speed << "/" << (int)r.binterval << " slot " << slot;
		ps.pipe.methods->close(&ps.pipe);
		pipe_open = false;
	}
}

TEST_F(EhciPipe, PacketSizeZeroAndIsochronousAreRefused)
{
	struct ehci_sqh *free_before = sc.sc_freeqhs;
	EXPECT_EQ(open(0x81, UE_BULK, 0), USBD_INVAL);
	// Only the high-bandwidth bits: still no packet size.
	EXPECT_EQ(open(0x81, UE_INTERRUPT, 0x1800), USBD_INVAL);
	fake::console.clear();
	EXPECT_EQ(open(0x81, UE_ISOCHRONOUS, 512), USBD_INVAL);
	EXPECT_FALSE(said("*** WARNING")) << "a high-speed device is only refused";
	dev.speed = USB_SPEED_FULL;
	EXPECT_EQ(open(0x81, UE_ISOCHRONOUS, 512), USBD_INVAL);
	EXPECT_TRUE(said("*** WARNING: opening low/full speed device, this does not work yet."));
	EXPECT_EQ(sc.sc_freeqhs, free_before);
}

TEST_F(EhciPipe, ControlRequestWithoutDataGoesFromSetupToStatusIn)
{
	ASSERT_EQ(open(0, UE_CONTROL, 64), USBD_NORMAL_COMPLETION);
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usb_device_request_t req = {UT_WRITE_DEVICE, UR_SET_CONFIG, {1, 0}, {0, 0}, {0, 0}};
	usbd_setup_default_xfer(x, &dev, this, 1000, &req, nullptr, 0, 0, cb);
	x->pipe = &ps.pipe;
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0]->qtd.qtd_status, 0x00080e80u);
	EXPECT_EQ(v[0]->qtd.qtd_next, v[1]->physaddr);
	EXPECT_EQ(v[1]->qtd.qtd_status, 0x80008c80u | 0x100u);
	EXPECT_EQ(v[1]->qtd.qtd_next, (uint32_t)EHCI_LINK_TERMINATE);
	EXPECT_EQ(memcmp(KERNADDR(&ps.u.ctl.reqdma), &req, sizeof(req)), 0);
	EXPECT_EQ(v[0]->qtd.qtd_buffer[0], (uint32_t)DMAADDR(&ps.u.ctl.reqdma));
	EXPECT_EQ(ps.sqh->sqtd, v[0]);
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_next, v[0]->physaddr);
	// The device address and packet size are rewritten per request.
	EXPECT_EQ(ps.sqh->qh.qh_endp & 0x07ff007f, 64u << 16 | 2u);
	retire(v[0], 0);
	retire(v[1], 0);
	ehci_softintr(&sc);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
	usbd_free_xfer(x);
}

TEST_F(EhciPipe, ControlReadGoesSetupDataInStatusOut)
{
	ASSERT_EQ(open(0, UE_CONTROL, 64), USBD_NORMAL_COMPLETION);
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	uint8_t buf[18];
	usb_device_request_t req = {UT_READ_DEVICE, UR_GET_DESCRIPTOR, {0, 1}, {0, 0}, {18, 0}};
	usbd_setup_default_xfer(x, &dev, this, 1000, &req, buf, 18, 0, cb);
	x->pipe = &ps.pipe;
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(EHCI_QTD_GET_PID(v[1]->qtd.qtd_status), (uint32_t)EHCI_QTD_PID_IN);
	EXPECT_EQ(EHCI_QTD_GET_TOGGLE(v[1]->qtd.qtd_status), 1u);
	EXPECT_FALSE(v[1]->qtd.qtd_status & EHCI_QTD_IOC);
	EXPECT_EQ(v[1]->qtd.qtd_next, v[2]->physaddr);
	EXPECT_EQ(v[2]->qtd.qtd_status, 0x80008c80u);
	memset(KERNADDR(&x->dmabuf), 0x5a, 18);
	retire(v[0], 0);
	retire(v[1], 0);
	retire(v[2], 0);
	ehci_softintr(&sc);
	EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
	EXPECT_EQ(x->actlen, 18u);
	EXPECT_EQ(buf[17], 0x5a);
	usbd_free_xfer(x);
}

// The default pipe keeps its own toggle: a short data stage that leaves
// the status qTD active does not take that qTD's toggle.
TEST_F(EhciPipe, AShortControlReadOnTheDefaultPipeKeepsItsToggle)
{
	ASSERT_EQ(open(0, UE_CONTROL, 64), USBD_NORMAL_COMPLETION);
	dev.default_pipe = &ps.pipe;
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	uint8_t buf[18];
	usb_device_request_t req = {UT_READ_DEVICE, UR_GET_DESCRIPTOR, {0, 1}, {0, 0}, {18, 0}};
	usbd_setup_default_xfer(x, &dev, this, 1000, &req, buf, 18, USBD_SHORT_XFER_OK, cb);
	x->pipe = &ps.pipe;
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(v.size(), 3u);
	ps.nexttoggle = 0;
	v[2]->qtd.qtd_status |= EHCI_QTD_TOGGLE_MASK;
	retire(v[0], 0);
	retire(v[1], 10);
	ehci_softintr(&sc);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(x->actlen, 8u);
	EXPECT_EQ(ps.nexttoggle, 0);
	usbd_free_xfer(x);
	dev.default_pipe = nullptr;
}

TEST_F(EhciPipe, AShortReadEndsTheTransferAndTakesTheToggleOfTheNextQtd)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	std::vector<uint8_t> buf(10000);
	usbd_xfer_handle x = start(10000, USBD_SHORT_XFER_OK, buf.data());
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(v.size(), 3u);
	ehci_softintr(&sc);
	EXPECT_EQ(done_count, 0); // all still active
	// 4000 of 4096 bytes, then the controller stops: the rest stays active.
	retire(v[0], 96);
	v[1]->qtd.qtd_status ^= EHCI_QTD_TOGGLE_MASK;
	ehci_softintr(&sc);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
	EXPECT_EQ(x->actlen, 4000u);
	EXPECT_EQ(ps.nexttoggle, (int)EHCI_QTD_GET_TOGGLE(v[1]->qtd.qtd_status));
	usbd_free_xfer(x);
}

// After the walk the toggle flips once more when the bytes left in the
// last retired qTD make an odd number of whole packets; a stop on an
// active qTD first takes that qTD's toggle.
TEST_F(EhciPipe, AnOddCountOfPacketsLeftFlipsTheToggleOnceMore)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	struct Row {
		uint32_t len, left;
		bool stop_on_active;   // the second qTD stays active
		int flip;
	} rows[] = {
	    {2048, 0, false, 0},    {2048, 100, false, 0}, {2048, 512, false, 1},
	    {2048, 600, false, 1},  {2048, 1024, false, 0}, {2048, 1536, false, 1},
	    {10000, 96, true, 0},   {10000, 600, true, 1},
	};
	std::vector<uint8_t> buf(10000);
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.len << " left " << r.left);
		ps.nexttoggle = 0;
		// A page-aligned buffer, so the qTDs split where the rows expect.
		usbd_xfer_handle x = usbd_alloc_xfer(&dev);
		ASSERT_EQ(usb_allocmem(&sc.sc_bus, 3 * 4096, 4096, &x->dmabuf), 0);
		x->rqflags |= URQ_DEV_DMABUF;
		usbd_setup_xfer(x, &ps.pipe, this, buf.data(), r.len, USBD_SHORT_XFER_OK, 0, cb);
		ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		std::vector<struct ehci_sqtd *> v = chain(x);
		ASSERT_EQ(v.size(), r.stop_on_active ? 3u : 1u);
		int before = ps.nexttoggle;
		retire(v[0], r.left);
		if (r.stop_on_active) {
			v[1]->qtd.qtd_status |= EHCI_QTD_TOGGLE_MASK;
			before = 1;
		}
		ehci_softintr(&sc);
		EXPECT_EQ(done_status, USBD_NORMAL_COMPLETION);
		EXPECT_EQ(x->actlen, v[0]->len - r.left);
		EXPECT_EQ(ps.nexttoggle, before ^ r.flip);
		usbd_free_xfer(x);
		ps.pipe.running = 0;
	}
}

TEST_F(EhciPipe, HaltsAreStallsUnlessBabbleOrNoRetriesLeft)
{
	ASSERT_EQ(open(0x02, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	struct Row {
		uint32_t err;
		usbd_status want;
	} rows[] = {{EHCI_QTD_HALTED | EHCI_QTD_SET_CERR(3), USBD_STALLED},
		    {EHCI_QTD_HALTED | EHCI_QTD_SET_CERR(3) | EHCI_QTD_BABBLE, USBD_IOERROR},
		    {EHCI_QTD_HALTED, USBD_IOERROR}};
	std::vector<uint8_t> buf(100);
	for (const Row &r : rows) {
		usbd_xfer_handle x = start(100, 0, buf.data());
		std::vector<struct ehci_sqtd *> v = chain(x);
		ASSERT_EQ(v.size(), 1u);
		v[0]->qtd.qtd_status =
		    (v[0]->qtd.qtd_status & ~(EHCI_QTD_ACTIVE | EHCI_QTD_SET_CERR(3))) | r.err;
		ehci_softintr(&sc);
		EXPECT_EQ(done_status, r.want);
		usbd_free_xfer(x);
		ps.pipe.running = 0;
	}
}

TEST_F(EhciPipe, AbortingTheOnlyTransferTheControllerWorksOnLeavesTheQhIdle)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	std::vector<uint8_t> buf(10000);
	usbd_xfer_handle x = start(10000, 0, buf.data());
	std::vector<struct ehci_sqtd *> v = chain(x);
	ps.sqh->qh.qh_curqtd = v[1]->physaddr;
	ps.sqh->qh.qh_qtd.qtd_status = EHCI_QTD_ACTIVE;
	usbd_abort_pipe(&ps.pipe);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_CANCELLED);
	EXPECT_EQ(ps.sqh->qh.qh_curqtd, 0u);
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_status, 0u);
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_next, (uint32_t)EHCI_LINK_TERMINATE);
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_altnext, (uint32_t)EHCI_LINK_TERMINATE);
	// Back on the ring behind the head, and the doorbell was rung.
	EXPECT_EQ(sc.sc_async_head->next, ps.sqh);
	EXPECT_EQ(sc.sc_async_head->qh.qh_link, ps.sqh->physaddr | EHCI_LINK_QH);
	bool rung = false;
	for (auto &w : log)
		rung |= w.first == EHCI_USBCMD && (w.second & EHCI_CMD_IAAD);
	EXPECT_TRUE(rung);
	usbd_free_xfer(x);
}

TEST_F(EhciPipe, RepeatingInterruptTransfersGetAFreshChain)
{
	ASSERT_EQ(open(0x81, UE_INTERRUPT, 64), USBD_NORMAL_COMPLETION);
	ps.pipe.repeat = 1;
	uint8_t buf[50];
	usbd_xfer_handle x = start(50, USBD_SHORT_XFER_OK, buf);
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(v.size(), 1u);
	// One packet: the pipe's next toggle flipped.
	EXPECT_EQ(ps.nexttoggle, 1);
	retire(v[0], 42);
	ehci_softintr(&sc);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(x->actlen, 8u);
	std::vector<struct ehci_sqtd *> w = chain(x);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_TRUE(w[0]->qtd.qtd_status & EHCI_QTD_ACTIVE);
	EXPECT_EQ(EHCI_QTD_GET_BYTES(w[0]->qtd.qtd_status), 50u);
	EXPECT_EQ(ps.sqh->sqtd, w[0]);
	ps.pipe.repeat = 0;
	usbd_abort_pipe(&ps.pipe);
	EXPECT_EQ(done_status, USBD_CANCELLED);
	usbd_free_xfer(x);
}

// A bulk pipe opens with the toggle its endpoint kept; a polled wait on a
// dying controller ends after one pass; a time-out that finds the
// transfer already being aborted leaves it to that abort.
TEST_F(EhciPipe, SavedTogglesDyingWaitsAndAbortsInFlight)
{
	ep.savedtoggle = 1;
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(ps.nexttoggle, 1);
	std::vector<uint8_t> buf(64);
	usbd_xfer_handle x = start(64, USBD_SHORT_XFER_OK, buf.data());
	auto *ex = reinterpret_cast<struct ehci_transfer *>(x);
	ex->ehci_xfer_flags |= EHCI_XFER_ABORTING;
	ehci_abort_xfer(x, USBD_TIMEOUT);
	EXPECT_EQ(x->status, USBD_IN_PROGRESS);
	EXPECT_EQ(done_count, 0);
	ex->ehci_xfer_flags &= ~EHCI_XFER_ABORTING;
	usbd_abort_pipe(&ps.pipe);
	EXPECT_EQ(done_status, USBD_CANCELLED);

	int saved_hz = hz;
	hz = 1000;
	usbd_setup_xfer(x, &ps.pipe, this, buf.data(), 64, 0, 50, cb);
	sc.sc_dying = 1;
	uint64_t t0 = fake::delayed_us;
	ehci_waitintr(&sc, x);
	EXPECT_EQ(fake::delayed_us - t0, 2000u) << "one 1 ms pass, spun while cold";
	EXPECT_EQ(x->status, USBD_TIMEOUT);
	sc.sc_dying = 0;
	hz = saved_hz;
	usbd_free_xfer(x);
}

// Detach waits 300 ms for a task still running, then frees the frame list.
TEST(EhciInit, SetModeWriteAndTheDetachWait)
{
	kfix::enter();
	lock_pool();
	busdma_host_init();
	fake::physmem.active = true;
	int saved = cold;
	cold = 1;
	struct ehci_controller sc{};
	sc.iot = I386_BUS_SPACE_MEM;
	sc.ioh = kBase;
	sc.sc_flags = EHCI_SCFLG_SETMODE;
	uint32_t cmd = 0;
	std::vector<std::pair<uint32_t, uint32_t>> writes;
	fake::bus_space.read = [&](uint32_t, uint32_t a, int w) -> uint32_t {
		uint32_t off = a - kBase;
		if (off == 0)
			return w == 1 ? kOp : kOp | 0x0100u << 16;
		if (off == 4)
			return 2;
		if (off == kOp + EHCI_USBCMD)
			return cmd;
		if (off == kOp + EHCI_USBSTS)
			return (cmd & 1) ? 0 : EHCI_STS_HCH;
		return 0;
	};
	fake::bus_space.write = [&](uint32_t, uint32_t a, int, uint32_t v) {
		writes.emplace_back(a - kBase - kOp, v);
		if (a - kBase == kOp + EHCI_USBCMD)
			cmd = v & ~(uint32_t)(EHCI_CMD_HCRESET | 0xc);
	};
	ASSERT_EQ(ehci_init(&sc), USBD_NORMAL_COMPLETION);
	bool setmode = false;
	for (auto [off, v] : writes)
		setmode = setmode || (off == 0x68 && v == 3);
	EXPECT_TRUE(setmode) << "host mode set after the reset";
	uint64_t t0 = fake::delayed_us;
	EXPECT_EQ(ehci_detach(&sc, 0), 0);
	EXPECT_GE(fake::delayed_us - t0, 301000u);
	EXPECT_EQ(sc.sc_dying, 1);
	fake::bus_space.clear();
	fake::physmem.clear();
	cold = saved;
	kfix::leave();
}

// Companions: the smaller of the controller's count and the attachment's
// is kept, the mismatch told only when verbose, the list printed by name;
// a reset bit that never clears and a schedule that never runs refuse.
TEST(EhciInit, CompanionsAndTheResetAndRunTimeouts)
{
	struct Row {
		int hw_ncc, found, verbose;
		bool stuck_reset, stuck_halt;
		usbd_status want;
		int ncomp;
		const char *said, *unsaid;
	} rows[] = {
	    {2, 2, 0, false, false, USBD_NORMAL_COMPLETION, 2,
	     "companion controllers, 2 ports each: ecmp0 ecmp1\n", "wrong number"},
	    {1, 2, 1, false, false, USBD_NORMAL_COMPLETION, 1,
	     "wrong number of companions (1 != 2)\n", nullptr},
	    {1, 2, 0, false, false, USBD_NORMAL_COMPLETION, 1,
	     "companion controller, 2 ports each: ecmp0\n", "wrong number"},
	    {3, 2, 1, false, false, USBD_NORMAL_COMPLETION, 2,
	     "wrong number of companions (3 != 2)\n", nullptr},
	    {0, 0, 0, false, false, USBD_NORMAL_COMPLETION, 0, nullptr, "companion"},
	    {0, 0, 0, true, false, USBD_IOERROR, 0, "reset timeout\n", "run timeout"},
	    {0, 0, 0, false, true, USBD_IOERROR, 0, "run timeout\n", "reset timeout"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.hw_ncc * 100 + r.found * 10 + r.stuck_reset * 2 + r.stuck_halt);
		busfix::enter();
		lock_pool();
		busdma_host_init();
		fake::physmem.active = true;
		int saved = cold, saved_verbose = bootverbose;
		cold = 1;
		bootverbose = r.verbose;
		fake::console.clear();
		if (devclass_find("ecmp") == nullptr)
			devclass_create("ecmp");
		device_t kids[2] = {device_add_child(root_bus, "ecmp", 0),
				    device_add_child(root_bus, "ecmp", 1)};
		struct usb_softc comps[2]{};
		struct ehci_controller sc{};
		for (int i = 0; i < 2; i++) {
			comps[i].sc_dev = kids[i];
			sc.sc_comps[i] = &comps[i];
		}
		sc.sc_ncomp = r.found;
		sc.iot = I386_BUS_SPACE_MEM;
		sc.ioh = kBase;
		uint32_t cmd = 0;
		uint32_t sparams = 4 | 2u << 8 | (uint32_t)r.hw_ncc << 12;
		fake::bus_space.read = [&](uint32_t, uint32_t a, int w) -> uint32_t {
			uint32_t off = a - kBase;
			if (off == 0)
				return w == 1 ? kOp : kOp | 0x0100u << 16;
			if (off == 4)
				return sparams;
			if (off == kOp + EHCI_USBCMD)
				return cmd;
			if (off == kOp + EHCI_USBSTS)
				return (cmd & 1) && !r.stuck_halt ? 0 : EHCI_STS_HCH;
			return 0;
		};
		fake::bus_space.write = [&](uint32_t, uint32_t a, int, uint32_t v) {
			if (a - kBase == kOp + EHCI_USBCMD)
				cmd = v & ~(uint32_t)((r.stuck_reset ? 0 : EHCI_CMD_HCRESET) | 0xc);
		};
		EXPECT_EQ(ehci_init(&sc), r.want);
		EXPECT_EQ(sc.sc_ncomp, r.ncomp);
		if (r.want == USBD_NORMAL_COMPLETION) {
			EXPECT_EQ(sc.sc_noport, 4);
		}
		if (r.said != nullptr) {
			EXPECT_NE(fake::console.find(r.said), std::string::npos) << fake::console;
		}
		if (r.unsaid != nullptr) {
			EXPECT_EQ(fake::console.find(r.unsaid), std::string::npos) << fake::console;
		}
		if (sc.sc_flist != nullptr)
			ehci_detach(&sc, 0);
		device_delete_child(root_bus, kids[0]);
		device_delete_child(root_bus, kids[1]);
		fake::bus_space.clear();
		fake::physmem.clear();
		cold = saved;
		bootverbose = saved_verbose;
		kfix::leave();
	}
}

// Freed transfers are taken again last-freed first, cleared, with their
// abort task set up afresh.
TEST_F(Ehci, TheTransferCacheGivesBackTheLastFreedCleared)
{
	usbd_xfer_handle a = ehci_allocx(&sc.sc_bus), b = ehci_allocx(&sc.sc_bus);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	for (usbd_xfer_handle x : {a, b}) {
		auto *ex = reinterpret_cast<struct ehci_transfer *>(x);
		ex->ehci_xfer_flags = EHCI_XFER_ABORTING;
		ex->abort_task.fun = nullptr;
		x->actlen = 77;
	}
	ehci_freex(&sc.sc_bus, a);
	ehci_freex(&sc.sc_bus, b);
	for (usbd_xfer_handle want : {b, a}) {
		usbd_xfer_handle x = ehci_allocx(&sc.sc_bus);
		ASSERT_EQ(x, want);
		auto *ex = reinterpret_cast<struct ehci_transfer *>(x);
		EXPECT_EQ(ex->ehci_xfer_flags, 0u);
		EXPECT_EQ(x->actlen, 0u);
		EXPECT_EQ(ex->abort_task.fun, &ehci_timeout_task);
		EXPECT_EQ(ex->abort_task.arg, x);
	}
	ehci_freex(&sc.sc_bus, a);
	ehci_freex(&sc.sc_bus, b);
}

TEST_F(Ehci, AnUnhandledInterruptIsBlockedAndReportedOnce)
{
	reg[EHCI_USBSTS] = EHCI_STS_HSE;
	EXPECT_EQ(ehci_intr1(&sc), 1);
	EXPECT_TRUE(said("unrecoverable error, controller halted"));
	EXPECT_TRUE(said("blocking intrs 0x10"));
	EXPECT_EQ(reg[EHCI_USBINTR], 0x27u);
	fake::console.clear();
	reg[EHCI_USBSTS] = EHCI_STS_HSE;
	EXPECT_EQ(ehci_intr1(&sc), 0);
	EXPECT_FALSE(said("blocking"));
	// Handled bits are not blocked.
	reg[EHCI_USBSTS] = EHCI_STS_INT | EHCI_STS_IAA;
	EXPECT_EQ(ehci_intr1(&sc), 1);
	EXPECT_EQ(reg[EHCI_USBINTR], 0x27u);
}

// ---- the root hub ----

class EhciHub : public Ehci {
protected:
	usbd_status req(int key, int value, int index, int len, std::vector<uint8_t> *out)
	{
		std::vector<uint8_t> buf((size_t)(len > 0 ? len : 1), 0xee);
		int totlen = 0;
		usbd_status e = ehci_root_request(&sc, key, value, index, len, buf.data(), &totlen);
		if (out != nullptr)
			out->assign(buf.begin(), buf.begin() + totlen);
		return e;
	}
	std::pair<uint16_t, uint16_t> status(int n)
	{
		std::vector<uint8_t> b;
		EXPECT_EQ(req(0xa300, 0, n, 4, &b), USBD_NORMAL_COMPLETION);
		if (b.size() != 4)
			return {0xffff, 0xffff};
		return {(uint16_t)(b[0] | b[1] << 8), (uint16_t)(b[2] | b[3] << 8)};
	}
};

TEST_F(EhciHub, DescriptorsAsTranscribed)
{
	strlcpy(sc.sc_vendor, "Intel", sizeof(sc.sc_vendor));
	sc.sc_id_vendor = 0x8086;
	for (const auto &d : ehci_ref_descs) {
		SCOPED_TRACE(d.name);
		std::vector<uint8_t> b;
		ASSERT_EQ(req(0x8006, d.value, 0, d.length, &b), USBD_NORMAL_COMPLETION);
		EXPECT_EQ(b, std::vector<uint8_t>(d.bytes, d.bytes + d.n));
	}
	// Index must be 0 except for strings; other types are refused.
	EXPECT_EQ(req(0x8006, 0x0101, 0, 18, nullptr), USBD_IOERROR);
	EXPECT_EQ(req(0x8006, 0x0400, 0, 18, nullptr), USBD_IOERROR);
}

// Requests through the root hub's control pipe, as the USB core sends
// them: the request decoded from its setup words, the answer in the
// transfer's own buffer with its length, refusals and a reset's time-out
// handed back as the transfer's status, and nothing for a dying controller.
TEST_F(EhciHub, RequestsThroughTheControlPipe)
{
	struct usbd_device rdev{};
	rdev.bus = &sc.sc_bus;
	rdev.address = sc.sc_addr;
	rdev.speed = USB_SPEED_HIGH;
	rdev.def_ep.edesc = &rdev.def_ep_desc;
	rdev.def_ep_desc.bLength = 7;
	rdev.def_ep_desc.bDescriptorType = UDESC_ENDPOINT;
	USETW(rdev.def_ep_desc.wMaxPacketSize, 64);
	ASSERT_EQ(usbd_setup_pipe(&rdev, nullptr, &rdev.def_ep, 0, &rdev.default_pipe),
		  USBD_NORMAL_COMPLETION);
	ASSERT_EQ(rdev.default_pipe->methods, &ehci_root_ctrl_methods);
	sc.sc_flags |= EHCI_SCFLG_NORESTERM; // a reset that never ends
	port(3) = EHCI_PS_CS | EHCI_PS_PP;
	port(2) = EHCI_PS_CS | EHCI_PS_PE | EHCI_PS_PP | EHCI_PS_CSC;
	struct {
		uint8_t type, request;
		uint16_t value, index, length;
		bool dying;
		usbd_status want;
		std::vector<uint8_t> reply;
	} const rows[] = {
	    {0x80, 6, 0x0100, 0, 18, false, USBD_NORMAL_COMPLETION,
	     {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
	      0x01, 0x02, 0x00, 0x01}},
	    {0x80, 6, 0x0100, 0, 8, false, USBD_NORMAL_COMPLETION,
	     {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40}},
	    {0xa3, 0, 0, 2, 4, false, USBD_NORMAL_COMPLETION, {0x03, 0x05, 0x01, 0x00}},
	    {0x80, 0, 0, 0, 2, false, USBD_NORMAL_COMPLETION, {0x01, 0x00}},
	    {0x00, 5, 7, 0, 0, false, USBD_NORMAL_COMPLETION, {}},
	    {0xa3, 0, 0, 5, 4, false, USBD_IOERROR, {}}, // no port 5
	    {0x80, 6, 0x0400, 0, 9, false, USBD_IOERROR, {}},
	    {0x23, 3, 4, 3, 0, false, USBD_TIMEOUT, {}},
	    {0x80, 6, 0x0100, 0, 18, true, USBD_IOERROR, {}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(::testing::Message() << std::hex << "type 0x" << (int)r.type
						  << " request 0x" << (int)r.request << " value 0x"
						  << r.value << " dying " << r.dying);
		sc.sc_dying = r.dying;
		usb_device_request_t q;
		q.bmRequestType = r.type;
		q.bRequest = r.request;
		USETW(q.wValue, r.value);
		USETW(q.wIndex, r.index);
		USETW(q.wLength, r.length);
		std::vector<uint8_t> buf(r.length + 1u, 0xee);
		int actlen = -1;
		usbd_status e = usbd_do_request_flags(&rdev, &q, buf.data(), USBD_SHORT_XFER_OK,
						      &actlen, USBD_DEFAULT_TIMEOUT);
		EXPECT_EQ(e, r.want) << usbd_errstr(e);
		if (r.want == USBD_NORMAL_COMPLETION) {
			ASSERT_EQ(actlen, (int)r.reply.size());
			EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + actlen), r.reply);
			EXPECT_EQ(buf[r.length], 0xee) << "written past the length";
		}
	}
	sc.sc_dying = 0;
	EXPECT_EQ(sc.sc_addr, 7);
	EXPECT_TRUE(said("port reset timeout"));
	usbd_kill_pipe(rdev.default_pipe);
}

TEST_F(EhciHub, HubDescriptorsAsTranscribed)
{
	for (const auto &h : ehci_ref_hubds) {
		hcsparams = (uint32_t)h.nports | (h.ppc ? 0x10u : 0u);
		sc.sc_noport = h.nports;
		std::vector<uint8_t> b;
		ASSERT_EQ(req(0xa006, 0x2900, 0, 40, &b), USBD_NORMAL_COMPLETION);
		EXPECT_EQ(b, std::vector<uint8_t>(h.bytes, h.bytes + h.n)) << h.nports;
	}
	EXPECT_EQ(req(0xa006, 0x2901, 0, 40, nullptr), USBD_IOERROR);
}

TEST_F(EhciHub, PortStatusWordsAsTranscribed)
{
	for (const auto &p : ehci_ref_portsts) {
		port(2) = p.reg;
		sc.sc_isreset = (uint8_t)p.isreset;
		auto s = status(2);
		EXPECT_EQ(s.first, p.status) << std::hex << p.reg;
		EXPECT_EQ(s.second, p.change) << std::hex << p.reg;
	}
	EXPECT_EQ(req(0xa300, 0, 0, 4, nullptr), USBD_IOERROR);
	EXPECT_EQ(req(0xa300, 0, 5, 4, nullptr), USBD_IOERROR);
	EXPECT_EQ(req(0xa300, 0, 1, 3, nullptr), USBD_IOERROR);
}

TEST_F(EhciHub, PortFeaturesWriteAsTranscribed)
{
	for (const auto &f : ehci_ref_features) {
		SCOPED_TRACE(std::to_string(f.clear) + "/" + std::to_string(f.feature));
		port(3) = f.reg;
		sc.sc_isreset = 1;
		log.clear();
		usbd_status e = req(f.clear ? 0x2301 : 0x2303, f.feature, 3, 0, nullptr);
		EXPECT_EQ(e, f.outcome == 0 ? USBD_IOERROR : USBD_NORMAL_COMPLETION);
		std::vector<uint32_t> writes;
		for (auto &w : log)
			if (w.first == EHCI_PORTSC(3))
				writes.push_back(w.second);
		if (f.outcome == 2) {
			ASSERT_EQ(writes.size(), 1u);
			EXPECT_EQ(writes[0], f.written);
		} else {
			EXPECT_TRUE(writes.empty());
		}
		if (f.clear && f.feature == 20) {
			EXPECT_EQ(sc.sc_isreset, 0);
		}
	}
	EXPECT_EQ(req(0x2303, 1, 0, 0, nullptr), USBD_IOERROR);
	EXPECT_EQ(req(0x2301, 1, 5, 0, nullptr), USBD_IOERROR);
}

TEST_F(EhciHub, ResetsHandFullAndLowSpeedDevicesToTheCompanion)
{
	// Low speed (line state K): handed over at once, no reset.
	port(1) = EHCI_PS_CS | EHCI_PS_PP | 0x0400;
	log.clear();
	EXPECT_EQ(req(0x2303, 4, 1, 0, nullptr), USBD_NORMAL_COMPLETION);
	EXPECT_TRUE(port(1) & EHCI_PS_PO);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_FALSE(log[0].second & EHCI_PS_PR);
	// Full speed: the reset ends with the port disabled; the companion takes it.
	port(2) = EHCI_PS_CS | EHCI_PS_PP;
	EXPECT_EQ(req(0x2303, 4, 2, 0, nullptr), USBD_NORMAL_COMPLETION);
	EXPECT_TRUE(port(2) & EHCI_PS_PO);
	EXPECT_EQ(sc.sc_isreset, 0);
	// High speed: enabled, kept, and the reset change reported.
	port_hs[3] = true;
	port(3) = EHCI_PS_CS | EHCI_PS_PP | EHCI_PS_CSC;
	EXPECT_EQ(req(0x2303, 4, 3, 0, nullptr), USBD_NORMAL_COMPLETION);
	EXPECT_FALSE(port(3) & EHCI_PS_PO);
	auto s = status(3);
	EXPECT_EQ(s.first, 0x0503);
	EXPECT_EQ(s.second & 0x0010, 0x0010);
	// A reset bit that never clears.
	sc.sc_flags |= EHCI_SCFLG_NORESTERM;
	port(4) = EHCI_PS_CS | EHCI_PS_PP;
	EXPECT_EQ(req(0x2303, 4, 4, 0, nullptr), USBD_TIMEOUT);
	EXPECT_TRUE(said("port reset timeout"));
}

// A controller that dies while a port resets refuses the reset: dying in
// the reset time leaves the reset on; dying after it hands nothing over.
TEST_F(EhciHub, AControllerDyingDuringAResetRefusesIt)
{
	auto write = fake::bus_space.write;
	uint32_t die_on = 0;
	fake::bus_space.write = [&](uint32_t t, uint32_t a, int w, uint32_t v) {
		write(t, a, w, v);
		if (a == kBase + kOp + EHCI_PORTSC(2) && die_on != 0 &&
		    (v & EHCI_PS_PR) == (die_on & EHCI_PS_PR))
			sc.sc_dying = 1;
	};
	for (uint32_t when : {(uint32_t)EHCI_PS_PR, (uint32_t)EHCI_PS_PP}) {
		SCOPED_TRACE(when);
		sc.sc_dying = 0;
		sc.sc_isreset = 0;
		port(2) = EHCI_PS_CS | EHCI_PS_PP;   // full speed: would go to the companion
		log.clear();
		die_on = when;
		EXPECT_EQ(req(0x2303, 4, 2, 0, nullptr), USBD_IOERROR);
		die_on = 0;
		int writes = 0;
		for (auto &l : log)
			writes += l.first == EHCI_PORTSC(2);
		EXPECT_EQ(writes, when == EHCI_PS_PR ? 1 : 2);
		EXPECT_FALSE(port(2) & EHCI_PS_PO) << "not handed over";
		EXPECT_EQ(sc.sc_isreset, 0);
	}
	sc.sc_dying = 0;
	fake::bus_space.write = write;
}

TEST_F(EhciHub, PortChangeReportsFitTheTransfer)
{
	hcsparams = 15;
	sc.sc_noport = 15;
	for (int n = 1; n <= 15; n++)
		port(n) = EHCI_PS_CSC;
	struct usbd_device rdev{};
	rdev.bus = &sc.sc_bus;
	usb_endpoint_descriptor_t ed{};
	ed.bEndpointAddress = 0x81;
	ed.bmAttributes = UE_INTERRUPT;
	struct usbd_endpoint ep{};
	ep.edesc = &ed;
	struct usbd_pipe pipe{};
	pipe.device = &rdev;
	pipe.endpoint = &ep;
	pipe.methods = &ehci_root_intr_methods;
	STAILQ_INIT(&pipe.queue);
	for (uint32_t len : {1u, 2u}) {
		usbd_xfer_handle x = usbd_alloc_xfer(&rdev);
		uint8_t buf[2] = {0xee, 0xee};
		usbd_setup_xfer(x, &pipe, nullptr, buf, len, USBD_SHORT_XFER_OK, 0, nullptr);
		ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		ehci_pcd(&sc, sc.sc_intrxfer);
		EXPECT_EQ(x->actlen, len);
		if (len == 1) {
			EXPECT_EQ(buf[0], 0xfe); // ports 1 to 7
		} else {
			EXPECT_EQ(buf[0], 0xfe);
			EXPECT_EQ(buf[1], 0xff); // ports 8 to 15
		}
		pipe.running = 0;
		usbd_free_xfer(x);
	}
	// Reported through the interrupt: the port-change interrupt rests a second.
	usbd_xfer_handle x = usbd_alloc_xfer(&rdev);
	uint8_t b = 0;
	usbd_setup_xfer(x, &pipe, nullptr, &b, 1, USBD_SHORT_XFER_OK, 0, nullptr);
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	reg[EHCI_USBSTS] = EHCI_STS_PCD;
	EXPECT_EQ(ehci_intr1(&sc), 1);
	EXPECT_EQ(b, 0xfe);
	EXPECT_FALSE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
	ehci_pcd_enable(&sc);
	EXPECT_TRUE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
	callout_stop(&sc.sc_tmo_pcd);
	pipe.running = 0;
	usbd_free_xfer(x);
}

// The hub's status-change pipe on the root hub, counting the reports
// and keeping the last bitmap.
class EhciPortChange : public EhciHub {
protected:
	struct usbd_device rdev{};
	usb_endpoint_descriptor_t ed{};
	struct usbd_endpoint ep{};
	struct usbd_pipe pipe{};
	usbd_xfer_handle x = nullptr;
	uint8_t bitmap = 0;
	int reports = 0;

	static void counted(usbd_xfer_handle, usbd_private_handle priv, usbd_status)
	{
		static_cast<EhciPortChange *>(priv)->reports++;
	}
	void SetUp() override
	{
		EhciHub::SetUp();
		rdev.bus = &sc.sc_bus;
		ed.bEndpointAddress = 0x81;
		ed.bmAttributes = UE_INTERRUPT;
		ep.edesc = &ed;
		pipe.device = &rdev;
		pipe.endpoint = &ep;
		pipe.methods = &ehci_root_intr_methods;
		pipe.repeat = 1;
		STAILQ_INIT(&pipe.queue);
		x = usbd_alloc_xfer(&rdev);
		usbd_setup_xfer(x, &pipe, this, &bitmap, 1, USBD_SHORT_XFER_OK, 0, counted);
		ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	}
	void TearDown() override
	{
		callout_stop(&sc.sc_tmo_pcd);
		usbd_free_xfer(x);
		EhciHub::TearDown();
	}
	// The first report: the port-change interrupt then rests a second.
	void first_report()
	{
		port(2) = EHCI_PS_CS | EHCI_PS_CSC;
		reg[EHCI_USBSTS] = EHCI_STS_PCD;
		EXPECT_EQ(ehci_intr1(&sc), 1);
		EXPECT_EQ(reports, 1);
		EXPECT_EQ(bitmap, 1 << 2);
		EXPECT_FALSE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
		EXPECT_TRUE(callout_pending(&sc.sc_tmo_pcd));
		port(2) &= ~(uint32_t)EHCI_PS_CSC; // the hub's explore cleared it
	}
};

// A device pulled while the port-change interrupt rests, with transfers
// still finishing: their interrupt must not take the port change with it;
// the pacing timer's end reports it.
TEST_F(EhciPortChange, AChangeWhileTheInterruptRestsIsReportedWhenItEnds)
{
	first_report();
	port(1) = EHCI_PS_CSC; // gone
	reg[EHCI_USBSTS] = EHCI_STS_PCD | EHCI_STS_INT;
	EXPECT_EQ(ehci_intr1(&sc), 1);
	EXPECT_EQ(reports, 1); // still resting
	EXPECT_TRUE(reg[EHCI_USBSTS] & EHCI_STS_PCD);
	EXPECT_FALSE(reg[EHCI_USBSTS] & EHCI_STS_INT);
	// Nothing else enabled is pending: the timer alone must report it.
	reg[EHCI_USBSTS] = EHCI_STS_PCD;
	EXPECT_EQ(ehci_intr1(&sc), 0);
	ehci_pcd_enable(&sc);
	EXPECT_EQ(reports, 2);
	EXPECT_EQ(bitmap, 1 << 1);
	EXPECT_FALSE(reg[EHCI_USBSTS] & EHCI_STS_PCD);
	// And rests again.
	EXPECT_FALSE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
	EXPECT_TRUE(callout_pending(&sc.sc_tmo_pcd));
	// Without a change pending the timer's end only turns it on.
	ehci_pcd_enable(&sc);
	EXPECT_EQ(reports, 2);
	EXPECT_TRUE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
}

// A port change the interrupt handler meets while the bus polls is not
// acknowledged away: it rests and is reported when polling is over.
TEST_F(EhciPortChange, AChangeSeenWhilePollingIsReportedAfterIt)
{
	sc.sc_bus.use_polling = 1;
	port(3) = EHCI_PS_CSC;
	reg[EHCI_USBSTS] = EHCI_STS_PCD | EHCI_STS_INT;
	EXPECT_EQ(ehci_intr(&sc), 0);
	EXPECT_FALSE(reg[EHCI_USBSTS] & EHCI_STS_INT);
	EXPECT_TRUE(reg[EHCI_USBSTS] & EHCI_STS_PCD);
	EXPECT_FALSE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
	// A second interrupt while polling re-arms nothing.
	EXPECT_EQ(ehci_intr(&sc), 0);
	EXPECT_EQ(reports, 0);
	sc.sc_bus.use_polling = 0;
	ehci_pcd_enable(&sc);
	EXPECT_EQ(reports, 1);
	EXPECT_EQ(bitmap, 1 << 3);
}

// After detach a late pacing timer leaves the interrupts off.
TEST_F(EhciPortChange, ThePacingTimerOfADyingControllerDoesNothing)
{
	first_report();
	sc.sc_dying = 1;
	reg[EHCI_USBSTS] = EHCI_STS_PCD;
	ehci_pcd_enable(&sc);
	EXPECT_FALSE(reg[EHCI_USBINTR] & EHCI_STS_PCD);
	EXPECT_EQ(reports, 1);
	sc.sc_dying = 0;
}

TEST_F(EhciPipe, TheLostInterruptTimerRunsWhileTransfersRemain)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	uint8_t buf[64];
	usbd_xfer_handle x = start(64, USBD_SHORT_XFER_OK, buf);
	ehci_softintr(&sc);
	EXPECT_FALSE(callout_pending(&sc.sc_tmo_intrlist));
	sc.sc_flags |= EHCI_SCFLG_LOSTINTRBUG;
	ehci_softintr(&sc);
	EXPECT_TRUE(callout_pending(&sc.sc_tmo_intrlist));
	// Its expiry finds the transfer done.
	retire(chain(x)[0], 0);
	ehci_intrlist_timeout(&sc);
	EXPECT_EQ(done_count, 1);
	callout_stop(&sc.sc_tmo_intrlist);
	usbd_free_xfer(x);
}

TEST_F(EhciPipe, APolledTransferTimesOutAfterItsTime)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	int saved_hz = hz;
	hz = 1000;
	sc.sc_bus.use_polling = 1;
	uint8_t buf[64];
	usbd_xfer_handle x = usbd_alloc_xfer(&dev);
	usbd_setup_xfer(x, &ps.pipe, this, buf, 64, 0, 20, cb);
	EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_TIMEOUT);
	// Its qTDs went back to the pool: the queue head holds none of them.
	EXPECT_EQ(ps.sqh->qh.qh_curqtd, 0u);
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_next, (uint32_t)EHCI_LINK_TERMINATE);
	EXPECT_EQ(ps.sqh->sqtd, nullptr);
	sc.sc_bus.use_polling = 0;
	hz = saved_hz;
	usbd_free_xfer(x);
}

// Only events 0 and 1 act; a schedule that never stops, a controller that
// never halts and one that never runs again are told and passed over.
TEST_F(EhciHub, PowerEventsAndTheirTimeouts)
{
	port(1) = EHCI_PS_CS | EHCI_PS_PE | EHCI_PS_PP;
	for (int why : {2, 3, -1}) {
		log.clear();
		ehci_power(why, &sc);
		EXPECT_TRUE(log.empty()) << why;
		EXPECT_EQ(sc.sc_bus.use_polling, 0);
	}
	auto read = fake::bus_space.read;
	uint32_t stuck_on = 0, stuck_off = 0;
	fake::bus_space.read = [&](uint32_t t, uint32_t a, int w) -> uint32_t {
		uint32_t v = read(t, a, w);
		if (a == kBase + kOp + EHCI_USBSTS)
			v = (v | stuck_on) & ~stuck_off;
		return v;
	};
	struct Row {
		int why;
		uint32_t on, off;
		const char *said, *unsaid;
		uint64_t spun; // us: 100 passes of 1 ms (2 ms each, cold), and the fixed waits
	} rows[] = {
	    {1, EHCI_STS_ASS, 0, "ehci: reset timeout\n", "config timeout", 200000},
	    {1, 0, EHCI_STS_HCH, "ehci: config timeout\n", "reset timeout", 200000},
	    {0, EHCI_STS_HCH, 0, "ehci: config timeout\n", "reset timeout", 51000 + 200000 + 51000},
	};
	// No "usb" child here: the messages carry the driver's name.
	ASSERT_EQ(sc.sc_bus.bdev, nullptr);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.said);
		fake::console.clear();
		stuck_on = r.on;
		stuck_off = r.off;
		uint64_t t0 = fake::delayed_us;
		ehci_power(r.why, &sc);
		EXPECT_EQ(fake::delayed_us - t0, r.spun);
		EXPECT_EQ(sc.sc_bus.use_polling, 0);
		EXPECT_TRUE(said(r.said)) << fake::console;
		EXPECT_FALSE(said(r.unsaid)) << fake::console;
	}
	fake::bus_space.read = read;
}

TEST_F(EhciHub, SuspendAndResume)
{
	port(1) = EHCI_PS_CS | EHCI_PS_PE | EHCI_PS_PP;               // ours, enabled
	port(2) = EHCI_PS_CS | EHCI_PS_PE | EHCI_PS_PP | EHCI_PS_PO;  // the companion's
	port(3) = EHCI_PS_CS | EHCI_PS_PP | EHCI_PS_CSC;              // not enabled
	uint32_t cmd = reg[EHCI_USBCMD];
	log.clear();
	ehci_power(1, &sc);
	EXPECT_EQ(sc.sc_bus.use_polling, 0);
	EXPECT_TRUE(port(1) & EHCI_PS_SUSP);
	EXPECT_FALSE(port(2) & EHCI_PS_SUSP);
	EXPECT_FALSE(port(3) & EHCI_PS_SUSP);
	EXPECT_TRUE(port(3) & EHCI_PS_CSC); // a change bit is never written back
	EXPECT_EQ(sc.sc_cmd, cmd);
	EXPECT_EQ(reg[EHCI_USBCMD], cmd & ~0x31u);
	EXPECT_FALSE(said("timeout"));
	reg[EHCI_PERIODICLISTBASE] = reg[EHCI_ASYNCLISTADDR] = reg[EHCI_USBINTR] = 0;
	log.clear();
	ehci_power(0, &sc);
	EXPECT_EQ(reg[EHCI_USBCMD], cmd);
	EXPECT_EQ(reg[EHCI_PERIODICLISTBASE], (uint32_t)DMAADDR(&sc.sc_fldma));
	EXPECT_EQ(reg[EHCI_ASYNCLISTADDR], sc.sc_async_head->physaddr | EHCI_LINK_QH);
	EXPECT_EQ(reg[EHCI_USBINTR], sc.sc_eintrs);
	// Port 1 was driven to resume, then released.
	std::vector<uint32_t> p1;
	for (auto &w : log)
		if (w.first == EHCI_PORTSC(1))
			p1.push_back(w.second);
	ASSERT_EQ(p1.size(), 2u);
	EXPECT_TRUE(p1[0] & EHCI_PS_FPR);
	EXPECT_FALSE(p1[1] & EHCI_PS_FPR);
	EXPECT_FALSE(said("timeout"));
}

TEST_F(EhciHub, AbortAndCloseOfThePortChangePipeFreeItsTransfer)
{
	struct usbd_device rdev{};
	rdev.bus = &sc.sc_bus;
	rdev.address = sc.sc_addr;
	rdev.speed = USB_SPEED_HIGH;
	expect_abort_and_close_free_the_repeat_transfer(&rdev);
	EXPECT_EQ(sc.sc_intrxfer, nullptr) << "no report after the abort";
}

TEST_F(EhciPipe, AbortAndCloseOfAnInterruptPipeFreeItsTransfer)
{
	expect_abort_and_close_free_the_repeat_transfer(&dev);
}

// The waits between the steps, write by write: a reset held 250 ms and
// 2 ms given to end it, a resumed port driven 50 ms, and 50 ms after the
// controller runs again (cold, a wait of N ms spins N + 1 ms).
TEST_F(EhciHub, PortResetAndResumeWaitBetweenTheirSteps)
{
	struct step {
		uint32_t reg, value;
		uint64_t at;
	};
	auto check = [&](const std::vector<step> &want, uint64_t t0, uint64_t total) {
		ASSERT_EQ(log.size(), want.size());
		for (size_t i = 0; i < want.size(); i++) {
			SCOPED_TRACE(::testing::Message() << "write " << i);
			EXPECT_EQ(log[i].first, want[i].reg);
			EXPECT_EQ(log[i].second, want[i].value);
			EXPECT_EQ(log_at[i] - t0, want[i].at);
		}
		EXPECT_EQ(fake::delayed_us - t0, total);
	};
	const uint32_t fs = EHCI_PS_CS | EHCI_PS_PP; // a full-speed device
	port(2) = fs | EHCI_PS_PE;
	log.clear();
	log_at.clear();
	uint64_t t0 = fake::delayed_us;
	EXPECT_EQ(req(0x2303, 4, 2, 0, nullptr), USBD_NORMAL_COMPLETION);
	check({{EHCI_PORTSC(2), fs | EHCI_PS_PR, 0},           // enable off, reset on
	       {EHCI_PORTSC(2), fs, 251000},                    // reset off
	       {EHCI_PORTSC(2), fs | EHCI_PS_PO, 251000 + 3000}}, // to the companion
	      t0, 251000 + 3000);

	// The last port, ours and enabled, is suspended with the controller.
	port(4) = fs | EHCI_PS_PE;
	const uint32_t cmd = reg[EHCI_USBCMD];
	const uint32_t p4 = fs | EHCI_PS_PE | EHCI_PS_SUSP;
	log.clear();
	log_at.clear();
	t0 = fake::delayed_us;
	ehci_power(1, &sc);
	check({{EHCI_PORTSC(4), p4, 0},
	       {EHCI_USBCMD, cmd & ~0x30u, 0}, // schedules off
	       {EHCI_USBCMD, cmd & ~0x31u, 0}}, // stopped
	      t0, 0);
	EXPECT_EQ(sc.sc_cmd, cmd);
	const std::vector<step> lists = {
	    {EHCI_CTRLDSSEGMENT, 0, 0},
	    {EHCI_PERIODICLISTBASE, (uint32_t)DMAADDR(&sc.sc_fldma), 0},
	    {EHCI_ASYNCLISTADDR, sc.sc_async_head->physaddr | EHCI_LINK_QH, 0},
	    {EHCI_USBINTR, sc.sc_eintrs, 0}};
	log.clear();
	log_at.clear();
	t0 = fake::delayed_us;
	ehci_power(0, &sc);
	std::vector<step> want = lists;
	want.push_back({EHCI_PORTSC(4), p4 | EHCI_PS_FPR, 0}); // driven to resume
	want.push_back({EHCI_PORTSC(4), p4, 51000});           // released
	want.push_back({EHCI_USBCMD, cmd, 51000});
	check(want, t0, 51000 + 51000);
	// With no port suspended there is no resume to drive.
	port(4) = fs | EHCI_PS_PE;
	log.clear();
	log_at.clear();
	t0 = fake::delayed_us;
	ehci_power(0, &sc);
	want = lists;
	want.push_back({EHCI_USBCMD, cmd, 0});
	check(want, t0, 51000);
	EXPECT_EQ(sc.sc_bus.use_polling, 0);
}

} // namespace

namespace {

// A transfer the controller has finished but nobody has noticed yet is
// aborted all the same: the abort's own pass over the active list leaves
// it to the abort, which completes it once, cancelled.
TEST_F(EhciPipe, AnAbortOfAFinishedButUnnoticedTransferCompletesItOnce)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	std::vector<uint8_t> buf(1000);
	usbd_xfer_handle x = start(1000, USBD_SHORT_XFER_OK, buf.data());
	for (struct ehci_sqtd *q : chain(x))
		retire(q, 0);
	done_count = 0;
	usbd_abort_pipe(&ps.pipe);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_CANCELLED);
	usbd_free_xfer(x);
}

} // namespace

namespace {

// A transfer is done when its last qTD is, or earlier when one halts:
// a first qTD that moved all its bytes leaves it running.
TEST_F(EhciPipe, EarlierQtdsEndATransferOnlyByAHalt)
{
	ASSERT_EQ(open(0x02, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	std::vector<uint8_t> buf(10000);
	usbd_xfer_handle x = start(10000, 0, buf.data());
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(v.size(), 3u);
	done_count = 0;
	retire(v[0], 0);
	ehci_softintr(&sc);
	EXPECT_EQ(done_count, 0) << "done after the first of three";
	retire(v[1], 4096, EHCI_QTD_HALTED | EHCI_QTD_SET_CERR(3));
	ehci_softintr(&sc);
	ASSERT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_STALLED);
	EXPECT_EQ(x->actlen, 4096u);
	usbd_free_xfer(x);
}

} // namespace

namespace {

// Aborted before the controller fetched its first qTD: the queue head must
// not be left naming the qTDs the abort frees.
TEST_F(EhciPipe, AnAbortBeforeTheFirstFetchLeavesTheQhIdle)
{
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	std::vector<uint8_t> buf(10000);
	usbd_xfer_handle x = start(10000, 0, buf.data());
	std::vector<struct ehci_sqtd *> v = chain(x);
	ASSERT_EQ(ps.sqh->qh.qh_qtd.qtd_next, v[0]->physaddr);
	ASSERT_EQ(ps.sqh->qh.qh_curqtd, 0u);
	done_count = 0;
	usbd_abort_pipe(&ps.pipe);
	EXPECT_EQ(done_count, 1);
	EXPECT_EQ(done_status, USBD_CANCELLED);
	for (struct ehci_sqtd *q : v) {
		EXPECT_NE(ps.sqh->qh.qh_qtd.qtd_next, q->physaddr);
		EXPECT_NE(ps.sqh->qh.qh_qtd.qtd_altnext, q->physaddr);
	}
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_next, (uint32_t)EHCI_LINK_TERMINATE);
	EXPECT_EQ(ps.sqh->qh.qh_qtd.qtd_status & EHCI_QTD_ACTIVE, 0u);
	usbd_free_xfer(x);
}

} // namespace

namespace {

// However a transfer ends, by a transfer interrupt, an abort or an abort
// on a dying controller, it lets go of its time-out and of an abort task
// already queued, and completes once with its status.
TEST_F(EhciPipe, EndedTransfersLetGoOfTimerAndTask)
{
	fresh_wheel();
	ASSERT_EQ(open(0x81, UE_BULK, 512), USBD_NORMAL_COMPLETION);
	std::vector<uint8_t> buf(512);
	enum { INTERRUPT, ABORT, ABORT_DYING };
	for (int way : {INTERRUPT, ABORT, ABORT_DYING}) {
		SCOPED_TRACE(way);
		usbd_xfer_handle x = usbd_alloc_xfer(&dev);
		usbd_setup_xfer(x, &ps.pipe, this, buf.data(), 512, 0, 1000, cb);
		ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
		EXPECT_TRUE(callout_pending(&x->timeout_handle));
		struct usb_task *task = &reinterpret_cast<struct ehci_transfer *>(x)->abort_task;
		usb_add_task(&dev, task);
		done_count = 0;
		if (way == INTERRUPT) {
			retire(chain(x)[0], 0);
			reg[EHCI_USBSTS] |= EHCI_STS_INT;
			EXPECT_EQ(ehci_intr1(&sc), 1);
		} else {
			sc.sc_dying = way == ABORT_DYING;
			ehci_abort_xfer(x, USBD_CANCELLED);
			sc.sc_dying = 0;
		}
		ASSERT_EQ(done_count, 1);
		EXPECT_EQ(done_status, way == INTERRUPT ? USBD_NORMAL_COMPLETION : USBD_CANCELLED);
		EXPECT_FALSE(callout_pending(&x->timeout_handle));
		EXPECT_FALSE(task->onqueue);
		usbd_free_xfer(x);
	}
}

} // namespace
