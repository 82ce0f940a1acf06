// What the clock interrupts charge to the process they interrupt: the
// statistics ticks and the interval timers, seen from a kernel thread that
// spins with interrupts on while QEMU's i8254 and RTC tick.

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/sysctl.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "i386/include/atomic.h"
#include "i386/include/cpufunc.h"
#include "i386/include/psl.h"

namespace {

// Interrupts on and no preemption, so the clock interrupts land on this
// thread and nothing else runs in between.
struct Spinning {
	int cold_was = cold;
	int preempt_was = kern_sched_preemption;
	u_int eflags = read_eflags();
	Spinning()
	{
		cold = 0;
		kern_sched_preemption = 0;
		enable_intr();
	}
	~Spinning()
	{
		cold = cold_was;
		kern_sched_preemption = preempt_was;
		if (!(eflags & PSL_I))
			disable_intr();
	}
};

// Busy-waits until cond() holds or n hardclock ticks have passed; the
// result is cond() at the end.
template <class F> bool spin_ticks(int n, F cond)
{
	volatile int *t = &ticks;
	int end = *t + n;
	while (!cond() && *t - end < 0)
		cpu_spinwait();
	return cond();
}

bool clocks_ready()
{
	if (ktest_getenv("ktest.threads") != nullptr && stathz != 0)
		return true;
	ktest_skip("needs ktest.threads and a statistics clock");
	return false;
}

bool itimer_zero(const struct itimerval &it)
{
	return it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0;
}

} // namespace

// A spinning kernel thread is charged system ticks, on the thread and its
// process, never user or interrupt ticks.
KTEST(clock_statclock_charges_the_spinning_thread)
{
	if (!clocks_ready())
		return;
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	KT_REQUIRE(p != nullptr);
	uint64_t u0 = p->p_uticks, s0 = p->p_sticks, i0 = p->p_iticks;
	uint64_t ts0 = td->td_sticks;
	long sys0 = cp_time[CP_SYS];
	{
		Spinning s;
		// A tenth of a second: about stathz / 10 statistics ticks.
		spin_ticks(hz / 10 + 2, [] { return false; });
	}
	KT_CHECK(p->p_sticks - s0 >= 2);
	KT_CHECK(td->td_sticks - ts0 >= 2);
	KT_CHECK(cp_time[CP_SYS] - sys0 >= 2);
	KT_CHECK_EQ(p->p_uticks, u0);
	KT_CHECK_EQ(p->p_iticks, i0);
}

// In kernel mode hardclock counts down the profiling timer (which counts
// every tick) but not the virtual one (user time only). On expiry the
// profiling timer reloads from its interval and leaves the signal owed.
KTEST(clock_hardclock_counts_down_the_profiling_timer)
{
	if (!clocks_ready())
		return;
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	KT_REQUIRE(p != nullptr && p->p_stats != nullptr);
	struct itimerval *prof = &p->p_stats->p_timer[ITIMER_PROF];
	struct itimerval *virt = &p->p_stats->p_timer[ITIMER_VIRTUAL];
	struct itimerval prof_was = *prof, virt_was = *virt;
	const struct itimerval virt_set = {{0, 0}, {0, tick}};

	mtx_lock_spin(&sched_lock);
	p->p_sflag &= ~(PS_PROFPEND | PS_ALRMPEND);
	td->td_flags &= ~TDF_ASTPENDING;
	*prof = {{0, 50 * tick}, {0, 2 * tick}};
	*virt = virt_set;
	mtx_unlock_spin(&sched_lock);

	bool fired;
	{
		Spinning s;
		fired = spin_ticks(hz, [p] {
			return (*(volatile int *)&p->p_sflag & PS_PROFPEND) != 0;
		});
	}

	mtx_lock_spin(&sched_lock);
	int sflag = p->p_sflag, tdflags = td->td_flags;
	struct itimerval prof_now = *prof, virt_now = *virt;
	// Nothing may deliver these to a kernel thread: put it all back.
	p->p_sflag &= ~(PS_PROFPEND | PS_ALRMPEND);
	td->td_flags &= ~TDF_ASTPENDING;
	*prof = prof_was;
	*virt = virt_was;
	mtx_unlock_spin(&sched_lock);

	KT_CHECK(fired);
	KT_CHECK(tdflags & TDF_ASTPENDING);
	KT_CHECK(!(sflag & PS_ALRMPEND));
	// Reloaded, less the ticks that passed since the expiry.
	KT_CHECK(!itimer_zero(prof_now));
	KT_CHECK(prof_now.it_value.tv_sec == 0 && prof_now.it_value.tv_usec <= 50 * tick);
	KT_CHECK_EQ(virt_now.it_value.tv_sec, virt_set.it_value.tv_sec);
	KT_CHECK_EQ(virt_now.it_value.tv_usec, virt_set.it_value.tv_usec);
}

