// The PC clocks: i8254 counter 0 (the clock interrupt and a timecounter
// extended to 32 bits in software), counter 2 (the speaker), DELAY, and
// the CMOS real-time clock (time of day, and the statistics and profiling
// interrupt).

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "ddb/ddb.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/psl.h"

#include <stdarg.h>

#define IO_RTC 0x70
#define IO_TIMER1 0x40
#define TIMER_CNTR0 (IO_TIMER1 + 0)
#define TIMER_CNTR2 (IO_TIMER1 + 2)
#define TIMER_MODE (IO_TIMER1 + 3)
#define TIMER_SEL0 0x00
#define TIMER_SEL2 0x80
#define TIMER_LATCH 0x00
#define TIMER_RATEGEN 0x04
#define TIMER_SQWAVE 0x06
#define TIMER_16BIT 0x30
#define IO_PPI 0x61
#define PPI_SPKR 0x03        // gate and speaker data
#define TIMER_DEFAULT_FREQ 1193182

#define RTCSA_TUP 0x80       // update in progress
#define RTCSA_DIVIDER 0x20   // 32.768 kHz time base
#define RTCSA_NOPROF (RTCSA_DIVIDER | 0x09)  // 128 Hz
#define RTCSA_PROF (RTCSA_DIVIDER | 0x06)    // 1024 Hz
#define RTCSB_HALT 0x80
#define RTCSB_PINTR 0x40
#define RTCSB_24HR 0x02
#define RTCIR_PERIOD 0x40
#define RTCSD_PWR 0x80       // valid time and RAM
#define RTC_NOPROFRATE 128
#define RTC_PROFRATE 1024
#define RTCDG_BITS                                                             \
	"\020\010clock_battery\007ROM_cksum\006config_unit\005memory_size"     \
	"\004fixed_disk\003invalid_time"

#define CALIBRATE_BUDGET 100000000
// The update-in-progress bit stays set for under 2 ms on a working RTC.
#define RTC_UIP_WAIT_US 20000

#define TIMER2_RELEASED 0
#define TIMER2_ACQUIRED 2

extern "C" {
struct mtx clock_lock;
int adjkerntz;        // local time offset from UTC, seconds
int disable_rtc_set;  // never write the RTC
int wall_cmos_clock;  // the RTC keeps local time
int statclock_disable;
u_int timer_freq = TIMER_DEFAULT_FREQ;
int timer0_max_count;
int timer0_real_max_count;
int using_lapic_timer;
void (*do_delay_ptr)(int n) = DO_DELAY;

// The local APIC timer arrives with its own code.
__attribute__((weak)) int lapic_setup_clock(void);
}

static u_int i8254_offset;
static u_int i8254_lastcount;
static int i8254_ticked;
static struct intsrc *i8254_intsrc;
static int (*i8254_pending)(struct intsrc *);
static u_char rtc_statusa = RTCSA_NOPROF;
static u_char rtc_statusb = RTCSB_24HR;
static int pscnt = 1;
static int psdiv = 1;
static int timer2_state = TIMER2_RELEASED;
static int beeping;

static u_int i8254_get_timecount(struct timecounter *tc);
static u_int i8254_simple_get_timecount(struct timecounter *tc);

static struct timecounter i8254_timecounter = {
    i8254_get_timecount, nullptr, ~0u, TIMER_DEFAULT_FREQ, "i8254", 0,
    nullptr, nullptr, {}};

static const u_char daysinmonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static inline int bcd2bin(int b) { return ((b >> 4) & 0x0f) * 10 + (b & 0x0f); }
static inline int bin2bcd(int b) { return ((b / 10) << 4) | (b % 10); }
static inline bool leapyear(int y) { return y % 4 == 0; }
static inline void rtc_delay(void) { inb(0x84); }
// The zone settimeofday set: the RTC holds UTC less its minutes west.
static inline int tz_west_seconds(void)
{
	return tz.tz_minuteswest * 60;
}

// Counter 0's current count; the caller holds clock_lock.
static int getit(void)
{
	outb(TIMER_MODE, TIMER_SEL0 | TIMER_LATCH);
	int low = inb(TIMER_CNTR0);
	int high = inb(TIMER_CNTR0);
	return (high << 8) | low;
}

extern "C" int rtcin(int reg)
{
	mtx_lock_spin(&clock_lock);
	outb(IO_RTC, reg);
	rtc_delay();
	u_char val = inb(IO_RTC + 1);
	rtc_delay();
	mtx_unlock_spin(&clock_lock);
	return val;
}

