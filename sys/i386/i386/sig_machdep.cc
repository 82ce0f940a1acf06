// Signal frames: running a user handler and coming back from it. The
// interrupted state is saved as a machine context in a frame on the user
// stack (or the alternate signal stack); the handler starts in the
// trampoline the exec stack image carries, which calls it and then the
// return call of its frame format. The return calls take back only what a
// program may change.

#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/pcb_ext.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/trap.h"
#include "i386/include/ucontext.h"
#include "i386/include/vm86.h"

// The native frame: the handler's arguments, the handler, the user
// context and the extended information.
struct sigframe {
	int sf_signum;
	uintptr_t sf_siginfo;      // siginfo address, or the code
	uintptr_t sf_ucontext;     // address of sf_uc
	uintptr_t sf_addr;         // fault address (without siginfo)
	uintptr_t sf_ahu;          // the handler
	int sf_pad[3];
	struct __ucontext sf_uc;
	struct ksiginfo64 sf_si;
};
// The frame is copied to user memory as it stands, so its size and offsets are a binary interface:
// 0x20 bytes of arguments and padding, 704 of context, 64 of siginfo.
static_assert(sizeof(struct sigframe) == 800);
static_assert(__builtin_offsetof(struct sigframe, sf_ahu) == 0x10);
static_assert(__builtin_offsetof(struct sigframe, sf_uc) == 0x20);
static_assert(__builtin_offsetof(struct sigframe, sf_si) == 0x2e0);

// The previous interface's context: the registers without FPU state.
struct mcontext4 {
	int mc_onstack;
	int mc_gs;
	int mc_regs[18];           // the trap frame
	// The sender leaves these words zero and kestova4_sigreturn does not read them.
	int mc_fpregs[28];
	int __spare__[17];
};
static_assert(sizeof(struct mcontext4) == 260);
struct ucontext4 {
	struct __sigset uc_sigmask;
	struct mcontext4 uc_mcontext;
	uintptr_t uc_link;
	struct td_sigstack uc_stack;
	int __spare__[8];
};
static_assert(sizeof(struct ucontext4) == 324);
static_assert(__builtin_offsetof(struct ucontext4, uc_mcontext) == 16);
static_assert(__builtin_offsetof(struct ucontext4, uc_link) == 276);
struct sigframe4 {
	int sf_signum;
	uintptr_t sf_siginfo;
	uintptr_t sf_ucontext;
	uintptr_t sf_addr;
	uintptr_t sf_ahu;
	struct ucontext4 sf_uc;
	struct ksiginfo64 sf_si;
};
static_assert(sizeof(struct sigframe4) == 408);
static_assert(__builtin_offsetof(struct sigframe4, sf_uc) == 0x14);
// 0x14 bytes of arguments plus the 324-byte context put the siginfo at 344, or 0x158; unlike
// sigframe there is no padding before the context.
static_assert(__builtin_offsetof(struct sigframe4, sf_si) == 0x158);

// The 4.3-style context and frame.
struct osigcontext {
	int sc_onstack;
	// Holds only the first word of the signal set; osigreturn takes the remaining words from the
	// thread's current mask.
	uint32_t sc_mask;
	int sc_sp, sc_fp, sc_isp, sc_pc, sc_ps;
	int sc_es, sc_ds, sc_cs, sc_ss;
	int sc_edi, sc_esi, sc_ebx, sc_edx, sc_ecx, sc_eax;
	int sc_gs, sc_fs;
	int sc_trapno, sc_err;
};
static_assert(sizeof(struct osigcontext) == 84);
static_assert(__builtin_offsetof(struct osigcontext, sc_ps) == 24);
static_assert(__builtin_offsetof(struct osigcontext, sc_gs) == 68);
struct osigframe {
	int sf_signum;
	uintptr_t sf_arg2;         // code, or the address of sf_sc
	uintptr_t sf_scp;          // address of sf_sc
	uintptr_t sf_addr;
	uintptr_t sf_ahu;
	struct osigcontext sf_sc;
	// These words directly follow sf_sc, so a siginfo handler gets one block that starts with the
	// context; sf_arg2 and sf_scp then hold the same address.
	int si_signo;
	int si_code;
	int si_value;
};
static_assert(sizeof(struct osigframe) == 116);
static_assert(__builtin_offsetof(struct osigframe, sf_sc) == 20);

