// The processor's local APIC: whether the APIC hardware is used at all,
// the enumerators that find the APICs, the local vector table, the IDT
// vectors handed to I/O APIC pins, vectored-interrupt dispatch and the
// APIC timer as the system clock. The entry stubs live here too.

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "ddb/ddb.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/apicvar.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"

// A software LVT entry; a per-APIC entry overrides the default only
// while its active bit is set.
struct lvt {
	u_int lvt_edgetrigger : 1;
	u_int lvt_activehi : 1;
	u_int lvt_masked : 1;
	u_int lvt_active : 1;
	// Kept as the APIC_LVT_DM_ bits in their register position, so that lvt_mode can OR them in
	// without a shift.
	u_int lvt_mode : 16;
	// Counts only for fixed delivery; lvt_mode leaves it out for the other modes.
	u_int lvt_vector : 8;
};
static_assert(sizeof(struct lvt) == 4);

struct lapic {
	struct lvt la_lvts[LVT_MAX + 1];
	u_int la_id : 8;
	u_int la_cluster : 4;
	u_int la_cluster_id : 2;
	// Set by lapic_create. The lapics array is indexed by APIC ID, not by CPU id, and has unused
	// slots that this bit tells apart.
	u_int la_present : 1;
	// Filled in by lapic_setup(1). lapic_handle_timer follows it without a test, so that call has
	// to come before the CPU's timer interrupt is unmasked.
	u_long *la_timer_count;
	// These three are running remainders; lapic_handle_timer takes lapic_timer_hz off whenever one
	// reaches it.
	u_int la_hard_ticks;
	u_int la_stat_ticks;
	u_int la_prof_ticks;
};
// On 32 bits: six LVT entries of 4 bytes, one word of bit-fields, a pointer and three counters, so
// 24 + 4 + 4 + 12.
static_assert(sizeof(void *) != 4 || sizeof(struct lapic) == 44);

extern "C" {
// The defaults every APIC starts from, by LVT pin.
struct lvt lvts[LVT_MAX + 1] = {
	{1, 1, 1, 1, APIC_LVT_DM_EXTINT, 0},         // LINT0
	{1, 1, 0, 1, APIC_LVT_DM_NMI, 0},            // LINT1
	{1, 1, 1, 1, APIC_LVT_DM_FIXED, APIC_TIMER_INT},
	{1, 1, 1, 1, APIC_LVT_DM_FIXED, APIC_ERROR_INT},
	{1, 1, 1, 1, APIC_LVT_DM_NMI, 0},            // performance counter
	{1, 1, 1, 1, APIC_LVT_DM_FIXED, APIC_THERMAL_INT},
};
struct lapic lapics[MAX_APIC_ID + 1];
volatile uint32_t *lapic;
vm_paddr_t lapic_paddr;
// Measured once by lapic_setup_clock; other CPUs, and CPU 0 on resume, load the same divisor and
// period in lapic_setup.
u_long lapic_timer_divisor, lapic_timer_period, lapic_timer_hz;
// IDT vectors 48 to 239: 0 free, else the IRQ (or IRQ_TIMER, IRQ_SYSCALL).
u_int ioint_irqs[APIC_NUM_IOINTS + 1];
// Stays null when the APIC is absent, not wanted or not found, and apic_setup_io then does
// nothing.
struct apic_enumerator *best_enum;
SLIST_HEAD(, apic_enumerator) enumerators = SLIST_HEAD_INITIALIZER(enumerators);

// Divide-configuration codes by the position of the divisor's bit.
const uint32_t lapic_timer_divisors[] = {0xb, 0x0, 0x1, 0x2, 0x3, 0x8, 0x9, 0xa};

static void lapic_resume(struct pic *pic);
struct pic lapic_pic = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
			nullptr, lapic_resume, nullptr, nullptr, {nullptr}};

// The stub per block of 32 vectors.
void (*const ioint_handlers[])(void) = {
	nullptr, Xapic_isr1, Xapic_isr2, Xapic_isr3,
	Xapic_isr4, Xapic_isr5, Xapic_isr6, Xapic_isr7,
};

}

static inline uint32_t lapic_read(u_int reg) { return mmio_read32(&lapic[reg / 4]); }
static inline void lapic_write(u_int reg, uint32_t v) { mmio_write32(&lapic[reg / 4], v); }

