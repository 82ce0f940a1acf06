// Process exit and wait: exit1 takes a process down to a zombie, kern_wait
// hands its status and usage to the parent and proc_reap frees it.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysproto.h"
#include "sys/tty.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "i386/include/atomic.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"

#define REVOKEALL 0x0001        // revoke: every user of the device

MALLOC_DEFINE(M_ZOMBIE, "zombie", "zombie proc status");

#define PWAIT_EXIT (PRI_MIN_KERN + 28) // "exithold", "exit1", "wait"

typedef void (*proc_exit_fn)(void *arg, struct proc *p);
EVENTHANDLER_DECLARE(process_exit, proc_exit_fn);
EVENTHANDLER_DECLARE(init_failure_event, proc_exit_fn);

extern "C" {
void proc_hash_remove(struct proc *p);
// Services of later subsystems, skipped while absent.
void funsetownlst(struct sigio **sigiolst) __attribute__((weak));
int acct_process(struct thread *td);
void g_waitidle(void) __attribute__((weak));
void (*nlminfo_release_p)(struct proc *p);
void vm_waitproc(struct proc *p);
void shmexit(struct vmspace *vm) __attribute__((weak));
void stopevent(struct proc *p, u_int event, u_int val);
}

extern "C" void proc_reparent(struct proc *child, struct proc *parent)
{
	sx_assert(&proctree_lock, SA_XLOCKED);
	if (child->p_pptr == parent)
		return;
	LIST_REMOVE(child, p_sibling);
	LIST_INSERT_HEAD(&parent->p_children, child, p_sibling);
	child->p_pptr = parent;
}

// Gets the process alone and marked exiting: its other threads leave, a
// debugger watching for exits sees it, and whoever holds it lets go.
static void exit_begin(struct thread *td, int rv)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	if (p->p_flag & P_HADTHREADS) {
		do
			(void)thread_suspend_check(0);
		while (thread_single(SINGLE_EXIT) != 0);
	}
	if (p->p_stops & S_EXIT)
		stopevent(p, S_EXIT, (u_int)rv);
	p->p_flag |= P_WEXIT;
	wakeup(&p->p_stype);
	while (p->p_lock > 0)
		msleep(&p->p_lock, &p->p_mtx, PWAIT_EXIT, "exithold", 0);
	PROC_UNLOCK(p);
}

// A peer leader kills its peers and waits for them to go.
static void exit_kill_peers(struct proc *p)
{
	struct proc *q;

	if (p != p->p_leader)
		return;
	mtx_lock(&ppeers_lock);
	for (q = p->p_peers; q != nullptr; q = q->p_peers) {
		PROC_LOCK(q);
		psignal(q, SIGKILL);
		PROC_UNLOCK(q);
	}
	while (p->p_peers != nullptr)
		msleep(p, &ppeers_lock, PWAIT_EXIT, "exit1", 0);
	mtx_unlock(&ppeers_lock);
}

// No more signals, profiling or tracing; a running interval timer is
// stopped, waiting out one whose callout is already on its way.
static void exit_stop_timers(struct thread *td)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	stopprofclock(p);
	p->p_flag &= ~(P_TRACED | P_PPWAIT);
	SIGEMPTYSET(p->p_siglist);
	SIGEMPTYSET(td->td_siglist);
	if ((p->p_realtimer.it_value.tv_sec != 0 ||
	     p->p_realtimer.it_value.tv_usec != 0) &&
	    callout_stop(&p->p_itcallout) == 0) {
		p->p_realtimer.it_interval.tv_sec = 0;
		p->p_realtimer.it_interval.tv_usec = 0;
		msleep(&p->p_itcallout, &p->p_mtx, PWAIT_EXIT, "ritwait", 0);
	}
	PROC_UNLOCK(p);
}

