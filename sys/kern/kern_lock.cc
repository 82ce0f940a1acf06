// lockmgr locks: the long-term shared/exclusive lock of vnodes
// and buffers. Its counters and flags live under an interlock taken from
// the lockbuilder mutex pool; waiters msleep on the lock's address,
// drainers on its flags, transferred waiters on its new-lock field.

#include "sys/lockmgr.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Adds incr shared references and sets LK_SHARE_NONZERO with them, because acquire() decides
// whether to wait from the flags alone and never looks at the counters. The caller holds the
// interlock.
void sharelock(struct lock *lkp, int incr)
{
	lkp->lk_flags |= LK_SHARE_NONZERO;
	lkp->lk_sharecount += incr;
}

// Drop shared references; the last one wakes a wanted upgrade or
// exclusive lock.
void shareunlock(struct lock *lkp, int decr)
{
	if (lkp->lk_sharecount == decr) {
		lkp->lk_flags &= ~LK_SHARE_NONZERO;
		// A woken waiter must retake the interlock before its msleep returns, so it already sees
		// the count zeroed below.
		if (lkp->lk_flags & (LK_WANT_UPGRADE | LK_WANT_EXCL))
			wakeup(lkp);
		lkp->lk_sharecount = 0;
	} else {
		lkp->lk_sharecount -= decr;
	}
}

// A timeout of 0 makes msleep wait without limit, so lk_timo counts only when LK_TIMELOCK is among
// the merged flags.
int lk_timo(struct lock *lkp, int extflags)
{
	return (extflags & LK_TIMELOCK) ? lkp->lk_timo : 0;
}

// Wait, interlock held, until none of the wanted flags is set. When the
// waiters are transferred, *lkpp follows them to the new lock.
int acquire(struct lock **lkpp, int extflags, int wanted)
{
	struct lock *lkp = *lkpp;
	int error;

	if ((extflags & LK_NOWAIT) && (lkp->lk_flags & wanted))
		return EBUSY;
	// A wakeup only says that the flags may have changed. Another thread can get in first, so the
	// flags are tested again after each sleep.
	while ((lkp->lk_flags & wanted) != 0) {
		lkp->lk_flags |= LK_WAIT_NONZERO;
		// msleep drops the interlock while sleeping, so the waiter has to be counted and flagged
		// beforehand for releasers and transferlockers() to notice it.
		lkp->lk_waitcount++;
		error = msleep(lkp, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg,
			       lk_timo(lkp, extflags));
		lkp->lk_waitcount--;
		if (lkp->lk_waitcount == 0)
			lkp->lk_flags &= ~LK_WAIT_NONZERO;
		if (error)
			return error;
		// With LK_SLEEPFAIL any sleep ends in ENOLCK, even if the lock has become free meanwhile.
		if (extflags & LK_SLEEPFAIL)
			return ENOLCK;
		// The last waiter to leave wakes transferlockers(), which sleeps until the count is zero.
		// The loop then tests the flags of the new lock, whose interlock is now the one held, so
		// callers must go on with *lkpp and not their old pointer.
		if (lkp->lk_newlock != nullptr) {
			mtx_lock(lkp->lk_newlock->lk_interlock);
			mtx_unlock(lkp->lk_interlock);
			if (lkp->lk_waitcount == 0)
				wakeup(&lkp->lk_newlock);
			*lkpp = lkp = lkp->lk_newlock;
		}
	}
	return 0;
}

// Sleeps on &lk_flags until no LK_ALL bit is left. A drainer does not raise lk_waitcount, so
// transferlockers() neither waits for it nor moves it; lockmgr() wakes it from its common exit.
int acquiredrain(struct lock *lkp, int extflags)
{
	int error;

	if ((extflags & LK_NOWAIT) && (lkp->lk_flags & LK_ALL))
		return EBUSY;
	while (lkp->lk_flags & LK_ALL) {
		lkp->lk_flags |= LK_WAITDRAIN;
		error = msleep(&lkp->lk_flags, lkp->lk_interlock, lkp->lk_prio,
			       lkp->lk_wmesg, lk_timo(lkp, extflags));
		if (error)
			return error;
		if (extflags & LK_SLEEPFAIL)
			return ENOLCK;
	}
	return 0;
}

} // namespace

