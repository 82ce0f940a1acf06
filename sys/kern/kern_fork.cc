// Process creation. For now only new kernel processes: fork1 builds a
// child of process 0 that shares its address space; descriptor tables,
// credentials, signal actions and process groups join with the process
// subsystem, and so do user forks.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/pmap_consts.h"

#define RFFDG 0x4
#define RFPROC 0x10
#define RFMEM 0x20
#define RFCFDG 0x1000

MALLOC_DECLARE(M_KSTACK);

extern "C" {
int lastpid;
static int pidchecked;
void proc_hash_insert(struct proc *p);
int proc_pid_inuse(pid_t pid);
void userret(struct thread *td, struct trapframe *frame, uint64_t oticks);
}

namespace {

// The next free pid (allproc_lock held exclusive).
pid_t fork_findpid(int flags)
{
	int trypid = lastpid + 1;

	if (flags & RFHIGHPID) {
		if (trypid < 10)
			trypid = 10;
	}
retry:
	if (trypid >= PID_MAX) {
		trypid = trypid % PID_MAX;
		if (trypid < 100)
			trypid += 100;
		pidchecked = 0;
	}
	if (trypid >= pidchecked) {
		// Groups and sessions join this scan with the process subsystem.
		pidchecked = PID_MAX;
		while (proc_pid_inuse(trypid)) {
			trypid++;
			if (trypid >= pidchecked)
				goto retry;
		}
	}
	if (flags & RFHIGHPID)
		pidchecked = 0;
	else
		lastpid = trypid;
	return trypid;
}

} // namespace

