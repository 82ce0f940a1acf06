// Thread machine state: the spin sections that spin mutexes use, and the
// machine halves of fork and thread creation and exit. Interrupts stay
// disabled from the outermost spinlock_enter to the matching
// spinlock_exit, counted per thread. A fork shares or copies the user
// LDT; upcalls join with threaded processes.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/bus_dma.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/npx.h"
#include "i386/include/pcb.h"
#include "i386/include/pcb_ext.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/sysarch.h"
#include "i386/include/ucontext.h"
#include "vm/vm_map.h"
#include "vm/vm_kern.h"
#include "vm/kushmem.h"
#include "vm/vm_page.h"
#include "sys/msgbuf.h"

// The FPU save of the owning thread; weak until the FPU code exists
// (nothing owns the FPU before it does).
extern "C" void npxsave(union savefpu *addr) __attribute__((weak));
extern "C" void npxdrop(void) __attribute__((weak));
extern "C" void reset_dbregs(void);
extern "C" void fork_trampoline(void);

static_assert(sizeof(struct pcb) == 624);
static_assert(sizeof(struct trapframe) == 72);

namespace {
constexpr int VM86_SREGS = 16; // segment registers pushed leaving vm86 mode

struct pcb *stack_pcb(struct thread *td)
{
	return (struct pcb *)(td->td_kstack + td->td_kstack_pages * PAGE_SIZE -
			      sizeof(struct pcb));
}

struct trapframe *stack_frame(struct pcb *pcb)
{
	return (struct trapframe *)((char *)pcb - VM86_SREGS) - 1;
}
static_assert(VM86_SREGS + sizeof(struct trapframe) == 88);
} // namespace

extern "C" {

void spinlock_enter(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("spinlock_enter: no current thread"));
	if (td->td_md.md_spinlock_count == 0)
		td->td_md.md_saved_flags = intr_disable();
	td->td_md.md_spinlock_count++;
	critical_enter();
}

void spinlock_exit(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("spinlock_exit: no current thread"));
	KASSERT(td->td_md.md_spinlock_count > 0,
		("spinlock_exit: not in a spin section"));
	critical_exit();
	td->td_md.md_spinlock_count--;
	// Only the interrupt flag comes back from the saved EFLAGS.
	if (td->td_md.md_spinlock_count == 0 &&
	    (td->td_md.md_saved_flags & PSL_I) != 0)
		enable_intr();
}

