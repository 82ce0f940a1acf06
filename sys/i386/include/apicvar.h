/*
 * Gives names and numbers to the interrupt hardware: how the 256 IDT vectors are split up, the
 * register offsets and bits of the local APIC and the I/O APICs, and the calls that drive them.
 * Enumerators that find the hardware hook in as records of function pointers. Register access goes
 * through one pair of inline helpers, so the same driver code runs on the device or on a test
 * model. The local APIC is mapped directly, one offset per register, while an I/O APIC is reached
 * through a select register and a data window.
 */
#pragma once
// The local APIC, the I/O APICs and the enumerators that find them.

#include "sys/types.h"
#include "sys/queue.h"

struct trapframe;
struct intsrc;

// Register-window accesses; host tests put a recording model behind them
// (tests/host/fake_mmio.cc).
#ifndef HOST_TEST
static inline uint32_t mmio_read32(volatile uint32_t *reg) { return *reg; }
// The volatile pointer makes the compiler issue each store once and in program order with other
// volatile accesses, so writing the same value twice reaches the device twice.
static inline void mmio_write32(volatile uint32_t *reg, uint32_t v) { *reg = v; }
#else
extern "C" uint32_t host_mmio_read32(volatile uint32_t *reg);
extern "C" void host_mmio_write32(volatile uint32_t *reg, uint32_t v);
static inline uint32_t mmio_read32(volatile uint32_t *reg) { return host_mmio_read32(reg); }
static inline void mmio_write32(volatile uint32_t *reg, uint32_t v) { host_mmio_write32(reg, v); }
#endif

// IDT vectors handed out by the local APIC.
#define APIC_IO_INTS 48          // first vector for I/O interrupts
// The last I/O vector is 48 + 191 - 1 = 238, just below the timer's 239. Moving either end means
// moving the fixed vectors too.
#define APIC_NUM_IOINTS 191      // 48 to 238
#define APIC_TIMER_INT 239
#define APIC_ERROR_INT 240
#define APIC_THERMAL_INT 241
// All low four bits are set, as older local APICs hardwire them to ones in the spurious vector
// field.
#define APIC_SPURIOUS_INT 255
#define APIC_TIMER_MAX_COUNT 0xffffffffu
// 0x80 is 128, inside the I/O range 48 to 238, so the allocator must not hand it to a device.
#define IDT_SYSCALL_VEC 0x80

// ioint_irqs values beyond an IRQ number.
#define IRQ_TIMER (NUM_IO_INTS + 1)    // 256
// These two share their numbers with IRQ_EXTINT and IRQ_NMI below; 257 means a system call in
// ioint_irqs but an NMI on an I/O APIC pin, so never pass a value from one table to the other.
#define IRQ_SYSCALL (NUM_IO_INTS + 2)  // 257

// 0xff is the broadcast destination, which leaves 0xfe as the highest ID one APIC can have.
#define MAX_APIC_ID 0xfe
#define APIC_ID_ALL 0xff

// Local APIC register offsets (each a 32-bit word).
#define LAPIC_ID 0x20
// Offsets count bytes but lapic points at 32-bit words, so divide by 4 to index it: LAPIC_EOI at
// 0xb0 is word 0x2c.
#define LAPIC_VERSION 0x30
#define LAPIC_TPR 0x80
#define LAPIC_EOI 0xb0
#define LAPIC_LDR 0xd0
#define LAPIC_DFR 0xe0
#define LAPIC_SVR 0xf0
// ISR, TMR and IRR each hold 256 bits in eight registers 16 bytes apart. Vector 48 is bit 16 of
// the second one, at base + 0x10.
#define LAPIC_ISR0 0x100
#define LAPIC_TMR0 0x180
#define LAPIC_IRR0 0x200
#define LAPIC_LVT_TIMER 0x320
#define LAPIC_LVT_THERMAL 0x330
#define LAPIC_LVT_PCINT 0x340
#define LAPIC_LVT_LINT0 0x350
#define LAPIC_LVT_LINT1 0x360
#define LAPIC_LVT_ERROR 0x370
#define LAPIC_ICR_TIMER 0x380
#define LAPIC_CCR_TIMER 0x390
#define LAPIC_DCR_TIMER 0x3e0
#define LAPIC_WINDOW 1024

