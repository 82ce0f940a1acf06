#pragma once
// Bus space under host tests: a register model per tag when a test sets
// one; otherwise port space goes to the recording ports (fake_ports.h)
// and memory space is plain host memory at the handle's address.

#include <cstdint>
#include <functional>

namespace fake {

struct BusSpace {
	// Handle plus offset is the address; width 1, 2 or 4.
	std::function<uint32_t(uint32_t tag, uint32_t addr, int width)> read;
	std::function<void(uint32_t tag, uint32_t addr, int width, uint32_t v)>
	    write;
	void clear()
	{
		read = nullptr;
		write = nullptr;
	}
};
extern BusSpace bus_space;

} // namespace fake
