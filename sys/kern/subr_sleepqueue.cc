// Sleep queues: the threads sleeping on one wait channel.
//
// Each thread owns one sleep queue while it runs. The first sleeper on a
// channel lends its own queue to the channel, later ones put theirs on that
// queue's free list, and every woken thread takes one back (the last takes
// the channel's own). Lock order: the chain lock, then sched_lock.

#include "sys/sleepqueue.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "ddb/ddb.h"
#include "vm/uma.h"

// Sleep queues come from their own zone, each item set up once when made.
static uma_zone_t sleepq_zone;

namespace {

struct sleepqueue_chain {
	LIST_HEAD(, sleepqueue) sc_queues; // active queues
	struct mtx sc_lock;                // "sleepq chain"
};

struct sleepqueue_chain sleepq_chains[SC_TABLESIZE];

inline struct sleepqueue_chain *sc_lookup(void *wchan)
{
	return &sleepq_chains[SC_HASH(wchan)];
}

// Take td off sq and make it runnable; chain lock and sched_lock held.
void sleepq_resume_thread(struct sleepqueue *sq, struct thread *td, int pri)
{
	struct proc *p = td->td_proc;

	TAILQ_REMOVE(&sq->sq_blocked[td->td_sqqueue], td, td_slpq);

	// Give it a queue: a spare one, or the channel's own when none is left.
	if (LIST_EMPTY(&sq->sq_free)) {
		td->td_sleepqueue = sq;
		sq->sq_wchan = nullptr;
	} else {
		td->td_sleepqueue = LIST_FIRST(&sq->sq_free);
	}
	LIST_REMOVE(td->td_sleepqueue, sq_hash);

	// The maker's late wake-up report.
	if (p != nullptr && p->p_sleep_tolerance != 0 && td->td_slp_timo != 0 &&
	    ticks - td->td_slp_start > p->p_sleep_tolerance + td->td_slp_timo)
		tarno_sleep_delay_printf(td);

	td->td_wmesg = nullptr;
	td->td_wchan = nullptr;
	td->td_flags &= ~TDF_SINTR;
	TD_CLR_SLEEPING(td);

	if (pri != -1 && td->td_priority > pri)
		sched_prio(td, (u_char)pri);
	setrunnable(td);
}

// Go to sleep; chain lock and sched_lock held, the chain lock released.
void sleepq_switch(void *wchan)
{
	struct sleepqueue_chain *sc = sc_lookup(wchan);
	struct thread *td = curthread;

	// Woken between being added and getting here: do not sleep.
	if (td->td_sleepqueue != nullptr) {
		mtx_unlock_spin(&sc->sc_lock);
		return;
	}
	mtx_unlock_spin(&sc->sc_lock);
	sched_sleep(td);
	td->td_slp_start = ticks;
	TD_SET_SLEEPING(td);
	mi_switch(SW_VOL, nullptr);
}

// Before an interruptible sleep: 0 with the chain lock and sched_lock
// held (the thread will sleep), or the error with both held too.
int sleepq_catch_signals(void *wchan)
{
	struct sleepqueue_chain *sc = sc_lookup(wchan);
	struct sleepqueue *sq;
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	int ret;

	mtx_unlock_spin(&sc->sc_lock);
	if (p != nullptr)
		PROC_LOCK(p);
	ret = sleepq_signal_hook != nullptr ? sleepq_signal_hook(td) : 0;
	if (ret == 0) {
		mtx_lock_spin(&sc->sc_lock);
		mtx_lock_spin(&sched_lock);
		if (p != nullptr)
			PROC_UNLOCK(p);
		if ((td->td_flags & TDF_INTERRUPT) == 0)
			return 0;
		ret = td->td_intrval;
		mtx_unlock_spin(&sched_lock);
	} else {
		if (p != nullptr)
			PROC_UNLOCK(p);
		mtx_lock_spin(&sc->sc_lock);
	}
	// Interrupted: leave the queue without sleeping.
	sq = sleepq_lookup(wchan);
	mtx_lock_spin(&sched_lock);
	if (td->td_wchan != nullptr && sq != nullptr)
		sleepq_resume_thread(sq, td, -1);
	return ret;
}

// After an interruptible sleep; sched_lock held.
int sleepq_check_signals(void)
{
	struct thread *td = curthread;

	td->td_flags &= ~TDF_SINTR;
	if (td->td_flags & TDF_SLEEPABORT) {
		td->td_flags &= ~TDF_SLEEPABORT;
		return td->td_intrval;
	}
	if (td->td_flags & TDF_INTERRUPT)
		return td->td_intrval;
	return 0;
}

// After a timed sleep; sched_lock held.
int sleepq_check_timeout(void)
{
	struct thread *td = curthread;

	if (td->td_flags & TDF_TIMEOUT) {
		td->td_flags &= ~TDF_TIMEOUT;
		return EWOULDBLOCK;
	}
	if (td->td_flags & TDF_TIMOFAIL) {
		td->td_flags &= ~TDF_TIMOFAIL;
		return 0;
	}
	// The time-out is running right now: sleep until it finds us, so
	// that it cannot wake a later sleep.
	if (callout_stop(&td->td_slpcallout) == 0) {
		td->td_flags |= TDF_TIMEOUT;
		td->td_slp_start = ticks;
		TD_SET_SLEEPING(td);
		mi_switch(SW_INVOL, nullptr);
	}
	return 0;
}

} // namespace

