/*
 * Defines the record kept for a physical page and the constants and globals that the allocator,
 * the queues and the page daemon share. A page is reached from its physical address by indexing
 * vm_page_array, or from an object and page index through vm_page_lookup. Its queue field says
 * which page queue it sits on, while object and pindex say what it caches; the two memberships use
 * separate links. The page daemon walks the queues under vm_page_queue_mtx and locks the owning
 * object before it ages, frees or writes a page.
 */
#pragma once
// Physical page records, the page queues and the page allocator.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "sys/vmmeter.h"
#include "vm/vm.h"
#include "i386/include/pmap.h"

struct vm_object;
typedef struct vm_object *vm_object_t;
typedef uint64_t vm_pindex_t;

struct vm_page;
typedef struct vm_page *vm_page_t;
TAILQ_HEAD(pglist, vm_page);

struct vm_page {
	TAILQ_ENTRY(vm_page) queue_link;   // page queue
	TAILQ_ENTRY(vm_page) object_link;  // object's page_list, index order
	struct vm_page *left, *right;      // object's splay tree
	vm_object_t object;
	vm_pindex_t pindex;
	// Thirty-two bits reach physical addresses below 4 GB; VM_PAGE_TO_PHYS widens the value to
	// vm_paddr_t.
	uint32_t phys_addr;
	struct md_page md;                 // mappings (pmap_page_init)
	// For a coloured queue this is the base plus the colour: a cached page of colour 5 holds 35 +
	// 5 = 40, and VM_PAGE_INQUEUE2 subtracts the colour to get PQ_CACHE back.
	uint16_t queue;
	uint16_t flags;
	uint16_t color;
	uint16_t wire_count;
	uint32_t cow_count;
	int16_t hold_count;
	// Ageing credit: the page daemon raises it on use, to at most 64, and lowers it on idle visits
	// until the page goes inactive.
	uint8_t act_count;
	uint8_t busy;
	// One bit covers DEV_BSIZE bytes, so eight bits span a 4096-byte page; valid == 0 means the
	// page holds no usable data.
	uint8_t valid;
	uint8_t dirty;
};

// Page flags.
#define PG_BUSY 0x0001
#define PG_WANTED 0x0002
#define PG_PASSED_ONCE 0x0004
#define PG_FAKE 0x0008
#define PG_WRITEABLE 0x0010
#define PG_SCRUB_KEEP 0x0020   // left by the memory-clearing pass (fips_clear_memory)
#define PG_ZERO 0x0040
#define PG_REFERENCED 0x0080
#define PG_CLEAN_PENDING 0x0100
#define PG_SWAPPING_IN 0x0200
#define PG_NOSYNC 0x0400
#define PG_UNMANAGED 0x0800
// Marks a placeholder that a scan links into a queue to keep its place; it stands for no memory,
// so a queue walk has to step over it.
#define PG_MARKER 0x1000
#define PG_PHYS_CONTIG 0x4000

// Allocation requests: class in the low two bits, then flags.
#define VM_ALLOC_NORMAL 0
#define VM_ALLOC_INTERRUPT 1
#define VM_ALLOC_SYSTEM 2
#define VM_ALLOC_CLASS_MASK 3
#define VM_ALLOC_WIRED 0x20
#define VM_ALLOC_ZERO 0x40
#define VM_ALLOC_RETRY 0x80
#define VM_ALLOC_NO_OBJECT 0x100
#define VM_ALLOC_NO_BUSY 0x200

// Page queues.
#define PQ_NUMCOLORS 32
#define PQ_COLORMASK 31
#define PQ_NONE 0
// Base of a run of PQ_NUMCOLORS queues, 1 to 32; PQ_CACHE likewise spans 35 to 66. Changing the
// number of colours means renumbering what follows.
#define PQ_FREE 1
#define PQ_INACTIVE 33
#define PQ_ACTIVE 34
#define PQ_CACHE 35
#define PQ_HOLD 67
#define PQ_PHYS_CONTIG 68
#define PQ_COUNT 69

struct vpgqueues {
	struct pglist pl;
	u_int *cnt;     // the global counter this queue feeds
	int lcnt;       // pages on this queue
};

#define VM_PAGE_BITS_ALL 0xff
#define DEV_BSIZE 512
#define VM_PAGE_ACT_INIT 5

// Pages taken for the zone allocator's bootstrap.
#define VM_BOOT_PAGES 48

