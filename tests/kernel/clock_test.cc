// Interrupts and clocks on QEMU's real devices: the 8259A sources and
// their counters, IRQ 0 driving ticks, callouts run by the "clock"
// software interrupt, the timecounters, DELAY, the RTC's time of day, and
// a keyboard-controller interrupt reaching its interrupt thread.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "i386/include/apicvar.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"
#include "i386/include/psl.h"
#include "i386/include/specialreg.h"

namespace {

// Warm start-up, interrupts on, for the length of a case: sleeps really
// sleep and interrupt threads may preempt.
struct Warm {
	int cold_was = cold;
	int preempt_was = kern_sched_preemption;
	u_int eflags = read_eflags();
	explicit Warm(int preempt = 0)
	{
		cold = 0;
		kern_sched_preemption = preempt;
		enable_intr();
	}
	~Warm()
	{
		cold = cold_was;
		kern_sched_preemption = preempt_was;
		if (!(eflags & PSL_I))
			disable_intr();
	}
};

// Sleeps a tick at a time until cond() holds or max_ticks have passed.
template <class F> bool sleep_until(F cond, int max_ticks, void *chan)
{
	int deadline = ticks + max_ticks;
	while (!cond()) {
		if (ticks - deadline >= 0)
			return false;
		tsleep(chan, 0, "ktwait", 1);
	}
	return true;
}

int64_t uptime_us()
{
	struct bintime bt;
	binuptime(&bt);
	struct timeval tv;
	bintime2timeval(&bt, &tv);
	return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// The counter slot whose name starts with prefix, or -1.
int intr_slot(const char *prefix)
{
	for (int i = 0; i < intrcnt_index; i++)
		if (strncmp(intrnames + i * INTRNAME_LEN, prefix, strlen(prefix)) == 0)
			return i;
	return -1;
}

// The cases that sleep and switch to interrupt threads run in the
// configuration that sets "ktest.threads" (the clock one), so a fault in
// them does not hide every other case of the other boots.
bool threads_ready()
{
	if (ktest_getenv("ktest.threads") != nullptr)
		return true;
	ktest_skip("needs ktest.threads");
	return false;
}

// The counter slot of the clock interrupt: the i8254's or the APIC timer's.
const char *clock_slot_name()
{
	return lapic == nullptr ? "irq0: clk" : "cpu0: timer";
}

} // namespace

KTEST(intr_irq_outside_the_table_is_refused)
{
	static const int bad[] = {255, 256, -1, 1000, 0x7fffffff};
	for (int irq : bad) {
		KT_CHECK(intr_lookup_source(irq) == nullptr);
		KT_CHECK_EQ(intr_add_handler("kt", irq, [](void *) {}, nullptr,
					     INTR_TYPE_MISC, nullptr),
			    EINVAL);
		KT_CHECK_EQ(intr_config_intr(irq, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH),
			    EINVAL);
	}
	// The 8259A pair (or the I/O APIC, whose pin 2 carries IRQ 0)
	// registered every ISA IRQ but the cascade; only the I/O APIC has more.
	for (int irq = 0; irq < NUM_ISA_IRQS; irq++)
		KT_CHECK((intr_lookup_source(irq) == nullptr) == (irq == 2));
	KT_CHECK((intr_lookup_source(16) == nullptr) == (lapic == nullptr));
}

KTEST(intr_names_and_counters)
{
	char names[INTRCNT_COUNT * INTRNAME_LEN];
	size_t len = sizeof(names);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "hw.intrnames", names, &len,
				       nullptr, 0, nullptr, 0) == 0);
	KT_CHECK_EQ(len, 10240);
	KT_CHECK_STREQ(names, "???                ");
	int clk = intr_slot(clock_slot_name());
	KT_REQUIRE(clk > 0);
	if (lapic == nullptr) {
		KT_CHECK_STREQ(names + clk * INTRNAME_LEN, "irq0: clk          ");
		KT_CHECK_STREQ(names + (clk + 1) * INTRNAME_LEN, "stray irq0         ");
		KT_CHECK(intr_slot("irq8: rtc") > 0);
	} else {
		// The APIC timer's one slot; neither the i8254 nor the RTC interrupts.
		KT_CHECK_STREQ(names + clk * INTRNAME_LEN, "cpu0: timer        ");
		KT_CHECK_EQ(intr_slot("irq0: clk"), -1);
		KT_CHECK_EQ(intr_slot("irq8: rtc"), -1);
	}

	static u_long counts[INTRCNT_COUNT];
	len = sizeof(counts);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "hw.intrcnt", counts, &len, nullptr,
				       0, nullptr, 0) == 0);
	KT_CHECK_EQ(len, 2048);
	KT_CHECK_EQ(counts[0], 0);
	KT_CHECK(counts[clk] > 0);
}

// One RTC second, from one change of its seconds register to the next,
// counts about hz ticks; the emulator's timing is loose, so the tolerance
// is wide, but a clock at the wrong rate (or none) does not pass.
// The clock configurations run QEMU with -icount: guest time then follows
// the instruction count and the host's load cannot reach the figures.
static bool exact_time()
{
	return ktest_getenv("ktest.icount") != nullptr;
}

namespace {
struct TickSecond {
	int ticks;
	u_long intrs;
	long stats;
};

// Ticks, clock interrupts and statistics-clock samples across one RTC second.
bool measure_rtc_second(int clk, TickSecond *out)
{
	int sec = rtcin(RTC_SEC), changes = 0;
	TickSecond at[2] = {};
	for (u_int spins = 0; changes < 2 && spins < 200000000; spins++) {
		int s = rtcin(RTC_SEC);
		if (s == sec)
			continue;
		sec = s;
		long st = 0;
		for (int i = 0; i < CPUSTATES; i++)
			st += cp_time[i];
		at[changes++] = {ticks, intrcnt[clk], st};
	}
	if (changes != 2)
		return false;
	*out = {at[1].ticks - at[0].ticks, at[1].intrs - at[0].intrs, at[1].stats - at[0].stats};
	return true;
}
} // namespace

