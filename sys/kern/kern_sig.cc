// Signals: the action tables, the signal system calls, posting a signal
// to a process or thread, stopping and continuing, choosing the signal to
// act on at the user boundary, running the handler through the ABI's
// frame builder, and ending a process on a fatal signal.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/kse.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "i386/include/frame.h"

// Carries a signal from its sender to its effect. Posting runs through psignal, which lets sigtd
// choose a thread, and tdsignal into do_tdsignal, which records the signal as pending and wakes,
// stops or continues threads. The target acts later, in its own context: ast_signals loops over
// cursig, whose issignal picks a signal, and postsig, which sets up the handler or ends the
// process in sigexit, possibly by way of coredump. Pending sets and masks are guarded by the
// process lock, the action table by ps_mtx, taken after it, and thread suspension by sched_lock,
// taken last.
MALLOC_DECLARE(M_SUBPROC);

// Told of a process about to dump core, with the process lock held: the
// handlers must not sleep.
typedef void (*sigcore_exit_fn)(void *arg, struct thread *td, int sig);
EVENTHANDLER_DECLARE(process_sigcore_exit, sigcore_exit_fn);

extern "C" {
// Tracing and upcall threads; a missing weak one is taken as declining.
void stopevent(struct proc *p, u_int event, u_int val);
void ptrace_clear_single_step(struct thread *td) __attribute__((weak));
void thread_signal_add(struct thread *td, int sig);
int coredump(struct thread *td);
}

// What do_tdsignal found the target thread would do with the signal: take the default action, run
// a handler, or leave it pending because it is blocked.
#define SIG_ACT_DFL 0
#define SIG_ACT_CATCH 2
#define SIG_ACT_HOLD 3

namespace {
// Indexed by signal number minus one and read through sigprop; numbers above 31 have no entry and
// no properties.
const unsigned char sigproptbl[31] = {
    0x81, 0x81, 0x83, 0x03, 0x03, 0x03, 0x83, 0x03, 0x81, 0x03, // 1-10
    0x03, 0x03, 0x81, 0x81, 0x81, 0x90, 0x84, 0x8c, 0xb0, 0x90, // 11-20
    0x8c, 0x8c, 0x90, 0x01, 0x01, 0x81, 0x81, 0x90, 0x90, 0x81, // 21-30
    0x81,                                                       // 31
};

inline bool sig_valid(int sig) { return sig > 0 && sig <= 128; }
inline int sig_idx(int sig) { return sig - 1; }

// The thread has a pending signal it does not block.
bool sig_pending(struct thread *td)
{
	for (int i = 0; i < 4; i++)
		if (td->td_siglist.__bits[i] & ~td->td_sigmask.__bits[i])
			return true;
	return false;
}

// SIGSTOP, SIGTSTP, SIGTTIN and SIGTTOU.
void sig_del_stops(struct __sigset &set)
{
	SIGDELSET(set, SIGSTOP);
	SIGDELSET(set, SIGTSTP);
	SIGDELSET(set, SIGTTIN);
	SIGDELSET(set, SIGTTOU);
}

// Removes sig from the process's and every thread's pending set.
void sig_del_everywhere(struct proc *p, int sig)
{
	struct thread *td;

	SIGDELSET(p->p_siglist, sig);
	FOREACH_THREAD_IN_PROC(p, td)
		SIGDELSET(td->td_siglist, sig);
}

u_int user_sp(struct thread *td)
{
	return td->td_frame != nullptr ? (u_int)td->td_frame->tf_esp : 0;
}

int min_sigstack(struct proc *p)
{
	if (p->p_sysent != nullptr && p->p_sysent->sv_minsigstksz > 0)
		return p->p_sysent->sv_minsigstksz;
	return MINSIGSTKSZ;
}

// Blocks the handler's mask and (unless asked not to) the signal, and
// resets a one-shot handler; sigacts locked.
void sig_after_delivery(struct sigacts *ps, struct thread *td, int sig)
{
	SIGSETOR(td->td_sigmask, ps->ps_catchmask[sig_idx(sig)]);
	if (!SIGISMEMBER(ps->ps_signodefer, sig))
		SIGADDSET(td->td_sigmask, sig);
	if (SIGISMEMBER(ps->ps_sigreset, sig)) {
		SIGDELSET(ps->ps_sigcatch, sig);
		// SIGCONT stays out of the ignore set, because do_tdsignal drops ignored signals before it
		// gets to resuming a stopped process.
		if (sig != SIGCONT && (sigprop(sig) & SA_IGNORE))
			SIGADDSET(ps->ps_sigignore, sig);
		ps->ps_sigact[sig_idx(sig)] = SIG_DFL_ACT;
	}
}

void count_signal(struct proc *p)
{
	if (p->p_stats != nullptr)
		p->p_stats->p_ru.ru_nsignals++;
}

// Entered with the process and sigacts locks held. A null sv_sendsig ends the process with SIGILL;
// the sigacts lock is dropped first because sigexit does not return to release it.
void send_frame(struct proc *p, struct thread *td, uintptr_t catcher, int sig,
		struct __sigset *mask, u_long code)
{
	if (p->p_sysent == nullptr || p->p_sysent->sv_sendsig == nullptr) {
		// An ABI without frames cannot run a handler.
		mtx_unlock(&p->p_sigacts->ps_mtx);
		sigexit(td, SIGILL);
	}
	p->p_sysent->sv_sendsig((void (*)(int))catcher, sig, mask, code);
}

// The sleep-queue look for a signal before an interruptible sleep;
// process lock held.
int sig_sleep_check(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	int sig, ret;

	mtx_lock(&ps->ps_mtx);
	sig = cursig(td);
	if (sig == 0) {
		mtx_unlock(&ps->ps_mtx);
		return thread_suspend_check(1);
	}
	// EINTR makes the interrupted system call fail, ERESTART has it run again; kern_sigaction
	// stored the choice for each signal.
	ret = SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
	mtx_unlock(&ps->ps_mtx);
	return ret;
}

// A parent asleep in a wait that reports continued children must look
// again: nothing else need change in its family to wake it.
void tell_parent_continued(struct proc *p)
{
	struct proc *pp = p->p_pptr;

	if (pp == nullptr)
		return;
	PROC_LOCK(pp);
	pp->p_flag |= P_STATCHILD;
	wakeup(pp);
	PROC_UNLOCK(pp);
}

// Posting (process lock held).
void do_tdsignal(struct thread *td, int sig, int target)
{
	// The order below matters: an ignored signal leaves before anything is recorded, stop and
	// continue signals cancel each other before the new one is added, and only then is it decided
	// whether a thread must be woken, stopped or resumed.
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct __sigset *siglist;
	struct thread *td2;
	int prop, action, intrval;

	if (!sig_valid(sig))
		panic("do_tdsignal(): invalid signal");
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (p->p_flag & P_WEXIT)
		return;
	// Kqueue watchers are told before the ignore test, so they count signals the process ignores
	// too.
	KNOTE_LOCKED(&p->p_klist, NOTE_SIGNAL | sig);
	prop = sigprop(sig);
	// A signal meant for this thread, or one it can take now, goes to the thread's set. One sent
	// to the process that this thread blocks waits in the process's set, where signotify lets a
	// thread that unblocks it pick it up.
	if (target == 1 || !SIGISMEMBER(td->td_sigmask, sig))
		siglist = &td->td_siglist;
	else
		siglist = &p->p_siglist;

	mtx_lock(&ps->ps_mtx);
	if (SIGISMEMBER(ps->ps_sigignore, sig)) {
		mtx_unlock(&ps->ps_mtx);
		return;
	}
	if (SIGISMEMBER(td->td_sigmask, sig))
		action = SIG_ACT_HOLD;
	else if (SIGISMEMBER(ps->ps_sigcatch, sig))
		action = SIG_ACT_CATCH;
	else
		action = SIG_ACT_DFL;
	intrval = SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
	mtx_unlock(&ps->ps_mtx);

	// Stop and continue signals cancel each other in the pending sets, so a SIGTSTP left pending
	// cannot stop the process again right after a SIGCONT.
	if (prop & SA_CONT) {
		sig_del_stops(p->p_siglist);
		FOREACH_THREAD_IN_PROC(p, td2)
			sig_del_stops(td2->td_siglist);
	}
	if (prop & SA_STOP) {
		// A terminal stop must not leave an orphaned group stopped for
		// ever: nobody is left to continue it.
		if ((prop & SA_TTYSTOP) && action == SIG_ACT_DFL &&
		    p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0)
			return;
		sig_del_everywhere(p, SIGCONT);
		p->p_flag &= ~P_CONTINUED;
	}

	SIGADDSET(*siglist, sig);
	signotify(td);

	// A blocked signal needs no wakeup, except that a continue signal resumes a stopped process
	// even while blocked.
	if (action == SIG_ACT_HOLD &&
	    !((prop & SA_CONT) && (p->p_flag & P_STOPPED_SIG)))
		return;
	if (sig == SIGKILL) {
		// SIGKILL also clears the tracing stops and wakes whoever sleeps on p_step, so a process
		// waiting there can run on and die.
		p->p_stops = 0;
		p->p_step = 0;
		wakeup(&p->p_step);
	}

	if (P_SHOULDSTOP(p)) {
		if (p->p_flag & P_TRACED)
			return;
		if (sig == SIGKILL) {
			p->p_flag &= ~P_STOPPED_SIG;
			goto runfast;
		}
		if (prop & SA_CONT) {
			p->p_flag &= ~P_STOPPED_SIG;
			p->p_flag |= P_CONTINUED;
			tell_parent_continued(p);
			// The default action is finished once the process runs, so the signal is removed; a
			// caught one goes on to wake its thread for the handler, and a blocked one stays
			// pending.
			if (action == SIG_ACT_DFL) {
				SIGDELSET(*siglist, sig);
			} else if (action == SIG_ACT_CATCH) {
				goto runfast;
			}
			mtx_lock_spin(&sched_lock);
			thread_unsuspend(p);
			mtx_unlock_spin(&sched_lock);
			return;
		}
		if (prop & SA_STOP) {
			p->p_flag |= P_STOPPED_SIG;
			SIGDELSET(*siglist, sig);
			return;
		}
		// Stays stopped, but a sleep may end (the call returns when
		// the process is continued).
		mtx_lock_spin(&sched_lock);
		if (TD_ON_SLEEPQ(td) && (td->td_flags & TDF_SINTR))
			sleepq_abort(td, intrval);
		mtx_unlock_spin(&sched_lock);
		return;
	}
	if (p->p_stat != PRS_NORMAL) {
		SIGDELSET(*siglist, sig);
		return;
	}
	if ((p->p_flag & P_TRACED) || action == SIG_ACT_CATCH) {
		mtx_lock_spin(&sched_lock);
		tdsigwakeup(td, sig, action, intrval);
		mtx_unlock_spin(&sched_lock);
		return;
	}
	if ((prop & SA_STOP) && action == SIG_ACT_DFL) {
		// A vfork child must not stop while its parent waits for it; the signal stays pending and
		// issignal skips it until P_PPWAIT clears.
		if (p->p_flag & P_PPWAIT)
			return;
		p->p_flag |= P_STOPPED_SIG;
		p->p_xstat = (u_short)sig;
		mtx_lock_spin(&sched_lock);
		// Threads in interruptible sleep are suspended here, the others stop on their way to user
		// mode. If the whole process is already suspended, the signal has done its work and is
		// erased; otherwise it stays pending for a thread to find.
		sig_suspend_threads(td, p, 1);
		thread_stopped(p);
		if (p->p_numthreads == p->p_suspcount)
			sig_del_everywhere(p, p->p_xstat);
		mtx_unlock_spin(&sched_lock);
		return;
	}
// Reached by the remaining default actions as well as by the jumps above. A suspended thread must
// be released, or it could not reach user mode and act on the signal.
runfast:
	mtx_lock_spin(&sched_lock);
	tdsigwakeup(td, sig, action, intrval);
	thread_unsuspend(p);
	mtx_unlock_spin(&sched_lock);
}

// Moves the signals of a style set between the table's sets.
void set_member(struct __sigset &set, int sig, bool on)
{
	if (on)
		SIGADDSET(set, sig);
	else
		SIGDELSET(set, sig);
}

bool cansigio(struct ucred *cr1, struct ucred *cr2)
{
	// cr1 is the side asking for the signal and cr2 the receiver. An effective uid of 0 passes;
	// otherwise a match between a real or effective uid of one and of the other will do.
	return cr1->cr_uid == 0 || cr1->cr_ruid == cr2->cr_ruid ||
	       cr1->cr_uid == cr2->cr_ruid || cr1->cr_ruid == cr2->cr_uid ||
	       cr1->cr_uid == cr2->cr_uid;
}

int kern_logsigexit = 1;
} // namespace