#ifndef HOST_TEST
// Vectored stubs: the highest in-service bit of the block's ISR word is
// the vector (-1 when none is set); lapic_handle_intr(vector, frame).
#define APIC_STR2(x) #x
// Two levels, so that the argument is expanded before it becomes text: APIC_STR(KDSEL_VAL) gives
// 0x28 and not the macro's name.
#define APIC_STR(x) APIC_STR2(x)
// Completes a trapframe on the stack. The CPU pushes no error code for an interrupt, so two zeros
// fill that slot and the trap number's. The kernel selectors, with %fs for per-CPU data, must be
// loaded before any C code runs, and cld sets the string direction that C code expects.
#define APIC_ENTRY_SAVE                                                        \
	"pushl $0\n\tpushl $0\n\tpushal\n\tpushl %ds\n\tpushl %es\n\t"         \
	"pushl %fs\n\tmovl $" APIC_STR(KDSEL_VAL) ", %eax\n\t"                 \
	"movl %eax, %ds\n\tmovl %eax, %es\n\tmovl $" APIC_STR(KPSEL_VAL)       \
	", %eax\n\tmovl %eax, %fs\n\tcld\n\t"
#define KDSEL_VAL 0x28
#define KPSEL_VAL 0x08
// The assembler text needs literal numbers; these checks tie them to the real selectors.
static_assert(GSEL(GDATA_SEL, SEL_KPL) == KDSEL_VAL);
static_assert(GSEL(GPRIV_SEL, SEL_KPL) == KPSEL_VAL);
// For block 1 with bit 17 the highest one set, the vector is 32 + 17 = 49. bsrl sets the zero flag
// on an empty word, which leads to the -1 branch. The stack pointer is pushed first because it is
// the second argument, the frame.
#define ISR_VEC(n)                                                             \
	"\t.p2align 4\n\t.globl Xapic_isr" #n "\n\t.type Xapic_isr" #n         \
	", @function\nXapic_isr" #n ":\n\t" APIC_ENTRY_SAVE                    \
	"movl lapic, %edx\n\tmovl " APIC_STR(LAPIC_ISR0) " + " #n              \
	" * 16(%edx), %eax\n\tbsrl %eax, %eax\n\tjz 1f\n\taddl $(32 * " #n     \
	"), %eax\n\tjmp 2f\n1:\tmovl $-1, %eax\n2:\tpushl %esp\n\t"            \
	"pushl %eax\n\tcall lapic_handle_intr\n\taddl $8, %esp\n\t"            \
	"jmp doreti\n\t.size Xapic_isr" #n ", . - Xapic_isr" #n "\n"
__asm__("\t.text\n" ISR_VEC(1) ISR_VEC(2) ISR_VEC(3) ISR_VEC(4) ISR_VEC(5)
	ISR_VEC(6) ISR_VEC(7)
	"\t.p2align 4\n\t.globl Xtimerint\n\t.type Xtimerint, @function\n"
	"Xtimerint:\n\t" APIC_ENTRY_SAVE
	"pushl %esp\n\tcall lapic_handle_timer\n\taddl $4, %esp\n\t"
	"jmp doreti\n\t.size Xtimerint, . - Xtimerint\n"
	// No end of interrupt for a spurious one.
	"\t.p2align 4\n\t.globl Xspuriousint\n\t.type Xspuriousint, @function\n"
	"Xspuriousint:\n\tiret\n\t.size Xspuriousint, . - Xspuriousint\n");
#endif

static const char *lvt_pin_name(uint32_t mode)
{
	switch (mode) {
	case APIC_LVT_DM_SMI:
		return "SMI";
	case APIC_LVT_DM_NMI:
		return "NMI";
	case APIC_LVT_DM_INIT:
		return "INIT";
	case APIC_LVT_DM_EXTINT:
		return "ExtINT";
	}
	return "???";
}

// Checks only the range, so the record returned may belong to an APIC that is not present.
extern "C" struct lapic *lapic_record(u_int apic_id)
{
	return apic_id <= MAX_APIC_ID ? &lapics[apic_id] : nullptr;
}

extern "C" uint32_t lvt_mode(struct lapic *la, u_int pin, uint32_t value)
{
	struct lvt *lvt;

	KASSERT(pin <= LVT_MAX, ("%s: pin %u out of range", __func__, pin));
	if (la->la_lvts[pin].lvt_active)
		lvt = &la->la_lvts[pin];
	else
		lvt = &lvts[pin];

	// Everything outside APIC_LVT_KEEP is rebuilt from the software entry, so old trigger,
	// polarity, mask and mode settings do not linger. The function only computes the word;
	// lapic_setup writes it. With the defaults, LINT0 comes out as a masked, edge-triggered
	// ExtINT.
	value &= APIC_LVT_KEEP;
	if (!lvt->lvt_edgetrigger)
		value |= APIC_LVT_TM;
	if (!lvt->lvt_activehi)
		value |= APIC_LVT_IIPP;
	if (lvt->lvt_masked)
		value |= APIC_LVT_M;
	value |= lvt->lvt_mode;
	switch (lvt->lvt_mode) {
	case APIC_LVT_DM_NMI:
	case APIC_LVT_DM_SMI:
	case APIC_LVT_DM_INIT:
	case APIC_LVT_DM_EXTINT:
		// A level setting is overruled in the result only; the table entry keeps it, so the
		// message returns at the next lapic_setup.
		if (!lvt->lvt_edgetrigger) {
			printf("lapic%u: Forcing LINT%u to edge trigger\n",
			       la->la_id, pin);
			value &= ~APIC_LVT_TM;
		}
		break;
	case APIC_LVT_DM_FIXED:
		value |= lvt->lvt_vector;
		break;
	default:
		panic("bad APIC LVT delivery mode: %#x\n", lvt->lvt_mode);
	}
	return value;
}

