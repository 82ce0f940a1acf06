// The idle thread: runs whenever nothing else is runnable. The scheduler
// never queues it; it takes it when the run queue is empty.

#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "i386/include/md_var.h"

extern "C" void idle_proc(void *dummy __unused)
{
	for (;;) {
		while (sched_runnable() == 0)
			cpu_idle();
		mtx_lock_spin(&sched_lock);
		mi_switch(SW_VOL, nullptr);
		mtx_unlock_spin(&sched_lock);
	}
}

extern "C" void idle_setup(void *dummy __unused)
{
	struct proc *p;
	struct thread *td;
	int error;

	error = kthread_create(idle_proc, nullptr, &p, RFSTOPPED | RFHIGHPID, 0,
			       "idle");
	if (error)
		panic("idle_setup: kthread_create error %d\n", error);
	td = TAILQ_FIRST(&p->p_threads);
	PCPU_SET(idlethread, td);
	PROC_LOCK(p);
	p->p_flag |= P_NOLOAD;
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	td->td_flags |= TDF_IDLETD;
	sched_class(td->td_ksegrp, PRI_IDLE);
	sched_prio(td, PRI_MAX_IDLE);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
}
SYSINIT(idle_setup, SI_SUB_SCHED_IDLE, SI_ORDER_FIRST, idle_setup, nullptr);
