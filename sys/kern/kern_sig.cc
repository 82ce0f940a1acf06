// Signal posting and the signal-action tables. Delivery, actions and
// stops come with the signal code; until then a posted signal waits in the
// process's pending set.

#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_SUBPROC);

namespace {
const unsigned char sigproptbl[31] = {
    0x81, 0x81, 0x83, 0x03, 0x03, 0x03, 0x83, 0x03, 0x81, 0x03, // 1-10
    0x03, 0x03, 0x81, 0x81, 0x81, 0x90, 0x84, 0x8c, 0xb0, 0x90, // 11-20
    0x8c, 0x8c, 0x90, 0x01, 0x01, 0x81, 0x81, 0x90, 0x90, 0x81, // 21-30
    0x81,                                                       // 31
};
} // namespace

extern "C" {

void psignal(struct proc *p, int sig)
{
	mtx_assert(&p->p_mtx, MA_OWNED);
	KASSERT(sig > 0 && sig <= 128, ("psignal: signal number %d", sig));
	SIGADDSET(p->p_siglist, sig);
}

int sigprop(int sig)
{
	if (sig > 0 && sig <= 31)
		return sigproptbl[sig - 1];
	return 0;
}

struct sigacts *sigacts_alloc(void)
{
	auto ps = (struct sigacts *)malloc(sizeof(struct sigacts), M_SUBPROC,
					   M_WAITOK | M_ZERO);
	ps->ps_refcnt = 1;
	mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
	return ps;
}

struct sigacts *sigacts_hold(struct sigacts *ps)
{
	ps_lock(ps);
	ps->ps_refcnt++;
	ps_unlock(ps);
	return ps;
}

void sigacts_free(struct sigacts *ps)
{
	ps_lock(ps);
	int left = --ps->ps_refcnt;
	ps_unlock(ps);
	if (left == 0) {
		mtx_destroy(&ps->ps_mtx);
		free(ps, M_SUBPROC);
	}
}

// Everything up to the flag word; the count and the lock stay the
// destination's own.
void sigacts_copy(struct sigacts *dest, struct sigacts *src)
{
	KASSERT(dest->ps_refcnt == 1, ("sigacts_copy to shared dest"));
	ps_lock(src);
	memcpy(dest, src, offsetof(struct sigacts, ps_refcnt));
	ps_unlock(src);
}

int sigacts_shared(struct sigacts *ps)
{
	ps_lock(ps);
	int shared = ps->ps_refcnt > 1;
	ps_unlock(ps);
	return shared;
}

// Process 0: every signal whose default is to be ignored is ignored,
// but for SIGCONT (whose side effect must still happen).
void siginit(struct proc *p)
{
	struct sigacts *ps = p->p_sigacts;

	ps_lock(ps);
	for (int sig = 1; sig <= 31; sig++)
		if ((sigprop(sig) & SA_IGNORE) && sig != SIGCONT)
			SIGADDSET(ps->ps_sigignore, sig);
	ps_unlock(ps);
}

} // extern "C"
