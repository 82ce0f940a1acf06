// String to 64-bit unsigned integer, clamped on overflow.

#include "libkern/strto.h"

extern "C" u_quad_t
strtouq(const char *nptr, char **endptr, int base)
{
	return (u_quad_t)libkern::strto<u_quad_t, false>(nptr, endptr, base);
}
