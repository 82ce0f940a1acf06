// Trap classification and system-call dispatch on the host:
// trap() and syscall() run on constructed frames against recording
// stand-ins for the facilities they hand work to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_time.h"
#include "fakes.h"

#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/trap.h"
#include "i386/include/vm86.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "dev/qvthost/re_info.h"

namespace {

// One signal as the trap code asked for it, recorded before any delivery, so tests can check the
// number and the code separately.
struct SigRec {
	int sig;
	u_long code;
};

// What the stand-ins saw and what they answer.
struct Fakes {
	// Grows by one entry for each trapsignal call. Tests that run several cases clear it, or
	// replace F, before indexing entry 0.
	std::vector<SigRec> signals;
	int userret_calls;
	u_int cr2;
	int intr_enables;
	u_int dr[8];
	int kdb_calls, kdb_answer, kdb_reenters;
	int npxtrap_answer, npxdna_answer;
	int isa_nmi_answer, watchdog_answer;
	int vm_fault_answer, vm_fault_calls;
	int vm86_answer, vm86_trap_calls;
	int dogreset_calls, dogreset_arg;
	std::vector<std::pair<u_int, u_int>> stops;
	int ptracestops;
	int psignals;
};
Fakes F;

// The user-memory stand-in: copyin (fake_uio.cc) and fuword fault for
// addresses in the first page.
bool user_fault(const void *a) { return (uintptr_t)a < 4096; }

// The model record the NMI path asks: its watchdog hook answers what
// the case sets.
int fake_wdog_hook(int *) { return F.watchdog_answer; }
// Starts as a copy of a complete model record and replaces a single hook, so whatever else the
// trap code reads from this_re holds that model's real values.
struct re_info_t fake_re = [] {
	struct re_info_t r = tamsi_data;
	r.panic_on_wdog_timeout = fake_wdog_hook;
	return r;
}();

} // namespace

extern "C" {
// Processor state.
u_int host_trap_rcr2(void) { return F.cr2; }
// Counts only; nothing on the host is really enabled. Tests read the count to see whether trap()
// turned interrupts back on.
void host_trap_enable_intr(void) { F.intr_enables++; }
u_int host_trap_intr_disable(void) { return PSL_I; }
u_int host_trap_rdr(int n) { return F.dr[n]; }
// Writes into the same array that host_trap_rdr reads, so a DR6 value cleared by the trap code is
// seen cleared by the next read.
void host_trap_load_dr6(u_int v) { F.dr[6] = v; }

// Facilities of other Parts.
int kdb_trap(int, int, struct trapframe *)
{
	// A nonzero answer means the debugger took the trap and trap() returns. With the default 0 a
	// kernel breakpoint goes on to the fatal report, as the T_BPTFLT row of fatal_rows expects.
	F.kdb_calls++;
	return F.kdb_answer;
}
void kdb_reenter(void) { F.kdb_reenters++; }
int npxtrap(void) { return F.npxtrap_answer; }
int npxdna(void) { return F.npxdna_answer; }
int isa_nmi(int) { return F.isa_nmi_answer; }
static void fake_dogreset(int arg)
{
	// Not called directly: SetUp() installs it in the dogreset pointer, and a test may set that
	// pointer to null to take it out.
	F.dogreset_calls++;
	F.dogreset_arg = arg;
}
// The host tests link with trapsignal and psignal wrapped: the trap
// path's signals land here, not in delivery.
void __wrap_trapsignal(struct thread *, int sig, u_long code)
{
	F.signals.push_back({sig, code});
}
// Both stops sleep on the process lock: the caller holds it.
void stopevent(struct proc *p, u_int event, u_int val)
{
	EXPECT_TRUE(PROC_LOCKED(p));
	F.stops.push_back({event, val});
}
void __wrap_ptracestop(struct thread *td, int sig)
{
	EXPECT_EQ(sig, SIGTRAP);
	EXPECT_TRUE(PROC_LOCKED(td->td_proc));
	F.ptracestops++;
}
// Posts as the kernel's does; the trap tests count the SIGSYS ones.
void __wrap_k_psignal(struct proc *p, int sig)
{
	// The signal really is added to the pending set, so code that looks at p_siglist afterwards
	// sees it; the counter is an addition to that.
	SIGADDSET(p->p_siglist, sig);
	if (sig == SIGSYS)
		F.psignals++;
}
// Used only for its address. A test puts that address in tf_eip to make a fault look as if it came
// from this instruction.
char cpu_switch_load_gs[4];
int has_f00f_bug;

void userret(struct thread *, struct trapframe *, uint64_t) { F.userret_calls++; }
int vm_fault(vm_map_t, vm_offset_t, vm_prot_t, int)
{
	F.vm_fault_calls++;
	return F.vm_fault_answer;
}
int vm86_emulate(struct vm86frame *) { return F.vm86_answer; }
void vm86_trap(struct vm86frame *)
{
	F.vm86_trap_calls++;
	// The exception leaves trap() at this call, so nothing after it runs. run_trap() catches only
	// fake::Panic, so the exception reaches the test.
	throw std::runtime_error("vm86_trap");
}
long fuword(const void *base)
{
	// A fault is reported as -1, the same value that a readable word holding -1 gives. The
	// system-call tests rely on this: an unreadable call number becomes -1.
	if (user_fault(base))
		return -1;
	return *(const int32_t *)base;
}

// The machine layer's tables and labels.
__attribute__((weak)) struct segment_descriptor gdt[NGDT];
__attribute__((weak)) struct gate_descriptor *idt;
__attribute__((weak)) vm_map_t kernel_map;
__attribute__((weak)) void sdtossd(const struct segment_descriptor *sd,
				   struct soft_segment_descriptor *ssd)
{
	// The descriptor keeps base and limit in two pieces each. High base 0x56 and low base 0x1234
	// give 0x56001234; high limit 0xf and low limit 0xffff give 0xfffff.
	ssd->ssd_base = (sd->sd_hibase << 24) | sd->sd_lobase;
	ssd->ssd_limit = (sd->sd_hilimit << 16) | sd->sd_lolimit;
	ssd->ssd_type = sd->sd_type;
	ssd->ssd_dpl = sd->sd_dpl;
	ssd->ssd_p = sd->sd_p;
	ssd->ssd_def32 = sd->sd_def32;
	ssd->ssd_gran = sd->sd_gran;
}
// These arrays stand for code labels, and only their addresses matter. This one is longer than a
// byte so that a test can also point one byte past the label and still be inside it.
char Xlcall_syscall[8];
char doreti_iret[1], doreti_iret_fault[1];
char doreti_popl_ds[1], doreti_popl_ds_fault[1];
char doreti_popl_es[1], doreti_popl_es_fault[1];
char doreti_popl_fs[1], doreti_popl_fs_fault[1];

// Giant: the real fast paths run on the lock word; the slow paths mean
// contention, which a single test thread never has.
__attribute__((weak)) struct mtx Giant;
__attribute__((weak)) void _mtx_lock_sleep(struct mtx *, uintptr_t, int,
					   const char *, int)
{
	// Records a failure without stopping the test. Reaching it means that the lock word was not
	// MTX_UNOWNED when the lock was taken.
	ADD_FAILURE() << "mutex contended";
}
__attribute__((weak)) void _mtx_unlock_sleep(struct mtx *, int, const char *, int)
{
	ADD_FAILURE() << "mutex released by a non-owner";
}
}

