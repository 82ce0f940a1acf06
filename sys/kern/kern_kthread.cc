// Kernel processes: ordinary processes forked from thread 0 that share
// its address space, run one kernel function and never enter user mode.

#include "sys/filedesc.h"
#include "sys/kthread.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "i386/include/frame.h"

#include <stdarg.h>

extern "C" void proc_hash_remove(struct proc *p);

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

	error = fork1(&thread0, 0x20034 | flags, pages, &p2);
	if (error)
		return error;
	if (newpp != nullptr)
		*newpp = p2;

	PROC_LOCK(p2);
	p2->p_flag |= P_SYSTEM | P_KTHREAD;
	PROC_UNLOCK(p2);

	va_start(ap, fmt);
	vsnprintf(p2->p_comm, sizeof(p2->p_comm), fmt, ap);
	va_end(ap);

	td = TAILQ_FIRST(&p2->p_threads);
	cpu_set_fork_handler(td, (void (*)(void *, struct trapframe *))func, arg);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	if ((flags & RFSTOPPED) == 0)
		setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// The process leaves the tables and its thread switches away for good;
// the next thread allocation frees both. Exit status and the wait of a
// parent arrive with process exit.
extern "C" void kthread_exit(int ecode __unused)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	sx_xlock(&proctree_lock);
	fixjobc(p, p->p_pgrp, 0);
	(void)leavepgrp(p);
	LIST_REMOVE(p, p_sibling);
	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	proc_hash_remove(p);
	nprocs--;
	sx_xunlock(&allproc_lock);
	sx_xunlock(&proctree_lock);

	// Nobody reaps a kernel process: its charges go now. The thread's
	// own credential reference goes with the record.
	fdfree(td);
	PROC_LOCK(p);
	struct ucred *cred = p->p_ucred;
	struct plimit *lim = p->p_limit;
	struct pargs *pa = p->p_args;
	p->p_ucred = nullptr;
	p->p_limit = nullptr;
	p->p_args = nullptr;
	PROC_UNLOCK(p);
	pargs_drop(pa);
	(void)chgproccnt(cred->cr_ruidinfo, -1, 0);
	crfree(cred);
	lim_free(lim);
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);

	mtx_lock_spin(&sched_lock);
	p->p_stat = PRS_ZOMBIE;
	thread_exit();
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
