// Threads and thread groups: their zones and ids, linking them into a
// process, their exit and deferred freeing, and the two ways a threaded
// process acts as one: single-threading and suspension at safe points.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kse.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "sys/ucred.h"
#include "sys/umtx.h"
#include "sys/unr.h"
#include "sys/vmmeter.h"
#include "i386/include/pmap_consts.h"
#include "vm/uma.h"

// Allocates, links, retires and stops the threads of a process. An exiting thread unlinks itself
// in thread_exit and is freed later by others; what cannot be freed on the spot waits on zombie
// lists for thread_reap. Suspension rests on comparing p_numthreads with p_suspcount and
// p_boundary_count, so these must stay exact. A thread calls thread_single to stop the rest, which
// park or exit through thread_suspend_check, and the last of them wakes it; thread_single_end lets
// them go. Where both locks are needed, the process lock is taken before sched_lock.
MALLOC_DEFINE(M_KSTACK, "kstack", "Kernel stacks");

typedef void (*thread_event_fn)(void *arg, struct thread *td);
EVENTHANDLER_DECLARE(thread_init, thread_event_fn);
EVENTHANDLER_DECLARE(thread_fini, thread_event_fn);
EVENTHANDLER_DECLARE(thread_ctor, thread_event_fn);
EVENTHANDLER_DECLARE(thread_dtor, thread_event_fn);
EVENTHANDLER_DECLARE(process_thread_exit, thread_event_fn);

extern "C" {
struct proc proc0;
struct thread thread0 __aligned(16);
struct ksegrp ksegrp0;
// With no definition linked in, a weak function has a null address, which thread_exit tests before
// the call.
void update_exec_reason(struct thread *td) __attribute__((weak));
void vm_thread_new(struct thread *td, int pages);
void vm_thread_dispose(struct thread *td);

int thr_scope, thr_concurrency, thread_debug;
int max_threads_per_proc = 1500;
int max_groups_per_proc = 1500;
int max_threads_hits;
int virtual_cpu;
int sysctl_kse_virtual_cpu(SYSCTL_HANDLER_ARGS);
// Dead threads, groups and upcalls, waiting to be freed by the next
// allocation or reaping: a dying thread cannot free the stack it runs on.
struct mtx kse_zombie_lock;
}

SYSCTL_NODE(_kern, OID_AUTO, threads, CTLFLAG_RW, 0, "thread allocation");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_scope, CTLFLAG_RW, &thr_scope, 0,
	   "sys or proc scope scheduling");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_concurrency, CTLFLAG_RW,
	   &thr_concurrency, 0, "a concurrency value if not default");
SYSCTL_INT(_kern_threads, OID_AUTO, debug, CTLFLAG_RW, &thread_debug, 0,
	   "thread debug");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_per_proc, CTLFLAG_RW,
	   &max_threads_per_proc, 0, "Limit on threads per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_groups_per_proc, CTLFLAG_RW,
	   &max_groups_per_proc, 0, "Limit on thread groups per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_hits, CTLFLAG_RD,
	   &max_threads_hits, 0, "");
SYSCTL_PROC(_kern_threads, OID_AUTO, virtual_cpu, CTLTYPE_INT | CTLFLAG_RW,
	    nullptr, 0, sysctl_kse_virtual_cpu, "I", "debug virtual cpus");