SYSCTL_INT(_kern, OID_AUTO, logsigexit, CTLFLAG_RW, &kern_logsigexit, 0,
	   "Log processes quitting on abnormal signals to syslog(3)");

extern "C" {

int sigprop(int sig)
{
	if (sig > 0 && sig <= 31)
		return sigproptbl[sig - 1];
	return 0;
}

// Returns the lowest signal in the set, or 0 when it is empty. Bit 0 of the second word gives 1 +
// 32 = 33, the signal whose sig_idx is 32.
int sig_ffs(struct __sigset *set)
{
	for (int i = 0; i < 4; i++)
		if (set->__bits[i] != 0)
			return __builtin_ffs((int)set->__bits[i]) + i * 32;
	return 0;
}

// ---- The action table --------------------------------------------------

struct sigacts *sigacts_alloc(void)
{
	auto ps = (struct sigacts *)malloc(sizeof(struct sigacts), M_SUBPROC,
					   M_WAITOK | M_ZERO);
	ps->ps_refcnt = 1;
	mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
	return ps;
}

struct sigacts *sigacts_hold(struct sigacts *ps)
{
	ps_lock(ps);
	ps->ps_refcnt++;
	ps_unlock(ps);
	return ps;
}

// The count is lowered under the lock and the decision taken on that copy, so exactly one caller
// sees 0 and frees the table.
void sigacts_free(struct sigacts *ps)
{
	ps_lock(ps);
	int left = --ps->ps_refcnt;
	ps_unlock(ps);
	if (left == 0) {
		mtx_destroy(&ps->ps_mtx);
		free(ps, M_SUBPROC);
	}
}

// Everything up to the flag word; the count and the lock stay the
// destination's own.
void sigacts_copy(struct sigacts *dest, struct sigacts *src)
{
	// Position in the structure decides what is copied: a field placed after ps_refcnt stays
	// private to each table. The destination is not locked; its count of one means that nobody
	// else holds it.
	KASSERT(dest->ps_refcnt == 1, ("sigacts_copy to shared dest"));
	ps_lock(src);
	memcpy(dest, src, offsetof(struct sigacts, ps_refcnt));
	ps_unlock(src);
}

int sigacts_shared(struct sigacts *ps)
{
	ps_lock(ps);
	int shared = ps->ps_refcnt > 1;
	ps_unlock(ps);
	return shared;
}

// Process 0: every signal whose default is to be ignored is ignored,
// but for SIGCONT (whose side effect must still happen). Interruptible
// sleeps look for signals from here on.
void siginit(struct proc *p)
{
	struct sigacts *ps = p->p_sigacts;

	ps_lock(ps);
	for (int sig = 1; sig <= 31; sig++)
		if ((sigprop(sig) & SA_IGNORE) && sig != SIGCONT)
			SIGADDSET(ps->ps_sigignore, sig);
	ps_unlock(ps);
	sleepq_signal_hook = sig_sleep_check;
}

// A new program: caught signals go back to their defaults, those whose
// default is to be ignored are ignored (and pending ones dropped), and no
// alternate stack or child-related flag survives.
void execsigs(struct proc *p)
{
	struct sigacts *ps = p->p_sigacts;
	struct thread *td;
	int sig;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	td = TAILQ_FIRST(&p->p_threads);
	mtx_lock(&ps->ps_mtx);
	// Ends because each pass clears the lowest caught signal. Signals that were already ignored
	// are not touched and stay ignored in the new program.
	while (SIGNOTEMPTY(ps->ps_sigcatch)) {
		sig = sig_ffs(&ps->ps_sigcatch);
		SIGDELSET(ps->ps_sigcatch, sig);
		if (sigprop(sig) & SA_IGNORE) {
			if (sig != SIGCONT)
				SIGADDSET(ps->ps_sigignore, sig);
			SIGDELSET(p->p_siglist, sig);
			if (td != nullptr)
				SIGDELSET(td->td_siglist, sig);
		}
		ps->ps_sigact[sig_idx(sig)] = SIG_DFL_ACT;
	}
	if (td != nullptr) {
		td->td_sigstk.ss_flags = SS_DISABLE;
		td->td_sigstk.ss_size = 0;
		td->td_sigstk.ss_sp = nullptr;
		td->td_pflags &= ~TDP_ALTSTACK;
	}
	ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
	// An ignored SIGCHLD falls back to the default action in the new program, unlike other ignored
	// signals, and the flags cleared above no longer keep its children from becoming zombies.
	if (ps->ps_sigact[sig_idx(SIGCHLD)] == SIG_IGN_ACT)
		ps->ps_sigact[sig_idx(SIGCHLD)] = SIG_DFL_ACT;
	mtx_unlock(&ps->ps_mtx);
	// Handlers of the old image that never returned (a longjmp) must
	// not keep the handler count raised in the new one.
	p->p_sigdepth = 0;
}

// ---- Installing actions, masks -------------------------------------------

int kern_sigaction(struct thread *td, int sig, struct sigaction *act,
		   struct sigaction *oact, int flags)
{
	// The table belongs to the process, so one call changes the signal for all its threads. The
	// old action is read before the new one is written, which lets a caller pass both.
	struct proc *p = td->td_proc;
	struct sigacts *ps;
	struct thread *td2;

	if (!sig_valid(sig))
		return EINVAL;
	PROC_LOCK(p);
	ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	if (oact != nullptr) {
		oact->sa_handler = ps->ps_sigact[sig_idx(sig)];
		oact->sa_mask = ps->ps_catchmask[sig_idx(sig)];
		oact->sa_flags = 0;
		if (SIGISMEMBER(ps->ps_sigonstack, sig))
			oact->sa_flags |= SA_ONSTACK;
		if (!SIGISMEMBER(ps->ps_sigintr, sig))
			oact->sa_flags |= SA_RESTART;
		if (SIGISMEMBER(ps->ps_sigreset, sig))
			oact->sa_flags |= SA_RESETHAND;
		if (SIGISMEMBER(ps->ps_signodefer, sig))
			oact->sa_flags |= SA_NODEFER;
		if (SIGISMEMBER(ps->ps_siginfo, sig))
			oact->sa_flags |= SA_SIGINFO;
		if (sig == SIGCHLD && (ps->ps_flag & PS_NOCLDSTOP))
			oact->sa_flags |= SA_NOCLDSTOP;
		if (sig == SIGCHLD && (ps->ps_flag & PS_NOCLDWAIT))
			oact->sa_flags |= SA_NOCLDWAIT;
	}
	if (act != nullptr) {
		uintptr_t handler = act->sa_handler;
		// SIGKILL and SIGSTOP accept only the default action. oact has been filled by now, but the
		// system calls copy it out only on success.
		if ((sig == SIGKILL || sig == SIGSTOP) && handler != SIG_DFL_ACT) {
			mtx_unlock(&ps->ps_mtx);
			PROC_UNLOCK(p);
			return EINVAL;
		}
		ps->ps_catchmask[sig_idx(sig)] = act->sa_mask;
		SIG_CANTMASK(ps->ps_catchmask[sig_idx(sig)]);
		ps->ps_sigact[sig_idx(sig)] = handler;
		set_member(ps->ps_siginfo, sig, act->sa_flags & SA_SIGINFO);
		set_member(ps->ps_sigintr, sig, !(act->sa_flags & SA_RESTART));
		set_member(ps->ps_sigonstack, sig, act->sa_flags & SA_ONSTACK);
		set_member(ps->ps_sigreset, sig, act->sa_flags & SA_RESETHAND);
		set_member(ps->ps_signodefer, sig, act->sa_flags & SA_NODEFER);
		if (sig == SIGCHLD) {
			if (act->sa_flags & SA_NOCLDSTOP)
				ps->ps_flag |= PS_NOCLDSTOP;
			else
				ps->ps_flag &= ~PS_NOCLDSTOP;
			// init reaps every orphan: its children always
			// become zombies.
			if ((act->sa_flags & SA_NOCLDWAIT) && p->p_pid != 1)
				ps->ps_flag |= PS_NOCLDWAIT;
			else
				ps->ps_flag &= ~PS_NOCLDWAIT;
			if (handler == SIG_IGN_ACT)
				ps->ps_flag |= PS_CLDSIGIGN;
			else
				ps->ps_flag &= ~PS_CLDSIGIGN;
		}
		// A signal that will now be ignored is also removed wherever it is pending, so it cannot
		// arrive after the call. SIGCONT is left out of ps_sigignore to keep its resuming effect.
		// A signal ends up in ps_sigcatch, in ps_sigignore or in neither, but not in both.
		if (handler == SIG_IGN_ACT ||
		    (handler == SIG_DFL_ACT && (sigprop(sig) & SA_IGNORE))) {
			if ((p->p_flag & P_SA) && SIGISMEMBER(p->p_siglist, sig)) {
				p->p_flag |= P_SIGEVENT;
				wakeup(&p->p_siglist);
			}
			SIGDELSET(p->p_siglist, sig);
			FOREACH_THREAD_IN_PROC(p, td2)
				SIGDELSET(td2->td_siglist, sig);
			if (sig != SIGCONT)
				SIGADDSET(ps->ps_sigignore, sig);
			SIGDELSET(ps->ps_sigcatch, sig);
		} else {
			SIGDELSET(ps->ps_sigignore, sig);
			set_member(ps->ps_sigcatch, sig, handler != SIG_DFL_ACT);
		}
		bool user = handler != SIG_DFL_ACT && handler != SIG_IGN_ACT;
		set_member(ps->ps_freebsd4, sig, user && (flags & KSA_FREEBSD4));
		set_member(ps->ps_osigset, sig, user && (flags & KSA_OSIGSET));
	}
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);
	return 0;
}

