#pragma once
// VM entry points used outside the VM subsystem.

#include "sys/types.h"
#include "vm/vm.h"

// vm_fault flags.
#define VM_FAULT_NORMAL 0
#define VM_FAULT_DIRTY 8   // a write: mark the page dirty

__BEGIN_DECLS
int vm_fault(vm_map_t map, vm_offset_t va, vm_prot_t type, int flags);
int useracc(const void *addr, size_t len, int rw);
int vslock(void *addr, size_t len);
void vsunlock(void *addr, size_t len);
__END_DECLS
