// Compressed images on file-backed memory disks: the chunk table loaded at
// attach and the reader that serves requests through a one-chunk cache.
// Stored sizes above the read buffer or with the top bit set are refused
// at attach, and a chunk that decodes to fewer bytes than it must hold
// fails instead of serving what an earlier chunk left in the cache.

#include "dev/memdisk/md_var.h"
#include "dev/memdisk/md_inflate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Serves reads from a disk image stored as 64 KiB chunks that are either inflated or copied as is.
// Attach validates the header and index at sc->offset and builds the chunk table. The reader then
// maps each request onto chunks and keeps the last one in cs->cache. Setup must succeed before
// reads start, and teardown releases what setup hung on sc->cmp.
static uint32_t be32(const u_char *p)
{
	// Without the casts a first byte of 0x80 or more would be shifted into the sign bit of an int.
	// Bytes 00 01 00 00 give 65536.
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The header is a chunk count at h, the uncompressed size at h+4, then 8-byte entries (offset,
// size) from h+8, all big-endian. Failures return EINVAL and leave sc->mediasize alone.
extern "C" int vninit_compression(struct md_s *sc)
{
	int64_t h = sc->offset;
	// Until the end of this function mediasize is still the backing file's size, which bounds the
	// index entries.
	int64_t limit = sc->mediasize;
	u_char w[4];
	if (md_debug >= 2)
		printf("vninit_compression: offset %jd file_size %jd\n", (intmax_t)h,
		       (intmax_t)limit);
	md_inflate_init();
	auto *cs = (struct vn_cmp_state *)malloc(sizeof(struct vn_cmp_state), M_DEVBUF, M_WAITOK | M_ZERO);
	// Attached before anything can fail, and zeroed, so vn_free_compression finds a partial setup
	// with null pointers for what was not yet allocated.
	sc->cmp = cs;
	lockinit(&cs->lock, PRIBIO + 4, "vncmplk", 0, 0);
	if (vnread_data(sc, w, h, 4) != 0) {
		printf("vninit_compression: error reading file\n");
		return EINVAL;
	}
	uint32_t n = be32(w);
	if (n > 65536) {
		printf("vninit_compression: too many compressed chunks (maximum of 65536)\n");
		return EINVAL;
	}
	cs->cached = -1;
	cs->cache = (u_char *)malloc(MD_CHUNK, M_DEVBUF, M_WAITOK);
	cs->table = (struct vn_blockinfo *)malloc(sizeof(struct vn_blockinfo) * (n ? n : 1),
						  M_DEVBUF, M_WAITOK);
	if (vnread_data(sc, w, h + 4, 4) != 0) {
		printf("vninit_compression: error reading uncompressed size\n");
		return EINVAL;
	}
	uint32_t u = be32(w);
	// The product needs 64 bits: 65536 chunks of 65536 bytes is 2^32, which would wrap to 0 in 32
	// bits.
	if ((uint64_t)u > (uint64_t)n * MD_CHUNK) {
		printf("vninit_compression: stored uncompressed size too large\n");
		return EINVAL;
	}
	size_t tlen = (size_t)n * 8;
	auto *t = (u_char *)malloc(tlen ? tlen : 1, M_TEMP, M_WAITOK);
	if (tlen != 0 && vnread_data(sc, t, h + 8, tlen) != 0) {
		printf("vninit_compression: error reading blockinfo\n");
		free(t, M_TEMP);
		return EINVAL;
	}
	// Chunk data may not overlap the index. With 3 entries the first acceptable offset is h + 32.
	int64_t tend = h + 8 + (int64_t)tlen;
	for (uint32_t i = 0; i < n; i++) {
		// Stored offsets count from the header, not from the start of the file. A negative one
		// lands below tend and is refused.
		int64_t off = h + (int32_t)be32(t + 8 * i);
		uint32_t raw = be32(t + 8 * i + 4);
		int64_t size = (int32_t)raw;
		// Sizes beyond the read buffer (the top bit among them) would
		// overrun it on the first read.
		if (off < tend || off > limit || off + size > limit || raw > MD_CHUNK ||
		    off >= ((int64_t)1 << 31)) {
			printf("vninit_compression: invalid compression index entry #%d, "
			       "%d = offset, %d = size, %d = filesize\n",
			       (int)i, (int)(uint32_t)off, (int)size, (int)(uint32_t)limit);
			free(t, M_TEMP);
			return EINVAL;
		}
		cs->table[i].offset = off;
		cs->table[i].size = raw;
	}
	free(t, M_TEMP);
	// Stays 0 until each entry has passed, and with 0 the reader rejects any chunk index.
	cs->nchunks = n;
	// From here on the unit's size is the uncompressed one.
	sc->mediasize = (off_t)u;
	cs->rbuf = (u_char *)malloc(MD_CHUNK, M_DEVBUF, M_WAITOK);
	return 0;
}

// Does nothing when no state is attached, so a repeated call is harmless.
extern "C" void vn_free_compression(struct md_s *sc)
{
	struct vn_cmp_state *cs = sc->cmp;
	if (cs == nullptr)
		return;
	free(cs->table, M_DEVBUF);
	free(cs->cache, M_DEVBUF);
	free(cs->rbuf, M_DEVBUF);
	lockdestroy(&cs->lock);
	free(cs, M_DEVBUF);
	sc->cmp = nullptr;
}

// Records the error in the bio and forgets the cached chunk, since a failed read or inflate may
// have partly overwritten cs->cache.
static void fail(struct vn_cmp_state *cs, struct bio *bp, int error)
{
	bp->bio_error = error;
	bp->bio_flags |= BIO_ERROR;
	cs->cached = -1;
}

// Results go back only through the bio. A request may span chunks, so each pass copies the part
// lying in one chunk.
extern "C" void vn_read_compressed_block(struct md_s *sc, struct bio *bp)
{
	struct vn_cmp_state *cs = sc->cmp;
	uint32_t p = (uint32_t)bp->bio_offset;
	uint32_t r = (uint32_t)bp->bio_length;
	u_char *d = (u_char *)bp->bio_data;
	if (md_debug >= 2)
		printf("vn_read_compressed_block: bytepos %zd readamt %zd\n", (ssize_t)p,
		       (ssize_t)r);
	// Held across file reads and decoding, because cache, rbuf and cached are shared by all
	// requests on this unit.
	lockmgr(&cs->lock, LK_EXCLUSIVE, nullptr, curthread);
	cs->readers++;
	while (r != 0 && !(bp->bio_flags & BIO_ERROR)) {
		if (bp->bio_cmd != BIO_READ) {
			fail(cs, bp, EPERM);
			break;
		}
		uint32_t c = p >> 16;
		if (c >= cs->nchunks) {
			printf("vn_read_compressed_block: invalid block index %d\n", (int)c);
			fail(cs, bp, EINVAL);
			break;
		}
		if ((int)c != cs->cached) {
			int64_t off = cs->table[c].offset & 0x7fffffff;
			uint32_t size = cs->table[c].size & 0x7fffffff;
			// The bytes chunk c must hold: a full chunk but for the last.
			uint64_t want = (uint64_t)sc->mediasize - (uint64_t)c * MD_CHUNK;
			if (want > MD_CHUNK)
				want = MD_CHUNK;
			// A stored size of exactly 65536 marks an uncompressed chunk, which is read straight
			// into the cache.
			u_char *into = size == MD_CHUNK ? cs->cache : cs->rbuf;
			int error = vnread_data(sc, into, off, size);
			if (error != 0) {
				printf("vn_read_compressed_block: read error = %d; offset = %d, "
				       "size = %d\n", error, (int)off, (int)size);
				fail(cs, bp, error);
				break;
			}
			if (size != MD_CHUNK) {
				struct md_inflate_ctx ctx;
				md_inflate_setup(&ctx, cs->rbuf, size, cs->cache, MD_CHUNK);
				int ir = md_inflate(&ctx);
				size_t got = MD_CHUNK - ctx.io.out_left;
				// A stream can end cleanly yet be too short. That case has ir 0 and is logged as
				// error 1.
				if (ir != 0 || got < want) {
					const u_char *s = cs->rbuf;
					u_char b[6] = {};
					for (uint32_t k = 0; k < 6 && k < size; k++)
						b[k] = s[k];
					printf("vn_read_compressed: inflate of bytepos %d, offset in "
					       "file = %d, error %d, {bytes: 0x%02x 0x%02x 0x%02x "
					       "0x%02x 0x%02x 0x%02x }\n", (int)p, (int)off,
					       ir != 0 ? ir : 1, b[0], b[1], b[2], b[3], b[4], b[5]);
					fail(cs, bp, EIO);
					break;
				}
			}
			// Set only once the whole chunk is in place, so a hit never sees a half-filled cache.
			cs->cached = (int)c;
		}
		// For p = 0x1fff0 and r = 0x20, o is 0xfff0 and n is 0x10. The next pass starts at
		// 0x20000, in chunk 2.
		uint32_t o = p & (MD_CHUNK - 1);
		uint32_t n = MD_CHUNK - o;
		if (n > r)
			n = r;
		bp->bio_resid = 0;
		memcpy(d, cs->cache + o, n);
		p += n;
		d += n;
		r -= n;
	}
	cs->readers--;
	lockmgr(&cs->lock, LK_RELEASE, nullptr, curthread);
}
