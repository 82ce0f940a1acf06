// Trap and system-call dispatch. The entry stubs (exception.S)
// call trap() for every processor exception and syscall() for every system
// call with the frame they built; both return to the stub, which leaves
// through doreti.
//
// Several facilities this path hands work to are not in the kernel yet.
// They are weak references here: the code that defines one makes it
// present, and until then the trap path takes the branch for that
// facility declining or finding nothing:
//
//   kdb_trap, kdb_reenter, debugger_on_panic   no debugger
//   npxtrap, npxdna                            nothing to do / declines
//   panic_on_watchdog_timeout, dogreset         NMI not consumed / no pet
//   trapsignal,
//   ptracestop                                 signals are not delivered
//   update_exec_reason                         an empty hook anyway
//
// Soundness rules of this path: the call number is compared
// with the table size as unsigned (a negative number, such as the -1 that
// fuword returns for an unreadable indirect number, runs entry 0 instead
// of indexing before the table), and so is an error against the errno
// translation table's size; an entry whose argument count exceeds the
// 8-word buffer is refused with ENOSYS instead of overflowing the buffer.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/trap.h"
#include "i386/include/vm86.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

#define ISPL(s) ((s) & TF_RPL_MASK)
#define IDXSEL(s) (((s) >> 3) & 0x1fff)

extern "C" {
// Facilities of later Parts (see the top of the file).
int kdb_trap(int type, int code, struct trapframe *tf) __attribute__((weak));
void kdb_reenter(void) __attribute__((weak));
int db_watch_fault(struct trapframe *frame, vm_offset_t va) __attribute__((weak));
int db_watch_trace(struct trapframe *frame) __attribute__((weak));
extern int debugger_on_panic __attribute__((weak));
int npxtrap(void) __attribute__((weak));
int npxdna(void) __attribute__((weak));
int isa_nmi(int cd); // sys/i386/isa/nmi.cc
int panic_on_watchdog_timeout(void) __attribute__((weak));
extern void (*dogreset)(int) __attribute__((weak));
void trapsignal(struct thread *td, int sig, u_long code) __attribute__((weak));
void thread_user_enter(struct thread *td);
void stopevent(struct proc *p, u_int event, u_int val);
void ptracestop(struct thread *td, int sig) __attribute__((weak));
int useracc(const void *addr, size_t len, int rw);
void microuptime(struct timeval *tvp);
void update_exec_reason(struct thread *td, int reason, int num)
    __attribute__((weak));
extern char cpu_switch_load_gs[];
extern int has_f00f_bug;

// Return to user mode.
void userret(struct thread *td, struct trapframe *frame, uint64_t oticks);

// Entry-stub addresses (exception.S).
extern char Xlcall_syscall[];
extern char doreti_iret[], doreti_iret_fault[];
extern char doreti_popl_ds[], doreti_popl_ds_fault[];
extern char doreti_popl_es[], doreti_popl_es_fault[];
extern char doreti_popl_fs[], doreti_popl_fs_fault[];
}

// Processor state the trap path reads and changes. Host tests run this
// file as an ordinary program; there the same operations reach the test's
// stand-ins (tests/host/trap_test.cc).
#ifndef HOST_TEST
static inline u_int md_rcr2(void) { return rcr2(); }
static inline void md_enable_intr(void) { enable_intr(); }
static inline u_int md_intr_disable(void) { return intr_disable(); }
static inline u_int md_rdr(int n)
{
	u_int v = 0;
	switch (n) {
	case 0: __asm__ __volatile__("movl %%dr0, %0" : "=r"(v)); break;
	case 1: __asm__ __volatile__("movl %%dr1, %0" : "=r"(v)); break;
	case 2: __asm__ __volatile__("movl %%dr2, %0" : "=r"(v)); break;
	case 3: __asm__ __volatile__("movl %%dr3, %0" : "=r"(v)); break;
	case 6: __asm__ __volatile__("movl %%dr6, %0" : "=r"(v)); break;
	case 7: __asm__ __volatile__("movl %%dr7, %0" : "=r"(v)); break;
	}
	return v;
}
static inline void md_load_dr6(u_int v)
{
	__asm__ __volatile__("movl %0, %%dr6" : : "r"(v));
}
#else
extern "C" {
u_int host_trap_rcr2(void);
void host_trap_enable_intr(void);
u_int host_trap_intr_disable(void);
u_int host_trap_rdr(int n);
void host_trap_load_dr6(u_int v);
}
static inline u_int md_rcr2(void) { return host_trap_rcr2(); }
static inline void md_enable_intr(void) { host_trap_enable_intr(); }
static inline u_int md_intr_disable(void) { return host_trap_intr_disable(); }
static inline u_int md_rdr(int n) { return host_trap_rdr(n); }
static inline void md_load_dr6(u_int v) { host_trap_load_dr6(v); }
#endif

