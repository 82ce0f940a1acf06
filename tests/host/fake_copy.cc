// String copy-in over plain host memory; like the other user copies here,
// addresses in the first page stand for unmapped user memory and fault.

#include "sys/errno.h"
#include "sys/systm.h"

extern "C" int
copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done)
{
	const char *from = (const char *)uaddr;
	char *to = (char *)kaddr;
	size_t n = 0;
	int error = ENAMETOOLONG;

	if ((uintptr_t)uaddr < 4096) {
		error = EFAULT;
	} else {
		while (n < len) {
			char c = from[n];
			to[n++] = c;
			if (c == '\0') {
				error = 0;
				break;
			}
		}
	}
	if (done != nullptr)
		*done = n;
	return error;
}

// Kernel-to-kernel string copy: the same loop, never a fault.
extern "C" int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *done)
{
	const char *from = (const char *)kfaddr;
	char *to = (char *)kdaddr;
	size_t n = 0;
	int error = ENAMETOOLONG;
	while (n < len) {
		char c = from[n];
		to[n++] = c;
		if (c == '\0') {
			error = 0;
			break;
		}
	}
	if (done != nullptr)
		*done = n;
	return error;
}

// The shutdown code's flag; no host test reboots.
extern "C" int rebooting;
int rebooting;
