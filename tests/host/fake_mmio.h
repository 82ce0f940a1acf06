#pragma once
// Register windows for device code that maps its registers with
// pmap_mapdev: each window is plain memory unless a test gives it a model,
// and every access is logged in order.

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

namespace fake {

struct MmioOp {
	bool write;
	uint32_t offset;
	uint32_t value;
	bool operator==(const MmioOp &o) const
	{
		return write == o.write && offset == o.offset && value == o.value;
	}
};

inline void PrintTo(const MmioOp &op, std::ostream *os)
{
	*os << (op.write ? "w(0x" : "r(0x") << std::hex << op.offset << ", 0x"
	    << op.value << ")" << std::dec;
}
inline MmioOp mw(uint32_t off, uint32_t v) { return {true, off, v}; }
inline MmioOp mr(uint32_t off, uint32_t v) { return {false, off, v}; }

struct MmioWindow {
	uint32_t pa = 0;
	std::vector<uint32_t> mem;  // the plain-memory contents, by word
	std::vector<MmioOp> log;
	// A model in place of plain memory (offset in bytes).
	std::function<uint32_t(uint32_t)> read;
	std::function<void(uint32_t, uint32_t)> write;
	uint32_t *base() { return mem.data(); }
};

// The window pmap_mapdev hands out for a physical address (made on first
// use: an unclaimed window reads all ones, as nothing answers there).
MmioWindow &mmio_window(uint32_t pa, uint32_t size);
void mmio_reset();
// Windows pmap_unmapdev gave back, by physical address.
extern std::vector<uint32_t> mmio_unmapped;

// An I/O APIC behind its select word (0) and data word (0x10).
struct IoApicModel {
	uint32_t select = 0;
	std::map<uint32_t, uint32_t> regs;
	std::vector<MmioOp> regops; // register-level accesses: offset = register
	void attach(MmioWindow &w);
};

} // namespace fake
