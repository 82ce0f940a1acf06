// The FPU: lazy switching between user threads, a first use, exceptions
// turned into SIGFPE codes, and state reads. QEMU's FPU is the oracle:
// what a computation gives when its thread runs alone is what it must give
// when two threads interleave on the FPU.

#include "uexcursion.h"
#include "sys/signal.h"
#include "i386/include/trap.h"
#include "i386/include/specialreg.h"
#include "sys/bus.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "i386/include/md_var.h"
#include "i386/include/segments.h"

extern "C" volatile u_int npx_probe_traps __asm__("npx_probe_traps");

// %esi: {cw at 0, double a at 8, double b at 16, iterations at 24, the
// final FNSAVE at 32}. Fills all eight registers and keeps computing on
// them across system calls that sleep.
__asm__(".text\n"
	"ktest_ux_fpu_loop:\n"
	"	fldcw 0(%esi)\n"
	"	fldl 8(%esi)\n"
	"	fldl 16(%esi)\n"
	"	fldpi\n"
	"	fldl2e\n"
	"	fldln2\n"
	"	fldlg2\n"
	"	fld1\n"
	"	fldl 8(%esi)\n"
	"	movl 24(%esi), %edi\n"
	"1:	fmul %st(6), %st\n"
	"	fadd %st(7), %st\n"
	"	fxch %st(5)\n"
	"	fmul %st(6), %st\n"
	"	fxch %st(5)\n"
	"	movl $1, %eax\n"
	"	int $0x80\n"
	"	decl %edi\n"
	"	jnz 1b\n"
	"	fnsave 32(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_loop_end:\n"
	// A state read before any FPU use, then the first use.
	"ktest_ux_fpu_first:\n"
	"	movl $4, %eax\n"
	"	int $0x80\n"
	"	fnstcw 0(%esi)\n"
	"	fnstsw 2(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_first_end:\n"
	// A state read while the thread computes: it must go on with its
	// registers and control word.
	"ktest_ux_fpu_keep:\n"
	"	fldcw 0(%esi)\n"
	"	fldpi\n"
	"	fld1\n"
	"	movl $4, %eax\n"
	"	int $0x80\n"
	"	fnstcw 4(%esi)\n"
	"	fnsave 32(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_keep_end:\n"
	// 1/0 with the control word at 0.
	"ktest_ux_fpu_div0:\n"
	"	fldcw 0(%esi)\n"
	"	fldz\n"
	"	fld1\n"
	"	fdiv %st(1), %st\n"
	"	fwait\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_div0_end:\n"
	// The environment a push onto a full register stack leaves
	// (invalid operation with the stack-fault bit, unmasked), loaded
	// from 32: QEMU's x87 does not detect the overflow itself.
	"ktest_ux_fpu_stkovf:\n"
	"	fldcw 0(%esi)\n"
	"	fldenv 32(%esi)\n"
	"	fwait\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_stkovf_end:\n"
	// A pending exception the FPU reports through IRQ 13 while the
	// thread is in a system call.
	"ktest_ux_fpu_irq13:\n"
	"	fldcw 0(%esi)\n"
	"	fldz\n"
	"	fld1\n"
	"	fdiv %st(1), %st\n"
	"	movl $5, %eax\n"
	"	int $0x80\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_irq13_end:\n"
	// State set before the first use, then while the thread owns the FPU.
	"ktest_ux_fpu_set:\n"
	"	movl $6, %eax\n"
	"	int $0x80\n"
	"	fnstcw 0(%esi)\n"
	"	movl $6, %eax\n"
	"	int $0x80\n"
	"	fnstcw 2(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	"ktest_ux_fpu_set_end:\n");
extern "C" char ktest_ux_fpu_loop[], ktest_ux_fpu_loop_end[];
extern "C" char ktest_ux_fpu_first[], ktest_ux_fpu_first_end[];
extern "C" char ktest_ux_fpu_keep[], ktest_ux_fpu_keep_end[];
extern "C" char ktest_ux_fpu_div0[], ktest_ux_fpu_div0_end[];
extern "C" char ktest_ux_fpu_stkovf[], ktest_ux_fpu_stkovf_end[];
extern "C" char ktest_ux_fpu_irq13[], ktest_ux_fpu_irq13_end[];
extern "C" char ktest_ux_fpu_set[], ktest_ux_fpu_set_end[];

struct fpu_job {
	uint16_t cw;
	uint64_t a, b; // IEEE doubles
};
static const fpu_job jobs[2] = {
    {0x027f, 0x3ff199999999999aull, 0x3fe6666666666666ull}, // 53-bit, nearest: 1.1, 0.7
    {0x0f7f, 0x3fd3333333333333ull, 0x3ff4cccccccccccdull}, // 64-bit, chop: 0.3, 1.3
};
#define FPU_ITERATIONS 12

static void set_job(int slot, const fpu_job &j)
{
	char *d = ux::data(slot);
	memset(d, 0, 256);
	memcpy(d + 0, &j.cw, 2);
	memcpy(d + 8, &j.a, 8);
	memcpy(d + 16, &j.b, 8);
	int n = FPU_ITERATIONS;
	memcpy(d + 24, &n, 4);
}

KTEST(npx_switching_keeps_state)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	u_int eip = ux::load_code(ktest_ux_fpu_loop, ktest_ux_fpu_loop_end, 0);
	static ux::excursion x[2];
	static struct save87 alone[2];
	// Each job alone, without sleeping: the expected state.
	for (int i = 0; i < 2; i++) {
		set_job(0, jobs[i]);
		ux::prepare(&x[0], 0, eip);
		KT_REQUIRE(ux::run(1));
		KT_CHECK_EQ(x[0].signo, 0);
		memcpy(&alone[i], ux::data(0) + 32, sizeof(alone[i]));
	}
	// Different precisions and roundings give different results.
	KT_CHECK(memcmp(alone[0].sv_ac, alone[1].sv_ac, 80) != 0);

	// Both at once, sleeping a tick in every round: the FPU goes from one
	// to the other and back.
	for (int i = 0; i < 2; i++) {
		set_job(i, jobs[i]);
		ux::prepare(&x[i], i, eip);
		x[i].sleep = true;
	}
	KT_REQUIRE(ux::run(2));
	for (int i = 0; i < 2; i++) {
		KT_CHECK_EQ(x[i].signo, 0);
		KT_CHECK_EQ(x[i].sleeps, FPU_ITERATIONS);
		// Each sleep took the FPU away from the thread.
		KT_CHECK_EQ(x[i].switches_lost_fpu, FPU_ITERATIONS);
		auto *got = (struct save87 *)(ux::data(i) + 32);
		KT_CHECK_EQ(got->sv_cw & 0xffff, jobs[i].cw);
		KT_CHECK_EQ(got->sv_sw & 0xffff, alone[i].sv_sw & 0xffff);
		KT_CHECK_EQ(got->sv_tw & 0xffff, alone[i].sv_tw & 0xffff);
		KT_CHECK(memcmp(got->sv_ac, alone[i].sv_ac, 80) == 0);
	}
}

