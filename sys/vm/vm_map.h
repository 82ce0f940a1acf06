#pragma once
// Address maps and address spaces. Only the shape the trap path
// reaches exists yet: a process's space holds its map.

#include "sys/types.h"
#include "vm/vm.h"

struct vm_map {
	vm_offset_t min_offset;   // lowest address of the map
	vm_offset_t max_offset;   // end of the map
};

struct vmspace {
	struct vm_map vm_map;     // the space's map (first)
};

__BEGIN_DECLS
extern vm_map_t kernel_map;   // null until the VM subsystem builds it
__END_DECLS
