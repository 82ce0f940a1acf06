// The process tables: the lists of live and zombie processes, the pid and
// group hashes and their locks, the "PROC" zone whose items keep their
// first thread, group, lock and statistics from one process to the next,
// the argument cache, and process groups and sessions.

#include "ddb/ddb.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/uma.h"

MALLOC_DEFINE(M_PROC, "proc", "Proc structures");
MALLOC_DEFINE(M_PGRP, "pgrp", "process group header");
MALLOC_DEFINE(M_SESSION, "session", "session header");
MALLOC_DEFINE(M_SUBPROC, "subproc", "Proc sub-structures");
MALLOC_DEFINE(M_PARGS, "proc-args", "Process arguments");
MALLOC_DECLARE(M_KSTACK);

typedef void (*proc_event_fn)(void *arg, struct proc *p);
EVENTHANDLER_DECLARE(process_init, proc_event_fn);
EVENTHANDLER_DECLARE(process_ctor, proc_event_fn);
EVENTHANDLER_DECLARE(process_dtor, proc_event_fn);

extern "C" {
struct proclist allproc = LIST_HEAD_INITIALIZER(allproc);
struct proclist zombproc = LIST_HEAD_INITIALIZER(zombproc);
struct pidhashhead *pidhashtbl;
u_long pidhash;
struct pgrphashhead *pgrphashtbl;
u_long pgrphash;
struct sx allproc_lock;
struct sx proctree_lock;
struct mtx ppeers_lock;
struct mtx pid_hash_lock;
struct mtx pargs_ref_lock;
int nprocs = 1; // process 0
struct proc *initproc;
uma_zone_t proc_zone;

// Kernel processes: no system calls, the user range of an ELF process.
struct sysentvec null_sysvec = {
    0, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "null", nullptr, nullptr,
    0, 4096, 0, 0xbfc00000, 0xbfb7f000, 0xbfb7eff0, 7,
    nullptr, nullptr, nullptr, 0, 0, 0, 0,
};

int ttyrel(struct tty *tp) __attribute__((weak));
void proc_hash_insert(struct proc *p);
void vm_thread_dispose_altkstack(struct thread *td);
void proc_hash_remove(struct proc *p);
int proc_pid_inuse(pid_t pid);
void funsetownlst(struct sigio **sigiolst) __attribute__((weak));
}

namespace {

struct pidhashhead *pidbucket(pid_t pid)
{
	return &pidhashtbl[(u_long)pid & pidhash];
}

struct pgrphashhead *pgrpbucket(pid_t pgid)
{
	return &pgrphashtbl[(u_long)pgid & pgrphash];
}

// ---- The zone's hooks ----------------------------------------------------

int proc_ctor(void *mem, int, void *, int)
{
	auto p = static_cast<struct proc *>(mem);
	EVENTHANDLER_INVOKE(process_ctor, p);
	return 0;
}

void proc_dtor(void *mem, int, void *)
{
	auto p = static_cast<struct proc *>(mem);
	struct thread *td = TAILQ_FIRST(&p->p_threads);

	EVENTHANDLER_INVOKE(process_dtor, p);
	// A kernel process asked for a stack of its own size: the item keeps
	// the one it was made with.
	if (td != nullptr && (p->p_flag & P_KTHREAD) && td->td_altkstack != 0) {
		vm_thread_dispose_altkstack(td);
		cpu_thread_setup(td);
	}
}

int proc_init(void *mem, int, int)
{
	auto p = static_cast<struct proc *>(mem);

	p->p_sched = (struct kse *)(p + 1);
	struct thread *td = thread_alloc();
	struct ksegrp *kg = ksegrp_alloc();
	memset(&p->p_mtx, 0, sizeof(p->p_mtx));
	mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	knlist_init(&p->p_klist, &p->p_mtx, nullptr, nullptr, nullptr);
	EVENTHANDLER_INVOKE(process_init, p);
	p->p_stats = pstats_alloc();
	proc_linkup(p, kg, td);
	sched_newproc(p, kg, td);
	return 0;
}

void proc_fini(void *, int)
{
	panic("proc reclaimed");
}

} // namespace

void procinit(void)
{
	sx_init(&allproc_lock, "allproc");
	sx_init(&proctree_lock, "proctree");
	mtx_init(&pargs_ref_lock, "struct pargs.ref", nullptr, MTX_DEF);
	mtx_init(&ppeers_lock, "p_peers", nullptr, MTX_DEF);
	mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
	LIST_INIT(&allproc);
	LIST_INIT(&zombproc);
	pidhashtbl = (struct pidhashhead *)hashinit(maxproc / 4, M_PROC, &pidhash);
	pgrphashtbl = (struct pgrphashhead *)hashinit(maxproc / 4, M_PROC, &pgrphash);
	proc_zone = uma_zcreate("PROC", (size_t)sched_sizeof_proc(), proc_ctor,
				proc_dtor, proc_init, proc_fini, UMA_ALIGN_PTR,
				UMA_ZONE_NOFREE);
	uihashinit();
}

