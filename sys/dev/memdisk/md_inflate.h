#pragma once
// Decoder of one compressed memory-disk chunk: raw DEFLATE (RFC 1951) from
// an input buffer into an output buffer, over one shared window and a fixed
// table arena, so that decoding never calls the kernel allocator.

#include "sys/types.h"

struct huft;

struct vn_iobuf {
	const u_char *in;       // next input byte
	u_char *out;            // next output byte
	size_t in_left;         // input bytes left
	size_t out_left;        // output space left
};

struct md_inflate_ctx {
	struct vn_iobuf io;
	int (*next_byte)(struct md_inflate_ctx *);            // byte or -1
	int (*store)(struct md_inflate_ctx *, const u_char *, size_t); // 0 or -1
	u_long bb;              // bit buffer, next bit lowest
	unsigned bk;            // bits in bb
	unsigned hufts;         // table entries of the current block
	struct huft *fixed_tl;
	struct huft *fixed_td;
	int fixed_bl, fixed_bd;
	u_char *slide;          // window
	unsigned wp;            // window position
	size_t produced;        // bytes produced so far (flushed + in window)
};

#define MD_INFLATE_WSIZE 32768
#define MD_ARENA_SIZE 65536

__BEGIN_DECLS
// 0, 1 input exhausted or invalid code (or a distance before the start,
// or no output space left inside a Huffman block), 2 invalid stream, 3
// table arena full, -1 output space exhausted by a stored block or the
// last bytes.
int md_inflate(struct md_inflate_ctx *ctx);
// Allocates the shared window and table arena (once; waits for memory).
void md_inflate_init(void);
// Sets up ctx over in/out with the standard byte callbacks.
void md_inflate_setup(struct md_inflate_ctx *ctx, const u_char *in, size_t inlen,
		      u_char *out, size_t outlen);
extern u_int memtot, memcnt, mdfree_zero;
__END_DECLS
