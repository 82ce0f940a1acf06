#pragma once
// The one number parser behind strtol, strtoul, strtoq and strtouq.
// U is the unsigned type of the result; Signed clamps to the signed range
// (the magnitude may reach one past the largest positive value), otherwise
// to all ones, and a minus sign negates in unsigned arithmetic as in C.

#include "sys/libkern.h"

namespace libkern {

inline int digit_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

template <typename U, bool Signed>
U strto(const char *nptr, char **endptr, int base)
{
	const char *s = nptr;
	int c;
	bool neg = false;

	if (base < 0 || base == 1 || base > 36) {
		if (endptr != nullptr)
			*endptr = (char *)nptr;
		return 0;
	}
	do {
		c = (unsigned char)*s++;
	} while (isspace_k(c));
	if (c == '-' || c == '+') {
		neg = c == '-';
		c = (unsigned char)*s++;
	}
	// "0x" counts as a prefix only with a hex digit after it.
	if ((base == 0 || base == 16) && c == '0' && (*s == 'x' || *s == 'X') &&
	    digit_value((unsigned char)s[1]) < 16) {
		c = (unsigned char)s[1];
		s += 2;
		base = 16;
	}
	if (base == 0)
		base = c == '0' ? 8 : 10;

	const U smax = (U)~(U)0 >> 1;
	const U limit = Signed ? (neg ? smax + 1 : smax) : (U)~(U)0;
	const U cutoff = limit / base;
	const int cutlim = (int)(limit % base);
	U acc = 0;
	bool any = false, over = false;
	for (;; c = (unsigned char)*s++) {
		int d = digit_value(c);
		if (d >= base)
			break;
		any = true;
		if (over || acc > cutoff || (acc == cutoff && d > cutlim)) {
			over = true;
			continue;
		}
		acc = acc * base + d;
	}
	if (endptr != nullptr)
		*endptr = (char *)(any ? s - 1 : nptr);
	if (over)
		return Signed && neg ? (U)(0 - limit) : limit;
	return neg ? (U)(0 - acc) : acc;
}

} // namespace libkern