// A process record with its first group and thread, from the zone. A
// reused item's thread has run before: it starts over as a new one.
struct proc *proc_alloc(void)
{
	auto p = (struct proc *)uma_zalloc(proc_zone, M_WAITOK);
	if (p == nullptr)
		return nullptr;
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	td->td_state = TDS_INACTIVE;
	td->td_flags = 0;
	td->td_pflags = 0;
	td->td_inhibitors = 0;
	td->td_lastcpu = td->td_oncpu = 255;
	td->td_wchan = nullptr;
	td->td_intr_nesting_level = 0;
	sched_newthread(td);
	return p;
}

// Back to the zone; the first thread and group stay with the item.
void proc_free(struct proc *p)
{
	struct thread *first = nullptr, *td;
	struct ksegrp *kg;

	first = TAILQ_FIRST(&p->p_threads);
	while (first != nullptr && (td = TAILQ_NEXT(first, td_plist)) != nullptr) {
		TAILQ_REMOVE(&p->p_threads, td, td_plist);
		p->p_numthreads--;
		thread_free(td);
	}
	struct ksegrp *firstkg = TAILQ_FIRST(&p->p_ksegrps);
	while (firstkg != nullptr &&
	       (kg = TAILQ_NEXT(firstkg, kg_ksegrp)) != nullptr) {
		TAILQ_REMOVE(&p->p_ksegrps, kg, kg_ksegrp);
		p->p_numksegrps--;
		ksegrp_free(kg);
	}
	if (first != nullptr && first->td_ucred != nullptr) {
		crfree(first->td_ucred);
		first->td_ucred = nullptr;
	}
	uma_zfree(proc_zone, p);
}

// Makes a process visible to lookups (allproc_lock held exclusive).
void proc_hash_insert(struct proc *p)
{
	mtx_lock(&pid_hash_lock);
	LIST_INSERT_HEAD(pidbucket(p->p_pid), p, p_hash);
	mtx_unlock(&pid_hash_lock);
}

void proc_hash_remove(struct proc *p)
{
	mtx_lock(&pid_hash_lock);
	LIST_REMOVE(p, p_hash);
	mtx_unlock(&pid_hash_lock);
}

// A pid in use by a process, a zombie, a group or a session
// (allproc_lock held): every group has a member, every session a group.
int proc_pid_inuse(pid_t pid)
{
	struct proc *p;

	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_pid == pid)
			return 1;
		struct pgrp *pg = p->p_pgrp;
		if (pg != nullptr &&
		    (pg->pg_id == pid || pg->pg_session->s_sid == pid))
			return 1;
	}
	LIST_FOREACH(p, &zombproc, p_list)
		if (p->p_pid == pid)
			return 1;
	return 0;
}

struct proc *pfind_core(pid_t pid, int lock)
{
	struct proc *p;

	mtx_lock(&pid_hash_lock);
	LIST_FOREACH(p, pidbucket(pid), p_hash)
		if (p->p_pid == pid) {
			if (p->p_stat == PRS_NEW) {
				p = nullptr; // still being built
				break;
			}
			if (lock)
				PROC_LOCK(p);
			break;
		}
	mtx_unlock(&pid_hash_lock);
	return p;
}

struct proc *pfind(pid_t pid)
{
	return pfind_core(pid, 1);
}

int pid_exists(pid_t pid)
{
	return pfind_core(pid, 0) != nullptr;
}

struct proc *zpfind(pid_t pid)
{
	struct proc *p;

	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &zombproc, p_list)
		if (p->p_pid == pid) {
			PROC_LOCK(p);
			break;
		}
	sx_sunlock(&allproc_lock);
	return p;
}

struct pgrp *pgfind(pid_t pgid)
{
	struct pgrp *pgrp;

	sx_assert(&proctree_lock, SA_LOCKED);
	LIST_FOREACH(pgrp, pgrpbucket(pgid), pg_hash)
		if (pgrp->pg_id == pgid) {
			PGRP_LOCK(pgrp);
			return pgrp;
		}
	return nullptr;
}

int inferior(struct proc *p)
{
	sx_assert(&proctree_lock, SA_LOCKED);
	for (; p != curthread->td_proc; p = p->p_pptr)
		if (p->p_pid == 0 || p->p_pptr == nullptr)
			return 0;
	return 1;
}

// ---- The argument cache and the statistics block ---------------------------

