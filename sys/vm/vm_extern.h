/*
 * Declares, with C linkage, the calls for page faults, wiring, access checks and contiguous
 * memory. Wiring a range runs vm_fault on each page in turn. contigmalloc normally joins
 * vm_page_alloc_contig, which takes the pages, with contigmalloc2, which maps them. Structures are
 * only named here, so includers need not pull in their definitions.
 */
#pragma once
// VM entry points used outside the VM subsystem.

#include "sys/types.h"
#include "vm/vm.h"

struct malloc_type;
struct vm_object;
struct vm_page;
struct vm_map_entry;

// vm_fault flags.
#define VM_FAULT_NORMAL 0
#define VM_FAULT_CHANGE_WIRING 1
#define VM_FAULT_USER_WIRE 2
#define VM_FAULT_DIRTY 8   // a write: mark the page dirty

__BEGIN_DECLS
void vm_forkproc(struct thread *td, struct proc *p2, struct thread *td2, int flags);
// Brings a swapped-out process back in (its lock held).
void faultin(struct proc *p);
int vm_fault(vm_map_t map, vm_offset_t va, vm_prot_t type, int flags);
// If a page fails, the pages wired before it are unwired again and the error is returned.
int vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t end,
		  int user_wire, int fictitious);
void vm_fault_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end,
		     int fictitious);
// Reads the byte at v, and writes it back if prot has write; -1 if either fails.
int vm_fault_quick(caddr_t v, int prot);
void vm_fault_copy_entry(vm_map_t dst_map, vm_map_t src_map,
			 struct vm_map_entry *dst_entry,
			 struct vm_map_entry *src_entry);
int useracc(const void *addr, size_t len, int rw);
int kernacc(void *addr, u_int len, int rw);
int vslock(void *addr, size_t len);
void vsunlock(void *addr, size_t len);

// Physically contiguous kernel memory.
void *contigmalloc(unsigned long size, struct malloc_type *type, int flags,
		   vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
		   unsigned long boundary);
void contigfree(void *addr, unsigned long size, struct malloc_type *type);
struct vm_page *vm_page_alloc_contig(uint64_t npages, vm_paddr_t low,
				     vm_paddr_t high, vm_offset_t alignment,
				     vm_offset_t boundary);
void vm_page_release_contig(struct vm_page *m, uint64_t npages);
// Needs the page queue lock held, unlike the call above.
void vm_page_release_contigl(struct vm_page *m, uint64_t npages);
void *contigmalloc2(struct vm_page *m, uint64_t npages, int flags);
int vm_contig_launder(int queue);
int vm_contig_launder_page(struct vm_page *m);
int vm_contig_unqueue_free(struct vm_page *m);
__END_DECLS