// Flags a context may change: the user-changeable ones and RF; with
// virtual-mode extensions the virtual interrupt flags too.
#define SIGRET_EFLAGS 0x254dd5
// Differs from the mask above by 0x180000, the VIF and VIP bits.
#define SIGRET_VME_EFLAGS 0x3d4dd5
// True when the two values differ only in changeable bits. From 0x202, a context with 0x203 passes
// because only carry changed; 0x3202 is refused because the I/O privilege bits, 0x3000, are
// outside the mask.
#define EFL_SECURE(ef, oef) ((((ef) ^ (oef)) & ~SIGRET_EFLAGS) == 0)
// Accepts only a selector with user privilege in its low bits, so a context cannot make the return
// land in kernel mode. A zero selector fails too.
#define CS_SECURE(cs) (((cs) & TF_RPL_MASK) == SEL_UPL)

extern "C" {
void get_fpcontext(struct thread *td, struct __mcontext *mcp);
int set_fpcontext(struct thread *td, struct __mcontext *mcp);
void fpstate_drop(struct thread *td);
}

namespace {

// Maps a kernel signal number to the one the process's ABI uses. The table starts at signal 1,
// hence sig - 1; numbers beyond its end pass through unchanged. Use the untranslated number for
// tests on the sigacts sets.
int translate(struct proc *p, int sig)
{
	struct sysentvec *sv = p->p_sysent;
	if (sv->sv_sigtbl != nullptr && sig <= sv->sv_sigsize)
		return sv->sv_sigtbl[sig - 1];
	return sig;
}

// Where the frame goes: the top of the alternate stack when the handler
// asked for it and the thread is not already there, else below the
// interrupted stack pointer.
uintptr_t frame_base(struct thread *td, struct sigacts *ps, int sig, bool oonstack,
		     size_t size)
{
	// Reads ps_sigonstack, so the senders call this before they drop ps_mtx.
	if ((td->td_pflags & TDP_ALTSTACK) && !oonstack &&
	    SIGISMEMBER(ps->ps_sigonstack, sig)) {
		// Marks the thread as being on the alternate stack until restore_sigstate sets the flag
		// from the saved context. With the stack at 0x8000, 0x2000 bytes long, an 800-byte frame
		// starts at 0xa000 - 0x320 = 0x9ce0.
		td->td_sigstk.ss_flags |= SS_ONSTACK;
		return (uintptr_t)td->td_sigstk.ss_sp + td->td_sigstk.ss_size - size;
	}
	return (uintptr_t)td->td_frame->tf_esp - size;
}

// A handler runs in protected mode even when a vm86 task was interrupted;
// the saved context keeps the task's segments and virtual flags.
void leave_vm86(struct thread *td, int *gs, int *fs, int *es, int *ds, int *eflags)
{
	struct trapframe *regs = td->td_frame;
	if (!(regs->tf_eflags & PSL_VM))
		return;
	auto *tf = (struct vm86frame *)regs;
	struct vm86_kernel *vm86 = &td->td_pcb->pcb_ext->ext_vm86;
	*gs = tf->vmf_vm86_gs;
	*fs = tf->vmf_vm86_fs;
	*es = tf->vmf_vm86_es;
	*ds = tf->vmf_vm86_ds;
	// Without the extensions the virtual interrupt flags live in vm86_eflags, not in the trap
	// frame, so they are merged into the saved flags here. restore_vm86 puts them back.
	if (vm86->vm86_has_vme == 0)
		*eflags = (*eflags & ~(PSL_VIF | PSL_VIP)) |
			  (vm86->vm86_eflags & (PSL_VIF | PSL_VIP));
	regs->tf_eflags &= ~(PSL_VM | PSL_NT | PSL_VIF | PSL_VIP);
}

// Rewrites the live trap frame so that the return to user mode starts the trampoline with the
// stack pointer at the frame. Call it only after the old registers are saved and the frame is
// copied out.
void enter_handler(struct thread *td, uintptr_t sp, int szcode)
{
	struct trapframe *regs = td->td_frame;
	struct proc *p = td->td_proc;

	regs->tf_esp = (int)sp;
	// The trampoline code ends at sv_psstrings, and szcode is the distance from the wanted entry
	// point to that end. With sv_psstrings at 0xbfbfe000 and szcode 0x80, execution starts at
	// 0xbfbfdf80.
	regs->tf_eip = (int)(p->p_sysent->sv_psstrings - szcode);
	// The trace flag is cleared only in the live frame; the saved flags keep it, so
	// single-stepping resumes after the handler.
	regs->tf_eflags &= ~PSL_T;
	regs->tf_cs = _ucodesel;
	regs->tf_ds = _udatasel;
	regs->tf_es = _udatasel;
	regs->tf_fs = _udatasel;
	regs->tf_ss = _udatasel;
}

// A vm86 context going back into its task.
int restore_vm86(struct thread *td, const int *regs18, int gs, int eflags)
{
	struct trapframe *regs = td->td_frame;
	auto *tf = (struct vm86frame *)regs;

	// Without an initialized vm86 area there is no state to run the task with, and a user context
	// may set PSL_VM at will.
	if (td->td_pcb->pcb_ext == nullptr)
		return EINVAL;
	struct vm86_kernel *vm86 = &td->td_pcb->pcb_ext->ext_vm86;
	if (vm86->vm86_inited == 0)
		return EINVAL;
	if ((eflags & (PSL_VIF | PSL_VIP)) == (PSL_VIF | PSL_VIP))
		trapsignal(td, SIGBUS, 0);
	if (vm86->vm86_has_vme) {
		// Changeable bits come from the context and the rest from the live frame; PSL_VM is forced
		// on because the handler's frame has it clear.
		eflags = (tf->vmf_eflags & ~SIGRET_VME_EFLAGS) |
			 (eflags & SIGRET_VME_EFLAGS) | PSL_VM;
	} else {
		// Keeps VIF and VIP in software, since SIGRET_EFLAGS does not let them into the real
		// flags.
		vm86->vm86_eflags = (u_int)eflags;
		eflags = (tf->vmf_eflags & ~SIGRET_EFLAGS) | (eflags & SIGRET_EFLAGS) |
			 PSL_VM;
	}
	// This also overwrites the flags word with the unfiltered value from the context, so the
	// merged value has to be computed before the copy and stored after it.
	memcpy(regs, regs18, sizeof(struct trapframe));
	tf->vmf_eflags = eflags;
	// The task's segments move to the vm86 part of the frame first; only then may the ordinary
	// slots be loaded with the user data selector.
	tf->vmf_vm86_ds = regs->tf_ds;
	tf->vmf_vm86_es = regs->tf_es;
	tf->vmf_vm86_fs = regs->tf_fs;
	tf->vmf_vm86_gs = gs;
	regs->tf_ds = _udatasel;
	regs->tf_es = _udatasel;
	regs->tf_fs = _udatasel;
	return 0;
}

// Back from a handler: the alternate stack's flag and the mask.
void restore_sigstate(struct thread *td, int onstack, const struct __sigset &mask)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	// Only bit 0 counts; the senders store oonstack here, which is 0 or 1.
	if (onstack & 1)
		td->td_sigstk.ss_flags |= SS_ONSTACK;
	else
		td->td_sigstk.ss_flags &= ~SS_ONSTACK;
	td->td_sigmask = mask;
	// The mask came from user memory, so the signals that may not be blocked are taken out again.
	SIG_CANTMASK(td->td_sigmask);
	// The new mask may have unblocked a pending signal, which has to be noticed before the thread
	// returns to user mode.
	signotify(td);
	PROC_UNLOCK(p);
}

