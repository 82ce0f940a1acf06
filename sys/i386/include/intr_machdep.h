#pragma once
// Interrupt controllers (pic) and sources (intsrc) of the machine layer,
// the source table indexed by IRQ number and the interrupt counters.

#include "sys/types.h"
#include "sys/queue.h"

struct intsrc;
struct intr_event;
struct trapframe;
struct mtx;

// One interrupt controller; controllers embed it first.
struct pic {
	void (*pic_enable_source)(struct intsrc *);
	void (*pic_disable_source)(struct intsrc *, int);
	void (*pic_eoi_source)(struct intsrc *);
	void (*pic_enable_intr)(struct intsrc *);
	int (*pic_vector)(struct intsrc *);
	int (*pic_source_pending)(struct intsrc *);
	void (*pic_suspend)(struct pic *);
	void (*pic_resume)(struct pic *);
	int (*pic_config_intr)(struct intsrc *, int, int);
	void (*pic_assign_cpu)(struct intsrc *, u_int apic_id);
	STAILQ_ENTRY(pic) pics;
};
static_assert(sizeof(void *) != 4 || sizeof(struct pic) == 44);

// One interrupt source; controller-specific records embed it first.
struct intsrc {
	struct pic *is_pic;
	struct intr_event *is_event;
	u_long *is_count;
	u_long *is_straycount;
	u_int is_index;
	u_int is_enabled : 1;
};
static_assert(sizeof(void *) != 4 || sizeof(struct intsrc) == 24);

#define NUM_IO_INTS 255          // IRQs 0-254; 255 means "no route"
#define INTRCNT_COUNT 512
#define INTRNAME_LEN 20          // 19 characters and the terminating zero

// disable_source: also acknowledge (PIC_EOI) or leave it (PIC_NO_EOI).
#define PIC_EOI 0
#define PIC_NO_EOI 1

#define INTR_POLARITY_CONFORM 0
#define INTR_POLARITY_HIGH 1
#define INTR_POLARITY_LOW 2

__BEGIN_DECLS
extern struct intsrc *interrupt_sources[NUM_IO_INTS];
extern struct mtx intr_table_lock;
extern u_long intrcnt[INTRCNT_COUNT], eintrcnt[];
extern char intrnames[INTRCNT_COUNT * INTRNAME_LEN], eintrnames[];
extern int intrcnt_index;
extern volatile int clkintr_pending;

void intr_init(void *dummy);
int intr_register_pic(struct pic *pic);
int intr_register_source(struct intsrc *isrc);
struct intsrc *intr_lookup_source(int vector);
int intr_add_handler(const char *name, int vector, void (*handler)(void *),
    void *arg, int flags, void **cookiep);
int intr_remove_handler(void *cookie);
int intr_config_intr(int vector, int trig, int pol);
void intr_execute_handlers(struct intsrc *isrc, struct trapframe *frame);
void intr_suspend(void);
void intr_resume(void);
void intrcnt_add(const char *name, u_long **countp);
int intr_assign_cpu(void *arg, u_char cpu);

void atpic_init(void *dummy);
void atpic_handle_intr(int vector, struct trapframe *frame);
int isa_irq_pending(void);
__END_DECLS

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
extern uint16_t imen;        // 8259A mask, bit set = masked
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