namespace {
void kt_nop(void *) {}

// Adds fast handlers (no interrupt thread) of the given names and
// priorities; the full name is checked after each one.
struct NameStep {
	const char *name;
	u_char pri;
	const char *fullname;
};
} // namespace

// The full name lists the handlers in priority order and marks those that
// do not fit; the event checks its arguments before it changes anything.
KTEST(intr_event_names_order_and_refusals)
{
	static const NameStep listed[] = {
	    {"b20", 20, "irq5: b20"},
	    {"n16", 16, "irq5: n16 b20"},
	    {"c20", 20, "irq5: n16 b20 c20"},   // after the first 20
	    {"dd", 24, "irq5: n16 b20 c20+"},   // 17 + 2 + 1 > 18
	    {"e", 24, "irq5: n16 b20 c20*"},   // full: the last mark turns to "*"
	};
	static const NameStep full[] = {
	    {"abcdefghijkl", 32, "irq5: abcdefghijkl"}, // exactly 18
	    {"x", 32, "irq5: abcdefghijk+"},
	    {"y", 32, "irq5: abcdefghijk*"},
	    {"z", 32, "irq5: abcdefghijk*"},             // stays at "*"
	};
	static const NameStep none_fit[] = {
	    {"abcdefghijklmn", 32, "irq5: +"},
	    {"w", 32, "irq5: w+"},              // names first, then the marks
	};
	struct {
		const NameStep *steps;
		int n;
	} groups[] = {{listed, 5}, {full, 4}, {none_fit, 2}};

	for (auto &g : groups) {
		struct intr_event *ie = nullptr;
		void *cookies[5] = {};
		KT_REQUIRE(intr_event_create(&ie, nullptr, 0, 5, nullptr, nullptr,
					     "irq%d:", 5) == 0);
		KT_CHECK_STREQ(ie->ie_fullname, "irq5:");
		for (int i = 0; i < g.n; i++) {
			KT_CHECK_EQ(intr_event_add_handler(ie, g.steps[i].name, kt_nop,
							   nullptr, g.steps[i].pri,
							   INTR_FAST, &cookies[i]),
				    0);
			KT_CHECK_STREQ(ie->ie_fullname, g.steps[i].fullname);
		}
		KT_CHECK(ie->ie_thread == nullptr);
		KT_CHECK_EQ(intr_event_destroy(ie), EBUSY);
		// An exclusive handler cannot join, nor can a nameless one.
		KT_CHECK_EQ(intr_event_add_handler(ie, "ex", kt_nop, nullptr, 8,
						   INTR_FAST | INTR_EXCL, nullptr),
			    EINVAL);
		KT_CHECK_EQ(intr_event_add_handler(ie, nullptr, kt_nop, nullptr, 8,
						   INTR_FAST, nullptr),
			    EINVAL);
		KT_CHECK_EQ(intr_event_add_handler(ie, "nh", nullptr, nullptr, 8,
						   INTR_FAST, nullptr),
			    EINVAL);
		// A software-interrupt request cannot reuse a hardware event.
		struct intr_event *hw = ie;
		KT_CHECK_EQ(swi_add(&hw, "kt", kt_nop, nullptr, 1, 0, nullptr), EINVAL);
		KT_CHECK_STREQ(ie->ie_fullname, g.steps[g.n - 1].fullname);
		for (int i = g.n - 1; i >= 0; i--)
			KT_CHECK_EQ(intr_event_remove_handler(cookies[i]), 0);
		KT_CHECK_STREQ(ie->ie_fullname, "irq5:");
		KT_CHECK_EQ(intr_event_destroy(ie), 0);
	}

	struct intr_event *ie = nullptr;
	KT_CHECK_EQ(intr_event_create(&ie, nullptr, 0x2, 0, nullptr, nullptr, "x"),
		    EINVAL);
	KT_CHECK(ie == nullptr);
	KT_CHECK_EQ(intr_event_schedule_thread(nullptr), EINVAL);
	KT_CHECK_EQ(intr_event_remove_handler(nullptr), EINVAL);
	static const int soft_refused[] = {INTR_FAST, INTR_ENTROPY};
	for (int flag : soft_refused) {
		struct intr_event *sw = nullptr;
		KT_CHECK_EQ(swi_add(&sw, "kt", kt_nop, nullptr, 1, flag, nullptr),
			    EINVAL);
		KT_CHECK(sw == nullptr);
	}
}

