/*
 * Lets a driver read and write device registers without knowing whether they sit in port space, in
 * memory or behind a software model. Each sized accessor expands one dispatch macro, which picks
 * the access from the tag and adds the offset to the handle. The repeat and block helpers are
 * generated on top of those accessors, so every access takes the same path. Host tests replace the
 * two macros and leave the rest unchanged.
 */
#pragma once
// Bus space: register access through a tag (port or memory space) and a
// handle (port number or kernel virtual address) plus an offset.

#include "sys/types.h"
#include "i386/include/cpufunc.h"

typedef uint32_t bus_addr_t;
typedef uint32_t bus_size_t;
typedef uint32_t bus_space_tag_t;
// A plain integer wide enough for a port number or a kernel pointer, which is why adding an offset
// works the same for every tag.
typedef uint32_t bus_space_handle_t;

#define I386_BUS_SPACE_IO 0
#define I386_BUS_SPACE_MEM 1
// Port and memory ranges a register model answers for (bus_sim.h): the
// handle is the bus address, each access goes to the model.
#define I386_BUS_SPACE_SIM_IO 2
#define I386_BUS_SPACE_SIM_MEM 3

// The MAXADDR values are the highest usable address, not a size: 0xFFFFFF is the last byte below
// 16 MB.
#define BUS_SPACE_MAXADDR_24BIT 0xFFFFFFu
#define BUS_SPACE_MAXADDR_32BIT 0xFFFFFFFFu
#define BUS_SPACE_MAXADDR 0xFFFFFFFFu
#define BUS_SPACE_MAXSIZE_24BIT 0xFFFFFFu
#define BUS_SPACE_MAXSIZE_32BIT 0xFFFFFFFFu
#define BUS_SPACE_MAXSIZE (64 * 1024)
// An int of -1, which becomes 0xFFFFFFFF when converted to one of the 32-bit unsigned types here.
#define BUS_SPACE_UNRESTRICTED (~0)

#define BUS_SPACE_BARRIER_READ 0x01
#define BUS_SPACE_BARRIER_WRITE 0x02

#ifdef HOST_TEST
// Host tests put a register model behind both spaces
// (tests/host/fake_bus_space.cc); width is 1, 2 or 4 bytes.
extern "C" uint32_t host_bus_space_read(bus_space_tag_t t, bus_space_handle_t h,
					bus_size_t o, int width);
extern "C" void host_bus_space_write(bus_space_tag_t t, bus_space_handle_t h,
				     bus_size_t o, int width, uint32_t v);
// The model returns 32 bits and the cast keeps the low ones: a 1-byte read that yields 0x1ff gives
// 0xff.
#define BUS_SPACE_RD(w, T, t, h, o) ((T)host_bus_space_read(t, h, o, w))
#define BUS_SPACE_WR(w, T, t, h, o, v) host_bus_space_write(t, h, o, w, v)
// A port read without a tag or offset: the first 0 is the I/O space tag, the second the offset.
#define BUS_SPACE_IOR(w, T, port) ((T)host_bus_space_read(0, port, 0, w))
#else
// Reached for any tag other than 0 and 1, not just the two SIM values, since the macros below test
// only for those two.
extern "C" uint32_t bus_space_sim_read(bus_space_tag_t t, bus_space_handle_t h,
				       bus_size_t o, int width);
extern "C" void bus_space_sim_write(bus_space_tag_t t, bus_space_handle_t h,
				    bus_size_t o, int width, uint32_t v);
// The width must be a literal 1, 2 or 4, because it is pasted into the port helper's name. The tag
// is evaluated up to twice, so pass plain variables, as the inline functions below do.
#define BUS_SPACE_RD(w, T, t, h, o)                                            \
	((t) == I386_BUS_SPACE_IO    ? (T)bus_space_pin##w((h) + (o))              \
	 : (t) == I386_BUS_SPACE_MEM ? *(volatile T *)(uintptr_t)((h) + (o))       \
				     : (T)bus_space_sim_read(t, h, o, w))
// The do/while wrapper makes the whole if chain one statement, so a caller's own else cannot
// attach to it.
#define BUS_SPACE_WR(w, T, t, h, o, v)                                         \
	do {                                                                   \
		if ((t) == I386_BUS_SPACE_IO)                                  \
			bus_space_pout##w((h) + (o), (v));                      \
		else if ((t) == I386_BUS_SPACE_MEM)                            \
			*(volatile T *)(uintptr_t)((h) + (o)) = (v);           \
		else                                                           \
			bus_space_sim_write(t, h, o, w, (uint32_t)(v));         \
	} while (0)
#endif

// The digit in the name is the width in bytes, matching what the macros paste. They may be defined
// after the macros because nothing expands those until the accessors below.
static inline uint32_t bus_space_pin1(u_int p) { return inb(p); }
static inline uint32_t bus_space_pin2(u_int p) { return inw(p); }
static inline uint32_t bus_space_pin4(u_int p) { return inl(p); }
// Keeps the low byte only: 0x1234 goes out as 0x34.
static inline void bus_space_pout1(u_int p, uint32_t v) { outb(p, (u_char)v); }
static inline void bus_space_pout2(u_int p, uint32_t v) { outw(p, (u_short)v); }
static inline void bus_space_pout4(u_int p, uint32_t v) { outl(p, v); }