void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags)
{
	struct pcb *pcb2;
	struct trapframe *tf;
	register_t ef;

	if ((flags & RFPROC) == 0) {
		// The same process: without shared memory it stops sharing
		// its user LDT.
		struct mdproc *mdp1 = &td1->td_proc->p_md;
		struct proc_ldt *pldt = mdp1->md_ldt;
		if ((flags & RFMEM) == 0 && pldt != nullptr && pldt->ldt_refcnt > 1) {
			struct proc_ldt *copy = user_ldt_alloc(mdp1, pldt->ldt_len);
			if (copy == nullptr)
				panic("could not copy LDT");
			pldt->ldt_refcnt--;
			mdp1->md_ldt = copy;
			set_user_ldt(mdp1);
			mtx_unlock_spin(&sched_lock);
		}
		return;
	}

	if (td1 == curthread)
		td1->td_pcb->pcb_gs = (int)rgs();
	ef = intr_disable();
	if (PCPU_GET(fpcurthread) == td1 && npxsave != nullptr)
		npxsave(&td1->td_pcb->pcb_save);
	intr_restore(ef);

	pcb2 = stack_pcb(td2);
	td2->td_pcb = pcb2;
	*pcb2 = *td1->td_pcb;

	tf = stack_frame(pcb2);
	td2->td_frame = tf;
	if (td1->td_frame != nullptr)
		*tf = *td1->td_frame;
	else
		*tf = {};
	tf->tf_eax = 0;
	tf->tf_edx = 1;
	tf->tf_eflags &= ~PSL_C;
	// A single-stepped parent's child steps only when the debugger asked
	// for its events to follow across fork: with no one to take its
	// trace traps, a stepping child would die of the first.
	if ((td1->td_proc->p_pfsflags & PF_FORK) == 0)
		tf->tf_eflags &= ~PSL_T;

	// Kernel processes share process 0's address space (the kernel's
	// directory); a user address space brings its own.
	pcb2->pcb_cr3 = (int)IdlePTD;
	if (p2->p_vmspace != nullptr)
		pcb2->pcb_cr3 = (int)vtophys(p2->p_vmspace->pmap.pm_pdir);
	pcb2->pcb_edi = 0;
	pcb2->pcb_esi = (int)(uintptr_t)fork_return;
	pcb2->pcb_ebp = 0;
	pcb2->pcb_esp = (int)(uintptr_t)tf - 4;
	pcb2->pcb_ebx = (int)(uintptr_t)td2;
	pcb2->pcb_eip = (int)(uintptr_t)fork_trampoline;
	pcb2->pcb_psl = PSL_KERNEL;
	pcb2->pcb_gs = (int)rgs();
	pcb2->pcb_ext = nullptr;

	// The user LDT: shared with shared memory, else copied.
	p2->p_md = td1->td_proc->p_md;
	struct proc_ldt *pldt = p2->p_md.md_ldt;
	if (pldt != nullptr) {
		if (flags & RFMEM) {
			mtx_lock_spin(&sched_lock);
			pldt->ldt_refcnt++;
			mtx_unlock_spin(&sched_lock);
		} else {
			p2->p_md.md_ldt = user_ldt_alloc(&p2->p_md, pldt->ldt_len);
			if (p2->p_md.md_ldt == nullptr)
				panic("could not copy LDT");
			mtx_unlock_spin(&sched_lock);
		}
	}

	// The child's page tables start without the shared page.
	if (p2->p_vmspace != nullptr)
		kushmem_fork(td1->td_proc, p2, KUSHMEM_UADDR);

	// The first run starts inside sched_lock's spin section, which
	// fork_exit ends with interrupts enabled.
	td2->td_md.md_spinlock_count = 1;
	td2->td_md.md_saved_flags = PSL_KERNEL | PSL_I;
	td2->td_critnest = 1;
}

// Thread 0's pcb carries the GDT's user %fs and %gs descriptors, which
// every switch copies back into slots 2 and 3 and every fork inherits.
void cpu_thread0_init(void)
{
	thread0.td_pcb->pcb_fsd = gdt[GUFS_SEL];
	thread0.td_pcb->pcb_gsd = gdt[GUGS_SEL];
}

void cpu_set_fork_handler(struct thread *td,
			  void (*func)(void *, struct trapframe *), void *arg)
{
	td->td_pcb->pcb_esi = (int)(uintptr_t)func;
	td->td_pcb->pcb_ebx = (int)(uintptr_t)arg;
}

// A new thread of the same process: td0's kernel context and user
// registers, returning to user mode through fork_return.
void cpu_set_upcall(struct thread *td, struct thread *td0)
{
	struct pcb *pcb2 = td->td_pcb;
	register_t ef;

	if (td0 == curthread)
		td0->td_pcb->pcb_gs = (int)rgs();
	ef = intr_disable();
	if (PCPU_GET(fpcurthread) == td0 && npxsave != nullptr)
		npxsave(&td0->td_pcb->pcb_save);
	intr_restore(ef);

	*pcb2 = *td0->td_pcb;
	pcb2->pcb_flags &= ~(PCB_NPXTRAP | PCB_NPXINITDONE);
	*td->td_frame = *td0->td_frame;

	pcb2->pcb_cr3 = (int)vtophys(td->td_proc->p_vmspace->pmap.pm_pdir);
	pcb2->pcb_edi = 0;
	pcb2->pcb_esi = (int)(uintptr_t)fork_return;
	pcb2->pcb_ebp = 0;
	pcb2->pcb_esp = (int)(uintptr_t)td->td_frame - 4;
	pcb2->pcb_ebx = (int)(uintptr_t)td;
	pcb2->pcb_eip = (int)(uintptr_t)fork_trampoline;
	pcb2->pcb_psl &= ~PSL_I;
	pcb2->pcb_gs = (int)rgs();
	pcb2->pcb_ext = nullptr;

	td->td_md.md_spinlock_count = 1;
	td->td_md.md_saved_flags = PSL_KERNEL | PSL_I;
	td->td_critnest = 1;
}