extern "C" {

void lockinit(struct lock *lkp, int prio, const char *wmesg, int timo, int flags)
{
	lkp->lk_interlock = mtx_pool_alloc(mtxpool_lockbuilder);
	// The caller's option bits share lk_flags with the state bits. lockmgr() merges them into each
	// request as defaults.
	lkp->lk_flags = flags & LK_EXTFLG_MASK;
	lkp->lk_sharecount = 0;
	lkp->lk_waitcount = 0;
	lkp->lk_exclusivecount = 0;
	lkp->lk_prio = (short)prio;
	lkp->lk_wmesg = wmesg;
	lkp->lk_timo = timo;
	lkp->lk_lockholder = LK_NOPROC;
	lkp->lk_newlock = nullptr;
}

void lockdestroy(struct lock *lkp __unused) {}

// Runs one lock operation, chosen by the LK_TYPE_MASK bits of flags, and returns 0 or an errno
// value. With LK_INTERNAL the caller already holds lk_interlock; it is released before returning
// in either case.
int lockmgr(struct lock *lkp, u_int flags, struct mtx *interlkp, struct thread *td)
{
	struct thread *thr;
	int error = 0, extflags, lockflags;

	thr = td != nullptr ? td : LK_KERNPROC;
	if ((flags & LK_INTERNAL) == 0)
		mtx_lock(lkp->lk_interlock);
	// The caller's interlock is dropped only after ours is held, so the lock's state cannot change
	// between the two.
	if (flags & LK_INTERLOCK)
		mtx_unlock(interlkp);

	// After a panic nothing is locked.
	if (panicstr != nullptr) {
		mtx_unlock(lkp->lk_interlock);
		return 0;
	}

	// On a LK_NOSHARE lock a shared request becomes an exclusive one, so a holder that asks again
	// needs LK_CANRECURSE.
	if ((lkp->lk_flags & LK_NOSHARE) && (flags & LK_TYPE_MASK) == LK_SHARED) {
		flags &= ~LK_TYPE_MASK;
		flags |= LK_EXCLUSIVE;
	}
	extflags = (int)((flags | (u_int)lkp->lk_flags) & LK_EXTFLG_MASK);

	switch (flags & LK_TYPE_MASK) {
	case LK_SHARED:
		if (lkp->lk_lockholder != thr) {
			// Exclusive requests are preferred, unless the
			// requester is the kernel or treats deadlocks.
			lockflags = LK_HAVE_EXCL;
			if (td != nullptr && !(td->td_pflags & TDP_DEADLKTREAT))
				lockflags |= LK_WANT_EXCL | LK_WANT_UPGRADE;
			error = acquire(&lkp, extflags, lockflags);
			if (error)
				break;
			sharelock(lkp, 1);
			break;
		}
		// The exclusive holder gets one shared reference and the lock
		// is downgraded.
		sharelock(lkp, 1);
		[[fallthrough]];
	case LK_DOWNGRADE:
		// Each recursive exclusive hold becomes a shared reference that needs its own release.
		// With lk_exclusivecount 2, a plain downgrade leaves 2 shared references; a shared request
		// by the holder added one above and leaves 3.
		sharelock(lkp, lkp->lk_exclusivecount);
		lkp->lk_exclusivecount = 0;
		lkp->lk_flags &= ~LK_HAVE_EXCL;
		lkp->lk_lockholder = LK_NOPROC;
		if (lkp->lk_waitcount)
			wakeup(lkp);
		break;

	case LK_EXCLUPGRADE:
		// Another upgrade wins: drop the shared reference.
		if (lkp->lk_flags & LK_WANT_UPGRADE) {
			shareunlock(lkp, 1);
			error = EBUSY;
			break;
		}
		[[fallthrough]];
	case LK_UPGRADE:
		if (lkp->lk_lockholder == thr)
			panic("lockmgr: upgrade exclusive lock");
		if (lkp->lk_sharecount <= 0)
			panic("lockmgr: upgrade without shared");
		// The caller's own reference has to go first, or the wait for LK_SHARE_NONZERO to clear
		// would wait for itself. As a result, an upgrade that fails from here on leaves the caller
		// with no lock at all.
		shareunlock(lkp, 1);
		if ((extflags & LK_NOWAIT) &&
		    ((lkp->lk_flags & LK_WANT_UPGRADE) || lkp->lk_sharecount > 0)) {
			error = EBUSY;
			break;
		}
		if ((lkp->lk_flags & LK_WANT_UPGRADE) == 0) {
			// One upgrader at a time owns this bit. It keeps exclusive requests in their second
			// wait, so the upgrader has only the remaining readers to outlast.
			lkp->lk_flags |= LK_WANT_UPGRADE;
			error = acquire(&lkp, extflags, LK_SHARE_NONZERO);
			lkp->lk_flags &= ~LK_WANT_UPGRADE;
			if (error) {
				// An exclusive request may be asleep because of the upgrade bit just cleared, and
				// no release would follow to wake it.
				if ((lkp->lk_flags & (LK_WANT_EXCL | LK_WAIT_NONZERO)) ==
				    (LK_WANT_EXCL | LK_WAIT_NONZERO))
					wakeup(lkp);
				break;
			}
			if (lkp->lk_exclusivecount != 0)
				panic("lockmgr: non-zero exclusive count");
			lkp->lk_flags |= LK_HAVE_EXCL;
			lkp->lk_lockholder = thr;
			lkp->lk_exclusivecount = 1;
			break;
		}
		// Someone else upgrades: go for an exclusive lock instead.
		if ((lkp->lk_flags & (LK_SHARE_NONZERO | LK_WAIT_NONZERO)) ==
		    LK_WAIT_NONZERO)
			wakeup(lkp);
		[[fallthrough]];
	case LK_EXCLUSIVE:
		// A holder polling with LK_NOWAIT but without LK_CANRECURSE passes this block and gets
		// EBUSY below, since its own LK_HAVE_EXCL is set.
		if (lkp->lk_lockholder == thr && thr != LK_KERNPROC) {
			if ((extflags & (LK_NOWAIT | LK_CANRECURSE)) == 0)
				panic("lockmgr: locking against myself");
			if (extflags & LK_CANRECURSE) {
				lkp->lk_exclusivecount++;
				break;
			}
		}
		if ((extflags & LK_NOWAIT) &&
		    (lkp->lk_flags & (LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE |
				      LK_SHARE_NONZERO))) {
			error = EBUSY;
			break;
		}
		// Exclusive locking waits twice. The first wait is for the right to set LK_WANT_EXCL,
		// which one requester holds at a time; the second is for readers and an upgrader to
		// finish, while the bit holds off ordinary new readers.
		error = acquire(&lkp, extflags, LK_HAVE_EXCL | LK_WANT_EXCL);
		if (error)
			break;
		lkp->lk_flags |= LK_WANT_EXCL;
		error = acquire(&lkp, extflags,
				LK_HAVE_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO);
		lkp->lk_flags &= ~LK_WANT_EXCL;
		if (error) {
			// Others may have slept only because of LK_WANT_EXCL, so giving up has to wake them.
			if (lkp->lk_flags & LK_WAIT_NONZERO)
				wakeup(lkp);
			break;
		}
		lkp->lk_flags |= LK_HAVE_EXCL;
		lkp->lk_lockholder = thr;
		if (lkp->lk_exclusivecount != 0)
			panic("lockmgr: non-zero exclusive count");
		lkp->lk_exclusivecount = 1;
		break;

	case LK_RELEASE:
		if (lkp->lk_exclusivecount != 0) {
			// A lock held by LK_KERNPROC may be released by any thread; otherwise only the holder
			// may do so.
			if (lkp->lk_lockholder != thr &&
			    lkp->lk_lockholder != LK_KERNPROC)
				panic("lockmgr: thread %p, not %s %p unlocking",
				      (void *)thr, "exclusive lock holder",
				      (void *)lkp->lk_lockholder);
			if (lkp->lk_exclusivecount == 1) {
				lkp->lk_flags &= ~LK_HAVE_EXCL;
				lkp->lk_lockholder = LK_NOPROC;
				lkp->lk_exclusivecount = 0;
			} else {
				lkp->lk_exclusivecount--;
			}
		} else if (lkp->lk_flags & LK_SHARE_NONZERO) {
			shareunlock(lkp, 1);
		}
		if (lkp->lk_flags & LK_WAIT_NONZERO)
			wakeup(lkp);
		break;

	case LK_DRAIN:
		if (lkp->lk_lockholder == thr)
			panic("lockmgr: draining against myself");
		error = acquiredrain(lkp, extflags);
		if (error)
			break;
		lkp->lk_flags |= LK_DRAINING | LK_HAVE_EXCL;
		lkp->lk_lockholder = thr;
		lkp->lk_exclusivecount = 1;
		break;

	default:
		mtx_unlock(lkp->lk_interlock);
		panic("lockmgr: unknown locktype request %d", flags & LK_TYPE_MASK);
	}

	// A drainer waits for everything but itself to go.
	if ((lkp->lk_flags & (LK_ALL | LK_WAITDRAIN)) == LK_WAITDRAIN) {
		lkp->lk_flags &= ~LK_WAITDRAIN;
		wakeup(&lkp->lk_flags);
	}
	mtx_unlock(lkp->lk_interlock);
	return error;
}

int lockstatus(struct lock *lkp, struct thread *td)
{
	int lock_type = 0;
	// The debugger may have stopped the thread that owns the interlock, so it is not taken then.
	// The choice is kept in a local so that lock and unlock agree.
	int interlocked = !kdb_active;

	if (interlocked)
		mtx_lock(lkp->lk_interlock);
	if (lkp->lk_exclusivecount != 0) {
		// A null td asks whether anyone holds the lock exclusively; otherwise another thread's
		// hold is reported as LK_EXCLOTHER.
		if (td == nullptr || lkp->lk_lockholder == td)
			lock_type = LK_EXCLUSIVE;
		else
			lock_type = LK_EXCLOTHER;
	} else if (lkp->lk_sharecount != 0) {
		lock_type = LK_SHARED;
	}
	if (interlocked)
		mtx_unlock(lkp->lk_interlock);
	return lock_type;
}

int lockcount(struct lock *lkp)
{
	int count;

	mtx_lock(lkp->lk_interlock);
	count = lkp->lk_exclusivecount + lkp->lk_sharecount;
	mtx_unlock(lkp->lk_interlock);
	return count;
}

int lockwaiters(struct lock *lkp)
{
	int count;

	mtx_lock(lkp->lk_interlock);
	count = lkp->lk_waitcount;
	mtx_unlock(lkp->lk_interlock);
	return count;
}

// Moves the threads sleeping in acquire() from one lock to another and returns once they have all
// left. Holders of from keep their references there.
void transferlockers(struct lock *from, struct lock *to)
{
	mtx_lock(from->lk_interlock);
	if (from->lk_waitcount == 0) {
		mtx_unlock(from->lk_interlock);
		return;
	}
	from->lk_newlock = to;
	wakeup(from);
	while (from->lk_waitcount > 0)
		msleep(&from->lk_newlock, from->lk_interlock, from->lk_prio,
		       "lkxfer", 0);
	from->lk_newlock = nullptr;
	// A moved waiter carries on with the new lock and so cannot clear the claim bit it had set on
	// this one. Left set, it would block later requests here for good.
	from->lk_flags &= ~(LK_WANT_EXCL | LK_WANT_UPGRADE);
	mtx_unlock(from->lk_interlock);
}

void lockmgr_printinfo(struct lock *lkp)
{
	// The holder may be one of the markers LK_NOPROC or LK_KERNPROC, which must not be
	// dereferenced; the pid is then printed as -1.
	struct thread *td = lkp->lk_lockholder;

	if (lkp->lk_sharecount)
		printf(" lock type %s: SHARED (count %d)", lkp->lk_wmesg,
		       lkp->lk_sharecount);
	else if (lkp->lk_flags & LK_HAVE_EXCL)
		printf(" lock type %s: EXCL (count %d) by thread %p (pid %d)",
		       lkp->lk_wmesg, lkp->lk_exclusivecount, (void *)td,
		       (td != LK_NOPROC && td != LK_KERNPROC && td->td_proc)
			   ? td->td_proc->p_pid
			   : -1);
	if (lkp->lk_waitcount > 0)
		printf(" with %d pending", lkp->lk_waitcount);
}

} // extern "C"
