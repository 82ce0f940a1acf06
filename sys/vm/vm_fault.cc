// Page-fault resolution. No map has entries and no VM object
// exists yet, so no address can be resolved: every fault is reported as an
// address that no map entry covers, and the trap path takes the recovery
// address of a user-memory routine or reports a fatal trap.
// The real resolver replaces this body with the VM subsystem.

#include "sys/pcpu.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"

extern "C" int vm_fault(vm_map_t map __unused, vm_offset_t va __unused,
			vm_prot_t type __unused, int flags __unused)
{
	PCPU_GET(cnt).v_vm_faults++;
	return KERN_INVALID_ADDRESS;
}
