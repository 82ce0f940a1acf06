// Sleep and wake-up on wait channels and the machine-independent half of
// the context switch.
//
// A sleeper that holds Giant, at any depth, gives it up completely while
// asleep and takes it back to the same depth on waking, before it takes
// back the interlock it passed.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

extern "C" {

int hogticks;        // twice the scheduling quantum, in ticks
static int pause_wchan; // the private channel of pause

void sleepinit(void)
{
	hogticks = 2 * (hz / 10);
	init_sleepqueues();
}

int msleep(void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo)
{
	struct thread *td = curthread;
	int catch_ = priority & PCATCH;
	int rval, flags, giant;

	if (cold) {
		// Early start-up: nothing can wake us, so do not sleep.
		if (mtx != nullptr && (priority & PDROP))
			mtx_unlock(mtx);
		return 0;
	}

	// Left on a channel by an earlier interrupted sequence.
	if (td->td_wchan != nullptr)
		sleepq_remove(td, td->td_wchan);

	sleepq_lock(ident);
	// Give up Giant completely. When Giant is the interlock itself its
	// level is among those counted and released here.
	giant = 0;
	while (mtx_owned(&Giant)) {
		giant++;
		mtx_unlock(&Giant);
	}
	if (mtx == &Giant)
		giant--;
	else if (mtx != nullptr)
		mtx_unlock(mtx);

	flags = SLEEPQ_MSLEEP | (catch_ ? SLEEPQ_INTERRUPTIBLE : 0);
	sleepq_add_queue(ident, mtx != nullptr ? &mtx->lock_object : nullptr,
			 wmesg, flags, 0);
	if (timo != 0) {
		sleepq_set_timeout(ident, timo);
		td->td_slp_timo = timo;
	} else {
		td->td_slp_timo = 0;
	}
	mtx_lock_spin(&sched_lock);
	if (priority & PRIMASK)
		sched_prio(td, (u_char)(priority & PRIMASK));
	mtx_unlock_spin(&sched_lock);

	if (timo != 0 && catch_)
		rval = sleepq_timedwait_sig(ident);
	else if (timo != 0)
		rval = sleepq_timedwait(ident);
	else if (catch_)
		rval = sleepq_wait_sig(ident);
	else {
		sleepq_wait(ident);
		rval = 0;
	}

	// Giant first, then the interlock.
	while (giant-- > 0)
		mtx_lock(&Giant);
	if (mtx != nullptr && (priority & PDROP) == 0)
		mtx_lock(mtx);
	return rval;
}

int msleep_spin(void *ident, struct mtx *mtx, const char *wmesg, int timo)
{
	struct thread *td = curthread;
	int rval, giant;

	if (cold)
		return 0;

	sleepq_lock(ident);
	giant = 0;
	while (mtx_owned(&Giant)) {
		giant++;
		mtx_unlock(&Giant);
	}
	mtx_unlock_spin(mtx);
	sleepq_add_queue(ident, &mtx->lock_object, wmesg, SLEEPQ_MSLEEP, 0);
	if (timo != 0) {
		sleepq_set_timeout(ident, timo);
		td->td_slp_timo = timo;
		rval = sleepq_timedwait(ident);
	} else {
		td->td_slp_timo = 0;
		sleepq_wait(ident);
		rval = 0;
	}
	while (giant-- > 0)
		mtx_lock(&Giant);
	mtx_lock_spin(mtx);
	return rval;
}

int pause(const char *wmesg, int timo)
{
	return msleep(&pause_wchan, nullptr, 0, wmesg, timo);
}

void wakeup(void *ident)
{
	sleepq_lock(ident);
	sleepq_broadcast_queue(ident, SLEEPQ_MSLEEP, -1, 0);
}

void wakeup_one(void *ident)
{
	sleepq_lock(ident);
	sleepq_signal_queue(ident, SLEEPQ_MSLEEP, -1, 0);
}

void setrunnable(struct thread *td)
{
	struct proc *p = td->td_proc;

	if (p != nullptr && p->p_stat == PRS_ZOMBIE)
		panic("setrunnable(1)");
	switch (td->td_state) {
	case TDS_RUNNING:
	case TDS_RUNQ:
		return;
	case TDS_INHIBITED:
		// Only a thread held back by nothing but being swapped out.
		if (td->td_inhibitors != TDI_SWAPPED)
			return;
		break;
	case TDS_CAN_RUN:
		break;
	default:
		printf("state is 0x%x", td->td_state);
		panic("setrunnable(2)");
	}
	// Nothing is ever swapped out until the swapper does it,
	// so every process counts as in memory.
	sched_wakeup(td);
}

#ifndef HOST_TEST
// The host tests' fake_threads.cc switches threads in its own way.
void mi_switch(int flags, struct thread *newtd)
{
	struct thread *td = curthread;
	void *rts_req;

	mtx_assert(&sched_lock, MA_OWNED);
	// Run-time accounting, the platform's switch hook, the CPU-time
	// limit and the debugger's backtrace join with the timecounters,
	// the platform record and the process statistics.
	(void)flags;
	td->td_swvoltick++;
	td->td_swout_tick = ticks;

	// The routing-socket request belongs to the thread that set it.
	rts_req = PCPU_GET(rts_req);
	PCPU_SET(rts_req, nullptr);
	PCPU_PTR(cnt)->v_swtch++;
	PCPU_SET(switchticks, ticks);

	sched_switch(td, newtd, flags);

	PCPU_SET(rts_req, rts_req);
}
#endif

} // extern "C"
