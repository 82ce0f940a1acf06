// String routines. The compiler may call these on its own, so their loops
// are kept from being turned into library calls.

#include "sys/libkern.h"

#define NOPATTERN __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" {

NOPATTERN size_t
strlen(const char *s)
{
	const char *p = s;

	while (*p != '\0')
		p++;
	return (size_t)(p - s);
}

NOPATTERN size_t
strnlen(const char *s, size_t maxlen)
{
	size_t n = 0;

	while (n < maxlen && s[n] != '\0')
		n++;
	return n;
}

NOPATTERN int
strcmp(const char *s1, const char *s2)
{
	for (; *s1 == *s2; s1++, s2++)
		if (*s1 == '\0')
			return 0;
	return (int)(u_char)*s1 - (int)(u_char)*s2;
}

NOPATTERN int
strncmp(const char *s1, const char *s2, size_t n)
{
	for (; n > 0; n--, s1++, s2++) {
		if (*s1 != *s2)
			return (int)(u_char)*s1 - (int)(u_char)*s2;
		if (*s1 == '\0')
			return 0;
	}
	return 0;
}

NOPATTERN char *
strcpy(char *to, const char *from)
{
	char *d = to;

	while ((*d++ = *from++) != '\0')
		;
	return to;
}

NOPATTERN char *
strncpy(char *dst, const char *src, size_t n)
{
	size_t i = 0;

	for (; i < n && src[i] != '\0'; i++)
		dst[i] = src[i];
	for (; i < n; i++)  // short sources are padded with NULs
		dst[i] = '\0';
	return dst;
}

NOPATTERN char *
strcat(char *s, const char *append)
{
	strcpy(s + strlen(s), append);
	return s;
}

// The BSD names carry the one implementation.
char *
strchr(const char *s, int c)
{
	return index(s, c);
}

char *
strrchr(const char *s, int c)
{
	return rindex(s, c);
}

NOPATTERN char *
strstr(const char *s, const char *find)
{
	size_t flen = strlen(find);

	if (flen == 0)
		return (char *)s;
	for (; *s != '\0'; s++)
		if (*s == *find && strncmp(s, find, flen) == 0)
			return (char *)s;
	return nullptr;
}

} // extern "C"
