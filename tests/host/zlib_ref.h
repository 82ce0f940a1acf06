#pragma once
// The host's zlib, for comparing with the kernel's DEFLATE code. Includes
// no kernel header (the kernel's inflate and gz* names would clash).

#include <cstdint>
#include <string>

namespace zref {
// A raw deflate stream of data made in one go (Z_FINISH).
std::string deflate_raw(const std::string &data, int level, int strategy);
// Made in pieces of piece bytes, each ended with the given zlib flush, the
// level and strategy switching between pieces.
std::string deflate_pieces(const std::string &data, size_t piece, int flush,
			   bool vary_params);
// zlib's raw inflate of a whole stream: ok is true only when the stream
// ended properly.
struct result {
	bool ok;
	std::string out;
};
result inflate_raw(const std::string &in);
uint32_t crc32(const std::string &data);

// The library's own numbering, for use where zlib.h is not included.
extern const int no_flush, sync_flush, full_flush, finish;
extern const int default_strategy, filtered, huffman_only, rle, fixed;
} // namespace zref
