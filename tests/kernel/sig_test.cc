// Signal delivery under QEMU: handler frames built on user stacks and
// taken back by the return call, the return call's refusals, the handler
// depth count, trap signals the thread blocks, stopping and continuing a
// process, and signals ending interruptible sleeps.

#include "sys/msgbuf.h"
#include "sys/signalvar.h"
#include "i386/include/md_var.h"
#include "i386/include/npx.h"
#include "i386/include/trap.h"
#include "i386/include/ucontext.h"
#include "uexcursion.h"

extern "C" void __real_trapsignal(struct thread *td, int sig, u_long code);

// User code. %esi points at the slot's data page, which the handler
// fills: +0 its %esp on entry, +4 the first sigreturn's %eax, +8 the
// second's, +16 its return address. Call 8 posts SIGUSR1 to the caller,
// 9 records its signal state (below), 2 ends the excursion.
__asm__(".text\n"
	"ktest_sig_main:\n"
	"	movl $0x1234, %ebx\n"
	"	movl $8, %eax\n"
	"	int $0x80\n"
	"	movl %ebx, 12(%esi)\n"      // survived the handler
	"	movl %eax, 20(%esi)\n"      // call 8's result, through the handler
	"	movl $9, %eax\n"
	"	int $0x80\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"1:	jmp 1b\n"
	// A handler that returns normally.
	"ktest_sig_handler:\n"
	"	movl %esp, 0(%esi)\n"
	"	movl (%esp), %eax\n"       // the return address
	"	movl %eax, 16(%esi)\n"
	"	movl $0x5678, %ebx\n"       // the return restores the caller's
	"	movl $9, %eax\n"
	"	int $0x80\n"
	"	ret\n"
	// A handler that flips bits %ecx of its context's word at offset %edi and
	// hands it back twice, then ends the excursion.
	"ktest_sig_spoiler:\n"
	"	movl %esp, 0(%esi)\n"
	"	movl 12(%esp), %edx\n"      // the user context
	"	xorl %ecx, (%edx,%edi)\n"
	"	pushl %edx\n"
	"	pushl $0\n"
	"	movl $417, %eax\n"
	"	int $0x80\n"
	"	movl %eax, 4(%esi)\n"
	"	movl $417, %eax\n"
	"	int $0x80\n"
	"	movl %eax, 8(%esi)\n"
	"	movl $9, %eax\n"
	"	int $0x80\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"2:	jmp 2b\n"
	// The same with the return call numbered %ebp, for the older frames
	// (whose context pointer is the third argument too).
	"ktest_sig_spoiler_n:\n"
	"	movl %esp, 0(%esi)\n"
	"	movl 12(%esp), %edx\n"
	"	xorl %ecx, (%edx,%edi)\n"
	"	pushl %edx\n"
	"	pushl $0\n"
	"	movl %ebp, %eax\n"
	"	int $0x80\n"
	"	movl %eax, 4(%esi)\n"
	"	movl %ebp, %eax\n"
	"	int $0x80\n"
	"	movl %eax, 8(%esi)\n"
	"	movl $9, %eax\n"
	"	int $0x80\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"5:	jmp 5b\n"
	// Touches unmapped memory.
	"ktest_sig_fault:\n"
	"	movl 0x10, %eax\n"
	"3:	jmp 3b\n"
	// Loads the FPU control word at +32, takes SIGUSR1, stores the
	// control word it has afterwards at +36; the handler stores the one
	// it starts with at +40.
	"ktest_sig_fpu_main:\n"
	"	fldcw 32(%esi)\n"
	"	movl $8, %eax\n"
	"	int $0x80\n"
	"	fnstcw 36(%esi)\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"4:	jmp 4b\n"
	"ktest_sig_fpu_handler:\n"
	"	movl %esp, 0(%esi)\n"
	"	fnstcw 40(%esi)\n"
	"	ret\n"
	"ktest_sig_end:\n");
