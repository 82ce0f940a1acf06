#pragma once
// MD5 message digest (RFC 1321).

#include "sys/types.h"

#define MD5_BLOCK_LENGTH 64
#define MD5_DIGEST_LENGTH 16

typedef struct MD5Context {
	u_int32_t state[4];   // A, B, C, D
	u_int32_t count[2];   // message length in bits, low word first
	unsigned char buffer[MD5_BLOCK_LENGTH];
} MD5_CTX;

static_assert(offsetof(MD5_CTX, count) == 16);
static_assert(offsetof(MD5_CTX, buffer) == 24);
static_assert(sizeof(MD5_CTX) == 88);

__BEGIN_DECLS
void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *data, unsigned int len);
void MD5Pad(MD5_CTX *ctx);
void MD5Final(unsigned char digest[MD5_DIGEST_LENGTH], MD5_CTX *ctx);
void MD5Transform(u_int32_t state[4], const unsigned char block[MD5_BLOCK_LENGTH]);
__END_DECLS
