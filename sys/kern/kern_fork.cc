// Process creation: fork1 and the fork, vfork and rfork calls, the
// process-table limits and their reports, and the choice of pid.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/vmmeter.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/vnode.h"
#include "sys/ucred.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/pmap_consts.h"

#define SUSER_RUID 2 // judge by the real user id
#define RFKERNELONLY (RFSTOPPED | RFHIGHPID | RFPPWAIT)


extern "C" {
void vm_thread_new_altkstack(struct thread *td, int pages);
int lastpid;
int pidchecked;
int randompid;
int tarno_overflow_count;
int tarno_proc_overflow_percent = 90;
int tarno_hang_on_proc_overflow;
void proc_hash_insert(struct proc *p);
void userret(struct thread *td, struct trapframe *frame, uint64_t oticks);
void tarno_proc_overflow(uid_t uid, int level);
int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps);
int sysctl_kern_randompid(SYSCTL_HANDLER_ARGS);
int fork_table_admit(struct ucred *cred);
pid_t fork_findpid(int flags);
}
typedef void (*process_fork_fn)(void *arg, struct proc *p1, struct proc *p2,
				int flags);
EVENTHANDLER_DECLARE(process_fork, process_fork_fn);

SYSCTL_INT(_kern, OID_AUTO, lastpid, CTLFLAG_RD, &lastpid, 0, "Last used PID");
SYSCTL_PROC(_kern, OID_AUTO, randompid, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_randompid, "I", "Random PID modulus");
SYSCTL_INT(_kern, OID_AUTO, tarno_proc_overflow_percent, CTLFLAG_RW,
	   &tarno_proc_overflow_percent, 0, "TARNO - Process table warning level");
SYSCTL_INT(_kern, OID_AUTO, tarno_hang_on_proc_overflow, CTLFLAG_RW,
	   &tarno_hang_on_proc_overflow, 0, "TARNO - risk hangs on proc overflow");

namespace {

// Moves the candidate past ids used by p, or lowers the bound of the
// next scan; false when the candidate reached that bound.
bool pid_skip(struct proc *p, int &trypid)
{
	struct pgrp *pg = p->p_pgrp;
	pid_t ids[3] = {p->p_pid, pg != nullptr ? pg->pg_id : 0,
			pg != nullptr ? pg->pg_session->s_sid : 0};
	bool again;

	do {
		again = false;
		for (pid_t id : ids)
			if (id == trypid) {
				trypid++;
				if (trypid >= pidchecked)
					return false;
				again = true;
			}
	} while (again);
	for (pid_t id : ids)
		if (id > trypid && pidchecked > id)
			pidchecked = id;
	return true;
}

} // namespace

// The next free pid (allproc_lock held exclusive): ids of processes,
// zombies, groups and sessions are all skipped.
extern "C" pid_t fork_findpid(int flags)
{
	int trypid = lastpid + 1;
	struct proc *p;

	if (flags & RFHIGHPID) {
		if (trypid < 10)
			trypid = 10;
	} else if (randompid != 0) {
		trypid += arc4random() % (u_int)randompid;
	}
retry:
	if (trypid >= PID_MAX) {
		trypid = trypid % PID_MAX;
		if (trypid < 100)
			trypid += 100;
		pidchecked = 0;
	}
	if (trypid >= pidchecked) {
		pidchecked = PID_MAX;
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			bool ok = pid_skip(p, trypid);
			PROC_UNLOCK(p);
			if (!ok)
				goto retry;
		}
		LIST_FOREACH(p, &zombproc, p_list) {
			PROC_LOCK(p);
			bool ok = pid_skip(p, trypid);
			PROC_UNLOCK(p);
			if (!ok)
				goto retry;
		}
	}
	if (flags & RFHIGHPID)
		pidchecked = 0;
	else
		lastpid = trypid;
	return trypid;
}