namespace {
uma_zone_t thread_zone, ksegrp_zone;
struct mtx tid_lock;
struct unrhdr *tid_unrhdr;
// Both lists are guarded by kse_zombie_lock and linked through fields of the dead items
// themselves, so adding to them allocates nothing.
struct thread *zombie_threads;
struct ksegrp *zombie_ksegrps;

// Runs on each allocation, while thread_init runs only when the zone makes a new item. A field set
// by neither keeps its value from the item's last use.
int thread_ctor(void *mem, int, void *, int)
{
	auto td = static_cast<struct thread *>(mem);
	td->td_state = TDS_INACTIVE;
	td->td_oncpu = 255;
	td->td_tid = alloc_unr(tid_unrhdr);
	// The first switch to the thread happens inside a critical section, so it starts out as if it
	// had entered one.
	td->td_critnest = 1;
	EVENTHANDLER_INVOKE(thread_ctor, td);
	return 0;
}

void thread_dtor(void *mem, int, void *)
{
	auto td = static_cast<struct thread *>(mem);
	EVENTHANDLER_INVOKE(thread_dtor, td);
	free_unr(tid_unrhdr, (u_int)td->td_tid);
	sched_newthread(td);
}

// The stack, sleep queue, turnstile and umtx queue made here stay with the item through free and
// reuse, until thread_fini releases them.
int thread_init(void *mem, int, int)
{
	auto td = static_cast<struct thread *>(mem);
	vm_thread_new(td, 0);
	cpu_thread_setup(td);
	td->td_sleepqueue = sleepq_alloc();
	td->td_turnstile = turnstile_alloc();
	td->td_umtxq = umtxq_alloc();
	td->td_dupfd = -1;
	td->td_openfile = nullptr;
	LIST_INIT(&td->td_contested);
	callout_init(&td->td_slpcallout, 1);
	EVENTHANDLER_INVOKE(thread_init, td);
	// The scheduler's part lies right behind the structure, so the item size from
	// sched_sizeof_thread must cover both.
	td->td_kse = (struct kse *)(td + 1);
	sched_newthread(td);
	return 0;
}

void thread_fini(void *mem, int)
{
	auto td = static_cast<struct thread *>(mem);
	EVENTHANDLER_INVOKE(thread_fini, td);
	umtxq_free(td->td_umtxq);
	turnstile_free(td->td_turnstile);
	sleepq_free(td->td_sleepqueue);
	vm_thread_dispose(td);
}

int ksegrp_ctor(void *mem, int size, void *, int)
{
	auto kg = static_cast<struct ksegrp *>(mem);
	memset(mem, 0, (size_t)size);
	kg->kg_sched = (struct kg_sched *)(kg + 1);
	return 0;
}
} // namespace

extern "C" {

int sysctl_kse_virtual_cpu(SYSCTL_HANDLER_ARGS)
{
	// Zero means not set and reads back as the real CPU count: 4 on a machine with 4 CPUs. Writing
	// 0 restores that.
	int error, count = virtual_cpu == 0 ? mp_ncpus : virtual_cpu;

	error = sysctl_handle_int(oidp, &count, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (count < 0)
		return EINVAL;
	virtual_cpu = count;
	return 0;
}

void threadinit(void)
{
	mtx_init(&tid_lock, "TID lock", nullptr, MTX_DEF);
	// Ids run from 100000 to the largest positive int, so the -1 that thr_kill takes for all other
	// threads is never one of them.
	tid_unrhdr = new_unrhdr(100000, 0x7fffffff, &tid_lock);
	mtx_init(&kse_zombie_lock, "kse zombie lock", nullptr, MTX_SPIN);
	thread_zone = uma_zcreate("THREAD", (size_t)sched_sizeof_thread(),
				  thread_ctor, thread_dtor, thread_init,
				  thread_fini, 16 - 1, 0);
	ksegrp_zone = uma_zcreate("KSEGRP", (size_t)sched_sizeof_ksegrp(),
				  ksegrp_ctor, nullptr, nullptr, nullptr,
				  16 - 1, 0);
	kseinit();
}

// Takes only a spin lock, so it serves where sched_lock is held and freeing is not possible, as in
// thread_exit and thread_unthread.
void thread_stash(struct thread *td)
{
	mtx_lock_spin(&kse_zombie_lock);
	td->td_stashnext = zombie_threads;
	zombie_threads = td;
	mtx_unlock_spin(&kse_zombie_lock);
}

void ksegrp_stash(struct ksegrp *kg)
{
	mtx_lock_spin(&kse_zombie_lock);
	*(struct ksegrp **)&kg->kg_ksegrp.tqe_next = zombie_ksegrps;
	zombie_ksegrps = kg;
	mtx_unlock_spin(&kse_zombie_lock);
}

void thread_reap(void)
{
	struct thread *td, *tdn;
	struct ksegrp *kg, *kgn;

	kse_GC();
	if (zombie_threads == nullptr && zombie_ksegrps == nullptr)
		return;
	// The lists are detached under the lock and freed after it is dropped, since freeing must not
	// happen with a spin mutex held. Each link is read before its item goes.
	mtx_lock_spin(&kse_zombie_lock);
	td = zombie_threads;
	kg = zombie_ksegrps;
	zombie_threads = nullptr;
	zombie_ksegrps = nullptr;
	mtx_unlock_spin(&kse_zombie_lock);
	for (; td != nullptr; td = tdn) {
		tdn = td->td_stashnext;
		if (td->td_ucred != nullptr) {
			crfree(td->td_ucred);
			td->td_ucred = nullptr;
		}
		thread_free(td);
	}
	for (; kg != nullptr; kg = kgn) {
		kgn = (struct ksegrp *)kg->kg_ksegrp.tqe_next;
		ksegrp_free(kg);
	}
}

// The remains of a reaped process's threads; the threads themselves stay
// with the zone item.
void thread_wait(struct proc *p)
{
	struct thread *td;

	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		if (td->td_standin != nullptr) {
			if (td->td_standin->td_ucred != nullptr)
				crfree(td->td_standin->td_ucred);
			td->td_standin->td_ucred = nullptr;
			thread_free(td->td_standin);
			td->td_standin = nullptr;
		}
		cpu_thread_clean(td);
		if (td->td_ucred != nullptr) {
			crfree(td->td_ucred);
			td->td_ucred = nullptr;
		}
	}
	thread_reap();
}

struct thread *thread_alloc(void)
{
	thread_reap();
	return (struct thread *)uma_zalloc(thread_zone, M_WAITOK);
}

// Leaves td_ucred alone, so a caller whose thread still holds a credential must drop that
// reference first.
void thread_free(struct thread *td)
{
	cpu_thread_clean(td);
	uma_zfree(thread_zone, td);
}

struct ksegrp *ksegrp_alloc(void)
{
	return (struct ksegrp *)uma_zalloc(ksegrp_zone, M_WAITOK);
}

void ksegrp_free(struct ksegrp *kg)
{
	uma_zfree(ksegrp_zone, kg);
}

void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td)
{
	TAILQ_INIT(&p->p_ksegrps);
	TAILQ_INIT(&p->p_threads);
	TAILQ_INIT(&p->p_suspended);
	p->p_numksegrps = 0;
	p->p_numthreads = 0;
	ksegrp_link(kg, p);
	thread_link(td, kg);
}

