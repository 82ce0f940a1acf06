// Many-to-many threading. A process hands the kernel upcall points (an
// entry function, a stack and a mailbox); each kernel thread that runs
// user-level threads carries an upcall. When such a thread blocks, a
// spare thread takes the upcall over and calls the user scheduler, so it
// can run another user thread; the blocked one, once its call is done,
// saves its user context into its thread mailbox and queues the mailbox
// for the next upcall to hand over.

#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/kse.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/smp.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"

extern "C" {
extern int max_threads_per_proc, max_groups_per_proc, max_threads_hits;
extern int virtual_cpu;
extern struct mtx kse_zombie_lock;
int ptrace_clear_single_step(struct thread *td);
int ptrace_single_step(struct thread *td);
}

namespace {
// Set once by kseinit. upcall_alloc and upcall_free draw on it.
uma_zone_t upcall_zone;
// Upcalls unlinked from their group but not yet freed, guarded by kse_zombie_lock. Unlinking
// happens under sched_lock, a spin lock, where memory can't be given back to the zone.
TAILQ_HEAD(, upcall) zombie_upcalls = TAILQ_HEAD_INITIALIZER(zombie_upcalls);

// The handlers cast their raw argument block to these structs, so the fields must stay in the
// order and number in which user code passes the arguments.
struct kse_wakeup_args {
	struct kse_mailbox *mbx;
};
struct kse_create_args {
	struct kse_mailbox *mbx;
	int newgroup;
};
struct kse_thr_interrupt_args {
	struct kse_thr_mailbox *tmbx;
	int cmd;
	long data;
};
struct kse_release_args {
	struct timespec *timeout;
};
struct kse_switchin_args {
	struct kse_thr_mailbox *tmbx;
	int flags;
};

// Blocks every signal except those that can't be masked, so that a thread serving the user
// scheduler isn't picked for ordinary signals.
#define SIG_SA_KEEP(set)                                                       \
	do {                                                                   \
		SIGFILLSET(set);                                               \
		SIG_CANTMASK(set);                                             \
	} while (0)

// A nonzero virtual_cpu overrides the real count. With virtual_cpu 4 on a 2-CPU machine a group
// may have 4 upcalls.
int kse_ncpus(void)
{
	return virtual_cpu != 0 ? virtual_cpu : mp_ncpus;
}

// A fault on the scheduler's memory: nothing can be reported back.
void kse_fault(struct proc *p, int sig)
{
	PROC_LOCK(p);
	psignal(p, sig);
	PROC_UNLOCK(p);
}

void kse_fatal(struct thread *td, int sig) __dead2;
// The process lock is taken and not released here because sigexit needs it held and doesn't
// return.
void kse_fatal(struct thread *td, int sig)
{
	PROC_LOCK(td->td_proc);
	sigexit(td, sig);
}

int write_timeofday(struct upcall *ku)
{
	struct timespec ts;

	nanotime(&ts);
	return copyout(&ts, &ku->ku_mailbox->km_timeofday, sizeof(ts));
}

// Process lock held; every group's upcalls.
struct upcall *upcall_by_mailbox(struct proc *p, struct kse_mailbox *mbx)
{
	struct ksegrp *kg;
	struct upcall *ku;

	FOREACH_KSEGRP_IN_PROC(p, kg) {
		TAILQ_FOREACH(ku, &kg->kg_upcalls, ku_link) {
			// Compares user addresses only. The mailbox itself isn't read, so this can't fault
			// under the process lock.
			if (ku->ku_mailbox == mbx)
				return ku;
		}
	}
	return nullptr;
}

// Process lock held.
struct thread *thread_by_mailbox(struct proc *p, struct kse_thr_mailbox *tmbx)
{
	struct thread *td;

	FOREACH_THREAD_IN_PROC(p, td) {
		// A thread under the upcall model has td_mailbox set only while its user thread is inside
		// the kernel, since thread_userret clears it. One running in user mode is therefore not
		// found. Bound threads keep theirs.
		if (td->td_mailbox == tmbx)
			return td;
	}
	return nullptr;
}

// Hands the group's completed list to the scheduler: the head is cleared
// only if no thread queued another mailbox meanwhile.
int thread_link_mboxes(struct ksegrp *kg, struct upcall *ku)
{
	struct proc *p = kg->kg_proc;

	// The store to user memory may fault and sleep, so it is done without the process lock and the
	// head is checked afterwards. Say A is stored and another thread then pushes B: the heads
	// differ, the loop stores B, and A is still reached through B's tm_next.
	for (;;) {
		struct kse_thr_mailbox *head = kg->kg_completed;
		if (suword(&ku->ku_mailbox->km_completed, (long)(uintptr_t)head) != 0)
			return EFAULT;
		PROC_LOCK(p);
		if (head == kg->kg_completed) {
			kg->kg_completed = nullptr;
			PROC_UNLOCK(p);
			return 0;
		}
		PROC_UNLOCK(p);
	}
}

// Process lock held.
void wake_idlers(struct ksegrp *kg)
{
	// kg_upsleeps counts the threads asleep in kse_release on this same address, so with none
	// there the wakeup is skipped.
	if (kg->kg_upsleeps != 0)
		wakeup(&kg->kg_completed);
}

// Sleeps while the process has more threads than the limit allows,
// unless its upcalls alone reach the limit.
void thread_limit_wait(struct proc *p)
{
	struct ksegrp *kg;

	// An unlocked first look keeps the common case cheap. The loop tests again under the lock.
	if (p->p_numthreads <= max_threads_per_proc)
		return;
	PROC_LOCK(p);
	while (p->p_numthreads > max_threads_per_proc) {
		// A group without upcalls counts as one thread. With a limit of 10 and groups of 4, 0 and
		// 6 upcalls the sum is 4 + 1 + 6 = 11, so waiting could not bring the process under the
		// limit and the loop ends.
		int upcalls = 0;
		mtx_lock_spin(&sched_lock);
		FOREACH_KSEGRP_IN_PROC(p, kg)
			upcalls += kg->kg_numupcalls == 0 ? 1 : kg->kg_numupcalls;
		mtx_unlock_spin(&sched_lock);
		if (upcalls >= max_threads_per_proc)
			break;
		// Counts rounds of waiting, not threads: one thread held back for half a second adds about
		// five.
		max_threads_hits++;
		// Only a timeout, a tenth of a second, leads to another round. A wakeup or a signal ends
		// the wait even if the count is still too high.
		if (msleep(&p->p_numthreads, &p->p_mtx, PPAUSE | PCATCH,
			   "maxthreads", hz / 10) != EWOULDBLOCK)
			break;
	}
	PROC_UNLOCK(p);
}

// The upcall itself: the thread enters the scheduler with its mailbox.
int make_upcall(struct thread *td, struct upcall *ku)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	int error = 0;

