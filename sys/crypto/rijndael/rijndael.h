#pragma once
// AES block cipher: key schedules and single-block transforms. Round keys
// are 32-bit words holding the state columns big-endian.

#include "sys/types.h"

#define RIJNDAEL_MAXKC (256 / 32)  // key words
#define RIJNDAEL_MAXKB (256 / 8)   // key bytes
#define RIJNDAEL_MAXNR 14          // rounds of a 256-bit key

__BEGIN_DECLS
// Both return the number of rounds (10, 12 or 14), or 0 for a key length
// other than 128, 192 or 256 bits. rk holds 4 * (rounds + 1) words.
int rijndaelKeySetupEnc(u_int32_t rk[], const u_int8_t cipherKey[], int keyBits);
int rijndaelKeySetupDec(u_int32_t rk[], const u_int8_t cipherKey[], int keyBits);
void rijndaelEncrypt(const u_int32_t rk[], int Nr, const u_int8_t pt[16],
		     u_int8_t ct[16]);
void rijndaelDecrypt(const u_int32_t rk[], int Nr, const u_int8_t ct[16],
		     u_int8_t pt[16]);
__END_DECLS
