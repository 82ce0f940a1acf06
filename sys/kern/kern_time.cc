// The time system calls (read and set the clock, resolutions, sleeping,
// interval timers), the timeval helpers behind them, and the two rate
// limiters the kernel throttles its messages with.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "i386/include/clock.h"
#include "sys/callout.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"

// Clock ids.
enum { CLK_REALTIME = 0, CLK_VIRTUAL = 1, CLK_PROF = 2, CLK_MONOTONIC = 4 };

#ifdef HOST_TEST
#define gettimeofday k_gettimeofday
#define settimeofday k_settimeofday
#define clock_gettime k_clock_gettime
#define clock_settime k_clock_settime
#define clock_getres k_clock_getres
#define nanosleep k_nanosleep
#define getitimer k_getitimer
#define setitimer k_setitimer
#endif

extern "C" {
struct timezone tz;

static void no_lease_updatetime(int deltat __unused) {}
void (*lease_updatetime)(int deltat) = no_lease_updatetime;

// Normalises the microseconds by one carry or borrow.
static void timevalfix(struct timeval *t)
{
	if (t->tv_usec < 0) {
		t->tv_sec--;
		t->tv_usec += 1000000;
	}
	if (t->tv_usec >= 1000000) {
		t->tv_sec++;
		t->tv_usec -= 1000000;
	}
}

void timevaladd(struct timeval *t1, const struct timeval *t2)
{
	t1->tv_sec += t2->tv_sec;
	t1->tv_usec += t2->tv_usec;
	timevalfix(t1);
}

void timevalsub(struct timeval *t1, const struct timeval *t2)
{
	t1->tv_sec -= t2->tv_sec;
	t1->tv_usec -= t2->tv_usec;
	timevalfix(t1);
}

void timevaladd64(struct timeval64 *t1, const struct timeval64 *t2)
{
	struct timeval t = {(int32_t)t1->tv_sec, (int32_t)t1->tv_usec};
	struct timeval u = {(int32_t)t2->tv_sec, (int32_t)t2->tv_usec};
	timevaladd(&t, &u);
	t1->tv_sec = t.tv_sec;
	t1->tv_usec = t.tv_usec;
}

static inline bool timevalisset(const struct timeval *t)
{
	return t->tv_sec != 0 || t->tv_usec != 0;
}

static inline bool timevallt(const struct timeval *a, const struct timeval *b)
{
	return a->tv_sec == b->tv_sec ? a->tv_usec < b->tv_usec : a->tv_sec < b->tv_sec;
}

// Steps the clock. Above secure level 1 the clock may go back only to a
// second before the latest time it showed, and forward by at most one
// second, once a second.
int settime(struct thread *td, struct timeval *tv)
{
	static struct timeval maxtime, laststep;
	struct timeval delta, tv1, tv2;
	struct timespec ts;

	microtime(&tv1);
	delta = *tv;
	timevalsub(&delta, &tv1);

	if (securelevel_gt(td->td_ucred, 1) != 0) {
		if (delta.tv_sec < 0 || delta.tv_usec < 0) {
			// Back: no earlier than a second before the latest time.
			if (tv1.tv_sec > maxtime.tv_sec)
				maxtime = tv1;
			tv2 = *tv;
			timevalsub(&tv2, &maxtime);
			if (tv2.tv_sec < -1) {
				tv->tv_sec = maxtime.tv_sec - 1;
				printf("Time adjustment clamped to -1 second\n");
			}
		} else {
			if (tv1.tv_sec == laststep.tv_sec)
				return EPERM;
			if (delta.tv_sec > 1 || (delta.tv_sec == 1 && delta.tv_usec > 0)) {
				tv->tv_sec = tv1.tv_sec + 1;
				printf("Time adjustment clamped to +1 second\n");
			}
			laststep = *tv;
		}
	}

	ts.tv_sec = tv->tv_sec;
	ts.tv_nsec = tv->tv_usec * 1000;
	mtx_lock(&Giant);
	tc_setclock(&ts);
	lease_updatetime(delta.tv_sec);
	resettodr();
	mtx_unlock(&Giant);
	return 0;
}

int kern_clock_gettime(struct thread *td, int clock_id, struct timespec *ats)
{
	struct proc *p = td->td_proc;
	struct timeval user, sys;

	switch (clock_id) {
	case CLK_REALTIME:
		nanotime(ats);
		return 0;
	case CLK_MONOTONIC:
		nanouptime(ats);
		return 0;
	case CLK_VIRTUAL:
	case CLK_PROF:
		PROC_LOCK(p);
		calcru(p, &user, &sys);
		PROC_UNLOCK(p);
		if (clock_id == CLK_PROF)
			timevaladd(&user, &sys);
		ats->tv_sec = user.tv_sec;
		ats->tv_nsec = user.tv_usec * 1000;
		return 0;
	default:
		return EINVAL;
	}
}

int kern_clock_settime(struct thread *td, int clock_id, struct timespec *ats)
{
	struct timeval atv;
	int error = suser(td);
	if (error != 0)
		return error;
	if (clock_id != CLK_REALTIME)
		return EINVAL;
	if (ats->tv_nsec < 0 || ats->tv_nsec >= 1000000000)
		return EINVAL;
	atv.tv_sec = ats->tv_sec;
	atv.tv_usec = ats->tv_nsec / 1000;
	return settime(td, &atv);
}

int kern_clock_getres(struct thread *td __unused, int clock_id, struct timespec *ts)
{
	ts->tv_sec = 0;
	switch (clock_id) {
	case CLK_REALTIME:
	case CLK_MONOTONIC:
		ts->tv_nsec = (int32_t)(1000000000 / timecounter->tc_frequency + 1);
		return 0;
	case CLK_VIRTUAL:
	case CLK_PROF:
		ts->tv_nsec = (1000000000 + hz - 1) / hz;
		return 0;
	default:
		return EINVAL;
	}
}

int kern_settimeofday(struct thread *td, struct timeval *tv, struct timezone *tzp)
{
	int error = suser(td);
	if (error != 0)
		return error;
	if (tv != nullptr) {
		if (tv->tv_usec < 0 || tv->tv_usec >= 1000000)
			return EINVAL;
		error = settime(td, tv);
		if (error != 0)
			return error;
	}
	if (tzp != nullptr)
		tz = *tzp;
	return 0;
}

static int nanowait;
#define NANOSLEEP_PRI 92

int kern_nanosleep(struct thread *td __unused, struct timespec *rqt, struct timespec *rmt)
{
	struct timespec ts, ts2, ts3;
	struct timeval tv;

	if (rqt->tv_nsec < 0 || rqt->tv_nsec >= 1000000000)
		return EINVAL;
	if (rqt->tv_sec < 0 || (rqt->tv_sec == 0 && rqt->tv_nsec == 0))
		return 0;
	nanouptime(&ts); // not a tick-old uptime, which could end the sleep early
	timespecadd(&ts, rqt); // the deadline
	tv.tv_sec = rqt->tv_sec;
	tv.tv_usec = rqt->tv_nsec / 1000;
	for (;;) {
		int error = tsleep(&nanowait, PCATCH | NANOSLEEP_PRI, "nanslp", tvtohz(&tv));
		getnanouptime(&ts2);
		if (error != EWOULDBLOCK) {
			if (error == ERESTART)
				error = EINTR;
			if (rmt != nullptr) {
				ts3 = ts;
				timespecsub(&ts3, &ts2);
				if (ts3.tv_sec < 0)
					ts3.tv_sec = ts3.tv_nsec = 0;
				*rmt = ts3;
			}
			return error;
		}
		if (!timespeclt(&ts2, &ts))
			return 0;
		ts3 = ts;
		timespecsub(&ts3, &ts2);
		tv.tv_sec = ts3.tv_sec;
		tv.tv_usec = ts3.tv_nsec / 1000;
	}
}

// The real timer's value as the time left (0 when already due).
static void realtimer_left(struct itimerval *aitv)
{
	struct timeval ctv;
	if (timevalisset(&aitv->it_value)) {
		microuptime(&ctv); // the expiry was taken from the precise uptime
		if (timevallt(&aitv->it_value, &ctv))
			timerclear(&aitv->it_value);
		else
			timevalsub(&aitv->it_value, &ctv);
	}
}

int kern_getitimer(struct thread *td, u_int which, struct itimerval *aitv)
{
	struct proc *p = td->td_proc;

	if (which > ITIMER_PROF)
		return EINVAL;
	if (which == ITIMER_REAL) {
		PROC_LOCK(p);
		*aitv = p->p_realtimer;
		PROC_UNLOCK(p);
		realtimer_left(aitv);
	} else {
		mtx_lock_spin(&sched_lock);
		*aitv = p->p_stats->p_timer[which];
		mtx_unlock_spin(&sched_lock);
	}
	return 0;
}

int kern_setitimer(struct thread *td, u_int which, struct itimerval *aitv,
		   struct itimerval *oitv)
{
	struct proc *p = td->td_proc;
	struct timeval ctv;

	if (which > ITIMER_PROF)
		return EINVAL;
	if (itimerfix(&aitv->it_value) != 0)
		return EINVAL;
	if (!timevalisset(&aitv->it_value))
		timerclear(&aitv->it_interval);
	else if (itimerfix(&aitv->it_interval) != 0)
		return EINVAL;

	if (which == ITIMER_REAL) {
		PROC_LOCK(p);
		if (timevalisset(&p->p_realtimer.it_value))
			callout_stop(&p->p_itcallout);
		microuptime(&ctv); // not a tick-old uptime: the expiry is never early
		if (timevalisset(&aitv->it_value)) {
			callout_reset(&p->p_itcallout, tvtohz(&aitv->it_value),
				      realitexpire, p);
			timevaladd(&aitv->it_value, &ctv);
		}
		*oitv = p->p_realtimer;
		p->p_realtimer = *aitv;
		PROC_UNLOCK(p);
		realtimer_left(oitv);
	} else {
		mtx_lock_spin(&sched_lock);
		*oitv = p->p_stats->p_timer[which];
		p->p_stats->p_timer[which] = *aitv;
		mtx_unlock_spin(&sched_lock);
	}
	return 0;
}

// Arms the real timer's callout for what is left to its expiry uptime; the
// callout runs just after a tick's wind-up, so whole ticks cover the rest.
static void realtimer_arm(struct proc *p, const struct timeval *now)
{
	struct timeval ntv = p->p_realtimer.it_value;
	timevalsub(&ntv, now);
	callout_reset(&p->p_itcallout, tvtohz(&ntv) - 1, realitexpire, p);
}

// The real timer's callout: SIGALRM, then the next period, skipping the
// ones already missed.  Ticks armed while the clock interrupts lagged the
// uptime (a host that held the machine back, then delivered the missed
// ticks in a burst) run out early: then only the rest is waited for.
void realitexpire(void *arg)
{
	auto p = (struct proc *)arg;
	struct timeval ctv;

	PROC_LOCK(p);
	getmicrouptime(&ctv);
	if ((p->p_flag & P_WEXIT) == 0 && timevallt(&ctv, &p->p_realtimer.it_value)) {
		realtimer_arm(p, &ctv);
		PROC_UNLOCK(p);
		return;
	}
	psignal(p, SIGALRM);
	if (!timevalisset(&p->p_realtimer.it_interval)) {
		timerclear(&p->p_realtimer.it_value);
		if (p->p_flag & P_WEXIT)
			wakeup(&p->p_itcallout);
		PROC_UNLOCK(p);
		return;
	}
	do
		timevaladd(&p->p_realtimer.it_value, &p->p_realtimer.it_interval);
	while (!timevallt(&ctv, &p->p_realtimer.it_value));
	realtimer_arm(p, &ctv);
	PROC_UNLOCK(p);
}

// A user's interval is valid when its seconds lie in 0..100000000 and its
// microseconds in 0..999999; a non-zero one shorter than a tick becomes a
// tick.
int itimerfix(struct timeval *tv)
{
	if (tv->tv_sec < 0 || tv->tv_sec > 100000000 || tv->tv_usec < 0 ||
	    tv->tv_usec >= 1000000)
		return EINVAL;
	if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick)
		tv->tv_usec = tick;
	return 0;
}

