// String to unsigned long, clamped on overflow.

#include "libkern/strto.h"

extern "C" unsigned long
strtoul(const char *nptr, char **endptr, int base)
{
	return (unsigned long)libkern::strto<u_long, false>(nptr, endptr, base);
}