namespace {

// Shared by all tests in the program. SetUp() zeroes td, pr and pcb before each one, so a test may
// leave them changed.
struct thread td;
struct proc pr;
struct pcb pcb;
struct vmspace vmspace;
struct gate_descriptor fake_idt[256];

// The low two bits of a selector are the privilege level: 0x33 and 0x3b have 3, for user mode,
// while 0x20 has 0, for the kernel. This is how a frame built here tells trap() where it came
// from.
const int USER_CS = 0x33, USER_SS = 0x3b, KERNEL_CS = 0x20;

// Builds a frame as if the processor had entered from user mode with interrupts enabled. The
// system-call tests use it too, passing the length of the trapping instruction as err.
struct trapframe user_frame(int type, int err = 0)
{
	struct trapframe f = {};
	f.tf_trapno = type;
	f.tf_err = err;
	f.tf_cs = USER_CS;
	f.tf_ss = USER_SS;
	f.tf_ds = f.tf_es = f.tf_fs = USER_SS;
	f.tf_eflags = PSL_USER;
	f.tf_eip = 0x123; // the first page: unreadable, like user memory here
	f.tf_esp = 0xbfbfe000;
	return f;
}

// Leaves tf_ss and tf_esp at zero, because the processor pushes them only when the privilege level
// changes. PSL_I is set so that the interrupts-disabled message stays away unless a test clears
// it.
struct trapframe kernel_frame(int type, int err = 0)
{
	struct trapframe f = {};
	f.tf_trapno = type;
	f.tf_err = err;
	f.tf_cs = KERNEL_CS;
	f.tf_ds = f.tf_es = 0x28;
	f.tf_fs = 0x08;
	f.tf_eflags = PSL_KERNEL | PSL_I;
	f.tf_eip = (int)0xc0412345;
	return f;
}

// Gives each test one process and one thread on processor 0, with known settings. Tests change the
// globals or the answers in F, call run_trap() with a frame, then look at F, the frame and the
// console text.
class TrapTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		F = Fakes();
		td = {};
		pr = {};
		pcb = {};
		td.td_proc = &pr;
		td.td_pcb = &pcb;
		pr.p_pid = 42;
		strcpy(pr.p_comm, "rpd");
		pr.p_mtx.mtx_lock = MTX_UNOWNED;
		Giant.mtx_lock = MTX_UNOWNED;
		__pcpu[0].pc_curthread = &td;
		__pcpu[0].pc_curpcb = &pcb;
		// The trap and system-call counters start at zero, so a test can compare them with the
		// exact number of rows it ran.
		__pcpu[0].pc_cnt = {};
		kdb_active = 0;
		kdb_on_nmi = 1;
		panic_on_nmi = 1;
		qvt_re_eccmbe_nmi = 0;
		has_f00f_bug = 0;
		idt = fake_idt;
		kernel_map = nullptr;
		dogreset = fake_dogreset;
		this_re = &fake_re;
		// These two have to follow the clearing of F, because zero is the wrong default for both.
		// Here -1 tells trap() there is no FPU error to signal, and a zero vm_fault_answer would
		// be KERN_SUCCESS and resolve every fault.
		F.npxtrap_answer = -1;
		F.vm_fault_answer = KERN_INVALID_ADDRESS;
	}
	void TearDown() override
	{
		// The thread and pcb pointers are taken out so that code run after this fixture does not
		// find its thread as the current one.
		__pcpu[0].pc_curthread = nullptr;
		__pcpu[0].pc_curpcb = nullptr;
		this_re = nullptr;
		dogreset = no_dogreset;
		fake::reset();
	}
	// A plain substring search over everything printed since the last clear. A test that expects a
	// text to be absent must clear the console first if an earlier step may have printed it.
	bool console_has(const std::string &s) const
	{
		return fake::console.find(s) != std::string::npos;
	}
	// Runs trap(); returns the panic message, or "" when it returned.
	std::string run_trap(struct trapframe *f)
	{
		try {
			trap(f);
		} catch (const fake::Panic &p) {
			// An expected result of "" therefore says that trap() came back, and any other text is
			// compared with the whole panic message.
			return p.what();
		}
		return "";
	}
};

// User-mode traps whose signal the table fixes, and every unnamed number.
struct UserRow {
	int type;
	int err;
	int sig;
	u_long code;
};
// In the SIGBUS rows the code is the error code plus 30: error 0x18 is 24 and gives 54, error 2
// gives 32. The FPU and illegal-instruction rows have fixed codes that do not depend on the error.
const UserRow user_rows[] = {
    {T_PRIVINFLT, 0, SIGILL, 1},
    {T_BPTFLT, 0, SIGTRAP, 0},
    {T_TRCTRAP, 0, SIGTRAP, 0},
    {T_PROTFLT, 0x18, SIGBUS, 0x18 + 30},
    {T_ALIGNFLT, 0, SIGBUS, 30},
    {T_DIVIDE, 0, SIGFPE, 2},
    {T_OFLOW, 0, SIGFPE, 1},
    {T_BOUND, 0, SIGFPE, 8},
    {T_DNA, 0, SIGFPE, 6},       // npxdna declines
    {T_FPOPFLT, 0, SIGILL, 24},
    {T_TSSFLT, 0x50, SIGBUS, 0x50 + 30},
    {T_SEGNPFLT, 0x38, SIGBUS, 0x38 + 30},
    {T_STKFLT, 0, SIGBUS, 30},
    {T_XMMFLT, 0, SIGFPE, 0},
    {T_RESERVED, 0, SIGBUS, 30},
    {0, 0, SIGBUS, 30},
    {2, 0, SIGBUS, 30},
    {4, 0, SIGBUS, 30},
    {5, 0, SIGBUS, 30},
    {7, 0, SIGBUS, 30},
    {8, 3, SIGBUS, 33},
    {11, 0, SIGBUS, 30},
    {13, 0, SIGBUS, 30},
    {15, 0, SIGBUS, 30},
    {16, 0, SIGBUS, 30},
    {17, 0, SIGBUS, 30},
    {T_DOUBLEFLT, 0, SIGBUS, 30},
    {31, 0, SIGBUS, 30},
    {47, 2, SIGBUS, 32},
};

TEST_F(TrapTest, UserTrapsPostTheTableSignal)
{
	for (const UserRow &r : user_rows) {
		SCOPED_TRACE("trap " + std::to_string(r.type));
		// Only the recorded results are cleared, not the whole of F, so the answers chosen in
		// SetUp() hold for every row.
		F.signals.clear();
		F.userret_calls = 0;
		struct trapframe f = user_frame(r.type, r.err);
		EXPECT_EQ(run_trap(&f), "");
		// ASSERT rather than EXPECT, because the next lines index entry 0 and must not run on an
		// empty vector.
		ASSERT_EQ(F.signals.size(), 1u);
		EXPECT_EQ(F.signals[0].sig, r.sig);
		EXPECT_EQ(F.signals[0].code, r.code);
		EXPECT_EQ(F.userret_calls, 1);
		EXPECT_EQ(td.td_frame, &f);
		// Asks the mapping function directly as well, so the table's answer and the signal that
		// trap() posted are shown to agree.
		struct trap_user_action a = trap_user_signal(r.type, r.err);
		EXPECT_EQ(a.signo, r.sig);
	}
	EXPECT_EQ(__pcpu[0].pc_cnt.v_trap, (u_int)std::size(user_rows));
}

TEST_F(TrapTest, TrapMessagesNameTheTable)
{
	EXPECT_STREQ(trap_msg[T_PAGEFLT], "page fault");
	EXPECT_STREQ(trap_msg[T_DIVIDE], "integer divide fault");
	EXPECT_STREQ(trap_msg[T_RESERVED], "reserved (unknown) fault");
	// A number without a name has an empty string, not a null pointer, so the table entry can be
	// compared or printed without a check.
	EXPECT_STREQ(trap_msg[0], "");
	EXPECT_STREQ(trap_msg[13], "");
}

