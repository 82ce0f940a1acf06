#pragma once
// The POSIX.1b option table, and the facilities this one-processor system
// leaves out (processor sets, real-time scheduling, audit, performance
// counters): their calls and queries answer as absent.

#include "sys/types.h"

// Option numbers (the p1003_1b sysctl nodes carry the same numbers).
#define CTL_P1003_1B_ASYNCHRONOUS_IO 1
#define CTL_P1003_1B_MAPPED_FILES 2
#define CTL_P1003_1B_MEMLOCK 3
#define CTL_P1003_1B_MEMLOCK_RANGE 4
#define CTL_P1003_1B_MEMORY_PROTECTION 5
#define CTL_P1003_1B_MESSAGE_PASSING 6
#define CTL_P1003_1B_PRIORITIZED_IO 7
#define CTL_P1003_1B_PRIORITY_SCHEDULING 8
#define CTL_P1003_1B_REALTIME_SIGNALS 9
#define CTL_P1003_1B_SEMAPHORES 10
#define CTL_P1003_1B_FSYNC 11
#define CTL_P1003_1B_SHARED_MEMORY_OBJECTS 12
#define CTL_P1003_1B_SYNCHRONIZED_IO 13
#define CTL_P1003_1B_TIMERS 14
#define CTL_P1003_1B_AIO_LISTIO_MAX 15
#define CTL_P1003_1B_AIO_MAX 16
#define CTL_P1003_1B_AIO_PRIO_DELTA_MAX 17
#define CTL_P1003_1B_DELAYTIMER_MAX 18
#define CTL_P1003_1B_MQ_OPEN_MAX 19
#define CTL_P1003_1B_PAGESIZE 20
#define CTL_P1003_1B_RTSIG_MAX 21
#define CTL_P1003_1B_SEM_NSEMS_MAX 22
#define CTL_P1003_1B_SEM_VALUE_MAX 23
#define CTL_P1003_1B_SIGQUEUE_MAX 24
#define CTL_P1003_1B_TIMER_MAX 25
#define CTL_P1003_1B_MAXID 26

// The host tests link against the C library, whose calls of these names
// stay its own.
#ifdef HOST_TEST
#define sched_setparam k_sched_setparam
#define sched_getparam k_sched_getparam
#define sched_setscheduler k_sched_setscheduler
#define sched_getscheduler k_sched_getscheduler
#define sched_yield k_sched_yield
#define sched_get_priority_max k_sched_get_priority_max
#define sched_get_priority_min k_sched_get_priority_min
#define sched_rr_get_interval k_sched_rr_get_interval
#endif

struct thread;
struct sx;
__BEGIN_DECLS
extern int facility[CTL_P1003_1B_MAXID - 1];
extern int facility_initialized[CTL_P1003_1B_MAXID - 1];
void p31b_setcfg(int num, int value);
int p31b_getcfg(int num);
int p31b_iscfg(int num);
int sched_attach(void);
// Logs the call of an absent facility and answers ENOSYS.
int syscall_not_present(struct thread *td, const char *s);

extern struct sx pmc_sx;
int pmc_cpu_is_active(int cpu);
int pmc_cpu_is_disabled(int cpu);
int pmc_cpu_is_present(int cpu);
int pmc_cpu_is_primary(int cpu);
int pmc_cpu_max(void);

int sched_setparam(struct thread *td, void *uap);
int sched_getparam(struct thread *td, void *uap);
int sched_setscheduler(struct thread *td, void *uap);
int sched_getscheduler(struct thread *td, void *uap);
int sched_yield(struct thread *td, void *uap);
int sched_get_priority_max(struct thread *td, void *uap);
int sched_get_priority_min(struct thread *td, void *uap);
int sched_rr_get_interval(struct thread *td, void *uap);
int cpuset(struct thread *td, void *uap);
int cpuset_getid(struct thread *td, void *uap);
int cpuset_setid(struct thread *td, void *uap);
int cpuset_getaffinity(struct thread *td, void *uap);
int cpuset_setaffinity(struct thread *td, void *uap);
__END_DECLS
