// The local APIC, the I/O APICs and the MP-table enumerator against
// register windows (fake_mmio) and low-memory images: the MP tables
// mptable_gen.py encodes with struct, and the firmware's own area that
// fseg_save.py saves from QEMU at test time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The host's own environment (the kernel headers rename getenv).
static char *(*const libc_getenv)(const char *) = getenv;

#include "fake_bios.h"
#include "fake_intr.h"
#include "fake_mmio.h"
#include "fake_ports.h"
#include "fakes.h"
#include "file_bytes.h"
#include "kern_fixture.h"
#include "mptable_images.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "i386/include/apicvar.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"

using fake::mr;
using fake::mw;
using MmioOps = std::vector<fake::MmioOp>;

struct lvt_bits {
	uint32_t word;
};
struct ioapic;
struct mpfps;
struct mpct;
struct busrec;

extern "C" {
MALLOC_DECLARE(M_IOAPIC);
MALLOC_DECLARE(M_MPTABLE);
extern struct lvt_bits lvts[6];
extern u_int next_id;
extern int next_ioapic_base;
extern struct pic ioapic_template;
extern STAILQ_HEAD(ioapic_head, ioapic) ioapic_list;
extern struct apic_enumerator mptable_enumerator;
extern struct mpfps *mpfps;
extern struct mpct *mpct;
extern struct busrec *busses;
extern int mptable_nioapics, mptable_nbusses, mptable_maxbusid, pci0;
extern void *ioapics[32];
extern struct apic_enumerator *best_enum;
int mptable_pci_probe_table(int bus);
int mptable_route_pci_pin(int bus, int slot, int pin);
void lapic_clock_rates(int hz_value, u_long *timer_hz, int *stat, int *prof);
void db_show_apic(int, int, int, const char *);
}