TEST_F(TrapTest, UserBreakpointClearsTraceFlag)
{
	struct trapframe f = user_frame(T_TRCTRAP);
	// The trace flag must be gone from the saved flags when the frame is restored; if it stayed
	// set, the process would trap again after the next instruction.
	f.tf_eflags |= PSL_T;
	run_trap(&f);
	EXPECT_EQ(f.tf_eflags & PSL_T, 0);
	EXPECT_GE(F.intr_enables, 1);
}

TEST_F(TrapTest, UserFpuTrapsFollowTheFpuCode)
{
	struct trapframe f = user_frame(T_ARITHTRAP);
	F.npxtrap_answer = -1; // nothing to do: no signal, no userret
	run_trap(&f);
	EXPECT_TRUE(F.signals.empty());
	EXPECT_EQ(F.userret_calls, 0);

	// The value from npxtrap() is passed on unchanged as the signal code, so 0x5 arrives as 5.
	F.npxtrap_answer = 0x5;
	run_trap(&f);
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, SIGFPE);
	EXPECT_EQ(F.signals[0].code, 5u);

	F.signals.clear();
	F.userret_calls = 0;
	F.npxdna_answer = 1; // the FPU state was loaded
	f = user_frame(T_DNA);
	run_trap(&f);
	EXPECT_TRUE(F.signals.empty());
	EXPECT_EQ(F.userret_calls, 0);
}

TEST_F(TrapTest, UserPageFaults)
{
	// Without an address space trap() does not call vm_fault at all, so the first three rows need
	// one to get their expected count of 1.
	pr.p_vmspace = &vmspace;
	struct Row {
		u_int eva;
		int err;
		int vm_answer;
		int sig; // 0: resolved
		int vm_calls;
	} rows[] = {
	    {0x8050000, PGEX_U, KERN_SUCCESS, 0, 1},
	    {0x8050004, PGEX_U, KERN_INVALID_ADDRESS, SIGSEGV, 1},
	    {0x8050008, PGEX_U | PGEX_W | PGEX_P, KERN_PROTECTION_FAILURE, SIGBUS, 1},
	    {0xc0001000, PGEX_U, KERN_SUCCESS, SIGSEGV, 0}, // kernel space
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.eva);
		// Replacing F also wipes the answers made in SetUp(), so cr2 and the vm_fault answer have
		// to be set after this line.
		F = Fakes();
		fake::console.clear();
		F.cr2 = r.eva;
		F.vm_fault_answer = r.vm_answer;
		struct trapframe f = user_frame(T_PAGEFLT, r.err);
		f.tf_eip = 0x123; // unreadable: the first page
		EXPECT_EQ(run_trap(&f), "");
		EXPECT_EQ(F.vm_fault_calls, r.vm_calls);
		EXPECT_EQ(F.userret_calls, 1);
		// No hold on the process may be left behind, whether the fault was resolved, refused or
		// never handed to vm_fault.
		EXPECT_EQ(pr.p_lock, 0);
		if (r.sig == 0) {
			EXPECT_TRUE(F.signals.empty());
			continue;
		}
		ASSERT_EQ(F.signals.size(), 1u);
		EXPECT_EQ(F.signals[0].sig, r.sig);
		EXPECT_EQ(F.signals[0].code, (u_long)T_PAGEFLT);
		// The faulting address replaces the error flags in the frame, so from here on the flags
		// must be taken from r.err and not from f.
		EXPECT_EQ((u_int)f.tf_err, r.eva); // the address for the signal
		// The uid is -1 because SetUp() leaves the process without a credential. The third row has
		// PGEX_W set, so its line reads "got a write fault at 0x8050008".
		char want[128];
		snprintf(want, sizeof(want),
			 "BAD_PAGE_FAULT: pid 42 (rpd), uid -1: pc 0x123 got a %s "
			 "fault at 0x%x",
			 (r.err & PGEX_W) ? "write" : "read", r.eva);
		EXPECT_TRUE(console_has(want)) << fake::console;
		EXPECT_TRUE(console_has("Trapframe Register Dump:"));
		EXPECT_TRUE(console_has("PC address 0x123 is inaccessible"));
	}
}

TEST_F(TrapTest, BadPageFaultNamesTheUser)
{
	struct ucred cred{};
	// The two ids differ so that printing the real uid in place of the effective one would fail
	// the test.
	cred.cr_uid = 1001; // the effective uid
	cred.cr_ruid = 7;
	// With both pointers equal the thread has no newer credential to pick up, so this local
	// object's reference count and lock are not needed.
	pr.p_ucred = td.td_ucred = &cred; // the thread is up to date
	F.cr2 = 0x8050004;
	struct trapframe f = user_frame(T_PAGEFLT, PGEX_U);
	f.tf_eip = 0x123;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_TRUE(console_has("BAD_PAGE_FAULT: pid 42 (rpd), uid 1001: pc 0x123 "
				"got a read fault at 0x8050004"))
	    << fake::console;
	// The credential is a local variable, so the globals must let go of it before the function
	// returns.
	pr.p_ucred = td.td_ucred = nullptr;
}

TEST_F(TrapTest, BadPageFaultDumpsTheCode)
{
	static const u_char code[16] = {0x55, 0x89, 0xe5, 0x8b, 0x45, 0x08, 0xc7,
					0x00, 0x01, 0x00, 0x00, 0x00, 0x5d, 0xc3,
					0x90, 0x90};
	// A precondition: the dump prints bytes only for a readable address. If this fails, the
	// missing dump would say nothing about trap().
	ASSERT_TRUE(useracc(code, sizeof(code), VM_PROT_READ));
	F.cr2 = 0x10;
	struct trapframe f = user_frame(T_PAGEFLT, PGEX_U | PGEX_W);
	f.tf_eip = (int)(uintptr_t)code;
	f.tf_eax = 0x11;
	f.tf_esp = 0xbfbfe123;
	run_trap(&f);
	char want[96];
	snprintf(want, sizeof(want),
		 "Dumping 16 bytes starting at PC address 0x%x:\n    ",
		 (u_int)(uintptr_t)code);
	EXPECT_TRUE(console_has(want)) << fake::console;
	EXPECT_TRUE(console_has("55 89 e5 8b 45 08 c7 00 01 00 00 00 5d c3 90 90 \n"));
	EXPECT_TRUE(console_has("got a write fault at 0x10, x86 fault flags = 0x6"));
	EXPECT_TRUE(console_has("\teax: 00000011\tecx: 00000000"));
	EXPECT_TRUE(console_has("\tesp: bfbfe123\t"));
	EXPECT_TRUE(console_has("\tcs: 0033\tss: 003b\tds: 003b\tes: 003b\n"));
	// The dump shows err as 6, that is PGEX_U (4) plus PGEX_W (2). So the registers are printed
	// before tf_err is overwritten with the faulting address, 0x10.
	EXPECT_TRUE(console_has("\tfs: 003b\ttrapno: 0000000c\terr: 00000006\n"));
	EXPECT_TRUE(console_has("Page table info for PC address"));
}

TEST_F(TrapTest, UserPageFaultWithoutAddressSpaceIsSegv)
{
	F.cr2 = 0x1000;
	struct trapframe f = user_frame(T_PAGEFLT, PGEX_U);
	run_trap(&f);
	EXPECT_EQ(F.vm_fault_calls, 0);
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, SIGSEGV);
}

TEST_F(TrapTest, F00fWorkaroundBecomesIllegalInstruction)
{
	// The workaround takes effect when the fault address is that of IDT entry 6, the
	// invalid-opcode vector. With 8-byte gates that is 0xd0001000 + 48 = 0xd0001030. The address
	// is in kernel space, so without the check the result would be SIGSEGV, as for 0xc0001000 in
	// UserPageFaults.
	has_f00f_bug = 1;
	idt = (struct gate_descriptor *)0xd0001000; // never read
	F.cr2 = (u_int)(uintptr_t)&idt[6];
	struct trapframe f = user_frame(T_PAGEFLT, PGEX_U);
	run_trap(&f);
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, SIGILL);
	EXPECT_EQ(F.signals[0].code, 1u);
	// The trap number in the frame is changed as well, so later readers of the frame also see an
	// illegal instruction and not a page fault.
	EXPECT_EQ(f.tf_trapno, T_PRIVINFLT);
}

