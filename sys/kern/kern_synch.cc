// Sleep and wake-up on wait channels and the machine-independent half of
// the context switch.
//
// A sleeper that holds Giant, at any depth, gives it up completely while
// asleep and takes it back to the same depth on waking, before it takes
// back the interlock it passed.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kse.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "dev/qvthost/qvthost.h"
#include "sys/uio.h"

extern "C" {
// Uptime for the switch accounting; the timecounters bring binuptime.
void binuptime(struct bintime *bt) __attribute__((weak));
void kdb_backtrace(void) __attribute__((weak));
void kdb_reenter(void) __attribute__((weak));
}

namespace {
// Unused in the host tests, which leave the switch out.
[[maybe_unused]] void read_binuptime(struct bintime *bt)
{
	if (binuptime != nullptr) {
		binuptime(bt);
		return;
	}
	struct timeval tv;
	microuptime(&tv);
	bt->sec = tv.tv_sec;
	// 2^64 / 10^6, as the timecounters scale microseconds.
	bt->frac = (uint64_t)tv.tv_usec * 18446744073709ULL;
}

} // namespace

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

extern "C" void kick_proc0(void);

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
	// A process out of memory has every thread marked swapped.
	if (p == nullptr || (p->p_sflag & PS_INMEM) || !TD_IS_SWAPPED(td)) {
		sched_wakeup(td);
		return;
	}
	// Out of memory: the swapper brings the process back first.
	if ((p->p_sflag & PS_SWAPPINGIN) == 0) {
		p->p_sflag |= PS_SWAPINREQ;
		kick_proc0();
	}
}

#ifndef HOST_TEST
// The host tests' fake_threads.cc switches threads in its own way.
void mi_switch(int flags, struct thread *newtd)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct bintime now, run;
	void *rts_req;

	mtx_assert(&sched_lock, MA_OWNED);
	if (flags & SW_VOL)
		p->p_stats->p_ru.ru_nvcsw++;
	else
		p->p_stats->p_ru.ru_nivcsw++;

	// Charge the time since the last switch to the process.
	read_binuptime(&now);
	run = now;
	bintime_sub(&run, PCPU_PTR(switchtime));
	bintime_add(&p->p_runtime, &run);
	if (wek != nullptr && wek->wek_ops != nullptr && wek->wek_ops->switch_hook != nullptr)
		wek->wek_ops->switch_hook(&p->p_runtime, &now, 1);
	td->td_swvoltick++;
	if (kdb_active) {
		mtx_unlock_spin(&sched_lock);
		if (kdb_backtrace != nullptr)
			kdb_backtrace();
		if (kdb_reenter != nullptr)
			kdb_reenter();
		panic("%s: did not reenter debugger", __func__);
	}
	if (p->p_cpulimit != RLIM_INFINITY && p->p_runtime.sec >= p->p_cpulimit) {
		p->p_sflag |= PS_XCPU;
		td->td_flags |= TDF_ASTPENDING;
	}
	td->td_swout_tick = ticks;

	// The routing-socket request belongs to the thread that set it.
	rts_req = PCPU_GET(rts_req);
	PCPU_SET(rts_req, nullptr);
	PCPU_PTR(cnt)->v_swtch++;
	PCPU_SET(switchtime, now);
	PCPU_SET(switchticks, ticks);
	// A thread running a user thread of an upcall process that blocks
	// hands its upcall to a spare, which may run next.
	if (p->p_flag & P_SA)
		newtd = thread_switchout(td, flags, newtd);

	sched_switch(td, newtd, flags);

	if (PCPU_GET(switchtime).sec == 0)
		read_binuptime(PCPU_PTR(switchtime));
	PCPU_SET(rts_req, rts_req);

	struct thread *dead = PCPU_GET(deadthread);
	if (dead != nullptr) {
		PCPU_SET(deadthread, nullptr);
		thread_stash(dead);
	}
}

// The system call: the caller goes to the worst time-sharing priority
// (the scheduler recomputes it) and gives up the processor.
int yield(struct thread *td, void *uap __unused)
{
	mtx_assert(&Giant, MA_NOTOWNED);
	mtx_lock_spin(&sched_lock);
	sched_prio(td, PRI_MAX_TIMESHARE);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	td->td_retval[0] = 0;
	return 0;
}

void cpu_yield(void)
{
	if (curthread->td_flags & TDF_NEEDRESCHED)
		uio_yield();
}
#endif

// Load averages: 1-, 5- and 15-minute, 11 fraction bits, sampled every
// 4 to 6 seconds.
fixpt_t averunnable_ldavg[3];
long averunnable_fscale = FSCALE;
static const fixpt_t cexp[3] = {1884, 2014, 2036};
int lbolt; // woken once a second

void loadav_update(fixpt_t *ldavg, int nrun)
{
	for (int i = 0; i < 3; i++)
		ldavg[i] = (cexp[i] * ldavg[i] +
			    (fixpt_t)nrun * FSCALE * (FSCALE - cexp[i])) >> FSHIFT;
}

#ifndef HOST_TEST
static struct callout loadav_callout, lbolt_callout;
static void loadav(void *arg __unused)
{
	loadav_update(averunnable_ldavg, sched_load());
	callout_reset(&loadav_callout, 4 * hz + (int)(random() % (2 * hz + 1)),
		      loadav, nullptr);
}

static void lboltcb(void *arg __unused)
{
	wakeup(&lbolt);
	callout_reset(&lbolt_callout, hz, lboltcb, nullptr);
}

static void synch_setup(void *dummy __unused)
{
	callout_init(&loadav_callout, 1);
	callout_init(&lbolt_callout, 1);
	loadav(nullptr);
	lboltcb(nullptr);
}
SYSINIT(synch_setup, (enum sysinit_sub_id)0xa000000, SI_ORDER_FIRST,
	synch_setup, nullptr);
#endif

} // extern "C"