extern "C" void writertc(int reg, u_char val)
{
	mtx_lock_spin(&clock_lock);
	rtc_delay();
	outb(IO_RTC, reg);
	rtc_delay();
	outb(IO_RTC + 1, val);
	rtc_delay();
	mtx_unlock_spin(&clock_lock);
}

// The reload count of timer 0 for a rate: the counter has 16 bits (0 in it
// stands for 0x10000), so a rate it cannot reach is held at its limit
// rather than wrapped into one about a hundred times faster.
static int timer0_count_for(u_int freq, int intr_freq)
{
	if (intr_freq <= 0)
		return 0x10000;
	uint64_t n = ((uint64_t)freq + (u_int)intr_freq / 2) / (u_int)intr_freq;
	if (n < 1)
		n = 1;
	if (n > 0x10000)
		n = 0x10000;
	return (int)n;
}

extern "C" void set_timer_freq(u_int freq, int intr_freq)
{
	int new_timer0_real_max_count;

	i8254_timecounter.tc_frequency = freq;
	mtx_lock_spin(&clock_lock);
	timer_freq = freq;
	if (using_lapic_timer)
		new_timer0_real_max_count = 0x10000;
	else
		new_timer0_real_max_count = timer0_count_for(timer_freq, intr_freq);
	if (new_timer0_real_max_count != timer0_real_max_count) {
		timer0_real_max_count = new_timer0_real_max_count;
		timer0_max_count = timer0_real_max_count == 0x10000 ? 0xffff
								    : timer0_real_max_count;
		outb(TIMER_MODE, TIMER_SEL0 | TIMER_RATEGEN | TIMER_16BIT);
		outb(TIMER_CNTR0, timer0_real_max_count & 0xff);
		outb(TIMER_CNTR0, timer0_real_max_count >> 8);
	}
	mtx_unlock_spin(&clock_lock);
}

extern "C" void DO_DELAY(int n)
{
	int delta, prev_tick, tick_now, ticks_left;

	if (timer0_max_count == 0)
		set_timer_freq(timer_freq, hz);
	// The debugger may have stopped the system with clock_lock held.
	if (!kdb_active) {
		mtx_lock_spin(&clock_lock);
		prev_tick = getit();
		mtx_unlock_spin(&clock_lock);
	} else {
		prev_tick = 1;
	}
	if (n <= 0)
		return;
	// 1.193182 ticks per microsecond in 32-bit fixed point when it fits.
	if (n <= 255)
		ticks_left = (n * 39099 + 32767) / 32768;
	else
		ticks_left = (int)(((uint64_t)n * timer_freq + 999999) / 1000000);
	while (ticks_left > 0) {
		if (kdb_active) {
			inb(0x84);
			tick_now = prev_tick - 1;
			if (tick_now <= 0)
				tick_now = timer0_max_count;
		} else {
			mtx_lock_spin(&clock_lock);
			tick_now = getit();
			mtx_unlock_spin(&clock_lock);
		}
		delta = prev_tick - tick_now;
		prev_tick = tick_now;
		if (delta < 0) {
			delta += timer0_max_count;
			if (delta < 0)
				delta = 0;
		}
		ticks_left -= delta;
	}
}

extern "C" void DELAY(int n)
{
	do_delay_ptr(n);
}

// One reading of the TSC against counter 0: the TSC between two latches
// of the counter, the counter taken halfway. False when the latches lie
// more than I8254_PAIR_MAX ticks apart: the host stalled its emulator
// in between, and the TSC may stand anywhere in that gap.
#define I8254_PAIR_MAX 64
static bool tsc_pair(uint64_t *t, int *count)
{
	mtx_lock_spin(&clock_lock);
	int before = getit();
	*t = rdtsc();
	int after = getit();
	mtx_unlock_spin(&clock_lock);
	int gap = before - after;
	if (gap < 0)
		gap += timer0_max_count;
	*count = before - gap / 2;
	if (*count < 0)
		*count += timer0_max_count;
	return gap <= I8254_PAIR_MAX;
}