TEST_F(TrapTest, Vm86ProtectionFaultsGoToTheMonitor)
{
	struct trapframe f = user_frame(T_PROTFLT);
	f.tf_cs = 0xf000; // a real-mode segment: RPL means nothing
	f.tf_eflags |= PSL_VM;
	// An answer of 0 means the instruction was emulated: no signal, but still the normal way out
	// through userret. Any other answer is itself the signal to post, with code 0 instead of the
	// usual error plus 30.
	F.vm86_answer = 0;
	run_trap(&f);
	EXPECT_TRUE(F.signals.empty());
	EXPECT_EQ(F.userret_calls, 1);

	F.vm86_answer = SIGBUS;
	run_trap(&f);
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, SIGBUS);
	EXPECT_EQ(F.signals[0].code, 0u);
}

TEST_F(TrapTest, KernelVm86CallFaultEndsTheCall)
{
	// This flag marks a vm86 call made by the kernel. A fault that cannot be emulated then goes to
	// vm86_trap() and posts no signal to the process.
	pcb.pcb_flags = PCB_VM86CALL;
	struct trapframe f = kernel_frame(T_PROTFLT);
	f.tf_cs = 0xf000;
	f.tf_eflags |= PSL_VM;
	F.vm86_answer = 0; // emulated
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(F.vm86_trap_calls, 0);
	F.vm86_answer = SIGBUS;
	EXPECT_THROW(trap(&f), std::runtime_error);
	EXPECT_EQ(F.vm86_trap_calls, 1);
	EXPECT_TRUE(F.signals.empty());
}

TEST_F(TrapTest, TransTrapTranslatesTheSignal)
{
	struct sysentvec sv = {};
	// Gives 99 only if both the signal and the trap number arrive as expected. With swapped or
	// wrong arguments the signal would come back unchanged and the test would fail.
	sv.sv_transtrap = [](int sig, int type) { return sig == SIGFPE && type == T_DIVIDE ? 99 : sig; };
	pr.p_sysent = &sv;
	struct trapframe f = user_frame(T_DIVIDE);
	run_trap(&f);
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, 99);
}

// NMIs from user mode: the maker's handling.
TEST_F(TrapTest, UserNmi)
{
	// One frame serves all the steps below, and the counters run on between them. The order
	// matters: kdb_calls stays at 1 when the debugger is switched off, and userret_calls first
	// rises in the watchdog step.
	struct trapframe f = user_frame(T_NMI);

	// Nothing found: the debugger (when asked for), no signal, no userret.
	F.isa_nmi_answer = 0;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_TRUE(console_has("NMI ... going to debugger"));
	EXPECT_EQ(F.kdb_calls, 1);
	EXPECT_TRUE(F.signals.empty());
	EXPECT_EQ(F.userret_calls, 0);
	kdb_on_nmi = 0;
	fake::console.clear();
	run_trap(&f);
	EXPECT_FALSE(console_has("going to debugger"));
	EXPECT_EQ(F.kdb_calls, 1);

	// The watchdog consumed it.
	F.watchdog_answer = 1;
	run_trap(&f);
	EXPECT_TRUE(F.signals.empty());
	EXPECT_EQ(F.userret_calls, 1);
	F.watchdog_answer = 0;

	// Hardware failure, panic_on_nmi set: panic, with the ECC text when
	// there is one.
	F.isa_nmi_answer = 1;
	EXPECT_EQ(run_trap(&f), "NMI indicates hardware failure");
	// The text is only used while the flag is set; with the flag clear the general message above
	// is the panic text. The flag is cleared before the panic, so it is not found set again.
	strcpy(qvt_re_eccmbe_buf, "ECC multi-bit error at 0x1234");
	qvt_re_eccmbe_nmi = 1;
	EXPECT_EQ(run_trap(&f), "ECC multi-bit error at 0x1234");
	EXPECT_EQ(qvt_re_eccmbe_nmi, 0);

	// panic_on_nmi clear: reported, the ECC flag cleared, and the
	// process that was running is killed.
	panic_on_nmi = 0;
	qvt_re_eccmbe_nmi = 1;
	// The watchdog step left this at 1. Cleared here, the check for 1 below belongs to the SIGKILL
	// path alone.
	F.userret_calls = 0;
	fake::console.clear();
	EXPECT_EQ(run_trap(&f), "");
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, SIGKILL);
	EXPECT_EQ(F.signals[0].code, (u_long)T_NMI);
	EXPECT_EQ(qvt_re_eccmbe_nmi, 0);
	EXPECT_EQ(F.userret_calls, 1);
	char want[96];
	snprintf(want, sizeof(want),
		 "NMI indicates hardware failure - delivering SIGKILL to pid %lu (%s)",
		 (u_long)pr.p_pid, pr.p_comm);
	EXPECT_TRUE(console_has(want)) << fake::console;
}

// Kernel-mode traps that end in the fatal-trap report.
struct FatalRow {
	// The panic text must match exactly, while the report is searched for as a substring; some
	// rows therefore give only "Fatal trap N".
	int type;
	const char *panic;
	const char *report;
};
const FatalRow fatal_rows[] = {
    {T_DIVIDE, "integer divide fault",
     "Fatal trap 18: integer divide fault while in kernel mode"},
    {T_PRIVINFLT, "privileged instruction fault",
     "Fatal trap 1: privileged instruction fault while in kernel mode"},
    {T_BPTFLT, "breakpoint instruction fault",
     "Fatal trap 3: breakpoint instruction fault while in kernel mode"},
    {T_OFLOW, "overflow trap", "Fatal trap 20: overflow trap while in kernel mode"},
    {T_BOUND, "FPU bounds check fault", "Fatal trap 21"},
    {T_DNA, "FPU device not available", "Fatal trap 22"},
    {T_PROTFLT, "general protection fault",
     "Fatal trap 9: general protection fault while in kernel mode"},
    {T_SEGNPFLT, "segment not present fault", "Fatal trap 26"},
    {T_STKFLT, "stack fault", "Fatal trap 27: stack fault while in kernel mode"},
    {T_TSSFLT, "invalid TSS fault", "Fatal trap 25"},
    {T_MCHK, "machine check trap", "Fatal trap 28: machine check trap"},
    {T_XMMFLT, "SIMD floating-point exception", "Fatal trap 29"},
    {T_RESERVED, "reserved (unknown) fault", "Fatal trap 30"},
    {T_ALIGNFLT, "alignment fault", "Fatal trap 14"},
    {35, "unknown/reserved trap", "Fatal trap 35: UNKNOWN while in kernel mode"},
};

TEST_F(TrapTest, KernelTrapsAreFatal)
{
	// Several of these traps are fatal only because of the defaults from SetUp(): pcb_onfault is
	// null, the debugger and npxdna() answer 0, and PSL_NT is clear. Other tests change one of
	// these and see the same trap type return.
	for (const FatalRow &r : fatal_rows) {
		SCOPED_TRACE(r.type);
		fake::console.clear();
		struct trapframe f = kernel_frame(r.type);
		f.tf_ebp = 0x1234;
		EXPECT_EQ(run_trap(&f), r.panic);
		EXPECT_TRUE(console_has(r.report)) << fake::console;
		EXPECT_TRUE(console_has("instruction pointer\t= 0x20:0xc0412345"));
		char sp[80];
		// For a trap taken in kernel mode no stack pointer was pushed, so the report gives the
		// address where tf_esp lies in the frame: the stack as it was just before the trap.
		snprintf(sp, sizeof(sp), "stack pointer\t        = 0x28:0x%x",
			 (u_int)(uintptr_t)&f.tf_esp);
		EXPECT_TRUE(console_has(sp)) << fake::console;
		EXPECT_TRUE(console_has("frame pointer\t        = 0x28:0x1234"));
		EXPECT_TRUE(console_has("processor eflags\t= interrupt enabled, IOPL = 0"));
		EXPECT_TRUE(console_has("current process\t\t= 42 (rpd)"));
		char tn[40];
		snprintf(tn, sizeof(tn), "trap number\t\t= %d\n", r.type);
		EXPECT_TRUE(console_has(tn));
	}
}

