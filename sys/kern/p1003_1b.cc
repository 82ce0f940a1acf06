// The POSIX.1b option table and its p1003_1b sysctl nodes, and the
// real-time scheduling and processor-set calls, which this system does
// not have: each logs who tried and answers ENOSYS.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/posix4.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/pmap_consts.h"

// Keeps one integer and one "has been set" mark for each POSIX.1b option, and publishes the
// integers as read-only sysctl nodes. Start-up code and other subsystems fill the table through
// p31b_setcfg; the nodes point straight into it, so a later change shows at the next read. Two
// start-up hooks in the same subsystem stage write the defaults, the second one late enough to
// respect limits set in between. Separately, a set of system call handlers that all end in
// syscall_not_present is entered into the system call table at boot.
MALLOC_DEFINE(M_P31B, "p1003.1b", "posix real-time extensions");

extern "C" {
// Option numbers start at 1, so option num lives at index num - 1 in both arrays.
int facility[CTL_P1003_1B_MAXID - 1];
// Tells an option set to 0 from one never set; facility reads 0 in both cases.
int facility_initialized[CTL_P1003_1B_MAXID - 1];
// The asynchronous-I/O version, when that subsystem is linked in.
extern int async_io_version __attribute__((weak));

void p31b_setcfg(int num, int value)
{
	// A number outside the table is ignored without an error, and the getters below answer 0 for
	// it.
	if (num >= 1 && num < CTL_P1003_1B_MAXID) {
		facility[num - 1] = value;
		facility_initialized[num - 1] = 1;
	}
}

int p31b_getcfg(int num)
{
	if (num >= 1 && num < CTL_P1003_1B_MAXID)
		return facility[num - 1];
	return 0;
}

int p31b_iscfg(int num)
{
	if (num >= 1 && num < CTL_P1003_1B_MAXID)
		return facility_initialized[num - 1];
	return 0;
}

int sched_attach(void)
{
	return 0;
}

int syscall_not_present(struct thread *td, const char *s)
{
	struct proc *p = td->td_proc;
	// The process may be missing, in which case the log shows "?" and -1 instead of following a
	// null pointer.
	kern_log(LOG_ERR, "cmd %s pid %d tried to use non-present %s\n",
		 p != nullptr ? p->p_comm : "?", p != nullptr ? (int)p->p_pid : -1, s);
	return ENOSYS;
}

// The stringized name goes into the log line, so the function name and the text cannot drift
// apart. The arguments in uap are never looked at, so bad ones still give ENOSYS.
#define NOT_PRESENT(name)                                                      \
	int name(struct thread *td, void *uap __unused)                        \
	{                                                                      \
		return syscall_not_present(td, #name);                         \
	}
NOT_PRESENT(sched_setparam)
NOT_PRESENT(sched_getparam)
NOT_PRESENT(sched_setscheduler)
NOT_PRESENT(sched_getscheduler)
NOT_PRESENT(sched_yield)
NOT_PRESENT(sched_get_priority_max)
NOT_PRESENT(sched_get_priority_min)
NOT_PRESENT(sched_rr_get_interval)
NOT_PRESENT(cpuset)
NOT_PRESENT(cpuset_getid)
NOT_PRESENT(cpuset_setid)
NOT_PRESENT(cpuset_getaffinity)
NOT_PRESENT(cpuset_setaffinity)
#undef NOT_PRESENT
} // extern "C"

// Runs first in its stage, so the page size is already there for whatever follows in that stage.
static void p31binit(void *dummy __unused)
{
	p31b_setcfg(CTL_P1003_1B_PAGESIZE, PAGE_SIZE);
}
SYSINIT(p31b, SI_SUB_P1003_1B, SI_ORDER_FIRST, p31binit, nullptr);

// Runs with SI_ORDER_ANY, after the ordered hooks of the same stage, which lets the loop below see
// what they have set.
static void p31b_set_standard(void *dummy __unused)
{
	p31b_setcfg(CTL_P1003_1B_MAPPED_FILES, 1);
	p31b_setcfg(CTL_P1003_1B_SHARED_MEMORY_OBJECTS, 1);
	p31b_setcfg(CTL_P1003_1B_PAGESIZE, PAGE_SIZE);
	static const int aio_limits[] = {CTL_P1003_1B_AIO_LISTIO_MAX, CTL_P1003_1B_AIO_MAX,
					 CTL_P1003_1B_AIO_PRIO_DELTA_MAX};
	// A limit that has been set is kept, even if it was set to 0; only an untouched one becomes
	// -1. Testing the value instead of the mark would confuse the two.
	for (int num : aio_limits)
		if (!p31b_iscfg(num))
			p31b_setcfg(num, -1);
}
SYSINIT(p31b_set_standard, SI_SUB_P1003_1B, SI_ORDER_ANY, p31b_set_standard, nullptr);

static int sysctl_asynchronous_io(SYSCTL_HANDLER_ARGS)
{
	// The symbol is weak, so its address is null when nothing defines it, and the address has to
	// be tested before the value is read. This node therefore does not use the facility table.
	int v = &async_io_version != nullptr ? async_io_version : 0;
	return SYSCTL_OUT(req, &v, sizeof(v));
}
SYSCTL_PROC(_p1003_1b, CTL_P1003_1B_ASYNCHRONOUS_IO, asynchronous_io,
	    CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_asynchronous_io, "I", "");

// Passes the address of the slot, not its value, with the same shift by one as p31b_setcfg.
#define P1B_SYSCTL(num, name)                                                  \
	SYSCTL_INT(_p1003_1b, num, name, CTLFLAG_RD, &facility[(num) - 1], 0, "")
P1B_SYSCTL(CTL_P1003_1B_MAPPED_FILES, mapped_files);
P1B_SYSCTL(CTL_P1003_1B_MEMLOCK, memlock);
P1B_SYSCTL(CTL_P1003_1B_MEMLOCK_RANGE, memlock_range);
P1B_SYSCTL(CTL_P1003_1B_MEMORY_PROTECTION, memory_protection);
P1B_SYSCTL(CTL_P1003_1B_MESSAGE_PASSING, message_passing);
P1B_SYSCTL(CTL_P1003_1B_PRIORITIZED_IO, prioritized_io);
P1B_SYSCTL(CTL_P1003_1B_PRIORITY_SCHEDULING, priority_scheduling);
P1B_SYSCTL(CTL_P1003_1B_REALTIME_SIGNALS, realtime_signals);
P1B_SYSCTL(CTL_P1003_1B_SEMAPHORES, semaphores);
P1B_SYSCTL(CTL_P1003_1B_FSYNC, fsync);
P1B_SYSCTL(CTL_P1003_1B_SHARED_MEMORY_OBJECTS, shared_memory_objects);
P1B_SYSCTL(CTL_P1003_1B_SYNCHRONIZED_IO, synchronized_io);
P1B_SYSCTL(CTL_P1003_1B_TIMERS, timers);
P1B_SYSCTL(CTL_P1003_1B_AIO_LISTIO_MAX, aio_listio_max);
P1B_SYSCTL(CTL_P1003_1B_AIO_MAX, aio_max);
P1B_SYSCTL(CTL_P1003_1B_AIO_PRIO_DELTA_MAX, aio_prio_delta_max);
P1B_SYSCTL(CTL_P1003_1B_DELAYTIMER_MAX, delaytimer_max);
P1B_SYSCTL(CTL_P1003_1B_MQ_OPEN_MAX, mq_open_max);
P1B_SYSCTL(CTL_P1003_1B_PAGESIZE, pagesize);
P1B_SYSCTL(CTL_P1003_1B_RTSIG_MAX, rtsig_max);
P1B_SYSCTL(CTL_P1003_1B_SEM_NSEMS_MAX, sem_nsems_max);
P1B_SYSCTL(CTL_P1003_1B_SEM_VALUE_MAX, sem_value_max);
P1B_SYSCTL(CTL_P1003_1B_SIGQUEUE_MAX, sigqueue_max);
P1B_SYSCTL(CTL_P1003_1B_TIMER_MAX, timer_max);

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
// Each entry combines the SYF_MPSAFE flag with the argument count in the low bits, then names the
// handler. A count has to match what the caller passes, although these handlers ignore the
// arguments. The block is left out under HOST_TEST, where the handlers can still be called
// directly.
static void p1003_1b_sysent(void *dummy __unused)
{
	sysent[SYS_sched_setparam] = {SYF_MPSAFE | 2, sched_setparam, 0, 0, 0, 0};
	sysent[SYS_sched_getparam] = {SYF_MPSAFE | 2, sched_getparam, 0, 0, 0, 0};
	sysent[SYS_sched_setscheduler] = {SYF_MPSAFE | 3, sched_setscheduler, 0, 0, 0, 0};
	sysent[SYS_sched_getscheduler] = {SYF_MPSAFE | 1, sched_getscheduler, 0, 0, 0, 0};
	sysent[SYS_sched_yield] = {SYF_MPSAFE | 0, sched_yield, 0, 0, 0, 0};
	sysent[SYS_sched_get_priority_max] = {SYF_MPSAFE | 1, sched_get_priority_max, 0, 0, 0, 0};
	sysent[SYS_sched_get_priority_min] = {SYF_MPSAFE | 1, sched_get_priority_min, 0, 0, 0, 0};
	sysent[SYS_sched_rr_get_interval] = {SYF_MPSAFE | 2, sched_rr_get_interval, 0, 0, 0, 0};
	sysent[SYS_cpuset] = {SYF_MPSAFE | 1, cpuset, 0, 0, 0, 0};
	sysent[SYS_cpuset_setid] = {SYF_MPSAFE | 4, cpuset_setid, 0, 0, 0, 0};
	sysent[SYS_cpuset_getid] = {SYF_MPSAFE | 5, cpuset_getid, 0, 0, 0, 0};
	sysent[SYS_cpuset_getaffinity] = {SYF_MPSAFE | 6, cpuset_getaffinity, 0, 0, 0, 0};
	sysent[SYS_cpuset_setaffinity] = {SYF_MPSAFE | 6, cpuset_setaffinity, 0, 0, 0, 0};
}
SYSINIT(p1003_1b_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, p1003_1b_sysent, nullptr);
#endif
