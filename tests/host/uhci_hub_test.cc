// The UHCI root hub over a register model of the two port
// registers: every control request against a second transcription
// (uhci_hub_ref.py), the port reset sequence and its limits, and the
// status-change poll with the port-2 missed-connection counter.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "fake_bios.h"
#include "fake_bus_space.h"
#include "fake_physmem.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "uhci_hub_ref.h"

#include "sys/callout.h"
#include "sys/kernel.h"
#include "dev/usb/uhcivar.h"
#include "dev/usb/usbdi.h"

// Builds a root hub by hand around a controller whose register reads and writes are answered by
// lambdas, then calls the driver and compares replies, register writes and simulated time. Control
// requests go through the default pipe to the root hub's own methods, while polling uses an
// interrupt pipe that a derived fixture starts. Port readings come from scripted or steady values
// and don't react to writes; the other registers are stored and logged. Globals, the callout wheel
// and the register hooks outlive a test, so setup and teardown must stay paired.
extern "C" void busdma_host_init(void);

namespace {

constexpr uint32_t kBase = 0xc040;

// A callout wheel of this suite's own: the poll timer is armed, and the
// poll only runs when a case calls it.
void fresh_wheel()
{
	// Static because the callout code keeps pointers into this memory after the function returns.
	static std::vector<char> mem;
	ncallout = 512;
	// The first call starts from a null address, so the end address it returns is the number of
	// bytes needed. The second call lays the wheel out in real, zeroed memory.
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

// Gtest builds a new fixture for each test, so the value-initialised controller, device and logs
// start empty; only globals and the static counter need resetting by hand.
class UhciHub : public ::testing::Test {
protected:
	struct uhci_controller sc{};
	struct usbd_device dev{};
	struct usbd_pipe ctl{};
	uint16_t port[2] = {0, 0};
	// Each read takes one entry from the front, and port[] answers once the queue is empty. A test
	// can thus change what successive reads inside a single driver call see.
	std::deque<uint16_t> script[2]; // readings of a port before its steady value
	// Port writes are recorded only and never change port[], so a port becomes enabled only if the
	// test's readings say so.
	std::vector<std::pair<int, uint16_t>> writes; // (port 1 or 2, value)
	std::vector<uint64_t> write_at;                // fake::delayed_us at each port write
	int other_writes = 0;
	std::map<uint32_t, uint32_t> reg;                   // the other registers
	std::vector<std::pair<uint32_t, uint32_t>> log; // their writes
	// Runs parallel to log, index for index; a test that uses the times must clear both together.
	std::vector<uint64_t> log_at;                   // fake::delayed_us at each of them
	int saved_cold = 0;
	// Static because the bus methods are plain functions that get no pointer to the fixture.
	static int live;

	// Opening a pipe through the bus fails, so the fixtures fill in their pipes by hand.
	static usbd_status b_open(usbd_pipe_handle) { return USBD_IOERROR; }
	static void b_soft(void *) {}
	static void b_poll(struct usbd_bus *) {}
	static usbd_status b_allocm(struct usbd_bus *b, usb_dma_t *dma, uint32_t size)
	{
		return (usbd_status)usb_allocmem(b, size, 0, dma);
	}
	static void b_freem(struct usbd_bus *b, usb_dma_t *dma) { usb_freemem(b, dma); }
	// The parentheses zero the new transfer. The count goes up here and down in b_freex, and
	// teardown expects it back at zero.
	static usbd_xfer_handle b_allocx(struct usbd_bus *)
	{
		live++;
		return new usbd_xfer();
	}
	static void b_freex(struct usbd_bus *, usbd_xfer_handle x)
	{
		live--;
		delete x;
	}

	void SetUp() override
	{
		kfix::enter();
		busdma_host_init();
		fake::physmem.active = true;
		saved_cold = cold;
		// While cold is set, the driver's waits spin and show up in fake::delayed_us, which makes
		// them measurable. The old value is put back in teardown.
		cold = 1;
		live = 0;
		// The wheel has to exist before a callout is armed on it.
		fresh_wheel();
		// Static because the bus keeps only a pointer to this table, which must outlast SetUp.
		static const struct usbd_bus_methods m = {b_open,   b_soft,  b_poll, b_allocm,
							  b_freem, b_allocx, b_freex};
		sc.sc_bus.methods = &m;
		sc.sc_bus.pipe_size = sizeof(struct uhci_pipe_state);
		sc.sc_bus.usbrev = USBREV_1_0;
		sc.iot = I386_BUS_SPACE_IO;
		sc.ioh = kBase;
		sc.sc_conf = 1;
		sc.sc_id_vendor = 0x8086;
		strcpy(sc.sc_vendor, "Intel");
		callout_init(&sc.sc_poll_handle, 0);
		dev.bus = &sc.sc_bus;
		dev.def_ep.edesc = &dev.def_ep_desc;
		dev.def_ep_desc.bLength = 7;
		dev.def_ep_desc.bDescriptorType = UDESC_ENDPOINT;
		USETW(dev.def_ep_desc.wMaxPacketSize, 64);
		// usbd_do_request_flags sends on the device's default pipe, so this link and the pipe's
		// methods bring each request to the root hub code.
		dev.default_pipe = &ctl;
		ctl.device = &dev;
		ctl.endpoint = &dev.def_ep;
		ctl.refcnt = 1;
		STAILQ_INIT(&ctl.queue);
		ctl.methods = &uhci_root_ctrl_methods;
		// The hook captures this fixture, so teardown must clear it before the object is gone.
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) -> uint32_t {
			// The two port registers are 16 bits wide and 2 bytes apart: UHCI_PORTSC1 gives index
			// 0, UHCI_PORTSC1 + 2 gives 1, and another address gives -1.
			int i = a == kBase + UHCI_PORTSC1 ? 0 : a == kBase + UHCI_PORTSC1 + 2 ? 1 : -1;
			if (i < 0) {
				uint32_t off = a - kBase;
				// Status is derived from the run bit of the stored command, not from anything
				// written to the status register. A start or stop therefore takes effect at the
				// next read, and a wait for it ends without a delay.
				if (off == UHCI_STS)
					return (reg[UHCI_CMD] & UHCI_CMD_RS) ? 0 : UHCI_STS_HCH;
				return reg[off];
			}
			if (!script[i].empty()) {
				uint16_t v = script[i].front();
				script[i].pop_front();
				return v;
			}
			return port[i];
		};
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			if (a == kBase + UHCI_PORTSC1 || a == kBase + UHCI_PORTSC1 + 2) {
				writes.emplace_back(a == kBase + UHCI_PORTSC1 ? 1 : 2, (uint16_t)v);
				write_at.push_back(fake::delayed_us);
			} else {
				other_writes++;
				uint32_t off = a - kBase;
				// The value is logged as written, before HCRESET is dropped from the stored copy.
				// A controller reset can be seen in log but not in reg.
				log.emplace_back(off, v);
				log_at.push_back(fake::delayed_us);
				// The reset bits clear themselves.
				reg[off] = off == UHCI_CMD ? (v & ~(uint32_t)UHCI_CMD_HCRESET) : v;
			}
		};
		// This switch and the disconnect counter are globals, so a value left by one test would
		// change when the next one sees a report.
		usb_want_missed_connections_workaround = 0;
		disconnect = 0;
	}
	void TearDown() override
	{
		// The callout is a member of sc; left armed, the wheel would point into a destroyed
		// fixture.
		callout_stop(&sc.sc_poll_handle);
		EXPECT_EQ(live, 0) << "transfers left allocated";
		usb_want_missed_connections_workaround = 0;
		disconnect = 0;
		fake::bus_space.clear();
		fake::physmem.clear();
		cold = saved_cold;
		kfix::leave();
	}

