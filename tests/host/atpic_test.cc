// The 8259A pair and the ELCR against a recording stand-in of the ports:
// the port sequences QEMU's controllers cannot show (end-of-interrupt
// order, the in-service read of the spurious filter, ELCR writes that must
// not happen). tests/kernel/clock_test.cc covers what the real ones show.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fake_intr.h"
#include "fake_ports.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"
#include "i386/include/segments.h"
#include "sys/bus.h"
#include "isa/isavar.h"

using fake::in;
using fake::out;
using Ops = std::vector<fake::PortOp>;

// What the 8259A code reaches outside itself (the rest in fake_intr.cc).
extern "C" {
ISA_IF_METHODS(KOBJ_IF_DEFINE_ONE)
#define STUB(n) void Xatpic_intr##n(void) {}
STUB(0) STUB(1) STUB(2) STUB(3) STUB(4) STUB(5) STUB(6) STUB(7)
STUB(8) STUB(9) STUB(10) STUB(11) STUB(12) STUB(13) STUB(14) STUB(15)
#undef STUB
}

namespace {
auto &sources = fake::intr_sources;
auto &pics = fake::intr_pics;
auto &executed = fake::intr_executed;
auto &idt_stub = fake::idt_stub;
} // namespace

namespace {

class Atpic : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		if (!mtx_initialized(&icu_lock))
			mtx_init(&icu_lock, "icu", nullptr, MTX_SPIN | MTX_NOWITNESS);
		sources.clear();
		pics.clear();
		executed.clear();
		fake::ports.clear();
	}
	void TearDown() override
	{
		// Every register sequence gave icu_lock back.
		EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
		EXPECT_TRUE(mtx_unowned(&icu_lock));
		elcr_found = 0;
		elcr_status = 0;
		bootverbose = 0;
		kfix::leave();
	}
	// Start-up as init386 and the interrupt step run it, with or
	// without an ELCR holding the given trigger bits.
	void boot(bool with_elcr, u_int elcr = 0)
	{
		elcr_found = with_elcr;
		elcr_status = elcr;
		atpic_startup();
		atpic_init(nullptr);
		fake::ports.clear();
	}
	struct intsrc *src(int irq)
	{
		struct intsrc *s = intr_lookup_source(irq);
		EXPECT_NE(s, nullptr) << irq;
		return s;
	}
};

TEST_F(Atpic, StartupProgramsBothControllersMasked)
{
	elcr_found = 0;
	atpic_startup();
	Ops want = {out(0x20, 0x11), out(0x21, 32), out(0x21, 4), out(0x21, 1),
		    out(0x21, 0xff), out(0x20, 0x0a), out(0x20, 0xc2),
		    out(0xa0, 0x11), out(0xa1, 40), out(0xa1, 2), out(0xa1, 1),
		    out(0xa1, 0xff), out(0xa0, 0x0a),
		    out(0x21, 0xfb)}; // the cascade unmasked
	EXPECT_EQ(fake::ports.log, want);
	EXPECT_EQ(idt_stub[32 + 7], (uintptr_t)Xatpic_intr7);
	EXPECT_EQ(idt_stub[40 + 7], (uintptr_t)Xatpic_intr15);
	EXPECT_EQ(idt_stub.count(32 + 2), 0u);
	atpic_init(nullptr);
	EXPECT_EQ(pics.size(), 2u);
	EXPECT_EQ(sources.size(), 15u);
	EXPECT_EQ(sources.count(2), 0u);
}

