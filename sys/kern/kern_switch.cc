// Run queues, thread choice, preemption and critical sections.
//
// The run queue is 64 bands of four priorities each with a status bitmap,
// so choosing is two bit scans and a list head. Threads of a threaded
// process also wait in their ksegrp's own queue for one of its slots.
// A preemption wanted inside a critical section is recorded in the
// thread's owe-preemption byte and performed when the outermost section
// ends. Everything but the critical sections runs under sched_lock.

#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

extern "C" {
int runq_user; // queued threads of processes that are not kernel processes
}

namespace {
inline void runq_setbit(struct runq *rq, int pri)
{
	rq->rq_status[pri >> 5] |= 1u << (pri & 31);
}

inline void runq_clrbit(struct runq *rq, int pri)
{
	rq->rq_status[pri >> 5] &= ~(1u << (pri & 31));
}
} // namespace

extern "C" {

void runq_init(struct runq *rq)
{
	for (auto &w : rq->rq_status)
		w = 0;
	for (auto &q : rq->rq_queues)
		TAILQ_INIT(&q);
}

void runq_add(struct runq *rq, struct kse *ke, int flags)
{
	struct thread *td = ke->ke_thread;
	int pri = td->td_priority >> 2;

	ke->ke_rqindex = (signed char)pri;
	runq_setbit(rq, pri);
	if (flags & SRQ_PREEMPTED)
		TAILQ_INSERT_HEAD(&rq->rq_queues[pri], ke, ke_procq);
	else
		TAILQ_INSERT_TAIL(&rq->rq_queues[pri], ke, ke_procq);
	if ((td->td_proc->p_flag & P_KTHREAD) == 0)
		runq_user++;
}

void runq_remove(struct runq *rq, struct kse *ke)
{
	int pri = (u_char)ke->ke_rqindex;

	TAILQ_REMOVE(&rq->rq_queues[pri], ke, ke_procq);
	if (TAILQ_EMPTY(&rq->rq_queues[pri]))
		runq_clrbit(rq, pri);
	if ((ke->ke_thread->td_proc->p_flag & P_KTHREAD) == 0)
		runq_user--;
}

struct kse *runq_choose(struct runq *rq)
{
	for (int w = 0; w < RQB_LEN; w++)
		if (rq->rq_status[w] != 0) {
			int pri = __builtin_ctz(rq->rq_status[w]) + 32 * w;
			return TAILQ_FIRST(&rq->rq_queues[pri]);
		}
	return nullptr;
}

int runq_check(struct runq *rq)
{
	for (int w = 0; w < RQB_LEN; w++)
		if (rq->rq_status[w] != 0)
			return 1;
	return 0;
}

} // extern "C"

#ifndef HOST_TEST
// The host tests' fake_threads.cc stands in for what follows.

namespace {
int limitcount; // slot-count corrections reported (at most one)

inline bool threaded(struct thread *td)
{
	return (td->td_proc->p_flag & P_HADTHREADS) != 0;
}

// Takes td off its ksegrp's queue, moving last-assigned back past it.
void kg_runq_remove(struct ksegrp *kg, struct thread *td)
{
	struct kg_sched *skg = kg->kg_sched;

	if (skg->skg_last_assigned == td)
		skg->skg_last_assigned = TAILQ_PREV(td, ksegrp_runq_head, td_runq);
	TAILQ_REMOVE(&kg->kg_runq, td, td_runq);
}

void kg_runq_insert(struct ksegrp *kg, struct thread *td)
{
	struct thread *td2;

	TAILQ_FOREACH(td2, &kg->kg_runq, td_runq)
		if (td2->td_priority > td->td_priority)
			break;
	if (td2 != nullptr)
		TAILQ_INSERT_BEFORE(td2, td, td_runq);
	else
		TAILQ_INSERT_TAIL(&kg->kg_runq, td, td_runq);
}

// A preemption within the running thread's own ksegrp.
void maybe_preempt_in_ksegrp(struct thread *td)
{
	struct thread *ctd = curthread;

	if (ctd->td_ksegrp != td->td_ksegrp || td->td_priority >= ctd->td_priority)
		return;
	if (!kern_sched_preemption || td->td_priority > PRI_MAX_ITHD) {
		ctd->td_flags |= TDF_NEEDRESCHED;
		return;
	}
	if (td->td_pflags & TDP_ITHREAD) {
		if (mtx_owner(&Giant) == ctd) {
			ctd->td_flags |= TDF_NEEDRESCHED;
			ithread_preemption_skip++;
			return;
		}
		if (ctd->td_critnest < 2)
			ithread_preemption_cnt++;
	}
	if (ctd->td_critnest > 1) {
		ctd->td_owepreempt = 1;
		return;
	}
	mi_switch(SW_INVOL, nullptr);
}
} // namespace