extern "C" char ktest_sig_main[], ktest_sig_handler[], ktest_sig_spoiler[],
    ktest_sig_spoiler_n[], ktest_sig_fault[], ktest_sig_fpu_main[], ktest_sig_fpu_handler[], ktest_sig_end[];

namespace {

// The trampolines sit at the end of the code page, ending where the
// ABI's process-strings address is.
constexpr u_int TRAMP_OFF = 0xf00;

struct record {
	int calls;
	int depth;
	struct __sigset mask;
	int ss_flags;
};
record recs[3];

ux::excursion xs;
int trap_sig;
u_long trap_code;
bool trap_blocked_before;
struct __sigset trap_mask_after;
uintptr_t trap_action_after;
bool trap_pending_after;

int sc_post(struct thread *td, void *)
{
	PROC_LOCK(td->td_proc);
	psignal(td->td_proc, SIGUSR1);
	PROC_UNLOCK(td->td_proc);
	td->td_retval[0] = 0x4321;  // the handler's return must keep it
	return 0;
}

int sc_record(struct thread *td, void *)
{
	record &r = recs[recs[0].calls < 3 ? recs[0].calls : 2];
	recs[0].calls++;
	PROC_LOCK(td->td_proc);
	r.depth = td->td_proc->p_sigdepth;
	r.mask = td->td_sigmask;
	r.ss_flags = td->td_sigstk.ss_flags;
	PROC_UNLOCK(td->td_proc);
	return 0;
}

int sc_sigreturn(struct thread *td, void *args) { return sigreturn(td, args); }
int sc_osigreturn(struct thread *td, void *args) { return osigreturn(td, args); }
int sc_sigreturn4(struct thread *td, void *args) { return kestova4_sigreturn(td, args); }

struct sysent table[418];
struct sysentvec sv;

void setup_abi()
{
	for (auto &e : table)
		e = {SYF_MPSAFE | 0, ux::sc_none, 0, 0, 0, 0};
	table[1] = {SYF_MPSAFE | 0, ux::sc_sleep, 0, 0, 0, 0};
	table[2] = {SYF_MPSAFE | 0, ux::sc_done, 0, 0, 0, 0};
	table[8] = {SYF_MPSAFE | 0, sc_post, 0, 0, 0, 0};
	table[9] = {SYF_MPSAFE | 0, sc_record, 0, 0, 0, 0};
	table[417] = {SYF_MPSAFE | 1, sc_sigreturn, 0, 0, 0, 0};
	table[103] = {SYF_MPSAFE | 1, sc_osigreturn, 0, 0, 0, 0};
	table[344] = {SYF_MPSAFE | 1, sc_sigreturn4, 0, 0, 0, 0};
	sv = {};
	sv.sv_size = nitems(table);
	sv.sv_table = table;
	sv.sv_sendsig = sendsig;
	sv.sv_sigcode = sigcode;
	sv.sv_szsigcode = &szsigcode;
	sv.sv_psstrings = UX_CODE + TRAMP_OFF + szsigcode;
	sv.sv_minsigstksz = MINSIGSTKSZ;
	ux::load_code(ktest_sig_main, ktest_sig_end, 0);
	ux::load_code(sigcode, esigcode, TRAMP_OFF);
	memset(recs, 0, sizeof(recs));
}

u_int code_at(const char *sym) { return UX_CODE + (u_int)(sym - ktest_sig_main); }

// Runs one excursion on the test ABI; before_start may set up its
// process (actions, masks, stacks) while it cannot run yet.
bool run_one(u_int eip, void (*before_start)(struct proc *, struct thread *))
{
	ux::map_pages();
	ux::prepare(&xs, 0, eip);
	ktest_trapsignal_hook = ux::on_signal;
	int cold_was = cold;
	cold = 0;
	struct proc *p = nullptr;
	if (kthread_create(ux::enter, &xs, &p, RFSTOPPED, 0, "ktsig") != 0) {
		cold = cold_was;
		return false;
	}
	p->p_sysent = &sv;
	xs.p = p;
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	if (before_start != nullptr)
		before_start(p, td);
	mtx_lock(&ux::lock);
	mtx_lock_spin(&sched_lock);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 10 * hz;
	while (!xs.finished && ticks - deadline < 0)
		msleep(&ux::lock, &ux::lock, 0, "ktsig", hz);
	bool done = xs.finished;
	mtx_unlock(&ux::lock);
	if (done)
		ux::slots[0] = nullptr;
	cold = cold_was;
	return done;
}

uintptr_t handler_addr;
int handler_flags;
struct __sigset handler_mask;
struct td_sigstack altstack;

int handler_style;
void install(struct proc *, struct thread *td)
{
	struct sigaction act = {handler_addr, handler_flags, handler_mask};
	(void)kern_sigaction(td, SIGUSR1, &act, nullptr, handler_style);
	if (altstack.ss_size != 0) {
		td->td_sigstk = altstack;
		td->td_pflags |= TDP_ALTSTACK;
	}
}

bool msgbuf_has(const char *want)
{
	size_t wl = strlen(want), n = msgbufp->msg_size;
	for (size_t i = 0; i < n; i++) {
		size_t j = 0;
		while (j < wl && msgbufp->msg_ptr[(i + j) % n] == want[j])
			j++;
		if (j == wl)
			return true;
	}
	return false;
}

char *data() { return ux::data(0); }
int word(u_int off) { return *(int *)(data() + off); }

} // namespace

