#pragma once
// The machine's clocks as other code reaches them: the RTC's
// registers, the TSC rate and the lock of the i8254 and RTC port sequences.

#include "sys/types.h"

struct mtx;

// RTC (MC146818) registers.
#define RTC_SEC 0x00
#define RTC_MIN 0x02
#define RTC_HRS 0x04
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
__END_DECLS
