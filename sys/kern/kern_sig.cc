// Signal posting. Delivery, actions and stops come with the signal code;
// until then a posted signal waits in the process's pending set.

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"

extern "C" void psignal(struct proc *p, int sig)
{
	mtx_assert(&p->p_mtx, MA_OWNED);
	KASSERT(sig > 0 && sig <= 128, ("psignal: signal number %d", sig));
	SIGADDSET(p->p_siglist, sig);
}
