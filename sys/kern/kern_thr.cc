// One-to-one threads: each user thread is a kernel thread of the
// process, named by its thread id. Process-scope threads share one
// thread group; a system-scope thread gets a group of its own.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/smp.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/thr.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/umtx.h"
#include "i386/include/ucontext.h"

extern "C" {
// These can change at run time through the sysctls in kern_thread.cc, so each creation reads them
// afresh.
extern int thr_scope, thr_concurrency;
extern int max_threads_per_proc, max_groups_per_proc;
}

namespace {
// Zero in thr_concurrency selects twice the CPU count: 4 CPUs give 8.
int default_concurrency(void)
{
	return thr_concurrency != 0 ? thr_concurrency : 2 * mp_ncpus;
}

// A group for new threads: per-group state zeroed, scheduling
// parameters of the caller's group.
struct ksegrp *new_ksegrp(struct thread *td)
{
	struct ksegrp *kg = ksegrp_alloc(), *kg0 = td->td_ksegrp;

	// The marker members of struct ksegrp bound both ranges, so where a new field is placed
	// decides whether it starts at zero or is inherited from the caller's group.
	memset(&kg->kg_startzero, 0,
	       offsetof(struct ksegrp, kg_endzero) - offsetof(struct ksegrp, kg_startzero));
	memcpy(&kg->kg_startcopy, &kg0->kg_startcopy,
	       offsetof(struct ksegrp, kg_endcopy) - offsetof(struct ksegrp, kg_startcopy));
	sched_init_concurrency(kg);
	return kg;
}

bool system_scope(int flags)
{
	// The sysctl overrides the caller: 1 forces process scope, 2 system scope, and other values
	// leave the choice to the flag.
	if (thr_scope == 1)
		return false;
	if (thr_scope == 2)
		return true;
	return (flags & THR_SYSTEM_SCOPE) != 0;
}

// Undoes a creation that failed before thread_link. A linked thread must not come here, since
// nothing takes it off the process and group lists.
void discard_thread(struct thread *td)
{
	if (td->td_ucred != nullptr) {
		crfree(td->td_ucred);
		td->td_ucred = nullptr;
	}
	thread_free(td);
}

// The process-scope group, made when there is none; *newkg tells the
// caller to link it.
struct ksegrp *procscope_group(struct thread *td, bool *linkit)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg;

	*linkit = false;
	if ((kg = p->p_procscopegrp) != nullptr)
		return kg;
	// ksegrp_alloc may sleep, so the group is built before taking the process lock and the pointer
	// is tested again under it. If two callers both saw null, the first to lock installs its
	// group; the second adopts that one and frees its own.
	struct ksegrp *newkg = new_ksegrp(td);
	PROC_LOCK(p);
	if (p->p_procscopegrp == nullptr) {
		p->p_procscopegrp = newkg;
		kg = newkg;
		*linkit = true;
	} else {
		kg = p->p_procscopegrp;
	}
	PROC_UNLOCK(p);
	if (!*linkit)
		ksegrp_free(newkg);
	return kg;
}

struct thr_create_args {
	struct __ucontext *ctx;
	long *id;
	int flags;
};
struct thr_new_args {
	struct thr_param *param;
	int param_size;
};
struct thr_exit_args {
	long *state;
};
struct thr_self_args {
	long *id;
};
struct thr_kill_args {
	long id;
	int sig;
};
struct thr_suspend_args {
	const struct timespec *timeout;
};
struct thr_wake_args {
	long id;
};

// Process lock held.
struct thread *thread_by_id(struct proc *p, long id)
{
	struct thread *td;

	// The pointer found is good only while the process lock stays held; after that the thread may
	// exit.
	FOREACH_THREAD_IN_PROC(p, td) {
		if (td->td_tid == id)
			return td;
	}
	return nullptr;
}
} // namespace

