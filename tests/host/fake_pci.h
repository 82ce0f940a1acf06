#pragma once
// A PCI configuration space behind the recording ports: functions by
// (bus, slot, function), each 4 KB of registers, reached through
// mechanism 1 (0xcf8/0xcfc) or mechanism 2 (0xcf8/0xcfa, 0xc000-0xcfff).
// Absent functions read all ones. Writes can be watched per register.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "fake_ports.h"

namespace fake {

struct PciFunc {
	std::array<uint8_t, 4096> r{};
	void put(unsigned reg, uint32_t v, int w)
	{
		for (int i = 0; i < w; i++)
			r[reg + i] = (uint8_t)(v >> (8 * i));
	}
	uint32_t get(unsigned reg, int w) const
	{
		uint32_t v = 0;
		for (int i = 0; i < w; i++)
			v |= (uint32_t)r[reg + i] << (8 * i);
		return v;
	}
};

struct PciSpace {
	int mech = 1; // the mechanism the "chipset" decodes
	std::map<uint32_t, PciFunc> funcs;
	uint32_t conf1 = 0;
	uint8_t conf2_enable = 0, conf2_forward = 0;
	// Called after every configuration write (bus, slot, func, reg, width).
	std::function<void(PciFunc &, unsigned reg, int w)> on_write;

	static uint32_t key(unsigned b, unsigned s, unsigned f)
	{
		return b << 16 | s << 11 | f << 8;
	}
	PciFunc &add(unsigned b, unsigned s, unsigned f, uint16_t vendor,
		     uint16_t device, uint32_t classcode, uint8_t hdr = 0)
	{
		PciFunc &fn = funcs[key(b, s, f)];
		fn.put(0, vendor, 2);
		fn.put(2, device, 2);
		fn.put(8, classcode << 8, 4);
		fn.put(0x0e, hdr, 1);
		return fn;
	}
	PciFunc *find(unsigned b, unsigned s, unsigned f)
	{
		auto it = funcs.find(key(b, s, f));
		return it == funcs.end() ? nullptr : &it->second;
	}
	uint32_t cfg_read(unsigned b, unsigned s, unsigned f, unsigned reg, int w)
	{
		PciFunc *fn = find(b, s, f);
		if (fn == nullptr)
			return w == 4 ? 0xffffffffu : (1u << (8 * w)) - 1;
		return fn->get(reg, w);
	}
	void cfg_write(unsigned b, unsigned s, unsigned f, unsigned reg,
		       uint32_t v, int w)
	{
		PciFunc *fn = find(b, s, f);
		if (fn == nullptr)
			return;
		fn->put(reg, v, w);
		if (on_write)
			on_write(*fn, reg, w);
	}

	uint32_t read(unsigned port, unsigned w);
	void write(unsigned port, unsigned w, uint32_t v);
	// Puts this space behind fake::ports.
	void attach();
};

} // namespace fake

namespace fake {
// The memory-mapped configuration space at a physical base: while set,
// kmem_alloc_nofault hands out host pages and pmap_kenter/pmap_kremove
// copy a function's 4 KB between the model and the mapped page.
struct PcieWindows {
	PciSpace *space = nullptr;
	uint32_t base = 0;
	std::map<uint32_t, uint32_t> mapped; // va -> pa
	int kenters = 0, kremoves = 0;
	std::vector<uint32_t> kenter_va;     // in order
};
extern PcieWindows pcie;
} // namespace fake