int kern_sigprocmask(struct thread *td, int how, struct __sigset *set,
		     struct __sigset *oset, int old)
{
	struct proc *p = td->td_proc;
	int error = 0;

	PROC_LOCK(p);
	if (oset != nullptr)
		*oset = td->td_sigmask;
	if (set != nullptr) {
		switch (how) {
		case SIG_BLOCK:
			SIG_CANTMASK(*set);
			// Blocking more signals cannot make one deliverable, so only the other two cases call
			// signotify.
			SIGSETOR(td->td_sigmask, *set);
			break;
		case SIG_UNBLOCK:
			SIGSETNAND(td->td_sigmask, *set);
			signotify(td);
			break;
		case SIG_SETMASK:
			SIG_CANTMASK(*set);
			// An old-style caller knows 32 signals; its mask replaces the first word and the
			// blocks on 33 to 128 stay.
			if (old)
				SIGSETOLD(td->td_sigmask, set->__bits[0]);
			else
				td->td_sigmask = *set;
			signotify(td);
			break;
		default:
			error = EINVAL;
			break;
		}
	}
	PROC_UNLOCK(p);
	return error;
}

// Claims for td the process-wide pending signals it does not block, then marks td to look at its
// signals on the way to user mode. With 2 and 15 pending on the process and 15 blocked, 2 moves to
// the thread and 15 stays behind. It has to follow a grown pending set or a reduced mask, or a
// signal can sit unnoticed.
void signotify(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct __sigset set;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	set = p->p_siglist;
	SIGSETNAND(set, td->td_sigmask);
	SIGSETNAND(p->p_siglist, set);
	SIGSETOR(td->td_siglist, set);
	if (sig_pending(td)) {
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
		mtx_unlock_spin(&sched_lock);
	}
	if ((p->p_flag & P_SA) && SIGNOTEMPTY(set)) {
		p->p_flag |= P_SIGEVENT;
		wakeup(&p->p_siglist);
	}
}

// Swaps in the temporary mask and sleeps until a signal interrupts. The original mask is not put
// back here: TDP_OLDMASK tells postsig to hand td_oldsigmask to the handler's frame, so returning
// from the handler restores it.
int kern_sigsuspend(struct thread *td, struct __sigset mask)
{
	struct proc *p = td->td_proc;

	PROC_LOCK(p);
	td->td_oldsigmask = td->td_sigmask;
	td->td_pflags |= TDP_OLDMASK;
	SIG_CANTMASK(mask);
	td->td_sigmask = mask;
	signotify(td);
	// A plain wakeup returns 0 and sleeps again. The result is EINTR and not ERESTART, since a
	// restarted call would wait for another signal.
	while (msleep(p->p_sigacts, &p->p_mtx, PPAUSE | PCATCH, "pause", 0) == 0)
		;
	PROC_UNLOCK(p);
	return EINTR;
}

// Tells whether sp lies on the alternate stack. One unsigned comparison tests both ends: with the
// stack at 0x1000 and size 0x800, sp 0x17f0 gives 0x7f0 and is inside, while 0x0ff0 wraps to
// 0xfffffff0 and is outside. A size of 0 comes from osigstack, which gives no length, so the flag
// decides.
int sigonstack(size_t sp)
{
	struct thread *td = curthread;

	if ((td->td_pflags & TDP_ALTSTACK) == 0)
		return 0;
	if (td->td_sigstk.ss_size == 0)
		return (td->td_sigstk.ss_flags & SS_ONSTACK) != 0;
	return (sp - (size_t)(uintptr_t)td->td_sigstk.ss_sp) < td->td_sigstk.ss_size;
}

int kern_sigaltstack(struct thread *td, struct sigaltstack *ss,
		     struct sigaltstack *oss)
{
	struct proc *p = td->td_proc;
	int oonstack = sigonstack(user_sp(td));

	if (oss != nullptr) {
		oss->ss_sp = (uintptr_t)td->td_sigstk.ss_sp;
		oss->ss_size = (uint32_t)td->td_sigstk.ss_size;
		oss->ss_flags = (td->td_pflags & TDP_ALTSTACK)
				    ? (oonstack ? SS_ONSTACK : 0)
				    : SS_DISABLE;
	}
	if (ss != nullptr) {
		// The stack must not change under a handler that is running on it.
		if (oonstack)
			return EPERM;
		if (ss->ss_flags & ~SS_DISABLE)
			return EINVAL;
		if (!(ss->ss_flags & SS_DISABLE)) {
			if (ss->ss_size < (uint32_t)min_sigstack(p))
				return ENOMEM;
			td->td_sigstk.ss_sp = (void *)ss->ss_sp;
			td->td_sigstk.ss_size = ss->ss_size;
			td->td_sigstk.ss_flags = ss->ss_flags;
			td->td_pflags |= TDP_ALTSTACK;
		} else {
			td->td_pflags &= ~TDP_ALTSTACK;
		}
	}
	return 0;
}

// Takes a signal from waitset without running its handler. Each round scans for a pending one,
// then checks errors and the deadline, then sleeps; this order lets a signal that is already
// pending win over a bad or expired timeout. The deadline rts is absolute, so repeated sleeps do
// not stretch the wait.
int kern_sigtimedwait(struct thread *td, struct __sigset waitset,
		      struct ksiginfo64 *info, struct timespec *timeout)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct __sigset savedmask;
	struct timespec rts = {}, now, left;
	struct timeval tv;
	bool timevalid = false;
	int error = 0, sig = 0, hz_ = 0;

	SIG_CANTMASK(waitset);
	PROC_LOCK(p);
	savedmask = td->td_sigmask;
	if (timeout != nullptr && timeout->tv_nsec >= 0 &&
	    timeout->tv_nsec < 1000000000) {
		timevalid = true;
		getnanouptime(&rts);
		timespecadd(&rts, timeout);
	}
again:
	for (int i = 1; i <= 128; i++) {
		if (!SIGISMEMBER(waitset, i))
			continue;
		if (!SIGISMEMBER(td->td_siglist, i)) {
			if (!SIGISMEMBER(p->p_siglist, i))
				continue;
			SIGDELSET(p->p_siglist, i);
			SIGADDSET(td->td_siglist, i);
		}
		// With everything but i blocked, cursig can act only on i or on SIGKILL and SIGSTOP, which
		// cannot be blocked. It also applies the ignore and tracing rules, so it may use the
		// signal up and return 0.
		SIGFILLSET(td->td_sigmask);
		SIG_CANTMASK(td->td_sigmask);
		SIGDELSET(td->td_sigmask, i);
		mtx_lock(&ps->ps_mtx);
		sig = cursig(td);
		mtx_unlock(&ps->ps_mtx);
		if (sig != 0) {
			error = 0;
			goto out;
		}
		// Discarded while it was looked at: look again.
		goto again;
	}
	// error comes from the previous sleep and counts only now that one more scan has found
	// nothing.
	if (error != 0)
		goto out;
	if (timeout != nullptr) {
		if (!timevalid) {
			error = EINVAL;
			goto out;
		}
		getnanouptime(&now);
		if (now.tv_sec > rts.tv_sec ||
		    (now.tv_sec == rts.tv_sec && now.tv_nsec >= rts.tv_nsec)) {
			error = EAGAIN;
			goto out;
		}
		left = rts;
		timespecsub(&left, &now);
		tv.tv_sec = left.tv_sec;
		tv.tv_usec = left.tv_nsec / 1000;
		hz_ = tvtohz(&tv);
	}
	// The waited-for signals are unblocked during the sleep, since a blocked one would not end it.
	// Without a timeout hz_ is still 0, which sleeps without limit.
	td->td_sigmask = savedmask;
	SIGSETNAND(td->td_sigmask, waitset);
	signotify(td);
	error = msleep(ps, &p->p_mtx, PPAUSE | PCATCH, "sigwait", hz_);
	if (timeout != nullptr) {
		// With a timeout the call must not restart, because that would begin the full wait again.
		if (error == ERESTART)
			error = EINTR;
		else if (error == EAGAIN || error == EWOULDBLOCK)
			error = 0; // look once more, then EAGAIN
	}
	goto again;