// Undoes the increment made by sendsig and osendsig; the kestova4 pair leaves the count alone.
void lower_depth(struct proc *p)
{
	// A frame that never came back (a longjmp out of the handler) must
	// not drive the count below zero for the frames that do.
	if (p->p_sigdepth > 0)
		p->p_sigdepth--;
}

} // namespace

extern "C" {

void cpu_thread_siginfo(int sig, u_long code, struct ksiginfo64 *si)
{
	memset(si, 0, sizeof(*si));
	si->si_signo = sig;
	si->si_code = (int)code;
	si->si_addr = (uintptr_t)curthread->td_frame->tf_err;
}

// Entered and left with the process lock and ps_mtx held, though both are dropped in the middle.
// The two older senders called from here keep the same contract, so their callers see no
// difference.
void sendsig(void (*catcher)(int), int sig, struct __sigset *mask, u_long code)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct trapframe *regs = td->td_frame;
	struct sigframe sf;
	uintptr_t sfp;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&ps->ps_mtx, MA_OWNED);
	if (SIGISMEMBER(ps->ps_freebsd4, sig)) {
		kestova4_sendsig(catcher, sig, mask, code);
		return;
	}
	if (SIGISMEMBER(ps->ps_osigset, sig)) {
		osendsig(catcher, sig, mask, code);
		return;
	}
	bool oonstack = sigonstack((u_int)regs->tf_esp);

	// The whole structure goes to user memory, so zeroing it keeps old kernel stack contents out
	// of the unused fields and padding.
	memset(&sf, 0, sizeof(sf));
	sf.sf_uc.uc_sigmask = *mask;
	sf.sf_uc.uc_stack = td->td_sigstk;
	// The saved flags are worked out from the interrupted stack pointer, before frame_base marks
	// the alternate stack as in use.
	sf.sf_uc.uc_stack.ss_flags = (td->td_pflags & TDP_ALTSTACK)
					 ? (oonstack ? SS_ONSTACK : 0)
					 : SS_DISABLE;
	struct __mcontext &mc = sf.sf_uc.uc_mcontext;
	mc.mc_onstack = oonstack;
	mc.mc_gs = (int)rgs();
	// mc_fs begins a run of words laid out like the trap frame, so one copy fills all the
	// registers; %gs is not in the frame and is read separately.
	memcpy(&mc.mc_fs, regs, sizeof(*regs));
	mc.mc_len = sizeof(mc);
	// The FPU state must be captured before fpstate_drop discards it.
	get_fpcontext(td, &mc);
	fpstate_drop(td);

	// Rounding down keeps the frame 16-byte aligned. A stack pointer of 0xbfbfe6ac less 0x320 is
	// 0xbfbfe38c, which becomes 0xbfbfe380, with sf_uc at 0xbfbfe3a0.
	sfp = frame_base(td, ps, sig, oonstack, sizeof(struct sigframe)) & ~(uintptr_t)0xf;
	int usig = translate(p, sig);
	sf.sf_signum = usig;
	sf.sf_ucontext = sfp + __builtin_offsetof(struct sigframe, sf_uc);
	sf.sf_ahu = (uintptr_t)catcher;
	if (SIGISMEMBER(ps->ps_siginfo, sig)) {
		// The handler's first argument is in the ABI's numbering; the
		// siginfo keeps the kernel's.
		sf.sf_siginfo = sfp + __builtin_offsetof(struct sigframe, sf_si);
		sf.sf_si.si_signo = sig;
		sf.sf_si.si_code = (int)code;
		sf.sf_si.si_addr = (uintptr_t)regs->tf_err;
	} else {
		sf.sf_siginfo = code;
		sf.sf_addr = (uintptr_t)regs->tf_err;
	}
	// copyout can fault and sleep on user pages, so neither mutex may be held across it.
	// Everything needed from ps has been read by now.
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);

	leave_vm86(td, &mc.mc_gs, &mc.mc_fs, &mc.mc_es, &mc.mc_ds, &mc.mc_eflags);
	p->p_sigdepth++;
	if (copyout(&sf, (void *)sfp, sizeof(sf)) != 0) {
		// The frame could not be written, so the handler cannot run; sigexit needs the process
		// lock and does not return.
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	enter_handler(td, sfp, *p->p_sysent->sv_szsigcode);
	// Retaken in the order the caller had them, process lock first.
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
}