	// The request flag is cleared before the completed list is handed over, so a request made
	// during the upcall stays set and leads to another one. sched_lock is needed because other
	// threads set bits in ku_flags under it.
	td->td_pflags &= ~TDP_UPCALLING;
	mtx_lock_spin(&sched_lock);
	ku->ku_flags &= ~KUF_DOUPCALL;
	mtx_unlock_spin(&sched_lock);
	kg->kg_nextupcall = ticks + kg->kg_upquantum;
	// With KMF_NOUPCALL the registers stay as they are and the thread returns to where it was, but
	// the completed list and the time are still delivered.
	if ((ku->ku_mflags & KMF_NOUPCALL) == 0) {
		cpu_set_upcall_kse(td, (void (*)(void *))ku->ku_func,
				   ku->ku_mailbox, &ku->ku_stack);
		if (p->p_flag & P_TRACED)
			(void)ptrace_clear_single_step(td);
		error = suword32(&ku->ku_mailbox->km_lwp, td->td_tid);
		// A null km_curthread means the scheduler itself is running. thread_user_enter then sets
		// no mailbox, and a sleep in the scheduler's own calls doesn't give the upcall away.
		if (error == 0)
			error = suword(&ku->ku_mailbox->km_curthread, 0);
	}
	if (error == 0 && (ku->ku_mflags & KMF_NOCOMPLETED) == 0)
		error = thread_link_mboxes(kg, ku);
	if (error == 0)
		error = write_timeofday(ku);
	return error;
}

// The ticks the clock counted for the user thread go into its mailbox.
int add_mailbox_ticks(struct thread *td)
{
	struct kse_thr_mailbox *tmbx = td->td_mailbox;
	u_int uticks = td->td_uuticks, sticks = td->td_usticks;

	// The counters are reset before the stores, so ticks are not added twice. If a store faults
	// they are lost, and the caller raises SIGSEGV.
	td->td_uuticks = td->td_usticks = 0;
	if (uticks != 0 &&
	    suword32(&tmbx->tm_uticks, (int32_t)(fuword32(&tmbx->tm_uticks) + uticks)) != 0)
		return EFAULT;
	if (sticks != 0 &&
	    suword32(&tmbx->tm_sticks, (int32_t)(fuword32(&tmbx->tm_sticks) + sticks)) != 0)
		return EFAULT;
	return 0;
}

// A finished user thread without an upcall: its context goes to the
// completed list and the kernel thread ends.
void finish_user_thread(struct thread *td) __dead2;
void finish_user_thread(struct thread *td)
{
	// Reached from thread_userret when thread_switchout gave this thread's upcall to a spare while
	// it slept. The context must be on the completed list before idlers are woken, or they would
	// find nothing to hand over. Both locks stay held into thread_exit, which doesn't return.
	struct proc *p = td->td_proc;

	(void)thread_export_context(td, 1);
	PROC_LOCK(p);
	wake_idlers(td->td_ksegrp);
	mtx_lock_spin(&sched_lock);
	thread_stopped(p);
	thread_exit();
}

// The caller holds sched_lock, which guards both the list and ku_flags.
void upcall_flag_all(struct ksegrp *kg)
{
	struct upcall *ku;

	TAILQ_FOREACH(ku, &kg->kg_upcalls, ku_link)
		ku->ku_flags |= KUF_DOUPCALL;
}
} // namespace

