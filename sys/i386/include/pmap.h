#pragma once
// The i386 physical map: two-level page tables (4 KB pages, 4 MB large
// pages, no PAE), the recursive mapping and the kernel address space
//.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "i386/include/pmap_consts.h"
#include "vm/vm.h"

struct proc;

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

// One address space.
struct pmap {
	struct mtx pm_mtx;                     // "pmap"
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
struct vm_object;

// One managed mapping: links a page to each (map, address) mapping it.
struct pv_entry {
	pmap_t pv_pmap;                    // map holding the mapping
	vm_offset_t pv_va;                 // page-aligned address
	TAILQ_ENTRY(pv_entry) pv_list;     // the page's mappings
	TAILQ_ENTRY(pv_entry) pv_plist;    // the map's mappings
};
typedef struct pv_entry *pv_entry_t;
static_assert(sizeof(void *) != 4 || sizeof(struct pv_entry) == 24);

#define PMAP_LOCK(pmap) mtx_lock(&(pmap)->pm_mtx)
#define PMAP_UNLOCK(pmap) mtx_unlock(&(pmap)->pm_mtx)
#define PMAP_TRYLOCK(pmap) mtx_trylock(&(pmap)->pm_mtx)
#define PMAP_LOCKED(pmap) mtx_owned(&(pmap)->pm_mtx)
#define PMAP_LOCK_INIT(pmap) mtx_init(&(pmap)->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK)
#define PMAP_LOCK_DESTROY(pmap) mtx_destroy(&(pmap)->pm_mtx)

#define pmap_resident_count(pm) ((pm)->pm_stats.resident_count)
#define pmap_wired_count(pm) ((pm)->pm_stats.wired_count)

// mincore bits.
#define MINCORE_INCORE 0x1
#define MINCORE_REFERENCED 0x2
#define MINCORE_MODIFIED 0x4
#define MINCORE_REFERENCED_OTHER 0x8
#define MINCORE_MODIFIED_OTHER 0x10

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
	struct mtx lock;   // "SYSMAPS"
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
void pmap_init(void);
void pmap_init2(void);
vm_offset_t pmap_bootstrap_alloc_kva(vm_size_t size);
pt_entry_t *pmap_pte_quick(pmap_t pmap, vm_offset_t va);
void pmap_qenter(vm_offset_t sva, struct vm_page **m, int count);
void pmap_qremove(vm_offset_t sva, int count);
void pmap_growkernel(vm_offset_t addr);
void pmap_pinit0(pmap_t pmap);
void pmap_pinit(pmap_t pmap);
void pmap_release(pmap_t pmap);
void pmap_activate(struct thread *td);
int pmap_vmspace_zctor(void *mem, int size, void *arg, int flags);
void pmap_page_init(struct vm_page *m);
void pmap_tag_pde_pages(struct proc *p, int flags);
vm_paddr_t kvtop(vm_offset_t va);
int is_physical_memory(vm_paddr_t addr);

// Mappings of managed and unmanaged pages in any map.
void pmap_enter(pmap_t pmap, vm_offset_t va, struct vm_page *m, vm_prot_t prot,
    boolean_t wired);
// pmap_enter that does not wait for a page table: KERN_RESOURCE_SHORTAGE
// when none is free (nothing is mapped then).
int pmap_enter_try(pmap_t pmap, vm_offset_t va, struct vm_page *m, vm_prot_t prot,
    boolean_t wired);
struct vm_page *pmap_enter_quick(pmap_t pmap, vm_offset_t va, struct vm_page *m,
    struct vm_page *mpte);
void pmap_object_init_pt(pmap_t pmap, vm_offset_t addr, struct vm_object *object,
    uint64_t pindex, vm_size_t size);
void pmap_remove(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_remove_all(struct vm_page *m);
void pmap_remove_pages(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_protect(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot);
void pmap_page_protect(struct vm_page *m, vm_prot_t prot);
void pmap_copy(pmap_t dst_pmap, pmap_t src_pmap, vm_offset_t dst_addr,
    vm_size_t len, vm_offset_t src_addr);
vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va);
struct vm_page *pmap_extract_and_hold(pmap_t pmap, vm_offset_t va, vm_prot_t prot);
void pmap_change_wiring(pmap_t pmap, vm_offset_t va, boolean_t wired);
boolean_t pmap_is_modified(struct vm_page *m);
int pmap_ts_referenced(struct vm_page *m);
void pmap_clear_modify(struct vm_page *m);
void pmap_clear_reference(struct vm_page *m);
int pmap_mincore(pmap_t pmap, vm_offset_t addr);
boolean_t pmap_is_prefaultable(pmap_t pmap, vm_offset_t addr);
boolean_t pmap_page_exists_quick(pmap_t pmap, struct vm_page *m);
vm_offset_t pmap_addr_hint(struct vm_object *obj, vm_offset_t addr, vm_size_t size);

// Page contents through the temporary windows.
void pmap_zero_page(struct vm_page *m);
void pmap_zero_page_area(struct vm_page *m, int off, int size);
void pmap_zero_page_idle(struct vm_page *m);
void pmap_copy_page(struct vm_page *src, struct vm_page *dst);

// The pv-entry allocator ("PV ENTRY") and its limits.
pv_entry_t get_pv_entry(void);
void free_pv_entry(pv_entry_t pv);
extern int pv_entry_count, pv_entry_max, pv_entry_high_water;
extern int shpgperproc;
extern int pmap_pagedaemon_waken;
// The boot table record vm_ksubmap_init fills. Modified bits of mappings
// inside the clean range never reach the page: the buffer cache tracks
// those pages itself.
struct kva_md_info {
	vm_offset_t buffer_sva, buffer_eva;
	vm_offset_t clean_sva, clean_eva;
	vm_offset_t pager_sva, pager_eva;
};
extern struct kva_md_info kmi;
__END_DECLS

#define vtophys(va) pmap_kextract((vm_offset_t)(va))
