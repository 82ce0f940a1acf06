// AES rounds with 32-bit lookup tables. The tables are computed by the
// compiler from the field arithmetic, so no hand-typed constant can be
// wrong; each round is four table reads per output column.

#include "crypto/rijndael/rijndael.h"

namespace {

// Doubles a in the AES field GF(2^8). When the top bit is shifted out, the field polynomial is
// subtracted by XOR with 0x1b, so 0x80 becomes 0x1b while 0x57 becomes 0xae.
constexpr u_int8_t xtime(u_int8_t a)
{
	return (u_int8_t)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication with XOR as the addition. For gmul(0x57, 3), both bits of b are
// set, giving 0x57 ^ 0xae = 0xf9.
constexpr u_int8_t gmul(u_int8_t a, u_int8_t b)
{
	u_int8_t r = 0;
	while (b != 0) {
		if (b & 1)
			r ^= a;
		a = xtime(a);
		b >>= 1;
	}
	return r;
}

constexpr u_int8_t rotl8(u_int8_t x, int n)
{
	return (u_int8_t)((x << n) | (x >> (8 - n)));
}

// te[0] and td[0] merge the byte substitution with the column mixing, forward and inverse. Tables
// 1 to 3 are the same words rotated right by one to three bytes, one for each row of the state.
struct tables {
	u_int8_t sbox[256];
	u_int8_t isbox[256];
	u_int32_t te[4][256];
	u_int32_t td[4][256];
};

constexpr u_int32_t ror32(u_int32_t x, int n)
{
	// A shift by 32 is undefined and would not be accepted in a constant expression, so n = 0 is
	// handled apart.
	return n == 0 ? x : (x >> n) | (x << (32 - n));
}

constexpr tables make_tables()
{
	tables t{};
	for (int a = 0; a < 256; a++) {
		// Multiplicative inverse by search; 0 maps to 0.
		u_int8_t inv = 0;
		for (int b = 1; b < 256 && a != 0; b++) {
			if (gmul((u_int8_t)a, (u_int8_t)b) == 1) {
				inv = (u_int8_t)b;
				break;
			}
		}
		// The affine step of the S-box. For a = 0 the inverse is 0, leaving 0x63. The S-box is a
		// permutation, so storing a at isbox[s] fills every inverse entry exactly once.
		u_int8_t s = (u_int8_t)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^
		    rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
		t.sbox[a] = s;
		t.isbox[s] = (u_int8_t)a;
	}
	// A second pass is needed because isbox is complete only after the first has seen all 256
	// values.
	for (int a = 0; a < 256; a++) {
		u_int8_t s = t.sbox[a];
		// The column holds 2s, s, s, 3s from the top byte down. For a = 0, s is 0x63 and the word
		// is 0xc66363a5.
		u_int32_t e = ((u_int32_t)gmul(s, 2) << 24) | ((u_int32_t)s << 16) |
		    ((u_int32_t)s << 8) | gmul(s, 3);
		u_int8_t si = t.isbox[a];
		u_int32_t d = ((u_int32_t)gmul(si, 14) << 24) |
		    ((u_int32_t)gmul(si, 9) << 16) |
		    ((u_int32_t)gmul(si, 13) << 8) | gmul(si, 11);
		for (int k = 0; k < 4; k++) {
			t.te[k][a] = ror32(e, 8 * k);
			t.td[k][a] = ror32(d, 8 * k);
		}
	}
	return t;
}

constexpr tables T = make_tables();
// Known S-box values are checked during the build, so a slip in the field arithmetic stops
// compilation.
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xed);
static_assert(T.isbox[0x63] == 0x00);

const auto &Te0 = T.te[0], &Te1 = T.te[1], &Te2 = T.te[2], &Te3 = T.te[3];
const auto &Td0 = T.td[0], &Td1 = T.td[1], &Td2 = T.td[2], &Td3 = T.td[3];
const auto &Sbox = T.sbox, &ISbox = T.isbox;

// Successive doublings in the field, placed in the top byte: 0x80 is followed by 0x1b, then 0x36.
// Ten entries suffice, since 128-bit keys use index 43 / 4 - 1 = 9 at most.
constexpr u_int32_t rcon[10] = {
    0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
    0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000,
};

// Big-endian loading puts state row 0 in the top byte, matching the layout of the tables and of b0
// to b3.
inline u_int32_t get32(const u_int8_t *p)
{
	return ((u_int32_t)p[0] << 24) | ((u_int32_t)p[1] << 16) |
	    ((u_int32_t)p[2] << 8) | p[3];
}

inline void put32(u_int8_t *p, u_int32_t v)
{
	p[0] = (u_int8_t)(v >> 24);
	p[1] = (u_int8_t)(v >> 16);
	p[2] = (u_int8_t)(v >> 8);
	p[3] = (u_int8_t)v;
}

inline u_int32_t subword(u_int32_t w)
{
	return ((u_int32_t)Sbox[w >> 24] << 24) |
	    ((u_int32_t)Sbox[(w >> 16) & 0xff] << 16) |
	    ((u_int32_t)Sbox[(w >> 8) & 0xff] << 8) | Sbox[w & 0xff];
}

inline u_int32_t b0(u_int32_t w) { return w >> 24; }
inline u_int32_t b1(u_int32_t w) { return (w >> 16) & 0xff; }
inline u_int32_t b2(u_int32_t w) { return (w >> 8) & 0xff; }
inline u_int32_t b3(u_int32_t w) { return w & 0xff; }

} // namespace

