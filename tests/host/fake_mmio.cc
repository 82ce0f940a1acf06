// Register windows behind pmap_mapdev for the APIC code (see fake_mmio.h).

#include "fake_mmio.h"

#include <cstdlib>
#include <memory>

#include <sys/types.h>

namespace fake {
namespace {
// Keeps one window per physical address and turns register pointers back into a window and a byte
// offset. pmap_mapdev hands out the window's own storage, so the read and write hooks find the
// window by address range, answer from its model or plain memory, and log the access. mmio_reset
// frees that storage, so mappings taken before it must not be used afterwards.
std::map<uint32_t, std::unique_ptr<MmioWindow>> windows;

MmioWindow *window_of(volatile uint32_t *reg, uint32_t *off)
{
	for (auto &w : windows) {
		uintptr_t b = (uintptr_t)w.second->mem.data();
		uintptr_t r = (uintptr_t)reg;
		if (r >= b && r < b + w.second->mem.size() * 4) {
			*off = (uint32_t)(r - b);
			return w.second.get();
		}
	}
	abort(); // an access outside every mapped window
}
} // namespace

std::vector<uint32_t> mmio_unmapped;

MmioWindow &mmio_window(uint32_t pa, uint32_t size)
{
	auto &w = windows[pa];
	if (!w) {
		w = std::make_unique<MmioWindow>();
		w->pa = pa;
		// Bytes round up to whole words, so 0x11 bytes give 5 words. A repeated address gets the
		// existing window, whatever size is asked.
		w->mem.assign((size + 3) / 4, 0xffffffff);
	}
	return *w;
}

void mmio_reset()
{
	windows.clear();
	mmio_unmapped.clear();
}

void IoApicModel::attach(MmioWindow &w)
{
	// Both callbacks keep this model's address, so it must outlive their use and not move.
	w.read = [this](uint32_t off) -> uint32_t {
		if (off == 0x10) {
			uint32_t v = regs.count(select) ? regs[select] : 0;
			regops.push_back({false, select, v});
			return v;
		}
		return off == 0 ? select : 0;
	};
	w.write = [this](uint32_t off, uint32_t v) {
		if (off == 0) {
			select = v;
		} else if (off == 0x10) {
			regs[select] = v;
			regops.push_back({true, select, v});
		}
	};
}
} // namespace fake

extern "C" {
uint32_t host_mmio_read32(volatile uint32_t *reg)
{
	uint32_t off;
	fake::MmioWindow *w = fake::window_of(reg, &off);
	uint32_t v = w->read ? w->read(off) : *reg;
	w->log.push_back({false, off, v});
	return v;
}

void host_mmio_write32(volatile uint32_t *reg, uint32_t v)
{
	uint32_t off;
	fake::MmioWindow *w = fake::window_of(reg, &off);
	w->log.push_back({true, off, v});
	if (w->write)
		w->write(off, v);
	else
		*reg = v;
}

void *pmap_mapdev(uint32_t pa, uint32_t size)
{
	return fake::mmio_window((uint32_t)pa, size).base();
}

void pmap_unmapdev(uint32_t va, uint32_t)
{
	// The window stays in the table, so its log and contents can still be examined after
	// unmapping.
	for (auto &w : fake::windows)
		if ((uintptr_t)w.second->base() == va)
			fake::mmio_unmapped.push_back(w.first);
}
}
