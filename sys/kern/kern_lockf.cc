// Advisory byte-range locks. Each file has one list of held locks of all
// owners; one owner's locks never overlap and stay in ascending order.
// Conflicting waiting requests queue behind the lock that blocks them and
// search the whole list again when woken.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Turns a caller's lock request into an inclusive byte range and tests, sets or clears it on the
// file's list. Setting a lock first waits until no other owner conflicts, then merges the new
// range into the owner's existing locks by trimming, splitting or replacing them. One overlap
// search serves all operations and reports how two ranges meet as a case number from 0 to 5.
// Everything runs under Giant, which a sleeping request gives up, so the list must be searched
// afresh after each sleep.
MALLOC_DEFINE(M_LOCKF, "lockf", "Byte-range locking structures");

extern "C" {
int maxlockdepth = MAXDEPTH;
// Deadlock detection compares td_wmesg with this array by address, so requests must sleep with
// this very array and not an equal string.
const char lockstr[] = "lockf";
}

// Tell lf_findoverlap() whether to consider the locks of the requesting owner or those of everyone
// else.
#define SELF 0x1
#define OTHERS 0x2

static int lf_setlock(struct lockf *lock);
static int lf_clearlock(struct lockf *unlock);
static int lf_getlock(struct lockf *lock, struct flock *fl);
static struct lockf *lf_getblock(struct lockf *lock);
static int lf_findoverlap(struct lockf *lf, struct lockf *lock, int type,
			  struct lockf ***prev, struct lockf **overlap);
static void lf_split(struct lockf *lock1, struct lockf *lock2);
static void lf_wakelock(struct lockf *listhead);

// Ranges are stored with an inclusive end, where -1 means no upper limit. With start 100, l_len 50
// gives 100 to 149, l_len -20 gives 80 to 99, and l_len 0 gives 100 to -1.
extern "C" int lf_advlock(struct vop_advlock_args *ap, struct lockf **head, u_quad_t size)
{
	struct flock *fl = ap->a_fl;
	struct lockf *lock;
	off_t start, end, oadd;
	int error;

	mtx_lock(&Giant);
	switch (fl->l_whence) {
	case SEEK_SET:
	case SEEK_CUR:
		// The caller has added the file offset for SEEK_CUR.
		start = fl->l_start;
		break;
	case SEEK_END:
		// The unsigned size is checked against OFF_MAX before it is cast, and the sum is tested by
		// subtraction so that the test itself cannot overflow.
		if (size > (u_quad_t)OFF_MAX ||
		    (fl->l_start > 0 && (off_t)size > OFF_MAX - fl->l_start)) {
			error = EOVERFLOW;
			goto out;
		}
		start = (off_t)size + fl->l_start;
		break;
	default:
		error = EINVAL;
		goto out;
	}
	if (start < 0) {
		error = EINVAL;
		goto out;
	}
	if (fl->l_len < 0) {
		if (start == 0) {
			error = EINVAL;
			goto out;
		}
		end = start - 1;
		start += fl->l_len;
		if (start < 0) {
			error = EINVAL;
			goto out;
		}
	} else if (fl->l_len == 0) {
		end = -1;
	} else {
		// Working with the length minus one lets a range end exactly at OFF_MAX.
		oadd = fl->l_len - 1;
		if (oadd > OFF_MAX - start) {
			error = EOVERFLOW;
			goto out;
		}
		end = start + oadd;
	}
	// With no locks on the file there is nothing to clear or report. F_UNLCK in l_type is also how
	// F_GETLK says that nothing conflicts.
	if (*head == nullptr && ap->a_op != F_SETLK) {
		fl->l_type = F_UNLCK;
		error = 0;
		goto out;
	}

	lock = (struct lockf *)malloc(sizeof(*lock), M_LOCKF, M_WAITOK);
	lock->lf_start = start;
	lock->lf_end = end;
	lock->lf_id = ap->a_id;
	lock->lf_head = head;
	lock->lf_type = fl->l_type;
	lock->lf_next = nullptr;
	TAILQ_INIT(&lock->lf_blkhd);
	lock->lf_flags = (short)ap->a_flags;

	switch (ap->a_op) {
	case F_SETLK:
		// lf_setlock() takes over the request: it links it into the list or frees it. For the
		// other operations it is only a search key and is freed here.
		error = lf_setlock(lock);
		break;
	case F_UNLCK:
		error = lf_clearlock(lock);
		free(lock, M_LOCKF);
		break;
	case F_GETLK:
		error = lf_getlock(lock, fl);
		free(lock, M_LOCKF);
		break;
	default:
		free(lock, M_LOCKF);
		error = EINVAL;
		break;
	}
out:
	mtx_unlock(&Giant);
	return error;
}