	// Sends one control request through the whole request path. Short replies are accepted, so len
	// may exceed what the hub returns, and actlen tells how many bytes came back.
	usbd_status request(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
			    uint16_t len, uint8_t *buf, int *actlen)
	{
		usb_device_request_t r;
		r.bmRequestType = type;
		r.bRequest = req;
		USETW(r.wValue, value);
		USETW(r.wIndex, index);
		USETW(r.wLength, len);
		return usbd_do_request_flags(&dev, &r, buf, USBD_SHORT_XFER_OK, actlen,
					     USBD_DEFAULT_TIMEOUT);
	}
};
int UhciHub::live;

TEST_F(UhciHub, EveryRequestAsTheSecondTranscriptionAnswers)
{
	// An empty or truncated table would otherwise pass without checking much.
	ASSERT_GT(uhci_hub_refs_count, 500);
	for (int n = 0; n < uhci_hub_refs_count; n++) {
		const struct uhci_hub_ref &e = uhci_hub_refs[n];
		SCOPED_TRACE(::testing::Message()
			     << "row " << n << ": type 0x" << std::hex << (int)e.type << " request "
			     << std::dec << (int)e.request << " value 0x" << std::hex << e.value
			     << " index " << std::dec << e.index << " length " << e.length
			     << " ports 0x" << std::hex << e.ports[0] << "/0x" << e.ports[1]
			     << " isreset " << e.isreset);
		port[0] = e.ports[0];
		port[1] = e.ports[1];
		// Requests can change the reset flag and the configuration, so both are set again for each
		// row and no row depends on the one before.
		sc.sc_isreset = (uint8_t)e.isreset;
		sc.sc_conf = 1;
		writes.clear();
		uint8_t buf[300];
		// The filler makes reply bytes that were never written differ from an expected zero.
		memset(buf, 0xee, sizeof(buf));
		int actlen = -1;
		usbd_status err = request(e.type, e.request, e.value, (uint16_t)e.index,
					  (uint16_t)e.length, buf, &actlen);
		// Only success or failure is compared; the table does not say which error is due.
		EXPECT_EQ(err == USBD_NORMAL_COMPLETION, e.ok != 0) << usbd_errstr(err);
		if (e.ok) {
			// A wrong length ends the test here, before memcmp relies on it.
			ASSERT_EQ(actlen, e.replylen);
			EXPECT_EQ(memcmp(buf, e.reply, (size_t)e.replylen), 0);
		}
		if (e.write_port != 0) {
			// Exactly one write is allowed, so a correct write followed by a stray one still
			// fails.
			ASSERT_EQ(writes.size(), 1u);
			EXPECT_EQ(writes[0].first, e.write_port);
			EXPECT_EQ(writes[0].second, e.write_value);
		} else {
			EXPECT_TRUE(writes.empty());
		}
	}
}

