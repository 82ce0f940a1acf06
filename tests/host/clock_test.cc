// The clock interrupts' machine-independent half: tvtohz, the tick side
// of the callout wheel, the wheel's sizing and the soft watchdog.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "fake_clock.h"
#include "fake_threads.h"
#include "fakes.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/watchdog.h"
#include "i386/include/frame.h"
#include "vm/vm_map.h"

namespace {

class Clock : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		saved_tick = tick;
		saved_stathz = stathz;
		hz = 100;
		tick = 10000;
		stathz = 128;
		wdog_countdown = 0;
		fake::swi_scheduled = 0;
		// The "clock" software interrupt as start-up registers it.
		saved_ih = softclock_ih;
		softclock_ih = &softclock_ih;
	}
	void TearDown() override
	{
		tick = saved_tick;
		stathz = saved_stathz;
		wdog_countdown = 0;
		softclock_ih = saved_ih;
	}
	int saved_tick = 0, saved_stathz = 0;
	void *saved_ih = nullptr;
};

TEST_F(Clock, TvtohzRoundsUpAndAddsOne)
{
	struct Case {
		int hz;
		long sec, usec;
		int want;
	};
	const Case cases[] = {
	    {100, 0, 0, 1},
	    {100, 0, 1, 2},
	    {100, 0, 10000, 2},
	    {100, 0, 10001, 3},
	    {100, 1, 500000, 151},
	    {100, -1, 0, 1},
	    {100, 0, -1, 1},           // borrows a second: still negative
	    {100, 1, -500000, 51},     // 0.5 s after the borrow
	    {100, 2147, 999999, 214801},
	    {100, 2148, 0, 214801},    // the second formula
	    {100, 2148, 1, 214802},
	    {100, 21474836, 999999, INT_MAX}, // sum overflows: clamped
	    {100, 21474837, 0, INT_MAX},      // beyond sec x hz
	    {100, LONG_MAX, 0, INT_MAX},
	    {1000, 0, 1, 2},
	    {1000, 3000, 0, 3000001},
	    {1000, 2000, 0, 2000001},      // the microsecond product, exactly
	    {100, 1, -9999, 101},          // 0.990001 s after the borrow: rounded up
	    {100, 21474836, 0, 2147483601}, // sec x hz still fits
	    {100, 21474836, 470000, INT_MAX}, // one past INT_MAX: clamped
	    // A tick that does not divide a second: the two formulas differ,
	    // so each boundary shows which one ran.
	    {1024, 2147, 0, 2199797},      // (2147000000 + 975) / 976 + 1
	    {1024, 2148, 0, 2199553},      // 2148 x 1024 + 0 + 1
	};
	for (const Case &c : cases) {
		hz = c.hz;
		tick = 1000000 / c.hz;
		struct timeval tv;
		tv.tv_sec = c.sec;
		tv.tv_usec = c.usec;
		EXPECT_EQ(tvtohz(&tv), c.want) << c.hz << " Hz, {" << c.sec << ", " << c.usec << "}";
	}
}

TEST_F(Clock, WheelSizeIsThePowerOfTwoCoveringTheTable)
{
	struct Case {
		int ncallout, size, bits;
	};
	const Case cases[] = {{0, 1, 0},       {1, 1, 0},       {2, 2, 1},
			      {3, 4, 2},       {1000, 1024, 10}, {1024, 1024, 10},
			      {1025, 2048, 11}};
	int saved = ncallout;
	for (const Case &c : cases) {
		ncallout = c.ncallout;
		caddr_t end = kern_timeout_callwheel_alloc(nullptr);
		EXPECT_EQ(callwheelsize, c.size) << c.ncallout;
		EXPECT_EQ(callwheelbits, c.bits) << c.ncallout;
		EXPECT_EQ(callwheelmask, c.size - 1) << c.ncallout;
		// The table, then the bucket heads right behind it.
		EXPECT_EQ((uintptr_t)callwheel, (uintptr_t)c.ncallout * sizeof(struct callout));
		EXPECT_EQ((uintptr_t)end, (uintptr_t)c.ncallout * sizeof(struct callout) +
					      (uintptr_t)c.size * sizeof(struct callout_tailq));
	}
	ncallout = saved;
	fake::locks_reset(); // a real wheel again
	mtx_unlock(&Giant);
}

