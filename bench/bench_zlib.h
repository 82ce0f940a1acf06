#pragma once
// The system zlib's side of the benchmark, in a file of its own (the
// kernel's inflate shares zlib's name).

#include <cstdint>
#include <string>

namespace bz {
std::string deflate_raw(const std::string &data, int level, int strategy);
// Raw inflate of a whole stream into out (sized by the caller); false on
// any error.
bool inflate_raw(const std::string &in, std::string &out);
uint32_t crc32(const unsigned char *p, size_t n, uint32_t crc);
extern const int fixed_strategy, default_strategy;
} // namespace bz