extern "C" void apic_register_enumerator(struct apic_enumerator *enumerator)
{
	// Inserted at the head, so the last one registered is probed first and wins a tie in
	// apic_init. The list links the caller's structure itself, which therefore has to stay in
	// place.
	SLIST_INSERT_HEAD(&enumerators, enumerator, apic_next);
}

extern "C" void lapic_enable(void)
{
	uint32_t value = lapic_read(LAPIC_SVR);
	// Focus checking stays on (bit 9 clear).
	value &= ~(APIC_SVR_VECTOR | APIC_SVR_FOCUS);
	value |= APIC_SVR_SWEN | APIC_SPURIOUS_INT;
	lapic_write(LAPIC_SVR, value);
}

extern "C" void lapic_disable(void)
{
	lapic_write(LAPIC_SVR, lapic_read(LAPIC_SVR) & ~APIC_SVR_SWEN);
}

extern "C" int lapic_id(void)
{
	KASSERT(lapic != nullptr, ("local APIC is not mapped"));
	return lapic_read(LAPIC_ID) >> 24;
}

extern "C" void lapic_eoi(void) { lapic_write(LAPIC_EOI, 0); }

// Vector 49 is bit 17 of the second request word, 16 bytes after LAPIC_IRR0.
extern "C" int lapic_intr_pending(u_int vector)
{
	uint32_t irr = lapic_read(LAPIC_IRR0 + (vector / 32) * 16);
	return (irr >> (vector % 32)) & 1;
}

extern "C" void lapic_set_tpr(u_int vector)
{
	uint32_t tpr = lapic_read(LAPIC_TPR) & ~APIC_TPR_PRIO;
	lapic_write(LAPIC_TPR, tpr | (vector & APIC_TPR_PRIO));
}

extern "C" void lapic_init(vm_paddr_t addr)
{
	lapic = (volatile uint32_t *)pmap_mapdev(addr, LAPIC_WINDOW);
	lapic_paddr = addr;
	// The gate has to exist before lapic_enable switches the APIC on with this spurious vector.
	setidt(APIC_SPURIOUS_INT, Xspuriousint, SDT_SYS386IGT, SEL_KPL,
	       GSEL(GCODE_SEL, SEL_KPL));
	lapic_enable();
	// The marks for the system call and the timer are not zero, so the vector allocators pass over
	// a slot that holds one.
	ioint_irqs[IDT_SYSCALL - APIC_IO_INTS] = IRQ_SYSCALL;
	PCPU_SET(apic_id, lapic_id());
	setidt(APIC_TIMER_INT, Xtimerint, SDT_SYS386IGT, SEL_KPL,
	       GSEL(GCODE_SEL, SEL_KPL));
	ioint_irqs[APIC_TIMER_INT - APIC_IO_INTS] = IRQ_TIMER;
}

extern "C" void lapic_create(u_int apic_id, int boot_cpu)
{
	if (apic_id > MAX_APIC_ID) {
		printf("APIC: Ignoring local APIC with ID %d\n", apic_id);
		if (boot_cpu)
			panic("Can't ignore BSP");
		return;
	}
	struct lapic *la = &lapics[apic_id];
	la->la_present = 1;
	la->la_id = apic_id;
	for (int i = 0; i <= LVT_PMC; i++) {
		la->la_lvts[i] = lvts[i];
		// The copy starts inactive: lvt_mode goes on using the shared defaults until lvt_target
		// marks the entry as an override.
		la->la_lvts[i].lvt_active = 0;
	}
}

// Takes a power of two from 1 to 128. For 2, ffs gives 2 and index 1 holds code 0x0; for 128,
// index 7 holds 0xa.
extern "C" void lapic_timer_set_divisor(u_int divisor)
{
	KASSERT(divisor != 0 && (divisor & (divisor - 1)) == 0,
		("lapic: invalid divisor %u", divisor));
	KASSERT(__builtin_ffs(divisor) <= 8, ("lapic: invalid divisor %u", divisor));
	lapic_write(LAPIC_DCR_TIMER, lapic_timer_divisors[__builtin_ffs(divisor) - 1]);
}

// The mode goes in before the count, because writing the initial count starts the countdown. The
// mask bit is left alone, which lets lapic_measure run the timer without taking interrupts.
extern "C" void lapic_timer_oneshot(u_int count)
{
	lapic_write(LAPIC_LVT_TIMER, lapic_read(LAPIC_LVT_TIMER) & ~APIC_LVTT_TM);
	lapic_write(LAPIC_ICR_TIMER, count);
}