// A handler runs on a 16-aligned 800-byte frame under the interrupted
// stack, with its mask blocked and the depth raised; its return puts the
// registers, the mask and the depth back.
KTEST(sig_frame_and_return)
{
	setup_abi();
	handler_addr = code_at(ktest_sig_handler);
	handler_flags = 0;
	handler_mask = {};
	SIGADDSET(handler_mask, SIGHUP);
	altstack = {};
	KT_REQUIRE(run_one(code_at(ktest_sig_main), install));
	KT_CHECK_EQ(xs.signo, 0);

	u_int stack_top = UX_DATA(0) + PAGE_SIZE - 16;
	u_int frame = (u_int)word(0) + 4; // the trampoline's call pushed one word
	KT_CHECK_EQ(frame % 16, 0u);
	KT_CHECK(frame + 800 <= stack_top && frame + 800 + 16 > stack_top);
	auto *f = (int *)(data() + (frame - UX_DATA(0)));
	KT_CHECK_EQ(f[0], SIGUSR1);
	KT_CHECK_EQ((u_int)f[2], frame + 0x20);
	KT_CHECK_EQ((u_int)f[4], handler_addr);
	auto *uc = (struct __ucontext *)(f + 8);
	KT_CHECK_EQ(uc->uc_mcontext.mc_len, 640);
	KT_CHECK_EQ(uc->uc_mcontext.mc_ebx, 0x1234);
	KT_CHECK_EQ(uc->uc_mcontext.mc_cs, (int)GSEL(GUCODE_SEL, SEL_UPL));
	KT_CHECK_EQ(uc->uc_stack.ss_flags, SS_DISABLE);
	KT_CHECK(!SIGISMEMBER(uc->uc_sigmask, SIGUSR1));
	// What the kernel does not fill is zero, never what its stack held:
	// the padding before the context, the context's spare words and
	// flags, and the siginfo of a handler that did not ask for one.
	static const struct {
		u_int from, to;
	} unused[] = {{0x14, 0x20}, {0x8c, 0x90}, {0x290, 0x2b0}, {0x2c0, 0x2e0}, {0x2e0, 0x320}};
	for (const auto &u : unused)
		for (u_int off = u.from; off < u.to; off += 4)
			KT_CHECK_EQ(f[off / 4], 0);

	// In the handler, then after it.
	KT_CHECK_EQ(recs[0].calls, 2);
	KT_CHECK_EQ(recs[0].depth, 1);
	KT_CHECK(SIGISMEMBER(recs[0].mask, SIGUSR1));
	KT_CHECK(SIGISMEMBER(recs[0].mask, SIGHUP));
	KT_CHECK_EQ(recs[1].depth, 0);
	KT_CHECK(!SIGISMEMBER(recs[1].mask, SIGUSR1));
	KT_CHECK(!SIGISMEMBER(recs[1].mask, SIGHUP));
	KT_CHECK_EQ(word(12), 0x1234);
	KT_CHECK_EQ(word(20), 0x4321);  // the return call leaves %eax alone
	KT_CHECK_EQ(xs.last.tf_ebx, 0x1234);
}

