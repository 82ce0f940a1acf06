// String to long, clamped on overflow.

#include "libkern/strto.h"

extern "C" long
strtol(const char *nptr, char **endptr, int base)
{
	return (long)libkern::strto<u_long, true>(nptr, endptr, base);
}