extern "C" {

void kseinit(void)
{
	// The alignment argument is a mask: 16 - 1 asks for 16-byte boundaries.
	upcall_zone = uma_zcreate("UPCALL", sizeof(struct upcall), nullptr,
				  nullptr, nullptr, nullptr, 16 - 1, 0);
}

// May sleep, so it must be called before any spin lock is taken, as kse_create does. The zeroed
// memory gives a new upcall no owner and no flags.
struct upcall *upcall_alloc(void)
{
	return (struct upcall *)uma_zalloc(upcall_zone, M_WAITOK | M_ZERO);
}

void upcall_free(struct upcall *ku)
{
	uma_zfree(upcall_zone, ku);
}

// kg_numupcalls has to match the length of the list, as kse_create checks its limit against the
// count alone. Only upcall_link and upcall_unlink change the two, together.
void upcall_link(struct upcall *ku, struct ksegrp *kg)
{
	mtx_assert(&sched_lock, MA_OWNED);
	TAILQ_INSERT_TAIL(&kg->kg_upcalls, ku, ku_link);
	ku->ku_ksegrp = kg;
	kg->kg_numupcalls++;
}

void upcall_stash(struct upcall *ku)
{
	mtx_lock_spin(&kse_zombie_lock);
	TAILQ_INSERT_HEAD(&zombie_upcalls, ku, ku_link);
	mtx_unlock_spin(&kse_zombie_lock);
}

// The zombie list uses the same ku_link, so the upcall must leave its group's list before it is
// stashed.
void upcall_unlink(struct upcall *ku)
{
	struct ksegrp *kg = ku->ku_ksegrp;

	mtx_assert(&sched_lock, MA_OWNED);
	TAILQ_REMOVE(&kg->kg_upcalls, ku, ku_link);
	kg->kg_numupcalls--;
	upcall_stash(ku);
}

void upcall_remove(struct thread *td)
{
	struct upcall *ku = td->td_upcall;

	mtx_assert(&sched_lock, MA_OWNED);
	if (ku == nullptr)
		return;
	// Owner and thread point at each other. Both links are cut before the upcall can reach the
	// zombie list, where kse_GC may free it.
	ku->ku_owner = nullptr;
	td->td_upcall = nullptr;
	upcall_unlink(ku);
}

// From thread reaping, never with sched_lock held.
void kse_GC(void)
{
	struct upcall *ku, *next;
	TAILQ_HEAD(, upcall) dead = TAILQ_HEAD_INITIALIZER(dead);

	// Unlocked, so an upcall stashed at this moment may be missed. It stays on the list for the
	// next call.
	if (TAILQ_EMPTY(&zombie_upcalls))
		return;
	mtx_lock_spin(&kse_zombie_lock);
	// Everything moves to a private list first, so that the zone is called with the spin lock
	// released.
	while ((ku = TAILQ_FIRST(&zombie_upcalls)) != nullptr) {
		TAILQ_REMOVE(&zombie_upcalls, ku, ku_link);
		TAILQ_INSERT_HEAD(&dead, ku, ku_link);
	}
	mtx_unlock_spin(&kse_zombie_lock);
	TAILQ_FOREACH_SAFE(ku, &dead, ku_link, next)
		upcall_free(ku);
}

// A spare thread for the caller, ready to take its upcall over.
void thread_alloc_spare(struct thread *td)
{
	struct thread *spare;

	// Calling this with a spare in place does nothing, so callers ask for one whenever they may
	// soon need it. The spare has to exist beforehand because thread_switchout uses it under
	// sched_lock, where nothing can be allocated.
	if (td->td_standin != nullptr)
		return;
	spare = thread_alloc();
	memset(&spare->td_startzero, 0,
	       offsetof(struct thread, td_endzero) - offsetof(struct thread, td_startzero));
	spare->td_proc = td->td_proc;
	// The spare holds its own reference to the credentials, as it can outlive the caller's use of
	// them.
	spare->td_ucred = crhold(td->td_ucred);
	td->td_standin = spare;
}

struct thread *thread_schedule_upcall(struct thread *td, struct upcall *ku)
{
	// Uses up the spare that thread_alloc_spare made and returns it bound to ku but not queued.
	// The caller must run it or put it on a run queue.
	struct thread *td2 = td->td_standin;

	mtx_assert(&sched_lock, MA_OWNED);
	if (td2 == nullptr)
		panic("no reserve thread when scheduling an upcall");
	td->td_standin = nullptr;
	td2->td_base_pri = td->td_base_pri;
	td2->td_priority = td->td_priority;
	// The group comes from the upcall, not from td: for kse_create with a new group the two
	// differ.
	thread_link(td2, ku->ku_ksegrp);
	cpu_set_upcall(td2, td);
	ku->ku_owner = td2;
	td2->td_upcall = ku;
	td2->td_flags = 0;
	// TDP_UPCALLING makes thread_userret call make_upcall when the new thread first heads for user
	// mode.
	td2->td_pflags = TDP_SA | TDP_UPCALLING;
	td2->td_state = TDS_CAN_RUN;
	td2->td_inhibitors = 0;
	SIG_SA_KEEP(td2->td_sigmask);
	sched_fork_thread(td, td2);
	return td2;
}

struct thread *thread_switchout(struct thread *td, int flags,
				struct thread *nextthread)
{
	struct proc *p = td->td_proc;

	mtx_assert(&sched_lock, MA_OWNED);
	// The upcall can move only while a user thread is inside the kernel and a spare is ready.
	// Otherwise the switch goes on as planned.
	if ((td->td_pflags & TDP_CAN_UNBIND) == 0 || td->td_upcall == nullptr ||
	    td->td_standin == nullptr)
		return nextthread;
	// Only a thread going to sleep, or suspended while its process isn't stopping, gives its
	// upcall up. A thread that is merely preempted can go on soon and keeps it.
	if (!TD_ON_SLEEPQ(td) && !(TD_IS_SUSPENDED(td) && !P_SHOULDSTOP(p)))
		return nextthread;
	struct upcall *ku = td->td_upcall;
	// From here td has a mailbox but no upcall, the state in which thread_userret sends it to
	// finish_user_thread.
	td->td_pflags &= ~TDP_CAN_UNBIND;
	ku->ku_owner = nullptr;
	td->td_upcall = nullptr;
	struct thread *td2 = thread_schedule_upcall(td, ku);
	// A preemption or an already chosen successor must not be overridden, so the new thread is
	// queued. Otherwise it is returned to run at once in place of the sleeper.
	if ((flags & SW_INVOL) || nextthread != nullptr) {
		setrunqueue(td2, SRQ_YIELDING);
		return nextthread;
	}
	return td2;
}

void thread_user_enter(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct upcall *ku;
	struct kse_thr_mailbox *tmbx;

	if (P_SHOULDSTOP(p)) {
		PROC_LOCK(p);
		(void)thread_suspend_check(0);
		PROC_UNLOCK(p);
	}
	if ((td->td_pflags & TDP_SA) == 0 || (ku = td->td_upcall) == nullptr)
		return;
	// Made at kernel entry, since a later sleep has no chance to allocate it.
	thread_alloc_spare(td);
	// A failed read gives -1, which has every flag bit set, KMF_NOUPCALL included. The test below
	// then returns without a mailbox. The read of tm_flags works the same way.
	ku->ku_mflags = (uint32_t)fuword32(&ku->ku_mailbox->km_flags);
	tmbx = (struct kse_thr_mailbox *)fuword(&ku->ku_mailbox->km_curthread);
	td->td_mailbox = nullptr;
	if (tmbx == nullptr || tmbx == (void *)-1L || (ku->ku_mflags & KMF_NOUPCALL))
		return;
	if (fuword32(&tmbx->tm_flags) & TMF_NOUPCALL)
		return;
	td->td_mailbox = tmbx;
	// From this point until thread_userret clears the flag, any sleep may hand the upcall to the
	// spare.
	td->td_pflags |= TDP_CAN_UNBIND;
	if ((p->p_flag & P_TRACED) && (fuword32(&tmbx->tm_dflags) & TMDF_SUSPEND)) {
		mtx_lock_spin(&sched_lock);
		// Reading tm_dflags may fault and sleep with TDP_CAN_UNBIND already set, so the upcall may
		// have gone to another thread by now.
		if (td->td_upcall != nullptr)
			ku->ku_flags |= KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
	}
}

void thread_userret(struct thread *td, struct trapframe *)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct upcall *ku = td->td_upcall;
	int error = 0;

	// Bound threads leave here, so their td_mailbox survives the return to user mode.
	if ((td->td_pflags & TDP_SA) == 0)
		return;
	if (td->td_mailbox != nullptr)
		error = add_mailbox_ticks(td);
	if (error == 0 && (td->td_pflags & TDP_CAN_UNBIND) && ku != nullptr) {
		// Back from running a user thread: straight back to it unless
		// there is something to report.
		td->td_pflags &= ~TDP_CAN_UNBIND;
		// The signed difference keeps working when ticks wraps. With kg_nextupcall at 1000, ticks
		// 995 gives -5 and the thread goes straight back; at 1000 it gives 0 and the scheduler is
		// called. A quantum of zero means an upcall on each such return.
		if ((td->td_flags & TDF_NEEDSIGCHK) == 0 && kg->kg_completed == nullptr &&
		    (ku->ku_flags & KUF_DOUPCALL) == 0 && kg->kg_upquantum != 0 &&
		    ticks - kg->kg_nextupcall < 0) {
			error = write_timeofday(ku);
			goto out;
		}
		(void)thread_export_context(td, 0);
		// The user context now sits on the completed list, so this thread has nothing to return to
		// and must enter the scheduler.
		td->td_pflags |= TDP_UPCALLING;
	} else if (error == 0 && ku == nullptr) {
		// The upcall was given away during a sleep. finish_user_thread doesn't return.
		if (td->td_mailbox != nullptr)
			finish_user_thread(td);
		goto out;
	}
	if (error != 0)
		goto out;
	thread_limit_wait(p);
	if ((td->td_pflags & TDP_UPCALLING) == 0) {
		if (td->td_mailbox != nullptr)
			error = write_timeofday(ku);
		thread_alloc_spare(td);
	} else {
		error = make_upcall(td, ku);
	}
out:
	if (error != 0)
		kse_fault(p, SIGSEGV);
	// The flags and the mailbox hold for one trip through the kernel. thread_user_enter reads them
	// afresh.
	if (ku != nullptr)
		ku->ku_mflags = 0;
	td->td_mailbox = nullptr;
	td->td_usticks = 0;
}

