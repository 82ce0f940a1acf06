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
#else
#include <sys/time.h>
#endif

__BEGIN_DECLS
// Uptime as a timeval: precise (reads the counter) and cheap (at most a
// tick old). Time-outs and rate limits use these; only the wall clock steps.
void microuptime(struct timeval *tvp);
void getmicrouptime(struct timeval *tvp);
__END_DECLS