// Start in user mode at entry(arg) on a fresh 16-aligned stack; the
// argument sits where a call would have put it.
void cpu_set_upcall_kse(struct thread *td, void (*entry)(void *), void *arg,
			struct td_sigstack *stack)
{
	struct trapframe *tf = td->td_frame;
	uintptr_t sp;

	cpu_thread_clean(td);
	sp = ((uintptr_t)stack->ss_sp + stack->ss_size - 4) & ~(uintptr_t)0xf;
	tf->tf_ebp = 0;
	tf->tf_esp = (int)(sp - 4);
	tf->tf_eip = (int)(uintptr_t)entry;
	(void)suword((void *)sp, (long)(uintptr_t)arg);
}

// The user %gs segment: base, 4 GB, DPL 3 read/write data.
int cpu_set_user_tls(struct thread *td, void *tls_base)
{
	struct segment_descriptor sd = user_base_descriptor((u_int)(uintptr_t)tls_base);
	critical_enter();
	td->td_pcb->pcb_gsd = sd;
	if (td == curthread) {
		gdt[GUGS_SEL] = sd;
		load_gs(GSEL(GUGS_SEL, SEL_UPL));
	}
	critical_exit();
	return 0;
}

void cpu_thread_setup(struct thread *td)
{
	td->td_pcb = stack_pcb(td);
	td->td_frame = stack_frame(td->td_pcb);
	td->td_pcb->pcb_ext = nullptr;
}

void cpu_thread_exit(struct thread *td)
{
	if (PCPU_GET(fpcurthread) == td && npxdrop != nullptr)
		npxdrop();
	if (td->td_pcb->pcb_flags & PCB_DBREGS) {
		reset_dbregs();
		td->td_pcb->pcb_flags &= ~PCB_DBREGS;
	}
}

// A private TSS (sysarch) gives back its three pages here.
void cpu_thread_clean(struct thread *td)
{
	struct pcb *pcb = td->td_pcb;
	if (pcb != nullptr && pcb->pcb_ext != nullptr) {
		kmem_free(kernel_map, (vm_offset_t)pcb->pcb_ext,
			  (IOPAGES + 1) * PAGE_SIZE);
		pcb->pcb_ext = nullptr;
	}
}

// The user LDT goes: %gs may hold one of its selectors, so the saved and
// live %gs become the flat user data segment first.
void cpu_exit(struct thread *td)
{
	if (td->td_proc->p_md.md_ldt != nullptr) {
		td->td_pcb->pcb_gs = _udatasel;
		load_gs(_udatasel);
		user_ldt_free(td);
	}
}
void cpu_thread_swapin(struct thread *td __unused) {}
void cpu_thread_swapout(struct thread *td __unused) {}

// The address-space step of cpu_switch (when %cr3 changed) and cpu_throw:
// the new thread's pmap becomes current on this CPU. Every thread runs in
// the kernel pmap until processes have address spaces of their own.
void cpu_switch_pmap(struct thread *newtd)
{
	struct pmap *old = PCPU_GET(curpmap), *pm = kernel_pmap;
	u_int mask = PCPU_GET(cpumask);
	struct vmspace *vm = newtd->td_proc != nullptr ? newtd->td_proc->p_vmspace
						      : nullptr;

	if (vm != nullptr && vm->pmap.pm_pdir != kernel_pmap->pm_pdir &&
	    vtophys(vm->pmap.pm_pdir) == rcr3())
		pm = &vm->pmap;

	if (old != nullptr && old != pm)
		old->pm_active &= ~mask;
	pm->pm_active |= mask;
	PCPU_SET(curpmap, pm);
}

} // extern "C"

// The machine reset: the Geode SC1100's chipset register, then the
// keyboard controller's reset line, then a triple fault (a page directory
// of zeros).
static void __dead2 cpu_reset_real(void)
{
	disable_intr();
	if (cpu == CPU_GEODE1100) {
		outl(0xcf8, 0x80009044);
		outl(0xcfc, 0xf);
	}
	outb(0x64, 0xfe);
	DELAY(500000);
	if (bootverbose) {
		printf("Keyboard reset did not work, attempting CPU shutdown\n");
		DELAY(1000000);
	}
	bzero((void *)0xbfeff000, PAGE_SIZE);
	invltlb();
	for (;;)
		;
}

