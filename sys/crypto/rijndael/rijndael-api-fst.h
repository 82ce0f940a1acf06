#pragma once
// The AES cipher interface: key and cipher instances, ECB, CBC and 1-bit
// CFB over whole blocks, and padded ECB/CBC over byte strings.

#include "crypto/rijndael/rijndael.h"

#define DIR_ENCRYPT 0
#define DIR_DECRYPT 1
#define MODE_ECB 1
#define MODE_CBC 2
#define MODE_CFB1 3

// Results. Block functions count bits, padded functions bytes.
#ifndef TRUE
#define TRUE 1
#endif
#define BAD_KEY_DIR -1
#define BAD_KEY_MAT -2
#define BAD_KEY_INSTANCE -3
#define BAD_CIPHER_MODE -4
#define BAD_CIPHER_STATE -5
#define BAD_BLOCK_LENGTH -6
#define BAD_CIPHER_INSTANCE -7
#define BAD_DATA -8
#define BAD_OTHER -9

#define MAX_KEY_SIZE 64
#define MAX_IV_SIZE 16

typedef struct {
	u_int8_t direction;                      // DIR_ENCRYPT or DIR_DECRYPT
	int keyLen;                              // bits: 128, 192 or 256
	char keyMaterial[MAX_KEY_SIZE + 1];      // raw key bytes
	int Nr;                                  // rounds
	u_int32_t rk[4 * (RIJNDAEL_MAXNR + 1)];  // schedule for direction
	u_int32_t ek[4 * (RIJNDAEL_MAXNR + 1)];  // encryption schedule (CFB1)
} keyInstance;

typedef struct {
	u_int8_t mode;             // MODE_ECB, MODE_CBC or MODE_CFB1
	u_int8_t IV[MAX_IV_SIZE];
} cipherInstance;

static_assert(offsetof(keyInstance, direction) == 0);
static_assert(offsetof(keyInstance, keyLen) == 4);
static_assert(offsetof(keyInstance, keyMaterial) == 8);
static_assert(offsetof(keyInstance, Nr) == 76);
static_assert(offsetof(keyInstance, rk) == 80);
static_assert(offsetof(keyInstance, ek) == 320);
static_assert(sizeof(keyInstance) == 560);
static_assert(offsetof(cipherInstance, IV) == 1);
static_assert(sizeof(cipherInstance) == 17);

__BEGIN_DECLS
int rijndael_makeKey(keyInstance *key, u_int8_t direction, int keyLen,
		     const char *keyMaterial);
int rijndael_cipherInit(cipherInstance *cipher, u_int8_t mode, const char *IV);
int rijndael_blockEncrypt(cipherInstance *cipher, keyInstance *key,
			  const u_int8_t *input, int inputLen, u_int8_t *outBuffer);
int rijndael_padEncrypt(cipherInstance *cipher, keyInstance *key,
			const u_int8_t *input, int inputOctets, u_int8_t *outBuffer);
int rijndael_blockDecrypt(cipherInstance *cipher, keyInstance *key,
			  const u_int8_t *input, int inputLen, u_int8_t *outBuffer);
int rijndael_padDecrypt(cipherInstance *cipher, keyInstance *key,
			const u_int8_t *input, int inputOctets, u_int8_t *outBuffer);
__END_DECLS
