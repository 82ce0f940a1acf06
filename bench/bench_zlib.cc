#include "bench_zlib.h"

#include <cstring>

#include <zlib.h>

namespace bz {

const int fixed_strategy = Z_FIXED, default_strategy = Z_DEFAULT_STRATEGY;

std::string deflate_raw(const std::string &data, int level, int strategy)
{
	z_stream zs{};
	deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
	std::string out(deflateBound(&zs, data.size()), '\0');
	zs.next_in = (Bytef *)data.data();
	zs.avail_in = data.size();
	zs.next_out = (Bytef *)out.data();
	zs.avail_out = out.size();
	deflate(&zs, Z_FINISH);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

// The kernel's memcpy where the program links it (as the kernel decoder's
// side copies its windows), called as a function: the compiler's inline
// copy for std::string::replace is a `rep movsb`, which qemu-i386 runs a
// byte at a time.
static void *(*volatile copy_out)(void *, const void *, size_t) = memcpy;

// The way a kernel consumer would use it: one call over the whole input
// with a 32 KB output buffer drained each time it fills.
bool inflate_raw(const std::string &in, std::string &out)
{
	z_stream zs{};
	inflateInit2(&zs, -15);
	zs.next_in = (Bytef *)in.data();
	zs.avail_in = in.size();
	unsigned char buf[32768];
	size_t pos = 0;
	int r;
	do {
		zs.next_out = buf;
		zs.avail_out = sizeof(buf);
		r = inflate(&zs, Z_NO_FLUSH);
		size_t n = sizeof(buf) - zs.avail_out;
		if (pos + n > out.size())
			return false;
		copy_out(&out[pos], buf, n);
		pos += n;
	} while (r == Z_OK);
	inflateEnd(&zs);
	return r == Z_STREAM_END && pos == out.size();
}

uint32_t crc32(const unsigned char *p, size_t n, uint32_t crc)
{
	return (uint32_t)::crc32(crc, p, n);
}

} // namespace bz
