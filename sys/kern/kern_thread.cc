// Process 0's records and the linking of a process, its thread group and
// its thread. Thread allocation, exit and suspension arrive
// with the process subsystem.

#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
struct proc proc0;
struct thread thread0 __aligned(16);
struct ksegrp ksegrp0;
}

extern "C" void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td)
{
	TAILQ_INIT(&p->p_ksegrps);
	TAILQ_INIT(&p->p_threads);
	TAILQ_INIT(&p->p_suspended);
	p->p_numksegrps = 0;
	p->p_numthreads = 0;
	ksegrp_link(kg, p);
	thread_link(td, kg);
}

extern "C" void ksegrp_link(struct ksegrp *kg, struct proc *p)
{
	TAILQ_INIT(&kg->kg_threads);
	kg->kg_proc = p;
	kg->kg_numthreads = 0;
	kg->kg_numupcalls = 0;
	p->p_numksegrps++;
	TAILQ_INSERT_HEAD(&p->p_ksegrps, kg, kg_ksegrp);
}

// The sleep callout of the thread is set up with its sleep queue
// (sleepq_alloc's caller) until thread allocation arrives.
extern "C" void thread_link(struct thread *td, struct ksegrp *kg)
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
