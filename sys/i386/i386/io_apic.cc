// The I/O APICs: one controller per chip an enumerator finds, one
// interrupt source per ordinary pin, routed through the redirection table
// to a vector of the local APIC.

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "i386/include/apicvar.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"

// Turns each I/O APIC into a controller with an array of pin records, and keeps the redirection
// table in step with those records. ioapic_create maps the chip, sizes the array and gives the
// pins default settings; the setters then adjust records only, and ioapic_register hands the
// controller and its ordinary pins to the interrupt code. From there the calls arrive through
// ioapic_template: enabling a pin allocates its vector and programs the entry, and later calls
// mask, unmask or reprogram it. Register access goes through a select and data pair guarded by
// icu_lock.
MALLOC_DEFINE(M_IOAPIC, "I/O APIC", "I/O APIC structures");

struct ioapic;

// io_intsrc has to stay the first member, because the controller methods cast the intsrc pointer
// they receive straight to this type.
struct ioapic_intsrc {
	struct intsrc io_intsrc;
	// An IRQ number below NUM_IO_INTS, or one of the IRQ_ codes for pins that get no interrupt
	// source.
	u_int io_irq;
	u_int io_intpin : 8;
	// Zero means no vector has been allocated yet; ioapic_program_intpin then keeps an ordinary
	// pin masked.
	u_int io_vector : 8;
	u_int io_dest : 8;
	u_int io_activehi : 1;
	u_int io_edgetrigger : 1;
	// The wanted state of the mask bit. ioapic_enable_source and ioapic_disable_source trust it
	// and skip the chip when it already matches.
	u_int io_masked : 1;
	int io_bus : 4;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ioapic_intsrc) == 32);

// io_pic has to stay first, since pic pointers are cast back to this type. The pin records follow
// the structure in the same allocation, io_numintr of them.
struct ioapic {
	struct pic io_pic;
	u_int io_id : 8;
	u_int io_apic_id : 4;
	u_int io_intbase : 8;
	u_int io_numintr : 8;
	volatile uint32_t *io_addr;
	STAILQ_ENTRY(ioapic) io_next;
	struct ioapic_intsrc io_pins[0];
};

static void ioapic_enable_source(struct intsrc *isrc);
static void ioapic_disable_source(struct intsrc *isrc, int eoi);
static void ioapic_eoi_source(struct intsrc *isrc);
static void ioapic_enable_intr(struct intsrc *isrc);
static int ioapic_vector(struct intsrc *isrc);
static int ioapic_source_pending(struct intsrc *isrc);
static void ioapic_resume(struct pic *pic);
static int ioapic_config_intr(struct intsrc *isrc, int trig, int pol);
static void ioapic_assign_cpu(struct intsrc *isrc, u_int apic_id);

extern "C" {
struct pic ioapic_template = {ioapic_enable_source, ioapic_disable_source,
			      ioapic_eoi_source, ioapic_enable_intr,
			      ioapic_vector, ioapic_source_pending, nullptr,
			      ioapic_resume, ioapic_config_intr,
			      ioapic_assign_cpu, {nullptr}};
STAILQ_HEAD(, ioapic) ioapic_list = STAILQ_HEAD_INITIALIZER(ioapic_list);
u_int next_id;
// The first IRQ after the controller created last; ioapic_create uses it when the caller gives no
// base.
int next_ioapic_base;
int enable_extint;
TUNABLE_INT("hw.apic.enable_extint", &enable_extint);
}

// Select, then read or write the data word; the caller holds icu_lock.
static uint32_t ioapic_read(volatile uint32_t *apic, int reg)
{
	// Select and data are two separate accesses, so without the lock another CPU could change the
	// selected register between them.
	mtx_assert(&icu_lock, MA_OWNED);
	mmio_write32(&apic[IOAPIC_REGSEL / 4], reg);
	return mmio_read32(&apic[IOAPIC_WINDOW_DATA / 4]);
}