KTEST(clock_irq0_drives_ticks_at_hz)
{
	Warm w;
	int clk = intr_slot(clock_slot_name());
	KT_REQUIRE(clk > 0);
	// On guest time that follows the instruction count both clocks are
	// exact, up to the tick in flight at each RTC edge the loop sees. On
	// host time a loaded host loses emulated interrupts against the RTC,
	// which follows the host's clock (a fifth of them were seen on a
	// machine at load 30): there only a rate too fast by half shows, and
	// the counts must move at all.
	int slack = exact_time() ? 2 : hz / 2;
	int low = exact_time() ? hz - slack : 1;
	// The RTC's statistics clock runs at 128 Hz; the APIC timer's at 133,
	// and it interrupts twice a tick.
	int srate = lapic == nullptr ? 128 : 133, per_tick = lapic == nullptr ? 1 : 2;
	int sslack = exact_time() ? 2 : srate / 2;
	int slow = exact_time() ? srate - sslack : 1;
	int tries = exact_time() ? 1 : 3;
	TickSecond m = {};
	for (int i = 0; i < tries; i++) {
		KT_REQUIRE(measure_rtc_second(clk, &m));
		if (m.ticks >= low && m.ticks <= hz + slack &&
		    m.stats >= slow && m.stats <= srate + sslack)
			break;
		printf("  %d ticks, %ld statistics samples in one RTC second at hz %d\n",
		       m.ticks, m.stats, hz);
	}
	KT_CHECK(m.ticks >= low && m.ticks <= hz + slack);
	KT_CHECK((long)m.intrs >= (m.ticks - 1) * per_tick &&
		 (long)m.intrs <= (m.ticks + 1) * per_tick);
	KT_CHECK_EQ(stathz, srate);
	KT_CHECK(m.stats >= slow && m.stats <= srate + sslack);
}

KTEST(clock_delay_never_returns_early)
{
	Warm w;
	static const int waits_us[] = {0, -5, 50, 255, 256, 20000, 200000};
	for (int us : waits_us) {
		int64_t a = uptime_us();
		DELAY(us);
		int64_t b = uptime_us();
		// On guest time that follows the instruction count, the wait is
		// short only by the error of the TSC rate uptime runs on (that
		// rate is measured against DELAY in 50 ms slices, to an i8254
		// count or two: some 40 ppm; 200 ppm allowed) and overshoots
		// only by the loop's last step and the reads around it. On host
		// time uptime runs on the TSC,
		// itself measured against DELAY while the emulator was busy
		// booting, and a loaded host makes that rate wrong by more than
		// half (50 us were seen to take 21): there the wait is only
		// checked to return.
		int64_t low = exact_time() ? us - us / 5000 - 2 : 0;
		int64_t high = exact_time() ? us + us / 20 + 100 : INT64_MAX;
		if (us > 0 && (b - a < low || b - a > high))
			printf("  DELAY(%d) took %lld us\n", us, (long long)(b - a));
		KT_CHECK(us <= 0 || (b - a >= low && b - a <= high));
	}
}

// Each switch is made while the loop reads flat out, so clock interrupts
// (and, under emulation, host stalls) land inside readers of the old
// counter; on the i8254 they also catch the counter just after a reload
// whose IRQ 0 has not reached the 8259A yet.
KTEST(clock_uptime_monotonic_across_counter_switches)
{
	Warm w;
	char orig[32] = {};
	size_t len = sizeof(orig);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.timecounter.hardware", orig,
				       &len, nullptr, 0, nullptr, 0) == 0);
	const char *names[] = {"i8254", "TSC", "i8254", "TSC", "i8254"};
	bool monotonic = true;
	int switched = 0;
	struct bintime prev;
	binuptime(&prev);
	int64_t start = uptime_us(), t_start = ticks;
	uint64_t tsc_start = tsc_freq != 0 ? rdtsc() : 0;   // no TSC on a 486
	for (const char *name : names) {
		if (kernel_sysctlbyname(curthread, "kern.timecounter.hardware", nullptr,
					nullptr, name, strlen(name) + 1, nullptr, 0) != 0)
			continue; // no TSC on this processor
		switched++;
		int until = ticks + 3;
		while (ticks - until < 0) {
			struct bintime now;
			binuptime(&now);
			if (now.sec < prev.sec || (now.sec == prev.sec && now.frac < prev.frac))
				monotonic = false;
			prev = now;
		}
	}
	KT_CHECK(monotonic);
	KT_CHECK(switched >= 3);
	// Uptime kept pace meanwhile (loosely): not behind the ticks (a stalled
	// counter), not ahead of the raw TSC (a racing one). Ticks alone give no
	// upper bound: an emulator under load loses timer interrupts.
	int64_t us = uptime_us() - start;
	int64_t tick_us = (int64_t)(ticks - t_start) * tick;
	KT_CHECK(us >= tick_us / 2);
	if (tsc_freq != 0) {
		int64_t tsc_us = (int64_t)((rdtsc() - tsc_start) * 1000000 / tsc_freq);
		KT_CHECK(us <= tsc_us * 2 + 20000);
	}
	kernel_sysctlbyname(curthread, "kern.timecounter.hardware", nullptr, nullptr,
			    orig, strlen(orig) + 1, nullptr, 0);
}

namespace {
// Counter 0's count in the period (0 just after a reload), read directly so
// that the timecounter's own record of the last count is left alone.
u_int i8254_count()
{
	mtx_lock_spin(&clock_lock);
	outb(0x43, 0x00); // latch counter 0
	u_int low = inb(0x40);
	u_int high = inb(0x40);
	mtx_unlock_spin(&clock_lock);
	return (u_int)timer0_max_count - ((high << 8) | low);
}

// Spins until the count satisfies ok (true) or a reload passes (false).
template <class F> bool i8254_until(F ok)
{
	for (u_int prev = i8254_count(), n = 0; n < 10000000; n++) {
		u_int c = i8254_count();
		if (c < prev)
			return false;
		if (ok(c))
			return true;
		prev = c;
	}
	return false;
}

void i8254_next_reload()
{
	i8254_until([](u_int) { return false; });
}
} // namespace

// On instruction-count time the TSC counts the emulator's nanoseconds
// (1 GHz) and counter 0 runs at exactly its rate, so the start-up's
// measurement of the TSC against the counter has nothing to blur it but
// the few instructions between the two reads at each end of its span.
KTEST(clock_tsc_rate_exact_on_instruction_count_time)
{
	if (!exact_time())
		KT_SKIP("needs instruction-count time");
	if ((cpu_feature & CPUID_TSC) == 0)
		KT_SKIP("no TSC");
	int64_t off = (int64_t)tsc_freq - 1000000000;
	if (off < -20000 || off > 20000)
		printf("  TSC measured at %ju Hz\n", (uintmax_t)tsc_freq);
	KT_CHECK(off >= -20000 && off <= 20000);
}