extern "C" void lapic_timer_periodic(u_int count)
{
	lapic_write(LAPIC_LVT_TIMER, lapic_read(LAPIC_LVT_TIMER) | APIC_LVTT_TM);
	lapic_write(LAPIC_ICR_TIMER, count);
}

extern "C" void lapic_timer_enable_intr(void)
{
	lapic_write(LAPIC_LVT_TIMER, lapic_read(LAPIC_LVT_TIMER) & ~APIC_LVT_M);
}

// AMD family 0xf parts from revision 0x40000 on may route the C1E state
// through the APIC timer; those bits stop it.
static void amd_c1e_fixup(void)
{
	if (cpu_vendor_id != CPU_VENDOR_AMD || (cpu_id & 0xf00) != 0xf00 ||
	    (cpu_id & 0x0fff0000) < 0x40000)
		return;
	uint64_t v = rdmsr(0xc0010055);
	if (v & ((1u << 27) | (1u << 28)))
		wrmsr(0xc0010055, v & ~(uint64_t)((1u << 27) | (1u << 28)));
}

// Loads the software LVT into the APIC of the CPU that runs it, so each CPU has to make the call
// for itself, after lapic_create has recorded its ID. Interrupts stay off while the registers are
// half set up. A nonzero boot means the first call on this CPU; resume passes 0, so the timer
// counter is not added again.
extern "C" void lapic_setup(int boot)
{
	struct lapic *la = &lapics[lapic_id()];
	KASSERT(la->la_present, ("missing APIC structure"));
	u_int eflags = intr_disable();
	u_int maxlvt = (lapic_read(LAPIC_VERSION) & APIC_VER_MAXLVT) >> MAXLVTSHIFT;

	lapic_set_tpr(0);
	lapic_enable();
	lapic_write(LAPIC_LVT_LINT0, lvt_mode(la, LVT_LINT0, lapic_read(LAPIC_LVT_LINT0)));
	lapic_write(LAPIC_LVT_LINT1, lvt_mode(la, LVT_LINT1, lapic_read(LAPIC_LVT_LINT1)));
	// Not each APIC has this LVT register, so the highest entry reported by the version register
	// is checked first.
	if (maxlvt >= LVT_PMC)
		lapic_write(LAPIC_LVT_PCINT,
			    lvt_mode(la, LVT_PMC, lapic_read(LAPIC_LVT_PCINT)));
	// The default timer entry is masked, so nothing fires until lapic_timer_enable_intr is called.
	lapic_write(LAPIC_LVT_TIMER, lvt_mode(la, LVT_TIMER, lapic_read(LAPIC_LVT_TIMER)));
	if (boot) {
		char buf[INTRNAME_LEN];
		snprintf(buf, sizeof(buf), "cpu%d: timer", PCPU_GET(cpuid));
		intrcnt_add(buf, &la->la_timer_count);
	}
	// CPU 0 has no measured period yet at boot and gets its timer started by lapic_setup_clock. On
	// resume the period is known, so CPU 0 takes this branch too.
	if (!(boot && PCPU_GET(cpuid) == 0)) {
		lapic_timer_set_divisor(lapic_timer_divisor);
		lapic_timer_periodic(lapic_timer_period);
		lapic_timer_enable_intr();
	}
	amd_c1e_fixup();
	intr_restore(eflags);
}

static void lapic_resume(struct pic *)
{
	lapic_setup(0);
}

// The hint decides when it exists; otherwise the running model's
// APIC-use flags must allow it.
#define RE_APIC_USE 0x1
extern "C" int apic_wanted_on(const struct re_info_t *model)
{
	int disabled;

	// Zero means that the hint was found. It then settles the matter both ways: disabled=0 turns
	// the APIC on even for a model whose flags do not allow it.
	if (resource_int_value("apic", 0, "disabled", &disabled) == 0)
		return disabled == 0;
	return model != nullptr && (model->apic_quirk & RE_APIC_USE) != 0;
}

extern "C" int apic_wanted(void)
{
	return apic_wanted_on(this_re);
}