extern "C" {

int kern_sched_preemption; // set by the platform's early start-up
int ithread_preemption_skip, ithread_preemption_cnt;

void critical_enter(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("critical_enter: no current thread"));
	td->td_critnest++;
}

void critical_exit(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("critical_exit: no current thread"));
	KASSERT(td->td_critnest != 0, ("critical_exit: td_critnest == 0"));
	if (kern_sched_preemption && td->td_critnest == 1) {
		td->td_critnest = 0;
		if (td->td_owepreempt) {
			// Taking sched_lock enters a critical section (2);
			// back to 1 so that its release ends at 0.
			td->td_critnest = 1;
			mtx_lock_spin(&sched_lock);
			td->td_critnest--;
			mi_switch(SW_INVOL, nullptr);
			mtx_unlock_spin(&sched_lock);
		}
	} else {
		td->td_critnest--;
	}
}

void setrunqueue(struct thread *td, int flags)
{
	struct ksegrp *kg = td->td_ksegrp;
	struct kg_sched *skg = kg->kg_sched;
	struct thread *td2, *tda;

	TD_SET_RUNQ(td);
	td->td_runq_tick = ticks;
	if (!threaded(td)) {
		if (skg->skg_avail_opennings != 1) {
			if (limitcount++ == 0)
				printf("pid %d: corrected slot count (%d->1)\n",
				       td->td_proc->p_pid, skg->skg_avail_opennings);
			skg->skg_avail_opennings = 1;
		}
		sched_add(td, flags);
		return;
	}

	tda = skg->skg_last_assigned;
	while (skg->skg_avail_opennings <= 0 && tda != nullptr &&
	       tda->td_priority > td->td_priority) {
		sched_rem(tda);
		tda = skg->skg_last_assigned =
		    TAILQ_PREV(tda, ksegrp_runq_head, td_runq);
	}
	kg_runq_insert(kg, td);
	if (skg->skg_avail_opennings > 0) {
		if (tda == nullptr) {
			td2 = TAILQ_FIRST(&kg->kg_runq);
			skg->skg_last_assigned = td2;
		} else if (tda->td_priority > td->td_priority) {
			td2 = td;
		} else {
			td2 = TAILQ_NEXT(tda, td_runq);
			skg->skg_last_assigned = td2;
		}
		if (td2 != nullptr)
			sched_add(td2, flags);
		else
			printf("%s: td2 is NULL td %p kg %p pid %d p_comm %s\n",
			       "setrunqueue", (void *)td, (void *)kg,
			       td->td_proc->p_pid, td->td_proc->p_comm);
	} else if ((flags & SRQ_YIELDING) == 0) {
		maybe_preempt_in_ksegrp(td);
	}
}

void setrunqueue_no_sched(struct thread *td)
{
	if (threaded(td))
		kg_runq_insert(td->td_ksegrp, td);
}