out:
	td->td_sigmask = savedmask;
	signotify(td);
	if (sig != 0) {
		// Removing the signal here is what consumes it, so no handler runs for it later.
		SIGDELSET(td->td_siglist, sig);
		if (info != nullptr) {
			memset(info, 0, sizeof(*info));
			info->si_signo = sig;
			info->si_code = 0;
		}
		if ((p->p_stops & S_SIG))
			stopevent(p, S_SIG, sig);
		// SIGKILL can come out of cursig although SIG_CANTMASK took it out of waitset; the thread
		// then exits without returning.
		if (sig == SIGKILL)
			sigexit(td, sig);
	}
	PROC_UNLOCK(p);
	return error;
}

// ---- Sending -----------------------------------------------------------

int killpg1(struct thread *td, int sig, int pgid, int all)
{
	// Signals the processes that qualify and counts those the caller may signal. A single
	// permitted one makes the call succeed; otherwise the result is ESRCH, even when processes
	// were found but refused. A signal of 0 checks permission only.
	struct proc *p;
	struct pgrp *pgrp;
	int nfound = 0;

	if (all) {
		sx_slock(&allproc_lock);
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			if (p->p_pid <= 1 || (p->p_flag & P_SYSTEM) ||
			    p == td->td_proc || p->p_stat == PRS_NEW) {
				PROC_UNLOCK(p);
				continue;
			}
			if (p_cansignal(td, p, sig) == 0) {
				nfound++;
				if (sig != 0)
					psignal(p, sig);
			}
			PROC_UNLOCK(p);
		}
		sx_sunlock(&allproc_lock);
	} else {
		sx_slock(&proctree_lock);
		if (pgid == 0) {
			pgrp = td->td_proc->p_pgrp;
			PGRP_LOCK(pgrp);
		} else {
			pgrp = pgfind(pgid);
			if (pgrp == nullptr) {
				sx_sunlock(&proctree_lock);
				return ESRCH;
			}
		}
		// The process tree lock is needed only to find the group. The group lock, held from here
		// on, keeps the member list steady.
		sx_sunlock(&proctree_lock);
		LIST_FOREACH(p, &pgrp->pg_members, p_pglist) {
			PROC_LOCK(p);
			if (p->p_pid <= 1 || (p->p_flag & P_SYSTEM) ||
			    p->p_stat == PRS_NEW) {
				PROC_UNLOCK(p);
				continue;
			}
			if (p_cansignal(td, p, sig) == 0) {
				nfound++;
				if (sig != 0)
					psignal(p, sig);
			}
			PROC_UNLOCK(p);
		}
		PGRP_UNLOCK(pgrp);
	}
	return nfound ? 0 : ESRCH;
}

struct kill_args {
	int pid;
	int signum;
};

// The sign of pid selects the target: 7 is process 7, 0 the caller's own group, -1 the broadcast
// to all permitted processes, and -7 group 7.
int kill(struct thread *td, void *args)
{
	auto uap = static_cast<struct kill_args *>(args);
	struct proc *p;
	int error;

	// A negative number would reach psignal's panic.
	if (uap->signum < 0 || uap->signum > 128)
		return EINVAL;
	if (uap->pid > 0) {
		// Zombies are looked up too, so signalling one can succeed although psignal then does
		// nothing. Both lookups hand back the process locked.
		if ((p = pfind(uap->pid)) == nullptr &&
		    (p = zpfind(uap->pid)) == nullptr)
			return ESRCH;
		error = p_cansignal(td, p, uap->signum);
		if (error == 0 && uap->signum != 0)
			psignal(p, uap->signum);
		PROC_UNLOCK(p);
		return error;
	}
	switch (uap->pid) {
	case -1:
		return killpg1(td, uap->signum, 0, 1);
	case 0:
		return killpg1(td, uap->signum, 0, 0);
	default:
		return killpg1(td, uap->signum, -uap->pid, 0);
	}
}

struct okillpg_args {
	int pgid;
	int signum;
};

int okillpg(struct thread *td, void *args)
{
	auto uap = static_cast<struct okillpg_args *>(args);

	if (uap->signum < 0 || uap->signum > 128)
		return EINVAL;
	return killpg1(td, uap->signum, uap->pgid, 0);
}

// Entered with the group lock held. A nonzero checkctty limits the signal to members that have
// P_CONTROLT set.
void pgsignal(struct pgrp *pgrp, int sig, int checkctty)
{
	struct proc *p;

	if (pgrp == nullptr)
		return;
	mtx_assert(&pgrp->pg_mtx, MA_OWNED);
	LIST_FOREACH(p, &pgrp->pg_members, p_pglist) {
		PROC_LOCK(p);
		if (checkctty == 0 || (p->p_flag & P_CONTROLT))
			psignal(p, sig);
		PROC_UNLOCK(p);
	}
}

void gsignal(int pgid, int sig)
{
	struct pgrp *pgrp;

	if (pgid == 0)
		return;
	sx_slock(&proctree_lock);
	pgrp = pgfind(pgid);
	sx_sunlock(&proctree_lock);
	if (pgrp != nullptr) {
		pgsignal(pgrp, sig, 0);
		PGRP_UNLOCK(pgrp);
	}
}

void pgsigio(struct sigio **sigiop, int sig, int checkctty)
{
	struct sigio *sigio;
	struct proc *p;

	mtx_lock(&sigio_lock);
	sigio = *sigiop;
	if (sigio == nullptr) {
		mtx_unlock(&sigio_lock);
		return;
	}
	// The sign of sio_pgid tells which pointer is valid: positive a process, negative a group.
	// sigio_lock is held throughout so that the registration cannot change in between.
	if (sigio->sio_pgid > 0) {
		p = sigio->sio_proc;
		PROC_LOCK(p);
		if (cansigio(sigio->sio_ucred, p->p_ucred))
			psignal(p, sig);
		PROC_UNLOCK(p);
	} else if (sigio->sio_pgid < 0) {
		struct pgrp *pg = sigio->sio_pgrp;
		PGRP_LOCK(pg);
		LIST_FOREACH(p, &pg->pg_members, p_pglist) {
			PROC_LOCK(p);
			if (cansigio(sigio->sio_ucred, p->p_ucred) &&
			    (checkctty == 0 || (p->p_flag & P_CONTROLT)))
				psignal(p, sig);
			PROC_UNLOCK(p);
		}
		PGRP_UNLOCK(pg);
	}
	mtx_unlock(&sigio_lock);
}

// ---- The kqueue filter ---------------------------------------------------

static int filt_sigattach(struct knote *kn)
{
	struct proc *p = curthread->td_proc;

	// Watches the process of the thread that registers, not one named by the caller; kn_id holds
	// the signal number. EV_CLEAR starts the count again after each report.
	kn->kn_ptr.p_proc = p;
	kn->kn_flags |= EV_CLEAR;
	knlist_add(&p->p_klist, kn, 0);
	return 0;
}

static void filt_sigdetach(struct knote *kn)
{
	knlist_remove(&kn->kn_ptr.p_proc->p_klist, kn, 0);
}

static int filt_signal(struct knote *kn, long hint)
{
	// The list also carries other events, such as NOTE_CORE from coredump; those leave the count
	// alone. For signal 15 do_tdsignal passes NOTE_SIGNAL | 15, which matches a note whose kn_id
	// is 15.
	if (hint & NOTE_SIGNAL) {
		hint &= ~NOTE_SIGNAL;
		if ((long)kn->kn_id == hint)
			kn->kn_data++;
	}
	return kn->kn_data != 0;
}

struct filterops sig_filtops = {0, filt_sigattach, filt_sigdetach, filt_signal};

// ---- Posting and delivery --------------------------------------------------

void psignal(struct proc *p, int sig)
{
	if (!sig_valid(sig))
		panic("psignal(): invalid signal");
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (p->p_stat == PRS_ZOMBIE)
		return;
	tdsignal(sigtd(p, sig), sig, 0);
}

// Picks the thread to take the signal: the current one if it belongs to p and does not block it,
// then the first that does not block it, and failing that the first thread, for which do_tdsignal
// keeps the signal in the process's set.
struct thread *sigtd(struct proc *p, int sig)
{
	struct thread *td = curthread, *td2;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (td->td_proc == p && !SIGISMEMBER(td->td_sigmask, sig))
		return td;
	mtx_lock_spin(&sched_lock);
	FOREACH_THREAD_IN_PROC(p, td2)
		if (!SIGISMEMBER(td2->td_sigmask, sig))
			break;
	if (td2 == nullptr)
		td2 = TAILQ_FIRST(&p->p_threads);
	mtx_unlock_spin(&sched_lock);
	return td2;
}

void tdsignal(struct thread *td, int sig, int target)
{
	struct proc *p = td->td_proc;
	// Compared afterwards to see whether posting changed the process-wide set; only then is a P_SA
	// process woken from here to look at it.
	struct __sigset before = p->p_siglist;

	do_tdsignal(td, sig, target);
	if ((p->p_flag & P_SA) &&
	    memcmp(&before, &p->p_siglist, sizeof(before)) != 0) {
		p->p_flag |= P_SIGEVENT;
		wakeup(&p->p_siglist);
	}
}

