// Software interrupts for host tests: swi_add records the handler, which a
// test runs by hand; swi_sched (fake_clock) counts the requests.

#include "fake_swi.h"

#include "sys/errno.h"
#include "sys/interrupt.h"

namespace fake {
std::vector<swi_rec> swis;
}

extern "C" __attribute__((weak)) int swi_add(struct intr_event **eventp, const char *name,
					     driver_intr_t handler, void *arg, int pri, int flags,
					     void **cookiep)
{
	fake::swis.push_back({name, handler, arg, pri, flags, true});
	if (eventp != nullptr)
		*eventp = (struct intr_event *)&fake::swis.back();
	if (cookiep != nullptr)
		*cookiep = (void *)fake::swis.size();
	return 0;
}

extern "C" __attribute__((weak)) int swi_remove(void *cookie)
{
	size_t i = (size_t)cookie;
	if (i == 0 || i > fake::swis.size() || !fake::swis[i - 1].live)
		return EINVAL;
	fake::swis[i - 1].live = false;
	return 0;
}