// Would waiting behind block close a cycle of POSIX lock owners?
static bool lf_deadlock(struct lockf *lock, struct lockf *block)
{
	struct proc *wproc = (struct proc *)block->lf_id;
	struct thread *td;
	int depth = 0;
	bool found = false;

	// sched_lock keeps the wait channels and wait messages steady while the chain of owners is
	// followed.
	mtx_lock_spin(&sched_lock);
	while (!found) {
		struct proc *next = nullptr;

		TAILQ_FOREACH(td, &wproc->p_threads, td_plist) {
			if (td->td_wchan == nullptr || td->td_wmesg != lockstr)
				continue;
			// The limit ends the walk even if the owners form a loop that does not include the
			// requester. Reaching it counts as no deadlock.
			if (depth++ >= maxlockdepth)
				goto out;
			// The request is the wait channel; it waits behind lf_next.
			struct lockf *waitblock = ((struct lockf *)td->td_wchan)->lf_next;
			if (waitblock == nullptr || !(waitblock->lf_flags & F_POSIX))
				continue;
			if (waitblock->lf_id == lock->lf_id) {
				found = true;
				break;
			}
			// Go on with the owner this thread waits for. If A waits for B and B for C, a request
			// by C blocked by A goes from A to B and finds C.
			next = (struct proc *)waitblock->lf_id;
			break;
		}
		if (found || next == nullptr)
			break;
		wproc = next;
	}
out:
	mtx_unlock_spin(&sched_lock);
	return found;
}

// First waits out conflicts with other owners, then fits the new range among the owner's own
// locks. Returns 0, EAGAIN without F_WAIT, EDEADLK, or the error of an interrupted sleep; on
// failure the request is freed.
static int lf_setlock(struct lockf *lock)
{
	struct lockf *block, **head = lock->lf_head;
	struct lockf **prev, *overlap, *ltmp;
	int ovcase, priority, needtolink, error;

	priority = PLOCK;
	if (lock->lf_type == F_WRLCK)
		priority += 4;
	// PCATCH lets a signal end the sleep; tsleep then returns an error, which is passed on below.
	priority |= PCATCH;

	while ((block = lf_getblock(lock)) != nullptr) {
		if ((lock->lf_flags & F_WAIT) == 0) {
			free(lock, M_LOCKF);
			return EAGAIN;
		}
		if ((lock->lf_flags & F_POSIX) && (block->lf_flags & F_POSIX) &&
		    lf_deadlock(lock, block)) {
			free(lock, M_LOCKF);
			return EDEADLK;
		}
		// Two shared holders of a whole-file lock may both upgrade:
		// give up our own lock before waiting.
		if ((lock->lf_flags & F_FLOCK) && lock->lf_type == F_WRLCK) {
			lock->lf_type = F_UNLCK;
			(void)lf_clearlock(lock);
			lock->lf_type = F_WRLCK;
		}
		// While a request waits, lf_next points to the lock that blocks it; once held, it is the
		// list link. lf_wakelock() clears it when it takes the request off the queue.
		lock->lf_next = block;
		TAILQ_INSERT_TAIL(&block->lf_blkhd, lock, lf_block);
		error = tsleep(lock, priority, lockstr, 0);
		// Still queued: woken by a signal, not by a release.
		if (lock->lf_next != nullptr) {
			TAILQ_REMOVE(&lock->lf_next->lf_blkhd, lock, lf_block);
			lock->lf_next = nullptr;
		}
		if (error) {
			free(lock, M_LOCKF);
			return error;
		}
	}

	prev = head;
	block = *head;
	needtolink = 1;
	for (;;) {
		ovcase = lf_findoverlap(block, lock, SELF, &prev, &overlap);
		// Saved now because some cases free the overlap; cases 3 and 4 continue the search from
		// here.
		if (ovcase)
			block = overlap->lf_next;
		switch (ovcase) {
		case 0: // no overlap
			if (needtolink) {
				*prev = lock;
				lock->lf_next = overlap;
			}
			break;
		case 1: // same range
			// Going from write to read may let waiting readers in, so they are woken to search
			// again.
			if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK)
				lf_wakelock(overlap);
			overlap->lf_type = lock->lf_type;
			free(lock, M_LOCKF);
			break;
		case 2: // the lock contains the request
			if (overlap->lf_type == lock->lf_type) {
				free(lock, M_LOCKF);
				break;
			}
			// The types differ, so the held lock is cut. A write lock on 0 to 99 with a read
			// request for 0 to 49 becomes read 0 to 49 and write 50 to 99; a request for 20 to 49
			// leaves three pieces.
			if (overlap->lf_start == lock->lf_start) {
				*prev = lock;
				lock->lf_next = overlap;
				overlap->lf_start = lock->lf_end + 1;
			} else {
				lf_split(overlap, lock);
			}
			lf_wakelock(overlap);
			break;
		case 3: // the request contains the lock
			if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) {
				lf_wakelock(overlap);
			} else {
				// The old lock is about to be freed, so its waiters move to the new one and their
				// lf_next must follow.
				while ((ltmp = TAILQ_FIRST(&overlap->lf_blkhd)) != nullptr) {
					TAILQ_REMOVE(&overlap->lf_blkhd, ltmp, lf_block);
					TAILQ_INSERT_TAIL(&lock->lf_blkhd, ltmp, lf_block);
					ltmp->lf_next = lock;
				}
			}
			// The request may swallow several locks. The first one gives it its place in the list;
			// later ones are just unlinked.
			if (needtolink) {
				*prev = lock;
				lock->lf_next = overlap->lf_next;
				prev = &lock->lf_next;
				needtolink = 0;
			} else {
				*prev = overlap->lf_next;
			}
			free(overlap, M_LOCKF);
			continue;
		// A held 0 to 49 and a request for 30 to 79 leave 0 to 29, with the request linked behind
		// it. Later locks may still overlap, so the search goes on.
		case 4: // the lock starts before the request
			lock->lf_next = overlap->lf_next;
			overlap->lf_next = lock;
			overlap->lf_end = lock->lf_start - 1;
			prev = &lock->lf_next;
			lf_wakelock(overlap);
			needtolink = 0;
			continue;
		case 5: // the lock ends after the request
			if (needtolink) {
				*prev = lock;
				lock->lf_next = overlap;
			}
			overlap->lf_start = lock->lf_end + 1;
			lf_wakelock(overlap);
			break;
		}
		break;
	}
	return 0;
}