void tdsigwakeup(struct thread *td, int sig, int action, int intrval)
{
	struct proc *p = td->td_proc;
	int prop = sigprop(sig);

	mtx_assert(&sched_lock, MA_OWNED);
	// A signal about to kill the process should not wait behind other work, so niceness and
	// priority are improved first; lower numbers are better.
	if (action == SIG_ACT_DFL && (prop & SA_KILL)) {
		if (p->p_nice > 0)
			sched_nice(p, 0);
		if (td->td_priority > PUSER)
			sched_prio(td, PUSER);
	}
	// Only an interruptible sleep is ended. A running thread notices through the flags set by
	// signotify, and an uninterruptible one after its sleep ends.
	if (!TD_ON_SLEEPQ(td) || !(td->td_flags & TDF_SINTR))
		return;
	// A default SIGCONT only continues; it must not end a sleep.
	if ((prop & SA_CONT) && action == SIG_ACT_DFL) {
		SIGDELSET(p->p_siglist, sig);
		SIGDELSET(td->td_siglist, sig);
		return;
	}
	if (td->td_priority > PUSER)
		sched_prio(td, PUSER);
	sleepq_abort(td, intrval);
}

// Interruptible sleepers can be suspended where they are; the others get an AST and stop on their
// way to user mode. With sending 0 the caller is td itself, which is passed over because issignal
// suspends it afterwards.
void sig_suspend_threads(struct thread *td, struct proc *p, int sending)
{
	struct thread *td2;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&sched_lock, MA_OWNED);
	FOREACH_THREAD_IN_PROC(p, td2) {
		if ((TD_IS_SLEEPING(td2) || TD_IS_SWAPPED(td2)) &&
		    (td2->td_flags & TDF_SINTR) && !TD_IS_SUSPENDED(td2))
			thread_suspend_one(td2);
		else if (sending || td != td2)
			td2->td_flags |= TDF_ASTPENDING;
	}
}

// Cheap test before the full selection. The signal returned is still pending: postsig or
// kern_sigtimedwait removes it, while sig_sleep_check leaves it there for later delivery.
int cursig(struct thread *td)
{
	PROC_LOCK_ASSERT(td->td_proc, MA_OWNED);
	mtx_assert(&td->td_proc->p_sigacts->ps_mtx, MA_OWNED);
	return sig_pending(td) ? issignal(td) : 0;
}

// Chooses the next signal that needs action from its caller, lowest number first, and deals with
// the others itself: ignored ones are dropped, a traced process stops for its debugger, a default
// stop takes place here. Both locks are held on entry and return but released while stopped, so
// each pass recomputes the pending set.
int issignal(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct __sigset pending;
	int sig, prop, newsig;

	for (;;) {
		bool traced = (p->p_flag & P_TRACED) || (p->p_stops & S_SIG);

		pending = td->td_siglist;
		SIGSETNAND(pending, td->td_sigmask);
		if (p->p_flag & P_PPWAIT)
			sig_del_stops(pending);
		if (!SIGNOTEMPTY(pending))
			return 0;
		sig = sig_ffs(&pending);
		if ((p->p_stops & S_SIG)) {
			mtx_unlock(&ps->ps_mtx);
			stopevent(p, S_SIG, sig);
			mtx_lock(&ps->ps_mtx);
		}
		if (SIGISMEMBER(ps->ps_sigignore, sig) && !traced) {
			SIGDELSET(td->td_siglist, sig);
			if (td->td_pflags & TDP_SA)
				SIGADDSET(td->td_sigmask, sig);
			continue;
		}
		if ((p->p_flag & P_TRACED) && !(p->p_flag & P_PPWAIT)) {
			if (ptrace_clear_single_step != nullptr)
				ptrace_clear_single_step(td);
			mtx_unlock(&ps->ps_mtx);
			// The debugger sees the signal first and decides what happens to it: 0 cancels it,
			// another number replaces it. The original is removed either way, and a replacement
			// that the thread blocks waits as pending.
			newsig = ptracestop(td, sig);
			mtx_lock(&ps->ps_mtx);
			SIGDELSET(td->td_siglist, sig);
			if (newsig == 0 || !(p->p_flag & P_TRACED))
				continue;
			sig = newsig;
			SIGADDSET(td->td_siglist, sig);
			if (td->td_pflags & TDP_SA)
				SIGDELSET(td->td_sigmask, sig);
			if (SIGISMEMBER(td->td_sigmask, sig))
				continue;
			signotify(td);
		}
		prop = sigprop(sig);
		switch (ps->ps_sigact[sig_idx(sig)]) {
		case SIG_DFL_ACT:
			// Processes 0 and 1 never die of a default action.
			if (p->p_pid <= 1)
				break;
			if (prop & SA_STOP) {
				if ((p->p_flag & P_TRACED) ||
				    ((prop & SA_TTYSTOP) && p->p_pgrp != nullptr &&
				     p->p_pgrp->pg_jobc == 0))
					break;
				mtx_unlock(&ps->ps_mtx);
				p->p_flag |= P_STOPPED_SIG;
				p->p_xstat = (u_short)sig;
				// The suspended thread must hold neither Giant nor the process lock while switched
				// out. sched_lock is kept from marking the suspension to mi_switch, so a SIGCONT
				// cannot resume the thread in between and be lost.
				DROP_GIANT();
				mtx_lock_spin(&sched_lock);
				sig_suspend_threads(td, p, 0);
				thread_stopped(p);
				thread_suspend_one(td);
				PROC_UNLOCK(p);
				mi_switch(SW_INVOL, nullptr);
				mtx_unlock_spin(&sched_lock);
				PICKUP_GIANT();
				PROC_LOCK(p);
				mtx_lock(&ps->ps_mtx);
				break;
			}
			if (prop & SA_IGNORE)
				break;
			return sig;
		case SIG_IGN_ACT:
			if (!(prop & SA_CONT) && !(p->p_flag & P_TRACED))
				printf("issignal\n");
			break;
		default:
			return sig;
		}
		SIGDELSET(td->td_siglist, sig);
	}
}

// Acts on a signal from issignal. Both locks are held on entry and, when a handler is set up,
// still held on return; sigexit does not return.
void postsig(int sig)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct __sigset returnmask;
	uintptr_t action;
	u_long code;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&ps->ps_mtx, MA_OWNED);
	SIGDELSET(td->td_siglist, sig);
	action = ps->ps_sigact[sig_idx(sig)];
	if ((p->p_stops & S_SIG)) {
		mtx_unlock(&ps->ps_mtx);
		stopevent(p, S_SIG, sig);
		mtx_lock(&ps->ps_mtx);
	}
	if (action == SIG_DFL_ACT ||
	    ((td->td_pflags & TDP_SA) && sig == SIGKILL)) {
		mtx_unlock(&ps->ps_mtx);
		sigexit(td, sig);
	}
	// returnmask is the mask that the handler's return restores. It is taken before
	// sig_after_delivery adds the handler's blocks, and after a sigsuspend it is the mask from
	// before that call.
	if (td->td_pflags & TDP_OLDMASK) {
		returnmask = td->td_oldsigmask;
		td->td_pflags &= ~TDP_OLDMASK;
	} else {
		returnmask = td->td_sigmask;
	}
	sig_after_delivery(ps, td, sig);
	count_signal(p);
	// trapsignal left the fault code for this signal; it is used once, and other signals get 0.
	if (p->p_sig == sig) {
		code = p->p_code;
		p->p_code = 0;
		p->p_sig = 0;
	} else {
		code = 0;
	}
	if (td->td_pflags & TDP_SA)
		thread_signal_add(td, sig);
	else
		send_frame(p, td, action, sig, &returnmask, code);
}

// Handles a fault raised by the thread itself. A caught, unblocked signal is delivered at once,
// its frame carrying the code; otherwise the signal is posted to this very thread, with the code
// kept in p_code and p_sig for postsig.
void trapsignal(struct thread *td, int sig, u_long code)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps;
	bool sa = (td->td_pflags & TDP_SA) != 0;

	// An upcall thread faults for the user thread it runs: it blocks
	// every signal for itself, but this one is the user thread's, and the
	// scheduler is to hear of it at the next return.
	if (sa && td->td_mailbox == nullptr)
		thread_user_enter(td);
	PROC_LOCK(p);
	if (sa) {
		SIGDELSET(td->td_sigmask, sig);
		mtx_lock_spin(&sched_lock);
		if (td->td_upcall != nullptr)
			td->td_upcall->ku_flags |= KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
	}
	ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	if (SIGISMEMBER(ps->ps_sigcatch, sig) && !(p->p_flag & P_TRACED) &&
	    !SIGISMEMBER(td->td_sigmask, sig)) {
		count_signal(p);
		if (sa) {
			// The user thread's mailbox takes it, or nothing can.
			if (td->td_mailbox == nullptr) {
				mtx_unlock(&ps->ps_mtx);
				sigexit(td, sig);
			}
			thread_signal_add(td, sig);
		} else {
			// The frame must be built before sig_after_delivery, since it is given the live
			// td_sigmask; postsig works from a copy and can do it the other way round.
			send_frame(p, td, ps->ps_sigact[sig_idx(sig)], sig,
				   &td->td_sigmask, code);
			sig_after_delivery(ps, td, sig);
		}
		mtx_unlock(&ps->ps_mtx);
	} else {
		// A fault the thread blocks or ignores would come straight
		// back at the same instruction: take the default action.
		if (!(p->p_flag & P_TRACED) &&
		    (SIGISMEMBER(td->td_sigmask, sig) ||
		     ps->ps_sigact[sig_idx(sig)] == SIG_IGN_ACT)) {
			SIGDELSET(td->td_sigmask, sig);
			SIGDELSET(ps->ps_sigcatch, sig);
			SIGDELSET(ps->ps_sigignore, sig);
			ps->ps_sigact[sig_idx(sig)] = SIG_DFL_ACT;
		}
		mtx_unlock(&ps->ps_mtx);
		p->p_code = code;
		p->p_sig = sig;
		// Init never dies of a default action, so an uncaught fault
		// would come back at the same instruction for ever: it dies
		// of it, and the panic names the signal.
		if (p->p_pid == 1 && !(p->p_flag & P_TRACED))
			sigexit(td, sig);
		// Target 1 puts the signal on this thread even while blocked; another thread must not
		// answer for the fault.
		tdsignal(td, sig, 1);
	}
	PROC_UNLOCK(p);
}