// Counts a timer down by usec: 1 while it runs, 0 when it expired. What
// the last period overran is taken from the next one.
int itimerdecr(struct itimerval *itp, int usec)
{
	if (itp->it_value.tv_usec < usec) {
		if (itp->it_value.tv_sec == 0) {
			usec -= itp->it_value.tv_usec;
			goto expire;
		}
		itp->it_value.tv_usec += 1000000;
		itp->it_value.tv_sec--;
	}
	itp->it_value.tv_usec -= usec;
	usec = 0;
	if (timevalisset(&itp->it_value))
		return 1;
expire:
	if (timevalisset(&itp->it_interval)) {
		itp->it_value = itp->it_interval;
		itp->it_value.tv_usec -= usec;
		if (itp->it_value.tv_usec < 0) {
			itp->it_value.tv_usec += 1000000;
			itp->it_value.tv_sec--;
		}
	} else {
		itp->it_value.tv_usec = 0; // the seconds are already 0
	}
	return 0;
}

// True when at least mininterval has passed since *lasttime (or it was
// never stamped); the stamp moves to now.
int ratecheck(struct timeval *lasttime, const struct timeval *mininterval)
{
	struct timeval tv, delta;

	getmicrouptime(&tv);
	delta = tv;
	timevalsub(&delta, lasttime);
	if (!timevallt(&delta, mininterval) ||
	    (lasttime->tv_sec == 0 && lasttime->tv_usec == 0)) {
		*lasttime = tv;
		return 1;
	}
	return 0;
}

