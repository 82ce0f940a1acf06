// AES, SHA-2, MD5 and CRC-32 in the running kernel against their
// published vectors, and the kernel's two random generators.

#include "crypto/rijndael/rijndael-api-fst.h"
#include "crypto/sha2/sha2.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/md5.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
extern u_int arc4_numruns;
extern int32_t arc4_t_reseed;
}

// Takes 0-9 and lower-case a-f only: 'c' gives 99 - 97 + 10 = 12. Vectors must therefore be
// written in lower case.
static int hexval(char c)
{
	return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Turns each pair of digits into a byte and returns the byte count; an odd digit at the end is
// dropped. The size of out is not known here, so the caller must supply half the string's length.
static size_t unhex(const char *h, u_int8_t *out)
{
	size_t n = 0;
	for (; h[0] != '\0' && h[1] != '\0'; h += 2)
		out[n++] = (u_int8_t)(hexval(h[0]) << 4 | hexval(h[1]));
	return n;
}

// Needs 2 * n + 1 bytes in out, the last for the terminator: a 16-byte block takes 33. Digits come
// out in lower case to match the vectors under string comparison.
static void tohex(const u_int8_t *p, size_t n, char *out)
{
	static const char d[] = "0123456789abcdef";
	for (size_t i = 0; i < n; i++) {
		out[2 * i] = d[p[i] >> 4];
		out[2 * i + 1] = d[p[i] & 15];
	}
	out[2 * n] = '\0';
}

KTEST(crypto_aes_fips197)
{
	static const struct {
		const char *key, *ct;
	} cases[] = {
	    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
	    {"000102030405060708090a0b0c0d0e0f1011121314151617",
	     "dda97ca4864cdfe06eaf70a0ec0d7191"},
	    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
	     "8ea2b7ca516745bfeafc49904b496089"},
	};
	u_int8_t key[32], pt[16], ct[16], back[16];
	char text[33];
	unhex("00112233445566778899aabbccddeeff", pt);
	for (const auto &c : cases) {
		// The key's text length picks the variant: 32, 48 or 64 digits become 16, 24 or 32 bytes,
		// which is 128, 192 or 256 bits.
		int bits = (int)unhex(c.key, key) * 8;
		keyInstance ke, kd;
		cipherInstance ci;
		// Each direction has its own key schedule, so one key is expanded twice. The key is passed
		// as raw bytes, not as hex text.
		KT_CHECK_EQ(rijndael_makeKey(&ke, DIR_ENCRYPT, bits, (char *)key), 1);
		KT_CHECK_EQ(rijndael_makeKey(&kd, DIR_DECRYPT, bits, (char *)key), 1);
		KT_CHECK_EQ(rijndael_cipherInit(&ci, MODE_ECB, nullptr), 1);
		// Lengths here are in bits, both as argument and as result: 128 is one 16-byte block.
		KT_CHECK_EQ(rijndael_blockEncrypt(&ci, &ke, pt, 128, ct), 128);
		tohex(ct, 16, text);
		KT_CHECK_STREQ(text, c.ct);
		KT_CHECK_EQ(rijndael_blockDecrypt(&ci, &kd, ct, 128, back), 128);
		KT_CHECK(memcmp(back, pt, 16) == 0);
	}
}

// SP 800-38A F.2.1: CBC-AES128, four blocks; then a padded round trip.
KTEST(crypto_aes_cbc_and_padding)
{
	u_int8_t key[16], iv[16], pt[64], ct[80], back[80];
	char text[129];
	unhex("2b7e151628aed2a6abf7158809cf4f3c", key);
	unhex("000102030405060708090a0b0c0d0e0f", iv);
	unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
	      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
	      pt);
	keyInstance ke, kd;
	cipherInstance ci;
	rijndael_makeKey(&ke, DIR_ENCRYPT, 128, (char *)key);
	rijndael_makeKey(&kd, DIR_DECRYPT, 128, (char *)key);
	// The same ci serves every call below without another init, so the decryptions depend on
	// encryption leaving the starting vector as set here.
	rijndael_cipherInit(&ci, MODE_CBC, (char *)iv);
	KT_CHECK_EQ(rijndael_blockEncrypt(&ci, &ke, pt, 512, ct), 512);
	tohex(ct, 64, text);
	KT_CHECK_STREQ(text,
		       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
		       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
	KT_CHECK_EQ(rijndael_blockDecrypt(&ci, &kd, ct, 512, back), 512);
	KT_CHECK(memcmp(back, pt, 64) == 0);

	// The pad calls take and return bytes, unlike the block calls. Padding is always added, so 16
	// bytes grow by a whole block to 32, and 37 bytes (two blocks and 5) grow by 11 to 48.
	// Decryption returns the length without the padding.
	KT_CHECK_EQ(rijndael_padEncrypt(&ci, &ke, pt, 16, ct), 32);
	KT_CHECK_EQ(rijndael_padDecrypt(&ci, &kd, ct, 32, back), 16);
	KT_CHECK(memcmp(back, pt, 16) == 0);
	KT_CHECK_EQ(rijndael_padEncrypt(&ci, &ke, pt, 37, ct), 48);
	KT_CHECK_EQ(rijndael_padDecrypt(&ci, &kd, ct, 48, back), 37);
	KT_CHECK(memcmp(back, pt, 37) == 0);
	// 20 is not a multiple of the 16-byte block, so this input cannot be padded ciphertext.
	KT_CHECK_EQ(rijndael_padDecrypt(&ci, &kd, ct, 20, back), BAD_DATA);
}

