// Shared/exclusive locks: sx, one word changed by
// compare-and-exchange with sleepers on the lock's sleep queue (readers on
// queue 1, writers on queue 0), and the maker's spin-based yux lock.
// Neither lends priority; a sleeper gives up Giant completely first.

#include "sys/sx.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "ddb/ddb.h"

#define sx_recursed(sx) ((sx)->sx_recurse != 0)

namespace {

// Returns nonzero when the word still held from and now holds to. On failure nothing has changed,
// so callers reread the word before they try again.
inline int sx_cas(struct sx *sx, uintptr_t from, uintptr_t to)
{
	return atomic_cmpset_ptr(&sx->sx_lock, from, to);
}

// Sleep on the sx's queue; the chain lock is held and released.
int sx_sleep(struct sx *sx, int opts, int queue)
{
	int flags = SLEEPQ_SX;

	if (opts & SX_INTERRUPTIBLE)
		flags |= SLEEPQ_INTERRUPTIBLE;
	// The lock is the wait channel and its name the wait message; sx_chain relies on both to
	// recognise such a sleeper.
	sleepq_add_queue(sx, &sx->lock_object, sx->lock_object.lo_name, flags,
			 queue);
	// Clears the timeout an earlier timed sleep may have left in the thread; this sleep has none.
	curthread->td_slp_timo = 0;
	if (opts & SX_INTERRUPTIBLE)
		return sleepq_wait_sig(sx);
	sleepq_wait(sx);
	return 0;
}

// Give up Giant completely, adding the levels to *cnt.
inline void drop_giant(int *cnt)
{
	// Giant can be held recursively, so one unlock may not free it: two levels add 2 to the count.
	// A later call in the same retry loop finds Giant unowned and adds nothing.
	while (mtx_owned(&Giant)) {
		(*cnt)++;
		mtx_unlock(&Giant);
	}
}

inline void pickup_giant(int cnt)
{
	while (cnt-- > 0)
		mtx_lock(&Giant);
}

} // namespace

