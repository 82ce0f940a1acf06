// The page daemon's wake-up side, and the daemon's start. Until the scan
// exists the daemon sizes the swap pager and wakes the threads waiting for
// memory once free pages are back above the minimum.

#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/swap_pager.h"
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

extern "C" void vm_pageout(void)
{
	swap_pager_swap_init();
	mtx_lock(&vm_page_queue_mtx);
	for (;;) {
		if (vm_pages_needed &&
		    cnt.v_free_count + cnt.v_cache_count >= cnt.v_free_min) {
			vm_pages_needed = 0;
			wakeup(&cnt.v_free_count);
		}
		msleep(&vm_pages_needed, &vm_page_queue_mtx, 68, "psleep", hz);
	}
}

#ifndef HOST_TEST
static struct kproc_desc page_kp = {"pagedaemon", vm_pageout, &pageproc};
SYSINIT(pagedaemon, SI_SUB_KTHREAD_IDLE, SI_ORDER_FIRST, kproc_start, &page_kp);
#endif