extern "C" {

int create_thread(struct thread *td, struct __mcontext *ctx,
		  void (*start_func)(void *), void *arg, char *stack_base,
		  size_t stack_size, char *tls_base, long *child_tid,
		  long *parent_tid, int flags, int cpu)
{
	struct proc *p = td->td_proc;
	struct thread *newtd;
	struct ksegrp *kg, *newkg = nullptr;
	bool linkkg = false;
	int error;

	if (p->p_numksegrps >= max_groups_per_proc ||
	    p->p_numthreads >= max_threads_per_proc)
		return EPROCLIM;
	bool sysscope = system_scope(flags);

	// Allocation may sleep, so it comes before the locks. The ids are stored while the thread is
	// still unlinked and has no credential, so a fault needs only thread_free, and the new thread
	// finds its id in place when it first runs.
	newtd = thread_alloc();
	if ((child_tid != nullptr && suword(child_tid, newtd->td_tid) != 0) ||
	    (parent_tid != nullptr && suword(parent_tid, newtd->td_tid) != 0)) {
		thread_free(newtd);
		return EFAULT;
	}
	// The zone hands back items with values from earlier use. td_tid must stay outside this range:
	// the id was already given out, and thread_by_id matches on it.
	memset(&newtd->td_startzero, 0,
	       offsetof(struct thread, td_endzero) - offsetof(struct thread, td_startzero));
	newtd->td_lastcpu = newtd->td_oncpu = 255;
	newtd->td_base_pri = td->td_base_pri;
	newtd->td_priority = td->td_priority;
	newtd->td_proc = p;
	newtd->td_ucred = crhold(td->td_ucred);
	cpu_set_upcall(newtd, td);

	// thr_create brings a whole machine context; thr_new brings a function, stack and TLS base to
	// build one from. Both ways can fail, so they finish before the thread is linked.
	if (ctx != nullptr) {
		error = set_mcontext(newtd, ctx);
	} else {
		struct td_sigstack stack = {stack_base, stack_size, 0};
		cpu_set_upcall_kse(newtd, start_func, arg, &stack);
		error = cpu_set_user_tls(newtd, tls_base);
	}
	if (error != 0) {
		discard_thread(newtd);
		return error;
	}

	// The first extra thread makes the caller's group the process-scope
	// group.
	if ((p->p_flag & P_HADTHREADS) == 0) {
		mtx_lock_spin(&sched_lock);
		p->p_procscopegrp = td->td_ksegrp;
		sched_set_concurrency(td->td_ksegrp, default_concurrency());
		mtx_unlock_spin(&sched_lock);
	}
	if (!sysscope) {
		kg = procscope_group(td, &linkkg);
		if (linkkg)
			newkg = kg;
	} else {
		kg = newkg = new_ksegrp(td);
	}

	PROC_LOCK(p);
	p->p_flag |= P_HADTHREADS;
	newtd->td_sigmask = td->td_sigmask;
	mtx_lock_spin(&sched_lock);
	// The group goes first: ksegrp_link sets kg_proc, which thread_link reads.
	if (newkg != nullptr)
		ksegrp_link(newkg, p);
	thread_link(newtd, kg);
	PROC_UNLOCK(p);
	if (newkg != nullptr) {
		sched_fork_ksegrp(td, newkg);
		if (linkkg)
			sched_set_concurrency(newkg, default_concurrency());
	}
	sched_fork_thread(td, newtd);
	// thread_link reset the state and flags, so the thread is marked and bound after it. Holding
	// sched_lock up to setrunqueue keeps other CPUs from running it half set up.
	TD_SET_CAN_RUN(newtd);
	if (flags & THR_BIND_CPU)
		sched_bind(newtd, cpu);
	setrunqueue(newtd, 0);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

int kern_thr_new(struct thread *td, struct thr_param *param)
{
	return create_thread(td, nullptr, param->start_func, param->arg,
			     param->stack_base, param->stack_size,
			     param->tls_base, param->child_tid,
			     param->parent_tid, param->flags, param->cpu);
}

int thr_new(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_new_args *>(args);
	struct thr_param param;
	int error;

	// Without the cast the comparison would be unsigned, and a negative size would pass as a huge
	// one.
	if (uap->param_size < (int)sizeof(param))
		return EINVAL;
	if ((error = copyin(uap->param, &param, sizeof(param))) != 0)
		return error;
	return kern_thr_new(td, &param);
}

int thr_create(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_create_args *>(args);
	struct __ucontext ctx;
	int error;

	if ((error = copyin(uap->ctx, &ctx, sizeof(ctx))) != 0)
		return error;
	return create_thread(td, &ctx.uc_mcontext, nullptr, nullptr, nullptr,
			     0, nullptr, uap->id, nullptr, uap->flags, 0);
}

int thr_self(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_self_args *>(args);

	return suword(uap->id, td->td_tid) != 0 ? EFAULT : 0;
}

// The state word tells joiners the thread is gone.
int thr_exit(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_exit_args *>(args);
	struct proc *p = td->td_proc;

	// Writing user memory can fault and sleep, so this precedes the locks. The word is set before
	// the wake, so a woken joiner reads 1.
	if (uap->state != nullptr) {
		(void)suword(uap->state, 1);
		(void)kern_umtx_wake(td, uap->state, 0x7fffffff);
	}
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	// thread_exit panics for the last thread of a threaded process, so a lone caller gets 0 back
	// and keeps running. The others call thread_stopped first, as a signal stop may be waiting for
	// just this thread.
	if (p->p_numthreads != 1) {
		thread_stopped(p);
		thread_exit();
		// not reached
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	return 0;
}

int thr_kill(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_kill_args *>(args);
	struct proc *p = td->td_proc;
	struct thread *ttd;
	int error = 0;

	PROC_LOCK(p);
	if (uap->id == -1) {
		if ((u_int)uap->sig > THR_MAXSIG) {
			error = EINVAL;
		} else {
			// ESRCH stands unless a thread other than the caller is found. Signal 0 stops at the
			// first such thread and sends nothing.
			error = ESRCH;
			FOREACH_THREAD_IN_PROC(p, ttd) {
				if (ttd == td)
					continue;
				error = 0;
				if (uap->sig == 0)
					break;
				tdsignal(ttd, uap->sig, 1);
			}
		}
	} else if ((ttd = thread_by_id(p, uap->id)) == nullptr) {
		error = ESRCH;
	} else if (uap->sig == 0) {
		// only asks whether it exists
	} else if (uap->sig < 1 || uap->sig > THR_MAXSIG) {
		error = EINVAL;
	} else {
		tdsignal(ttd, uap->sig, 1);
	}
	PROC_UNLOCK(p);
	return error;
}

int kern_thr_suspend(struct thread *td, struct timespec *tsp)
{
	struct proc *p = td->td_proc;
	struct timespec deadline = {}, now;
	int error = 0, hz_ticks = 0;

	if (tsp != nullptr) {
		if (tsp->tv_nsec < 0 || tsp->tv_nsec > 1000000000 || tsp->tv_sec < 0)
			return EINVAL;
		if (tsp->tv_sec == 0 && tsp->tv_nsec == 0)
			return ETIMEDOUT;
		struct timeval tv = {tsp->tv_sec, tsp->tv_nsec / 1000};
		hz_ticks = tvtohz(&tv);
		nanouptime(&deadline);
		timespecadd(&deadline, tsp);
	}
	PROC_LOCK(p);
	// thr_wake sets the flag under the process lock, which msleep gives up only as it goes to
	// sleep, so no wakeup slips in between. One sent before the call is kept in the flag; several
	// count as one. Zero hz_ticks sleeps without limit.
	while ((td->td_flags & TDF_THRWAKEUP) == 0) {
		error = msleep(td, &p->p_mtx, td->td_priority | PCATCH, "lthr", hz_ticks);
		if (error != EWOULDBLOCK)
			break;
		// Ticks that caught up in a burst end the sleep early: sleep
		// out the rest on the uptime.
		getnanouptime(&now);
		if (!timespeclt(&now, &deadline))
			break;
		struct timespec left = deadline;
		timespecsub(&left, &now);
		struct timeval tv = {left.tv_sec, left.tv_nsec / 1000};
		hz_ticks = tvtohz(&tv);
	}
	// A wakeup wins over a timeout or signal that came with it.
	if (td->td_flags & TDF_THRWAKEUP) {
		mtx_lock_spin(&sched_lock);
		td->td_flags &= ~TDF_THRWAKEUP;
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return 0;
	}
	PROC_UNLOCK(p);
	// A restarted call would begin its whole interval again: 10 seconds interrupted after 9 would
	// last 19. So a timed call gets EINTR, and only an untimed one keeps ERESTART.
	if (error == EWOULDBLOCK)
		error = ETIMEDOUT;
	else if (error == ERESTART && hz_ticks != 0)
		error = EINTR;
	return error;
}

int thr_suspend(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_suspend_args *>(args);
	struct timespec ts;
	int error;

	if (uap->timeout == nullptr)
		return kern_thr_suspend(td, nullptr);
	if ((error = copyin(uap->timeout, &ts, sizeof(ts))) != 0)
		return error;
	return kern_thr_suspend(td, &ts);
}

int thr_wake(struct thread *td, void *args)
{
	auto uap = static_cast<struct thr_wake_args *>(args);
	struct proc *p = td->td_proc;
	struct thread *ttd;

	PROC_LOCK(p);
	if ((ttd = thread_by_id(p, uap->id)) == nullptr) {
		PROC_UNLOCK(p);
		return ESRCH;
	}
	mtx_lock_spin(&sched_lock);
	ttd->td_flags |= TDF_THRWAKEUP;
	mtx_unlock_spin(&sched_lock);
	wakeup(ttd);
	PROC_UNLOCK(p);
	return 0;
}

} // extern "C"

namespace {
// The number joined to SYF_MPSAFE is the argument count: 3 for thr_create matches the three
// members of thr_create_args, whose order must follow the call's arguments.
void thr_sysent(void *)
{
	sysent[SYS_thr_create] = {SYF_MPSAFE | 3, thr_create, 0, 0, 0, 0};
	sysent[SYS_thr_exit] = {SYF_MPSAFE | 1, thr_exit, 0, 0, 0, 0};
	sysent[SYS_thr_self] = {SYF_MPSAFE | 1, thr_self, 0, 0, 0, 0};
	sysent[SYS_thr_kill] = {SYF_MPSAFE | 2, thr_kill, 0, 0, 0, 0};
	sysent[SYS_thr_suspend] = {SYF_MPSAFE | 1, thr_suspend, 0, 0, 0, 0};
	sysent[SYS_thr_wake] = {SYF_MPSAFE | 1, thr_wake, 0, 0, 0, 0};
	sysent[SYS_thr_new] = {SYF_MPSAFE | 2, thr_new, 0, 0, 0, 0};
}
} // namespace
SYSINIT(thr_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, thr_sysent, nullptr);