int thread_export_context(struct thread *td, int willexit)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct kse_thr_mailbox *tmbx = td->td_mailbox;
	struct __mcontext mc;
	int sig;

	PROC_LOCK(p);
	// Pending signals are taken before the context is saved, while td_mailbox is still set:
	// thread_signal_add writes the signal's details into it. Once the mailbox is queued, the
	// scheduler may resume the user thread elsewhere.
	if (td->td_flags & TDF_NEEDSIGCHK) {
		mtx_lock_spin(&sched_lock);
		td->td_flags &= ~TDF_NEEDSIGCHK;
		mtx_unlock_spin(&sched_lock);
		mtx_lock(&p->p_sigacts->ps_mtx);
		while ((sig = cursig(td)) != 0)
			postsig(sig);
		mtx_unlock(&p->p_sigacts->ps_mtx);
	}
	// A thread about to end must not be chosen to take further signals.
	if (willexit)
		SIGFILLSET(td->td_sigmask);
	PROC_UNLOCK(p);

	(void)get_mcontext(td, &mc, 0);
	// A fault here kills the process, because the user thread's only saved state would be lost. A
	// zero tm_lwp says that no kernel thread carries it now.
	if (copyout(&mc, &tmbx->tm_context.uc_mcontext, sizeof(mc)) != 0 ||
	    suword32(&tmbx->tm_lwp, 0) != 0)
		kse_fatal(td, SIGILL);
	// The link is written before the mailbox becomes the head, so the list is whole whenever it is
	// seen. If A was the head and B is pushed meanwhile, the link is rewritten from A to B.
	for (;;) {
		struct kse_thr_mailbox *head = kg->kg_completed;
		if (suword(&tmbx->tm_next, (long)(uintptr_t)head) != 0)
			kse_fatal(td, SIGILL);
		PROC_LOCK(p);
		if (head == kg->kg_completed) {
			kg->kg_completed = tmbx;
			PROC_UNLOCK(p);
			break;
		}
		PROC_UNLOCK(p);
	}
	td->td_mailbox = nullptr;
	return 0;
}

// sched_lock held, from the statistics clock.
void thread_statclock(int user)
{
	struct thread *td = curthread;

	if ((td->td_pflags & TDP_SA) == 0)
		return;
	// The AST brings a thread ticked in user mode through thread_userret, where the quantum is
	// checked. Kernel ticks count only when a mailbox is there to receive them.
	if (user) {
		td->td_flags |= TDF_ASTPENDING;
		td->td_uuticks++;
	} else if (td->td_mailbox != nullptr) {
		td->td_usticks++;
	}
}

