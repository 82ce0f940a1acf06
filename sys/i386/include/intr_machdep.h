#pragma once
// The machine's interrupt controllers as start-up reaches them.

#include "sys/types.h"

#define ICU_IMR_OFFSET 1     // the mask register of an 8259A
#define IO_ICU1 0x20         // master 8259A
#define IO_ICU2 0xa0         // slave 8259A
#define IO_ELCR1 0x4d0       // ELCR, IRQs 0-7
#define IO_ELCR2 0x4d1       // ELCR, IRQs 8-15
#define ICU_SLAVEID 2        // the slave hangs on master line 2
#define IRQ_SLAVE (1 << ICU_SLAVEID)
#define NUM_ISA_IRQS 16

__BEGIN_DECLS
extern int elcr_found;
extern u_int elcr_status;
extern u_int imen;           // 8259A mask, bit set = masked
int elcr_probe(void);
int elcr_read_trigger(u_int irq);
void elcr_write_trigger(u_int irq, int trigger);
void elcr_resume(void);
void atpic_startup(void);
__END_DECLS

// Trigger modes.
#define INTR_TRIGGER_CONFORM 0
#define INTR_TRIGGER_EDGE 1
#define INTR_TRIGGER_LEVEL 2