// A machine check from user or vm86 mode: the report names the mode, the
// user stack, the code segment's descriptor and every flag it shows; no
// signal is posted.
TEST_F(TrapTest, FatalReportOfAUserFrame)
{
	// The descriptor table is global and SetUp() does not reset it, so the entry is saved here and
	// put back at the end. Only EXPECT checks are used in between, so the restoring line is always
	// reached.
	struct segment_descriptor saved = gdt[GUCODE_SEL];
	struct segment_descriptor &sd = gdt[GUCODE_SEL];
	sd = {};
	sd.sd_lolimit = 0xffff;
	sd.sd_hilimit = 0xf;
	sd.sd_lobase = 0x001234;
	sd.sd_hibase = 0x56;
	sd.sd_type = 0x1b;
	sd.sd_dpl = 3;
	sd.sd_p = 1;
	sd.sd_def32 = 1;
	sd.sd_gran = 1;
	struct trapframe f = user_frame(T_MCHK);
	// The I/O privilege level occupies bits 12 and 13 of the flags, so 2 << 12 is printed as "IOPL
	// = 2".
	f.tf_eflags = PSL_USER | PSL_T | PSL_NT | PSL_RF | (2 << 12);
	f.tf_ebp = (int)0xbfbfe100;
	EXPECT_EQ(run_trap(&f), "machine check trap");
	EXPECT_TRUE(console_has("Fatal trap 28: machine check trap while in user mode\n"))
	    << fake::console;
	EXPECT_TRUE(console_has("instruction pointer\t= 0x33:0x123\n"));
	EXPECT_TRUE(console_has("stack pointer\t        = 0x3b:0xbfbfe000\n"));
	EXPECT_TRUE(console_has("frame pointer\t        = 0x3b:0xbfbfe100\n"));
	EXPECT_TRUE(console_has("code segment\t\t= base 0x56001234, limit 0xfffff, type 0x1b\n"
				"\t\t\t= DPL 3, pres 1, def32 1, gran 1\n"))
	    << fake::console;
	EXPECT_TRUE(console_has("processor eflags\t= trace trap, interrupt enabled, nested task, "
				"resume, IOPL = 2\n"))
	    << fake::console;
	EXPECT_TRUE(F.signals.empty());
	EXPECT_EQ(F.userret_calls, 0);

	fake::console.clear();
	f = user_frame(T_MCHK);
	// The code selector is still 0x33, so it is PSL_VM alone that turns "user mode" into "vm86
	// mode" in the report.
	f.tf_eflags = PSL_USER | PSL_VM;
	EXPECT_EQ(run_trap(&f), "machine check trap");
	EXPECT_TRUE(console_has("while in vm86 mode\n"));
	EXPECT_TRUE(console_has("processor eflags\t= interrupt enabled, vm86, IOPL = 0\n"))
	    << fake::console;
	gdt[GUCODE_SEL] = saved;
}

TEST_F(TrapTest, FatalReportWithoutProcessSaysIdle)
{
	// trap() has to cope with a null current thread all the way to the panic; the report prints
	// Idle where the pid and name would be.
	__pcpu[0].pc_curthread = nullptr;
	__pcpu[0].pc_curpcb = nullptr;
	struct trapframe f = kernel_frame(T_DIVIDE);
	EXPECT_EQ(run_trap(&f), "integer divide fault");
	EXPECT_TRUE(console_has("current process\t\t= Idle"));
}

TEST_F(TrapTest, KernelDebuggerTakesBreakpoints)
{
	F.kdb_answer = 1;
	struct trapframe f = kernel_frame(T_BPTFLT);
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(F.kdb_calls, 1);
	f = kernel_frame(T_TRCTRAP);
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(F.kdb_calls, 2);
}

TEST_F(TrapTest, ActiveDebuggerReenters)
{
	kdb_active = 1;
	struct trapframe f = kernel_frame(T_DIVIDE);
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(F.kdb_reenters, 1);
	kdb_active = 0;
}

TEST_F(TrapTest, KernelPageFaults)
{
	static char recover[1];
	struct Row {
		u_int eva;
		int err;
		bool onfault;
		int critnest;
		int intr;
		const char *panic;
	} rows[] = {
	    {0x2000, 0, true, 0, 0, ""},              // user memory: recovered
	    {0xc8000000, PGEX_W, true, 0, 0, ""},     // kernel space: recovered too
	    {0x2000, 0, false, 0, 0, "page fault"},   // no recovery address
	    {0x2000, 0, true, 0, 1, "page fault"},    // in an interrupt
	    {0x2000, 0, true, 1, 0, "page fault"},    // in a critical section
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.eva);
		fake::console.clear();
		// Set on every pass, because the pcb keeps its value from one row to the next.
		pcb.pcb_onfault = r.onfault ? recover : nullptr;
		td.td_critnest = r.critnest;
		td.td_intr_nesting_level = r.intr;
		F.cr2 = r.eva;
		struct trapframe f = kernel_frame(T_PAGEFLT, r.err);
		EXPECT_EQ(run_trap(&f), r.panic);
		if (*r.panic == '\0') {
			// Recovery consists of rewriting the saved instruction pointer: when the frame is
			// restored, execution goes on at the pcb_onfault address and not at the faulting
			// instruction.
			EXPECT_EQ(f.tf_eip, (int)(uintptr_t)recover);
		} else {
			char want[64];
			snprintf(want, sizeof(want), "fault virtual address\t= 0x%x\n",
				 r.eva);
			EXPECT_TRUE(console_has(want)) << fake::console;
			EXPECT_TRUE(console_has("fault code\t\t= supervisor read, page not present"));
		}
	}
	td.td_critnest = 0;
	td.td_intr_nesting_level = 0;
}

TEST_F(TrapTest, KernelProtectionFaultRecovery)
{
	static char recover[1];
	// A null eip stands for a fault in a user-memory routine, which recovers through pcb_onfault.
	// The other rows are recognised by their instruction address, and each has its own recovery
	// label.
	struct Row {
		int type;
		char *eip;
		char *want;
	} rows[] = {
	    {T_PROTFLT, doreti_iret, doreti_iret_fault},
	    {T_PROTFLT, doreti_popl_ds, doreti_popl_ds_fault},
	    {T_PROTFLT, doreti_popl_es, doreti_popl_es_fault},
	    {T_SEGNPFLT, doreti_popl_fs, doreti_popl_fs_fault},
	    {T_PROTFLT, nullptr, recover},  // a user-memory routine's fault
	    {T_SEGNPFLT, nullptr, recover},
	};
	for (const Row &r : rows) {
		// Null for the address rows, so their recovery cannot come from pcb_onfault.
		pcb.pcb_onfault = r.eip == nullptr ? recover : nullptr;
		struct trapframe f = kernel_frame(r.type);
		if (r.eip != nullptr)
			f.tf_eip = (int)(uintptr_t)r.eip;
		EXPECT_EQ(run_trap(&f), "");
		EXPECT_EQ(f.tf_eip, (int)(uintptr_t)r.want);
	}
	// Not in an interrupt, nor in a kernel BIOS call.
	pcb.pcb_onfault = recover;
	td.td_intr_nesting_level = 1;
	struct trapframe f = kernel_frame(T_PROTFLT);
	EXPECT_EQ(run_trap(&f), "general protection fault");
	td.td_intr_nesting_level = 0;
	// pcb_onfault is still set here, so the flag alone blocks the recovery. PSL_VM is not set in
	// the frame, so the fault does not go to the vm86 monitor either.
	pcb.pcb_flags = PCB_VM86CALL;
	f = kernel_frame(T_PROTFLT);
	EXPECT_EQ(run_trap(&f), "general protection fault");
	// A stack fault is never recovered.
	pcb.pcb_flags = 0;
	f = kernel_frame(T_STKFLT);
	EXPECT_EQ(run_trap(&f), "stack fault");
}