// Only the interrupt flag comes back.
static inline void md_intr_restore(u_int eflags)
{
	if (eflags & PSL_I)
		md_enable_intr();
}

extern "C" {
int kdb_on_nmi = 1;
int panic_on_nmi = 1;
int prot_fault_translation = 0;
int qvt_re_eccmbe_nmi;
char qvt_re_eccmbe_buf[160];
// The maker's last watchdog pet: only the seconds are compared.
struct timeval lastwdogtime;
}

SYSCTL_INT(_machdep, OID_AUTO, kdb_on_nmi, CTLFLAG_RW, &kdb_on_nmi, 0,
	   "Go to KDB on NMI");
SYSCTL_INT(_machdep, OID_AUTO, panic_on_nmi, CTLFLAG_RW, &panic_on_nmi, 0,
	   "Panic on NMI");
SYSCTL_INT(_machdep, OID_AUTO, prot_fault_translation, CTLFLAG_RW,
	   &prot_fault_translation, 0,
	   "Select signal to deliver on protection fault");

extern "C" {

const char *const trap_msg[T_MAXTRAP + 1] = {
    "",                              //  0
    "privileged instruction fault",  //  1 T_PRIVINFLT
    "",                              //  2
    "breakpoint instruction fault",  //  3 T_BPTFLT
    "",                              //  4
    "",                              //  5
    "arithmetic trap",               //  6 T_ARITHTRAP
    "",                              //  7
    "",                              //  8
    "general protection fault",      //  9 T_PROTFLT
    "trace trap",                    // 10 T_TRCTRAP
    "",                              // 11
    "page fault",                    // 12 T_PAGEFLT
    "",                              // 13
    "alignment fault",               // 14 T_ALIGNFLT
    "",                              // 15
    "",                              // 16
    "",                              // 17
    "integer divide fault",          // 18 T_DIVIDE
    "non-maskable interrupt trap",   // 19 T_NMI
    "overflow trap",                 // 20 T_OFLOW
    "FPU bounds check fault",        // 21 T_BOUND
    "FPU device not available",      // 22 T_DNA
    "double fault",                  // 23 T_DOUBLEFLT
    "FPU operand fetch fault",       // 24 T_FPOPFLT
    "invalid TSS fault",             // 25 T_TSSFLT
    "segment not present fault",     // 26 T_SEGNPFLT
    "stack fault",                   // 27 T_STKFLT
    "machine check trap",            // 28 T_MCHK
    "SIMD floating-point exception", // 29 T_XMMFLT
    "reserved (unknown) fault",      // 30 T_RESERVED
};
}

static struct pcb *cur_pcb(void)
{
	return PCPU_GET(curpcb);
}

static bool pcb_in_vm86call(void)
{
	struct pcb *pcb = cur_pcb();
	return pcb != nullptr && (pcb->pcb_flags & PCB_VM86CALL) != 0;
}

static bool frame_is_user(const struct trapframe *frame)
{
	return ISPL(frame->tf_cs) == SEL_UPL ||
	       ((frame->tf_eflags & PSL_VM) != 0 && !pcb_in_vm86call());
}

static bool at(const struct trapframe *frame, const char *label)
{
	return label != nullptr && (vm_offset_t)frame->tf_eip == (vm_offset_t)label;
}

static void exec_reason(struct thread *td, int reason, int num)
{
	if (update_exec_reason != nullptr)
		update_exec_reason(td, reason, num);
}

static void post_signal(struct thread *td, int signo, int code)
{
	if (trapsignal == nullptr)
		panic("trap: signal %d for a user thread, and no signal delivery",
		      signo);
	trapsignal(td, signo, (u_long)code);
}