static void ioapic_write(volatile uint32_t *apic, int reg, uint32_t val)
{
	mtx_assert(&icu_lock, MA_OWNED);
	mmio_write32(&apic[IOAPIC_REGSEL / 4], reg);
	mmio_write32(&apic[IOAPIC_WINDOW_DATA / 4], val);
}

static const char *ioapic_bus_string(int bus_type)
{
	switch (bus_type) {
	case APIC_BUS_ISA:
		return "ISA";
	case APIC_BUS_EISA:
		return "EISA";
	case APIC_BUS_PCI:
		return "PCI";
	}
	return "unknown";
}

static void ioapic_print_irq(struct ioapic_intsrc *intpin)
{
	switch (intpin->io_irq) {
	case IRQ_DISABLED:
		printf("disabled");
		break;
	case IRQ_EXTINT:
		printf("ExtINT");
		break;
	case IRQ_NMI:
		printf("NMI");
		break;
	case IRQ_SMI:
		printf("SMI");
		break;
	default:
		printf("%s IRQ %u", ioapic_bus_string(intpin->io_bus), intpin->io_irq);
	}
}

// The cast holds because ioapic_init_pin stores the owning ioapic as is_pic.
static struct ioapic *pin_ioapic(struct ioapic_intsrc *intpin)
{
	return (struct ioapic *)intpin->io_intsrc.is_pic;
}

static void ioapic_enable_source(struct intsrc *isrc)
{
	struct ioapic_intsrc *intpin = (struct ioapic_intsrc *)isrc;
	struct ioapic *io = pin_ioapic(intpin);

	mtx_lock_spin(&icu_lock);
	if (intpin->io_masked) {
		uint32_t flags = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin));
		ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin),
			     flags & ~IOART_INTMASK);
		intpin->io_masked = 0;
	}
	mtx_unlock_spin(&icu_lock);
}

// Edge pins are left unmasked, since an edge arriving at a masked pin would be lost. Their
// io_masked stays 0, so a later ioapic_enable_source has nothing to undo. Level pins are masked
// before the EOI, or a line still asserted would interrupt again immediately.
static void ioapic_disable_source(struct intsrc *isrc, int eoi)
{
	struct ioapic_intsrc *intpin = (struct ioapic_intsrc *)isrc;
	struct ioapic *io = pin_ioapic(intpin);

	mtx_lock_spin(&icu_lock);
	if (!intpin->io_masked && !intpin->io_edgetrigger) {
		uint32_t flags = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin));
		ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin),
			     flags | IOART_INTMASK);
		intpin->io_masked = 1;
	}
	if (eoi == PIC_EOI)
		lapic_eoi();
	mtx_unlock_spin(&icu_lock);
}

static void ioapic_eoi_source(struct intsrc *)
{
	lapic_eoi();
}

// Rebuilds the low word of the entry from the record instead of from the chip, which lets
// ioapic_resume use it too. It takes icu_lock itself.
extern "C" void ioapic_program_intpin(struct ioapic_intsrc *intpin)
{
	struct ioapic *io = pin_ioapic(intpin);
	uint32_t low, value;

	// Without a vector the pin can only be masked.
	if (intpin->io_irq == IRQ_DISABLED ||
	    (intpin->io_irq < NUM_IO_INTS && intpin->io_vector == 0)) {
		mtx_lock_spin(&icu_lock);
		low = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin));
		if ((low & IOART_INTMASK) == 0)
			ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin),
				     low | IOART_INTMASK);
		mtx_unlock_spin(&icu_lock);
		return;
	}

	// A default PCI pin, level and active-low, gets both IOART_TRGRLVL and IOART_INTALO; a default
	// ISA pin, edge and active-high, gets neither.
	low = IOART_DESTPHY;
	if (!intpin->io_edgetrigger)
		low |= IOART_TRGRLVL;
	if (!intpin->io_activehi)
		low |= IOART_INTALO;
	if (intpin->io_masked)
		low |= IOART_INTMASK;
	switch (intpin->io_irq) {
	case IRQ_EXTINT:
		low |= IOART_DELEXINT;
		break;
	case IRQ_NMI:
		low |= IOART_DELNMI;
		break;
	case IRQ_SMI:
		low |= IOART_DELSMI;
		break;
	default:
		low |= IOART_DELFIXED | intpin->io_vector;
	}

	mtx_lock_spin(&icu_lock);
	ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(intpin->io_intpin), low);
	value = ioapic_read(io->io_addr, IOAPIC_REDTBL_HI(intpin->io_intpin));
	value &= ~IOART_DEST;
	// The destination occupies the top byte: local APIC 2 becomes 0x02000000.
	value |= (uint32_t)intpin->io_dest << 24;
	ioapic_write(io->io_addr, IOAPIC_REDTBL_HI(intpin->io_intpin), value);
	mtx_unlock_spin(&icu_lock);
}

