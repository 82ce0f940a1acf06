// The machine and scheduler sides of fork on the host: a child shares its
// parent's address space and has no registers or stack to set up.

#include <cstdlib>

#include "sys/proc.h"

extern "C" {

void sched_fork(struct thread *td __unused, struct thread *child __unused)
{
}

void thread_stash(struct thread *td __unused)
{
}

void kthread_exit(int ecode __unused)
{
	abort(); // no kernel process runs on the host
}

void vm_forkproc(struct thread *td, struct proc *p2, struct thread *td2 __unused,
		 int flags)
{
	if (flags & 0x10)
		p2->p_vmspace = td->td_proc->p_vmspace;
}

} // extern "C"

// Signal actions, single-threading, exit and wait: fork1 runs only in the
// kernel tests, so these are never reached on the host.
extern "C" {
struct sigacts;
struct sigacts *sigacts_alloc(void) { abort(); }
struct sigacts *sigacts_hold(struct sigacts *) { abort(); }
void sigacts_copy(struct sigacts *, struct sigacts *) { abort(); }
int thread_single(int) { abort(); }
void thread_single_end(void) { abort(); }
int sys_exit(struct thread *, void *) { abort(); }
int k_wait4(struct thread *, void *) { abort(); }
int owait(struct thread *, void *) { abort(); }
}
