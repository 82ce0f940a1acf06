// The 8259A pair, as machine start-up needs it: both
// controllers programmed at vectors 32 and 40, every line but the cascade
// masked, the trigger modes read, and the entry stubs installed. The
// interrupt-source records, their registration (atpic_init), interrupt
// dispatch and the "atpic" device driver join this with the
// interrupt-source layer.

#include "sys/mutex.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"
#include "i386/include/segments.h"

#define ICW1_RESET 0x10   // ICW1: initialise
#define ICW1_IC4 0x01     // ICW4 follows
#define ICW4_8086 0x01
#define OCW3_SEL 0x08
#define OCW3_RR 0x02      // read the request register (with OCW3_SEL: 0x0a)
#define OCW2_R 0x80
#define OCW2_SL 0x40
#define OCW2_L1 0x02      // with R and SL: 0xc2, line 2 lowest
#define IDT_ICU1 32
#define IDT_ICU2 40

extern "C" {
u_int imen = 0xffff;      // bit set = masked

// The entry stubs; those not yet in the tree stay Xrsvd.
void Xatpic_intr0(void) __attribute__((weak));
void Xatpic_intr1(void) __attribute__((weak));
void Xatpic_intr2(void) __attribute__((weak));
void Xatpic_intr3(void) __attribute__((weak));
void Xatpic_intr4(void) __attribute__((weak));
void Xatpic_intr5(void) __attribute__((weak));
void Xatpic_intr6(void) __attribute__((weak));
void Xatpic_intr7(void) __attribute__((weak));
void Xatpic_intr8(void) __attribute__((weak));
void Xatpic_intr9(void) __attribute__((weak));
void Xatpic_intr10(void) __attribute__((weak));
void Xatpic_intr11(void) __attribute__((weak));
void Xatpic_intr12(void) __attribute__((weak));
void Xatpic_intr13(void) __attribute__((weak));
void Xatpic_intr14(void) __attribute__((weak));
void Xatpic_intr15(void) __attribute__((weak));
}

struct atpic {
	int at_ioaddr;      // command port; the mask port is +1
	int at_irqbase;
	int at_intbase;     // first IDT vector
	int at_imen_shift;  // its byte of imen
};

static struct atpic atpics[2] = {
    {IO_ICU1, 0, IDT_ICU1, 0},
    {IO_ICU2, 8, IDT_ICU2, 8},
};

static void (*const atpic_stubs[NUM_ISA_IRQS])(void) = {
    Xatpic_intr0,  Xatpic_intr1,  Xatpic_intr2,  Xatpic_intr3,
    Xatpic_intr4,  Xatpic_intr5,  Xatpic_intr6,  Xatpic_intr7,
    Xatpic_intr8,  Xatpic_intr9,  Xatpic_intr10, Xatpic_intr11,
    Xatpic_intr12, Xatpic_intr13, Xatpic_intr14, Xatpic_intr15,
};

// Trigger modes of the lines: 1 edge, 2 level.
static int atpic_trigger[NUM_ISA_IRQS];

static void i8259_init(struct atpic *pic, bool slave)
{
	mtx_lock_spin(&icu_lock);
	outb(pic->at_ioaddr, ICW1_RESET | ICW1_IC4);
	outb(pic->at_ioaddr + ICU_IMR_OFFSET, pic->at_intbase);
	if (slave)
		outb(pic->at_ioaddr + ICU_IMR_OFFSET, ICU_SLAVEID);
	else
		outb(pic->at_ioaddr + ICU_IMR_OFFSET, IRQ_SLAVE);
	outb(pic->at_ioaddr + ICU_IMR_OFFSET, ICW4_8086);
	outb(pic->at_ioaddr + ICU_IMR_OFFSET, (imen >> pic->at_imen_shift) & 0xff);
	outb(pic->at_ioaddr, OCW3_SEL | OCW3_RR);
	if (!slave)
		outb(pic->at_ioaddr, OCW2_R | OCW2_SL | OCW2_L1);
	mtx_unlock_spin(&icu_lock);
}

static void atpic_enable_irq(int irq)
{
	struct atpic *pic = &atpics[irq >= 8];
	mtx_lock_spin(&icu_lock);
	if (imen & (1u << irq)) {
		imen &= ~(1u << irq);
		outb(pic->at_ioaddr + ICU_IMR_OFFSET, (imen >> pic->at_imen_shift) & 0xff);
	}
	mtx_unlock_spin(&icu_lock);
}

extern "C" void atpic_startup(void)
{
	imen = 0xffff;
	i8259_init(&atpics[0], false);
	i8259_init(&atpics[1], true);
	atpic_enable_irq(ICU_SLAVEID);

	for (int irq = 0; irq < NUM_ISA_IRQS; irq++) {
		if (irq == ICU_SLAVEID)
			continue;
		struct atpic *pic = &atpics[irq >= 8];
		if (atpic_stubs[irq] != nullptr)
			setidt(pic->at_intbase + irq - pic->at_irqbase, atpic_stubs[irq],
			       SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
	}

	for (int irq = 0; irq < NUM_ISA_IRQS; irq++) {
		if (elcr_found)
			atpic_trigger[irq] = elcr_read_trigger(irq);
		else
			atpic_trigger[irq] = (0x2107 & (1u << irq)) ? INTR_TRIGGER_EDGE
								    : INTR_TRIGGER_LEVEL;
	}
}
