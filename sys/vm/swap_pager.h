#pragma once
// The swap pager. Only its start-up and the calls the map and object
// layers make exist yet; swap space itself arrives with the swap devices.

#include "sys/types.h"
#include "vm/vm.h"

struct vm_object;
typedef uint64_t vm_pindex_t;

__BEGIN_DECLS
extern int dmmax;
extern int nsw_rcount;
extern int nsw_wcount_sync;
extern int nsw_wcount_async;

void swap_pager_init(void);
void swap_pager_freespace(struct vm_object *object, vm_pindex_t start,
			  vm_pindex_t size);
void swap_pager_copy(struct vm_object *srcobject, struct vm_object *dstobject,
		     vm_pindex_t offset, int destroysource);
__END_DECLS
