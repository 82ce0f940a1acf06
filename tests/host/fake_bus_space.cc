// Bus space accesses of host tests (see fake_bus_space.h).

#include "fake_bus_space.h"

#include "i386/include/bus.h"

namespace fake {
BusSpace bus_space;
}

extern "C" uint32_t host_bus_space_read(bus_space_tag_t t, bus_space_handle_t h,
					bus_size_t o, int width)
{
	// The sum is kept in 32 bits, so a memory-space register block must sit at a host address
	// below 4 GB.
	uint32_t a = h + o;
	if (fake::bus_space.read)
		return fake::bus_space.read(t, a, width);
	if (t == I386_BUS_SPACE_IO)
		return width == 1 ? inb(a) : width == 2 ? inw(a) : inl(a);
	if (width == 1)
		return *(volatile uint8_t *)(uintptr_t)a;
	if (width == 2)
		return *(volatile uint16_t *)(uintptr_t)a;
	// Any width other than 1 or 2 ends up here and reads four bytes.
	return *(volatile uint32_t *)(uintptr_t)a;
}

extern "C" void host_bus_space_write(bus_space_tag_t t, bus_space_handle_t h,
				     bus_size_t o, int width, uint32_t v)
{
	uint32_t a = h + o;
	// Each direction tests its own hook: with just the read hook set, writes still go on to the
	// ports or to memory.
	if (fake::bus_space.write) {
		fake::bus_space.write(t, a, width, v);
	} else if (t == I386_BUS_SPACE_IO) {
		if (width == 1)
			outb(a, (u_char)v);
		else if (width == 2)
			outw(a, (u_short)v);
		else
			outl(a, v);
	} else if (width == 1) {
		*(volatile uint8_t *)(uintptr_t)a = (uint8_t)v;
	} else if (width == 2) {
		*(volatile uint16_t *)(uintptr_t)a = (uint16_t)v;
	} else {
		*(volatile uint32_t *)(uintptr_t)a = v;
	}
}