struct pargs *pargs_alloc(int len)
{
	auto pa = (struct pargs *)malloc(sizeof(struct pargs) + (size_t)len,
					 M_PARGS, M_WAITOK);
	pa->ar_ref = 1;
	pa->ar_length = (u_int)len;
	return pa;
}

void pargs_free(struct pargs *pa)
{
	free(pa, M_PARGS);
}

void pargs_hold(struct pargs *pa)
{
	if (pa == nullptr)
		return;
	mtx_lock(&pargs_ref_lock);
	pa->ar_ref++;
	mtx_unlock(&pargs_ref_lock);
}

void pargs_drop(struct pargs *pa)
{
	if (pa == nullptr)
		return;
	mtx_lock(&pargs_ref_lock);
	if (--pa->ar_ref == 0) {
		mtx_unlock(&pargs_ref_lock);
		pargs_free(pa);
	} else {
		mtx_unlock(&pargs_ref_lock);
	}
}

struct pstats *pstats_alloc(void)
{
	return (struct pstats *)malloc(sizeof(struct pstats), M_SUBPROC,
				       M_WAITOK | M_ZERO);
}

void pstats_fork(struct pstats *src, struct pstats *dst)
{
	memset(&dst->pstat_startzero, 0,
	       offsetof(struct pstats, pstat_endzero) -
		   offsetof(struct pstats, pstat_startzero));
	memcpy(&dst->pstat_startcopy, &src->pstat_startcopy,
	       offsetof(struct pstats, pstat_endcopy) -
		   offsetof(struct pstats, pstat_startcopy));
}

void pstats_free(struct pstats *ps)
{
	free(ps, M_SUBPROC);
}

// ---- Process groups and sessions ----------------------------------------
//
// All with proctree_lock held exclusively.

namespace {

// Under the group lock; a group whose count reaches 0 is orphaned.
void pgadjustjobc(struct pgrp *pgrp, int entering)
{
	PGRP_LOCK(pgrp);
	if (entering) {
		pgrp->pg_jobc++;
	} else {
		KASSERT(pgrp->pg_jobc > 0, ("pgadjustjobc: negative count"));
		if (--pgrp->pg_jobc == 0)
			orphanpg(pgrp);
	}
	PGRP_UNLOCK(pgrp);
}

void pgdelete(struct pgrp *pgrp)
{
	struct session *savesess;

	if (funsetownlst != nullptr)
		funsetownlst(&pgrp->pg_sigiolst);
	mtx_lock(&Giant);
	PGRP_LOCK(pgrp);
	// (Terminals, whose foreground group this may be, come later.)
	LIST_REMOVE(pgrp, pg_hash);
	savesess = pgrp->pg_session;
	PGRP_UNLOCK(pgrp);
	sessrele(savesess);
	mtx_destroy(&pgrp->pg_mtx);
	free(pgrp, M_PGRP);
	mtx_unlock(&Giant);
}

void doenterpgrp(struct proc *p, struct pgrp *pgrp)
{
	struct pgrp *savepgrp = p->p_pgrp;

	fixjobc(p, pgrp, 1);
	fixjobc(p, p->p_pgrp, 0);

	mtx_lock(&Giant);
	PGRP_LOCK(pgrp);
	PGRP_LOCK(savepgrp);
	PROC_LOCK(p);
	LIST_REMOVE(p, p_pglist);
	p->p_pgrp = pgrp;
	PROC_UNLOCK(p);
	LIST_INSERT_HEAD(&pgrp->pg_members, p, p_pglist);
	PGRP_UNLOCK(savepgrp);
	PGRP_UNLOCK(pgrp);
	mtx_unlock(&Giant);
	if (LIST_EMPTY(&savepgrp->pg_members))
		pgdelete(savepgrp);
}

} // namespace