extern "C" void apic_init(void *dummy __unused)
{
	struct apic_enumerator *enumerator;
	int best = 0, retval;

	if (!(cpu_feature & CPUID_APIC) || !apic_wanted())
		return;
	best_enum = nullptr;
	SLIST_FOREACH(enumerator, &enumerators, apic_next) {
		retval = enumerator->apic_probe();
		// A positive result rules an enumerator out; among the rest the highest wins, so 0 beats
		// -10.
		if (retval > 0)
			continue;
		if (best_enum == nullptr || best < retval) {
			best_enum = enumerator;
			best = retval;
		}
	}
	if (best_enum == nullptr) {
		if (bootverbose)
			printf("APIC: Could not find any APICs.\n");
		return;
	}
	if (bootverbose)
		printf("APIC: Using the %s enumerator.\n", best_enum->apic_name);

	// Pentium Pro era parts leave the global enable bit off.
	if (cpu_vendor_id == CPU_VENDOR_INTEL && cpu_class == CPUCLASS_686 &&
	    (cpu_id & 0xff0) == 0x610)
		wrmsr(MSR_APICBASE, rdmsr(MSR_APICBASE) | APICBASE_ENABLED);

	// A failure here or in the local setup is only printed, and best_enum stays set, so
	// apic_setup_io still runs later.
	retval = best_enum->apic_probe_cpus();
	if (retval != 0)
		printf("%s: Failed to probe CPUs: returned %d\n",
		       best_enum->apic_name, retval);
	retval = best_enum->apic_setup_local();
	if (retval != 0)
		printf("%s: Failed to setup the local APIC: returned %d\n",
		       best_enum->apic_name, retval);
}
SYSINIT(apic_init, SI_SUB_CPU, SI_ORDER_FIRST, apic_init, nullptr);

extern "C" void apic_setup_io(void *dummy __unused)
{
	if (best_enum == nullptr)
		return;
	int retval = best_enum->apic_setup_io();
	if (retval != 0)
		printf("%s: Failed to setup I/O APICs: returned %d\n",
		       best_enum->apic_name, retval);
	// LINT changes made through the lapic_set_lvt_ functions reach the hardware here, so those for
	// the boot CPU belong before this call.
	lapic_setup(1);
	// Registered so that lapic_resume can reload the local APIC after a suspend.
	intr_register_pic(&lapic_pic);
	if (bootverbose)
		lapic_dump("BSP");
}
SYSINIT(apic_setup_io, SI_SUB_INTR, SI_ORDER_SECOND, apic_setup_io, nullptr);

// Counts the timer down from the top for 2 s; a counter that reaches 0
// is measured again at twice the divisor.
static u_long lapic_measure(void)
{
	u_long value;

	lapic_timer_divisor = 2;
	do {
		lapic_timer_set_divisor(lapic_timer_divisor);
		lapic_timer_oneshot(APIC_TIMER_MAX_COUNT);
		DELAY(2000000);
		value = APIC_TIMER_MAX_COUNT - lapic_read(LAPIC_CCR_TIMER);
		if (value != APIC_TIMER_MAX_COUNT)
			break;
		lapic_timer_divisor <<= 1;
	} while (lapic_timer_divisor <= 128);
	if (lapic_timer_divisor > 128)
		panic("lapic: Divisor too big");
	// The count covers two seconds. The result is the rate after the divisor, which is what the
	// period in lapic_setup_clock has to be based on.
	value /= 2;
	if (bootverbose)
		printf("lapic: Divisor %lu, Frequency %lu hz\n",
		       lapic_timer_divisor, value);
	return value;
}

// The timer runs faster than hz at low settings: hz 1000 gives 2000 and hz 100 gives 400. The
// statistics rate is kept near 128: 2000 / 128 is 15, and 2000 / 15 is 133. Below 128 the timer
// rate is used as it is, since the inner division would give zero.
extern "C" void lapic_clock_rates(int hz_value, u_long *timer_hz, int *stat, int *prof)
{
	if (hz_value >= 1500)
		*timer_hz = hz_value;
	else if (hz_value >= 750)
		*timer_hz = hz_value * 2;
	else
		*timer_hz = hz_value * 4;
	*stat = *timer_hz < 128 ? (int)*timer_hz : (int)(*timer_hz / (*timer_hz / 128));
	*prof = (int)*timer_hz;
}

// Returns 0 when no local APIC is mapped, and 1 once the timer is running. At 100000000 counts per
// second and hz 1000, the timer rate is 2000 and the period 50000. The divisor needs no setting
// here, as lapic_measure leaves the right one loaded.
extern "C" int lapic_setup_clock(void)
{
	if (lapic == nullptr)
		return 0;
	u_long freq = lapic_measure();
	lapic_clock_rates(hz, &lapic_timer_hz, &stathz, &profhz);
	lapic_timer_period = freq / lapic_timer_hz;
	lapic_timer_periodic(lapic_timer_period);
	lapic_timer_enable_intr();
	return 1;
}