extern "C" {

// Limits. A full table keeps refusing; the report at the level that
// used to stop the kernel is printed and the fork fails like the others.
void tarno_proc_overflow(uid_t uid, int level)
{
	static struct timeval lastfail;
	static int curfail;
	struct proc *p, *most = nullptr;
	int mostkids = 0;

	if (level == 0) {
		if (!ppsratecheck(&lastfail, &curfail, 1))
			return;
		printf("nearing maxproc limit by uid %i, please see tuning(7) "
		       "and login.conf(5).\n", uid);
	} else {
		printf("maxproc limit exceeded by uid %i, please see tuning(7) "
		       "and login.conf(5).\n", uid);
	}
	LIST_FOREACH(p, &allproc, p_list) {
		int kids = 0;
		struct proc *c;
		LIST_FOREACH(c, &p->p_children, p_sibling)
			kids++;
		if (kids > mostkids) {
			mostkids = kids;
			most = p;
		}
	}
	if (most != nullptr)
		printf("Process with Most Children- %d:%s - Children - %d\n",
		       most->p_pid, most->p_comm, mostkids);
}

// The process-table limits (allproc_lock held): root may use the last
// ten slots. False refuses the fork.
int fork_table_admit(struct ucred *cred)
{
	uid_t uid = cred->cr_ruid;

	if (nprocs > maxproc * tarno_proc_overflow_percent / 100 &&
	    nprocs < maxproc)
		tarno_proc_overflow(uid, 0);
	if ((nprocs >= maxproc - 10 && suser_cred(cred, SUSER_RUID) != 0) ||
	    nprocs >= maxproc) {
		tarno_overflow_count++;
		tarno_proc_overflow(uid, tarno_overflow_count > 20 ? 2 : 1);
		return 0;
	}
	return 1;
}

int sysctl_kern_randompid(SYSCTL_HANDLER_ARGS)
{
	int error, pid;

	sx_xlock(&allproc_lock);
	pid = randompid;
	error = sysctl_handle_int(oidp, &pid, 0, req);
	if (error == 0 && req->newptr != nullptr) {
		if ((u_int)pid > PID_MAX - 100)
			pid = PID_MAX - 100;
		else if (pid < 2)
			pid = 0;
		else if (pid < 100)
			pid = 100;
		randompid = pid;
	}
	sx_xunlock(&allproc_lock);
	return error;
}

// Lets the other threads go on once the child (or the change) is made.
static void fork_single_end(struct proc *p1, bool single)
{
	if (!single)
		return;
	PROC_LOCK(p1);
	thread_single_end();
	PROC_UNLOCK(p1);
}

// No new process: the caller's own address space and descriptor table are
// unshared or replaced as the flags ask.
static int fork_norfproc(struct thread *td, int flags)
{
	struct proc *p1 = td->td_proc;
	bool single = false;

	if ((p1->p_flag & P_HADTHREADS) && (flags & (RFCFDG | RFFDG))) {
		PROC_LOCK(p1);
		if (thread_single(SINGLE_BOUNDARY)) {
			PROC_UNLOCK(p1);
			return ERESTART;
		}
		PROC_UNLOCK(p1);
		single = true;
	}
	vm_forkproc(td, nullptr, nullptr, flags);
	if (flags & RFCFDG) {
		struct filedesc *fdtmp = fdinit(td->td_proc->p_fd);
		fdfree(td);
		p1->p_fd = fdtmp;
	}
	if (flags & RFFDG)
		fdunshare(p1, td);
	fork_single_end(p1, single);
	return 0;
}

// Admits the child to the process table under the caller's limits and
// gives it a pid. On refusal the table locks are dropped, the child freed
// and the refusal reported (at most once a second).
static bool fork_register(struct thread *td, struct proc *p2, int flags)
{
	struct proc *p1 = td->td_proc;
	uid_t uid;
	int ok;

	sx_slock(&proctree_lock);
	sx_xlock(&allproc_lock);
	uid = td->td_ucred->cr_ruid;
	if (!fork_table_admit(td->td_ucred))
		goto fail;
	PROC_LOCK(p1);
	ok = chgproccnt(td->td_ucred->cr_ruidinfo, 1,
			uid != 0 ? (int)lim_cur(p1, RLIMIT_NPROC) : 0);
	PROC_UNLOCK(p1);
	if (!ok)
		goto fail;
	nprocs++;
	p2->p_pid = fork_findpid(flags);
	p2->p_stat = PRS_NEW;
	LIST_INSERT_HEAD(&allproc, p2, p_list);
	proc_hash_insert(p2);
	sx_xunlock(&allproc_lock);
	sx_sunlock(&proctree_lock);
	return true;

fail:
	sx_sunlock(&proctree_lock);
	{
		static struct timeval lastfail;
		static int curfail;
		if (ppsratecheck(&lastfail, &curfail, 1))
			printf("maxproc limit exceeded by uid %i, please see "
			       "tuning(7) and login.conf(5).\n", uid);
	}
	sx_xunlock(&allproc_lock);
	proc_free(p2);
	return false;
}

// Copies the parent's inherited fields into the child and clears the rest
// (the zone item may have been a process before).
static void fork_copy_proc(struct thread *td, struct proc *p2)
{
	struct proc *p1 = td->td_proc;

	PROC_LOCK(p2);
	PROC_LOCK(p1);
	memcpy(&p2->p_startcopy, &p1->p_startcopy,
	       offsetof(struct proc, p_endcopy) - offsetof(struct proc, p_startcopy));
	PROC_UNLOCK(p1);
	memset(&p2->p_startzero, 0,
	       offsetof(struct proc, p_endzero) - offsetof(struct proc, p_startzero));
	p2->p_ucred = crhold(td->td_ucred);
	PROC_UNLOCK(p2);
}

// The child's descriptor table: empty, a copy, or the parent's shared, and
// for a shared one the leader record that ties the sharers together.
static void fork_descriptors(struct proc *p1, struct proc *p2, int flags,
			     struct filedesc **fdp, struct filedesc_to_leader **fdtolp)
{
	struct filedesc_to_leader *fdtol;

	if (flags & RFCFDG) {
		*fdp = fdinit(p1->p_fd);
		*fdtolp = nullptr;
	} else if (flags & RFFDG) {
		*fdp = fdcopy(p1->p_fd);
		*fdtolp = nullptr;
	} else {
		*fdp = fdshare(p1->p_fd);
		if (p1->p_fdtol == nullptr)
			p1->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr,
							       p1->p_leader);
		if (flags & RFTHREAD) {
			fdtol = p1->p_fdtol;
			FILEDESC_LOCK_FAST(p1->p_fd);
			fdtol->fdl_refcount++;
			FILEDESC_UNLOCK_FAST(p1->p_fd);
		} else {
			fdtol = filedesc_to_leader_alloc(p1->p_fdtol, p1->p_fd,
							 p2);
		}
		*fdtolp = fdtol;
	}
}