int enterpgrp(struct proc *p, pid_t pgid, struct pgrp *pgrp,
	      struct session *sess)
{
	sx_assert(&proctree_lock, SA_XLOCKED);
	mtx_init(&pgrp->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
	if (sess != nullptr) {
		mtx_init(&sess->s_mtx, "session", nullptr, MTX_DEF);
		mtx_lock(&Giant);
		PROC_LOCK(p);
		p->p_flag &= ~P_CONTROLT;
		PROC_UNLOCK(p);
		PGRP_LOCK(pgrp);
		sess->s_leader = p;
		sess->s_sid = p->p_pid;
		sess->s_count = 1;
		sess->s_ttyvp = nullptr;
		sess->s_ttyp = nullptr;
		memcpy(sess->s_login, p->p_pgrp->pg_session->s_login,
		       sizeof(sess->s_login));
		pgrp->pg_session = sess;
	} else {
		mtx_lock(&Giant);
		pgrp->pg_session = p->p_pgrp->pg_session;
		SESS_LOCK(pgrp->pg_session);
		pgrp->pg_session->s_count++;
		SESS_UNLOCK(pgrp->pg_session);
		PGRP_LOCK(pgrp);
	}
	pgrp->pg_id = pgid;
	LIST_INIT(&pgrp->pg_members);
	LIST_INSERT_HEAD(pgrpbucket(pgid), pgrp, pg_hash);
	pgrp->pg_jobc = 0;
	pgrp->pg_sigiolst = nullptr;
	PGRP_UNLOCK(pgrp);
	mtx_unlock(&Giant);
	doenterpgrp(p, pgrp);
	return 0;
}

int enterthispgrp(struct proc *p, struct pgrp *pgrp)
{
	sx_assert(&proctree_lock, SA_XLOCKED);
	doenterpgrp(p, pgrp);
	return 0;
}

int leavepgrp(struct proc *p)
{
	struct pgrp *savepgrp;

	sx_assert(&proctree_lock, SA_XLOCKED);
	savepgrp = p->p_pgrp;
	PGRP_LOCK(savepgrp);
	PROC_LOCK(p);
	LIST_REMOVE(p, p_pglist);
	p->p_pgrp = nullptr;
	PROC_UNLOCK(p);
	PGRP_UNLOCK(savepgrp);
	if (LIST_EMPTY(&savepgrp->pg_members))
		pgdelete(savepgrp);
	return 0;
}

void sessrele(struct session *s)
{
	SESS_LOCK(s);
	if (--s->s_count != 0) {
		SESS_UNLOCK(s);
		return;
	}
	SESS_UNLOCK(s);
	if (s->s_ttyp != nullptr && ttyrel != nullptr)
		ttyrel(s->s_ttyp);
	mtx_destroy(&s->s_mtx);
	free(s, M_SESSION);
}

// A group's count changes when p (entering or leaving it) links it to
// another group of the same session: through p's parent, and through
// each living child of p.
void fixjobc(struct proc *p, struct pgrp *pgrp, int entering)
{
	struct pgrp *hispgrp;
	struct session *mysession = pgrp->pg_session;
	struct proc *q;

	sx_assert(&proctree_lock, SA_LOCKED);
	if (p->p_pptr != nullptr && (hispgrp = p->p_pptr->p_pgrp) != nullptr &&
	    hispgrp != pgrp && hispgrp->pg_session == mysession)
		pgadjustjobc(pgrp, entering);

	LIST_FOREACH(q, &p->p_children, p_sibling) {
		hispgrp = q->p_pgrp;
		if (hispgrp == nullptr || hispgrp == pgrp ||
		    hispgrp->pg_session != mysession)
			continue;
		PROC_LOCK(q);
		if (q->p_stat == PRS_ZOMBIE) {
			PROC_UNLOCK(q);
			continue;
		}
		PROC_UNLOCK(q);
		pgadjustjobc(hispgrp, entering);
	}
}

// An orphaned group with a stopped member: hang every member up and let
// it run, so that nothing waits for a job-control signal that nobody can
// send any more. Group lock held.
void orphanpg(struct pgrp *pg)
{
	struct proc *p;

	mtx_assert(&pg->pg_mtx, MA_OWNED);
	LIST_FOREACH(p, &pg->pg_members, p_pglist) {
		PROC_LOCK(p);
		if (P_SHOULDSTOP(p)) {
			PROC_UNLOCK(p);
			LIST_FOREACH(p, &pg->pg_members, p_pglist) {
				PROC_LOCK(p);
				psignal(p, SIGHUP);
				psignal(p, SIGCONT);
				PROC_UNLOCK(p);
			}
			return;
		}
		PROC_UNLOCK(p);
	}
}

DB_SHOW_COMMAND(pgrpdump, pgrpdump)
{
	struct pgrp *pgrp;
	struct proc *p;

	for (u_long i = 0; i <= pgrphash; i++) {
		if (LIST_EMPTY(&pgrphashtbl[i]))
			continue;
		db_printf("\tindx %d\n", (int)i);
		LIST_FOREACH(pgrp, &pgrphashtbl[i], pg_hash) {
			db_printf("\tpgrp %p, pgid %ld, sess %p, sesscnt %d, mem %p\n",
				  (void *)pgrp, (long)pgrp->pg_id,
				  (void *)pgrp->pg_session,
				  pgrp->pg_session->s_count,
				  (void *)LIST_FIRST(&pgrp->pg_members));
			LIST_FOREACH(p, &pgrp->pg_members, p_pglist)
				db_printf("\t\tpid %ld addr %p pgrp %p\n",
					  (long)p->p_pid, (void *)p,
					  (void *)p->p_pgrp);
		}
	}
}
