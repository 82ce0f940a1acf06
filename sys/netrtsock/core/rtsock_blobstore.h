#pragma once
// Blob stores: where the data of generic configuration blobs lives. The
// in-kernel store keeps one block per blob; the physical-page store packs
// data into whole pages and size-classed slots of one VM object.

#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct vm_object;

struct gencfg_mem_mgr {
	int (*write)(const void *src, void **handle, uint32_t len, struct malloc_type *mt);
	int (*del)(void *handle, uint32_t len, struct malloc_type *mt);
	void *(*read_init)(void *handle);
	int (*read)(void **cookie, void *dst, uint32_t len);
	uint32_t (*size)(uint32_t len);
};
static_assert(sizeof(struct gencfg_mem_mgr) == 20);

#define GENCFG_MEM_MGRS 2
#define PHYS_MEM_CLASSES 8
#define PHYS_MEM_CACHE_MAX_BYTES 0x9FFFFF // at most 2560 emptied pages stay

// One page of the object: its index, which slots are free, and its place
// on a class list, the cached list or the released list.
struct phys_mem_elem {
	uint32_t pe_index;
	uint64_t pe_map;
	TAILQ_ENTRY(phys_mem_elem) pe_link;
};
static_assert(sizeof(struct phys_mem_elem) == 20);
TAILQ_HEAD(phys_mem_elist, phys_mem_elem);

struct phys_mem_chunk {
	uint16_t pc_offset;
	struct phys_mem_elem *pc_elem;
	struct phys_mem_chunk *pc_next;
};
static_assert(sizeof(struct phys_mem_chunk) == 12);

struct phys_mem_handle {
	struct phys_mem_chunk *ph_first;
	struct phys_mem_chunk **ph_last;
};
static_assert(sizeof(struct phys_mem_handle) == 8);

struct phys_mem_cookie {
	void *pk_pos;
	uint32_t pk_flags;
};
static_assert(sizeof(struct phys_mem_cookie) == 8);
#define PHYS_MEM_COOKIE_HANDLE 0x1

struct phys_mem_class {
	uint16_t pa_size;
	struct phys_mem_elist pa_free;
	struct phys_mem_elist pa_full;
};

struct phys_mem_allocator_t {
	struct vm_object *pm_obj;
	uint32_t pm_next;
	struct phys_mem_elist pm_cached;
	struct phys_mem_elist pm_released;
	uint32_t pm_ncached;
};

__BEGIN_DECLS
MALLOC_DECLARE(M_GENCFG);
extern struct gencfg_mem_mgr default_mem_mgr, phys_mem_mgr;
extern struct gencfg_mem_mgr *const mem_mgr[GENCFG_MEM_MGRS];
extern struct phys_mem_allocator_t phys_mem_allocator;
extern struct phys_mem_class page_array[PHYS_MEM_CLASSES];
extern int page_array_count;
extern uint8_t page_size[257];

int default_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *mt);
int default_mem_delete(void *handle, uint32_t len, struct malloc_type *mt);
void *default_mem_read_init(void *handle);
int default_mem_read(void **cookie, void *dst, uint32_t len);
uint32_t default_mem_size(uint32_t len);

int phys_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *mt);
int phys_mem_delete(void *handle, uint32_t len, struct malloc_type *mt);
void *phys_mem_read_cookie_init(void *handle);
int phys_mem_read(void **cookie, void *dst, uint32_t len);
uint32_t phys_mem_size(uint32_t len);

void phys_mem_alloc_init(const void *);
// The start-up with an object of the given number of pages.
void phys_mem_alloc_init_pages(uint32_t pages);
void phys_mem_set_page_array(uint16_t slot);
// The store's index in mem_mgr, or -1.
int gencfg_mem_mgr_index(const struct gencfg_mem_mgr *m);
__END_DECLS
