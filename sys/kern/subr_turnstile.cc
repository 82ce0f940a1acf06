// Turnstiles: the queues of threads blocked on a sleep mutex
// or an rwlock, with priority propagation to the lock's owner.
//
// Each thread owns one turnstile while it runs. Blocking on a lock that has
// none makes the thread's own the lock's; otherwise the thread donates its
// own to the lock's free list. Every woken thread leaves with one (the last
// with the lock's itself), so there are always as many turnstiles as
// threads.

#include "sys/turnstile.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_TURNSTILE, "turnstiles", "turnstiles");

namespace {

struct turnstile_chain {
	LIST_HEAD(, turnstile) tc_turnstiles; // active turnstiles
	struct mtx tc_lock;                   // "turnstile chain"
};

struct turnstile_chain turnstile_chains[TC_TABLESIZE];
// Guards the blocked queues, ts_owner and every td_contested list.
// Innermost of all locks.
struct mtx td_contested_lock;

inline struct turnstile_chain *tc_lookup(struct lock_object *lock)
{
	return &turnstile_chains[TC_HASH(lock)];
}

// The better of the two queue heads; queue 0 on a tie.
struct thread *turnstile_first_waiter(struct turnstile *ts)
{
	struct thread *std = TAILQ_FIRST(&ts->ts_blocked[TS_SHARED_QUEUE]);
	struct thread *xtd = TAILQ_FIRST(&ts->ts_blocked[TS_EXCLUSIVE_QUEUE]);

	if (xtd == nullptr || (std != nullptr && std->td_priority < xtd->td_priority))
		return std;
	return xtd;
}

// td_contested_lock held.
void turnstile_setowner(struct turnstile *ts, struct thread *owner)
{
	if (owner == nullptr)
		return;
	if (ts->ts_owner != nullptr)
		LIST_REMOVE(ts, ts_link);
	ts->ts_owner = owner;
	LIST_INSERT_HEAD(&owner->td_contested, ts, ts_link);
}

// The best first-waiter priority over the turnstiles td owns (255 when
// none); td_contested_lock is taken here.
u_char contested_priority(struct thread *td)
{
	struct turnstile *ts;
	struct thread *w;
	u_char pri = PRI_MAX;

	mtx_lock_spin(&td_contested_lock);
	LIST_FOREACH(ts, &td->td_contested, ts_link) {
		w = turnstile_first_waiter(ts);
		if (w != nullptr && w->td_priority < pri)
			pri = w->td_priority;
	}
	mtx_unlock_spin(&td_contested_lock);
	return pri;
}

// Re-sort td within ts after its priority changed; chain lock held.
// 0 when td is no longer blocked (it was woken and holds a turnstile).
int turnstile_adjust_thread(struct turnstile *ts, struct thread *td)
{
	struct thread *td1, *td2;
	int queue;

	if (td->td_turnstile != nullptr)
		return 0;
	queue = td->td_tsqueue;
	td1 = TAILQ_PREV(td, threadqueue, td_lockq);
	td2 = TAILQ_NEXT(td, td_lockq);
	if ((td1 != nullptr && td->td_priority < td1->td_priority) ||
	    (td2 != nullptr && td->td_priority > td2->td_priority)) {
		mtx_lock_spin(&td_contested_lock);
		TAILQ_REMOVE(&ts->ts_blocked[queue], td, td_lockq);
		TAILQ_FOREACH(td1, &ts->ts_blocked[queue], td_lockq)
			if (td1->td_priority > td->td_priority)
				break;
		if (td1 == nullptr)
			TAILQ_INSERT_TAIL(&ts->ts_blocked[queue], td, td_lockq);
		else
			TAILQ_INSERT_BEFORE(td1, td, td_lockq);
		mtx_unlock_spin(&td_contested_lock);
	}
	return 1;
}

// Lend td's priority along the chain of owners; sched_lock held.
void propagate_priority(struct thread *td)
{
	struct turnstile_chain *tc;
	struct turnstile *ts;
	u_char pri;

	pri = td->td_priority;
	ts = td->td_blocked;
	for (;;) {
		td = ts->ts_owner;
		if (td == nullptr)
			return; // read-locked rwlock: no single owner
		if (TD_IS_SLEEPING(td)) {
			printf("Sleeping thread (tid %d, pid %d) owns a "
			       "non-sleepable lock\n",
			       td->td_tid, td->td_proc ? td->td_proc->p_pid : -1);
			panic("sleeping thread");
		}
		if (td->td_priority <= pri)
			return;
		sched_lend_prio(td, pri);
		if (TD_IS_RUNNING(td) || TD_ON_RUNQ(td))
			return;
		// The owner is itself blocked on a lock: follow it.
		ts = td->td_blocked;
		if (!TD_ON_LOCK(td) || ts == nullptr)
			return;
		tc = tc_lookup(ts->ts_lockobj);
		mtx_lock_spin(&tc->tc_lock);
		if (!turnstile_adjust_thread(ts, td)) {
			mtx_unlock_spin(&tc->tc_lock);
			return;
		}
		mtx_unlock_spin(&tc->tc_lock);
	}
}

} // namespace