void nothing(void *) {}

TEST_F(Clock, IdleWheelCostsNoSoftwareInterrupt)
{
	for (int i = 0; i < 40; i++)
		hardclock(nullptr);
	EXPECT_EQ(ticks, 40);
	EXPECT_EQ(softticks, 40);
	EXPECT_EQ(fake::swi_scheduled, 0);

	// A callout 20 ticks out lands in the bucket of tick 60, which the
	// 16-bucket wheel also reaches at ticks 44 and 28: only its own lap
	// counts for the follow-up, but any tick on that bucket schedules.
	struct callout c;
	callout_init(&c, 1);
	callout_reset(&c, 20, nothing, nullptr);
	ASSERT_EQ(callwheelsize, 16);
	int scheduled_at = -1;
	for (int i = 0; i < 20; i++) {
		hardclock(nullptr);
		if (fake::swi_scheduled != 0 && scheduled_at < 0)
			scheduled_at = ticks;
	}
	EXPECT_EQ(scheduled_at, 44);   // same bucket, a lap early
	EXPECT_EQ(softticks, 43);      // stopped following there
	EXPECT_EQ(fake::swi_scheduled, 2); // ticks 44 and 60
	softclock(nullptr);
	EXPECT_EQ(softticks, ticks);
	EXPECT_FALSE(callout_pending(&c));
}

TEST_F(Clock, StatclockChargesTheInterruptedContext)
{
	long before[CPUSTATES];
	struct Case {
		int cs, eflags, pflags, nesting;
		bool idle;
		int state;
	};
	const Case cases[] = {
	    {0x1f, 0x202, 0, 0, false, CP_USER},        // user mode
	    {0x08, 0x20202, 0, 0, false, CP_USER},      // vm86
	    {0x20, 0x202, 0, 0, false, CP_SYS},
	    {0x20, 0x202, 0, 0, true, CP_IDLE},
	    {0x20, 0x202, TDP_ITHREAD, 0, true, CP_INTR}, // ithread beats idle
	    {0x20, 0x202, 0, 2, false, CP_INTR},
	    {0x20, 0x202, 0, 1, false, CP_SYS},         // the clock's own level
	};
	for (const Case &c : cases) {
		struct trapframe tf = {};
		tf.tf_cs = c.cs;
		tf.tf_eflags = c.eflags;
		thread0.td_pflags = c.pflags;
		thread0.td_intr_nesting_level = c.nesting;
		PCPU_SET(idlethread, c.idle ? &thread0 : nullptr);
		memcpy(before, cp_time, sizeof(before));
		long pcpu_before = PCPU_GET(cp_time)[c.state];
		struct proc *p = thread0.td_proc;
		uint64_t u = p->p_uticks, sy = p->p_sticks, in = p->p_iticks;
		uint64_t tsy = thread0.td_sticks;
		statclock(&tf);
		// The process's counter of the mode, and the thread's system one.
		bool user = c.state == CP_USER, intr = c.state == CP_INTR;
		EXPECT_EQ(p->p_uticks - u, user ? 1u : 0u) << "case state " << c.state;
		EXPECT_EQ(p->p_iticks - in, intr ? 1u : 0u) << "case state " << c.state;
		EXPECT_EQ(p->p_sticks - sy, !user && !intr ? 1u : 0u) << "case state " << c.state;
		EXPECT_EQ(thread0.td_sticks - tsy, !user && !intr ? 1u : 0u);
		for (int s = 0; s < CPUSTATES; s++)
			EXPECT_EQ(cp_time[s] - before[s], s == c.state ? 1 : 0)
			    << "case state " << c.state << " slot " << s;
		EXPECT_EQ(PCPU_GET(cp_time)[c.state] - pcpu_before, 1);
	}
	thread0.td_pflags = 0;
	thread0.td_intr_nesting_level = 0;
	PCPU_SET(idlethread, nullptr);

	// A niced process's user time is charged as nice.
	struct proc *p = thread0.td_proc;
	signed char nice0 = p->p_nice;
	struct trapframe tf = {};
	tf.tf_cs = 0x1f;
	tf.tf_eflags = 0x202;
	for (int nice : {5, 1, 0, -5}) {
		p->p_nice = (signed char)nice;
		memcpy(before, cp_time, sizeof(before));
		statclock(&tf);
		EXPECT_EQ(cp_time[CP_NICE] - before[CP_NICE], nice > 0 ? 1 : 0) << nice;
		EXPECT_EQ(cp_time[CP_USER] - before[CP_USER], nice > 0 ? 0 : 1) << nice;
	}
	p->p_nice = nice0;

	// A process using scheduler activations also tells its upcall code,
	// for user and system ticks but not interrupt ones.
	struct {
		int cs, pflags, nesting, user; // user: thread_statclock's argument, -1 none
	} sa_cases[] = {{0x1f, 0, 0, 1}, {0x20, 0, 0, 0}, {0x20, TDP_ITHREAD, 0, -1},
			{0x20, 0, 2, -1}};
	for (bool sa : {true, false})
		for (const auto &c : sa_cases) {
			if (sa)
				p->p_flag |= P_SA;
			struct trapframe f = {};
			f.tf_cs = c.cs;
			f.tf_eflags = 0x202;
			thread0.td_pflags = c.pflags;
			thread0.td_intr_nesting_level = c.nesting;
			fake::kse_statclock_calls = 0;
			fake::kse_statclock_user = -1;
			statclock(&f);
			int want = sa ? c.user : -1;
			EXPECT_EQ(fake::kse_statclock_calls, want >= 0 ? 1 : 0) << sa << " " << c.cs;
			EXPECT_EQ(fake::kse_statclock_user, want) << sa << " " << c.cs;
			p->p_flag &= ~P_SA;
		}
	thread0.td_pflags = 0;
	thread0.td_intr_nesting_level = 0;
}

} // namespace

