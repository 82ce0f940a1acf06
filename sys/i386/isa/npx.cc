// The x87 FPU. Its registers are switched lazily: at most one thread owns
// the live state (fpcurthread), CR0.TS is set whenever the owner is not the
// running thread, and another thread's first FPU instruction traps into
// npxdna, which loads that thread's state. The owner's state goes to its
// pcb only when it loses ownership (a switch, a vm86 BIOS call, fork, or a
// read of its state). Saves use FNSAVE and restores FRSTOR: the 387 layout
// at the start of the 512-byte area.
//
// The kernel is built without FPU code generation; the inline assembly
// here is the only FPU code it has.
//
// One change from the old behaviour: reading the live state of the owner
// (npxgetregs) reloads the FPU after FNSAVE, which reinitialises it, so the
// thread keeps its registers and control word instead of silently starting
// over from a fresh FPU on its next FPU instruction.

#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "isa/isavar.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/npx.h"
#include "i386/include/pcb.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"

// The FPU's own instructions.
static inline void fnclex(void) { __asm__ __volatile__("fnclex"); }
static inline void fninit(void) { __asm__ __volatile__("fninit"); }
static inline void fldcw(u_short cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }
static inline void fnstcw(u_short *cw) { __asm__ __volatile__("fnstcw %0" : "=m"(*cw)); }
static inline void fnstsw(u_short *sw) { __asm__ __volatile__("fnstsw %0" : "=m"(*sw)); }
static inline void fnsave(union savefpu *a)
{
	__asm__ __volatile__("fnsave %0" : "=m"(*a) : : "memory");
}
static inline void frstor(const union savefpu *a)
{
	__asm__ __volatile__("frstor %0" : : "m"(*a) : "memory");
}
static inline void fp_divide_by_0(void)
{
	__asm__ __volatile__("fldz; fld1; fdiv %%st, %%st(1); fnop" : : : "memory");
}
static inline void start_emulating(void) { load_cr0(rcr0() | CR0_TS); }
static inline void stop_emulating(void) { __asm__ __volatile__("clts"); }

extern "C" {
u_char npx_exists;
u_char npx_ex16;
u_char npx_irq13;
int hw_float;
union savefpu npx_cleanstate;
u_char npx_cleanstate_ready;
}

SYSCTL_INT(_hw, OID_AUTO, floatingpoint, CTLFLAG_RD, &hw_float, 0,
	   "Floatingpoint instructions executed in hardware");

// The SIGFPE code of an exception state: index = the status word's
// exception bits not masked by the control word, plus the stack-fault bit.
static constexpr signed char fpe_code(int i)
{
	if (i == 0)
		return 0;
	if (i & 0x01)                  // invalid operation
		return (i & 0x40) ? 8 : 7;
	if (i & 0x04)                  // divide by zero
		return 3;
	if (i & 0x02)                  // denormal
		return 5;
	if (i & 0x08)                  // overflow
		return 4;
	if (i & 0x10)                  // underflow
		return 5;
	if (i & 0x20)                  // precision
		return 6;
	return 8;                      // stack fault alone
}

namespace {
struct fpe_image {
	signed char e[128];
};
constexpr fpe_image build_fpetable()
{
	fpe_image t{};
	for (int i = 0; i < 128; i++)
		t.e[i] = fpe_code(i);
	return t;
}
} // namespace

extern "C" {
extern constinit const fpe_image fpetable_image;
constinit const fpe_image fpetable_image = build_fpetable();
extern const signed char fpetable[128] __attribute__((alias("fpetable_image")));
}
static_assert(sizeof(fpe_image) == 128);
static_assert(build_fpetable().e[0x04] == 3 && build_fpetable().e[0x41] == 8 &&
	      build_fpetable().e[0x40] == 8 && build_fpetable().e[0x01] == 7);

static int npxdna_spurious;
static u_long npx_intrs;
static volatile u_int npx_traps_while_probing;

// The probe's stand-in for exception 16: count, clear, go on.
__asm__(".text\n"
	"	.p2align 4\n"
	"npx_probetrap:\n"
	"	lock incl npx_probe_traps\n"
	"	fnclex\n"
	"	iret\n");
extern "C" {
void npx_probetrap(void);
volatile u_int npx_probe_traps __asm__("npx_probe_traps");
}

extern "C" void fpusave(union savefpu *addr) { fnsave(addr); }
extern "C" void fpurstor(union savefpu *addr) { frstor(addr); }