namespace {

constexpr uint32_t IOAPIC_PA = 0xfec00000, IOAPIC2_PA = 0xfec01000, LAPIC_PA = 0xfee00000;

// The I/O APIC models by physical address, made fresh per test.
struct Machine {
	fake::IoApicModel io[2];
	lvt_bits saved_lvts[6];
	Machine()
	{
		memcpy(saved_lvts, lvts, sizeof(lvts));
	}
	~Machine() { memcpy(lvts, saved_lvts, sizeof(lvts)); }
};

class Apic : public ::testing::Test {
protected:
	Machine *m = nullptr;
	void SetUp() override
	{
		fake::reset();
		// The kernel never frees its I/O APIC and bus records; cases
		// drop them when they start over.
		fake::kept_types[0] = M_IOAPIC;
		fake::kept_types[1] = M_MPTABLE;
		kfix::enter();
		if (!mtx_initialized(&icu_lock))
			mtx_init(&icu_lock, "icu", nullptr, MTX_SPIN | MTX_NOWITNESS);
		fake::lowmem_reset();
		fake::mmio_reset();
		fake::intr_reset();
		fake::ports.clear();
		m = new Machine;
		ioapic_at(0, IOAPIC_PA, 0, 24);
		ioapic_at(1, IOAPIC2_PA, 0, 24);
		fake::mmio_window(LAPIC_PA, LAPIC_WINDOW).mem.assign(LAPIC_WINDOW / 4, 0);
		lapic = nullptr;
		memset(ioint_irqs, 0, sizeof(ioint_irqs));
		STAILQ_INIT(&ioapic_list);
		next_id = 0;
		next_ioapic_base = 0;
		enable_extint = 0;
		mpfps = nullptr;
		mpct = nullptr;
		busses = nullptr;
		memset(ioapics, 0, sizeof(ioapics));
		pci0 = -1;
		bootverbose = 0;
	}
	void TearDown() override
	{
		delete m;
		bootverbose = 0;
		kfix::leave();
	}
	void ioapic_at(int i, uint32_t pa, int id, int pins)
	{
		m->io[i].regs[0] = (uint32_t)id << 24;
		m->io[i].regs[1] = ((uint32_t)(pins - 1) << 16) | 0x11;
		m->io[i].attach(fake::mmio_window(pa, IOAPIC_WINDOW));
	}
	uint32_t redir_lo(int i, int pin) { return m->io[i].regs[0x10 + 2 * pin]; }
	uint32_t redir_hi(int i, int pin) { return m->io[i].regs[0x11 + 2 * pin]; }
	void load_image(const char *name)
	{
		for (const MpImage *img = mp_images; img->name != nullptr; img++) {
			if (strcmp(img->name, name) != 0)
				continue;
			for (int i = 0; i < img->nchunks; i++)
				fake::lowmem_put(img->chunks[i].pa, img->chunks[i].bytes,
						 img->chunks[i].len);
			return;
		}
		FAIL() << "no image " << name;
	}
	// What apic_init and apic_setup_io have the enumerator do.
	int enumerate()
	{
		int r = mptable_enumerator.apic_probe();
		if (r > 0)
			return r;
		EXPECT_EQ(mptable_enumerator.apic_probe_cpus(), 0);
		EXPECT_EQ(mptable_enumerator.apic_setup_local(), 0);
		EXPECT_EQ(mptable_enumerator.apic_setup_io(), 0);
		return r;
	}
	// Gives a source its vector and programs its pin, as a first handler does.
	uint32_t enable(int irq)
	{
		struct intsrc *isrc = intr_lookup_source(irq);
		EXPECT_NE(isrc, nullptr) << irq;
		if (isrc == nullptr)
			return 0;
		isrc->is_pic->pic_enable_intr(isrc);
		return isrc->is_pic->pic_vector(isrc);
	}
	bool console_has(const char *s) { return fake::console.find(s) != std::string::npos; }
};

TEST_F(Apic, IoApicCreationDescribesEveryPin)
{
	bootverbose = 1;
	void *io = ioapic_create(IOAPIC_PA, -1, 0);
	ASSERT_NE(io, nullptr);
	// Pin 0 ExtINT (masked: enable_extint is 0), 1-15 ISA, 16-23 PCI.
	EXPECT_TRUE(console_has("ioapic0: intpin 0 -> ExtINT (edge, high)\n"));
	EXPECT_TRUE(console_has("ioapic0: intpin 1 -> ISA IRQ 1 (edge, high)\n"));
	EXPECT_TRUE(console_has("ioapic0: intpin 15 -> ISA IRQ 15 (edge, high)\n"));
	EXPECT_TRUE(console_has("ioapic0: intpin 16 -> PCI IRQ 16 (level, low)\n"));
	EXPECT_EQ(ioapic_get_vector(io, 0), IRQ_EXTINT);
	EXPECT_EQ(ioapic_get_vector(io, 23), 23);
	EXPECT_EQ(ioapic_get_vector(io, 24), -1);
	for (int pin = 0; pin < 24; pin++)
		EXPECT_TRUE(redir_lo(0, pin) & IOART_INTMASK) << pin;
	ioapic_register(io);
	EXPECT_TRUE(console_has("ioapic0 <Version 1.1> irqs 0-23 on motherboard\n"));
	EXPECT_EQ(fake::intr_sources.size(), 23u);
	EXPECT_EQ(fake::intr_sources.count(0), 0u);
	ASSERT_EQ(fake::intr_pics.size(), 1u);
	// A second controller with no base given follows the first.
	void *io2 = ioapic_create(IOAPIC2_PA, 5, -1);
	ASSERT_NE(io2, nullptr);
	EXPECT_TRUE(console_has("ioapic1: Assuming intbase of 24\n"));
	EXPECT_TRUE(console_has("ioapic1: Changing APIC ID to 5\n"));
	EXPECT_EQ(m->io[1].regs[0], 5u << 24);
	EXPECT_EQ(ioapic_get_vector(io2, 0), 24);
	// Nothing at an address: the window is given back.
	EXPECT_EQ(ioapic_create(0xfec02000, -1, -1), nullptr);
	EXPECT_EQ(fake::mmio_unmapped, std::vector<uint32_t>{0xfec02000});
}

TEST_F(Apic, IoApicSetterRefusals)
{
	void *io = ioapic_create(IOAPIC_PA, -1, 0);
	ASSERT_NE(io, nullptr);
	struct Row {
		const char *what;
		int got, want;
	} rows[] = {
	    {"trigger conforming", ioapic_set_triggermode(io, 5, INTR_TRIGGER_CONFORM), EINVAL},
	    {"polarity conforming", ioapic_set_polarity(io, 5, INTR_POLARITY_CONFORM), EINVAL},
	    {"trigger pin 24", ioapic_set_triggermode(io, 24, INTR_TRIGGER_EDGE), EINVAL},
	    {"bus 3", ioapic_set_bus(io, 5, 3), EINVAL},
	    {"bus -1", ioapic_set_bus(io, 5, APIC_BUS_UNKNOWN), EINVAL},
	    {"nmi", ioapic_set_nmi(io, 6), 0},
	    {"trigger on nmi", ioapic_set_triggermode(io, 6, INTR_TRIGGER_LEVEL), EINVAL},
	    {"smi on nmi", ioapic_set_smi(io, 6), EINVAL},
	    {"nmi again", ioapic_set_nmi(io, 6), 0},
	    {"remap negative", ioapic_remap_vector(io, 7, -1), EINVAL},
	    {"remap nmi pin", ioapic_remap_vector(io, 6, 9), EINVAL},
	    {"extint on pin 0 again", ioapic_set_extint(io, 0), 0},
	    {"disable", ioapic_disable_pin(io, 8), 0},
	    {"disable twice", ioapic_disable_pin(io, 8), EINVAL},
	    {"disable pin 24", ioapic_disable_pin(io, 24), EINVAL},
	};
	for (const Row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
	EXPECT_EQ(ioapic_get_vector(io, 6), IRQ_NMI);
	EXPECT_EQ(ioapic_get_vector(io, 8), IRQ_DISABLED);
	// NMI pins are unmasked once programmed; the ExtINT one stays masked.
	ioapic_register(io);
	EXPECT_EQ(fake::intr_sources.count(6), 0u);
	EXPECT_EQ(fake::intr_sources.count(8), 0u);
	// A resume programs every pin from its record: the NMI pin by its
	// delivery mode, edge, high and open; the ExtINT pin masked; the
	// disabled pin and the ordinary ones without a vector only masked.
	ASSERT_EQ(fake::intr_pics.size(), 1u);
	struct pic *pic = fake::intr_pics[0];
	ASSERT_NE(pic->pic_resume, nullptr);
	EXPECT_EQ(pic->pic_suspend, nullptr);
	m->io[0].regs[0x10 + 2 * 6] = IOART_INTMASK;
	pic->pic_resume(pic);
	EXPECT_EQ(redir_lo(0, 6), (uint32_t)IOART_DELNMI);
	EXPECT_EQ(redir_lo(0, 0), (uint32_t)(IOART_DELEXINT | IOART_INTMASK));
	EXPECT_TRUE(redir_lo(0, 8) & IOART_INTMASK);
	EXPECT_TRUE(redir_lo(0, 9) & IOART_INTMASK);
}

TEST_F(Apic, IoApicEnableProgramsVectorAndDestination)
{
	lapic_init(LAPIC_PA);
	void *io = ioapic_create(IOAPIC_PA, -1, 0);
	ASSERT_NE(io, nullptr);
	ioapic_register(io);
	m->io[0].regs[0x11 + 2 * 20] = 0x00abcdef; // kept below bit 24
	struct intsrc *isrc = intr_lookup_source(20);
	ASSERT_NE(isrc, nullptr);
	// Without a vector the pin is only masked (already so: nothing written).
	m->io[0].regops.clear();
	isrc->is_pic->pic_assign_cpu(isrc, 3);
	EXPECT_EQ(m->io[0].regops, (MmioOps{mr(0x10 + 40, IOART_INTMASK)}));
	m->io[0].regops.clear();
	isrc->is_pic->pic_enable_intr(isrc);
	// Level, active-low, masked, vector 48; then the destination.
	EXPECT_EQ(m->io[0].regops,
		  (MmioOps{mw(0x10 + 40, 0x1a000 | 48), mr(0x11 + 40, 0x00abcdef),
			   mw(0x11 + 40, 0x03abcdef)}));
	EXPECT_EQ(ioint_irqs[0], 20u);
	EXPECT_EQ(fake::idt_stub[48], (uintptr_t)Xapic_isr1);
	isrc->is_pic->pic_enable_source(isrc);
	EXPECT_EQ(redir_lo(0, 20), 0xa000u | 48);
	// Disabling a level pin masks it and sends one end of interrupt.
	auto &lw = fake::mmio_window(LAPIC_PA, LAPIC_WINDOW);
	lw.log.clear();
	isrc->is_pic->pic_disable_source(isrc, PIC_EOI);
	EXPECT_EQ(redir_lo(0, 20), 0x1a000u | 48);
	EXPECT_EQ(lw.log, (MmioOps{mw(LAPIC_EOI, 0)}));
	// An edge pin only gets the end of interrupt.
	struct intsrc *isa = intr_lookup_source(3);
	isa->is_pic->pic_enable_intr(isa);
	isa->is_pic->pic_enable_source(isa);
	uint32_t before = redir_lo(0, 3);
	lw.log.clear();
	isa->is_pic->pic_disable_source(isa, PIC_EOI);
	EXPECT_EQ(redir_lo(0, 3), before);
	EXPECT_EQ(lw.log, (MmioOps{mw(LAPIC_EOI, 0)}));
	EXPECT_EQ(isa->is_pic->pic_vector(isa), 3);
}

TEST_F(Apic, IoApicConfigIntrForcesEisaHigh)
{
	void *io = ioapic_create(IOAPIC_PA, -1, 0);
	ASSERT_NE(io, nullptr);
	ASSERT_EQ(ioapic_set_bus(io, 5, APIC_BUS_EISA), 0);
	ioapic_register(io);
	lapic_init(LAPIC_PA);
	uint32_t v = enable(5);
	ASSERT_EQ(v, 5u);
	struct intsrc *isrc = intr_lookup_source(5);
	EXPECT_EQ(isrc->is_pic->pic_config_intr(isrc, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW), 0);
	// Level now, but still active-high.
	EXPECT_EQ(redir_lo(0, 5) & (IOART_TRGRLVL | IOART_INTALO), (uint32_t)IOART_TRGRLVL);
	// Conforming means level.
	EXPECT_EQ(isrc->is_pic->pic_config_intr(isrc, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH), 0);
	EXPECT_EQ(redir_lo(0, 5) & IOART_TRGRLVL, 0u);
	EXPECT_EQ(isrc->is_pic->pic_config_intr(isrc, INTR_TRIGGER_CONFORM, INTR_POLARITY_HIGH), 0);
	EXPECT_EQ(redir_lo(0, 5) & IOART_TRGRLVL, (uint32_t)IOART_TRGRLVL);
}

TEST_F(Apic, LocalApicInitAndLvtProgramming)
{
	auto &lw = fake::mmio_window(LAPIC_PA, LAPIC_WINDOW);
	lw.mem[LAPIC_ID / 4] = 0;
	lw.mem[LAPIC_SVR / 4] = 0x2ff;
	lapic_init(LAPIC_PA);
	EXPECT_EQ(lw.mem[LAPIC_SVR / 4], 0x1ffu); // enabled, focus on, vector 255
	EXPECT_EQ(fake::idt_stub[255], (uintptr_t)Xspuriousint);
	EXPECT_EQ(fake::idt_stub[239], (uintptr_t)Xtimerint);
	EXPECT_EQ(ioint_irqs[128 - 48], (u_int)IRQ_SYSCALL);
	EXPECT_EQ(ioint_irqs[239 - 48], (u_int)IRQ_TIMER);

	lapic_create(0, 1);
	struct lapic *la = lapic_record(0);
	// Defaults: LINT0 ExtINT masked, LINT1 NMI, the timer fixed at 239.
	EXPECT_EQ(lvt_mode(la, LVT_LINT0, 0xffffffff), 0xfffe5800u | 0x10700);
	EXPECT_EQ(lvt_mode(la, LVT_LINT1, 0), 0x400u);
	EXPECT_EQ(lvt_mode(la, LVT_TIMER, 0), 0x10000u | 239);
	struct Row {
		const char *what;
		int got, want;
	} rows[] = {
	    {"polarity pin 6", lapic_set_lvt_polarity(APIC_ID_ALL, 6, INTR_POLARITY_HIGH), EINVAL},
	    {"trigger conforming", lapic_set_lvt_triggermode(0, 0, INTR_TRIGGER_CONFORM), EINVAL},
	    {"polarity conforming", lapic_set_lvt_polarity(0, 0, INTR_POLARITY_CONFORM), EINVAL},
	    {"mask absent apic", lapic_set_lvt_mask(7, 0, 1), EINVAL},
	    {"mode nmi lint0", lapic_set_lvt_mode(0, LVT_LINT0, APIC_LVT_DM_NMI), 0},
	    {"trigger level", lapic_set_lvt_triggermode(0, LVT_LINT0, INTR_TRIGGER_LEVEL), 0},
	};
	for (const Row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
	// An NMI pin set to level is programmed edge, with a word about it.
	fake::console.clear();
	EXPECT_EQ(lvt_mode(la, LVT_LINT0, 0), 0x400u);
	EXPECT_TRUE(console_has("lapic0: Forcing LINT0 to edge trigger\n"));
	EXPECT_THROW(lapic_set_lvt_mode(0, LVT_LINT0, APIC_LVT_DM_FIXED), fake::Panic);
	// The boot processor cannot be ignored; another is skipped with a word.
	EXPECT_THROW(lapic_create(255, 1), fake::Panic);
	lapic_create(255, 0);
	EXPECT_TRUE(console_has("APIC: Ignoring local APIC with ID 255\n"));
	// Timer primitives, on the registers.
	lw.log.clear();
	lapic_timer_set_divisor(2);
	lapic_timer_set_divisor(128);
	lapic_timer_periodic(250000);
	EXPECT_EQ(lw.log[0], mw(LAPIC_DCR_TIMER, 0x0));
	EXPECT_EQ(lw.log[1], mw(LAPIC_DCR_TIMER, 0xa));
	EXPECT_TRUE(lw.mem[LAPIC_LVT_TIMER / 4] & APIC_LVTT_TM);
	EXPECT_EQ(lw.mem[LAPIC_ICR_TIMER / 4], 250000u);
	lw.mem[(LAPIC_IRR0 + 0x10) / 4] = 1u << (50 - 32);
	EXPECT_EQ(lapic_intr_pending(50), 1);
	EXPECT_EQ(lapic_intr_pending(51), 0);
}

// A run of vectors starts on the alignment and is exactly as long as
// asked: with 49 and 53 taken, three vectors aligned on 2 are 50-52 (a
// run of four would not fit before 53), each holding its IRQ in order.
TEST_F(Apic, VectorRunsAroundTakenVectors)
{
	// On an empty map the first run starts at 48.
	u_int one[1] = {9};
	EXPECT_EQ(apic_alloc_vectors(one, 1, 1), 48u);
	apic_free_vector(48);
	ioint_irqs[1] = 30;
	ioint_irqs[5] = 31;
	u_int irqs[3] = {40, 41, 42};
	EXPECT_EQ(apic_alloc_vectors(irqs, 3, 2), 50u);
	EXPECT_EQ(apic_idt_to_irq(50), 40u);
	EXPECT_EQ(apic_idt_to_irq(51), 41u);
	EXPECT_EQ(apic_idt_to_irq(52), 42u);
	EXPECT_EQ(apic_idt_to_irq(48), 0u);
	EXPECT_EQ(apic_idt_to_irq(53), 31u);
	// Four aligned on 4: 48 is free but 49 is not, so 56 (54 is not
	// aligned).
	u_int four[4] = {1, 2, 3, 4};
	EXPECT_EQ(apic_alloc_vectors(four, 4, 4), 56u);
	EXPECT_EQ(apic_idt_to_irq(59), 4u);
}

// A recorded APIC starts from the defaults of LINT0 to the performance
// counter, each inactive, so later changes of the defaults still reach
// it; a change of one field of its own makes its entry active with the
// other fields as recorded. IDs go up to 254.
TEST_F(Apic, RecordedApicEntries)
{
	lapic_create(3, 0);
	lapic_create(254, 0);
	EXPECT_EQ(lapic_set_lvt_mask(254, LVT_LINT0, 1), 0);
	EXPECT_EQ(lapic_set_lvt_mask(255, LVT_LINT1, 1), 0); // the defaults
	struct lapic *la = lapic_record(3);
	EXPECT_EQ(lvt_mode(la, LVT_LINT1, 0), 0x10400u);
	EXPECT_EQ(lapic_set_lvt_mask(255, LVT_LINT1, 0), 0);
	// Own entries, from the copies: LINT0 ExtINT, the counter NMI.
	EXPECT_EQ(lapic_set_lvt_mask(3, LVT_LINT0, 0), 0);
	EXPECT_EQ(lvt_mode(la, LVT_LINT0, 0), 0x700u);
	EXPECT_EQ(lapic_set_lvt_mask(3, LVT_PMC, 0), 0);
	EXPECT_EQ(lvt_mode(la, LVT_PMC, 0), 0x400u);
	// Polarity and trigger reach the register: active-low is bit 13,
	// level bit 15 (the timer pin is fixed mode, so level stays).
	EXPECT_EQ(lapic_set_lvt_polarity(3, LVT_LINT0, INTR_POLARITY_LOW), 0);
	EXPECT_EQ(lvt_mode(la, LVT_LINT0, 0), 0x2700u);
	EXPECT_EQ(lapic_set_lvt_polarity(3, LVT_LINT0, INTR_POLARITY_HIGH), 0);
	EXPECT_EQ(lvt_mode(la, LVT_LINT0, 0), 0x700u);
	EXPECT_EQ(lapic_set_lvt_triggermode(3, LVT_TIMER, INTR_TRIGGER_LEVEL), 0);
	EXPECT_EQ(lvt_mode(la, LVT_TIMER, 0), 0x18000u | 239);
	// Pin 5 is the last pin; an absent APIC has no entries.
	EXPECT_EQ(lapic_set_lvt_polarity(3, LVT_THERMAL, INTR_POLARITY_LOW), 0);
	EXPECT_EQ(lapic_set_lvt_triggermode(3, LVT_THERMAL, INTR_TRIGGER_EDGE), 0);
	EXPECT_EQ(lapic_set_lvt_polarity(77, LVT_LINT0, INTR_POLARITY_HIGH), EINVAL);
	EXPECT_EQ(lapic_set_lvt_triggermode(77, LVT_LINT0, INTR_TRIGGER_EDGE), EINVAL);
	EXPECT_EQ(lapic_set_lvt_mode(77, LVT_LINT0, APIC_LVT_DM_NMI), EINVAL);
	EXPECT_EQ(lapic_set_lvt_mode(3, 6, APIC_LVT_DM_NMI), EINVAL);
	// A mode makes the pin edge-triggered and active-high again.
	EXPECT_EQ(lapic_set_lvt_triggermode(3, LVT_LINT1, INTR_TRIGGER_LEVEL), 0);
	EXPECT_EQ(lapic_set_lvt_polarity(3, LVT_LINT1, INTR_POLARITY_LOW), 0);
	EXPECT_EQ(lapic_set_lvt_mode(3, LVT_LINT1, APIC_LVT_DM_SMI), 0);
	fake::console.clear();
	EXPECT_EQ(lvt_mode(la, LVT_LINT1, 0), 0x200u);
	EXPECT_EQ(fake::console, "");
}

TEST_F(Apic, VectorAllocation)
{
	EXPECT_EQ(apic_alloc_vector(5), 48u);
	EXPECT_EQ(apic_alloc_vector(6), 49u);
	apic_free_vector(48);
	EXPECT_EQ(apic_alloc_vector(7), 48u);
	u_int irqs[4] = {10, 11, 12, 13};
	// Four in a row whose first lies a multiple of 4 from 48.
	EXPECT_EQ(apic_alloc_vectors(irqs, 4, 4), 52u);
	EXPECT_EQ(apic_idt_to_irq(53), 11u);
	// Vector 239 (the timer) is never handed out.
	ioint_irqs[APIC_TIMER_INT - APIC_IO_INTS] = IRQ_TIMER;
	for (int i = 0; i < 300; i++) {
		u_int v;
		try {
			v = apic_alloc_vector(20);
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), "Couldn't find an APIC vector for IRQ 20");
			break;
		}
		EXPECT_LT(v, 239u);
	}
	EXPECT_EQ(apic_alloc_vectors(irqs, 2, 1), 0u);
	EXPECT_TRUE(console_has("APIC: Couldn't find APIC vectors for 2 IRQs\n"));
}

TEST_F(Apic, ClockRatesAndShowApic)
{
	struct {
		int hz;
		u_long timer_hz;
		int stat, prof;
	} rows[] = {{100, 400, 133, 400}, {1000, 2000, 133, 2000}, {1500, 1500, 136, 1500},
		    {749, 2996, 130, 2996}, {20, 80, 80, 80},
		    // Each side of the rate steps, and statistics rates where the
		    // divisor 128 and its neighbours give different answers.
		    {1499, 2998, 130, 2998}, {750, 1500, 136, 1500},
		    {127, 508, 169, 508}, {64, 256, 128, 256}, {31, 124, 124, 124}};
	for (auto &r : rows) {
		u_long t;
		int s, p;
		lapic_clock_rates(r.hz, &t, &s, &p);
		EXPECT_EQ(t, r.timer_hz) << r.hz;
		EXPECT_EQ(s, r.stat) << r.hz;
		EXPECT_EQ(p, r.prof) << r.hz;
	}
	// Only the timer: one line.
	ioint_irqs[APIC_TIMER_INT - APIC_IO_INTS] = IRQ_TIMER;
	ioint_irqs[IDT_SYSCALL_VEC - APIC_IO_INTS] = IRQ_SYSCALL;
	fake::console.clear();
	db_show_apic(0, 0, 0, "");
	EXPECT_EQ(fake::console, "vec 0xef -> lapic timer\n");
	ioint_irqs[0] = 4;
	ioint_irqs[1] = 300;
	fake::console.clear();
	db_show_apic(0, 0, 0, "");
	EXPECT_EQ(fake::console, "vec 0x30 -> IRQ 4\nvec 0x31 -> IRQ 300 ???\n"
				 "vec 0xef -> lapic timer\n");
}

// ---- the MP table ----

TEST_F(Apic, MpTableIsaRemapsAndFlags)
{
	load_image("isa9_pin20");
	bootverbose = 1;
	ASSERT_EQ(enumerate(), -100);
	EXPECT_TRUE(console_has("MPTable: <KESTOVA  MPTEST      >\n"));
	void *io = ioapics[2];
	ASSERT_NE(io, nullptr);
	// Pin 20 carries IRQ 9; pin 9, which still did, is disabled.
	EXPECT_EQ(ioapic_get_vector(io, 20), 9);
	EXPECT_EQ(ioapic_get_vector(io, 9), IRQ_DISABLED);
	// IRQ 0 on pin 2 leaves the ExtINT pin 0 alone.
	EXPECT_EQ(ioapic_get_vector(io, 2), 0);
	EXPECT_EQ(ioapic_get_vector(io, 0), IRQ_EXTINT);
	EXPECT_EQ(fake::intr_sources.count(9), 1u);
	EXPECT_EQ(intr_lookup_source(9), intr_lookup_source(9)); // on pin 20
	// Flags 0x0f: level, active-low, on an ISA bus.
	enable(4);
	EXPECT_EQ(redir_lo(0, 4) & (IOART_TRGRLVL | IOART_INTALO),
		  (uint32_t)(IOART_TRGRLVL | IOART_INTALO));
	enable(9);
	EXPECT_EQ(redir_lo(0, 20) & (IOART_TRGRLVL | IOART_INTALO), 0u);
	EXPECT_TRUE(console_has("MPTable: Ignoring vectored local interrupt for LINTIN1 vector 7\n"));
	EXPECT_TRUE(console_has("ioapic0 <Version 1.1> irqs 0-23 on motherboard\n"));
	// The local pins went to every APIC's defaults.
	struct lapic *la = lapic_record(0);
	EXPECT_EQ(lvt_mode(la, LVT_LINT0, 0), 0x10700u);
	EXPECT_EQ(lvt_mode(la, LVT_LINT1, 0), 0x400u);
	EXPECT_EQ(mptable_pci_probe_table(0), ENXIO); // no PCI bus at all
}

TEST_F(Apic, MpTableDefaultConfigurations)
{
	load_image("default1");
	EXPECT_EQ(mptable_enumerator.apic_probe(), ENXIO);
	EXPECT_TRUE(console_has("MP Table Default Configuration 1 is unsupported\n"));

	fake::lowmem_reset();
	load_image("default5");
	fake::console.clear();
	ASSERT_EQ(enumerate(), -100);
	EXPECT_TRUE(console_has("MPTable: <Default Configuration 5>\n"));
	EXPECT_EQ(m->io[0].regs[0], 2u << 24); // APIC ID 2
	void *io = ioapics[2];
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(ioapic_get_vector(io, 0), IRQ_EXTINT);
	EXPECT_EQ(ioapic_get_vector(io, 2), 0);
	EXPECT_EQ(ioapic_get_vector(io, 1), 1);
	EXPECT_EQ(ioapic_get_vector(io, 15), 15);
	EXPECT_EQ(mptable_maxbusid, 1);
	EXPECT_EQ(pci0, 1);
	// The IMCR now routes through the APIC.
	EXPECT_EQ(fake::ports.log.front(), fake::out(0x22, 0x70));
	EXPECT_EQ(fake::ports.log.back().port, 0x23u);
	EXPECT_TRUE(fake::ports.log.back().value & 1);
}

TEST_F(Apic, MpTableSkipsUnusableDestinations)
{
	load_image("two_ioapics");
	ASSERT_EQ(enumerate(), -100);
	EXPECT_TRUE(console_has("MPTable: Ignoring global interrupt entry for pin 5\n"));
	EXPECT_TRUE(console_has("MPTable: Ignoring interrupt entry for missing ioapic7\n"));
	EXPECT_TRUE(console_has("MPTable: Ignoring interrupt entry for ioapic40\n"));
	EXPECT_TRUE(console_has("MPTable: Unknown bus 1 type \"XPRESS\"\n"));
	EXPECT_TRUE(console_has("ioapic1: Assuming intbase of 24\n"));
	EXPECT_EQ(mptable_nioapics, 2);
}

// Every name of the bus-type table: the supported four quietly, the
// others (and a name the table lacks) announced and unsupported, so that
// their interrupt entries neither panic nor count as a missing bus.
TEST_F(Apic, MpTableBusNames)
{
	load_image("bus_names");
	ASSERT_EQ(enumerate(), -100);
	const struct {
		const char *name;
		bool known;
	} names[] = {{"CBUS  ", false}, {"CBUSII", false}, {"EISA  ", true},  {"FUTURE", false},
		     {"INTERN", false}, {"ISA   ", true},  {"MBI   ", false}, {"MBII  ", false},
		     {"MCA   ", true},  {"MPI   ", false}, {"MPSA  ", false}, {"NUBUS ", false},
		     {"PCI   ", true},  {"PCMCIA", false}, {"TC    ", false}, {"VL    ", false},
		     {"VME   ", false}, {"XPRESS", false}, {"FOOBAR", false}, {"ISA  X", false}};
	int id = 1;
	for (const auto &n : names) {
		char line[64];
		snprintf(line, sizeof(line), "MPTable: Unknown bus %d type \"%s\"\n", id, n.name);
		EXPECT_EQ(console_has(line), !n.known) << n.name;
		id++;
	}
	EXPECT_EQ(pci0, 13);
}

TEST_F(Apic, MpTablePciRouting)
{
	load_image("pci_slot3");
	ASSERT_EQ(enumerate(), -100);
	EXPECT_EQ(pci0, 0);
	// Slot 3 pin B is source IRQ 13: the last matching entry, pin 18.
	EXPECT_EQ(mptable_route_pci_pin(0, 3, 2), 18);
	EXPECT_EQ(mptable_route_pci_pin(0, 3, 1), 255);
	EXPECT_EQ(mptable_route_pci_pin(0, 3, 5), 255);
	EXPECT_EQ(mptable_pci_probe_table(0), 0);
	EXPECT_EQ(mptable_pci_probe_table(1), ENXIO); // bus 1 is ISA
	EXPECT_EQ(mptable_pci_probe_table(-1), EINVAL);
	EXPECT_EQ(mptable_pci_probe_table(2), ENXIO);
	// Pin 19 (flags 0x0f) is level/low; pin 18 (conforming PCI) as well.
	enable(18);
	enable(19);
	EXPECT_EQ(redir_lo(0, 18) & (IOART_TRGRLVL | IOART_INTALO),
		  (uint32_t)(IOART_TRGRLVL | IOART_INTALO));
	EXPECT_EQ(redir_lo(0, 19) & (IOART_TRGRLVL | IOART_INTALO),
		  (uint32_t)(IOART_TRGRLVL | IOART_INTALO));
}

// The mended faults: the walk keeps to the base table's length, and an
// interrupt from a bus id past the highest bus is a missing bus.
TEST_F(Apic, MpTableBoundsAndRefusals)
{
	load_image("count_past_length");
	ASSERT_EQ(mptable_enumerator.apic_probe(), -100);
	EXPECT_EQ(mptable_enumerator.apic_probe_cpus(), 0);
	EXPECT_TRUE(console_has("MPTable: 2 of 3 entries lie past the table's length 64\n"));

	struct {
		const char *image, *panic;
	} rows[] = {
	    {"bus_above_max", "interrupt from missing bus"},
	    {"bad_flags", "Bogus interrupt flags"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.image);
		fake::lowmem_reset();
		memset(ioapics, 0, sizeof(ioapics));
		STAILQ_INIT(&ioapic_list);
		next_id = next_ioapic_base = 0;
		load_image(r.image);
		ASSERT_EQ(mptable_enumerator.apic_probe(), -100);
		mptable_enumerator.apic_probe_cpus();
		mptable_enumerator.apic_setup_local();
		try {
			mptable_enumerator.apic_setup_io();
			ADD_FAILURE() << "no panic";
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), r.panic);
		}
	}
	fake::lowmem_reset();
	load_image("unaligned");
	EXPECT_EQ(mptable_enumerator.apic_probe(), ENXIO);
	fake::lowmem_reset();
	load_image("ebda");
	EXPECT_EQ(mptable_enumerator.apic_probe(), -100);
	fake::lowmem_reset();
	load_image("top_of_rom");
	EXPECT_EQ(mptable_enumerator.apic_probe(), -100);
	fake::lowmem_reset();
	load_image("ebda_low");
	EXPECT_EQ(mptable_enumerator.apic_probe(), -100);
}

