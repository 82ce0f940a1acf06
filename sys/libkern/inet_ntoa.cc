// Dotted-quad text of an IPv4 address held in network byte order.

#include "sys/libkern.h"

extern "C" char *
inet_ntoa_r(uint32_t ina, char *buf)
{
	const u_char *b = (const u_char *)&ina;  // bytes in memory order
	char *p = buf;

	for (int i = 0; i < 4; i++) {
		u_int v = b[i];
		if (i > 0)
			*p++ = '.';
		if (v >= 100)
			*p++ = (char)('0' + v / 100);
		if (v >= 10)
			*p++ = (char)('0' + v / 10 % 10);
		*p++ = (char)('0' + v % 10);
	}
	*p = '\0';
	return buf;
}

extern "C" char *
inet_ntoa(uint32_t ina)
{
	// Shared by every caller; each call overwrites the last result.
	static char buf[16];

	return inet_ntoa_r(ina, buf);
}
