// Counting semaphores: a mutex, a condition variable, a
// waiter count and a value.

#include "sys/sema.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {

void sema_init(struct sema *sema, int value, const char *description)
{
	// Also starts sema_waiters at zero, which _sema_post relies on.
	bzero(sema, sizeof(*sema));
	mtx_init(&sema->sema_mtx, description, "sema backing lock",
		 MTX_DEF | MTX_NOWITNESS | MTX_QUIET);
	cv_init(&sema->sema_cv, description);
	sema->sema_value = value;
}

void sema_destroy(struct sema *sema)
{
	mtx_destroy(&sema->sema_mtx);
	cv_destroy(&sema->sema_cv);
}

void _sema_post(struct sema *sema, const char *file __unused, int line __unused)
{
	mtx_lock(&sema->sema_mtx);
	sema->sema_value++;
	// One unit was added, so one waiter is woken. The count is kept under the mutex, and a post
	// with nobody waiting skips the signal.
	if (sema->sema_waiters && sema->sema_value > 0)
		cv_signal(&sema->sema_cv);
	mtx_unlock(&sema->sema_mtx);
}

void _sema_wait(struct sema *sema, const char *file __unused, int line __unused)
{
	mtx_lock(&sema->sema_mtx);
	// A loop, because another thread can take the unit between the signal and this thread getting
	// the mutex back.
	while (sema->sema_value == 0) {
		sema->sema_waiters++;
		cv_wait(&sema->sema_cv, &sema->sema_mtx);
		sema->sema_waiters--;
	}
	sema->sema_value--;
	mtx_unlock(&sema->sema_mtx);
}

// Returns 0 when a unit was taken, otherwise the error from cv_timedwait. The full timo is passed
// on every pass, so a wake-up that finds no unit starts the wait afresh.
int _sema_timedwait(struct sema *sema, int timo, const char *file __unused,
		    int line __unused)
{
	int error = 0;
	int ret;

	mtx_lock(&sema->sema_mtx);
	while (sema->sema_value == 0 && error == 0) {
		sema->sema_waiters++;
		error = cv_timedwait(&sema->sema_cv, &sema->sema_mtx, timo);
		sema->sema_waiters--;
	}
	// A unit that arrived with the time-out is still taken.
	if (sema->sema_value > 0) {
		sema->sema_value--;
		ret = 0;
	} else {
		ret = error;
	}
	mtx_unlock(&sema->sema_mtx);
	return ret;
}

// Never sleeps for a unit. Returns 1 on success, the opposite sense to _sema_timedwait.
int _sema_trywait(struct sema *sema, const char *file __unused, int line __unused)
{
	int ret;

	mtx_lock(&sema->sema_mtx);
	if (sema->sema_value > 0) {
		sema->sema_value--;
		ret = 1;
	} else {
		ret = 0;
	}
	mtx_unlock(&sema->sema_mtx);
	return ret;
}

int sema_value(struct sema *sema)
{
	int ret;

	mtx_lock(&sema->sema_mtx);
	// A snapshot: it may be out of date once the mutex is dropped.
	ret = sema->sema_value;
	mtx_unlock(&sema->sema_mtx);
	return ret;
}

} // extern "C"