void slot_fill(struct ksegrp *kg)
{
	struct kg_sched *skg = kg->kg_sched;
	struct thread *td;

	while (skg->skg_avail_opennings > 0) {
		td = skg->skg_last_assigned != nullptr
			 ? TAILQ_NEXT(skg->skg_last_assigned, td_runq)
			 : TAILQ_FIRST(&kg->kg_runq);
		if (td == nullptr)
			break;
		skg->skg_last_assigned = td;
		sched_add(td, SRQ_YIELDING);
	}
}

void remrunqueue(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;

	TD_SET_CAN_RUN(td);
	if (!threaded(td)) {
		sched_rem(td);
		return;
	}
	kg_runq_remove(kg, td);
	if (td->td_kse->ke_state == KES_ONRUNQ) {
		sched_rem(td);
		slot_fill(kg);
	}
}

void adjustrunqueue(struct thread *td, int newpri)
{
	struct ksegrp *kg = td->td_ksegrp;
	struct kse *ke = td->td_kse;

	if (!threaded(td)) {
		td->td_priority = (u_char)newpri;
		if (ke->ke_rqindex != newpri / RQ_PPQ) {
			sched_rem(td);
			sched_add(td, 0);
		}
		return;
	}
	if (ke->ke_state == KES_ONRUNQ) {
		if (kg->kg_sched->skg_last_assigned == td)
			kg->kg_sched->skg_last_assigned =
			    TAILQ_PREV(td, ksegrp_runq_head, td_runq);
		sched_rem(td);
	}
	TAILQ_REMOVE(&kg->kg_runq, td, td_runq);
	TD_SET_CAN_RUN(td);
	td->td_priority = (u_char)newpri;
	setrunqueue(td, 0);
}

int maybe_preempt(struct thread *td)
{
	struct thread *ctd = curthread;
	int pri = td->td_priority, cpri = ctd->td_priority;

	if (!kern_sched_preemption || panicstr != nullptr || pri >= cpri ||
	    cold || TD_IS_INHIBITED(ctd) || td->td_kse->ke_state != KES_THREAD)
		return 0;
	// Only interrupt threads preempt, except that anything preempts idle.
	if (pri > PRI_MAX_ITHD && cpri < PRI_MIN_IDLE)
		return 0;
	if (td->td_pflags & TDP_ITHREAD) {
		if (mtx_owner(&Giant) == ctd) {
			ctd->td_flags |= TDF_NEEDRESCHED;
			ithread_preemption_skip++;
			return 0;
		}
		if (ctd->td_critnest < 2)
			ithread_preemption_cnt++;
	}
	// The caller holds sched_lock (one level); deeper sections owe it.
	if (ctd->td_critnest > 1) {
		ctd->td_owepreempt = 1;
		return 0;
	}
	if (threaded(td))
		kg_runq_remove(td->td_ksegrp, td);
	TD_SET_RUNNING(td);
	td->td_sched_tick = ticks;
	sched_rqdelay_check(td);
	mi_switch(SW_INVOL | SW_PREEMPT, td);
	return 1;
}

struct thread *choosethread(void)
{
	struct kse *ke;
	struct thread *td;

retry:
	ke = sched_choose();
	if (ke != nullptr) {
		td = ke->ke_thread;
		if (threaded(td))
			kg_runq_remove(td->td_ksegrp, td);
	} else {
		td = PCPU_GET(idlethread);
		if (td == nullptr)
			panic("choosethread: no runnable thread and no idle thread");
	}
	td->td_flags |= TDF_DIDRUN;
	// After a panic only system processes and the panicking thread run.
	if (panicstr != nullptr && (td->td_proc->p_flag & P_SYSTEM) == 0 &&
	    (td->td_flags & TDF_INPANIC) == 0) {
		TD_SET_CAN_RUN(td);
		goto retry;
	}
	TD_SET_RUNNING(td);
	td->td_sched_tick = ticks;
	sched_rqdelay_check(td);
	return td;
}

} // extern "C"
#endif // !HOST_TEST