KTEST(crypto_sha2_fips180)
{
	// Sized for the longest digest text, SHA-512's 128 digits and terminator, so the shorter ones
	// fit too.
	char buf[SHA512_DIGEST_STRING_LENGTH];
	const u_int8_t *abc = (const u_int8_t *)"abc";
	KT_CHECK_STREQ(SHA256_Data(abc, 3, buf),
		       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	KT_CHECK_STREQ(SHA384_Data(abc, 3, buf),
		       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
		       "8086072ba1e7cc2358baeca134c825a7");
	KT_CHECK_STREQ(SHA512_Data(abc, 3, buf),
		       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
	// 56 bytes: with the 0x80 marker and the 8-byte length that makes 65, one more than a block,
	// so the padding runs into a second block.
	const char *m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	KT_CHECK_STREQ(SHA256_Data((const u_int8_t *)m448, strlen(m448), buf),
		       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	// A million 'a's, fed a thousand at a time.
	static u_int8_t as[1000];
	memset(as, 'a', sizeof(as));
	SHA256_CTX c;
	SHA256_Init(&c);
	// 1000 is 15 blocks of 64 and 40 bytes over, so the context has to carry a partial block from
	// one update to the next.
	for (int i = 0; i < 1000; i++)
		SHA256_Update(&c, as, sizeof(as));
	KT_CHECK_STREQ(SHA256_End(&c, buf),
		       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
	KT_CHECK_STREQ(SHA256_Data(abc, 0, buf),
		       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

KTEST(crypto_md5_and_crc32)
{
	static const struct {
		const char *msg, *digest;
	} cases[] = {
	    {"", "d41d8cd98f00b204e9800998ecf8427e"},
	    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
	    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	    {"1234567890123456789012345678901234567890"
	     "1234567890123456789012345678901234567890",
	     "57edf4a22be3c955ac49da2e2107b67a"},
	};
	// The cases include an empty message and one of 80 bytes, which is longer than MD5's 64-byte
	// block.
	for (const auto &c : cases) {
		MD5_CTX ctx;
		u_int8_t d[MD5_DIGEST_LENGTH];
		char text[33];
		MD5Init(&ctx);
		MD5Update(&ctx, c.msg, strlen(c.msg));
		MD5Final(d, &ctx);
		tohex(d, sizeof(d), text);
		KT_CHECK_STREQ(text, c.digest);
	}
	// crc32_raw leaves both inversions to the caller: the register starts at all ones and the
	// result is flipped at the end.
	KT_CHECK_EQ(crc32_raw("123456789", 9, ~0U) ^ ~0U, 0xcbf43926U);
}

KTEST(random_generators)
{
	// Collects the bits of 2000 full-width draws. If the top bit is still clear afterwards,
	// randlog2(32) is yielding fewer than 32 bits.
	u_int32_t seen_high = 0;
	for (int i = 0; i < 2000; i++) {
		KT_CHECK(random() < (1UL << 31));
		// A bound of 1 leaves 0 as the sole possible result, as do zero bits for randlog2 below.
		KT_CHECK_EQ(randval(1), 0);
		KT_CHECK(randval(6) < 6);
		KT_CHECK(randlog2(8) < 256);
		KT_CHECK_EQ(randlog2(0), 0);
		seen_high |= randlog2(32);
	}
	KT_CHECK(seen_high & 0x80000000U);

	// A forced stir with no bytes: the count restarts and the next stir
	// is due 300 seconds on.
	struct timeval tv;
	arc4rand(nullptr, 0, 1);
	getmicrouptime(&tv);
	KT_CHECK_EQ(arc4_numruns, 0);
	// The time is read after the stir, so the seconds may have moved on by one; hence 299 is
	// accepted as well as 300.
	KT_CHECK(arc4_t_reseed >= tv.tv_sec + 299 && arc4_t_reseed <= tv.tv_sec + 300);
	KT_CHECK(tv.tv_sec >= 1);
	u_int32_t a = arc4random(), b = arc4random();
	// The count runs in bytes: two 4-byte words since the stir make 8.
	KT_CHECK_EQ(arc4_numruns, 8);
	KT_CHECK(a != b);
}