namespace {
struct intr_event *storm_ie;
volatile int storm_runs;
volatile bool storm_destroyed;
volatile int storm_late_enables;
// The re-enable callback; a call after the destroy used the freed event.
void storm_enable(void *)
{
	if (storm_destroyed)
		storm_late_enables = storm_late_enables + 1;
}
void storm_handler(void *)
{
	// Keeps its thread busy without a pause: the first runs ask for more.
	storm_runs = storm_runs + 1;
	if (storm_runs < 4)
		intr_event_schedule_thread(storm_ie);
	wakeup(&storm_ie);
}
} // namespace

// A throttled interrupt thread sleeps after each run; the event may lose its
// handler and be destroyed meanwhile, and the thread must then leave
// without touching it.
KTEST(intr_storm_throttles_and_survives_destroy)
{
	if (ktest_getenv("ktest.threads") == nullptr)
		KT_SKIP("needs ktest.threads");
	Spinning s;
	int threshold_was = intr_storm_threshold;
	intr_storm_threshold = 2;
	// The throttling sleep lasts until the next tick, which may come at
	// once: try until the destroy lands inside it.
	bool caught = false;
	for (int attempt = 0; attempt < 20 && !caught; attempt++) {
		void *cookie = nullptr;
		storm_runs = 0;
		storm_destroyed = false;
		storm_late_enables = 0;
		KT_REQUIRE(intr_event_create(&storm_ie, nullptr, 0, 0, storm_enable,
					     nullptr, "kt%d:", 9) == 0);
		KT_REQUIRE(intr_event_add_handler(storm_ie, "storm", storm_handler,
						  nullptr, PI_DULL, INTR_MPSAFE,
						  &cookie) == 0);
		KT_REQUIRE(storm_ie->ie_thread != nullptr);
		KT_CHECK_EQ(intr_event_schedule_thread(storm_ie), 0);
		int deadline = ticks + hz;
		while (storm_runs < 4 && ticks - deadline < 0)
			tsleep(&storm_ie, 0, "ktstorm", 1);
		KT_CHECK_EQ(storm_runs, 4);
		KT_CHECK(storm_ie->ie_warned);
		// Caught when the thread is in its throttling sleep now, and
		// still after it has dropped the handler.
		struct thread *itd = storm_ie->ie_thread->it_thread;
		bool asleep = TD_IS_SLEEPING(itd);
		KT_CHECK_EQ(intr_event_remove_handler(cookie), 0);
		caught = asleep && TD_IS_SLEEPING(itd);
		storm_destroyed = true;
		KT_CHECK_EQ(intr_event_destroy(storm_ie), 0);
		storm_ie = nullptr;
		// Let it wake from the throttling sleep and exit.
		int until = ticks + 4;
		while (ticks - until < 0)
			tsleep(&until, 0, "ktstorm", 1);
		KT_CHECK_EQ(storm_runs, 4);
		KT_CHECK_EQ(storm_late_enables, 0);
	}
	intr_storm_threshold = threshold_was;
	KT_CHECK(caught);
}

