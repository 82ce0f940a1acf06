// Last occurrence of a character; the NUL itself can be found.

#include "sys/libkern.h"

extern "C" char *
rindex(const char *s, int c)
{
	const char ch = (char)c;
	const char *found = nullptr;

	for (;; s++) {
		if (*s == ch)
			found = s;
		if (*s == '\0')
			return (char *)found;
	}
}
