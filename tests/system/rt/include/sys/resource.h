// Resource usage and limits.
#pragma once

#include <sys/time.h>

struct rusage {
	struct timeval ru_utime;
	struct timeval ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap;
	long ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
// Two 8-byte times and fourteen 4-byte longs: 16 + 56 = 72.
_Static_assert(sizeof(struct rusage) == 72, "rusage layout");

// rlim_cur is the limit in force and rlim_max the ceiling up to which a process may raise it.
struct rlimit {
	int64_t rlim_cur;
	int64_t rlim_max;
};

// The largest signed 64-bit value, so a finite limit compares below it.
#define RLIM_INFINITY ((int64_t)0x7fffffffffffffffLL)

#define RUSAGE_SELF 0
// Covers children that have ended and been waited for, not running ones.
#define RUSAGE_CHILDREN (-1)

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_MEMLOCK 6
#define RLIMIT_NPROC 7
#define RLIMIT_NOFILE 8
#define RLIMIT_SBSIZE 9
#define RLIMIT_VMEM 10

int getrusage(int who, struct rusage *ru);
int getrlimit(int which, struct rlimit *rl);
int setrlimit(int which, const struct rlimit *rl);
// A priority of -1 is a valid result, so clear errno before the call and check it afterwards.
int getpriority(int which, int who);
int setpriority(int which, int who, int prio);
