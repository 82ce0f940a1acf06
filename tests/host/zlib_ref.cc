// Deliberately includes no kernel header.

#include "zlib_ref.h"

#include <stdexcept>
#include <zlib.h>

namespace zref {

// Wraps the host's zlib so that callers can make and read raw DEFLATE streams without zlib.h. Both
// compressors feed a z_stream and leave draining its output to run, ending with Z_FINISH;
// inflate_raw has its own loop and reports a bad stream through ok, not by throwing.
const int no_flush = Z_NO_FLUSH, sync_flush = Z_SYNC_FLUSH,
	  full_flush = Z_FULL_FLUSH, finish = Z_FINISH;
const int default_strategy = Z_DEFAULT_STRATEGY, filtered = Z_FILTERED,
	  huffman_only = Z_HUFFMAN_ONLY, rle = Z_RLE, fixed = Z_FIXED;

namespace {
void run(z_stream &zs, std::string &out, int flush)
{
	unsigned char buf[4096];
	// A full buffer may mean more output is pending: 5000 bytes take two passes, 4096 and then
	// 904. After exactly 4096 the extra pass may return Z_BUF_ERROR, which is harmless, so only
	// Z_STREAM_ERROR throws.
	do {
		zs.next_out = buf;
		zs.avail_out = sizeof(buf);
		int r = deflate(&zs, flush);
		if (r == Z_STREAM_ERROR)
			throw std::runtime_error("deflate failed");
		out.append((char *)buf, sizeof(buf) - zs.avail_out);
	} while (zs.avail_out == 0);
}
} // namespace

std::string deflate_raw(const std::string &data, int level, int strategy)
{
	z_stream zs{};
	// Negative window bits select raw deflate, with no zlib header or checksum, over a 32 KB
	// window.
	if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
		throw std::runtime_error("deflateInit2 failed");
	zs.next_in = (Bytef *)data.data();
	zs.avail_in = data.size();
	std::string out;
	run(zs, out, Z_FINISH);
	deflateEnd(&zs);
	return out;
}

std::string deflate_pieces(const std::string &data, size_t piece, int flush,
			   bool vary_params)
{
	static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED,
					 Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED};
	z_stream zs{};
	if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		throw std::runtime_error("deflateInit2 failed");
	std::string out;
	size_t n = 0;
	// piece must not be zero, or off never advances. Ten bytes in pieces of 4 go in as 4, 4 and 2.
	for (size_t off = 0; off < data.size(); off += piece, n++) {
		if (vary_params) {
			// deflateParams may itself flush what is pending.
			unsigned char buf[4096];
			zs.next_out = buf;
			zs.avail_out = sizeof(buf);
			// Piece 7 gets level 7 and strategies[2], Z_HUFFMAN_ONLY.
			deflateParams(&zs, (int)(n % 10), strategies[n % 5]);
			out.append((char *)buf, sizeof(buf) - zs.avail_out);
		}
		size_t len = data.size() - off < piece ? data.size() - off : piece;
		zs.next_in = (Bytef *)data.data() + off;
		zs.avail_in = len;
		run(zs, out, flush);
	}
	zs.avail_in = 0;
	// The flushes leave the stream open; this writes the final block, even for empty data.
	run(zs, out, Z_FINISH);
	deflateEnd(&zs);
	return out;
}

result inflate_raw(const std::string &in)
{
	z_stream zs{};
	if (inflateInit2(&zs, -15) != Z_OK)
		throw std::runtime_error("inflateInit2 failed");
	zs.next_in = (Bytef *)in.data();
	zs.avail_in = in.size();
	result res{false, {}};
	unsigned char buf[16384];
	for (;;) {
		zs.next_out = buf;
		zs.avail_out = sizeof(buf);
		int r = inflate(&zs, Z_NO_FLUSH);
		res.out.append((char *)buf, sizeof(buf) - zs.avail_out);
		if (r == Z_STREAM_END) {
			res.ok = true;
			break;
		}
		// Truncated input ends here with Z_BUF_ERROR, keeping what was decoded.
		if (r != Z_OK)
			break;
	}
	inflateEnd(&zs);
	return res;
}

uint32_t crc32(const std::string &data)
{
	return (uint32_t)::crc32(0L, (const Bytef *)data.data(), data.size());
}

} // namespace zref