TEST_F(UhciHub, AddressAndConfigurationAreKeptOrRefused)
{
	int actlen;
	EXPECT_EQ(request(0x00, 5, 127, 0, 0, nullptr, &actlen), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(sc.sc_addr, 127);
	EXPECT_EQ(request(0x00, 5, 128, 0, 0, nullptr, &actlen), USBD_IOERROR);
	// Still 127: a refused address must leave the earlier one in place.
	EXPECT_EQ(sc.sc_addr, 127);
	EXPECT_EQ(request(0x00, 9, 0, 0, 0, nullptr, &actlen), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(request(0x00, 9, 2, 0, 0, nullptr, &actlen), USBD_IOERROR);
	// Starts as 0xff so that the 0 must come from the reply. SetUp configured 1, so 0 also shows
	// that the accepted request was stored and the refused 2 was not.
	uint8_t c = 0xff;
	EXPECT_EQ(request(0x80, 8, 0, 0, 1, &c, &actlen), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(c, 0);
}

TEST_F(UhciHub, ADyingControllerRefusesRequests)
{
	sc.sc_dying = 1;
	uint8_t buf[18];
	int actlen;
	EXPECT_EQ(request(0x80, 6, 0x0100, 0, 18, buf, &actlen), USBD_IOERROR);
}

// ---- port reset ----

TEST_F(UhciHub, PortResetEnablesThePortAndReportsTheResetChange)
{
	// The first three readings serve the reset, release and enable writes. The fourth, 0x0003,
	// carries a connect change and causes the 0x0002 write; the fifth, 0x0005, shows the port
	// enabled and ends the loop without another write.
	script[0] = {0x0001, 0x0001, 0x0001, 0x0003, 0x0005};
	port[0] = 0x0005;
	EXPECT_EQ(uhci_portreset(&sc, 1), USBD_NORMAL_COMPLETION);
	ASSERT_EQ(writes.size(), 4u);
	EXPECT_EQ(writes[0], std::make_pair(1, (uint16_t)0x0200)) << "reset bit over the kept bits";
	EXPECT_EQ(writes[1], std::make_pair(1, (uint16_t)0x0000));
	EXPECT_EQ(writes[2], std::make_pair(1, (uint16_t)0x0004)) << "enable";
	EXPECT_EQ(writes[3], std::make_pair(1, (uint16_t)0x0002)) << "the connect change cleared";
	EXPECT_EQ(sc.sc_isreset, 1);
	uint8_t st[4];
	int actlen;
	ASSERT_EQ(request(0xa3, 0, 0, 1, 4, st, &actlen), USBD_NORMAL_COMPLETION);
	// The change bits are the second 16-bit word of the status reply, hence st + 2.
	EXPECT_EQ(UGETW(st + 2) & UPS_C_PORT_RESET, UPS_C_PORT_RESET);
	// Clearing the reset change through the hub request is what drops sc_isreset again.
	ASSERT_EQ(request(0x23, 1, 20, 1, 0, nullptr, &actlen), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(sc.sc_isreset, 0);
}

TEST_F(UhciHub, ADisconnectDuringResetEndsItWithoutError)
{
	// Three readings cover the three reset steps, then the steady 0x0000 shows nothing connected
	// on the first pass. The loop ends there, so no fourth write follows.
	script[1] = {0x0001, 0x0001, 0x0001};
	port[1] = 0x0000;
	EXPECT_EQ(uhci_portreset(&sc, 2), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(writes.size(), 3u);
	EXPECT_EQ(sc.sc_isreset, 1);
}

TEST_F(UhciHub, APortThatNeverEnablesTimesOutAfterNinePasses)
{
	port[0] = 0x0001;
	EXPECT_EQ(uhci_portreset(&sc, 1), USBD_TIMEOUT);
	// Three writes for reset, release and enable, plus one for each of the nine passes, make 12.
	EXPECT_EQ(writes.size(), 3u + 9u) << "the enable bit written again on every pass";
	EXPECT_EQ(sc.sc_isreset, 0);
	// The hub has ports 1 and 2 only, so 3 is refused as an error and not as a timeout.
	EXPECT_EQ(uhci_portreset(&sc, 3), USBD_IOERROR);
	int actlen;
	// The same reset asked for as a hub request must hand the timeout back to the caller.
	EXPECT_EQ(request(0x23, 3, 4, 1, 0, nullptr, &actlen), USBD_TIMEOUT);
}

// The waits a device needs between the reset steps: the reset held
// 250 ms, 100 us before enabling, then 50 ms before each look at the
// port (cold, a wait of N ms spins N + 1 ms).
TEST_F(UhciHub, PortResetWaitsBetweenItsSteps)
{
	port[0] = 0x0001; // connected, never enables: every pass writes
	uint64_t t0 = fake::delayed_us;
	ASSERT_EQ(uhci_portreset(&sc, 1), USBD_TIMEOUT);
	// The gaps below index up to write 11, so the count is asserted first.
	ASSERT_EQ(write_at.size(), 12u);
	// Each row names two entries of write_at and the time between them: 0 is reset on, 1 reset
	// off, 2 enable, and 3 to 11 are the nine passes.
	struct {
		size_t from, to;
		uint64_t us;
		const char *what;
	} const gaps[] = {
	    {0, 1, 251000, "reset held"},
	    {1, 2, 100, "reset off to enable"},
	    {2, 3, 51000, "first pass"},
	    {3, 4, 51000, "second pass"},
	    {10, 11, 51000, "last pass"},
	};
	EXPECT_EQ(write_at[0], t0) << "the reset starts at once";
	for (const auto &g : gaps)
		EXPECT_EQ(write_at[g.to] - write_at[g.from], g.us) << g.what;
}

// ---- controller reset, run/stop, suspend and resume ----

TEST_F(UhciHub, ResetAndRunFollowTheCommandAndStatusRegisters)
{
	// HCRESET reads back as clear at once, so a single write is expected.
	uhci_reset(&sc);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0], std::make_pair((uint32_t)UHCI_CMD, (uint32_t)UHCI_CMD_HCRESET));
	EXPECT_EQ(uhci_run(&sc, 1), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(reg[UHCI_CMD] & UHCI_CMD_RS, (uint32_t)UHCI_CMD_RS);
	EXPECT_EQ(uhci_run(&sc, 0), USBD_NORMAL_COMPLETION);
	EXPECT_EQ(reg[UHCI_CMD] & UHCI_CMD_RS, 0u);
	log.clear();
	// A global reset has to be ended by software: one write sets the bit and a second clears it.
	uhci_globalreset(&sc);
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].second, (uint32_t)UHCI_CMD_GRESET);
	EXPECT_EQ(log[1].second, 0u);
}

TEST_F(UhciHub, SuspendSavesTheFrameAndResumeRestartsTheController)
{
	reg[UHCI_CMD] = UHCI_CMD_MAXP | UHCI_CMD_RS;
	reg[UHCI_FRNUM] = 0x0123;
	reg[UHCI_SOF] = 0x40;
	uhci_power(1, &sc);
	EXPECT_EQ(sc.sc_suspend, 1);
	EXPECT_EQ(sc.sc_saved_frnum, 0x0123);
	EXPECT_EQ(sc.sc_saved_sof, 0x40);
	EXPECT_EQ(reg[UHCI_INTR], 0u) << "interrupts off while suspended";
	EXPECT_EQ(reg[UHCI_CMD], (uint32_t)(UHCI_CMD_MAXP | UHCI_CMD_RS | UHCI_CMD_EGSM))
	    << "global suspend over the command read on entry first";
	// The register now holds only the last command, so the earlier stop can be found only in the
	// log.
	bool stopped = false;
	for (auto &w : log)
		if (w.first == UHCI_CMD && w.second == UHCI_CMD_MAXP)
			stopped = true;
	EXPECT_TRUE(stopped) << "the controller is stopped first";
	EXPECT_EQ(sc.sc_bus.use_polling, 0);
	// Both registers are wiped so that the values seen after resume must come from the saved
	// copies.
	reg[UHCI_FRNUM] = 0;
	reg[UHCI_SOF] = 0;
	log.clear();
	uhci_power(0, &sc);
	EXPECT_EQ(sc.sc_suspend, 0);
	EXPECT_EQ(reg[UHCI_FRNUM], 0x0123u);
	EXPECT_EQ(reg[UHCI_SOF], 0x40u);
	EXPECT_EQ(reg[UHCI_INTR], (uint32_t)UHCI_INTR_ALL);
	EXPECT_EQ(reg[UHCI_CMD], (uint32_t)(UHCI_CMD_MAXP | UHCI_CMD_RS)) << "running again";
	// The resume bit is gone from the final command, so it too is looked for in the log.
	bool fgr = false;
	for (auto &w : log)
		if (w.first == UHCI_CMD && (w.second & UHCI_CMD_FGR))
			fgr = true;
	EXPECT_TRUE(fgr) << "resume signalled on the bus";
	EXPECT_EQ(sc.sc_bus.use_polling, 0);
}

// ---- the status-change poll ----

class UhciPoll : public UhciHub {
protected:
	struct usbd_endpoint ep{};
	usb_endpoint_descriptor_t ed{};
	struct uhci_pipe_state ps{};
	usbd_xfer_handle xfer = nullptr;
	uint8_t bits = 0;
	std::vector<uint8_t> reports;
	std::vector<usbd_status> ends; // every completion's status

	// The private handle carries the fixture, since the callback is a plain function. Each
	// completion is noted in ends, but only a normal one of a single byte counts as a report; a
	// cancelled transfer adds none.
	static void cb(usbd_xfer_handle x, usbd_private_handle p, usbd_status st)
	{
		auto *t = static_cast<UhciPoll *>(p);
		t->ends.push_back(st);
		if (st == USBD_NORMAL_COMPLETION && x->actlen == 1)
			t->reports.push_back(t->bits);
	}
	void SetUp() override
	{
		UhciHub::SetUp();
		ed.bLength = 7;
		ed.bDescriptorType = UDESC_ENDPOINT;
		ed.bEndpointAddress = 0x81;
		ed.bmAttributes = UE_INTERRUPT;
		USETW(ed.wMaxPacketSize, 8);
		ed.bInterval = 255;
		ep.edesc = &ed;
		usbd_pipe_handle p = &ps.pipe;
		p->device = &dev;
		p->endpoint = &ep;
		p->refcnt = 1;
		// A repeating pipe keeps its transfer after a completion, which lets tick() poll with the
		// same xfer again and again.
		p->repeat = 1;
		STAILQ_INIT(&p->queue);
		p->methods = &uhci_root_intr_methods;
		xfer = usbd_alloc_xfer(&dev);
		ASSERT_NE(xfer, nullptr);
		usbd_setup_xfer(xfer, p, this, &bits, 1, USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, cb);
		// The transfer stays pending until a port change completes it, so being in progress is the
		// successful start.
		ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
		EXPECT_EQ(sc.sc_intr_xfer, xfer);
	}
	void TearDown() override
	{
		// Aborting comes first, because the controller and the pipe queue still refer to the
		// transfer. It must also be freed before the base teardown counts live transfers.
		usbd_abort_pipe(&ps.pipe);
		EXPECT_EQ(sc.sc_intr_xfer, nullptr);
		usbd_free_xfer(xfer);
		UhciHub::TearDown();
	}
	// Sets both steady port readings and runs one poll directly, in place of the timer.
	void tick(uint16_t p1, uint16_t p2)
	{
		port[0] = p1;
		port[1] = p2;
		uhci_poll_hub(xfer);
	}
};

TEST_F(UhciPoll, ConnectChangesAreReportedAsPortBits)
{
	// No change bit on either port, so this tick completes nothing and five ticks give four
	// reports.
	tick(0x0000, 0x0000);
	EXPECT_TRUE(reports.empty());
	tick(0x0003, 0x0000);
	tick(0x0800, 0x0000);
	tick(0x0000, 0x0003);
	tick(0x0003, 0x0002);
	ASSERT_EQ(reports.size(), 4u);
	// Bit n of the report stands for port n: port 1 is 0x02, port 2 is 0x04, and both together are
	// 0x06.
	EXPECT_EQ(reports[0], 0x02);
	EXPECT_EQ(reports[1], 0x02) << "over-current change counts on port 1";
	EXPECT_EQ(reports[2], 0x04);
	EXPECT_EQ(reports[3], 0x06);
}

TEST_F(UhciPoll, PortTwoStuckAt0x80IsReportedOnTheThirdReading)
{
	tick(0, 0x0080);
	tick(0, 0x0080);
	EXPECT_TRUE(reports.empty());
	EXPECT_EQ(disconnect, 2);
	tick(0, 0x0080);
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0], 0x04);
	EXPECT_EQ(disconnect, 0) << "a report restarts the count";
	// The count goes to 1 here, back to 0 on 0x0095, then to 1 and 2. Without the restart the last
	// tick but one would be the third reading and give a second report.
	tick(0, 0x0080);
	tick(0, 0x0095);
	tick(0, 0x0080);
	tick(0, 0x0080);
	EXPECT_EQ(reports.size(), 1u) << "0x95 restarts the count";
	EXPECT_EQ(other_writes, 0) << "no controller reset without the workaround";
}

