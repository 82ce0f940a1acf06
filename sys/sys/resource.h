#pragma once
// Resource numbers, limit records and the usage record.

#include "sys/types.h"
#include "sys/time.h"

typedef int64_t rlim_t;

#define RLIMIT_CPU 0      // seconds of processor time
#define RLIMIT_FSIZE 1    // file size
#define RLIMIT_DATA 2     // data segment
#define RLIMIT_STACK 3    // stack
#define RLIMIT_CORE 4     // core file
#define RLIMIT_RSS 5      // resident set
#define RLIMIT_MEMLOCK 6  // locked memory
#define RLIMIT_NPROC 7    // processes of the real user
#define RLIMIT_NOFILE 8   // open files
#define RLIMIT_SBSIZE 9   // socket-buffer bytes of the user
#define RLIMIT_VMEM 10    // address space
#define RLIMIT_RUNQ_TOLERANCE 11  // the maker's: late-run report, ticks
#define RLIMIT_SLEEP_TOLERANCE 12 // the maker's: late-wakeup report, ticks
#define RLIM_NLIMITS 13

#ifndef RLIM_INFINITY
#define RLIM_INFINITY ((int64_t)0x7fffffffffffffffLL)
#endif

// Clamps of the tolerance limits' soft values (0 stays 0: no report).
#define RLIM_TOLERANCE_MIN 400
#define RLIM_TOLERANCE_MAX 32767

struct rlimit {
	rlim_t rlim_cur;          // soft
	rlim_t rlim_max;          // hard
};
static_assert(sizeof(struct rlimit) == 16);

// The old 32-bit form.
struct orlimit {
	int32_t rlim_cur;
	int32_t rlim_max;
};
static_assert(sizeof(struct orlimit) == 8);

struct rusage {
	struct timeval ru_utime;  // user time
	struct timeval ru_stime;  // system time
	long ru_maxrss;           // largest resident size (merged as a maximum)
	long ru_ixrss;            // integral shared memory
	long ru_idrss;            // integral unshared data
	long ru_isrss;            // integral unshared stack
	long ru_minflt;           // page reclaims
	long ru_majflt;           // page faults
	long ru_nswap;            // swaps
	long ru_inblock;          // block inputs
	long ru_oublock;          // block outputs
	long ru_msgsnd;           // messages sent
	long ru_msgrcv;           // messages received
	long ru_nsignals;         // signals received
	long ru_nvcsw;            // voluntary context switches
	long ru_nivcsw;           // involuntary context switches
};
static_assert(sizeof(struct rusage) == 72);
static_assert(__builtin_offsetof(struct rusage, ru_maxrss) == 16);
static_assert(__builtin_offsetof(struct rusage, ru_ixrss) == 20);