// The table for the user-mode traps whose signal and code
// are fixed (or, for the FPU-not-available trap, what follows when npxdna
// declines). 0 means another routine decides: the FPU error trap (npxtrap),
// page faults (trap_pfault), NMIs and machine checks.
extern "C" struct trap_user_action trap_user_signal(int type, int err)
{
	switch (type) {
	case T_PRIVINFLT:
		return {SIGILL, ILL_PRIVIN_FAULT};
	case T_BPTFLT:
	case T_TRCTRAP:
		return {SIGTRAP, 0};
	case T_ARITHTRAP:
	case T_PAGEFLT:
	case T_NMI:
	case T_MCHK:
		return {0, 0};
	case T_DIVIDE:
		return {SIGFPE, FPE_INTDIV};
	case T_OFLOW:
		return {SIGFPE, FPE_INTOVF};
	case T_BOUND:
		return {SIGFPE, FPE_FLTSUB};
	case T_DNA:
		return {SIGFPE, FPE_FPU_NP_TRAP};
	case T_FPOPFLT:
		return {SIGILL, ILL_COPROC_FAULT};
	case T_XMMFLT:
		return {SIGFPE, 0};
	default:
		// 9, 14, 25, 26, 27, 30 and every unnamed number.
		return {SIGBUS, err + BUS_SEGM_FAULT};
	}
}

// "NMI ... going to debugger" when the decoder found nothing.
static void nmi_to_debugger(struct trapframe *frame)
{
	if (kdb_on_nmi) {
		printf("NMI ... going to debugger\n");
		if (kdb_trap != nullptr)
			kdb_trap(T_NMI, 0, frame);
	}
}

static bool nmi_consumed_by_watchdog(void)
{
	return panic_on_watchdog_timeout != nullptr &&
	       panic_on_watchdog_timeout() != 0;
}

static int nmi_decode(int code)
{
	return isa_nmi(code);
}

// A hardware-failure NMI with panic_on_nmi set: the ECC report when the
// checkers left one, else the generic message.
static void __dead2 nmi_panic(void)
{
	if (qvt_re_eccmbe_nmi) {
		printf("%s", qvt_re_eccmbe_buf);
		qvt_re_eccmbe_nmi = 0;
		panic("%s", qvt_re_eccmbe_buf);
	}
	panic("NMI indicates hardware failure");
}

// A trap from user mode: the signal it becomes is posted to the thread.
// False when the trap was consumed where it happened (a coprocessor
// restored, a fault the pager is still on, an NMI handed to the
// debugger) and the return-to-user work is not done.
static bool trap_from_user(struct trapframe *frame, struct thread *td, int type, int code,
			   vm_offset_t eva)
{
	struct proc *p = td->td_proc;
	int i = 0, ucode = 0;

	switch (type) {
	case T_BPTFLT:
	case T_TRCTRAP:
		md_enable_intr();
		frame->tf_eflags &= ~PSL_T;
		i = SIGTRAP;
		ucode = 0;
		break;

	case T_ARITHTRAP:
		ucode = npxtrap != nullptr ? npxtrap() : -1;
		if (ucode == -1)
			return false;
		i = SIGFPE;
		break;

	case T_PROTFLT:
	case T_STKFLT:
		if (frame->tf_eflags & PSL_VM) {
			i = vm86_emulate((struct vm86frame *)frame);
			if (i == 0)
				return true;
			ucode = 0;
			break;
		}
		i = SIGBUS;
		ucode = code + BUS_SEGM_FAULT;
		break;

	case T_PAGEFLT:
		if (td->td_pflags & TDP_SA)
			thread_user_enter(td);
		i = trap_pfault(frame, 1, eva);
		if (i == -2) {
			// The F00F workaround: the erratum's
			// sequence reaches the user as an invalid
			// instruction.
			frame->tf_trapno = T_PRIVINFLT;
			i = SIGILL;
			ucode = ILL_PRIVIN_FAULT;
			break;
		}
		if (i == -1)
			return false;
		if (i == 0)
			return true;
		ucode = T_PAGEFLT;
		break;

	case T_DNA:
		if (npxdna != nullptr && npxdna())
			return false;
		i = SIGFPE;
		ucode = FPE_FPU_NP_TRAP;
		break;

	case T_NMI:
		if (nmi_consumed_by_watchdog())
			return true;
		if (nmi_decode(code) == 0) {
			nmi_to_debugger(frame);
			return false;
		}
		if (panic_on_nmi)
			nmi_panic();
		qvt_re_eccmbe_nmi = 0;
		kern_log(LOG_CRIT,
			 "NMI indicates hardware failure - delivering "
			 "SIGKILL to pid %lu (%s)\n",
			 (u_long)p->p_pid, p->p_comm);
		i = SIGKILL;
		ucode = T_NMI;
		break;

	default: {
		struct trap_user_action a = trap_user_signal(type, code);
		i = a.signo;
		ucode = a.code;
		break;
	}
	}

	if (p->p_sysent != nullptr && p->p_sysent->sv_transtrap != nullptr)
		i = (*p->p_sysent->sv_transtrap)(i, type);
	post_signal(td, i, ucode);
	return true;
}