namespace {
struct intr_event *seen_ie;
volatile int seen_runs, seen_want;
volatile int reaped, reaped_size, reaped_bits, reaped_origin;
void seen_handler(void *)
{
	// Asks for itself again until it has run seen_want times, never idling.
	seen_runs = seen_runs + 1;
	if (seen_runs < seen_want)
		intr_event_schedule_thread(seen_ie);
	wakeup(&seen_ie);
}
void seen_reaper(u_int64_t, const void *sample, u_int size, u_int bits, u_int,
		 enum esource origin)
{
	// Other sources may feed the collector meanwhile: only this event's.
	if (size == 2 * sizeof(void *) && ((void *const *)sample)[1] == seen_ie) {
		reaped = reaped + 1;
		reaped_size = (int)size;
		reaped_bits = (int)bits;
		reaped_origin = origin;
	}
}
bool wait_runs(int n)
{
	int deadline = ticks + 5 * hz;
	while (seen_runs < n && ticks - deadline < 0)
		tsleep(&seen_ie, 0, "ktseen", 1);
	return seen_runs >= n;
}
int sysctl_int(const char *name, int *old, int value)
{
	size_t len = sizeof(*old);
	return kernel_sysctlbyname(curthread, name, old, &len, &value, sizeof(value),
				   nullptr, 0);
}
} // namespace

