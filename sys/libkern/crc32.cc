// CRC-32 with the gzip and Ethernet polynomial, bit-reflected, one table
// lookup per byte. The table is computed by the compiler.

#include "sys/libkern.h"

namespace {
struct crc_table {
	uint32_t v[256];
};

constexpr crc_table make_table()
{
	crc_table t{};
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xedb88320U ^ (c >> 1) : c >> 1;
		t.v[n] = c;
	}
	return t;
}

constexpr crc_table table = make_table();
static_assert(table.v[1] == 0x77073096U && table.v[255] == 0x2d02ef8dU);
} // namespace

extern "C" {
const uint32_t *const crc32_tab = table.v;

uint32_t crc32_raw(const void *buf, size_t size, uint32_t crc)
{
	const uint8_t *p = (const uint8_t *)buf;
	while (size-- > 0)
		crc = crc32_tab[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}
}