// Disabling masks only lines that are not edge-triggered; the
// acknowledgement goes to the slave before the master.
TEST_F(Atpic, DisableMasksByTriggerAndAcknowledgesSlaveFirst)
{
	struct Row {
		bool elcr;
		u_int elcr_bits;
		int irq;
		int eoi;
		Ops ops;
	} rows[] = {
	    // Without an ELCR, IRQs 0, 1, 2, 8 and 13 are edge, the rest level.
	    {false, 0, 5, PIC_EOI, {out(0x21, 0xfb), out(0x20, 0x20)}},
	    {false, 0, 1, PIC_EOI, {out(0x20, 0x20)}},
	    {false, 0, 13, PIC_EOI, {out(0xa0, 0x20), out(0x20, 0x20)}},
	    {false, 0, 12, PIC_EOI, {out(0xa1, 0xff), out(0xa0, 0x20), out(0x20, 0x20)}},
	    {false, 0, 12, PIC_NO_EOI, {out(0xa1, 0xff)}},
	    {false, 0, 8, PIC_NO_EOI, {}},
	    // With one, its bits decide: IRQ 5 edge, IRQ 10 level.
	    {true, 0x0400, 5, PIC_EOI, {out(0x20, 0x20)}},
	    {true, 0x0400, 10, PIC_EOI, {out(0xa1, 0xff), out(0xa0, 0x20), out(0x20, 0x20)}},
	};
	for (auto &r : rows) {
		boot(r.elcr, r.elcr_bits);
		struct intsrc *s = src(r.irq);
		// Unmask first, so a masking write shows.
		s->is_pic->pic_enable_source(s);
		fake::ports.clear();
		s->is_pic->pic_disable_source(s, r.eoi);
		// A level line's write is the mask with its bit set again.
		EXPECT_EQ(fake::ports.log, r.ops) << "IRQ " << r.irq;
	}

	// The plain acknowledgements.
	boot(false);
	src(4)->is_pic->pic_eoi_source(src(4));
	EXPECT_EQ(fake::ports.log, (Ops{out(0x20, 0x20)}));
	fake::ports.clear();
	src(11)->is_pic->pic_eoi_source(src(11));
	EXPECT_EQ(fake::ports.log, (Ops{out(0xa0, 0x20), out(0x20, 0x20)}));
}

// Lines 7 and 15 without a handler read the in-service register: bit 7
// clear means the request vanished, and nothing is counted or run. A
// vanished slave request still took the master's cascade: the master alone
// gets its end-of-interrupt (QEMU's pair, like the chips, otherwise keeps
// every slave line blocked).
TEST_F(Atpic, SpuriousFilterOnLines7And15)
{
	boot(false);
	struct Row {
		int irq;
		bool has_event;
		int isr;          // -1: the register is not read
		bool runs;
		bool master_eoi;  // the filter acknowledges the cascade
	} rows[] = {
	    {7, false, 0x00, false, false},  {7, false, 0x80, true, false},
	    {15, false, 0x7f, false, true},  {15, false, 0x80, true, false},
	    {7, true, -1, true, false},      {6, false, -1, true, false},
	    {14, false, -1, true, false},
	};
	struct intr_event *dummy = (struct intr_event *)0x1000;
	for (auto &r : rows) {
		struct intsrc *s = src(r.irq);
		s->is_event = r.has_event ? dummy : nullptr;
		unsigned base = r.irq < 8 ? 0x20 : 0xa0;
		fake::ports.clear();
		executed.clear();
		if (r.isr >= 0)
			fake::ports.script[base].push_back((uint8_t)r.isr);
		atpic_handle_intr(r.irq, nullptr);
		s->is_event = nullptr;
		Ops want;
		if (r.isr >= 0)
			want = {out(base, 0x0b), in(base, (uint8_t)r.isr), out(base, 0x0a)};
		if (r.master_eoi)
			want.push_back(out(0x20, 0x20));
		EXPECT_EQ(fake::ports.log, want) << "IRQ " << r.irq;
		EXPECT_EQ(executed.size(), r.runs ? 1u : 0u) << "IRQ " << r.irq;
	}
}

