// Rate limiters for log messages. The time system calls arrive with their
// subsystem.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/time.h"

// At most maxpps events per second (a negative maximum: no limit). The
// first word of *lasttime holds the tick the current window began.
extern "C" int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps)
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

// A user's interval is valid when its seconds lie in 0..100000000 and its
// microseconds in 0..999999; a non-zero one shorter than a tick becomes a
// tick.
extern "C" int itimerfix(struct timeval *tv)
{
	if (tv->tv_sec < 0 || tv->tv_sec > 100000000 || tv->tv_usec < 0 ||
	    tv->tv_usec >= 1000000)
		return EINVAL;
	if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick)
		tv->tv_usec = tick;
	return 0;
}
