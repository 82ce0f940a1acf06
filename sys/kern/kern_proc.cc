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
#include "sys/conf.h"
#include "sys/imgact.h"
#include "sys/jail.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/timetc.h"
#include "sys/tty.h"
#include "sys/user.h"
#include "sys/vnode.h"
#include "sys/watchdog.h"
#include "vm/vm_map.h"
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
void pm_watchdog_cpu(void *, struct watchdog_msg *msg);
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
	EVENTHANDLER_REGISTER(watchdog_panic_event, pm_watchdog_cpu, nullptr, 20000);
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
	// A terminal must not keep a freed group as its foreground group: a
	// session leader exiting would lock its destroyed mutex and sleep
	// for good.
	struct tty *tp = pgrp->pg_session->s_ttyp;
	if (tp != nullptr && tp->t_pgrp == pgrp)
		tp->t_pgrp = nullptr;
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

// ---- The process table for user space (kern.proc) ------------------------

static inline uint64_t kaddr(const void *ptr)
{
	return (uint64_t)(uintptr_t)ptr;
}

static void cp_sigset(uint32_t dst[4], const struct __sigset *src)
{
	for (int i = 0; i < 4; i++)
		dst[i] = src->__bits[i];
}

static void cp_tv64(struct kinfo_timeval *dst, const struct timeval *src)
{
	dst->tv_sec = src->tv_sec;
	dst->tv_usec = src->tv_usec;
}

extern "C" void cp64_rusage(struct kinfo_rusage *wide, const struct rusage *ru)
{
	cp_tv64(&wide->ru_utime, &ru->ru_utime);
	cp_tv64(&wide->ru_stime, &ru->ru_stime);
	const long *words = &ru->ru_maxrss;
	for (int i = 0; i < 14; i++)
		wide->ru_words[i] = words[i];
}

extern "C" void calcru64(struct proc *p, struct kinfo_timeval *up,
			 struct kinfo_timeval *sp)
{
	struct timeval u, s;
	calcru(p, &u, &s);
	cp_tv64(up, &u);
	cp_tv64(sp, &s);
}

extern "C" void calccru64(struct proc *p, struct kinfo_timeval *up,
			  struct kinfo_timeval *sp)
{
	struct timeval u, s;
	calccru(p, &u, &s);
	cp_tv64(up, &u);
	cp_tv64(sp, &s);
}

static void copy_name(char *dst, size_t room, const char *src)
{
	if (src != nullptr)
		strlcpy(dst, src, room);
}

static void fill_kinfo_cred(struct kinfo_proc *kp, const struct ucred *cr)
{
	kp->kp_uid = cr->cr_uid;
	kp->kp_ruid = cr->cr_ruid;
	kp->kp_svuid = cr->cr_svuid;
	kp->kp_rgid = cr->cr_rgid;
	kp->kp_svgid = cr->cr_svgid;
	int n = cr->cr_ngroups < KI_NGROUPS ? cr->cr_ngroups : KI_NGROUPS;
	kp->kp_ngroups = (int16_t)n;
	for (int i = 0; i < n; i++)
		kp->kp_groups[i] = cr->cr_groups[i];
	// A jailed reader learns no jail ids, not even its own.
	if (jailed(cr)) {
		kp->kp_flag |= P_JAILED;
		struct thread *td = curthread;
		if (td == nullptr || td->td_ucred == nullptr || !jailed(td->td_ucred))
			kp->kp_jid = cr->cr_prison->pr_id;
	}
}

// The map's size less its sub-map entries.
static uint64_t vmspace_vsize(struct vmspace *vm)
{
	struct vm_map *map = &vm->map;
	uint64_t size = map->size;
	for (struct vm_map_entry *e = map->header.next; e != &map->header; e = e->next)
		if (e->entry_flags & EF_SUBMAP)
			size -= e->end - e->start;
	return size;
}

