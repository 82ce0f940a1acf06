#pragma once
// Register models behind bus space: a model (a test module standing in for
// a chip QEMU lacks) registers the port or memory range its BARs decode;
// resources the root bus hands out inside it get a simulated tag, and
// every access through bus space reaches the model's handlers with the
// offset from the range's start.

#include "sys/types.h"
#include "i386/include/bus.h"

struct bus_sim_ops {
	uint32_t (*read)(void *arg, uint32_t off, int width);
	void (*write)(void *arg, uint32_t off, int width, uint32_t v);
};

__BEGIN_DECLS
// type: SYS_RES_IOPORT or SYS_RES_MEMORY. 0, or EINVAL for an empty or
// overlapping range, ENOSPC when the table is full. shadow (memory ranges,
// may be null): size bytes the model keeps up to date, the resources'
// virtual address for drivers that read the window directly.
int bus_sim_register(int type, u_long base, u_long size, const struct bus_sim_ops *ops,
		     void *arg, void *shadow);
void bus_sim_unregister(int type, u_long base);
// The simulated tag for [start, start + count) when one range holds it
// all, else -1.
int bus_sim_tag(int type, u_long start, u_long count);
// The shadow memory at bus address start of a simulated range, or null.
void *bus_sim_shadow(int type, u_long start);
__END_DECLS
