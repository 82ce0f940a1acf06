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
#else
#include <sys/time.h>
#endif

__BEGIN_DECLS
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
