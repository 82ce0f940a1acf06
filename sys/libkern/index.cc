// First occurrence of a character; the NUL itself can be found.

#include "sys/libkern.h"

extern "C" char *
index(const char *s, int c)
{
	const char ch = (char)c;

	for (;; s++) {
		if (*s == ch)
			return (char *)s;
		if (*s == '\0')
			return nullptr;
	}
}
