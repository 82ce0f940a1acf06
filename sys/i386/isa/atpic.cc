// The 8259A pair: both controllers programmed at vectors 32 and 40 by
// machine start-up, every line but the cascade masked, the trigger modes
// read; later registered as interrupt controllers with the sixteen ISA
// sources (IRQ 2 excepted) unless the I/O APICs took those IRQs.

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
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
#define OCW3_RIS 0x01     // with OCW3_SEL and RR: read in-service (0x0b)
#define OCW2_R 0x80
#define OCW2_SL 0x40
#define OCW2_L1 0x02      // with R and SL: 0xc2, line 2 lowest
#define OCW2_EOI 0x20     // non-specific end of interrupt
#define IDT_ICU1 32
#define IDT_ICU2 40
#define IRQ_MASK(irq) (1u << (irq))
#define ISA_EDGE_ONLY 0x2107     // IRQs 0, 1, 2, 8 and 13
#define SPURIOUS_LINE 7

typedef void inthand_t(void);

extern "C" {
uint16_t imen = 0xffff;   // bit set = masked

inthand_t Xatpic_intr0, Xatpic_intr1, Xatpic_intr2, Xatpic_intr3,
    Xatpic_intr4, Xatpic_intr5, Xatpic_intr6, Xatpic_intr7, Xatpic_intr8,
    Xatpic_intr9, Xatpic_intr10, Xatpic_intr11, Xatpic_intr12, Xatpic_intr13,
    Xatpic_intr14, Xatpic_intr15;
}

struct atpic {
	struct pic at_pic;
	int at_ioaddr;      // command port; the mask port is +1
	int at_irqbase;
	uint8_t at_intbase; // first IDT vector
	uint8_t *at_imen;   // its byte of imen
};

struct atpic_intsrc {
	struct intsrc at_intsrc;
	inthand_t *at_intr;
	int at_irq;         // line on its controller, 0-7
	int at_trigger;     // INTR_TRIGGER_EDGE or _LEVEL
	u_long at_count;    // counters until the source is registered
	u_long at_straycount;
};

static void atpic_enable_source(struct intsrc *isrc);
static void atpic_disable_source(struct intsrc *isrc, int eoi);
static void atpic_eoi_master(struct intsrc *isrc);
static void atpic_eoi_slave(struct intsrc *isrc);
static void atpic_enable_intr(struct intsrc *isrc);
static int atpic_vector(struct intsrc *isrc);
static void atpic_resume(struct pic *pic);
static int atpic_source_pending(struct intsrc *isrc);
static int atpic_config_intr(struct intsrc *isrc, int trig, int pol);
static void atpic_assign_cpu(struct intsrc *isrc, u_int apic_id);

#define ATPIC(io, base, eoi, imenptr)                                           \
	{{atpic_enable_source, atpic_disable_source, (eoi), atpic_enable_intr, \
	  atpic_vector, atpic_source_pending, nullptr, atpic_resume,           \
	  atpic_config_intr, atpic_assign_cpu, {nullptr}},                     \
	 (io), (base), (uint8_t)(IDT_ICU1 + (base)), (imenptr)}

static struct atpic atpics[] = {
    ATPIC(IO_ICU1, 0, atpic_eoi_master, (uint8_t *)&imen),
    ATPIC(IO_ICU2, 8, atpic_eoi_slave, ((uint8_t *)&imen) + 1),
};

