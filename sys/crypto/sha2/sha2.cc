// SHA-2 hashing as FIPS 180-2 gives it: message words and state are
// big-endian, lengths are counted in bits. Contexts are wiped once a
// digest has been taken so no message state lingers in memory.

#include "crypto/sha2/sha2.h"
#include "sys/systm.h"

namespace {

// One constant for each of the 64 rounds. Each entry equals the high 32 bits of the entry at the
// same index in K512, such as 0x428a2f98 and 0x428a2f98d728ae22.
constexpr u_int32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5,
    0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
    0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3,
    0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5,
    0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u_int64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL,
    0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
    0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL,
    0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL,
    0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL,
    0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL,
    0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL,
    0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
    0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL,
    0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
    0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL,
    0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL,
    0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
    0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL,
    0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Starting state of SHA-256, again the high halves of the H512 words.
constexpr u_int32_t H256[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// SHA-384 runs the SHA-512 rounds from this different state, so its digest is not simply a
// shortened SHA-512 digest.
constexpr u_int64_t H384[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL,
    0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
    0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};

constexpr u_int64_t H512[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
    0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

const char hexdigits[] = "0123456789abcdef";

// A store through a volatile pointer is not dropped as dead.
void wipe(void *p, size_t n)
{
	volatile u_int8_t *v = (volatile u_int8_t *)p;
	while (n-- > 0)
		*v++ = 0;
}

// n has to stay within 1 to 31: with 0 the left shift would be by the full word width, which C++
// leaves undefined. Callers here pass fixed counts from 2 to 25.
inline u_int32_t ror32(u_int32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline u_int64_t ror64(u_int64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads byte by byte, so the pointer needs no alignment and host byte order does not matter: 12 34
// 56 78 gives 0x12345678. The casts keep a first byte of 0x80 or more from being shifted into the
// sign bit of an int.
inline u_int32_t be32(const u_int8_t *p)
{
	return ((u_int32_t)p[0] << 24) | ((u_int32_t)p[1] << 16) |
	    ((u_int32_t)p[2] << 8) | p[3];
}

inline u_int64_t be64(const u_int8_t *p)
{
	return ((u_int64_t)be32(p) << 32) | be32(p + 4);
}

inline void put_be32(u_int8_t *p, u_int32_t v)
{
	p[0] = (u_int8_t)(v >> 24);
	p[1] = (u_int8_t)(v >> 16);
	p[2] = (u_int8_t)(v >> 8);
	p[3] = (u_int8_t)v;
}

inline void put_be64(u_int8_t *p, u_int64_t v)
{
	put_be32(p, (u_int32_t)(v >> 32));
	put_be32(p + 4, (u_int32_t)v);
}

// Mixes one 64-byte block into the state. The block may be the context's buffer or lie directly in
// the caller's data.
void sha256_block(u_int32_t state[8], const u_int8_t *block)
{
	u_int32_t w[64];
	for (int t = 0; t < 16; t++)
		w[t] = be32(block + 4 * t);
	// The 16 message words are stretched to 64, each new word depending on four earlier ones. The
	// last term of s0 and s1 is a plain shift, not a rotation.
	for (int t = 16; t < 64; t++) {
		u_int32_t s0 = ror32(w[t - 15], 7) ^ ror32(w[t - 15], 18) ^
		    (w[t - 15] >> 3);
		u_int32_t s1 = ror32(w[t - 2], 17) ^ ror32(w[t - 2], 19) ^
		    (w[t - 2] >> 10);
		w[t] = w[t - 16] + s0 + w[t - 7] + s1;
	}
	u_int32_t a = state[0], b = state[1], c = state[2], d = state[3];
	u_int32_t e = state[4], f = state[5], g = state[6], h = state[7];
	for (int t = 0; t < 64; t++) {
		u_int32_t S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
		// Each bit of e picks the bit of f where it is 1 and of g where it is 0.
		u_int32_t ch = (e & f) ^ (~e & g);
		u_int32_t t1 = h + S1 + ch + K256[t] + w[t];
		u_int32_t S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
		// Each result bit is the value that at least two of a, b and c hold.
		u_int32_t maj = (a & b) ^ (a & c) ^ (b & c);
		u_int32_t t2 = S0 + maj;
		// The assignments run from h down to a so each variable is read before it is overwritten;
		// e must take the old d before d becomes c.
		h = g; g = f; f = e; e = d + t1;
		d = c; c = b; b = a; a = t1 + t2;
	}
	// The rounds' result is added to the state they started from, modulo 2^32, which chains this
	// block to those before it.
	state[0] += a; state[1] += b; state[2] += c; state[3] += d;
	state[4] += e; state[5] += f; state[6] += g; state[7] += h;
	// The schedule starts with the message words themselves, so it is cleared from the stack.
	wipe(w, sizeof(w));
}

// The same construction as sha256_block on 64-bit words: 128-byte blocks, 80 rounds and other
// rotation counts. SHA-384 and SHA-512 both use it.
void sha512_block(u_int64_t state[8], const u_int8_t *block)
{
	u_int64_t w[80];
	for (int t = 0; t < 16; t++)
		w[t] = be64(block + 8 * t);
	for (int t = 16; t < 80; t++) {
		u_int64_t s0 = ror64(w[t - 15], 1) ^ ror64(w[t - 15], 8) ^
		    (w[t - 15] >> 7);
		u_int64_t s1 = ror64(w[t - 2], 19) ^ ror64(w[t - 2], 61) ^
		    (w[t - 2] >> 6);
		w[t] = w[t - 16] + s0 + w[t - 7] + s1;
	}
	u_int64_t a = state[0], b = state[1], c = state[2], d = state[3];
	u_int64_t e = state[4], f = state[5], g = state[6], h = state[7];
	for (int t = 0; t < 80; t++) {
		u_int64_t S1 = ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41);
		u_int64_t ch = (e & f) ^ (~e & g);
		u_int64_t t1 = h + S1 + ch + K512[t] + w[t];
		u_int64_t S0 = ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39);
		u_int64_t maj = (a & b) ^ (a & c) ^ (b & c);
		u_int64_t t2 = S0 + maj;
		h = g; g = f; f = e; e = d + t1;
		d = c; c = b; b = a; a = t1 + t2;
	}
	state[0] += a; state[1] += b; state[2] += c; state[3] += d;
	state[4] += e; state[5] += f; state[6] += g; state[7] += h;
	wipe(w, sizeof(w));
}

// The buffer must hold 2 * len + 1 characters. The high nibble comes first, so byte 0xa5 becomes
// "a5".
char *hex_digest(const u_int8_t *digest, size_t len, char *buffer)
{
	for (size_t i = 0; i < len; i++) {
		buffer[2 * i] = hexdigits[digest[i] >> 4];
		buffer[2 * i + 1] = hexdigits[digest[i] & 0xf];
	}
	buffer[2 * len] = '\0';
	return buffer;
}

} // namespace

extern "C" {

// Needed before the first update, and again before a context is reused, because taking the digest
// clears the state to zeros rather than to H256.
void SHA256_Init(SHA256_CTX *ctx)
{
	memcpy(ctx->state, H256, sizeof(H256));
	ctx->bitcount = 0;
	memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void SHA256_Update(SHA256_CTX *ctx, const u_int8_t *data, size_t len)
{
	if (len == 0)
		return;
	// The fill of the buffer is not stored but derived from the bit count, so this must come
	// before the count is raised. After 100 bytes the count is 800, and 100 % 64 leaves 36 bytes
	// waiting.
	size_t used = (size_t)((ctx->bitcount >> 3) % SHA256_BLOCK_LENGTH);
	// Widened before the shift, so a large 32-bit length does not lose its top bits.
	ctx->bitcount += (u_int64_t)len << 3;
	if (used != 0) {
		size_t room = SHA256_BLOCK_LENGTH - used;
		// Strictly less: input that exactly fills the buffer is compressed at once, so the buffer
		// is never left full. With 60 bytes waiting and 10 arriving, 4 complete the block and 6
		// start the next one.
		if (len < room) {
			memcpy(ctx->buffer + used, data, len);
			return;
		}
		memcpy(ctx->buffer + used, data, room);
		sha256_block(ctx->state, ctx->buffer);
		data += room;
		len -= room;
	}
	// Whole blocks are hashed where they lie, without passing through the buffer.
	for (; len >= SHA256_BLOCK_LENGTH; len -= SHA256_BLOCK_LENGTH) {
		sha256_block(ctx->state, data);
		data += SHA256_BLOCK_LENGTH;
	}
	if (len > 0)
		memcpy(ctx->buffer, data, len);
}

// Pads the message, writes the digest and clears the context. A null digest skips the hashing and
// only clears.
void SHA256_Final(u_int8_t digest[SHA256_DIGEST_LENGTH], SHA256_CTX *ctx)
{
	if (digest != nullptr) {
		size_t used = (size_t)((ctx->bitcount >> 3) % SHA256_BLOCK_LENGTH);
		// At most 63 bytes are waiting, so the marker byte has room.
		ctx->buffer[used++] = 0x80;
		// The length needs the last 8 bytes of a block. A 55-byte tail plus the marker makes 56
		// and still fits; a 56-byte tail makes 57, so this block is zero-filled and hashed and the
		// length goes into another.
		if (used > SHA256_BLOCK_LENGTH - 8) {
			memset(ctx->buffer + used, 0, SHA256_BLOCK_LENGTH - used);
			sha256_block(ctx->state, ctx->buffer);
			used = 0;
		}
		memset(ctx->buffer + used, 0, SHA256_BLOCK_LENGTH - 8 - used);
		// The count covers the message alone; the padding was written straight to the buffer and
		// did not raise it.
		put_be64(ctx->buffer + SHA256_BLOCK_LENGTH - 8, ctx->bitcount);
		sha256_block(ctx->state, ctx->buffer);
		for (int i = 0; i < 8; i++)
			put_be32(digest + 4 * i, ctx->state[i]);
	}
	wipe(ctx, sizeof(*ctx));
}

// Gives the digest as text and ends the context either way: a null buffer clears it without
// hashing and null is returned.
char *SHA256_End(SHA256_CTX *ctx, char buffer[SHA256_DIGEST_STRING_LENGTH])
{
	u_int8_t digest[SHA256_DIGEST_LENGTH];
	if (buffer != nullptr) {
		SHA256_Final(digest, ctx);
		hex_digest(digest, sizeof(digest), buffer);
	} else {
		wipe(ctx, sizeof(*ctx));
	}
	// The binary digest is cleared too, leaving only the caller's text.
	wipe(digest, sizeof(digest));
	return buffer;
}

// Hashes one contiguous message in a single call and returns the caller's buffer, or null if that
// was null.
char *SHA256_Data(const u_int8_t *data, size_t len,
		  char digest[SHA256_DIGEST_STRING_LENGTH])
{
	SHA256_CTX ctx;
	SHA256_Init(&ctx);
	SHA256_Update(&ctx, data, len);
	return SHA256_End(&ctx, digest);
}

void SHA512_Init(SHA512_CTX *ctx)
{
	memcpy(ctx->state, H512, sizeof(H512));
	ctx->bitcount[0] = ctx->bitcount[1] = 0;
	memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void SHA512_Update(SHA512_CTX *ctx, const u_int8_t *data, size_t len)
{
	if (len == 0)
		return;
	// The low word alone is enough for the fill, since 2^64 bits is a whole number of 1024-bit
	// blocks.
	size_t used = (size_t)((ctx->bitcount[0] >> 3) % SHA512_BLOCK_LENGTH);
	u_int64_t bits = (u_int64_t)len << 3;
	ctx->bitcount[0] += bits;
	// An unsigned sum smaller than what was added has wrapped, so one is carried into the high
	// word.
	if (ctx->bitcount[0] < bits)
		ctx->bitcount[1]++;
	if (used != 0) {
		size_t room = SHA512_BLOCK_LENGTH - used;
		if (len < room) {
			memcpy(ctx->buffer + used, data, len);
			return;
		}
		memcpy(ctx->buffer + used, data, room);
		sha512_block(ctx->state, ctx->buffer);
		data += room;
		len -= room;
	}
	for (; len >= SHA512_BLOCK_LENGTH; len -= SHA512_BLOCK_LENGTH) {
		sha512_block(ctx->state, data);
		data += SHA512_BLOCK_LENGTH;
	}
	if (len > 0)
		memcpy(ctx->buffer, data, len);
}

// Padding shared by SHA-384 and SHA-512: a one bit, zeros, and the 128-bit
// length, high word first.
void SHA512_Last(SHA512_CTX *ctx)
{
	size_t used = (size_t)((ctx->bitcount[0] >> 3) % SHA512_BLOCK_LENGTH);
	ctx->buffer[used++] = 0x80;
	// The length takes 16 bytes here: a 111-byte tail fits with its marker, while 112 bytes need a
	// further block.
	if (used > SHA512_BLOCK_LENGTH - 16) {
		memset(ctx->buffer + used, 0, SHA512_BLOCK_LENGTH - used);
		sha512_block(ctx->state, ctx->buffer);
		used = 0;
	}
	memset(ctx->buffer + used, 0, SHA512_BLOCK_LENGTH - 16 - used);
	put_be64(ctx->buffer + SHA512_BLOCK_LENGTH - 16, ctx->bitcount[1]);
	put_be64(ctx->buffer + SHA512_BLOCK_LENGTH - 8, ctx->bitcount[0]);
	sha512_block(ctx->state, ctx->buffer);
}

void SHA512_Final(u_int8_t digest[SHA512_DIGEST_LENGTH], SHA512_CTX *ctx)
{
	if (digest != nullptr) {
		SHA512_Last(ctx);
		for (int i = 0; i < 8; i++)
			put_be64(digest + 8 * i, ctx->state[i]);
	}
	wipe(ctx, sizeof(*ctx));
}

char *SHA512_End(SHA512_CTX *ctx, char buffer[SHA512_DIGEST_STRING_LENGTH])
{
	u_int8_t digest[SHA512_DIGEST_LENGTH];
	if (buffer != nullptr) {
		SHA512_Final(digest, ctx);
		hex_digest(digest, sizeof(digest), buffer);
	} else {
		wipe(ctx, sizeof(*ctx));
	}
	wipe(digest, sizeof(digest));
	return buffer;
}

char *SHA512_Data(const u_int8_t *data, size_t len,
		  char digest[SHA512_DIGEST_STRING_LENGTH])
{
	SHA512_CTX ctx;
	SHA512_Init(&ctx);
	SHA512_Update(&ctx, data, len);
	return SHA512_End(&ctx, digest);
}

void SHA384_Init(SHA384_CTX *ctx)
{
	memcpy(ctx->state, H384, sizeof(H384));
	ctx->bitcount[0] = ctx->bitcount[1] = 0;
	memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

// Works because SHA384_CTX is the same type as SHA512_CTX and only the starting state differs.
void SHA384_Update(SHA384_CTX *ctx, const u_int8_t *data, size_t len)
{
	SHA512_Update(ctx, data, len);
}

void SHA384_Final(u_int8_t digest[SHA384_DIGEST_LENGTH], SHA384_CTX *ctx)
{
	if (digest != nullptr) {
		SHA512_Last(ctx);
		// Six of the eight state words make the 48-byte digest; the other two are cleared with the
		// context.
		for (int i = 0; i < 6; i++)
			put_be64(digest + 8 * i, ctx->state[i]);
	}
	wipe(ctx, sizeof(*ctx));
}

char *SHA384_End(SHA384_CTX *ctx, char buffer[SHA384_DIGEST_STRING_LENGTH])
{
	u_int8_t digest[SHA384_DIGEST_LENGTH];
	if (buffer != nullptr) {
		SHA384_Final(digest, ctx);
		hex_digest(digest, sizeof(digest), buffer);
	} else {
		wipe(ctx, sizeof(*ctx));
	}
	wipe(digest, sizeof(digest));
	return buffer;
}

char *SHA384_Data(const u_int8_t *data, size_t len,
		  char digest[SHA384_DIGEST_STRING_LENGTH])
{
	SHA384_CTX ctx;
	SHA384_Init(&ctx);
	SHA384_Update(&ctx, data, len);
	return SHA384_End(&ctx, digest);
}

} // extern "C"