// The child's first thread and group start from the parent's priorities,
// signal mask and stack; the child takes its credentials, signal actions,
// text vnode, descriptors, limits and statistics.
static void fork_inherit(struct thread *td, struct proc *p2, struct thread *td2,
			 int flags, struct filedesc *fd,
			 struct filedesc_to_leader *fdtol,
			 struct sigacts *newsigacts)
{
	struct proc *p1 = td->td_proc;
	struct ksegrp *kg1 = td->td_ksegrp;
	struct ksegrp *kg2 = TAILQ_FIRST(&p2->p_ksegrps);

	PROC_LOCK(p2);
	PROC_LOCK(p1);
	memset(&td2->td_startzero, 0,
	       offsetof(struct thread, td_endzero) - offsetof(struct thread, td_startzero));
	td2->td_lastcpu = td2->td_oncpu = 255; // it has run nowhere yet
	memset(&kg2->kg_startzero, 0,
	       offsetof(struct ksegrp, kg_endzero) - offsetof(struct ksegrp, kg_startzero));
	memcpy(&kg2->kg_startcopy, &kg1->kg_startcopy,
	       offsetof(struct ksegrp, kg_endcopy) - offsetof(struct ksegrp, kg_startcopy));
	td2->td_base_pri = td->td_base_pri;
	td2->td_priority = td->td_priority;
	td2->td_sigstk = td->td_sigstk;
	td2->td_sigmask = td->td_sigmask;
	kg2->kg_pri_class = kg1->kg_pri_class;
	kg2->kg_user_pri = kg1->kg_user_pri;
	p2->p_flag = 0;
	p2->p_mflag = 0;
	if (p1->p_flag & P_PROFIL)
		startprofclock(p2);
	mtx_lock_spin(&sched_lock);
	p2->p_sflag = PS_INMEM;
	sched_fork(td, td2);
	mtx_unlock_spin(&sched_lock);

