// The native system-call table (489 entries, index = call
// number). The system calls themselves arrive with their subsystems, which
// fill their slots here; until then every slot is nosys, MP-safe (nosys
// takes no lock), so that every number, valid or not, reaches a handler
// that answers ENOSYS.

#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/errno.h"

// Signal posting arrives with processes.
extern "C" void psignal(struct proc *p, int sig) __attribute__((weak));

// Slots without a call: SIGSYS to the caller and ENOSYS.
extern "C" int nosys(struct thread *td, void *args __unused)
{
	struct proc *p = td->td_proc;

	if (psignal != nullptr && p != nullptr) {
		PROC_LOCK(p);
		psignal(p, SIGSYS);
		PROC_UNLOCK(p);
	}
	return ENOSYS;
}

#define NOSYS {SYF_MPSAFE | 0, nosys, 0, 0, 0, 0}
#define NOSYS8 NOSYS, NOSYS, NOSYS, NOSYS, NOSYS, NOSYS, NOSYS, NOSYS
#define NOSYS64 NOSYS8, NOSYS8, NOSYS8, NOSYS8, NOSYS8, NOSYS8, NOSYS8, NOSYS8

extern "C" {
// 7 × 64 + 5 × 8 + 1 = 489.
struct sysent sysent[SYS_MAXSYSCALL] = {
    NOSYS64, NOSYS64, NOSYS64, NOSYS64, NOSYS64, NOSYS64, NOSYS64,
    NOSYS8, NOSYS8, NOSYS8, NOSYS8, NOSYS8,
    NOSYS,
};
}
static_assert(sizeof(sysent) / sizeof(sysent[0]) == SYS_MAXSYSCALL);