// The TSC over at least `ticks` of counter 0's ticks, added up from the
// differences of readings taken one after another. A step counts on
// neither side when a reading at either end is loose (see tsc_pair) or
// when it is longer by the TSC than `step_max`, since it may then hide a
// whole period (0: no bound). False when the counter does not run
// (I8254_SPAN_STEPS readings).
#define I8254_SPAN_STEPS 10000000
extern "C" bool i8254_tsc_span(u_int ticks, uint64_t step_max, uint64_t *tsc,
			       uint64_t *elapsed)
{
	uint64_t t, prev_t;
	int prev, now;

	if (timer0_max_count == 0)
		set_timer_freq(timer_freq, hz);
	*tsc = *elapsed = 0;
	bool prev_tight = tsc_pair(&prev_t, &prev);
	for (int steps = 0; *elapsed < ticks; steps++) {
		if (steps == I8254_SPAN_STEPS)
			return false;
		bool tight = tsc_pair(&t, &now);
		int delta = prev - now;
		if (delta < 0)
			delta += timer0_max_count;
		if (prev_tight && tight && (step_max == 0 || t - prev_t <= step_max)) {
			*tsc += t - prev_t;
			*elapsed += (uint64_t)delta;
		}
		prev = now;
		prev_t = t;
		prev_tight = tight;
	}
	return true;
}

// Global, so that the debugger names it.
extern "C" void clkintr(void *arg)
{
	struct trapframe *frame = (struct trapframe *)arg;

	// The 32-bit extension of counter 0 is kept even while another counter
	// is selected: the timehands may still read this one until the next
	// wind-up, and a stale wrap flag there would lose a period when it is
	// selected again, stepping uptime back.
	//
	// IRQ 0 marks a reload, so the counter now stands in the period this
	// interrupt opens; remember where.  Taking 0 instead loses the next
	// wrap when the interrupt is serviced late (emulators raise IRQ 0 up
	// to ~100 counts after the reload, longer when the host stalls): a
	// read after the next reload but before its IRQ reaches the 8259A
	// would find neither a smaller count nor a pending request.
	mtx_lock_spin(&clock_lock);
	if (i8254_ticked) {
		i8254_ticked = 0;
	} else {
		i8254_offset += timer0_max_count;
		i8254_lastcount = (u_int)timer0_max_count - (u_int)getit();
	}
	clkintr_pending = 0;
	mtx_unlock_spin(&clock_lock);
	if (!using_lapic_timer)
		hardclock(frame);
}

extern "C" void rtcintr(void *arg)
{
	struct trapframe *frame = (struct trapframe *)arg;

	while (rtcin(RTC_INTR) & RTCIR_PERIOD) {
		if (profprocs != 0) {
			if (--pscnt == 0)
				pscnt = psdiv;
			profclock(frame);
		}
		if (pscnt == psdiv)
			statclock(frame);
	}
}

extern "C" int acquire_timer2(int mode)
{
	if (timer2_state != TIMER2_RELEASED)
		return -1;
	timer2_state = TIMER2_ACQUIRED;
	outb(TIMER_MODE, TIMER_SEL2 | (mode & 0x3f));
	return 0;
}

extern "C" int release_timer2(void)
{
	if (timer2_state != TIMER2_ACQUIRED)
		return -1;
	timer2_state = TIMER2_RELEASED;
	outb(TIMER_MODE, TIMER_SEL2 | TIMER_SQWAVE | TIMER_16BIT);
	return 0;
}

static void sysbeepstop(void *chan __unused)
{
	outb(IO_PPI, inb(IO_PPI) & ~PPI_SPKR);
	release_timer2();
	beeping = 0;
}

extern "C" int sysbeep(int pitch, int period)
{
	if (acquire_timer2(TIMER_SQWAVE | TIMER_16BIT) && !beeping)
		return -1;
	mtx_lock_spin(&clock_lock);
	outb(TIMER_CNTR2, pitch & 0xff);
	outb(TIMER_CNTR2, (pitch >> 8) & 0xff);
	mtx_unlock_spin(&clock_lock);
	if (!beeping) {
		outb(IO_PPI, inb(IO_PPI) | PPI_SPKR);
		beeping = period;
		timeout(sysbeepstop, nullptr, period);
	}
	return 0;
}

