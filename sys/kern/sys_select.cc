// The select/poll waiter records: recording a thread on an object and
// waking it when the object's state changes. One condition variable
// carries every select and poll sleep; a collision wakes them all.

#include "sys/selinfo.h"
#include "sys/condvar.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
struct mtx sellock;
struct cv selwait;
u_int nselcoll;
}

SYSCTL_UINT(_kern, OID_AUTO, nselcoll, CTLFLAG_RD, &nselcoll, 0, "");

extern "C" void selectinit(void *)
{
	cv_init(&selwait, "select");
	mtx_init(&sellock, "sellck", nullptr, MTX_DEF);
}
SYSINIT(select, SI_SUB_LOCK, SI_ORDER_FIRST, selectinit, nullptr);

extern "C" void selrecord(struct thread *td, struct selinfo *sip)
{
	mtx_lock(&sellock);
	if (sip->si_thread == nullptr) {
		if (td->td_selq.tqh_last == nullptr)
			TAILQ_INIT(&td->td_selq);
		sip->si_thread = td;
		TAILQ_INSERT_TAIL(&td->td_selq, sip, si_thrlist);
	} else if (sip->si_thread != td) {
		sip->si_flags |= SI_COLL;
	}
	mtx_unlock(&sellock);
}

extern "C" void clear_selinfo_list(struct thread *td)
{
	mtx_assert(&sellock, MA_OWNED);
	if (td->td_selq.tqh_last == nullptr)
		return;
	struct selinfo *si;
	TAILQ_FOREACH(si, &td->td_selq, si_thrlist)
		si->si_thread = nullptr;
	TAILQ_INIT(&td->td_selq);
}

static void doselwakeup(struct selinfo *sip, int pri)
{
	mtx_lock(&sellock);
	if (sip->si_flags & SI_COLL) {
		nselcoll++;
		sip->si_flags &= ~SI_COLL;
		cv_broadcastpri(&selwait, pri);
	}
	struct thread *td = sip->si_thread;
	if (td == nullptr) {
		mtx_unlock(&sellock);
		return;
	}
	TAILQ_REMOVE(&td->td_selq, sip, si_thrlist);
	sip->si_thread = nullptr;
	mtx_lock_spin(&sched_lock);
	td->td_flags &= ~TDF_SELECT;
	mtx_unlock_spin(&sched_lock);
	sleepq_remove(td, &selwait);
	mtx_unlock(&sellock);
}

extern "C" void selwakeup(struct selinfo *sip) { doselwakeup(sip, -1); }
extern "C" void selwakeuppri(struct selinfo *sip, int pri) { doselwakeup(sip, pri); }
