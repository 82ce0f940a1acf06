// Finds the first byte whose table entry has a bit of mask set.

#include "sys/libkern.h"

// Returns the bytes left from that byte to the end, 0 when none matches.
extern "C" int
scanc(u_int size, const u_char *cp, const u_char table[], int mask)
{
	for (u_int i = 0; i < size; i++)
		if (table[cp[i]] & mask)
			return (int)(size - i);
	return 0;
}