static inline uint8_t bus_space_read_1(bus_space_tag_t t, bus_space_handle_t h,
				       bus_size_t o)
{
	return BUS_SPACE_RD(1, uint8_t, t, h, o);
}
static inline uint16_t bus_space_read_2(bus_space_tag_t t, bus_space_handle_t h,
					bus_size_t o)
{
	// No byte swapping takes place; the value is used in the processor's little-endian order.
	return BUS_SPACE_RD(2, uint16_t, t, h, o);
}
static inline uint32_t bus_space_read_4(bus_space_tag_t t, bus_space_handle_t h,
					bus_size_t o)
{
	return BUS_SPACE_RD(4, uint32_t, t, h, o);
}
static inline void bus_space_write_1(bus_space_tag_t t, bus_space_handle_t h,
				     bus_size_t o, uint8_t v)
{
	BUS_SPACE_WR(1, uint8_t, t, h, o, v);
}
static inline void bus_space_write_2(bus_space_tag_t t, bus_space_handle_t h,
				     bus_size_t o, uint16_t v)
{
	BUS_SPACE_WR(2, uint16_t, t, h, o, v);
}
static inline void bus_space_write_4(bus_space_tag_t t, bus_space_handle_t h,
				     bus_size_t o, uint32_t v)
{
	BUS_SPACE_WR(4, uint32_t, t, h, o, v);
}

// multi: the same register c times; region: c consecutive registers.
#define BUS_SPACE_MULTI(w, T)                                                  \
	static inline void bus_space_read_multi_##w(                          \
	    bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, T *a,       \
	    bus_size_t c)                                                      \
	{                                                                      \
		while (c-- > 0)                                                \
			*a++ = bus_space_read_##w(t, h, o);                   \
	}                                                                      \
	static inline void bus_space_write_multi_##w(                         \
	    bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, const T *a, \
	    bus_size_t c)                                                      \
	{                                                                      \
		while (c-- > 0)                                                \
			bus_space_write_##w(t, h, o, *a++);                   \
	}                                                                      \
	static inline void bus_space_read_region_##w(                         \
	    bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, T *a,       \
	    bus_size_t c)                                                      \
	{                                                                      \
		for (; c > 0; c--, o += w)                                     \
			*a++ = bus_space_read_##w(t, h, o);                   \
	}                                                                      \
	static inline void bus_space_write_region_##w(                        \
	    bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, const T *a, \
	    bus_size_t c)                                                      \
	{                                                                      \
		for (; c > 0; c--, o += w)                                     \
			bus_space_write_##w(t, h, o, *a++);                   \
	}                                                                      \
	static inline void bus_space_set_multi_##w(                           \
	    bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, T v,        \
	    bus_size_t c)                                                      \
	{                                                                      \
		while (c-- > 0)                                                \
			bus_space_write_##w(t, h, o, v);                      \
	}                                                                      \
	static inline void bus_space_set_region_##w(                          \
	    bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, T v,        \
	    bus_size_t c)                                                      \
	{                                                                      \
		for (; c > 0; c--, o += w)                                     \
			bus_space_write_##w(t, h, o, v);                      \
	}
// Each line generates six functions and relies on the accessors of that width defined above. The
// count is in elements, not bytes: a 2-byte region read of 3 from offset 0x10 touches 0x10, 0x12
// and 0x14, while the multi form reads 0x10 three times, as a FIFO needs. A count of 0 makes no
// access.
BUS_SPACE_MULTI(1, uint8_t)
BUS_SPACE_MULTI(2, uint16_t)
BUS_SPACE_MULTI(4, uint32_t)
#undef BUS_SPACE_MULTI

static inline int bus_space_subregion(bus_space_tag_t, bus_space_handle_t h,
				      bus_size_t o, bus_size_t,
				      bus_space_handle_t *nh)
{
	*nh = h + o;
	// Cannot fail, since the new handle is just a sum: handle 0x300 with offset 0x10 gives 0x310.
	// The size argument is ignored, so the caller must keep the subregion inside its parent.
	return 0;
}

// Port and uncached memory accesses are ordered on this processor; a
// locked operation also orders reads behind earlier writes to memory.
static inline void bus_space_barrier(bus_space_tag_t, bus_space_handle_t,
				     bus_size_t, bus_size_t, int flags)
{
	// A request for both directions also takes this branch, as only the read bit is tested. Adding
	// 0 to the top of the stack changes no data; the lock prefix does the ordering and, unlike
	// lfence, needs no SSE2. Without the read bit, stopping the compiler from moving memory
	// accesses across this point is enough.
	if (flags & BUS_SPACE_BARRIER_READ)
		__asm__ __volatile__("lock; addl $0,0(%%esp)" : : : "memory");
	else
		__asm__ __volatile__("" : : : "memory");
}

#include "sys/bus_dma.h"