// IRQ 0 held off until late in its period, then the first reading after
// the next reload, made before that reload's IRQ can have been taken: the
// reading must still count both periods.  TSC drives the wind-ups meanwhile
// so that only these readings look at counter 0.
KTEST(clock_i8254_counts_the_reload_after_a_late_clock_interrupt)
{
	// Off instruction-count time a loaded host stalls the guest between
	// the reads, past the window the case measures.
	if (!exact_time())
		KT_SKIP("needs instruction-count time");
	struct timecounter *tc = timecounters;
	while (tc != nullptr && strcmp(tc->tc_name, "i8254") != 0)
		tc = tc->tc_next;
	char orig[32] = {};
	size_t len = sizeof(orig);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.timecounter.hardware", orig,
				       &len, nullptr, 0, nullptr, 0) == 0);
	struct intsrc *irq0 = intr_lookup_source(0);
	if (tc == nullptr || using_lapic_timer || irq0 == nullptr ||
	    kernel_sysctlbyname(curthread, "kern.timecounter.hardware", nullptr,
				nullptr, "TSC", 4, nullptr, 0) != 0)
		return; // the i8254 does not drive the clock, or every wind-up reads it
	Warm w;
	const u_int max = (u_int)timer0_max_count;
	auto mid = [&](u_int c) { return c > max / 2 && c < max * 3 / 4; };
	auto late = [&](u_int c) { return c >= max - max / 8; };
	volatile int &now_ticks = ticks;
	int t = now_ticks;
	while (now_ticks - t < 2)
		; // the switch is in the hands
	// A round the host stalls for a period or more proves nothing: two
	// reloads may then have shared one request.  The TSC tells.
	const uint64_t period_tsc = tsc_freq / (timer_freq / max);
	int checked = 0;
	for (int round = 0; round < 64 && checked < 8; round++) {
		// Mid-period with this period's IRQ 0 taken and none pending: the
		// next one is the only one the 8259A will hold.
		i8254_next_reload();
		t = now_ticks;
		while (now_ticks == t)
			;
		if (!i8254_until(mid))
			continue;
		disable_intr();
		if (!mid(i8254_count()) || irq0->is_pic->pic_source_pending(irq0)) {
			enable_intr();
			continue;
		}
		uint64_t tsc0 = rdtsc();
		u_int before = tc->tc_get_timecount(tc);
		i8254_next_reload();
		bool held = i8254_until(late);
		t = now_ticks;
		enable_intr();
		while (now_ticks == t)
			;
		disable_intr();
		if (held && late(i8254_count())) {
			i8254_next_reload();
			u_int after = tc->tc_get_timecount(tc);
			if (rdtsc() - tsc0 < period_tsc * 9 / 5) {
				KT_CHECK(after - before > max);
				checked++;
			}
		}
		enable_intr();
	}
	KT_CHECK(checked > 0);
	kernel_sysctlbyname(curthread, "kern.timecounter.hardware", nullptr, nullptr,
			    orig, strlen(orig) + 1, nullptr, 0);
}

namespace {
int co_order[8], co_tick[8], co_fired;
void co_note(void *arg)
{
	int id = (int)(intptr_t)arg;
	co_tick[id] = ticks;
	co_order[co_fired++] = id;
	wakeup(&co_fired);
}
} // namespace

KTEST(callout_fire_in_deadline_order)
{
	if (!threads_ready())
		return;
	Warm w;
	static struct callout c[5];
	static const int delays[] = {5, 1, 4, 2, 3};
	co_fired = 0;
	int armed[5];
	for (int i = 0; i < 5; i++) {
		callout_init(&c[i], 1);
		armed[i] = ticks;
		KT_CHECK_EQ(callout_reset(&c[i], delays[i], co_note, (void *)(intptr_t)i), 0);
	}
	// Deadline order, ties in the order armed; a tick passing while they
	// are armed (a loaded host) moves the later deadlines with it.
	int want[5] = {0, 1, 2, 3, 4};
	for (int i = 1; i < 5; i++)
		for (int j = i; j > 0 && armed[want[j]] + delays[want[j]] <
					     armed[want[j - 1]] + delays[want[j - 1]];
		     j--) {
			int t = want[j];
			want[j] = want[j - 1];
			want[j - 1] = t;
		}
	KT_REQUIRE(sleep_until([] { return co_fired == 5; }, 10 * hz, &co_fired));
	for (int i = 0; i < 5; i++) {
		KT_CHECK_EQ(co_order[i], want[i]);
		KT_CHECK(co_tick[i] - armed[i] >= delays[i]);
		KT_CHECK(!callout_pending(&c[i]));
		KT_CHECK(callout_active(&c[i])); // only a stop clears it
	}
}

KTEST(callout_stop_and_drain_keep_their_promises)
{
	if (!threads_ready())
		return;
	Warm w;
	static struct callout a, b, d;
	co_fired = 0;
	callout_init(&a, 1);
	callout_init(&b, 0); // under Giant
	callout_init(&d, 1);
	KT_CHECK_EQ(callout_reset(&a, 2, co_note, (void *)0), 0);
	KT_CHECK_EQ(callout_reset(&a, 3, co_note, (void *)0), 1); // moved
	KT_CHECK_EQ(callout_stop(&a), 1);
	KT_CHECK(!callout_pending(&a) && !callout_active(&a));
	KT_CHECK_EQ(callout_stop(&a), 0);
	KT_CHECK_EQ(callout_drain(&d), 0); // idle: at once
	KT_CHECK_EQ(callout_reset(&d, 1, co_note, (void *)1), 0);
	KT_CHECK_EQ(callout_drain(&d), 1);
	KT_CHECK_EQ(callout_reset(&b, 0, co_note, (void *)2), 0); // next tick
	struct callout_handle h = timeout(co_note, (void *)3, 1);
	untimeout(co_note, (void *)4, h); // not its argument: left alone
	struct callout_handle h2 = timeout(co_note, (void *)5, 1);
	untimeout(co_note, (void *)5, h2);
	callout_handle_init(&h2);
	untimeout(co_note, (void *)5, h2); // null handle: nothing
	KT_REQUIRE(sleep_until([] { return co_fired == 2; }, 5 * hz, &co_fired));
	// Give the stopped ones time to show up if they were going to.
	int until = ticks + 6;
	sleep_until([&] { return ticks - until >= 0; }, 10 * hz, &until);
	KT_CHECK_EQ(co_fired, 2);
	bool saw2 = false, saw3 = false;
	for (int i = 0; i < co_fired; i++) {
		saw2 |= co_order[i] == 2;
		saw3 |= co_order[i] == 3;
	}
	KT_CHECK(saw2 && saw3);
}

namespace {
struct SwiSeen {
	int runs;
	struct thread *td;
	bool giant;
};
SwiSeen swi_a, swi_b;
void swi_note(void *arg)
{
	SwiSeen *s = (SwiSeen *)arg;
	s->runs++;
	s->td = curthread;
	s->giant = mtx_owned(&Giant);
	wakeup(&swi_a);
}
} // namespace