static void fill_kinfo_vm(struct proc *p, struct kinfo_proc *kp)
{
	struct vmspace *vm = p->p_vmspace;
	kp->kp_size = vmspace_vsize(vm);
	uint64_t rss = (uint64_t)vmspace_resident_count(vm);
	struct thread *td;
	FOREACH_THREAD_IN_PROC(p, td) {
		if (TD_IS_SWAPPED(td))
			continue;
		rss += (uint64_t)td->td_kstack_pages;
		if (td->td_altkstack_obj != nullptr)
			rss += (uint64_t)td->td_altkstack_pages;
	}
	kp->kp_rssize = rss;
	kp->kp_swrss = vm->swrss;
	kp->kp_tsize = vm->text;
	kp->kp_dsize = vm->data;
	kp->kp_ssize = vm->stack;
}

static void fill_kinfo_times(struct proc *p, struct kinfo_proc *kp)
{
	struct pstats *ps = p->p_stats;
	const struct bintime *bt = &p->p_rux.rux_runtime;
	kp->kp_runtime = (uint64_t)bt->sec * 1000000 +
			 (((bt->frac >> 32) * 1000000) >> 32);
	struct timeval start = ps->p_start;
	timevaladd(&start, &boottime);
	cp_tv64(&kp->kp_start, &start);
	cp64_rusage(&kp->kp_rusage, &ps->p_ru);
	calcru64(p, &kp->kp_rusage.ru_utime, &kp->kp_rusage.ru_stime);
	calccru64(p, &kp->kp_childutime, &kp->kp_childstime);
	struct timeval cu, cs;
	calccru(p, &cu, &cs);
	timevaladd(&cu, &cs);
	cp_tv64(&kp->kp_childtime, &cu);
}

static void fill_kinfo_pgrp(struct proc *p, struct kinfo_proc *kp)
{
	struct pgrp *pg = p->p_pgrp;
	struct session *sp = pg->pg_session;

	kp->kp_pgid = pg->pg_id;
	kp->kp_jobc = (int16_t)pg->pg_jobc;
	kp->kp_sid = sp->s_sid;
	SESS_LOCK(sp);
	strlcpy(kp->kp_login, sp->s_login, sizeof(kp->kp_login));
	if (sp->s_ttyvp != nullptr)
		kp->kp_kiflag |= KI_CTTY;
	if (sp->s_leader == p)
		kp->kp_kiflag |= KI_SLEADER;
	struct tty *tp = sp->s_ttyp;
	SESS_UNLOCK(sp);
	kp->kp_tdev = KI_NODEV;
	if ((p->p_flag & P_CONTROLT) && tp != nullptr) {
		kp->kp_tdev = tp->t_dev != nullptr ? dev2udev(tp->t_dev) : KI_NODEV;
		kp->kp_tpgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : KI_NOPID;
		if (tp->t_session != nullptr)
			kp->kp_tsid = tp->t_session->s_sid;
	}
}

extern "C" void fill_kinfo_proc_only(struct proc *p, struct kinfo_proc *kp)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	bzero(kp, sizeof(*kp));
	kp->kp_structsize = sizeof(*kp);
	kp->kp_limit = kaddr(p->p_limit);
	kp->kp_args = kaddr(p->p_args);
	kp->kp_paddr = kaddr(p);
	kp->kp_textvp = kaddr(p->p_textvp);
	kp->kp_fd = kaddr(p->p_fd);
	kp->kp_vmspace = kaddr(p->p_vmspace);
	kp->kp_flag = p->p_flag;
	kp->kp_mflag = p->p_mflag;
	kp->kp_sflag = p->p_sflag;
	if (p->p_ucred != nullptr)
		fill_kinfo_cred(kp, p->p_ucred);
	if (p->p_sigacts != nullptr) {
		cp_sigset(kp->kp_sigignore, &p->p_sigacts->ps_sigignore);
		cp_sigset(kp->kp_sigcatch, &p->p_sigacts->ps_sigcatch);
	}
	if (p->p_stat != PRS_NEW && p->p_stat != PRS_ZOMBIE && p->p_vmspace != nullptr)
		fill_kinfo_vm(p, kp);
	if ((p->p_sflag & PS_INMEM) && p->p_stats != nullptr)
		fill_kinfo_times(p, kp);
	kp->kp_stat = p->p_stat == PRS_NEW ? SIDL : p->p_stat == PRS_ZOMBIE ? SZOMB : 0;
	kp->kp_nice = p->p_nice;
	kp->kp_lock = p->p_lock;
	kp->kp_swtime = p->p_swtime;
	kp->kp_pid = p->p_pid;
	kp->kp_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
	kp->kp_xstat = p->p_xstat;
	kp->kp_acflag = p->p_acflag;
	strlcpy(kp->kp_ocomm, p->p_comm, sizeof(kp->kp_ocomm));
	strlcpy(kp->kp_comm, p->p_comm, sizeof(kp->kp_comm));
	if (p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr)
		strlcpy(kp->kp_emul, p->p_sysent->sv_name, sizeof(kp->kp_emul));
	if (p->p_pgrp != nullptr)
		fill_kinfo_pgrp(p, kp);
}