// Throttles events to a window of a second (a negative maximum: no
// limit). The first word of *lasttime holds the tick the current window
// began. The window's first event always passes and counts as one; later
// ones pass while the count stays below the maximum, so a maximum m above
// 1 lets m - 1 through.
int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps)
{
	int now = ticks;
	int last = lasttime->tv_sec;

	if (last == 0 || now - last >= hz) {
		lasttime->tv_sec = now;
		*curpps = 1;
		return maxpps != 0;
	}
	(*curpps)++;
	return maxpps < 0 || *curpps < maxpps;
}

// ---- System calls ----------------------------------------------------------

struct gettimeofday_args {
	struct timeval *tp;
	struct timezone *tzp;
};

int gettimeofday(struct thread *td __unused, void *v)
{
	auto uap = (struct gettimeofday_args *)v;
	int error = 0;
	if (uap->tp != nullptr) {
		struct timeval atv;
		microtime(&atv);
		error = copyout(&atv, uap->tp, sizeof(atv));
	}
	if (error == 0 && uap->tzp != nullptr)
		error = copyout(&tz, uap->tzp, sizeof(tz));
	return error;
}

struct settimeofday_args {
	struct timeval *tv;
	struct timezone *tzp;
};

int settimeofday(struct thread *td, void *v)
{
	auto uap = (struct settimeofday_args *)v;
	struct timeval atv, *tvp = nullptr;
	struct timezone atz, *tzp = nullptr;
	int error;
	if (uap->tv != nullptr) {
		error = copyin(uap->tv, &atv, sizeof(atv));
		if (error != 0)
			return error;
		tvp = &atv;
	}
	if (uap->tzp != nullptr) {
		error = copyin(uap->tzp, &atz, sizeof(atz));
		if (error != 0)
			return error;
		tzp = &atz;
	}
	return kern_settimeofday(td, tvp, tzp);
}