// From postsig, process and signal-action locks held.
void thread_signal_add(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct ksiginfo64 si;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	cpu_thread_siginfo(sig, 0, &si);
	// copyout may sleep, so both locks are dropped around it and taken back in the order process,
	// then signal actions, as the caller expects to hold them still. The signal is masked first,
	// so that it isn't picked again before the user scheduler has dealt with this one.
	mtx_unlock(&ps->ps_mtx);
	SIGADDSET(td->td_sigmask, sig);
	PROC_UNLOCK(p);
	// Without a mailbox, or with one that can't be written, the signal can't be reported and the
	// process ends.
	if (td->td_mailbox == nullptr ||
	    copyout(&si, &td->td_mailbox->tm_syncsig, sizeof(si)) != 0) {
		PROC_LOCK(p);
		sigexit(td, SIGSEGV);
	}
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
}

void thread_continued(struct proc *p)
{
	struct ksegrp *kg;
	struct thread *td;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (!(p->p_flag & P_SA) || !(p->p_flag & P_TRACED))
		return;
	FOREACH_KSEGRP_IN_PROC(p, kg) {
		// The first thread stands for its group: if it is bound, the group is passed over.
		td = TAILQ_FIRST(&kg->kg_threads);
		if (td == nullptr || (td->td_pflags & TDP_SA) == 0)
			continue;
		mtx_lock_spin(&sched_lock);
		// The flag reaches threads that are running or about to sleep, the wakeup those already
		// asleep in kse_release.
		upcall_flag_all(kg);
		mtx_unlock_spin(&sched_lock);
		wake_idlers(kg);
	}
}

// ---- System calls ---------------------------------------------------------

int kse_switchin(struct thread *td, void *args)
{
	auto uap = static_cast<struct kse_switchin_args *>(args);
	struct proc *p = td->td_proc;
	struct kse_thr_mailbox tmbx;
	struct upcall *ku = td->td_upcall;
	int error;

	// Only a thread that holds an upcall and isn't running a user thread, in other words the
	// scheduler or a bound thread, may switch.
	if (ku == nullptr || (td->td_pflags & TDP_CAN_UNBIND) || uap->tmbx == nullptr)
		return EINVAL;
	if ((error = copyin(uap->tmbx, &tmbx, sizeof(tmbx))) != 0)
		return error;
	if ((uap->flags & KSE_SWITCHIN_SETTMBX) &&
	    suword(&ku->ku_mailbox->km_curthread, (long)(uintptr_t)uap->tmbx) != 0)
		return EINVAL;
	// This replaces the user registers, which is why success ends in EJUSTRETURN: a normal return
	// value would overwrite the restored ones.
	if ((error = set_mcontext(td, &tmbx.tm_context.uc_mcontext)) != 0)
		return error;
	(void)suword32(&uap->tmbx->tm_lwp, td->td_tid);
	if (uap->flags & KSE_SWITCHIN_SETTMBX) {
		// Puts the thread in the state thread_user_enter would have set up, so the way out treats
		// it as carrying this user thread.
		td->td_mailbox = uap->tmbx;
		td->td_pflags |= TDP_CAN_UNBIND;
	}
	if (p->p_flag & P_TRACED) {
		PROC_LOCK(p);
		// The raised p_lock keeps the process from being swapped out while its single-step state
		// is changed.
		p->p_lock++;
		if (!(p->p_sflag & PS_INMEM))
			faultin(p);
		PROC_UNLOCK(p);
		if (tmbx.tm_dflags & TMDF_SSTEP)
			(void)ptrace_single_step(td);
		else
			(void)ptrace_clear_single_step(td);
		if (tmbx.tm_dflags & TMDF_SUSPEND) {
			mtx_lock_spin(&sched_lock);
			if (td->td_upcall != nullptr)
				td->td_upcall->ku_flags |= KUF_DOUPCALL;
			mtx_unlock_spin(&sched_lock);
		}
		PROC_LOCK(p);
		p->p_lock--;
		PROC_UNLOCK(p);
	}
	return EJUSTRETURN;
}