// The run state of a live process, from one of its threads.
static char kinfo_run_state(struct proc *p, struct thread *td)
{
	if (td->td_state == TDS_CAN_RUN || td->td_state == TDS_RUNQ ||
	    td->td_state == TDS_RUNNING)
		return SRUN;
	if (P_SHOULDSTOP(p))
		return SSTOP;
	if (TD_IS_SLEEPING(td))
		return SSLEEP;
	return TD_ON_LOCK(td) ? SLOCK : SWAIT;
}

// sched_lock held.
extern "C" void fill_kinfo_thread(struct thread *td, struct kinfo_proc *kp)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;

	kp->kp_wchan = kaddr(td->td_wchan);
	bzero(kp->kp_wmesg, sizeof(kp->kp_wmesg));
	copy_name(kp->kp_wmesg, sizeof(kp->kp_wmesg), td->td_wmesg);
	bzero(kp->kp_lockname, sizeof(kp->kp_lockname));
	kp->kp_kiflag &= ~KI_LOCKBLOCK;
	if (TD_ON_LOCK(td)) {
		kp->kp_kiflag |= KI_LOCKBLOCK;
		copy_name(kp->kp_lockname, sizeof(kp->kp_lockname), td->td_lockname);
	}
	if (p->p_stat == PRS_NORMAL)
		kp->kp_stat = kinfo_run_state(p, td);
	if (kg != nullptr) {
		kp->kp_estcpu = kg->kg_estcpu;
		kp->kp_slptime = kg->kg_slptime;
		kp->kp_pri_class = kg->kg_pri_class;
		kp->kp_pri_user = kg->kg_user_pri;
		kp->kp_rtgroup = kg->kg_pri_max;
	}
	kp->kp_pri_level = td->td_priority;
	kp->kp_pri_native = td->td_base_pri;
	kp->kp_oncpu = td->td_oncpu;
	kp->kp_lastcpu = td->td_lastcpu;
	kp->kp_tid = td->td_tid;
	kp->kp_tdflags = td->td_flags;
	kp->kp_numthreads = p->p_numthreads;
	kp->kp_pcb = kaddr(td->td_pcb);
	kp->kp_kstack = (uint64_t)td->td_kstack;
	kp->kp_pctcpu = sched_pctcpu(td);
	for (int i = 0; i < 4; i++) {
		kp->kp_siglist[i] = p->p_siglist.__bits[i] | td->td_siglist.__bits[i];
		kp->kp_sigmask[i] = td->td_sigmask.__bits[i];
	}
	kp->kp_slpsecs = (ticks - td->td_swout_tick) / hz;
}

extern "C" void fill_kinfo_proc(struct proc *p, struct kinfo_proc *kp)
{
	fill_kinfo_proc_only(p, kp);
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	if (td != nullptr) {
		mtx_lock_spin(&sched_lock);
		fill_kinfo_thread(td, kp);
		mtx_unlock_spin(&sched_lock);
	}
}

#define KERN_PROC_ZOMBMASK 0x1
#define KERN_PROC_NOTHREADS 0x4