struct clock_args {
	int clock_id;
	struct timespec *tp;
};

int clock_gettime(struct thread *td, void *v)
{
	auto uap = (struct clock_args *)v;
	struct timespec ats;
	int error = kern_clock_gettime(td, uap->clock_id, &ats);
	if (error == 0)
		error = copyout(&ats, uap->tp, sizeof(ats));
	return error;
}

int clock_settime(struct thread *td, void *v)
{
	auto uap = (struct clock_args *)v;
	struct timespec ats;
	int error = copyin(uap->tp, &ats, sizeof(ats));
	if (error != 0)
		return error;
	return kern_clock_settime(td, uap->clock_id, &ats);
}

int clock_getres(struct thread *td, void *v)
{
	auto uap = (struct clock_args *)v;
	struct timespec ts;
	if (uap->tp == nullptr)
		return 0;
	int error = kern_clock_getres(td, uap->clock_id, &ts);
	if (error == 0)
		error = copyout(&ts, uap->tp, sizeof(ts));
	return error;
}

struct nanosleep_args {
	struct timespec *rqtp;
	struct timespec *rmtp;
};

int nanosleep(struct thread *td, void *v)
{
	auto uap = (struct nanosleep_args *)v;
	// An error without a remainder (EINVAL) copies out zero, never stack.
	struct timespec rqt, rmt = {0, 0};
	int error = copyin(uap->rqtp, &rqt, sizeof(rqt));
	if (error != 0)
		return error;
	if (uap->rmtp != nullptr && !useracc(uap->rmtp, sizeof(rmt), VM_PROT_WRITE))
		return EFAULT;
	error = kern_nanosleep(td, &rqt, &rmt);
	if (error != 0 && uap->rmtp != nullptr) {
		int error2 = copyout(&rmt, uap->rmtp, sizeof(rmt));
		if (error2 != 0)
			error = error2;
	}
	return error;
}