// A pin with no vector yet just stays masked, but io_dest is kept and goes into the entry when
// ioapic_enable_intr programs it.
static void ioapic_assign_cpu(struct intsrc *isrc, u_int apic_id)
{
	struct ioapic_intsrc *intpin = (struct ioapic_intsrc *)isrc;

	intpin->io_dest = apic_id;
	if (bootverbose) {
		printf("ioapic%u: Assigning ", pin_ioapic(intpin)->io_id);
		ioapic_print_irq(intpin);
		printf(" to local APIC %u\n", intpin->io_dest);
	}
	ioapic_program_intpin(intpin);
}

// A vector is allocated once and kept, so later calls do nothing. io_vector must be set before
// ioapic_program_intpin, which would otherwise only mask the pin. A pin whose io_masked is still 1
// stays masked until ioapic_enable_source.
static void ioapic_enable_intr(struct intsrc *isrc)
{
	struct ioapic_intsrc *intpin = (struct ioapic_intsrc *)isrc;

	if (intpin->io_vector == 0) {
		intpin->io_vector = apic_alloc_vector(intpin->io_irq);
		if (bootverbose) {
			printf("ioapic%u: routing intpin %u (", pin_ioapic(intpin)->io_id,
			       intpin->io_intpin);
			ioapic_print_irq(intpin);
			printf(") to vector %u\n", intpin->io_vector);
		}
		ioapic_program_intpin(intpin);
		apic_enable_vector(intpin->io_vector);
	}
}

// Returns the IRQ number, the index into interrupt_sources, and not the local APIC vector in
// io_vector.
static int ioapic_vector(struct intsrc *isrc)
{
	return ((struct ioapic_intsrc *)isrc)->io_irq;
}

static int ioapic_source_pending(struct intsrc *isrc)
{
	struct ioapic_intsrc *intpin = (struct ioapic_intsrc *)isrc;

	if (intpin->io_vector == 0)
		return 0;
	return lapic_intr_pending(intpin->io_vector);
}

static int ioapic_config_intr(struct intsrc *isrc, int trig, int pol)
{
	struct ioapic_intsrc *intpin = (struct ioapic_intsrc *)isrc;
	struct ioapic *io = pin_ioapic(intpin);
	int changed = 0;

	// EISA interrupts are always active-high.
	if (intpin->io_bus == APIC_BUS_EISA)
		pol = INTR_POLARITY_HIGH;
	u_int edge = trig == INTR_TRIGGER_EDGE;
	if (intpin->io_edgetrigger != edge) {
		if (bootverbose)
			printf("ioapic%u: Changing trigger for pin %u to %s\n", io->io_id,
			       intpin->io_intpin, edge ? "edge" : "level");
		intpin->io_edgetrigger = edge;
		changed++;
	}
	u_int high = pol == INTR_POLARITY_HIGH;
	if (intpin->io_activehi != high) {
		if (bootverbose)
			printf("ioapic%u: Changing polarity for pin %u to %s\n", io->io_id,
			       intpin->io_intpin, high ? "high" : "low");
		intpin->io_activehi = high;
		changed++;
	}
	// Trigger and polarity are both settled first, so a pin going from level/low to edge/high is
	// reprogrammed once.
	if (changed)
		ioapic_program_intpin(intpin);
	return 0;
}