// The i8254's rate against one RTC second; timer_freq when the RTC cannot
// say.
extern "C" u_int calibrate_clocks(void)
{
	uint64_t old_i8254, start_i8254, tot_count;
	int sec, start_sec, timeout_polls;

	if (bootverbose)
		printf("Calibrating clock(s) ... ");
	if (!(rtcin(RTC_STATUSD) & RTCSD_PWR))
		goto fail;
	timeout_polls = CALIBRATE_BUDGET;

	// Line up with the start of a second.
	for (;;) {
		if (!(rtcin(RTC_STATUSA) & RTCSA_TUP))
			break;
		if (--timeout_polls == 0)
			goto fail;
	}
	sec = rtcin(RTC_SEC);
	for (;;) {
		if (!(rtcin(RTC_STATUSA) & RTCSA_TUP)) {
			start_sec = rtcin(RTC_SEC);
			if (start_sec != sec)
				break;
		}
		if (--timeout_polls == 0)
			goto fail;
	}

	mtx_lock_spin(&clock_lock);
	old_i8254 = start_i8254 = (uint64_t)getit();
	mtx_unlock_spin(&clock_lock);
	if (start_i8254 == 0 || start_i8254 > (uint64_t)timer0_max_count)
		goto fail;
	tot_count = 0;
	for (;;) {
		int count;
		if (!(rtcin(RTC_STATUSA) & RTCSA_TUP)) {
			sec = rtcin(RTC_SEC);
			if (sec != start_sec)
				break;
		}
		mtx_lock_spin(&clock_lock);
		count = getit();
		mtx_unlock_spin(&clock_lock);
		if (count == 0 || count > timer0_max_count)
			goto fail;
		if ((uint64_t)count > old_i8254)
			tot_count += old_i8254 + (uint64_t)timer0_max_count - (uint64_t)count;
		else
			tot_count += old_i8254 - (uint64_t)count;
		old_i8254 = (uint64_t)count;
		if (--timeout_polls == 0)
			goto fail;
	}
	if (bootverbose)
		printf("i8254 clock: %u Hz\n", (u_int)tot_count);
	return (u_int)tot_count;

fail:
	if (bootverbose)
		printf("failed, using default i8254 clock of %u Hz\n", timer_freq);
	return timer_freq;
}

extern "C" void startrtclock(void)
{
	u_int delta, freq;

	writertc(RTC_STATUSA, rtc_statusa);
	writertc(RTC_STATUSB, RTCSB_24HR);
	set_timer_freq(timer_freq, hz);
	// The measurement is only reported, never used, and takes one to two
	// seconds (a whole RTC second after the next one starts): a boot that
	// reports nothing makes none.
	if (bootverbose) {
		freq = calibrate_clocks();
		delta = freq > timer_freq ? freq - timer_freq : timer_freq - freq;
		if (delta < timer_freq / 100)
			printf("CLK_USE_I8254_CALIBRATION not specified - using "
			       "default frequency\n");
		else
			printf("%d Hz differs from default of %d Hz by more than 1%%\n",
			       (int)freq, (int)timer_freq);
	}
	set_timer_freq(timer_freq, hz);
	tc_init(&i8254_timecounter);
	init_TSC();
}

// With the RTC's own diagnostic byte printed as the kernel's %b does.
static void rtc_diag_print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

extern "C" void cpu_initclocks(void)
{
	int diag;

	using_lapic_timer = lapic_setup_clock != nullptr ? lapic_setup_clock() : 0;
	if (!using_lapic_timer) {
		intr_add_handler("clk", 0, clkintr, nullptr,
				 INTR_TYPE_CLK | INTR_FAST, nullptr);
		i8254_intsrc = intr_lookup_source(0);
		if (i8254_intsrc != nullptr)
			i8254_pending = i8254_intsrc->is_pic->pic_source_pending;
	} else {
		i8254_timecounter.tc_get_timecount = i8254_simple_get_timecount;
		i8254_timecounter.tc_counter_mask = 0xffff;
		set_timer_freq(timer_freq, hz);
	}

	writertc(RTC_STATUSA, rtc_statusa);
	writertc(RTC_STATUSB, RTCSB_24HR);

	if (!statclock_disable && !using_lapic_timer) {
		diag = rtcin(RTC_DIAG);
		if (diag != 0)
			rtc_diag_print("RTC BIOS diagnostic error %b\n", diag, RTCDG_BITS);
		stathz = RTC_NOPROFRATE;
		profhz = RTC_PROFRATE;
		rtc_statusb |= RTCSB_PINTR;
		intr_add_handler("rtc", 8, rtcintr, nullptr,
				 INTR_TYPE_CLK | INTR_FAST, nullptr);
		writertc(RTC_STATUSB, rtc_statusb);
		rtcin(RTC_INTR);
	}
	init_TSC_tc();
}

extern "C" void cpu_startprofclock(void)
{
	if (using_lapic_timer)
		return;
	rtc_statusa = RTCSA_PROF;
	writertc(RTC_STATUSA, rtc_statusa);
	psdiv = pscnt = psratio;
}