extern "C" void lapic_handle_timer(struct trapframe *frame)
{
	// Acknowledged before the clock work, so the next timer interrupt can be accepted as soon as
	// interrupts are enabled again.
	lapic_eoi();
	struct lapic *la = &lapics[PCPU_GET(apic_id)];
	(*la->la_timer_count)++;
	critical_enter();
	// Adding the wanted rate and taking off the timer rate on overflow spreads the calls evenly
	// without division. With hz 1000 and a timer rate of 2000, the sum reaches 2000 on every
	// second interrupt. One subtraction is enough because lapic_clock_rates picks no clock rate
	// above the timer's.
	la->la_hard_ticks += hz;
	if (la->la_hard_ticks >= lapic_timer_hz) {
		la->la_hard_ticks -= lapic_timer_hz;
		// Only CPU 0 runs the full hardclock; the other CPUs run just the per-process part.
		if (PCPU_GET(cpuid) == 0)
			hardclock(frame);
		else
			hardclock_process(frame);
	}
	la->la_stat_ticks += stathz;
	if (la->la_stat_ticks >= lapic_timer_hz) {
		la->la_stat_ticks -= lapic_timer_hz;
		statclock(frame);
	}
	// The profiling rate equals the timer rate, so this comes due on each interrupt; profprocs
	// then decides whether profclock is called.
	la->la_prof_ticks += profhz;
	if (la->la_prof_ticks >= lapic_timer_hz) {
		la->la_prof_ticks -= lapic_timer_hz;
		if (profprocs != 0)
			profclock(frame);
	}
	critical_exit();
}

// The vector comes from the in-service register through the stub, and -1 means that the stub found
// no bit set in its block. Otherwise ioint_irqs turns the vector back into an IRQ to find its
// source.
extern "C" void lapic_handle_intr(int vector, struct trapframe *frame)
{
	if (vector == -1)
		panic("Couldn't get vector from ISR!");
	struct intsrc *isrc = intr_lookup_source(apic_idt_to_irq(vector));
	intr_execute_handlers(isrc, frame);
}

extern "C" void lapic_dump(const char *str)
{
	printf("cpu%d %s:\n", PCPU_GET(cpuid), str);
	printf("     ID: 0x%08x   VER: 0x%08x LDR: 0x%08x DFR: 0x%08x\n",
	       lapic_read(LAPIC_ID), lapic_read(LAPIC_VERSION),
	       lapic_read(LAPIC_LDR), lapic_read(LAPIC_DFR));
	printf("  lint0: 0x%08x lint1: 0x%08x TPR: 0x%08x SVR: 0x%08x\n",
	       lapic_read(LAPIC_LVT_LINT0), lapic_read(LAPIC_LVT_LINT1),
	       lapic_read(LAPIC_TPR), lapic_read(LAPIC_SVR));
	printf("  timer: 0x%08x therm: 0x%08x err: 0x%08x pcm: 0x%08x\n",
	       lapic_read(LAPIC_LVT_TIMER), lapic_read(LAPIC_LVT_THERMAL),
	       lapic_read(LAPIC_LVT_ERROR), lapic_read(LAPIC_LVT_PCINT));
}

// The entry to change: the defaults (APIC ID 255) or one APIC's.
static struct lvt *lvt_target(u_int apic_id, u_int pin)
{
	if (pin > LVT_MAX)
		return nullptr;
	if (apic_id == APIC_ID_ALL)
		return &lvts[pin];
	if (apic_id > MAX_APIC_ID || !lapics[apic_id].la_present)
		return nullptr;
	// Turns the entry into an override as a side effect of the lookup, even if the caller changes
	// just one field. The other fields keep what lapic_create copied, so a later change to the
	// defaults no longer reaches this entry.
	lapics[apic_id].la_lvts[pin].lvt_active = 1;
	return &lapics[apic_id].la_lvts[pin];
}

static void lvt_print(u_int apic_id)
{
	if (apic_id == APIC_ID_ALL)
		printf("lapic:");
	else
		printf("lapic%u:", apic_id);
}

// Like the other setters here, changes only the table; the register follows at the next
// lapic_setup on that CPU.
extern "C" int lapic_set_lvt_mask(u_int apic_id, u_int pin, u_char masked)
{
	struct lvt *lvt = lvt_target(apic_id, pin);
	if (lvt == nullptr)
		return EINVAL;
	lvt->lvt_masked = masked != 0;
	if (bootverbose) {
		lvt_print(apic_id);
		printf(" LINT%u %s\n", pin, masked ? "masked" : "unmasked");
	}
	return 0;
}

extern "C" int lapic_set_lvt_mode(u_int apic_id, u_int pin, uint32_t mode)
{
	struct lvt *lvt = lvt_target(apic_id, pin);
	if (lvt == nullptr)
		return EINVAL;
	lvt->lvt_mode = mode;
	switch (mode) {
	case APIC_LVT_DM_NMI:
	case APIC_LVT_DM_SMI:
	case APIC_LVT_DM_INIT:
	case APIC_LVT_DM_EXTINT:
		// Choosing a mode also resets trigger, polarity and mask, so calls that set those have to
		// come after this one. ExtINT starts masked, the other three unmasked.
		lvt->lvt_edgetrigger = 1;
		lvt->lvt_activehi = 1;
		lvt->lvt_masked = mode == APIC_LVT_DM_EXTINT;
		break;
	default:
		panic("Unsupported delivery mode: 0x%x\n", mode);
	}
	if (bootverbose) {
		lvt_print(apic_id);
		printf(" Routing %s -> LINT%u\n", lvt_pin_name(mode), pin);
	}
	return 0;
}