// Returns the number of rounds, or 0 with rk untouched for an unsupported size. The caller's rk
// must hold 4 * (rounds + 1) words: 44, 52 or 60.
extern "C" int rijndaelKeySetupEnc(u_int32_t rk[], const u_int8_t cipherKey[],
				   int keyBits)
{
	int nk, nr;
	switch (keyBits) {
	case 128: nk = 4; nr = 10; break;
	case 192: nk = 6; nr = 12; break;
	case 256: nk = 8; nr = 14; break;
	default: return 0;
	}
	for (int i = 0; i < nk; i++)
		rk[i] = get32(cipherKey + 4 * i);
	for (int i = nk; i < 4 * (nr + 1); i++) {
		u_int32_t temp = rk[i - 1];
		// The first word of each key-length group is rotated one byte, substituted and mixed with
		// a round constant. 256-bit keys also substitute the word in the middle of each group of
		// eight.
		if (i % nk == 0)
			temp = subword((temp << 8) | (temp >> 24)) ^ rcon[i / nk - 1];
		else if (nk > 6 && i % nk == 4)
			temp = subword(temp);
		rk[i] = rk[i - nk] ^ temp;
	}
	return nr;
}

// The equivalent inverse cipher: round keys in reverse order, the inner
// ones passed through InvMixColumns so decryption rounds mirror encryption.
extern "C" int rijndaelKeySetupDec(u_int32_t rk[], const u_int8_t cipherKey[],
				   int keyBits)
{
	int nr = rijndaelKeySetupEnc(rk, cipherKey, keyBits);
	if (nr == 0)
		return 0;
	// Swaps whole round keys and keeps the word order inside each. The key in the middle stays
	// where it is.
	for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4) {
		for (int k = 0; k < 4; k++) {
			u_int32_t t = rk[i + k];
			rk[i + k] = rk[j + k];
			rk[j + k] = t;
		}
	}
	for (int i = 4; i < 4 * nr; i++) {
		u_int32_t w = rk[i];
		// Td includes the inverse S-box, so going through Sbox first cancels it and leaves
		// InvMixColumns alone. The first and last round keys are skipped because the outer steps
		// of decryption have no column mixing.
		rk[i] = Td0[Sbox[b0(w)]] ^ Td1[Sbox[b1(w)]] ^ Td2[Sbox[b2(w)]] ^
		    Td3[Sbox[b3(w)]];
	}
	return nr;
}