TEST_F(TrapTest, BadGsAtSwitchIsDropped)
{
	// A selector that cannot be loaded must not stay in the pcb, or each later switch to this
	// thread would fault on it again. Interrupts are off at this point, and trap() must not
	// complain about that.
	pcb.pcb_gs = 0x1f;
	struct trapframe f = kernel_frame(T_PROTFLT);
	f.tf_eip = (int)(uintptr_t)cpu_switch_load_gs;
	f.tf_eflags &= ~PSL_I;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(pcb.pcb_gs, 0);
	EXPECT_FALSE(console_has("with interrupts disabled"));
}

TEST_F(TrapTest, NestedTaskFlagIsCleared)
{
	struct trapframe f = kernel_frame(T_TSSFLT);
	// The flag makes the difference: the same trap without PSL_NT is the fatal "invalid TSS fault"
	// row. trap() clears the flag and returns, so the interrupted instruction can run again.
	f.tf_eflags |= PSL_NT;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(f.tf_eflags & PSL_NT, 0);
}

TEST_F(TrapTest, TraceTrapsInTheKernel)
{
	// Single-stepping into the call gate.
	struct trapframe f = kernel_frame(T_TRCTRAP);
	// At the label itself the trace flag is kept. One byte further on it is cleared, so stepping
	// ends inside the entry code and the debugger is not called in either case.
	f.tf_eip = (int)(uintptr_t)Xlcall_syscall;
	f.tf_eflags |= PSL_T;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_NE(f.tf_eflags & PSL_T, 0);
	f.tf_eip = (int)(uintptr_t)(Xlcall_syscall + 1);
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(f.tf_eflags & PSL_T, 0);
	EXPECT_EQ(F.kdb_calls, 0);

	// The kernel touched a user watchpoint: DR6's hit bits are cleared.
	F.dr[7] = 0x1;        // DR0 enabled
	F.dr[0] = 0x8049000;  // a user address
	// Bit 0 says that the DR0 watchpoint was hit. Clearing the four hit bits turns 0xffff0ff1 into
	// 0xffff0ff0.
	F.dr[6] = 0xffff0ff1;
	f = kernel_frame(T_TRCTRAP);
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(F.dr[6], 0xffff0ff0u);
	EXPECT_EQ(user_dbreg_trap(), 0);

	// A kernel watchpoint is the debugger's.
	F.dr[0] = 0xc0500000;
	F.dr[6] = 0x1;
	// The hit bit is set, but DR0 holds a kernel address, so this does not count as a user
	// watchpoint. The debugger answers 0, and the trap is fatal.
	EXPECT_EQ(user_dbreg_trap(), 0);
	EXPECT_EQ(run_trap(&f), "trace trap");
}

TEST_F(TrapTest, KernelNmi)
{
	struct trapframe f = kernel_frame(T_NMI);
	F.isa_nmi_answer = 0;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(F.kdb_calls, 1);
	// The watchdog is asked first: when it claims the NMI, the hardware failure reported by
	// isa_nmi() does not matter and trap() returns.
	F.watchdog_answer = 1;
	F.isa_nmi_answer = 1;
	EXPECT_EQ(run_trap(&f), "");
	F.watchdog_answer = 0;
	panic_on_nmi = 0;
	qvt_re_eccmbe_nmi = 1;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_EQ(qvt_re_eccmbe_nmi, 0);
	panic_on_nmi = 1;
	// In kernel mode a hardware failure without ECC text ends in the ordinary fatal trap, so the
	// message differs from the one a user-mode NMI gives.
	EXPECT_EQ(run_trap(&f), "non-maskable interrupt trap");
	strcpy(qvt_re_eccmbe_buf, "ECC error text");
	qvt_re_eccmbe_nmi = 1;
	EXPECT_EQ(run_trap(&f), "ECC error text");
	// An NMI with interrupts disabled is not reported as such.
	fake::console.clear();
	F.isa_nmi_answer = 0;
	f.tf_eflags &= ~PSL_I;
	run_trap(&f);
	EXPECT_FALSE(console_has("with interrupts disabled"));
}

TEST_F(TrapTest, TrapsWithInterruptsDisabled)
{
	struct trapframe f = kernel_frame(T_DNA);
	f.tf_eflags &= ~PSL_I;
	F.npxdna_answer = 1;
	EXPECT_EQ(run_trap(&f), "");
	EXPECT_TRUE(console_has("kernel trap 22 with interrupts disabled"));
	// trap() enables interrupts once after its message. The second run below leaves the count at
	// 1, since in a spin section they were disabled on purpose and must stay so.
	EXPECT_EQ(F.intr_enables, 1);
	// Not inside a spin section.
	td.td_md.md_spinlock_count = 1;
	run_trap(&f);
	EXPECT_EQ(F.intr_enables, 1);
	td.td_md.md_spinlock_count = 0;
	// Breakpoints say nothing.
	fake::console.clear();
	F.kdb_answer = 1;
	f = kernel_frame(T_BPTFLT);
	f.tf_eflags &= ~PSL_I;
	run_trap(&f);
	EXPECT_FALSE(console_has("interrupts disabled"));
	// User mode.
	f = user_frame(T_DIVIDE);
	f.tf_eflags &= ~PSL_I;
	run_trap(&f);
	EXPECT_TRUE(console_has("pid 42 (rpd): trap 18 with interrupts disabled"));
}

// System calls through a table of the test's own.
int calls[16];
// Overwritten by handler_sum and handler_eight alone, so it holds the arguments of whichever of
// the two ran last.
int last_args[SYF_MAXARGS + 1];
int handler_sum(struct thread *t, void *a)
{
	int *args = (int *)a;
	calls[1]++;
	memcpy(last_args, args, 2 * sizeof(int));
	t->td_retval[0] = args[0] + args[1];
	return 0;
}
int handler_eight(struct thread *t, void *a)
{
	calls[2]++;
	memcpy(last_args, a, 8 * sizeof(int));
	t->td_retval[0] = 8;
	return 0;
}
int handler_oversized(struct thread *, void *)
{
	// The entries that use this handler declare more words than the dispatcher accepts, so a count
	// here means that the argument limit did not hold.
	calls[3]++;
	return 0;
}
int handler_restart(struct thread *, void *)
{
	calls[4]++;
	return ERESTART;
}
int handler_justreturn(struct thread *t, void *)
{
	calls[5]++;
	// Writes the result straight into the frame, which works only if syscall() has set td_frame
	// before calling the handler.
	t->td_frame->tf_eax = 0x5151;
	return EJUSTRETURN;
}
int handler_einval(struct thread *, void *)
{
	calls[6]++;
	return EINVAL;
}
int handler_giant(struct thread *t, void *)
{
	calls[7]++;
	// The result is taken while the handler runs, so the caller can tell whether the lock was held
	// then, not just before or after.
	t->td_retval[0] = mtx_owned(&Giant);
	return 0;
}
int handler_negative(struct thread *, void *)
{
	calls[8]++;
	return -3; // a kernel-internal value that escaped
}
// One word in, the result words left as the dispatcher set them.
int one_arg;
// Leaves td_retval alone, which is how the last row of call_rows sees the dispatcher's defaults: 0
// in %eax and the caller's own %edx.
int handler_one(struct thread *, void *a)
{
	calls[9]++;
	memcpy(&one_arg, a, sizeof(one_arg));
	return 0;
}
int handler_entry0(struct thread *, void *)
{
	calls[0]++;
	return ENOSYS;
}