// A trap in the kernel: true when it was handled here (a page fault,
// a fault with a recovery address, a debugger's trap), false when it is
// fatal.
static bool trap_in_kernel(struct trapframe *frame, struct thread *td, int type, int code,
			   vm_offset_t eva)
{
	int i;

	switch (type) {
	case T_PAGEFLT:
		(void)trap_pfault(frame, 0, eva);
		return true;

	case T_DNA:
		if (npxdna != nullptr && npxdna())
			return true;
		break;

	case T_PROTFLT:
	case T_STKFLT:
		if (frame->tf_eflags & PSL_VM) {
			// A fault of the kernel's own BIOS call.
			i = vm86_emulate((struct vm86frame *)frame);
			if (i != 0)
				vm86_trap((struct vm86frame *)frame);
			return true;
		}
		if (type == T_STKFLT)
			break;
		[[fallthrough]];
	case T_SEGNPFLT:
		if (pcb_in_vm86call())
			break;
		// A bad user %gs at a switch: retry with the null selector.
		if (at(frame, cpu_switch_load_gs)) {
			cur_pcb()->pcb_gs = 0;
			return true;
		}
		if (td == nullptr || td->td_intr_nesting_level != 0)
			break;
		// Faults of doreti's return to user mode become a trap of
		// the user thread.
		if (at(frame, doreti_iret)) {
			frame->tf_eip = (int)doreti_iret_fault;
			return true;
		}
		if (at(frame, doreti_popl_ds)) {
			frame->tf_eip = (int)doreti_popl_ds_fault;
			return true;
		}
		if (at(frame, doreti_popl_es)) {
			frame->tf_eip = (int)doreti_popl_es_fault;
			return true;
		}
		if (at(frame, doreti_popl_fs)) {
			frame->tf_eip = (int)doreti_popl_fs_fault;
			return true;
		}
		if (cur_pcb() != nullptr && cur_pcb()->pcb_onfault != nullptr) {
			frame->tf_eip = (int)cur_pcb()->pcb_onfault;
			return true;
		}
		break;

	case T_TSSFLT:
		// A task switch left NT set; the iret that follows would
		// fault again. Clear it and go on.
		if (frame->tf_eflags & PSL_NT) {
			frame->tf_eflags &= ~PSL_NT;
			return true;
		}
		break;

	case T_TRCTRAP:
		// Single-stepping into the call gate: the stub's first
		// instruction, then the second (the flags are saved by then).
		if (at(frame, Xlcall_syscall))
			return true;
		if (at(frame, Xlcall_syscall + 1)) {
			frame->tf_eflags &= ~PSL_T;
			return true;
		}
		// A store stepped over on a page ddb's watchpoints armed.
		if (db_watch_trace != nullptr && db_watch_trace(frame))
			return true;
		// The kernel touched a user watchpoint.
		if (user_dbreg_trap() && !pcb_in_vm86call()) {
			md_load_dr6(md_rdr(6) & 0xfffffff0);
			return true;
		}
		[[fallthrough]];
	case T_BPTFLT:
		if (kdb_trap != nullptr && kdb_trap(type, 0, frame))
			return true;
		break;

	case T_NMI:
		if (nmi_consumed_by_watchdog())
			return true;
		if (nmi_decode(code) == 0) {
			nmi_to_debugger(frame);
			return true;
		}
		if (!panic_on_nmi) {
			qvt_re_eccmbe_nmi = 0;
			return true;
		}
		break;
	}

	return false;
}

