// Kernel processes: ordinary processes forked from thread 0 that share
// its address space, run one kernel function and never enter user mode.
// They end through exit1 like any process, and init reaps them.

#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/ucred.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "i386/include/frame.h"

#include <stdarg.h>

#define PSUSP_KT (PRI_MIN_KERN + 40) // "suspkt", "ktsusp"

extern "C" int kthread_create(void (*func)(void *), void *arg,
			      struct proc **newpp, int flags, int pages,
			      const char *fmt, ...)
{
	struct proc *p2;
	struct thread *td;
	va_list ap;
	int error;

	if (proc0.p_stats == nullptr)
		panic("kthread_create called too soon");

	error = fork1(&thread0, RFMEM | RFFDG | RFPROC | RFSTOPPED | flags,
		      pages, &p2);
	if (error)
		return error;
	if (newpp != nullptr)
		*newpp = p2;

	PROC_LOCK(p2);
	p2->p_flag |= P_SYSTEM | P_KTHREAD;
	ps_lock(p2->p_sigacts);
	p2->p_sigacts->ps_flag |= PS_NOCLDWAIT;
	ps_unlock(p2->p_sigacts);
	PROC_UNLOCK(p2);

	va_start(ap, fmt);
	vsnprintf(p2->p_comm, sizeof(p2->p_comm), fmt, ap);
	va_end(ap);

	td = TAILQ_FIRST(&p2->p_threads);
	// The handler takes (arg, frame); a thread's function reads only arg, and
	// the caller pops what it pushed. Through void (*)(void): the types differ on purpose.
	cpu_set_fork_handler(td, (void (*)(void *, struct trapframe *))(void (*)(void))func, arg);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	if ((flags & RFSTOPPED) == 0)
		setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// Init collects the zombie.
extern "C" void kthread_exit(int ecode)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	if (initproc != nullptr) {
		sx_xlock(&proctree_lock);
		PROC_LOCK(p);
		proc_reparent(p, initproc);
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
	}
	exit1(td, ecode << 8);
}

// The request is SIGSTOP in the pending set, never delivered; both sides
// sleep on the set.
extern "C" int kthread_suspend(struct proc *p, int timo)
{
	if ((p->p_flag & P_KTHREAD) == 0)
		return EINVAL;
	PROC_LOCK(p);
	SIGADDSET(p->p_siglist, SIGSTOP);
	wakeup(p);
	return msleep(&p->p_siglist, &p->p_mtx, PSUSP_KT | PDROP, "suspkt", timo);
}

extern "C" int kthread_resume(struct proc *p)
{
	if ((p->p_flag & P_KTHREAD) == 0)
		return EINVAL;
	PROC_LOCK(p);
	SIGDELSET(p->p_siglist, SIGSTOP);
	PROC_UNLOCK(p);
	wakeup(&p->p_siglist);
	return 0;
}

extern "C" void kthread_suspend_check(struct proc *p)
{
	PROC_LOCK(p);
	while (SIGISMEMBER(p->p_siglist, SIGSTOP)) {
		wakeup(&p->p_siglist);
		msleep(&p->p_siglist, &p->p_mtx, PSUSP_KT, "ktsusp", 0);
	}
	PROC_UNLOCK(p);
}

extern "C" void kproc_start(const void *udata)
{
	const struct kproc_desc *kp = static_cast<const struct kproc_desc *>(udata);
	int error;

	error = kthread_create((void (*)(void *))kp->func, nullptr,
			       kp->global_procpp, 0, 0, "%s", kp->arg0);
	if (error)
		panic("kproc_start: %s: error %d", kp->arg0, error);
}
