#pragma once
// Basic virtual-memory types. The maps, objects and pages of
// the VM subsystem arrive with it; the trap path needs only these names.

#include "sys/types.h"

typedef u_char vm_prot_t;
typedef uint64_t vm_ooffset_t;   // byte offset into an object
typedef int boolean_t;
#define VM_PROT_NONE ((vm_prot_t)0x00)
#define VM_PROT_READ ((vm_prot_t)0x01)
#define VM_PROT_WRITE ((vm_prot_t)0x02)
#define VM_PROT_EXECUTE ((vm_prot_t)0x04)

struct vm_map;
typedef struct vm_map *vm_map_t;
struct vmspace;

// Results of the VM operations.
#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_PROTECTION_FAILURE 2
#define KERN_NO_SPACE 3
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
