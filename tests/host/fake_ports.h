#pragma once
// A recording stand-in for the I/O ports: every access in order, and
// reads answered by a per-port script (or the last value written).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

namespace fake {

struct PortOp {
	bool write;
	unsigned port;
	uint8_t value;
	bool operator==(const PortOp &o) const
	{
		return write == o.write && port == o.port && value == o.value;
	}
};

inline void PrintTo(const PortOp &op, std::ostream *os)
{
	*os << (op.write ? "out(0x" : "in(0x") << std::hex << op.port << ", 0x"
	    << (unsigned)op.value << ")" << std::dec;
}

inline PortOp out(unsigned port, uint8_t v) { return {true, port, v}; }
inline PortOp in(unsigned port, uint8_t v) { return {false, port, v}; }

// 2- and 4-byte accesses (outw/outl/inw/inl), logged apart.
struct WideOp {
	bool write;
	unsigned port;
	unsigned width;
	uint32_t value;
	bool operator==(const WideOp &o) const
	{
		return write == o.write && port == o.port && width == o.width &&
		       value == o.value;
	}
};

inline void PrintTo(const WideOp &op, std::ostream *os)
{
	*os << (op.write ? "out" : "in") << op.width << "(0x" << std::hex
	    << op.port << ", 0x" << op.value << ")" << std::dec;
}

struct Ports {
	std::vector<PortOp> log;
	std::vector<WideOp> wlog;
	// A device model answering accesses of every width (1, 2 or 4) when
	// set (byte reads with a script still take the script first); without
	// one a wide read returns the last wide value written there, or all
	// ones.
	std::function<uint32_t(unsigned port, unsigned width)> model_read;
	std::function<void(unsigned port, unsigned width, uint32_t v)> model_write;
	std::map<unsigned, uint32_t> wide_latch;
	std::map<unsigned, std::deque<uint8_t>> script; // next reads per port
	std::map<unsigned, uint8_t> latch;              // last written
	void clear()
	{
		log.clear();
		script.clear();
		latch.clear();
		wlog.clear();
		model_read = nullptr;
		model_write = nullptr;
		wide_latch.clear();
	}
};
extern Ports ports;

} // namespace fake