KTEST(swi_runs_in_its_thread_and_delay_only_marks)
{
	if (!threads_ready())
		return;
	Warm w;
	static struct intr_event *ie;
	static void *ca, *cb;
	if (ie == nullptr) {
		KT_REQUIRE(swi_add(&ie, "kt_a", swi_note, &swi_a, SWI_TQ, 0, &ca) == 0);
		KT_REQUIRE(swi_add(&ie, "kt_b", swi_note, &swi_b, SWI_TQ, INTR_MPSAFE,
				   &cb) == 0);
	}
	KT_CHECK_STREQ(ie->ie_fullname, "swi6: kt_a kt_b");
	KT_CHECK(swi_add(&clk_ithd, "kt_fast", swi_note, nullptr, SWI_TQ, INTR_FAST,
			 nullptr) == EINVAL);
	swi_a.runs = swi_b.runs = 0;
	swi_sched(ca, SWI_DELAY);
	int until = ticks + 3;
	sleep_until([&] { return ticks - until >= 0; }, 10 * hz, &until);
	KT_CHECK_EQ(swi_a.runs, 0);
	swi_sched(cb, 0);
	KT_REQUIRE(sleep_until([] { return swi_a.runs == 1 && swi_b.runs == 1; },
			       5 * hz, &swi_a));
	KT_CHECK(swi_a.td == swi_b.td && swi_a.td != &thread0);
	KT_CHECK(swi_a.td->td_pflags & TDP_ITHREAD);
	KT_CHECK_STREQ(swi_a.td->td_proc->p_comm, "swi6: kt_a kt_b");
	KT_CHECK(swi_a.giant);   // not MP-safe
	KT_CHECK(!swi_b.giant);  // MP-safe
	KT_CHECK_EQ(swi_a.td->td_priority, PI_SOFT + 4 * SWI_TQ);
}

namespace {
#define KBD_DATA 0x60
#define KBD_STATUS 0x64
#define KBDS_OBF 0x01
#define KBDS_IBF 0x02
#define KBDC_GET_CMD 0x20
#define KBDC_SET_CMD 0x60
#define KBDC_WRITE_OBUF 0xd2
#define KBDM_KBD_INT 0x01

volatile int kbd_runs;
volatile int kbd_byte = -1;
struct thread *kbd_td;
bool kbd_giant;

void kbd_wait_ibf()
{
	for (int i = 0; i < 100000 && (inb(KBD_STATUS) & KBDS_IBF); i++)
		DELAY(1);
}

void kbd_handler(void *)
{
	if (inb(KBD_STATUS) & KBDS_OBF)
		kbd_byte = inb(KBD_DATA);
	kbd_td = curthread;
	kbd_giant = mtx_owned(&Giant);
	kbd_runs = kbd_runs + 1;
	wakeup((void *)&kbd_runs);
}

int count_handlers(struct intr_event *ie)
{
	int n = 0;
	struct intr_handler *ih;
	TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next)
		n++;
	return n;
}
} // namespace

// The keyboard controller is told to put a byte in its output buffer as if
// the keyboard had sent it: IRQ 1 fires, the interrupt masks and
// acknowledges the line and schedules the thread, which runs the handler.
// Where the AT keyboard shares the line, its handler may take the byte
// first: then the byte is gone from the controller when ours runs.
KTEST(intr_keyboard_reaches_its_threaded_handler)
{
	if (!threads_ready())
		return;
	Warm w(1);
	struct intsrc *isrc0 = intr_lookup_source(1);
	int others = isrc0 != nullptr && isrc0->is_event != nullptr
			     ? count_handlers(isrc0->is_event)
			     : 0;
	void *cookie = nullptr;
	KT_REQUIRE(intr_add_handler("kt_kbd", 1, kbd_handler, nullptr, INTR_TYPE_TTY,
				    &cookie) == 0);
	struct intsrc *isrc = intr_lookup_source(1);
	KT_REQUIRE(isrc != nullptr && isrc->is_event->ie_thread != nullptr);
	// A shared line's name is the first handler's with a "+".
	if (others == 0)
		KT_CHECK(strncmp(isrc->is_event->ie_fullname, "irq1: kt_kbd", 12) == 0);
	u_long count0 = *isrc->is_count;

	u_int ef = intr_disable();
	while (inb(KBD_STATUS) & KBDS_OBF)
		(void)inb(KBD_DATA);
	kbd_wait_ibf();
	outb(KBD_STATUS, KBDC_GET_CMD);
	for (int i = 0; i < 100000 && !(inb(KBD_STATUS) & KBDS_OBF); i++)
		DELAY(1);
	int cmd = inb(KBD_DATA);
	kbd_wait_ibf();
	outb(KBD_STATUS, KBDC_SET_CMD);
	kbd_wait_ibf();
	outb(KBD_DATA, cmd | KBDM_KBD_INT);
	kbd_runs = 0;
	kbd_byte = -1;
	kbd_wait_ibf();
	outb(KBD_STATUS, KBDC_WRITE_OBUF);
	kbd_wait_ibf();
	outb(KBD_DATA, 0x5a);
	intr_restore(ef);

	bool ran = sleep_until([] { return kbd_runs > 0; }, 5 * hz, (void *)&kbd_runs);
	KT_CHECK(ran);
	if (others == 0)
		KT_CHECK_EQ(kbd_byte, 0x5a);
	else
		KT_CHECK(kbd_byte == 0x5a || !(inb(KBD_STATUS) & KBDS_OBF));
	KT_CHECK(kbd_td != nullptr && kbd_td != &thread0);
	KT_CHECK(kbd_td == isrc->is_event->ie_thread->it_thread);
	KT_CHECK(kbd_td != nullptr && (kbd_td->td_pflags & TDP_ITHREAD));
	KT_CHECK(kbd_giant);
	KT_CHECK(*isrc->is_count > count0);

	ef = intr_disable();
	kbd_wait_ibf();
	outb(KBD_STATUS, KBDC_SET_CMD);
	kbd_wait_ibf();
	outb(KBD_DATA, cmd);
	intr_restore(ef);
	KT_CHECK_EQ(intr_remove_handler(cookie), 0);
	KT_CHECK_EQ(count_handlers(isrc->is_event), others);
}

