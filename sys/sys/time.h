#pragma once
// Kernel time stamps.

#include "sys/types.h"

struct bintime {
	int32_t sec;     // seconds
	uint64_t frac;   // binary fraction of a second
} __packed;

#ifndef HOST_TEST // the C library's layouts are these on i386
struct timeval {
	int32_t tv_sec;
	int32_t tv_usec;
};

struct timespec {
	int32_t tv_sec;
	int32_t tv_nsec;
};

struct itimerval {
	struct timeval it_interval; // reload value, 0 for one shot
	struct timeval it_value;    // time left, 0 when off
};

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct timezone {
	int tz_minuteswest; // minutes west of Greenwich
	int tz_dsttime;     // type of daylight-saving correction
};

#define CLOCK_REALTIME 0
#define CLOCK_VIRTUAL 1
#define CLOCK_PROF 2
#define CLOCK_MONOTONIC 4

#define timerclear(tvp) ((tvp)->tv_sec = (tvp)->tv_usec = 0)
#else
#include <sys/time.h>
#endif

// A timeval of 64-bit fields.
struct timeval64 {
	int64_t tv_sec;
	int64_t tv_usec;
};

static inline void timespecadd(struct timespec *a, const struct timespec *b)
{
	a->tv_sec += b->tv_sec;
	a->tv_nsec += b->tv_nsec;
	if (a->tv_nsec >= 1000000000) {
		a->tv_sec++;
		a->tv_nsec -= 1000000000;
	}
}

static inline void timespecsub(struct timespec *a, const struct timespec *b)
{
	a->tv_sec -= b->tv_sec;
	a->tv_nsec -= b->tv_nsec;
	if (a->tv_nsec < 0) {
		a->tv_sec--;
		a->tv_nsec += 1000000000;
	}
}

static inline bool timespeclt(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec == b->tv_sec ? a->tv_nsec < b->tv_nsec : a->tv_sec < b->tv_sec;
}

struct thread;
struct proc;
__BEGIN_DECLS
// The time system calls' kernel halves and helpers (kern_time.cc).
extern struct timezone tz;
extern void (*lease_updatetime)(int deltat);
void timevaladd(struct timeval *t1, const struct timeval *t2);
void timevalsub(struct timeval *t1, const struct timeval *t2);
void timevaladd64(struct timeval64 *t1, const struct timeval64 *t2);
int settime(struct thread *td, struct timeval *tv);
int kern_settimeofday(struct thread *td, struct timeval *tv, struct timezone *tzp);
int kern_clock_gettime(struct thread *td, int clock_id, struct timespec *ats);
int kern_clock_settime(struct thread *td, int clock_id, struct timespec *ats);
int kern_clock_getres(struct thread *td, int clock_id, struct timespec *ts);
int kern_nanosleep(struct thread *td, struct timespec *rqt, struct timespec *rmt);
int kern_getitimer(struct thread *td, u_int which, struct itimerval *aitv);
int kern_setitimer(struct thread *td, u_int which, struct itimerval *aitv,
		   struct itimerval *oitv);
void realitexpire(void *arg);
int ratecheck(struct timeval *lasttime, const struct timeval *mininterval);
int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps);
// Uptime as a timeval: precise (reads the counter) and cheap (at most a
// tick old). Time-outs and rate limits use these; only the wall clock steps.
void microuptime(struct timeval *tvp);
void getmicrouptime(struct timeval *tvp);
// The rest of the readers (kern_tc.cc): precise forms read the counter,
// get* forms return the last wind-up's value.
void binuptime(struct bintime *bt);
void nanouptime(struct timespec *tsp);
void bintime(struct bintime *bt);
void nanotime(struct timespec *tsp);
void microtime(struct timeval *tvp);
void getbinuptime(struct bintime *bt);
void getnanouptime(struct timespec *tsp);
void getbintime(struct bintime *bt);
void getnanotime(struct timespec *tsp);
void getmicrotime(struct timeval *tvp);
// Counts an interval timer down by usec; 0 when it expired (and was
// reloaded from its interval), else 1.
int itimerdecr(struct itimerval *itp, int usec);
// Checks a user interval (EINVAL) and raises a sub-tick one to a tick.
int itimerfix(struct timeval *tv);
__END_DECLS

static inline void bintime_addx(struct bintime *bt, uint64_t x)
{
	uint64_t u = bt->frac;
	bt->frac += x;
	if (u > bt->frac)
		bt->sec++;
}

static inline void bintime_add(struct bintime *bt, const struct bintime *bt2)
{
	uint64_t u = bt->frac;
	bt->frac += bt2->frac;
	if (u > bt->frac)
		bt->sec++;
	bt->sec += bt2->sec;
}

static inline void bintime_sub(struct bintime *bt, const struct bintime *bt2)
{
	uint64_t u = bt->frac;
	bt->frac -= bt2->frac;
	if (u < bt->frac)
		bt->sec--;
	bt->sec -= bt2->sec;
}

static inline void bintime2timespec(const struct bintime *bt, struct timespec *ts)
{
	ts->tv_sec = bt->sec;
	ts->tv_nsec = (long)(((uint64_t)1000000000 * (uint32_t)(bt->frac >> 32)) >> 32);
}

static inline void timespec2bintime(const struct timespec *ts, struct bintime *bt)
{
	bt->sec = (int32_t)ts->tv_sec;
	bt->frac = (uint64_t)ts->tv_nsec * (uint64_t)18446744073ULL;
}

static inline void bintime2timeval(const struct bintime *bt, struct timeval *tv)
{
	tv->tv_sec = bt->sec;
	tv->tv_usec = (long)(((uint64_t)1000000 * (uint32_t)(bt->frac >> 32)) >> 32);
}