// A thread that never used the FPU reads the clean state and does not
// become an owner; its first FPU instruction starts it at 0x127f.
KTEST(npx_clean_and_first_use)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	KT_CHECK(npx_cleanstate_ready);
	static union savefpu area;
	memset(&area, 0xa5, sizeof(area));
	KT_REQUIRE((curthread->td_pcb->pcb_flags & PCB_NPXINITDONE) == 0);
	KT_CHECK_EQ(npxgetregs(curthread, &area), NPX_OWNED_NONE);
	KT_CHECK(memcmp(&area, &npx_cleanstate, sizeof(area)) == 0);
	auto *sv = (struct save87 *)&area;
	KT_CHECK_EQ(sv->sv_cw & 0xffff, NPX_DEFAULT_CW);
	KT_CHECK_EQ(sv->sv_sw & 0xffff, 0);
	KT_CHECK_EQ(sv->sv_tw & 0xffff, 0xffff); // every register empty
	KT_CHECK(PCPU_GET(fpcurthread) != curthread);
	KT_CHECK_EQ(npxformat(), NPX_FORMAT_387);

	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_fpu_first, ktest_ux_fpu_first_end, 0x200);
	memset(ux::data(0), 0, 64);
	ux::prepare(&x, 0, eip);
	KT_REQUIRE(ux::run(1));
	KT_CHECK_EQ(x.signo, 0);
	KT_CHECK_EQ(x.fpu_owned, NPX_OWNED_NONE);
	KT_CHECK(memcmp(&x.regs, &npx_cleanstate, sizeof(x.regs)) == 0);
	uint16_t cw, sw;
	memcpy(&cw, ux::data(0), 2);
	memcpy(&sw, ux::data(0) + 2, 2);
	KT_CHECK_EQ(cw, NPX_DEFAULT_CW);
	KT_CHECK_EQ(sw, 0);
	KT_CHECK(x.pcb_flags_at_end & PCB_NPXINITDONE);
	KT_CHECK(x.owner_at_end);
}

