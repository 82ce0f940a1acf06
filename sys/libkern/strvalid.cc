// Whether a buffer of len bytes holds a terminated string.

#include "sys/libkern.h"

extern "C" int
strvalid(const char *buf, int len)
{
	for (int i = 0; i < len; i++)
		if (buf[i] == '\0')
			return 1;
	return 0;
}