// The profilers, as the clock reaches them.
static int user_samples, kernel_samples;
static uintptr_t last_pc;
extern "C" void addupc_intr(struct thread *, uintptr_t pc, u_int n)
{
	user_samples += (int)n;
	last_pc = pc;
}
extern "C" void kmprof_tick(uintptr_t pc)
{
	kernel_samples++;
	last_pc = pc;
}

namespace {

TEST_F(Clock, HardclockDrivesStatisticsWithoutAStatClock)
{
	stathz = 0;
	int calls = fake::sched_clock_calls;
	hardclock(nullptr);
	hardclock(nullptr);
	EXPECT_EQ(fake::sched_clock_calls - calls, 2);
	stathz = 128;
	hardclock(nullptr);
	EXPECT_EQ(fake::sched_clock_calls - calls, 2);

	// The profiling samples too: a profiled process's user program
	// counter, the kernel's.
	struct proc *p = thread0.td_proc;
	p->p_flag |= P_PROFIL;
	struct trapframe user = {}, kern = {};
	user.tf_cs = 0x1f;
	user.tf_eip = 0x8048123;
	kern.tf_cs = 0x08;
	kern.tf_eip = (int)0xc0101234;
	user_samples = kernel_samples = 0;
	stathz = 0;
	hardclock(&user);
	EXPECT_EQ(user_samples, 1);
	EXPECT_EQ(last_pc, 0x8048123u);
	hardclock(&kern);
	EXPECT_EQ(kernel_samples, 1);
	EXPECT_EQ(last_pc, 0xc0101234u);
	// With a statistics clock of its own, hardclock takes no sample.
	stathz = 128;
	hardclock(&user);
	hardclock(&kern);
	EXPECT_EQ(user_samples, 1);
	EXPECT_EQ(kernel_samples, 1);
	// A process that does not profile gives no user sample.
	p->p_flag &= ~P_PROFIL;
	profclock(&user);
	EXPECT_EQ(user_samples, 1);
}

TEST_F(Clock, ItimerdecrCarriesTheExcessIntoTheNextPeriod)
{
	struct Case {
		long vs, vus, is, ius; // value, interval
		int usec;
		int ret;
		long ws, wus;          // value after
	};
	const Case cases[] = {
	    {0, 25000, 0, 0, 10000, 1, 0, 15000},
	    {1, 5000, 0, 0, 10000, 1, 0, 995000},         // borrows a second
	    {0, 10000, 0, 0, 10000, 0, 0, 0},             // exactly spent, one shot
	    {0, 4000, 0, 0, 10000, 0, 0, 0},              // overshoot, one shot
	    {0, 4000, 0, 50000, 10000, 0, 0, 44000},      // excess 6000 carried
	    {0, 10000, 2, 0, 10000, 0, 2, 0},             // reloaded whole
	    {0, 4000, 1, 0, 10000, 0, 0, 994000},         // reload borrows
	};
	for (const Case &c : cases) {
		struct itimerval it = {};
		it.it_value.tv_sec = c.vs;
		it.it_value.tv_usec = c.vus;
		it.it_interval.tv_sec = c.is;
		it.it_interval.tv_usec = c.ius;
		EXPECT_EQ(itimerdecr(&it, c.usec), c.ret) << c.vs << "." << c.vus;
		EXPECT_EQ(it.it_value.tv_sec, c.ws) << c.vs << "." << c.vus;
		EXPECT_EQ(it.it_value.tv_usec, c.wus) << c.vs << "." << c.vus;
	}
}

// The virtual timer runs only on user-mode ticks, the profiling timer on
// every tick; each expiry owes its signal and asks for the AST.
TEST_F(Clock, HardclockCountsTheIntervalTimers)
{
	struct proc *p = thread0.td_proc;
	struct pstats stats = {}, *saved = p->p_stats;
	p->p_stats = &stats;
	struct itimerval *vt = &p->p_stats->p_timer[ITIMER_VIRTUAL];
	struct itimerval *pt = &p->p_stats->p_timer[ITIMER_PROF];
	*vt = {};
	*pt = {};
	vt->it_value.tv_usec = 15000;
	pt->it_value.tv_usec = 25000;
	p->p_sflag &= ~(PS_ALRMPEND | PS_PROFPEND);
	thread0.td_flags &= ~TDF_ASTPENDING;
	struct trapframe kern = {}, user = {};
	kern.tf_cs = 0x20;
	user.tf_cs = 0x1f;

	hardclock(&kern);
	EXPECT_EQ(vt->it_value.tv_usec, 15000);
	EXPECT_EQ(pt->it_value.tv_usec, 15000);
	hardclock(&user);
	EXPECT_EQ(vt->it_value.tv_usec, 5000);
	EXPECT_EQ(pt->it_value.tv_usec, 5000);
	EXPECT_EQ(thread0.td_flags & TDF_ASTPENDING, 0);
	hardclock(&kern);
	EXPECT_EQ(p->p_sflag & (PS_ALRMPEND | PS_PROFPEND), PS_PROFPEND);
	EXPECT_NE(thread0.td_flags & TDF_ASTPENDING, 0);
	hardclock(&user);
	EXPECT_NE(p->p_sflag & PS_ALRMPEND, 0);
	EXPECT_EQ(vt->it_value.tv_usec, 0);
	p->p_sflag &= ~(PS_ALRMPEND | PS_PROFPEND);
	thread0.td_flags &= ~TDF_ASTPENDING;
	hardclock(&user); // both off now: nothing more
	EXPECT_EQ(vt->it_value.tv_sec | vt->it_value.tv_usec, 0);
	EXPECT_EQ(pt->it_value.tv_sec | pt->it_value.tv_usec, 0);
	EXPECT_EQ(p->p_sflag & (PS_ALRMPEND | PS_PROFPEND), 0);
	EXPECT_EQ(thread0.td_flags & TDF_ASTPENDING, 0);

	// A timer of whole seconds is running too.
	vt->it_value.tv_sec = 1;
	pt->it_value.tv_sec = 2;
	hardclock(&user);
	EXPECT_EQ(vt->it_value.tv_sec, 0);
	EXPECT_EQ(vt->it_value.tv_usec, 990000);
	EXPECT_EQ(pt->it_value.tv_sec, 1);
	EXPECT_EQ(pt->it_value.tv_usec, 990000);
	*vt = {};
	*pt = {};

	// A process using scheduler activations keeps its own timers.
	p->p_flag |= P_SA;
	pt->it_value.tv_usec = 5000;
	hardclock(&user);
	EXPECT_EQ(pt->it_value.tv_usec, 5000);
	p->p_flag &= ~P_SA;
	p->p_sflag &= ~(PS_ALRMPEND | PS_PROFPEND);
	thread0.td_flags &= ~TDF_ASTPENDING;
	p->p_stats = saved;
}

TEST_F(Clock, ProfilingSwitchCountsEachProcessOnce)
{
	struct proc *p = thread0.td_proc;
	int procs = profprocs, switches = fake::profclock_switches;
	startprofclock(p);
	startprofclock(p);
	EXPECT_EQ(profprocs - procs, 1);
	EXPECT_EQ(fake::profclock_switches - switches, procs == 0 ? 1 : 0);
	EXPECT_NE(p->p_flag & P_PROFIL, 0);
	stopprofclock(p);
	stopprofclock(p);
	EXPECT_EQ(profprocs, procs);
	EXPECT_EQ(fake::profclock_switches, switches);
	EXPECT_EQ(p->p_flag & (P_PROFIL | P_STOPPROF), 0);
	// A process being switched off is not switched on meanwhile.
	p->p_flag |= P_STOPPROF;
	startprofclock(p);
	EXPECT_EQ(profprocs, procs);
	p->p_flag &= ~P_STOPPROF;
}

std::string reasons;
void add_reason(void *arg, struct watchdog_msg *msg)
{
	const char *r = (const char *)arg;
	size_t len = strlen(r);
	if (msg->wd_len + len <= 255) {
		memcpy(msg->wd_msg + msg->wd_len, r, len + 1);
		msg->wd_len += len;
	}
	msg->wd_count++;
	reasons += std::to_string(msg->wd_count);
}

TEST_F(Clock, SoftWatchdogFiresOnItsLastTickWithEveryReason)
{
	eventhandler_init(nullptr);
	eventhandler_tag tag = EVENTHANDLER_REGISTER(watchdog_panic_event, add_reason,
						     (void *)" MBUFS", 0);
	struct trapframe tf = {};
	tf.tf_cs = 0x20;
	wdog_countdown = 0;
	statclock(&tf); // 0 is off
	wdog_countdown = 3;
	statclock(&tf);
	statclock(&tf);
	EXPECT_EQ(wdog_countdown, 1);
	// Each firing builds its message afresh.
	for (int round = 0; round < 2; round++) {
		wdog_countdown = 1;
		reasons.clear();
		fake::console.clear();
		try {
			statclock(&tf);
			ADD_FAILURE() << "no panic";
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), "Loss of soft watchdog MBUFS") << round;
		}
		EXPECT_EQ(reasons, "2") << round; // the watchdog's own reason counted
		EXPECT_NE(fake::console.find("WATCHDOG_TIMER : Loss of soft watchdog\n"),
			  std::string::npos);
		// The panic left sched_lock held.
		fake::locks_reset();
		mtx_unlock(&Giant);
	}
	EVENTHANDLER_DEREGISTER(watchdog_panic_event, tag);
}