// Removes the range from the owner's locks, whatever their type. The unlock structure itself stays
// with the caller.
static int lf_clearlock(struct lockf *unlock)
{
	struct lockf **head = unlock->lf_head;
	struct lockf *lf = *head;
	struct lockf *overlap, **prev;
	int ovcase;

	if (lf == nullptr)
		return 0;
	prev = head;
	while ((ovcase = lf_findoverlap(lf, unlock, SELF, &prev, &overlap)) != 0) {
		// Waking before the list is changed works because the sleepers need Giant to go on, and it
		// is held until the change is complete.
		lf_wakelock(overlap);
		switch (ovcase) {
		case 1:
			*prev = overlap->lf_next;
			free(overlap, M_LOCKF);
			break;
		case 2:
			if (overlap->lf_start == unlock->lf_start) {
				overlap->lf_start = unlock->lf_end + 1;
				break;
			}
			// lf_split() links the unlock structure between the two pieces, so the next line takes
			// it out again. Clearing 20 to 49 from 0 to 99 leaves 0 to 19 and 50 to 99.
			lf_split(overlap, unlock);
			overlap->lf_next = unlock->lf_next;
			break;
		case 3:
			*prev = overlap->lf_next;
			lf = overlap->lf_next;
			free(overlap, M_LOCKF);
			continue;
		case 4:
			overlap->lf_end = unlock->lf_start - 1;
			prev = &overlap->lf_next;
			lf = overlap->lf_next;
			continue;
		case 5:
			overlap->lf_start = unlock->lf_end + 1;
			break;
		}
		break;
	}
	return 0;
}

static int lf_getlock(struct lockf *lock, struct flock *fl)
{
	struct lockf *block;

	if ((block = lf_getblock(lock)) != nullptr) {
		fl->l_type = block->lf_type;
		fl->l_whence = SEEK_SET;
		fl->l_start = block->lf_start;
		// Converts back to a length: 80 to 99 is reported as 20, and an open end as 0.
		if (block->lf_end == -1)
			fl->l_len = 0;
		else
			fl->l_len = block->lf_end - block->lf_start + 1;
		if (block->lf_flags & F_POSIX)
			fl->l_pid = ((struct proc *)block->lf_id)->p_pid;
		else
			fl->l_pid = -1;
	} else {
		fl->l_type = F_UNLCK;
	}
	return 0;
}

