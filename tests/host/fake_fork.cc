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

// Single-threading, exit and wait: fork1 runs only in the
// kernel tests, so these are never reached on the host.
extern "C" {
int thread_single(int) { abort(); }
void thread_single_end(void) { abort(); }
int sys_exit(struct thread *, void *) { abort(); }
int k_wait4(struct thread *, void *) { abort(); }
int owait(struct thread *, void *) { abort(); }
}

// The machine contexts: the registers the host tests look at, and the
// length check.
#include "i386/include/frame.h"
#include "i386/include/ucontext.h"
#include "sys/errno.h"

extern "C" int get_mcontext(struct thread *td, struct __mcontext *mcp, int flags)
{
	mcp->mc_eax = (flags & GET_MC_CLEAR_RET) ? 0 : td->td_frame->tf_eax;
	mcp->mc_eip = td->td_frame->tf_eip;
	mcp->mc_len = sizeof(*mcp);
	return 0;
}

extern "C" int set_mcontext(struct thread *td, const struct __mcontext *mcp)
{
	if (mcp->mc_len != sizeof(*mcp))
		return EINVAL;
	td->td_frame->tf_eip = mcp->mc_eip;
	td->td_frame->tf_eax = mcp->mc_eax;
	return 0;
}

// The scheduler's side of the priority calls: the values land where the
// scheduler keeps them.
extern "C" void sched_nice(struct proc *p, int nice)
{
	p->p_nice = (signed char)nice;
}

extern "C" void sched_class(struct ksegrp *kg, int class_)
{
	kg->kg_pri_class = (u_char)class_;
}

// Alternate kernel stacks: only kernel processes of the kernel tests ask.
extern "C" void vm_thread_new_altkstack(struct thread *, int) { abort(); }
extern "C" void vm_thread_dispose_altkstack(struct thread *) { abort(); }