// With the workaround switched on, the report of a port 2 stuck empty is
// followed by a controller reset, a suspend and a resume; the poll goes on
// at the endpoint's interval.
TEST_F(UhciPoll, TheWorkaroundResetsSuspendsAndResumesAfterTheReport)
{
	// The interval is converted from milliseconds to ticks: with hz at 1000, 255 ms is 255 ticks.
	EXPECT_EQ(sc.sc_ival, 255 * hz / 1000);
	usb_want_missed_connections_workaround = 1;
	reg[UHCI_CMD] = UHCI_CMD_MAXP | UHCI_CMD_RS;
	tick(0, 0x0080);
	tick(0, 0x0080);
	EXPECT_TRUE(log.empty()) << "nothing before the report";
	tick(0, 0x0080);
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0], 0x04);
	// The controller reset, then global suspend, then the forced resume.
	size_t reset = log.size(), suspend = log.size(), resume = log.size();
	// Finds the first reset, the first suspend after it and the first resume after that. An index
	// equal to log.size() means not found, and a later step is not accepted until the earlier one
	// has been.
	for (size_t i = 0; i < log.size(); i++) {
		if (log[i].first != UHCI_CMD)
			continue;
		if (reset == log.size() && (log[i].second & UHCI_CMD_HCRESET))
			reset = i;
		else if (reset < i && suspend == log.size() && (log[i].second & UHCI_CMD_EGSM))
			suspend = i;
		else if (suspend < i && resume == log.size() && (log[i].second & UHCI_CMD_FGR))
			resume = i;
	}
	EXPECT_LT(reset, suspend);
	EXPECT_LT(suspend, resume);
	// With the two checks above, this proves that all three steps were found and in order.
	EXPECT_LT(resume, log.size());
	EXPECT_EQ(sc.sc_suspend, 0);
	EXPECT_EQ(reg[UHCI_CMD] & UHCI_CMD_RS, (uint32_t)UHCI_CMD_RS) << "running again";
	EXPECT_TRUE(callout_pending(&sc.sc_poll_handle)) << "polling goes on";
	log.clear();
	tick(0, 0x0095);
	EXPECT_TRUE(log.empty()) << "a connected port 2 resets nothing";
}

