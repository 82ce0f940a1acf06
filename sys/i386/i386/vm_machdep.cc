// Thread machine state. For now only the spin sections that
// spin mutexes use: interrupts stay disabled from the outermost
// spinlock_enter to the matching spinlock_exit, counted per thread.
// Fork, upcall and exit machinery join this file with processes.

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/psl.h"

extern "C" void spinlock_enter(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("spinlock_enter: no current thread"));
	if (td->td_md.md_spinlock_count == 0)
		td->td_md.md_saved_flags = intr_disable();
	td->td_md.md_spinlock_count++;
	critical_enter();
}

extern "C" void spinlock_exit(void)
{
	struct thread *td = curthread;

	KASSERT(td != nullptr, ("spinlock_exit: no current thread"));
	KASSERT(td->td_md.md_spinlock_count > 0,
		("spinlock_exit: not in a spin section"));
	critical_exit();
	td->td_md.md_spinlock_count--;
	// Only the interrupt flag comes back from the saved EFLAGS.
	if (td->td_md.md_spinlock_count == 0 &&
	    (td->td_md.md_saved_flags & PSL_I) != 0)
		enable_intr();
}
