// Callouts: one-shot timers on the timing wheel, run by
// softclock as ticks pass.

#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#define MAX_SOFTCLOCK_STEPS 100

extern "C" {

struct callout *callout;
struct callout_list callfree;
struct callout_tailq *callwheel;
int callwheelsize, callwheelbits, callwheelmask, softticks;
struct mtx callout_lock;

static struct mtx callout_wait_lock;
static struct cv callout_wait;
static struct callout *nextsoftcheck; // next callout softclock examines
static struct callout *curr_callout;  // the one running or about to
static int curr_cancelled;            // it must not run / cannot be stopped
static int wakeup_needed, wakeup_ctr, wakeup_done_ctr;
static int avg_depth, avg_gcalls, avg_mtxcalls, avg_mpcalls;
static void (*tarno_timeout_postto_fn)(void);

caddr_t kern_timeout_callwheel_alloc(caddr_t v)
{
	callout = (struct callout *)v;
	v = (caddr_t)(callout + ncallout);
	// ncallout is bounded when it is set; the bit limit keeps a wrong
	// value from wrapping the wheel's size to a loop without end.
	for (callwheelsize = 1, callwheelbits = 0;
	     callwheelsize < ncallout && callwheelbits < 30;
	     callwheelsize <<= 1, ++callwheelbits)
		;
	callwheelmask = callwheelsize - 1;
	callwheel = (struct callout_tailq *)v;
	v = (caddr_t)(callwheel + callwheelsize);
	return v;
}

void kern_timeout_callwheel_init(void)
{
	int i;

	SLIST_INIT(&callfree);
	for (i = 0; i < ncallout; i++) {
		callout_init(&callout[i], 0);
		callout[i].c_flags = CALLOUT_LOCAL_ALLOC;
		SLIST_INSERT_HEAD(&callfree, &callout[i], c_links.sle);
	}
	for (i = 0; i < callwheelsize; i++)
		TAILQ_INIT(&callwheel[i]);
	mtx_init(&callout_lock, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
	mtx_init(&callout_wait_lock, "callout_wait_lock", nullptr, MTX_DEF);
	cv_init(&callout_wait, "callout_wait");
	nextsoftcheck = curr_callout = nullptr;
	curr_cancelled = wakeup_needed = wakeup_ctr = wakeup_done_ctr = 0;
	softticks = ticks;
}

void callout_init(struct callout *c, int mpsafe)
{
	bzero(c, sizeof(*c));
	if (mpsafe) {
		c->c_mtx = nullptr;
		c->c_flags = CALLOUT_RETURNUNLOCKED;
	} else {
		c->c_mtx = &Giant;
		c->c_flags = 0;
	}
}

void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags)
{
	bzero(c, sizeof(*c));
	c->c_mtx = mtx;
	c->c_flags = flags & CALLOUT_RETURNUNLOCKED;
}

int callout_reset(struct callout *c, int to_ticks, void (*ftn)(void *), void *arg)
{
	int cancelled = 0;

	mtx_lock_spin(&callout_lock);
	if (c == curr_callout) {
		// The handler has not taken its mutex yet: skip it.
		if (c->c_mtx != nullptr && !curr_cancelled)
			cancelled = curr_cancelled = 1;
		// A drained callout stays dead.
		if (wakeup_needed) {
			mtx_unlock_spin(&callout_lock);
			return cancelled;
		}
	}
	if (c->c_flags & CALLOUT_PENDING) {
		if (nextsoftcheck == c)
			nextsoftcheck = TAILQ_NEXT(c, c_links.tqe);
		TAILQ_REMOVE(&callwheel[c->c_time & callwheelmask], c, c_links.tqe);
		cancelled = 1;
	}
	if (to_ticks <= 0)
		to_ticks = 1;
	c->c_arg = arg;
	c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
	c->c_func = ftn;
	c->c_time = ticks + to_ticks;
	TAILQ_INSERT_TAIL(&callwheel[c->c_time & callwheelmask], c, c_links.tqe);
	mtx_unlock_spin(&callout_lock);
	return cancelled;
}

int _callout_stop_safe(struct callout *c, int safe)
{
	int use_mtx, ticket;

	use_mtx = !safe && c->c_mtx != nullptr && mtx_owned(c->c_mtx);
	mtx_lock_spin(&callout_lock);
	if ((c->c_flags & CALLOUT_PENDING) == 0) {
		c->c_flags &= ~CALLOUT_ACTIVE;
		if (c != curr_callout) {
			mtx_unlock_spin(&callout_lock);
			return 0;
		}
		if (safe) {
			// Wait until the running handler has returned.
			wakeup_needed = 1;
			ticket = ++wakeup_ctr;
			mtx_unlock_spin(&callout_lock);
			mtx_lock(&callout_wait_lock);
			while (ticket - wakeup_done_ctr > 0)
				cv_wait(&callout_wait, &callout_wait_lock);
			mtx_unlock(&callout_wait_lock);
			return 0;
		}
		if (use_mtx && !curr_cancelled) {
			// We hold its mutex: it has not started and never will.
			curr_cancelled = 1;
			mtx_unlock_spin(&callout_lock);
			return 1;
		}
		mtx_unlock_spin(&callout_lock);
		return 0;
	}
	c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
	if (nextsoftcheck == c)
		nextsoftcheck = TAILQ_NEXT(c, c_links.tqe);
	TAILQ_REMOVE(&callwheel[c->c_time & callwheelmask], c, c_links.tqe);
	if (c->c_flags & CALLOUT_LOCAL_ALLOC) {
		c->c_func = nullptr;
		SLIST_INSERT_HEAD(&callfree, c, c_links.sle);
	}
	mtx_unlock_spin(&callout_lock);
	return 1;
}

void softclock(void *dummy __unused)
{
	struct callout *c;
	struct callout_tailq *bucket;
	void (*c_func)(void *);
	void *c_arg;
	struct mtx *c_mtx;
	int c_flags, curticks, steps, depth, gcalls, mtxcalls, mpcalls, ctr;

	steps = depth = gcalls = mtxcalls = mpcalls = 0;
	mtx_lock_spin(&callout_lock);
	while (softticks != ticks) {
		softticks++;
		curticks = softticks;
		bucket = &callwheel[curticks & callwheelmask];
		c = TAILQ_FIRST(bucket);
		while (c != nullptr) {
			depth++;
			if (c->c_time != curticks) {
				// Due on a later lap of the wheel.
				c = TAILQ_NEXT(c, c_links.tqe);
				if (++steps >= MAX_SOFTCLOCK_STEPS) {
					nextsoftcheck = c;
					mtx_unlock_spin(&callout_lock);
					mtx_lock_spin(&callout_lock);
					c = nextsoftcheck;
					steps = 0;
				}
				continue;
			}
			nextsoftcheck = TAILQ_NEXT(c, c_links.tqe);
			TAILQ_REMOVE(bucket, c, c_links.tqe);
			c_func = c->c_func;
			c_arg = c->c_arg;
			c_mtx = c->c_mtx;
			c_flags = c->c_flags;
			if (c->c_flags & CALLOUT_LOCAL_ALLOC)
				c->c_flags = CALLOUT_LOCAL_ALLOC;
			else
				c->c_flags &= ~CALLOUT_PENDING;
			curr_callout = c;
			curr_cancelled = 0;
			mtx_unlock_spin(&callout_lock);

			if (c_mtx != nullptr) {
				mtx_lock(c_mtx);
				if (curr_cancelled) {
					// Stopped or reset meanwhile.
					mtx_unlock(c_mtx);
					mtx_lock_spin(&callout_lock);
					goto done;
				}
				curr_cancelled = 1; // no longer stoppable
				if (c_mtx == &Giant)
					gcalls++;
				else
					mtxcalls++;
			} else {
				mpcalls++;
			}
			curthread->td_pflags |= TDP_NOSLEEPING;
			c_func(c_arg);
			if (tarno_timeout_postto_fn != nullptr && mtx_owned(&Giant))
				tarno_timeout_postto_fn();
			curthread->td_pflags &= ~TDP_NOSLEEPING;
			if ((c_flags & CALLOUT_RETURNUNLOCKED) == 0 && c_mtx != nullptr)
				mtx_unlock(c_mtx);
			mtx_lock_spin(&callout_lock);
		done:
			if ((c_flags & CALLOUT_LOCAL_ALLOC) &&
			    (c->c_flags & (CALLOUT_ACTIVE | CALLOUT_PENDING)) == 0) {
				c->c_func = nullptr;
				SLIST_INSERT_HEAD(&callfree, c, c_links.sle);
			}
			curr_callout = nullptr;
			if (wakeup_needed) {
				// A drain waits for this handler.
				ctr = wakeup_ctr;
				mtx_unlock_spin(&callout_lock);
				mtx_lock(&callout_wait_lock);
				cv_broadcast(&callout_wait);
				wakeup_done_ctr = ctr;
				mtx_unlock(&callout_wait_lock);
				mtx_lock_spin(&callout_lock);
				wakeup_needed = 0;
			}
			steps = 0;
			c = nextsoftcheck;
		}
	}
	avg_depth += (depth * 1000 - avg_depth) >> 8;
	avg_gcalls += (gcalls * 1000 - avg_gcalls) >> 8;
	avg_mtxcalls += (mtxcalls * 1000 - avg_mtxcalls) >> 8;
	avg_mpcalls += (mpcalls * 1000 - avg_mpcalls) >> 8;
	nextsoftcheck = nullptr;
	mtx_unlock_spin(&callout_lock);
}

struct callout_handle timeout(timeout_t *ftn, void *arg, int to_ticks)
{
	struct callout *c;
	struct callout_handle handle;

	mtx_lock_spin(&callout_lock);
	c = SLIST_FIRST(&callfree);
	if (c == nullptr)
		panic("timeout table full");
	SLIST_REMOVE_HEAD(&callfree, c_links.sle);
	callout_reset(c, to_ticks, ftn, arg);
	handle.callout = c;
	mtx_unlock_spin(&callout_lock);
	return handle;
}

void untimeout(timeout_t *ftn, void *arg, struct callout_handle handle)
{
	if (handle.callout == nullptr)
		return;
	mtx_lock_spin(&callout_lock);
	if (handle.callout->c_func == ftn && handle.callout->c_arg == arg)
		_callout_stop_safe(handle.callout, 0);
	mtx_unlock_spin(&callout_lock);
}

void callout_handle_init(struct callout_handle *handle)
{
	handle->callout = nullptr;
}

void (*tarno_register_postto_fn(void (*fn)(void)))(void)
{
	tarno_timeout_postto_fn = fn;
	return fn;
}

} // extern "C"

SYSCTL_INT(_debug, OID_AUTO, to_avg_depth, CTLFLAG_RD, &avg_depth, 0,
	   "Average number of items examined per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_gcalls, CTLFLAG_RD, &avg_gcalls, 0,
	   "Average number of Giant callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mtxcalls, CTLFLAG_RD, &avg_mtxcalls, 0,
	   "Average number of mtx callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mpcalls, CTLFLAG_RD, &avg_mpcalls, 0,
	   "Average number of MP callouts made per softclock call. Units = 1/1000");
