// The clock-tick counter. hardclock, statclock and the soft
// watchdog arrive with the clock interrupts; until then nothing advances
// ticks, so time-outs armed on the callout wheel stay pending.

#include "sys/kernel.h"

extern "C" {
int ticks; // hardclock calls so far (wraps)
}