KTEST(atpic_trigger_configuration)
{
	struct Case {
		int irq, trig, pol, want;
	};
	// Mismatched pairs and lines that are edge for ever.
	static const Case cases[] = {
	    {5, INTR_TRIGGER_EDGE, INTR_POLARITY_LOW, EINVAL},
	    {5, INTR_TRIGGER_LEVEL, INTR_POLARITY_HIGH, EINVAL},
	    {13, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW, EINVAL},
	    {0, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW, EINVAL},
	    {1, INTR_TRIGGER_CONFORM, INTR_POLARITY_CONFORM, 0}, // edge already
	};
	for (const Case &c : cases)
		KT_CHECK_EQ(intr_config_intr(c.irq, c.trig, c.pol), c.want);
	// IRQ 10 moved to the other trigger and back, through the ELCR.
	int was_level = (elcr_status >> 10) & 1;
	if (elcr_found) {
		int other = was_level ? INTR_TRIGGER_EDGE : INTR_TRIGGER_LEVEL;
		int opol = was_level ? INTR_POLARITY_HIGH : INTR_POLARITY_LOW;
		KT_CHECK_EQ(intr_config_intr(10, other, opol), 0);
		KT_CHECK_EQ((int)((elcr_status >> 10) & 1), !was_level);
		KT_CHECK_EQ((int)((inb(IO_ELCR2) >> 2) & 1), !was_level);
		KT_CHECK_EQ(intr_config_intr(10, was_level ? INTR_TRIGGER_LEVEL
							   : INTR_TRIGGER_EDGE,
					     was_level ? INTR_POLARITY_LOW : INTR_POLARITY_HIGH),
			    0);
		KT_CHECK_EQ((int)((inb(IO_ELCR2) >> 2) & 1), was_level);
	}
}

// What QEMU's own 8259As show: disabling masks a level-triggered line and
// leaves an edge-triggered one open (read back from the mask registers),
// and a line 7 or 15 interrupt with nothing in service counts nothing.
// The port sequences behind them are in tests/host/atpic_test.cc.
KTEST(atpic_real_controllers_mask_by_trigger_and_filter_spurious)
{
	struct Row {
		int irq, trigger;
	} rows[] = {{10, INTR_TRIGGER_LEVEL}, {10, INTR_TRIGGER_EDGE},
		    {5, INTR_TRIGGER_LEVEL}, {5, INTR_TRIGGER_EDGE}};
	int tested = 0, filtered = 0;
	for (const Row &r : rows) {
		struct intsrc *isrc = intr_lookup_source(r.irq);
		KT_REQUIRE(isrc != nullptr);
		if (isrc->is_event != nullptr && !TAILQ_EMPTY(&isrc->is_event->ie_handlers))
			continue; // in use: leave it alone
		int was_level = elcr_found ? elcr_read_trigger(r.irq) == INTR_TRIGGER_LEVEL
					   : (0x2107 & (1 << r.irq)) == 0;
		int level = r.trigger == INTR_TRIGGER_LEVEL;
		if (level != was_level) {
			if (!elcr_found)
				continue; // the trigger cannot change without one
			KT_CHECK_EQ(intr_config_intr(r.irq, r.trigger,
						     level ? INTR_POLARITY_LOW
							   : INTR_POLARITY_HIGH),
				    0);
		}
		u_int port = r.irq < 8 ? 0x21 : 0xa1;
		u_int bit = 1u << (r.irq % 8);
		u_int ef = intr_disable();
		u_int mask0 = inb(port);
		isrc->is_pic->pic_enable_source(isrc);
		KT_CHECK_EQ(inb(port) & bit, 0);
		isrc->is_pic->pic_disable_source(isrc, PIC_NO_EOI);
		u_int masked = inb(port) & bit;
		// Back as it was: masked, with its old trigger.
		if (!masked) {
			imen |= (uint16_t)(1u << r.irq);
			outb(port, (u_char)(r.irq < 8 ? imen : imen >> 8));
		}
		intr_restore(ef);
		KT_CHECK_EQ(masked != 0, level);
		KT_CHECK_EQ(inb(port), mask0);
		tested++;
		if (level != was_level)
			intr_config_intr(r.irq, was_level ? INTR_TRIGGER_LEVEL : INTR_TRIGGER_EDGE,
					 was_level ? INTR_POLARITY_LOW : INTR_POLARITY_HIGH);
	}

	static const int spurious_lines[] = {7, 15};
	int taken = 0;
	for (int irq : spurious_lines) {
		struct intsrc *isrc = intr_lookup_source(irq);
		KT_REQUIRE(isrc != nullptr);
		if (isrc->is_event != nullptr && !TAILQ_EMPTY(&isrc->is_event->ie_handlers)) {
			taken++; // a driver's line (IRQ 15: the second ATA channel)
			continue;
		}
		u_long count = *isrc->is_count, stray = *isrc->is_straycount;
		struct trapframe tf = {};
		u_int ef = intr_disable();
		// An event left behind by earlier cases, without handlers,
		// is put aside: the filter applies to lines with none.
		struct intr_event *ie = isrc->is_event;
		isrc->is_event = nullptr;
		u_int isr_port = irq < 8 ? 0x20 : 0xa0;
		outb(isr_port, 0x0b);
		u_int isr = inb(isr_port);
		outb(isr_port, 0x0a);
		atpic_handle_intr(irq, &tf);
		isrc->is_event = ie;
		intr_restore(ef);
		KT_CHECK_EQ(isr & 0x80, 0);       // nothing in service here
		KT_CHECK_EQ(*isrc->is_count, count);
		KT_CHECK_EQ(*isrc->is_straycount, stray);
		filtered++;
	}
	// QEMU leaves these lines free, so every row ran.
	KT_CHECK_EQ(tested, elcr_found ? 4 : 2);
	KT_CHECK_EQ(filtered + taken, 2);
	KT_CHECK(filtered >= 1);
}

// With -rtc base= the RTC holds a known date; inittodr steps the clock to
// it (plus the time since boot), and resettodr writes it back.
KTEST(rtc_inittodr_reads_the_emulator_date)
{
	const char *e = ktest_getenv("ktest.rtc_epoch");
	if (e == nullptr)
		return;
	int32_t want = (int32_t)strtoul(e, nullptr, 0);
	inittodr(0);
	KT_CHECK(time_second >= want && time_second < want + 120);
	struct timespec ts;
	nanotime(&ts);
	KT_CHECK(ts.tv_sec >= want && ts.tv_sec < want + 120);
	int32_t before = time_second;
	inittodr(0); // within a second or two: no step
	KT_CHECK(time_second - before >= 0 && time_second - before < 2);
	resettodr();
	KT_CHECK_EQ(rtcin(RTC_YEAR), strtoul(ktest_getenv("ktest.rtc_year"), nullptr, 16));
	KT_CHECK_EQ(rtcin(RTC_MONTH), strtoul(ktest_getenv("ktest.rtc_month"), nullptr, 16));
	KT_CHECK_EQ(rtcin(RTC_DAY), strtoul(ktest_getenv("ktest.rtc_day"), nullptr, 16));
}