void kestova4_sendsig(void (*catcher)(int), int sig, struct __sigset *mask,
		      u_long code)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct trapframe *regs = td->td_frame;
	struct sigframe4 sf;
	uintptr_t sfp;

	bool oonstack = sigonstack((u_int)regs->tf_esp);
	memset(&sf, 0, sizeof(sf));
	sf.sf_uc.uc_sigmask = *mask;
	sf.sf_uc.uc_stack = td->td_sigstk;
	sf.sf_uc.uc_stack.ss_flags = (td->td_pflags & TDP_ALTSTACK)
					 ? (oonstack ? SS_ONSTACK : 0)
					 : SS_DISABLE;
	struct mcontext4 &mc = sf.sf_uc.uc_mcontext;
	mc.mc_onstack = oonstack;
	mc.mc_gs = (int)rgs();
	memcpy(mc.mc_regs, regs, sizeof(*regs));

	// Not rounded: the previous interface's frames were not aligned.
	sfp = frame_base(td, ps, sig, oonstack, sizeof(struct sigframe4));
	int usig = translate(p, sig);
	sf.sf_signum = usig;
	sf.sf_ucontext = sfp + __builtin_offsetof(struct sigframe4, sf_uc);
	sf.sf_ahu = (uintptr_t)catcher;
	if (SIGISMEMBER(ps->ps_siginfo, sig)) {
		sf.sf_siginfo = sfp + __builtin_offsetof(struct sigframe4, sf_si);
		// The siginfo carries the translated number here, unlike the one sendsig builds.
		sf.sf_si.si_signo = usig;
		sf.sf_si.si_code = (int)code;
		sf.sf_si.si_addr = (uintptr_t)regs->tf_err;
	} else {
		sf.sf_siginfo = code;
		sf.sf_addr = (uintptr_t)regs->tf_err;
	}
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);

	// Register words 0..2 are %fs, %es, %ds; 15 is EFLAGS.
	leave_vm86(td, &mc.mc_gs, &mc.mc_regs[0], &mc.mc_regs[1], &mc.mc_regs[2],
		   &mc.mc_regs[15]);
	if (copyout(&sf, (void *)sfp, sizeof(sf)) != 0) {
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	enter_handler(td, sfp, szkestova4_sigcode);
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
}

