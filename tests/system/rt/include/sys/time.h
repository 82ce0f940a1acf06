// Times and interval timers.
#pragma once

#include <sys/types.h>

struct timeval {
	// Signed 32-bit seconds from 1970 run out in January 2038.
	int32_t tv_sec;
	int32_t tv_usec;
};

struct timespec {
	int32_t tv_sec;
	int32_t tv_nsec;
};

// it_value is the time to the next expiry, and zero there disarms the timer. it_interval is
// reloaded after each expiry, so zero there makes it fire once.
struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};

struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

// times points to two values, the access time and then the modification time; null means the
// current time.
int utimes(const char *path, const struct timeval *times);
int lutimes(const char *path, const struct timeval *times);
int futimes(int fd, const struct timeval *times);

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

#define CLOCK_REALTIME 0
#define CLOCK_VIRTUAL 1
#define CLOCK_PROF 2
// Setting the time of day does not move this clock, which makes it the one for measuring
// intervals.
#define CLOCK_MONOTONIC 4

int gettimeofday(struct timeval *tv, struct timezone *tz);
int settimeofday(const struct timeval *tv, const struct timezone *tz);
int setitimer(int which, const struct itimerval *v, struct itimerval *ov);
int getitimer(int which, struct itimerval *v);
int clock_gettime(int clock, struct timespec *ts);
int clock_settime(int clock, const struct timespec *ts);
int clock_getres(int clock, struct timespec *ts);
// When a signal cuts the sleep short, rem receives the time left.
int nanosleep(const struct timespec *req, struct timespec *rem);
int adjtime(const struct timeval *delta, struct timeval *olddelta);