// The RTC's hours byte (BCD) for a time in seconds since 1970.
static int bin2bcd_hour(int32_t t)
{
	int h = (int)((t / 3600) % 24);
	return ((h / 10) << 4) | (h % 10);
}

// The zone settimeofday sets moves the RTC: resettodr writes UTC less
// the minutes west, and inittodr reads it back to the same time.
KTEST(rtc_follows_the_time_zone)
{
	if (disable_rtc_set)
		KT_SKIP("the RTC is never written here");
	struct timezone saved = tz;
	tz = {0, 0};
	if (time_second < 86400)
		inittodr(0);  // a boot whose clock was never set takes the RTC's
	if (time_second < 86400)
		KT_SKIP("no time of day to write");
	static const int zones[] = {0, 60, -120, 300};
	for (int west : zones) {
		tz.tz_minuteswest = west;
		int32_t before = time_second;
		resettodr();
		u_int hour = (u_int)rtcin(RTC_HRS);
		int32_t after = time_second;
		// The RTC ticks on its own phase: it may stand a second ahead of
		// the clock it was set from by the time it is read.
		int32_t shift = west * 60 + (wall_cmos_clock ? adjkerntz : 0);
		bool seen = false;
		for (int32_t t = before; t <= after + 1; t++)
			seen = seen || hour == (u_int)bin2bcd_hour(t - shift);
		KT_CHECK(seen);
		// Read back under the same zone: no step.
		int32_t t0 = time_second;
		inittodr(0);
		KT_CHECK(time_second - t0 >= 0 && time_second - t0 < 2);
	}
	tz = saved;
	resettodr();
}

// A write of machdep.adjkerntz rewrites the RTC at once when it keeps
// local time: the RTC then stands the new offset behind UTC.
KTEST(rtc_follows_adjkerntz_writes)
{
	if (disable_rtc_set)
		KT_SKIP("the RTC is never written here");
	if (time_second < 86400)
		inittodr(0);
	if (time_second < 86400)
		KT_SKIP("no time of day to write");
	struct timezone tz_was = tz;
	int wall_was = wall_cmos_clock, adj_was = adjkerntz;
	tz = {0, 0};
	wall_cmos_clock = 1;
	static const int offsets[] = {7200, -10800, 0};
	for (int adj : offsets) {
		int32_t before = time_second;
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.adjkerntz", nullptr,
						nullptr, &adj, sizeof(adj), nullptr, 0),
			    0);
		u_int hour = (u_int)rtcin(RTC_HRS);
		int32_t after = time_second;
		bool seen = false;
		for (int32_t t = before; t <= after + 1; t++)
			seen = seen || hour == (u_int)bin2bcd_hour(t - adj);
		KT_CHECK(seen);
	}
	tz = tz_was;
	wall_cmos_clock = wall_was;
	adjkerntz = adj_was;
	resettodr();
}

namespace {
// The wall clock, the zone and the RTC put back as they were, so the
// cases that set dates of their own leave the boot's time alone.
struct WallClockKept {
	struct timespec at;
	int32_t rtc_at;
	int64_t up;
	struct timezone tz_was = tz;
	int wall_was = wall_cmos_clock, adj_was = adjkerntz, dis_was = disable_rtc_set;
	WallClockKept()
	{
		nanotime(&at);
		// The RTC's own time, which the boot may not have taken yet.
		inittodr(0);
		rtc_at = time_second;
		up = uptime_us();
	}
	static void set(int32_t sec, long nsec, int64_t since)
	{
		int64_t us = nsec / 1000 + (uptime_us() - since);
		struct timespec ts = {sec + (int32_t)(us / 1000000), (long)(us % 1000000) * 1000};
		tc_setclock(&ts);
	}
	~WallClockKept()
	{
		tz = tz_was;
		wall_cmos_clock = wall_was;
		adjkerntz = adj_was;
		disable_rtc_set = 0;
		set(rtc_at, 0, up);
		resettodr();
		disable_rtc_set = dis_was;
		set(at.tv_sec, at.tv_nsec, up);
	}
};

struct RtcDate {
	u_char year, month, day, hour, min, sec; // BCD, as the RTC holds them
};

// Writes a date into the RTC with its updates stopped, as a person at
// the firmware's set-up screen would.
void rtc_put(const RtcDate &d)
{
	u_char b = (u_char)rtcin(RTC_STATUSB);
	writertc(RTC_STATUSB, b | 0x80);
	writertc(RTC_SEC, d.sec);
	writertc(RTC_MIN, d.min);
	writertc(RTC_HRS, d.hour);
	writertc(RTC_DAY, d.day);
	writertc(RTC_MONTH, d.month);
	writertc(RTC_YEAR, d.year);
	writertc(RTC_STATUSB, b);
}
} // namespace

// Dates in the RTC against the seconds since 1970 that Python's calendar
// gives for them: the two-digit year's century rule, leap days, and the
// zone and local-time offsets, read by inittodr and written back
// unchanged by resettodr. (The emulator works the weekday out itself, so
// the one resettodr writes cannot be seen here.)
KTEST(rtc_dates_both_ways)
{
	if (disable_rtc_set)
		KT_SKIP("the RTC is never written here");
	static const struct {
		RtcDate rtc;
		int west, wall, adj;
		int32_t want;
	} rows[] = {
	    {{0x99, 0x12, 0x31, 0x23, 0x59, 0x50}, 0, 0, 0, 946684790},
	    {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00}, 0, 0, 0, 951868800},
	    {{0x05, 0x03, 0x01, 0x00, 0x00, 0x00}, 0, 0, 0, 1109635200},
	    {{0x24, 0x02, 0x29, 0x12, 0x00, 0x00}, 0, 0, 0, 1709208000},
	    {{0x70, 0x01, 0x02, 0x00, 0x00, 0x00}, 0, 0, 0, 86400},
	    {{0x01, 0x01, 0x01, 0x00, 0x00, 0x00}, 0, 0, 0, 978307200},
	    {{0x37, 0x12, 0x31, 0x23, 0x00, 0x00}, 0, 0, 0, 2145913200},
	    {{0x04, 0x02, 0x28, 0x08, 0x30, 0x15}, 0, 0, 0, 1077957015},
	    // An hour east of Greenwich, on a leap day.
	    {{0x00, 0x02, 0x29, 0x00, 0x00, 0x00}, -60, 0, 0, 951782400 - 3600},
	    // An hour west, the RTC on local time half an hour off the kernel's.
	    {{0x05, 0x03, 0x01, 0x00, 0x00, 0x00}, 60, 1, -1800, 1109635200 + 3600 - 1800},
	    // The offset is not applied while the RTC keeps UTC.
	    {{0x04, 0x12, 0x31, 0x06, 0x07, 0x08}, 0, 0, 7200, 1104473228},
	};
	WallClockKept kept;
	for (const auto &r : rows) {
		tz = {r.west, 0};
		wall_cmos_clock = r.wall;
		adjkerntz = r.adj;
		rtc_put(r.rtc);
		inittodr(0);
		int32_t got = time_second;
		if (got < r.want || got > r.want + 2)
			printf("  RTC %02x-%02x-%02x %02x:%02x:%02x read as %d, want %d\n",
			       r.rtc.year, r.rtc.month, r.rtc.day, r.rtc.hour, r.rtc.min,
			       r.rtc.sec, got, r.want);
		KT_CHECK(got >= r.want && got <= r.want + 2);

		struct timespec ts = {r.want, 0};
		tc_setclock(&ts);
		resettodr();
		KT_CHECK_EQ(rtcin(RTC_YEAR), r.rtc.year);
		KT_CHECK_EQ(rtcin(RTC_MONTH), r.rtc.month);
		KT_CHECK_EQ(rtcin(RTC_DAY), r.rtc.day);
		KT_CHECK_EQ(rtcin(RTC_HRS), r.rtc.hour);
		KT_CHECK_EQ(rtcin(RTC_MIN), r.rtc.min);
		int sec = rtcin(RTC_SEC);
		KT_CHECK(sec >= r.rtc.sec && sec <= r.rtc.sec + 2);
	}
}