// Writes every entry again from the records; intr_resume calls it with intr_table_lock held.
static void ioapic_resume(struct pic *pic)
{
	struct ioapic *io = (struct ioapic *)pic;

	for (u_int i = 0; i < io->io_numintr; i++)
		ioapic_program_intpin(&io->io_pins[i]);
}

// Expects a zeroed record, icu_lock held, and io_numintr and io_addr already set:
// ioapic_set_extint checks the pin against the first, and the register access needs the second.
static void ioapic_init_pin(struct ioapic *io, u_int pin, int intbase)
{
	struct ioapic_intsrc *intpin = &io->io_pins[pin];

	intpin->io_intsrc.is_pic = (struct pic *)io;
	intpin->io_intpin = pin;
	intpin->io_irq = intbase + pin;
	// Pin 0 of the first controller carries the 8259A pair's output.
	if (intpin->io_irq == 0) {
		// At this point io_irq is still 0, an ordinary IRQ, so ioapic_set_special accepts the pin.
		ioapic_set_extint(io, pin);
	} else if (intpin->io_irq < NUM_ISA_IRQS) {
		intpin->io_bus = APIC_BUS_ISA;
		intpin->io_activehi = 1;
		intpin->io_edgetrigger = 1;
		intpin->io_masked = 1;
	} else {
		intpin->io_bus = APIC_BUS_PCI;
		intpin->io_activehi = 0;
		intpin->io_edgetrigger = 0;
		intpin->io_masked = 1;
	}
	// Interrupts go to the CPU running this code until ioapic_assign_cpu chooses another.
	intpin->io_dest = PCPU_GET(apic_id);
	if (bootverbose && intpin->io_irq != IRQ_DISABLED) {
		printf("ioapic%u: intpin %d -> ", io->io_id, pin);
		ioapic_print_irq(intpin);
		printf(" (%s, %s)\n", intpin->io_edgetrigger ? "edge" : "level",
		       intpin->io_activehi ? "high" : "low");
	}
	// The entry is masked in the chip whatever io_masked says, so nothing is delivered while the
	// pins are still being set up.
	uint32_t value = ioapic_read(io->io_addr, IOAPIC_REDTBL_LO(pin));
	ioapic_write(io->io_addr, IOAPIC_REDTBL_LO(pin), value | IOART_INTMASK);
}