// Resets the group's lists and counts, so it is for an empty group only and must come before its
// first thread_link.
void ksegrp_link(struct ksegrp *kg, struct proc *p)
{
	TAILQ_INIT(&kg->kg_threads);
	TAILQ_INIT(&kg->kg_runq);
	TAILQ_INIT(&kg->kg_upcalls);
	kg->kg_proc = p;
	kg->kg_numthreads = 0;
	kg->kg_numupcalls = 0;
	p->p_numksegrps++;
	TAILQ_INSERT_HEAD(&p->p_ksegrps, kg, kg_ksegrp);
}

void ksegrp_unlink(struct ksegrp *kg)
{
	struct proc *p = kg->kg_proc;

	TAILQ_REMOVE(&p->p_ksegrps, kg, kg_ksegrp);
	p->p_numksegrps--;
	// The next process-scope thread then makes a new group instead of joining this dying one.
	if (p->p_procscopegrp == kg)
		p->p_procscopegrp = nullptr;
}

// Thread 0's sleep callout is set up with its sleep queue
// (init_sleepqueues); the others' by the zone's init hook.
void thread_link(struct thread *td, struct ksegrp *kg)
{
	struct proc *p = kg->kg_proc;
	td->td_state = TDS_INACTIVE;
	td->td_proc = p;
	td->td_ksegrp = kg;
	td->td_flags = 0;
	td->td_pflags = 0;
	td->td_inhibitors = 0;
	TAILQ_INSERT_HEAD(&p->p_threads, td, td_plist);
	TAILQ_INSERT_HEAD(&kg->kg_threads, td, td_kglist);
	p->p_numthreads++;
	kg->kg_numthreads++;
}

void thread_unlink(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;

	TAILQ_REMOVE(&p->p_threads, td, td_plist);
	p->p_numthreads--;
	TAILQ_REMOVE(&kg->kg_threads, td, td_kglist);
	kg->kg_numthreads--;
}

// The process goes back to one thread.
void thread_unthread(struct thread *td)
{
	struct proc *p = td->td_proc;

	mtx_assert(&sched_lock, MA_OWNED);
	upcall_remove(td);
	p->p_flag &= ~(P_SA | P_HADTHREADS);
	td->td_mailbox = nullptr;
	td->td_ksegrp->kg_completed = nullptr;
	td->td_ksegrp->kg_upquantum = 0;
	td->td_pflags &= ~(TDP_SA | TDP_CAN_UNBIND);
	if (td->td_standin != nullptr) {
		thread_stash(td->td_standin);
		td->td_standin = nullptr;
	}
	sched_set_concurrency(td->td_ksegrp, 1);
}