// Ends the process and does not return; the process lock held on entry is released on the way.
// Signals with SA_CORE try a core dump first, and success adds WCOREFLAG to the status: signal 11
// then exits with 11 | WCOREFLAG.
void sigexit(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	int status = sig;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_acflag |= AXSIG;
	if (sigprop(sig) & SA_CORE) {
		bool dumped = false;
		// The other threads hold still while the core is written; when
		// another thread has the process to itself, no core.
		if (thread_single(SINGLE_NO_EXIT) == 0) {
			p->p_sig = sig;
			EVENTHANDLER_INVOKE(process_sigcore_exit, td, sig);
			dumped = coredump(td) == 0; // releases the process lock
			PROC_LOCK(p);
		}
		if (dumped)
			status |= WCOREFLAG;
		if (kern_logsigexit)
			kern_log(LOG_INFO,
				 "pid %d (%s), uid %d: exited on signal %d%s\n",
				 p->p_pid, p->p_comm,
				 td->td_ucred != nullptr ? (int)td->td_ucred->cr_uid : -1,
				 sig & ~WCOREFLAG, dumped ? " (core dumped)" : "");
	}
	PROC_UNLOCK(p);
	exit1(td, status);
}

void killproc(struct proc *p, const char *why)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	kern_log(LOG_ERR, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid,
		 p->p_comm, p->p_ucred != nullptr ? (int)p->p_ucred->cr_uid : -1,
		 why);
	psignal(p, SIGKILL);
}

// Parks the thread until TDF_XSIG is cleared and returns td_xsig, in which the debugger may have
// put another signal or 0. An ending trace or a process in single-exit also lets it out. The
// process lock is held on entry and return and dropped while parked.
int ptracestop(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	struct thread *td2;
	int giant;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	td->td_flags |= TDF_XSIG;
	td->td_xsig = sig;
	while ((p->p_flag & P_TRACED) && (td->td_flags & TDF_XSIG)) {
		if (p->p_flag & P_SINGLE_EXIT) {
			td->td_flags &= ~TDF_XSIG;
			return sig;
		}
		p->p_xstat = (u_short)sig;
		p->p_xthread = td;
		p->p_flag |= P_STOPPED_SIG | P_STOPPED_TRACE;
		for (giant = 0; mtx_owned(&Giant); giant++)
			mtx_unlock(&Giant);
		mtx_lock_spin(&sched_lock);
		FOREACH_THREAD_IN_PROC(p, td2) {
			if (td2 == td)
				continue;
			if ((TD_IS_SLEEPING(td2) || TD_IS_SWAPPED(td2)) &&
			    (td2->td_flags & TDF_SINTR) && !TD_IS_SUSPENDED(td2))
				thread_suspend_one(td2);
			else
				td2->td_flags |= TDF_ASTPENDING;
		}
		bool leave;
		for (;;) {
			thread_stopped(p);
			thread_suspend_one(td);
			PROC_UNLOCK(p);
			mi_switch(SW_VOL, nullptr);
			mtx_unlock_spin(&sched_lock);
			PROC_LOCK(p);
			leave = !(p->p_flag & P_TRACED);
			// Suspended by the debugger: park again, unless the
			// process is going away.
			if (leave || !(td->td_flags & TDF_DBSUSPEND))
				break;
			if (p->p_flag & P_SINGLE_EXIT) {
				leave = true;
				break;
			}
			mtx_lock_spin(&sched_lock);
		}
		// Giant has to be taken before the process lock, so that lock is released while Giant is
		// restored to its old depth.
		PROC_UNLOCK(p);
		while (giant-- > 0)
			mtx_lock(&Giant);
		PROC_LOCK(p);
		if (leave)
			break;
	}
	return td->td_xsig;
}

// On the way back to user mode: act on every signal that is due.
void ast_signals(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps;
	int sig;

	PROC_LOCK(p);
	ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	// Several handlers may be set up in one return: each new frame interrupts the one before, so
	// the last signal taken runs first.
	while ((sig = cursig(td)) != 0)
		postsig(sig);
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);
}

// ---- The system calls ------------------------------------------------------

struct sigaction_args {
	int sig;
	struct sigaction *act;
	struct sigaction *oact;
};

// Shared by both entry points, which differ only in the flags recorded for the handler. A null act
// only queries. If copying the old action out fails, the new one is already in force.
static int do_sigaction_call(struct thread *td, void *args, int flags)
{
	auto uap = static_cast<struct sigaction_args *>(args);
	struct sigaction act, oact;
	int error;

	if (uap->act != nullptr && (error = copyin(uap->act, &act, sizeof(act))) != 0)
		return error;
	error = kern_sigaction(td, uap->sig, uap->act ? &act : nullptr,
			       uap->oact ? &oact : nullptr, flags);
	if (error == 0 && uap->oact != nullptr)
		error = copyout(&oact, uap->oact, sizeof(oact));
	return error;
}

int sigaction(struct thread *td, void *args)
{
	return do_sigaction_call(td, args, 0);
}

int kestova4_sigaction(struct thread *td, void *args)
{
	return do_sigaction_call(td, args, KSA_FREEBSD4);
}

struct osigaction_args {
	int signum;
	struct osigaction *nsa;
	struct osigaction *osa;
};

int osigaction(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigaction_args *>(args);
	struct osigaction sa;
	struct sigaction nsa = {}, osa = {};
	int error;

	// The old mask holds one 32-bit word, and only signals 1 to 31 are accepted.
	if (uap->signum <= 0 || uap->signum >= 32)
		return EINVAL;
	if (uap->nsa != nullptr) {
		if ((error = copyin(uap->nsa, &sa, sizeof(sa))) != 0)
			return error;
		nsa.sa_handler = sa.sa_handler;
		nsa.sa_flags = sa.sa_flags;
		nsa.sa_mask.__bits[0] = sa.sa_mask;
	}
	error = kern_sigaction(td, uap->signum, uap->nsa ? &nsa : nullptr,
			       uap->osa ? &osa : nullptr, KSA_OSIGSET);
	if (error == 0 && uap->osa != nullptr) {
		sa.sa_handler = osa.sa_handler;
		sa.sa_flags = osa.sa_flags;
		sa.sa_mask = osa.sa_mask.__bits[0];
		error = copyout(&sa, uap->osa, sizeof(sa));
	}
	return error;
}

struct osigvec_args {
	int signum;
	struct sigvec *nsv;
	struct sigvec *osv;
};

int osigvec(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigvec_args *>(args);
	struct sigvec vec;
	struct sigaction nsa = {}, osa = {};
	int error;

	if (uap->signum <= 0 || uap->signum >= 32)
		return EINVAL;
	if (uap->nsv != nullptr) {
		if ((error = copyin(uap->nsv, &vec, sizeof(vec))) != 0)
			return error;
		nsa.sa_handler = vec.sv_handler;
		nsa.sa_mask.__bits[0] = vec.sv_mask;
		// SV_INTERRUPT and SA_RESTART share a bit with opposite meanings, so flipping it
		// translates: flags of 0 become restart, and SV_INTERRUPT becomes no restart. The same
		// flip goes the other way below.
		nsa.sa_flags = vec.sv_flags ^ SV_INTERRUPT;
	}
	error = kern_sigaction(td, uap->signum, uap->nsv ? &nsa : nullptr,
			       uap->osv ? &osa : nullptr, KSA_OSIGSET);
	if (error == 0 && uap->osv != nullptr) {
		vec.sv_handler = osa.sa_handler;
		vec.sv_mask = osa.sa_mask.__bits[0];
		vec.sv_flags = (osa.sa_flags & ~SA_NOCLDWAIT) ^ SV_INTERRUPT;
		error = copyout(&vec, uap->osv, sizeof(vec));
	}
	return error;
}

struct sigprocmask_args {
	int how;
	const struct __sigset *set;
	struct __sigset *oset;
};

int sigprocmask(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigprocmask_args *>(args);
	struct __sigset set, oset;
	int error;

	if (uap->set != nullptr && (error = copyin(uap->set, &set, sizeof(set))) != 0)
		return error;
	error = kern_sigprocmask(td, uap->how, uap->set ? &set : nullptr,
				 uap->oset ? &oset : nullptr, 0);
	if (error == 0 && uap->oset != nullptr)
		error = copyout(&oset, uap->oset, sizeof(oset));
	return error;
}

struct osigprocmask_args {
	int how;
	uint32_t mask;
};

int osigprocmask(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigprocmask_args *>(args);
	struct __sigset set = {}, oset;
	int error;

	set.__bits[0] = uap->mask;
	error = kern_sigprocmask(td, uap->how, &set, &oset, 1);
	td->td_retval[0] = (register_t)oset.__bits[0];
	return error;
}

struct osigmask_args {
	uint32_t mask;
};

int osigblock(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigmask_args *>(args);
	struct proc *p = td->td_proc;
	struct __sigset set = {};

	set.__bits[0] = uap->mask;
	SIG_CANTMASK(set);
	PROC_LOCK(p);
	td->td_retval[0] = (register_t)td->td_sigmask.__bits[0];
	td->td_sigmask.__bits[0] |= set.__bits[0];
	PROC_UNLOCK(p);
	return 0;
}

int osigsetmask(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigmask_args *>(args);
	struct proc *p = td->td_proc;
	struct __sigset set = {};

	set.__bits[0] = uap->mask;
	SIG_CANTMASK(set);
	PROC_LOCK(p);
	td->td_retval[0] = (register_t)td->td_sigmask.__bits[0];
	SIGSETOLD(td->td_sigmask, set.__bits[0]);
	signotify(td);
	PROC_UNLOCK(p);
	return 0;
}

