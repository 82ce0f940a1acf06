// Condition variables. The cv's address is the sleep-queue
// channel; the waiter gives up Giant completely and its mutex while asleep
// and takes Giant back to the same depth before its mutex.

#include "sys/condvar.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

namespace {

enum cv_kind { CV_WAIT, CV_WAIT_SIG, CV_TIMEDWAIT, CV_TIMEDWAIT_SIG };

int cv_sleep(struct cv *cvp, struct mtx *mp, int timo, cv_kind kind)
{
	int rval = 0;
	int flags = SLEEPQ_CONDVAR;

	// Early start-up or after a panic: do not sleep, keep the mutex.
	if (cold || panicstr != nullptr)
		return 0;

	sleepq_lock(cvp);
	cvp->cv_waiters++;
	DROP_GIANT();
	mtx_unlock(mp);

	if (kind == CV_WAIT_SIG || kind == CV_TIMEDWAIT_SIG)
		flags |= SLEEPQ_INTERRUPTIBLE;
	sleepq_add_queue(cvp, &mp->lock_object, cvp->cv_description, flags, 0);
	if (kind == CV_TIMEDWAIT || kind == CV_TIMEDWAIT_SIG) {
		sleepq_set_timeout(cvp, timo);
		curthread->td_slp_timo = timo;
	} else {
		curthread->td_slp_timo = 0;
	}
	switch (kind) {
	case CV_WAIT:
		sleepq_wait(cvp);
		break;
	case CV_WAIT_SIG:
		rval = sleepq_wait_sig(cvp);
		break;
	case CV_TIMEDWAIT:
		rval = sleepq_timedwait(cvp);
		break;
	case CV_TIMEDWAIT_SIG:
		rval = sleepq_timedwait_sig(cvp);
		break;
	}

	PICKUP_GIANT();
	mtx_lock(mp);
	return rval;
}

} // namespace

extern "C" {

void cv_init(struct cv *cvp, const char *desc)
{
	cvp->cv_description = desc;
	cvp->cv_waiters = 0;
}

void cv_destroy(struct cv *cvp __unused) {}

void cv_wait(struct cv *cvp, struct mtx *mp)
{
	(void)cv_sleep(cvp, mp, 0, CV_WAIT);
}

int cv_wait_sig(struct cv *cvp, struct mtx *mp)
{
	return cv_sleep(cvp, mp, 0, CV_WAIT_SIG);
}

int cv_timedwait(struct cv *cvp, struct mtx *mp, int timo)
{
	return cv_sleep(cvp, mp, timo, CV_TIMEDWAIT);
}

int cv_timedwait_sig(struct cv *cvp, struct mtx *mp, int timo)
{
	return cv_sleep(cvp, mp, timo, CV_TIMEDWAIT_SIG);
}

void cv_signal(struct cv *cvp)
{
	sleepq_lock(cvp);
	if (cvp->cv_waiters > 0) {
		cvp->cv_waiters--;
		sleepq_signal_queue(cvp, SLEEPQ_CONDVAR, -1, 0);
	} else {
		sleepq_release(cvp);
	}
}

void cv_broadcastpri(struct cv *cvp, int pri)
{
	sleepq_lock(cvp);
	if (cvp->cv_waiters > 0) {
		cvp->cv_waiters = 0;
		sleepq_broadcast_queue(cvp, SLEEPQ_CONDVAR, pri, 0);
	} else {
		sleepq_release(cvp);
	}
}

} // extern "C"
