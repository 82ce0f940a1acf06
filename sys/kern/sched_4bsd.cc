// The scheduler's priority and run-queue entry points as the lock code
// needs them, in their smallest form: one run queue sorted by
// priority band, priority lending, and the thread choice at a switch. The
// time-sharing computation, ksegrp slots, preemption and the sysctl nodes
// come with the scheduler itself. Everything runs under sched_lock.

#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

// The context switch; until it exists a switch to another
// thread cannot be made.
extern "C" void cpu_switch(struct thread *old, struct thread *newtd)
    __attribute__((weak));

namespace {

TAILQ_HEAD(, thread) runq = TAILQ_HEAD_INITIALIZER(runq);
int sched_tdcnt = 1; // thread 0

// Store a new priority, re-queueing a queued thread in its new band.
void sched_priority(struct thread *td, u_char prio)
{
	if (td->td_priority == prio)
		return;
	if (TD_ON_RUNQ(td) && prio / 4 != td->td_priority / 4) {
		sched_rem(td);
		td->td_priority = prio;
		setrunqueue(td, 0);
		return;
	}
	td->td_priority = prio;
}

void maybe_resched(struct thread *td)
{
	struct thread *cur = curthread;

	if (cur != nullptr && td->td_priority < cur->td_priority)
		cur->td_flags |= TDF_NEEDRESCHED;
}

struct thread *choosethread(void)
{
	struct thread *td = TAILQ_FIRST(&runq);

	if (td != nullptr) {
		sched_rem(td);
		sched_tdcnt++; // counted while it runs
	} else {
		td = PCPU_GET(idlethread);
		if (td == nullptr)
			panic("choosethread: no thread to run");
	}
	td->td_flags |= TDF_DIDRUN;
	TD_SET_RUNNING(td);
	td->td_sched_tick = ticks;
	return td;
}

} // namespace

extern "C" {

void sched_lend_prio(struct thread *td, u_char prio)
{
	td->td_flags |= TDF_BORROWING;
	sched_priority(td, prio);
}

void sched_prio(struct thread *td, u_char prio)
{
	u_char oldprio;

	td->td_base_pri = prio;
	// A lent priority that is better stays.
	if ((td->td_flags & TDF_BORROWING) && td->td_priority < prio)
		return;
	oldprio = td->td_priority;
	sched_priority(td, prio);
	if (TD_ON_LOCK(td) && oldprio != prio)
		turnstile_adjust(td, oldprio);
}

void sched_unlend_prio(struct thread *td, u_char prio)
{
	u_char base = td->td_base_pri;

	if (prio >= base) {
		td->td_flags &= ~TDF_BORROWING;
		sched_prio(td, base);
	} else {
		sched_lend_prio(td, prio);
	}
}

void sched_sleep(struct thread *td __unused) {}

void sched_wakeup(struct thread *td)
{
	setrunqueue(td, 0);
}

void setrunqueue(struct thread *td, int flags)
{
	TD_SET_RUNQ(td);
	td->td_runq_tick = ticks;
	sched_add(td, flags);
}

void sched_add(struct thread *td, int flags)
{
	struct thread *td1;
	int band = td->td_priority / 4;

	// Tail of its band, or head when it was preempted.
	TAILQ_FOREACH(td1, &runq, td_runq)
		if ((flags & SRQ_PREEMPTED) ? td1->td_priority / 4 >= band
					    : td1->td_priority / 4 > band)
			break;
	if (td1 != nullptr)
		TAILQ_INSERT_BEFORE(td1, td, td_runq);
	else
		TAILQ_INSERT_TAIL(&runq, td, td_runq);
	sched_tdcnt++;
	maybe_resched(td);
}

void sched_rem(struct thread *td)
{
	TAILQ_REMOVE(&runq, td, td_runq);
	sched_tdcnt--;
	TD_SET_CAN_RUN(td);
}

int sched_load(void)
{
	return sched_tdcnt;
}

void sched_switch(struct thread *td, struct thread *newtd, int flags)
{
	td->td_lastcpu = td->td_oncpu;
	td->td_oncpu = 255;
	td->td_flags &= ~TDF_NEEDRESCHED;
	td->td_owepreempt = 0;
	sched_tdcnt--;

	// A thread that is still running goes back on the run queue. The
	// switching thread is running unless it is inhibited; thread 0 may
	// not have had its state set yet (process 0's set-up sets it).
	if (!TD_IS_INHIBITED(td) && !TD_ON_RUNQ(td) && !(td->td_flags & TDF_IDLETD))
		setrunqueue(td, (flags & SW_PREEMPT)
				    ? SRQ_OURSELF | SRQ_YIELDING | SRQ_PREEMPTED
				    : SRQ_OURSELF | SRQ_YIELDING);
	if (newtd != nullptr) {
		if (TD_ON_RUNQ(newtd))
			sched_rem(newtd);
		sched_tdcnt++;
		newtd->td_flags |= TDF_DIDRUN;
		TD_SET_RUNNING(newtd);
		newtd->td_sched_tick = ticks;
	} else {
		newtd = choosethread();
	}
	if (newtd != td) {
		if (cpu_switch == nullptr)
			panic("sched_switch: no context switch yet (%p to %p)",
			      (void *)td, (void *)newtd);
		cpu_switch(td, newtd);
	}
	// sched_lock was held across the switch; it is ours now.
	sched_lock.mtx_lock = (uintptr_t)td;
	td->td_oncpu = (u_char)PCPU_GET(cpuid);
}

} // extern "C"
