#pragma once
// Internet-like IPv4 prefix sets for the lookup benchmarks: about 60 %
// /24, most of the rest /16-/23, clustered in 400 /12 blocks.

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace bench {

struct Prefix {
	uint32_t addr;
	uint8_t plen;
	bool operator<(const Prefix &o) const
	{
		return plen != o.plen ? plen < o.plen : addr < o.addr;
	}
};

inline uint32_t mask(unsigned plen)
{
	return plen == 0 ? 0 : ~0u << (32 - plen);
}

inline std::vector<Prefix> internet(size_t n, std::mt19937 &rng)
{
	std::vector<uint32_t> clusters;
	for (int i = 0; i < 400; i++)
		clusters.push_back((uint32_t)(rng() % 223 + 1) << 24 | (rng() & 0x00f00000));
	std::set<Prefix> seen;
	std::vector<Prefix> v;
	while (v.size() < n) {
		unsigned r = rng() % 100;
		uint8_t plen = (uint8_t)(r < 60 ? 24 : r < 92 ? 16 + rng() % 8 : r < 97 ? 8 + rng() % 8
										: 25 + rng() % 8);
		uint32_t a = (clusters[rng() % clusters.size()] | (rng() & 0x000fffff)) & mask(plen);
		Prefix p{a, plen};
		if (seen.insert(p).second)
			v.push_back(p);
	}
	return v;
}

// Lookup keys: three quarters inside the set's prefixes, the rest anywhere.
inline std::vector<uint32_t> keys_for(const std::vector<Prefix> &set, size_t n, std::mt19937 &rng)
{
	std::vector<uint32_t> keys(n);
	for (auto &k : keys) {
		const Prefix &p = set[rng() % set.size()];
		k = rng() % 4 ? p.addr | (rng() & ~mask(p.plen)) : rng();
	}
	return keys;
}

} // namespace bench
