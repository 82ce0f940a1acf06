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
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/resourcevar.h"
#include "sys/sysproto.h"
#include "sys/time.h"
#include "sys/ucred.h"

// Blocks a thread in select or poll until a descriptor it asked about has an answer, a signal
// arrives or time runs out. Both calls copy their request in, hand a scan function to select_wait
// and copy the answers out. A scan asks the named files through fo_poll; selrecord ties a thread
// to an object, and selwakeup on that object undoes the tie and wakes the thread. TDF_SELECT and
// nselcoll carry wake-ups that come while a scan runs without sellock, so a thread tests both
// before it sleeps.
MALLOC_DEFINE(M_SELECT, "select", "select() buffer");

extern "C" {
// Guards si_thread, SI_COLL, the threads' td_selq lists and nselcoll. Where sched_lock is needed
// too, it is taken inside sellock.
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

// An object remembers one thread only. The first to arrive is linked in; a different one only sets
// SI_COLL, so the next wake-up has to broadcast. Recording the same thread again changes nothing,
// so repeated scans may do it.
extern "C" void selrecord(struct thread *td, struct selinfo *sip)
{
	mtx_lock(&sellock);
	if (sip->si_thread == nullptr) {
		// An initialised tail queue never has a null tqh_last, so null means this thread's list
		// has not been set up yet.
		if (td->td_selq.tqh_last == nullptr)
			TAILQ_INIT(&td->td_selq);
		sip->si_thread = td;
		TAILQ_INSERT_TAIL(&td->td_selq, sip, si_thrlist);
	} else if (sip->si_thread != td) {
		sip->si_flags |= SI_COLL;
	}
	mtx_unlock(&sellock);
}

// Unties the thread from all its objects at once. The links inside the entries are left stale,
// since a null si_thread is what marks a selinfo as free to be recorded again.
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
	// The broadcast comes before the test of si_thread because the recorded thread may have left
	// already while the colliding ones still sleep. Raising nselcoll reaches those still scanning:
	// they find the count changed and scan again.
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
	// Clearing the flag covers a thread that is still scanning, while sleepq_remove covers one
	// already asleep on selwait.
	td->td_flags &= ~TDF_SELECT;
	mtx_unlock_spin(&sched_lock);
	sleepq_remove(td, &selwait);
	mtx_unlock(&sellock);
}

extern "C" void selwakeup(struct selinfo *sip) { doselwakeup(sip, -1); }
extern "C" void selwakeuppri(struct selinfo *sip, int pri) { doselwakeup(sip, pri); }

// Descriptor sets are arrays of 32-bit words: d is bit d % 32 of word d / 32.
typedef uint32_t sel_word;
static constexpr int SEL_NFDBITS = 32;

// One pass over the caller's descriptors; returns an errno, *nready the
// number of ready answers.
typedef int scan_fn(struct thread *td, void *arg, int *nready);

static void tv_add(struct timeval *a, const struct timeval *b)
{
	a->tv_sec += b->tv_sec;
	a->tv_usec += b->tv_usec;
	if (a->tv_usec >= 1000000) {
		a->tv_sec++;
		a->tv_usec -= 1000000;
	}
}

// a - b; negative results are not normalised beyond the sign of tv_sec.
static struct timeval tv_sub(const struct timeval *a, const struct timeval *b)
{
	struct timeval r = {a->tv_sec - b->tv_sec, a->tv_usec - b->tv_usec};
	if (r.tv_usec < 0) {
		r.tv_sec--;
		r.tv_usec += 1000000;
	}
	return r;
}

static bool tv_reached(const struct timeval *now, const struct timeval *deadline)
{
	return now->tv_sec > deadline->tv_sec ||
	       (now->tv_sec == deadline->tv_sec && now->tv_usec >= deadline->tv_usec);
}

