// The BIOS memory map folded into getmemsize's range list: usable RAM
// only, below 4 GB, ascending, touching entries joined, range 0 kept for
// memory at address 0, eight ranges at most, and when the map counts as
// empty (the fallback to INT 15h E801).

#include <gtest/gtest.h>

#include <stdint.h>
#include <vector>

#include "i386/include/physmap.h"

namespace {

struct entry {
	uint64_t base, length;
	uint32_t type;
};

struct folded {
	std::vector<vm_paddr_t> ranges; // start, end pairs from index 0
	int idx;
	bool full;
	bool empty;
};

folded fold(const std::vector<entry> &map)
{
	vm_paddr_t physmap[PHYSMAP_SIZE] = {};
	int idx = 0;
	bool full = false;
	for (const entry &e : map)
		if (physmap_add(physmap, &idx, e.base, e.length, e.type, 1) ==
		    PHYSMAP_FULL) {
			full = true;
			break;
		}
	folded f;
	f.ranges.assign(physmap, physmap + idx + 2);
	f.idx = idx;
	f.full = full;
	f.empty = physmap_empty(physmap, idx) != 0;
	return f;
}

struct map_case {
	const char *name;
	std::vector<entry> map;
	std::vector<vm_paddr_t> ranges;
	bool full;
	bool empty;
};

class PhysmapFold : public testing::TestWithParam<map_case> {};

TEST_P(PhysmapFold, Ranges)
{
	const map_case &c = GetParam();
	folded f = fold(c.map);
	EXPECT_EQ(f.ranges, c.ranges);
	EXPECT_EQ(f.idx, (int)c.ranges.size() - 2);
	EXPECT_EQ(f.full, c.full);
	EXPECT_EQ(f.empty, c.empty);
}

// QEMU's map for -m 128: base memory, the EBDA and BIOS areas reserved,
// RAM from 1 MB, the top reserved, the flash below 4 GB.
const std::vector<entry> qemu_128m = {
    {0, 0x9fc00, 1},          {0x9fc00, 0x400, 2},
    {0xf0000, 0x10000, 2},    {0x100000, 0x7ee0000, 1},
    {0x7fe0000, 0x20000, 2},  {0xfffc0000, 0x40000, 2},
};

INSTANTIATE_TEST_SUITE_P(
    Bios, PhysmapFold,
    testing::Values(
	map_case{"qemu", qemu_128m, {0, 0x9fc00, 0x100000, 0x7fe0000}, false, false},
	// Adjacent entries become one range.
	map_case{"adjacent",
		 {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 1}, {0x100000, 0x100000, 1},
		  {0x200000, 0x100000, 1}},
		 {0, 0xa0000, 0x100000, 0x300000}, false, false},
	// Range 0 only holds memory at address 0.
	map_case{"above_zero",
		 {{0x100000, 0x100000, 1}, {0x300000, 0x1000, 1}},
		 {0, 0, 0x100000, 0x200000, 0x300000, 0x301000}, false, false},
	// An overlapping or descending entry is skipped.
	map_case{"overlap",
		 {{0, 0xa0000, 1}, {0x100000, 0x100000, 1}, {0x180000, 0x100000, 1},
		  {0x50000, 0x1000, 1}, {0x200000, 0x1000, 1}},
		 {0, 0xa0000, 0x100000, 0x201000}, false, false},
	// Empty, reserved and 4 GB-and-up entries count for nothing.
	map_case{"unusable",
		 {{0, 0x9fc00, 1}, {0x100000, 0, 1}, {0x100000, 0x1000, 3},
		  {0xffffffffull, 0x1000, 1}, {0x100000000ull, 0x40000000, 1},
		  {0x100000, 0x1000, 1}},
		 {0, 0x9fc00, 0x100000, 0x101000}, false, false},
	// Base memory alone is a map (range 0 in use).
	map_case{"base_only", {{0, 0x9fc00, 1}}, {0, 0x9fc00}, false, false},
	// The last addresses below 4 GB: an entry from 0xffffffff on is
	// refused, one just below it is kept however short.
	map_case{"top",
		 {{0, 0x1000, 1}, {0xfffffffeull, 1, 1}, {0xffffffffull, 1, 1}},
		 {0, 0x1000, 0xfffffffe, 0xffffffff}, false, false},
	// No usable entry: the map is empty.
	map_case{"none", {{0, 0x9fc00, 2}, {0xf0000, 0x10000, 2}}, {0, 0}, false, true},
	map_case{"nothing", {}, {0, 0}, false, true},
	// Eight ranges fill the list (an entry extending the last one is
	// still taken); a ninth stops the walk and is not kept.
	map_case{"full",
		 {{0, 0x1000, 1}, {0x10000, 0x1000, 1}, {0x20000, 0x1000, 1},
		  {0x30000, 0x1000, 1}, {0x40000, 0x1000, 1}, {0x50000, 0x1000, 1},
		  {0x60000, 0x1000, 1}, {0x70000, 0x1000, 1}, {0x71000, 0x1000, 1},
		  {0x80000, 0x1000, 1}, {0x90000, 0x1000, 1}},
		 {0, 0x1000, 0x10000, 0x11000, 0x20000, 0x21000, 0x30000, 0x31000,
		  0x40000, 0x41000, 0x50000, 0x51000, 0x60000, 0x61000, 0x70000,
		  0x72000},
		 true, false}),
    [](const testing::TestParamInfo<map_case> &i) { return std::string(i.param.name); });

// Without a map the extended size is taken as reported, but a size from
// 15 MB + 1 KB to 16 MB - 1 KB counts as 15 MB.
TEST(Physmap, ExtendedMemoryFallback)
{
	static const struct {
		u_int kb, want;
	} rows[] = {{0, 0},         {15359, 15359}, {15360, 15360}, {15361, 15360},
		    {16000, 15360}, {16383, 15360}, {16384, 16384}, {130048, 130048}};
	for (auto &r : rows)
		EXPECT_EQ(physmap_extmem(r.kb), r.want) << r.kb;
}

} // namespace
