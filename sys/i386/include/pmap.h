#pragma once
// The i386 physical map: two-level page tables (4 KB pages, 4 MB large
// pages, no PAE), the recursive mapping and the kernel address space
//.

#include "sys/types.h"
#include "sys/queue.h"
#include "i386/include/pmap_consts.h"
#include "vm/vm.h"

// Entry bits beyond pmap_consts.h's.
#define PG_NC_PWT 0x008    // write-through
#define PG_NC_PCD 0x010    // cache disable
#define PG_W 0x200         // software: wired mapping
#define PG_MANAGED 0x400   // software: managed mapping (has a pv entry)
#define PG_N (PG_NC_PWT | PG_NC_PCD)

#define NBPG PAGE_SIZE
#define NPDEPG 1024
#define KERNLOAD 0x400000
#define VM_MIN_KERNEL_ADDRESS ((vm_offset_t)KERNBASE)
#define VM_MAX_KERNEL_ADDRESS ((vm_offset_t)0xfffff000)
#define VM_MAXUSER_ADDRESS ((vm_offset_t)PTmap)   // 0xbfc00000
#define KVA_SIZE (VM_MAX_KERNEL_ADDRESS - VM_MIN_KERNEL_ADDRESS) // 0x3ffff000
#define PTDpde_ADDR (PTDmap + PTDPTDI * 4)         // 0xbfeffbfc

#define trunc_page(x) ((x) & ~(vm_offset_t)PAGE_MASK)
#define round_page(x) (((x) + PAGE_MASK) & ~(vm_offset_t)PAGE_MASK)
#define trunc_4mpage(x) ((x) & ~(vm_offset_t)PDRMASK)
#define round_4mpage(x) (((x) + PDRMASK) & ~(vm_offset_t)PDRMASK)
#define atop(x) ((x) >> PAGE_SHIFT)
#define ptoa(x) ((vm_paddr_t)(x) << PAGE_SHIFT)

typedef uint32_t pt_entry_t;
typedef uint32_t pd_entry_t;

// The current space's page tables and directory through the recursive slot.
#define PTmap_base ((pt_entry_t *)PTmap)
#define PTD_base ((pd_entry_t *)PTDmap)
#define vtopte(va) (PTmap_base + ((vm_offset_t)(va) >> PAGE_SHIFT))
#define pdir_pde(pd, va) ((pd)[(vm_offset_t)(va) >> PDRSHIFT])

struct pv_entry;
struct thread;

struct pmap_statistics {
	int32_t resident_count;  // mapped pages (a 4 MB mapping counts 1024)
	int32_t wired_count;
};

// One address space. The map lock (a "pmap" sleep mutex) joins the record
// when the mutexes are in the tree.
struct pmap {
	pd_entry_t *pm_pdir;                   // KVA of the page directory
	TAILQ_HEAD(, pv_entry) pm_pvlist;      // this map's pv entries
	u_int pm_active;                       // processors it is loaded on
	struct pmap_statistics pm_stats;
	LIST_ENTRY(pmap) pm_list;              // allpmaps
};
typedef struct pmap *pmap_t;

// Machine part of a page record: the page's mappings.
struct md_page {
	int pv_list_count;
	TAILQ_HEAD(, pv_entry) pv_list;
};
struct vm_page;

// Physical-memory description filled by getmemsize.
#define PHYS_AVAIL_ENTRIES 10

__BEGIN_DECLS
extern struct pmap kernel_pmap_store;
#define kernel_pmap (&kernel_pmap_store)
extern vm_offset_t virtual_avail, virtual_end;
extern vm_offset_t kernel_vm_end;
extern int nkpt;
extern vm_paddr_t phys_avail[PHYS_AVAIL_ENTRIES];
extern vm_paddr_t dump_avail[PHYS_AVAIL_ENTRIES];
extern vm_paddr_t avail_end;
extern pt_entry_t *CMAP1, *CMAP3, *PMAP1, *PMAP2;
extern caddr_t CADDR1, CADDR3, PADDR1, PADDR2;
extern caddr_t crashdumpmap, ptvmmap;
extern int PMAP1changed, PMAP1unchanged;

// Per-processor temporary windows.
struct sysmaps {
	pt_entry_t *CMAP1;
	pt_entry_t *CMAP2;
	caddr_t CADDR1;
	caddr_t CADDR2;
};
extern struct sysmaps sysmaps_pcpu[1];

void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t loadaddr);
vm_offset_t pmap_kmem_choose(vm_offset_t addr);
void pmap_set_pg(void);
void pmap_kenter(vm_offset_t va, vm_paddr_t pa);
void pmap_kremove(vm_offset_t va);
vm_paddr_t pmap_kextract(vm_offset_t va);
void *pmap_kenter_temporary(vm_paddr_t pa, int i);
vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int prot);
void *pmap_mapdev(vm_paddr_t pa, vm_size_t size);
void pmap_unmapdev(vm_offset_t va, vm_size_t size);
pt_entry_t *pmap_pte(pmap_t pmap, vm_offset_t va);
void pmap_invalidate_page(pmap_t pmap, vm_offset_t va);
void pmap_invalidate_range(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_invalidate_all(pmap_t pmap);
void pmap_init2(void);
vm_offset_t pmap_bootstrap_alloc_kva(vm_size_t size);
void pmap_page_init(struct vm_page *m);
void pmap_remove_all(struct vm_page *m);
void pmap_page_protect(struct vm_page *m, vm_prot_t prot);
bool pmap_is_modified(struct vm_page *m);
void pmap_clear_modify(struct vm_page *m);
void pmap_zero_page(struct vm_page *m);
void pmap_zero_page_area(struct vm_page *m, int off, int size);
void pmap_zero_page_idle(struct vm_page *m);
void pmap_copy_page(struct vm_page *src, struct vm_page *dst);
__END_DECLS

#define vtophys(va) pmap_kextract((vm_offset_t)(va))