// Remaining ticks to a deadline, at most a day of them.
static int ticks_to(const struct timeval *deadline, const struct timeval *now)
{
	struct timeval left = tv_sub(deadline, now);
	if (left.tv_sec > 86400)
		left.tv_sec = 86400;
	return tvtohz(&left);
}

// The shared wait loop of select and poll: scan, and sleep on selwait
// until a recorded object fires, a collision wake-up happens or the
// deadline passes. The deadline is kept in the precise uptime: clock
// ticks that come late and then in a burst end a sleep early, and a
// tick-old uptime would let the call return before its time.
static int select_wait(struct thread *td, struct timeval *atv, scan_fn *scan, void *arg,
		       int *nready)
{
	struct timeval deadline, now;
	int error = 0, timo = 0;

	if (atv != nullptr) {
		// The deadline is fixed once, so repeated scans and sleeps don't extend the wait. A zero
		// timeout is reached right after the first scan, which makes the call a plain check
		// without sleep.
		microuptime(&deadline);
		tv_add(&deadline, atv);
	}
	mtx_lock(&sellock);
	clear_selinfo_list(td);
	for (;;) {
		// The count is read and the flag set before sellock is dropped, so a wake-up during the
		// scan shows up as a change in one of them. The lock must be dropped for the scan because
		// selrecord takes it.
		u_int ncoll = nselcoll;
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_SELECT;
		mtx_unlock_spin(&sched_lock);
		mtx_unlock(&sellock);
		error = scan(td, arg, nready);
		mtx_lock(&sellock);
		if (error || *nready)
			break;
		if (atv != nullptr) {
			microuptime(&now);
			if (tv_reached(&now, &deadline))
				break;
			timo = ticks_to(&deadline, &now);
		}
		mtx_lock_spin(&sched_lock);
		bool fired = !(td->td_flags & TDF_SELECT);
		mtx_unlock_spin(&sched_lock);
		// sellock stays held from this test until the condition variable gives it up on going to
		// sleep, so no wake-up slips in between.
		if (fired || nselcoll != ncoll)
			continue;
		if (timo > 0)
			error = cv_timedwait_sig(&selwait, &sellock, timo);
		else
			error = cv_wait_sig(&selwait, &sellock);
		// A sleep capped at a day ends before a longer deadline: the
		// deadline check above decides.
		if (error == EWOULDBLOCK && atv != nullptr) {
			error = 0;
			continue;
		}
		if (error)
			break;
	}
	// No object may keep pointing at this thread once the call returns.
	clear_selinfo_list(td);
	mtx_lock_spin(&sched_lock);
	td->td_flags &= ~TDF_SELECT;
	mtx_unlock_spin(&sched_lock);
	mtx_unlock(&sellock);
	// A restarted call would begin its timeout afresh, so a signal ends the call with EINTR.
	if (error == ERESTART)
		error = EINTR;
	if (error == EWOULDBLOCK) {
		error = 0;
		*nready = 0;
	}
	return error;
}

struct selscan_arg {
	sel_word *ibits[3];
	sel_word *obits[3];
	int nd;
};

static int selscan(struct thread *td, void *v, int *nready)
{
	auto a = static_cast<struct selscan_arg *>(v);
	static const int flag[3] = {POLLRDNORM, POLLWRNORM, POLLRDBAND};
	struct filedesc *fdp = td->td_proc->p_fd;
	int n = 0;

	FILEDESC_LOCK(fdp);
	for (int msk = 0; msk < 3; msk++) {
		if (a->ibits[msk] == nullptr)
			continue;
		for (int i = 0; i < a->nd; i += SEL_NFDBITS) {
			sel_word bits = a->ibits[msk][i / SEL_NFDBITS];
			for (int j = 0; bits != 0 && j < SEL_NFDBITS; j++, bits >>= 1) {
				if (!(bits & 1))
					continue;
				// The last word can hold bits past nd, which are ignored: with nd 40, word 1 stops
				// at j = 8.
				int fd = i + j;
				if (fd >= a->nd)
					break;
				struct file *fp = fd < fdp->fd_nfiles ? fdp->fd_ofiles[fd] : nullptr;
				if (fp == nullptr) {
					FILEDESC_UNLOCK(fdp);
					return EBADF;
				}
				if (fp->f_ops->fo_poll(fp, flag[msk], td->td_ucred, td)) {
					// The output bits are not cleared between passes: a pass that sets one also
					// makes nready nonzero, which ends the wait loop.
					a->obits[msk][fd / SEL_NFDBITS] |= (sel_word)1 << (fd % SEL_NFDBITS);
					n++;
				}
			}
		}
	}
	FILEDESC_UNLOCK(fdp);
	*nready = n;
	return 0;
}