extern "C" {

u_int turnstile_nullowners;

void init_turnstiles(void)
{
	int i;

	for (i = 0; i < TC_TABLESIZE; i++) {
		LIST_INIT(&turnstile_chains[i].tc_turnstiles);
		mtx_init(&turnstile_chains[i].tc_lock, "turnstile chain", nullptr,
			 MTX_SPIN);
	}
	mtx_init(&td_contested_lock, "td_contested", nullptr, MTX_SPIN);
	thread0.td_turnstile = nullptr;
}

void init_turnstile0(void *dummy __unused)
{
	thread0.td_turnstile = turnstile_alloc();
}

struct turnstile *turnstile_alloc(void)
{
	struct turnstile *ts;

	ts = (struct turnstile *)malloc(sizeof(struct turnstile), M_TURNSTILE,
					M_WAITOK | M_ZERO);
	TAILQ_INIT(&ts->ts_blocked[TS_EXCLUSIVE_QUEUE]);
	TAILQ_INIT(&ts->ts_blocked[TS_SHARED_QUEUE]);
	TAILQ_INIT(&ts->ts_pending);
	LIST_INIT(&ts->ts_free);
	return ts;
}

void turnstile_free(struct turnstile *ts)
{
	free(ts, M_TURNSTILE);
}

void turnstile_lock(struct lock_object *lock)
{
	mtx_lock_spin(&tc_lookup(lock)->tc_lock);
}

void turnstile_release(struct lock_object *lock)
{
	mtx_unlock_spin(&tc_lookup(lock)->tc_lock);
}

struct turnstile *turnstile_lookup(struct lock_object *lock)
{
	struct turnstile *ts;

	LIST_FOREACH(ts, &tc_lookup(lock)->tc_turnstiles, ts_hash)
		if (ts->ts_lockobj == lock)
			return ts;
	return nullptr;
}

void turnstile_adjust(struct thread *td, u_char oldpri)
{
	struct turnstile_chain *tc;
	struct turnstile *ts;
	int head;

	ts = td->td_blocked;
	if (ts == nullptr)
		return;
	tc = tc_lookup(ts->ts_lockobj);
	mtx_lock_spin(&tc->tc_lock);
	if (!turnstile_adjust_thread(ts, td)) {
		mtx_unlock_spin(&tc->tc_lock);
		return;
	}
	head = TAILQ_FIRST(&ts->ts_blocked[td->td_tsqueue]) == td;
	mtx_unlock_spin(&tc->tc_lock);
	if (head && td->td_priority < oldpri)
		propagate_priority(td);
}

void turnstile_wait_queue(struct lock_object *lock, struct thread *owner,
			  int queue)
{
	struct turnstile_chain *tc = tc_lookup(lock);
	struct turnstile *ts;
	struct thread *td, *td1;

	td = curthread;
	if (owner == nullptr && queue == TS_SHARED_QUEUE)
		turnstile_nullowners++;

	ts = turnstile_lookup(lock);
	if (ts == nullptr) {
		// The lock's first waiter lends its own turnstile.
		ts = td->td_turnstile;
		LIST_INSERT_HEAD(&tc->tc_turnstiles, ts, ts_hash);
		ts->ts_lockobj = lock;
		mtx_lock_spin(&td_contested_lock);
		TAILQ_INSERT_TAIL(&ts->ts_blocked[queue], td, td_lockq);
		turnstile_setowner(ts, owner);
		mtx_unlock_spin(&td_contested_lock);
	} else {
		TAILQ_FOREACH(td1, &ts->ts_blocked[queue], td_lockq)
			if (td1->td_priority > td->td_priority)
				break;
		mtx_lock_spin(&td_contested_lock);
		if (td1 != nullptr)
			TAILQ_INSERT_BEFORE(td1, td, td_lockq);
		else
			TAILQ_INSERT_TAIL(&ts->ts_blocked[queue], td, td_lockq);
		mtx_unlock_spin(&td_contested_lock);
		LIST_INSERT_HEAD(&ts->ts_free, td->td_turnstile, ts_hash);
	}
	td->td_turnstile = nullptr;
	mtx_unlock_spin(&tc->tc_lock);

	mtx_lock_spin(&sched_lock);
	if (td->td_flags & TDF_TSNOBLOCK) {
		// Woken before it could switch away.
		td->td_flags &= ~TDF_TSNOBLOCK;
		mtx_unlock_spin(&sched_lock);
		return;
	}
	td->td_tsqueue = (u_char)queue;
	td->td_blocked = ts;
	td->td_lockname = lock->lo_name;
	TD_SET_LOCK(td);
	propagate_priority(td);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
}

int turnstile_signal_queue(struct turnstile *ts, int queue)
{
	struct turnstile *ts1;
	struct thread *td;
	int empty;

	mtx_lock_spin(&td_contested_lock);
	td = TAILQ_FIRST(&ts->ts_blocked[queue]);
	TAILQ_REMOVE(&ts->ts_blocked[queue], td, td_lockq);
	mtx_unlock_spin(&td_contested_lock);
	TAILQ_INSERT_TAIL(&ts->ts_pending, td, td_lockq);

	empty = TAILQ_EMPTY(&ts->ts_blocked[TS_EXCLUSIVE_QUEUE]) &&
		TAILQ_EMPTY(&ts->ts_blocked[TS_SHARED_QUEUE]);
	if (empty)
		ts1 = ts;
	else
		ts1 = LIST_FIRST(&ts->ts_free);
	LIST_REMOVE(ts1, ts_hash);
	td->td_turnstile = ts1;
	return empty;
}

void turnstile_broadcast_queue(struct turnstile *ts, int queue)
{
	struct threadqueue pending_threads;
	struct turnstile *ts1;
	struct thread *td;

	TAILQ_INIT(&pending_threads);
	mtx_lock_spin(&td_contested_lock);
	TAILQ_CONCAT(&pending_threads, &ts->ts_blocked[queue], td_lockq);
	mtx_unlock_spin(&td_contested_lock);

	// Hand a turnstile to each; the last one overall takes ts itself,
	// which leaves the chain with it.
	TAILQ_FOREACH(td, &pending_threads, td_lockq) {
		if (LIST_EMPTY(&ts->ts_free))
			ts1 = ts;
		else
			ts1 = LIST_FIRST(&ts->ts_free);
		LIST_REMOVE(ts1, ts_hash);
		td->td_turnstile = ts1;
	}
	TAILQ_CONCAT(&ts->ts_pending, &pending_threads, td_lockq);
}

void turnstile_unpend_queue(struct turnstile *ts, int queue __unused)
{
	struct threadqueue pending_threads;
	struct turnstile_chain *tc;
	struct thread *td;

	tc = tc_lookup(ts->ts_lockobj);
	TAILQ_INIT(&pending_threads);
	TAILQ_CONCAT(&pending_threads, &ts->ts_pending, td_lockq);

	mtx_lock_spin(&td_contested_lock);
	if (ts->ts_owner != nullptr) {
		ts->ts_owner = nullptr;
		LIST_REMOVE(ts, ts_link);
	}
	mtx_unlock_spin(&td_contested_lock);

	// No preemption until every woken thread is queued.
	critical_enter();
	mtx_unlock_spin(&tc->tc_lock);

	mtx_lock_spin(&sched_lock);
	td = curthread;
	sched_unlend_prio(td, contested_priority(td));

	while (!TAILQ_EMPTY(&pending_threads)) {
		td = TAILQ_FIRST(&pending_threads);
		TAILQ_REMOVE(&pending_threads, td, td_lockq);
		if (TD_ON_LOCK(td)) {
			td->td_blocked = nullptr;
			td->td_lockname = nullptr;
			TD_CLR_LOCK(td);
			setrunqueue(td, 0);
		} else {
			// It has not switched away yet: let it return at once.
			td->td_flags |= TDF_TSNOBLOCK;
		}
	}
	critical_exit();
	mtx_unlock_spin(&sched_lock);
}

void turnstile_claim(struct lock_object *lock)
{
	struct turnstile_chain *tc = tc_lookup(lock);
	struct turnstile *ts;
	struct thread *td, *owner;
	u_char pri;

	td = curthread;
	ts = turnstile_lookup(lock);
	if (ts == nullptr) {
		mtx_unlock_spin(&tc->tc_lock);
		return;
	}
	mtx_lock_spin(&td_contested_lock);
	turnstile_setowner(ts, td);
	mtx_unlock_spin(&td_contested_lock);
	owner = turnstile_first_waiter(ts);
	pri = owner != nullptr ? owner->td_priority : PRI_MAX;
	mtx_unlock_spin(&tc->tc_lock);

	mtx_lock_spin(&sched_lock);
	if (pri < td->td_priority)
		sched_lend_prio(td, pri);
	mtx_unlock_spin(&sched_lock);
}

void turnstile_disown(struct turnstile *ts)
{
	struct thread *td = curthread;
	u_char pri;

	mtx_lock_spin(&td_contested_lock);
	if (ts->ts_owner != nullptr) {
		ts->ts_owner = nullptr;
		LIST_REMOVE(ts, ts_link);
	}
	mtx_unlock_spin(&td_contested_lock);

	mtx_lock_spin(&sched_lock);
	pri = contested_priority(td);
	sched_unlend_prio(td, pri);
	mtx_unlock_spin(&sched_lock);
}

struct thread *turnstile_head_queue(struct turnstile *ts, int queue)
{
	return TAILQ_FIRST(&ts->ts_blocked[queue]);
}

int turnstile_empty_queue(struct turnstile *ts, int queue)
{
	return TAILQ_EMPTY(&ts->ts_blocked[queue]);
}

} // extern "C"

SYSINIT(turnstile0, SI_SUB_LOCK, SI_ORDER_ANY, init_turnstile0, nullptr);
SYSCTL_UINT(_debug, OID_AUTO, turnstile_nullowners, CTLFLAG_RD,
	    &turnstile_nullowners, 0, "called with null owner on a shared queue");