extern "C" void cpu_stopprofclock(void)
{
	if (using_lapic_timer)
		return;
	rtc_statusa = RTCSA_NOPROF;
	writertc(RTC_STATUSA, rtc_statusa);
	psdiv = pscnt = 1;
}

// Waits, boundedly, for the RTC to finish an update; false if it never does.
static bool rtc_wait_update(void)
{
	for (int us = 0; us < RTC_UIP_WAIT_US; us += 10) {
		if (!(rtcin(RTC_STATUSA) & RTCSA_TUP))
			return true;
		DELAY(10);
	}
	return false;
}

extern "C" void inittodr(int32_t base)
{
	struct timespec ts;
	int sec, days, year, month, y, m;

	if (base) {
		ts.tv_sec = base;
		ts.tv_nsec = 0;
		tc_setclock(&ts);
	}

	if (!(rtcin(RTC_STATUSD) & RTCSD_PWR))
		goto wrong_time;
	if (!rtc_wait_update())
		goto wrong_time;

	year = bcd2bin(rtcin(RTC_YEAR)) + 1900;
	if (year < 1970)
		year += 100;
	if (year < 1970)
		goto wrong_time;
	month = bcd2bin(rtcin(RTC_MONTH));
	// A month byte outside 1-12 would index past the month table.
	if (month < 1 || month > 12)
		goto wrong_time;
	days = 0;
	for (m = 1; m < month; m++)
		days += daysinmonth[m - 1];
	if (month > 2 && leapyear(year))
		days++;
	days += bcd2bin(rtcin(RTC_DAY)) - 1;
	for (y = 1970; y < year; y++)
		days += leapyear(y) ? 366 : 365;
	sec = ((days * 24 + bcd2bin(rtcin(RTC_HRS))) * 60 + bcd2bin(rtcin(RTC_MIN))) *
		  60 +
	      bcd2bin(rtcin(RTC_SEC));
	sec += tz_west_seconds() + (wall_cmos_clock ? adjkerntz : 0);

	y = time_second - sec;
	if (y <= -2 || y >= 2) {
		ts.tv_sec = sec;
		ts.tv_nsec = 0;
		tc_setclock(&ts);
	}
	return;

wrong_time:
	printf("Invalid time in real time clock.\n");
	printf("Check and reset the date immediately!\n");
}

extern "C" void resettodr(void)
{
	int32_t tm;
	int y, m;

	if (disable_rtc_set)
		return;
	tm = time_second;

	writertc(RTC_STATUSB, RTCSB_HALT | RTCSB_24HR);
	tm -= tz_west_seconds() + (wall_cmos_clock ? adjkerntz : 0);

	writertc(RTC_SEC, (u_char)bin2bcd(tm % 60));
	tm /= 60;
	writertc(RTC_MIN, (u_char)bin2bcd(tm % 60));
	tm /= 60;
	writertc(RTC_HRS, (u_char)bin2bcd(tm % 24));
	tm /= 24;
	writertc(RTC_WDAY, (u_char)((tm + 4) % 7 + 1));
	for (y = 1970, m = leapyear(y) ? 366 : 365; tm >= m;
	     y++, m = leapyear(y) ? 366 : 365)
		tm -= m;
	writertc(RTC_YEAR, (u_char)bin2bcd(y % 100));
	for (m = 0;; m++) {
		int ml = daysinmonth[m];
		if (m == 1 && leapyear(y))
			ml++;
		if (tm < ml)
			break;
		tm -= ml;
	}
	writertc(RTC_MONTH, (u_char)bin2bcd(m + 1));
	writertc(RTC_DAY, (u_char)bin2bcd(tm + 1));

	writertc(RTC_STATUSB, rtc_statusb);
	rtcin(RTC_INTR);
}

static u_int i8254_get_timecount(struct timecounter *tc __unused)
{
	u_int count, eflags;
	int high, low;

	eflags = read_eflags();
	mtx_lock_spin(&clock_lock);
	outb(TIMER_MODE, TIMER_SEL0 | TIMER_LATCH);
	low = inb(TIMER_CNTR0);
	high = inb(TIMER_CNTR0);
	count = (u_int)timer0_max_count - ((high << 8) | low);
	if (count < i8254_lastcount ||
	    (!i8254_ticked &&
	     (clkintr_pending ||
	      ((count < 20 ||
		(!(eflags & PSL_I) && count < (u_int)timer0_max_count / 2u)) &&
	       i8254_pending != nullptr && i8254_pending(i8254_intsrc))))) {
		i8254_ticked = 1;
		i8254_offset += timer0_max_count;
	}
	i8254_lastcount = count;
	count += i8254_offset;
	mtx_unlock_spin(&clock_lock);
	return count;
}