extern "C" void trap(struct trapframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	uint64_t sticks = 0;
	int type, code;
	vm_offset_t eva;

	PCPU_PTR(cnt)->v_trap++;
	type = frame->tf_trapno;

	if (kdb_active) {
		if (kdb_reenter != nullptr)
			kdb_reenter();
		return;
	}

	if (type == T_MCHK) {
		trap_fatal(frame, 0);
		return;
	}

	if ((frame->tf_eflags & PSL_I) == 0 && type != T_NMI) {
		// Buggy code disabled interrupts and trapped. Enabling them
		// is wrong, but better than running on with them off.
		if (ISPL(frame->tf_cs) == SEL_UPL || (frame->tf_eflags & PSL_VM))
			printf("pid %ld (%s): trap %d with interrupts disabled\n",
			       p != nullptr ? (long)p->p_pid : -1L,
			       p != nullptr ? p->p_comm : "", type);
		else if (type != T_BPTFLT && type != T_TRCTRAP &&
			 !at(frame, cpu_switch_load_gs)) {
			printf("kernel trap %d with interrupts disabled\n", type);
			// Page faults need them off until %cr2 is read;
			// spin sections need them off throughout.
			if (type != T_PAGEFLT &&
			    (td == nullptr || td->td_md.md_spinlock_count == 0))
				md_enable_intr();
		}
	}

	eva = 0;
	code = frame->tf_err;
	if (type == T_PAGEFLT) {
		// A page fault in a critical section is a fatal kernel fault:
		// resolving it would need a sleep lock.
		eva = md_rcr2();
		if (td != nullptr && td->td_critnest != 0)
			trap_fatal(frame, eva);
		else
			md_enable_intr();
	}

	if (frame_is_user(frame)) {
		exec_reason(td, 2, type);
		sticks = td->td_sticks;
		td->td_frame = frame;
		if (td->td_ucred != p->p_ucred)
			cred_update_thread(td);

		if (trap_from_user(frame, td, type, code, eva))
			userret(td, frame, sticks);
		return;
	}

	// A trap in the kernel.
	if (trap_in_kernel(frame, td, type, code, eva))
		return;
	trap_fatal(frame, eva);
	if (qvt_re_eccmbe_nmi)
		qvt_re_eccmbe_nmi = 0;
}

extern "C" int trap_pfault(struct trapframe *frame, int usermode,
			   vm_offset_t eva)
{
	vm_offset_t va = trunc_page(eva);
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	vm_map_t map = nullptr;
	vm_prot_t ftype;
	int rv = KERN_SUCCESS;

	if (va >= KERNBASE) {
		// The read-only IDT page of the F00F workaround.
		if (has_f00f_bug && idt != nullptr &&
		    eva == (vm_offset_t)&idt[6])
			return -2;
		if (usermode)
			goto nogo;
		// A store to a page ddb's software watchpoints made read-only.
		if ((frame->tf_err & (PGEX_W | PGEX_P)) == (PGEX_W | PGEX_P) &&
		    db_watch_fault != nullptr && db_watch_fault(frame, eva))
			return 0;
		map = kernel_map;
	} else {
		if (p == nullptr || p->p_vmspace == nullptr)
			goto nogo;
		map = &p->p_vmspace->map;
	}

	ftype = (frame->tf_err & PGEX_W) ? VM_PROT_WRITE : VM_PROT_READ;
	if (map != kernel_map) {
		// The hold count keeps the process resident across the
		// fault; the lock is never held across vm_fault.
		PROC_LOCK(p);
		p->p_lock++;
		PROC_UNLOCK(p);
		rv = vm_fault(map, va, ftype,
			      (ftype & VM_PROT_WRITE) ? VM_FAULT_DIRTY
						      : VM_FAULT_NORMAL);
		PROC_LOCK(p);
		p->p_lock--;
		PROC_UNLOCK(p);
	} else {
		rv = vm_fault(map, va, ftype, VM_FAULT_NORMAL);
	}
	if (rv == KERN_SUCCESS)
		return 0;
	// A process being killed stopped waiting for a page: the SIGKILL
	// pending ends it on the way out, and it made no bad access.
	if (usermode && map != kernel_map && vm_wait_cancelled())
		return 0;

nogo:
	if (!usermode) {
		if (td != nullptr && td->td_intr_nesting_level == 0 &&
		    cur_pcb() != nullptr && cur_pcb()->pcb_onfault != nullptr) {
			frame->tf_eip = (int)cur_pcb()->pcb_onfault;
			return 0;
		}
		trap_fatal(frame, eva);
		return -1;
	}
	log_bad_page_fault(frame, eva);
	// The fault address travels to the signal frame here.
	frame->tf_err = eva;
	return rv == KERN_PROTECTION_FAILURE ? SIGBUS : SIGSEGV;
}