// The end of the current thread, with the process locked and sched_lock
// held. The last thread of a process stays with the zone item; any other
// leaves through the per-CPU dead-thread slot, which the next thread to
// run empties.
void thread_exit(void)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct bintime now, run;

	mtx_assert(&sched_lock, MA_OWNED);
	if (td->td_standin != nullptr) {
		thread_stash(td->td_standin);
		td->td_standin = nullptr;
	}
	cpu_thread_exit(td);
	sched_thread_exit(td);

	binuptime(&now);
	// The time since the last switch is charged to the process: switchtime 10.0 and now 10.3 add
	// 0.3. Moving switchtime to now keeps the next thread from being charged for the same stretch.
	run = now;
	bintime_sub(&run, PCPU_PTR(switchtime));
	bintime_add(&p->p_runtime, &run);
	PCPU_SET(switchtime, now);
	PCPU_SET(switchticks, ticks);
	PCPU_PTR(cnt)->v_swtch++;
	if (&update_exec_reason != nullptr)
		update_exec_reason(td);

	// The last thread hands the children's totals to the parent's reap.
	if (p->p_numthreads == 1 && p->p_ru != nullptr)
		ruadd(p->p_ru, &p->p_rux, &p->p_stats->p_cru, &p->p_crux);

	if (p->p_flag & P_HADTHREADS) {
		if (p->p_numthreads <= 1)
			panic("thread_exit: Last thread exiting on its own");
		thread_unlink(td);
		upcall_remove(td);
		// The handlers may need ordinary mutexes, which cannot be taken under a spin lock. The
		// process lock stays held, so they must not sleep or take it again.
		mtx_unlock_spin(&sched_lock);
		EVENTHANDLER_INVOKE(process_thread_exit, td);
		mtx_lock_spin(&sched_lock);
		sched_exit_thread(TAILQ_FIRST(&p->p_threads), td);
		// Unlinked now: the single-threading thread goes on once every
		// thread left, itself included, is parked.
		if (P_SHOULDSTOP(p) == P_STOPPED_SINGLE &&
		    p->p_numthreads == p->p_suspcount &&
		    p->p_singlethread != nullptr)
			thread_unsuspend_one(p->p_singlethread);
		// The last thread out takes its group along, stashed because sched_lock is held.
		if (kg->kg_numthreads == 0) {
			sched_exit_ksegrp(TAILQ_FIRST(&p->p_ksegrps), td);
			sched_set_concurrency(kg, 0);
			ksegrp_unlink(kg);
			ksegrp_stash(kg);
		}
		PROC_UNLOCK(p);
		td->td_ksegrp = nullptr;
		PCPU_SET(deadthread, td);
	} else {
		PROC_UNLOCK(p);
	}
	td->td_state = TDS_INACTIVE;
	// No mi_switch on this way out: its routing-socket request must not
	// pass to the next thread.
	PCPU_SET(rts_req, nullptr);
	cpu_throw(td, choosethread());
}

// ---- Suspension ----------------------------------------------------------

void thread_suspend_one(struct thread *td)
{
	struct proc *p = td->td_proc;

	mtx_assert(&sched_lock, MA_OWNED);
	// Only counts and queues the thread; one that suspends itself must still call mi_switch. The
	// queue is linked through td_runq, so a suspended thread cannot be on a run queue as well.
	p->p_suspcount++;
	TD_SET_SUSPENDED(td);
	TAILQ_INSERT_TAIL(&p->p_suspended, td, td_runq);
}

void thread_unsuspend_one(struct thread *td)
{
	struct proc *p = td->td_proc;

	mtx_assert(&sched_lock, MA_OWNED);
	TAILQ_REMOVE(&p->p_suspended, td, td_runq);
	TD_CLR_SUSPENDED(td);
	p->p_suspcount--;
	setrunnable(td);
}

void thread_unsuspend(struct proc *p)
{
	struct thread *td;

	mtx_assert(&sched_lock, MA_OWNED);
	if (!P_SHOULDSTOP(p)) {
		while ((td = TAILQ_FIRST(&p->p_suspended)) != nullptr)
			thread_unsuspend_one(td);
	} else if (P_SHOULDSTOP(p) == P_STOPPED_SINGLE &&
		   p->p_numthreads == p->p_suspcount &&
		   p->p_singlethread != nullptr) {
		// The single-threading thread parked itself: all the others
		// are stopped now.
		thread_unsuspend_one(p->p_singlethread);
	}
}

