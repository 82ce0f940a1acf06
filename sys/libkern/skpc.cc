// Skips leading bytes equal to a value.

#include "sys/libkern.h"

// Returns the bytes left from the first different byte, 0 when all match.
// Bytes compare unsigned so values above 0x7f work with a signed char.
extern "C" int
skpc(int mask, int size, char *cp)
{
	for (int i = 0; i < size; i++)
		if ((u_char)cp[i] != (u_char)mask)
			return size - i;
	return 0;
}