// Reading the state of a thread that owns the FPU leaves the thread its
// registers and control word.
KTEST(npx_read_keeps_live_state)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_fpu_keep, ktest_ux_fpu_keep_end, 0x300);
	memset(ux::data(0), 0, 256);
	const uint16_t cw = 0x0f7f;
	memcpy(ux::data(0), &cw, 2);
	ux::prepare(&x, 0, eip);
	KT_REQUIRE(ux::run(1));
	KT_CHECK_EQ(x.signo, 0);
	KT_CHECK(x.fpu_owned == NPX_OWNED_FPU || x.fpu_owned == NPX_OWNED_PCB);
	auto *read = (struct save87 *)&x.regs;
	auto *after = (struct save87 *)(ux::data(0) + 32);
	uint16_t cw_after;
	memcpy(&cw_after, ux::data(0) + 4, 2);
	KT_CHECK_EQ(read->sv_cw & 0xffff, cw);
	KT_CHECK_EQ(cw_after, cw);
	KT_CHECK_EQ(after->sv_tw & 0xffff, read->sv_tw & 0xffff);
	KT_CHECK_EQ(after->sv_tw & 0xffff, 0x0fff); // two registers in use
	KT_CHECK(memcmp(after->sv_ac, read->sv_ac, 20) == 0);
}

// Unmasked exceptions reach the thread as SIGFPE with fpetable's code.
static uint16_t sw_at_end;
KTEST(npx_exception_codes)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	static const struct {
		const char *start, *end;
		uint16_t cw, sw; // sw: the status the loaded environment holds
		u_long code;
	} cases[] = {
	    {ktest_ux_fpu_div0, ktest_ux_fpu_div0_end, 0x127b, 0, 3},        // divide by zero
	    {ktest_ux_fpu_stkovf, ktest_ux_fpu_stkovf_end, 0x127e, 0x00c1, 8}, // stack overflow
	    {ktest_ux_fpu_stkovf, ktest_ux_fpu_stkovf_end, 0x127e, 0x0081, 7}, // invalid operation
	    // A masked invalid operation beside an unmasked divide by zero:
	    // only unmasked exceptions choose the code.
	    {ktest_ux_fpu_stkovf, ktest_ux_fpu_stkovf_end, 0x127b, 0x0085, 3},
	};
	static ux::excursion x;
	for (auto &c : cases) {
		u_int eip = ux::load_code(c.start, c.end, 0x400);
		memset(ux::data(0), 0, 64);
		memcpy(ux::data(0), &c.cw, 2);
		// {control, status, tags: all empty}
		const uint32_t env[7] = {c.cw, c.sw, 0xffff, 0, 0, 0, 0};
		memcpy(ux::data(0) + 32, env, sizeof(env));
		ux::prepare(&x, 0, eip);
		// The trap cleared the exception it reported.
		x.at_end = [](ux::excursion *, struct thread *td) {
			sw_at_end = 0xffff;
			if (PCPU_GET(fpcurthread) == td && (rcr0() & CR0_TS) == 0)
				__asm__ __volatile__("fnstsw %0" : "=m"(sw_at_end));
		};
		KT_REQUIRE(ux::run(1));
		KT_CHECK_EQ(sw_at_end & 0x80, 0);
		KT_CHECK_EQ(x.signo, SIGFPE);
		KT_CHECK_EQ(x.code, c.code);
		KT_CHECK_EQ(x.last.tf_trapno, T_ARITHTRAP);
		// Reported at the fwait, just before the closing call.
		KT_CHECK_EQ((u_int)x.last.tf_eip, eip + (c.end - c.start) - 10);
	}
}

