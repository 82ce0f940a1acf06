// The machine's clocks. What machine start-up needs so far:
// RTC (CMOS) register reads and the TSC rate. The i8254 timer, the TSC
// calibration, DELAY and the time-of-day routines join this file.

#include "sys/mutex.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"

#define IO_RTC 0x70

extern "C" {
struct mtx clock_lock;
uint64_t tsc_freq;    // set by the TSC calibration; 0 until then
int adjkerntz;        // local time offset from UTC, seconds
int disable_rtc_set;  // never write the RTC
int wall_cmos_clock;  // the RTC keeps local time
}

// Dummy reads of port 0x84 give the RTC time between the index and data.
static inline void rtc_delay(void) { inb(0x84); }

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