extern "C" {

struct lock_class lock_class_sx = {
    "sx", LC_SLEEPLOCK | LC_SLEEPABLE | LC_RECURSABLE | LC_UPGRADABLE,
    db_show_sx};

void sx_sysinit(void *arg)
{
	struct sx_args *sargs = (struct sx_args *)arg;

	sx_init(sargs->sa_sx, sargs->sa_desc);
}

// Translates the SX_ options into lock-object flags. Witness checking is the inverted case: it is
// on unless SX_NOWITNESS is given.
void sx_init_flags(struct sx *sx, const char *description, int opts)
{
	int flags;

	bzero(sx, sizeof(*sx));
	flags = LO_RECURSABLE | LO_SLEEPABLE | LO_UPGRADABLE;
	if (opts & SX_DUPOK)
		flags |= LO_DUPOK;
	if (opts & SX_NOPROFILE)
		flags |= LO_NOPROFILE;
	if ((opts & SX_NOWITNESS) == 0)
		flags |= LO_WITNESS;
	if (opts & SX_QUIET)
		flags |= LO_QUIET;
	// These two options are kept as they are in lo_flags, where _sx_try_xlock later tests
	// SX_RECURSE.
	flags |= opts & (SX_ADAPTIVESPIN | SX_RECURSE);
	sx->sx_lock = SX_LOCK_UNLOCKED;
	sx->sx_recurse = 0;
	lock_init(&sx->lock_object, &lock_class_sx, description, nullptr, flags);
}

void sx_destroy(struct sx *sx)
{
	// Overwrites the word without looking at holders or sleepers, so the caller must have finished
	// with the lock.
	sx->sx_lock = SX_LOCK_DESTROYED;
	lock_destroy(&sx->lock_object);
}

int _sx_slock(struct sx *sx, int opts, const char *file, int line)
{
	uintptr_t x = sx->sx_lock;

	// A free word also carries the shared bit, with a count of 0, so one addition covers both the
	// first reader (0 to 1) and later ones (2 to 3). Waiter bits are carried along, so a reader
	// can join while writers wait.
	if ((x & SX_LOCK_SHARED) && sx_cas(sx, x, x + SX_ONE_SHARER))
		return 0;
	return _sx_slock_hard(sx, opts, file, line);
}

int _sx_xlock(struct sx *sx, int opts, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;

	// Succeeds just for a free word with no flag bits. Recursion, contention and a free lock with
	// writers waiting go to _sx_xlock_hard.
	if (sx_cas(sx, SX_LOCK_UNLOCKED, tid))
		return 0;
	return _sx_xlock_hard(sx, tid, opts, file, line);
}

int _sx_try_slock(struct sx *sx, const char *file __unused, int line __unused)
{
	uintptr_t x = sx->sx_lock;

	// One attempt without a retry, so it can return 0 merely because another reader changed the
	// word in between.
	if (x & SX_LOCK_SHARED)
		return sx_cas(sx, x, x + SX_ONE_SHARER);
	return 0;
}

int _sx_try_xlock(struct sx *sx, const char *file __unused, int line __unused)
{
	uintptr_t tid = (uintptr_t)curthread;

	// Unlike _sx_xlock_hard, the try form recurses just when the lock was created with SX_RECURSE.
	if (SX_OWNER(sx->sx_lock) == tid &&
	    (sx->lock_object.lo_flags & SX_RECURSE)) {
		sx->sx_recurse++;
		atomic_set_int((volatile u_int *)&sx->sx_lock, SX_LOCK_RECURSED);
		return 1;
	}
	return sx_cas(sx, SX_LOCK_UNLOCKED, tid);
}

void _sx_sunlock(struct sx *sx, const char *file, int line)
{
	uintptr_t x = sx->sx_lock;

	// The last sharer must not simply subtract itself while writers wait, since nobody would wake
	// them; _sx_sunlock_hard does both.
	if (x == (SX_SHARERS_LOCK(1) | SX_LOCK_EXCLUSIVE_WAITERS) ||
	    !sx_cas(sx, x, x - SX_ONE_SHARER))
		_sx_sunlock_hard(sx, file, line);
}

void _sx_xunlock(struct sx *sx, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;

	// The word equals the bare thread pointer just when no flag is set, so recursion or waiters
	// make this exchange fail and lead to the slow path.
	if (!sx_cas(sx, tid, SX_LOCK_UNLOCKED))
		_sx_xunlock_hard(sx, tid, file, line);
}

int _sx_try_upgrade(struct sx *sx, const char *file __unused, int line __unused)
{
	// The waiter bit is carried into the exclusive word so that the sleeping writers are still
	// woken at the final unlock.
	uintptr_t w = sx->sx_lock & SX_LOCK_EXCLUSIVE_WAITERS;

	// Only the sole sharer can upgrade.
	return sx_cas(sx, SX_SHARERS_LOCK(1) | w, (uintptr_t)curthread | w);
}

void _sx_downgrade(struct sx *sx, const char *file __unused, int line __unused)
{
	uintptr_t x;

	if (sx_recursed(sx))
		panic("downgrade of a recursed lock");
	x = sx->sx_lock;
	// Without waiting readers nobody needs waking: waiting writers stay asleep, and their bit
	// stays for the last sharer to act on.
	if ((x & SX_LOCK_SHARED_WAITERS) == 0 &&
	    sx_cas(sx, x, SX_SHARERS_LOCK(1) | (x & SX_LOCK_EXCLUSIVE_WAITERS)))
		return;

	sleepq_lock(sx);
	x = sx->sx_lock;
	// A plain store is enough: the caller owns the lock exclusively, and waiter bits are set under
	// the chain lock held here. The shared-waiters bit is dropped because those readers are woken
	// next.
	atomic_store_rel_ptr(&sx->sx_lock,
			     SX_SHARERS_LOCK(1) | (x & SX_LOCK_EXCLUSIVE_WAITERS));
	if (x & SX_LOCK_SHARED_WAITERS)
		sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, SQ_SHARED_QUEUE);
	else
		sleepq_release(sx);
}

int _sx_xlock_hard(struct sx *sx, uintptr_t tid, int opts,
		   const char *file __unused, int line __unused)
{
	uintptr_t x;
	int error = 0, giant = 0;

	// Recursion is always accepted here.
	if (SX_OWNER(sx->sx_lock) == tid) {
		// Just the owner touches this count, so it needs no atomic operation. It holds the extra
		// levels: 0 for a single hold, 1 after the second lock. The flag in the word forces
		// unlocks onto the slow path.
		sx->sx_recurse++;
		atomic_set_int((volatile u_int *)&sx->sx_lock, SX_LOCK_RECURSED);
		return 0;
	}
	while (!sx_cas(sx, SX_LOCK_UNLOCKED, tid)) {
		sleepq_lock(sx);
		// Read again under the chain lock, which a releaser must take before waking anyone. A
		// release since the failed exchange is thus seen here instead of being slept through.
		x = sx->sx_lock;
		if (x == SX_LOCK_UNLOCKED) {
			sleepq_release(sx);
			continue;
		}
		if (x == (SX_LOCK_UNLOCKED | SX_LOCK_EXCLUSIVE_WAITERS)) {
			// Free with writers waiting: take it, keep the bit.
			if (sx_cas(sx, x, tid | SX_LOCK_EXCLUSIVE_WAITERS)) {
				sleepq_release(sx);
				break;
			}
			sleepq_release(sx);
			continue;
		}
		// The bit must be in the word before sleeping, or the holder could release by its fast
		// path and wake nobody. A failed exchange means the word changed, so the whole decision
		// starts over.
		if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0 &&
		    !sx_cas(sx, x, x | SX_LOCK_EXCLUSIVE_WAITERS)) {
			sleepq_release(sx);
			continue;
		}
		drop_giant(&giant);
		error = sx_sleep(sx, opts, SQ_EXCLUSIVE_QUEUE);
		if (error != 0)
			break;
	}
	// Reached with the lock or with a sleep error; Giant returns to its former depth in both
	// cases.
	pickup_giant(giant);
	return error;
}

