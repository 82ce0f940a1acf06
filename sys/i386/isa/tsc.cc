// The processor's time-stamp counter: measured against DELAY at
// start-up and offered as the preferred timecounter.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

#define POWER_PM_TYPE_APM 0
// A rough rate first: the least of TSC_ROUGH spans of 2 ms (a stall of
// the host that hides a counter period only ever raises one). Then one
// span of 100 ms that leaves out every step longer than half a period
// by the rough rate, so each tick it counts is seen.
#define TSC_ROUGH 5

extern "C" {
uint64_t tsc_freq;    // TSC ticks per second, 0 until measured
int tsc_present;

// The power-management back end's type, once it exists.
__attribute__((weak)) int power_pm_get_type(void);
}

static u_int tsc_get_timecount(struct timecounter *tc __unused)
{
	return (u_int)rdtsc();
}

static struct timecounter tsc_timecounter = {
    tsc_get_timecount, nullptr, ~0u, 0, "TSC", 800, nullptr, nullptr, {}};

// TSC ticks per second from a span, 0 for none.
static uint64_t tsc_rate(uint64_t tsc, uint64_t ticks)
{
	return ticks == 0 ? 0 : tsc * timer_freq / ticks;
}

// The TSC's rate against counter 0, 0 when the counter does not run.
static uint64_t tsc_measure(void)
{
	uint64_t tsc, ticks, rough = ~0ull;

	for (int i = 0; i < TSC_ROUGH; i++) {
		if (!i8254_tsc_span(timer_freq / 500, 0, &tsc, &ticks))
			return 0;
		if (tsc_rate(tsc, ticks) < rough)
			rough = tsc_rate(tsc, ticks);
	}
	uint64_t step_max = rough * (uint64_t)(timer0_max_count / 2) / timer_freq;
	if (step_max == 0 || !i8254_tsc_span(timer_freq / 10, step_max, &tsc, &ticks))
		return 0;
	return tsc_rate(tsc, ticks);
}

extern "C" void init_TSC(void)
{
	if ((cpu_feature & CPUID_TSC) == 0) {
		tsc_present = 0;
		return;
	}
	tsc_present = 1;
	if (bootverbose)
		printf("Calibrating TSC clock ... ");
	tsc_freq = tsc_measure();
	if (bootverbose)
		printf("TSC clock: %ju Hz\n", (uintmax_t)tsc_freq);
}

extern "C" void init_TSC_tc(void)
{
	if (power_pm_get_type != nullptr && power_pm_get_type() == POWER_PM_TYPE_APM) {
		tsc_timecounter.tc_quality = -1000;
		if (bootverbose)
			printf("TSC timecounter disabled: APM enabled.\n");
	}
	if (tsc_present && tsc_freq != 0 && !tsc_is_broken) {
		tsc_timecounter.tc_frequency = tsc_freq;
		tc_init(&tsc_timecounter);
	}
}

// The low 32 bits carry every frequency this kernel meets.
static int sysctl_machdep_tsc_freq(SYSCTL_HANDLER_ARGS)
{
	u_int freq;
	int error;

	if (tsc_timecounter.tc_frequency == 0)
		return EOPNOTSUPP;
	freq = (u_int)tsc_freq;
	error = sysctl_handle_int(oidp, &freq, 0, req);
	if (error == 0 && req->newptr != nullptr) {
		tsc_freq = (tsc_freq & 0xffffffff00000000ull) | freq;
		tsc_timecounter.tc_frequency = tsc_freq;
	}
	return error;
}
SYSCTL_PROC(_machdep, OID_AUTO, tsc_freq, CTLTYPE_QUAD | CTLFLAG_RW, nullptr,
	    sizeof(u_int), sysctl_machdep_tsc_freq, "IU", "");
