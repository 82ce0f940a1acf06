// Return to user mode, in the smallest form the machine
// layer's return path needs today. doreti calls ast() when a
// thread going back to user mode has its AST-pending or need-reschedule
// flag set; the trap and system-call paths call userret() on every return
// to user mode. The work these routines do (profiling ticks, timer and
// CPU-limit signals, FPU errors, signal delivery, rescheduling, the
// maker's mastership and disk-failure requests) belongs to facilities
// that arrive with processes, signals and the scheduler; each joins here
// with its facility.

#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/frame.h"

extern "C" void userret(struct thread *td __unused,
			struct trapframe *frame __unused,
			uint64_t oticks __unused)
{
	// Nothing to do yet: no stop requests, profiling or user priorities.
}

extern "C" void ast(struct trapframe *framep)
{
	struct thread *td = curthread;
	uint64_t sticks = td->td_sticks;

	td->td_frame = framep;

	// Take and clear the requests in one step, so that one posted
	// while this runs brings the thread back here on its next return.
	mtx_lock_spin(&sched_lock);
	td->td_flags &= ~(TDF_ASTPENDING | TDF_NEEDRESCHED | TDF_NEEDSIGCHK |
			  TDF_INTERRUPT);
	PCPU_PTR(cnt)->v_trap++;
	mtx_unlock_spin(&sched_lock);

	// A reschedule request finds no run queue to switch to yet
	//, and no signal can be pending before signals exist.
	userret(td, framep, sticks);
}
