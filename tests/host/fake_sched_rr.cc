// The scheduler's round-robin interval for code that budgets its runs by
// it (the ARP handler): the host tests have no scheduler of their own.

#include "sys/kernel.h"
#include "sys/sched.h"

extern "C" int sched_rr_interval(void)
{
	return hz / 10 > 0 ? hz / 10 : 1;
}
