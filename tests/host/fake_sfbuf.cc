// Temporary page mappings on the host: a page's "kernel address" is its
// place in the fake physical memory.

#include "sys/sf_buf.h"

#include <vector>

#include "vm/vm_page.h"

namespace fake {
extern std::vector<unsigned char> physmem_bytes;
}

extern "C" struct sf_buf *sf_buf_alloc(struct vm_page *m, int)
{
	auto *sf = new sf_buf{};
	sf->m = m;
	sf->kva = (vm_offset_t)&fake::physmem_bytes.at(m->phys_addr);
	sf->ref_count = 1;
	return sf;
}

extern "C" void sf_buf_free(struct sf_buf *sf) { delete sf; }