extern "C" int npxdna(void)
{
	if (!npx_exists)
		return 0;
	struct thread *td = curthread;
	struct thread *owner = PCPU_GET(fpcurthread);
	if (owner == td) {
		printf("npxdna: fpcurthread == curthread %d times\n",
		       ++npxdna_spurious);
		stop_emulating();
		return 1;
	}
	if (owner != nullptr) {
		printf("npxdna: fpcurthread = %p (%d), curthread = %p (%d)\n",
		       owner, owner->td_proc != nullptr ? owner->td_proc->p_pid : -1,
		       td, td->td_proc != nullptr ? td->td_proc->p_pid : -1);
		panic("npxdna");
	}
	u_int s = intr_disable();
	stop_emulating();
	PCPU_SET(fpcurthread, td);
	struct pcb *pcb = td->td_pcb;
	if ((pcb->pcb_flags & PCB_NPXINITDONE) == 0) {
		fninit();
		fldcw(NPX_DEFAULT_CW);
		pcb->pcb_flags |= PCB_NPXINITDONE;
	} else {
		frstor(&pcb->pcb_save);
	}
	intr_restore(s);
	return 1;
}

extern "C" int npxtrap(void)
{
	if (!npx_exists) {
		printf("npxtrap: fpcurthread = %p, curthread = %p, npx_exists = %d\n",
		       PCPU_GET(fpcurthread), curthread, npx_exists);
		panic("npxtrap from nowhere");
	}
	u_short control, status;
	u_int s = intr_disable();
	struct thread *td = curthread;
	if (PCPU_GET(fpcurthread) != td) {
		auto *sv = (struct save87 *)&td->td_pcb->pcb_save;
		control = (u_short)sv->sv_cw;
		status = (u_short)sv->sv_sw;
	} else {
		fnstcw(&control);
		fnstsw(&status);
		fnclex();
	}
	intr_restore(s);
	return fpetable[status & ((~control & 0x3f) | 0x40)];
}

// Callers hold interrupts off: ownership changes as one step.
extern "C" void npxsave(union savefpu *addr)
{
	stop_emulating();
	fnsave(addr);
	start_emulating();
	PCPU_SET(fpcurthread, nullptr);
}

extern "C" void npxdrop(void)
{
	struct thread *td = PCPU_GET(fpcurthread);
	if (td != nullptr) {
		// Pending unmasked exceptions would trap in the next FRSTOR.
		stop_emulating();
		fnclex();
		td->td_pcb->pcb_flags &= ~PCB_NPXINITDONE;
	}
	PCPU_SET(fpcurthread, nullptr);
	start_emulating();
}

extern "C" int npxgetregs(struct thread *td, void *addr)
{
	auto *area = (union savefpu *)addr;
	if (!npx_exists || (td->td_pcb->pcb_flags & PCB_NPXINITDONE) == 0) {
		if (npx_cleanstate_ready)
			memcpy(area, &npx_cleanstate, sizeof(*area));
		else
			memset(area, 0, sizeof(*area));
		return NPX_OWNED_NONE;
	}
	u_int s = intr_disable();
	if (td == PCPU_GET(fpcurthread)) {
		fnsave(area);
		frstor(area); // FNSAVE reinitialised the FPU: give it back
		intr_restore(s);
		return NPX_OWNED_FPU;
	}
	intr_restore(s);
	memcpy(area, &td->td_pcb->pcb_save, sizeof(*area));
	return NPX_OWNED_PCB;
}

extern "C" void npxsetregs(struct thread *td, void *addr)
{
	auto *area = (union savefpu *)addr;
	u_int s = intr_disable();
	if (npx_exists && td == PCPU_GET(fpcurthread)) {
		fnclex();
		frstor(area);
		intr_restore(s);
	} else {
		intr_restore(s);
		memcpy(&td->td_pcb->pcb_save, area, sizeof(*area));
	}
	td->td_pcb->pcb_flags |= PCB_NPXINITDONE;
}

extern "C" int npxformat(void)
{
	return npx_exists ? NPX_FORMAT_387 : NPX_FORMAT_NONE;
}

extern "C" void npxinit(u_short control)
{
	static union savefpu dummy;

	if (!npx_exists)
		return;
	u_int s = intr_disable();
	npxsave(&dummy);
	stop_emulating();
	fldcw(control);
	start_emulating();
	intr_restore(s);
}

// IRQ 13: an FPU error on the legacy wiring. The signal is posted in
// thread context, from ast.
extern "C" void npx_intr(void *arg __unused)
{
	npx_intrs++;
	outb(0xf0, 0); // clear the coprocessor's busy latch
	struct thread *td = PCPU_GET(fpcurthread);
	if (td != nullptr) {
		td->td_pcb->pcb_flags |= PCB_NPXTRAP;
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_ASTPENDING;
		mtx_unlock_spin(&sched_lock);
	}
}

// The device: "npx" below the root-level bus, and the ISA node PNP0C04.

static void npx_identify(driver_t *, device_t parent)
{
	if (device_find_child(parent, "npx", 0) != nullptr)
		return;
	if (BUS_ADD_CHILD(parent, 0, "npx", 0) == nullptr)
		panic("npx_identify");
}

