// Host memory has no page tables: a kernel address is its own physical
// address.

#include "sys/types.h"
#include "vm/vm.h"
#include "i386/include/pmap.h"

extern "C" __attribute__((weak)) vm_paddr_t pmap_kextract(vm_offset_t va)
{
	return (vm_paddr_t)va;
}
