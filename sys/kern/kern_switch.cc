// Critical sections. A critical section defers preemption of
// the current thread: a preemption wanted inside one is recorded in the
// thread's owe-preemption byte and performed when the outermost section
// ends. The rest of the scheduler (run queues, thread choice) arrives
// later; until then the owed preemption is handed on as a reschedule
// request, which the return path (doreti, ast) honours.

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
// Kernel preemption on; set by the platform's early start-up.
int kern_sched_preemption;
}

extern "C" void critical_enter(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("critical_enter: no current thread"));
	td->td_critnest++;
}

// The owed preemption, taken with the count at 1 and sched_lock held (so
// the count is 2 inside the lock and back to 1 here). Without run queues
// there is no other thread to switch to: the wish becomes the thread's
// reschedule request and the owe-preemption byte is cleared, as the switch
// would clear it.
static void critical_preempt(struct thread *td)
{
	td->td_owepreempt = 0;
	td->td_flags |= TDF_NEEDRESCHED;
}

extern "C" void critical_exit(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("critical_exit: no current thread"));
	KASSERT(td->td_critnest != 0, ("critical_exit: td_critnest == 0"));
	if (td->td_critnest == 1) {
		td->td_critnest = 0;
		if (td->td_owepreempt) {
			td->td_critnest = 1;
			mtx_lock_spin(&sched_lock);
			td->td_critnest--;
			critical_preempt(td);
			mtx_unlock_spin(&sched_lock);
		}
	} else {
		td->td_critnest--;
	}
}