// The position is the call number, and the first field joins the argument count with the
// SYF_MPSAFE flag. Entry 7 lacks the flag, so it is the one that runs under Giant.
struct sysent test_table[] = {
    {SYF_MPSAFE | 0, handler_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 2, handler_sum, 0, 0, 0, 0},
    {SYF_MPSAFE | 8, handler_eight, 0, 0, 0, 0},
    {SYF_MPSAFE | 9, handler_oversized, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, handler_restart, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, handler_justreturn, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, handler_einval, 0, 0, 0, 0},
    {0, handler_giant, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, handler_negative, 0, 0, 0, 0},
    {SYF_MPSAFE | 0xffff, handler_oversized, 0, 0, 0, 0},
    {SYF_MPSAFE | 1, handler_one, 0, 0, 0, 0},
};

// Adds a system-call table and a user stack to the trap fixture. Tests adjust sv or ustack, issue
// a call, and check the returned frame together with the handler counters.
class SyscallTest : public TrapTest {
protected:
	struct sysentvec sv;
	int ustack[16]; // the user stack: return address, then arguments
	void SetUp() override
	{
		TrapTest::SetUp();
		sv = {};
		sv.sv_size = (int)std::size(test_table);
		sv.sv_table = test_table;
		pr.p_sysent = &sv;
		memset(calls, 0, sizeof(calls));
		memset(ustack, 0, sizeof(ustack));
	}
	// Lays out the stack as a C caller would: call(1, {3, 4}) leaves ustack[0] for the return
	// address and puts 3 and 4 in slots 1 and 2. The words stay there for later calls in the same
	// test. len goes into tf_err, where syscall() finds the instruction length.
	struct trapframe call(u_int code, std::vector<int> words, int len = 2)
	{
		for (size_t i = 0; i < words.size(); i++)
			ustack[1 + i] = words[i];
		struct trapframe f = user_frame(0, len);
		f.tf_eax = (int)code;
		// A value no handler produces, so finding it in %edx afterwards shows that the second
		// result word was not disturbed.
		f.tf_edx = 0x77;
		f.tf_eip = 0x1000;
		f.tf_esp = (int)(uintptr_t)ustack;
		syscall(&f);
		return f;
	}
};

// Number, arguments, which handler runs, and the frame it leaves.
struct CallRow {
	const char *what;
	u_int code;
	std::vector<int> words;
	// Index into calls of the handler that must run, or -1 if the call has to be refused before
	// any handler runs.
	int handler;
	int eax;
	bool carry;
};
// In an indirect call the first word is the real number and the arguments follow: {1, 5, 6} runs
// entry 1 and gives 11. Through 198 the number takes two words, so {1, 0, 20, 22} gives 42.
// Numbers outside the table fall back to entry 0.
const CallRow call_rows[] = {
    {"direct", 1, {3, 4}, 1, 7, false},
    {"indirect through 0", 0, {1, 5, 6}, 1, 11, false},
    {"indirect 64-bit through 198", 198, {1, 0, 20, 22}, 1, 42, false},
    {"eight words", 2, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 8, false},
    {"number at the table size", (u_int)std::size(test_table), {}, 0, ENOSYS, true},
    {"number far past the table", 489, {}, 0, ENOSYS, true},
    {"negative number", 0xffffffffu, {}, 0, ENOSYS, true},
    {"most negative number", 0x80000000u, {}, 0, ENOSYS, true},
    {"indirect negative number", 0, {-2}, 0, ENOSYS, true},
    {"nine words: refused", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, -1, ENOSYS, true},
    {"65535 words: refused", 9, {}, -1, ENOSYS, true},
    {"error", 6, {}, 6, EINVAL, true},
    {"one word, results untouched: 0 and %edx", 10, {41}, 9, 0, false},
};

TEST_F(SyscallTest, DispatchCopiesAndEncodes)
{
	for (const CallRow &r : call_rows) {
		SCOPED_TRACE(r.what);
		memset(calls, 0, sizeof(calls));
		struct trapframe f = call(r.code, r.words);
		for (int h = 0; h < 10; h++)
			EXPECT_EQ(calls[h], h == r.handler ? 1 : 0) << "handler " << h;
		EXPECT_EQ(f.tf_eax, r.eax);
		EXPECT_EQ((f.tf_eflags & PSL_C) != 0, r.carry);
		EXPECT_EQ(f.tf_edx, 0x77); // the second result word defaults to %edx
		EXPECT_EQ(f.tf_eip, 0x1000);
		EXPECT_EQ(F.userret_calls, 1);
		F.userret_calls = 0;
	}
	// The eight-word row is the last one to store arguments, so the first and eighth words still
	// show its 1 and 8.
	EXPECT_EQ(last_args[0], 1);
	EXPECT_EQ(last_args[7], 8);
	EXPECT_EQ(one_arg, 41);
	// Refused and failing calls are counted as well, so the total equals the number of rows.
	EXPECT_EQ(__pcpu[0].pc_cnt.v_syscall, (u_int)std::size(call_rows));
}

TEST_F(SyscallTest, CarryIsClearedOnSuccess)
{
	ustack[1] = 1;
	ustack[2] = 2;
	struct trapframe f = user_frame(0, 2);
	f.tf_eax = 1;
	// Carry is how user code recognises an error, so a flag already set before the call must be
	// removed when the call succeeds.
	f.tf_eflags |= PSL_C;
	f.tf_esp = (int)(uintptr_t)ustack;
	syscall(&f);
	EXPECT_EQ(f.tf_eax, 3);
	EXPECT_EQ(f.tf_eflags & PSL_C, 0);
}

TEST_F(SyscallTest, UnreadableArgumentsFailWithEfault)
{
	struct trapframe f = user_frame(0, 2);
	f.tf_eax = 1;
	// The arguments would start at 0x104, in the page that copyin refuses. The handler must not
	// run at all with arguments that were not read.
	f.tf_esp = 0x100; // the faulting page
	syscall(&f);
	EXPECT_EQ(calls[1], 0);
	EXPECT_EQ(f.tf_eax, EFAULT);
	EXPECT_NE(f.tf_eflags & PSL_C, 0);

	// An unreadable indirect number reads as -1: entry 0.
	f = user_frame(0, 2);
	f.tf_eax = 0;
	f.tf_esp = 0x100;
	syscall(&f);
	EXPECT_EQ(calls[0], 1);
}

TEST_F(SyscallTest, RestartBacksUpOverTheInstruction)
{
	struct trapframe f = call(4, {}, 2);
	// The saved address is just after the instruction, so taking off its length makes it run
	// again: 0x1000 - 2 = 0xffe. %eax must still hold the call number, or the repeated instruction
	// would issue another call.
	EXPECT_EQ(f.tf_eip, 0x1000 - 2);
	EXPECT_EQ(f.tf_eax, 4); // untouched
	f = call(4, {}, 7);
	EXPECT_EQ(f.tf_eip, 0x1000 - 7);
}

TEST_F(SyscallTest, JustReturnLeavesTheFrame)
{
	struct trapframe f = call(5, {});
	EXPECT_EQ(f.tf_eax, 0x5151);
	EXPECT_EQ(f.tf_eflags & PSL_C, 0);
	EXPECT_EQ(f.tf_eip, 0x1000);
}