	td2->td_ucred = crhold(p2->p_ucred);
	pargs_hold(p2->p_args); // copied with the run
	if (flags & RFSIGSHARE) {
		p2->p_sigacts = sigacts_hold(p1->p_sigacts);
	} else {
		sigacts_copy(newsigacts, p1->p_sigacts);
		p2->p_sigacts = newsigacts;
	}
	p2->p_textvp = p1->p_textvp;
	p2->p_sigparent = (flags & RFLINUXTHPAD) ? SIGUSR1 : SIGCHLD;
	p2->p_fd = fd;
	p2->p_fdtol = fdtol;
	p2->p_limit = lim_hold(p1->p_limit);
	pstats_fork(p1->p_stats, p2->p_stats);
	p2->p_sigdepth = 0;
	p2->p_magic = 0;
	p2->p_xstat = 0;
	p2->p_ru = nullptr;
	PROC_UNLOCK(p1);
	PROC_UNLOCK(p2);
	if (p2->p_textvp != nullptr)
		vref(p2->p_textvp);
}

// A thread peer joins the leader's list; one whose leader is already on
// its way out is killed at once. Any other child leads itself.
static void fork_join_peers(struct proc *p1, struct proc *p2, int flags)
{
	if (flags & RFTHREAD) {
		mtx_lock(&ppeers_lock);
		p2->p_peers = p1->p_peers;
		p1->p_peers = p2;
		p2->p_leader = p1->p_leader;
		mtx_unlock(&ppeers_lock);
		PROC_LOCK(p1->p_leader);
		if (p1->p_leader->p_flag & P_WEXIT) {
			PROC_UNLOCK(p1->p_leader);
			PROC_LOCK(p2);
			psignal(p2, SIGKILL);
			PROC_UNLOCK(p2);
		} else {
			PROC_UNLOCK(p1->p_leader);
		}
	} else {
		p2->p_leader = p2;
		p2->p_peers = nullptr;
	}
}

// Puts the child in the parent's process group and under its parent (init
// for a child nobody waits for), with the terminal, debugging and watchdog
// state it inherits. The parent is held so it cannot finish exiting until
// the child runs.
static void fork_link_tree(struct thread *td, struct proc *p2,
			   struct thread *td2, int flags)
{
	struct proc *p1 = td->td_proc, *pptr;

