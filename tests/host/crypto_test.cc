// AES against FIPS-197 and SP 800-38A, SHA-2 against FIPS 180-2, MD5
// against RFC 1321 and the host's libcrypto, CRC-32 against its check
// value and the host's zlib; the cipher interface's padding and its misuse
// answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlib_ref.h"
#include "crypto/rijndael/rijndael-api-fst.h"
#include "crypto/sha2/sha2.h"
#include "sys/libkern.h"
#include "sys/md5.h"

namespace {

// Two digits make one byte, so "2b7e" gives 0x2b, 0x7e. Testing i + 1 < size() rather than i <
// size() - 1 keeps the unsigned arithmetic from wrapping on an empty string, and it drops an odd
// last digit.
std::vector<u_int8_t> hex(const std::string &h)
{
	std::vector<u_int8_t> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((u_int8_t)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

// Writes the high nibble first and in lower case, so 0x3a becomes "3a". The expected digests and
// ciphertexts are compared as text, so they must be typed in lower case too.
std::string tohex(const u_int8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s.push_back(d[p[i] >> 4]);
		s.push_back(d[p[i] & 15]);
	}
	return s;
}

std::string tohex(const std::vector<u_int8_t> &v) { return tohex(v.data(), v.size()); }

// Four 16-byte blocks, 64 bytes in all. That is where the 512-bit lengths come from; Cfb1 uses
// just the first 32 bytes.
const char *const PT4 = "6bc1bee22e409f96e93d7e117393172a"
			"ae2d8a571e03ac9c9eb76fac45af8e51"
			"30c81c46a35ce411e5fbc1191a0a52ef"
			"f69f2445df4f9b17ad2b417be66c3710";
// Kept as text so that it can be compared directly with tohex(ci.IV, 16) after the calls.
const char *const IV = "000102030405060708090a0b0c0d0e0f";

// The tests that walk several key sizes find the key by its bits value, while the padding and
// misuse tests take entry 0 directly and treat it as a 128-bit key. The 128-bit row therefore has
// to stay first.
struct KeyCase {
	int bits;
	const char *key;
};
const KeyCase sp800_keys[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c"},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
};

// Block-function round trips of the low-level interface.
TEST(Aes, Fips197Vectors)
{
	const struct {
		const char *key, *pt, *ct;
	} cases[] = {
	    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
	     "3925841d02dc09fbdc118597196a0b32"},
	    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
	     "69c4e0d86a7b0430d8cdb78070b4c55a"},
	    {"000102030405060708090a0b0c0d0e0f1011121314151617",
	     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
	    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
	     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
	};
	for (const auto &c : cases) {
		auto key = hex(c.key), pt = hex(c.pt);
		// The key size follows from the text: 32 digits give 16 bytes and 128 bits, 48 digits give
		// 192, 64 digits give 256.
		int bits = (int)key.size() * 8;
		// A schedule holds four words for each round and four more for the initial key addition,
		// hence the + 1. Sizing by the largest round count lets one array serve all three key
		// sizes.
		u_int32_t rk[4 * (RIJNDAEL_MAXNR + 1)];
		u_int8_t out[16], back[16];
		int nr = rijndaelKeySetupEnc(rk, key.data(), bits);
		// The round count is the number of key words plus six: 128 / 32 + 6 = 10, and likewise 12
		// and 14 for the longer keys.
		EXPECT_EQ(nr, bits / 32 + 6);
		rijndaelEncrypt(rk, nr, pt.data(), out);
		EXPECT_EQ(tohex(out, 16), c.ct) << bits;
		// The decryption schedule overwrites the encryption schedule in the same array, so the
		// encryption above has to be finished first. Both setups must report the same number of
		// rounds.
		EXPECT_EQ(rijndaelKeySetupDec(rk, key.data(), bits), nr);
		rijndaelDecrypt(rk, nr, out, back);
		EXPECT_EQ(tohex(back, 16), c.pt) << bits;
	}
	// Sixty words is the 14-round schedule, 4 * (14 + 1). A 160-bit key is not an AES size, and
	// the setup answers it with zero rounds.
	u_int32_t rk[60];
	u_int8_t k[32] = {};
	EXPECT_EQ(rijndaelKeySetupEnc(rk, k, 160), 0);
}

// One expected ciphertext for PT4; ct is 128 digits, that is 64 bytes. The key is not stored here
// but looked up by bits.
struct Sp800Case {
	int bits;
	u_int8_t mode;
	const char *ct;
};

// SP 800-38A F.1 and F.2: four blocks in ECB and CBC for each key size,
// through the cipher interface, in both directions and in place.
TEST(Aes, Sp800_38aEcbAndCbc)
{
	const Sp800Case cases[] = {
	    {128, MODE_ECB, "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
			    "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
	    {192, MODE_ECB, "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
			    "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
	    {256, MODE_ECB, "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
			    "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
	    {128, MODE_CBC, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
			    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
	    {192, MODE_CBC, "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
			    "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
	    {256, MODE_CBC, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
			    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
	};
	for (const auto &c : cases) {
		const char *keyhex = nullptr;
		// Each bits value in the cases needs an entry in sp800_keys. Without one keyhex stays
		// null, and hex() would build a std::string from a null pointer.
		for (const auto &k : sp800_keys)
			if (k.bits == c.bits)
				keyhex = k.key;
		auto key = hex(keyhex), pt = hex(PT4), iv = hex(IV);
		keyInstance ke, kd;
		cipherInstance ci;
		// Two instances are needed because a key instance is tied to a direction: in ECB and CBC
		// the block calls answer BAD_CIPHER_STATE to a key made for the other one. The material
		// passed is the raw key bytes, not the hex text.
		ASSERT_EQ(rijndael_makeKey(&ke, DIR_ENCRYPT, c.bits, (char *)key.data()), 1);
		ASSERT_EQ(rijndael_makeKey(&kd, DIR_DECRYPT, c.bits, (char *)key.data()), 1);
		ASSERT_EQ(rijndael_cipherInit(&ci, c.mode, (char *)iv.data()), 1);
		std::vector<u_int8_t> ct(64), back(64);
		// The block calls take and return lengths in bits, so four blocks are 4 * 128 = 512. The
		// padded calls further down count bytes.
		EXPECT_EQ(rijndael_blockEncrypt(&ci, &ke, pt.data(), 512, ct.data()), 512);
		// The mode is an unsigned char, which a stream would print as a character; the cast makes
		// it a number.
		EXPECT_EQ(tohex(ct), c.ct) << c.bits << " mode " << (int)c.mode;
		EXPECT_EQ(rijndael_blockDecrypt(&ci, &kd, ct.data(), 512, back.data()), 512);
		EXPECT_EQ(tohex(back), PT4);
		// In place, and the vector is not carried from call to call.
		std::vector<u_int8_t> buf = pt;
		// Input and output are the same buffer. This is hardest on CBC decryption, where each
		// ciphertext block is needed to unmask the following block after its own place has been
		// overwritten with plaintext.
		EXPECT_EQ(rijndael_blockEncrypt(&ci, &ke, buf.data(), 512, buf.data()), 512);
		EXPECT_EQ(tohex(buf), c.ct);
		EXPECT_EQ(rijndael_blockDecrypt(&ci, &kd, buf.data(), 512, buf.data()), 512);
		EXPECT_EQ(buf, pt);
		// Every call above started from the same vector, which is why ci could be used again
		// without another cipherInit. This checks the stored bytes themselves.
		EXPECT_EQ(tohex(ci.IV, 16), IV);
	}
}

// SP 800-38A F.3.1, F.3.3, F.3.5 give 16 bits of 1-bit CFB; a whole block
// starts with the same bits. The two-block values are openssl's
// aes-*-cfb1 output for the first two plaintext blocks.
TEST(Aes, Cfb1)
{
	// first16 is four hex digits, the 16 bits that the standard lists. two_blocks is null where
	// there is no longer reference; such a row still gets the prefix check and the round trips.
	const struct {
		int bits;
		const char *first16;
		const char *two_blocks;
	} cases[] = {
	    {128, "68b3", "68b3a264f838f5f8c3101070d1ab4c2e22e7f950383a0b71ade4fad0095cb188"},
	    {192, "9359", nullptr},
	    {256, "9029", "9029c2ba5b7d440b562023deec3de5928e4fd76528e8cc3a548a0a49edf001d0"},
	};
	for (const auto &c : cases) {
		const char *keyhex = nullptr;
		for (const auto &k : sp800_keys)
			if (k.bits == c.bits)
				keyhex = k.key;
		auto key = hex(keyhex), pt = hex(PT4), iv = hex(IV);
		keyInstance ke, kd;
		cipherInstance ci;
		ASSERT_EQ(rijndael_makeKey(&ke, DIR_ENCRYPT, c.bits, (char *)key.data()), 1);
		ASSERT_EQ(rijndael_makeKey(&kd, DIR_DECRYPT, c.bits, (char *)key.data()), 1);
		ASSERT_EQ(rijndael_cipherInit(&ci, MODE_CFB1, (char *)iv.data()), 1);
		std::vector<u_int8_t> ct(32), back(32);
		// 256 bits are two blocks, so just the first half of the 64-byte plaintext is read and ct
		// needs 32 bytes.
		EXPECT_EQ(rijndael_blockEncrypt(&ci, &ke, pt.data(), 256, ct.data()), 256);
		EXPECT_EQ(tohex(ct).substr(0, 4), c.first16) << c.bits;
		// Comparing a std::string with a null const char * is undefined, so the 192-bit row has to
		// skip this check.
		if (c.two_blocks) {
			EXPECT_EQ(tohex(ct), c.two_blocks) << c.bits;
		}
		// Decryption runs the cipher forwards: either key will do.
		EXPECT_EQ(rijndael_blockDecrypt(&ci, &kd, ct.data(), 256, back.data()), 256);
		EXPECT_EQ(tohex(back), tohex(pt.data(), 32));
		// back is refilled with the ciphertext so that this second decryption runs in place as
		// well as with the encryption key. The feedback is made of ciphertext bits, which the call
		// must take before it overwrites them.
		back.assign(ct.begin(), ct.end());
		EXPECT_EQ(rijndael_blockDecrypt(&ci, &ke, back.data(), 256, back.data()), 256);
		EXPECT_EQ(tohex(back), tohex(pt.data(), 32));
		EXPECT_EQ(tohex(ci.IV, 16), IV);
	}
}

// The lengths sit on both sides of the block boundaries at 16 and 32, where the amount of padding
// jumps between 1 and 16 bytes; 100 adds a longer message with a partial last block.
TEST(Aes, PaddedRoundTrips)
{
	auto key = hex(sp800_keys[0].key), iv = hex(IV);
	keyInstance ke, kd;
	cipherInstance ci;
	rijndael_makeKey(&ke, DIR_ENCRYPT, 128, (char *)key.data());
	rijndael_makeKey(&kd, DIR_DECRYPT, 128, (char *)key.data());
	for (u_int8_t mode : {(u_int8_t)MODE_ECB, (u_int8_t)MODE_CBC}) {
		rijndael_cipherInit(&ci, mode, (char *)iv.data());
		for (int len : {1, 15, 16, 17, 31, 32, 33, 100}) {
			// Padding adds between 1 and 16 bytes, so len + 16 is the largest possible output.
			std::vector<u_int8_t> in(len), out(len + 16), back(len + 16);
			// Since 13 is odd, the values do not repeat within 256 bytes, so a swapped, repeated
			// or shifted block would show in the comparison.
			for (int i = 0; i < len; i++)
				in[i] = (u_int8_t)(i * 13 + 1);
			int n = rijndael_padEncrypt(&ci, &ke, in.data(), len, out.data());
			// A message that already fills its last block gains a whole block: 15 gives 16, but 16
			// gives 32, as does 17, and 100 gives 112.
			EXPECT_EQ(n, (len / 16 + 1) * 16) << len;
			// The last block decrypts to the data's tail and the pad.
			u_int8_t last[16];
			// The last block is opened with the bare block function rather than padDecrypt, so
			// that the pad bytes are checked on their own. A matching mistake in padEncrypt and
			// padDecrypt would pass a plain round trip.
			rijndaelDecrypt(kd.rk, kd.Nr, out.data() + n - 16, last);
			// CBC mixed the previous ciphertext block into this one before encrypting, so it has
			// to be taken out again. With n = 32 that block starts at out + 0; with n = 16 there
			// is none and the initial vector takes its place.
			if (mode == MODE_CBC) {
				const u_int8_t *prev = n > 16 ? out.data() + n - 32 : iv.data();
				for (int i = 0; i < 16; i++)
					last[i] ^= prev[i];
			}
			// The pad length is also the value of each pad byte: 15 gives 1, 17 gives 15, and 16
			// gives 16. It cannot be 0, so the last byte tells how much to remove.
			int pad = 16 - len % 16;
			for (int i = 16 - pad; i < 16; i++)
				EXPECT_EQ(last[i], pad);
			// Lengths are bytes here, and the result is the message length with the pad taken off.
			EXPECT_EQ(rijndael_padDecrypt(&ci, &kd, out.data(), n, back.data()), len);
			// Cuts off the spare room behind the message, since comparing vectors compares their
			// sizes too.
			back.resize(len);
			EXPECT_EQ(back, in) << len << " mode " << (int)mode;
		}
	}
}

// Padded encryption against `openssl enc -aes-128-{ecb,cbc}` (its default
// padding is the same), the empty message included: one block of sixteen
// 16s. Each output decrypts back to the message.
TEST(Aes, PaddedEncryptMatchesOpenssl)
{
	// In ECB the 16-byte message ends in the same block as the empty message, because both finish
	// with a whole block of padding and equal blocks encrypt alike. In CBC the two differ, since
	// the preceding ciphertext is mixed in.
	const struct {
		u_int8_t mode;
		const char *msg, *want;
	} rows[] = {
	    {MODE_ECB, "", "a254be88e037ddd9d79fb6411c3f9df8"},
	    {MODE_ECB, "abc", "0da7d34a2c0c32bd408e96dbd66f3ffe"},
	    {MODE_ECB, "routing engine16",
	     "41acd3e6c1df4570c9fd50ca156bf7efa254be88e037ddd9d79fb6411c3f9df8"},
	    {MODE_ECB, "routing engine 17",
	     "ea693274e911100698357d9fd8c98cc9026a5f9594b425af81798bed931cb83e"},
	    {MODE_CBC, "", "c84af0b613435d5d9182801a9bd9320b"},
	    {MODE_CBC, "abc", "f327e7290b9b923d29d949db2c9f75cc"},
	    {MODE_CBC, "routing engine16",
	     "0d10dd8d5bf41012bade1ad175e576ae01f4c21f82fe3f2fd041c459ee48ec61"},
	    {MODE_CBC, "routing engine 17",
	     "a6a0a01acd4dde0860f43729b776c2f9809a2f711c9c89728271013673ff2563"},
	};
	auto key = hex(sp800_keys[0].key), iv = hex(IV);
	keyInstance ke, kd;
	ASSERT_EQ(rijndael_makeKey(&ke, DIR_ENCRYPT, 128, (char *)key.data()), 1);
	ASSERT_EQ(rijndael_makeKey(&kd, DIR_DECRYPT, 128, (char *)key.data()), 1);
	for (const auto &r : rows) {
		cipherInstance ci;
		rijndael_cipherInit(&ci, r.mode, (char *)iv.data());
		int len = (int)strlen(r.msg);
		// The longest message is 17 bytes, which pads to 32, so 64 leaves room to spare.
		u_int8_t out[64], back[64];
		int n = rijndael_padEncrypt(&ci, &ke, (const u_int8_t *)r.msg, len, out);
		// Two digits stand for one byte, so half the text length is the expected size. This stops
		// the test on a mismatch because n is used next as the length for tohex.
		ASSERT_EQ(n, (int)strlen(r.want) / 2) << r.msg << " mode " << (int)r.mode;
		EXPECT_EQ(tohex(out, n), r.want) << r.msg << " mode " << (int)r.mode;
		EXPECT_EQ(rijndael_padDecrypt(&ci, &kd, out, n, back), len) << r.msg;
		// With the empty message this compares nothing and holds trivially; there the returned
		// length of 0 is the real check.
		EXPECT_EQ(memcmp(back, r.msg, len), 0) << r.msg;
	}
}

TEST(Aes, PaddedDecryptRefusesBadInput)
{
	auto key = hex(sp800_keys[0].key);
	keyInstance ke, kd;
	cipherInstance ci;
	rijndael_makeKey(&ke, DIR_ENCRYPT, 128, (char *)key.data());
	rijndael_makeKey(&kd, DIR_DECRYPT, 128, (char *)key.data());
	// In ECB no vector or previous block is mixed in, so a block built by hand below decrypts to
	// exactly the bytes that were chosen.
	rijndael_cipherInit(&ci, MODE_ECB, nullptr);
	u_int8_t buf[48] = {}, out[48];
	// 20 is not a multiple of 16, so it cannot be the length of a padded ciphertext.
	EXPECT_EQ(rijndael_padDecrypt(&ci, &kd, buf, 20, out), BAD_DATA);
	// A last plaintext block ending in pad byte p, for p 0, 17 and a
	// block whose pad bytes disagree.
	const struct {
		// last goes into byte 15 and other into bytes 0 to 14. For {4, 3} the final byte claims
		// four pad bytes, but bytes 12 to 14 hold 3. The values 0 and 17 lie just outside the
		// valid range of 1 to 16.
		int last;
		int other;
	} pads[] = {{0, 0}, {17, 17}, {4, 3}};
	for (const auto &p : pads) {
		u_int8_t plain[16];
		memset(plain, p.other, 16);
		plain[15] = (u_int8_t)p.last;
		// Encrypted with the bare block function, because padEncrypt would append a valid pad of
		// its own.
		rijndaelEncrypt(ke.rk, ke.Nr, plain, buf);
		EXPECT_EQ(rijndael_padDecrypt(&ci, &kd, buf, 16, out), BAD_DATA) << p.last;
	}
	// Sixteen bytes of value 16 are a correct pad after an empty message. The answer 0 is then a
	// length, to be told apart from the BAD_DATA of the rows above.
	memset(buf, 16, 16);
	u_int8_t full[16];
	rijndaelEncrypt(ke.rk, ke.Nr, buf, full);
	EXPECT_EQ(rijndael_padDecrypt(&ci, &kd, full, 16, out), 0);
}

// The answers to misuse, one per row.
TEST(Aes, MisuseAnswers)
{
	auto key = hex(sp800_keys[0].key);
	keyInstance ke, kd;
	cipherInstance ecb, cbc, cfb, bad;
	u_int8_t in[32] = {}, out[48];
	ASSERT_EQ(rijndael_makeKey(&ke, DIR_ENCRYPT, 128, (char *)key.data()), 1);
	ASSERT_EQ(rijndael_makeKey(&kd, DIR_DECRYPT, 128, (char *)key.data()), 1);
	rijndael_cipherInit(&ecb, MODE_ECB, nullptr);
	rijndael_cipherInit(&cbc, MODE_CBC, nullptr);
	rijndael_cipherInit(&cfb, MODE_CFB1, nullptr);
	// The block calls need an instance with an unknown mode. cipherInit refuses such modes, so a
	// working instance is copied and its mode overwritten by hand.
	bad = ecb;
	bad.mode = 9;
	// A scratch key for calls that are expected to fail, so that ke and kd stay usable for the
	// later rows.
	keyInstance kx;
	// The calls run while the array is being built, in row order, and the loop below just compares
	// the results. The answers come in three kinds: an error code, 0 where nothing was processed,
	// or the amount produced. The block calls count whole blocks in bits, so 200 bits yield 128
	// and 100 bits yield 0; the padded calls count bytes, so 16 yield 32.
	const struct {
		const char *what;
		int got, want;
	} rows[] = {
	    {"makeKey null", rijndael_makeKey(nullptr, DIR_ENCRYPT, 128, nullptr), BAD_KEY_INSTANCE},
	    {"makeKey direction", rijndael_makeKey(&kx, 2, 128, (char *)key.data()), BAD_KEY_DIR},
	    {"makeKey 160 bits", rijndael_makeKey(&kx, DIR_ENCRYPT, 160, (char *)key.data()), BAD_KEY_MAT},
	    {"cipherInit mode 0", rijndael_cipherInit(&bad, 0, nullptr), BAD_CIPHER_MODE},
	    {"cipherInit mode 4", rijndael_cipherInit(&bad, 4, nullptr), BAD_CIPHER_MODE},
	    {"encrypt decryption key", rijndael_blockEncrypt(&ecb, &kd, in, 128, out), BAD_CIPHER_STATE},
	    {"encrypt null cipher", rijndael_blockEncrypt(nullptr, &ke, in, 128, out), BAD_CIPHER_STATE},
	    {"encrypt null key", rijndael_blockEncrypt(&ecb, nullptr, in, 128, out), BAD_CIPHER_STATE},
	    {"encrypt 100 bits", rijndael_blockEncrypt(&ecb, &ke, in, 100, out), 0},
	    {"encrypt 200 bits", rijndael_blockEncrypt(&ecb, &ke, in, 200, out), 128},
	    {"encrypt null input", rijndael_blockEncrypt(&ecb, &ke, nullptr, 128, out), 0},
	    {"encrypt unknown mode", rijndael_blockEncrypt(&bad, &ke, in, 128, out), BAD_CIPHER_STATE},
	    {"encrypt cfb1 decryption key", rijndael_blockEncrypt(&cfb, &kd, in, 128, out), BAD_CIPHER_STATE},
	    {"decrypt encryption key", rijndael_blockDecrypt(&cbc, &ke, in, 128, out), BAD_CIPHER_STATE},
	    {"decrypt cfb1 encryption key", rijndael_blockDecrypt(&cfb, &ke, in, 128, out), 128},
	    {"decrypt length 0", rijndael_blockDecrypt(&ecb, &kd, in, 0, out), 0},
	    {"pad encrypt decryption key", rijndael_padEncrypt(&ecb, &kd, in, 16, out), BAD_CIPHER_STATE},
	    {"pad encrypt cfb1", rijndael_padEncrypt(&cfb, &ke, in, 16, out), BAD_CIPHER_STATE},
	    {"pad encrypt 16 bytes", rijndael_padEncrypt(&cbc, &ke, in, 16, out), 32},
	    {"pad encrypt null cipher", rijndael_padEncrypt(nullptr, &ke, in, 16, out), BAD_CIPHER_STATE},
	    {"pad encrypt null key", rijndael_padEncrypt(&ecb, nullptr, in, 16, out), BAD_CIPHER_STATE},
	    {"pad encrypt null input", rijndael_padEncrypt(&ecb, &ke, nullptr, 16, out), 0},
	    {"pad encrypt negative length", rijndael_padEncrypt(&ecb, &ke, in, -1, out), 0},
	    {"pad decrypt null cipher", rijndael_padDecrypt(nullptr, &kd, in, 16, out), BAD_CIPHER_STATE},
	    {"pad decrypt null key", rijndael_padDecrypt(&ecb, nullptr, in, 16, out), BAD_CIPHER_STATE},
	    {"pad decrypt length 0", rijndael_padDecrypt(&ecb, &kd, in, 0, out), 0},
	    {"pad decrypt encryption key", rijndael_padDecrypt(&ecb, &ke, in, 16, out), BAD_CIPHER_STATE},
	    {"pad decrypt cfb1", rijndael_padDecrypt(&cfb, &kd, in, 16, out), BAD_CIPHER_STATE},
	    {"pad decrypt null input", rijndael_padDecrypt(&ecb, &kd, nullptr, 16, out), 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
	// A missing vector is sixteen zero bytes, whatever the instance held.
	cipherInstance z;
	// The fill makes sure that the zeros found below were written by cipherInit and were not in
	// the memory already.
	memset(&z, 0xaa, sizeof(z));
	EXPECT_EQ(rijndael_cipherInit(&z, MODE_CBC, nullptr), 1);
	static const u_int8_t zeros[16] = {};
	EXPECT_EQ(z.mode, MODE_CBC);
	EXPECT_EQ(memcmp(z.IV, zeros, 16), 0);
	// A key given no material keeps what the instance holds.
	keyInstance again = ke;
	EXPECT_EQ(rijndael_makeKey(&again, DIR_ENCRYPT, 128, nullptr), 1);
	EXPECT_EQ(memcmp(again.rk, ke.rk, sizeof(ke.rk)), 0);
}

// A null digest means that there is no reference for that algorithm and the check is skipped.
struct HashCase {
	const char *name;
	std::string msg;
	const char *sha256, *sha384, *sha512;
};

// The order matters, because FinishingWipesTheContext takes entry 0 as "abc" and entry 4 as the
// empty message. The 448-bit message is 56 bytes: with the 0x80 byte and the 8-byte length it no
// longer fits SHA-256's 64-byte block and forces a second one. The 896-bit message does the same
// to the 128-byte block of SHA-384 and SHA-512.
std::vector<HashCase> fips180_cases()
{
	return {
	    {"abc", "abc",
	     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
	     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
	     "8086072ba1e7cc2358baeca134c825a7",
	     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
	     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
	    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
	     nullptr, nullptr},
	    {"896 bits",
	     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
	     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
	     nullptr,
	     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
	     "fcc7c71a557e2db966c3e9fa91746039",
	     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
	     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
	    {"million a", std::string(1000000, 'a'),
	     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
	     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b"
	     "07b8b3dc38ecc4ebae97ddd87f3d8985",
	     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
	     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
	    {"empty", "",
	     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
	     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
	     "274edebfe76f65fbd51ad2f14898b95b",
	     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
	     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
	};
}

// The pointer belongs to the string and is valid as long as the string is. For a literal, as in
// bytes("abc"), the temporary string lives until the end of the full expression, which covers the
// call that reads it.
const u_int8_t *bytes(const std::string &s) { return (const u_int8_t *)s.data(); }

TEST(Sha2, Fips180Vectors)
{
	for (const auto &c : fips180_cases()) {
		// Sized for the longest text digest, 128 digits and the terminator, so the two shorter
		// ones fit as well.
		char buf[SHA512_DIGEST_STRING_LENGTH];
		if (c.sha256) {
			EXPECT_STREQ(SHA256_Data(bytes(c.msg), c.msg.size(), buf), c.sha256)
			    << c.name;
		}
		if (c.sha384) {
			EXPECT_STREQ(SHA384_Data(bytes(c.msg), c.msg.size(), buf), c.sha384)
			    << c.name;
		}
		if (c.sha512) {
			EXPECT_STREQ(SHA512_Data(bytes(c.msg), c.msg.size(), buf), c.sha512)
			    << c.name;
		}
	}
}

// The same digests fed in uneven pieces, which cross the block buffer at
// every offset.
TEST(Sha2, PiecewiseUpdatesMatch)
{
	for (const auto &c : fips180_cases()) {
		// Byte-by-byte feeding of the million-character message, tripled, would make the test slow
		// for no new block edge.
		if (c.msg.size() > 5000)
			continue;
		// Tripling takes the 56- and 112-byte messages to 168 and 336 bytes, past a 128-byte
		// block. The table's digests no longer apply, so the one-call digest of the same text is
		// the reference.
		std::string msg = c.msg + c.msg + c.msg;  // several blocks
		char one[SHA512_DIGEST_STRING_LENGTH], many[SHA512_DIGEST_STRING_LENGTH];
		// 63, 64 and 65 surround SHA-256's 64-byte block, and 127 and 129 lie on either side of
		// the 128-byte block of the other two. Steps of 1 and 3 fill the buffer slowly.
		for (size_t step : {1, 3, 63, 64, 65, 127, 129}) {
			SHA256_CTX c256;
			SHA512_CTX c512;
			SHA384_CTX c384;
			SHA256_Init(&c256);
			SHA384_Init(&c384);
			SHA512_Init(&c512);
			// For the empty message the loop body does not run, so End directly follows Init.
			for (size_t off = 0; off < msg.size(); off += step) {
				// The last piece is whatever is left: 168 bytes in steps of 65 go in as 65, 65 and
				// 38.
				size_t n = std::min(step, msg.size() - off);
				SHA256_Update(&c256, bytes(msg) + off, n);
				SHA384_Update(&c384, bytes(msg) + off, n);
				SHA512_Update(&c512, bytes(msg) + off, n);
			}
			// Both calls are arguments of one comparison and each returns the buffer that it
			// filled. With a shared buffer the text would be compared with itself.
			EXPECT_STREQ(SHA256_End(&c256, many),
				     SHA256_Data(bytes(msg), msg.size(), one));
			EXPECT_STREQ(SHA384_End(&c384, many),
				     SHA384_Data(bytes(msg), msg.size(), one));
			EXPECT_STREQ(SHA512_End(&c512, many),
				     SHA512_Data(bytes(msg), msg.size(), one));
		}
	}
}

// Final and End leave nothing of the message in the context, and return
// binary digests that agree with the text ones.
TEST(Sha2, FinishingWipesTheContext)
{
	// Used for both context types, so it has the size of the SHA-512 context, and each comparison
	// takes the size of the context it checks.
	static const u_int8_t zero[sizeof(SHA512_CTX)] = {};
	SHA256_CTX c;
	u_int8_t d[SHA256_DIGEST_LENGTH];
	SHA256_Init(&c);
	SHA256_Update(&c, bytes("abc"), 3);
	SHA256_Final(d, &c);
	// The vector returned here is a temporary, but its digest pointers refer to string literals
	// and stay valid.
	EXPECT_EQ(tohex(d, sizeof(d)), fips180_cases()[0].sha256);
	EXPECT_EQ(memcmp(&c, zero, sizeof(c)), 0);

	SHA256_Init(&c);
	SHA256_Update(&c, bytes("abc"), 3);
	// Without a place for the digest there is no output, yet the context must still be wiped.
	SHA256_Final(nullptr, &c);
	EXPECT_EQ(memcmp(&c, zero, sizeof(c)), 0);

	SHA256_Init(&c);
	SHA256_Update(&c, bytes("abc"), 3);
	EXPECT_EQ(SHA256_End(&c, nullptr), nullptr);
	EXPECT_EQ(memcmp(&c, zero, sizeof(c)), 0);

	SHA512_CTX c5;
	u_int8_t d5[SHA512_DIGEST_LENGTH], d3[SHA384_DIGEST_LENGTH];
	SHA512_Init(&c5);
	SHA512_Update(&c5, bytes("abc"), 3);
	SHA512_Final(d5, &c5);
	EXPECT_EQ(tohex(d5, sizeof(d5)), fips180_cases()[0].sha512);
	EXPECT_EQ(memcmp(&c5, zero, sizeof(c5)), 0);
	// The context was just wiped, so it needs a fresh Init before it is used again. SHA-384 runs
	// on the same context type as SHA-512.
	SHA384_Init(&c5);
	SHA384_Update(&c5, bytes("abc"), 3);
	SHA384_Final(d3, &c5);
	EXPECT_EQ(tohex(d3, sizeof(d3)), fips180_cases()[0].sha384);
	EXPECT_EQ(memcmp(&c5, zero, sizeof(c5)), 0);

	char text[SHA256_DIGEST_STRING_LENGTH];
	// With the buffer full of 'x', a length of 64 shows that SHA256_Data wrote the terminator
	// itself.
	memset(text, 'x', sizeof(text));
	SHA256_Data(bytes(""), 0, text);
	EXPECT_EQ(strlen(text), 64u);
	EXPECT_STREQ(text, fips180_cases()[4].sha256);
}

TEST(Md5, Rfc1321Suite)
{
	const struct {
		std::string msg;
		const char *digest;
	} cases[] = {
	    {"", "d41d8cd98f00b204e9800998ecf8427e"},
	    {"a", "0cc175b9c0f1b6a831c399e269772661"},
	    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
	    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
	    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
	     "d174ab98d277d9f5a5611c2c9f419d9f"},
	    {"1234567890123456789012345678901234567890"
	     "1234567890123456789012345678901234567890",
	     "57edf4a22be3c955ac49da2e2107b67a"},
	};
	static const u_int8_t zero[sizeof(MD5_CTX)] = {};
	for (const auto &c : cases) {
		// A step of size() + 1 passes the message in one call and is still non-zero for the empty
		// one. In steps of 7 the 80-byte message crosses the 64-byte block edge inside the piece
		// that covers bytes 63 to 69.
		for (size_t step : {c.msg.size() + 1, (size_t)1, (size_t)7}) {
			MD5_CTX ctx;
			u_int8_t d[MD5_DIGEST_LENGTH];
			MD5Init(&ctx);
			for (size_t off = 0; off < c.msg.size(); off += step)
				MD5Update(&ctx, c.msg.data() + off,
					  (unsigned)std::min(step, c.msg.size() - off));
			MD5Final(d, &ctx);
			EXPECT_EQ(tohex(d, sizeof(d)), c.digest) << c.msg << " step " << step;
			EXPECT_EQ(memcmp(&ctx, zero, sizeof(ctx)), 0);
		}
	}
}

// Lengths around the padding's block edges, hashed from every word
// alignment and in one call (the blocks are read straight from the
// caller's data); the digests are those of the host's libcrypto.
TEST(Md5, BlockEdgesAtEveryAlignment)
{
	// Padding takes at least 9 bytes, one for 0x80 and eight for the length. 55 + 9 = 64 just
	// fills a block, while 56 needs another; 119 and 120 are the same pair one block later.
	const struct {
		size_t n;
		const char *digest;
	} cases[] = {
	    {55, "8c3eb046bcdb1f0ffe75fdbaf890cf13"},  {56, "d5e0fa3122448ddd3d843a9c5ed9e839"},
	    {63, "1dd0d6ddeb881b118518c2881555f34b"},  {64, "7b412e00d38c31b0845a4f502d39d5e3"},
	    {65, "ba03b626aceb7b09c86c2d544afe1dce"},  {119, "dac58560b386c3d5b29ebbdec5197e10"},
	    {120, "6818845a0494b5fade3155f6a8e47b15"}, {1000, "7874d3c13d4ed33f057def947e0621ef"},
	};
	for (const auto &c : cases) {
		for (size_t align = 0; align < 4; align++) {
			std::vector<u_int8_t> buf(align + c.n);
			// The pattern starts at the aligned offset, not at the start of the buffer, so the
			// message is identical for each alignment and one digest serves all four.
			for (size_t i = 0; i < c.n; i++)
				buf[align + i] = (u_int8_t)(i * 7 + 1);
			MD5_CTX ctx;
			u_int8_t d[MD5_DIGEST_LENGTH];
			MD5Init(&ctx);
			MD5Update(&ctx, buf.data() + align, (unsigned)c.n);
			MD5Final(d, &ctx);
			EXPECT_EQ(tohex(d, sizeof(d)), c.digest) << c.n << " at offset " << align;
		}
	}
}

TEST(Crc32, CheckValue)
{
	// Both forms take and return the raw running value. Starting from all ones and inverting the
	// result are left to the caller.
	for (auto f : {crc32_raw, crc32_sliced}) {
		EXPECT_EQ(f("123456789", 9, ~0U) ^ ~0U, 0xcbf43926U);
		// With no data the running value comes back unchanged, and ~0 ^ ~0 is 0.
		EXPECT_EQ(f("", 0, ~0U) ^ ~0U, 0U);
		// Pieces chain through the running value.
		uint32_t c = f("1234", 4, ~0U);
		// The value from the first piece goes in as it is; inverting it between the pieces would
		// give a different checksum.
		EXPECT_EQ(f("56789", 5, c) ^ ~0U, 0xcbf43926U);
	}
}

// Both forms against the host's zlib at every length around the sliced
// form's steps and from every word alignment, and chained through pieces
// that end in the middle of a step.
TEST(Crc32, BothFormsMatchZlib)
{
	// An odd multiplier runs through all 256 byte values before repeating, so reading a wrong byte
	// is likely to change the checksum.
	std::string data(300, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 151 + 17);
	for (size_t off = 0; off < 8; off++) {
		// The bound is on the end of the piece: at offset 7 the lengths run up to 73.
		for (size_t n = 0; n + off <= 80; n++) {
			const std::string piece = data.substr(off, n);
			// The reference gives the finished checksum, so the kernel forms are inverted before
			// they are compared with it.
			uint32_t want = zref::crc32(piece);
			EXPECT_EQ(crc32_raw(data.data() + off, n, ~0U) ^ ~0U, want) << off << "/" << n;
			EXPECT_EQ(crc32_sliced(data.data() + off, n, ~0U) ^ ~0U, want)
			    << off << "/" << n;
		}
	}
	const uint32_t want = zref::crc32(data);
	// After an odd cut the second call starts at an odd distance into the data with a running
	// value that is not the initial one. A cut of 299 leaves it a single byte.
	for (size_t cut : {1, 3, 15, 17, 33, 299}) {
		uint32_t c = crc32_sliced(data.data(), cut, ~0U);
		EXPECT_EQ(crc32_sliced(data.data() + cut, data.size() - cut, c) ^ ~0U, want) << cut;
	}
}

} // namespace
