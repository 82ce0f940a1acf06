// The default pager: anonymous memory that has never been paged out. Its
// first page-out hands the object to the swap pager.

#include "sys/systm.h"
#include "vm/vm_object.h"
#include "vm/vm_pager.h"

static vm_object_t default_pager_alloc(void *handle, uint64_t size,
    vm_prot_t prot __unused, uint64_t offset)
{
	if (handle != nullptr)
		panic("default_pager_alloc: handle specified");
	return vm_object_allocate(OBJTYPE_DEFAULT,
	    (offset + size + PAGE_MASK) >> PAGE_SHIFT);
}

static void default_pager_dealloc(vm_object_t object __unused) {}

// Nothing is stored: the fault handler zero-fills.
static int default_pager_getpages(vm_object_t, vm_page_t *, int, int)
{
	return PAGER_FAIL;
}

static void default_pager_putpages(vm_object_t object, vm_page_t *m, int c,
    int flags, int *rtvals)
{
	(*swappagerops.pgo_putpages)(object, m, c, flags, rtvals);
}

static int default_pager_haspage(vm_object_t, vm_pindex_t, int *, int *)
{
	return 0;
}

extern "C" {
struct pagerops defaultpagerops = {
    nullptr, default_pager_alloc, default_pager_dealloc,
    default_pager_getpages, default_pager_putpages, default_pager_haspage,
    nullptr,
};
}