#define APIC_SVR_VECTOR 0x000000ff
#define APIC_SVR_SWEN 0x00000100
#define APIC_SVR_FOCUS 0x00000200
#define APIC_TPR_PRIO 0x000000ff
#define APIC_VER_VERSION 0x000000ff
// Holds the highest LVT index, not a count: a version word of 0x00050014 gives 5 after the shift,
// meaning six entries.
#define APIC_VER_MAXLVT 0x00ff0000
#define MAXLVTSHIFT 16

// LVT register bits.
#define APIC_LVT_VECTOR 0x000000ff
#define APIC_LVT_DM 0x00000700
#define APIC_LVT_DM_FIXED 0x00000000
#define APIC_LVT_DM_SMI 0x00000200
#define APIC_LVT_DM_NMI 0x00000400
#define APIC_LVT_DM_INIT 0x00000500
#define APIC_LVT_DM_EXTINT 0x00000700
#define APIC_LVT_IIPP 0x00002000      // active-low
#define APIC_LVT_TM 0x00008000        // level
#define APIC_LVT_M 0x00010000         // masked
#define APIC_LVTT_TM 0x00020000       // timer periodic
// The complement, 0x0001a7ff, is exactly the mask, trigger, polarity, delivery mode and vector
// bits. The timer's periodic bit lies outside it and so survives a rewrite.
#define APIC_LVT_KEEP 0xfffe5800      // bits kept from the register

// LVT pins (indexes of the software tables).
#define LVT_LINT0 0
// This order differs from that of the registers, where the timer comes first, so an offset cannot
// be computed from a pin number.
#define LVT_LINT1 1
#define LVT_TIMER 2
#define LVT_ERROR 3
#define LVT_PMC 4
#define LVT_THERMAL 5
#define LVT_MAX LVT_THERMAL

// I/O APIC registers.
#define IOAPIC_WINDOW 32
#define IOAPIC_REGSEL 0x00
#define IOAPIC_WINDOW_DATA 0x10
#define IOAPIC_ID 0x00
#define IOAPIC_VER 0x01
#define IOAPIC_REDTBL_LO(pin) (0x10 + (pin) * 2)
// Each pin takes two registers: pin 3 uses 0x16 and 0x17. IOART_DEST applies to this high word,
// the other IOART_ bits to the low one.
#define IOAPIC_REDTBL_HI(pin) (0x11 + (pin) * 2)
#define IOART_INTMASK 0x00010000
#define IOART_TRGRLVL 0x00008000
#define IOART_INTALO 0x00002000
#define IOART_DESTPHY 0x00000000
#define IOART_DELFIXED 0x00000000
#define IOART_DELSMI 0x00000200
#define IOART_DELNMI 0x00000400
#define IOART_DELEXINT 0x00000700
#define IOART_DEST 0xff000000
#define IOART_INTVEC 0x000000ff

// Special I/O APIC pin IRQ values.
#define IRQ_EXTINT (NUM_IO_INTS + 1)
#define IRQ_NMI (NUM_IO_INTS + 2)
#define IRQ_SMI (NUM_IO_INTS + 3)
#define IRQ_DISABLED (NUM_IO_INTS + 4)

// Bus types of the I/O APIC pins.
#define APIC_BUS_UNKNOWN -1
#define APIC_BUS_ISA 0
#define APIC_BUS_EISA 1
#define APIC_BUS_PCI 2
#define APIC_BUS_MAX APIC_BUS_PCI