extern "C" void *ioapic_create(vm_paddr_t addr, int32_t apic_id, int intbase)
{
	volatile uint32_t *apic = (volatile uint32_t *)pmap_mapdev(addr, IOAPIC_WINDOW);
	mtx_lock_spin(&icu_lock);
	uint32_t value = ioapic_read(apic, IOAPIC_VER);
	mtx_unlock_spin(&icu_lock);
	// All ones is what a read returns when no device answers, so the mapping is released and the
	// caller gets null.
	if (value == 0xffffffff) {
		pmap_unmapdev((vm_offset_t)apic, IOAPIC_WINDOW);
		return nullptr;
	}
	// Bits 16 to 23 hold the highest entry number, not the count: 0x00170011 gives 0x17 = 23,
	// hence 24 pins.
	u_int numintr = ((value >> 16) & 0xff) + 1;
	// M_WAITOK may sleep, so the allocation has to fall between the two holds of the spin lock.
	struct ioapic *io = (struct ioapic *)malloc(
	    sizeof(struct ioapic) + numintr * sizeof(struct ioapic_intsrc),
	    M_IOAPIC, M_WAITOK);
	io->io_pic = ioapic_template;

	mtx_lock_spin(&icu_lock);
	io->io_id = next_id++;
	io->io_apic_id = ioapic_read(apic, IOAPIC_ID) >> 24;
	// An apic_id of -1 keeps the ID the chip already has. Both branches release icu_lock, the
	// first one before it prints.
	if (apic_id != -1 && io->io_apic_id != (u_int)apic_id) {
		ioapic_write(apic, IOAPIC_ID, (uint32_t)apic_id << 24);
		mtx_unlock_spin(&icu_lock);
		io->io_apic_id = apic_id;
		printf("ioapic%u: Changing APIC ID to %d\n", io->io_id, apic_id);
	} else {
		mtx_unlock_spin(&icu_lock);
	}
	// With -1 the pins continue where the last controller ended: after 24 pins from base 0, the
	// next base is 24. A different explicit base draws a warning but is used.
	if (intbase == -1) {
		intbase = next_ioapic_base;
		printf("ioapic%u: Assuming intbase of %d\n", io->io_id, intbase);
	} else if (intbase != next_ioapic_base) {
		printf("ioapic%u: WARNING: intbase %d != expected base %d\n",
		       io->io_id, intbase, next_ioapic_base);
	}
	io->io_intbase = intbase;
	next_ioapic_base = intbase + numintr;
	io->io_numintr = numintr;
	io->io_addr = apic;
	// Zeroing gives each pin io_vector 0 and a null is_event, the states the other methods read as
	// not yet set up.
	memset(io->io_pins, 0, numintr * sizeof(struct ioapic_intsrc));

	mtx_lock_spin(&icu_lock);
	for (u_int i = 0; i < numintr; i++)
		ioapic_init_pin(io, i, intbase);
	mtx_unlock_spin(&icu_lock);
	return io;
}

// The pin record, or null for a pin out of range.
static struct ioapic_intsrc *ioapic_pin(void *cookie, u_int pin)
{
	struct ioapic *io = (struct ioapic *)cookie;
	return pin < io->io_numintr ? &io->io_pins[pin] : nullptr;
}

// Such pins have no slot in interrupt_sources, and the setters for bus, polarity, trigger and IRQ
// refuse them.
static bool pin_special(struct ioapic_intsrc *intpin)
{
	return intpin->io_irq >= NUM_IO_INTS;
}

extern "C" int ioapic_get_vector(void *cookie, u_int pin)
{
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	return intpin == nullptr ? -1 : (int)intpin->io_irq;
}

// Changes the record only. Called before ioapic_register, it keeps the pin from being registered
// as a source.
extern "C" int ioapic_disable_pin(void *cookie, u_int pin)
{
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	if (intpin == nullptr || intpin->io_irq == IRQ_DISABLED)
		return EINVAL;
	intpin->io_irq = IRQ_DISABLED;
	if (bootverbose)
		printf("ioapic%u: intpin %d disabled\n", ((struct ioapic *)cookie)->io_id, pin);
	return 0;
}

// Here vector is an IRQ number. Pin 2 of a controller at base 0 starts as IRQ 2; with vector 0 it
// answers for IRQ 0. Call it before ioapic_register, which files the source under the number held
// then.
extern "C" int ioapic_remap_vector(void *cookie, u_int pin, int vector)
{
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	if (intpin == nullptr || vector < 0 || pin_special(intpin))
		return EINVAL;
	intpin->io_irq = vector;
	if (bootverbose)
		printf("ioapic%u: Routing IRQ %d -> intpin %d\n",
		       ((struct ioapic *)cookie)->io_id, vector, pin);
	return 0;
}

extern "C" int ioapic_set_bus(void *cookie, u_int pin, int bus_type)
{
	if (bus_type < 0 || bus_type > APIC_BUS_MAX)
		return EINVAL;
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	if (intpin == nullptr || pin_special(intpin))
		return EINVAL;
	intpin->io_bus = bus_type;
	if (bootverbose)
		printf("ioapic%u: intpin %d bus %s\n", ((struct ioapic *)cookie)->io_id,
		       pin, ioapic_bus_string(bus_type));
	return 0;
}