extern "C" void rijndaelEncrypt(const u_int32_t rk[], int Nr,
				const u_int8_t pt[16], u_int8_t ct[16])
{
	u_int32_t s0 = get32(pt) ^ rk[0], s1 = get32(pt + 4) ^ rk[1];
	u_int32_t s2 = get32(pt + 8) ^ rk[2], s3 = get32(pt + 12) ^ rk[3];
	u_int32_t t0, t1, t2, t3;

	for (int r = 1; r < Nr; r++) {
		rk += 4;
		// Taking each byte from the next column along performs ShiftRows. The results go to t0 to
		// t3 because all four old columns are needed until the last new one is done.
		t0 = Te0[b0(s0)] ^ Te1[b1(s1)] ^ Te2[b2(s2)] ^ Te3[b3(s3)] ^ rk[0];
		t1 = Te0[b0(s1)] ^ Te1[b1(s2)] ^ Te2[b2(s3)] ^ Te3[b3(s0)] ^ rk[1];
		t2 = Te0[b0(s2)] ^ Te1[b1(s3)] ^ Te2[b2(s0)] ^ Te3[b3(s1)] ^ rk[2];
		t3 = Te0[b0(s3)] ^ Te1[b1(s0)] ^ Te2[b2(s1)] ^ Te3[b3(s2)] ^ rk[3];
		s0 = t0; s1 = t1; s2 = t2; s3 = t3;
	}
	rk += 4;
	// Last round: no MixColumns.
	t0 = ((u_int32_t)Sbox[b0(s0)] << 24) ^ ((u_int32_t)Sbox[b1(s1)] << 16) ^
	    ((u_int32_t)Sbox[b2(s2)] << 8) ^ Sbox[b3(s3)] ^ rk[0];
	t1 = ((u_int32_t)Sbox[b0(s1)] << 24) ^ ((u_int32_t)Sbox[b1(s2)] << 16) ^
	    ((u_int32_t)Sbox[b2(s3)] << 8) ^ Sbox[b3(s0)] ^ rk[1];
	t2 = ((u_int32_t)Sbox[b0(s2)] << 24) ^ ((u_int32_t)Sbox[b1(s3)] << 16) ^
	    ((u_int32_t)Sbox[b2(s0)] << 8) ^ Sbox[b3(s1)] ^ rk[2];
	t3 = ((u_int32_t)Sbox[b0(s3)] << 24) ^ ((u_int32_t)Sbox[b1(s0)] << 16) ^
	    ((u_int32_t)Sbox[b2(s1)] << 8) ^ Sbox[b3(s2)] ^ rk[3];
	// Output is written only after the whole input has been read, so pt and ct may be the same
	// block.
	put32(ct, t0);
	put32(ct + 4, t1);
	put32(ct + 8, t2);
	put32(ct + 12, t3);
}

// Expects the schedule from rijndaelKeySetupDec, not the encryption one.
extern "C" void rijndaelDecrypt(const u_int32_t rk[], int Nr,
				const u_int8_t ct[16], u_int8_t pt[16])
{
	u_int32_t s0 = get32(ct) ^ rk[0], s1 = get32(ct + 4) ^ rk[1];
	u_int32_t s2 = get32(ct + 8) ^ rk[2], s3 = get32(ct + 12) ^ rk[3];
	u_int32_t t0, t1, t2, t3;

	for (int r = 1; r < Nr; r++) {
		rk += 4;
		// The columns are taken in the opposite direction from encryption, which undoes ShiftRows.
		t0 = Td0[b0(s0)] ^ Td1[b1(s3)] ^ Td2[b2(s2)] ^ Td3[b3(s1)] ^ rk[0];
		t1 = Td0[b0(s1)] ^ Td1[b1(s0)] ^ Td2[b2(s3)] ^ Td3[b3(s2)] ^ rk[1];
		t2 = Td0[b0(s2)] ^ Td1[b1(s1)] ^ Td2[b2(s0)] ^ Td3[b3(s3)] ^ rk[2];
		t3 = Td0[b0(s3)] ^ Td1[b1(s2)] ^ Td2[b2(s1)] ^ Td3[b3(s0)] ^ rk[3];
		s0 = t0; s1 = t1; s2 = t2; s3 = t3;
	}
	rk += 4;
	// The last round uses the bare inverse S-box, since Td would add a column mixing that has no
	// place here.
	t0 = ((u_int32_t)ISbox[b0(s0)] << 24) ^ ((u_int32_t)ISbox[b1(s3)] << 16) ^
	    ((u_int32_t)ISbox[b2(s2)] << 8) ^ ISbox[b3(s1)] ^ rk[0];
	t1 = ((u_int32_t)ISbox[b0(s1)] << 24) ^ ((u_int32_t)ISbox[b1(s0)] << 16) ^
	    ((u_int32_t)ISbox[b2(s3)] << 8) ^ ISbox[b3(s2)] ^ rk[1];
	t2 = ((u_int32_t)ISbox[b0(s2)] << 24) ^ ((u_int32_t)ISbox[b1(s1)] << 16) ^
	    ((u_int32_t)ISbox[b2(s0)] << 8) ^ ISbox[b3(s3)] ^ rk[2];
	t3 = ((u_int32_t)ISbox[b0(s3)] << 24) ^ ((u_int32_t)ISbox[b1(s2)] << 16) ^
	    ((u_int32_t)ISbox[b2(s1)] << 8) ^ ISbox[b3(s0)] ^ rk[3];
	put32(pt, t0);
	put32(pt + 4, t1);
	put32(pt + 8, t2);
	put32(pt + 12, t3);
}
