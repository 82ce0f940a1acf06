// Reader/writer locks for short, non-sleeping sections.
// Waiters block on the lock's turnstile: writers on queue 0, readers on
// queue 1. A writer owner receives its best waiter's priority; readers are
// not tracked and lend nothing.

#include "sys/rwlock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "ddb/ddb.h"

// Each use rereads the lock word. For another thread the answer may be stale at once, but a match
// with curthread stays true, since only the owner gives up its own write hold.
#define rw_owner(rw) ((struct thread *)RW_OWNER((rw)->rw_lock))

// Succeeds only if the whole word still equals from, flag bits included. Callers that pass a bare
// RW_UNLOCKED or tid therefore fail once a waiter or recursion bit is set, and that failure sends
// them to the slow path.
static inline int rw_cas(struct rwlock *rw, uintptr_t from, uintptr_t to)
{
	return atomic_cmpset_ptr(&rw->rw_lock, from, to);
}

extern "C" {

struct lock_class lock_class_rw = {
    "rw", LC_SLEEPLOCK | LC_RECURSABLE | LC_UPGRADABLE, db_show_rwlock};

void rw_init_flags(struct rwlock *rw, const char *name, int opts)
{
	int flags;

	// Unlike mtx_init and sx_init_flags, the record is not cleared first.
	flags = LO_RECURSABLE | LO_UPGRADABLE;
	if (opts & RW_DUPOK)
		flags |= LO_DUPOK;
	if (opts & RW_NOPROFILE)
		flags |= LO_NOPROFILE;
	if ((opts & RW_NOWITNESS) == 0)
		flags |= LO_WITNESS;
	if (opts & RW_QUIET)
		flags |= LO_QUIET;
	if (opts & RW_SLEEPABLE)
		flags |= LO_SLEEPABLE;
	// RW_RECURSE keeps its own bit value in lo_flags instead of being translated; _rw_try_wlock
	// tests it there.
	flags |= opts & RW_RECURSE;
	rw->rw_lock = RW_UNLOCKED;
	rw->rw_recurse = 0;
	lock_init(&rw->lock_object, &lock_class_rw, name, nullptr, flags);
}

void rw_destroy(struct rwlock *rw)
{
	// The word is overwritten whatever it held, so the caller must be finished with the lock. From
	// here a compare against RW_UNLOCKED fails, and db_show_rwlock can report the state.
	rw->rw_lock = RW_DESTROYED;
	lock_destroy(&rw->lock_object);
}

void rw_sysinit(void *arg)
{
	struct rw_args *args = (struct rw_args *)arg;

	rw_init(args->ra_rw, args->ra_desc);
}

int rw_wowned(struct rwlock *rw)
{
	return rw_owner(rw) == curthread;
}

void _rw_wlock(struct rwlock *rw, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;

	if (!rw_cas(rw, RW_UNLOCKED, tid))
		_rw_wlock_hard(rw, tid, file, line);
}

// The fast path covers a single hold with nobody waiting. A recursion or waiter bit makes the
// compare fail, so _rw_wunlock_hard sees those cases.
void _rw_wunlock(struct rwlock *rw, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;

	if (!rw_cas(rw, tid, RW_UNLOCKED))
		_rw_wunlock_hard(rw, tid, file, line);
}

// A free lock also carries RW_LOCK_READ, with a count of zero, so the first reader takes the same
// path as later ones. Queued writers do not hold back a new reader; only a writer that owns the
// lock does.
void _rw_rlock(struct rwlock *rw, const char *file __unused, int line __unused)
{
	uintptr_t x;

	for (;;) {
		x = rw->rw_lock;
		if (x & RW_LOCK_READ) {
			// Adding to the whole word keeps the flags: 2 readers with a writer queued become 3
			// readers with the writer still flagged.
			if (rw_cas(rw, x, x + RW_ONE_READER))
				break;
			cpu_spinwait();
			continue;
		}
		turnstile_lock(&rw->lock_object);
		// The owner may have released before the chain lock was taken. Sleeping on the old value
		// could miss the wake-up, so the word is read again under the lock that a contended
		// release also takes.
		x = rw->rw_lock;
		if (x & RW_LOCK_READ) {
			turnstile_release(&rw->lock_object);
			cpu_spinwait();
			continue;
		}
		// The bit must be set before sleeping: it makes the owner's fast release fail and look for
		// sleepers. If the word changed meanwhile, start over.
		if ((x & RW_LOCK_READ_WAITERS) == 0 &&
		    !rw_cas(rw, x, x | RW_LOCK_READ_WAITERS)) {
			turnstile_release(&rw->lock_object);
			cpu_spinwait();
			continue;
		}
		// Waking grants nothing; the loop competes for the lock again.
		turnstile_wait_queue(&rw->lock_object, rw_owner(rw),
				     TS_SHARED_QUEUE);
	}
}

void _rw_runlock(struct rwlock *rw, const char *file __unused, int line __unused)
{
	struct turnstile *ts;
	uintptr_t x;

	for (;;) {
		x = rw->rw_lock;
		// Not the last reader: 3 becomes 2 and waiter bits stay for whoever leaves last.
		if (RW_READERS(x) > 1) {
			if (rw_cas(rw, x, x - RW_ONE_READER))
				break;
			continue;
		}
		if ((x & RW_LOCK_WAITERS) == 0) {
			if (rw_cas(rw, RW_READERS_LOCK(1), RW_UNLOCKED))
				break;
			continue;
		}
		// The last reader with writers waiting wakes them all.
		turnstile_lock(&rw->lock_object);
		// Fails if another reader joined or a waiter bit changed since x was read. The retry then
		// sees the new count and may take the simple path above.
		if (!rw_cas(rw, RW_READERS_LOCK(1) | (x & RW_LOCK_WAITERS),
			    RW_UNLOCKED)) {
			turnstile_release(&rw->lock_object);
			continue;
		}
		ts = turnstile_lookup(&rw->lock_object);
		if (ts == nullptr) {
			turnstile_release(&rw->lock_object);
			break;
		}
		// The word was stored without waiter bits, so the whole queue has to be woken. Writers
		// that lose the race set the bit again in _rw_wlock_hard.
		turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
		turnstile_unpend_queue(ts, TS_EXCLUSIVE_QUEUE);
		break;
	}
}

int _rw_try_rlock(struct rwlock *rw, const char *file __unused, int line __unused)
{
	uintptr_t x;

	// A lost compare is retried, so 0 means a writer was seen owning the lock, not that another
	// reader got in first.
	for (;;) {
		x = rw->rw_lock;
		if ((x & RW_LOCK_READ) == 0)
			return 0;
		if (rw_cas(rw, x, x + RW_ONE_READER))
			return 1;
	}
}

int _rw_try_wlock(struct rwlock *rw, const char *file __unused, int line __unused)
{
	uintptr_t tid = (uintptr_t)curthread;

	// The recursed bit too: without it the next release's fast path
	// would free the lock while the count says it is still held.
	if (rw_owner(rw) == (struct thread *)tid &&
	    (rw->lock_object.lo_flags & RW_RECURSE)) {
		rw->rw_recurse++;
		// Atomic because other threads may be setting waiter bits in the same word.
		atomic_set_int((volatile u_int *)&rw->rw_lock, RW_LOCK_RECURSED);
		return 1;
	}
	// The compare wants the exact free value, so this also fails on a free lock whose
	// write-waiters bit is set.
	return rw_cas(rw, RW_UNLOCKED, tid);
}

// Succeeds only for the sole reader. On failure the caller still has its read hold.
int _rw_try_upgrade(struct rwlock *rw, const char *file __unused, int line __unused)
{
	uintptr_t tid = (uintptr_t)curthread;
	int success;

	if ((rw->rw_lock & RW_LOCK_WRITE_WAITERS) == 0)
		return rw_cas(rw, RW_READERS_LOCK(1), tid);
	turnstile_lock(&rw->lock_object);
	// The waiter bit is carried over because the writers stay queued; the new owner then claims
	// their turnstile.
	success = rw_cas(rw, RW_READERS_LOCK(1) | RW_LOCK_WRITE_WAITERS,
			 tid | RW_LOCK_WRITE_WAITERS);
	if (success)
		turnstile_claim(&rw->lock_object); // releases the chain lock
	else
		turnstile_release(&rw->lock_object);
	return success;
}

void _rw_downgrade(struct rwlock *rw, const char *file __unused, int line __unused)
{
	uintptr_t tid = (uintptr_t)curthread;
	struct turnstile *ts;
	uintptr_t v;

	if (rw->rw_recurse != 0)
		panic("downgrade of a recursed lock");
	if (rw_cas(rw, tid, RW_READERS_LOCK(1)))
		return;

	// Waiter bits are set only under this chain lock and the rest of the word belongs to the
	// owner, so v stays valid and a plain store can replace a compare.
	turnstile_lock(&rw->lock_object);
	v = rw->rw_lock;
	ts = turnstile_lookup(&rw->lock_object);
	if ((v & RW_LOCK_READ_WAITERS) && ts != nullptr) {
		turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
		// The read-waiters bit is dropped because that whole queue was woken; queued writers keep
		// theirs. The store comes before the unpend so that readers wake to a lock they can share.
		atomic_store_rel_ptr(&rw->rw_lock, RW_READERS_LOCK(1) |
						       (v & RW_LOCK_WRITE_WAITERS));
		turnstile_unpend_queue(ts, TS_SHARED_QUEUE);
		return;
	}
	atomic_store_rel_ptr(&rw->rw_lock,
			     RW_READERS_LOCK(1) | (v & RW_LOCK_WRITE_WAITERS));
	// Readers now hold it: the turnstile has no single owner any more.
	if (ts != nullptr)
		turnstile_disown(ts);
	turnstile_release(&rw->lock_object);
}

void _rw_wlock_hard(struct rwlock *rw, uintptr_t tid, const char *file __unused,
		    int line __unused)
{
	uintptr_t v;

	// Recursion is always accepted on this path.
	if (rw_owner(rw) == (struct thread *)tid) {
		rw->rw_recurse++;
		atomic_set_int((volatile u_int *)&rw->rw_lock, RW_LOCK_RECURSED);
		return;
	}
	// Each pass either takes the lock, retries after a change in the word, or sleeps and competes
	// again.
	while (!rw_cas(rw, RW_UNLOCKED, tid)) {
		turnstile_lock(&rw->lock_object);
		v = rw->rw_lock;
		if (v == RW_UNLOCKED) {
			turnstile_release(&rw->lock_object);
			cpu_spinwait();
			continue;
		}
		if (v == (RW_UNLOCKED | RW_LOCK_WRITE_WAITERS)) {
			// Free with writers waiting: take it and become the
			// owner of their turnstile.
			if (rw_cas(rw, v, tid | RW_LOCK_WRITE_WAITERS)) {
				turnstile_claim(&rw->lock_object);
				return;
			}
			turnstile_release(&rw->lock_object);
			cpu_spinwait();
			continue;
		}
		// As for readers, the bit must be visible before sleeping, or the holder's release would
		// not look at the turnstile.
		if ((v & RW_LOCK_WRITE_WAITERS) == 0 &&
		    !rw_cas(rw, v, v | RW_LOCK_WRITE_WAITERS)) {
			turnstile_release(&rw->lock_object);
			cpu_spinwait();
			continue;
		}
		turnstile_wait_queue(&rw->lock_object, rw_owner(rw),
				     TS_EXCLUSIVE_QUEUE);
	}
}

void _rw_wunlock_hard(struct rwlock *rw, uintptr_t tid, const char *file __unused,
		      int line __unused)
{
	struct turnstile *ts;
	uintptr_t v;
	int queue;

	if (rw_owner(rw) == (struct thread *)tid && rw->rw_recurse != 0) {
		// The bit goes only with the last nested hold. After two extra acquisitions the count runs
		// 2, 1, 0; the release after that frees the lock.
		if (--(rw->rw_recurse) == 0)
			atomic_clear_int((volatile u_int *)&rw->rw_lock,
					 RW_LOCK_RECURSED);
		return;
	}
	turnstile_lock(&rw->lock_object);
	ts = turnstile_lookup(&rw->lock_object);
	// Readers are preferred over writers at release.
	if (rw->rw_lock & RW_LOCK_READ_WAITERS) {
		queue = TS_SHARED_QUEUE;
		// Only readers are woken, so sleeping writers must stay flagged for the last reader to
		// find in _rw_runlock.
		v = RW_UNLOCKED | (rw->rw_lock & RW_LOCK_WRITE_WAITERS);
	} else {
		queue = TS_EXCLUSIVE_QUEUE;
		v = RW_UNLOCKED;
	}
	if (ts == nullptr) {
		atomic_store_rel_ptr(&rw->rw_lock, v);
		turnstile_release(&rw->lock_object);
		return;
	}
	turnstile_broadcast_queue(ts, queue);
	// The lock has to be free before the woken threads run, or they would find it owned and block
	// again.
	atomic_store_rel_ptr(&rw->rw_lock, v);
	turnstile_unpend_queue(ts, queue);
}

void _rw_assert(struct rwlock *rw, int what, const char *file, int line)
{
	uintptr_t x = rw->rw_lock;
	// A count of zero is a free lock. Readers are not recorded by thread, so a read hold by any
	// thread satisfies RA_RLOCKED and RA_LOCKED.
	int rlocked = (x & RW_LOCK_READ) && RW_READERS(x) > 0;

	// Once the system has panicked, assertions no longer fire.
	if (panicstr != nullptr)
		return;
	switch (what) {
	case RA_LOCKED:
		if (!rlocked && !rw_wowned(rw))
			panic("Lock %s not locked @ %s:%d",
			      rw->lock_object.lo_name, file, line);
		break;
	case RA_RLOCKED:
		if (!rlocked)
			panic("Lock %s not read locked @ %s:%d",
			      rw->lock_object.lo_name, file, line);
		break;
	case RA_WLOCKED:
		if (!rw_wowned(rw))
			panic("Lock %s not exclusively locked @ %s:%d",
			      rw->lock_object.lo_name, file, line);
		break;
	// Checks only for a write hold by the caller; read holds pass.
	case RA_UNLOCKED:
		if (rw_wowned(rw))
			panic("Lock %s exclusively locked @ %s:%d",
			      rw->lock_object.lo_name, file, line);
		break;
	default:
		panic("Unknown rw lock assertion: %d @ %s:%d", what, file, line);
	}
}

void db_show_rwlock(struct lock_object *lock)
{
	// The cast relies on lock_object being the first member of struct rwlock.
	struct rwlock *rw = (struct rwlock *)lock;
	struct thread *td;
	uintptr_t x = rw->rw_lock;

	db_printf(" state: ");
	if (x == RW_UNLOCKED) {
		db_printf("UNLOCKED\n");
	} else if (x == RW_DESTROYED) {
		db_printf("DESTROYED\n");
		return;
	} else if (x & RW_LOCK_READ) {
		db_printf("RLOCK: %ju locks\n", (uintmax_t)RW_READERS(x));
	} else {
		td = rw_owner(rw);
		db_printf("WLOCK: %p (tid %d, pid %d, \"%s\")\n", (void *)td,
			  td->td_tid, td->td_proc ? td->td_proc->p_pid : -1,
			  td->td_proc ? td->td_proc->p_comm : "");
		if (rw->rw_recurse != 0)
			db_printf(" recursed: %u\n", rw->rw_recurse);
	}
	db_printf(" waiters: ");
	switch (x & RW_LOCK_WAITERS) {
	case RW_LOCK_READ_WAITERS:
		db_printf("readers\n");
		break;
	case RW_LOCK_WRITE_WAITERS:
		db_printf("writers\n");
		break;
	case RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS:
		db_printf("readers and writers\n");
		break;
	default:
		db_printf("none\n");
	}
}

} // extern "C"