int kse_thr_interrupt(struct thread *td, void *args)
{
	auto uap = static_cast<struct kse_thr_interrupt_args *>(args);
	struct proc *p = td->td_proc;
	struct thread *td2;
	struct kse_execve_args ea;
	struct image_args iargs;
	int error;

	if (!(p->p_flag & P_SA))
		return EINVAL;
	switch (uap->cmd) {
	case KSE_INTR_INTERRUPT:
	case KSE_INTR_RESTART:
		PROC_LOCK(p);
		if ((td2 = thread_by_mailbox(p, uap->tmbx)) == nullptr) {
			PROC_UNLOCK(p);
			return ESRCH;
		}
		mtx_lock_spin(&sched_lock);
		// The upcall flag makes the target visit its scheduler on the way out instead of resuming
		// the user thread directly.
		td2->td_flags |= TDF_INTERRUPT | TDF_ASTPENDING;
		if ((td2->td_pflags & TDP_CAN_UNBIND) && td2->td_upcall != nullptr)
			td2->td_upcall->ku_flags |= KUF_DOUPCALL;
		// EINTR makes the interrupted call fail, ERESTART has it started again. Only a sleep
		// marked interruptible is cut short.
		td2->td_intrval = uap->cmd == KSE_INTR_INTERRUPT ? EINTR : ERESTART;
		if (TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR))
			sleepq_abort(td2, td2->td_intrval);
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return 0;
	case KSE_INTR_SENDSIG:
		if (uap->data < 0 || uap->data > NSIG_ACT)
			return EINVAL;
		PROC_LOCK(p);
		if ((td2 = thread_by_mailbox(p, uap->tmbx)) == nullptr) {
			PROC_UNLOCK(p);
			return ESRCH;
		}
		// Signal 0 sends nothing and only tells whether the thread was found, as with kill.
		if (uap->data != 0) {
			mtx_lock_spin(&sched_lock);
			td2->td_flags &= ~TDF_INTERRUPT;
			mtx_unlock_spin(&sched_lock);
			tdsignal(td2, (int)uap->data, 1);
		}
		PROC_UNLOCK(p);
		return 0;
	case KSE_INTR_SIGEXIT:
		if (uap->data < 1 || uap->data > NSIG_ACT)
			return EINVAL;
		PROC_LOCK(p);
		// sigexit doesn't return, so control can't run on into the next case.
		sigexit(td, (int)uap->data);
	case KSE_INTR_DBSUSPEND:
		if (td->td_pflags & TDP_SA)
			return EINVAL;
		if (td->td_mailbox == nullptr || td->td_mailbox == (void *)-1)
			return EINVAL;
		PROC_LOCK(p);
		// The user flag has to be read unlocked, so tracing and exit are tested again on each
		// round, also after the thread is resumed. An unreadable flag ends the wait.
		while ((p->p_flag & P_TRACED) && !(p->p_flag & P_SINGLE_EXIT)) {
			PROC_UNLOCK(p);
			int dflags = fuword32(&td->td_mailbox->tm_dflags);
			PROC_LOCK(p);
			if (dflags == -1 || !(dflags & TMDF_SUSPEND))
				break;
			mtx_lock_spin(&sched_lock);
			thread_stopped(p);
			thread_suspend_one(td);
			PROC_UNLOCK(p);
			mi_switch(SW_VOL, nullptr);
			mtx_unlock_spin(&sched_lock);
			PROC_LOCK(p);
		}
		PROC_UNLOCK(p);
		return 0;
	case KSE_INTR_EXECVE:
		if ((error = copyin((void *)uap->data, &ea, sizeof(ea))) != 0)
			return error;
		error = exec_copyin_args(&iargs, ea.path, UIO_USERSPACE, ea.argv, ea.envp);
		if (error == 0)
			error = kern_execve(td, &iargs);
		if (error == 0) {
			PROC_LOCK(p);
			// Only after a successful exec are the caller's pending signals and mask carried into
			// the new image.
			SIGSETOR(td->td_siglist, ea.sigpend);
			td->td_sigmask = ea.sigmask;
			SIG_CANTMASK(td->td_sigmask);
			PROC_UNLOCK(p);
		}
		return error;
	default:
		return EINVAL;
	}
}

int kse_exit(struct thread *td, void *)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct upcall *ku = td->td_upcall, *ku2;
	int error = 0, live = 0;

	if (ku == nullptr || (td->td_pflags & TDP_CAN_UNBIND))
		return EINVAL;
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	TAILQ_FOREACH(ku2, &kg->kg_upcalls, ku_link) {
		if ((ku2->ku_flags & KUF_EXITING) == 0)
			live++;
	}
	// The last live upcall can't leave while other threads remain, as nobody could hand their
	// contexts over. One live upcall with three threads gives EDEADLK; with one thread the exit
	// goes on.
	if (live == 1 && kg->kg_numthreads > 1) {
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return EDEADLK;
	}
	// Marked under the same lock as the count, so two threads leaving at once can't each rely on
	// the other staying.
	ku->ku_flags |= KUF_EXITING;
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);

	// The mailbox is user memory and must be touched with the locks released. The upcall is still
	// linked, so its address remains valid.
	int32_t flags = fuword32(&ku->ku_mailbox->km_flags);
	if (flags == -1 || suword32(&ku->ku_mailbox->km_flags, flags | KMF_DONE) != 0)
		error = EFAULT;
	if (!(td->td_pflags & TDP_SA) && td->td_mailbox != nullptr &&
	    suword32(&td->td_mailbox->tm_lwp, 0) != 0)
		error = EFAULT;
	PROC_LOCK(p);
	if (error != 0)
		psignal(p, SIGSEGV);
	mtx_lock_spin(&sched_lock);
	upcall_remove(td);
	if (p->p_numthreads != 1) {
		thread_stopped(p);
		thread_exit();
		// not reached
	}
	// The last thread: the process leaves the upcall model.
	thread_unthread(td);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	return 0;
}

