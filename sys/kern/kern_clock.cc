// The clock interrupts' machine-independent half: hardclock (hz times a
// second: timecounter wind-up, ticks, the callout software interrupt),
// statclock (CPU-state charging, the scheduler's tick, the soft watchdog)
// and profclock, the start-up of the clocks and tvtohz.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/watchdog.h"
#include "vm/vm_map.h"
#include "i386/include/frame.h"
#include "i386/include/psl.h"

extern "C" {
int ticks;          // hardclock calls so far (wraps)
int stathz;         // 0: hardclock drives statistics too
int profhz;
int psratio;        // profhz / (stathz or hz)
int profprocs;      // processes with profiling on
long cp_time[CPUSTATES];
int wdog_countdown; // soft watchdog: statistics ticks left, 0 off

// The machine layer's clock start and profiling-rate switches.
void cpu_initclocks(void);
void cpu_startprofclock(void);
void cpu_stopprofclock(void);

// Facilities the clock feeds: the profilers are in the kernel but not in
// every host test program.
void thread_statclock(int user);
__attribute__((weak)) void addupc_intr(struct thread *td, uintptr_t pc, u_int ticks);
__attribute__((weak)) void kmprof_tick(uintptr_t pc);
}

struct clockinfo {
	int hz;
	int tick;
	int spare;
	int stathz;
	int profhz;
};
static_assert(sizeof(struct clockinfo) == 20);

// The interrupted context was user mode (or vm86).
static inline bool clkf_usermode(const struct trapframe *frame)
{
	return frame != nullptr &&
	       ((frame->tf_cs & TF_RPL_MASK) == TF_RPL_MASK ||
		(frame->tf_eflags & PSL_VM) != 0);
}

static void initclocks(void *dummy __unused)
{
	cpu_initclocks();
	// Without a separate profiling clock, profile at the statistics rate.
	if (profhz == 0)
		profhz = stathz ? stathz : hz;
	psratio = profhz / (stathz ? stathz : hz);
}
SYSINIT(clocks, SI_SUB_CLOCKS, SI_ORDER_FIRST, initclocks, nullptr);

static inline bool itimer_set(const struct itimerval *itp)
{
	return itp->it_value.tv_sec != 0 || itp->it_value.tv_usec != 0;
}

// The per-process virtual and profiling timers; the signals go out on the
// way back to user mode. A process using scheduler activations keeps its
// own.
extern "C" void hardclock_process(struct trapframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	if (p == nullptr)
		return;
	mtx_lock_spin(&sched_lock);
	if ((p->p_flag & P_SA) == 0 && p->p_stats != nullptr) {
		struct pstats *pstats = p->p_stats;
		if (clkf_usermode(frame) && itimer_set(&pstats->p_timer[ITIMER_VIRTUAL]) &&
		    itimerdecr(&pstats->p_timer[ITIMER_VIRTUAL], tick) == 0) {
			p->p_sflag |= PS_ALRMPEND;
			td->td_flags |= TDF_ASTPENDING;
		}
		if (itimer_set(&pstats->p_timer[ITIMER_PROF]) &&
		    itimerdecr(&pstats->p_timer[ITIMER_PROF], tick) == 0) {
			p->p_sflag |= PS_PROFPEND;
			td->td_flags |= TDF_ASTPENDING;
		}
	}
	mtx_unlock_spin(&sched_lock);
}

extern "C" void hardclock(struct trapframe *frame)
{
	int need_softclock = 0;

	hardclock_process(frame);
	tc_ticktock();
	if (stathz == 0) {
		profclock(frame);
		statclock(frame);
	}

	// An idle wheel costs no software interrupt: softticks follows.
	mtx_lock_spin(&callout_lock);
	ticks++;
	if (!TAILQ_EMPTY(&callwheel[ticks & callwheelmask]))
		need_softclock = 1;
	else if (softticks + 1 == ticks)
		++softticks;
	mtx_unlock_spin(&callout_lock);
	if (need_softclock && softclock_ih != nullptr)
		swi_sched(softclock_ih, 0);
}

extern "C" int tvtohz(struct timeval *tv)
{
	unsigned long ticks_l;
	long sec, usec;

	sec = tv->tv_sec;
	usec = tv->tv_usec;
	if (usec < 0) {
		sec--;
		usec += 1000000;
	}
	if (sec < 0) {
		ticks_l = 1;
	} else if (sec <= 2147) {
		// sec x 1000000 still fits in 32 bits.
		ticks_l = ((unsigned long)sec * 1000000 + (unsigned long)usec +
			   (unsigned long)tick - 1) / (unsigned long)tick + 1;
	} else if (sec <= 2147483647L / hz) {
		ticks_l = (unsigned long)sec * (unsigned long)hz +
			  ((unsigned long)usec + (unsigned long)tick - 1) /
			      (unsigned long)tick + 1;
	} else {
		ticks_l = 2147483647;
	}
	if (ticks_l > 2147483647)
		ticks_l = 2147483647;
	return (int)ticks_l;
}

extern "C" void startprofclock(struct proc *p)
{
	if (p->p_flag & P_STOPPROF)
		return;
	if ((p->p_flag & P_PROFIL) == 0) {
		mtx_lock_spin(&sched_lock);
		p->p_flag |= P_PROFIL;
		if (++profprocs == 1)
			cpu_startprofclock();
		mtx_unlock_spin(&sched_lock);
	}
}