TEST_F(Atpic, ElcrWritesOnlyTheChangedByte)
{
	elcr_found = 1;
	elcr_status = 0x0600; // IRQs 9 and 10 level
	struct Row {
		u_int irq;
		int trigger;
		Ops ops;
		u_int status;
	} rows[] = {
	    {10, INTR_TRIGGER_LEVEL, {}, 0x0600},                  // unchanged
	    {3, INTR_TRIGGER_EDGE, {}, 0x0600},                    // unchanged
	    {10, INTR_TRIGGER_EDGE, {out(0x4d1, 0x02)}, 0x0200},
	    {3, INTR_TRIGGER_LEVEL, {out(0x4d0, 0x08)}, 0x0208},
	    {9, INTR_TRIGGER_CONFORM, {out(0x4d1, 0x00)}, 0x0008}, // not level
	};
	for (auto &r : rows) {
		fake::ports.clear();
		elcr_write_trigger(r.irq, r.trigger);
		EXPECT_EQ(fake::ports.log, r.ops) << r.irq;
		EXPECT_EQ(elcr_status, r.status) << r.irq;
	}
	fake::ports.clear();
	elcr_resume();
	EXPECT_EQ(fake::ports.log, (Ops{out(0x4d0, 0x08), out(0x4d1, 0x00)}));
}

// Changing a trigger goes through the ELCR when there is one; without it
// the request is refused and no port is written.
TEST_F(Atpic, ConfigIntrWithAndWithoutElcr)
{
	boot(false);
	struct intsrc *s10 = src(10);
	EXPECT_EQ(s10->is_pic->pic_config_intr(s10, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH),
		  ENXIO);
	EXPECT_EQ(s10->is_pic->pic_config_intr(s10, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW),
		  0); // already level
	EXPECT_TRUE(fake::ports.log.empty());
	// Still level: disabling masks it.
	s10->is_pic->pic_disable_source(s10, PIC_NO_EOI);
	EXPECT_EQ(fake::ports.log, (Ops{out(0xa1, 0xff)}));

	boot(true, 0x0400);
	s10 = src(10);
	EXPECT_EQ(s10->is_pic->pic_config_intr(s10, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH), 0);
	EXPECT_EQ(fake::ports.log, (Ops{out(0x4d1, 0x00)}));
	fake::ports.clear();
	s10->is_pic->pic_disable_source(s10, PIC_NO_EOI); // edge now: not masked
	EXPECT_TRUE(fake::ports.log.empty());
}