struct sigpending_args {
	struct __sigset *set;
};

int sigpending(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigpending_args *>(args);
	struct proc *p = td->td_proc;
	struct __sigset set;

	PROC_LOCK(p);
	// Pending signals live in two places, so the answer joins the process's set with this
	// thread's; those held by other threads are not reported.
	set = p->p_siglist;
	SIGSETOR(set, td->td_siglist);
	PROC_UNLOCK(p);
	return copyout(&set, uap->set, sizeof(set));
}

int osigpending(struct thread *td, void *)
{
	struct proc *p = td->td_proc;
	struct __sigset set;

	PROC_LOCK(p);
	set = p->p_siglist;
	SIGSETOR(set, td->td_siglist);
	PROC_UNLOCK(p);
	td->td_retval[0] = (register_t)set.__bits[0];
	return 0;
}

struct sigsuspend_args {
	const struct __sigset *sigmask;
};

int sigsuspend(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigsuspend_args *>(args);
	struct __sigset mask;
	int error;

	if ((error = copyin(uap->sigmask, &mask, sizeof(mask))) != 0)
		return error;
	return kern_sigsuspend(td, mask);
}

int osigsuspend(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigmask_args *>(args);
	struct proc *p = td->td_proc;
	struct __sigset mask;

	PROC_LOCK(p);
	td->td_oldsigmask = td->td_sigmask;
	td->td_pflags |= TDP_OLDMASK;
	mask = td->td_sigmask;
	// Only the first word is replaced, so blocks on signals above 32 stay in force during the
	// wait. TDP_OLDMASK works as in kern_sigsuspend.
	SIGSETOLD(mask, uap->mask);
	SIG_CANTMASK(mask);
	td->td_sigmask = mask;
	signotify(td);
	while (msleep(p->p_sigacts, &p->p_mtx, PPAUSE | PCATCH, "opause", 0) == 0)
		;
	PROC_UNLOCK(p);
	return EINTR;
}

struct sigaltstack_args {
	struct sigaltstack *ss;
	struct sigaltstack *oss;
};

int sigaltstack(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigaltstack_args *>(args);
	struct sigaltstack ss, oss;
	int error;

	if (uap->ss != nullptr && (error = copyin(uap->ss, &ss, sizeof(ss))) != 0)
		return error;
	error = kern_sigaltstack(td, uap->ss ? &ss : nullptr,
				 uap->oss ? &oss : nullptr);
	if (error == 0 && uap->oss != nullptr)
		error = copyout(&oss, uap->oss, sizeof(oss));
	return error;
}

struct osigstack_args {
	struct osigstack *nss;
	struct osigstack *oss;
};

int osigstack(struct thread *td, void *args)
{
	auto uap = static_cast<struct osigstack_args *>(args);
	struct osigstack nss, oss;
	int error = 0;

	if (uap->nss != nullptr && (error = copyin(uap->nss, &nss, sizeof(nss))) != 0)
		return error;
	oss.ss_sp = (uintptr_t)td->td_sigstk.ss_sp;
	oss.ss_onstack = sigonstack(user_sp(td));
	if (uap->nss != nullptr) {
		td->td_sigstk.ss_sp = (void *)nss.ss_sp;
		// The old interface gives no size, and 0 tells sigonstack to go by the flag below instead
		// of comparing addresses.
		td->td_sigstk.ss_size = 0;
		// The bit as given: a stale one would refuse every later
		// sigaltstack as made on the alternate stack.
		td->td_sigstk.ss_flags = nss.ss_onstack & SS_ONSTACK;
		td->td_pflags |= TDP_ALTSTACK;
	}
	if (uap->oss != nullptr)
		error = copyout(&oss, uap->oss, sizeof(oss));
	return error;
}

// Puts a taken signal back when its record could not be written.
static int wait_copyout(struct thread *td, const struct ksiginfo64 *info,
			void *uaddr, size_t len)
{
	int error = copyout(info, uaddr, len);
	if (error != 0) {
		struct proc *p = td->td_proc;
		PROC_LOCK(p);
		// Target 1 returns it to the thread that took it, so a failed copy does not lose the
		// signal.
		tdsignal(td, info->si_signo, 1);
		PROC_UNLOCK(p);
	}
	return error;
}

struct sigtimedwait_args {
	const struct __sigset *set;
	struct ksiginfo64 *info;
	const struct timespec *timeout;
};

int sigtimedwait(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigtimedwait_args *>(args);
	struct __sigset set;
	struct timespec ts;
	struct ksiginfo64 info;
	int error;

	if (uap->timeout != nullptr &&
	    (error = copyin(uap->timeout, &ts, sizeof(ts))) != 0)
		return error;
	if ((error = copyin(uap->set, &set, sizeof(set))) != 0)
		return error;
	error = kern_sigtimedwait(td, set, &info, uap->timeout ? &ts : nullptr);
	if (error != 0)
		return error;
	if (uap->info != nullptr &&
	    (error = wait_copyout(td, &info, uap->info, sizeof(info))) != 0)
		return error;
	td->td_retval[0] = info.si_signo;
	return 0;
}

struct sigwaitinfo_args {
	const struct __sigset *set;
	struct ksiginfo64 *info;
};

int sigwaitinfo(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigwaitinfo_args *>(args);
	struct __sigset set;
	struct ksiginfo64 info;
	int error;

	if ((error = copyin(uap->set, &set, sizeof(set))) != 0)
		return error;
	error = kern_sigtimedwait(td, set, &info, nullptr);
	if (error != 0)
		return error;
	if (uap->info != nullptr &&
	    (error = wait_copyout(td, &info, uap->info, sizeof(info))) != 0)
		return error;
	td->td_retval[0] = info.si_signo;
	return 0;
}

struct sigwait_args {
	const struct __sigset *set;
	int *sig;
};

int sigwait(struct thread *td, void *args)
{
	auto uap = static_cast<struct sigwait_args *>(args);
	struct __sigset set;
	struct ksiginfo64 info;
	int error;

	error = copyin(uap->set, &set, sizeof(set));
	if (error == 0) {
		error = kern_sigtimedwait(td, set, &info, nullptr);
		// ERESTART is passed up so that the wait starts again. Other results become the call's
		// value while the call itself succeeds, since sigwait returns error numbers directly.
		if (error == ERESTART)
			return error;
		// Copying only the first int of info yields the signal number, so si_signo has to remain
		// the first member.
		if (error == 0)
			error = wait_copyout(td, &info, uap->sig, sizeof(int));
	}
	td->td_retval[0] = error;
	return 0;
}

} // extern "C"

// ---- Core dumps -----------------------------------------------------------

#include "sys/jail.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/reboot.h"
#include "sys/vnode.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"

#define ACORE 0x08        // p_acflag: dumped core
#define NOTE_CORE 0x10000000
#define UF_NODUMP 0x00000001
#define CORE_MODE 0660
#define CORE_OPEN (FWRITE | 0x200 | 0x100) // O_CREAT, O_NOFOLLOW
// The extra bit makes the open fail with EEXIST on a name already taken, which is how
// corename_probe finds a free index.
#define CORE_OPEN_EXCL (CORE_OPEN | 0x800)
#define CORENAME_MAX 1024

typedef void (*coredump_start_fn)(void *arg, struct thread *td, char *path);
typedef void (*coredump_finish_fn)(void *arg, struct thread *td);
EVENTHANDLER_DECLARE(app_coredump_start, coredump_start_fn);
EVENTHANDLER_DECLARE(app_coredump_finish, coredump_finish_fn);

extern "C" {
int do_coredump = 1;
int sugid_coredump = 1;
int sugid_core_uid, sugid_core_gid;
int set_core_nodump_flag = 1;
int coredump_on_shutdown = 1;
int num_cores = 5;
char corefilename[CORENAME_MAX] = "%N.core.%I";
int compress_user_cores, compress_user_cores_gzlevel = -1;
int compress_user_cores_reduce_giant = 1;
int sysctl_debug_num_cores_check(SYSCTL_HANDLER_ARGS);
char *expand_name(const char *name, uid_t uid, struct thread *td);
}

SYSCTL_INT(_kern, OID_AUTO, coredump, CTLFLAG_RW, &do_coredump, 0,
	   "Enable/Disable coredumps");
SYSCTL_INT(_kern, OID_AUTO, sugid_coredump, CTLFLAG_RW, &sugid_coredump, 0,
	   "Enable coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, sugid_core_uid, CTLFLAG_RW, &sugid_core_uid, 0,
	   "UID to use while coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, sugid_core_gid, CTLFLAG_RW, &sugid_core_gid, 0,
	   "GID to use while coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, nodump_coredump, CTLFLAG_RW, &set_core_nodump_flag, 0,
	   "Enable setting the NODUMP flag on coredump files");
SYSCTL_INT(_kern, OID_AUTO, coredump_on_shutdown, CTLFLAG_RW, &coredump_on_shutdown,
	   0, "Enable/Disable coredumps on system shutdown");
// The shutdown flag the policy reads, for the platform's tools to see.
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, qvt_rebooting, CTLFLAG_RD, &rebooting, 0, "");
SYSCTL_STRING(_kern, OID_AUTO, corefile, CTLFLAG_RW, corefilename,
	      sizeof(corefilename), "process corefile name format string");
SYSCTL_PROC(_debug, OID_AUTO, ncores, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_debug_num_cores_check, "I", "");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores, CTLFLAG_RW, &compress_user_cores,
	   0, "");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_gzlevel, CTLFLAG_RW,
	   &compress_user_cores_gzlevel, 0, "user core gz compression level");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_reduce_giant, CTLFLAG_RW,
	   &compress_user_cores_reduce_giant, 0,
	   "reduce giant lock usage while compressing core");

