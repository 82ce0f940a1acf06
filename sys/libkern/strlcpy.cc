// Size-bounded string copy that always terminates (when siz > 0).

#include "sys/libkern.h"

extern "C" size_t
strlcpy(char *dst, const char *src, size_t siz)
{
	size_t i = 0;

	if (siz > 0) {
		for (; i < siz - 1 && src[i] != '\0'; i++)
			dst[i] = src[i];
		dst[i] = '\0';
	}
	while (src[i] != '\0')
		i++;
	return i;  // the length of src: truncated when >= siz
}
