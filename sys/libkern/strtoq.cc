// String to 64-bit integer, clamped on overflow.

#include "libkern/strto.h"

extern "C" quad_t
strtoq(const char *nptr, char **endptr, int base)
{
	return (quad_t)libkern::strto<u_quad_t, true>(nptr, endptr, base);
}