namespace {
// Appends s to buf at *n; false when it does not fit.
bool corename_put(char *buf, size_t *n, const char *s)
{
	size_t len = strlen(s);
	// The test is >= so that a byte is left for the NUL: at most 1023 characters fit.
	if (*n + len >= CORENAME_MAX)
		return false;
	memcpy(buf + *n, s, len);
	*n += len;
	return true;
}

// Tries the index digits of "%I" until a name is free; false on a
// creation or close failure.
bool corename_probe(char *name, size_t indexpos, uid_t uid, struct thread *td)
{
	struct proc *p = td->td_proc;
	struct nameidata nd;

	// The digit is overwritten in place at indexpos. A free name is claimed by creating an empty
	// file, which core_open then opens again. With num_cores 5 and the digits 0 to 4 all taken,
	// the name keeps the 4.
	for (int i = 0; i < num_cores; i++) {
		name[indexpos] = (char)('0' + i);
		int flags = CORE_OPEN_EXCL;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, name, td);
		int error = vn_open(&nd, &flags, CORE_MODE, -1);
		if (error == EEXIST)
			continue;
		if (error != 0) {
			kern_log(LOG_ERR,
				 "pid %d (%s), uid (%u):  Path `%s' failed on initial open test, error = %d\n",
				 p->p_pid, p->p_comm, uid, name, error);
			return false;
		}
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(nd.ni_vp, 0, td);
		if ((error = vn_close(nd.ni_vp, FWRITE, td->td_ucred, td)) != 0) {
			kern_log(LOG_ERR,
				 "pid %d (%s), uid (%u):  Path `%s' failed on close after initial open test, error = %d\n",
				 p->p_pid, p->p_comm, uid, name, error);
			return false;
		}
		return true;
	}
	return true; // every index exists: the last one is reused
}

// Opens the core file; EFAULT (closed again) for anything but a regular
// file with one link owned by whoever may own this core.
int core_open(struct thread *td, const char *name, struct vnode **vpp)
{
	struct proc *p = td->td_proc;
	struct ucred *cred = td->td_ucred;
	struct nameidata nd;
	struct vattr va;
	int flags = CORE_OPEN, error;

	NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, name, td);
	if ((error = vn_open(&nd, &flags, CORE_MODE, -1)) != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	// Someone else's file (perhaps held open by them) never receives
	// this process's memory.
	uid_t owner = (p->p_flag & P_SUGID) ? (uid_t)sugid_core_uid : cred->cr_uid;
	// The checks are made on the open, locked vnode and not on the path, so the file tested is the
	// file written. A second link would expose the core under another name.
	if (vp->v_type != VREG || VOP_GETATTR(vp, &va, cred, td) != 0 ||
	    va.va_nlink != 1 || (va.va_uid != cred->cr_uid && va.va_uid != owner)) {
		VOP_UNLOCK(vp, 0, td);
		(void)vn_close(vp, FWRITE, cred, td);
		return EFAULT;
	}
	VOP_UNLOCK(vp, 0, td);
	*vpp = vp;
	return 0;
}

// Empties the core file, sets its no-dump flag and a set-id process's
// core owner.
void core_prepare(struct thread *td, struct vnode *vp)
{
	struct vattr va;

	vattr_null(&va);
	va.va_size = 0;
	if (set_core_nodump_flag)
		va.va_flags = UF_NODUMP;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	(void)VOP_SETATTR(vp, &va, td->td_ucred, td);
	// The owner is changed with proc0's credentials, since giving a file away needs a privilege
	// the dumping process may lack.
	if (td->td_proc->p_flag & P_SUGID) {
		vattr_null(&va);
		va.va_uid = (uid_t)sugid_core_uid;
		va.va_gid = (gid_t)sugid_core_gid;
		(void)VOP_SETATTR(vp, &va, proc0.p_ucred, td);
	}
	VOP_UNLOCK(vp, 0, td);
}

void core_unlock(struct vnode *vp, struct proc *p, bool locked)
{
	struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
	if (locked)
		(void)VOP_ADVLOCK(vp, p, F_UNLCK, &lf, F_FLOCK);
}
} // namespace

extern "C" {

int sysctl_debug_num_cores_check(SYSCTL_HANDLER_ARGS)
{
	// The new value is read into a copy and clamped to 0 through 10, so 25 becomes 10;
	// corename_probe writes a single digit, '0' to '9'.
	int value = num_cores;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	num_cores = value < 0 ? 0 : value > 10 ? 10 : value;
	return 0;
}

// Builds the core file's path from corefilename. The caller frees the result with M_TEMP; null
// means out of memory, a path too long or a failed probe. With the default format the name prog
// first becomes prog.core.0, and corename_probe then settles the digit.
char *expand_name(const char *name, uid_t uid, struct thread *td)
{
	struct proc *p = td->td_proc;
	char *buf, num[16];
	size_t n = 0, indexpos = 0;
	bool has_index = false, ok = true;

	if ((buf = (char *)malloc(CORENAME_MAX, M_TEMP, M_NOWAIT)) == nullptr)
		return nullptr;
	for (const char *f = corefilename; ok && *f != '\0'; f++) {
		if (*f != '%') {
			char one[2] = {*f, 0};
			ok = corename_put(buf, &n, one);
			continue;
		}
		switch (*++f) {
		case '%':
			ok = corename_put(buf, &n, "%");
			break;
		case 'H': {
			char *host = (char *)malloc(MAXHOSTNAMELEN, M_TEMP, M_NOWAIT);
			if (host == nullptr) {
				kern_log(LOG_ERR,
					 "pid %ld (%s), uid (%lu): unable to alloc memory for corefile hostname\n",
					 (long)p->p_pid, name, (u_long)uid);
				free(buf, M_TEMP);
				return nullptr;
			}
			getcredhostname(td->td_ucred, host, MAXHOSTNAMELEN);
			ok = corename_put(buf, &n, host);
			free(host, M_TEMP);
			break;
		}
		case 'I':
			indexpos = n;
			has_index = true;
			ok = corename_put(buf, &n, "0");
			break;
		case 'N':
			ok = corename_put(buf, &n, name);
			break;
		case 'P':
			snprintf(num, sizeof(num), "%u", (u_int)p->p_pid);
			ok = corename_put(buf, &n, num);
			break;
		case 'U':
			snprintf(num, sizeof(num), "%u", (u_int)uid);
			ok = corename_put(buf, &n, num);
			break;
		case '\0':
			// Steps back so that the loop's f++ lands on the NUL and not beyond it.
			f--; // a lone '%' at the end: nothing follows
			break;
		default:
			kern_log(LOG_ERR, "Unknown format character %c in `%s'\n", *f,
				 corefilename);
			break;
		}
	}
	if (!ok) {
		kern_log(LOG_ERR, "pid %ld (%s), uid (%lu): corename is too long\n",
			 (long)p->p_pid, name, (u_long)uid);
		free(buf, M_TEMP);
		return nullptr;
	}
	buf[n] = '\0';
	// With num_cores at 0 nothing is probed and the digit stays 0, so one file is reused.
	if (has_index && num_cores > 0 && !corename_probe(buf, indexpos, uid, td)) {
		free(buf, M_TEMP);
		return nullptr;
	}
	return buf;
}

// Writes the core through the ABI's sv_coredump and returns 0 or an error. Entered with the
// process lock held and left without it on every path, which sigexit depends on.
int coredump(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct ucred *cred = td->td_ucred;
	struct vnode *vp;
	struct mount *mp;
	struct flock lf;
	char *name;
	int error, error1;

	PROC_LOCK_ASSERT(p, MA_OWNED);
	KNOTE_LOCKED(&p->p_klist, NOTE_CORE);
	if (p->p_stops & S_CORE)
		stopevent(p, S_CORE, 0);
	// shutdown_nice sets rebooting early, so with coredump_on_shutdown off the processes killed
	// during the shutdown leave no core.
	if (!do_coredump || (!sugid_coredump && (p->p_flag & P_SUGID)) ||
	    (rebooting && !coredump_on_shutdown)) {
		PROC_UNLOCK(p);
		return EFAULT;
	}
	rlim_t limit = lim_cur(p, RLIMIT_CORE);
	PROC_UNLOCK(p);
	if (limit == 0)
		return EFBIG;

	mtx_lock(&Giant);
	for (;;) {
		if ((name = expand_name(p->p_comm, cred->cr_uid, td)) == nullptr) {
			mtx_unlock(&Giant);
			return EINVAL;
		}
		if ((error = core_open(td, name, &vp)) != 0) {
			mtx_unlock(&Giant);
			free(name, M_TEMP);
			return error;
		}
		lf = {0, 0, 0, F_WRLCK, SEEK_SET};
		// The lock is advisory, and failing to get it does not stop the dump; locked only
		// remembers whether there is something to release.
		bool locked = VOP_ADVLOCK(vp, p, F_SETLK, &lf, F_FLOCK) == 0;
		// Asked without sleeping, because a wait here would keep the core file open while the file
		// system is suspended; on refusal the file is closed, the name freed and the loop starts
		// over.
		if (vn_start_write(vp, &mp, VW_NOWAIT) == 0) {
			core_prepare(td, vp);
			PROC_LOCK(p);
			p->p_acflag |= ACORE;
			PROC_UNLOCK(p);
			EVENTHANDLER_INVOKE(app_coredump_start, td, name);
			error = p->p_sysent->sv_coredump != nullptr
					? p->p_sysent->sv_coredump(td, vp, limit)
					: ENOSYS;
			EVENTHANDLER_INVOKE(app_coredump_finish, td);
			core_unlock(vp, p, locked);
			vn_finished_write(mp);
			break;
		}
		// The file system is suspended: wait for it and start again.
		core_unlock(vp, p, locked);
		error = vn_close(vp, FWRITE, cred, td);
		free(name, M_TEMP);
		if (error == 0)
			error = vn_start_write(nullptr, &mp, VW_SLEEP_ONLY | VW_CATCH);
		if (error != 0) {
			mtx_unlock(&Giant);
			return error;
		}
	}
	error1 = vn_close(vp, FWRITE, cred, td);
	mtx_unlock(&Giant);
	free(name, M_TEMP);
	return error != 0 ? error : error1;
}

} // extern "C"
