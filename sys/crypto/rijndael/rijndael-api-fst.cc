// The AES cipher interface over the block transforms. Every block is
// copied in before it is written, so input and output may be the same
// buffer.

#include "crypto/rijndael/rijndael-api-fst.h"
#include "sys/systm.h"

namespace {

inline void xor16(u_int8_t *d, const u_int8_t *a, const u_int8_t *b)
{
	for (int i = 0; i < 16; i++)
		d[i] = a[i] ^ b[i];
}

// One block of 1-bit CFB. The shift register takes the ciphertext bit in
// both directions.
void cfb1_block(const keyInstance *key, u_int8_t iv[16], const u_int8_t in[16],
		u_int8_t out[16], bool decrypt)
{
	u_int8_t src[16], ks[16];
	// The input is copied because out may be the same buffer and is changed bit by bit.
	memcpy(src, in, 16);
	for (int k = 0; k < 128; k++) {
		// The forward cipher makes the key stream in both directions, hence key->ek. Each single
		// bit costs a full block encryption, 128 for one block.
		rijndaelEncrypt(key->ek, key->Nr, iv, ks);
		// Bits run from the top of each byte: k = 10 is byte 1 with mask 0x20. The top key stream
		// bit is shifted to that place, and the other seven bits of the output byte are kept.
		u_int8_t mask = (u_int8_t)(0x80 >> (k & 7));
		u_int8_t inbit = src[k >> 3] & mask;
		u_int8_t outbit = inbit ^ ((ks[0] & 0x80) >> (k & 7));
		out[k >> 3] = (u_int8_t)((out[k >> 3] & ~mask) | outbit);
		u_int8_t cbit = decrypt ? inbit : outbit;
		// Shifts the whole 128-bit register left by one and brings the ciphertext bit in at the
		// bottom. It changes the caller's iv, which is how the chain carries on into the next
		// block.
		for (int t = 0; t < 15; t++)
			iv[t] = (u_int8_t)((iv[t] << 1) | (iv[t + 1] >> 7));
		iv[15] = (u_int8_t)((iv[15] << 1) | (cbit ? 1 : 0));
	}
}

} // namespace

extern "C" int rijndael_makeKey(keyInstance *key, u_int8_t direction, int keyLen,
				const char *keyMaterial)
{
	if (key == nullptr)
		return BAD_KEY_INSTANCE;
	if (direction != DIR_ENCRYPT && direction != DIR_DECRYPT)
		return BAD_KEY_DIR;
	if (keyLen != 128 && keyLen != 192 && keyLen != 256)
		return BAD_KEY_MAT;
	key->direction = direction;
	key->keyLen = keyLen;
	// The key is raw bytes, not hex text. With a null pointer the schedules are built from the
	// bytes already in key->keyMaterial, which the caller must have set.
	if (keyMaterial != nullptr)
		memcpy(key->keyMaterial, keyMaterial, keyLen / 8);
	const u_int8_t *k = (const u_int8_t *)key->keyMaterial;
	if (direction == DIR_ENCRYPT)
		key->Nr = rijndaelKeySetupEnc(key->rk, k, keyLen);
	else
		key->Nr = rijndaelKeySetupDec(key->rk, k, keyLen);
	// The encryption schedule is kept for both directions because CFB1 needs it even to decrypt.
	rijndaelKeySetupEnc(key->ek, k, keyLen);
	return TRUE;
}

extern "C" int rijndael_cipherInit(cipherInstance *cipher, u_int8_t mode,
				   const char *IV)
{
	// The mode is checked before the pointer, so a bad mode is reported even when cipher is null.
	if (mode != MODE_ECB && mode != MODE_CBC && mode != MODE_CFB1)
		return BAD_CIPHER_MODE;
	if (cipher == nullptr)
		return BAD_CIPHER_STATE;
	cipher->mode = mode;
	if (IV != nullptr)
		memcpy(cipher->IV, IV, MAX_IV_SIZE);
	else
		memset(cipher->IV, 0, MAX_IV_SIZE);
	return TRUE;
}

// inputLen and the result are in bits, and only whole blocks are processed: 300 bits encrypt two
// blocks and return 256. Chaining runs on a local copy, so cipher->IV is unchanged and a later
// call starts from it again.
extern "C" int rijndael_blockEncrypt(cipherInstance *cipher, keyInstance *key,
				     const u_int8_t *input, int inputLen,
				     u_int8_t *outBuffer)
{
	if (cipher == nullptr || key == nullptr || key->direction == DIR_DECRYPT)
		return BAD_CIPHER_STATE;
	if (input == nullptr || inputLen <= 0)
		return 0;
	int numBlocks = inputLen / 128;
	u_int8_t iv[16], block[16];

	switch (cipher->mode) {
	case MODE_ECB:
		for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16)
			rijndaelEncrypt(key->rk, key->Nr, input, outBuffer);
		break;
	case MODE_CBC:
		memcpy(iv, cipher->IV, 16);
		for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16) {
			xor16(block, input, iv);
			rijndaelEncrypt(key->rk, key->Nr, block, outBuffer);
			memcpy(iv, outBuffer, 16);
		}
		break;
	case MODE_CFB1:
		memcpy(iv, cipher->IV, 16);
		for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16)
			cfb1_block(key, iv, input, outBuffer, false);
		break;
	default:
		return BAD_CIPHER_STATE;
	}
	return 128 * numBlocks;
}

