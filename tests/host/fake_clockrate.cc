// The machine's clock-rate estimate for host tests: a fixed 1 GHz.

#include <cstdint>

#include "sys/errno.h"

extern "C" int cpu_est_clockrate(int cpu_id, uint64_t *rate)
{
	if (cpu_id < 0 || rate == nullptr)
		return EINVAL;
	*rate = 1000000000ULL;
	return 0;
}
