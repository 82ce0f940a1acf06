#pragma once
// VM objects: containers of pages indexed by page number, backed by a
// pager chosen by the object's type. Copy-on-write is a chain of shadow
// objects: pages missing in an object are looked up in its backing object
// at backing_object_offset.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "vm/vm_page.h"

typedef u_char objtype_t;
// Also the index into the pager table.
#define OBJTYPE_DEFAULT 0
#define OBJTYPE_SWAP 1
#define OBJTYPE_VNODE 2
#define OBJTYPE_DEVICE 3
#define OBJTYPE_PHYS 4
#define OBJTYPE_DEAD 5

// Object flags.
#define OBJ_ACTIVE 0x0004       // mapped by some process
#define OBJ_DEAD 0x0008         // being terminated
#define OBJ_PIP_WAITER 0x0040   // someone waits for paging_in_progress == 0
#define OBJ_WRITEABLE 0x0080    // pages may be written through a mapping
#define OBJ_MAYBE_DIRTY 0x0100  // may hold dirty pages
#define OBJ_CLEANING 0x0200     // a clean pass is running
#define OBJ_PHYS_CONTIG 0x0400  // pages come from the contiguous pool
#define OBJ_ONE_MAPPING 0x2000  // anonymous, mapped at most once
#define OBJ_DEADWAIT 0x4000     // someone waits for a dying vnode object
#define OBJ_NEEDS_GIANT 0x8000  // operations need Giant

TAILQ_HEAD(object_q, vm_object);
LIST_HEAD(vm_object_shadow_q, vm_object);

struct vm_object {
	struct mtx mtx;                          // "vm object"
	TAILQ_ENTRY(vm_object) object_list;      // vm_object_list
	struct vm_object_shadow_q shadow_head;   // objects shadowing this one
	LIST_ENTRY(vm_object) shadow_list;       // link in backing's shadow_head
	struct pglist page_list;                 // resident pages, index order
	vm_page_t root;                          // splay tree of the pages
	vm_pindex_t size;                        // in pages
	int generation;                          // bumped on page-set changes
	int ref_count;
	int shadow_count;
	objtype_t type;
	u_short flags;
	u_short pg_color;                        // colour of page 0
	u_short paging_in_progress;
	int resident_page_count;
	struct vm_object *backing_object;
	vm_ooffset_t backing_object_offset;      // bytes into backing_object
	TAILQ_ENTRY(vm_object) pager_object_list; // the pager's own list
	void *handle;                            // vnode, device, or null
	union {
		struct {
			vm_ooffset_t vnp_size;   // file size in bytes
		} vnp;
		struct {
			struct pglist devp_pglist;   // the fake pages made
		} devp;
		struct {
			int swp_bcount;   // swap records of this object
		} swp;
	} un_pager;
};

// Page-clean flags.
#define CLEAN_SYNC 1
#define CLEAN_INVAL 2
#define CLEAN_NOSYNC 4
#define CLEAN_NOCLUSTER 8

// Backing-scan operations.
#define BSCAN_TEST_ALL_SHADOWED 1
#define BSCAN_COLLAPSE_NOWAIT 2
#define BSCAN_COLLAPSE_WAIT 4

// Kernel address range in pages: what kernel_object and kmem_object span.
#define VM_KERNEL_OBJECT_PAGES 262400

#define VM_OBJECT_LOCK(o) mtx_lock(&(o)->mtx)
#define VM_OBJECT_UNLOCK(o) mtx_unlock(&(o)->mtx)
#define VM_OBJECT_TRYLOCK(o) mtx_trylock(&(o)->mtx)
#define VM_OBJECT_LOCKED(o) mtx_owned(&(o)->mtx)
#define VM_OBJECT_LOCK_ASSERT(o, type) mtx_assert(&(o)->mtx, (type))
#define VM_OBJECT_MTX(o) (&(o)->mtx)

struct vm_map_entry;

__BEGIN_DECLS
extern struct object_q vm_object_list;
extern struct mtx vm_object_list_mtx;
extern struct vm_object kernel_object_store;
extern struct vm_object kmem_object_store;
extern long object_collapses;
extern long object_bypasses;

void vm_object_init(void);
vm_object_t vm_object_allocate(objtype_t type, vm_pindex_t size);
void _vm_object_allocate(objtype_t type, vm_pindex_t size, vm_object_t object);
void vm_object_reference(vm_object_t object);
void vm_object_reference_locked(vm_object_t object);
void vm_object_deallocate(vm_object_t object);
void vm_object_terminate(vm_object_t object);
void vm_object_collapse(vm_object_t object);
void vm_object_shadow(vm_object_t *object, vm_ooffset_t *offset, vm_size_t length);
void vm_object_split(struct vm_map_entry *entry);
boolean_t vm_object_coalesce(vm_object_t prev_object, vm_ooffset_t prev_offset,
    vm_size_t prev_size, vm_size_t next_size);
void vm_object_page_remove(vm_object_t object, vm_pindex_t start, vm_pindex_t end,
    boolean_t clean_only);
void vm_object_page_clean(vm_object_t object, vm_pindex_t start, vm_pindex_t end,
    int flags);
void vm_object_sync(vm_object_t object, vm_ooffset_t offset, vm_size_t size,
    boolean_t syncio, boolean_t invalidate);
void vm_object_madvise(vm_object_t object, vm_pindex_t pindex, int count, int advise);
void vm_object_pip_add(vm_object_t object, short i);
void vm_object_pip_subtract(vm_object_t object, short i);
void vm_object_pip_wakeup(vm_object_t object);
void vm_object_pip_wakeupn(vm_object_t object, short i);
void vm_object_pip_wait(vm_object_t object, const char *waitid);
void vm_object_set_writeable_dirty(vm_object_t object);
void vm_object_clear_flag(vm_object_t object, u_short bits);
void vm_object_set_flag(vm_object_t object, u_short bits);
void vm_object_print(vm_object_t object, int full);
__END_DECLS

#define kernel_object (&kernel_object_store)
#define kmem_object (&kmem_object_store)
