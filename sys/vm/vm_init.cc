// The VM start-up step: page size, the page array and its queues, the
// zone allocator on its boot pages, objects and maps, the kernel map, the
// pmap module and the pagers.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/sysctl.h"
#include "vm/uma.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

extern "C" {
vm_offset_t bootstrap_vm_start, bootstrap_vm_end;   // used by the page array
vm_offset_t dynamic_vm_start, dynamic_vm_end;       // free at VM start-up
}
SYSCTL_ULONG(_kern, OID_AUTO, bootstrap_vm_start, CTLFLAG_RD, &bootstrap_vm_start, 0,
	     "Bootstrap: Reserved virtual memory start");
SYSCTL_ULONG(_kern, OID_AUTO, bootstrap_vm_end, CTLFLAG_RD, &bootstrap_vm_end, 0,
	     "Bootstrap: Reserved virtual memory end");
SYSCTL_ULONG(_kern, OID_AUTO, vm_start, CTLFLAG_RD, &dynamic_vm_start, 0,
	     "Dynamic available virtual memory start");
SYSCTL_ULONG(_kern, OID_AUTO, vm_end, CTLFLAG_RD, &dynamic_vm_end, 0,
	     "Dynamic available virtual memory end");

extern "C" void vm_mem_init(void *dummy __unused)
{
	vm_set_page_size();
	bootstrap_vm_start = dynamic_vm_start = virtual_avail;
	dynamic_vm_end = virtual_end;
	virtual_avail = vm_page_startup(virtual_avail);
	bootstrap_vm_end = virtual_avail;
	uma_startup((void *)vm_boot_pages_va, boot_pages);
	vm_object_init();
	vm_map_startup();
	kmem_init(virtual_avail, virtual_end);
	if (kld_map_v != 0)
		kld_mem_init(kld_map_v, kld_map_v + kld_map_size);
	pmap_init();
	vm_pager_init();
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);