	sx_xlock(&proctree_lock);
	PGRP_LOCK(p1->p_pgrp);
	PROC_LOCK(p2);
	PROC_LOCK(p1);
	p2->p_flag |= p1->p_flag & P_SUGID;
	td2->td_pflags |= td->td_pflags & TDP_ALTSTACK;
	SESS_LOCK(p1->p_pgrp->pg_session);
	if (p1->p_pgrp->pg_session->s_ttyvp != nullptr && (p1->p_flag & P_CONTROLT))
		p2->p_flag |= P_CONTROLT;
	SESS_UNLOCK(p1->p_pgrp->pg_session);
	if (flags & RFPPWAIT)
		p2->p_flag |= P_PPWAIT;
	p2->p_pgrp = p1->p_pgrp;
	LIST_INSERT_AFTER(p1, p2, p_pglist);
	PGRP_UNLOCK(p1->p_pgrp);
	LIST_INIT(&p2->p_children);
	callout_init(&p2->p_itcallout, 1);
	p2->p_mflag |= p1->p_mflag & PM_WDOG_PET;
	if (p1->p_pfsflags & PF_FORK) {
		p2->p_stops = p1->p_stops;
		p2->p_pfsflags = p1->p_pfsflags;
	}
	p2->p_runq_tolerance = p1->p_runq_tolerance;
	p2->p_sleep_tolerance = p1->p_sleep_tolerance;
	p1->p_lock++; // it cannot finish exiting meanwhile
	PROC_UNLOCK(p1);
	pptr = (flags & RFNOWAIT) && initproc != nullptr ? initproc : p1;
	p2->p_pptr = pptr;
	LIST_INSERT_HEAD(&pptr->p_children, p2, p_sibling);
	p2->p_acflag = 1;
	PROC_UNLOCK(p2);
	fixjobc(p2, p2->p_pgrp, 1);
	sx_xunlock(&proctree_lock);
}

// Counts the fork by its kind (fork, vfork, kernel thread, rfork) with the
// pages the child starts with.
static void fork_count(struct proc *p1, struct proc *p2, int flags)
{
	struct vmmeter *vc = PCPU_PTR(cnt);
	struct vmspace *vm = p2->p_vmspace;
	u_int pg = vm != nullptr ? (u_int)(vm->data + vm->stack) : 0;

	if (flags == (RFFDG | RFPROC)) {
		vc->v_forks++;
		vc->v_forkpages += pg;
	} else if (flags == (int)(RFPPWAIT | RFFDG | RFPROC | RFMEM)) {
		vc->v_vforks++;
		vc->v_vforkpages += pg;
	} else if (p1 == &proc0) {
		vc->v_kthreads++;
		vc->v_kthreadpages += pg;
	} else {
		vc->v_rforks++;
		vc->v_rforkpages += pg;
	}
}

// Makes the child runnable (unless it is to start stopped), lets the
// parent go, and tells the parent's watchers of the new pid.
static void fork_start(struct proc *p1, struct proc *p2, struct thread *td2,
		       int flags)
{
	mtx_lock_spin(&sched_lock);
	p2->p_stat = PRS_NORMAL;
	if ((flags & RFSTOPPED) == 0) {
		TD_SET_CAN_RUN(td2);
		setrunqueue(td2, 0);
	}
	mtx_unlock_spin(&sched_lock);

	PROC_LOCK(p1);
	p1->p_lock--;
	if ((p1->p_flag & P_WEXIT) && p1->p_lock == 0)
		wakeup(&p1->p_lock);
	KNOTE_LOCKED(&p1->p_klist, NOTE_FORK | p2->p_pid);
	PROC_UNLOCK(p1);
	// Tracking registrations on the parent follow the child.
	knote_fork(&p1->p_klist, p2->p_pid);
}

// A vfork parent waits until the child execs or exits. Only SIGKILL ends
// the wait early: the parent then dies without going back to the stack it
// shares with the child, and the child stops being vforked. Other signals
// stay pending until the wait is over. The flag is also looked at once a
// second: a child a debugger has attached to wakes its new parent, not
// this one.
static void fork_vfork_wait(struct thread *td, struct proc *p2)
{
	struct proc *p1 = td->td_proc;
	struct __sigset savedmask;

	PROC_LOCK(p1);
	savedmask = td->td_sigmask;
	SIGFILLSET(td->td_sigmask);
	SIGDELSET(td->td_sigmask, SIGKILL);
	PROC_UNLOCK(p1);
	PROC_LOCK(p2);
	while (p2->p_flag & P_PPWAIT) {
		if (SIGISMEMBER(td->td_siglist, SIGKILL) ||
		    SIGISMEMBER(p1->p_siglist, SIGKILL)) {
			p2->p_flag &= ~P_PPWAIT;
			break;
		}
		msleep(p1, &p2->p_mtx, (PRI_MIN_KERN + 28) | PCATCH,
		       "ppwait", hz);
	}
	PROC_UNLOCK(p2);
	PROC_LOCK(p1);
	td->td_sigmask = savedmask;
	signotify(td);
	PROC_UNLOCK(p1);
}