int _sx_slock_hard(struct sx *sx, int opts, const char *file __unused,
		   int line __unused)
{
	uintptr_t x;
	int error = 0, giant = 0;

	for (;;) {
		x = sx->sx_lock;
		if (x & SX_LOCK_SHARED) {
			// Waiting writers do not hold a reader back here; a failed exchange just retries
			// without sleeping.
			if (sx_cas(sx, x, x + SX_ONE_SHARER))
				break;
			continue;
		}
		sleepq_lock(sx);
		x = sx->sx_lock;
		if (x & SX_LOCK_SHARED) {
			sleepq_release(sx);
			continue;
		}
		// Same protocol as for writers: publish the bit under the chain lock, then sleep, so that
		// the exclusive holder's unlock has to look for sleepers.
		if ((x & SX_LOCK_SHARED_WAITERS) == 0 &&
		    !sx_cas(sx, x, x | SX_LOCK_SHARED_WAITERS)) {
			sleepq_release(sx);
			continue;
		}
		drop_giant(&giant);
		error = sx_sleep(sx, opts, SQ_SHARED_QUEUE);
		if (error != 0)
			break;
	}
	pickup_giant(giant);
	return error;
}

void _sx_xunlock_hard(struct sx *sx, uintptr_t tid, const char *file __unused,
		      int line __unused)
{
	uintptr_t x;
	int queue;

	// Undoes one recursion level and keeps the lock. When the count goes from 1 to 0 the flag is
	// cleared, so the next unlock can take the fast path again.
	if (SX_OWNER(sx->sx_lock) == tid && sx_recursed(sx)) {
		if (--(sx->sx_recurse) == 0)
			atomic_clear_int((volatile u_int *)&sx->sx_lock,
					 SX_LOCK_RECURSED);
		return;
	}
	sleepq_lock(sx);
	// Readers are preferred on release.
	x = SX_LOCK_UNLOCKED;
	// With both kinds waiting, the word becomes free plus the exclusive-waiters bit: the readers
	// wake now, and the last of them to unlock wakes the writers.
	if (sx->sx_lock & SX_LOCK_SHARED_WAITERS) {
		queue = SQ_SHARED_QUEUE;
		x |= sx->sx_lock & SX_LOCK_EXCLUSIVE_WAITERS;
	} else {
		// No waiter bit is kept here. Every queued writer wakes, one wins, and the losers set the
		// bit again before they sleep.
		queue = SQ_EXCLUSIVE_QUEUE;
	}
	atomic_store_rel_ptr(&sx->sx_lock, x);
	// The broadcast also releases the chain lock, so no sleepq_release follows.
	sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, queue);
}

void _sx_sunlock_hard(struct sx *sx, const char *file __unused, int line __unused)
{
	uintptr_t x;

	for (;;) {
		x = sx->sx_lock;
		// Other sharers remain, for example 3 becomes 2, so there is nobody to wake yet.
		if (SX_SHARERS(x) > 1) {
			if (sx_cas(sx, x, x - SX_ONE_SHARER))
				break;
			continue;
		}
		if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0) {
			if (sx_cas(sx, SX_SHARERS_LOCK(1), SX_LOCK_UNLOCKED))
				break;
			continue;
		}
		// The last sharer with writers waiting wakes them all.
		sleepq_lock(sx);
		// Fails if another reader joined after the word was read; that reader may then be the last
		// one, so start over.
		if (!sx_cas(sx, SX_SHARERS_LOCK(1) | SX_LOCK_EXCLUSIVE_WAITERS,
			    SX_LOCK_UNLOCKED)) {
			sleepq_release(sx);
			continue;
		}
		sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, SQ_EXCLUSIVE_QUEUE);
		break;
	}
}