// The code table: one case per rule, and the stack-fault variants.
KTEST(npx_fpetable)
{
	static const struct {
		int index;
		signed char code;
	} cases[] = {
	    {0x00, 0}, {0x01, 7}, {0x41, 8}, {0x04, 3}, {0x44, 3}, {0x02, 5},
	    {0x08, 4}, {0x10, 5}, {0x20, 6}, {0x40, 8}, {0x3f, 7}, {0x3e, 3},
	    {0x3a, 5}, {0x38, 4}, {0x30, 5},
	    // The last entries: every exception at once, with the stack
	    // fault, and without invalid operation.
	    {0x7f, 8}, {0x7e, 3}, {0x7c, 3}, {0x60, 6},
	};
	for (auto &c : cases)
		KT_CHECK_EQ(fpetable[c.index], c.code);
}

// The device attached and answers through hw.floatingpoint.
KTEST(npx_device)
{
	device_t dev = devclass_get_device(devclass_find("npx"), 0);
	KT_REQUIRE(dev != nullptr);
	KT_CHECK(device_is_attached(dev));
	KT_CHECK_STREQ(device_get_desc(dev), "math processor");
	KT_CHECK_EQ(hw_float, 1);
	KT_CHECK_EQ(npx_ex16, 1);
	KT_CHECK_EQ(npx_irq13, 0);
	int v = -1;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "hw.floatingpoint", &v, &len,
					nullptr, 0, nullptr, 0),
		    0);
	KT_CHECK_EQ(v, 1);
	// Nobody owns the FPU while this kernel thread runs, and TS is set.
	KT_CHECK(PCPU_GET(fpcurthread) != curthread);
	KT_CHECK(rcr0() & CR0_TS);
	// Without the CPUID bit the probe found it by hand: its 1/0 trapped
	// through the probe's gate 16, which is the FPU error stub again.
	const char *probed = getenv("ktest.npx_probe");
	KT_CHECK_EQ((cpu_feature & CPUID_FPU) == 0, probed != nullptr);
	if (probed != nullptr) {
		KT_CHECK(!device_is_quiet(dev));
		KT_CHECK(npx_probe_traps > 0);
		// Errors through exception 16: the probe gave back the
		// coprocessor's ports and IRQ 13.
		int rid = 0;
		struct resource *r = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0xf0,
							0xff, 16, RF_ACTIVE);
		KT_CHECK(r != nullptr);
		if (r != nullptr)
			bus_release_resource(dev, SYS_RES_IOPORT, rid, r);
		rid = 0;
		r = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 13, 13, 1, RF_ACTIVE);
		KT_CHECK(r != nullptr);
		if (r != nullptr)
			bus_release_resource(dev, SYS_RES_IRQ, rid, r);
	}
	struct gate_descriptor *gd = &idt[IDT_MF];
	KT_CHECK_EQ((u_int)((gd->gd_hioffset << 16) | gd->gd_looffset), (u_int)(uintptr_t)Xfpu);
}

// The legacy wiring: IRQ 13 marks the owner, and the signal comes at its
// next return to user mode, with the code of the pending exception.
KTEST(npx_irq13_delivery)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_fpu_irq13, ktest_ux_fpu_irq13_end, 0x500);
	memset(ux::data(0), 0, 64);
	const uint16_t cw = 0x127b; // divide by zero unmasked
	memcpy(ux::data(0), &cw, 2);
	ux::prepare(&x, 0, eip);
	KT_REQUIRE(ux::run(1));
	KT_REQUIRE(x.owner_at_irq13);
	KT_CHECK_EQ(x.signo, SIGFPE);
	KT_CHECK_EQ(x.code, 3);
	KT_CHECK_EQ(x.pcb_flags_at_end & PCB_NPXTRAP, 0);
	// Delivered on the way back from the call, before the next one.
	KT_CHECK_EQ((u_int)x.last.tf_eip, eip + (ktest_ux_fpu_irq13_end - ktest_ux_fpu_irq13) - 9);
}

// npxsetregs: into the pcb of a thread that has not used the FPU yet (its
// first instruction loads it), and into the live FPU of the owner.
KTEST(npx_setregs)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_fpu_set, ktest_ux_fpu_set_end, 0x580);
	memset(ux::data(0), 0, 64);
	ux::prepare(&x, 0, eip);
	memcpy(&x.regs, &npx_cleanstate, sizeof(x.regs));
	((struct save87 *)&x.regs)->sv_cw = 0x0e7f;
	KT_REQUIRE(ux::run(1));
	KT_CHECK_EQ(x.signo, 0);
	uint16_t cw[2];
	memcpy(cw, ux::data(0), 4);
	KT_CHECK_EQ(cw[0], 0x0e7f);
	KT_CHECK_EQ(cw[1], 0x0a7f);
	KT_CHECK(x.pcb_flags_at_end & PCB_NPXINITDONE);
}