#define INTSRC(irq)                                                             \
	{{&atpics[(irq) / 8].at_pic, nullptr, nullptr, nullptr, 0, 0},         \
	 Xatpic_intr##irq, (irq) % 8, 0, 0, 0}

static struct atpic_intsrc atintrs[] = {
    INTSRC(0),  INTSRC(1),  INTSRC(2),  INTSRC(3),  INTSRC(4),  INTSRC(5),
    INTSRC(6),  INTSRC(7),  INTSRC(8),  INTSRC(9),  INTSRC(10), INTSRC(11),
    INTSRC(12), INTSRC(13), INTSRC(14), INTSRC(15),
};
static_assert(sizeof(atintrs) / sizeof(atintrs[0]) == NUM_ISA_IRQS);

static inline struct atpic *ATPIC_OF(struct intsrc *isrc)
{
	return (struct atpic *)isrc->is_pic;
}

static void atpic_enable_source(struct intsrc *isrc)
{
	struct atpic_intsrc *ai = (struct atpic_intsrc *)isrc;
	struct atpic *ap = ATPIC_OF(isrc);

	mtx_lock_spin(&icu_lock);
	if (*ap->at_imen & IRQ_MASK(ai->at_irq)) {
		*ap->at_imen &= ~IRQ_MASK(ai->at_irq);
		outb(ap->at_ioaddr + ICU_IMR_OFFSET, *ap->at_imen);
	}
	mtx_unlock_spin(&icu_lock);
}

static void atpic_disable_source(struct intsrc *isrc, int eoi)
{
	struct atpic_intsrc *ai = (struct atpic_intsrc *)isrc;
	struct atpic *ap = ATPIC_OF(isrc);

	mtx_lock_spin(&icu_lock);
	// An edge-triggered line cannot re-assert until acknowledged.
	if (ai->at_trigger != INTR_TRIGGER_EDGE) {
		*ap->at_imen |= IRQ_MASK(ai->at_irq);
		outb(ap->at_ioaddr + ICU_IMR_OFFSET, *ap->at_imen);
	}
	if (eoi == PIC_EOI) {
		if (ap == &atpics[1])
			outb(IO_ICU2, OCW2_EOI);
		outb(IO_ICU1, OCW2_EOI);
	}
	mtx_unlock_spin(&icu_lock);
}

static void atpic_eoi_master(struct intsrc *isrc __unused)
{
	mtx_lock_spin(&icu_lock);
	outb(IO_ICU1, OCW2_EOI);
	mtx_unlock_spin(&icu_lock);
}

static void atpic_eoi_slave(struct intsrc *isrc __unused)
{
	mtx_lock_spin(&icu_lock);
	outb(IO_ICU2, OCW2_EOI);
	outb(IO_ICU1, OCW2_EOI);
	mtx_unlock_spin(&icu_lock);
}

static void atpic_enable_intr(struct intsrc *isrc __unused)
{
}

static int atpic_vector(struct intsrc *isrc)
{
	struct atpic_intsrc *ai = (struct atpic_intsrc *)isrc;
	return ai->at_irq + ATPIC_OF(isrc)->at_irqbase;
}

static int atpic_source_pending(struct intsrc *isrc)
{
	struct atpic_intsrc *ai = (struct atpic_intsrc *)isrc;
	return inb(ATPIC_OF(isrc)->at_ioaddr) & IRQ_MASK(ai->at_irq);
}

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
	outb(pic->at_ioaddr + ICU_IMR_OFFSET, *pic->at_imen);
	outb(pic->at_ioaddr, OCW3_SEL | OCW3_RR);
	if (!slave)
		outb(pic->at_ioaddr, OCW2_R | OCW2_SL | OCW2_L1);
	mtx_unlock_spin(&icu_lock);
}

static void atpic_resume(struct pic *pic)
{
	struct atpic *ap = (struct atpic *)pic;

	i8259_init(ap, ap == &atpics[1]);
	if (ap == &atpics[1] && elcr_found)
		elcr_resume();
}

static int atpic_config_intr(struct intsrc *isrc, int trig, int pol)
{
	struct atpic_intsrc *ai = (struct atpic_intsrc *)isrc;
	u_int vector = atpic_vector(isrc);

	if (trig == INTR_TRIGGER_CONFORM)
		trig = INTR_TRIGGER_EDGE;
	if (pol == INTR_POLARITY_CONFORM)
		pol = INTR_POLARITY_HIGH;
	if ((trig == INTR_TRIGGER_EDGE && pol == INTR_POLARITY_LOW) ||
	    (trig == INTR_TRIGGER_LEVEL && pol == INTR_POLARITY_HIGH)) {
		printf("atpic: Mismatched config for IRQ%u: trigger %s, polarity %s\n",
		       vector, trig == INTR_TRIGGER_EDGE ? "edge" : "level",
		       pol == INTR_POLARITY_HIGH ? "high" : "low");
		return EINVAL;
	}
	if (ai->at_trigger == trig)
		return 0;
	if (vector == 0 || vector == 1 || vector == 2 || vector == 13) {
		if (bootverbose)
			printf("atpic: Ignoring invalid level/low configuration "
			       "for IRQ%u\n", vector);
		return EINVAL;
	}
	const char *how = trig == INTR_TRIGGER_EDGE ? "edge/high" : "level/low";
	if (!elcr_found) {
		if (bootverbose)
			printf("atpic: No ELCR to configure IRQ%u as %s\n", vector, how);
		return ENXIO;
	}
	if (bootverbose)
		printf("atpic: Programming IRQ%u as %s\n", vector, how);
	mtx_lock_spin(&icu_lock);
	elcr_write_trigger(vector, trig);
	ai->at_trigger = trig;
	mtx_unlock_spin(&icu_lock);
	return 0;
}

static void atpic_assign_cpu(struct intsrc *, u_int)
{
	// With the 8259As every interrupt goes to the one processor.
	panic("%s: bad cookie", "atpic_assign_cpu");
}