TEST_F(SyscallTest, ErrnoTranslation)
{
	// The handler's error is used as an index: EINVAL finds 99. The size is an exclusive bound, so
	// with sv_errsize equal to EINVAL the lookup is refused and the result is -1.
	int table[30] = {};
	table[EINVAL] = 99;
	sv.sv_errsize = 30;
	sv.sv_errtbl = table;
	struct trapframe f = call(6, {});
	EXPECT_EQ(f.tf_eax, 99);
	sv.sv_errsize = EINVAL; // EINVAL is past the table
	f = call(6, {});
	EXPECT_EQ(f.tf_eax, -1);
	sv.sv_errsize = 30;
	f = call(8, {}); // a negative error is past the table too
	EXPECT_EQ(f.tf_eax, -1);
	EXPECT_NE(f.tf_eflags & PSL_C, 0);
}

TEST_F(SyscallTest, NumberMask)
{
	sv.sv_mask = 0xff;
	// The mask is applied before the table lookup: 0x301 & 0xff is 1, so handler_sum adds 2 and 3.
	struct trapframe f = call(0x301, {2, 3});
	EXPECT_EQ(calls[1], 1);
	EXPECT_EQ(f.tf_eax, 5);
}

TEST_F(SyscallTest, GiantForCallsThatAreNotMpSafe)
{
	struct trapframe f = call(7, {});
	EXPECT_EQ(f.tf_eax, 1);              // held during the call
	EXPECT_EQ(Giant.mtx_lock, (uintptr_t)MTX_UNOWNED); // released after
	f = call(1, {0, 0});
	EXPECT_EQ(Giant.mtx_lock, (uintptr_t)MTX_UNOWNED);
}

TEST_F(SyscallTest, SingleSteppedCallStopsAfterIt)
{
	// The second word stays 0, so the sum is 1 and %eax holds 1 again after the call. The second
	// syscall() on this frame therefore makes the same call.
	ustack[1] = 1;
	struct trapframe f = user_frame(0, 2);
	f.tf_eax = 1;
	f.tf_esp = (int)(uintptr_t)ustack;
	f.tf_eflags |= PSL_T;
	syscall(&f);
	EXPECT_EQ(f.tf_eflags & PSL_T, 0);
	ASSERT_EQ(F.signals.size(), 1u);
	EXPECT_EQ(F.signals[0].sig, SIGTRAP);
	EXPECT_EQ(F.signals[0].code, 0u);
	// Not from vm86 mode.
	F.signals.clear();
	f.tf_eflags |= PSL_T | PSL_VM;
	syscall(&f);
	EXPECT_TRUE(F.signals.empty());
}

TEST_F(SyscallTest, ArgumentFetchOfTheAbi)
{
	// The ABI hook replaces the number in %eax (77 becomes 1) and takes the arguments from
	// registers. The null params pointer says there is nothing to copy from the stack, so the
	// unreadable stack pointer causes no EFAULT.
	sv.sv_prepsyscall = [](struct trapframe *tf, int *args, u_int *code,
			       caddr_t *params) {
		*code = 1;
		args[0] = tf->tf_ebx;
		args[1] = tf->tf_ecx;
		*params = nullptr;
	};
	struct trapframe f = user_frame(0, 2);
	f.tf_eax = 77;
	f.tf_ebx = 30;
	f.tf_ecx = 12;
	f.tf_esp = 0x100; // never read
	syscall(&f);
	EXPECT_EQ(calls[1], 1);
	EXPECT_EQ(f.tf_eax, 42);
}

TEST_F(SyscallTest, StopEventsAndTraceStops)
{
	pr.p_stops = S_SCE | S_SCX;
	call(1, {1, 1});
	ASSERT_EQ(F.stops.size(), 2u);
	// The entry event carries the number of arguments, 2 for handler_sum, and the exit event
	// carries the call number, 1.
	EXPECT_EQ(F.stops[0], std::make_pair((u_int)S_SCE, 2u));
	EXPECT_EQ(F.stops[1], std::make_pair((u_int)S_SCX, 1u));
	EXPECT_EQ(F.ptracestops, 0);
	pr.p_stops = S_PT_SCE | S_PT_SCX;
	call(1, {1, 1});
	EXPECT_EQ(F.ptracestops, 0); // not traced
	// The stop flags alone are not enough; the process must also be traced. Then there is one stop
	// on entry and one on exit.
	pr.p_flag |= P_TRACED;
	call(1, {1, 1});
	EXPECT_EQ(F.ptracestops, 2);
	EXPECT_FALSE(PROC_LOCKED(&pr)); // given back after each stop
}

// A credential changed by another thread of the process (a set-id call)
// is the one the next system call of this thread acts under.
TEST_F(SyscallTest, CallsActUnderTheProcessCredential)
{
	struct mtx m{};
	mtx_init(&m, "test cred", nullptr, MTX_DEF);
	struct ucred before{}, after{};
	// Switching credentials takes a reference on the new one (1 to 2) and drops one on the old (2
	// to 1). Starting at 2 keeps the old count from reaching zero, which matters because both
	// objects are on the stack.
	before.cr_ref = 2; // neither is freed here
	after.cr_ref = 1;
	before.cr_mtxp = after.cr_mtxp = &m;
	after.cr_uid = 1001;
	td.td_ucred = &before;
	pr.p_ucred = &after;
	call(1, {1, 1});
	EXPECT_EQ(td.td_ucred, &after);
	EXPECT_EQ(after.cr_ref, 2u);
	EXPECT_EQ(before.cr_ref, 1u);
	EXPECT_FALSE(PROC_LOCKED(&pr));
	td.td_ucred = pr.p_ucred = nullptr;
	mtx_destroy(&m);
}

TEST_F(SyscallTest, WatchdogPetOncePerSecond)
{
	pr.p_mflag = PM_WDOG_PET;
	// A global that SetUp() does not touch, reset here so that the first call at 10 seconds is due
	// for a pet whichever tests ran before.
	lastwdogtime.tv_sec = 0;
	fake::uptime_us = 10000000;
	call(1, {0, 0});
	call(1, {0, 0});
	EXPECT_EQ(F.dogreset_calls, 1);
	EXPECT_EQ(F.dogreset_arg, -1);
	// One and a half seconds after the first pet, so the next one is due; the two calls at 10
	// seconds shared a single pet.
	fake::uptime_us = 11500000;
	call(1, {0, 0});
	EXPECT_EQ(F.dogreset_calls, 2);
	// Not from inside a signal handler, nor for unmarked processes.
	fake::uptime_us = 12000000;
	pr.p_sigdepth = 1;
	call(1, {0, 0});
	EXPECT_EQ(F.dogreset_calls, 2);
	pr.p_sigdepth = 0;
	pr.p_mflag = 0;
	call(1, {0, 0});
	EXPECT_EQ(F.dogreset_calls, 2);
	// No watchdog routine installed.
	pr.p_mflag = PM_WDOG_PET;
	dogreset = nullptr;
	call(1, {0, 0});
	EXPECT_EQ(F.dogreset_calls, 2);
}

TEST_F(SyscallTest, NativeTableIsNosysThroughout)
{
	sv.sv_size = SYS_MAXSYSCALL;
	sv.sv_table = sysent;
	// The numbers run from low ones to one far beyond the table, and all must end the same way:
	// ENOSYS with carry, and one SIGSYS posted to the process for each call.
	for (u_int code : {11u, 300u, 488u, 489u, 100000u}) {
		F.psignals = 0;
		struct trapframe f = call(code, {});
		EXPECT_EQ(f.tf_eax, ENOSYS);
		EXPECT_NE(f.tf_eflags & PSL_C, 0);
		EXPECT_EQ(F.psignals, 1);
	}
	EXPECT_EQ(sysent[0].sy_call, nosys);
	EXPECT_EQ(sysent[SYS_MAXSYSCALL - 1].sy_call, nosys);
}

} // namespace