// Drops the signal-owner records, lock-manager state and descriptors,
// then leaves the leader's list of peers.
static void exit_release_files(struct thread *td)
{
	struct proc *p = td->td_proc, *q;

	if (&funsetownlst != nullptr) {
		mtx_lock(&Giant);
		funsetownlst(&p->p_sigiolst);
		mtx_unlock(&Giant);
	}
	if (nlminfo_release_p != nullptr && p->p_nlminfo != nullptr)
		nlminfo_release_p(p);

	fdfree(td);
	if ((td->td_pflags & TDP_GEOM) && &g_waitidle != nullptr)
		g_waitidle();

	mtx_lock(&ppeers_lock);
	if (p->p_leader != p) {
		q = p->p_leader;
		while (q->p_peers != p)
			q = q->p_peers;
		q->p_peers = p->p_peers;
		wakeup(p->p_leader);
	}
	mtx_unlock(&ppeers_lock);
}

// The address space: the last user takes the mappings down now; the
// record itself goes when the zombie is reaped (vm_waitproc).
static void exit_vmspace(struct proc *p)
{
	struct vmspace *vm = p->p_vmspace;

	if (vm == nullptr)
		return;
	atomic_add_int((volatile u_int *)&vm->exiting, 1);
	u_int refs;
	do
		refs = (u_int)vm->refs;
	while (!atomic_cmpset_int((volatile u_int *)&vm->refs, refs, refs - 1));
	if (refs == 1) {
		if (vm->shm != nullptr && &shmexit != nullptr)
			shmexit(vm);
		if (vm_map_pmap(&vm->map) == PCPU_GET(curpmap))
			pmap_remove_pages(vm_map_pmap(&vm->map),
					  vm_map_min(&vm->map),
					  vm_map_max(&vm->map));
		(void)vm_map_remove(&vm->map, vm_map_min(&vm->map),
				    vm_map_max(&vm->map));
	}
}

// A session leader lets go of its session: the foreground group of its
// terminal is hung up, the terminal drained and access to it revoked; a
// vnode still recorded is released, all under Giant where the vnode's
// file system needs it. Called and left with proctree_lock held; dropped
// around each sleep.
static void exit_leave_session(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct session *sp = p->p_pgrp->pg_session;
	struct vnode *ttyvp;
	struct tty *tp = sp->s_ttyp;
	bool giant = sp->s_ttyvp != nullptr && VFS_NEEDSGIANT(sp->s_ttyvp->v_mount);

	if (giant)
		mtx_lock(&Giant);
	if (sp->s_ttyvp != nullptr && tp != nullptr && tp->t_session == sp) {
		if (tp->t_pgrp != nullptr) {
			PGRP_LOCK(tp->t_pgrp);
			pgsignal(tp->t_pgrp, SIGHUP, 1);
			PGRP_UNLOCK(tp->t_pgrp);
		}
		sx_xunlock(&proctree_lock);
		(void)ttywait(tp);
		sx_xlock(&proctree_lock);
		if (sp->s_ttyvp != nullptr) {
			SESS_LOCK(sp);
			ttyvp = sp->s_ttyvp;
			sp->s_ttyvp = nullptr;
			SESS_UNLOCK(sp);
			sx_xunlock(&proctree_lock);
			vn_lock(ttyvp, LK_EXCLUSIVE | LK_RETRY, td);
			VOP_REVOKE(ttyvp, REVOKEALL);
			vput(ttyvp);
			sx_xlock(&proctree_lock);
		}
	}
	SESS_LOCK(sp);
	ttyvp = sp->s_ttyvp;
	sp->s_ttyvp = nullptr;
	sp->s_leader = nullptr;
	SESS_UNLOCK(sp);
	if (ttyvp != nullptr) {
		sx_xunlock(&proctree_lock);
		vrele(ttyvp);
		sx_xlock(&proctree_lock);
	}
	if (giant)
		mtx_unlock(&Giant);
}

