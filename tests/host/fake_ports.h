#pragma once
// A recording stand-in for the I/O ports: every access in order, and
// reads answered by a per-port script (or the last value written).

#include <cstdint>
#include <deque>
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

struct Ports {
	std::vector<PortOp> log;
	std::map<unsigned, std::deque<uint8_t>> script; // next reads per port
	std::map<unsigned, uint8_t> latch;              // last written
	void clear()
	{
		log.clear();
		script.clear();
		latch.clear();
	}
};
extern Ports ports;

} // namespace fake