void osendsig(void (*catcher)(int), int sig, struct __sigset *mask, u_long code)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct trapframe *regs = td->td_frame;
	struct osigframe sf;
	uintptr_t fp;

	bool oonstack = sigonstack((u_int)regs->tf_esp);
	// The frame address comes first because sf_scp and sf_arg2 hold user addresses inside the
	// frame.
	fp = frame_base(td, ps, sig, oonstack, sizeof(struct osigframe));
	memset(&sf, 0, sizeof(sf));
	int usig = translate(p, sig);
	sf.sf_signum = usig;
	sf.sf_scp = fp + __builtin_offsetof(struct osigframe, sf_sc);
	sf.sf_ahu = (uintptr_t)catcher;
	if (SIGISMEMBER(ps->ps_siginfo, sig)) {
		sf.sf_arg2 = fp + __builtin_offsetof(struct osigframe, sf_sc);
		sf.si_signo = usig;
		sf.si_code = (int)code;
	} else {
		sf.sf_arg2 = code;
		sf.sf_addr = (uintptr_t)regs->tf_err;
	}
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);

	struct osigcontext &sc = sf.sf_sc;
	sc.sc_onstack = oonstack;
	sc.sc_mask = mask->__bits[0];
	sc.sc_sp = regs->tf_esp;
	sc.sc_fp = regs->tf_ebp;
	sc.sc_isp = regs->tf_isp;
	sc.sc_pc = regs->tf_eip;
	sc.sc_ps = regs->tf_eflags;
	sc.sc_es = regs->tf_es;
	sc.sc_ds = regs->tf_ds;
	sc.sc_cs = regs->tf_cs;
	sc.sc_ss = regs->tf_ss;
	sc.sc_edi = regs->tf_edi;
	sc.sc_esi = regs->tf_esi;
	sc.sc_ebx = regs->tf_ebx;
	sc.sc_edx = regs->tf_edx;
	sc.sc_ecx = regs->tf_ecx;
	sc.sc_eax = regs->tf_eax;
	sc.sc_gs = (int)rgs();
	sc.sc_fs = regs->tf_fs;
	sc.sc_trapno = regs->tf_trapno;
	sc.sc_err = regs->tf_err;
	// Runs after the copies above, replacing the segment values with those of the vm86 task.
	leave_vm86(td, &sc.sc_gs, &sc.sc_fs, &sc.sc_es, &sc.sc_ds, &sc.sc_ps);
	p->p_sigdepth++;
	if (copyout(&sf, (void *)fp, sizeof(sf)) != 0) {
		PROC_LOCK(p);
		sigexit(td, SIGILL);
	}
	enter_handler(td, fp, szosigcode);
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
}