extern "C" void cpu_reset(void)
{
	cpu_reset_real();
}

// Memory clearing before a zeroizing reboot. It runs on the boot stack
// (in the kernel image, which no page record covers) so that clearing
// the thread's own stack pages cannot pull the ground from under it; the
// kernel's page tables and the current directory are tagged and kept.
extern "C" {
extern char bootinfo[];   // the boot stack's top (locore.S)
void (*fips_clear_done)(void);   // a test's halt in place of the reset
}

static void __dead2 fips_clear_pages(void)
{
	pmap_tag_pde_pages(curthread != nullptr ? curthread->td_proc : nullptr, PG_SCRUB_KEEP);
	for (long pn = first_page; pn < Maxmem && pn - first_page < vm_page_array_size; pn++) {
		vm_page_t m = &vm_page_array[pn - first_page];
		if (m->phys_addr != 0 && (m->flags & PG_SCRUB_KEEP) == 0)
			pmap_zero_page(m);
	}
	// The log's text; its header stays, so the reset may still log.
	if (msgbufmapped)
		bzero(msgbufp->msg_ptr, msgbufp->msg_size);
	if (fips_clear_done != nullptr)
		fips_clear_done();
	cpu_reset_real();
}

extern "C" void __dead2 fips_clear_memory(void)
{
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "xorl %%ebp, %%ebp\n\t"
			     "call *%1"
			     :
			     : "r"(bootinfo), "r"(fips_clear_pages)
			     : "memory");
	__builtin_unreachable();
}

// The CPU's clock rate in Hz, from the TSC: the calibrated rate while
// cold, else what it counts over a millisecond (995/1000 of the 1000 us,
// for the time the reads take).
extern "C" int cpu_est_clockrate(int cpu_id, uint64_t *rate)
{
	if (cpu_id < 0 || pcpu_find((u_int)cpu_id) == nullptr || rate == nullptr)
		return EINVAL;
	if (!tsc_present)
		return EOPNOTSUPP;
	if (cold) {
		*rate = tsc_freq;
		return 0;
	}
	u_int ef = intr_disable();
	uint64_t tsc1 = rdtsc();
	DELAY(1000);
	uint64_t tsc2 = rdtsc();
	intr_restore(ef);
	*rate = (tsc2 - tsc1) * 995;
	return 0;
}

// The registers of a freshly executed program: a clean frame with the
// user segments, the entry point and the new stack, no debug registers
// and no FPU state.
extern "C" void exec_setregs(struct thread *td, u_long entry, u_long stack,
			     u_long ps_strings)
{
	struct trapframe *regs = td->td_frame;
	struct pcb *pcb = td->td_pcb;

	pcb->pcb_gs = _udatasel;
	load_gs(_udatasel);
	if (td->td_proc->p_md.md_ldt != nullptr)
		user_ldt_free(td);
	bzero(regs, sizeof(*regs));
	regs->tf_eip = (int)entry;
	regs->tf_esp = (int)stack;
	regs->tf_eflags = PSL_USER;
	regs->tf_ss = _udatasel;
	regs->tf_ds = _udatasel;
	regs->tf_es = _udatasel;
	regs->tf_fs = _udatasel;
	regs->tf_cs = _ucodesel;
	regs->tf_ebx = (int)ps_strings;
	if (pcb->pcb_flags & PCB_DBREGS) {
		pcb->pcb_dr0 = pcb->pcb_dr1 = pcb->pcb_dr2 = pcb->pcb_dr3 = 0;
		pcb->pcb_dr6 = pcb->pcb_dr7 = 0;
		if (pcb == PCPU_GET(curpcb))
			reset_dbregs();
		pcb->pcb_flags &= ~PCB_DBREGS;
	}
	pcb->pcb_flags &= ~PCB_EXECCLR;
	// The old image's FPU state is dropped: the new one starts with none.
	fpstate_drop(td);
	td->td_retval[1] = 0;
}

// The "vm" software interrupt: bus DMA loads that waited for bounce pages.
extern "C" void swi_vm(void *)
{
	if (busdma_swi_pending != 0) {
		busdma_swi_pending = 0;
		busdma_swi();
	}
}