extern "C" int lapic_set_lvt_polarity(u_int apic_id, u_int pin, int pol)
{
	// Tested before lvt_target, which would otherwise mark the entry active for a request that is
	// then refused.
	if (pin > LVT_MAX || pol == INTR_POLARITY_CONFORM)
		return EINVAL;
	struct lvt *lvt = lvt_target(apic_id, pin);
	if (lvt == nullptr)
		return EINVAL;
	lvt->lvt_activehi = pol == INTR_POLARITY_HIGH;
	if (bootverbose) {
		lvt_print(apic_id);
		printf(" LINT%u polarity: %s\n", pin,
		       pol == INTR_POLARITY_HIGH ? "high" : "low");
	}
	return 0;
}

extern "C" int lapic_set_lvt_triggermode(u_int apic_id, u_int pin, int trigger)
{
	if (pin > LVT_MAX || trigger == INTR_TRIGGER_CONFORM)
		return EINVAL;
	struct lvt *lvt = lvt_target(apic_id, pin);
	if (lvt == nullptr)
		return EINVAL;
	lvt->lvt_edgetrigger = trigger == INTR_TRIGGER_EDGE;
	if (bootverbose) {
		lvt_print(apic_id);
		printf(" LINT%u trigger: %s\n", pin,
		       trigger == INTR_TRIGGER_EDGE ? "edge" : "level");
	}
	return 0;
}

// Only records the values. The fields are 4 and 2 bits wide, so the ranges are 0 to 15 and 0 to 3.
extern "C" int lapic_set_logical_id(u_int apic_id, u_int cluster, u_int cluster_id)
{
	if (apic_id > MAX_APIC_ID || !lapics[apic_id].la_present)
		return EINVAL;
	lapics[apic_id].la_cluster = cluster;
	lapics[apic_id].la_cluster_id = cluster_id;
	return 0;
}

// No performance-counter interrupt driver in this system.
extern "C" int lapic_enable_pmc(void) { return 0; }
extern "C" void lapic_disable_pmc(void) {}
extern "C" void lapic_reenable_pmc(void) {}

// Takes the lowest free slot, with icu_lock covering both search and claim so that two callers
// cannot get the same one. Slot 1 is returned as vector 49. Running out is fatal here, whereas
// apic_alloc_vectors returns 0.
extern "C" u_int apic_alloc_vector(u_int irq)
{
	KASSERT(irq < NUM_IO_INTS, ("Invalid IRQ %u", irq));
	mtx_lock_spin(&icu_lock);
	for (u_int vector = 0; vector < APIC_NUM_IOINTS; vector++) {
		if (ioint_irqs[vector] != 0)
			continue;
		ioint_irqs[vector] = irq;
		mtx_unlock_spin(&icu_lock);
		return vector + APIC_IO_INTS;
	}
	mtx_unlock_spin(&icu_lock);
	panic("Couldn't find an APIC vector for IRQ %u", irq);
}

extern "C" u_int apic_alloc_vectors(u_int *irqs, u_int count, u_int align)
{
	KASSERT(align != 0 && count != 0, ("%s: bad count or alignment", __func__));
	mtx_lock_spin(&icu_lock);
	u_int first = 0, run = 0;
	for (u_int vector = 0; vector < APIC_NUM_IOINTS; vector++) {
		if (ioint_irqs[vector] != 0) {
			run = 0;
			continue;
		}
		// A run may begin only at a slot that is a multiple of align. With align 4, count 4 and
		// slots 0 and 1 taken, slots 2 and 3 are passed over, the run covers 4 to 7 and the result
		// is vector 52.
		if (run == 0) {
			if (vector % align != 0)
				continue;
			first = vector;
		}
		if (++run < count)
			continue;
		// Nothing is claimed until the whole run is known to be free, so a failed search leaves
		// the table as it was.
		for (u_int i = 0; i < count; i++)
			ioint_irqs[first + i] = irqs[i];
		mtx_unlock_spin(&icu_lock);
		return first + APIC_IO_INTS;
	}
	mtx_unlock_spin(&icu_lock);
	printf("APIC: Couldn't find APIC vectors for %u IRQs\n", count);
	return 0;
}

// Clears the table slot only; the IDT gate is left to apic_disable_vector.
extern "C" void apic_free_vector(u_int vector)
{
	KASSERT(vector >= APIC_IO_INTS && vector < APIC_TIMER_INT,
		("Vector %u is not an I/O vector", vector));
	mtx_lock_spin(&icu_lock);
	ioint_irqs[vector - APIC_IO_INTS] = 0;
	mtx_unlock_spin(&icu_lock);
}