// inittodr steps the clock only when it is 2 seconds or more off the RTC:
// a clock within that keeps its own time, fractions of a second included.
// Each row starts just after an RTC second begins, so the RTC stands
// still while it runs.
KTEST(rtc_clock_stepped_only_two_seconds_off)
{
	static const struct {
		int off;      // seconds the clock is set ahead of the RTC
		bool stepped;
	} rows[] = {{1, false}, {-1, false}, {2, true}, {-2, true}, {5, true}, {0, false}};
	WallClockKept kept;
	for (const auto &r : rows) {
		int sec0 = rtcin(RTC_SEC), n = 0;
		while (rtcin(RTC_SEC) == sec0 && n < 100000000)
			n++;
		// Far off first, so that the clock takes the RTC's second exactly.
		struct timespec away = {time_second - 1000, 0};
		tc_setclock(&away);
		inittodr(0);
		int32_t rtc_now = time_second;
		struct timespec set = {rtc_now + r.off, 500000000};
		tc_setclock(&set);
		int64_t up0 = uptime_us();
		inittodr(0);
		struct timespec now;
		nanotime(&now);
		int64_t e = uptime_us() - up0;
		// Where the clock stands if it kept its time, and if it was
		// stepped to the RTC's whole second (the step comes at once):
		// half a second apart, however long the host held the guest.
		int64_t now_us = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
		int64_t kept_us = (int64_t)set.tv_sec * 1000000 + set.tv_nsec / 1000 + e;
		int64_t step_us = (int64_t)rtc_now * 1000000 + e;
		bool kept_time = now_us - kept_us > -200000 && now_us - kept_us < 200000;
		bool at_rtc = now_us - step_us > -200000 && now_us - step_us < 200000;
		if (r.stepped ? !at_rtc : !kept_time)
			printf("  clock %+d s off the RTC: now %d.%09ld, RTC %d, %lld us\n", r.off,
			       (int)now.tv_sec, (long)now.tv_nsec, rtc_now, (long long)e);
		KT_CHECK(r.stepped ? at_rtc : kept_time);
	}
}

// machdep.disable_rtc_set: setting the time leaves the RTC as it was.
KTEST(rtc_left_alone_when_setting_is_disabled)
{
	WallClockKept kept;
	tz = {0, 0};
	wall_cmos_clock = 0;
	disable_rtc_set = 0;
	struct timespec ts = {1109635200, 0}; // 2005-03-01
	tc_setclock(&ts);
	resettodr();
	KT_CHECK_EQ(rtcin(RTC_YEAR), 0x05);
	int on = 1;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "machdep.disable_rtc_set", nullptr, nullptr,
				       &on, sizeof(on), nullptr, 0) == 0);
	KT_CHECK_EQ(disable_rtc_set, 1);
	ts = {2145913200, 0}; // 2037-12-31
	tc_setclock(&ts);
	resettodr();
	KT_CHECK_EQ(rtcin(RTC_YEAR), 0x05);
	KT_CHECK_EQ(rtcin(RTC_MONTH), 0x03);
	KT_CHECK_EQ(rtcin(RTC_DAY), 0x01);
}

namespace {
u_int counter2()
{
	mtx_lock_spin(&clock_lock);
	outb(0x43, 0x80); // latch counter 2
	u_int low = inb(0x42);
	u_int high = inb(0x42);
	mtx_unlock_spin(&clock_lock);
	return (high << 8) | low;
}

// Counter 2's mode, from the status the read-back command latches.
int counter2_mode()
{
	mtx_lock_spin(&clock_lock);
	outb(0x43, 0xe8); // read back: status only, counter 2
	u_int status = inb(0x42);
	mtx_unlock_spin(&clock_lock);
	return (int)((status >> 1) & 0x07);
}
} // namespace

// The console bell: a beep owns counter 2 and the speaker gate until its
// time is up, a second bell meanwhile only changes the pitch, and a
// counter held by the tone generator refuses the bell.
KTEST(clock_sysbeep_owns_counter2_until_it_ends)
{
	if (!threads_ready())
		return;
	Warm w;
	KT_REQUIRE(acquire_timer2(0x36) == 0);
	KT_CHECK_EQ(acquire_timer2(0x36), -1);
	KT_CHECK_EQ(sysbeep(0x1000, 2), -1);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0);
	KT_CHECK_EQ(release_timer2(), 0);
	KT_CHECK_EQ(release_timer2(), -1);

	// A square wave's count stands anywhere from the period down, so
	// only its top shows the pitch (a low byte lost gives a period 256
	// times longer).
	KT_CHECK_EQ(sysbeep(0x2345, hz / 4), 0);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0x03);
	KT_CHECK(counter2() <= 0x2345);
	KT_CHECK_EQ(acquire_timer2(0x36), -1); // the beep has it
	KT_CHECK_EQ(sysbeep(0x00ff, 1), 0);    // re-pitched
	KT_CHECK(counter2() <= 0x00ff);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0x03);
	static int chan;
	KT_CHECK(sleep_until([] { return (inb(0x61) & 0x03) == 0; }, 10 * hz, &chan));
	KT_CHECK_EQ(acquire_timer2(0x36), 0); // given back when it ended
	KT_CHECK_EQ(release_timer2(), 0);

	// The next bell sounds and ends again.
	KT_CHECK_EQ(sysbeep(0x0800, 1), 0);
	KT_CHECK_EQ(inb(0x61) & 0x03, 0x03);
	KT_CHECK(sleep_until([] { return (inb(0x61) & 0x03) == 0; }, 10 * hz, &chan));

	// Giving the counter back puts it into square-wave mode, whatever
	// mode its holder chose (the read-back command's status byte).
	KT_REQUIRE(acquire_timer2(0x30) == 0); // mode 0
	KT_CHECK_EQ(counter2_mode(), 0);
	KT_CHECK_EQ(release_timer2(), 0);
	KT_CHECK_EQ(counter2_mode(), 3);
}