struct sigreturn_args {
	const struct __ucontext *sigcntxp;
};

int sigreturn(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigreturn_args *>(args);
	struct trapframe *regs = td->td_frame;
	struct __ucontext uc;
	int error;

	// The context is copied in whole before any test, so the values checked are the ones used even
	// if another thread rewrites the user memory.
	if ((error = copyin(uap->sigcntxp, &uc, sizeof(uc))) != 0)
		return error;
	lower_depth(td->td_proc);
	struct __mcontext &mc = uc.uc_mcontext;
	int eflags = mc.mc_eflags;
	if (eflags & PSL_VM) {
		if ((error = restore_vm86(td, &mc.mc_fs, mc.mc_gs, eflags)) != 0)
			return error;
	} else {
		if (!EFL_SECURE(eflags, regs->tf_eflags)) {
			printf("sigreturn: eflags = 0x%x\n", eflags);
			return EINVAL;
		}
		if (!CS_SECURE(mc.mc_cs)) {
			printf("sigreturn: cs = 0x%x\n", mc.mc_cs);
			trapsignal(td, SIGBUS, T_PROTFLT);
			return EINVAL;
		}
		// Done before the registers are replaced, so a refused FPU state leaves the trap frame as
		// it was.
		if ((error = set_fpcontext(td, &mc)) != 0)
			return error;
		memcpy(regs, &mc.mc_fs, sizeof(*regs));
	}
	restore_sigstate(td, mc.mc_onstack, uc.uc_sigmask);
	// The registers are already final; EJUSTRETURN keeps the system call exit from storing a
	// return value over them.
	return EJUSTRETURN;
}

struct kestova4_sigreturn_args {
	const struct ucontext4 *sigcntxp;
};