struct getitimer_args {
	u_int which;
	struct itimerval *itv;
};

int getitimer(struct thread *td, void *v)
{
	auto uap = (struct getitimer_args *)v;
	struct itimerval aitv;
	int error = kern_getitimer(td, uap->which, &aitv);
	if (error != 0)
		return error;
	return copyout(&aitv, uap->itv, sizeof(aitv));
}

struct setitimer_args {
	u_int which;
	struct itimerval *itv;
	struct itimerval *oitv;
};

int setitimer(struct thread *td, void *v)
{
	auto uap = (struct setitimer_args *)v;
	struct itimerval aitv, oitv;
	if (uap->itv == nullptr) {
		struct getitimer_args g = {uap->which, uap->oitv};
		return getitimer(td, &g);
	}
	int error = copyin(uap->itv, &aitv, sizeof(aitv));
	if (error != 0)
		return error;
	error = kern_setitimer(td, uap->which, &aitv, &oitv);
	if (error != 0 || uap->oitv == nullptr)
		return error;
	return copyout(&oitv, uap->oitv, sizeof(oitv));
}
} // extern "C"

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
static void time_sysent(void *dummy __unused)
{
	sysent[SYS_setitimer] = {SYF_MPSAFE | 3, setitimer, 0, 0, 0, 0};
	sysent[SYS_getitimer] = {SYF_MPSAFE | 2, getitimer, 0, 0, 0, 0};
	sysent[SYS_gettimeofday] = {SYF_MPSAFE | 2, gettimeofday, 0, 0, 0, 0};
	sysent[SYS_settimeofday] = {SYF_MPSAFE | 2, settimeofday, 0, 0, 0, 0};
	sysent[SYS_clock_gettime] = {SYF_MPSAFE | 2, clock_gettime, 0, 0, 0, 0};
	sysent[SYS_clock_settime] = {SYF_MPSAFE | 2, clock_settime, 0, 0, 0, 0};
	sysent[SYS_clock_getres] = {SYF_MPSAFE | 2, clock_getres, 0, 0, 0, 0};
	sysent[SYS_nanosleep] = {SYF_MPSAFE | 2, nanosleep, 0, 0, 0, 0};
}
SYSINIT(time_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, time_sysent, nullptr);
#endif