// A stop for a signal is complete when the last thread parks: the parent
// hears of it, by its wait and by SIGCHLD unless it asked not to.
void thread_stopped(struct proc *p)
{
	// The calling thread is about to park or exit, so it counts as stopped already: with 3 threads
	// and 2 suspended, 3 == 2 + 1 completes the stop. The call must therefore come before the
	// caller adds itself to p_suspcount.
	int n = (curthread->td_proc == p) ? 1 : 0;
	struct proc *pp = p->p_pptr;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&sched_lock, MA_OWNED);
	if ((p->p_flag & P_STOPPED_SIG) && p->p_numthreads == p->p_suspcount + n &&
	    pp != nullptr) {
		// Taking the parent's lock may block, so sched_lock is dropped for it. The process lock
		// stays held, but callers must not rely on what they read under sched_lock before the
		// call.
		mtx_unlock_spin(&sched_lock);
		p->p_flag &= ~P_WAITED;
		PROC_LOCK(pp);
		pp->p_flag |= P_STATCHILD;
		wakeup(pp);
		if (pp->p_sigacts != nullptr &&
		    (pp->p_sigacts->ps_flag & PS_NOCLDSTOP) == 0)
			psignal(pp, SIGCHLD);
		PROC_UNLOCK(pp);
		mtx_lock_spin(&sched_lock);
	}
}

// 0 carries on; 4 or -1 make the caller return; an exiting process's
// other threads do not come back.
int thread_suspend_check(int return_instead)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	// A thread resumed from one stop may find another in force, so the tests start over after each
	// wakeup.
	for (;;) {
		if (!P_SHOULDSTOP(p) &&
		    (!(p->p_flag & P_TRACED) || !(td->td_flags & TDF_DBSUSPEND)))
			return 0;
		if (P_SHOULDSTOP(p) == P_STOPPED_SINGLE && p->p_singlethread == td)
			return 0;
		if (return_instead) {
			if (p->p_flag & P_SINGLE_EXIT)
				return EINTR;
			if ((p->p_flag & P_SINGLE_BOUNDARY) &&
			    P_SHOULDSTOP(p) == P_STOPPED_SINGLE)
				return ERESTART;
		}
		mtx_lock_spin(&sched_lock);
		thread_stopped(p);
		if ((p->p_flag & P_SINGLE_EXIT) && p->p_singlethread != td)
			thread_exit();
		thread_suspend_one(td);
		// Only a caller that passed 0 counts as parked at the user boundary, which is what
		// SINGLE_BOUNDARY waits for.
		if (!return_instead) {
			p->p_boundary_count++;
			td->td_flags |= TDF_BOUNDARY;
		}
		if (P_SHOULDSTOP(p) == P_STOPPED_SINGLE &&
		    p->p_numthreads == p->p_suspcount &&
		    p->p_singlethread != nullptr)
			thread_unsuspend_one(p->p_singlethread);
		PROC_UNLOCK(p);
		mi_switch(SW_INVOL, nullptr);
		if (!return_instead) {
			p->p_boundary_count--;
			td->td_flags &= ~TDF_BOUNDARY;
		}
		mtx_unlock_spin(&sched_lock);
		PROC_LOCK(p);
	}
}

int thread_sleep_check(struct thread *td)
{
	struct proc *p = td->td_proc;

	// A nonzero result is the error for the sleep to end with. The single-threading thread is
	// exempt from the first two, or its own sleeps would fail.
	mtx_assert(&sched_lock, MA_OWNED);
	if (p->p_flag & P_HADTHREADS) {
		if (p->p_singlethread != td) {
			if (p->p_flag & P_SINGLE_EXIT)
				return EINTR;
			if (p->p_flag & P_SINGLE_BOUNDARY)
				return ERESTART;
		}
		if (td->td_flags & TDF_INTERRUPT)
			return td->td_intrval;
	}
	return 0;
}

namespace {
// The caller itself is the 1 that thread_single waits for. With 4 threads, 2 suspended and 1 of
// those at the boundary, exit mode gives 4, boundary mode 3 and a plain stop 2.
int single_remaining(struct proc *p, int mode)
{
	if (mode == SINGLE_EXIT)
		return p->p_numthreads;
	if (mode == SINGLE_BOUNDARY)
		return p->p_numthreads - p->p_boundary_count;
	return p->p_numthreads - p->p_suspcount;
}
} // namespace