int kse_release(struct thread *td, void *args)
{
	auto uap = static_cast<struct kse_release_args *>(args);
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct upcall *ku = td->td_upcall;
	struct timespec ts;
	struct __sigset pending;
	int timo = 0, error;

	if (ku == nullptr || (td->td_pflags & TDP_CAN_UNBIND))
		return EINVAL;
	if (uap->timeout != nullptr) {
		if ((error = copyin(uap->timeout, &ts, sizeof(ts))) != 0)
			return error;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000)
			return EINVAL;
		// Nanoseconds are cut to microseconds: 1500 ns becomes 1. Without a timeout timo stays 0
		// and the sleep has no limit.
		struct timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
		timo = tvtohz(&tv);
	}
	if (td->td_pflags & TDP_SA) {
		// The thread won't return to its caller but enters the scheduler afresh through
		// make_upcall.
		td->td_pflags |= TDP_UPCALLING;
	} else {
		// thread_user_enter leaves before loading the flags for a bound thread, so they are read
		// here.
		int32_t flags = fuword32(&ku->ku_mailbox->km_flags);
		if (flags == -1)
			kse_fatal(td, SIGSEGV);
		ku->ku_mflags = (uint32_t)flags;
	}
	PROC_LOCK(p);
	if ((ku->ku_mflags & KMF_WAITSIGEVENT) == 0) {
		// Tested under the process lock, which is held to queue a mailbox and which msleep gives
		// up only once asleep. A completion can't slip in between.
		if ((ku->ku_flags & KUF_DOUPCALL) == 0 &&
		    ((ku->ku_mflags & KMF_NOCOMPLETED) || kg->kg_completed == nullptr)) {
			kg->kg_upsleeps++;
			// Tells kse_wakeup that this thread sleeps, and on which address.
			td->td_kflags |= TDK_KSEREL;
			(void)msleep(&kg->kg_completed, &p->p_mtx, PPAUSE | PCATCH,
				     "kserel", timo);
			td->td_kflags &= ~(TDK_KSEREL | TDK_WAKEUP);
			kg->kg_upsleeps--;
		}
		PROC_UNLOCK(p);
	} else {
		if ((ku->ku_flags & KUF_DOUPCALL) == 0 && !(p->p_flag & P_SIGEVENT)) {
			td->td_kflags |= TDK_KSERELSIG;
			(void)msleep(&p->p_siglist, &p->p_mtx, PPAUSE | PCATCH,
				     "ksesigwait", timo);
			td->td_kflags &= ~(TDK_KSERELSIG | TDK_WAKEUP);
		}
		p->p_flag &= ~P_SIGEVENT;
		// Copied under the lock, because copyout may sleep and has to come after it.
		pending = p->p_siglist;
		PROC_UNLOCK(p);
		if (copyout(&pending, &ku->ku_mailbox->km_sigscaught, sizeof(pending)) != 0)
			kse_fault(p, SIGSEGV);
	}
	mtx_lock_spin(&sched_lock);
	// Whatever was requested is answered by this return.
	ku->ku_flags &= ~KUF_DOUPCALL;
	mtx_unlock_spin(&sched_lock);
	return 0;
}

int kse_wakeup(struct thread *td, void *args)
{
	auto uap = static_cast<struct kse_wakeup_args *>(args);
	struct proc *p = td->td_proc;
	struct ksegrp *kg;
	struct upcall *ku;
	struct thread *td2;

	if (!(p->p_flag & P_SA))
		return EINVAL;
	PROC_LOCK(p);
	if (uap->mbx != nullptr) {
		ku = upcall_by_mailbox(p, uap->mbx);
		kg = ku != nullptr ? ku->ku_ksegrp : nullptr;
	} else {
		kg = td->td_ksegrp;
		// With no mailbox given, the idle threads of the caller's group will do. If none sleeps,
		// the group's first upcall is taken.
		if (kg->kg_upsleeps != 0) {
			wakeup(&kg->kg_completed);
			PROC_UNLOCK(p);
			return 0;
		}
		ku = TAILQ_FIRST(&kg->kg_upcalls);
	}
	mtx_lock_spin(&sched_lock);
	// An upcall between owners (or on its way out) cannot be woken: the
	// caller hears so instead of the kernel stopping.
	if (ku == nullptr || (td2 = ku->ku_owner) == nullptr) {
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return ESRCH;
	}
	if ((td2->td_kflags & (TDK_KSEREL | TDK_KSERELSIG)) == 0) {
		// The owner isn't asleep yet, so the request is left in the flag and its next kse_release
		// returns without sleeping.
		ku->ku_flags |= KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
	} else {
		mtx_unlock_spin(&sched_lock);
		// TDK_WAKEUP marks a sleeper that is already woken but hasn't run yet, so it isn't taken
		// off the queue twice.
		if ((td2->td_kflags & TDK_WAKEUP) == 0) {
			td2->td_kflags |= TDK_WAKEUP;
			sleepq_remove(td2, (td2->td_kflags & TDK_KSEREL)
						   ? (void *)&kg->kg_completed
						   : (void *)&p->p_siglist);
		}
	}
	PROC_UNLOCK(p);
	return 0;
}

} // extern "C"

namespace {
// kse_create's checks under the process lock; *first tells the caller
// this call turned the process to the upcall model.
int kse_create_check(struct thread *td, bool sa, int newgroup, int ncpus,
		     bool *first)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;

	*first = false;
	// A process that got its threads by other means can't change over to upcalls.
	if ((p->p_flag & (P_SA | P_HADTHREADS)) == P_HADTHREADS)
		return EINVAL;
	if (!newgroup && kg->kg_numupcalls >= ncpus)
		return EPROCLIM;
	if ((p->p_flag & P_SA) == 0) {
		*first = true;
		// Only a process's first call gets here. Later on, a bound upcall needs a new group, and
		// within a group the caller's mode must match.
		p->p_flag |= P_SA | P_HADTHREADS;
	} else if (!sa && !newgroup) {
		return EINVAL;
	}
	if (!*first && !newgroup && sa != ((td->td_pflags & TDP_SA) != 0))
		return EINVAL;
	return 0;
}

struct ksegrp *kse_new_group(struct thread *td, int *error)
{
	struct proc *p = td->td_proc;
	// Allocated before the locks, as it may sleep. The group limit is checked afterwards, and the
	// group is freed if there is no room.
	struct ksegrp *kg0 = td->td_ksegrp, *kg = ksegrp_alloc();

	memset(&kg->kg_startzero, 0,
	       offsetof(struct ksegrp, kg_endzero) - offsetof(struct ksegrp, kg_startzero));
	memcpy(&kg->kg_startcopy, &kg0->kg_startcopy,
	       offsetof(struct ksegrp, kg_endcopy) - offsetof(struct ksegrp, kg_startcopy));
	sched_init_concurrency(kg);
	PROC_LOCK(p);
	if (p->p_numksegrps >= max_groups_per_proc) {
		PROC_UNLOCK(p);
		ksegrp_free(kg);
		*error = EPROCLIM;
		return nullptr;
	}
	mtx_lock_spin(&sched_lock);
	ksegrp_link(kg, p);
	kg->kg_completed = nullptr;
	kg->kg_upsleeps = 0;
	kg->kg_nextupcall = 0;
	kg->kg_upquantum = 0;
	sched_fork_ksegrp(td, kg);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	*error = 0;
	return kg;
}

