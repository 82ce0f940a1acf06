// User-memory access checks and wiring, and process 0's last job: the
// swapper. With no processes to swap yet it only idles.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "sys/errno.h"
#include "vm/vm_extern.h"

// Until processes have address spaces of their own, user memory is the
// range below VM_MAXUSER_ADDRESS and none of it is ever paged out: access
// is a range check and wiring has nothing to hold down.
static bool user_range(const void *addr, size_t len)
{
	uintptr_t a = (uintptr_t)addr;
	return a <= VM_MAXUSER_ADDRESS && len <= VM_MAXUSER_ADDRESS - a;
}

extern "C" int useracc(const void *addr, size_t len, int rw __unused)
{
	return user_range(addr, len);
}

extern "C" int vslock(void *addr, size_t len)
{
	return user_range(addr, len) ? 0 : EINVAL;
}

extern "C" void vsunlock(void *addr __unused, size_t len __unused)
{
}

extern "C" void scheduler(void *dummy __unused)
{
	if (bootverbose)
		printf("swapper: nothing to schedule, idling\n");
	for (;;)
		halt();
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);