extern "C" void trap_fatal(struct trapframe *frame, vm_offset_t eva)
{
	int code, ss, esp;
	u_int type;
	struct soft_segment_descriptor softseg;
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;

	code = frame->tf_err;
	type = frame->tf_trapno;
	sdtossd(&gdt[IDXSEL(frame->tf_cs & 0xffff) % NGDT], &softseg);

	printf("\n\nFatal trap %d: %s while in %s mode\n", type,
	       type <= T_MAXTRAP ? trap_msg[type] : "UNKNOWN",
	       (frame->tf_eflags & PSL_VM)	    ? "vm86"
	       : ISPL(frame->tf_cs) == SEL_UPL ? "user"
					       : "kernel");
	if (type == T_PAGEFLT) {
		printf("fault virtual address\t= 0x%x\n", eva);
		printf("fault code\t\t= %s %s, %s\n",
		       code & PGEX_U ? "user" : "supervisor",
		       code & PGEX_W ? "write" : "read",
		       code & PGEX_P ? "protection violation" : "page not present");
	}
	printf("instruction pointer\t= 0x%x:0x%x\n", frame->tf_cs & 0xffff,
	       frame->tf_eip);
	if (ISPL(frame->tf_cs) == SEL_UPL || (frame->tf_eflags & PSL_VM)) {
		ss = frame->tf_ss & 0xffff;
		esp = frame->tf_esp;
	} else {
		// A kernel frame ends where the user %esp would be: that is
		// the kernel stack pointer at the trap.
		ss = GSEL(GDATA_SEL, SEL_KPL);
		esp = (int)(uintptr_t)&frame->tf_esp;
	}
	printf("stack pointer\t        = 0x%x:0x%x\n", ss, esp);
	printf("frame pointer\t        = 0x%x:0x%x\n", ss, frame->tf_ebp);
	printf("code segment\t\t= base 0x%x, limit 0x%x, type 0x%x\n",
	       softseg.ssd_base, softseg.ssd_limit, softseg.ssd_type);
	printf("\t\t\t= DPL %d, pres %d, def32 %d, gran %d\n", softseg.ssd_dpl,
	       softseg.ssd_p, softseg.ssd_def32, softseg.ssd_gran);
	printf("processor eflags\t= ");
	if (frame->tf_eflags & PSL_T)
		printf("trace trap, ");
	if (frame->tf_eflags & PSL_I)
		printf("interrupt enabled, ");
	if (frame->tf_eflags & PSL_NT)
		printf("nested task, ");
	if (frame->tf_eflags & PSL_RF)
		printf("resume, ");
	if (frame->tf_eflags & PSL_VM)
		printf("vm86, ");
	printf("IOPL = %d\n", (frame->tf_eflags & PSL_IOPL) >> 12);
	printf("current process\t\t= ");
	if (p != nullptr)
		printf("%lu (%s)\n", (u_long)p->p_pid, p->p_comm);
	else
		printf("Idle\n");

	if (((&debugger_on_panic != nullptr && debugger_on_panic) || kdb_active) &&
	    kdb_trap != nullptr) {
		u_int eflags = md_intr_disable();
		frame->tf_err = eva; // the fault address, for the debugger
		int handled = kdb_trap(type, 0, frame);
		frame->tf_err = code;
		md_intr_restore(eflags);
		if (handled)
			return;
	}
	printf("trap number\t\t= %d\n", type);
	if (type <= T_MAXTRAP) {
		if (type == T_NMI && qvt_re_eccmbe_nmi)
			nmi_panic();
		panic("%s", trap_msg[type]);
	}
	panic("unknown/reserved trap");
}

// The double-fault task runs this on its own stack; the
// interrupted state is in the per-CPU common task state.
extern "C" void dblfault_handler(void)
{
	printf("\nFatal double fault:\n");
	printf("eip = 0x%x\n", PCPU_GET(common_tss).tss_eip);
	printf("esp = 0x%x\n", PCPU_GET(common_tss).tss_esp);
	printf("ebp = 0x%x\n", PCPU_GET(common_tss).tss_ebp);
	panic("double fault");
}

// The number of triggered hardware breakpoints when one of them watches a
// user address, else 0.
extern "C" int user_dbreg_trap(void)
{
	u_int dr7 = md_rdr(7), dr6, bp;
	vm_offset_t addr[4];
	int nbp = 0;

	if ((dr7 & 0xff) == 0)
		return 0; // no breakpoint enabled
	dr6 = md_rdr(6);
	bp = dr6 & 0xf;
	if (bp == 0)
		return 0; // none of them hit
	for (int n = 0; n < 4; n++)
		if (bp & (1u << n))
			addr[nbp++] = md_rdr(n);
	for (int n = 0; n < nbp; n++)
		if (addr[n] < VM_MAXUSER_ADDRESS)
			return nbp;
	return 0;
}

