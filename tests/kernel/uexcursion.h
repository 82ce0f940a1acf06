#pragma once
// User-mode excursions for the machine-layer tests (FPU, LDT, I/O
// permission): each runs in a kernel process of its own, enters ring 3
// through doreti on its thread's frame with interrupts off, and makes
// system calls through a small table: 1 sleeps a tick when asked (a forced
// switch), 2 ends the excursion, 3 is sysarch, 4 reads the thread's FPU
// state, 5 raises the FPU's IRQ 13 path, 6 sets the FPU state. Several may run at once. Their pages live under directory entry
// 0x2fd (0xbf400000), which nothing else uses before processes exist: a
// code page, then one data-and-stack page per excursion slot. A signal
// ends the excursion too (through trap_test.cc's hook).

#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/npx.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/sysarch.h"

#define UX_BASE 0xbf400000u
#define UX_CODE UX_BASE
#define UX_SLOTS 4
#define UX_DATA(i) (UX_BASE + 0x1000u * (1 + (i)))

extern "C" bool (*ktest_trapsignal_hook)(struct thread *td, int sig, u_long code);

namespace ux {

inline pt_entry_t ptable[NPTEPG] __aligned(PAGE_SIZE);
inline char pages[1 + UX_SLOTS][PAGE_SIZE] __aligned(PAGE_SIZE);
inline bool mapped;
inline struct mtx lock;

struct excursion {
	struct proc *p;
	struct trapframe entry;
	volatile int finished;
	bool sleep;              // call 1 sleeps a tick
	volatile int hold;       // ...or, while set, until wakeup(&sleep_chan)
	int switches_lost_fpu;   // call 1 came back without owning the FPU
	int sleeps;
	int signo;               // a signal ended it
	u_long code;
	struct trapframe last;   // the frame of the last entry
	int fpu_owned;           // call 4: npxgetregs's answer
	union savefpu regs;      //   and the state it read
	u_int pcb_flags_at_end;
	bool owner_at_end;
	bool owner_at_irq13;   // call 5 found the thread owning the FPU
	void (*at_end)(struct excursion *, struct thread *);
};

inline struct excursion *slots[UX_SLOTS];

inline char *data(int slot) { return pages[1 + slot]; }

inline vm_paddr_t kvtop_image(const void *va)
{
	return (vm_paddr_t)((vm_offset_t)va - KERNBASE);
}

inline void map_pages(void)
{
	if (mapped)
		return;
	pd_entry_t *pde = &PTD_base[UX_BASE >> PDRSHIFT];
	*pde = kvtop_image(ptable) | PG_V | PG_RW | PG_U;
	invltlb();
	for (int i = 0; i < 1 + UX_SLOTS; i++)
		ptable[i] = kvtop_image(pages[i]) | PG_V | PG_RW | PG_U;
	invltlb();
	mtx_init(&lock, "ktux", nullptr, MTX_DEF);
	mapped = true;
}

inline struct excursion *find(struct thread *td)
{
	for (auto *x : slots)
		if (x != nullptr && x->p == td->td_proc)
			return x;
	return nullptr;
}

[[noreturn]] inline void finish(struct excursion *x, struct thread *td)
{
	x->last = *td->td_frame;
	x->pcb_flags_at_end = td->td_pcb->pcb_flags;
	x->owner_at_end = PCPU_GET(fpcurthread) == td;
	if (x->at_end != nullptr)
		x->at_end(x, td);
	enable_intr();
	mtx_lock(&lock);
	x->finished = 1;
	wakeup(&lock);
	mtx_unlock(&lock);
	kthread_exit(0);
}

inline bool on_signal(struct thread *td, int sig, u_long code)
{
	struct excursion *x = find(td);
	if (x == nullptr)
		return false;
	x->signo = sig;
	x->code = code;
	finish(x, td);
}

inline int sc_none(struct thread *, void *) { return ENOSYS; }
inline int sleep_chan;
inline int sc_sleep(struct thread *td, void *)
{
	struct excursion *x = find(td);
	x->sleeps++;
	if (x->sleep) {
		(void)tsleep(&sleep_chan, 0, "ktuxsw", x->hold ? 0 : 1);
		if (PCPU_GET(fpcurthread) != td)
			x->switches_lost_fpu++;
	}
	return 0;
}
inline int sc_done(struct thread *td, void *) { finish(find(td), td); }
inline int sc_getregs(struct thread *td, void *)
{
	struct excursion *x = find(td);
	x->fpu_owned = npxgetregs(td, &x->regs);
	return 0;
}
inline int sc_irq13(struct thread *td, void *)
{
	find(td)->owner_at_irq13 = PCPU_GET(fpcurthread) == td;
	npx_intr(nullptr);
	return 0;
}
// Sets the state in regs, then changes its control word to 0x0a7f for a
// second call.
inline int sc_setregs(struct thread *td, void *)
{
	struct excursion *x = find(td);
	npxsetregs(td, &x->regs);
	((struct save87 *)&x->regs)->sv_cw = 0x0a7f;
	return 0;
}
inline struct sysent table[] = {
    {SYF_MPSAFE | 0, sc_none, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_sleep, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_done, 0, 0, 0, 0},
    {2, sysarch, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_getregs, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_irq13, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_setregs, 0, 0, 0, 0},
};
inline struct sysentvec sv = {};

[[noreturn]] inline void enter(void *arg)
{
	auto *x = (struct excursion *)arg;
	struct trapframe *tf = curthread->td_frame;
	*tf = x->entry;
	disable_intr();
	__asm__ __volatile__("movl %0, %%esp\n\tjmp doreti" : : "r"(tf) : "memory");
	__builtin_unreachable();
}

// Copies a code blob to offset off of the code page; returns its user
// address.
inline u_int load_code(const char *start, const char *end, u_int off)
{
	map_pages();
	memcpy(pages[0] + off, start, end - start);
	return UX_CODE + off;
}

// A ring-3 frame at eip; %esi points at the slot's data page and the
// stack starts at its top.
inline void prepare(struct excursion *x, int slot, u_int eip)
{
	*x = {};
	struct trapframe &f = x->entry;
	f.tf_fs = f.tf_es = f.tf_ds = GSEL(GUDATA_SEL, SEL_UPL);
	f.tf_eip = (int)eip;
	f.tf_cs = GSEL(GUCODE_SEL, SEL_UPL);
	f.tf_eflags = PSL_KERNEL | PSL_I;
	f.tf_esp = (int)(UX_DATA(slot) + PAGE_SIZE - 16);
	f.tf_ss = GSEL(GUDATA_SEL, SEL_UPL);
	f.tf_esi = (int)UX_DATA(slot);
	slots[slot] = x;
}

// Runs the prepared excursions together; false when one did not start or
// finish within ten seconds.
inline bool run(int n)
{
	map_pages();
	sv = {};
	sv.sv_size = nitems(table);
	sv.sv_table = table;
	ktest_trapsignal_hook = on_signal;
	int cold_was = cold;
	cold = 0;
	struct thread *tds[UX_SLOTS] = {};
	for (int i = 0; i < n; i++) {
		struct proc *p = nullptr;
		if (kthread_create(enter, slots[i], &p, RFSTOPPED, 0, "ktux") != 0) {
			cold = cold_was;
			return false;
		}
		p->p_sysent = &sv;
		slots[i]->p = p;
		tds[i] = TAILQ_FIRST(&p->p_threads);
	}
	mtx_lock(&lock);
	mtx_lock_spin(&sched_lock);
	for (int i = 0; i < n; i++)
		setrunqueue(tds[i], 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 10 * hz;
	bool all;
	for (;;) {
		all = true;
		for (int i = 0; i < n; i++)
			all = all && slots[i]->finished;
		if (all || ticks - deadline >= 0)
			break;
		msleep(&lock, &lock, 0, "ktux", hz);
	}
	mtx_unlock(&lock);
	if (all)
		for (int i = 0; i < n; i++)
			slots[i] = nullptr;
	cold = cold_was;
	return all;
}

} // namespace ux
