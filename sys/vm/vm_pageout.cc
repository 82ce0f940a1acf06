// The page daemon's wake-up side. The daemon itself starts late in the
// boot; until it exists a wake-up only records that it is wanted.

#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_page.h"

extern "C" {
struct proc *pageproc;            // the page daemon, once started
static int vm_uncache_wanted;

void pagedaemon_wakeup(void)
{
	if (!vm_pages_needed && (curthread == nullptr || pageproc == nullptr ||
				    curthread->td_proc != pageproc)) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
}

void vmuncachedaemon_wakeup(void)
{
	vm_uncache_wanted = 1;
	wakeup(&vm_uncache_wanted);
}
}