// The page-directory entry of va in the current (the faulting process's)
// page directory and, when it is present, the page-table entry.
extern "C" void get_mapping_info(vm_offset_t va, uint32_t *ptepde,
				 uint32_t *ptepte)
{
#ifndef HOST_TEST
	pd_entry_t pde = PTD_base[va >> PDRSHIFT];
	*ptepde = pde;
	*ptepte = 0;
	if (pde == 0)
		return;
	if (pde & PG_PS)
		*ptepte = pde; // a 4 MB page has no table
	else
		*ptepte = *vtopte(va);
#else
	// The host has no page tables to read.
	(void)va;
	*ptepde = 0;
	*ptepte = 0;
#endif
}

extern "C" void trap_frame_dump(struct trapframe *frame)
{
	kern_log(LOG_ERR, "Trapframe Register Dump:\n");
	kern_log(LOG_ERR, "\teax: %08x\tecx: %08x\tedx: %08x\tebx: %08x\n",
		 frame->tf_eax, frame->tf_ecx, frame->tf_edx, frame->tf_ebx);
	kern_log(LOG_ERR, "\tesp: %08x\tebp: %08x\tesi: %08x\tedi: %08x\n",
		 frame->tf_esp, frame->tf_ebp, frame->tf_esi, frame->tf_edi);
	kern_log(LOG_ERR, "\teip: %08x\teflags: %08x\n", frame->tf_eip,
		 frame->tf_eflags);
	kern_log(LOG_ERR, "\tcs: %04x\tss: %04x\tds: %04x\tes: %04x\n",
		 frame->tf_cs & 0xffff, frame->tf_ss & 0xffff,
		 frame->tf_ds & 0xffff, frame->tf_es & 0xffff);
	kern_log(LOG_ERR, "\tfs: %04x\ttrapno: %08x\terr: %08x\n",
		 frame->tf_fs & 0xffff, frame->tf_trapno, frame->tf_err);
}

#define BAD_PF_DUMP_BYTES 16

// The maker's report of a user page fault that becomes a signal.
extern "C" void log_bad_page_fault(struct trapframe *frame, vm_offset_t eva)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	uint32_t pde = 0, pte = 0;
	vm_offset_t pc = (vm_offset_t)frame->tf_eip;

	kern_log(LOG_ERR,
		 "BAD_PAGE_FAULT: pid %d (%s), uid %d: pc 0x%x got a %s fault "
		 "at 0x%x, x86 fault flags = 0x%x\n",
		 p != nullptr ? p->p_pid : -1, p != nullptr ? p->p_comm : "",
		 p != nullptr && p->p_ucred != nullptr ? (int)p->p_ucred->cr_uid : -1, pc,
		 (frame->tf_err & PGEX_W) ? "write" : "read", eva, frame->tf_err);
	trap_frame_dump(frame);
	get_mapping_info(pc, &pde, &pte);

	if (useracc((const void *)pc, BAD_PF_DUMP_BYTES, VM_PROT_READ)) {
		char line[BAD_PF_DUMP_BYTES * 3 + 1];
		int n;

		kern_log(LOG_ERR,
			 "Page table info for PC address 0x%x: PDE = 0x%x, "
			 "PTE = %x\n",
			 pc, pde, pte);
		line[0] = '\0';
		for (n = 0; n < BAD_PF_DUMP_BYTES; n++) {
			u_char c;
			if (copyin((const void *)(pc + n), &c, 1) != 0)
				break;
			snprintf(line + 3 * n, sizeof(line) - 3 * n, "%02x ", c);
		}
		if (n == 0) {
			kern_log(LOG_ERR, "Could not access any data at PC\n");
		} else {
			kern_log(LOG_ERR,
				 "Dumping %d bytes starting at PC address "
				 "0x%x:\n    ",
				 n, pc);
			kern_log(LOG_ERR, "%s\n", line);
		}
	} else {
		kern_log(LOG_ERR,
			 "PC address 0x%x is inaccessible, PDE = 0x%x, PTE = "
			 "0x%x\n",
			 pc, pde, pte);
	}
}

// The maker's watchdog pet: at most once per second of uptime, from the
// marked process's calls outside signal handlers.
static void syscall_pet_watchdog(struct proc *p)
{
	struct timeval now;

	if ((p->p_mflag & PM_WDOG_PET) == 0 || p->p_sigdepth != 0)
		return;
	if (&dogreset == nullptr || dogreset == nullptr)
		return;
	microuptime(&now);
	if (now.tv_sec != lastwdogtime.tv_sec) {
		dogreset(-1);
		lastwdogtime = now;
	}
}