// The new upcall's thread: the caller when it has none yet in the
// caller's group, else a thread made from the spare.
struct thread *kse_upcall_thread(struct thread *td, struct upcall *ku,
				 struct ksegrp *kg)
{
	// This lets a first kse_create turn the calling thread into the scheduler's own, without
	// starting another.
	if (kg == td->td_ksegrp && td->td_upcall == nullptr) {
		ku->ku_owner = td;
		td->td_upcall = ku;
		return td;
	}
	return thread_schedule_upcall(td, ku);
}
} // namespace

extern "C" int kse_create(struct thread *td, void *args)
{
	auto uap = static_cast<struct kse_create_args *>(args);
	struct proc *p = td->td_proc;
	struct kse_mailbox mbx;
	struct ksegrp *kg;
	struct upcall *newku;
	struct thread *newtd;
	bool sa = true, first;
	int ncpus, error;

	if ((error = copyin(uap->mbx, &mbx, sizeof(mbx))) != 0)
		return error;
	ncpus = kse_ncpus();
	// A bound thread stays with one user thread, so it must name it, and its group has room for a
	// single upcall.
	if (mbx.km_flags & KMF_BOUND) {
		if (mbx.km_curthread == nullptr)
			return EINVAL;
		sa = false;
		ncpus = 1;
	}
	if ((mbx.km_flags & KMF_CPUBIND) &&
	    (mbx.km_cpu < 0 || mbx.km_cpu > mp_maxid ||
	     (all_cpus & (1u << mbx.km_cpu)) == 0))
		return EPERM;

	PROC_LOCK(p);
	error = kse_create_check(td, sa, uap->newgroup, ncpus, &first);
	PROC_UNLOCK(p);
	if (error != 0)
		return error;

	kg = td->td_ksegrp;
	if (uap->newgroup && (kg = kse_new_group(td, &error)) == nullptr)
		return error;

	// Everything that may sleep is done before sched_lock is taken.
	newku = upcall_alloc();
	newku->ku_mailbox = uap->mbx;
	newku->ku_func = mbx.km_func;
	newku->ku_stack = mbx.km_stack;
	thread_alloc_spare(td);

	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	// Checked again because the lock was dropped. With a limit of 4, two callers may both have
	// seen 3; the first links the fourth and the second gets EPROCLIM.
	if (kg->kg_numupcalls >= ncpus) {
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		upcall_free(newku);
		return EPROCLIM;
	}
	if (kg->kg_numupcalls == 0)
		sched_set_concurrency(kg, ncpus);
	if (first && sa) {
		// The caller is about to block its signals, so those pending on it move to the process,
		// where they can still be collected.
		SIGSETOR(p->p_siglist, td->td_siglist);
		SIGEMPTYSET(td->td_siglist);
		SIG_SA_KEEP(td->td_sigmask);
	}
	upcall_link(newku, kg);
	if (mbx.km_quantum != 0) {
		// Microseconds to ticks, at least one. At hz 100 a tick is 10000, so 25000 gives 2, and
		// 5000 gives 0, which is raised to 1 since zero means no quantum.
		int q = (int)(mbx.km_quantum / (1000000 / hz));
		kg->kg_upquantum = q > 0 ? q : 1;
	}
	newtd = kse_upcall_thread(td, newku, kg);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);

	(void)suword32(&uap->mbx->km_lwp, newtd->td_tid);
	if (mbx.km_curthread != nullptr)
		(void)suword32(&mbx.km_curthread->tm_lwp, newtd->td_tid);
	if (!sa) {
		newtd->td_mailbox = mbx.km_curthread;
		newtd->td_pflags &= ~TDP_SA;
		if (newtd != td) {
			// thread_userret makes no upcall for a bound thread, so its entry point and stack are
			// set here. A caller that became the bound thread itself just returns.
			cpu_set_upcall_kse(newtd, (void (*)(void *))newku->ku_func,
					   newku->ku_mailbox, &newku->ku_stack);
			if (p->p_flag & P_TRACED)
				(void)ptrace_clear_single_step(newtd);
		}
	} else {
		newtd->td_pflags |= TDP_SA;
	}
	mtx_lock_spin(&sched_lock);
	if (mbx.km_flags & KMF_CPUBIND)
		sched_bind(newtd, mbx.km_cpu);
	// Queued last: once on the run queue the thread may start at once, so its registers, flags and
	// CPU must be settled.
	if (newtd != td) {
		TD_SET_CAN_RUN(newtd);
		setrunqueue(newtd, SRQ_YIELDING);
	}
	mtx_unlock_spin(&sched_lock);
	return 0;
}

namespace {
// The number beside SYF_MPSAFE is the count of argument words and has to match the struct the
// handler casts to, such as 3 for kse_thr_interrupt.
void kse_sysent(void *)
{
	sysent[SYS_kse_exit] = {SYF_MPSAFE | 0, kse_exit, 0, 0, 0, 0};
	sysent[SYS_kse_wakeup] = {SYF_MPSAFE | 1, kse_wakeup, 0, 0, 0, 0};
	sysent[SYS_kse_create] = {SYF_MPSAFE | 2, kse_create, 0, 0, 0, 0};
	sysent[SYS_kse_thr_interrupt] = {SYF_MPSAFE | 3, kse_thr_interrupt, 0, 0, 0, 0};
	sysent[SYS_kse_release] = {SYF_MPSAFE | 1, kse_release, 0, 0, 0, 0};
	sysent[SYS_kse_switchin] = {SYF_MPSAFE | 2, kse_switchin, 0, 0, 0, 0};
}
} // namespace
SYSINIT(kse_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, kse_sysent, nullptr);
