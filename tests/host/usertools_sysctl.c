// sysctlbyname for the host builds of the tools: "kern.msgbuf" is the
// environment's KERN_MSGBUF with \0, \n and \\ decoded (the ring image a
// case gives); a write to "kern.msgbuf_clear" is reported on standard
// error; any other name is ENOENT.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/sysctl.h>

int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp, size_t newlen)
{
	if (strcmp(name, "kern.msgbuf_clear") == 0 && newp != NULL) {
		dprintf(2, "(kern.msgbuf_clear written)\n");
		return 0;
	}
	const char *ring = getenv("KERN_MSGBUF");
	if (strcmp(name, "kern.msgbuf") != 0 || ring == NULL) {
		errno = ENOENT;
		return -1;
	}
	char buf[65536];
	size_t n = 0;
	for (const char *p = ring; *p != '\0' && n < sizeof(buf); p++) {
		char c = *p;
		if (c == '\\' && p[1] != '\0') {
			c = *++p;
			c = c == '0' ? '\0' : c == 'n' ? '\n' : c;
		}
		buf[n++] = c;
	}
	if (old != NULL) {
		if (*oldlenp < n) {
			errno = ENOMEM;
			return -1;
		}
		memcpy(old, buf, n);
	}
	*oldlenp = n;
	return 0;
}