static void syscall_stop(struct proc *p, struct thread *td, int event,
			 int ptevent, u_int value)
{
	if ((p->p_stops & event)) {
		PROC_LOCK(p);
		stopevent(p, event, value);
		PROC_UNLOCK(p);
	}
	if ((p->p_flag & P_TRACED) && (p->p_stops & ptevent) &&
	    ptracestop != nullptr) {
		PROC_LOCK(p);
		ptracestop(td, SIGTRAP);
		PROC_UNLOCK(p);
	}
}

extern "C" void syscall(struct trapframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sysentvec *sv = p->p_sysent;
	struct sysent *callp;
	caddr_t params;
	register_t orig_tf_eflags;
	uint64_t sticks;
	int args[SYF_MAXARGS];
	int error, narg;
	u_int code;

	PCPU_PTR(cnt)->v_syscall++;
	sticks = td->td_sticks;
	td->td_frame = frame;
	if (td->td_ucred != p->p_ucred)
		cred_update_thread(td);
	if (p->p_flag & P_SA)
		thread_user_enter(td);

	params = (caddr_t)frame->tf_esp + sizeof(int); // past the return address
	code = frame->tf_eax;
	orig_tf_eflags = frame->tf_eflags;

	if (sv->sv_prepsyscall != nullptr) {
		(*sv->sv_prepsyscall)(frame, args, &code, &params);
	} else if (code == SYS_syscall) {
		// The real number is the first argument; an unreadable one
		// reads as -1, which the unsigned bound below sends to entry 0.
		code = fuword(params);
		params += sizeof(int);
	} else if (code == SYS___syscall) {
		// A 64-bit number: its low word, then past both.
		code = fuword(params);
		params += sizeof(quad_t);
	}

	exec_reason(td, 1, (int)code);
	if (sv->sv_mask != 0)
		code &= sv->sv_mask;

	if (code >= (u_int)sv->sv_size)
		callp = &sv->sv_table[0];
	else
		callp = &sv->sv_table[code];
	narg = callp->sy_narg & SYF_ARGMASK;

	syscall_pet_watchdog(p);

	if (narg > SYF_MAXARGS) {
		// A malformed entry (a module's, say): it would overflow the
		// argument buffer. The call is not made.
		static bool reported;
		if (!reported) {
			reported = true;
			kern_log(LOG_ERR,
				 "syscall %u: entry takes %d argument words, "
				 "more than %d; refused\n",
				 code, narg, SYF_MAXARGS);
		}
		error = ENOSYS;
	} else if (params != nullptr && narg != 0) {
		error = copyin(params, args, (size_t)narg * sizeof(int));
	} else {
		error = 0;
	}

	if ((callp->sy_narg & SYF_MPSAFE) == 0)
		mtx_lock(&Giant);

	if (error == 0) {
		td->td_retval[0] = 0;
		td->td_retval[1] = frame->tf_edx;
		syscall_stop(p, td, S_SCE, S_PT_SCE, (u_int)narg);
		error = (*callp->sy_call)(td, args);
		td->td_errno = error;
	}

	switch (error) {
	case 0:
		frame->tf_eax = td->td_retval[0];
		frame->tf_edx = td->td_retval[1];
		frame->tf_eflags &= ~PSL_C;
		break;
	case ERESTART:
		// Back up over the call instruction so that it runs again.
		frame->tf_eip -= frame->tf_err;
		break;
	case EJUSTRETURN:
		break; // the handler has set the frame
	default:
		if (sv->sv_errsize != 0) {
			if ((u_int)error >= (u_int)sv->sv_errsize)
				error = -1;
			else
				error = sv->sv_errtbl[error];
		}
		frame->tf_eax = error;
		frame->tf_eflags |= PSL_C;
		break;
	}

	if ((callp->sy_narg & SYF_MPSAFE) == 0)
		mtx_unlock(&Giant);

	// A single-stepped system call stops after the call.
	if ((orig_tf_eflags & PSL_T) && !(orig_tf_eflags & PSL_VM)) {
		frame->tf_eflags &= ~PSL_T;
		post_signal(td, SIGTRAP, 0);
	}

	userret(td, frame, sticks);

	syscall_stop(p, td, S_SCX, S_PT_SCX, code);
}
