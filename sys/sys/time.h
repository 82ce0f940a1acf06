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
#endif
