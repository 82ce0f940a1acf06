// MD5 as RFC 1321 gives it: words are little-endian, the length is
// counted in bits. The context is wiped once the digest is taken.

#include "sys/md5.h"
#include "sys/systm.h"

namespace {

// The integer part of 2^32 * |sin(i + 1)|.
constexpr u_int32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int S[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21},
};

inline u_int32_t rotl(u_int32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline u_int32_t le32(const unsigned char *p)
{
	return (u_int32_t)p[0] | ((u_int32_t)p[1] << 8) |
	    ((u_int32_t)p[2] << 16) | ((u_int32_t)p[3] << 24);
}

inline void put_le32(unsigned char *p, u_int32_t v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 16);
	p[3] = (unsigned char)(v >> 24);
}

void wipe(void *p, size_t n)
{
	volatile unsigned char *v = (volatile unsigned char *)p;
	while (n-- > 0)
		*v++ = 0;
}

} // namespace

extern "C" {

void MD5Transform(u_int32_t state[4], const unsigned char block[MD5_BLOCK_LENGTH])
{
	u_int32_t x[16];
	for (int i = 0; i < 16; i++)
		x[i] = le32(block + 4 * i);
	u_int32_t a = state[0], b = state[1], c = state[2], d = state[3];
	for (int i = 0; i < 64; i++) {
		u_int32_t f;
		int g;
		switch (i >> 4) {
		case 0: f = (b & c) | (~b & d); g = i; break;
		case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) & 15; break;
		case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
		default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
		}
		u_int32_t t = d;
		d = c;
		c = b;
		b = b + rotl(a + f + T[i] + x[g], S[i >> 4][i & 3]);
		a = t;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	wipe(x, sizeof(x));
}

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
	unsigned int used = (ctx->count[0] >> 3) & (MD5_BLOCK_LENGTH - 1);
	u_int32_t bits = (u_int32_t)len << 3;
	ctx->count[0] += bits;
	if (ctx->count[0] < bits)
		ctx->count[1]++;
	ctx->count[1] += (u_int32_t)len >> 29;
	if (len == 0)
		return;
	if (used != 0) {
		unsigned int room = MD5_BLOCK_LENGTH - used;
		if (len < room) {
			memcpy(ctx->buffer + used, in, len);
			return;
		}
		memcpy(ctx->buffer + used, in, room);
		MD5Transform(ctx->state, ctx->buffer);
		in += room;
		len -= room;
	}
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
	put_le32(bits, ctx->count[0]);
	put_le32(bits + 4, ctx->count[1]);
	unsigned int used = (ctx->count[0] >> 3) & (MD5_BLOCK_LENGTH - 1);
	unsigned int padlen = used < 56 ? 56 - used : 120 - used;
	MD5Update(ctx, pad, padlen);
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