extern "C" void atpic_startup(void)
{
	struct atpic_intsrc *ai;
	int i;

	imen = 0xffff;
	i8259_init(&atpics[0], false);
	i8259_init(&atpics[1], true);
	atpic_enable_source(&atintrs[ICU_SLAVEID].at_intsrc);

	for (i = 0, ai = atintrs; i < NUM_ISA_IRQS; i++, ai++) {
		if (i == ICU_SLAVEID)
			continue;
		ai->at_intsrc.is_count = &ai->at_count;
		ai->at_intsrc.is_straycount = &ai->at_straycount;
		setidt(((struct atpic *)ai->at_intsrc.is_pic)->at_intbase + ai->at_irq,
		       ai->at_intr, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
	}

	for (i = 0, ai = atintrs; i < NUM_ISA_IRQS; i++, ai++) {
		if (elcr_found)
			ai->at_trigger = elcr_read_trigger(i);
		else
			ai->at_trigger = (ISA_EDGE_ONLY & IRQ_MASK(i)) ? INTR_TRIGGER_EDGE
								       : INTR_TRIGGER_LEVEL;
	}
}

extern "C" void atpic_init(void *dummy __unused)
{
	struct atpic_intsrc *ai;
	int i;

	if (intr_register_pic(&atpics[0].at_pic) != 0 ||
	    intr_register_pic(&atpics[1].at_pic) != 0)
		panic("Unable to register ATPICs");

	// The I/O APICs may have taken the ISA IRQs.
	for (i = 0; i < NUM_ISA_IRQS; i++)
		if (intr_lookup_source(i) != nullptr)
			return;

	for (i = 0, ai = atintrs; i < NUM_ISA_IRQS; i++, ai++) {
		if (i == ICU_SLAVEID)
			continue;
		intr_register_source(&ai->at_intsrc);
	}
}
SYSINIT(atpic_init, SI_SUB_INTR, SI_ORDER_THIRD, atpic_init, nullptr);

extern "C" void atpic_handle_intr(int vector, struct trapframe *frame)
{
	struct intsrc *isrc;

	KASSERT(vector >= 0 && vector < NUM_ISA_IRQS,
		("unknown int %d\n", vector));
	isrc = &atintrs[vector].at_intsrc;

	// A line 7 or 15 request that vanished before the acknowledge cycle
	// shows up with its in-service bit clear: not a real interrupt. The
	// master still took the cascade for a vanished slave request: without
	// its end-of-interrupt every slave line stays blocked for good.
	if (isrc->is_event == nullptr &&
	    (vector % 8) == SPURIOUS_LINE) {
		struct atpic *ap = ATPIC_OF(isrc);
		mtx_lock_spin(&icu_lock);
		outb(ap->at_ioaddr, OCW3_SEL | OCW3_RR | OCW3_RIS);
		int isr = inb(ap->at_ioaddr);
		outb(ap->at_ioaddr, OCW3_SEL | OCW3_RR);
		bool spurious = (isr & IRQ_MASK(SPURIOUS_LINE)) == 0;
		if (spurious && ap == &atpics[1])
			outb(IO_ICU1, OCW2_EOI);
		mtx_unlock_spin(&icu_lock);
		if (spurious)
			return;
	}
	intr_execute_handlers(isrc, frame);
}

extern "C" int isa_irq_pending(void)
{
	u_char irr1 = inb(IO_ICU1);
	u_char irr2 = inb(IO_ICU2);
	return (irr2 << 8) | irr1;
}

// The PnP node of the controllers: claimed so it does not show up as
// unknown; the controllers themselves were set up long before.

#include "sys/bus.h"
#include "sys/rman.h"
#include "isa/isavar.h"

static struct isa_pnp_id atpic_ids[] = {
    {isa_pnp_eisaid("PNP0000"), "AT interrupt controller"},
    {0, nullptr},
};
static_assert(isa_pnp_eisaid("PNP0000") == 0x0000d041);

static int atpic_probe(device_t dev)
{
	int result = ISA_PNP_PROBE(device_get_parent(dev), dev, atpic_ids);
	if (result <= 0)
		device_quiet(dev);
	return result;
}

// The node's interrupt is the cascade, which no driver may ever take:
// reserve and drop it only to see that the bus knows the line.
static int atpic_attach(device_t dev)
{
	int rid = 0;
	struct resource *irq =
	    bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, 0);
	if (irq != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, rid, irq);
	return 0;
}

static kobj_method_t atpic_methods[] = {
    KOBJMETHOD(device_probe, atpic_probe),
    KOBJMETHOD(device_attach, atpic_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};

static struct kobj_class atpic_driver = {"atpic", atpic_methods, 1, nullptr,
					 0, nullptr};
static devclass_t atpic_devclass;

DRIVER_MODULE(atpic, isa, atpic_driver, atpic_devclass, nullptr, nullptr);
DRIVER_MODULE(atpic, acpi, atpic_driver, atpic_devclass, nullptr, nullptr);