// The zombie list, allproc_lock held by the caller.
static struct proc *zombie_lookup(pid_t pid)
{
	struct proc *p;
	LIST_FOREACH(p, &zombproc, p_list)
		if (p->p_pid == pid)
			break;
	return p;
}

// The records are written with neither lock held: the copy may fault.
static int sysctl_out_threads(struct proc *p, struct sysctl_req *req, int flags,
			      struct kinfo_proc *kp)
{
	struct kinfo_proc *buf = nullptr;
	int n = 0, error = 0;

	if (flags & KERN_PROC_NOTHREADS || TAILQ_FIRST(&p->p_threads) == nullptr) {
		fill_kinfo_proc(p, kp);
		PROC_UNLOCK(p);
		return SYSCTL_OUT(req, kp, sizeof(*kp));
	}
	int cap = p->p_numthreads;
	PROC_UNLOCK(p);
	buf = (struct kinfo_proc *)malloc(sizeof(*buf) * (size_t)cap, M_TEMP, M_WAITOK);
	PROC_LOCK(p);
	fill_kinfo_proc_only(p, kp);
	struct thread *td;
	mtx_lock_spin(&sched_lock);
	FOREACH_THREAD_IN_PROC(p, td) {
		if (n == cap)
			break; // threads made meanwhile: the reader retries
		buf[n] = *kp;
		fill_kinfo_thread(td, &buf[n++]);
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	for (int i = 0; i < n && error == 0; i++)
		error = SYSCTL_OUT(req, &buf[i], sizeof(*buf));
	free(buf, M_TEMP);
	return error;
}

extern "C" int sysctl_out_proc(struct proc *p, struct sysctl_req *req, int flags)
{
	struct kinfo_proc *kp = (struct kinfo_proc *)malloc(sizeof(*kp), M_TEMP, M_NOWAIT);
	pid_t pid = p->p_pid;

	if (kp == nullptr) {
		PROC_UNLOCK(p);
		return ENOMEM;
	}
	struct proc *orig = p;
	int error = sysctl_out_threads(p, req, flags, kp);
	free(kp, M_TEMP);
	if (error != 0)
		return error;
	if (flags & KERN_PROC_ZOMBMASK) {
		p = zombie_lookup(pid);
	} else if (pid != 0) {
		p = pfind(pid);
		if (p != nullptr)
			PROC_UNLOCK(p);
	}
	if (p == nullptr || p != orig)
		return EAGAIN;
	return 0;
}

static bool kern_proc_selects(struct proc *p, int what, int arg)
{
	struct ucred *cr = p->p_ucred;
	switch (what) {
	case KERN_PROC_PGRP:
		return p->p_pgrp != nullptr && p->p_pgrp->pg_id == (pid_t)arg;
	case KERN_PROC_RGID:
		return cr != nullptr && cr->cr_rgid == (gid_t)arg;
	case KERN_PROC_SESSION:
		return p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr &&
		       p->p_pgrp->pg_session->s_sid == (pid_t)arg;
	case KERN_PROC_TTY: {
		if (!(p->p_flag & P_CONTROLT) || p->p_pgrp == nullptr)
			return false;
		struct session *sp = p->p_pgrp->pg_session;
		return sp != nullptr && sp->s_ttyp != nullptr &&
		       sp->s_ttyp->t_dev != nullptr &&
		       dev2udev(sp->s_ttyp->t_dev) == (uint32_t)arg;
	}
	case KERN_PROC_UID:
		return cr != nullptr && cr->cr_uid == (uid_t)arg;
	case KERN_PROC_RUID:
		return cr != nullptr && cr->cr_ruid == (uid_t)arg;
	case KERN_PROC_GID:
		return cr != nullptr && cr->cr_groups[0] == (gid_t)arg;
	default:
		return true;
	}
}

static int kern_proc_one(struct sysctl_req *req, int *name, u_int namelen, int flags)
{
	if (namelen != 1)
		return EINVAL;
	struct proc *p = pfind((pid_t)name[0]);
	if (p == nullptr)
		return ESRCH;
	int error = p_cansee(curthread, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	return sysctl_out_proc(p, req, flags);
}

static int kern_proc_walk(struct sysctl_req *req, int what, int arg, int flags)
{
	int error = 0;
	sx_slock(&allproc_lock);
	for (int pass = 0; pass < 2 && error == 0; pass++) {
		struct proc *p = LIST_FIRST(pass == 0 ? &allproc : &zombproc);
		for (; p != nullptr && error == 0; p = LIST_NEXT(p, p_list)) {
			if (p->p_stat == PRS_NEW)
				continue;
			PROC_LOCK(p);
			if (p_cansee(curthread, p) != 0 || !kern_proc_selects(p, what, arg)) {
				PROC_UNLOCK(p);
				continue;
			}
			error = sysctl_out_proc(p, req, flags | (pass ? KERN_PROC_ZOMBMASK : 0));
		}
	}
	sx_sunlock(&allproc_lock);
	return error;
}

extern "C" int sysctl_kern_proc(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	int oid = oidp->oid_number;
	int flags = 0;

	if (!(oid & KERN_PROC_INC_THREAD) && oid != KERN_PROC_ALL)
		flags |= KERN_PROC_NOTHREADS;
	oid &= ~KERN_PROC_INC_THREAD;
	if (oid == KERN_PROC_PID)
		return kern_proc_one(req, name, namelen, flags);
	if (oid == KERN_PROC_ALL ? namelen != 0
	    : oid == KERN_PROC_PROC ? namelen > 1 : namelen != 1)
		return EINVAL;
	if (req->oldptr == nullptr) {
		int error = SYSCTL_OUT(req, nullptr, 5 * sizeof(struct kinfo_proc));
		if (error != 0)
			return error;
	}
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	return kern_proc_walk(req, oid, namelen == 1 ? name[0] : 0, flags);
}

static int kern_proc_args_write(struct proc *p, struct sysctl_req *req)
{
	if (req->newlen + sizeof(struct pargs) > ps_arg_cache_limit)
		return ENOMEM;
	struct pargs *pa = pargs_alloc((int)req->newlen);
	int error = SYSCTL_IN(req, pa->ar_args, req->newlen);
	if (error != 0) {
		pargs_free(pa);
		return error;
	}
	PROC_LOCK(p);
	struct pargs *old = p->p_args;
	p->p_args = pa;
	PROC_UNLOCK(p);
	pargs_drop(old);
	return 0;
}

extern "C" int sysctl_kern_proc_args(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	if (arg2 != 1)
		return EINVAL;
	struct proc *p = pfind((pid_t)name[0]);
	if (p == nullptr)
		return ESRCH;
	int error = p_cansee(curthread, p);
	if (error == 0 && req->newptr != nullptr && p != curthread->td_proc)
		error = EPERM;
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	struct pargs *pa = p->p_args;
	pargs_hold(pa);
	PROC_UNLOCK(p);
	if (req->oldptr != nullptr && pa != nullptr)
		error = SYSCTL_OUT(req, pa->ar_args, pa->ar_length);
	pargs_drop(pa);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return kern_proc_args_write(p, req);
}

extern "C" int sysctl_kern_proc_pathname(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	struct proc *p;

	if (arg2 != 1)
		return EINVAL;
	if (name[0] == -1) {
		p = curthread->td_proc;
		PROC_LOCK(p);
	} else {
		p = pfind((pid_t)name[0]);
		if (p == nullptr)
			return ESRCH;
		int error = p_cansee(curthread, p);
		if (error != 0) {
			PROC_UNLOCK(p);
			return error;
		}
	}
	struct vnode *vp = p->p_textvp;
	if (vp == nullptr) {
		PROC_UNLOCK(p);
		return 0;
	}
	vref(vp);
	PROC_UNLOCK(p);
	char *path = nullptr, *freebuf = nullptr;
	int error = vn_fullpath(curthread, vp, &path, &freebuf);
	vrele(vp);
	if (error != 0)
		return error;
	error = SYSCTL_OUT(req, path, strlen(path) + 1);
	free(freebuf, M_TEMP);
	return error;
}

extern "C" int sysctl_kern_proc_sv_name(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	if (arg2 != 1)
		return EINVAL;
	struct proc *p = pfind((pid_t)name[0]);
	if (p == nullptr)
		return ESRCH;
	int error = p_cansee(curthread, p);
	const char *sv = p->p_sysent != nullptr ? p->p_sysent->sv_name : nullptr;
	PROC_UNLOCK(p);
	if (error != 0)
		return error;
	if (sv == nullptr)
		sv = "";
	return SYSCTL_OUT(req, sv, strlen(sv) + 1);
}

extern "C" int sysctl_kern_iscompat32(SYSCTL_HANDLER_ARGS)
{
	int zero = 0;
	return SYSCTL_OUT(req, &zero, sizeof(zero));
}

SYSCTL_NODE(_kern, KERN_PROC, proc, CTLFLAG_RD, nullptr, "Process table");
SYSCTL_PROC(_kern, OID_AUTO, iscompat32, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_iscompat32, "I", "");

#define KERN_PROC_LIST(nbr, name, descr)                                        \
	SYSCTL_NODE(_kern_proc, nbr, name, CTLFLAG_RD, sysctl_kern_proc, descr)
#define KERN_PROC_LISTS(nbr, name, descr)                                       \
	KERN_PROC_LIST(nbr, name, descr);                                       \
	KERN_PROC_LIST(nbr | KERN_PROC_INC_THREAD, name##_td, descr)

KERN_PROC_LIST(KERN_PROC_ALL, all, "Return entire process table");
KERN_PROC_LISTS(KERN_PROC_PID, pid, "Process table by pid");
KERN_PROC_LISTS(KERN_PROC_PGRP, pgrp, "Process table by process group");
KERN_PROC_LISTS(KERN_PROC_SESSION, sid, "Process table by session");
KERN_PROC_LISTS(KERN_PROC_TTY, tty, "Process table by terminal");
KERN_PROC_LISTS(KERN_PROC_UID, uid, "Process table by effective user");
KERN_PROC_LISTS(KERN_PROC_RUID, ruid, "Process table by real user");
KERN_PROC_LISTS(KERN_PROC_PROC, proc, "Return process table, no threads");
KERN_PROC_LISTS(KERN_PROC_RGID, rgid, "Process table by real group");
KERN_PROC_LISTS(KERN_PROC_GID, gid, "Process table by effective group");
SYSCTL_NODE(_kern_proc, KERN_PROC_ARGS, args, CTLFLAG_RW | CTLFLAG_ANYBODY,
	    sysctl_kern_proc_args, "Process argument list");
SYSCTL_NODE(_kern_proc, KERN_PROC_SV_NAME, sv_name, CTLFLAG_RD,
	    sysctl_kern_proc_sv_name, "Process syscall vector name (ABI type)");
SYSCTL_NODE(_kern_proc, KERN_PROC_PATHNAME, pathname, CTLFLAG_RD,
	    sysctl_kern_proc_pathname, "Process executable path");

// The watchdog report: a thread that has kept the CPU too long is a hog;
// when no other handler named a cause, the CPU itself is blamed.
static void wdog_cause(struct watchdog_msg *msg, const char *cause)
{
	size_t len = strlen(cause);
	printf("WATCHDOG_TIMER : %s\n", cause);
	if (msg->wd_len + len < sizeof(msg->wd_msg)) {
		memcpy(msg->wd_msg + msg->wd_len, cause, len + 1);
		msg->wd_len += (uint32_t)len;
	}
	msg->wd_count++;
}

extern "C" void pm_watchdog_cpu(void *, struct watchdog_msg *msg)
{
	struct thread *td = curthread;
	if (td != nullptr && td->td_state == TDS_RUNNING &&
	    ticks - td->td_sched_tick > hogticks)
		wdog_cause(msg, " HOG");
	if (msg->wd_count < 1)
		wdog_cause(msg, " CPU");
}
