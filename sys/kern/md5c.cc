// MD5 as RFC 1321 gives it: words are little-endian, the length is
// counted in bits. The context is wiped once the digest is taken.

#include "sys/md5.h"
#include "sys/systm.h"

namespace {

// The count n must stay between 1 and 31, because a count of 0 would shift right by 32, which is
// undefined for a 32-bit word; the steps below pass 4 to 23. For example, rotl(0x80000001, 4) is
// 0x00000018.
inline u_int32_t rotl(u_int32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One input word; the processor reads little-endian words unaligned.
inline u_int32_t le32(const unsigned char *p)
{
#if defined(__i386__) || defined(__x86_64__)
	u_int32_t v;
	// Copying instead of casting the pointer keeps the load legal for any alignment of p.
	__builtin_memcpy(&v, p, 4);
	return v;
#else
	// Each byte is widened before its shift, since p[3] << 24 done as an int would overflow for
	// bytes from 0x80 up. The bytes 01 02 03 04 give 0x04030201.
	return (u_int32_t)p[0] | ((u_int32_t)p[1] << 8) |
	    ((u_int32_t)p[2] << 16) | ((u_int32_t)p[3] << 24);
#endif
}

// Inverse of le32, done by shifts so that the result does not depend on the host's byte order:
// 0x67452301 is stored as 01 23 45 67.
inline void put_le32(unsigned char *p, u_int32_t v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 16);
	p[3] = (unsigned char)(v >> 24);
}

void wipe(void *p, size_t n)
{
	// Stores through a volatile pointer may not be dropped by the compiler, even though nothing
	// here reads the memory again.
	volatile unsigned char *v = (volatile unsigned char *)p;
	while (n-- > 0)
		*v++ = 0;
}

} // namespace