// The caller makes every other thread stop (mode 0), stop at the user
// boundary (mode 2) or exit (mode 1); 1 when another thread already
// single-threads the process.
int thread_single(int mode)
{
	struct thread *td = curthread, *td2;
	struct proc *p = td->td_proc;
	int remaining;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	if ((p->p_flag & P_HADTHREADS) == 0)
		return 0;
	if (p->p_singlethread != nullptr && p->p_singlethread != td)
		return 1;
	if (mode == SINGLE_EXIT) {
		p->p_flag |= P_SINGLE_EXIT;
		p->p_flag &= ~P_SINGLE_BOUNDARY;
	} else {
		p->p_flag &= ~P_SINGLE_EXIT;
		if (mode == SINGLE_BOUNDARY)
			p->p_flag |= P_SINGLE_BOUNDARY;
		else
			p->p_flag &= ~P_SINGLE_BOUNDARY;
	}
	p->p_flag |= P_STOPPED_SINGLE;
	mtx_lock_spin(&sched_lock);
	p->p_singlethread = td;
	remaining = single_remaining(p, mode);
	while (remaining != 1) {
		if (P_SHOULDSTOP(p) != P_STOPPED_SINGLE)
			goto stopme;
		FOREACH_THREAD_IN_PROC(p, td2) {
			if (td2 == td)
				continue;
			// A running thread meets this on its next return to user mode, so only inhibited ones
			// need the handling below.
			td2->td_flags |= TDF_ASTPENDING;
			if (!TD_IS_INHIBITED(td2))
				continue;
			switch (mode) {
			case SINGLE_EXIT:
				td->td_flags &= ~TDF_DBSUSPEND;
				// A suspended thread has to run again before it can exit. Sleeps not marked
				// TDF_SINTR are left to end on their own.
				if (TD_IS_SUSPENDED(td2))
					thread_unsuspend_one(td2);
				if (TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR))
					sleepq_abort(td2, EINTR);
				break;
			case SINGLE_BOUNDARY:
				// Threads parked at the boundary are already where they should be; those suspended
				// elsewhere in the kernel must run on until they reach it.
				if (TD_IS_SUSPENDED(td2) &&
				    !(td2->td_flags & TDF_BOUNDARY))
					thread_unsuspend_one(td2);
				if (TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR))
					sleepq_abort(td2, ERESTART);
				break;
			default:
				// An interruptible sleeper is counted as stopped without waking it: with 3 threads
				// and both others asleep, remaining falls from 3 to 1 and the caller need not
				// park.
				if (!TD_IS_SUSPENDED(td2) &&
				    (td2->td_flags & TDF_SINTR) &&
				    (TD_IS_SLEEPING(td2) || TD_IS_SWAPPED(td2)))
					thread_suspend_one(td2);
				break;
			}
		}
		remaining = single_remaining(p, mode);
		if (remaining == 1)
			break;
	stopme:
		thread_stopped(p);
		// The caller suspends itself too, and the last thread to stop sees equal counts and
		// resumes it. In a plain stop of 3 threads p_suspcount reaches 3, drops to 2 on that
		// wakeup, and remaining is 1.
		thread_suspend_one(td);
		PROC_UNLOCK(p);
		mi_switch(SW_VOL, nullptr);
		// PROC_LOCK may block, so it cannot be taken under sched_lock. The counts can change in
		// the gap and are read again.
		mtx_unlock_spin(&sched_lock);
		PROC_LOCK(p);
		mtx_lock_spin(&sched_lock);
		remaining = single_remaining(p, mode);
	}
	// Only exit mode is finished here. In the others the flags and p_singlethread stay set until
	// thread_single_end.
	if (mode == SINGLE_EXIT) {
		p->p_singlethread = nullptr;
		p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT);
		thread_unthread(td);
	}
	mtx_unlock_spin(&sched_lock);
	return 0;
}

void thread_single_end(void)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
	mtx_lock_spin(&sched_lock);
	p->p_singlethread = nullptr;
	// While P_HADTHREADS is set, create_thread does not fall back on the caller's group, so the
	// next process-scope thread gets a new one.
	p->p_procscopegrp = nullptr;
	// If another stop, such as one for a signal, is still in force, the threads stay suspended.
	if (p->p_numthreads != 1 && !P_SHOULDSTOP(p)) {
		while ((td = TAILQ_FIRST(&p->p_suspended)) != nullptr)
			thread_unsuspend_one(td);
	}
	mtx_unlock_spin(&sched_lock);
}

} // extern "C"