extern "C" int kern_select(struct thread *td, int nd, void *fd_in, void *fd_ou,
			   void *fd_ex, struct timeval *tvp, int abi_nfdbits)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	sel_word smallbits[256 / sizeof(sel_word)];
	void *user[3] = {fd_in, fd_ou, fd_ex};
	struct timeval atv;
	int error, nready = 0;

	if (nd < 0)
		return EINVAL;
	// Descriptors beyond the table are dropped silently instead of giving EBADF; the scan checks
	// fd_nfiles again under its own lock.
	FILEDESC_LOCK_FAST(fdp);
	if (nd > fdp->fd_nfiles)
		nd = fdp->fd_nfiles;
	FILEDESC_UNLOCK_FAST(fdp);

	// Each given set has an output half and an input half.
	size_t nbufbytes = 0;
	// Rounds up to whole words: 33 descriptors need 2 words, 8 bytes. Three sets of 320
	// descriptors take 3 * 2 * 40 = 240 bytes and fit smallbits; 321 take 264 and need malloc.
	size_t ni = ((size_t)nd + SEL_NFDBITS - 1) / SEL_NFDBITS * sizeof(sel_word);
	size_t ncpbytes = ((size_t)nd + abi_nfdbits - 1) / abi_nfdbits * abi_nfdbits / 8;
	for (auto u : user)
		if (u != nullptr)
			nbufbytes += 2 * ni;
	sel_word *bits = smallbits;
	if (nbufbytes > sizeof(smallbits))
		bits = (sel_word *)malloc(nbufbytes, M_SELECT, M_WAITOK);
	if (nbufbytes != 0)
		memset(bits, 0, nbufbytes);

	struct selscan_arg sa = {};
	sa.nd = nd;
	sel_word *sbp = bits;
	error = 0;
	for (int i = 0; i < 3; i++) {
		if (user[i] == nullptr)
			continue;
		sa.obits[i] = sbp;
		sbp += ni / sizeof(sel_word);
		sa.ibits[i] = sbp;
		sbp += ni / sizeof(sel_word);
		if (ncpbytes != 0 && (error = copyin(user[i], sa.ibits[i], ncpbytes)) != 0)
			goto done;
	}

	if (tvp != nullptr) {
		atv = *tvp;
		if (itimerfix(&atv)) {
			error = EINVAL;
			goto done;
		}
	}
	error = select_wait(td, tvp != nullptr ? &atv : nullptr, selscan, &sa, &nready);
	if (error == 0) {
		td->td_retval[0] = nready;
		// Reached on a timeout as well, where the empty output halves clear the caller's sets.
		for (int i = 0; i < 3; i++) {
			if (user[i] == nullptr || ncpbytes == 0)
				continue;
			if ((error = copyout(sa.obits[i], user[i], ncpbytes)) != 0)
				break;
		}
	}
done:
	if (bits != smallbits)
		free(bits, M_SELECT);
	return error;
}

struct select_args {
	int nd;
	void *in, *ou, *ex;
	struct timeval *tv;
};

