// The table of register models behind bus space (bus_sim.h). Entries are
// published whole before the count moves, so accesses look them up
// without a lock; removal only clears an entry's operations.

#include "i386/include/bus_sim.h"

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

struct sim_range {
	bus_space_tag_t tag;
	u_long base, size;
	const struct bus_sim_ops *volatile ops;
	void *arg;
	uint8_t *shadow;
};

constexpr int kRanges = 32;
sim_range ranges[kRanges];
volatile int nranges;
struct mtx sim_mtx;
MTX_SYSINIT(bus_sim, &sim_mtx, "bus_sim", MTX_DEF);

bus_space_tag_t tag_of(int type)
{
	return type == SYS_RES_MEMORY ? I386_BUS_SPACE_SIM_MEM : I386_BUS_SPACE_SIM_IO;
}

const sim_range *find(bus_space_tag_t t, u_long a, u_long n)
{
	int count = nranges;
	__asm__ __volatile__("" : : : "memory");
	for (int i = 0; i < count; i++) {
		const sim_range &r = ranges[i];
		if (r.tag == t && r.ops != nullptr && a >= r.base && n <= r.size &&
		    a - r.base <= r.size - n)
			return &r;
	}
	return nullptr;
}

} // namespace

extern "C" int bus_sim_register(int type, u_long base, u_long size,
				const struct bus_sim_ops *ops, void *arg, void *shadow)
{
	if (size == 0 || base + size < base || ops == nullptr ||
	    (type != SYS_RES_IOPORT && type != SYS_RES_MEMORY))
		return EINVAL;
	bus_space_tag_t t = tag_of(type);
	int error = 0;
	mtx_lock(&sim_mtx);
	for (int i = 0; i < nranges && error == 0; i++) {
		const sim_range &r = ranges[i];
		if (r.tag == t && r.ops != nullptr && base < r.base + r.size &&
		    r.base < base + size)
			error = EINVAL;
	}
	// A range given back keeps its slot with no operations: take that
	// first, or a run of models registered one after another (a test
	// each) runs out of slots.
	int slot = 0;
	while (slot < nranges && ranges[slot].ops != nullptr)
		slot++;
	if (error == 0 && slot == kRanges)
		error = ENOSPC;
	if (error == 0) {
		sim_range &r = ranges[slot];
		r.tag = t;
		r.base = base;
		r.size = size;
		r.arg = arg;
		r.shadow = type == SYS_RES_MEMORY ? (uint8_t *)shadow : nullptr;
		// Lookups run without the lock: the range is whole before its
		// operations make it live.
		__atomic_store_n(&r.ops, ops, __ATOMIC_RELEASE);
		if (slot == nranges)
			nranges = nranges + 1;
	}
	mtx_unlock(&sim_mtx);
	return error;
}

extern "C" void bus_sim_unregister(int type, u_long base)
{
	bus_space_tag_t t = tag_of(type);
	mtx_lock(&sim_mtx);
	for (int i = 0; i < nranges; i++)
		if (ranges[i].tag == t && ranges[i].base == base)
			ranges[i].ops = nullptr;
	mtx_unlock(&sim_mtx);
}

extern "C" int bus_sim_tag(int type, u_long start, u_long count)
{
	if (type != SYS_RES_IOPORT && type != SYS_RES_MEMORY)
		return -1;
	return find(tag_of(type), start, count) != nullptr ? (int)tag_of(type) : -1;
}

extern "C" void *bus_sim_shadow(int type, u_long start)
{
	if (type != SYS_RES_MEMORY)
		return nullptr;
	const sim_range *r = find(tag_of(type), start, 1);
	return r != nullptr && r->shadow != nullptr ? r->shadow + (start - r->base) : nullptr;
}

// An access outside every range (a model gone) reads as no device and
// writes nothing.
extern "C" uint32_t bus_space_sim_read(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
				       int width)
{
	const sim_range *r = find(t, (u_long)h + o, (u_long)width);
	const struct bus_sim_ops *ops = r != nullptr ? r->ops : nullptr;
	if (ops == nullptr)
		return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
	return ops->read(r->arg, (uint32_t)((u_long)h + o - r->base), width);
}

extern "C" void bus_space_sim_write(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
				    int width, uint32_t v)
{
	const sim_range *r = find(t, (u_long)h + o, (u_long)width);
	const struct bus_sim_ops *ops = r != nullptr ? r->ops : nullptr;
	if (ops != nullptr)
		ops->write(r->arg, (uint32_t)((u_long)h + o - r->base), width, v);
}
