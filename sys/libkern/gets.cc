// Line input from the console, for prompts before any terminal exists.

#include "sys/cons.h"
#include "sys/systm.h"

// Reads one line into cp (at most size - 1 characters and a NUL). visible
// turns on the echo of stored characters and erasures; the line end is
// always echoed so the cursor moves on.
extern "C" void
gets(char *cp, size_t size, int visible)
{
	size_t n = 0;

	for (;;) {
		int c = cngetc() & 0x7f;
		switch (c) {
		case '\n':
		case '\r':
			printf("%c", c);
			// Nothing at all fits in a buffer of size 0.
			if (size > 0)
				cp[n] = '\0';
			return;
		case '\b':
		case 0x7f:
			if (n > 0) {
				if (visible)
					printf("%c \b", c);
				n--;
			}
			break;
		default:
			if (n + 1 < size) {
				if (visible)
					printf("%c", c);
				cp[n++] = (char)c;
			}
			break;
		}
	}
}