// Without an FPU the device-not-available trap is declined: the thread
// gets SIGFPE with the no-FPU code, machine contexts carry the no-FPU
// format and a state read hands out the clean state without an owner.
KTEST(npx_absent_declines)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	KT_REQUIRE(PCPU_GET(fpcurthread) == nullptr);
	static ux::excursion x;
	u_int eip = ux::load_code(ktest_ux_fpu_div0, ktest_ux_fpu_div0_end, 0x600);
	memset(ux::data(0), 0, 64);
	const uint16_t cw = 0x127f;
	memcpy(ux::data(0), &cw, 2);
	ux::prepare(&x, 0, eip);
	npx_exists = 0;
	KT_CHECK_EQ(npxdna(), 0);
	KT_CHECK_EQ(npxformat(), NPX_FORMAT_NONE);
	static union savefpu area;
	KT_CHECK_EQ(npxgetregs(curthread, &area), NPX_OWNED_NONE);
	bool ran = ux::run(1);
	npx_exists = 1;
	KT_REQUIRE(ran);
	KT_CHECK_EQ(x.signo, SIGFPE);
	KT_CHECK_EQ(x.code, (u_long)FPE_FPU_NP_TRAP);
	// Stopped at its first FPU instruction.
	KT_CHECK_EQ((u_int)x.last.tf_eip, eip);
	KT_CHECK(!x.owner_at_end);
	KT_CHECK(PCPU_GET(fpcurthread) == nullptr);
}

// A first use loads an initialised FPU whatever a dropped owner left in
// it; a device-not-available trap taken by the owner itself (TS set while
// it owns the FPU) only clears TS: the live registers stay as they are.
KTEST(npx_first_use_and_the_owners_own_trap)
{
	if (!npx_exists)
		KT_SKIP("no FPU");
	struct thread *td = curthread;
	u_int saved_flags = td->td_pcb->pcb_flags;
	KT_REQUIRE(PCPU_GET(fpcurthread) == nullptr);
	register_t s = intr_disable();
	td->td_pcb->pcb_flags &= ~PCB_NPXINITDONE; // a fresh FPU, not a saved one
	// Registers left in the FPU by a dropped owner: the first use
	// starts from an initialised FPU all the same.
	__asm__ __volatile__("clts");
	__asm__ __volatile__("fld1\n\tfldpi" : : : "memory");
	npxdrop();
	int first = npxdna();
	bool owner = PCPU_GET(fpcurthread) == td;
	bool ts_first = (rcr0() & CR0_TS) != 0;
	bool init_first = (td->td_pcb->pcb_flags & PCB_NPXINITDONE) != 0;
	uint16_t env_first[14] = {};
	if (!ts_first)
		__asm__ __volatile__("fnstenv %0\n\tfldenv %0" : "=m"(env_first) : : "memory");
	const u_short cw_set = 0x0e7f;
	__asm__ __volatile__("fldcw %0" : : "m"(cw_set));
	load_cr0(rcr0() | CR0_TS);
	int again = npxdna();
	bool ts_after = (rcr0() & CR0_TS) != 0;
	bool still_owner = PCPU_GET(fpcurthread) == td;
	u_short cw_after = 0;
	if (!ts_after)
		__asm__ __volatile__("fnstcw %0" : "=m"(cw_after));
	npxdrop();
	td->td_pcb->pcb_flags = saved_flags;
	intr_restore(s);
	KT_CHECK_EQ(first, 1);
	KT_CHECK(owner);
	KT_CHECK(!ts_first);
	KT_CHECK(init_first);
	KT_CHECK_EQ(env_first[0], NPX_DEFAULT_CW);
	KT_CHECK_EQ(env_first[2], 0);       // status
	KT_CHECK_EQ(env_first[4], 0xffff);  // every register empty
	KT_CHECK_EQ(again, 1);
	KT_CHECK(!ts_after);
	KT_CHECK(still_owner);
	KT_CHECK_EQ(cw_after, cw_set);
	KT_CHECK(PCPU_GET(fpcurthread) == nullptr);
	KT_CHECK(rcr0() & CR0_TS);
}
