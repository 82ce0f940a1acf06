// Process 0's records, the linking of a process, its thread group and
// its thread, and thread allocation. Thread and group records come from
// the kernel allocator until their "THREAD" and "KSEGRP" zones are made, kernel stacks too
// until the VM system gives threads their own mapped stacks. Suspension
// and single-threading arrive with the process subsystem.

#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "i386/include/pmap_consts.h"

MALLOC_DEFINE(M_THREAD, "thread", "Thread structures");
MALLOC_DEFINE(M_KSTACK, "kstack", "Kernel stacks");

extern "C" {
struct proc proc0;
struct thread thread0 __aligned(16);
struct ksegrp ksegrp0;
}

namespace {
// Threads that finished, waiting to be freed by the next allocation: a
// dying thread cannot free the stack it runs on.
struct mtx zombie_lock;
struct thread *zombie_threads;
int next_tid = 100000;

void thread_reap()
{
	struct thread *td, *next;

	if (zombie_threads == nullptr)
		return;
	mtx_lock_spin(&zombie_lock);
	td = zombie_threads;
	zombie_threads = nullptr;
	mtx_unlock_spin(&zombie_lock);
	for (; td != nullptr; td = next) {
		next = td->td_stashnext;
		struct proc *p = td->td_proc;
		// The last thread of a kernel process takes the process along:
		// nobody waits for kernel processes.
		if (p != nullptr && p->p_stat == PRS_ZOMBIE && p->p_numthreads == 1)
			proc_free(p);
		else
			thread_free(td);
	}
}
} // namespace

extern "C" {

void threadinit(void)
{
	mtx_init(&zombie_lock, "zombie lock", nullptr, MTX_SPIN);
}

void thread_stash(struct thread *td)
{
	mtx_lock_spin(&zombie_lock);
	td->td_stashnext = zombie_threads;
	zombie_threads = td;
	mtx_unlock_spin(&zombie_lock);
}

// A thread record with its scheduler record, kernel stack, pcb, turnstile
// and sleep queue; may sleep.
struct thread *thread_alloc(void)
{
	thread_reap();
	// Lock words carry the owner's pointer with flags in its low bits:
	// the record must be 16-aligned whatever the allocator gives.
	void *mem = malloc(sched_sizeof_thread() + 15, M_THREAD, M_WAITOK | M_ZERO);
	if (mem == nullptr)
		return nullptr;
	auto td = (struct thread *)(((uintptr_t)mem + 15) & ~(uintptr_t)15);
	td->td_mem = mem;
	td->td_kstack_pages = KSTACK_PAGES;
	td->td_kstack = (vm_offset_t)malloc(KSTACK_PAGES * PAGE_SIZE, M_KSTACK,
					    M_WAITOK | M_ZERO);
	if (td->td_kstack == 0) {
		free(mem, M_THREAD);
		return nullptr;
	}
	td->td_tid = next_tid++;
	td->td_dupfd = -1;
	td->td_state = TDS_INACTIVE;
	td->td_lastcpu = td->td_oncpu = 255;
	LIST_INIT(&td->td_contested);
	td->td_turnstile = turnstile_alloc();
	td->td_sleepqueue = sleepq_alloc();
	callout_init(&td->td_slpcallout, 1);
	sched_newthread(td);
	cpu_thread_setup(td);
	return td;
}

void thread_free(struct thread *td)
{
	cpu_thread_clean(td);
	if (td->td_turnstile != nullptr)
		turnstile_free(td->td_turnstile);
	if (td->td_sleepqueue != nullptr)
		sleepq_free(td->td_sleepqueue);
	free((void *)td->td_kstack, M_KSTACK);
	if (td->td_altkstack != 0)
		free((void *)td->td_altkstack, M_KSTACK);
	free(td->td_mem, M_THREAD);
}

struct ksegrp *ksegrp_alloc(void)
{
	auto kg = (struct ksegrp *)malloc(sched_sizeof_ksegrp(), M_THREAD,
					  M_WAITOK | M_ZERO);
	if (kg != nullptr)
		kg->kg_sched = (struct kg_sched *)(kg + 1);
	return kg;
}

void ksegrp_free(struct ksegrp *kg)
{
	free(kg, M_THREAD);
}

// The end of the current thread, with sched_lock held: it leaves the
// scheduler, parks itself in the per-CPU dead-thread slot (the next
// thread to run stashes it) and switches away for good.
void thread_exit(void)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	mtx_assert(&sched_lock, MA_OWNED);
	cpu_thread_exit(td);
	sched_exit(p, td);
	sched_thread_exit(td);
	td->td_state = TDS_INACTIVE;
	// No mi_switch on this way out: its routing-socket request must not
	// pass to the next thread.
	PCPU_SET(rts_req, nullptr);
	PCPU_SET(deadthread, td);
	cpu_throw(td, choosethread());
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

void ksegrp_link(struct ksegrp *kg, struct proc *p)
{
	TAILQ_INIT(&kg->kg_threads);
	TAILQ_INIT(&kg->kg_runq);
	kg->kg_proc = p;
	kg->kg_numthreads = 0;
	kg->kg_numupcalls = 0;
	p->p_numksegrps++;
	TAILQ_INSERT_HEAD(&p->p_ksegrps, kg, kg_ksegrp);
}

// Thread 0's sleep callout is set up with its sleep queue
// (init_sleepqueues); the others' by thread_alloc.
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

} // extern "C"
