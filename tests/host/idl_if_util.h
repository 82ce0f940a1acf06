#pragma once
// Shared helpers of the interface message codec tests: a counting
// allocator that can be told to fail, and little-endian image builders.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <set>
#include <vector>

#include "idl/idl_sockaddr.h"

namespace idltest {

// Hands out fresh blocks and remembers them; a release must give every one
// back exactly once.
struct Counter {
	std::set<void *> live;
	uint32_t allocs = 0;
	uint32_t fail_at = 0; // fail the n-th allocation (1-based); 0 never
	uint32_t bad_frees = 0;

	static void *alloc(uint32_t size, void *arg)
	{
		auto *c = static_cast<Counter *>(arg);
		if (++c->allocs == c->fail_at)
			return nullptr;
		void *p = ::operator new(size == 0 ? 1 : size);
		std::memset(p, 0xa5, size); // decoders must not rely on zeroed memory
		c->live.insert(p);
		return p;
	}

	static void release(void *p, void *arg)
	{
		auto *c = static_cast<Counter *>(arg);
		if (c->live.erase(p) == 0) {
			c->bad_frees++;
			return;
		}
		::operator delete(p);
	}

	~Counter()
	{
		for (void *p : live)
			::operator delete(p);
	}

	bool balanced() const { return live.empty() && bad_frees == 0; }
};

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back(uint8_t(v >> (8 * i)));
}

// One host-order TLV element, padded to 4.
inline void elem(Bytes &b, uint32_t num, const Bytes &val)
{
	put32(b, num);
	put32(b, uint32_t(val.size()));
	b.insert(b.end(), val.begin(), val.end());
	while (b.size() % 4)
		b.push_back(0);
}

inline Bytes le(uint64_t v, unsigned width)
{
	Bytes b;
	for (unsigned i = 0; i < width; i++)
		b.push_back(uint8_t(v >> (8 * i)));
	return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The element numbers of a TLV encoding, in order.
inline std::vector<uint32_t> elem_numbers(const Bytes &b)
{
	std::vector<uint32_t> out;
	size_t off = 0;
	while (off + 8 <= b.size()) {
		uint32_t num, len;
		std::memcpy(&num, &b[off], 4);
		std::memcpy(&len, &b[off + 4], 4);
		out.push_back(num);
		off += (8 + len + 3) & ~size_t(3);
	}
	return out;
}

// Encode twice, as callers do: size, then fill a buffer of exactly that.
template <typename F> Bytes encode(F f)
{
	uint32_t n = f(nullptr, 0);
	Bytes b(n, 0xee);
	EXPECT_EQ(f(b.data(), n), n);
	return b;
}

inline uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

inline uint16_t get16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

// One TLV element on its own.
inline Bytes elem(uint32_t num, const Bytes &val)
{
	Bytes b;
	elem(b, num, val);
	return b;
}

// A type's TLV and IDR images, sized first as callers do.
template <typename T, typename M>
Bytes tlv(uint32_t (*enc)(const T *, const M *, uint8_t *, uint32_t), const T *o, const M *m)
{
	Bytes b(enc(o, m, nullptr, 0));
	EXPECT_EQ(enc(o, m, b.data(), uint32_t(b.size())), b.size());
	return b;
}

template <typename T>
Bytes idr(uint32_t (*enc)(const T *, uint8_t *, uint32_t), const T *o)
{
	Bytes b(enc(o, nullptr, 0));
	EXPECT_EQ(enc(o, b.data(), uint32_t(b.size())), b.size());
	return b;
}

} // namespace idltest