// Profiling runs the RTC at 1024 Hz and its end puts 128 Hz back; with the
// APIC timer the RTC is not the clock and stays as it is.
KTEST(clock_profiling_switches_the_rtc_rate)
{
	u_int ef = intr_disable();
	int before = rtcin(RTC_STATUSA) & 0x7f;
	cpu_startprofclock();
	int during = rtcin(RTC_STATUSA) & 0x7f;
	cpu_stopprofclock();
	int after = rtcin(RTC_STATUSA) & 0x7f;
	intr_restore(ef);
	KT_CHECK_EQ(before, 0x29);
	KT_CHECK_EQ(during, using_lapic_timer ? 0x29 : 0x26);
	KT_CHECK_EQ(after, 0x29);
}

// machdep.i8254_freq and machdep.tsc_freq read their clock's rate, and a
// write sets it where the clocks use it: counter 0's period and the
// timecounters' rates.
KTEST(clock_frequency_nodes_read_and_set_their_clocks)
{
	Warm w;
	auto tc_named = [](const char *name) {
		struct timecounter *tc = timecounters;
		while (tc != nullptr && strcmp(tc->tc_name, name) != 0)
			tc = tc->tc_next;
		return tc;
	};
	auto get = [](const char *node, u_int *v) {
		size_t len = sizeof(*v);
		return kernel_sysctlbyname(curthread, node, v, &len, nullptr, 0, nullptr, 0);
	};
	auto set = [](const char *node, u_int v) {
		return kernel_sysctlbyname(curthread, node, nullptr, nullptr, &v, sizeof(v),
					   nullptr, 0);
	};
	u_int v = 0;
	struct timecounter *i8254 = tc_named("i8254");
	KT_REQUIRE(i8254 != nullptr);
	u_int f0 = timer_freq;
	int max0 = timer0_max_count;
	KT_CHECK_EQ(get("machdep.i8254_freq", &v), 0);
	KT_CHECK_EQ(v, f0);
	KT_CHECK_EQ(set("machdep.i8254_freq", f0 + 40 * (u_int)hz), 0);
	KT_CHECK_EQ(timer_freq, f0 + 40 * (u_int)hz);
	KT_CHECK_EQ(i8254->tc_frequency, (uint64_t)(f0 + 40 * (u_int)hz));
	if (!using_lapic_timer)
		KT_CHECK_EQ(timer0_max_count, ((int)(f0 + 40 * (u_int)hz) + hz / 2) / hz);
	KT_CHECK_EQ(set("machdep.i8254_freq", f0), 0);
	KT_CHECK_EQ(timer_freq, f0);
	KT_CHECK_EQ(i8254->tc_frequency, (uint64_t)f0);
	KT_CHECK_EQ(timer0_max_count, max0);
	// The largest rate whose count still fits counter 0's 16 bits at hz
	// is taken (a count of 0x10000 runs as 0); the next ones are not.
	static const struct {
		u_int extra;  // beyond 0x10000 periods of hz
		int error;
	} edges[] = {{0, 0}, {(u_int)hz / 2 - 1, 0}, {(u_int)hz / 2, EINVAL},
		     {(u_int)hz, EINVAL}};
	for (const auto &e : edges) {
		u_int f = 0x10000u * (u_int)hz + e.extra;
		KT_CHECK_EQ(set("machdep.i8254_freq", f), e.error);
		KT_CHECK_EQ(timer_freq, e.error ? f0 : f);
		if (!using_lapic_timer)
			KT_CHECK_EQ(timer0_max_count, e.error ? max0 : 0xffff);
		set("machdep.i8254_freq", f0);
	}
	KT_CHECK_EQ(timer_freq, f0);
	KT_CHECK_EQ(timer0_max_count, max0);

	struct timecounter *tsc = tc_named("TSC");
	if (tsc == nullptr || tsc->tc_frequency == 0) {
		KT_CHECK_EQ(get("machdep.tsc_freq", &v), EOPNOTSUPP);
		return;
	}
	uint64_t t0 = tsc_freq;
	KT_CHECK_EQ(get("machdep.tsc_freq", &v), 0);
	KT_CHECK_EQ(v, (u_int)t0);
	// Odd and even rates both ways, so no bit of the old rate is kept.
	const u_int rates[] = {(u_int)t0 + 1000, ((u_int)t0 | 1u) + 2, (u_int)t0 & ~1u, (u_int)t0};
	for (u_int r : rates) {
		KT_CHECK_EQ(set("machdep.tsc_freq", r), 0);
		KT_CHECK_EQ(tsc_freq, (uint64_t)r);
		KT_CHECK_EQ(tsc->tc_frequency, (uint64_t)r);
		KT_CHECK_EQ(get("machdep.tsc_freq", &v), 0);
		KT_CHECK_EQ(v, r);
	}
	KT_CHECK_EQ(tsc_freq, t0);

	// Without a rate the TSC counter is not offered. Checked with the
	// i8254 keeping time, so the rate of 0 is never used.
	char hw[32] = {};
	size_t len = sizeof(hw);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.timecounter.hardware", hw, &len,
				       nullptr, 0, nullptr, 0) == 0);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.timecounter.hardware", nullptr,
				       nullptr, "i8254", 6, nullptr, 0) == 0);
	int until = ticks + 2;
	while (ticks - until < 0)
		cpu_spinwait(); // the switch is in the hands
	u_int ef = intr_disable();
	tsc->tc_frequency = 0;
	int err = get("machdep.tsc_freq", &v);
	tsc->tc_frequency = t0;
	intr_restore(ef);
	KT_CHECK_EQ(err, EOPNOTSUPP);
	kernel_sysctlbyname(curthread, "kern.timecounter.hardware", nullptr, nullptr, hw,
			    strlen(hw) + 1, nullptr, 0);
}