// What an event's settings promise a user: the storm switch
// (0 turns the protection off), the soft-interrupt count, the clock
// interrupt kept out of the load average, the thread's priority following
// its handlers, and the entropy an entropy source's interrupts feed.
KTEST(intr_event_settings_counts_and_entropy)
{
	if (ktest_getenv("ktest.threads") == nullptr)
		KT_SKIP("needs ktest.threads");
	Spinning s;

	// The standard software interrupts.
	KT_REQUIRE(clk_ithd != nullptr && clk_ithd->ie_thread != nullptr);
	KT_CHECK(clk_ithd->ie_thread->it_thread->td_proc->p_flag & P_NOLOAD);
	struct intr_handler *clock = (struct intr_handler *)softclock_ih;
	struct intr_handler *vm = (struct intr_handler *)vm_ih;
	KT_CHECK_STREQ(clock->ih_name, "clock");
	KT_CHECK_EQ(clock->ih_pri, 64);
	KT_CHECK(clock->ih_flags & IH_MPSAFE);
	KT_CHECK_STREQ(vm->ih_name, "vm");
	KT_CHECK_EQ(vm->ih_pri, 60);
	KT_CHECK(vm->ih_flags & IH_MPSAFE);

	// vm.stats.sys.v_soft counts every scheduling, a marking one too.
	{
		struct intr_event *sw = nullptr;
		void *cookie = nullptr;
		KT_REQUIRE(swi_add(&sw, "kt_cnt", kt_nop, nullptr, 5, INTR_MPSAFE, &cookie) == 0);
		u_int before = 0, after = 0;
		size_t len = sizeof(before);
		KT_REQUIRE(kernel_sysctlbyname(curthread, "vm.stats.sys.v_soft", &before, &len,
					       nullptr, 0, nullptr, 0) == 0);
		swi_sched(cookie, SWI_DELAY);
		len = sizeof(after);
		KT_REQUIRE(kernel_sysctlbyname(curthread, "vm.stats.sys.v_soft", &after, &len,
					       nullptr, 0, nullptr, 0) == 0);
		KT_CHECK(after - before >= 1);
		KT_CHECK_EQ(swi_remove(cookie), 0);
		KT_CHECK_EQ(intr_event_destroy(sw), 0);
	}

	// The thread takes its best handler's priority, and 63 with none.
	{
		struct intr_event *ie = nullptr;
		void *net = nullptr, *disk = nullptr;
		KT_REQUIRE(intr_event_create(&ie, nullptr, 0, 12, nullptr, nullptr, "kt%d:", 12) == 0);
		KT_REQUIRE(intr_event_add_handler(ie, "disk", kt_nop, nullptr, PI_DISK,
						  INTR_MPSAFE, &disk) == 0);
		KT_REQUIRE(ie->ie_thread != nullptr);
		struct thread *itd = ie->ie_thread->it_thread;
		KT_CHECK_EQ(itd->td_priority, PI_DISK);
		KT_REQUIRE(intr_event_add_handler(ie, "net", kt_nop, nullptr, PI_NET,
						  INTR_MPSAFE, &net) == 0);
		KT_CHECK_EQ(itd->td_priority, PI_NET);
		KT_CHECK_EQ(intr_event_remove_handler(net), 0);
		KT_CHECK_EQ(itd->td_priority, PI_DISK);
		KT_CHECK_EQ(intr_event_remove_handler(disk), 0);
		KT_CHECK_EQ(itd->td_priority, 63);
		KT_CHECK_EQ(intr_event_destroy(ie), 0);
	}

	// hw.intr_storm_threshold: 0 switches the protection off.
	static const struct {
		int threshold;
		bool warned;
	} storms[] = {{0, false}, {3, true}, {500, false}};
	int threshold_was = 0;
	for (const auto &r : storms) {
		KT_REQUIRE(sysctl_int("hw.intr_storm_threshold", &threshold_was, r.threshold) == 0);
		void *cookie = nullptr;
		seen_runs = 0;
		seen_want = 6;
		KT_REQUIRE(intr_event_create(&seen_ie, nullptr, 0, 13, nullptr, nullptr,
					     "kt%d:", 13) == 0);
		KT_REQUIRE(intr_event_add_handler(seen_ie, "storm", seen_handler, nullptr,
						  PI_DULL, INTR_MPSAFE, &cookie) == 0);
		KT_CHECK_EQ(intr_event_schedule_thread(seen_ie), 0);
		KT_CHECK(wait_runs(6));
		KT_CHECK_EQ(seen_ie->ie_warned != 0, r.warned);
		KT_CHECK_EQ(intr_event_remove_handler(cookie), 0);
		KT_CHECK_EQ(intr_event_destroy(seen_ie), 0);
		seen_ie = nullptr;
		int dummy;
		sysctl_int("hw.intr_storm_threshold", &dummy, threshold_was);
	}

	// An entropy source's interrupt gives the collector 8 bytes worth 2
	// bits, when interrupts are harvested at all.
	static const struct {
		int flags, harvest_on, want;
	} sources[] = {{INTR_ENTROPY, 1, 1}, {INTR_ENTROPY, 0, 0}, {0, 1, 0}};
	random_reap_t *reap_was = reap_func;
	int harvest_was = harvest.interrupt;
	for (const auto &r : sources) {
		void *cookie = nullptr;
		seen_runs = 0;
		seen_want = 1;
		reaped = 0;
		KT_REQUIRE(intr_event_create(&seen_ie, nullptr, 0, 14, nullptr, nullptr,
					     "kt%d:", 14) == 0);
		KT_REQUIRE(intr_event_add_handler(seen_ie, "ent", seen_handler, nullptr, PI_DULL,
						  INTR_MPSAFE | r.flags, &cookie) == 0);
		KT_CHECK_EQ((seen_ie->ie_flags & IE_ENTROPY) != 0, r.flags != 0);
		harvest.interrupt = r.harvest_on;
		reap_func = seen_reaper;
		KT_CHECK_EQ(intr_event_schedule_thread(seen_ie), 0);
		reap_func = reap_was;
		harvest.interrupt = harvest_was;
		KT_CHECK(wait_runs(1));
		KT_CHECK_EQ(reaped, r.want);
		if (r.want) {
			KT_CHECK_EQ(reaped_size, 8);
			KT_CHECK_EQ(reaped_bits, 2);
			KT_CHECK_EQ(reaped_origin, RANDOM_INTERRUPT);
		}
		KT_CHECK_EQ(intr_event_remove_handler(cookie), 0);
		KT_CHECK_EQ(intr_event_destroy(seen_ie), 0);
		seen_ie = nullptr;
	}
}