void _sx_assert(struct sx *sx, int what, const char *file, int line)
{
	uintptr_t x = sx->sx_lock;
	// The count is tested too because a free word also has the shared bit. The word does not
	// record who the sharers are, so this shows that some thread holds a share, not that the
	// caller does.
	int slocked = (x & SX_LOCK_SHARED) && SX_SHARERS(x) > 0;
	int xlocked = SX_OWNER(x) == (uintptr_t)curthread;

	if (panicstr != nullptr)
		return;
	switch (what & ~(SA_RECURSED | SA_NOTRECURSED)) {
	case SA_LOCKED:
		if (!slocked && !xlocked)
			panic("Lock %s not locked @ %s:%d",
			      sx->lock_object.lo_name, file, line);
		break;
	case SA_SLOCKED:
		if (!slocked)
			panic("Lock %s not share locked @ %s:%d",
			      sx->lock_object.lo_name, file, line);
		break;
	case SA_XLOCKED:
		if (!xlocked)
			panic("Lock %s not exclusively locked @ %s:%d",
			      sx->lock_object.lo_name, file, line);
		if ((what & SA_RECURSED) && !sx_recursed(sx))
			panic("Lock %s not recursed @ %s:%d",
			      sx->lock_object.lo_name, file, line);
		if ((what & SA_NOTRECURSED) && sx_recursed(sx))
			panic("Lock %s recursed @ %s:%d",
			      sx->lock_object.lo_name, file, line);
		break;
	case SA_UNLOCKED:
		// Catches just an exclusive hold by the caller; a shared hold cannot be traced to a
		// thread.
		if (xlocked)
			panic("Lock %s exclusively locked @ %s:%d",
			      sx->lock_object.lo_name, file, line);
		break;
	default:
		panic("Unknown sx lock assertion: %d @ %s:%d", what, file, line);
	}
}

void db_show_sx(struct lock_object *lock)
{
	struct sx *sx = (struct sx *)lock;
	struct thread *td;
	uintptr_t x = sx->sx_lock;

	db_printf(" state: ");
	// An exact comparison: a free lock whose exclusive-waiters bit is set falls through to the
	// shared case and prints a count of 0.
	if (x == SX_LOCK_UNLOCKED) {
		db_printf("UNLOCKED\n");
	} else if (x == SX_LOCK_DESTROYED) {
		db_printf("DESTROYED\n");
		return;
	} else if (x & SX_LOCK_SHARED) {
		db_printf("SLOCK: %ju\n", (uintmax_t)SX_SHARERS(x));
	} else {
		td = (struct thread *)SX_OWNER(x);
		db_printf("XLOCK: %p (tid %d, pid %d, \"%s\")\n", (void *)td,
			  td->td_tid, td->td_proc ? td->td_proc->p_pid : -1,
			  td->td_proc ? td->td_proc->p_comm : "");
		if (sx_recursed(sx))
			db_printf(" recursed: %d\n", sx->sx_recurse);
	}
	db_printf(" waiters: ");
	switch (x & (SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS)) {
	case SX_LOCK_SHARED_WAITERS:
		db_printf("shared\n");
		break;
	case SX_LOCK_EXCLUSIVE_WAITERS:
		db_printf("exclusive\n");
		break;
	case SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS:
		db_printf("exclusive and shared\n");
		break;
	default:
		db_printf("none\n");
	}
}

// Returns 1 and describes the lock if td sleeps on an sx, and 0 if the channel is something else.
int sx_chain(struct thread *td, struct thread **ownerp)
{
	struct sx *sx = (struct sx *)td->td_wchan;

	// Only a channel that is an sx named like the wait message.
	if (sx == nullptr || td->td_wmesg == nullptr ||
	    LOCK_CLASS(&sx->lock_object) != &lock_class_sx ||
	    strcmp(sx->lock_object.lo_name, td->td_wmesg) != 0)
		return 0;
	db_printf("blocked on sx \"%s\" ", td->td_wmesg);
	*ownerp = (struct thread *)SX_OWNER(sx->sx_lock);
	if (sx->sx_lock & SX_LOCK_SHARED)
		db_printf("SLOCK (count %ju)\n",
			  (uintmax_t)SX_SHARERS(sx->sx_lock));
	else
		db_printf("XLOCK\n");
	return 1;
}

// The maker's spin-based shared/exclusive lock.