// An ABI with a signal table: the handler's first argument is the
// translated number, the siginfo keeps the kernel's, and the second
// argument points at it.
KTEST(sig_translated_number_and_siginfo)
{
	setup_abi();
	static int sigtbl[SIGUSR1];
	for (int i = 0; i < SIGUSR1; i++)
		sigtbl[i] = i + 1;
	sigtbl[SIGUSR1 - 1] = 5;
	sv.sv_sigtbl = sigtbl;
	sv.sv_sigsize = SIGUSR1;
	handler_addr = code_at(ktest_sig_handler);
	handler_flags = SA_SIGINFO;
	handler_mask = {};
	altstack = {};
	KT_REQUIRE(run_one(code_at(ktest_sig_main), install));
	handler_flags = 0;
	KT_CHECK_EQ(xs.signo, 0);
	u_int frame = (u_int)word(0) + 4;
	auto *f = (int *)(data() + (frame - UX_DATA(0)));
	KT_CHECK_EQ(f[0], 5);
	KT_CHECK_EQ((u_int)f[1], frame + 0x2e0);
	KT_CHECK_EQ(f[0x2e0 / 4], SIGUSR1);
	KT_CHECK_EQ(recs[1].depth, 0);
}

// Handlers installed through the older interfaces get the older frames
// and trampolines; their return calls put the state back the same way.
// Only the native and 4.3-style frames count in the depth.
KTEST(sig_older_frames)
{
	struct Case {
		int style;
		u_int size;      // the frame
		u_int ctx;       // offset of the saved context
		u_int align;
		int depth;       // in the handler
		int tramp;       // trampolines from this one on
	} cases[] = {
	    {0, 800, 0x20, 16, 1, 96},
	    {KSA_FREEBSD4, 408, 0x14, 4, 0, 64},
	    {KSA_OSIGSET, 116, 20, 4, 1, 32},
	};
	for (const auto &c : cases) {
		setup_abi();
		handler_addr = code_at(ktest_sig_handler);
		handler_flags = 0;
		handler_mask = {};
		altstack = {};
		handler_style = c.style;
		KT_REQUIRE(run_one(code_at(ktest_sig_main), install));
		handler_style = 0;
		KT_CHECK_EQ(xs.signo, 0);
		u_int frame = (u_int)word(0) + 4;
		u_int below = UX_DATA(0) + PAGE_SIZE - 16 - frame;
		KT_CHECK(below >= c.size && below < c.size + c.align);
		KT_CHECK_EQ(frame % c.align, 0u);
		auto *f = (int *)(data() + (frame - UX_DATA(0)));
		KT_CHECK_EQ(f[0], SIGUSR1);
		KT_CHECK_EQ((u_int)f[2], frame + c.ctx);
		KT_CHECK_EQ((u_int)f[4], handler_addr);
		KT_CHECK_EQ(recs[0].depth, c.depth);
		KT_CHECK(SIGISMEMBER(recs[0].mask, SIGUSR1));
		KT_CHECK_EQ(recs[1].depth, 0);
		KT_CHECK(!SIGISMEMBER(recs[1].mask, SIGUSR1));
		KT_CHECK_EQ(word(12), 0x1234);
		KT_CHECK_EQ(word(20), 0x4321);
		// The handler returns into its trampoline, past the call.
		KT_CHECK_EQ((u_int)word(16), sv.sv_psstrings - c.tramp + 4);
	}
}

