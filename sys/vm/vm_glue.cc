// Process 0's last job: the swapper. With no processes to swap yet it
// only idles.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"

extern "C" void scheduler(void *dummy __unused)
{
	if (bootverbose)
		printf("swapper: nothing to schedule, idling\n");
	for (;;)
		halt();
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);