extern "C" {

// The 64 steps written out, each with its word, its constant (the integer
// part of 2^32 * |sin(i + 1)|) and its shift, so that nothing but the
// step itself is computed. The words are read from the block as they are
// used: no copy of the data is left behind to wipe.
void MD5Transform(u_int32_t state[4], const unsigned char block[MD5_BLOCK_LENGTH])
{
	u_int32_t a = state[0], b = state[1], c = state[2], d = state[3];
// Takes the bits of y where x is 1 and those of z where x is 0, without a complement: x=1100,
// y=1010, z=0110 gives 1010. G makes the same choice with z as the selector.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// Only w changes in a step. The callers rotate the roles of a, b, c and d, so no values are moved
// between variables, and the order of the steps must stay as written.
#define STEP(f, w, x, y, z, k, t, s)                                           \
	do {                                                                   \
		w += f(x, y, z) + le32(block + 4 * (k)) + (t);                 \
		w = rotl(w, s) + x;                                            \
	} while (0)
	STEP(F, a, b, c, d, 0, 0xd76aa478, 7);
	STEP(F, d, a, b, c, 1, 0xe8c7b756, 12);
	STEP(F, c, d, a, b, 2, 0x242070db, 17);
	STEP(F, b, c, d, a, 3, 0xc1bdceee, 22);
	STEP(F, a, b, c, d, 4, 0xf57c0faf, 7);
	STEP(F, d, a, b, c, 5, 0x4787c62a, 12);
	STEP(F, c, d, a, b, 6, 0xa8304613, 17);
	STEP(F, b, c, d, a, 7, 0xfd469501, 22);
	STEP(F, a, b, c, d, 8, 0x698098d8, 7);
	STEP(F, d, a, b, c, 9, 0x8b44f7af, 12);
	STEP(F, c, d, a, b, 10, 0xffff5bb1, 17);
	STEP(F, b, c, d, a, 11, 0x895cd7be, 22);
	STEP(F, a, b, c, d, 12, 0x6b901122, 7);
	STEP(F, d, a, b, c, 13, 0xfd987193, 12);
	STEP(F, c, d, a, b, 14, 0xa679438e, 17);
	STEP(F, b, c, d, a, 15, 0x49b40821, 22);

	// The word index now advances by 5 modulo 16 from 1; the third round advances by 3 from 5 and
	// the fourth by 7 from 0, so each round uses every word once.
	STEP(G, a, b, c, d, 1, 0xf61e2562, 5);
	STEP(G, d, a, b, c, 6, 0xc040b340, 9);
	STEP(G, c, d, a, b, 11, 0x265e5a51, 14);
	STEP(G, b, c, d, a, 0, 0xe9b6c7aa, 20);
	STEP(G, a, b, c, d, 5, 0xd62f105d, 5);
	STEP(G, d, a, b, c, 10, 0x02441453, 9);
	STEP(G, c, d, a, b, 15, 0xd8a1e681, 14);
	STEP(G, b, c, d, a, 4, 0xe7d3fbc8, 20);
	STEP(G, a, b, c, d, 9, 0x21e1cde6, 5);
	STEP(G, d, a, b, c, 14, 0xc33707d6, 9);
	STEP(G, c, d, a, b, 3, 0xf4d50d87, 14);
	STEP(G, b, c, d, a, 8, 0x455a14ed, 20);
	STEP(G, a, b, c, d, 13, 0xa9e3e905, 5);
	STEP(G, d, a, b, c, 2, 0xfcefa3f8, 9);
	STEP(G, c, d, a, b, 7, 0x676f02d9, 14);
	STEP(G, b, c, d, a, 12, 0x8d2a4c8a, 20);

	STEP(H, a, b, c, d, 5, 0xfffa3942, 4);
	STEP(H, d, a, b, c, 8, 0x8771f681, 11);
	STEP(H, c, d, a, b, 11, 0x6d9d6122, 16);
	STEP(H, b, c, d, a, 14, 0xfde5380c, 23);
	STEP(H, a, b, c, d, 1, 0xa4beea44, 4);
	STEP(H, d, a, b, c, 4, 0x4bdecfa9, 11);
	STEP(H, c, d, a, b, 7, 0xf6bb4b60, 16);
	STEP(H, b, c, d, a, 10, 0xbebfbc70, 23);
	STEP(H, a, b, c, d, 13, 0x289b7ec6, 4);
	STEP(H, d, a, b, c, 0, 0xeaa127fa, 11);
	STEP(H, c, d, a, b, 3, 0xd4ef3085, 16);
	STEP(H, b, c, d, a, 6, 0x04881d05, 23);
	STEP(H, a, b, c, d, 9, 0xd9d4d039, 4);
	STEP(H, d, a, b, c, 12, 0xe6db99e5, 11);
	STEP(H, c, d, a, b, 15, 0x1fa27cf8, 16);
	STEP(H, b, c, d, a, 2, 0xc4ac5665, 23);

	STEP(I, a, b, c, d, 0, 0xf4292244, 6);
	STEP(I, d, a, b, c, 7, 0x432aff97, 10);
	STEP(I, c, d, a, b, 14, 0xab9423a7, 15);
	STEP(I, b, c, d, a, 5, 0xfc93a039, 21);
	STEP(I, a, b, c, d, 12, 0x655b59c3, 6);
	STEP(I, d, a, b, c, 3, 0x8f0ccc92, 10);
	STEP(I, c, d, a, b, 10, 0xffeff47d, 15);
	STEP(I, b, c, d, a, 1, 0x85845dd1, 21);
	STEP(I, a, b, c, d, 8, 0x6fa87e4f, 6);
	STEP(I, d, a, b, c, 15, 0xfe2ce6e0, 10);
	STEP(I, c, d, a, b, 6, 0xa3014314, 15);
	STEP(I, b, c, d, a, 13, 0x4e0811a1, 21);
	STEP(I, a, b, c, d, 4, 0xf7537e82, 6);
	STEP(I, d, a, b, c, 11, 0xbd3af235, 10);
	STEP(I, c, d, a, b, 2, 0x2ad7d2bb, 15);
	STEP(I, b, c, d, a, 9, 0xeb86d391, 21);
#undef STEP
#undef I
#undef H
#undef G
#undef F
	// Adding the old state back chains the blocks, so the order in which blocks are fed matters.
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
}

// Must come before the first MD5Update, and again before a context is reused after MD5Final, which
// leaves it zeroed. The buffer needs no clearing, since a zero count marks it as empty.
void MD5Init(MD5_CTX *ctx)
{
	ctx->count[0] = ctx->count[1] = 0;
	ctx->state[0] = 0x67452301;
	ctx->state[1] = 0xefcdab89;
	ctx->state[2] = 0x98badcfe;
	ctx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *ctx, const void *data, unsigned int len)
{
	const unsigned char *in = (const unsigned char *)data;
	// The fill of the buffer is not stored but derived from the bit count, so it has to be read
	// before the count moves on. After 70 bytes the count is 560 bits, and 70 & 63 leaves 6 bytes
	// waiting.
	unsigned int used = (ctx->count[0] >> 3) & (MD5_BLOCK_LENGTH - 1);
	u_int32_t bits = (u_int32_t)len << 3;
	ctx->count[0] += bits;
	// An unsigned sum smaller than what was added has wrapped, so one is carried into the high
	// word.
	if (ctx->count[0] < bits)
		ctx->count[1]++;
	// These are the top three bits of len that the shift by 3 pushed out of bits.
	ctx->count[1] += (u_int32_t)len >> 29;
	if (len == 0)
		return;
	if (used != 0) {
		unsigned int room = MD5_BLOCK_LENGTH - used;
		// Too little to complete the block: the data just waits in the buffer. Otherwise the
		// buffer is topped up and hashed first, which keeps the bytes in order.
		if (len < room) {
			memcpy(ctx->buffer + used, in, len);
			return;
		}
		memcpy(ctx->buffer + used, in, room);
		MD5Transform(ctx->state, ctx->buffer);
		in += room;
		len -= room;
	}
	// Whole blocks are hashed straight from the caller's memory without passing through the
	// buffer.
	for (; len >= MD5_BLOCK_LENGTH; len -= MD5_BLOCK_LENGTH) {
		MD5Transform(ctx->state, in);
		in += MD5_BLOCK_LENGTH;
	}
	if (len > 0)
		memcpy(ctx->buffer, in, len);
}

// A one bit, zeros to 56 bytes into a block, then the 64-bit bit count.
void MD5Pad(MD5_CTX *ctx)
{
	static const unsigned char pad[MD5_BLOCK_LENGTH] = {0x80};
	unsigned char bits[8];
	// The count is saved before padding, because the MD5Update calls below also advance it and the
	// digest must cover the message length alone.
	put_le32(bits, ctx->count[0]);
	put_le32(bits + 4, ctx->count[1]);
	unsigned int used = (ctx->count[0] >> 3) & (MD5_BLOCK_LENGTH - 1);
	// With 3 bytes waiting, 53 bytes of padding reach offset 56. With 60 waiting the length no
	// longer fits, so 60 bytes fill this block and run to offset 56 of the next. The result is 1
	// to 64, so the 0x80 byte is always added.
	unsigned int padlen = used < 56 ? 56 - used : 120 - used;
	MD5Update(ctx, pad, padlen);
	// These 8 bytes complete the block, so MD5Update hashes it and leaves nothing buffered.
	MD5Update(ctx, bits, 8);
}

void MD5Final(unsigned char digest[MD5_DIGEST_LENGTH], MD5_CTX *ctx)
{
	MD5Pad(ctx);
	for (int i = 0; i < 4; i++)
		put_le32(digest + 4 * i, ctx->state[i]);
	wipe(ctx, sizeof(*ctx));
}

} // extern "C"