__BEGIN_DECLS
extern struct vpgqueues vm_page_queues[PQ_COUNT];
extern struct mtx vm_page_queue_mtx;
extern struct mtx vm_page_queue_free_mtx;
extern vm_page_t vm_page_array;
extern int vm_page_array_size;
// Page number of vm_page_array[0]. With first_page 256, address 0x101000 is page 257 and
// PHYS_TO_VM_PAGE gives entry 1; the macro makes no range check.
extern long first_page;
extern int vm_page_zero_count;
// Request flag and sleep channel in one: pagedaemon_wakeup sets it, and the daemon clears it once
// free and cached pages reach the reserve plus the cache minimum.
extern int vm_pages_needed;
extern int vm_pageout_pages_needed;
extern int vm_pageout_deficit;
extern int boot_pages;
extern vm_offset_t vm_boot_pages_va;   // the zone allocator's start-up pages
extern uint8_t *vm_page_dump;
extern int vm_page_dump_size;
extern u_int vm_phys_contig_count;
extern int need_phys_contig_mem_pool;
extern int so_zerocp_fullpage;
extern struct proc *pageproc;

void vm_set_page_size(void);
vm_offset_t vm_page_startup(vm_offset_t vaddr);
vm_page_t vm_page_alloc(vm_object_t object, vm_pindex_t pindex, int req);
vm_page_t vm_page_grab(vm_object_t object, vm_pindex_t pindex, int allocflags);
void vm_page_free(vm_page_t m);
void vm_page_free_zero(vm_page_t m);
void vm_page_free_toq(vm_page_t m);
void vm_page_insert(vm_page_t m, vm_object_t object, vm_pindex_t pindex);
void vm_page_remove(vm_page_t m);
void vm_page_rename(vm_page_t m, vm_object_t new_object, vm_pindex_t new_pindex);
vm_page_t vm_page_lookup(vm_object_t object, vm_pindex_t pindex);
vm_page_t vm_page_splay(vm_pindex_t pindex, vm_page_t root);
void vm_page_busy(vm_page_t m);
void vm_page_wakeup(vm_page_t m);
void vm_page_flash(vm_page_t m);
void vm_page_io_start(vm_page_t m);
void vm_page_io_finish(vm_page_t m);
void vm_page_hold(vm_page_t m);
void vm_page_unhold(vm_page_t m);
int vm_page_sleep_if_busy(vm_page_t m, int also_io_busy, const char *wmesg);
void vm_page_wire(vm_page_t m);
void vm_page_unwire(vm_page_t m, int activate);
void vm_page_unmanage(vm_page_t m);
void vm_page_activate(vm_page_t m);
void vm_page_deactivate(vm_page_t m);
void vm_page_dontneed(vm_page_t m);
void vm_page_cache(vm_page_t m);
int vm_page_try_to_cache(vm_page_t m);
int vm_page_try_to_free(vm_page_t m);
vm_page_t vm_page_select_cache(int color);
void vm_page_cowsetup(vm_page_t m);
void vm_page_cowclear(vm_page_t m);
void vm_page_cowfault(vm_page_t m);
int vm_page_bits(int base, int size);
int vm_page_is_valid(vm_page_t m, int base, int size);
void vm_page_set_invalid(vm_page_t m, int base, int size);
void vm_page_set_validclean(vm_page_t m, int base, int size);
void vm_page_clear_dirty(vm_page_t m, int base, int size);
void vm_page_zero_invalid(vm_page_t m, int setvalid);
void vm_page_dirty(vm_page_t m);
void vm_page_test_dirty(vm_page_t m);
void vm_page_flag_set(vm_page_t m, unsigned short bits);
void vm_page_flag_clear(vm_page_t m, unsigned short bits);
void vm_wait(void);
void vm_waitpfault(void);
bool vm_wait_cancelled(void);
bool vm_wait_killable(void);
void vm_page_db_show_page(void);
void vm_page_db_show_pageq(void);

void vm_pageq_init(void);
void vm_pageq_enqueue(int queue, vm_page_t m);
void vm_pageq_requeue(vm_page_t m);
void vm_pageq_remove_nowakeup(vm_page_t m);
void vm_pageq_remove(vm_page_t m);
vm_page_t vm_pageq_find(int basequeue, int index, int prefer_zero);
vm_page_t vm_pageq_add_new_page(vm_paddr_t pa);
vm_page_t vm_add_phys_contig_page(vm_paddr_t pa);
int vm_page_in_blacklist(vm_paddr_t pa);

// Later layers: the page daemon, uncache daemon and zeroing thread.
void pagedaemon_wakeup(void);
void vmuncachedaemon_wakeup(void);
void vm_page_zero_idle_wakeup(void);
__END_DECLS

#define VM_PAGE_TO_PHYS(m) ((vm_paddr_t)(m)->phys_addr)
#define PHYS_TO_VM_PAGE(pa) (&vm_page_array[atop(pa) - first_page])
#define VM_PAGE_INQUEUE1(m, q) ((m)->queue == (q))
#define VM_PAGE_INQUEUE2(m, q) ((m)->queue - (m)->color == (q))