static int npx_probe(device_t dev)
{
	device_set_desc(dev, "math processor");
	if (cpu_feature & CPUID_FPU) {
		hw_float = npx_exists = 1;
		npx_ex16 = 1;
		device_quiet(dev);
		return 0;
	}

	struct gate_descriptor save_idt_npxtrap = idt[IDT_MF];
	setidt(IDT_MF, npx_probetrap, SDT_SYS386TGT, SEL_KPL,
	       GSEL(GCODE_SEL, SEL_KPL));
	int ioport_rid = 0;
	struct resource *ioport_res = bus_alloc_resource(
	    dev, SYS_RES_IOPORT, &ioport_rid, 0xf0, 0xff, 16, RF_ACTIVE);
	if (ioport_res == nullptr)
		panic("npx: can't get ports");
	int irq_num;
	if (resource_int_value("npx", 0, "irq", &irq_num) != 0)
		irq_num = 13;
	int irq_rid = 0;
	void *irq_cookie = nullptr;
	struct resource *irq_res = bus_alloc_resource(
	    dev, SYS_RES_IRQ, &irq_rid, irq_num, irq_num, 1, RF_ACTIVE);
	if (irq_res != nullptr &&
	    bus_setup_intr(dev, irq_res, INTR_TYPE_MISC | INTR_FAST, npx_intr,
			   nullptr, &irq_cookie) != 0)
		panic("npx: can't create intr");

	outb(0xf1, 0); // reset the coprocessor
	outb(0xf0, 0); // and its busy latch
	stop_emulating();
	fninit();
	DELAY(1000);

	npx_probe_traps = 0;
	npx_traps_while_probing = 0;
	u_short status = 0x5a5a, control = 0x5a5a;
	fnstsw(&status);
	if ((status & 0xb8ff) == 0) {
		fnstcw(&control);
		if ((control & 0x1f3f) == 0x033f) {
			hw_float = npx_exists = 1;
			fldcw(control & ~0x4); // unmask divide by zero
			fp_divide_by_0();
			DELAY(1000);
			npx_traps_while_probing = npx_probe_traps;
			if (npx_traps_while_probing != 0) {
				fnclex();
				npx_ex16 = 1;
			} else if (npx_intrs != 0) {
				npx_irq13 = 1;
				idt[IDT_MF] = save_idt_npxtrap;
				start_emulating();
				return 0;
			}
		}
	}
	start_emulating();
	idt[IDT_MF] = save_idt_npxtrap;
	if (irq_res != nullptr) {
		if (irq_cookie != nullptr)
			bus_teardown_intr(dev, irq_res, irq_cookie);
		bus_release_resource(dev, SYS_RES_IRQ, irq_rid, irq_res);
	}
	bus_release_resource(dev, SYS_RES_IOPORT, ioport_rid, ioport_res);
	return 0;
}

static int npx_attach(device_t dev)
{
	if (npx_irq13)
		device_printf(dev, "IRQ 13 interface\n");
	else if (!npx_ex16)
		device_printf(dev, "WARNING: no FPU!\n");
	else if (!device_is_quiet(dev) || bootverbose)
		device_printf(dev, "INT 16 interface\n");
	npxinit(NPX_DEFAULT_CW);
	if (npx_exists && !npx_cleanstate_ready) {
		u_int s = intr_disable();
		stop_emulating();
		fnsave(&npx_cleanstate);
		start_emulating();
		npx_cleanstate_ready = 1;
		intr_restore(s);
	}
	return 0;
}

static kobj_method_t npx_methods[] = {
    KOBJMETHOD(device_identify, npx_identify),
    KOBJMETHOD(device_probe, npx_probe),
    KOBJMETHOD(device_attach, npx_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};

static struct kobj_class npx_driver = {"npx", npx_methods, 1, nullptr, 0,
				       nullptr};
static devclass_t npx_devclass;

DRIVER_MODULE(npx, nexus, npx_driver, npx_devclass, nullptr, nullptr);

static struct isa_pnp_id npxisa_ids[] = {
    {isa_pnp_eisaid("PNP0C04"), "Legacy ISA coprocessor support"},
    {0, nullptr},
};
static_assert(isa_pnp_eisaid("PNP0C04") == 0x040cd041);

static int npxisa_probe(device_t dev)
{
	int result = ISA_PNP_PROBE(device_get_parent(dev), dev, npxisa_ids);
	if (result == 0)
		device_quiet(dev);
	return result;
}

static int npxisa_attach(device_t dev __unused)
{
	return 0;
}

static kobj_method_t npxisa_methods[] = {
    KOBJMETHOD(device_probe, npxisa_probe),
    KOBJMETHOD(device_attach, npxisa_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};

static struct kobj_class npxisa_driver = {"npxisa", npxisa_methods, 1,
					  nullptr, 0, nullptr};
static devclass_t npxisa_devclass;

DRIVER_MODULE(npxisa, isa, npxisa_driver, npxisa_devclass, nullptr, nullptr);
DRIVER_MODULE(npxisa, acpi, npxisa_driver, npxisa_devclass, nullptr, nullptr);