// Every statistics tick adds the address space's sizes, in kilobytes, to
// the process's integrals; the largest resident size only grows.
TEST_F(Clock, StatclockSumsTheResourceUsageIntegrals)
{
	static struct vmspace vm;
	struct pstats ps = {};
	struct proc *p = thread0.td_proc;
	ASSERT_NE(p, nullptr);
	struct vmspace *vm_was = p->p_vmspace;
	struct pstats *ps_was = p->p_stats;
	memset(&vm, 0, sizeof(vm));
	vm.text = 3;
	vm.data = 5;
	vm.stack = 2;
	vm.pmap.pm_stats.resident_count = 6;
	vm.extra_resident = 1;
	p->p_vmspace = &vm;
	p->p_stats = &ps;
	struct trapframe tf = {};
	tf.tf_cs = 0x08;
	statclock(&tf);
	statclock(&tf);
	vm.pmap.pm_stats.resident_count = 2;
	statclock(&tf);
	// Without an address space (a kernel process) nothing is summed.
	p->p_vmspace = nullptr;
	statclock(&tf);
	p->p_vmspace = vm_was;
	p->p_stats = ps_was;
	EXPECT_EQ(ps.p_ru.ru_ixrss, 3 * 3 * 4);
	EXPECT_EQ(ps.p_ru.ru_idrss, 3 * 5 * 4);
	EXPECT_EQ(ps.p_ru.ru_isrss, 3 * 2 * 4);
	EXPECT_EQ(ps.p_ru.ru_maxrss, 7 * 4);
}

} // namespace

