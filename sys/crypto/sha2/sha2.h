/*
 * Callers run init, then any number of updates, then either the binary or the text form of the
 * final step, which clears the context, so it needs a new init before reuse. The one-call data
 * functions do all of this on a local context. SHA-384 shares its context type, update and padding
 * with SHA-512.
 */
#pragma once
// SHA-256, SHA-384 and SHA-512: init/update/final contexts and helpers that
// return the digest as lower-case hexadecimal text.

#include "sys/types.h"

#define SHA256_BLOCK_LENGTH 64
#define SHA256_DIGEST_LENGTH 32
// Two hexadecimal digits a byte plus the terminating NUL: 65 characters.
#define SHA256_DIGEST_STRING_LENGTH (SHA256_DIGEST_LENGTH * 2 + 1)
#define SHA384_BLOCK_LENGTH 128
#define SHA384_DIGEST_LENGTH 48
#define SHA384_DIGEST_STRING_LENGTH (SHA384_DIGEST_LENGTH * 2 + 1)
#define SHA512_BLOCK_LENGTH 128
#define SHA512_DIGEST_LENGTH 64
#define SHA512_DIGEST_STRING_LENGTH (SHA512_DIGEST_LENGTH * 2 + 1)

typedef struct _SHA256_CTX {
	u_int32_t state[8];
	// Total message length in bits; the number of bytes waiting in buffer is worked out from it.
	u_int64_t bitcount;
	u_int8_t buffer[SHA256_BLOCK_LENGTH];
} SHA256_CTX;

// bitcount[0] holds the low 64 bits of the 128-bit message length.
typedef struct _SHA512_CTX {
	u_int64_t state[8];
	u_int64_t bitcount[2];
	u_int8_t buffer[SHA512_BLOCK_LENGTH];
} SHA512_CTX;

typedef SHA512_CTX SHA384_CTX;

// These pin the context layout, so a changed field type or order stops the build.
static_assert(offsetof(SHA256_CTX, bitcount) == 32);
static_assert(offsetof(SHA256_CTX, buffer) == 40);
static_assert(sizeof(SHA256_CTX) == 104);
static_assert(offsetof(SHA512_CTX, bitcount) == 64);
static_assert(offsetof(SHA512_CTX, buffer) == 80);
static_assert(sizeof(SHA512_CTX) == 208);

__BEGIN_DECLS
void SHA256_Init(SHA256_CTX *ctx);
void SHA256_Update(SHA256_CTX *ctx, const u_int8_t *data, size_t len);
void SHA256_Final(u_int8_t digest[SHA256_DIGEST_LENGTH], SHA256_CTX *ctx);
char *SHA256_End(SHA256_CTX *ctx, char buffer[SHA256_DIGEST_STRING_LENGTH]);
char *SHA256_Data(const u_int8_t *data, size_t len,
		  char digest[SHA256_DIGEST_STRING_LENGTH]);

void SHA384_Init(SHA384_CTX *ctx);
void SHA384_Update(SHA384_CTX *ctx, const u_int8_t *data, size_t len);
void SHA384_Final(u_int8_t digest[SHA384_DIGEST_LENGTH], SHA384_CTX *ctx);
char *SHA384_End(SHA384_CTX *ctx, char buffer[SHA384_DIGEST_STRING_LENGTH]);
char *SHA384_Data(const u_int8_t *data, size_t len,
		  char digest[SHA384_DIGEST_STRING_LENGTH]);

void SHA512_Init(SHA512_CTX *ctx);
void SHA512_Update(SHA512_CTX *ctx, const u_int8_t *data, size_t len);
// Hashes the padding but neither writes a digest nor clears the context; the two final functions
// do that after it.
void SHA512_Last(SHA512_CTX *ctx);
void SHA512_Final(u_int8_t digest[SHA512_DIGEST_LENGTH], SHA512_CTX *ctx);
char *SHA512_End(SHA512_CTX *ctx, char buffer[SHA512_DIGEST_STRING_LENGTH]);
char *SHA512_Data(const u_int8_t *data, size_t len,
		  char digest[SHA512_DIGEST_STRING_LENGTH]);
__END_DECLS
