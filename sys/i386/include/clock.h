#pragma once
// The machine's clocks as other code reaches them: the RTC's
// registers, the TSC rate and the lock of the i8254 and RTC port sequences.

#include "sys/types.h"

struct mtx;

// RTC (MC146818) registers.
#define RTC_SEC 0x00
#define RTC_MIN 0x02
#define RTC_HRS 0x04
#define RTC_WDAY 0x06
#define RTC_DAY 0x07
#define RTC_MONTH 0x08
#define RTC_YEAR 0x09
#define RTC_STATUSA 0x0a
#define RTC_STATUSB 0x0b
#define RTC_INTR 0x0c
#define RTC_STATUSD 0x0d
#define RTC_DIAG 0x0e
#define RTC_RESET 0x0f
#define RTC_BASELO 0x15  // base memory, KB
#define RTC_BASEHI 0x16
#define RTC_EXTLO 0x17   // extended memory, KB
#define RTC_EXTHI 0x18

// machdep sysctl numbers.
#define CPU_ADJKERNTZ 2
#define CPU_DISRTCSET 3
#define CPU_BOOTINFO 4
#define CPU_WALLCLOCK 5

__BEGIN_DECLS
extern struct mtx clock_lock;  // "clk"
extern uint64_t tsc_freq;      // TSC ticks per second, 0 until calibrated
extern int adjkerntz;          // local time offset from UTC, seconds
extern int disable_rtc_set;    // never write the RTC
extern int wall_cmos_clock;    // the RTC keeps local time
int rtcin(int reg);

// The i8254, RTC and TSC clocks (isa/clock.cc, isa/tsc.cc).
extern u_int timer_freq;       // i8254 input, Hz
extern int timer0_max_count;   // counter 0 period in computations
extern int using_lapic_timer;
extern int statclock_disable;
extern int tsc_present;
extern void (*do_delay_ptr)(int n);
void DELAY(int n);
void DO_DELAY(int n);
void writertc(int reg, u_char val);
void set_timer_freq(u_int freq, int intr_freq);
u_int calibrate_clocks(void);
bool i8254_tsc_span(u_int ticks, uint64_t step_max, uint64_t *tsc, uint64_t *elapsed);
void startrtclock(void);
void cpu_initclocks(void);
void cpu_startprofclock(void);
void cpu_stopprofclock(void);
void inittodr(int32_t base);
void resettodr(void);
int sysbeep(int pitch, int period);
int acquire_timer2(int mode);
int release_timer2(void);
void i8254_restore(void);
void rtc_restore(void);
void timer_restore(void);
void init_TSC(void);
void init_TSC_tc(void);
__END_DECLS