extern "C" int select(struct thread *td, void *v)
{
	auto uap = static_cast<struct select_args *>(v);
	struct timeval tv;
	int error;

	if (uap->tv != nullptr) {
		if ((error = copyin(uap->tv, &tv, sizeof(tv))) != 0)
			return error;
	}
	return kern_select(td, uap->nd, uap->in, uap->ou, uap->ex,
			   uap->tv != nullptr ? &tv : nullptr, SEL_NFDBITS);
}

struct pollscan_arg {
	struct pollfd *fds;
	u_int nfd;
};

// Unlike in selscan, a bad descriptor is an answer here: POLLNVAL counts as ready, so the call
// returns at once. A negative fd is skipped, with revents zeroed so that no old value goes back.
static int pollscan(struct thread *td, void *v, int *nready)
{
	auto a = static_cast<struct pollscan_arg *>(v);
	struct filedesc *fdp = td->td_proc->p_fd;
	int n = 0;

	FILEDESC_LOCK(fdp);
	for (u_int i = 0; i < a->nfd; i++) {
		struct pollfd *fd = &a->fds[i];
		if (fd->fd < 0) {
			fd->revents = 0;
			continue;
		}
		struct file *fp = fd->fd < fdp->fd_nfiles ? fdp->fd_ofiles[fd->fd] : nullptr;
		if (fp == nullptr) {
			fd->revents = POLLNVAL;
			n++;
			continue;
		}
		fd->revents = (short)fp->f_ops->fo_poll(fp, fd->events, td->td_ucred, td);
		if (fd->revents != 0)
			n++;
	}
	FILEDESC_UNLOCK(fdp);
	*nready = n;
	return 0;
}

// The largest record count poll takes: unbounded counts would make the
// work area wrap or exhaust memory.
static u_int poll_limit(void)
{
	return maxfilesperproc > 1024 ? (u_int)maxfilesperproc : 1024;
}

struct poll_args {
	struct pollfd *fds;
	u_int nfds;
	int timeout;
};

extern "C" int poll(struct thread *td, void *v)
{
	auto uap = static_cast<struct poll_args *>(v);
	struct pollfd smallbits[32];
	struct timeval atv;
	u_int nfds = uap->nfds;
	int error, nready = 0;

	static_assert(sizeof(struct pollfd) == 8);
	static_assert(sizeof(smallbits) == 256);
	PROC_LOCK(td->td_proc);
	rlim_t soft = lim_cur(td->td_proc, RLIMIT_NOFILE);
	PROC_UNLOCK(td->td_proc);
	// Up to 1024 records pass whatever the soft limit is; above that the count must fit both the
	// soft limit and poll_limit.
	if ((nfds > soft && nfds > 1024) || nfds > poll_limit())
		return EINVAL;
	size_t ni = (size_t)nfds * sizeof(struct pollfd);
	if (nfds != 0 && ni / nfds != sizeof(struct pollfd))
		return EINVAL;
	struct pollfd *bits = smallbits;
	if (ni > sizeof(smallbits))
		bits = (struct pollfd *)malloc(ni, M_TEMP, M_WAITOK);
	struct pollscan_arg pa = {bits, nfds};
	if (ni != 0 && (error = copyin(uap->fds, bits, ni)) != 0)
		goto done;
	if (uap->timeout != INFTIM) {
		atv.tv_sec = uap->timeout / 1000;
		// A timeout of 1500 becomes 1 s and 500000 us.
		atv.tv_usec = (uap->timeout % 1000) * 1000;
		if (itimerfix(&atv)) {
			error = EINVAL;
			goto done;
		}
	}
	error = select_wait(td, uap->timeout != INFTIM ? &atv : nullptr, pollscan, &pa,
			    &nready);
	if (error == 0) {
		td->td_retval[0] = nready;
		if (ni != 0)
			error = copyout(bits, uap->fds, ni);
	}
done:
	if (bits != smallbits)
		free(bits, M_TEMP);
	return error;
}

extern "C" int openbsd_poll(struct thread *td, void *v) { return poll(td, v); }