extern "C" int rijndael_blockDecrypt(cipherInstance *cipher, keyInstance *key,
				     const u_int8_t *input, int inputLen,
				     u_int8_t *outBuffer)
{
	// CFB1 accepts a key of either direction since it uses only key->ek. The other modes need the
	// decryption schedule in key->rk.
	if (cipher == nullptr || key == nullptr ||
	    (cipher->mode != MODE_CFB1 && key->direction == DIR_ENCRYPT))
		return BAD_CIPHER_STATE;
	if (input == nullptr || inputLen <= 0)
		return 0;
	int numBlocks = inputLen / 128;
	u_int8_t iv[16], block[16], saved[16];

	switch (cipher->mode) {
	case MODE_ECB:
		for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16)
			rijndaelDecrypt(key->rk, key->Nr, input, outBuffer);
		break;
	case MODE_CBC:
		memcpy(iv, cipher->IV, 16);
		for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16) {
			// The ciphertext block is the chaining value for the next one, so it is saved before
			// an in-place decryption overwrites it.
			memcpy(saved, input, 16);
			rijndaelDecrypt(key->rk, key->Nr, saved, block);
			xor16(outBuffer, block, iv);
			memcpy(iv, saved, 16);
		}
		break;
	case MODE_CFB1:
		memcpy(iv, cipher->IV, 16);
		for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16)
			cfb1_block(key, iv, input, outBuffer, true);
		break;
	default:
		return BAD_CIPHER_STATE;
	}
	return 128 * numBlocks;
}

// Lengths here are in octets, unlike in rijndael_blockEncrypt. The output is up to 16 octets
// longer than the input, and outBuffer must have room for it: 20 octets become 32, the last block
// holding 4 of data and 12 of padding.
extern "C" int rijndael_padEncrypt(cipherInstance *cipher, keyInstance *key,
				   const u_int8_t *input, int inputOctets,
				   u_int8_t *outBuffer)
{
	if (cipher == nullptr || key == nullptr || key->direction == DIR_DECRYPT)
		return BAD_CIPHER_STATE;
	if (cipher->mode != MODE_ECB && cipher->mode != MODE_CBC)
		return BAD_CIPHER_STATE;
	// An empty message still gets its block of padding.
	if (input == nullptr || inputOctets < 0)
		return 0;
	int numBlocks = inputOctets / 16;
	int rest = inputOctets - 16 * numBlocks;
	bool cbc = cipher->mode == MODE_CBC;
	u_int8_t iv[16], block[16];
	memcpy(iv, cipher->IV, 16);

	for (int i = 0; i < numBlocks; i++, input += 16, outBuffer += 16) {
		if (cbc)
			xor16(block, input, iv);
		else
			memcpy(block, input, 16);
		rijndaelEncrypt(key->rk, key->Nr, block, outBuffer);
		// In ECB mode iv is updated too but never read.
		memcpy(iv, outBuffer, 16);
	}
	// The last block always carries the padding: 16 - rest bytes of that
	// value, a whole block of 16s when the input filled its blocks.
	u_int8_t pad = (u_int8_t)(16 - rest);
	if (rest > 0)
		memcpy(block, input, rest);
	memset(block + rest, pad, pad);
	if (cbc)
		xor16(block, block, iv);
	rijndaelEncrypt(key->rk, key->Nr, block, outBuffer);
	return 16 * (numBlocks + 1);
}

extern "C" int rijndael_padDecrypt(cipherInstance *cipher, keyInstance *key,
				   const u_int8_t *input, int inputOctets,
				   u_int8_t *outBuffer)
{
	if (cipher == nullptr || key == nullptr || key->direction == DIR_ENCRYPT)
		return BAD_CIPHER_STATE;
	if (cipher->mode != MODE_ECB && cipher->mode != MODE_CBC)
		return BAD_CIPHER_STATE;
	if (input == nullptr || inputOctets <= 0)
		return 0;
	// Padded output is a whole number of blocks, so any other length is rejected before anything
	// is written.
	if (inputOctets % 16 != 0)
		return BAD_DATA;
	int numBlocks = inputOctets / 16;
	bool cbc = cipher->mode == MODE_CBC;
	u_int8_t iv[16], block[16], saved[16];
	memcpy(iv, cipher->IV, 16);

	// Stops one block short, because the last one needs its padding examined first. Its plaintext
	// stays in the local block until then; the earlier blocks are already in outBuffer if BAD_DATA
	// is returned.
	for (int i = 0; i < numBlocks - 1; i++, input += 16, outBuffer += 16) {
		memcpy(saved, input, 16);
		rijndaelDecrypt(key->rk, key->Nr, saved, block);
		if (cbc)
			xor16(outBuffer, block, iv);
		else
			memcpy(outBuffer, block, 16);
		memcpy(iv, saved, 16);
	}
	rijndaelDecrypt(key->rk, key->Nr, input, block);
	if (cbc)
		xor16(block, block, iv);
	// The last byte gives the padding length. It must be 1 to 16, which also keeps the loop below
	// inside the block, and each padding byte must repeat it.
	int padLen = block[15];
	if (padLen < 1 || padLen > 16)
		return BAD_DATA;
	for (int i = 16 - padLen; i < 16; i++)
		if (block[i] != padLen)
			return BAD_DATA;
	memcpy(outBuffer, block, 16 - padLen);
	// 32 octets with a padding length of 12 give 20. A lone block of padding gives 0, the same
	// result as no input.
	return 16 * numBlocks - padLen;
}