// ExtINT, NMI and SMI pins: edge, active-high, no bus.
static int ioapic_set_special(void *cookie, u_int pin, u_int irq, const char *what)
{
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	if (intpin == nullptr)
		return EINVAL;
	// Asking again for the role a pin already has succeeds, while a change from one special role
	// to another is refused below.
	if (intpin->io_irq == irq)
		return 0;
	if (pin_special(intpin))
		return EINVAL;
	intpin->io_bus = APIC_BUS_UNKNOWN;
	intpin->io_irq = irq;
	// An ExtINT pin is recorded as masked unless the hw.apic.enable_extint tunable is set; NMI and
	// SMI pins are recorded as unmasked.
	intpin->io_masked = irq == IRQ_EXTINT ? !enable_extint : 0;
	intpin->io_edgetrigger = 1;
	intpin->io_activehi = 1;
	if (bootverbose)
		printf("ioapic%u: Routing %s -> intpin %d\n",
		       ((struct ioapic *)cookie)->io_id, what, pin);
	return 0;
}

extern "C" int ioapic_set_extint(void *cookie, u_int pin)
{
	return ioapic_set_special(cookie, pin, IRQ_EXTINT, "external 8259A's");
}

extern "C" int ioapic_set_nmi(void *cookie, u_int pin)
{
	return ioapic_set_special(cookie, pin, IRQ_NMI, "NMI");
}

extern "C" int ioapic_set_smi(void *cookie, u_int pin)
{
	return ioapic_set_special(cookie, pin, IRQ_SMI, "SMI");
}

// Conforming polarity is refused, because one bit can hold only high or low; the caller has to
// resolve the bus default first. The chip is not written here.
extern "C" int ioapic_set_polarity(void *cookie, u_int pin, int pol)
{
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	if (intpin == nullptr || pol == INTR_POLARITY_CONFORM || pin_special(intpin))
		return EINVAL;
	intpin->io_activehi = pol == INTR_POLARITY_HIGH;
	if (bootverbose)
		printf("ioapic%u: intpin %d polarity: %s\n",
		       ((struct ioapic *)cookie)->io_id, pin,
		       pol == INTR_POLARITY_HIGH ? "high" : "low");
	return 0;
}

extern "C" int ioapic_set_triggermode(void *cookie, u_int pin, int trigger)
{
	struct ioapic_intsrc *intpin = ioapic_pin(cookie, pin);
	if (intpin == nullptr || trigger == INTR_TRIGGER_CONFORM || pin_special(intpin))
		return EINVAL;
	intpin->io_edgetrigger = trigger == INTR_TRIGGER_EDGE;
	if (bootverbose)
		printf("ioapic%u: intpin %d trigger: %s\n",
		       ((struct ioapic *)cookie)->io_id, pin,
		       trigger == INTR_TRIGGER_EDGE ? "edge" : "level");
	return 0;
}

// Call it once the pins have their final IRQ numbers, since these decide which pins become sources
// and in which slots.
extern "C" void ioapic_register(void *cookie)
{
	struct ioapic *io = (struct ioapic *)cookie;

	mtx_lock_spin(&icu_lock);
	// The low byte holds the version as two hex digits: 0x11 prints as 1.1.
	u_int flags = ioapic_read(io->io_addr, IOAPIC_VER) & 0xff;
	STAILQ_INSERT_TAIL(&ioapic_list, io, io_next);
	mtx_unlock_spin(&icu_lock);
	printf("ioapic%u <Version %u.%u> irqs %u-%u on motherboard\n", io->io_id,
	       flags >> 4, flags & 0xf, io->io_intbase,
	       io->io_intbase + io->io_numintr - 1);
	intr_register_pic(&io->io_pic);
	// If two pins claim the same IRQ, the first registered keeps the slot; intr_register_source
	// returns EEXIST for the other, and the loop goes on.
	for (u_int i = 0; i < io->io_numintr; i++)
		if (io->io_pins[i].io_irq < NUM_IO_INTS)
			intr_register_source(&io->io_pins[i].io_intsrc);
}
