#pragma once
// VM objects: the owners of pages. Only what the page layer keeps in an
// object exists yet; pagers, shadow chains and the object list arrive with
// the object layer itself.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "vm/vm_page.h"

typedef u_char objtype_t;
#define OBJTYPE_DEFAULT 0
#define OBJTYPE_SWAP 1
#define OBJTYPE_VNODE 2
#define OBJTYPE_DEVICE 3
#define OBJTYPE_PHYS 4
#define OBJTYPE_DEAD 5

// Object flags the page layer reads or sets.
#define OBJ_WRITEABLE 0x0080
#define OBJ_MIGHTBEDIRTY 0x0100
#define OBJ_PHYS_CONTIG 0x10000

struct vm_object {
	struct mtx mtx;
	struct pglist page_list;    // resident pages in index order
	vm_page_t root;             // splay tree of the resident pages
	vm_pindex_t size;
	int generation;
	int resident_page_count;
	objtype_t type;
	u_int flags;
	u_short pg_color;
	void *handle;
};

#define VM_OBJECT_LOCK(o) mtx_lock(&(o)->mtx)
#define VM_OBJECT_UNLOCK(o) mtx_unlock(&(o)->mtx)
#define VM_OBJECT_TRYLOCK(o) mtx_trylock(&(o)->mtx)
#define VM_OBJECT_LOCKED(o) mtx_owned(&(o)->mtx)

__BEGIN_DECLS
void vm_object_set_writeable_dirty(vm_object_t object);
__END_DECLS
