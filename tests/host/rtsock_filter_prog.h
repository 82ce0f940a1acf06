#pragma once
// Builds filter programs entry by entry, as a daemon would.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rtsfilter {

class Prog {
public:
	// Appends an entry; returns its offset from the first entry.
	size_t entry(uint16_t type, const std::string &value, bool nul = true, uint32_t arg = 0)
	{
		size_t off = body.size();
		uint32_t vlen = (uint32_t)value.size() + (nul ? 1 : 0);
		uint16_t len = (uint16_t)(16 + vlen);
		body.resize(off + ((len + 15) & ~15u), 0);
		uint8_t *e = body.data() + off;
		memcpy(e + 8, &arg, 4);
		memcpy(e + 12, &type, 2);
		memcpy(e + 14, &len, 2);
		memcpy(e + 16, value.data(), value.size());
		last_ = off;
		return off;
	}
	Prog &obj() { return entry(9, ""), *this; }
	Prog &context() { return entry(13, ""), *this; }
	Prog &member(const char *name) { return entry(1, name), *this; }
	Prog &raw(uint16_t type, uint32_t pos) { return entry(type, word(pos), false), *this; }
	Prog &integer(uint32_t v) { return entry(10, word(v), false), *this; }
	Prog &string(const char *s) { return entry(12, s), *this; }
	Prog &ipv4(uint32_t a) { return entry(14, word(a), false), *this; }
	Prog &ipv6() { return entry(15, std::string(16, '\x20'), false), *this; }
	Prog &op(uint32_t index, uint32_t arg = 0) { return entry(11, word(index), false, arg), *this; }
	// The offset of the entry added last.
	size_t last() const { return last_; }
	// Makes the entry at from skip to the entry at to.
	void skip(size_t from, size_t to, uint8_t polarity) { set_skip(from, (uint32_t)(to - from), polarity); }
	void set_skip(size_t at, uint32_t dist, uint8_t polarity)
	{
		memcpy(body.data() + at, &dist, 4);
		body[at + 4] = polarity;
	}
	// Drops bytes from the end, leaving the last entry's length as it was.
	void truncate(size_t n) { body.resize(body.size() - n); cut = n; }
	std::vector<uint8_t> bytes() const
	{
		std::vector<uint8_t> b(16, 0);
		// The header's length: the entries' bytes, the last one unpadded.
		uint16_t total = (uint16_t)body.size();
		if (!body.empty() && cut == 0) {
			uint16_t l;
			memcpy(&l, body.data() + last_ + 14, 2);
			total = (uint16_t)(last_ + l);
		}
		memcpy(b.data() + 14, &total, 2);
		b.insert(b.end(), body.begin(), body.end());
		return b;
	}

private:
	static std::string word(uint32_t v) { return std::string((const char *)&v, 4); }
	std::vector<uint8_t> body;
	size_t last_ = 0;
	size_t cut = 0;
};

// The operator index of the n-th entry of a program's bytes.
inline uint32_t op_at(const std::vector<uint8_t> &b, int n)
{
	size_t off = 16;
	for (int i = 0; i < n; i++) {
		uint16_t l;
		memcpy(&l, b.data() + off + 14, 2);
		off += (l + 15) & ~15u;
	}
	uint32_t v;
	memcpy(&v, b.data() + off + 16, 4);
	return v;
}

} // namespace rtsfilter
