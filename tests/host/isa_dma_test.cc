// The 8237 pair's programming against the recording ports: the mode byte
// (direction and auto-initialise), the word channels' halved address and
// count, the page register, masking at done, cascade mode, and the
// terminal-count bits of each controller's status register. The write-only
// mode register is what QEMU cannot show the kernel tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_physmem.h"
#include "fake_ports.h"
#include "fakes.h"

#include "sys/types.h"
#include "sys/errno.h"
#include "i386/include/isa_dma.h"

extern "C" void isa_dma_reset(void);

namespace {

using fake::out;

std::vector<fake::PortOp> port_writes()
{
	std::vector<fake::PortOp> w;
	for (const auto &op : fake::ports.log)
		if (op.write)
			w.push_back(op);
	return w;
}

alignas(0x1000) u_char page[0x1000];
alignas(0x1000) u_char pages[0x2000];
alignas(0x1000) u_char bounce[0x1000];

struct DmaPorts : testing::Test {
	void SetUp() override
	{
		isa_dma_reset();
		fake::ports.clear();
		fake::physmem.clear();
	}
	void TearDown() override
	{
		fake::physmem.clear();
		fake::ports.clear();
		isa_dma_reset();
	}
};

TEST_F(DmaPorts, StartProgramsModeAddressPageAndCount)
{
	static const struct Row {
		const char *what;
		int chan, flags;
		uint32_t pa; // physical address of the buffer (page + offset)
		u_int bytes;
		std::vector<fake::PortOp> writes;
		bool autoinit;
	} rows[] = {
	    {"byte channel, device to memory", 1, ISADMA_READ, 0x123000, 0x200,
	     {out(0x0b, 0x45), out(0x0c, 0), out(0x02, 0x00), out(0x02, 0x30),
	      out(0x83, 0x12), out(0x03, 0xff), out(0x03, 0x01), out(0x0a, 0x01)},
	     false},
	    {"byte channel, memory to device", 3, ISADMA_WRITE, 0x9a0010, 0x10,
	     {out(0x0b, 0x4b), out(0x0c, 0), out(0x06, 0x10), out(0x06, 0x00),
	      out(0x82, 0x9a), out(0x07, 0x0f), out(0x07, 0x00), out(0x0a, 0x03)},
	     false},
	    {"byte channel, raw device to memory", 0, ISADMA_READ | ISADMA_RAW,
	     0x045000, 0x1000,
	     {out(0x0b, 0x54), out(0x0c, 0), out(0x00, 0x00), out(0x00, 0x50),
	      out(0x87, 0x04), out(0x01, 0xff), out(0x01, 0x0f), out(0x0a, 0x00)},
	     true},
	    // Words: address and count halved, the page from the byte address.
	    {"word channel, raw memory to device", 6, ISADMA_WRITE | ISADMA_RAW,
	     0x345600, 0x400,
	     {out(0xd6, 0x5a), out(0xd8, 0), out(0xc8, 0x00), out(0xc8, 0x2b),
	      out(0x89, 0x34), out(0xca, 0xff), out(0xca, 0x01), out(0xd4, 0x02)},
	     true},
	    {"even word channel, memory to device", 4, ISADMA_WRITE, 0x100000, 0x20,
	     {out(0xd6, 0x48), out(0xd8, 0), out(0xc0, 0x00), out(0xc0, 0x00),
	      out(0x8f, 0x10), out(0xc2, 0x0f), out(0xc2, 0x00), out(0xd4, 0x00)},
	     false},
	    {"word channel, device to memory", 7, ISADMA_READ, 0x7e0200, 0x100,
	     {out(0xd6, 0x47), out(0xd8, 0), out(0xcc, 0x00), out(0xcc, 0x01),
	      out(0x8a, 0x7e), out(0xce, 0x7f), out(0xce, 0x00), out(0xd4, 0x03)},
	     false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		isa_dma_reset();
		fake::ports.clear();
		fake::physmem.clear();
		fake::physmem.place(page, r.pa);
		caddr_t buf = (caddr_t)(page + (r.pa & 0xfff));
		ASSERT_EQ(isa_dma_acquire(r.chan), 0);
		isa_dmastart(r.flags, buf, r.bytes, r.chan);
		EXPECT_EQ(port_writes(), r.writes);
		EXPECT_TRUE(dma_busy & (1 << r.chan));
		EXPECT_EQ((dma_auto_mode >> r.chan) & 1, r.autoinit ? 1 : 0);
		EXPECT_FALSE(dma_bounced & (1 << r.chan));

		// Done masks the channel unless it auto-initialises.
		fake::ports.clear();
		isa_dmadone(r.flags, buf, (int)r.bytes, r.chan);
		std::vector<fake::PortOp> masked;
		if (!r.autoinit)
			masked.push_back(out(r.chan < 4 ? 0x0a : 0xd4,
					     (uint8_t)(0x04 | (r.chan & 3))));
		EXPECT_EQ(port_writes(), masked);
		EXPECT_FALSE(dma_busy & (1 << r.chan));
		isa_dma_release(r.chan);
		EXPECT_EQ(dma_inuse & (1 << r.chan), 0);
		EXPECT_EQ(dma_auto_mode & (1 << r.chan), 0);
	}
}

TEST_F(DmaPorts, CascadeAndTerminalCount)
{
	static const struct Cascade {
		int chan;
		std::vector<fake::PortOp> writes;
	} cascades[] = {
	    {4, {out(0xd6, 0xc0), out(0xd4, 0x00)}},
	    {5, {out(0xd6, 0xc1), out(0xd4, 0x01)}},
	    {2, {out(0x0b, 0xc2), out(0x0a, 0x02)}},
	};
	for (const Cascade &c : cascades) {
		SCOPED_TRACE(c.chan);
		fake::ports.clear();
		isa_dmacascade(c.chan);
		EXPECT_EQ(port_writes(), c.writes);
	}

	// Status: bits 0-3 terminal count, 4-7 requests, one register per
	// controller.
	static const struct Tc {
		int chan;
		unsigned port;
		uint8_t status;
		bool tc;
	} tcs[] = {
	    {0, 0x08, 0x01, true},  {0, 0x08, 0x10, false}, {1, 0x08, 0x02, true},
	    {1, 0x08, 0xfd, false}, {3, 0x08, 0x08, true},  {3, 0x08, 0x80, false},
	    {4, 0xd0, 0x01, true},  {4, 0xd0, 0x10, false}, {5, 0xd0, 0x02, true},
	    {6, 0xd0, 0x04, true},  {6, 0xd0, 0xfb, false}, {7, 0xd0, 0x08, true},
	    {7, 0xd0, 0x80, false},
	};
	for (const Tc &t : tcs) {
		SCOPED_TRACE(testing::Message() << "chan " << t.chan << " status 0x"
						<< std::hex << (int)t.status);
		fake::ports.clear();
		fake::ports.script[0x08] = {0x00};
		fake::ports.script[0xd0] = {0x00};
		fake::ports.script[t.port] = {t.status};
		EXPECT_EQ(isa_dmatc(t.chan) != 0, t.tc);
	}
}

// Bouncing is asked for exactly when a page of the buffer lies at or
// above 16 MB, does not follow the previous page physically, or starts
// another 64 KB block (128 KB on the word channels).
TEST_F(DmaPorts, RangeCheckAsksForBouncing)
{
	static const struct Row {
		const char *what;
		int chan;
		uint32_t pa0, pa1; // physical pages of the two host pages
		u_int offset, length;
		int bounce;
	} rows[] = {
	    {"one page below 16 MB", 1, 0xfff000, 0x2000000, 0, 0x1000, 0},
	    {"the page after the end is not looked at", 1, 0x200000, 0x9000000,
	     0, 0x1000, 0},
	    {"a page at 16 MB", 1, 0x1000000, 0x1001000, 0, 0x10, 1},
	    {"the second page at 16 MB", 1, 0xfff000, 0x1000000, 0xff0, 0x20, 1},
	    {"pages apart within one block", 1, 0x201000, 0x203000, 0x800, 0x1000, 1},
	    {"pages in order within one block", 1, 0x201000, 0x202000, 0x800,
	     0x1000, 0},
	    {"a 64 KB line on a byte channel", 1, 0x20f000, 0x210000, 0x800,
	     0x1000, 1},
	    {"a 64 KB line on a word channel", 5, 0x20f000, 0x210000, 0x800,
	     0x1000, 0},
	    {"a 128 KB line on a word channel", 5, 0x21f000, 0x220000, 0x800,
	     0x1000, 1},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		fake::physmem.clear();
		fake::physmem.place(pages, r.pa0);
		fake::physmem.place(pages + 0x1000, r.pa1);
		EXPECT_EQ(isa_dmarangecheck((caddr_t)(pages + r.offset), r.length,
					    r.chan) != 0,
			  r.bounce != 0);
	}
}

// A buffer above 16 MB goes through the channel's bounce buffer: the
// controller gets the bounce buffer's address, the data is copied in for
// a transfer to the device and out at done for one from it; a bounce
// buffer that is missing or smaller than the transfer panics, one of
// exactly the transfer's size serves.
TEST_F(DmaPorts, BounceBufferServesHighBuffers)
{
	static const struct Row {
		const char *what;
		int flags;
		bool have_bounce;
		u_int bounce_size, bytes;
		bool panics;
	} rows[] = {
	    {"to the device, exact size", ISADMA_WRITE, true, 0x40, 0x40, false},
	    {"from the device, larger buffer", ISADMA_READ, true, 0x100, 0x40, false},
	    {"bounce buffer too small", ISADMA_WRITE, true, 0x3f, 0x40, true},
	    {"no bounce buffer", ISADMA_READ, false, 0x100, 0x40, true},
	};
	const int chan = 1;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		isa_dma_reset();
		fake::ports.clear();
		fake::physmem.clear();
		fake::physmem.place(page, 0x2345000);
		fake::physmem.place(bounce, 0x0ab000);
		dma_bouncebuf[chan] = r.have_bounce ? (caddr_t)bounce : nullptr;
		dma_bouncebufsize[chan] = r.bounce_size;
		for (u_int i = 0; i < r.bytes; i++) {
			page[i] = (u_char)(0xa0 + i);
			bounce[i] = (u_char)(0x10 + i);
		}
		ASSERT_EQ(isa_dma_acquire(chan), 0);
		if (r.panics) {
			EXPECT_THROW(isa_dmastart(r.flags, (caddr_t)page, r.bytes, chan),
				     fake::Panic);
			continue;
		}
		isa_dmastart(r.flags, (caddr_t)page, r.bytes, chan);
		EXPECT_TRUE(dma_bounced & (1 << chan));
		// Address 0xb000 and page 0x0a of the bounce buffer.
		std::vector<fake::PortOp> w = port_writes();
		ASSERT_EQ(w.size(), 8u);
		EXPECT_EQ(w[2], out(0x02, 0x00));
		EXPECT_EQ(w[3], out(0x02, 0xb0));
		EXPECT_EQ(w[4], out(0x83, 0x0a));
		if (r.flags & ISADMA_READ) {
			EXPECT_EQ(bounce[0], 0x10); // nothing copied in
			for (u_int i = 0; i < r.bytes; i++)
				bounce[i] = (u_char)(0x55 ^ i);
		} else {
			for (u_int i = 0; i < r.bytes; i++)
				ASSERT_EQ(bounce[i], (u_char)(0xa0 + i)) << i;
		}
		isa_dmadone(r.flags, (caddr_t)page, (int)r.bytes, chan);
		EXPECT_FALSE(dma_bounced & (1 << chan));
		for (u_int i = 0; i < r.bytes; i++)
			ASSERT_EQ(page[i], (r.flags & ISADMA_READ) ? (u_char)(0x55 ^ i)
								   : (u_char)(0xa0 + i))
			    << i;
	}
	dma_bouncebuf[chan] = nullptr;
}

// Misuse is reported on the console and, for status and stop, in the
// result, before any controller access.
TEST_F(DmaPorts, MisuseIsReported)
{
	enum Step { ACQUIRE, START, DONE, STOP, STATUS };
	static const struct Row {
		const char *what;
		std::vector<Step> before;
		Step step;
		int result; // of stop and status
		const char *line;    // printed, or null
		const char *absent;  // not printed, or null
	} rows[] = {
	    {"acquired twice", {ACQUIRE}, ACQUIRE, EBUSY,
	     "isa_dma_acquire: channel 3 already in use\n", nullptr},
	    {"done while idle", {ACQUIRE}, DONE, 0, "isa_dmadone: channel 3 not busy\n",
	     nullptr},
	    {"done while busy", {ACQUIRE, START}, DONE, 0, nullptr, "not busy"},
	    {"status of a free channel", {}, STATUS, -1,
	     "isa_dmastatus: channel 3 not active\n", nullptr},
	    {"status while idle", {ACQUIRE}, STATUS, -2, "chan 3 not busy\n",
	     "not active"},
	    {"stop of a free channel", {}, STOP, -2,
	     "isa_dmastop: channel 3 not acquired\n", nullptr},
	    {"stop while idle", {ACQUIRE}, STOP, -2, "chan 3 not busy\n",
	     "not acquired"},
	};
	const int chan = 3;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		isa_dma_reset();
		fake::physmem.clear();
		fake::physmem.place(page, 0x123000);
		for (Step s : r.before) {
			if (s == ACQUIRE)
				ASSERT_EQ(isa_dma_acquire(chan), 0);
			else
				isa_dmastart(ISADMA_WRITE, (caddr_t)page, 0x10, chan);
		}
		fake::console.clear();
		int got = 0;
		switch (r.step) {
		case ACQUIRE: got = isa_dma_acquire(chan); break;
		case START: break;
		case DONE: isa_dmadone(ISADMA_WRITE, (caddr_t)page, 0x10, chan); break;
		case STOP: got = isa_dmastop(chan); break;
		case STATUS: got = isa_dmastatus(chan); break;
		}
		EXPECT_EQ(got, r.result);
		if (r.line != nullptr)
			EXPECT_NE(fake::console.find(r.line), std::string::npos) << fake::console;
		if (r.absent != nullptr)
			EXPECT_EQ(fake::console.find(r.absent), std::string::npos) << fake::console;
	}
}

} // namespace
