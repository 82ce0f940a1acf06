// Rate limiters for log messages. The time system calls arrive with their
// subsystem.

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
