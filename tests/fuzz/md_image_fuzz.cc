// Compressed memory-disk images under libFuzzer: the input is the backing
// file (after two bytes that choose the image's offset in it and a size
// limit smaller than the file), attached and then read chunk by chunk and
// across chunks, with a write among the reads. An attach answers 0 or
// EINVAL and leaves a table whose entries lie between the end of the
// table and the limit, none stored in more than the read buffer holds; a
// read answers 0 or an errno, never reaches past its own buffer or the
// unit's (AddressSanitizer), leaves the decoder's arena empty, and gives
// back exactly what zlib makes of a chunk that zlib decodes whole, or the
// stored bytes of a chunk kept as it is.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

namespace {

// zlib's raw inflate of a whole stream: true when it ends within the
// input and makes at most 65536 bytes.
bool zlib_chunk(const uint8_t *p, size_t n, std::string &out)
{
	z_stream zs{};
	if (inflateInit2(&zs, -15) != Z_OK)
		abort();
	static unsigned char buf[65537];
	zs.next_in = (Bytef *)p;
	zs.avail_in = (uInt)n;
	zs.next_out = buf;
	zs.avail_out = sizeof(buf);
	int r = inflate(&zs, Z_FINISH);
	size_t got = sizeof(buf) - zs.avail_out;
	inflateEnd(&zs);
	out.assign((const char *)buf, got);
	return r == Z_STREAM_END && got <= 65536;
}

} // namespace

#include "dev/memdisk/md_inflate.h"
#include "dev/memdisk/md_var.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {

const uint8_t *file;
size_t file_len;
int live_blocks;

} // namespace

extern "C" {
int md_debug;
struct pcpu __pcpu[MAXCPU];
struct malloc_type M_DEVBUF[1], M_TEMP[1];
int printf(const char *, ...) { return 0; }
void panic(const char *, ...) { abort(); }
void *malloc(unsigned long size, struct malloc_type *, int)
{
	live_blocks++;
	return __builtin_calloc(1, size ? size : 1);
}
void free(void *p, struct malloc_type *)
{
	if (p != nullptr)
		live_blocks--;
	__builtin_free(p);
}
void lockinit(struct lock *, int, const char *, int, int) {}
void lockdestroy(struct lock *) {}
int lockmgr(struct lock *, u_int, struct mtx *, struct thread *) { return 0; }
// The backing file: a short read is an error, as vn_rdwr without a
// residual count makes it.
int vnread_data(struct md_s *, void *buf, int64_t off, size_t len)
{
	if (off < 0 || (uint64_t)off > file_len || len > file_len - (size_t)off)
		return EIO;
	memcpy(buf, file + off, len);
	return 0;
}
}

namespace {

// One request of the unit; its error (0 when none).
int request(struct md_s *sc, int cmd, uint64_t off, uint32_t len, std::string &out)
{
	out.assign(len, '\0');
	// a buffer of exactly the request's size, so that a byte past it is
	// caught
	auto *data = (char *)__builtin_malloc(len ? len : 1);
	struct bio bp;
	memset(&bp, 0, sizeof(bp));
	bp.bio_cmd = (uint8_t)cmd;
	bp.bio_offset = (off_t)off;
	bp.bio_length = len;
	bp.bio_data = data;
	vn_read_compressed_block(sc, &bp);
	memcpy(out.data(), data, len);
	__builtin_free(data);
	int error = (bp.bio_flags & BIO_ERROR) ? bp.bio_error : 0;
	if (error != 0 && error != EINVAL && error != EIO && error != EPERM)
		abort();
	if (error != 0 && sc->cmp->cached != -1)
		abort(); // a failed request empties the cache
	if (memcnt != 0)
		abort(); // the arena was left holding tables
	return error;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	uint8_t at = data[0], cut = data[1];
	file = data + 2;
	file_len = size - 2;
	static bool ready;
	if (!ready) {
		md_inflate_init();
		ready = true;
	}
	int blocks = live_blocks;
	struct md_s sc;
	memset(&sc, 0, sizeof(sc));
	sc.offset = at % 17;
	sc.mediasize = (int64_t)file_len - (cut < file_len ? cut % 8 : 0);
	int64_t limit = sc.mediasize;
	int error = vninit_compression(&sc);
	if (error != 0 && error != EINVAL)
		abort();
	if (error == 0) {
		struct vn_cmp_state *cs = sc.cmp;
		int64_t tend = sc.offset + 8 + 8 * (int64_t)cs->nchunks;
		if ((uint64_t)sc.mediasize > (uint64_t)cs->nchunks * 65536)
			abort();
		for (uint32_t i = 0; i < cs->nchunks; i++) {
			const struct vn_blockinfo &e = cs->table[i];
			if (e.offset < tend || e.size > 65536 || e.offset + e.size > limit)
				abort();
		}
		uint32_t chunks = cs->nchunks < 8 ? cs->nchunks : 8;
		std::string got, want;
		for (uint32_t c = 0; c < chunks; c++) {
			uint64_t start = (uint64_t)c * 65536;
			if (start >= (uint64_t)sc.mediasize)
				break;
			uint64_t left = (uint64_t)sc.mediasize - start;
			uint32_t len = left < 65536 ? (uint32_t)left : 65536;
			int r = request(&sc, BIO_READ, start, len, got);
			const struct vn_blockinfo &e = cs->table[c];
			if (e.size == 65536) {
				if (r != 0 || memcmp(got.data(), file + e.offset, len) != 0)
					abort();
			} else if (zlib_chunk(file + e.offset, e.size, want) && want.size() >= len) {
				if (r != 0 || memcmp(got.data(), want.data(), len) != 0)
					abort();
			}
			// a second read inside the chunk answers from the cache alike
			if (r == 0 && len > 1) {
				std::string again;
				if (request(&sc, BIO_READ, start + 1, len - 1, again) != 0 ||
				    memcmp(again.data(), got.data() + 1, len - 1) != 0)
					abort();
			}
		}
		if (request(&sc, BIO_WRITE, 0, 512, got) != EPERM)
			abort();
		// across the first chunks, and past the last one
		uint64_t span = (uint64_t)sc.mediasize < 3 * 65536 ? (uint64_t)sc.mediasize : 3 * 65536;
		(void)request(&sc, BIO_READ, 0, (uint32_t)span, got);
		if (request(&sc, BIO_READ, (uint64_t)cs->nchunks * 65536, 512, got) != EINVAL)
			abort();
	}
	vn_free_compression(&sc);
	if (live_blocks != blocks)
		abort(); // the unit's destruction frees all the attach made
	return 0;
}
