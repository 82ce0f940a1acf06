/*
 * Computes a CRC-32 a byte at a time from a lazily built table; the descriptor reader chains its
 * chunks through it.
 */
#include <unistd.h>

#include "crc32.h"

uint32_t crc32_update(uint32_t crc, const void *buf, size_t len)
{
	static uint32_t table[256];
	/* Entry 1 is nonzero once built, so it marks the table as filled. */
	if (table[1] == 0) {
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
			table[i] = c;
		}
	}
	const unsigned char *p = buf;
	/* Undoes the previous call's final inversion, so pieces chain. */
	crc = ~crc;
	while (len-- > 0)
		crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

int crc32_fd(int fd, size_t chunk, uint32_t *crc, size_t *total)
{
	static unsigned char buf[65536];
	if (chunk > sizeof(buf))
		chunk = sizeof(buf);
	*crc = 0;
	*total = 0;
	for (;;) {
		ssize_t n = read(fd, buf, chunk);
		if (n < 0)
			return -1;
		if (n == 0)
			return 0;
		*crc = crc32_update(*crc, buf, (size_t)n);
		*total += (size_t)n;
	}
}