extern "C" {

int panic_on_delay;
int (*sleepq_signal_hook)(struct thread *td);

void init_sleepqueues(void)
{
	int i;

	for (i = 0; i < SC_TABLESIZE; i++) {
		LIST_INIT(&sleepq_chains[i].sc_queues);
		mtx_init(&sleepq_chains[i].sc_lock, "sleepq chain", nullptr,
			 MTX_SPIN);
	}
	if (sleepq_zone == nullptr)
		sleepq_zone = uma_zcreate("SLEEPQUEUE", sizeof(struct sleepqueue), nullptr,
					  nullptr, sleepq_init, nullptr, 15, 0);
	thread0.td_sleepqueue = sleepq_alloc();
	callout_init(&thread0.td_slpcallout, 1);
}

int sleepq_init(void *mem, int size, int flags __unused)
{
	struct sleepqueue *sq = (struct sleepqueue *)mem;

	bzero(mem, (size_t)size);
	TAILQ_INIT(&sq->sq_blocked[0]);
	TAILQ_INIT(&sq->sq_blocked[1]);
	LIST_INIT(&sq->sq_free);
	return 0;
}

struct sleepqueue *sleepq_alloc(void)
{
	return (struct sleepqueue *)uma_zalloc(sleepq_zone, M_WAITOK);
}

void sleepq_free(struct sleepqueue *sq)
{
	uma_zfree(sleepq_zone, sq);
}

void sleepq_lock(void *wchan)
{
	mtx_lock_spin(&sc_lookup(wchan)->sc_lock);
}

void sleepq_release(void *wchan)
{
	mtx_unlock_spin(&sc_lookup(wchan)->sc_lock);
}

struct sleepqueue *sleepq_lookup(void *wchan)
{
	struct sleepqueue *sq;

	LIST_FOREACH(sq, &sc_lookup(wchan)->sc_queues, sq_hash)
		if (sq->sq_wchan == wchan)
			return sq;
	return nullptr;
}

void sleepq_add_queue(void *wchan, struct lock_object *lock __unused,
		      const char *wmesg, int flags, int queue)
{
	struct sleepqueue_chain *sc = sc_lookup(wchan);
	struct sleepqueue *sq;
	struct thread *td = curthread;

	sq = sleepq_lookup(wchan);
	if (sq == nullptr) {
		sq = td->td_sleepqueue;
		LIST_INSERT_HEAD(&sc->sc_queues, sq, sq_hash);
		sq->sq_wchan = wchan;
	} else {
		LIST_INSERT_HEAD(&sq->sq_free, td->td_sleepqueue, sq_hash);
	}
	TAILQ_INSERT_TAIL(&sq->sq_blocked[queue], td, td_slpq);
	td->td_sleepqueue = nullptr;

	mtx_lock_spin(&sched_lock);
	td->td_sqqueue = queue;
	td->td_wchan = wchan;
	td->td_wmesg = wmesg;
	if (flags & SLEEPQ_INTERRUPTIBLE) {
		td->td_flags |= TDF_SINTR;
		td->td_flags &= ~TDF_SLEEPABORT;
	}
	mtx_unlock_spin(&sched_lock);
}

void sleepq_set_timeout(void *wchan __unused, int timo)
{
	struct thread *td = curthread;

	callout_reset(&td->td_slpcallout, timo, sleepq_timeout, td);
}

void sleepq_wait(void *wchan)
{
	mtx_lock_spin(&sched_lock);
	sleepq_switch(wchan);
	mtx_unlock_spin(&sched_lock);
}

int sleepq_wait_sig(void *wchan)
{
	int rcatch, rval;

	rcatch = sleepq_catch_signals(wchan);
	if (rcatch == 0)
		sleepq_switch(wchan);
	else
		sleepq_release(wchan);
	rval = sleepq_check_signals();
	mtx_unlock_spin(&sched_lock);
	return rcatch != 0 ? rcatch : rval;
}

int sleepq_timedwait(void *wchan)
{
	int rval;

	mtx_lock_spin(&sched_lock);
	sleepq_switch(wchan);
	rval = sleepq_check_timeout();
	mtx_unlock_spin(&sched_lock);
	return rval;
}

int sleepq_timedwait_sig(void *wchan)
{
	int rcatch, rvalt, rvals;

	rcatch = sleepq_catch_signals(wchan);
	if (rcatch == 0)
		sleepq_switch(wchan);
	else
		sleepq_release(wchan);
	rvalt = sleepq_check_timeout();
	rvals = sleepq_check_signals();
	mtx_unlock_spin(&sched_lock);
	if (rcatch != 0)
		return rcatch;
	if (rvals != 0)
		return rvals;
	return rvalt;
}

void sleepq_broadcast_queue(void *wchan, int flags __unused, int pri, int queue)
{
	struct sleepqueue *sq;

	sq = sleepq_lookup(wchan);
	if (sq == nullptr) {
		sleepq_release(wchan);
		return;
	}
	mtx_lock_spin(&sched_lock);
	while (!TAILQ_EMPTY(&sq->sq_blocked[queue]))
		sleepq_resume_thread(sq, TAILQ_FIRST(&sq->sq_blocked[queue]), pri);
	mtx_unlock_spin(&sched_lock);
	sleepq_release(wchan);
}

void sleepq_signal_queue(void *wchan, int flags __unused, int pri, int queue)
{
	struct sleepqueue *sq;
	struct thread *td, *besttd;

	sq = sleepq_lookup(wchan);
	if (sq == nullptr) {
		sleepq_release(wchan);
		return;
	}
	// The best priority; the earliest among equals.
	besttd = nullptr;
	TAILQ_FOREACH(td, &sq->sq_blocked[queue], td_slpq)
		if (besttd == nullptr || td->td_priority < besttd->td_priority)
			besttd = td;
	if (besttd != nullptr) {
		mtx_lock_spin(&sched_lock);
		sleepq_resume_thread(sq, besttd, pri);
		mtx_unlock_spin(&sched_lock);
	}
	sleepq_release(wchan);
}

void sleepq_remove(struct thread *td, void *wchan)
{
	struct sleepqueue *sq;

	sleepq_lock(wchan);
	sq = sleepq_lookup(wchan);
	mtx_lock_spin(&sched_lock);
	if (wchan != nullptr && td->td_wchan == wchan && sq != nullptr)
		sleepq_resume_thread(sq, td, -1);
	mtx_unlock_spin(&sched_lock);
	sleepq_release(wchan);
}

void sleepq_abort(struct thread *td, int intrval)
{
	void *wchan;

	// The time-out already decided this sleep.
	if (td->td_flags & TDF_TIMEOUT)
		return;
	wchan = td->td_wchan;
	if (wchan == nullptr)
		return;
	td->td_intrval = intrval;
	td->td_flags |= TDF_SLEEPABORT;
	mtx_unlock_spin(&sched_lock);
	sleepq_remove(td, wchan);
	mtx_lock_spin(&sched_lock);
}

void sleepq_timeout(void *arg)
{
	struct thread *td = (struct thread *)arg;
	struct sleepqueue *sq;
	void *wchan;

	mtx_lock_spin(&sched_lock);
	wchan = td->td_wchan;
	if (wchan != nullptr) {
		mtx_unlock_spin(&sched_lock);
		sleepq_lock(wchan);
		sq = sleepq_lookup(wchan);
		mtx_lock_spin(&sched_lock);
		if (td->td_wchan == wchan && sq != nullptr) {
			td->td_flags |= TDF_TIMEOUT;
			sleepq_resume_thread(sq, td, -1);
			mtx_unlock_spin(&sched_lock);
			sleepq_release(wchan);
			return;
		}
		sleepq_release(wchan);
	}
	if (td->td_flags & TDF_TIMEOUT) {
		// The sleeper waits in sleepq_check_timeout for us.
		td->td_flags &= ~TDF_TIMEOUT;
		TD_CLR_SLEEPING(td);
		setrunnable(td);
	} else {
		// Woken before the time-out ran.
		td->td_flags |= TDF_TIMOFAIL;
	}
	mtx_unlock_spin(&sched_lock);
}

void tarno_sleep_delay_printf(struct thread *td)
{
	char buf[256];
	struct proc *p = td->td_proc;

	snprintf(buf, sizeof(buf),
		 "TARNO-late wakeup thread=%psleep_time=0x%x timeout=0x%x  "
		 "delay_tolerance=0x%x currtime0x%x",
		 (void *)td, td->td_slp_start, td->td_slp_timo,
		 p != nullptr ? p->p_sleep_tolerance : 0, ticks);
	printf("%s", buf);
	if (panic_on_delay)
		panic("%s", buf);
}

static void db_show_sleepq_threads(struct sleepqueue *sq)
{
	struct thread *td;
	int i;

	db_printf("Wait channel: %p\n", sq->sq_wchan);
	db_printf("Blocked threads:\n");
	for (i = 0; i < SQ_NQUEUES; i++) {
		db_printf("\nQueue[%d]:\n", i);
		if (TAILQ_EMPTY(&sq->sq_blocked[i]))
			db_printf("\tempty\n");
		else
			TAILQ_FOREACH(td, &sq->sq_blocked[i], td_slpq)
				db_printf("\t%p (tid %d, pid %d, \"%s\")\n",
					  (void *)td, td->td_tid,
					  td->td_proc ? td->td_proc->p_pid : -1,
					  td->td_proc ? td->td_proc->p_comm : "");
	}
}

void db_show_sleepq(void *addr)
{
	struct sleepqueue *sq;
	int i;

	// First as a wait channel, then as the address of a queue.
	LIST_FOREACH(sq, &sc_lookup(addr)->sc_queues, sq_hash)
		if (sq->sq_wchan == addr) {
			db_show_sleepq_threads(sq);
			return;
		}
	for (i = 0; i < SC_TABLESIZE; i++)
		LIST_FOREACH(sq, &sleepq_chains[i].sc_queues, sq_hash)
			if (sq == addr) {
				db_show_sleepq_threads(sq);
				return;
			}
	db_printf("Unable to locate a sleep queue via %p\n", addr);
}

} // extern "C"

SYSCTL_INT(_kern, OID_AUTO, sched_panic_on_delay, CTLFLAG_RW, &panic_on_delay, 0,
	   "TARNO - panic on sleep/rq delays");

DB_SHOW_COMMAND(sleepq, db_show_sleepq_cmd)
{
	if (!have_addr)
		return;
	db_show_sleepq((void *)(uintptr_t)addr);
}
