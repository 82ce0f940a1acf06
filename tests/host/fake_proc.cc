// Thread and group records for the process tables on the host: plain
// zeroed memory, linked as the kernel links them, with no stacks or
// scheduler parts behind them.

#include <new>

#include "sys/malloc.h"
#include "sys/proc.h"

MALLOC_DEFINE(M_KSTACK, "kstack", "Kernel stacks");

extern "C" {

struct thread *thread_alloc(void)
{
	void *mem = ::operator new(sizeof(struct thread), std::align_val_t{16});
	auto td = static_cast<struct thread *>(mem);
	*td = {};
	td->td_mem = mem;
	td->td_lastcpu = td->td_oncpu = 255;
	return td;
}

void thread_free(struct thread *td)
{
	::operator delete(td->td_mem, std::align_val_t{16});
}

struct ksegrp *ksegrp_alloc(void)
{
	return new ksegrp{};
}

void ksegrp_free(struct ksegrp *kg)
{
	delete kg;
}

void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td)
{
	TAILQ_INIT(&p->p_ksegrps);
	TAILQ_INIT(&p->p_threads);
	TAILQ_INIT(&p->p_suspended);
	TAILQ_INIT(&kg->kg_threads);
	kg->kg_proc = p;
	TAILQ_INSERT_HEAD(&p->p_ksegrps, kg, kg_ksegrp);
	td->td_proc = p;
	td->td_ksegrp = kg;
	TAILQ_INSERT_HEAD(&p->p_threads, td, td_plist);
	TAILQ_INSERT_HEAD(&kg->kg_threads, td, td_kglist);
	p->p_numksegrps = 1;
	p->p_numthreads = 1;
	kg->kg_numthreads = 1;
}

int sched_sizeof_proc(void)
{
	return sizeof(struct proc);
}

void sched_newproc(struct proc *, struct ksegrp *, struct thread *) {}
void sched_newthread(struct thread *) {}
// The host runs one thread: nobody else waits for the processor.
int sched_runnable(void)
{
	return 0;
}
void cpu_thread_setup(struct thread *) {}

} // extern "C"