// With SA_ONSTACK the frame is at the top of the alternate stack
// (rounded down to 16) and the stack is marked in use until the return.
KTEST(sig_alternate_stack)
{
	setup_abi();
	handler_addr = code_at(ktest_sig_handler);
	handler_flags = SA_ONSTACK;
	handler_mask = {};
	altstack = {(void *)(uintptr_t)(UX_DATA(0) + 0x40), 0x803, 0};
	KT_REQUIRE(run_one(code_at(ktest_sig_main), install));
	altstack = {};
	u_int frame = (u_int)word(0) + 4;
	KT_CHECK_EQ(frame, (UX_DATA(0) + 0x40 + 0x803 - 800) & ~0xfu);
	KT_CHECK_EQ(recs[0].ss_flags & SS_ONSTACK, SS_ONSTACK);
	KT_CHECK_EQ(recs[1].ss_flags & SS_ONSTACK, 0);
	auto *uc = (struct __ucontext *)(data() + (frame - UX_DATA(0)) + 0x20);
	KT_CHECK_EQ(uc->uc_stack.ss_flags, 0);
	KT_CHECK_EQ(uc->uc_mcontext.mc_onstack, 0);
}

// A context with privileged flags is refused with its message; a kernel
// %cs also gets SIGBUS. Each copied-in context lowers the depth, which
// stops at 0.
namespace {
u_int spoil_off;
int spoil_bits;
void spoil(struct proc *p, struct thread *td)
{
	install(p, td);
	xs.entry.tf_edi = (int)spoil_off;
	xs.entry.tf_ecx = spoil_bits;
}
} // namespace

KTEST(sig_return_refusals)
{
	handler_flags = 0;
	handler_mask = {};
	altstack = {};

	setup_abi();
	handler_addr = code_at(ktest_sig_spoiler);
	spoil_off = 0x10 + __builtin_offsetof(struct __mcontext, mc_eflags);
	spoil_bits = PSL_IOPL;
	KT_REQUIRE(run_one(code_at(ktest_sig_main), spoil));
	KT_CHECK_EQ(xs.signo, 0);
	KT_CHECK_EQ(word(4), EINVAL);
	KT_CHECK_EQ(word(8), EINVAL);
	KT_CHECK_EQ(recs[0].depth, 0); // raised to 1, lowered once, held at 0
	KT_CHECK(msgbuf_has("sigreturn: eflags = 0x"));

	setup_abi();
	handler_addr = code_at(ktest_sig_spoiler);
	spoil_off = 0x10 + __builtin_offsetof(struct __mcontext, mc_cs);
	spoil_bits = SEL_UPL; // RPL 0: the kernel's code selector
	KT_REQUIRE(run_one(code_at(ktest_sig_main), spoil));
	KT_CHECK_EQ(xs.signo, SIGBUS);
	KT_CHECK_EQ(xs.code, (u_long)T_PROTFLT);
	char want[40];
	snprintf(want, sizeof(want), "sigreturn: cs = 0x%x\n",
		 GSEL(GUCODE_SEL, SEL_UPL) ^ SEL_UPL);
	KT_CHECK(msgbuf_has(want));
}

// The older formats' return calls refuse the same forged contexts: the
// 4.3-style one silently, the previous interface's with its messages.
namespace {
int spoil_call;
void spoil_n(struct proc *p, struct thread *td)
{
	spoil(p, td);
	xs.entry.tf_ebp = spoil_call;
}
} // namespace

