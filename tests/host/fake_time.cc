// Uptime stand-in for host tests: a clock that moves only when told.

#include "fake_time.h"

#include "sys/time.h"

namespace fake {
int64_t uptime_us = 1000000;
}

extern "C" void microuptime(struct timeval *tvp)
{
	tvp->tv_sec = (time_t)(fake::uptime_us / 1000000);
	tvp->tv_usec = (suseconds_t)(fake::uptime_us % 1000000);
}

extern "C" void getmicrouptime(struct timeval *tvp)
{
	microuptime(tvp);
}
