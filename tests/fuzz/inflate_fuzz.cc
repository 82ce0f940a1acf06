// The kernel's DEFLATE decoder under libFuzzer: the input is a raw
// DEFLATE stream, pulled byte by byte. Whatever it is, the decoder ends
// with one of its results and frees all it allocated (the sanitizers
// watch the tables and the window); a stream that zlib decodes to its
// end the decoder decodes too, to the same bytes. The first input byte
// chooses whether the decoder gets a window of the caller's.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

// Output past this is cut short on both sides (a stream of a few KB can
// expand a thousandfold).
constexpr size_t OUT_MAX = 1 << 20;

// Before the kernel's headers, which rename the kernel's inflate.
namespace {
// zlib's answer: true with the whole output when the stream ends inside
// the input and the output stays within OUT_MAX.
bool zlib_inflate(const uint8_t *data, size_t size, std::string &out)
{
	z_stream zs{};
	if (inflateInit2(&zs, -15) != Z_OK)
		abort();
	zs.next_in = (Bytef *)data;
	zs.avail_in = (uInt)size;
	unsigned char buf[4096];
	int r;
	do {
		zs.next_out = buf;
		zs.avail_out = sizeof(buf);
		r = inflate(&zs, Z_NO_FLUSH);
		out.append((char *)buf, sizeof(buf) - zs.avail_out);
	} while (r == Z_OK && out.size() <= OUT_MAX);
	inflateEnd(&zs);
	return r == Z_STREAM_END && out.size() <= OUT_MAX;
}

} // namespace

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "sys/inflate.h"
#include "sys/systm.h"

namespace {

constexpr int STOPPED = 99;
int live_blocks;

struct src {
	const uint8_t *p;
	size_t left;
	std::string out;
};

int in_byte(void *priv)
{
	auto s = (src *)priv;
	if (s->left == 0)
		return GZ_EOF;
	s->left--;
	return *s->p++;
}

int out_bytes(void *priv, u_char *buf, u_long len)
{
	auto s = (src *)priv;
	if (s->out.size() + len > OUT_MAX)
		return STOPPED;
	s->out.append((const char *)buf, len);
	return 0;
}

} // namespace

extern "C" {
struct pcpu;
int bootverbose;
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_malloc(size ? size : 1);
	if (p != nullptr && (flags & M_ZERO))
		memset(p, 0, size);
	if (p != nullptr)
		live_blocks++;
	return p;
}
void k_free(void *p, struct malloc_type *)
{
	if (p != nullptr)
		live_blocks--;
	libc_free(p);
}
int k_printf(const char *, ...)
{
	return 0;
}
void k_panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	bool own_window = data[0] & 1;
	data++;
	size--;

	static u_char window[GZ_WSIZE];
	src s{data, size, {}};
	struct inflate g {};
	g.gz_private = &s;
	g.gz_input = in_byte;
	g.gz_output = out_bytes;
	g.gz_slide = own_window ? window : nullptr;
	int r = inflate(&g);
	if (live_blocks != 0)
		abort(); // a table or the window was left behind
	if (r != 0 && r != 1 && r != 2 && r != 3 && r != STOPPED)
		abort();
	if (own_window && g.gz_slide != window)
		abort();

	std::string want;
	if (zlib_inflate(data, size, want)) {
		if (r != 0 || s.out != want)
			abort();
	}
	return 0;
}