KTEST(sig_older_returns_refuse_forged_contexts)
{
	handler_flags = 0;
	handler_mask = {};
	altstack = {};
	struct Case {
		int style, call;
		u_int eflags_off, cs_off;  // in the saved context
		const char *message;       // of the eflags refusal, or none
	} cases[] = {
	    {KSA_OSIGSET, 103, 24, 36, nullptr},
	    {KSA_FREEBSD4, 344, 16 + 8 + 15 * 4, 16 + 8 + 14 * 4, "kestova4_sigreturn: eflags = 0x"},
	};
	for (const auto &c : cases) {
		setup_abi();
		handler_style = c.style;
		handler_addr = code_at(ktest_sig_spoiler_n);
		spoil_call = c.call;
		spoil_off = c.eflags_off;
		spoil_bits = PSL_IOPL;
		KT_REQUIRE(run_one(code_at(ktest_sig_main), spoil_n));
		KT_CHECK_EQ(xs.signo, 0);
		KT_CHECK_EQ(word(4), EINVAL);
		KT_CHECK_EQ(word(8), EINVAL);
		KT_CHECK_EQ(recs[0].depth, 0);
		if (c.message != nullptr)
			KT_CHECK(msgbuf_has(c.message));

		setup_abi();
		handler_addr = code_at(ktest_sig_spoiler_n);
		spoil_off = c.cs_off;
		spoil_bits = SEL_UPL;
		KT_REQUIRE(run_one(code_at(ktest_sig_main), spoil_n));
		KT_CHECK_EQ(xs.signo, SIGBUS);
		KT_CHECK_EQ(xs.code, (u_long)T_PROTFLT);
	}
	handler_style = 0;
}

// What a handler hands back is taken, within limits: the mask without
// SIGKILL and SIGSTOP, and the alternate stack's in-use flag from the
// context's on-stack word.
KTEST(sig_return_takes_mask_and_stack_flag)
{
	handler_flags = 0;
	handler_mask = {};

	setup_abi();
	altstack = {};
	handler_addr = code_at(ktest_sig_spoiler);
	spoil_off = 0;  // the first word of the mask
	spoil_bits = 1 << (SIGHUP - 1) | 1 << (SIGKILL - 1) | 1 << (SIGSTOP - 1);
	KT_REQUIRE(run_one(code_at(ktest_sig_main), spoil));
	KT_CHECK_EQ(xs.signo, 0);
	KT_CHECK_EQ(word(12), 0x1234);  // back in the interrupted code
	KT_CHECK(SIGISMEMBER(recs[0].mask, SIGHUP));
	KT_CHECK(!SIGISMEMBER(recs[0].mask, SIGKILL));
	KT_CHECK(!SIGISMEMBER(recs[0].mask, SIGSTOP));

	// A context saved on the alternate stack (a handler interrupted
	// there) leaves it marked in use after the return.
	setup_abi();
	altstack = {(void *)(uintptr_t)(UX_DATA(0) + 0x40), 0x400, 0};
	handler_addr = code_at(ktest_sig_spoiler);
	spoil_off = 0x10 + __builtin_offsetof(struct __mcontext, mc_onstack);
	spoil_bits = 1;
	KT_REQUIRE(run_one(code_at(ktest_sig_main), spoil));
	altstack = {};
	KT_CHECK_EQ(xs.signo, 0);
	KT_CHECK_EQ(recs[0].ss_flags & SS_ONSTACK, SS_ONSTACK);
}