extern "C" {

int fork1(struct thread *td, int flags, int pages, struct proc **procp)
{
	struct proc *p1 = td->td_proc, *p2;
	struct thread *td2;
	struct ksegrp *kg1 = td->td_ksegrp, *kg2;

	*procp = nullptr;
	if ((flags & (RFFDG | RFCFDG)) == (RFFDG | RFCFDG))
		return EINVAL;
	// Changing the calling process needs descriptor tables and user
	// address spaces, which do not exist yet.
	if ((flags & RFPROC) == 0)
		return EOPNOTSUPP;

	p2 = proc_alloc();
	if (p2 == nullptr)
		return ENOMEM;
	td2 = TAILQ_FIRST(&p2->p_threads);
	kg2 = TAILQ_FIRST(&p2->p_ksegrps);

	sx_xlock(&allproc_lock);
	if (nprocs >= maxproc) {
		sx_xunlock(&allproc_lock);
		proc_free(p2);
		printf("maxproc limit exceeded by uid %i, please see tuning(7) "
		       "and login.conf(5).\n", 0);
		pause("fork", hz / 2);
		return EAGAIN;
	}
	nprocs++;
	p2->p_pid = fork_findpid(flags);
	p2->p_stat = PRS_NEW;
	LIST_INSERT_HEAD(&allproc, p2, p_list);
	proc_hash_insert(p2);
	sx_xunlock(&allproc_lock);

	// Alternate kernel stack of the requested size.
	if (pages != 0) {
		void *stk = malloc((u_long)pages * PAGE_SIZE, M_KSTACK,
				   M_WAITOK | M_ZERO);
		if (stk != nullptr) {
			td2->td_altkstack = td2->td_kstack;
			td2->td_altkstack_pages = td2->td_kstack_pages;
			td2->td_kstack = (vm_offset_t)stk;
			td2->td_kstack_pages = pages;
			cpu_thread_setup(td2);
		}
	}

	// The zone item may have been a process before.
	memset(&p2->p_startzero, 0,
	       offsetof(struct proc, p_endzero) - offsetof(struct proc, p_startzero));
	memset(&td2->td_startzero, 0,
	       offsetof(struct thread, td_endzero) - offsetof(struct thread, td_startzero));
	td2->td_lastcpu = td2->td_oncpu = 255; // it has run nowhere yet
	memset(&kg2->kg_startzero, 0,
	       offsetof(struct ksegrp, kg_endzero) - offsetof(struct ksegrp, kg_startzero));

	sx_xlock(&proctree_lock);
	PROC_LOCK(p2);
	PROC_LOCK(p1);
	memcpy(&p2->p_startcopy, &p1->p_startcopy,
	       offsetof(struct proc, p_endcopy) - offsetof(struct proc, p_startcopy));
	memcpy(&kg2->kg_startcopy, &kg1->kg_startcopy,
	       offsetof(struct ksegrp, kg_endcopy) - offsetof(struct ksegrp, kg_startcopy));
	p2->p_flag = p1->p_flag & P_SUGID;
	p2->p_mflag = 0;
	p2->p_runq_tolerance = p1->p_runq_tolerance;
	p2->p_sleep_tolerance = p1->p_sleep_tolerance;
	p2->p_sigdepth = 0;
	p2->p_magic = 0;
	p2->p_xstat = 0;
	p2->p_acflag = 1;
	p2->p_ru = nullptr;
	p2->p_peers = nullptr;
	p2->p_leader = p2;
	// The child shares the parent's credential and limits.
	p2->p_ucred = crhold(p1->p_ucred);
	td2->td_ucred = crhold(p2->p_ucred);
	p2->p_limit = lim_hold(p1->p_limit);
	pargs_hold(p2->p_args); // copied with the run
	pstats_fork(p1->p_stats, p2->p_stats);
	callout_init(&p2->p_itcallout, 1);
	td2->td_base_pri = td->td_base_pri;
	td2->td_priority = td->td_priority;
	kg2->kg_pri_class = kg1->kg_pri_class;
	kg2->kg_user_pri = kg1->kg_user_pri;
	mtx_lock_spin(&sched_lock);
	p2->p_sflag = PS_INMEM;
	sched_fork(td, td2);
	mtx_unlock_spin(&sched_lock);
	p2->p_pptr = p1;
	LIST_INIT(&p2->p_children);
	LIST_INSERT_HEAD(&p1->p_children, p2, p_sibling);
	PROC_UNLOCK(p1);
	PROC_UNLOCK(p2);
	// Into the parent's group, next to it.
	PGRP_LOCK(p1->p_pgrp);
	PROC_LOCK(p2);
	p2->p_pgrp = p1->p_pgrp;
	PROC_UNLOCK(p2);
	LIST_INSERT_AFTER(p1, p2, p_pglist);
	PGRP_UNLOCK(p1->p_pgrp);
	fixjobc(p2, p2->p_pgrp, 1);
	sx_xunlock(&proctree_lock);
	(void)chgproccnt(p2->p_ucred->cr_ruidinfo, 1, 0);

	// The address space: kernel processes share process 0's.
	if (flags & RFMEM)
		p2->p_vmspace = p1->p_vmspace;
	cpu_fork(td, p2, td2, flags);
	if (p1 == &proc0)
		PCPU_PTR(cnt)->v_kthreads++;
	microuptime(&p2->p_stats->p_start);

	mtx_lock_spin(&sched_lock);
	p2->p_stat = PRS_NORMAL;
	if ((flags & RFSTOPPED) == 0) {
		TD_SET_CAN_RUN(td2);
		setrunqueue(td2, 0);
	}
	mtx_unlock_spin(&sched_lock);
	*procp = p2;
	return 0;
}

// The first code of every new thread, entered from fork_trampoline with
// sched_lock held by the switch that started it.
void fork_exit(void (*callout)(void *, struct trapframe *), void *arg,
	       struct trapframe *frame)
{
	struct thread *td = curthread;
	struct thread *dead;
	struct proc *p = td->td_proc;

	td->td_oncpu = (u_char)PCPU_GET(cpuid);
	sched_lock.mtx_lock = (uintptr_t)td;
	if ((dead = PCPU_GET(deadthread)) != nullptr) {
		PCPU_SET(deadthread, nullptr);
		thread_stash(dead);
	}
	mtx_unlock_spin(&sched_lock);

	callout(arg, frame);

	PROC_LOCK(p);
	if (p->p_flag & P_KTHREAD) {
		printf("Kernel thread \"%s\" (pid %d) exited prematurely.\n",
		       p->p_comm, p->p_pid);
		PROC_UNLOCK(p);
		kthread_exit(0);
	}
	PROC_UNLOCK(p);
}

void fork_return(struct thread *td, struct trapframe *frame)
{
	userret(td, frame, 0);
}

} // extern "C"