// Releases the text vnode (under Giant where its file system needs it)
// and the limits, and moves the process to the zombie list.
static void exit_to_zombie(struct proc *p)
{
	struct vnode *vtmp = p->p_textvp;
	p->p_textvp = nullptr;
	if (vtmp != nullptr) {
		bool giant = VFS_NEEDSGIANT(vtmp->v_mount);
		if (giant)
			mtx_lock(&Giant);
		vrele(vtmp);
		if (giant)
			mtx_unlock(&Giant);
	}

	PROC_LOCK(p);
	struct plimit *plim = p->p_limit;
	p->p_limit = nullptr;
	PROC_UNLOCK(p);
	lim_free(plim);

	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	LIST_INSERT_HEAD(&zombproc, p, p_list);
	proc_hash_remove(p);
	sx_xunlock(&allproc_lock);
}

// Children pass to init; traced ones are killed. Called with
// proctree_lock held.
static void exit_orphan_children(struct proc *p)
{
	struct proc *q, *nq;

	q = LIST_FIRST(&p->p_children);
	if (q != nullptr && initproc != nullptr)
		wakeup(initproc);
	for (; q != nullptr && initproc != nullptr; q = nq) {
		nq = LIST_NEXT(q, p_sibling);
		// Its new parent links its group to init's when init is in
		// another group of the same session: count that link, or the
		// group's job-control count runs below zero when the child or
		// its group's last outside link goes.
		// (Zombies are passed over as fixjobc passes them over.)
		struct pgrp *qg = q->p_pgrp, *ig = initproc->p_pgrp;
		PROC_LOCK(q);
		bool zombie = q->p_stat == PRS_ZOMBIE;
		PROC_UNLOCK(q);
		if (!zombie && qg != nullptr && ig != nullptr && qg != ig &&
		    qg->pg_session == ig->pg_session) {
			PGRP_LOCK(qg);
			qg->pg_jobc++;
			PGRP_UNLOCK(qg);
		}
		PROC_LOCK(q);
		proc_reparent(q, initproc);
		q->p_sigparent = SIGCHLD;
		if (q->p_flag & P_TRACED) {
			q->p_flag &= ~(P_TRACED | P_STOPPED_TRACE);
			psignal(q, SIGKILL);
		}
		PROC_UNLOCK(q);
	}
}

// Records the exit status and usage, tells the process's watchers, and
// signals the parent (init instead, for a parent that wants no zombies
// or ignores SIGCHLD: a wait with nothing left then ends with ECHILD).
// Called with proctree_lock held.
static void exit_notify_parent(struct thread *td, int rv, struct rusage *ru)
{
	struct proc *p = td->td_proc, *pp;

	PROC_LOCK(p);
	p->p_xstat = (u_short)rv;
	p->p_xthread = td;
	p->p_stats->p_ru.ru_nvcsw++;
	*ru = p->p_stats->p_ru;
	p->p_ru = ru;
	// Every process-filter registration hears the exit and leaves the
	// list; what else is left goes now: the list dies with the process.
	knlist_proc_exit(&p->p_klist, td);

	pp = p->p_pptr;
	PROC_LOCK(pp);
	int psflags = 0;
	if (pp->p_sigacts != nullptr) {
		ps_lock(pp->p_sigacts);
		psflags = pp->p_sigacts->ps_flag;
		ps_unlock(pp->p_sigacts);
	}
	if ((psflags & (PS_NOCLDWAIT | PS_CLDSIGIGN)) && initproc != nullptr &&
	    pp != initproc) {
		PROC_UNLOCK(pp);
		proc_reparent(p, initproc);
		p->p_sigparent = SIGCHLD;
		PROC_LOCK(p->p_pptr);
		if (LIST_EMPTY(&pp->p_children))
			wakeup(pp);
	}
	if (p->p_pptr == initproc)
		psignal(p->p_pptr, SIGCHLD);
	else if (p->p_sigparent != 0)
		psignal(p->p_pptr, p->p_sigparent);
	PROC_UNLOCK(p->p_pptr);
	if (p->p_flag & P_KTHREAD)
		wakeup(p);
	PROC_UNLOCK(p);
}

