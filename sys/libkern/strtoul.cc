// String to unsigned long, clamped on overflow; a minus sign
// negates in unsigned arithmetic as in C.

#include "sys/libkern.h"

static int
digit_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

extern "C" unsigned long
strtoul(const char *nptr, char **endptr, int base)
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

	const u_long limit = ~0UL;
	u_long acc = 0;
	const u_long cutoff = limit / base;
	const int cutlim = (int)(limit % base);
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
		return limit;
	return neg ? 0 - acc : acc;
}
