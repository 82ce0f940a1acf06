// The edge/level control register: one bit per ISA IRQ, set
// for a level-triggered line, at ports 0x4d0 (IRQs 0-7) and 0x4d1 (8-15).

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"

// Works from one cached copy, elcr_status, filled by elcr_probe; reads are answered from it, and
// writes change it before the port. The other functions assert elcr_found, so a successful probe
// must come first.
#define ELCR_MASK(irq) (1u << (irq))
// IRQs 0, 1, 2, 8 and 13 are always edge-triggered on a real ELCR.
#define ELCR_EDGE_ONLY 0x2107

extern "C" {
int elcr_found;
u_int elcr_status;
}

extern "C" int elcr_probe(void)
{
	elcr_status = inb(IO_ELCR1) | (inb(IO_ELCR2) << 8);
	// 0x2107 is bits 0, 1, 2, 8 and 13. A read of all ones, as from an empty port, fails here too.
	if ((elcr_status & ELCR_EDGE_ONLY) != 0)
		return ENXIO;
	if (bootverbose) {
		printf("ELCR Found.  ISA IRQs programmed as:\n");
		for (int i = 0; i < NUM_ISA_IRQS; i++)
			printf(" %2d", i);
		printf("\n");
		for (int i = 0; i < NUM_ISA_IRQS; i++)
			printf("  %c", (elcr_status & ELCR_MASK(i)) ? 'L' : 'E');
		printf("\n");
	}
	// elcr_found stays 0 here, although elcr_status is already filled.
	if (resource_disabled("elcr", 0))
		return ENXIO;
	elcr_found = 1;
	return 0;
}

extern "C" int elcr_read_trigger(u_int irq)
{
	KASSERT(elcr_found, ("%s: no ELCR was found!", __func__));
	KASSERT(irq <= 15, ("%s: invalid IRQ %u", __func__, irq));
	return (elcr_status & ELCR_MASK(irq)) ? INTR_TRIGGER_LEVEL
					      : INTR_TRIGGER_EDGE;
}

extern "C" void elcr_write_trigger(u_int irq, int trigger)
{
	KASSERT(elcr_found, ("%s: no ELCR was found!", __func__));
	KASSERT(irq <= 15, ("%s: invalid IRQ %u", __func__, irq));
	u_int new_status = (trigger == INTR_TRIGGER_LEVEL)
			       ? elcr_status | ELCR_MASK(irq)
			       : elcr_status & ~ELCR_MASK(irq);
	if (new_status == elcr_status)
		return;
	elcr_status = new_status;
	// Only the byte holding this IRQ is written: IRQ 11 is mask 0x800, which becomes 0x08 in the
	// second port.
	if (irq >= 8)
		outb(IO_ELCR2, elcr_status >> 8);
	else
		outb(IO_ELCR1, elcr_status & 0xff);
}

// Rewrites both registers from elcr_status, so trigger changes made since the probe are restored
// as well.
extern "C" void elcr_resume(void)
{
	KASSERT(elcr_found, ("%s: no ELCR was found!", __func__));
	outb(IO_ELCR1, elcr_status & 0xff);
	outb(IO_ELCR2, elcr_status >> 8);
}