extern "C" void exit1(struct thread *td, int rv)
{
	struct proc *p = td->td_proc;

	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	if (p == initproc) {
		printf("init died (signal %d, exit %d)\n", rv & 0x7f, rv >> 8);
		EVENTHANDLER_INVOKE(init_failure_event, p);
		panic("Going nowhere without my init!");
	}

	exit_begin(td, rv);
	exit_kill_peers(p);

	EVENTHANDLER_INVOKE(process_exit, p);
	struct rusage *ru = (struct rusage *)malloc(sizeof(struct rusage),
						    M_ZOMBIE, M_WAITOK | M_ZERO);

	exit_stop_timers(td);
	exit_release_files(td);
	exit_vmspace(p);

	sx_xlock(&proctree_lock);
	if (SESS_LEADER(p))
		exit_leave_session(td);
	fixjobc(p, p->p_pgrp, 0);
	sx_xunlock(&proctree_lock);

	(void)acct_process(td);
	exit_to_zombie(p);

	sx_xlock(&proctree_lock);
	exit_orphan_children(p);
	exit_notify_parent(td, rv, ru);

	cpu_exit(td);

	PROC_LOCK(p);
	PROC_LOCK(p->p_pptr);
	sx_xunlock(&proctree_lock);
	wakeup(p->p_pptr);

	mtx_lock_spin(&sched_lock);
	p->p_stat = PRS_ZOMBIE;
	PROC_UNLOCK(p->p_pptr);
	sched_exit(p->p_pptr, td);
	knlist_destroy(&p->p_klist);
	thread_exit();
}

extern "C" int sys_exit(struct thread *td, void *args)
{
	auto uap = static_cast<struct sys_exit_args *>(args);
	exit1(td, (uap->rval & 0xff) << 8);
}

// Called with proctree_lock exclusive and the child locked; releases both.
extern "C" void proc_reap(struct thread *td, struct proc *p, int *status,
			  int options __unused, struct rusage *rusage)
{
	struct proc *q = td->td_proc, *t;

	sx_assert(&proctree_lock, SA_XLOCKED);
	td->td_retval[0] = p->p_pid;
	if (status != nullptr)
		*status = p->p_xstat;
	if (rusage != nullptr) {
		*rusage = *p->p_ru;
		calcru(p, &rusage->ru_utime, &rusage->ru_stime);
	}
	PROC_UNLOCK(p);

	// A tracer's catch goes back to the parent it had before.
	if (p->p_oppid != 0 && (t = pfind(p->p_oppid)) != nullptr) {
		PROC_LOCK(p);
		p->p_oppid = 0;
		proc_reparent(p, t);
		PROC_UNLOCK(p);
		if (t->p_dbg_child > 0)
			t->p_dbg_child--;
		psignal(t, SIGCHLD);
		wakeup(t);
		PROC_UNLOCK(t);
		sx_xunlock(&proctree_lock);
		return;
	}

	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	sx_xunlock(&allproc_lock);
	LIST_REMOVE(p, p_sibling);
	(void)leavepgrp(p);
	sx_xunlock(&proctree_lock);
	p->p_xstat = 0;

	PROC_LOCK(q);
	ruadd(&q->p_stats->p_cru, &q->p_crux, p->p_ru, &p->p_rux);
	PROC_UNLOCK(q);

	free(p->p_ru, M_ZOMBIE);
	p->p_ru = nullptr;
	(void)chgproccnt(p->p_ucred->cr_ruidinfo, -1, 0);
	crfree(p->p_ucred);
	p->p_ucred = nullptr;
	pargs_drop(p->p_args);
	p->p_args = nullptr;
	if (p->p_sigacts != nullptr)
		sigacts_free(p->p_sigacts);
	p->p_sigacts = nullptr;
	thread_wait(p);
	vm_waitproc(p);
	proc_free(p);

	sx_xlock(&allproc_lock);
	nprocs--;
	sx_xunlock(&allproc_lock);
}