extern "C" void apic_enable_vector(u_int vector)
{
	KASSERT(vector != IDT_SYSCALL_VEC, ("Attempt to overwrite syscall entry"));
	// Vector 49 / 32 selects Xapic_isr1. Block 0 has no stub, since the first 32 vectors are the
	// CPU's exceptions.
	KASSERT(ioint_handlers[vector / 32] != nullptr,
		("No ISR handler for vector %u", vector));
	setidt(vector, ioint_handlers[vector / 32], SDT_SYS386IGT, SEL_KPL,
	       GSEL(GCODE_SEL, SEL_KPL));
}

// Sends the vector to Xrsvd but keeps its ioint_irqs slot, so the vector cannot be handed out
// again until apic_free_vector is called.
extern "C" void apic_disable_vector(u_int vector)
{
	KASSERT(vector != IDT_SYSCALL_VEC, ("Attempt to overwrite syscall entry"));
	setidt(vector, Xrsvd, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
}

// Reads the table without icu_lock. The timer slot is a valid argument and gives IRQ_TIMER; a free
// slot gives 0.
extern "C" u_int apic_idt_to_irq(u_int vector)
{
	KASSERT(vector >= APIC_IO_INTS && vector != IDT_SYSCALL_VEC &&
		    vector <= APIC_TIMER_INT,
		("Vector %u does not map to an IRQ line", vector));
	return ioint_irqs[vector - APIC_IO_INTS];
}

static void dump_mask(const char *prefix, uint32_t v, int base)
{
	if (v == 0)
		return;
	db_printf("%s:", prefix);
	for (int i = 0; i < 32; i++)
		if (v & (1u << i))
			db_printf(" %02x", base + i);
	db_printf("\n");
}

static void dump_words(const char *title, const char *label, u_int reg0)
{
	char prefix[8];

	db_printf("%s\n", title);
	for (int i = 0; i < 8; i++) {
		snprintf(prefix, sizeof(prefix), "%s%d", label, i);
		// The 256 vector bits lie in eight words 16 bytes apart, so bit 17 of word 1 prints as 31,
		// the hexadecimal vector number.
		dump_mask(prefix, lapic_read(reg0 + i * 16), i * 32);
	}
}

// Checks for a mapping first, because the command can be given on a machine where lapic_init never
// ran.
DB_SHOW_COMMAND(lapic, db_show_lapic)
{
	if (lapic == nullptr) {
		db_printf("no local APIC\n");
		return;
	}
	uint32_t v = lapic_read(LAPIC_ID);
	db_printf("lapic ID = %d\n", v >> 24);
	v = lapic_read(LAPIC_VERSION);
	db_printf("version  = %d.%d\n", (v & 0xf0) >> 4, v & 0xf);
	db_printf("max LVT  = %d\n", (v & APIC_VER_MAXLVT) >> MAXLVTSHIFT);
	v = lapic_read(LAPIC_SVR);
	db_printf("SVR      = %02x (%s)\n", v & APIC_SVR_VECTOR,
		  v & APIC_SVR_SWEN ? "enabled" : "disabled");
	db_printf("TPR      = %02x\n", lapic_read(LAPIC_TPR));
	dump_words("In-service Interrupts:", "isr", LAPIC_ISR0);
	dump_words("TMR Interrupts:", "tmr", LAPIC_TMR0);
	dump_words("IRR Interrupts:", "irr", LAPIC_IRR0);
}

DB_SHOW_COMMAND(apic, db_show_apic)
{
	int verbose = 0;
	if (modif != nullptr) {
		if (strcmp(modif, "vv") == 0)
			verbose = 2;
		else if (strcmp(modif, "v") == 0)
			verbose = 1;
	}
	// Goes one past APIC_NUM_IOINTS to take in the array's extra last slot, and stops early when
	// the user quits the pager.
	for (u_int i = 0; i < APIC_NUM_IOINTS + 1 && !db_pager_quit; i++) {
		u_int irq = ioint_irqs[i];
		if (irq == 0 || irq == IRQ_SYSCALL)
			continue;
		db_printf("vec 0x%2x -> ", i + APIC_IO_INTS);
		if (irq == IRQ_TIMER) {
			db_printf("lapic timer\n");
		} else if (irq < NUM_IO_INTS) {
			struct intsrc *isrc = intr_lookup_source(irq);
			// A source that is not registered falls back to the bare IRQ number, even in the
			// verbose forms.
			if (isrc == nullptr || verbose == 0)
				db_printf("IRQ %u\n", irq);
			else
				db_dump_intr_event(isrc->is_event, verbose == 2);
		} else {
			db_printf("IRQ %u ???\n", irq);
		}
	}
}