int fork1(struct thread *td, int flags, int pages, struct proc **procp)
{
	struct proc *p1 = td->td_proc, *p2;
	struct thread *td2;
	struct filedesc *fd;
	struct filedesc_to_leader *fdtol;
	struct sigacts *newsigacts;
	bool single = false;

	*procp = nullptr;
	if ((flags & (RFFDG | RFCFDG)) == (RFFDG | RFCFDG))
		return EINVAL;

	if ((flags & RFPROC) == 0)
		return fork_norfproc(td, flags);

	// The other threads hold still while the child is copied.
	if (p1->p_flag & P_HADTHREADS) {
		PROC_LOCK(p1);
		if (thread_single(SINGLE_NO_EXIT)) {
			PROC_UNLOCK(p1);
			return ERESTART;
		}
		PROC_UNLOCK(p1);
		single = true;
	}

	p2 = proc_alloc();
	if (p2 == nullptr) {
		fork_single_end(p1, single);
		return ENOMEM;
	}
	td2 = TAILQ_FIRST(&p2->p_threads);
	knlist_init(&p2->p_klist, &p2->p_mtx, nullptr, nullptr, nullptr);

	if (!fork_register(td, p2, flags)) {
		fork_single_end(p1, single);
		pause("fork", hz / 2);
		return EAGAIN;
	}
	fork_copy_proc(td, p2);
	newsigacts = (flags & RFSIGSHARE) ? nullptr : sigacts_alloc();
	fork_descriptors(p1, p2, flags, &fd, &fdtol);

	// Alternate kernel stack of the requested size.
	if (pages != 0) {
		vm_thread_new_altkstack(td2, pages);
		cpu_thread_setup(td2);
	}

	fork_inherit(td, p2, td2, flags, fd, fdtol, newsigacts);
	fork_join_peers(p1, p2, flags);
	fork_link_tree(td, p2, td2, flags);
	// The parent's stack is copied next: a swapped-out parent comes back
	// first (the hold taken above keeps it; faultin sleeps, so no other
	// lock is held).
	PROC_LOCK(p1);
	if (!(p1->p_sflag & PS_INMEM))
		faultin(p1);
	PROC_UNLOCK(p1);

	vm_forkproc(td, p2, td2, flags);
	fork_count(p1, p2, flags);
	EVENTHANDLER_INVOKE(process_fork, p1, p2, flags);
	microuptime(&p2->p_stats->p_start);
	fork_start(p1, p2, td2, flags);

	if (flags & RFPPWAIT)
		fork_vfork_wait(td, p2);
	fork_single_end(p1, single);

	tarno_overflow_count = 0;
	*procp = p2;
	return 0;
}

int fork(struct thread *td, void *uap __unused)
{
	struct proc *p2;
	int error = fork1(td, RFFDG | RFPROC, 0, &p2);
	if (error == 0) {
		td->td_retval[0] = p2->p_pid;
		td->td_retval[1] = 0;
	}
	return error;
}

int vfork(struct thread *td, void *uap __unused)
{
	struct proc *p2;
	int error = fork1(td, (int)(RFPPWAIT | RFFDG | RFPROC | RFMEM), 0, &p2);
	if (error == 0) {
		td->td_retval[0] = p2->p_pid;
		td->td_retval[1] = 0;
	}
	return error;
}

int rfork(struct thread *td, void *args)
{
	auto uap = static_cast<struct rfork_args *>(args);
	struct proc *p2;
	int error;

	if ((u_int)uap->flags & (u_int)RFKERNELONLY)
		return EINVAL;
	error = fork1(td, uap->flags, 0, &p2);
	if (error == 0) {
		td->td_retval[0] = p2 != nullptr ? p2->p_pid : 0;
		td->td_retval[1] = 0;
	}
	return error;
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