extern "C" int kern_wait(struct thread *td, pid_t pid, int *status,
			 int options, struct rusage *rusage)
{
	struct proc *p, *q = td->td_proc;
	int error = 0, nfound;

	if (pid == 0) {
		PROC_LOCK(q);
		pid = -q->p_pgrp->pg_id;
		PROC_UNLOCK(q);
	}
	if (options & ~(WUNTRACED | WNOHANG | WCONTINUED | WLINUXCLONE))
		return EINVAL;
	for (;;) {
		PROC_LOCK(q);
		q->p_flag &= ~P_STATCHILD;
		PROC_UNLOCK(q);
		nfound = 0;
		sx_xlock(&proctree_lock);
		LIST_FOREACH(p, &q->p_children, p_sibling) {
			PROC_LOCK(p);
			if ((pid != WAIT_ANY && p->p_pid != pid &&
			     p->p_pgrp->pg_id != -pid) ||
			    p_canwait(td, p) != 0 ||
			    ((p->p_sigparent != SIGCHLD) ^
			     ((options & WLINUXCLONE) != 0))) {
				PROC_UNLOCK(p);
				continue;
			}
			nfound++;
			if (p->p_stat == PRS_ZOMBIE) {
				proc_reap(td, p, status, options, rusage);
				return 0;
			}
			if ((p->p_flag & P_STOPPED_SIG) &&
			    p->p_suspcount == p->p_numthreads &&
			    (p->p_flag & P_WAITED) == 0 &&
			    ((p->p_flag & P_TRACED) || (options & WUNTRACED))) {
				p->p_flag |= P_WAITED;
				sx_xunlock(&proctree_lock);
				td->td_retval[0] = p->p_pid;
				if (status != nullptr)
					*status = (p->p_xstat << 8) | 0x7f;
				PROC_UNLOCK(p);
				return 0;
			}
			if ((options & WCONTINUED) && (p->p_flag & P_CONTINUED)) {
				sx_xunlock(&proctree_lock);
				td->td_retval[0] = p->p_pid;
				p->p_flag &= ~P_CONTINUED;
				PROC_UNLOCK(p);
				if (status != nullptr)
					*status = SIGCONT;
				return 0;
			}
			PROC_UNLOCK(p);
		}
		if (nfound == 0) {
			sx_xunlock(&proctree_lock);
			if (q->p_dbg_child != 0) {
				td->td_retval[0] = 0;
				return 0;
			}
			return ECHILD;
		}
		if (options & WNOHANG) {
			sx_xunlock(&proctree_lock);
			td->td_retval[0] = 0;
			return 0;
		}
		PROC_LOCK(q);
		sx_xunlock(&proctree_lock);
		if (q->p_flag & P_STATCHILD) {
			q->p_flag &= ~P_STATCHILD;
			error = 0;
		} else {
			error = msleep(q, &q->p_mtx, PWAIT_EXIT | PCATCH, "wait", 0);
		}
		PROC_UNLOCK(q);
		if (error != 0)
			return error;
	}
}

extern "C" int wait4(struct thread *td, void *args)
{
	auto uap = static_cast<struct wait4_args *>(args);
	struct rusage ru = {};
	int status = 0;

	td->td_retval[0] = 0;
	int error = kern_wait(td, uap->pid, &status, uap->options,
			      uap->rusage != nullptr ? &ru : nullptr);
	if (error == 0 && uap->status != nullptr)
		error = copyout(&status, uap->status, sizeof(status));
	if (error == 0 && uap->rusage != nullptr)
		error = copyout(&ru, uap->rusage, sizeof(ru));
	return error;
}

extern "C" int owait(struct thread *td, void *args __unused)
{
	int status = 0;
	int error = kern_wait(td, WAIT_ANY, &status, 0, nullptr);
	if (error == 0)
		td->td_retval[1] = status;
	return error;
}
