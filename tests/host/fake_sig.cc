// The process side of stops and exits for the signal code on the host:
// the host tests never stop or end a process, so suspension only keeps
// its count and exit is never reached.

#include <cstdlib>

#include "sys/proc.h"

extern "C" {

void thread_suspend_one(struct thread *td)
{
	td->td_proc->p_suspcount++;
	TD_SET_SUSPENDED(td);
}

void thread_unsuspend(struct proc *p)
{
	struct thread *td;
	FOREACH_THREAD_IN_PROC(p, td)
		if (TD_IS_SUSPENDED(td)) {
			TD_CLR_SUSPENDED(td);
			p->p_suspcount--;
		}
}

void thread_stopped(struct proc *) {}

int thread_suspend_check(int) { return 0; }

void exit1(struct thread *, int) { abort(); }

} // extern "C"
