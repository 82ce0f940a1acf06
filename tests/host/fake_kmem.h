#pragma once
// The page supplier behind the zone allocator in host tests: kmem_malloc
// hands out page-aligned host memory with a page record per page, and can
// be told to run out.

namespace fake {
// Pages kmem_malloc may still hand out; negative means no limit.
extern long kmem_page_budget;
// Pages handed out and not yet given back.
extern long kmem_pages_out;
// Starts the zone allocator and the size-class zones of malloc once.
void kmem_boot();
}