// The trigger and polarity rules line by line: mismatched pairs, lines
// that must stay edge-triggered, no ELCR, and what reaches the ELCR.
TEST_F(Atpic, ConfigIntrRules)
{
	const int E = INTR_TRIGGER_EDGE, L = INTR_TRIGGER_LEVEL, C = 0;
	const int H = INTR_POLARITY_HIGH, W = INTR_POLARITY_LOW;
	struct Row {
		bool elcr;
		u_int elcr_bits;
		int verbose;
		int irq, trig, pol;
		int result;
		const char *said;
		Ops ports;
	} rows[] = {
	    {true, 0x0020, 1, 5, E, W, EINVAL,
	     "atpic: Mismatched config for IRQ5: trigger edge, polarity low\n", {}},
	    {true, 0x0000, 0, 5, L, H, EINVAL,
	     "atpic: Mismatched config for IRQ5: trigger level, polarity high\n", {}},
	    // Conforming is edge and high.
	    {true, 0x0020, 1, 5, C, C, 0, "atpic: Programming IRQ5 as edge/high\n",
	     {out(0x4d0, 0x00)}},
	    {true, 0x0000, 1, 5, L, W, 0, "atpic: Programming IRQ5 as level/low\n",
	     {out(0x4d0, 0x20)}},
	    {true, 0x0000, 0, 3, L, W, 0, "", {out(0x4d0, 0x08)}},
	    {true, 0x0000, 1, 12, L, W, 0, "atpic: Programming IRQ12 as level/low\n",
	     {out(0x4d1, 0x10)}},
	    {true, 0x0000, 0, 14, L, W, 0, "", {out(0x4d1, 0x40)}},
	    // A conforming polarity is high, which level cannot take.
	    {true, 0x0000, 0, 14, L, C, EINVAL,
	     "atpic: Mismatched config for IRQ14: trigger level, polarity high\n", {}},
	    {true, 0x0400, 1, 10, L, W, 0, "", {}}, // already level
	    // Lines that are always edge-triggered.
	    {true, 0x0000, 1, 13, L, W, EINVAL,
	     "atpic: Ignoring invalid level/low configuration for IRQ13\n", {}},
	    {true, 0x0000, 1, 1, L, W, EINVAL,
	     "atpic: Ignoring invalid level/low configuration for IRQ1\n", {}},
	    {true, 0x0000, 1, 0, L, W, EINVAL,
	     "atpic: Ignoring invalid level/low configuration for IRQ0\n", {}},
	    {true, 0x0000, 0, 13, L, W, EINVAL, "", {}},
	    // Without an ELCR IRQ 10 and 5 count as level, IRQ 1 as edge.
	    {false, 0, 1, 10, E, H, ENXIO, "atpic: No ELCR to configure IRQ10 as edge/high\n", {}},
	    {false, 0, 1, 5, C, C, ENXIO, "atpic: No ELCR to configure IRQ5 as edge/high\n", {}},
	    {false, 0, 0, 5, E, H, ENXIO, "", {}},
	    {false, 0, 1, 1, L, W, EINVAL,
	     "atpic: Ignoring invalid level/low configuration for IRQ1\n", {}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "irq " << r.irq << " trig " << r.trig
						<< " pol " << r.pol << " elcr " << r.elcr
						<< " verbose " << r.verbose);
		sources.clear();
		pics.clear();
		boot(r.elcr, r.elcr_bits);
		bootverbose = r.verbose;
		fake::console.clear();
		struct intsrc *is = src(r.irq);
		ASSERT_NE(is, nullptr);
		EXPECT_EQ(is->is_pic->pic_config_intr(is, r.trig, r.pol), r.result);
		EXPECT_EQ(fake::console, r.said);
		EXPECT_EQ(fake::ports.log, r.ports);
		bootverbose = 0;
	}
}

TEST_F(Atpic, ElcrProbeRefusesImpossibleValues)
{
	struct Row {
		uint8_t lo, hi;
		int result;
	} rows[] = {{0x00, 0x0e, 0}, {0x20, 0x00, 0}, {0x01, 0x00, ENXIO},
		    {0x04, 0x00, ENXIO}, {0x00, 0x01, ENXIO}, {0x00, 0x20, ENXIO}};
	for (auto &r : rows) {
		elcr_found = 0;
		fake::ports.clear();
		fake::ports.script[0x4d0].push_back(r.lo);
		fake::ports.script[0x4d1].push_back(r.hi);
		EXPECT_EQ(elcr_probe(), r.result);
		EXPECT_EQ(elcr_found, r.result == 0 ? 1 : 0);
		EXPECT_EQ(elcr_status, (u_int)(r.lo | r.hi << 8));
	}
}

// Booting verbosely, a usable ELCR lists every IRQ's mode.
TEST_F(Atpic, ElcrProbeListsTheModes)
{
	fake::ports.script[0x4d0].push_back(0x20);
	fake::ports.script[0x4d1].push_back(0x0e);
	bootverbose = 1;
	fake::console.clear();
	EXPECT_EQ(elcr_probe(), 0);
	std::string want = "ELCR Found.  ISA IRQs programmed as:\n";
	for (int i = 0; i < 16; i++) {
		char b[8];
		snprintf(b, sizeof(b), " %2d", i);
		want += b;
	}
	want += "\n";
	for (int i = 0; i < 16; i++)
		want += (0x0e20 >> i) & 1 ? "  L" : "  E";
	want += "\n";
	EXPECT_EQ(fake::console, want);
}