int kestova4_sigreturn(struct thread *td, void *args)
{
	auto uap = static_cast<struct kestova4_sigreturn_args *>(args);
	struct trapframe *regs = td->td_frame;
	struct ucontext4 uc;
	int error;

	if ((error = copyin(uap->sigcntxp, &uc, sizeof(uc))) != 0)
		return error;
	struct mcontext4 &mc = uc.uc_mcontext;
	int eflags = mc.mc_regs[15];
	// Words 14 and 15 of the trap frame layout are %cs and EFLAGS.
	int cs = mc.mc_regs[14];
	if (eflags & PSL_VM) {
		if ((error = restore_vm86(td, mc.mc_regs, mc.mc_gs, eflags)) != 0)
			return error;
	} else {
		if (!EFL_SECURE(eflags, regs->tf_eflags)) {
			printf("kestova4_sigreturn: eflags = 0x%x\n", eflags);
			return EINVAL;
		}
		if (!CS_SECURE(cs)) {
			printf("kestova4_sigreturn: cs = 0x%x\n", cs);
			trapsignal(td, SIGBUS, T_PROTFLT);
			return EINVAL;
		}
		memcpy(regs, mc.mc_regs, sizeof(*regs));
	}
	restore_sigstate(td, mc.mc_onstack, uc.uc_sigmask);
	return EJUSTRETURN;
}

struct osigreturn_args {
	const struct osigcontext *sigcntxp;
};

int osigreturn(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigreturn_args *>(args);
	struct trapframe *regs = td->td_frame;
	struct osigcontext sc;
	int error;

	if ((error = copyin(uap->sigcntxp, &sc, sizeof(sc))) != 0)
		return error;
	lower_depth(td->td_proc);
	int eflags = sc.sc_ps;
	if (eflags & PSL_VM) {
		// Laid out as a trap frame for the common path.
		struct trapframe tf = *regs;
		tf.tf_fs = sc.sc_fs;
		tf.tf_es = sc.sc_es;
		tf.tf_ds = sc.sc_ds;
		tf.tf_edi = sc.sc_edi;
		tf.tf_esi = sc.sc_esi;
		tf.tf_ebp = sc.sc_fp;
		tf.tf_ebx = sc.sc_ebx;
		tf.tf_edx = sc.sc_edx;
		tf.tf_ecx = sc.sc_ecx;
		tf.tf_eax = sc.sc_eax;
		tf.tf_eip = sc.sc_pc;
		tf.tf_cs = sc.sc_cs;
		tf.tf_esp = sc.sc_sp;
		tf.tf_ss = sc.sc_ss;
		if ((error = restore_vm86(td, (const int *)&tf, sc.sc_gs, eflags)) != 0)
			return error;
	} else {
		if (!EFL_SECURE(eflags, regs->tf_eflags))
			return EINVAL;
		if (!CS_SECURE(sc.sc_cs)) {
			trapsignal(td, SIGBUS, T_PROTFLT);
			return EINVAL;
		}
		// The fields are set one by one because the order in osigcontext differs from the trap
		// frame; sc_isp, sc_trapno and sc_err are not taken back.
		regs->tf_ds = sc.sc_ds;
		regs->tf_es = sc.sc_es;
		regs->tf_fs = sc.sc_fs;
		regs->tf_edi = sc.sc_edi;
		regs->tf_esi = sc.sc_esi;
		regs->tf_ebp = sc.sc_fp;
		regs->tf_ebx = sc.sc_ebx;
		regs->tf_edx = sc.sc_edx;
		regs->tf_ecx = sc.sc_ecx;
		regs->tf_eax = sc.sc_eax;
		regs->tf_eip = sc.sc_pc;
		regs->tf_cs = sc.sc_cs;
		regs->tf_eflags = eflags;
		regs->tf_esp = sc.sc_sp;
		regs->tf_ss = sc.sc_ss;
	}
	struct __sigset mask;
	PROC_LOCK(td->td_proc);
	// The old context knows only the first 32 signals, so the current mask supplies the others and
	// sc_mask replaces the first word.
	mask = td->td_sigmask;
	PROC_UNLOCK(td->td_proc);
	SIGSETOLD(mask, sc.sc_mask);
	restore_sigstate(td, sc.sc_onstack, mask);
	return EJUSTRETURN;
}

} // extern "C"