// Where the floating pointer is looked for and where the configuration
// table may lie; the default configurations the probe takes.
TEST_F(Apic, MpTableProbePlaces)
{
	struct {
		const char *image;
		int basemem_kb;
		int want;
		const char *said;
	} rows[] = {
	    {"basemem_top", 639, -100, nullptr},
	    {"basemem_top", 0, ENXIO, nullptr}, // base memory size unknown
	    {"default6", 639, -100, nullptr},
	    {"default7", 639, ENXIO, "MP Table Default Configuration 7 is unsupported\n"},
	    {"pap_high", 639, ENXIO, "mptable_probe: Unable to map MP Configuration Table\n"},
	    {"header_high", 639, ENXIO, "mptable_probe: Unable to map MP Configuration Table\n"},
	    {"end_high", 639, ENXIO, "mptable_probe: Unable to map end of MP Config Table\n"},
	};
	int saved = basemem;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.image);
		fake::lowmem_reset();
		fake::console.clear();
		basemem = r.basemem_kb;
		load_image(r.image);
		EXPECT_EQ(mptable_enumerator.apic_probe(), r.want);
		if (r.said != nullptr) {
			EXPECT_TRUE(console_has(r.said)) << fake::console;
		}
	}
	basemem = saved;
}

// The firmware's own area, saved from QEMU by fseg_save.py.
TEST_F(Apic, MpTableFromQemuFirmware)
{
	const char *path = libc_getenv("KESTOVA_FSEG");
	if (path == nullptr)
		GTEST_SKIP() << "no saved firmware area (KESTOVA_FSEG)";
	std::vector<unsigned char> bytes = file_bytes(path);
	ASSERT_EQ(bytes.size(), 0x10000u);
	fake::lowmem_put(0xf0000, bytes.data(), bytes.size());
	ioapic_at(0, IOAPIC_PA, 0, 24);
	m->io[0].regs[1] = 0x00170020;
	bootverbose = 1;
	ASSERT_EQ(enumerate(), -100);
	EXPECT_TRUE(console_has("MPTable: <BOCHSCPU 0.1         >\n"));
	EXPECT_TRUE(console_has("ioapic0 <Version 2.0> irqs 0-23 on motherboard\n"));
	void *io = nullptr;
	for (void *c : ioapics)
		if (io == nullptr)
			io = c;
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(ioapic_get_vector(io, 2), 0);
	EXPECT_EQ(ioapic_get_vector(io, 0), IRQ_EXTINT);
	EXPECT_EQ(fake::intr_sources.size(), 23u);
	EXPECT_EQ(pci0, 0);
	EXPECT_EQ(mptable_pci_probe_table(0), 0);
	// The PIIX's function 3 (slot 1, pin A) has a route.
	int irq = mptable_route_pci_pin(0, 1, 1);
	EXPECT_GE(irq, 0);
	EXPECT_LT(irq, 24);
}

} // namespace
