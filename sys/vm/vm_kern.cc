// The kernel's address map. The VM subsystem creates it at its
// start-up step; until then it is null and kernel page faults find nothing
// to resolve.

#include "vm/vm_map.h"

extern "C" {
vm_map_t kernel_map;
}
