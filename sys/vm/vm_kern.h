#pragma once
// Kernel memory: the kernel map and its submaps, and the page-granular
// allocators behind malloc and the zone allocator.

#include "sys/types.h"
#include "vm/vm.h"
#include "i386/include/pmap.h"

// Kernel map addresses start here; kernel object offsets count from it.
#define VM_KERNEL_MAP_START ((vm_offset_t)0xbfeff000)

struct vm_page;
struct kva_md_info;

__BEGIN_DECLS
extern vm_map_t kmem_map;
extern vm_map_t clean_map;
extern vm_map_t buffer_map;
extern vm_map_t pager_map;
extern vm_map_t exec_map;
extern vm_map_t pipe_map;
extern vm_map_t kld_map;
extern vm_offset_t kld_map_v;
extern vm_size_t kld_map_size;
extern int exec_map_entries;

void kmem_init(vm_offset_t start, vm_offset_t end);
vm_map_t kld_mem_init(vm_offset_t start, vm_offset_t end);
vm_offset_t kmem_alloc(vm_map_t map, vm_size_t size);
vm_offset_t kmem_alloc_nofault(vm_map_t map, vm_size_t size);
vm_offset_t kmem_alloc_wait(vm_map_t map, vm_size_t size);
void kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size);
void kmem_free_wakeup(vm_map_t map, vm_offset_t addr, vm_size_t size);
vm_offset_t kmem_malloc(vm_map_t map, vm_size_t size, int flags);
vm_map_t kmem_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max,
    vm_size_t size);
int vm_map_veto(void);
// The boot tables and the kernel submaps; run once by the CPU start-up.
void vm_ksubmap_init(struct kva_md_info *kmi);

// The page record behind a kernel address (null when none is mapped).
struct vm_page *kmem_page_of(vm_offset_t va);
__END_DECLS
