#pragma once
// A physical address for each host page a test lays out (pmap_kextract
// and pmap_extract answer from it; other pages keep their own address),
// and, while active, contigmalloc handing out host pages placed at
// chosen physical addresses below the caller's limit.

#include <cstdint>
#include <map>

namespace fake {
struct PhysMem {
	std::map<uint32_t, uint32_t> page; // host page -> physical page
	uint32_t next_low = 0x00100000;    // where contigmalloc places pages
	int contig_budget = -1;            // allocations left; -1: no limit
	int contig_calls = 0;
	bool active = false;               // contigmalloc answers from here
	void clear()
	{
		active = false;
		page.clear();
		next_low = 0x00100000;
		contig_budget = -1;
		contig_calls = 0;
	}
	// Lays host pages [va, va + n pages) at physical pa, pa + 4096, ...
	void place(const void *va, uint32_t pa, int n = 1);
};
extern PhysMem physmem;
} // namespace fake