// The caller holds the process lock; a thread still being charged a
// profiling tick is waited for before the switch goes off.
extern "C" void stopprofclock(struct proc *p)
{
	if ((p->p_flag & P_PROFIL) == 0)
		return;
	if (p->p_profthreads != 0) {
		p->p_flag |= P_STOPPROF;
		while (p->p_profthreads != 0)
			msleep(&p->p_profthreads, &p->p_mtx, 104, "stopprof", 0);
		p->p_flag &= ~P_STOPPROF;
	}
	if (p->p_flag & P_PROFIL) {
		mtx_lock_spin(&sched_lock);
		p->p_flag &= ~P_PROFIL;
		if (--profprocs == 0)
			cpu_stopprofclock();
		mtx_unlock_spin(&sched_lock);
	}
}

// A reason is appended only when it fits; it is counted either way.
static void wdog_msg_add(struct watchdog_msg *msg, const char *reason)
{
	size_t len = strlen(reason);

	if (msg->wd_len + len <= sizeof(msg->wd_msg) - 1) {
		memcpy(msg->wd_msg + msg->wd_len, reason, len);
		msg->wd_len += len;
		msg->wd_msg[msg->wd_len] = '\0';
	}
	msg->wd_count++;
}

static void wdog_fire(void)
{
	static struct watchdog_msg msg;
	const char *reason = "Loss of soft watchdog";

	printf("WATCHDOG_TIMER : %s\n", reason);
	bzero(&msg, sizeof(msg));
	wdog_msg_add(&msg, reason);
	EVENTHANDLER_INVOKE(watchdog_panic_event, &msg);
	panic("%s", msg.wd_msg);
}

static inline void charge(int state)
{
	cp_time[state]++;
	PCPU_GET(cp_time)[state]++;
}

extern "C" void statclock(struct trapframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	bool sa = p != nullptr && (p->p_flag & P_SA);

	mtx_lock_spin(&sched_lock);
	if (clkf_usermode(frame)) {
		if (sa)
			thread_statclock(1);
		p->p_uticks++;
		charge(p->p_nice > 0 ? CP_NICE : CP_USER);
	} else if ((td->td_pflags & TDP_ITHREAD) || td->td_intr_nesting_level >= 2) {
		if (p != nullptr)
			p->p_iticks++;
		charge(CP_INTR);
	} else {
		if (sa)
			thread_statclock(0);
		td->td_sticks++;
		if (p != nullptr)
			p->p_sticks++;
		charge(td == PCPU_GET(idlethread) ? CP_IDLE : CP_SYS);
	}

	if (wdog_countdown != 0 && --wdog_countdown == 0)
		wdog_fire();

	sched_clock(td);

	// Kilobytes of 4-kilobyte pages.
	struct vmspace *vm = p != nullptr ? p->p_vmspace : nullptr;
	if (vm != nullptr && p->p_stats != nullptr) {
		struct pstats *ps = p->p_stats;
		ps->p_ru.ru_ixrss += vm->text * 4;
		ps->p_ru.ru_idrss += vm->data * 4;
		ps->p_ru.ru_isrss += vm->stack * 4;
		long rss = vmspace_resident_count(vm) * 4;
		if (ps->p_ru.ru_maxrss < rss)
			ps->p_ru.ru_maxrss = rss;
	}
	mtx_unlock_spin(&sched_lock);
}

// User-mode samples go to the process's profiling buffer, kernel samples
// to the kernel profiler's histogram.
extern "C" void profclock(struct trapframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	if (clkf_usermode(frame)) {
		if (p != nullptr && (p->p_flag & P_PROFIL) && addupc_intr != nullptr)
			addupc_intr(td, (uintptr_t)frame->tf_eip, 1);
	} else if (frame != nullptr && kmprof_tick != nullptr) {
		kmprof_tick((uintptr_t)frame->tf_eip);
	}
}

static int sysctl_kern_clockrate(SYSCTL_HANDLER_ARGS)
{
	struct clockinfo clkinfo;

	clkinfo.hz = hz;
	clkinfo.tick = tick;
	clkinfo.spare = 0;
	clkinfo.profhz = profhz;
	clkinfo.stathz = stathz ? stathz : hz;
	return sysctl_handle_opaque(oidp, &clkinfo, sizeof(clkinfo), req);
}
SYSCTL_PROC(_kern, OID_AUTO, clockrate, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_clockrate, "S,clockinfo",
	    "Rate and period of various kernel clocks");

static int sysctl_kern_cp_time(SYSCTL_HANDLER_ARGS)
{
	return SYSCTL_OUT(req, cp_time, sizeof(cp_time));
}
SYSCTL_PROC(_kern, OID_AUTO, cp_time, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_cp_time, "LU", "CPU time statistics");

static int sysctl_kern_pcpu_time(SYSCTL_HANDLER_ARGS)
{
	static const long zero[CPUSTATES] = {};
	int error = 0;

	for (u_int id = 0; id < MAXCPU && error == 0; id++) {
		struct pcpu *pc = pcpu_find(id);
		error = SYSCTL_OUT(req, pc != nullptr ? pc->pc_cp_time : zero,
				   sizeof(zero));
	}
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, pcpu_time, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_pcpu_time, "LU", "Per-CPU time statistics");