// An APIC enumerator: probe gives a priority (<= 0 usable, higher better).
struct apic_enumerator {
	const char *apic_name;
	int (*apic_probe)(void);
	int (*apic_probe_cpus)(void);
	int (*apic_setup_local)(void);
	int (*apic_setup_io)(void);
	SLIST_ENTRY(apic_enumerator) apic_next;
};
// Five pointers and the list link make 24 bytes with 4-byte pointers; 64-bit host builds skip the
// check.
static_assert(sizeof(void *) != 4 || sizeof(struct apic_enumerator) == 24);

__BEGIN_DECLS
extern volatile uint32_t *lapic;
extern vm_paddr_t lapic_paddr;
extern u_long lapic_timer_divisor, lapic_timer_period, lapic_timer_hz;
// The extra slot, counted from vector 48, is 48 + 191 = 239, the timer's vector.
extern u_int ioint_irqs[APIC_NUM_IOINTS + 1];
extern struct pic lapic_pic;
extern int enable_extint;

void apic_register_enumerator(struct apic_enumerator *enumerator);
void apic_init(void *dummy);
void apic_setup_io(void *dummy);
int apic_wanted(void);
struct re_info_t;
int apic_wanted_on(const struct re_info_t *model);
u_int apic_alloc_vector(u_int irq);
u_int apic_alloc_vectors(u_int *irqs, u_int count, u_int align);
void apic_free_vector(u_int vector);
void apic_enable_vector(u_int vector);
void apic_disable_vector(u_int vector);
u_int apic_idt_to_irq(u_int vector);

void lapic_init(vm_paddr_t addr);
void lapic_create(u_int apic_id, int boot_cpu);
void lapic_setup(int boot);
int lapic_setup_clock(void);
void lapic_handle_intr(int vector, struct trapframe *frame);
void lapic_handle_timer(struct trapframe *frame);
void lapic_eoi(void);
int lapic_id(void);
int lapic_intr_pending(u_int vector);
void lapic_set_tpr(u_int vector);
void lapic_enable(void);
void lapic_disable(void);
void lapic_dump(const char *str);
void lapic_timer_set_divisor(u_int divisor);
void lapic_timer_oneshot(u_int count);
void lapic_timer_periodic(u_int count);
void lapic_timer_enable_intr(void);
int lapic_set_lvt_mask(u_int apic_id, u_int lvt, u_char masked);
int lapic_set_lvt_mode(u_int apic_id, u_int lvt, uint32_t mode);
int lapic_set_lvt_polarity(u_int apic_id, u_int lvt, int pol);
int lapic_set_lvt_triggermode(u_int apic_id, u_int lvt, int trigger);
int lapic_set_logical_id(u_int apic_id, u_int cluster, u_int cluster_id);
int lapic_enable_pmc(void);
void lapic_disable_pmc(void);
void lapic_reenable_pmc(void);
struct lapic;
uint32_t lvt_mode(struct lapic *la, u_int pin, uint32_t value);
struct lapic *lapic_record(u_int apic_id);

void *ioapic_create(vm_paddr_t addr, int32_t apic_id, int intbase);
int ioapic_get_vector(void *cookie, u_int pin);
int ioapic_disable_pin(void *cookie, u_int pin);
int ioapic_remap_vector(void *cookie, u_int pin, int vector);
int ioapic_set_bus(void *cookie, u_int pin, int bus_type);
int ioapic_set_extint(void *cookie, u_int pin);
int ioapic_set_nmi(void *cookie, u_int pin);
int ioapic_set_smi(void *cookie, u_int pin);
int ioapic_set_polarity(void *cookie, u_int pin, int pol);
int ioapic_set_triggermode(void *cookie, u_int pin, int trigger);
void ioapic_register(void *cookie);

// Entry stubs, with their controller.
void Xapic_isr1(void), Xapic_isr2(void), Xapic_isr3(void), Xapic_isr4(void);
void Xapic_isr5(void), Xapic_isr6(void), Xapic_isr7(void);
void Xtimerint(void), Xspuriousint(void);
__END_DECLS
