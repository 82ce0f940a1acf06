// CRC-32 with the gzip and Ethernet polynomial, bit-reflected. crc32_raw
// takes one table lookup per byte, the form formats such as GPT's header
// check are defined in; crc32_sliced gives the same value eight bytes per
// step through seven more tables derived from the first. The tables are
// computed by the compiler.

#include "sys/libkern.h"

namespace {
constexpr int SLICES = 16;

struct crc_tables {
	uint32_t v[SLICES][256];
};

// v[0] is the byte-wise table; v[k][n] is the CRC of byte n followed by k
// zero bytes, so that the bytes of an 8-byte word are folded in at once.
constexpr crc_tables make_tables()
{
	crc_tables t{};
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xedb88320U ^ (c >> 1) : c >> 1;
		t.v[0][n] = c;
	}
	for (int k = 1; k < SLICES; k++)
		for (uint32_t n = 0; n < 256; n++) {
			uint32_t c = t.v[k - 1][n];
			t.v[k][n] = (c >> 8) ^ t.v[0][c & 0xff];
		}
	return t;
}

constexpr crc_tables tables = make_tables();
static_assert(tables.v[0][1] == 0x77073096U && tables.v[0][255] == 0x2d02ef8dU);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline uint32_t le32(const uint8_t *p)
{
	uint32_t v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
} // namespace

extern "C" {
const uint32_t *const crc32_tab = tables.v[0];

uint32_t crc32_raw(const void *buf, size_t size, uint32_t crc)
{
	const uint8_t *p = (const uint8_t *)buf;
	while (size-- > 0)
		crc = crc32_tab[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

uint32_t crc32_sliced(const void *buf, size_t size, uint32_t crc)
{
	const uint8_t *p = (const uint8_t *)buf;
	const auto &t = tables.v;
	// Byte-wise up to a word boundary, so that the words are read aligned.
	for (; size > 0 && ((uintptr_t)p & 3) != 0; size--)
		crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
	for (; size >= 16; size -= 16, p += 16) {
		uint32_t w0 = le32(p) ^ crc, w1 = le32(p + 4), w2 = le32(p + 8), w3 = le32(p + 12);
		crc = t[15][w0 & 0xff] ^ t[14][(w0 >> 8) & 0xff] ^ t[13][(w0 >> 16) & 0xff] ^
		      t[12][w0 >> 24] ^ t[11][w1 & 0xff] ^ t[10][(w1 >> 8) & 0xff] ^
		      t[9][(w1 >> 16) & 0xff] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xff] ^
		      t[6][(w2 >> 8) & 0xff] ^ t[5][(w2 >> 16) & 0xff] ^ t[4][w2 >> 24] ^
		      t[3][w3 & 0xff] ^ t[2][(w3 >> 8) & 0xff] ^ t[1][(w3 >> 16) & 0xff] ^
		      t[0][w3 >> 24];
	}
	while (size-- > 0)
		crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}
}