// The handler starts with a fresh FPU; the interrupted code's state is in
// the frame (live in the FPU when the signal came) and comes back with
// the return.
KTEST(sig_handler_gets_a_fresh_fpu)
{
	setup_abi();
	handler_addr = code_at(ktest_sig_fpu_handler);
	handler_flags = 0;
	handler_mask = {};
	altstack = {};
	const u_short cw = 0x0c7f;  // round toward zero
	static_assert(cw != NPX_DEFAULT_CW);
	ux::map_pages();
	memset(data() + 32, 0, 12);
	*(u_short *)(data() + 32) = cw;
	KT_REQUIRE(run_one(code_at(ktest_sig_fpu_main), install));
	KT_CHECK_EQ(xs.signo, 0);
	KT_CHECK_EQ(*(u_short *)(data() + 40), NPX_DEFAULT_CW);
	KT_CHECK_EQ(*(u_short *)(data() + 36), cw);
	u_int frame = (u_int)word(0) + 4;
	auto *uc = (struct __ucontext *)(data() + (frame - UX_DATA(0)) + 0x20);
	KT_CHECK_EQ(uc->uc_mcontext.mc_ownedfp, _MC_FPOWNED_FPU);
	KT_CHECK(uc->uc_mcontext.mc_fpformat == _MC_FPFMT_XMM ||
		 uc->uc_mcontext.mc_fpformat == _MC_FPFMT_387);
	KT_CHECK_EQ(uc->uc_mcontext.mc_fpstate[0] & 0xffff, cw);
}

// The siginfo of a signal raised for a thread: its number, its code and
// the frame's error word as the address, everything else zero.
KTEST(sig_thread_siginfo_is_clean)
{
	struct ksiginfo64 si;
	memset(&si, 0xa5, sizeof(si));
	cpu_thread_siginfo(SIGSEGV, 12, &si);
	KT_CHECK_EQ(si.si_signo, SIGSEGV);
	KT_CHECK_EQ(si.si_code, 12);
	KT_CHECK_EQ(si.si_addr, (uintptr_t)curthread->td_frame->tf_err);
	struct ksiginfo64 want;
	memset(&want, 0, sizeof(want));
	want.si_signo = SIGSEGV;
	want.si_code = 12;
	want.si_addr = si.si_addr;
	KT_CHECK(memcmp(&si, &want, sizeof(si)) == 0);
}

// A fault signal the thread blocks is not just posted (the instruction
// would fault for ever): it is unblocked and its default action is due.
// A caught, unblocked one gets its frame at once.
namespace {
bool blocked_fault;
bool fault_hook(struct thread *td, int sig, u_long code)
{
	if (ux::find(td) != &xs)
		return false;
	trap_sig = sig;
	trap_code = code;
	trap_blocked_before = SIGISMEMBER(td->td_sigmask, sig);
	__real_trapsignal(td, sig, code);
	PROC_LOCK(td->td_proc);
	trap_mask_after = td->td_sigmask;
	trap_action_after = td->td_proc->p_sigacts->ps_sigact[sig - 1];
	trap_pending_after = SIGISMEMBER(td->td_siglist, sig);
	SIGDELSET(td->td_siglist, sig); // the excursion ends here instead
	PROC_UNLOCK(td->td_proc);
	xs.last = *td->td_frame;
	ux::finish(&xs, td);
}
void fault_setup(struct proc *, struct thread *td)
{
	struct sigaction act = {handler_addr, 0, {}};
	(void)kern_sigaction(td, SIGSEGV, &act, nullptr, 0);
	if (blocked_fault)
		SIGADDSET(td->td_sigmask, SIGSEGV);
	ktest_trapsignal_hook = fault_hook;
}
} // namespace

KTEST(sig_trap_signal_blocked_or_caught)
{
	setup_abi();
	handler_addr = code_at(ktest_sig_handler);

	blocked_fault = true;
	KT_REQUIRE(run_one(code_at(ktest_sig_fault), fault_setup));
	KT_CHECK_EQ(trap_sig, SIGSEGV);
	KT_CHECK(trap_blocked_before);
	KT_CHECK(!SIGISMEMBER(trap_mask_after, SIGSEGV));
	KT_CHECK_EQ(trap_action_after, SIG_DFL_ACT);
	KT_CHECK(trap_pending_after);

	setup_abi();
	blocked_fault = false;
	KT_REQUIRE(run_one(code_at(ktest_sig_fault), fault_setup));
	KT_CHECK_EQ(trap_sig, SIGSEGV);
	KT_CHECK(!trap_pending_after);
	KT_CHECK(SIGISMEMBER(trap_mask_after, SIGSEGV)); // blocked in the handler
	KT_CHECK_EQ((u_int)xs.last.tf_eip, sv.sv_psstrings - szsigcode);
	KT_CHECK_EQ(xs.last.tf_esp % 16, 0);
}

