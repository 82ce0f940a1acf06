// Wake-up side of the idle page-zeroing thread; the thread sleeps on
// vm_page_zero_count until freed pages give it work.

#include "sys/systm.h"
#include "vm/vm_page.h"

extern "C" void vm_page_zero_idle_wakeup(void)
{
	wakeup(&vm_page_zero_count);
}