static u_int i8254_simple_get_timecount(struct timecounter *tc __unused)
{
	int high, low;

	mtx_lock_spin(&clock_lock);
	outb(TIMER_MODE, TIMER_SEL0 | TIMER_LATCH);
	low = inb(TIMER_CNTR0);
	high = inb(TIMER_CNTR0);
	mtx_unlock_spin(&clock_lock);
	return (u_int)(timer0_max_count - ((high << 8) | low));
}

extern "C" void i8254_restore(void)
{
	mtx_lock_spin(&clock_lock);
	outb(TIMER_MODE, TIMER_SEL0 | TIMER_RATEGEN | TIMER_16BIT);
	outb(TIMER_CNTR0, timer0_real_max_count & 0xff);
	outb(TIMER_CNTR0, timer0_real_max_count >> 8);
	mtx_unlock_spin(&clock_lock);
}

extern "C" void rtc_restore(void)
{
	writertc(RTC_STATUSB, RTCSB_24HR);
	writertc(RTC_STATUSA, rtc_statusa);
	writertc(RTC_STATUSB, rtc_statusb);
	rtcin(RTC_INTR);
}

extern "C" void timer_restore(void)
{
	i8254_restore();
	rtc_restore();
}

static int sysctl_machdep_i8254_freq(SYSCTL_HANDLER_ARGS)
{
	u_int freq = timer_freq;
	int error = sysctl_handle_int(oidp, &freq, 0, req);

	if (error == 0 && req->newptr != nullptr) {
		// The count must fit timer 0's 16 bits at the clock rate.
		uint64_t n = ((uint64_t)freq + (u_int)hz / 2) / (u_int)hz;
		if (n < 2 || n > 0x10000)
			return EINVAL;
		set_timer_freq(freq, hz);
	}
	return error;
}
SYSCTL_PROC(_machdep, OID_AUTO, i8254_freq, CTLTYPE_INT | CTLFLAG_RW, nullptr,
	    sizeof(u_int), sysctl_machdep_i8254_freq, "IU", "");

DB_SHOW_COMMAND(rtc, db_show_rtc)
{
	int c = rtcin(RTC_INTR), b = rtcin(RTC_STATUSB), a = rtcin(RTC_STATUSA);
	int s = rtcin(RTC_SEC), mi = rtcin(RTC_MIN), h = rtcin(RTC_HRS);
	int d = rtcin(RTC_DAY), mo = rtcin(RTC_MONTH), y = rtcin(RTC_YEAR);
	db_printf("%02x/%02x/%02x %02x:%02x:%02x, A = %02x, B = %02x, C = %02x\n",
		  y, mo, d, h, mi, s, a, b, c);
}

// The PnP nodes of the timer and the real-time clock: claimed quietly,
// as this file drives both itself.

#include "sys/bus.h"
#include "isa/isavar.h"

static struct isa_pnp_id attimer_ids[] = {
    {isa_pnp_eisaid("PNP0100"), "AT timer"},
    {isa_pnp_eisaid("PNP0B00"), "AT realtime clock"},
    {0, nullptr},
};
static_assert(isa_pnp_eisaid("PNP0100") == 0x0001d041);
static_assert(isa_pnp_eisaid("PNP0B00") == 0x000bd041);

static int attimer_probe(device_t dev)
{
	int result = ISA_PNP_PROBE(device_get_parent(dev), dev, attimer_ids);
	if (result <= 0)
		device_quiet(dev);
	return result;
}

static int attimer_attach(device_t dev __unused)
{
	return 0;
}

static kobj_method_t attimer_methods[] = {
    KOBJMETHOD(device_probe, attimer_probe),
    KOBJMETHOD(device_attach, attimer_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    {nullptr, nullptr}};

static struct kobj_class attimer_driver = {"attimer", attimer_methods, 1,
					   nullptr, 0, nullptr};
static devclass_t attimer_devclass;

DRIVER_MODULE(attimer, isa, attimer_driver, attimer_devclass, nullptr,
	      nullptr);
DRIVER_MODULE(attimer, acpi, attimer_driver, attimer_devclass, nullptr,
	      nullptr);
