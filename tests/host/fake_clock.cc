// Stand-ins for the machine clocks, the scheduler's tick and swi_sched,
// weak so that the real ones win wherever they are linked in too.

#include "fake_clock.h"

#include "sys/interrupt.h"
#include "sys/sched.h"

namespace fake {
int swi_scheduled;
int initclocks_calls;
int profclock_switches;
int sched_clock_calls;
} // namespace fake

extern "C" {
__attribute__((weak)) void *softclock_ih;
__attribute__((weak)) void swi_sched(void *, int) { fake::swi_scheduled++; }
__attribute__((weak)) void cpu_initclocks(void) { fake::initclocks_calls++; }
__attribute__((weak)) void cpu_startprofclock(void) { fake::profclock_switches++; }
__attribute__((weak)) void cpu_stopprofclock(void) { fake::profclock_switches--; }
__attribute__((weak)) void sched_clock(struct thread *) { fake::sched_clock_calls++; }
}