// Returns the first lock of another owner that overlaps the request where at least one of the two
// is a write lock, or null. Overlapping read locks are passed over.
static struct lockf *lf_getblock(struct lockf *lock)
{
	struct lockf **prev, *overlap, *lf = *(lock->lf_head);

	prev = lock->lf_head;
	while (lf_findoverlap(lf, lock, OTHERS, &prev, &overlap) != 0) {
		if (lock->lf_type == F_WRLCK || overlap->lf_type == F_WRLCK)
			return overlap;
		lf = overlap->lf_next;
	}
	return nullptr;
}

// Searches from lf and returns 0 for no overlap or the case number. *overlap is the lock found and
// *prev the link that points to it, so callers can insert or unlink there. On 0 they mark the
// place where a new lock belongs. To resume, the caller passes the next lock as lf.
static int lf_findoverlap(struct lockf *lf, struct lockf *lock, int type,
			  struct lockf ***prev, struct lockf **overlap)
{
	off_t start, end;

	*overlap = lf;
	if (lf == nullptr)
		return 0;
	start = lock->lf_start;
	end = lock->lf_end;
	while (lf != nullptr) {
		if (((type & SELF) && lf->lf_id != lock->lf_id) ||
		    ((type & OTHERS) && lf->lf_id == lock->lf_id)) {
			*prev = &lf->lf_next;
			*overlap = lf = lf->lf_next;
			continue;
		}
		// 0: no overlap.
		if ((lf->lf_end != -1 && start > lf->lf_end) ||
		    (end != -1 && lf->lf_start > end)) {
			// Own locks are sorted: nothing further can overlap.
			if ((type & SELF) && end != -1 && lf->lf_start > end)
				return 0;
			*prev = &lf->lf_next;
			*overlap = lf = lf->lf_next;
			continue;
		}
		// The order of the tests matters: equal ranges would also satisfy the containment tests
		// below.
		if (lf->lf_start == start && lf->lf_end == end)
			return 1;
		if (lf->lf_start <= start && end != -1 &&
		    (lf->lf_end >= end || lf->lf_end == -1))
			return 2;
		if (start <= lf->lf_start &&
		    (end == -1 || (lf->lf_end != -1 && end >= lf->lf_end)))
			return 3;
		// An open-ended request inside an open-ended lock also lands here: held 10 to -1 and
		// requested 20 to -1 leaves 10 to 19 in front.
		if (lf->lf_start < start && (start <= lf->lf_end || lf->lf_end == -1))
			return 4;
		if (lf->lf_start > start && end != -1 &&
		    (lf->lf_end > end || lf->lf_end == -1))
			return 5;
		panic("lf_findoverlap: default");
	}
	return 0;
}

// Cuts lock2's range out of lock1 and links lock2 in its place. A third structure is needed only
// when lock1 extends past both ends.
static void lf_split(struct lockf *lock1, struct lockf *lock2)
{
	struct lockf *splitlock;

	if (lock1->lf_start == lock2->lf_start) {
		lock1->lf_start = lock2->lf_end + 1;
		lock2->lf_next = lock1;
		return;
	}
	if (lock1->lf_end == lock2->lf_end) {
		lock1->lf_end = lock2->lf_start - 1;
		lock2->lf_next = lock1->lf_next;
		lock1->lf_next = lock2;
		return;
	}
	splitlock = (struct lockf *)malloc(sizeof(*splitlock), M_LOCKF, M_WAITOK);
	bcopy(lock1, splitlock, sizeof(*splitlock));
	splitlock->lf_start = lock2->lf_end + 1;
	// The copied queue head still refers to lock1's waiters. They stay with lock1, so the new
	// piece must start with an empty queue.
	TAILQ_INIT(&splitlock->lf_blkhd);
	lock1->lf_end = lock2->lf_start - 1;
	splitlock->lf_next = lock1->lf_next;
	lock2->lf_next = splitlock;
	lock1->lf_next = lock2;
}

// Empties the queue of requests blocked by this lock. Each one is unlinked before its wakeup, and
// the null lf_next tells lf_setlock() that it is no longer queued.
static void lf_wakelock(struct lockf *listhead)
{
	struct lockf *wakelock;

	while ((wakelock = TAILQ_FIRST(&listhead->lf_blkhd)) != nullptr) {
		TAILQ_REMOVE(&listhead->lf_blkhd, wakelock, lf_block);
		wakelock->lf_next = nullptr;
		wakeup(wakelock);
	}
}