static void yux_wait(struct yux *lock, void *chan, const char *wmesg)
{
	int giant = 0;

	// Called with yux_mtx held, and returns with it held. The chain lock is taken before yux_mtx
	// is dropped, and wakers hold yux_mtx, so no wake-up falls between the caller's test and the
	// sleep. Callers must test their condition again afterwards.
	sleepq_lock(chan);
	sleepq_add_queue(chan, nullptr, wmesg, SLEEPQ_YUX, 0);
	curthread->td_slp_timo = 0;
	mtx_unlock_spin(&lock->yux_mtx);
	drop_giant(&giant);
	sleepq_wait(chan);
	pickup_giant(giant);
	mtx_lock_spin(&lock->yux_mtx);
}

static void yux_wake(void *chan)
{
	sleepq_lock(chan);
	sleepq_broadcast_queue(chan, SLEEPQ_YUX, -1, 0);
}

// Wake the writers when any wait, else the readers.
static void yux_wake_waiters(struct yux *lock)
{
	// The waiter counts double as the wait channels: their addresses separate sleeping writers
	// from sleeping readers.
	if (lock->yux_excl_waiters)
		yux_wake(&lock->yux_excl_waiters);
	else if (lock->yux_shared_waiters)
		yux_wake(&lock->yux_shared_waiters);
}

void yux_init(struct yux *lock)
{
	if (lock == nullptr)
		panic("yux_init, sx null\n");
	bzero(lock, sizeof(*lock));
	mtx_init(&lock->yux_mtx, "qvt spin mutex", nullptr,
		 MTX_SPIN | MTX_QUIET | MTX_RECURSE | MTX_NOWITNESS);
}

void yux_sysinit(void *arg)
{
	yux_init(((struct yux_args *)arg)->ya_yux);
}

void yux_slock(struct yux *lock)
{
	mtx_lock_spin(&lock->yux_mtx);
	if (!curthread->td_yux_nowait) {
		// Writers are preferred: a waiting writer blocks new readers.
		while (lock->yux_excl_count != 0 || lock->yux_excl_waiters != 0) {
			// Counted for as long as it waits, so a releaser knows there are readers to wake.
			lock->yux_shared_waiters++;
			yux_wait(lock, &lock->yux_shared_waiters, "YUX wait s");
			lock->yux_shared_waiters--;
		}
	}
	lock->yux_shared_count++;
	mtx_unlock_spin(&lock->yux_mtx);
}

void yux_sunlock(struct yux *lock)
{
	int x;

	mtx_lock_spin(&lock->yux_mtx);
	lock->yux_shared_count--;
	if (lock->yux_shared_count == 0) {
		if (lock->yux_excl_count != 0) {
			// Copied before the mutex is released, so that the panic reports the value that was
			// tested.
			x = lock->yux_excl_count;
			mtx_unlock_spin(&lock->yux_mtx);
			panic("Illegal yux_xount %d\n", x);
		}
		yux_wake_waiters(lock);
	}
	mtx_unlock_spin(&lock->yux_mtx);
}

void yux_xlock(struct yux *lock)
{
	int x;

	// Tested without the mutex: the owner field can equal curthread just when this thread stored
	// it, so other threads cannot make the test true. Each nested call needs its own yux_xunlock.
	if (lock->yux_owner == curthread) {
		lock->yux_excl_count++;
		return;
	}
	mtx_lock_spin(&lock->yux_mtx);
	// Stays raised across repeated sleeps, so new readers that honour waiting writers queue up
	// until this writer gets the lock.
	lock->yux_excl_waiters++;
	while (lock->yux_excl_count != 0 || lock->yux_shared_count != 0)
		yux_wait(lock, &lock->yux_excl_waiters, "YUX wait x");
	lock->yux_excl_waiters--;
	if (lock->yux_excl_count != 0) {
		x = lock->yux_excl_count;
		mtx_unlock_spin(&lock->yux_mtx);
		panic("xlock already held %d\n", x);
	}
	lock->yux_excl_count++;
	lock->yux_owner = curthread;
	mtx_unlock_spin(&lock->yux_mtx);
}

void yux_xunlock(struct yux *lock)
{
	int x;

	mtx_lock_spin(&lock->yux_mtx);
	if (lock->yux_shared_count != 0) {
		x = lock->yux_shared_count;
		mtx_unlock_spin(&lock->yux_mtx);
		panic("illegal sx count %d for xunlock\n", x);
	}
	lock->yux_excl_count--;
	// After two nested locks the count goes 2, 1, 0; ownership ends and waiters wake just at 0.
	if (lock->yux_excl_count == 0) {
		lock->yux_owner = nullptr;
		yux_wake_waiters(lock);
	}
	mtx_unlock_spin(&lock->yux_mtx);
}

} // extern "C"