// Only the byte that holds the IRQ is written, and only on a change.
TEST_F(Atpic, ElcrWriteTriggerPicksTheByte)
{
	elcr_found = 1;
	struct Row {
		u_int irq;
		int trigger;
		Ops ports;
		u_int status;
	} rows[] = {
	    {7, INTR_TRIGGER_LEVEL, {out(0x4d0, 0x81)}, 0x0081},
	    {8, INTR_TRIGGER_LEVEL, {out(0x4d1, 0x01)}, 0x0181},
	    {9, INTR_TRIGGER_LEVEL, {out(0x4d1, 0x03)}, 0x0381},
	    {9, INTR_TRIGGER_LEVEL, {}, 0x0381},
	    {8, INTR_TRIGGER_EDGE, {out(0x4d1, 0x02)}, 0x0281},
	    {7, 0, {out(0x4d0, 0x01)}, 0x0201}, // anything but level clears
	};
	elcr_status = 0x0001; // a bit the low byte must carry along
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "irq " << r.irq << " trigger " << r.trigger);
		fake::ports.clear();
		elcr_write_trigger(r.irq, r.trigger);
		EXPECT_EQ(fake::ports.log, r.ports);
		EXPECT_EQ(elcr_status, r.status);
	}
}

// The pending requests of both controllers: master low, slave high.
TEST_F(Atpic, IrqPendingJoinsBothRequestRegisters)
{
	fake::ports.script[0x20].push_back(0x81);
	fake::ports.script[0xa0].push_back(0x42);
	EXPECT_EQ(isa_irq_pending(), 0x4281);
}

// The 8259A sources stand back when any ISA IRQ is taken already, and only
// then: a source above IRQ 15 does not count.
TEST_F(Atpic, SourcesStandBackOnlyForTakenIsaIrqs)
{
	struct Row {
		int taken;
		size_t registered; // sources after atpic_init, the taken one included
	} rows[] = {{0, 1}, {15, 1}, {16, 16}, {-1, 15}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.taken);
		sources.clear();
		pics.clear();
		elcr_found = 0;
		atpic_startup();
		static struct intsrc other;
		if (r.taken >= 0)
			sources[r.taken] = &other;
		atpic_init(nullptr);
		EXPECT_EQ(pics.size(), 2u);
		EXPECT_EQ(sources.size(), r.registered);
	}
}

} // namespace

namespace {

// A resume rewrites both controllers' initialisation words and masks, and
// with an ELCR its two bytes after the slave; without one, no ELCR write.
TEST_F(Atpic, ResumeReprogramsControllersAndElcr)
{
	for (bool with_elcr : {true, false}) {
		SCOPED_TRACE(with_elcr);
		pics.clear();
		sources.clear();
		boot(with_elcr, 0x0e20);
		ASSERT_EQ(pics.size(), 2u);
		struct intsrc *s5 = src(5);
		ASSERT_NE(s5, nullptr);
		s5->is_pic->pic_enable_source(s5);  // imen 0xffdb: lines 2 and 5 open
		fake::ports.clear();
		for (struct pic *p : pics) {
			ASSERT_NE(p->pic_resume, nullptr);
			EXPECT_EQ(p->pic_suspend, nullptr);
			p->pic_resume(p);
		}
		Ops want = {out(0x20, 0x11), out(0x21, 32), out(0x21, 4), out(0x21, 1),
			    out(0x21, 0xdb), out(0x20, 0x0a), out(0x20, 0xc2),
			    out(0xa0, 0x11), out(0xa1, 40), out(0xa1, 2), out(0xa1, 1),
			    out(0xa1, 0xff), out(0xa0, 0x0a)};
		if (with_elcr) {
			want.push_back(out(0x4d0, 0x20));
			want.push_back(out(0x4d1, 0x0e));
		}
		EXPECT_EQ(fake::ports.log, want);
	}
}

} // namespace
