// Idle-time page zeroing: the "pagezero" kernel process zeroes free pages
// while the processor has nothing better to do, so that allocations that
// want zero-filled pages find them ready at the tail of the free queues.

#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_page.h"

extern "C" {
int idlezero_enable_default = 1;
int idlezero_enable;
int idlezero_maxrun = 16;
int cnt_prezero;
int zero_state;     // 1 after the high-water mark was reached; sleep channel
int wakeup_needed;  // the thread sleeps and wants a wake-up
int free_rover;     // colour to look at next
}

TUNABLE_INT("vm.idlezero_enable", &idlezero_enable_default);
SYSCTL_INT(_vm, OID_AUTO, idlezero_enable, CTLFLAG_RW, &idlezero_enable, 0, "");
TUNABLE_INT("vm.idlezero_maxrun", &idlezero_maxrun);
SYSCTL_INT(_vm, OID_AUTO, idlezero_maxrun, CTLFLAG_RW, &idlezero_maxrun, 0, "");
SYSCTL_DECL(_vm_stats_misc);
SYSCTL_INT(_vm_stats_misc, OID_AUTO, cnt_prezero, CTLFLAG_RD, &cnt_prezero, 0, "");


static inline int zero_high_water(void) { return (int)(4 * cnt.v_free_count / 5); }
static inline int zero_low_water(void) { return (int)(2 * cnt.v_free_count / 3); }

extern "C" int vm_page_zero_check(void)
{
	if (!idlezero_enable)
		return 0;
	// Once at the high mark, wait until the zeroed pages fall below the
	// low one: zeroing in small bursts would only churn the queues.
	if (zero_state && vm_page_zero_count >= zero_low_water())
		return 0;
	return vm_page_zero_count < zero_high_water() ? 1 : 0;
}

// Zeroes at most one page.
extern "C" int vm_page_zero_idle(void)
{
	mtx_lock_spin(&vm_page_queue_free_mtx);
	zero_state = 0;
	vm_page_t m = vm_pageq_find(PQ_FREE, free_rover, 0);
	if (m != nullptr && (m->flags & PG_ZERO) == 0) {
		// Off every queue while it is zeroed without locks: no
		// allocation can take it half done.
		vm_pageq_remove_nowakeup(m);
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		pmap_zero_page_idle(m);
		mtx_lock_spin(&vm_page_queue_free_mtx);
		m->flags |= PG_ZERO;
		vm_pageq_enqueue(PQ_FREE + m->color, m);
		++vm_page_zero_count;
		++cnt_prezero;
		if (vm_page_zero_count >= zero_high_water())
			zero_state = 1;
	}
	free_rover = (free_rover + 5) & PQ_COLORMASK;
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	return 1;
}

extern "C" void vm_page_zero_idle_wakeup(void)
{
	if (wakeup_needed && vm_page_zero_check()) {
		wakeup_needed = 0;
		wakeup(&zero_state);
	}
}

// The thread and its start-up need processes; host tests drive the
// zeroing itself.
#ifndef HOST_TEST
extern "C" {
struct proc *pagezero_proc;  // tests wait for its thread to sleep
}

static void vm_pagezero(void *arg __unused)
{
	idlezero_enable = idlezero_enable_default;
	for (;;) {
		while (vm_page_zero_check() == 0) {
			// The page-queue lock closes the window between the check
			// and the sleep against vm_page_free's wake-up.
			mtx_lock(&vm_page_queue_mtx);
			wakeup_needed = 1;
			msleep(&zero_state, &vm_page_queue_mtx, 0x200 | curthread->td_priority,
			    "pgzero", hz * 300);
		}
		vm_page_zero_idle();
		if (!kern_sched_preemption && sched_runnable()) {
			mtx_lock_spin(&sched_lock);
			mi_switch(SW_VOL, nullptr);
			mtx_unlock_spin(&sched_lock);
		}
	}
}

extern "C" void pagezero_start(void *arg __unused)
{
	int error = kthread_create(vm_pagezero, nullptr, &pagezero_proc, RFSTOPPED, 0,
	    "pagezero");
	if (error)
		panic("pagezero_start: error %d\n", error);
	struct proc *p = pagezero_proc;
	PROC_LOCK(p);
	p->p_flag |= P_NOLOAD;
	PROC_UNLOCK(p);
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	mtx_lock_spin(&sched_lock);
	sched_class(td->td_ksegrp, PRI_IDLE);
	sched_prio(td, PRI_MAX_IDLE);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
}
SYSINIT(pagezero, SI_SUB_KTHREAD_VM, SI_ORDER_ANY, pagezero_start, nullptr);
#endif
