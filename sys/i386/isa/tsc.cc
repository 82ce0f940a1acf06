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
#define TSC_SLICES 20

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

extern "C" void init_TSC(void)
{
	uint64_t tscval[2];

	if ((cpu_feature & CPUID_TSC) == 0) {
		tsc_present = 0;
		return;
	}
	tsc_present = 1;
	if (bootverbose)
		printf("Calibrating TSC clock ... ");
	// One second in TSC_SLICES slices, taking the shortest: DELAY counts
	// counter 0 by differences and cannot see a whole period pass
	// between two reads (an emulator whose host stalls it does that), so
	// a stall only lengthens a slice, and one long second would leave the
	// frequency high by as much as the stalls lasted.
	tsc_freq = ~0ull;
	for (int i = 0; i < TSC_SLICES; i++) {
		tscval[0] = rdtsc();
		DELAY(1000000 / TSC_SLICES);
		tscval[1] = rdtsc();
		if (tscval[1] - tscval[0] < tsc_freq)
			tsc_freq = tscval[1] - tscval[0];
	}
	tsc_freq *= TSC_SLICES;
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