// The port-change pipe: the poll timer armed by the start at the
// endpoint's interval, stopped by abort and close, the aborted transfer
// handed back cancelled.
TEST_F(UhciPoll, StartArmsThePollAndAbortStopsItAndCancels)
{
	EXPECT_TRUE(callout_pending(&sc.sc_poll_handle)) << "armed by the start";
	EXPECT_EQ(sc.sc_ival, 255 * hz / 1000);
	usbd_abort_pipe(&ps.pipe);
	EXPECT_FALSE(callout_pending(&sc.sc_poll_handle)) << "abort stops the poll";
	EXPECT_EQ(sc.sc_intr_xfer, nullptr);
	ASSERT_EQ(ends.size(), 1u);
	EXPECT_EQ(ends[0], USBD_CANCELLED);
	// Started again, then the pipe closed.
	ps.pipe.repeat = 1;
	// The abort ended the repeating transfer, so the pipe is marked repeating again and the same
	// xfer is queued anew.
	ASSERT_EQ(usbd_transfer(xfer), USBD_IN_PROGRESS);
	EXPECT_TRUE(callout_pending(&sc.sc_poll_handle));
	// Calls the pipe's own close method, which stops the timer and clears sc_intr_xfer but does
	// not complete the transfer.
	ps.pipe.methods->close(&ps.pipe);
	EXPECT_FALSE(callout_pending(&sc.sc_poll_handle)) << "close stops the poll";
	EXPECT_EQ(sc.sc_intr_xfer, nullptr);
	// The transfer stays queued for the fixture's abort.
}

