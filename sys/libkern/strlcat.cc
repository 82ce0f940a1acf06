// Size-bounded string append; siz is the whole size of dst.

#include "sys/libkern.h"

extern "C" size_t
strlcat(char *dst, const char *src, size_t siz)
{
	size_t dlen = 0;

	while (dlen < siz && dst[dlen] != '\0')
		dlen++;
	// No NUL within siz: nothing can be appended.
	size_t i = 0;
	if (dlen < siz) {
		for (; dlen + i < siz - 1 && src[i] != '\0'; i++)
			dst[dlen + i] = src[i];
		dst[dlen + i] = '\0';
	}
	while (src[i] != '\0')
		i++;
	return dlen + i;  // the length it tried to make
}