// A kernel process sleeping interruptibly: a caught signal ends the sleep
// with EINTR, or the restart indication with SA_RESTART; SIGSTOP stops the
// process, and SIGCONT continues it without ending the sleep.
namespace {
int sleep_chan;
volatile int sleeper_results[4];
volatile int sleeper_n;
volatile bool sleeper_quit;

void sleeper(void *)
{
	struct thread *td = curthread;
	while (!sleeper_quit && sleeper_n < 4) {
		int r = tsleep(&sleep_chan, PPAUSE | PCATCH, "ktsigslp", 5 * hz);
		PROC_LOCK(td->td_proc);
		SIGEMPTYSET(td->td_siglist);
		PROC_UNLOCK(td->td_proc);
		sleeper_results[sleeper_n] = r;
		sleeper_n = sleeper_n + 1;
		wakeup((void *)&sleeper_n);
	}
	kthread_exit(0);
}

bool wait_until(bool (*cond)(struct thread *), struct thread *td)
{
	for (int i = 0; i < 5 * hz; i++) {
		if (cond(td))
			return true;
		tsleep(&i, 0, "ktsigw", 1);
	}
	return false;
}
bool asleep(struct thread *td) { return td->td_wchan == &sleep_chan; }
int n_seen;
bool advanced(struct thread *) { return sleeper_n > n_seen; }
} // namespace

KTEST(sig_interrupted_sleep_and_stop)
{
	int cold_was = cold;
	cold = 0;
	sleeper_n = 0;
	sleeper_quit = false;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(sleeper, nullptr, &p, 0, 0, "ktsigslp") == 0);
	struct thread *td = TAILQ_FIRST(&p->p_threads);

	struct Case {
		int flags;
		int result;
	} cases[] = {{0, EINTR}, {SA_RESTART, ERESTART}};
	for (const auto &c : cases) {
		struct sigaction act = {0x1000, c.flags, {}};
		KT_CHECK_EQ(kern_sigaction(td, SIGUSR1, &act, nullptr, 0), 0);
		KT_REQUIRE(wait_until(asleep, td));
		n_seen = sleeper_n;
		PROC_LOCK(p);
		psignal(p, SIGUSR1);
		PROC_UNLOCK(p);
		KT_REQUIRE(wait_until(advanced, td));
		KT_CHECK_EQ(sleeper_results[n_seen], c.result);
	}

	KT_REQUIRE(wait_until(asleep, td));
	n_seen = sleeper_n;
	PROC_LOCK(p);
	psignal(p, SIGSTOP);
	KT_CHECK(p->p_flag & P_STOPPED_SIG);
	KT_CHECK_EQ(p->p_xstat, SIGSTOP);
	mtx_lock_spin(&sched_lock);
	KT_CHECK(TD_IS_SUSPENDED(td));
	mtx_unlock_spin(&sched_lock);
	KT_CHECK(!SIGISMEMBER(td->td_siglist, SIGSTOP));
	psignal(p, SIGCONT);
	KT_CHECK(!(p->p_flag & P_STOPPED_SIG));
	KT_CHECK(p->p_flag & P_CONTINUED);
	mtx_lock_spin(&sched_lock);
	KT_CHECK(!TD_IS_SUSPENDED(td));
	mtx_unlock_spin(&sched_lock);
	KT_CHECK(!SIGISMEMBER(td->td_siglist, SIGCONT));
	PROC_UNLOCK(p);
	KT_CHECK_EQ(sleeper_n, n_seen); // still asleep
	KT_CHECK(asleep(td));

	sleeper_quit = true;
	wakeup(&sleep_chan);
	KT_CHECK(wait_until(advanced, td));
	cold = cold_was;
}
