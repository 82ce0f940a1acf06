// The VM start-up step: page size, then the page array and its queues.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "vm/vm_page.h"

extern "C" void vm_mem_init(void *dummy __unused)
{
	vm_set_page_size();
	virtual_avail = vm_page_startup(virtual_avail);
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);