// Suspend and resume, every register write at its time, transcribed from
// the steps (global reset 100 ms, controller reset, run/stop below them);
// the poll timer stopped while suspended and armed again after.
TEST_F(UhciPoll, SuspendAndResumeWriteTheirStepsAtTheirTimes)
{
	// Gives the controller a real frame list page, so the base address written during resume can
	// be compared with a known value.
	ASSERT_EQ(usb_allocmem(&sc.sc_bus, 4096, 4096, &sc.sc_dma), USBD_NORMAL_COMPLETION);
	const uint32_t flbase = (uint32_t)DMAADDR(&sc.sc_dma);
	reg[UHCI_CMD] = 0x0081; // running, 64-byte packets
	reg[UHCI_FRNUM] = 0x0123;
	reg[UHCI_SOF] = 0x40;
	struct step {
		uint32_t reg, value;
		uint64_t at; // us after the call
	};
	// The assertion on the length returns from this lambda only, not from the test, and keeps the
	// loop from reading past the end of log. The total also covers a wait after the last write,
	// which no logged time would show.
	auto check = [&](const std::vector<step> &want, uint64_t t0, uint64_t total) {
		ASSERT_EQ(log.size(), want.size());
		for (size_t i = 0; i < want.size(); i++) {
			SCOPED_TRACE(::testing::Message() << "write " << i);
			EXPECT_EQ(log[i].first, want[i].reg);
			EXPECT_EQ(log[i].second, want[i].value);
			EXPECT_EQ(log_at[i] - t0, want[i].at);
		}
		EXPECT_EQ(fake::delayed_us - t0, total);
		EXPECT_EQ(sc.sc_bus.use_polling, 0);
	};
	log.clear();
	log_at.clear();
	uint64_t t0 = fake::delayed_us;
	uhci_power(1, &sc);
	// From the entry command 0x0081, clearing run gives 0x0080 and adding the suspend bit gives
	// 0x0089. All three writes come at time 0, and the 51 ms wait follows them.
	check({{UHCI_CMD, 0x0080, 0},  // stopped
	       {UHCI_INTR, 0, 0},      // interrupts off
	       {UHCI_CMD, 0x0089, 0}}, // global suspend over the entry command
	      t0, 51000);
	EXPECT_EQ(sc.sc_suspend, 1);
	EXPECT_FALSE(callout_pending(&sc.sc_poll_handle)) << "no polling while suspended";
	reg[UHCI_FRNUM] = 0;
	reg[UHCI_SOF] = 0;
	log.clear();
	log_at.clear();
	t0 = fake::delayed_us;
	uhci_power(0, &sc);
	const uint64_t g = 101000; // one global reset
	// Two global resets take 202000 us, the resume signal is held for 251000 more, and the last
	// writes come at 453000. A final 51000 us wait brings the total to 504000.
	check({{UHCI_INTR, 0, 0},
	       {UHCI_CMD, 0x0004, 0}, // global reset
	       {UHCI_CMD, 0, g},
	       {UHCI_CMD, 0x0002, g}, // controller reset
	       {UHCI_CMD, 0, g},      // stopped: the entry command was running
	       {UHCI_CMD, 0x0004, g},
	       {UHCI_CMD, 0, 2 * g},
	       {UHCI_CMD, 0x0002, 2 * g},
	       {UHCI_FLBASEADDR, flbase, 2 * g},
	       {UHCI_FRNUM, 0x0123, 2 * g},
	       {UHCI_SOF, 0x40, 2 * g},
	       {UHCI_CMD, 0x0099, 2 * g},          // force global resume
	       {UHCI_CMD, 0x0081, 2 * g + 251000}, // suspend bit off
	       {UHCI_INTR, UHCI_INTR_ALL, 2 * g + 251000},
	       {UHCI_CMD, 0x0080, 2 * g + 251000},
	       {UHCI_CMD, 0x0081, 2 * g + 251000}}, // started
	      t0, 2 * g + 251000 + 51000);
	EXPECT_EQ(sc.sc_suspend, 0);
	EXPECT_TRUE(callout_pending(&sc.sc_poll_handle)) << "polling again";
	// Freed while the simulated physical memory is still active, since teardown clears it.
	usb_freemem(&sc.sc_bus, &sc.sc_dma);
}

} // namespace
