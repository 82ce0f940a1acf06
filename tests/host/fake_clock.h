#pragma once
// The machine's clock hooks and the software-interrupt scheduler as the
// host tests see them: calls are counted, nothing else happens.

namespace fake {
extern int swi_scheduled;        // swi_sched calls
extern int initclocks_calls;     // cpu_initclocks calls
extern int profclock_switches;   // cpu_startprofclock minus cpu_stopprofclock
extern int sched_clock_calls;
extern int kse_statclock_calls;    // thread_statclock calls
extern int kse_statclock_user;     // and the mode of the last
} // namespace fake
